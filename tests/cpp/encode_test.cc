/*
 * Holds the integer encoders and the chooser over them to exact sizes, flags and statistics, then
 * compares them on random blocks with a second reader of the layout. The tables pin which encoding
 * wins and how large it is; the random test runs the same lanes and mask through each encoder,
 * skips those that return no cell, and checks the others lane by lane against the input. Constant
 * cells of other kinds, makers that work from a length instead of lanes, and stop messages for
 * broken preconditions are covered as well.
 */
#include "encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "decode.h"
#include "lane_values.h"
#include "layout_model.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::LayoutView;
using testing::model_int_lanes;
using testing::model_valid;
using testing::I64_MAX;
using testing::I64_MIN;

// Lane i is bit i % 8 of byte i / 8, lowest bit first: lanes 3 and 7 valid give 0x88 in byte 0.
// The result has the full MASK_BYTES whatever the size of valid, and bits past its end stay 0,
// which means null.
std::vector<uint8_t> mask_of_valid(const std::vector<bool>& valid) {
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return mask;
}

// The mask only points into the vector, so the optional passed in has to outlive every use of the
// result.
BlockMask as_mask(const std::optional<std::vector<uint8_t>>& mask) {
  if (!mask) return std::nullopt;
  return std::span<const uint8_t>(*mask);
}

std::vector<int64_t> iota_lanes(size_t n, const std::function<int64_t(size_t)>& lane) {
  std::vector<int64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = lane(i);
  return out;
}

struct Stats {
  int64_t minimum;
  int64_t maximum;
  bool operator==(const Stats&) const = default;
};

// Without HAS_STATS the result is nullopt, which keeps whatever the words hold out of the
// comparison. With it, words 2 and 3 are the minimum and maximum, read as signed values.
std::optional<Stats> stats_of(const Cell* cell) {
  if ((cell->attrs & HAS_STATS) == 0) return std::nullopt;
  return Stats{static_cast<int64_t>(cell->inline_words[2]), static_cast<int64_t>(cell->inline_words[3])};
}

