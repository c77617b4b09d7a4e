#include "kernels/gather_rising.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include <emmintrin.h>

#include "bitpack_fused.h"
#include "block_list.h"
#include "blocks.h"
#include "decode.h"
#include "decode_words.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "error.h"
#include "kernels/gather.h"
#include "kernels/take.h"
#include "mask.h"
#include "scratch.h"
#include "strleaf.h"
#include "strviews.h"

namespace tarvik {

namespace {

Encoding encoding_of(const Cell* cell) { return encoding_from_byte(static_cast<uint8_t>(cell->encoding)); }

bool bit_of(const uint8_t* mask, uint64_t lane) noexcept { return ((mask[lane / 8] >> (lane % 8)) & 1) != 0; }

// The validity of the output block under way, one byte per lane (1 valid, 0 null), and whether a
// lane is null.
struct ChunkValidity {
  BlockVector<uint8_t> bytes = BlockVector<uint8_t>(BLOCK_LANES);
  bool nulls = false;
  std::array<uint8_t, MASK_BYTES> bits{};

  // Lanes [first, first + count) all valid.
  void set_valid(uint64_t first, uint64_t count) noexcept { std::memset(bytes.data() + first, 1, count); }
  // Lane first + i takes bit lanes[i] - base of a block mask.
  void set_from_mask(uint64_t first, const uint32_t* lanes, uint64_t count, uint64_t base, const uint8_t* mask) noexcept {
    uint8_t every = 1;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t at = lanes[i] - base;
      const auto bit = static_cast<uint8_t>((mask[at / 8] >> (at % 8)) & 1);
      bytes[first + i] = bit;
      every &= bit;
    }
    nulls = nulls || every == 0;
  }
  // Lane first + i takes byte lanes[i] - base of a leaf's validity bytes (1 valid, 0 null).
  void set_from_bytes(uint64_t first, const uint32_t* lanes, uint64_t count, uint64_t base, const uint8_t* valid) noexcept {
    uint8_t every = 1;
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t bit = valid[lanes[i] - base];
      bytes[first + i] = bit;
      every &= bit;
    }
    nulls = nulls || every == 0;
  }
  // The mask an encoder takes for lanes [0, n): none when every lane is valid. Starts the next
  // block.
  BlockMask take(uint64_t n) noexcept {
    if (!nulls) return std::nullopt;
    bits.fill(0);
    for (uint64_t lane = 0; lane < n; ++lane) bits[lane / 8] |= static_cast<uint8_t>(bytes[lane] << (lane % 8));
    nulls = false;
    return std::span<const uint8_t>(bits);
  }
};

// The walk every form shares. The rows are cut into output blocks of BLOCK_LANES, and each output
// block into segments of rows that one source block holds: enter(index) reads block `index`
// (it may give up: false, and so does the walk), pick(first lane, offsets, count, base) copies
// the `count` rows at `offsets` into the output lanes from `first` on, the block lane of an offset
// being offset - base in wrapping arithmetic; flush(n) encodes the n lanes of the output block.
// `ends[i]` is the row after block i. The rows are checked to never go down (unless their maker
// did) and to end inside the blocks before anything is read.
template <class Enter, class Pick, class Flush>
bool walk_rising_rows(std::span<const uint64_t> ends, RisingRows rows, Enter&& enter, Pick&& pick, Flush&& flush) {
  const std::span<const uint32_t> offsets = rows.offsets;
  if (offsets.empty()) return true;
  if (!rows.checked) {
    uint64_t descents = 0;
    for (size_t index = 1; index < offsets.size(); ++index) descents += offsets[index] < offsets[index - 1] ? 1 : 0;
    if (descents != 0) stop_assert_eq(descents, uint64_t{0});
  }
  const uint64_t last = rows.base + offsets.back();
  if (ends.empty() || last >= ends.back()) stop_index_out_of_bounds(last, ends.empty() ? 0 : ends.back());
  size_t block = 0;
  uint64_t block_base = 0;  // the block's first row, less rows.base
  uint64_t block_end = 0;   // the row after the block, less rows.base; 0 before the first block
  for (uint64_t first = 0; first < offsets.size(); first += BLOCK_LANES) {
    const uint64_t n = std::min<uint64_t>(BLOCK_LANES, offsets.size() - first);
    const uint32_t* chunk = offsets.data() + first;
    uint64_t lane = 0;
    while (lane < n) {
      if (chunk[lane] >= block_end) {
        const auto found =
            std::upper_bound(ends.begin() + static_cast<ptrdiff_t>(block), ends.end(), rows.base + chunk[lane]);
        block = static_cast<size_t>(found - ends.begin());
        block_base = (block == 0 ? 0 : ends[block - 1]) - rows.base;
        block_end = *found - rows.base;
        if (!enter(block)) return false;
      }
      const uint64_t stop = static_cast<uint64_t>(std::lower_bound(chunk + lane, chunk + n, block_end) - chunk);
      pick(lane, chunk + lane, stop - lane, block_base);
      lane = stop;
    }
    flush(n);
  }
  return true;
}

