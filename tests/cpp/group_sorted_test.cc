// The sorted group-by sink: its fold kernels against a row-by-row model over every input form, the
// runs it cuts per key form, the stitch of groups across task states, its build units and the order
// check of its push.
#include "pipeline/sinks/group_sorted.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "decode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "flatten.h"
#include "program_fixtures.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::word_of;
using Valid = std::vector<uint8_t>;

// Lets the tests spell values as plain braced lists. The lane types are built from BlockVector, so
// the values are copied across one by one.
template <class T>
BlockVector<T> block(std::vector<T> values) {
  return BlockVector<T>(values.begin(), values.end());
}

// An empty list leaves validity unset, which the rows read as having no holes. Otherwise the list
// needs one byte per row, where 1 marks a valid row and 0 a null one.
Vector vector_with_valid(Lanes lanes, Kind kind, Valid valid = {}) {
  Vector vector{std::move(lanes), std::nullopt, kind};
  if (!valid.empty()) vector.validity = block(valid);
  return vector;
}

// --- Inputs in every form, and their rows as the model reads them ---------------------------------

struct NamedVector {
  std::string name;
  Vector vector;
};

// The lists in both form builders are written out for exactly 12 rows, and the run ends finish at
// 12. Changing this number means rewriting them all, together with the split at row 5 in
// fold_twice.
constexpr uint64_t GROUP_ROWS = 12;

std::vector<NamedVector> int_forms() {
  // The holes sit at rows 2, 6 and 7. Row 2 falls in the first part of fold_twice and the other
  // two in the second, so both folds meet nulls.
  const Valid holes = {1, 1, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1};
  std::vector<NamedVector> forms;
  forms.push_back({"lanes", vector_with_valid(IntLanes{block<int64_t>({5, -3, 8, 8, 0, 41, 2, -9, 7, 7, -100, 3})}, Kind::Int, holes)});
  // Twelve times 2^62 is 3 * 2^64, so the integer sum over this form wraps to exactly 0.
  forms.push_back({"constant", vector_with_valid(ConstLanes{GROUP_ROWS, ConstValue::of_int(1ll << 62)}, Kind::Int)});
  forms.push_back({"null constant", vector_with_valid(ConstLanes{GROUP_ROWS, ConstValue::none()}, Kind::Int)});
  // Row 2 is still max - 6, but row 3 would be max + 1. The sequence leaves the int64 range there,
  // so kernel and model must agree on how it goes on.
  forms.push_back({"sequence", vector_with_valid(SeqLanes{std::numeric_limits<int64_t>::max() - 20, 7, GROUP_ROWS}, Kind::Int)});
  // Offset 200 stands for -50 + 200 = 150. Read as a signed byte it would be -56, so this lane
  // catches a wrong sign extension; 60000 does the same for 16 bits, and 70000 needs more than 16
  // bits.
  forms.push_back({"for 8", vector_with_valid(ForLanes{-50, NarrowLanes{block<uint8_t>({0, 9, 3, 3, 200, 1, 0, 7, 7, 2, 5, 6})}}, Kind::Int, holes)});
  forms.push_back({"for 16", vector_with_valid(ForLanes{1000, NarrowLanes{block<uint16_t>({0, 900, 3, 60000, 2, 1, 0, 7, 7, 2, 5, 6})}}, Kind::Int)});
  forms.push_back({"for 32", vector_with_valid(ForLanes{-7, NarrowLanes{block<uint32_t>({0, 9, 70000, 3, 2, 1, 0, 7, 7, 2, 5, 6})}}, Kind::Int)});
  // The second list holds exclusive end rows: 4 covers rows 0 to 2, -2 covers 3 to 7 and 9 covers
  // 8 to 11. The split at row 5 therefore cuts the middle run in two, and the holes lie inside
  // runs.
  forms.push_back({"runs", vector_with_valid(RleLanes{block<int64_t>({4, -2, 9}), block<uint32_t>({3, 8, 12}), GROUP_ROWS}, Kind::Int, holes)});
  return forms;
}

