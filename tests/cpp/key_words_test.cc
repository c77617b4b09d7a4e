/*
 * Compares decoded key words with a slow reference that flattens the column and maps every value
 * on its own. The first test runs each sample column through view_key_blocks and block_key_words,
 * for the whole column and for random ranges, and then through encode_join_keys, which must agree.
 * The other tests pass hand-made Blocks straight to decode_key_words to reach edge values and
 * damaged payloads. A Block carries its cell as a plain number and does not keep it alive, so the
 * cell must outlive the decode call. The KeyWords scratch is reused between calls, so remains of
 * an earlier decode would show up as wrong words.
 */
#include "exec/join/key_words.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "block_mask.h"
#include "column_fixtures.h"
#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "encoded_cells.h"
#include "exec/join/join_keys.h"
#include "exec/join/key_views.h"
#include "flatten.h"
#include "key_samples.h"
#include "lane_values.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::cell_from;
using testing::directory_of;
using testing::make_delta;
using testing::make_for;
using testing::make_plain_ints;
using testing::make_rle;
using testing::mask_of;
using testing::sym8for_of;

using testing::I64_MIN;
using testing::I64_MAX;
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// The reference: the column flattened by the leaf visitors, each value mapped to its key word.
struct ReferenceWords {
  // One word per row, with 0 standing in for null rows.
  std::vector<uint64_t> words;
  // Nonzero where the row holds a value; the same length as words.
  std::vector<uint8_t> valid;
};

// Works on any flattened column that has values and validity of equal length.
template <class Flat, class ToWord>
ReferenceWords map_flat(const Flat& flat, ToWord to_word) {
  ReferenceWords reference;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    reference.valid.push_back(flat.validity[row]);
    // to_word runs on valid rows alone, so whatever value lies under a null is not converted; for
    // strings that conversion could fail the test.
    reference.words.push_back(flat.validity[row] ? to_word(flat.values[row]) : 0);
  }
  return reference;
}

// Integers are cast, so -1 becomes 2^64 - 1, bools become 0 or 1, and floats and strings have
// their own mapping below.
ReferenceWords reference_words(const Cell* column) {
  switch (column->kind) {
    case Kind::Bool: return map_flat(flatten_vector_bools(column), [](uint8_t value) { return uint64_t{value}; });
    case Kind::Float:
      // The bits are taken as they are, so 0.0 and -0.0 become different words and NaNs with
      // different bits stay apart.
      return map_flat(flatten_vector_floats(column), [](double value) { return std::bit_cast<uint64_t>(value); });
    case Kind::Str:
      return map_flat(flatten_vector_strs(column), [](const BlockString& text) {
        // A string that cannot be packed gives no word. That means the sample does not belong
        // here, so it is reported, and 0 lets the walk go on.
        const std::optional<uint64_t> word = pack_short_str(text);
        EXPECT_TRUE(word.has_value()) << text;
        return word.value_or(0);
      });
    // The remaining kinds hold integers.
    default:
      return map_flat(flatten_vector_ints(column), [](int64_t value) { return static_cast<uint64_t>(value); });
  }
}

// The words of rows [start, end) agree with the reference: the same validity, the same word on
// every valid row (a null row's word means nothing).
void expect_words(const ReferenceWords& reference, uint64_t start, const BlockVector<uint64_t>& words,
                  const BlockVector<uint8_t>& valid, uint64_t end, const std::string& name) {
  // The sizes come first because the loop below indexes by them. A failed ASSERT leaves this
  // helper but not the test that called it.
  ASSERT_EQ(words.size(), end - start) << name;
  ASSERT_EQ(valid.size(), end - start) << name;
  for (uint64_t row = start; row < end; ++row) {
    // The decoded vectors start at the range and the reference at row 0: for a range starting at
    // 3, row 5 is compared with decoded entry 2.
    ASSERT_EQ(valid[row - start], reference.valid[row]) << name << " row " << row;
    if (reference.valid[row]) {
      ASSERT_EQ(words[row - start], reference.words[row]) << name << " row " << row;
    }
  }
}

