/*
 * Keeps the leading rows of an ordering without sorting the whole input. Each TopKState holds a
 * bounded heap whose root is the worst kept row, and topk_sink_push either turns a row away
 * against that root or lets it take the root's place. Outside RowIds mode, a push also stores what
 * is needed to rebuild the kept rows of its morsel, with a count of live rows, and drops that
 * store once the last of them is evicted. topk_sink_finish pools the heaps, sorts them, cuts the
 * offset and length window, and emits row ids or gathers the rows morsel by morsel and permutes
 * them into order. Ties fall to morsel and then row, so the order does not depend on which state
 * took a morsel. top_k_rows cuts the same kind of window from columns already in memory, with no
 * heap.
 */
#include "pipeline/sinks/topk.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "builder.h"
#include "decode.h"
#include "exec/phys.h"
#include "exec/sort/sort.h"
#include "exec/sort/sort_key.h"
#include "kernels/concat.h"
#include "kernels/take.h"

namespace tarvik {
namespace {

// Texts the code stops with when one of its own rules is broken; failed gathers and kernels are
// returned as errors instead.
constexpr const char* KEY_KIND_FIXED = "a sort key's kind is fixed across the run";
constexpr const char* NO_ENTRY_FOR_KEY = "no entry found for key";
constexpr const char* WINNER_ROWS_COLLECTED = "winner rows were collected above";
constexpr const char* WINNERS_WERE_CANDIDATES = "winners were candidates at push time";

// --- Values -------------------------------------------------------------------------------------------

// A present key value, borrowed: from a stored TopKValue or read in place from a lane.
using ValueView = std::variant<int64_t, double, bool, std::string_view>;

// The view of a string points into the stored value, so that value must stay in place while the
// view is in use.
std::optional<ValueView> view_of(const TopKValue& value) {
  return std::visit(
      [](const auto& held) -> std::optional<ValueView> {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, TopKNull>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return ValueView(std::in_place_type<std::string_view>, held);
        } else {
          return ValueView(std::in_place_type<T>, held);
        }
      },
      value);
}

// A null below every value; two present values by the order of their variant.
Ordering compare_views(const std::optional<ValueView>& a, const std::optional<ValueView>& b) {
  // With a side missing, only presence is compared: two nulls are Equal, so the next key or the
  // place decides between them.
  if (!a || !b) return compare_ordered(a.has_value(), b.has_value());
  if (a->index() != b->index()) stop_unreachable(KEY_KIND_FIXED);
  return std::visit(
      [&b](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(*b);
        if constexpr (std::is_same_v<T, std::string_view>) {
          return compare_key_values(StrKeyBytes{left, {}, false}, StrKeyBytes{right, {}, false});
        } else {
          return compare_key_values(left, right);
        }
      },
      *a);
}

// One lane read in place: its value (none for a null lane), the Sym8 word behind a string when the
// lane form has one, and the bytes of that word.
struct KeyLane {
  // A string value may point into buffer below, so it holds only until this object is read into
  // again, and a copy of the object would still point at the first one's bytes.
  std::optional<ValueView> value;
  std::optional<uint64_t> word;
  char buffer[8] = {};
};

void read_lane(const Vector& vector, uint64_t lane, KeyLane& out) {
  // The same object is reused for lane after lane and key after key. A word left from an earlier
  // string would make compare_lane judge this lane by that string.
  out.word.reset();
  if (lane_is_null(vector, lane)) {
    out.value.reset();
    return;
  }
  switch (vector.kind) {
    case Kind::Float: out.value.emplace(std::in_place_type<double>, read_float_lane(vector, lane)); return;
    case Kind::Bool: out.value.emplace(std::in_place_type<bool>, read_bool_lane(vector, lane) != 0); return;
    case Kind::Str:
      if (const auto* sym8 = vector.get_if<Sym8Lanes>()) out.word = sym8_word_at(*sym8, lane);
      out.value.emplace(std::in_place_type<std::string_view>, read_str_lane(vector, lane, out.buffer));
      return;
    default: out.value.emplace(std::in_place_type<int64_t>, read_int_lane(vector, lane)); return;
  }
}

// Copies string bytes out of the lane, which lets a candidate outlive both the batch and the
// scratch buffer its value was read through.
TopKValue topk_owned(const std::optional<ValueView>& view) {
  if (!view) return TopKNull{};
  return std::visit(
      [](const auto& held) -> TopKValue {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return TopKValue(std::in_place_type<std::string>, held);
        } else {
          return TopKValue(std::in_place_type<T>, held);
        }
      },
      *view);
}

