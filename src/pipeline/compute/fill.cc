#include "pipeline/compute/fill.h"

#include <algorithm>

#include "decode.h"
#include "kernels/nullfill.h"
#include "pipeline/compute/lanes.h"
#include "pipeline/dictops.h"

namespace tarvik {

namespace {

// Whether lane i is valid at the vector's own level (its validity list; a list shorter than the
// lanes read stops).
bool valid_at(const std::optional<BlockVector<uint8_t>>& validity, uint64_t i) {
  if (!validity) return true;
  if (i >= validity->size()) stop_index_out_of_bounds(i, validity->size());
  return (*validity)[i] != 0;
}

Vector without_validity(const Vector& x) {
  Vector copy{x.lanes, std::nullopt, x.kind};
  return copy;
}

// A Const of n lanes holding the fill, or a copy of a non-null constant (its own lane count).
Vector fill_const(const Vector& x, const ConstLanes& form, ConstValue fill, uint64_t n) {
  if (!form.value.is_none()) return without_validity(x);
  return Vector{ConstLanes{n, std::move(fill)}, std::nullopt, x.kind};
}

// fill_bools / fill_bits_cell: byte i is the lane's own value when valid, else the fill byte.
template <class Read>
BlockVector<uint8_t> fill_bool_lanes(uint64_t lanes, const std::optional<BlockVector<uint8_t>>& validity, Read read,
                                     uint8_t fill) {
  BlockVector<uint8_t> out(lanes);
  for (uint64_t i = 0; i < lanes; ++i) out[i] = valid_at(validity, i) ? read(i) : fill;
  return out;
}

std::optional<Vector> fill_bool(const Vector& x, uint8_t fill, uint64_t n) {
  if (const auto* form = x.get_if<ConstLanes>()) return fill_const(x, *form, ConstValue::of_bool(fill != 0), n);
  if (const auto* form = x.get_if<BoolLanes>()) {
    const uint8_t* bytes = form->values.data();
    return Vector{BoolLanes{fill_bool_lanes(form->values.size(), x.validity, [bytes](uint64_t i) { return bytes[i]; }, fill)},
                  std::nullopt, x.kind};
  }
  if (const auto* form = x.get_if<BoolBitsLanes>()) {
    if (n > form->cell->lanes) stop_index_out_of_bounds(n, form->cell->lanes);
    return Vector{BoolLanes{fill_bool_lanes(n, x.validity, [form](uint64_t i) { return bool_lane(*form, i); }, fill)},
                  std::nullopt, x.kind};
  }
  return std::nullopt;
}

// Int-like lanes with a validity list become flat lanes: the lane's value when valid, else the fill.
// Without a list every compact form is handed on as it is (lists copied, cells shared).
std::optional<Vector> fill_int(const Vector& x, int64_t fill, uint64_t n) {
  if (const auto* form = x.get_if<ConstLanes>()) {
    if (!form->value.is_none() && form->value.tag != ConstValue::Tag::Int) return std::nullopt;
    return fill_const(x, *form, ConstValue::of_int(fill), n);
  }
  const std::optional<LaneReader> reader = lane_reader(x);
  if (!reader || !reader->is_int()) return std::nullopt;
  if (!x.validity) return without_validity(x);
  // Ints keep their own length; the other forms give n lanes.
  const uint64_t lanes = x.form() == LaneForm::Int ? std::get<IntLanes>(x.lanes).values.size() : n;
  BlockVector<int64_t> out(lanes);
  for (uint64_t i = 0; i < lanes; ++i) out[i] = valid_at(x.validity, i) ? int_lane_at(*reader, i) : fill;
  return Vector{IntLanes{std::move(out)}, std::nullopt, x.kind};
}

std::optional<Vector> fill_float(const Vector& x, double fill, uint64_t n) {
  if (const auto* form = x.get_if<ConstLanes>()) {
    if (!form->value.is_none() && form->value.tag != ConstValue::Tag::Float) return std::nullopt;
    return fill_const(x, *form, ConstValue::of_float(fill), n);
  }
  const auto* form = x.get_if<FloatLanes>();
  if (form == nullptr) return std::nullopt;
  if (!x.validity) return without_validity(x);
  // Only null lanes take the fill: a valid NaN stays NaN.
  BlockVector<double> out(form->values.size());
  for (uint64_t i = 0; i < out.size(); ++i) out[i] = valid_at(x.validity, i) ? form->values[i] : fill;
  return Vector{FloatLanes{std::move(out)}, std::nullopt, x.kind};
}

// The view of the fill text: inline, or pointing into its shared block (which `views` keeps).
StrView fill_view(StrViews& views, std::string_view text) {
  if (text.size() <= STR_VIEW_INLINE_MAX) return make_str_view(text);
  SharedArena block = make_shared_text(text);
  const StrView view = make_str_view(std::string_view(reinterpret_cast<const char*>(block->data()), block->size()));
  views.keep_arena(std::move(block));
  return view;
}

// A Views vector of n lanes: lane i's own text where `lane_view` gives one, else the fill's view.
template <class LaneView>
Vector fill_into_views(uint64_t n, std::string_view text, const BlockVector<StrKeep>* keep, LaneView lane_view) {
  StrViews views = alloc_str_views(n);
  if (keep != nullptr) views.keep.insert(views.keep.end(), keep->begin(), keep->end());
  const StrView fill = fill_view(views, text);
  for (uint64_t i = 0; i < n; ++i) {
    const std::optional<StrView> own = lane_view(i);
    views.push(own ? *own : fill, 1);
  }
  return Vector{ViewsLanes{std::move(views)}, std::nullopt, Kind::Str};
}

std::optional<Vector> fill_views(const Vector& x, const ViewsLanes& form, std::string_view text, uint64_t n) {
  const StrViews& source = form.views;
  return fill_into_views(n, text, &source.keep, [&](uint64_t i) -> std::optional<StrView> {
    if (i >= source.validity.size()) stop_index_out_of_bounds(i, source.validity.size());
    if (i >= source.views.size()) stop_index_out_of_bounds(i, source.views.size());
    if (source.validity[i] == 0 || !valid_at(x.validity, i)) return std::nullopt;
    return source.views[i];
  });
}

std::optional<Vector> fill_sym8(const Vector& x, const Sym8Lanes& form, std::string_view text, uint64_t n) {
  if (!x.validity) return without_validity(x);
  const auto word_at = [&](uint64_t i) {
    if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&form.words); owned != nullptr && i >= owned->size()) {
      stop_index_out_of_bounds(i, owned->size());
    }
    return sym8_word_at(form, i);
  };
  if (const std::optional<uint64_t> key = pack_short_str(text)) {
    // fill_sym8_keys: the fill stays an 8-byte word.
    BlockVector<uint64_t> words(n);
    for (uint64_t i = 0; i < n; ++i) words[i] = valid_at(x.validity, i) ? word_at(i) : *key;
    return Vector{Sym8Lanes{std::move(words)}, std::nullopt, Kind::Str};
  }
  // Words decode into inline views, so the result needs nothing of x kept alive.
  return fill_into_views(n, text, nullptr, [&](uint64_t i) -> std::optional<StrView> {
    if (!valid_at(x.validity, i)) return std::nullopt;
    return sym8_word_view(word_at(i));
  });
}