// The output of one gather: the lanes of the block under way, their validity and the cells made.
// The lanes go to `into` instead when it is set: the payload of the block's own cell.
template <class Lane>
struct RisingOutput {
  BlockVector<Lane> lanes = BlockVector<Lane>(BLOCK_LANES);
  ChunkValidity validity;
  BlockVector<CellRef> cells;
  Lane* into = nullptr;

  explicit RisingOutput(uint64_t rows) { cells.reserve((rows + BLOCK_LANES - 1) / BLOCK_LANES); }

  // Copies rows `picked` of a block (lanes `from`) into the lanes from `first` on; `valid` holds
  // the block's validity bytes, or is null when every row of the block is valid.
  void pick(uint64_t first, const Lane* from, const uint8_t* valid, const uint32_t* picked, uint64_t count,
            uint64_t base) noexcept {
    copy_picked((into != nullptr ? into : lanes.data()) + first, from, picked, count, base);
    if (valid == nullptr) {
      validity.set_valid(first, count);
    } else {
      validity.set_from_bytes(first, picked, count, base, valid);
    }
  }
};

// The row after each piece.
BlockVector<uint64_t> piece_ends(const BlockPieces& pieces) {
  BlockVector<uint64_t> ends;
  ends.reserve(pieces.size());
  for (const Block& piece : pieces) ends.push_back(piece.row_offset + piece.lanes);
  return ends;
}

CellRef of_kind(CellRef cell, Kind kind) {
  if (kind != Kind::Int) set_cell_kind(cell.get(), kind);
  return cell;
}

// --- Numbers -----------------------------------------------------------------------------------------

// The lanes of a Plain cell of 8-byte lanes where they lie, when the payload holds them all.
template <class Lane>
const Lane* plain_lanes(const Leaf& leaf, uint64_t lanes) noexcept {
  if constexpr (sizeof(Lane) != sizeof(uint64_t)) {
    return nullptr;
  } else {
    if (leaf.tag != LeafTag::Cell) return nullptr;
    const Cell* cell = leaf.cell();
    if (encoding_of(cell) != Encoding::Plain || cell->payload_len / sizeof(Lane) < lanes) return nullptr;
    return reinterpret_cast<const Lane*>(cell->payload);
  }
}

