/*
 * Draws a data frame as a boxed text table sized to the terminal. dataframe_text asks Python for
 * the terminal size, then runs render_frame_text under the frame's lock and makes the Python
 * string after the lock is dropped. Rendering first picks columns from header widths and rows from
 * the height, and only then gathers and formats the cells of that selection. The real cell widths
 * are then fitted to the terminal, and the grid helpers draw lines from one shared list of widths,
 * which keeps the borders aligned.
 */
#include "render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "args.h"
#include "classes.h"
#include "convert.h"
#include "display_width.h"
#include "errors.h"
#include "flatten.h"
#include "frame.h"
#include "kernels/take.h"
#include "temporal.h"
#include "utf8.h"

namespace tarvik::py {
namespace {

constexpr char32_t HORIZONTAL = U'─';
constexpr char32_t VERTICAL = U'│';
constexpr char32_t ELLIPSIS = U'…';
constexpr char32_t REPLACEMENT = U'\uFFFD';
constexpr std::string_view GAP_COLUMN_TEXT = "…";
constexpr std::string_view GAP_ROW_TEXT = "⋮";
constexpr std::string_view EMPTY_TABLE_TEXT = "empty table";
constexpr std::string_view NULL_TEXT = "null";

void append_repeated(std::string& out, char32_t code_point, uint64_t count) {
  for (uint64_t copy = 0; copy < count; ++copy) append_utf8(out, code_point);
}

// The characters of a UTF-8 text with their bytes; a byte that starts no well-formed character
// stands alone as U+FFFD.
template <class Visit>
void for_each_char(std::string_view text, Visit visit) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t code_point = 0;
    size_t length = decode_utf8_char(text, pos, code_point);
    if (length == 0) {
      code_point = REPLACEMENT;
      length = 1;
    }
    // The visitor returns false to stop early, as fit_cell does once its room is used up.
    if (!visit(code_point, text.substr(pos, length))) return;
    pos += length;
  }
}

// --- Cell texts ----------------------------------------------------------------------------------

// The shortest digits that read back as the same double, written positionally: zeros fill
// between the digits and the decimal point, and a value without fractional digits has no point.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // 64 bytes are ample: the shortest scientific form of a double takes at most 24 characters, as
  // in -1.7976931348623157e+308.
  char buffer[64];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  TARVIK_ASSERT(written.ec == std::errc());
  std::string_view scientific(buffer, static_cast<size_t>(written.ptr - buffer));
  std::string text;
  if (scientific.front() == '-') {
    text.push_back('-');
    scientific.remove_prefix(1);
  }
  const size_t exponent_mark = scientific.find('e');
  std::string digits;
  // Only the digits are kept, and the point is placed again from the exponent: 1234.5 is written
  // as 1.2345e+03 and gives the digits 12345 and the exponent 3.
  for (const char digit : scientific.substr(0, exponent_mark)) {
    if (digit != '.') digits.push_back(digit);
  }
  std::string_view exponent_text = scientific.substr(exponent_mark + 1);
  // std::from_chars accepts a minus sign but no plus sign, so the plus has to go first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Zero has no other digits to place. Negative zero keeps the sign pushed above and prints as -0.
  if (digits == "0") return text + "0";
  // For 0.05 the digits are 5 and the exponent is -2, so one zero goes between the point and the
  // digit.
  if (exponent < 0) return text + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  // The count of digits before the point. For 1234.5 it is 4, which splits 12345 into 1234 and 5;
  // for 1e20 it is 21, so the single digit is followed by 20 zeros.
  const auto whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return text + digits + std::string(whole - digits.size(), '0');
  return text + digits.substr(0, whole) + "." + digits.substr(whole);
}

// One text per row of a gathered column, "null" for a null row.
template <class Flat, class Text>
std::vector<std::string> row_texts(const Flat& flat, Text text) {
  std::vector<std::string> texts;
  const size_t rows = std::min(flat.values.size(), flat.validity.size());
  texts.reserve(rows);
  for (size_t row = 0; row < rows; ++row) {
    // Escaping happens here for every kind, so the widths measured later are those of the text
    // that is printed.
    texts.push_back(escape_cell_text(flat.validity[row] != 0 ? text(flat.values[row]) : std::string(NULL_TEXT)));
  }
  return texts;
}

