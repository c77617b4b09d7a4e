// Lane readers read every numeric form like the vector's own lane access; merge_validity and
// text_lane_at follow the null rules every kernel shares.
#include <gtest/gtest.h>

#include "column_fixtures.h"
#include "encoded_cells.h"
#include "pipeline/compute/lanes.h"
#include "stop_message.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::cell_vector;

// Rows are numbered from 0, and value is a plain function pointer, so only lambdas that capture
// nothing can be passed.
testing::Rows<int64_t> generated_rows(uint64_t n, int64_t (*value)(uint64_t)) {
  testing::Rows<int64_t> rows;
  for (uint64_t i = 0; i < n; ++i) rows.push_back(value(i));
  return rows;
}

TEST(LaneReaders, EveryIntegerFormReadsLikeTheCell) {
  // Unsorted values between -100 and 199, some of them negative: row 8 gives 296 - 100 = 196 and
  // row 9 gives 333 % 300 - 100 = -67.
  const auto spread = [](uint64_t i) { return static_cast<int64_t>((i * 37) % 300) - 100; };
  // Runs of seven equal values; over 100 rows the last run, value 14, holds only rows 98 and 99.
  const auto runs = [](uint64_t i) { return static_cast<int64_t>(i / 7); };
  const auto line = [](uint64_t i) { return 5 - 2 * static_cast<int64_t>(i); };
  // The steps grow (1, 3, 5, up to 197), so no single start and step describes these rows.
  const auto climbing = [](uint64_t i) { return static_cast<int64_t>(i * i); };
  const struct {
    testing::Fixture fixture;
    int64_t (*value)(uint64_t);
    // Position of the expected alternative inside the reader's variant. Reordering those
    // alternatives changes these numbers even when every lane still reads correctly.
    size_t variant;
  } cases[] = {
      {testing::Fixture::Plain, spread, 0}, {testing::Fixture::Sequence, line, 2}, {testing::Fixture::For, spread, 3},
      {testing::Fixture::Delta, climbing, 4}, {testing::Fixture::Rle, runs, 5}, {testing::Fixture::Dict, runs, 6},
  };
  for (const auto& c : cases) {
    const CellRef cell = testing::int_fixture(c.fixture, generated_rows(100, c.value), {});
    const Vector vector = cell_vector(cell);
    const std::optional<LaneReader> reader = lane_reader(vector);
    ASSERT_TRUE(reader) << testing::fixture_name(c.fixture);
    EXPECT_EQ(reader->reader.index(), c.variant) << testing::fixture_name(c.fixture);
    // The expected lanes come from flattening the same cell, so this compares two ways of reading
    // one encoding.
    const FlatInts flat = flatten_vector_ints(cell.get());
    for (uint64_t i = 0; i < 100; ++i) {
      ASSERT_EQ(int_lane_at(*reader, i), flat.values[i]) << testing::fixture_name(c.fixture) << " lane " << i;
      ASSERT_EQ(float_lane_at(*reader, i), static_cast<double>(flat.values[i]));
    }
  }
  // A Seq of start 5 and step -2 at lane 3; a null constant reads 0; Rle ends [3, 5].
  EXPECT_EQ(int_lane_at(*lane_reader(Vector{SeqLanes{5, -2, 10}, {}, Kind::Int}), 3), -1);
  EXPECT_EQ(int_lane_at(*lane_reader(null_const_vector(Kind::Int, 4)), 2), 0);
  const Vector rle{RleLanes{BlockVector<int64_t>{10, 20}, BlockVector<uint32_t>{3, 5}, 5}, {}, Kind::Int};
  // Ends are exclusive: lanes 0 to 2 belong to the run ending at 3, lanes 3 and 4 to the run
  // ending at 5.
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(int_lane_at(*lane_reader(rle), i), i < 3 ? 10 : 20);
  // Lane 5 equals the last end, so no run covers it, and the read must stop instead of repeating
  // 20.
  EXPECT_NE(stop_message([&] { int_lane_at(*lane_reader(rle), 5); }), "<no stop>");
  const Vector floats{FloatLanes{BlockVector<double>{0.5, -1.5}}, {}, Kind::Float};
  EXPECT_EQ(float_lane_at(*lane_reader(floats), 1), -1.5);
  // Bool lanes have no numeric reader, so callers must test the optional before using it.
  EXPECT_FALSE(lane_reader(Vector{BoolLanes{BlockVector<uint8_t>{1}}, {}, Kind::Bool}));
}

