// Variance, standard deviation, median and quantile, and the numeric value collector under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "agg_fixtures.h"
#include "column_fixtures.h"
#include "encoded_cells.h"
#include "kernels/agg.h"
#include "lane_values.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::floats;
using testing::mask_with_lanes;
using testing::Fixture;
using testing::int_fixture;
using testing::make_delta;
using testing::make_for;
using testing::make_plain_ints;
using testing::make_rle;
using testing::Rows;

using testing::NaN;
using testing::INF;

using testing::bits_of;

// Tests the collector that flattens a numeric column into doubles, and the variance, standard
// deviation, median and quantile kernels. The collector is checked first for row order, nulls and
// encodings; the statistics are then held against fixed figures and against references computed
// here from the same rows. Comparisons go by bit pattern, since a NaN is not equal to itself and
// the two zeros are equal to each other. A null result is nullopt throughout, which keeps it apart
// from a valid NaN.
std::vector<uint64_t> collected_bits(const Cell* column) {
  KernelResult<BlockVector<double>> result = collect_numeric_values(column);
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return {};
  return bits_of(result.value());
}

// The result's value bits, or none for the one-lane null Float constant.
std::optional<uint64_t> result_bits(KernelResult<CellRef> result) {
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return std::nullopt;
  const CellRef cell = std::move(result).value();
  EXPECT_EQ(cell->kind, Kind::Float);
  EXPECT_EQ(cell->encoding, Encoding::Constant);
  EXPECT_EQ(cell->lanes, 1u);
  if (cell->attrs & HAS_NULLS) {
    // A null constant has to say so twice, by the flag and by a cleared bit for lane 0 in its
    // mask.
    EXPECT_FALSE(is_valid({cell_mask(cell.get()), MASK_BYTES}, 0));
    return std::nullopt;
  }
  return cell->inline_words[0];
}

// Wraps an expected figure in the form result_bits returns, so a table can hold figures and
// std::nullopt for null side by side.
std::optional<uint64_t> some(double value) { return std::bit_cast<uint64_t>(value); }

TEST(CollectNumericValues, RowOrderValidLanesAndEveryEncoding) {
  // This payload differs from that of the ordinary NaN, so the value would be recognisable in the
  // output if a null lane were collected.
  const double nan_in_null = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  // The runs read 5, 5, 5, 7, 7, and lanes 0, 2 and 3 are valid, which leaves 5, 5, 7.
  std::vector<uint8_t> rle_mask = mask_with_lanes({0, 2, 3});
  struct Case {
    const char* name;
    CellRef column;
    std::vector<double> expected;
  };
  // For adds each offset to its base: 100 with 0, 2, 3 and lane 1 null gives 100 and 103. Delta
  // adds the step plus an offset to the lane before: from 10 with step 2 and offsets 0, 1 come 12
  // and 15. At width 0 the offsets take no bits and only the step remains, so 10, 12, 14.
  Case cases[] = {
      {"nulls dropped, not sorted", make_plain_ints({3, 0, 1}, mask_with_lanes({0, 2})), {3.0, 1.0}},
      {"Float specials", floats({2.0, NaN, nan_in_null, -0.0, INF}, mask_with_lanes({0, 1, 3, 4})), {2.0, NaN, -0.0, INF}},
      {"empty", floats({}), {}},
      {"all null", make_null_constant(Kind::Int, 5), {}},
      {"2^53 + 1 rounds to even", make_plain_ints({(int64_t{1} << 53) + 1}), {9007199254740992.0}},
      {"sequence", make_sequence_cell(10, -3, 4), {10.0, 7.0, 4.0, 1.0}},
      {"For with a null", make_for(100, 2, {0, 2, 3}, mask_with_lanes({0, 2})), {100.0, 103.0}},
      {"Rle", make_rle({{5, 3}, {7, 2}}), {5.0, 5.0, 5.0, 7.0, 7.0}},
      {"masked Rle", make_rle({{5, 3}, {7, 2}}, rle_mask), {5.0, 5.0, 7.0}},
      {"Delta width 1", make_delta(10, 2, 1, {0, 1}), {10.0, 12.0, 15.0}},
      {"Delta width 0", make_delta(10, 2, 0, {0, 0}), {10.0, 12.0, 14.0}},
      {"Directory of Rle, Delta, Plain",
       directory_of(Kind::Int, {make_rle({{5, 2}}), make_delta(1, 1, 0, {0}), make_plain_ints({-4})}),
       {5.0, 5.0, 1.0, 2.0, -4.0}},
  };
  for (const Case& c : cases) {
    // NaN compares by bits: the stored pattern must come through.
    EXPECT_EQ(collected_bits(c.column.get()), bits_of(c.expected)) << c.name;
  }
  // A constant stores its value once but must be collected once per lane, here over more lanes
  // than one block of 2048 holds.
  const std::vector<uint64_t> sevens = collected_bits(make_int_constant(7, 5000).get());
  EXPECT_EQ(sevens, std::vector<uint64_t>(5000, std::bit_cast<uint64_t>(7.0)));
}

