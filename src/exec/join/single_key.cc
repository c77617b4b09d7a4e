// The single-key join: route choice, build steps and the two probe kernels, which share one walk
// over the probe blocks and differ only in how a key word finds its chain of build rows.
#include "exec/join/single_key.h"

#include <algorithm>
#include <atomic>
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

Result<BlockVector<CellRef>> join_dense(const SingleKeySides& sides, const DenseKeySpan& span, JoinKind kind,
                                        std::span<const GatherColumnSpec> outputs, QueryContext& ctx) {
  std::optional<DenseLinks> head = fill_i32_parallel(span.range + 1);
  if (!head) return EngineError::memory();
  std::optional<DenseLinks> next = fill_i32_parallel(sides.build_rows);
  if (!next) return EngineError::memory();
  DenseKeyTable table{std::move(*head), std::move(*next), static_cast<uint64_t>(span.min)};
  if (!link_dense_table_parallel(*sides.build, table) && !link_dense_table_by_key_range(*sides.build, table)) {
    link_dense_view(*sides.build, table);
  }
  if (ctx.cancelled()) return EngineError::cancelled();
  single_dense_runs.fetch_add(1, std::memory_order_relaxed);
  PairBudget budget = PairBudget::of_memory_budget(join_output_row_bytes(outputs.size()));
  const SingleKeyProbeCtx<DenseKeyTable> probe{sides.probe, &table, static_cast<uint8_t>(kind),
                                               static_cast<uint8_t>(sides.swapped), &budget};
  return run_view_probe(outputs, sides.probe_rows, ctx, probe, probe_dense_table_single);
}

Result<BlockVector<CellRef>> join_hashed(const SingleKeySides& sides, JoinKind kind,
                                         std::span<const GatherColumnSpec> outputs, QueryContext& ctx) {
  const uint64_t workers = effective_worker_count();
  std::optional<KeyPartitions> partitions = partition_key_rows_parallel(*sides.build, workers);
  if (!partitions) partitions = partition_key_rows(*sides.build);
  if (ctx.cancelled()) return EngineError::cancelled();
  BlockVector<PartitionEntries> lists(std::make_move_iterator(partitions->begin()),
                                      std::make_move_iterator(partitions->end()));
  partitions.reset();
  const SingleKeyTables tables = scoped_map(std::move(lists), parallel_join_workers(), [](PartitionEntries&& list) {
    return build_view_table_k1(std::move(list));
  });
  if (ctx.cancelled()) return EngineError::cancelled();
  single_hashed_runs.fetch_add(1, std::memory_order_relaxed);
  PairBudget budget = PairBudget::of_memory_budget(join_output_row_bytes(outputs.size()));
  const SingleKeyProbeCtx<SingleKeyTables> probe{sides.probe, &tables, static_cast<uint8_t>(kind),
                                                 static_cast<uint8_t>(sides.swapped), &budget};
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

// The dense probe over a table without chains: a probe row meets at most its key's head entry, so
// each block's pairs are written straight into the lists, grown by the block's lanes at once, with
// no room test and no branch per pair. The pairs and their order are probe_single_range's; the
// budget's claim for one pair per probe row covers them all.
template <bool SWAPPED, bool KEEP_UNMATCHED, bool PREFETCH>
void probe_dense_heads(JoinIndices& out, const SingleKeyProbeCtx<DenseKeyTable>& ctx, uint64_t start, uint64_t end) {
  probe_detail::PairSink sink;
  if (start >= end || !sink.open(ctx.budget, end - start)) return;
  const KeyColumnView& view = *ctx.probe;
  const DenseKeyTable& table = *ctx.table;
  const int32_t* head = table.head.data();
  const uint64_t heads = table.head.size();
  const uint64_t min = table.min;
  JoinIndices& pairs = sink.out;
  KeyWords scratch;
  for_each_key_block(view, start, end, scratch, [&](uint64_t first_row, uint64_t from, uint64_t to) {
    const uint64_t* words = scratch.words.data();
    const uint8_t* valid = scratch.valid.data();
    const size_t count = pairs.left.size();
    pairs.left.resize(count + (to - from));
    pairs.right.resize(count + (to - from));
    uint64_t* left = pairs.left.data() + count;
    OptRowId* right = pairs.right.data() + count;
    uint64_t written = 0;
    for (uint64_t lane = from; lane < to; ++lane) {
      if constexpr (PREFETCH) {
        if (lane + DENSE_PREFETCH_ROWS < to) {
          const uint64_t ahead = words[lane + DENSE_PREFETCH_ROWS] - min;
          if (ahead < heads) __builtin_prefetch(head + ahead);
        }
      }
      const uint64_t offset = words[lane] - min;
      const bool inside = valid[lane] != 0 && offset < heads;
      // Entry 0 stands in for a key outside the table, whose row is then dropped: no branch.
      const int32_t entry = head[inside ? offset : 0];
      const bool hit = inside && entry != DENSE_NO_ROW;
      const uint64_t build_row = static_cast<uint32_t>(entry);
      const uint64_t probe_row = first_row + lane;
      if constexpr (SWAPPED) {
        left[written] = build_row;
        right[written] = join_match(probe_row);
      } else {
        left[written] = probe_row;
        right[written] = OptRowId{hit ? uint64_t{1} : 0, hit ? build_row : 0};
      }
      written += KEEP_UNMATCHED || hit ? 1 : 0;
    }
    pairs.left.resize(count + written);
    pairs.right.resize(count + written);
    return true;
  });
  out = std::move(pairs);
}

template <bool SWAPPED, bool KEEP_UNMATCHED>
void probe_dense_heads_of(JoinIndices& out, const SingleKeyProbeCtx<DenseKeyTable>& ctx, uint64_t start, uint64_t end,
                          bool far) {
  if (far) {
    probe_dense_heads<SWAPPED, KEEP_UNMATCHED, true>(out, ctx, start, end);
  } else {
    probe_dense_heads<SWAPPED, KEEP_UNMATCHED, false>(out, ctx, start, end);
  }
}

}  // namespace

