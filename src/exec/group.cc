/*
 * Folds input values into per-group aggregate states and turns the finished states into output
 * columns. On one path an accumulator is made for an aggregate code and input kind, fed through
 * acc_update or one of its typed forms, combined with others by Acc::merge and consumed once by
 * acc_finish, whose non-null value can go to a column builder. On the other path groups are
 * fixed-width rows: build_acc_row_layout gives keys and aggregates their offsets or declines, and
 * finish_partitions_parallel merges row tables bucket by bucket on several threads. First and Last
 * depend on the order of updates and merges, and the order statistics rearrange the lists they
 * read.
 */
#include "exec/group.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "cmp.h"
#include "error.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "kernels/agg.h"
#include "plan/expr.h"
#include "runtime.h"
#include "sym8_lane.h"

namespace tarvik {

namespace {

// Stop texts of the broken planner invariants; expression typing rejects these plans earlier.
constexpr const char* SUM_INPUT_KIND = "Sum only lowers over I64/F64 input, see schema::expr_kind";
constexpr const char* MEAN_INPUT_KIND = "Mean only lowers over numeric input, see schema::expr_kind";
constexpr const char* NUMERIC_INPUT_KIND = "numeric-only aggregate input, see schema::expr_kind";
constexpr const char* MIN_MAX_VARIANT =
    "Min/Max operands always share one Val variant per column, see schema::expr_kind";
constexpr const char* CORR_NEEDS_PAIR = "Corr updates through update_pair";
constexpr const char* PAIR_NEEDS_CORR = "update_pair only reaches pair accumulators";
constexpr const char* MERGE_VARIANTS = "Acc::merge operands always share one variant, see Acc::new/AggSpec";
constexpr const char* TABLE_KEY_COLUMN = "table columns never appear as group keys";
constexpr const char* TABLE_AGG_OUTPUT = "table columns never appear as a group key or agg output";
constexpr const char* BUILDER_VARIANT = "agg builder kind mismatches the accumulator value's kind";
constexpr const char* UNKNOWN_AGGREGATE = "aggregate code is an AggTag or the correlation";

using Tag = Acc::Tag;

// Int sums are kept unsigned because unsigned addition wraps modulo 2^64, while signed overflow
// would be undefined. acc_finish casts the bits back, so the largest int64 plus 1 comes out as the
// smallest.
uint64_t wrapping_add(uint64_t a, uint64_t b) noexcept { return a + b; }

// A total order also places NaN, which nth_element and max_element need: with a plain < a NaN
// would be equivalent to every number, and that is not a valid ordering for them.
bool total_less(double a, double b) noexcept { return float_total_order_key(a) < float_total_order_key(b); }

// How the order statistics read a list: doubles compared in total order, or their total-order keys
// compared as integers (the same order, with a cheaper comparison) and turned back into doubles.
struct DoubleOrder {
  static bool less(double a, double b) noexcept { return total_less(a, b); }
  static double value(double v) noexcept { return v; }
};
struct KeyOrder {
  static bool less(int64_t a, int64_t b) noexcept { return a < b; }
  // The key's bits flipped back: the sign bit is kept, so the flip undoes itself.
  static double value(int64_t key) noexcept { return std::bit_cast<double>(float_total_order_key(std::bit_cast<double>(key))); }
};

// The value at position `rank` of the list in total order; the list is partly reordered so that
// every position below `rank` holds a value not above it.
template <class Order, class T>
T select_rank(std::span<T> values, size_t rank) {
  // Expects rank < values.size(). Only the element at `rank` is put in its sorted place, which
  // takes linear time on average where a full sort would not.
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(rank), values.end(), Order::less);
  return values[rank];
}
// The largest of the values below `rank` after select_rank(values, rank).
template <class Order, class T>
T largest_below(std::span<T> values, size_t rank) {
  // Needs rank >= 1, as the maximum of an empty range has no element to read. Both callers keep to
  // this: the median has n >= 2 here, and the quantile calls it only when hi is lo + 1.
  return *std::max_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(rank), Order::less);
}

// A float index converted with saturation: NaN and negatives give 0, the rest at most `last`.
size_t saturating_index(double position, size_t last) noexcept {
  // The test is written negated so that NaN, for which every comparison is false, also lands on 0.
  if (!(position > 0.0)) return 0;
  // The upper bound has to be checked before the cast, because converting a double outside
  // size_t's range is undefined.
  if (position >= static_cast<double>(last)) return last;
  return static_cast<size_t>(position);
}

// NaN is the one value that differs from itself; this relies on the compiler keeping IEEE
// comparisons.
bool is_nan(double value) noexcept { return value != value; }

// The Min/Max rule for one candidate (a NaN float never enters; equal values keep the held one).
template <bool IS_MIN>
void offer_min_max(OptVal& held, Val&& candidate) {
  const Val::Tag tag = candidate.tag();
  // Skipping NaN before the empty check matters: a NaN held first would never be replaced, since
  // every comparison with it is false. A group of nothing but NaN therefore ends as null.
  if (tag == Val::Tag::Float && is_nan(candidate.as_float())) return;
  if (tag == Val::Tag::Bool) stop_unreachable(MIN_MAX_VARIANT);
  if (!held) {
    held = std::move(candidate);
    return;
  }
  if (held->tag() != tag) stop_unreachable(MIN_MAX_VARIANT);
  bool replace = false;
  switch (tag) {
    case Val::Tag::Int:
      replace = IS_MIN ? candidate.as_int() < held->as_int() : candidate.as_int() > held->as_int();
      break;
    case Val::Tag::Float:
      // 0.0 and -0.0 compare equal here, so whichever came first stays.
      replace = IS_MIN ? candidate.as_float() < held->as_float() : candidate.as_float() > held->as_float();
      break;
    case Val::Tag::Str:
      replace = IS_MIN ? candidate.as_str() < held->as_str() : candidate.as_str() > held->as_str();
      break;
    // Stopped above already; the case only completes the switch.
    case Val::Tag::Bool:
      break;
  }
  if (!replace) return;
  if (tag == Val::Tag::Str) {
    std::get<3>(held->value).assign(candidate.as_str());  // reuses the held buffer
  } else {
    held = std::move(candidate);
  }
}

// Overwrites a held string in place (growing its buffer only when needed), or takes a new one.
void hold_str(OptVal& held, std::string_view value) {
  // The caller has already decided that the new value wins; no comparison happens here.
  // Alternative 3 of a Val is its string.
  if (held && held->tag() == Val::Tag::Str) {
    std::get<3>(held->value).assign(value);
  } else {
    held = Val::of_str(value);
  }
}

