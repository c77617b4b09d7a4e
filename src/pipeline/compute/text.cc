/*
 * Runs three text operations (substring test, character count, pattern extraction) over a vector
 * by branching on the lane form it arrives in, and returns none for a form it does not take. The
 * test and the count share one template that differs in three callables: one answers a single
 * text, one answers a whole dictionary, one spreads the entry answers over the row codes.
 * Extraction has its own path because its results are views into bytes owned elsewhere, so each
 * result must also hold on to that storage. For dictionary operands the work is done per entry,
 * and a shared dictionary's answers go through the cache under a key naming the operation and its
 * argument.
 */
#include "pipeline/compute/text.h"

#include <cstring>

#include "pipeline/compute/isin.h"
#include "pipeline/compute/lanes.h"
#include "pipeline/dictops.h"
#include "strleaf.h"
#include "utf8.h"

namespace tarvik {

namespace {

std::optional<BlockVector<uint8_t>> copied_validity(const Vector& x) {
  if (!x.validity) return std::nullopt;
  return clone_bytes(*x.validity);
}

// An absent validity list means that no row is null, so the list may be indexed only after that
// test.
bool valid_lane(const Vector& x, uint64_t i) { return !x.validity || (*x.validity)[i] != 0; }

// The views' own validity of rows [0, n) as a result's validity list; none when no row is null.
std::optional<BlockVector<uint8_t>> views_validity(const StrViews& views, uint64_t n) {
  BlockVector<uint8_t> validity(n);
  bool any_null = false;
  for (uint64_t i = 0; i < n; ++i) {
    validity[i] = get_str_view(views, i) ? 1 : 0;
    any_null |= validity[i] == 0;
  }
  if (!any_null) return std::nullopt;
  return validity;
}

// The dictionary entries of a DictStr vector, when they are held as views.
const StrViews* dictionary_views(const DictStrLanes& form) {
  // Null covers both a vector without a dictionary and a dictionary held in another form; callers
  // answer either with none. The pointer borrows from the dictionary, so it must not outlive the
  // form.
  const auto* entries = form.dictionary ? form.dictionary->get_if<ViewsLanes>() : nullptr;
  return entries != nullptr ? &entries->views : nullptr;
}

std::span<const uint32_t> codes_of(const DictStrLanes& form) { return {form.codes.data(), form.codes.size()}; }

// The one per-entry answer of a text op that gives a value per row: contains (bytes) or len (ints).
// `per_row` answers one text; `per_entry` computes the dictionary's answers (for the cache too).
template <class T, class PerRow, class PerEntry, class Gather>
std::optional<Vector> per_row_op(const Vector& x, uint64_t n, Kind kind, PerRow&& per_row, PerEntry&& per_entry,
                                 Gather&& gather, ConstValue (*constant_of)(T)) {
  if (x.kind != Kind::Str) return std::nullopt;
  using Lanes = std::conditional_t<std::is_same_v<T, uint8_t>, BoolLanes, IntLanes>;
  if (const auto* form = x.get_if<ViewsLanes>()) {
    // Null rows are skipped and keep the zero set here; the validity list built from the same
    // views marks them as null.
    BlockVector<T> out(n, T{0});
    for (uint64_t i = 0; i < n; ++i) {
      if (const std::optional<std::string_view> text = get_str_view(form->views, i)) out[i] = per_row(*text);
    }
    return Vector{Lanes{std::move(out)}, views_validity(form->views, n), kind};
  }
  if (const auto* form = x.get_if<Sym8Lanes>()) {
    BlockVector<T> out(n);
    char buffer[8];
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t word = sym8_word_at(*form, i);
      // Null lanes are computed too, and the copied validity hides their answers. The buffer is
      // reused for every lane, so the text has to be consumed before the next turn of the loop.
      out[i] = per_row(sym8_word_text(word, buffer));
    }
    return Vector{Lanes{std::move(out)}, copied_validity(x), kind};
  }
  if (const auto* form = x.get_if<DictStrLanes>()) {
    const StrViews* entries = dictionary_views(*form);
    if (entries == nullptr) return std::nullopt;
    // The dictionary pointer is null for a block-local dictionary, which is how per_entry tells
    // whether to use the cache. The reference stays in scope while gather reads the table inside
    // it.
    const DictOpResultRef result = per_entry(form->global_dict.get(), *entries);
    BlockVector<T> out = gather(codes_of(*form), *result);
    // A row can be null through its own validity or through the null entry it is coded to, so
    // copying the vector's list alone would lose the second kind.
    return Vector{Lanes{std::move(out)}, dict_str_validity(x, form->codes.size()), kind};
  }
  if (const auto* form = x.get_if<ConstLanes>()) {
    if (form->value.is_none()) return Vector{ConstLanes{n, ConstValue::none()}, std::nullopt, kind};
    if (form->value.tag != ConstValue::Tag::Str) return std::nullopt;
    // One evaluation serves all n lanes, and the answer stays a constant instead of being written
    // out per row.
    return Vector{ConstLanes{n, constant_of(per_row(*form->value.text))}, std::nullopt, kind};
  }
  return std::nullopt;
}

// The per-entry result: cached under `key` for a shared dictionary, computed for this batch for a
// block-local one.
template <class Compute>
DictOpResultRef per_entry_result(Cell* shared, std::string_view key, Compute&& compute) {
  if (shared == nullptr) return compute();
  return fetch_dict_op_result(shared, key, compute);
}

const BlockVector<int64_t>& dict_result_ints(const DictOpResult& result) {
  const auto* ints = std::get_if<DictInts>(&result.value);
  // The cached value is a variant, so a key must map to one kind of result. If an entry under the
  // key holds another kind, this stops instead of reading it as integers.
  if (ints == nullptr) stop_unreachable(DICT_RESULT_DISCIPLINE);
  return ints->values;
}

const DictTexts& dict_result_texts(const DictOpResult& result) {
  const auto* texts = std::get_if<DictTexts>(&result.value);
  if (texts == nullptr) stop_unreachable(DICT_RESULT_DISCIPLINE);
  return *texts;
}

// A result of extracted views: one view per row, the long ones pointing into storage the result
// keeps alive.
struct ExtractRows {
  StrViews views;

