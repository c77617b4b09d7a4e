/*
 * Changes the rows of a frame by building new columns beside the old ones and assigning
 * frame.table once a complete table exists. Columns are walked as leaves: untouched leaves are
 * pushed by reference into a new block list, while changed ones are flattened to plain values,
 * edited or joined, and encoded again through a builder. An upsert first brings the key index in
 * the frame's slot up to the current row count, then matches the batch against it, replaces the
 * matched rows and hands the rest to append. Masked updates use the same leaf replacement with row
 * numbers taken from the mask.
 */
#include "mutate.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "flatten.h"
#include "kernels/take.h"

namespace tarvik {
namespace {

// --- Columns as values and back ------------------------------------------------------------------

// A column's rows by lane type; the alternatives are in the order of ColumnBuilder's.
using FlatValues = std::variant<FlatInts, FlatFloats, FlatBools, FlatStrs>;

// Int, Date, Timestamp and Time all flatten to the same integer alternative, so the result no
// longer tells them apart. The kind has to travel beside the values, as it does into rebuild_leaf
// and replace_rows.
FlatValues flatten_by_kind(const Cell* column, Kind kind) {
  switch (kind) {
    case Kind::Bool: return flatten_vector_bools(column);
    case Kind::Float: return flatten_vector_floats(column);
    case Kind::Str: return flatten_vector_strs(column);
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return flatten_vector_ints(column);
    case Kind::Table: break;
  }
  stop_unreachable("a table is not a column");
}

// The choice of builder must match the alternative flatten_by_kind returns for the same kind,
// because push_flat_rows pairs the two by type. The integer builder alone is given the kind, since
// it serves four of them.
ColumnBuilder new_builder(Kind kind) {
  switch (kind) {
    case Kind::Bool: return new_bool_builder();
    case Kind::Float: return new_float_builder();
    case Kind::Str: return new_str_builder();
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return new_int_builder(kind);
    case Kind::Table: break;
  }
  stop_unreachable("a table is not a column");
}

// Maps a builder type to the flat column type whose rows it takes, so that push_flat_rows can pick
// the variant alternative at compile time.
template <class Builder>
struct FlatFor;
template <class Lane>
struct FlatFor<LaneBuilder<Lane>> {
  using type = FlatColumn<Lane>;
};
template <>
struct FlatFor<StrBuilder> {
  using type = FlatStrs;
};

// Pushes every row of `rows` (of the builder's lane type) into the builder.
void push_flat_rows(ColumnBuilder& builder, const FlatValues& rows) {
  std::visit(
      [&](auto& held) {
        using Builder = std::decay_t<decltype(held)>;
        // A FlatValues that holds another lane type than the builder makes std::get throw
        // std::bad_variant_access.
        const auto& flat = std::get<typename FlatFor<Builder>::type>(rows);
        if constexpr (std::is_same_v<Builder, StrBuilder>) {
          // Strings go in one at a time, and the value stored at a null row is not read. The other
          // lane types are handed over in one call together with their validity bytes.
          for (size_t row = 0; row < flat.values.size(); ++row) {
            if (flat.validity[row] != 0) {
              held.push(flat.values[row]);
            } else {
              held.push_null();
            }
          }
        } else {
          held.extend(flat.values.data(), flat.values.size(), std::span<const uint8_t>(flat.validity));
        }
      },
      builder);
}

// Gives the blocks as a list, which append joins to the blocks it shares; build_builder gives a
// single cell instead. Either way the builder is moved from and must not be used again.
BlockList finish_builder(ColumnBuilder&& builder) {
  return std::visit([](auto& held) { return std::move(held).finish(); }, builder);
}

CellRef build_builder(ColumnBuilder&& builder) {
  return std::visit([](auto& held) { return std::move(held).build(); }, builder);
}

Kind column_kind(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

std::vector<CellRef> all_columns(const Cell* table) { return table_columns_range(table, 0, table_column_count(table)); }

// --- Append --------------------------------------------------------------------------------------

// The tail re-cut over its one shared dictionary: none unless every cell of the tail is made of
// GlobalDict blocks over the same dictionary cell.
std::optional<BlockList> global_dict_tail(const std::vector<CellRef>& tail) {
  // Codes and validity of all cells are gathered side by side, entry i of both describing row i of
  // the tail. The codes can be joined without translation because they refer to one dictionary.
  BlockVector<uint32_t> codes;
  BlockVector<uint8_t> validity;
  CellRef dictionary;
  for (const CellRef& cell : tail) {
    std::optional<GlobalDictCodes> extracted = extract_global_dict_codes(cell.get());
    if (!extracted) return std::nullopt;
    if (!dictionary) {
      dictionary = extracted->dictionary;
    } else if (extracted->dictionary.get() != dictionary.get()) {
      return std::nullopt;
    }
    codes.insert(codes.end(), extracted->codes.begin(), extracted->codes.end());
    validity.insert(validity.end(), extracted->validity.begin(), extracted->validity.end());
  }
  if (!dictionary) return std::nullopt;
  BlockList blocks;
  blocks.kind = Kind::Str;
  const std::span<const uint32_t> all_codes(codes);
  const std::span<const uint8_t> all_validity(validity);
  // The old block boundaries are dropped here. A tail of BLOCK_LANES + 5 codes becomes one full
  // block and one of 5 lanes, however its cells were cut before.
  for (size_t start = 0; start < codes.size(); start += BLOCK_LANES) {
    const size_t count = std::min<size_t>(BLOCK_LANES, codes.size() - start);
    push_block_cell(blocks, build_global_dict_block(all_codes.subspan(start, count),
                                                    all_validity.subspan(start, count), dictionary.get()));
  }
  return blocks;
}

// The rows of the tail's cells, one after the other, as finished blocks of the column's kind.
BlockList reencode_tail(Kind kind, const std::vector<CellRef>& tail) {
  // Trying the shared dictionary first keeps the codes as they are and avoids materializing the
  // strings. The attempt returns nothing on failure and changes nothing, so the builder path can
  // start from the same tail.
  if (kind == Kind::Str) {
    if (std::optional<BlockList> shared = global_dict_tail(tail)) return std::move(*shared);
  }
  ColumnBuilder builder = new_builder(kind);
  for (const CellRef& cell : tail) push_flat_rows(builder, flatten_by_kind(cell.get(), kind));
  return finish_builder(std::move(builder));
}

// --- Upsert keys ---------------------------------------------------------------------------------

constexpr char KEY_NULL = 0x00;
// The tag keeps a null apart from zero and from an empty string: a null is the single byte 00,
// while an empty string is 01 followed by four zero length bytes.
constexpr char KEY_VALID = 0x01;

template <class Word>
void append_little_endian(std::string& key, Word word) {
  char bytes[sizeof(Word)];
  std::memcpy(bytes, &word, sizeof(Word));  // the engine runs on little-endian machines only
  key.append(bytes, sizeof(Word));
}

void append_key_value(std::string& key, int64_t value) { append_little_endian(key, value); }
// Float keys match by bits, not by numeric equality: 0.0 and -0.0 are different keys, and a NaN
// matches a NaN with the same bits.
void append_key_value(std::string& key, double value) { append_little_endian(key, std::bit_cast<uint64_t>(value)); }
// Every nonzero byte is written as 1, so two true values give the same key whatever byte they are
// held in.
void append_key_value(std::string& key, uint8_t value) { key.push_back(static_cast<char>(value != 0)); }
void append_key_value(std::string& key, const BlockString& value) {
  TARVIK_ASSERT(value.size() <= UINT32_MAX);
  // The length in front keeps neighbouring string columns apart: without it the pairs ("ab", "c")
  // and ("a", "bc") could not be told from each other by their text bytes.
  append_little_endian(key, static_cast<uint32_t>(value.size()));
  key.append(value.data(), value.size());
}

// Calls visit(leaf, first_lane) for every leaf of the column that holds rows from first_row on;
// first_lane is the leaf's first lane at or after first_row.
template <class Visit>
void for_each_leaf_from(const Cell* column, uint64_t first_row, Visit visit) {
  uint64_t leaf_start = 0;
  for (const CellRef& leaf : flatten_directory(column)) {
    const uint64_t leaf_end = leaf_start + leaf->lanes;
    // With leaves of 100 and 50 lanes and first_row 120, the first leaf ends at 100 and is
    // skipped, and the second is visited from lane 20. A leaf that ends exactly at first_row holds
    // no wanted row.
    if (leaf_end > first_row) visit(leaf.get(), first_row > leaf_start ? first_row - leaf_start : 0);
    leaf_start = leaf_end;
  }
}

// --- Upsert replacement --------------------------------------------------------------------------

// A frame row to be replaced and the row of the new values (upsert's batch, update's values
// table) that replaces it.
struct Replacement {
  // Counted from the start of the column, not of a leaf.
  uint64_t frame_row;
  // Several replacements may name the same batch row, when the frame holds its key more than once.
  uint64_t batch_row;
};

// The leaf rebuilt with each of its replaced lanes taken from the batch column's rows.
CellRef rebuild_leaf(const Cell* leaf, Kind kind, uint64_t leaf_start, std::span<const Replacement> replacements,
                     const FlatValues& batch) {
  // Works on a flattened copy; the old leaf is not written, since other tables may share it.
  FlatValues rows = flatten_by_kind(leaf, kind);
  std::visit(
      [&](auto& flat) {
        const auto& from = std::get<std::decay_t<decltype(flat)>>(batch);
        for (const Replacement& replacement : replacements) {
          // For a leaf that starts at row 1000, frame row 1006 is lane 6. The caller must pass
          // only replacements that fall inside this leaf, as the lane is not checked here.
          const uint64_t lane = replacement.frame_row - leaf_start;
          flat.values[lane] = from.values[replacement.batch_row];
          // Validity is copied with the value, so a replacement can turn a valid lane null and a
          // null lane valid.
          flat.validity[lane] = from.validity[replacement.batch_row];
        }
      },
      rows);
  ColumnBuilder builder = new_builder(kind);
  push_flat_rows(builder, rows);
  return build_builder(std::move(builder));
}

// The column with the replaced rows rebuilt leaf by leaf; leaves without a replaced row are shared.
// `replacements` is sorted by frame row.
CellRef replace_rows(const Cell* column, Kind kind, std::span<const Replacement> replacements,
                     const FlatValues& batch) {
  BlockList leaves;
  leaves.kind = kind;
  uint64_t leaf_start = 0;
  // Because the replacements are sorted, one pass serves all leaves, with next marking the first
  // replacement not yet used. With leaves of 100 lanes and rows 5, 40 and 250 to replace, the
  // first leaf takes two, the second is shared and the third takes one. Unsorted input would leave
  // rows unreplaced or give a leaf a row outside it.
  size_t next = 0;
  for (const CellRef& leaf : flatten_directory(column)) {
    const uint64_t leaf_end = leaf_start + leaf->lanes;
    size_t end = next;
    while (end < replacements.size() && replacements[end].frame_row < leaf_end) ++end;
    if (end == next) {
      push_block_cell(leaves, leaf);
    } else {
      // A whole-column Constant or Sequence leaf may come back as several blocks: each is a child.
      const CellRef rebuilt = rebuild_leaf(leaf.get(), kind, leaf_start, replacements.subspan(next, end - next), batch);
      for (CellRef& block : flatten_directory(rebuilt.get())) push_block_cell(leaves, std::move(block));
    }
    next = end;
    leaf_start = leaf_end;
  }
  return finish_block_list(leaves);
}

bool is_key_column(const std::string& name, const std::vector<std::string>& on) {
  return std::find(on.begin(), on.end(), name) != on.end();
}

// The views point into the strings of names, which must stay alive and unchanged while the views
// are used.
std::vector<std::string_view> views_of(const std::vector<std::string>& names) {
  return std::vector<std::string_view>(names.begin(), names.end());
}

}  // namespace

// The column list starts as references to the current columns, and those named in values are
// exchanged one by one. The frame is assigned at the very end, so every error return leaves it as
// it was.
Result<void> update_masked_rows(Frame& frame, std::span<const uint8_t> mask, const Cell* values) {
  const Cell* table = frame.table.get();
  const uint64_t rows = table_row_count(table);
  if (mask.size() != rows || table_row_count(values) != rows) return EngineError::shape();
  std::vector<Replacement> matched;
  for (uint64_t row = 0; row < rows; ++row) {
    // Values and frame are aligned row by row, so both numbers are the same. Going upward through
    // the rows also gives the sorted order replace_rows needs.
    if (mask[row] != 0) matched.push_back(Replacement{row, row});
  }
  const std::vector<std::string> names = table_column_names(table);
  std::vector<CellRef> columns = all_columns(table);
  for (size_t index = 0; index < columns.size() && index < names.size(); ++index) {
    const Cell* value = table_column_by_name(values, names[index]);
    if (value == nullptr) continue;
    const Kind kind = column_kind(columns[index].get());
    if (column_kind(value) != kind || kind == Kind::Table) return EngineError::type();
    // The columns' own lengths are checked as well as the tables' row counts, because replace_rows
    // indexes the flattened values by row number.
    if (columns[index]->lanes != rows || value->lanes != rows) return EngineError::shape();
    columns[index] = replace_rows(columns[index].get(), kind, matched, flatten_by_kind(value, kind));
  }
  KernelResult<CellRef> rebuilt = table_from_columns(views_of(names), std::move(columns));
  if (!rebuilt) return EngineError(rebuilt.error());
  frame.table = std::move(rebuilt).value();
  return {};
}

// The index starts with no rows and rows_indexed at 0, so the first extend_upsert_index covers the
// table from row 0. The deleter travels in the returned pointer, which owns the index.
UpsertIndexPtr make_upsert_index(std::vector<std::string> on) {
  auto* index = new UpsertIndex{std::move(on), {}, 0};
  return UpsertIndexPtr(index, [](UpsertIndex* held) { delete held; });
}

Result<void> check_same_schema(const Cell* a, const Cell* b) {
  // Comparing the names first establishes that the columns can be paired by position below. The
  // order of the names counts.
  if (table_column_names(a) != table_column_names(b)) return EngineError::shape();
  const std::vector<CellRef> a_columns = all_columns(a);
  const std::vector<CellRef> b_columns = all_columns(b);
  for (size_t index = 0; index < a_columns.size(); ++index) {
    if (column_kind(a_columns[index].get()) != column_kind(b_columns[index].get())) return EngineError::type();
  }
  return {};
}

// Each new column is the run of leading full leaves, shared as they are, followed by freshly
// encoded blocks for the remaining rows and those of other. The frame changes after the last
// column has succeeded.
Result<void> append(Frame& frame, const Cell* other) {
  if (Result<void> same = check_same_schema(frame.table.get(), other); !same) return same;
  const std::vector<std::string> names = table_column_names(frame.table.get());
  const std::vector<CellRef> columns = all_columns(frame.table.get());
  const std::vector<CellRef> other_columns = all_columns(other);
  std::vector<CellRef> appended;
  appended.reserve(columns.size());
  for (size_t index = 0; index < columns.size(); ++index) {
    const Kind kind = column_kind(columns[index].get());
    if (kind == Kind::Table) return EngineError::type();
    BlockList built;
    built.kind = kind;
    BlockVector<CellRef> leaves = flatten_directory(columns[index].get());
    // The run ends at the first leaf that is not exactly one block long, even if full ones follow.
    // With two full leaves, one of 10 lanes and 5 new rows, two leaves are shared and 15 rows are
    // encoded again.
    size_t full = 0;
    while (full < leaves.size() && leaves[full]->lanes == BLOCK_LANES) push_block_cell(built, leaves[full++]);
    std::vector<CellRef> tail(leaves.begin() + static_cast<std::ptrdiff_t>(full), leaves.end());
    // Pushed last so the new rows follow the frame's own; the whole column goes in as one cell.
    tail.push_back(other_columns[index]);
    BlockList finished = reencode_tail(kind, tail);
    for (CellRef& block : finished.cells) push_block_cell(built, std::move(block));
    appended.push_back(finish_block_list(built));
  }
  KernelResult<CellRef> table = table_from_columns(views_of(names), std::move(appended));
  if (!table) return EngineError(table.error());
  // Nothing reads other after this assignment, which may drop the frame's hold on its previous
  // table.
  frame.table = std::move(table).value();
  return {};
}

Result<std::vector<std::string>> encode_upsert_keys(const Cell* table, const std::vector<std::string>& on,
                                                    uint64_t first_row, bool reject_nulls) {
  const uint64_t rows = table_row_count(table);
  // The test keeps the unsigned subtraction from wrapping; a first_row at or past the end gives no
  // keys.
  std::vector<std::string> keys(first_row < rows ? rows - first_row : 0);
  for (const std::string& name : on) {
    const Cell* column = table_column_by_name(table, name);
    if (column == nullptr) return EngineError::type();
    const Kind kind = column_kind(column);
    if (kind == Kind::Table) return EngineError::type();
    bool null_met = false;
    // Restarts for each column, so every pass adds one more part to the same keys in the order of
    // on. A row with Int 5 and a null Str gives 01, 05, seven zero bytes and 00, ten bytes in all.
    size_t key = 0;
    for_each_leaf_from(column, first_row, [&](const Cell* leaf, uint64_t first_lane) {
      const FlatValues values = flatten_by_kind(leaf, kind);
      std::visit(
          [&](const auto& flat) {
            // The key position runs on from leaf to leaf, while the lane starts again in each one.
            for (size_t lane = first_lane; lane < flat.values.size(); ++lane, ++key) {
              if (flat.validity[lane] == 0) {
                null_met = true;
                keys[key].push_back(KEY_NULL);
              } else {
                keys[key].push_back(KEY_VALID);
                append_key_value(keys[key], flat.values[lane]);
              }
            }
          },
          values);
    });
    // A column with fewer rows than the table would leave some keys without their part, and such
    // keys could match wrong rows.
    TARVIK_ASSERT(key == keys.size());
    if (null_met && reject_nulls) return EngineError::type();
  }
  // Keys of frame rows stay in the index between calls, so spare capacity would be held for as
  // long as the index is.
  for (std::string& key : keys) key.shrink_to_fit();
  return keys;
}

Result<void> extend_upsert_index(UpsertIndex& index, const Cell* table) {
  const uint64_t rows = table_row_count(table);
  if (index.rows_indexed >= rows) return {};
  TARVIK_ASSERT(rows <= MAX_UPSERT_ROWS);
  // Nulls are accepted here and refused for the batch. A frame row with a null in its key is
  // therefore indexed but matches no batch row, since the tag bytes differ.
  Result<std::vector<std::string>> keys = encode_upsert_keys(table, index.on, index.rows_indexed, false);
  if (!keys) return std::move(keys).error();
  // The assertion above makes this narrowing lossless.
  auto row = static_cast<uint32_t>(index.rows_indexed);
  index.map.reserve(index.map.size() + keys->size());
  for (std::string& key : *keys) {
    // Rows arrive in ascending order, which keeps more ascending too. Keys A, B, A at rows 0 to 2
    // give A first 0 and more holding 2, and B first 1.
    const auto [entry, inserted] = index.map.try_emplace(std::move(key), UpsertKeyRows{row, {}});
    if (!inserted) entry->second.more.push_back(row);
    ++row;
  }
  // Set after the map is filled; a failed encoding returns earlier with the map and this count
  // both unchanged.
  index.rows_indexed = rows;
  return {};
}

std::vector<std::pair<std::string, CellRef>> pair_names_with_columns(std::vector<std::string> names,
                                                                    std::vector<CellRef> columns) {
  std::vector<std::pair<std::string, CellRef>> pairs;
  const size_t count = std::min(names.size(), columns.size());
  pairs.reserve(count);
  for (size_t index = 0; index < count; ++index) pairs.emplace_back(std::move(names[index]), std::move(columns[index]));
  return pairs;
}

// The schema, size and key-name checks come before the slot or the table is touched. Replacement
// leaves the key columns as they are, so it adds no work to the index; rows appended at the end
// are indexed by the next call, which finds rows_indexed below the row count.
Result<void> upsert(Frame& frame, const Cell* other, const std::vector<std::string>& on) {
  if (Result<void> same = check_same_schema(frame.table.get(), other); !same) return same;
  // Row numbers beyond 32 bits would wrap and replace the wrong rows.
  if (table_row_count(frame.table.get()) > MAX_UPSERT_ROWS || table_row_count(other) > MAX_UPSERT_ROWS) {
    return EngineError::shape();
  }
  if (on.empty()) return EngineError::shape();
  const std::vector<std::string> names = table_column_names(frame.table.get());
  for (const std::string& name : on) {
    if (std::find(names.begin(), names.end(), name) == names.end()) return EngineError::shape();
  }

  {
    UpsertSlot::Change slot = frame.upsert.take();
    // The lists must agree in order as well as in names, because the order decides the key bytes.
    // Another list means a new index, stored in the slot once it is completely built.
    if (slot.index() && slot.index()->on == on) {
      if (Result<void> extended = extend_upsert_index(*slot.index(), frame.table.get()); !extended) return extended;
    } else {
      UpsertIndexPtr fresh = make_upsert_index(on);
      if (Result<void> built = extend_upsert_index(*fresh, frame.table.get()); !built) return built;
      slot.index() = std::move(fresh);
    }
  }

  Result<std::vector<std::string>> batch_keys = encode_upsert_keys(other, on, 0, true);
  if (!batch_keys) return std::move(batch_keys).error();

  std::vector<Replacement> replacements;
  std::vector<uint64_t> unmatched;
  {
    UpsertSlot::Read slot = frame.upsert.read();
    const UpsertIndex& index = *slot.index();
    // The batch's own keys come from the same users, so its map is keyed like the index.
    std::unordered_map<std::string_view, uint32_t, KeyedHash, std::equal_to<>> batch(
        batch_keys->size(), index.map.hash_function());
    // The map's views point into batch_keys, which must not change while the map is in use. A
    // later row overwrites an earlier one: if rows 0 and 2 hold the same key, row 2 is used.
    for (size_t row = 0; row < batch_keys->size(); ++row) batch[(*batch_keys)[row]] = static_cast<uint32_t>(row);
    for (const auto& [key, batch_row] : batch) {
      const auto found = index.map.find(key);
      if (found == index.map.end()) {
        unmatched.push_back(batch_row);
        continue;
      }
      // One batch row fans out to every frame row with its key: frame rows 3 and 9 matched by
      // batch row 4 give the pairs (3, 4) and (9, 4).
      replacements.push_back({found->second.first, batch_row});
      for (const uint32_t frame_row : found->second.more) replacements.push_back({frame_row, batch_row});
    }
  }
  // The batch map is walked in hash order, so both lists need sorting: this one to append new rows
  // in batch order, the next because replace_rows walks its leaves upward. A frame row is in one
  // index entry, so no two replacements tie.
  std::sort(unmatched.begin(), unmatched.end());
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.frame_row < b.frame_row; });

