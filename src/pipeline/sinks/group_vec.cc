#include "pipeline/sinks/group_vec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "cell_memo.h"
#include "exec/keys.h"
#include "exec/parallel.h"
#include "pipeline/compute.h"
#include "pipeline/eval.h"
#include "pipeline/sinks/group.h"
#include "pipeline/worker.h"
#include "alloc.h"
#include "pool.h"

namespace tarvik {

// --- Dictionary entry hashes ---------------------------------------------------------------------

namespace {

thread_local uint64_t dict_hash_count = 0;

// The 8-byte word of a string of at most 8 bytes without a zero byte, first byte highest.
std::optional<uint64_t> text_word(std::string_view text) {
  if (text.size() > 8 || text.find('\0') != std::string_view::npos) return std::nullopt;
  uint64_t word = 0;
  for (size_t i = 0; i < text.size(); ++i) word |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (56 - 8 * i);
  return word;
}

// The entry terms of a dictionary's views, one more computation of this thread.
std::shared_ptr<const DictHashTerms> compute_terms(const StrViews& views) {
  ++dict_hash_count;
  auto terms = std::make_shared<DictHashTerms>();
  const uint64_t count = views.rows();
  terms->hashes.reserve(count);
  BlockVector<uint64_t> words;
  bool packs = true;
  for (uint64_t index = 0; index < count; ++index) {
    const std::string_view text = views.views[index].text().value_or(std::string_view());
    terms->hashes.push_back(key_word(text) ^ KEY_WORD_MIX);
    if (!packs) continue;
    const std::optional<uint64_t> word = text_word(text);
    if (word) {
      words.push_back(*word);
    } else {
      packs = false;
    }
  }
  if (packs) terms->words = std::move(words);
  terms->entries_valid = std::find(views.validity.begin(), views.validity.end(), uint8_t{0}) == views.validity.end();
  return terms;
}

// The terms of the dictionaries keyed by last, shared by every thread: each task of a group-by, and
// each query after it, would otherwise hash a file's shared dictionary of tens of thousands of
// entries again.
CellMemo<std::shared_ptr<const DictHashTerms>>& shared_dict_terms() {
  // Never destroyed: a worker may still ask while the process exits, and the cells it holds go
  // with the process.
  static auto* const shared = new CellMemo<std::shared_ptr<const DictHashTerms>>(DICT_HASH_CACHE_ENTRIES);
  return *shared;
}

std::shared_ptr<const DictHashTerms> shared_terms(Cell* dictionary, const StrViews& views) {
  if (std::optional<std::shared_ptr<const DictHashTerms>> known = shared_dict_terms().find(dictionary)) {
    return std::move(*known);
  }
  // Hashed outside the memo: two threads meeting a new dictionary at once both hash it.
  std::shared_ptr<const DictHashTerms> terms = compute_terms(views);
  shared_dict_terms().remember(dictionary, terms);
  return terms;
}

}  // namespace

uint64_t dict_hashes_cached(DictHashCache& cache, Cell* dictionary, const StrViews& views, bool column_wide) {
  BlockVector<DictHashEntry>& entries = cache.entries;
  for (size_t index = 0; index < entries.size(); ++index) {
    if (entries[index].identity != dictionary) continue;
    if (index + 1 != entries.size()) {
      DictHashEntry hit = std::move(entries[index]);
      entries.erase(entries.begin() + static_cast<ptrdiff_t>(index));
      entries.push_back(std::move(hit));
    }
    return entries.size() - 1;
  }
  DictHashEntry entry;
  entry.identity = dictionary;
  entry.dictionary = CellRef::share(dictionary);
  const bool shared = column_wide && views.rows() <= SHARED_DICT_TERMS_MAX_ENTRIES;
  entry.terms = shared ? shared_terms(dictionary, views) : compute_terms(views);
  if (entries.size() >= DICT_HASH_CACHE_ENTRIES) entries.erase(entries.begin());
  entries.push_back(std::move(entry));
  return entries.size() - 1;
}

uint64_t dict_hash_computations() noexcept { return dict_hash_count; }

// --- Typed aggregate inputs ----------------------------------------------------------------------

namespace {

constexpr const char* TEXT_INPUTS = "text-kernel inputs are text lanes";
constexpr const char* DICTIONARY_VIEWS = "dictionaries hold text values in v9 scope";
constexpr const char* TEXT_CONSTANT = "a text constant contains text";
constexpr const char* BOOL_INPUTS = "bool-kernel inputs are bool lanes";
constexpr const char* VALUE_INPUTS = "value-kernel inputs are numeric lanes";
constexpr const char* NO_BOOL_VALUES = "no vectorized kernel takes a bool value input";
constexpr const char* TEXT_VALUES = "text values take the text-kernel arm";
constexpr const char* SYM8_CELL_SLICED = "a key read from a Sym8 cell is translated whole";

template <class T>
std::span<const T> all_of(const BlockVector<T>& values) {
  return {values.data(), values.size()};
}

KeyValidity vector_validity(const Vector& vector) {
  if (!vector.validity) return std::nullopt;
  return all_of(*vector.validity);
}

// The views of a text-coded vector's dictionary, which is always a views vector.
const StrViews& dictionary_views(const DictStrLanes& form) {
  const auto* views = form.dictionary ? form.dictionary->get_if<ViewsLanes>() : nullptr;
  if (views == nullptr) stop_unreachable(DICTIONARY_VIEWS);
  return views->views;
}

AggInput::Validity count_validity(const Vector& vector) {
  if (const auto* views = vector.get_if<ViewsLanes>()) return {all_of(views->views.validity), {}, {}};
  if (const auto* coded = vector.get_if<DictStrLanes>()) {
    return {std::nullopt, all_of(coded->codes), all_of(dictionary_views(*coded).validity)};
  }
  return {};
}

AggInput::Sym8Lanes sym8_input(const Sym8Lanes& form) {
  if (const auto* words = std::get_if<BlockVector<uint64_t>>(&form.words)) return {all_of(*words)};
  return {std::get<CellRef>(form.words).get()};
}

void text_input(const Vector& vector, AggInput& input) {
  switch (vector.form()) {
    case LaneForm::Views: {
      const StrViews& views = std::get<ViewsLanes>(vector.lanes).views;
      input.data = AggInput::StrLanes{all_of(views.views), all_of(views.validity)};
      break;
    }
    case LaneForm::Sym8: input.data = sym8_input(std::get<Sym8Lanes>(vector.lanes)); break;
    case LaneForm::DictStr: {
      const auto& form = std::get<DictStrLanes>(vector.lanes);
      const StrViews& entries = dictionary_views(form);
      input.data = AggInput::StrDict{all_of(form.codes), all_of(entries.views), all_of(entries.validity)};
      break;
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      if (value.tag == ConstValue::Tag::Str) {
        input.data = AggInput::StrConst{value.text.get()};
      } else if (value.is_none()) {
        input.data = AggInput::StrConst{nullptr};
      } else {
        stop_unreachable(TEXT_CONSTANT);
      }
      break;
    }
    default: stop_unreachable(TEXT_INPUTS);
  }
}

void bool_input(const Vector& vector, AggInput& input) {
  switch (vector.form()) {
    case LaneForm::Bool: input.data = AggInput::BoolLanes{all_of(std::get<BoolLanes>(vector.lanes).values)}; return;
    case LaneForm::BoolBits: input.data = AggInput::BoolBits{std::get<BoolBitsLanes>(vector.lanes).cell.get()}; return;
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      if (value.tag == ConstValue::Tag::Bool) {
        input.data = AggInput::BoolConst{static_cast<uint8_t>(value.boolean != 0 ? 1 : 0)};
      } else if (value.is_none()) {
        input.data = AggInput::BoolConst{2};
      } else {
        stop_unreachable(BOOL_INPUTS);
      }
      return;
    }
    default: stop_unreachable(BOOL_INPUTS);
  }
}

void value_input(const Vector& vector, AggInput& input) {
  switch (vector.form()) {
    case LaneForm::Int: input.data = AggInput::IntLanes{all_of(std::get<IntLanes>(vector.lanes).values)}; return;
    case LaneForm::Float: input.data = AggInput::FloatLanes{all_of(std::get<FloatLanes>(vector.lanes).values)}; return;
    case LaneForm::DictInt: {
      const auto& form = std::get<DictIntLanes>(vector.lanes);
      input.data = AggInput::IntDict{form.cell.get(), all_of(form.values)};
      return;
    }
    case LaneForm::Seq: {
      const auto& form = std::get<SeqLanes>(vector.lanes);
      input.data = AggInput::IntSeq{form.start, form.step};
      return;
    }
    case LaneForm::For: {
      const auto& form = std::get<ForLanes>(vector.lanes);
      const NarrowCodes codes =
          std::visit([](const auto& lanes) -> NarrowCodes { return all_of(lanes); }, form.offsets.lanes);
      input.data = AggInput::IntFor{form.base, codes};
      return;
    }
    case LaneForm::Delta: input.data = AggInput::IntDelta{&std::get<DeltaLanes>(vector.lanes)}; return;
    case LaneForm::Rle: {
      const auto& form = std::get<RleLanes>(vector.lanes);
      input.data = AggInput::IntRuns{all_of(form.values), all_of(form.ends)};
      return;
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      switch (value.tag) {
        case ConstValue::Tag::Int: input.data = AggInput::IntConst{1, value.integer}; return;
        case ConstValue::Tag::Float: input.data = AggInput::FloatConst{1, value.number}; return;
        case ConstValue::Tag::Bool: stop_unreachable(NO_BOOL_VALUES);
        case ConstValue::Tag::Str: stop_unreachable(TEXT_VALUES);
        case ConstValue::Tag::None:
          if (vector.kind == Kind::Float) {
            input.data = AggInput::FloatConst{0, 0.0};
          } else {
            input.data = AggInput::IntConst{0, 0};
          }
          return;
      }
      stop_unreachable(VALUE_INPUTS);
    }
    default: stop_unreachable(VALUE_INPUTS);
  }
}

}  // namespace

