/*
 * Groups rows whose key already arrives in ascending order, so no hash table is needed: a group is
 * a run of equal neighbouring keys. Each task's push cuts a batch into runs, appends the new keys
 * to its state, opens matching slots in the aggregate kernels and folds the inputs run by run. The
 * invariant tying this together is that slot g of each kernel belongs to key g of the same state.
 * The finish takes the states in row order, merges a group split between two tasks, copies the
 * slots into one set of arrays and builds the columns in parallel chunks. Data that breaks the
 * promised order, or holds a null key, ends the query with an error instead of giving split
 * groups.
 */
#include "pipeline/sinks/group_sorted.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "bitpack.h"
#include "builder.h"
#include "decode.h"
#include "encode_str.h"
#include "kernels/concat.h"
#include "pipeline/eval.h"
#include "pipeline/sinks/group.h"
#include "pool.h"

namespace tarvik {

// --- Aggregate input program ---------------------------------------------------------------------

AggInputProgram collect_agg_inputs(std::span<const AggSpec> aggs) {
  // Lays the inputs of all aggregates end to end and merges their programs into one, so a batch
  // evaluates them in a single call. For sum(a), corr(b, c), count(d) the map holds first = 0, 1
  // and 3, and the pair's second is 2.
  std::vector<const Program*> inputs;
  std::vector<AggInputSlots> map;
  map.reserve(aggs.size());
  // Must bind by reference: the addresses taken below point into `aggs` itself and are read by
  // merge_programs after the loop.
  for (const AggSpec& agg : aggs) {
    const uint64_t first = inputs.size();
    inputs.push_back(&agg.input);
    if (agg.second_input) inputs.push_back(&*agg.second_input);
    // For an unpaired aggregate first + 1 is the next aggregate's input, or past the end, so
    // `second` may be read only when `paired` is set.
    map.push_back({first, agg.second_input.has_value(), first + 1});
  }
  MergedPrograms merged = merge_programs(inputs);
  return {std::move(merged.program), std::move(merged.out_slots), std::move(map)};
}

// --- Fold kernels --------------------------------------------------------------------------------

namespace {

constexpr const char* TYPED_INPUT = "agg_input types the lane to the kernel";
constexpr const char* MERGEABLE = "sorted_kernels_ok admits only mergeable states";
constexpr const char* PAIR_STATE = "fold_pair only reaches pair accumulators";
constexpr const char* PAIR_INPUTS = "pair kernels take numeric inputs";
constexpr const char* KEY_FORMS = "the sorted route gates on int-laned or Sym8 text keys";
constexpr const char* SYM8_DOMAIN = "the gate proved a packed Sym8 domain";
constexpr const char* SHARED_ROW = "workers share one kernel row";

// Joins several lambdas into one overload set for std::visit. A state type with a lambda of its
// own picks that one; the generic lambda takes the rest.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The kinds allowed here must match the folds: all but Corr need a branch in fold_single_runs, and
// Corr goes through fold_pair_runs. They must also work with vec_agg_merge, because the finish
// joins a group that two tasks each hold a part of.
bool admitted(VecAggKind kind) {
  switch (kind) {
    case VecAggKind::Count:
    case VecAggKind::SumInt:
    case VecAggKind::SumFloat:
    case VecAggKind::Mean:
    case VecAggKind::Std:
    case VecAggKind::MinMaxInt:
    case VecAggKind::MinMaxFloat:
    case VecAggKind::Corr: return true;
    default: return false;
  }
}

// Calls body(slot, start, end) for run k of the batch, slot first_slot + k.
template <class Body>
void each_run(std::span<const uint32_t> starts, uint64_t rows, uint64_t first_slot, Body&& body) {
  // A run ends where the next one starts, and the last one ends at `rows`. With starts 0, 3, 4,
  // rows 6 and first_slot 9 the calls are (9, 0, 3), (10, 3, 4) and (11, 4, 6). The first start
  // need not be 0; fold_single uses that to fold a range from the middle of a batch.
  const size_t runs = starts.size();
  for (size_t k = 0; k < runs; ++k) {
    const uint64_t end = k + 1 < runs ? starts[k + 1] : rows;
    body(first_slot + k, starts[k], end);
  }
}

// Calls f(row) for every valid row of [start, end).
template <class F>
void each_valid(const uint8_t* valid, uint64_t start, uint64_t end, F&& f) {
  // A null pointer means that no row is null, which keeps the test out of the loop for such
  // inputs.
  if (valid == nullptr) {
    for (uint64_t row = start; row < end; ++row) f(row);
  } else {
    for (uint64_t row = start; row < end; ++row) {
      if (valid[row] != 0) f(row);
    }
  }
}

// The kernel's number of slots (each_array is not const; the arrays are only measured).
uint64_t slot_count(const SortedKernel& kernel) {
  return std::visit(
      [](const auto& state) {
        // Each array overwrites `size`, so the last one decides. This works because
        // open_group_slots grows all arrays of a kernel by the same count.
        uint64_t size = 0;
        const_cast<std::decay_t<decltype(state)>&>(state).each_array([&size](auto& values) { size = values.size(); });
        return size;
      },
      kernel.data);
}

// Adds in unsigned arithmetic, where overflow wraps; the same overflow on signed integers would be
// undefined behaviour.
int64_t wrapping_add(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + b); }

template <class Read>
void int_input(const Vector& vector, Read&& read) {
  // The reader helper calls `read` with an accessor fitting the vector's form, so the caller's
  // whole loop is compiled per form and the form is chosen once per batch, not per row. False
  // means that no accessor fits.
  if (!with_int_reader(vector, read)) stop_unreachable(TYPED_INPUT);
}
template <class Read>
void float_input(const Vector& vector, Read&& read) {
  if (!with_float_reader(vector, read)) stop_unreachable(TYPED_INPUT);
}
template <class Read>
void number_input(const Vector& vector, Read&& read, const char* message = TYPED_INPUT) {
  // Takes integer and float lanes alike, for the aggregates that compute in double whatever the
  // input's kind: means, deviations and pairs.
  if (!with_number_reader(vector, read)) stop_unreachable(message);
}

// The sum of rows [start, end) of a sequence, wrapping: n * s + d * (n * start + n (n - 1) / 2).
uint64_t sequence_sum(const SeqLanes& seq, uint64_t start, uint64_t end) {
  // With start 10, step 3 and rows [2, 5): n = 3, triangle = 3, so 3 * 10 + 3 * (3 * 2 + 3) = 57,
  // which is 16 + 19 + 22.
  const uint64_t n = end - start;
  // Halves whichever factor is even before multiplying. Halving the product instead would give a
  // wrong result once n * (n - 1) had wrapped.
  const uint64_t triangle = n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
  return n * static_cast<uint64_t>(seq.start) + static_cast<uint64_t>(seq.step) * (n * start + triangle);
}

void fold_sum_int(VecAggState::SumInt& s, const SortedInput& input, std::span<const uint32_t> starts, uint64_t rows,
                  uint64_t first_slot) {
  const Vector& vector = *input.vector;
  // The closed forms count all rows of a run, so they hold only when no row is null; with validity
  // bytes the general loop below has to look at each row.
  if (input.valid == nullptr) {
    // Constant time for a constant and a sequence.
    if (const auto* constant = vector.get_if<ConstLanes>(); constant != nullptr && constant->value.tag == ConstValue::Tag::Int) {
      const auto value = static_cast<uint64_t>(constant->value.integer);
      each_run(starts, rows, first_slot, [&](uint64_t g, uint64_t a, uint64_t b) { s.sums[g] = wrapping_add(s.sums[g], value * (b - a)); });
      return;
    }
    if (const auto* seq = vector.get_if<SeqLanes>()) {
      each_run(starts, rows, first_slot, [&](uint64_t g, uint64_t a, uint64_t b) { s.sums[g] = wrapping_add(s.sums[g], sequence_sum(*seq, a, b)); });
      return;
    }
  }
  int_input(vector, [&](auto lane) {
    each_run(starts, rows, first_slot, [&](uint64_t g, uint64_t a, uint64_t b) {
      // Starts from the slot's sum, so a group that began in an earlier batch goes on adding up.
      // The sum is kept unsigned for the wrap.
      auto sum = static_cast<uint64_t>(s.sums[g]);
      each_valid(input.valid, a, b, [&](uint64_t row) { sum += static_cast<uint64_t>(lane(row)); });
      s.sums[g] = static_cast<int64_t>(sum);
    });
  });
}

// The run's own count, mean and squared deviations from that mean (two passes over its values),
// combined into the slot's moments. A run of one repeated value has that value as its mean.
template <class Lane>
void fold_moments(VecAggState::Moments& s, uint64_t g, const uint8_t* valid, uint64_t a, uint64_t b, Lane lane) {
  // Takes the run as a small sample of its own and merges it into the slot, so a group spread over
  // several batches is combined from several partial results.
  uint64_t count = 0;
  double sum = 0.0;
  double first = 0.0;
  bool repeated = true;
  each_valid(valid, a, b, [&](uint64_t row) {
    const double x = lane(row);
    if (count == 0) {
      first = x;
    } else if (std::bit_cast<uint64_t>(x) != std::bit_cast<uint64_t>(first)) {
      repeated = false;
    }
    sum += x;
    ++count;
  });
  // A run of nulls leaves the slot untouched, and the division below never sees a zero count.
  if (count == 0) return;
  // Dividing the sum can miss a repeated value by rounding: 0.1 three times sums to
  // 0.30000000000000004, and a third of that is not 0.1. Taking the value itself gives a deviation
  // of exactly zero.
  const double mean = repeated ? first : sum / static_cast<double>(count);
  // A repeated value deviates by nothing (by NaN when it is NaN or infinite, as a second pass would).
  double m2 = first - first;
  if (!repeated) {
    m2 = 0.0;
    each_valid(valid, a, b, [&](uint64_t row) {
      const double d = lane(row) - mean;
      m2 += d * d;
    });
  }
  merge_moments(s, g, count, mean, m2);
}

template <class State, class Lane, class Skip>
void fold_kept_runs(State& s, const uint8_t* valid, std::span<const uint32_t> starts, uint64_t rows,
                    uint64_t first_slot, Lane lane, Skip skip) {
  // Keeps the smallest or largest value of each run, starting from what the slot already holds, so
  // a continued group is compared with its earlier batches. `seen` tells an empty slot from one
  // that holds a value; without it the initial content would take part in the comparison.
  each_run(starts, rows, first_slot, [&](uint64_t g, uint64_t a, uint64_t b) {
    bool held = s.seen[g] != 0;
    auto value = s.values[g];
    each_valid(valid, a, b, [&](uint64_t row) {
      const auto x = lane(row);
      if (skip(x)) return;
      // Both comparisons are strict, so of equal values the first one met stays.
      if (!held || (s.is_min ? x < value : value < x)) {
        value = x;
        held = true;
      }
    });
    // A run whose rows are all null or skipped leaves an unseen slot unseen.
    if (held) {
      s.values[g] = value;
      s.seen[g] = 1;
    }
  });
}

}  // namespace

