#include "scratch.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "decode.h"
#include "error.h"
#include "mask.h"

namespace tarvik {
namespace {

constexpr std::string_view LEAF_INTO_INT = "leaf_into_int";
constexpr std::string_view LEAF_INTO_BOOL = "leaf_into_bool";
constexpr std::string_view LEAF_INTO_FLOAT = "leaf_into_float";
constexpr std::string_view LEAF_INTO_INT_NARROW = "leaf_into_int_narrow";
constexpr std::string_view KIND_MISMATCH = "kind mismatch in ";
constexpr std::string_view NOT_IMPLEMENTED = "not implemented: ";
constexpr std::string_view DICT_CHILD = "dict child";
// Run lengths adding up to more than a block come only from a damaged cell.
constexpr std::string_view RLE_LANES_BOUND = "rle_end <= BLOCK_LANES";

// The Rle layout: a run count, then runs of (value, length) from byte 8.
constexpr uint64_t RLE_COUNT_BYTES = 4;
constexpr uint64_t RLE_RUNS_START = 8;
constexpr uint64_t RLE_RUN_BYTES = 16;

// The payload bytes [0, end), stopping when the payload is shorter.
std::span<const uint8_t> payload_prefix(const Cell* cell, uint64_t end) {
  if (end > cell->payload_len) stop_slice_end(end, cell->payload_len);
  return {cell->payload, static_cast<size_t>(end)};
}
std::span<const uint8_t> payload_from(const Cell* cell, uint64_t start) {
  if (start > cell->payload_len) stop_slice_end(start, cell->payload_len);
  return {cell->payload + start, static_cast<size_t>(cell->payload_len - start)};
}

Encoding cell_encoding(const Cell* cell) { return encoding_from_byte(static_cast<uint8_t>(cell->encoding)); }

// Lane i = start + i * step, wrapping.
void fill_progression(BlockVector<int64_t>& values, uint64_t lanes, uint64_t start, uint64_t step) {
  values.resize(lanes);
  int64_t* out = values.data();
  for (uint64_t lane = 0; lane < lanes; ++lane) out[lane] = static_cast<int64_t>(start + lane * step);
}

// The first lanes * sizeof(T) payload bytes copied as they are. The payload must hold them (a
// stored cell that does not is refused here rather than read past its end).
template <class T>
void copy_plain_lanes(const Cell* cell, uint64_t lanes, BlockVector<T>& values) {
  if (lanes > cell->payload_len / sizeof(T)) stop_slice_end(lanes * sizeof(T), cell->payload_len);
  values.resize(lanes);
  if (lanes != 0) std::memcpy(values.data(), cell->payload, lanes * sizeof(T));
}

struct ForHeader {
  int64_t base;
  uint32_t width;
  std::span<const uint8_t> packed;  // the rest of the payload, mask trailer included
};
ForHeader read_for_header(const Cell* cell) {
  const std::span<const uint8_t> header = payload_prefix(cell, FRAME_HEADER_BYTES);
  return {load_field<int64_t>(header.data()), header[8], payload_from(cell, FRAME_HEADER_BYTES)};
}

struct DeltaHeader {
  int64_t first;
  int64_t min_step;
  uint32_t width;
  std::span<const uint8_t> packed;
};
DeltaHeader read_delta_header(const Cell* cell) {
  const std::span<const uint8_t> header = payload_prefix(cell, DELTA_HEADER_BYTES);
  return {load_field<int64_t>(header.data()), load_field<int64_t>(header.data() + 8), header[16],
          payload_from(cell, DELTA_HEADER_BYTES)};
}

// Walks the runs of an Rle cell: visit(value, length) per run, in order.
template <class Visit>
void for_each_rle_run(const Cell* cell, Visit&& visit) {
  const uint32_t runs = load_field<uint32_t>(payload_prefix(cell, RLE_COUNT_BYTES).data());
  for (uint64_t run = 0; run < runs; ++run) {
    const uint64_t start = RLE_RUNS_START + RLE_RUN_BYTES * run;
    const uint8_t* field = payload_prefix(cell, start + RLE_RUN_BYTES).data() + start;
    visit(load_field<int64_t>(field), load_field<uint64_t>(field + 8));
  }
}

// Appends a run of `length` copies of `value` to `out`, which ends at lane `end`. A leaf holds at
// most BLOCK_LANES lanes, so longer runs stop rather than grow the array without bound.
template <class T>
void append_run(BlockVector<T>& out, uint64_t& end, T value, uint64_t length) {
  if (length > BLOCK_LANES - end) stop_assert(RLE_LANES_BOUND);
  end += length;
  out.resize(end, value);
}

void decode_int_cell(const Cell* cell, uint64_t lanes, BlockVector<int64_t>& values) {
  switch (cell_encoding(cell)) {
    case Encoding::Plain:
      copy_plain_lanes(cell, lanes, values);
      return;
    case Encoding::Constant:
      values.assign(lanes, static_cast<int64_t>(cell->inline_words[0]));
      return;
    case Encoding::Sequence:
      fill_progression(values, lanes, cell->inline_words[0], cell->inline_words[1]);
      return;
    case Encoding::For: {
      const ForHeader header = read_for_header(cell);
      values.reserve(lanes);
      BatchStaging<int64_t> staging{};
      const ForFrame frame{header.base, header.width};
      AddBaseAppend consumer{staging, frame, values};
      unpack_for_into_u64(header.packed, header.width, lanes, consumer);
      return;
    }
    case Encoding::Delta: {
      const DeltaHeader header = read_delta_header(cell);
      if (lanes == 0) return;
      values.resize(lanes);
      int64_t* out = values.data();
      *out++ = header.first;
      uint64_t running = static_cast<uint64_t>(header.first);
      const auto min_step = static_cast<uint64_t>(header.min_step);
      unpack_bits_batched(header.packed, header.width, lanes - 1, [&](std::span<const uint64_t> deltas) {
        // Locals, so the stores into the lanes cannot alias the running sum or the cursor.
        uint64_t sum = running;
        int64_t* cursor = out;
        for (uint64_t delta : deltas) {
          sum += min_step + delta;
          *cursor++ = static_cast<int64_t>(sum);
        }
        running = sum;
        out = cursor;
      });
      return;
    }
    case Encoding::Dict: {
      const Cell* child = inline_child(cell);
      if (child == nullptr) stop(std::string(DICT_CHILD));
      // Codes are 1 byte while the child has at most 256 values, else 2.
      const size_t code_width = dict_code_width(cell);
      const std::span<const uint8_t> codes = payload_prefix(cell, lanes * code_width);
      // The child's own mask is not consulted: the leaf's validity is its own trailer.
      BlockVector<int64_t> dictionary;
      BlockVector<uint8_t> dictionary_mask;
      leaf_into_int(Leaf::of_cell(child), child->lanes, dictionary, dictionary_mask);
      values.resize(lanes);
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        const uint32_t code = code_width == 1 ? codes[lane] : load_field<uint16_t>(codes.data() + 2 * lane);
        if (code >= dictionary.size()) stop_index_out_of_bounds(code, dictionary.size());
        values[lane] = dictionary[code];
      }
      return;
    }
    case Encoding::Rle: {
      uint64_t end = 0;
      for_each_rle_run(cell, [&](int64_t value, uint64_t length) { append_run(values, end, value, length); });
      return;
    }
    default:
      stop_not_implemented(LEAF_INTO_INT, cell->encoding);
  }
}

// Lanes of a narrow width from a progression whose every lane lies in [0, 2^(8 * sizeof(T))).
template <class T>
void fill_narrow_progression(BlockVector<T>& lanes, uint64_t n, uint64_t first, uint64_t step) {
  lanes.clear();
  lanes.resize(n);
  T* out = lanes.data();
  for (uint64_t lane = 0; lane < n; ++lane) out[lane] = static_cast<T>(first + lane * step);
}

// out[i] = lane i OP d (or out[i] &= it, with And), where lanes are zero-extended (narrow) or the
// values (64-bit).
template <bool And, class T>
void compare_lanes(std::span<const T> lanes, int64_t d, CmpOp op, BlockVector<uint8_t>& out) {
  if constexpr (And) {
    if (out.size() != lanes.size()) stop_assert_eq(out.size(), lanes.size());
  } else {
    out.resize(lanes.size());
  }
  uint8_t* bytes = out.data();
  with_cmp_op(op, [&](auto fixed) {
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
      const uint8_t passes = apply_cmp<decltype(fixed)::value>(static_cast<int64_t>(lanes[lane]), d);
      if constexpr (And) {
        bytes[lane] &= passes;
      } else {
        bytes[lane] = passes;
      }
    }
  });
}

