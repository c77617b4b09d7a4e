/*
 * Computes one answer byte per row from a flattened column and packs the answers into a Bool
 * column. The two tests differ in what they do with validity: is_nan_column passes it through as
 * the result's nulls, while is_null_column turns it into the values and supplies an all-valid mask
 * instead. Both end in bool_column_from_bytes, which cuts the rows into blocks.
 */
#include "kernels/nulltest.h"

#include <algorithm>
#include <cstring>

#include "block_list.h"
#include "blockpool.h"
#include "flatten.h"

namespace tarvik {

const Cell* single_kernel_input(std::span<const Cell* const> inputs) {
  if (inputs.size() != 1) stop_assert_eq(inputs.size(), 1);
  return inputs[0];
}

CellRef bool_column_from_bytes(std::span<const uint8_t> values, std::span<const uint8_t> validity) {
  const size_t a = values.size();
  const size_t n = validity.size();
  // Taking the smaller count keeps start below both a and n, so the subtractions in the loop
  // cannot wrap. With 3 values and BLOCK_LANES + 1 validity bytes, min(2, 1) gives one block of 3
  // lanes.
  const size_t blocks = std::min((n + BLOCK_LANES - 1) / BLOCK_LANES, (a + BLOCK_LANES - 1) / BLOCK_LANES);
  BlockList list;
  list.kind = Kind::Bool;
  uint8_t mask[MASK_BYTES];
  for (size_t k = 0; k < blocks; ++k) {
    const size_t start = k * BLOCK_LANES;
    const std::span<const uint8_t> lanes = values.subspan(start, std::min<size_t>(a - start, BLOCK_LANES));
    const std::span<const uint8_t> valid = validity.subspan(start, std::min<size_t>(n - start, BLOCK_LANES));
    if (std::all_of(valid.begin(), valid.end(), [](uint8_t byte) { return byte != 0; })) {
      encode_bool_lanes(list, lanes, std::nullopt);
      continue;
    }
    // The buffer is reused between blocks and the loop only sets bits, so stale ones must be
    // cleared first. Row 10 of a block sets bit 2 of byte 1.
    std::memset(mask, 0, MASK_BYTES);
    for (size_t j = 0; j < valid.size(); ++j) {
      if (valid[j] != 0) mask[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
    }
    encode_bool_lanes(list, lanes, std::span<const uint8_t>(mask, MASK_BYTES));
  }
  return finish_block_list(list);
}

KernelResult<CellRef> is_nan_column(const Cell* column) {
  if (kind_from_byte(static_cast<uint8_t>(column->kind)) != Kind::Float) return KernelError::type();
  FlatFloats flat = flatten_vector_floats(column);
  BlockVector<uint8_t> nan(flat.values.size());
  // Null rows are tested as well; whatever they answer is hidden by the validity passed on below.
  for (size_t i = 0; i < flat.values.size(); ++i) nan[i] = flat.values[i] != flat.values[i] ? 1 : 0;
  return bool_column_from_bytes(nan, flat.validity);
}

namespace {

// Kinds not named here are read as integers, so the caller must have turned Table away already.
BlockVector<uint8_t> validity_of(const Cell* column, Kind kind) {
  if (kind == Kind::Bool) return std::move(flatten_vector_bools(column).validity);
  if (kind == Kind::Float) return std::move(flatten_vector_floats(column).validity);
  if (kind == Kind::Str) return std::move(flatten_vector_strs(column).validity);
  return std::move(flatten_vector_ints(column).validity);
}

}  // namespace

KernelResult<CellRef> is_null_column(const Cell* column) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (kind == Kind::Table) return KernelError::type();
  BlockVector<uint8_t> nulls = validity_of(column, kind);
  // Validity becomes the answer in place: bytes 1, 0, 1 turn into 0, 1, 0, true for the null row.
  for (uint8_t& byte : nulls) byte = byte == 0 ? 1 : 0;
  BlockVector<uint8_t> all_valid(nulls.size(), 1);
  return bool_column_from_bytes(nulls, all_valid);
}

KernelResult<CellRef> is_nan_op(const Op&, std::span<const Cell* const> inputs) {
  return is_nan_column(single_kernel_input(inputs));
}

KernelResult<CellRef> is_null_op(const Op&, std::span<const Cell* const> inputs) {
  return is_null_column(single_kernel_input(inputs));
}

}  // namespace tarvik
