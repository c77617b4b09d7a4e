#include "kernels/dyad.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "block_list.h"
#include "decode.h"
#include "encode.h"
#include "flatten.h"
#include "kernels/align.h"
#include "mask.h"
#include "runtime.h"

namespace tarvik {

double ModLanes::operator()(double a, double b) const noexcept { return std::fmod(a, b); }

ModByConstant::ModByConstant(int64_t divisor) noexcept {
  divisor_ = divisor < 0 ? uint64_t{0} - static_cast<uint64_t>(divisor) : static_cast<uint64_t>(divisor);
  const auto log2_ceil = static_cast<unsigned>(64 - std::countl_zero(divisor_ - 1));
  shift_ = log2_ceil - 1;
  // 2^(l - 1) < |d| <= 2^l puts m in (2^63, 2^64]: m - 2^64 is the low 64 bits of m as a signed word.
  const unsigned __int128 m = ((static_cast<unsigned __int128>(1) << (63 + log2_ceil)) / divisor_) + 1;
  multiplier_ = static_cast<int64_t>(static_cast<uint64_t>(m));
}

int64_t arith_int(ArithOp op, int64_t a, int64_t b) {
  return with_int_arith_op(op, [&](auto f) { return f(a, b); });
}

double arith_float(ArithOp op, double a, double b) {
  return with_float_arith_op(op, [&](auto f) { return f(a, b); });
}

namespace {

CellRef empty_column(Kind kind) { return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)); }

bool is_temporal(Kind kind) { return kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time; }

// A Constant column carrying nulls is at most one block long, so against more than one block of
// rows it is a broadcast row: the whole-column shortcuts leave it to the block loop.
bool null_constant_broadcast(const Cell* left, const Cell* right, uint64_t n) {
  const auto null_constant = [](const Cell* cell) {
    return cell->encoding == Encoding::Constant && (cell->attrs & HAS_NULLS) != 0;
  };
  return n > BLOCK_LANES && (null_constant(left) || null_constant(right));
}

// The kernel's own reference to a cell it made, re-tagged for a temporal result.
CellRef with_kind(CellRef cell, Kind kind) {
  if (cell && cell->kind != kind) set_cell_kind(cell.get(), kind);
  return cell;
}

// --- Folding ----------------------------------------------------------------------------------------

// What a block is without decoding it. A one-lane sequence is its start value: broadcast, it
// stands for that value in every row.
IntForm int_form(const Block& block) {
  std::optional<std::pair<int64_t, int64_t>> sequence;
  if (block.tag == BlockTag::SequencePiece) sequence = {block.int_value(), block.step};
  if (block.tag == BlockTag::Cell && block.cell()->encoding == Encoding::Sequence) {
    const Cell* cell = block.cell();
    sequence = {static_cast<int64_t>(cell->inline_words[0]), static_cast<int64_t>(cell->inline_words[1])};
  }
  if (sequence) {
    if (block.lanes == 1) return {IntForm::Tag::Constant, sequence->first};
    return {IntForm::Tag::Sequence, sequence->first, sequence->second};
  }
  const BlockClass<int64_t> cls = classify_int_block(block);
  if (cls.tag == BlockClassTag::AllNull) return {IntForm::Tag::Null};
  if (cls.tag == BlockClassTag::Constant) return {IntForm::Tag::Constant, cls.value};
  return {IntForm::Tag::Lanes};
}

}  // namespace

std::optional<IntForm> fold_int_forms(ArithOp op, IntForm a, IntForm b) {
  if (op == ArithOp::Div) stop_unreachable(DIV_LOWERS_TO_F64);
  using Tag = IntForm::Tag;
  if (a.tag == Tag::Null || b.tag == Tag::Null) return IntForm{Tag::Null};
  if (a.tag == Tag::Constant && b.tag == Tag::Constant) return IntForm{Tag::Constant, arith_int(op, a.value, b.value)};
  // Sequences combine linearly: only Add and Sub of two sequences, and Add, Sub and Mul of a
  // sequence with a constant, stay sequences.
  const bool add_or_sub = op == ArithOp::Add || op == ArithOp::Sub;
  if (a.tag == Tag::Sequence && b.tag == Tag::Sequence && add_or_sub) {
    return IntForm{Tag::Sequence, arith_int(op, a.value, b.value), arith_int(op, a.step, b.step)};
  }
  if (a.tag == Tag::Constant && b.tag == Tag::Sequence && op != ArithOp::Mod) {
    const int64_t step = op == ArithOp::Add   ? b.step
                         : op == ArithOp::Sub ? SubLanes{}(0, b.step)
                                              : MulLanes{}(a.value, b.step);
    return IntForm{Tag::Sequence, arith_int(op, a.value, b.value), step};
  }
  if (a.tag == Tag::Sequence && b.tag == Tag::Constant && op != ArithOp::Mod) {
    const int64_t step = op == ArithOp::Mul ? MulLanes{}(a.step, b.value) : a.step;
    return IntForm{Tag::Sequence, arith_int(op, a.value, b.value), step};
  }
  return std::nullopt;
}

