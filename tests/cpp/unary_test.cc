// The unary numeric kernels: the value table (wrapping integers, sign bits, rounding, the platform
// math library's special values), the clip rules, kinds, and every lane of columns in every integer
// encoding against a lane-by-lane reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "column_fixtures.h"
#include "encode.h"
#include "kernel_columns.h"
#include "kernels/unary.h"
#include "lane_values.h"

namespace tarvik {
namespace {

using testing::Rows;
using testing::I64_MIN;
using testing::NaN;
using testing::INF;
using testing::encoded_floats;
using testing::plain_int_block;
using testing::bits_of;

// Unwraps a kernel result of either kind, Float columns included. On an error it records the
// failure and returns an empty Int column, so the checks that follow have something to read.
CellRef int_column_ok(KernelResult<CellRef> result) {
  EXPECT_TRUE(static_cast<bool>(result));
  return result ? std::move(result).value() : CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0));
}

// Values are compared as bit patterns because == would treat -0.0 and 0.0 as equal and a NaN as
// different from itself.
std::vector<uint64_t> column_float_bits(const CellRef& column) {
  EXPECT_EQ(column->kind, Kind::Float);
  const FlatFloats flat = flatten_vector_floats(column.get());
  std::vector<uint64_t> out;
  for (double value : flat.values) out.push_back(std::bit_cast<uint64_t>(value));
  return out;
}

std::vector<int64_t> int_values(const CellRef& column) {
  EXPECT_EQ(column->kind, Kind::Int);
  const FlatInts flat = flatten_vector_ints(column.get());
  return std::vector<int64_t>(flat.values.begin(), flat.values.end());
}