// Widens an Int to double, which rounds magnitudes beyond 2^53. Bool and Str stop with the
// caller's message, so Mean, Std, Var, Median, Quantile and Corr accept only Int and Float.
double numeric_input(const Val& value, const char* message) {
  switch (value.tag()) {
    case Val::Tag::Int:
      return static_cast<double>(value.as_int());
    case Val::Tag::Float:
      return value.as_float();
    default:
      stop_unreachable(message);
  }
}

void insert_str(StrSet& set, std::string_view value) { str_set_insert(set, value); }

template <class Set>
void insert_all(Set& into, Set&& other) {
  // The source set is walked key by key and each key inserted, so the cost follows the source's
  // size. Keys present in both sets stay single, which is what makes the merged size a distinct
  // count.
  other.for_each([&](const auto& key) {
    if constexpr (std::is_same_v<Set, StrSet>) {
      insert_str(into, std::string_view(key));
    } else {
      i64_set_insert(into, key);
    }
  });
}

}  // namespace

// --- Numeric rules -------------------------------------------------------------------------------

void moments_merge(Moments& into, const Moments& other) noexcept {
  // The two early returns keep the division below away from n = 0 and copy a lone side exactly,
  // without rounding.
  if (other.n == 0) return;
  if (into.n == 0) {
    into = other;
    return;
  }
  const double na = static_cast<double>(into.n);
  const double nb = static_cast<double>(other.n);
  const double n = static_cast<double>(into.n + other.n);
  // Combines two means and two sums of squared deviations without the values. Example: {1, 2} has
  // n 2, mean 1.5, m2 0.5 and {6} has n 1, mean 6, m2 0. Delta is 4.5, the mean becomes 1.5 + 4.5
  // * 1 / 3 = 3, and m2 becomes 0.5 + 0 + 20.25 * 2 * 1 / 3 = 14, the same as for {1, 2, 6}
  // directly.
  const double delta = other.mean - into.mean;
  into.mean += delta * nb / n;
  into.m2 = into.m2 + other.m2 + delta * delta * na * nb / n;
  into.n += other.n;
}

std::optional<double> moments_variance(const Moments& moments) noexcept {
  // A single value says nothing about spread, so Std and Var of fewer than two values are null
  // rather than 0.
  if (moments.n < 2) return std::nullopt;
  return variance_from_squares(moments.m2, moments.n);
}

// Plain sums simply add, so an empty side needs no special case, unlike in moments_merge.
void corr_merge(CorrSums& into, const CorrSums& other) noexcept {
  into.n += other.n;
  into.sx += other.sx;
  into.sy += other.sy;
  into.sxy += other.sxy;
  into.sxx += other.sxx;
  into.syy += other.syy;
}

std::optional<double> corr_result(const CorrSums& s) noexcept {
  // Only a group without complete pairs gives null. A single pair such as (2, 3), or a column that
  // is constant, divides 0 by 0 and yields NaN as an ordinary value.
  if (s.n == 0) return std::nullopt;
  const double n = static_cast<double>(s.n);
  // Pearson's correlation from running sums, with the factor 1/n cancelled from both halves. Pairs
  // (1, 2), (2, 4), (3, 6) give sx 6, sy 12, sxy 28, sxx 14, syy 56: the numerator is 28 - 24 = 4,
  // the root is sqrt((56 - 48) * (14 - 12)) = 4, and the result is 1.
  return (s.sxy - (s.sx * s.sy) / n) / std::sqrt((s.syy - (s.sy * s.sy) / n) * (s.sxx - (s.sx * s.sx) / n));
}

namespace {

// Selects instead of sorting and leaves the list rearranged. For {5, 1, 4, 2} n / 2 is 2, so the
// upper middle is 4, the largest value in front of it is 2, and those two go to order_midpoint. An
// odd count returns the selected value itself.
template <class Order, class T>
std::optional<double> median_in(std::span<T> values) {
  const size_t n = values.size();
  if (n == 0) return std::nullopt;
  if (n == 1) return Order::value(values[0]);
  // This selection must come first: largest_below relies on it having moved the smaller values in
  // front of n / 2.
  const double upper = Order::value(select_rank<Order>(values, n / 2));
  if (n % 2 == 1) return upper;
  return order_midpoint(Order::value(largest_below<Order>(values, n / 2)), upper);
}

// Reads the quantile at position q * (n - 1) of the sorted list and blends the two neighbours when
// the position falls between them. For {5, 1, 4, 2} and q = 0.25 the position is 0.75, so lo is 0,
// hi is 1, and order_interpolate gets 1, 2 and the fraction 0.75.
template <class Order, class T>
std::optional<double> quantile_in(std::span<T> values, double q) {
  const size_t n = values.size();
  if (n == 0) return std::nullopt;
  if (n == 1) return Order::value(values[0]);
  const double position = q * static_cast<double>(n - 1);
  // Saturation keeps both indexes inside the list for any q: below 0 or NaN reads the smallest
  // value, above 1 the largest.
  const size_t lo = saturating_index(std::floor(position), n - 1);
  const size_t hi = saturating_index(std::ceil(position), n - 1);
  // The higher rank is selected first, so that everything needed for the lower one is already
  // gathered in front of it.
  const double high = Order::value(select_rank<Order>(values, hi));
  if (lo == hi) return high;
  // With lo directly below hi, the lower neighbour is the maximum of the front part, and one scan
  // replaces a second selection.
  const double low = Order::value(lo + 1 == hi ? largest_below<Order>(values, hi)
                                               : select_rank<Order>(values.first(hi), lo));
  const double fraction = position - static_cast<double>(lo);
  // Halfway positions use the median's own midpoint, so q = 0.5 over an even count takes the same
  // two values through the same function as median_of: for n = 4 the position is 1.5, ranks 1 and
  // 2.
  if (fraction == 0.5) return order_midpoint(low, high);
  return order_interpolate(low, high, fraction);
}

}  // namespace

