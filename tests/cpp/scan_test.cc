// The window kernels against a row-by-row reference model on random columns with nulls, the same
// Int values in every encoding, the edge rows of each operator and the rejections.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kernel_columns.h"
#include "kernels/scan.h"
#include "lane_values.h"

namespace tarvik {
namespace {

using testing::bool_rows_column;
using testing::float_rows_column;
using testing::Rows;
using testing::NaN;
using testing::INF;

// Runs the window kernels over columns built from optional rows and compares the flattened results
// with rows from a slow model, from hand-written tables or from the same values in another
// encoding. The small builders make a WindowOp, run_scan unwraps the result, and typed_rows turns
// nulls into nullopt so that validity and values are compared together. Model works each row out
// from the input rows, so it shares no running state with a kernel. Int results are compared
// exactly, floats by bits unless a tolerance is passed. Rejections call the kernels directly to
// see the error.
WindowOp window(WindowTag tag) { return WindowOp{tag}; }
// n fills the second member of WindowOp, so this line depends on the member order. It is signed,
// which lets the rejection test ask for a shift of -1.
WindowOp shift(int64_t n) { return WindowOp{WindowTag::Shift, n}; }
// size counts rows and includes the current one. Values pass through unchecked, so a size of 0 can
// reach the kernel for the rejection cases, and a min_samples of 0 can test how the kernel raises
// it.
WindowOp rolling(WindowTag tag, uint64_t size, uint64_t min_samples) {
  WindowOp op{tag};
  op.size = size;
  op.min_samples = min_samples;
  return op;
}
WindowOp ewm(WindowTag tag, double alpha) {
  WindowOp op{tag};
  op.alpha = alpha;
  return op;
}
WindowOp rank(RankMethod method, bool descending) {
  WindowOp op{WindowTag::Rank};
  op.method = method;
  op.descending = descending;
  return op;
}

// Date and Timestamp columns carry the same int64 values as Int here, so one builder serves the
// kind checks and the time columns.
CellRef kind_ints(const Rows<int64_t>& rows, Kind kind = Kind::Int) { return testing::int_rows_column(kind, rows); }

template <class T>
Rows<T> typed_rows(const Cell* column) {
  Rows<T> rows;
  // Generic over the flat int and flat float types. The value in an invalid lane is never passed
  // on, so results may differ there without failing a comparison.
  auto take = [&](const auto& flat) {
    for (size_t row = 0; row < flat.values.size(); ++row) {
      rows.push_back(flat.validity[row] ? std::optional<T>(static_cast<T>(flat.values[row])) : std::nullopt);
    }
  };
  if constexpr (std::is_same_v<T, double>) {
    take(flatten_vector_floats(column));
  } else {
    take(flatten_vector_ints(column));
  }
  return rows;
}

CellRef run_scan(const WindowOp& op, const CellRef& column) { return testing::column_ok(scan_column(op, column.get())); }

// The kind is checked before the values so that a right number in a wrong kind still fails.
// ASSERT_TRUE leaves this helper only; the calling test goes on with its next case.
void expect_ints(const Rows<int64_t>& expected, const CellRef& result, const std::string& name) {
  ASSERT_TRUE(result) << name;
  EXPECT_EQ(result->kind, Kind::Int) << name;
  EXPECT_EQ(typed_rows<int64_t>(result.get()), expected) << name;
}

// Floats compare by bits where exact, or within a relative tolerance.
void expect_floats(const Rows<double>& expected, const CellRef& result, const std::string& name,
                   double tolerance = 0.0) {
  ASSERT_TRUE(result) << name;
  ASSERT_EQ(result->kind, Kind::Float) << name;
  const Rows<double> actual = typed_rows<double>(result.get());
  ASSERT_EQ(actual.size(), expected.size()) << name;
  for (size_t row = 0; row < expected.size(); ++row) {
    ASSERT_EQ(actual[row].has_value(), expected[row].has_value()) << name << " row " << row;
    if (!expected[row]) continue;
    const double want = *expected[row];
    const double got = *actual[row];
    // NaN is never near itself, so NaN and infinity go by bits even under a tolerance. Bit
    // comparison also tells -0.0 from 0.0.
    if (tolerance == 0.0 || std::isnan(want) || std::isinf(want)) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << name << " row " << row;
    } else {
      // Relative above 1, absolute below: with 1e-9, a wanted 1000 allows 1e-6 and a wanted 0.01
      // allows 1e-9, so values near zero are not held to an impossible bound.
      EXPECT_NEAR(got, want, tolerance * std::max(1.0, std::abs(want))) << name << " row " << row;
    }
  }
}

// --- The reference model: every row recomputed from its own window --------------------------------

// Sum, mean, sample variance (0 for one value), minimum and maximum of a window's valid values.
struct WindowStats {
  double sum = 0.0, mean = 0.0, variance = 0.0, min = 0.0, max = 0.0;
};
// values must not be empty: the mean would divide by 0 and min_element would return end, which is
// then dereferenced. The callers test the count first.
WindowStats window_stats_of(const std::vector<double>& values) {
  WindowStats stats;
  for (double value : values) stats.sum += value;
  stats.mean = stats.sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (double value : values) squares += (value - stats.mean) * (value - stats.mean);
  // Divides by n - 1: {1, 3} has mean 2 and squares 2, so the variance is 2 / 1 = 2. The 0 for one
  // value keeps the division defined; callers that want a variance ask for two values.
  stats.variance = values.size() > 1 ? squares / static_cast<double>(values.size() - 1) : 0.0;
  stats.min = *std::min_element(values.begin(), values.end());
  stats.max = *std::max_element(values.begin(), values.end());
  return stats;
}

// Holds only the input, and each method recomputes its rows from it. That is slow, up to quadratic
// in the rows, but leaves no accumulator to drift or to forget a value that left the window.
struct Model {
  Rows<double> x;  // the input rows as floats (Int values convert exactly in the tests' range)