std::vector<NamedVector> float_forms() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<NamedVector> forms;
  // NaN at rows 1 and 9 is a value, not a null: it counts, it turns the running sum into NaN, and
  // Min skips it. The only null is row 4, whose 2.5 must never be seen.
  forms.push_back({"lanes", vector_with_valid(FloatLanes{block<double>({0.1, nan, -0.0, 0.0, 2.5, 1e9 + 1, 1e9 + 2, -7.25, 3.0, nan, 0.2, 0.3})},
                                      Kind::Float, {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1})});
  forms.push_back({"constant", vector_with_valid(ConstLanes{GROUP_ROWS, ConstValue::of_float(0.1)}, Kind::Float)});
  forms.push_back({"null constant", vector_with_valid(ConstLanes{GROUP_ROWS, ConstValue::none()}, Kind::Float)});
  return forms;
}

// The null test comes first because a null row's lane may still hold a number, as 2.5 does in the
// float lanes. Integers are widened to double one by one, and large ones such as max - 20 round
// here.
std::optional<double> number_at(const Vector& vector, uint64_t row) {
  if (lane_is_null(vector, row)) return std::nullopt;
  if (vector.kind == Kind::Float) return read_float_lane(vector, row);
  return static_cast<double>(read_int_lane(vector, row));
}

std::optional<int64_t> int_at(const Vector& vector, uint64_t row) {
  if (lane_is_null(vector, row)) return std::nullopt;
  return read_int_lane(vector, row);
}

// --- Single-input kernels against the model -------------------------------------------------------

// Folds rows [0, 5) and then [5, 12) into one slot of a fresh kernel: a group that continues.
SortedKernel fold_twice(VecAggKind kind, uint8_t flag, const Vector& input) {
  // The pair is the kernel kind followed by its flag. For the MinMax kinds, flag 1 selects Min and
  // flag 0 Max.
  SortedKernel kernel = sorted_kernel_new({static_cast<uint8_t>(kind), flag});
  // A new kernel has no group yet. The folds take a row range but no slot number, so the slot has
  // to be open before the first of them.
  open_group_slot(kernel);
  // Declared outside the folds so that it outlives the typed input, which both calls share.
  BlockVector<uint8_t> scratch;
  const SortedInput typed = sorted_input(input, GROUP_ROWS, scratch);
  fold_single(kernel, typed, 0, 5);
  fold_single(kernel, typed, 5, GROUP_ROWS);
  return kernel;
}

