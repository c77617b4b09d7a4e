/*
 * Tests each lane of a vector for membership in a value set and gives the answers as a Bool
 * vector, or none when the operand's kind or lane form has no path here. is_in_vector settles null
 * constants and empty sets first, then picks a path by the set's kind: integers and floats are
 * looked up as 64-bit words in one table, texts as bytes in another. A null lane stays null in the
 * result through a validity list, whatever its value byte says. The lookup paths also add to a
 * per-thread probe count.
 */
#include "pipeline/compute/isin.h"

#include <bit>

#include "pipeline/compute/lanes.h"

namespace tarvik {

namespace {

// Counts lookups rather than rows, so the paths add different amounts: a run-length vector adds
// one per run, a local dictionary one per entry. Being thread-local, it needs no locking.
thread_local uint64_t probes = 0;

bool integer_like(Kind kind) {
  return kind == Kind::Int || kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
}

// The operand is const and keeps its list, so the result gets a clone. No list stays no list,
// meaning no lane is null at this level.
std::optional<BlockVector<uint8_t>> copied_validity(const Vector& x) {
  if (!x.validity) return std::nullopt;
  return clone_bytes(*x.validity);
}

Vector bools(BlockVector<uint8_t> values, std::optional<BlockVector<uint8_t>> validity) {
  return Vector{BoolLanes{std::move(values)}, std::move(validity), Kind::Bool};
}

Vector bool_const(ConstValue value, uint64_t n) { return Vector{ConstLanes{n, std::move(value)}, std::nullopt, Kind::Bool}; }

// All false, null where the operand's lane is null (its own validity, a null view or a null
// dictionary entry).
Vector nothing_is_in(const Vector& x, uint64_t n) {
  if (const auto* constant = x.get_if<ConstLanes>()) {
    return bool_const(constant->value.is_none() ? ConstValue::none() : ConstValue::of_bool(false), n);
  }
  BlockVector<uint8_t> validity(n, 1);
  bool any_null = false;
  for (uint64_t i = 0; i < n; ++i) {
    if (lane_is_null(x, i)) {
      validity[i] = 0;
      any_null = true;
    }
  }
  // The list is attached only if some lane is null.
  std::optional<BlockVector<uint8_t>> kept;
  if (any_null) kept = std::move(validity);
  return bools(BlockVector<uint8_t>(n, 0), std::move(kept));
}

uint8_t probe_word(const ValueSet& set, uint64_t word) { return set.value_table.contains(word) ? 1 : 0; }
uint8_t probe_text(const ValueSet& set, std::string_view text) { return set.text_table.contains(text) ? 1 : 0; }

// Signed values are cast to unsigned words for the lookup, so -1 is sought as the word with all 64
// bits set; the set must hold its integers under the same cast.
std::optional<Vector> int_set_on(const ValueSet& set, const Vector& x, uint64_t n) {
  if (const auto* constant = x.get_if<ConstLanes>()) {
    if (constant->value.tag != ConstValue::Tag::Int || !integer_like(x.kind)) return std::nullopt;
    probes += 1;
    return bool_const(ConstValue::of_bool(probe_word(set, static_cast<uint64_t>(constant->value.integer))), n);
  }
  if (!integer_like(x.kind)) return std::nullopt;
  if (const auto* rle = x.get_if<RleLanes>()) {
    const uint64_t lanes = rle->ends.empty() ? 0 : rle->ends.back();
    if (rle->values.size() < rle->ends.size()) stop_index_out_of_bounds(rle->ends.size(), rle->values.size());
    // Run ends are exclusive and the last one is the lane count. With ends {3, 5}, values {7, 9}
    // and a set holding 9, the bytes are 0 0 0 1 1 after two lookups.
    BlockVector<uint8_t> out(lanes, 0);
    uint64_t start = 0;
    for (uint64_t run = 0; run < rle->ends.size(); ++run) {
      const uint64_t end = rle->ends[run];
      if (end < start || end > lanes) stop_index_out_of_bounds(end, lanes);
      std::fill(out.begin() + static_cast<ptrdiff_t>(start), out.begin() + static_cast<ptrdiff_t>(end),
                probe_word(set, static_cast<uint64_t>(rle->values[run])));
      start = end;
    }
    probes += rle->ends.size();
    return bools(std::move(out), copied_validity(x));
  }
  if (const auto* delta = x.get_if<DeltaLanes>()) {
    // Lane k + 1 is lane k plus the bias and delta k, decoded as the probe goes.
    const uint64_t lanes = narrow_lane_count(delta->deltas) + 1;
    BlockVector<uint8_t> out(lanes);
    // The sum is kept unsigned so that a negative bias or an overflow wraps instead of being
    // undefined. First 10, bias -2 and deltas {0, 3} give 10, 8, 9.
    auto value = static_cast<uint64_t>(delta->first);
    for (uint64_t k = 0;; ++k) {
      out[k] = probe_word(set, value);
      // There is one more lane than deltas, so the loop must leave before reading a delta after
      // the last lane.
      if (k + 1 == lanes) break;
      value += static_cast<uint64_t>(delta->bias) + narrow_lane_at(delta->deltas, k);
    }
    probes += lanes;
    return bools(std::move(out), copied_validity(x));
  }
  uint64_t lanes = n;
  // These two forms answer for their own length; the remaining forms give n lanes.
  if (x.form() == LaneForm::Int || x.form() == LaneForm::For) lanes = lane_count(x);
  BlockVector<uint8_t> out(lanes);
  const bool read = with_int_reader(x, [&](auto&& lane) {
    for (uint64_t i = 0; i < lanes; ++i) out[i] = probe_word(set, static_cast<uint64_t>(lane(i)));
  });
  if (!read) return std::nullopt;
  probes += lanes;
  return bools(std::move(out), copied_validity(x));
}

// Floats match by bit pattern, not by IEEE equality: 0.0 and -0.0 are different words, and a NaN
// lane can match an identical NaN.
std::optional<Vector> float_set_on(const ValueSet& set, const Vector& x) {
  const auto* form = x.get_if<FloatLanes>();
  if (form == nullptr) return std::nullopt;
  const uint64_t lanes = form->values.size();
  BlockVector<uint8_t> out(lanes);
  for (uint64_t i = 0; i < lanes; ++i) out[i] = probe_word(set, std::bit_cast<uint64_t>(form->values[i]));
  probes += lanes;
  return bools(std::move(out), copied_validity(x));
}

std::optional<Vector> text_set_on(const ValueSet& set, const Vector& x, uint64_t n) {
  if (x.kind != Kind::Str) return std::nullopt;
  if (const auto* form = x.get_if<ViewsLanes>()) {
    BlockVector<uint8_t> out = test_isin_str_views(form->views, 0, n, set);
    BlockVector<uint8_t> validity(n);
    bool any_null = false;
    for (uint64_t i = 0; i < n; ++i) {
      validity[i] = get_str_view(form->views, i) ? 1 : 0;
      any_null |= validity[i] == 0;
    }
    std::optional<BlockVector<uint8_t>> kept;
    if (any_null) kept = std::move(validity);
    return bools(std::move(out), std::move(kept));
  }
  if (const auto* form = x.get_if<Sym8Lanes>()) {
    BlockVector<uint8_t> out(n);
    char buffer[8];
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t word = sym8_word_at(*form, i);
      out[i] = probe_text(set, sym8_word_text(word, buffer));
    }
    probes += n;
    return bools(std::move(out), copied_validity(x));
  }
  if (const auto* form = x.get_if<DictStrLanes>()) {
    const auto* entries = form->dictionary ? form->dictionary->get_if<ViewsLanes>() : nullptr;
    if (entries == nullptr) return std::nullopt;
    const std::span<const uint32_t> codes(form->codes.data(), form->codes.size());
    BlockVector<uint8_t> out;
    // With a global dictionary each row is looked up; with a local one each entry is looked up
    // once and the answers are spread by code. For 1000 rows over 4 entries that is 1000 lookups
    // against 4.
    if (form->global_dict) {
      out = test_isin_str_views_indexed(codes, entries->views, set);
    } else {
      const BlockVector<uint8_t> table = test_isin_str_views(entries->views, 0, entries->views.rows(), set);
      out = gather_bytes_by_codes(codes, table);
    }
    // A row coded to a null entry is null, as for every other op over the dictionary.
    return bools(std::move(out), dict_str_validity(x, form->codes.size()));
  }
  return std::nullopt;
}

}  // namespace

