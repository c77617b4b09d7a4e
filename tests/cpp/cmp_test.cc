// The comparison kernels: the kind and length table, every kind and operator over columns in every
// encoding against a reference that flattens both sides and compares row by row, the blocks that
// are answered without decoding, and strings against literals through keys and dictionaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "block_list.h"
#include "column_fixtures.h"
#include "encoded_cells.h"
#include "kernel_columns.h"
#include "kernels/cmp.h"
#include "stop_message.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::encoded_floats;
using testing::Fixture;
using testing::plain_int_block;
using testing::Rows;

constexpr CmpOp ALL_CMP_OPS[] = {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge};

// The expected answer for one pair of values, by the language's own operators. With NaN on either
// side Ne is true and the others are false, as IEEE has it. Ge is the default case, which gives
// each path a return.
template <class T>
bool holds(CmpOp op, T a, T b) {
  switch (op) {
    case CmpOp::Eq: return a == b;
    case CmpOp::Ne: return a != b;
    case CmpOp::Lt: return a < b;
    case CmpOp::Le: return a <= b;
    case CmpOp::Gt: return a > b;
    default: return a >= b;
  }
}

// The reference: both sides flattened (a 1-row side repeated), null where either row is null.
template <class LeftFlat, class RightFlat, class Compare>
Rows<bool> compare_reference(const LeftFlat& left, const RightFlat& right, Compare&& compare) {
  // Taking the right side's size when the left has one row covers the small cases too: 1 row
  // against 0 gives 0, and 1 against 1 gives 1.
  const size_t n = left.values.size() == 1 ? right.values.size() : left.values.size();
  Rows<bool> out;
  for (size_t row = 0; row < n; ++row) {
    const size_t l = left.values.size() == 1 ? 0 : row;
    const size_t r = right.values.size() == 1 ? 0 : row;
    // Validity is looked at before the values, so whatever is stored under a null lane never
    // reaches the comparison.
    if (!left.validity[l] || !right.validity[r]) {
      out.push_back(std::nullopt);
    } else {
      out.push_back(compare(left.values[l], right.values[r]));
    }
  }
  return out;
}

// Checks kind and lane count before reading any lane, so the loop cannot run past the flattened
// result. Values are compared on valid lanes only. The assertions end this helper, not the calling
// test, and later comparisons still run.
void expect_bool_rows(const Cell* result, const Rows<bool>& expected, const std::string& name) {
  ASSERT_EQ(result->kind, Kind::Bool) << name;
  ASSERT_EQ(result->lanes, expected.size()) << name;
  const FlatBools flat = flatten_vector_bools(result);
  for (size_t row = 0; row < expected.size(); ++row) {
    ASSERT_EQ(flat.validity[row] != 0, expected[row].has_value()) << name << " row " << row;
    if (expected[row]) {
      ASSERT_EQ(flat.values[row] != 0, *expected[row]) << name << " row " << row;
    }
  }
}

// Runs the kernel where success is expected. An error is recorded as a test failure and gives an
// empty cell.
CellRef compared(CmpOp op, const CellRef& left, const CellRef& right) {
  KernelResult<CellRef> result = compare_vectors(op, left.get(), right.get());
  EXPECT_TRUE(static_cast<bool>(result));
  return result ? std::move(result).value() : CellRef();
}

std::string op_name(CmpOp op) { return std::to_string(static_cast<int>(op)); }

// --- Dispatch ------------------------------------------------------------------------------------

CellRef encoded_bools(std::vector<uint8_t> values) { return encode_bool_block(values, std::nullopt); }
CellRef empty_of(Kind kind) { return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)); }

// The test for failure comes first, since there is no error to read in a successful result.
bool is_error(const KernelResult<CellRef>& result, const KernelError& error) {
  return !result && result.error() == error;
}

TEST(CompareVectors, LengthsComeBeforeKindsAndTheKindTableGivesType) {
  const CellRef three_bools = encoded_bools({1, 0, 1});
  const CellRef five_strs = testing::str_column({"a", "b", "c", "d", "e"});
  // These columns differ both in length (3 and 5) and in kind, under an operator Bool does not
  // have. The answer must be the shape error, so the lengths are looked at first.
  EXPECT_TRUE(is_error(compare_vectors(CmpOp::Lt, three_bools.get(), five_strs.get()), KernelError::shape()));
  EXPECT_TRUE(is_error(compare_vectors(CmpOp::Eq, plain_int_block({1, 2, 3}).get(), plain_int_block({1, 2, 3, 4, 5}).get()),
                       KernelError::shape()));

  // A 1-row Float against a 0-row Int: an empty Bool column, in both orders.
  for (const bool swap : {false, true}) {
    const CellRef one = encoded_floats({1.5});
    const CellRef none = empty_of(Kind::Int);
    // One row is repeated to the other side's length, which here is zero. Repeating does not mean
    // the result has at least one row.
    const CellRef result = swap ? compared(CmpOp::Lt, none, one) : compared(CmpOp::Lt, one, none);
    EXPECT_EQ(result->kind, Kind::Bool);
    EXPECT_EQ(result->lanes, 0u);
  }
  EXPECT_EQ(compared(CmpOp::Eq, empty_of(Kind::Bool), empty_of(Kind::Bool))->lanes, 0u);

  // Both sides have equal lengths in these cases, so no shape error can hide the type error. Empty
  // columns are refused as well: the kinds decide before any row is read.
  const struct {
    CellRef left;
    CellRef right;
    CmpOp op;
  } type_cases[] = {
      {encoded_bools({1, 0}), encoded_bools({1, 1}), CmpOp::Lt},
      {empty_of(Kind::Bool), empty_of(Kind::Bool), CmpOp::Ge},
      {empty_of(Kind::Bool), empty_of(Kind::Str), CmpOp::Eq},
      {plain_int_block({1, 2}, Kind::Date), plain_int_block({1, 2}), CmpOp::Eq},
      {plain_int_block({1, 2}, Kind::Date), plain_int_block({1, 2}, Kind::Timestamp), CmpOp::Lt},
      {plain_int_block({1, 2}), testing::str_column({"1", "2"}), CmpOp::Eq},
      {encoded_floats({1, 2}), encoded_bools({1, 0}), CmpOp::Eq},
      {plain_int_block({1, 2}), plain_int_block({1, 2}, Kind::Time), CmpOp::Ne},
      {empty_of(Kind::Table), empty_of(Kind::Table), CmpOp::Eq},
  };
  for (const auto& c : type_cases) {
    // The temporal kinds are all stored as 64-bit integers, yet Date against Int or Timestamp is
    // an error and not a comparison of raw numbers.
    EXPECT_TRUE(is_error(compare_vectors(c.op, c.left.get(), c.right.get()), KernelError::type()))
        << kind_name(c.left->kind) << " vs " << kind_name(c.right->kind);
  }
  // The table entry runs the same kernel.
  Op op;
  op.kind = OpKind::Cmp;
  // The operator travels as one byte in the Op, and the inputs stand in operand order. Swapping
  // them would ask whether 5 < 3.
  op.code = static_cast<uint8_t>(CmpOp::Lt);
  const CellRef a = plain_int_block({3});
  const CellRef b = plain_int_block({5});
  const Cell* inputs[] = {a.get(), b.get()};
  expect_bool_rows(compare_op(op, inputs).value().get(), {true}, "3 < 5");
}