// These entry points rearrange the caller's list, so a caller that still needs its original order
// must pass a copy.
std::optional<double> median_of(std::span<double> values) { return median_in<DoubleOrder>(values); }
std::optional<double> quantile_of(std::span<double> values, double q) { return quantile_in<DoubleOrder>(values, q); }
// The keys must come from float_total_order_key. They are compared as integers but turned back
// into doubles before any midpoint or interpolation, so the result matches that of the double
// form.
std::optional<double> median_of_keys(std::span<int64_t> keys) { return median_in<KeyOrder>(keys); }
std::optional<double> quantile_of_keys(std::span<int64_t> keys, double q) { return quantile_in<KeyOrder>(keys, q); }

// --- Accumulators --------------------------------------------------------------------------------

Acc Acc::make(AggCode op, Kind input, double q) {
  // The input kind decides the state only for Sum and NUnique, and q is used only by Quantile; for
  // the other aggregates both are ignored.
  Acc acc;
  // Tested ahead of the cast below, because the correlation code is not an AggTag.
  if (op == CORR_OP) {
    acc.state.emplace<Corr>();
    return acc;
  }
  // The switch has no default, so an unknown code would otherwise slip through and return the
  // accumulator in its initial state.
  if (op > static_cast<AggCode>(AggTag::Quantile)) stop_unreachable(UNKNOWN_AGGREGATE);
  switch (static_cast<AggTag>(op)) {
    case AggTag::Sum:
      if (input == Kind::Int) {
        acc.state.emplace<SumInt>();
      } else if (input == Kind::Float) {
        acc.state.emplace<SumFloat>();
      } else {
        stop_unreachable(SUM_INPUT_KIND);
      }
      break;
    case AggTag::Min: acc.state.emplace<Held<Tag::Min>>(); break;
    case AggTag::Max: acc.state.emplace<Held<Tag::Max>>(); break;
    case AggTag::Mean: acc.state.emplace<Mean>(); break;
    case AggTag::Count: acc.state.emplace<Count>(); break;
    case AggTag::First: acc.state.emplace<Held<Tag::First>>(); break;
    case AggTag::Last: acc.state.emplace<Held<Tag::Last>>(); break;
    case AggTag::Std: acc.state.emplace<Spread<Tag::Std>>(); break;
    case AggTag::Var: acc.state.emplace<Spread<Tag::Var>>(); break;
    case AggTag::Median: acc.state.emplace<Median>(); break;
    case AggTag::Quantile: acc.state.emplace<Quantile>().q = q; break;
    case AggTag::NUnique:
      if (input == Kind::Float) {
        acc.state.emplace<NUniqueFloat>();
      } else if (input == Kind::Str) {
        acc.state.emplace<NUniqueStr>();
      } else {
        // Every kind other than Float and Str is counted through 64-bit integer keys, Bool
        // included.
        acc.state.emplace<NUniqueInt>();
      }
      break;
  }
  return acc;
}

void acc_update(Acc& acc, OptVal value) {
  // Nulls are dropped here for every aggregate, so Count counts non-null values, and First and
  // Last mean the first and last non-null value.
  if (!value) return;
  Val& v = *value;
  const Val::Tag tag = v.tag();
  switch (acc.tag()) {
    case Tag::SumInt:
      // A sum ignores a value of the wrong variant, whereas the numeric aggregates below stop on a
      // Bool or Str.
      if (tag == Val::Tag::Int) {
        auto& sum = std::get<Acc::SumInt>(acc.state).sum;
        sum = wrapping_add(sum, static_cast<uint64_t>(v.as_int()));
      }
      return;
    case Tag::SumFloat:
      if (tag == Val::Tag::Float) std::get<Acc::SumFloat>(acc.state).sum += v.as_float();
      return;
    case Tag::Mean: {
      auto& mean = std::get<Acc::Mean>(acc.state);
      mean.sum += numeric_input(v, MEAN_INPUT_KIND);
      mean.count += 1;
      return;
    }
    case Tag::Count:
      std::get<Acc::Count>(acc.state).count += 1;
      return;
    case Tag::Min:
      offer_min_max<true>(std::get<Acc::Held<Tag::Min>>(acc.state).held, std::move(v));
      return;
    case Tag::Max:
      offer_min_max<false>(std::get<Acc::Held<Tag::Max>>(acc.state).held, std::move(v));
      return;
    case Tag::First: {
      auto& held = std::get<Acc::Held<Tag::First>>(acc.state).held;
      // Only the first arrival is kept, so values have to be fed in row order.
      if (!held) held = std::move(v);
      return;
    }
    case Tag::Last:
      std::get<Acc::Held<Tag::Last>>(acc.state).held = std::move(v);
      return;
    case Tag::Std:
      moments_push(std::get<Acc::Spread<Tag::Std>>(acc.state).moments, numeric_input(v, NUMERIC_INPUT_KIND));
      return;
    case Tag::Var:
      moments_push(std::get<Acc::Spread<Tag::Var>>(acc.state).moments, numeric_input(v, NUMERIC_INPUT_KIND));
      return;
    case Tag::Median:
      // Every value is kept until the finish, so memory grows with the group's rows;
      // acc_held_bytes reports it.
      std::get<Acc::Median>(acc.state).values.push_back(numeric_input(v, NUMERIC_INPUT_KIND));
      return;
    case Tag::Quantile:
      std::get<Acc::Quantile>(acc.state).values.push_back(numeric_input(v, NUMERIC_INPUT_KIND));
      return;
    case Tag::Corr:
      stop_unreachable(CORR_NEEDS_PAIR);
    case Tag::NUniqueInt: {
      auto& set = std::get<Acc::NUniqueInt>(acc.state).set;
      if (tag == Val::Tag::Int) i64_set_insert(set, static_cast<uint64_t>(v.as_int()));
      // Booleans share the integer set as the keys 0 and 1.
      if (tag == Val::Tag::Bool) i64_set_insert(set, v.as_bool() ? 1 : 0);
      return;
    }
    case Tag::NUniqueFloat:
      if (tag == Val::Tag::Float) {
        // Floats are told apart by their bits: 0.0 and -0.0 count as two values, and NaNs count as
        // one only when their bits agree.
        i64_set_insert(std::get<Acc::NUniqueFloat>(acc.state).set, std::bit_cast<uint64_t>(v.as_float()));
      }
      return;
    case Tag::NUniqueStr:
      if (tag == Val::Tag::Str) insert_str(std::get<Acc::NUniqueStr>(acc.state).set, v.as_str());
      return;
  }
}

