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

constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

struct Sample {
  std::string name;
  CellRef column;
};

// Every lane valid except every `period`-th, as a whole block mask.
std::vector<uint8_t> nulls_every(uint64_t lanes, uint64_t period) {
  std::vector<bool> valid(lanes);
  for (uint64_t lane = 0; lane < lanes; ++lane) valid[lane] = lane % period != 0;
  return mask_of(valid);
}

std::vector<int64_t> random_ints(std::mt19937_64& rng, size_t n, int64_t low, int64_t high) {
  std::uniform_int_distribution<int64_t> pick(low, high);
  std::vector<int64_t> lanes(n);
  for (int64_t& lane : lanes) lane = pick(rng);
  return lanes;
}

// Offsets of `width` bits whose largest needs all of them.
std::vector<uint64_t> offsets_of_width(std::mt19937_64& rng, size_t n, uint32_t width) {
  std::vector<uint64_t> offsets(n);
  for (uint64_t& offset : offsets) offset = rng() & width_mask(width);
  if (width != 0) offsets[n / 2] = width_mask(width);
  return offsets;
}

CellRef retagged(CellRef cell, Kind kind) {
  set_cell_kind(cell.get(), kind);
  return cell;
}

// Integer-laned columns of `kind` in every encoding, plain blocks, vector-level pieces and a
// Directory that mixes them.
void add_integer_samples(Kind kind, std::vector<Sample>& samples) {
  std::mt19937_64 rng(static_cast<uint64_t>(kind) * 7919);
  const std::string prefix = std::string(kind_name(kind)) + " ";
  auto add = [&](const std::string& name, CellRef cell) { samples.push_back({prefix + name, retagged(std::move(cell), kind)}); };
  const std::vector<uint8_t> mask = nulls_every(2048, 5);
  const std::vector<int64_t> wide = random_ints(rng, 2048, I64_MIN, I64_MAX);
  add("Plain", make_plain_ints(wide));
  add("Plain masked", make_plain_ints(wide, mask));
  for (const uint32_t width : {0u, 1u, 63u, 64u}) {
    add("For w" + std::to_string(width), make_for(-12345, width, offsets_of_width(rng, 1500, width)));
    add("Delta w" + std::to_string(width), make_delta(I64_MAX - 3, 7, width, offsets_of_width(rng, 1300, width)));
  }
  add("For w63 masked", make_for(I64_MIN, 63, offsets_of_width(rng, 2048, 63), mask));
  add("Delta of one lane", make_delta(-9, 0, 5, {}));
  add("Rle", make_rle({{5, 700}, {I64_MIN, 1}, {-3, 1000}, {I64_MAX, 347}}));
  add("Rle masked", make_rle({{5, 1024}, {-7, 1024}}, mask));
  const std::vector<int64_t> few = random_ints(rng, 2048, -40, 40);
  add("Dict", encode_int_dict(few, std::nullopt));
  add("Dict masked", encode_int_dict(few, mask));
  add("Constant block", make_int_constant(-77, 2048));
  add("Constant masked", encode_int_constant(std::vector<int64_t>(2048, 31), mask));
  add("null Constant", make_null_constant(Kind::Int, 300));
  add("Sequence block", make_sequence_cell(-1000, 3, 2048));
  add("Constant 5000 rows", make_int_constant(I64_MIN + 1, 5000));
  add("Sequence 5000 rows wrapping", make_sequence_cell(I64_MAX - 2500, 1, 5000));
  std::vector<CellRef> mixed;
  mixed.push_back(retagged(make_plain_ints(random_ints(rng, 1000, -5, 5), mask), kind));
  mixed.push_back(retagged(make_for(100, 1, offsets_of_width(rng, 700, 1)), kind));
  mixed.push_back(retagged(make_delta(3, -2, 64, offsets_of_width(rng, 2047, 64)), kind));
  mixed.push_back(retagged(make_rle({{4, 3}, {9, 60}}), kind));
  mixed.push_back(retagged(make_null_constant(Kind::Int, 17), kind));
  mixed.push_back(retagged(make_sequence_cell(I64_MAX, I64_MAX, 900), kind));
  samples.push_back({prefix + "Directory of mixed blocks", directory_of(kind, std::move(mixed), true)});
}