// The edge table of the chooser: which encoding wins, its payload (mask included, a Dict's child
// not), its statistics and SORTED.
TEST(ChooseIntEncoding, EdgeTable) {
  struct Case {
    const char* name;
    std::vector<int64_t> lanes;
    std::optional<std::vector<uint8_t>> mask;
    Encoding encoding;
    uint64_t payload_len;
    std::optional<Stats> stats;
    bool sorted;
  };
  const std::vector<int64_t> ten(10, 0);
  std::vector<bool> some_valid(10, false);
  some_valid[3] = some_valid[7] = true;
  // For i mod 16 each lane takes 4 bits: 16 header bytes + 2048 * 4 / 8 = 1040. In the tie, values
  // up to 99 take 7 bits, so For needs 16 + 128 * 7 / 8 = 128 bytes, just as many as the 128
  // one-byte codes of a Dict, and For must win.
  const Case cases[] = {
      {"zero lanes", {}, std::nullopt, Encoding::Constant, 0, Stats{0, 0}, true},
      {"all null", ten, mask_of_valid(std::vector<bool>(10, false)), Encoding::Constant, 256, std::nullopt, false},
      {"one value among nulls", {9, 4, 9, 4, 9, 9, 9, 4, 9, 9}, mask_of_valid(some_valid), Encoding::Constant, 256,
       Stats{4, 4}, true},
      {"ascending run", iota_lanes(2048, [](size_t i) { return int64_t(i); }), std::nullopt, Encoding::Sequence, 0,
       Stats{0, 2047}, true},
      {"descending pair", {5, -7}, std::nullopt, Encoding::Sequence, 0, Stats{-7, 5}, false},
      {"overflowing differences", {I64_MAX, I64_MIN, 0}, std::nullopt, Encoding::Dict, 3, Stats{I64_MIN, I64_MAX},
       false},
      {"two halves", iota_lanes(2048, [](size_t i) { return int64_t(i >= 1024); }), std::nullopt, Encoding::Rle, 40,
       Stats{0, 1}, true},
      {"i mod 16", iota_lanes(2048, [](size_t i) { return int64_t(i % 16); }), std::nullopt, Encoding::For, 1040,
       Stats{0, 15}, false},
      {"For ties Dict", iota_lanes(128, [](size_t i) { return int64_t(i % 100); }), std::nullopt, Encoding::For, 128,
       Stats{0, 99}, false},
      {"squares", iota_lanes(2048, [](size_t i) { return int64_t(i * i); }), std::nullopt, Encoding::Delta,
       24 + (2047 * 12 + 7) / 8, Stats{0, 2047 * 2047}, true},
      // Over 256 distinct values whose spread and steps overflow: only Plain is left.
      {"wide scatter", iota_lanes(300, [](size_t i) { return int64_t(i * 0x9E3779B97F4A7C15ull); }), std::nullopt,
       Encoding::Plain, 2400, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellRef cell = choose_int_encoding(c.lanes, as_mask(c.mask));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->kind, Kind::Int);
    EXPECT_EQ(cell->encoding, c.encoding) << encoding_name(cell->encoding);
    // For the squares the steps run 1, 3, 5 up to 4093. Less the smallest step they reach 4092,
    // which takes 12 bits, and 2048 lanes have 2047 steps: 24 + 3071 = 3095 bytes. A For over
    // values up to 4190209 would need 22 bits a lane.
    EXPECT_EQ(cell->payload_len, c.payload_len);
    EXPECT_EQ(cell->lanes, c.lanes.size());
    // Plain is left out of this comparison, so the nullopt in its row is not a claim; the random
    // test below checks the statistics of Plain cells too.
    if (c.encoding != Encoding::Plain) { EXPECT_EQ(stats_of(cell.get()), c.stats); }
    EXPECT_EQ((cell->attrs & SORTED) != 0, c.sorted);
    EXPECT_EQ((cell->attrs & HAS_NULLS) != 0, c.mask.has_value());
  }
}

// Block shapes at the limits of the Rle and Dict candidates.
TEST(ChooseIntEncoding, CandidateLimits) {
  // 511 runs are fewer than a quarter of 2048 lanes; 512 are not.
  auto runs = [](size_t count) { return iota_lanes(2048, [count](size_t i) { return int64_t(i * count / 2048); }); };
  // i * 511 / 2048 climbs from 0 to 510 in runs of four or five lanes, which makes 511 runs
  // against the limit of 2048 / 4 = 512.
  EXPECT_TRUE(encode_int_rle(runs(511), std::nullopt));
  EXPECT_FALSE(encode_int_rle(runs(512), std::nullopt));

  // Lanes 256 to 299 repeat the first 44 values and must reuse codes 0 to 43. The factor 1000
  // keeps values and codes apart, so storing a value in place of its code would fail.
  const std::vector<int64_t> distinct_256 = iota_lanes(300, [](size_t i) { return int64_t(i % 256) * 1000; });
  CellRef dict = encode_int_dict(distinct_256, std::nullopt);
  ASSERT_TRUE(dict);
  EXPECT_EQ(inline_child(dict.get())->lanes, 256u);
  for (size_t i = 0; i < distinct_256.size(); ++i) EXPECT_EQ(dict->payload[i], i % 256);
  EXPECT_FALSE(encode_int_dict(iota_lanes(300, [](size_t i) { return int64_t(i % 257); }), std::nullopt));

  // Null lanes of a Dict take code 0 and read as the first valid value.
  std::vector<bool> valid = {false, false, true, true};
  const std::vector<uint8_t> mask = mask_of_valid(valid);
  CellRef with_nulls = encode_int_dict(std::vector<int64_t>{0, 0, 42, 17}, mask);
  ASSERT_TRUE(with_nulls);
  EXPECT_EQ(with_nulls->payload[0], 0);
  EXPECT_EQ(with_nulls->payload[1], 0);
  // 42 gets code 0 because it comes first among the valid lanes, although 17 is smaller. Fillers
  // therefore differ by encoding: Plain, just below, takes the minimum.
  EXPECT_EQ(model_int_lanes(LayoutView::of(with_nulls.get()))[0], 42);

  // Null lanes of a Plain block hold the smallest valid value; the statistics skip them.
  CellRef plain = encode_int_plain(std::vector<int64_t>{-50, 7, 3, 100}, mask);
  EXPECT_EQ(model_int_lanes(LayoutView::of(plain.get())), (std::vector<int64_t>{3, 3, 3, 100}));
  EXPECT_EQ(stats_of(plain.get()), (Stats{3, 100}));

  // Two lanes with equal steps: Delta of width 0 has no packed bytes.
  CellRef delta = encode_int_delta(std::vector<int64_t>{5, 9}, std::nullopt);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->payload_len, 24u);
  EXPECT_EQ(model_int_lanes(LayoutView::of(delta.get())), (std::vector<int64_t>{5, 9}));
}

