// Negation, absolute value, math, power, clip and calendar ops on in-flight vectors: the special
// values by bit pattern, the compact forms they keep (constants, sequences, copied lists), the cases
// they leave to the whole columns, a differential of every op over every accepted lane form against
// the scalar lane functions, the calendar table, and the incremental floor against plain division.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "kernels/cast.h"
#include "kernels/unary.h"
#include "lane_form_fixtures.h"
#include "lane_values.h"
#include "pipeline/compute.h"
#include "pipeline/compute/calendar.h"
#include "pipeline/compute/lanes.h"
#include "pipeline/compute/unary.h"
#include "program_fixtures.h"
#include "temporal.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using namespace testing;

// A quiet NaN with the sign clear and an empty payload. Sign has to produce exactly this pattern,
// even from a NaN whose sign bit is set.
constexpr uint64_t CANONICAL_NAN = 0x7ff8000000000000ULL;

// Takes the lane count from the Int or Seq form and reads each lane through the reader, so stored
// and computed values compare alike. For another form the count stays 0 and the list is empty, so
// a non-empty expectation fails. Validity is not consulted: a null lane contributes whatever value
// it holds.
std::vector<int64_t> vector_int_values(const Vector& vector) {
  const LaneReader reader = *lane_reader(vector);
  std::vector<int64_t> out;
  uint64_t lanes = 0;
  if (const auto* form = vector.get_if<IntLanes>()) lanes = form->values.size();
  if (const auto* form = vector.get_if<SeqLanes>()) lanes = form->lanes;
  for (uint64_t i = 0; i < lanes; ++i) out.push_back(int_lane_at(reader, i));
  return out;
}
// Requires Float lanes, since the form is dereferenced unchecked. Comparing bits tells -0.0 from
// 0.0 and lets a NaN equal itself, which comparing doubles would not do.
std::vector<uint64_t> float_bits(const Vector& vector) {
  std::vector<uint64_t> out;
  for (double x : vector.get_if<FloatLanes>()->values) out.push_back(bits(x));
  return out;
}

Vector seq(int64_t start, int64_t step, uint64_t lanes) { return vector_of(SeqLanes{start, step, lanes}, Kind::Int); }
// Tests the form as well as the three numbers, so a sequence that was expanded into lanes fails
// even when its values are equal.
bool is_seq(const Vector& vector, int64_t start, int64_t step, uint64_t lanes) {
  const auto* form = vector.get_if<SeqLanes>();
  return form != nullptr && form->start == start && form->step == step && form->lanes == lanes;
}
// The result refers into the vector, so with a temporary vector it has to be read within the same
// full expression, as the tests do.
const ConstValue& const_of(const Vector& vector) { return vector.get_if<ConstLanes>()->value; }
// The lanes by bit pattern, except that any NaN matches an expected NaN: the library's NaNs from
// log and pow carry no fixed sign.
bool same_floats(const Vector& vector, std::vector<double> expected) {
  // The size is checked first, so a short result fails before any lane is indexed.
  const auto& values = vector.get_if<FloatLanes>()->values;
  if (values.size() != expected.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    // The expected value picks the rule: a NaN accepts any NaN, while a number needs identical
    // bits, so a stray NaN or a zero of the wrong sign fails.
    if (!(std::isnan(expected[i]) ? std::isnan(values[i]) : bits(values[i]) == bits(expected[i]))) return false;
  }
  return true;
}