void probe_dense_table_single(JoinIndices& out, const SingleKeyProbeCtx<DenseKeyTable>& ctx, uint64_t start,
                              uint64_t end) {
  const DenseKeyTable& table = *ctx.table;
  // A head array past the caches is read at random; a small one stays in them and needs no prefetch.
  const bool far = table.head.size() * sizeof(int32_t) >= DENSE_PREFETCH_MIN_BYTES;
  // A left join builds the right side, so a swapped probe that keeps unmatched rows never comes.
  if (!table.chained && !(ctx.swapped != 0 && ctx.kind == 1)) {
    if (ctx.swapped != 0) {
      probe_dense_heads_of<true, false>(out, ctx, start, end, far);
    } else if (ctx.kind == 1) {
      probe_dense_heads_of<false, true>(out, ctx, start, end, far);
    } else {
      probe_dense_heads_of<false, false>(out, ctx, start, end, far);
    }
    return;
  }
  const auto lookup = [&table](uint64_t word, const auto& emit) {
    for (int32_t row = dense_table_head(table, word); row != DENSE_NO_ROW; row = dense_table_next(table, row)) {
      if (!emit(static_cast<uint32_t>(row))) return false;
    }
    return true;
  };
  if (!far) {
    probe_single_range(out, ctx, start, end, lookup);
    return;
  }
  probe_single_range(out, ctx, start, end, lookup, DensePrefetch{table});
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

bool join_builds_left(JoinKind kind, uint64_t left_rows, uint64_t right_rows) noexcept {
  return kind == JoinKind::Inner && right_rows > saturating_mul(2, left_rows);
}

std::optional<DenseKeySpan> single_key_dense_span(const KeyColumnView& build, uint64_t build_rows) {
  const std::optional<std::pair<int64_t, int64_t>> bounds = key_range_from_views(build);
  if (!bounds || !dense_range_fits(bounds->first, bounds->second, build_rows)) return std::nullopt;
  const uint64_t range = static_cast<uint64_t>(bounds->second) - static_cast<uint64_t>(bounds->first);
  // head takes 4 bytes per key value of the range and next 4 per build row, beyond the join's own
  // estimate: a table that would not fit the budget is left to the hashed route.
  const uint64_t link_bytes = saturating_mul(4, saturating_add(range + 1, build_rows));
  if (link_bytes > memory_budget()) return std::nullopt;
  return DenseKeySpan{bounds->first, range};
}

JoinPathOutcome join_single_key(const Cell* left_key, const Cell* right_key, JoinKind kind,
                                std::span<const GatherColumnSpec> outputs, QueryContext& ctx) {
  const Kind left_kind = kind_from_byte(static_cast<uint8_t>(left_key->kind));
  const Kind right_kind = kind_from_byte(static_cast<uint8_t>(right_key->kind));
  if (left_kind != right_kind) return std::nullopt;
  const std::optional<KeyColumnView> left_view = view_key_blocks(left_key);
  if (!left_view) return std::nullopt;
  const std::optional<KeyColumnView> right_view = view_key_blocks(right_key);
  if (!right_view) return std::nullopt;

  const bool swapped = join_builds_left(kind, left_key->lanes, right_key->lanes);
  const SingleKeySides sides = swapped ? SingleKeySides{&*left_view, &*right_view, left_key->lanes, right_key->lanes, true}
                                       : SingleKeySides{&*right_view, &*left_view, right_key->lanes, left_key->lanes, false};
  if (sides.build_rows >= JOIN_BUILD_ROWS_LIMIT) return Result<BlockVector<CellRef>>(EngineError::memory());
  if (const std::optional<DenseKeySpan> span = single_key_dense_span(*sides.build, sides.build_rows)) {
    return join_dense(sides, *span, kind, outputs, ctx);
  }
  return join_hashed(sides, kind, outputs, ctx);
}

JoinPathCounts join_path_counts() noexcept {
  return JoinPathCounts{single_dense_runs.load(std::memory_order_relaxed),
                        single_hashed_runs.load(std::memory_order_relaxed),
                        key_view_runs.load(std::memory_order_relaxed)};
}

void count_key_view_join() noexcept { key_view_runs.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tarvik