CellRef fold_int_blocks(ArithOp op, const Block& left, const Block& right, uint64_t lanes) {
  const std::optional<IntForm> folded = fold_int_forms(op, int_form(left), int_form(right));
  if (!folded) return {};
  switch (folded->tag) {
    case IntForm::Tag::Null: return make_null_constant(Kind::Int, lanes);
    case IntForm::Tag::Constant: return make_int_constant(folded->value, lanes);
    default: return make_sequence_cell(folded->value, folded->step, lanes);
  }
}

// --- Loops over narrow lanes --------------------------------------------------------------------------

namespace {

template <class T>
void arith_scalar(ArithOp op, std::span<const T> lanes, int64_t base, int64_t scalar, bool scalar_left,
                  BlockVector<int64_t>& out) {
  const size_t first = out.size();
  out.resize(first + lanes.size());
  arith_scalar_into(op, lanes, base, scalar, scalar_left, out.data() + first);
}

}  // namespace

void arith_scalar_u8(ArithOp op, std::span<const uint8_t> lanes, int64_t base, int64_t scalar, bool scalar_left,
                     BlockVector<int64_t>& out) {
  arith_scalar(op, lanes, base, scalar, scalar_left, out);
}
void arith_scalar_u16(ArithOp op, std::span<const uint16_t> lanes, int64_t base, int64_t scalar, bool scalar_left,
                      BlockVector<int64_t>& out) {
  arith_scalar(op, lanes, base, scalar, scalar_left, out);
}
void arith_scalar_u32(ArithOp op, std::span<const uint32_t> lanes, int64_t base, int64_t scalar, bool scalar_left,
                      BlockVector<int64_t>& out) {
  arith_scalar(op, lanes, base, scalar, scalar_left, out);
}
void arith_scalar_u64(ArithOp op, std::span<const uint64_t> lanes, int64_t base, int64_t scalar, bool scalar_left,
                      BlockVector<int64_t>& out) {
  arith_scalar(op, lanes, base, scalar, scalar_left, out);
}

template <class T>
void arith_same_width(ArithOp op, std::span<const T> left, int64_t left_base, std::span<const T> right,
                      int64_t right_base, BlockVector<int64_t>& out) {
  const size_t first = out.size();
  out.resize(first + std::min(left.size(), right.size()));
  arith_lanes_into<T, T>(op, left, left_base, right, right_base, out.data() + first);
}

template void arith_same_width<uint8_t>(ArithOp, std::span<const uint8_t>, int64_t, std::span<const uint8_t>, int64_t,
                                        BlockVector<int64_t>&);
template void arith_same_width<uint16_t>(ArithOp, std::span<const uint16_t>, int64_t, std::span<const uint16_t>,
                                         int64_t, BlockVector<int64_t>&);
template void arith_same_width<uint32_t>(ArithOp, std::span<const uint32_t>, int64_t, std::span<const uint32_t>,
                                         int64_t, BlockVector<int64_t>&);
template void arith_same_width<uint64_t>(ArithOp, std::span<const uint64_t>, int64_t, std::span<const uint64_t>,
                                         int64_t, BlockVector<int64_t>&);
template void arith_same_width<int64_t>(ArithOp, std::span<const int64_t>, int64_t, std::span<const int64_t>, int64_t,
                                        BlockVector<int64_t>&);

