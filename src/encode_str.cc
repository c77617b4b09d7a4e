#include "encode_str.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "bitpack.h"
#include "block_list.h"
#include "decode.h"
#include "encode_scalar.h"
#include "error.h"
#include "mask.h"
#include "strviews.h"

namespace tarvik {
namespace {

constexpr const char* ASSERT_LANES = "lanes.len() <= BLOCK_LANES";
constexpr const char* ASSERT_NONEMPTY_LANES = "!lanes.is_empty() && lanes.len() <= BLOCK_LANES";
constexpr const char* ASSERT_CODES = "!codes.is_empty() && codes.len() <= BLOCK_LANES";
constexpr const char* ASSERT_DISTINCT = "!distinct.is_empty() && distinct.len() <= 256";
// A view records a string's length in 32 bits.
constexpr const char* ASSERT_VIEW_LENGTH = "string length fits in 32 bits";
// Dictionary-page codes are single bytes, so their dictionary has at most 256 entries.
constexpr const char* ASSERT_BYTE_CODES_DICTIONARY = "dictionary.len() <= 256";

constexpr const char* ASSERT_CODE_IN_DICTIONARY = "code < dictionary.len()";

// The most entries a dictionary with one-byte codes holds.
constexpr size_t BYTE_CODE_ENTRIES = 256;

// The Sym8 cell of words whose mask is already normalised.
CellRef make_sym8_cell(std::span<const uint64_t> words, const BlockMask& mask) {
  const size_t n = words.size();
  // The words are copied over every byte of the body.
  CellRef cell = new_cell_with_uncleared_payload(Kind::Str, Encoding::Sym8, n, n * sizeof(uint64_t), mask);
  if (n > 0) std::memcpy(cell->payload, words.data(), n * sizeof(uint64_t));
  const std::optional<LaneRange<uint64_t>> range = valid_lane_range(words, mask);
  // Null lanes hold the smallest valid word (0 when no lane is valid).
  const uint64_t filler = range ? range->minimum : 0;
  for_each_null_lane(mask, n, [&](size_t lane) {
    std::memcpy(cell->payload + lane * sizeof(uint64_t), &filler, sizeof(filler));
  });
  set_range_stats(cell.get(), range);
  return cell;
}

// Stores a dictionary child (a reference the caller hands over) in a freshly made Dict cell.
void attach_child(Cell* dict, CellRef child) {
  require_unique(dict);
  set_inline_child(dict, child.detach());
}

// The dictionary child of the given values: Sym8 when every value has a word, else Views.
CellRef make_dictionary_child(std::span<const std::string_view> values) {
  if (CellRef child = encode_str_sym8_from_views(values, std::nullopt)) return child;
  return encode_str_views(values, std::nullopt);
}

// A Dict cell without its child over one-byte codes. Readers check every code against the
// dictionary, null lanes included, so a null lane gets code 0 whatever the caller left there; a
// valid lane's code must name an entry.
CellRef make_byte_code_dict(std::span<const uint8_t> codes, const BlockMask& mask, uint64_t entries) {
  CellRef cell = new_cell_with_payload(Kind::Str, Encoding::Dict, codes.size(), codes.size(), mask);
  if (!mask) {
    // Every lane valid: one pass for the largest code, then the codes copied whole.
    uint8_t top = 0;
    for (const uint8_t code : codes) top = code > top ? code : top;
    if (top >= entries) stop_assert(ASSERT_CODE_IN_DICTIONARY);
    std::memcpy(cell->payload, codes.data(), codes.size());
    return cell;
  }
  for (size_t lane = 0; lane < codes.size(); ++lane) {
    if (!block_lane_valid(mask, lane)) continue;
    if (codes[lane] >= entries) stop_assert(ASSERT_CODE_IN_DICTIONARY);
    cell->payload[lane] = codes[lane];
  }
  return cell;
}

// Finds the first-occurrence index of each valid lane's string among the block's distinct values.
// The table holds indices into the distinct list and is keyed by the full 64-bit hash, so a string's
// bytes are compared only with the values that share its hash.
class DistinctIndex {
 public:
  explicit DistinctIndex(size_t capacity_hint) {
    size_t slots = 16;
    while (slots < 2 * capacity_hint) slots *= 2;
    slots_.assign(slots, EMPTY);
  }

