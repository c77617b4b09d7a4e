// The group-by sink choice over a scripted source (statistics and peeked morsels given by the
// test, nothing read): the road tables, the group-count estimate and the partition count.
#include "pipeline/groupchoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "builder.h"
#include "exec/group.h"
#include "plan/expr.h"
#include "program_fixtures.h"

namespace tarvik {
namespace {

using testing::col_op;
using testing::program_of;

// A source whose statistics are set by the test; a peeked morsel is one Int column of `peek_rows`
// rows, each its own key when `distinct_rows`, else all 0. It records the morsels peeked.
class ScriptedSource : public Source {
 public:
  // kinds_ belongs to the base class, so it is assigned in the body; a derived constructor cannot
  // name it in its initialiser list.
  explicit ScriptedSource(std::vector<Kind> kinds, uint64_t morsels = 4) : morsels_(morsels) { kinds_ = std::move(kinds); }

  uint64_t morsel_count() const override { return morsels_; }
  // Failing here holds the choice to statistics and peeks: a road picked by reading a morsel would
  // meet this error.
  Result<Batch> read_morsel(uint64_t) override { return EngineError::message("read during the choice"); }
  // With distinct_rows the key is morsel * peek_rows + row, so morsel 2 of 100 rows holds 200 to
  // 299 and no key recurs in another morsel, provided peek_rows stays fixed. The result has a
  // single column whatever kinds the source was given, so a key program run over a peeked morsel
  // has to read column 0.
  std::optional<std::vector<CellRef>> peek_morsel(uint64_t morsel) override {
    peeked.push_back(morsel);
    IntBuilder column(Kind::Int);
    for (uint64_t row = 0; row < peek_rows; ++row) column.push(distinct_rows ? int64_t(morsel * peek_rows + row) : 0);
    return std::vector<CellRef>{std::move(column).build()};
  }
  // The column argument is ignored: every column reports the same range, and morsel_column_range
  // likewise gives one answer for each morsel and column.
  std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t) override { return range; }
  // Columns past the end of hints have no hint, so an empty vector means a source without
  // cardinality statistics.
  std::optional<double> column_cardinality_hint(uint64_t column) const override {
    return column < hints.size() ? hints[column] : std::nullopt;
  }
  std::optional<MorselColumnRange> morsel_column_range(uint64_t, uint64_t) override { return morsel_range; }
  bool is_sorted_by(uint64_t) override { return sorted; }
  std::optional<uint64_t> row_count_hint() const override { return rows; }

  std::optional<std::pair<int64_t, int64_t>> range;
  std::vector<std::optional<double>> hints;
  std::optional<MorselColumnRange> morsel_range;
  bool sorted = false;
  uint64_t peek_rows = 100;
  bool distinct_rows = false;
  // Appended to in call order and not cleared between estimates, so a test can check both which
  // morsels were sampled and that none were.
  std::vector<uint64_t> peeked;
  std::optional<uint64_t> rows;