TEST(CollectNumericValues, KindsOutsideIntAndFloat) {
  CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  std::vector<CellRef> refused = {table, testing::str_column({"a"}), make_bool_constant(true, 2)};
  // These kinds are made from an Int constant and keep its lanes, so only the kind can be the
  // reason for the refusal.
  for (Kind kind : {Kind::Date, Kind::Timestamp, Kind::Time}) {
    CellRef temporal = make_int_constant(3, 2);
    set_cell_kind(temporal.get(), kind);
    refused.push_back(temporal);
  }
  for (const CellRef& column : refused) {
    // The collector and the four statistics must refuse with the same error, so none of them may
    // answer for a kind the collector does not take.
    EXPECT_EQ(collect_numeric_values(column.get()).error(), KernelError::type());
    EXPECT_EQ(var_column(column.get()).error(), KernelError::type());
    EXPECT_EQ(std_column(column.get()).error(), KernelError::type());
    EXPECT_EQ(median_column(column.get()).error(), KernelError::type());
    EXPECT_EQ(quantile_column(column.get(), 0.5).error(), KernelError::type());
  }
  CellRef bad = make_int_constant(1, 1);
  const uint8_t byte = 9;
  // A byte that names no kind must stop with a message instead of returning the type error, both
  // in the collector and in a kernel that uses it.
  std::memcpy(&bad->kind, &byte, 1);
  EXPECT_EQ(stop_message([&] { (void)collect_numeric_values(bad.get()); }), "valid kind");
  EXPECT_EQ(stop_message([&] { (void)median_column(bad.get()); }), "valid kind");
}

