// The Str branch of if_else: the branches' forms decide the result's. Two 8-byte word sources give
// owned words; two dictionary branches over one dictionary merge codes; a constant against a
// dictionary takes the constant's code (growing a local dictionary by one entry when it lacks the
// text); every other pair is rebuilt as views into one arena.
#include "decode.h"
#include "pipeline/compute/fill.h"
#include "pipeline/compute/select.h"
#include "pipeline/dictops.h"

namespace tarvik {

namespace {

// --- 8-byte words ----------------------------------------------------------------------------------

// A Sym8 vector, a null constant, or a text constant that packs into a word.
bool is_sym8_source(const Vector& vector) {
  if (vector.get_if<Sym8Lanes>() != nullptr) return true;
  const auto* form = vector.get_if<ConstLanes>();
  if (form == nullptr) return false;
  // A null constant fits beside words because its lanes need no key, only a cleared validity byte.
  // Two null constants also qualify and give an all-null word vector.
  if (form->value.is_none()) return true;
  return form->value.tag == ConstValue::Tag::Str && pack_short_str(*form->value.text).has_value();
}

// The word of lane i: a key, a null lane, or a text no word holds.
struct Sym8Key {
  enum State : uint8_t { Key, Null, NotRepresentable };
  // The default state lets an empty initializer stand for a lane that no word can hold.
  State state = NotRepresentable;
  uint64_t key = 0;
};

Sym8Key sym8_key_at(const Vector& vector, uint64_t i) {
  if (const auto* form = vector.get_if<ConstLanes>()) {
    if (form->value.is_none()) return {Sym8Key::Null, 0};
    if (form->value.tag != ConstValue::Tag::Str) return {};
    const std::optional<uint64_t> key = pack_short_str(*form->value.text);
    if (!key) return {};
    return {Sym8Key::Key, *key};
  }
  const auto* form = vector.get_if<Sym8Lanes>();
  if (form == nullptr) return {};
  // Validity is settled before the word is fetched, so a null lane returns without touching the
  // words.
  if (!lane_valid_at(vector, i)) return {Sym8Key::Null, 0};
  // Only owned words are length-checked here; words held any other way go straight to
  // sym8_word_at.
  if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&form->words); owned != nullptr && i >= owned->size()) {
    stop_index_out_of_bounds(i, owned->size());
  }
  return {Sym8Key::Key, sym8_word_at(*form, i)};
}

std::optional<Vector> select_sym8(const SelectCondition& cond, const Vector& then, const Vector& otherwise, uint64_t n) {
  BlockVector<uint64_t> words(n, 0);
  BlockVector<uint8_t> validity(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t c = cond.at(i);
    if (c == SelectCondition::NULL_LANE) continue;
    const Sym8Key key = sym8_key_at(c == 1 ? then : otherwise, i);
    // is_sym8_source has already ruled this state out for both branches. The test keeps a text
    // without a key from being stored as word 0, and gives up the whole result rather than one
    // lane.
    if (key.state == Sym8Key::NotRepresentable) return std::nullopt;
    if (key.state == Sym8Key::Null) continue;
    words[i] = key.key;
    validity[i] = 1;
  }
  return Vector{Sym8Lanes{std::move(words)}, drop_if_all_valid(std::move(validity)), Kind::Str};
}

// --- Dictionary codes ------------------------------------------------------------------------------

// One dictionary by identity: the same shared cell, the same local cell, or the same entries.
bool share_dictionary(const DictStrLanes& a, const DictStrLanes& b) {
  // The non-null test matters: two branches with different local dictionaries both have an empty
  // shared cell, and comparing the empty pointers alone would call them the same. Their codes
  // would then be mixed although code 0 can be a different text in each.
  if (a.global_dict && a.global_dict.get() == b.global_dict.get()) return true;
  if (a.local_dict && a.local_dict.get() == b.local_dict.get()) return true;
  return a.dictionary.same_box(b.dictionary);
}

