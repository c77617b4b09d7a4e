// Recoding: every value of a column mapped through a recode op's literal pairs, with the op's
// default for values no pair names. Integer columns are flattened and rebuilt; a Str column is
// recoded block by block, each distinct string of a dictionary-shaped block (a Str constant, a Dict
// block, the words of a Sym8 or Sym8For block) looked up once, and such blocks stay dictionary-coded.
// The whole-column program runner, the window evaluator and the pipeline's fallback reach it
// through the table of column kernels.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/prog.h"
#include "strleaf.h"
#include "sym8_lane.h"

namespace tarvik {

// The recoded text of one value of a text-to-text map: the replacement of the pair whose key equals
// it byte for byte, else the map's default, else the value itself, as a new owned string. A
// replacement is not looked up again. An empty map is not probed.
BlockString recode_str_value(const RecodeMap& map, std::string_view text);

// The recode function of a text-to-text map, as the per-lane paths take it.
StrMapFn recode_str_fn(const RecodeMap& map);

// --- Dictionary coding of Sym8 words ------------------------------------------------------------

// At most this many distinct words are coded per block; one more and the block is recoded lane by lane.
inline constexpr size_t SYM8_RECODE_MAX_CODES = 256;

// The coder of one Sym8 or Sym8For block: each distinct word gets a one-byte code in order of
// first occurrence and its text recoded once. Null lanes are coded like valid ones (their stored
// word counts toward the codes); the block's mask keeps them null. Gives up (`abandoned`) at the
// 257th distinct word or at a word whose text is not valid UTF-8; nothing is undone, the caller
// recodes the block lane by lane instead.
struct Sym8RecodeState {
  bool abandoned = false;
  std::unordered_map<uint64_t, uint8_t, WordHash> codes_by_word;
  OwnedStrings distinct;  // recoded text of code c at position c
  StrMapFn recode;
  BlockVector<uint8_t> codes;  // one per lane handed to the coder, while not abandoned
};

// Codes one lane's word, or sets `abandoned`.
void push_sym8_lane_recode_code(Sym8RecodeState& state, uint64_t word);

// The Sym8For walk of the coder: each packed offset plus the frame base, handed on in lane order.
inline void push_sym8for_lane_recode(Sym8RecodeState& state, uint64_t, uint64_t word) {
  push_sym8_lane_recode_code(state, word);
}
using Sym8RecodeStep = Sym8LaneStep<Sym8RecodeState, &push_sym8for_lane_recode>;
// Widths 1 to 64; `packed` holds exactly ceil(count * width / 8) bytes.
void unpack_sym8for_recode(std::span<const uint8_t> packed, uint32_t width, uint64_t count, Sym8RecodeStep& step);

// --- The kernel ------------------------------------------------------------------------------------

// The recoded column. Str columns take text-to-text maps (a Str column, its block boundaries kept);
// Int columns integer-to-integer maps (an Int column) or integer-to-text maps (a Str column); Date,
// Timestamp and Time columns integer-to-integer maps, their kind kept. Every other pairing is Type.
// A null row stays null; a Str row whose dictionary entry is null is null.
KernelResult<CellRef> recode_column(const Cell* column, const RecodeMap& map);

// The entry in the table of column kernels: one input column and the op's map.
KernelResult<CellRef> recode_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
