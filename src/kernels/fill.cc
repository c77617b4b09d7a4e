/*
 * Replaces the values of a column through a lookup map. Text columns are split into blocks, and
 * each block takes the cheapest route its encoding allows: a constant or a dictionary entry is
 * recoded once, 8-byte words are coded into a new dictionary as they are met, and anything else
 * goes to the general visitor; the resulting cells are joined in block order. Integer and temporal
 * columns are flattened and rebuilt row by row, nulls staying null. Column and map kinds are
 * matched before any of this, so a mismatch comes back as a Type error with no work done.
 */
#include "kernels/fill.h"

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "decode.h"
#include "encode_str.h"
#include "flatten.h"
#include "kernels/nulltest.h"
#include "mask.h"
#include "utf8.h"

namespace tarvik {

// Tries the exact entry, then the default, then keeps the text. With "a" mapped to "b" and default
// "z", "a" gives "b" and "c" gives "z"; without the default "c" stays "c". A result is not looked
// up again.
BlockString recode_str_value(const RecodeMap& map, std::string_view text) {
  if (!map.text_to_text.empty()) {
    const auto found = map.text_to_text.find(text);
    if (found != map.text_to_text.end()) return BlockString(found->second);
  }
  if (map.text_default) return BlockString(*map.text_default);
  return BlockString(text);
}

// Holds the address of the map, not a copy, so the map must outlive every call made through the
// returned function.
StrMapFn recode_str_fn(const RecodeMap& map) {
  return StrMapFn{&map, [](const void* data, std::string_view bytes) {
                    return recode_str_value(*static_cast<const RecodeMap*>(data), bytes);
                  }};
}

// --- Dictionary coding of Sym8 words ------------------------------------------------------------

void push_sym8_lane_recode_code(Sym8RecodeState& state, uint64_t word) {
  // After giving up, `codes` no longer has one entry per lane, so the caller must test `abandoned`
  // before using the state.
  if (state.abandoned) return;
  // A repeated word reuses its code without recoding: words A, B, A give codes 0, 1, 0 and two
  // calls of `recode`.
  const auto found = state.codes_by_word.find(word);
  if (found != state.codes_by_word.end()) {
    state.codes.push_back(found->second);
    return;
  }
  // Tested only for a word not seen before, so a block with exactly the maximum of distinct words
  // is still coded. It must precede the cast to one byte below, where a count of 256 would wrap to
  // 0.
  if (state.distinct.size() >= SYM8_RECODE_MAX_CODES) {
    state.abandoned = true;
    return;
  }
  // The text is laid out in an 8-byte buffer on the stack; only its recoded form is kept.
  const Sym8Bytes text = sym8_to_bytes(word);
  if (!is_valid_utf8(text.view())) {
    state.abandoned = true;
    return;
  }
  // The code is the index the new entry is about to take, so it is read before the push. Words
  // that recode to equal texts still get separate codes.
  const uint8_t code = static_cast<uint8_t>(state.distinct.size());
  state.distinct.push_back(state.recode(text.view()));
  state.codes_by_word.emplace(word, code);
  state.codes.push_back(code);
}

void unpack_sym8for_recode(std::span<const uint8_t> packed, uint32_t width, uint64_t count, Sym8RecodeStep& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

namespace {

// A text-constant block (a Str constant piece, or a Constant cell): its string recoded once, then
// one copy per valid lane. The constant's bytes are read where they lie, never per row.
CellRef recode_constant_block(const Cell* cell, uint64_t lanes, const StrMapFn& recode) {
  BlockVector<uint8_t> mask;
  BlockString holder;
  std::string_view bytes;
  const bool masked = strleaf_detail::read_text_constant(cell, mask, holder, bytes);
  // Runs before the loop reads mask bits by lane number.
  if (masked) check_masked_lanes(lanes);
  const BlockString mapped = recode(bytes);
  StrBuilder builder = new_str_builder();
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    if (masked && !mask_bit(mask.data(), lane)) {
      push_str_null(builder);
    } else {
      push_str(builder, mapped.data(), mapped.size());
    }
  }
  return build_str_vector(std::move(builder));
}

// The validity of a dictionary-coded block: the cell's mask, and a lane whose entry is null is null.
// None when every lane is valid.
BlockVector<uint8_t> coded_block_mask(const Cell* cell, uint64_t lanes, const uint8_t* codes,
                                      const strleaf_detail::DecodedDict& dict) {
  const uint8_t* leaf_mask = cell_mask(cell);
  BlockVector<uint8_t> mask;
  if (leaf_mask == nullptr && !dict.has_nulls) return mask;
  // Starts with every lane null and sets a bit only where both the lane and its entry are valid.
  // Lane 10, for example, sets bit 2 of byte 1.
  mask.assign(MASK_BYTES, 0);
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    if (leaf_mask != nullptr && !mask_bit(leaf_mask, lane)) continue;
    if (dict.has_nulls && !mask_bit(dict.mask.data(), codes[lane])) continue;
    mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
  }
  return mask;
}

BlockMask as_block_mask(const BlockVector<uint8_t>& mask) {
  // An empty vector means that no lane is null, unlike a mask of zero bytes, which makes every
  // lane null.
  return mask.empty() ? BlockMask() : BlockMask(std::span<const uint8_t>(mask));
}

// A Dict block of at most 256 entries: each entry recoded once, the codes kept. Entries that recode
// to equal texts stay separate entries.
CellRef recode_dict_block(const Cell* cell, uint64_t lanes, const StrMapFn& recode) {
  strleaf_detail::DecodedDict dict;
  strleaf_detail::decode_dict(cell, lanes, dict);
  const uint64_t entries = dict.strings.size();
  // The codes are read below as one byte per lane, so a wider code would be misread.
  if (dict.code_width != 1) stop_assert_eq(dict.code_width, 1);
  // Every code, a masked lane's too, names an entry: the new cell keeps them all.
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    if (dict.codes[lane] >= entries) stop_index_out_of_bounds(dict.codes[lane], entries);
  }
  OwnedStrings recoded;
  recoded.reserve(entries);
  // Null entries are recoded too, to keep positions aligned with the codes; the block mask hides
  // their result.
  for (const BlockString& entry : dict.strings) recoded.push_back(recode(entry));
  // These views point into `recoded`, which must stay alive and unchanged until the encoder
  // returns.
  BlockVector<std::string_view> distinct(recoded.begin(), recoded.end());
  // Indexes the entry mask by code, so it comes after the bounds test above.
  const BlockVector<uint8_t> mask = coded_block_mask(cell, lanes, dict.codes, dict);
  return encode_str_dict(distinct, std::span<const uint8_t>(dict.codes, lanes), as_block_mask(mask));
}

