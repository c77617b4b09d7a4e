#include "kernels/cmp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "bitpack.h"
#include "bitpack_fused.h"
#include "block_list.h"
#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "flatten.h"
#include "kernels/align.h"
#include "mask.h"
#include "pipeline/dictops.h"
#include "runtime.h"
#include "scratch.h"
#include "strleaf.h"
#include "strviews.h"

namespace tarvik {

namespace {

// --- Shared pieces of every path -------------------------------------------------------------------

CellRef empty_bool() { return CellRef::adopt(alloc_cell(Kind::Bool, Encoding::Plain, 0)); }

// `out[i] = a[i] op b[i]` over the shorter of the two, one loop per operator.
template <class T>
void compare_lane_values(CmpOp op, std::span<const T> a, std::span<const T> b, BlockVector<uint8_t>& out) {
  const size_t m = std::min(a.size(), b.size());
  out.resize(m);
  uint8_t* bytes = out.data();
  with_cmp_op(op, [&](auto fixed) {
    for (size_t i = 0; i < m; ++i) bytes[i] = apply_cmp<decltype(fixed)::value>(a[i], b[i]) ? 1 : 0;
  });
}

// The blocks of both operands, paired by index. A 1-row operand against a longer one is cut at the
// other operand's block lengths, so pairs line up whatever the other side's blocks.
struct BlockPairs {
  BlockPieces left;
  BlockPieces right;