  // The code of `text`, appending it to the distinct values when it is new.
  uint32_t code_of(std::string_view text) {
    const uint64_t hash = dict_str_hash(text);
    size_t slot = static_cast<size_t>(hash) & (slots_.size() - 1);
    for (;; slot = (slot + 1) & (slots_.size() - 1)) {
      const uint32_t index = slots_[slot];
      if (index == EMPTY) break;
      if (hashes_[index] == hash && distinct_[index] == text) return index;
    }
    const auto index = static_cast<uint32_t>(distinct_.size());
    slots_[slot] = index;
    distinct_.push_back(text);
    hashes_.push_back(hash);
    return index;
  }

  BlockVector<std::string_view>& distinct() { return distinct_; }

 private:
  static constexpr uint32_t EMPTY = std::numeric_limits<uint32_t>::max();
  // At most BLOCK_LANES distinct values in a table of at least twice as many slots: never full.
  BlockVector<uint32_t> slots_;
  BlockVector<std::string_view> distinct_;
  BlockVector<uint64_t> hashes_;
};

}  // namespace

// --- Word and view encoders -----------------------------------------------------------------------

void set_sym8_stats(Cell* cell, std::span<const uint64_t> words, BlockMask mask) {
  set_range_stats(cell, valid_lane_range(words, mask));
}

CellRef encode_str_sym8_from_views(std::span<const std::string_view> lanes, BlockMask mask) {
  if (lanes.size() > BLOCK_LANES) stop_assert(ASSERT_LANES);
  mask = normalize_block_mask(mask, lanes.size());
  BlockVector<uint64_t> words(lanes.size(), 0);
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    if (!block_lane_valid(mask, lane)) continue;
    const std::optional<uint64_t> word = pack_short_str(lanes[lane]);
    if (!word) return {};
    words[lane] = *word;
  }
  return make_sym8_cell(words, mask);
}

CellRef encode_str_sym8(std::span<const uint64_t> words, BlockMask mask) {
  if (words.empty() || words.size() > BLOCK_LANES) stop_assert(ASSERT_CODES);
  return make_sym8_cell(words, normalize_block_mask(mask, words.size()));
}

CellRef new_sym8_lanes_cell(uint64_t n) {
  if (n == 0 || n > BLOCK_LANES) stop_assert(ASSERT_CODES);
  return new_cell_with_uncleared_payload(Kind::Str, Encoding::Sym8, n, n * sizeof(uint64_t), std::nullopt);
}

CellRef finish_sym8_lanes_cell(CellRef cell, BlockMask mask) {
  const std::span<const uint64_t> words(reinterpret_cast<const uint64_t*>(cell->payload), cell->lanes);
  mask = normalize_block_mask(mask, words.size());
  // A mask goes after the words in a payload made for them alone: such a block is made anew.
  if (mask) return make_sym8_cell(words, mask);
  set_range_stats(cell.get(), valid_lane_range(words, mask));
  return cell;
}

CellRef encode_str_sym8_for(std::span<const uint64_t> words, BlockMask mask) {
  if (words.empty() || words.size() > BLOCK_LANES) stop_assert(ASSERT_CODES);
  const size_t n = words.size();
  mask = normalize_block_mask(mask, n);
  const std::optional<LaneRange<uint64_t>> range = valid_lane_range(words, mask);
  if (!range) return {};
  const uint64_t smallest = range->minimum;
  const uint32_t width = bit_width(range->maximum - smallest);
  if (width == 64) return {};

  BlockVector<uint64_t> offsets(n, 0);
  for (size_t lane = 0; lane < n; ++lane) {
    if (block_lane_valid(mask, lane)) offsets[lane] = words[lane] - smallest;
  }
  const BlockVector<uint8_t> packed = pack_bits(offsets, width);
  CellRef cell =
      new_cell_with_payload(Kind::Str, Encoding::Sym8For, n, FRAME_HEADER_BYTES + packed.size(), mask);
  std::memcpy(cell->payload, &smallest, sizeof(smallest));
  cell->payload[8] = static_cast<uint8_t>(width);  // seven zero bytes follow
  if (!packed.empty()) std::memcpy(cell->payload + FRAME_HEADER_BYTES, packed.data(), packed.size());
  set_range_stats(cell.get(), range);
  return cell;
}