// One numeric lane type: decode(leaf, lanes, values, mask) reads a block, encode(lanes, mask)
// makes a cell of an output block, or, for an encoder with start(n) and finish(cell, mask), the
// lanes go straight into the payload of the cell start makes and finish makes the block of it.
// Plain blocks of 8-byte lanes are read where they lie.
template <class Lane, class Decode, class Encode>
BlockVector<CellRef> gather_rising_lanes(const Cell* column, RisingRows rows, Decode decode,
                                         Encode encode) {
  constexpr bool in_cells = requires { encode.start(uint64_t{1}); };
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  const BlockVector<uint64_t> ends = piece_ends(pieces);
  BlockVector<Lane> decoded;
  BlockVector<uint8_t> decoded_mask;
  const Lane* lanes = nullptr;      // the entered block's lanes
  const uint8_t* mask = nullptr;    // its validity bits, none when every lane is valid
  RisingOutput<Lane> out(rows.offsets.size());
  CellRef block_cell;
  walk_rising_rows(
      ends, rows,
      [&](size_t block) {
        const Block& piece = pieces[block];
        const Leaf leaf = leaf_of(piece);
        if ((lanes = plain_lanes<Lane>(leaf, piece.lanes)) != nullptr) {
          mask = cell_mask(leaf.cell());
          return true;
        }
        const bool nulls = decode(leaf, piece.lanes, decoded, decoded_mask);
        if (decoded.size() < piece.lanes) stop_index_out_of_bounds(piece.lanes - 1, decoded.size());
        lanes = decoded.data();
        mask = nulls ? decoded_mask.data() : nullptr;
        return true;
      },
      [&](uint64_t first, const uint32_t* picked, uint64_t count, uint64_t base) {
        if constexpr (in_cells) {
          if (!block_cell) {
            block_cell = encode.start(
                std::min<uint64_t>(BLOCK_LANES, rows.offsets.size() - out.cells.size() * BLOCK_LANES));
            out.into = reinterpret_cast<Lane*>(block_cell->payload);
          }
        }
        out.pick(first, lanes, nullptr, picked, count, base);
        if (mask != nullptr) out.validity.set_from_mask(first, picked, count, base, mask);
      },
      [&](uint64_t n) {
        if constexpr (in_cells) {
          if (!block_cell || block_cell->lanes != n) stop_assert_eq(block_cell ? block_cell->lanes : 0, n);
          out.cells.push_back(encode.finish(std::move(block_cell), out.validity.take(n)));
          block_cell = CellRef();
          out.into = nullptr;
        } else {
          out.cells.push_back(encode(std::span<const Lane>(out.lanes.data(), n), out.validity.take(n)));
        }
      });
  return std::move(out.cells);
}

// Integers whose every block is a null-free For cell of at most 32 bits, with frames that lie
// within 32-bit offsets of the lowest frame base: each entered block's offsets are unpacked as 32
// bits and moved onto that base, picked, and packed again from the same 32-bit lanes, so no value
// is widened to 64 bits and narrowed back. The cells are the ones encode_int_chunk makes of the
// same values. None for any other column.
std::optional<BlockVector<CellRef>> gather_rising_for_offsets(const Cell* column, RisingRows rows, Kind kind) {
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  int64_t lowest = INT64_MAX;
  for (const Block& piece : pieces) {
    if (piece.tag != BlockTag::Cell) return std::nullopt;
    const Cell* cell = piece.cell();
    if (encoding_of(cell) != Encoding::For || (cell->attrs & HAS_NULLS) != 0) return std::nullopt;
    const Sym8ForFrame frame = read_sym8for_frame(cell);
    if (frame.width > 32) return std::nullopt;
    lowest = std::min(lowest, static_cast<int64_t>(frame.base));
  }
  // Every value lies at most GATHER_OFFSET_SPAN_MAX above `lowest`, and none past the largest
  // integer, so the offsets keep the values' order and each block's span fits encode_int_chunk's
  // For cells.
  if (pieces.empty() || lowest > INT64_MAX - static_cast<int64_t>(GATHER_OFFSET_SPAN_MAX)) return std::nullopt;
  for (const Block& piece : pieces) {
    const Sym8ForFrame frame = read_sym8for_frame(piece.cell());
    const uint64_t shift = frame.base - static_cast<uint64_t>(lowest);
    const uint64_t top = (uint64_t{1} << frame.width) - 1;
    if (shift > GATHER_OFFSET_SPAN_MAX || top > GATHER_OFFSET_SPAN_MAX - shift) return std::nullopt;
  }
  const BlockVector<uint64_t> ends = piece_ends(pieces);
  BatchStaging<uint32_t> staging{};
  BlockVector<uint32_t> decoded;
  decoded.reserve(BLOCK_LANES);
  BlockVector<uint32_t> lanes(BLOCK_LANES);
  BlockVector<CellRef> cells;
  cells.reserve((rows.offsets.size() + BLOCK_LANES - 1) / BLOCK_LANES);
  walk_rising_rows(
      ends, rows,
      [&](size_t block) {
        const Block& piece = pieces[block];
        const Sym8ForFrame frame = read_sym8for_frame(piece.cell());
        decoded.clear();
        unpack_for_into_u32(frame.packed, frame.width, piece.lanes, staging, decoded);
        if (decoded.size() < piece.lanes) stop_index_out_of_bounds(piece.lanes - 1, decoded.size());
        const auto shift = static_cast<uint32_t>(frame.base - static_cast<uint64_t>(lowest));
        if (shift != 0) {
          for (uint32_t& offset : decoded) offset += shift;
        }
        return true;
      },
      [&](uint64_t first, const uint32_t* picked, uint64_t count, uint64_t base) {
        copy_picked(lanes.data() + first, decoded.data(), picked, count, base);
      },
      [&](uint64_t n) {
        cells.push_back(encode_for_from_u32(kind, lowest, std::span<const uint32_t>(lanes.data(), n)));
      });
  return cells;
}