 private:
  uint64_t morsels_;
};

NamedProgram key_on(uint64_t column) { return {"k" + std::to_string(column), program_of({col_op(0, column)})}; }

// parameter keeps its default here; a test that needs a quantile's q sets it on the returned spec.
AggSpec agg_spec_of(AggTag tag, uint64_t column) {
  AggSpec agg;
  agg.op = static_cast<uint8_t>(tag);
  agg.name = "a" + std::to_string(agg.op);
  agg.input = program_of({col_op(0, column)});
  return agg;
}

// The trailing fields may be left out of an initialiser: dense is then nullopt and partitions 0,
// which is what the cases on unpartitioned roads expect.
struct ChoiceCase {
  const char* name;
  std::vector<Kind> key_kinds;
  std::vector<std::pair<AggTag, Kind>> aggs;
  std::optional<std::pair<int64_t, int64_t>> range;
  bool sorted;
  bool row_limit;
  std::vector<std::optional<double>> hints;
  GroupSinkRoad road;
  std::optional<std::pair<int64_t, int64_t>> dense;
  uint64_t partitions;
};

// Key k reads column k and the aggregates all read the column just after the keys. Only name,
// key_kinds, aggs and row_limit are taken from the case; range, sorted and hints must already be
// set on the source by the caller.
GroupSinkChoice choose(const ChoiceCase& c, ScriptedSource& source) {
  std::vector<NamedProgram> keys;
  std::vector<std::pair<KeyForm, Kind>> forms;
  for (size_t k = 0; k < c.key_kinds.size(); ++k) {
    keys.push_back(key_on(k));
    forms.emplace_back(c.key_kinds[k] == Kind::Str ? KeyForm::Text : KeyForm::Word, c.key_kinds[k]);
  }
  std::vector<AggSpec> aggs;
  std::vector<Kind> input_kinds;
  for (const auto& [tag, kind] : c.aggs) {
    aggs.push_back(agg_spec_of(tag, c.key_kinds.size()));
    input_kinds.push_back(kind);
  }
  // One empty entry per aggregate, since the table's aggregates take a single input; the vector
  // has to match aggs in length.
  const std::vector<std::optional<Kind>> second_kinds(aggs.size());
  const std::optional<AccRowLayout> layout = build_acc_row_layout(forms, aggs, input_kinds);
  EXPECT_TRUE(layout.has_value()) << c.name;
  StepContext context;
  context.has_limit = c.row_limit;
  context.limit.store(c.row_limit ? 10 : 0);
  const GroupChoiceInputs inputs{keys, aggs, c.key_kinds, input_kinds, second_kinds, &*layout, {}};
  return choose_group_sink_road(inputs, source, context);
}

TEST(GroupSinkChoice, RoadTable) {
  using enum GroupSinkRoad;
  const Kind I = Kind::Int, F = Kind::Float;
  // Cases come in pairs that differ in one condition, so each shows what tips the road. The two
  // hinted partition cases also show that key hints are not multiplied: 10 and 1,000,001 expect 64
  // partitions, while their product, 10,000,010, lies beyond the 10,000,000 groups that already
  // give 128. The cases with two keys hint both columns, as a peeked morsel could not supply the
  // second.
  const std::vector<ChoiceCase> cases = {
      {"sorted key, sum and count", {I}, {{AggTag::Sum, I}, {AggTag::Count, F}}, std::nullopt, true, false, {}, Sorted},
      {"sorted key with a variance", {I}, {{AggTag::Sum, I}, {AggTag::Var, F}}, std::nullopt, true, false, {}, VecCompact},
      {"sorted text key", {Kind::Str}, {{AggTag::Mean, F}}, std::nullopt, true, false, {}, Sorted},
      {"sorted key under a row limit", {I}, {{AggTag::Sum, I}}, std::nullopt, true, true, {}, VecCompact},
      {"sorted key wins over a dense range", {I}, {{AggTag::Sum, I}}, std::pair<int64_t, int64_t>{0, 1000}, true, false, {}, Sorted},
      {"span 0..1000 is dense", {I}, {{AggTag::Sum, I}}, std::pair<int64_t, int64_t>{0, 1000}, false, false, {}, VecCompact,
       std::pair<int64_t, int64_t>{0, 1000}},
      {"dense date key", {Kind::Date}, {{AggTag::Max, F}}, std::pair<int64_t, int64_t>{-5, 5}, false, false, {}, VecCompact,
       std::pair<int64_t, int64_t>{-5, 5}},
      {"span 0..9,000,000 is not", {I}, {{AggTag::Sum, I}}, std::pair<int64_t, int64_t>{0, 9000000}, false, false, {},
       VecCompact},
      {"a float key has no dense range", {F}, {{AggTag::Sum, I}}, std::pair<int64_t, int64_t>{0, 10}, false, false, {},
       VecCompact},
      {"median takes the vectorised table", {I}, {{AggTag::Median, F}}, std::nullopt, false, false, {}, VecCompact},
      {"a distinct count goes to the hash sink", {I}, {{AggTag::NUnique, F}}, std::nullopt, false, false, {}, Hash},
      {"first and last have extended kernels", {I}, {{AggTag::First, Kind::Str}, {AggTag::Last, Kind::Bool}},
       std::nullopt, false, false, {}, VecCompact},
      {"1e7 groups: 128 partitions", {I, I}, {{AggTag::Sum, I}, {AggTag::Mean, F}}, std::nullopt, false, false,
       {1e7, 10.0}, VecPartitioned, std::nullopt, 128},
      {"1,000,001 groups: 64 partitions", {I, I}, {{AggTag::Sum, I}, {AggTag::Mean, F}}, std::nullopt, false, false,
       {10.0, 1000001.0}, VecPartitioned, std::nullopt, 64},
      {"many groups with a first: not vectorised", {I, I}, {{AggTag::First, I}}, std::nullopt, false, false,
       {1e7, 10.0}, VecCompact},
      {"many groups with a median", {I, I}, {{AggTag::Median, F}}, std::nullopt, false, false, {1e7, 10.0}, VecCompact},
      {"many groups with a distinct count", {I, I}, {{AggTag::NUnique, I}}, std::nullopt, false, false, {1e7, 10.0},
       Hash},
  };
  for (const ChoiceCase& c : cases) {
    // A new source per case keeps peeks and statistics from leaking into the next one.
    ScriptedSource source({c.key_kinds.begin(), c.key_kinds.end()});
    source.range = c.range;
    source.sorted = c.sorted;
    source.hints = c.hints;
    const GroupSinkChoice choice = choose(c, source);
    EXPECT_EQ(choice.road, c.road) << c.name;
    EXPECT_EQ(choice.dense_range, c.dense) << c.name;
    EXPECT_EQ(choice.partitions, c.partitions) << c.name;
  }
}

TEST(GroupSinkChoice, KernelsAndPartitions) {
  // aggs, kinds and seconds are parallel arrays: whenever an aggregate is appended below, the
  // other two must grow with it.
  std::vector<AggSpec> aggs = {agg_spec_of(AggTag::Count, 0), agg_spec_of(AggTag::Sum, 0), agg_spec_of(AggTag::Min, 0)};
  std::vector<Kind> kinds = {Kind::Str, Kind::Float, Kind::Date};
  std::vector<std::optional<Kind>> seconds(3);
  // Count accepts a text input, and Min over a Date uses the integer min/max kernel.
  const std::vector<VecAggChoice> want = {{VecAggKind::Count}, {VecAggKind::SumFloat}, {VecAggKind::MinMaxInt, 1}};
  EXPECT_EQ(choose_vec_agg_kernels(aggs, kinds, seconds, false), want);
  // Median and quantile kernels are extended ones; a quantile's kernel carries its q to the state.
  aggs.push_back(agg_spec_of(AggTag::Median, 0));
  aggs.push_back(agg_spec_of(AggTag::Quantile, 0));
  aggs.back().parameter = 0.3;
  kinds.insert(kinds.end(), {Kind::Int, Kind::Float});
  seconds.resize(5);
  // The answer is all or nothing: the first three aggregates still have kernels, but the two
  // extended ones make the whole list nullopt while the last argument is false.
  EXPECT_EQ(choose_vec_agg_kernels(aggs, kinds, seconds, false), std::nullopt);
  std::vector<VecAggChoice> extended = want;
  extended.insert(extended.end(), {{VecAggKind::Median}, {VecAggKind::Quantile, 0, 0.3}});
  const std::optional<std::vector<VecAggChoice>> chosen = choose_vec_agg_kernels(aggs, kinds, seconds, true);
  EXPECT_EQ(chosen, extended);
  EXPECT_EQ(agg_kernels_of(*chosen).back().q, 0.3);
  EXPECT_EQ(vec_agg_kernel_for(uint8_t(AggTag::Median), Kind::Str, std::nullopt, true), std::nullopt);
  // A distinct count has no kernel even with the extended ones allowed, which agrees with the road
  // table sending it to the hash sink.
  aggs.push_back(agg_spec_of(AggTag::NUnique, 0));
  kinds.push_back(Kind::Float);
  seconds.emplace_back();
  EXPECT_EQ(choose_vec_agg_kernels(aggs, kinds, seconds, true), std::nullopt);
  EXPECT_EQ(vec_agg_kernel_for(uint8_t(AggTag::First), Kind::Int, std::nullopt, false), std::nullopt);
  EXPECT_EQ(vec_agg_kernel_for(uint8_t(AggTag::Last), Kind::Str, std::nullopt, true),
            (VecAggChoice{VecAggKind::FirstLastStr, 0}));
  EXPECT_EQ(vec_agg_kernel_for(uint8_t(AggTag::Max), Kind::Str, std::nullopt, false), std::nullopt);
  // Correlation needs no extended kernels and takes mixed numeric inputs, but a text second input
  // leaves it without a kernel.
  EXPECT_EQ(vec_agg_kernel_for(CORR_OP, Kind::Int, Kind::Float, false), (VecAggChoice{VecAggKind::Corr, 1}));
  EXPECT_EQ(vec_agg_kernel_for(CORR_OP, Kind::Int, Kind::Str, false), std::nullopt);
  EXPECT_EQ(reject_corr_kernels(std::vector<VecAggChoice>{{VecAggKind::Corr, 0}}), std::nullopt);

  EXPECT_EQ(group_vec_partitions(1000000), 64u);
  EXPECT_EQ(group_vec_partitions(10000000), 128u);
  // The threshold itself belongs to the wide side: one group fewer still gives 64.
  EXPECT_EQ(group_vec_partitions(GROUP_VEC_WIDE_THRESHOLD - 1), 64u);
  EXPECT_EQ(group_vec_partitions(GROUP_VEC_WIDE_THRESHOLD), 128u);
  // An estimate with nothing known yields the default, not zero.
  EXPECT_EQ(scaled_group_estimate(GroupCountEstimate{}, 10), GROUP_VEC_DEFAULT_ESTIMATE);
  // A double outside the range of uint64_t has no defined conversion, so huge values must
  // saturate, and NaN and negative values become 0, before the cast.
  EXPECT_EQ(scaled_group_estimate(GroupCountEstimate{1, 1, 1e300, 1}, 10), UINT64_MAX);
  EXPECT_EQ(scaled_group_estimate(GroupCountEstimate{1, 1, std::nan(""), 1}, 10), 0u);
  EXPECT_EQ(scaled_group_estimate(GroupCountEstimate{1, 1, -5.0, 1}, 10), 0u);
  // 100 groups in 2048 rows, one morsel's worth, scale to 300 over 3 morsels.
  EXPECT_EQ(scaled_group_estimate(GroupCountEstimate{1, 1, 100.0, 2048}, 3), 300u);
  // Keys that recur across sampled morsels: the unseen ones reckoned from those found in one and
  // in two morsels, never past the scaling by rows; without recurrence, the scaling by rows.
  struct Recurring {
    double groups, one, two;
    uint64_t units, morsels, want;
  };
  // Row 1: 24000 + 11/12 * 23700² / (2 * 290) is 911,728, far below the 97,656,000 that scaling by
  // rows gives. Row 2 has no key found in two morsels, so the division is impossible and rows
  // decide. Row 3 would reckon about 47,833, but 13 morsels scale to just 2,166, which caps it.
  // Row 4 sampled a single morsel, where recurrence cannot be seen, so rows decide again:
  // 8,138,000.
  for (const Recurring& c : std::vector<Recurring>{
           {24000, 23700, 290, 12, 48828, 24000 + uint64_t(11.0 / 12 * 23700 * 23700 / 580)},
           {24000, 24000, 0, 12, 48828, uint64_t(48828.0 * 2048 * 24000 / 24576)},
           {2000, 1000, 10, 12, 13, uint64_t(13.0 * 2048 * 2000 / 24576)},
           {2000, 1000, 10, 1, 48828, uint64_t(48828.0 * 2048 * 2000 / 24576)}}) {
    // 24576 rows are 12 full morsels of 2048, matching the 12 units of the first three rows.
    GroupCountEstimate e{1, 1, c.groups, 24576};
    e.units = c.units;
    e.in_one_unit = c.one;
    e.in_two_units = c.two;
    EXPECT_EQ(scaled_group_estimate(e, c.morsels), c.want) << c.groups << " " << c.two << " " << c.units;
  }
}

// The tasks fold into tables of their own only with order-free kernels, keys that recur in each
// task's rows, and tables that fit a shared cache together: 96,000 text-keyed groups over ten
// million rows fold on one and two workers, and scatter on eight, whose tables would not fit.
TEST(GroupSinkChoice, TasksFoldWhileTheirTablesRecurAndFit) {
  GroupSinkChoice choice;
  choice.road = GroupSinkRoad::VecPartitioned;
  choice.kernels = {{VecAggKind::MinMaxInt}, {VecAggKind::MinMaxInt}};
  choice.estimated_groups = 96'000;
  // 96,000 groups of 43 bytes make a table of 4,128,000 bytes; each task holds one, so eight tasks
  // need about 33 million bytes.
  choice.row_bytes = 43;
  struct Case {
    uint64_t rows, tasks;
    bool folds;
  };
  // Rows per task against 96,000 groups decide recurrence: 500,000 rows on two tasks leave about
  // 2.6 rows per group, too few, while 1,000,000 leave about 5.2 and fold. Eight tasks over ten
  // million still see about 13 per group, so there it is the table size that refuses.
  for (const Case& c : std::vector<Case>{{10'000'000, 1, true}, {10'000'000, 2, true}, {10'000'000, 8, false},
                                         {500'000, 2, false}, {1'000'000, 2, true}}) {
    EXPECT_EQ(vec_part_folds_tasks(choice, c.rows, c.tasks), c.folds) << c.rows << " rows, " << c.tasks << " tasks";
  }
  // Integer division rounds down, so adding 1 puts 96,000 rows just past the limit, and even a
  // single task must not fold.
  choice.row_bytes = VEC_PART_FOLD_TABLE_BYTES / 96'000 + 1;
  EXPECT_FALSE(vec_part_folds_tasks(choice, 10'000'000, 1));
  // Restored so that the float sum alone causes the next refusal: float addition rounds
  // differently in a different order, so its kernel is not order-free.
  choice.row_bytes = 43;
  choice.kernels.push_back({VecAggKind::SumFloat});
  EXPECT_FALSE(vec_part_folds_tasks(choice, 10'000'000, 1));
}

// Every key reads column 0, the one column a peeked morsel has, so adding keys does not change the
// number of distinct groups.
GroupCountEstimate estimate(ScriptedSource& source, uint64_t keys = 1, bool row_limit = false) {
  std::vector<NamedProgram> specs;
  for (uint64_t k = 0; k < keys; ++k) specs.push_back(key_on(0));
  StepContext context;
  context.has_limit = row_limit;
  context.limit.store(row_limit ? 5 : 0);
  return estimate_group_count(source, context, specs, 9 * keys);
}

// A source that counts its rows (a Parquet file of a few large row groups) is reckoned by that
// count in morsels of 2048 rows, not by its own morsels: for its rows held against the budget, its
// estimate from hints, and the partitions scaled from a sample.
TEST(GroupCountEstimate, ASourceThatCountsItsRowsIsScaledByThem) {
  ScriptedSource counted({Kind::Int}, 4);
  counted.rows = 3'000'000;
  EXPECT_EQ(group_source_rows(counted), 3'000'000u);
  // 3,000,000 / 2048 is about 1464.8, rounded up so that the last partial morsel counts.
  EXPECT_EQ(group_source_morsels(counted), 1465u);
  ScriptedSource uncounted({Kind::Int}, 4);
  EXPECT_EQ(std::pair(group_source_rows(uncounted), group_source_morsels(uncounted)), std::pair(uint64_t{8192}, uint64_t{4}));
  counted.hints = {1000.0};
  // The rows come from whole morsels, giving 3,000,320 and not the 3,000,000 counted.
  EXPECT_EQ(estimate(counted).rows, 1465u * 2048);
  // The road and partitions here are not read by choose; the loop below holds the expected values.
  const ChoiceCase many = {"distinct sampled keys", {Kind::Int}, {{AggTag::Sum, Kind::Int}}, std::nullopt,
                           false, false, {}, GroupSinkRoad::VecPartitioned, std::nullopt, 0};
  // All sampled keys are distinct, so the estimate equals the rows it is scaled to: 4 * 2048 =
  // 8192 groups without a count, which gives 64 partitions, and 3,000,320 with one, which gives
  // 128.
  for (const auto& [rows, partitions] : std::vector<std::pair<std::optional<uint64_t>, uint64_t>>{
           {std::nullopt, 64}, {3'000'000, 128}}) {
    ScriptedSource source({Kind::Int}, 4);
    source.distinct_rows = true;
    source.rows = rows;
    const GroupSinkChoice choice = choose(many, source);
    EXPECT_EQ(choice.road, GroupSinkRoad::VecPartitioned);
    EXPECT_EQ(choice.partitions, partitions) << rows.value_or(0);
  }
}

TEST(GroupCountEstimate, HintsRangesAndSamples) {
  {  // Hints: above 1,000,000 is many.
    ScriptedSource source({Kind::Int}, 3);
    source.hints = {1000000.0};
    GroupCountEstimate e = estimate(source);
    EXPECT_EQ(std::tuple(e.known, e.many_groups, e.groups, e.rows), std::tuple(1u, 0, 1e6, 3u * 2048));
    source.hints = {1000001.0};
    EXPECT_EQ(estimate(source).many_groups, 1);
    // Hints settle the estimate by themselves, so no morsel is peeked on either side of the limit.
    EXPECT_TRUE(source.peeked.empty());
  }
  {  // A key range of 20,000 values needs no estimate; with a null it is 20,001 and samples.
    ScriptedSource source({Kind::Int}, 2);
    source.morsel_range = MorselColumnRange{0, 19999, false};
    EXPECT_EQ(estimate(source).known, 0u);
    EXPECT_TRUE(source.peeked.empty());
    // The range 0 to 19999 is inclusive, and null forms a group of its own.
    source.morsel_range = MorselColumnRange{0, 19999, true};
    EXPECT_EQ(estimate(source).known, 1u);
    EXPECT_EQ(source.peeked, (std::vector<uint64_t>{0, 1}));
  }
  // At most 12 morsels are sampled, evenly spaced: 30 morsels give a step of 30 / 12 = 2 and end
  // at 22, 5 are all taken, and an empty source leaves the estimate unknown.
  for (const auto& [morsels, want] : std::vector<std::pair<uint64_t, std::vector<uint64_t>>>{
           {5, {0, 1, 2, 3, 4}}, {30, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}}, {0, {}}}) {
    ScriptedSource source({Kind::Int}, morsels);
    const GroupCountEstimate e = estimate(source, 2);
    EXPECT_EQ(source.peeked, want) << morsels;
    EXPECT_EQ(e.known, morsels == 0 ? 0u : 1u) << morsels;
    if (morsels != 0) {
      // Each peeked row has key 0, so there is one group however many samples are read; rows
      // counts what was really peeked, 500 or 1200, not 2048 per morsel.
      EXPECT_EQ(std::tuple(e.many_groups, e.groups, e.rows), std::tuple(0, 1.0, want.size() * 100)) << morsels;
    }
  }
  {  // Every sampled key distinct: every sample is read, each key found in one morsel.
    ScriptedSource source({Kind::Int}, 30);
    source.distinct_rows = true;
    const GroupCountEstimate e = estimate(source, 2);
    EXPECT_EQ(source.peeked, (std::vector<uint64_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}));
    // 12 samples of 100 rows give 1200 keys, none shared. many_groups is set although 1200 is far
    // below the limit used for hints, because here the share of distinct keys in the sample
    // speaks. With in_two_units at 0, scaled_group_estimate falls back to scaling by rows.
    EXPECT_EQ(std::tuple(e.many_groups, e.groups, e.rows, e.units, e.in_one_unit, e.in_two_units),
              std::tuple(1, 1200.0, 1200u, 12u, 1200.0, 0.0));
  }
  {  // A row limit never estimates.
    // The empty peeked list shows that the limit is honoured before any sampling is done.
    ScriptedSource source({Kind::Int}, 5);
    EXPECT_EQ(estimate(source, 1, true).known, 0u);
    EXPECT_TRUE(source.peeked.empty());
  }
}

}  // namespace
}  // namespace tarvik
