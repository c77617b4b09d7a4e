// The key-view join: the partition pass over the build side's views, the table builds, and the
// batched probe kernel over range-decoded probe keys, one template per key form.
#include "exec/join/key_view_join.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "exec/join/partition_table.h"
#include "exec/join/partitioned.h"
#include "exec/join/probe_batch.h"
#include "exec/join/view_probe.h"
#include "exec/parallel.h"
#include "runtime.h"

namespace tarvik {
namespace {

// The key words and validity bytes of rows [start, end) of every key column, one list each.
struct DecodedKeys {
  // The outer index is the key column and the inner index the row counted from the decoded range's
  // start; every decode call refills both lists.
  BlockVector<BlockVector<uint64_t>> words;
  BlockVector<BlockVector<uint8_t>> valid;

  // Fills both lists for every view and stops if one covers too few rows, which lets complete()
  // and read() index rows without checks of their own.
  void decode(std::span<const KeyColumnView> views, uint64_t start, uint64_t end, KeyWords& scratch) {
    words.resize(views.size());
    valid.resize(views.size());
    for (size_t column = 0; column < views.size(); ++column) {
      block_key_words(views[column], start, end, scratch, words[column], valid[column]);
      const uint64_t covered = std::min(words[column].size(), valid[column].size());
      if (covered < end - start) [[unlikely]] stop_index_out_of_bounds(end - start - 1, covered);
    }
  }

  // Whether row `row` (counted from the decoded range's start) is non-null in every key column.
  bool complete(uint64_t row) const {
    // Looks at every decoded column, including those beyond the first COUNT that a fixed-size key
    // never reads.
    for (const BlockVector<uint8_t>& column : valid) {
      if (column[row] == 0) return false;
    }
    return true;
  }

