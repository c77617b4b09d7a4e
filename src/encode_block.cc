/*
 * Re-encodes one stored block, choosing the route from its encoding and kind. Plain integer-like
 * blocks are flattened and passed to choose_int_encoding, a Str Dict block may fold to a Constant,
 * and a Sym8 block is weighed against three candidates by record length. Views and GlobalDict
 * blocks become string slices and take the first encoder that accepts them. An empty reference
 * means that no replacement is offered. The block itself is only read.
 */
#include "encode_block.h"

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "blockpool.h"
#include "cell_image.h"
#include "decode.h"
#include "encode.h"
#include "encode_str.h"
#include "error.h"
#include "flatten.h"
#include "mask.h"
#include "pool.h"
#include "strleaf.h"
#include "strviews.h"

namespace tarvik {

namespace {

constexpr const char* ASSERT_SYM8_LANES = "!codes.is_empty() && codes.len() <= BLOCK_LANES";

// The result points into the argument's array, which must outlive it; the callers therefore keep
// the array in a named local.
BlockMask to_block_mask(const std::optional<std::array<uint8_t, MASK_BYTES>>& mask) {
  if (!mask) return std::nullopt;
  return std::span<const uint8_t>(*mask);
}

// The block's mask trailer, or none; `all_valid` tells whether its first n bits are all set.
struct BlockValidity {
  // Points into the block's own trailer, and may be present even when all_valid is true.
  BlockMask mask;
  bool all_valid;
};
BlockValidity block_validity(const Cell* block) {
  const uint8_t* trailer = cell_mask(block);
  if (trailer == nullptr) return {std::nullopt, true};
  const std::span<const uint8_t> mask(trailer, MASK_BYTES);
  return {mask, count_valid(mask, static_cast<size_t>(block->lanes)) == block->lanes};
}

CellRef encode_int_like_block(const Cell* block, Kind kind) {
  const FlatInts flat = flatten_vector_ints(block);
  const auto mask = valid_bytes_to_mask(flat.validity);
  CellRef cell = choose_int_encoding(flat.values, to_block_mask(mask));
  // The chooser makes cells of kind Int, so the block's own kind, such as Date, is put back here.
  if (kind != Kind::Int) set_cell_kind(cell.get(), kind);
  return cell;
}

// n copies of one string, as the slice list the string encoders take.
CellRef constant_of(std::string_view text, uint64_t n, BlockMask mask) {
  BlockVector<std::string_view> slices(static_cast<size_t>(n), text);
  return encode_str_constant(slices, mask);
}

// A Str Dict block whose valid lanes all carry one code naming a non-null entry folds to a Constant.
CellRef fold_dict_block(const Cell* block) {
  const uint64_t n = block->lanes;
  const size_t width = dict_code_width(block);
  const uint8_t* codes = payload_span_checked(block, n * width);
  const BlockValidity validity = block_validity(block);
  std::optional<uint32_t> common;
  for (uint64_t lane = 0; lane < n; ++lane) {
    // A null lane's code carries no meaning, so it must not stop the fold.
    if (validity.mask && !is_valid(*validity.mask, static_cast<size_t>(lane))) continue;
    const uint32_t code = load_code(codes, width, lane);
    if (!common) {
      common = code;
    } else if (*common != code) {
      return {};
    }
  }
  if (!common) return {};
  // The dictionary is flattened only once a single code has been found, which spares that work for
  // blocks that cannot fold.
  const FlatStrs dictionary = flatten_vector_strs(inline_child(block));
  // The code comes from the payload, so it is checked against the entry count before it indexes
  // validity.
  if (*common >= dictionary.values.size() || dictionary.validity[*common] != 1) return {};
  return constant_of(dictionary.values[*common], n, validity.mask);
}

// Distinct words in first-appearance order with their codes: open addressing over at most
// BLOCK_LANES words, so the table stays at most half full.
class WordCodes {
 public:
  uint32_t code_of(uint64_t word) {
    // The top 12 bits of the product pick one of 4096 slots, as SLOT_BITS is 12.
    size_t slot = static_cast<size_t>((word * 0x9E3779B97F4A7C15ull) >> (64 - SLOT_BITS));
    // Linear probing wraps from the last slot to slot 0. It ends because a table at most half full
    // has a free slot to stop at.
    for (;; slot = (slot + 1) & (SLOTS - 1)) {
      // Emptiness is told by the code, not the word, since 0 can itself be a stored word.
      if (slots_[slot].code_plus_one == 0) {
        words_.push_back(word);
        // The size after the push is the code plus one: the first word stores 1 and answers code
        // 0.
        slots_[slot] = {word, static_cast<uint32_t>(words_.size())};
        return static_cast<uint32_t>(words_.size() - 1);
      }
      if (slots_[slot].word == word) return slots_[slot].code_plus_one - 1;
    }
  }
  // Entries added through this reference get no slot, so they belong after the last code_of call.
  BlockVector<uint64_t>& words() noexcept { return words_; }