// Every candidate against the independent layout reader on random blocks: the valid lanes read
// back, null lanes hold the documented fillers, statistics and SORTED describe the valid lanes,
// and the cell's stored image passes the record validator.
TEST(IntEncoders, RoundTripRandomBlocks) {
  std::mt19937_64 random(7);
  using Encoder = CellRef (*)(std::span<const int64_t>, BlockMask);
  const std::pair<const char*, Encoder> encoders[] = {
      {"constant", encode_int_constant}, {"sequence", encode_int_sequence}, {"plain", encode_int_plain},
      {"for", encode_int_for},           {"delta", encode_int_delta},       {"rle", encode_int_rle},
      {"dict", encode_int_dict},         {"choose", choose_int_encoding},
  };
  const int64_t spreads[] = {0, 1, 5, 1000, int64_t{1} << 40, I64_MAX};
  std::map<std::string, int> built;  // so that no candidate passes by never answering
  for (int round = 0; round < 400; ++round) {
    const size_t n = 1 + random() % 2048;
    const int64_t spread = spreads[random() % std::size(spreads)];
    const int64_t base = static_cast<int64_t>(random());
    const bool runs = random() % 2 == 0;
    std::vector<int64_t> lanes(n);
    for (size_t i = 0; i < n; ++i) {
      // A spread of 0 must not reach the remainder, as dividing by zero is undefined.
      const uint64_t offset = spread == 0 ? 0 : random() % static_cast<uint64_t>(spread);
      // In a block with runs a lane repeats its neighbour seven times out of eight, so runs
      // average about eight lanes, enough for Rle, which wants fewer runs than a quarter of the
      // lanes. The sum is done unsigned because base can be any 64-bit value and signed overflow
      // would be undefined.
      lanes[i] = runs && i > 0 && random() % 8 != 0 ? lanes[i - 1] : static_cast<int64_t>(uint64_t(base) + offset);
    }
    std::optional<std::vector<uint8_t>> mask;
    if (random() % 2 == 0) {
      std::vector<bool> valid(n);
      for (size_t i = 0; i < n; ++i) valid[i] = random() % 5 != 0;
      mask = mask_of_valid(valid);
    }
    for (const auto& [name, encoder] : encoders) {
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      CellRef cell = encoder(lanes, as_mask(mask));
      if (!cell) continue;
      ++built[name];
      const LayoutView view = LayoutView::of(cell.get());
      const std::vector<int64_t> decoded = model_int_lanes(view);
      std::optional<Stats> expected_stats;
      bool sorted = true;
      std::optional<int64_t> previous;
      for (size_t i = 0; i < n; ++i) {
        const bool valid = !mask || ((*mask)[i / 8] >> (i % 8) & 1);
        ASSERT_EQ(model_valid(view, i), valid) << "lane " << i;
        if (!valid) continue;
        ASSERT_EQ(decoded[i], lanes[i]) << "lane " << i;
        if (!expected_stats) expected_stats = Stats{lanes[i], lanes[i]};
        expected_stats->minimum = std::min(expected_stats->minimum, lanes[i]);
        expected_stats->maximum = std::max(expected_stats->maximum, lanes[i]);
        // previous moves only on valid lanes, so whatever a null lane holds between two rising
        // values does not break the order.
        if (previous && lanes[i] < *previous) sorted = false;
        previous = lanes[i];
      }
      EXPECT_EQ(stats_of(cell.get()), expected_stats);
      // With no valid lane sorted is still true, but the flag must be off, hence the extra
      // condition.
      EXPECT_EQ((cell->attrs & SORTED) != 0, expected_stats.has_value() && sorted);
      if (cell->encoding == Encoding::Plain || cell->encoding == Encoding::For) {
        for (size_t i = 0; i < n; ++i) {
          // Plain and For must hold the smallest valid value under nulls, or 0 if the block has no
          // valid lane. The fillers of the other encodings are not compared here.
          if (!model_valid(view, i)) { ASSERT_EQ(decoded[i], expected_stats ? expected_stats->minimum : 0); }
        }
      }
      std::vector<uint8_t> image;
      testing::append_cell_image(cell.get(), image);
      Result<ValidatedRecord> record = validate_cell_record(image);
      ASSERT_TRUE(record.ok()) << record.error().to_string();
      EXPECT_EQ(record->consumed_bytes, image.size());
    }
  }
  for (const auto& [name, encoder] : encoders) EXPECT_GT(built[name], 5) << name;
}

