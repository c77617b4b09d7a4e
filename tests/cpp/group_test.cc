/*
 * Tests the accumulators behind group-by aggregates, the builders of their output columns and the
 * byte layout of accumulator rows. An accumulator is made for an operation and an input kind,
 * updated value by value, possibly merged with others, and finished by move, which ends its use.
 * Random lists go through the general updates, the typed updates and a separate plain fold, and
 * the three results must agree. CASES names the pairs of aggregate and kind that these random
 * tests walk through. The layout tests compare offsets, slot kinds and widths with fixed numbers,
 * so a change of the row format shows up there.
 */
#include "exec/group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "builder.h"
#include "flatten.h"
#include "lane_values.h"
#include "plan/expr.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::NaN;
using testing::INF;
using testing::I64_MAX;
using testing::I64_MIN;
using testing::NUL;

// Relies on AggTag and AggCode sharing their numbers. Correlation is not reached this way; the
// tests pass CORR_OP directly.
AggCode agg_code(AggTag tag) { return static_cast<AggCode>(tag); }

OptVal int_val(int64_t v) { return Val::of_int(v); }
OptVal float_val(double v) { return Val::of_float(v); }
OptVal bool_val(bool v) { return Val::of_bool(v); }
OptVal str_val(std::string_view v) { return Val::of_str(v); }

// Bit-exact equality of optional values (floats by their bits). The sign and payload of a NaN that
// arithmetic produced depend on the operand order the compiler picks, so with `any_nan` two NaNs
// are equal whatever their bits.
bool same(const OptVal& a, const OptVal& b, bool any_nan = true) {
  // A null equals only another null, and further down the tags must match too, so Int(1) and
  // Float(1.0) are different.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->tag() != b->tag()) return false;
  switch (a->tag()) {
    case Val::Tag::Int: return a->as_int() == b->as_int();
    case Val::Tag::Float:
      if (any_nan && std::isnan(a->as_float()) && std::isnan(b->as_float())) return true;
      // Comparing bits keeps 0.0 and -0.0 apart, which a plain == would not.
      return std::bit_cast<uint64_t>(a->as_float()) == std::bit_cast<uint64_t>(b->as_float());
    case Val::Tag::Bool: return a->as_bool() == b->as_bool();
    case Val::Tag::Str: return a->as_str() == b->as_str();
  }
  return false;
}

std::string show(const OptVal& v) {
  if (!v) return "null";
  switch (v->tag()) {
    case Val::Tag::Int: return "Int(" + std::to_string(v->as_int()) + ")";
    case Val::Tag::Float: {
      char text[64];
      // 17 significant digits are enough to tell any two different doubles apart, so a failure
      // message does not show the same number on both sides unless only NaN bits differ.
      std::snprintf(text, sizeof text, "Float(%.17g)", v->as_float());
      return text;
    }
    case Val::Tag::Bool: return v->as_bool() ? "Bool(true)" : "Bool(false)";
    case Val::Tag::Str: return "Str(" + std::string(v->as_str()) + ")";
  }
  return "?";
}

// Hands nulls to acc_update as they are, so this path also covers how the accumulator passes over
// them. q is of use to Quantile alone.
OptVal run_acc(AggCode op, Kind kind, const std::vector<OptVal>& values, double q = 0.0) {
  Acc acc = Acc::make(op, kind, q);
  for (const OptVal& v : values) acc_update(acc, v);
  return acc_finish(std::move(acc));
}

// The same values through the typed updates (Bool through the general one).
OptVal run_typed(AggCode op, Kind kind, const std::vector<OptVal>& values, double q = 0.0) {
  Acc acc = Acc::make(op, kind, q);
  for (const OptVal& v : values) {
    // The typed updates take bare values and have no way to express null, so nulls are dropped
    // before the call.
    if (!v) continue;
    switch (v->tag()) {
      case Val::Tag::Int: acc_update_i64(acc, v->as_int()); break;
      case Val::Tag::Float: acc_update_f64(acc, v->as_float()); break;
      case Val::Tag::Str: acc_update_str(acc, v->as_str()); break;
      case Val::Tag::Bool: acc_update(acc, v); break;
    }
  }
  return acc_finish(std::move(acc));
}

// --- An independent reference, written from the rules as a plain fold ----------------------------

double numeric(const Val& v) { return v.tag() == Val::Tag::Int ? static_cast<double>(v.as_int()) : v.as_float(); }

bool total_before(double a, double b) {
  auto key = [](double x) {
    const int64_t bits = std::bit_cast<int64_t>(x);
    return bits < 0 ? bits ^ I64_MAX : bits;
  };
  return key(a) < key(b);
}