// The lanes of one side of a code merge: its code and validity at lane i.
struct CodeSide {
  const Vector* dictionary_branch = nullptr;  // a DictStr branch, or none for a constant
  uint32_t constant_code = 0;
  // A default CodeSide is therefore a null constant: every lane reads as code 0 and not valid.
  bool constant_valid = false;

  std::pair<uint32_t, bool> at(uint64_t i) const {
    if (dictionary_branch == nullptr) return {constant_code, constant_valid};
    const auto& form = std::get<DictStrLanes>(dictionary_branch->lanes);
    if (i >= form.codes.size()) stop_index_out_of_bounds(i, form.codes.size());
    return {form.codes[i], lane_valid_at(*dictionary_branch, i)};
  }
};

// Both sides' codes must index the dictionary passed in, because they are copied without
// translation. A null lane can hold code 0, which may also be a real entry, so the validity list
// and not the code marks it null.
Vector merge_codes(const SelectCondition& cond, const CodeSide& then, const CodeSide& otherwise, CellRef global_dict,
                   CellRef local_dict, VectorRef dictionary, uint64_t n) {
  BlockVector<uint32_t> codes(n, 0);
  BlockVector<uint8_t> validity(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t c = cond.at(i);
    if (c == SelectCondition::NULL_LANE) continue;
    const auto [code, valid] = c == 1 ? then.at(i) : otherwise.at(i);
    codes[i] = code;
    validity[i] = valid ? 1 : 0;
  }
  return Vector{DictStrLanes{std::move(global_dict), std::move(local_dict), std::move(dictionary), std::move(codes)},
                drop_if_all_valid(std::move(validity)), Kind::Str};
}

// What a constant against a dictionary branch gives: a result, a rebuild, or the fallback.
struct ConstIntoDict {
  enum Outcome : uint8_t { Done, Rebuild, Decline };
  // Decline is the default, so an empty initializer sends the op to the fallback; a result is
  // present only with Done.
  Outcome outcome = Decline;
  std::optional<Vector> result;
};

ConstIntoDict const_into_dict(const SelectCondition& cond, const Vector& then, const Vector& otherwise,
                              bool constant_then, uint64_t n) {
  // The caller guarantees that one branch is a constant and the other a dictionary; constant_then
  // says which is which.
  const Vector& dictionary_branch = constant_then ? otherwise : then;
  const ConstValue& value = std::get<ConstLanes>((constant_then ? then : otherwise).lanes).value;
  const auto& form = std::get<DictStrLanes>(dictionary_branch.lanes);
  CodeSide dict_side{&dictionary_branch};
  CodeSide const_side;
  CellRef global_dict = form.global_dict;
  CellRef local_dict = form.local_dict;
  VectorRef dictionary = form.dictionary;
  // For a null constant nothing is looked up: const_side stays null and the dictionary is kept as
  // it is.
  if (!value.is_none()) {
    if (value.tag != ConstValue::Tag::Str) return {};
    const std::string_view text = *value.text;
    // The lookup comes first, so a text the dictionary already holds reuses its code and nothing
    // is added.
    if (const std::optional<uint32_t> code = fetch_dict_code_result(*form.dictionary, form.global_dict.get(), text)) {
      const_side = CodeSide{nullptr, *code, true};
    } else if (form.global_dict) {
      // A shared dictionary is not extended here, so a text it lacks sends both branches to the
      // arena rebuild.
      return {ConstIntoDict::Rebuild, std::nullopt};
    } else {
      // This happens before any lane is read, so the dictionary grows even if no lane ends up
      // choosing the constant.
      std::optional<VectorRef> extended = extend_dict_with_value(form.dictionary, text);
      if (!extended) return {};
      // The new entry goes after the existing ones, so its code is the old row count: with three
      // entries, codes 0 to 2, the constant gets code 3. The count is taken from the branch's own
      // dictionary, not the extended one.
      const_side = CodeSide{nullptr, static_cast<uint32_t>(std::get<ViewsLanes>(form.dictionary->lanes).views.rows()), true};
      // The cells stand for the dictionary without the new entry. Keeping them would let
      // share_dictionary match this result with the old branch, whose codes do not cover the added
      // text.
      global_dict = CellRef();
      local_dict = CellRef();
      dictionary = std::move(*extended);
    }
  }
  // merge_codes takes the then side first, so the sides are swapped according to where the
  // constant stands.
  Vector merged = constant_then ? merge_codes(cond, const_side, dict_side, std::move(global_dict), std::move(local_dict),
                                              std::move(dictionary), n)
                                : merge_codes(cond, dict_side, const_side, std::move(global_dict), std::move(local_dict),
                                              std::move(dictionary), n);
  return {ConstIntoDict::Done, std::move(merged)};
}

