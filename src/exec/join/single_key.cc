// The single-key join: route choice, build steps and the two probe kernels, which share one walk
// over the probe blocks and differ only in how a key word finds its chain of build rows.
#include "exec/join/single_key.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

#include "exec/join/key_partition.h"
#include "exec/join/partition_table.h"
#include "exec/join/partitioned.h"
#include "exec/join/view_probe.h"
#include "exec/parallel.h"
#include "runtime.h"

namespace tarvik {
namespace {

std::atomic<uint64_t> single_dense_runs{0};
std::atomic<uint64_t> single_hashed_runs{0};
std::atomic<uint64_t> key_view_runs{0};
std::atomic<uint64_t> single_flat_runs{0};

// What a probe kernel asks for ahead of its lookups when it has nothing to ask for.
struct NoPrefetch {
  void ahead(uint64_t /*word*/) const noexcept {}
  void near(uint64_t /*word*/) const noexcept {}
};

// The shared frame of the probe kernels: decodes each probe block that overlaps [start, end) once
// and hands every valid key word of the range to lookup(word, emit), which calls emit(build row)
// along the key's chain and gives up (false) as soon as emit does; prefetch.ahead(word) is called
// DENSE_PREFETCH_ROWS lanes before the lookup of the same word and prefetch.near(word) half as many,
// so that a second read that depends on the first can be asked for once the first has arrived. Emission stops when the pair
// budget refuses room; the budget then says so to the driver.
template <class Table, class Lookup, class Prefetch = NoPrefetch>
void probe_single_range(JoinIndices& out, const SingleKeyProbeCtx<Table>& ctx, uint64_t start, uint64_t end,
                        const Lookup& lookup, const Prefetch& prefetch = {}) {
  probe_detail::PairSink sink;
  if (start >= end || !sink.open(ctx.budget, end - start)) return;
  const KeyColumnView& view = *ctx.probe;
  const bool swapped = ctx.swapped != 0;
  const bool keep_unmatched = ctx.kind == 1;
  KeyWords scratch;
  for_each_key_block(view, start, end, scratch, [&](uint64_t first_row, uint64_t from, uint64_t to) {
    for (uint64_t lane = from; lane < to; ++lane) {
      if (lane + DENSE_PREFETCH_ROWS < to) prefetch.ahead(scratch.words[lane + DENSE_PREFETCH_ROWS]);
      if (lane + DENSE_PREFETCH_ROWS / 2 < to) prefetch.near(scratch.words[lane + DENSE_PREFETCH_ROWS / 2]);
      const uint64_t probe_row = first_row + lane;
      bool matched = false;
      const auto emit = [&](uint32_t build_row) {
        matched = true;
        return sink.push(swapped ? build_row : probe_row, join_match(swapped ? probe_row : build_row));
      };
      const bool room = (scratch.valid[lane] == 0 || lookup(scratch.words[lane], emit)) &&
                        (matched || !keep_unmatched || sink.push(probe_row, JOIN_NO_MATCH));
      if (!room) return false;
    }
    return true;
  });
  out = std::move(sink.out);
}

// The build side's key view and rows, and the probe side's.
struct SingleKeySides {
  const KeyColumnView* build;
  const KeyColumnView* probe;
  uint64_t build_rows;
  uint64_t probe_rows;
  bool swapped;
};

JoinPathOutcome join_dense(const SingleKeySides& sides, const DenseKeySpan& span, JoinKind kind,
                           std::span<const GatherColumnSpec> outputs, QueryContext& ctx, uint64_t memory,
                           bool serial_order) {
  std::optional<DenseLinks> head = fill_i32_parallel(span.range + 1);
  if (!head) return EngineError::memory();
  std::optional<DenseLinks> next = fill_i32_parallel(sides.build_rows);
  if (!next) return EngineError::memory();
  DenseKeyTable table{std::move(*head), std::move(*next), static_cast<uint64_t>(span.min)};
  if (!link_dense_table_parallel(*sides.build, table) && !link_dense_table_by_key_range(*sides.build, table)) {
    link_dense_view(*sides.build, table);
  }
  if (ctx.cancelled()) return EngineError::cancelled();
  // A chain of two rows or more lists its key's rows highest first, the serial join lowest first.
  if (serial_order &&
      std::any_of(table.next.data(), table.next.data() + table.next.size(),
                  [](int32_t link) { return link != DENSE_NO_ROW; })) {
    return std::nullopt;
  }
  single_dense_runs.fetch_add(1, std::memory_order_relaxed);
  PairBudget budget = PairBudget::of_budget(memory, join_output_row_bytes(outputs.size()));
  const SingleKeyProbeCtx<DenseKeyTable> probe{sides.probe, &table, static_cast<uint8_t>(kind),
                                               static_cast<uint8_t>(sides.swapped), &budget};
  return run_view_probe(outputs, sides.probe_rows, ctx, probe, probe_dense_table_single);
}

// probe_join_batch_single over partition tables that hold no key twice.
void probe_hashed_heads_single(CompactPairs& out, const SingleKeyProbeCtx<SingleKeyTables>& ctx, uint64_t start,
                               uint64_t end);

// The keys of a small hashed build without chains in one open-addressing array, each slot its key
// word beside its build row: a probe finds a key and its row in one load from one array, where the
// partition tables take the partition's table, then its slot, then the entry's row, one load after
// the other. A key sits at most `reach` slots past its start slot, and the array holds REACH_MAX
// slots past the last start slot, so that no run wraps around.
struct FlatKeyTable {
  struct Slot {
    uint64_t key;
    uint64_t row;  // one more than the build row; 0 in an empty slot
  };
  // The farthest a key may sit from its start slot: a build that needs more keeps its partition
  // tables. With an eighth to a quarter of the slots used, 10,000 keys reach four or five.
  static constexpr uint64_t REACH_MAX = 24;
  // The most keys the array holds: 16,384 keys take 65,536 slots, 1 MiB, which the caches of a
  // core hold while it probes. Four slots per key end most probes at their first slot: probes
  // over 10,000 keys took a tenth to a quarter less time than with two.
  static constexpr uint64_t MAX_ENTRIES = 16'384;

