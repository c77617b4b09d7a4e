#include "pipeline/sinks/joinprobe_level.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include "budget.h"
#include "exec/join/dense_table.h"
#include "exec/join/in_memory.h"
#include "exec/join/join_table.h"
#include "exec/join/key_bitmap.h"
#include "exec/join/key_bloom.h"
#include "exec/join/join_keys.h"
#include "exec/join/key_partition.h"
#include "exec/join/key_views.h"
#include "exec/join/key_words.h"
#include "exec/join/partition_table.h"
#include "exec/parallel.h"
#include "pipeline/compute.h"
#include "pipeline/eval.h"
#include "runtime.h"

namespace tarvik {

inline constexpr const char* BITMAP_MEMBERSHIP_ONLY = "bitmap levels are membership-only";

using LevelHashTable = JoinTable<KeyFormK1Word::Key>;
using LevelPairTable = JoinTable<KeyFormK2Word::Key>;

struct LevelBitmap {
  KeyBitmap bitmap;
};
struct LevelDense {
  DenseKeyTable table;
};
struct LevelHashed {
  BlockVector<LevelHashTable> tables;  // JOIN_PARTITIONS of them, by partition
};
struct LevelHashedPair {
  BlockVector<LevelPairTable> tables;
};
using LevelTable = std::variant<LevelBitmap, LevelDense, LevelHashed, LevelHashedPair>;

struct LevelStructures {
  LevelTable table;
  std::optional<KeyBloom> bloom;
};

void LevelStructuresDelete::operator()(LevelStructures* structures) const noexcept { delete structures; }

LevelTableKind ProbeLevel::table_kind() const noexcept { return static_cast<LevelTableKind>(structures->table.index()); }
bool ProbeLevel::has_bloom() const noexcept { return structures->bloom.has_value(); }

// --- Output columns ------------------------------------------------------------------------------

const GatherSource& LevelOutputColumn::gather_form() const {
  if (!ready_.load(std::memory_order_acquire)) {
    std::lock_guard guard(lock_);
    if (!ready_.load(std::memory_order_relaxed)) {
      if (!failure_) {
        try {
          if (codes_) {
            form_.emplace(GatherDictCodes{codes_->codes, BlockVector<uint8_t>(codes_->codes.size(), 1),
                                          codes_->dictionary, true});
          } else {
            form_.emplace(prepare_gather_source(column_.get()));
          }
        } catch (...) {
          failure_ = std::current_exception();
        }
      }
      if (failure_) std::rethrow_exception(failure_);
      ready_.store(true, std::memory_order_release);
    }
  }
  return *form_;
}

void prepare_level_outputs(const ProbeLevels& levels) {
  BlockVector<const LevelOutputColumn*> columns;
  for (const std::unique_ptr<ProbeLevel>& level : levels) {
    for (const std::unique_ptr<LevelOutputColumn>& column : level->output_columns) columns.push_back(column.get());
  }
  // A failed preparation is kept by its column and raised where the probe first needs the form,
  // as it would be without this step. Each task holds one column's lock while it builds; a thread
  // that helps with other queued entries meanwhile finds only other columns, as no probe task runs
  // yet.
  (void)pool_claim_map(std::move(columns), effective_worker_count(), [](const LevelOutputColumn* column) {
    try {
      column->gather_form();
    } catch (...) {
    }
    return 0;
  });
}

namespace {

// --- Build side ----------------------------------------------------------------------------------

bool integer_laned(const Cell* column) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  return is_int_like(kind);
}

// The level's output columns, in order; Type for a Table column.
Result<std::vector<std::unique_ptr<LevelOutputColumn>>> take_level_output_columns(
    std::span<const CellRef> build_columns, std::span<const size_t> output_indices) {
  std::vector<std::unique_ptr<LevelOutputColumn>> columns;
  columns.reserve(output_indices.size());
  for (const size_t index : output_indices) {
    if (index >= build_columns.size()) stop_index_out_of_bounds(index, build_columns.size());
    const Cell* column = build_columns[index].get();
    const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
    if (kind == Kind::Table) return EngineError::type();
    columns.push_back(std::make_unique<LevelOutputColumn>(build_columns[index]));
  }
  return columns;
}

std::unique_ptr<ProbeLevel> new_level(JoinKind kind, uint64_t probe_key) {
  auto level = std::make_unique<ProbeLevel>();
  level->kind = kind;
  level->probe_key = probe_key;
  level->structures.reset(new LevelStructures{});
  return level;
}

// The 64 tables of a hashed one-word level, built on scoped threads partition by partition.
BlockVector<LevelHashTable> build_word_tables(KeyPartitions&& partitions, uint64_t workers) {
  BlockVector<PartitionEntries> lists(std::make_move_iterator(partitions.begin()),
                                      std::make_move_iterator(partitions.end()));
  return scoped_map(std::move(lists), workers,
                    [](PartitionEntries&& entries) { return build_view_table_k1(std::move(entries)); });
}

uint64_t count_entries(const KeyPartitions& partitions) {
  uint64_t n = 0;
  for (const PartitionEntries& partition : partitions) n += partition.size();
  return n;
}

// Fills a hashed one-word level from its partitions; the filter when `bloom` allows it.
void make_hashed(ProbeLevel& level, KeyPartitions&& partitions, bool bloom, uint64_t workers) {
  const uint64_t n = count_entries(partitions);
  if (bloom) {
    level.structures->bloom = build_key_bloom_parallel(partitions, n, workers);
    level.bloom_enabled.store(1, std::memory_order_relaxed);
  }
  level.structures->table = LevelHashed{build_word_tables(std::move(partitions), workers)};
}

// The dense table of a key column whose keys the statistics put in [min, min + range], linked
// serially block by block; nothing when a key lies outside (statistics that lie) or memory runs out.
std::optional<DenseKeyTable> link_dense_level(const KeyColumnView& view, int64_t min, uint64_t range, uint64_t rows) {
  std::optional<DenseLinks> head = fill_i32_parallel(range + 1);
  if (!head) return std::nullopt;
  std::optional<DenseLinks> next = fill_i32_parallel(rows);
  if (!next) return std::nullopt;
  DenseKeyTable table{std::move(*head), std::move(*next), static_cast<uint64_t>(min)};
  if (link_dense_table_parallel(view, table)) return table;
  KeyWords scratch;
  // Cleared until a key meets its second row, so that the probe of a table without repeated keys
  // reads no links.
  bool chained = false;
  for (const KeyBlockView& block : view.blocks) {
    decode_key_words(scratch, view.kind, block, block.lanes);
    for (uint64_t lane = 0; lane < block.lanes; ++lane) {
      if (scratch.valid[lane] == 0) continue;
      const uint64_t offset = scratch.words[lane] - table.min;
      if (offset > range) return std::nullopt;
      const uint64_t row = block.row_offset + lane;
      int32_t& first = table.head.at(offset);
      chained = chained || first != DENSE_NO_ROW;
      table.next.at(row) = first;
      first = static_cast<int32_t>(row);
    }
  }
  table.chained = chained;
  return table;
}

// Bytes a dense level's two link arrays take.
uint64_t dense_level_bytes(uint64_t range, uint64_t rows) { return (range + 1 + rows) * sizeof(int32_t); }

// A dense build: a bitmap level for semi and anti joins and for an inner join without build columns
// over unique keys, else a dense table. Nothing when the keys leave the statistics' range, or the
// table does not fit the memory budget.
std::optional<std::unique_ptr<ProbeLevel>> build_dense_level(const KeyColumnView& view, int64_t min, uint64_t range,
                                                             uint64_t rows, bool outputs, JoinKind kind,
                                                             uint64_t probe_key, uint64_t budget) {
  auto level = new_level(kind, probe_key);
  const bool membership = kind == JoinKind::Semi || kind == JoinKind::Anti;
  if (membership || (kind == JoinKind::Inner && !outputs)) {
    Result<KeyBitmap> bitmap = build_key_bitmap_parallel(view, min, range);
    if (!bitmap) return std::nullopt;
    if (membership || bitmap->unique) {
      level->structures->table = LevelBitmap{std::move(bitmap).value()};
      return level;
    }
  }
  if (dense_level_bytes(range, rows) > budget) return std::unique_ptr<ProbeLevel>();
  std::optional<DenseKeyTable> table = link_dense_level(view, min, range, rows);
  if (!table) return std::nullopt;
  level->structures->table = LevelDense{std::move(*table)};
  return level;
}

uint32_t bit_width_of(uint64_t value) { return static_cast<uint32_t>(std::bit_width(value)); }

// ((k1 - min1) << shift) | (k2 - min2) for in-range offsets; a shift of 64 leaves the first key out
// (its range is then 0).
uint64_t pack_key_pair(uint64_t d1, uint64_t d2, uint32_t shift) {
  const uint64_t high = shift >= 64 ? 0 : d1 << shift;
  const uint64_t low_mask = shift >= 64 ? ~uint64_t{0} : (uint64_t{1} << shift) - 1;
  return high | (d2 & low_mask);
}

}  // namespace