// Computes each aggregate in the simplest way over the non-null values, in input order, without
// using Acc, so that an error there is not repeated here.
OptVal agg_reference(AggCode op, Kind kind, const std::vector<OptVal>& input, double q = 0.0) {
  std::vector<Val> present;
  for (const OptVal& v : input) if (v) present.push_back(*v);
  const size_t n = present.size();
  std::vector<double> floats;
  // Str and Bool have no numeric form and stay out. An Int beyond 2^53 may be rounded by the
  // conversion; I64_MAX becomes 2^63, for example.
  for (const Val& v : present) if (v.tag() != Val::Tag::Str && v.tag() != Val::Tag::Bool) floats.push_back(numeric(v));
  auto sorted = [&] {
    std::vector<double> copy = floats;
    std::sort(copy.begin(), copy.end(), total_before);
    return copy;
  };
  switch (static_cast<AggTag>(op)) {
    case AggTag::Sum: {
      if (kind == Kind::Int) {
        // Added as unsigned because overflow of a signed integer is undefined. The sum wraps:
        // I64_MAX + 1 gives I64_MIN.
        uint64_t sum = 0;
        for (const Val& v : present) sum += static_cast<uint64_t>(v.as_int());
        return int_val(static_cast<int64_t>(sum));
      }
      // Starting from +0.0 matters for the sign: the sum of a single -0.0 is +0.0.
      double sum = 0.0;
      for (const Val& v : present) sum += v.as_float();
      return float_val(sum);
    }
    case AggTag::Count: return int_val(static_cast<int64_t>(n));
    case AggTag::Mean: {
      if (n == 0) return NUL;
      double sum = 0.0;
      for (double x : floats) sum += x;
      return float_val(sum / static_cast<double>(n));
    }
    case AggTag::Min:
    case AggTag::Max: {
      const bool is_min = static_cast<AggTag>(op) == AggTag::Min;
      OptVal best;
      for (const Val& v : present) {
        // A NaN is never a candidate, so a list of nothing but NaNs ends with no best value and
        // gives null.
        if (v.tag() == Val::Tag::Float && std::isnan(v.as_float())) continue;
        if (!best) { best = v; continue; }
        bool better = false;
        if (v.tag() == Val::Tag::Int) better = is_min ? v.as_int() < best->as_int() : v.as_int() > best->as_int();
        if (v.tag() == Val::Tag::Float) better = is_min ? v.as_float() < best->as_float() : v.as_float() > best->as_float();
        if (v.tag() == Val::Tag::Str) better = is_min ? v.as_str() < best->as_str() : v.as_str() > best->as_str();
        // The comparisons are strict, so the earlier of two equal values stays: 0.0 followed by
        // -0.0 keeps 0.0.
        if (better) best = v;
      }
      return best;
    }
    case AggTag::First: return n == 0 ? NUL : OptVal(present.front());
    case AggTag::Last: return n == 0 ? NUL : OptVal(present.back());
    case AggTag::Std:
    case AggTag::Var: {
      // The divisor is n - 1, so a single value has no spread and gives null, as does an empty
      // list.
      if (n < 2) return NUL;
      double mean = 0.0;
      for (double x : floats) mean += x;
      mean /= static_cast<double>(n);
      double squares = 0.0;
      for (double x : floats) squares += (x - mean) * (x - mean);
      if (!(squares > 0.0)) squares = 0.0;
      // For 1, 2, 3, 4 the mean is 2.5 and the squares add up to 5, so the variance is 5 / 3 =
      // 1.666... and the deviation about 1.291.
      const double var = squares / (static_cast<double>(n) - 1.0);
      return float_val(static_cast<AggTag>(op) == AggTag::Std ? std::sqrt(var) : var);
    }
    case AggTag::Median: {
      if (n == 0) return NUL;
      const std::vector<double> a = sorted();
      // An odd count takes the middle element: 1, 2, 3 gives a[1] = 2. An even count averages the
      // two in the middle: 1, 2, 3, 4 gives (2 + 3) * 0.5 = 2.5.
      return float_val(n % 2 ? a[n / 2] : (a[n / 2 - 1] + a[n / 2]) * 0.5);
    }
    case AggTag::Quantile: {
      if (n == 0) return NUL;
      const std::vector<double> a = sorted();
      if (n == 1) return float_val(a[0]);
      // The position lies on a scale from 0 to n - 1 and is interpolated between its neighbours.
      // For 10, 20 and q = 0.1 it is 0.1, so the result is 10 + 0.1 * 10 = 11.
      const double e = q * static_cast<double>(n - 1);
      const auto lo = static_cast<size_t>(std::floor(e));
      const auto hi = static_cast<size_t>(std::ceil(e));
      // A position that is a whole number returns the element untouched, which keeps its bits and
      // avoids arithmetic on infinities or NaNs. Five values with q = 0.25 give position 1.
      if (lo == hi) return float_val(a[lo]);
      const double frac = e - static_cast<double>(lo);
      // Exactly halfway uses the same formula as the median of an even count, so q = 0.5 and
      // Median agree to the last bit.
      return float_val(frac == 0.5 ? (a[lo] + a[hi]) * 0.5 : a[lo] + frac * (a[hi] - a[lo]));
    }
    case AggTag::NUnique: {
      // Values are told apart by their text form. Floats go in by their bits, so 0.0 and -0.0
      // count as two values, while NaNs with the same bits count as one.
      std::set<std::string> distinct;
      for (const Val& v : present) {
        if (kind == Kind::Str) distinct.insert(std::string(v.as_str()));
        else if (kind == Kind::Float) distinct.insert(std::to_string(std::bit_cast<uint64_t>(v.as_float())));
        else if (kind == Kind::Bool) distinct.insert(v.as_bool() ? "1" : "0");
        else distinct.insert(std::to_string(v.as_int()));
      }
      return int_val(static_cast<int64_t>(distinct.size()));
    }
  }
  // Reached only for a code outside the listed tags, such as CORR_OP, which has its own test.
  return NUL;
}

// --- Random inputs with the values that break things ---------------------------------------------

std::vector<OptVal> random_agg_values(Kind kind, size_t count, std::mt19937_64& rng, bool small = false) {
  const std::vector<int64_t> ints = {0, 1, -1, 7, I64_MAX, I64_MAX - 1, I64_MIN, I64_MIN + 1};
  const std::vector<double> floats = {0.0, -0.0, NaN, -NaN, INF, -INF, 1.5, -2.25, 3.0};
  const std::vector<std::string> strs = {"", "a", "ab", "abc", "b", "\xff", "a longer string of bytes"};
  std::vector<OptVal> values;
  for (size_t i = 0; i < count; ++i) {
    // About one value in six is null.
    if (rng() % 6 == 0) { values.push_back(NUL); continue; }
    const uint64_t r = rng();
    switch (kind) {
      case Kind::Int:
        // Without `small`, the parity of one draw decides between a value from the list of
        // extremes and a plain number from -500 to 499, so Int sums overflow often. With `small`,
        // the values are whole numbers from -100 to 100, and no extremes occur.
        values.push_back(small ? int_val(static_cast<int64_t>(r % 201) - 100)
                               : r % 2 ? int_val(ints[r / 2 % ints.size()]) : int_val(static_cast<int64_t>(r % 1000) - 500));
        break;
      case Kind::Float:
        values.push_back(small ? float_val(static_cast<double>(static_cast<int64_t>(r % 201) - 100))
                               : r % 2 ? float_val(floats[r / 2 % floats.size()]) : float_val(static_cast<double>(r % 10000) / 7.0));
        break;
      case Kind::Str: values.push_back(str_val(strs[r % strs.size()])); break;
      default: values.push_back(bool_val(r % 2)); break;
    }
  }
  return values;
}

