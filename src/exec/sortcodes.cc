#include "exec/sortcodes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "bitpack.h"
#include "blocks.h"
#include "decode.h"
#include "flatten.h"
#include "exec/parallel.h"
#include "exec/sort/compare.h"
#include "exec/sort/sort_key.h"
#include "mask.h"
#include "pool.h"
#include "runtime.h"
#include "scratch.h"

namespace tarvik {
namespace {

// --- Per-key values ---------------------------------------------------------------------------------

// The mask trailer of a leaf that carries one: HAS_NULLS and a payload of at least MASK_BYTES.
std::optional<std::span<const uint8_t>> mask_trailer(const Cell* cell) {
  if ((cell->attrs & HAS_NULLS) == 0 || cell->payload == nullptr || cell->payload_len < MASK_BYTES) {
    return std::nullopt;
  }
  return std::span<const uint8_t>(cell->payload + cell->payload_len - MASK_BYTES, MASK_BYTES);
}

bool sortcodes_mask_bit(std::span<const uint8_t> mask, uint64_t lane) { return ((mask[lane >> 3] >> (lane & 7)) & 1) != 0; }

// Where the encoder of one piece writes: the codes and validity bytes of its lanes, in place.
struct CodeSpan {
  uint64_t* codes;
  uint8_t* validity;
};

// An Rle leaf: each run repeated over its lanes, validity from its trailer. Answers whether a lane
// is null.
bool encode_rle_block(const Cell* cell, uint64_t lanes, CodeSpan out) {
  const RleRuns runs = decode_rle_runs(cell);
  const std::optional<std::span<const uint8_t>> mask = mask_trailer(cell);
  uint64_t lane = 0;
  for (size_t run = 0; run < runs.values.size() && lane < lanes; ++run) {
    const uint64_t end = std::min<uint64_t>(runs.ends[run], lanes);
    const uint64_t code = int_sort_code(runs.values[run]);
    for (; lane < end; ++lane) out.codes[lane] = code;
  }
  if (lane < lanes) stop_index_out_of_bounds(lane, lanes);
  bool nulls = false;
  for (lane = 0; lane < lanes; ++lane) {
    const bool valid = !mask || sortcodes_mask_bit(*mask, lane);
    out.validity[lane] = valid ? 1 : 0;
    nulls |= !valid;
  }
  return nulls;
}

// A Delta leaf: its first value, then its packed steps straight into codes. Delta leaves hold no
// nulls.
void encode_delta_block(const Cell* cell, uint64_t lanes, CodeSpan out) {
  if (lanes == 0) return;
  const uint8_t* header = payload_span_checked(cell, DELTA_HEADER_BYTES);
  DeltaCodeState state{load_field<int64_t>(header), load_field<int64_t>(header + 8), out.codes + 1};
  const uint32_t width = header[16];
  out.codes[0] = int_sort_code(state.running);
  const std::span<const uint8_t> packed(cell->payload + DELTA_HEADER_BYTES, cell->payload_len - DELTA_HEADER_BYTES);
  unpack_delta_into_sort_codes(packed, width, lanes - 1, state);
  std::fill_n(out.validity, lanes, uint8_t{1});
}

template <class Lanes>
bool write_narrow_codes(const Lanes& lanes, int64_t base, uint64_t count, bool has_nulls,
                        const BlockVector<uint8_t>& mask, CodeSpan out) {
  const auto base_bits = static_cast<uint64_t>(base);
  bool nulls = false;
  for (uint64_t lane = 0; lane < count; ++lane) {
    const bool valid = !has_nulls || sortcodes_mask_bit(mask, lane);
    out.codes[lane] = valid ? int_sort_code(static_cast<int64_t>(base_bits + static_cast<uint64_t>(lanes[lane]))) : 0;
    out.validity[lane] = valid ? 1 : 0;
    nulls |= !valid;
  }
  return nulls;
}

// The workers of one step over n rows: the sort's workers from the parallel row threshold on.
uint64_t workers_for_rows(uint64_t n) {
  return n >= runtime().parallel_row_threshold ? workers_within_cores(effective_worker_count()) : 1;
}

// Writes the codes and validity of consecutive pieces of an integer-laned column from `out` on;
// answers whether a lane is null.
bool encode_int_pieces(std::span<const Block> pieces, CodeSpan out) {
  NarrowInts narrow;
  BlockVector<uint8_t> mask;
  bool nulls = false;
  for (const Block& piece : pieces) {
    const CodeSpan here = out;
    out.codes += piece.lanes;
    out.validity += piece.lanes;
    if (piece.tag == BlockTag::Cell) {
      const Cell* cell = piece.cell();
      const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
      if (encoding == Encoding::Rle) {
        nulls |= encode_rle_block(cell, piece.lanes, here);
        continue;
      }
      if (encoding == Encoding::Delta) {
        encode_delta_block(cell, piece.lanes, here);
        continue;
      }
    }
    const NarrowResult narrowed = leaf_into_int_narrow(leaf_of(piece), piece.lanes, narrow, mask);
    switch (narrowed.width) {
      case NarrowWidth::Lanes8:
        nulls |= write_narrow_codes(narrow.lanes8, narrow.base, piece.lanes, narrowed.has_nulls, mask, here);
        break;
      case NarrowWidth::Lanes16:
        nulls |= write_narrow_codes(narrow.lanes16, narrow.base, piece.lanes, narrowed.has_nulls, mask, here);
        break;
      case NarrowWidth::Lanes32:
        nulls |= write_narrow_codes(narrow.lanes32, narrow.base, piece.lanes, narrowed.has_nulls, mask, here);
        break;
      case NarrowWidth::Lanes64:
        nulls |= write_narrow_codes(narrow.lanes64, 0, piece.lanes, narrowed.has_nulls, mask, here);
        break;
    }
  }
  return nulls;
}

// As encode_int_pieces, for a Float column.
bool encode_float_pieces(std::span<const Block> pieces, CodeSpan out) {
  BlockVector<double> values;
  BlockVector<uint8_t> mask;
  bool nulls = false;
  for (const Block& piece : pieces) {
    const bool has_nulls = leaf_into_float(leaf_of(piece), piece.lanes, values, mask);
    if (values.size() != piece.lanes) stop_assert_eq(values.size(), piece.lanes);
    for (uint64_t lane = 0; lane < piece.lanes; ++lane) {
      const bool valid = !has_nulls || sortcodes_mask_bit(mask, lane);
      out.codes[lane] = valid ? float_sort_code(std::bit_cast<uint64_t>(values[lane])) : 0;
      out.validity[lane] = valid ? 1 : 0;
      nulls |= !valid;
    }
    out.codes += piece.lanes;
    out.validity += piece.lanes;
  }
  return nulls;
}

// The codes of a numeric column, its pieces encoded by `encode_pieces` in slices of pieces on the
// sort's workers, each slice writing its rows in place (the buffers are first touched there); the
// validity is kept only when some row is null.
template <class EncodePieces>
void encode_numeric_column(const Cell* column, KeyCodes& out, const EncodePieces& encode_pieces) {
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  BlockVector<uint64_t> piece_starts(pieces.size() + 1, 0);
  for (size_t index = 0; index < pieces.size(); ++index) piece_starts[index + 1] = piece_starts[index] + pieces[index].lanes;
  const uint64_t lanes = piece_starts.back();
  const uint64_t workers = std::min<uint64_t>(workers_for_rows(lanes), pieces.size());
  out.codes.resize(lanes);
  FillLaterVector<uint8_t> validity(lanes);
  BlockVector<uint8_t> slice_nulls(std::max<uint64_t>(workers, 1), 0);
  for_each_slice(pieces.size(), workers, [&](uint64_t slice, uint64_t first, uint64_t end) {
    const CodeSpan at{out.codes.data() + piece_starts[first], validity.data() + piece_starts[first]};
    slice_nulls[slice] = encode_pieces(std::span<const Block>(pieces).subspan(first, end - first), at) ? 1 : 0;
  });
  if (std::find(slice_nulls.begin(), slice_nulls.end(), uint8_t{1}) != slice_nulls.end()) {
    out.validity = std::move(validity);
  }
}

template <class Flat, class ToCode>
void encode_flat(const Flat& flat, KeyCodes& out, ToCode to_code) {
  out.codes.reserve(flat.values.size());
  for (size_t row = 0; row < flat.values.size(); ++row) {
    out.codes.push_back(flat.validity[row] != 0 ? to_code(flat.values[row]) : 0);
  }
  if (std::find(flat.validity.begin(), flat.validity.end(), uint8_t{0}) != flat.validity.end()) {
    out.validity.emplace(flat.validity.begin(), flat.validity.end());
  }
}

// The words of a Str column's leaves. Declines (false) on a leaf that is not a short Constant, a
// Sym8 or a Sym8For. The validity starts at the first leaf that carries a mask.
bool encode_str_column(const Cell* column, KeyCodes& out) {
  std::span<Cell* const> leaves;
  Cell* const single[1] = {const_cast<Cell*>(column)};
  if (column->encoding == Encoding::Directory) {
    leaves = directory_children(column);
  } else {
    leaves = single;
  }
  for (Cell* const leaf_cell : leaves) {
    const CellRef leaf = CellRef::share(leaf_cell);
    const Cell* cell = leaf.get();
    const uint64_t lanes = cell->lanes;
    const uint64_t first_row = out.codes.size();
    switch (encoding_from_byte(static_cast<uint8_t>(cell->encoding))) {
      case Encoding::Constant: {
        const std::optional<std::pair<uint64_t, uint64_t>> word = get_str_prefix_range(cell);
        if (!word) return false;
        out.codes.insert(out.codes.end(), lanes, word->first);
        break;
      }
      case Encoding::Sym8: {
        const uint8_t* words = payload_span_checked(cell, lanes * 8);
        for (uint64_t lane = 0; lane < lanes; ++lane) out.codes.push_back(load_field<uint64_t>(words + lane * 8));
        break;
      }
      case Encoding::Sym8For: {
        const Sym8ForFrame frame = read_sym8for_frame(cell);
        unpack_bits_batched(frame.packed, frame.width, lanes, [&](std::span<const uint64_t> offsets) {
          for (const uint64_t offset : offsets) out.codes.push_back(frame.base + offset);
        });
        break;
      }
      default: return false;
    }
    const std::optional<std::span<const uint8_t>> mask = mask_trailer(cell);
    if (mask) {
      // A trailer covers one block of lanes; a longer leaf cannot be read through it.
      if (lanes > BLOCK_LANES) return false;
      if (!out.validity) out.validity.emplace(first_row, uint8_t{1});
      BlockVector<uint8_t> bytes;
      expand_mask_bits(*mask, lanes, bytes);
      out.validity->insert(out.validity->end(), bytes.begin(), bytes.end());
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if ((*out.validity)[first_row + lane] == 0) out.codes[first_row + lane] = 0;
      }
    } else if (out.validity) {
      out.validity->insert(out.validity->end(), lanes, 1);
    }
  }
  return true;
}

// For a block of dictionary codes whose dictionary has no more entries than the block has lanes:
// marks in `used` (one byte per entry) the entries that some present lane names, and answers true,
// so that the block's strings are read once per entry rather than once per lane. False for any
// other block.
// Whether a block's strings are better read once per dictionary entry than once per lane: a block
// of dictionary codes whose dictionary has no more entries than the block has lanes.
bool reads_by_entry(const KeyBlock<StrKeyValues>& block) {
  return block.values.form == StrKeyValues::Form::Dict && block.values.strings &&
         block.values.strings->size() <= block.lanes;
}

bool mark_used_entries(const KeyBlock<StrKeyValues>& block, BlockVector<uint8_t>& used) {
  if (!reads_by_entry(block)) return false;
  const uint64_t entries = block.values.strings->size();
  used.assign(entries, 0);
  for (uint64_t lane = 0; lane < block.lanes; ++lane) {
    if (block.present(lane)) used[block.values.codes.at(lane)] = 1;
  }
  return true;
}

// Whether a text column of Views cells without nulls holds, for certain, some string of more than
// TEXT_WINDOW_BYTES bytes past the prefix every string shares, read from the views alone: each view
// holds its string's length and first bytes, and two strings that differ there bound the shared
// prefix. Spares decoding every string of a long text column (a join's, say) only to decline.
bool views_exceed_text_window(const Cell* column, uint64_t rows) {
  BlockVector<const Cell*> leaves;
  list_leaf_cells(column, leaves);
  uint64_t lanes = 0;
  for (const Cell* leaf : leaves) {
    if (leaf->encoding != Encoding::Views || (leaf->attrs & HAS_NULLS) != 0) return false;
    lanes += leaf->lanes;
  }
  if (rows == 0 || lanes != rows) return false;
  const auto view_at = [](const Cell* leaf, uint64_t lane) {
    uint64_t length = 0;
    std::memcpy(&length, leaf->payload + lane * VIEW_BYTES, sizeof(uint32_t));
    return std::pair<uint64_t, const uint8_t*>(length, leaf->payload + lane * VIEW_BYTES + sizeof(uint32_t));
  };
  const Cell* first = *std::find_if(leaves.begin(), leaves.end(), [](const Cell* leaf) { return leaf->lanes != 0; });
  payload_span_checked(first, VIEW_BYTES);
  const auto [reference_length, reference_bytes] = view_at(first, 0);
  uint64_t shared_bound = reference_length;
  uint64_t longest = 0;
  for (const Cell* leaf : leaves) {
    payload_span_checked(leaf, leaf->lanes * VIEW_BYTES);
    for (uint64_t lane = 0; lane < leaf->lanes; ++lane) {
      const auto [length, bytes] = view_at(leaf, lane);
      longest = std::max(longest, length);
      // A view holds at least its string's first VIEW_PREFIX_BYTES bytes, or all of a shorter one.
      const uint64_t known = std::min({uint64_t{VIEW_PREFIX_BYTES}, reference_length, length});
      uint64_t common = 0;
      while (common < known && bytes[common] == reference_bytes[common]) ++common;
      shared_bound = std::min(shared_bound, common < known ? common : length);
    }
  }
  return longest - std::min(shared_bound, longest) > TEXT_WINDOW_BYTES;
}

// Window codes of a text key: the column decoded once, the prefix that every present string
// shares found, and each row's code built from what follows it. Declines (false) when some string
// holds more than TEXT_WINDOW_BYTES bytes past that prefix. Both passes run on slices of blocks.
bool encode_text_window(const Cell* column, uint64_t rows, KeyCodes& out) {
  if (views_exceed_text_window(column, rows)) return false;
  const uint64_t workers = workers_for_rows(rows);
  const SortKeyColumn key = prepare_sort_key(column, workers);
  if (key.rows < rows) stop_index_out_of_bounds(key.rows, rows);
  const KeyBlocks<StrKeyValues>& blocks = key.blocks_of<StrKeyValues>();
  // The first present string: every shared prefix is a prefix of it.
  std::string_view reference;
  std::array<char, 8> reference_word{};  // a string word's bytes live in the answer: a copy
  bool found = false;
  for (size_t index = 0; index < blocks.size() && !found; ++index) {
    for (uint64_t lane = 0; lane < blocks[index].lanes; ++lane) {
      if (!blocks[index].present(lane)) continue;
      const StrKeyBytes bytes = read_str_at(blocks[index].values, lane);
      if (bytes.is_inline) {
        const std::string_view word = bytes.inline_bytes.view();
        std::copy(word.begin(), word.end(), reference_word.begin());
        reference = std::string_view(reference_word.data(), word.size());
      } else {
        reference = bytes.borrowed;
      }
      found = true;
      break;
    }
  }
  struct SliceSpan {
    uint64_t shared = 0;
    uint64_t longest = 0;
  };
  BlockVector<SliceSpan> spans(std::max<uint64_t>(workers, 1), SliceSpan{reference.size(), 0});
  for_each_slice(blocks.size(), workers, [&](uint64_t slice, uint64_t first, uint64_t end) {
    SliceSpan span{reference.size(), 0};
    const auto note = [&](std::string_view text) {
      const uint64_t limit = std::min<uint64_t>(span.shared, text.size());
      uint64_t common = 0;
      while (common < limit && text[common] == reference[common]) ++common;
      span.shared = common;
      span.longest = std::max<uint64_t>(span.longest, text.size());
    };
    BlockVector<uint8_t> used;
    for (uint64_t index = first; index < end; ++index) {
      const KeyBlock<StrKeyValues>& block = blocks[index];
      if (mark_used_entries(block, used)) {
        for (uint64_t entry = 0; entry < used.size(); ++entry) {
          if (used[entry] != 0) note(block.values.strings->at(entry));
        }
        continue;
      }
      for (uint64_t lane = 0; lane < block.lanes; ++lane) {
        if (block.present(lane)) note(read_str_at(block.values, lane).view());
      }
    }
    spans[slice] = span;
  });
  uint64_t shared = reference.size();
  uint64_t longest = 0;
  for (const SliceSpan& span : spans) {
    shared = std::min(shared, span.shared);
    longest = std::max(longest, span.longest);
  }
  if (longest - std::min(shared, longest) > TEXT_WINDOW_BYTES) return false;
  // Every row's code and validity byte is written below, each on the task that reads its block.
  out.codes.resize(rows);
  FillLaterVector<uint8_t> validity(rows);
  BlockVector<uint8_t> slice_nulls(std::max<uint64_t>(workers, 1), 0);
  for_each_slice(blocks.size(), workers, [&](uint64_t slice, uint64_t first, uint64_t end) {
    bool nulls = false;
    BlockVector<uint64_t> entry_codes;
    for (uint64_t index = first; index < end; ++index) {
      const KeyBlock<StrKeyValues>& block = blocks[index];
      const uint64_t start = key.block_starts[index];
      const uint64_t lanes = std::min<uint64_t>(block.lanes, rows > start ? rows - start : 0);
      const bool by_entry = reads_by_entry(block);
      if (by_entry) {
        // Only the entries some present lane names are sure to hold the shared prefix and fit the
        // window; an entry no lane names gets a code that is never read.
        const uint64_t entries = block.values.strings->size();
        entry_codes.resize(entries);
        for (uint64_t entry = 0; entry < entries; ++entry) {
          const std::string_view text = block.values.strings->at(entry);
          const bool fits = text.size() >= shared && text.size() - shared <= TEXT_WINDOW_BYTES;
          entry_codes[entry] = fits ? text_window_code(text.substr(shared)) : 0;
        }
      }
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if (!block.present(lane)) {
          out.codes[start + lane] = 0;
          validity[start + lane] = 0;
          nulls = true;
          continue;
        }
        validity[start + lane] = 1;
        out.codes[start + lane] = by_entry ? entry_codes[block.values.codes.at(lane)]
                                           : text_window_code(read_str_at(block.values, lane).view().substr(shared));
      }
    }
    slice_nulls[slice] = nulls ? 1 : 0;
  });
  if (std::find(slice_nulls.begin(), slice_nulls.end(), uint8_t{1}) != slice_nulls.end()) {
    out.validity = std::move(validity);
  }
  out.text_window = true;
  return true;
}

