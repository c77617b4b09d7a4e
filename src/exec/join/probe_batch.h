// The batched probe of the partitioned inner and left joins: one range of probe rows looked up in
// the 64 partition tables of the build side, in batches of 512 rows and three passes (hash every
// row, prefetch every start slot, walk the slots and chains), so that the slot reads of a batch
// overlap. One template serves every key form; the partitioned join, the row-limited join and
// their range workers call it on ranges of 65,536 rows from several threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>

#include "blockpool.h"
#include "error.h"
#include "exec/join/join_table.h"

namespace tarvik {

// Probe rows per batch of the three passes.
inline constexpr uint64_t JOIN_BATCH_ROWS = 512;
// Probe rows per range; ranges start on multiples of it, hence on block boundaries.
inline constexpr uint64_t JOIN_PROBE_RANGE_ROWS = 65'536;

// A half-open range [first, second) of probe rows.
using ProbeRange = std::pair<uint64_t, uint64_t>;

// The probe ranges of `rows` probe rows: [k * JOIN_PROBE_RANGE_ROWS, min((k + 1) *
// JOIN_PROBE_RANGE_ROWS, rows)), none for 0 rows.
BlockVector<ProbeRange> join_probe_ranges(uint64_t rows);

// The range results one after the other, in range order, each released once copied; a single
// range is moved. "memory budget exhausted" when the copy, beside what the ranges hold, would pass
// the memory budget.
Result<JoinIndices> concat_join_indices(BlockVector<JoinIndices>&& parts);

// The pairs that the probes of one join may hold together before they give up: a shared count of
// the pairs claimed so far against a limit worked out once from the memory budget. A probe claims
// room before it grows its lists; once a claim fails the budget stays exhausted and every probe
// of the join returns early with what it has, so that the join can answer "memory budget
// exhausted" instead of the allocator ending the process.
class PairBudget {
 public:
  explicit PairBudget(uint64_t limit_pairs) noexcept : limit_(limit_pairs) {}
  // The limit for pairs that take `bytes_per_pair` each, in their lists and in the output they
  // lead to, within the process's memory budget.
  static PairBudget of_memory_budget(uint64_t bytes_per_pair = JOIN_PAIR_BYTES);
  // The same within `budget` bytes, a reading of the memory budget the caller made.
  static PairBudget of_budget(uint64_t budget, uint64_t bytes_per_pair) noexcept;

  // Room for `pairs` more pairs; false, and exhausted from then on, when that passes the limit.
  bool claim(uint64_t pairs) noexcept {
    const uint64_t before = used_.fetch_add(pairs, std::memory_order_relaxed);
    if (before + pairs < before || before + pairs > limit_) {
      exhausted_.store(true, std::memory_order_relaxed);
      return false;
    }
    return !exhausted();
  }
  bool exhausted() const noexcept { return exhausted_.load(std::memory_order_relaxed); }

 private:
  uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> exhausted_{false};
};

// What every probe of one join reads: the 64 tables by partition, the probe side's key columns,
// one validity byte per probe row (0 when some key of the row is null; their count is the probe
// row count) and the join kind (1 keeps an unmatched row once, with no match; anything else is an
// inner join). The budget, when given, bounds the pairs of all probes together. Shared read-only.
template <class Form>
struct JoinProbeInput {
  std::span<const JoinTable<typename Form::Key>> tables;
  typename Form::Columns key_columns;
  std::span<const uint8_t> validity;
  uint8_t kind = 0;
  PairBudget* budget = nullptr;
};

// One row of the current batch: whether it takes part (its validity byte is set), its key and hash.
template <class Form>
struct ProbeBatchEntry {
  bool present = false;
  typename Form::Key key{};
  JoinHash hash{0};
};

namespace probe_detail {

// The result lists with the room the budget has granted them.
struct PairSink {
  JoinIndices out;
  uint64_t room = UINT64_MAX;
  PairBudget* budget = nullptr;

  // Lists reserved for one pair per row of a range of `rows` rows, that room claimed from the
  // budget when there is one; false when the budget refuses it.
  bool open(PairBudget* range_budget, uint64_t rows) {
    budget = range_budget;
    if (budget != nullptr) {
      if (!budget->claim(rows)) return false;
      room = rows;
    }
    out.left.reserve(rows);
    out.right.reserve(rows);
    return true;
  }