  JoinArray<Slot> slots;
  uint64_t mask = 0;
  uint64_t reach = 0;
};

void probe_flat_heads_single(CompactPairs& out, const SingleKeyProbeCtx<FlatKeyTable>& ctx, uint64_t start,
                             uint64_t end);

// The flat array of the partition tables' keys, or none when they hold more than MAX_ENTRIES keys
// or some key would sit past REACH_MAX. The tables hold no key twice.
std::optional<FlatKeyTable> flatten_key_tables(const SingleKeyTables& tables) {
  uint64_t entries = 0;
  for (const JoinTable<KeyFormK1Word::Key>& table : tables) entries += table.rows.size();
  if (entries > FlatKeyTable::MAX_ENTRIES) return std::nullopt;
  FlatKeyTable flat;
  const uint64_t capacity = std::max<uint64_t>(16, std::bit_ceil(4 * entries));
  flat.mask = capacity - 1;
  flat.slots.assign(capacity + FlatKeyTable::REACH_MAX, FlatKeyTable::Slot{0, 0});
  for (const JoinTable<KeyFormK1Word::Key>& table : tables) {
    if (table.keys.size() != table.rows.size()) [[unlikely]] stop_assert_eq(table.keys.size(), table.rows.size());
    for (uint64_t entry = 0; entry < table.rows.size(); ++entry) {
      const uint64_t word = table.keys[entry][0];
      const uint64_t first = join_hash_1word(word).start_slot(flat.mask);
      uint64_t slot = first;
      while (flat.slots[slot].row != 0) {
        if (++slot - first > FlatKeyTable::REACH_MAX) return std::nullopt;
      }
      flat.slots[slot] = FlatKeyTable::Slot{word, uint64_t{table.rows[entry]} + 1};
      flat.reach = std::max(flat.reach, slot - first);
    }
  }
  return flat;
}

JoinPathOutcome join_hashed(const SingleKeySides& sides, JoinKind kind, std::span<const GatherColumnSpec> outputs,
                            QueryContext& ctx, uint64_t memory, bool serial_order) {
  const uint64_t workers = effective_worker_count();
  std::optional<KeyPartitions> partitions = partition_key_rows_parallel(*sides.build, workers);
  if (!partitions) partitions = partition_key_rows(*sides.build);
  if (ctx.cancelled()) return EngineError::cancelled();
  BlockVector<PartitionEntries> lists(std::make_move_iterator(partitions->begin()),
                                      std::make_move_iterator(partitions->end()));
  partitions.reset();
  // Whether some key has two build rows, found by each partition's task over its own links.
  std::atomic<bool> chained{false};
  const SingleKeyTables tables =
      pool_claim_map(std::move(lists), parallel_join_workers(), [&chained](PartitionEntries&& list) {
        JoinTable<KeyFormK1Word::Key> table = build_view_table_k1(std::move(list));
        if (std::any_of(table.next.begin(), table.next.end(), [](uint32_t link) { return link != JOIN_CHAIN_END; })) {
          chained.store(true, std::memory_order_relaxed);
        }
        return table;
      });
  if (ctx.cancelled()) return EngineError::cancelled();
  if (serial_order && chained.load(std::memory_order_relaxed)) return std::nullopt;
  single_hashed_runs.fetch_add(1, std::memory_order_relaxed);
  PairBudget budget = PairBudget::of_budget(memory, join_output_row_bytes(outputs.size()));
  const SingleKeyProbeCtx<SingleKeyTables> probe{sides.probe, &tables, static_cast<uint8_t>(kind),
                                                 static_cast<uint8_t>(sides.swapped), &budget};
  if (!chained.load(std::memory_order_relaxed) && !(sides.swapped && kind == JoinKind::Left)) {
    if (std::optional<FlatKeyTable> flat = flatten_key_tables(tables)) {
      single_flat_runs.fetch_add(1, std::memory_order_relaxed);
      const SingleKeyProbeCtx<FlatKeyTable> flat_probe{sides.probe, &*flat, probe.kind, probe.swapped, &budget};
      return run_view_probe(outputs, sides.probe_rows, ctx, flat_probe, probe_flat_heads_single);
    }
    return run_view_probe(outputs, sides.probe_rows, ctx, probe, probe_hashed_heads_single);
  }
  return run_view_probe(outputs, sides.probe_rows, ctx, probe, probe_join_batch_single);
}

}  // namespace

namespace {

// The dense table's prefetches: the head entry of a key ahead, then, once that entry has had time
// to arrive, the link entry of the row it names, which the chain walk reads next.
struct DensePrefetch {
  const DenseKeyTable& table;