SortedKernel sorted_kernel_new(AggKernel kernel) {
  // The range is tested before the cast, so `admitted` is given only numbers below
  // VEC_AGG_KIND_COUNT. Just the lowest bit of the flag is passed on.
  if (kernel.kind >= VEC_AGG_KIND_COUNT || !admitted(static_cast<VecAggKind>(kernel.kind))) stop_unreachable(MERGEABLE);
  return vec_agg_state_new({kernel.kind, static_cast<uint8_t>(kernel.flag & 1)});
}

void open_group_slots(SortedKernel& kernel, uint64_t count) {
  // Grows all arrays of the state by `count`, appended after the open slots, whose contents stay.
  // Slots have to be open before a fold writes to them, as the folds index without growing.
  std::visit([count](auto& state) { state.each_array([count](auto& values) { values.resize(values.size() + count); }); },
             kernel.data);
}

SortedInput sorted_input(const Vector& vector, uint64_t rows, BlockVector<uint8_t>& scratch) {
  SortedInput input;
  // The result borrows: it points at `vector`, and its validity may lie in `scratch`. Both must
  // outlive the folds, and two inputs in use at once need two scratch buffers.
  input.vector = &vector;
  input.all_null = all_null(vector);
  input.valid = lane_validity(vector, rows, scratch);
  return input;
}