CellRef encode_str_views(std::span<const std::string_view> lanes, BlockMask mask) {
  if (lanes.size() > BLOCK_LANES) stop_assert(ASSERT_LANES);
  const size_t n = lanes.size();
  mask = normalize_block_mask(mask, n);
  uint64_t area_bytes = 0;
  for (size_t lane = 0; lane < n; ++lane) {
    if (!block_lane_valid(mask, lane)) continue;
    if (lanes[lane].size() > std::numeric_limits<uint32_t>::max()) stop_assert(ASSERT_VIEW_LENGTH);
    if (lanes[lane].size() > VIEW_INLINE_MAX) area_bytes += lanes[lane].size();
  }

  // Every byte of the payload is written below: each view whole, and the area by its strings.
  CellRef cell = new_cell_with_uncleared_payload(Kind::Str, Encoding::Views, n, n * VIEW_BYTES + area_bytes, mask);
  uint8_t* area = cell->payload + n * VIEW_BYTES;
  uint64_t area_used = 0;
  for (size_t lane = 0; lane < n; ++lane) {
    uint8_t* view = cell->payload + lane * VIEW_BYTES;
    if (!block_lane_valid(mask, lane)) {
      std::memset(view, 0, VIEW_BYTES);  // a null lane has the zero view
      continue;
    }
    const std::string_view text = lanes[lane];
    const auto length = static_cast<uint32_t>(text.size());
    if (text.size() <= VIEW_INLINE_MAX) {
      uint64_t head;
      uint64_t tail;
      inline_str_view_words(text.data(), length, head, tail);
      std::memcpy(view, &head, sizeof head);
      std::memcpy(view + sizeof head, &tail, sizeof tail);
    } else {
      std::memcpy(view, &length, sizeof(length));
      std::memcpy(view + 4, text.data(), VIEW_PREFIX_BYTES);
      std::memcpy(view + 8, &area_used, sizeof(area_used));
      std::memcpy(area + area_used, text.data(), text.size());
      area_used += text.size();
    }
  }
  cell->inline_words[0] = area_bytes;
  return cell;
}

namespace {

// Lanes between a long string's prefetch and its copy.
constexpr size_t STRING_PREFETCH_LANES = 16;

// Whether a block of views with these facts is written as Views: a Sym8 or Constant cell cannot
// hold it.
bool stays_views(const StrViewBlockFacts& facts) { return facts.longest > sizeof(uint64_t) && !facts.same; }

// The cell of a block of views whose facts are known: `taken` when every lane is as
// StrViewBlockFacts::take gave it, so that views without long strings are copied whole.
CellRef encode_views_with_facts(std::span<const StrView> lanes, BlockMask mask, const StrViewBlockFacts& facts,
                                bool taken) {
  const size_t n = lanes.size();
  if (!stays_views(facts)) {
    BlockVector<std::string_view> texts(n);
    for (size_t lane = 0; lane < n; ++lane) {
      texts[lane] = block_lane_valid(mask, lane) ? lanes[lane].text().value_or(std::string_view()) : std::string_view();
    }
    return encode_str_block(texts, mask);
  }
  const uint64_t area_bytes = facts.area_bytes;
  CellRef cell = new_cell_with_uncleared_payload(Kind::Str, Encoding::Views, n, n * VIEW_BYTES + area_bytes, mask);
  uint8_t* views = cell->payload;
  cell->inline_words[0] = area_bytes;
  if (taken && !facts.any_long) {
    // Null lanes hold the zero view and inline ones are cleared past their strings already.
    std::memcpy(views, lanes.data(), n * VIEW_BYTES);
    return cell;
  }
  uint8_t* area = cell->payload + n * VIEW_BYTES;
  uint64_t area_used = 0;
  // The long strings of gathered views lie anywhere in their source: each lane asks for the bytes
  // of the lane STRING_PREFETCH_LANES on, so that their reads overlap instead of waiting in turn.
  // Inline views have no bytes elsewhere; a prefetch faults on nothing, whatever the address.
  const auto prefetch = [&lanes](size_t lane) {
    const StrView& ahead = lanes[lane];
    if (ahead.is_inline()) return;
    const auto* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(ahead.position()));
    __builtin_prefetch(text);
    if (ahead.length > 64) __builtin_prefetch(text + 64);
  };
  for (size_t lane = 0; lane < std::min(n, STRING_PREFETCH_LANES); ++lane) prefetch(lane);
  for (size_t lane = 0; lane < n; ++lane) {
    if (lane + STRING_PREFETCH_LANES < n) prefetch(lane + STRING_PREFETCH_LANES);
    StrView out{};
    const StrView& view = lanes[lane];
    if (block_lane_valid(mask, lane)) {
      if (view.is_inline()) {
        uint64_t head = 0;
        uint64_t tail = 0;
        std::memcpy(&head, &view, sizeof head);
        std::memcpy(&tail, reinterpret_cast<const uint8_t*>(&view) + sizeof head, sizeof tail);
        out = inline_str_view_of_words(head, tail);
      } else if (const uint64_t address = view.position(); address != 0) {
        out.length = view.length;
        const auto* text = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
        std::memcpy(out.bytes, text, STR_VIEW_PREFIX_BYTES);
        std::memcpy(out.bytes + STR_VIEW_PREFIX_BYTES, &area_used, sizeof area_used);
        std::memcpy(area + area_used, text, view.length);
        area_used += view.length;
      }
    }
    std::memcpy(views + lane * VIEW_BYTES, &out, VIEW_BYTES);
  }
  return cell;
}

}  // namespace