TEST(VectorUnary, NegationAndAbsoluteValue) {
  // I64_MIN has no positive counterpart in 64 bits, so both ops wrap it back to itself.
  const Vector edge = int_lanes({I64_MIN, -1, 0, 5});
  EXPECT_EQ(vector_int_values(*negate_vector(edge, 4)), (std::vector<int64_t>{I64_MIN, 1, 0, -5}));
  EXPECT_EQ(vector_int_values(*abs_vector(edge, 4)), (std::vector<int64_t>{I64_MIN, 1, 0, 5}));
  // Sign bit set, payload 1. The absolute value must clear the sign bit and nothing else, giving
  // 0x7ff8000000000001; an abs built on a comparison with zero would leave this NaN and -0.0
  // unchanged.
  const double negative_nan = std::bit_cast<double>(0xfff8000000000001ULL);
  EXPECT_EQ(float_bits(*negate_vector(float_lanes({0.0, -0.0, -1.5}), 3)), bits_of({-0.0, 0.0, 1.5}));
  EXPECT_EQ(float_bits(*abs_vector(float_lanes({negative_nan, -0.0}), 2)),
            (std::vector<uint64_t>{0x7ff8000000000001ULL, bits(0.0)}));
  // Sequences: negation keeps the form; abs keeps or mirrors one that does not cross zero.
  EXPECT_TRUE(is_seq(*negate_vector(seq(1, 2, 4), 4), -1, -2, 4));
  // The values -3 to 3 fall and then rise once made absolute, which no single step can describe,
  // so the result has to be Int lanes.
  EXPECT_EQ(vector_int_values(*abs_vector(seq(-3, 1, 7), 7)), (std::vector<int64_t>{3, 2, 1, 0, 1, 2, 3}));
  EXPECT_EQ(abs_vector(seq(-3, 1, 7), 7)->form(), LaneForm::Int);
  // The lanes -10, -8, -6 become 10, 8, 6: start and step both change sign.
  EXPECT_TRUE(is_seq(*abs_vector(seq(-10, 2, 3), 3), 10, -2, 3));
  EXPECT_TRUE(is_seq(*abs_vector(seq(5, -1, 6), 6), 5, -1, 6));
  // Touching zero at an end is not crossing it: 0, -1, -2 mirrors to 0, 1, 2.
  EXPECT_TRUE(is_seq(*abs_vector(seq(0, -1, 3), 3), 0, 1, 3));
  // The last value of (MAX - 1, 1, 3) leaves the range: lanes, wrapping.
  const std::optional<Vector> overflow = abs_vector(seq(I64_MAX - 1, 1, 3), 3);
  EXPECT_EQ(overflow->form(), LaneForm::Int);
  // Lane 2 is MAX - 1 + 2, which wraps to I64_MIN, and abs leaves that value as it is.
  EXPECT_EQ(vector_int_values(*overflow), (std::vector<int64_t>{I64_MAX - 1, I64_MAX, I64_MIN}));
  // Dictionary and delta lanes decoded in the loop; the validity copied.
  CellRef codes = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Dict, 3, BlockVector<uint8_t>{1, 0, 1}));
  // Codes 1, 0, 1 pick -2, 7, -2 from the dictionary. Lane 1 is null, yet its decoded 7 is negated
  // like the rest; only the validity marks it.
  const Vector coded = vector_of(DictIntLanes{codes, {7, -2}}, Kind::Int, BlockVector<uint8_t>{1, 0, 1});
  const std::optional<Vector> negated = negate_vector(coded, 3);
  EXPECT_EQ(vector_int_values(*negated), (std::vector<int64_t>{2, -7, 2}));
  EXPECT_EQ(negated->validity, coded.validity);
  // Three offsets describe four lanes. Each difference is the offset plus 1, so the lanes are -5,
  // -4, -3 and then -3 + 7 = 4.
  const Vector delta = vector_of(DeltaLanes{NarrowLanes{BlockVector<uint8_t>{0, 0, 6}}, {-5}, -5, 1}, Kind::Int);
  EXPECT_EQ(vector_int_values(*abs_vector(delta, 4)), (std::vector<int64_t>{5, 4, 3, 4}));
  EXPECT_TRUE(const_of(*negate_vector(null_const_vector(Kind::Int, 4), 4)).is_none());
  // Other kinds and forms go to the whole columns.
  EXPECT_FALSE(negate_vector(int_lanes({1}, Kind::Date), 1));
  // An empty optional is how these functions decline an operand, so the checks here test for a
  // result and not for a value.
  EXPECT_FALSE(abs_vector(vector_of(BoolLanes{{1}}, Kind::Bool), 1));
}