  void ahead(uint64_t word) const noexcept {
    const uint64_t offset = word - table.min;
    if (offset < table.head.size()) __builtin_prefetch(table.head.data() + offset);
  }
  void near(uint64_t word) const noexcept {
    const int32_t row = dense_table_head(table, word);
    if (row != DENSE_NO_ROW && static_cast<uint32_t>(row) < table.next.size()) {
      __builtin_prefetch(table.next.data() + static_cast<uint32_t>(row));
    }
  }
};

}  // namespace

namespace {

// The probe over a build table without chains, dense or hashed: a probe row meets at most its
// key's one build row, so each block's pairs are written straight into the lists, grown by the
// block's lanes at once, with no room test and no branch per pair, in the compact form the
// driver holds them in: build rows (below GATHER_ABSENT_ROW) from base 0, probe rows from base 0
// while the range ends at or below GATHER_ABSENT_ROW and from the range's first row past that.
// The pairs and their order are probe_single_range's; the budget's claim for one pair per probe
// row covers them all. heads.find(word, valid) gives whether the key has a build row and which;
// with Heads::PREFETCH, heads.ahead(word) is called DENSE_PREFETCH_ROWS lanes before the find of
// the same word.
template <bool SWAPPED, bool KEEP_UNMATCHED, class Heads>
void probe_heads(CompactPairs& out, const KeyColumnView& view, PairBudget* budget, uint64_t start, uint64_t end,
                 const Heads& heads) {
  if (start >= end) return;
  if (budget != nullptr && !budget->claim(end - start)) return;
  CompactPairs pairs;
  const uint64_t probe_base = end > GATHER_ABSENT_ROW ? start : 0;
  (SWAPPED ? pairs.right_base : pairs.left_base) = probe_base;
  pairs.left.reserve(end - start);
  pairs.right.reserve(end - start);
  KeyWords scratch;
  for_each_key_block(view, start, end, scratch, [&](uint64_t first_row, uint64_t from, uint64_t to) {
    const uint64_t* words = scratch.words.data();
    const uint8_t* valid = scratch.valid.data();
    const size_t count = pairs.left.size();
    pairs.left.resize(count + (to - from));
    pairs.right.resize(count + (to - from));
    uint32_t* left = pairs.left.data() + count;
    uint32_t* right = pairs.right.data() + count;
    uint64_t written = 0;
    for (uint64_t lane = from; lane < to; ++lane) {
      if constexpr (Heads::PREFETCH) {
        if (lane + DENSE_PREFETCH_ROWS < to) heads.ahead(words[lane + DENSE_PREFETCH_ROWS]);
      }
      const auto [hit, build_row] = heads.find(words[lane], valid[lane] != 0);
      const auto probe_offset = static_cast<uint32_t>(first_row + lane - probe_base);
      if constexpr (SWAPPED) {
        left[written] = static_cast<uint32_t>(build_row);
        right[written] = probe_offset;
      } else if constexpr (KEEP_UNMATCHED) {
        left[written] = probe_offset;
        // A miss sets every bit, which is GATHER_ABSENT_ROW, without a branch on the match: a
        // conditional here became a jump that a probe side with a tenth of its keys unmatched
        // mispredicted at every miss.
        static_assert(GATHER_ABSENT_ROW == UINT32_MAX);
        right[written] = static_cast<uint32_t>(build_row) | (static_cast<uint32_t>(hit) - 1);
      } else {
        // A miss is not kept, so what it writes is overwritten by the next row.
        left[written] = probe_offset;
        right[written] = static_cast<uint32_t>(build_row);
      }
      written += KEEP_UNMATCHED || hit ? 1 : 0;
    }
    pairs.left.resize(count + written);
    pairs.right.resize(count + written);
    return true;
  });
  out = std::move(pairs);
}

// The join kind's instance of probe_heads. A left join builds the right side, so a swapped probe
// never keeps unmatched rows: the callers leave that case to the chain walk.
template <class Heads, class Table>
void probe_heads_of(CompactPairs& out, const SingleKeyProbeCtx<Table>& ctx, uint64_t start, uint64_t end,
                    const Heads& heads) {
  if (ctx.swapped != 0) {
    probe_heads<true, false>(out, *ctx.probe, ctx.budget, start, end, heads);
  } else if (ctx.kind == 1) {
    probe_heads<false, true>(out, *ctx.probe, ctx.budget, start, end, heads);
  } else {
    probe_heads<false, false>(out, *ctx.probe, ctx.budget, start, end, heads);
  }
}

// The head entries of a dense table: entry 0 stands in for a key outside the table, whose row is
// then dropped, so that the read needs no branch.
template <bool FAR>
struct DenseHeads {
  static constexpr bool PREFETCH = FAR;
  const int32_t* head;
  uint64_t heads;
  uint64_t min;