// A Sym8 or Sym8For block through the word coder: a Dict cell of the recoded distinct words, or
// none when the coder gave up.
CellRef recode_sym8_block(const Cell* cell, uint64_t lanes, Encoding encoding, const StrMapFn& recode) {
  Sym8RecodeState state;
  state.recode = recode;
  state.codes.reserve(lanes);
  if (encoding == Encoding::Sym8) {
    const uint8_t* words = payload_span_checked(cell, lanes * sizeof(uint64_t));
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      // Masked lanes are coded as well, which keeps one code per lane; their words also count
      // towards the limit and must pass the UTF-8 test.
      push_sym8_lane_recode_code(state, load_field<uint64_t>(words + lane * sizeof(uint64_t)));
    }
  } else {
    if (cell->lanes != lanes) stop_assert_eq(cell->lanes, lanes);
    const Sym8ForFrame frame = read_sym8for_frame(cell);
    uint64_t lane = 0;
    Sym8RecodeStep step{state, lane, frame.base};
    walk_sym8for(frame.packed, frame.width, lanes, step, &unpack_sym8for_recode);
  }
  // `distinct` is empty when the block has no lanes. The empty cell returned here sends the caller
  // on to the general visitor.
  if (state.abandoned || state.distinct.empty()) return {};
  const uint8_t* mask = cell_mask(cell);
  if (mask != nullptr) check_masked_lanes(lanes);
  BlockVector<std::string_view> distinct(state.distinct.begin(), state.distinct.end());
  return encode_str_dict(distinct, state.codes,
                         mask == nullptr ? BlockMask() : BlockMask(std::span<const uint8_t>(mask, MASK_BYTES)));
}