// d = constant - base, clamped to [-1, 2^bits]: below every lane and above every lane stay so.
int64_t clamped_difference(int64_t constant, int64_t base, unsigned bits) {
  const __int128 d = static_cast<__int128>(constant) - base;
  const __int128 high = static_cast<__int128>(1) << bits;
  return static_cast<int64_t>(std::clamp<__int128>(d, -1, high));
}

// Every narrow lane OP constant: the constant moved onto the lanes' base and clamped for 1-, 2- and
// 4-byte lanes, taken as it is for 8-byte lanes (which hold the values).
template <bool And>
void compare_narrow(CmpOp op, NarrowWidth width, const NarrowInts& narrow, int64_t constant, BlockVector<uint8_t>& out) {
  switch (width) {
    case NarrowWidth::Lanes8:
      compare_lanes<And, uint8_t>(narrow.lanes8, clamped_difference(constant, narrow.base, 8), op, out);
      return;
    case NarrowWidth::Lanes16:
      compare_lanes<And, uint16_t>(narrow.lanes16, clamped_difference(constant, narrow.base, 16), op, out);
      return;
    case NarrowWidth::Lanes32:
      compare_lanes<And, uint32_t>(narrow.lanes32, clamped_difference(constant, narrow.base, 32), op, out);
      return;
    case NarrowWidth::Lanes64:
      compare_lanes<And, int64_t>(narrow.lanes64, constant, op, out);
      return;
  }
}

