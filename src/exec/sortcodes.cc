#include "exec/sortcodes.h"

#include <algorithm>
#include <bit>

#include "bitpack.h"
#include "blocks.h"
#include "decode.h"
#include "flatten.h"
#include "mask.h"
#include "scratch.h"

namespace tarvik {
namespace {

// --- Per-key values ---------------------------------------------------------------------------------

// The mask trailer of a leaf that carries one: HAS_NULLS and a payload of at least MASK_BYTES.
std::optional<std::span<const uint8_t>> mask_trailer(const Cell* cell) {
  if ((cell->attrs & HAS_NULLS) == 0 || cell->payload == nullptr || cell->payload_len < MASK_BYTES) {
    return std::nullopt;
  }
  return std::span<const uint8_t>(cell->payload + cell->payload_len - MASK_BYTES, MASK_BYTES);
}

bool mask_bit(std::span<const uint8_t> mask, uint64_t lane) { return ((mask[lane >> 3] >> (lane & 7)) & 1) != 0; }

// An Rle leaf: each run repeated over its lanes, validity from its trailer.
void encode_rle_block(const Cell* cell, uint64_t lanes, KeyCodes& out, BlockVector<uint8_t>& validity) {
  const RleRuns runs = decode_rle_runs(cell);
  const std::optional<std::span<const uint8_t>> mask = mask_trailer(cell);
  uint64_t lane = 0;
  for (size_t run = 0; run < runs.values.size() && lane < lanes; ++run) {
    const uint64_t end = std::min<uint64_t>(runs.ends[run], lanes);
    const uint64_t code = int_sort_code(runs.values[run]);
    for (; lane < end; ++lane) out.codes.push_back(code);
  }
  if (lane < lanes) stop_index_out_of_bounds(lane, lanes);
  for (lane = 0; lane < lanes; ++lane) validity.push_back(!mask || mask_bit(*mask, lane) ? 1 : 0);
}

// A Delta leaf: its first value, then its packed steps straight into codes. Delta leaves hold no
// nulls.
void encode_delta_block(const Cell* cell, uint64_t lanes, KeyCodes& out, BlockVector<uint8_t>& validity) {
  const uint8_t* header = payload_span_checked(cell, DELTA_HEADER_BYTES);
  DeltaCodeState state{load_field<int64_t>(header), load_field<int64_t>(header + 8), &out.codes};
  const uint32_t width = header[16];
  out.codes.push_back(int_sort_code(state.running));
  const std::span<const uint8_t> packed(cell->payload + DELTA_HEADER_BYTES, cell->payload_len - DELTA_HEADER_BYTES);
  unpack_delta_into_sort_codes(packed, width, lanes - 1, state);
  validity.insert(validity.end(), lanes, 1);
}

template <class Lanes>
void append_narrow_codes(const Lanes& lanes, int64_t base, uint64_t count, bool has_nulls,
                         const BlockVector<uint8_t>& mask, KeyCodes& out, BlockVector<uint8_t>& validity) {
  const auto base_bits = static_cast<uint64_t>(base);
  for (uint64_t lane = 0; lane < count; ++lane) {
    const bool valid = !has_nulls || mask_bit(mask, lane);
    out.codes.push_back(valid ? int_sort_code(static_cast<int64_t>(base_bits + static_cast<uint64_t>(lanes[lane]))) : 0);
    validity.push_back(valid ? 1 : 0);
  }
}

void encode_int_column(const Cell* column, KeyCodes& out, BlockVector<uint8_t>& validity) {
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  NarrowInts narrow;
  BlockVector<uint8_t> mask;
  for (const Block& piece : pieces) {
    if (piece.tag == BlockTag::Cell) {
      const Cell* cell = piece.cell();
      const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
      if (encoding == Encoding::Rle) {
        encode_rle_block(cell, piece.lanes, out, validity);
        continue;
      }
      if (encoding == Encoding::Delta) {
        encode_delta_block(cell, piece.lanes, out, validity);
        continue;
      }
    }
    const NarrowResult narrowed = leaf_into_int_narrow(leaf_of(piece), piece.lanes, narrow, mask);
    switch (narrowed.width) {
      case NarrowWidth::Lanes8:
        append_narrow_codes(narrow.lanes8, narrow.base, piece.lanes, narrowed.has_nulls, mask, out, validity);
        break;
      case NarrowWidth::Lanes16:
        append_narrow_codes(narrow.lanes16, narrow.base, piece.lanes, narrowed.has_nulls, mask, out, validity);
        break;
      case NarrowWidth::Lanes32:
        append_narrow_codes(narrow.lanes32, narrow.base, piece.lanes, narrowed.has_nulls, mask, out, validity);
        break;
      case NarrowWidth::Lanes64:
        append_narrow_codes(narrow.lanes64, 0, piece.lanes, narrowed.has_nulls, mask, out, validity);
        break;
    }
  }
}

template <class Flat, class ToCode>
void encode_flat(const Flat& flat, KeyCodes& out, BlockVector<uint8_t>& validity, ToCode to_code) {
  out.codes.reserve(flat.values.size());
  for (size_t row = 0; row < flat.values.size(); ++row) {
    out.codes.push_back(flat.validity[row] != 0 ? to_code(flat.values[row]) : 0);
  }
  validity.assign(flat.validity.begin(), flat.validity.end());
}

// The words of a Str column's leaves. Declines (false) on a leaf that is not a short Constant, a
// Sym8 or a Sym8For. The validity starts at the first leaf that carries a mask.
bool encode_str_column(const Cell* column, KeyCodes& out) {
  std::span<Cell* const> leaves;
  Cell* const single[1] = {const_cast<Cell*>(column)};
  if (column->encoding == Encoding::Directory) {
    leaves = directory_children(column);
  } else {
    leaves = single;
  }
  for (Cell* const leaf_cell : leaves) {
    const CellRef leaf = CellRef::share(leaf_cell);
    const Cell* cell = leaf.get();
    const uint64_t lanes = cell->lanes;
    const uint64_t first_row = out.codes.size();
    switch (encoding_from_byte(static_cast<uint8_t>(cell->encoding))) {
      case Encoding::Constant: {
        const std::optional<std::pair<uint64_t, uint64_t>> word = get_str_prefix_range(cell);
        if (!word) return false;
        out.codes.insert(out.codes.end(), lanes, word->first);
        break;
      }
      case Encoding::Sym8: {
        const uint8_t* words = payload_span_checked(cell, lanes * 8);
        for (uint64_t lane = 0; lane < lanes; ++lane) out.codes.push_back(load_field<uint64_t>(words + lane * 8));
        break;
      }
      case Encoding::Sym8For: {
        const Sym8ForFrame frame = read_sym8for_frame(cell);
        unpack_bits_batched(frame.packed, frame.width, lanes, [&](std::span<const uint64_t> offsets) {
          for (const uint64_t offset : offsets) out.codes.push_back(frame.base + offset);
        });
        break;
      }
      default: return false;
    }
    const std::optional<std::span<const uint8_t>> mask = mask_trailer(cell);
    if (mask) {
      // A trailer covers one block of lanes; a longer leaf cannot be read through it.
      if (lanes > BLOCK_LANES) return false;
      if (!out.validity) out.validity.emplace(first_row, uint8_t{1});
      expand_mask_bits(*mask, lanes, *out.validity);
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if ((*out.validity)[first_row + lane] == 0) out.codes[first_row + lane] = 0;
      }
    } else if (out.validity) {
      out.validity->insert(out.validity->end(), lanes, 1);
    }
  }
  return true;
}

// --- Plan -------------------------------------------------------------------------------------------

uint32_t bit_length(uint64_t value) noexcept { return value == 0 ? 0 : 64 - std::countl_zero(value); }

KeyCodePlan plan_key_codes(const KeyCodes& key) {
  KeyCodePlan plan;
  plan.has_validity = key.validity.has_value();
  plan.bits = plan.has_validity ? 1 : 0;
  // Byte positions where some code differs from the first never vary, and need no census.
  uint64_t varying = 0;
  const uint64_t first = key.codes.empty() ? 0 : key.codes[0];
  for (const uint64_t code : key.codes) varying |= code ^ first;
  for (int position = 7; position >= 0; --position) {
    if (((varying >> (8 * position)) & 0xFF) == 0) continue;
    std::array<uint8_t, 256> seen{};
    for (const uint64_t code : key.codes) seen[(code >> (8 * position)) & 0xFF] = 1;
    ByteRank rank;
    rank.byte = static_cast<uint32_t>(position);
    uint32_t distinct = 0;
    for (size_t value = 0; value < 256; ++value) {
      if (seen[value] != 0) rank.rank[value] = static_cast<uint8_t>(distinct++);
    }
    rank.width = bit_length(distinct - 1);
    plan.bits += rank.width;
    plan.ranks.push_back(rank);
  }
  return plan;
}

// --- Radix sort -------------------------------------------------------------------------------------

struct CodeRow {
  uint64_t code;
  uint32_t row;
};

}  // namespace