AggInput agg_input(const Vector& vector, uint8_t kernel_kind) {
  AggInput input{vector_validity(vector), AggInput::Validity{}};
  switch (static_cast<VecAggKind>(kernel_kind)) {
    case VecAggKind::Count:
      if (const auto* constant = vector.get_if<ConstLanes>()) {
        input.data = AggInput::CountConst{static_cast<uint8_t>(constant->value.is_none() ? 0 : 1)};
      } else {
        input.data = count_validity(vector);
      }
      break;
    case VecAggKind::MinMaxStr:
    case VecAggKind::FirstLastStr: text_input(vector, input); break;
    case VecAggKind::FirstLastBool: bool_input(vector, input); break;
    default: value_input(vector, input); break;
  }
  return input;
}

// --- Plan ----------------------------------------------------------------------------------------

GroupVecPlan make_group_vec_plan(std::vector<Program> keys, std::vector<AggSpec> aggs, std::vector<Kind> key_kinds,
                                 std::vector<AggKernel> kernels, std::optional<DenseBounds> dense_bounds,
                                 OpCounters& counters) {
  GroupVecPlan plan;
  plan.op_counters = &counters;
  for (const AggSpec& agg : aggs) plan.agg_kinds.push_back(agg.kind);
  if (key_kinds.size() != 1 || key_kinds[0] == Kind::Str) dense_bounds.reset();
  plan.dense_bounds = dense_bounds;
  plan.keys = std::move(keys);
  plan.aggs = std::move(aggs);
  plan.key_kinds = std::move(key_kinds);
  plan.kernels = std::move(kernels);
  return plan;
}

GroupVecState vectable_new_from_plan(const GroupVecPlan& plan) {
  GroupVecState state;
  state.table = vectable_new_for_keys(plan.key_kinds, plan.dense_bounds, plan.kernels);
  // Dictionary codes would leave the groups without the hashes that place them in partitions.
  if (plan.merge_partitions != 0) state.table.codes_refused = true;
  state.inputs = collect_agg_inputs(plan.aggs);
  return state;
}

// --- Push ----------------------------------------------------------------------------------------

namespace {

// The rows [start, start + rows) of a validity list; none when the vector has none.
KeyValidity validity_of(const Vector& vector, uint64_t start, uint64_t rows) {
  if (!vector.validity) return std::nullopt;
  if (vector.validity->size() < start + rows) stop_index_out_of_bounds(start + rows - 1, vector.validity->size());
  return std::span<const uint8_t>(vector.validity->data() + start, rows);
}

// Lane validity merged with the validity of the entries the lanes name (null views, null
// dictionary entries), in the resolver's scratch.
KeyValidity merged_validity(const Vector& vector, uint64_t start, uint64_t rows, KeyResolver& resolver) {
  resolver.valid.resize(rows);
  for (uint64_t row = 0; row < rows; ++row) resolver.valid[row] = lane_is_null(vector, start + row) ? 0 : 1;
  return std::span<const uint8_t>(resolver.valid.data(), rows);
}

// The validity of view lanes: none while neither the vector nor its views mark a null, so that a
// column without nulls is hashed and stored without a validity list; else the two merged in the
// resolver's scratch.
KeyValidity view_lanes_validity(const Vector& vector, const StrViews& views, uint64_t start, uint64_t rows,
                                KeyResolver& resolver) {
  if (views.validity.size() < start + rows) stop_index_out_of_bounds(start + rows - 1, views.validity.size());
  const uint8_t* view_valid = views.validity.data() + start;
  const bool views_valid = std::find(view_valid, view_valid + rows, uint8_t{0}) == view_valid + rows;
  if (views_valid && !vector.validity) return std::nullopt;
  return merged_validity(vector, start, rows, resolver);
}

// Whether every entry of a dictionary is valid, worked out once per batch (the resolver keeps the
// answer for the dictionary it was asked about until the next batch).
bool dict_entries_valid(const Vector& dictionary, const StrViews& entries, KeyResolver& resolver) {
  if (resolver.checked_dictionary == &dictionary) return resolver.dictionary_valid;
  const uint64_t size = entries.rows();
  bool all_valid = true;
  for (uint64_t code = 0; all_valid && code < size; ++code) {
    all_valid = entries.validity[code] != 0 && (!dictionary.validity || (*dictionary.validity)[code] != 0);
  }
  resolver.checked_dictionary = &dictionary;
  resolver.dictionary_valid = all_valid;
  return all_valid;
}

// The validity of dictionary-coded lanes: the vector's own, cleared where a code names a null
// entry. A code past the dictionary stops. `entries_valid` tells that no entry is null, as the
// dictionary's cached hashes found once for all batches.
KeyValidity dict_code_validity(const Vector& vector, const DictStrLanes& form, const StrViews& entries, uint64_t start,
                               uint64_t rows, bool entries_valid, KeyResolver& resolver) {
  if (form.codes.size() < start + rows) stop_index_out_of_bounds(start + rows, form.codes.size());
  const uint64_t size = entries.rows();
  const uint32_t* codes = form.codes.data() + start;
  for (uint64_t row = 0; row < rows; ++row) {
    if (codes[row] >= size) stop_index_out_of_bounds(codes[row], size);
  }
  const KeyValidity own = validity_of(vector, start, rows);
  const Vector& dictionary = *form.dictionary;
  if ((entries_valid && !dictionary.validity) || dict_entries_valid(dictionary, entries, resolver)) return own;
  resolver.valid.resize(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    const uint32_t code = codes[row];
    const bool valid = (!own || (*own)[row] != 0) && entries.validity[code] != 0 &&
                       (!dictionary.validity || (*dictionary.validity)[code] != 0);
    resolver.valid[row] = valid ? 1 : 0;
  }
  return std::span<const uint8_t>(resolver.valid.data(), rows);
}

KeyInput text_key(const Vector& vector, uint64_t start, uint64_t rows, KeyResolver& resolver) {
  switch (vector.form()) {
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      if (value.is_none()) return KeyInput{KeyInput::StrConst{0, StrView{}}};
      return KeyInput{KeyInput::StrConst{1, make_str_view(*value.text)}};
    }
    case LaneForm::Views: {
      const StrViews& views = std::get<ViewsLanes>(vector.lanes).views;
      const KeyValidity valid = view_lanes_validity(vector, views, start, rows, resolver);
      if (views.views.size() < start + rows) stop_index_out_of_bounds(start + rows - 1, views.views.size());
      return KeyInput{KeyInput::StrLanes{valid, {views.views.data() + start, rows}}};
    }
    case LaneForm::Sym8: {
      // Words are read where they are: from the vector's own list or from the Sym8 cell (whose
      // words are read from its first row, so a cell is never sliced).
      const auto& form = std::get<Sym8Lanes>(vector.lanes);
      if (const auto* words = std::get_if<BlockVector<uint64_t>>(&form.words)) {
        if (words->size() < start + rows) stop_index_out_of_bounds(start + rows - 1, words->size());
        return KeyInput{KeyInput::Sym8Lanes{validity_of(vector, start, rows), {words->data() + start, rows}}};
      }
      if (start != 0) stop_unreachable(SYM8_CELL_SLICED);
      const Cell* cell = std::get<CellRef>(form.words).get();
      return KeyInput{KeyInput::Sym8Cell{validity_of(vector, 0, rows), cell}};
    }
    case LaneForm::DictStr: {
      const auto& form = std::get<DictStrLanes>(vector.lanes);
      const StrViews& entries = std::get<ViewsLanes>(form.dictionary->lanes).views;
      // A dictionary shared by the column's blocks or a block's own: keys are hashed and stored by
      // code, the entry hashes and words made once per dictionary.
      Cell* dictionary = form.global_dict ? form.global_dict.get() : form.local_dict.get();
      if (dictionary != nullptr) {
        const uint64_t at = dict_hashes_cached(resolver.hashes, dictionary, entries, form.global_dict.get() != nullptr);
        const DictHashTerms& hashed = *resolver.hashes.entries[at].terms;
        KeyInput::StrDict dict{dict_code_validity(vector, form, entries, start, rows, hashed.entries_valid, resolver),
                               std::span<const StrView>(entries.views.data(), entries.views.size()),
                               std::nullopt,
                               {form.codes.data() + start, rows},
                               {hashed.hashes.data(), hashed.hashes.size()},
                               dictionary};
        if (hashed.words) dict.sym8_table = std::span<const uint64_t>(hashed.words->data(), hashed.words->size());
        return KeyInput{dict};
      }
      // A dictionary without a cell of its own: its strings are keyed as views.
      resolver.views.resize(rows);
      for (uint64_t row = 0; row < rows; ++row) resolver.views[row] = entries.views.at(form.codes.at(start + row));
      return KeyInput{KeyInput::StrLanes{merged_validity(vector, start, rows, resolver), {resolver.views.data(), rows}}};
    }
    default: stop_unreachable("text keys arrive as text lanes");
  }
}

