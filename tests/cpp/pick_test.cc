// The null and NaN tests and the conditional pick: results against a row-by-row reference over
// columns in every integer and string encoding, the kind and length checks in their order, and the
// result's blocks of BLOCK_LANES rows counted from row 0.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "encode.h"
#include "kernel_columns.h"
#include "kernels/nulltest.h"
#include "kernels/pick.h"
#include "lane_values.h"
#include "str_forms.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::Rows;
using testing::NaN;
using testing::bool_column_ok;
using testing::bool_rows;
using testing::block_lanes;

// About one row in five is null and the rest lie in 0..49, so values repeat often and -1 never
// occurs, which the string pick below relies on. The generator is taken by reference and moves on,
// so successive calls give different rows while a fixed seed keeps the run repeatable.
Rows<int64_t> random_pick_rows(std::mt19937_64& rng, size_t n) {
  Rows<int64_t> rows;
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(rng() % 5 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 50)));
  }
  return rows;
}

// A null row stays null rather than turning into text, so the null pattern, and with it the
// expected result, is the same for the integer and the string columns.
Rows<std::string> as_strings(const Rows<int64_t>& rows) {
  Rows<std::string> out;
  for (const auto& row : rows) out.push_back(row ? std::optional(std::to_string(*row)) : std::nullopt);
  return out;
}

TEST(NullTests, NeverNullAndNanOnlyForFloats) {
  std::mt19937_64 rng(110);
  const Rows<int64_t> rows = random_pick_rows(rng, 5000);
  Rows<bool> expected;
  // Every entry here holds a bool, so the comparison fails both on a wrong flag and on a result
  // row that is itself null.
  for (const auto& row : rows) expected.push_back(!row.has_value());
  for (const Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Dict, Fixture::Builder}) {
    const CellRef out = bool_column_ok(is_null_column(testing::int_fixture(fixture, rows, {100, 7, 2000}).get()));
    EXPECT_EQ(bool_rows(out.get()), expected) << testing::fixture_name(fixture);
    // The 5000 rows split as 2048 + 2048 + 904 for each fixture, so the result's blocks do not
    // follow the way the input was built.
    EXPECT_EQ(block_lanes(out.get()), (std::vector<uint64_t>{2048, 2048, 904}));
  }
  for (const Fixture fixture : {Fixture::Views, Fixture::Sym8, Fixture::Sym8For, Fixture::Builder}) {
    EXPECT_EQ(bool_rows(bool_column_ok(is_null_column(testing::str_fixture(fixture, as_strings(rows), {100, 7}).get())).get()),
              expected) << testing::fixture_name(fixture);
  }
  // Without nulls: one Constant false per block.
  const CellRef none = bool_column_ok(is_null_column(make_sequence_cell(0, 1, 3000).get()));
  EXPECT_EQ(block_lanes(none.get()), (std::vector<uint64_t>{2048, 952}));
  for (const Cell* child : directory_children(none.get())) EXPECT_EQ(child->encoding, Encoding::Constant);
  // An input of 0 lanes is no error: it gives a column of 0 lanes.
  EXPECT_EQ(bool_column_ok(is_null_column(CellRef::adopt(alloc_cell(Kind::Float, Encoding::Plain, 0)).get()))->lanes, 0u);

  std::vector<uint8_t> mask(MASK_BYTES, 0);
  // Bits 0, 1 and 3 are set, so lane 2 (0.0) is null. The NaN test must carry that null through
  // instead of answering false, and infinity in lane 3 does not count as NaN.
  mask[0] = 0b1011;
  const std::vector<double> values = {1.0, NaN, 0.0, std::numeric_limits<double>::infinity()};
  const CellRef floats = encode_float_block(values, BlockMask(std::span<const uint8_t>(mask)));
  EXPECT_EQ(bool_rows(bool_column_ok(is_nan_column(floats.get())).get()), (Rows<bool>{false, true, std::nullopt, false}));
  // The two tests differ in what they accept: the null test takes the Int and Str columns above,
  // while the NaN test rejects Int with a type error. A Table cell is no column of values, so the
  // null test rejects it too.
  EXPECT_EQ(is_nan_column(make_int_constant(1, 3).get()).error(), KernelError::type());
  EXPECT_EQ(is_null_column(CellRef::adopt(alloc_cell(Kind::Table, Encoding::Plain, 0)).get()).error(),
            KernelError::type());
  // With an empty second argument the result has 0 lanes, although two bytes are passed.
  EXPECT_EQ(bool_column_from_bytes(std::vector<uint8_t>{1, 0}, {})->lanes, 0u);
}