// --- Strings -------------------------------------------------------------------------------------------

// The leaves of a Str column, when it is a leaf of at most BLOCK_LANES lanes or a Directory of such.
std::optional<std::span<Cell* const>> str_leaves(const Cell* const& column) {
  std::span<Cell* const> leaves(const_cast<Cell* const*>(&column), 1);
  if (encoding_of(column) == Encoding::Directory) leaves = directory_children(column);
  for (const Cell* leaf : leaves) {
    if (leaf->lanes > BLOCK_LANES || encoding_of(leaf) == Encoding::Directory) return std::nullopt;
  }
  return leaves;
}

BlockVector<uint64_t> leaf_ends(std::span<Cell* const> leaves) {
  BlockVector<uint64_t> ends;
  ends.reserve(leaves.size());
  uint64_t end = 0;
  for (const Cell* leaf : leaves) ends.push_back(end += leaf->lanes);
  return ends;
}

// Calls run.template operator()<Code>() with the unsigned type of a stored code width of 1, 2 or 4
// bytes; any other width stops.
template <class Run>
void with_code_width(size_t width, Run&& run) {
  switch (width) {
    case 1: run.template operator()<uint8_t>(); return;
    case 2: run.template operator()<uint16_t>(); return;
    case 4: run.template operator()<uint32_t>(); return;
    default: stop_assert("code width of 1, 2 or 4 bytes");
  }
}

// Stored code `lane` of little-endian codes of type Code.
template <class Code>
uint32_t read_code(const uint8_t* stored, uint64_t lane) noexcept {
  Code code = 0;
  std::memcpy(&code, stored + sizeof(Code) * lane, sizeof(Code));
  return code;
}

// The cell of a chunk of codes into `dictionary`, which it keeps a reference of.
CellRef encode_code_chunk(std::span<const uint32_t> codes, BlockMask mask, Cell* dictionary) {
  CellRef cell = encode_str_global_dict(codes, mask, dictionary->lanes);
  require_unique(cell.get());
  set_inline_child(cell.get(), retain_cell(dictionary));
  return cell;
}

