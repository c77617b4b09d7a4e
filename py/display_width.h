// Terminal display widths of text, for sizing the printed grid of a frame: East Asian wide and
// fullwidth characters take two columns, combining and zero-width characters none, controls none,
// everything else one. The table behind it is generated from the Unicode database.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvik::py {

// Columns of one code point: printable ASCII 1, any other code point below U+00A0 0, from U+00A0
// on its Unicode width (0, 1 or 2).
uint32_t char_display_width(char32_t code_point);

// The columns of a UTF-8 text: the sum over its characters; a byte that does not start a
// well-formed character counts as one replacement character (one column).
uint64_t display_width(std::string_view text);

}  // namespace tarvik::py
