// The window kernels' Delta feeds: columns that mix Delta leaves of every width with Plain leaves
// holding nulls and Rle leaves give, bit for bit, the rows of the same values in Plain leaves; the
// documented leaves of each feed; and the feeds' degenerate leaves and stops.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "encode.h"
#include "encoded_cells.h"
#include "kernel_columns.h"
#include "kernels/scan.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::Rows;

constexpr int64_t TWO_53 = int64_t{1} << 53;

// A Delta leaf of n lanes whose packed steps are exactly `width` bits wide (1 to 63): the steps
// lie in [-2^(w-1), 2^(w-1) - 1], the first two at the ends, and point back towards 0, so the
// values stay inside the same range.
CellRef delta_leaf_of_width(std::mt19937_64& rng, uint32_t width, size_t n, std::vector<int64_t>& rows) {
  const int64_t low = -(int64_t{1} << (width - 1));
  const int64_t high = (int64_t{1} << (width - 1)) - 1;
  std::vector<int64_t> values{static_cast<int64_t>(rng() % 1000)};
  for (size_t lane = 1; lane < n; ++lane) {
    const int64_t previous = values.back();
    const uint64_t half = uint64_t{1} << (width - 1);
    int64_t step = previous >= 0 ? -static_cast<int64_t>(rng() % (half + 1)) : static_cast<int64_t>(rng() % half);
    if (lane == 1) step = low;
    if (lane == 2) step = high;
    values.push_back(previous + step);
  }
  CellRef leaf = encode_int_delta(values, std::nullopt);
  EXPECT_TRUE(leaf) << "width " << width;
  if (!leaf) return leaf;
  EXPECT_EQ(leaf->payload[16], width);
  rows.insert(rows.end(), values.begin(), values.end());
  return leaf;
}

struct MixedColumn {
  CellRef mixed;  // Delta leaves of widths 0 to 64 between Plain leaves with nulls and Rle leaves
  CellRef plain;  // the same rows in Plain leaves
  uint64_t rows = 0;
};

MixedColumn mixed_column() {
  std::mt19937_64 rng(97);
  Rows<int64_t> rows;
  std::vector<CellRef> leaves;
  auto add_values = [&](const std::vector<int64_t>& values) {
    rows.insert(rows.end(), values.begin(), values.end());
  };
  auto add_plain_with_nulls = [&](size_t n, double null_share) {
    std::vector<int64_t> values(n);
    BlockVector<uint8_t> mask(MASK_BYTES, 0);
    for (size_t lane = 0; lane < n; ++lane) {
      // The last row is null, and null rows hold 0 as in the Plain fixture.
      const bool valid = std::bernoulli_distribution(1.0 - null_share)(rng) && lane + 1 != n;
      values[lane] = valid ? static_cast<int64_t>(rng() % 2001) - 1000 : 0;
      if (valid) mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
      rows.push_back(valid ? std::optional(values[lane]) : std::nullopt);
    }
    leaves.push_back(encode_int_plain(values, std::span<const uint8_t>(mask)));
  };
  auto add_rle = [&](size_t n) {
    std::vector<int64_t> values;
    while (values.size() < n) {
      // One draw after the other, so that every compiler makes the same runs.
      const int64_t value = static_cast<int64_t>(rng() % 7) - 3;
      const size_t run = std::min<size_t>(rng() % 60 + 1, n - values.size());
      values.insert(values.end(), run, value);
    }
    CellRef leaf = encode_int_rle(values, std::nullopt);
    ASSERT_TRUE(leaf) << "an Rle leaf of " << n << " rows";
    leaves.push_back(std::move(leaf));
    add_values(values);
  };
  std::vector<int64_t> delta_rows;
  for (uint32_t width = 0; width <= 64; ++width) {
    const size_t n = width == 1 || width == 10 || width == 63 ? BLOCK_LANES : 2 + (width * 37) % 190;
    if (width == 0) {
      // An arithmetic run: every packed step is 0.
      std::vector<int64_t> values(n);
      for (size_t lane = 0; lane < n; ++lane) values[lane] = 50 - 3 * static_cast<int64_t>(lane);
      leaves.push_back(testing::make_delta(values[0], -3, 0, std::vector<uint64_t>(n - 1, 0)));
      add_values(values);
    } else if (width == 64) {
      // Hand-packed: a minimum step of -2^63 and steps of 2^63 and more rebuild small moves.
      std::vector<uint64_t> steps;
      std::vector<int64_t> values{7};
      for (size_t lane = 1; lane < n; ++lane) {
        const auto move = static_cast<int64_t>(rng() % 2001) - 1000;
        steps.push_back((uint64_t{1} << 63) + static_cast<uint64_t>(move));
        values.push_back(values.back() + move);
      }
      leaves.push_back(testing::make_delta(7, std::numeric_limits<int64_t>::min(), 64, steps));
      add_values(values);
    } else {
      std::vector<int64_t> values;
      leaves.push_back(delta_leaf_of_width(rng, width, n, values));
      add_values(values);
    }
    if (width % 3 == 0) add_plain_with_nulls(rng() % 90 + 1, 0.3);
    if (width % 3 == 1) add_rle(rng() % 300 + 2);
    if (width == 20) add_plain_with_nulls(40, 1.0);  // an all-null block before a Delta leaf
  }
  MixedColumn column;
  column.rows = rows.size();
  column.mixed = testing::directory_of(Kind::Int, std::move(leaves), true);
  column.plain = testing::int_fixture(testing::Fixture::Plain, rows, {BLOCK_LANES});
  return column;
}