LevelBuild joinprobe_build_one_int_key(std::span<const CellRef> build_columns, size_t key_index,
                                       std::span<const size_t> output_indices, uint64_t probe_key, JoinKind kind,
                                       std::optional<uint64_t> budget) {
  if (key_index >= build_columns.size()) stop_index_out_of_bounds(key_index, build_columns.size());
  const Cell* key = build_columns[key_index].get();
  if (!integer_laned(key)) return std::unique_ptr<ProbeLevel>();
  const uint64_t rows = key->lanes;
  if (rows >= JOINPROBE_BUILD_ROWS_LIMIT) return std::unique_ptr<ProbeLevel>();
  const std::optional<KeyColumnView> view = view_key_blocks(key);
  if (!view) return std::unique_ptr<ProbeLevel>();
  const uint64_t workers = effective_worker_count();

  std::unique_ptr<ProbeLevel> level;
  const std::optional<std::pair<int64_t, int64_t>> range = key_range_from_views(*view);
  if (range && dense_range_fits(range->first, range->second, rows)) {
    const uint64_t width = static_cast<uint64_t>(range->second) - static_cast<uint64_t>(range->first);
    std::optional<std::unique_ptr<ProbeLevel>> dense =
        build_dense_level(*view, range->first, width, rows, !output_indices.empty(), kind, probe_key,
                          budget ? *budget : memory_budget());
    // Keys outside the range their statistics give: the route is not taken.
    if (!dense) return std::unique_ptr<ProbeLevel>();
    level = std::move(*dense);
    if (level && level->table_kind() == LevelTableKind::Bitmap) return level;
  }
  if (!level) {
    level = new_level(kind, probe_key);
    std::optional<KeyPartitions> partitions = partition_key_rows_parallel(*view, workers);
    if (!partitions) partitions = partition_key_rows(*view);
    const bool bloom = count_entries(*partitions) <= JOINPROBE_BLOOM_MAX_KEYS;
    make_hashed(*level, std::move(*partitions), bloom, workers);
  }
  Result<std::vector<std::unique_ptr<LevelOutputColumn>>> outputs =
      take_level_output_columns(build_columns, output_indices);
  if (!outputs) return std::move(outputs).error();
  level->output_columns = std::move(outputs).value();
  return level;
}