struct AggCase {
  AggTag tag;
  Kind kind;
};
// Correlation is missing because it is fed pairs, not single values. Pairs that the accumulator
// refuses, such as Max over Bool, are covered by BrokenInvariantsStop.
const std::vector<AggCase> CASES = {
    {AggTag::Sum, Kind::Int},       {AggTag::Sum, Kind::Float},     {AggTag::Count, Kind::Int},
    {AggTag::Count, Kind::Float},   {AggTag::Count, Kind::Str},     {AggTag::Count, Kind::Bool},
    {AggTag::Mean, Kind::Int},      {AggTag::Mean, Kind::Float},    {AggTag::Min, Kind::Int},
    {AggTag::Min, Kind::Float},     {AggTag::Min, Kind::Str},       {AggTag::Max, Kind::Int},
    {AggTag::Max, Kind::Float},     {AggTag::Max, Kind::Str},       {AggTag::First, Kind::Int},
    {AggTag::First, Kind::Float},   {AggTag::First, Kind::Str},     {AggTag::First, Kind::Bool},
    {AggTag::Last, Kind::Int},      {AggTag::Last, Kind::Float},    {AggTag::Last, Kind::Str},
    {AggTag::Last, Kind::Bool},     {AggTag::Std, Kind::Int},       {AggTag::Std, Kind::Float},
    {AggTag::Var, Kind::Int},       {AggTag::Var, Kind::Float},     {AggTag::Median, Kind::Int},
    {AggTag::Median, Kind::Float},  {AggTag::Quantile, Kind::Int},  {AggTag::Quantile, Kind::Float},
    {AggTag::NUnique, Kind::Int},   {AggTag::NUnique, Kind::Float}, {AggTag::NUnique, Kind::Str},
    {AggTag::NUnique, Kind::Bool},
};

// Decides two things for Std and Var: the random test gives them small inputs, and the comparison
// allows them a rounding difference.
bool spread(AggTag tag) { return tag == AggTag::Std || tag == AggTag::Var; }

// Std and Var are compared with the two-pass reference within rounding; everything else bit-exact.
void expect_matches_reference(const OptVal& got, const OptVal& want, AggTag tag, const std::string& where) {
  // If one of the two is null, the tolerance is skipped and the check falls through to same(),
  // which fails unless both are null.
  if (spread(tag) && got && want) {
    const double a = got->as_float();
    const double b = want->as_float();
    // The plain equality comes first to settle equal results at once; otherwise the difference may
    // be at most 1e-9 of the larger magnitude.
    EXPECT_TRUE(a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b))) << where << show(got)
                                                                                          << " vs " << show(want);
    return;
  }
  EXPECT_TRUE(same(got, want)) << where << show(got) << " vs " << show(want);
}

TEST(AccTest, GeneralAndTypedUpdatesAgreeWithTheReference) {
  std::mt19937_64 rng(29);
  for (const AggCase& c : CASES) {
    // 0 and 1 reach the null results of empty input and of Std and Var below two values; 2 and 3
    // reach the even and the odd median.
    for (size_t length : {0, 1, 2, 3, 10, 57}) {
      // Std and Var get small whole numbers, because with infinities, NaNs or values near the ends
      // of the Int range a comparison within rounding would mean little.
      const std::vector<OptVal> values = random_agg_values(c.kind, length, rng, spread(c.tag));
      const std::string where = "agg " + std::to_string(agg_code(c.tag)) + " kind " +
                                std::to_string(static_cast<int>(c.kind)) + " n " + std::to_string(length) + ": ";
      const OptVal general = run_acc(agg_code(c.tag), c.kind, values, 0.3);
      // The two update paths must agree bit for bit, for Std and Var as well; the tolerance
      // applies to the comparison with the reference alone.
      EXPECT_TRUE(same(general, run_typed(agg_code(c.tag), c.kind, values, 0.3))) << where;
      expect_matches_reference(general, agg_reference(agg_code(c.tag), c.kind, values, 0.3), c.tag, where);
    }
  }
}

