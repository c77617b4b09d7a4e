// The text of a printed DataFrame: the frame drawn as a box-drawn grid sized to the terminal, with
// a header line of names, a line of kinds, the rows that fit (a "⋮" line standing for the hidden
// ones), a "…" column standing for hidden columns, and a footer with the frame's shape. str() and
// repr() of a DataFrame both return it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "error.h"

namespace tarvik::py {

inline constexpr uint64_t DEFAULT_TERMINAL_COLUMNS = 100;
inline constexpr uint64_t DEFAULT_TERMINAL_LINES = 24;
// Top border, header line, kind line, header separator, footer separator, footer, closing line.
inline constexpr uint64_t FRAME_CHROME_LINES = 7;
inline constexpr uint64_t MIN_SHOWN_ROWS = 3;
inline constexpr uint64_t MIN_HEADER_WIDTH = 3;
inline constexpr uint64_t MAX_COLUMN_WIDTH = 40;

// The body of DataFrame.__str__ and __repr__: asks Python for the terminal size (100 x 24 when it
// cannot tell), renders the frame under its lock and returns a new str.
PyObject* dataframe_text(PyObject* self);

// The grid of a table for a terminal of `width` columns and `height` lines.
Result<std::string> render_frame_text(const Cell* table, uint64_t width, uint64_t height);

// Tab, line feed and carriage return as backslash escapes, other control characters (and bytes
// that are not UTF-8) as U+FFFD.
std::string escape_cell_text(std::string_view text);
// The text cut to `width` display columns with a trailing "…" when it is wider, then padded with
// spaces on the left (right-aligned) or the right.
std::string fit_cell(std::string_view text, uint64_t width, bool right_aligned);
// left, fill x (width + 2) per column with `junction` between columns, right.
std::string grid_rule(std::span<const uint64_t> widths, char32_t left, char32_t junction, char32_t right,
                      char32_t fill);
// "│" then " <cell> │" per column, as many columns as the shortest list has.
std::string grid_row(std::span<const std::string> texts, std::span<const uint64_t> widths,
                     std::span<const uint8_t> right_aligned);
// left, "─" x (total - 2), right.
std::string box_rule(uint64_t total, char32_t left, char32_t right);

}  // namespace tarvik::py
