#include "pipeline/compute/compare.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kernels/cmp.h"
#include "pipeline/dictops.h"

namespace tarvik {

namespace {

bool is_temporal_kind(Kind kind) { return kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time; }

bool is_null_const(const Vector& vector) {
  const auto* form = vector.get_if<ConstLanes>();
  return form != nullptr && form->value.is_none();
}

Vector bools(BlockVector<uint8_t> values, std::optional<BlockVector<uint8_t>> validity) {
  return Vector{BoolLanes{std::move(values)}, std::move(validity), Kind::Bool};
}

Vector bool_const(bool value, uint64_t n) { return Vector{ConstLanes{n, ConstValue::of_bool(value)}, {}, Kind::Bool}; }

// --- Numbers ----------------------------------------------------------------------------------------

// Two operands that did not fold: the typed kernel of their forms when both have one and it takes
// them, else the per-lane loop; the validity of either side.
template <class Typed, class ByLane>
Vector compare_lanes(CmpOp op, const Vector& left, const Vector& right, const LaneReader& a, const LaneReader& b,
                     uint64_t n, Typed typed, ByLane by_lane) {
  std::optional<BlockVector<uint8_t>> values;
  const std::optional<KernelOperand> left_operand = kernel_operand(a);
  const std::optional<KernelOperand> right_operand = kernel_operand(b);
  if (left_operand && right_operand) values = typed(op, *left_operand, *right_operand, n);
  if (!values) values = by_lane(op, a, b, n);
  return bools(std::move(*values), merge_validity(left, right, n));
}

// Integers and temporal values of one kind, compared as signed 64-bit values.
std::optional<Vector> compare_ints(CmpOp op, const Vector& left, const Vector& right, uint64_t n) {
  const std::optional<LaneReader> a = lane_reader(left);
  const std::optional<LaneReader> b = lane_reader(right);
  if (!a || !b || !a->is_int() || !b->is_int()) return std::nullopt;
  const auto* x = std::get_if<LaneReader::IntConst>(&a->reader);
  const auto* y = std::get_if<LaneReader::IntConst>(&b->reader);
  if (x != nullptr && y != nullptr) {
    if (!x->valid || !y->valid) return null_const_vector(Kind::Bool, n);
    return with_cmp(op, [&](auto cmp) { return bool_const(cmp(x->value, y->value), n); });
  }
  return compare_lanes(op, left, right, *a, *b, n, int_cmp_typed, int_cmp_by_lane);
}

// The constant of a float reader: its value and whether it is valid; none for a lane reader.
std::optional<std::pair<double, bool>> float_constant(const LaneReader& reader) {
  if (const auto* constant = std::get_if<LaneReader::FloatConst>(&reader.reader)) {
    return std::pair{constant->value, constant->valid};
  }
  if (const auto* constant = std::get_if<LaneReader::IntConst>(&reader.reader)) {
    return std::pair{static_cast<double>(constant->value), constant->valid};
  }
  return std::nullopt;
}

// Anything with a Float: every lane as f64, integers rounded to the nearest first.
std::optional<Vector> compare_floats(CmpOp op, const Vector& left, const Vector& right, uint64_t n) {
  const std::optional<LaneReader> a = lane_reader(left);
  const std::optional<LaneReader> b = lane_reader(right);
  if (!a || !b) return std::nullopt;
  const auto x = float_constant(*a);
  const auto y = float_constant(*b);
  if (x && y) {
    if (!x->second || !y->second) return null_const_vector(Kind::Bool, n);
    return with_cmp(op, [&](auto cmp) { return bool_const(cmp(x->first, y->first), n); });
  }
  return compare_lanes(op, left, right, *a, *b, n, float_cmp_typed, float_cmp_by_lane);
}

// --- Bools ------------------------------------------------------------------------------------------

// A Bool operand the bool path reads: its byte list, its BoolBits cell or its constant byte.
bool bool_source(const Vector& vector, uint64_t n) {
  if (const auto* form = vector.get_if<BoolBitsLanes>()) {
    const uint64_t bytes = (n + 7) / 8;
    if (form->cell->payload_len < bytes) stop_index_out_of_bounds(bytes - 1, form->cell->payload_len);
    return true;
  }
  if (vector.get_if<BoolLanes>() != nullptr) return true;
  const auto* form = vector.get_if<ConstLanes>();
  return form != nullptr && (form->value.tag == ConstValue::Tag::Bool || form->value.is_none());
}

std::optional<Vector> compare_bools(CmpOp op, const Vector& left, const Vector& right, uint64_t n) {
  if (op != CmpOp::Eq && op != CmpOp::Ne) return std::nullopt;
  if (!bool_source(left, n) || !bool_source(right, n)) return std::nullopt;
  const auto* x = left.get_if<ConstLanes>();
  const auto* y = right.get_if<ConstLanes>();
  if (x != nullptr && y != nullptr) {
    if (x->value.is_none() || y->value.is_none()) return null_const_vector(Kind::Bool, n);
    return bool_const((x->value.boolean == y->value.boolean) == (op == CmpOp::Eq), n);
  }
  std::optional<BlockVector<uint8_t>> validity = merge_validity(left, right, n);
  if (is_null_const(left) || is_null_const(right)) return bools(BlockVector<uint8_t>(n, 0), std::move(validity));
  const auto* left_bytes = left.get_if<BoolLanes>();
  const auto* right_bytes = right.get_if<BoolLanes>();
  const bool eq = op == CmpOp::Eq;
  const auto list_with_const = [&](const BoolLanes& list, const ConstLanes& constant) -> std::optional<Vector> {
    if (list.values.size() < n) return std::nullopt;
    const uint8_t c = constant.value.boolean;
    return bools(eq ? collect_bytes_eq_scalar(list.values, c, n) : collect_bytes_ne_scalar(list.values, c, n),
                 std::move(validity));
  };
  if (left_bytes != nullptr && y != nullptr) return list_with_const(*left_bytes, *y);
  if (right_bytes != nullptr && x != nullptr) return list_with_const(*right_bytes, *x);
  if (left_bytes != nullptr && right_bytes != nullptr) {
    if (left_bytes->values.size() < n || right_bytes->values.size() < n) return std::nullopt;
    return bools(eq ? collect_bytes_eq_bytes(left_bytes->values, right_bytes->values, n)
                    : collect_bytes_ne_bytes(left_bytes->values, right_bytes->values, n),
                 std::move(validity));
  }
  if ((left_bytes != nullptr && left_bytes->values.size() < n) ||
      (right_bytes != nullptr && right_bytes->values.size() < n)) {
    return std::nullopt;
  }
  return bools(collect_bool_cmp(op, left, right, n), std::move(validity));
}

// --- Texts ------------------------------------------------------------------------------------------

const std::string* const_text(const Vector& vector) {
  const auto* form = vector.get_if<ConstLanes>();
  if (form == nullptr || form->value.tag != ConstValue::Tag::Str) return nullptr;
  return form->value.text.get();
}

const StrViews* dictionary_views(const DictStrLanes& dict) {
  const auto* views = dict.dictionary ? dict.dictionary->get_if<ViewsLanes>() : nullptr;
  return views == nullptr ? nullptr : &views->views;
}

// A dictionary-coded operand against a text constant: one byte per entry (from the process-wide
// cache for a global dictionary, computed for this call for a block's own dictionary), then one
// lookup per row. `constant_left` puts the constant on the left of the operator.
std::optional<Vector> compare_dict_with_text(CmpOp op, const Vector& vector, const std::string& text,
                                             bool constant_left, uint64_t n) {
  const auto& dict = std::get<DictStrLanes>(vector.lanes);
  const StrViews* entries = dictionary_views(dict);
  if (entries == nullptr) return std::nullopt;
  Cell* cell = dict.global_dict.get();
  const DictOpResultRef result =
      constant_left ? fetch_dict_cmp_left_result(cell, cell ? dict_cmp_left_key(op, text) : std::string(), *entries, op, text)
                    : fetch_dict_cmp_result(cell, cell ? dict_cmp_key(op, text) : std::string(), *entries, op, text);
  if (dict.codes.size() < n) stop_index_out_of_bounds(n - 1, dict.codes.size());
  const std::span<const uint32_t> codes(dict.codes.data(), n);
  return bools(gather_by_codes(codes, dict_result_bytes(*result)), dict_str_validity(vector, n));
}

// One row of a text operand: its bytes, and its first four bytes (big-endian, zero past the string)
// as they are known without reading the bytes themselves -- a view carries them.
struct TextRow {
  std::string_view text;
  uint32_t head = 0;
};

uint32_t text_head(std::string_view text) noexcept {
  uint32_t head = 0;
  const size_t count = std::min<size_t>(text.size(), 4);
  for (size_t index = 0; index < count; ++index) {
    head |= static_cast<uint32_t>(static_cast<uint8_t>(text[index])) << (24 - 8 * index);
  }
  return head;
}

// op over two rows, answered from their heads when those settle it: a long view's bytes, which a
// joined column holds in the build's order, are read only when the first bytes tie.
uint8_t compare_text_row_pair(CmpOp op, const TextRow& a, const TextRow& b) noexcept {
  const size_t common = std::min(a.text.size(), b.text.size());
  const size_t known = std::min<size_t>(common, 4);
  const uint32_t mask = known == 0 ? 0 : ~uint32_t{0} << (8 * (4 - known));
  const uint32_t left = a.head & mask;
  const uint32_t right = b.head & mask;
  if (op == CmpOp::Eq || op == CmpOp::Ne) {
    if (a.text.size() != b.text.size() || left != right) return op == CmpOp::Ne ? 1 : 0;
    if (common <= 4) return op == CmpOp::Eq ? 1 : 0;
  } else if (left != right || common <= 4) {
    // A tie over the common bytes orders the shorter string first, as compare_str_op does.
    const int64_t d = left != right ? (left < right ? -1 : 1)
                                    : static_cast<int64_t>(a.text.size()) - static_cast<int64_t>(b.text.size());
    return order_holds(op, d) ? 1 : 0;
  }
  return compare_view_bytes_by_op(op, a.text, b.text);
}

// The rows of two text operands through a reader of each side (a TextRow, or none for a null row): a
// null row on either side gives 0 and a null lane; the validity list is kept only when a row was
// null.
template <class ReadLeft, class ReadRight>
Vector compare_text_rows(CmpOp op, uint64_t n, ReadLeft read_left, ReadRight read_right) {
  BlockVector<uint8_t> values(n, 0);
  BlockVector<uint8_t> validity(n, 1);
  bool any_null = false;
  for (uint64_t i = 0; i < n; ++i) {
    const std::optional<TextRow> a = read_left(i);
    const std::optional<TextRow> b = read_right(i);
    if (!a || !b) {
      validity[i] = 0;
      any_null = true;
      continue;
    }
    values[i] = compare_text_row_pair(op, *a, *b);
  }
  std::optional<BlockVector<uint8_t>> kept;
  if (any_null) kept = std::move(validity);
  return bools(std::move(values), std::move(kept));
}

// Row `at` of views as a text row, its head from the view's bytes; none for a null row.
std::optional<TextRow> view_row(const StrViews& views, uint64_t at) {
  const std::optional<std::string_view> text = get_str_view(views, at);
  if (!text) return std::nullopt;
  uint32_t head;
  std::memcpy(&head, views.views[at].bytes, sizeof head);
  return TextRow{*text, __builtin_bswap32(head)};
}

// The row reader of one text operand: a constant's text, a Views row (its own validity, and the
// vector's when it has a list; its head from the view), a dictionary code's entry read the same way
// from the dictionary's views, or any text form through text_lane_at.
template <class Use>
auto with_text_reader(const Vector& vector, char (&buffer)[8], Use&& use) {
  if (const std::string* text = const_text(vector)) {
    const TextRow constant{*text, text_head(*text)};
    return use([constant](uint64_t) { return std::optional<TextRow>(constant); });
  }
  if (const auto* form = vector.get_if<ViewsLanes>()) {
    const StrViews& views = form->views;
    const BlockVector<uint8_t>* validity = vector.validity ? &*vector.validity : nullptr;
    return use([&views, validity](uint64_t i) -> std::optional<TextRow> {
      if (validity != nullptr && (*validity)[i] == 0) return std::nullopt;
      return view_row(views, i);
    });
  }
  if (const auto* form = vector.get_if<DictStrLanes>()) {
    if (const StrViews* entries = dictionary_views(*form)) {
      const BlockVector<uint32_t>& codes = form->codes;
      const BlockVector<uint8_t>* validity = vector.validity ? &*vector.validity : nullptr;
      return use([entries, &codes, validity](uint64_t i) -> std::optional<TextRow> {
        if (validity != nullptr && (*validity)[i] == 0) return std::nullopt;
        if (i >= codes.size()) stop_index_out_of_bounds(i, codes.size());
        return view_row(*entries, codes[i]);
      });
    }
  }
  if (const auto* form = vector.get_if<Sym8Lanes>()) {
    // Words laid out one per row (owned, or a Sym8 cell read in place) give each row's length and
    // head from the word itself: its bytes big-endian from the top, ending at the first zero byte.
    const uint64_t* words = nullptr;
    if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&form->words)) {
      words = owned->data();
    } else if (const Cell* cell = std::get<CellRef>(form->words).get(); cell->encoding == Encoding::Sym8) {
      words = reinterpret_cast<const uint64_t*>(cell->payload);
    }
    if (words != nullptr) {
      const BlockVector<uint8_t>* validity = vector.validity ? &*vector.validity : nullptr;
      return use([words, validity, &buffer](uint64_t i) -> std::optional<TextRow> {
        if (validity != nullptr && (*validity)[i] == 0) return std::nullopt;
        uint64_t word;
        std::memcpy(&word, words + i, sizeof word);
        const std::string_view text = sym8_word_text(word, buffer);
        const size_t length = text.size();
        const uint32_t top = static_cast<uint32_t>(word >> 32);
        const uint32_t head = length >= 4 ? top : length == 0 ? 0 : top & (~uint32_t{0} << (8 * (4 - length)));
        return TextRow{text, head};
      });
    }
  }
  return use([&vector, &buffer](uint64_t i) -> std::optional<TextRow> {
    const std::optional<std::string_view> text = text_lane_at(vector, i, buffer);
    if (!text) return std::nullopt;
    return TextRow{*text, text_head(*text)};
  });
}