TEST(AccTest, EdgeCasesOfEachAggregate) {
  // q comes last and has a default, so only the Quantile rows need to give it.
  struct Edge {
    AggTag tag;
    Kind kind;
    std::vector<OptVal> values;
    OptVal expected;
    double q = 0.0;
  };
  // Some rows sit at the edge of the double range. Two values of 1e308 have a median of 1e308
  // although their sum is beyond the largest double. The quantile at 0.25 between -2^1023 and
  // 2^1023 is -2^1023 + 2^1022 = -2^1022, although the distance between the two, 2^1024, is not a
  // finite double.
  const std::vector<Edge> edges = {
      {AggTag::Sum, Kind::Int, {}, int_val(0)},
      {AggTag::Sum, Kind::Float, {}, float_val(0.0)},
      {AggTag::Sum, Kind::Float, {float_val(-0.0)}, float_val(0.0)},  // the sum starts at +0.0
      {AggTag::Count, Kind::Int, {}, int_val(0)},
      {AggTag::Count, Kind::Float, {float_val(NaN), NUL, float_val(1.0)}, int_val(2)},
      {AggTag::NUnique, Kind::Int, {}, int_val(0)},
      {AggTag::Mean, Kind::Int, {}, NUL},
      {AggTag::Min, Kind::Int, {}, NUL},
      {AggTag::First, Kind::Int, {}, NUL},
      {AggTag::Median, Kind::Float, {}, NUL},
      {AggTag::Quantile, Kind::Float, {}, NUL, 0.5},
      {AggTag::Std, Kind::Float, {float_val(1.0)}, NUL},
      {AggTag::Var, Kind::Float, {float_val(1.0)}, NUL},
      {AggTag::Std, Kind::Float, {float_val(5.0), float_val(5.0)}, float_val(0.0)},
      {AggTag::Var, Kind::Float, {float_val(1.0), float_val(NaN), float_val(3.0)}, float_val(NaN)},
      {AggTag::Var, Kind::Float, {float_val(1.0), float_val(INF)}, float_val(NaN)},
      {AggTag::Std, Kind::Float, {float_val(-INF), float_val(2.0), float_val(3.0)}, float_val(NaN)},
      {AggTag::Median, Kind::Float, {float_val(1e308), float_val(1e308)}, float_val(1e308)},
      {AggTag::Quantile, Kind::Float, {float_val(-0x1p1023), float_val(0x1p1023)}, float_val(-0x1p1022), 0.25},
      {AggTag::Min, Kind::Float, {float_val(NaN), float_val(3.0), float_val(1.0)}, float_val(1.0)},
      {AggTag::Min, Kind::Float, {float_val(NaN)}, NUL},
      {AggTag::Sum, Kind::Float, {float_val(1.0), float_val(NaN)}, float_val(NaN)},
      {AggTag::Min, Kind::Str, {str_val("ab"), str_val("abc")}, str_val("ab")},
      {AggTag::Max, Kind::Str, {str_val("b"), str_val("abc")}, str_val("b")},
      {AggTag::Min, Kind::Int, {int_val(3), int_val(I64_MIN), int_val(I64_MAX)}, int_val(I64_MIN)},
      {AggTag::Min, Kind::Float, {float_val(0.0), float_val(-0.0)}, float_val(0.0)},  // a tie keeps the held value
      {AggTag::First, Kind::Int, {NUL, int_val(5), int_val(7)}, int_val(5)},
      {AggTag::Last, Kind::Int, {int_val(5), int_val(7), NUL}, int_val(7)},
      {AggTag::First, Kind::Float, {float_val(NaN), float_val(1.0)}, float_val(NaN)},
      {AggTag::Sum, Kind::Int, {int_val(I64_MAX), int_val(1)}, int_val(I64_MIN)},
      {AggTag::NUnique, Kind::Float, {float_val(0.0), float_val(-0.0), float_val(NaN), float_val(NaN)}, int_val(3)},
      {AggTag::NUnique, Kind::Bool, {bool_val(true), bool_val(false), bool_val(true)}, int_val(2)},
      {AggTag::NUnique, Kind::Str, {str_val("x"), str_val("x"), str_val(""), NUL}, int_val(2)},
      {AggTag::Median, Kind::Int, {int_val(3), int_val(1), int_val(2)}, float_val(2.0)},
      {AggTag::Median, Kind::Int, {int_val(4), int_val(1), int_val(3), int_val(2)}, float_val(2.5)},
      {AggTag::Quantile, Kind::Int, {int_val(1), int_val(2), int_val(3), int_val(4), int_val(5)}, float_val(2.0), 0.25},
      {AggTag::Quantile, Kind::Int, {int_val(1), int_val(2), int_val(3), int_val(4)}, float_val(2.5), 0.5},
      {AggTag::Quantile, Kind::Int, {int_val(10), int_val(20)}, float_val(11.0), 0.1},
      {AggTag::Mean, Kind::Int, {int_val(1), int_val(2)}, float_val(1.5)},
      // Values far from zero keep their digits: the moments are not raw sums of squares.
      {AggTag::Std, Kind::Float, {float_val(1e9 + 1), float_val(1e9 + 2), float_val(1e9 + 3)}, float_val(1.0)},
      {AggTag::Var, Kind::Float, {float_val(1e9 + 1), float_val(1e9 + 2), float_val(1e9 + 3)}, float_val(1.0)},
      {AggTag::Var, Kind::Int, {int_val(1), int_val(2), int_val(3), int_val(4)}, float_val(1.6666666666666667)},
      {AggTag::Std, Kind::Int, {int_val(1), int_val(2), int_val(3), int_val(4)}, float_val(1.2909944487358056)},
  };
  for (const Edge& edge : edges) {
    const OptVal got = run_acc(agg_code(edge.tag), edge.kind, edge.values, edge.q);
    EXPECT_TRUE(same(got, edge.expected)) << "agg " << int(agg_code(edge.tag)) << ": " << show(got) << " want "
                                          << show(edge.expected);
    // The typed updates must meet the same expected value, not merely agree with the general path.
    EXPECT_TRUE(same(run_typed(agg_code(edge.tag), edge.kind, edge.values, edge.q), edge.expected));
  }
}

// Pairs go in through update_pair, and a pair with a null on either side must leave both columns'
// state untouched.
TEST(AccTest, CorrelationSkipsIncompletePairs) {
  auto corr = [](const std::vector<std::pair<OptVal, OptVal>>& pairs) {
    Acc acc = Acc::make(CORR_OP, Kind::Float);
    for (const auto& [x, y] : pairs) acc.update_pair(x, y);
    return acc_finish(std::move(acc));
  };
  EXPECT_TRUE(same(corr({}), NUL));
  // One pair has no spread in x or y, so the result is NaN, which is distinct from the null of no
  // pairs at all.
  EXPECT_TRUE(std::isnan(corr({{float_val(1.0), float_val(2.0)}})->as_float()));
  const OptVal full = corr({{int_val(1), float_val(2.0)}, {float_val(2.0), float_val(4.5)}, {float_val(3.0), float_val(5.0)}});
  // The same three complete pairs with two incomplete ones between them. If the 100.0 or the 50.0
  // counted towards its own column, the means would shift and the result would differ.
  const OptVal gaps = corr({{int_val(1), float_val(2.0)}, {NUL, float_val(100.0)}, {float_val(2.0), float_val(4.5)}, {float_val(50.0), NUL}, {float_val(3.0), float_val(5.0)}});
  EXPECT_TRUE(same(full, gaps));
  const double mx = 2.0, my = 23.0 / 6.0;
  // Worked by hand from the definition: the means are 2 and 11.5 / 3 = 23 / 6, the products add up
  // to 3, and the squares of x to 2 and of y to about 5.167, so the correlation is about 3 /
  // 3.2146 = 0.933.
  const double sxy = (1 - mx) * (2 - my) + (2 - mx) * (4.5 - my) + (3 - mx) * (5 - my);
  const double sxx = 2.0, syy = (2 - my) * (2 - my) + (4.5 - my) * (4.5 - my) + (5 - my) * (5 - my);
  EXPECT_NEAR(full->as_float(), sxy / std::sqrt(sxx * syy), 1e-12);
}