WindowOp op_of(WindowTag tag) { return WindowOp{tag}; }

// Values and validity bitwise equal (floats by their bits).
void expect_bitwise_equal(const CellRef& want, const CellRef& got, const std::string& name) {
  ASSERT_TRUE(want && got) << name;
  ASSERT_EQ(want->kind, got->kind) << name;
  if (want->kind == Kind::Float) {
    const FlatFloats a = flatten_vector_floats(want.get());
    const FlatFloats b = flatten_vector_floats(got.get());
    ASSERT_EQ(a.values.size(), b.values.size()) << name;
    for (size_t row = 0; row < a.values.size(); ++row) {
      ASSERT_EQ(a.validity[row], b.validity[row]) << name << " row " << row;
      ASSERT_EQ(std::bit_cast<uint64_t>(a.values[row]), std::bit_cast<uint64_t>(b.values[row])) << name << " row " << row;
    }
    return;
  }
  const FlatInts a = flatten_vector_ints(want.get());
  const FlatInts b = flatten_vector_ints(got.get());
  ASSERT_EQ(a.values.size(), b.values.size()) << name;
  for (size_t row = 0; row < a.values.size(); ++row) {
    ASSERT_EQ(a.validity[row], b.validity[row]) << name << " row " << row;
    ASSERT_EQ(a.values[row], b.values[row]) << name << " row " << row;
  }
}

TEST(DeltaFeeds, MixedLeavesGiveThePlainRowsBitForBit) {
  const MixedColumn column = mixed_column();
  auto check = [&](const WindowOp& op, const std::string& name) {
    const CellRef want = testing::column_ok(scan_column(op, column.plain.get()));
    const CellRef got = testing::column_ok(scan_column(op, column.mixed.get()));
    expect_bitwise_equal(want, got, name);
  };
  for (WindowTag tag : {WindowTag::RollingSum, WindowTag::RollingMean, WindowTag::RollingMin, WindowTag::RollingMax,
                        WindowTag::RollingVar, WindowTag::RollingStd}) {
    for (uint64_t size : {uint64_t{1}, uint64_t{2}, uint64_t{31}, uint64_t{33}, uint64_t{2049}, column.rows + 1,
                          uint64_t{1'000'000'000'000'000}}) {
      for (uint64_t min_samples : {uint64_t{0}, uint64_t{1}, size, size + 1}) {
        WindowOp op{tag};
        op.size = size;
        op.min_samples = min_samples;
        check(op, "tag " + std::to_string(static_cast<int>(tag)) + " size " + std::to_string(size) + " min " +
                      std::to_string(min_samples));
      }
    }
  }
  for (WindowTag tag : {WindowTag::EwmMean, WindowTag::EwmStd, WindowTag::EwmVar}) {
    for (double alpha : {0.1, 0.5, 1.0}) {
      WindowOp op{tag};
      op.alpha = alpha;
      check(op, "ewm " + std::to_string(static_cast<int>(tag)) + " alpha " + std::to_string(alpha));
    }
  }
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2047}, column.rows, column.rows + 5, uint64_t{1} << 62}) {
    check(WindowOp{WindowTag::Shift, static_cast<int64_t>(n)}, "shift " + std::to_string(n));
  }
  for (WindowTag tag : {WindowTag::Diff, WindowTag::ForwardFill, WindowTag::CumSum, WindowTag::CumMin, WindowTag::CumMax}) {
    check(op_of(tag), "tag " + std::to_string(static_cast<int>(tag)));
  }
}