std::vector<std::string> cell_texts(const Cell* column, Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return row_texts(flatten_vector_bools(column), [](uint8_t value) { return std::string(value ? "true" : "false"); });
    case Kind::Int:
      return row_texts(flatten_vector_ints(column), [](int64_t value) { return std::to_string(value); });
    case Kind::Float: return row_texts(flatten_vector_floats(column), float_text);
    case Kind::Str:
      return row_texts(flatten_vector_strs(column), [](const BlockString& value) { return std::string(value); });
    // The temporal kinds are gathered as plain integers like Int; only the formatter differs.
    case Kind::Date: return row_texts(flatten_vector_ints(column), format_date);
    case Kind::Timestamp: return row_texts(flatten_vector_ints(column), format_timestamp);
    case Kind::Time: return row_texts(flatten_vector_ints(column), format_time);
    case Kind::Table: break;
  }
  stop_unreachable("a table is not a column");
}

std::string shape_text(uint64_t rows, uint64_t columns) {
  return std::to_string(rows) + (rows == 1 ? " row × " : " rows × ") + std::to_string(columns) +
         (columns == 1 ? " column" : " columns");
}

// --- Layout --------------------------------------------------------------------------------------

// A display column: a table column by position, or the gap (nothing) that stands for hidden ones.
using DisplayColumn = std::optional<size_t>;
// A display row: a table row, or the gap line.
using DisplayRow = std::optional<uint64_t>;

// The width of a grid whose columns have these content widths.
uint64_t grid_width(std::span<const uint64_t> widths) {
  // One column for the left border, then for each column its content, a space on either side and
  // the border to its right. Content widths 4 and 6 give 1 + 7 + 9 = 17.
  uint64_t total = 1;
  for (const uint64_t width : widths) total += width + 3;
  return total;
}

std::vector<DisplayColumn> choose_columns(std::span<const uint64_t> estimates, uint64_t terminal_width) {
  const size_t count = estimates.size();
  std::vector<DisplayColumn> shown;
  if (grid_width(estimates) <= terminal_width) {
    for (size_t column = 0; column < count; ++column) shown.emplace_back(column);
    return shown;
  }
  if (count > 1) {
    // Tries to hide as few columns as possible, one more each round. The head gets the odd column:
    // 5 kept columns are split into the first 3 and the last 2, with the gap between them counted
    // as a column of content width 1.
    for (size_t kept = count - 1; kept >= 1; --kept) {
      const size_t head = (kept + 1) / 2;
      const size_t tail = kept / 2;
      std::vector<uint64_t> widths(estimates.begin(), estimates.begin() + static_cast<std::ptrdiff_t>(head));
      widths.push_back(1);
      widths.insert(widths.end(), estimates.end() - static_cast<std::ptrdiff_t>(tail), estimates.end());
      if (grid_width(widths) <= terminal_width) {
        for (size_t column = 0; column < head; ++column) shown.emplace_back(column);
        shown.emplace_back(std::nullopt);
        for (size_t column = count - tail; column < count; ++column) shown.emplace_back(column);
        return shown;
      }
    }
  }
  // Not even one column beside the gap fits, or there is only one column: the first is shown
  // alone, without a gap, and fit_to_terminal narrows it later. This needs at least one column to
  // exist.
  shown.emplace_back(0);
  return shown;
}

std::vector<DisplayRow> choose_rows(uint64_t rows, uint64_t terminal_height) {
  // The comparison keeps the unsigned subtraction from wrapping on a terminal shorter than the
  // frame's own lines.
  const uint64_t room = terminal_height > FRAME_CHROME_LINES ? terminal_height - FRAME_CHROME_LINES : 0;
  const uint64_t most = std::max(room, MIN_SHOWN_ROWS);
  std::vector<DisplayRow> shown;
  if (rows <= most) {
    for (uint64_t row = 0; row < rows; ++row) shown.emplace_back(row);
    return shown;
  }
  // The gap line takes one of the places. With room for 10 lines and 100 rows, the head is rows 0
  // to 4, then comes the gap, and the tail is rows 96 to 99. As rows is greater than most here,
  // head and tail cannot overlap.
  const uint64_t tail = (most - 1) / 2;
  const uint64_t head = most - 1 - tail;
  for (uint64_t row = 0; row < head; ++row) shown.emplace_back(row);
  shown.emplace_back(std::nullopt);
  for (uint64_t row = rows - tail; row < rows; ++row) shown.emplace_back(row);
  return shown;
}

struct ColumnLayout {
  // The texts of the gathered rows only, in display order; the gap line has no entry. Empty for
  // the gap column.
  std::vector<std::string> cells;
  uint64_t width = 0;
  // The floor for the first shrinking pass only; the second pass may go below it.
  uint64_t min_width = 0;
  bool right_aligned = false;
  bool is_gap = false;
  std::string header;
  std::string kind_text;
};

