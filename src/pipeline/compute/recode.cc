/*
 * Replaces values of a block through a map of one of three kinds: text to text, integer to
 * integer, or integer to text. recode_on_vector picks the routine by map kind, and the lookup
 * helpers apply the order of replacement, then default, then, where input and output share a type,
 * the value itself. Text output is either written row by row through TextRows or coded through
 * Interner, which builds a new dictionary of distinct outputs. Null lanes stay null and are not
 * looked up, so a default does not fill them. A none from any routine means the block was not
 * taken.
 */
#include "pipeline/compute/recode.h"

#include <string_view>
#include <unordered_map>

#include "pipeline/compute/fill.h"
#include "pipeline/compute/isin.h"
#include "pipeline/compute/lanes.h"

namespace tarvik {

namespace {

bool integer_like(Kind kind) {
  return kind == Kind::Int || kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
}

// The output text of a valid input text: its replacement, else the default, else itself. The
// view points into the map or the input, both of which outlive the op.
std::string_view lookup_text(const RecodeMap& map, std::string_view text) {
  if (!map.text_to_text.empty()) {
    const auto found = map.text_to_text.find(text);
    if (found != map.text_to_text.end()) return found->second;
  }
  if (map.text_default) return *map.text_default;
  return text;
}

// With 3 mapped to 30 and no default, 3 gives 30 and 4 stays 4; with default 0, 4 gives 0.
int64_t lookup_int(const RecodeMap& map, int64_t value) {
  if (!map.int_to_int.empty()) {
    const auto found = map.int_to_int.find(value);
    if (found != map.int_to_int.end()) return found->second;
  }
  return map.int_default.value_or(value);
}

// An integer cannot stand for itself as text, so a value with no replacement needs the default,
// and its absence stops.
std::string_view lookup_int_text(const RecodeMap& map, int64_t value) {
  if (!map.int_to_text.empty()) {
    const auto found = map.int_to_text.find(value);
    if (found != map.int_to_text.end()) return found->second;
  }
  if (!map.text_default) stop_unreachable("an integer-to-text map has its default");
  return *map.text_default;
}

// Text rows appended to one arena, then turned into views.
struct TextRows {
  // Spans hold offsets into this arena rather than pointers, so they stay right when it grows and
  // moves.
  BlockVector<uint8_t> arena;
  BlockVector<TextSpan> spans;

  void push(std::string_view text) {
    // Taken before the bytes are added. Pushing "ab", "" and "c" gives spans 0-2, 2-2 and 2-3; the
    // empty text is marked Present, which sets it apart from a null.
    const uint64_t start = arena.size();
    arena.insert(arena.end(), text.begin(), text.end());
    spans.push_back({TextSpan::Present, start, arena.size()});
  }
  void push_null() { spans.push_back({}); }
  // Moves the arena out, so it is called once, after the last push.
  Vector finish() { return build_views_vector(std::move(arena), spans); }
};

// Distinct output texts, coded from 0 in order of first appearance. The texts it holds are views
// into the map or the operand.
struct Interner {
  // Keys borrow their bytes, so a text passed in must outlive the interner; one held in a reused
  // buffer would change under the map.
  std::unordered_map<std::string_view, uint32_t, KeyHash, std::equal_to<>> codes;
  TextRows texts;