TEST(LaneReaders, MergeValidity) {
  const Vector plain{IntLanes{BlockVector<int64_t>{1, 2, 3}}, {}, Kind::Int};
  const Vector three{IntLanes{BlockVector<int64_t>{1, 2, 3}}, BlockVector<uint8_t>{1, 0, 1}, Kind::Int};
  const Vector two{IntLanes{BlockVector<int64_t>{1, 2}}, BlockVector<uint8_t>{0, 1}, Kind::Int};
  const auto bytes = [](const std::optional<BlockVector<uint8_t>>& v) {
    // The lone 9 stands for an absent mask and cannot be mistaken for validity bytes of 0 and 1.
    return v ? std::vector<uint8_t>(v->begin(), v->end()) : std::vector<uint8_t>{9};
  };
  EXPECT_EQ(bytes(merge_validity(plain, null_const_vector(Kind::Int, 3), 3)), (std::vector<uint8_t>{0, 0, 0}));
  // Two inputs without masks give no mask at all, not one filled with ones.
  EXPECT_FALSE(merge_validity(plain, plain, 3));
  EXPECT_EQ(bytes(merge_validity(plain, three, 3)), (std::vector<uint8_t>{1, 0, 1}));
  // A lane is valid only if both sides are: 1 with 0, then 0 with 1, both give 0. The result has
  // the shorter mask's two lanes although 3 are asked for.
  EXPECT_EQ(bytes(merge_validity(three, two, 3)), (std::vector<uint8_t>{0, 0}));
}

TEST(LaneReaders, TextLanes) {
  const CellRef words = encode_str_sym8(std::vector<uint64_t>{0, *pack_short_str("ab"), *pack_short_str("xyz")}, std::nullopt);
  Vector sym8 = cell_vector(words);
  char buffer[8];
  // A zero word is the empty string, which differs from null.
  EXPECT_EQ(text_lane_at(sym8, 0, buffer), std::optional<std::string_view>(""));
  EXPECT_EQ(text_lane_at(sym8, 1, buffer), std::optional<std::string_view>("ab"));
  // The word of lane 2 still holds "xyz"; the mask alone makes it read as null.
  sym8.validity = BlockVector<uint8_t>{1, 1, 0};
  EXPECT_EQ(text_lane_at(sym8, 2, buffer), std::nullopt);
  // The first entry has 17 characters, more than the 8-byte buffer can hold. Code 1 names the null
  // entry, so lane 1 is null through the dictionary.
  const CellRef dictionary = testing::str_column({"first entry, long", std::nullopt});
  const Vector coded = cell_vector(testing::global_dict_over(dictionary, {0, 1, 0}));
  EXPECT_EQ(text_lane_at(coded, 0, buffer), std::optional<std::string_view>("first entry, long"));
  EXPECT_EQ(text_lane_at(coded, 1, buffer), std::nullopt);
  EXPECT_EQ(text_lane_at(Vector{ConstLanes{3, ConstValue::of_str("c")}, {}, Kind::Str}, 2, buffer),
            std::optional<std::string_view>("c"));
  EXPECT_EQ(text_lane_at(null_const_vector(Kind::Str, 3), 0, buffer), std::nullopt);
}

TEST(LaneReaders, ClonesKeepWidthAndLength) {
  // 511 needs nine bits, so a copy narrowed to one byte per lane would fail the check of lane 1.
  const CellRef cell = testing::make_for(0, 9, {1, 511, 300});
  const Vector vector = cell_vector(cell);
  const NarrowLanes& offsets = std::get<ForLanes>(vector.lanes).offsets;
  const NarrowLanes copy = clone_narrow_lanes(offsets);
  EXPECT_EQ(copy.tag(), offsets.tag());
  ASSERT_EQ(narrow_lane_count(copy), 3u);
  EXPECT_EQ(narrow_lane_at(copy, 1), 511u);
  // The last end, 9, equals the lane count, and the clone must keep both.
  const RleLanes rle{BlockVector<int64_t>{4, 5}, BlockVector<uint32_t>{2, 9}, 9};
  const RleLanes runs = clone_rle_runs(rle);
  EXPECT_EQ(runs.lanes, 9u);
  EXPECT_EQ(std::vector<uint32_t>(runs.ends.begin(), runs.ends.end()), (std::vector<uint32_t>{2, 9}));
  const std::vector<uint8_t> bytes{1, 0, 1};
  EXPECT_EQ(clone_bytes(bytes).size(), 3u);
}

}  // namespace
}  // namespace tarvik
