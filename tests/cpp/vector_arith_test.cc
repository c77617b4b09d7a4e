// Arithmetic on in-flight vectors: the integer and float rules, folding into Seq and Const, every
// pair of lane forms against a plain per-lane reference, the temporal pairs, and whole programs that
// stay off the fallback and agree with the whole-column kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "column_fixtures.h"
#include "kernels/dyad.h"
#include "lane_values.h"
#include "pipeline/compute.h"
#include "pipeline/compute/arith.h"
#include "lane_form_fixtures.h"
#include "program_fixtures.h"
#include "stop_message.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

// Both exhaustive loops below walk this list. The lane-form test also multiplies its final tally
// by a literal 5, so adding an operation here means changing that number and giving the operation
// its own case in the reference switches, whose default branch computes a remainder.
constexpr ArithOp OPS[] = {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div, ArithOp::Mod};

using namespace testing;

// Lane i of any numeric result, or none when it is null.
std::optional<int64_t> int_or_null_at(const Vector& vector, uint64_t i) {
  // Nullness is tested before the lane is read, so a null comes back as an empty optional and one
  // comparison covers both value and nullness. The reader is dereferenced unchecked, so the vector
  // must have a form that lane_reader accepts.
  if (lane_is_null(vector, i)) return std::nullopt;
  return int_lane_at(*lane_reader(vector), i);
}
std::optional<double> float_at(const Vector& vector, uint64_t i) {
  if (lane_is_null(vector, i)) return std::nullopt;
  return float_lane_at(*lane_reader(vector), i);
}

// Two NaNs match whatever their payload bits are. Everything else is compared by bit pattern, so
// 0.0 and -0.0 count as different, which plain == would not notice.
bool same_float(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

TEST(VectorArith, IntegerRuleWrapsAndGuardsMod) {
  // Results wrap modulo 2^64: 2^32 * 2^32 is 2^64, which leaves 0. A remainder takes the sign of
  // the left operand, so -7 mod 3 is -1 and 7 mod -3 is 1. A zero divisor gives 0, and I64_MIN mod
  // -1 also gives 0, although the C++ % operator overflows there.
  const struct {
    ArithOp op;
    int64_t a, b, expected;
  } cases[] = {
      {ArithOp::Add, I64_MAX, 1, I64_MIN},  {ArithOp::Sub, I64_MIN, 1, I64_MAX}, {ArithOp::Mul, I64_MIN, -1, I64_MIN},
      {ArithOp::Mul, int64_t{1} << 32, int64_t{1} << 32, 0},     {ArithOp::Mod, 7, 0, 0},
      {ArithOp::Mod, 7, -1, 0},     {ArithOp::Mod, I64_MIN, -1, 0},  {ArithOp::Mod, -7, 3, -1},
      {ArithOp::Mod, 7, -3, 1},     {ArithOp::Mod, I64_MIN, 0, 0},
  };
  for (const auto& c : cases) {
    // List with list, list with scalar on either side, and two constants.
    const std::pair<Vector, Vector> shapes[] = {
        {int_lanes({c.a, c.a}), int_lanes({c.b, c.b})},
        {int_lanes({c.a, c.a}), int_const(c.b, 2)},
        {int_const(c.a, 2), int_lanes({c.b, c.b})},
        {int_const(c.a, 2), int_const(c.b, 2)},
    };
    // The same answer is required whichever operand is constant, because lists, scalars and
    // constant pairs can take different routes through the evaluator. Both lanes are checked, so a
    // result that fills just the first one fails.
    for (const auto& [left, right] : shapes) {
      const std::optional<Vector> out = eval_arith_on_vectors(c.op, left, right, 2);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->kind, Kind::Int);
      // No validity may appear even for 7 mod 0: the guarded remainder is an ordinary 0, not a
      // null.
      EXPECT_FALSE(out->validity);
      for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(int_or_null_at(*out, i), c.expected) << c.a << " op " << static_cast<int>(c.op) << " " << c.b;
      }
    }
  }
  // Int / Int is computed in floats.
  const std::optional<Vector> quotient =
      eval_arith_on_vectors(ArithOp::Div, int_lanes({7, 1, -1, 0}), int_lanes({2, 0, 0, 0}), 4);
  // Division has no zero guard, unlike the integer remainder. It follows IEEE rules: 7/2 is 3.5,
  // 1/0 is infinity, -1/0 is negative infinity and 0/0 is NaN, and none of these lanes becomes
  // null.
  ASSERT_TRUE(quotient);
  EXPECT_EQ(quotient->kind, Kind::Float);
  EXPECT_EQ(quotient->form(), LaneForm::Float);
  EXPECT_EQ(float_at(*quotient, 0), 3.5);
  EXPECT_EQ(float_at(*quotient, 1), INF);
  EXPECT_EQ(float_at(*quotient, 2), -INF);
  EXPECT_TRUE(std::isnan(*float_at(*quotient, 3)));
  // The typed kernel is called directly here because it has preconditions that the evaluator
  // settles before reaching it: division must already have gone to floats, and two constants must
  // already have been folded. Breaking either one stops with the quoted message instead of
  // returning an empty result.
  EXPECT_EQ(stop_message([] { int_arith_typed(ArithOp::Div, *lane_reader(int_lanes({1})), *lane_reader(int_lanes({1})), 1); }),
            "internal error: entered unreachable code: div lowers to f64");
  EXPECT_EQ(stop_message([] {
              int_arith_typed(ArithOp::Add, *lane_reader(int_const(1, 1)), *lane_reader(int_const(2, 1)), 1);
            }),
            "internal error: entered unreachable code: const x const collapses before the flat path");
}