// A lane against a stored value. A Sym8 word against a stored string that packs into a word compares
// as two unsigned words, which is the byte order of the two strings.
Ordering compare_lane(const KeyLane& lane, const TopKValue& stored) {
  if (lane.word && lane.value) {
    if (const auto* text = std::get_if<std::string>(&stored)) {
      // A stored string that does not pack into a word falls through to the comparison by bytes
      // below.
      if (const std::optional<uint64_t> packed = pack_short_str(*text)) return compare_ordered(*lane.word, *packed);
    }
  }
  return compare_views(lane.value, view_of(stored));
}

// The whole ordering is reversed, the place of nulls included: they come first in an ascending key
// and last in a descending one.
Ordering directed(Ordering ordering, uint8_t descending) { return descending != 0 ? reverse(ordering) : ordering; }

// Row numbers count only within one morsel, so the morsel decides first: morsel 2 row 900 comes
// before morsel 3 row 0. The direction of the keys is not applied here, so equal keys keep input
// order in descending sorts too.
Ordering compare_places(uint64_t morsel_a, uint32_t row_a, uint64_t morsel_b, uint32_t row_b) {
  if (morsel_a != morsel_b) return compare_ordered(morsel_a, morsel_b);
  return compare_ordered(row_a, row_b);
}

// --- The heap -------------------------------------------------------------------------------------------

void sift_up(std::vector<TopKCandidate>& heap, size_t node, std::span<const uint8_t> descending) {
  while (node > 0) {
    // Node 5 has parent 2, whose children are 5 and 6.
    const size_t parent = (node - 1) / 2;
    if (compare_candidates(heap[node], heap[parent], descending) != Ordering::Greater) return;
    std::swap(heap[node], heap[parent]);
    node = parent;
  }
}

// Restores the heap after the root was replaced; the two subtrees below it must still be in heap
// order.
void sift_down(std::vector<TopKCandidate>& heap, std::span<const uint8_t> descending) {
  size_t node = 0;
  for (;;) {
    const size_t left = 2 * node + 1;
    const size_t right = left + 1;
    size_t largest = node;
    if (left < heap.size() && compare_candidates(heap[left], heap[largest], descending) == Ordering::Greater) {
      largest = left;
    }
    // Compared with the larger of node and left child, so the greatest of the three moves up and
    // the heap rule holds for both children.
    if (right < heap.size() && compare_candidates(heap[right], heap[largest], descending) == Ordering::Greater) {
      largest = right;
    }
    if (largest == node) return;
    std::swap(heap[node], heap[largest]);
    node = largest;
  }
}

// --- Push steps -----------------------------------------------------------------------------------------

// The key vector of a batch column, lane i for row list entry i.
Result<VectorRef> next_key_vector(BatchColumn& column, const std::optional<BlockVector<uint32_t>>& selection) {
  // Without a selection, lane and row number are the same, so the column can be used whole.
  if (!selection) return input_column_into_slot(column);
  if (const auto* vector = std::get_if<VectorRef>(&column)) {
    return VectorRef(gather_rows_into_vector(**vector, *selection));
  }
  const ColumnRef& stored = std::get<ColumnRef>(column);
  // An empty selection is answered with a vector of 0 lanes of the right kind, without asking the
  // stored column to gather.
  if (selection->empty()) return VectorRef(null_const_vector(stored->kind(), 0));
  Result<Vector> gathered = stored->gather_rows(*selection);
  if (!gathered) return std::move(gathered).error();
  return VectorRef(std::move(gathered).value());
}

// The candidate rows `rows` of one batch column: gathered now from an in-flight vector, or a handle
// on the stored column.
RetainedColumn next_retained_column(const BatchColumn& column, const BlockVector<uint32_t>& rows) {
  if (const auto* vector = std::get_if<VectorRef>(&column)) {
    // The row numbers are kept beside the gathered cells because the finish has to translate a row
    // number into a position among them.
    return GatheredColumn{rows, vector_into_column(gather_rows_into_vector(**vector, rows))};
  }
  // Gathering is put off to the finish, which then reads just the rows that won.
  return std::get<ColumnRef>(column)->clone_boxed();
}

