/*
 * Builds the result of a row-by-row choice between two columns. pick_op unpacks its three inputs
 * for pick_column, which checks the kinds, settles the common length, flattens the operands and
 * hands them to pick_lanes. That one loop serves every supported kind: the kind decides only the
 * flatten call, the builder and how a value is pushed. One-lane operands are not expanded, because
 * row_of maps every output row to their row 0.
 */
#include "kernels/pick.h"

#include <algorithm>
#include <optional>

#include "builder.h"
#include "flatten.h"

namespace tarvik {

namespace {

// Row i of a column of n rows or of one broadcast row.
inline size_t row_of(const Cell* column, size_t i) { return column->lanes == 1 ? 0 : i; }

template <class Flat, class Builder, class Push>
CellRef pick_lanes(const FlatBools& cond, const Cell* cond_cell, const Flat& then, const Cell* then_cell,
                   const Flat& otherwise, const Cell* otherwise_cell, uint64_t n, Builder builder, Push&& push) {
  for (size_t i = 0; i < n; ++i) {
    const size_t c = row_of(cond_cell, i);
    // A null condition is not a false one: it gives null without looking at either branch.
    if (cond.validity[c] == 0) {
      builder.push_null();
      continue;
    }
    const bool take_then = cond.values[c] != 0;
    const Flat& source = take_then ? then : otherwise;
    const size_t row = row_of(take_then ? then_cell : otherwise_cell, i);
    // Only the chosen side's validity counts, so a null in the other branch does not reach the
    // result.
    if (source.validity[row] == 0) {
      builder.push_null();
    } else {
      push(builder, source.values[row]);
    }
  }
  return std::move(builder).build();
}

}  // namespace

KernelResult<CellRef> pick_column(const Cell* cond, const Cell* then, const Cell* otherwise) {
  const Kind then_kind = kind_from_byte(static_cast<uint8_t>(then->kind));
  if (kind_from_byte(static_cast<uint8_t>(cond->kind)) != Kind::Bool) return KernelError::type();
  if (then_kind != kind_from_byte(static_cast<uint8_t>(otherwise->kind))) return KernelError::type();
  // The common length of the operands that are not one broadcast row (0 rows included).
  std::optional<uint64_t> n = broadcast_length(cond->lanes, then->lanes);
  if (n) n = broadcast_length(*n, otherwise->lanes);
  if (!n) return KernelError::shape();
  // A one-row operand against zero-row ones ends here too, with an empty column of the branches'
  // kind.
  if (*n == 0) return CellRef::adopt(alloc_cell(then_kind, Encoding::Plain, 0));
  const FlatBools flags = flatten_vector_bools(cond);
  const auto lane = [](auto& builder, const auto& value) { builder.push(value); };
  switch (then_kind) {
    case Kind::Bool:
      return pick_lanes(flags, cond, flatten_vector_bools(then), then, flatten_vector_bools(otherwise), otherwise, *n,
                        new_bool_builder(), lane);
    case Kind::Float:
      return pick_lanes(flags, cond, flatten_vector_floats(then), then, flatten_vector_floats(otherwise), otherwise,
                        *n, new_float_builder(), lane);
    case Kind::Str:
      return pick_lanes(flags, cond, flatten_vector_strs(then), then, flatten_vector_strs(otherwise), otherwise, *n,
                        new_str_builder(),
                        [](StrBuilder& builder, const BlockString& text) { builder.push(std::string_view(text)); });
    case Kind::Table: return KernelError::type();
    default:
      // The remaining kinds share int64 lanes. Passing then_kind to the builder keeps a Date
      // result a Date rather than an Int.
      return pick_lanes(flags, cond, flatten_vector_ints(then), then, flatten_vector_ints(otherwise), otherwise, *n,
                        new_int_builder(then_kind), lane);
  }
}

KernelResult<CellRef> pick_op(const Op&, std::span<const Cell* const> inputs) {
  if (inputs.size() != 3) stop_assert_eq(inputs.size(), 3);
  return pick_column(inputs[0], inputs[1], inputs[2]);
}

}  // namespace tarvik
