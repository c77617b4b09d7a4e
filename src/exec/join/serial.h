// The serial inner and left hash join: one table over the right (build) side, probed by every left
// row in order, on the calling thread. The in-memory join driver takes it for joins too small to
// run in parallel and for single-worker runs. Its output is in left-row order, and the matches of
// one left row come in ascending right-row order, which is what a row limit cut after it keeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

#include "error.h"
#include "exec/join/join_table.h"
#include "pipeline/query_ctx.h"
#include "runtime.h"

namespace tarvik {

// Left rows between two looks at the cancel flag and two additions to the rows-out counter.
inline constexpr uint64_t SERIAL_JOIN_CHECK_ROWS = 2048;
// Pairs (1.5 MiB) that a serial join makes before it first weighs its output against the memory
// budget, so that small joins never pay for working the budget out.
inline constexpr uint64_t SERIAL_JOIN_UNWEIGHED_PAIRS = 65'536;

// The generic serial join over a key form. `kind` 0 is inner; any other value keeps each left row
// without a match once, with no match. A row whose validity byte is 0 never matches, not even a
// row null in the same way. The context gives the cancel flag (read once every
// SERIAL_JOIN_CHECK_ROWS left rows, from row 0) and the rows-out counter (added to once per such
// step and at the end). Returns Cancelled, or "memory budget exhausted" as soon as the pairs would
// outgrow the memory budget; the counter keeps what was added before either.
// The row ids count - 1 down to 0, as a sized range.
struct DescendingRowIds {
  struct Iterator {
    uint32_t above;
    uint32_t operator*() const { return above - 1; }
    Iterator& operator++() {
      --above;
      return *this;
    }
    bool operator==(const Iterator&) const = default;
  };
  uint32_t count;
  Iterator begin() const { return {count}; }
  Iterator end() const { return {0}; }
  size_t size() const { return count; }
};

// The serial join's table: every valid right row, inserted from the last down so that every chain
// lists its key's rows in ascending order, the order the probe emits them in.
template <class Form>
JoinTable<typename Form::Key> build_serial_join_table(typename Form::Columns right_keys,
                                                      std::span<const uint8_t> right_valid) {
  check_build_rows(right_valid.size());
  return build_join_table<Form>(right_keys, right_valid, DescendingRowIds{static_cast<uint32_t>(right_valid.size())});
}

// Probes left rows [start, end) in order against a serial table: emit(left row, match) once per
// matching right row, ascending, and, with `keep_unmatched`, once with no match for a row that has
// none (a null key included). Returns false as soon as emit does.
template <class Form, class Emit>
bool probe_serial_rows(const JoinTable<typename Form::Key>& table, typename Form::Columns left_keys,
                       std::span<const uint8_t> left_valid, bool keep_unmatched, uint64_t start, uint64_t end,
                       Emit&& emit) {
  if (end > left_valid.size()) [[unlikely]] stop_slice_end(end, left_valid.size());
  const bool table_empty = table.keys.empty();
  typename Form::Key key{};
  for (uint64_t left_row = start; left_row < end; ++left_row) {
    bool matched = false;
    if (left_valid[left_row] != 0 && !table_empty) {
      Form::read(left_keys, left_row, key);
      const JoinHash hash = Form::hash(key);
      const uint64_t word = table.slots[find_join_slot<Form>(table, key, hash)];
      if (word != 0) {
        matched = true;
        for (uint64_t entry = join_slot_entry(word); entry != JOIN_CHAIN_END; entry = table.next[entry]) {
          if (entry >= table.rows.size()) [[unlikely]] stop_index_out_of_bounds(entry, table.rows.size());
          if (!emit(left_row, join_match(table.rows[entry]))) return false;
        }
      }
    }
    if (!matched && keep_unmatched && !emit(left_row, JOIN_NO_MATCH)) return false;
  }
  return true;
}

template <class Form, class Context = QueryContext>
Result<JoinIndices> join_serial(typename Form::Columns left_keys, typename Form::Columns right_keys,
                                std::span<const uint8_t> left_valid, std::span<const uint8_t> right_valid,
                                uint8_t kind, Context& ctx) {
  TARVIK_ASSERT(left_keys.size() == right_keys.size());
  const uint64_t left_rows = left_valid.size();
  const JoinTable<typename Form::Key> table = build_serial_join_table<Form>(right_keys, right_valid);

  JoinIndices out;
  if (left_rows == 0) return out;
  // Up to SERIAL_JOIN_UNWEIGHED_PAIRS pairs nothing is weighed; there the budget is worked out
  // once and its pair count becomes the limit.
  uint64_t pair_limit = SERIAL_JOIN_UNWEIGHED_PAIRS;
  bool budget_known = false;
  const auto room_for_pair = [&] {
    if (out.left.size() < pair_limit) [[likely]] return true;
    if (budget_known) return false;
    budget_known = true;
    pair_limit = memory_budget() / JOIN_PAIR_BYTES;
    return out.left.size() < pair_limit;
  };
  const auto emit = [&](uint64_t left_row, OptRowId match) {
    if (!room_for_pair()) [[unlikely]] return false;
    out.left.push_back(left_row);
    out.right.push_back(match);
    return true;
  };
  for (uint64_t start = 0; start < left_rows; start += SERIAL_JOIN_CHECK_ROWS) {
    if (ctx.cancelled()) return EngineError::cancelled();
    const uint64_t emitted_before = out.left.size();
    const uint64_t end = std::min(left_rows, start + SERIAL_JOIN_CHECK_ROWS);
    if (!probe_serial_rows<Form>(table, left_keys, left_valid, kind != 0, start, end, emit)) {
      return EngineError::memory();
    }
    ctx.rows_out.fetch_add(out.left.size() - emitted_before, std::memory_order_relaxed);
  }
  return out;
}

// The named members, join_serial_k1_wide to join_serial_kn_word: instances of join_serial by key
// form over the query context block. join_serial over the query context is compiled once per key
// form, in serial.cc.
#define TARVIK_SERIAL_JOIN_MEMBER(suffix, Form)                                                       \
  extern template Result<JoinIndices> join_serial<Form, QueryContext>(                                \
      Form::Columns, Form::Columns, std::span<const uint8_t>, std::span<const uint8_t>, uint8_t, QueryContext&); \
  Result<JoinIndices> join_serial_##suffix(Form::Columns left_keys, Form::Columns right_keys,          \
                                           std::span<const uint8_t> left_valid,                       \
                                           std::span<const uint8_t> right_valid, uint8_t kind, QueryContext& ctx);
TARVIK_JOIN_KEY_FORMS(TARVIK_SERIAL_JOIN_MEMBER)
#undef TARVIK_SERIAL_JOIN_MEMBER

}  // namespace tarvik
