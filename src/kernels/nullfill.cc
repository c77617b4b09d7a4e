/*
 * Replaces nulls with a literal, or NaNs with nulls, by editing a flat copy of the column and
 * feeding it to a fresh builder of the same kind. Whether validity is handed to the builder
 * decides the outcome: the fill paths leave it out, so that every row comes out valid, while the
 * NaN path passes the edited bytes on. Text skips the flat copy and streams into its builder
 * through a FillTarget.
 */
#include "kernels/nullfill.h"

#include "builder.h"
#include "flatten.h"
#include "kernels/nulltest.h"
#include "strleaf.h"

namespace tarvik {
namespace {

// The flat values with every null row replaced by `fill`, all of them valid.
template <class Flat, class Value>
void fill_flat(Flat& flat, Value fill) {
  for (size_t row = 0; row < flat.values.size(); ++row) {
    // Validity is one byte per row and is left as it was, so after this call it no longer
    // describes the values; the callers drop it.
    if (flat.validity[row] == 0) flat.values[row] = fill;
  }
}

}  // namespace

std::optional<LitTag> fill_tag_of(Kind kind) {
  switch (kind) {
    case Kind::Bool: return LitTag::Bool;
    case Kind::Int: return LitTag::Int;
    case Kind::Float: return LitTag::Float;
    case Kind::Str: return LitTag::Str;
    case Kind::Date: return LitTag::Date;
    case Kind::Timestamp: return LitTag::Timestamp;
    case Kind::Time: return LitTag::Time;
    default: return std::nullopt;
  }
}

KernelResult<CellRef> fill_null_column(const Cell* column, const LitValue& fill) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  const std::optional<LitTag> tag = fill_tag_of(kind);
  // A Table column has no tag, and testing that first keeps the dereference valid.
  if (!tag || fill.tag != *tag) return KernelError::type();
  switch (kind) {
    case Kind::Str: {
      StrBuilder builder = new_str_builder();
      FillTarget target{builder, fill.text};
      // Fills builder through target, so it must finish before builder is moved from on the next
      // line.
      visit_str_column(column, target);
      return build_str_vector(std::move(builder));
    }
    case Kind::Bool: {
      FlatBools flat = flatten_vector_bools(column);
      fill_flat(flat, static_cast<uint8_t>(fill.boolean ? 1 : 0));
      BoolBuilder builder = new_bool_builder();
      extend_bool_builder(builder, flat.values.data(), flat.values.size());
      return build_bool_vector(std::move(builder));
    }
    case Kind::Float: {
      FlatFloats flat = flatten_vector_floats(column);
      fill_flat(flat, fill.number);
      FloatBuilder builder = new_float_builder();
      extend_float_builder(builder, flat.values.data(), flat.values.size());
      return build_float_vector(std::move(builder));
    }
    default: {
      FlatInts flat = flatten_vector_ints(column);
      fill_flat(flat, fill.integer);
      // Date, Timestamp and Time share this integer path with Int; passing kind to the builder is
      // what keeps the column from turning into a plain Int.
      IntBuilder builder = new_int_builder(kind);
      extend_int_builder(builder, flat.values.data(), flat.values.size());
      return build_int_vector(std::move(builder));
    }
  }
}

KernelResult<CellRef> nan_to_null_column(const Cell* column) {
  if (kind_from_byte(static_cast<uint8_t>(column->kind)) != Kind::Float) return KernelError::type();
  FlatFloats flat = flatten_vector_floats(column);
  for (size_t row = 0; row < flat.values.size(); ++row) {
    // NaN is the one float value unequal to itself. Only validity is cleared, so existing nulls
    // survive: values 1.5, NaN and a null row with validity 1, 1, 0 end with 1, 0, 0.
    if (flat.values[row] != flat.values[row]) flat.validity[row] = 0;
  }
  FloatBuilder builder = new_float_builder();
  // Without the validity argument the NaN rows and the old null rows would come out as valid
  // values.
  extend_float_builder(builder, flat.values.data(), flat.values.size(),
                       std::span<const uint8_t>(flat.validity.data(), flat.validity.size()));
  return build_float_vector(std::move(builder));
}

KernelResult<CellRef> fill_null_op(const Op& op, std::span<const Cell* const> inputs) {
  return fill_null_column(single_kernel_input(inputs), op.value);
}

KernelResult<CellRef> nan_to_null_op(const Op&, std::span<const Cell* const> inputs) {
  return nan_to_null_column(single_kernel_input(inputs));
}

}  // namespace tarvik
