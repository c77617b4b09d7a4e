// Null filling on vectors: the lane form each operand form keeps, the values against the
// whole-column kernel, the text builders, and long views read after their inputs are gone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernels/nullfill.h"
#include "encode_scalar.h"
#include "pipeline/compute/fill.h"
#include "pipeline/compute/lanes.h"
#include "pipeline/dictops.h"
#include "str_forms.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::Rows;
using testing::vector_of;
using testing::cell_vector;

// The filled vector's rows equal the whole-column kernel's over the same cell, and none is null.
void expect_like_the_column_kernel(const Vector& filled, const CellRef& cell, const LitValue& fill) {
  // The column kernel works on the cell rather than the vector, so it serves as an independent
  // reference. Its column and the filled vector's column may differ in encoding, since the
  // comparison is by rows.
  const CellRef expected = fill_null_column(cell.get(), fill).value();
  const CellRef actual = vector_into_column(filled);
  testing::expect_same_rows(expected.get(), actual.get(), "fill_null");
  // Nullness is asked of the vector lane by lane, because some forms hold nulls inside the lanes
  // and looking at the validity bytes alone would miss them.
  for (uint64_t i = 0; i < lane_count(filled); ++i) EXPECT_FALSE(lane_is_null(filled, i)) << i;
}