TEST(SortedFold, EveryStateOverEveryFormEqualsTheRowByRowModel) {
  for (const NamedVector& form : int_forms()) {
    SCOPED_TRACE(form.name);
    const Vector& v = form.vector;
    uint64_t count = 0;
    // Unsigned, because the constant and sequence forms overflow int64: unsigned addition wraps by
    // definition, while signed overflow would be undefined behaviour in the model itself.
    uint64_t sum = 0;
    // Adds the converted doubles in row order. The result is compared for exact equality below, so
    // a kernel that summed in another order could differ in the last bits.
    double mean_sum = 0.0;
    std::optional<int64_t> low, high;
    std::vector<double> values;
    for (uint64_t row = 0; row < GROUP_ROWS; ++row) {
      const std::optional<int64_t> x = int_at(v, row);
      if (!x) continue;
      ++count;
      sum += static_cast<uint64_t>(*x);
      mean_sum += static_cast<double>(*x);
      values.push_back(static_cast<double>(*x));
      if (!low || *x < *low) low = x;
      if (!high || *x > *high) high = x;
    }
    EXPECT_EQ(std::get<VecAggState::Count>(fold_twice(VecAggKind::Count, 0, v).data).counts[0], count);
    EXPECT_EQ(std::get<VecAggState::SumInt>(fold_twice(VecAggKind::SumInt, 0, v).data).sums[0], static_cast<int64_t>(sum));
    const auto mean = std::get<VecAggState::Mean>(fold_twice(VecAggKind::Mean, 0, v).data);
    EXPECT_EQ(mean.sums[0], mean_sum);
    EXPECT_EQ(mean.counts[0], count);
    const auto min = std::get<VecAggState::MinMaxInt>(fold_twice(VecAggKind::MinMaxInt, 1, v).data);
    const auto max = std::get<VecAggState::MinMaxInt>(fold_twice(VecAggKind::MinMaxInt, 0, v).data);
    // The null constant leaves low empty, so seen must be 0. The stored value means nothing then,
    // which is why the value checks are conditional.
    EXPECT_EQ(min.seen[0], low ? 1 : 0);
    if (low) EXPECT_EQ(min.values[0], *low);
    if (high) EXPECT_EQ(max.values[0], *high);
    const auto std_state = std::get<VecAggState::Std>(fold_twice(VecAggKind::Std, 0, v).data);
    EXPECT_EQ(std_state.counts[0], count);
    // With no valid row the model's mean would divide by zero, so the null constant stops at the
    // count check.
    if (count > 0) {
      double model_mean = 0.0;
      for (double x : values) model_mean += x;
      model_mean /= static_cast<double>(count);
      double m2 = 0.0;
      for (double x : values) m2 += (x - model_mean) * (x - model_mean);
      // The model takes two passes, first the mean and then the squared deviations, so the
      // rounding may differ from the kernel's. The tolerance is relative for a large m2 and has a
      // floor of 1e-9, which the constant form needs because its m2 is 0.
      EXPECT_NEAR(std_state.m2[0], m2, 1e-9 * std::max(1.0, m2));
    }
  }
  for (const NamedVector& form : float_forms()) {
    SCOPED_TRACE(form.name);
    const Vector& v = form.vector;
    uint64_t count = 0;
    double sum = 0.0;
    std::optional<double> low;
    for (uint64_t row = 0; row < GROUP_ROWS; ++row) {
      const std::optional<double> x = number_at(v, row);
      if (!x) continue;
      ++count;
      sum += *x;
      // The strict comparison keeps the first of two equal values, and NaN never becomes the
      // minimum even when it comes first.
      if (!std::isnan(*x) && (!low || *x < *low)) low = x;
    }
    EXPECT_EQ(std::get<VecAggState::Count>(fold_twice(VecAggKind::Count, 0, v).data).counts[0], count);
    const double folded = std::get<VecAggState::SumFloat>(fold_twice(VecAggKind::SumFloat, 0, v).data).sums[0];
    // Compared as bits because NaN is unequal to itself, so a plain comparison would fail on the
    // lanes form, while it would accept -0.0 for 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(folded), std::bit_cast<uint64_t>(sum));
    const auto min = std::get<VecAggState::MinMaxFloat>(fold_twice(VecAggKind::MinMaxFloat, 1, v).data);
    EXPECT_EQ(min.seen[0], low ? 1 : 0);
    if (low) EXPECT_EQ(std::bit_cast<uint64_t>(min.values[0]), std::bit_cast<uint64_t>(*low));
  }
}

TEST(SortedFold, StatedResults) {
  // 0.1 added ten times, one addition per row.
  SortedKernel sum = sorted_kernel_new({static_cast<uint8_t>(VecAggKind::SumFloat), 0});
  open_group_slot(sum);
  BlockVector<uint8_t> scratch;
  const Vector tenth = vector_with_valid(ConstLanes{10, ConstValue::of_float(0.1)}, Kind::Float);
  fold_single(sum, sorted_input(tenth, 10, scratch), 0, 10);
  // One multiplication, 10 * 0.1, rounds to 1.0. This value therefore shows that a constant input
  // is not folded by a shortcut.
  EXPECT_EQ(std::get<VecAggState::SumFloat>(sum.data).sums[0], 0.9999999999999999);
  // 2^62 four times wraps to 0.
  SortedKernel wrap = sorted_kernel_new({static_cast<uint8_t>(VecAggKind::SumInt), 0});
  open_group_slot(wrap);
  const Vector big = vector_with_valid(ConstLanes{4, ConstValue::of_int(1ll << 62)}, Kind::Int);
  fold_single(wrap, sorted_input(big, 4, scratch), 0, 4);
  EXPECT_EQ(std::get<VecAggState::SumInt>(wrap.data).sums[0], 0);
  // Min over 0.0, -0.0 keeps 0.0; over -0.0, 0.0 keeps -0.0; NaN rows are skipped.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [rows, want] : std::vector<std::pair<std::vector<double>, double>>{
           {{0.0, -0.0}, 0.0}, {{-0.0, 0.0}, -0.0}, {{nan, 1.0}, 1.0}, {{1.0, nan}, 1.0}}) {
    SortedKernel min = sorted_kernel_new({static_cast<uint8_t>(VecAggKind::MinMaxFloat), 1});
    open_group_slot(min);
    const Vector lanes = vector_with_valid(FloatLanes{block(rows)}, Kind::Float);
    fold_single(min, sorted_input(lanes, rows.size(), scratch), 0, rows.size());
    // The two zeros compare equal as doubles, so the bits are needed to tell which of them was
    // kept.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<VecAggState::MinMaxFloat>(min.data).values[0]), std::bit_cast<uint64_t>(want));
  }
  // A kernel the sink does not admit stops.
  EXPECT_NE(stop_message([] { sorted_kernel_new({static_cast<uint8_t>(VecAggKind::Var), 0}); })
                .find("sorted_kernels_ok admits only mergeable states"),
            std::string::npos);
}