// The word-at-a-time range against a lane-by-lane model, for both orders, on block sizes that
// end inside a mask word and masks that leave no lane, one lane or most lanes valid.
template <class T>
void expect_range_matches_model(std::mt19937_64& random) {
  for (int round = 0; round < 300; ++round) {
    // Half of the rounds stay below 130 lanes, so blocks end before, at and just past 64 and 128
    // lanes. The other half goes up to a full block. n may be 0, and then no range is expected.
    const size_t n = random() % 2 == 0 ? random() % 130 : random() % (BLOCK_LANES + 1);
    std::vector<T> lanes(n);
    // One lane in four takes any 64-bit value. About half of those have the top bit set, which is
    // negative as int64_t and large as uint64_t, so comparing in the wrong order shows up. The
    // small values bring ties.
    for (T& lane : lanes) lane = static_cast<T>(random() % 4 == 0 ? random() : random() % 50);
    std::optional<std::vector<uint8_t>> mask;
    const int density = static_cast<int>(round % 4);  // 0: no mask; 1 to 3: fewer nulls each time
    if (density != 0) {
      std::vector<bool> valid(n);
      for (size_t i = 0; i < n; ++i) valid[i] = random() % 4 < static_cast<uint64_t>(density);
      mask = mask_of_valid(valid);
    }
    std::optional<LaneRange<T>> expected;
    T previous{};
    for (size_t i = 0; i < n; ++i) {
      if (mask && !((*mask)[i / 8] >> (i % 8) & 1)) continue;
      if (!expected) {
        expected = LaneRange<T>{lanes[i], lanes[i], true};
      } else {
        expected->minimum = std::min(expected->minimum, lanes[i]);
        expected->maximum = std::max(expected->maximum, lanes[i]);
        expected->sorted = expected->sorted && lanes[i] >= previous;
      }
      previous = lanes[i];
    }
    const std::optional<LaneRange<T>> range = valid_lane_range(std::span<const T>(lanes), as_mask(mask));
    ASSERT_EQ(range.has_value(), expected.has_value()) << "round " << round;
    if (!range) continue;
    EXPECT_EQ(range->minimum, expected->minimum) << "round " << round;
    EXPECT_EQ(range->maximum, expected->maximum) << "round " << round;
    EXPECT_EQ(range->sorted, expected->sorted) << "round " << round;
  }
}