  // The valid values among rows [first, last].
  std::vector<double> window(size_t first, size_t last) const {
    // Nulls are dropped after the range is fixed, so they use up places in the window: rows 1,
    // null, 3 with size 2 give the last row the single value 3.
    std::vector<double> values;
    for (size_t row = first; row <= last; ++row) {
      if (x[row]) values.push_back(*x[row]);
    }
    return values;
  }
  // The test runs before the subtraction because both are unsigned: row 1 with size 3 starts at 0
  // instead of wrapping, and row 4 starts at 5 - 3 = 2.
  size_t start(size_t row, uint64_t size) const { return row + 1 >= size ? row + 1 - size : 0; }

  Rows<double> rolling(WindowTag tag, uint64_t size, uint64_t min_samples) const {
    Rows<double> out;
    for (size_t row = 0; row < x.size(); ++row) {
      const std::vector<double> values = window(start(row, size), row);
      // A min_samples of 0 means 1, as an empty window has no result, and variance and deviation
      // need at least 2. With size 1 they are therefore null in every row.
      const uint64_t needed = tag == WindowTag::RollingVar || tag == WindowTag::RollingStd
                                  ? std::max<uint64_t>(min_samples, 2)
                                  : std::max<uint64_t>(min_samples, 1);
      if (values.size() < needed) {
        out.push_back(std::nullopt);
        continue;
      }
      const WindowStats stats = window_stats_of(values);
      switch (tag) {
        case WindowTag::RollingSum: out.push_back(stats.sum); break;
        case WindowTag::RollingMean: out.push_back(stats.mean); break;
        case WindowTag::RollingMin: out.push_back(stats.min); break;
        case WindowTag::RollingMax: out.push_back(stats.max); break;
        case WindowTag::RollingVar: out.push_back(stats.variance); break;
        default: out.push_back(std::sqrt(stats.variance)); break;
      }
    }
    return out;
  }

  // Weights (1 - alpha)^k for a value k rows back; the variance is the bias-corrected one.
  Rows<double> ewm(WindowTag tag, double alpha) const {
    Rows<double> out;
    for (size_t row = 0; row < x.size(); ++row) {
      double weights = 0.0, weighted = 0.0, weighted_sq = 0.0, squared_weights = 0.0;
      for (size_t back = 0; back <= row; ++back) {
        // A null adds nothing but still ages the rest, since back counts rows. With alpha 0.5 and
        // rows null, 2, null, 4 the last mean is (4 + 2 * 0.25) / (1 + 0.25) = 3.6, the number the
        // edge table expects.
        if (!x[row - back]) continue;
        const double weight = std::pow(1.0 - alpha, static_cast<double>(back));
        weights += weight;
        weighted += weight * *x[row - back];
        weighted_sq += weight * *x[row - back] * *x[row - back];
        squared_weights += weight * weight;
      }
      // A single value of weight w gives w * w - w * w = 0, so there is no variance yet. Alpha 1
      // has the same effect: the weights of earlier rows are 0, and den stays 0 in each row. The
      // small threshold absorbs rounding.
      const double den = weights * weights - squared_weights;
      if (!x[row] || (tag != WindowTag::EwmMean && den <= 1e-12)) {
        out.push_back(std::nullopt);
        continue;
      }
      const double mean = weighted / weights;
      // Rows 1, 3 with alpha 0.5: weights sum to 1.5, den is 2.25 - 1.25 = 1, the mean is 3.5 /
      // 1.5 and the mean square 9.5 / 1.5, about 6.333 - 5.444 = 0.889, and times 2.25 gives 2.
      // The clamp at 0 stops rounding from sending a negative number into sqrt.
      const double variance = std::max(0.0, (weighted_sq / weights - mean * mean) * weights * weights / den);
      out.push_back(tag == WindowTag::EwmMean ? mean : tag == WindowTag::EwmStd ? std::sqrt(variance) : variance);
    }
    return out;
  }

  // The rank of each valid row by counting the values below, equal before and equal.
  Rows<double> rank(RankMethod method, bool descending) const {
    Rows<double> out;
    std::vector<double> distinct;
    for (const auto& value : x) {
      if (value) distinct.push_back(*value);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (size_t row = 0; row < x.size(); ++row) {
      if (!x[row]) {
        out.push_back(std::nullopt);
        continue;
      }
      // Descending turns the comparison round, so below counts the rows ranked ahead of this one
      // in either order.
      auto before = [&](double other) { return descending ? other > *x[row] : other < *x[row]; };
      size_t below = 0, equal = 0, equal_before = 0;
      for (size_t other = 0; other < x.size(); ++other) {
        if (!x[other]) continue;
        if (before(*x[other])) ++below;
        // The row counts itself, so equal is at least 1. equal_before looks only at earlier rows,
        // which breaks ordinal ties by position in both directions.
        if (*x[other] == *x[row]) {
          ++equal;
          if (other < row) ++equal_before;
        }
      }
      // distinct is sorted ascending whatever the order asked for. In 10, 20, 30 the value 10 has
      // index 0: dense rank 1 ascending, 3 - 0 = 3 descending.
      const size_t dense_index = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), *x[row]) - distinct.begin());
      const double dense = descending ? static_cast<double>(distinct.size() - dense_index) : static_cast<double>(dense_index + 1);
      switch (method) {
        // Tied rows take places below + 1 to below + equal and share their mean. Two 10s at the
        // bottom hold places 1 and 2, so each gets 0 + 3 / 2 = 1.5.
        case RankMethod::Average: out.push_back(static_cast<double>(below) + (static_cast<double>(equal) + 1.0) / 2.0); break;
        case RankMethod::Min: out.push_back(static_cast<double>(below + 1)); break;
        case RankMethod::Max: out.push_back(static_cast<double>(below + equal)); break;
        case RankMethod::Dense: out.push_back(dense); break;
        case RankMethod::Ordinal: out.push_back(static_cast<double>(below + equal_before + 1)); break;
      }
    }
    return out;
  }
};

Rows<double> as_floats(const Rows<int64_t>& rows) {
  Rows<double> out;
  for (const auto& row : rows) out.push_back(row ? std::optional<double>(static_cast<double>(*row)) : std::nullopt);
  return out;
}