TEST(VectorFill, NumericFormsKeepTheirShapeWithoutNulls) {
  // Long runs, so that every encoder takes the rows.
  Rows<int64_t> without;
  // Four values repeated 40 times give 160 rows in four runs.
  for (int64_t value : {5, 6, 7, 9}) without.insert(without.end(), 40, value);
  Rows<int64_t> with_nulls = without;
  // Rows 3, 43, 83 and 123 become null, one inside each run, so a filled run-length input has its
  // runs broken up.
  for (size_t row = 3; row < with_nulls.size(); row += 40) with_nulls[row] = std::nullopt;
  const struct {
    testing::Fixture fixture;
    LaneForm kept;
  } forms[] = {
      {testing::Fixture::Plain, LaneForm::Int}, {testing::Fixture::For, LaneForm::For},
      {testing::Fixture::Rle, LaneForm::Rle},   {testing::Fixture::Dict, LaneForm::DictInt},
  };
  // The fill -1 is not among the values 5, 6, 7 and 9, so a filled lane cannot pass for an
  // original one.
  const LitValue fill = LitValue::of_int(-1);
  for (const auto& form : forms) {
    SCOPED_TRACE(testing::fixture_name(form.fixture));
    const CellRef dense = testing::int_fixture(form.fixture, without, {});
    const Vector plain = cell_vector(dense);
    // Checks the form before the fill. Without this, the later check that the form was kept could
    // pass on a fixture that had already been flattened.
    ASSERT_EQ(plain.form(), form.kept);
    const std::optional<Vector> kept = fill_null_vector(plain, fill, without.size());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->form(), form.kept);
    expect_like_the_column_kernel(*kept, dense, fill);
    const CellRef sparse = testing::int_fixture(form.fixture, with_nulls, {});
    // With nulls present the same four encodings give flat Int lanes, because -1 need not fit the
    // offsets, runs or dictionary of the input.
    const std::optional<Vector> flat = fill_null_vector(cell_vector(sparse), fill, with_nulls.size());
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->form(), LaneForm::Int);
    expect_like_the_column_kernel(*flat, sparse, fill);
  }
  // A Date operand keeps its kind with a Date fill and goes to the fallback with any other.
  const CellRef dates = testing::int_fixture(testing::Fixture::Plain, with_nulls, {}, Kind::Date);
  const Vector date_vector = cell_vector(dates);
  const uint64_t rows = with_nulls.size();
  // The first call returns a vector and the three after it return nothing, which is how the
  // function hands the work to the fallback. A null Date constant is refused too, although its
  // kind matches, as it would fill nulls with null.
  EXPECT_EQ(fill_null_vector(date_vector, LitValue::of_date(3), rows)->kind, Kind::Date);
  EXPECT_FALSE(fill_null_vector(date_vector, LitValue::of_timestamp(3), rows));
  EXPECT_FALSE(fill_null_vector(date_vector, LitValue::of_int(3), rows));
  EXPECT_FALSE(fill_null_vector(date_vector, LitValue::null_of(Kind::Date), rows));
  // A null constant becomes the fill over the batch; another constant stays itself.
  const Vector none = vector_of(ConstLanes{1, ConstValue::none()}, Kind::Int);
  // The operand has one lane but the batch has 9, so the lane count of the result must come from
  // the third argument.
  const Vector filled = *fill_null_vector(none, fill, 9);
  EXPECT_EQ(std::get<ConstLanes>(filled.lanes).lanes, 9u);
  EXPECT_EQ(std::get<ConstLanes>(filled.lanes).value.integer, -1);
  // A constant that is not null has nothing to fill and keeps its single lane, even though the
  // batch size passed is 9.
  EXPECT_EQ(std::get<ConstLanes>(fill_null_vector(vector_of(ConstLanes{1, ConstValue::of_int(4)}, Kind::Int), fill, 9)->lanes).lanes, 1u);
  // An empty batch gives a constant of zero lanes, not one lane left over from the operand.
  EXPECT_EQ(std::get<ConstLanes>(fill_null_vector(none, fill, 0)->lanes).lanes, 0u);

  // Floats: only null lanes take the fill, a valid NaN stays NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lane 2 is null by its validity byte and holds 0.0 as a placeholder. Lane 1 is a valid NaN, so
  // a fill that tested the value instead of the validity would replace it wrongly.
  const Vector floats = vector_of(FloatLanes{BlockVector<double>{1.5, nan, 0.0}}, Kind::Float, BlockVector<uint8_t>{1, 1, 0});
  const Vector filled_floats = *fill_null_vector(floats, LitValue::of_float(9.0), 3);
  const auto& values = std::get<FloatLanes>(filled_floats.lanes).values;
  EXPECT_EQ(values[0], 1.5);
  EXPECT_TRUE(std::isnan(values[1]));
  EXPECT_EQ(values[2], 9.0);
  // Once the null is filled the validity bytes are dropped, not kept as all ones.
  EXPECT_FALSE(filled_floats.validity);
  // An Int fill is not converted to Float; the kinds must match or the call returns nothing.
  EXPECT_FALSE(fill_null_vector(floats, LitValue::of_int(9), 3));

  // Bools: bytes and BoolBits both come back as bytes, with or without nulls.
  const Vector bytes = vector_of(BoolLanes{BlockVector<uint8_t>{1, 0, 0}}, Kind::Bool, BlockVector<uint8_t>{1, 0, 1});
  EXPECT_EQ(std::get<BoolLanes>(fill_null_vector(bytes, LitValue::of_bool(true), 3)->lanes).values, (BlockVector<uint8_t>{1, 1, 0}));
  const std::vector<uint8_t> bits = {1, 0, 1, 1};
  const Vector bit_cell = vector_of(BoolBitsLanes{encode_bool_bits(bits, std::nullopt)}, Kind::Bool);
  const std::optional<Vector> from_bits = fill_null_vector(bit_cell, LitValue::of_bool(false), 4);
  EXPECT_EQ(from_bits->form(), LaneForm::Bool);
  EXPECT_EQ(std::get<BoolLanes>(from_bits->lanes).values, (BlockVector<uint8_t>{1, 0, 1, 1}));
}