// --- Plan -------------------------------------------------------------------------------------------

uint32_t sortcodes_bit_length(uint64_t value) noexcept { return value == 0 ? 0 : 64 - std::countl_zero(value); }

KeyCodePlan plan_key_codes(const KeyCodes& key, uint64_t workers) {
  KeyCodePlan plan;
  plan.has_validity = key.validity.has_value();
  plan.bits = plan.has_validity ? 1 : 0;
  const uint64_t n = key.codes.size();
  workers = std::max<uint64_t>(std::min(workers, n), 1);
  // Byte positions where some code differs from the first never vary, and need no census.
  const uint64_t first = key.codes.empty() ? 0 : key.codes[0];
  BlockVector<uint64_t> slice_varying(workers, 0);
  for_each_slice(n, workers, [&](uint64_t slice, uint64_t start, uint64_t end) {
    uint64_t varying = 0;
    for (uint64_t row = start; row < end; ++row) varying |= key.codes[row] ^ first;
    slice_varying[slice] = varying;
  });
  uint64_t varying = 0;
  for (const uint64_t bits : slice_varying) varying |= bits;
  std::array<uint32_t, 8> positions{};
  uint32_t count = 0;
  for (int position = 7; position >= 0; --position) {
    if (((varying >> (8 * position)) & 0xFF) != 0) positions[count++] = static_cast<uint32_t>(position);
  }
  // One pass notes the byte values of every varying position, slice by slice.
  using Census = std::array<std::array<uint8_t, 256>, 8>;
  BlockVector<Census> slice_seen(workers, Census{});
  // A position at which every byte value has been seen can learn nothing more: each slice drops
  // such positions from its pass after every CENSUS_CHUNK_ROWS rows, so that a key whose low bytes
  // take every value soon notes only its high ones.
  constexpr uint64_t CENSUS_CHUNK_ROWS = 8192;
  for_each_slice(n, workers, [&](uint64_t slice, uint64_t start, uint64_t end) {
    Census& seen = slice_seen[slice];
    std::array<uint32_t, 8> active_indices{};
    uint32_t active = count;
    for (uint32_t index = 0; index < count; ++index) active_indices[index] = index;
    for (uint64_t chunk = start; chunk < end && active != 0; chunk += CENSUS_CHUNK_ROWS) {
      const uint64_t chunk_end = std::min(end, chunk + CENSUS_CHUNK_ROWS);
      for (uint64_t row = chunk; row < chunk_end; ++row) {
        const uint64_t code = key.codes[row];
        for (uint32_t at = 0; at < active; ++at) {
          const uint32_t index = active_indices[at];
          seen[index][(code >> (8 * positions[index])) & 0xFF] = 1;
        }
      }
      uint32_t kept = 0;
      for (uint32_t at = 0; at < active; ++at) {
        const std::array<uint8_t, 256>& values = seen[active_indices[at]];
        if (std::find(values.begin(), values.end(), uint8_t{0}) == values.end()) continue;
        active_indices[kept++] = active_indices[at];
      }
      active = kept;
    }
  });
  Census seen{};
  for (const Census& part : slice_seen) {
    for (uint32_t index = 0; index < count; ++index) {
      for (size_t value = 0; value < 256; ++value) seen[index][value] |= part[index][value];
    }
  }
  for (uint32_t index = 0; index < count; ++index) {
    ByteRank rank;
    rank.byte = positions[index];
    uint32_t distinct = 0;
    for (size_t value = 0; value < 256; ++value) {
      if (seen[index][value] == 0) continue;
      rank.value[distinct] = static_cast<uint8_t>(value);
      rank.rank[value] = static_cast<uint8_t>(distinct++);
    }
    rank.width = sortcodes_bit_length(distinct - 1);
    plan.bits += rank.width;
    plan.ranks.push_back(rank);
  }
  return plan;
}