CellRef encode_str_block_of_views(std::span<const StrView> lanes, BlockMask mask) {
  const size_t n = lanes.size();
  if (n == 0 || n > BLOCK_LANES) stop_assert(ASSERT_NONEMPTY_LANES);
  mask = normalize_block_mask(mask, n);
  // One pass over the views alone: a string longer than a word rules Sym8 out, and a lane that
  // differs from the first valid one in length, prefix or inline bytes rules Constant out.
  StrViewBlockFacts facts;
  for (size_t lane = 0; lane < n; ++lane) facts.take(lanes[lane], block_lane_valid(mask, lane));
  return encode_views_with_facts(lanes, mask, facts, false);
}

CellRef encode_str_block_of_taken_views(std::span<const StrView> lanes, BlockMask mask,
                                        const StrViewBlockFacts& facts) {
  const size_t n = lanes.size();
  if (n == 0 || n > BLOCK_LANES) stop_assert(ASSERT_NONEMPTY_LANES);
  return encode_views_with_facts(lanes, normalize_block_mask(mask, n), facts, true);
}

CellRef new_taken_views_cell(uint64_t lanes) {
  if (lanes == 0 || lanes > BLOCK_LANES) stop_assert(ASSERT_NONEMPTY_LANES);
  return new_cell_with_uncleared_payload(Kind::Str, Encoding::Views, lanes, lanes * VIEW_BYTES, std::nullopt);
}

CellRef finish_taken_views_cell(CellRef cell, BlockMask mask, const StrViewBlockFacts& facts) {
  const uint64_t n = cell->lanes;
  mask = normalize_block_mask(mask, n);
  if (!mask && !facts.any_long && stays_views(facts)) {
    cell->inline_words[0] = 0;  // no long-string area
    return cell;
  }
  const std::span<const StrView> lanes(reinterpret_cast<const StrView*>(cell->payload), n);
  return encode_views_with_facts(lanes, mask, facts, true);
}

// --- Dictionary encoders ------------------------------------------------------------------------

uint64_t dict_str_hash(std::string_view text) {
  constexpr uint64_t K = 0x9e3779b97f4a7c15ULL;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t length = text.size();
  uint64_t h = (static_cast<uint64_t>(length) * K) ^ 0x243f6a8885a308d3ULL;
  size_t offset = 0;
  for (; offset + 8 <= length; offset += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + offset, sizeof(word));
    h = (h ^ word) * K;
    h ^= h >> 29;
  }
  if (offset < length) {
    uint64_t tail = 0;
    std::memcpy(&tail, bytes + offset, length - offset);
    h = (h ^ tail) * K;
  }
  uint64_t f = (h ^ (h >> 33)) * 0xff51afd7ed558ccdULL;
  return f ^ (f >> 29);
}

CellRef encode_str_dict(std::span<const std::string_view> distinct, std::span<const uint8_t> codes, BlockMask mask) {
  if (distinct.empty() || distinct.size() > BYTE_CODE_ENTRIES) stop_assert(ASSERT_DISTINCT);
  if (codes.empty() || codes.size() > BLOCK_LANES) stop_assert(ASSERT_CODES);
  mask = normalize_block_mask(mask, codes.size());
  CellRef child = make_dictionary_child(distinct);
  CellRef cell = make_byte_code_dict(codes, mask, distinct.size());
  attach_child(cell.get(), std::move(child));
  return cell;
}