  void ahead(uint64_t word) const noexcept {
    const uint64_t offset = word - min;
    if (offset < heads) __builtin_prefetch(head + offset);
  }
  std::pair<bool, uint64_t> find(uint64_t word, bool valid) const noexcept {
    const uint64_t offset = word - min;
    const bool inside = valid && offset < heads;
    const int32_t entry = head[inside ? offset : 0];
    return {inside && entry != DENSE_NO_ROW, static_cast<uint32_t>(entry)};
  }
};

// The slots of the partition tables of a hashed build: a key's slot names its one entry. With
// FAR, ahead(word) asks for the slot at which the word's probe starts.
template <bool FAR>
struct HashedHeads {
  static constexpr bool PREFETCH = FAR;
  const SingleKeyTables& tables;

  void ahead(uint64_t word) const noexcept {
    const JoinHash hash = join_hash_1word(word);
    const uint64_t partition = hash.partition();
    if (partition < tables.size()) {
      const JoinTable<KeyFormK1Word::Key>& table = tables[partition];
      __builtin_prefetch(table.slots.data() + hash.start_slot(table.mask));
    }
  }
  [[gnu::always_inline]] std::pair<bool, uint64_t> find(uint64_t word, bool valid) const {
    if (!valid) return {false, 0};
    const JoinHash hash = join_hash_1word(word);
    const uint64_t partition = hash.partition();
    if (partition >= tables.size()) [[unlikely]] stop_index_out_of_bounds(partition, tables.size());
    const JoinTable<KeyFormK1Word::Key>& table = tables[partition];
    const uint64_t slot_word = table.slots[find_join_slot<KeyFormK1Word>(table, KeyFormK1Word::Key{word}, hash)];
    if (slot_word == 0) return {false, 0};
    const uint64_t entry = join_slot_entry(slot_word);
    if (entry >= table.rows.size()) [[unlikely]] stop_index_out_of_bounds(entry, table.rows.size());
    return {true, table.rows[entry]};
  }
};

// The slots of a flat key table: a probe walks from its start slot until it meets its key, an
// empty slot or the end of the reach. Asking for the start slot DENSE_PREFETCH_ROWS lanes ahead
// hides the read of a slot that has left the nearest caches.
struct FlatHeads {
  static constexpr bool PREFETCH = true;
  const FlatKeyTable::Slot* slots;
  uint64_t mask;
  uint64_t reach;