  size_t size() const noexcept { return std::min(left.size(), right.size()); }
};

void split_pairs(const Cell* left, const Cell* right, uint64_t n, BlockPairs& pairs) {
  split_block_pairs(left, right, n, pairs.left, pairs.right);
}

// Runs `pair_cell(left, right, lanes, list)` over every block pair; it appends one Bool cell.
template <class PairCell>
CellRef compare_pairs(const Cell* left, const Cell* right, uint64_t n, PairCell&& pair_cell) {
  BlockPairs pairs;
  split_pairs(left, right, n, pairs);
  BlockList list;
  list.kind = Kind::Bool;
  for (size_t i = 0; i < pairs.size(); ++i) pair_cell(pairs.left[i], pairs.right[i], pairs.left[i].lanes, list);
  return finish_block_list(list);
}

bool is_null_block(const Block& block) { return block.tag == BlockTag::Null; }

// --- Bool and numeric pairs ------------------------------------------------------------------------

struct DecodeScratch {
  BlockVector<uint8_t> left_mask;
  BlockVector<uint8_t> right_mask;
  BlockVector<uint8_t> out;
};

// Decodes both blocks with `into` (a leaf visitor into Lane values) and compares lane by lane.
template <class Lane, class Into>
void decode_and_compare(CmpOp op, const Block& left, const Block& right, uint64_t lanes, Into&& into,
                        BlockVector<Lane>& a, BlockVector<Lane>& b, DecodeScratch& scratch, BlockList& list) {
  const bool left_nulls = into(left, lanes, a, scratch.left_mask);
  const bool right_nulls = into(right, lanes, b, scratch.right_mask);
  compare_lane_values<Lane>(op, a, b, scratch.out);
  encode_bool_lanes(list, scratch.out, combined_block_mask(left_nulls, scratch.left_mask, right_nulls, scratch.right_mask));
}

CellRef compare_bool_columns(CmpOp op, const Cell* left, const Cell* right, uint64_t n) {
  BlockVector<uint8_t> a;
  BlockVector<uint8_t> b;
  DecodeScratch scratch;
  const auto into = [](const Block& block, uint64_t lanes, BlockVector<uint8_t>& values, BlockVector<uint8_t>& mask) {
    return leaf_into_bool(leaf_of(block), lanes, values, mask);
  };
  return compare_pairs(left, right, n, [&](const Block& l, const Block& r, uint64_t lanes, BlockList& list) {
    if (is_null_block(l) || is_null_block(r)) return push_block_cell(list, make_null_constant(Kind::Bool, lanes));
    decode_and_compare<uint8_t>(op, l, r, lanes, into, a, b, scratch, list);
  });
}

// The value range of a block of `kind` as f64, read without decoding.
std::optional<std::pair<double, double>> float_range(Kind kind, const Block& block, uint64_t lanes) {
  if (kind == Kind::Float) {
    if (block.tag == BlockTag::FloatConstant) return std::pair{block.float_value(), block.float_value()};
    if (block.tag != BlockTag::Cell) return std::nullopt;
    const Cell* cell = block.cell();
    if ((cell->attrs & HAS_STATS) == 0 || (cell->attrs & HAS_NULLS) != 0) return std::nullopt;
    return std::pair{std::bit_cast<double>(cell->inline_words[2]), std::bit_cast<double>(cell->inline_words[3])};
  }
  const std::optional<IntRange> range = int_leaf_value_range(leaf_of(block), lanes);
  if (!range) return std::nullopt;
  return std::pair{static_cast<double>(range->min), static_cast<double>(range->max)};
}

CellRef compare_numeric_columns(CmpOp op, const Cell* left, const Cell* right, uint64_t n) {
  const Kind left_kind = left->kind;
  const Kind right_kind = right->kind;
  BlockVector<double> a;
  BlockVector<double> b;
  BlockVector<int64_t> ints;
  DecodeScratch scratch;
  return compare_pairs(left, right, n, [&](const Block& l, const Block& r, uint64_t lanes, BlockList& list) {
    const BlockClass<double> left_class = classify_float_block(l);
    const BlockClass<double> right_class = classify_float_block(r);
    if (left_class.tag == BlockClassTag::AllNull || right_class.tag == BlockClassTag::AllNull) {
      return push_block_cell(list, make_null_constant(Kind::Bool, lanes));
    }
    // A constant on one side and a known range on the other may decide the whole block.
    const auto decide = [&](CmpOp block_op, Kind kind, const Block& block, double c) -> std::optional<bool> {
      const std::optional<std::pair<double, double>> range = float_range(kind, block, lanes);
      if (!range) return std::nullopt;
      return decide_over_range(block_op, range->first, range->second, c);
    };
    std::optional<bool> decided;
    if (right_class.tag == BlockClassTag::Constant) decided = decide(op, left_kind, l, right_class.value);
    if (!decided && left_class.tag == BlockClassTag::Constant) {
      decided = decide(cmp_mirror(op), right_kind, r, left_class.value);
    }
    if (decided) return push_block_cell(list, make_bool_constant(*decided, lanes));
    const auto into = [&](const Block& block, uint64_t count, BlockVector<double>& values, BlockVector<uint8_t>& mask) {
      return numeric_leaf_into_float(&block == &l ? left_kind : right_kind, leaf_of(block), count, values, ints, mask);
    };
    decode_and_compare<double>(op, l, r, lanes, into, a, b, scratch, list);
  });
}

// --- Comparisons straight into packed bits ----------------------------------------------------------
//
// For blocks against a constant write the block's bits themselves (bit i % 8 of byte
// i / 8, a 4-byte word per 32 lanes, the bits past the last lane 0), so that the Bool block is built
// from them without a pass from bytes to bits and without a constant test over bytes.

// The cell's own mask as a block's mask; none when the cell has no mask.
BlockMask cell_block_mask(const Cell* cell) {
  const uint8_t* mask = cell_mask(cell);
  return mask ? BlockMask(std::span<const uint8_t>(mask, MASK_BYTES)) : BlockMask(std::nullopt);
}

// Room for the bits of `lanes` lanes in whole 4-byte words, all 0.
void clear_bit_words(BlockVector<uint8_t>& bits, uint64_t lanes) { bits.assign((lanes + 31) / 32 * 4, 0); }

// `word` with every bit it holds flipped when `invert` (the operators answered as the negation
// of another), the bits past `count` kept 0.
inline uint32_t maybe_invert(uint32_t word, bool invert, size_t count) {
  return invert ? ~word & static_cast<uint32_t>(width_mask(static_cast<uint32_t>(count))) : word;
}

// The base operator an operator is answered with (Ne as not Eq, Le as not Gt, Ge as not Lt), and
// whether the answer is negated.
struct BaseCmp {
  CmpOp op;
  bool invert;
};
constexpr BaseCmp base_cmp(CmpOp op) {
  switch (op) {
    case CmpOp::Ne: return {CmpOp::Eq, true};
    case CmpOp::Le: return {CmpOp::Gt, true};
    case CmpOp::Ge: return {CmpOp::Lt, true};
    default: return {op, false};
  }
}

// Bit k of the result: values[k] OP key, for 32 values below 2^32 and a key below 2^32, compared
// four at a time as 32-bit lanes (the low halves of two pairs, the sign bit flipped so that the
// signed vector compare orders them unsigned).
template <CmpOp Op>
uint32_t compare_narrow_batch(const uint64_t* values, uint32_t key) {
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i k = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(key)), flip);
  uint32_t word = 0;
  for (uint32_t group = 0; group < 8; ++group) {
    const __m128 low = _mm_loadu_ps(reinterpret_cast<const float*>(values + 4 * group));
    const __m128 high = _mm_loadu_ps(reinterpret_cast<const float*>(values + 4 * group + 2));
    const __m128i v = _mm_xor_si128(_mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))), flip);
    __m128i holds;
    if constexpr (Op == CmpOp::Eq) holds = _mm_cmpeq_epi32(v, k);
    if constexpr (Op == CmpOp::Lt) holds = _mm_cmpgt_epi32(k, v);
    if constexpr (Op == CmpOp::Gt) holds = _mm_cmpgt_epi32(v, k);
    word |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(holds))) << (4 * group);
  }
  return word;
}