// The lowest positions of a key's field that can be taken as they stand: the longest run of its
// last ranks (the lowest positions) at each of which every byte value occurs, on consecutive
// positions. Sets plain_bytes and plain_shift.
void find_plain_bytes(KeyField& field) {
  const BlockVector<ByteRank>& ranks = field.plan.ranks;
  uint32_t count = 0;
  for (size_t index = ranks.size(); index-- > 0;) {
    const ByteRank& rank = ranks[index];
    if (rank.rank[255] != 255) break;
    if (count != 0 && rank.byte != ranks[index + 1].byte + 1) break;
    ++count;
  }
  field.plain_bytes = count;
  field.plain_shift = count == 0 ? 0 : 8 * ranks.back().byte;
}

// The masks of a field's plain low bits: all ones for a field of eight plain bytes.
uint64_t plain_mask(const KeyField& field) noexcept {
  const uint32_t bits = 8 * field.plain_bytes;
  return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// --- Radix sort -------------------------------------------------------------------------------------

struct CodeRow {
  uint64_t code;
  uint32_t row;
};

// Working storage of n records left uninitialised: every record is written before it is read, and
// the pages are first touched by the tasks that fill them rather than cleared up front. A large
// buffer lies in huge pages, so that the scatters of the sort seldom miss the TLB.
template <class Record>
class RecordBuffer {
 public:
  explicit RecordBuffer(uint64_t n) : n_(n) {
    if (n_ == 0) return;
    data_ = large() ? static_cast<Record*>(large_array_allocate(bytes()))
                    : static_cast<Record*>(alloc_block_entry(alignof(Record), bytes()));
  }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  ~RecordBuffer() {
    if (data_ == nullptr) return;
    if (large()) {
      large_array_free(data_, bytes());
    } else {
      dealloc_block_entry(data_, alignof(Record), bytes());
    }
  }
  Record* data() const noexcept { return data_; }

 private:
  uint64_t bytes() const noexcept { return n_ * sizeof(Record); }
  bool large() const noexcept { return bytes() >= LARGE_ARRAY_MIN && alignof(Record) <= alignof(std::max_align_t); }

  uint64_t n_;
  Record* data_ = nullptr;
};

// The code a record is sorted on: a pair's code, or a bare code.
inline uint64_t code_of(const CodeRow& pair) noexcept { return pair.code; }
inline uint64_t code_of(uint64_t code) noexcept { return code; }

// The record of row `row` whose code is `code`.
template <class Record>
Record record_of(uint64_t code, uint64_t row) noexcept {
  if constexpr (std::is_same_v<Record, CodeRow>) {
    return CodeRow{code, static_cast<uint32_t>(row)};
  } else {
    return code;
  }
}

// Ranges below this many rows are sorted by byte passes over the whole range; longer ones are
// first split by the top RADIX_SPLIT_BITS bits of their codes, so that the remaining passes run
// bucket by bucket within the cache (10M random codes: buckets of about 39,000).
constexpr uint64_t RADIX_SPLIT_MIN_ROWS = 65'536;
constexpr uint32_t RADIX_SPLIT_BITS = 8;
// Codes of at most this many bits are sorted by the split alone, one bucket per code value, so
// that a key of few values is moved once and on every worker.
constexpr uint32_t RADIX_SPLIT_WHOLE_BITS = 16;

// Whether the radix sort takes the serial byte passes over the whole range rather than the split.
bool radix_short_form(uint64_t n, uint32_t bits) noexcept { return n < RADIX_SPLIT_MIN_ROWS || bits == 0; }

// The byte value of a code at byte position `pass`.
inline uint32_t code_byte(uint64_t code, uint32_t pass) noexcept { return (code >> (8 * pass)) & 0xFF; }

// Sorts the n records at `items` stably by the bytes [0, passes) of their codes, least
// significant first, through `scratch` (n records); a byte every record shares is skipped. Then
// hands each record in order to out(index, record) and answers the number of distinct codes.
template <class Record, class Out>
uint64_t sort_code_range(Record* items, Record* scratch, uint64_t n, uint32_t passes, const Out& out) {
  // Every pass's byte counts at once: a pass moves records but never changes their codes.
  std::array<std::array<uint64_t, 256>, 8> counts{};
  for (uint64_t index = 0; index < n; ++index) {
    const uint64_t code = code_of(items[index]);
    for (uint32_t pass = 0; pass < passes; ++pass) ++counts[pass][code_byte(code, pass)];
  }
  Record* from = items;
  Record* to = scratch;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    std::array<uint64_t, 256>& count = counts[pass];
    if (std::find(count.begin(), count.end(), n) != count.end()) continue;
    uint64_t offset = 0;
    for (uint64_t& slot : count) {
      const uint64_t here = slot;
      slot = offset;
      offset += here;
    }
    for (uint64_t index = 0; index < n; ++index) to[count[code_byte(code_of(from[index]), pass)]++] = from[index];
    std::swap(from, to);
  }
  uint64_t distinct = n == 0 ? 0 : 1;
  for (uint64_t index = 0; index < n; ++index) {
    if (index != 0) distinct += code_of(from[index]) != code_of(from[index - 1]) ? 1 : 0;
    out(index, from[index]);
  }
  return distinct;
}