  // These references are taken before frame.table is assigned and serve the gathering of new rows
  // after it.
  const std::vector<CellRef> other_columns = all_columns(other);
  if (!replacements.empty()) {
    const std::vector<CellRef> columns = all_columns(frame.table.get());
    std::vector<CellRef> replaced;
    replaced.reserve(columns.size());
    for (size_t index = 0; index < columns.size(); ++index) {
      // A matched row already holds the same key bytes as its batch row, so key columns are shared
      // whole.
      if (is_key_column(names[index], on)) {
        replaced.push_back(columns[index]);
        continue;
      }
      const Kind kind = column_kind(columns[index].get());
      const FlatValues batch = flatten_by_kind(other_columns[index].get(), kind);
      replaced.push_back(replace_rows(columns[index].get(), kind, replacements, batch));
    }
    KernelResult<CellRef> table = table_from_columns(views_of(names), std::move(replaced));
    if (!table) return EngineError(table.error());
    frame.table = std::move(table).value();
  }

  // Runs after the replacement, so append extends the table that already carries the replaced
  // rows.
  if (!unmatched.empty()) {
    std::vector<CellRef> gathered;
    gathered.reserve(other_columns.size());
    for (const CellRef& column : other_columns) {
      KernelResult<CellRef> rows = take_rows(column.get(), unmatched);
      if (!rows) return EngineError(rows.error());
      gathered.push_back(std::move(rows).value());
    }
    // The gathered columns take the frame's names in the frame's order, which is what the schema
    // check inside append compares.
    Result<Frame> batch = table_from_named_columns(pair_names_with_columns(names, std::move(gathered)));
    if (!batch) return std::move(batch).error();
    return append(frame, batch->table.get());
  }
  return {};
}

}  // namespace tarvik