// Lowers the widest column that `may_shrink` allows (the rightmost of equals) until the grid fits
// or no column may shrink.
template <class MayShrink>
void shrink_columns(std::vector<ColumnLayout>& layout, std::vector<uint64_t>& widths, uint64_t terminal_width,
                    MayShrink may_shrink) {
  while (grid_width(widths) > terminal_width) {
    std::optional<size_t> chosen;
    for (size_t column = 0; column < layout.size(); ++column) {
      // Accepting equal widths moves the choice to the rightmost. Two columns of width 10 in a
      // terminal of 21 lose one at a time, right then left, until both are 7 and the grid is 1 +
      // 10 + 10.
      if (may_shrink(layout[column]) && (!chosen || layout[column].width >= layout[*chosen].width)) chosen = column;
    }
    if (!chosen) return;
    // The layout and the plain list of widths must change together, because the loop condition
    // reads the list and the choice reads the layout.
    widths[*chosen] = --layout[*chosen].width;
  }
}

void fit_to_terminal(std::vector<ColumnLayout>& layout, uint64_t terminal_width, uint64_t footer_width) {
  std::vector<uint64_t> widths;
  for (const ColumnLayout& column : layout) widths.push_back(column.width);
  // Cells give way before headers: columns first shrink to their min_width, and only if that is
  // not enough does the next pass take them down to 1. With every column at 1 the grid may still
  // be wider than the terminal.
  shrink_columns(layout, widths, terminal_width, [](const ColumnLayout& column) { return column.width > column.min_width; });
  shrink_columns(layout, widths, terminal_width, [](const ColumnLayout& column) { return column.width >= 2; });
  // The shape line sits inside the same box, so a narrow grid is widened to hold it, though never
  // past the terminal. For a goal of 21, a lone column grows to 17, as 1 + 17 + 3 = 21.
  const uint64_t goal = std::min(terminal_width, footer_width);
  while (grid_width(widths) < goal) {
    std::optional<size_t> chosen;
    for (size_t column = 0; column < layout.size(); ++column) {
      // The strict comparison picks the leftmost of the narrowest columns. The gap column keeps
      // its width of 1.
      if (!layout[column].is_gap && (!chosen || layout[column].width < layout[*chosen].width)) chosen = column;
    }
    if (!chosen) return;
    widths[*chosen] = ++layout[*chosen].width;
  }
}

std::string empty_table_text(uint64_t terminal_width, const std::string& shape) {
  const uint64_t inner = std::max(display_width(EMPTY_TABLE_TEXT), display_width(shape));
  // The 4 extra columns are two borders and two spaces. The floor of 5 leaves at least one column
  // for text, so total - 4 cannot wrap; a narrower terminal is exceeded.
  const uint64_t total = std::max<uint64_t>(std::min(terminal_width, inner + 4), 5);
  const auto boxed = [&](std::string_view text) { return "│ " + fit_cell(text, total - 4, false) + " │"; };
  return box_rule(total, U'┌', U'┐') + "\n" + boxed(EMPTY_TABLE_TEXT) + "\n" + box_rule(total, U'├', U'┤') + "\n" +
         boxed(shape) + "\n" + box_rule(total, U'└', U'┘');
}

// The terminal's size from shutil.get_terminal_size((100, 24)); any failure gives the default of
// the field that failed, and no Python error survives.
std::pair<uint64_t, uint64_t> terminal_size() {
  uint64_t columns = DEFAULT_TERMINAL_COLUMNS;
  uint64_t lines = DEFAULT_TERMINAL_LINES;
  // Each step runs only if the one before it succeeded, so no further call is made while an error
  // is pending.
  PyRef shutil(PyImport_ImportModule("shutil"));
  PyRef query(shutil ? PyObject_GetAttrString(shutil.get(), "get_terminal_size") : nullptr);
  // The doubled parentheses build an argument tuple whose single element is the pair of defaults.
  PyRef fallback(query ? Py_BuildValue("((ii))", static_cast<int>(DEFAULT_TERMINAL_COLUMNS),
                                       static_cast<int>(DEFAULT_TERMINAL_LINES))
                       : nullptr);
  PyRef size(fallback ? PyObject_Call(query.get(), fallback.get(), nullptr) : nullptr);
  if (size) {
    const auto field = [&](const char* name, uint64_t& out) {
      PyRef value(PyObject_GetAttrString(size.get(), name));
      PyRef index(value ? PyNumber_Index(value.get()) : nullptr);
      if (index) {
        const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
        // A negative or too large value sets an error in the conversion, and the default stays in
        // place.
        if (!PyErr_Occurred()) out = converted;
      }
      // Cleared after each field; an error left from columns would otherwise make a good value of
      // lines look failed.
      PyErr_Clear();
    };
    field("columns", columns);
    field("lines", lines);
  }
  PyErr_Clear();
  return {columns, lines};
}

}  // namespace

