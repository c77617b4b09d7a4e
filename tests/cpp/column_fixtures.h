// Test fixtures: small columns assembled from hand-made blocks, for tests of code that walks
// whole columns (flattening, rechunking, storage encoding, cell images, take), the naive reference
// that flattens a column and indexes it row by row, the word of a packed short string and byte runs
// joined end to end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "bitpack.h"
#include "builder.h"
#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "flatten.h"
#include "mask.h"
#include "str_lanes.h"

namespace tarvik::testing {

// A Directory of `kind` over the blocks, in order; it takes over their references.
inline CellRef directory_of(Kind kind, std::vector<CellRef> blocks, bool has_nulls = false) {
  std::vector<Cell*> children;
  uint64_t lanes = 0;
  for (CellRef& block : blocks) {
    lanes += block->lanes;
    children.push_back(block.detach());
  }
  return CellRef::adopt(make_directory(kind, children, lanes, has_nulls));
}

// A Str column built row by row; none is a null row.
inline CellRef str_column(const std::vector<std::optional<std::string>>& rows) {
  StrBuilder builder = new_str_builder();
  for (const std::optional<std::string>& row : rows) {
    if (row) {
      push_str(builder, row->data(), row->size());
    } else {
      push_str_null(builder);
    }
  }
  return build_str_vector(std::move(builder));
}

// A GlobalDict block of the codes with `dictionary` attached as its child.
inline CellRef global_dict_over(const CellRef& dictionary, const std::vector<uint32_t>& codes,
                                std::optional<std::span<const uint8_t>> mask = std::nullopt) {
  CellRef cell = encode_str_global_dict(codes, mask, dictionary->lanes);
  set_inline_child(cell.get(), CellRef(dictionary).detach());
  return cell;
}

template <class Flat>
void expect_same_flat(const Flat& expected, const Flat& actual, const std::string& name) {
  ASSERT_TRUE(std::equal(expected.validity.begin(), expected.validity.end(), actual.validity.begin(),
                         actual.validity.end()))
      << name;
  for (size_t row = 0; row < expected.values.size(); ++row) {
    if (!expected.validity[row]) continue;
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(expected.values[row])>>) {
      // By bits, so that NaN equals itself and -0.0 differs from 0.0.
      ASSERT_EQ(std::bit_cast<uint64_t>(expected.values[row]), std::bit_cast<uint64_t>(actual.values[row]))
          << name << " row " << row;
    } else {
      ASSERT_EQ(expected.values[row], actual.values[row]) << name << " row " << row;
    }
  }
}

// Both columns hold the same rows: the same validity, and the same values on valid rows (null rows
// may hold anything).
inline void expect_same_rows(const Cell* expected, const Cell* actual, const std::string& name) {
  ASSERT_EQ(actual->kind, expected->kind) << name;
  ASSERT_EQ(actual->lanes, expected->lanes) << name;
  switch (expected->kind) {
    case Kind::Str: return expect_same_flat(flatten_vector_strs(expected), flatten_vector_strs(actual), name);
    case Kind::Float: return expect_same_flat(flatten_vector_floats(expected), flatten_vector_floats(actual), name);
    case Kind::Bool: return expect_same_flat(flatten_vector_bools(expected), flatten_vector_bools(actual), name);
    default: return expect_same_flat(flatten_vector_ints(expected), flatten_vector_ints(actual), name);
  }
}

// --- Columns in a chosen encoding ------------------------------------------------------------------

// How every block of a fixture column is encoded. Builder lets the column builders choose.
enum class Fixture : uint8_t {
  Plain, For, Delta, Rle, Dict, Constant, Sequence,            // integer kinds
  Views, Sym8, Sym8For, StrDict, GlobalDict, StrConstant,      // Str
  Builder,                                                     // any kind
};

inline const char* fixture_name(Fixture fixture) {
  static const char* const NAMES[] = {"Plain", "For", "Delta", "Rle", "Dict", "Constant", "Sequence", "Views",
                                      "Sym8", "Sym8For", "StrDict", "GlobalDict", "StrConstant", "Builder"};
  return NAMES[static_cast<size_t>(fixture)];
}

template <class T>
using Rows = std::vector<std::optional<T>>;