TEST(CompareVectors, BoolEqualityWithNullsAndTemporalKinds) {
  // The left rows are 1, 0, null, 1 and the right rows 0, 0, 1, 1. Row 2 stays null under both
  // operators although the right value is known.
  BoolBuilder left = new_bool_builder();
  push_bool(left, 1);
  push_bool(left, 0);
  push_bool_null(left);
  push_bool(left, 1);
  const CellRef l = build_bool_vector(std::move(left));
  const CellRef r = encoded_bools({0, 0, 1, 1});
  expect_bool_rows(compared(CmpOp::Ne, l, r).get(), {true, false, std::nullopt, false}, "Bool Ne");
  expect_bool_rows(compared(CmpOp::Eq, l, r).get(), {false, true, std::nullopt, true}, "Bool Eq");

  expect_bool_rows(compared(CmpOp::Lt, plain_int_block({1, 5}, Kind::Date), plain_int_block({3, 3}, Kind::Date)).get(), {true, false}, "Date");
  expect_bool_rows(compared(CmpOp::Ge, plain_int_block({-1, 7}, Kind::Timestamp), plain_int_block({0, 7}, Kind::Timestamp)).get(),
              {false, true}, "Timestamp");
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const int64_t hi = std::numeric_limits<int64_t>::max();
  // Subtracting to compare would overflow on the first row, and comparing as unsigned would put -1
  // above 1 on the second.
  expect_bool_rows(compared(CmpOp::Lt, plain_int_block({lo, -1}), plain_int_block({hi, 1})).get(), {true, true}, "signed");
}

TEST(CompareVectors, BoolColumnsInIrregularBlocksMatchTheReference) {
  std::mt19937_64 rng(12);
  // Builds n Bool rows in blocks of the sizes in `cuts`, then in blocks of BLOCK_LANES once the
  // cuts are used up. About one block in three holds a single value besides its nulls, so blocks
  // that may be stored as constants mix with ordinary ones.
  const auto bool_column = [&](size_t n, bool nulls, const std::vector<size_t>& cuts) {
    std::vector<CellRef> blocks;
    size_t start = 0;
    for (size_t cut = 0; start < n; ++cut) {
      // The second argument of min trims the last block to the rows that are left.
      const size_t count = std::min(cut < cuts.size() ? cuts[cut] : BLOCK_LANES, n - start);
      BoolBuilder builder = new_bool_builder();
      const bool constant = rng() % 3 == 0;
      for (size_t i = 0; i < count; ++i) {
        if (nulls && rng() % 5 == 0) {
          push_bool_null(builder);
        } else {
          push_bool(builder, constant ? 1 : static_cast<uint8_t>(rng() % 2));
        }
      }
      blocks.push_back(build_bool_vector(std::move(builder)));
      start += count;
    }
    return blocks.size() == 1 ? std::move(blocks[0]) : directory_of(Kind::Bool, std::move(blocks), nulls);
  };
  for (const bool nulls : {false, true}) {
    // The left blocks end at rows 10, 20 and 320 while the right side is cut regularly, so the
    // kernel has to line up blocks with different ends.
    const CellRef left = bool_column(2500, nulls, {10, 10, 300});
    const CellRef right = bool_column(2500, nulls, {});
    const CellRef one = bool_column(1, false, {});
    const FlatBools fl = flatten_vector_bools(left.get());
    const FlatBools fr = flatten_vector_bools(right.get());
    const FlatBools fo = flatten_vector_bools(one.get());
    // Bool columns know no order, so the other four operators are type errors and have no rows to
    // check.
    for (const CmpOp op : {CmpOp::Eq, CmpOp::Ne}) {
      const auto cmp = [op](uint8_t a, uint8_t b) { return holds(op, a, b); };
      expect_bool_rows(compared(op, left, right).get(), compare_reference(fl, fr, cmp), "columns");
      expect_bool_rows(compared(op, one, left).get(), compare_reference(fo, fl, cmp), "broadcast");
    }
  }
}

TEST(CompareVectors, FloatsFollowIeeeAndIntsCompareAsDoubles) {
  const double nan = std::nan("");
  const CellRef left = encoded_floats({nan, 0.0, 1.0, nan});
  const CellRef right = encoded_floats({1.0, -0.0, nan, nan});
  // Row 1 compares 0.0 with -0.0, which are equal though their bits differ. Row 3 compares NaN
  // with itself, which is unequal though the bits match.
  const Rows<bool> eq = {false, true, false, false};
  const Rows<bool> ne = {true, false, true, true};
  // Lt is false on the NaN rows, and on the zeros because they are equal. Ge is therefore not the
  // negation of Lt: it is true on the zeros alone.
  const Rows<bool> never = {false, false, false, false};
  expect_bool_rows(compared(CmpOp::Eq, left, right).get(), eq, "Eq");
  expect_bool_rows(compared(CmpOp::Ne, left, right).get(), ne, "Ne");
  expect_bool_rows(compared(CmpOp::Lt, left, right).get(), never, "Lt");
  expect_bool_rows(compared(CmpOp::Ge, left, right).get(), {false, true, false, false}, "Ge");

  // 2^53 + 1 converts to 2^53.
  const int64_t big = (int64_t{1} << 53) + 1;
  expect_bool_rows(compared(CmpOp::Eq, plain_int_block({big}), encoded_floats({9007199254740992.0})).get(), {true}, "Int vs Float");
  expect_bool_rows(compared(CmpOp::Eq, encoded_floats({9007199254740992.0}), plain_int_block({big})).get(), {true}, "Float vs Int");
  // A NaN constant against a ranged block decides nothing.
  CellRef ranged = encode_int_plain(std::vector<int64_t>{1, 2, 3}, std::nullopt);
  // The statistics offer the shortcut that compares a whole range with the constant. NaN is
  // neither below, inside nor above 1 to 3, and Ne must still be true on all three rows.
  set_cell_stats(ranged.get(), 1, 3);
  expect_bool_rows(compared(CmpOp::Ne, ranged, encoded_floats({nan})).get(), {true, true, true}, "Ne NaN");
}

