/*
 * Exercises the column aggregates for count, sum, mean, min, max and first or last, along with the
 * packed-bit summing routines, against worked answers and slow lane-by-lane references. A test
 * builds a cell in a chosen encoding, calls the kernel, and reads the one-lane result through
 * small helpers that also check its shape. Integer references add in unsigned arithmetic so that
 * they wrap the way the kernels must. Float references repeat the required order of additions,
 * because results are compared exactly and a different order rounds differently. Malformed input
 * runs inside stop_message, where the text "<no stop>" means that the call returned normally.
 * Random tests use fixed seeds, so a failure repeats.
 */
#include "kernels/agg.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "agg_fixtures.h"
#include "column_fixtures.h"
#include "encoded_cells.h"
#include "lane_values.h"
#include "stop_message.h"
#include "strleaf.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::floats;
using testing::mask_with_lanes;
using testing::Fixture;
using testing::int_fixture;
using testing::make_delta;
using testing::make_for;
using testing::make_plain_ints;
using testing::make_rle;
using testing::Rows;
using testing::I64_MIN;
using testing::I64_MAX;

CellRef float_constant(size_t lanes, double value, std::optional<std::vector<uint8_t>> mask = std::nullopt) {
  std::vector<double> values(lanes, value);
  BlockMask block_mask;
  // The span points into the by-value mask parameter, which lives until the function returns, so
  // it is still valid while the encoder reads it.
  if (mask) block_mask = std::span<const uint8_t>(*mask);
  return encode_float_constant(values, block_mask);
}

// Unwraps a kernel result. An error is recorded as a test failure and yields an empty CellRef,
// because value() is taken only after ok() has been checked.
CellRef result_of(KernelResult<CellRef> result) {
  EXPECT_TRUE(result.ok());
  return result.ok() ? std::move(result).value() : CellRef();
}

// Reads the integer out of word 0 after checking that the kernel returned a one-lane Int constant.
// The checks make each count or sum test also a test of the result's form.
int64_t int_result(const CellRef& cell) {
  EXPECT_EQ(cell->kind, Kind::Int);
  EXPECT_EQ(cell->encoding, Encoding::Constant);
  EXPECT_EQ(cell->lanes, 1u);
  return static_cast<int64_t>(cell->inline_words[0]);
}

// The double is stored as raw bits in word 0, so it is cast bit by bit and not converted. A null
// result fails here; tests that expect null use is_null_float.
double constant_float(const CellRef& cell) {
  EXPECT_EQ(cell->kind, Kind::Float);
  EXPECT_EQ(cell->encoding, Encoding::Constant);
  EXPECT_EQ(cell->attrs & HAS_NULLS, 0);
  return std::bit_cast<double>(cell->inline_words[0]);
}

// A null needs both the HAS_NULLS flag and a mask with lane 0 clear. A flagged cell that has no
// mask does not pass, and the order of the tests keeps the mask from being read when it is absent.
bool is_null_float(const CellRef& cell) {
  return cell->kind == Kind::Float && cell->lanes == 1 && (cell->attrs & HAS_NULLS) && cell_mask(cell.get()) &&
         !is_valid({cell_mask(cell.get()), MASK_BYTES}, 0);
}

int64_t count_of(const Cell* column) { return int_result(result_of(count_column(column))); }
int64_t sum_of(const Cell* column) { return int_result(result_of(sum_column(column))); }
double fsum_of(const Cell* column) { return constant_float(result_of(sum_column(column))); }
double mean_of(const Cell* column) { return constant_float(result_of(mean_column(column))); }