// One bit per unpacked value, value OP key compared unsigned, a word per batch of 32. `op` is a
// base operator (Eq, Lt or Gt), its answer flipped when `invert`. With `narrow` (values and key
// below 2^32) whole batches take the vector compare.
struct CompareBits {
  BaseCmp cmp;
  uint64_t key;
  bool narrow;
  uint8_t* bits;
  void operator()(std::span<const uint64_t> batch) {
    uint32_t word = 0;
    with_cmp_op(cmp.op, [&](auto fixed) {
      constexpr CmpOp Op = decltype(fixed)::value;
      if constexpr (Op == CmpOp::Eq || Op == CmpOp::Lt || Op == CmpOp::Gt) {
        if (narrow && batch.size() == bitpack_detail::CHUNK_VALUES) {
          word = compare_narrow_batch<Op>(batch.data(), static_cast<uint32_t>(key));
          return;
        }
        for (size_t k = 0; k < batch.size(); ++k) word |= static_cast<uint32_t>(apply_cmp<Op>(batch[k], key)) << k;
      }
    });
    word = maybe_invert(word, cmp.invert, batch.size());
    std::memcpy(bits, &word, sizeof word);
    bits += sizeof word;
  }
};

// Packed offsets of `width` bits (0 to 64) compared with `key`, into whole 4-byte words of bits.
void unpack_compare_into_bits(CmpOp op, std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                              uint64_t key, BlockVector<uint8_t>& bits) {
  bits.resize((count + 31) / 32 * 4);
  const bool narrow = width <= 32 && key <= UINT32_MAX;
  unpack_bits_batched(packed, width, count, CompareBits{base_cmp(op), key, narrow, bits.data()});
}

// The lanes of a For cell OP constant, answered from the header alone when the constant lies
// outside the cell's frame.
void compare_for_cell_bits(CmpOp op, const Cell* cell, uint64_t lanes, int64_t constant, BlockVector<uint8_t>& bits) {
  const PackedFrame frame = packed_frame(cell, FRAME_HEADER_BYTES, 8);
  const ForConstantFrame place = for_constant_frame(op, load_field<int64_t>(frame.header), frame.width, constant);
  if (place.answer) {
    clear_bit_words(bits, lanes);
    if (*place.answer != 0) {
      std::fill(bits.begin(), bits.begin() + static_cast<ptrdiff_t>(lanes / 8), uint8_t{0xFF});
      if (lanes % 8 != 0) bits[lanes / 8] = static_cast<uint8_t>((1u << (lanes % 8)) - 1);
    }
    return;
  }
  unpack_compare_into_bits(op, frame.packed, frame.width, lanes, place.threshold, bits);
}

}  // namespace

// --- Int-like columns ------------------------------------------------------------------------------

KernelResult<CellRef> compare_int_columns(CmpOp op, const Cell* left, const Cell* right, uint64_t n) {
  if (n == 0) return empty_bool();
  NarrowInts narrow;
  BlockVector<int64_t> a;
  BlockVector<int64_t> b;
  DecodeScratch scratch;
  // The block against a constant: decided by its range, else compared on its encoded form.
  const auto against_constant = [&](CmpOp block_op, const Block& block, int64_t c, uint64_t lanes, BlockList& list) {
    const Leaf leaf = leaf_of(block);
    if (const std::optional<IntRange> range = int_leaf_value_range(leaf, lanes)) {
      if (const std::optional<bool> decided = compare_over_range(block_op, *range, c)) {
        return push_block_cell(list, make_bool_constant(*decided, lanes));
      }
    }
    // A For cell compares its offsets straight into the block's bits.
    if (leaf.tag == LeafTag::Cell && encoding_from_byte(static_cast<uint8_t>(leaf.cell()->encoding)) == Encoding::For) {
      compare_for_cell_bits(block_op, leaf.cell(), lanes, c, scratch.out);
      return push_block_cell(list, encode_bool_block_packed(scratch.out.data(), lanes, cell_block_mask(leaf.cell())));
    }
    const bool nulls = compare_int_leaf_with_const(block_op, leaf, lanes, c, narrow, scratch.left_mask, scratch.out);
    encode_bool_lanes(list, scratch.out,
                      nulls ? BlockMask(std::span<const uint8_t>(scratch.left_mask)) : BlockMask(std::nullopt));
  };
  const auto into = [](const Block& block, uint64_t lanes, BlockVector<int64_t>& values, BlockVector<uint8_t>& mask) {
    return leaf_into_int(leaf_of(block), lanes, values, mask);
  };
  return compare_pairs(left, right, n, [&](const Block& l, const Block& r, uint64_t lanes, BlockList& list) {
    const BlockClass<int64_t> left_class = classify_int_block(l);
    const BlockClass<int64_t> right_class = classify_int_block(r);
    if (left_class.tag == BlockClassTag::AllNull || right_class.tag == BlockClassTag::AllNull) {
      return push_block_cell(list, make_null_constant(Kind::Bool, lanes));
    }
    if (right_class.tag == BlockClassTag::Constant) return against_constant(op, l, right_class.value, lanes, list);
    if (left_class.tag == BlockClassTag::Constant) {
      return against_constant(cmp_mirror(op), r, left_class.value, lanes, list);
    }
    decode_and_compare<int64_t>(op, l, r, lanes, into, a, b, scratch, list);
  });
}