TEST(VectorArith, FloatRuleSpecials) {
  // The float remainder behaves like fmod: -5.5 mod 2 keeps the left sign and gives -1.5, a finite
  // value mod infinity is unchanged, and a zero divisor gives NaN where the integer rule gives 0.
  // The last two rows pin the sign of zero, which is why the check goes through same_float.
  const struct {
    ArithOp op;
    double a, b, expected;
  } cases[] = {
      {ArithOp::Mod, -5.5, 2.0, -1.5}, {ArithOp::Mod, 5.5, 0.0, NAN},   {ArithOp::Mod, 5.0, INF, 5.0},
      {ArithOp::Mod, INF, 2.0, NAN},   {ArithOp::Div, 0.0, 0.0, NAN},   {ArithOp::Div, -1.0, 0.0, -INF},
      {ArithOp::Sub, 0.0, 0.0, 0.0},   {ArithOp::Mul, -0.0, 1.0, -0.0},
  };
  for (const auto& c : cases) {
    for (const auto& [left, right] : {std::pair{float_lanes({c.a}), float_lanes({c.b})}, std::pair{float_lanes({c.a}), float_const(c.b, 1)},
                                      std::pair{float_const(c.a, 1), float_lanes({c.b})},
                                      std::pair{float_const(c.a, 1), float_const(c.b, 1)}}) {
      const std::optional<Vector> out = eval_arith_on_vectors(c.op, left, right, 1);
      ASSERT_TRUE(out);
      EXPECT_TRUE(same_float(*float_at(*out, 0), c.expected)) << c.a << " op " << static_cast<int>(c.op) << " " << c.b;
    }
  }
  // An Int above 2^53 is rounded to f64 before a float operation.
  const int64_t big = (int64_t{1} << 53) + 1;
  // 2^53 + 1 lies halfway between two representable doubles, and the tie goes to the even one, so
  // the sum is 2^53 exactly.
  const std::optional<Vector> sum = eval_arith_on_vectors(ArithOp::Add, int_lanes({big}), float_lanes({0.0}), 1);
  EXPECT_EQ(float_at(*sum, 0), 9007199254740992.0);
  // Offsets of a frame-of-reference operand wrap as integers before the conversion.
  const Vector near_top = vector_of(ForLanes{I64_MAX, NarrowLanes{BlockVector<uint8_t>{0, 1}}}, Kind::Int);
  // Lane 1 is I64_MAX + 1, which wraps to -2^63 and converts to -9223372036854775808.0. Converting
  // the base first and adding the offset in floats would give +2^63 instead.
  const std::optional<Vector> wrapped = eval_arith_on_vectors(ArithOp::Add, near_top, float_lanes({0.0, 0.0}), 2);
  EXPECT_EQ(float_at(*wrapped, 1), -9223372036854775808.0);
}