// A random sequence cut into runs, each accumulated alone and merged in order, gives the one-pass
// result; merged in another order only First and Last change.
TEST(AccTest, MergingRunsInOrderEqualsOnePass) {
  std::mt19937_64 rng(7);
  for (const AggCase& c : CASES) {
    for (int trial = 0; trial < 5; ++trial) {
      // Small integral values keep every float sum exact, so merged sums must match bit for bit.
      const std::vector<OptVal> values = random_agg_values(c.kind, 40, rng, true);
      // The two ends plus three random cuts give four runs. Cuts may coincide or fall on an end,
      // so some runs are empty, and merging an empty accumulator is covered too.
      std::vector<size_t> cuts = {0, values.size()};
      for (int k = 0; k < 3; ++k) cuts.push_back(rng() % (values.size() + 1));
      std::sort(cuts.begin(), cuts.end());
      // Accumulates each run on its own and merges the results in the order given. The rows inside
      // a run keep their order; only the order of the runs varies.
      auto merged = [&](std::vector<size_t> order) {
        std::vector<Acc> copies;
        for (size_t i : order) {
          copies.push_back(Acc::make(agg_code(c.tag), c.kind, 0.75));
          for (size_t row = cuts[i]; row < cuts[i + 1]; ++row) acc_update(copies.back(), values[row]);
        }
        // Folds from left to right into the first accumulator. The operands are moved from and not
        // used again.
        for (size_t i = 1; i < copies.size(); ++i) copies[0].merge(std::move(copies[i]));
        return acc_finish(std::move(copies[0]));
      };
      std::vector<size_t> order(cuts.size() - 1);
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      // The same q of 0.75 as in the merged accumulators, since a Quantile result depends on it.
      const OptVal one_pass = run_acc(agg_code(c.tag), c.kind, values, 0.75);
      const std::string where = "agg " + std::to_string(agg_code(c.tag)) + " kind " + std::to_string(int(c.kind));
      expect_matches_reference(merged(order), one_pass, c.tag, where + " in order: ");
      std::reverse(order.begin(), order.end());
      const OptVal reversed = merged(order);
      // These two depend on row order, so the reversed merge is compared with one pass over the
      // rows put in that order. For the others the order of the runs must not matter.
      if (c.tag == AggTag::First || c.tag == AggTag::Last) {
        // Run order decides: the result is that of the rows taken run by run in the merge order.
        std::vector<OptVal> reordered;
        for (size_t i : order) {
          for (size_t row = cuts[i]; row < cuts[i + 1]; ++row) reordered.push_back(values[row]);
        }
        EXPECT_TRUE(same(reversed, run_acc(agg_code(c.tag), c.kind, reordered))) << where;
      } else {
        expect_matches_reference(reversed, one_pass, c.tag, where + " reversed: ");
      }
    }
  }
}

// The accumulator that merge is called on stands for the earlier rows: First keeps its 1, while
// Last takes the 2 of the operand.
TEST(AccTest, FirstAndLastFollowMergeOrder) {
  for (AggTag tag : {AggTag::First, AggTag::Last}) {
    Acc a = Acc::make(agg_code(tag), Kind::Int);
    Acc b = Acc::make(agg_code(tag), Kind::Int);
    acc_update(a, int_val(1));
    acc_update(b, int_val(2));
    a.merge(std::move(b));
    EXPECT_EQ(acc_finish(std::move(a))->as_int(), tag == AggTag::First ? 1 : 2);
    // An accumulator that has seen no value must not win by its position. Merging into it takes
    // over the other's value, for First as well as for Last.
    Acc empty = Acc::make(agg_code(tag), Kind::Int);
    Acc other = Acc::make(agg_code(tag), Kind::Int);
    acc_update(other, int_val(2));
    empty.merge(std::move(other));
    EXPECT_EQ(acc_finish(std::move(empty))->as_int(), 2);
  }
}

// Both aggregates expect 1.0: the values lie at -1, 0 and 1 from their mean, so the squares add up
// to 2, and 2 / (3 - 1) = 1, whose root is 1. Raw squares near 1e18 would be beyond the 2^53 up to
// which doubles hold every whole number.
TEST(AccTest, SpreadOfLargeValuesMergedFromTwoParts) {
  for (AggTag tag : {AggTag::Std, AggTag::Var}) {
    Acc a = Acc::make(agg_code(tag), Kind::Float);
    Acc b = Acc::make(agg_code(tag), Kind::Float);
    acc_update_f64(a, 1e9 + 1);
    acc_update_f64(b, 1e9 + 2);
    acc_update_f64(b, 1e9 + 3);
    // The parts hold squared deviations of 0 and 0.5. The gap of 1.5 between their means must add
    // 1.5 * 1.5 * 1 * 2 / 3 = 1.5 to reach 2, so a merge that merely added the parts would fail.
    a.merge(std::move(b));
    EXPECT_EQ(acc_finish(std::move(a))->as_float(), 1.0);
  }
}