  void ahead(uint64_t word) const noexcept { __builtin_prefetch(slots + join_hash_1word(word).start_slot(mask)); }
  [[gnu::always_inline]] std::pair<bool, uint64_t> find(uint64_t word, bool valid) const noexcept {
    const FlatKeyTable::Slot* run = slots + join_hash_1word(word).start_slot(mask);
    uint64_t row = 0;
    if (valid) {
      for (const FlatKeyTable::Slot* end = run + reach; run->row != 0; ++run) {
        if (run->key == word) {
          row = run->row;
          break;
        }
        if (run == end) break;
      }
    }
    return {row != 0, row - 1};
  }
};

}  // namespace

void probe_dense_table_single(CompactPairs& out, const SingleKeyProbeCtx<DenseKeyTable>& ctx, uint64_t start,
                              uint64_t end) {
  const DenseKeyTable& table = *ctx.table;
  // A head array past the caches is read at random; a small one stays in them and needs no prefetch.
  const bool far = table.head.size() * sizeof(int32_t) >= DENSE_PREFETCH_MIN_BYTES;
  // A left join builds the right side, so a swapped probe that keeps unmatched rows never comes.
  if (!table.chained && !(ctx.swapped != 0 && ctx.kind == 1)) {
    const int32_t* head = table.head.data();
    if (far) {
      probe_heads_of(out, ctx, start, end, DenseHeads<true>{head, table.head.size(), table.min});
    } else {
      probe_heads_of(out, ctx, start, end, DenseHeads<false>{head, table.head.size(), table.min});
    }
    return;
  }
  const auto lookup = [&table](uint64_t word, const auto& emit) {
    for (int32_t row = dense_table_head(table, word); row != DENSE_NO_ROW; row = dense_table_next(table, row)) {
      if (!emit(static_cast<uint32_t>(row))) return false;
    }
    return true;
  };
  JoinIndices pairs;
  if (!far) {
    probe_single_range(pairs, ctx, start, end, lookup);
  } else {
    probe_single_range(pairs, ctx, start, end, lookup, DensePrefetch{table});
  }
  out = compact_pairs(pairs);
}

void probe_join_batch_single(JoinIndices& out, const SingleKeyProbeCtx<SingleKeyTables>& ctx, uint64_t start,
                             uint64_t end) {
  const SingleKeyTables& tables = *ctx.table;
  probe_single_range(out, ctx, start, end, [&tables](uint64_t word, const auto& emit) {
    const JoinHash hash = join_hash_1word(word);
    const uint64_t partition = hash.partition();
    if (partition >= tables.size()) [[unlikely]] stop_index_out_of_bounds(partition, tables.size());
    const JoinTable<KeyFormK1Word::Key>& table = tables[partition];
    const KeyFormK1Word::Key key{word};
    const uint64_t slot_word = table.slots[find_join_slot<KeyFormK1Word>(table, key, hash)];
    if (slot_word == 0) return true;
    for (uint64_t entry = join_slot_entry(slot_word); entry != JOIN_CHAIN_END; entry = table.next[entry]) {
      if (entry >= table.rows.size() || entry >= table.next.size()) [[unlikely]] {
        stop_index_out_of_bounds(entry, std::min(table.rows.size(), table.next.size()));
      }
      if (!emit(table.rows[entry])) return false;
    }
    return true;
  });
}

namespace {

void probe_hashed_heads_single(CompactPairs& out, const SingleKeyProbeCtx<SingleKeyTables>& ctx, uint64_t start,
                               uint64_t end) {
  // Slots past the caches are read at random; a few that stay in them need no prefetch.
  uint64_t slot_bytes = 0;
  for (const JoinTable<KeyFormK1Word::Key>& table : *ctx.table) slot_bytes += table.slots.size() * sizeof(uint64_t);
  if (slot_bytes >= DENSE_PREFETCH_MIN_BYTES) {
    probe_heads_of(out, ctx, start, end, HashedHeads<true>{*ctx.table});
  } else {
    probe_heads_of(out, ctx, start, end, HashedHeads<false>{*ctx.table});
  }
}

void probe_flat_heads_single(CompactPairs& out, const SingleKeyProbeCtx<FlatKeyTable>& ctx, uint64_t start,
                             uint64_t end) {
  const FlatKeyTable& table = *ctx.table;
  // Every run of reach + 1 slots from a start slot lies inside the array.
  if (table.slots.size() != table.mask + 1 + FlatKeyTable::REACH_MAX || table.reach > FlatKeyTable::REACH_MAX)
      [[unlikely]] {
    stop_index_out_of_bounds(table.mask + table.reach, table.slots.size());
  }
  probe_heads_of(out, ctx, start, end, FlatHeads{table.slots.data(), table.mask, table.reach});
}

}  // namespace

bool join_builds_left(JoinKind kind, uint64_t left_rows, uint64_t right_rows) noexcept {
  return kind == JoinKind::Inner && right_rows > saturating_mul(2, left_rows);
}

std::optional<DenseKeySpan> single_key_dense_span(const KeyColumnView& build, uint64_t build_rows, uint64_t budget) {
  const std::optional<std::pair<int64_t, int64_t>> bounds = key_range_from_views(build);
  if (!bounds || !dense_range_fits(bounds->first, bounds->second, build_rows)) return std::nullopt;
  const uint64_t range = static_cast<uint64_t>(bounds->second) - static_cast<uint64_t>(bounds->first);
  // head takes 4 bytes per key value of the range and next 4 per build row, beyond the join's own
  // estimate: a table that would not fit the budget is left to the hashed route.
  const uint64_t link_bytes = saturating_mul(4, saturating_add(range + 1, build_rows));
  if (link_bytes > budget) return std::nullopt;
  return DenseKeySpan{bounds->first, range};
}

JoinPathOutcome join_single_key(const Cell* left_key, const Cell* right_key, JoinKind kind,
                                std::span<const GatherColumnSpec> outputs, QueryContext& ctx, uint64_t budget,
                                bool serial_order) {
  const Kind left_kind = kind_from_byte(static_cast<uint8_t>(left_key->kind));
  const Kind right_kind = kind_from_byte(static_cast<uint8_t>(right_key->kind));
  if (left_kind != right_kind) return std::nullopt;
  const std::optional<KeyColumnView> left_view = view_key_blocks(left_key);
  if (!left_view) return std::nullopt;
  const std::optional<KeyColumnView> right_view = view_key_blocks(right_key);
  if (!right_view) return std::nullopt;

  const bool swapped = !serial_order && join_builds_left(kind, left_key->lanes, right_key->lanes);
  const SingleKeySides sides = swapped ? SingleKeySides{&*left_view, &*right_view, left_key->lanes, right_key->lanes, true}
                                       : SingleKeySides{&*right_view, &*left_view, right_key->lanes, left_key->lanes, false};
  if (sides.build_rows >= JOIN_BUILD_ROWS_LIMIT) return Result<BlockVector<CellRef>>(EngineError::memory());
  if (const std::optional<DenseKeySpan> span = single_key_dense_span(*sides.build, sides.build_rows, budget)) {
    return join_dense(sides, *span, kind, outputs, ctx, budget, serial_order);
  }
  return join_hashed(sides, kind, outputs, ctx, budget, serial_order);
}

JoinPathCounts join_path_counts() noexcept {
  return JoinPathCounts{single_dense_runs.load(std::memory_order_relaxed),
                        single_hashed_runs.load(std::memory_order_relaxed),
                        key_view_runs.load(std::memory_order_relaxed),
                        single_flat_runs.load(std::memory_order_relaxed)};
}

void count_key_view_join() noexcept { key_view_runs.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tarvik
