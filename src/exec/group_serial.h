// The eager hash group-by of a collected table under a memory budget: the entry that learns the
// key and input kinds, cuts the input into common blocks and chooses a route (group_by_table), the
// serial route that groups block by block in one hash map up to a group limit (group_by_serial),
// and the folding of a block's aggregate inputs into the groups' accumulators (fold_agg_inputs).
// The pipeline driver calls group_by_table for a keyed group-by when a memory budget is set; the
// spilling route (exec/group_spill) takes over when the groups would pass the limit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/group.h"
#include "exec/phys.h"
#include "exec/prog.h"
#include "keyhash.h"
#include "pipeline/query_ctx.h"
#include "runtime.h"
#include "strleaf.h"

namespace tarvik {

// --- The stage handed over ------------------------------------------------------------------------

// One key expression of a group-by: its output name and its program over the input columns.
struct KeySpec {
  std::string name;
  Program program;
};

// A group-by stage as the driver hands it over; only read.
struct GroupBySpec {
  std::vector<Kind> input_kinds;
  std::vector<KeySpec> keys;
  std::vector<AggSpec> aggs;
  uint64_t stage = 0;
  uint64_t stages = 0;
};

// Bytes the serial route reckons per group: 24 per key, 16 per aggregate and 32 fixed.
inline constexpr uint64_t GROUP_BYTES_PER_KEY = 24;
inline constexpr uint64_t GROUP_BYTES_PER_AGG = 16;
inline constexpr uint64_t GROUP_BYTES_FIXED = 32;
// Group ids are 32-bit and the map keeps group + 1 in a 32-bit slot: no grouping numbers more
// groups than this.
inline constexpr uint64_t GROUP_COUNT_MAX = UINT32_MAX;

// The bytes one group costs with `keys` keys and `aggs` aggregates (saturating).
uint64_t group_row_bytes(uint64_t keys, uint64_t aggs) noexcept;
// Whether an aggregate keeps its values per group (median, quantile, n_unique): a state that grows
// with the rows, not with the groups; and whether some aggregate of a list does.
bool holds_value_list(const AggSpec& agg) noexcept;
bool holds_value_lists(std::span<const AggSpec> aggs) noexcept;
// max(1, budget / group_row_bytes), at most GROUP_COUNT_MAX.
uint64_t group_limit_for(uint64_t budget, uint64_t keys, uint64_t aggs) noexcept;

// --- Group key map --------------------------------------------------------------------------------

// The hash map from a group key (K KeyValues) to its group number, numbers given in order of
// insertion. Keys are stored back to back; the map keeps each group's hash, so growing never
// rehashes a key. The hash is the key hash over the key's words: with `count_word` the count K
// first, then each KeyValue's payload and tag word.
class GroupKeyMap {
 public:
  GroupKeyMap(uint64_t key_width, bool count_word) : width_(key_width), count_word_(count_word) {}

  uint64_t size() const noexcept { return hashes_.size(); }
  void reserve(uint64_t groups);
  uint64_t hash(std::span<const KeyValue> key) const noexcept;

  // The group of the key, or none.
  std::optional<uint64_t> find(std::span<const KeyValue> key, uint64_t hash) const noexcept;
  // Enters a key that find did not find and answers its group number.
  uint64_t insert(std::span<const KeyValue> key, uint64_t hash);
  // Hints that a find of `hash` follows soon: its first slot, or the stored key that slot names
  // (the slot itself then read, and best hinted earlier), is fetched toward the cache.
  void prefetch_slot(uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + probe_start(hash));
  }
  void prefetch_key(uint64_t hash) const noexcept {
    if (slots_.empty()) return;
    const uint64_t word = slots_[probe_start(hash)];
    if (word != 0) __builtin_prefetch(keys_.data() + ((word & UINT32_MAX) - 1) * width_);
  }

 private:
  uint64_t probe_start(uint64_t hash) const noexcept { return hash & (slots_.size() - 1); }
  // A slot's word: the hash's top 32 bits above group + 1, so that most probes of another key end
  // at the slot without reading the stored key.
  static uint64_t slot_word(uint64_t hash, uint64_t group) noexcept { return (hash & ~uint64_t{UINT32_MAX}) | (group + 1); }
  bool same_key(uint64_t group, std::span<const KeyValue> key) const noexcept;
  void grow();

  uint64_t width_;
  bool count_word_;
  BlockVector<uint64_t> slots_;   // slot words; 0 is empty
  BlockVector<uint64_t> hashes_;  // per group
  BlockVector<KeyValue> keys_;    // width_ per group
};

// --- Accumulator table and folding ----------------------------------------------------------------