// The figures of a plain Python mirror (two passes; a sort on the total-order key).
TEST(StatsKernels, NumericTable) {
  enum Op { Var, Std, Median, Quantile };
  struct Case {
    Op op;
    std::vector<double> values;
    // Read by Quantile only; the other operations carry a 0 here.
    double q;
    std::optional<uint64_t> expected;
  };
  // Variance divides by n - 1: for 1, 2, 3, 4 the squares add up to 5, and 5 / 3 is 1.666...,
  // while a single value gives null. A quantile lies at q * (n - 1) among the sorted values, so q
  // 0.1 of four values is at 0.3, giving 1.3. A negative NaN sorts before the numbers and a
  // positive one after them, so the median of NaN, 1, 2 is 2 and that of -NaN, 1, 2 is 1. A q
  // below 0 or NaN gives the smallest value.
  const Case cases[] = {
      {Var, {1, 2, 3, 4}, 0, some(1.6666666666666667)},
      {Std, {1, 2, 3, 4}, 0, some(1.2909944487358056)},
      {Var, {2, 4, 4, 4, 5, 5, 7, 9}, 0, some(4.571428571428571)},
      {Std, {2, 4, 4, 4, 5, 5, 7, 9}, 0, some(2.138089935299395)},
      {Std, {1e9 + 1, 1e9 + 2, 1e9 + 3}, 0, some(1.0)},
      {Var, {5, 5}, 0, some(0.0)},
      {Var, {5}, 0, std::nullopt},
      {Std, {}, 0, std::nullopt},
      {Var, {1, NaN}, 0, some(NaN)},
      {Std, {1, INF}, 0, some(NaN)},
      {Median, {3, 1, 2}, 0, some(2.0)},
      {Median, {4, 1, 3, 2}, 0, some(2.5)},
      {Median, {NaN, 1, 2}, 0, some(2.0)},
      {Median, {-NaN, 1, 2}, 0, some(1.0)},
      {Median, {-0.0, 0.0}, 0, some(0.0)},
      {Median, {0.0, -0.0}, 0, some(0.0)},
      {Median, {-0.0, 0.0, -0.0}, 0, some(-0.0)},
      {Median, {1e308, 1.7e308}, 0, some(1e308 * 0.5 + 1.7e308 * 0.5)},  // the sum overflows, the halves do not
      {Median, {NaN}, 0, some(NaN)},
      {Median, {}, 0, std::nullopt},
      {Quantile, {1e308, 1.7e308}, 0.5, some(1e308 * 0.5 + 1.7e308 * 0.5)},
      {Quantile, {1e308, 1.7e308}, 0.25, some(1.175e308)},
      {Quantile, {-0x1p1023, 0x1p1023}, 0.25, some(-0x1p1022)},  // the difference overflows, the weights do not
      {Median, {1e308, 1e308}, 0, some(1e308)},
      {Quantile, {4, 2, 3, 1}, 0, some(1.0)},
      {Quantile, {4, 2, 3, 1}, 1, some(4.0)},
      {Quantile, {4, 2, 3, 1}, 0.5, some(2.5)},
      {Quantile, {4, 2, 3, 1}, 0.1, some(1.3)},
      {Quantile, {1, 2, 3, 4, 5}, 0.25, some(2.0)},
      {Quantile, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.9, some(9.1)},
      {Quantile, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.95, some(9.549999999999999)},
      {Quantile, {NaN, 1, 2}, 1, some(NaN)},
      {Quantile, {NaN, 1, 2}, 0.5, some(2.0)},
      {Quantile, {3, 1, 2}, -1, some(1.0)},
      {Quantile, {3, 1, 2}, NaN, some(1.0)},
      {Quantile, {7}, 5, some(7.0)},
      {Quantile, {}, 0.5, std::nullopt},
  };
  for (const Case& c : cases) {
    const CellRef column = floats(c.values);
    KernelResult<CellRef> result = c.op == Var      ? var_column(column.get())
                                   : c.op == Std    ? std_column(column.get())
                                   : c.op == Median ? median_column(column.get())
                                                    : quantile_column(column.get(), c.q);
    const std::optional<uint64_t> bits = result_bits(std::move(result));
    // Only the computed NaNs of Var and Std are matched loosely. A NaN from Median or Quantile is
    // a value picked from the input, so its bits are compared below.
    if ((c.op == Var || c.op == Std) && c.expected && std::isnan(std::bit_cast<double>(*c.expected))) {
      EXPECT_TRUE(bits && std::isnan(std::bit_cast<double>(*bits)));  // an arithmetic NaN: its sign is the FPU's
      continue;
    }
    EXPECT_EQ(bits, c.expected) << "op " << c.op << " q " << c.q << " of " << c.values.size() << " values, first "
                                << (c.values.empty() ? 0.0 : c.values[0]);
  }
  // The same figures from an Int column, with a null lane.
  const CellRef ints = make_plain_ints({1, 2, 99, 3, 4}, mask_with_lanes({0, 1, 3, 4}));
  EXPECT_EQ(result_bits(var_column(ints.get())), some(1.6666666666666667));
  EXPECT_EQ(result_bits(median_column(make_plain_ints({1, 2}).get())), some(1.5));
  // A q whose upper rank lies past the values stops before reading it.
  EXPECT_NE(stop_message([] { (void)quantile_column(floats({1, 2}).get(), 1.5); }), "");
  // A NaN result carries no statistics.
  const CellRef nan_var = var_column(floats({1, NaN}).get()).value();
  EXPECT_EQ(nan_var->attrs & HAS_STATS, 0);
}

// A plain reference over the flat valid values: the total order written as comparisons.
bool total_less(double a, double b) {
  // Sorts in three groups: negative NaNs, then the numbers with both infinities, then positive
  // NaNs.
  auto rank = [](double x) { return std::isnan(x) ? (std::signbit(x) ? 0 : 2) : 1; };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  if (rank(a) != 1) {
    const uint64_t x = std::bit_cast<uint64_t>(a);
    const uint64_t y = std::bit_cast<uint64_t>(b);
    // Two NaNs of one sign are ordered by their bits, upwards for positive ones and downwards for
    // negative ones. Identical patterns must give false, since std::sort requires that no value be
    // less than itself.
    return x != y && (x < y) == !std::signbit(a);
  }
  // Equal numbers differ in bits only when they are zeros of opposite sign, and -0.0 goes first.
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

// Sorts its own copy, so the caller's rows stay in order. The values must not be empty, because
// size() - 1 would wrap around, and q must lie from 0 to 1 to keep both ranks in range.
double reference_quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end(), total_less);
  const double pos = q * static_cast<double>(values.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const size_t hi = static_cast<size_t>(std::ceil(pos));
  if (lo == hi) return values[lo];
  const double frac = pos - static_cast<double>(lo);
  // Halfway is computed as a mean, not by the general formula below. The two can differ in the
  // last bit, and the results are compared by bits.
  if (frac == 0.5) return (values[lo] + values[hi]) * 0.5;
  return frac * (values[hi] - values[lo]) + values[lo];
}