// --- The pair kernel: every ordered pair of forms --------------------------------------------------

TEST(SortedFold, PairOverEveryOrderedPairOfFormsEqualsTheRowByRowModel) {
  // Eight integer and three float forms give 11 * 11 = 121 ordered pairs. Both orders matter
  // because x and y feed different sums.
  std::vector<NamedVector> forms = int_forms();
  for (NamedVector& form : float_forms()) forms.push_back(std::move(form));
  // Both typed inputs are alive during one fold_pair call, so they need separate scratch space;
  // sharing one would let the second input overwrite what the first relies on.
  BlockVector<uint8_t> x_scratch, y_scratch;
  for (const NamedVector& x : forms) {
    for (const NamedVector& y : forms) {
      SCOPED_TRACE(x.name + " x " + y.name);
      SortedKernel kernel = sorted_kernel_new({static_cast<uint8_t>(VecAggKind::Corr), 0});
      open_group_slot(kernel);
      // Starting at row 1 tests a range that does not begin at the first lane. In the runs form it
      // also begins inside a run, since the first one covers rows 0 to 2.
      fold_pair(kernel, sorted_input(x.vector, GROUP_ROWS, x_scratch), sorted_input(y.vector, GROUP_ROWS, y_scratch), 1, GROUP_ROWS);
      uint64_t n = 0;
      double sums[5] = {0, 0, 0, 0, 0};
      for (uint64_t row = 1; row < GROUP_ROWS; ++row) {
        const std::optional<double> a = number_at(x.vector, row), b = number_at(y.vector, row);
        // A null on either side drops the row from n and from all five sums, even from those that
        // use the other side alone. Paired with a null constant, n and the sums stay 0.
        if (!a || !b) continue;
        ++n;
        sums[0] += *a;
        sums[1] += *b;
        sums[2] += *a * *b;
        sums[3] += *a * *a;
        sums[4] += *b * *b;
      }
      const auto& state = std::get<VecAggState::Corr>(kernel.data);
      EXPECT_EQ(state.n[0], n);
      const double got[5] = {state.sum_x[0], state.sum_y[0], state.sum_xy[0], state.sum_xx[0], state.sum_yy[0]};
      // Equality by bits fixes the order of the additions too: the kernel has to give the same
      // result as adding row by row.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(sums[i])) << i;
    }
  }
}

// --- Runs per key form ---------------------------------------------------------------------------

// The encoder never packs offsets of 64 bits; a stored cell may: base, width 64, then each offset.
CellRef sym8for_at_width_64(const std::vector<uint64_t>& words) {
  // The payload is a 16-byte header plus 8 bytes per offset, so three words take 40 bytes. The
  // word list must not be empty, since its first entry is the base.
  CellRef cell = new_cell_with_payload(Kind::Str, Encoding::Sym8For, words.size(), 16 + 8 * words.size(), BlockMask());
  // Clears the whole header first, as only bytes 0 to 8 are written afterwards and the rest would
  // otherwise be left undefined.
  std::memset(cell->payload, 0, 16);
  std::memcpy(cell->payload, &words[0], 8);
  cell->payload[8] = 64;
  for (size_t lane = 0; lane < words.size(); ++lane) {
    // Unsigned subtraction, so a word below the base would wrap and still come back when the base
    // is added. For 0, 0 and all ones the offsets are 0, 0 and 2^64 - 1, which needs all 64 bits.
    const uint64_t offset = words[lane] - words[0];
    std::memcpy(cell->payload + 16 + 8 * lane, &offset, 8);
  }
  return cell;
}

