/*
 * Turns the stored forms of a Str block into owned strings, builder rows or arena-backed views.
 * Low-level readers check lengths and offsets against the cell's payload and hand back borrowed
 * bytes; leaf_into_str copies these into one string per lane and settles the mask alongside.
 * Dictionaries and one-row cells call back into leaf_into_str for their own strings, so decoding
 * is recursive. The recode and view-building functions instead run leaf_str_visit with a target
 * object that holds references to the caller's arrays, which must outlive the visit.
 */
#include "strleaf.h"

#include <limits>

#include "builder.h"
#include "mask.h"

namespace tarvik {
namespace {

constexpr std::string_view LEAF_INTO_STR = "leaf_into_str";

}  // namespace

bool str_contains_bytes(std::string_view text, std::string_view pattern) noexcept {
  // Both early returns together mean memmem sees only non-empty ranges, so the null data pointer
  // of an empty view is not passed to it.
  if (pattern.empty()) return true;
  if (pattern.size() > text.size()) return false;
  return memmem(text.data(), text.size(), pattern.data(), pattern.size()) != nullptr;
}

// --- Layout reads of Str cells ------------------------------------------------------------------

void check_masked_lanes(uint64_t lanes) {
  // The report names the mask byte the last lane would need: 1025 lanes would need byte 128. The
  // subtraction cannot wrap, because lanes is above zero once the test holds.
  if (lanes > BLOCK_LANES) stop_index_out_of_bounds((lanes - 1) / 8, MASK_BYTES);
}

std::string_view constant_str_bytes(const Cell* cell) {
  const uint64_t length = cell->inline_words[0];
  const uint64_t own = own_payload_len(cell);
  if (length > own) stop_slice_end(length, own);
  // An empty string comes back with a null data pointer, so a consumer that gives null a meaning
  // of its own has to substitute an empty literal, as CharLenTarget and ExtractTarget do.
  if (length == 0) return {};
  return {reinterpret_cast<const char*>(cell->payload), static_cast<size_t>(length)};
}

StoredViews::StoredViews(const Cell* cell, uint64_t lanes) {
  const uint64_t own = own_payload_len(cell);
  const uint64_t area = cell->inline_words[0];
  uint64_t views = 0;
  // The order of the tests matters: own - views is computed only after views <= own is known, so
  // it cannot wrap. With 3 lanes, an area of 20 and a payload of 68, views is 48 and the remaining
  // 20 bytes just suffice.
  if (__builtin_mul_overflow(lanes, uint64_t{16}, &views) || views > own || area > own - views) {
    stop_slice_end(views > own ? views : views + area, own);
  }
  views_ = cell->payload;
  view_bytes_ = views;
  area_ = cell->payload + views;
  area_bytes_ = area;
}

std::string_view StoredViews::lane(uint64_t j) const {
  const uint64_t start = 16 * j;
  if (j >= view_bytes_ / 16) stop_slice_end(start + 16, view_bytes_);
  const uint8_t* view = views_ + start;
  // A stored view starts with a 4-byte length. A short string follows directly at byte 4; a long
  // one keeps an 8-byte offset into the area at byte 8.
  const uint32_t length = load_field<uint32_t>(view);
  if (length <= STR_VIEW_INLINE_MAX) return {reinterpret_cast<const char*>(view + 4), length};
  const uint64_t offset = load_field<uint64_t>(view + 8);
  // Subtracting from the area size, after the offset is known to lie within it, avoids a sum that
  // could wrap for a damaged offset.
  if (offset > area_bytes_ || length > area_bytes_ - offset) stop_slice_end(offset + length, area_bytes_);
  return {reinterpret_cast<const char*>(area_ + offset), length};
}

StrView StoredViews::view(uint64_t j) const {
  if (j >= view_bytes_ / 16) stop_slice_end(16 * j + 16, view_bytes_);
  const uint8_t* stored = views_ + 16 * j;
  const uint64_t head = load_field<uint64_t>(stored);
  // The low half of the first word is the length. A long string goes through lane(), which checks
  // its offset, and the new view is made from the bytes found there, not from the stored offset.
  if (static_cast<uint32_t>(head) > STR_VIEW_INLINE_MAX) return make_str_view(lane(j));
  return inline_str_view_of_words(head, load_field<uint64_t>(stored + 8));
}

// --- Helpers of the visit -----------------------------------------------------------------------

namespace strleaf_detail {

namespace {
// The mask of a one-row cell broadcast over a block: lane 0's validity holds for every lane.
bool broadcast_row_validity(bool valid, BlockVector<uint8_t>& scratch) {
  scratch.assign(MASK_BYTES, valid ? 0xFF : 0x00);
  // With a valid lane 0 the mask is all ones, so answering false lets the visit skip its per-lane
  // tests.
  return !valid;
}
}  // namespace

bool read_text_constant(const Cell* cell, BlockVector<uint8_t>& scratch, BlockString& holder,
                        std::string_view& bytes) {
  if (encoding_from_byte(static_cast<uint8_t>(cell->encoding)) == Encoding::Constant) {
    // The bytes are borrowed from the payload here and holder stays untouched; in the other case
    // below they point into holder, which the caller must therefore keep alive as long as bytes.
    bytes = constant_str_bytes(cell);
    const bool masked = fill_leaf_mask(Leaf::str_constant(cell), scratch);
    if (!masked || cell->lanes != 1) return masked;
    // A one-row cell's mask means something only for lane 0.
    return broadcast_row_validity(mask_bit(scratch.data(), 0), scratch);
  }
  // A broadcast one-row column refers to its own cell, which need not be a Constant: its string is
  // lane 0 as its encoding stores it, and that lane's validity holds for every lane.
  if (cell->lanes == 0) stop_index_out_of_bounds(0, 0);
  // A separate mask is decoded here because scratch is then overwritten with lane 0's bit spread
  // over the whole block.
  OwnedStrings strings;
  BlockVector<uint8_t> mask;
  leaf_into_str(Leaf::of_cell(cell), cell->lanes, strings, mask);
  // The move comes before the view is taken: strings dies on return, and a short string's
  // characters may sit inside the string object itself.
  holder = std::move(strings[0]);
  bytes = holder;
  return broadcast_row_validity(mask_bit(mask.data(), 0), scratch);
}

void decode_dict(const Cell* cell, uint64_t lanes, DecodedDict& dict) {
  dict.code_width = dict_code_width(cell);
  // The codes stay borrowed from the cell's payload, while the entries and their mask are owned by
  // dict. The individual codes are not checked here; each user compares a code with strings.size()
  // before indexing.
  dict.codes = payload_span_checked(cell, lanes * dict.code_width);
  const Cell* child = inline_child(cell);
  dict.has_nulls = leaf_into_str(Leaf::of_cell(child), child->lanes, dict.strings, dict.mask);
}

GlobalCodes read_global_codes(const Cell* cell, uint64_t lanes) {
  Cell* child = inline_child(cell);
  // The child is tested before it is used to look up the cached views.
  if (child == nullptr) stop(GLOBAL_DICT_UNLOADED);
  const size_t width = global_dict_code_width(cell);
  const uint8_t* codes = payload_span_checked(cell, lanes * width);
  return {get_cached_str_views(child), codes, width};
}

}  // namespace strleaf_detail

// --- Owned strings ------------------------------------------------------------------------------

template <class Code>
bool collect_strings_from_codes(OwnedStrings& values, const uint8_t* codes, uint64_t count,
                                const StrViews& dictionary, std::span<uint8_t> mask) {
  check_masked_lanes(count);
  // Strings are appended after whatever values already holds, while codes and mask are indexed
  // from lane 0.
  values.reserve(values.size() + count);
  bool null_entry = false;
  for (uint64_t lane = 0; lane < count; ++lane) {
    if (!mask_bit(mask.data(), lane)) {
      // The code under a null lane is not read, so it may hold a value past the dictionary without
      // causing a stop.
      values.emplace_back();
      continue;
    }
    const Code code = load_field<Code>(codes + lane * sizeof(Code));
    const std::optional<std::string_view> entry = strleaf_detail::dictionary_entry(dictionary, code);
    if (entry) {
      values.emplace_back(*entry);
    } else {
      // For codes 2, 0, 2 with entry 2 null and every lane valid at first, lanes 0 and 2 lose
      // their bits and the call answers true.
      set_null(mask, lane);
      null_entry = true;
      values.emplace_back();
    }
  }
  return null_entry;
}

// The template's body lives here, so the header's three function pointers rely on these
// instantiations. Another code type needs its own line.
template bool collect_strings_from_codes<uint8_t>(OwnedStrings&, const uint8_t*, uint64_t, const StrViews&,
                                                  std::span<uint8_t>);
template bool collect_strings_from_codes<uint16_t>(OwnedStrings&, const uint8_t*, uint64_t, const StrViews&,
                                                   std::span<uint8_t>);
template bool collect_strings_from_codes<uint32_t>(OwnedStrings&, const uint8_t*, uint64_t, const StrViews&,
                                                   std::span<uint8_t>);

void unpack_sym8for_into_str(std::span<const uint8_t> packed, uint32_t width, uint64_t count, Sym8OwnedStep& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

bool leaf_into_str(const Leaf& leaf, uint64_t lanes, OwnedStrings& values, BlockVector<uint8_t>& mask) {
  // Clearing first makes string k belong to lane k, which the dictionary lookups by code depend
  // on.
  values.clear();
  if (leaf.tag == LeafTag::Null) {
    fill_leaf_mask(leaf, mask);
    values.resize(lanes);
    return true;
  }
  if (leaf.tag != LeafTag::Cell && leaf.tag != LeafTag::StrConstant) stop_kind_mismatch(LEAF_INTO_STR);
  const Cell* cell = leaf.cell();

  if (leaf.tag == LeafTag::StrConstant) {
    BlockString holder;
    std::string_view bytes;
    const bool has_nulls = strleaf_detail::read_text_constant(cell, mask, holder, bytes);
    // The bytes are copied into a fresh string while holder is still alive, then repeated for
    // every lane, null lanes included.
    extend_with_repeated_string(values, lanes, BlockString(bytes));
    return has_nulls;
  }

  bool has_nulls = fill_leaf_mask(leaf, mask);
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  // The mask has to cover the lanes that will be walked, and a Sym8For cell is walked over its own
  // lane count, not the one passed in.
  if (has_nulls) check_masked_lanes(encoding == Encoding::Sym8For ? cell->lanes : lanes);
  switch (encoding) {
    case Encoding::Constant:
      extend_with_repeated_string(values, lanes, BlockString(constant_str_bytes(cell)));
      break;
    case Encoding::Dict: {
      // Checked even without nulls in the cell, since the loop below reads a mask bit for every
      // lane.
      check_masked_lanes(lanes);
      strleaf_detail::DecodedDict dict;
      strleaf_detail::decode_dict(cell, lanes, dict);
      values.reserve(lanes);
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if (!mask_bit(mask.data(), lane)) {
          values.emplace_back();
          continue;
        }
        const uint32_t code = load_code(dict.codes, dict.code_width, lane);
        if (code >= dict.strings.size()) stop_index_out_of_bounds(code, dict.strings.size());
        // The code is known to be in range by now, so it can index the entry mask. With entries
        // "a" and null, codes 1, 0 clear lane 0's bit and raise has_nulls even if the cell itself
        // had no nulls.
        if (dict.has_nulls && !mask_bit(dict.mask.data(), code)) {
          set_null(mask, lane);
          has_nulls = true;
          values.emplace_back();
        } else {
          // Copied and not moved, because several lanes may name the same entry.
          values.push_back(dict.strings[code]);
        }
      }
      break;
    }
    case Encoding::Sym8: {
      const uint8_t* words = payload_span_checked(cell, lanes * sizeof(uint64_t));
      values.reserve(lanes);
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        const uint64_t word = load_field<uint64_t>(words + lane * sizeof(uint64_t));
        char bytes[8];
        values.emplace_back(bytes, short_str_of_word(word, bytes));
      }
      break;
    }
    case Encoding::Views: {
      const StoredViews views(cell, lanes);
      values.reserve(lanes);
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        // A null lane's stored view is skipped, so its length and offset are never checked or
        // followed.
        if (has_nulls && !mask_bit(mask.data(), lane)) {
          values.emplace_back();
        } else {
          values.emplace_back(views.lane(lane));
        }
      }
      break;
    }
    case Encoding::GlobalDict: {
      const strleaf_detail::GlobalCodes global = strleaf_detail::read_global_codes(cell, lanes);
      // Any width other than 1 or 2 is read as 4 bytes, the same rule as in load_code.
      const auto collect = global.code_width == 1   ? collect_strings_from_codes_u8
                           : global.code_width == 2 ? collect_strings_from_codes_u16
                                                    : collect_strings_from_codes_u32;
      // The result can only raise has_nulls: nulls already in the cell's mask must still be
      // reported when no entry is null.
      if (collect(values, global.codes, lanes, *global.dictionary, mask)) has_nulls = true;
      break;
    }
    case Encoding::Sym8For: {
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      values.reserve(cell->lanes);
      // The step counts through this variable during the walk, and values ends up with cell->lanes
      // strings whatever lanes says.
      uint64_t appended = 0;
      Sym8OwnedStep step{values, appended, frame.base};
      walk_sym8for(frame.packed, frame.width, cell->lanes, step, &unpack_sym8for_into_str);
      break;
    }
    default:
      stop_not_implemented(LEAF_INTO_STR, encoding);
  }
  return has_nulls;
}