// Gives the same result as acc_update with a Float, but spares the common aggregates the building
// of an optional Val. The caller must have left out nulls, as there is no way to pass one.
void acc_update_f64(Acc& acc, double value) {
  switch (acc.tag()) {
    case Tag::SumFloat:
      std::get<Acc::SumFloat>(acc.state).sum += value;
      return;
    case Tag::Mean: {
      auto& mean = std::get<Acc::Mean>(acc.state);
      mean.sum += value;
      mean.count += 1;
      return;
    }
    case Tag::Count:
      std::get<Acc::Count>(acc.state).count += 1;
      return;
    case Tag::Std:
      moments_push(std::get<Acc::Spread<Tag::Std>>(acc.state).moments, value);
      return;
    case Tag::Var:
      moments_push(std::get<Acc::Spread<Tag::Var>>(acc.state).moments, value);
      return;
    case Tag::Median:
      std::get<Acc::Median>(acc.state).values.push_back(value);
      return;
    case Tag::Quantile:
      std::get<Acc::Quantile>(acc.state).values.push_back(value);
      return;
    case Tag::NUniqueFloat:
      i64_set_insert(std::get<Acc::NUniqueFloat>(acc.state).set, std::bit_cast<uint64_t>(value));
      return;
    case Tag::SumInt:
    case Tag::NUniqueInt:
    case Tag::NUniqueStr:
      return;  // a float never enters these
    // Min, Max, First and Last go through a Val so that their rules, such as skipping NaN, stand
    // in one place; Corr also gets here and stops in acc_update.
    default:
      acc_update(acc, Val::of_float(value));
  }
}

// The Int counterpart of acc_update_f64. Mean, the spreads and the order statistics convert to
// double first, which rounds beyond 2^53, while SumInt stays in wrapping integers.
void acc_update_i64(Acc& acc, int64_t value) {
  switch (acc.tag()) {
    case Tag::SumInt: {
      auto& sum = std::get<Acc::SumInt>(acc.state).sum;
      sum = wrapping_add(sum, static_cast<uint64_t>(value));
      return;
    }
    case Tag::Mean: {
      auto& mean = std::get<Acc::Mean>(acc.state);
      mean.sum += static_cast<double>(value);
      mean.count += 1;
      return;
    }
    case Tag::Count:
      std::get<Acc::Count>(acc.state).count += 1;
      return;
    case Tag::Std:
      moments_push(std::get<Acc::Spread<Tag::Std>>(acc.state).moments, static_cast<double>(value));
      return;
    case Tag::Var:
      moments_push(std::get<Acc::Spread<Tag::Var>>(acc.state).moments, static_cast<double>(value));
      return;
    case Tag::Median:
      std::get<Acc::Median>(acc.state).values.push_back(static_cast<double>(value));
      return;
    case Tag::Quantile:
      std::get<Acc::Quantile>(acc.state).values.push_back(static_cast<double>(value));
      return;
    case Tag::NUniqueInt:
      i64_set_insert(std::get<Acc::NUniqueInt>(acc.state).set, static_cast<uint64_t>(value));
      return;
    case Tag::SumFloat:
    case Tag::NUniqueFloat:
    case Tag::NUniqueStr:
      // An Int is ignored by a Float sum and not converted, just as acc_update does with
      // mismatched variants.
      return;
    default:
      acc_update(acc, Val::of_int(value));
  }
}

// Works on the borrowed text as long as it can and copies only what has to be held: a candidate
// that loses for Min or Max, or one that comes after the first for First, allocates nothing.
void acc_update_str(Acc& acc, std::string_view value) {
  switch (acc.tag()) {
    case Tag::Count:
      std::get<Acc::Count>(acc.state).count += 1;
      return;
    case Tag::NUniqueStr:
      insert_str(std::get<Acc::NUniqueStr>(acc.state).set, value);
      return;
    case Tag::Last:
      // Last replaces its value on every row, so reusing the held buffer saves an allocation per
      // row.
      hold_str(std::get<Acc::Held<Tag::Last>>(acc.state).held, value);
      return;
    case Tag::First: {
      auto& held = std::get<Acc::Held<Tag::First>>(acc.state).held;
      if (!held) held = Val::of_str(value);
      return;
    }
    case Tag::Min:
    case Tag::Max: {
      OptVal& held = acc.tag() == Tag::Min ? std::get<Acc::Held<Tag::Min>>(acc.state).held
                                           : std::get<Acc::Held<Tag::Max>>(acc.state).held;
      if (held && held->tag() == Val::Tag::Str) {
        const bool replace = acc.tag() == Tag::Min ? value < held->as_str() : value > held->as_str();
        if (replace) hold_str(held, value);
        return;
      }
      // Reached when nothing is held yet, where the text is simply taken, or when a value of
      // another variant is held, where offer_min_max stops.
      acc_update(acc, Val::of_str(value));
      return;
    }
    case Tag::SumInt:
    case Tag::SumFloat:
    case Tag::NUniqueInt:
    case Tag::NUniqueFloat:
      // Text is ignored by the sums and by the integer and float sets; the numeric aggregates in
      // the default branch stop in numeric_input instead.
      return;
    default:
      acc_update(acc, Val::of_str(value));
  }
}

namespace {

// The order of a symbol word's string against `held`: negative, 0 or positive. Against a held
// string of at most 8 bytes the words decide (both zero-padded, most significant byte first); on
// equal words the held string can only be longer, by trailing zero bytes.
int compare_word_with_text(uint64_t word, const BlockString& held) {
  const Sym8Bytes bytes = sym8_to_bytes(word);
  // A held string of more than 8 bytes does not fit a word, so the texts are compared directly.
  if (held.size() > 8) return bytes.view().compare(std::string_view(held));
  // The held bytes zero-padded to a word. A string's storage holds capacity() + 1 bytes, so with a
  // capacity of 8 or more one 8-byte load stays inside it (the bytes past the string are masked
  // off); a load of the string's own length would be a copy of variable size, which the following
  // word load cannot take from the store buffer.
  uint64_t padded = 0;
  if (held.capacity() >= sizeof padded) {
    std::memcpy(&padded, held.data(), sizeof padded);
    // On a little-endian machine the string's first bytes are the low ones, so a 2-byte string
    // keeps the mask 0xFFFF and an empty one the mask 0. A full 8 bytes must skip the mask, as
    // shifting by 64 is undefined.
    if (held.size() < sizeof padded) padded &= (uint64_t{1} << (8 * held.size())) - 1;
  } else {
    // Here the capacity, and with it the size, is below 8, so the copy fits the word and leaves
    // its tail zero.
    std::memcpy(&padded, held.data(), held.size());
  }
  // The swap makes the first character the most significant byte, so comparing integers equals
  // comparing the texts byte by byte: "ab" becomes 0x6162000000000000, below "b" at
  // 0x6200000000000000.
  const uint64_t held_word = __builtin_bswap64(padded);
  if (word != held_word) return word < held_word ? -1 : 1;
  // "a" and "a" followed by a zero byte share one word; the lengths 1 and 2 then put the shorter
  // text first.
  return bytes.length == held.size() ? 0 : -1;
}

}  // namespace