TEST(VectorUnary, MathSpecialsByBitsAndKeptForms) {
  // The lane count passed is 5 throughout, though several operands hold fewer or more lanes; the
  // results expected from those have the operand's own length. The optional is dereferenced at
  // once, so only accepted operands may go through this helper.
  const auto math = [](MathOp op, const Vector& operand) { return *math_vector(op, operand, 5); };
  EXPECT_TRUE(same_floats(math(MathOp::Log, int_lanes({0, -1, 1})), {-INF, NAN, 0.0}));
  EXPECT_EQ(bits(math(MathOp::Log1p, float_lanes({-1.0})).get_if<FloatLanes>()->values[0]), bits(-INF));
  EXPECT_EQ(float_bits(math(MathOp::Sqrt, float_lanes({-0.0, 4.0}))), bits_of({-0.0, 2.0}));
  // Sign drops the sign of a zero, so -0.0 gives 0.0, and replaces a NaN by the canonical one
  // instead of passing it through.
  EXPECT_EQ(float_bits(math(MathOp::Sign, float_lanes({-NAN, -0.0, 0.0, -3.5, 2.0}))),
            (std::vector<uint64_t>{CANONICAL_NAN, bits(0.0), bits(0.0), bits(-1.0), bits(1.0)}));
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, where rounding to even would give
  // 2 and -2. A result of zero keeps the operand's sign, so -0.4 gives -0.0.
  EXPECT_EQ(float_bits(math(MathOp::Round, float_lanes({0.5, 1.5, 2.5, -0.5, -2.5, -0.4}))),
            bits_of({1.0, 2.0, 3.0, -1.0, -3.0, -0.0}));
  EXPECT_EQ(float_bits(math(MathOp::Floor, float_lanes({-0.5, -0.0}))), bits_of({-1.0, -0.0}));
  EXPECT_EQ(float_bits(math(MathOp::Ceil, float_lanes({-0.5, 0.2}))), bits_of({-0.0, 1.0}));
  // The exponent comes first and the base lanes second. Anything to the power 0.0 is 1, NaN
  // included.
  EXPECT_EQ(float_bits(*pow_vector(0.0, float_lanes({NAN}), 1)), bits_of({1.0}));
  EXPECT_TRUE(same_floats(*pow_vector(0.5, int_lanes({4, -4}), 2), {2.0, NAN}));
  // The Int 0 converts to positive zero, so its reciprocal is positive infinity.
  EXPECT_EQ(float_bits(*pow_vector(-1.0, int_lanes({0}), 1)), bits_of({INF}));
  // Round, Floor and Ceil of Int lanes copy the operand in its own form.
  const Vector runs = vector_of(RleLanes{{4, -9}, {2, 5}, 5}, Kind::Int, BlockVector<uint8_t>{1, 1, 0, 1, 1});
  // The runs end at lanes 2 and 5: lanes 0 and 1 hold 4, lanes 2 to 4 hold -9. An Int is already
  // whole, so no run needs to be expanded.
  const Vector rounded = math(MathOp::Floor, runs);
  // A fatal check, because the next line dereferences the Rle form.
  ASSERT_EQ(rounded.form(), LaneForm::Rle);
  EXPECT_EQ(rounded.get_if<RleLanes>()->values, runs.get_if<RleLanes>()->values);
  EXPECT_EQ(rounded.validity, runs.validity);
  // Sign of a sequence that keeps its sign is a constant over the sequence's lanes.
  const Vector plus = math(MathOp::Sign, seq(5, -1, 5));
  EXPECT_EQ(const_of(plus).integer, 1);
  EXPECT_EQ(plus.get_if<ConstLanes>()->lanes, 5u);
  EXPECT_EQ(const_of(math(MathOp::Sign, seq(0, 0, 4))).integer, 0);
  // The lanes are -4 to -1 and stop short of zero, so one constant covers them.
  EXPECT_EQ(const_of(math(MathOp::Sign, seq(-4, 1, 4))).integer, -1);
  // Starting at zero and then leaving it gives two different signs, so this sequence needs lanes
  // of its own.
  EXPECT_EQ(vector_int_values(math(MathOp::Sign, seq(0, 1, 3))), (std::vector<int64_t>{0, 1, 1}));
  // Constants compute once; a null constant stays null with the result's kind.
  EXPECT_EQ(const_of(math(MathOp::Sqrt, int_const(16, 5))).number, 4.0);
  // A null carries no value to show its type, so the kind has to be set by the op: Float for Exp
  // and pow, still Int for Sign.
  const Vector null_exp = math(MathOp::Exp, null_const_vector(Kind::Int, 5));
  EXPECT_TRUE(const_of(null_exp).is_none());
  EXPECT_EQ(null_exp.kind, Kind::Float);
  EXPECT_EQ(math(MathOp::Sign, null_const_vector(Kind::Int, 5)).kind, Kind::Int);
  EXPECT_EQ(pow_vector(2.0, null_const_vector(Kind::Int, 5), 5)->kind, Kind::Float);
  // Timestamp and Date values sit in the same Int lanes, so it is the kind, not the form, that
  // gets these operands declined.
  EXPECT_FALSE(math_vector(MathOp::Log, int_lanes({1}, Kind::Timestamp), 1));
  EXPECT_FALSE(pow_vector(2.0, int_lanes({1}, Kind::Date), 1));
}