// Codes of one dictionary: every leaf a GlobalDict over `dictionary` (codes carried as they are),
// or Dict and Constant leaves over the merge of their dictionaries (`remaps` per leaf).
BlockVector<CellRef> gather_rising_codes(std::span<Cell* const> leaves, RisingRows rows,
                                         Cell* dictionary,
                                         const BlockVector<BlockVector<std::pair<uint32_t, uint8_t>>>* remaps) {
  const BlockVector<uint64_t> ends = leaf_ends(leaves);
  // The entered leaf's codes widened to 32 bits, each entry's validity folded into the mask's.
  BlockVector<uint32_t> leaf_codes(BLOCK_LANES);
  BlockVector<uint8_t> leaf_valid(BLOCK_LANES);
  bool leaf_nulls = false;
  RisingOutput<uint32_t> out(rows.offsets.size());
  walk_rising_rows(
      ends, rows,
      [&](size_t block) {
        const Cell* leaf = leaves[block];
        const uint64_t lanes = leaf->lanes;
        const uint8_t* mask = cell_mask(leaf);
        leaf_nulls = mask != nullptr;
        if (mask != nullptr) {
          for (uint64_t lane = 0; lane < lanes; ++lane) leaf_valid[lane] = bit_of(mask, lane) ? 1 : 0;
        }
        if (remaps == nullptr) {
          const size_t width = global_dict_code_width(leaf);
          const uint8_t* stored = payload_span_checked(leaf, width * lanes);
          with_code_width(width, [&]<class Code>() {
            for (uint64_t lane = 0; lane < lanes; ++lane) leaf_codes[lane] = read_code<Code>(stored, lane);
          });
          return true;
        }
        const BlockVector<std::pair<uint32_t, uint8_t>>& remap = (*remaps)[block];
        const bool constant = encoding_of(leaf) == Encoding::Constant;
        const size_t width = constant ? 0 : dict_code_width(leaf);
        const uint8_t* stored = constant ? nullptr : payload_span_checked(leaf, width * lanes);
        // Every entry's validity folds in once per entry; a lane reads its entry's only when one is null.
        bool entry_nulls = false;
        for (const auto& entry : remap) entry_nulls = entry_nulls || entry.second == 0;
        if (entry_nulls && mask == nullptr) std::memset(leaf_valid.data(), 1, lanes);
        leaf_nulls = leaf_nulls || entry_nulls;
        // The arrays are held in locals and the validity is folded in a loop of its own: a store
        // of a validity byte may alias anything, and would make every lane read the arrays' bounds
        // and the flags again.
        const std::pair<uint32_t, uint8_t>* const entries = remap.data();
        const uint64_t entry_count = remap.size();
        uint32_t* const codes = leaf_codes.data();
        const auto widen = [&]<class Code>() {
          for (uint64_t lane = 0; lane < lanes; ++lane) {
            const uint32_t index = constant ? 0 : read_code<Code>(stored, lane);
            if (index >= entry_count) [[unlikely]] stop_index_out_of_bounds(index, entry_count);
            codes[lane] = entries[index].first;
          }
          if (!entry_nulls) return;
          uint8_t* const valid = leaf_valid.data();
          for (uint64_t lane = 0; lane < lanes; ++lane) {
            valid[lane] &= entries[constant ? 0 : read_code<Code>(stored, lane)].second;
          }
        };
        if (constant) {
          widen.template operator()<uint8_t>();
        } else {
          with_code_width(width, widen);
        }
        return true;
      },
      [&](uint64_t first, const uint32_t* picked, uint64_t count, uint64_t base) {
        out.pick(first, leaf_codes.data(), leaf_nulls ? leaf_valid.data() : nullptr, picked, count, base);
      },
      [&](uint64_t n) {
        out.cells.push_back(
            encode_code_chunk(std::span<const uint32_t>(out.lanes.data(), n), out.validity.take(n), dictionary));
      });
  return std::move(out.cells);
}

// Short-string words: every leaf a Sym8 or Sym8For cell or a Constant of a string with a word;
// none when a Constant's string has no word. A Sym8 leaf's words are read where they lie.
std::optional<BlockVector<CellRef>> gather_rising_words(std::span<Cell* const> leaves, RisingRows rows) {
  const BlockVector<uint64_t> ends = leaf_ends(leaves);
  std::optional<ShortStrKeys> words;
  const uint64_t* stored = nullptr;       // the entered Sym8 leaf's words, when it is one
  const uint8_t* stored_mask = nullptr;   // its validity bits, none when every lane is valid
  bool leaf_nulls = false;
  RisingOutput<uint64_t> out(rows.offsets.size());
  CellRef block_cell;  // the output block whose payload the words go into
  const bool whole = walk_rising_rows(
      ends, rows,
      [&](size_t block) {
        const Cell* leaf = leaves[block];
        if (encoding_of(leaf) == Encoding::Sym8) {
          stored = reinterpret_cast<const uint64_t*>(payload_span_checked(leaf, sizeof(uint64_t) * leaf->lanes));
          stored_mask = cell_mask(leaf);
          return true;
        }
        stored = nullptr;
        words = decode_short_str_keys(leaf);
        if (!words) return false;
        if (words->words.size() < leaf->lanes || words->validity.size() < leaf->lanes) {
          stop_index_out_of_bounds(leaf->lanes - 1, std::min(words->words.size(), words->validity.size()));
        }
        leaf_nulls = cell_mask(leaf) != nullptr;
        return true;
      },
      [&](uint64_t first, const uint32_t* picked, uint64_t count, uint64_t base) {
        if (!block_cell) {
          block_cell = Sym8LanesInCells::start(
              std::min<uint64_t>(BLOCK_LANES, rows.offsets.size() - out.cells.size() * BLOCK_LANES));
          out.into = reinterpret_cast<uint64_t*>(block_cell->payload);
        }
        if (stored != nullptr) {
          out.pick(first, stored, nullptr, picked, count, base);
          if (stored_mask != nullptr) out.validity.set_from_mask(first, picked, count, base, stored_mask);
          return;
        }
        out.pick(first, words->words.data(), leaf_nulls ? words->validity.data() : nullptr, picked, count, base);
      },
      [&](uint64_t n) {
        if (!block_cell || block_cell->lanes != n) stop_assert_eq(block_cell ? block_cell->lanes : 0, n);
        out.cells.push_back(Sym8LanesInCells::finish(std::move(block_cell), out.validity.take(n)));
        block_cell = CellRef();
        out.into = nullptr;
      });
  if (!whole) return std::nullopt;
  return std::move(out.cells);
}

