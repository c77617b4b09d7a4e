#include "exec/join/join_spill.h"

#include <bit>
#include <cstring>

#include "column_cache.h"
#include "exec/group_spill.h"
#include "flatten.h"
#include "io/native.h"
#include "kernels/align.h"
#include "kernels/concat.h"
#include "kernels/take.h"
#include "keyed_hash.h"
#include "spill.h"

namespace tarvik {
namespace {

constexpr const char* IDX_COLUMN = "idx";
constexpr const char* MISSING_IDX = "join spill missing idx";
constexpr const char* SPILL_RUN_CORRUPT = "spill run corrupt";
// The byte that closes a string in the partition hash stream.
constexpr char KEY_STR_END = static_cast<char>(0xFF);

void append_word(std::string& out, uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, sizeof word);
  out.append(bytes, sizeof bytes);
}

// The partition tables' one column.
const SpillColumns& idx_columns() {
  static const SpillColumns columns{{IDX_COLUMN}, {Kind::Int}, 1};
  return columns;
}

Value row_value(uint64_t row) { return Value{decltype(Value::value)(std::in_place_index<0>, static_cast<int64_t>(row))}; }

Result<JoinOutput> join_taken(const JoinSide& left, std::span<const uint64_t> left_rows, const JoinSide& right,
                              std::span<const uint64_t> right_rows, const NamePairs& keys, JoinKind kind,
                              QueryContext& ctx) {
  KernelResult<std::vector<CellRef>> left_part = take_rows_of_columns(left.columns, left_rows);
  if (!left_part) return EngineError(left_part.error());
  KernelResult<std::vector<CellRef>> right_part = take_rows_of_columns(right.columns, right_rows);
  if (!right_part) return EngineError(right_part.error());
  return join_in_memory(JoinSide{*left_part, left.names}, JoinSide{*right_part, right.names}, keys, kind,
                        std::nullopt, ctx);
}

}  // namespace

void append_join_key_bytes(std::string& out, std::span<const Value> key) {
  for (const Value& value : key) {
    append_word(out, static_cast<uint64_t>(value.tag()));
    switch (value.tag()) {
      case Value::Tag::Int: append_word(out, static_cast<uint64_t>(std::get<0>(value.value))); break;
      case Value::Tag::Float: append_word(out, std::bit_cast<uint64_t>(std::get<1>(value.value))); break;
      case Value::Tag::Bool: out.push_back(std::get<2>(value.value) ? 1 : 0); break;
      case Value::Tag::Str:
        out.append(std::string_view(std::get<3>(value.value)));
        out.push_back(KEY_STR_END);
        break;
      case Value::Tag::Null: break;
    }
  }
}

uint64_t join_spill_partition(std::span<const Value> key, std::string& scratch) {
  scratch.clear();
  append_join_key_bytes(scratch, key);
  return siphash(SipKey{0, 0}, scratch, 1, 3) % JOIN_SPILL_PARTITIONS;
}

Result<JoinSpillSide> spill_join_side(std::span<const CellRef> columns, std::span<const size_t> key_indices,
                                      const std::string& directory, uint64_t base, QueryContext& ctx) {
  for (const size_t index : key_indices) {
    if (index >= columns.size()) stop_index_out_of_bounds(index, columns.size());
  }
  std::vector<GroupSpillPartition> writers;
  writers.reserve(JOIN_SPILL_PARTITIONS);
  for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
    writers.push_back(new_spill_partition(spill_run_path(directory, base + partition), idx_columns()));
  }
  std::vector<uint64_t> totals(JOIN_SPILL_PARTITIONS, 0);
  const uint64_t rows = key_indices.empty() ? 0 : columns[key_indices.front()]->lanes;
  std::string scratch;
  std::vector<Value> key(key_indices.size());
  std::vector<BlockVector<Value>> chunk_values(key_indices.size());
  for (uint64_t start = 0; start < rows; start += JOIN_SPILL_CHUNK_ROWS) {
    if (ctx.cancelled()) return EngineError::cancelled();
    const uint64_t length = std::min(JOIN_SPILL_CHUNK_ROWS, rows - start);
    for (size_t key_column = 0; key_column < key_indices.size(); ++key_column) {
      const CellRef piece = slice_column(columns[key_indices[key_column]].get(), start, length);
      chunk_values[key_column] = column_to_values(piece.get());
      if (chunk_values[key_column].size() != length) stop_assert_eq(chunk_values[key_column].size(), length);
    }
    for (uint64_t offset = 0; offset < length; ++offset) {
      for (size_t key_column = 0; key_column < key.size(); ++key_column) key[key_column] = chunk_values[key_column][offset];
      const uint64_t partition = join_spill_partition(key, scratch);
      const Value row = row_value(start + offset);
      if (Result<void> pushed = push_spill_row(writers[partition], idx_columns(), std::span(&row, 1), {}); !pushed) {
        return std::move(pushed).error();
      }
      totals[partition] += 1;
    }
  }
  JoinSpillSide side;
  for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
    GroupSpillPartition& writer = writers[partition];
    if (Result<void> flushed = flush_spill_partition(writer, idx_columns()); !flushed) return std::move(flushed).error();
    if (writer.written) side[partition] = JoinSpillPartition{writer.run_path, totals[partition], writer.writes};
  }
  return side;
}