void fold_single_runs(SortedKernel& kernel, const SortedInput& input, std::span<const uint32_t> starts, uint64_t rows,
                      uint64_t first_slot) {
  // Folds one batch of a one-input aggregate, run k into slot first_slot + k. A Corr state needs
  // two inputs and is refused here.
  if (std::holds_alternative<VecAggState::Corr>(kernel.data)) stop_unreachable(TYPED_INPUT);
  // Nulls change no aggregate, so an input without a value leaves the slots as they were opened.
  // The slots still exist, which keeps them in step with the keys.
  if (input.all_null || starts.empty()) return;
  const Vector& vector = *input.vector;
  const uint8_t* valid = input.valid;
  std::visit(
      Overloaded{
          [&](VecAggState::Count& s) {
            each_run(starts, rows, first_slot, [&](uint64_t g, uint64_t a, uint64_t b) {
              // Count needs no lane reader, as it never looks at the values: without validity
              // bytes the length of the run is the count, otherwise the nonzero bytes are counted.
              if (valid == nullptr) {
                s.counts[g] += b - a;
                return;
              }
              uint64_t count = 0;
              for (uint64_t row = a; row < b; ++row) count += valid[row] != 0 ? 1 : 0;
              s.counts[g] += count;
            });
          },
          [&](VecAggState::SumInt& s) { fold_sum_int(s, input, starts, rows, first_slot); },
          [&](VecAggState::SumFloat& s) {
            float_input(vector, [&](auto lane) {
              each_run(starts, rows, first_slot, [&](uint64_t g, uint64_t a, uint64_t b) {
                // Going on from the slot's own sum, not adding a partial sum per batch, keeps the
                // additions of one task in row order. Float rounding depends on that order, so
                // where the batches are cut does not alter a task's sum.
                double sum = s.sums[g];
                each_valid(valid, a, b, [&](uint64_t row) { sum += lane(row); });
                s.sums[g] = sum;
              });
            });
          },
          [&](VecAggState::Mean& s) {
            number_input(vector, [&](auto lane) {
              each_run(starts, rows, first_slot, [&](uint64_t g, uint64_t a, uint64_t b) {
                double sum = s.sums[g];
                // The count covers valid rows only, so nulls do not pull the mean towards zero.
                uint64_t count = 0;
                each_valid(valid, a, b, [&](uint64_t row) {
                  sum += lane(row);
                  ++count;
                });
                s.sums[g] = sum;
                s.counts[g] += count;
              });
            });
          },
          [&](VecAggState::Std& s) {
            number_input(vector, [&](auto lane) {
              each_run(starts, rows, first_slot,
                       [&](uint64_t g, uint64_t a, uint64_t b) { fold_moments(s, g, valid, a, b, lane); });
            });
          },
          [&](VecAggState::MinMaxInt& s) {
            int_input(vector, [&](auto lane) {
              fold_kept_runs(s, valid, starts, rows, first_slot, lane, [](int64_t) { return false; });
            });
          },
          [&](VecAggState::MinMaxFloat& s) {
            float_input(vector, [&](auto lane) {
              // NaN is skipped: every comparison with it is false, so a NaN taken as the first
              // value could never be replaced.
              fold_kept_runs(s, valid, starts, rows, first_slot, lane, [](double x) { return std::isnan(x); });
            });
          },
          [&](auto&) { stop_unreachable(MERGEABLE); },
      },
      kernel.data);
}