// The masks that clear the bytes past the string of an inline view of each length, in its head and
// tail words: clear_inline_str_view_words as a table.
struct InlineViewMasks {
  std::array<uint64_t, STR_VIEW_INLINE_MAX + 1> head{};
  std::array<uint64_t, STR_VIEW_INLINE_MAX + 1> tail{};
};

InlineViewMasks inline_view_masks() {
  InlineViewMasks masks;
  for (uint32_t length = 0; length <= STR_VIEW_INLINE_MAX; ++length) {
    uint64_t head = ~uint64_t{0xFFFFFFFF} | length;
    uint64_t tail = ~uint64_t{0};
    clear_inline_str_view_words(head, tail);
    masks.head[length] = head | uint64_t{0xFFFFFFFF};
    masks.tail[length] = tail;
  }
  return masks;
}

const InlineViewMasks INLINE_VIEW_MASKS = inline_view_masks();

// The same masks as one 16-byte mask a length, head word first, so that a view is cleared, compared
// and stored in one vector register.
struct InlineViewVectorMasks {
  std::array<__m128i, STR_VIEW_INLINE_MAX + 1> both;
};

InlineViewVectorMasks inline_view_vector_masks() {
  InlineViewVectorMasks masks;
  for (uint32_t length = 0; length <= STR_VIEW_INLINE_MAX; ++length) {
    masks.both[length] = _mm_set_epi64x(static_cast<long long>(INLINE_VIEW_MASKS.tail[length]),
                                        static_cast<long long>(INLINE_VIEW_MASKS.head[length]));
  }
  return masks;
}

const InlineViewVectorMasks INLINE_VIEW_VECTOR_MASKS = inline_view_vector_masks();

struct InlineViewRun {
  uint64_t stop;     // the lane the run stopped at: the first long view, or `count`
  uint32_t longest;  // the longest length so far
  bool same;         // every view of the run is the first view's words
};

// Copies the stored views of lanes picked[i] - base, i from `from` on, into to_views (16 bytes a
// lane, lane i at i), each one valid and inline, until one is long: bytes past the length cleared,
// the longest length kept, and each compared whole with the first valid view's words. A loop of its
// own, kept out of line with plain arguments, so that every value it carries stays in a register:
// the view stores are bytes, which may alias anything reached through memory.
[[gnu::noinline]] InlineViewRun copy_inline_views(const uint8_t* source, const uint32_t* picked, uint64_t from, uint64_t count,
                                uint64_t base, uint8_t* to_views, uint64_t first_head, uint64_t first_tail,
                                uint32_t longest) noexcept {
  const __m128i* const masks = INLINE_VIEW_VECTOR_MASKS.both.data();
  const __m128i first = _mm_set_epi64x(static_cast<long long>(first_tail), static_cast<long long>(first_head));
  __m128i differ = _mm_setzero_si128();
  uint64_t i = from;
  for (; i < count; ++i) {
    __m128i view = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + VIEW_BYTES * (picked[i] - base)));
    const auto length = static_cast<uint32_t>(_mm_cvtsi128_si32(view));
    if (length > STR_VIEW_INLINE_MAX) break;
    view = _mm_and_si128(view, masks[length]);
    longest = std::max(longest, length);
    differ = _mm_or_si128(differ, _mm_xor_si128(view, first));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to_views + VIEW_BYTES * i), view);
  }
  const bool same = _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
  return {i, longest, same};
}