// The accumulators of every group of one grouping, group-major: aggregate a of group g is entry
// g * stride + a.
struct AccTable {
  BlockVector<Acc> accs;
  uint64_t stride = 0;

  Acc& at(uint64_t group, uint64_t agg) {
    const uint64_t index = group * stride + agg;
    if (index >= accs.size()) stop_index_out_of_bounds(index, accs.size());
    return accs[index];
  }
};

// The groups of one grouping as rows arrive: the key map, each group's first row and the groups'
// accumulators (one per aggregate, made for the aggregate's input kind).
struct GroupingState {
  GroupKeyMap map;
  BlockVector<uint64_t> first_rows;
  AccTable table;
  std::vector<KeyValue> row_key;

  GroupingState(uint64_t key_count, bool count_word, uint64_t aggs)
      : map(key_count, count_word), table{{}, aggs}, row_key(key_count) {}

  // The groups of rows [begin, end) of the key lists, in row order, each row and its group handed
  // to `on_group`. A new key gets the next number, first row first_row_base + its row and fresh
  // accumulators, unless `limit` groups exist already: then the rows stop there and the answer is
  // false. The rows' hashes come first, and each row's slot and key are hinted a few rows ahead of
  // its find, so that the cache misses of a large map overlap.
  template <class OnGroup>
  bool group_rows(std::span<const KeyValueList> key_values, uint64_t begin, uint64_t end, uint64_t first_row_base,
                  uint64_t limit, std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                  OnGroup&& on_group);

 private:
  // Rows between a row's slot hint and its find, and between its key hint and its find.
  static constexpr uint64_t SLOT_AHEAD = 16;
  static constexpr uint64_t KEY_AHEAD = 8;
  void fill_row_key(std::span<const KeyValueList> key_values, uint64_t row);
  std::optional<uint64_t> group_of_hashed_row(uint64_t hash, uint64_t first_row, uint64_t limit,
                                              std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds);
  BlockVector<uint64_t> row_hashes;
};

template <class OnGroup>
bool GroupingState::group_rows(std::span<const KeyValueList> key_values, uint64_t begin, uint64_t end,
                               uint64_t first_row_base, uint64_t limit, std::span<const AggSpec> aggs,
                               std::span<const Kind> agg_input_kinds, OnGroup&& on_group) {
  if (end <= begin) return true;
  row_hashes.resize(end - begin);
  for (uint64_t row = begin; row < end; ++row) {
    fill_row_key(key_values, row);
    row_hashes[row - begin] = map.hash(row_key);
  }
  const uint64_t count = end - begin;
  for (uint64_t index = 0; index < count; ++index) {
    if (index + SLOT_AHEAD < count) map.prefetch_slot(row_hashes[index + SLOT_AHEAD]);
    if (index + KEY_AHEAD < count) map.prefetch_key(row_hashes[index + KEY_AHEAD]);
    const uint64_t row = begin + index;
    fill_row_key(key_values, row);
    const std::optional<uint64_t> group =
        group_of_hashed_row(row_hashes[index], first_row_base + row, limit, aggs, agg_input_kinds);
    if (!group) return false;
    on_group(row, *group);
  }
  return true;
}

// Each row of a column as an optional aggregate value (Int also for the temporal kinds; Str owned).
BlockVector<OptVal> column_to_agg_values(const Cell* column);

// Folds every present value of one flattened input column into aggregate `agg` of each row's group.
void fold_i64_column(AccTable& table, uint64_t agg, std::span<const uint32_t> ids, std::span<const int64_t> values,
                     std::span<const uint8_t> validity);
void fold_f64_column(AccTable& table, uint64_t agg, std::span<const uint32_t> ids, std::span<const double> values,
                     std::span<const uint8_t> validity);

// Evaluates each aggregate's input over the columns and folds its values, in row order, into the
// accumulators of the rows' groups (ids: one per row). The first KernelError ends the fold.
KernelResult<void> fold_agg_inputs(AccTable& table, std::span<const AggSpec> aggs, std::span<const CellRef> columns,
                                   std::span<const uint32_t> ids, uint64_t rows);

// The string-leaf target that applies each valid lane's bytes to aggregate `agg` of the group of
// row (row_offset + lane).
struct AccStrTarget {
  AccTable& table;
  std::span<const uint32_t> ids;
  uint64_t row_offset;
  uint64_t agg;

