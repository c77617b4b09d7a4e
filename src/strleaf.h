// String leaves: one Str block (a stored cell, a text constant or an all-null stretch) read as owned
// strings (leaf_into_str), or walked lane by lane with a consumer that gets borrowed bytes
// (leaf_str_visit, instantiated once per consumer); and the visits that recode a block's strings
// and that copy them into view arenas. Kernels, writers, sinks and the string views read Str
// blocks through these.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "alloc.h"
#include "bitpack.h"
#include "blockpool.h"
#include "builder.h"
#include "decode.h"
#include "error.h"
#include "regex.h"
#include "scratch.h"
#include "strviews.h"
#include "sym8_lane.h"
#include "utf8.h"

namespace tarvik {

// Stop text of a GlobalDict cell whose dictionary was never attached.
inline constexpr const char* GLOBAL_DICT_UNLOADED = "a loaded GlobalDict cell has its child";

using OwnedStrings = BlockVector<BlockString>;

// Whether `pattern` occurs in `text` as a run of bytes, compared exactly: the empty pattern occurs
// in every text, a pattern longer than the text never. Nothing is prepared from the pattern, so
// every call pays one search.
bool str_contains_bytes(std::string_view text, std::string_view pattern) noexcept;

// --- Layout reads of Str cells ------------------------------------------------------------------
//
// Every offset, length and code read from a stored cell is checked against the payload it lies in,
// so a damaged cell stops with an index or range report instead of being read out of bounds.

// The bytes of a Str Constant cell: its first inline-word-0 payload bytes.
std::string_view constant_str_bytes(const Cell* cell);

// The 16-byte views and the long-string area of a stored Views cell of n lanes.
class StoredViews {
 public:
  StoredViews(const Cell* cell, uint64_t lanes);
  // The string of lane j, pointing into the payload.
  std::string_view lane(uint64_t j) const;
  // The in-memory view of lane j: a short string's stored view as it stands, with any bytes past
  // its length cleared; a long one's made from its bytes in the payload.
  StrView view(uint64_t j) const;