LevelBuild joinprobe_build_two_int_keys(std::span<const CellRef> build_columns, size_t first_key_index,
                                        size_t second_key_index, std::span<const size_t> output_indices,
                                        uint64_t first_probe_key, uint64_t second_probe_key, JoinKind kind) {
  for (const size_t index : {first_key_index, second_key_index}) {
    if (index >= build_columns.size()) stop_index_out_of_bounds(index, build_columns.size());
    if (!integer_laned(build_columns[index].get())) return std::unique_ptr<ProbeLevel>();
  }
  const uint64_t rows = build_columns[first_key_index]->lanes;
  if (rows >= JOINPROBE_BUILD_ROWS_LIMIT) return std::unique_ptr<ProbeLevel>();
  const size_t key_indices[] = {first_key_index, second_key_index};
  std::optional<WordKeys> keys = encode_join_keys(build_columns, key_indices);
  if (!keys) return std::unique_ptr<ProbeLevel>();
  const BlockVector<uint64_t>& k1 = keys->words[0];
  const BlockVector<uint64_t>& k2 = keys->words[1];
  const BlockVector<uint8_t>& valid = keys->valid;
  if (k1.size() != valid.size() || k2.size() != valid.size()) stop_assert_eq(k1.size(), valid.size());
  const uint64_t workers = effective_worker_count();

  int64_t min1 = std::numeric_limits<int64_t>::max(), max1 = std::numeric_limits<int64_t>::min();
  int64_t min2 = min1, max2 = max1;
  bool any_valid = false;
  for (uint64_t row = 0; row < valid.size(); ++row) {
    if (valid[row] == 0) continue;
    any_valid = true;
    min1 = std::min(min1, static_cast<int64_t>(k1[row]));
    max1 = std::max(max1, static_cast<int64_t>(k1[row]));
  }
  for (uint64_t row = 0; row < valid.size(); ++row) {
    if (valid[row] == 0) continue;
    min2 = std::min(min2, static_cast<int64_t>(k2[row]));
    max2 = std::max(max2, static_cast<int64_t>(k2[row]));
  }

  auto level = new_level(kind, first_probe_key);
  level->has_second_key = true;
  level->second_probe_key = second_probe_key;
  bool packed = false;
  uint64_t range1 = 0, range2 = 0;
  uint32_t shift = 0;
  if (any_valid) {
    range1 = static_cast<uint64_t>(max1) - static_cast<uint64_t>(min1);
    range2 = static_cast<uint64_t>(max2) - static_cast<uint64_t>(min2);
    shift = bit_width_of(std::max<uint64_t>(range2, 1));
    packed = (static_cast<unsigned __int128>(range1) << shift) < (static_cast<unsigned __int128>(1) << 63);
  }
  if (packed) {
    level->packed = true;
    level->min1 = min1;
    level->min2 = min2;
    level->range1 = range1;
    level->range2 = range2;
    level->shift = shift;
    KeyPartitions partitions;
    for (uint64_t row = 0; row < valid.size(); ++row) {
      if (valid[row] == 0) continue;
      const uint64_t word = pack_key_pair(k1[row] - static_cast<uint64_t>(min1), k2[row] - static_cast<uint64_t>(min2),
                                          shift);
      partitions[key_word_partition(word)].push_back({static_cast<uint32_t>(row), {word}});
    }
    make_hashed(*level, std::move(partitions), true, workers);
  } else {
    std::array<KeyRowEntries<KeyFormK2Word>, JOIN_PARTITIONS> partitions;
    for (uint64_t row = 0; row < valid.size(); ++row) {
      if (valid[row] == 0) continue;
      const KeyFormK2Word::Key pair{k1[row], k2[row]};
      partitions[KeyFormK2Word::hash(pair).partition()].push_back({static_cast<uint32_t>(row), pair});
    }
    BlockVector<KeyRowEntries<KeyFormK2Word>> lists(std::make_move_iterator(partitions.begin()),
                                                    std::make_move_iterator(partitions.end()));
    level->structures->table = LevelHashedPair{scoped_map(std::move(lists), workers, [](KeyRowEntries<KeyFormK2Word>&& entries) {
      return build_view_table_k2(std::move(entries));
    })};
  }
  Result<std::vector<std::unique_ptr<LevelOutputColumn>>> outputs =
      take_level_output_columns(build_columns, output_indices);
  if (!outputs) return std::move(outputs).error();
  level->output_columns = std::move(outputs).value();
  return level;
}