TEST(UnaryKernels, ValueTable) {
  // The smallest int64 has no positive counterpart, so negation wraps back to the same value. The
  // absolute value in the next check does too.
  EXPECT_EQ(int_values(int_column_ok(negate_column(plain_int_block({I64_MIN, 5, 0}).get()))), (std::vector<int64_t>{I64_MIN, -5, 0}));
  EXPECT_EQ(int_values(int_column_ok(abs_column(plain_int_block({I64_MIN, -5, 3}).get()))), (std::vector<int64_t>{I64_MIN, 5, 3}));
  // Negation has to flip the sign bit. Computing 0 - x instead would turn 0.0 into 0.0 rather than
  // -0.0.
  EXPECT_EQ(column_float_bits(int_column_ok(negate_column(encoded_floats({0.0, -0.0}).get()))), bits_of({-0.0, 0.0}));
  EXPECT_EQ(column_float_bits(int_column_ok(abs_column(encoded_floats({-0.0, -2.5}).get()))), bits_of({0.0, 2.5}));
  const auto math = [](std::vector<double> values, MathOp op) { return column_float_bits(int_column_ok(math_unary_column(encoded_floats(values).get(), op))); };
  // Halves round away from zero. 0.49999999999999994 is the largest double below 0.5, and adding
  // 0.5 to it gives 1.0, so a floor(x + 0.5) would wrongly return 1. 4503599627370497 is 2^52 + 1,
  // where adding 0.5 would round up to the next even integer. -0.3 keeps its sign as -0.0.
  EXPECT_EQ(math({0.5, 1.5, 2.5, -0.5, -2.5, 0.49999999999999994, -0.3, 4503599627370497.0, INF}, MathOp::Round),
            bits_of({1.0, 2.0, 3.0, -1.0, -3.0, 0.0, -0.0, 4503599627370497.0, INF}));
  EXPECT_EQ(math({-0.5, 0.5}, MathOp::Floor), bits_of({-1.0, 0.0}));
  EXPECT_EQ(math({-0.5, 0.5}, MathOp::Ceil), bits_of({-0.0, 1.0}));
  // Sign gives one fixed positive NaN whatever the sign of the input NaN, and it turns -0.0 into
  // 0.0.
  const std::vector<uint64_t> sign = math({-NaN, -0.0, 3.5, -2.0}, MathOp::Sign);
  EXPECT_EQ(sign, (std::vector<uint64_t>{0x7ff8000000000000ULL, std::bit_cast<uint64_t>(0.0), std::bit_cast<uint64_t>(1.0),
                                          std::bit_cast<uint64_t>(-1.0)}));
  EXPECT_EQ(int_values(int_column_ok(math_unary_column(plain_int_block({-7, 0, 9}).get(), MathOp::Sign))), (std::vector<int64_t>{-1, 0, 1}));
  const CellRef root = int_column_ok(math_unary_column(plain_int_block({4, -1}).get(), MathOp::Sqrt));
  const FlatFloats roots = flatten_vector_floats(root.get());
  EXPECT_EQ(roots.values[0], 2.0);
  // Only NaN-ness is checked, since the sign bit of the NaN from a negative square root differs
  // between platforms.
  EXPECT_TRUE(std::isnan(roots.values[1]));
  EXPECT_EQ(math({0.0}, MathOp::Log), bits_of({-INF}));
  EXPECT_EQ(math({-1.0}, MathOp::Log1p), bits_of({-INF}));
  EXPECT_EQ(math({1000.0}, MathOp::Exp), bits_of({INF}));
  // A logarithm may differ in its last bits from one math library to another, hence a tolerance
  // instead of a bit comparison.
  EXPECT_NEAR(std::bit_cast<double>(math({2.0}, MathOp::Log)[0]), 0.6931471805599453, 1e-15);
  // Round, Floor and Ceil of an Int column give that very column.
  const CellRef sequence = make_sequence_cell(3, 2, 10);
  for (const MathOp op : {MathOp::Round, MathOp::Floor, MathOp::Ceil}) {
    // The pointers are compared, not the values: integers are already rounded, so the sequence
    // must come back as the same cell and not be expanded.
    EXPECT_EQ(int_column_ok(math_unary_column(sequence.get(), op)).get(), sequence.get());
  }
  EXPECT_EQ(column_float_bits(int_column_ok(pow_scalar_column(plain_int_block({2, 3}).get(), 2.0))), bits_of({4.0, 9.0}));
  // Anything to the power 0 is 1, even NaN, so a shortcut that passes NaN through would be wrong
  // here.
  EXPECT_EQ(column_float_bits(int_column_ok(pow_scalar_column(encoded_floats({NaN, 5.0}).get(), 0.0))), bits_of({1.0, 1.0}));
  EXPECT_TRUE(std::isnan(flatten_vector_floats(int_column_ok(pow_scalar_column(encoded_floats({-8.0}).get(), 0.5)).get()).values[0]));
  EXPECT_EQ(column_float_bits(int_column_ok(pow_scalar_column(encoded_floats({0.0}).get(), -1.0))), bits_of({INF}));
}

TEST(UnaryKernels, ClipRules) {
  const CellRef column = plain_int_block({1, 5, 10});
  const auto i = LitValue::of_int;
  const auto f = LitValue::of_float;
  EXPECT_EQ(int_values(int_column_ok(clip_column(column.get(), i(2), i(8)))), (std::vector<int64_t>{2, 5, 8}));
  // An Int column takes only Int bounds, even when the float bounds are whole numbers. A Float
  // column does accept Int bounds, as shown further down.
  EXPECT_EQ(clip_column(column.get(), f(2.0), f(8.0)).error(), KernelError::type());
  EXPECT_EQ(clip_column(column.get(), i(5), i(1)).error(), KernelError::type());
  EXPECT_EQ(clip_column(column.get(), LitValue::of_str("a"), i(1)).error(), KernelError::type());
  // Equal bounds are allowed and give a constant result, while reversed bounds are a type error.
  EXPECT_EQ(int_values(int_column_ok(clip_column(column.get(), i(3), i(3)))), (std::vector<int64_t>{3, 3, 3}));
  const CellRef values = encoded_floats({1.0, 5.0, 10.0, NaN, -0.0});
  EXPECT_EQ(column_float_bits(int_column_ok(clip_column(values.get(), i(2), i(8)))), bits_of({2.0, 5.0, 8.0, NaN, 2.0}));
  // -0.0 is not less than 0.0, so it stays -0.0 and is not replaced by the lower bound. NaN
  // compares false with both bounds and passes through.
  EXPECT_EQ(column_float_bits(int_column_ok(clip_column(values.get(), f(0.0), f(3.0)))), bits_of({1.0, 3.0, 3.0, NaN, -0.0}));
  EXPECT_EQ(column_float_bits(int_column_ok(clip_column(values.get(), f(3.0), f(3.0)))), bits_of({3.0, 3.0, 3.0, NaN, 3.0}));
  // A NaN bound needs a check of its own: a test for lower > upper is false when either side is
  // NaN and would let it pass.
  EXPECT_EQ(clip_column(values.get(), f(NaN), f(3.0)).error(), KernelError::type());
  EXPECT_EQ(clip_column(values.get(), f(1.0), f(NaN)).error(), KernelError::type());
  EXPECT_EQ(clip_column(values.get(), f(5.0), f(1.0)).error(), KernelError::type());
  EXPECT_EQ(clip_column(values.get(), LitValue::of_bool(true), f(1.0)).error(), KernelError::type());
}