TEST(SortedRuns, EachKeyFormCutsItsRuns) {
  const std::vector<uint64_t> sym8_words = {word_of("a"), word_of("a"), word_of("b"), word_of("c"), word_of("c")};
  const uint64_t ones = ~uint64_t{0};
  struct Case {
    std::string name;
    Vector key;
    uint64_t rows;
    // First row of each run, with its key at the same index in keys. A run ends where the next one
    // starts, and the last ends at rows.
    std::vector<uint32_t> starts;
    std::vector<uint64_t> keys;
  };
  std::vector<Case> cases;
  cases.push_back({"lanes", vector_with_valid(IntLanes{block<int64_t>({5, 5, 7, 7, 7, 9})}, Kind::Int), 6, {0, 2, 5}, {5, 7, 9}});
  // Four equal values must form one run, whereas any other step starts a new run at each row, as
  // the next case shows.
  cases.push_back({"sequence step 0", vector_with_valid(SeqLanes{10, 0, 4}, Kind::Int), 4, {0}, {10}});
  cases.push_back({"sequence step 3", vector_with_valid(SeqLanes{10, 3, 4}, Kind::Int), 4, {0, 1, 2, 3}, {10, 13, 16, 19}});
  cases.push_back({"for", vector_with_valid(ForLanes{100, NarrowLanes{block<uint16_t>({0, 0, 5})}}, Kind::Int), 3, {0, 2}, {100, 105}});
  // The stored runs end at rows 3, 5 and 8. The first two both hold 7, so rows 0 to 4 are one key
  // run and the next starts at 5.
  cases.push_back({"runs of one value join", vector_with_valid(RleLanes{block<int64_t>({7, 7, 9}), block<uint32_t>({3, 5, 8}), 8}, Kind::Int), 8,
                   {0, 5}, {7, 9}});
  // Text is packed from the high byte down: 0x61 for a, 0x62 for b, then zeros. Comparing such
  // words as unsigned numbers follows the byte order of the text.
  cases.push_back({"text constant", vector_with_valid(ConstLanes{3, ConstValue::of_str("ab")}, Kind::Str), 3, {0}, {0x6162000000000000}});
  cases.push_back({"sym8 words", vector_with_valid(Sym8Lanes{block(sym8_words)}, Kind::Str), 5, {0, 2, 3},
                   {word_of("a"), word_of("b"), word_of("c")}});
  // The offsets from the first word decide the width: all 0 needs no bits, 0, 0, 1 needs one, and
  // all ones needs 64.
  for (const auto& [words, width] : std::vector<std::pair<std::vector<uint64_t>, uint32_t>>{
           {{word_of("q"), word_of("q"), word_of("q")}, 0}, {{0x100, 0x100, 0x101}, 1}, {{0, 0, ones}, 64}}) {
    CellRef cell = width < 64 ? encode_str_sym8_for(std::span(words), BlockMask()) : sym8for_at_width_64(words);
    // Makes sure the cell really has the width under test; otherwise the case could pass on a
    // different packing.
    ASSERT_EQ(read_sym8for_frame(cell.get()).width, width);
    std::vector<uint32_t> starts = {0};
    std::vector<uint64_t> keys = {words[0]};
    // The first two words are equal in all three lists, so a second run can only start at row 2.
    if (words[2] != words[0]) {
      starts.push_back(2);
      keys.push_back(words[2]);
    }
    cases.push_back({"sym8for width " + std::to_string(width), vector_with_valid(Sym8Lanes{std::move(cell)}, Kind::Str), 3, starts, keys});
  }
  // Entries 0 and 1 are both "a", so codes 0, 1, 1, 2 read as a, a, a, b. Cutting by code would
  // give a false start at row 1; the runs must follow the words, giving starts 0 and 3.
  StrViews entries;
  for (const char* text : {"a", "a", "b"}) entries.push(make_str_view(text), 1);
  cases.push_back({"dictionary codes of equal words",
                   vector_with_valid(DictStrLanes{CellRef(), CellRef(), VectorRef(vector_with_valid(ViewsLanes{std::move(entries)}, Kind::Str)),
                                          block<uint32_t>({0, 1, 1, 2})},
                             Kind::Str),
                   4, {0, 3}, {word_of("a"), word_of("b")}});
  // One object serves all cases, so find_key_runs must replace what the previous case left in it
  // and not append.
  SortedKeyRuns runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    find_key_runs(c.key, c.rows, runs);
    EXPECT_EQ(std::vector<uint32_t>(runs.starts.begin(), runs.starts.end()), c.starts);
    EXPECT_EQ(std::vector<uint64_t>(runs.keys.begin(), runs.keys.end()), c.keys);
  }
  // Nine bytes do not fit in an 8-byte word, so this key has no packed form and the call stops
  // instead of cutting runs.
  EXPECT_NE(stop_message([&] { find_key_runs(vector_with_valid(ConstLanes{2, ConstValue::of_str("ninebytes")}, Kind::Str), 2, runs); })
                .find("the gate proved a packed Sym8 domain"),
            std::string::npos);
}