// --- Recoding and view-building visits ----------------------------------------------------------

void StrMapTarget::value(uint64_t, std::string_view bytes) {
  // Owned here, so the mapped string goes back to the allocator also when the push stops.
  const BlockString mapped = map(bytes);
  push_str(builder, mapped.data(), mapped.size());
}

void StrMapTarget::null(uint64_t) { push_str_null(builder); }

void push_sym8_lane_mapped(Sym8LaneEnv<StrMapTarget>& env, uint64_t lane, uint64_t word) {
  Sym8ValidHead<StrMapTarget>::consume(env, lane, word);
}

// leaf_str_visit reaches this through the sym8for_walker specialization for StrMapTarget, so a
// Sym8For leaf being recoded is unpacked by this one named function.
void unpack_sym8for_mapped(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           Sym8VisitStep<StrMapTarget>& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

void push_sym8_lane_into_views(Sym8LaneEnv<SpanArena>& env, uint64_t lane, uint64_t word) {
  Sym8ValidHead<SpanArena>::consume(env, lane, word);
}

void unpack_sym8for_into_views(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                               Sym8VisitStep<SpanArena>& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

void push_sym8_lane_selected(Sym8LaneEnv<StrSelectTarget>& env, uint64_t lane, uint64_t word) {
  Sym8ValidHead<StrSelectTarget>::consume(env, lane, word);
}

void unpack_sym8for_selected(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                             Sym8VisitStep<StrSelectTarget>& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

// Rows enter the builder in lane order, so lanes "a", null, "b" under an upper-casing map give
// "A", null, "B". The mask scratch is local because the result carries its own nulls.
KernelResult<CellRef> leaf_str_visit_recode(const StrMapFn& map, const Leaf& leaf, uint64_t lanes) {
  StrBuilder builder = new_str_builder();
  BlockVector<uint8_t> scratch;
  StrMapTarget target{builder, map};
  leaf_str_visit(leaf, lanes, scratch, target);
  return std::move(builder).build();
}

void leaf_str_visit_into_views(StrViews& out, const Leaf& leaf, uint64_t lanes, BlockVector<uint8_t>& scratch) {
  // Views are made only once the arena stops growing.
  BlockVector<StrSpan> spans;
  spans.reserve(lanes);
  // The arena is shared so that it can outlive this call: the views made below may point into it,
  // and out takes over the reference at the end.
  auto arena = std::allocate_shared<BlockVector<uint8_t>>(BlockAllocator<BlockVector<uint8_t>>());
  SpanArena target{*arena, spans};
  leaf_str_visit(leaf, lanes, scratch, target);

  // Read after the visit, since each append may have moved the arena's bytes.
  const char* base = reinterpret_cast<const char*>(arena->data());
  const uint64_t arena_length = arena->size();
  out.views.reserve(out.views.size() + spans.size());
  out.validity.reserve(out.validity.size() + spans.size());
  for (const StrSpan& span : spans) {
    // Lanes "ab", null and "" record {0, 2, 1}, {0, 0, 0} and {2, 0, 1}; only the valid flag tells
    // the null from the empty string.
    if (span.valid == 0) {
      out.push_null();
      continue;
    }
    // Widening the offset first keeps the sum of two 32-bit values from wrapping before it is
    // compared.
    if (uint64_t{span.offset} + span.length > arena_length) stop_slice_end(uint64_t{span.offset} + span.length, arena_length);
    out.push(make_str_view(std::string_view(base + span.offset, span.length)), 1);
  }
  // Moving the pointer leaves the arena's bytes where they are, so the views just pushed stay
  // valid.
  out.keep_arena(std::move(arena));
}

}  // namespace tarvik