CellRef encode_str_dict_hashed(std::span<const std::string_view> lanes, BlockMask mask) {
  if (lanes.empty() || lanes.size() > BLOCK_LANES) stop_assert(ASSERT_NONEMPTY_LANES);
  const size_t n = lanes.size();
  mask = normalize_block_mask(mask, n);

  DistinctIndex index(n);
  BlockVector<uint32_t> codes(n, 0);
  uint64_t valid_bytes = 0;
  for (size_t lane = 0; lane < n; ++lane) {
    if (!block_lane_valid(mask, lane)) continue;
    valid_bytes += lanes[lane].size();
    codes[lane] = index.code_of(lanes[lane]);
  }
  BlockVector<std::string_view>& distinct = index.distinct();
  // A block without a valid lane has the one empty string as its dictionary, and never passes the
  // size test below.
  if (distinct.empty()) distinct.push_back(std::string_view());

  const bool wide_codes = distinct.size() > BYTE_CODE_ENTRIES;
  uint64_t dictionary_bytes = 0;
  for (std::string_view value : distinct) dictionary_bytes += value.size();
  const uint64_t code_bytes = wide_codes ? 2 * n : n;
  if (dictionary_bytes + code_bytes >= valid_bytes) return {};

  CellRef child = make_dictionary_child(distinct);
  CellRef cell = new_cell_with_payload(Kind::Str, Encoding::Dict, n, code_bytes, mask);
  for (size_t lane = 0; lane < n; ++lane) {
    if (wide_codes) {
      const auto code = static_cast<uint16_t>(codes[lane]);
      std::memcpy(cell->payload + 2 * lane, &code, sizeof(code));
    } else {
      cell->payload[lane] = static_cast<uint8_t>(codes[lane]);
    }
  }
  attach_child(cell.get(), std::move(child));
  return cell;
}

uint8_t global_dict_code_width_for(uint64_t entries) {
  if (entries <= 256) return 1;
  if (entries <= 65536) return 2;
  return 4;
}

CellRef encode_str_global_dict(std::span<const uint32_t> codes, BlockMask mask, uint64_t dictionary_entries) {
  if (codes.empty() || codes.size() > BLOCK_LANES) stop_assert(ASSERT_CODES);
  const size_t n = codes.size();
  const uint8_t width = global_dict_code_width_for(dictionary_entries);
  // Cutting a code to the width would silently name another entry.
  if (!mask) {
    if (largest_u32_lane(codes) >= dictionary_entries) stop_assert(ASSERT_CODE_IN_DICTIONARY);
  } else {
    for (size_t lane = 0; lane < n; ++lane) {
      if (codes[lane] >= dictionary_entries && block_lane_valid(mask, lane)) stop_assert(ASSERT_CODE_IN_DICTIONARY);
    }
  }
  // The mask is not normalised here: a given mask goes on the cell as it is. Every byte of the
  // codes is written below, one loop per width.
  CellRef cell = new_cell_with_uncleared_payload(Kind::Str, Encoding::GlobalDict, n, n * width, mask);
  uint8_t* out = cell->payload;
  const auto narrow = [&]<class Code>() {
    for (size_t lane = 0; lane < n; ++lane) {
      const auto code = static_cast<Code>(codes[lane]);
      std::memcpy(out + sizeof(Code) * lane, &code, sizeof(Code));
    }
  };
  if (width == 1) {
    narrow.template operator()<uint8_t>();
  } else if (width == 2) {
    narrow.template operator()<uint16_t>();
  } else {
    narrow.template operator()<uint32_t>();
  }
  cell->inline_words[1] = width;
  return cell;
}

void encode_str_dict_codes(Cell* dictionary, BlockVector<uint8_t>& pending_codes, std::span<uint8_t> pending_mask,
                           bool& recording_validity, BlockList& list) {
  if (pending_codes.empty()) return;
  if (pending_codes.size() > BLOCK_LANES) stop_assert(ASSERT_CODES);
  if (dictionary->lanes > BYTE_CODE_ENTRIES) stop_assert(ASSERT_BYTE_CODES_DICTIONARY);
  BlockMask mask;
  if (recording_validity) mask = normalize_block_mask(std::span<const uint8_t>(pending_mask), pending_codes.size());
  CellRef cell = make_byte_code_dict(pending_codes, mask, dictionary->lanes);
  attach_child(cell.get(), CellRef::share(dictionary));
  push_block_cell(list, std::move(cell));
  pending_codes.clear();
  std::fill(pending_mask.begin(), pending_mask.end(), uint8_t{0});
  recording_validity = false;
}

}  // namespace tarvik