// --- Push and finish ------------------------------------------------------------------------------

// Count, Sum, Max and Min of one Int input; the key is column 0.
SortedGroupPlan sorted_plan_of(Kind key_kind) {
  SortedGroupPlan plan;
  plan.key = testing::program_of({testing::col_op(0, 0)});
  plan.key_kind = key_kind;
  // The order is relied on elsewhere: state_of fills kernels 0 to 3 by position, and the finished
  // columns are the key at 0, then count, sum, maximum and minimum at 1 to 4.
  const std::vector<std::pair<VecAggKind, uint8_t>> kernels = {
      {VecAggKind::Count, 0}, {VecAggKind::SumInt, 0}, {VecAggKind::MinMaxInt, 0}, {VecAggKind::MinMaxInt, 1}};
  for (const auto& [kind, flag] : kernels) {
    plan.kernels.push_back({static_cast<uint8_t>(kind), flag});
    plan.result_kinds.push_back(Kind::Int);
  }
  return plan;
}

// A state holding groups of these keys; group g has count g + 1, sum 10 * key, and maximum and
// minimum `kept` (unseen when none).
SortedGroupState state_of(const SortedGroupPlan& plan, std::vector<uint64_t> keys, std::vector<std::optional<int64_t>> kept = {}) {
  SortedGroupState state;
  for (const AggKernel& kernel : plan.kernels) state.kernels.push_back(sorted_kernel_new(kernel));
  state.keys.assign(keys.begin(), keys.end());
  // Opens all slots up front, because the loop below writes them by index.
  for (SortedKernel& kernel : state.kernels) open_group_slots(kernel, keys.size());
  for (size_t g = 0; g < keys.size(); ++g) {
    std::get<VecAggState::Count>(state.kernels[0].data).counts[g] = g + 1;
    // The product is unsigned, so it may wrap for packed text keys without undefined behaviour.
    std::get<VecAggState::SumInt>(state.kernels[1].data).sums[g] = static_cast<int64_t>(10 * keys[g]);
    // A kept list shorter than the keys leaves the remaining groups unseen, so the default empty
    // list means no group has a maximum or minimum.
    const std::optional<int64_t> value = g < kept.size() ? kept[g] : std::nullopt;
    for (size_t k : {2, 3}) {
      auto& s = std::get<VecAggState::MinMaxInt>(state.kernels[k].data);
      s.values[g] = value.value_or(0);
      s.seen[g] = value ? 1 : 0;
    }
  }
  return state;
}

std::vector<std::optional<int64_t>> optional_ints(const CellRef& column) {
  const FlatInts flat = flatten_vector_ints(column.get());
  std::vector<std::optional<int64_t>> values;
  for (size_t i = 0; i < flat.values.size(); ++i) {
    values.push_back(flat.validity[i] != 0 ? std::optional(flat.values[i]) : std::nullopt);
  }
  return values;
}

// Takes the states by value and moves them into the sink, so a caller has to build new ones for
// each call.
Result<std::vector<CellRef>> finish(const SortedGroupPlan& plan, std::vector<SortedGroupState> states, uint64_t workers = 4) {
  BlockVector<SortedGroupState> list;
  for (SortedGroupState& state : states) list.push_back(std::move(state));
  QueryContext context;
  return group_sorted_sink_finish(context, plan, std::move(list), workers);
}