// Finishes the state's output and compares its rows with the expected values and validity.
template <class T>
void expect_output(ScanOutput<T>& out, const std::vector<T>& values, const std::vector<uint8_t>& validity,
                   const std::string& name) {
  const CellRef column = std::move(out).finish();
  const FlatColumn<T> flat = [&] {
    if constexpr (std::is_same_v<T, double>) return flatten_vector_floats(column.get());
    else return flatten_vector_ints(column.get());
  }();
  ASSERT_EQ(flat.values.size(), values.size()) << name;
  for (size_t row = 0; row < values.size(); ++row) {
    EXPECT_EQ(flat.validity[row], validity[row]) << name << " row " << row;
    if (validity[row] != 0) EXPECT_EQ(flat.values[row], values[row]) << name << " row " << row;
  }
}

// The leaf 10, 8, 5, 5: first 10, minimum step -3, width 2, packed byte 0x31 (steps 1, 0, 3).
TEST(DeltaFeeds, DocumentedLeaves) {
  const std::vector<uint8_t> packed = {0x31};
  const auto min_step = static_cast<uint64_t>(int64_t{-3});
  {
    RollingRing<false> state(4, 2, 2);
    uint64_t running = 10;
    state(10, true);
    DeltaLaneFeed<RollingRing<false>> feed{running, min_step, state};
    unpack_bits_into_rolling_sum(packed, 2, 3, feed);
    expect_output<int64_t>(state.out, {10, 18, 13, 10}, {0, 1, 1, 1}, "rolling sum");
    EXPECT_EQ(running, 5u);
  }
  {
    RollingVarState state(4, 2, 2);
    uint64_t running = 10;
    state(10, true);
    DeltaLaneFeed<RollingVarState> feed{running, min_step, state};
    unpack_bits_into_rolling_var(packed, 2, 3, feed);
    expect_output<double>(state.out, {0.0, 2.0, 4.5, 0.0}, {0, 1, 1, 1}, "rolling variance");
  }
  // Through the kernels: first 10, minimum step -1, width 0, five lanes.
  const CellRef falling = testing::make_delta(10, -1, 0, {0, 0, 0, 0});
  testing::expect_same_rows(testing::int_rows_column(Kind::Int, {10, 10, 10, 10, 10}).get(),
                            testing::column_ok(scan_column(op_of(WindowTag::CumMax), falling.get())).get(), "cum_max");
  testing::expect_same_rows(testing::int_rows_column(Kind::Int, {10, 9, 8, 7, 6}).get(),
                            testing::column_ok(scan_column(op_of(WindowTag::CumMin), falling.get())).get(), "cum_min");
  testing::expect_same_rows(testing::int_rows_column(Kind::Int, {10, 19, 27, 34, 40}).get(),
                            testing::column_ok(scan_column(op_of(WindowTag::CumSum), falling.get())).get(), "cum_sum");
  // 10, 13, 13, 20: steps 3, 0, 7 over a minimum step of 0.
  const CellRef rising = testing::make_delta(10, 0, 3, {3, 0, 7});
  testing::expect_same_rows(testing::int_rows_column(Kind::Int, {std::nullopt, 3, 0, 7}).get(),
                            testing::column_ok(scan_column(op_of(WindowTag::Diff), rising.get())).get(), "diff");
  // The batch form of the same consumer over the unpacked steps.
  {
    DiffState state(4);
    state(10, true);
    uint64_t running = 10;
    DeltaLaneFeed<DiffState> feed{running, 0, state};
    const std::vector<uint64_t> steps = {3, 0, 7};
    unpack_delta_into_diff(feed, steps);
    expect_output<int64_t>(state.out, {0, 3, 0, 7}, {0, 1, 1, 1}, "diff batch");
    EXPECT_EQ(running, 20u);
  }
  // First 100, minimum step -5, width 2, packed byte 0x0C (steps 0 and 3).
  const CellRef fill = testing::make_delta(100, -5, 2, {0, 3});
  ASSERT_EQ(fill->payload[24], 0x0C);
  testing::expect_same_rows(testing::int_rows_column(Kind::Int, {100, 95, 93}).get(),
                            testing::column_ok(scan_column(op_of(WindowTag::ForwardFill), fill.get())).get(),
                            "forward_fill");
  // Values beyond 2^53 reach the exponentially weighted step rounded to the nearest float (2^53 + 1
  // as 2^53, 2^53 + 3 as 2^53 + 4), while later lanes rebuild from the exact integers: with alpha 1
  // every mean is the row's own rounded value; other alphas equal the Plain leaf bit for bit.
  const CellRef large = testing::make_delta(TWO_53 + 1, 2, 0, std::vector<uint64_t>(40, 0));
  Rows<int64_t> large_rows;
  for (int64_t lane = 0; lane <= 40; ++lane) large_rows.push_back(TWO_53 + 1 + 2 * lane);
  const CellRef large_plain = testing::int_fixture(testing::Fixture::Plain, large_rows, {BLOCK_LANES});
  WindowOp mean{WindowTag::EwmMean};
  mean.alpha = 1.0;
  const FlatFloats means = flatten_vector_floats(testing::column_ok(scan_column(mean, large.get())).get());
  EXPECT_EQ(means.values[0], static_cast<double>(TWO_53));
  EXPECT_EQ(means.values[1], static_cast<double>(TWO_53 + 4));
  for (size_t row = 0; row < large_rows.size(); ++row) EXPECT_EQ(means.values[row], static_cast<double>(*large_rows[row]));
  for (WindowTag tag : {WindowTag::EwmMean, WindowTag::EwmStd, WindowTag::EwmVar}) {
    for (double alpha : {0.1, 0.5, 1.0}) {
      WindowOp op{tag};
      op.alpha = alpha;
      expect_bitwise_equal(testing::column_ok(scan_column(op, large_plain.get())),
                           testing::column_ok(scan_column(op, large.get())), "large ewm");
    }
  }
}