Rows<int64_t> random_int_spread(std::mt19937_64& rng, size_t n, int64_t low, int64_t high, double null_share) {
  std::uniform_int_distribution<int64_t> value(low, high);
  std::bernoulli_distribution null(null_share);
  Rows<int64_t> rows;
  for (size_t row = 0; row < n; ++row) rows.push_back(null(rng) ? std::nullopt : std::optional<int64_t>(value(rng)));
  return rows;
}

// Each operator over random Int and Float columns with nulls, against the model.
TEST(ScanModel, RollingEwmAndRankAgreeWithTheModel) {
  std::mt19937_64 rng(69);
  for (int round = 0; round < 4; ++round) {
    // Small ints keep sums of 300 rows exact as doubles, so the Int results can be held to the
    // model without a tolerance.
    const Rows<int64_t> int_rows = random_int_spread(rng, 300, -50, 50, 0.2);
    const Model model{as_floats(int_rows)};
    const CellRef int_column = kind_ints(int_rows);
    const CellRef float_column = float_rows_column(model.x);
    // {7, 7} gives a value only where seven rows in succession are valid; 400 is longer than the
    // 300 rows, so the window never lets a value go.
    for (const auto& [size, min_samples] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 0}, {3, 0}, {5, 3}, {7, 7}, {400, 1}}) {
      for (WindowTag tag : {WindowTag::RollingSum, WindowTag::RollingMean, WindowTag::RollingMin, WindowTag::RollingMax,
                            WindowTag::RollingVar, WindowTag::RollingStd}) {
        const std::string name = "tag " + std::to_string(static_cast<int>(tag)) + " size " + std::to_string(size) +
                                 " min " + std::to_string(min_samples);
        const Rows<double> expected = model.rolling(tag, size, min_samples);
        const CellRef from_ints = run_scan(rolling(tag, size, min_samples), int_column);
        // Sum, minimum and maximum of Int stay Int and must match exactly. The others are Float,
        // where a different order of operations may round differently from the model.
        if (tag == WindowTag::RollingSum || tag == WindowTag::RollingMin || tag == WindowTag::RollingMax) {
          ASSERT_EQ(from_ints->kind, Kind::Int) << name;
          expect_floats(expected, float_rows_column(as_floats(typed_rows<int64_t>(from_ints.get()))), name + " int");
        } else {
          expect_floats(expected, from_ints, name + " int", 1e-9);
        }
        expect_floats(expected, run_scan(rolling(tag, size, min_samples), float_column), name + " float", 1e-9);
      }
    }
    for (WindowTag tag : {WindowTag::EwmMean, WindowTag::EwmStd, WindowTag::EwmVar}) {
      for (double alpha : {0.1, 0.5, 0.9}) {
        const Rows<double> expected = model.ewm(tag, alpha);
        expect_floats(expected, run_scan(ewm(tag, alpha), int_column), "ewm int", 1e-9);
        expect_floats(expected, run_scan(ewm(tag, alpha), float_column), "ewm float", 1e-9);
      }
    }
    for (RankMethod method : {RankMethod::Average, RankMethod::Min, RankMethod::Max, RankMethod::Dense, RankMethod::Ordinal}) {
      for (bool descending : {false, true}) {
        const Rows<double> expected = model.rank(method, descending);
        for (const CellRef* column : {&int_column, &float_column}) {
          const CellRef ranked = run_scan(rank(method, descending), *column);
          const std::string name = "rank " + std::to_string(static_cast<int>(method)) + (descending ? " desc" : "");
          // Average ranks are whole or half numbers, which doubles hold exactly, so even these are
          // compared by bits. The other methods return Int for both column kinds.
          if (method == RankMethod::Average) {
            expect_floats(expected, ranked, name);
          } else {
            ASSERT_EQ(ranked->kind, Kind::Int) << name;
            expect_floats(expected, float_rows_column(as_floats(typed_rows<int64_t>(ranked.get()))), name);
          }
        }
      }
    }
  }
}

