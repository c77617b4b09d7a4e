// UTF-8 decoding for the places that must not trust text: the cgroup files read by the memory
// budget and the quoted debug form of strings in error messages.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvik {

// Decodes the sequence that starts at text[pos] (pos < text.size()) into code_point and
// returns its length in bytes, or 0 when the bytes there are not well-formed UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are not).
size_t decode_utf8_char(std::string_view text, size_t pos, char32_t& code_point);

bool is_valid_utf8(std::string_view text);

}  // namespace tarvik