// --- Every encoding against the reference ----------------------------------------------------------

// Values in runs of 4 to 12 rows (so that Rle blocks pay), some rows null.
Rows<int64_t> random_int_runs(std::mt19937_64& rng, size_t n, bool nulls, int64_t spread) {
  // Draws a value from -spread/2 up to but not including spread/2, so 40 gives -20 to 19, and
  // repeats it for the length of the run. A null takes the place of one lane and the run goes on
  // behind it.
  Rows<int64_t> rows;
  int64_t value = 0;
  size_t run_left = 0;
  for (size_t i = 0; i < n; ++i) {
    if (run_left == 0) {
      value = static_cast<int64_t>(rng() % static_cast<uint64_t>(spread)) - spread / 2;
      // The run length is 4 plus 0 to 8.
      run_left = 4 + rng() % 9;
    }
    --run_left;
    if (nulls && rng() % 7 == 0) {
      rows.push_back(std::nullopt);
    } else {
      rows.push_back(value);
    }
  }
  return rows;
}

// Makes a Float column from the integer rows by halving them. Halves are exact in a double, so 3
// becomes 1.5 and falls between two integers when the column is compared with an Int one.
CellRef float_fixture(const Rows<int64_t>& rows, const std::vector<size_t>& cuts, bool stats) {
  return testing::cut_column(Kind::Float, rows, cuts, [&](size_t start, size_t count, BlockMask mask) {
    std::vector<double> values(count, 0);
    // Null rows are stored as 0; the mask marks them as null.
    for (size_t lane = 0; lane < count; ++lane) values[lane] = static_cast<double>(rows[start + lane].value_or(0)) / 2;
    CellRef block = encode_float_block(values, mask);
    // Statistics are attached to Plain blocks without a mask. Computed from values that include
    // the zeros under nulls, they would not describe the valid rows.
    if (stats && !mask && block->encoding == Encoding::Plain) {
      const auto [low, high] = std::minmax_element(values.begin(), values.end());
      // The bounds are kept as the bit patterns of the doubles. Converting them to integers would
      // lose the halves.
      set_cell_stats(block.get(), std::bit_cast<uint64_t>(*low), std::bit_cast<uint64_t>(*high));
    }
    return block;
  });
}

TEST(CompareVectors, EveryNumericEncodingMatchesTheReference) {
  std::mt19937_64 rng(46);
  // The cuts give one short block, tiny blocks followed by the rest, blocks close to 1000 rows,
  // and a 7-row block that shifts all later boundaries.
  const std::vector<std::vector<size_t>> cut_sets = {{}, {10, 10, 10}, {1000, 1048}, {7, 2048, 300}};
  const Fixture encodings[] = {Fixture::Plain, Fixture::For, Fixture::Delta, Fixture::Rle, Fixture::Dict,
                               Fixture::Builder};
  for (const bool nulls : {false, true}) {
    for (const bool stats : {false, true}) {
      for (size_t c = 0; c < cut_sets.size(); ++c) {
        const size_t n = c == 0 ? 300 : 2500;
        // Both sides draw from the same 40 values, so equal pairs turn up and Eq differs visibly
        // from Le and Ge.
        const Rows<int64_t> a = random_int_runs(rng, n, nulls, 40);
        const Rows<int64_t> b = random_int_runs(rng, n, nulls, 40);
        // The single row can be null in the third cut set alone, and there by chance. In the
        // others it has a value, so the comparisons against it are not all null.
        const Rows<int64_t> one = random_int_runs(rng, 1, nulls && c == 2, 40);
        for (const Fixture fixture : encodings) {
          if (fixture == Fixture::Delta && nulls) continue;  // Delta blocks carry no nulls
          if (fixture == Fixture::Rle && (c == 1 || c == 3)) continue;  // short blocks rarely pay as runs
          const std::string name = std::string(testing::fixture_name(fixture)) + " nulls " + std::to_string(nulls) +
                                   " stats " + std::to_string(stats) + " cuts " + std::to_string(c);
          const CellRef left = testing::int_fixture(fixture, a, cut_sets[c], Kind::Int, stats);
          // The right side takes the next cut set, so the two columns do not share their block
          // boundaries.
          const CellRef right = testing::int_fixture(Fixture::Plain, b, cut_sets[(c + 1) % cut_sets.size()]);
          const CellRef scalar = testing::int_fixture(Fixture::Builder, one, {});
          const CellRef left_float = float_fixture(a, cut_sets[c], stats);
          const CellRef date = testing::int_fixture(fixture, a, cut_sets[c], Kind::Date, stats);
          const CellRef date_scalar = testing::int_fixture(Fixture::Builder, one, {}, Kind::Date);
          // A fixture that could not be built in the wanted encoding would be an empty cell, which
          // must not reach the flattening below.
          ASSERT_TRUE(left && right && scalar && left_float && date) << name;
          const FlatInts fa = flatten_vector_ints(left.get());
          const FlatInts fb = flatten_vector_ints(right.get());
          const FlatInts fone = flatten_vector_ints(scalar.get());
          // The Date column needs no flat copy of its own: it is built from the same rows as
          // `left`, and `fa` serves as its reference.
          const FlatFloats ffa = flatten_vector_floats(left_float.get());
          for (const CmpOp op : ALL_CMP_OPS) {
            const auto ints_cmp = [op](int64_t x, int64_t y) { return holds(op, x, y); };
            // Both arguments are converted to double, so one comparison serves Float with Int in
            // either order, and Float with Float.
            const auto f64_cmp = [op](auto x, auto y) { return holds(op, static_cast<double>(x), static_cast<double>(y)); };
            const std::string label = name + " op " + op_name(op);
            expect_bool_rows(compared(op, left, right).get(), compare_reference(fa, fb, ints_cmp), label + " Int/Int");
            expect_bool_rows(compared(op, left, scalar).get(), compare_reference(fa, fone, ints_cmp), label + " Int/1");
            expect_bool_rows(compared(op, scalar, left).get(), compare_reference(fone, fa, ints_cmp), label + " 1/Int");
            expect_bool_rows(compared(op, date, date_scalar).get(), compare_reference(fa, fone, ints_cmp), label + " Date/1");
            expect_bool_rows(compared(op, left_float, right).get(), compare_reference(ffa, fb, f64_cmp), label + " Float/Int");
            expect_bool_rows(compared(op, right, left_float).get(), compare_reference(fb, ffa, f64_cmp), label + " Int/Float");
            expect_bool_rows(compared(op, scalar, left_float).get(), compare_reference(fone, ffa, f64_cmp), label + " 1/Float");
            // The column is compared with itself, so both sides have the same blocks and all valid
            // rows are equal.
            expect_bool_rows(compared(op, left_float, left_float).get(), compare_reference(ffa, ffa, f64_cmp), label + " F/F");
          }
        }
      }
    }
  }
}