// Every integer encoding, cut into irregular blocks with nulls, against the reference over the
// same rows; also sizes around one block and the empty column.
TEST(StatsKernels, EncodingsAgainstReference) {
  std::mt19937_64 random(60);
  for (size_t rows_count : {size_t{1}, size_t{2}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{5000}}) {
    Rows<int64_t> with_nulls;
    Rows<int64_t> runs;
    Rows<int64_t> dense;
    for (size_t row = 0; row < rows_count; ++row) {
      // Columns of one or two rows get no nulls, so the smallest sizes keep every value and the
      // reference has something to pick from.
      const bool null = rows_count > 2 && random() % 5 == 0;
      with_nulls.push_back(null ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(random() % 1000) - 500));
      runs.push_back(null ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(row / 50)));
      // The sign flips with each row, so neighbouring values lie far apart and the differences
      // between them go both up and down.
      dense.push_back(static_cast<int64_t>(random() % 100000) * (row % 2 ? 1 : -1));
    }
    struct Case {
      Fixture fixture;
      const Rows<int64_t>* rows;
    };
    const Case cases[] = {{Fixture::Plain, &with_nulls}, {Fixture::For, &with_nulls}, {Fixture::Rle, &runs},
                          {Fixture::Dict, &runs},        {Fixture::Builder, &with_nulls}, {Fixture::Delta, &dense}};
    for (const Case& c : cases) {
      // Columns of one and two rows are tried in the other four fixtures only.
      if ((c.fixture == Fixture::Delta || c.fixture == Fixture::Rle) && rows_count < 3) continue;
      SCOPED_TRACE(std::string(testing::fixture_name(c.fixture)) + " of " + std::to_string(rows_count));
      const CellRef column = int_fixture(c.fixture, *c.rows, {700, 2048, 30});
      ASSERT_TRUE(column);
      std::vector<double> flat;
      for (const auto& row : *c.rows) {
        if (row) flat.push_back(static_cast<double>(*row));
      }
      // The collector must keep row order. Sorted output would still pass the quantile checks but
      // fail here.
      EXPECT_EQ(collected_bits(column.get()), bits_of(flat));
      for (double q : {0.0, 0.3, 0.5, 0.95, 1.0}) {
        EXPECT_EQ(result_bits(quantile_column(column.get(), q)), some(reference_quantile(flat, q))) << q;
      }
      EXPECT_EQ(result_bits(median_column(column.get())), result_bits(quantile_column(column.get(), 0.5)));
      // Below two values the variance is null, and the reference would divide by zero or less.
      if (flat.size() >= 2) {
        double sum = 0.0;
        // The mean comes from a first pass and the squares from a second, both in row order.
        // Adding in another order could change the last bit and break the comparison.
        for (double v : flat) sum += v;
        const double mean = sum / static_cast<double>(flat.size());
        double squares = 0.0;
        for (double v : flat) squares += (v - mean) * (v - mean);
        const double var = squares / (static_cast<double>(flat.size()) - 1.0);
        EXPECT_EQ(result_bits(var_column(column.get())), some(var));
        EXPECT_EQ(result_bits(std_column(column.get())), some(std::sqrt(var)));
      }
    }
  }
  // Float lanes with NaN of both signs, zeros of both signs and nulls.
  std::vector<double> values;
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  std::vector<double> valid;
  const double specials[] = {NaN, -NaN, 0.0, -0.0, INF, -INF};
  for (size_t lane = 0; lane < 2000; ++lane) {
    // Every ninth lane takes the next of the six specials, starting over at lane 54. The rest are
    // ordinary numbers from -100 to about 185.6.
    const double value = lane % 9 == 0 ? specials[lane / 9 % 6] : static_cast<double>(random() % 2000) / 7.0 - 100.0;
    values.push_back(value);
    // Nulls fall on every eleventh lane from lane 5 on. Since 9 and 11 share no factor they also
    // meet specials: lane 27 is null and would have held -0.0.
    if (lane % 11 != 5) {
      mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
      valid.push_back(value);
    }
  }
  const CellRef column = floats(values, mask);
  for (double q : {0.0, 0.01, 0.5, 0.77, 1.0}) {
    // The ends show the order of the NaNs: q 0 must return a negative NaN and q 1 a positive one,
    // bit for bit.
    EXPECT_EQ(result_bits(quantile_column(column.get(), q)), some(reference_quantile(valid, q))) << q;
  }
}

}  // namespace
}  // namespace tarvik