TopKCandidate candidate_at(const std::vector<VectorRef>& keys, uint64_t lane, uint64_t morsel, uint32_t row,
                           KeyLane& scratch) {
  TopKCandidate candidate;
  candidate.keys.reserve(keys.size());
  for (const VectorRef& key : keys) {
    read_lane(*key, lane, scratch);
    // The value is copied before the next key is read, since that read overwrites the scratch
    // lane.
    candidate.keys.push_back(topk_owned(scratch.value));
  }
  candidate.morsel = morsel;
  candidate.row = row;
  return candidate;
}

// The row at `lane` against the worst kept candidate, under the candidate order, reading lanes in
// place: nothing is allocated for a row that is rejected.
Ordering compare_row_with(const std::vector<VectorRef>& keys, uint64_t lane, uint64_t morsel, uint32_t row,
                          const TopKCandidate& worst, std::span<const uint8_t> descending, KeyLane& scratch) {
  for (size_t key = 0; key < keys.size(); ++key) {
    if (key >= worst.keys.size()) stop_index_out_of_bounds(key, worst.keys.size());
    read_lane(*keys[key], lane, scratch);
    // This must order rows exactly as compare_candidates does, or the heap would admit rows by one
    // order and arrange them by another. The directions are indexed by key here and set the number
    // of keys there, so there has to be one per key.
    const Ordering ordering = directed(compare_lane(scratch, worst.keys[key]), descending[key]);
    if (ordering != Ordering::Equal) return ordering;
  }
  return compare_places(morsel, row, worst.morsel, worst.row);
}

// The lanes of a lone Int-laned or Float key without nulls, read as plain numbers so that a row
// can be turned away before the candidate order is asked: most rows of a large input are strictly
// worse by value than the worst kept candidate. Equal values (whose places decide), NaN and a
// worst value of another variant fall through to the candidate order, so the answer is the same.
struct LoneNumericKey {
  // At most one of the two pointers is set, and with neither the shortcut is off. They borrow the
  // key vector's lanes, so the vector must outlive them.
  const int64_t* ints = nullptr;
  const double* floats = nullptr;

  bool worse_than_kept(uint64_t lane, const TopKCandidate& worst, bool descending) const {
    if (floats != nullptr) {
      const double* kept = std::get_if<double>(&worst.keys[0]);
      if (kept == nullptr) return false;
      // Worse means later in the output: with a kept worst of 9, ascending turns away 10 and
      // descending turns away 8. The comparison is strict, so a 9 goes on to the full order.
      return descending ? floats[lane] < *kept : floats[lane] > *kept;
    }
    if (ints != nullptr) {
      const int64_t* kept = std::get_if<int64_t>(&worst.keys[0]);
      if (kept == nullptr) return false;
      return descending ? ints[lane] < *kept : ints[lane] > *kept;
    }
    return false;
  }
};

LoneNumericKey lone_numeric_key(const std::vector<VectorRef>& keys) {
  LoneNumericKey lone;
  // With a second key, or nulls among the lanes, one plain number cannot settle the order.
  if (keys.size() != 1 || keys[0]->validity) return lone;
  if (const auto* lanes = keys[0]->get_if<FloatLanes>()) lone.floats = lanes->values.data();
  if (const auto* lanes = keys[0]->get_if<IntLanes>()) lone.ints = lanes->values.data();
  return lone;
}

// Position of `row` in the ascending `rows`; a row that is not there breaks `invariant`.
uint64_t position_of(std::span<const uint32_t> rows, uint32_t row, const char* invariant) {
  // In rows 3, 7, 9 the row 7 is at position 1; row 8 is absent and stops with insertion at 2. The
  // search needs ascending rows, which is why the callers' lists are sorted beforehand.
  const auto found = std::lower_bound(rows.begin(), rows.end(), row);
  const auto position = static_cast<uint64_t>(found - rows.begin());
  if (found == rows.end() || *found != row) stop(std::string(invariant) + " (insertion at " + std::to_string(position) + ")");
  return position;
}

}  // namespace

// Less means that a comes earlier in the output. Rows at different places never compare Equal, so
// the order is total.
Ordering compare_candidates(const TopKCandidate& a, const TopKCandidate& b, std::span<const uint8_t> descending) {
  for (size_t key = 0; key < descending.size(); ++key) {
    if (key >= a.keys.size()) stop_index_out_of_bounds(key, a.keys.size());
    if (key >= b.keys.size()) stop_index_out_of_bounds(key, b.keys.size());
    const Ordering ordering = directed(compare_views(view_of(a.keys[key]), view_of(b.keys[key])), descending[key]);
    if (ordering != Ordering::Equal) return ordering;
  }
  return compare_places(a.morsel, a.row, b.morsel, b.row);
}