KeyInput word_key(const Vector& vector, uint64_t start, uint64_t rows, KeyResolver& resolver) {
  if (const auto* constant = vector.get_if<ConstLanes>()) {
    const ConstValue& value = constant->value;
    switch (value.tag) {
      case ConstValue::Tag::None: return KeyInput{KeyInput::WordConst{0, 0}};
      case ConstValue::Tag::Int: return KeyInput{KeyInput::WordConst{1, static_cast<uint64_t>(value.integer)}};
      case ConstValue::Tag::Float: return KeyInput{KeyInput::WordConst{1, std::bit_cast<uint64_t>(value.number)}};
      case ConstValue::Tag::Bool: return KeyInput{KeyInput::WordConst{1, value.boolean != 0 ? 1u : 0u}};
      default: stop_unreachable("value keys arrive as value lanes");
    }
  }
  if (const auto* seq = vector.get_if<SeqLanes>()) {
    const uint64_t first = static_cast<uint64_t>(seq->start) + static_cast<uint64_t>(seq->step) * start;
    return KeyInput{KeyInput::WordSeq{static_cast<int64_t>(first), seq->step}};
  }
  // Integer lanes and frame-of-reference offsets are read where they are.
  if (const auto* ints = vector.get_if<IntLanes>()) {
    if (ints->values.size() < start + rows) stop_index_out_of_bounds(start + rows - 1, ints->values.size());
    const auto* words = reinterpret_cast<const uint64_t*>(ints->values.data()) + start;
    return KeyInput{KeyInput::WordLanes{validity_of(vector, start, rows), {words, rows}}};
  }
  if (const auto* offsets = vector.get_if<ForLanes>()) {
    const NarrowCodes codes = std::visit(
        [start, rows](const auto& lanes) -> NarrowCodes {
          if (lanes.size() < start + rows) stop_index_out_of_bounds(start + rows - 1, lanes.size());
          return std::span(lanes.data() + start, rows);
        },
        offsets->offsets.lanes);
    return KeyInput{KeyInput::WordFor{offsets->base, validity_of(vector, start, rows), codes}};
  }
  resolver.words.resize(rows);
  uint64_t* words = resolver.words.data();
  const auto store = [words, start, rows](auto lane) {
    for (uint64_t row = 0; row < rows; ++row) words[row] = std::bit_cast<uint64_t>(lane(start + row));
  };
  const bool read = with_int_reader(vector, store) || with_float_reader(vector, store) ||
                    with_bool_reader(vector, [words, start, rows](auto lane) {
                      for (uint64_t row = 0; row < rows; ++row) words[row] = lane(start + row) != 0 ? 1 : 0;
                    });
  if (!read) stop_unreachable("value keys arrive as value lanes");
  return KeyInput{KeyInput::WordLanes{validity_of(vector, start, rows), {words, rows}}};
}

}  // namespace

KeyInput translate_key_vector(const Vector& vector, uint64_t start, uint64_t rows, KeyResolver& resolver) {
  return vector.kind == Kind::Str ? text_key(vector, start, rows, resolver) : word_key(vector, start, rows, resolver);
}

bool key_vector_sliceable(const Vector& vector) noexcept {
  const auto* sym8 = vector.get_if<Sym8Lanes>();
  return sym8 == nullptr || std::holds_alternative<BlockVector<uint64_t>>(sym8->words);
}

void reset_key_resolvers(BlockVector<KeyResolver>& resolvers) noexcept {
  for (KeyResolver& resolver : resolvers) resolver.checked_dictionary = nullptr;
}

Result<TranslatedKeys> translate_batch_keys(std::span<const Program> keys, Batch& batch, OpCounters& counters,
                                            BlockVector<KeyResolver>& resolvers) {
  if (Result<void> selected = apply_batch_selection(batch); !selected) return std::move(selected).error();
  const uint64_t n = batch.rows;
  Result<std::vector<VectorRef>> evaluated = eval_key_vectors(keys, batch.columns, n, counters);
  if (!evaluated) return std::move(evaluated).error();
  TranslatedKeys translated{std::move(evaluated).value(), {}};
  if (resolvers.size() < translated.vectors.size()) resolvers.resize(translated.vectors.size());
  reset_key_resolvers(resolvers);
  translated.inputs.reserve(translated.vectors.size());
  for (size_t column = 0; column < translated.vectors.size(); ++column) {
    translated.inputs.push_back(translate_key_vector(*translated.vectors[column], 0, n, resolvers[column]));
  }
  return translated;
}

namespace {

template <class T>
uint64_t list_bytes(const BlockVector<T>& list) noexcept {
  return list.capacity() * sizeof(T);
}

uint64_t cell_payload_bytes(const CellRef& cell) noexcept { return cell ? sizeof(Cell) + cell->payload_len : 0; }

// The bytes one vector holds in its own buffers; a dictionary vector is added to `pending`.
uint64_t own_vector_bytes(const Vector& vector, BlockVector<const Vector*>& pending) noexcept {
  uint64_t bytes = vector.validity ? list_bytes(*vector.validity) : 0;
  std::visit(
      [&](const auto& form) {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, IntLanes> || std::is_same_v<Form, FloatLanes> ||
                      std::is_same_v<Form, BoolLanes>) {
          bytes += list_bytes(form.values);
        } else if constexpr (std::is_same_v<Form, BoolBitsLanes>) {
          bytes += cell_payload_bytes(form.cell);
        } else if constexpr (std::is_same_v<Form, DictIntLanes>) {
          bytes += cell_payload_bytes(form.cell) + list_bytes(form.values);
        } else if constexpr (std::is_same_v<Form, ViewsLanes>) {
          bytes += list_bytes(form.views.views) + list_bytes(form.views.validity);
        } else if constexpr (std::is_same_v<Form, Sym8Lanes>) {
          if (const auto* words = std::get_if<BlockVector<uint64_t>>(&form.words)) bytes += list_bytes(*words);
        } else if constexpr (std::is_same_v<Form, DictStrLanes>) {
          bytes += list_bytes(form.codes);
          if (form.dictionary) pending.push_back(&*form.dictionary);
        } else if constexpr (std::is_same_v<Form, ForLanes>) {
          std::visit([&bytes](const auto& lanes) { bytes += list_bytes(lanes); }, form.offsets.lanes);
        } else if constexpr (std::is_same_v<Form, DeltaLanes>) {
          std::visit([&bytes](const auto& lanes) { bytes += list_bytes(lanes); }, form.deltas.lanes);
          bytes += list_bytes(form.checkpoints);
        } else if constexpr (std::is_same_v<Form, RleLanes>) {
          bytes += list_bytes(form.values) + list_bytes(form.ends);
        }
      },
      vector.lanes);
  return bytes;
}

}  // namespace