bool text_form(const Vector& vector) {
  switch (vector.form()) {
    case LaneForm::Views:
    case LaneForm::Sym8:
    case LaneForm::DictStr: return true;
    case LaneForm::Const: return std::get<ConstLanes>(vector.lanes).value.tag == ConstValue::Tag::Str;
    default: return false;
  }
}

std::optional<Vector> compare_texts(CmpOp op, const Vector& left, const Vector& right, uint64_t n) {
  if (is_null_const(left) || is_null_const(right)) return null_const_vector(Kind::Bool, n);
  if (!text_form(left) || !text_form(right)) return std::nullopt;
  const std::string* left_text = const_text(left);
  const std::string* right_text = const_text(right);
  if (left_text != nullptr && right_text != nullptr) return bool_const(compare_str_op(op, *left_text, *right_text), n);
  const auto copied_validity = [](const Vector& vector) -> std::optional<BlockVector<uint8_t>> {
    if (!vector.validity) return std::nullopt;
    return clone_bytes(*vector.validity);
  };
  if (left_text != nullptr) {
    if (right.form() == LaneForm::DictStr) return compare_dict_with_text(op, right, *left_text, true, n);
    if (right.form() == LaneForm::Sym8) {
      return bools(collect_str_cmp_const_vector(op, {*left_text, pack_short_str(*left_text)}, right, 0, n),
                   copied_validity(right));
    }
  }
  if (right_text != nullptr) {
    if (left.form() == LaneForm::DictStr) return compare_dict_with_text(op, left, *right_text, false, n);
    if (left.form() == LaneForm::Sym8) {
      return bools(collect_str_cmp_vector_const(op, {*right_text, pack_short_str(*right_text)}, left, 0, n),
                   copied_validity(left));
    }
  }
  if (left.form() == LaneForm::Sym8 && right.form() == LaneForm::Sym8) {
    return bools(collect_sym8_cmp_vector_vector(op, left, right, 0, n), merge_validity(left, right, n));
  }
  if (left.form() == LaneForm::DictStr && right.form() == LaneForm::DictStr) {
    const auto& a = std::get<DictStrLanes>(left.lanes);
    const auto& b = std::get<DictStrLanes>(right.lanes);
    const StrViews* left_entries = dictionary_views(a);
    const StrViews* right_entries = dictionary_views(b);
    if (left_entries == nullptr || right_entries == nullptr) return std::nullopt;
    const uint64_t rows = std::min({a.codes.size(), b.codes.size(), n});
    std::optional<BlockVector<uint8_t>> validity = dict_str_validity(left, rows);
    std::optional<BlockVector<uint8_t>> other = dict_str_validity(right, rows);
    if (!validity) {
      validity = std::move(other);
    } else if (other) {
      for (uint64_t i = 0; i < rows; ++i) (*validity)[i] &= (*other)[i];
    }
    return bools(compare_str_view_pairs(a.codes, b.codes, rows, op, *left_entries, *right_entries),
                 std::move(validity));
  }
  char left_buffer[8];
  char right_buffer[8];
  return with_text_reader(left, left_buffer, [&](auto read_left) {
    return with_text_reader(right, right_buffer,
                            [&](auto read_right) { return compare_text_rows(op, n, read_left, read_right); });
  });
}

}  // namespace