// --- Sym8 keys against a literal -------------------------------------------------------------------

StrLiteral block_str_literal(const Block& block) {
  if (block.tag == BlockTag::Null) return {StrLiteral::Tag::Null, {}};
  if (block.tag != BlockTag::StrConstant && block.tag != BlockTag::Cell) return {};
  const Cell* cell = block.cell();
  if (block.tag == BlockTag::Cell && cell->encoding != Encoding::Constant) return {};
  if (cell->encoding != Encoding::Constant) {
    // The one-row cell of a broadcast column, in whatever encoding its writer chose.
    const FlatStrs row = flatten_vector_strs(cell);
    if (row.validity.empty() || row.validity[0] == 0) return {StrLiteral::Tag::Null, {}};
    return {StrLiteral::Tag::Text, std::string(std::string_view(row.values[0]))};
  }
  if ((cell->attrs & HAS_NULLS) != 0) {
    if (const uint8_t* mask = cell_mask(cell)) {
      const size_t valid = count_valid(std::span<const uint8_t>(mask, MASK_BYTES), static_cast<size_t>(cell->lanes));
      return valid == 0 ? StrLiteral{StrLiteral::Tag::Null, {}} : StrLiteral{};
    }
  }
  return {StrLiteral::Tag::Text, std::string(constant_str_bytes(cell))};
}

namespace {

// Writes into room reserved once for the whole walk: `bytes` points at lane 0 of it.
template <CmpOp Op>
struct Sym8KeyStep {
  Sym8CmpState& state;
  uint8_t* bytes;
  [[gnu::always_inline]] void operator()(uint64_t offset) {
    bytes[state.lane] = apply_cmp<Op>(state.base + offset, state.key) ? 1 : 0;
    ++state.lane;
  }
};

// The lanes' keys of a Sym8 or Sym8For cell compared with `key`, one byte per lane.
void compare_sym8_keys(const Cell* cell, CmpOp op, uint64_t key, BlockVector<uint8_t>& out) {
  if (cell->encoding == Encoding::Sym8) {
    const uint64_t lanes = cell->lanes;
    const uint8_t* words = payload_span_checked(cell, lanes * sizeof(uint64_t));
    out.resize(lanes);
    uint8_t* const bytes = out.data();
    with_cmp_op(op, [bytes, words, lanes, key](auto fixed) {
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        uint64_t word;
        std::memcpy(&word, words + lane * sizeof word, sizeof word);
        bytes[lane] = apply_cmp<decltype(fixed)::value>(word, key) ? 1 : 0;
      }
    });
    return;
  }
  out.clear();
  const Sym8ForFrame frame = read_sym8for_frame(cell);
  if (frame.width == 0) {
    const bool holds = with_cmp_op(op, [&](auto fixed) { return apply_cmp<decltype(fixed)::value>(frame.base, key); });
    out.assign(cell->lanes, holds ? 1 : 0);
    return;
  }
  Sym8CmpState state{out, op, key, 0, frame.base};
  unpack_sym8for_cmp_key(frame.packed, frame.width, cell->lanes, state);
}

// How far ahead of the lanes being compared a walk over 8-byte keys asks for its cache lines: the
// compare itself is short, so the loads would otherwise wait on memory one line at a time.
constexpr uint64_t PREFETCH_LANES = 512;

void prefetch_key_lines(const uint8_t* words, uint64_t first, uint64_t lanes) {
  for (uint64_t line = 0; line < 8; ++line) {
    __builtin_prefetch(words + std::min(first + PREFETCH_LANES + 8 * line, lanes - 1) * sizeof(uint64_t));
  }
}

// The bits of lanes [first, first + count) of 8-byte keys, lane OP key (a base operator).
template <CmpOp Op>
uint64_t compare_key_word(const uint8_t* words, uint64_t first, uint32_t count, uint64_t key) {
  uint64_t word = 0;
  for (uint32_t k = 0; k < count; ++k) {
    uint64_t value;
    std::memcpy(&value, words + (first + k) * sizeof value, sizeof value);
    word |= static_cast<uint64_t>(apply_cmp<Op>(value, key)) << k;
  }
  return word;
}