// Sorts the n records at `items` stably by the low `bits` bits of their codes through `spare` (n
// records), handing each record in order to out(position + index, record), and answers the number
// of distinct codes. A range too large for the cache to hold is first split by the top byte of
// those bits into `spare`, and each part then sorted on the bits below on its own, so that the
// byte passes of sort_code_range stay within the cache.
template <class Record, class Out>
uint64_t sort_bucket(Record* items, Record* spare, uint64_t n, uint32_t bits, uint64_t position, const Out& out) {
  const uint32_t passes = (bits + 7) / 8;
  if (n <= RADIX_SPLIT_MIN_ROWS || passes <= 1) {
    return sort_code_range(items, spare, n, passes, [&out, position](uint64_t index, const Record& record) {
      out(position + index, record);
    });
  }
  const uint32_t shift = bits - 8;
  std::array<uint64_t, 257> starts{};
  for (uint64_t index = 0; index < n; ++index) ++starts[((code_of(items[index]) >> shift) & 0xFF) + 1];
  for (size_t part = 0; part < 256; ++part) starts[part + 1] += starts[part];
  std::array<uint64_t, 256> next;
  std::copy(starts.begin(), starts.end() - 1, next.begin());
  for (uint64_t index = 0; index < n; ++index) spare[next[(code_of(items[index]) >> shift) & 0xFF]++] = items[index];
  uint64_t distinct = 0;
  for (size_t part = 0; part < 256; ++part) {
    const uint64_t start = starts[part];
    const uint64_t count = starts[part + 1] - start;
    if (count != 0) distinct += sort_bucket(spare + start, items + start, count, shift, position + start, out);
  }
  return distinct;
}

