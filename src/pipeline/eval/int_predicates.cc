#include "pipeline/eval/int_predicates.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "bitpack_fused.h"
#include "blocks.h"
#include "decode.h"
#include "pipeline/eval.h"
#include "scratch.h"

namespace tarvik {

namespace {

thread_local uint64_t lanes_decoded = 0;

// The Rle layout: a 32-bit run count, then (value, length) pairs of signed 64-bit words from byte 8.
constexpr uint64_t RLE_RUNS_START = 8;
constexpr uint64_t RLE_RUN_BYTES = 16;

// What one test says of a whole block before any lane is read.
enum class BlockVerdict : uint8_t { AllPass, NonePass, Undecided };

bool holds_for_all(std::span<const CmpConst> tests, int64_t value) {
  return std::all_of(tests.begin(), tests.end(),
                     [value](const CmpConst& test) { return compare_i64(test.op, value, test.value); });
}

// A test of a frame-of-reference block whose literal lies below the base (every value is above it)
// or at or above base + 2^width (every value is below it); a literal inside the frame is Undecided.
BlockVerdict frame_verdict(CmpOp op, __int128 offset, __int128 frame) {
  const bool below_base = offset < 0;
  if (!below_base && offset < frame) return BlockVerdict::Undecided;
  switch (op) {
    case CmpOp::Eq: return BlockVerdict::NonePass;
    case CmpOp::Ne: return BlockVerdict::AllPass;
    case CmpOp::Lt:
    case CmpOp::Le: return below_base ? BlockVerdict::NonePass : BlockVerdict::AllPass;
    case CmpOp::Gt:
    case CmpOp::Ge: return below_base ? BlockVerdict::AllPass : BlockVerdict::NonePass;
  }
  return BlockVerdict::Undecided;
}

// The header of a For block and its packed offsets, when the payload holds them: at most 64 bits
// per offset, and the offsets' ceil(width * lanes / 8) bytes (then the mask, when the block has
// one) inside the payload. A block that does not is left to the fallback.
struct ForBlock {
  int64_t base;
  uint32_t width;
  std::span<const uint8_t> packed;  // the payload from byte FRAME_HEADER_BYTES on
};
std::optional<ForBlock> read_for_block(const Cell* cell, uint64_t lanes, bool has_mask) {
  if (cell->payload_len < FRAME_HEADER_BYTES) return std::nullopt;
  const uint32_t width = cell->payload[8];
  if (width > 64) return std::nullopt;
  const uint64_t room = cell->payload_len - FRAME_HEADER_BYTES;
  if (room < packed_bytes(lanes, width) + (has_mask ? MASK_BYTES : 0)) return std::nullopt;
  return ForBlock{load_field<int64_t>(cell->payload), width,
                  {cell->payload + FRAME_HEADER_BYTES, static_cast<size_t>(room)}};
}

struct DeltaBlock {
  int64_t first;
  int64_t min_step;
  uint32_t width;
  std::span<const uint8_t> packed;  // the payload from byte DELTA_HEADER_BYTES on
};
std::optional<DeltaBlock> read_delta_block(const Cell* cell, uint64_t lanes, bool has_mask) {
  if (cell->payload_len < DELTA_HEADER_BYTES || lanes == 0) return std::nullopt;
  const uint32_t width = cell->payload[16];
  if (width > 64) return std::nullopt;
  const uint64_t room = cell->payload_len - DELTA_HEADER_BYTES;
  if (room < packed_bytes(lanes - 1, width) + (has_mask ? MASK_BYTES : 0)) return std::nullopt;
  return DeltaBlock{load_field<int64_t>(cell->payload), load_field<int64_t>(cell->payload + 8), width,
                    {cell->payload + DELTA_HEADER_BYTES, static_cast<size_t>(room)}};
}

// Everything one evaluation reuses from block to block: made once per group, never per block.
struct IntRouteScratch {
  BlockPieces blocks;
  NarrowInts narrow;
  BlockVector<uint8_t> mask;
  BlockVector<uint8_t> bytes;  // the current block's result
  BlockVector<CmpConst> undecided;
  BlockVector<OffsetTest> offsets;
  BatchStaging<uint8_t> staging{};
};

// The block's tests after its known value range: false when one of them passes no value (the block
// then gives 0), else true with the tests that stay open in `undecided`, in their order.
bool prune_by_range(const Leaf& leaf, uint64_t lanes, std::span<const CmpConst> tests,
                    BlockVector<CmpConst>& undecided) {
  undecided.clear();
  const std::optional<IntRange> range = int_leaf_value_range(leaf, lanes);
  if (!range) {
    undecided.assign(tests.begin(), tests.end());
    return true;
  }
  for (const CmpConst& test : tests) {
    const std::optional<bool> verdict = compare_over_range(test.op, *range, test.value);
    if (verdict == false) return false;
    if (!verdict) undecided.push_back(test);
  }
  return true;
}

// An Rle block, one test per run: false when the runs are damaged (a short payload, a negative
// length, or lengths that do not add up to the block's lanes).
bool test_rle_runs(const Cell* cell, uint64_t lanes, std::span<const CmpConst> tests, BlockVector<uint8_t>& bytes) {
  if (cell->payload_len < RLE_RUNS_START) return false;
  const uint64_t runs = load_field<uint32_t>(cell->payload);
  if ((cell->payload_len - RLE_RUNS_START) / RLE_RUN_BYTES < runs) return false;
  bytes.clear();
  for (uint64_t run = 0; run < runs; ++run) {
    const uint8_t* field = cell->payload + RLE_RUNS_START + RLE_RUN_BYTES * run;
    const uint64_t length = load_field<uint64_t>(field + 8);
    if (length > lanes - bytes.size()) return false;
    bytes.resize(bytes.size() + length, holds_for_all(tests, load_field<int64_t>(field)));
  }
  return bytes.size() == lanes;
}

// A For block whose open tests are moved onto its base: the block's bytes from its header alone
// when the frame decides every test, else from one fused pass over the offsets.
void test_for_offsets(const ForBlock& frame, uint64_t lanes, std::span<const CmpConst> tests, IntRouteScratch& scratch) {
  const __int128 bound = static_cast<__int128>(1) << frame.width;
  scratch.offsets.clear();
  for (const CmpConst& test : tests) {
    const __int128 offset = static_cast<__int128>(test.value) - frame.base;
    const BlockVerdict verdict = frame_verdict(test.op, offset, bound);
    if (verdict == BlockVerdict::NonePass) {
      scratch.bytes.assign(lanes, 0);
      return;
    }
    if (verdict == BlockVerdict::Undecided) scratch.offsets.push_back({test.op, static_cast<uint64_t>(offset)});
  }
  scratch.bytes.clear();
  if (scratch.offsets.empty()) {
    scratch.bytes.assign(lanes, 1);
    return;
  }
  lanes_decoded += lanes;
  const BlockVector<OffsetTest>& offsets = scratch.offsets;
  scratch.staging.fill(0);
  if (offsets.size() == 1) {
    // One open test: the loop specialised for its operator.
    ForCompareConsumer consumer{scratch.staging, offsets[0].offset, scratch.bytes};
    FOR_COMPARE_ROUTINES[static_cast<uint8_t>(offsets[0].op)](frame.packed, frame.width, lanes, consumer);
    return;
  }
  if (offsets.size() == 2) {
    const OffsetTest* lower = nullptr;
    const OffsetTest* upper = nullptr;
    for (const OffsetTest& test : offsets) {
      if (test.op == CmpOp::Ge) lower = &test;
      if (test.op == CmpOp::Lt) upper = &test;
    }
    if (lower != nullptr && upper != nullptr) {
      unpack_for_test_range(frame.packed, frame.width, lanes, lower->offset, upper->offset, scratch.bytes);
      return;
    }
  }
  OffsetConjunctionState state{scratch.staging, offsets, scratch.bytes};
  unpack_for_conjunction(frame.packed, frame.width, lanes, state);
}

// The first value's byte, then every later lane rebuilt from its delta and tested.
void test_delta_lanes(const DeltaBlock& delta, uint64_t lanes, std::span<const CmpConst> tests,
                      BlockVector<uint8_t>& bytes) {
  bytes.clear();
  bytes.push_back(holds_for_all(tests, delta.first));
  lanes_decoded += lanes - 1;
  if (tests.size() == 1) {
    // One test: the loop specialised for its operator.
    int64_t running = delta.first;
    DeltaComparison comparison{bytes, tests[0].op, tests[0].value};
    DeltaCompareConsumer consumer{running, delta.min_step, comparison};
    unpack_delta_compare_const(delta.packed, delta.width, lanes - 1, consumer);
    return;
  }
  DeltaConjunctState state{delta.first, delta.min_step, bytes, tests, 1};
  unpack_delta_test_conjuncts(delta.packed, delta.width, lanes - 1, state);
}

// The bytes ANDed with the block's validity when it has nulls, then appended to the column's.
void append_block_bytes(const IntRouteScratch& scratch, bool has_nulls, RowBytes& out) {
  if (!has_nulls) {
    out.insert(out.end(), scratch.bytes.begin(), scratch.bytes.end());
    return;
  }
  const uint64_t lanes = scratch.bytes.size();
  if (lanes > BLOCK_LANES) stop_index_out_of_bounds(lanes / 8, MASK_BYTES);
  const uint8_t* mask = scratch.mask.data();
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    out.push_back(scratch.bytes[lane] & ((mask[lane / 8] >> (lane % 8)) & 1));
  }
}

// The lanes of a block that must be decoded, for the open tests (at least one). False declines.
bool test_decoded_block(const Block& block, const Leaf& leaf, std::span<const CmpConst> tests,
                        IntRouteScratch& scratch, RowBytes& out) {
  const uint64_t lanes = block.lanes;
  if (block.tag == BlockTag::Cell) {
    const Cell* cell = block.cell();
    const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
    if (encoding == Encoding::Rle || encoding == Encoding::For || encoding == Encoding::Delta) {
      const bool has_nulls = fill_leaf_mask(leaf, scratch.mask);
      if (encoding == Encoding::Rle) {
        if (!test_rle_runs(cell, lanes, tests, scratch.bytes)) return false;
      } else if (encoding == Encoding::For) {
        const std::optional<ForBlock> frame = read_for_block(cell, lanes, has_nulls);
        if (!frame) return false;
        test_for_offsets(*frame, lanes, tests, scratch);
      } else {
        const std::optional<DeltaBlock> delta = read_delta_block(cell, lanes, has_nulls);
        if (!delta) return false;
        test_delta_lanes(*delta, lanes, tests, scratch.bytes);
      }
      append_block_bytes(scratch, has_nulls, out);
      return true;
    }
  }
  const NarrowResult narrow = leaf_into_int_narrow(leaf, lanes, scratch.narrow, scratch.mask);
  lanes_decoded += lanes;
  scratch.bytes.assign(lanes, 1);
  for (const CmpConst& test : tests) and_compare_narrow_lanes(test.op, narrow.width, scratch.narrow, test.value, scratch.bytes);
  append_block_bytes(scratch, narrow.has_nulls, out);
  return true;
}

// One block of a conjunction. False declines the whole column.
bool test_block(const Block& block, std::span<const CmpConst> tests, IntRouteScratch& scratch, RowBytes& out) {
  const uint64_t lanes = block.lanes;
  const BlockClass<int64_t> block_class = classify_int_block(block);
  if (block_class.tag == BlockClassTag::AllNull) {
    out.resize(out.size() + lanes, 0);
    return true;
  }
  if (block_class.tag == BlockClassTag::Constant) {
    out.resize(out.size() + lanes, holds_for_all(tests, block_class.value));
    return true;
  }
  const Leaf leaf = leaf_of(block);
  if (!prune_by_range(leaf, lanes, tests, scratch.undecided)) {
    out.resize(out.size() + lanes, 0);
    return true;
  }
  if (scratch.undecided.empty()) {
    out.resize(out.size() + lanes, 1);
    return true;
  }
  return test_decoded_block(block, leaf, scratch.undecided, scratch, out);
}

// Every block of the column in order. None when a block declines or the bytes miss the batch.
std::optional<RowBytes> test_column(const Cell* cell, std::span<const CmpConst> tests, uint64_t n) {
  IntRouteScratch scratch;
  split_vector_blocks(cell, scratch.blocks);
  RowBytes out;
  out.reserve(n);
  for (const Block& block : scratch.blocks) {
    if (!test_block(block, tests, scratch, out)) return std::nullopt;
  }
  if (out.size() != n) return std::nullopt;
  return out;
}

bool is_int_like_column(const Cell* cell) { return is_int_like(kind_from_byte(static_cast<uint8_t>(cell->kind))); }

}  // namespace