TEST(VectorArith, FoldsSequencesAndConstants) {
  const uint64_t n = 6;
  const Vector seq01 = vector_of(SeqLanes{0, 1, n}, Kind::Int);
  const Vector seq10 = vector_of(SeqLanes{10, 2, n}, Kind::Int);
  const Vector seq23 = vector_of(SeqLanes{2, 3, n}, Kind::Int);
  // Adding or subtracting two sequences combines starts and steps separately, so 0,1,2.. plus
  // 10,12,14.. is start 10, step 3. A constant on the left of a subtraction negates the step, and
  // a constant factor scales both parts: (2, 3) * 4 is (8, 12). A product of two sequences has no
  // constant step: 2*10, 5*12, 8*14 is 20, 60, 112.
  const struct {
    const char* name;
    ArithOp op;
    Vector left, right;
    LaneForm form;
    std::optional<std::pair<int64_t, int64_t>> seq;  // start and step of a Seq result
  } cases[] = {
      {"Seq(0,1) + Seq(10,2)", ArithOp::Add, seq01, seq10, LaneForm::Seq, std::pair{10, 3}},
      {"Seq(0,1) - Seq(10,2)", ArithOp::Sub, seq01, seq10, LaneForm::Seq, std::pair{-10, -1}},
      {"5 - Seq(0,1)", ArithOp::Sub, int_const(5, n), seq01, LaneForm::Seq, std::pair{5, -1}},
      {"Seq(2,3) * 4", ArithOp::Mul, seq23, int_const(4, n), LaneForm::Seq, std::pair{8, 12}},
      {"4 * Seq(2,3)", ArithOp::Mul, int_const(4, n), seq23, LaneForm::Seq, std::pair{8, 12}},
      {"Seq(2,3) - 4", ArithOp::Sub, seq23, int_const(4, n), LaneForm::Seq, std::pair{-2, 3}},
      {"Seq(2,3) mod 3", ArithOp::Mod, seq23, int_const(3, n), LaneForm::Int, std::nullopt},
      {"Seq * Seq", ArithOp::Mul, seq23, seq10, LaneForm::Int, std::nullopt},
      {"Seq + null", ArithOp::Add, seq23, null_const_vector(Kind::Int, n), LaneForm::Int, std::nullopt},
      {"3 + 4", ArithOp::Add, int_const(3, n), int_const(4, n), LaneForm::Const, std::nullopt},
      {"7 mod 0", ArithOp::Mod, int_const(7, n), int_const(0, n), LaneForm::Const, std::nullopt},
      {"1 / 0", ArithOp::Div, int_const(1, n), int_const(0, n), LaneForm::Const, std::nullopt},
      {"null * 2", ArithOp::Mul, null_const_vector(Kind::Int, n), int_const(2, n), LaneForm::Const, std::nullopt},
      {"null / 2.0", ArithOp::Div, null_const_vector(Kind::Int, n), float_const(2, n), LaneForm::Const, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Vector> out = eval_arith_on_vectors(c.op, c.left, c.right, n);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->form(), c.form) << c.name;
    if (c.seq) {
      const auto& seq = std::get<SeqLanes>(out->lanes);
      EXPECT_EQ(std::pair(seq.start, seq.step), *c.seq) << c.name;
      EXPECT_EQ(seq.lanes, n);
      EXPECT_FALSE(out->validity);
    }
    // A folded constant must still carry the lane count of its inputs, since the single stored
    // value does not reveal it.
    if (c.form == LaneForm::Const) EXPECT_EQ(std::get<ConstLanes>(out->lanes).lanes, n) << c.name;
    // Every lane still equals the lane-by-lane rule, nulls included.
    for (uint64_t i = 0; i < n; ++i) {
      const std::optional<int64_t> a = lane_is_null(c.left, i) ? std::nullopt : std::optional(read_int_lane(c.left, i));
      // A float right operand is recorded as absent because read_int_lane is for integers. In the
      // "null / 2.0" row the left side is null anyway, so the check on a below settles it.
      const std::optional<int64_t> b = lane_is_null(c.right, i) || c.right.kind == Kind::Float
                                           ? std::nullopt
                                           : std::optional(read_int_lane(c.right, i));
      if (c.op == ArithOp::Div) {
        EXPECT_EQ(out->kind, Kind::Float);
        if (a && b) EXPECT_EQ(float_at(*out, i), static_cast<double>(*a) / static_cast<double>(*b)) << c.name;
        if (!a) EXPECT_FALSE(float_at(*out, i)) << c.name;
        continue;
      }
      // The reference is arith_int itself, so this shows that folding agrees with the scalar rule.
      // The literal starts and steps in the table pin the values independently.
      const std::optional<int64_t> expected = a && b ? std::optional(arith_int(c.op, *a, *b)) : std::nullopt;
      EXPECT_EQ(int_or_null_at(*out, i), expected) << c.name << " lane " << i;
    }
  }
}