TEST(SortedFinish, StitchesTheGroupThatCrossesTasks) {
  const SortedGroupPlan plan = sorted_plan_of(Kind::Int);
  using Opt = std::vector<std::optional<int64_t>>;
  struct Case {
    std::string name;
    std::vector<std::vector<uint64_t>> keys;
    std::vector<Opt> kept;
    // An empty want_max or want_min means that column is not checked for the case.
    Opt want_keys, want_counts, want_max, want_min;
  };
  // Counts restart at 1 in each task, so the expected ones are written as sums. In the first case
  // key 3 is the third group of one task and the first of the next, giving 3 + 1 = 4, and key 4 is
  // second in its task, giving 2. The case with an empty task in the middle needs 5 to be joined
  // across it.
  const std::vector<Case> cases = {
      {"[1, 2, 3] + [3, 4]", {{1, 2, 3}, {3, 4}}, {{}, {}}, {1, 2, 3, 4}, {1, 2, 3 + 1, 2}, {}, {}},
      {"[1, 5] + [5] + [5, 9]", {{1, 5}, {5}, {5, 9}}, {{}, {}, {}}, {1, 5, 9}, {1, 2 + 1 + 1, 2}, {}, {}},
      {"[1, 5] + [] + [5, 9]", {{1, 5}, {}, {5, 9}}, {{}, {}, {}}, {1, 5, 9}, {1, 2 + 1, 2}, {}, {}},
      {"kept 7 then 9", {{5}, {5}}, {{7}, {9}}, {5}, {2}, {9}, {7}},
      {"unseen then 4", {{5}, {5}}, {{std::nullopt}, {4}}, {5}, {2}, {4}, {4}},
      {"7 then unseen", {{5}, {5}}, {{7}, {std::nullopt}}, {5}, {2}, {7}, {7}},
      {"unseen twice", {{5}, {5}}, {{std::nullopt}, {std::nullopt}}, {5}, {2}, {std::nullopt}, {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SortedGroupState> states;
    for (size_t i = 0; i < c.keys.size(); ++i) states.push_back(state_of(plan, c.keys[i], c.kept[i]));
    Result<std::vector<CellRef>> columns = finish(plan, std::move(states));
    ASSERT_TRUE(columns.ok());
    EXPECT_EQ(optional_ints((*columns)[0]), c.want_keys);
    EXPECT_EQ(optional_ints((*columns)[1]), c.want_counts);
    if (!c.want_max.empty()) EXPECT_EQ(optional_ints((*columns)[3]), c.want_max);
    if (!c.want_min.empty()) EXPECT_EQ(optional_ints((*columns)[4]), c.want_min);
  }
  // A task whose first key is below the previous task's last one broke the promised order.
  Result<std::vector<CellRef>> broken = finish(plan, [&] {
    std::vector<SortedGroupState> states;
    states.push_back(state_of(plan, {1, 5}));
    // Key 3 follows 5. An equal first key would be joined, but a smaller one yields a Format error
    // in the result instead of a stop.
    states.push_back(state_of(plan, {3, 9}));
    return states;
  }());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().variant(), EngineError::Variant::Format);
  // No group at all: empty columns of the key's and the results' kinds.
  Result<std::vector<CellRef>> empty = finish(plan, {});
  ASSERT_TRUE(empty.ok());
  for (const CellRef& column : *empty) EXPECT_EQ(column->lanes, 0u);
}

TEST(SortedFinish, BuildsColumnsInUnitsAlikeOnOneWorkerAndMany) {
  const SortedGroupPlan plan = sorted_plan_of(Kind::Int);
  // Exactly one full unit, then one row more, so that the second unit holds a single row.
  for (const uint64_t total : {SORTED_UNIT_ROWS, SORTED_UNIT_ROWS + 1}) {
    SCOPED_TRACE(total);
    std::vector<uint64_t> keys(total);
    // Strictly ascending keys: no group is joined where the two tasks meet, so the columns keep
    // exactly total rows.
    for (uint64_t i = 0; i < total; ++i) keys[i] = 2 * i;
    const std::vector<uint64_t> first(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(total / 2));
    const std::vector<uint64_t> second(keys.begin() + static_cast<ptrdiff_t>(total / 2), keys.end());
    std::vector<std::vector<CellRef>> results;
    // One worker and many over the same states (the larger input only, to keep the test short).
    for (const uint64_t workers : total == SORTED_UNIT_ROWS ? std::vector<uint64_t>{4} : std::vector<uint64_t>{1, 4}) {
      std::vector<SortedGroupState> states;
      states.push_back(state_of(plan, first));
      states.push_back(state_of(plan, second));
      Result<std::vector<CellRef>> columns = finish(plan, std::move(states), workers);
      ASSERT_TRUE(columns.ok());
      results.push_back(std::move(columns).value());
    }
    // Every unit but a column's last holds whole blocks: 64 of them per 131,072 rows.
    EXPECT_EQ(directory_children(results[0][0].get()).size(), total == SORTED_UNIT_ROWS ? 64u : 65u);
    for (size_t column = 0; column < results[0].size(); ++column) {
      EXPECT_EQ(results[0][column]->lanes, total);
      const FlatInts one = flatten_vector_ints(results[0][column].get());
      // For the smaller total there is one result, so front and back are the same. For the larger
      // one this compares one worker with four.
      const FlatInts many = flatten_vector_ints(results.back()[column].get());
      EXPECT_TRUE(one.values == many.values && one.validity == many.validity) << column;
      if (column == 0) EXPECT_EQ(one.values[total - 1], static_cast<int64_t>(2 * (total - 1)));
    }
  }
  // 5,000 text keys: Sym8 blocks of 2048, 2048 and 904 lanes under one Directory.
  std::vector<uint64_t> words;
  // Starting at 10000 keeps the digits at five, so the text order matches the number order the
  // sink demands; k9 would sort after k10. Six bytes also fit in one packed word.
  for (uint64_t i = 0; i < 5000; ++i) words.push_back(word_of("k" + std::to_string(10000 + i)));
  Result<std::vector<CellRef>> text = finish(sorted_plan_of(Kind::Str), [&] {
    std::vector<SortedGroupState> states;
    // Built from the Int plan, which is fine here because state_of reads nothing but the kernels,
    // and these are the same for both key kinds.
    states.push_back(state_of(plan, words));
    return states;
  }());
  ASSERT_TRUE(text.ok());
  // The span points into the cell held by text, so that result must stay alive while the blocks
  // are read.
  const std::span<Cell* const> blocks = directory_children((*text)[0].get());
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]->lanes, 2048u);
  EXPECT_EQ(blocks[1]->lanes, 2048u);
  EXPECT_EQ(blocks[2]->lanes, 904u);
  EXPECT_EQ(blocks[2]->encoding, Encoding::Sym8);
}