 private:
  const uint8_t* views_;
  uint64_t view_bytes_;  // bytes of the view array inside the payload
  const uint8_t* area_;
  uint64_t area_bytes_;
};

// The little-endian code of a lane (code width 1, 2 or 4 bytes).
inline uint32_t load_code(const uint8_t* codes, size_t width, uint64_t lane) noexcept {
  if (width == 1) return codes[lane];
  if (width == 2) return load_field<uint16_t>(codes + 2 * lane);
  return load_field<uint32_t>(codes + 4 * lane);
}

// The mask of a leaf whose cell has one covers at most a block.
void check_masked_lanes(uint64_t lanes);

inline bool mask_bit(const uint8_t* mask, uint64_t lane) noexcept { return (mask[lane / 8] >> (lane % 8)) & 1; }

// --- Owned strings ------------------------------------------------------------------------------

// Tags 0, 4 and 6; cells in Constant, Dict, Sym8, Views, GlobalDict and Sym8For. Writes one owned
// string per lane (a Sym8For cell: per lane of the cell) and the mask. A lane whose code names a
// null dictionary entry (Dict or GlobalDict) is null: its mask bit is cleared and the call answers
// true. What a null lane's string holds is not part of the contract.
bool leaf_into_str(const Leaf& leaf, uint64_t lanes, OwnedStrings& values, BlockVector<uint8_t>& mask);

// Appends one string per code, looked up in a dictionary's views. Lanes whose mask bit is clear are
// not looked up (they get an empty string); a lane whose entry is null gets an empty string and its
// bit cleared. Answers whether any entry was null. A code past the dictionary stops.
template <class Code>
bool collect_strings_from_codes(OwnedStrings& values, const uint8_t* codes, uint64_t count,
                                const StrViews& dictionary, std::span<uint8_t> mask);
inline constexpr auto* collect_strings_from_codes_u8 = &collect_strings_from_codes<uint8_t>;
inline constexpr auto* collect_strings_from_codes_u16 = &collect_strings_from_codes<uint16_t>;
inline constexpr auto* collect_strings_from_codes_u32 = &collect_strings_from_codes<uint32_t>;

// The owned-strings walk of a Sym8For leaf: every lane, null or not, appends the string of its word
// to the array (the leaf's mask tells the caller which are null), so lane k of the leaf is the
// array's k-th new string. The lane counter counts the strings appended.
// One call per lane with everything it does expanded inside: the unpacking loop's body is too large
// for the compiler to take the string and array growth into it, and calling them piecemeal costs more.
[[gnu::noinline, gnu::flatten]] inline void push_sym8_lane_owned(OwnedStrings& values, uint64_t, uint64_t word) {
  const Sym8Bytes bytes = sym8_to_bytes(word);
  values.emplace_back(bytes.bytes, bytes.length);
}
using Sym8OwnedStep = Sym8LaneStep<OwnedStrings, &push_sym8_lane_owned>;
// Widths 1 to 64; `packed` holds exactly ceil(count * width / 8) bytes.
void unpack_sym8for_into_str(std::span<const uint8_t> packed, uint32_t width, uint64_t count, Sym8OwnedStep& step);

// --- The string-leaf visit ----------------------------------------------------------------------
//
// leaf_str_visit(leaf, n, scratch, consumer) hands every lane of a Str leaf to the consumer, in lane
// order, exactly once: consumer.value(lane, bytes) with borrowed bytes that live only for the call,
// or consumer.null(lane). Tag 6 gives n nulls; tags 0 and 4 copy the leaf's mask into `scratch`
// first and, when it came from the cell, test each lane's bit before reading anything else of it.
// A Sym8For cell delivers the cell's own lanes. Only a Dict cell's dictionary is decoded into owned
// strings, once per visit; a GlobalDict dictionary comes from the thread's view cache.

template <class Consumer>
concept StrLaneConsumer = requires(Consumer& consumer, uint64_t lane, std::string_view bytes) {
  consumer.value(lane, bytes);
  consumer.null(lane);
};

// The Sym8For walk of a visit: the validity head over the consumer's null and value, with the copy
// of the unpacking loop that the consumer's type names (sym8for_walker), one instance per consumer.
template <class Consumer>
using Sym8VisitStep = Sym8LaneStep<Sym8LaneEnv<Consumer>, &Sym8ValidHead<Consumer>::consume>;

template <class Consumer>
void unpack_sym8for_visit(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                          Sym8VisitStep<Consumer>& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

// The walker of a consumer's Sym8For leaves of width 1 to 64; the recode and view-arena consumers
// have named ones below.
template <class Consumer>
inline constexpr auto sym8for_walker = &unpack_sym8for_visit<Consumer>;

// --- Recoding and view-building consumers -------------------------------------------------------

// A map from a borrowed string to a new owned string, as the recode kernel passes it: a reference to
// its data and its call operation.
struct StrMapFn {
  const void* data;
  BlockString (*call)(const void* data, std::string_view bytes);

  BlockString operator()(std::string_view bytes) const { return call(data, bytes); }
};

// Recoding into a builder: a null lane stays null and is never mapped; a valid lane's bytes go
// through the map and the mapped string is appended. The mapped string is released on every way
// out of the lane, also when the append stops.
struct StrMapTarget {
  StrBuilder& builder;
  StrMapFn map;

  void value(uint64_t lane, std::string_view bytes);
  void null(uint64_t lane);
};
void push_sym8_lane_mapped(Sym8LaneEnv<StrMapTarget>& env, uint64_t lane, uint64_t word);
void unpack_sym8for_mapped(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           Sym8VisitStep<StrMapTarget>& step);
template <>
inline constexpr auto sym8for_walker<StrMapTarget> = &unpack_sym8for_mapped;

// Where one lane's bytes went in a block's arena: offset and length within it, and 1 for a valid
// lane (a null lane records {0, 0, 0}; a valid empty string has length 0 at the arena's length).
// Offsets fit 32 bits: a block's arena is filled from empty by at most BLOCK_LANES lanes.
struct StrSpan {
  uint32_t offset;
  uint32_t length;
  uint8_t valid;
};
static_assert(sizeof(StrSpan) == 12);

// Copying a block's strings into one arena, back to back in lane order, with one span per lane.
// Each action is one call per lane with the arrays' growth expanded inside it (as for owned strings).
struct SpanArena {
  BlockVector<uint8_t>& arena;
  BlockVector<StrSpan>& spans;

  [[gnu::noinline, gnu::flatten]] void value(uint64_t, std::string_view bytes) {
    const uint64_t offset = arena.size();
    if (bytes.size() > UINT32_MAX - offset) stop_assert(ARENA_32_BITS);
    arena.insert(arena.end(), bytes.begin(), bytes.end());
    spans.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes.size()), 1});
  }
  [[gnu::noinline, gnu::flatten]] void null(uint64_t) { spans.push_back({0, 0, 0}); }

  // Arena spans and view lengths are 32-bit; a block whose strings pass that would wrap them.
  static constexpr const char* ARENA_32_BITS = "arena length fits in 32 bits";
};
void push_sym8_lane_into_views(Sym8LaneEnv<SpanArena>& env, uint64_t lane, uint64_t word);
void unpack_sym8for_into_views(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                               Sym8VisitStep<SpanArena>& step);
template <>
inline constexpr auto sym8for_walker<SpanArena> = &unpack_sym8for_into_views;

