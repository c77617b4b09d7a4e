// UTF-8 decoding for the places that must not trust text: the cgroup files read by the memory
// budget, the quoted debug form of strings in error messages, the trimming of explain text, and
// file names and server replies shown as text; and the character count of the string kernels,
// which takes any bytes as they are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

// Decodes the sequence that starts at text[pos] (pos < text.size()) into code_point and
// returns its length in bytes, or 0 when the bytes there are not well-formed UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are not).
size_t decode_utf8_char(std::string_view text, size_t pos, char32_t& code_point);

// Skips whole words of ASCII eight bytes at a time before decoding what follows.
bool is_valid_utf8(std::string_view text);

// Whether no byte of `text` is 0x80 or above, which makes it valid UTF-8.
bool is_ascii(std::string_view text) noexcept;

// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& sink, char32_t code_point);

// The Unicode White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point);

// `text` without the white space (as is_white_space decides) at its end; text that is not
// well-formed UTF-8 is cut no further than its last well-formed character.
std::string_view trim_white_space_end(std::string_view text);

// One bit (the top one) per byte of `word` that continues a UTF-8 sequence, that is whose top two
// bits are 1 then 0: shifting by one moves each byte's bit 6 under its own bit 7.
constexpr uint64_t utf8_continuation_bits(uint64_t word) noexcept {
  return word & ~(word << 1) & 0x8080808080808080;
}

// The number of bytes of `text` outside 0x80 to 0xBF: its code points when it is valid UTF-8, and
// a count by the same rule when it is not (nothing is validated). Words of 8 bytes from 32 bytes
// on, of 4 bytes below that, and at most 3 bytes one by one, with no branch per byte.
uint64_t utf8_char_count(std::string_view text) noexcept;

}  // namespace tarvik