// Has the same effect as acc_update_str on the word's text, but Count, a filled First and most
// Min/Max comparisons are settled without unpacking it.
void acc_update_sym8_word(Acc& acc, uint64_t word) {
  switch (acc.tag()) {
    case Tag::Count:
      std::get<Acc::Count>(acc.state).count += 1;
      return;
    case Tag::First:
      // Once First holds a value the word is not looked at; an empty one leaves the switch and
      // takes the text at the end.
      if (std::get<Acc::Held<Tag::First>>(acc.state).held) return;
      break;
    case Tag::Min:
    case Tag::Max: {
      const bool min = acc.tag() == Tag::Min;
      OptVal& held = min ? std::get<Acc::Held<Tag::Min>>(acc.state).held : std::get<Acc::Held<Tag::Max>>(acc.state).held;
      // Without a held string there is nothing to compare with, so the text path below takes the
      // value or stops on a variant mismatch.
      if (!held || held->tag() != Val::Tag::Str) break;
      const int order = compare_word_with_text(word, std::get<3>(held->value));
      if (min ? order < 0 : order > 0) hold_str(held, sym8_to_bytes(word).view());
      return;
    }
    default: break;
  }
  acc_update_str(acc, sym8_to_bytes(word).view());
}

// The one way to feed a correlation; acc_update stops on it.
void Acc::update_pair(OptVal x, OptVal y) {
  if (tag() != Tag::Corr) stop_unreachable(PAIR_NEEDS_CORR);
  // A null on either side drops the whole pair, so n and all five sums cover the same rows.
  if (!x || !y) return;
  const double xf = numeric_input(*x, NUMERIC_INPUT_KIND);
  const double yf = numeric_input(*y, NUMERIC_INPUT_KIND);
  corr_push(std::get<Corr>(state).sums, xf, yf);
}

// Folds another part of the same group into this one and may empty `other`. For First and Last
// this accumulator must cover the earlier rows and `other` the later ones; the other aggregates do
// not depend on the sides beyond float rounding and ties between equal Min/Max values.
void Acc::merge(Acc&& other) {
  if (tag() != other.tag()) stop_unreachable(MERGE_VARIANTS);
  switch (tag()) {
    case Tag::SumInt: {
      auto& sum = std::get<SumInt>(state).sum;
      // Wrapping addition is associative, so the total is the same however the rows were split.
      sum = wrapping_add(sum, std::get<SumInt>(other.state).sum);
      return;
    }
    case Tag::SumFloat:
      std::get<SumFloat>(state).sum += std::get<SumFloat>(other.state).sum;
      return;
    case Tag::Mean: {
      auto& mean = std::get<Mean>(state);
      // Sums and counts are merged, not finished means: {1, 2} and {6} give 9 / 3 = 3, while
      // averaging the means 1.5 and 6 would give 3.75.
      mean.sum += std::get<Mean>(other.state).sum;
      mean.count += std::get<Mean>(other.state).count;
      return;
    }
    case Tag::Count:
      std::get<Count>(state).count += std::get<Count>(other.state).count;
      return;
    case Tag::Min:
      if (auto& held = std::get<Held<Tag::Min>>(other.state).held) {
        // The other side's result is offered like any input value, so the tie rule stays the same;
        // an empty side offers nothing.
        offer_min_max<true>(std::get<Held<Tag::Min>>(state).held, std::move(*held));
      }
      return;
    case Tag::Max:
      if (auto& held = std::get<Held<Tag::Max>>(other.state).held) {
        offer_min_max<false>(std::get<Held<Tag::Max>>(state).held, std::move(*held));
      }
      return;
    case Tag::First: {
      auto& held = std::get<Held<Tag::First>>(state).held;
      // The other side's value counts only if no earlier part had one.
      if (!held) held = std::move(std::get<Held<Tag::First>>(other.state).held);
      return;
    }
    case Tag::Last: {
      auto& other_held = std::get<Held<Tag::Last>>(other.state).held;
      // A later part that saw only nulls must not erase the value held here.
      if (other_held) std::get<Held<Tag::Last>>(state).held = std::move(other_held);
      return;
    }
    case Tag::Std:
      moments_merge(std::get<Spread<Tag::Std>>(state).moments, std::get<Spread<Tag::Std>>(other.state).moments);
      return;
    case Tag::Var:
      moments_merge(std::get<Spread<Tag::Var>>(state).moments, std::get<Spread<Tag::Var>>(other.state).moments);
      return;
    case Tag::Median: {
      auto& values = std::get<Median>(state).values;
      const auto& more = std::get<Median>(other.state).values;
      // The order of the joined list does not matter, because the finish selects by rank.
      values.insert(values.end(), more.begin(), more.end());
      return;
    }
    case Tag::Quantile: {
      // Only the values are joined; the q of this side stays in force.
      auto& values = std::get<Quantile>(state).values;
      const auto& more = std::get<Quantile>(other.state).values;
      values.insert(values.end(), more.begin(), more.end());
      return;
    }
    case Tag::Corr:
      corr_merge(std::get<Corr>(state).sums, std::get<Corr>(other.state).sums);
      return;
    case Tag::NUniqueInt:
      // Set sizes cannot be added, since parts may share values: {1, 2} and {2, 3} hold 3 distinct
      // values, not 4.
      insert_all(std::get<NUniqueInt>(state).set, std::move(std::get<NUniqueInt>(other.state).set));
      return;
    case Tag::NUniqueFloat:
      insert_all(std::get<NUniqueFloat>(state).set, std::move(std::get<NUniqueFloat>(other.state).set));
      return;
    case Tag::NUniqueStr:
      insert_all(std::get<NUniqueStr>(state).set, std::move(std::get<NUniqueStr>(other.state).set));
      return;
  }
}