  explicit ExtractRows(uint64_t n) : views(alloc_str_views(n)) {}
  // Long matches point into the source's storage, so the result takes over every keep entry of the
  // source; without them those views would dangle once the source is gone.
  void keep_all(const StrViews& source) {
    for (const StrKeep& entry : source.keep) views.keep.push_back(entry);
  }
  void push(std::optional<std::string_view> match) {
    // A match that is present but empty becomes a valid empty text; a missing match becomes a null
    // row.
    if (match) views.push(make_str_view(*match), 1);
    else views.push_null();
  }
  void push_null() { views.push_null(); }
  // Nulls are recorded inside the views, so no separate validity list is attached. The views are
  // moved out, which makes this the last call on the object.
  Vector finish() { return Vector{ViewsLanes{std::move(views)}, std::nullopt, Kind::Str}; }
};

// Each row's match from the matches of the dictionary entries it is coded to.
Vector extract_rows_by_codes(const Vector& x, const DictStrLanes& form, uint64_t n,
                             std::span<const std::optional<std::string_view>> matches, const StrViews& keep) {
  ExtractRows rows(n);
  rows.keep_all(keep);
  for (uint64_t i = 0; i < n; ++i) {
    if (i >= form.codes.size()) stop_index_out_of_bounds(i, form.codes.size());
    const uint32_t code = form.codes[i];
    // Both bounds are checked before the row's validity, so even a null row must carry a code
    // within the table.
    if (code >= matches.size()) stop_index_out_of_bounds(code, matches.size());
    rows.push(valid_lane(x, i) ? matches[code] : std::nullopt);
  }
  return rows.finish();
}

std::optional<Vector> extract_dict(const CompiledPattern& pattern, const Vector& x, const DictStrLanes& form,
                                   uint64_t n, CaptureSlot& slot, uint64_t arena_limit) {
  const StrViews* entries = dictionary_views(form);
  if (entries == nullptr) return std::nullopt;
  if (form.global_dict) {
    // The cached form is an arena of matched bytes plus a span and a validity byte per entry, so a
    // hit needs no pattern matching at all.
    const DictOpResultRef result = fetch_dict_op_result(form.global_dict.get(), str_extract_key(pattern), [&] {
      return compute_dict_extract(*entries, pattern, arena_limit);
    });
    const DictTexts& texts = dict_result_texts(*result);
    if (texts.arena) {
      const std::string_view arena(reinterpret_cast<const char*>(texts.arena->data()), texts.arena->size());
      ExtractRows rows(n);
      // The result shares ownership of the arena, so its views stay good after the local reference
      // to the cached result is released.
      rows.views.keep_arena(texts.arena);
      for (uint64_t i = 0; i < n; ++i) {
        if (i >= form.codes.size()) stop_index_out_of_bounds(i, form.codes.size());
        const uint32_t code = form.codes[i];
        if (code >= texts.spans.size()) stop_index_out_of_bounds(code, texts.spans.size());
        if (code >= texts.validity.size()) stop_index_out_of_bounds(code, texts.validity.size());
        if (!valid_lane(x, i) || texts.validity[code] != 1) {
          rows.push_null();
          continue;
        }
        const auto [start, length] = texts.spans[code];
        // The start is widened to 64 bits before the addition, so the sum cannot wrap in a
        // narrower type. The check matters because substr shortens silently: with a 12-byte arena,
        // start 10 and length 5 give end 15, which stops here, whereas substr alone would return 2
        // bytes.
        const uint64_t end = uint64_t{start} + length;
        if (end > arena.size()) stop_slice_end(end, arena.size());
        rows.push(arena.substr(start, length));
      }
      return rows.finish();
    }
    // The dictionary's matches do not fit one cached arena: take them from its own bytes.
  }
  // Block-local dictionaries come here as well. The pattern runs once per entry, not once per row,
  // and the matches lie in the entries' own bytes, which is why the entries are passed on as the
  // storage to keep.
  const BlockVector<std::optional<std::string_view>> matches =
      extract_regex_str_views(*entries, pattern, slot, 0, entries->rows());
  return extract_rows_by_codes(x, form, n, std::span(matches.data(), matches.size()), *entries);
}

}  // namespace