// The cumulative, shift, diff and fill operators row by row over random Int, Float, Bool and Str.
TEST(ScanModel, RunningOperatorsAgreeWithTheModel) {
  std::mt19937_64 rng(15);
  const Rows<int64_t> int_rows = random_int_spread(rng, 500, -1000, 1000, 0.25);
  const CellRef int_column = kind_ints(int_rows);
  Rows<int64_t> cum_sum, cum_min, cum_max, diff, fill;
  // The extremes start at the opposite ends so that the first valid value replaces both. They are
  // never pushed before that, since a null row pushes nullopt.
  int64_t sum = 0, low = INT64_MAX, high = INT64_MIN;
  std::optional<int64_t> last;
  for (size_t row = 0; row < int_rows.size(); ++row) {
    const auto& value = int_rows[row];
    if (value) {
      sum += *value;
      low = std::min(low, *value);
      high = std::max(high, *value);
      last = value;
    }
    cum_sum.push_back(value ? std::optional(sum) : std::nullopt);
    cum_min.push_back(value ? std::optional(low) : std::nullopt);
    cum_max.push_back(value ? std::optional(high) : std::nullopt);
    // Both neighbours must be valid; diff does not reach back past a null to the last value,
    // unlike the fill below.
    diff.push_back(row > 0 && value && int_rows[row - 1] ? std::optional(*value - *int_rows[row - 1]) : std::nullopt);
    fill.push_back(last);
  }
  expect_ints(cum_sum, run_scan(window(WindowTag::CumSum), int_column), "cum_sum");
  expect_ints(cum_min, run_scan(window(WindowTag::CumMin), int_column), "cum_min");
  expect_ints(cum_max, run_scan(window(WindowTag::CumMax), int_column), "cum_max");
  expect_ints(diff, run_scan(window(WindowTag::Diff), int_column), "diff");
  expect_ints(fill, run_scan(window(WindowTag::ForwardFill), int_column), "forward_fill");
  // 500 rows: 0 changes nothing, 499 leaves one row in range, 500 and 501 leave none. The rows
  // start as nullopt and the loop begins at n, so row - n cannot go below 0.
  for (int64_t n : {0, 1, 7, 499, 500, 501}) {
    Rows<int64_t> shifted(int_rows.size());
    for (size_t row = static_cast<size_t>(n); row < int_rows.size(); ++row) shifted[row] = int_rows[row - n];
    expect_ints(shifted, run_scan(shift(n), int_column), "shift " + std::to_string(n));
  }
  // Float: the same rows as floats give the same sums, extremes, differences and fills.
  const CellRef float_column = float_rows_column(as_floats(int_rows));
  expect_floats(as_floats(cum_sum), run_scan(window(WindowTag::CumSum), float_column), "float cum_sum");
  expect_floats(as_floats(cum_min), run_scan(window(WindowTag::CumMin), float_column), "float cum_min");
  expect_floats(as_floats(diff), run_scan(window(WindowTag::Diff), float_column), "float diff");
  expect_floats(as_floats(fill), run_scan(window(WindowTag::ForwardFill), float_column), "float fill");
  // Bool: a running count of true values; shift keeps the kind.
  Rows<bool> bools;
  for (const auto& value : int_rows) bools.push_back(value ? std::optional<bool>(*value > 0) : std::nullopt);
  Rows<int64_t> trues;
  int64_t count = 0;
  for (const auto& value : bools) {
    // false is a valid row that adds 0; only null leaves a gap, and the count goes on after it.
    if (value && *value) ++count;
    trues.push_back(value ? std::optional(count) : std::nullopt);
  }
  const CellRef bool_column = bool_rows_column(bools);
  expect_ints(trues, run_scan(window(WindowTag::CumSum), bool_column), "bool cum_sum");
  const CellRef bool_shifted = run_scan(shift(3), bool_column);
  ASSERT_EQ(bool_shifted->kind, Kind::Bool);
  const FlatBools flat = flatten_vector_bools(bool_shifted.get());
  for (size_t row = 0; row < bools.size(); ++row) {
    const std::optional<bool> want = row >= 3 ? bools[row - 3] : std::nullopt;
    ASSERT_EQ(flat.validity[row] != 0, want.has_value()) << row;
    if (want) ASSERT_EQ(flat.values[row] != 0, *want) << row;
  }
  // Str: shift and forward fill repeat the strings of the rows they name.
  std::vector<std::optional<std::string>> texts;
  for (const auto& value : int_rows) texts.push_back(value ? std::optional(std::to_string(*value)) : std::nullopt);
  const CellRef str_column = testing::str_column(texts);
  std::vector<std::optional<std::string>> shifted(texts.size()), filled;
  for (size_t row = 2; row < texts.size(); ++row) shifted[row] = texts[row - 2];
  for (const auto& value : fill) filled.push_back(value ? std::optional(std::to_string(*value)) : std::nullopt);
  testing::expect_same_rows(testing::str_column(shifted).get(), run_scan(shift(2), str_column).get(), "str shift");
  testing::expect_same_rows(testing::str_column(filled).get(), run_scan(window(WindowTag::ForwardFill), str_column).get(),
                            "str fill");
}

// Every operator gives the same rows whatever the encoding of its Int input and its block cuts.
TEST(ScanEncodings, EveryIntEncodingGivesTheBuildersResult) {
  std::mt19937_64 rng(2026);
  // Uneven pieces, so windows of 9 to 50 rows and the shifts run over block edges at different
  // offsets.
  const std::vector<size_t> cuts = {16, 700, 24, 2048, 37, 40, 900};
  const size_t n = 4000;
  Rows<int64_t> walk, runs, constant(n, 7), sequence;
  int64_t value = 1000;
  for (size_t row = 0; row < n; ++row) {
    value += static_cast<int64_t>(rng() % 21) - 10;
    walk.push_back(value);
    // Runs of 13 rows over -2 to 2, with a null at each row of the form 97k + 3. row is unsigned,
    // so 0 - 2 wraps and comes back as -2 when converted to int64_t.
    runs.push_back(row % 97 == 3 ? std::nullopt : std::optional<int64_t>((row / 13) % 5 - 2));
    sequence.push_back(static_cast<int64_t>(row) * 3 - 5000);
  }
  const Rows<int64_t> with_nulls = random_int_spread(rng, n, -100, 100, 0.1);
  struct Case {
    testing::Fixture fixture;
    const Rows<int64_t>* rows;
  };
  // Each encoding gets rows of its own shape: long runs for Rle, steps of at most 10 for Delta,
  // one value for Constant and a fixed step of 3 for Sequence.
  const std::vector<Case> cases = {
      {testing::Fixture::Plain, &with_nulls}, {testing::Fixture::For, &with_nulls}, {testing::Fixture::Dict, &with_nulls},
      {testing::Fixture::Rle, &runs},         {testing::Fixture::Delta, &walk},     {testing::Fixture::Constant, &constant},
      {testing::Fixture::Sequence, &sequence},
  };
  const std::vector<WindowOp> ops = {
      window(WindowTag::CumSum), window(WindowTag::CumMin), window(WindowTag::CumMax), shift(0), shift(3), shift(3999),
      window(WindowTag::Diff), window(WindowTag::ForwardFill), rolling(WindowTag::RollingSum, 50, 0),
      rolling(WindowTag::RollingMean, 50, 10), rolling(WindowTag::RollingMin, 9, 1), rolling(WindowTag::RollingMax, 9, 9),
      rolling(WindowTag::RollingVar, 30, 2), rolling(WindowTag::RollingStd, 30, 5), ewm(WindowTag::EwmMean, 0.2),
      ewm(WindowTag::EwmVar, 0.2), rank(RankMethod::Average, false), rank(RankMethod::Dense, true),
      rank(RankMethod::Ordinal, true), window(WindowTag::RowNumber),
  };
  for (const Case& test : cases) {
    // Both sides go through the same kernel, so this shows only that the encoding does not matter;
    // that the numbers are right is left to the model tests.
    const CellRef reference = kind_ints(*test.rows);
    const CellRef encoded = testing::int_fixture(test.fixture, *test.rows, cuts);
    ASSERT_TRUE(encoded) << testing::fixture_name(test.fixture);
    for (const WindowOp& op : ops) {
      const std::string name = std::string(testing::fixture_name(test.fixture)) + " op " +
                               std::to_string(static_cast<int>(op.tag));
      testing::expect_same_rows(run_scan(op, reference).get(), run_scan(op, encoded).get(), name);
    }
  }
}