TEST(CompareVectors, BroadcastAgainstIrregularBlocksGivesEveryRow) {
  Rows<int64_t> rows;
  // Multiples of 13 are null, row 0 among them, so the first block begins with a null lane.
  for (int64_t i = 0; i < 200; ++i) rows.push_back(i % 13 == 0 ? std::nullopt : std::optional(i));
  const CellRef column = testing::int_fixture(Fixture::Plain, rows, std::vector<size_t>(20, 10));
  // If the builder merged the twenty blocks into one, the test would pass without touching the
  // case it is meant for.
  ASSERT_EQ(column->encoding, Encoding::Directory);
  const FlatInts flat = flatten_vector_ints(column.get());
  for (const CmpOp op : ALL_CMP_OPS) {
    const CellRef scalar = plain_int_block({100});
    const auto cmp = [op](int64_t x, int64_t y) { return holds(op, x, y); };
    const CellRef right = compared(op, column, scalar);
    // A result that covers one block would have 10 lanes, and one sized after the single row would
    // have 1.
    EXPECT_EQ(right->lanes, 200u);
    expect_bool_rows(right.get(), compare_reference(flat, flatten_vector_ints(scalar.get()), cmp), "right scalar");
    const CellRef f = encoded_floats({100.0});
    const auto f64_cmp = [op](auto x, auto y) { return holds(op, static_cast<double>(x), static_cast<double>(y)); };
    expect_bool_rows(compared(op, f, column).get(), compare_reference(flatten_vector_floats(f.get()), flat, f64_cmp), "float");
    const CellRef str_scalar = testing::str_column({"k"});
    CellRef str_column = testing::str_fixture(Fixture::Sym8, Rows<std::string>(200, std::string("k")),
                                              std::vector<size_t>(20, 10));
    // Only the length is checked here; the string values have their own test further down.
    EXPECT_EQ(compared(op, str_scalar, str_column)->lanes, 200u);
  }
  // A 1-row null operand: all null.
  const CellRef null_row = testing::int_fixture(Fixture::Builder, Rows<int64_t>{std::nullopt}, {});
  // Ne must not turn null into true, though no row has the value null.
  expect_bool_rows(compared(CmpOp::Ne, column, null_row).get(), Rows<bool>(200, std::nullopt), "null scalar");
}

// --- Blocks answered whole -----------------------------------------------------------------------

// Whether the result is one Constant cell (no Directory, nothing per lane).
bool is_one_constant(const CellRef& cell) { return cell->encoding == Encoding::Constant; }

TEST(CompareVectors, RangesDecideWholeBlocksOnlyWithoutNulls) {
  std::vector<int64_t> values = {1, 9, 5, 3, 7, 2, 8, 4, 6};
  CellRef ranged = encode_int_plain(values, std::nullopt);
  // The bounds 1 and 9 are true for these unsorted values. They let the kernel answer without
  // looking at the lanes.
  set_cell_stats(ranged.get(), 1, 9);
  const CellRef ten = plain_int_block({10});
  // With all values between 1 and 9, each operator has one answer against 10 for the whole block.
  // A Constant result shows that the kernel has taken that way.
  for (const auto& [op, value] : {std::pair{CmpOp::Lt, true}, {CmpOp::Gt, false}, {CmpOp::Eq, false}, {CmpOp::Ne, true}}) {
    const CellRef result = compared(op, ranged, ten);
    EXPECT_TRUE(is_one_constant(result)) << op_name(op);
    expect_bool_rows(result.get(), Rows<bool>(9, value), "stats vs 10");
  }
  // The constant on the left is decided with the mirrored operator; a Float constant too.
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Gt, ten, ranged)));
  expect_bool_rows(compared(CmpOp::Gt, encoded_floats({10.0}), ranged).get(), Rows<bool>(9, true), "10.0 > stats");
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Gt, ranged, encoded_floats({10.0}))));
  // 5 lies inside the range: lane by lane.
  const CellRef five = compared(CmpOp::Eq, ranged, plain_int_block({5}));
  // The value 5 occurs once among nine lanes, so no single answer fits, and the bounds alone
  // cannot tell.
  EXPECT_FALSE(is_one_constant(five));

  // With nulls the statistics are never read: the null lanes stay null.
  const std::vector<uint8_t> mask = testing::mask_of({true, false, true, true, true, true, true, true, true});
  CellRef masked = encode_int_plain(values, std::span<const uint8_t>(mask));
  // These bounds are wrong on purpose. If they were read, 100 to 200 would make Lt 10 false in all
  // lanes, but the expected answer is true wherever there is a value.
  set_cell_stats(masked.get(), 100, 200);
  Rows<bool> expected(9, true);
  expected[1] = std::nullopt;
  expect_bool_rows(compared(CmpOp::Lt, masked, ten).get(), expected, "stats with nulls");

  // Sequences: 0, 2, 4, ... Ge 0; 100, 99, ... of 50 lanes Gt 50 whole, Gt 51 lane by lane.
  const CellRef evens = make_sequence_cell(0, 2, 2048);
  // The smallest term is the first, 0, so Ge 0 holds throughout. A Float constant must take the
  // same way.
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Ge, evens, plain_int_block({0}))));
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Ge, evens, encoded_floats({0.0}))));
  // Starting at 100 and falling by 1 for 50 lanes, the last term is 100 - 49 = 51. For a negative
  // step the lower bound is the end of the sequence.
  const CellRef down = make_sequence_cell(100, -1, 50);
  const CellRef gt50 = compared(CmpOp::Gt, down, plain_int_block({50}));
  EXPECT_TRUE(is_one_constant(gt50));
  expect_bool_rows(gt50.get(), Rows<bool>(50, true), "Gt 50");
  const CellRef gt51 = compared(CmpOp::Gt, down, plain_int_block({51}));
  EXPECT_FALSE(is_one_constant(gt51));
  Rows<bool> gt51_rows(50, true);
  // Lane 49 holds 51, which is not greater than 51. It is the one lane that breaks the common
  // answer.
  gt51_rows[49] = false;
  expect_bool_rows(gt51.get(), gt51_rows, "Gt 51");
  // A sequence whose end wraps has no range: compared lane by lane.
  const int64_t hi = std::numeric_limits<int64_t>::max();
  // The terms are the largest value less one, the largest value, and then the smallest value after
  // wrapping. Taking first and last as bounds would give a wrong range, and the third row must
  // come out false.
  const CellRef wrapping = make_sequence_cell(hi - 1, 1, 3);
  expect_bool_rows(compared(CmpOp::Gt, wrapping, plain_int_block({0})).get(), {true, true, false}, "wrapping sequence");

  // A one-value block against its value.
  const CellRef sevens = make_int_constant(7, 30);
  // A constant column against a single value needs one comparison, and its result is a constant
  // again for all 30 lanes.
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Eq, sevens, plain_int_block({7}))));
  expect_bool_rows(compared(CmpOp::Ne, sevens, plain_int_block({7})).get(), Rows<bool>(30, false), "7 Ne 7");
}

