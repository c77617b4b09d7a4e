// The Boolean logic kernels behind And, Or and Not over whole Bool columns. A result lane is null
// exactly when an operand lane is null (true Or null and false And null are null too). Work goes
// block by block: a block that a constant operand settles (a null block, the absorbing value
// against a block without nulls, two constants) becomes one Constant cell without touching a lane,
// two BoolBits blocks are combined on their packed words, and only the rest is decoded per lane.
#pragma once

#include <cstdint>
#include <span>

#include "alloc.h"
#include "blocks.h"
#include "error.h"
#include "exec/prog.h"

namespace tarvik {

// The operator flag of bool_op_columns, which is also its absorbing value.
inline constexpr uint8_t BOOL_AND = 0;
inline constexpr uint8_t BOOL_OR = 1;

// What a block is as a whole: 0 all false, 1 all true, 2 all null, 255 mixed.
inline constexpr uint8_t BLOCK_ALL_NULL = 2;
inline constexpr uint8_t BLOCK_MIXED = 255;
uint8_t classify_bool_block(const Block& block);

// The one Constant cell of `lanes` lanes (at most BLOCK_LANES) that `left op right` gives when the
// blocks' classes settle it, else an empty reference.
CellRef bool_block_shortcut(uint8_t op, const Block& left, const Block& right, uint64_t lanes);

// Lengths first (equal, or a one-lane side broadcast: Shape otherwise), then kinds (Bool only:
// Type). The operands must share their block boundaries (or_columns and and_columns align them).
KernelResult<CellRef> bool_op_columns(uint8_t op, const Cell* left, const Cell* right);
KernelResult<CellRef> or_columns(const Cell* left, const Cell* right);
KernelResult<CellRef> and_columns(const Cell* left, const Cell* right);
// Every valid lane flipped, null lanes kept; Type for a column that is not Bool.
KernelResult<CellRef> not_column(const Cell* column);

// The entries in the table of column kernels: the bool op (code 0 And, 1 Or) and the not op.
KernelResult<CellRef> and_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> or_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> not_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