// Runs of random length of a few values, with nulls.
Rows<int64_t> random_runs(std::mt19937_64& rng, size_t n) {
  Rows<int64_t> rows;
  while (rows.size() < n) {
    const std::optional<int64_t> value = rng() % 9 == 0 ? std::nullopt : std::optional<int64_t>(rng() % 4);
    // The inner loop also stops at n, so the last run is cut and the row count is exact.
    // Neighbouring runs may draw the same value and join.
    for (size_t run = rng() % 40 + 1; run > 0 && rows.size() < n; --run) rows.push_back(value);
  }
  return rows;
}

// Int columns rank through the packed sort codes; the comparator route gives the same ranks for
// every encoding, with nulls, ties and values at both ends of the range.
TEST(ScanRank, CodesRouteEqualsComparatorRoute) {
  std::mt19937_64 rng(135);
  Rows<int64_t> wide = random_int_spread(rng, 3000, -20, 20, 0.1);
  // These two lie 2^64 - 1 apart, which overflows int64_t when subtracted and leaves no spare bit
  // in a 64-bit code.
  wide[5] = INT64_MIN;
  wide[6] = INT64_MAX;
  const std::vector<CellRef> columns = {
      kind_ints(wide),
      testing::int_fixture(testing::Fixture::Rle, random_runs(rng, 3000), {17, 2048}),
      testing::int_fixture(testing::Fixture::For, random_int_spread(rng, 3000, 0, 5000, 0.3), {3, 999}),
      kind_ints({std::nullopt, std::nullopt}),
  };
  for (const CellRef& column : columns) {
    for (RankMethod method : {RankMethod::Average, RankMethod::Min, RankMethod::Max, RankMethod::Dense, RankMethod::Ordinal}) {
      for (bool descending : {false, true}) {
        const CellRef by_codes = testing::column_ok(rank_column(column.get(), method, descending));
        const CellRef by_comparator = testing::column_ok(rank_column_by_comparator(column.get(), method, descending));
        testing::expect_same_rows(by_comparator.get(), by_codes.get(), "rank " + std::to_string(static_cast<int>(method)));
      }
    }
  }
}

// --- Edge rows ---------------------------------------------------------------------------------------------

TEST(ScanEdges, IntOperatorTable) {
  struct Case {
    const char* name;
    WindowOp op;
    Rows<int64_t> input;
    Rows<int64_t> expected;
  };
  // Wrapping is two's complement: INT64_MAX + 1 is INT64_MIN, and the diff of the two ends, 2^64 -
  // 1, is -1. In the diff of 5, 7, null, 10, 11 the 10 gives null because its neighbour is null. A
  // rolling row may be null and still get a result, as in 1, 2, null, 4 with size 2, where the
  // third sum is 2; running sums and ranks leave null rows null. In descending ordinal rank the
  // tied 10s keep row order, 3 then 4.
  const std::vector<Case> cases = {
      {"cum_sum skips nulls", window(WindowTag::CumSum), {1, std::nullopt, 2}, {1, std::nullopt, 3}},
      {"cum_sum wraps", window(WindowTag::CumSum), {INT64_MAX, 1}, {INT64_MAX, INT64_MIN}},
      {"cum_min", window(WindowTag::CumMin), {std::nullopt, 5, 3, std::nullopt, 4}, {std::nullopt, 5, 3, std::nullopt, 3}},
      {"shift 2", shift(2), {1, 2, 3, 4}, {std::nullopt, std::nullopt, 1, 2}},
      {"shift 0", shift(0), {1, std::nullopt, 3}, {1, std::nullopt, 3}},
      {"shift 10 over 4", shift(10), {1, 2, 3, 4}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"shift 2^63-1", shift(INT64_MAX), {1, 2, 3}, {std::nullopt, std::nullopt, std::nullopt}},
      {"diff", window(WindowTag::Diff), {5, 7, std::nullopt, 10, 11}, {std::nullopt, 2, std::nullopt, std::nullopt, 1}},
      {"diff wraps", window(WindowTag::Diff), {INT64_MIN, INT64_MAX}, {std::nullopt, -1}},
      {"diff one row", window(WindowTag::Diff), {4}, {std::nullopt}},
      {"forward_fill", window(WindowTag::ForwardFill), {std::nullopt, 1, std::nullopt, std::nullopt, 4, std::nullopt},
       {std::nullopt, 1, 1, 1, 4, 4}},
      {"rolling_sum min 0", rolling(WindowTag::RollingSum, 2, 0), {1, 2, std::nullopt, 4}, {1, 3, 2, 4}},
      {"rolling_sum min 2", rolling(WindowTag::RollingSum, 2, 2), {1, 2, std::nullopt, 4},
       {std::nullopt, 3, std::nullopt, std::nullopt}},
      {"rolling_min", rolling(WindowTag::RollingMin, 2, 1), {3, 1, 2, 5, 4}, {3, 1, 1, 2, 4}},
      {"rolling_max", rolling(WindowTag::RollingMax, 2, 1), {3, 1, 2, 5, 4}, {3, 3, 2, 5, 5}},
      {"rolling_max nulls", rolling(WindowTag::RollingMax, 2, 1), {1, std::nullopt, std::nullopt}, {1, 1, std::nullopt}},
      {"row_number", window(WindowTag::RowNumber), {std::nullopt, 9, 9}, {1, 2, 3}},
      {"rank min", rank(RankMethod::Min, false), {10, 20, 10, std::nullopt, 30}, {1, 3, 1, std::nullopt, 4}},
      {"rank max", rank(RankMethod::Max, false), {10, 20, 10, std::nullopt, 30}, {2, 3, 2, std::nullopt, 4}},
      {"rank dense", rank(RankMethod::Dense, false), {10, 20, 10, std::nullopt, 30}, {1, 2, 1, std::nullopt, 3}},
      {"rank ordinal", rank(RankMethod::Ordinal, false), {10, 20, 10, std::nullopt, 30}, {1, 3, 2, std::nullopt, 4}},
      {"rank min desc", rank(RankMethod::Min, true), {10, 20, 10, std::nullopt, 30}, {3, 2, 3, std::nullopt, 1}},
      {"rank ordinal desc", rank(RankMethod::Ordinal, true), {10, 20, 10, std::nullopt, 30}, {3, 2, 4, std::nullopt, 1}},
      {"rank all null", rank(RankMethod::Dense, false), {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}},
  };
  for (const Case& test : cases) expect_ints(test.expected, run_scan(test.op, kind_ints(test.input)), test.name);
}