CellRef recode_str_block(const Block& block, const StrMapFn& recode) {
  const Leaf leaf = leaf_of(block);
  if (block.tag == BlockTag::StrConstant) return recode_constant_block(leaf.cell(), block.lanes, recode);
  if (block.tag == BlockTag::Cell) {
    const Cell* cell = block.cell();
    const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
    switch (encoding) {
      case Encoding::Constant: return recode_constant_block(cell, block.lanes, recode);
      case Encoding::Dict: {
        const Cell* child = inline_child(cell);
        // The child's lane count is the number of entries. A missing, empty or larger dictionary
        // is no error, but falls through to the general visitor.
        if (child != nullptr && child->lanes >= 1 && child->lanes <= SYM8_RECODE_MAX_CODES) {
          return recode_dict_block(cell, block.lanes, recode);
        }
        break;
      }
      case Encoding::Sym8:
      case Encoding::Sym8For:
        if (CellRef coded = recode_sym8_block(cell, block.lanes, encoding, recode)) return coded;
        break;
      default: break;
    }
  }
  return leaf_str_visit_recode(recode, leaf, block.lanes).value();
}

CellRef recode_str_column(const Cell* column, const RecodeMap& map) {
  const StrMapFn recode = recode_str_fn(map);
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  BlockList list;
  list.kind = Kind::Str;
  for (const Block& block : blocks) push_block_cell(list, recode_str_block(block, recode));
  return finish_block_list(list);
}

// An integer map keeps the column's kind, so a Date column stays Date. The caller has already
// refused text-to-text maps, which leaves only integer-to-text for the second half.
CellRef recode_int_column(const Cell* column, Kind kind, const RecodeMap& map) {
  const FlatInts flat = flatten_vector_ints(column);
  const size_t rows = flat.values.size();
  if (map.kind == MapKind::IntToInt) {
    IntBuilder builder = new_int_builder(kind);
    for (size_t row = 0; row < rows; ++row) {
      // Nulls are tested before the lookup, so the value stored under one can't match an entry.
      if (flat.validity[row] == 0) {
        push_int_null(builder);
        continue;
      }
      const int64_t value = flat.values[row];
      const auto found = map.int_to_int.find(value);
      // With 1 mapped to 10 and no default, 1 gives 10 and 2 stays 2; with default 0, 2 gives 0.
      push_int(builder, found != map.int_to_int.end() ? found->second : map.int_default.value_or(value));
    }
    return build_int_vector(std::move(builder));
  }
  StrBuilder builder = new_str_builder();
  for (size_t row = 0; row < rows; ++row) {
    if (flat.validity[row] == 0) {
      push_str_null(builder);
      continue;
    }
    const auto found = map.int_to_text.find(flat.values[row]);
    // An integer can't stand unchanged in a text column, so a value without an entry needs the
    // default. The stop is reached only on such a miss.
    if (found == map.int_to_text.end() && !map.text_default) stop_unreachable("an integer-to-text map has its default");
    const std::string& text = found != map.int_to_text.end() ? found->second : *map.text_default;
    push_str(builder, text.data(), text.size());
  }
  return build_str_vector(std::move(builder));
}

}  // namespace

// Int columns accept both integer maps and give Int or Str; temporal columns accept only
// integer-to-integer, and Str only text-to-text.
KernelResult<CellRef> recode_column(const Cell* column, const RecodeMap& map) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  switch (kind) {
    case Kind::Str:
      if (map.kind != MapKind::TextToText) return KernelError::type();
      return recode_str_column(column, map);
    case Kind::Int:
      if (map.kind == MapKind::TextToText) return KernelError::type();
      return recode_int_column(column, kind, map);
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      if (map.kind != MapKind::IntToInt) return KernelError::type();
      return recode_int_column(column, kind, map);
    default: return KernelError::type();
  }
}

KernelResult<CellRef> recode_op(const Op& op, std::span<const Cell* const> inputs) {
  const Cell* column = single_kernel_input(inputs);
  if (op.map == nullptr) stop_unreachable("a recode op holds its map");
  return recode_column(column, *op.map);
}

}  // namespace tarvik