TEST(VectorUnary, Clip) {
  const LitValue zero = LitValue::of_int(0);
  const LitValue five = LitValue::of_int(5);
  const LitValue three = LitValue::of_int(3);
  const Vector lanes = int_lanes({-5, 0, 5, 10});
  EXPECT_EQ(vector_int_values(*clip_vector(zero, five, lanes, 4)), (std::vector<int64_t>{0, 0, 5, 5}));
  // Equal bounds are a valid range and flatten every lane to 3; only a lower bound above the upper
  // one is declined.
  EXPECT_EQ(vector_int_values(*clip_vector(three, three, lanes, 4)), (std::vector<int64_t>{3, 3, 3, 3}));
  // Int bounds are accepted for Float lanes. NaN passes through, and -0.0 keeps its sign because
  // it does not compare below the lower bound 0.
  EXPECT_EQ(float_bits(*clip_vector(zero, LitValue::of_int(1), float_lanes({NAN, -1.0, 0.5, 7.0, -0.0}), 5)),
            bits_of({NAN, 0.0, 0.5, 1.0, -0.0}));
  // The lanes -2 to 2 flatten at both ends, so the steps between results are 0, 1, 1, 0 and no
  // sequence fits.
  EXPECT_EQ(vector_int_values(*clip_vector(LitValue::of_int(-1), LitValue::of_int(1), seq(-2, 1, 5), 5)),
            (std::vector<int64_t>{-1, -1, 0, 1, 1}));
  CellRef codes = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Dict, 2, BlockVector<uint8_t>{0, 1}));
  const Vector coded = vector_of(DictIntLanes{codes, {100, -100}}, Kind::Int, BlockVector<uint8_t>{1, 0});
  const std::optional<Vector> clipped = clip_vector(LitValue::of_int(-10), LitValue::of_int(10), coded, 2);
  // Dictionary values 100 and -100 are clipped after decoding. The second lane is null and still
  // holds a clipped -10.
  EXPECT_EQ(vector_int_values(*clipped), (std::vector<int64_t>{10, -10}));
  EXPECT_EQ(clipped->validity, coded.validity);
  EXPECT_TRUE(std::isnan(const_of(*clip_vector(zero, five, float_const(NAN, 2), 2)).number));
  EXPECT_TRUE(const_of(*clip_vector(zero, five, null_const_vector(Kind::Int, 2), 2)).is_none());
  // Reversed bounds, Float bounds for Ints, a NaN bound and a Date operand go to the whole columns.
  EXPECT_FALSE(clip_vector(five, zero, lanes, 4));
  EXPECT_FALSE(clip_vector(LitValue::of_float(0.5), LitValue::of_float(2.5), lanes, 4));
  EXPECT_FALSE(clip_vector(LitValue::of_float(NAN), five, float_lanes({1.0}), 1));
  EXPECT_FALSE(clip_vector(zero, five, int_lanes({1}, Kind::Date), 1));
}