// Runs task(0) .. task(count - 1): on the pool when there are two or more, else here.
template <class Task>
void run_tasks(uint64_t count, const Task& task) {
  if (count >= 2) {
    run_pool_tasks(count, task);
  } else if (count == 1) {
    task(0);
  }
}

// The split sort over codes of `bits` bits (1 to 64): the codes are counted by their top
// min(RADIX_SPLIT_BITS, bits - 8) bits (all of them up to RADIX_SPLIT_WHOLE_BITS) in `workers` slices, their records moved into those bits'
// bucket of `scratch` (slice by slice, which keeps the order stable), and every bucket is then
// sorted on the bytes below on its own through `buffer`, buckets claimed by `workers` tasks;
// out(position, record) receives every record at its sorted position. `buffer` may be the codes'
// own storage: they are all read before the first bucket is sorted. The number of distinct codes
// is the buckets' sum, since codes of two buckets differ in their top bits. A set cancel flag,
// read before every bucket, sets `cancelled` and leaves the rest unsorted.
template <class Record, class Out>
uint64_t split_and_sort_codes(const uint64_t* codes, uint64_t n, uint32_t bits, uint64_t workers, Record* buffer,
                              Record* scratch, const Out& out, const QueryContext& ctx, std::atomic<bool>& cancelled) {
  bits = std::min<uint32_t>(bits, 64);
  const uint32_t split_bits = bits <= RADIX_SPLIT_WHOLE_BITS ? bits : std::min<uint32_t>(RADIX_SPLIT_BITS, bits - 8);
  const uint64_t buckets = uint64_t{1} << split_bits;
  const uint32_t shift = bits - split_bits;
  const auto top_bits = [shift, buckets](uint64_t code) { return (code >> shift) & (buckets - 1); };
  const BlockVector<uint64_t> sizes = split_evenly(n, std::max<uint64_t>(workers, 1));
  BlockVector<uint64_t> starts(sizes.size() + 1, 0);
  for (size_t slice = 0; slice < sizes.size(); ++slice) starts[slice + 1] = starts[slice] + sizes[slice];
  // Slice s's count of bucket b at s * buckets + b.
  BlockVector<uint64_t> slice_counts(sizes.size() * buckets, 0);
  run_tasks(sizes.size(), [&](uint64_t slice) {
    uint64_t* count = slice_counts.data() + slice * buckets;
    for (uint64_t row = starts[slice]; row < starts[slice + 1]; ++row) ++count[top_bits(codes[row])];
  });
  // Slice s's records of bucket b go after those of every lower bucket and of the lower slices.
  BlockVector<uint64_t> bucket_starts(buckets + 1, 0);
  uint64_t offset = 0;
  for (uint64_t bucket = 0; bucket < buckets; ++bucket) {
    bucket_starts[bucket] = offset;
    for (size_t slice = 0; slice < sizes.size(); ++slice) {
      uint64_t& count = slice_counts[slice * buckets + bucket];
      const uint64_t here = count;
      count = offset;
      offset += here;
    }
  }
  bucket_starts[buckets] = offset;
  run_tasks(sizes.size(), [&](uint64_t slice) {
    uint64_t* next = slice_counts.data() + slice * buckets;
    for (uint64_t row = starts[slice]; row < starts[slice + 1]; ++row) {
      const uint64_t code = codes[row];
      scratch[next[top_bits(code)]++] = record_of<Record>(code, row);
    }
  });
  // The largest buckets are claimed first, so that no worker starts a large one when the others
  // are about to finish.
  BlockVector<uint32_t> by_size(buckets);
  std::iota(by_size.begin(), by_size.end(), uint32_t{0});
  std::stable_sort(by_size.begin(), by_size.end(), [&](uint32_t a, uint32_t b) {
    return bucket_starts[a + 1] - bucket_starts[a] > bucket_starts[b + 1] - bucket_starts[b];
  });
  BlockVector<uint64_t> distinct(buckets, 0);
  std::atomic<uint64_t> next_bucket{0};
  run_tasks(std::min<uint64_t>(workers, buckets), [&](uint64_t) {
    while (const std::optional<uint64_t> claimed = claim_item(next_bucket, buckets)) {
      if (ctx.cancelled()) {
        cancelled.store(true);
        return;
      }
      const uint32_t bucket = by_size[*claimed];
      const uint64_t start = bucket_starts[bucket];
      const uint64_t count = bucket_starts[bucket + 1] - start;
      if (count != 0) distinct[bucket] = sort_bucket(scratch + start, buffer + start, count, shift, start, out);
    }
  });
  uint64_t total = 0;
  for (const uint64_t count : distinct) total += count;
  return total;
}

