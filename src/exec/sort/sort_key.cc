/*
 * Decodes a key column into owned blocks whose rows can be read in random order. prepare_sort_key
 * splits the column into block cells, picks a decoder by the column's kind and hands it to
 * build_blocks, which runs it over slices of blocks and then adds the lane counts up into block
 * starts in one serial pass. The chunk index comes last because it needs the finished starts and
 * the row total. Workers write to separate block slots; the dictionary caches are what the
 * decoders share, so those are reached under their lock.
 */
#include "exec/sort/sort_key.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <string>
#include <type_traits>

#include "bitpack.h"
#include "blocks.h"
#include "decode.h"
#include "exec/map_stage.h"
#include "exec/sortcodes.h"
#include "flatten.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {
namespace {

constexpr const char* TABLE_SORT_KEY = "table columns never appear as a sort key";
constexpr const char* GLOBAL_DICT_WITHOUT_DICTIONARY = "loaded GlobalDict sort key has its dictionary";
constexpr const char* DICT_WITHOUT_CHILD = "dict child";

// "<variant> sort key encoding <Encoding>": an encoding that the key's variant does not take.
[[noreturn]] void stop_key_encoding(std::string_view variant, Encoding encoding) {
  std::string what(variant);
  what += " sort key encoding ";
  what += encoding_name(encoding);
  stop_unreachable(what);
}

// Must run before a width is cast to DictCodes::Width or used to size a payload: DictCodes::at has
// cases for 1, 2 and 4 alone, and size divides by the width, so 0 may not get through.
uint64_t checked_code_width(uint64_t width) {
  if (width != 1 && width != 2 && width != 4) stop_unreachable("dictionary code width " + std::to_string(width));
  return width;
}

// A copy of the block's mask trailer when it has one. A HAS_NULLS cell whose payload is too short
// to hold a mask has none: all its lanes count as present.
std::optional<std::array<uint8_t, MASK_BYTES>> validity_copy(const Cell* cell) {
  if ((cell->attrs & HAS_NULLS) == 0 || cell->payload == nullptr || cell->payload_len < MASK_BYTES) {
    return std::nullopt;
  }
  std::array<uint8_t, MASK_BYTES> mask;
  // The mask is a trailer, so it is found by counting back from the payload's end, whatever the
  // encoding stores in front of it.
  std::memcpy(mask.data(), cell->payload + cell->payload_len - MASK_BYTES, MASK_BYTES);
  return mask;
}

template <class T>
BlockVector<T> copy_lanes(const Cell* cell, uint64_t count) {
  const uint8_t* bytes = payload_span_checked(cell, count * sizeof(T));
  BlockVector<T> values(count);
  // With no lanes the payload pointer may be null, and memcpy does not allow a null pointer even
  // for zero bytes.
  if (count != 0) std::memcpy(values.data(), bytes, count * sizeof(T));
  return values;
}

// The packed stream of `count` values at `width` bits that starts `header` bytes into the payload.
BlockVector<uint8_t> copy_packed(const Cell* cell, uint64_t header, uint32_t width, uint64_t count) {
  // The width comes from a byte of stored data and can be as high as 255, so it is checked before
  // the stream's size is computed from it.
  if (width > 64) bitpack_detail::stop_bad_width();
  const uint64_t bytes = packed_bytes(count, width);
  // Header and stream are checked as one span, so a payload that ends inside the stream stops here
  // and not in the copy below.
  const uint8_t* start = payload_span_checked(cell, header + bytes) + header;
  return BlockVector<uint8_t>(start, start + bytes);
}

// Hands every lane's string to an arena; a null lane adds the empty string, so that string i of
// the arena stays lane i.
struct ArenaFill {
  StrArena& arena;
  void value(uint64_t, std::string_view bytes) {
    arena.push(bytes);
    // Validity bytes are kept only once a null has been seen, so an arena without nulls leaves
    // entry_valid empty, which readers take to mean that every entry is a value.
    if (!arena.entry_valid.empty()) arena.entry_valid.push_back(1);
  }
  void null(uint64_t) {
    // The first null marks the strings before it as present, which has to happen before its own
    // push changes size(). After "a" and "b", a null gives {1, 1} and then {1, 1, 0}.
    if (arena.entry_valid.empty()) arena.entry_valid.assign(arena.size(), 1);
    arena.push({});
    arena.entry_valid.push_back(0);
  }
};

void append_vector_strings(const Cell* vector, StrArena& arena) {
  BlockPieces pieces;
  split_vector_blocks(vector, pieces);
  BlockVector<uint8_t> scratch;
  // One fill serves all the pieces, so string numbers run on from piece to piece and match the
  // lanes of the whole vector.
  ArenaFill fill{arena};
  for (const Block& piece : pieces) leaf_str_visit(leaf_of(piece), piece.lanes, scratch, fill);
}

// A Dict block's child, held while the block is decoded, and its codes: 1 byte each while the
// child has at most 256 values, else 2.
struct DictBlock {
  CellRef child;
  DictCodes codes;
};

DictBlock read_dict_block(const Cell* cell) {
  Cell* child = inline_child(cell);
  if (child == nullptr) stop(DICT_WITHOUT_CHILD);
  DictBlock dict{CellRef::share(child), {}};
  const uint64_t width = dict_code_width(cell);
  dict.codes = copy_dict_codes(cell->lanes, payload_span_checked(cell, cell->lanes * width), width);
  return dict;
}

// Blocks decoded at once on several workers share the caches under the lock.
using Caches = SortKeyDictCaches;

BoolKeyValues bool_values(const Cell* cell, Encoding encoding) {
  BoolKeyValues out;
  switch (encoding) {
    case Encoding::Constant:
      out.value = static_cast<uint8_t>(cell->inline_words[0]) != 0;
      return out;
    case Encoding::BoolBits: {
      // Rounded up to whole bytes: 9 lanes take 2 bytes.
      const uint64_t bytes = (cell->lanes + 7) / 8;
      const uint8_t* start = payload_span_checked(cell, bytes);
      out.constant = false;
      out.bits.assign(start, start + bytes);
      return out;
    }
    default: stop_key_encoding("bool", encoding);
  }
}

FloatKeyValues float_values(const Cell* cell, Encoding encoding) {
  FloatKeyValues out;
  switch (encoding) {
    case Encoding::Constant:
      // The bits are taken over unchanged, so -0.0 stays distinct from +0.0, which the sort order
      // relies on.
      out.value = std::bit_cast<double>(cell->inline_words[0]);
      return out;
    case Encoding::Plain:
      out.constant = false;
      out.values = copy_lanes<double>(cell, cell->lanes);
      return out;
    default: stop_key_encoding("float", encoding);
  }
}

// Lane n is the first value plus n times the step plus the first n stored deltas. With first 100,
// step 2 and deltas 0 and 3, the lanes are 100, 102 and 107.
void fill_delta(IntKeyValues& out, const Cell* cell) {
  const uint8_t* header = payload_span_checked(cell, DELTA_HEADER_BYTES);
  out.first = load_field<int64_t>(header);
  out.step = load_field<int64_t>(header + 8);
  out.width = header[16];
  const uint64_t lanes = cell->lanes;
  // Lane 0 is the first value itself and has no delta; the test for zero lanes keeps the
  // subtraction from wrapping.
  const uint64_t deltas = lanes == 0 ? 0 : lanes - 1;
  out.packed = copy_packed(cell, DELTA_HEADER_BYTES, out.width, deltas);
  // Checkpoint k is the value of lane 16k, so a read adds at most 15 deltas to one.
  out.values.reserve((lanes + 15) / 16);
  out.values.push_back(out.first);
  const uint64_t mask = width_mask(out.width);
  // The sum is kept unsigned because a signed overflow would be undefined, while wrapping still
  // gives the right 64-bit value.
  uint64_t running = static_cast<uint64_t>(out.first);
  for (uint64_t lane = 1; lane < lanes; ++lane) {
    // Lane 1's delta sits at bit 0, hence lane - 1. At width 0 no bits are stored and each lane
    // differs from the one before by just the step.
    const uint64_t delta = out.width == 0 ? 0 : read_bits(out.packed, out.width, mask, (lane - 1) * out.width);
    running += static_cast<uint64_t>(out.step) + delta;
    // 40 lanes give checkpoints for lanes 0, 16 and 32; lane 31 is then read from the one at 16
    // plus 15 deltas.
    if (lane % 16 == 0) out.values.push_back(static_cast<int64_t>(running));
  }
}

IntKeyValues int_values(const Cell* cell, Encoding encoding, Caches& caches) {
  IntKeyValues out;
  const uint64_t lanes = cell->lanes;
  switch (encoding) {
    case Encoding::Plain:
      out.form = IntKeyValues::Form::Plain;
      out.values = copy_lanes<int64_t>(cell, lanes);
      return out;
    case Encoding::Constant:
      out.form = IntKeyValues::Form::Constant;
      out.first = static_cast<int64_t>(cell->inline_words[0]);
      return out;
    case Encoding::Sequence:
      out.form = IntKeyValues::Form::Sequence;
      out.first = static_cast<int64_t>(cell->inline_words[0]);
      out.step = static_cast<int64_t>(cell->inline_words[1]);
      return out;
    case Encoding::For: {
      out.form = IntKeyValues::Form::For;
      const uint8_t* header = payload_span_checked(cell, FRAME_HEADER_BYTES);
      out.first = load_field<int64_t>(header);
      out.width = header[8];
      // Unlike Delta, every lane has an offset here, lane 0 included, so the stream holds `lanes`
      // values.
      out.packed = copy_packed(cell, FRAME_HEADER_BYTES, out.width, lanes);
      return out;
    }
    case Encoding::Delta:
      out.form = IntKeyValues::Form::Delta;
      fill_delta(out, cell);
      return out;
    case Encoding::Rle: {
      out.form = IntKeyValues::Form::Rle;
      RleRuns runs = decode_rle_runs(cell);
      out.values = std::move(runs.values);
      out.run_ends = std::move(runs.ends);
      return out;
    }
    case Encoding::Dict: {
      out.form = IntKeyValues::Form::Dict;
      DictBlock dict = read_dict_block(cell);
      out.codes = std::move(dict.codes);
      // The lock is held through the decoding too: a second worker that needs the same dictionary
      // waits and then finds it filled, so it is not decoded twice.
      const std::lock_guard held(caches.lock);
      SharedInts& shared = caches.ints[dict.child.get()];
      if (!shared) shared = std::make_shared<const BlockVector<int64_t>>(flatten_vector_ints(dict.child.get()).values);
      out.dictionary = shared;
      return out;
    }
    default: stop_key_encoding("integer", encoding);
  }
}

StrKeyValues str_values(const Cell* cell, Encoding encoding, Caches& caches) {
  StrKeyValues out;
  const uint64_t lanes = cell->lanes;
  switch (encoding) {
    case Encoding::Constant: {
      out.form = StrKeyValues::Form::Constant;
      auto arena = std::make_shared<StrArena>();
      arena->push(constant_str_bytes(cell));
      out.strings = std::move(arena);
      return out;
    }
    case Encoding::Sym8:
      out.form = StrKeyValues::Form::Sym8;
      out.words = copy_lanes<uint64_t>(cell, lanes);
      return out;
    case Encoding::Sym8For: {
      out.form = StrKeyValues::Form::Sym8For;
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      out.base = frame.base;
      out.width = frame.width;
      out.packed = copy_packed(cell, FRAME_HEADER_BYTES, frame.width, lanes);
      return out;
    }
    case Encoding::Views: {
      out.form = StrKeyValues::Form::Strings;
      auto arena = std::make_shared<StrArena>();
      arena->ends.reserve(lanes);
      // A null lane becomes an empty string here, which keeps string i at lane i; that the lane is
      // null is known from the block's own validity copy.
      append_vector_strings(cell, *arena);
      out.strings = std::move(arena);
      return out;
    }
    case Encoding::Dict: {
      out.form = StrKeyValues::Form::Dict;
      DictBlock dict = read_dict_block(cell);
      out.codes = std::move(dict.codes);
      const std::lock_guard held(caches.lock);
      out.strings = cached_cell_values(dict.child.get(), caches.strings);
      return out;
    }
    case Encoding::GlobalDict: {
      // Shares the Dict form, so readers and mark_null_entries treat both encodings alike. The
      // code width differs in origin: it is stored in the low byte of the second inline word.
      out.form = StrKeyValues::Form::Dict;
      const Cell* dictionary = inline_child(cell);
      if (dictionary == nullptr) stop(GLOBAL_DICT_WITHOUT_DICTIONARY);
      const uint64_t width = checked_code_width(static_cast<uint8_t>(cell->inline_words[1]));
      out.codes = copy_dict_codes(lanes, payload_span_checked(cell, lanes * width), width);
      const std::lock_guard held(caches.lock);
      out.strings = cached_cell_values(dictionary, caches.strings);
      return out;
    }
    default: stop_key_encoding("text", encoding);
  }
}

// A lane whose code names a null dictionary entry is null, as every other reader of the block
// sees it: its validity bit is cleared (the block gets a validity copy when it had none).
void mark_null_entries(KeyBlock<StrKeyValues>& block) {
  const StrKeyValues& values = block.values;
  // Needs the finished values: the decoder must have set the form and the strings before this
  // runs.
  if (values.form != StrKeyValues::Form::Dict || values.strings->entry_valid.empty()) return;
  const BlockVector<uint8_t>& entry_valid = values.strings->entry_valid;
  // The smallest of the three bounds keeps the loop within the block, its codes and the lanes of
  // one mask.
  const uint64_t lanes = std::min({block.lanes, values.codes.size(), BLOCK_LANES});
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    const uint32_t code = values.codes.at(lane);
    // A code past the dictionary's end is left alone here; StrArena::at stops on it when the lane
    // is read.
    if (code >= entry_valid.size() || entry_valid[code] != 0) continue;
    // A new mask starts with all lanes present, so clearing bits marks just the null ones. For
    // lane 10, bit 2 of byte 1 is cleared, which turns 0xFF into 0xFB.
    if (!block.validity) block.validity.emplace().fill(0xFF);
    (*block.validity)[lane >> 3] &= static_cast<uint8_t>(~(1u << (lane & 7)));
  }
}