// --- Per-lane string consumers ------------------------------------------------------------------
//
// The small per-lane steps of the string kernels: the character count (str_len), the pattern
// extract (str_extract) and the null fill of one string (fill_null), each a target of the visit.
// Their Sym8For lane steps and walkers, named below, are the validity head and the unpacking loop
// instantiated with the target; the distinct-string set's target sits beside the set (exec/keys). On a Sym8For or Sym8 leaf none of them builds a string per lane: the bytes live in
// an 8-byte buffer on the stack, or the count is read off the word itself.

// The character count of the string a Sym8 word holds: its length runs to the last non-zero byte
// (0 for the word 0), and the zero bytes below the string never continue a sequence, so the
// continuation bits of the whole word are those of the string. No loop and no branch per byte.
inline uint64_t sym8_char_count(uint64_t word) noexcept {
  const uint64_t length = word == 0 ? 0 : 8 - static_cast<uint64_t>(std::countr_zero(word)) / 8;
  return length - static_cast<uint64_t>(std::popcount(utf8_continuation_bits(word)));
}

// Appends the character count of the string at (bytes, length), or a null when `bytes` is absent
// (a present pointer with length 0 counts 0).
inline void push_str_char_len(IntBuilder& builder, const char* bytes, size_t length) {
  if (bytes == nullptr) {
    push_int_null(builder);
    return;
  }
  push_int(builder, static_cast<int64_t>(utf8_char_count(std::string_view(bytes, length))));
}

// str_len's target: a count per valid lane, a null per null lane.
struct CharLenTarget {
  IntBuilder& builder;

  void value(uint64_t, std::string_view bytes) { push_str_char_len(builder, bytes.data() ? bytes.data() : "", bytes.size()); }
  void word_value(uint64_t, uint64_t word) { push_int(builder, static_cast<int64_t>(sym8_char_count(word))); }
  void null(uint64_t) { push_int_null(builder); }
};
inline constexpr auto push_sym8_lane_char_len = &Sym8ValidHead<CharLenTarget>::consume;
inline constexpr auto unpack_sym8for_char_len = sym8for_walker<CharLenTarget>;

// str_extract's target: a valid lane is searched with the pattern through the thread's cache of
// matchers and gives the span it finds (the empty span gives the empty string), or a null when
// nothing matches; a null lane gives a null. The capture slot belongs to the kernel call.
struct ExtractTarget {
  StrBuilder& builder;
  const CompiledPattern& pattern;
  CaptureSlot& slot;

  void value(uint64_t, std::string_view bytes) {
    // The matcher tells an empty match from no match by its data pointer, so it never gets a null one.
    const std::optional<std::string_view> span =
        match_cached_pattern(pattern, bytes.data() ? bytes : std::string_view("", 0), slot);
    if (span) {
      push_str(builder, span->data(), span->size());
    } else {
      push_str_null(builder);
    }
  }
  void null(uint64_t) { push_str_null(builder); }
};
inline constexpr auto push_sym8_lane_regex_extract = &Sym8ValidHead<ExtractTarget>::consume;
inline constexpr auto unpack_sym8for_regex_extract = sym8for_walker<ExtractTarget>;

// Every lane into a Str builder: the string of a valid lane, a null for a null one.
struct StrBuilderTarget {
  StrBuilder& builder;

  void value(uint64_t, std::string_view bytes) { push_str(builder, bytes.data(), bytes.size()); }
  void null(uint64_t) { push_str_null(builder); }
};

// fill_null's target for one fill string: a null lane takes the fill, a valid lane its own string.
struct FillTarget {
  StrBuilder& builder;
  std::string_view fill;

