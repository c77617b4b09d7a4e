#include "kernels/isin.h"

#include <bit>
#include <cstring>

#include "blockpool.h"
#include "bitpack.h"
#include "blocks.h"
#include "decode.h"
#include "flatten.h"
#include "kernels/nulltest.h"
#include "mask.h"
#include "pipeline/dictops.h"
#include "strleaf.h"
#include "sym8_lane.h"

namespace tarvik {

void isin_probe_int_lane(IsinProbeLanes& lanes, uint64_t offset) {
  const uint64_t lane = lanes.lane++;
  if (lanes.mask != nullptr) {
    if (lane >= BLOCK_LANES) stop_index_out_of_bounds(lane, BLOCK_LANES);
    if (!mask_bit(lanes.mask, lane)) return;
  }
  const Sym8Bytes text = sym8_to_bytes(lanes.base + offset);
  lanes.out[lane] = lanes.set.texts.find(text.view()) != lanes.set.texts.end() ? 1 : 0;
}

void unpack_sym8for_into_is_in_text(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    IsinProbeLanes& lanes) {
  unpack_bits_each(packed, width, static_cast<size_t>(count),
                   [&](uint64_t offset) { isin_probe_int_lane(lanes, offset); });
}

namespace {

// One lane of the set kernel: the validity bit first, then the word among the packed words.
[[gnu::always_inline]] inline void push_sym8_lane_is_in(IsinSetLanes& lanes, uint64_t offset) {
  const uint64_t lane = lanes.lane++;
  if (lanes.mask != nullptr) {
    if (lane >= BLOCK_LANES) stop_index_out_of_bounds(lane, BLOCK_LANES);
    if (!mask_bit(lanes.mask, lane)) {
      lanes.out.push_back(0);
      return;
    }
  }
  lanes.out.push_back(int_set_contains(lanes.set, lanes.base + offset) ? 1 : 0);
}

}  // namespace

void unpack_sym8for_into_is_in(std::span<const uint8_t> packed, uint32_t width, uint64_t count, IsinSetLanes& lanes) {
  unpack_bits_each(packed, width, static_cast<size_t>(count),
                   [&](uint64_t offset) { push_sym8_lane_is_in(lanes, offset); });
}

void sym8for_is_in_bytes(const Cell* cell, const ValueSet& set, BlockVector<uint8_t>& out) {
  const Sym8ForFrame frame = read_sym8for_frame(cell);
  IsinSetLanes lanes{set, frame.base, cell_mask(cell), 0, out};
  out.reserve(out.size() + cell->lanes);
  if (frame.width == 0) {
    for (uint64_t lane = 0; lane < cell->lanes; ++lane) push_sym8_lane_is_in(lanes, 0);
    return;
  }
  unpack_sym8for_into_is_in(frame.packed, frame.width, cell->lanes, lanes);
}

void push_bool_block(BlockList& list, std::span<const uint8_t> answers, const uint8_t* mask) {
  if (mask == nullptr) {
    encode_bool_lanes(list, answers, std::nullopt);
    return;
  }
  // The encoder keeps its own copy; the scratch copy spares the source from being referenced.
  BlockVector<uint8_t> copy(mask, mask + MASK_BYTES);
  encode_bool_lanes(list, answers, std::span<const uint8_t>(copy));
}

namespace {

// The answers of one Str block, walked by the string-leaf visit: a text is looked up among the
// set's texts, a Sym8 word among its packed words; a null lane clears its bit of the block mask.
struct IsInTarget {
  const ValueSet& set;
  BlockVector<uint8_t>& answers;
  BlockVector<uint8_t>& mask;
  bool any_null = false;

  void value(uint64_t lane, std::string_view bytes) {
    answers[lane] = set.texts.find(bytes) != set.texts.end() ? 1 : 0;
  }
  void word_value(uint64_t lane, uint64_t word) { answers[lane] = int_set_contains(set, word) ? 1 : 0; }
  void null(uint64_t lane) {
    mask[lane / 8] &= static_cast<uint8_t>(~(1u << (lane % 8)));
    any_null = true;
  }
};

// A Dict block: each entry of its dictionary tested once, each lane taking its code's answer. A
// lane whose entry is null is null.
void is_in_dict_block(BlockList& list, const Cell* cell, uint64_t lanes, const ValueSet& set,
                      BlockVector<uint8_t>& answers) {
  strleaf_detail::DecodedDict dict;
  strleaf_detail::decode_dict(cell, lanes, dict);
  const uint64_t entries = dict.strings.size();
  BlockVector<uint8_t> entry_answers(entries, 0);
  for (uint64_t entry = 0; entry < entries; ++entry) {
    if (dict.has_nulls && !mask_bit(dict.mask.data(), entry)) continue;
    entry_answers[entry] = set.texts.find(std::string_view(dict.strings[entry])) != set.texts.end() ? 1 : 0;
  }
  const uint8_t* leaf_mask = cell_mask(cell);
  if (leaf_mask != nullptr) check_masked_lanes(lanes);
  BlockVector<uint8_t> mask;
  if (leaf_mask != nullptr || dict.has_nulls) mask.assign(MASK_BYTES, 0);
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    const bool lane_valid = leaf_mask == nullptr || mask_bit(leaf_mask, lane);
    const uint32_t code = load_code(dict.codes, dict.code_width, lane);
    // Codes are checked on every lane: a masked lane's code is read as well.
    if (code >= entries) stop_index_out_of_bounds(code, entries);
    answers[lane] = entry_answers[code];
    if (!mask.empty() && lane_valid && (!dict.has_nulls || mask_bit(dict.mask.data(), code))) {
      mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    }
  }
  push_bool_block(list, std::span<const uint8_t>(answers.data(), lanes), mask.empty() ? nullptr : mask.data());
}

// The per-entry answers of the shared dictionaries one call meets: computed once per set and
// dictionary and kept in the dictionary-operation cache for every later call and thread that asks
// with an equal set. Within a call the answers of the last dictionary are held, so that a column
// of many blocks over one dictionary looks the cache up once.
struct SharedAnswers {
  const ValueSet& set;
  const Cell* dictionary = nullptr;
  DictOpResultRef result = {};