void compare_for_cell(CmpOp op, const Cell* cell, uint64_t lanes, int64_t constant, BlockVector<uint8_t>& out) {
  const ForHeader header = read_for_header(cell);
  const ForConstantFrame frame = for_constant_frame(op, header.base, header.width, constant);
  // A constant outside the frame answers the block from the header: the packed area is not read.
  if (frame.answer) {
    out.assign(lanes, *frame.answer);
    return;
  }
  out.reserve(lanes);
  BatchStaging<uint8_t> result{};
  ForCompareConsumer consumer{result, frame.threshold, out};
  FOR_COMPARE_ROUTINES[static_cast<uint8_t>(op)](header.packed, header.width, lanes, consumer);
}

void compare_delta_cell(CmpOp op, const Cell* cell, int64_t constant, BlockVector<uint8_t>& out) {
  const DeltaHeader header = read_delta_header(cell);
  // The deltas follow the cell's own lane count, not the caller's.
  if (cell->lanes == 0) return;
  out.reserve(cell->lanes);
  out.push_back(compare_i64(op, header.first, constant));
  int64_t running = header.first;
  DeltaComparison comparison{out, op, constant};
  DeltaCompareConsumer consumer{running, header.min_step, comparison};
  unpack_delta_compare_const(header.packed, header.width, cell->lanes - 1, consumer);
}

void compare_rle_cell(CmpOp op, const Cell* cell, int64_t constant, BlockVector<uint8_t>& out) {
  uint64_t end = 0;
  for_each_rle_run(cell, [&](int64_t value, uint64_t length) {
    append_run<uint8_t>(out, end, compare_i64(op, value, constant), length);
  });
}

// The steps every flat visitor shares: the values are emptied (capacity kept), a tag other than a
// stored cell, a null leaf or one of `scalar_tags` stops, the mask is filled, and a null leaf
// writes zero lanes; `write` writes the lanes of the scalar tags and of stored cells.
template <class T, class Write>
bool visit_leaf(const Leaf& leaf, uint64_t lanes, std::initializer_list<LeafTag> scalar_tags, std::string_view visitor,
                BlockVector<T>& values, BlockVector<uint8_t>& mask, Write write) {
  values.clear();
  const bool accepted = leaf.tag == LeafTag::Cell || leaf.tag == LeafTag::Null ||
                        std::find(scalar_tags.begin(), scalar_tags.end(), leaf.tag) != scalar_tags.end();
  if (!accepted) stop_kind_mismatch(visitor);
  const bool has_nulls = fill_leaf_mask(leaf, mask);
  if (leaf.tag == LeafTag::Null) {
    values.assign(lanes, T{});
  } else {
    write();
  }
  return has_nulls;
}

}  // namespace