// Median and Quantile order NaNs of both signs and signed zeros by the total order, bit for bit.
TEST(AccTest, MedianAndQuantileAreBitExactInTotalOrder) {
  // Negation flips the sign bit, which puts this NaN before -INF in the total order, while the
  // positive NaN comes last.
  const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> lists = {
      {2.0},
      {-0.0, 0.0},
      {0.0, -0.0, 1.0},
      {NaN, negative_nan, 0.0, -0.0, INF, -INF, 1.0, -1.0},
      {1.0, 2.0, NaN},
      {negative_nan, 3.0, -0.0},
  };
  for (const auto& list : lists) {
    std::vector<OptVal> values;
    for (double x : list) values.push_back(float_val(x));
    for (double q : {0.0, -0.0, 0.1, 0.25, 0.5, 1.0}) {
      // The last argument of same() is false here, so NaNs must match in sign and payload and not
      // just both be NaN.
      EXPECT_TRUE(same(run_acc(agg_code(AggTag::Quantile), Kind::Float, values, q),
                       agg_reference(agg_code(AggTag::Quantile), Kind::Float, values, q), false))
          << "q " << q << " n " << list.size();
    }
    EXPECT_TRUE(same(run_acc(agg_code(AggTag::Median), Kind::Float, values),
                     agg_reference(agg_code(AggTag::Median), Kind::Float, values), false));
  }
  // -0.0 sorts before +0.0: the lower middle of {+0.0, -0.0} is -0.0, and q = 0 picks it.
  EXPECT_TRUE(same(run_acc(agg_code(AggTag::Quantile), Kind::Float, {float_val(0.0), float_val(-0.0)}, 0.0), float_val(-0.0), false));
  // The NaN sorts last and takes part in the count, so the middle of three values is 2.0.
  EXPECT_TRUE(same(run_acc(agg_code(AggTag::Median), Kind::Float, {float_val(1.0), float_val(2.0), float_val(NaN)}), float_val(2.0)));
  // A q outside [0, 1] that slipped past the typing clamps to the ends instead of reading past them.
  EXPECT_TRUE(same(run_acc(agg_code(AggTag::Quantile), Kind::Float, {float_val(1.0), float_val(2.0)}, 7.5), float_val(2.0)));
  // A NaN q behaves like 0 and gives the lower end, while the 7.5 above behaves like 1 and gives
  // the upper end.
  EXPECT_TRUE(same(run_acc(agg_code(AggTag::Quantile), Kind::Float, {float_val(1.0), float_val(2.0)}, NaN), float_val(1.0)));
}

// Each lambda breaks one rule and stop_message returns the text of the stop it causes. The place
// of the stop differs: Sum refuses a Date column when it is made, whereas Mean over Str and Median
// over Bool are made without complaint and stop at the first value.
TEST(AccTest, BrokenInvariantsStop) {
  const std::string prefix = "internal error: entered unreachable code: ";
  EXPECT_EQ(stop_message([] { Acc::make(agg_code(AggTag::Sum), Kind::Date); }),
            prefix + "Sum only lowers over I64/F64 input, see schema::expr_kind");
  EXPECT_EQ(stop_message([] {
              Acc acc = Acc::make(agg_code(AggTag::Mean), Kind::Str);
              acc_update_str(acc, "x");
            }),
            prefix + "Mean only lowers over numeric input, see schema::expr_kind");
  EXPECT_EQ(stop_message([] {
              Acc acc = Acc::make(agg_code(AggTag::Median), Kind::Bool);
              acc_update(acc, bool_val(true));
            }),
            prefix + "numeric-only aggregate input, see schema::expr_kind");
  // The first Int is accepted and held. The stop comes with the second value, whose variant
  // differs from the held one.
  EXPECT_EQ(stop_message([] {
              Acc acc = Acc::make(agg_code(AggTag::Min), Kind::Int);
              acc_update(acc, int_val(1));
              acc_update(acc, float_val(1.0));
            }),
            prefix + "Min/Max operands always share one Val variant per column, see schema::expr_kind");
  // For Bool a single value is enough to stop, since there is no Min or Max over it.
  EXPECT_EQ(stop_message([] {
              Acc acc = Acc::make(agg_code(AggTag::Max), Kind::Bool);
              acc_update(acc, bool_val(true));
            }),
            prefix + "Min/Max operands always share one Val variant per column, see schema::expr_kind");
  EXPECT_EQ(stop_message([] {
              Acc acc = Acc::make(CORR_OP, Kind::Float);
              acc_update_f64(acc, 1.0);
            }),
            prefix + "Corr updates through update_pair");
  // The opposite mistake to the one above: a pair given to an accumulator that takes single
  // values.
  EXPECT_EQ(stop_message([] { Acc::make(agg_code(AggTag::Count), Kind::Int).update_pair(float_val(1.0), float_val(1.0)); }),
            prefix + "update_pair only reaches pair accumulators");
  EXPECT_EQ(stop_message([] {
              Acc acc = Acc::make(agg_code(AggTag::Count), Kind::Int);
              acc.merge(Acc::make(agg_code(AggTag::Sum), Kind::Int));
            }),
            prefix + "Acc::merge operands always share one variant, see Acc::new/AggSpec");
}

// --- Output builders -----------------------------------------------------------------------------

TEST(AggBuilderTest, FloatBlocksAreCutAtTheBlockSize) {
  // The null pushed after the values makes the columns 2,049 and 2,050 rows long, and both must
  // come out as a Directory.
  for (uint64_t count : {uint64_t{2048}, uint64_t{2049}}) {
    ColumnBuilder builder = new_agg_builder(Kind::Float);
    for (uint64_t i = 0; i < count; ++i) push_agg_value(builder, Val::of_float(static_cast<double>(i) * 0.5));
    push_null(builder);
    CellRef column = finish_agg_builder(std::move(builder));
    ASSERT_EQ(column->lanes, count + 1);
    EXPECT_EQ(column->encoding, Encoding::Directory);
    const FlatFloats flat = flatten_vector_floats(column.get());
    // The last value and the null after it are checked because they lie at the end of the column,
    // where a misplaced cut would show.
    EXPECT_EQ(flat.values[count - 1], static_cast<double>(count - 1) * 0.5);
    EXPECT_EQ(flat.validity[count], 0);
  }
}

