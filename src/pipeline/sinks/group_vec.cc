#include "pipeline/sinks/group_vec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "exec/keys.h"
#include "exec/parallel.h"
#include "pipeline/compute.h"
#include "pipeline/eval.h"
#include "pipeline/sinks/group.h"
#include "pipeline/worker.h"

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

}  // namespace

uint64_t dict_hashes_cached(DictHashCache& cache, Cell* dictionary, const StrViews& views) {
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
  ++dict_hash_count;
  DictHashEntry entry;
  entry.identity = dictionary;
  entry.dictionary = CellRef::share(dictionary);
  const uint64_t count = views.rows();
  entry.hashes.reserve(count);
  BlockVector<uint64_t> words;
  bool packs = true;
  for (uint64_t index = 0; index < count; ++index) {
    const std::string_view text = views.views[index].text().value_or(std::string_view());
    entry.hashes.push_back(key_word(text) ^ KEY_WORD_MIX);
    if (!packs) continue;
    const std::optional<uint64_t> word = text_word(text);
    if (word) {
      words.push_back(*word);
    } else {
      packs = false;
    }
  }
  if (packs) entry.words = std::move(words);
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
  state.inputs = collect_agg_inputs(plan.aggs);
  return state;
}

// --- Push ----------------------------------------------------------------------------------------

namespace {

KeyValidity validity_of(const Vector& vector) {
  if (!vector.validity) return std::nullopt;
  return std::span<const uint8_t>(vector.validity->data(), vector.validity->size());
}

// Lane validity merged with the validity of the entries the lanes name (null views, null
// dictionary entries), in the resolver's scratch.
KeyValidity merged_validity(const Vector& vector, uint64_t rows, KeyResolver& resolver) {
  resolver.valid.resize(rows);
  for (uint64_t row = 0; row < rows; ++row) resolver.valid[row] = lane_is_null(vector, row) ? 0 : 1;
  return std::span<const uint8_t>(resolver.valid.data(), rows);
}

KeyInput text_key(const Vector& vector, uint64_t rows, KeyResolver& resolver) {
  switch (vector.form()) {
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      if (value.is_none()) return KeyInput{KeyInput::StrConst{0, StrView{}}};
      return KeyInput{KeyInput::StrConst{1, make_str_view(*value.text)}};
    }
    case LaneForm::Views: {
      const StrViews& views = std::get<ViewsLanes>(vector.lanes).views;
      return KeyInput{KeyInput::StrLanes{merged_validity(vector, rows, resolver), {views.views.data(), rows}}};
    }
    case LaneForm::Sym8: {
      // Words are read where they are: from the vector's own list or from the Sym8 cell.
      const auto& form = std::get<Sym8Lanes>(vector.lanes);
      if (const auto* words = std::get_if<BlockVector<uint64_t>>(&form.words)) {
        return KeyInput{KeyInput::Sym8Lanes{validity_of(vector), {words->data(), rows}}};
      }
      const Cell* cell = std::get<CellRef>(form.words).get();
      return KeyInput{KeyInput::Sym8Cell{validity_of(vector), cell}};
    }
    case LaneForm::DictStr: {
      const auto& form = std::get<DictStrLanes>(vector.lanes);
      const StrViews& entries = std::get<ViewsLanes>(form.dictionary->lanes).views;
      if (form.global_dict) {
        // A dictionary shared by the column's blocks: keys are hashed and stored by code.
        Cell* dictionary = form.global_dict.get();
        const DictHashEntry& hashed = resolver.hashes.entries[dict_hashes_cached(resolver.hashes, dictionary, entries)];
        KeyInput::StrDict dict{merged_validity(vector, rows, resolver),
                               std::span<const StrView>(entries.views.data(), entries.views.size()),
                               std::nullopt,
                               {form.codes.data(), rows},
                               {hashed.hashes.data(), hashed.hashes.size()},
                               dictionary};
        if (hashed.words) dict.sym8_table = std::span<const uint64_t>(hashed.words->data(), hashed.words->size());
        return KeyInput{dict};
      }
      // A block's own dictionary changes with every block: its strings are keyed as views.
      resolver.views.resize(rows);
      for (uint64_t row = 0; row < rows; ++row) resolver.views[row] = entries.views.at(form.codes.at(row));
      return KeyInput{KeyInput::StrLanes{merged_validity(vector, rows, resolver), {resolver.views.data(), rows}}};
    }
    default: stop_unreachable("text keys arrive as text lanes");
  }
}

KeyInput word_key(const Vector& vector, uint64_t rows, KeyResolver& resolver) {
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
  if (const auto* seq = vector.get_if<SeqLanes>()) return KeyInput{KeyInput::WordSeq{seq->start, seq->step}};
  // Integer lanes and frame-of-reference offsets are read where they are.
  if (const auto* ints = vector.get_if<IntLanes>()) {
    const auto* words = reinterpret_cast<const uint64_t*>(ints->values.data());
    return KeyInput{KeyInput::WordLanes{validity_of(vector), {words, rows}}};
  }
  if (const auto* offsets = vector.get_if<ForLanes>()) {
    const NarrowCodes codes = std::visit(
        [rows](const auto& lanes) -> NarrowCodes { return std::span(lanes.data(), rows); }, offsets->offsets.lanes);
    return KeyInput{KeyInput::WordFor{offsets->base, validity_of(vector), codes}};
  }
  resolver.words.resize(rows);
  uint64_t* words = resolver.words.data();
  const auto store = [words, rows](auto lane) {
    for (uint64_t row = 0; row < rows; ++row) words[row] = std::bit_cast<uint64_t>(lane(row));
  };
  const bool read = with_int_reader(vector, store) || with_float_reader(vector, store) ||
                    with_bool_reader(vector, [words, rows](auto lane) {
                      for (uint64_t row = 0; row < rows; ++row) words[row] = lane(row) != 0 ? 1 : 0;
                    });
  if (!read) stop_unreachable("value keys arrive as value lanes");
  return KeyInput{KeyInput::WordLanes{validity_of(vector), {words, rows}}};
}

}  // namespace