void add_bool_samples(std::vector<Sample>& samples) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> bits(2048);
  for (uint8_t& bit : bits) bit = rng() & 1;
  const std::vector<uint8_t> mask = nulls_every(2048, 3);
  samples.push_back({"Bool BoolBits", encode_bool_bits(bits, std::nullopt)});
  samples.push_back({"Bool BoolBits masked", encode_bool_bits(bits, mask)});
  samples.push_back({"Bool Constant block", make_bool_constant(true, 1000)});
  samples.push_back({"Bool Constant masked", encode_bool_constant(std::vector<uint8_t>(2048, 1), mask)});
  samples.push_back({"Bool Constant 5000 rows", make_bool_constant(true, 5000)});
  std::vector<CellRef> mixed;
  mixed.push_back(encode_bool_bits(std::vector<uint8_t>(bits.begin(), bits.begin() + 999), std::nullopt));
  mixed.push_back(make_null_constant(Kind::Bool, 2));
  mixed.push_back(make_bool_constant(false, 2048));
  samples.push_back({"Bool Directory of mixed blocks", directory_of(Kind::Bool, std::move(mixed), true)});
}

void add_float_samples(std::vector<Sample>& samples) {
  std::mt19937_64 rng(5);
  std::vector<double> values(2048);
  for (double& value : values) value = std::bit_cast<double>(rng());
  values[0] = 0.0;
  values[1] = -0.0;
  values[2] = std::numeric_limits<double>::quiet_NaN();
  values[3] = -std::numeric_limits<double>::infinity();
  const std::vector<uint8_t> mask = nulls_every(2048, 4);
  samples.push_back({"Float Plain", encode_float_plain(values, std::nullopt)});
  samples.push_back({"Float Plain masked", encode_float_plain(values, mask)});
  samples.push_back({"Float Constant 5000 rows", make_float_constant(5000, -0.0)});
  samples.push_back({"Float Constant block", make_float_constant(77, 2.5)});
  samples.push_back({"Float null Constant", make_null_constant(Kind::Float, 9)});
}

// Words of short strings: "\x01", "a", "zz", "\xff" x 8, ...
std::vector<std::string> short_strings(std::mt19937_64& rng, size_t n) {
  std::vector<std::string> strings(n);
  for (std::string& text : strings) {
    const size_t length = rng() % 9;
    for (size_t byte = 0; byte < length; ++byte) text.push_back(static_cast<char>(1 + rng() % 255));
  }
  return strings;
}

// A Sym8For cell over ready words, packed at `width` from their minimum.
CellRef sym8for_of(const std::vector<uint64_t>& words, uint64_t base, uint32_t width,
                   std::optional<std::span<const uint8_t>> mask = std::nullopt) {
  BlockVector<uint8_t> payload;
  testing::append_pod(payload, base);
  payload.push_back(static_cast<uint8_t>(width));
  payload.resize(FRAME_HEADER_BYTES, 0);
  std::vector<uint64_t> offsets;
  for (const uint64_t word : words) offsets.push_back(word - base);
  const BlockVector<uint8_t> packed = pack_bits(offsets, width);
  payload.insert(payload.end(), packed.begin(), packed.end());
  return cell_from(Kind::Str, Encoding::Sym8For, words.size(), payload, mask);
}

void add_str_samples(std::vector<Sample>& samples) {
  std::mt19937_64 rng(11);
  const std::vector<std::string> strings = short_strings(rng, 2048);
  const std::vector<std::string_view> views = testing::views_of(strings);
  const std::vector<uint8_t> mask = nulls_every(2048, 6);
  samples.push_back({"Str Sym8", encode_str_sym8_from_views(views, std::nullopt)});
  samples.push_back({"Str Sym8 masked", encode_str_sym8_from_views(views, mask)});
  // Strings that share a prefix, so that their words span fewer than 64 bits.
  std::vector<uint64_t> words;
  for (const std::string& text : strings) words.push_back(*pack_short_str("key" + text.substr(0, 5)));
  samples.push_back({"Str Sym8For", encode_str_sym8_for(words, std::nullopt)});
  samples.push_back({"Str Sym8For masked", encode_str_sym8_for(words, mask)});
  const uint64_t low = *pack_short_str("\x01");
  const uint64_t high = *pack_short_str("\xff\xff\xff\xff\xff\xff\xff\xff");
  samples.push_back({"Str Sym8For w0", sym8for_of(std::vector<uint64_t>(40, low), low, 0)});
  samples.push_back({"Str Sym8For w64", sym8for_of({low, high, *pack_short_str("m"), high, low}, low, 64)});
  samples.push_back({"Str Sym8For w0 masked", sym8for_of(std::vector<uint64_t>(40, high), high, 0, mask)});
  samples.push_back({"Str Sym8For w64 masked", sym8for_of({high, low, high, low, low, high, low}, low, 64, mask)});
  const std::vector<std::string_view> same(2048, "key");
  samples.push_back({"Str Constant block", encode_str_constant(same, std::nullopt)});
  samples.push_back({"Str Constant masked", encode_str_constant(same, mask)});
  samples.push_back({"Str null Constant", make_null_constant(Kind::Str, 70)});
  samples.push_back({"Str Constant 5000 rows", encode_str_constant(std::vector<std::string_view>(5000, "abcdefgh"),
                                                                   std::nullopt)});
  std::vector<CellRef> mixed;
  mixed.push_back(encode_str_sym8_from_views(std::span(views).first(1000), mask));
  mixed.push_back(encode_str_constant(std::vector<std::string_view>(48, ""), std::nullopt));
  mixed.push_back(sym8for_of({high, low}, low, 64));
  mixed.push_back(make_null_constant(Kind::Str, 1));
  samples.push_back({"Str Directory of mixed blocks", directory_of(Kind::Str, std::move(mixed), true)});
}