// Each sample is decoded whole, then in 12 random cuts, then by the join encoder, always against
// the same reference.
TEST(KeyWords, EveryKindAndEncodingMatchesTheFlattenedWords) {
  std::mt19937_64 rng(42);
  KeyWords scratch;  // shared by every column, as a caller reuses it
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
  for (const testing::KeyColumnSample& sample : testing::key_column_samples()) {
    ASSERT_TRUE(sample.column) << sample.name;
    const uint64_t rows = sample.column->lanes;
    const ReferenceWords reference = reference_words(sample.column.get());
    const std::optional<KeyColumnView> view = view_key_blocks(sample.column.get());
    ASSERT_TRUE(view.has_value()) << sample.name;
    block_key_words(*view, 0, rows, scratch, words, valid);
    expect_words(reference, 0, words, valid, rows, sample.name);
    for (int round = 0; round < 12; ++round) {
      // The modulus is rows + 1 so that a bound can equal the row count. Ranges may therefore
      // reach the end or be empty, and a column of no rows does not divide by zero.
      uint64_t start = rng() % (rows + 1);
      uint64_t end = rng() % (rows + 1);
      if (start > end) std::swap(start, end);
      block_key_words(*view, start, end, scratch, words, valid);
      expect_words(reference, start, words, valid, end, sample.name + " range " + std::to_string(start));
    }
    // The word road of a join side gives the same words as the view road.
    const std::vector<CellRef> columns{sample.column};
    const std::vector<size_t> keys{0};
    const std::optional<WordKeys> word_keys = encode_join_keys(columns, keys);
    // The encoder keeps one word list per key column but one validity list for the whole key. With
    // a single key column that list must equal the column's own validity.
    ASSERT_TRUE(word_keys.has_value()) << sample.name;
    ASSERT_EQ(word_keys->words.size(), 1u);
    expect_words(reference, 0, word_keys->words[0], word_keys->valid, rows, sample.name + " word road");
  }
}

TEST(KeyWords, EdgeCasesOfOneBlock) {
  KeyWords scratch;
  // Wraps a whole cell as one block. The third field holds the cell's address here, while the
  // SequencePiece below keeps its start value there.
  auto decode_cell = [&](Kind kind, const CellRef& cell) {
    decode_key_words(scratch, kind, Block{BlockTag::Cell, 0, reinterpret_cast<uintptr_t>(cell.get()), 0, 0, cell->lanes},
                     cell->lanes);
  };
  using Words = BlockVector<uint64_t>;
  using Valid = BlockVector<uint8_t>;

  // Start I64_MAX, step 1, three lanes: the second lane wraps to I64_MIN, and the addition must do
  // so without signed overflow.
  decode_key_words(scratch, Kind::Int, Block{BlockTag::SequencePiece, 0, static_cast<uint64_t>(I64_MAX), 1, 0, 3}, 3);
  EXPECT_EQ(scratch.words, (Words{static_cast<uint64_t>(I64_MAX), static_cast<uint64_t>(I64_MIN),
                                  static_cast<uint64_t>(I64_MIN) + 1}));

  // First value 10, then three steps of -3 + 0, which makes four lanes from three deltas: 10, 7,
  // 4, 1.
  decode_cell(Kind::Int, make_delta(10, -3, 0, {0, 0, 0}));
  EXPECT_EQ(scratch.words, (Words{10, 7, 4, 1}));
  EXPECT_EQ(scratch.valid, (Valid{1, 1, 1, 1}));

  // Each pair is a value and its run length, so 3 + 2 gives five lanes.
  decode_cell(Kind::Int, make_rle({{7, 3}, {9, 2}}));
  EXPECT_EQ(scratch.words, (Words{7, 7, 7, 9, 9}));

  const uint64_t base = *pack_short_str("ab");
  // Each word equals the base, so the offsets are all 0 and the base alone must fill every lane.
  decode_cell(Kind::Str, sym8for_of({base, base, base}, base, 0));
  EXPECT_EQ(scratch.words, (Words{base, base, base}));

  const std::vector<uint8_t> mask = mask_of({true, false, true});
  // The masked lane keeps the word of the constant; the null shows in valid alone.
  decode_cell(Kind::Str, encode_str_constant(std::vector<std::string_view>(3, "ab"), mask));
  EXPECT_EQ(scratch.words, (Words{base, base, base}));
  EXPECT_EQ(scratch.valid, (Valid{1, 0, 1}));

  // A Null block has no cell behind it, its address being 0, so the lanes must be filled without
  // reading one.
  decode_key_words(scratch, Kind::Float, Block{BlockTag::Null, 0, 0, 0, 0, 4}, 4);
  EXPECT_EQ(scratch.words, (Words{0, 0, 0, 0}));
  EXPECT_EQ(scratch.valid, (Valid{0, 0, 0, 0}));

  // A Str constant piece whose constant is null: every lane null.
  const CellRef null_constant = make_null_constant(Kind::Str, 3);
  decode_key_words(scratch, Kind::Str, Block{BlockTag::StrConstant, 0, reinterpret_cast<uintptr_t>(null_constant.get()), 0, 0, 3}, 3);
  EXPECT_EQ(scratch.words, (Words{0, 0, 0}));
  EXPECT_EQ(scratch.valid, (Valid{0, 0, 0}));

  BlockVector<uint8_t> bytes;
  const uint8_t two_bytes[2] = {0b10100000, 0b1};
  // Bits count from the lowest of each byte. Bits 5, 6 and 7 of the first byte are 1, 0, 1 and bit
  // 8 is the lowest of the second byte, which gives 1, 0, 1, 1.
  extend_mask_bytes(bytes, two_bytes, 5, 9);
  EXPECT_EQ(bytes, (Valid{1, 0, 1, 1}));
}