uint64_t thread_isin_probes() noexcept { return probes; }

// Byte 0 of the result belongs to row `first`: rows 2 to 5 give three bytes, for rows 2, 3 and 4.
// A null row gives 0 and still counts as a probe, so callers must supply the validity themselves.
BlockVector<uint8_t> test_isin_str_views(const StrViews& views, uint64_t first, uint64_t end, const ValueSet& set) {
  if (first > end) stop_slice_start(first, end);
  BlockVector<uint8_t> out(end - first, 0);
  for (uint64_t i = first; i < end; ++i) {
    const std::optional<std::string_view> text = get_str_view(views, i);
    if (text) out[i - first] = probe_text(set, *text);
  }
  probes += end - first;
  return out;
}

BlockVector<uint8_t> test_isin_str_views_indexed(std::span<const uint32_t> codes, const StrViews& views,
                                                 const ValueSet& set) {
  BlockVector<uint8_t> out(codes.size(), 0);
  for (uint64_t i = 0; i < codes.size(); ++i) {
    const std::optional<std::string_view> text = get_str_view(views, codes[i]);
    if (text) out[i] = probe_text(set, *text);
  }
  probes += codes.size();
  return out;
}

std::optional<Vector> is_in_vector(const ValueSet& set, const Vector& x, uint64_t n) {
  if (x.form() == LaneForm::Bool || x.form() == LaneForm::BoolBits) return std::nullopt;
  if (const auto* constant = x.get_if<ConstLanes>(); constant != nullptr && constant->value.is_none()) {
    return bool_const(ConstValue::none(), n);
  }
  // Settled before the set's kind is looked at, so an empty set gives an answer even for operands
  // of another kind, and adds no probes.
  if (set.empty()) return nothing_is_in(x, n);
  switch (set.kind) {
    case SetKind::Int: return int_set_on(set, x, n);
    case SetKind::Float: return float_set_on(set, x);
    case SetKind::Text: return text_set_on(set, x, n);
  }
  return std::nullopt;
}

}  // namespace tarvik