TEST(ValidLaneRange, MatchesLaneByLaneModel) {
  std::mt19937_64 random(23);
  expect_range_matches_model<int64_t>(random);
  expect_range_matches_model<uint64_t>(random);
}

TEST(IntEncoders, PreconditionStops) {
  const std::vector<int64_t> long_block(2049, 1);
  const std::vector<int64_t> empty;
  EXPECT_EQ(stop_message([&] { encode_int_plain(long_block, std::nullopt); }),
            "assertion failed: lanes.len() <= BLOCK_LANES");
  EXPECT_EQ(stop_message([&] { encode_int_for(long_block, std::nullopt); }),
            "assertion failed: lanes.len() <= BLOCK_LANES");
  EXPECT_EQ(stop_message([&] { encode_int_rle(empty, std::nullopt); }),
            "assertion failed: !lanes.is_empty() && lanes.len() <= BLOCK_LANES");
  EXPECT_EQ(stop_message([&] { encode_int_dict(long_block, std::nullopt); }),
            "assertion failed: !lanes.is_empty() && lanes.len() <= BLOCK_LANES");
  // A mask with a null lane is copied whole behind the payload, so it must be a whole mask.
  const std::vector<uint8_t> short_mask = {0x01, 0x00};
  const std::vector<int64_t> lanes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Two bytes cover the nine lanes, and only lane 0 is valid, so the mask has to be stored and its
  // length is checked.
  EXPECT_NE(stop_message([&] { encode_int_plain(lanes, std::span<const uint8_t>(short_mask)); }).find("MASK_BYTES"),
            std::string::npos);
  // A mask that does not cover the lanes is a slice-bounds stop; one that covers them with every
  // lane valid is dropped, however short.
  const std::vector<uint8_t> one_byte = {0xFF};
  // One byte covers lanes 0 to 7; reading the bit of lane 8 needs a second one.
  EXPECT_NE(stop_message([&] { encode_int_plain(lanes, std::span<const uint8_t>(one_byte)); }).find("out of range"),
            std::string::npos);
  const std::vector<uint8_t> full = {0xFF, 0x01};
  CellRef cell = encode_int_plain(lanes, std::span<const uint8_t>(full));
  EXPECT_EQ(cell->payload_len, 72u);
  EXPECT_EQ(cell->attrs & HAS_NULLS, 0);
}

// --- Constant and sequence cells -----------------------------------------------------------------