void fold_pair_runs(SortedKernel& kernel, const SortedInput& x, const SortedInput& y, std::span<const uint32_t> starts,
                    uint64_t rows, uint64_t first_slot) {
  // The two-input counterpart of fold_single_runs, for Corr states only. It gathers the row count
  // and five sums from which a correlation can be computed.
  auto* s = std::get_if<VecAggState::Corr>(&kernel.data);
  if (s == nullptr) stop_unreachable(PAIR_STATE);
  if (x.all_null || y.all_null || starts.empty()) return;
  const uint8_t* x_valid = x.valid;
  const uint8_t* y_valid = y.valid;
  // One loop per pair of input forms (and frame-of-reference width), chosen once per batch.
  number_input(
      *x.vector,
      [&](auto x_lane) {
        number_input(
            *y.vector,
            [&](auto y_lane) {
              each_run(starts, rows, first_slot, [&](uint64_t g, uint64_t a, uint64_t b) {
                // The totals live in locals during the run and go back to the slot once at its
                // end, so the inner loop does not store to six arrays per row.
                uint64_t n = s->n[g];
                double sx = s->sum_x[g], sy = s->sum_y[g], sxy = s->sum_xy[g], sxx = s->sum_xx[g], syy = s->sum_yy[g];
                for (uint64_t row = a; row < b; ++row) {
                  // A row counts only when both sides are present. Dropping it from one side alone
                  // would leave n and the sums describing different rows. The pair (2, 3) adds 1
                  // to n and 2, 3, 6, 4, 9 to the sums in the order below.
                  if ((x_valid != nullptr && x_valid[row] == 0) || (y_valid != nullptr && y_valid[row] == 0)) continue;
                  const double u = x_lane(row), v = y_lane(row);
                  ++n;
                  sx += u;
                  sy += v;
                  sxy += u * v;
                  sxx += u * u;
                  syy += v * v;
                }
                s->n[g] = n;
                s->sum_x[g] = sx;
                s->sum_y[g] = sy;
                s->sum_xy[g] = sxy;
                s->sum_xx[g] = sxx;
                s->sum_yy[g] = syy;
              });
            },
            PAIR_INPUTS);
      },
      PAIR_INPUTS);
}

void fold_single(SortedKernel& kernel, const SortedInput& input, uint64_t start, uint64_t end) {
  // Folds the rows [start, end) into the last open slot, as a batch of a single run.
  if (std::holds_alternative<VecAggState::Corr>(kernel.data)) stop_unreachable(TYPED_INPUT);
  if (start >= end) return;
  const uint64_t groups = slot_count(kernel);
  if (groups == 0) stop_index_out_of_bounds(0, 0);
  const auto run = static_cast<uint32_t>(start);
  // Passing `end` as the row count makes each_run close the only run there, so rows after it are
  // not read.
  fold_single_runs(kernel, input, std::span(&run, 1), end, groups - 1);
}

void fold_pair(SortedKernel& kernel, const SortedInput& x, const SortedInput& y, uint64_t start, uint64_t end) {
  auto* s = std::get_if<VecAggState::Corr>(&kernel.data);
  if (s == nullptr) stop_unreachable(PAIR_STATE);
  if (start >= end) return;
  const uint64_t groups = s->n.size();
  // Row numbers inside a batch are held in 32 bits, here as in the run starts, so a batch may not
  // have more rows than that can number.
  const uint32_t run = static_cast<uint32_t>(start);
  if (groups == 0) {
    // Without an open slot only a run without a complete pair passes.
    SortedKernel probe = vec_agg_state_new({static_cast<uint8_t>(VecAggKind::Corr), 0});
    // The scratch kernel gets one slot and folds the range into it; its n then tells whether a row
    // had both values. Nothing of it reaches `kernel`.
    open_group_slot(probe);
    fold_pair_runs(probe, x, y, std::span(&run, 1), end, 0);
    if (std::get<VecAggState::Corr>(probe.data).n[0] != 0) stop_index_out_of_bounds(0, 0);
    return;
  }
  fold_pair_runs(kernel, x, y, std::span(&run, 1), end, groups - 1);
}

// --- Runs of equal keys --------------------------------------------------------------------------

namespace {

// Starts a run at row 0 and at every row whose word differs from the previous row's.
struct RunCut {
  // Writes into the caller's lists: starts[k] is the first row of run k and keys[k] its word.
  // `begin` has to come before `at`, and rows must be given in ascending order, since only the
  // last run's word is compared.
  SortedKeyRuns& runs;
  uint64_t previous = 0;

  void begin(uint64_t word) {
    runs.starts.push_back(0);
    runs.keys.push_back(word);
    previous = word;
  }
  void at(uint64_t row, uint64_t word) {
    if (word == previous) return;
    runs.starts.push_back(static_cast<uint32_t>(row));
    runs.keys.push_back(word);
    previous = word;
  }
};

template <class Word>
void cut_rows(RunCut& cut, uint64_t rows, Word word) {
  // Reads row 0 without a test, so `rows` must be at least 1; find_key_runs returns early for an
  // empty batch.
  cut.begin(word(0));
  for (uint64_t row = 1; row < rows; ++row) cut.at(row, word(row));
}

uint64_t text_word(std::string_view text) {
  // Text keys are compared and kept as one 64-bit word. A string that cannot be packed into one
  // stops the program, because cutting it short could merge different keys.
  const std::optional<uint64_t> word = pack_short_str(text);
  if (!word) stop(SYM8_DOMAIN);
  return *word;
}

void require_lanes(uint64_t lanes, uint64_t rows) {
  // Checks the length once so the loops need no test per row. More lanes than rows are fine; the
  // rest is not read. `rows` must not be 0, or rows - 1 would wrap.
  if (lanes < rows) stop_index_out_of_bounds(rows - 1, lanes);
}

// A Sym8For cell's words: base + offset, the offsets unpacked in the cut's own loop.
void cut_sym8for(RunCut& cut, const Cell* cell, uint64_t rows) {
  const Sym8ForFrame frame = read_sym8for_frame(cell);
  // A width of zero bits means that all offsets are 0, so the whole cell is one run of the base
  // word and there is nothing to unpack.
  if (frame.width == 0) {
    cut.begin(frame.base);
    return;
  }
  // The callback gets only the offset, so the row is counted here. Base 100 with offsets 0, 0, 5
  // gives the words 100, 100, 105, hence starts 0, 2 and keys 100, 105.
  uint64_t row = 0;
  unpack_bits_each(frame.packed, frame.width, static_cast<size_t>(rows), [&](uint64_t offset) {
    const uint64_t word = frame.base + offset;
    if (row == 0) {
      cut.begin(word);
    } else {
      cut.at(row, word);
    }
    ++row;
  });
}

void cut_sym8(RunCut& cut, const Sym8Lanes& form, uint64_t rows) {
  if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&form.words)) {
    require_lanes(owned->size(), rows);
    const uint64_t* words = owned->data();
    cut_rows(cut, rows, [words](uint64_t row) { return words[row]; });
    return;
  }
  const Cell* cell = std::get<CellRef>(form.words).get();
  require_lanes(cell->lanes, rows);
  if (cell->encoding == Encoding::Sym8For) return cut_sym8for(cut, cell, rows);
  if (cell->encoding != Encoding::Sym8) stop("valid encoding");
  // The lane count alone does not prove that the bytes are there, so the payload's length is
  // tested before the loop reads 8 bytes per row.
  if (cell->payload_len < rows * 8) stop_slice_end(rows * 8, cell->payload_len);
  const uint8_t* payload = cell->payload;
  cut_rows(cut, rows, [payload](uint64_t row) {
    uint64_t word;
    // The payload is a plain byte pointer; copying the word avoids any demand on its alignment.
    std::memcpy(&word, payload + row * 8, sizeof word);
    return word;
  });
}

}  // namespace