uint64_t int_route_lanes_decoded() noexcept { return lanes_decoded; }

std::optional<RowBytes> eval_int_conjunction(const ColumnRef& column, std::span<const EncodedComparison> tests,
                                             uint64_t n) {
  const CellRef cell = column->clone_ref();
  if (!cell || !is_int_like_column(cell.get())) return std::nullopt;
  BlockVector<CmpConst> conjunction;
  conjunction.reserve(tests.size());
  for (const EncodedComparison& test : tests) {
    // Int-like literals reach the storage as integers; any other literal declines the group.
    if (test.literal.tag != ConstValue::Tag::Int || test.op > static_cast<uint8_t>(CmpOp::Ge)) return std::nullopt;
    conjunction.push_back({static_cast<CmpOp>(test.op), test.literal.integer});
  }
  return test_column(cell.get(), conjunction, n);
}

std::optional<RowBytes> eval_int_single_test(const Cell* cell, uint8_t code, const LitValue& literal, uint64_t n) {
  const bool int_like_literal = literal.tag == LitTag::Int || literal.tag == LitTag::Date ||
                                literal.tag == LitTag::Timestamp || literal.tag == LitTag::Time;
  if (cell == nullptr || !int_like_literal || code > static_cast<uint8_t>(CmpOp::Ge) || !is_int_like_column(cell)) {
    return std::nullopt;
  }
  const CmpConst test{static_cast<CmpOp>(code), literal.integer};
  return test_column(cell, std::span<const CmpConst>(&test, 1), n);
}

}  // namespace tarvik
