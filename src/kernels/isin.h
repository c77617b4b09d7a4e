// Membership tests over whole columns: is_in answers, for every row, whether the row's value is one
// of an is_in op's literal set, as a Bool column whose nulls are the row's nulls. Numbers are
// flattened and probed; strings are tested on their encoded blocks (Sym8 words as words, each
// dictionary entry once, a shared dictionary once per set across calls and threads). The whole-column
// program runner, the window evaluator and the pipeline's fallback reach it through the table of
// column kernels; the per-value tests are shared with the scan predicates on encoded blocks.
#pragma once

#include <cstdint>
#include <span>

#include "alloc.h"
#include "block_list.h"
#include "error.h"
#include "exec/prog.h"

namespace tarvik {

// Up to this many packed words a set is searched by comparing each word; larger sets are hashed.
inline constexpr size_t ISIN_LINEAR_WORDS = 8;

// Whether the packed word of a text of at most 8 bytes is one of the set's packed words.
inline bool int_set_contains(const ValueSet& set, uint64_t word) {
  if (set.packed_words.size() <= ISIN_LINEAR_WORDS) {
    for (const uint64_t member : set.packed_words) {
      if (member == word) return true;
    }
    return false;
  }
  return set.packed_word_set.contains(word);
}

// The lane context of a Sym8For block probed lane by lane: the set, the block's base word, its
// mask (when it has one), the lane counter within the block and where its answers go.
struct IsinProbeLanes {
  const ValueSet& set;
  uint64_t base;
  const uint8_t* mask;  // null when every lane is valid
  uint64_t lane;
  uint8_t* out;  // the block's first answer
};

// One packed offset of the block: a lane the mask clears only advances the counter (its answer
// byte keeps what the caller put there); any other lane's text, the word base + offset read up to
// its last non-zero byte, is looked up among the set's texts and its answer written.
void isin_probe_int_lane(IsinProbeLanes& lanes, uint64_t offset);

// The fused unpack-and-probe kernel: the unpacking loop with isin_probe_int_lane as its consumer,
// one value per lane in order. Widths 1 to 64 (the caller applies the probe itself at width 0).
void unpack_sym8for_into_is_in_text(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    IsinProbeLanes& lanes);

// The lane state of the set kernel over one Sym8For leaf: the set, the base word, the leaf's own
// mask (null when it has none), the lane counter and the bytes it appends to.
struct IsinSetLanes {
  const ValueSet& set;
  uint64_t base;
  const uint8_t* mask;
  uint64_t lane;
  BlockVector<uint8_t>& out;
};

// The fused unpack-and-set kernel: per lane appends 1 when the lane is valid and its word (base +
// offset, wrapping) is one of the set's packed words, else 0. No lane is read back as text. Widths
// 1 to 64.
void unpack_sym8for_into_is_in(std::span<const uint8_t> packed, uint32_t width, uint64_t count, IsinSetLanes& lanes);

// Appends one byte per lane of a Sym8For cell as the set kernel answers it, width 0 included.
void sym8for_is_in_bytes(const Cell* cell, const ValueSet& set, BlockVector<uint8_t>& out);

// Appends one Bool cell of the answers to the list, null where `mask` (a block's 256-byte mask,
// only read) clears a lane; no mask means every lane is valid.
void push_bool_block(BlockList& list, std::span<const uint8_t> answers, const uint8_t* mask);

// A Bool column: whether each row's value is in the set, null where the row is null. Int, Date,
// Timestamp and Time rows test Int sets, Float rows Float sets (by bit pattern), Str rows text sets;
// every other pairing is Type. An empty set answers false for every valid row of any kind but
// Table. A Str row whose dictionary entry is null is null.
KernelResult<CellRef> is_in_column(const Cell* column, const ValueSet& set);

// The entry in the table of column kernels: one input column and the op's set.
KernelResult<CellRef> is_in_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