ForConstantFrame for_constant_frame(CmpOp op, int64_t base, uint32_t width, int64_t constant) {
  const __int128 d = static_cast<__int128>(constant) - base;
  // Every value lies above the constant (Eq 0, Ne 1, Lt 0, Le 0, Gt 1, Ge 1), or every value below it
  // (Ne, Lt and Le 1).
  if (d < 0) {
    constexpr uint8_t all_above[] = {0, 1, 0, 0, 1, 1};
    return {all_above[static_cast<uint8_t>(op)], 0};
  }
  if (d >= static_cast<__int128>(1) << std::min<uint32_t>(width, 64)) {
    return {static_cast<uint8_t>(static_cast<uint8_t>(op) - 1) < 3 ? uint8_t{1} : uint8_t{0}, 0};
  }
  return {std::nullopt, static_cast<uint64_t>(d)};
}

Leaf leaf_of(const Block& block) noexcept {
  return {block.tag, block.bool_value, block.value, static_cast<uint64_t>(block.step)};
}

bool fill_leaf_mask(const Leaf& leaf, BlockVector<uint8_t>& mask) {
  if (leaf.tag == LeafTag::Cell || leaf.tag == LeafTag::StrConstant) {
    if (const uint8_t* trailer = cell_mask(leaf.cell())) {
      mask.assign(trailer, trailer + MASK_BYTES);
      return true;
    }
  }
  const bool all_null = leaf.tag == LeafTag::Null;
  mask.assign(MASK_BYTES, all_null ? 0x00 : 0xFF);
  return all_null;
}

void stop_kind_mismatch(std::string_view visitor) {
  std::string message(KIND_MISMATCH);
  message += visitor;
  stop(std::move(message));
}

void stop_not_implemented(std::string_view visitor, Encoding encoding) {
  std::string message(NOT_IMPLEMENTED);
  message += visitor;
  message += " for ";
  message += encoding_name(encoding);
  stop(std::move(message));
}

bool leaf_into_int(const Leaf& leaf, uint64_t lanes, BlockVector<int64_t>& values, BlockVector<uint8_t>& mask) {
  return visit_leaf(leaf, lanes, {LeafTag::IntConstant, LeafTag::SequencePiece}, LEAF_INTO_INT, values, mask, [&] {
    if (leaf.tag == LeafTag::IntConstant) return values.assign(lanes, static_cast<int64_t>(leaf.word_a));
    if (leaf.tag == LeafTag::SequencePiece) return fill_progression(values, lanes, leaf.word_a, leaf.word_b);
    decode_int_cell(leaf.cell(), lanes, values);
  });
}

bool leaf_into_bool(const Leaf& leaf, uint64_t lanes, BlockVector<uint8_t>& values, BlockVector<uint8_t>& mask) {
  return visit_leaf(leaf, lanes, {LeafTag::BoolConstant}, LEAF_INTO_BOOL, values, mask, [&] {
    if (leaf.tag == LeafTag::BoolConstant) return values.assign(lanes, leaf.bool_value);
    const Cell* cell = leaf.cell();
    switch (cell_encoding(cell)) {
      case Encoding::Constant:
        return values.assign(lanes, static_cast<uint8_t>(cell->inline_words[0] & 0xFF) != 0 ? 1 : 0);
      case Encoding::BoolBits: {
        // The bitmap has MASK_BYTES bytes: a lane index past it is out of range.
        if (lanes > BLOCK_LANES) stop_index_out_of_bounds(BLOCK_LANES / 8, MASK_BYTES);
        const std::span<const uint8_t> bitmap = payload_prefix(cell, (lanes + 7) / 8);
        values.resize(lanes);
        uint8_t* out = values.data();
        for (uint64_t lane = 0; lane < lanes; ++lane) out[lane] = (bitmap[lane / 8] >> (lane % 8)) & 1;
        return;
      }
      default:
        stop_not_implemented(LEAF_INTO_BOOL, cell->encoding);
    }
  });
}

bool leaf_into_float(const Leaf& leaf, uint64_t lanes, BlockVector<double>& values, BlockVector<uint8_t>& mask) {
  return visit_leaf(leaf, lanes, {LeafTag::FloatConstant}, LEAF_INTO_FLOAT, values, mask, [&] {
    if (leaf.tag == LeafTag::FloatConstant) return values.assign(lanes, std::bit_cast<double>(leaf.word_a));
    const Cell* cell = leaf.cell();
    switch (cell_encoding(cell)) {
      case Encoding::Plain:
        return copy_plain_lanes(cell, lanes, values);
      case Encoding::Constant:
        return values.assign(lanes, std::bit_cast<double>(cell->inline_words[0]));
      default:
        stop_not_implemented(LEAF_INTO_FLOAT, cell->encoding);
    }
  });
}