// --- Every pair of lane forms against a per-lane reference -------------------------------------------

constexpr uint64_t LANES = testing::FORM_LANES;

bool is_const(const Vector& vector) { return vector.form() == LaneForm::Const; }

TEST(VectorArith, EveryPairOfLaneFormsMatchesThePerLaneReference) {
  // The fixed seed makes a failing lane reproducible from run to run.
  std::mt19937_64 rng(49);
  std::vector<Operand> operands = int_operands(rng);
  // Integer operands come first and float operands are appended after them, so an index below this
  // count identifies an integer. Reordering the list would break the int_pair test.
  const size_t int_count = operands.size();
  for (Operand& operand : float_operands(rng)) operands.push_back(std::move(operand));
  uint64_t checked = 0;
  for (size_t l = 0; l < operands.size(); ++l) {
    for (size_t r = 0; r < operands.size(); ++r) {
      const Operand& left = operands[l];
      const Operand& right = operands[r];
      const bool int_pair = l < int_count && r < int_count;
      for (ArithOp op : OPS) {
        const std::string name = left.name + " op" + std::to_string(static_cast<int>(op)) + " " + right.name;
        const std::optional<Vector> out = eval_arith_on_vectors(op, left.vector, right.vector, LANES);
        ASSERT_TRUE(out) << name;
        // A constant result is expected exactly when both inputs are constant. One constant beside
        // a list, even a null one, still has to produce a lane list.
        EXPECT_EQ(is_const(*out), is_const(left.vector) && is_const(right.vector)) << name;
        const bool int_result = int_pair && op != ArithOp::Div;
        EXPECT_EQ(out->kind, int_result ? Kind::Int : Kind::Float) << name;
        for (uint64_t i = 0; i < LANES; ++i) {
          if (int_result) {
            const auto a = left.values[i];
            const auto b = right.values[i];
            std::optional<int64_t> expected;
            if (a && b) {
              // The reference computes in unsigned arithmetic because signed overflow is undefined
              // in C++, while unsigned overflow wraps as the integer rule demands.
              const auto ua = static_cast<uint64_t>(*a);
              const auto ub = static_cast<uint64_t>(*b);
              switch (op) {
                case ArithOp::Add: expected = static_cast<int64_t>(ua + ub); break;
                case ArithOp::Sub: expected = static_cast<int64_t>(ua - ub); break;
                case ArithOp::Mul: expected = static_cast<int64_t>(ua * ub); break;
                // Divisors 0 and -1 are answered before % runs: the first is undefined, and the
                // second overflows for I64_MIN. Any value mod -1 is 0, so the shortcut loses
                // nothing.
                default: expected = *b == 0 || *b == -1 ? 0 : *a % *b; break;
              }
            }
            ASSERT_EQ(int_or_null_at(*out, i), expected) << name << " lane " << i;
          } else {
            const auto a = as_float(left, i);
            const auto b = as_float(right, i);
            const std::optional<double> got = float_at(*out, i);
            // A result lane must be present exactly when both inputs are. The fatal assertion also
            // protects the switch below, which dereferences a and b after testing got alone.
            ASSERT_EQ(got.has_value(), a && b) << name << " lane " << i;
            double expected = 0;
            if (got) {
              switch (op) {
                case ArithOp::Add: expected = *a + *b; break;
                case ArithOp::Sub: expected = *a - *b; break;
                case ArithOp::Mul: expected = *a * *b; break;
                case ArithOp::Div: expected = *a / *b; break;
                default: expected = std::fmod(*a, *b); break;
              }
              ASSERT_TRUE(same_float(*got, expected)) << name << " lane " << i << ": " << *got << " vs " << expected;
            }
          }
          ++checked;
        }
      }
    }
  }
  // Confirms that the nested loops visited each ordered pair, operation and lane, so the test
  // cannot pass by comparing too little.
  EXPECT_EQ(checked, operands.size() * operands.size() * 5 * LANES);
}

