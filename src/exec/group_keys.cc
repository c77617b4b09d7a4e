/*
 * Turns key columns into row hashes, compares key rows for equality and rebuilds key columns from
 * chosen rows. Hashing has two routes, straight from the cells or from rows already decoded into
 * readers; both start at 0, fold the columns in list order and finish once per row. Readers also
 * feed the equality test and the accumulators, which gather one row at a time and are encoded
 * block by block at the end. Strings travel as views, so the storage a reader keeps must outlive
 * each accumulator filled from it. Hash and equality have to agree on nulls and float bits.
 */
#include "exec/group_keys.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "block_list.h"
#include "blocks.h"
#include "decode.h"
#include "encode_str.h"
#include "flatten.h"
#include "pool.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {

namespace {

constexpr std::string_view KEY_KIND_FIXED = "key column kind is fixed across blocks";

// The word a present value starts with, and the one word of a null.
constexpr uint64_t PRESENT_WORD = 1;
// A null folds one word and a present value folds 1 first, so an integer key of 0 folds 1, 0 while
// a null folds just 0.
constexpr uint64_t NULL_WORD = 0;

// Folds one flattened column into the running hashes: the word 0 for a null, else 1 and the value.
template <class Value, class Word>
void fold_flat_rows(std::span<uint64_t> hashes, std::span<const Value> values, std::span<const uint8_t> validity,
                    Word word) {
  // Checked once here because the loop below indexes both spans without a test of its own.
  if (values.size() < hashes.size() || validity.size() < hashes.size()) {
    stop_index_out_of_bounds(hashes.size(), std::min(values.size(), validity.size()));
  }
  for (uint64_t row = 0; row < hashes.size(); ++row) {
    hashes[row] = validity[row] == 0 ? key_hash_step(hashes[row], NULL_WORD)
                                     : key_hash_step(key_hash_step(hashes[row], PRESENT_WORD), word(values[row]));
  }
}

// Floats are keyed by bit pattern: -0.0 and +0.0 are different keys, and a NaN matches a NaN of
// the same bits. same_key_row compares through this function too, so change both together.
uint64_t float_word(double value) { return std::bit_cast<uint64_t>(value); }
uint64_t int_word(int64_t value) { return static_cast<uint64_t>(value); }
uint64_t byte_word(uint8_t value) { return value; }

// The string-leaf target that folds each lane into the running hash of its row.
struct StrKeyHashTarget {
  std::span<uint64_t> hashes;
  // Lanes count from the start of a block, hashes from the start of the column: lane 5 of a block
  // that starts at row 2048 belongs to hashes[2053].
  uint64_t first_row;

  uint64_t& hash_of(uint64_t lane) {
    const uint64_t row = first_row + lane;
    if (row >= hashes.size()) stop_index_out_of_bounds(row, hashes.size());
    return hashes[row];
  }
  void value(uint64_t lane, std::string_view bytes) {
    uint64_t& hash = hash_of(lane);
    hash = key_hash_bytes(key_hash_step(hash, PRESENT_WORD), bytes);
  }
  // Takes a string of at most 8 bytes packed in a word, first byte most significant. The swap
  // moves the first byte to the low end, and a zero word adds nothing after the presence word. One
  // column can mix blocks of different encodings, so a string has to fold alike here, in value()
  // and in the Sym8For loop, or equal keys would part.
  void word_value(uint64_t lane, uint64_t word) {
    uint64_t& hash = hash_of(lane);
    hash = key_hash_step(hash, PRESENT_WORD);
    if (word != 0) hash = key_hash_step(hash, __builtin_bswap64(word));
  }
  void null(uint64_t lane) {
    uint64_t& hash = hash_of(lane);
    hash = key_hash_step(hash, NULL_WORD);
  }
};

// A Str column block by block: Sym8For cells through the fused unpacking loop, every other piece
// through the string-leaf visit.
void fold_str_rows(std::span<uint64_t> hashes, const Cell* column) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  // Shared by all blocks of the column, so its contents are good just for the block being folded.
  BlockVector<uint8_t> scratch;
  for (const Block& block : blocks) {
    // Covers both routes below, including the fused loop, which is handed the whole hash span and
    // a starting row.
    if (block.row_offset + block.lanes > hashes.size()) stop_index_out_of_bounds(block.row_offset + block.lanes, hashes.size());
    const Leaf leaf = leaf_of(block);
    const Cell* cell = block.tag == BlockTag::Cell ? block.cell() : nullptr;
    if (cell != nullptr && cell->encoding == Encoding::Sym8For) {
      const bool has_nulls = fill_leaf_mask(leaf, scratch);
      if (has_nulls) check_masked_lanes(cell->lanes);
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      Sym8KeyHashState state{has_nulls, scratch, hashes, block.row_offset};
      // The step refers to this counter, which restarts at 0 for each block; the block's row
      // offset in the state turns lanes into rows.
      uint64_t lane = 0;
      Sym8KeyHashStep step{state, lane, frame.base};
      walk_sym8for(frame.packed, frame.width, std::min<uint64_t>(cell->lanes, block.lanes), step,
                   &unpack_bits_into_sym8_key_hash);
      continue;
    }
    StrKeyHashTarget target{hashes, block.row_offset};
    leaf_str_visit(leaf, block.lanes, scratch, target);
  }
}