// Returns an owned value because a string view could point into the local key_lane.
TopKValue lane_key_value(const Vector& vector, uint64_t lane) {
  KeyLane key_lane;
  read_lane(vector, lane, key_lane);
  return topk_owned(key_lane.value);
}

// Offers the rows of one batch to the heap. The key vectors are all loaded before the heap is
// touched, so a failed load leaves the state as it was. What is retained for a morsel comes from
// this one batch, so a morsel's rows must arrive in a single push.
Result<void> topk_sink_push(TopKState& state, uint64_t morsel, Batch batch) {
  const TopKSpec& spec = *state.spec;
  // Returning here also protects the loop, which reads heap[0] as soon as the heap holds keep
  // rows.
  if (spec.keep == 0) return {};
  BlockVector<uint32_t> rows;
  if (batch.selection) {
    rows = *batch.selection;
  } else {
    rows.resize(static_cast<uint32_t>(batch.rows));
    std::iota(rows.begin(), rows.end(), uint32_t{0});
  }
  std::vector<VectorRef> keys;
  keys.reserve(spec.key_columns.size());
  for (const uint64_t position : spec.key_columns) {
    if (position >= batch.columns.size()) stop_index_out_of_bounds(position, batch.columns.size());
    Result<VectorRef> key = next_key_vector(batch.columns[position], batch.selection);
    if (!key) return std::move(key).error();
    keys.push_back(std::move(key).value());
  }

  const std::span<const uint8_t> descending = spec.descending;
  std::vector<TopKCandidate>& heap = state.heap;
  const LoneNumericKey lone = lone_numeric_key(keys);
  const bool lone_descending = !descending.empty() && descending[0] != 0;
  KeyLane scratch;
  bool entered = false;
  // The lane indexes the key vectors and the row is the number within the morsel: with selection
  // 4, 9, lane 1 is row 9.
  for (uint64_t lane = 0; lane < rows.size(); ++lane) {
    const uint32_t row = rows[lane];
    // The size is tested first because the shortcut reads the root, which an empty heap lacks.
    if (heap.size() >= spec.keep && lone.worse_than_kept(lane, heap[0], lone_descending)) continue;
    if (heap.size() < spec.keep) {
      heap.push_back(candidate_at(keys, lane, morsel, row, scratch));
      sift_up(heap, heap.size() - 1, descending);
      entered = true;
      continue;
    }
    // With keep 3, an ascending key and 5, 8, 9 kept, an arriving 7 replaces the 9 and sifting
    // brings 8 to the root. Another 9 from a later place compares Greater than the kept one and is
    // turned away.
    if (compare_row_with(keys, lane, morsel, row, heap[0], descending, scratch) != Ordering::Less) continue;
    // Read before the root is overwritten, since the count of the evicted row's morsel has to be
    // lowered.
    const uint64_t evicted = heap[0].morsel;
    heap[0] = candidate_at(keys, lane, morsel, row, scratch);
    entered = true;
    // Rows of the current morsel are not counted yet; their live count is taken from the heap
    // after the loop. In RowIds mode nothing is retained, so the lookup finds no entry.
    if (evicted != morsel) {
      const auto retained = state.retained.find(evicted);
      if (retained != state.retained.end() && --retained->second.live == 0) state.retained.erase(retained);
    }
    sift_down(heap, descending);
  }
  if (!entered || spec.mode == TopKMode::RowIds) return {};

  // Collected after the loop because a row that entered early in the batch may have been evicted
  // by a later one.
  BlockVector<uint32_t> winners;
  for (const TopKCandidate& candidate : heap) {
    if (candidate.morsel == morsel) winners.push_back(candidate.row);
  }
  if (winners.empty()) return {};
  // Heap order is not row order, and the finish searches these rows by bisection.
  std::sort(winners.begin(), winners.end());
  RetainedMorsel kept;
  kept.columns.reserve(batch.columns.size());
  for (const BatchColumn& column : batch.columns) kept.columns.push_back(next_retained_column(column, winners));
  kept.live = winners.size();
  state.retained[morsel] = std::move(kept);
  return {};
}

