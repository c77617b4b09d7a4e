/*
 * Matches left rows to right rows by hashing the by-keys and walking each group with cursors that
 * only move forward. asof_generic prepares the on-keys, encodes the by-columns of both sides,
 * verifies the order of both sides and then runs the matching pass. The order check has to come
 * first, because the cursors cannot go back to a row they have passed. The sorting check and the
 * matching pass share one run iterator and are instantiated for the key form that fits the number
 * of by-columns.
 */
#include "exec/asof/generic.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "exec/asof/on_key.h"
#include "exec/sort/compare.h"
#include "exec/vm.h"

namespace tarvik {
namespace {

// Left rows between two progress reports (and cancel checks) of the generic pass.
constexpr uint64_t GENERIC_PROGRESS_ROWS = 2047;

// The three ways of holding a row's by-key: one key value, a pair, or a RowKey for none or three
// and more. One and two columns hash and compare fixed-size keys without building a RowKey per
// row. The lists are checked against the row count once, before any of them is read.
struct OneByKey {
  using Key = KeyValue;
  using Hash = AsofKeyHash;
  static Key at(std::span<const KeyValueList> lists, uint64_t row) { return lists[0][row]; }
};

struct TwoByKeys {
  using Key = std::array<KeyValue, 2>;
  // Absorbs payload and tag of both values in by order, so swapping the two key values gives a
  // different sequence of words.
  struct Hash {
    size_t operator()(const Key& key) const noexcept {
      KeyHasher hasher;
      for (const KeyValue& value : key) {
        hasher.absorb_word(value.payload);
        hasher.absorb_word(value.tag);
      }
      return hasher.finish_hash();
    }
  };
  static Key at(std::span<const KeyValueList> lists, uint64_t row) { return {lists[0][row], lists[1][row]}; }
};

struct ManyByKeys {
  using Key = RowKey;
  using Hash = KeyHash;
  static Key at(std::span<const KeyValueList> lists, uint64_t row) { return key_of_row(lists, row); }
};

// Turns the run-time number of by-columns into a compile-time key form, so the row loops do not
// branch on it. The return type is deduced from all three calls, so visit must return the same
// type for each form.
template <class Visit>
decltype(auto) with_by_key_form(size_t by_count, Visit&& visit) {
  switch (by_count) {
    case 1: return visit.template operator()<OneByKey>();
    case 2: return visit.template operator()<TwoByKeys>();
    default: return visit.template operator()<ManyByKeys>();
  }
}

// Calls visit(key, first row, row count) for each run of consecutive rows with equal by-keys, in
// row order, and returns the first error it answers.
template <class Form, class Visit>
KernelResult<void> for_each_by_key_run(std::span<const KeyValueList> lists, uint64_t rows, Visit&& visit) {
  uint64_t start = 0;
  while (start < rows) {
    // A key can come back in a later run. Keys A A B A give the visits (A, 0, 2), (B, 2, 1) and
    // (A, 3, 1), so visitors have to carry per-key state across calls.
    const typename Form::Key key = Form::at(lists, start);
    uint64_t end = start + 1;
    while (end < rows && Form::at(lists, end) == key) ++end;
    if (KernelResult<void> visited = visit(key, start, end - start); !visited.ok()) return visited;
    start = end;
  }
  return {};
}

// Checks that on-keys ascend within each by-key group even when the groups are interleaved. With
// keys A A B A and on-keys 1 5 2 6, the last run of A is compared with row 1, 5 against 6, and
// passes although the column as a whole descends at row 2.
template <class Form>
KernelResult<void> check_groups_sorted(const SortKeyColumn& key, std::span<const KeyValueList> by_values) {
  // Maps each by-key to the last row of its latest run, the only row a following run has to be
  // compared with.
  std::unordered_map<typename Form::Key, uint64_t, typename Form::Hash> last_rows;
  return for_each_by_key_run<Form>(by_values, key.rows,
                                   [&](const typename Form::Key& by_key, uint64_t first, uint64_t count) {
    if (KernelResult<void> run = check_on_key_rows(key, first, count); !run.ok()) return run;
    // try_emplace leaves an existing entry untouched, so the previous last row can still be read
    // for the comparison before it is replaced below.
    auto [last, inserted] = last_rows.try_emplace(by_key, first + count - 1);
    if (!inserted) {
      if (!compare_on_keys(key, last->second, key, first)) return KernelResult<void>(KernelError::shape());
      last->second = first + count - 1;
    }
    return KernelResult<void>();
  });
}

// The two cursors of a group: the first group row not yet passed by the backward search (its
// on-key above the left on-key) and the first not below it (the forward search).
struct GroupCursors {
  // An index into the group's row list, not a row number. 0 means that no group row is at or below
  // the left on-key yet.
  uint64_t backward = 0;
  // Also an index into the row list. When it equals the group's size, no row at or above the left
  // on-key is left.
  uint64_t forward = 0;
};

// Holds only references and spans into locals of asof_generic, so it must not outlive that call.
struct GenericSides {
  const SortKeyColumn& left;
  const SortKeyColumn& right;
  std::span<const KeyValueList> left_by;
  std::span<const KeyValueList> right_by;
  uint64_t left_rows;
  uint64_t right_rows;
};

// Needs both sides sorted by on-key within each group. Example: a group has on-keys 1, 4, 9 at
// right rows 0, 2, 5 and the left on-key is 5. Both cursors stop at index 2, so the backward
// candidate is row 2 and the forward one row 5. Nearest compares the distances 1 and 4 and takes
// row 2.
template <class Form>
KernelResult<AsofMatches> match_generic(const GenericSides& sides, AsofStrategy strategy, AsofTolerance tolerance,
                                        QueryContext& ctx) {
  using Key = typename Form::Key;
  using Hash = typename Form::Hash;
  // Right row numbers per by-key. They are appended in row order, which after the sorting check is
  // also ascending on-key order.
  std::unordered_map<Key, BlockVector<uint64_t>, Hash> groups;
  (void)for_each_by_key_run<Form>(sides.right_by, sides.right_rows, [&](const Key& key, uint64_t first, uint64_t count) {
    BlockVector<uint64_t>& rows = groups[key];
    for (uint64_t row = first; row < first + count; ++row) rows.push_back(row);
    return KernelResult<void>();
  });

  const SortKeyColumn& left = sides.left;
  const SortKeyColumn& right = sides.right;
  // Kept across runs, since a left key may reappear later and its search then resumes where it
  // stopped. This relies on left on-keys ascending within the group.
  std::unordered_map<Key, GroupCursors, Hash> cursors;
  AsofMatches matches;
  matches.reserve(sides.left_rows);
  uint64_t tally = 0;
  KernelResult<void> pass = for_each_by_key_run<Form>(sides.left_by, sides.left_rows,
                                                      [&](const Key& key, uint64_t first, uint64_t count) {
    // A lookup with find adds no entry, so left keys without right rows do not grow the map.
    const auto group = groups.find(key);
    if (group == groups.end()) {
      matches.insert(matches.end(), count, ASOF_UNMATCHED);
    } else {
      const BlockVector<uint64_t>& rows = group->second;
      const uint64_t group_rows = rows.size();
      GroupCursors& at = cursors[key];
      for (uint64_t l = first; l < first + count; ++l) {
        while (at.backward < group_rows && compare_on_keys(right, rows[at.backward], left, l)) ++at.backward;
        // Among right rows with an on-key equal to the left one, the backward search ends on the
        // last and the forward search on the first.
        const bool has_backward = at.backward > 0;
        // The 0 is a filler that has_backward keeps from being used as a match; the forward side
        // works the same way.
        const uint64_t backward = has_backward ? rows[at.backward - 1] : 0;
        bool has_candidate = has_backward;
        uint64_t candidate = backward;
        if (strategy != AsofStrategy::Backward) {
          while (at.forward < group_rows && !compare_on_keys(left, l, right, rows[at.forward])) ++at.forward;
          const bool has_forward = at.forward < group_rows;
          const uint64_t forward = has_forward ? rows[at.forward] : 0;
          // Forward takes the forward side even when it is empty, which leaves the row unmatched.
          // Nearest takes it when there is no backward row, or when both exist and the forward one
          // is strictly closer. Otherwise the backward candidate stays.
          if (strategy == AsofStrategy::Forward || !has_backward ||
              (has_forward && !nearest_prefers_backward(right, backward, forward, left, l))) {
            has_candidate = has_forward;
            candidate = forward;
          }
        }
        // The tolerance is applied last and only to the chosen candidate.
        const bool matched =
            has_candidate && (!tolerance || candidate_within_tolerance(left, l, right, candidate, *tolerance));
        matches.push_back(matched ? asof_matched(candidate) : ASOF_UNMATCHED);
      }
    }
    tally += count;
    // Tested between runs, so a run of 5000 rows is reported in one step, and cancellation is
    // noticed only after it.
    if (tally > GENERIC_PROGRESS_ROWS) {
      ctx.rows_out.fetch_add(tally, std::memory_order_relaxed);
      if (ctx.cancelled()) return KernelResult<void>(KernelError::cancelled());
      tally = 0;
    }
    return KernelResult<void>();
  });
  if (!pass.ok()) return std::move(pass).error();
  // Reports the rows left over since the last full step, so the total equals the number of left
  // rows.
  ctx.rows_out.fetch_add(tally, std::memory_order_relaxed);
  return matches;
}

// Keeps the order of positions, which is what pairs the i-th left key list with the i-th right
// one.
std::vector<CellRef> columns_at(std::span<const CellRef> columns, std::span<const uint64_t> positions) {
  std::vector<CellRef> picked;
  for (const uint64_t position : positions) {
    if (position >= columns.size()) [[unlikely]] stop_index_out_of_bounds(position, columns.size());
    picked.push_back(columns[position]);
  }
  return picked;
}

// The key forms index the lists without a bounds check, so this has to run before rows are read
// through them.
void check_lists_cover(std::span<const KeyValueList> lists, uint64_t rows) {
  for (const KeyValueList& list : lists) {
    if (list.size() != rows) [[unlikely]] stop_index_out_of_bounds(rows, list.size());
  }
}

}  // namespace

// A column that ascends as a whole also ascends within each group, so the per-group pass with its
// hash map runs only when the whole-column check fails. Without by-columns the whole column is the
// one group, and that check's answer is final.
KernelResult<void> check_side_sorted(const Cell* on_key, const SortKeyColumn& key,
                                     std::span<const KeyValueList> by_values) {
  KernelResult<void> whole = check_sorted_on_key(on_key, key);
  if (whole.ok() || by_values.empty()) return whole;
  if (key.rows == 0) return {};
  check_lists_cover(by_values, key.rows);
  return with_by_key_form(by_values.size(),
                          [&]<class Form>() { return check_groups_sorted<Form>(key, by_values); });
}

// The caller passes a backward row at or below the left on-key and a forward row at or above it,
// so both differences are distances. A tie goes backward: for a left value of 5 between 3 and 7, 2
// <= 2 holds.
bool nearest_prefers_backward(const SortKeyColumn& right, uint64_t backward, uint64_t forward,
                              const SortKeyColumn& left, uint64_t l) {
  switch (left.variant()) {
    case KeyVariant::Int: {
      // The difference of two 64-bit values may need 65 bits, so the subtraction is done in 128
      // bits to avoid overflow.
      const __int128 value = on_key_i64_at(left, l);
      return value - on_key_i64_at(right, backward) <= on_key_i64_at(right, forward) - value;
    }
    case KeyVariant::Float: {
      const double value = on_key_f64_at(left, l);
      return value - on_key_f64_at(right, backward) <= on_key_f64_at(right, forward) - value;
    }
    case KeyVariant::Bool:
    case KeyVariant::Str: break;
  }
  stop_unreachable(NEAREST_NOT_ON_STR);
}

KernelResult<AsofMatches> asof_generic(std::span<const CellRef> left_columns, std::span<const uint64_t> left_by,
                                       uint64_t left_on, std::span<const CellRef> right_columns,
                                       std::span<const uint64_t> right_by, uint64_t right_on, AsofStrategy strategy,
                                       AsofTolerance tolerance, QueryContext& ctx) {
  // Mismatched lists and bad positions are broken preconditions of the caller, so they stop
  // instead of returning a KernelError.
  if (left_by.size() != right_by.size()) [[unlikely]] stop_index_out_of_bounds(right_by.size(), left_by.size());
  if (left_on >= left_columns.size()) [[unlikely]] stop_index_out_of_bounds(left_on, left_columns.size());
  if (right_on >= right_columns.size()) [[unlikely]] stop_index_out_of_bounds(right_on, right_columns.size());
  const SortKeyColumn left = prepare_sort_key(left_columns[left_on].get());
  const SortKeyColumn right = prepare_sort_key(right_columns[right_on].get());
  // One reset precedes both encodings and none comes between them; left keys are looked up among
  // right keys, so the two encodings must agree.
  reset_thread_vm();
  const std::vector<KeyValueList> left_values = encode_key_columns_in_vm(columns_at(left_columns, left_by));
  const std::vector<KeyValueList> right_values = encode_key_columns_in_vm(columns_at(right_columns, right_by));
  if (KernelResult<void> sorted = check_side_sorted(left_columns[left_on].get(), left, left_values); !sorted.ok()) {
    return std::move(sorted).error();
  }
  if (KernelResult<void> sorted = check_side_sorted(right_columns[right_on].get(), right, right_values);
      !sorted.ok()) {
    return std::move(sorted).error();
  }
  const uint64_t left_rows = left.rows;
  // The row count comes from the first right column, which exists because right_on was checked
  // against the column count. The next line makes sure each of these rows has an on-key.
  const uint64_t right_rows = right_columns.front()->lanes;
  if (right_rows > right.rows) [[unlikely]] stop_index_out_of_bounds(right_rows, right.rows);
  // Repeated here because check_side_sorted returns before its own length check when the on-key is
  // sorted as a whole.
  check_lists_cover(left_values, left_rows);
  check_lists_cover(right_values, right_rows);
  const GenericSides sides{left, right, left_values, right_values, left_rows, right_rows};
  return with_by_key_form(left_by.size(), [&]<class Form>() {
    return match_generic<Form>(sides, strategy, tolerance, ctx);
  });
}

}  // namespace tarvik