TEST(CountColumn, CountsValidLanesOfEveryShape) {
  std::vector<uint8_t> wide(MASK_BYTES, 0xFF);  // 37 valid lanes among the first 100, more after
  // Clearing 13 bytes clears lanes 0 to 103, and the loop then sets lanes 0 to 36. The block has
  // 100 lanes, so the set bits from lane 104 onward lie outside it: the expected count is 2048 +
  // 37 = 2085, and a popcount of the whole mask would give more.
  std::memset(wide.data(), 0, 13);
  for (size_t lane = 0; lane < 37; ++lane) wide[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
  std::vector<int64_t> zeros(2048, 0);
  struct Case {
    const char* name;
    CellRef column;
    int64_t count;
  };
  // In the 13-lane case the mask also sets bit 13, one past the last lane 12, so the answer is 4
  // and not 5. A NaN counts as a valid value, and so does false in a Bool column.
  Case cases[] = {
      {"empty", CellRef::adopt(make_plain_cell(Kind::Int, {}, 0)), 0},
      {"null constant", make_null_constant(Kind::Str, 1), 0},
      {"long constant", make_int_constant(7, 5000), 5000},
      {"long sequence", make_sequence_cell(0, 3, 3000), 3000},
      {"bits after the lanes ignored",
       directory_of(Kind::Int, {make_plain_ints({zeros.begin(), zeros.end()}),
                                make_plain_ints(std::vector<int64_t>(100, 1), wide)},
                    true),
       2085},
      {"13 lanes", make_plain_ints(std::vector<int64_t>(13, 1), mask_with_lanes({0, 7, 8, 12, 13})), 4},
      {"NaN is valid", floats({std::nan(""), 1.0}), 2},
      {"Bool", make_bool_constant(false, 3000), 3000},
  };
  for (const Case& c : cases) EXPECT_EQ(count_of(c.column.get()), c.count) << c.name;

  const CellRef result = result_of(count_column(make_int_constant(1, 10).get()));
  EXPECT_EQ(result->attrs & (SORTED | HAS_STATS), SORTED | HAS_STATS);
  // Words 2 and 3 hold the smallest and largest value. With a single lane both equal the count
  // itself.
  EXPECT_EQ(result->inline_words[2], 10u);
  EXPECT_EQ(result->inline_words[3], 10u);
}

TEST(CountColumn, HasNullsWithoutAWholeMaskCountsEveryLane) {
  CellRef cell = make_plain_ints({1, 2, 3});
  // The flag is set by hand on a cell built without a mask. Count must then treat the lanes as
  // valid and return 3 instead of looking for mask bytes that are not there.
  cell->attrs |= HAS_NULLS;
  EXPECT_EQ(count_of(cell.get()), 3);
}

TEST(AggKernels, KindTests) {
  CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  CellRef text = testing::str_column({"a"});
  CellRef date = make_int_constant(3, 2);
  // Relabels an Int constant as Date. The stored words stay integers, so a kernel that looked only
  // at the storage would add them; the kind alone makes sum and mean refuse.
  set_cell_kind(date.get(), Kind::Date);
  CellRef flags = make_bool_constant(true, 2);
  // Count needs no arithmetic on values, so a Table is the one kind refused here, while sum and
  // mean also turn down Str, Date and Bool.
  EXPECT_EQ(count_column(table.get()).error(), KernelError::type());
  for (const Cell* column : {table.get(), text.get(), date.get(), flags.get()}) {
    EXPECT_EQ(sum_column(column).error(), KernelError::type());
    EXPECT_EQ(mean_column(column).error(), KernelError::type());
  }
  CellRef bad = make_int_constant(1, 1);
  for (uint8_t byte : {uint8_t{7}, uint8_t{200}}) {
    // Writes the raw byte straight into the kind field to make a value outside the valid kinds.
    // This must stop with a message, unlike a valid but unsupported kind, which comes back as a
    // type error.
    std::memcpy(&bad->kind, &byte, 1);
    EXPECT_EQ(stop_message([&] { (void)count_column(bad.get()); }), "valid kind");
    EXPECT_EQ(stop_message([&] { (void)sum_column(bad.get()); }), "valid kind");
    EXPECT_EQ(stop_message([&] { (void)mean_column(bad.get()); }), "valid kind");
  }
}

// Sum equals the wrapping sum of the valid rows and Count their number, in every integer encoding,
// over irregular blocks.
TEST(SumColumn, IntEncodingMatrixMatchesWrappingReference) {
  std::mt19937_64 random(43);
  Rows<int64_t> with_nulls;
  for (size_t row = 0; row < 3000; ++row) {
    if (row % 7 == 3) {
      with_nulls.push_back(std::nullopt);
    } else {
      with_nulls.push_back(static_cast<int64_t>(random() % 200) - 50);
    }
  }
  // The copy is taken before the extreme values go in. With both INT64_MIN and INT64_MAX in one
  // block the range would be 2^64 - 1 and the offsets would need all 64 bits.
  const Rows<int64_t> moderate = with_nulls;  // For blocks hold a range below 2^64
  // Row 10 was null (10 % 7 is 3) and becomes valid here. The three extremes sit side by side, so
  // the running total swings across the whole int64 range.
  with_nulls[10] = I64_MAX;
  with_nulls[11] = I64_MIN;
  with_nulls[12] = I64_MAX;
  Rows<int64_t> no_nulls;
  // Shifting right by one leaves at most 2^63 - 1, so the cast stays non-negative and multiplying
  // by -1 cannot overflow. The signs alternate by row.
  for (size_t row = 0; row < 3000; ++row) no_nulls.push_back(static_cast<int64_t>(random() >> 1) * (row % 2 ? 1 : -1));
  Rows<int64_t> climbing;  // near INT64_MAX, so the reference sum wraps
  // Each step adds at most 999, so 3000 rows climb by at most 2,997,000. That is below the
  // 5,000,000 of headroom: the values never overflow, while their sum does.
  int64_t value = I64_MAX - 5'000'000;
  for (size_t row = 0; row < 3000; ++row) climbing.push_back(value += static_cast<int64_t>(random() % 1000));
  Rows<int64_t> runs;
  // Values are 0 to 46, each repeated over 64 rows, with every fifth row null. This gives the
  // dictionary few distinct values to hold.
  for (size_t row = 0; row < 3000; ++row) runs.push_back(row % 5 == 0 ? std::nullopt : std::optional<int64_t>(row / 64));
  const std::vector<size_t> cuts = {5, 2048, 3, 700};

  struct Case {
    Fixture fixture;
    const Rows<int64_t>* rows;
  };
  const Case cases[] = {{Fixture::Plain, &with_nulls}, {Fixture::For, &moderate},   {Fixture::Dict, &runs},
                        {Fixture::Delta, &climbing},   {Fixture::For, &climbing},
                        {Fixture::Builder, &with_nulls}, {Fixture::Plain, &no_nulls}};
  for (const Case& c : cases) {
    // Signed overflow is undefined in C++, so the reference adds in uint64_t, where wrapping is
    // defined, and is cast back only for the comparison.
    uint64_t expected = 0;
    int64_t valid = 0;
    for (const auto& row : *c.rows) {
      if (!row) continue;
      expected += static_cast<uint64_t>(*row);
      ++valid;
    }
    SCOPED_TRACE(testing::fixture_name(c.fixture));
    const CellRef column = int_fixture(c.fixture, *c.rows, cuts);
    // Asserted, not merely expected, since the lines below dereference the cell.
    ASSERT_TRUE(column);
    EXPECT_EQ(sum_of(column.get()), static_cast<int64_t>(expected)) << testing::fixture_name(c.fixture);
    EXPECT_EQ(count_of(column.get()), valid) << testing::fixture_name(c.fixture);
  }
}

TEST(SumColumn, ClosedFormsAndHandBuiltCells) {
  std::vector<uint64_t> offsets(40);
  // Multiplying by a large odd constant, modulo 2^64, spreads the offsets over high and low bits
  // alike. Lane 0 gives offset 0.
  for (size_t lane = 0; lane < offsets.size(); ++lane) offsets[lane] = lane * 0x9E3779B97F4A7C15ull;
  auto masked_offsets = [&](uint32_t width) {
    std::vector<uint64_t> lanes(offsets);
    // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined. Width 0 gives
    // a mask of 0, so each offset becomes 0 and the lanes all equal the base.
    const uint64_t top = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    for (uint64_t& lane : lanes) lane &= top;
    return lanes;
  };
  // Adds the base again for each lane, so a kernel that computes base times lanes plus the offsets
  // must agree with it modulo 2^64.
  auto reference = [](int64_t base, const std::vector<uint64_t>& lanes) {
    uint64_t sum = 0;
    for (uint64_t lane : lanes) sum += static_cast<uint64_t>(base) + lane;
    return static_cast<int64_t>(sum);
  };
  for (uint32_t width : {0u, 1u, 5u, 63u, 64u}) {
    const std::vector<uint64_t> lanes = masked_offsets(width);
    EXPECT_EQ(sum_of(make_for(-77, width, lanes).get()), reference(-77, lanes)) << "For width " << width;
  }
  const auto lanes3 = mask_with_lanes({0, 2});
  // Lane 1 is null, so the base counts twice and not three times: (100 + 0) + (100 + 3) = 203.
  EXPECT_EQ(sum_of(make_for(100, 2, {0, 0, 3}, lanes3).get()), 203);

  // Delta: lanes 10, 12, 15 at width 3, an arithmetic run at width 0, a wrapping chain at width 64.
  EXPECT_EQ(sum_of(make_delta(10, 2, 3, {0, 1}).get()), 37);
  // Each lane is the one before it plus the step plus its stored difference. At width 0 the
  // differences are zero, and the lanes run 10, 6, 2, -2.
  EXPECT_EQ(sum_of(make_delta(10, -4, 0, {0, 0, 0}).get()), 10 + 6 + 2 - 2);
  // INT64_MAX plus 1 wraps to INT64_MIN, and adding all ones, which is -1, wraps back. The lanes
  // are MAX, MIN, MAX, and their wrapped sum is INT64_MAX - 1.
  EXPECT_EQ(sum_of(make_delta(I64_MAX, 0, 64, {1, ~uint64_t{0}}).get()),
            static_cast<int64_t>(static_cast<uint64_t>(I64_MAX) * 2 + static_cast<uint64_t>(I64_MIN)));

  struct Case {
    const char* name;
    CellRef column;
    int64_t sum;
  };
  // Spells out the 5000 lanes of the "long sequence" case, 7 + 3 × lane. Their sum is 35,000 +
  // 37,492,500 = 37,527,500, which the kernel must reach over more lanes than one block holds.
  std::vector<int64_t> mixed(5000);
  for (size_t lane = 0; lane < mixed.size(); ++lane) mixed[lane] = 7 + 3 * static_cast<int64_t>(lane);
  uint64_t long_sum = 0;
  for (int64_t value : mixed) long_sum += static_cast<uint64_t>(value);
  // The sequence from 5 by -2 is 5 + 3 + 1 = 9. The masked Rle keeps lane 0 from the first run and
  // lane 4 from the second, 5 - 1 = 4. In the Directory case the blocks give 4096 and, after
  // wrapping, 2 × INT64_MAX = -2, which shows that wrapping carries across blocks.
  Case cases[] = {
      {"empty", CellRef::adopt(make_plain_cell(Kind::Int, {}, 0)), 0},
      {"all null", make_null_constant(Kind::Int, 4), 0},
      {"sequence 5, -2", make_sequence_cell(5, -2, 3), 9},
      {"long sequence", make_sequence_cell(7, 3, 5000), static_cast<int64_t>(long_sum)},
      {"long constant", make_int_constant(-3, 5000), -15000},
      {"masked constant", int_fixture(Fixture::Constant, {4, std::nullopt, 4}, {}), 8},
      {"wraps", make_plain_ints({I64_MAX, 1}), I64_MIN},
      {"Rle", make_rle({{5, 3}, {-1, 2}}), 13},
      {"masked Rle", make_rle({{5, 3}, {-1, 2}}, mask_with_lanes({0, 4})), 4},
      {"Rle in a Directory", directory_of(Kind::Int, {make_rle({{2, 2048}}), make_rle({{I64_MAX, 2}})}), 4096 - 2},
  };
  for (const Case& c : cases) EXPECT_EQ(sum_of(c.column.get()), c.sum) << c.name;
}

// Rle blocks add value x valid lanes run by run: runs that start and end inside and across the
// mask's 64-lane words, a run of length 0, a random mask, against the lane-by-lane sum.
TEST(SumColumn, RleRunsAddTheirValidLanes) {
  std::mt19937_64 random(44);
  // The runs begin at lanes 0, 1, 63, 129, 129, 829 and 830. The second ends exactly at bit 62 of
  // the first mask word; the third takes bit 63, the whole next word and the first bit of the word
  // after that. The empty run at 129 must add nothing.
  const std::vector<std::pair<int64_t, uint64_t>> runs = {
      {I64_MAX, 1}, {-3, 62}, {I64_MIN, 66}, {9, 0}, {1'000'003, 700}, {-77, 1}, {5, 1218}};
  std::vector<uint8_t> mask(MASK_BYTES);
  for (uint8_t& byte : mask) byte = static_cast<uint8_t>(random());
  for (const bool masked : {false, true}) {
    uint64_t expected = 0;
    uint64_t lane = 0;
    for (const auto& [value, length] : runs) {
      // The loop advances the shared lane counter, so each run starts where the previous one ended
      // and a run of length 0 leaves the counter alone.
      for (uint64_t end = lane + length; lane < end; ++lane) {
        if (!masked || is_valid(mask, lane)) expected += static_cast<uint64_t>(value);
      }
    }
    // The run lengths must fill one block exactly. Editing one length means adjusting another, or
    // the cell no longer matches its runs.
    ASSERT_EQ(lane, BLOCK_LANES);
    const CellRef cell = masked ? make_rle(runs, std::span<const uint8_t>(mask)) : make_rle(runs);
    EXPECT_EQ(sum_of(cell.get()), static_cast<int64_t>(expected)) << (masked ? "masked" : "no mask");
  }
  CellRef short_runs = make_rle({{1, 2}});
  // The runs cover two lanes but the cell now claims three. Sum has to stop instead of returning a
  // total for the two lanes it can find.
  short_runs->lanes = 3;
  EXPECT_NE(stop_message([&] { (void)sum_column(short_runs.get()); }), "<no stop>");
}

TEST(SumColumn, DeltaWithAMaskSumsValidLanesAlongTheWholeChain) {
  // Lanes 5, 7, 9 with lane 0 null: 5 still starts the chain.
  BlockVector<uint8_t> payload;
  // The first value 5 and the step 2 take the first 16 bytes of the payload; the remaining 8 of
  // its 24 bytes stay zero.
  testing::append_pod(payload, int64_t{5});
  testing::append_pod(payload, int64_t{2});
  payload.resize(24, 0);
  payload.push_back(0);  // width 0: two differences, no packed bytes needed, one spare byte
  // Nulling lane 0 removes 5 from the total but not from the chain. Lanes 1 and 2 are still 5 + 2
  // = 7 and 7 + 2 = 9, which gives 16.
  const auto mask = mask_with_lanes({1, 2});
  payload.resize(24);
  const CellRef cell = testing::cell_from(Kind::Int, Encoding::Delta, 3, payload, std::span<const uint8_t>(mask));
  EXPECT_EQ(sum_of(cell.get()), 16);
}

TEST(SumColumn, FloatOrder) {
  struct Case {
    const char* name;
    CellRef column;
    double sum;
  };
  auto nine = mask_with_lanes({0, 1, 2, 3, 4, 5, 6, 7, 8});
  // Doubles near 1e16 are 2 apart, so in one block 1e16 + 1 rounds back to 1e16 twice, while a
  // separate block first forms 1 + 1 = 2, which then adds exactly. Ten unmasked lanes of a
  // constant give 10 × 0.1 = 1.0, but adding 0.1 ten times gives 0.9999999999999999. A masked
  // constant takes the adding path, so nine lanes give 0.8999999999999999.
  Case cases[] = {
      {"block sums", directory_of(Kind::Float, {floats({1e16}), floats({1.0, 1.0})}), 1e16 + 2},
      {"one block", floats({1e16, 1.0, 1.0}), 1e16},
      {"constant multiplies", float_constant(10, 0.1), 1.0},
      {"plain adds", floats(std::vector<double>(10, 0.1)), 0.9999999999999999},
      {"masked constant adds", float_constant(10, 0.1, nine), 0.8999999999999999},
      {"NaN in a null lane", floats({1.0, std::nan(""), 2.0}, mask_with_lanes({0, 2})), 3.0},
      {"all null", floats({1.0, 2.0}, mask_with_lanes({})), 0.0},
      {"empty", CellRef::adopt(make_plain_cell(Kind::Float, {}, 0)), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(fsum_of(c.column.get()), c.sum) << c.name;

  // Adding -0.0 to -0.0 keeps the minus sign, but a total that starts at +0.0 ends as +0.0. The
  // sign bit is tested because == treats the two zeros as equal.
  const double negative_zero = fsum_of(floats({-0.0, -0.0}).get());
  EXPECT_FALSE(std::signbit(negative_zero));

  const CellRef nan_sum = result_of(sum_column(floats({1.0, std::nan("")}).get()));
  EXPECT_TRUE(std::isnan(constant_float(nan_sum)));
  // A NaN has no place in an ordering, so it must not be recorded as a minimum or maximum.
  EXPECT_EQ(nan_sum->attrs & HAS_STATS, 0);
  const CellRef plain = result_of(sum_column(floats({1.5, 2.0}).get()));
  EXPECT_EQ(plain->attrs & (SORTED | HAS_STATS), SORTED | HAS_STATS);
}

TEST(SumColumn, CountValidF64Block) {
  FloatScratch scratch;
  // A block whose lanes are all null contributes a count of 0 and a sum of 0.0, whatever its
  // length.
  const Block null_block{BlockTag::Null, 0, 0, 0, 0, 7};
  const CountedSum none = count_valid_f64_block(null_block, 7, scratch);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.sum, 0.0);
  // The value travels as raw bits inside the block itself, with no cell behind it: 2048 × 0.5 =
  // 1024.
  const Block constant{BlockTag::FloatConstant, 0, std::bit_cast<uint64_t>(0.5), 0, 0, 2048};
  const CountedSum half = count_valid_f64_block(constant, 2048, scratch);
  EXPECT_EQ(half.count, 2048u);
  EXPECT_EQ(half.sum, 1024.0);
  const CellRef cell = floats({1.5, 99.0, 2.5}, mask_with_lanes({0, 2}));
  // The block holds the cell's address as a plain integer and owns nothing, so the CellRef above
  // has to stay alive until the call is done. The 99.0 in the null lane must not reach the sum.
  const Block leaf{BlockTag::Cell, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cell.get())), 0, 0, 3};
  const CountedSum two = count_valid_f64_block(leaf, 3, scratch);
  EXPECT_EQ(two.count, 2u);
  EXPECT_EQ(two.sum, 4.0);
}