void find_key_runs(const Vector& key, uint64_t rows, SortedKeyRuns& runs) {
  // Clears and refills the caller's lists, so their memory serves batch after batch. Each lane
  // form has its own branch to cut runs with as little decoding as it allows. Nulls are not looked
  // for here: push refuses null keys first, and a null text row would otherwise pass as an empty
  // string.
  runs.starts.clear();
  runs.keys.clear();
  if (rows == 0) return;
  RunCut cut{runs};
  switch (key.form()) {
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(key.lanes).value;
      if (value.tag == ConstValue::Tag::Int) return cut.begin(static_cast<uint64_t>(value.integer));
      if (value.tag == ConstValue::Tag::Str) return cut.begin(text_word(*value.text));
      stop_unreachable(KEY_FORMS);
    }
    case LaneForm::Seq: {
      const SeqLanes& seq = std::get<SeqLanes>(key.lanes);
      // Step 0 repeats one value, a single run. Any other step changes the value on each row:
      // start 7, step 2 and 3 rows give keys 7, 9, 11 at starts 0, 1, 2. A negative step is cut
      // the same way and left to the order check in push.
      if (seq.step == 0) return cut.begin(static_cast<uint64_t>(seq.start));
      // Every row is a run of its own; no value needs reading to know it.
      runs.starts.resize(rows);
      runs.keys.resize(rows);
      uint64_t word = static_cast<uint64_t>(seq.start);
      for (uint64_t row = 0; row < rows; ++row, word += static_cast<uint64_t>(seq.step)) {
        runs.starts[row] = static_cast<uint32_t>(row);
        runs.keys[row] = word;
      }
      return;
    }
    case LaneForm::For: {
      // Offsets are compared as they are; the base is added to a run's first offset only.
      const ForLanes& form = std::get<ForLanes>(key.lanes);
      const auto base = static_cast<uint64_t>(form.base);
      std::visit(
          [&](const auto& offsets) {
            require_lanes(offsets.size(), rows);
            runs.starts.push_back(0);
            runs.keys.push_back(base + offsets[0]);
            for (uint64_t row = 1; row < rows; ++row) {
              // Rows share one base, so equal offsets mean equal values. Base 1000 with offsets 3,
              // 3, 4 gives starts 0, 2 and keys 1003, 1004.
              if (offsets[row] == offsets[row - 1]) continue;
              runs.starts.push_back(static_cast<uint32_t>(row));
              runs.keys.push_back(base + offsets[row]);
            }
          },
          form.offsets.lanes);
      return;
    }
    case LaneForm::Delta: {
      // A delta value builds on those before it, so the rows are decoded into a list first and
      // then compared.
      const BlockVector<int64_t> values = collect_delta_values(std::get<DeltaLanes>(key.lanes), 0, rows);
      require_lanes(values.size(), rows);
      return cut_rows(cut, rows, [&values](uint64_t row) { return static_cast<uint64_t>(values[row]); });
    }
    case LaneForm::Rle: {
      // One run per stored run; neighbours of one value make one run.
      const RleLanes& form = std::get<RleLanes>(key.lanes);
      const size_t stored = std::min(form.values.size(), form.ends.size());
      if (stored == 0) stop_index_out_of_bounds(0, 0);
      cut.begin(static_cast<uint64_t>(form.values[0]));
      for (size_t run = 1; run < stored; ++run) {
        // A stored run starts where the one before it ends. Values 5, 5, 8 with ends 2, 4, 6 give
        // starts 0, 4 and keys 5, 8, because the second 5 continues the run.
        const uint64_t start = form.ends[run - 1];
        // The stored runs may reach past the batch; those starting at or after `rows` hold none of
        // its rows.
        if (start >= rows) break;
        if (start < runs.starts.back()) stop_unreachable("run ends ascend");
        cut.at(start, static_cast<uint64_t>(form.values[run]));
      }
      return;
    }
    case LaneForm::Views: {
      const StrViews& views = std::get<ViewsLanes>(key.lanes).views;
      require_lanes(views.rows(), rows);
      return cut_rows(cut, rows, [&views](uint64_t row) {
        const StrView& view = views.views[row];
        // A word has room for 8 bytes, so a longer string is refused before it is packed.
        if (view.length > 8) stop_index_out_of_bounds(view.length, 8);
        return text_word(view.text().value_or(std::string_view()));
      });
    }
    case LaneForm::Sym8: return cut_sym8(cut, std::get<Sym8Lanes>(key.lanes), rows);
    case LaneForm::DictStr: {
      // Codes name dictionary entries; two codes of equal words continue a run.
      const DictStrLanes& form = std::get<DictStrLanes>(key.lanes);
      const StrViews& entries = std::get<ViewsLanes>(form.dictionary->lanes).views;
      require_lanes(form.codes.size(), rows);
      const auto entry_word = [&entries](uint32_t code) {
        if (code >= entries.views.size()) stop_index_out_of_bounds(code, entries.views.size());
        const StrView& view = entries.views[code];
        if (view.length > 8) stop_index_out_of_bounds(view.length, 8);
        return text_word(view.text().value_or(std::string_view()));
      };
      cut.begin(entry_word(form.codes[0]));
      for (uint64_t row = 1; row < rows; ++row) {
        // Equal neighbouring codes need no lookup. Different codes may still name equal text, so
        // `at` compares the words: codes 4, 4, 7 where entries 4 and 7 are the same string stay
        // one run.
        if (form.codes[row] != form.codes[row - 1]) cut.at(row, entry_word(form.codes[row]));
      }
      return;
    }
    case LaneForm::Int:
    case LaneForm::DictInt: {
      require_lanes(lane_count(key), rows);
      if (!with_int_reader(key, [&](auto lane) { cut_rows(cut, rows, [&lane](uint64_t row) { return static_cast<uint64_t>(lane(row)); }); })) {
        stop_unreachable(KEY_FORMS);
      }
      return;
    }
    default: stop_unreachable(KEY_FORMS);
  }
}