std::optional<KeyCodes> encode_key_codes(const SortCodeKey& key, uint64_t rows) {
  const Cell* column = key.column;
  KeyCodes out;
  BlockVector<uint8_t> validity;
  switch (kind_from_byte(static_cast<uint8_t>(column->kind))) {
    case Kind::Table: return std::nullopt;
    case Kind::Bool:
      encode_flat(flatten_vector_bools(column), out, validity, [](uint8_t value) { return uint64_t{value != 0}; });
      break;
    case Kind::Float:
      encode_flat(flatten_vector_floats(column), out, validity,
                  [](double value) { return float_sort_code(std::bit_cast<uint64_t>(value)); });
      break;
    case Kind::Str:
      if (!encode_str_column(column, out)) return std::nullopt;
      break;
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      out.codes.reserve(rows);
      validity.reserve(rows);
      encode_int_column(column, out, validity);
      break;
  }
  if (out.codes.size() < rows) stop_index_out_of_bounds(out.codes.size(), rows);
  out.codes.resize(rows);
  if (column->kind != Kind::Str && std::find(validity.begin(), validity.end(), uint8_t{0}) != validity.end()) {
    validity.resize(rows);
    out.validity = std::move(validity);
  }
  if (out.validity) out.validity->resize(rows);
  return out;
}