TEST(VectorFill, TextFormsByLaneForm) {
  // Empties the result cache first, so results left by an earlier test cannot influence the forms
  // checked here.
  trim_dict_result_cache(0);
  const Rows<std::string> rows = {"red", std::nullopt, "green", std::nullopt, "a text well past twelve bytes"};
  // The long text is replaced by "blue" because a Sym8 lane has room for eight bytes at most.
  const Rows<std::string> short_rows = {"red", std::nullopt, "green", std::nullopt, "blue"};
  // Here "F" is entry 3 of the shared dictionary, although no row uses it, so the fill can be
  // expressed as a code.
  const CellRef global_with = testing::str_fixture(testing::Fixture::GlobalDict, rows, {},
                                                   testing::str_column({"red", "green", "a text well past twelve bytes", "F"}));
  const CellRef global_without =
      testing::str_fixture(testing::Fixture::GlobalDict, rows, {}, testing::dictionary_of(rows, false));
  const CellRef local = testing::dict_of_rows(rows);
  // Code 1 points at the null entry, and the mask marks that same row null.
  const CellRef local_null_entry = testing::dict_over(testing::str_column({"red", std::nullopt}), {0, 1, 0},
                                                      std::span<const uint8_t>(testing::mask_of({true, false, true})));
  // Row 1 is valid in the mask but its code names the null entry, so the row is null through the
  // dictionary alone. Filling by the mask would leave it null.
  const CellRef global_null_entry = testing::global_dict_over(testing::str_column({"red", std::nullopt}), {0, 1, 1},
                                                              std::span<const uint8_t>(testing::mask_of({true, true, false})));
  const CellRef sym8 = testing::str_fixture(testing::Fixture::Sym8, short_rows, {});
  const CellRef views = testing::str_fixture(testing::Fixture::Views, rows, {});
  const struct {
    const char* name;
    const CellRef& cell;
    // Held as a string with its own length, since one case has a zero byte in the middle that a
    // plain C string would end at.
    std::string fill;
    std::optional<LaneForm> form;  // none: the fallback
  } cases[] = {
      {"shared dictionary holding the fill", global_with, "F", LaneForm::DictStr},
      {"shared dictionary without it", global_without, "F", LaneForm::Views},
      {"local dictionary without it", local, "a fill longer than twelve", LaneForm::DictStr},
      {"local dictionary with a null entry", local_null_entry, "F", std::nullopt},
      {"a valid row on a null shared entry", global_null_entry, "F", std::nullopt},
      {"Sym8 with an 8-byte fill", sym8, "abcdefgh", LaneForm::Sym8},
      {"Sym8 with a 9-byte fill", sym8, "abcdefghi", LaneForm::Views},
      {"Sym8 with a zero byte in the fill", sym8, std::string("a\0b", 3), LaneForm::Views},
      {"views", views, "a fill longer than twelve", LaneForm::Views},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Vector x = cell_vector(row.cell);
    const std::optional<Vector> filled = fill_null_vector(x, LitValue::of_str(row.fill), row.cell->lanes);
    // Compares whether there is a result at all, which must hold before the form and rows of the
    // vector can be read.
    ASSERT_EQ(filled.has_value(), row.form.has_value());
    if (!filled) continue;
    EXPECT_EQ(filled->form(), *row.form);
    expect_like_the_column_kernel(*filled, row.cell, LitValue::of_str(row.fill));
  }
  // A found fill rewrites the codes only; a local dictionary grows by one entry, coded by the old count.
  const Vector found = *fill_null_vector(cell_vector(global_with), LitValue::of_str("F"), 5);
  // Compares addresses, not contents: the result must share the very dictionary cell of the input,
  // with no copy made.
  EXPECT_EQ(std::get<DictStrLanes>(found.lanes).global_dict.get(), inline_child(global_with.get()));
  // Row 1 was null and now carries code 3, the position of "F" in that dictionary.
  EXPECT_EQ(std::get<DictStrLanes>(found.lanes).codes[1], 3u);
  const Vector grown = *fill_null_vector(cell_vector(local), LitValue::of_str("zz"), 5);
  const auto& grown_form = std::get<DictStrLanes>(grown.lanes);
  // The grown dictionary matches no existing cell, so the result must not refer to the old one; a
  // conversion that trusted such a reference would look up code 3 among three entries.
  EXPECT_FALSE(grown_form.local_dict || grown_form.global_dict);
  EXPECT_EQ(grown_form.codes[1], 3u);
  // The three distinct texts of the rows plus "zz" make four entries, and the new one sits at
  // index 3.
  EXPECT_EQ(lane_count(*grown_form.dictionary), 4u);
  // A null text constant becomes the fill over the batch.
  const Vector none = vector_of(ConstLanes{1, ConstValue::none()}, Kind::Str);
  const Vector constant = *fill_null_vector(none, LitValue::of_str("x"), 7);
  EXPECT_EQ(std::get<ConstLanes>(constant.lanes).lanes, 7u);
  EXPECT_EQ(*std::get<ConstLanes>(constant.lanes).value.text, "x");
}