// --- The sink ------------------------------------------------------------------------------------

namespace {

// Key order: signed for the integer kinds, by unsigned word (byte order of the strings) for text.
bool key_below(Kind kind, uint64_t a, uint64_t b) {
  // Words are stored unsigned whatever the kind. Read as unsigned, -1 would be the largest key, so
  // integer kinds are cast back before comparing.
  if (kind == Kind::Str) return a < b;
  return static_cast<int64_t>(a) < static_cast<int64_t>(b);
}

// Whether a row of the key is null: the source promised none.
bool has_null_key(const Vector& key, uint64_t rows) {
  // An all-null key is caught first, as it need not carry validity bytes; after that, a key
  // without such bytes has no nulls.
  if (all_null(key)) return true;
  if (!key.validity) return false;
  const uint64_t checked = std::min<uint64_t>(rows, key.validity->size());
  for (uint64_t row = 0; row < checked; ++row) {
    if ((*key.validity)[row] == 0) return true;
  }
  return false;
}

// Whether the batch's run keys ascend strictly and the first is not below the state's last key:
// one comparison per run.
bool keys_ascend(Kind kind, const BlockVector<uint64_t>& held, const BlockVector<uint64_t>& keys) {
  // Equality with the last held key is allowed, since a group may go on in the next batch. `keys`
  // must not be empty, which holds for any batch with rows.
  if (!held.empty() && key_below(kind, keys.front(), held.back())) return false;
  for (size_t run = 1; run < keys.size(); ++run) {
    // Strict inside the batch, because equal neighbours are already one run. The keys 3, 5, 3 fail
    // at the third run, where a second group for 3 would otherwise open.
    if (!key_below(kind, keys[run - 1], keys[run])) return false;
  }
  return true;
}

}  // namespace

SortedGroupState group_sorted_sink_new_local(const SortedGroupPlan& plan) {
  SortedGroupState state;
  state.inputs = collect_agg_inputs(plan.aggs);
  state.kernels.reserve(plan.kernels.size());
  // The kernels follow the plan's order in every state, which lets the finish merge and gather
  // them by index.
  for (const AggKernel& kernel : plan.kernels) state.kernels.push_back(sorted_kernel_new(kernel));
  return state;
}

Result<void> group_sorted_sink_push(const SortedGroupPlan& plan, SortedGroupState& state, Batch batch) {
  // The selection comes first: the row count read next, the key and the inputs must all speak of
  // the same remaining rows.
  if (Result<void> selected = apply_batch_selection(batch); !selected) return selected;
  const uint64_t n = batch.rows;
  if (n == 0) return {};
  OpCounters& counters = *plan.op_counters;
  {
    Result<VectorRef> key = eval_program_out_slot(plan.key, batch.columns, n, counters);
    if (!key) return std::move(key).error();
    // Keys that the source's order flags promised but the data breaks fail here, before they
    // could split or merge groups.
    if (has_null_key(**key, n)) return EngineError::format(UNSORTED_KEYS);
    // The runs keep copies of the key words, so the evaluated key can be dropped at the end of
    // this block, before the inputs are evaluated.
    find_key_runs(**key, n, state.runs);
    if (!keys_ascend(plan.key_kind, state.keys, state.runs.keys)) return EngineError::format(UNSORTED_KEYS);
  }
  const SortedKeyRuns& runs = state.runs;
  // Both values must be taken before the insert below changes the keys. With keys 3, 5 held and
  // runs 5, 8, 9 the batch continues group 5: the keys become 3, 5, 8, 9, first_slot is 1 and two
  // slots are opened, so the runs fold into slots 1, 2 and 3.
  const bool continues = !state.keys.empty() && state.keys.back() == runs.keys.front();
  const uint64_t groups_before = state.keys.size();
  state.keys.insert(state.keys.end(), runs.keys.begin() + (continues ? 1 : 0), runs.keys.end());

  // The results come back in the order of the requested slots, which is the order
  // collect_agg_inputs numbered them in, so the map's positions index them directly.
  Result<std::vector<VectorRef>> inputs =
      eval_program_requested_slots(state.inputs.program, batch.columns, n, counters, state.inputs.out_slots);
  if (!inputs) return std::move(inputs).error();
  const uint64_t first_slot = continues ? groups_before - 1 : groups_before;
  const uint64_t opened = runs.starts.size() - (continues ? 1 : 0);
  const std::span<const uint32_t> starts(runs.starts.data(), runs.starts.size());
  for (size_t agg = 0; agg < state.inputs.map.size(); ++agg) {
    if (agg >= state.kernels.size()) stop_index_out_of_bounds(agg, state.kernels.size());
    const AggInputSlots& slots = state.inputs.map[agg];
    SortedKernel& kernel = state.kernels[agg];
    // Opened for each aggregate before the folds look at the input, even if it turns out all null;
    // otherwise this kernel would fall behind the keys and later groups would land in wrong slots.
    open_group_slots(kernel, opened);
    const SortedInput x = sorted_input(*(*inputs)[slots.first], n, state.valid_x);
    if (slots.paired) {
      // Uses the second scratch buffer, because the validity of x may still lie in the first.
      const SortedInput y = sorted_input(*(*inputs)[slots.second], n, state.valid_y);
      fold_pair_runs(kernel, x, y, starts, n, first_slot);
    } else {
      fold_single_runs(kernel, x, starts, n, first_slot);
    }
  }
  return {};
}