TEST(ScanEdges, FloatOperatorTable) {
  const std::optional<double> null;
  struct Case {
    const char* name;
    WindowOp op;
    Rows<double> input;
    Rows<double> expected;
  };
  // NaN is skipped by the cumulative maximum but enters sums for good: rolling_sum of size 1 over
  // 1, NaN, 2 gives NaN in the last row too, though the NaN has left the window. Rolling variance
  // gives 0 from the NaN or infinity on. Ascending ranks put NaN last, let two NaNs tie, and place
  // -0.0 before 0.0. These rows have fixed answers here because the model has no such rules.
  const std::vector<Case> cases = {
      {"cum_max minNum", window(WindowTag::CumMax), {1.0, NaN, 0.5}, {1.0, 1.0, 1.0}},
      {"cum_sum NaN sticks", window(WindowTag::CumSum), {1.0, NaN, 2.0}, {1.0, NaN, NaN}},
      {"rolling_var", rolling(WindowTag::RollingVar, 2, 2), {1, 2, 3, 4}, {null, 0.5, 0.5, 0.5}},
      {"rolling_var min 0", rolling(WindowTag::RollingVar, 2, 0), {1, 2, 3, 4}, {null, 0.5, 0.5, 0.5}},
      {"rolling_var nulls", rolling(WindowTag::RollingVar, 3, 2), {1.0, null, 3.0}, {null, null, 2.0}},
      {"rolling_var size 1", rolling(WindowTag::RollingVar, 1, 0), {1.0, 2.0}, {null, null}},
      {"rolling_var NaN gives 0", rolling(WindowTag::RollingVar, 2, 2), {1.0, NaN, 2.0, 3.0, 4.0}, {null, 0.0, 0.0, 0.0, 0.0}},
      {"rolling_var infinity gives 0", rolling(WindowTag::RollingVar, 2, 2), {1.0, INF, 2.0, 3.0}, {null, 0.0, 0.0, 0.0}},
      {"rolling_min NaN", rolling(WindowTag::RollingMin, 3, 1), {2.0, NaN, 1.0}, {2.0, 2.0, 2.0}},
      {"rolling_sum NaN stays", rolling(WindowTag::RollingSum, 1, 1), {1.0, NaN, 2.0}, {1.0, NaN, NaN}},
      {"rolling_mean int window longer", rolling(WindowTag::RollingMean, 10, 1), {3, 6, 9, 12}, {3.0, 4.5, 6.0, 7.5}},
      {"ewm_mean alpha 1", ewm(WindowTag::EwmMean, 1.0), {1.0, null, 3.0}, {1.0, null, 3.0}},
      {"ewm_std alpha 1", ewm(WindowTag::EwmStd, 1.0), {1.0, 2.0, 3.0}, {null, null, null}},
      {"ewm_mean nulls", ewm(WindowTag::EwmMean, 0.5), {null, 2.0, null, 4.0}, {null, 2.0, null, 3.6}},
      {"ewm_var", ewm(WindowTag::EwmVar, 0.5), {1.0, 3.0}, {null, 2.0}},
      {"rank average", rank(RankMethod::Average, false), {10, 20, 10, null, 30}, {1.5, 3.0, 1.5, null, 4.0}},
      {"rank ordinal zeros and NaN", rank(RankMethod::Ordinal, false), {0.0, -0.0, NaN, 1.0}, {2, 1, 4, 3}},
      {"rank dense NaN ties", rank(RankMethod::Dense, false), {NaN, 1.0, NaN}, {2, 1, 2}},
  };
  for (const Case& test : cases) {
    const CellRef result = run_scan(test.op, float_rows_column(test.input));
    if (result && result->kind == Kind::Int) {
      expect_floats(test.expected, float_rows_column(as_floats(typed_rows<int64_t>(result.get()))), test.name);
    } else {
      expect_floats(test.expected, result, test.name);
    }
  }
  // Int input of the rolling mean edge row, and the std as the root of the variance.
  expect_floats({3.0, 4.5, 6.0, 9.0}, run_scan(rolling(WindowTag::RollingMean, 3, 0), kind_ints({3, 6, 9, 12})), "rolling_mean");
  const CellRef column = float_rows_column({1.0, 4.0, 2.0, 8.0});
  const Rows<double> variance = typed_rows<double>(run_scan(rolling(WindowTag::RollingVar, 3, 2), column).get());
  Rows<double> roots;
  for (const auto& value : variance) roots.push_back(value ? std::optional(std::sqrt(*value)) : std::nullopt);
  // No tolerance is passed, so the deviation has to be the square root of the variance result bit
  // for bit.
  expect_floats(roots, run_scan(rolling(WindowTag::RollingStd, 3, 2), column), "rolling_std");
}