// The words of one reader row.
uint64_t fold_reader_row(uint64_t hash, const KeyRows& rows, uint64_t row) {
  // Returns before the value is read, so whatever sits under a null cannot affect the hash.
  if (rows.validity[row] == 0) return key_hash_step(hash, NULL_WORD);
  hash = key_hash_step(hash, PRESENT_WORD);
  switch (rows.tag()) {
    case KeyRows::Tag::Int:
      return key_hash_step(hash, int_word(std::get<0>(rows.values)[row]));
    case KeyRows::Tag::Float:
      return key_hash_step(hash, float_word(std::get<1>(rows.values)[row]));
    case KeyRows::Tag::Bool:
      return key_hash_step(hash, byte_word(std::get<2>(rows.values)[row]));
    case KeyRows::Tag::Str: {
      const std::optional<std::string_view> text = std::get<3>(rows.values)[row].text();
      if (!text) stop_assert("a long key view points at its bytes");
      return key_hash_bytes(hash, *text);
    }
  }
  stop_unreachable(KEY_KIND_FIXED);
}

// Whether a kind byte is one of a key column's kinds, and the variant it reads into.
KeyRows::Tag key_rows_tag(uint8_t kind) {
  switch (kind_from_byte(kind)) {
    case Kind::Bool:
      return KeyRows::Tag::Bool;
    case Kind::Float:
      return KeyRows::Tag::Float;
    case Kind::Str:
      return KeyRows::Tag::Str;
    // Every other kind, the temporal ones included, is read as int64. The tag alone therefore
    // loses the kind, which is why the accumulator stores it separately.
    default:
      return KeyRows::Tag::Int;
  }
}

KeyRows empty_key_rows(KeyRows::Tag tag) {
  switch (tag) {
    case KeyRows::Tag::Int:
      return KeyRows{BlockVector<int64_t>{}, {}};
    case KeyRows::Tag::Float:
      return KeyRows{BlockVector<double>{}, {}};
    case KeyRows::Tag::Bool:
      return KeyRows{BlockVector<uint8_t>{}, {}};
    case KeyRows::Tag::Str:
      return KeyRows{BlockVector<StrView>{}, {}};
  }
  stop_unreachable(KEY_KIND_FIXED);
}

}  // namespace

// --- Partial-group key hash ------------------------------------------------------------------------

