// Integer comparisons answered on encoded blocks: the edge table of block classes, ranges, frame
// bounds, runs and deltas with the lanes each decodes; declines; a property test over the encoders'
// own cells; and the driver's grouping and counting.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "column_fixtures.h"
#include "encode.h"
#include "encoded_cells.h"
#include "flatten.h"
#include "kernels/table.h"
#include "lane_values.h"
#include "pipeline/eval.h"
#include "pipeline/eval/int_predicates.h"
#include "pipeline/execute.h"
#include "program_fixtures.h"
#include "runtime.h"

namespace tarvik {
namespace {

using testing::batch_of;
using testing::cmp_op;
using testing::col_op;
using testing::comparison;
using testing::concat_bytes;
using testing::I64_MAX;
using testing::I64_MIN;
using testing::lit_op;
using testing::program_of;

using Bytes = std::vector<uint8_t>;

// One test of the form lane op value, with an integer literal.
struct Conjunct {
  CmpOp op;
  int64_t value;
};

// The route a group of this size takes: one test alone, two or more as a conjunction.
std::optional<Bytes> evaluate(const CellRef& cell, const std::vector<Conjunct>& tests) {
  // The two routes take different argument types, a raw cell with a LitValue or a ColumnRef with
  // ConstValues. Both return nothing when they decline, and that is passed on so that tests can
  // tell a decline from a block where no lane passes.
  std::optional<RowBytes> bytes;
  if (tests.size() == 1) {
    bytes = eval_int_single_test(cell.get(), static_cast<uint8_t>(tests[0].op), LitValue::of_int(tests[0].value),
                                 cell->lanes);
  } else {
    std::vector<EncodedComparison> comparisons;
    for (const Conjunct& test : tests) comparisons.push_back({static_cast<uint8_t>(test.op), ConstValue::of_int(test.value)});
    bytes = eval_int_conjunction(ColumnRef::of_cell(cell), comparisons, cell->lanes);
  }
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// The offsets 0, 1, 2 and so on: packed over base 100 they give 100, 101, 102, so a lane's value
// shows its position.
std::vector<uint64_t> iota_offsets(uint64_t count) {
  std::vector<uint64_t> offsets(count);
  for (uint64_t i = 0; i < count; ++i) offsets[i] = i;
  return offsets;
}

// The parentheses choose the count constructor; braces would be read as a list of elements.
Bytes repeat(size_t count, uint8_t byte) { return Bytes(count, byte); }

// A Sequence column of one whole block and then a piece of `tail` lanes that starts at `start`:
// the column's blocks are sequence pieces, whose range is known from their ends.
CellRef sequence_column(int64_t start, int64_t step, uint64_t tail) {
  // The first word is the first value and the second the step. Stepping back one block puts
  // `start` at lane BLOCK_LANES: for start 10 and step -2 the first value is 10 + 2 * 2048 = 4106.
  // The arithmetic is unsigned because it may wrap, which would be undefined for signed values.
  Cell* cell = alloc_cell(Kind::Int, Encoding::Sequence, BLOCK_LANES + tail);
  cell->inline_words[0] = static_cast<uint64_t>(start) - BLOCK_LANES * static_cast<uint64_t>(step);
  cell->inline_words[1] = static_cast<uint64_t>(step);
  return CellRef::adopt(cell);
}

// --- The edge table --------------------------------------------------------------------------------

TEST(IntPredicates, EdgeTable) {
  // One cell per block class. The cases below hold references to these locals, so they must be
  // declared before the table and outlive it.
  const CellRef for_100_w4 = testing::make_for(100, 4, iota_offsets(16));  // values 100 .. 115
  // Width 0 stores no bits per lane: all five lanes are the base, -7.
  const CellRef for_w0 = testing::make_for(-7, 0, std::vector<uint64_t>(5, 0));
  // Offsets from INT64_MIN need all 64 bits: INT64_MIN becomes 0, -1 becomes 2^63 - 1, 0 becomes
  // 2^63 and INT64_MAX becomes 2^64 - 1. The subtraction is unsigned, since the signed difference
  // would overflow.
  const std::vector<int64_t> wide = {I64_MIN, -1, 0, 5, I64_MAX};
  std::vector<uint64_t> wide_offsets;
  for (int64_t value : wide) wide_offsets.push_back(static_cast<uint64_t>(value) - static_cast<uint64_t>(I64_MIN));
  const CellRef for_w64 = testing::make_for(I64_MIN, 64, wide_offsets);
  const std::vector<int64_t> sevens(6, 7);
  const CellRef constant_7 = encode_int_constant(sevens, std::nullopt);
  // A mask of zeros marks every lane null while the value 7 is still stored. Judging the constant
  // alone would pass Ne 3 on all six lanes.
  const std::vector<uint8_t> no_lane_valid(MASK_BYTES, 0);
  const CellRef constant_all_null = encode_int_constant(sevens, std::span<const uint8_t>(no_lane_valid));
  const CellRef null_block = testing::int_fixture(testing::Fixture::Builder, testing::Rows<int64_t>(4), {});
  const CellRef sequence = sequence_column(10, -2, 5);  // 4106 .. 12, then 10, 8, 6, 4, 2
  // Its last value wraps: MAX - 1, MAX, MIN, MIN + 1, MIN + 2. A range from the wrapped end
  // (MIN + 2 .. MAX - 1) would say Eq MAX passes no row.
  const CellRef wrapping = sequence_column(I64_MAX - 1, 1, 5);
  // The runs spell 5, 5, 5, 9, 9.
  const CellRef rle = testing::make_rle({{5, 3}, {9, 2}});
  // First value 10, least step 1 and 2-bit extras: the steps are 1 + 0, 1 + 2 and 1 + 0.
  const CellRef delta = testing::make_delta(10, 1, 2, {0, 2, 0});  // 10, 11, 14, 15
  // Statistics 0 .. 3 with a null lane: never judged by its statistics.
  const std::vector<uint8_t> lane_1_null = {0b1101};
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  mask[0] = lane_1_null[0];
  const CellRef stats_with_nulls = testing::make_plain_ints({0, 1, 2, 3}, std::span<const uint8_t>(mask));
  set_cell_stats(stats_with_nulls.get(), 0, 3);

  // The verdict for the leading whole block of the sequence columns, which fails in each case that
  // uses it.
  const Bytes whole_block_0 = repeat(BLOCK_LANES, 0);
  struct Case {
    const char* name;
    const CellRef& cell;
    std::vector<Conjunct> tests;
    Bytes expected;
    bool decodes;  // whether any lane is unpacked or read into narrow lanes
  };
  // A test that the frame settles either drops out or fails the block. Over 100 to 115, Ge 90
  // passes every lane and drops, Eq 120 fails them all, and Ge 105 with Lt 110 becomes offsets 5
  // to 9. In "sequence Gt 4" the first block ends at 12 and fails Lt 11 by its range, so only the
  // tail is read. In "contradiction" each test alone cuts the frame, so neither bound settles the
  // block and the lanes are still decoded.
  const Case cases[] = {
      {"For range Ge 105, Lt 110", for_100_w4, {{CmpOp::Ge, 105}, {CmpOp::Lt, 110}},
       concat_bytes({repeat(5, 0), repeat(5, 1), repeat(6, 0)}), true},
      {"For Ge 90 dropped, Lt 110 stays", for_100_w4, {{CmpOp::Ge, 90}, {CmpOp::Lt, 110}},
       concat_bytes({repeat(10, 1), repeat(6, 0)}), true},
      {"For Eq above the frame", for_100_w4, {{CmpOp::Eq, 120}, {CmpOp::Ne, 3}}, repeat(16, 0), false},
      {"For Gt above the frame", for_100_w4, {{CmpOp::Gt, 200}, {CmpOp::Ne, 5}}, repeat(16, 0), false},
      {"For every test dropped", for_100_w4, {{CmpOp::Ne, 90}, {CmpOp::Le, 300}}, repeat(16, 1), false},
      {"For single Eq below the base", for_100_w4, {{CmpOp::Eq, 99}}, repeat(16, 0), false},
      {"For single Le", for_100_w4, {{CmpOp::Le, 101}}, concat_bytes({repeat(2, 1), repeat(14, 0)}), true},
      {"For width 0", for_w0, {{CmpOp::Eq, -7}, {CmpOp::Le, -7}}, repeat(5, 1), true},
      {"For width 64 from INT64_MIN", for_w64, {{CmpOp::Lt, 0}, {CmpOp::Ne, 7}}, Bytes{1, 1, 0, 0, 0}, true},
      {"constant 7 inside", constant_7, {{CmpOp::Gt, 5}, {CmpOp::Lt, 10}}, repeat(6, 1), false},
      {"constant 7 at the bound", constant_7, {{CmpOp::Gt, 7}, {CmpOp::Lt, 10}}, repeat(6, 0), false},
      {"constant of nulls", constant_all_null, {{CmpOp::Ne, 3}, {CmpOp::Lt, 100}}, repeat(6, 0), false},
      {"null block", null_block, {{CmpOp::Ne, 3}, {CmpOp::Lt, 100}}, repeat(4, 0), false},
      {"null block, single Ne", null_block, {{CmpOp::Ne, 3}}, repeat(4, 0), false},
      {"sequence by its range", sequence, {{CmpOp::Ge, 2}, {CmpOp::Le, 10}}, concat_bytes({whole_block_0, repeat(5, 1)}),
       false},
      {"sequence Gt 4 on narrow lanes", sequence, {{CmpOp::Gt, 4}, {CmpOp::Lt, 11}},
       concat_bytes({whole_block_0, Bytes{1, 1, 1, 0, 0}}), true},
      {"sequence single test by its range", sequence, {{CmpOp::Lt, 2}}, repeat(BLOCK_LANES + 5, 0), false},
      {"wrapping sequence", wrapping, {{CmpOp::Eq, I64_MAX}, {CmpOp::Ne, 0}},
       concat_bytes({whole_block_0, Bytes{0, 1, 0, 0, 0}}), true},
      {"Rle once per run", rle, {{CmpOp::Gt, 4}, {CmpOp::Lt, 9}}, Bytes{1, 1, 1, 0, 0}, false},
      {"Rle single test", rle, {{CmpOp::Eq, 9}}, Bytes{0, 0, 0, 1, 1}, false},
      {"Delta conjunction", delta, {{CmpOp::Ge, 11}, {CmpOp::Le, 14}}, Bytes{0, 1, 1, 0}, true},
      {"Delta single test", delta, {{CmpOp::Gt, 11}}, Bytes{0, 0, 1, 1}, true},
      {"nulls with statistics", stats_with_nulls, {{CmpOp::Ne, 1000}, {CmpOp::Ne, 2000}}, Bytes{1, 0, 1, 1}, true},
      {"contradiction", for_100_w4, {{CmpOp::Lt, 105}, {CmpOp::Gt, 110}}, repeat(16, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is not reset between cases, so only a change since this reading counts. The
    // table fixes whether lanes were decoded, not how many.
    const uint64_t before = int_route_lanes_decoded();
    const std::optional<Bytes> got = evaluate(c.cell, c.tests);
    // Each case must be answered; a decline fails here, before the value is read.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(int_route_lanes_decoded() != before, c.decodes);
  }
}

// --- Declines ---------------------------------------------------------------------------------------

TEST(IntPredicates, DeclinesWhatItDoesNotAnswer) {
  const CellRef ints = testing::make_for(100, 4, iota_offsets(16));
  // One Float literal makes the whole group decline, although x > 5 could be answered by itself.
  const std::vector<EncodedComparison> with_float = {{static_cast<uint8_t>(CmpOp::Gt), ConstValue::of_int(5)},
                                                     {static_cast<uint8_t>(CmpOp::Lt), ConstValue::of_float(2.5)}};
  EXPECT_FALSE(eval_int_conjunction(ColumnRef::of_cell(ints), with_float, 16));
  EXPECT_FALSE(eval_int_single_test(ints.get(), static_cast<uint8_t>(CmpOp::Lt), LitValue::of_float(2.5), 16));

  // Valid integer tests, reused below so that a decline can only come from the column or its
  // payload.
  const std::vector<EncodedComparison> range = {{static_cast<uint8_t>(CmpOp::Gt), ConstValue::of_int(0)},
                                                {static_cast<uint8_t>(CmpOp::Lt), ConstValue::of_int(9)}};
  const std::vector<double> floats = {1.0, 2.0};
  const CellRef float_column = encode_float_plain(floats, std::nullopt);
  EXPECT_FALSE(eval_int_conjunction(ColumnRef::of_cell(float_column), range, 2));

  // Damaged payloads go to the fallback: runs that do not add up to the lanes, a width above 64,
  // offsets the payload does not hold.
  const CellRef short_runs = testing::make_rle({{5, 3}, {9, 2}});
  short_runs->lanes = 6;
  EXPECT_FALSE(eval_int_conjunction(ColumnRef::of_cell(short_runs), range, 6));
  // This run is far longer than the block's 5 lanes. Filling output by run length without a check
  // would write well past its end.
  const CellRef huge_run = testing::make_rle({{5, uint64_t{1} << 62}, {9, 2}});
  huge_run->lanes = 5;
  EXPECT_FALSE(eval_int_conjunction(ColumnRef::of_cell(huge_run), range, 5));
  // Payload byte 8 holds the bit width. 65 is one more than a 64-bit offset can have.
  const CellRef wide = testing::make_for(0, 8, iota_offsets(16));
  wide->payload[8] = 65;
  EXPECT_FALSE(eval_int_conjunction(ColumnRef::of_cell(wide), range, 16));
  // Sixteen 8-bit offsets are stored, and lane 17 would read beyond them.
  const CellRef truncated = testing::make_for(0, 8, iota_offsets(16));
  truncated->lanes = 17;
  EXPECT_FALSE(eval_int_conjunction(ColumnRef::of_cell(truncated), range, 17));
  // A first value and three steps make four lanes, and the fifth has no step. This one goes
  // through the single-test route, so that route has to check its payload too.
  const CellRef short_delta = testing::make_delta(0, 1, 8, {1, 2, 3});
  short_delta->lanes = 5;
  EXPECT_FALSE(eval_int_single_test(short_delta.get(), static_cast<uint8_t>(CmpOp::Gt), LitValue::of_int(1), 5));
}

// --- Property test over the encoders' cells ---------------------------------------------------------

testing::Rows<int64_t> random_predicate_rows(std::mt19937_64& rng, testing::Fixture fixture, size_t count, bool nulls) {
  // The scale sets how many bits an offset needs: values from -3 to 3 span 6 and fit in 3 bits,
  // while 2^40 needs more than 40.
  const int64_t scales[] = {3, 100, int64_t{1} << 40};
  int64_t scale = scales[rng() % 3];
  // Caps the dictionary at 2 * 100 + 1 = 201 distinct values.
  if (fixture == testing::Fixture::Dict) scale = std::min<int64_t>(scale, 100);
  const int64_t start = static_cast<int64_t>(rng() % 1000) - 500;
  // The step runs from -3 to 3, so falling sequences and a flat one occur too.
  const int64_t step = static_cast<int64_t>(rng() % 7) - 3;
  const int64_t constant = static_cast<int64_t>(rng() % 50);
  testing::Rows<int64_t> rows;
  // Kept across rows: unless a new value is drawn, the previous one repeats and forms a run. A new
  // draw comes about every 24 rows for Rle and every 4 for the other random fixtures, and lies
  // between -scale and scale.
  int64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    switch (fixture) {
      case testing::Fixture::Sequence: value = start + static_cast<int64_t>(i) * step; break;
      case testing::Fixture::Constant: value = constant; break;
      default:
        // Runs of one value, so that Rle blocks have several lanes per run.
        if (i == 0 || rng() % (fixture == testing::Fixture::Rle ? 24 : 4) == 0) value = static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * scale + 1)) - scale;
    }
    // About one row in five is null. The run's value survives a null, so the rows after it
    // continue the same run. Sequence columns get none, being just a start and a step.
    const bool is_null = nulls && fixture != testing::Fixture::Sequence && rng() % 5 == 0;
    rows.push_back(is_null ? std::nullopt : std::optional<int64_t>(value));
  }
  return rows;
}

TEST(IntPredicates, AgreeWithTheNaiveRowsOverEncodedColumns) {
  using testing::Fixture;
  // A fixed seed makes a failure repeat. Every draw comes from this one generator in order, so an
  // added or removed draw changes all the columns after it.
  std::mt19937_64 rng(205);
  const Fixture fixtures[] = {Fixture::Plain, Fixture::For,      Fixture::Delta,  Fixture::Rle,
                              Fixture::Dict,  Fixture::Constant, Fixture::Sequence, Fixture::Builder};
  const CmpOp ops[] = {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge};
  for (Fixture fixture : fixtures) {
    // Twelve rounds cover every mix of the settings below: the round modulo 4 picks the null
    // setting and the last fixture argument, and modulo 3 picks the kind.
    for (int round = 0; round < 12; ++round) {
      // The Delta encoder takes blocks of at least two rows and no nulls, the Rle encoder blocks of
      // long runs: their columns end in blocks of several rows.
      const bool delta = fixture == Fixture::Delta;
      const bool nulls = round % 2 == 1 && !delta;
      const size_t whole_block_counts[] = {700, 2100, 2831, 4000};
      const size_t count =
          delta || fixture == Fixture::Rle ? whole_block_counts[rng() % 4] : 2 + rng() % 4500;
      const testing::Rows<int64_t> rows = random_predicate_rows(rng, fixture, count, nulls);
      // Every third round uses Date, whose lanes are compared as stored integers just like Int.
      const Kind kind = round % 3 == 0 ? Kind::Date : Kind::Int;
      SCOPED_TRACE(std::string(testing::fixture_name(fixture)) + " round " + std::to_string(round));
      const CellRef column = testing::int_fixture(fixture, rows, {700, 2048, 33}, kind, round % 4 < 2);
      ASSERT_TRUE(column);
      for (int draw = 0; draw < 8; ++draw) {
        std::vector<Conjunct> tests;
        // One to three tests per draw, so both the single-test route and the conjunction are used.
        const size_t size = 1 + rng() % 3;
        for (size_t k = 0; k < size; ++k) {
          // Literals sit on or next to a value that occurs, where an off-by-one shows: a row of 40
          // gives 39, 40 or 41, and a null row counts as 0. About one in ten is replaced by an end
          // of the int64 range, to try the frame arithmetic at its limits.
          const std::optional<int64_t>& row = rows[rng() % rows.size()];
          int64_t literal = row.value_or(0) + static_cast<int64_t>(rng() % 3) - 1;
          if (rng() % 10 == 0) literal = rng() % 2 == 0 ? I64_MIN : I64_MAX;
          tests.push_back({ops[rng() % 6], literal});
        }
        SCOPED_TRACE(std::string(testing::fixture_name(fixture)) + " round " + std::to_string(round) + " draw " +
                     std::to_string(draw));
        const std::optional<Bytes> got = evaluate(column, tests);
        // For these fixtures a decline is a failure, not a reason to skip the draw.
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
          // A null row passes nothing, not even Ne. Because && stops at the first false,
          // compare_i64 never reads an empty row.
          bool passes = rows[i].has_value();
          for (const Conjunct& test : tests) passes = passes && compare_i64(test.op, *rows[i], test.value);
          // The byte must be exactly 1 for a pass, not merely nonzero, since the bool is compared
          // as 0 or 1.
          ASSERT_EQ((*got)[i], passes) << "row " << i;
        }
      }
    }
  }
}

// --- Grouping and counting in the driver ----------------------------------------------------------

std::vector<uint32_t> selected(const Batch& batch) {
  // EXPECT is used because ASSERT needs a function returning void. Without a selection the result
  // is empty, and the caller's comparison fails as well.
  EXPECT_TRUE(batch.selection.has_value());
  return batch.selection ? std::vector<uint32_t>(batch.selection->begin(), batch.selection->end())
                         : std::vector<uint32_t>{};
}

TEST(IntPredicates, TheDriverGroupsAndCounts) {
  // x = 0 .. 31 as For offsets from base 0; y = 3 everywhere but row 12.
  const CellRef x = testing::make_for(0, 5, iota_offsets(32));
  std::vector<int64_t> y_values(32, 3);
  y_values[12] = 4;
  const CellRef y = testing::make_plain_ints(y_values);
  // Fresh counters for each run, so `counted` is that run's figure and not a running total. It is
  // the number of groups answered on encoded data, not the number of comparisons.
  const auto run = [&](std::vector<Program> predicates, uint64_t& counted) {
    OpCounters counters;
    Result<Batch> out = eval_predicates_on_encoded_block(
        predicates, batch_of({ColumnRef::of_cell(x), ColumnRef::of_cell(y)}, 32), false, counters);
    EXPECT_TRUE(out.ok());
    counted = counters.cmp_encoded();
    return out.ok() ? selected(*out) : std::vector<uint32_t>{};
  };
  uint64_t counted = 0;
  const std::vector<uint32_t> ten_to_19 = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_EQ(run({comparison(0, CmpOp::Ge, LitValue::of_int(10)), comparison(0, CmpOp::Lt, LitValue::of_int(20))},
                counted),
            ten_to_19);
  // Two comparisons on one column merge into one group and count once.
  EXPECT_EQ(counted, 1u);
  // x > 1, x < 9 as one group, then y = 3 alone.
  EXPECT_EQ(run({comparison(0, CmpOp::Gt, LitValue::of_int(9)), comparison(0, CmpOp::Lt, LitValue::of_int(14)),
                 comparison(1, CmpOp::Eq, LitValue::of_int(3))},
                counted),
            (std::vector<uint32_t>{10, 11, 13}));
  // The pair on x leaves rows 10 to 13, and y = 3 removes row 12. Each column forms its own group,
  // hence 2.
  EXPECT_EQ(counted, 2u);
  // A Float literal declines the group: the Int test is counted alone, the Float one falls back.
  EXPECT_EQ(run({comparison(0, CmpOp::Ge, LitValue::of_int(10)), comparison(0, CmpOp::Lt, LitValue::of_float(19.5))},
                counted),
            ten_to_19);
  // On whole numbers x < 19.5 is the same as x <= 19, so the fallback must give the same ten rows
  // as the first run.
  EXPECT_EQ(counted, 1u);
  // Date literals compare by their stored days on an Int-like column.
  EXPECT_EQ(run({comparison(0, CmpOp::Ge, LitValue::of_date(18)), comparison(0, CmpOp::Le, LitValue::of_date(19))},
                counted),
            (std::vector<uint32_t>{18, 19}));
  EXPECT_EQ(counted, 1u);
}

// A scan whose predicate holds the range: collected on one worker (task 0 runs on this thread), the
// rows come from the integer arm's pass over the packed offsets.
TEST(IntPredicates, AScanPredicateRunsOnTheEncodedBlocks) {
  std::vector<int64_t> values(5000);
  // 7919 shares no factor with 3000, so the first 3000 rows take each value from 1000 to 3999
  // once, in scattered order. Small and large values lie close together, so a block's bounds alone
  // do not settle the range test.
  for (size_t row = 0; row < values.size(); ++row) values[row] = 1000 + static_cast<int64_t>((row * 7919) % 3000);
  IntBuilder builder = new_int_builder(Kind::Int);
  for (int64_t value : values) builder.push(value);
  std::vector<CellRef> columns;
  columns.push_back(build_int_vector(std::move(builder)));
  const CellRef table = table_from_columns({"x"}, std::move(columns)).value();

  Plan scan = make_scan(ScanSource{ScanSource::Table{table}}, {{"x", Kind::Int}});
  // Builds x op value as a boxed node, which lets And own both sides.
  const auto bound = [](CmpOp op, int64_t value) {
    return box_expr(Expr::Cmp{op, box_expr(Expr::Col{"x"}), box_expr(Expr::Lit{LitValue::of_int(value)})});
  };
  // Set directly on the scan node, so the filter is part of the scan instead of a separate plan
  // step.
  scan.get_if<Plan::Scan>()->predicate = Expr(Expr::BoolOp{LogicOp::And, bound(CmpOp::Ge, 2000), bound(CmpOp::Lt, 2100)});

  set_workers(1);
  const uint64_t before = int_route_lanes_decoded();
  QueryContext context;
  Result<CellRef> result = execute_plan(scan, context);
  const uint64_t decoded = int_route_lanes_decoded() - before;
  // Must come before the first ASSERT: a failure there returns from the test at once and would
  // leave the single worker set for the tests that follow.
  set_workers(0);
  ASSERT_TRUE(result.ok());
  std::vector<int64_t> expected;
  for (int64_t value : values) {
    if (value >= 2000 && value < 2100) expected.push_back(value);
  }
  // Order is checked as well as content: the kept values must come in the order of the table's
  // rows.
  const FlatInts kept = flatten_vector_ints(table_column_by_name(result->get(), "x"));
  EXPECT_EQ(std::vector<int64_t>(kept.values.begin(), kept.values.end()), expected);
  // All 5000 lanes are decoded exactly once. Two separate passes, one per bound, would count more,
  // and a fallback around the integer route would count fewer.
  EXPECT_EQ(decoded, values.size());
}

}  // namespace
}  // namespace tarvik