// Empty columns give empty columns of the result kind; kinds and parameters an operator does not
// take are a type mismatch.
TEST(ScanEdges, EmptyInputsAndRejections) {
  const CellRef empty_int = kind_ints({});
  for (const WindowOp& op : {window(WindowTag::CumSum), shift(1), rolling(WindowTag::RollingMin, 2, 0),
                             rank(RankMethod::Dense, false), window(WindowTag::RowNumber)}) {
    const CellRef result = run_scan(op, empty_int);
    EXPECT_EQ(result->lanes, 0u);
    EXPECT_EQ(result->kind, Kind::Int);
  }
  // The result kind follows from the operator and the input kind, not from the rows: variance of
  // an empty Int column is still Float.
  EXPECT_EQ(run_scan(rolling(WindowTag::RollingVar, 2, 0), empty_int)->kind, Kind::Float);
  EXPECT_EQ(run_scan(shift(1), testing::str_column({}))->kind, Kind::Str);
  EXPECT_EQ(run_scan(window(WindowTag::ForwardFill), testing::str_column({}))->lanes, 0u);
  // Shift and forward fill keep a temporal kind.
  EXPECT_EQ(run_scan(shift(1), kind_ints({1, 2}, Kind::Date))->kind, Kind::Date);
  EXPECT_EQ(run_scan(window(WindowTag::ForwardFill), kind_ints({1, 2}, Kind::Timestamp))->kind, Kind::Timestamp);

  const CellRef date = kind_ints({1, 2}, Kind::Date);
  const CellRef text = testing::str_column({"a"});
  const CellRef boolean = bool_rows_column({true});
  struct Rejection {
    const char* name;
    WindowOp op;
    const CellRef* column;
  };
  const CellRef int_column = kind_ints({1, 2, 3});
  // Shift and fill accept Date, since they only move values; the operators here that add, subtract
  // or rank do not. size must be at least 1 and alpha within (0, 1]. NaN is false in every
  // ordering comparison, so a check written as alpha <= 0 or alpha > 1 would let it through.
  const std::vector<Rejection> rejections = {
      {"date cum_sum", window(WindowTag::CumSum), &date},
      {"str cum_sum", window(WindowTag::CumSum), &text},
      {"date diff", window(WindowTag::Diff), &date},
      {"date rolling_sum", rolling(WindowTag::RollingSum, 2, 0), &date},
      {"shift -1", shift(-1), &int_column},
      {"rolling_sum size 0", rolling(WindowTag::RollingSum, 0, 0), &int_column},
      {"rolling_mean size 0", rolling(WindowTag::RollingMean, 0, 0), &int_column},
      {"rolling_var size 0", rolling(WindowTag::RollingVar, 0, 0), &int_column},
      {"rolling_min size 0", rolling(WindowTag::RollingMin, 0, 0), &int_column},
      {"ewm alpha 0", ewm(WindowTag::EwmMean, 0.0), &int_column},
      {"ewm alpha negative", ewm(WindowTag::EwmMean, -0.5), &int_column},
      {"ewm alpha 1.5", ewm(WindowTag::EwmVar, 1.5), &int_column},
      {"ewm alpha NaN", ewm(WindowTag::EwmStd, NaN), &int_column},
      {"ewm bool", ewm(WindowTag::EwmMean, 0.5), &boolean},
      {"rolling_var str", rolling(WindowTag::RollingVar, 2, 0), &text},
      {"rank bool", rank(RankMethod::Min, false), &boolean},
      {"rank date", rank(RankMethod::Min, false), &date},
  };
  for (const Rejection& test : rejections) {
    KernelResult<CellRef> result = scan_column(test.op, test.column->get());
    ASSERT_FALSE(result.ok()) << test.name;
    EXPECT_EQ(result.error(), KernelError::type()) << test.name;
  }
}

// --- Time-based rolling ------------------------------------------------------------------------------------

CellRef times(const std::vector<int64_t>& values) {
  Rows<int64_t> rows(values.begin(), values.end());
  return kind_ints(rows, Kind::Timestamp);
}

CellRef rolling_by(const CellRef& values, const CellRef& time, int64_t window_ns, RollingByOp op) {
  return testing::column_ok(rolling_by_column(values.get(), time.get(), window_ns, op));
}

TEST(RollingBy, EdgeRows) {
  // A row at time t sees times in (t - 15, t]: at 20 that is 10 and 20, so the sum is 2 + 3 = 5.
  // The lower edge is open, which is why the ties case with window 5 gives 4 at time 5: the rows
  // at 0 are just outside.
  const CellRef time = times({0, 10, 20, 30});
  const CellRef values = kind_ints({1, 2, 3, 4});
  expect_ints({1, 3, 5, 7}, rolling_by(values, time, 15, RollingByOp::Sum), "sum");
  expect_ints({1, 1, 2, 3}, rolling_by(values, time, 15, RollingByOp::Min), "min");
  expect_ints({1, 2, 3, 4}, rolling_by(values, time, 15, RollingByOp::Max), "max");
  expect_floats({1.0, 1.5, 2.5, 3.5}, rolling_by(values, time, 15, RollingByOp::Mean), "mean");
  // Equal timestamps: a row sees the earlier rows of its time, not the later ones.
  expect_ints({1, 3, 4}, rolling_by(kind_ints({1, 2, 4}), times({0, 0, 5}), 5, RollingByOp::Sum), "ties");
  const CellRef with_null = kind_ints({1, std::nullopt, 3});
  const CellRef close = times({0, 1, 2});
  // A null row takes the result of its window, here 1 from the row before it; a cumulative sum
  // would leave it null.
  expect_ints({1, 1, 4}, rolling_by(with_null, close, 10, RollingByOp::Sum), "null sum");
  expect_floats({1.0, 1.0, 2.0}, rolling_by(with_null, close, 10, RollingByOp::Mean), "null mean");
  // Variance needs two valid values, so it begins at the third row: {1, 3} gives 2.
  expect_floats({std::nullopt, std::nullopt, 2.0}, rolling_by(with_null, close, 10, RollingByOp::Var), "null var");
  expect_ints({std::nullopt, 2}, rolling_by(kind_ints({std::nullopt, 2}), times({0, 100}), 10, RollingByOp::Sum), "all null window");
  const CellRef nan_values = float_rows_column({1.0, NaN, 2.0});
  expect_floats({1.0, NaN, NaN}, rolling_by(nan_values, close, 10, RollingByOp::Sum), "NaN sum");
  expect_floats({std::nullopt, 0.0, 0.0}, rolling_by(nan_values, close, 10, RollingByOp::Var), "NaN var");
  // Timestamps at both ends of the range with a window longer than half of it.
  const CellRef extremes = times({INT64_MIN, INT64_MIN + 1, 0, INT64_MAX});
  // The differences here do not all fit: INT64_MIN - INT64_MAX is out of range, so the window edge
  // must be found without that overflow. At 0 the edge is -INT64_MAX, which is INT64_MIN + 1, and
  // the row there is outside. At INT64_MAX the edge is 0, again outside, so both sums are 1.
  expect_ints({1, 2, 1, 1}, rolling_by(kind_ints({1, 1, 1, 1}), extremes, INT64_MAX, RollingByOp::Sum), "range ends");
  EXPECT_EQ(run_scan(shift(1), kind_ints({}))->lanes, 0u);
  EXPECT_EQ(rolling_by(kind_ints({}), times({}), 5, RollingByOp::Sum)->kind, Kind::Int);
  EXPECT_EQ(rolling_by(kind_ints({}), times({}), 5, RollingByOp::Std)->kind, Kind::Float);
}