// --- Probe step ----------------------------------------------------------------------------------

namespace {

// One entry of a morsel's running column list: a batch column, one lane per batch row, not yet
// compacted (`current` false), or a vector with one lane per current row.
struct RunningEntry {
  BatchColumn column;
  bool current = false;
  // Nothing reads it any more: it is neither gathered nor handed on.
  bool released = false;
};

void release_entries(std::vector<RunningEntry>& entries, std::span<const uint64_t> positions) {
  for (const uint64_t position : positions) {
    if (position >= entries.size()) stop_index_out_of_bounds(position, entries.size());
    entries[position] = RunningEntry{VectorRef(), true, true};
  }
}

// The state of the rows while the levels run.
struct RowState {
  uint64_t rows = 0;
  std::optional<BlockVector<uint32_t>> selection;  // the batch's, for the first level only
  std::optional<BlockVector<uint32_t>> row_index;  // batch row per current row
};

Result<VectorRef> gather_entry(const BatchColumn& column, std::span<const uint32_t> indices) {
  if (const auto* stored = std::get_if<ColumnRef>(&column)) {
    Result<Vector> gathered = (*stored)->gather_rows(indices);
    if (!gathered) return std::move(gathered).error();
    return VectorRef(std::move(gathered).value());
  }
  return VectorRef(gather_rows_into_vector(*std::get<VectorRef>(column), indices));
}

// The probe key at a position as a vector, and whether it still has one lane per batch row (so the
// selection applies to it).
Result<std::pair<VectorRef, bool>> joinprobe_key_vector(std::vector<RunningEntry>& entries, uint64_t position,
                                                        const RowState& state) {
  if (position >= entries.size()) stop_index_out_of_bounds(position, entries.size());
  RunningEntry& entry = entries[position];
  if (entry.released) stop_unreachable("a released join-probe entry is read");
  if (entry.current) return std::pair(std::get<VectorRef>(entry.column), false);
  if (state.row_index) {
    Result<VectorRef> gathered = gather_entry(entry.column, *state.row_index);
    if (!gathered) return std::move(gathered).error();
    entry = RunningEntry{*gathered, true};
    return std::pair(std::move(gathered).value(), false);
  }
  if (!state.selection) {
    Result<VectorRef> whole = input_column_into_slot(entry.column);
    if (!whole) return std::move(whole).error();
    return std::pair(std::move(whole).value(), true);
  }
  Result<VectorRef> gathered = gather_entry(entry.column, *state.selection);
  if (!gathered) return std::move(gathered).error();
  return std::pair(std::move(gathered).value(), false);
}

// Reads the key words of the probed rows (through the selection when given) into `keys`; the first
// key sets `valid`, the second ANDs its validity in. Type for a vector without integer lanes.
Result<void> joinprobe_key_words(const Vector& vector, const BlockVector<uint32_t>* selection, uint64_t m,
                                 bool first, BlockVector<uint64_t>& keys, BlockVector<uint8_t>& valid) {
  keys.resize(m);
  if (first) valid.assign(m, 1);
  const auto lane_of = [selection](uint64_t i) -> uint64_t { return selection ? (*selection)[i] : i; };
  if (const auto* constant = vector.get_if<ConstLanes>(); constant != nullptr && constant->value.is_none()) {
    std::fill(keys.begin(), keys.end(), 0);
    std::fill(valid.begin(), valid.end(), 0);
    return {};
  }
  const uint64_t lanes = lane_count(vector);
  const bool read = with_int_reader(vector, [&](auto reader) {
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t lane = lane_of(i);
      if (lane >= lanes) stop_index_out_of_bounds(lane, lanes);
      keys[i] = static_cast<uint64_t>(reader(lane));
    }
  });
  if (!read) return EngineError::type();
  if (vector.validity) {
    const BlockVector<uint8_t>& validity = *vector.validity;
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t lane = lane_of(i);
      if (lane >= validity.size()) stop_index_out_of_bounds(lane, validity.size());
      if (validity[lane] == 0) valid[i] = 0;
    }
  }
  return {};
}

// Where the matching of one level writes.
struct LevelOutput {
  BlockVector<uint32_t>& rows;
  BlockVector<BuildMatch>& matches;
  bool with_matches;