// Every op over every accepted form agrees, lane for lane and null for null, with the lane functions.
TEST(VectorUnary, EveryOpOverEveryFormMatchesTheLaneFunctions) {
  // A fixed seed repeats the same operands on each run, so a reported lane can be looked at again.
  // The two operand builders share the generator, so swapping their order changes the values
  // drawn.
  std::mt19937_64 rng(53);
  std::vector<Operand> operands = int_operands(rng);
  for (Operand& operand : float_operands(rng)) operands.push_back(std::move(operand));
  // As a constant, it can be used inside the lambdas below without being captured.
  constexpr uint64_t n = FORM_LANES;
  // One op in two guises: run is the vector path, and the two lane functions give the expected
  // value. With on_int empty, Int operands are converted and checked through on_float.
  struct UnaryCase {
    std::string name;
    std::function<std::optional<Vector>(const Vector&)> run;
    std::function<int64_t(int64_t)> on_int;  // none: the Int result is Float
    std::function<double(double)> on_float;
  };
  std::vector<UnaryCase> cases = {
      {"neg", [](const Vector& v) { return negate_vector(v, n); }, negate_int, negate_float},
      {"abs", [](const Vector& v) { return abs_vector(v, n); }, abs_int, abs_float},
      {"pow", [](const Vector& v) { return pow_vector(1.5, v, n); }, nullptr, [](double x) { return std::pow(x, 1.5); }},
      {"clip", [](const Vector& v) { return clip_vector(LitValue::of_int(-500), LitValue::of_int(500), v, n); },
       [](int64_t x) { return clip_int_lane(x, -500, 500); }, [](double x) { return clip_float_lane(x, -500, 500); }},
  };
  for (uint8_t code = 0; code <= 7; ++code) {
    const auto op = static_cast<MathOp>(code);
    std::function<int64_t(int64_t)> on_int;
    // The function stays empty for the remaining low codes, which turn Int operands into Float
    // results.
    if (op == MathOp::Sign) on_int = int_sign;
    // Depends on the numbering of MathOp: the three highest codes are the rounding ops, which
    // leave an Int as it is. Adding or reordering ops means revisiting this bound and the loop's
    // limit.
    if (code >= 5) on_int = [](int64_t x) { return x; };
    // The op is captured by value because the case outlives this iteration.
    cases.push_back({"math" + std::to_string(code), [op](const Vector& v) { return math_vector(op, v, n); }, on_int,
                     [op](double x) { return math_lane(op, x); }});
  }
  for (const UnaryCase& c : cases) {
    for (const Operand& operand : operands) {
      const std::string name = c.name + " of " + operand.name;
      const std::optional<Vector> out = c.run(operand.vector);
      ASSERT_TRUE(out) << name;
      // An operand fills either its values or its floats, so a non-empty values list marks an Int
      // operand. The loop below picks the list to index by this flag.
      const bool int_operand = !operand.values.empty();
      const bool int_result = int_operand && c.on_int;
      EXPECT_EQ(out->kind, int_result ? Kind::Int : Kind::Float) << name;
      const LaneReader reader = *lane_reader(*out);
      for (uint64_t i = 0; i < n; ++i) {
        const bool valid = int_operand ? operand.values[i].has_value() : operand.floats[i].has_value();
        // Nullness is compared before any value, in both directions; a lane that is null on both
        // sides is then skipped, whatever it holds.
        ASSERT_EQ(!lane_is_null(*out, i), valid) << name << " lane " << i;
        if (!valid) continue;
        if (int_result) {
          ASSERT_EQ(int_lane_at(reader, i), c.on_int(*operand.values[i])) << name << " lane " << i;
        } else {
          // Ints reach the lane function as doubles, so one beyond 2^53 may round here, and the
          // vector path has to round it the same way.
          const double x = int_operand ? static_cast<double>(*operand.values[i]) : *operand.floats[i];
          const double expected = c.on_float(x);
          const double got = float_lane_at(reader, i);
          ASSERT_TRUE(bits(got) == bits(expected) || (std::isnan(got) && std::isnan(expected)))
              << name << " lane " << i << ": " << got << " vs " << expected;
        }
      }
    }
  }
}

// --- Calendar -------------------------------------------------------------------------------------------

int64_t part(TemporalOp op, Kind kind, int64_t value) {
  // Suits only parts the kind carries: the optional and its Int form are both dereferenced without
  // a check.
  const std::optional<Vector> out = temporal_part_vector(op, int_lanes({value}, kind), 1);
  return out->get_if<IntLanes>()->values[0];
}