std::vector<Sample> matrix() {
  std::vector<Sample> samples;
  for (const Kind kind : {Kind::Int, Kind::Date, Kind::Timestamp, Kind::Time}) add_integer_samples(kind, samples);
  add_bool_samples(samples);
  add_float_samples(samples);
  add_str_samples(samples);
  return samples;
}

// The reference: the column flattened by the leaf visitors, each value mapped to its key word.
struct ReferenceWords {
  std::vector<uint64_t> words;
  std::vector<uint8_t> valid;
};

template <class Flat, class ToWord>
ReferenceWords map_flat(const Flat& flat, ToWord to_word) {
  ReferenceWords reference;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    reference.valid.push_back(flat.validity[row]);
    reference.words.push_back(flat.validity[row] ? to_word(flat.values[row]) : 0);
  }
  return reference;
}

ReferenceWords reference_words(const Cell* column) {
  switch (column->kind) {
    case Kind::Bool: return map_flat(flatten_vector_bools(column), [](uint8_t value) { return uint64_t{value}; });
    case Kind::Float:
      return map_flat(flatten_vector_floats(column), [](double value) { return std::bit_cast<uint64_t>(value); });
    case Kind::Str:
      return map_flat(flatten_vector_strs(column), [](const BlockString& text) {
        const std::optional<uint64_t> word = pack_short_str(text);
        EXPECT_TRUE(word.has_value()) << text;
        return word.value_or(0);
      });
    default:
      return map_flat(flatten_vector_ints(column), [](int64_t value) { return static_cast<uint64_t>(value); });
  }
}

// The words of rows [start, end) agree with the reference: the same validity, the same word on
// every valid row (a null row's word means nothing).
void expect_words(const ReferenceWords& reference, uint64_t start, const BlockVector<uint64_t>& words,
                  const BlockVector<uint8_t>& valid, uint64_t end, const std::string& name) {
  ASSERT_EQ(words.size(), end - start) << name;
  ASSERT_EQ(valid.size(), end - start) << name;
  for (uint64_t row = start; row < end; ++row) {
    ASSERT_EQ(valid[row - start], reference.valid[row]) << name << " row " << row;
    if (reference.valid[row]) {
      ASSERT_EQ(words[row - start], reference.words[row]) << name << " row " << row;
    }
  }
}