// Every packed routine agrees with unpacking first and summing after, for every width and for
// counts around the batch size, with the packed bytes exactly as long as needed and followed by a
// mask trailer.
TEST(PackedSums, AgreeWithUnpackThenSum) {
  std::mt19937_64 random(40);
  for (uint32_t width : {0u, 1u, 3u, 5u, 8u, 20u, 24u, 25u, 33u, 56u, 57u, 63u, 64u}) {
    for (uint64_t n : {1u, 31u, 32u, 33u, 64u, 100u, 2048u}) {
      std::vector<uint64_t> values(n);
      const uint64_t top = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
      for (uint64_t& value : values) value = random() & top;
      BlockVector<uint8_t> packed = pack_bits(values, width);
      for (bool trailer : {false, true}) {
        BlockVector<uint8_t> bytes(packed);
        std::vector<uint8_t> mask(MASK_BYTES);
        for (uint8_t& byte : mask) byte = static_cast<uint8_t>(random());
        // With the trailer, random bytes directly follow the packed ones, so a wide load that
        // forgets to mask off extra bits changes the sum. Without it the span ends at the last
        // packed byte, which tests the tail handling near the end of the buffer.
        if (trailer) bytes.insert(bytes.end(), mask.begin(), mask.end());
        const std::span<const uint8_t> area(bytes.data(), bytes.size());
        const BlockVector<uint64_t> flat = unpack_bits_into_ints(packed, width, n);
        const std::string where = "w " + std::to_string(width) + " n " + std::to_string(n);

        uint64_t expected = 0;
        for (uint64_t value : flat) expected += value;
        // Starting from 5 and not 0 shows that the routine adds to the caller's total and does not
        // overwrite it.
        uint64_t sum = 5;
        unpack_for_into_sum(area, width, n, sum);
        EXPECT_EQ(sum, expected + 5) << where;

        // Chains of any lanes, of small lanes (whose mean adds whole batches exactly), and of lanes
        // whose float sum passes 2^53, above and below zero, part of the way along (it then adds lane
        // by lane, rounding).
        const uint64_t near_limit = (uint64_t{1} << 53) / 1500;
        const std::pair<uint64_t, uint64_t> chains[] = {
            {random(), random()}, {random() % 2001 - 1000, random() % 7 - 3}, {near_limit, 1}, {-near_limit, -uint64_t{9}}};
        for (const auto& [first, step] : chains) {
          // The first lane is stored outside the packed bits, so the totals start with it and
          // difference j produces lane j + 1.
          uint64_t running = first;
          uint64_t chain = first;
          uint64_t masked = is_valid(mask, 0) ? first : 0;
          uint64_t valid = is_valid(mask, 0) ? 1 : 0;
          double mean_sum = static_cast<double>(static_cast<int64_t>(first));
          // The first lane uses one of the block's 2048 places, leaving room for at most 2047
          // differences. That also keeps the index j + 1 inside the mask.
          const uint64_t m = std::min<uint64_t>(n, 2047);
          for (uint64_t j = 0; j < m; ++j) {
            running += step + flat[j];
            chain += running;
            // The mean reference adds converted lanes strictly in order. Once the total passes
            // 2^53 the additions round, so the exact comparison below holds only if the routine
            // rounds at the same points.
            mean_sum = static_cast<double>(static_cast<int64_t>(running)) + mean_sum;
            if (is_valid(mask, j + 1)) {
              masked += running;
              ++valid;
            }
          }
          // The state carries the current lane value, the step and the total. The caller puts the
          // first lane in both the value and the total, since the routine adds just the lanes made
          // from differences.
          DeltaSumState delta{first, step, first};
          unpack_delta_into_sum(area, width, m, delta);
          EXPECT_EQ(delta.sum, chain) << where;
          EXPECT_EQ(delta.running, running) << where;
          // Masked state starts at lane 1, with lane 0 already counted by the caller if its bit is
          // set. A null lane is left out of sum and valid, but still moves the running value.
          DeltaMaskedSumState with_mask{first, step, mask, 1, is_valid(mask, 0) ? first : 0, is_valid(mask, 0) ? 1u : 0u};
          unpack_delta_into_sum_masked(area, width, m, with_mask);
          EXPECT_EQ(with_mask.sum, masked) << where;
          EXPECT_EQ(with_mask.valid, valid) << where;
          // The lane index ends one past the last lane consumed, so a further call with the same
          // state would look up the right mask bits.
          EXPECT_EQ(with_mask.lane, m + 1) << where;
          DeltaMeanState mean{first, step, static_cast<double>(static_cast<int64_t>(first))};
          unpack_delta_into_mean(area, width, m, mean);
          EXPECT_EQ(mean.sum, mean_sum) << where;
          EXPECT_EQ(mean.running, running) << where;
        }
      }
    }
  }
  // A width above 64 fits no lane, so it has to stop before anything is read; the area passed in
  // is empty.
  uint64_t sum = 0;
  EXPECT_EQ(stop_message([&] { unpack_for_into_sum({}, 65, 1, sum); }),
            "internal error: entered unreachable code: widths are 1..=64");
}