// The radix sort of either record: one range of byte passes for short inputs, else the split
// sort (on the pool from the parallel row threshold).
template <class Record, class Out>
KernelResult<uint64_t> radix_sort_records(const uint64_t* codes, uint64_t n, uint32_t bits, Record* buffer,
                                          Record* scratch, const Out& out, const QueryContext& ctx) {
  if (ctx.cancelled()) return KernelError::cancelled();
  const uint32_t passes = std::min<uint32_t>((bits + 7) / 8, 8);
  if (radix_short_form(n, bits)) {
    for (uint64_t row = 0; row < n; ++row) buffer[row] = record_of<Record>(codes[row], row);
    return sort_code_range(buffer, scratch, n, passes, out);
  }
  const uint64_t workers = workers_for_rows(n);
  std::atomic<bool> cancelled{false};
  const uint64_t distinct = split_and_sort_codes(codes, n, bits, workers, buffer, scratch, out, ctx, cancelled);
  if (cancelled.load()) return KernelError::cancelled();
  return distinct;
}

}  // namespace

std::optional<KeyCodes> encode_key_codes(const SortCodeKey& key, uint64_t rows) {
  const Cell* column = key.column;
  KeyCodes out;
  switch (kind_from_byte(static_cast<uint8_t>(column->kind))) {
    case Kind::Table: return std::nullopt;
    case Kind::Bool:
      encode_flat(flatten_vector_bools(column), out, [](uint8_t value) { return uint64_t{value != 0}; });
      break;
    case Kind::Float:
      encode_numeric_column(column, out, encode_float_pieces);
      break;
    case Kind::Str:
      if (!encode_str_column(column, out)) {
        out = KeyCodes{};
        if (!encode_text_window(column, rows, out)) return std::nullopt;
      }
      break;
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      encode_numeric_column(column, out, encode_int_pieces);
      break;
  }
  if (out.codes.size() < rows) stop_index_out_of_bounds(out.codes.size(), rows);
  out.codes.resize(rows);
  if (out.validity) out.validity->resize(rows);
  return out;
}