// Whether some row that the vector's list leaves valid names a null dictionary entry. Such a row
// is null through its entry; the whole-column kernel fills it, so the vector path leaves it there.
bool valid_row_names_null_entry(const Vector& x, const DictStrLanes& form, const StrViews& entries, uint64_t n) {
  if (form.codes.size() < n) stop_index_out_of_bounds(n, form.codes.size());
  if (std::find(entries.validity.begin(), entries.validity.end(), uint8_t{0}) == entries.validity.end()) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!valid_at(x.validity, i)) continue;
    const uint32_t code = form.codes[i];
    if (code >= entries.validity.size()) stop_index_out_of_bounds(code, entries.validity.size());
    if (entries.validity[code] == 0) return true;
  }
  return false;
}

// fill_dict_codes: code i where lane i is valid, else the fill's code.
BlockVector<uint32_t> fill_dict_codes(const Vector& x, const DictStrLanes& form, uint32_t fill_code) {
  BlockVector<uint32_t> codes(form.codes.size());
  for (uint64_t i = 0; i < codes.size(); ++i) codes[i] = valid_at(x.validity, i) ? form.codes[i] : fill_code;
  return codes;
}

std::optional<Vector> fill_dict(const Vector& x, const DictStrLanes& form, std::string_view text, uint64_t n) {
  const auto* entries = form.dictionary ? form.dictionary->get_if<ViewsLanes>() : nullptr;
  if (entries == nullptr) return std::nullopt;
  if (valid_row_names_null_entry(x, form, entries->views, n)) return std::nullopt;
  if (!x.validity) return without_validity(x);
  if (const std::optional<uint32_t> code = fetch_dict_code_result(*form.dictionary, form.global_dict.get(), text)) {
    return Vector{DictStrLanes{form.global_dict, form.local_dict, form.dictionary, fill_dict_codes(x, form, *code)},
                  std::nullopt, Kind::Str};
  }
  if (form.global_dict) {
    // A shared dictionary is never grown: the rows are rebuilt as text.
    BlockVector<uint8_t> arena;
    BlockVector<TextSpan> spans(n);
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view bytes = text;
      if (valid_at(x.validity, i)) {
        const std::optional<std::string_view> entry = get_str_view(entries->views, form.codes[i]);
        if (!entry) return std::nullopt;
        bytes = *entry;
      }
      spans[i] = TextSpan{TextSpan::Present, arena.size(), arena.size() + bytes.size()};
      arena.insert(arena.end(), bytes.begin(), bytes.end());
    }
    return build_views_vector(std::move(arena), spans);
  }
  std::optional<VectorRef> extended = extend_dict_with_value(form.dictionary, text);
  if (!extended) return std::nullopt;
  const auto fill_code = static_cast<uint32_t>(entries->views.rows());
  return Vector{DictStrLanes{CellRef(), CellRef(), std::move(*extended), fill_dict_codes(x, form, fill_code)},
                std::nullopt, Kind::Str};
}