  uint32_t code_of(std::string_view text) {
    // A new text gets the current count as its code, which is also its row in texts because both
    // grow together. "x", "y", "x" give 0, 1, 0.
    const auto [it, added] = codes.try_emplace(text, static_cast<uint32_t>(codes.size()));
    if (added) texts.push(text);
    return it->second;
  }
  // Hands the collected texts over, so no code_of may follow it.
  VectorRef dictionary() { return VectorRef(texts.finish()); }
};

std::optional<BlockVector<uint8_t>> copied_validity(const Vector& x) {
  if (!x.validity) return std::nullopt;
  return clone_bytes(*x.validity);
}

// A list, when there is one, must reach lane i; no range test is made here.
bool valid_lane(const Vector& x, uint64_t i) { return !x.validity || (*x.validity)[i] != 0; }

Vector str_const(ConstValue value, uint64_t n) { return Vector{ConstLanes{n, std::move(value)}, std::nullopt, Kind::Str}; }

// The text of an entry that a row needs, or none when the entry is null or has lost its bytes.
std::optional<std::string_view> entry_text(const StrViews& views, uint64_t entry) {
  return get_str_view(views, entry);
}

std::optional<Vector> recode_text(const Vector& x, const RecodeMap& map, uint64_t n) {
  if (const auto* constant = x.get_if<ConstLanes>()) {
    // Tested before the kind, so a null constant of any kind passes through with its kind
    // unchanged.
    if (constant->value.is_none()) return Vector{ConstLanes{n, ConstValue::none()}, std::nullopt, x.kind};
    if (constant->value.tag != ConstValue::Tag::Str || x.kind != Kind::Str) return std::nullopt;
    return str_const(ConstValue::of_str(lookup_text(map, *constant->value.text)), n);
  }
  if (x.kind != Kind::Str) return std::nullopt;
  if (const auto* form = x.get_if<ViewsLanes>()) {
    TextRows rows;
    for (uint64_t i = 0; i < n; ++i) {
      const std::optional<std::string_view> text = get_str_view(form->views, i);
      if (text) rows.push(lookup_text(map, *text));
      else rows.push_null();
    }
    return rows.finish();
  }
  if (const auto* form = x.get_if<Sym8Lanes>()) {
    TextRows rows;
    // One buffer serves all rows. A text with no replacement may still point into it, which is
    // fine because push copies the bytes before the next row overwrites them.
    char buffer[8];
    for (uint64_t i = 0; i < n; ++i) {
      if (!valid_lane(x, i)) {
        rows.push_null();
        continue;
      }
      const uint64_t word = sym8_word_at(*form, i);
      rows.push(lookup_text(map, sym8_word_text(word, buffer)));
    }
    return rows.finish();
  }
  const auto* form = x.get_if<DictStrLanes>();
  if (form == nullptr) return std::nullopt;
  const auto* entries = form->dictionary ? form->dictionary->get_if<ViewsLanes>() : nullptr;
  if (entries == nullptr) return std::nullopt;
  // A map with no replacements and no default changes nothing, so the dictionary and its cells are
  // shared and just the codes and validity are copied.
  if (map.text_to_text.empty() && !map.text_default) {
    return Vector{DictStrLanes{form->global_dict, form->local_dict, form->dictionary,
                               BlockVector<uint32_t>(form->codes.begin(), form->codes.end())},
                  copied_validity(x), Kind::Str};
  }
  // Only entries named by valid rows are read, so the work follows the number of rows, not the
  // size of the dictionary. The output is plain text rows without codes.
  if (form->global_dict) {
    TextRows rows;
    for (uint64_t i = 0; i < n; ++i) {
      if (!valid_lane(x, i)) {
        rows.push_null();
        continue;
      }
      if (i >= form->codes.size()) stop_index_out_of_bounds(i, form->codes.size());
      const std::optional<std::string_view> text = entry_text(entries->views, form->codes[i]);
      // An entry without readable text gives up the whole block; the rows gathered so far are
      // dropped.
      if (!text) return std::nullopt;
      rows.push(lookup_text(map, *text));
    }
    return rows.finish();
  }
  // A block-local dictionary: each entry once, the rows only remapped.
  Interner interner;
  // Maps each old code to its new one. Entries "a", "b", "c" with "a" replaced by "c" give the
  // table 0, 1, 0 and the dictionary "c", "b", so row codes 2, 0, 1 become 0, 0, 1.
  BlockVector<uint32_t> table(entries->views.rows());
  for (uint64_t entry = 0; entry < entries->views.rows(); ++entry) {
    const std::optional<std::string_view> text = entry_text(entries->views, entry);
    // The table has no code for a missing text, so one such entry refuses the block even if no row
    // uses it.
    if (!text) return std::nullopt;
    table[entry] = interner.code_of(lookup_text(map, *text));
  }
  // Codes of null rows are remapped too, so they must also lie inside the table or the gather
  // stops.
  BlockVector<uint32_t> codes = remap_codes(std::span<const uint32_t>(form->codes.data(), form->codes.size()),
                                            std::span<const uint32_t>(table.data(), table.size()));
  // The texts are new, so the result refers to neither of the operand's dictionary cells. Which
  // rows are null has not changed, and the validity is copied as it is.
  return Vector{DictStrLanes{CellRef(), CellRef(), interner.dictionary(), std::move(codes)}, copied_validity(x),
                Kind::Str};
}

std::optional<Vector> recode_int(const Vector& x, const RecodeMap& map, uint64_t n) {
  if (const auto* constant = x.get_if<ConstLanes>(); constant != nullptr && constant->value.is_none()) {
    return Vector{ConstLanes{n, ConstValue::none()}, std::nullopt, x.kind};
  }
  if (!integer_like(x.kind)) return std::nullopt;
  // Null lanes keep this 0, which the validity list hides.
  BlockVector<int64_t> out(n, 0);
  BlockVector<uint8_t> validity(n, 1);
  bool any_null = false;
  const bool read = with_int_reader(x, [&](auto&& lane) {
    for (uint64_t i = 0; i < n; ++i) {
      // Looking up a null lane could match a key by accident, as its stored value means nothing.
      if (valid_lane(x, i)) {
        out[i] = lookup_int(map, lane(i));
      } else {
        validity[i] = 0;
        any_null = true;
      }
    }
  });
  // False means the vector's form has no integer reader; the lists prepared above are then
  // discarded.
  if (!read) return std::nullopt;
  std::optional<BlockVector<uint8_t>> kept;
  if (any_null) kept = std::move(validity);
  // The kind is carried over, so a recoded Date is still a Date.
  return Vector{IntLanes{std::move(out)}, std::move(kept), x.kind};
}

std::optional<Vector> recode_int_text(const Vector& x, const RecodeMap& map, uint64_t n) {
  if (const auto* constant = x.get_if<ConstLanes>()) {
    if (constant->value.is_none()) return str_const(ConstValue::none(), n);
    if (constant->value.tag != ConstValue::Tag::Int || x.kind != Kind::Int) return std::nullopt;
    return str_const(ConstValue::of_str(lookup_int_text(map, constant->value.integer)), n);
  }
  // Takes Int alone; the date and time kinds that recode_int accepts are refused.
  if (x.kind != Kind::Int) return std::nullopt;
  Interner interner;
  // Null lanes keep code 0, which names a real entry as soon as one lane is valid.
  BlockVector<uint32_t> codes(n, 0);
  BlockVector<uint8_t> validity(n, 1);
  uint64_t nulls = 0;
  const bool read = with_int_reader(x, [&](auto&& lane) {
    for (uint64_t i = 0; i < n; ++i) {
      if (valid_lane(x, i)) {
        // Outputs are interned, not inputs, so all values that fall to the default share one code.
        // With 1 mapped to "a" and default "z", lanes 1, 5, 7, 1 give codes 0, 1, 1, 0.
        codes[i] = interner.code_of(lookup_int_text(map, lane(i)));
      } else {
        validity[i] = 0;
        ++nulls;
      }
    }
  });
  if (!read) return std::nullopt;
  // With no valid lane the dictionary would be empty and code 0 would name nothing, so a null
  // constant is returned. An empty block, 0 == 0, ends here too.
  if (nulls == n) return str_const(ConstValue::none(), n);
  std::optional<BlockVector<uint8_t>> kept;
  if (nulls != 0) kept = std::move(validity);
  return Vector{DictStrLanes{CellRef(), CellRef(), interner.dictionary(), std::move(codes)}, std::move(kept),
                Kind::Str};
}

}  // namespace

BlockVector<uint32_t> remap_codes(std::span<const uint32_t> codes, std::span<const uint32_t> table) {
  return gather_by_codes(codes, table);
}

std::optional<Vector> recode_on_vector(const Vector& x, const RecodeMap& map, uint64_t n) {
  switch (map.kind) {
    case MapKind::TextToText: return recode_text(x, map, n);
    case MapKind::IntToInt: return recode_int(x, map, n);
    case MapKind::IntToText: return recode_int_text(x, map, n);
  }
  // Reached only if the kind holds a value outside the three cases.
  return std::nullopt;
}

}  // namespace tarvik