RleRuns decode_rle_runs(const Cell* cell) {
  const uint32_t count = load_field<uint32_t>(payload_prefix(cell, RLE_COUNT_BYTES).data());
  RleRuns runs;
  runs.values.reserve(count);
  runs.ends.reserve(count);
  for_each_rle_run(cell, [&runs](int64_t value, uint64_t length) {
    runs.values.push_back(value);
    runs.total += length;
    runs.ends.push_back(static_cast<uint32_t>(runs.total));
  });
  return runs;
}

NarrowWidth narrow_sequence(int64_t start, int64_t step, uint64_t n, NarrowInts& narrow) {
  const uint64_t last_index = n == 0 ? 0 : n - 1;
  const __int128 end = static_cast<__int128>(start) + static_cast<__int128>(step) * last_index;
  const __int128 span = end >= start ? end - start : start - end;
  if (end >= INT64_MIN && end <= INT64_MAX && span < (static_cast<__int128>(1) << 32)) {
    const int64_t base = std::min<int64_t>(start, static_cast<int64_t>(end));
    narrow.base = base;
    // Every lane start - base + i * step lies in [0, span], so the narrow lanes hold it exactly.
    const uint64_t first = static_cast<uint64_t>(start) - static_cast<uint64_t>(base);
    const auto step_bits = static_cast<uint64_t>(step);
    if (span < 256) {
      fill_narrow_progression(narrow.lanes8, n, first, step_bits);
      return NarrowWidth::Lanes8;
    }
    if (span < 65536) {
      fill_narrow_progression(narrow.lanes16, n, first, step_bits);
      return NarrowWidth::Lanes16;
    }
    fill_narrow_progression(narrow.lanes32, n, first, step_bits);
    return NarrowWidth::Lanes32;
  }
  narrow.base = 0;
  narrow.lanes64.clear();
  fill_progression(narrow.lanes64, n, static_cast<uint64_t>(start), static_cast<uint64_t>(step));
  return NarrowWidth::Lanes64;
}

bool numeric_leaf_into_float(Kind kind, const Leaf& leaf, uint64_t lanes, BlockVector<double>& values,
                             BlockVector<int64_t>& ints, BlockVector<uint8_t>& mask) {
  if (kind == Kind::Float) return leaf_into_float(leaf, lanes, values, mask);
  const bool nulls = leaf_into_int(leaf, lanes, ints, mask);
  values.resize(ints.size());
  for (size_t i = 0; i < ints.size(); ++i) values[i] = static_cast<double>(ints[i]);
  return nulls;
}

NarrowResult leaf_into_int_narrow(const Leaf& leaf, uint64_t lanes, NarrowInts& narrow, BlockVector<uint8_t>& mask) {
  switch (leaf.tag) {
    case LeafTag::Null:
    case LeafTag::IntConstant:
      fill_leaf_mask(leaf, mask);
      narrow.lanes8.assign(lanes, 0);
      narrow.base = leaf.tag == LeafTag::Null ? 0 : static_cast<int64_t>(leaf.word_a);
      return {NarrowWidth::Lanes8, leaf.tag == LeafTag::Null};
    case LeafTag::SequencePiece:
      fill_leaf_mask(leaf, mask);
      return {narrow_sequence(static_cast<int64_t>(leaf.word_a), static_cast<int64_t>(leaf.word_b), lanes, narrow),
              false};
    case LeafTag::Cell:
      break;
    default:
      stop_kind_mismatch(LEAF_INTO_INT_NARROW);
  }
  const Cell* cell = leaf.cell();
  switch (cell_encoding(cell)) {
    case Encoding::Constant: {
      const bool has_nulls = fill_leaf_mask(leaf, mask);
      narrow.lanes8.assign(lanes, 0);
      narrow.base = static_cast<int64_t>(cell->inline_words[0]);
      return {NarrowWidth::Lanes8, has_nulls};
    }
    case Encoding::Sequence:
      // Sequence cells are made only for blocks without nulls: their attributes are not read.
      mask.assign(MASK_BYTES, 0xFF);
      return {narrow_sequence(static_cast<int64_t>(cell->inline_words[0]), static_cast<int64_t>(cell->inline_words[1]),
                              lanes, narrow),
              false};
    case Encoding::For: {
      const bool has_nulls = fill_leaf_mask(leaf, mask);
      const ForHeader header = read_for_header(cell);
      narrow.base = header.base;
      // The offsets go straight into lanes of the stored width, with no 64-bit pass. The chosen
      // array is emptied (capacity kept) and reserved to the lane count, so the routines never grow it.
      const auto reset = [lanes](auto& array) -> auto& {
        array.clear();
        array.reserve(lanes);
        return array;
      };
      if (header.width <= 8) {
        BatchStaging<uint8_t> staging{};
        unpack_for_into_u8(header.packed, header.width, lanes, staging, reset(narrow.lanes8));
        return {NarrowWidth::Lanes8, has_nulls};
      }
      if (header.width <= 16) {
        BatchStaging<uint16_t> staging{};
        unpack_for_into_u16(header.packed, header.width, lanes, staging, reset(narrow.lanes16));
        return {NarrowWidth::Lanes16, has_nulls};
      }
      if (header.width <= 32) {
        BatchStaging<uint32_t> staging{};
        unpack_for_into_u32(header.packed, header.width, lanes, staging, reset(narrow.lanes32));
        return {NarrowWidth::Lanes32, has_nulls};
      }
      // Wider offsets take 8-byte lanes that already hold base + offset; a width byte above 64
      // comes here too and stops in the loop.
      BatchStaging<int64_t> staging{};
      const ForFrame frame{header.base, header.width};
      AddBaseAppend consumer{staging, frame, reset(narrow.lanes64)};
      unpack_for_into_u64(header.packed, header.width, lanes, consumer);
      narrow.base = 0;
      return {NarrowWidth::Lanes64, has_nulls};
    }
    default: {
      const bool has_nulls = leaf_into_int(leaf, lanes, narrow.lanes64, mask);
      narrow.base = 0;
      return {NarrowWidth::Lanes64, has_nulls};
    }
  }
}