namespace {

// The lanes of one width of a NarrowInts; the 64-bit lanes are seen unsigned, like the others.
template <class T>
std::span<const T> narrow_lanes(const NarrowInts& narrow) {
  if constexpr (std::is_same_v<T, uint8_t>) return narrow.lanes8;
  else if constexpr (std::is_same_v<T, uint16_t>) return narrow.lanes16;
  else if constexpr (std::is_same_v<T, uint32_t>) return narrow.lanes32;
  else return {reinterpret_cast<const uint64_t*>(narrow.lanes64.data()), narrow.lanes64.size()};
}

// Calls f with the lanes of the given width.
template <class F>
void with_narrow_lanes(const NarrowInts& narrow, NarrowWidth width, F&& f) {
  switch (width) {
    case NarrowWidth::Lanes8: return f(narrow_lanes<uint8_t>(narrow));
    case NarrowWidth::Lanes16: return f(narrow_lanes<uint16_t>(narrow));
    case NarrowWidth::Lanes32: return f(narrow_lanes<uint32_t>(narrow));
    default: return f(narrow_lanes<uint64_t>(narrow));
  }
}

}  // namespace

void widen_narrow_ints(const NarrowInts& narrow, NarrowWidth width, BlockVector<int64_t>& out) {
  out.clear();
  const auto base = static_cast<uint64_t>(narrow.base);
  with_narrow_lanes(narrow, width, [&](auto lanes) {
    out.resize(lanes.size());
    for (size_t i = 0; i < lanes.size(); ++i) out[i] = static_cast<int64_t>(base + static_cast<uint64_t>(lanes[i]));
  });
}

// --- The integer path ---------------------------------------------------------------------------------