TEST(VectorFill, TextBuilders) {
  BlockVector<uint8_t> arena;
  // Thirteen bytes is one more than a view can hold inline, so the first span has to point into
  // the arena.
  const std::string long_text = "thirteen byte";
  arena.insert(arena.end(), long_text.begin(), long_text.end());
  // Spans give state, offset and length. The first and third overlap at offset 0, which is allowed
  // because they only describe ranges of the arena.
  const BlockVector<TextSpan> spans = {{TextSpan::Present, 0, 13}, {TextSpan::Null, 0, 0}, {TextSpan::Present, 0, 4}};
  const Vector built = build_views_vector(std::move(arena), spans);
  const StrViews& views = std::get<ViewsLanes>(built.lanes).views;
  ASSERT_EQ(views.rows(), 3u);
  EXPECT_FALSE(views.views[0].is_inline());
  EXPECT_EQ(*get_str_view(views, 0), long_text);
  EXPECT_FALSE(get_str_view(views, 1));
  // The null is carried by the view itself, with length 0, and the vector therefore has no
  // validity bytes.
  EXPECT_EQ(views.views[1].length, 0u);
  EXPECT_EQ(*get_str_view(views, 2), "thir");
  EXPECT_FALSE(built.validity);

  const VectorRef dictionary(built);
  EXPECT_FALSE(extend_dict_with_value(dictionary, "x"));  // a null entry cannot be carried over
  // One short and one long entry, so the extension has to carry over both an inline view and one
  // that points at outside bytes.
  const VectorRef entries(cell_vector(testing::str_fixture(testing::Fixture::Views, {"a", "a long entry of the dictionary"}, {})));
  const VectorRef extended = *extend_dict_with_value(entries, "b");
  EXPECT_EQ(lane_count(*extended), 3u);
  char buffer[8];
  EXPECT_EQ(*text_lane_at(*extended, 1, buffer), "a long entry of the dictionary");
  EXPECT_EQ(*text_lane_at(*extended, 2, buffer), "b");
  // A dictionary whose entries are Sym8 is refused even for a one-byte text that would fit.
  const VectorRef words(cell_vector(testing::str_fixture(testing::Fixture::Sym8, {"a"}, {})));
  EXPECT_FALSE(extend_dict_with_value(words, "b"));
}

// Every long view of a filled result stays readable after the input, its cells and the cache
// entry are dropped.
TEST(VectorFill, LongViewsOutliveTheirInputs) {
  // Both the fill and the first row are too long to be inline, so their views depend on bytes kept
  // elsewhere.
  const std::string fill = "a fill text longer than twelve bytes";
  const Rows<std::string> rows = {"an entry longer than twelve bytes", std::nullopt, "short"};
  std::vector<Vector> results;
  {
    // Three inputs whose long texts live in different places: the cell's own views, a shared
    // dictionary and a local dictionary. The cells die at the end of this scope and the temporary
    // vectors even earlier, at the end of each statement.
    const CellRef cells[] = {testing::str_fixture(testing::Fixture::Views, rows, {}),
                             testing::str_fixture(testing::Fixture::GlobalDict, rows, {}, testing::dictionary_of(rows, false)),
                             testing::dict_of_rows(rows)};
    for (const CellRef& cell : cells) results.push_back(*fill_null_vector(cell_vector(cell), LitValue::of_str(fill), 3));
  }
  // The cache could otherwise keep a dictionary alive and hide a result that fails to own its
  // bytes.
  trim_dict_result_cache(0);
  char buffer[8];
  for (const Vector& result : results) {
    EXPECT_EQ(*text_lane_at(result, 0, buffer), rows[0]);
    EXPECT_EQ(*text_lane_at(result, 1, buffer), fill);
    EXPECT_EQ(*text_lane_at(result, 2, buffer), "short");
  }
}

}  // namespace
}  // namespace tarvik