TEST(Pick, EveryKindAndBroadcastMatchesTheReference) {
  std::mt19937_64 rng(111);
  const size_t n = 5000;
  Rows<int64_t> cond_rows = random_pick_rows(rng, n);
  Rows<bool> cond;
  // An even value becomes true, an odd one false, and a null row stays null, so all three states
  // of the condition occur.
  for (const auto& row : cond_rows) cond.push_back(row ? std::optional<bool>(*row % 2 == 0) : std::nullopt);
  BoolBuilder builder = new_bool_builder();
  for (const auto& row : cond) row ? builder.push(*row) : builder.push_null();
  const CellRef cond_column = std::move(builder).build();
  const Rows<int64_t> a = random_pick_rows(rng, n);
  const Rows<int64_t> b = random_pick_rows(rng, n);
  // The reference reads an operand of size 1 through row 0 for every i, which is how broadcasting
  // is modelled. It covers the condition and both branches, and the output has n rows in every
  // case.
  const auto expected = [&](const Rows<int64_t>& then, const Rows<int64_t>& otherwise, const Rows<bool>& c) {
    Rows<int64_t> out;
    for (size_t i = 0; i < n; ++i) {
      const std::optional<bool> flag = c[c.size() == 1 ? 0 : i];
      const Rows<int64_t>& source = flag && *flag ? then : otherwise;
      // A null condition gives a null row whatever the branches hold. With a known flag the chosen
      // branch's row is copied, and that may be null itself.
      out.push_back(flag ? source[source.size() == 1 ? 0 : i] : std::nullopt);
    }
    return out;
  };
  // Values are read only where validity is set, so whatever a null lane stores cannot make two
  // equal columns look different.
  const auto int_rows = [](const Cell* column) {
    const FlatInts flat = flatten_vector_ints(column);
    Rows<int64_t> rows;
    for (size_t i = 0; i < flat.values.size(); ++i) {
      rows.push_back(flat.validity[i] ? std::optional<int64_t>(flat.values[i]) : std::nullopt);
    }
    return rows;
  };
  // Only the then branch changes its encoding; the other stays Plain with a different block
  // argument, so the two sides need not share a layout. Both are Date, so a result that fell back
  // to Int would fail the kind check.
  for (const Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Dict, Fixture::Builder}) {
    const CellRef then = testing::int_fixture(fixture, a, {10, 2000}, Kind::Date);
    const CellRef otherwise = testing::int_fixture(Fixture::Plain, b, {700}, Kind::Date);
    const CellRef out = bool_column_ok(pick_column(cond_column.get(), then.get(), otherwise.get()));
    EXPECT_EQ(out->kind, Kind::Date);
    EXPECT_EQ(int_rows(out.get()), expected(a, b, cond)) << testing::fixture_name(fixture);
    EXPECT_EQ(block_lanes(out.get()), (std::vector<uint64_t>{2048, 2048, 904}));
  }
  // Strings, and one-lane operands read through row 0.
  const CellRef strs = bool_column_ok(pick_column(cond_column.get(), testing::str_fixture(Fixture::Sym8, as_strings(a), {9}).get(),
                                      testing::str_column({"x"}).get()));
  const FlatStrs flat = flatten_vector_strs(strs.get());
  // The -1 stands for the text "x" in the reference. It cannot clash with a real row, because
  // those lie in 0..49.
  const Rows<int64_t> picked = expected(a, Rows<int64_t>{-1}, cond);
  // Nullness is asserted before the text, since picked[i] may be dereferenced only when it holds a
  // value. ASSERT stops at the first bad row instead of reporting thousands.
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(flat.validity[i] != 0, picked[i].has_value()) << i;
    if (picked[i]) ASSERT_EQ(std::string(flat.values[i]), *picked[i] == -1 ? "x" : std::to_string(*picked[i])) << i;
  }
  // A condition of one lane picks a whole branch, nulls included, and the result takes its 5000
  // rows from the branches.
  for (const bool flag : {true, false}) {
    const CellRef one = make_bool_constant(flag, 1);
    const CellRef then = testing::int_fixture(Fixture::Builder, a, {});
    const CellRef otherwise = testing::int_fixture(Fixture::Builder, b, {});
    EXPECT_EQ(int_rows(bool_column_ok(pick_column(one.get(), then.get(), otherwise.get())).get()), flag ? a : b);
  }
  // A null condition of one lane nulls every row. The length still comes from the then branch, as
  // the other two operands have one row each.
  const CellRef null_cond = make_null_constant(Kind::Bool, 1);
  const Rows<int64_t> all_null(n, std::nullopt);
  EXPECT_EQ(int_rows(bool_column_ok(pick_column(null_cond.get(), testing::int_fixture(Fixture::Builder, a, {}).get(),
                                    make_int_constant(1, 1).get())).get()), all_null);
}