// The table is read without the decoded-column cache: spill tables are read once and then removed.
Result<BlockVector<uint64_t>> read_spill_partition(const JoinSpillPartition& partition, uint64_t input_rows) {
  Result<Manifest> manifest = read_manifest(partition.path);
  if (!manifest) return std::move(manifest).error();
  const ManifestColumn* column = find_manifest_column(*manifest, IDX_COLUMN);
  if (column == nullptr) return EngineError::format(MISSING_IDX);
  if (column->kind != Kind::Int || manifest->row_count != partition.rows) return EngineError::format(SPILL_RUN_CORRUPT);
  Result<CellRef> cell = open_column_file(join_table_path(partition.path, column->file), column->blocks, Kind::Int,
                                          manifest->row_count, std::nullopt);
  if (!cell) return std::move(cell).error();
  const FlatInts flat = flatten_vector_ints(cell->get());
  if (flat.values.size() != partition.rows) return EngineError::format(SPILL_RUN_CORRUPT);
  BlockVector<uint64_t> rows;
  rows.reserve(flat.values.size());
  for (size_t index = 0; index < flat.values.size(); ++index) {
    const int64_t row = flat.values[index];
    const bool ascending = rows.empty() || static_cast<uint64_t>(row) > rows.back();
    if (flat.validity[index] == 0 || row < 0 || static_cast<uint64_t>(row) >= input_rows || !ascending) {
      return EngineError::format(SPILL_RUN_CORRUPT);
    }
    rows.push_back(static_cast<uint64_t>(row));
  }
  return rows;
}

Result<JoinOutput> spill_join_in(const std::string& directory, const JoinSide& left, const JoinSide& right,
                                 const NamePairs& keys, JoinKind kind, QueryContext& ctx) {
  KernelResult<JoinKeyIndices> indices = resolve_join_keys(left, right, keys);
  if (!indices) return EngineError(indices.error());
  Result<JoinSpillSide> left_parts = spill_join_side(left.columns, indices->left, directory, 0, ctx);
  if (!left_parts) return std::move(left_parts).error();
  Result<JoinSpillSide> right_parts =
      spill_join_side(right.columns, indices->right, directory, JOIN_SPILL_PARTITIONS, ctx);
  if (!right_parts) return std::move(right_parts).error();

  std::vector<std::string> names;
  std::vector<std::vector<CellRef>> pieces;
  bool joined_any = false;
  for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
    const std::optional<JoinSpillPartition>& left_part = (*left_parts)[partition];
    if (!left_part) continue;
    if (ctx.cancelled()) return EngineError::cancelled();
    Result<BlockVector<uint64_t>> left_rows = read_spill_partition(*left_part, left.rows());
    if (!left_rows) return std::move(left_rows).error();
    BlockVector<uint64_t> right_rows;
    if (const std::optional<JoinSpillPartition>& right_part = (*right_parts)[partition]) {
      Result<BlockVector<uint64_t>> read = read_spill_partition(*right_part, right.rows());
      if (!read) return std::move(read).error();
      right_rows = std::move(read).value();
    }
    Result<JoinOutput> joined = join_taken(left, *left_rows, right, right_rows, keys, kind, ctx);
    if (!joined) return std::move(joined).error();
    if (!joined_any) {
      names = std::move(joined->names);
      pieces.resize(joined->columns.size());
      joined_any = true;
    }
    if (joined->columns.size() != pieces.size()) stop_assert_eq(joined->columns.size(), pieces.size());
    for (size_t column = 0; column < pieces.size(); ++column) pieces[column].push_back(std::move(joined->columns[column]));
  }
  // No partition pair ran (the left side has no rows): the join of empty copies still names and
  // types the output.
  if (!joined_any) return join_taken(left, {}, right, {}, keys, kind, ctx);
  JoinOutput out;
  out.names = std::move(names);
  for (std::vector<CellRef>& column_pieces : pieces) {
    KernelResult<CellRef> whole = concat_columns(std::move(column_pieces));
    if (!whole) return EngineError(whole.error());
    out.columns.push_back(std::move(whole).value());
  }
  return out;
}

Result<JoinOutput> spill_join(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                              QueryContext& ctx) {
  if (KernelResult<JoinKeyIndices> indices = resolve_join_keys(left, right, keys); !indices) {
    return EngineError(indices.error());
  }
  Result<std::string> path = spill_file_path(JOIN_SPILL_TAG);
  if (!path) return std::move(path).error();
  const SpillDir directory(std::move(path).value());
  return spill_join_in(directory.path(), left, right, keys, kind, ctx);
}

}  // namespace tarvik