namespace {

struct IntScratch {
  NarrowInts left;
  NarrowInts right;
  BlockVector<uint8_t> left_mask;
  BlockVector<uint8_t> right_mask;
  BlockVector<int64_t> left_wide;
  BlockVector<int64_t> right_wide;
  BlockVector<int64_t> out;
};

// The output lanes of one block pair and their validity; `range` when the lanes, all valid, were
// measured as they were computed, and then `values` lie in the payload of `cell`.
struct PairLanes {
  std::span<const int64_t> values;
  BlockMask mask;
  std::optional<LaneRange<int64_t>> range;
  CellRef cell;
};

// Room for `count` output lanes at the front of the scratch vector. It only grows, so that no block
// pays for clearing lanes it is about to write.
int64_t* output_room(BlockVector<int64_t>& out, size_t count) {
  if (out.size() < count) out.resize(count);
  return out.data();
}

// The lanes of a block against the constant of the other side, on the block's own width.
PairLanes block_with_scalar(ArithOp op, const Block& block, uint64_t lanes, int64_t scalar, bool scalar_left,
                            NarrowInts& narrow, BlockVector<uint8_t>& mask, BlockVector<int64_t>& out) {
  const NarrowResult decoded = leaf_into_int_narrow(leaf_of(block), lanes, narrow, mask);
  size_t count = 0;
  with_narrow_lanes(narrow, decoded.width, [&](auto values) {
    count = values.size();
    arith_scalar_into(op, values, narrow.base, scalar, scalar_left, output_room(out, count));
  });
  return {{out.data(), count},
          decoded.has_nulls ? BlockMask(std::span<const uint8_t>(mask)) : BlockMask(std::nullopt),
          std::nullopt, {}};
}

// A frame-of-reference cell plus a constant is the same packed offsets over a moved base: the
// result copies the payload and rewrites the base, without unpacking a lane. Taken only when the
// moved frame [base, base + 2^width) and the statistics stay inside int64 (no lane wraps, so the
// statistics and the sorted bit still hold); none otherwise.
CellRef shift_for_cell(const Block& block, int64_t constant, bool subtract) {
  if (block.tag != BlockTag::Cell) return {};
  const Cell* cell = block.cell();
  if (cell->encoding != Encoding::For || cell->lanes != block.lanes) return {};
  const PackedFrame frame = packed_frame(cell, FRAME_HEADER_BYTES, 8);
  if (frame.width >= 64) return {};
  const auto moved = [&](int64_t value) -> std::optional<int64_t> {
    const __int128 result = subtract ? static_cast<__int128>(value) - constant : static_cast<__int128>(value) + constant;
    if (result < INT64_MIN || result > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(result);
  };
  const std::optional<int64_t> base = moved(load_field<int64_t>(frame.header));
  if (!base || static_cast<__int128>(*base) + ((static_cast<__int128>(1) << frame.width) - 1) > INT64_MAX) return {};
  std::optional<int64_t> minimum;
  std::optional<int64_t> maximum;
  if ((cell->attrs & HAS_STATS) != 0) {
    minimum = moved(static_cast<int64_t>(cell->inline_words[2]));
    maximum = moved(static_cast<int64_t>(cell->inline_words[3]));
    if (!minimum || !maximum) return {};
  }
  const uint8_t* mask = cell_mask(cell);
  CellRef shifted = CellRef::adopt(make_cell_from_payload(
      Kind::Int, Encoding::For, cell->lanes, {cell->payload, static_cast<size_t>(own_payload_len(cell))},
      mask != nullptr ? std::optional<std::span<const uint8_t>>({mask, MASK_BYTES}) : std::nullopt));
  std::memcpy(shifted->payload, &*base, sizeof(int64_t));
  if (minimum) set_cell_stats(shifted.get(), static_cast<uint64_t>(*minimum), static_cast<uint64_t>(*maximum));
  shifted->attrs |= cell->attrs & SORTED;
  return shifted;
}

// The cell of a pair that one side's For frame answers by moving its base (Add, Sub of a constant
// on the right), or none.
CellRef shift_for_pair(ArithOp op, const Block& left, const Block& right) {
  if (op != ArithOp::Add && op != ArithOp::Sub) return {};
  if (const BlockClass<int64_t> r = classify_int_block(right); r.tag == BlockClassTag::Constant) {
    return shift_for_cell(left, r.value, op == ArithOp::Sub);
  }
  if (const BlockClass<int64_t> l = classify_int_block(left); l.tag == BlockClassTag::Constant && op == ArithOp::Add) {
    return shift_for_cell(right, l.value, false);
  }
  return {};
}

// The values of a whole Plain cell where they lie, or none: another form, a payload too short for
// the lanes (the decoders stop on it), or one not aligned for 8-byte reads.
std::optional<std::span<const int64_t>> plain_int_values(const Block& block) {
  if (block.tag != BlockTag::Cell) return std::nullopt;
  const Cell* cell = block.cell();
  if (cell->encoding != Encoding::Plain || cell->lanes != block.lanes) return std::nullopt;
  if (own_payload_len(cell) / sizeof(int64_t) < block.lanes) return std::nullopt;
  if (reinterpret_cast<uintptr_t>(cell->payload) % alignof(int64_t) != 0) return std::nullopt;
  return std::span<const int64_t>(reinterpret_cast<const int64_t*>(cell->payload), block.lanes);
}

// How many lanes ahead of those being computed the two-operand loop asks for its operands' lines.
constexpr size_t PREFETCH_LANES = 256;
// The lanes computed between two such requests: one 64-byte line of each operand per 8 lanes.
constexpr size_t PREFETCH_RUN = 64;

// The operands of the block pair computed after the current one, when they are known: near its
// end the loop asks for their first lines instead of lines it already has.
struct NextOperands {
  const int64_t* x = nullptr;
  const int64_t* y = nullptr;
  size_t lanes = 0;
};

// x op y over n >= 1 lanes written at dst, with the range of the results and whether they never
// descend, in one pass: the computed lanes are not read again to describe them. Each lane's
// predecessor is recomputed from the operands rather than read back, so that the loop has no
// dependence from one lane to the next and runs as vector code.
template <class F>
[[gnu::always_inline]] inline LaneRange<int64_t> ranged_lanes_into(F f, const int64_t* x, const int64_t* y, size_t n,
                                                                   int64_t* __restrict dst, NextOperands next) {
  const int64_t first = f(x[0], y[0]);
  dst[0] = first;
  int64_t minimum = first;
  int64_t maximum = first;
  uint64_t descents = 0;
  for (size_t start = 1; start < n; start += PREFETCH_RUN) {
    for (size_t line = 0; line < PREFETCH_RUN; line += 8) {
      const size_t ahead = start + PREFETCH_LANES + line;
      if (ahead < n) {
        __builtin_prefetch(x + ahead);
        __builtin_prefetch(y + ahead);
      } else if (ahead - n < next.lanes) {
        __builtin_prefetch(next.x + (ahead - n));
        __builtin_prefetch(next.y + (ahead - n));
      }
    }
    const size_t end = std::min(n, start + PREFETCH_RUN);
    for (size_t i = start; i < end; ++i) {
      const int64_t value = f(x[i], y[i]);
      dst[i] = value;
      minimum = std::min(minimum, value);
      maximum = std::max(maximum, value);
      descents |= value < f(x[i - 1], y[i - 1]) ? 1 : 0;
    }
  }
  return {minimum, maximum, descents == 0};
}

// The loop above for Add, Sub or Mul. Baseline x86-64 has no 64-bit vector compare for the range;
// on processors with one the 256-bit clone runs.
TARVIK_AVX2_CLONES LaneRange<int64_t> ranged_int_lanes_into(ArithOp op, const int64_t* x, const int64_t* y,
                                                              size_t n, int64_t* dst, NextOperands next) {
  switch (op) {
    case ArithOp::Add: return ranged_lanes_into(AddLanes{}, x, y, n, dst, next);
    case ArithOp::Sub: return ranged_lanes_into(SubLanes{}, x, y, n, dst, next);
    default: return ranged_lanes_into(MulLanes{}, x, y, n, dst, next);
  }
}

// The cell that encode_int_block makes of lanes without nulls whose range is known: a Constant, else
// a Sequence, else Plain (the payload of `cell`, which holds the lanes) with the range as its
// statistics. Lanes whose range is not the first step times the lane count less one are no
// progression, and are not walked again to find that out.
CellRef encode_ranged_int_block(std::span<const int64_t> values, const LaneRange<int64_t>& range, CellRef cell) {
  if (range.minimum == range.maximum) return make_int_constant(range.minimum, values.size());
  const __int128 step = static_cast<__int128>(values[1]) - values[0];
  const __int128 span = static_cast<__int128>(range.maximum) - range.minimum;
  if (span == (step < 0 ? -step : step) * static_cast<__int128>(values.size() - 1)) {
    if (CellRef sequence = encode_int_sequence(values, std::nullopt)) return sequence;
  }
  set_range_stats(cell.get(), std::optional(range));
  return cell;
}

// Decoded narrow lanes as full values: the 64-bit lanes themselves, or widened into `wide`.
std::span<const int64_t> full_values(const NarrowInts& narrow, NarrowWidth width, BlockVector<int64_t>& wide) {
  if (width == NarrowWidth::Lanes64) return narrow.lanes64;
  widen_narrow_ints(narrow, width, wide);
  return wide;
}

// One block pair that did not fold: its lanes computed into scratch.out, with their validity. Plain
// cells are read in place; two decoded sides of one width are computed in that width.
PairLanes int_pair_lanes(ArithOp op, const Block& left, const Block& right, uint64_t lanes, IntScratch& scratch,
                         NextOperands next) {
  const BlockClass<int64_t> right_class = classify_int_block(right);
  if (right_class.tag == BlockClassTag::Constant) {
    return block_with_scalar(op, left, lanes, right_class.value, false, scratch.left, scratch.left_mask, scratch.out);
  }
  const BlockClass<int64_t> left_class = classify_int_block(left);
  if (left_class.tag == BlockClassTag::Constant) {
    return block_with_scalar(op, right, lanes, left_class.value, true, scratch.right, scratch.right_mask, scratch.out);
  }
  const auto read_side = [lanes](const Block& block, std::optional<std::span<const int64_t>> plain,
                                 NarrowInts& narrow, BlockVector<uint8_t>& mask) -> NarrowResult {
    if (plain) return {NarrowWidth::Lanes64, fill_leaf_mask(leaf_of(block), mask)};
    return leaf_into_int_narrow(leaf_of(block), lanes, narrow, mask);
  };
  const std::optional<std::span<const int64_t>> left_plain = plain_int_values(left);
  const std::optional<std::span<const int64_t>> right_plain = plain_int_values(right);
  const NarrowResult a = read_side(left, left_plain, scratch.left, scratch.left_mask);
  const NarrowResult b = read_side(right, right_plain, scratch.right, scratch.right_mask);
  size_t count = 0;
  if (!left_plain && !right_plain && a.width == b.width) {
    with_narrow_lanes(scratch.left, a.width, [&](auto left_lanes) {
      using Lane = std::remove_const_t<typename decltype(left_lanes)::element_type>;
      const std::span<const Lane> right_lanes = narrow_lanes<Lane>(scratch.right);
      int64_t* const dst = output_room(scratch.out, std::min(left_lanes.size(), right_lanes.size()));
      count = arith_lanes_into<Lane, Lane>(op, left_lanes, scratch.left.base, right_lanes, scratch.right.base, dst);
    });
  } else {
    const std::span<const int64_t> x = left_plain ? *left_plain : full_values(scratch.left, a.width, scratch.left_wide);
    const std::span<const int64_t> y =
        right_plain ? *right_plain : full_values(scratch.right, b.width, scratch.right_wide);
    if (op != ArithOp::Mod && !a.has_nulls && !b.has_nulls && !x.empty() && !y.empty()) {
      // Without nulls the lanes are measured as they are computed, for the statistics of the block.
      count = std::min(x.size(), y.size());
      CellRef cell = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, count));
      alloc_payload_uncleared(cell.get(), count * sizeof(int64_t));
      int64_t* const dst = reinterpret_cast<int64_t*>(cell->payload);
      const LaneRange<int64_t> range = ranged_int_lanes_into(op, x.data(), y.data(), count, dst, next);
      return {{dst, count}, std::nullopt, range, std::move(cell)};
    }
    int64_t* const dst = output_room(scratch.out, std::min(x.size(), y.size()));
    count = arith_lanes_into<int64_t, int64_t>(op, x, 0, y, 0, dst);
  }
  return {{scratch.out.data(), count},
          combined_block_mask(a.has_nulls, scratch.left_mask, b.has_nulls, scratch.right_mask), std::nullopt, {}};
}