// Any other strings, as in-memory views: those of Views leaves made from the stored views where they
// lie, those of every other leaf from its decoded views, which stay alive until the output block
// that reads them is encoded. Each view is taken into the block's facts as it is written into the
// output cell, so a block of inline strings is done in that one pass, and the encoder reads the
// block once more only when it holds long strings or nulls or turns out to need another encoding.
BlockVector<CellRef> gather_rising_texts(std::span<Cell* const> leaves, RisingRows rows) {
  const BlockVector<uint64_t> ends = leaf_ends(leaves);
  std::optional<StoredViews> stored;
  const uint8_t* stored_views = nullptr;  // the Views leaf's view array, checked by `stored`
  const uint8_t* leaf_mask = nullptr;
  BlockVector<StrViews> held;
  ChunkValidity validity;
  BlockVector<CellRef> cells;
  cells.reserve((rows.offsets.size() + BLOCK_LANES - 1) / BLOCK_LANES);
  // Each output block's views are written straight into the payload of a Views cell of its lanes,
  // which stays the block's cell when the facts keep it Views.
  CellRef block_cell;
  StrView* views = nullptr;
  StrViewBlockFacts facts;
  walk_rising_rows(
      ends, rows,
      [&](size_t block) {
        const Cell* leaf = leaves[block];
        if (encoding_of(leaf) == Encoding::Views) {
          stored.emplace(leaf, leaf->lanes);
          stored_views = leaf->payload;
          leaf_mask = cell_mask(leaf);
          return true;
        }
        stored.reset();
        held.push_back(decode_leaf_str_views(Leaf::of_cell(leaf), leaf->lanes));
        return true;
      },
      [&](uint64_t first, const uint32_t* picked, uint64_t count, uint64_t base) {
        if (!block_cell) {
          const uint64_t lanes = std::min<uint64_t>(BLOCK_LANES, rows.offsets.size() - cells.size() * BLOCK_LANES);
          block_cell = new_taken_views_cell(lanes);
          views = reinterpret_cast<StrView*>(block_cell->payload);
        }
        // The views are written as bytes, which may alias whatever is reached by reference: the
        // facts and the pointers the loops read are held in locals for the segment, so that they
        // stay in registers instead of being stored and read again at every lane.
        StrViewBlockFacts segment = facts;
        uint8_t* const to_views = reinterpret_cast<uint8_t*>(views + first);
        const uint8_t* const valid = validity.bytes.data() + first;
        // Each view goes word by word from where it lies to its lane, through the block's facts.
        const auto put = [&segment, to_views](uint64_t i, const uint8_t* from, bool is_valid) {
          uint64_t head;
          uint64_t tail;
          std::memcpy(&head, from, sizeof head);
          std::memcpy(&tail, from + sizeof head, sizeof tail);
          segment.take_words(head, tail, is_valid);
          uint8_t* to = to_views + VIEW_BYTES * i;
          std::memcpy(to, &head, sizeof head);
          std::memcpy(to + sizeof head, &tail, sizeof tail);
        };
        if (stored) {
          // A stored inline view is taken as it lies; a long one is pointed at its bytes in the
          // leaf's area.
          const uint8_t* const source = stored_views;
          const StoredViews& leaf = *stored;
          const auto stored_view = [&](uint64_t i, bool is_valid) {
            const uint64_t lane = picked[i] - base;
            const uint8_t* from = source + VIEW_BYTES * lane;
            uint32_t length;
            std::memcpy(&length, from, sizeof length);
            if (is_valid && length > STR_VIEW_INLINE_MAX) {
              const StrView view = make_str_view(leaf.lane(lane));
              put(i, reinterpret_cast<const uint8_t*>(&view), true);
              return;
            }
            put(i, from, is_valid);
          };
          // A run of valid inline views, from lane `from` up to the first long one (or the end),
          // taken into the facts. Returns where the run stopped.
          const auto inline_run = [&](uint64_t from_lane) {
            const InlineViewRun run = copy_inline_views(source, picked, from_lane, count, base, to_views,
                                                        segment.first_head, segment.first_tail, segment.longest);
            segment.longest = run.longest;
            segment.same = segment.same && run.same;
            return run.stop;
          };
          if (leaf_mask == nullptr) {
            validity.set_valid(first, count);
            uint64_t i = 0;
            // Until a valid view is taken there is no first one to compare with.
            for (; i < count && !segment.seen; ++i) stored_view(i, true);
            while (i < count) {
              i = inline_run(i);
              if (i < count) stored_view(i++, true);
            }
          } else {
            validity.set_from_mask(first, picked, count, base, leaf_mask);
            for (uint64_t i = 0; i < count; ++i) stored_view(i, valid[i] != 0);
          }
        } else {
          const StrViews& decoded = held.back();
          validity.set_from_bytes(first, picked, count, base, decoded.validity.data());
          const StrView* const from_views = decoded.views.data();
          for (uint64_t i = 0; i < count; ++i) {
            put(i, reinterpret_cast<const uint8_t*>(from_views + (picked[i] - base)), valid[i] != 0);
          }
        }
        facts = segment;
      },
      [&](uint64_t n) {
        if (!block_cell || block_cell->lanes != n) stop_assert_eq(block_cell ? block_cell->lanes : 0, n);
        cells.push_back(finish_taken_views_cell(std::move(block_cell), validity.take(n), facts));
        block_cell = CellRef();
        facts = StrViewBlockFacts{};
        // Only the leaf entered last can still be read by the next output block.
        if (held.size() > 1) held.erase(held.begin(), held.end() - 1);
      });
  return cells;
}