// The same for the first `groups` whole groups of 64 lanes, one 8-byte word of bits per group from
// `out` on, four lanes per 256-bit compare (the sign bits flipped, so that the signed compare
// orders the keys unsigned).
template <CmpOp Op>
[[gnu::target("avx2")]] void compare_key_groups_avx2(const uint8_t* words, uint64_t groups, uint64_t lanes,
                                                     uint64_t key, uint8_t* out) {
  const __m256i flip = _mm256_set1_epi64x(INT64_MIN);
  const __m256i k = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(key)), flip);
  for (uint64_t group = 0; group < groups; ++group) {
    const uint8_t* const base = words + group * 64 * sizeof(uint64_t);
    prefetch_key_lines(words, group * 64, lanes);
    uint64_t word = 0;
    for (uint32_t quad = 0; quad < 16; ++quad) {
      const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 32 * quad)), flip);
      __m256i holds;
      if constexpr (Op == CmpOp::Eq) holds = _mm256_cmpeq_epi64(v, k);
      if constexpr (Op == CmpOp::Lt) holds = _mm256_cmpgt_epi64(k, v);
      if constexpr (Op == CmpOp::Gt) holds = _mm256_cmpgt_epi64(v, k);
      word |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(holds))) << (4 * quad);
    }
    std::memcpy(out + group * sizeof word, &word, sizeof word);
  }
}

// The keys of a Sym8 cell compared with `key`, one bit per lane, into whole 8-byte words of bits
// (the bits past the last lane 0).
void compare_sym8_words_into_bits(const Cell* cell, CmpOp op, uint64_t key, BlockVector<uint8_t>& bits) {
  const uint64_t lanes = cell->lanes;
  const uint8_t* words = payload_span_checked(cell, lanes * sizeof(uint64_t));
  const uint64_t groups = (lanes + 63) / 64;
  bits.resize(groups * sizeof(uint64_t));
  uint8_t* const out = bits.data();
  const BaseCmp cmp = base_cmp(op);
  with_cmp_op(cmp.op, [&](auto fixed) {
    constexpr CmpOp Op = decltype(fixed)::value;
    if constexpr (Op == CmpOp::Eq || Op == CmpOp::Lt || Op == CmpOp::Gt) {
      uint64_t first = 0;
      if (cpu_has_avx2()) {
        compare_key_groups_avx2<Op>(words, lanes / 64, lanes, key, out);
        first = lanes / 64 * 64;
      }
      for (; first < lanes; first += 64) {
        prefetch_key_lines(words, first, lanes);
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(64, lanes - first));
        const uint64_t word = compare_key_word<Op>(words, first, count, key);
        std::memcpy(out + first / 8, &word, sizeof word);
      }
    }
  });
  if (!cmp.invert) return;
  for (uint64_t first = 0; first < lanes; first += 64) {
    uint64_t word;
    std::memcpy(&word, out + first / 8, sizeof word);
    word = ~word & width_mask(static_cast<uint32_t>(std::min<uint64_t>(64, lanes - first)));
    std::memcpy(out + first / 8, &word, sizeof word);
  }
}

bool is_sym8_cell(const Cell* cell) {
  return cell->encoding == Encoding::Sym8 || cell->encoding == Encoding::Sym8For;
}

bool is_ordering(CmpOp op) { return op != CmpOp::Eq && op != CmpOp::Ne; }

// The block's result bytes with the cell's mask: Constant when every valid lane agrees, else bits.
CellRef encode_with_cell_mask(std::span<const uint8_t> bytes, const Cell* cell) {
  const BlockMask block_mask = cell_block_mask(cell);
  if (CellRef constant = encode_bool_constant(bytes, block_mask)) return constant;
  return encode_bool_bits(bytes, block_mask);
}

}  // namespace

void unpack_sym8for_cmp_key(std::span<const uint8_t> packed, uint32_t width, uint64_t count, Sym8CmpState& state) {
  if (width < 1 || width > 64) stop_unreachable("widths are 1..=64");
  const size_t first = state.out.size();
  state.out.resize(first + count);
  with_cmp_op(state.op, [&](auto fixed) {
    Sym8KeyStep<decltype(fixed)::value> step{state, state.out.data() + first - state.lane};
    unpack_bits_each(packed, width, static_cast<size_t>(count), step);
  });
}

std::optional<BlockVector<uint8_t>> compare_sym8_column_with_literal(const Cell* cell, CmpOp op,
                                                                     std::string_view literal) {
  if (!is_sym8_cell(cell)) return std::nullopt;
  const std::optional<uint64_t> key = pack_short_str(literal);
  BlockVector<uint8_t> out;
  if (!key) {
    if (is_ordering(op)) return std::nullopt;
    out.assign(cell->lanes, op == CmpOp::Ne ? 1 : 0);
    return out;
  }
  compare_sym8_keys(cell, op, *key, out);
  return out;
}