  void value(uint64_t lane, std::string_view bytes) {
    const uint64_t row = row_offset + lane;
    if (row >= ids.size()) stop_index_out_of_bounds(row, ids.size());
    acc_update_str(table.at(ids[row], agg), bytes);
  }
  // A Sym8 or Sym8For lane, read from its word. The accumulator of a row some rows ahead is
  // fetched meanwhile: the words cost little, so the loop waits mostly on the accumulators.
  void word_value(uint64_t lane, uint64_t word) {
    const uint64_t row = row_offset + lane;
    if (row >= ids.size()) stop_index_out_of_bounds(row, ids.size());
    word_at_row(row, word);
  }
  // word_value for a row already known to lie inside `ids`.
  void word_at_row(uint64_t row, uint64_t word) {
    if (row + ACC_AHEAD < ids.size()) {
      const uint64_t ahead = uint64_t{ids[row + ACC_AHEAD]} * table.stride + agg;
      if (ahead < table.accs.size()) __builtin_prefetch(table.accs.data() + ahead);
    }
    acc_update_sym8_word(table.at(ids[row], agg), word);
  }
  static constexpr uint64_t ACC_AHEAD = 8;
  void null(uint64_t) {}
};
// One Sym8For lane: skipped when the mask clears it, else its string goes to the row's accumulator.
inline constexpr auto acc_update_sym8 = &Sym8ValidHead<AccStrTarget>::consume;
// The unpacking loop fused with acc_update_sym8 (widths 1 to 64), 32 offsets at a time.
void unpack_bits_into_acc_sym8(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                               Sym8VisitStep<AccStrTarget>& step);
template <>
inline constexpr auto sym8for_walker<AccStrTarget> = &unpack_bits_into_acc_sym8;

// Applies every valid string of a Str column to aggregate `agg` of its row's group, block by block.
void fold_str_column(AccTable& table, uint64_t agg, std::span<const uint32_t> ids, const Cell* column);

// --- Serial route ---------------------------------------------------------------------------------

// Per input column its leaf cells, block b of every column covering the same rows.
using AlignedLeaves = std::vector<BlockVector<CellRef>>;
// The columns cut at the first column's block boundaries when they all share them, else every
// column cut into full BLOCK_LANES blocks (the last one shorter).
AlignedLeaves aligned_leaf_lists(std::span<const CellRef> columns);
// Block `block` of every column (shared references) into `columns`.
void take_aligned_block(const AlignedLeaves& leaves, uint64_t block, std::vector<CellRef>& columns);

// Block `block` of every column into `columns` and each key program's result over it into
// `key_columns`: the block's rows, 0 for a block without lanes (counted as done), Cancelled when the
// query is, or the first key program's error. The grouping loops of every route begin with it.
KernelResult<uint64_t> take_key_block(const AlignedLeaves& leaves, uint64_t block, std::span<const KeySpec> keys,
                                      std::vector<CellRef>& columns, std::vector<CellRef>& key_columns,
                                      QueryContext& context);

// What the serial route found: each group's first input row (counted from the row offset), the
// groups' accumulators and the group count, groups numbered in order of their first rows, and the
// groups' charge against the budget (held until they are finished).
struct SerialGroups {
  BlockVector<uint64_t> first_rows;
  AccTable table;
  uint64_t groups = 0;
  StateCharge charge;
};
// The signal that a new key arrived with the group limit reached.
struct OverBudget {};
using SerialOutcome = std::variant<SerialGroups, OverBudget>;

KernelResult<SerialOutcome> group_by_serial(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                            std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                                            uint64_t group_limit, uint64_t row_offset, QueryContext& context);

// One column of `groups` rows per input column: the groups' first rows of every column a key
// program reads, all-null columns of the other columns' kinds.
KernelResult<std::vector<CellRef>> gather_group_key_inputs(std::span<const CellRef> columns,
                                                           std::span<const KeySpec> keys,
                                                           std::span<const uint64_t> first_rows, uint64_t groups);

// One zero-row column per key, of the key's kind.
KernelResult<std::vector<CellRef>> empty_key_columns(std::span<const CellRef> columns, std::span<const KeySpec> keys);

// One-lane all-null columns of the input columns' kinds, and the kind a program yields over them.
std::vector<CellRef> probe_columns_of(std::span<const Kind> kinds);
KernelResult<Kind> probe_program_kind(const Program& program, std::span<const CellRef> probes);

// Output columns from accumulators: one column per aggregate, group by group.
std::vector<CellRef> finish_acc_columns(AccTable&& table, uint64_t groups, std::span<const AggSpec> aggs);

// --- Entry ----------------------------------------------------------------------------------------

// The group-by of the collected input columns (of spec.input_kinds): the key columns in key order,
// then one column per aggregate, one row per group; the names are the caller's to attach. The
// budget is the runtime's memory budget.
Result<std::vector<CellRef>> group_by_table(const GroupBySpec& spec, std::vector<CellRef> input, QueryContext& context);

}  // namespace tarvik