TEST(PackedSums, MaskedDeltaExamples) {
  // Lanes 10, 12, 15, 19 (step 2, differences 0, 1, 2 at width 2), lanes 0 and 2 null.
  const std::vector<uint64_t> deltas = {0, 1, 2};
  const BlockVector<uint8_t> packed = pack_bits(deltas, 2);
  const auto mask = mask_with_lanes({1, 3});
  DeltaMaskedSumState state{10, 2, mask, 1, 0, 0};
  unpack_delta_into_sum_masked(packed, 2, 3, state);
  // The valid lanes are 12 and 19, which sum to 31. The running value still ends at 19, having
  // passed through the null 15.
  EXPECT_EQ(state.sum, 31u);
  EXPECT_EQ(state.valid, 2u);
  EXPECT_EQ(state.running, 19u);
  // A lane index past the mask stops rather than reading beyond it.
  DeltaMaskedSumState past{0, 1, mask, MASK_BYTES * 8, 0, 0};
  EXPECT_NE(stop_message([&] { unpack_delta_into_sum_masked(packed, 2, 1, past); }), "<no stop>");
}

TEST(MeanColumn, Table) {
  // Chosen so that adding and multiplying disagree. Six times this value is 6 × 2^52 + 12, which a
  // double holds exactly. Adding lane by lane rounds at the fifth and sixth additions and ends at
  // 6 × 2^52 + 8; dividing by 6 then gives 2^52 + 1, one less than the value itself.
  const int64_t big = (int64_t{1} << 52) + 2;
  struct Case {
    const char* name;
    CellRef column;
    double mean;
  };
  // Integer means add doubles, not wrapped integers: two INT64_MAX lanes average to 2^63, where a
  // wrapping sum would give -1. The Delta of width 1 has lanes 10, 12, 15, so 37 / 3. Three lanes
  // of 0.1 give 0.30000000000000004 / 3 = 0.10000000000000002, so the multiplication rounds before
  // the division.
  Case cases[] = {
      {"1, null, 4", make_plain_ints({1, 0, 4}, mask_with_lanes({0, 2})), 2.5},
      {"two INT64_MAX", make_plain_ints({I64_MAX, I64_MAX}), 9.223372036854776e18},
      {"sequence from 2^62", make_sequence_cell(int64_t{1} << 62, 1, 4), std::ldexp(1.0, 62)},
      {"Delta width 1", make_delta(10, 2, 1, {0, 1}), 12.333333333333334},
      {"Delta width 0", make_delta(10, 2, 0, {0, 0}), 12.0},
      {"For 100, null, 103", make_for(100, 2, {0, 0, 3}, mask_with_lanes({0, 2})), 101.5},
      {"constant multiplies", make_int_constant(big, 6), static_cast<double>(big)},
      {"Rle adds", make_rle({{big, 6}}), static_cast<double>(big - 1)},
      {"Plain adds", make_plain_ints(std::vector<int64_t>(6, big)), static_cast<double>(big - 1)},
      {"For adds", make_for(big, 1, std::vector<uint64_t>(6, 0)), static_cast<double>(big - 1)},
      {"masked Rle", make_rle({{3, 2}, {9, 2}}, mask_with_lanes({0, 3})), 6.0},
      {"three 0.1", float_constant(3, 0.1), 0.10000000000000002},
      {"ten 0.1", float_constant(10, 0.1), 0.1},
      {"block sums", directory_of(Kind::Float, {floats({1e16}), floats({1.0, 1.0})}), (1e16 + 2) / 3},
      {"one block", floats({1e16, 1.0, 1.0}), 1e16 / 3},
      {"NaN in a null lane", floats({1.0, std::nan("")}, mask_with_lanes({0})), 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(mean_of(c.column.get()), c.mean) << c.name;

  EXPECT_FALSE(std::signbit(mean_of(floats({-0.0}).get())));
  // Infinity plus its negative is NaN. The mean is then a valid NaN without statistics, not a
  // null.
  const CellRef nan_mean = result_of(mean_column(floats({INFINITY, -INFINITY}).get()));
  EXPECT_TRUE(std::isnan(constant_float(nan_mean)));
  EXPECT_EQ(nan_mean->attrs & HAS_STATS, 0);
  const CellRef plain = result_of(mean_column(make_plain_ints({1, 4}).get()));
  EXPECT_EQ(plain->attrs & (SORTED | HAS_STATS), SORTED | HAS_STATS);
  // The statistics of a Float result hold the bits of the double, here (1 + 4) / 2, and not a
  // converted integer.
  EXPECT_EQ(std::bit_cast<double>(plain->inline_words[2]), 2.5);

  // With no valid lane there is nothing to divide by, so the mean is a null Float, for Int input
  // too. Sum differs: it returns 0 for such columns.
  for (const CellRef& empty : {CellRef::adopt(make_plain_cell(Kind::Int, {}, 0)),
                               CellRef::adopt(make_plain_cell(Kind::Float, {}, 0)),
                               directory_of(Kind::Int, {make_null_constant(Kind::Int, 3), make_null_constant(Kind::Int, 2)}, true),
                               floats({1.0}, mask_with_lanes({}))}) {
    EXPECT_TRUE(is_null_float(result_of(mean_column(empty.get()))));
  }
}

// The For mean unpacks and adds in one pass; it must add the same converted lanes in the same
// order as converting the decoded lanes one by one, at every width (base + offset wraps at 64).
TEST(MeanColumn, ForWithoutMaskAddsLanesInOrder) {
  std::mt19937_64 random(41);
  for (uint32_t width : {0u, 1u, 8u, 20u, 57u, 64u}) {
    for (size_t lanes : {1u, 31u, 32u, 33u, 2048u}) {
      const int64_t base = static_cast<int64_t>(random());
      std::vector<uint64_t> offsets(lanes);
      for (uint64_t& offset : offsets) offset = random() & width_mask(width);
      double sum = 0.0;
      // Base and offset are added as wrapping integers first and converted to double once.
      // Converting them separately could round twice and would lose the wrap.
      for (uint64_t offset : offsets) sum += static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(base) + offset));
      EXPECT_EQ(mean_of(make_for(base, width, offsets).get()), sum / static_cast<double>(lanes))
          << "w " << width << " lanes " << lanes;
    }
  }
}