std::optional<Vector> fill_str(const Vector& x, std::string_view text, uint64_t n) {
  switch (x.form()) {
    case LaneForm::Const: {
      const auto& form = std::get<ConstLanes>(x.lanes);
      if (!form.value.is_none() && form.value.tag != ConstValue::Tag::Str) return std::nullopt;
      return fill_const(x, form, ConstValue::of_str(text), n);
    }
    case LaneForm::Views: return fill_views(x, std::get<ViewsLanes>(x.lanes), text, n);
    case LaneForm::Sym8: return fill_sym8(x, std::get<Sym8Lanes>(x.lanes), text, n);
    case LaneForm::DictStr: return fill_dict(x, std::get<DictStrLanes>(x.lanes), text, n);
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<Vector> fill_null_vector(const Vector& x, const LitValue& fill, uint64_t n) {
  const std::optional<LitTag> tag = fill_tag_of(x.kind);
  if (!tag || fill.tag != *tag) return std::nullopt;
  switch (x.kind) {
    case Kind::Bool: return fill_bool(x, fill.boolean ? 1 : 0, n);
    case Kind::Float: return fill_float(x, fill.number, n);
    case Kind::Str: return fill_str(x, fill.text, n);
    default: return fill_int(x, fill.integer, n);
  }
}

// --- Text results ---------------------------------------------------------------------------------

SharedArena make_shared_text(std::string_view text) {
  return std::make_shared<const BlockVector<uint8_t>>(text.begin(), text.end());
}

Vector build_views_vector(BlockVector<uint8_t> arena, const BlockVector<TextSpan>& spans) {
  const SharedArena block = std::make_shared<const BlockVector<uint8_t>>(std::move(arena));
  StrViews views = alloc_str_views(spans.size());
  views.keep_arena(block);
  const auto* bytes = reinterpret_cast<const char*>(block->data());
  for (const TextSpan& span : spans) {
    if (span.tag == TextSpan::Null) {
      views.push_null();
      continue;
    }
    if (span.start > span.end) stop_slice_start(span.start, span.end);
    if (span.end > block->size()) stop_slice_end(span.end, block->size());
    views.push(make_str_view(std::string_view(bytes + span.start, span.end - span.start)), 1);
  }
  return Vector{ViewsLanes{std::move(views)}, std::nullopt, Kind::Str};
}

std::optional<VectorRef> extend_dict_with_value(const VectorRef& dictionary, std::string_view text) {
  const auto* form = dictionary ? dictionary->get_if<ViewsLanes>() : nullptr;
  if (form == nullptr) return std::nullopt;
  const StrViews& entries = form->views;
  const uint64_t count = entries.rows();
  StrViews views = alloc_str_views(count + 1);
  views.keep.insert(views.keep.end(), entries.keep.begin(), entries.keep.end());
  for (uint64_t entry = 0; entry < count; ++entry) {
    // A null entry, or a long view that points nowhere, cannot be carried over.
    if (!get_str_view(entries, entry)) return std::nullopt;
    views.push(entries.views[entry], 1);
  }
  views.push(fill_view(views, text), 1);
  return VectorRef(Vector{ViewsLanes{std::move(views)}, std::nullopt, Kind::Str});
}

}  // namespace tarvik