// A one-lane leaf feeds nothing; a width above 64 stops before any lane is fed; an output one
// entry short stops naming its length and the position after the earlier rows are written.
TEST(DeltaFeeds, DegenerateLeavesAndStops) {
  const std::vector<uint8_t> packed(64, 0xFF);
  {
    ForwardFillState<int64_t> state(4);
    state(3, true);
    uint64_t running = 3;
    DeltaLaneFeed<ForwardFillState<int64_t>> feed{running, 1, state};
    unpack_delta_runs_into_forward_fill(packed, 7, 0, feed);
    EXPECT_EQ(state.out.row, 1u);
    EXPECT_EQ(running, 3u);
    EXPECT_EQ(stop_message([&] { unpack_delta_runs_into_forward_fill(packed, 65, 0, feed); }),
              "internal error: entered unreachable code: widths are 1..=64");
    EXPECT_EQ(stop_message([&] { unpack_delta_runs_into_forward_fill(packed, 65, 3, feed); }),
              "internal error: entered unreachable code: widths are 1..=64");
    EXPECT_EQ(state.out.row, 1u);
    expect_output<int64_t>(state.out, {3, 0, 0, 0}, {1, 0, 0, 0}, "forward fill after the stops");
  }
  {
    RollingRing<false> state(3, 2, 1);
    uint64_t running = 0;
    DeltaLaneFeed<RollingRing<false>> feed{running, 0, state};
    EXPECT_EQ(stop_message([&] { unpack_bits_into_rolling_sum(packed, 255, 2, feed); }),
              "internal error: entered unreachable code: widths are 1..=64");
    EXPECT_EQ(state.out.row, 0u);
  }
  // Four lanes into an output of three rows: width 0, first 5, minimum step 2.
  {
    ForwardFillState<int64_t> state(3);
    state(5, true);
    uint64_t running = 5;
    DeltaLaneFeed<ForwardFillState<int64_t>> feed{running, 2, state};
    EXPECT_EQ(stop_message([&] { unpack_delta_runs_into_forward_fill({}, 0, 3, feed); }),
              "index out of bounds: the len is 3 but the index is 3");
    expect_output<int64_t>(state.out, {5, 7, 9}, {1, 1, 1}, "forward fill before the stop");
  }
  {
    CumulativeState<CumFold::Sum> state(3);
    state(5, true);
    uint64_t running = 5;
    DeltaLaneFeed<CumulativeState<CumFold::Sum>> feed{running, 2, state};
    EXPECT_EQ(stop_message([&] { unpack_delta_runs_into_cum_sum({}, 0, 3, feed); }),
              "index out of bounds: the len is 3 but the index is 3");
    expect_output<int64_t>(state.out, {5, 12, 21}, {1, 1, 1}, "cum_sum before the stop");
  }
  // Shift drops targets at or past the row count without a stop, whatever the amount.
  for (uint64_t amount : {uint64_t{3}, uint64_t{INT64_MAX}}) {
    ShiftState<int64_t> state(3, amount);
    state(5, true);
    uint64_t running = 5;
    DeltaLaneFeed<ShiftState<int64_t>> feed{running, 2, state};
    unpack_delta_runs_into_shift({}, 0, 2, feed);
    EXPECT_EQ(state.out.row, 3u);
    expect_output<int64_t>(state.out, {0, 0, 0}, {0, 0, 0}, "shift past the end");
  }
}

}  // namespace
}  // namespace tarvik