void unpack_bits_into_sym8_key_hash(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    Sym8KeyHashStep& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

// A row's hash depends on the columns' order as well as their values, so hashes to be compared
// need the same key order. With no columns, every row gets the same hash.
BlockVector<uint64_t> hash_key_columns(std::span<const CellRef> columns, uint64_t rows) {
  BlockVector<uint64_t> hashes(rows, 0);
  for (const CellRef& column : columns) {
    if (column->lanes != rows) stop_assert_eq(column->lanes, rows);
    switch (key_rows_tag(static_cast<uint8_t>(column->kind))) {
      case KeyRows::Tag::Int: {
        const FlatInts flat = flatten_vector_ints(column.get());
        fold_flat_rows<int64_t>(hashes, flat.values, flat.validity, int_word);
        break;
      }
      case KeyRows::Tag::Float: {
        const FlatFloats flat = flatten_vector_floats(column.get());
        fold_flat_rows<double>(hashes, flat.values, flat.validity, float_word);
        break;
      }
      case KeyRows::Tag::Bool: {
        const FlatBools flat = flatten_vector_bools(column.get());
        fold_flat_rows<uint8_t>(hashes, flat.values, flat.validity, byte_word);
        break;
      }
      case KeyRows::Tag::Str:
        fold_str_rows(hashes, column.get());
        break;
    }
  }
  for (uint64_t& hash : hashes) hash = key_hash_finish(hash);
  return hashes;
}

// Must fold the same words as hash_key_columns, so that a key hashes alike whichever route it
// takes. Readers may hold more rows than asked for; the extra ones are ignored.
BlockVector<uint64_t> hash_reader_rows(std::span<const KeyColumnReader> readers, uint64_t rows) {
  BlockVector<uint64_t> hashes(rows, 0);
  for (const KeyColumnReader& reader : readers) {
    if (reader.rows.rows() < rows) stop_index_out_of_bounds(rows, reader.rows.rows());
    for (uint64_t row = 0; row < rows; ++row) hashes[row] = fold_reader_row(hashes[row], reader.rows, row);
  }
  for (uint64_t& hash : hashes) hash = key_hash_finish(hash);
  return hashes;
}

// --- Key rows ----------------------------------------------------------------------------------------

bool same_key_row(const KeyRows& left, uint64_t a, const KeyRows& right, uint64_t b) {
  if (left.tag() != right.tag()) stop_unreachable(KEY_KIND_FIXED);
  if (a >= left.rows()) stop_index_out_of_bounds(a, left.rows());
  if (b >= right.rows()) stop_index_out_of_bounds(b, right.rows());
  // Two nulls are equal as keys, and a null never equals a present value. The values stored under
  // nulls are not looked at.
  if (left.validity[a] != right.validity[b]) return false;
  if (left.validity[a] == 0) return true;
  switch (left.tag()) {
    case KeyRows::Tag::Int:
      return std::get<0>(left.values)[a] == std::get<0>(right.values)[b];
    case KeyRows::Tag::Float:
      return float_word(std::get<1>(left.values)[a]) == float_word(std::get<1>(right.values)[b]);
    case KeyRows::Tag::Bool:
      return std::get<2>(left.values)[a] == std::get<2>(right.values)[b];
    case KeyRows::Tag::Str: {
      const StrView& x = std::get<3>(left.values)[a];
      const StrView& y = std::get<3>(right.values)[b];
      if (x.length != y.length) return false;
      // Compares the full prefix even when the string is shorter, so the unused bytes of short
      // views must be filled alike. This settles most unequal strings without following a pointer.
      if (std::memcmp(x.bytes, y.bytes, STR_VIEW_PREFIX_BYTES) != 0) return false;
      // The lengths are equal by now, so a string this short has been compared completely.
      if (x.length <= STR_VIEW_PREFIX_BYTES) return true;
      const std::optional<std::string_view> left_text = x.text();
      const std::optional<std::string_view> right_text = y.text();
      if (!left_text || !right_text) stop_assert("a long key view points at its bytes");
      return *left_text == *right_text;
    }
  }
  stop_unreachable(KEY_KIND_FIXED);
}

BlockVector<KeyColumnReader> build_key_readers(std::span<const CellRef> columns) {
  BlockVector<KeyColumnReader> readers;
  readers.reserve(columns.size());
  for (const CellRef& column : columns) {
    KeyColumnReader& reader = readers.emplace_back();
    switch (key_rows_tag(static_cast<uint8_t>(column->kind))) {
      case KeyRows::Tag::Int: {
        FlatInts flat = flatten_vector_ints(column.get());
        reader.rows = KeyRows{std::move(flat.values), std::move(flat.validity)};
        break;
      }
      case KeyRows::Tag::Float: {
        FlatFloats flat = flatten_vector_floats(column.get());
        reader.rows = KeyRows{std::move(flat.values), std::move(flat.validity)};
        break;
      }
      case KeyRows::Tag::Bool: {
        FlatBools flat = flatten_vector_bools(column.get());
        reader.rows = KeyRows{std::move(flat.values), std::move(flat.validity)};
        break;
      }
      case KeyRows::Tag::Str: {
        StrViews views = build_str_views_parallel(column.get());
        reader.rows = KeyRows{std::move(views.views), std::move(views.validity)};
        // Long views point into this storage; moving it into the reader keeps them valid for as
        // long as the reader lives.
        reader.keep = std::move(views.keep);
        break;
      }
    }
  }
  return readers;
}

KeyColumnAccumulator new_key_accumulator(uint8_t kind) {
  return KeyColumnAccumulator{empty_key_rows(key_rows_tag(kind)), kind_from_byte(kind)};
}

// Copies a string's view, not the bytes a long one points at, so the reader has to stay alive
// until finish_key_column has encoded the rows.
void push_key_row(KeyColumnAccumulator& accumulator, const KeyColumnReader& reader, uint64_t row) {
  if (accumulator.rows.tag() != reader.rows.tag()) stop_unreachable(KEY_KIND_FIXED);
  if (row >= reader.rows.rows()) stop_index_out_of_bounds(row, reader.rows.rows());
  std::visit(
      [&](auto& values) {
        using Values = std::remove_reference_t<decltype(values)>;
        const Values& from = std::get<Values>(reader.rows.values);
        if (row >= from.size()) stop_index_out_of_bounds(row, from.size());
        values.push_back(from[row]);
      },
      accumulator.rows.values);
  // Pushed together with the value, null or not, so both lists keep the same length and a row
  // number fits both.
  accumulator.rows.validity.push_back(reader.rows.validity[row]);
}

// Encodes the rows in runs of BLOCK_LANES, the last one possibly shorter. With no rows the loop is
// skipped and the list carries just its kind.
CellRef finish_key_column(KeyColumnAccumulator&& accumulator) {
  BlockList list;
  list.kind = accumulator.kind;
  const KeyRows& rows = accumulator.rows;
  const uint64_t total = rows.rows();
  std::array<uint8_t, MASK_BYTES> mask_bytes;
  std::vector<std::string_view> texts;
  for (uint64_t start = 0; start < total; start += BLOCK_LANES) {
    const uint64_t lanes = std::min<uint64_t>(BLOCK_LANES, total - start);
    // The mask array is reused and bits are only ever set, so it has to be cleared for each block.
    mask_bytes.fill(0);
    bool any_null = false;
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      // Present means exactly 1 here, whereas hashing tests for 0; the two agree as long as
      // validity bytes are 0 or 1.
      if (rows.validity[start + lane] == 1) {
        // Lowest bit first: lane 10 sets bit 2 of byte 1.
        mask_bytes[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
      } else {
        any_null = true;
      }
    }
    const BlockMask mask = any_null ? BlockMask(std::span<const uint8_t>(mask_bytes)) : BlockMask();
    switch (rows.tag()) {
      case KeyRows::Tag::Int: {
        encode_int_lanes(list, std::span<const int64_t>(std::get<0>(rows.values)).subspan(start, lanes), mask);
        // Temporal keys were encoded as plain integers, so the cell just appended is given the
        // real kind. Ownership leaves the list with detach and returns with adopt.
        if (accumulator.kind != Kind::Int) {
          Cell* cell = list.cells.back().detach();
          list.cells.back() = CellRef::adopt(set_cell_kind(cell, accumulator.kind));
        }
        break;
      }
      case KeyRows::Tag::Float:
        encode_float_lanes(list, std::span<const double>(std::get<1>(rows.values)).subspan(start, lanes), mask);
        break;
      case KeyRows::Tag::Bool:
        encode_bool_lanes(list, std::span<const uint8_t>(std::get<2>(rows.values)).subspan(start, lanes), mask);
        break;
      case KeyRows::Tag::Str: {
        const BlockVector<StrView>& views = std::get<3>(rows.values);
        texts.clear();
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          if (rows.validity[start + lane] == 0) {
            // An empty placeholder keeps texts aligned with the lanes; the mask is what marks the
            // null.
            texts.emplace_back();
            continue;
          }
          const std::optional<std::string_view> text = views[start + lane].text();
          if (!text) stop_assert("a long key view points at its bytes");
          texts.push_back(*text);
        }
        // The symbol encoding is tried first; an empty result means it did not take these strings,
        // and the general string encoding is used instead.
        CellRef cell = encode_str_sym8_from_views(texts, mask);
        if (!cell) cell = encode_str_views(texts, mask);
        push_block_cell(list, std::move(cell));
        break;
      }
    }
  }
  return finish_block_list(list);
}

}  // namespace tarvik