// Counts the lists and sets that grow with the input, lists by their reserved capacity rather than
// their length. The remaining states report 0, a held Min, Max, First or Last string included.
uint64_t acc_held_bytes(const Acc& acc) noexcept {
  switch (acc.tag()) {
    case AccTag::Median:
      return std::get<Acc::Median>(acc.state).values.capacity() * sizeof(double);
    case AccTag::Quantile:
      return std::get<Acc::Quantile>(acc.state).values.capacity() * sizeof(double);
    case AccTag::NUniqueInt:
      return std::get<Acc::NUniqueInt>(acc.state).set.block_bytes();
    case AccTag::NUniqueFloat:
      return std::get<Acc::NUniqueFloat>(acc.state).set.block_bytes();
    case AccTag::NUniqueStr:
      return std::get<Acc::NUniqueStr>(acc.state).set.held_bytes();
    default:
      return 0;
  }
}

// Reads the result and uses the accumulator up: held values are moved out and the order statistics
// rearrange their lists, so it must be called once per accumulator. Sum, Count and NUnique have no
// null result; the others give null when too few values arrived.
OptVal acc_finish(Acc&& acc) {
  auto as_float = [](std::optional<double> value) -> OptVal {
    if (!value) return std::nullopt;
    return Val::of_float(*value);
  };
  switch (acc.tag()) {
    case Tag::SumInt:
      // The cast reinterprets the wrapped sum as two's complement, which C++20 defines.
      return Val::of_int(static_cast<int64_t>(std::get<Acc::SumInt>(acc.state).sum));
    case Tag::SumFloat:
      return Val::of_float(std::get<Acc::SumFloat>(acc.state).sum);
    case Tag::Mean: {
      const auto& mean = std::get<Acc::Mean>(acc.state);
      if (mean.count == 0) return std::nullopt;
      return Val::of_float(mean.sum / static_cast<double>(mean.count));
    }
    case Tag::Count:
      return Val::of_int(static_cast<int64_t>(std::get<Acc::Count>(acc.state).count));
    case Tag::Min:
      return std::move(std::get<Acc::Held<Tag::Min>>(acc.state).held);
    case Tag::Max:
      return std::move(std::get<Acc::Held<Tag::Max>>(acc.state).held);
    case Tag::First:
      return std::move(std::get<Acc::Held<Tag::First>>(acc.state).held);
    case Tag::Last:
      return std::move(std::get<Acc::Held<Tag::Last>>(acc.state).held);
    case Tag::Std: {
      const auto variance = moments_variance(std::get<Acc::Spread<Tag::Std>>(acc.state).moments);
      if (!variance) return std::nullopt;
      return Val::of_float(std::sqrt(*variance));
    }
    case Tag::Var:
      return as_float(moments_variance(std::get<Acc::Spread<Tag::Var>>(acc.state).moments));
    case Tag::Median:
      return as_float(median_of(std::get<Acc::Median>(acc.state).values));
    case Tag::Quantile: {
      auto& quantile = std::get<Acc::Quantile>(acc.state);
      return as_float(quantile_of(quantile.values, quantile.q));
    }
    case Tag::Corr:
      return as_float(corr_result(std::get<Acc::Corr>(acc.state).sums));
    case Tag::NUniqueInt:
      return Val::of_int(static_cast<int64_t>(std::get<Acc::NUniqueInt>(acc.state).set.size()));
    case Tag::NUniqueFloat:
      return Val::of_int(static_cast<int64_t>(std::get<Acc::NUniqueFloat>(acc.state).set.size()));
    case Tag::NUniqueStr:
      return Val::of_int(static_cast<int64_t>(std::get<Acc::NUniqueStr>(acc.state).set.size()));
  }
  stop_unreachable("accumulator variants are exhaustive");
}

// --- Output builders -----------------------------------------------------------------------------

namespace {

template <class Flat, class Make>
BlockVector<Value> flat_to_values(Flat&& flat, Make&& make) {
  BlockVector<Value> values;
  values.reserve(flat.values.size());
  for (size_t row = 0; row < flat.values.size(); ++row) {
    // A row counts as valid only if the validity list reaches it and is non-zero there; a row past
    // that list's end becomes null.
    if (row < flat.validity.size() && flat.validity[row] != 0) {
      // The value is handed over as an lvalue, which lets the string maker move each text out of
      // the flattened copy instead of duplicating it.
      values.push_back(make(flat.values[row]));
    } else {
      values.push_back(Value{std::monostate{}});
    }
  }
  return values;
}

}  // namespace

// Unpacks a whole column into one Value per row. Dates, timestamps and times come out as plain
// integers, so a caller that needs the kind must keep it separately.
BlockVector<Value> column_to_values(const Cell* column) {
  using V = decltype(Value::value);
  switch (kind_from_byte(static_cast<uint8_t>(column->kind))) {
    case Kind::Bool:
      return flat_to_values(flatten_vector_bools(column),
                            [](uint8_t v) { return Value{V(std::in_place_index<2>, v != 0)}; });
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      return flat_to_values(flatten_vector_ints(column), [](int64_t v) { return Value{V(std::in_place_index<0>, v)}; });
    case Kind::Float:
      return flat_to_values(flatten_vector_floats(column), [](double v) { return Value{V(std::in_place_index<1>, v)}; });
    case Kind::Str:
      return flat_to_values(flatten_vector_strs(column),
                            [](BlockString& v) { return Value{V(std::in_place_index<3>, std::move(v))}; });
    case Kind::Table:
      break;
  }
  stop_unreachable(TABLE_KEY_COLUMN);
}

ColumnBuilder new_agg_builder(Kind kind) {
  switch (kind_from_byte(static_cast<uint8_t>(kind))) {
    case Kind::Bool:
      return ColumnBuilder(std::in_place_index<2>, new_bool_builder());
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      // The four integer kinds share one builder type, so the kind is passed on to tell them
      // apart.
      return ColumnBuilder(std::in_place_index<0>, new_int_builder(kind));
    case Kind::Float:
      return ColumnBuilder(std::in_place_index<1>, new_float_builder());
    case Kind::Str:
      return ColumnBuilder(std::in_place_index<3>, new_str_builder());
    case Kind::Table:
      break;
  }
  stop_unreachable(TABLE_AGG_OUTPUT);
}

