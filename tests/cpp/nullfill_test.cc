// Null replacement: fill_null over every kind and every Str encoding against a reference, the
// literal-kind table, and nan_to_null.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "kernels/nullfill.h"
#include "str_forms.h"

namespace tarvik {
namespace {

using testing::Rows;

KernelError error_of(const KernelResult<CellRef>& result) {
  EXPECT_FALSE(result.ok());
  return result.error();
}

TEST(FillNull, EveryStrEncodingMatchesTheReference) {
  // The empty string sits beside real nulls so that a fill which takes length zero for null is
  // caught, and the two-byte UTF-8 entry shows up any mix of bytes and characters.
  const std::vector<std::string> pool = {"a", "bb", "", "abcdefgh", "\xC3\xA9"};
  // The fixed seed gives the same rows on every run, so a failing form can be reproduced.
  std::mt19937_64 random(11);
  Rows<std::string> rows;
  // The first draw makes about one row in four null. The second draw happens only for valid rows,
  // so changing the pool or the null rule shifts every later row.
  for (int i = 0; i < 40; ++i) rows.push_back(random() % 4 == 0 ? std::nullopt : std::optional(pool[random() % pool.size()]));
  Rows<std::string> expected;
  for (const auto& row : rows) expected.push_back(row.value_or("fill value"));
  for (const testing::StrForm& form : testing::str_forms(rows)) {
    const CellRef filled = fill_null_column(form.column.get(), LitValue::of_str("fill value")).value();
    EXPECT_EQ(testing::str_rows(filled.get()), expected) << form.name;
    // Right values are not enough: the column must also stop announcing nulls, because readers may
    // go by the attribute.
    EXPECT_EQ(filled->attrs & HAS_NULLS, 0) << form.name;
  }
  // A valid row whose shared dictionary entry is null is filled, and so is a Dict row's.
  const CellRef dictionary = testing::str_column({"a", std::nullopt});
  // Row 0 points at entry 1, the null, and row 1 at entry 0, so the rows read null, "a" before the
  // fill and "F", "a" after it.
  const CellRef global = testing::global_dict_over(dictionary, {1, 0});
  EXPECT_EQ(testing::str_rows(fill_null_column(global.get(), LitValue::of_str("F")).value().get()),
            (Rows<std::string>{"F", "a"}));
  const CellRef dict = testing::dict_over(testing::str_column({"a", std::nullopt}), {1, 0, 1});
  EXPECT_EQ(testing::str_rows(fill_null_column(dict.get(), LitValue::of_str("F")).value().get()),
            (Rows<std::string>{"F", "a", "F"}));
  // An all-null stretch of a block gives the fill in every row, as one Constant.
  const CellRef nulls = make_constant_column(LitValue::null_of(Kind::Str), BLOCK_LANES);
  const CellRef filled = fill_null_column(nulls.get(), LitValue::of_str("x")).value();
  // Equal rows alone would also pass for a column written out row by row, so the encoding is
  // checked separately.
  EXPECT_EQ(filled->encoding, Encoding::Constant);
  EXPECT_EQ(testing::str_rows(filled.get()), Rows<std::string>(BLOCK_LANES, "x"));
}

TEST(FillNull, OtherKindsAndTheLiteralTable) {
  const CellRef ints = testing::int_fixture(testing::Fixture::Builder, {1, std::nullopt, 3}, {});
  EXPECT_EQ(testing::int_rows(fill_null_column(ints.get(), LitValue::of_int(0)).value().get()), (Rows<int64_t>{1, 0, 3}));
  FloatBuilder floats = new_float_builder();
  push_float_null(floats);
  push_float(floats, 2.5);
  const CellRef float_column = build_float_vector(std::move(floats));
  const CellRef filled_floats = fill_null_column(float_column.get(), LitValue::of_float(0.0)).value();
  // The null in row 0 takes the fill 0.0 and the valid 2.5 in row 1 stays as it was.
  EXPECT_EQ(flatten_vector_floats(filled_floats.get()).values, (BlockVector<double>{0.0, 2.5}));
  BoolBuilder bools = new_bool_builder();
  push_bool_null(bools);
  push_bool(bools, 0);
  const CellRef bool_column = build_bool_vector(std::move(bools));
  EXPECT_EQ(testing::bool_rows(fill_null_column(bool_column.get(), LitValue::of_bool(true)).value().get()),
            (Rows<bool>{true, false}));
  const CellRef dates = testing::int_fixture(testing::Fixture::Plain, {std::nullopt, 4}, {}, Kind::Date);
  const CellRef filled_dates = fill_null_column(dates.get(), LitValue::of_date(9)).value();
  // int_rows reads Date rows as plain integers, so the rows alone would not show a Date column
  // that came back as Int.
  EXPECT_EQ(filled_dates->kind, Kind::Date);
  EXPECT_EQ(testing::int_rows(filled_dates.get()), (Rows<int64_t>{9, 4}));
  // Filled Int rows come back in blocks of 2048 from row 0 without a mask.
  Rows<int64_t> many(5000, std::nullopt);
  // With every row null, each of the 5000 values read back has to come from the fill. At 2048 rows
  // a block they make two full blocks and one of 904.
  const CellRef long_ints = testing::int_fixture(testing::Fixture::Plain, many, {1000});
  const CellRef filled_long = fill_null_column(long_ints.get(), LitValue::of_int(7)).value();
  EXPECT_EQ(testing::int_rows(filled_long.get()), Rows<int64_t>(5000, 7));
  EXPECT_EQ(filled_long->attrs & HAS_NULLS, 0);

  const CellRef strs = testing::str_column({"a"});
  // The literal must have exactly the column's kind: an Int literal is not widened to Float, Date
  // or Bool, and a null literal is refused even when its kind fits. The Str column holds no null,
  // so the kinds are compared even where nothing needs filling. The pointers are borrowed from the
  // CellRefs above, which must outlive the loop.
  const struct {
    const Cell* column;
    LitValue fill;
  } mismatches[] = {
      {float_column.get(), LitValue::of_int(0)},
      {dates.get(), LitValue::of_int(0)},
      {ints.get(), LitValue::of_float(0.0)},
      {ints.get(), LitValue::null_of(Kind::Int)},
      {bool_column.get(), LitValue::of_int(1)},
      {strs.get(), LitValue::of_int(1)},
      {dates.get(), LitValue::of_timestamp(0)},
  };
  for (const auto& mismatch : mismatches) EXPECT_EQ(error_of(fill_null_column(mismatch.column, mismatch.fill)), KernelError::type());
  for (const Kind kind : {Kind::Bool, Kind::Int, Kind::Float, Kind::Str}) {
    const CellRef empty = CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
    // Str is the final branch, so a kind added to the list above needs its own branch here or it
    // is given a Str literal.
    const LitValue fill = kind == Kind::Bool ? LitValue::of_bool(true)
                          : kind == Kind::Int ? LitValue::of_int(1)
                          : kind == Kind::Float ? LitValue::of_float(1.0)
                                                : LitValue::of_str("x");
    const CellRef out = fill_null_column(empty.get(), fill).value();
    EXPECT_EQ(out->lanes, 0u);
    // With no rows to look at, the kind is what is left to get wrong on an empty column.
    EXPECT_EQ(out->kind, kind);
  }
}

TEST(NanToNull, NaNsBecomeNullsInfinitiesStay) {
  const double inf = std::numeric_limits<double>::infinity();
  FloatBuilder floats = new_float_builder();
  push_float(floats, 1.0);
  push_float(floats, std::numeric_limits<double>::quiet_NaN());
  push_float_null(floats);
  push_float(floats, -inf);
  // This NaN has its sign bit set, so comparing against one NaN bit pattern would miss it.
  push_float(floats, -std::numeric_limits<double>::quiet_NaN());
  push_float(floats, -0.0);
  const CellRef column = build_float_vector(std::move(floats));
  const FlatFloats out = flatten_vector_floats(nan_to_null_column(column.get()).value().get());
  // Rows 1 and 4 were NaN and row 2 was null already, so all three read 0. The negative infinity
  // in row 3 stays valid.
  EXPECT_EQ(out.validity, (BlockVector<uint8_t>{1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(out.values[0], 1.0);
  EXPECT_EQ(out.values[3], -inf);
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the value passed through
  // unchanged.
  EXPECT_TRUE(std::signbit(out.values[5]));
  const CellRef ints = testing::int_fixture(testing::Fixture::Builder, {1}, {});
  // A column of another kind is an error, although an Int column can hold no NaN and could have
  // passed through as it is.
  EXPECT_EQ(error_of(nan_to_null_column(ints.get())), KernelError::type());
}

}  // namespace
}  // namespace tarvik