  void value(uint64_t, std::string_view bytes) { push_str(builder, bytes.data(), bytes.size()); }
  void null(uint64_t) { push_str(builder, fill.data(), fill.size()); }
};
// The fill walk's step takes a lane's unpacked offset: it adds the frame base, reads the validity
// bit of its own lane counter and advances that counter after every lane, valid or not.
using Sym8FillStep = Sym8VisitStep<FillTarget>;
inline void push_sym8for_lane_or_fill(Sym8FillStep& step, uint64_t offset) { step(offset); }
inline constexpr auto unpack_sym8for_or_fill = sym8for_walker<FillTarget>;

// Copying chosen lanes into a builder: the lanes in [first, end) whose keep byte is set (every lane
// of the range when `keep` is null), as their strings or as nulls. Concat copies row ranges of its
// pieces with it, the filter the lanes its mask keeps.
struct StrSelectTarget {
  StrBuilder& builder;
  uint64_t first;
  uint64_t end;
  const uint8_t* keep;  // one byte per lane of the leaf, or null

  bool chosen(uint64_t lane) const noexcept {
    return lane >= first && lane < end && (keep == nullptr || keep[lane] != 0);
  }
  void value(uint64_t lane, std::string_view bytes) {
    if (chosen(lane)) builder.push(bytes);
  }
  void null(uint64_t lane) {
    if (chosen(lane)) builder.push_null();
  }
};
void push_sym8_lane_selected(Sym8LaneEnv<StrSelectTarget>& env, uint64_t lane, uint64_t word);
void unpack_sym8for_selected(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                             Sym8VisitStep<StrSelectTarget>& step);
template <>
inline constexpr auto sym8for_walker<StrSelectTarget> = &unpack_sym8for_selected;

namespace strleaf_detail {

// Fills the scratch mask of a text-constant leaf and finds the string it repeats: the cell's own
// for a Constant; for a one-row cell of any other encoding (the cell of a broadcast one-row column)
// its lane 0, decoded by its encoding into `holder`. A one-row cell's lane 0 validity holds for
// every lane. Answers whether the mask came from the cell.
bool read_text_constant(const Cell* cell, BlockVector<uint8_t>& scratch, BlockString& holder,
                        std::string_view& bytes);

// Calls valid(lane) for every lane, or consumer.null(lane) for lanes the mask clears.
template <class Consumer, class Valid>
void for_each_lane(uint64_t lanes, bool mask_from_cell, const uint8_t* mask, Consumer& consumer, Valid&& valid) {
  if (!mask_from_cell) {
    for (uint64_t lane = 0; lane < lanes; ++lane) valid(lane);
    return;
  }
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    if (mask_bit(mask, lane)) {
      valid(lane);
    } else {
      consumer.null(lane);
    }
  }
}

// The decoded dictionary of a Dict cell, owned for one visit.
struct DecodedDict {
  OwnedStrings strings;
  BlockVector<uint8_t> mask;
  bool has_nulls;
  const uint8_t* codes;
  size_t code_width;
};
void decode_dict(const Cell* cell, uint64_t lanes, DecodedDict& dict);

// The dictionary and codes of a GlobalDict cell.
struct GlobalCodes {
  DictViewsHandle dictionary;
  const uint8_t* codes;
  size_t code_width;
};
GlobalCodes read_global_codes(const Cell* cell, uint64_t lanes);

// The string of a dictionary entry, or none when the entry is null. A code past the dictionary stops.
inline std::optional<std::string_view> dictionary_entry(const StrViews& dictionary, uint32_t code) {
  if (code >= dictionary.validity.size()) stop_index_out_of_bounds(code, dictionary.validity.size());
  if (dictionary.validity[code] != 1) return std::nullopt;
  if (code >= dictionary.views.size()) stop_index_out_of_bounds(code, dictionary.views.size());
  return dictionary.views[code].text();
}

}  // namespace strleaf_detail

template <class Consumer>
  requires StrLaneConsumer<Consumer>
