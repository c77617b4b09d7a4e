/*
 * Answers substring tests, pattern extraction and character counts over a whole Str column. The
 * three column functions run the same steps in one order: check the kind and encoding, return an
 * empty column for zero lanes, answer an unmasked Constant from a single evaluation, and otherwise
 * let the visit feed a target that appends to a builder. The check has to come first, because the
 * later steps read the column as strings. The op functions at the end unpack the single input and
 * the op's argument and pass them on.
 */
#include "kernels/strops.h"

#include <cstring>

#include "blocks.h"
#include "encode.h"
#include "scratch.h"

namespace tarvik {
namespace {

// The checks every kernel makes before it reads a row: a known kind byte, Str only (Type before
// anything is allocated), and a known encoding byte.
std::optional<KernelError> check_str_column(const Cell* column) {
  if (kind_from_byte(static_cast<uint8_t>(column->kind)) != Kind::Str) return KernelError::type();
  // Called for its check of the byte alone; the decoded value is dropped.
  encoding_from_byte(static_cast<uint8_t>(column->encoding));
  return std::nullopt;
}

// The string of a column that is one Constant cell without nulls, whatever its row count: the
// kernels answer such a column from one evaluation.
std::optional<std::string_view> unmasked_constant(const Cell* column) {
  // A Constant with nulls is turned away because one answer cannot serve both its valid and its
  // null rows.
  if (column->encoding != Encoding::Constant || (column->attrs & HAS_NULLS) != 0) return std::nullopt;
  return constant_str_bytes(column);
}

CellRef empty_column(Kind kind) { return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)); }

const Cell* single_input(std::span<const Cell* const> inputs) {
  if (inputs.size() != 1) stop_assert_eq(inputs.size(), 1);
  return inputs[0];
}

}  // namespace

// --- Contains ------------------------------------------------------------------------------------

KernelResult<CellRef> str_contains_column(const Cell* column, std::string_view pattern) {
  if (std::optional<KernelError> error = check_str_column(column)) return std::move(*error);
  if (column->lanes == 0) return empty_column(Kind::Bool);
  if (const std::optional<std::string_view> text = unmasked_constant(column)) {
    return make_bool_constant(str_contains_bytes(*text, pattern), column->lanes);
  }
  BoolBuilder builder = new_bool_builder();
  // The target refers to the builder, so the builder may be moved from only after the visit has
  // returned.
  ContainsTarget target{builder, pattern};
  visit_str_column(column, target);
  return build_bool_vector(std::move(builder));
}

// --- Extract -------------------------------------------------------------------------------------

KernelResult<CellRef> str_extract_column(const Cell* column, const CompiledPattern& pattern) {
  if (std::optional<KernelError> error = check_str_column(column)) return std::move(*error);
  if (column->lanes == 0) return empty_column(Kind::Str);
  CaptureSlot slot;
  if (const std::optional<std::string_view> text = unmasked_constant(column)) {
    // A view whose data pointer is null is swapped for a literal, so the matcher is not handed a
    // null pointer.
    const std::optional<std::string_view> span = match_cached_pattern(pattern, text->data() ? *text : "", slot);
    // No match gives a null of Kind::Str, which makes the whole result null.
    const LitValue value = span ? LitValue::of_str(std::string(*span)) : LitValue::null_of(Kind::Str);
    return make_constant_column(value, column->lanes);
  }
  StrBuilder builder = new_str_builder();
  ExtractTarget target{builder, pattern, slot};
  visit_str_column(column, target);
  return build_str_vector(std::move(builder));
}

// --- Length --------------------------------------------------------------------------------------

KernelResult<CellRef> str_len_column(const Cell* column) {
  if (std::optional<KernelError> error = check_str_column(column)) return std::move(*error);
  if (column->lanes == 0) return empty_column(Kind::Int);
  if (const std::optional<std::string_view> text = unmasked_constant(column)) {
    // Characters, not bytes: the bytes 61 C3 A9 count as 2, since A9 is a continuation byte.
    return make_int_constant(static_cast<int64_t>(utf8_char_count(*text)), column->lanes);
  }
  IntBuilder builder = new_int_builder(Kind::Int);
  CharLenTarget target{builder};
  visit_str_column(column, target);
  return build_int_vector(std::move(builder));
}

// --- Table entries -------------------------------------------------------------------------------

KernelResult<CellRef> str_contains_op(const Op& op, std::span<const Cell* const> inputs) {
  return str_contains_column(single_input(inputs), op.text);
}

KernelResult<CellRef> str_extract_op(const Op& op, std::span<const Cell* const> inputs) {
  const Cell* column = single_input(inputs);
  // Tested before the dereference below.
  if (op.pattern == nullptr) stop_unreachable("a str_extract op holds its compiled pattern");
  return str_extract_column(column, *op.pattern);
}

KernelResult<CellRef> str_len_op(const Op&, std::span<const Cell* const> inputs) {
  return str_len_column(single_input(inputs));
}

}  // namespace tarvik