  void hit(uint32_t row, uint64_t build_row) {
    rows.push_back(row);
    if (with_matches) matches.push_back({1, build_row});
  }
  void keep(uint32_t row) {
    rows.push_back(row);
    if (with_matches) matches.push_back({0, 0});
  }
};

// Visits the build rows of a key's chain in a one-word table; false when the key has none.
template <class Table, class Key, class Form, class Visit>
bool walk_table_chain(const Table& table, const Key& key, JoinHash hash, Visit&& visit) {
  const uint64_t slot = find_join_slot<Form>(table, key, hash);
  const uint64_t word = table.slots[slot];
  if (word == 0) return false;
  uint64_t entry = join_slot_entry(word);
  while (entry != JOIN_CHAIN_END) {
    if (entry >= table.rows.size()) stop_index_out_of_bounds(entry, table.rows.size());
    visit(table.rows[entry]);
    entry = table.next[entry];
  }
  return true;
}

// Bloom tests and rejections of one morsel on one level.
struct BloomTally {
  uint64_t tests = 0;
  uint64_t rejections = 0;
};

// Matches the probed rows against the level, by its kind.
void match_level(const ProbeLevel& level, ProbeScratch& scratch, uint64_t m, LevelOutput& out, BloomTally& tally) {
  const JoinKind kind = level.kind;
  const bool all_matches = kind == JoinKind::Inner || kind == JoinKind::Left;
  const bool use_bloom = level.structures->bloom && level.bloom_enabled.load(std::memory_order_relaxed) != 0;
  const auto per_row = [&](auto&& lookup) {
    for (uint64_t i = 0; i < m; ++i) {
      const uint32_t row = scratch.probe_rows[i];
      if (scratch.valid[i] == 0) {
        if (kind == JoinKind::Left || kind == JoinKind::Anti) out.keep(row);
        continue;
      }
      bool found = false;
      if (all_matches) {
        found = lookup(i, [&](uint64_t build_row) { out.hit(row, build_row); });
      } else {
        found = lookup(i, [](uint64_t) {});
      }
      if (found) {
        if (kind == JoinKind::Semi) out.keep(row);
      } else if (kind == JoinKind::Left || kind == JoinKind::Anti) {
        out.keep(row);
      }
    }
  };
  std::visit(
      [&](const auto& table) {
        using Table = std::decay_t<decltype(table)>;
        if constexpr (std::is_same_v<Table, LevelBitmap>) {
          if (kind == JoinKind::Left) stop_unreachable(BITMAP_MEMBERSHIP_ONLY);
          // Inner on a bitmap is membership: one row per probe row that hits.
          for (uint64_t i = 0; i < m; ++i) {
            const uint32_t row = scratch.probe_rows[i];
            const bool hit =
                scratch.valid[i] != 0 && key_bitmap_contains(table.bitmap, static_cast<int64_t>(scratch.first_keys[i]));
            if (hit != (kind == JoinKind::Anti)) out.rows.push_back(row);
          }
        } else if constexpr (std::is_same_v<Table, LevelDense>) {
          if (!table.table.chained) {
            // Every key has one build row at most: its head entry, whose link need not be read. The
            // head entry of a key DENSE_PREFETCH_ROWS rows on is asked for ahead: a head array read at
            // random soon leaves the nearest caches.
            const DenseLinks& head = table.table.head;
            per_row([&](uint64_t i, auto&& visit) {
              if (i + DENSE_PREFETCH_ROWS < m) {
                const uint64_t ahead = scratch.first_keys[i + DENSE_PREFETCH_ROWS] - table.table.min;
                if (ahead < head.size()) __builtin_prefetch(head.data() + ahead);
              }
              const int32_t build_row = dense_table_head(table.table, scratch.first_keys[i]);
              if (build_row == DENSE_NO_ROW) return false;
              visit(static_cast<uint64_t>(build_row));
              return true;
            });
            return;
          }
          // Both reads of a chain start are asked for ahead: the head entry DENSE_PREFETCH_ROWS rows
          // on, and the link of the head row half as many rows on, once that head entry has come in.
          const DenseLinks& head = table.table.head;
          const DenseLinks& next = table.table.next;
          per_row([&](uint64_t i, auto&& visit) {
            if (i + DENSE_PREFETCH_ROWS < m) {
              const uint64_t ahead = scratch.first_keys[i + DENSE_PREFETCH_ROWS] - table.table.min;
              if (ahead < head.size()) __builtin_prefetch(head.data() + ahead);
            }
            if (i + DENSE_PREFETCH_ROWS / 2 < m) {
              const int32_t near = dense_table_head(table.table, scratch.first_keys[i + DENSE_PREFETCH_ROWS / 2]);
              if (near != DENSE_NO_ROW && static_cast<uint32_t>(near) < next.size()) {
                __builtin_prefetch(next.data() + near);
              }
            }
            int32_t build_row = dense_table_head(table.table, scratch.first_keys[i]);
            if (build_row == DENSE_NO_ROW) return false;
            while (build_row != DENSE_NO_ROW) {
              visit(static_cast<uint64_t>(build_row));
              build_row = dense_table_next(table.table, build_row);
            }
            return true;
          });
        } else if constexpr (std::is_same_v<Table, LevelHashed>) {
          per_row([&](uint64_t i, auto&& visit) {
            const KeyFormK1Word::Key key{scratch.first_keys[i]};
            const JoinHash hash = KeyFormK1Word::hash(key);
            if (use_bloom) {
              ++tally.tests;
              if (!key_bloom_may_contain(*level.structures->bloom, hash)) {
                ++tally.rejections;
                return false;
              }
            }
            const uint64_t partition = hash.partition();
            if (partition >= table.tables.size()) stop_index_out_of_bounds(partition, table.tables.size());
            return walk_table_chain<LevelHashTable, KeyFormK1Word::Key, KeyFormK1Word>(
                table.tables[partition], key, hash, [&](uint32_t build_row) { visit(build_row); });
          });
        } else {
          per_row([&](uint64_t i, auto&& visit) {
            const KeyFormK2Word::Key key{scratch.first_keys[i], scratch.second_keys[i]};
            const JoinHash hash = KeyFormK2Word::hash(key);
            const uint64_t partition = hash.partition();
            if (partition >= table.tables.size()) stop_index_out_of_bounds(partition, table.tables.size());
            return walk_table_chain<LevelPairTable, KeyFormK2Word::Key, KeyFormK2Word>(
                table.tables[partition], key, hash, [&](uint32_t build_row) { visit(build_row); });
          });
        }
      },
      level.structures->table);
}