// A block's mask from its rows; none when every row is valid.
template <class T>
std::optional<std::vector<uint8_t>> mask_of_rows(const Rows<T>& rows, size_t start, size_t count) {
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  bool any_null = false;
  for (size_t lane = 0; lane < count; ++lane) {
    if (rows[start + lane]) {
      mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    } else {
      any_null = true;
    }
  }
  if (!any_null) return std::nullopt;
  return mask;
}

// The column of the rows cut into blocks of the given sizes (the last block takes what is left;
// several blocks make a Directory), each block made by make_block(start, count, mask).
template <class T, class MakeBlock>
CellRef cut_column(Kind kind, const Rows<T>& rows, const std::vector<size_t>& cuts, MakeBlock make_block) {
  std::vector<CellRef> blocks;
  bool any_null = false;
  size_t start = 0;
  for (size_t cut = 0; start < rows.size(); ++cut) {
    const size_t count = std::min(cut < cuts.size() ? cuts[cut] : BLOCK_LANES, rows.size() - start);
    const std::optional<std::vector<uint8_t>> mask = mask_of_rows(rows, start, count);
    any_null = any_null || mask.has_value();
    BlockMask block_mask;
    if (mask) block_mask = std::span<const uint8_t>(*mask);
    CellRef block = make_block(start, count, block_mask);
    EXPECT_TRUE(block) << "the encoder declined a fixture block at row " << start;
    if (!block) return {};
    if (block->kind != kind) set_cell_kind(block.get(), kind);
    blocks.push_back(std::move(block));
    start += count;
  }
  if (blocks.size() == 1) return std::move(blocks[0]);
  return directory_of(kind, std::move(blocks), any_null);
}

// An integer-laned column of `kind` with every block in `fixture` (Plain to Sequence, or Builder).
// The rows must suit the encoding (Constant: one value; Sequence: an arithmetic run without nulls;
// Dict: at most 256 distinct values; Delta: blocks of at least 2 rows). `stats` sets HAS_STATS on
// null-free blocks from their range.
inline CellRef int_fixture(Fixture fixture, const Rows<int64_t>& rows, const std::vector<size_t>& cuts,
                           Kind kind = Kind::Int, bool stats = false) {
  if (fixture == Fixture::Builder) {
    IntBuilder builder = new_int_builder(kind);
    for (const auto& row : rows) row ? builder.push(*row) : builder.push_null();
    return std::move(builder).build();
  }
  return cut_column(kind, rows, cuts, [&](size_t start, size_t count, BlockMask mask) {
    std::vector<int64_t> values(count, 0);
    for (size_t lane = 0; lane < count; ++lane) values[lane] = rows[start + lane].value_or(0);
    CellRef block;
    switch (fixture) {
      case Fixture::Plain: block = encode_int_plain(values, mask); break;
      case Fixture::For: block = encode_int_for(values, mask); break;
      case Fixture::Delta: block = encode_int_delta(values, mask); break;
      case Fixture::Rle: block = encode_int_rle(values, mask); break;
      case Fixture::Dict: block = encode_int_dict(values, mask); break;
      case Fixture::Constant: block = encode_int_constant(values, mask); break;
      case Fixture::Sequence: block = encode_int_sequence(values, mask); break;
      default: ADD_FAILURE() << "not an integer fixture"; return block;
    }
    if (block && stats && !mask) {
      const auto [low, high] = std::minmax_element(values.begin(), values.end());
      set_cell_stats(block.get(), static_cast<uint64_t>(*low), static_cast<uint64_t>(*high));
    }
    return block;
  });
}