std::string escape_cell_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t code_point, std::string_view bytes) {
    // Line breaks and tabs become visible two-character escapes, so a cell stays on one line and
    // its width can be counted. Other control characters and malformed bytes become U+FFFD.
    if (code_point == U'\t') {
      out += "\\t";
    } else if (code_point == U'\n') {
      out += "\\n";
    } else if (code_point == U'\r') {
      out += "\\r";
    } else if (code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F) || code_point == REPLACEMENT) {
      append_utf8(out, REPLACEMENT);
    } else {
      out += bytes;
    }
    return true;
  });
  return out;
}

// The result fills exactly `width` columns, padding included. Text that is too long ends in an
// ellipsis, counted as one column: abcdef in width 4 becomes abc…. Width 0 gives an empty string.
std::string fit_cell(std::string_view text, uint64_t width, bool right_aligned) {
  std::string fitted;
  uint64_t used = 0;
  if (display_width(text) <= width) {
    fitted = text;
    used = display_width(text);
  } else if (width == 1) {
    append_utf8(fitted, ELLIPSIS);
    used = 1;
  } else if (width > 1) {
    for_each_char(text, [&](char32_t code_point, std::string_view bytes) {
      const uint64_t columns = char_display_width(code_point);
      // One column is held back for the ellipsis. A two-column character that would cross the
      // limit is left out whole, and the padding below fills the column it leaves free.
      if (used + columns > width - 1) return false;
      fitted += bytes;
      used += columns;
      return true;
    });
    append_utf8(fitted, ELLIPSIS);
    ++used;
  }
  const std::string padding(width > used ? width - used : 0, ' ');
  return right_aligned ? padding + fitted : fitted + padding;
}

std::string grid_rule(std::span<const uint64_t> widths, char32_t left, char32_t junction, char32_t right,
                      char32_t fill) {
  std::string line;
  append_utf8(line, left);
  for (size_t column = 0; column < widths.size(); ++column) {
    if (column > 0) append_utf8(line, junction);
    // The 2 covers the spaces that grid_row puts around each text, so junctions line up with the
    // vertical borders.
    append_repeated(line, fill, widths[column] + 2);
  }
  append_utf8(line, right);
  return line;
}

// Texts must already be free of line breaks, as fit_cell copies characters unchanged. Entries
// beyond the shortest of the three lists are ignored.
std::string grid_row(std::span<const std::string> texts, std::span<const uint64_t> widths,
                     std::span<const uint8_t> right_aligned) {
  std::string line;
  append_utf8(line, VERTICAL);
  const size_t columns = std::min({texts.size(), widths.size(), right_aligned.size()});
  for (size_t column = 0; column < columns; ++column) {
    line += ' ';
    line += fit_cell(texts[column], widths[column], right_aligned[column] != 0);
    line += ' ';
    append_utf8(line, VERTICAL);
  }
  return line;
}

std::string box_rule(uint64_t total, char32_t left, char32_t right) {
  std::string line;
  append_utf8(line, left);
  // `total` includes both corners; below 3 only the corners are drawn.
  append_repeated(line, HORIZONTAL, total >= 3 ? total - 2 : 0);
  append_utf8(line, right);
  return line;
}