// Adds a morsel's Bloom tally to the level and switches the filter off when it rejects too little.
void account_bloom(const ProbeLevel& level, const BloomTally& tally) {
  if (tally.tests == 0) return;
  const uint64_t probes = level.bloom_probes.fetch_add(tally.tests, std::memory_order_relaxed) + tally.tests;
  const uint64_t rejections =
      level.bloom_rejections.fetch_add(tally.rejections, std::memory_order_relaxed) + tally.rejections;
  if (probes > BLOOM_SWITCH_OFF_TESTS && rejections * 5 < probes) {
    level.bloom_enabled.store(0, std::memory_order_relaxed);
  }
}

// Packs the two key words of each probed row; rows outside the build ranges become null keys.
void pack_probe_keys(const ProbeLevel& level, ProbeScratch& scratch, uint64_t m) {
  for (uint64_t i = 0; i < m; ++i) {
    const uint64_t d1 = scratch.first_keys[i] - static_cast<uint64_t>(level.min1);
    const uint64_t d2 = scratch.second_keys[i] - static_cast<uint64_t>(level.min2);
    if (d1 > level.range1 || d2 > level.range2) {
      scratch.valid[i] = 0;
      scratch.first_keys[i] = 0;
      continue;
    }
    scratch.first_keys[i] = pack_key_pair(d1, d2, level.shift);
  }
}

// Build matches this many entries on have their source lane asked for ahead of its read.
constexpr size_t GATHER_PREFETCH_ROWS = 16;

// Fills `out` with one value per match: the build row's value and validity, or null (value 0) for
// an unmatched row. `lanes` is the source's lane array, which read(row) reads at row. Returns
// whether any lane is null.
template <class T, class Lane, class Read>
bool gather_matched(std::span<const BuildMatch> matches, uint64_t source_rows, const Lane* lanes, const Read& read,
                    BlockVector<T>& out, BlockVector<uint8_t>& validity) {
  out.resize(matches.size());
  validity.resize(matches.size());
  bool nulls = false;
  for (size_t i = 0; i < matches.size(); ++i) {
    // The build rows come in key order, not row order: the value GATHER_PREFETCH_ROWS matches on
    // is asked for now.
    if (i + GATHER_PREFETCH_ROWS < matches.size()) {
      const BuildMatch& ahead = matches[i + GATHER_PREFETCH_ROWS];
      if (ahead.matched != 0 && ahead.row < source_rows) __builtin_prefetch(lanes + ahead.row);
    }
    const BuildMatch& match = matches[i];
    if (match.matched == 0) {
      out[i] = T{};
      validity[i] = 0;
      nulls = true;
      continue;
    }
    if (match.row >= source_rows) stop_index_out_of_bounds(match.row, source_rows);
    const auto [value, valid] = read(match.row);
    out[i] = valid ? value : T{};
    validity[i] = valid ? 1 : 0;
    nulls |= !valid;
  }
  return nulls;
}