namespace {

// The Sym8 path with the literal already read.
CellRef sym8_block_with_literal(CmpOp op, const Block& column, const StrLiteral& literal, BlockVector<uint8_t>& bytes) {
  if (!literal.is_text()) return {};
  if (column.tag != BlockTag::Cell || !is_sym8_cell(column.cell())) return {};
  const Cell* cell = column.cell();
  const std::optional<uint64_t> key = pack_short_str(literal.bytes);
  if (!key) {
    if (is_ordering(op)) return {};
    const bool value = op == CmpOp::Ne;
    if ((cell->attrs & HAS_NULLS) == 0) return make_bool_constant(value, column.lanes);
    bytes.assign(column.lanes, value ? 1 : 0);
    return encode_with_cell_mask(bytes, cell);
  }
  if ((cell->attrs & HAS_STATS) != 0 && (cell->attrs & HAS_NULLS) == 0) {
    if (const std::optional<bool> decided = decide_over_range(op, cell->inline_words[2], cell->inline_words[3], *key)) {
      return make_bool_constant(*decided, column.lanes);
    }
  }
  if (cell->encoding == Encoding::Sym8) {
    compare_sym8_words_into_bits(cell, op, *key, bytes);
    return encode_bool_block_packed(bytes.data(), cell->lanes, cell_block_mask(cell));
  }
  compare_sym8_keys(cell, op, *key, bytes);
  return encode_with_cell_mask(bytes, cell);
}

}  // namespace

CellRef compare_sym8_block_with_literal(CmpOp op, const Block& column, const Block& literal_block) {
  BlockVector<uint8_t> bytes;
  return sym8_block_with_literal(op, column, block_str_literal(literal_block), bytes);
}

// --- Dictionary codes against a literal ------------------------------------------------------------