TEST(VectorArith, TypedKernelsDeclineOnShortListsAndEqualTheLaneLoops) {
  const Vector narrow = vector_of(ForLanes{100, NarrowLanes{BlockVector<uint8_t>{0, 255}}}, Kind::Int);
  const Vector wide = vector_of(ForLanes{-50, NarrowLanes{BlockVector<uint16_t>{1, 300}}}, Kind::Int);
  const auto a = *lane_reader(narrow);
  const auto b = *lane_reader(wide);
  // The bases and offsets decode to 100, 355 and -49, 250, giving 51 and 605. The offsets have
  // different widths, so this also covers mixed narrow types.
  const auto sum = int_arith_typed(ArithOp::Add, a, b, 2);
  ASSERT_TRUE(sum);
  EXPECT_EQ(std::vector<int64_t>(sum->begin(), sum->end()), (std::vector<int64_t>{51, 605}));
  // Asking for three lanes from two-lane lists yields an empty optional rather than a partial sum.
  // The float kernel on the next line keeps the same rule.
  EXPECT_FALSE(int_arith_typed(ArithOp::Add, a, b, 3));
  EXPECT_FALSE(float_arith_typed(ArithOp::Add, *kernel_operand(a), *kernel_operand(b), 3));
  // 10 - For(3; 0, 1, 2) and For(3; 0, 1, 2) - 10; 10 mod lanes holding 0 and -1.
  const Vector three = vector_of(ForLanes{3, NarrowLanes{BlockVector<uint32_t>{0, 1, 2}}}, Kind::Int);
  // The frame-of-reference lanes decode to 3, 4, 5. Subtraction is run in both directions because
  // swapping the scalar and the list would flip the signs.
  EXPECT_EQ(*int_arith_typed(ArithOp::Sub, *lane_reader(int_const(10, 3)), *lane_reader(three), 3),
            (BlockVector<int64_t>{7, 6, 5}));
  EXPECT_EQ(*int_arith_typed(ArithOp::Sub, *lane_reader(three), *lane_reader(int_const(10, 3)), 3),
            (BlockVector<int64_t>{-7, -6, -5}));
  // Base -1 with offsets 0, 1, 4 decodes to divisors -1, 0, 3, so 10 mod them is 0, 0, 1. The
  // special divisors appear only after the base is added, so a guard on the raw offsets would miss
  // the -1.
  const Vector divisors = vector_of(ForLanes{-1, NarrowLanes{BlockVector<uint8_t>{0, 1, 4}}}, Kind::Int);
  EXPECT_EQ(*int_arith_typed(ArithOp::Mod, *lane_reader(int_const(10, 3)), *lane_reader(divisors), 3),
            (BlockVector<int64_t>{0, 0, 1}));
  // Seq, Delta, Rle and DictInt readers have no typed kernel.
  EXPECT_FALSE(int_arith_typed(ArithOp::Add, *lane_reader(vector_of(SeqLanes{0, 1, 3}, Kind::Int)), a, 2));
}