// The vector of a level output column over the output rows' matches.
VectorRef level_output_vector(const LevelOutputColumn& column, std::span<const BuildMatch> matches) {
  const GatherSource& form = column.gather_form();
  const Kind kind = column.kind();
  BlockVector<uint8_t> validity;
  const auto finish = [&](Lanes lanes, bool nulls) {
    Vector vector{std::move(lanes), std::nullopt, kind};
    if (nulls) vector.validity = std::move(validity);
    return VectorRef(std::move(vector));
  };
  return std::visit(
      [&](const auto& source) -> VectorRef {
        using Source = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<Source, GatherInts>) {
          IntLanes lanes;
          const bool nulls = gather_matched<int64_t>(
              matches, source.values.size(), source.values.data(),
              [&](uint64_t row) { return std::pair(source.values[row], source.all_valid || source.validity[row] != 0); },
              lanes.values, validity);
          return finish(std::move(lanes), nulls);
        } else if constexpr (std::is_same_v<Source, GatherOffsetInts>) {
          BlockVector<uint32_t> offsets;
          const bool nulls = gather_matched<uint32_t>(
              matches, source.offsets.size(), source.offsets.data(),
              [&](uint64_t row) { return std::pair(source.offsets[row], source.all_valid || source.validity[row] != 0); },
              offsets, validity);
          return finish(ForLanes{source.base, NarrowLanes{std::move(offsets)}}, nulls);
        } else if constexpr (std::is_same_v<Source, GatherFloats>) {
          FloatLanes lanes;
          const bool nulls = gather_matched<double>(
              matches, source.values.size(), source.values.data(),
              [&](uint64_t row) { return std::pair(source.values[row], source.all_valid || source.validity[row] != 0); },
              lanes.values, validity);
          return finish(std::move(lanes), nulls);
        } else if constexpr (std::is_same_v<Source, GatherBools>) {
          BoolLanes lanes;
          const bool nulls = gather_matched<uint8_t>(
              matches, source.values.size(), source.values.data(),
              [&](uint64_t row) { return std::pair(source.values[row], source.validity[row] != 0); }, lanes.values,
              validity);
          return finish(std::move(lanes), nulls);
        } else if constexpr (std::is_same_v<Source, GatherDictCodes>) {
          BlockVector<uint32_t> codes;
          const bool nulls = gather_matched<uint32_t>(
              matches, source.codes.size(), source.codes.data(),
              [&](uint64_t row) { return std::pair(source.codes[row], source.all_valid || source.validity[row] != 0); },
              codes, validity);
          VectorRef dictionary = column_into_vector(source.dictionary.get());
          return finish(DictStrLanes{source.dictionary, CellRef(), std::move(dictionary), std::move(codes)}, nulls);
        } else if constexpr (std::is_same_v<Source, GatherShortStrs>) {
          BlockVector<uint64_t> words;
          const bool nulls = gather_matched<uint64_t>(
              matches, source.words.size(), source.words.data(),
              [&](uint64_t row) { return std::pair(source.words[row], source.all_valid || source.validity[row] != 0); },
              words, validity);
          return finish(Sym8Lanes{std::move(words)}, nulls);
        } else {
          const StrViews& views = source.views;
          StrViews out;
          const bool nulls = gather_matched<StrView>(
              matches, views.rows(), views.views.data(),
              [&](uint64_t row) { return std::pair(views.views[row], source.all_valid || views.validity[row] != 0); },
              out.views, validity);
          out.validity = validity;
          for (const StrKeep& keep : views.keep) out.keep.push_back(keep);
          return finish(ViewsLanes{std::move(out)}, nulls);
        }
      },
      form);
}

// Every entry as a vector over the current rows: batch columns through the row-index list, or the
// selection, or whole.
Result<ProbedBatch> joinprobe_finish_columns(std::vector<RunningEntry>& entries, const RowState& state) {
  ProbedBatch result;
  result.rows = state.rows;
  result.columns.reserve(entries.size());
  for (RunningEntry& entry : entries) {
    if (entry.current) {
      result.columns.push_back(std::get<VectorRef>(entry.column));
      continue;
    }
    const std::optional<BlockVector<uint32_t>>& rows = state.row_index ? state.row_index : state.selection;
    Result<VectorRef> vector = rows ? gather_entry(entry.column, *rows) : input_column_into_slot(entry.column);
    if (!vector) return std::move(vector).error();
    result.columns.push_back(std::move(vector).value());
  }
  return result;
}

// Every entry with zero rows, when a level leaves none.
Result<ProbedBatch> empty_probe_result(std::vector<RunningEntry>& entries) {
  ProbedBatch result;
  result.columns.reserve(entries.size());
  for (RunningEntry& entry : entries) {
    if (entry.released) {
      result.columns.emplace_back();
      continue;
    }
    Result<VectorRef> vector = gather_entry(entry.column, {});
    if (!vector) return std::move(vector).error();
    result.columns.push_back(std::move(vector).value());
  }
  return result;
}