namespace {

// The one mapper of codes through an entry table. `valid(lane)` false appends 0 (a code inside the
// table may still be read, a code past it never is); a valid lane's code past the table appends
// `past_end` or stops when there is none.
template <class Code, class Valid>
void map_codes(BlockVector<uint8_t>& out, std::span<const Code> codes, uint64_t first_lane, Valid&& valid,
               std::span<const uint8_t> table, std::optional<uint8_t> past_end) {
  const size_t start = out.size();
  out.resize(start + codes.size());
  uint8_t* const bytes = out.data() + start;
  const uint8_t* const entries = table.data();
  const uint64_t size = table.size();
  for (size_t i = 0; i < codes.size(); ++i) {
    const uint64_t code = codes[i];
    // The common case first: a code inside the table, looked up whether or not the lane is valid.
    if (code < size) [[likely]] {
      bytes[i] = valid(first_lane + i) ? entries[code] : 0;
    } else if (!valid(first_lane + i)) {
      bytes[i] = 0;
    } else if (past_end) {
      bytes[i] = *past_end;
    } else {
      stop_index_out_of_bounds(code, size);
    }
  }
}

template <class Code>
void map_cell_codes(BlockVector<uint8_t>& out, std::span<const Code> codes, uint64_t first_lane, const Cell* cell,
                    std::span<const uint8_t> table) {
  const uint8_t* mask = cell_mask(cell);
  if (mask == nullptr) {
    // Without a mask the loop carries no validity test.
    map_codes(out, codes, first_lane, [](uint64_t) { return true; }, table, std::nullopt);
    return;
  }
  const auto valid = [mask](uint64_t lane) {
    if (lane >= BLOCK_LANES) stop_index_out_of_bounds(lane, BLOCK_LANES);
    return mask_bit(mask, lane);
  };
  map_codes(out, codes, first_lane, valid, table, std::nullopt);
}

template <class Code>
BlockVector<uint8_t> collect_codes(std::span<const Code> codes, std::span<const uint8_t> table) {
  BlockVector<uint8_t> out;
  if (codes.empty()) return out;
  map_codes(out, codes, 0, [](uint64_t) { return true; }, table, uint8_t{0});
  return out;
}

// The entry table of a dictionary child against a literal: 1 where entry op literal holds, 0 where
// it does not or the entry is null. `entry_valid` gets one byte per entry when some entry is null.
BlockVector<uint8_t> dict_entry_table(const Cell* child, CmpOp op, std::string_view literal,
                                      BlockVector<uint8_t>& entry_valid) {
  entry_valid.clear();
  if ((child->attrs & HAS_NULLS) == 0) {
    if (std::optional<BlockVector<uint8_t>> keyed = compare_sym8_column_with_literal(child, op, literal)) {
      return std::move(*keyed);
    }
  }
  const FlatStrs entries = flatten_vector_strs(child);
  const size_t count = std::min(entries.values.size(), entries.validity.size());
  BlockVector<uint8_t> table(count, 0);
  for (size_t i = 0; i < count; ++i) {
    if (entries.validity[i] != 0) {
      table[i] = compare_str_op(op, std::string_view(entries.values[i]), literal) ? 1 : 0;
    }
  }
  if (std::find(entries.validity.begin(), entries.validity.end(), uint8_t{0}) != entries.validity.end()) {
    entry_valid.assign(entries.validity.begin(), entries.validity.end());
  }
  return table;
}

// The Dict path with the literal already read.
CellRef dict_block_with_literal(CmpOp op, const Block& column, const StrLiteral& literal) {
  if (column.tag != BlockTag::Cell || column.cell()->encoding != Encoding::Dict) return {};
  if (!literal.is_text()) return {};
  const Cell* cell = column.cell();
  const Cell* child = inline_child(cell);
  if (child == nullptr) stop_unreachable("a Dict cell holds its dictionary");
  BlockVector<uint8_t> entry_valid;
  const BlockVector<uint8_t> table = dict_entry_table(child, op, literal.bytes, entry_valid);
  const size_t width = dict_code_width(cell);
  const uint8_t* codes = payload_span_checked(cell, column.lanes * width);
  BlockVector<uint8_t> bytes(column.lanes);
  for (uint64_t lane = 0; lane < column.lanes; ++lane) {
    const uint32_t code = load_code(codes, width, lane);
    if (code >= table.size()) stop_index_out_of_bounds(code, table.size());
    bytes[lane] = table[code];
  }
  const uint8_t* cell_validity = cell_mask(cell);
  BlockMask mask = cell_validity ? BlockMask(std::span<const uint8_t>(cell_validity, MASK_BYTES)) : BlockMask();
  // A lane naming a null entry is null, as the lane-by-lane path reads it.
  BlockVector<uint8_t> merged;
  if (!entry_valid.empty()) {
    merged.assign(MASK_BYTES, 0);
    for (uint64_t lane = 0; lane < column.lanes; ++lane) {
      const bool valid = (cell_validity == nullptr || mask_bit(cell_validity, lane)) &&
                         entry_valid[load_code(codes, width, lane)] != 0;
      if (valid) merged[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    }
    mask = std::span<const uint8_t>(merged);
  }
  BlockList list;
  list.kind = Kind::Bool;
  encode_bool_lanes(list, bytes, mask);
  return finish_block_list(list);
}

}  // namespace

CellRef compare_dict_column_with_literal(CmpOp op, const Block& column, const Block& literal_block) {
  return dict_block_with_literal(op, column, block_str_literal(literal_block));
}

void map_u8_codes_to_cmp_bytes(BlockVector<uint8_t>& out, std::span<const uint8_t> codes, uint64_t first_lane,
                               const Cell* cell, std::span<const uint8_t> table) {
  map_cell_codes(out, codes, first_lane, cell, table);
}
void map_u16_codes_to_cmp_bytes(BlockVector<uint8_t>& out, std::span<const uint16_t> codes, uint64_t first_lane,
                                const Cell* cell, std::span<const uint8_t> table) {
  map_cell_codes(out, codes, first_lane, cell, table);
}
void map_u32_codes_to_cmp_bytes(BlockVector<uint8_t>& out, std::span<const uint32_t> codes, uint64_t first_lane,
                                const Cell* cell, std::span<const uint8_t> table) {
  map_cell_codes(out, codes, first_lane, cell, table);
}

BlockVector<uint8_t> collect_u8_codes_to_cmp_bytes(std::span<const uint8_t> codes, std::span<const uint8_t> table) {
  return collect_codes(codes, table);
}
BlockVector<uint8_t> collect_u16_codes_to_cmp_bytes(std::span<const uint16_t> codes, std::span<const uint8_t> table) {
  return collect_codes(codes, table);
}
BlockVector<uint8_t> collect_u32_codes_to_cmp_bytes(std::span<const uint32_t> codes, std::span<const uint8_t> table) {
  return collect_codes(codes, table);
}

// --- Str pairs -------------------------------------------------------------------------------------

namespace {

// The comparison byte of two valid views: Eq and Ne settled by the first 8 bytes where they can be.
bool compare_views(CmpOp op, const StrView& a, const StrView& b) {
  if (op == CmpOp::Eq || op == CmpOp::Ne) {
    bool equal = std::memcmp(&a, &b, 8) == 0;
    if (equal && a.length > 4) equal = *a.text() == *b.text();
    return equal == (op == CmpOp::Eq);
  }
  return compare_str_op(op, *a.text(), *b.text());
}

// The literal of one side's blocks, read once for all the broadcast blocks of a one-row column
// (they share their cell); any other block is read afresh.
struct LiteralCache {
  const Cell* cell = nullptr;
  StrLiteral literal;