// Takes only real values; a null from acc_finish has to be appended by other means. A Date or Time
// builder is an Int builder here, so Int values fit it.
void push_agg_value(ColumnBuilder& builder, const Val& value) {
  // The builder variants follow the Val variants: Int, Float, Bool, Str.
  if (builder.index() != value.value.index()) stop_unreachable(BUILDER_VARIANT);
  switch (value.tag()) {
    case Val::Tag::Int:
      push_int(std::get<0>(builder), value.as_int());
      return;
    case Val::Tag::Float:
      push_float(std::get<1>(builder), value.as_float());
      return;
    case Val::Tag::Bool:
      push_bool(std::get<2>(builder), value.as_bool() ? 1 : 0);
      return;
    case Val::Tag::Str: {
      const std::string_view text = value.as_str();
      push_str(std::get<3>(builder), text.data(), text.size());
      return;
    }
  }
}

// Uses the builder up: the lanes are moved into the finished column.
CellRef finish_agg_builder(ColumnBuilder&& builder) {
  return std::visit([](auto&& lanes) { return std::move(lanes).build(); }, std::move(builder));
}

// --- Row layout ----------------------------------------------------------------------------------

std::optional<RowSlot> row_slot_for(AggCode op, double q, Kind input) {
  // The offset stays 0 until build_acc_row_layout places the slot. An empty result means that this
  // aggregate has no fixed-width form for the input kind; unlike Acc::make it does not stop for
  // such a Sum.
  auto slot = [](RowSlotKind kind, uint64_t param = 0) { return std::optional<RowSlot>(RowSlot{kind, param, 0}); };
  const bool numeric = input == Kind::Int || input == Kind::Float;
  if (op == CORR_OP) return slot(RowSlotKind::Corr);
  if (op > static_cast<AggCode>(AggTag::Quantile)) stop_unreachable(UNKNOWN_AGGREGATE);
  const auto tag = static_cast<AggTag>(op);
  switch (tag) {
    case AggTag::Sum:
      if (input == Kind::Int) return slot(RowSlotKind::SumInt);
      if (input == Kind::Float) return slot(RowSlotKind::SumFloat);
      return std::nullopt;
    case AggTag::Min:
    case AggTag::Max: {
      // One slot kind serves both directions, and the parameter tells them apart: 1 for Min, 0 for
      // Max.
      const uint64_t param = tag == AggTag::Min ? 1 : 0;
      if (is_int_like(input)) return slot(RowSlotKind::MinMaxInt, param);
      if (input == Kind::Float) return slot(RowSlotKind::MinMaxFloat, param);
      if (input == Kind::Str) return slot(RowSlotKind::MinMaxStr, param);
      return std::nullopt;
    }
    case AggTag::First:
    case AggTag::Last: {
      // The same scheme as for Min and Max: 1 marks First, 0 marks Last.
      const uint64_t param = tag == AggTag::First ? 1 : 0;
      if (is_int_like(input)) return slot(RowSlotKind::FirstLastInt, param);
      if (input == Kind::Float) return slot(RowSlotKind::FirstLastFloat, param);
      if (input == Kind::Bool) return slot(RowSlotKind::FirstLastBool, param);
      if (input == Kind::Str) return slot(RowSlotKind::FirstLastStr, param);
      return std::nullopt;
    }
    case AggTag::Mean:
      return numeric ? slot(RowSlotKind::Mean) : std::nullopt;
    case AggTag::Count:
      return slot(RowSlotKind::Count);
    case AggTag::Std:
      return numeric ? slot(RowSlotKind::Std) : std::nullopt;
    case AggTag::Var:
      return numeric ? slot(RowSlotKind::Var) : std::nullopt;
    case AggTag::Median:
      return numeric ? slot(RowSlotKind::Median) : std::nullopt;
    case AggTag::Quantile:
      // The parameter is an integer field, so q travels as its exact bits and must be read back
      // with a bit cast.
      return numeric ? slot(RowSlotKind::Quantile, std::bit_cast<uint64_t>(q)) : std::nullopt;
    case AggTag::NUnique:
      if (input == Kind::Float) return slot(RowSlotKind::DistinctFloat);
      if (input == Kind::Str) return slot(RowSlotKind::DistinctStr);
      return slot(RowSlotKind::DistinctInt);
  }
  return std::nullopt;
}

namespace {
// The flag guards no other data, so relaxed loads and stores are enough.
std::atomic<bool> row_layout_declines{false};
}  // namespace

// Process-wide: while it is set, every call of build_acc_row_layout declines, on all threads,
// until it is cleared.
void force_row_layout_decline(bool decline) noexcept { row_layout_declines.store(decline, std::memory_order_relaxed); }

std::optional<AccRowLayout> build_acc_row_layout(std::span<const std::pair<KeyForm, Kind>> keys,
                                                 std::span<const AggSpec> aggs, std::span<const Kind> input_kinds) {
  if (row_layout_declines.load(std::memory_order_relaxed)) return std::nullopt;
  AccRowLayout layout;
  // The first 8 bytes of a row belong to the word that merge_row_table_bucket loads to prefetch
  // the group's index slot; the keys start behind it. With keys of 8 and 4 bytes the offsets are 8
  // and 16, key_width is 12, and the first aggregate slot starts at 20.
  uint64_t offset = 8;
  for (const auto& [form, kind] : keys) {
    layout.key_columns.push_back(RowKeyColumn{form, kind, 0, static_cast<uint32_t>(offset)});
    // One text key is enough to turn the bytewise flag off for the whole key.
    if (form == KeyForm::Text) layout.keys_bytewise = false;
    offset += key_form_size(form);
  }
  layout.key_width = offset - 8;
  // An aggregate without a matching input kind, or the reverse, gets no slot.
  const size_t laid_out = std::min(aggs.size(), input_kinds.size());
  for (size_t index = 0; index < laid_out; ++index) {
    std::optional<RowSlot> slot = row_slot_for(aggs[index].op, aggs[index].parameter, input_kinds[index]);
    // The layout is all or nothing: one aggregate without a slot refuses the whole row form.
    if (!slot) return std::nullopt;
    // Past a page the offset would no longer fit its field; the row is refused below anyway.
    if (offset > ROW_WIDTH_MAX) return std::nullopt;
    slot->offset = static_cast<uint32_t>(offset);
    offset += row_slot_size(slot->kind);
    layout.slots.push_back(*slot);
  }
  // Rounds up to a multiple of 8, so consecutive rows start at multiples of 8 from each other: 28
  // bytes become 32, and 32 stay 32.
  layout.row_width = (offset + 7) / 8 * 8;
  // Checked again because the last slot or the rounding can pass the limit after the test in the
  // loop.
  if (layout.row_width > ROW_WIDTH_MAX) return std::nullopt;
  return layout;
}