void leaf_str_visit(const Leaf& leaf, uint64_t lanes, BlockVector<uint8_t>& scratch, Consumer& consumer) {
  using namespace strleaf_detail;
  constexpr std::string_view VISIT = "leaf_str_visit";
  if (leaf.tag == LeafTag::Null) {
    for (uint64_t lane = 0; lane < lanes; ++lane) consumer.null(lane);
    return;
  }
  if (leaf.tag != LeafTag::Cell && leaf.tag != LeafTag::StrConstant) stop_kind_mismatch(VISIT);
  const Cell* cell = leaf.cell();

  if (leaf.tag == LeafTag::StrConstant) {
    BlockString holder;
    std::string_view bytes;
    const bool from_cell = read_text_constant(cell, scratch, holder, bytes);
    if (from_cell) check_masked_lanes(lanes);
    for_each_lane(lanes, from_cell, scratch.data(), consumer, [&](uint64_t lane) { consumer.value(lane, bytes); });
    return;
  }

  const bool from_cell = fill_leaf_mask(leaf, scratch);
  const uint8_t* mask = scratch.data();
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  if (from_cell) check_masked_lanes(encoding == Encoding::Sym8For ? cell->lanes : lanes);
  switch (encoding) {
    case Encoding::Constant: {
      const std::string_view bytes = constant_str_bytes(cell);
      for_each_lane(lanes, from_cell, mask, consumer, [&](uint64_t lane) { consumer.value(lane, bytes); });
      return;
    }
    case Encoding::Dict: {
      DecodedDict dict;
      decode_dict(cell, lanes, dict);
      for_each_lane(lanes, from_cell, mask, consumer, [&](uint64_t lane) {
        const uint32_t code = load_code(dict.codes, dict.code_width, lane);
        if (code >= dict.strings.size()) stop_index_out_of_bounds(code, dict.strings.size());
        if (dict.has_nulls && !mask_bit(dict.mask.data(), code)) {
          consumer.null(lane);
        } else {
          consumer.value(lane, std::string_view(dict.strings[code]));
        }
      });
      return;
    }
    case Encoding::Sym8: {
      const uint8_t* words = payload_span_checked(cell, lanes * sizeof(uint64_t));
      for_each_lane(lanes, from_cell, mask, consumer, [&](uint64_t lane) {
        const uint64_t word = load_field<uint64_t>(words + lane * sizeof(uint64_t));
        if constexpr (Sym8WordTarget<Consumer>) {
          consumer.word_value(lane, word);
        } else {
          char bytes[8];
          consumer.value(lane, std::string_view(bytes, short_str_of_word(word, bytes)));
        }
      });
      return;
    }
    case Encoding::Views: {
      const StoredViews views(cell, lanes);
      for_each_lane(lanes, from_cell, mask, consumer, [&](uint64_t lane) { consumer.value(lane, views.lane(lane)); });
      return;
    }
    case Encoding::GlobalDict: {
      const GlobalCodes global = read_global_codes(cell, lanes);
      const StrViews& dictionary = *global.dictionary;
      for_each_lane(lanes, from_cell, mask, consumer, [&](uint64_t lane) {
        const std::optional<std::string_view> entry =
            dictionary_entry(dictionary, load_code(global.codes, global.code_width, lane));
        if (entry) {
          consumer.value(lane, *entry);
        } else {
          consumer.null(lane);
        }
      });
      return;
    }
    case Encoding::Sym8For: {
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      Sym8LaneEnv<Consumer> env{from_cell, scratch, consumer};
      uint64_t lane = 0;
      Sym8VisitStep<Consumer> step{env, lane, frame.base};
      walk_sym8for(frame.packed, frame.width, cell->lanes, step, sym8for_walker<Consumer>);
      return;
    }
    default:
      stop_not_implemented(VISIT, encoding);
  }
}

// Walks every row of a Str column (a leaf cell, a Constant cell or a Directory of leaves) through
// the string-leaf visit, block by block in row order, so that the consumer sees each row exactly
// once. The leaf's mask lives in one scratch array for the call.
template <class Consumer>
void visit_str_column(const Cell* column, Consumer& consumer) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  BlockVector<uint8_t> scratch;
  for (const Block& block : blocks) leaf_str_visit(leaf_of(block), block.lanes, scratch, consumer);
}

// --- Recoding and view-building visits ----------------------------------------------------------

// The block's strings mapped one valid lane at a time (nulls stay null), built into a new Str
// column with the string column builder. Never an error.
KernelResult<CellRef> leaf_str_visit_recode(const StrMapFn& map, const Leaf& leaf, uint64_t lanes);

// Copies every valid lane's bytes into one new arena and appends a view and a validity byte per
// visited lane to `out`, then the arena as one keep entry (also when nothing was copied). `scratch`
// receives the block's mask.
void leaf_str_visit_into_views(StrViews& out, const Leaf& leaf, uint64_t lanes, BlockVector<uint8_t>& scratch);

}  // namespace tarvik