std::optional<Vector> compare_vector_pair(CmpOp op, const Vector& left, const Vector& right, uint64_t n) {
  const Kind a = left.kind;
  const Kind b = right.kind;
  if (is_temporal_kind(a)) return a == b ? compare_ints(op, left, right, n) : std::nullopt;
  if (a == Kind::Int && b == Kind::Int) return compare_ints(op, left, right, n);
  if ((a == Kind::Int || a == Kind::Float) && (b == Kind::Int || b == Kind::Float)) {
    return compare_floats(op, left, right, n);
  }
  if (a == Kind::Bool && b == Kind::Bool) return compare_bools(op, left, right, n);
  if (a == Kind::Str && b == Kind::Str) return compare_texts(op, left, right, n);
  return std::nullopt;
}

BlockVector<uint8_t> compare_str_view_pairs(std::span<const uint32_t> left_codes, std::span<const uint32_t> right_codes,
                                            uint64_t rows, CmpOp op, const StrViews& left, const StrViews& right) {
  if (left_codes.size() < rows) stop_index_out_of_bounds(rows - 1, left_codes.size());
  if (right_codes.size() < rows) stop_index_out_of_bounds(rows - 1, right_codes.size());
  BlockVector<uint8_t> out(rows, 0);
  for (uint64_t i = 0; i < rows; ++i) {
    // A code past its dictionary (possible only under a null row) compares as a null entry.
    if (left_codes[i] >= left.rows() || right_codes[i] >= right.rows()) continue;
    const std::optional<std::string_view> a = get_str_view(left, left_codes[i]);
    const std::optional<std::string_view> b = get_str_view(right, right_codes[i]);
    if (a && b) out[i] = compare_view_bytes_by_op(op, *a, *b);
  }
  return out;
}

BlockVector<uint8_t> gather_by_codes(std::span<const uint32_t> codes, std::span<const uint8_t> entry_bytes) {
  // A null row may hold a code past the entries; it gives 0, and its validity marks it null.
  BlockVector<uint8_t> out(codes.size());
  const uint64_t entries = entry_bytes.size();
  for (uint64_t i = 0; i < codes.size(); ++i) out[i] = codes[i] < entries ? entry_bytes[codes[i]] : 0;
  return out;
}

}  // namespace tarvik