TEST(UnaryKernels, OtherKindsAreTypeAndEveryEncodingKeepsNulls) {
  // The date column is an integer block with another kind, so the kernels must decide by the kind
  // and not by the encoding.
  CellRef date = plain_int_block({1, 2});
  set_cell_kind(date.get(), Kind::Date);
  for (const CellRef& column : {make_bool_constant(true, 2), date, testing::str_column({"a", "b"})}) {
    EXPECT_EQ(negate_column(column.get()).error(), KernelError::type());
    EXPECT_EQ(abs_column(column.get()).error(), KernelError::type());
    EXPECT_EQ(math_unary_column(column.get(), MathOp::Round).error(), KernelError::type());
    EXPECT_EQ(pow_scalar_column(column.get(), 2.0).error(), KernelError::type());
    EXPECT_EQ(clip_column(column.get(), LitValue::of_int(0), LitValue::of_int(1)).error(), KernelError::type());
  }
  std::mt19937_64 rng(202);
  Rows<int64_t> rows;
  for (size_t row = 0; row < 3000; ++row) {
    // About one row in six is null, and the values run from -100 to 99, so the clip bounds of -10
    // and 10 cut on both sides.
    rows.push_back(rng() % 6 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 200) - 100));
  }
  using testing::Fixture;
  for (const Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Dict, Fixture::Builder}) {
    const CellRef column = testing::int_fixture(fixture, rows, {100, 1000, 7});
    const CellRef out = int_column_ok(abs_column(column.get()));
    const CellRef clipped = int_column_ok(clip_column(column.get(), LitValue::of_int(-10), LitValue::of_int(10)));
    const FlatInts a = flatten_vector_ints(out.get());
    const FlatInts c = flatten_vector_ints(clipped.get());
    for (size_t row = 0; row < rows.size(); ++row) {
      ASSERT_EQ(a.validity[row] != 0, rows[row].has_value()) << testing::fixture_name(fixture) << " row " << row;
      ASSERT_EQ(c.validity[row] != 0, rows[row].has_value());
      // The value stored under a null row is unspecified here, so only its validity is compared.
      if (!rows[row]) continue;
      ASSERT_EQ(a.values[row], std::abs(*rows[row]));
      ASSERT_EQ(c.values[row], std::clamp<int64_t>(*rows[row], -10, 10));
    }
  }
  // A Constant column is rebuilt, not reused.
  const CellRef constant = int_column_ok(abs_column(make_int_constant(-5, 3000).get()));
  EXPECT_EQ(constant->lanes, 3000u);
  EXPECT_EQ(int_values(constant), std::vector<int64_t>(3000, 5));
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0));
  // A column without rows still gets the result kind of the operation: Log of an empty Int column
  // is an empty Float column.
  EXPECT_EQ(int_column_ok(math_unary_column(empty.get(), MathOp::Log))->kind, Kind::Float);
  EXPECT_EQ(int_column_ok(math_unary_column(empty.get(), MathOp::Log))->lanes, 0u);
}

}  // namespace
}  // namespace tarvik