Result<std::string> render_frame_text(const Cell* table, uint64_t width, uint64_t height) {
  if (table->encoding != Encoding::Directory) stop_assert("table encoding is Directory");
  const std::vector<std::string> names = table_column_names(table);
  // One pass over the columns: a lookup by name per column would decode every name again.
  const std::vector<CellRef> columns = table_columns_range(table, 0, table_column_count(table));
  std::vector<Kind> kinds;
  for (const CellRef& column : columns) kinds.push_back(kind_from_byte(static_cast<uint8_t>(column->kind)));
  const std::string shape = shape_text(table_row_count(table), table_column_count(table));
  // Returns before the column choice, whose fallback to column 0 would name a column that does not
  // exist.
  if (names.empty()) return empty_table_text(width, shape);

  std::vector<uint64_t> estimates;
  for (size_t column = 0; column < names.size(); ++column) {
    // The estimate looks at name and type only, so hidden columns never have their cells gathered.
    const uint64_t wanted = std::max({display_width(names[column]), display_width(dtype_name(kinds[column])),
                                      MIN_HEADER_WIDTH});
    estimates.push_back(std::min(wanted, MAX_COLUMN_WIDTH));
  }
  const std::vector<DisplayColumn> shown_columns = choose_columns(estimates, width);
  const std::vector<DisplayRow> shown_rows = choose_rows(table_row_count(table), height);
  std::vector<uint64_t> gather;
  for (const DisplayRow& row : shown_rows) {
    // Gap lines are left out, so entry i of each column's cells belongs to the i-th real row
    // shown.
    if (row) gather.push_back(*row);
  }

  std::vector<ColumnLayout> layout;
  for (const DisplayColumn& shown : shown_columns) {
    ColumnLayout column;
    if (!shown) {
      column.header = GAP_COLUMN_TEXT;
      column.width = 1;
      column.min_width = 1;
      column.is_gap = true;
      layout.push_back(std::move(column));
      continue;
    }
    const Kind kind = kinds[*shown];
    KernelResult<CellRef> gathered = take_rows(columns[*shown].get(), gather);
    if (!gathered) return EngineError(gathered.error());
    column.cells = cell_texts(gathered->get(), kind);
    column.header = escape_cell_text(names[*shown]);
    column.kind_text = dtype_name(kind);
    uint64_t widest = 0;
    for (const std::string& cell : column.cells) widest = std::max(widest, display_width(cell));
    const uint64_t header_width = std::max(display_width(column.header), display_width(column.kind_text));
    // Measured from the shown cells, so it can exceed the estimate the column was chosen by;
    // fit_to_terminal makes up the difference.
    column.width = std::min(std::max(widest, header_width), MAX_COLUMN_WIDTH);
    column.min_width = std::min(std::max(header_width, MIN_HEADER_WIDTH), column.width);
    column.right_aligned = kind == Kind::Int || kind == Kind::Float;
    layout.push_back(std::move(column));
  }
  fit_to_terminal(layout, width, display_width(shape) + 4);

  std::vector<uint64_t> widths;
  std::vector<std::string> headers;
  std::vector<std::string> kind_texts;
  // Bytes instead of bool, because std::vector<bool> has no contiguous elements that a std::span
  // could view.
  std::vector<uint8_t> aligned;
  for (const ColumnLayout& column : layout) {
    widths.push_back(column.width);
    headers.push_back(column.header);
    kind_texts.push_back(column.kind_text);
    aligned.push_back(column.right_aligned ? 1 : 0);
  }
  const std::vector<uint8_t> left_aligned(layout.size(), 0);
  std::string text = grid_rule(widths, U'┌', U'┬', U'┐', HORIZONTAL);
  text += "\n" + grid_row(headers, widths, left_aligned);
  text += "\n" + grid_row(kind_texts, widths, left_aligned);
  text += "\n" + grid_rule(widths, U'╞', U'╪', U'╡', U'═');
  size_t next_cell = 0;
  for (const DisplayRow& row : shown_rows) {
    std::vector<std::string> texts;
    for (const ColumnLayout& column : layout) {
      // Tested before the row, so where the gap column meets the gap line the column's mark is
      // printed.
      if (column.is_gap) {
        texts.emplace_back(GAP_COLUMN_TEXT);
      } else if (!row) {
        texts.emplace_back(GAP_ROW_TEXT);
      } else {
        texts.push_back(next_cell < column.cells.size() ? column.cells[next_cell] : std::string());
      }
    }
    // The gap line uses up no cell, so the tail rows continue where the head stopped.
    if (row) ++next_cell;
    text += "\n" + grid_row(texts, widths, aligned);
  }
  const uint64_t total = grid_width(widths);
  text += "\n" + grid_rule(widths, U'├', U'┴', U'┤', HORIZONTAL);
  // At least one column is laid out here, so total is at least 4 and the subtraction cannot wrap.
  text += "\n│ " + fit_cell(shape, total - 4, false) + " │";
  text += "\n" + box_rule(total, U'└', U'┘');
  return text;
}

PyObject* dataframe_text(PyObject* self) {
  // Done before the lock is taken, because it runs Python code.
  const auto [columns, lines] = terminal_size();
  // Declared outside the block so that the result outlives the guard: raising an error and making
  // the string both happen with the lock released.
  std::optional<Result<std::string>> text;
  {
    auto frame = reinterpret_cast<DataFrameObject*>(self)->frame.lock_state();
    if (!frame) return nullptr;
    text.emplace(render_frame_text((**frame)->table.get(), columns, lines));
  }
  if (!*text) return convert_engine_error(text->error()).raise();
  const std::string& value = text->value();
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

}  // namespace tarvik::py