// Every block decoded, in slices of blocks on `workers` tasks, then placed in row order.
template <class Values, class Decode>
void build_blocks(SortKeyColumn& key, const BlockCells& cells, uint64_t workers, const Decode& decode) {
  // The alternative emplaced here is what SortKeyColumn::variant later reports.
  KeyBlocks<Values>& blocks = key.blocks.template emplace<KeyBlocks<Values>>();
  // Sized before the tasks start, so that each writes to its own slots and the storage does not
  // move under them.
  blocks.resize(cells.size());
  for_each_slice(cells.size(), workers, [&](uint64_t, uint64_t first, uint64_t end) {
    for (uint64_t index = first; index < end; ++index) {
      const Cell* cell = cells[index].get();
      KeyBlock<Values>& block = blocks[index];
      block.validity = validity_copy(cell);
      block.values = decode(cell, encoding_from_byte(static_cast<uint8_t>(cell->encoding)));
      block.lanes = cell->lanes;
      // Comes after validity, values and lanes are set, since it reads all three and may add a
      // mask.
      if constexpr (std::is_same_v<Values, StrKeyValues>) mark_null_entries(block);
    }
  });
  // Runs after the decoding because mark_null_entries can still give a block a mask. Blocks of
  // 1000 and 500 lanes get the starts 0 and 1000, and rows ends at 1500.
  for (const KeyBlock<Values>& block : blocks) {
    if (block.validity) key.all_valid = false;
    key.block_starts.push_back(key.rows);
    key.rows += block.lanes;
  }
}

}  // namespace