// A Str column with every block in `fixture` (Views to StrConstant, or Builder). Sym8 and Sym8For
// rows hold at most 8 bytes without NUL; StrConstant blocks one string; GlobalDict blocks are coded
// against `dictionary`, the rows naming entries by text and null rows its null entry, if any.
inline CellRef str_fixture(Fixture fixture, const Rows<std::string>& rows, const std::vector<size_t>& cuts,
                           const CellRef& dictionary = {}) {
  if (fixture == Fixture::Builder) return str_column(rows);
  std::vector<std::optional<std::string>> entries;
  if (dictionary) {
    const FlatStrs flat = flatten_vector_strs(dictionary.get());
    for (size_t entry = 0; entry < flat.values.size(); ++entry) {
      entries.push_back(flat.validity[entry] ? std::optional(std::string(flat.values[entry])) : std::nullopt);
    }
  }
  return cut_column(Kind::Str, rows, cuts, [&](size_t start, size_t count, BlockMask mask) {
    std::vector<std::string_view> texts(count);
    std::vector<uint64_t> words(count, 0);
    for (size_t lane = 0; lane < count; ++lane) {
      if (rows[start + lane]) texts[lane] = *rows[start + lane];
      if (const std::optional<uint64_t> word = pack_short_str(texts[lane])) words[lane] = *word;
    }
    switch (fixture) {
      case Fixture::Views: return encode_str_views(texts, mask);
      case Fixture::Sym8: return encode_str_sym8(words, mask);
      case Fixture::Sym8For: {
        // The encoder stops below 64 bits of spread; a reader still meets a 64-bit frame, built
        // here by hand with base 0, the words themselves as offsets.
        if (CellRef cell = encode_str_sym8_for(words, mask)) return cell;
        const BlockVector<uint8_t> packed = pack_bits(words, 64);
        CellRef cell = new_cell_with_payload(Kind::Str, Encoding::Sym8For, count, FRAME_HEADER_BYTES + packed.size(), mask);
        std::memset(cell->payload, 0, FRAME_HEADER_BYTES);
        cell->payload[8] = 64;
        std::memcpy(cell->payload + FRAME_HEADER_BYTES, packed.data(), packed.size());
        return cell;
      }
      case Fixture::StrDict: return encode_str_dict_hashed(texts, mask);
      case Fixture::StrConstant: return encode_str_constant(texts, mask);
      case Fixture::GlobalDict: {
        // A null row names the dictionary's null entry when it has one (null through the
        // dictionary, no mask), else it is masked.
        const auto null_entry = std::find(entries.begin(), entries.end(), std::nullopt);
        std::vector<uint32_t> codes(count, 0);
        for (size_t lane = 0; lane < count; ++lane) {
          if (!rows[start + lane] && null_entry == entries.end()) continue;
          const auto found = std::find(entries.begin(), entries.end(), rows[start + lane]);
          EXPECT_NE(found, entries.end()) << "a GlobalDict row names no entry";
          codes[lane] = static_cast<uint32_t>(found - entries.begin());
        }
        return global_dict_over(dictionary, codes, null_entry != entries.end() ? BlockMask() : mask);
      }
      default: ADD_FAILURE() << "not a string fixture"; return CellRef();
    }
  });
}

// The naive reference of a take: the column flattened, then indexed row by row.
template <class Flat>
Flat take_reference(const Flat& flat, std::span<const uint64_t> indices) {
  Flat out;
  for (const uint64_t row : indices) {
    out.values.push_back(flat.values.at(row));
    out.validity.push_back(flat.validity.at(row));
  }
  return out;
}

// `actual` holds the rows of `column` at the indices (a null index row in `absent` is null).
inline void expect_taken_rows(const Cell* column, std::span<const uint64_t> indices, const Cell* actual,
                              const std::string& name, const std::vector<bool>& absent = {}) {
  ASSERT_EQ(actual->kind, column->kind) << name;
  ASSERT_EQ(actual->lanes, indices.size()) << name;
  auto check = [&](auto flat, auto got) {
    auto expected = take_reference(flat, indices);
    for (size_t i = 0; i < absent.size(); ++i) {
      if (absent[i]) expected.validity[i] = 0;
    }
    expect_same_flat(expected, got, name);
  };
  switch (column->kind) {
    case Kind::Str: return check(flatten_vector_strs(column), flatten_vector_strs(actual));
    case Kind::Float: return check(flatten_vector_floats(column), flatten_vector_floats(actual));
    case Kind::Bool: return check(flatten_vector_bools(column), flatten_vector_bools(actual));
    default: return check(flatten_vector_ints(column), flatten_vector_ints(actual));
  }
}

// The word of a short string that packs into one.
inline uint64_t word_of(std::string_view text) { return pack_short_str(text).value(); }

inline std::vector<uint8_t> concat_bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace tarvik::testing
