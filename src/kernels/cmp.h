// The comparison kernels: two columns compared row by row under one operator into a Bool column,
// null where either row is null. Bool columns compare by Eq and Ne, Int with Int and Float in both
// orders (as f64 when a Float takes part), a temporal column only with its own kind, Str with Str.
// Work goes block pair by block pair on the encoded cells: null blocks give null blocks, a constant
// against a block whose value range is known gives one Bool constant, Int blocks against a constant
// are compared on their encoded form, Sym8 and Sym8For strings against a literal by their 8-byte
// keys, Dict strings once per dictionary entry; only what remains is decoded and compared lane by
// lane. The program runners reach `compare_vectors` through the table of column kernels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "alloc.h"
#include "blockpool.h"
#include "blocks.h"
#include "cmp.h"
#include "error.h"
#include "exec/prog.h"

namespace tarvik {

// The operator that answers the same question with the operands swapped: a op b == b MIRROR[op] a.
inline constexpr std::array<CmpOp, 6> CMP_MIRROR = {CmpOp::Eq, CmpOp::Ne, CmpOp::Gt, CmpOp::Ge, CmpOp::Lt, CmpOp::Le};
inline CmpOp cmp_mirror(CmpOp op) { return CMP_MIRROR.at(static_cast<size_t>(op)); }

// --- Whole columns --------------------------------------------------------------------------------

// `left op right` row by row. Lengths are tested first: equal, or one side of 1 row broadcast over
// the other (Shape otherwise); then kinds (Type for what the kernel does not compare).
KernelResult<CellRef> compare_vectors(CmpOp op, const Cell* left, const Cell* right);

// Two Int-like columns of one kind, n rows (either side possibly 1 row, broadcast). Never an error.
KernelResult<CellRef> compare_int_columns(CmpOp op, const Cell* left, const Cell* right, uint64_t n);

// The entry of the comparison op in the table of column kernels: two inputs, the op's code.
KernelResult<CellRef> compare_op(const Op& op, std::span<const Cell* const> inputs);

// --- Strings against a literal --------------------------------------------------------------------

// What a Str block is as a literal: one string, null in every lane, or not one literal.
struct StrLiteral {
  enum class Tag : uint8_t { Text, Null, None };
  Tag tag = Tag::None;
  std::string bytes;  // Text only

  bool is_text() const noexcept { return tag == Tag::Text; }
};
StrLiteral block_str_literal(const Block& block);

// One result byte per lane of a Sym8 or Sym8For cell, lane op literal; none for any other
// encoding, and for a literal without a key under an ordering operator. The mask is not read.
std::optional<BlockVector<uint8_t>> compare_sym8_column_with_literal(const Cell* cell, CmpOp op,
                                                                     std::string_view literal);

// The comparison state of the Sym8For lanes: each lane's key is base + offset, compared unsigned.
struct Sym8CmpState {
  BlockVector<uint8_t>& out;
  CmpOp op;
  uint64_t key;
  uint64_t lane = 0;
  uint64_t base = 0;
};
// Appends one byte per lane of packed offsets (widths 1 to 64).
void unpack_sym8for_cmp_key(std::span<const uint8_t> packed, uint32_t width, uint64_t count, Sym8CmpState& state);

// The Bool cell of a Sym8 or Sym8For column block against a literal block, or none (a null CellRef)
// when the path does not apply.
CellRef compare_sym8_block_with_literal(CmpOp op, const Block& column, const Block& literal);

// The Bool cell of a Dict column block against a literal block, compared once per entry, or none.
CellRef compare_dict_column_with_literal(CmpOp op, const Block& column, const Block& literal);

// GlobalDict codes to per-row result bytes through an entry table: a lane the cell's mask clears
// appends 0; a valid lane's code past the table stops (a damaged cell). `first_lane` is the lane of
// the first code within the cell.
void map_u8_codes_to_cmp_bytes(BlockVector<uint8_t>& out, std::span<const uint8_t> codes, uint64_t first_lane,
                               const Cell* cell, std::span<const uint8_t> table);
void map_u16_codes_to_cmp_bytes(BlockVector<uint8_t>& out, std::span<const uint16_t> codes, uint64_t first_lane,
                                const Cell* cell, std::span<const uint8_t> table);
void map_u32_codes_to_cmp_bytes(BlockVector<uint8_t>& out, std::span<const uint32_t> codes, uint64_t first_lane,
                                const Cell* cell, std::span<const uint8_t> table);

// Codes to bytes through a table, one byte per code, without validity (the caller masks null
// lanes). A code past the table gives 0: null lanes hand over whatever code they hold.
BlockVector<uint8_t> collect_u8_codes_to_cmp_bytes(std::span<const uint8_t> codes, std::span<const uint8_t> table);
BlockVector<uint8_t> collect_u16_codes_to_cmp_bytes(std::span<const uint16_t> codes, std::span<const uint8_t> table);
BlockVector<uint8_t> collect_u32_codes_to_cmp_bytes(std::span<const uint32_t> codes, std::span<const uint8_t> table);

}  // namespace tarvik