DictCodes copy_dict_codes(uint64_t count, const uint8_t* bytes, uint64_t width) {
  DictCodes codes;
  codes.width = static_cast<DictCodes::Width>(checked_code_width(width));
  if (count != 0) codes.bytes.assign(bytes, bytes + count * width);
  return codes;
}

// Takes no lock itself; str_values calls it with the caches' lock held, and another caller that
// shares a cache between threads must do the same.
SharedStrings cached_cell_values(const Cell* dictionary, DecodedDictCache<SharedStrings>& cache) {
  SharedStrings& shared = cache[dictionary];
  if (!shared) {
    auto arena = std::make_shared<StrArena>();
    arena->ends.reserve(dictionary->lanes);
    append_vector_strings(dictionary, *arena);
    // Stored only when complete: if decoding throws, the slot stays null and the next request
    // decodes again.
    shared = std::move(arena);
  }
  return shared;
}

SortKeyColumn prepare_sort_key(const Cell* column, uint64_t workers) {
  Caches caches;
  // The caches end with this call, but the key's blocks hold shared pointers to the dictionaries
  // they use, so those live on.
  return prepare_sort_key(column, caches, workers);
}

// The caches are keyed by cell address. If a dictionary cell were freed while its entry remained,
// a new cell at the same address would be given the old values.
SortKeyColumn prepare_sort_key(const Cell* column, Caches& caches, uint64_t workers) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (kind == Kind::Table) stop_unreachable(TABLE_SORT_KEY);
  const BlockCells cells = column_block_cells(column);
  SortKeyColumn key;
  key.block_starts.reserve(cells.size());
  switch (kind) {
    case Kind::Bool: build_blocks<BoolKeyValues>(key, cells, workers, bool_values); break;
    case Kind::Float: build_blocks<FloatKeyValues>(key, cells, workers, float_values); break;
    case Kind::Str:
      build_blocks<StrKeyValues>(key, cells, workers, [&caches](const Cell* cell, Encoding encoding) {
        return str_values(cell, encoding, caches);
      });
      break;
    default:
      build_blocks<IntKeyValues>(key, cells, workers, [&caches](const Cell* cell, Encoding encoding) {
        return int_values(cell, encoding, caches);
      });
      break;
  }
  // Chunk c starts its search at the last block that begins at or before row c * BLOCK_LANES.
  const uint64_t chunks = (key.rows + BLOCK_LANES - 1) / BLOCK_LANES;
  // The block index only moves forward, as the starts ascend. With B for BLOCK_LANES and blocks of
  // B/2, B and B lanes, the starts are 0, B/2 and 3B/2, and chunks 0, 1 and 2 get blocks 0, 1 and
  // 2. An empty column has no chunks, and locate stops on any row before it reads the index.
  key.chunk_blocks.reserve(chunks);
  uint64_t block = 0;
  for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
    while (block + 1 < key.block_starts.size() && key.block_starts[block + 1] <= chunk * BLOCK_LANES) ++block;
    key.chunk_blocks.push_back(block);
  }
  return key;
}

}  // namespace tarvik