// --- Finish --------------------------------------------------------------------------------------

namespace {

// A state that gives result rows, and how many of its leading groups went into an earlier state.
struct StateSpan {
  uint64_t state;
  uint64_t skip;
};

// Appends slots `skip`.. of every per-group array of `source` to the same array of `target`.
void append_slots(SortedKernel& target, const SortedKernel& source, uint64_t skip) {
  // Only arrays are appended. Settings outside them, such as is_min, come from the target, which
  // the finish makes from the same plan entry.
  if (target.data.index() != source.data.index()) stop_unreachable(SHARED_ROW);
  std::visit(
      [&](auto& out) {
        using State = std::decay_t<decltype(out)>;
        // each_array is not const; the source's arrays are only read.
        auto& in = const_cast<State&>(std::get<State>(source.data));
        size_t index = 0;
        out.each_array([&](auto& to) {
          size_t position = 0;
          // Walks the source's arrays for each target array and acts only on the one at the same
          // position, so for Mean sums go to sums and counts to counts. The type test is there
          // because the generic lambda is compiled for all pairs of array types.
          in.each_array([&](auto& from) {
            if (position++ != index) return;
            if constexpr (std::is_same_v<std::decay_t<decltype(to)>, std::decay_t<decltype(from)>>) {
              if (skip > from.size()) stop_index_out_of_bounds(skip, from.size());
              to.insert(to.end(), from.begin() + static_cast<ptrdiff_t>(skip), from.end());
            }
          });
          ++index;
        });
      },
      target.data);
}

// Runs body(task) on `tasks` tasks: inline for one, else on the worker pool.
template <class Body>
void run_pass(uint64_t tasks, Body&& body) {
  // Must not return before all tasks are done: the bodies capture the finish's locals by
  // reference, and the step after a pass reads or frees what the tasks used.
  if (tasks <= 1) {
    body(0);
  } else {
    run_pool_tasks(tasks, [&body](uint64_t task) { body(task); });
  }
}

// The key column's rows [start, end): Sym8 blocks of BLOCK_LANES words for text, else an Int
// column of the key's kind.
CellRef key_piece(Kind kind, const BlockVector<uint64_t>& keys, uint64_t start, uint64_t end) {
  const uint64_t n = end - start;
  if (kind != Kind::Str) {
    IntBuilder builder = new_int_builder(kind, n);
    // int64_t may alias its unsigned counterpart, so the words are handed over without a copy into
    // another list. No validity is given, as push let no null key in.
    extend_int_builder(builder, reinterpret_cast<const int64_t*>(keys.data() + start), n, std::nullopt);
    return build_int_vector(std::move(builder));
  }
  std::vector<CellRef> blocks;
  for (uint64_t at = start; at < end; at += BLOCK_LANES) {
    const uint64_t lanes = std::min<uint64_t>(BLOCK_LANES, end - at);
    blocks.push_back(encode_str_sym8(std::span(keys.data() + at, lanes), BlockMask()));
  }
  // One block needs no directory around it.
  if (blocks.size() == 1) return std::move(blocks.front());
  std::vector<Cell*> children;
  bool nulls = false;
  for (CellRef& block : blocks) {
    nulls = nulls || (block->attrs & HAS_NULLS) != 0;
    // Detaching gives up ownership of the block, and the adopted directory takes it over.
    children.push_back(block.detach());
  }
  return CellRef::adopt(make_directory(Kind::Str, children, n, nulls));
}

}  // namespace