// Keeps the current rows at `rows` (ascending or not, indices into the current rows): the current
// entries are gathered, the others follow through the row-index list.
void keep_rows(std::vector<RunningEntry>& entries, RowState& state, std::span<const uint32_t> rows) {
  for (RunningEntry& entry : entries) {
    if (!entry.current || entry.released) continue;
    entry.column = VectorRef(gather_rows_into_vector(*std::get<VectorRef>(entry.column), rows));
  }
  if (!state.row_index) {
    state.row_index.emplace(rows.begin(), rows.end());
    return;
  }
  BlockVector<uint32_t> composed(rows.size());
  const BlockVector<uint32_t>& old = *state.row_index;
  for (uint64_t i = 0; i < rows.size(); ++i) {
    const uint32_t at = rows[i];
    if (at >= old.size()) stop_index_out_of_bounds(at, old.size());
    composed[i] = old[at];
  }
  state.row_index = std::move(composed);
}

// Runs one filter over the current rows (the batch's selection already taken out) and keeps the
// rows it passes; false when it passes none.
Result<bool> run_level_filter(const LevelFilter& filter, std::vector<RunningEntry>& entries, RowState& state) {
  BatchColumns columns;
  columns.reserve(filter.reads.size());
  for (const uint64_t position : filter.reads) {
    Result<std::pair<VectorRef, bool>> read = joinprobe_key_vector(entries, position, state);
    if (!read) return std::move(read).error();
    columns.emplace_back(std::move(read->first));
  }
  BlockVector<uint32_t> passed;
  {
    OpCounters local_counters;
    Result<VectorRef> mask = eval_program_out_slot(filter.program, columns, state.rows,
                                                   filter.counters != nullptr ? *filter.counters : local_counters);
    if (!mask) return std::move(mask).error();
    passed = bool_vector_selection(**mask, state.rows);
  }
  release_entries(entries, filter.releases);
  if (passed.empty()) return false;
  if (passed.size() != state.rows) {
    keep_rows(entries, state, passed);
    state.rows = passed.size();
  }
  return true;
}

bool is_identity(std::span<const uint32_t> rows, uint64_t count) {
  if (rows.size() != count) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (rows[i] != i) return false;
  }
  return true;
}

}  // namespace

Result<ProbedBatch> joinprobe_probe_batch(const ProbeLevels& levels, Batch batch, ProbeScratch& scratch) {
  std::vector<RunningEntry> entries;
  entries.reserve(batch.columns.size());
  for (BatchColumn& column : batch.columns) entries.push_back(RunningEntry{std::move(column), false});
  RowState state{batch.rows, std::move(batch.selection), std::nullopt};

  for (const std::unique_ptr<ProbeLevel>& level_box : levels) {
    const ProbeLevel& level = *level_box;
    const uint64_t m = state.selection ? state.selection->size() : state.rows;

    // Key words.
    Result<std::pair<VectorRef, bool>> first = joinprobe_key_vector(entries, level.probe_key, state);
    if (!first) return std::move(first).error();
    const BlockVector<uint32_t>* through = first->second && state.selection ? &*state.selection : nullptr;
    if (Result<void> read = joinprobe_key_words(*first->first, through, m, true, scratch.first_keys, scratch.valid);
        !read) {
      return std::move(read).error();
    }
    if (level.has_second_key) {
      Result<std::pair<VectorRef, bool>> second = joinprobe_key_vector(entries, level.second_probe_key, state);
      if (!second) return std::move(second).error();
      through = second->second && state.selection ? &*state.selection : nullptr;
      if (Result<void> read =
              joinprobe_key_words(*second->first, through, m, false, scratch.second_keys, scratch.valid);
          !read) {
        return std::move(read).error();
      }
      if (level.packed) pack_probe_keys(level, scratch, m);
    }

    release_entries(entries, level.key_releases);

    // Probe rows.
    scratch.probe_rows.resize(m);
    for (uint64_t i = 0; i < m; ++i) scratch.probe_rows[i] = state.selection ? (*state.selection)[i] : static_cast<uint32_t>(i);

    // Matching.
    scratch.out_rows.clear();
    scratch.matches.clear();
    const bool with_matches = (level.kind == JoinKind::Inner || level.kind == JoinKind::Left) &&
                              level.table_kind() != LevelTableKind::Bitmap;
    LevelOutput out{scratch.out_rows, scratch.matches, with_matches};
    BloomTally tally;
    match_level(level, scratch, m, out, tally);
    account_bloom(level, tally);

    const uint64_t out_count = scratch.out_rows.size();
    if (out_count == 0) return empty_probe_result(entries);

    // Compaction.
    if (state.selection || !is_identity(scratch.out_rows, state.rows)) keep_rows(entries, state, scratch.out_rows);

    // Output columns.
    for (const std::unique_ptr<LevelOutputColumn>& column : level.output_columns) {
      if (!with_matches) stop_unreachable(BITMAP_MEMBERSHIP_ONLY);
      entries.push_back(RunningEntry{level_output_vector(*column, scratch.matches), true});
    }
    state.selection.reset();
    state.rows = out_count;

    // Filters over the joined rows.
    for (const LevelFilter& filter : level.filters) {
      Result<bool> kept = run_level_filter(filter, entries, state);
      if (!kept) return std::move(kept).error();
      if (!*kept) return empty_probe_result(entries);
    }
  }
  return joinprobe_finish_columns(entries, state);
}

}  // namespace tarvik