  // False when the budget refuses room for the pair; nothing is appended then.
  bool push(uint64_t left_row, OptRowId match) {
    if (out.left.size() == room) [[unlikely]] {
      const uint64_t more = std::max<uint64_t>(room, 4);
      if (!budget->claim(more)) return false;
      room += more;
    }
    out.left.push_back(left_row);
    out.right.push_back(match);
    return true;
  }
};

}  // namespace probe_detail

// The pairs of probe rows [start, end) with absolute left row ids: rows ascending; a matched row
// once per build row of its key, from the newest entry of its chain to the oldest (descending
// build rows); an unmatched row or one with a null key once with no match in a left join and not
// at all otherwise. Any split of a range into sub-ranges gives the same pairs concatenated. The
// prefetch pass can be left out (PREFETCH false) to measure what it brings. Every index is bound
// tested; a failed test stops. When the budget runs out the pairs found so far are returned and
// the budget says so.
template <class Form, bool PREFETCH = true>
JoinIndices probe_batch(const JoinProbeInput<Form>& input, uint64_t start, uint64_t end) {
  TARVIK_ASSERT(start <= end);
  probe_detail::PairSink sink;
  const uint64_t rows = end - start;
  if (!sink.open(input.budget, rows)) return {};
  if (rows == 0) return std::move(sink.out);

  const bool keep_unmatched = input.kind == 1;
  const auto tables = input.tables;
  BlockVector<ProbeBatchEntry<Form>> batch(std::min(rows, JOIN_BATCH_ROWS));
  for (uint64_t first = start; first < end; first += JOIN_BATCH_ROWS) {
    const uint64_t length = std::min(end - first, JOIN_BATCH_ROWS);
    if (first + length > input.validity.size()) [[unlikely]] {
      stop_index_out_of_bounds(first + length - 1, input.validity.size());
    }
    // Hash pass.
    for (uint64_t i = 0; i < length; ++i) {
      ProbeBatchEntry<Form>& entry = batch[i];
      entry.present = input.validity[first + i] != 0;
      if (!entry.present) continue;
      Form::read(input.key_columns, first + i, entry.key);
      entry.hash = Form::hash(entry.key);
    }
    // Prefetch pass: the start slot of every present row, reading only the tables' masks.
    if constexpr (PREFETCH) {
      for (uint64_t i = 0; i < length; ++i) {
        const ProbeBatchEntry<Form>& entry = batch[i];
        if (!entry.present) continue;
        const uint64_t partition = entry.hash.partition();
        if (partition >= tables.size()) [[unlikely]] stop_index_out_of_bounds(partition, tables.size());
        const JoinTable<typename Form::Key>& table = tables[partition];
        __builtin_prefetch(table.slots.data() + entry.hash.start_slot(table.mask), 0, 3);
      }
    }
    // Walk pass.
    for (uint64_t i = 0; i < length; ++i) {
      const ProbeBatchEntry<Form>& entry = batch[i];
      const uint64_t row = first + i;
      bool matched = false;
      if (entry.present) {
        const uint64_t partition = entry.hash.partition();
        if (partition >= tables.size()) [[unlikely]] stop_index_out_of_bounds(partition, tables.size());
        const JoinTable<typename Form::Key>& table = tables[partition];
        const uint64_t word = table.slots[find_join_slot<Form>(table, entry.key, entry.hash)];
        if (word != 0) {
          matched = true;
          for (uint64_t link = join_slot_entry(word); link != JOIN_CHAIN_END; link = table.next[link]) {
            if (link >= table.rows.size()) [[unlikely]] stop_index_out_of_bounds(link, table.rows.size());
            if (link >= table.next.size()) [[unlikely]] stop_index_out_of_bounds(link, table.next.size());
            if (!sink.push(row, join_match(table.rows[link]))) [[unlikely]] return std::move(sink.out);
          }
        }
      }
      if (!matched && keep_unmatched) {
        if (!sink.push(row, JOIN_NO_MATCH)) [[unlikely]] return std::move(sink.out);
      }
    }
  }
  return std::move(sink.out);
}

// The named members, probe_join_batch_k1_wide to probe_join_batch_kn_word: probe_batch per key
// form. The row-limited join's kernels, probe_join_batch_limited_k1_wide to _kn_word, are the same
// members under the names its callers use.
// probe_batch with its prefetch pass is compiled once per key form, in probe_batch.cc; the joins
// call it once per probe range.
#define TARVIK_DECLARE_PROBE_BATCH(suffix, Form)                                                             \
  extern template JoinIndices probe_batch<Form, true>(const JoinProbeInput<Form>&, uint64_t, uint64_t);       \
  JoinIndices probe_join_batch_##suffix(const JoinProbeInput<Form>& input, uint64_t start, uint64_t end);    \
  JoinIndices probe_join_batch_limited_##suffix(const JoinProbeInput<Form>& input, uint64_t start, uint64_t end);
TARVIK_JOIN_KEY_FORMS(TARVIK_DECLARE_PROBE_BATCH)
#undef TARVIK_DECLARE_PROBE_BATCH

}  // namespace tarvik