Result<std::vector<CellRef>> group_sorted_sink_finish(const QueryContext& context, const SortedGroupPlan& plan,
                                                      BlockVector<SortedGroupState> states, uint64_t workers) {
  // Cancellation is tested once, before any merging starts.
  if (context.cancelled()) return EngineError::cancelled();

  // Stitch: a state's first group continues the previous non-empty state's last one when their keys
  // are equal; a state whose only group was stitched gives no rows.
  std::vector<StateSpan> spans;
  SortedGroupState* previous = nullptr;
  for (uint64_t index = 0; index < states.size(); ++index) {
    SortedGroupState& state = states[index];
    if (state.keys.empty()) continue;
    uint64_t skip = 0;
    if (previous != nullptr) {
      const uint64_t last = previous->keys.back();
      const uint64_t first = state.keys.front();
      // The states have to come in the order of the rows they read. A first key below the last one
      // seen means that the data is not sorted across tasks, which no single push could notice.
      if (key_below(plan.key_kind, first, last)) return EngineError::format(UNSORTED_KEYS);
      if (first == last) {
        const size_t kernels = std::min(previous->kernels.size(), state.kernels.size());
        for (size_t agg = 0; agg < kernels; ++agg) {
          SortedKernel& into = previous->kernels[agg];
          if (into.data.index() != state.kernels[agg].data.index()) stop_unreachable(SHARED_ROW);
          // The group to continue is the previous state's last slot, and its other half is slot 0
          // of this state.
          const auto to = static_cast<uint32_t>(slot_count(into) - 1);
          const uint32_t from = 0;
          vec_agg_merge(into, std::span(&to, 1), state.kernels[agg], std::span(&from, 1));
        }
        skip = 1;
      }
    }
    // `previous` moves on only to a state that gives rows. Moving to a fully stitched one would
    // send the next merge into a slot that is never output.
    if (skip < state.keys.size()) {
      spans.push_back({index, skip});
      previous = &state;
    }
  }
  uint64_t total = 0;
  for (const StateSpan& span : spans) total += states[span.state].keys.size() - span.skip;
  if (total == 0) return empty_group_columns(std::span(&plan.key_kind, 1), plan.result_kinds);

  // Zero workers count as one, so the passes below still run.
  const uint64_t pool_workers = std::max<uint64_t>(workers, 1);
  const uint64_t columns = plan.kernels.size() + 1;

  // Gather: one work item per result column, claimed in turn.
  BlockVector<uint64_t> out_keys;
  out_keys.reserve(total);
  BlockVector<SortedKernel> out_kernels;
  out_kernels.reserve(plan.kernels.size());
  for (const AggKernel& kernel : plan.kernels) {
    out_kernels.push_back(sorted_kernel_new(kernel));
    // The final size is known, so each array is allocated once and the appends do not move it.
    std::visit([total](auto& state) { state.each_array([total](auto& values) { values.reserve(total); }); },
               out_kernels.back().data);
  }
  std::atomic<uint64_t> next_target{0};
  run_pass(std::min(columns, pool_workers), [&](uint64_t) {
    // The shared counter gives each column to exactly one task, so no two tasks write the same
    // array and no lock is needed. Spans are walked in the same order for each column, which keeps
    // key and aggregates of a group in the same row.
    for (uint64_t target = next_target.fetch_add(1); target < columns; target = next_target.fetch_add(1)) {
      for (const StateSpan& span : spans) {
        const SortedGroupState& state = states[span.state];
        if (target == 0) {
          out_keys.insert(out_keys.end(), state.keys.begin() + static_cast<ptrdiff_t>(span.skip), state.keys.end());
          continue;
        }
        const uint64_t agg = target - 1;
        if (agg >= state.kernels.size()) stop_index_out_of_bounds(agg, state.kernels.size());
        append_slots(out_kernels[agg], state.kernels[agg], span.skip);
      }
    }
  });
  // All needed slots are copied out by now, so the tasks' states are freed before the columns take
  // up memory. The spans may not be used after this.
  states.clear();

  // Build: one unit per column and SORTED_UNIT_ROWS result rows, all columns of a chunk in turn.
  const uint64_t chunks = (total + SORTED_UNIT_ROWS - 1) / SORTED_UNIT_ROWS;
  const uint64_t units = columns * chunks;
  // Sized in advance: each task writes only the elements of the units it claimed, and the list
  // never moves under the others.
  std::vector<CellRef> pieces(units);
  std::atomic<uint64_t> next_unit{0};
  run_pass(std::min(units, pool_workers), [&](uint64_t) {
    for (uint64_t unit = next_unit.fetch_add(1); unit < units; unit = next_unit.fetch_add(1)) {
      const uint64_t chunk = unit / columns;
      const uint64_t column = unit % columns;
      const uint64_t start = chunk * SORTED_UNIT_ROWS;
      const uint64_t end = std::min(start + SORTED_UNIT_ROWS, total);
      // Column 0 is the key, so aggregate columns are shifted by one against the kernels and the
      // result kinds.
      pieces[unit] = column == 0 ? key_piece(plan.key_kind, out_keys, start, end)
                                 : vec_agg_column(out_kernels[column - 1], plan.result_kinds[column - 1], start, end);
    }
  });

  std::vector<CellRef> result;
  result.reserve(columns);
  for (uint64_t column = 0; column < columns; ++column) {
    std::vector<CellRef> parts;
    parts.reserve(chunks);
    for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
      // The same numbering as in the build, read the other way: chunk 1 of column 2 among 4
      // columns is piece 6. Taking the chunks in ascending order restores the group order.
      CellRef& piece = pieces[chunk * columns + column];
      if (!piece) stop("every unit sealed");
      parts.push_back(std::move(piece));
    }
    Result<CellRef> joined = concat_columns(std::move(parts));
    if (!joined) return std::move(joined).error();
    result.push_back(std::move(joined).value());
  }
  return result;
}

Result<std::vector<CellRef>> run_pipeline_group_sorted(Source& source, StepContext& step_context,
                                                       QueryContext& context, uint64_t workers,
                                                       const SortedGroupPlan& plan) {
  // Connects the three steps to the row sink driver: one state per task, a push per batch, and one
  // finish over all states. The plan and the context are captured by reference, so both must
  // outlive the run.
  return run_row_sink_pipeline<SortedGroupState>(
      source, step_context, context, workers, [&plan] { return group_sorted_sink_new_local(plan); },
      [&plan](SortedGroupState& state, Batch batch) { return group_sorted_sink_push(plan, state, std::move(batch)); },
      [&plan, &context, workers](BlockVector<SortedGroupState> states) {
        return group_sorted_sink_finish(context, plan, std::move(states), workers);
      });
}

}  // namespace tarvik