// --- Partition finish of row tables -------------------------------------------------------------

uint64_t bucketed_memory_bytes(const BucketedRowTable& source) noexcept {
  // Counts reserved capacity, not used length, for the list of buckets here and for each bucket's
  // handles below.
  uint64_t bytes = rowtable_memory_bytes(source.table) + source.buckets.capacity() * sizeof(BlockVector<uint64_t>);
  for (const BlockVector<uint64_t>& handles : source.buckets) bytes += handles.capacity() * sizeof(uint64_t);
  return bytes;
}

BucketColumns merge_row_table_bucket(std::span<const BucketedRowTable> tables, std::span<const AggSpec> aggs,
                                     uint64_t bucket) {
  uint64_t total = 0;
  for (const BucketedRowTable& source : tables) {
    // All tables must have been split into at least bucket + 1 buckets; a shorter one stops
    // instead of being read out of range.
    if (bucket >= source.buckets.size()) stop_index_out_of_bounds(bucket, source.buckets.size());
    total += source.buckets[bucket].size();
  }
  // An empty bucket gives no columns at all, not columns of length 0, and callers must allow for
  // that. The return also covers an empty `tables`, for which front() below would be undefined.
  if (total == 0) return {};
  const RowTable& first = tables.front().table;
  // The first table's layout is copied for the result, so all sources must share it: their rows
  // are merged as raw bytes.
  AccRowLayout layout{first.key_columns, first.slots, first.key_width, first.row_width, first.keys_bytewise};
  // `total` is an upper bound on the groups, reached when no key occurs twice.
  RowTable merged = rowtable_with_capacity(std::move(layout), total);
  // The merged table is charged as it grows, beside its sources' charges, so that the buckets merged
  // at once on several threads show in the charge together; only recorded, as the merge is past the
  // point where the grouping could spill.
  StateCharge charge;
  charge.record(rowtable_memory_bytes(merged));
  constexpr uint64_t CHARGE_EVERY_ROWS = 8192;
  uint64_t since_charge = 0;
  // The source rows of a bucket lie scattered over their pages and their groups over the merged
  // index: the row 16 handles ahead is loaded early, and 8 handles ahead its group's index slot.
  constexpr uint64_t ROW_AHEAD = 16;
  constexpr uint64_t SLOT_AHEAD = 8;
  // Sources are walked in the order of the span and handles in their stored order, which is the
  // order an order-dependent aggregate gets to see.
  for (const BucketedRowTable& source : tables) {
    const RowTable& table = source.table;
    // Checked once per table, before any row is read: a row must at least hold its leading word
    // and its key.
    if (table.row_width < 8 + table.key_width) stop_slice_end(8 + table.key_width, table.row_width);
    const BlockVector<uint64_t>& handles = source.buckets[bucket];
    for (uint64_t at = 0; at < handles.size(); ++at) {
      if (at + ROW_AHEAD < handles.size()) __builtin_prefetch(table.row(handles[at + ROW_AHEAD]));
      if (at + SLOT_AHEAD < handles.size()) {
        // This reads a row that is 8 handles ahead and was itself prefetched 8 steps earlier, so
        // the read seldom waits for memory.
        rowtable_prefetch(merged, load_field<uint64_t>(table.row(handles[at + SLOT_AHEAD])));
      }
      rowtable_merge_row(merged, std::span<const uint8_t>(table.row(handles[at]), table.row_width),
                         table.side_states);
      // The counter runs on across tables, so many small sources are charged too. For 20000 rows
      // the charge is renewed after 8192 and 16384, and the record after the loop covers the rest.
      if (++since_charge == CHARGE_EVERY_ROWS) {
        charge.record(rowtable_memory_bytes(merged));
        since_charge = 0;
      }
    }
  }
  charge.record(rowtable_memory_bytes(merged));
  // Keys come first, then one column per aggregate, appended in the order rowtable_emit_aggs
  // returns them.
  BucketColumns columns = rowtable_emit_keys(merged);
  std::vector<CellRef> values = rowtable_emit_aggs(merged, aggs);
  for (CellRef& column : values) columns.push_back(std::move(column));
  return columns;
}

// Merges every bucket of the tables and returns the results in bucket order, one entry for each of
// the n buckets; an entry without columns stands for an empty bucket. No result at all means that
// the tables hold no rows.
std::optional<std::vector<BucketColumns>> finish_partitions_parallel(BlockVector<BucketedRowTable> tables,
                                                                     uint64_t n, std::span<const AggSpec> aggs) {
  uint64_t rows = 0;
  for (const BucketedRowTable& source : tables) rows += source.table.row_count;
  if (rows == 0) return std::nullopt;
  // Rows without a bucket to hold them break the caller's contract; the call stops instead of
  // dropping them.
  if (n == 0) stop_index_out_of_bounds(0, 0);
  // Buckets differ in size, so threads claim them one at a time instead of taking fixed shares.
  const uint64_t threads = std::max<uint64_t>(1, std::min({n, std::max<uint64_t>(available_cores(), 1), MAX_WORKERS}));
  std::atomic<uint64_t> next_bucket{0};
  // The workers share one read-only view of the sources. `tables` is a by-value parameter, so it
  // outlives the whole mapping.
  const std::span<const BucketedRowTable> shared(tables.data(), tables.size());
  // Only the number of entries matters, one per thread; the worker ignores the value it is given.
  BlockVector<uint64_t> thread_numbers(threads);
  const auto claim_buckets = [&](uint64_t) {
    // Each worker collects into its own list together with the bucket number, so no lock is needed
    // for the results.
    std::vector<std::pair<uint64_t, BucketColumns>> done;
    while (std::optional<uint64_t> bucket = claim_item(next_bucket, n)) {
      done.emplace_back(*bucket, merge_row_table_bucket(shared, aggs, *bucket));
    }
    if (threads > 1) release_thread_cells();
    return done;
  };
  BlockVector<std::vector<std::pair<uint64_t, BucketColumns>>> claimed =
      scoped_map(std::move(thread_numbers), threads, claim_buckets);
  // Threads finish in no fixed order; placing each result by its number makes the output order
  // independent of the scheduling.
  std::vector<BucketColumns> buckets(n);
  for (auto& thread_buckets : claimed) {
    for (auto& [bucket, columns] : thread_buckets) buckets[bucket] = std::move(columns);
  }
  return buckets;
}

}  // namespace tarvik