KeyInput translate_key_vector(const Vector& vector, uint64_t rows, KeyResolver& resolver) {
  return vector.kind == Kind::Str ? text_key(vector, rows, resolver) : word_key(vector, rows, resolver);
}

Result<TranslatedKeys> translate_batch_keys(std::span<const Program> keys, BatchColumns& columns,
                                            uint64_t n, OpCounters& counters, BlockVector<KeyResolver>& resolvers) {
  Result<std::vector<VectorRef>> evaluated = eval_key_vectors(keys, columns, n, counters);
  if (!evaluated) return std::move(evaluated).error();
  TranslatedKeys translated{std::move(evaluated).value(), {}};
  if (resolvers.size() < translated.vectors.size()) resolvers.resize(translated.vectors.size());
  translated.inputs.reserve(translated.vectors.size());
  for (size_t column = 0; column < translated.vectors.size(); ++column) {
    translated.inputs.push_back(translate_key_vector(*translated.vectors[column], n, resolvers[column]));
  }
  return translated;
}

Result<void> group_vec_sink_push(const GroupVecPlan& plan, GroupVecState& state, Batch batch) {
  if (Result<void> selected = apply_batch_selection(batch); !selected) return selected;
  const uint64_t n = batch.rows;
  OpCounters& counters = *plan.op_counters;
  Result<TranslatedKeys> translated = translate_batch_keys(plan.keys, batch.columns, n, counters, state.resolvers);
  if (!translated) return std::move(translated).error();
  std::vector<VectorRef> key_vectors = std::move(translated->vectors);
  BlockVector<KeyInput> keys = std::move(translated->inputs);
  VecTable& table = state.table;
  const std::span<const KeyInput> key_span(keys.data(), keys.size());
  if (table.dense || vectable_adopt_key_dicts(table, key_span)) {
    state.row_hashes.assign(n, 0);
  } else {
    vectable_hash_rows(key_span, n, state.row_hashes);
  }
  vectable_probe_chunk(table, key_span, {state.row_hashes.data(), n}, state.group_ids);
  keys.clear();
  key_vectors.clear();

  Result<std::vector<VectorRef>> inputs =
      eval_program_requested_slots(state.inputs.program, batch.columns, n, counters, state.inputs.out_slots);
  if (!inputs) return std::move(inputs).error();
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
  return {};
}

// --- Finish --------------------------------------------------------------------------------------

uint64_t vec_merge_partitions(uint64_t groups, uint64_t workers) {
  const uint64_t by_groups = groups < 65'536 ? 1 : std::bit_ceil(groups >> 15);
  // More than 256 workers would ask for more than 256 partitions: the workers are capped instead.
  const uint64_t capped = std::clamp<uint64_t>(workers, 1, 256);
  return std::max(capped, std::min<uint64_t>(by_groups, 256));
}

Result<std::vector<CellRef>> group_vec_sink_finish(const QueryContext& context, const GroupVecPlan& plan,
                                                   BlockVector<GroupVecState> states, uint64_t workers) {
  if (context.cancelled()) return EngineError::cancelled();
  BlockVector<VecTable> tables;
  tables.reserve(states.size());
  for (GroupVecState& state : states) tables.push_back(std::move(state.table));
  states.clear();
  if (tables.empty()) return empty_group_columns(plan.key_kinds, plan.agg_kinds);
  if (tables.size() == 1) return vectable_finish(tables[0], plan.key_kinds, plan.agg_kinds);

  uint64_t groups = 0;
  for (const VecTable& table : tables) groups += table.group_count();
  const uint64_t capped_workers = std::clamp<uint64_t>(workers, 1, 256);
  VecMergeJob job;
  job.partitions = vec_merge_partitions(groups, capped_workers);
  for (const VecTable& table : tables) {
    job.lists.push_back(vectable_partition_groups(table, job.partitions));
    job.tables.push_back(&table);
  }
  for (Kind kind : plan.key_kinds) job.store_kinds.push_back(kind == Kind::Str ? 1 : 0);
  job.kernels = plan.kernels;
  job.key_kinds = plan.key_kinds;
  job.agg_kinds = plan.agg_kinds;

  const uint64_t threads = std::min(job.partitions, workers_within_cores(capped_workers));
  BlockVector<uint64_t> thread_items(threads);
  BlockVector<BlockVector<VecMergedPartition>> per_thread =
      scoped_map(std::move(thread_items), threads, [&job](uint64_t) { return vectable_merge_task(job); });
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

Result<std::vector<CellRef>> run_pipeline_group_dense(Source& source, StepContext& step_context,
                                                      QueryContext& context, uint64_t workers,
                                                      const GroupVecPlan& plan) {
  return run_row_sink_pipeline<GroupVecState>(
      source, step_context, context, workers, [&plan] { return vectable_new_from_plan(plan); },
      [&plan](GroupVecState& state, Batch batch) { return group_vec_sink_push(plan, state, std::move(batch)); },
      [&plan, &context, workers](BlockVector<GroupVecState> states) {
        return group_vec_sink_finish(context, plan, std::move(states), workers);
      });
}

}  // namespace tarvik