std::optional<SortCodes> build_sort_codes(std::span<const SortCodeKey> keys, uint64_t rows) {
  if (keys.empty() || rows == 0 || rows >= SORT_CODES_MAX_ROWS) return std::nullopt;
  BlockVector<KeyCodes> values;
  values.reserve(keys.size());
  for (const SortCodeKey& key : keys) {
    std::optional<KeyCodes> encoded = encode_key_codes(key, rows);
    if (!encoded) return std::nullopt;
    values.push_back(std::move(*encoded));
  }
  BlockVector<KeyCodePlan> plans;
  uint32_t total = 0;
  for (const KeyCodes& key : values) {
    plans.push_back(plan_key_codes(key));
    total += plans.back().bits;
    if (total > 64) return std::nullopt;
  }
  if (total == 0) return std::nullopt;

  SortCodes out;
  out.codes.assign(rows, 0);
  out.bits = total;
  uint32_t shift = total;
  for (size_t index = 0; index < keys.size(); ++index) {
    const KeyCodePlan& plan = plans[index];
    const KeyCodes& key = values[index];
    shift -= plan.bits;
    if (plan.bits == 0) continue;  // a constant key without nulls adds nothing to any code
    const uint64_t field_mask = plan.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << plan.bits) - 1;
    const bool descending = keys[index].descending;
    for (uint64_t row = 0; row < rows; ++row) {
      const uint64_t code = key.codes[row];
      uint64_t field = key.validity ? (*key.validity)[row] : 0;
      for (const ByteRank& rank : plan.ranks) {
        field = (field << rank.width) | rank.rank[(code >> (8 * rank.byte)) & 0xFF];
      }
      if (descending) field = field_mask & ~field;
      // shift stays below 64 here: a field of at least one bit sits inside the 64-bit total.
      out.codes[row] |= field << shift;
    }
  }
  return out;
}

KernelResult<CodeOrder> radix_sort_codes(std::span<const uint64_t> codes, uint32_t bits, const QueryContext& ctx) {
  const uint64_t n = codes.size();
  BlockVector<CodeRow> pairs(n);
  for (uint64_t row = 0; row < n; ++row) pairs[row] = CodeRow{codes[row], static_cast<uint32_t>(row)};
  const uint32_t passes = (bits + 7) / 8;
  // Every pass's byte counts at once: a pass moves pairs but never changes their codes.
  BlockVector<std::array<uint64_t, 256>> counts(passes);
  for (const uint64_t code : codes) {
    for (uint32_t pass = 0; pass < passes; ++pass) ++counts[pass][(code >> (8 * pass)) & 0xFF];
  }
  BlockVector<CodeRow> scratch;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    if (ctx.cancelled()) return KernelError::cancelled();
    std::array<uint64_t, 256>& count = counts[pass];
    // Every pair holds the same byte (which includes n = 0): the pass would move nothing.
    if (std::find(count.begin(), count.end(), n) != count.end()) continue;
    uint64_t offset = 0;
    for (uint64_t& slot : count) {
      const uint64_t here = slot;
      slot = offset;
      offset += here;
    }
    if (scratch.empty()) scratch.resize(n);
    const uint32_t shift = 8 * pass;
    for (const CodeRow& pair : pairs) scratch[count[(pair.code >> shift) & 0xFF]++] = pair;
    pairs.swap(scratch);
  }
  CodeOrder order;
  order.distinct = n == 0 ? 0 : 1;
  for (uint64_t index = 1; index < n; ++index) order.distinct += pairs[index].code != pairs[index - 1].code ? 1 : 0;
  scratch = BlockVector<CodeRow>();
  order.rows.resize(n);
  for (uint64_t index = 0; index < n; ++index) order.rows[index] = pairs[index].row;
  return order;
}

void unpack_delta_into_sort_codes(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaCodeState& state) {
  if (width > 64) stop_unreachable("widths are 1..=64");
  BlockVector<uint64_t>& codes = *state.codes;
  uint64_t running = static_cast<uint64_t>(state.running);
  const auto step = static_cast<uint64_t>(state.min_step);
  unpack_bits_batched(packed, width, count, [&](std::span<const uint64_t> deltas) {
    for (const uint64_t delta : deltas) {
      running += step + delta;
      codes.push_back(int_sort_code(static_cast<int64_t>(running)));
    }
  });
  state.running = static_cast<int64_t>(running);
}

}  // namespace tarvik
