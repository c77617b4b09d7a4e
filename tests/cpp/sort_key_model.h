// Test fixture: random key tables and a plain model of their order. Each key column is built from
// random values with ties, nulls and the awkward values of its kind (sign-bit NaN, -0.0, string
// prefixes, bytes above 0x7F), cut into pieces of random length, each piece in a randomly chosen
// encoding, so that rows are found through short blocks and compared across encodings. The model
// orders rows from the values alone, written independently of the engine's comparators.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "block_mask.h"
#include "column_fixtures.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "encoded_cells.h"
#include "exec/sort/compare.h"
#include "plan/plan.h"

namespace tarvik::testing {

struct ModelValue {
  bool valid = false;
  int64_t int_value = 0;
  double float_value = 0.0;
  bool bool_value = false;
  std::string str_value;
};

struct ModelKey {
  KeyVariant variant;
  bool descending = false;
  std::vector<ModelValue> rows;
  CellRef column;
};

// -1, 0 or 1: a before, tied with or after b, by the value order of the variant.
inline int model_compare_floats(double a, double b) {
  // Sign-bit NaNs first (largest payload first), then the numbers with -0.0 before +0.0, then NaNs.
  const auto group = [](double x) { return std::isnan(x) ? (std::signbit(x) ? 0 : 2) : 1; };
  const auto payload = [](double x) { return std::bit_cast<uint64_t>(x) & ((uint64_t{1} << 52) - 1); };
  if (group(a) != group(b)) return group(a) < group(b) ? -1 : 1;
  if (group(a) == 0) return payload(a) == payload(b) ? 0 : (payload(a) > payload(b) ? -1 : 1);
  if (group(a) == 2) return payload(a) == payload(b) ? 0 : (payload(a) < payload(b) ? -1 : 1);
  if (a != b) return a < b ? -1 : 1;
  return static_cast<int>(std::signbit(b)) - static_cast<int>(std::signbit(a));
}

inline int model_compare_values(KeyVariant variant, const ModelValue& a, const ModelValue& b) {
  switch (variant) {
    case KeyVariant::Int: return a.int_value == b.int_value ? 0 : (a.int_value < b.int_value ? -1 : 1);
    case KeyVariant::Float: return model_compare_floats(a.float_value, b.float_value);
    case KeyVariant::Bool: return static_cast<int>(a.bool_value) - static_cast<int>(b.bool_value);
    case KeyVariant::Str: {
      const auto* left = reinterpret_cast<const unsigned char*>(a.str_value.data());
      const auto* right = reinterpret_cast<const unsigned char*>(b.str_value.data());
      if (std::lexicographical_compare(left, left + a.str_value.size(), right, right + b.str_value.size())) return -1;
      if (std::lexicographical_compare(right, right + b.str_value.size(), left, left + a.str_value.size())) return 1;
      return 0;
    }
  }
  return 0;
}

// Nulls first under an ascending key, last under a descending one; the first untied key decides.
inline int model_compare_rows(const std::vector<ModelKey>& keys, uint64_t a, uint64_t b) {
  for (const ModelKey& key : keys) {
    const ModelValue& left = key.rows[a];
    const ModelValue& right = key.rows[b];
    int order = 0;
    if (!left.valid || !right.valid) {
      order = static_cast<int>(left.valid) - static_cast<int>(right.valid);
    } else {
      order = model_compare_values(key.variant, left, right);
    }
    if (order != 0) return key.descending ? -order : order;
  }
  return 0;
}

inline ModelValue random_model_value(KeyVariant variant, std::mt19937_64& rng, int null_percent) {
  static const int64_t INTS[] = {std::numeric_limits<int64_t>::min(), -5, -1, 0, 1, 2, 7,
                                 std::numeric_limits<int64_t>::max()};
  static const double FLOATS[] = {-std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::bit_cast<double>(uint64_t{0x7FF0000000000005}),
                                  -std::numeric_limits<double>::infinity(),
                                  -1.5,
                                  -0.0,
                                  0.0,
                                  2.25,
                                  std::numeric_limits<double>::infinity(),
                                  1e-300};
  static const char* const STRS[] = {"", "a", "ab", "abc", "b", "\xc3", "ab\xc3", "abcdefghijklmnop",
                                     "abcdefghijklmnoq", "zz"};
  ModelValue value;
  value.valid = static_cast<int>(rng() % 100) >= null_percent;
  if (!value.valid) return value;
  switch (variant) {
    case KeyVariant::Int: value.int_value = INTS[rng() % std::size(INTS)]; break;
    case KeyVariant::Float: value.float_value = FLOATS[rng() % std::size(FLOATS)]; break;
    case KeyVariant::Bool: value.bool_value = (rng() & 1) != 0; break;
    case KeyVariant::Str: value.str_value = STRS[rng() % std::size(STRS)]; break;
  }
  return value;
}

// One piece of a model column in one of the encodings its values allow (Plain, Views and BoolBits
// always do).
inline CellRef encode_model_piece(KeyVariant variant, const std::vector<ModelValue>& values, std::mt19937_64& rng) {
  std::vector<bool> valid;
  for (const ModelValue& value : values) valid.push_back(value.valid);
  const std::vector<uint8_t> mask_bytes = mask_of(valid);
  const BlockMask mask = std::span<const uint8_t>(mask_bytes);
  const int choice = static_cast<int>(rng() % 5);
  CellRef cell;
  switch (variant) {
    case KeyVariant::Int: {
      std::vector<int64_t> lanes;
      for (const ModelValue& value : values) lanes.push_back(value.int_value);
      if (choice == 1) cell = encode_int_for(lanes, mask);
      if (choice == 2) cell = encode_int_delta(lanes, mask);
      if (choice == 3) cell = encode_int_rle(lanes, mask);
      if (choice == 4) cell = encode_int_dict(lanes, mask);
      return cell ? cell : encode_int_plain(lanes, mask);
    }
    case KeyVariant::Float: {
      std::vector<double> lanes;
      for (const ModelValue& value : values) lanes.push_back(value.float_value);
      if (choice == 1) cell = encode_float_constant(lanes, mask);
      return cell ? cell : encode_float_plain(lanes, mask);
    }
    case KeyVariant::Bool: {
      std::vector<uint8_t> lanes;
      for (const ModelValue& value : values) lanes.push_back(value.bool_value ? 1 : 0);
      if (choice == 1) cell = encode_bool_constant(lanes, mask);
      return cell ? cell : encode_bool_bits(lanes, mask);
    }
    case KeyVariant::Str: {
      std::vector<std::string_view> lanes;
      for (const ModelValue& value : values) lanes.push_back(value.str_value);
      if (choice == 1) cell = encode_str_sym8_from_views(lanes, mask);
      if (choice == 2) {
        std::vector<uint64_t> words;
        for (const std::string_view lane : lanes) words.push_back(pack_short_str(lane).value_or(0));
        if (std::all_of(lanes.begin(), lanes.end(), [](std::string_view lane) { return pack_short_str(lane).has_value(); })) {
          cell = encode_str_sym8_for(words, mask);
        }
      }
      if (choice == 3) cell = encode_str_dict_hashed(lanes, mask);
      if (choice == 4) cell = encode_str_constant(lanes, mask);
      return cell ? cell : encode_str_views(lanes, mask);
    }
  }
  return cell;
}

inline Kind kind_of_variant(KeyVariant variant) {
  switch (variant) {
    case KeyVariant::Int: return Kind::Int;
    case KeyVariant::Float: return Kind::Float;
    case KeyVariant::Bool: return Kind::Bool;
    case KeyVariant::Str: return Kind::Str;
  }
  return Kind::Int;
}

// A key of `rows` random values cut into pieces of 1 to `longest_piece` rows.
inline ModelKey random_model_key(KeyVariant variant, bool descending, uint64_t rows, int null_percent,
                                 std::mt19937_64& rng, uint64_t longest_piece = 600) {
  ModelKey key{variant, descending, {}, {}};
  for (uint64_t row = 0; row < rows; ++row) key.rows.push_back(random_model_value(variant, rng, null_percent));
  std::vector<CellRef> pieces;
  bool has_nulls = false;
  for (uint64_t start = 0; start < rows;) {
    const uint64_t length = std::min<uint64_t>(rows - start, 1 + rng() % longest_piece);
    const std::vector<ModelValue> values(key.rows.begin() + static_cast<ptrdiff_t>(start),
                                         key.rows.begin() + static_cast<ptrdiff_t>(start + length));
    pieces.push_back(encode_model_piece(variant, values, rng));
    has_nulls |= (pieces.back()->attrs & HAS_NULLS) != 0;
    start += length;
  }
  if (pieces.empty()) {
    key.column = CellRef::adopt(alloc_cell(kind_of_variant(variant), Encoding::Plain, 0));
  } else {
    key.column = directory_of(kind_of_variant(variant), std::move(pieces), has_nulls);
  }
  return key;
}

inline std::vector<PreparedSortKey> prepare_model_keys(const std::vector<ModelKey>& keys) {
  std::vector<PreparedSortKey> prepared;
  for (const ModelKey& key : keys) prepared.push_back({prepare_sort_key(key.column.get()), key.descending});
  return prepared;
}

// A Str key of short strings (so that codes can be built), in Sym8 or Sym8For blocks of random cuts.
// A fixture given in `storage` replaces that choice (Views makes the same key one that codes refuse).
inline ModelKey short_str_key(bool descending, uint64_t rows, int null_percent, std::mt19937_64& rng,
                              std::optional<Fixture> storage = std::nullopt) {
  static const char* const SHORT[] = {"", "a", "ab", "abc", "b", "\xc3\xa9", "ab\xc3", "zz", "abcdefgh"};
  ModelKey key{KeyVariant::Str, descending, {}, {}};
  Rows<std::string> values;
  for (uint64_t row = 0; row < rows; ++row) {
    ModelValue value;
    value.valid = static_cast<int>(rng() % 100) >= null_percent;
    if (value.valid) value.str_value = SHORT[rng() % std::size(SHORT)];
    values.push_back(value.valid ? std::optional(value.str_value) : std::nullopt);
    key.rows.push_back(value);
  }
  std::vector<size_t> cuts;
  for (uint64_t cut = 0; cut < rows; cut += cuts.back()) cuts.push_back(1 + rng() % 300);
  const Fixture random_storage = rng() % 2 ? Fixture::Sym8 : Fixture::Sym8For;
  key.column = str_fixture(storage.value_or(random_storage), values, cuts);
  return key;
}

// Every key variant, in tag order.
constexpr KeyVariant VARIANTS[] = {KeyVariant::Int, KeyVariant::Float, KeyVariant::Bool, KeyVariant::Str};

// 1 to 3 keys of random variants, directions and null shares (none or one in five). A Str key holds
// short strings in Sym8 or Sym8For blocks (which packed codes take) in short_str_percent of cases,
// else random strings in any storage.
inline std::vector<ModelKey> random_model_keys(uint64_t rows, std::mt19937_64& rng, int short_str_percent,
                                               uint64_t longest_piece) {
  std::vector<ModelKey> keys;
  const size_t key_count = 1 + rng() % 3;
  for (size_t index = 0; index < key_count; ++index) {
    const KeyVariant variant = VARIANTS[rng() % 4];
    const bool descending = rng() % 2 != 0;
    const int null_percent = rng() % 2 ? 0 : 20;
    const bool short_strings = variant == KeyVariant::Str && static_cast<int>(rng() % 100) < short_str_percent;
    keys.push_back(short_strings ? short_str_key(descending, rows, null_percent, rng)
                                 : random_model_key(variant, descending, rows, null_percent, rng, longest_piece));
  }
  return keys;
}

// A table: columns and their names.
struct Table {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
};

// An Int column holding 0, 1, ..., rows - 1.
inline CellRef row_numbers(uint64_t rows) {
  Rows<int64_t> values;
  for (uint64_t row = 0; row < rows; ++row) values.push_back(static_cast<int64_t>(row));
  return int_fixture(Fixture::Builder, values, {});
}

// The model keys as columns k0, k1, ..., then a column "row" holding each row's input number.
inline Table table_of(const std::vector<ModelKey>& keys, uint64_t rows) {
  Table table;
  for (size_t index = 0; index < keys.size(); ++index) {
    table.columns.push_back(keys[index].column);
    table.names.push_back("k" + std::to_string(index));
  }
  table.columns.push_back(row_numbers(rows));
  table.names.push_back("row");
  return table;
}

// The sort keys of the model keys, by the names table_of gives them.
inline std::vector<SortKey> sort_keys_of(const std::vector<ModelKey>& keys) {
  std::vector<SortKey> sort_keys;
  for (size_t index = 0; index < keys.size(); ++index) sort_keys.push_back({"k" + std::to_string(index), keys[index].descending});
  return sort_keys;
}

// The order of one stable sort of all rows by the model.
inline std::vector<uint64_t> model_stable_order(const std::vector<ModelKey>& keys, uint64_t rows) {
  std::vector<uint64_t> order(rows);
  for (uint64_t row = 0; row < rows; ++row) order[row] = row;
  std::stable_sort(order.begin(), order.end(),
                   [&keys](uint64_t a, uint64_t b) { return model_compare_rows(keys, a, b) < 0; });
  return order;
}

}  // namespace tarvik::testing