TEST(VectorCalendar, PartsOfTheCalendarTable) {
  // Day 0 is 1970-01-01, a Thursday. With Monday as 1 that is 4; day 3 is the Sunday, 7, and day 4
  // starts over at 1.
  EXPECT_EQ(part(TemporalOp::Weekday, Kind::Date, 0), 4);
  EXPECT_EQ(part(TemporalOp::Weekday, Kind::Date, 4), 1);
  EXPECT_EQ(part(TemporalOp::Weekday, Kind::Date, 3), 7);
  EXPECT_EQ(part(TemporalOp::Weekday, Kind::Date, 5), 2);
  // Weeks follow ISO 8601, so days near New Year can belong to the neighbouring year: 2021-01-01
  // is in week 53 of 2020, and 2019-12-30 is in week 1 of 2020.
  EXPECT_EQ(part(TemporalOp::Week, Kind::Date, days_from_civil(2021, 1, 1)), 53);
  EXPECT_EQ(part(TemporalOp::Week, Kind::Date, days_from_civil(2019, 12, 30)), 1);
  EXPECT_EQ(part(TemporalOp::Week, Kind::Date, days_from_civil(2004, 12, 31)), 53);
  // 2000 is a leap year because 400 divides it; 1900 is divisible by 100 but not by 400 and has
  // 365 days.
  EXPECT_EQ(part(TemporalOp::OrdinalDay, Kind::Date, days_from_civil(2000, 12, 31)), 366);
  EXPECT_EQ(part(TemporalOp::OrdinalDay, Kind::Date, days_from_civil(1900, 12, 31)), 365);
  EXPECT_EQ(part(TemporalOp::Month, Kind::Date, -1), 12);
  // Day -719528 is January 1 of year 0. The calendar has a year 0, so the day before falls in year
  // -1.
  EXPECT_EQ(year_vector(int_lanes({-719528, -719529}, Kind::Date), 2)->get_if<IntLanes>()->values,
            (BlockVector<int64_t>{0, -1}));
  // A Timestamp of -1 ns is the last nanosecond of 1969-12-31.
  EXPECT_EQ(part(TemporalOp::Hour, Kind::Timestamp, -1), 23);
  EXPECT_EQ(part(TemporalOp::Minute, Kind::Timestamp, -1), 59);
  EXPECT_EQ(part(TemporalOp::Second, Kind::Timestamp, -1), 59);
  EXPECT_EQ(part(TemporalOp::Day, Kind::Timestamp, -1), 31);
  EXPECT_EQ(part(TemporalOp::Month, Kind::Timestamp, -1), 12);
  // A Time is read as it stands.
  EXPECT_EQ(part(TemporalOp::Hour, Kind::Time, 25 * NANOS_PER_HOUR), 25);
  // A Time neither wraps at 24 hours nor borrows below zero: one second before zero reads as -1,
  // where the Timestamp above gave 59.
  EXPECT_EQ(part(TemporalOp::Second, Kind::Time, -NANOS_PER_SECOND), -1);
  // Runs compute once per run and stay runs of rows; constants stay constants; nulls stay.
  const Vector runs = vector_of(RleLanes{{0, 4}, {2, 3}, 3}, Kind::Date, BlockVector<uint8_t>{1, 0, 1});
  const std::optional<Vector> weekdays = temporal_part_vector(TemporalOp::Weekday, runs, 3);
  // The run of day 0 fills lanes 0 and 1 with Thursday, and day 4 gives Monday. Lane 1 is null but
  // still holds its run's 4.
  EXPECT_EQ(weekdays->get_if<IntLanes>()->values, (BlockVector<int64_t>{4, 4, 1}));
  EXPECT_EQ(weekdays->validity, runs.validity);
  EXPECT_TRUE(const_of(*year_vector(null_const_vector(Kind::Date, 3), 3)).is_none());
  EXPECT_EQ(const_of(*temporal_part_vector(TemporalOp::Quarter, int_const(days_from_civil(2020, 8, 1), 3, Kind::Date), 3))
                .integer,
            3);
  // Parts a kind does not carry go to the whole columns.
  EXPECT_FALSE(temporal_part_vector(TemporalOp::Hour, int_lanes({1}, Kind::Date), 1));
  EXPECT_FALSE(temporal_part_vector(TemporalOp::Month, int_lanes({1}, Kind::Time), 1));
  EXPECT_FALSE(year_vector(int_lanes({1}, Kind::Time), 1));
  EXPECT_EQ(year_vector(int_lanes({-1, 0}, Kind::Timestamp), 2)->get_if<IntLanes>()->values,
            (BlockVector<int64_t>{1969, 1970}));
}