// The Plain operands of pair i, for the pair before it to prefetch; none past the end or when a side
// is not Plain.
NextOperands next_operands(const BlockPieces& left, const BlockPieces& right, size_t i) {
  if (i >= left.size() || i >= right.size()) return {};
  const std::optional<std::span<const int64_t>> x = plain_int_values(left[i]);
  const std::optional<std::span<const int64_t>> y = plain_int_values(right[i]);
  if (!x || !y) return {};
  return {x->data(), y->data(), std::min(x->size(), y->size())};
}

}  // namespace

CellRef arith_int_columns(ArithOp op, const Cell* left, const Cell* right, uint64_t n, Kind result_kind) {
  if (op == ArithOp::Div) stop_unreachable(DIV_LOWERS_TO_F64);
  if (n == 0) return empty_column(result_kind);
  if (!null_constant_broadcast(left, right, n)) {
    if (CellRef folded = fold_int_blocks(op, whole_column_block(left), whole_column_block(right), n)) {
      return with_kind(std::move(folded), result_kind);
    }
  }
  BlockPieces left_blocks;
  BlockPieces right_blocks;
  split_block_pairs(left, right, n, left_blocks, right_blocks);
  IntScratch scratch;
  BlockList list;
  list.kind = result_kind;
  const size_t pairs = std::min(left_blocks.size(), right_blocks.size());
  list.cells.reserve(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    const Block& l = left_blocks[i];
    const Block& r = right_blocks[i];
    if (l.lanes != r.lanes) stop_assert_eq(l.lanes, r.lanes);
    CellRef cell = fold_int_blocks(op, l, r, l.lanes);
    if (!cell) cell = shift_for_pair(op, l, r);
    if (!cell) {
      PairLanes computed = int_pair_lanes(op, l, r, l.lanes, scratch, next_operands(left_blocks, right_blocks, i + 1));
      cell = computed.range ? encode_ranged_int_block(computed.values, *computed.range, std::move(computed.cell))
                            : encode_int_block(computed.values, computed.mask);
    }
    push_block_cell(list, with_kind(std::move(cell), result_kind));
  }
  return finish_block_list(list);
}