TEST(RollingBy, AgreesWithTheModelOverRandomSortedTimes) {
  std::mt19937_64 rng(108);
  Rows<int64_t> int_rows = random_int_spread(rng, 400, -30, 30, 0.15);
  std::vector<int64_t> stamps;
  int64_t now = -1000;
  for (size_t row = 0; row < int_rows.size(); ++row) {
    // Steps of 0 to 3 keep the times in ascending order, which the kernel demands, and give ties.
    now += static_cast<int64_t>(rng() % 4);  // repeats included
    stamps.push_back(now);
  }
  const CellRef time = times(stamps);
  const Rows<double> x = as_floats(int_rows);
  // Only the values are cut into blocks this way, so their block edges need not match those of the
  // time column.
  const CellRef int_values = testing::int_fixture(testing::Fixture::Plain, int_rows, {3, 100, 17});
  const CellRef float_values = float_rows_column(x);
  for (int64_t window_ns : {1, 5, 40}) {
    for (RollingByOp op : {RollingByOp::Sum, RollingByOp::Mean, RollingByOp::Min, RollingByOp::Max, RollingByOp::Std,
                           RollingByOp::Var}) {
      Rows<double> expected;
      for (size_t row = 0; row < x.size(); ++row) {
        std::vector<double> values;
        for (size_t other = 0; other <= row; ++other) {
          // Walking only up to row gives the tie rule: an equal time later in the column stays
          // out. The stamps run from -1000 to at most 200, so the subtraction cannot overflow; the
          // range ends are covered by the edge rows.
          if (stamps[other] > stamps[row] - window_ns && x[other]) values.push_back(*x[other]);
        }
        const bool enough = op == RollingByOp::Std || op == RollingByOp::Var ? values.size() >= 2 : !values.empty();
        if (!enough) {
          expected.push_back(std::nullopt);
          continue;
        }
        const WindowStats stats = window_stats_of(values);
        switch (op) {
          case RollingByOp::Sum: expected.push_back(stats.sum); break;
          case RollingByOp::Mean: expected.push_back(stats.mean); break;
          case RollingByOp::Min: expected.push_back(stats.min); break;
          case RollingByOp::Max: expected.push_back(stats.max); break;
          case RollingByOp::Std: expected.push_back(std::sqrt(stats.variance)); break;
          case RollingByOp::Var: expected.push_back(stats.variance); break;
        }
      }
      const std::string name = "op " + std::to_string(static_cast<int>(op)) + " window " + std::to_string(window_ns);
      const CellRef from_ints = rolling_by(int_values, time, window_ns, op);
      // The kind the kernel chose decides the comparison: an Int result must be exact, a Float one
      // may differ by rounding.
      if (from_ints->kind == Kind::Int) {
        expect_floats(expected, float_rows_column(as_floats(typed_rows<int64_t>(from_ints.get()))), name + " int");
      } else {
        expect_floats(expected, from_ints, name + " int", 1e-9);
      }
      expect_floats(expected, rolling_by(float_values, time, window_ns, op), name + " float", 1e-9);
    }
  }
}

TEST(RollingBy, Rejections) {
  const CellRef values = kind_ints({1, 2});
  const CellRef time = times({0, 1});
  struct Case {
    const char* name;
    const Cell* values;
    const Cell* time;
    int64_t window_ns;
    KernelError error;
  };
  const CellRef date_time = kind_ints({0, 1}, Kind::Date);
  const CellRef int_time = kind_ints({0, 1});
  const CellRef text = testing::str_column({"a", "b"});
  const CellRef longer = times({0, 1, 2});
  const CellRef unsorted = times({5, 3});
  const CellRef null_time = kind_ints({0, std::nullopt}, Kind::Timestamp);
  // Two kinds of error are told apart. A wrong kind, a window that is not positive or columns of
  // different length give type(); times that are out of order or null give shape(), which depends
  // on the contents of the time column.
  const std::vector<Case> cases = {
      {"window 0", values.get(), time.get(), 0, KernelError::type()},
      {"window negative", values.get(), time.get(), -5, KernelError::type()},
      {"date time", values.get(), date_time.get(), 5, KernelError::type()},
      {"int time", values.get(), int_time.get(), 5, KernelError::type()},
      {"str values", text.get(), time.get(), 5, KernelError::type()},
      {"lengths differ", values.get(), longer.get(), 5, KernelError::type()},
      {"unsorted", values.get(), unsorted.get(), 5, KernelError::shape()},
      {"null time", values.get(), null_time.get(), 5, KernelError::shape()},
  };
  for (const Case& test : cases) {
    KernelResult<CellRef> result = rolling_by_column(test.values, test.time, test.window_ns, RollingByOp::Sum);
    ASSERT_FALSE(result.ok()) << test.name;
    EXPECT_EQ(result.error(), test.error) << test.name;
  }
}

}  // namespace
}  // namespace tarvik