TEST(AggBuilderTest, EveryKindRoundTripsAndMismatchesStop) {
  struct Row {
    Kind kind;
    Val value;
  };
  // Date, Timestamp and Time take Int values; the kind of the column tells them apart, not the
  // value.
  const std::vector<Row> rows = {{Kind::Bool, Val::of_bool(true)},   {Kind::Int, Val::of_int(-3)},
                                 {Kind::Date, Val::of_int(19000)},    {Kind::Timestamp, Val::of_int(I64_MAX)},
                                 {Kind::Time, Val::of_int(1)},        {Kind::Float, Val::of_float(-0.5)},
                                 {Kind::Str, Val::of_str("a string of more than twelve bytes")}};
  for (const Row& row : rows) {
    ColumnBuilder builder = new_agg_builder(row.kind);
    push_agg_value(builder, row.value);
    push_null(builder);
    CellRef column = finish_agg_builder(std::move(builder));
    EXPECT_EQ(column->kind, row.kind);
    const BlockVector<Value> values = column_to_values(column.get());
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].tag(), Value::Tag::Null);
    // Val::Tag and Value::Tag are separate types, so they are compared as numbers. This relies on
    // both listing the kinds in the same order, as the next check does for the variant indices.
    EXPECT_EQ(static_cast<int>(values[0].tag()), static_cast<int>(row.value.tag()));
    EXPECT_EQ(values[0].value.index(), row.value.value.index());
  }
  // A builder that received nothing still gives a column of its kind, with no rows.
  CellRef empty = finish_agg_builder(new_agg_builder(Kind::Date));
  EXPECT_EQ(empty->lanes, 0u);
  EXPECT_EQ(empty->kind, Kind::Date);
  // A value of the wrong kind stops at the push, while a Table column is refused as soon as its
  // builder is made.
  EXPECT_EQ(stop_message([] {
              ColumnBuilder builder = new_agg_builder(Kind::Int);
              push_agg_value(builder, Val::of_float(1.0));
            }),
            "internal error: entered unreachable code: agg builder kind mismatches the accumulator value's kind");
  EXPECT_EQ(stop_message([] { new_agg_builder(Kind::Table); }),
            "internal error: entered unreachable code: table columns never appear as a group key or agg output");
}

TEST(AggBuilderTest, ColumnToValuesReadsValidity) {
  BoolBuilder bools = new_bool_builder();
  push_bool(bools, 1);
  push_bool_null(bools);
  CellRef column = build_bool_vector(std::move(bools));
  const BlockVector<Value> values = column_to_values(column.get());
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].tag(), Value::Tag::Bool);
  // Alternative 2 is Bool, and 0 in the loop below is Int; reading another alternative than the
  // one held would throw.
  EXPECT_TRUE(std::get<2>(values[0].value));
  EXPECT_EQ(values[1].tag(), Value::Tag::Null);

  IntBuilder ints = new_int_builder(Kind::Int);
  // Every row has its own value, three times its index, so a row lost, repeated or moved anywhere
  // in the 5,000 would be noticed.
  for (int64_t v = 0; v < 5000; ++v) push_int(ints, v * 3);
  CellRef int_column = build_int_vector(std::move(ints));
  const BlockVector<Value> int_values = column_to_values(int_column.get());
  ASSERT_EQ(int_values.size(), 5000u);
  for (size_t row = 0; row < int_values.size(); ++row) {
    ASSERT_EQ(int_values[row].tag(), Value::Tag::Int);
    ASSERT_EQ(std::get<0>(int_values[row].value), static_cast<int64_t>(row) * 3);
  }
}

// --- Row layout ----------------------------------------------------------------------------------

AggSpec agg(AggCode op, double q = 0.0) {
  // Sets just the operation and its parameter, which with the input kind decide the slots checked
  // below.
  AggSpec spec;
  spec.op = op;
  spec.parameter = q;
  return spec;
}

// A row starts with an 8-byte hash. The Word key takes 9 bytes from 8 and the Text key 17 bytes
// from 17, together 26, so the slots start at 8 + 26 = 34. Count takes 8 bytes and Mean 16, which
// ends at 58, and the row is rounded up to 64.
TEST(RowLayoutTest, KeysAndSlotsFollowEachOther) {
  const std::vector<std::pair<KeyForm, Kind>> keys = {{KeyForm::Word, Kind::Int}, {KeyForm::Text, Kind::Str}};
  const std::vector<AggSpec> aggs = {agg(agg_code(AggTag::Count)), agg(agg_code(AggTag::Mean))};
  const std::vector<Kind> kinds = {Kind::Str, Kind::Float};
  const std::optional<AccRowLayout> layout = build_acc_row_layout(keys, aggs, kinds);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->key_columns.size(), 2u);
  EXPECT_EQ(layout->key_columns[0].offset, 8u);
  EXPECT_EQ(layout->key_columns[1].offset, 17u);
  EXPECT_EQ(layout->key_columns[1].form, KeyForm::Text);
  EXPECT_EQ(layout->key_width, 26u);
  ASSERT_EQ(layout->slots.size(), 2u);
  EXPECT_EQ(layout->slots[0].offset, 34u);
  EXPECT_EQ(layout->slots[0].kind, RowSlotKind::Count);
  EXPECT_EQ(layout->slots[1].offset, 42u);
  EXPECT_EQ(layout->slots[1].kind, RowSlotKind::Mean);
  EXPECT_EQ(layout->row_width, 64u);
  EXPECT_FALSE(layout->keys_bytewise);
  uint64_t entry;
  // Reads the first eight bytes of the entry as one number to pin its layout in memory: the offset
  // 17 in the upper half, two small codes in the lowest two bytes and zero in the bytes between.
  std::memcpy(&entry, &layout->key_columns[1], 8);
  EXPECT_EQ(entry, (uint64_t{17} << 32) | (uint64_t{3} << 8) | 2);

  // No keys: the first slot follows the hash. Wide keys are 16 bytes and compare bytewise. Only as
  // many aggregates as input kinds are laid out.
  const auto global = build_acc_row_layout({}, aggs, std::vector<Kind>{Kind::Int});
  ASSERT_TRUE(global);
  // Two aggregates but one input kind, so one slot: the hash and an 8-byte Count make a row of 16
  // bytes.
  EXPECT_EQ(global->slots.size(), 1u);
  EXPECT_EQ(global->slots[0].offset, 8u);
  EXPECT_EQ(global->row_width, 16u);
  const std::vector<std::pair<KeyForm, Kind>> wide = {{KeyForm::Wide, Kind::Str}, {KeyForm::Wide, Kind::Int}};
  const auto wide_layout = build_acc_row_layout(wide, aggs, kinds);
  ASSERT_TRUE(wide_layout);
  EXPECT_TRUE(wide_layout->keys_bytewise);
  EXPECT_EQ(wide_layout->key_width, 32u);
  // Two wide keys of 16 bytes each after the 8-byte hash put the first slot at 8 + 32 = 40.
  EXPECT_EQ(wide_layout->slots[0].offset, 40u);
}