TEST(VectorArith, TemporalPairs) {
  const uint64_t n = 3;
  const Vector days = int_lanes({0, 18000, -1}, Kind::Date);
  const Vector other_days = int_lanes({5, 17000, -10}, Kind::Date);
  const Vector stamps = int_lanes({1000, 0, -5}, Kind::Timestamp);
  // The first value plus 1'000'000'000 is 86'400'000'000'000, and the expected result keeps that
  // sum instead of wrapping round to 0.
  const Vector clock = int_lanes({86'399'000'000'000, 0, 1}, Kind::Time);
  const Vector offsets = int_lanes({1, 2, 3});
  // The operands are held by reference. Temporaries written directly in the braces live as long as
  // the array, but a reference obtained through a function call would dangle. An empty kind means
  // the evaluator must return no vector at all.
  const struct {
    const char* name;
    ArithOp op;
    const Vector& left;
    const Vector& right;
    std::optional<Kind> kind;
    std::vector<int64_t> expected;
  } cases[] = {
      {"Date + Int", ArithOp::Add, days, offsets, Kind::Date, {1, 18002, 2}},
      {"Int + Date", ArithOp::Add, offsets, days, Kind::Date, {1, 18002, 2}},
      {"Date - Int", ArithOp::Sub, days, offsets, Kind::Date, {-1, 17998, -4}},
      {"Date - Date", ArithOp::Sub, days, other_days, Kind::Int, {-5, 1000, 9}},
      {"Timestamp - Timestamp", ArithOp::Sub, stamps, stamps, Kind::Int, {0, 0, 0}},
      {"Time + Int past midnight", ArithOp::Add, clock, int_lanes({1'000'000'000, 0, 0}), Kind::Time,
       {86'400'000'000'000, 0, 1}},
      {"Int - Date", ArithOp::Sub, offsets, days, std::nullopt, {}},
      {"Date * Int", ArithOp::Mul, days, offsets, std::nullopt, {}},
      {"Date + Float", ArithOp::Add, days, float_lanes({1, 2, 3}), std::nullopt, {}},
      {"Date - Timestamp", ArithOp::Sub, days, stamps, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const std::optional<Vector> out = eval_arith_on_vectors(c.op, c.left, c.right, n);
    ASSERT_EQ(out.has_value(), c.kind.has_value()) << c.name;
    // Refused pairs end here, since they have no kind or lanes to compare.
    if (!out) continue;
    EXPECT_EQ(out->kind, *c.kind) << c.name;
    for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(int_or_null_at(*out, i), c.expected[i]) << c.name;
  }
  // Two temporal constants fold with the result's kind; a Seq is not folded on this path.
  const std::optional<Vector> folded =
      eval_arith_on_vectors(ArithOp::Add, int_const(3, n, Kind::Date), int_const(4, n), n);
  EXPECT_EQ(folded->form(), LaneForm::Const);
  EXPECT_EQ(folded->kind, Kind::Date);
  const std::optional<Vector> seq =
      eval_arith_on_vectors(ArithOp::Add, vector_of(SeqLanes{0, 1, n}, Kind::Date), int_const(4, n), n);
  // The dates 0, 1, 2 plus 4 come out as plain lanes 4, 5, 6, whereas an integer sequence combined
  // with a constant stays a Seq.
  EXPECT_EQ(seq->form(), LaneForm::Int);
  EXPECT_EQ(int_or_null_at(*seq, 2), 6);
  // Bool and text operands are never taken.
  EXPECT_FALSE(eval_arith_on_vectors(ArithOp::Add, vector_of(BoolLanes{BlockVector<uint8_t>{1, 0, 1}}, Kind::Bool),
                                     offsets, n));
}

// --- Whole programs ---------------------------------------------------------------------------------

TEST(VectorArith, ProgramsStayOffTheFallbackAndAgreeWithTheColumnKernel) {
  std::mt19937_64 rng(7);
  testing::Rows<int64_t> rows(300);
  for (auto& row : rows) {
    // About one row in six keeps its default element. The random value is cast to signed before
    // 50000 is subtracted, because the unsigned difference would wrap for small values.
    if (rng() % 6 != 0) row = static_cast<int64_t>(rng() % 100000) - 50000;
  }
  testing::Rows<int64_t> dense(300);
  // The values cycle through -3 to 3. Few distinct values suit a dictionary, and the cycle
  // includes 0 and -1, so the special divisors are reached when this column is on the right.
  for (uint64_t i = 0; i < 300; ++i) dense[i] = static_cast<int64_t>(i % 7) - 3;
  const CellRef plain = testing::int_fixture(testing::Fixture::Plain, rows, {});
  const CellRef narrow = testing::int_fixture(testing::Fixture::For, rows, {});
  const CellRef coded = testing::int_fixture(testing::Fixture::Dict, dense, {});
  const CellRef line = make_sequence_cell(-5, 3, 300);
  const CellRef cells[] = {plain, narrow, coded, line};
  for (ArithOp code : OPS) {
    for (const CellRef& left : cells) {
      for (const CellRef& right : cells) {
        BatchColumns columns{ColumnRef::of_cell(left), ColumnRef::of_cell(right)};
        // Slots 0 and 1 receive the two columns, and slot 2 receives the arithmetic result, which
        // is why slot 2 is read back below.
        const Program program =
            testing::program_of({testing::col_op(0, 0), testing::col_op(1, 1), testing::arith_op(2, code, 0, 1)});
        OpCounters counters;
        Result<Slots> slots = run_vector_program(program, columns, 300, counters);
        ASSERT_TRUE(slots.ok());
        // The Arith counter records runs on whole columns, so zero shows that the vector path
        // handled the operation. Matching rows alone would not prove that, because the fallback
        // gives the same answers.
        EXPECT_EQ(counters.count(OpKind::Arith), 0u);
        // The result must still be a vector in its slot. It is turned into a column just for the
        // comparison with arith_columns.
        const auto* result = std::get_if<VectorRef>(&slots.value()[2]);
        ASSERT_NE(result, nullptr);
        const CellRef actual = vector_into_column(**result);
        const KernelResult<CellRef> expected = arith_columns(code, left.get(), right.get());
        ASSERT_TRUE(expected.ok());
        testing::expect_same_rows(expected.value().get(), actual.get(), "arith");
      }
    }
  }
  // A pair the vectors leave out runs once on whole columns, which refuse it.
  const CellRef dates = testing::int_fixture(testing::Fixture::Plain, rows, {}, Kind::Date);
  BatchColumns columns{ColumnRef::of_cell(plain), ColumnRef::of_cell(dates)};
  // An integer minus a date is one of the pairs the evaluator declines, so this program has to
  // leave the vector path.
  const Program program =
      testing::program_of({testing::col_op(0, 0), testing::col_op(1, 1), testing::arith_op(2, ArithOp::Sub, 0, 1)});
  OpCounters counters;
  const Result<Slots> slots = run_vector_program(program, columns, 300, counters);
  EXPECT_FALSE(slots.ok());
  // The fallback attempt is counted even though it ends in an error, and a count of one shows it
  // was not retried.
  EXPECT_EQ(counters.count(OpKind::Arith), 1u);
}

}  // namespace
}  // namespace tarvik