TEST(VectorCalendar, Truncation) {
  // The interval is in nanoseconds even for Date lanes, which count days, so it has to be
  // converted: 7 here. Multiples are counted from day 0, and -1 floors down to -7, not up to 0.
  const int64_t week = 7 * NANOS_PER_DAY;
  EXPECT_EQ(truncate_vector(week, int_lanes({0, 6, 7, -1}, Kind::Date), 4)->get_if<IntLanes>()->values,
            (BlockVector<int64_t>{0, 0, 7, -7}));
  EXPECT_EQ(truncate_vector(NANOS_PER_DAY, int_lanes({5, -3}, Kind::Date), 2)->get_if<IntLanes>()->values,
            (BlockVector<int64_t>{5, -3}));
  // An hour is not a whole number of days, so no Date interval corresponds to it.
  EXPECT_FALSE(truncate_vector(NANOS_PER_HOUR, int_lanes({5}, Kind::Date), 1));
  EXPECT_FALSE(truncate_vector(NANOS_PER_DAY, int_lanes({5}, Kind::Time), 1));
  // A zero interval is declined, as it would otherwise become a divisor.
  EXPECT_FALSE(truncate_vector(0, int_lanes({5}, Kind::Timestamp), 1));
  EXPECT_EQ(truncate_vector(NANOS_PER_HOUR, int_lanes({-1}, Kind::Timestamp), 1)->get_if<IntLanes>()->values[0],
            -NANOS_PER_HOUR);
  // A sequence whose step is a multiple of the interval stays a sequence with a floored start.
  const Vector hourly = vector_of(SeqLanes{NANOS_PER_HOUR + 5, NANOS_PER_HOUR, 4}, Kind::Timestamp);
  const std::optional<Vector> floored = truncate_vector(NANOS_PER_HOUR, hourly, 4);
  // Each lane lies 5 ns past a whole hour, and hourly steps keep that remainder constant, so
  // flooring the start floors the whole sequence.
  EXPECT_TRUE(floored->get_if<SeqLanes>() && floored->get_if<SeqLanes>()->start == NANOS_PER_HOUR);
  EXPECT_EQ(floored->kind, Kind::Timestamp);
  // Minute steps change the remainder from lane to lane, so this one needs lanes. Lane 61 is 61
  // minutes and 5 ns, which floors to one hour.
  const Vector minutely = vector_of(SeqLanes{5, NANOS_PER_MINUTE, 120}, Kind::Timestamp);
  const std::optional<Vector> lanes = truncate_vector(NANOS_PER_HOUR, minutely, 120);
  ASSERT_EQ(lanes->form(), LaneForm::Int);
  EXPECT_EQ(lanes->get_if<IntLanes>()->values[61], NANOS_PER_HOUR);
  // Null lanes hold 0 and stay null.
  Vector with_nulls = int_lanes({7, 99, 15}, Kind::Date);
  with_nulls.validity = BlockVector<uint8_t>{1, 0, 1};
  const std::optional<Vector> truncated = truncate_vector(week, with_nulls, 3);
  // 15 floors to 14. The null lane's 99 would floor to 98, so the 0 shows that it was not
  // computed.
  EXPECT_EQ(truncated->get_if<IntLanes>()->values, (BlockVector<int64_t>{7, 0, 14}));
  EXPECT_EQ(truncated->validity, with_nulls.validity);
}

// The incremental floor equals the floor of each value by itself (wrapping below the smallest
// multiple), on sorted, unsorted and null-laden lanes near both ends of the range.
TEST(VectorCalendar, IncrementalFloorEqualsPlainDivision) {
  std::mt19937_64 rng(61);
  // The intervals run from 1 to the largest Int, with three around 2^61, where a few multiples
  // already span the positive range.
  const int64_t steps[] = {1, 7, 3600, (int64_t{1} << 61) - 1, int64_t{1} << 61, (int64_t{1} << 61) + 3, I64_MAX};
  // The remainder takes the sign of v, so a negative one is shifted into 0 to p - 1: for v = -1
  // and p = 7 it turns from -1 to 6, giving -7. The subtraction is unsigned because it can pass
  // the bottom of the range: I64_MIN with p = I64_MAX wraps to 2.
  const auto floor_of = [](int64_t v, int64_t p) {
    int64_t r = v % p;
    if (r < 0) r += p;
    return static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(r));
  };
  for (int64_t p : steps) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<int64_t> values(500);
      // Even shapes start near the bottom and odd ones near the top. Reducing p first keeps the
      // product small enough not to overflow. Shape 1 ignores the anchor.
      const int64_t anchor = shape % 2 == 0 ? I64_MIN + 10 : I64_MAX - 4 * (p % 1000000) - 10;
      for (uint64_t i = 0; i < values.size(); ++i) {
        switch (shape) {
          // Steps of about a third of p put a few neighbours under the same multiple before moving
          // on: for p = 7 the values advance by 3. Unsigned arithmetic lets the large intervals
          // wrap.
          case 0: values[i] = static_cast<int64_t>(static_cast<uint64_t>(anchor) + i * (static_cast<uint64_t>(p) / 3 + 1)); break;
          case 1: values[i] = static_cast<int64_t>(rng()); break;
          case 2: values[i] = static_cast<int64_t>(static_cast<uint64_t>(anchor) + rng() % 1000); break;
          default: values[i] = static_cast<int64_t>(static_cast<uint64_t>(anchor) - rng() % 1000); break;
        }
      }
      BlockVector<uint8_t> validity(values.size());
      // Shape 1 has no nulls; in the others about one lane in four is null.
      for (auto& byte : validity) byte = shape == 1 || rng() % 4 != 0;
      const BlockVector<int64_t> floored = floor_to_multiple(values, validity, p);
      for (uint64_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(floored[i], validity[i] ? floor_of(values[i], p) : 0) << "p " << p << " shape " << shape << " row " << i;
      }
    }
  }
  // Narrow offsets over a base near the top of the range, against the flat routine.
  BlockVector<uint16_t> offsets(300);
  for (auto& offset : offsets) offset = static_cast<uint16_t>(rng());
  std::vector<int64_t> values;
  // The base is 70000 below the top and an offset is at most 65535, so the sums cannot overflow.
  for (uint16_t offset : offsets) values.push_back(I64_MAX - 70000 + offset);
  // The narrow routine gets a null validity pointer and the flat one a byte of 1 per lane; the two
  // must mean the same.
  const BlockVector<uint8_t> all_valid(values.size(), 1);
  EXPECT_EQ(floor_narrow_lanes(I64_MAX - 70000, NarrowLanes{offsets}, nullptr, 1000),
            floor_to_multiple(values, all_valid, 1000));
}

