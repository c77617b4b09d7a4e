// Test fixtures: key columns of every column kind in every encoding a column can hold (plain and
// masked blocks, For and Delta at widths 0/1/63/64, Rle, Dict, Sym8, Sym8For, vector-level
// Constant and Sequence pieces, null pieces and Directories that mix them), for tests of the
// readers that turn key columns into words or sortable values.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "alloc.h"
#include "bitpack.h"
#include "block_mask.h"
#include "column_fixtures.h"
#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "encoded_cells.h"
#include "str_lanes.h"

namespace tarvik::testing {

// Collects named key columns in one list: key_column_samples passes the same vector through an add
// function for each group of kinds, and each appends its columns with a name that tells kind and
// encoding. Each add function seeds its own generator, so its data does not depend on the others.
// Within one function the draws follow each other, so a new draw in the middle changes the values
// of the random samples after it. The small helpers supply null masks, random lanes and
// hand-packed cells for shapes whose width must be fixed.
struct KeyColumnSample {
  std::string name;
  CellRef column;
};

// Every lane valid except every `period`-th, as a whole block mask.
inline std::vector<uint8_t> nulls_every(uint64_t lanes, uint64_t period) {
  std::vector<bool> valid(lanes);
  // Lane 0 is null for any period, and period 5 also clears 5, 10 and so on. The period must not
  // be 0.
  for (uint64_t lane = 0; lane < lanes; ++lane) valid[lane] = lane % period != 0;
  return mask_of(valid);
}

// Both bounds can be drawn, and low must not exceed high.
inline std::vector<int64_t> random_ints(std::mt19937_64& rng, size_t n, int64_t low, int64_t high) {
  std::uniform_int_distribution<int64_t> pick(low, high);
  std::vector<int64_t> lanes(n);
  for (int64_t& lane : lanes) lane = pick(rng);
  return lanes;
}

// Offsets of `width` bits whose largest needs all of them.
inline std::vector<uint64_t> offsets_of_width(std::mt19937_64& rng, size_t n, uint32_t width) {
  std::vector<uint64_t> offsets(n);
  for (uint64_t& offset : offsets) offset = rng() & width_mask(width);
  // Random draws could all leave the top bit clear, so one lane is forced to the largest value.
  // With a nonzero width n must be at least 1, or this writes into an empty vector.
  if (width != 0) offsets[n / 2] = width_mask(width);
  return offsets;
}

// Changes the kind in the cell itself and hands back the same reference, so any other holder of
// the cell sees the new kind. The stored lanes stay as they are.
inline CellRef retagged(CellRef cell, Kind kind) {
  set_cell_kind(cell.get(), kind);
  return cell;
}

// Integer-laned columns of `kind` in every encoding, plain blocks, vector-level pieces and a
// Directory that mixes them.
inline void add_integer_samples(Kind kind, std::vector<KeyColumnSample>& samples) {
  std::mt19937_64 rng(static_cast<uint64_t>(kind) * 7919);
  const std::string prefix = std::string(kind_name(kind)) + " ";
  // Retags the outer cell only, which is enough for a single block but not for the children of a
  // Directory.
  auto add = [&](const std::string& name, CellRef cell) { samples.push_back({prefix + name, retagged(std::move(cell), kind)}); };
  const std::vector<uint8_t> mask = nulls_every(2048, 5);
  const std::vector<int64_t> wide = random_ints(rng, 2048, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  add("Plain", make_plain_ints(wide));
  add("Plain masked", make_plain_ints(wide, mask));
  for (const uint32_t width : {0u, 1u, 63u, 64u}) {
    // At width 64 the largest offset wraps the sum: -12345 plus 2^64 - 1 reads as -12346.
    add("For w" + std::to_string(width), make_for(-12345, width, offsets_of_width(rng, 1500, width)));
    add("Delta w" + std::to_string(width), make_delta(std::numeric_limits<int64_t>::max() - 3, 7, width, offsets_of_width(rng, 1300, width)));
  }
  add("For w63 masked", make_for(std::numeric_limits<int64_t>::min(), 63, offsets_of_width(rng, 2048, 63), mask));
  // The first lane is stored apart from the offsets, so one lane means an empty offset list, even
  // with width 5 stated.
  add("Delta of one lane", make_delta(-9, 0, 5, {}));
  // The runs add up to 2048 lanes and include a run of one and both integer extremes.
  add("Rle", make_rle({{5, 700}, {std::numeric_limits<int64_t>::min(), 1}, {-3, 1000}, {std::numeric_limits<int64_t>::max(), 347}}));
  add("Rle masked", make_rle({{5, 1024}, {-7, 1024}}, mask));
  // At most 81 distinct values over 2048 lanes, so the dictionary has many repeats.
  const std::vector<int64_t> few = random_ints(rng, 2048, -40, 40);
  add("Dict", encode_int_dict(few, std::nullopt));
  add("Dict masked", encode_int_dict(few, mask));
  add("Constant block", make_int_constant(-77, 2048));
  add("Constant masked", encode_int_constant(std::vector<int64_t>(2048, 31), mask));
  add("null Constant", make_null_constant(Kind::Int, 300));
  add("Sequence block", make_sequence_cell(-1000, 3, 2048));
  add("Constant 5000 rows", make_int_constant(std::numeric_limits<int64_t>::min() + 1, 5000));
  // Row 2500 holds the largest integer and row 2501 wraps to the smallest.
  add("Sequence 5000 rows wrapping", make_sequence_cell(std::numeric_limits<int64_t>::max() - 2500, 1, 5000));
  // Blocks of 1000, 700, 2048, 63, 17 and 900 rows: a reader cannot work out a block's first row
  // from its index alone. Each child is retagged by itself so that it has the Directory's kind.
  std::vector<CellRef> mixed;
  mixed.push_back(retagged(make_plain_ints(random_ints(rng, 1000, -5, 5), mask), kind));
  mixed.push_back(retagged(make_for(100, 1, offsets_of_width(rng, 700, 1)), kind));
  mixed.push_back(retagged(make_delta(3, -2, 64, offsets_of_width(rng, 2047, 64)), kind));
  mixed.push_back(retagged(make_rle({{4, 3}, {9, 60}}), kind));
  mixed.push_back(retagged(make_null_constant(Kind::Int, 17), kind));
  // Start and step are both the largest integer, so the rows wrap at once: max, -2, max - 2, -4.
  mixed.push_back(retagged(make_sequence_cell(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 900), kind));
  samples.push_back({prefix + "Directory of mixed blocks", directory_of(kind, std::move(mixed), true)});
}

inline void add_bool_samples(std::vector<KeyColumnSample>& samples) {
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
  // 999 lanes end in the middle of a byte of bits, and the next blocks start at rows 999 and 1001.
  mixed.push_back(encode_bool_bits(std::vector<uint8_t>(bits.begin(), bits.begin() + 999), std::nullopt));
  mixed.push_back(make_null_constant(Kind::Bool, 2));
  mixed.push_back(make_bool_constant(false, 2048));
  samples.push_back({"Bool Directory of mixed blocks", directory_of(Kind::Bool, std::move(mixed), true)});
}

inline void add_float_samples(std::vector<KeyColumnSample>& samples) {
  std::mt19937_64 rng(5);
  std::vector<double> values(2048);
  // Any bit pattern may come up, NaNs included. The next four lanes are then fixed: the two zeros
  // compare equal but differ in their bits, and NaN is not equal to itself.
  for (double& value : values) value = std::bit_cast<double>(rng());
  values[0] = 0.0;
  values[1] = -0.0;
  values[2] = std::numeric_limits<double>::quiet_NaN();
  values[3] = -std::numeric_limits<double>::infinity();
  // Period 4 nulls lane 0 but leaves -0.0, NaN and minus infinity valid in lanes 1 to 3.
  const std::vector<uint8_t> mask = nulls_every(2048, 4);
  samples.push_back({"Float Plain", encode_float_plain(values, std::nullopt)});
  samples.push_back({"Float Plain masked", encode_float_plain(values, mask)});
  // The row count comes first here, while make_int_constant and make_bool_constant take the value
  // first.
  samples.push_back({"Float Constant 5000 rows", make_float_constant(5000, -0.0)});
  samples.push_back({"Float Constant block", make_float_constant(77, 2.5)});
  samples.push_back({"Float null Constant", make_null_constant(Kind::Float, 9)});
}

// Words of short strings: "\x01", "a", "zz", "\xff" x 8, ...
inline std::vector<std::string> short_strings(std::mt19937_64& rng, size_t n) {
  std::vector<std::string> strings(n);
  for (std::string& text : strings) {
    const size_t length = rng() % 9;
    // Lengths run from 0 to 8 and bytes from 1 to 255, so there are empty texts but none with a
    // zero byte inside.
    for (size_t byte = 0; byte < length; ++byte) text.push_back(static_cast<char>(1 + rng() % 255));
  }
  return strings;
}

// A Sym8For cell over ready words, packed at `width` from their minimum.
inline CellRef sym8for_of(const std::vector<uint64_t>& words, uint64_t base, uint32_t width,
                   std::optional<std::span<const uint8_t>> mask = std::nullopt) {
  // The payload is the 8-byte base, one byte of width, zeros up to FRAME_HEADER_BYTES, then the
  // packed offsets.
  BlockVector<uint8_t> payload;
  append_pod(payload, base);
  payload.push_back(static_cast<uint8_t>(width));
  payload.resize(FRAME_HEADER_BYTES, 0);
  std::vector<uint64_t> offsets;
  // The base must not exceed any word, or the difference wraps to a huge offset, and the width
  // must hold the largest difference.
  for (const uint64_t word : words) offsets.push_back(word - base);
  const BlockVector<uint8_t> packed = pack_bits(offsets, width);
  payload.insert(payload.end(), packed.begin(), packed.end());
  return cell_from(Kind::Str, Encoding::Sym8For, words.size(), payload, mask);
}

inline void add_str_samples(std::vector<KeyColumnSample>& samples) {
  std::mt19937_64 rng(11);
  const std::vector<std::string> strings = short_strings(rng, 2048);
  // The views point into strings, which must outlive them and stay unchanged.
  const std::vector<std::string_view> views = views_of(strings);
  const std::vector<uint8_t> mask = nulls_every(2048, 6);
  samples.push_back({"Str Sym8", encode_str_sym8_from_views(views, std::nullopt)});
  samples.push_back({"Str Sym8 masked", encode_str_sym8_from_views(views, mask)});
  // Strings that share a prefix, so that their words span fewer than 64 bits.
  std::vector<uint64_t> words;
  // Three bytes of prefix and at most five of the text make no more than eight, so the packed word
  // can be read without a check.
  for (const std::string& text : strings) words.push_back(*pack_short_str("key" + text.substr(0, 5)));
  samples.push_back({"Str Sym8For", encode_str_sym8_for(words, std::nullopt)});
  samples.push_back({"Str Sym8For masked", encode_str_sym8_for(words, mask)});
  const uint64_t low = *pack_short_str("\x01");
  const uint64_t high = *pack_short_str("\xff\xff\xff\xff\xff\xff\xff\xff");
  // Built by hand because encode_str_sym8_for takes no width. With 40 equal words each offset is
  // 0.
  samples.push_back({"Str Sym8For w0", sym8for_of(std::vector<uint64_t>(40, low), low, 0)});
  samples.push_back({"Str Sym8For w64", sym8for_of({low, high, *pack_short_str("m"), high, low}, low, 64)});
  samples.push_back({"Str Sym8For w0 masked", sym8for_of(std::vector<uint64_t>(40, high), high, 0, mask)});
  // Of these seven lanes the mask nulls the first and the last, lanes 0 and 6.
  samples.push_back({"Str Sym8For w64 masked", sym8for_of({high, low, high, low, low, high, low}, low, 64, mask)});
  const std::vector<std::string_view> same(2048, "key");
  samples.push_back({"Str Constant block", encode_str_constant(same, std::nullopt)});
  samples.push_back({"Str Constant masked", encode_str_constant(same, mask)});
  samples.push_back({"Str null Constant", make_null_constant(Kind::Str, 70)});
  samples.push_back({"Str Constant 5000 rows", encode_str_constant(std::vector<std::string_view>(5000, "abcdefgh"),
                                                                   std::nullopt)});
  std::vector<CellRef> mixed;
  mixed.push_back(encode_str_sym8_from_views(std::span(views).first(1000), mask));
  // Valid empty texts in the same column as null rows: a reader must keep the two apart.
  mixed.push_back(encode_str_constant(std::vector<std::string_view>(48, ""), std::nullopt));
  mixed.push_back(sym8for_of({high, low}, low, 64));
  mixed.push_back(make_null_constant(Kind::Str, 1));
  samples.push_back({"Str Directory of mixed blocks", directory_of(Kind::Str, std::move(mixed), true)});
}

inline std::vector<KeyColumnSample> key_column_samples() {
  std::vector<KeyColumnSample> samples;
  // These four kinds share integer lanes and get the same shapes. The seed is derived from the
  // kind, so the random values differ.
  for (const Kind kind : {Kind::Int, Kind::Date, Kind::Timestamp, Kind::Time}) add_integer_samples(kind, samples);
  add_bool_samples(samples);
  add_float_samples(samples);
  add_str_samples(samples);
  return samples;
}

}  // namespace tarvik::testing