// --- The floating path -------------------------------------------------------------------------------

namespace {

struct FloatScratch {
  BlockVector<double> left;
  BlockVector<double> right;
  BlockVector<int64_t> ints;
  BlockVector<uint8_t> left_mask;
  BlockVector<uint8_t> right_mask;
  BlockVector<double> out;
};

// The cell of a pair answered from its classes alone (a null or constant side), or none.
CellRef float_pair_shortcut(ArithOp op, const BlockClass<double>& a, const BlockClass<double>& b, uint64_t lanes) {
  if (a.tag == BlockClassTag::AllNull || b.tag == BlockClassTag::AllNull) return make_null_constant(Kind::Float, lanes);
  if (a.tag == BlockClassTag::Constant && b.tag == BlockClassTag::Constant) {
    return make_float_constant(lanes, arith_float(op, a.value, b.value));
  }
  return {};
}

CellRef arith_float_columns(ArithOp op, const Cell* left, const Cell* right, uint64_t n) {
  if (n == 0) return empty_column(Kind::Float);
  if (!null_constant_broadcast(left, right, n)) {
    const BlockClass<double> a = classify_float_block(whole_column_block(left));
    const BlockClass<double> b = classify_float_block(whole_column_block(right));
    if (CellRef cell = float_pair_shortcut(op, a, b, n)) return cell;
  }
  const Kind left_kind = left->kind;
  const Kind right_kind = right->kind;
  BlockPieces left_blocks;
  BlockPieces right_blocks;
  split_block_pairs(left, right, n, left_blocks, right_blocks);
  FloatScratch scratch;
  BlockList list;
  list.kind = Kind::Float;
  const size_t pairs = std::min(left_blocks.size(), right_blocks.size());
  for (size_t i = 0; i < pairs; ++i) {
    const Block& l = left_blocks[i];
    const Block& r = right_blocks[i];
    if (l.lanes != r.lanes) stop_assert_eq(l.lanes, r.lanes);
    const uint64_t lanes = l.lanes;
    if (CellRef cell = float_pair_shortcut(op, classify_float_block(l), classify_float_block(r), lanes)) {
      push_block_cell(list, std::move(cell));
      continue;
    }
    const bool left_nulls =
        numeric_leaf_into_float(left_kind, leaf_of(l), lanes, scratch.left, scratch.ints, scratch.left_mask);
    const bool right_nulls =
        numeric_leaf_into_float(right_kind, leaf_of(r), lanes, scratch.right, scratch.ints, scratch.right_mask);
    const size_t m = std::min(scratch.left.size(), scratch.right.size());
    scratch.out.resize(m);
    with_float_arith_op(op, [&](auto f) {
      for (size_t lane = 0; lane < m; ++lane) scratch.out[lane] = f(scratch.left[lane], scratch.right[lane]);
    });
    encode_float_lanes(list, scratch.out,
                       combined_block_mask(left_nulls, scratch.left_mask, right_nulls, scratch.right_mask));
  }
  return finish_block_list(list);
}

}  // namespace