// --- Programs ------------------------------------------------------------------------------------------

TEST(VectorUnary, ProgramsStayOffTheFallback) {
  Rows<int64_t> rows;
  // Lanes 0, 11, 22 and so on are null; the others lie between -500 and 499, so clipping at 100
  // after abs changes many of them.
  for (int i = 0; i < 300; ++i) rows.push_back(i % 11 == 0 ? std::nullopt : std::optional<int64_t>(i * 37 % 1000 - 500));
  const CellRef narrow = int_fixture(Fixture::For, rows, {});
  const CellRef days = int_fixture(Fixture::Plain, rows, {}, Kind::Date);
  Op clip = unary_op(OpKind::Clip, 4, 3);
  clip.lower = LitValue::of_int(-100);
  clip.upper = LitValue::of_int(100);
  Op pow = unary_op(OpKind::Pow, 5, 0);
  pow.exponent = 2.0;
  Op math = unary_op(OpKind::Math, 6, 0);
  math.code = static_cast<uint8_t>(MathOp::Sqrt);
  Op weekday = unary_op(OpKind::Temporal, 8, 1);
  weekday.code = static_cast<uint8_t>(TemporalOp::Weekday);
  Op truncate = unary_op(OpKind::Truncate, 9, 1);
  truncate.every_ns = 7 * NANOS_PER_DAY;
  // The first number of an op is the slot it writes and the next the slot it reads, so list order
  // and slot numbers must agree. Clip reads Abs in slot 3, which reads Neg in slot 2.
  const Program program = program_of({col_op(0, 0), col_op(1, 1), unary_op(OpKind::Neg, 2, 0),
                                      unary_op(OpKind::Abs, 3, 2), clip, pow, math, unary_op(OpKind::Year, 7, 1),
                                      weekday, truncate});
  BatchColumns columns{ColumnRef::of_cell(narrow), ColumnRef::of_cell(days)};
  OpCounters counters;
  Result<Slots> slots = run_vector_program(program, columns, 300, counters);
  ASSERT_TRUE(slots.ok());
  // A nonzero counter would mean that an op of that kind left the vector path, even if its rows
  // came out right.
  for (size_t kind = 0; kind < counters.counts.size(); ++kind) EXPECT_EQ(counters.counts[kind].load(), 0u) << kind;
  // Built in a single statement because each kernel takes a raw pointer into the previous result,
  // and those temporaries live only until the end of the expression.
  const KernelResult<CellRef> expected = clip_column(abs_column(negate_column(narrow.get()).value().get()).value().get(),
                                                     clip.lower, clip.upper);
  expect_same_rows(expected.value().get(), vector_into_column(*std::get<VectorRef>(slots.value()[4])).get(), "clip");
  expect_same_rows(truncate_temporal(days.get(), truncate.every_ns).value().get(),
                   vector_into_column(*std::get<VectorRef>(slots.value()[9])).get(), "truncate");
}

}  // namespace
}  // namespace tarvik