TEST(KeyWords, EveryKindAndEncodingMatchesTheFlattenedWords) {
  std::mt19937_64 rng(42);
  KeyWords scratch;  // shared by every column, as a caller reuses it
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
  for (const Sample& sample : matrix()) {
    ASSERT_TRUE(sample.column) << sample.name;
    const uint64_t rows = sample.column->lanes;
    const ReferenceWords reference = reference_words(sample.column.get());
    const std::optional<KeyColumnView> view = view_key_blocks(sample.column.get());
    ASSERT_TRUE(view.has_value()) << sample.name;
    block_key_words(*view, 0, rows, scratch, words, valid);
    expect_words(reference, 0, words, valid, rows, sample.name);
    for (int round = 0; round < 12; ++round) {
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
    ASSERT_TRUE(word_keys.has_value()) << sample.name;
    ASSERT_EQ(word_keys->words.size(), 1u);
    expect_words(reference, 0, word_keys->words[0], word_keys->valid, rows, sample.name + " word road");
  }
}

TEST(KeyWords, EdgeCasesOfOneBlock) {
  KeyWords scratch;
  auto decode_cell = [&](Kind kind, const CellRef& cell) {
    decode_key_words(scratch, kind, Block{BlockTag::Cell, 0, reinterpret_cast<uintptr_t>(cell.get()), 0, 0, cell->lanes},
                     cell->lanes);
  };
  using Words = BlockVector<uint64_t>;
  using Valid = BlockVector<uint8_t>;

  decode_key_words(scratch, Kind::Int, Block{BlockTag::SequencePiece, 0, static_cast<uint64_t>(I64_MAX), 1, 0, 3}, 3);
  EXPECT_EQ(scratch.words, (Words{static_cast<uint64_t>(I64_MAX), static_cast<uint64_t>(I64_MIN),
                                  static_cast<uint64_t>(I64_MIN) + 1}));

  decode_cell(Kind::Int, make_delta(10, -3, 0, {0, 0, 0}));
  EXPECT_EQ(scratch.words, (Words{10, 7, 4, 1}));
  EXPECT_EQ(scratch.valid, (Valid{1, 1, 1, 1}));

  decode_cell(Kind::Int, make_rle({{7, 3}, {9, 2}}));
  EXPECT_EQ(scratch.words, (Words{7, 7, 7, 9, 9}));

  const uint64_t base = *pack_short_str("ab");
  decode_cell(Kind::Str, sym8for_of({base, base, base}, base, 0));
  EXPECT_EQ(scratch.words, (Words{base, base, base}));

  const std::vector<uint8_t> mask = mask_of({true, false, true});
  decode_cell(Kind::Str, encode_str_constant(std::vector<std::string_view>(3, "ab"), mask));
  EXPECT_EQ(scratch.words, (Words{base, base, base}));
  EXPECT_EQ(scratch.valid, (Valid{1, 0, 1}));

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
  extend_mask_bytes(bytes, two_bytes, 5, 9);
  EXPECT_EQ(bytes, (Valid{1, 0, 1, 1}));
}

TEST(KeyWords, BrokenBlocksStopInsteadOfReadingOrWritingOutOfBounds) {
  KeyWords scratch;
  auto decode_cell = [&](Kind kind, const CellRef& cell, uint64_t lanes) {
    return stop_message([&] {
      decode_key_words(scratch, kind, Block{BlockTag::Cell, 0, reinterpret_cast<uintptr_t>(cell.get()), 0, 0, lanes},
                       lanes);
    });
  };
  // Runs longer than the block, runs that cover fewer lanes, a negative length, a short payload.
  EXPECT_NE(decode_cell(Kind::Int, make_rle({{1, 3000}}), 2048), "<no stop>");
  EXPECT_NE(decode_cell(Kind::Int, make_rle({{1, 2}}), 3), "<no stop>");
  EXPECT_NE(decode_cell(Kind::Int, make_rle({{1, 2}, {5, static_cast<uint64_t>(-1)}}), 3), "<no stop>");
  BlockVector<uint8_t> short_runs;
  testing::append_pod(short_runs, uint32_t{4});
  testing::append_pod(short_runs, uint32_t{0});
  EXPECT_NE(decode_cell(Kind::Int, cell_from(Kind::Int, Encoding::Rle, 8, short_runs), 8), "<no stop>");
  EXPECT_NE(decode_cell(Kind::Int, cell_from(Kind::Int, Encoding::Delta, 2, BlockVector<uint8_t>(16)), 2), "<no stop>");
  BlockVector<uint8_t> wide_delta(32, 0);
  wide_delta[16] = 65;
  EXPECT_EQ(decode_cell(Kind::Int, cell_from(Kind::Int, Encoding::Delta, 2, wide_delta), 2),
            "internal error: entered unreachable code: widths are 1..=64");
  EXPECT_EQ(decode_cell(Kind::Str, encode_str_constant(std::vector<std::string_view>(2, "123456789"), std::nullopt), 2),
            "key_runs vetted");
  const CellRef long_constant = encode_str_constant(std::vector<std::string_view>(3000, std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(stop_message([&] {
              decode_key_words(scratch, Kind::Str,
                               Block{BlockTag::StrConstant, 0, reinterpret_cast<uintptr_t>(long_constant.get()), 0, 0, 10},
                               10);
            }),
            "vetted");
  BlockVector<uint8_t> bytes;
  const uint8_t one_byte[1] = {0xFF};
  EXPECT_NE(stop_message([&] { extend_mask_bytes(bytes, one_byte, 0, 9); }), "<no stop>");
}

}  // namespace
}  // namespace tarvik