  const StrLiteral& of(const Block& block) {
    if (block.tag != BlockTag::StrConstant || cell != block.cell()) {
      literal = block_str_literal(block);
      cell = block.tag == BlockTag::StrConstant ? block.cell() : nullptr;
    }
    return literal;
  }
};

struct StrScratch {
  BlockVector<uint8_t> out;
  BlockVector<uint8_t> mask;
  LiteralCache left;
  LiteralCache right;
};

CellRef compare_str_pair(CmpOp op, const Block& left, const Block& right, uint64_t lanes, StrScratch& scratch) {
  if (is_null_block(left) || is_null_block(right)) return make_null_constant(Kind::Bool, lanes);
  const StrLiteral& left_literal = scratch.left.of(left);
  const StrLiteral& right_literal = scratch.right.of(right);
  if (left_literal.tag == StrLiteral::Tag::Null || right_literal.tag == StrLiteral::Tag::Null) {
    return make_null_constant(Kind::Bool, lanes);
  }
  if (left_literal.is_text() && right_literal.is_text()) {
    return make_bool_constant(compare_str_op(op, left_literal.bytes, right_literal.bytes), lanes);
  }
  const CmpOp mirrored = cmp_mirror(op);
  if (CellRef cell = sym8_block_with_literal(op, left, right_literal, scratch.out)) return cell;
  if (CellRef cell = sym8_block_with_literal(mirrored, right, left_literal, scratch.out)) return cell;
  if (CellRef cell = dict_block_with_literal(op, left, right_literal)) return cell;
  if (CellRef cell = dict_block_with_literal(mirrored, right, left_literal)) return cell;
  // GlobalDict blocks answer from their shared dictionary's cached entry table.
  if (CellRef cell = fetch_dict_cmp_result_for_column(op, false, left, right)) return cell;
  if (CellRef cell = fetch_dict_cmp_result_for_column(mirrored, false, right, left)) return cell;
  const StrViews a = decode_leaf_str_views(leaf_of(left), lanes);
  const StrViews b = decode_leaf_str_views(leaf_of(right), lanes);
  if (a.rows() < lanes || b.rows() < lanes) stop_index_out_of_bounds(lanes, std::min(a.rows(), b.rows()));
  scratch.out.assign(lanes, 0);
  scratch.mask.assign(MASK_BYTES, 0);
  bool any_null = false;
  for (uint64_t i = 0; i < lanes; ++i) {
    if (a.validity[i] != 1 || b.validity[i] != 1) {
      any_null = true;
      continue;
    }
    scratch.out[i] = compare_views(op, a.views[i], b.views[i]) ? 1 : 0;
    scratch.mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  BlockList list;
  list.kind = Kind::Bool;
  encode_bool_lanes(list, scratch.out,
                    any_null ? BlockMask(std::span<const uint8_t>(scratch.mask)) : BlockMask(std::nullopt));
  return finish_block_list(list);
}

CellRef compare_str_columns(CmpOp op, const Cell* left, const Cell* right, uint64_t n) {
  StrScratch scratch;
  return compare_pairs(left, right, n, [&](const Block& l, const Block& r, uint64_t lanes, BlockList& list) {
    push_block_cell(list, compare_str_pair(op, l, r, lanes, scratch));
  });
}

// The path a pair of kinds takes under an operator.
enum class CmpPath : uint8_t { Type, Bool, IntLike, Numeric, Str };

CmpPath cmp_path(Kind left, Kind right, CmpOp op) {
  const auto numeric = [](Kind kind) { return kind == Kind::Int || kind == Kind::Float; };
  if (left == Kind::Bool && right == Kind::Bool) return is_ordering(op) ? CmpPath::Type : CmpPath::Bool;
  if (left == right && is_int_like(left)) return CmpPath::IntLike;
  if (numeric(left) && numeric(right)) return CmpPath::Numeric;
  if (left == Kind::Str && right == Kind::Str) return CmpPath::Str;
  return CmpPath::Type;
}

}  // namespace

// --- The kernel --------------------------------------------------------------------------------------

KernelResult<CellRef> compare_vectors(CmpOp op, const Cell* left, const Cell* right) {
  if (std::optional<std::pair<CellRef, CellRef>> aligned = align_pair(left, right)) {
    return compare_vectors(op, aligned->first.get(), aligned->second.get());
  }
  const std::optional<uint64_t> length = broadcast_length(left->lanes, right->lanes);
  if (!length) return KernelError::shape();
  const uint64_t n = *length;
  const Kind left_kind = kind_from_byte(static_cast<uint8_t>(left->kind));
  const Kind right_kind = kind_from_byte(static_cast<uint8_t>(right->kind));
  const CmpPath path = cmp_path(left_kind, right_kind, op);
  if (path == CmpPath::Type) return KernelError::type();
  if (path == CmpPath::IntLike) return compare_int_columns(op, left, right, n);
  if (n == 0) return empty_bool();
  switch (path) {
    case CmpPath::Bool: return compare_bool_columns(op, left, right, n);
    case CmpPath::Numeric: return compare_numeric_columns(op, left, right, n);
    default: return compare_str_columns(op, left, right, n);
  }
}

KernelResult<CellRef> compare_op(const Op& op, std::span<const Cell* const> inputs) {
  if (inputs.size() != 2) stop_assert_eq(inputs.size(), 2);
  if (op.code > 5) stop_unreachable("comparison operator codes are 0..=5");
  return compare_vectors(static_cast<CmpOp>(op.code), inputs[0], inputs[1]);
}

}  // namespace tarvik