TEST(KeyWords, BrokenBlocksStopInsteadOfReadingOrWritingOutOfBounds) {
  KeyWords scratch;
  // Returns the message of the stop, or "<no stop>" when the decode ran through.
  auto decode_cell = [&](Kind kind, const CellRef& cell, uint64_t lanes) {
    return stop_message([&] {
      decode_key_words(scratch, kind, Block{BlockTag::Cell, 0, reinterpret_cast<uintptr_t>(cell.get()), 0, 0, lanes},
                       lanes);
    });
  };
  // Runs longer than the block, runs that cover fewer lanes, a negative length, a short payload.
  EXPECT_NE(decode_cell(Kind::Int, make_rle({{1, 3000}}), 2048), "<no stop>");
  // Two lanes of runs for a block of three would leave the last lane unset.
  EXPECT_NE(decode_cell(Kind::Int, make_rle({{1, 2}}), 3), "<no stop>");
  // Adding this length to the 2 before it would wrap around to 1 in 64 bits, so a sum that looks
  // small proves nothing.
  EXPECT_NE(decode_cell(Kind::Int, make_rle({{1, 2}, {5, static_cast<uint64_t>(-1)}}), 3), "<no stop>");
  // These 8 bytes are the entire payload, so no run data follows them for the eight lanes claimed.
  BlockVector<uint8_t> short_runs;
  testing::append_pod(short_runs, uint32_t{4});
  testing::append_pod(short_runs, uint32_t{0});
  EXPECT_NE(decode_cell(Kind::Int, cell_from(Kind::Int, Encoding::Rle, 8, short_runs), 8), "<no stop>");
  // The payload ends after 16 bytes, just before byte 16, where the width is kept.
  EXPECT_NE(decode_cell(Kind::Int, cell_from(Kind::Int, Encoding::Delta, 2, BlockVector<uint8_t>(16)), 2), "<no stop>");
  BlockVector<uint8_t> wide_delta(32, 0);
  // One more than the widest allowed width of 64.
  wide_delta[16] = 65;
  EXPECT_EQ(decode_cell(Kind::Int, cell_from(Kind::Int, Encoding::Delta, 2, wide_delta), 2),
            "internal error: entered unreachable code: widths are 1..=64");
  // view_key_blocks gives no view for such a constant, so the decoder counts on being handed short
  // strings and stops on 9 bytes.
  EXPECT_EQ(decode_cell(Kind::Str, encode_str_constant(std::vector<std::string_view>(2, "123456789"), std::nullopt), 2),
            "key_runs vetted");
  // Three bytes would fit, but the NUL rules the text out. The block asks for 10 of the 3000
  // lanes, and the check on the constant still applies.
  const CellRef long_constant = encode_str_constant(std::vector<std::string_view>(3000, std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(stop_message([&] {
              decode_key_words(scratch, Kind::Str,
                               Block{BlockTag::StrConstant, 0, reinterpret_cast<uintptr_t>(long_constant.get()), 0, 0, 10},
                               10);
            }),
            "vetted");
  BlockVector<uint8_t> bytes;
  const uint8_t one_byte[1] = {0xFF};
  // One byte holds bits 0 to 7, so a range ending at 9 needs a second byte that is not there.
  EXPECT_NE(stop_message([&] { extend_mask_bytes(bytes, one_byte, 0, 9); }), "<no stop>");
}

}  // namespace
}  // namespace tarvik