TEST(CompareVectors, ForFramesOfEveryWidthAgainstConstantsAtTheirEdges) {
  // Hand-packed For cells (no statistics) of 77 and 2048 lanes, some with nulls, against constants
  // just outside, on and inside the frame [base, base + 2^width), on either side.
  std::mt19937_64 rng(246);
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  // The widths stand at the ends of the scale and on both sides of 32, where an offset no longer
  // fits half a word.
  for (const uint32_t width : {1u, 13u, 31u, 32u, 33u, 63u, 64u}) {
    for (const size_t lanes : {size_t{77}, size_t{2048}}) {
      // At width 64 the base must be the smallest value, so that base plus any offset stays within
      // the signed range. The narrower frames start between -1999 and -1000 and have room above
      // them.
      const int64_t base = width == 64 ? MIN : -1000 - static_cast<int64_t>(rng() % 1000);
      // Shifting a 64-bit value by 64 is undefined, hence the separate case. Width 13 gives 8191.
      const uint64_t top = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
      std::vector<uint64_t> offsets(lanes);
      for (uint64_t& offset : offsets) offset = rng() & top;
      // Puts the largest offset into one lane, so the upper edge of the frame really occurs. In
      // the 2048-lane column this is lane 682, which the mask below leaves valid.
      offsets[lanes / 3] = top;
      std::vector<bool> valid(lanes);
      // The short column has no nulls; in the long one each fifth lane is null.
      for (size_t i = 0; i < lanes; ++i) valid[i] = lanes == 77 || i % 5 != 0;
      const std::vector<uint8_t> mask = testing::mask_of(valid);
      const CellRef column =
          lanes == 77 ? testing::make_for(base, width, offsets) : testing::make_for(base, width, offsets, mask);
      const FlatInts flat = flatten_vector_ints(column.get());
      // The candidates are computed in 128 bits because one step below or above the frame may not
      // fit 64. At width 64 both outer ones fall outside and are skipped by the test in the loop.
      std::vector<__int128> candidates = {static_cast<__int128>(base) - 1, base, static_cast<__int128>(base) + 1,
                                          static_cast<__int128>(base) + static_cast<__int128>(offsets[lanes / 2]),
                                          static_cast<__int128>(base) + top, static_cast<__int128>(base) + top + 1};
      for (const __int128 candidate : candidates) {
        if (candidate < MIN || candidate > std::numeric_limits<int64_t>::max()) continue;
        const auto constant = static_cast<int64_t>(candidate);
        const CellRef scalar = plain_int_block({constant});
        const FlatInts one = flatten_vector_ints(scalar.get());
        for (const CmpOp op : ALL_CMP_OPS) {
          const std::string name = "width " + std::to_string(width) + " lanes " + std::to_string(lanes) + " constant " +
                                   std::to_string(constant) + " op " + op_name(op);
          const auto cmp = [op](int64_t x, int64_t y) { return holds(op, x, y); };
          expect_bool_rows(compared(op, column, scalar).get(), compare_reference(flat, one, cmp), name);
          // The constant stands on the left here and the operator is unchanged, so the kernel has
          // to turn the comparison around itself.
          expect_bool_rows(compared(op, scalar, column).get(), compare_reference(one, flat, cmp), name + " mirrored");
        }
      }
    }
  }
}

// --- Strings -------------------------------------------------------------------------------------

TEST(CompareStrOp, BytesUnsignedAndPrefixesFirst) {
  // Lists for each pair the operators that hold; the rest must be false. The byte 0xE9 sorts above
  // z only if bytes are unsigned, and the strings with a zero byte are given with their length,
  // which a plain literal would cut short.
  const struct {
    std::string a;
    std::string b;
    std::vector<CmpOp> true_ops;
  } cases[] = {
      {"ab", "abc", {CmpOp::Ne, CmpOp::Lt, CmpOp::Le}},
      {"b", "abc", {CmpOp::Ne, CmpOp::Gt, CmpOp::Ge}},
      {"", "", {CmpOp::Eq, CmpOp::Le, CmpOp::Ge}},
      {"\xE9", "z", {CmpOp::Ne, CmpOp::Gt, CmpOp::Ge}},
      {std::string("a\0b", 3), std::string("a\0", 2), {CmpOp::Ne, CmpOp::Gt, CmpOp::Ge}},
  };
  for (const auto& c : cases) {
    for (const CmpOp op : ALL_CMP_OPS) {
      const bool expected = std::find(c.true_ops.begin(), c.true_ops.end(), op) != c.true_ops.end();
      EXPECT_EQ(compare_str_op(op, c.a, c.b), expected) << c.a << " " << op_name(op) << " " << c.b;
      // Swapping the operands needs the mirrored operator, not the negated one: a < b becomes b >
      // a, while Eq and Ne stay as they are.
      EXPECT_EQ(compare_str_op(cmp_mirror(op), c.b, c.a), expected) << "mirrored";
    }
  }
}

