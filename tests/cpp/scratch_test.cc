/*
 * Exercises the routines that unpack one leaf (a borrowed cell or a scalar form such as a
 * constant, sequence or null) into arrays owned by the caller, and the comparison and range
 * helpers built around them. A test builds a cell by hand or through the encoders, keeps its
 * CellRef alive, wraps the raw pointer with Leaf::of_cell and hands the leaf to a visitor, which
 * fills the value array and a 256-byte validity mask and returns whether nulls are present. The
 * 64-bit visitor leaf_into_int serves as the reference against which the narrow form and the
 * direct comparison are checked. Arrays are often reused between calls on purpose, so leftovers
 * from an earlier leaf would show up as failures. Expected stops are turned into text by
 * stop_message and compared with the exact message.
 */
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decode.h"
#include "encoded_cells.h"
#include "encode.h"
#include "encode_scalar.h"
#include "lane_values.h"
#include "mask.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using BlockBytes = BlockVector<uint8_t>;
using Ints = BlockVector<int64_t>;
using testing::append_pod;
using testing::cell_from;
using testing::I64_MAX;
using testing::I64_MIN;
using testing::make_delta;
using testing::make_for;
using testing::make_plain_ints;
using testing::make_rle;

// Pads the bitmap with zero bytes to a full mask's length, so lanes beyond the given bytes read as
// false: {0x05} with 8 lanes sets lanes 0 and 2 and clears the rest. The padding also fixes where
// reading past the end begins, at byte 256.
CellRef make_bool_bits(const BlockBytes& bitmap, uint64_t lanes) {
  BlockBytes payload = bitmap;
  payload.resize(MASK_BYTES, 0);
  return cell_from(Kind::Bool, Encoding::BoolBits, lanes, payload);
}

// A 256-byte mask whose lanes are valid unless listed.
BlockBytes mask_without(std::initializer_list<size_t> null_lanes) {
  // One bit per lane, lowest bit first: listing lane 2 turns byte 0 from 0xFF into 0xFB.
  BlockBytes mask(MASK_BYTES, 0xFF);
  for (size_t lane : null_lanes) set_null(mask, lane);
  return mask;
}

// Starts from empty arrays and drops both the mask and the null flag. The result has as many
// values as the visitor produced, which for Rle can differ from `lanes`.
Ints leaf_ints(const Leaf& leaf, uint64_t lanes) {
  Ints values;
  BlockBytes mask;
  leaf_into_int(leaf, lanes, values, mask);
  return values;
}

// Lane i of the array the width tag names, widened.
uint64_t narrow_lane(const NarrowInts& narrow, NarrowWidth width, size_t i) {
  // The arrays not named by the tag may hold lanes of an earlier leaf, so the tag must come from
  // the same visit as the lanes. at() throws if the named array is shorter than i + 1.
  switch (width) {
    case NarrowWidth::Lanes8: return narrow.lanes8.at(i);
    case NarrowWidth::Lanes16: return narrow.lanes16.at(i);
    case NarrowWidth::Lanes32: return narrow.lanes32.at(i);
    // The 8-byte lanes are signed; the cast to unsigned keeps their bits, so callers can add the
    // base modulo 2^64 without signed overflow.
    case NarrowWidth::Lanes64: return static_cast<uint64_t>(narrow.lanes64.at(i));
  }
  return 0;
}

// --- Calling convention --------------------------------------------------------------------------

TEST(LeafVisitors, ArraysAreOverwrittenAndKeepTheirCapacity) {
  const CellRef cell = make_plain_ints({1, 2, 3});
  // Both arrays start larger than needed and filled with other values: the visit has to shrink
  // 5000 lanes to 3 and 512 mask bytes to 256, leaving no 9 or 7 behind.
  Ints values(5000, 9);
  BlockBytes mask(512, 7);
  EXPECT_FALSE(leaf_into_int(Leaf::of_cell(cell.get()), 3, values, mask));
  EXPECT_EQ(values, (Ints{1, 2, 3}));
  EXPECT_GE(values.capacity(), 5000u);
  EXPECT_EQ(mask, BlockBytes(MASK_BYTES, 0xFF));

  // A mask array of capacity 300 is written in place; one of capacity 0 grows to 256 bytes.
  BlockBytes roomy;
  roomy.reserve(300);
  // Taken before the visit, so an equal pointer afterwards shows that the reserved buffer was used
  // and not replaced.
  const uint8_t* before = roomy.data();
  BlockVector<double> floats;
  EXPECT_TRUE(leaf_into_float(Leaf::null(), 0, floats, roomy));
  EXPECT_EQ(roomy.data(), before);
  EXPECT_EQ(roomy, BlockBytes(MASK_BYTES, 0));  // a null leaf of 0 lanes still writes a zero mask
  EXPECT_TRUE(floats.empty());
  BlockBytes empty;
  BlockVector<uint8_t> bools;
  leaf_into_bool(Leaf::bool_constant(true), 4, bools, empty);
  EXPECT_EQ(empty.size(), MASK_BYTES);
  EXPECT_EQ(bools, (BlockBytes{1, 1, 1, 1}));
}

TEST(LeafVisitors, MaskComesFromTheTrailerOnlyWhenThePayloadHoldsOne) {
  // A 3-lane cell whose trailer clears lane 2: the mask is the trailer, byte 0 without bit 2.
  const BlockBytes trailer = mask_without({2});
  // The trailer makes the payload 24 bytes of lanes followed by 256 bytes of mask.
  const CellRef masked = make_plain_ints({4, 5, 6}, trailer);
  Ints values;
  BlockBytes mask;
  EXPECT_TRUE(leaf_into_int(Leaf::of_cell(masked.get()), 3, values, mask));
  EXPECT_EQ(mask, trailer);
  EXPECT_EQ(mask[0] & 0x04, 0);

  // HAS_NULLS over a payload shorter than a mask reads as all valid.
  CellRef short_payload = make_plain_ints({4, 5, 6});
  // Three lanes take 24 bytes, fewer than the 256 of a mask, so the flag alone must not make the
  // visitor look for a trailer.
  short_payload->attrs |= HAS_NULLS;
  // `mask` still holds the trailer of the previous visit with lane 2 cleared; the all-ones check
  // below therefore also shows that it was rewritten.
  EXPECT_FALSE(leaf_into_int(Leaf::of_cell(short_payload.get()), 3, values, mask));
  EXPECT_EQ(mask, BlockBytes(MASK_BYTES, 0xFF));
  EXPECT_EQ(values, (Ints{4, 5, 6}));
}