TEST(RowLayoutTest, SlotOfEveryAggregateAndKind) {
  const std::vector<Kind> kinds = {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Table,
                                   Kind::Date, Kind::Timestamp, Kind::Time};
  // Expected slot kind per aggregate, in the order of `kinds`; -1 declines.
  struct Expect {
    AggCode op;
    std::vector<int> slot;
    uint64_t size;
    uint64_t param;
  };
  // Min and Max share their slot kinds and are told apart by the parameter, 1 for Min and 0 for
  // Max; First and Last do the same. Quantile stores the bits of q there.
  const std::vector<Expect> table = {
      {agg_code(AggTag::Sum), {-1, 6, 7, -1, -1, -1, -1, -1}, 8, 0},
      {agg_code(AggTag::Min), {-1, 11, 12, 13, -1, 11, 11, 11}, 0, 1},
      {agg_code(AggTag::Max), {-1, 11, 12, 13, -1, 11, 11, 11}, 0, 0},
      {agg_code(AggTag::Mean), {-1, 8, 8, -1, -1, -1, -1, -1}, 16, 0},
      {agg_code(AggTag::Count), {5, 5, 5, 5, 5, 5, 5, 5}, 8, 0},
      {agg_code(AggTag::First), {16, 14, 15, 17, -1, 14, 14, 14}, 0, 1},
      {agg_code(AggTag::Last), {16, 14, 15, 17, -1, 14, 14, 14}, 0, 0},
      {agg_code(AggTag::Std), {-1, 9, 9, -1, -1, -1, -1, -1}, 24, 0},
      {agg_code(AggTag::Var), {-1, 10, 10, -1, -1, -1, -1, -1}, 24, 0},
      {agg_code(AggTag::Median), {-1, 3, 3, -1, -1, -1, -1, -1}, 4, 0},
      {agg_code(AggTag::Quantile), {-1, 4, 4, -1, -1, -1, -1, -1}, 4, std::bit_cast<uint64_t>(0.25)},
      {agg_code(AggTag::NUnique), {0, 0, 1, 2, 0, 0, 0, 0}, 4, 0},
      {CORR_OP, {18, 18, 18, 18, 18, 18, 18, 18}, 48, 0},
  };
  // Slot sizes in bytes, indexed by the number of the slot kind: Count is kind 5 and takes 8, Mean
  // is kind 8 and takes 16.
  const std::vector<uint64_t> sizes = {4, 4, 4, 4, 4, 8, 8, 8, 16, 24, 24, 9, 9, 17, 9, 9, 2, 17, 48};
  for (const Expect& row : table) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      // Every operation is given 0.25, so the check of param also shows that all but Quantile
      // leave it out of the slot.
      const std::vector<AggSpec> aggs = {agg(row.op, 0.25)};
      const std::vector<Kind> input = {kinds[k]};
      const auto layout = build_acc_row_layout({}, aggs, input);
      if (row.slot[k] < 0) {
        EXPECT_FALSE(layout) << int(row.op) << " over kind " << int(kinds[k]);
        continue;
      }
      ASSERT_TRUE(layout) << int(row.op) << " over kind " << int(kinds[k]);
      const RowSlot slot = layout->slots[0];
      EXPECT_EQ(static_cast<int>(slot.kind), row.slot[k]) << int(row.op) << " over kind " << int(kinds[k]);
      EXPECT_EQ(slot.param, row.param);
      // There are no keys, so the row is the hash and one slot, rounded up to a multiple of 8.
      // First over Int has 9 bytes: (8 + 9 + 7) / 8 * 8 = 24.
      EXPECT_EQ(layout->row_width, (8 + sizes[static_cast<size_t>(slot.kind)] + 7) / 8 * 8);
    }
  }
}

TEST(RowLayoutTest, RowsWiderThanAPageDecline) {
  // 1365 Corr states end at 8 + 1365 x 48 = 65528 bytes, the widest row a page takes; one more
  // does not fit.
  std::vector<AggSpec> aggs(1365, agg(CORR_OP));
  // The kinds must stay as many as the aggregates, since an aggregate without a kind gets no slot.
  // That is why both lists grow by one below.
  std::vector<Kind> kinds(aggs.size(), Kind::Float);
  const auto fits = build_acc_row_layout({}, aggs, kinds);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->row_width, 65528u);
  aggs.push_back(agg(CORR_OP));
  kinds.push_back(Kind::Float);
  // One more state would end at 65528 + 48 = 65576 bytes. The layout is then declined with an
  // empty result and not with a stop.
  EXPECT_FALSE(build_acc_row_layout({}, aggs, kinds));
}

}  // namespace
}  // namespace tarvik