 private:
  static constexpr unsigned SLOT_BITS = 12;
  static constexpr size_t SLOTS = size_t{1} << SLOT_BITS;
  static_assert(SLOTS >= 2 * BLOCK_LANES);
  struct Slot {
    uint64_t word = 0;
    uint32_t code_plus_one = 0;
  };
  BlockVector<Slot> slots_ = BlockVector<Slot>(SLOTS);
  BlockVector<uint64_t> words_;
};

CellRef sym8_dict_candidate(std::span<const uint64_t> words, BlockMask mask) {
  const size_t n = words.size();
  WordCodes distinct;
  BlockVector<uint32_t> codes(n, 0);
  for (size_t lane = 0; lane < n; ++lane) {
    if (mask && !is_valid(*mask, lane)) continue;
    codes[lane] = distinct.code_of(words[lane]);
  }
  BlockVector<uint64_t>& table = distinct.words();
  if (table.empty()) table.push_back(0);  // every lane null: one entry, the empty string

  BlockVector<uint8_t> code_bytes;
  // 256 entries use codes 0 to 255 and fit one byte; a 257th entry moves each code to two bytes.
  if (table.size() <= 256) {
    code_bytes.assign(codes.begin(), codes.end());
  } else {
    code_bytes.resize(2 * n);
    for (size_t lane = 0; lane < n; ++lane) {
      const auto code = static_cast<uint16_t>(codes[lane]);
      std::memcpy(code_bytes.data() + 2 * lane, &code, sizeof code);
    }
  }
  CellRef child = encode_str_sym8(table, std::nullopt);
  CellRef candidate = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Dict, n, code_bytes, mask));
  require_unique(candidate.get());
  set_inline_child(candidate.get(), child.detach());
  set_sym8_stats(candidate.get(), words, mask);
  return candidate;
}

CellRef sym8_constant_candidate(std::span<const uint64_t> words, const BlockValidity& validity) {
  const BlockMask mask = validity.all_valid ? std::nullopt : validity.mask;
  std::optional<uint64_t> common;
  for (size_t lane = 0; lane < words.size(); ++lane) {
    if (mask && !is_valid(*mask, lane)) continue;
    if (!common) {
      common = words[lane];
    } else if (*common != words[lane]) {
      return {};
    }
  }
  // An all-null block yields no candidate here; sym8_dict_candidate covers it with its single
  // entry.
  if (!common) return {};
  char bytes[8];
  const size_t length = short_str_of_word(*common, bytes);
  return constant_of({bytes, length}, words.size(), mask);
}

// Sym8: three complete candidates, the strictly smallest record winning; ties keep the block,
// then the earlier candidate.
CellRef encode_sym8_block(const Cell* block) {
  const uint64_t n = block->lanes;
  const auto* stored = reinterpret_cast<const uint8_t*>(payload_span_checked(block, 8 * n));
  BlockVector<uint64_t> words(static_cast<size_t>(n));
  if (n != 0) std::memcpy(words.data(), stored, 8 * n);
  const BlockValidity validity = block_validity(block);

  // Starting from the block's own length means a candidate must be strictly smaller to be kept; if
  // none is, the answer stays empty.
  uint64_t best_size = cell_record_length(block);
  CellRef best;
  const auto offer = [&](CellRef candidate) {
    if (!candidate) return;
    const uint64_t size = cell_record_length(candidate.get());
    if (size < best_size) {
      best_size = size;
      best = std::move(candidate);
    }
  };
  offer(encode_str_sym8_for(words, validity.mask));
  // Checked before the next candidate, whose WordCodes table is sized for at most BLOCK_LANES
  // words.
  if (n == 0 || n > BLOCK_LANES) stop_assert(ASSERT_SYM8_LANES);
  offer(sym8_dict_candidate(words, validity.all_valid ? std::nullopt : validity.mask));
  offer(sym8_constant_candidate(words, validity));
  return best;
}

// Views and GlobalDict: the first string encoder that applies, whatever its size.
CellRef encode_str_chain(std::span<const std::string_view> slices, BlockMask mask) {
  // Order decides here, not size: constant, Sym8, dictionary, then views as the last resort.
  if (CellRef cell = encode_str_constant(slices, mask)) return cell;
  if (CellRef cell = encode_str_sym8_from_views(slices, mask)) return cell;
  if (CellRef cell = encode_str_dict_hashed(slices, mask)) return cell;
  return encode_str_views(slices, mask);
}

CellRef encode_views_block(const Cell* block) {
  const StrViews views = build_str_views_parallel(block);
  const size_t n = views.rows();
  BlockVector<std::string_view> slices(n);
  std::array<uint8_t, MASK_BYTES> mask{};
  bool any_null = false;
  for (size_t lane = 0; lane < n; ++lane) {
    if (views.validity[lane] != 1) {
      any_null = true;
      continue;
    }
    // The mask starts all zero, hence all null, and each valid lane sets its bit: lane 10 sets bit
    // 2 of byte 1.
    mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    const std::optional<std::string_view> text = views.views[lane].text();
    TARVIK_ASSERT(text.has_value());
    slices[lane] = *text;
  }
  return encode_str_chain(slices, any_null ? BlockMask(std::span<const uint8_t>(mask)) : std::nullopt);
}

CellRef encode_global_dict_block(const Cell* block) {
  const FlatStrs flat = flatten_vector_strs(block);
  BlockVector<std::string_view> slices(flat.values.begin(), flat.values.end());
  const auto mask = valid_bytes_to_mask(flat.validity);
  return encode_str_chain(slices, to_block_mask(mask));
}

}  // namespace

CellRef encode_block(const Cell* block) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(block->kind));
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(block->encoding));
  switch (encoding) {
    case Encoding::Plain:
      return is_int_like(kind) ? encode_int_like_block(block, kind) : CellRef();
    case Encoding::Dict:
      return kind == Kind::Str ? fold_dict_block(block) : CellRef();
    case Encoding::Sym8:
      return kind == Kind::Str ? encode_sym8_block(block) : CellRef();
    case Encoding::Views:
      return kind == Kind::Str ? encode_views_block(block) : CellRef();
    case Encoding::GlobalDict:
      return kind == Kind::Str ? encode_global_dict_block(block) : CellRef();
    // Blocks in other encodings, a Constant or For for instance, get no replacement.
    default:
      return {};
  }
}

}  // namespace tarvik