// The prefix keeps operations apart within one dictionary's cache: a search for the text len gets
// the key contains:len, which cannot collide with the bare len of the character count.
std::string str_contains_key(std::string_view needle) { return "contains:" + std::string(needle); }
std::string str_extract_key(const CompiledPattern& pattern) { return "extract:" + pattern.text(); }

uint64_t text_char_count(std::string_view text) noexcept {
  // For example, "naïve" is 6 bytes with ï stored as 0xC3 0xAF; the 0xAF is not counted, so the
  // answer is 5.
  return is_ascii(text) ? text.size() : utf8_char_count(text);
}

BlockVector<std::optional<std::string_view>> extract_regex_str_views(const StrViews& views,
                                                                     const CompiledPattern& pattern,
                                                                     CaptureSlot& slot, uint64_t first,
                                                                     uint64_t end) {
  // Without this test a reversed range would wrap the unsigned subtraction below into a huge
  // allocation.
  if (first > end) stop_slice_start(first, end);
  BlockVector<std::optional<std::string_view>> out(end - first);
  for (uint64_t i = first; i < end; ++i) {
    const std::optional<std::string_view> text = get_str_view(views, i);
    // Results are numbered from the start of the range: with first 3 and end 5, rows 3 and 4 land
    // in slots 0 and 1. Each match borrows the row's bytes, so the views must outlive the returned
    // list.
    if (text) out[i - first] = match_cached_pattern(pattern, *text, slot);
  }
  return out;
}