  // The key of `row`: the first COUNT key columns, or all of them for the any-count form.
  template <class Form>
  void read(uint64_t row, typename Form::Key& key) const {
    // A vector key is resized to the number of columns, while a fixed-size key already has its
    // length and stops if there are fewer columns than that.
    if constexpr (std::is_same_v<typename Form::Key, BlockVector<uint64_t>>) {
      key.resize(words.size());
    } else if (words.size() < key.size()) [[unlikely]] {
      stop_index_out_of_bounds(key.size() - 1, words.size());
    }
    for (size_t column = 0; column < key.size(); ++column) key[column] = words[column][row];
  }
};

// The batched probe over the range's decoded keys: the keys of rows [start, end) are decoded
// once per key column, probed as rows 0 to end - start, and the pairs are then named in input
// terms: probe rows shifted by `start`, and exchanged with the build rows when the left side was
// built.
template <class Form>
void probe_view_range(JoinIndices& out, const ViewProbeCtx<Form>& ctx, uint64_t start, uint64_t end) {
  // An empty range leaves out as it was, and the check also keeps the unsigned end - start from
  // wrapping.
  if (start >= end) return;
  const uint64_t rows = end - start;
  DecodedKeys keys;
  {
    KeyWords scratch;
    keys.decode(*ctx.probe, start, end, scratch);
  }
  BlockVector<uint8_t> complete(rows);
  for (uint64_t row = 0; row < rows; ++row) complete[row] = keys.complete(row) ? 1 : 0;
  const JoinProbeInput<Form> input{*ctx.tables, typename Form::Columns(keys.words), complete, ctx.kind, ctx.budget};
  // Probe rows come back counted from 0, but build rows are already numbered over the whole build
  // side, since partitioning stored chunk + row.
  out = probe_batch<Form>(input, 0, rows);
  const bool swapped = ctx.swapped != 0;
  for (size_t pair = 0; pair < out.left.size(); ++pair) {
    // With start 1,000, a pair of probe row 5 and build row 42 becomes left 1,005 and right 42, or
    // left 42 and right 1,005 when swapped. The order matters: probe_row is computed before left
    // is overwritten, and left takes the build row before right is overwritten.
    const uint64_t probe_row = start + out.left[pair];
    if (swapped) {
      out.left[pair] = out.right[pair].row;
      out.right[pair] = join_match(probe_row);
    } else {
      out.left[pair] = probe_row;
    }
  }
}

// Runs the partition pass, the table builds and the probe in turn. Cancellation is checked here
// only between these steps, so a cancel during the partition pass takes effect once that pass has
// ended. The kernel is a parameter, so one body serves every key form.
template <class Form>
Result<BlockVector<CellRef>> join_view(BlockVector<KeyColumnView>&& probe_views,
                                       BlockVector<KeyColumnView>&& build_views, uint64_t probe_rows,
                                       uint64_t build_rows, JoinKind kind, bool swapped,
                                       std::span<const GatherColumnSpec> outputs, QueryContext& ctx,
                                       void (*kernel)(JoinIndices&, const ViewProbeCtx<Form>&, uint64_t, uint64_t)) {
  // These locals must live until the probe run returns, because the context below holds plain
  // pointers to probe, tables and budget.
  const BlockVector<KeyColumnView> probe = std::move(probe_views);
  const BlockVector<KeyColumnView> build = std::move(build_views);
  BlockVector<KeyRowEntries<Form>> lists = partition_view_rows<Form>(build, build_rows);
  if (ctx.cancelled()) return EngineError::cancelled();
  using Table = JoinTable<typename Form::Key>;
  const BlockVector<Table> tables = pool_claim_map(std::move(lists), parallel_join_workers(),
                                               [](KeyRowEntries<Form>&& list) { return build_view_table<Form>(std::move(list)); });
  if (ctx.cancelled()) return EngineError::cancelled();
  // Reached only after both cancellation checks, so a join cancelled before this point is not
  // counted.
  count_key_view_join();
  PairBudget budget = PairBudget::of_memory_budget(join_output_row_bytes(outputs.size()));
  const ViewProbeCtx<Form> context{&probe, &tables, static_cast<uint8_t>(kind), static_cast<uint8_t>(swapped),
                                   &budget};
  return run_view_probe(outputs, probe_rows, ctx, context, kernel);
}

}  // namespace

// Works on the calling thread with one set of decode buffers reused for every chunk, so the
// decoded key words take about 32,768 * 8 bytes = 256 KiB per column however large the build side
// is. Chunks and rows are visited in ascending order, which is what keeps each list in row order.
template <class Form>
BlockVector<KeyRowEntries<Form>> partition_view_rows(std::span<const KeyColumnView> build, uint64_t build_rows) {
  // Comes first because row numbers are narrowed to uint32_t below.
  check_build_rows(build_rows);
  BlockVector<KeyRowEntries<Form>> lists(JOIN_PARTITIONS);
  DecodedKeys keys;
  KeyWords scratch;
  for (uint64_t chunk = 0; chunk < build_rows; chunk += VIEW_CHUNK_ROWS) {
    // For 70,000 build rows the chunks end at 32,768, 65,536 and 70,000, the last holding 4,464
    // rows.
    const uint64_t end = std::min(build_rows, chunk + VIEW_CHUNK_ROWS);
    keys.decode(build, chunk, end, scratch);
    for (uint64_t row = 0; row < end - chunk; ++row) {
      if (!keys.complete(row)) continue;
      KeyRowEntry<typename Form::Key> entry{static_cast<uint32_t>(chunk + row), {}};
      keys.read<Form>(row, entry.key);
      // The list is chosen from entry.key before push_back moves the entry; std::move by itself is
      // only a cast.
      lists[Form::hash(entry.key).partition()].push_back(std::move(entry));
    }
  }
  return lists;
}

// Defines the functions of one key form. The explicit instantiation is needed because the body of
// the partition_view_rows template is in a source file, so other translation units can link only
// to the forms instantiated here.
#define TARVIK_DEFINE_VIEW_JOIN(suffix, Form)                                                                     \
  template BlockVector<KeyRowEntries<Form>> partition_view_rows<Form>(std::span<const KeyColumnView>, uint64_t);   \
  void probe_join_batch_##suffix##_view(JoinIndices& out, const ViewProbeCtx<Form>& ctx, uint64_t start,          \
                                        uint64_t end) {                                                           \
    probe_view_range<Form>(out, ctx, start, end);                                                                 \
  }                                                                                                               \
  Result<BlockVector<CellRef>> join_view_##suffix(BlockVector<KeyColumnView>&& probe_views,                       \
                                                  BlockVector<KeyColumnView>&& build_views, uint64_t probe_rows,   \
                                                  uint64_t build_rows, JoinKind kind, bool swapped,               \
                                                  std::span<const GatherColumnSpec> outputs, QueryContext& ctx) { \
    return join_view<Form>(std::move(probe_views), std::move(build_views), probe_rows, build_rows, kind, swapped,  \
                           outputs, ctx, probe_join_batch_##suffix##_view);                                       \
  }
TARVIK_DEFINE_VIEW_JOIN(kn, KeyFormKnWord)
TARVIK_DEFINE_VIEW_JOIN(k2, KeyFormK2Word)
TARVIK_DEFINE_VIEW_JOIN(k3, KeyFormK3Word)
TARVIK_DEFINE_VIEW_JOIN(k4, KeyFormK4Word)
#undef TARVIK_DEFINE_VIEW_JOIN

JoinPathOutcome join_key_views(std::span<const CellRef> left, std::span<const CellRef> right,
                               std::span<const size_t> left_keys, std::span<const size_t> right_keys, JoinKind kind,
                               std::span<const GatherColumnSpec> outputs, QueryContext& ctx) {
  TARVIK_ASSERT(left_keys.size() == right_keys.size());
  for (size_t pair = 0; pair < left_keys.size(); ++pair) {
    // Returning nullopt declines this route before any view is made; it is not an error.
    if (left[left_keys[pair]]->kind != right[right_keys[pair]]->kind) return std::nullopt;
  }
  std::optional<BlockVector<KeyColumnView>> left_views = view_join_side_keys(left, left_keys);
  if (!left_views) return std::nullopt;
  std::optional<BlockVector<KeyColumnView>> right_views = view_join_side_keys(right, right_keys);
  if (!right_views) return std::nullopt;
  const uint64_t left_rows = left.empty() ? 0 : left.front()->lanes;
  const uint64_t right_rows = right.empty() ? 0 : right.front()->lanes;
  const bool swapped = join_builds_left(kind, left_rows, right_rows);
  BlockVector<KeyColumnView>& probe = swapped ? *right_views : *left_views;
  BlockVector<KeyColumnView>& build = swapped ? *left_views : *right_views;
  const uint64_t probe_rows = swapped ? right_rows : left_rows;
  const uint64_t build_rows = swapped ? left_rows : right_rows;
  // Tested on the side chosen for building, so the probe side's size does not count here. The
  // result is a memory error and not nullopt, so the caller gets a failure and not a declined
  // route.
  if (build_rows >= JOIN_BUILD_ROWS_LIMIT) return Result<BlockVector<CellRef>>(EngineError::memory());
  switch (left_keys.size()) {
    case 2: return join_view_k2(std::move(probe), std::move(build), probe_rows, build_rows, kind, swapped, outputs, ctx);
    case 3: return join_view_k3(std::move(probe), std::move(build), probe_rows, build_rows, kind, swapped, outputs, ctx);
    case 4: return join_view_k4(std::move(probe), std::move(build), probe_rows, build_rows, kind, swapped, outputs, ctx);
    // Five or more key columns use the any-count form, whose key is sized at run time.
    default:
      return join_view_kn(std::move(probe), std::move(build), probe_rows, build_rows, kind, swapped, outputs, ctx);
  }
}

}  // namespace tarvik