TEST(SortedPush, FoldsRunsAcrossBatchesAndRefusesKeysOutOfOrder) {
  // No kernels are set, so this test is about keys alone: which groups open and which batches are
  // refused.
  SortedGroupPlan plan;
  plan.key = testing::program_of({testing::col_op(0, 0)});
  // The plan stores a pointer to the counters, so they have to live as long as pushes use the
  // plan.
  OpCounters counters;
  plan.op_counters = &counters;
  const auto batch_of = [](std::vector<int64_t> keys) {
    IntBuilder builder(Kind::Int);
    for (int64_t key : keys) builder.push(key);
    Batch batch;
    batch.rows = keys.size();
    batch.columns.emplace_back(ColumnRef::of_cell(std::move(builder).build()));
    return batch;
  };
  SortedGroupState state = group_sorted_sink_new_local(plan);
  ASSERT_TRUE(group_sorted_sink_push(plan, state, batch_of({5, 5, 7, 7, 7, 9})).ok());
  ASSERT_TRUE(group_sorted_sink_push(plan, state, batch_of({9, 9, 11})).ok());
  // The first batch ends in 9 and the second begins with it. That group continues across the
  // batches, so 9 appears once.
  EXPECT_EQ(std::vector<uint64_t>(state.keys.begin(), state.keys.end()), (std::vector<uint64_t>{5, 7, 9, 11}));
  // The first list falls from 13 to 12 inside the batch. The second ascends by itself but starts
  // at 10, below the 11 that ended the previous batch, so the check must also remember the last
  // key.
  for (const std::vector<int64_t>& keys : std::vector<std::vector<int64_t>>{{12, 13, 12}, {10, 20}}) {
    // A new state per list keeps a refused push from influencing the next case.
    SortedGroupState copy = group_sorted_sink_new_local(plan);
    ASSERT_TRUE(group_sorted_sink_push(plan, copy, batch_of({5, 11})).ok());
    Result<void> pushed = group_sorted_sink_push(plan, copy, batch_of(keys));
    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().variant(), EngineError::Variant::Format);
  }
}

}  // namespace
}  // namespace tarvik