TEST(LeafVisitors, StopMessages) {
  const CellRef sym8 = cell_from(Kind::Str, Encoding::Sym8, 1, BlockBytes(8, 0));
  const CellRef bool_bits = make_bool_bits({0x05}, 8);
  const CellRef plain = make_plain_ints({1});
  const CellRef float_dict = cell_from(Kind::Float, Encoding::Dict, 1, BlockBytes{0});
  CellRef bad_encoding = make_plain_ints({1});
  // Writes a raw tag through a byte reference, because no enumerator gives this value. The
  // visitors have to stop on it instead of falling through their switch.
  reinterpret_cast<uint8_t&>(bad_encoding->encoding) = 13;
  const CellRef str_constant = cell_from(Kind::Str, Encoding::Constant, 2, BlockBytes{'a'});

  Ints ints;
  BlockBytes bytes;
  BlockVector<double> floats;
  NarrowInts narrow;
  BlockBytes mask;
  // These wrappers share the arrays by reference and ask for one lane. The returned text is what
  // the visitor stopped with, so one table can cover four visitors with different output types.
  const auto into_int = [&](Leaf leaf) { return stop_message([&] { leaf_into_int(leaf, 1, ints, mask); }); };
  const auto into_bool = [&](Leaf leaf) { return stop_message([&] { leaf_into_bool(leaf, 1, bytes, mask); }); };
  const auto into_float = [&](Leaf leaf) { return stop_message([&] { leaf_into_float(leaf, 1, floats, mask); }); };
  const auto into_narrow = [&](Leaf leaf) {
    return stop_message([&] { leaf_into_int_narrow(leaf, 1, narrow, mask); });
  };

  struct Case {
    std::string got;
    std::string expected;
  };
  // The visitor calls run while this table is being built, so the bad tag has to be in place
  // before this point. Scalar leaves of the wrong type are refused by kind, while cells are
  // refused by encoding: the Float cell with Dict reports "not implemented", not a mismatch. For
  // BoolBits the narrow visitor gives the message of leaf_into_int, not one with its own name.
  const Case cases[] = {
      {into_int(Leaf::float_constant(1.0)), "kind mismatch in leaf_into_int"},
      {into_int(Leaf::bool_constant(true)), "kind mismatch in leaf_into_int"},
      {into_bool(Leaf::str_constant(str_constant.get())), "kind mismatch in leaf_into_bool"},
      {into_bool(Leaf::int_constant(1)), "kind mismatch in leaf_into_bool"},
      {into_float(Leaf::int_constant(1)), "kind mismatch in leaf_into_float"},
      {into_float(Leaf::sequence(1, 1)), "kind mismatch in leaf_into_float"},
      {into_narrow(Leaf::float_constant(1.0)), "kind mismatch in leaf_into_int_narrow"},
      {into_narrow(Leaf::str_constant(str_constant.get())), "kind mismatch in leaf_into_int_narrow"},
      {into_int(Leaf::of_cell(sym8.get())), "not implemented: leaf_into_int for Sym8"},
      {into_int(Leaf::of_cell(bool_bits.get())), "not implemented: leaf_into_int for BoolBits"},
      {into_narrow(Leaf::of_cell(bool_bits.get())), "not implemented: leaf_into_int for BoolBits"},
      {into_bool(Leaf::of_cell(plain.get())), "not implemented: leaf_into_bool for Plain"},
      {into_float(Leaf::of_cell(float_dict.get())), "not implemented: leaf_into_float for Dict"},
      {into_int(Leaf::of_cell(bad_encoding.get())), "valid encoding"},
      {into_bool(Leaf::of_cell(bad_encoding.get())), "valid encoding"},
      {into_float(Leaf::of_cell(bad_encoding.get())), "valid encoding"},
      {into_narrow(Leaf::of_cell(bad_encoding.get())), "valid encoding"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
  // Puts an ordinary tag back before the handle goes out of scope and releases the cell.
  reinterpret_cast<uint8_t&>(bad_encoding->encoding) = 0;
}

TEST(LeafVisitors, SteadyStateVisitsOfPlainConstantAndSequenceDoNotAllocate) {
  std::vector<int64_t> source(2048);
  // Scattered values below 1000003, so the block is neither constant nor a sequence.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int64_t>(i * 7919 % 1000003);
  const CellRef plain = make_plain_ints(source);
  const CellRef constant = make_int_constant(42, 2048);
  const CellRef sequence = make_sequence_cell(5, 3, 2048);
  // Reuses the integer payload as doubles. The numbers are meaningless, but this test looks at
  // addresses and counters, not at values.
  const CellRef float_plain = CellRef::adopt(make_plain_cell(Kind::Float, {plain->payload, plain->payload_len}, 2048));
  const CellRef float_constant = make_float_constant(2048, -0.5);
  const CellRef bool_constant = make_bool_constant(true, 2048);
  // These leaves borrow from the handles above, which must live until the last round.
  const Leaf int_leaves[] = {Leaf::of_cell(plain.get()), Leaf::of_cell(constant.get()),
                             Leaf::of_cell(sequence.get()), Leaf::int_constant(3), Leaf::sequence(1, 2)};

  Ints ints;
  BlockVector<double> floats;
  BlockBytes bools;
  NarrowInts narrow;
  BlockBytes mask;
  // The same leaves in the same order with the same lane count, so a later round can't need more
  // room than the first one did.
  const auto visit_all = [&] {
    for (const Leaf& leaf : int_leaves) {
      leaf_into_int(leaf, 2048, ints, mask);
      leaf_into_int_narrow(leaf, 2048, narrow, mask);
    }
    leaf_into_float(Leaf::of_cell(float_plain.get()), 2048, floats, mask);
    leaf_into_float(Leaf::of_cell(float_constant.get()), 2048, floats, mask);
    leaf_into_bool(Leaf::of_cell(bool_constant.get()), 2048, bools, mask);
  };
  visit_all();  // warm-up: the arrays reach their largest size
  const void* addresses[] = {ints.data(), floats.data(), bools.data(), mask.data(), narrow.lanes8.data(),
                             narrow.lanes16.data(), narrow.lanes64.data()};
  // Read after the warm-up, since the first round is allowed to allocate.
  const BlockCacheStats before = block_cache_stats();
  for (int round = 0; round < 3; ++round) visit_all();
  const BlockCacheStats after = block_cache_stats();
  const void* again[] = {ints.data(), floats.data(), bools.data(), mask.data(), narrow.lanes8.data(),
                         narrow.lanes16.data(), narrow.lanes64.data()};
  // Equal addresses show that these arrays did not move. The counters below add what addresses
  // can't show: a temporary block taken and given back within one visit.
  EXPECT_TRUE(std::equal(std::begin(addresses), std::end(addresses), std::begin(again)));
  EXPECT_EQ(before.counts, after.counts);
  EXPECT_EQ(before.system_mallocs, after.system_mallocs);
  EXPECT_EQ(before.system_memaligns, after.system_memaligns);
}

// --- Values of every leaf form ---------------------------------------------------------------------

TEST(LeafIntoInt, EveryEncodingAndLeafForm) {
  const CellRef child = make_plain_ints({11, 22, 33});
  // The payload bytes are codes into the child's values: 2, 0, 0, 1 over {11, 22, 33} read as 33,
  // 11, 11, 22.
  CellRef dict = cell_from(Kind::Int, Encoding::Dict, 4, BlockBytes{2, 0, 0, 1});
  // retain_cell takes a further reference, so `child` stays usable here and for the second Dict
  // cell further down.
  set_inline_child(dict.get(), retain_cell(child.get()));

  struct Case {
    const char* name;
    Leaf leaf;
    uint64_t lanes;
    Ints expected;
  };
  // Arguments are base, bit width and offsets: -100 + 0, -100 + 7 and -100 + 5 give -100, -93 and
  // -95. With width 0 there are no packed bits and each lane equals the base.
  const CellRef for_cell = make_for(-100, 3, {0, 7, 5});
  const CellRef for_zero = make_for(-100, 0, {0, 0});
  // A Delta cell has one lane more than it has packed steps. With first value 10 and minimum step
  // -2, the packed 0, 3, 1 mean steps of -2, +1 and -1, so the lanes are 10, 8, 9, 8; without
  // steps only the first value remains.
  const CellRef delta = make_delta(10, -2, 2, {0, 3, 1});
  const CellRef delta_one = make_delta(10, -2, 2, {});
  // Pairs of value and run length. The empty run of 9 adds no lane, and the five lanes come from
  // the runs, even when the caller asks for one.
  const CellRef rle = make_rle({{7, 2}, {9, 0}, {-1, 3}});
  const CellRef seq_zero_step = make_sequence_cell(5, 0, 2048);
  // One step past I64_MAX must wrap to I64_MIN, as unsigned addition does.
  const CellRef seq_wraps = make_sequence_cell(I64_MAX, 1, 2);
  const CellRef constant = make_int_constant(-4, 3);
  const Case cases[] = {
      {"For", Leaf::of_cell(for_cell.get()), 3, {-100, -93, -95}},
      {"For width 0", Leaf::of_cell(for_zero.get()), 2, {-100, -100}},
      {"Delta", Leaf::of_cell(delta.get()), 4, {10, 8, 9, 8}},
      {"Delta of one lane", Leaf::of_cell(delta_one.get()), 1, {10}},
      {"Dict", Leaf::of_cell(dict.get()), 4, {33, 11, 11, 22}},
      {"Rle ignores lanes", Leaf::of_cell(rle.get()), 1, {7, 7, -1, -1, -1}},
      {"Sequence wraps", Leaf::of_cell(seq_wraps.get()), 2, {I64_MAX, I64_MIN}},
      {"Constant", Leaf::of_cell(constant.get()), 3, {-4, -4, -4}},
      {"tag 1", Leaf::int_constant(9), 2, {9, 9}},
      {"tag 5", Leaf::sequence(10, -3), 4, {10, 7, 4, 1}},
      {"tag 6", Leaf::null(), 3, {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(leaf_ints(c.leaf, c.lanes), c.expected) << c.name;
  EXPECT_EQ(leaf_ints(Leaf::of_cell(seq_zero_step.get()), 2048), Ints(2048, 5));

  // A Dict code past the child's values, and Rle payloads of 3 bytes or with zero runs.
  CellRef bad_code = cell_from(Kind::Int, Encoding::Dict, 1, BlockBytes{3});
  set_inline_child(bad_code.get(), retain_cell(child.get()));
  EXPECT_EQ(stop_message([&] { leaf_ints(Leaf::of_cell(bad_code.get()), 1); }),
            "index out of bounds: the len is 3 but the index is 3");
  // The run count takes four bytes, so a payload of three stops at the count itself. Four zero
  // bytes are a valid count of no runs and give an empty result.
  const CellRef rle_short = cell_from(Kind::Int, Encoding::Rle, 1, BlockBytes{1, 0, 0});
  EXPECT_EQ(stop_message([&] { leaf_ints(Leaf::of_cell(rle_short.get()), 1); }),
            "range end index 4 out of range for slice of length 3");
  const CellRef rle_empty = cell_from(Kind::Int, Encoding::Rle, 1, BlockBytes{0, 0, 0, 0});
  EXPECT_TRUE(leaf_ints(Leaf::of_cell(rle_empty.get()), 1).empty());
  const RleRuns no_runs = decode_rle_runs(rle_empty.get());
  EXPECT_TRUE(no_runs.values.empty() && no_runs.ends.empty() && no_runs.total == 0);
}

TEST(LeafVisitors, PiecesOfLongColumnsReadAsTheirRows) {
  BlockPieces pieces;
  Ints values;
  BlockBytes mask;
  const CellRef sequence = make_sequence_cell(10, -3, 5000);
  // 5000 rows split into pieces of 2048, 2048 and 904 lanes.
  split_vector_blocks(sequence.get(), pieces);
  ASSERT_EQ(pieces.size(), 3u);
  for (const Block& piece : pieces) {
    leaf_into_int(leaf_of(piece), piece.lanes, values, mask);
    ASSERT_EQ(values.size(), piece.lanes);
    for (uint64_t i = 0; i < piece.lanes; ++i) {
      // The expected value is computed from the row in the whole column, not from the lane in the
      // piece: lane 0 of the second piece is row 2048 and must read 10 - 3 * 2048 = -6134. A piece
      // that restarted the sequence would fail here.
      ASSERT_EQ(values[i], 10 - 3 * static_cast<int64_t>(piece.row_offset + i));
    }
  }
  BlockBytes bools;
  const CellRef constant = make_bool_constant(true, 5000);
  // The same vector is filled again, so `pieces` now describes the constant column.
  split_vector_blocks(constant.get(), pieces);
  const Block& last = pieces.back();
  EXPECT_FALSE(leaf_into_bool(leaf_of(last), last.lanes, bools, mask));
  // The last piece holds 5000 - 2 * 2048 = 904 lanes.
  EXPECT_EQ(bools, BlockBytes(904, 1));
}

TEST(LeafIntoInt, DamagedPayloadsStopInsteadOfReadingPastThem) {
  // The first three payloads are cut short: For needs a 16-byte header, Delta a 24-byte one, and
  // three Plain lanes take 24 bytes. The range ends in the expected messages are these sizes.
  const CellRef short_for = cell_from(Kind::Int, Encoding::For, 1, BlockBytes(8, 0));
  const CellRef short_delta = cell_from(Kind::Int, Encoding::Delta, 2, BlockBytes(16, 0));
  const CellRef short_plain = cell_from(Kind::Int, Encoding::Plain, 3, BlockBytes(16, 0));
  // Claims two runs but carries one. The count and its filler take 8 bytes and a run takes 16, so
  // two runs end at byte 8 + 2 * 16 = 40 while the payload stops at 24.
  const CellRef run_past_payload = [] {
    BlockBytes payload;
    append_pod(payload, uint32_t{2});
    append_pod(payload, uint32_t{0});
    append_pod(payload, int64_t{1});
    append_pod(payload, uint64_t{1});
    return cell_from(Kind::Int, Encoding::Rle, 2, payload);
  }();
  // Run lengths beyond a block would otherwise make the visitor allocate without bound.
  const CellRef huge_run = make_rle({{1, uint64_t{1} << 40}});
  // Byte 8 of a For payload holds the bit width. The 24 bytes cover the whole header, so the width
  // of 65 is what stops the visitor, not a missing byte.
  const CellRef wide_for = [] {
    BlockBytes payload(24, 0);
    payload[8] = 65;
    return cell_from(Kind::Int, Encoding::For, 1, payload);
  }();
  EXPECT_EQ(stop_message([&] { leaf_ints(Leaf::of_cell(short_for.get()), 1); }),
            "range end index 16 out of range for slice of length 8");
  EXPECT_EQ(stop_message([&] { leaf_ints(Leaf::of_cell(short_delta.get()), 2); }),
            "range end index 24 out of range for slice of length 16");
  EXPECT_EQ(stop_message([&] { leaf_ints(Leaf::of_cell(short_plain.get()), 3); }),
            "range end index 24 out of range for slice of length 16");
  EXPECT_EQ(stop_message([&] { leaf_ints(Leaf::of_cell(run_past_payload.get()), 2); }),
            "range end index 40 out of range for slice of length 24");
  EXPECT_EQ(stop_message([&] { leaf_ints(Leaf::of_cell(huge_run.get()), 2048); }),
            "assertion failed: rle_end <= BLOCK_LANES");
  EXPECT_EQ(stop_message([&] { leaf_ints(Leaf::of_cell(wide_for.get()), 1); }),
            "internal error: entered unreachable code: widths are 1..=64");
}

TEST(DecodeRleRuns, KeepsRunsAsRuns) {
  const CellRef rle = make_rle({{7, 2}, {9, 0}, {-1, 3}});
  const RleRuns runs = decode_rle_runs(rle.get());
  EXPECT_EQ(runs.values, (Ints{7, 9, -1}));
  // Ends are running totals: 2, then 2 + 0, then 2 + 3. An empty run is kept and repeats the end
  // before it, so users of `ends` must accept equal neighbours.
  EXPECT_EQ(runs.ends, (BlockVector<uint32_t>{2, 2, 5}));
  EXPECT_EQ(runs.total, 5u);
}

TEST(LeafIntoBoolAndFloat, EveryEncodingAndLeafForm) {
  BlockBytes bools;
  BlockBytes mask;
  CellRef constant_two = make_bool_constant(true, 3);
  // A stored word other than 0 or 1 still has to come out as the byte 1, since the output lanes
  // are compared as whole bytes.
  constant_two->inline_words[0] = 2;
  leaf_into_bool(Leaf::of_cell(constant_two.get()), 3, bools, mask);
  EXPECT_EQ(bools, (BlockBytes{1, 1, 1}));
  // Bits 0 and 2 of the first byte are lanes 0 and 2; bit 7 of the second byte is lane 8 + 7 = 15.
  const CellRef bits = make_bool_bits({0b00000101, 0x80}, 16);
  leaf_into_bool(Leaf::of_cell(bits.get()), 16, bools, mask);
  EXPECT_EQ(bools, (BlockBytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Lane 2048 would be in byte 2048 / 8 = 256, the first one past the padded bitmap.
  EXPECT_EQ(stop_message([&] { leaf_into_bool(Leaf::of_cell(bits.get()), 2049, bools, mask); }),
            "index out of bounds: the len is 256 but the index is 256");
  EXPECT_TRUE(leaf_into_bool(Leaf::null(), 2, bools, mask));
  EXPECT_EQ(bools, (BlockBytes{0, 0}));

  BlockVector<double> floats;
  const CellRef negative_zero = make_float_constant(2, -0.0);
  leaf_into_float(Leaf::of_cell(negative_zero.get()), 2, floats, mask);
  ASSERT_EQ(floats.size(), 2u);
  // -0.0 equals 0.0 under ==, so the sign has to be looked at directly.
  EXPECT_TRUE(std::signbit(floats[0]) && std::signbit(floats[1]));
  // A NaN never equals itself, so the check compares bit patterns; it also shows that the payload
  // bits survive the copy unchanged.
  const uint64_t nan_bits = 0x7ff80000deadbeefull;
  const double values[] = {std::bit_cast<double>(nan_bits), -0.0, 1.5};
  const CellRef plain =
      CellRef::adopt(make_plain_cell(Kind::Float, {reinterpret_cast<const uint8_t*>(values), sizeof values}, 3));
  leaf_into_float(Leaf::of_cell(plain.get()), 3, floats, mask);
  ASSERT_EQ(floats.size(), 3u);
  EXPECT_EQ(std::bit_cast<uint64_t>(floats[0]), nan_bits);
  EXPECT_EQ(std::bit_cast<uint64_t>(floats[1]), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(floats[2], 1.5);
  leaf_into_float(Leaf::float_constant(2.25), 2, floats, mask);
  EXPECT_EQ(floats, (BlockVector<double>{2.25, 2.25}));
  EXPECT_TRUE(leaf_into_float(Leaf::null(), 1, floats, mask));
  // The previous visit left 2.25 here. The filler of a null lane must not come out as -0.0.
  EXPECT_FALSE(std::signbit(floats[0]));
}

// --- Round trip through the encoders ---------------------------------------------------------------

// Blocks whose shapes make the chooser pick each integer encoding in turn.
std::vector<int64_t> random_int_block(std::mt19937_64& rng, int shape, size_t n) {
  std::vector<int64_t> lanes(n);
  int64_t running = static_cast<int64_t>(rng() % 1000) - 500;
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case 0: lanes[i] = 77; break;                                               // Constant
      case 1: lanes[i] = 3 - static_cast<int64_t>(i) * 5; break;                  // Sequence
      case 2: lanes[i] = static_cast<int64_t>(rng() % 1000) - 10000; break;       // For
      // Steps run from 1000003 to 1000007, so after subtracting the smallest they fit in 3 bits,
      // while the values of a full block spread over about two billion and would need 31-bit
      // offsets.
      case 3: running += static_cast<int64_t>(rng() % 5) + 1000003; lanes[i] = running; break;  // Delta
      // The value changes once in 300 lanes, which gives seven runs in a block of 2048.
      case 4: lanes[i] = static_cast<int64_t>(i / 300) * 1000000007; break;       // Rle
      // Three distinct values that lie trillions apart: short codes are cheap where offsets from a
      // base would be wide.
      case 5: lanes[i] = static_cast<int64_t>(rng() % 3) * 4000000000000LL; break;  // Dict
      default: lanes[i] = static_cast<int64_t>(rng()); break;                     // Plain
    }
  }
  return lanes;
}

TEST(LeafVisitors, IntBlocksRoundTripThroughTheChooser) {
  std::mt19937_64 rng(1234);
  std::set<Encoding> seen;
  Ints values;
  NarrowInts narrow;
  BlockBytes mask;
  for (int round = 0; round < 140; ++round) {
    const int shape = round % 7;
    // The first seven rounds give each shape a block of 2048 lanes; later ones draw a size from 1
    // to 2048.
    const size_t n = round < 7 ? 2048 : 1 + rng() % 2048;
    const std::vector<int64_t> lanes = random_int_block(rng, shape, n);
    BlockBytes block_mask(MASK_BYTES, 0xFF);
    // The shape repeats every 7 rounds, nulls every 3 and the Date kind every 2. These periods
    // share no factor, so 42 rounds meet every combination, and 140 rounds are enough for that.
    const bool with_nulls = round % 3 == 2;
    if (with_nulls) {
      // Lane 0 is null in each of these blocks, which covers encoders that start from the first
      // lane. The stride is drawn again after each null.
      for (size_t i = 0; i < n; i += 1 + rng() % 50) set_null(block_mask, i);
    }
    const BlockMask given = with_nulls ? BlockMask(block_mask) : std::nullopt;
    CellRef cell = choose_int_encoding(lanes, given);
    if (round % 2 == 1) set_cell_kind(cell.get(), Kind::Date);  // visitors never read the kind
    seen.insert(cell->encoding);
    SCOPED_TRACE("round " + std::to_string(round) + " " + std::string(encoding_name(cell->encoding)));

    const Leaf leaf = Leaf::of_cell(cell.get());
    const bool has_nulls = leaf_into_int(leaf, n, values, mask);
    ASSERT_EQ(values.size(), n);
    // The returned flag must agree with whether the cell itself carries a mask, not with what this
    // test passed to the encoder.
    EXPECT_EQ(has_nulls, cell_mask(cell.get()) != nullptr);
    for (size_t i = 0; i < n; ++i) {
      // The value stored under a null lane isn't part of the round trip, so it isn't compared.
      if (has_nulls && !is_valid(mask, i)) continue;
      ASSERT_EQ(values[i], lanes[i]) << "lane " << i;
    }

    const NarrowResult result = leaf_into_int_narrow(leaf, n, narrow, mask);
    EXPECT_EQ(result.has_nulls, has_nulls);
    for (size_t i = 0; i < n; ++i) {
      if (has_nulls && !is_valid(mask, i)) continue;
      const uint64_t offset = narrow_lane(narrow, result.width, i);
      // Adding in unsigned arithmetic keeps a negative base well defined: offset 25 with base
      // -10000 gives -9975.
      ASSERT_EQ(static_cast<int64_t>(offset + static_cast<uint64_t>(narrow.base)), lanes[i]) << "lane " << i;
    }
  }
  // Guards the coverage of this test: if the chooser stopped picking one of these encodings for
  // the shapes above, the loop would still pass but this check would not.
  const std::set<Encoding> all = {Encoding::Plain, Encoding::Constant, Encoding::Sequence, Encoding::For,
                                  Encoding::Delta, Encoding::Dict,     Encoding::Rle};
  EXPECT_EQ(seen, all);
}

TEST(LeafVisitors, BoolAndFloatBlocksRoundTrip) {
  std::mt19937_64 rng(99);
  BlockBytes mask;
  for (int round = 0; round < 20; ++round) {
    const size_t n = 1 + rng() % 2048;
    BlockBytes block_mask(MASK_BYTES, 0xFF);
    // Odd rounds have exactly one null, placed within the n lanes; even rounds pass no mask at
    // all.
    if (round % 2 == 1) set_null(block_mask, rng() % n);
    const BlockMask given = round % 2 == 1 ? BlockMask(block_mask) : std::nullopt;

    std::vector<double> floats(n);
    for (double& value : floats) value = std::bit_cast<double>(rng());  // any bits, NaN payloads too
    floats[0] = -0.0;
    CellRef float_cell = encode_float_constant(floats, given);
    // The constant encoder gives back an empty handle when the lanes aren't all alike, and the
    // plain one takes over. A block of one lane is the -0.0 set above and can take the constant
    // path.
    if (!float_cell) float_cell = encode_float_plain(floats, given);
    BlockVector<double> float_values;
    EXPECT_EQ(leaf_into_float(Leaf::of_cell(float_cell.get()), n, float_values, mask), round % 2 == 1);
    ASSERT_EQ(float_values.size(), n);
    for (size_t i = 0; i < n; ++i) {
      if (round % 2 == 1 && !is_valid(block_mask, i)) continue;
      ASSERT_EQ(std::bit_cast<uint64_t>(float_values[i]), std::bit_cast<uint64_t>(floats[i])) << "lane " << i;
    }

    std::vector<uint8_t> bits(n);
    // In rounds divisible by 4 all lanes are 1, so the constant encoder gets its turn. Those
    // rounds are even and therefore have no nulls.
    for (uint8_t& bit : bits) bit = round % 4 == 0 ? 1 : rng() % 2;
    CellRef bool_cell = encode_bool_constant(bits, given);
    if (!bool_cell) bool_cell = encode_bool_bits(bits, given);
    BlockBytes bool_values;
    EXPECT_EQ(leaf_into_bool(Leaf::of_cell(bool_cell.get()), n, bool_values, mask), round % 2 == 1);
    for (size_t i = 0; i < n; ++i) {
      if (round % 2 == 1 && !is_valid(block_mask, i)) continue;
      // at() makes a result with too few lanes throw here, as the size isn't checked separately.
      ASSERT_EQ(bool_values.at(i), bits[i]) << "lane " << i;
    }
  }
}

// --- Narrow leaves -----------------------------------------------------------------------------------

TEST(LeafIntoIntNarrow, ForWidthsPickTheirLaneArrays) {
  struct Case {
    uint32_t width;
    NarrowWidth expected;
  };
  // Widths on both sides of the limits 8, 16 and 32, plus the extremes 0 and 64.
  const Case cases[] = {{0, NarrowWidth::Lanes8},   {8, NarrowWidth::Lanes8},   {9, NarrowWidth::Lanes16},
                        {16, NarrowWidth::Lanes16}, {17, NarrowWidth::Lanes32}, {32, NarrowWidth::Lanes32},
                        {33, NarrowWidth::Lanes64}, {64, NarrowWidth::Lanes64}};
  NarrowInts narrow;
  BlockBytes mask;
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    const uint64_t top = width_mask(c.width);
    // Covers the smallest and largest offsets of the width and one with mixed bits. The last is
    // masked because with width 0 the value 1 could not be packed.
    const std::vector<uint64_t> offsets = {0, top, top / 3, 1 & top};
    const int64_t base = -1000;
    const CellRef cell = make_for(base, c.width, offsets);
    const NarrowResult result = leaf_into_int_narrow(Leaf::of_cell(cell.get()), offsets.size(), narrow, mask);
    EXPECT_EQ(result.width, c.expected);
    EXPECT_FALSE(result.has_nulls);
    // Up to width 32 the lanes hold bare offsets and the base is reported beside them. From 33 on
    // the base is already added to the lanes and must be 0, or the reader would add it twice:
    // offset 0 is then stored as -1000.
    EXPECT_EQ(narrow.base, c.width >= 33 ? 0 : base);
    for (size_t i = 0; i < offsets.size(); ++i) {
      const uint64_t expected = c.width >= 33 ? offsets[i] + static_cast<uint64_t>(base) : offsets[i];
      EXPECT_EQ(narrow_lane(narrow, result.width, i), expected);
    }
  }
  // A width-3 block after a width-40 one: the old 8-byte lanes stay, the tag says which to read.
  EXPECT_EQ(narrow.lanes64.size(), 4u);
  const CellRef narrow_block = make_for(5, 3, {1, 2});
  EXPECT_EQ(leaf_into_int_narrow(Leaf::of_cell(narrow_block.get()), 2, narrow, mask).width, NarrowWidth::Lanes8);
  EXPECT_EQ(narrow.lanes64.size(), 4u);
  EXPECT_EQ(narrow.lanes8, (BlockBytes{1, 2}));
}

// For cells of every width, with and without a mask trailer: the tagged lanes plus the base give
// the packed values (the width band picks the array; 8-byte lanes carry the base already), and
// agree with the flat visitor, mask included.
TEST(LeafIntoIntNarrow, ForCellsOfEveryWidthGiveTheirValues) {
  std::mt19937_64 rng(8);
  // Nulls at the first lane, on both sides of a 32-lane boundary and far into the block.
  const BlockBytes trailer = mask_without({0, 31, 32, 1000});
  NarrowInts narrow;
  BlockBytes mask;
  for (uint32_t width = 0; width <= 64; ++width) {
    const NarrowWidth band = width <= 8    ? NarrowWidth::Lanes8
                             : width <= 16 ? NarrowWidth::Lanes16
                             : width <= 32 ? NarrowWidth::Lanes32
                                           : NarrowWidth::Lanes64;
    // Counts just below, at and just above 32, then a larger multiple, an uneven one and the end
    // of a full block, so that leftover lanes after whole groups are covered.
    for (size_t count : {1, 31, 32, 33, 64, 100, 2047, 2048}) {
      for (bool with_mask : {false, true}) {
        SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count) + (with_mask ? " masked" : ""));
        std::vector<uint64_t> offsets(count);
        for (uint64_t& offset : offsets) offset = rng() & width_mask(width);
        // Any 64-bit base is allowed, so base + offset may wrap. The checks below therefore add as
        // unsigned and compare modulo 2^64.
        const auto base = static_cast<int64_t>(rng());
        const CellRef cell = make_for(base, width, offsets, with_mask ? std::optional(std::span(trailer)) : std::nullopt);
        const Leaf leaf = Leaf::of_cell(cell.get());
        const NarrowResult result = leaf_into_int_narrow(leaf, count, narrow, mask);
        ASSERT_EQ(result.width, band);
        ASSERT_EQ(result.has_nulls, with_mask);
        ASSERT_EQ(narrow.base, band == NarrowWidth::Lanes64 ? 0 : base);
        // The trailer is copied whole, including cleared bits for lanes beyond `count`; with one
        // lane the bit of lane 1000 is still expected to be clear.
        ASSERT_EQ(mask, with_mask ? trailer : BlockBytes(MASK_BYTES, 0xFF));
        const Ints flat = leaf_ints(leaf, count);
        for (size_t i = 0; i < count; ++i) {
          const uint64_t value = narrow_lane(narrow, result.width, i) + static_cast<uint64_t>(narrow.base);
          ASSERT_EQ(value, static_cast<uint64_t>(base) + offsets[i]) << "lane " << i;
          ASSERT_EQ(static_cast<int64_t>(value), flat[i]) << "lane " << i;
        }
      }
    }
  }
}

TEST(LeafIntoIntNarrow, ConstantsNullsAndSequences) {
  NarrowInts narrow;
  BlockBytes mask;
  NarrowResult result = leaf_into_int_narrow(Leaf::int_constant(7), 100, narrow, mask);
  EXPECT_EQ(result.width, NarrowWidth::Lanes8);
  EXPECT_FALSE(result.has_nulls);
  // A constant needs no offsets: the lanes are 100 zero bytes and the base carries the 7.
  EXPECT_EQ(narrow.lanes8, BlockBytes(100, 0));
  EXPECT_EQ(narrow.base, 7);
  result = leaf_into_int_narrow(Leaf::null(), 5, narrow, mask);
  EXPECT_TRUE(result.has_nulls);
  EXPECT_EQ(narrow.lanes8, BlockBytes(5, 0));
  // The base of 7 left by the previous call has to be reset, because readers add it to null lanes
  // as well.
  EXPECT_EQ(narrow.base, 0);
  EXPECT_EQ(mask, BlockBytes(MASK_BYTES, 0));

  struct Case {
    int64_t start;
    int64_t step;
    uint64_t n;
    NarrowWidth width;
    int64_t base;
  };
  // The width follows from the distance between first and last value, and the base is the smaller
  // of the two. 256 lanes with step 256 span 255 * 256 = 65280 and fit 16 bits; one more lane
  // reaches 65536 and needs the next array. 8-byte lanes hold complete values, so their base is 0.
  // A sequence of no lanes keeps its start as base.
  const Case cases[] = {
      {10, -3, 4, NarrowWidth::Lanes8, 1},
      {0, 256, 256, NarrowWidth::Lanes16, 0},  // span 65,280
      {0, 256, 257, NarrowWidth::Lanes32, 0},  // span 65,536
      {-5, 1, 0, NarrowWidth::Lanes8, -5},
      {I64_MAX - 10, 1, 20, NarrowWidth::Lanes64, 0},  // the end leaves the 64-bit range
      {0, int64_t{1} << 31, 3, NarrowWidth::Lanes64, 0},  // span 2^32
      {I64_MIN, 1, 2048, NarrowWidth::Lanes16, I64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " step " + std::to_string(c.step) + " n " + std::to_string(c.n));
    // The cell is built with at least one lane, while the visitor is still asked for c.n. For the
    // empty case this shows that the argument sets the size, not the cell's own count.
    const CellRef cell = make_sequence_cell(c.start, c.step, std::max<uint64_t>(c.n, 1));
    for (const Leaf& leaf : {Leaf::sequence(c.start, c.step), Leaf::of_cell(cell.get())}) {
      result = leaf_into_int_narrow(leaf, c.n, narrow, mask);
      EXPECT_EQ(result.width, c.width);
      EXPECT_FALSE(result.has_nulls);
      EXPECT_EQ(narrow.base, c.base);
      for (uint64_t i = 0; i < c.n; ++i) {
        // Computed modulo 2^64, which also gives the right expectation for the sequence that runs
        // past I64_MAX.
        const uint64_t expected = static_cast<uint64_t>(c.start) + i * static_cast<uint64_t>(c.step);
        ASSERT_EQ(narrow_lane(narrow, result.width, i) + static_cast<uint64_t>(narrow.base), expected) << "lane " << i;
      }
    }
  }
  leaf_into_int_narrow(Leaf::sequence(10, -3), 4, narrow, mask);
  // In a falling sequence the last value, 1, is the base, so the offsets fall from 9 to 0.
  EXPECT_EQ(narrow.lanes8, (BlockBytes{9, 6, 3, 0}));
}

// --- Comparison with a constant ----------------------------------------------------------------------

// The generic answer: decode the leaf to 64-bit lanes and compare each.
BlockBytes compare_by_decoding(CmpOp op, const Leaf& leaf, uint64_t lanes, int64_t constant, bool& has_nulls, BlockBytes& mask) {
  Ints values;
  has_nulls = leaf_into_int(leaf, lanes, values, mask);
  BlockBytes out;
  // Null lanes are compared too, using the filler the decoder leaves there. A faster path must
  // therefore give the same bytes even where the mask says null. The output has one byte per
  // decoded value, which can be fewer than `lanes`.
  for (int64_t value : values) out.push_back(compare_i64(op, value, constant));
  return out;
}

TEST(CompareIntLeafWithConst, AgreesWithDecodeThenCompare) {
  std::mt19937_64 rng(42);
  // The leaf borrows the cell owned by the handle next to it. When the vector grows, the handles
  // move but the cells stay where they are, so the leaves remain valid.
  struct Subject {
    std::string name;
    CellRef cell;  // empty for scalar leaves
    Leaf leaf;
    uint64_t lanes;
    std::vector<int64_t> pivots;  // base, and for For cells base + 2^width
  };
  std::vector<Subject> subjects;
  const auto add_cell = [&](std::string name, CellRef cell, std::vector<int64_t> pivots) {
    // The leaf and the lane count are read before the handle is moved into the list; afterwards
    // `cell` would be empty.
    const Leaf leaf = Leaf::of_cell(cell.get());
    const uint64_t lanes = cell->lanes;
    subjects.push_back({std::move(name), std::move(cell), leaf, lanes, std::move(pivots)});
  };
  const BlockBytes trailer = mask_without({0, 5, 100});
  // The constant just inside and just outside the frame [base, base + 2^width), where it exists.
  const auto saturated = [](__int128 value) {
    // Frame ends are computed in 128 bits because base + 2^64 doesn't fit in 64, and are then
    // clamped to the nearest representable constant.
    return static_cast<int64_t>(std::clamp<__int128>(value, I64_MIN, I64_MAX));
  };
  for (uint32_t width = 0; width <= 64; ++width) {
    // Near the top of the range few widths qualify: I64_MAX - 7 allows up to width 3, whose
    // largest value is exactly I64_MAX. Width 64 passes the check below for I64_MIN alone.
    for (int64_t base : {int64_t{-100}, I64_MIN, I64_MAX - 7}) {
      // A real block's values never wrap: base + 2^width - 1 stays within 64 bits.
      if (static_cast<__int128>(base) + (static_cast<__int128>(1) << width) - 1 > I64_MAX) continue;
      const size_t n = 1 + rng() % 300;
      std::vector<uint64_t> offsets(n);
      for (uint64_t& offset : offsets) offset = rng() & width_mask(width);
      const int64_t frame_end = saturated(static_cast<__int128>(base) + (static_cast<__int128>(1) << width));
      // The trailer's highest null is lane 100, which exists only when n is above 100; smaller
      // blocks go without a mask.
      const std::optional<std::span<const uint8_t>> mask = n > 100 ? std::optional(std::span(trailer)) : std::nullopt;
      add_cell("For w" + std::to_string(width), make_for(base, width, offsets, mask),
               {base, static_cast<int64_t>(static_cast<uint64_t>(base) + offsets[0]), frame_end});
    }
  }
  // Delta cells of every width, first values and steps anywhere (rebuilt values may wrap), with
  // packed areas of exactly their size.
  for (uint32_t width = 0; width <= 64; ++width) {
    // From 0 to 199 steps, so these cells have between 1 and 200 lanes.
    std::vector<uint64_t> steps(rng() % 200);
    for (uint64_t& step : steps) step = rng() & width_mask(width);
    const auto first = static_cast<int64_t>(rng());
    // The random shift spreads the minimum step over all magnitudes, from a single bit to the full
    // 64, where it may be negative.
    const auto min_step = static_cast<int64_t>(rng() >> (rng() % 64));
    const CellRef cell = make_delta(first, min_step, width, steps);
    // back() needs at least one value, which a Delta cell has through its first lane even without
    // steps.
    const int64_t last = leaf_ints(Leaf::of_cell(cell.get()), cell->lanes).back();
    add_cell("Delta w" + std::to_string(width), cell, {first, last});
  }
  std::vector<uint64_t> deltas(700);
  for (uint64_t& delta : deltas) delta = rng() & 0xFFFF;
  add_cell("Delta", make_delta(-5, 3, 16, deltas), {-5, 0, 1000});
  // Ten lanes rising by one: the third is I64_MAX and the fourth is I64_MIN. The lanes are then
  // not in ascending order, so a shortcut that relies on the two ends would answer wrongly.
  add_cell("Delta that wraps", make_delta(I64_MAX - 2, 1, 0, std::vector<uint64_t>(9, 0)), {I64_MAX, 0, I64_MIN + 2});
  add_cell("Delta of one lane", make_delta(40, 0, 0, {}), {40});
  add_cell("Rle with an empty run", make_rle({{5, 3}, {6, 0}, {9, 2}, {-3, 40}}), {5, 6, 7, 9, -3});
  // The cell says one lane, but its run count is zero, so the expected output is empty and `out`
  // must be cleared.
  add_cell("Rle without runs", cell_from(Kind::Int, Encoding::Rle, 1, BlockBytes(8, 0)), {0});
  std::vector<int64_t> plain(333);
  for (int64_t& value : plain) value = static_cast<int64_t>(rng());
  add_cell("Plain", make_plain_ints(plain, trailer), {plain[0], plain[7]});
  add_cell("Constant", make_int_constant(77, 2048), {77});
  add_cell("Constant with nulls", cell_from(Kind::Int, Encoding::Constant, 10, BlockBytes{}, trailer), {0});
  // The last value is -1000 + 7 * 2047 = 13329, and 13330 is the first constant above the whole
  // sequence.
  add_cell("Sequence", make_sequence_cell(-1000, 7, 2048), {-1000, 0, 13329, 13330});
  add_cell("Dict", choose_int_encoding(std::vector<int64_t>{1, I64_MIN, I64_MAX, 1, 1}, std::nullopt), {1});
  // If the chooser picked something else for these five values, the Dict path would go untested
  // without notice.
  ASSERT_EQ(subjects.back().cell->encoding, Encoding::Dict);
  subjects.push_back({"integer constant", {}, Leaf::int_constant(5), 100, {5}});
  subjects.push_back({"sequence piece", {}, Leaf::sequence(I64_MIN + 3, 99), 2048, {I64_MIN + 3}});
  subjects.push_back({"long sequence piece", {}, Leaf::sequence(0, int64_t{1} << 40), 2048, {0}});
  subjects.push_back({"null", {}, Leaf::null(), 17, {0}});

  NarrowInts scratch;
  BlockBytes mask;
  // Shared by all subjects and started too long and filled with 9, so a leftover length or byte
  // makes the comparison fail.
  BlockBytes out(5000, 9);
  for (const Subject& subject : subjects) {
    std::vector<int64_t> constants = {I64_MIN, I64_MIN + 1, I64_MAX - 1, I64_MAX, static_cast<int64_t>(rng())};
    for (int64_t pivot : subject.pivots) {
      for (int64_t delta : {-1, 0, 1}) {
        int64_t constant;
        // Takes the pivot and its two neighbours, where the answer of an ordering test can flip. A
        // neighbour outside the 64-bit range is skipped.
        if (!__builtin_add_overflow(pivot, delta, &constant)) constants.push_back(constant);
      }
    }
    for (int64_t constant : constants) {
      // The six operators have the codes 0 to 5, in the order Eq, Ne, Lt, Le, Gt, Ge.
      for (uint8_t code = 0; code < 6; ++code) {
        const auto op = static_cast<CmpOp>(code);
        SCOPED_TRACE(subject.name + " op " + std::to_string(code) + " constant " + std::to_string(constant));
        bool expected_nulls = false;
        BlockBytes expected_mask;
        const BlockBytes expected = compare_by_decoding(op, subject.leaf, subject.lanes, constant, expected_nulls, expected_mask);
        const bool has_nulls = compare_int_leaf_with_const(op, subject.leaf, subject.lanes, constant, scratch, mask, out);
        ASSERT_EQ(out, expected);
        ASSERT_EQ(has_nulls, expected_nulls);
        ASSERT_EQ(mask, expected_mask);
      }
    }
  }
}

// Width 64 with base -2^63 and constant 0 (threshold 2^63): the offsets compare unsigned, which is
// the signed order of the values -1, 0, 1 and -2^63 + 5.
TEST(CompareIntLeafWithConst, WidthSixtyFourFromTheBottomOfTheRange) {
  const uint64_t half = uint64_t{1} << 63;
  // Added to the base these offsets give -1, 0, 1 and -2^63 + 5. A signed comparison of the
  // offsets would put 2^63 below 2^63 - 1 and so report that -1 is not less than 0.
  const CellRef cell = make_for(I64_MIN, 64, {half - 1, half, half + 1, 5});
  NarrowInts scratch;
  BlockBytes mask;
  BlockBytes out;
  //                       Eq            Ne            Lt            Le            Gt            Ge
  const BlockBytes expected[] = {{0, 1, 0, 0}, {1, 0, 1, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}, {0, 0, 1, 0}, {0, 1, 1, 0}};
  for (uint8_t code = 0; code < 6; ++code) {
    compare_int_leaf_with_const(static_cast<CmpOp>(code), Leaf::of_cell(cell.get()), 4, 0, scratch, mask, out);
    EXPECT_EQ(out, expected[code]) << "op " << int(code);
  }
}

TEST(CompareIntLeafWithConst, ForFrameMissesAreAnsweredFromTheHeader) {
  // Base 100, width 3, 2048 lanes, but no packed byte at all: a constant outside [100, 108)
  // must be answered without reading the packed area.
  BlockBytes payload;
  // The header takes 16 bytes: the base in the first eight, the width in byte 8 and zeros after
  // it. Ending there leaves the packed area empty.
  append_pod(payload, int64_t{100});
  payload.push_back(3);
  payload.resize(16, 0);
  const CellRef cut = cell_from(Kind::Int, Encoding::For, 2048, payload);
  NarrowInts scratch;
  BlockBytes mask;
  BlockBytes out;
  const uint8_t below[] = {0, 1, 0, 0, 1, 1};  // constant 50: every value lies above it
  // The frame excludes its end: the largest value with width 3 is 100 + 7 = 107, so 108 is the
  // nearest constant above it. Both tables are indexed by operator code.
  const uint8_t above[] = {0, 1, 1, 1, 0, 0};  // constant 108 = base + 2^3
  for (uint8_t code = 0; code < 6; ++code) {
    const auto op = static_cast<CmpOp>(code);
    EXPECT_FALSE(compare_int_leaf_with_const(op, Leaf::of_cell(cut.get()), 2048, 50, scratch, mask, out));
    EXPECT_EQ(out, BlockBytes(2048, below[code]));
    compare_int_leaf_with_const(op, Leaf::of_cell(cut.get()), 2048, 108, scratch, mask, out);
    EXPECT_EQ(out, BlockBytes(2048, above[code]));
  }
  // Constant 107 lies in the frame and needs the offsets, which are missing.
  EXPECT_EQ(stop_message([&] {
              compare_int_leaf_with_const(CmpOp::Eq, Leaf::of_cell(cut.get()), 2048, 107, scratch, mask, out);
            }),
            "range start index 1 out of range for slice of length 0");
}

TEST(CompareIntLeafWithConst, RleLtAndNullLeaf) {
  const CellRef rle = make_rle({{5, 3}, {9, 2}});
  NarrowInts scratch;
  BlockBytes mask;
  BlockBytes out;
  // The runs decode to 5, 5, 5, 9, 9, and the answer for a run is repeated over its length.
  EXPECT_FALSE(compare_int_leaf_with_const(CmpOp::Lt, Leaf::of_cell(rle.get()), 5, 7, scratch, mask, out));
  EXPECT_EQ(out, (BlockBytes{1, 1, 1, 0, 0}));
  // Null lanes are answered as if they held 0, and 0 >= -2 gives 1. The bytes alone would look
  // like matches, so a user has to apply the all-zero mask as well.
  EXPECT_TRUE(compare_int_leaf_with_const(CmpOp::Ge, Leaf::null(), 4, -2, scratch, mask, out));
  EXPECT_EQ(out, BlockBytes(4, 1));
  EXPECT_EQ(mask, BlockBytes(MASK_BYTES, 0));
  EXPECT_FALSE(compare_int_leaf_with_const(CmpOp::Lt, Leaf::int_constant(5), 3, 7, scratch, mask, out));
  EXPECT_EQ(out, BlockBytes(3, 1));
}

TEST(IntLeafValueRange, SettlesWholeBlocks) {
  const CellRef with_stats = make_plain_ints({3, 9, 5});
  set_int_stats(with_stats.get(), std::vector<int64_t>{3, 9, 5}, std::nullopt);
  const BlockBytes trailer = mask_without({1});
  CellRef with_nulls = make_plain_ints({3, 9, 5}, trailer);
  // The statistics are given the same mask as the cell. Even with them present, the table below
  // expects no range for a cell with nulls.
  set_int_stats(with_nulls.get(), std::vector<int64_t>{3, 9, 5}, std::span<const uint8_t>(trailer));
  const CellRef no_stats = make_plain_ints({3, 9, 5});

  struct Case {
    const char* name;
    Leaf leaf;
    uint64_t lanes;
    std::optional<std::pair<int64_t, int64_t>> range;
  };
  // A sequence gets its range from its two ends: 10, 7, 4, 1 gives 1 to 10. One that wraps, here
  // I64_MAX - 1, I64_MAX, I64_MIN, has no usable ends and must report no range.
  const Case cases[] = {
      {"integer constant", Leaf::int_constant(-4), 10, std::pair{-4, -4}},
      {"falling sequence", Leaf::sequence(10, -3), 4, std::pair{1, 10}},
      {"wrapping sequence", Leaf::sequence(I64_MAX - 1, 1), 3, std::nullopt},
      {"statistics", Leaf::of_cell(with_stats.get()), 3, std::pair{3, 9}},
      {"statistics with nulls", Leaf::of_cell(with_nulls.get()), 3, std::nullopt},
      {"no statistics", Leaf::of_cell(no_stats.get()), 3, std::nullopt},
      {"null", Leaf::null(), 3, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<IntRange> range = int_leaf_value_range(c.leaf, c.lanes);
    // Stops the test when only one side has a range, because the next line reads both.
    ASSERT_EQ(range.has_value(), c.range.has_value()) << c.name;
    if (range) { EXPECT_EQ(std::pair(range->min, range->max), *c.range) << c.name; }
  }

  struct Decision {
    CmpOp op;
    int64_t constant;
    std::optional<bool> answer;
  };
  // An answer is given when it holds for every value from 3 to 9; an empty one means the lanes
  // must be compared. `< 10` is true throughout, `> 9` is false throughout, and `< 9` holds for 3
  // but not for 9. An equality with 5, or with the end 3, stays open as other values are possible.
  const Decision decisions[] = {
      {CmpOp::Lt, 10, true},         {CmpOp::Lt, 9, std::nullopt}, {CmpOp::Le, 9, true},
      {CmpOp::Gt, 9, false},         {CmpOp::Ge, 3, true},         {CmpOp::Ge, 4, std::nullopt},
      {CmpOp::Eq, 5, std::nullopt},  {CmpOp::Eq, 2, false},        {CmpOp::Ne, 5, std::nullopt},
      {CmpOp::Ne, 10, true},         {CmpOp::Eq, 3, std::nullopt},
  };
  for (const Decision& d : decisions) {
    EXPECT_EQ(compare_over_range(d.op, IntRange{3, 9}, d.constant), d.answer)
        << static_cast<int>(d.op) << " " << d.constant;
  }
  // A range of one value is the case where equality with a constant inside it can be settled.
  EXPECT_EQ(compare_over_range(CmpOp::Eq, IntRange{4, 4}, 4), true);
  EXPECT_EQ(compare_over_range(CmpOp::Ne, IntRange{4, 4}, 4), false);
}

}  // namespace
}  // namespace tarvik