uint64_t batch_vector_bytes(std::span<const VectorRef> vectors) {
  BlockVector<const Vector*> pending;
  for (const VectorRef& vector : vectors) {
    if (vector) pending.push_back(&*vector);
  }
  BlockVector<const Vector*> seen;
  uint64_t bytes = 0;
  while (!pending.empty()) {
    const Vector* vector = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), vector) != seen.end()) continue;
    seen.push_back(vector);
    bytes += own_vector_bytes(*vector, pending);
  }
  return bytes;
}

namespace {

// The bytes of a task's scratch: the slice's hashes and ids, the batch's ids and the resolvers'
// translated lanes. Counted for decoded batches only: a resident frame's batches are short, and so
// is the scratch sized to them.
uint64_t group_vec_scratch_bytes(const GroupVecState& state) noexcept {
  if (!state.charge_batches) return 0;
  uint64_t bytes = list_bytes(state.row_hashes) + list_bytes(state.slice_ids) + list_bytes(state.group_ids);
  for (const KeyResolver& resolver : state.resolvers) {
    bytes += list_bytes(resolver.words) + list_bytes(resolver.views) + list_bytes(resolver.valid);
  }
  return bytes;
}

// Bytes reckoned per row and column of a task's first decoded batch: a word and a validity byte.
constexpr uint64_t FIRST_BATCH_COLUMN_BYTES = sizeof(uint64_t) + 1;

// Charges a decoded batch of `rows` rows before it is decoded, at the task's last batch's bytes per
// row. While it does not fit and another task's batch is in flight, the task waits for that batch
// to be folded in, so that the workers decode no more batches at once than the budget holds; with
// none in flight the budget is spent.
Result<void> charge_batch_ahead(GroupVecState& state, uint64_t rows, uint64_t columns, const QueryContext* context) {
  const uint64_t row_bytes = state.batch_row_bytes != 0 ? state.batch_row_bytes : columns * FIRST_BATCH_COLUMN_BYTES;
  const uint64_t held = state.charge.bytes();
  uint64_t ahead = 0;
  if (__builtin_mul_overflow(rows, row_bytes, &ahead)) ahead = UINT64_MAX / 2;
  while (!state.charge.set(held + ahead)) {
    if (!state.charge.set(held)) return EngineError::memory();
    if (state.decoding->load(std::memory_order_acquire) == 0) return EngineError::memory();
    if (context != nullptr && context->cancelled()) return EngineError::cancelled();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.decoding->fetch_add(1, std::memory_order_acq_rel);
  return {};
}

// Ends what charge_batch_ahead began, on every path out of the push.
struct BatchInFlight {
  std::atomic<uint64_t>* decoding = nullptr;
  ~BatchInFlight() {
    if (decoding != nullptr) decoding->fetch_sub(1, std::memory_order_acq_rel);
  }
};

}  // namespace

namespace {
uint64_t vec_table_used_bytes(VecTable& table) noexcept;
}  // namespace

bool watch_compact_growth(CompactGrowthWatch& watch, uint64_t rows, WatchedBytes before, WatchedBytes after,
                          bool steady) {
  if (watch.outgrown.load(std::memory_order_relaxed)) return false;
  const uint64_t pushed = watch.rows.fetch_add(rows, std::memory_order_relaxed) + rows;
  // Differences wrap as unsigned words: a table that shrank adds its loss's complement.
  const WatchedBytes total{watch.state.fetch_add(after.state - before.state, std::memory_order_relaxed) +
                               (after.state - before.state),
                           watch.used.fetch_add(after.used - before.used, std::memory_order_relaxed) +
                               (after.used - before.used)};
  // A look every sixty-fourth of the input: the slope over fewer rows follows one batch's luck.
  const uint64_t step = std::max<uint64_t>(watch.source_rows / 64, 1);
  if (pushed >= watch.source_rows) return true;
  const std::lock_guard<std::mutex> hold(watch.look);
  if (pushed < watch.looked_rows + step) return true;
  // Groups come slower as the input goes on (keys recur), so that the last stretch's growth,
  // carried to the end, overstates the tables rather than understating them.
  const double stretch = static_cast<double>(pushed - watch.looked_rows);
  const double rest = static_cast<double>(watch.source_rows - pushed) / stretch;
  const auto projected = [rest](uint64_t now, uint64_t then) {
    return static_cast<double>(now) + (now > then ? static_cast<double>(now - then) * rest : 0.0);
  };
  // The tables at the end of the input, and at the merge, which drops their slot indexes and
  // holds their groups once more beside them.
  const double end = std::max(projected(total.state, watch.looked.state), 2.0 * projected(total.used, watch.looked.used));
  watch.looked_rows = pushed;
  watch.looked = total;
  if (!steady || total.state < watch.budget / 16 || end <= static_cast<double>(watch.budget)) return true;
  watch.outgrown.store(true, std::memory_order_relaxed);
  return false;
}

Result<void> group_vec_sink_push(const GroupVecPlan& plan, GroupVecState& state, Batch batch) {
  OpCounters& counters = *plan.op_counters;
  read_resident_codes(plan.resident_codes, batch);
  if (state.watch != nullptr && state.watch->outgrown.load(std::memory_order_relaxed)) return EngineError::memory();
  // The task's table grows by doubling over the whole run (GrowingArrayScope).
  const GrowingArrayScope growing;
  // The watch weighs the source's rows, a filter's included.
  const uint64_t read_rows = batch.rows;
  if (Result<void> selected = apply_batch_selection(batch); !selected) return std::move(selected).error();
  const uint64_t n = batch.rows;
  BatchInFlight in_flight;
  if (state.charge_batches && state.decoding) {
    if (Result<void> charged = charge_batch_ahead(state, n, batch.columns.size(), state.context); !charged) {
      return charged;
    }
    in_flight.decoding = state.decoding.get();
  }
  Result<std::vector<VectorRef>> evaluated = eval_key_vectors(plan.keys, batch.columns, n, counters);
  if (!evaluated) return std::move(evaluated).error();
  std::vector<VectorRef> key_vectors = std::move(evaluated).value();
  Result<std::vector<VectorRef>> inputs =
      eval_program_requested_slots(state.inputs.program, batch.columns, n, counters, state.inputs.out_slots);
  if (!inputs) return std::move(inputs).error();
  // A file's batch is decoded for this push alone: its vectors are charged until it is folded in.
  uint64_t batch_bytes = 0;
  if (state.charge_batches) {
    std::vector<VectorRef> held = key_vectors;
    held.insert(held.end(), inputs->begin(), inputs->end());
    batch_bytes = batch_vector_bytes({held.data(), held.size()});
    if (n > 0) state.batch_row_bytes = std::max<uint64_t>(batch_bytes / n, 1);
  }

  VecTable& table = state.table;
  BlockVector<KeyResolver>& resolvers = state.resolvers;
  if (resolvers.size() < key_vectors.size()) resolvers.resize(key_vectors.size());
  reset_key_resolvers(resolvers);
  const bool sliceable = std::all_of(key_vectors.begin(), key_vectors.end(),
                                     [](const VectorRef& vector) { return key_vector_sliceable(*vector); });
  const uint64_t slice_rows = sliceable ? GROUP_VEC_SLICE_ROWS : std::max<uint64_t>(n, 1);
  state.group_ids.resize(n);
  BlockVector<KeyInput> keys;
  keys.reserve(key_vectors.size());
  for (uint64_t start = 0; start < n; start += slice_rows) {
    const uint64_t rows = std::min(slice_rows, n - start);
    keys.clear();
    for (size_t column = 0; column < key_vectors.size(); ++column) {
      keys.push_back(translate_key_vector(*key_vectors[column], start, rows, resolvers[column]));
    }
    const std::span<const KeyInput> key_span(keys.data(), keys.size());
    if (table.dense || vectable_adopt_key_dicts(table, key_span)) {
      state.row_hashes.assign(rows, 0);
    } else {
      vectable_hash_rows(key_span, rows, state.row_hashes);
    }
    const uint64_t held_bytes = vec_table_state_bytes(table) + group_vec_scratch_bytes(state) + batch_bytes;
    // A grown index is built beside the old one, which goes only once every group is in: the two
    // are charged together before the new one is written.
    if (const uint64_t slots = vectable_slots_for_chunk(table, rows); slots > table.slots.size()) {
      if (!state.charge.grow_to(held_bytes + slots * sizeof(uint64_t))) return EngineError::memory();
    }
    vectable_probe_chunk(table, key_span, {state.row_hashes.data(), rows}, state.slice_ids);
    std::copy_n(state.slice_ids.data(), rows, state.group_ids.data() + start);
    const uint64_t bytes = vec_table_state_bytes(table) + group_vec_scratch_bytes(state) + batch_bytes;
    if (!state.charge.grow_to(bytes)) return EngineError::memory();
  }
  keys.clear();
  key_vectors.clear();

  const std::span<const uint32_t> ids(state.group_ids.data(), n);
  for (size_t agg = 0; agg < state.inputs.map.size(); ++agg) {
    const AggInputSlots& slots = state.inputs.map[agg];
    const uint8_t kind = plan.kernels.at(agg).kind;
    if (slots.paired) {
      update_pair({table.aggs.data(), table.aggs.size()}, agg, ids, agg_input(*(*inputs)[slots.first], kind),
                  agg_input(*(*inputs)[slots.second], kind));
    } else {
      vectable_update_agg(table, agg, ids, agg_input(*(*inputs)[slots.first], kind));
    }
  }
  const uint64_t bytes = vec_table_state_bytes(table) + group_vec_scratch_bytes(state);
  if (!state.charge.grow_to(bytes)) return EngineError::memory();
  if (state.watch != nullptr) {
    const WatchedBytes now{vec_table_state_bytes(table), vec_table_used_bytes(table)};
    const WatchedBytes before = std::exchange(state.watched, now);
    // The task's own pace against its last batch's: every task's first batches find new groups in
    // a fresh table, however often the keys recur.
    const double pace = read_rows == 0 ? 0.0 : static_cast<double>(now.used - std::min(now.used, before.used)) /
                                                   static_cast<double>(read_rows);
    const bool steady = state.watched_pace > 0.0 && pace >= COMPACT_WATCH_STEADY_PACE * state.watched_pace;
    state.watched_pace = pace;
    if (!watch_compact_growth(*state.watch, read_rows, before, now, steady)) return EngineError::memory();
  }
  return {};
}

namespace {

// The resident bytes of a growing array: its elements' bytes, and for a large one, which lies in
// fresh pages faulted in huge pages as it is written, up to the huge page its last element touches.
// Its untouched room is not counted.
template <class Array>
uint64_t resident_bytes(const Array& array) noexcept {
  constexpr uint64_t HUGE_PAGE = uint64_t{2} << 20;
  const uint64_t width = sizeof(typename Array::value_type);
  const uint64_t room = array.capacity() * width;
  if (room < LARGE_ARRAY_MIN) return array.size() * width;
  const uint64_t touched = (array.size() * width + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  return std::min(touched, room);
}

}  // namespace

uint64_t vec_key_store_bytes(const VecKeyStore& store) noexcept {
  return std::visit(
      [](const auto& typed) -> uint64_t {
        using Store = std::decay_t<decltype(typed)>;
        uint64_t bytes = resident_bytes(typed.valid);
        if constexpr (std::is_same_v<Store, VecKeyStore::Words>) bytes += resident_bytes(typed.values);
        if constexpr (std::is_same_v<Store, VecKeyStore::Strings>) bytes += resident_bytes(typed.views);
        if constexpr (std::is_same_v<Store, VecKeyStore::Codes>) bytes += resident_bytes(typed.codes);
        if constexpr (std::is_same_v<Store, VecKeyStore::Sym8>) bytes += resident_bytes(typed.symbols);
        return bytes;
      },
      store.data);
}

namespace {

// The bytes of a table's aggregate states.
uint64_t vec_agg_states_bytes(VecTable& table) noexcept {
  uint64_t bytes = 0;
  for (VecAggState& agg : table.aggs) {
    std::visit(
        [&bytes](auto& typed) {
          if constexpr (requires { typed.each_array([](auto&) {}); }) {
            typed.each_array([&bytes](const auto& array) { bytes += resident_bytes(array); });
          }
        },
        agg.data);
  }
  return bytes;
}

// The bytes a table's groups take in use: each group's stored hash, key words, views or codes and
// validity bytes, the aggregate states, kept strings and logged values (the slot index and the
// lists' unused room left out).
uint64_t vec_table_used_bytes(VecTable& table) noexcept {
  uint64_t per_group = sizeof(uint64_t);
  for (const VecKeyStore& store : table.keys) {
    switch (store.variant()) {
      case VecKeyStore::Variant::Strings: per_group += 1 + sizeof(StrView); break;
      case VecKeyStore::Variant::Codes: per_group += 1 + sizeof(uint32_t); break;
      default: per_group += 1 + sizeof(uint64_t); break;
    }
  }
  return table.group_count() * per_group + table.kept.bytes() + vectable_values_bytes(table) +
         vec_agg_states_bytes(table);
}

}  // namespace

uint64_t vec_table_state_bytes(VecTable& table) noexcept {
  uint64_t bytes = table.slots.size() * sizeof(uint64_t) + resident_bytes(table.hashes) + table.kept.bytes() +
                   vectable_values_bytes(table);
  for (const VecKeyStore& store : table.keys) bytes += vec_key_store_bytes(store);
  return bytes + vec_agg_states_bytes(table);
}

// --- Finish --------------------------------------------------------------------------------------

namespace {

// The bits of the sample that estimates the distinct groups of tables holding `groups` together:
// none while they hold fewer than 2^MERGED_SAMPLE_MIN_SHIFT, which are counted whole.
uint64_t merged_sample_bits(uint64_t groups) {
  return std::min<uint64_t>(MERGED_SAMPLE_BITS, std::bit_width(groups >> MERGED_SAMPLE_MIN_SHIFT));
}

// The hashes of a table's groups whose top `bits` bits are clear: one in 2^bits of every key's, the
// same keys in every table.
BlockVector<uint64_t> group_hash_sample(const VecTable& table, uint64_t bits) {
  BlockVector<uint64_t> hashes;
  for (uint64_t group = 0; group < table.group_count(); ++group) {
    const uint64_t hash = vectable_group_hash(table, group);
    if (bits == 0 || (hash >> (64 - bits)) == 0) hashes.push_back(hash);
  }
  return hashes;
}

// The distinct sampled hashes of the tables' samples (group_hash_sample with `bits`), scaled up,
// between the largest table's groups and all groups. The samples are counted sorted, in one array:
// a set of them would allocate a node per hash.
uint64_t merged_estimate_of(std::span<const VecTable> tables, std::span<const BlockVector<uint64_t>> samples,
                            uint64_t bits) {
  uint64_t groups = 0;
  uint64_t largest = 0;
  for (const VecTable& table : tables) {
    groups += table.group_count();
    largest = std::max(largest, table.group_count());
  }
  BlockVector<uint64_t> sampled;
  for (const BlockVector<uint64_t>& hashes : samples) sampled.insert(sampled.end(), hashes.begin(), hashes.end());
  std::sort(sampled.begin(), sampled.end());
  const uint64_t distinct = static_cast<uint64_t>(std::unique(sampled.begin(), sampled.end()) - sampled.begin());
  return std::clamp(distinct << bits, largest, groups);
}

}  // namespace

uint64_t vec_merged_group_estimate(std::span<const VecTable> tables, uint64_t workers) {
  uint64_t groups = 0;
  for (const VecTable& table : tables) groups += table.group_count();
  if (tables.size() < 2) return groups;
  const uint64_t bits = merged_sample_bits(groups);
  BlockVector<const VecTable*> items;
  for (const VecTable& table : tables) items.push_back(&table);
  const BlockVector<BlockVector<uint64_t>> samples = pool_claim_map(
      std::move(items), workers, [bits](const VecTable* table) { return group_hash_sample(*table, bits); });
  return merged_estimate_of(tables, {samples.data(), samples.size()}, bits);
}

uint64_t vec_merge_partitions(uint64_t groups, uint64_t workers) {
  const uint64_t by_groups = groups < 65'536 ? 1 : std::bit_ceil(groups >> 15);
  // More than 256 workers would ask for more than 256 partitions: the workers are capped instead.
  const uint64_t capped = std::clamp<uint64_t>(workers, 1, 256);
  return std::max(capped, std::min<uint64_t>(by_groups, 256));
}

namespace {

// The most groups that tables merging by hash hold together for the serial merge below: past
// about a hundred thousand, the partitioned merge's fresh tables, each a small share of the groups,
// keep up with it (measured at 2 workers).
constexpr uint64_t SERIAL_HASHED_MERGE_GROUPS = uint64_t{1} << 16;

// The result of tables merged into the first one with groups, table by table in task order, each
// group found by its code where the tables are keyed by codes of the same dictionaries, else by its
// stored hash (vectable_serial_merge); none when the tables cannot merge so, or when that serial
// pass costs more than the partitioned merge. The partitioned merge lists every table's groups,
// gathers their keys and probes them into fresh tables; two tables that hold nearly the same groups
// send the second's alone through a probe here. The serial pass is taken while the other tables'
// groups, times the partitioned merge's threads, are at most twice all groups, and for tables
// merging by hash while all their groups stay within SERIAL_HASHED_MERGE_GROUPS.
std::optional<Result<std::vector<CellRef>>> merge_tables_serially(const GroupVecPlan& plan, BlockVector<VecTable>& tables,
                                                                  BlockVector<StateCharge>& charges, uint64_t workers) {
  BlockVector<const VecTable*> listed;
  for (const VecTable& table : tables) listed.push_back(&table);
  const VecSerialMerge merge = vectable_serial_merge({listed.data(), listed.size()});
  if (merge == VecSerialMerge::None) return std::nullopt;
  size_t target = 0;
  while (tables[target].group_count() == 0) ++target;
  uint64_t all = 0;
  for (const VecTable& table : tables) all += table.group_count();
  const unsigned __int128 others = all - tables[target].group_count();
  const uint64_t threads = workers_within_cores(std::clamp<uint64_t>(workers, 1, 256));
  if (others * threads > static_cast<unsigned __int128>(all) * 2) return std::nullopt;
  if (merge == VecSerialMerge::ByHashes && all > SERIAL_HASHED_MERGE_GROUPS) return std::nullopt;
  for (size_t task = target + 1; task < tables.size(); ++task) {
    if (tables[task].group_count() == 0) continue;
    if (merge == VecSerialMerge::ByCodes) {
      vectable_merge_by_codes(tables[target], tables[task]);
    } else {
      vectable_merge_table(tables[target], tables[task]);
    }
    if (!charges[target].grow_to(vec_table_state_bytes(tables[target]))) return Result<std::vector<CellRef>>(EngineError::memory());
  }
  // The result's columns are built beside the table, at about the bytes its groups take in use.
  StateCharge columns;
  if (!columns.set(vec_table_used_bytes(tables[target]))) return Result<std::vector<CellRef>>(EngineError::memory());
  return Result<std::vector<CellRef>>(vectable_finish(tables[target], plan.key_kinds, plan.agg_kinds));
}

}  // namespace

Result<std::vector<CellRef>> group_vec_sink_finish(const QueryContext& context, const GroupVecPlan& plan,
                                                   BlockVector<GroupVecState> states, uint64_t workers) {
  if (context.cancelled()) return EngineError::cancelled();
  BlockVector<VecTable> tables;
  BlockVector<StateCharge> charges;
  tables.reserve(states.size());
  for (GroupVecState& state : states) {
    tables.push_back(std::move(state.table));
    charges.push_back(std::move(state.charge));
  }
  states.clear();
  if (tables.empty()) return empty_group_columns(plan.key_kinds, plan.agg_kinds);
  if (tables.size() == 1 && plan.merge_partitions == 0) {
    // The result's columns are built beside the table, at about the bytes its groups take in use.
    StateCharge columns;
    if (!columns.set(vec_table_used_bytes(tables[0]))) return EngineError::memory();
    return vectable_finish(tables[0], plan.key_kinds, plan.agg_kinds);
  }
  vectable_group_values({tables.data(), tables.size()}, workers);
  if (plan.merge_partitions == 0) {
    if (std::optional<Result<std::vector<CellRef>>> merged = merge_tables_serially(plan, tables, charges, workers)) {
      return std::move(*merged);
    }
  }

  uint64_t groups = 0;
  for (const VecTable& table : tables) groups += table.group_count();
  // The merge reads the tables' groups by their stored keys and hashes: their slot indexes go
  // before it starts, and their charges shrink to what stays.
  uint64_t used_bytes = 0;
  for (size_t task = 0; task < tables.size(); ++task) {
    VecTable& table = tables[task];
    if (!table.dense) decltype(table.slots)().swap(table.slots);
    BlockVector<uint64_t>().swap(table.scratch);
    if (!charges[task].set(vec_table_state_bytes(table))) return EngineError::memory();
    used_bytes += vec_table_used_bytes(table);
  }
  const uint64_t capped_workers = std::clamp<uint64_t>(workers, 1, 256);
  VecMergeJob job;
  job.partitions = plan.merge_partitions != 0 ? plan.merge_partitions : vec_merge_partitions(groups, capped_workers);
  for (const VecTable& table : tables) job.tables.push_back(&table);
  // Each table's groups are listed by partition, the tables shared out among the pool's workers,
  // which take the sample of vec_merged_group_estimate in the same pass.
  struct ListedTable {
    BlockVector<BlockVector<uint32_t>> lists;
    BlockVector<uint64_t> sample;
  };
  const uint64_t bits = merged_sample_bits(groups);
  const bool sampled = tables.size() > 1;
  BlockVector<ListedTable> listed =
      pool_claim_map(job.tables, workers_within_cores(capped_workers), [&job, bits, sampled](const VecTable* table) {
        return ListedTable{vectable_partition_groups(*table, job.partitions),
                           sampled ? group_hash_sample(*table, bits) : BlockVector<uint64_t>()};
      });
  // The merged partitions hold every distinct group once more, at the bytes a group takes in use
  // in the tasks' tables.
  uint64_t distinct = groups;
  if (sampled) {
    BlockVector<BlockVector<uint64_t>> samples;
    for (ListedTable& table : listed) samples.push_back(std::move(table.sample));
    distinct = merged_estimate_of({tables.data(), tables.size()}, {samples.data(), samples.size()}, bits);
  }
  StateCharge merged;
  uint64_t merged_bytes = 0;
  if (__builtin_mul_overflow(distinct, groups == 0 ? 0 : used_bytes / groups, &merged_bytes)) merged_bytes = UINT64_MAX;
  if (!merged.set(merged_bytes)) return EngineError::memory();
  for (ListedTable& table : listed) job.lists.push_back(std::move(table.lists));
  for (Kind kind : plan.key_kinds) job.store_kinds.push_back(kind == Kind::Str ? 1 : 0);
  job.kernels = plan.kernels;
  job.key_kinds = plan.key_kinds;
  job.agg_kinds = plan.agg_kinds;

  const uint64_t threads = std::min(job.partitions, workers_within_cores(capped_workers));
  BlockVector<uint64_t> thread_items(threads);
  BlockVector<BlockVector<VecMergedPartition>> per_thread =
      pool_claim_map(std::move(thread_items), threads, [&job](uint64_t) {
        const GrowingArrayScope growing;
        return vectable_merge_task(job);
      });
  BlockVector<VecMergedPartition> records;
  for (BlockVector<VecMergedPartition>& produced : per_thread) {
    for (VecMergedPartition& record : produced) records.push_back(std::move(record));
  }
  std::sort(records.begin(), records.end(),
            [](const VecMergedPartition& a, const VecMergedPartition& b) { return a.partition < b.partition; });
  std::vector<std::vector<CellRef>> partitions;
  partitions.reserve(records.size());
  for (VecMergedPartition& record : records) partitions.push_back(std::move(record.columns));
  return join_partition_columns(plan.key_kinds, plan.agg_kinds, partitions);
}

// --- Wide dense ranges ---------------------------------------------------------------------------

namespace {

constexpr const char* SLICED_INPUT_FORM = "a sliced aggregate input keeps its lane family";

uint64_t dense_span(const DenseBounds& bounds) {
  return static_cast<uint64_t>(bounds.max) - static_cast<uint64_t>(bounds.min) + 1;
}

uint64_t dense_slice_count(const DenseBounds& bounds) { return ((dense_span(bounds) - 1) >> DENSE_SLICE_SHIFT) + 1; }

bool sliced_kernel(AggKernel kernel) {
  switch (static_cast<VecAggKind>(kernel.kind)) {
    case VecAggKind::Count:
    case VecAggKind::SumInt:
    case VecAggKind::SumFloat:
    case VecAggKind::Mean:
    case VecAggKind::Std:
    case VecAggKind::Var:
    case VecAggKind::MinMaxInt:
    case VecAggKind::MinMaxFloat: return true;
    default: return false;
  }
}

// The table of one slice: direct-addressed over its key values; the last slice's (the rest's) over
// the bounds' minimum alone, so that its keys go to the table's outside map and null group.
VecTable dense_slice_table(const GroupVecPlan& plan, uint64_t slice) {
  const DenseBounds& bounds = *plan.dense_bounds;
  DenseBounds own{bounds.min, bounds.min};
  if (slice < dense_slice_count(bounds)) {
    const uint64_t min = static_cast<uint64_t>(bounds.min);
    const uint64_t first = slice << DENSE_SLICE_SHIFT;
    const uint64_t last = std::min(dense_span(bounds), (slice + 1) << DENSE_SLICE_SHIFT) - 1;
    own = {static_cast<int64_t>(min + first), static_cast<int64_t>(min + last)};
  }
  return vectable_new_for_keys(plan.key_kinds, own, plan.kernels);
}

bool is_rest_slice(const GroupDenseSliceState& state, uint64_t slice) { return slice + 1 == state.slices.size(); }

// Every slice lists an offset per row; the rest's offsets mean nothing.
uint64_t slice_rows(const DenseSlice& slice) { return slice.offsets.size(); }

// Aggregates the rows a slice buffered into `table`, a chunk at a time, and empties the buffer.
void aggregate_slice(const GroupVecPlan& plan, GroupDenseSliceState& state, uint64_t index, VecTable& table,
                     BlockVector<uint32_t>& ids_scratch) {
  static constexpr std::array<uint64_t, BLOCK_LANES> zero_hashes{};  // dense tables read no hashes
  DenseSlice& slice = state.slices[index];
  const bool rest = is_rest_slice(state, index);
  const uint64_t rows = slice_rows(slice);
  if (rest && (slice.words.size() != rows || slice.key_valid.size() != rows)) stop_assert_eq(slice.words.size(), rows);
  const uint64_t aggs = std::min<uint64_t>(plan.kernels.size(), state.input_of.size());
  for (uint64_t start = 0; start < rows; start += BLOCK_LANES) {
    const uint64_t chunk = std::min(BLOCK_LANES, rows - start);
    const KeyInput key =
        rest ? KeyInput{KeyInput::WordLanes{std::span<const uint8_t>(slice.key_valid.data() + start, chunk),
                                            {slice.words.data() + start, chunk}}}
             : KeyInput{KeyInput::WordFor{plan.dense_bounds->min, std::nullopt,
                                          std::span<const uint32_t>(slice.offsets.data() + start, chunk)}};
    vectable_probe_chunk(table, {&key, 1}, {zero_hashes.data(), chunk}, ids_scratch);
    const std::span<const uint32_t> ids(ids_scratch.data(), chunk);
    for (uint64_t agg = 0; agg < aggs; ++agg) {
      const DenseSliceInput& input = slice.inputs.at(state.input_of[agg]);
      KeyValidity valid;
      if (!input.valid.empty()) valid = std::span<const uint8_t>(input.valid.data() + start, chunk);
      AggInput typed{valid, AggInput::Validity{}};
      if (static_cast<VecAggKind>(plan.kernels[agg].kind) != VecAggKind::Count) {
        if (input.ints.size() == rows) {
          typed.data = AggInput::IntLanes{{input.ints.data() + start, chunk}};
        } else if (input.floats.size() == rows) {
          typed.data = AggInput::FloatLanes{{input.floats.data() + start, chunk}};
        } else {
          stop_unreachable(SLICED_INPUT_FORM);
        }
      }
      vectable_update_agg(table, agg, ids, typed);
    }
  }
  slice.offsets.clear();
  slice.words.clear();
  slice.key_valid.clear();
  for (DenseSliceInput& input : slice.inputs) {
    input.ints.clear();
    input.floats.clear();
    input.valid.clear();
  }
}

// Appends value(row) of every row to list_of(its slice), rows in order. Each slice's list holds
// `before` entries (shorter ones are padded with `pad`) and grows by the slice's count.
template <class T, class ListOf, class Value>
void scatter_rows(GroupDenseSliceState& state, std::span<const uint64_t> counts, uint64_t rows, T pad, ListOf list_of,
                  Value value) {
  const uint64_t slices = state.slices.size();
  std::vector<T*> out(slices, nullptr);
  for (uint64_t slice = 0; slice < slices; ++slice) {
    if (counts[slice] == 0) continue;
    BlockVector<T>& list = list_of(state.slices[slice]);
    const uint64_t before = state.before[slice];
    if (list.size() < before) list.resize(before, pad);
    list.resize(before + counts[slice]);
    out[slice] = list.data() + before;
  }
  const uint32_t* slice_of = state.slice_of.data();
  for (uint64_t row = 0; row < rows; ++row) *out[slice_of[row]]++ = value(row);
}

std::atomic<uint64_t> slice_buffer_rows{DENSE_SLICE_BUFFER_ROWS};
std::atomic<uint64_t> sliced_runs{0};

}  // namespace

uint64_t set_dense_slice_buffer_rows(uint64_t rows) noexcept {
  return slice_buffer_rows.exchange(rows == 0 ? DENSE_SLICE_BUFFER_ROWS : rows);
}

uint64_t dense_slice_runs() noexcept { return sliced_runs.load(); }

bool dense_range_sliced(const GroupVecPlan& plan) {
  if (!plan.dense_bounds || plan.key_kinds.size() != 1 || !is_int_like(plan.key_kinds[0])) return false;
  if (plan.dense_bounds->max < plan.dense_bounds->min) return false;
  if (dense_span(*plan.dense_bounds) < DENSE_SLICED_MIN_SPAN) return false;
  if (plan.kernels.size() != plan.aggs.size()) return false;
  for (size_t agg = 0; agg < plan.aggs.size(); ++agg) {
    if (!sliced_kernel(plan.kernels[agg]) || plan.aggs[agg].second_input) return false;
  }
  return true;
}

GroupDenseSliceState group_dense_slice_new(const GroupVecPlan& plan) {
  GroupDenseSliceState state;
  state.buffer_rows = slice_buffer_rows.load();
  state.inputs = collect_agg_inputs(plan.aggs);
  // Aggregates over the same input (a sum and a mean of one column) share its buffered rows.
  BlockVector<uint64_t> distinct_slots;
  for (size_t agg = 0; agg < state.inputs.map.size(); ++agg) {
    const uint64_t slot = state.inputs.out_slots.at(state.inputs.map[agg].first);
    const auto found = std::find(distinct_slots.begin(), distinct_slots.end(), slot);
    state.input_of.push_back(static_cast<uint64_t>(found - distinct_slots.begin()));
    if (found == distinct_slots.end()) {
      distinct_slots.push_back(slot);
      state.input_form.push_back(0);
    }
    if (static_cast<VecAggKind>(plan.kernels.at(agg).kind) != VecAggKind::Count) state.input_form[state.input_of.back()] = 1;
  }
  state.slices.resize(dense_slice_count(*plan.dense_bounds) + 1);
  for (DenseSlice& slice : state.slices) slice.inputs.resize(distinct_slots.size());
  return state;
}

Result<void> group_dense_slice_push(const GroupVecPlan& plan, GroupDenseSliceState& state, Batch batch) {
  OpCounters& counters = *plan.op_counters;
  Result<TranslatedKeys> translated = translate_batch_keys(plan.keys, batch, counters, state.resolvers);
  if (!translated) return std::move(translated).error();
  const uint64_t n = batch.rows;
  const KeyInput& key = translated->inputs.at(0);
  const uint64_t* words = nullptr;
  const uint8_t* key_valid = nullptr;
  const auto* lanes = key.get_if<KeyInput::WordLanes>();
  if (lanes != nullptr && lanes->words.size() >= n && (!lanes->validity || lanes->validity->size() >= n)) {
    words = lanes->words.data();
    key_valid = lanes->validity ? lanes->validity->data() : nullptr;
  } else {
    vectable_key_words(key, n, state.words, state.valid);
    words = state.words.data();
    key_valid = state.valid.data();
  }

  // Each row's slice: its key's offset from the minimum in slices of 2^DENSE_SLICE_SHIFT values;
  // null keys and keys outside the bounds go to the rest.
  const uint64_t min = static_cast<uint64_t>(plan.dense_bounds->min);
  const uint64_t span = dense_span(*plan.dense_bounds);
  const uint64_t slices = state.slices.size();
  const uint32_t rest = static_cast<uint32_t>(slices - 1);
  BlockVector<uint64_t> counts(slices, 0);
  state.slice_of.resize(n);
  for (uint64_t row = 0; row < n; ++row) {
    const uint64_t offset = words[row] - min;
    const bool in_range = (key_valid == nullptr || key_valid[row] != 0) && offset < span;
    const uint32_t slice = in_range ? static_cast<uint32_t>(offset >> DENSE_SLICE_SHIFT) : rest;
    state.slice_of[row] = slice;
    ++counts[slice];
  }
  state.before.resize(slices);
  for (uint64_t slice = 0; slice < slices; ++slice) state.before[slice] = slice_rows(state.slices[slice]);
  const std::span<const uint64_t> count_span(counts.data(), slices);
  scatter_rows<uint32_t>(
      state, count_span, n, 0, [](DenseSlice& slice) -> BlockVector<uint32_t>& { return slice.offsets; },
      [words, min](uint64_t row) { return static_cast<uint32_t>(words[row] - min); });
  // The rest's keys are kept whole, with their validity.
  if (counts[rest] != 0) {
    DenseSlice& rest_slice = state.slices[rest];
    for (uint64_t row = 0; row < n; ++row) {
      if (state.slice_of[row] != rest) continue;
      const uint8_t valid = key_valid == nullptr || key_valid[row] != 0 ? 1 : 0;
      rest_slice.words.push_back(valid != 0 ? words[row] : 0);
      rest_slice.key_valid.push_back(valid);
    }
  }

  const AggInputProgram& program = state.inputs;
  Result<std::vector<VectorRef>> inputs =
      eval_program_requested_slots(program.program, batch.columns, n, counters, program.out_slots);
  if (!inputs) return std::move(inputs).error();
  BlockVector<uint8_t> done(state.input_form.size(), 0);
  for (size_t agg = 0; agg < state.input_of.size(); ++agg) {
    const uint64_t input = state.input_of[agg];
    if (done[input] != 0) continue;
    done[input] = 1;
    const Vector& vector = *inputs->at(program.map.at(agg).first);
    const uint8_t* validity = lane_validity(vector, n, state.lane_valid);
    const auto list = [input](auto member) {
      return [input, member](DenseSlice& slice) -> auto& { return slice.inputs[input].*member; };
    };
    if (validity != nullptr) {
      scatter_rows<uint8_t>(state, count_span, n, 1, list(&DenseSliceInput::valid),
                            [validity](uint64_t row) { return validity[row]; });
    } else {
      for (uint64_t slice = 0; slice < slices; ++slice) {
        BlockVector<uint8_t>& valid = state.slices[slice].inputs[input].valid;
        if (!valid.empty()) valid.resize(state.before[slice] + counts[slice], 1);
      }
    }
    if (state.input_form[input] == 0) continue;
    const bool null_constant = all_null(vector);
    const auto scatter_values = [&](auto member, auto lane) {
      using T = typename std::remove_reference_t<decltype(std::declval<DenseSliceInput&>().*member)>::value_type;
      scatter_rows<T>(state, count_span, n, T{}, list(member), [&lane, null_constant](uint64_t row) {
        return null_constant ? T{} : static_cast<T>(lane(row));
      });
    };
    if (vector.kind == Kind::Float) {
      if (null_constant) {
        scatter_values(&DenseSliceInput::floats, [](uint64_t) { return 0.0; });
      } else if (!with_float_reader(vector, [&](auto lane) { scatter_values(&DenseSliceInput::floats, lane); })) {
        stop_unreachable(SLICED_INPUT_FORM);
      }
    } else if (null_constant) {
      scatter_values(&DenseSliceInput::ints, [](uint64_t) { return int64_t{0}; });
    } else if (!with_int_reader(vector, [&](auto lane) { scatter_values(&DenseSliceInput::ints, lane); })) {
      stop_unreachable(SLICED_INPUT_FORM);
    }
  }

  state.buffered += n;
  if (state.buffered >= state.buffer_rows) {
    for (uint64_t slice = 0; slice < slices; ++slice) {
      if (slice_rows(state.slices[slice]) == 0) continue;
      std::optional<VecTable>& table = state.slices[slice].table;
      if (!table) table.emplace(dense_slice_table(plan, slice));
      aggregate_slice(plan, state, slice, *table, state.ids);
    }
    state.buffered = 0;
  }
  return {};
}

Result<std::vector<CellRef>> group_dense_slice_finish(const QueryContext& context, const GroupVecPlan& plan,
                                                      BlockVector<GroupDenseSliceState> states, uint64_t workers) {
  if (context.cancelled()) return EngineError::cancelled();
  if (states.empty()) return empty_group_columns(plan.key_kinds, plan.agg_kinds);
  const uint64_t slices = states.front().slices.size();
  std::atomic<uint64_t> next{0};
  // Each slice is claimed by one thread, which alone reads and empties slice s of every state.
  const auto task = [&](uint64_t) -> Result<BlockVector<PartitionColumns>> {
    BlockVector<PartitionColumns> parts;
    BlockVector<uint32_t> ids;
    while (std::optional<uint64_t> claimed = claim_item(next, slices)) {
      const uint64_t index = *claimed;
      std::optional<VecTable> target;
      for (GroupDenseSliceState& state : states) {
        DenseSlice& slice = state.slices.at(index);
        if (!slice.table && slice_rows(slice) == 0) continue;
        if (context.cancelled()) return EngineError::cancelled();
        if (!target) target.emplace(dense_slice_table(plan, index));
        if (slice.table) {
          aggregate_slice(plan, state, index, *slice.table, ids);
          vectable_merge_table(*target, *slice.table);
          slice.table.reset();
        } else {
          aggregate_slice(plan, state, index, *target, ids);
        }
      }
      if (target && target->group_count() > 0) {
        parts.push_back({index, vectable_finish(*target, plan.key_kinds, plan.agg_kinds)});
      }
    }
    release_thread_cells();
    return parts;
  };
  const uint64_t threads =
      std::clamp<uint64_t>(workers_within_cores(std::clamp<uint64_t>(workers, 1, 256)), 1, slices);
  Result<BlockVector<BlockVector<PartitionColumns>>> produced =
      pool_try_claim_map(BlockVector<uint64_t>(threads), threads, task);
  if (!produced) return std::move(produced).error();
  BlockVector<PartitionColumns> records;
  for (BlockVector<PartitionColumns>& thread_parts : produced.value()) {
    for (PartitionColumns& part : thread_parts) records.push_back(std::move(part));
  }
  return join_numbered_partitions(plan.key_kinds, plan.agg_kinds, std::move(records));
}

Result<std::vector<CellRef>> run_pipeline_group_dense(Source& source, StepContext& step_context,
                                                      QueryContext& context, uint64_t workers,
                                                      const GroupVecPlan& plan, CompactGrowthWatch* watch) {
  if (workers > 1 && dense_range_sliced(plan)) {
    sliced_runs.fetch_add(1);
    return run_row_sink_pipeline<GroupDenseSliceState>(
        source, step_context, context, workers, [&plan] { return group_dense_slice_new(plan); },
        [&plan](GroupDenseSliceState& state, Batch batch) { return group_dense_slice_push(plan, state, std::move(batch)); },
        [&plan, &context, workers](BlockVector<GroupDenseSliceState> states) {
          return group_dense_slice_finish(context, plan, std::move(states), workers);
        });
  }
  // A resident frame's batches lend its memory; a file's are decoded for the run.
  const bool decoded_batches = !source.lends_morsel_cells();
  const auto decoding = std::make_shared<std::atomic<uint64_t>>(0);
  Result<std::vector<CellRef>> result = run_row_sink_pipeline<GroupVecState>(
      source, step_context, context, workers,
      [&plan, &context, decoded_batches, decoding, watch] {
        GroupVecState state = vectable_new_from_plan(plan);
        state.charge_batches = decoded_batches;
        state.decoding = decoding;
        state.context = &context;
        state.watch = watch;
        return state;
      },
      [&plan](GroupVecState& state, Batch batch) { return group_vec_sink_push(plan, state, std::move(batch)); },
      [&plan, &context, workers](BlockVector<GroupVecState> states) {
        return group_vec_sink_finish(context, plan, std::move(states), workers);
      });
  if (!result && result.error().variant() == EngineError::Variant::Memory) release_worker_block_caches();
  return result;
}

}  // namespace tarvik