// A Dict cell over `child` with the codes (1 byte up to 256 entries, else 2).
CellRef dict_column_over(const CellRef& child, const std::vector<uint32_t>& codes, BlockMask mask = std::nullopt) {
  BlockVector<uint8_t> payload;
  for (const uint32_t code : codes) {
    // 256 entries have codes 0 to 255, which fit one byte. The 257th entry has code 256 and needs
    // the second.
    if (child->lanes <= 256) {
      payload.push_back(static_cast<uint8_t>(code));
    } else {
      testing::append_pod(payload, static_cast<uint16_t>(code));
    }
  }
  CellRef cell = testing::cell_from(Kind::Str, Encoding::Dict, codes.size(), payload, mask);
  // The copy gives the cell its own reference to the child, so the caller may drop or reuse the
  // one it passed in.
  set_inline_child(cell.get(), CellRef(child).detach());
  return cell;
}

// Gives distinct three-letter texts for i below 676: 0 is kaa, 1 is kba and 26 is kab. They are
// short enough to be packed into one word.
std::string entry_text(size_t i) {
  std::string text = "k";
  text += static_cast<char>('a' + i % 26);
  text += static_cast<char>('a' + (i / 26) % 26);
  return text;
}

// The string matrix: columns in every encoding against literals on either side, each lane equal to
// compare_str_op of its string and the literal.
TEST(CompareVectors, StringColumnsAgainstLiteralsInEveryEncoding) {
  std::mt19937_64 rng(8);
  // The pool has the empty string, prefixes of one another, a string of exactly 8 bytes and one
  // with a high first byte.
  const std::vector<std::string> pool = {"", "a", "ab", "abc", "kb", "abcdefgh", "zz", "\xE9t"};
  std::vector<std::pair<std::string, CellRef>> columns;
  std::vector<Rows<std::string>> column_rows;
  // Reads the expected rows back from the finished column, so masks and null dictionary entries
  // are both accounted for. The strings are copied before the column is moved, and the views into
  // it are not kept.
  const auto add = [&](std::string name, CellRef column) {
    const FlatStrs flat = flatten_vector_strs(column.get());
    Rows<std::string> rows;
    for (size_t i = 0; i < flat.values.size(); ++i) {
      rows.push_back(flat.validity[i] ? std::optional(std::string(flat.values[i])) : std::nullopt);
    }
    column_rows.push_back(rows);
    columns.emplace_back(std::move(name), std::move(column));
  };
  for (const bool nulls : {false, true}) {
    Rows<std::string> rows;
    for (size_t i = 0; i < 2100; ++i) {
      rows.push_back(nulls && i % 5 == 0 ? std::nullopt : std::optional(pool[rng() % pool.size()]));
    }
    const std::string suffix = nulls ? " nulls" : "";
    for (const Fixture fixture : {Fixture::Views, Fixture::Sym8, Fixture::Sym8For, Fixture::StrDict, Fixture::Builder}) {
      // Sym8For frames hold words within 63 bits of each other: 0xE9 stands beside the empty string
      // in the other encodings only.
      if (fixture == Fixture::Sym8For) {
        // The replacement changes `rows` itself, so the fixtures that follow in the list are built
        // from the 0x7F text as well.
        for (auto& row : rows) {
          if (row && *row == "\xE9t") row = "\x7Ft";
        }
      }
      // The cuts add up to the 2100 rows, in three blocks of different sizes.
      add(testing::fixture_name(fixture) + suffix, testing::str_fixture(fixture, rows, {700, 1000, 400}));
      if (fixture == Fixture::Sym8 || fixture == Fixture::Sym8For) {
        std::vector<uint64_t> words;
        // Null rows are packed as the empty string. The mask passed along with the words marks
        // which lanes those are.
        for (size_t i = 0; i < 2048; ++i) words.push_back(pack_short_str(rows[i].value_or("")).value());
        CellRef block = testing::str_fixture(fixture, Rows<std::string>(rows.begin(), rows.begin() + 2048), {});
        const std::vector<uint8_t> mask = testing::mask_of_rows(rows, 0, 2048).value_or(std::vector<uint8_t>());
        // An empty vector means that no row is null, and it is turned into a missing mask. A mask
        // that is present but has no bytes would be something else.
        set_sym8_stats(block.get(), words, mask.empty() ? BlockMask() : BlockMask(std::span<const uint8_t>(mask)));
        add(testing::fixture_name(fixture) + std::string(" stats") + suffix, std::move(block));
      }
    }
    // GlobalDict, with a null entry that valid lanes name.
    CellRef dictionary = testing::str_column({"ab", "zz", std::nullopt, "", "abcdefghijklmn"});
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < 300; ++i) codes.push_back(static_cast<uint32_t>(rng() % 5));
    // The mask marks all 300 lanes as valid. Lanes with code 2 are null all the same, because the
    // entry they name is null.
    const std::vector<uint8_t> mask = testing::mask_of(std::vector<bool>(300, true));
    add("GlobalDict" + suffix, testing::global_dict_over(dictionary, codes, nulls ? BlockMask(mask) : BlockMask()));
    // One version has 5 null rows, the other 40 rows of one string, so a Constant is met both with
    // and without a value.
    add("Constant" + suffix, nulls ? testing::str_column(Rows<std::string>(5, std::nullopt))
                                   : CellRef(encode_str_constant(std::vector<std::string_view>(40, "ab"), std::nullopt)));
  }
  // Sym8For widths 0, 1, 63 and 64 (the last two packed by hand).
  const uint64_t ab = pack_short_str("ab").value();
  // Width 0 stores nothing per lane, and all 20 words equal the base.
  add("Sym8For w0", testing::hand_packed(ab, 0, std::vector<uint64_t>(20, 0), {}));
  add("Sym8For w1", testing::hand_packed(ab, 1, {0, 1, 1, 0, 1}, {true, false, true, true, true}));
  add("Sym8For w63", testing::hand_packed(0, 63, {ab, pack_short_str("zz").value(), 0, (uint64_t{1} << 62)}, {}));
  // The words are base plus offset modulo 2^64: with base 1 the offset ab - 1 gives back ab, and
  // the all-ones offset wraps around to word 0.
  add("Sym8For w64", testing::hand_packed(1, 64, {ab - 1, ~uint64_t{0}, 0, pack_short_str("abcdefgh").value() - 1}, {}));
  // Dicts of 256 and 257 entries over Sym8 and Views children.
  for (const size_t entries : {256, 257}) {
    std::vector<std::string> texts;
    // Entry 0 is a text that also appears among the literals, so Eq has lanes to find. The
    // generated entries have three letters and match none of them.
    for (size_t i = 0; i < entries; ++i) texts.push_back(i == 0 ? std::string("ab") : entry_text(i));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<uint64_t> words;
    for (const auto& text : texts) words.push_back(pack_short_str(text).value());
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < 600; ++i) codes.push_back(static_cast<uint32_t>(rng() % entries));
    std::vector<bool> valid(600, true);
    valid[3] = false;
    const std::vector<uint8_t> mask = testing::mask_of(valid);
    add("Dict Sym8 " + std::to_string(entries), dict_column_over(encode_str_sym8(words, std::nullopt), codes));
    // The mask goes to the Views version alone, where lane 3 is null. The Sym8 version covers the
    // same codes without nulls.
    add("Dict Views " + std::to_string(entries), dict_column_over(encode_str_views(views, std::nullopt), codes, BlockMask(mask)));
  }

  // The literals include one of 8 bytes, which still packs into a word, one of 9, which does not,
  // one ending in a zero byte, which must not equal the text without it, and a null.
  const std::vector<std::optional<std::string>> literals = {
      "", "ab", "abcdefgh", "abcdefghi", std::string("a\0", 2), "kb", "\xE9", "abcdefghijklmn", std::nullopt};
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto& [name, column] = columns[c];
    const Rows<std::string>& rows = column_rows[c];
    for (const auto& literal : literals) {
      const CellRef scalar = testing::str_column({literal});
      for (const CmpOp op : ALL_CMP_OPS) {
        // Both orders get their own expectation from compare_str_op with the arguments swapped, so
        // cmp_mirror plays no part in this check.
        Rows<bool> right_expected;
        Rows<bool> left_expected;
        for (const auto& row : rows) {
          if (!row || !literal) {
            right_expected.push_back(std::nullopt);
            left_expected.push_back(std::nullopt);
          } else {
            right_expected.push_back(compare_str_op(op, *row, *literal));
            left_expected.push_back(compare_str_op(op, *literal, *row));
          }
        }
        const std::string label = name + " '" + literal.value_or("<null>") + "' op " + op_name(op);
        expect_bool_rows(compared(op, column, scalar).get(), right_expected, label + " literal right");
        expect_bool_rows(compared(op, scalar, column).get(), left_expected, label + " literal left");
      }
    }
  }
  // Each column against the same rows shifted by one, built by the column builder (other blocks,
  // so the pair is re-cut to common boundaries), in both orders.
  for (size_t c = 0; c < columns.size(); ++c) {
    const Rows<std::string>& rows = column_rows[c];
    // The first row moves to the end, which keeps the lengths equal: lane i meets row i + 1, and
    // the last lane meets row 0.
    Rows<std::string> shifted(rows.begin() + 1, rows.end());
    shifted.push_back(rows.front());
    const CellRef other = testing::str_column(shifted);
    for (const CmpOp op : ALL_CMP_OPS) {
      Rows<bool> expected;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] && shifted[i]) {
          expected.push_back(compare_str_op(op, *rows[i], *shifted[i]));
        } else {
          expected.push_back(std::nullopt);
        }
      }
      expect_bool_rows(compared(op, columns[c].second, other).get(), expected, columns[c].first + " vs column");
      // Swapping the sides and mirroring the operator asks the same question, so the same expected
      // rows apply.
      expect_bool_rows(compared(cmp_mirror(op), other, columns[c].second).get(), expected, columns[c].first + " mirrored");
    }
  }
  // Two columns, lane by lane: 4, 5 and 14-byte strings through the views.
  const CellRef left = testing::str_column({"abcd", "abcde", "abcdefghijklmn", "", std::nullopt, "ab"});
  const CellRef right = testing::str_column({"abcd", "abcdf", "abcdefghijklmo", "", "x", "abc"});
  expect_bool_rows(compared(CmpOp::Eq, left, right).get(), {true, false, false, true, std::nullopt, false}, "views Eq");
  expect_bool_rows(compared(CmpOp::Lt, left, right).get(), {false, true, true, false, std::nullopt, true}, "views Lt");
  const CellRef views_left = testing::str_fixture(Fixture::Views, {"abcdefghijklmn", "abcde"}, {});
  const CellRef views_right = testing::str_fixture(Fixture::Views, {"abcdefghijklmo", "abcde"}, {});
  expect_bool_rows(compared(CmpOp::Ne, views_left, views_right).get(), {true, false}, "Views Ne");
}