bool compare_int_leaf_with_const(CmpOp op, const Leaf& leaf, uint64_t lanes, int64_t constant,
                                 NarrowInts& scratch, BlockVector<uint8_t>& mask, BlockVector<uint8_t>& out) {
  if (leaf.tag == LeafTag::Cell) {
    const Cell* cell = leaf.cell();
    const Encoding encoding = cell_encoding(cell);
    if (encoding == Encoding::For || encoding == Encoding::Delta || encoding == Encoding::Rle) {
      const bool has_nulls = fill_leaf_mask(leaf, mask);
      out.clear();
      if (encoding == Encoding::For) {
        compare_for_cell(op, cell, lanes, constant, out);
      } else if (encoding == Encoding::Delta) {
        compare_delta_cell(op, cell, constant, out);
      } else {
        compare_rle_cell(op, cell, constant, out);
      }
      return has_nulls;
    }
  }
  const NarrowResult narrow = leaf_into_int_narrow(leaf, lanes, scratch, mask);
  out.clear();
  compare_narrow<false>(op, narrow.width, scratch, constant, out);
  return narrow.has_nulls;
}

void and_compare_narrow_lanes(CmpOp op, NarrowWidth width, const NarrowInts& narrow, int64_t constant,
                              BlockVector<uint8_t>& out) {
  compare_narrow<true>(op, width, narrow, constant, out);
}

std::optional<IntRange> int_leaf_value_range(const Leaf& leaf, uint64_t lanes) {
  switch (leaf.tag) {
    case LeafTag::IntConstant:
      return IntRange{static_cast<int64_t>(leaf.word_a), static_cast<int64_t>(leaf.word_a)};
    case LeafTag::SequencePiece: {
      if (lanes == 0) return std::nullopt;
      const auto start = static_cast<int64_t>(leaf.word_a);
      const auto step = static_cast<int64_t>(leaf.word_b);
      const __int128 last = static_cast<__int128>(start) + static_cast<__int128>(step) * (lanes - 1);
      if (last < INT64_MIN || last > INT64_MAX) return std::nullopt;
      const auto end = static_cast<int64_t>(last);
      return IntRange{std::min(start, end), std::max(start, end)};
    }
    case LeafTag::Cell: {
      const Cell* cell = leaf.cell();
      if ((cell->attrs & HAS_STATS) == 0 || (cell->attrs & HAS_NULLS) != 0) return std::nullopt;
      return IntRange{static_cast<int64_t>(cell->inline_words[2]), static_cast<int64_t>(cell->inline_words[3])};
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> compare_over_range(CmpOp op, IntRange range, int64_t constant) {
  return decide_over_range(op, range.min, range.max, constant);
}

}  // namespace tarvik