TEST(ConstantCells, Encoders) {
  const double nan = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
  // 0.0 and -0.0 compare equal but differ in their bits, while a NaN is unequal to itself yet
  // counts as constant below: lanes are matched by bit pattern, not by floating-point equality.
  EXPECT_FALSE(encode_float_constant(std::vector<double>{0.0, -0.0}, std::nullopt));
  CellRef nan_cell = encode_float_constant(std::vector<double>(4, nan), std::nullopt);
  ASSERT_TRUE(nan_cell);
  // A NaN has no place in an ordering, so the cell gets no statistics, but identical lanes still
  // count as sorted.
  EXPECT_EQ(nan_cell->attrs, SORTED);
  EXPECT_EQ(nan_cell->inline_words[0], std::bit_cast<uint64_t>(nan));

  // A mask with every lane valid gives the same cell as no mask.
  const std::vector<uint8_t> all_valid(MASK_BYTES, 0xFF);
  CellRef floats = encode_float_constant(std::vector<double>(3, 2.5), std::span<const uint8_t>(all_valid));
  EXPECT_EQ(floats->attrs, SORTED | HAS_STATS);
  EXPECT_EQ(floats->payload_len, 0u);
  EXPECT_EQ(floats->payload, nullptr);
  EXPECT_EQ(floats->inline_words[2], std::bit_cast<uint64_t>(2.5));

  // No valid lane: the zero value, the mask as (or after) the payload, HAS_NULLS only.
  const std::vector<uint8_t> none_valid(MASK_BYTES, 0);
  const std::vector<double> float_lanes = {1.0, 2.0};
  const std::vector<std::string_view> str_lanes = {"x", "y"};
  const std::vector<uint8_t> bool_lanes = {1, 0};
  CellRef null_float = encode_float_constant(float_lanes, std::span<const uint8_t>(none_valid));
  CellRef null_str = encode_str_constant(str_lanes, std::span<const uint8_t>(none_valid));
  CellRef null_bool = encode_bool_constant(bool_lanes, std::span<const uint8_t>(none_valid));
  for (const CellRef* cell : {&null_float, &null_str, &null_bool}) {
    ASSERT_TRUE(*cell);
    EXPECT_EQ((*cell)->attrs, HAS_NULLS);
    EXPECT_EQ((*cell)->payload_len, MASK_BYTES);
    // The zero shows that values under null lanes do not reach the cell: 1.0 would leave its bits
    // here, "x" a length of 1 and the first bool a 1.
    EXPECT_EQ((*cell)->inline_words[0], 0u);
  }

  // Str statistics are the 8-byte word, when the string has one.
  struct StrCase {
    std::string text;
    std::optional<uint64_t> word;
  };
  // Only the first two have a word. "ninebytes" is one byte too long, and the last string holds a
  // zero byte, which survives only because the length 3 is given; a plain literal would end at it.
  const StrCase str_cases[] = {
      {"abc", 0x6162630000000000ull},
      {"", 0},
      {"ninebytes", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const StrCase& c : str_cases) {
    const std::vector<std::string_view> lanes(3, c.text);
    CellRef cell = encode_str_constant(lanes, std::nullopt);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->inline_words[0], c.text.size());
    EXPECT_EQ(cell->payload_len, c.text.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(cell->payload), c.text.size()), c.text);
    EXPECT_EQ(cell->attrs, c.word ? SORTED | HAS_STATS : SORTED);
    if (c.word) { EXPECT_EQ(cell->inline_words[2], *c.word); }
  }
  EXPECT_FALSE(encode_str_constant(std::vector<std::string_view>{"ab", "abc"}, std::nullopt));

  // Nulls around one string: its bytes, then the mask.
  std::vector<bool> valid(4, true);
  valid[1] = false;
  const std::vector<uint8_t> mask = mask_of_valid(valid);
  CellRef masked = encode_str_constant(std::vector<std::string_view>{"abc", "zz", "abc", "abc"}, std::span<const uint8_t>(mask));
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->payload_len, 3 + MASK_BYTES);
  EXPECT_EQ(masked->attrs, SORTED | HAS_STATS | HAS_NULLS);

  // Empty blocks without a mask.
  CellRef empty_float = encode_float_constant({}, std::nullopt);
  EXPECT_EQ(empty_float->lanes, 0u);
  // An empty block gets the flags of the zero value; the bool cell below has neither SORTED nor
  // statistics.
  EXPECT_EQ(empty_float->attrs, SORTED | HAS_STATS);
  CellRef empty_str = encode_str_constant({}, std::nullopt);
  EXPECT_EQ(empty_str->attrs, SORTED | HAS_STATS);
  EXPECT_EQ(empty_str->inline_words[2], 0u);
  CellRef empty_bool = encode_bool_constant({}, std::nullopt);
  EXPECT_EQ(empty_bool->attrs, 0);
  EXPECT_EQ(empty_bool->inline_words[0], 0u);
}