  std::span<const uint8_t> of(Cell* block_dictionary) {
    if (block_dictionary != dictionary || !result) {
      result = fetch_dict_op_result(block_dictionary, set.key,
                                    [&] { return compute_dict_is_in(block_dictionary, set.texts); });
      dictionary = block_dictionary;
    }
    return dict_result_bytes(*result);
  }
};

CellRef is_in_str_column(const Cell* column, const ValueSet& set) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  BlockList list;
  list.kind = Kind::Bool;
  BlockVector<uint8_t> answers(BLOCK_LANES, 0);
  BlockVector<uint8_t> scratch;
  SharedAnswers shared{set};
  for (const Block& block : blocks) {
    const uint64_t lanes = block.lanes;
    if (lanes > BLOCK_LANES) stop_index_out_of_bounds(lanes, BLOCK_LANES);
    std::fill(answers.begin(), answers.begin() + static_cast<ptrdiff_t>(lanes), uint8_t{0});
    if (block.tag == BlockTag::Cell) {
      const Cell* cell = block.cell();
      const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
      if (encoding == Encoding::Dict) {
        is_in_dict_block(list, cell, lanes, set, answers);
        continue;
      }
      if (encoding == Encoding::Sym8For && cell->lanes == lanes) {
        BlockVector<uint8_t> bytes;
        sym8for_is_in_bytes(cell, set, bytes);
        push_bool_block(list, bytes, cell_mask(cell));
        continue;
      }
      if (encoding == Encoding::GlobalDict && inline_child(cell) != nullptr) {
        Cell* dictionary = inline_child(cell);
        append_global_dict_block_through_entries(list, cell, dictionary, shared.of(dictionary), 0, lanes);
        continue;
      }
    }
    BlockVector<uint8_t> mask(MASK_BYTES, 0xFF);
    IsInTarget target{set, answers, mask};
    leaf_str_visit(leaf_of(block), lanes, scratch, target);
    push_bool_block(list, std::span<const uint8_t>(answers.data(), lanes), target.any_null ? mask.data() : nullptr);
  }
  return finish_block_list(list);
}

template <class Flat, class Probe>
CellRef is_in_flat(const Flat& flat, bool empty, Probe probe) {
  BlockVector<uint8_t> answers(flat.values.size(), 0);
  if (!empty) {
    for (size_t row = 0; row < flat.values.size(); ++row) answers[row] = probe(flat.values[row]) ? 1 : 0;
  }
  return bool_column_from_bytes(answers, flat.validity);
}

}  // namespace

KernelResult<CellRef> is_in_column(const Cell* column, const ValueSet& set) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  const bool empty = set.empty();
  switch (kind) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      if (!empty && set.kind != SetKind::Int) return KernelError::type();
      return is_in_flat(flatten_vector_ints(column), empty,
                        [&](int64_t value) { return set.integers.contains(value); });
    case Kind::Float:
      if (!empty && set.kind != SetKind::Float) return KernelError::type();
      return is_in_flat(flatten_vector_floats(column), empty,
                        [&](double value) { return set.float_bits.contains(std::bit_cast<uint64_t>(value)); });
    case Kind::Str:
      if (!empty && set.kind != SetKind::Text) return KernelError::type();
      return is_in_str_column(column, set);
    case Kind::Bool:
      // No set kind holds Bools; only the empty set, which holds nothing of any kind, tests them.
      if (!empty) return KernelError::type();
      return is_in_flat(flatten_vector_bools(column), true, [](uint8_t) { return false; });
    default: return KernelError::type();
  }
}

KernelResult<CellRef> is_in_op(const Op& op, std::span<const Cell* const> inputs) {
  const Cell* column = single_kernel_input(inputs);
  if (op.set == nullptr) stop_unreachable("an is_in op holds its set");
  return is_in_column(column, *op.set);
}

}  // namespace tarvik
