/*
 * Builds, stores, merges and reads the distinct-count sketches of columns. When a column is added
 * it is split into blocks, each valid lane is hashed, and the hash lands in sketch_add_hash, which
 * only raises a register; blocks, columns and merges can therefore come in any order, and repeated
 * values change nothing. Fixed-width kinds are decoded through scratch arrays, while strings go
 * through one visitor that hashes Sym8 words directly. On the way back, a stored blob must pass
 * is_sketch_blob before its registers, without the two leading bytes, are turned into an estimate.
 */
#include "io/sketch.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "blocks.h"
#include "flatten.h"
#include "io/native.h"
#include "io/native_dict.h"
#include "io/object_fetch.h"
#include "mask.h"
#include "scratch.h"
#include "strleaf.h"
#include "sym8_lane.h"

namespace tarvik {

namespace {

// alpha * 4096^2 with alpha = 0.7213 / (1 + 1.079 / 4096).
constexpr double SKETCH_ALPHA_M2 = 12098218.894406674;
// 2.5 times the 4096 registers, the usual HyperLogLog bound for small counts.
constexpr double LINEAR_COUNTING_LIMIT = 10240.0;

// Fixed-width lanes block by block through one pair of scratch arrays, each valid lane hashed as
// its 8 little-endian bytes: a block is decoded into the arrays, never into a column-sized copy.
template <class Value, class Decode, class Word>
void add_fixed_lanes(const Cell* column, Sketch& sketch, Decode&& decode, Word&& word_of) {
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  BlockVector<Value> values;
  BlockVector<uint8_t> mask;
  for (const Block& block : pieces) {
    const bool has_nulls = decode(leaf_of(block), block.lanes, values, mask);
    // Bounds the walk by what was really decoded as well as by the block's lanes.
    const size_t lanes = std::min<size_t>(values.size(), block.lanes);
    for (size_t lane = 0; lane < lanes; ++lane) {
      // The mask is consulted only when this block reported nulls, since the array is shared by
      // all blocks of the column.
      if (has_nulls && ((mask[lane / 8] >> (lane % 8)) & 1) == 0) continue;
      sketch_add_hash(sketch, word_bytes_hash(word_of(values[lane])));
    }
  }
}

// Whether the mask, or its absence, leaves a lane valid.
[[gnu::always_inline]] inline bool sym8_lane_valid(const uint8_t* mask, uint64_t lane) {
  if (mask == nullptr) return true;
  // The mask pointer carries no length, so a lane past the block's mask stops here instead of
  // reading beyond it.
  if (lane / 8 >= MASK_BYTES) stop_index_out_of_bounds(lane / 8, MASK_BYTES);
  return ((mask[lane / 8] >> (lane % 8)) & 1) != 0;
}

// The string lanes of a column: Sym8 and Sym8For cells through the per-lane steps, lane by lane
// from their words (the counted step when `Counted`), every other leaf through the string-leaf
// visit. Answers the number of valid strings when counted, else 0.
template <bool Counted>
struct SketchStrs {
  // Receives strings in two forms: value and null serve the string-leaf visit, lane serves the
  // Sym8 walks. Without Counted, count stays 0.
  Sketch& sketch;
  uint64_t count = 0;
  void value(uint64_t, std::string_view bytes) {
    if constexpr (Counted) ++count;
    sketch_add_hash(sketch, bytes_hash(bytes));
  }
  void null(uint64_t) {}
  [[gnu::always_inline]] void lane(const uint8_t* mask, uint64_t lane, uint64_t word) {
    if constexpr (Counted) {
      sketch_add_sym8_counted(mask, lane, word, sketch, count);
    } else {
      sketch_add_sym8(mask, lane, word, sketch);
    }
  }
};

// The lane step is a plain function given as a template argument and cannot capture, so the target
// and the mask travel in this struct.
template <bool Counted>
struct SketchSym8Env {
  SketchStrs<Counted>& target;
  const uint8_t* mask;
};

template <bool Counted>
[[gnu::always_inline]] inline void sketch_sym8_step(SketchSym8Env<Counted>& env, uint64_t lane, uint64_t word) {
  env.target.lane(env.mask, lane, word);
}

template <bool Counted>
using SketchSym8Step = Sym8LaneStep<SketchSym8Env<Counted>, &sketch_sym8_step<Counted>>;

template <bool Counted>
void add_sym8_cell(const Cell* cell, uint64_t lanes, SketchStrs<Counted>& target) {
  const uint8_t* mask = cell_mask(cell);
  if (cell->encoding == Encoding::Sym8) {
    // Checks the payload for all lanes once, 8 bytes each, before the loop reads any word.
    const uint8_t* words = payload_span_checked(cell, lanes * sizeof(uint64_t));
    for (uint64_t lane = 0; lane < lanes; ++lane) target.lane(mask, lane, load_field<uint64_t>(words + 8 * lane));
    return;
  }
  // A Sym8For cell walks its own lanes, the base alone at width 0.
  const Sym8ForFrame frame = read_sym8for_frame(cell);
  SketchSym8Env<Counted> env{target, mask};
  uint64_t lane = 0;
  SketchSym8Step<Counted> step{env, lane, frame.base};
  walk_sym8for(frame.packed, frame.width, cell->lanes, step, &unpack_sym8for_lanes<SketchSym8Step<Counted>>);
}

template <bool Counted>
uint64_t add_str_column(const Cell* column, Sketch& sketch) {
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  BlockVector<uint8_t> scratch;
  // One target serves every block, so the count runs over the whole column.
  SketchStrs<Counted> target{sketch};
  for (const Block& block : pieces) {
    const Leaf leaf = leaf_of(block);
    // The tag is tested first because only a Cell leaf has a cell whose encoding can be read.
    if (leaf.tag == LeafTag::Cell &&
        (leaf.cell()->encoding == Encoding::Sym8 || leaf.cell()->encoding == Encoding::Sym8For)) {
      add_sym8_cell(leaf.cell(), block.lanes, target);
    } else {
      leaf_str_visit(leaf, block.lanes, scratch, target);
    }
  }
  return target.count;
}

}  // namespace

// The top 12 bits pick the register and the other 52 give the rank. For hash 0x0052000000000000
// the index is 5; bit 49 is the highest set bit below the index, so two zeros precede it and the
// rank is 3.
void sketch_add_hash(Sketch& sketch, uint64_t hash) {
  const uint64_t index = hash >> 52;
  // The shift drops the index bits. The 1 put in the lowest place caps the zero count at 63, so
  // the rank is at most 64 and fits a byte.
  const uint8_t rank = static_cast<uint8_t>(1 + std::countl_zero((hash << 12) | 1));
  if (sketch[index] < rank) sketch[index] = rank;
}

uint64_t sketch_add_strs(const Cell* column, Sketch& sketch) { return add_str_column<true>(column, sketch); }

// The word's hash has to equal bytes_hash of the same string; otherwise one string stored in two
// encodings would count as two values.
void sketch_add_sym8(const uint8_t* mask, uint64_t lane, uint64_t word, Sketch& sketch) {
  if (sym8_lane_valid(mask, lane)) sketch_add_hash(sketch, sym8_bytes_hash(word));
}

void sketch_add_sym8_counted(const uint8_t* mask, uint64_t lane, uint64_t word, Sketch& sketch, uint64_t& count) {
  if (!sym8_lane_valid(mask, lane)) return;
  ++count;
  sketch_add_hash(sketch, sym8_bytes_hash(word));
}

void sketch_add_leaf(const Cell* column, Sketch& sketch) {
  switch (kind_from_byte(static_cast<uint8_t>(column->kind))) {
    case Kind::Bool:
      // Any nonzero byte becomes 1, so true has a single hash.
      add_fixed_lanes<uint8_t>(column, sketch, leaf_into_bool, [](uint8_t value) { return uint64_t{value != 0}; });
      return;
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      add_fixed_lanes<int64_t>(column, sketch, leaf_into_int, [](int64_t value) { return static_cast<uint64_t>(value); });
      return;
    case Kind::Float:
      // Floats are told apart by bit pattern: -0.0 and +0.0 count as two values.
      add_fixed_lanes<double>(column, sketch, leaf_into_float,
                              [](double value) { return std::bit_cast<uint64_t>(value); });
      return;
    case Kind::Str:
      (void)add_str_column<false>(column, sketch);
      return;
    case Kind::Table:
      return;
  }
}

// The two leading bytes are what is_sketch_blob tests, so both functions must change together.
std::vector<uint8_t> encode_sketch(const Sketch& sketch) {
  std::vector<uint8_t> out{SKETCH_FORMAT, SKETCH_INDEX_BITS};
  out.insert(out.end(), sketch.begin(), sketch.end());
  return out;
}

bool is_sketch_blob(std::span<const uint8_t> bytes) noexcept {
  // The size is compared first, so an empty or short span is never indexed.
  return bytes.size() == SKETCH_BLOB_BYTES && bytes[0] == SKETCH_FORMAT && bytes[1] == SKETCH_INDEX_BITS;
}

// Taking the larger register gives the same sketch as adding both sets of values to one. The
// caller passes registers alone, without the blob's two leading bytes, or every index would be off
// by two.
void sketch_merge(Sketch& sketch, std::span<const uint8_t> registers) {
  const size_t count = std::min(sketch.size(), registers.size());
  for (size_t index = 0; index < count; ++index) sketch[index] = std::max(sketch[index], registers[index]);
}

// The constants assume 4096 registers. With all of them zero the sum is 4096 and the raw estimate
// about 2953.7; linear counting then replaces it with 4096 * ln(4096 / 4096) = 0.
double sketch_estimate(std::span<const uint8_t> registers) {
  double sum = 0.0;
  uint64_t zeros = 0;
  for (const uint8_t reg : registers) {
    sum += std::ldexp(1.0, -static_cast<int>(reg % 64));
    if (reg == 0) ++zeros;
  }
  double estimate = SKETCH_ALPHA_M2 / sum;
  // At least one zero register is required because the logarithm's argument divides by their
  // number.
  if (estimate <= LINEAR_COUNTING_LIMIT && zeros > 0) {
    estimate = 4096.0 * std::log(4096.0 / static_cast<double>(zeros));
  }
  return estimate;
}

Result<std::vector<std::optional<double>>> estimate_distinct_from_sketch(std::string_view directory,
                                                                         const std::vector<std::string>& names) {
  Result<Manifest> manifest = read_manifest(directory, names);
  if (!manifest) return std::move(manifest).error();
  return estimate_distinct_from_sketch(directory, *manifest, names);
}

std::vector<std::optional<double>> estimate_distinct_from_sketch(std::string_view directory, const Manifest& manifest,
                                                                 const std::vector<std::string>& names) {
  // Every name adds exactly one entry, a value or none, so positions match those of the names.
  std::vector<std::optional<double>> out;
  for (const std::string& name : names) {
    const std::optional<std::vector<uint8_t>> blob =
        read_column_statistic(directory, manifest, name, EntryTag::Sketch, SKETCH_BLOB_BYTES, true);
    if (blob && is_sketch_blob(*blob)) {
      out.push_back(sketch_estimate(std::span<const uint8_t>(*blob).subspan(2)));
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace tarvik