BlockVector<int64_t> gather_ints_by_codes(std::span<const uint32_t> codes, std::span<const int64_t> table) {
  return gather_by_codes(codes, table);
}

std::optional<Vector> eval_str_contains_on_vector(std::string_view needle, const Vector& x, uint64_t n) {
  return per_row_op<uint8_t>(
      x, n, Kind::Bool, [&](std::string_view text) -> uint8_t { return str_contains_bytes(text, needle) ? 1 : 0; },
      [&](Cell* shared, const StrViews& entries) {
        // The needle is part of the key because the entry answers depend on it.
        return per_entry_result(shared, str_contains_key(needle), [&] { return compute_dict_contains(entries, needle); });
      },
      [](std::span<const uint32_t> codes, const DictOpResult& result) {
        const BlockVector<uint8_t>& table = dict_result_bytes(result);
        return gather_bytes_by_codes(codes, std::span(table.data(), table.size()));
      },
      +[](uint8_t value) { return ConstValue::of_bool(value != 0); });
}

std::optional<Vector> eval_str_len_on_vector(const Vector& x, uint64_t n) {
  return per_row_op<int64_t>(
      x, n, Kind::Int, [](std::string_view text) { return static_cast<int64_t>(text_char_count(text)); },
      [](Cell* shared, const StrViews& entries) {
        // The count depends on the text alone, so one fixed key per dictionary is enough.
        return per_entry_result(shared, STR_LEN_KEY, [&] { return compute_dict_char_counts(entries); });
      },
      [](std::span<const uint32_t> codes, const DictOpResult& result) {
        const BlockVector<int64_t>& table = dict_result_ints(result);
        return gather_ints_by_codes(codes, std::span(table.data(), table.size()));
      },
      +[](int64_t value) { return ConstValue::of_int(value); });
}

std::optional<Vector> eval_str_extract_on_vector(const CompiledPattern& pattern, const Vector& x, uint64_t n,
                                                 uint64_t arena_limit) {
  if (x.kind != Kind::Str) return std::nullopt;
  CaptureSlot slot;
  if (const auto* form = x.get_if<ViewsLanes>()) {
    // One capture slot serves all rows of the call. The matches point into the operand's bytes, so
    // its storage is kept before they are pushed.
    const BlockVector<std::optional<std::string_view>> matches = extract_regex_str_views(form->views, pattern, slot, 0, n);
    ExtractRows rows(n);
    rows.keep_all(form->views);
    for (const auto& match : matches) rows.push(match);
    return rows.finish();
  }
  if (const auto* form = x.get_if<Sym8Lanes>()) {
    // Every match of a word is at most 8 bytes, so it sits inside its view.
    ExtractRows rows(n);
    char buffer[8];
    for (uint64_t i = 0; i < n; ++i) {
      // Here null lanes skip the pattern, and the null is written into the views because the
      // result carries no validity list.
      if (!valid_lane(x, i)) {
        rows.push_null();
        continue;
      }
      const uint64_t word = sym8_word_at(*form, i);
      rows.push(match_cached_pattern(pattern, sym8_word_text(word, buffer), slot));
    }
    return rows.finish();
  }
  if (const auto* form = x.get_if<DictStrLanes>()) return extract_dict(pattern, x, *form, n, slot, arena_limit);
  if (const auto* form = x.get_if<ConstLanes>()) {
    if (form->value.tag == ConstValue::Tag::Str) {
      const std::optional<std::string_view> match = match_cached_pattern(pattern, *form->value.text, slot);
      if (match) return Vector{ConstLanes{n, ConstValue::of_str(*match)}, std::nullopt, Kind::Str};
      // A constant text without a match turns the whole vector into a null constant that is still
      // of text kind.
      return Vector{ConstLanes{n, ConstValue::none()}, std::nullopt, Kind::Str};
    }
    if (form->value.is_none()) return Vector{ConstLanes{n, ConstValue::none()}, std::nullopt, Kind::Str};
  }
  return std::nullopt;
}

}  // namespace tarvik