// --- Rebuild ---------------------------------------------------------------------------------------

bool is_text_form(const Vector& vector) {
  switch (vector.form()) {
    case LaneForm::Views:
    case LaneForm::Sym8:
    case LaneForm::DictStr: return true;
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      return value.is_none() || value.tag == ConstValue::Tag::Str;
    }
    default: return false;
  }
}

std::optional<Vector> rebuild(const SelectCondition& cond, const Vector& then, const Vector& otherwise, uint64_t n) {
  if (!is_text_form(then) || !is_text_form(otherwise)) return std::nullopt;
  BlockVector<uint8_t> arena;
  BlockVector<TextSpan> spans(n);
  // Room for one 8-byte word. The text of a lane may point into this buffer, which the next lane
  // reuses, so it is copied to the arena within the same pass.
  char buffer[8];
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t c = cond.at(i);
    if (c == SelectCondition::NULL_LANE) continue;
    const std::optional<std::string_view> text = text_lane_at(c == 1 ? then : otherwise, i, buffer);
    if (!text) continue;
    // Spans hold offsets, not pointers, since the arena can move as it grows. The span is taken
    // before the insert: "ab" then "cde" give 0 to 2 and 2 to 5. An empty text is Present with
    // equal ends, which keeps it apart from a null lane, whose span is left at its default.
    spans[i] = TextSpan{TextSpan::Present, arena.size(), arena.size() + text->size()};
    arena.insert(arena.end(), text->begin(), text->end());
  }
  return build_views_vector(std::move(arena), spans);
}

}  // namespace

std::optional<Vector> if_else_text_vectors(const SelectCondition& cond, const Vector& then, const Vector& otherwise,
                                           uint64_t n) {
  // Words are tried first, so two short constants end here too, while a pair with a constant too
  // long to pack moves on to the later cases.
  if (is_sym8_source(then) && is_sym8_source(otherwise)) return select_sym8(cond, then, otherwise, n);
  const auto* then_dict = then.get_if<DictStrLanes>();
  const auto* otherwise_dict = otherwise.get_if<DictStrLanes>();
  if (then_dict != nullptr && otherwise_dict != nullptr) {
    // Two different dictionaries are not merged; they fall through to the rebuild below.
    if (share_dictionary(*then_dict, *otherwise_dict)) {
      return merge_codes(cond, CodeSide{&then}, CodeSide{&otherwise}, then_dict->global_dict, then_dict->local_dict,
                         then_dict->dictionary, n);
    }
  } else if ((then_dict != nullptr && otherwise.get_if<ConstLanes>() != nullptr) ||
             (otherwise_dict != nullptr && then.get_if<ConstLanes>() != nullptr)) {
    ConstIntoDict merged = const_into_dict(cond, then, otherwise, then_dict == nullptr, n);
    // Decline ends the op here, while Rebuild matches neither test and falls through to the arena
    // path.
    if (merged.outcome == ConstIntoDict::Decline) return std::nullopt;
    if (merged.outcome == ConstIntoDict::Done) return std::move(merged.result);
  }
  return rebuild(cond, then, otherwise, n);
}

}  // namespace tarvik