// --- The kernel ----------------------------------------------------------------------------------------

std::optional<Kind> arith_result_kind(ArithOp op, Kind left, Kind right) {
  const auto numeric = [](Kind kind) { return kind == Kind::Int || kind == Kind::Float; };
  if (left == Kind::Int && right == Kind::Int) return op == ArithOp::Div ? Kind::Float : Kind::Int;
  if (numeric(left) && numeric(right)) return Kind::Float;
  if (!is_temporal(left) && !is_temporal(right)) return std::nullopt;
  if (op == ArithOp::Sub && is_temporal(left)) {
    if (right == Kind::Int) return left;
    if (right == left) return Kind::Int;
  }
  if (op == ArithOp::Add) {
    if (is_temporal(left) && right == Kind::Int) return left;
    if (left == Kind::Int && is_temporal(right)) return right;
  }
  return std::nullopt;
}

KernelResult<CellRef> arith_columns(ArithOp op, const Cell* left, const Cell* right) {
  if (std::optional<std::pair<CellRef, CellRef>> aligned = align_pair(left, right)) {
    return arith_columns(op, aligned->first.get(), aligned->second.get());
  }
  const std::optional<uint64_t> length = broadcast_length(left->lanes, right->lanes);
  if (!length) return KernelError::shape();
  const uint64_t n = *length;
  const Kind left_kind = kind_from_byte(static_cast<uint8_t>(left->kind));
  const Kind right_kind = kind_from_byte(static_cast<uint8_t>(right->kind));
  const std::optional<Kind> result = arith_result_kind(op, left_kind, right_kind);
  if (!result) return KernelError::type();
  if (*result == Kind::Float) return arith_float_columns(op, left, right, n);
  return arith_int_columns(op, left, right, n, *result);
}

KernelResult<CellRef> arith_op(const Op& op, std::span<const Cell* const> inputs) {
  if (inputs.size() != 2) stop_assert_eq(inputs.size(), 2);
  if (op.code > 4) stop_unreachable("arithmetic operator codes are 0..=4");
  return arith_columns(static_cast<ArithOp>(op.code), inputs[0], inputs[1]);
}

}  // namespace tarvik
