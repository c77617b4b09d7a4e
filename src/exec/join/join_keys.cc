/*
 * Turns the key columns of a join side into 64-bit words with validity bytes, and lists output
 * columns as slots. encode_join_keys takes the columns in key order; column_words picks a decoder
 * by kind, and one column without a word form leaves the whole side without word keys. The slot
 * walk is separate: a cursor steps through the list, and a Table column ends it through an error
 * the collector checks afterwards. No state outlives a call.
 */
#include "exec/join/join_keys.h"

#include <algorithm>
#include <bit>

#include "decode_words.h"
#include "exec/join/key_views.h"
#include "flatten.h"

namespace tarvik {
namespace {

// A slot list starts with room for this many output columns and grows as needed.
constexpr size_t INITIAL_OUTPUT_SLOTS = 4;

Kind kind_of(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

const Cell* column_at(std::span<const CellRef> columns, size_t index) {
  if (index >= columns.size()) stop_index_out_of_bounds(index, columns.size());
  return columns[index].get();
}

// The words and validity bytes of one key column, or none when it has no word form.
struct ColumnWords {
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
};

std::optional<ColumnWords> integer_column_words(const Cell* column) {
  const std::optional<KeyColumnView> view = view_key_blocks(column);
  if (!view) return std::nullopt;
  ColumnWords out;
  out.words.reserve(column->lanes);
  out.valid.reserve(column->lanes);
  KeyWords scratch;
  block_key_words(*view, 0, column->lanes, scratch, out.words, out.valid);
  return out;
}

// A word carries no mark of its kind, so words compare only between columns of one kind;
// key_kinds_differ tells whether that holds.
std::optional<ColumnWords> column_words(const Cell* column) {
  switch (kind_of(column)) {
    case Kind::Bool: {
      FlatBools flat = flatten_vector_bools(column);
      return ColumnWords{BlockVector<uint64_t>(flat.values.begin(), flat.values.end()), std::move(flat.validity)};
    }
    case Kind::Float: {
      FlatFloats flat = flatten_vector_floats(column);
      ColumnWords out{BlockVector<uint64_t>(flat.values.size()), std::move(flat.validity)};
      // The bit pattern is kept, not a converted number: conversion to an integer would make 1.25
      // and 1.5 both 1.
      std::transform(flat.values.begin(), flat.values.end(), out.words.begin(),
                     [](double value) { return std::bit_cast<uint64_t>(value); });
      return out;
    }
    case Kind::Str: {
      std::optional<ShortStrKeys> keys = decode_short_str_keys(column);
      if (!keys) return std::nullopt;
      return ColumnWords{std::move(keys->words), std::move(keys->validity)};
    }
    case Kind::Table:
      return std::nullopt;
    default:
      return integer_column_words(column);
  }
}

}  // namespace

std::optional<WordKeys> encode_join_keys(std::span<const CellRef> columns, std::span<const size_t> key_indices) {
  WordKeys keys;
  keys.words.reserve(key_indices.size());
  for (size_t position = 0; position < key_indices.size(); ++position) {
    std::optional<ColumnWords> column = column_words(column_at(columns, key_indices[position]));
    // Words already made for earlier key columns are dropped here, as a partial key could match
    // rows that differ in this column.
    if (!column) return std::nullopt;
    keys.words.push_back(std::move(column->words));
    if (position == 0) {
      keys.valid = std::move(column->valid);
      continue;
    }
    const size_t common = std::min(keys.valid.size(), column->valid.size());
    // A null in one key column rules out the row: validity 1,1,0 combined with 1,0,1 leaves 1,0,0.
    for (size_t row = 0; row < common; ++row) keys.valid[row] &= column->valid[row];
  }
  return keys;
}

bool key_kinds_differ(std::span<const CellRef> left_columns, std::span<const size_t> left_key_indices,
                      std::span<const CellRef> right_columns, std::span<const size_t> right_key_indices) {
  // Lists of two and three keys compare two positions; a difference in length alone is not
  // reported.
  const size_t pairs = std::min(left_key_indices.size(), right_key_indices.size());
  for (size_t position = 0; position < pairs; ++position) {
    const Kind left = kind_of(column_at(left_columns, left_key_indices[position]));
    const Kind right = kind_of(column_at(right_columns, right_key_indices[position]));
    if (left != right) return true;
  }
  return false;
}

// None means either the end or a Table column, so the caller must look at `error` to tell them
// apart.
std::optional<JoinOutputSlot> advance_join_key_iter(JoinKeyIter& iter, std::optional<KernelError>& error) {
  if (iter.position >= iter.columns.size()) return std::nullopt;
  // The cursor moves before the kind is checked, so it already stands past a column that fails.
  const JoinOutputColumn& next = iter.columns[iter.position++];
  CellRef column = CellRef::share(next.column);
  if (kind_of(column.get()) == Kind::Table) {
    error = KernelError::type();
    return std::nullopt;
  }
  return JoinOutputSlot{std::move(column), next.side == 1};
}

KernelResult<BlockVector<JoinOutputSlot>> collect_join_output_slots(std::span<const JoinOutputColumn> columns) {
  BlockVector<JoinOutputSlot> slots;
  slots.reserve(INITIAL_OUTPUT_SLOTS);
  JoinKeyIter iter{columns, 0};
  std::optional<KernelError> error;
  while (std::optional<JoinOutputSlot> slot = advance_join_key_iter(iter, error)) slots.push_back(std::move(*slot));
  // Slots collected before the failing column are released with the list, so no partial result
  // gets out.
  if (error) return std::move(*error);
  return slots;
}

}  // namespace tarvik