// Merging the heaps loses no leading row: a row among the first keep rows overall is also among
// the first keep rows of its own state.
Result<std::vector<CellRef>> topk_sink_finish(const TopKSpec& spec, std::vector<TopKState> states,
                                              QueryContext& ctx) {
  std::vector<TopKCandidate> all;
  std::unordered_map<uint64_t, RetainedMorsel> retained_all;
  for (TopKState& state : states) {
    std::move(state.heap.begin(), state.heap.end(), std::back_inserter(all));
    // The first entry for a morsel would win here, so a morsel's rows must all have gone to one
    // state.
    for (auto& [morsel, retained] : state.retained) retained_all.emplace(morsel, std::move(retained));
  }
  states.clear();
  const std::span<const uint8_t> descending = spec.descending;
  // An unstable sort is enough, because the place settles every tie between different rows.
  std::sort(all.begin(), all.end(), [descending](const TopKCandidate& a, const TopKCandidate& b) {
    return compare_candidates(a, b, descending) == Ordering::Less;
  });
  const uint64_t low = std::min<uint64_t>(spec.offset, all.size());
  const uint64_t high = slice_end(spec.offset, spec.length, all.size());
  // With 6 candidates, offset 5 and length 3, low is 5 and high is 6, which leaves one winner. The
  // max keeps the length from wrapping should high lie below low.
  const std::span<const TopKCandidate> winners(all.data() + low, std::max(low, high) - low);

  ctx.stage.store(spec.stage, std::memory_order_relaxed);
  ctx.stages.store(spec.stages, std::memory_order_relaxed);
  ctx.blocks_done.store(0, std::memory_order_relaxed);
  if (spec.mode == TopKMode::RowIds) {
    ctx.blocks_total.store(1, std::memory_order_relaxed);
    IntBuilder ids = new_int_builder(Kind::Int);
    for (const TopKCandidate& winner : winners) {
      // With a stride of 1000, row 17 of morsel 2 gets id 2017. Ids are distinct only while rows
      // stay below the stride.
      ids.push(static_cast<int64_t>(winner.morsel * spec.stride + winner.row));
    }
    ctx.blocks_done.fetch_add(1, std::memory_order_relaxed);
    ctx.rows_out.fetch_add(winners.size(), std::memory_order_relaxed);
    std::vector<CellRef> columns;
    columns.push_back(std::move(ids).build());
    return columns;
  }

  // The winners' rows per morsel, ascending, and where each morsel's rows start in the
  // concatenation of all morsels' pieces.
  struct Placement {
    uint64_t base = 0;
    BlockVector<uint32_t> rows;
  };
  // The ordered map fixes one morsel order for both the bases computed here and the pieces
  // appended below; the permutation is valid only because the two agree.
  std::map<uint64_t, Placement> by_morsel;
  for (const TopKCandidate& winner : winners) by_morsel[winner.morsel].rows.push_back(winner.row);
  uint64_t base = 0;
  for (auto& [morsel, placement] : by_morsel) {
    std::sort(placement.rows.begin(), placement.rows.end());
    placement.base = base;
    base += placement.rows.size();
  }
  // With no winners the total is still 1, and the matching step is counted after the loop, so
  // progress ends complete.
  ctx.blocks_total.store(std::max<uint64_t>(by_morsel.size(), 1), std::memory_order_relaxed);
  // For winners (morsel 4, row 9), (1, 3), (4, 2), morsel 1 has base 0 and rows 3, morsel 4 has
  // base 1 and rows 2, 9. The permutation is 2, 0, 1: entry i names the concatenated row that
  // belongs at output row i.
  BlockVector<uint64_t> permutation;
  permutation.reserve(winners.size());
  for (const TopKCandidate& winner : winners) {
    const auto placed = by_morsel.find(winner.morsel);
    if (placed == by_morsel.end()) stop(NO_ENTRY_FOR_KEY);
    permutation.push_back(placed->second.base + position_of(placed->second.rows, winner.row, WINNER_ROWS_COLLECTED));
  }

  std::vector<std::vector<CellRef>> parts(spec.kinds.size());
  for (const auto& [morsel, placement] : by_morsel) {
    if (ctx.cancelled()) return EngineError::cancelled();
    const auto retained = retained_all.find(morsel);
    if (retained == retained_all.end()) stop(NO_ENTRY_FOR_KEY);
    for (size_t column = 0; column < retained->second.columns.size(); ++column) {
      CellRef piece;
      if (auto* handle = std::get_if<std::unique_ptr<GatherHandle>>(&retained->second.columns[column])) {
        // The handle stands for the whole stored column, so it takes the row numbers as they are.
        Result<Vector> gathered = (*handle)->gather_rows(placement.rows);
        if (!gathered) return std::move(gathered).error();
        piece = vector_into_column(*gathered);
      } else {
        const GatheredColumn& kept = std::get<GatheredColumn>(retained->second.columns[column]);
        BlockVector<uint64_t> positions;
        // The kept column holds just the rows that were candidates when the push ended, so rows
        // become positions in it: of kept rows 2, 5, 9, winners 5 and 9 are positions 1 and 2.
        // Later evictions can only shrink the set, so each winner is still found.
        for (const uint32_t row : placement.rows) positions.push_back(position_of(kept.rows, row, WINNERS_WERE_CANDIDATES));
        KernelResult<CellRef> taken = take_rows(kept.column.get(), positions);
        if (!taken) return EngineError(taken.error());
        piece = std::move(taken).value();
      }
      if (column >= parts.size()) stop_index_out_of_bounds(column, parts.size());
      parts[column].push_back(std::move(piece));
    }
    ctx.blocks_done.fetch_add(1, std::memory_order_relaxed);
  }
  if (by_morsel.empty()) ctx.blocks_done.fetch_add(1, std::memory_order_relaxed);

  std::vector<CellRef> columns;
  columns.reserve(spec.kinds.size());
  for (size_t column = 0; column < spec.kinds.size(); ++column) {
    // No piece was gathered in this case, so an empty cell of the declared kind gives the column
    // its type.
    if (winners.empty()) {
      columns.push_back(CellRef::adopt(alloc_cell(spec.kinds[column], Encoding::Plain, 0)));
      continue;
    }
    KernelResult<CellRef> joined = concat_columns(std::move(parts[column]));
    if (!joined) return EngineError(joined.error());
    // Pieces were joined in morsel order; this puts the rows into sort order, the same way for
    // each column so that rows stay aligned.
    KernelResult<CellRef> ordered = take_rows(joined->get(), permutation);
    if (!ordered) return EngineError(ordered.error());
    columns.push_back(std::move(ordered).value());
  }
  ctx.rows_out.fetch_add(winners.size(), std::memory_order_relaxed);
  return columns;
}