bool is_word_leaf(const Cell* leaf) {
  const Encoding encoding = encoding_of(leaf);
  return encoding == Encoding::Sym8 || encoding == Encoding::Sym8For || encoding == Encoding::Constant;
}

std::optional<BlockVector<CellRef>> gather_rising_strs(const Cell* column, RisingRows rows) {
  const std::optional<std::span<Cell* const>> found = str_leaves(column);
  if (!found) return std::nullopt;
  const std::span<Cell* const> leaves = *found;
  if (leaves.empty()) return BlockVector<CellRef>{};
  Cell* const shared = encoding_of(leaves.front()) == Encoding::GlobalDict ? inline_child(leaves.front()) : nullptr;
  if (shared != nullptr && std::all_of(leaves.begin(), leaves.end(), [shared](const Cell* leaf) {
        return encoding_of(leaf) == Encoding::GlobalDict && inline_child(leaf) == shared;
      })) {
    return gather_rising_codes(leaves, rows, shared, nullptr);
  }
  if (std::optional<MergedDictEntries> merged = merge_dict_entries(leaves)) {
    return gather_rising_codes(leaves, rows, merged->dictionary.get(), &merged->remaps);
  }
  if (std::all_of(leaves.begin(), leaves.end(), is_word_leaf)) {
    if (std::optional<BlockVector<CellRef>> words = gather_rising_words(leaves, rows)) return words;
  }
  return gather_rising_texts(leaves, rows);
}

}  // namespace

CellRef encode_int_chunk(Kind kind, std::span<const int64_t> lanes, BlockMask mask) {
  const std::optional<LaneRange<int64_t>> range = valid_lane_range(lanes, mask);
  if (!range) return of_kind(encode_int_block(lanes, mask), kind);  // no valid lane
  const uint64_t span = static_cast<uint64_t>(range->maximum) - static_cast<uint64_t>(range->minimum);
  if (span > GATHER_OFFSET_SPAN_MAX) return of_kind(encode_int_block(lanes, mask), kind);
  return encode_for_from_ints_in_range(kind, lanes, range->minimum, static_cast<uint32_t>(span), range->sorted && !mask,
                                       mask);
}

std::optional<BlockVector<CellRef>> gather_rising_rows(const Cell* column, RisingRows rows) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (rows.offsets.empty()) return BlockVector<CellRef>{};
  const uint64_t last = rows.base + rows.offsets.back();
  if (last >= column->lanes) stop_index_out_of_bounds(last, column->lanes);
  switch (kind) {
    case Kind::Bool:
      return gather_rising_lanes<uint8_t>(column, rows, leaf_into_bool,
                                          [](std::span<const uint8_t> lanes, BlockMask mask) {
                                            return encode_bool_block(lanes, mask);
                                          });
    case Kind::Float:
      return gather_rising_lanes<double>(column, rows, leaf_into_float, FloatLanesInCells{});
    case Kind::Str: return gather_rising_strs(column, rows);
    case Kind::Table: return std::nullopt;
    default: {
      if (std::optional<BlockVector<CellRef>> packed = gather_rising_for_offsets(column, rows, kind)) return packed;
      return gather_rising_lanes<int64_t>(column, rows, leaf_into_int,
                                          [kind](std::span<const int64_t> lanes, BlockMask mask) {
                                            return encode_int_chunk(kind, lanes, mask);
                                          });
    }
  }
}

}  // namespace tarvik