TEST(MeanColumn, RleRunsThatDoNotCoverTheLanesStop) {
  CellRef cell = make_rle({{1, 2}});
  // One lane is left without a run. The mean has to stop here as the sum does, since dividing by
  // the wrong number of lanes would give a plausible but false answer.
  cell->lanes = 3;
  EXPECT_NE(stop_message([&] { (void)mean_column(cell.get()); }), "<no stop>");
}

// Expected result of a min and max pair. An absent value means that the column has no valid lane,
// so an empty initializer describes a null answer for both.
struct MinMaxRange {
  std::optional<int64_t> min;
  std::optional<int64_t> max;
};

// Looks only at the null flag and word 0, not at the kind, so it serves Date and Timestamp results
// as well as Int.
std::optional<int64_t> int_or_null(const CellRef& cell) {
  if (cell->attrs & HAS_NULLS) return std::nullopt;
  return static_cast<int64_t>(cell->inline_words[0]);
}

TEST(MinMaxColumn, IntFold) {
  CellRef stats_lie = make_plain_ints({5, 6});
  // The statistics deliberately disagree with the lanes 5 and 6. Getting -100 and 100 back proves
  // that the fold answers from the stored bounds without scanning the block.
  set_cell_stats(stats_lie.get(), static_cast<uint64_t>(int64_t{-100}), 100);
  CellRef all_null_with_stats = make_plain_ints({5, 6}, mask_with_lanes({}));
  // Here the bounds 1 and 2 belong to a block without valid lanes. They must be ignored, so the
  // neighbouring block's 3 is both minimum and maximum.
  set_cell_stats(all_null_with_stats.get(), 1, 2);
  struct Case {
    const char* name;
    CellRef column;
    MinMaxRange range;
  };
  // The long sequence ends at 10 - 3 × 4999 = -14987, which makes its last lane the minimum. In
  // the For case the null offset 250 would give 1250, but the maximum stays 1017. In "extremes",
  // INT64_MIN plus an offset of all ones wraps to INT64_MAX, so offsets must be compared as
  // unsigned numbers.
  Case cases[] = {
      {"empty", CellRef::adopt(make_plain_cell(Kind::Int, {}, 0)), {}},
      {"all null", directory_of(Kind::Int, {make_null_constant(Kind::Int, 3), make_plain_ints({1}, mask_with_lanes({}))}, true), {}},
      {"long sequence", make_sequence_cell(10, -3, 5000), {-14987, 10}},
      {"For 1000, null, 1017", make_for(1000, 8, {0, 250, 17}, mask_with_lanes({0, 2})), {1000, 1017}},
      {"stored statistics", std::move(stats_lie), {-100, 100}},
      {"all null with statistics",
       directory_of(Kind::Int, {std::move(all_null_with_stats), make_plain_ints({3})}, true), {3, 3}},
      {"extremes", directory_of(Kind::Int, {make_plain_ints({I64_MAX, 0}), make_for(I64_MIN, 64, {0, ~uint64_t{0}})}),
       {I64_MIN, I64_MAX}},
      {"long constant", make_int_constant(-8, 3000), {-8, -8}},
      {"wide For offsets", make_for(-5, 32, {0xFFFFFFFF, 3}), {-2, 0xFFFFFFFA}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(int_or_null(result_of(min_column(c.column.get()))), c.range.min) << c.name;
    EXPECT_EQ(int_or_null(result_of(max_column(c.column.get()))), c.range.max) << c.name;
  }

  // Dates are folded as integers but the result must keep the column's kind, and a null result
  // must keep it as well.
  CellRef dates = int_fixture(Fixture::Plain, {19000, std::nullopt, 18500}, {}, Kind::Date);
  const CellRef low = result_of(min_column(dates.get()));
  EXPECT_EQ(low->kind, Kind::Date);
  EXPECT_EQ(int_or_null(low), 18500);
  CellRef no_dates = int_fixture(Fixture::Plain, {std::nullopt}, {}, Kind::Date);
  const CellRef null_date = result_of(max_column(no_dates.get()));
  EXPECT_EQ(null_date->kind, Kind::Date);
  EXPECT_EQ(int_or_null(null_date), std::nullopt);

  CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  EXPECT_EQ(min_column(table.get()).error(), KernelError::type());
  EXPECT_EQ(max_column(make_bool_constant(true, 2).get()).error(), KernelError::type());
}

TEST(MinMaxColumn, FloatFoldSkipsNaNAndLetsTheLastEqualValueWin) {
  const double nan = std::nan("");
  // Results are compared as bits because 0.0 == -0.0 is true, and the sign is exactly what shows
  // which of two equal values won.
  auto min_bits = [](const CellRef& column) { return std::bit_cast<uint64_t>(constant_float(result_of(min_column(column.get())))); };
  auto max_bits = [](const CellRef& column) { return std::bit_cast<uint64_t>(constant_float(result_of(max_column(column.get())))); };
  const CellRef mixed = floats({nan, 2.5, nan, -1.0});
  EXPECT_EQ(min_bits(mixed), std::bit_cast<uint64_t>(-1.0));
  EXPECT_EQ(max_bits(mixed), std::bit_cast<uint64_t>(2.5));
  const CellRef negative_first = floats({-0.0, 0.0});
  EXPECT_EQ(min_bits(negative_first), std::bit_cast<uint64_t>(0.0));
  EXPECT_EQ(max_bits(negative_first), std::bit_cast<uint64_t>(0.0));
  // The two zeros lie in different blocks, so the rule that the last equal value wins must also
  // hold when block results are combined.
  const CellRef positive_first = directory_of(Kind::Float, {floats({0.0}), floats({-0.0})});
  EXPECT_EQ(min_bits(positive_first), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(max_bits(positive_first), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(min_bits(float_constant(3000, 4.0)), std::bit_cast<uint64_t>(4.0));
  CellRef stored = floats({1.0, 2.0});
  set_cell_stats(stored.get(), std::bit_cast<uint64_t>(-7.0), std::bit_cast<uint64_t>(9.0));
  EXPECT_EQ(max_bits(stored), std::bit_cast<uint64_t>(9.0));

  // A column of nothing but NaN gives null, just like one with no valid lanes, since NaN never
  // becomes a candidate.
  for (const CellRef& none : {floats({nan, nan}), floats({1.0}, mask_with_lanes({})), CellRef::adopt(make_plain_cell(Kind::Float, {}, 0))}) {
    EXPECT_TRUE(is_null_float(result_of(min_column(none.get()))));
    EXPECT_TRUE(is_null_float(result_of(max_column(none.get()))));
  }
}

// The packed min/max and the branch-free masked sum against the lane-by-lane rules on random
// Plain blocks full of NaN, signed zeros and infinities, with and without masks (NaN also in null
// lanes), at lengths around the accumulator count; the blocks also go in as one column.
TEST(MinMaxColumn, FloatFastPathsMatchTheLaneByLaneRules) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double pool[] = {nan, -0.0, 0.0, 1.5, -1.5, inf, -inf, 2.25};
  std::mt19937_64 random(43);
  struct Expected {
    std::optional<double> min;
    std::optional<double> max;
    double sum = 0.0;
  };
  // The rules as the one-lane scan states them: NaN never wins, the last of equal values does.
  auto scan = [](const std::vector<double>& values, const std::optional<std::vector<uint8_t>>& mask, Expected& out) {
    // Each block is summed from zero and then added to the running total. This matches the
    // block-by-block order the kernel must use, so the sum over several blocks can be compared bit
    // for bit.
    double block_sum = 0.0;
    for (size_t lane = 0; lane < values.size(); ++lane) {
      if (mask && !is_valid(*mask, lane)) continue;
      const double value = values[lane];
      block_sum += value;
      // The NaN has already gone into the sum and is skipped only for min and max. The skip has to
      // come before the comparisons, because the negated tests below are true for NaN and would
      // let it win.
      if (std::isnan(value)) continue;
      // Negating < replaces the minimum on a smaller value and on an equal one. With 0.0 held and
      // -0.0 arriving, 0.0 < -0.0 is false, so -0.0 takes over.
      if (!out.min || !(*out.min < value)) out.min = value;
      if (!out.max || !(*out.max > value)) out.max = value;
    }
    out.sum += block_sum;
  };
  auto bits_or_null = [](const CellRef& cell) -> std::optional<uint64_t> {
    // Null is tested first because constant_float reports a failure for a cell flagged with nulls.
    if (is_null_float(cell)) return std::nullopt;
    return std::bit_cast<uint64_t>(constant_float(cell));
  };
  auto as_bits = [](std::optional<double> value) -> std::optional<uint64_t> {
    if (!value) return std::nullopt;
    return std::bit_cast<uint64_t>(*value);
  };
  // Sums compare bit for bit, except that any NaN matches any NaN.
  auto same_sum = [](double got, double want) {
    return (std::isnan(got) && std::isnan(want)) || std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want);
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<CellRef> blocks;
    Expected whole;
    for (size_t length : {1u, 7u, 8u, 9u, 63u, 2048u}) {
      // Few distinct values per block, so that zeros of both signs and all-NaN blocks turn up.
      const size_t choices = 1 + random() % 4;
      std::vector<double> values(length);
      for (double& value : values) {
        // About half the lanes draw from up to four neighbouring pool entries, starting at a place
        // that moves with the round; the others are whole numbers from -4 to 4. With round 0 and
        // two choices the pool part is NaN and -0.0.
        const uint64_t pick = random() % (2 * choices);
        value = pick < choices ? pool[(round + pick) % std::size(pool)] : static_cast<double>(random() % 9) - 4.0;
      }
      std::optional<std::vector<uint8_t>> mask;
      if (random() % 2) {
        mask = std::vector<uint8_t>(MASK_BYTES);
        // Combining two random bytes with AND leaves each bit set about one time in four, so
        // masked blocks are mostly null and short ones are often entirely null.
        for (uint8_t& byte : *mask) byte = static_cast<uint8_t>(random() & random());
      }
      Expected alone;
      scan(values, mask, alone);
      // The same scan runs on a second accumulator that lives for the whole round. It gathers the
      // blocks in the order they are pushed, which gives the expected answer for the combined
      // column.
      scan(values, mask, whole);
      const CellRef cell = floats(values, mask);
      const std::string where = "round " + std::to_string(round) + " length " + std::to_string(length);
      EXPECT_EQ(bits_or_null(result_of(min_column(cell.get()))), as_bits(alone.min)) << where;
      EXPECT_EQ(bits_or_null(result_of(max_column(cell.get()))), as_bits(alone.max)) << where;
      EXPECT_TRUE(same_sum(fsum_of(cell.get()), alone.sum)) << where;
      blocks.push_back(cell);
    }
    const CellRef column = directory_of(Kind::Float, blocks);
    EXPECT_EQ(bits_or_null(result_of(min_column(column.get()))), as_bits(whole.min)) << "round " << round;
    EXPECT_EQ(bits_or_null(result_of(max_column(column.get()))), as_bits(whole.max)) << "round " << round;
    EXPECT_TRUE(same_sum(fsum_of(column.get()), whole.sum)) << "round " << round;
  }
}

// Keeps a null apart from an empty string: the first becomes nullopt, the second a present string
// of length 0.
std::optional<std::string> str_or_null(const CellRef& cell) {
  EXPECT_EQ(cell->kind, Kind::Str);
  EXPECT_EQ(cell->lanes, 1u);
  if (cell->attrs & HAS_NULLS) return std::nullopt;
  return std::string(constant_str_bytes(cell.get()));
}

TEST(MinMaxColumn, StrFoldComparesBytesInEveryEncoding) {
  // In byte order the values are "", "Z", "a", "ab", "abc", "b". The upper-case letter sorts
  // before the lower-case ones, a prefix before its extension, and the empty string is a real
  // minimum that must not be mistaken for null.
  const Rows<std::string> rows = {"b", "ab", std::nullopt, "abc", "", "Z", "a"};
  for (Fixture fixture : {Fixture::Views, Fixture::Sym8, Fixture::Sym8For, Fixture::Builder}) {
    const CellRef column = testing::str_fixture(fixture, rows, {3});
    ASSERT_TRUE(column) << testing::fixture_name(fixture);
    EXPECT_EQ(str_or_null(result_of(min_column(column.get()))), "") << testing::fixture_name(fixture);
    EXPECT_EQ(str_or_null(result_of(max_column(column.get()))), "b") << testing::fixture_name(fixture);
  }
  // Stored keys of a Sym8 block answer for it; they compare as bytes, valid UTF-8 or not.
  CellRef keyed = testing::str_fixture(Fixture::Sym8, {"c"}, {});
  // The keys "b" and "d\xff" disagree with the block's one string "c", so they show up in the
  // answer if they are used. The other block's "a" beats the stored minimum, while the stored
  // maximum beats its "c".
  set_cell_stats(keyed.get(), *pack_short_str("b"), *pack_short_str("d\xff"));
  const CellRef mixed = directory_of(Kind::Str, {std::move(keyed), testing::str_fixture(Fixture::Views, {"a", "c"}, {})});
  EXPECT_EQ(str_or_null(result_of(min_column(mixed.get()))), "a");
  EXPECT_EQ(str_or_null(result_of(max_column(mixed.get()))), "d\xff");

  const CellRef zeta = testing::str_fixture(Fixture::StrDict, {"zeta", std::nullopt, "zeta"}, {});
  EXPECT_EQ(str_or_null(result_of(min_column(zeta.get()))), "zeta");
  const CellRef constant = testing::str_fixture(Fixture::StrConstant, Rows<std::string>(3000, std::string("q")), {});
  EXPECT_EQ(str_or_null(result_of(max_column(constant.get()))), "q");
  const CellRef nothing = testing::str_fixture(Fixture::Views, {std::nullopt, std::nullopt}, {});
  EXPECT_EQ(str_or_null(result_of(max_column(nothing.get()))), std::nullopt);
}

TEST(FirstOrLastColumn, IntPathOverEveryForm) {
  struct Case {
    const char* name;
    CellRef column;
    std::optional<int64_t> first;
    std::optional<int64_t> last;
  };
  // The Rle case with a zero-length run must never return -6, which covers no lane. With lanes 0
  // and 4 null, the first run still answers with 7 at lane 1 and the second with 9 at lane 3. With
  // trailing null blocks, the search for the last value must go back over two blocks that have no
  // valid lane before it finds 4.
  Case cases[] = {
      {"null, 5, 7, null", make_plain_ints({0, 5, 7, 0}, mask_with_lanes({1, 2})), 5, 7},
      {"Rle, lanes 0 and 4 null", make_rle({{7, 3}, {9, 2}}, mask_with_lanes({1, 2, 3})), 7, 9},
      {"Rle without mask", make_rle({{4, 2}, {-6, 0}, {8, 1}}), 4, 8},
      {"Delta", make_delta(10, 2, 1, {0, 1}), 10, 15},
      {"Delta width 0", make_delta(10, -3, 0, {0, 0, 0}), 10, 1},
      {"For, last lane null", make_for(1000, 8, {0, 250, 17}, mask_with_lanes({0, 1})), 1000, 1250},
      {"long constant", make_int_constant(42, 3000), 42, 42},
      {"long sequence", make_sequence_cell(10, -3, 5000), 10, -14987},
      {"trailing null blocks",
       directory_of(Kind::Int, {make_null_constant(Kind::Int, 4), make_plain_ints({3, 4}),
                                make_plain_ints({1}, mask_with_lanes({})), make_null_constant(Kind::Int, 2)},
                    true),
       3, 4},
      {"all null", make_null_constant(Kind::Int, 3), std::nullopt, std::nullopt},
      {"empty", CellRef::adopt(make_plain_cell(Kind::Int, {}, 0)), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The second argument selects the end: true asks for the first valid lane, false for the last.
    EXPECT_EQ(int_or_null(result_of(first_or_last_column(c.column.get(), true))), c.first) << c.name;
    EXPECT_EQ(int_or_null(result_of(first_or_last_column(c.column.get(), false))), c.last) << c.name;
  }
  CellRef stamps = int_fixture(Fixture::Plain, {std::nullopt, std::nullopt}, {}, Kind::Timestamp);
  // When no valid lane exists the result is null but keeps the column's kind, so a Timestamp
  // column does not turn into Int.
  const CellRef null_stamp = result_of(first_or_last_column(stamps.get(), false));
  EXPECT_EQ(null_stamp->kind, Kind::Timestamp);
  EXPECT_EQ(int_or_null(null_stamp), std::nullopt);
  CellRef dates = int_fixture(Fixture::Delta, {19000, 19001}, {}, Kind::Date);
  const CellRef last_date = result_of(first_or_last_column(dates.get(), false));
  EXPECT_EQ(last_date->kind, Kind::Date);
  EXPECT_EQ(int_or_null(last_date), 19001);

  CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  EXPECT_EQ(first_or_last_column(table.get(), true).error(), KernelError::type());
}

TEST(FirstOrLastColumn, BoolFloatAndStr) {
  // A NaN is an ordinary valid value here and is returned as the first one, whereas min and max
  // pass over it.
  const CellRef nan_then_one = floats({std::nan(""), 1.0});
  EXPECT_TRUE(std::isnan(constant_float(result_of(first_or_last_column(nan_then_one.get(), true)))));
  EXPECT_EQ(constant_float(result_of(first_or_last_column(nan_then_one.get(), false))), 1.0);
  // Lane 0 of the first block is null, so the first value is 3.0. The last block has no valid lane
  // and lane 1 of the middle block is null, so the last value is 4.0.
  const CellRef float_blocks =
      directory_of(Kind::Float, {floats({2.0, 3.0}, mask_with_lanes({1})), floats({4.0, 5.0}, mask_with_lanes({0})), floats({6.0}, mask_with_lanes({}))}, true);
  EXPECT_EQ(constant_float(result_of(first_or_last_column(float_blocks.get(), true))), 3.0);
  EXPECT_EQ(constant_float(result_of(first_or_last_column(float_blocks.get(), false))), 4.0);
  EXPECT_EQ(constant_float(result_of(first_or_last_column(float_constant(3000, 0.5).get(), false))), 0.5);

  BoolBuilder flags = new_bool_builder();
  flags.push_null();
  flags.push(false);
  flags.push(true);
  const CellRef bools = std::move(flags).build();
  const CellRef first_bool = result_of(first_or_last_column(bools.get(), true));
  const CellRef last_bool = result_of(first_or_last_column(bools.get(), false));
  EXPECT_EQ(first_bool->kind, Kind::Bool);
  // A Bool result keeps its value in the lowest bit of word 0, so only that bit is compared. The
  // leading null is skipped, which makes false the first valid value.
  EXPECT_EQ(first_bool->inline_words[0] & 1, 0u);
  EXPECT_EQ(last_bool->inline_words[0] & 1, 1u);
  EXPECT_EQ(first_bool->attrs & HAS_NULLS, 0);

  // The empty string at row 1 is valid and must be returned as the first value; skipping it as if
  // it were null would give "x" at both ends.
  const Rows<std::string> rows = {std::nullopt, "", "x", std::nullopt};
  for (Fixture fixture : {Fixture::Views, Fixture::Sym8, Fixture::Builder}) {
    const CellRef column = testing::str_fixture(fixture, rows, {2});
    EXPECT_EQ(str_or_null(result_of(first_or_last_column(column.get(), true))), "") << testing::fixture_name(fixture);
    EXPECT_EQ(str_or_null(result_of(first_or_last_column(column.get(), false))), "x") << testing::fixture_name(fixture);
  }
  for (Kind kind : {Kind::Bool, Kind::Float, Kind::Str}) {
    const CellRef none = make_null_constant(kind, 2);
    const CellRef result = result_of(first_or_last_column(none.get(), false));
    EXPECT_EQ(result->kind, kind);
    EXPECT_NE(result->attrs & HAS_NULLS, 0);
  }
}

}  // namespace
}  // namespace tarvik