TEST(CompareVectors, StringShortcutsAnswerWholeBlocks) {
  std::vector<uint64_t> words;
  for (const char* text : {"b", "c", "d"}) words.push_back(pack_short_str(text).value());
  CellRef sym8 = encode_str_sym8(words, std::nullopt);
  // The bounds are taken from the words for b, c and d. The first three checks below need them, as
  // the block could not be answered whole otherwise.
  set_sym8_stats(sym8.get(), words, std::nullopt);
  // The key range decides: "a" lies below every key, "" too.
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Gt, sym8, testing::str_column({"a"}))));
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Ge, sym8, testing::str_column({""}))));
  // Nothing sorts before the empty string, so Lt is false for the whole block.
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Lt, sym8, testing::str_column({""}))));
  // A 9-byte literal: Eq false for the whole block, keeping the block's nulls.
  const std::vector<uint8_t> mask = testing::mask_of({true, false, true});
  CellRef masked = encode_str_sym8(words, std::span<const uint8_t>(mask));
  // Sym8 words hold at most 8 bytes, so none can equal this literal. The answer needs no lane to
  // be read, but lane 1 is null and has to stay so.
  const CellRef nine = compared(CmpOp::Eq, masked, testing::str_column({"abcdefghi"}));
  expect_bool_rows(nine.get(), {false, std::nullopt, false}, "9-byte Eq");
  // Two literals: one constant, whatever the lane count.
  const CellRef abc = CellRef(encode_str_constant(std::vector<std::string_view>(30, "abc"), std::nullopt));
  // The 30 equal lanes are compared once with the single row.
  EXPECT_TRUE(is_one_constant(compared(CmpOp::Lt, abc, testing::str_column({"abd"}))));
  // A null literal: all null.
  expect_bool_rows(compared(CmpOp::Ne, sym8, testing::str_column({std::nullopt})).get(), Rows<bool>(3, std::nullopt), "null literal");

  // block_str_literal: a Constant column is a literal; a Sym8 block is not; a null block is null.
  BlockPieces blocks;
  split_vector_blocks(abc.get(), blocks);
  EXPECT_EQ(block_str_literal(blocks[0]).bytes, "abc");
  // The same vector is used again, and blocks[0] has to be the Sym8 block now. This relies on the
  // split replacing earlier pieces.
  split_vector_blocks(sym8.get(), blocks);
  EXPECT_EQ(block_str_literal(blocks[0]).tag, StrLiteral::Tag::None);
  // The second block is no literal, so the function returns no cell and leaves the work to another
  // path.
  EXPECT_FALSE(compare_sym8_block_with_literal(CmpOp::Lt, blocks[0], blocks[0]));
}