TEST(Pick, KindsBeforeLengths) {
  const CellRef cond3 = make_bool_constant(true, 3);
  const CellRef cond1 = make_bool_constant(true, 1);
  const CellRef int5 = make_int_constant(1, 5);
  // Built as an Int constant and then relabelled, so it differs from int5 in kind alone.
  CellRef date5 = make_int_constant(1, 5);
  set_cell_kind(date5.get(), Kind::Date);
  const CellRef float5 = make_float_constant(5, 1.0);
  const CellRef int0 = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0));
  // Lengths 3 and 5 differ and neither is 1, so nothing can stretch. On the next line the one-row
  // condition fits anything, but the branches have 0 and 5 rows and clash with each other.
  EXPECT_EQ(pick_column(cond3.get(), int5.get(), int5.get()).error(), KernelError::shape());
  EXPECT_EQ(pick_column(cond1.get(), int0.get(), int5.get()).error(), KernelError::shape());
  // One-row operands stretch over the rows of the others, 0 rows too: a condition over an empty
  // input with literal branches is an empty column, as the two-column kernels give.
  const CellRef stretched = bool_column_ok(pick_column(cond1.get(), int0.get(), make_int_constant(1, 1).get()));
  EXPECT_EQ(stretched->lanes, 0u);
  // Both the kinds (Int against Float) and the lengths (3 against 5) are wrong here. The type
  // error is what shows that kinds are checked first.
  EXPECT_EQ(pick_column(cond3.get(), int5.get(), float5.get()).error(), KernelError::type());
  EXPECT_EQ(pick_column(cond1.get(), date5.get(), int5.get()).error(), KernelError::type());
  // The branches agree and the lengths match, so the type error can come only from the condition,
  // which is Int and not Bool.
  EXPECT_EQ(pick_column(int5.get(), int5.get(), int5.get()).error(), KernelError::type());
  const CellRef empty = bool_column_ok(pick_column(CellRef::adopt(alloc_cell(Kind::Bool, Encoding::Plain, 0)).get(), int0.get(),
                                       int0.get()));
  EXPECT_EQ(empty->lanes, 0u);
  // The kind of an empty result comes from the branches, not from the Bool condition.
  EXPECT_EQ(empty->kind, Kind::Int);
}

}  // namespace
}  // namespace tarvik