// Answers none when a key cannot be matched to a column, which is distinct from a held error: that
// one means a column's rows could not be taken. Where names repeat, a key means the first column
// of that name.
std::optional<Result<std::vector<CellRef>>> top_k_rows(std::span<const CellRef> columns,
                                                       std::span<const std::string> names,
                                                       std::span<const SortKey> keys, uint64_t offset,
                                                       uint64_t length) {
  if (!keys.empty() && names.empty()) return std::nullopt;
  std::vector<uint64_t> key_columns;
  for (const SortKey& key : keys) {
    const auto found = std::find(names.begin(), names.end(), key.name);
    const auto index = static_cast<uint64_t>(found - names.begin());
    if (found == names.end() || index >= columns.size()) return std::nullopt;
    key_columns.push_back(index);
  }
  const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
  const uint64_t keep = slice_end(offset, length, ~uint64_t{0});
  // Rows before the offset must be selected too, since they decide where the window starts.
  const uint64_t wanted = std::min(rows, keep);
  BlockVector<PreparedSortKey> prepared;
  for (size_t index = 0; index < keys.size(); ++index) {
    prepared.push_back({prepare_sort_key(columns[key_columns[index]].get()), keys[index].descending});
  }
  const BlockVector<uint64_t> first = select_first_rows(prepared, rows, wanted);
  // With 4 rows, offset 2 and length 3, wanted is 4 and the window is the last 2 of them. An
  // offset of 9 is clamped to 4 and gives an empty window, so neither the start nor the length
  // leaves the selected rows.
  const std::span<const uint64_t> window(first.data() + std::min(wanted, offset), wanted - std::min(wanted, offset));
  std::vector<CellRef> output;
  output.reserve(columns.size());
  for (const CellRef& column : columns) {
    KernelResult<CellRef> taken = take_rows(column.get(), window);
    if (!taken) return Result<std::vector<CellRef>>(EngineError(taken.error()));
    output.push_back(std::move(taken).value());
  }
  return Result<std::vector<CellRef>>(std::move(output));
}

}  // namespace tarvik