// --- Dictionary results --------------------------------------------------------------------------

TEST(DictCmpBytes, CollectorsAndMappers) {
  // The table holds the answer for each dictionary entry: true for entry 0, false for entry 1. A
  // lane's result is the byte at its code.
  const std::vector<uint8_t> two = {1, 0};
  const std::vector<uint8_t> codes8 = {0, 1, 0};
  EXPECT_EQ(collect_u8_codes_to_cmp_bytes(codes8, two), (BlockVector<uint8_t>{1, 0, 1}));
  EXPECT_TRUE(collect_u8_codes_to_cmp_bytes({}, two).empty());
  // The one set byte is at 300, beyond what one byte can address. If code 300 were cut to 44, the
  // result would be 0.
  std::vector<uint8_t> wide(400, 0);
  wide[300] = 1;
  const std::vector<uint16_t> codes16 = {300, 299};
  EXPECT_EQ(collect_u16_codes_to_cmp_bytes(codes16, wide), (BlockVector<uint8_t>{1, 0}));
  // A 4-byte code is read whole: 65836 is not 300; past the table it gives 0, never a read outside.
  const std::vector<uint32_t> codes32 = {300, 65536 + 300};
  EXPECT_EQ(collect_u32_codes_to_cmp_bytes(codes32, wide), (BlockVector<uint8_t>{1, 0}));

  // The mappers: a masked lane appends 0 without a lookup; a valid lane's code past the table stops.
  const std::vector<uint8_t> mask = testing::mask_of({true, false, true});
  // The mapper reads validity from this cell, while the codes are passed separately and may differ
  // from the cell's own.
  const CellRef cell = testing::global_dict_over(testing::str_column({"a", "b"}), {0, 1, 0}, BlockMask(mask));
  BlockVector<uint8_t> out = {7};
  // Code 0 gives 1, the masked lane gives 0 although its code 9 lies outside the table, and code 1
  // gives 0. The results go behind the 7 already in the vector.
  map_u8_codes_to_cmp_bytes(out, std::vector<uint8_t>{0, 9, 1}, 0, cell.get(), two);
  EXPECT_EQ(out, (BlockVector<uint8_t>{7, 1, 0, 0}));
  // Lane 0 is valid and code 5 lies past a table of two entries. The text compared with is what
  // stop_message returns when nothing has stopped.
  EXPECT_NE(stop_message([&] { map_u16_codes_to_cmp_bytes(out, std::vector<uint16_t>{5}, 0, cell.get(), two); }),
            "<no stop>");
  const CellRef unmasked = testing::global_dict_over(testing::str_column({"a", "b"}), {0, 1}, std::nullopt);
  out.clear();
  // Without a mask all lanes are looked up: code 1 gives 0 and code 0 gives 1.
  map_u32_codes_to_cmp_bytes(out, std::vector<uint32_t>{1, 0}, 0, unmasked.get(), two);
  EXPECT_EQ(out, (BlockVector<uint8_t>{0, 1}));
}

TEST(CompareVectors, DictLanesNamingANullEntryAreNull) {
  // A Views child with a null entry: the table holds 0 for it under every operator.
  CellRef child = testing::str_column({"ab", std::nullopt, "zz"});
  // The lanes read ab, null, zz, null. The nulls come from the entry and no mask marks them, so a
  // path that looks at the mask alone would miss them.
  const CellRef dict = dict_column_over(child, {0, 1, 2, 1});
  BlockPieces blocks;
  split_vector_blocks(dict.get(), blocks);
  const CellRef literal = testing::str_column({"ab"});
  BlockPieces literal_blocks;
  // The literal has one row and is split as if it had 4, to match the dictionary block it is
  // compared with.
  split_vector_blocks_broadcast(literal.get(), 4, literal_blocks);
  // Called directly, so that the dictionary path is the one under test whichever path
  // compare_vectors would choose.
  const CellRef ne = compare_dict_column_with_literal(CmpOp::Ne, blocks[0], literal_blocks[0]);
  ASSERT_TRUE(ne);
  // The lanes naming the null entry are null, as on the lane-by-lane path.
  expect_bool_rows(ne.get(), {false, std::nullopt, true, std::nullopt}, "null entry Ne");
  // Four rows in a Views block are no literal, so the comparison goes lane by lane. It has to give
  // the same rows as the dictionary path above.
  const CellRef views = testing::str_fixture(Fixture::Views, {"ab", "ab", "ab", "ab"}, {});
  expect_bool_rows(compared(CmpOp::Ne, dict, views).get(), {false, std::nullopt, true, std::nullopt}, "lane path");
  // The Sym8For unpacker stops on a width outside 1 to 64.
  EXPECT_EQ(stop_message([] {
              BlockVector<uint8_t> out;
              // The state is given `out` to write to, so the vector is declared before it.
              Sym8CmpState state{out, CmpOp::Eq, 0};
              unpack_sym8for_cmp_key({}, 65, 1, state);
            }),
            "internal error: entered unreachable code: widths are 1..=64");
}

}  // namespace
}  // namespace tarvik