TEST(ConstantCells, Makers) {
  // Constants store one value for the whole cell, so 10000 lanes are fine here. The null maker is
  // bound to BLOCK_LANES: its mask of 256 bytes has 2048 bits.
  CellRef ints = make_int_constant(-3, 10000);
  EXPECT_EQ(ints->encoding, Encoding::Constant);
  EXPECT_EQ(ints->lanes, 10000u);
  EXPECT_EQ(ints->payload, nullptr);
  EXPECT_EQ(ints->attrs, SORTED | HAS_STATS);
  EXPECT_EQ(stats_of(ints.get()), (Stats{-3, -3}));

  // Mind the argument order: the int maker takes value then length, the float maker length then
  // value.
  CellRef floats = make_float_constant(5000, std::nan(""));
  EXPECT_EQ(floats->lanes, 5000u);
  EXPECT_EQ(floats->attrs, SORTED);

  CellRef bools = make_bool_constant(true, 3);
  EXPECT_EQ(bools->kind, Kind::Bool);
  EXPECT_EQ(bools->inline_words[0], 1u);
  EXPECT_EQ(bools->attrs, 0);

  CellRef nulls = make_null_constant(Kind::Str, 2048);
  EXPECT_EQ(nulls->kind, Kind::Str);
  EXPECT_EQ(nulls->attrs, HAS_NULLS);
  ASSERT_EQ(nulls->payload_len, MASK_BYTES);
  EXPECT_EQ(std::count(nulls->payload, nulls->payload + MASK_BYTES, 0), 256);

  struct SequenceCase {
    int64_t start, step;
    uint64_t n;
    Stats stats;
    bool sorted;
  };
  // The first row is 10, 8, 6, 4, 2, so its extremes are 2 and 10. A single lane has its start as
  // both extremes. In the last row I64_MAX + 1 wraps to I64_MIN, so the statistics span the whole
  // signed range.
  const SequenceCase sequences[] = {
      {10, -2, 5, {2, 10}, false},
      {10, 3, 1, {10, 10}, true},
      {I64_MAX, 1, 2, {I64_MIN, I64_MAX}, true},  // the last lane wraps
  };
  for (const SequenceCase& c : sequences) {
    CellRef cell = make_sequence_cell(c.start, c.step, c.n);
    EXPECT_EQ(cell->encoding, Encoding::Sequence);
    EXPECT_EQ(stats_of(cell.get()), c.stats);
    EXPECT_EQ((cell->attrs & SORTED) != 0, c.sorted);
  }

  EXPECT_EQ(stop_message([] { make_null_constant(Kind::Int, 2049); }), "assertion failed: n <= BLOCK_LANES");
  EXPECT_EQ(stop_message([] { make_null_constant(Kind::Int, 0); }), "assertion failed: n >= 1");
  EXPECT_EQ(stop_message([] { make_int_constant(1, 0); }), "assertion failed: len >= 1");
  EXPECT_EQ(stop_message([] { make_float_constant(0, 1.0); }), "assertion failed: len >= 1");
  EXPECT_EQ(stop_message([] { make_sequence_cell(0, 1, 0); }), "assertion failed: len >= 1");
}

TEST(IntEncoders, StatisticsOnlyOnUniqueCells) {
  const std::vector<int64_t> lanes = {4, 1};
  // adopt takes over the reference that make_plain_cell returns. The copy in second then adds an
  // owner, and statistics may only be written while a cell has a single one, since the other would
  // see its cell change.
  CellRef cell = CellRef::adopt(make_plain_cell(Kind::Int, {reinterpret_cast<const uint8_t*>(lanes.data()), 16}, 2));
  CellRef second = cell;
  EXPECT_EQ(stop_message([&] { set_int_stats(cell.get(), lanes, std::nullopt); }),
            "assertion failed: self.is_unique()");
  // Dropping the second reference makes the cell unique again, and the same call goes through.
  second.reset();
  set_int_stats(cell.get(), lanes, std::nullopt);
  EXPECT_EQ(stats_of(cell.get()), (Stats{1, 4}));
  EXPECT_EQ(cell->attrs, HAS_STATS);
}

}  // namespace
}  // namespace tarvik