std::optional<SortCodes> build_sort_codes(std::span<const SortCodeKey> keys, uint64_t rows) {
  if (keys.empty() || rows == 0 || rows >= SORT_CODES_MAX_ROWS) return std::nullopt;
  BlockVector<KeyCodes> values;
  values.reserve(keys.size());
  for (const SortCodeKey& key : keys) {
    std::optional<KeyCodes> encoded = encode_key_codes(key, rows);
    if (!encoded) return std::nullopt;
    values.push_back(std::move(*encoded));
  }
  const uint64_t workers = workers_for_rows(rows);
  SortCodes out;
  uint32_t total = 0;
  for (size_t index = 0; index < keys.size(); ++index) {
    KeyField field;
    field.plan = plan_key_codes(values[index], workers);
    field.first = values[index].codes[0];
    field.descending = keys[index].descending;
    field.text_window = values[index].text_window;
    total += field.plan.bits;
    if (total > 64) return std::nullopt;
    out.fields.push_back(std::move(field));
  }
  if (total == 0) return std::nullopt;
  // One key's fields are written over its own codes: each row reads its code before writing it.
  // Of several keys, the first that adds bits writes every row's code, the others add to it.
  if (keys.size() == 1) {
    out.codes = std::move(values[0].codes);
  } else {
    out.codes.resize(rows);
  }
  out.bits = total;
  uint32_t shift = total;
  bool written = false;
  for (size_t index = 0; index < keys.size(); ++index) {
    KeyField& field = out.fields[index];
    const KeyCodePlan& plan = field.plan;
    const KeyCodes& key = values[index];
    const FillLaterVector<uint64_t>& key_codes = keys.size() == 1 ? out.codes : key.codes;
    shift -= plan.bits;
    field.shift = shift;
    if (plan.bits == 0) continue;  // a constant key without nulls adds nothing to any code
    const uint64_t field_mask = plan.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << plan.bits) - 1;
    const bool descending = field.descending;
    const bool alone = !written;
    written = true;
    find_plain_bytes(field);
    // The null flag, then the ranked positions, then the plain bytes; a field of eight plain bytes
    // has neither of the first two (it would pass 64 bits).
    const uint32_t low_bits = 8 * field.plain_bytes;
    const uint64_t low_mask = plain_mask(field);
    const uint32_t down = field.plain_shift;
    const std::span<const ByteRank> ranked(plan.ranks.data(), plan.ranks.size() - field.plain_bytes);
    const uint64_t flip = descending ? field_mask : 0;
    for_each_slice(rows, workers, [&](uint64_t, uint64_t start, uint64_t end) {
      for (uint64_t row = start; row < end; ++row) {
        const uint64_t code = key_codes[row];
        uint64_t high = key.validity ? (*key.validity)[row] : 0;
        for (const ByteRank& rank : ranked) high = (high << rank.width) | rank.rank[(code >> (8 * rank.byte)) & 0xFF];
        const uint64_t low = (code >> down) & low_mask;
        const uint64_t field_bits = (low_bits >= 64 ? low : (high << low_bits) | low) ^ flip;
        // shift stays below 64 here: a field of at least one bit sits inside the 64-bit total.
        const uint64_t placed = field_bits << shift;
        out.codes[row] = alone ? placed : out.codes[row] | placed;
      }
    });
    // Its codes are folded in: the key's own buffers are not read again.
    if (keys.size() > 1) values[index] = KeyCodes{};
  }
  return out;
}

