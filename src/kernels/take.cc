#include "kernels/take.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "encode_str.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {
namespace {

void check_indices(std::span<const uint64_t> indices, uint64_t lanes) {
  for (const uint64_t index : indices) {
    if (index >= lanes) {
      std::string message = TAKE_INDEX_OUT_OF_RANGE;
      message.replace(message.find("{}"), 2, std::to_string(index));
      message.replace(message.find("{}"), 2, std::to_string(lanes));
      stop(std::move(message));
    }
  }
}

// Hands emit(value, valid) the rows at the indices in order. Only the blocks that hold asked-for
// rows are listed; each is decoded by `visit` the first time one of its rows is asked for and kept
// until the take ends, so that a dense take in any order decodes each block once and a sparse one
// costs what it touches, however long the column.
template <class Values, class Visit, class Emit>
void gather_rows(const Cell* column, std::span<const uint64_t> indices, Visit visit, Emit emit) {
  BlockPieces pieces;
  split_vector_blocks_at(column, indices, pieces);
  struct Decoded {
    Values values;
    BlockVector<uint8_t> mask;
    bool has_nulls = false;
    bool ready = false;
  };
  std::vector<Decoded> decoded(pieces.size());
  size_t hint = 0;
  for (const uint64_t row : indices) {
    const Block* block = &pieces[hint];
    if (row < block->row_offset || row - block->row_offset >= block->lanes) {
      const auto after = std::upper_bound(pieces.begin(), pieces.end(), row,
                                          [](uint64_t wanted, const Block& piece) { return wanted < piece.row_offset; });
      hint = static_cast<size_t>(after - pieces.begin()) - 1;
      block = &pieces[hint];
    }
    Decoded& entry = decoded[hint];
    if (!entry.ready) {
      entry.has_nulls = visit(leaf_of(*block), block->lanes, entry.values, entry.mask);
      TARVIK_ASSERT(entry.values.size() >= block->lanes);
      entry.ready = true;
    }
    const uint64_t lane = row - block->row_offset;
    emit(entry.values[lane], !entry.has_nulls || mask_bit(entry.mask.data(), lane));
  }
}

template <class Builder, class Lane, class Visit>
CellRef take_lanes(Builder builder, const Cell* column, std::span<const uint64_t> indices, Visit visit) {
  gather_rows<BlockVector<Lane>>(column, indices, visit, [&](Lane value, bool valid) {
    if (valid) {
      builder.push(value);
    } else {
      builder.push_null();
    }
  });
  return std::move(builder).build();
}

CellRef take_strs(const Cell* column, std::span<const uint64_t> indices) {
  StrBuilder builder = new_str_builder();
  gather_rows<OwnedStrings>(column, indices, leaf_into_str, [&](const BlockString& value, bool valid) {
    if (valid) {
      builder.push(value);
    } else {
      builder.push_null();
    }
  });
  return build_str_vector(std::move(builder));
}

// The codes at the indices of a column whose blocks share one dictionary, re-cut over it; none when
// the column is not of that shape.
std::optional<CellRef> take_global_dict_codes(const Cell* column, std::span<const uint64_t> indices) {
  std::optional<GlobalDictCodes> whole = extract_global_dict_codes(column);
  if (!whole) return std::nullopt;
  BlockVector<uint32_t> codes;
  BlockVector<uint8_t> validity;
  codes.reserve(indices.size());
  validity.reserve(indices.size());
  for (const uint64_t row : indices) {
    codes.push_back(whole->codes[row]);
    validity.push_back(whole->validity[row]);
  }
  return build_global_dict_column(codes, validity, whole->dictionary.get());
}

}  // namespace

KernelResult<CellRef> take_rows(const Cell* column, std::span<const uint64_t> indices) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (kind == Kind::Table) return KernelError::type();
  check_indices(indices, column->lanes);
  switch (kind) {
    case Kind::Bool:
      return take_lanes<BoolBuilder, uint8_t>(new_bool_builder(), column, indices, leaf_into_bool);
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      return take_lanes<IntBuilder, int64_t>(new_int_builder(kind), column, indices, leaf_into_int);
    case Kind::Float:
      return take_lanes<FloatBuilder, double>(new_float_builder(), column, indices, leaf_into_float);
    case Kind::Str:
      // Lifting every code of the column out costs its whole length, which a very sparse take
      // (fewer than one row per block) does not repay.
      if (indices.size() * BLOCK_LANES >= column->lanes) {
        if (std::optional<CellRef> shared = take_global_dict_codes(column, indices)) return std::move(*shared);
      }
      return take_strs(column, indices);
    case Kind::Table:
      break;
  }
  stop_unreachable("a table is not a column");
}

CellRef build_global_dict_block(std::span<const uint32_t> codes, std::span<const uint8_t> validity,
                                Cell* dictionary) {
  TARVIK_ASSERT(codes.size() == validity.size() && codes.size() <= BLOCK_LANES);
  std::array<uint8_t, MASK_BYTES> mask{};
  bool has_null = false;
  for (size_t lane = 0; lane < validity.size(); ++lane) {
    if (validity[lane] == 1) {
      mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    } else {
      has_null = true;
    }
  }
  BlockMask block_mask;
  if (has_null) block_mask = std::span<const uint8_t>(mask);
  CellRef block = encode_str_global_dict(codes, block_mask, dictionary->lanes);
  set_inline_child(block.get(), retain_cell(dictionary));
  return block;
}

CellRef build_global_dict_column(std::span<const uint32_t> codes, std::span<const uint8_t> validity,
                                 Cell* dictionary) {
  TARVIK_ASSERT(codes.size() == validity.size());
  BlockList blocks;
  blocks.kind = Kind::Str;
  for (size_t start = 0; start < codes.size(); start += BLOCK_LANES) {
    const size_t count = std::min<size_t>(BLOCK_LANES, codes.size() - start);
    push_block_cell(blocks, build_global_dict_block(codes.subspan(start, count), validity.subspan(start, count),
                                                    dictionary));
  }
  return finish_block_list(blocks);
}

}  // namespace tarvik
