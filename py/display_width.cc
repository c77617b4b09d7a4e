/*
 * Sums per-character widths over decoded UTF-8, settling low code points by comparison and the
 * rest by binary search in a range table.
 */
#include "display_width.h"

#include <algorithm>
#include <iterator>

#include "utf8.h"

namespace tarvik::py {
namespace {

struct WidthRange {
  char32_t first;
  char32_t last;
  uint32_t columns;
};

// Must stay sorted by `first` without overlaps, or the binary search picks a wrong range.
constexpr WidthRange WIDTH_RANGES[] = {
#include "display_width_table.inc"
};

constexpr char32_t FIRST_TABLED = 0xA0;

}  // namespace

uint32_t char_display_width(char32_t code_point) {
  if (code_point >= 0x20 && code_point <= 0x7E) return 1;
  // Only 0x00-0x1F and 0x7F-0x9F return here.
  if (code_point < FIRST_TABLED) return 0;
  const auto after = std::upper_bound(std::begin(WIDTH_RANGES), std::end(WIDTH_RANGES), code_point,
                                      [](char32_t wanted, const WidthRange& range) { return wanted < range.first; });
  // The range before `after` is the sole candidate; with none, the width defaults to one.
  if (after == std::begin(WIDTH_RANGES)) return 1;
  const WidthRange& range = *std::prev(after);
  return code_point <= range.last ? range.columns : 1;
}

uint64_t display_width(std::string_view text) {
  uint64_t columns = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t code_point = 0;
    const size_t length = decode_utf8_char(text, pos, code_point);
    // Stepping one byte guarantees progress: 0xFF then "a" gives 2.
    if (length == 0) {
      ++columns;
      ++pos;
      continue;
    }
    columns += char_display_width(code_point);
    pos += length;
  }
  return columns;
}

}  // namespace tarvik::py