bool read_key_fields(const KeyField& field, std::span<const uint64_t> codes, std::span<uint64_t> key_codes,
                     std::span<uint8_t> valid) noexcept {
  const KeyCodePlan& plan = field.plan;
  const uint64_t n = codes.size();
  if (plan.bits == 0) {
    std::fill_n(key_codes.begin(), n, field.first);
    std::fill_n(valid.begin(), n, uint8_t{1});
    return false;
  }
  const uint64_t field_mask = plan.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << plan.bits) - 1;
  const uint64_t flip = field.descending ? field_mask : 0;
  const uint32_t shift = field.shift;
  uint8_t all_valid = 1;
  const uint32_t low_bits = 8 * field.plain_bytes;
  const uint64_t low_mask = plain_mask(field);
  const uint32_t down = field.plain_shift;
  // Row 0's code outside the plain bytes: the positions that never vary are read from it.
  const uint64_t fixed = field.first & ~(low_mask << down);
  const std::span<const ByteRank> ranked(plan.ranks.data(), plan.ranks.size() - field.plain_bytes);
  for (uint64_t row = 0; row < n; ++row) {
    const uint64_t bits = ((codes[row] >> shift) & field_mask) ^ flip;
    uint64_t high = low_bits >= 64 ? 0 : bits >> low_bits;
    uint64_t key_code = fixed | ((bits & low_mask) << down);
    // The lowest ranked position is the last of the ranked ones.
    for (auto rank = ranked.rbegin(); rank != ranked.rend(); ++rank) {
      const uint64_t at = high & ((uint64_t{1} << rank->width) - 1);  // widths are 1 to 8
      high >>= rank->width;
      const uint32_t position = 8 * rank->byte;
      key_code = (key_code & ~(uint64_t{0xFF} << position)) | (uint64_t{rank->value[at]} << position);
    }
    key_codes[row] = key_code;
    const uint8_t present = plan.has_validity ? static_cast<uint8_t>(high & 1) : 1;
    valid[row] = present;
    all_valid &= present;
  }
  return all_valid == 0;
}

KernelResult<CodeOrder> radix_sort_codes(std::span<const uint64_t> codes, uint32_t bits, const QueryContext& ctx,
                                         bool keep_codes) {
  const uint64_t n = codes.size();
  CodeOrder order;
  order.rows.resize(n);
  if (keep_codes) order.codes.resize(n);
  const RecordBuffer<CodeRow> pairs(n);
  const RecordBuffer<CodeRow> scratch(n);
  uint64_t* rows = order.rows.data();
  uint64_t* sorted = keep_codes ? order.codes.data() : nullptr;
  KernelResult<uint64_t> distinct = radix_sort_records(
      codes.data(), n, bits, pairs.data(), scratch.data(),
      [rows, sorted](uint64_t position, const CodeRow& pair) {
        rows[position] = pair.row;
        if (sorted != nullptr) sorted[position] = pair.code;
      },
      ctx);
  if (!distinct) return std::move(distinct).error();
  order.distinct = *distinct;
  return order;
}

KernelResult<void> radix_sort_codes_in_place(FillLaterVector<uint64_t>& codes, uint32_t bits, const QueryContext& ctx) {
  const uint64_t n = codes.size();
  const RecordBuffer<uint64_t> scratch(n);
  uint64_t* sorted = codes.data();
  // The short form sorts a copy in `scratch` through the codes' own storage; the split form reads
  // every code before the buckets reuse that storage.
  const bool short_form = radix_short_form(n, bits);
  const RecordBuffer<uint64_t> copy(short_form ? n : 0);
  uint64_t* buffer = short_form ? copy.data() : sorted;
  KernelResult<uint64_t> distinct = radix_sort_records(
      sorted, n, bits, buffer, scratch.data(),
      [sorted](uint64_t position, uint64_t code) { sorted[position] = code; }, ctx);
  if (!distinct) return std::move(distinct).error();
  return {};
}

void unpack_delta_into_sort_codes(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaCodeState& state) {
  if (width > 64) stop_unreachable("widths are 1..=64");
  uint64_t* next = state.codes;
  uint64_t running = static_cast<uint64_t>(state.running);
  const auto step = static_cast<uint64_t>(state.min_step);
  unpack_bits_batched(packed, width, count, [&](std::span<const uint64_t> deltas) {
    for (const uint64_t delta : deltas) {
      running += step + delta;
      *next++ = int_sort_code(static_cast<int64_t>(running));
    }
  });
  state.codes = next;
  state.running = static_cast<int64_t>(running);
}

}  // namespace tarvik
