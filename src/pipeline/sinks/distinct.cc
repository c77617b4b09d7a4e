/*
 * Counts distinct non-null values by hashing each into one of a fixed number of shards, first per
 * task and then across tasks. A push applies the batch's selection, evaluates the input program
 * and inserts the lanes according to the state's mode. Equal values hash alike in every task, so
 * they meet in the same shard number. The finish can therefore merge each shard number
 * independently of the others and add up the sizes.
 */
#include "pipeline/sinks/distinct.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "encode.h"
#include "pipeline/eval.h"
#include "pipeline/sinks/group.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {

namespace {

constexpr uint64_t GOLDEN = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t MIX = 0xff51afd7ed558ccdULL;

// The shift by 58 leaves six bits, so the shard lies in 0 to 63 and must stay in step with
// DISTINCT_SHARDS. The stored hash folds high bits into the low ones, since the low bits pick the
// slot in a StringSet while the top 32 serve as its tag.
DistinctHash distinct_finish_hash(uint64_t h) noexcept {
  const uint64_t f = (h ^ (h >> 33)) * MIX;
  return {f >> 58, f ^ (f >> 33)};
}

constexpr uint64_t SLOT_TAG_BITS = 0xFFFFFFFF00000000;

// Adding 1 keeps string number 0 apart from an empty slot, even when the hash is 0: that entry is
// 1.
uint64_t string_slot_entry(uint64_t hash, uint64_t number) noexcept { return (hash & SLOT_TAG_BITS) | (number + 1); }

// Rebuilds the index from the stored hashes alone; the strings keep their numbers and their bytes
// are not read. No equality test is needed because the set's strings are already distinct. The
// slot count must remain a power of two, as the mask replaces a modulo.
void grow_string_set(StringSet& set) {
  const uint64_t count = std::max<uint64_t>(set.slots.size() * 2, 16);
  set.slots.assign(count, 0);
  const uint64_t mask = count - 1;
  for (uint64_t i = 0; i < set.size(); ++i) {
    uint64_t slot = set.hashes[i] & mask;
    while (set.slots[slot] != 0) slot = (slot + 1) & mask;
    set.slots[slot] = string_slot_entry(set.hashes[i], i);
  }
}

}  // namespace

// Both multipliers are odd and the other steps are reversible, so two different words never get
// the same stored hash.
DistinctHash distinct_word_hash(uint64_t value) noexcept { return distinct_finish_hash(std::rotl(value * GOLDEN, 23)); }

// Reads eight bytes at a time, with a shorter tail padded by zero bytes. The length is not hashed,
// so a string and the same string with one zero byte appended can collide; the comparison in
// string_set_insert tells them apart. Empty text skips the loop and lands in shard 0 with stored
// hash 0.
DistinctHash distinct_text_hash(std::string_view text) noexcept {
  uint64_t h = 0;
  for (uint64_t at = 0; at < text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, std::min<uint64_t>(8, text.size() - at));
    h = std::rotl((h ^ word) * GOLDEN, 23);
  }
  return distinct_finish_hash(h);
}

void string_set_insert(StringSet& set, uint64_t hash, std::string_view text) {
  // String numbers plus 1 fill the low 32 bits of a slot.
  if (set.size() >= UINT32_MAX - 1) stop_unreachable("memory budget exhausted");
  // Growing comes before probing, so the loop below can rely on finding an empty slot. With 16
  // slots and 12 strings, 48 >= 48 doubles the index to 32, even if the text turns out to be
  // present. The mask has to be taken afterwards.
  if (set.size() * 4 >= set.slots.size() * 3) grow_string_set(set);
  const uint64_t mask = set.slots.size() - 1;
  for (uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint64_t entry = set.slots[slot];
    if (entry == 0) {
      // The new string's number is the size before lengths grows, and its offset is the arena's
      // size before the bytes are appended, so these statements must keep their order.
      set.slots[slot] = string_slot_entry(hash, set.size());
      set.offsets.push_back(set.bytes.size());
      set.bytes.insert(set.bytes.end(), text.begin(), text.end());
      set.lengths.push_back(static_cast<uint32_t>(text.size()));
      set.hashes.push_back(hash);
      return;
    }
    // Equal strings have equal hashes: the bytes are read only when the top hash bits agree.
    if (((entry ^ hash) & SLOT_TAG_BITS) == 0 && set.at((entry & ~SLOT_TAG_BITS) - 1) == text) return;
  }
}

DistinctState distinct_sink_new_local(const DistinctPlan& plan) {
  DistinctState state;
  // The mode decides which of the two shard vectors gets sized; the other stays empty, so later
  // code must go by the mode before indexing either.
  state.mode = plan.input_kind == Kind::Float ? 1 : plan.input_kind == Kind::Str ? 2 : 0;
  if (state.mode == 2) {
    state.strings.resize(DISTINCT_SHARDS);
  } else {
    state.words.resize(DISTINCT_SHARDS);
  }
  return state;
}

// --- Push ----------------------------------------------------------------------------------------

namespace {

void distinct_insert_word(DistinctState& state, uint64_t value) {
  const DistinctHash hash = distinct_word_hash(value);
  state.words[hash.shard].insert(uint64_t{value}, hash.stored);
}

void insert_text(DistinctState& state, std::string_view text) {
  const DistinctHash hash = distinct_text_hash(text);
  string_set_insert(state.strings[hash.shard], hash.stored, text);
}

// Calls take(lane) for every lane that is not null.
template <class Take>
void each_present_lane(const Vector& v, uint64_t n, Take&& take) {
  for (uint64_t r = 0; r < n; ++r) {
    if (!lane_is_null(v, r)) take(r);
  }
}

void push_words(DistinctState& state, const Vector& v, uint64_t n) {
  // The reader reports whether it handled the vector's form; only when it did not are the boolean
  // forms and constants tried below.
  const bool read = with_int_reader(v, [&](auto lane) {
    each_present_lane(v, n, [&](uint64_t r) { distinct_insert_word(state, static_cast<uint64_t>(lane(r))); });
  });
  if (read) return;
  switch (v.form()) {
    case LaneForm::Bool: {
      const auto& form = std::get<BoolLanes>(v.lanes);
      each_present_lane(v, n, [&](uint64_t r) { distinct_insert_word(state, bool_lane(form, r)); });
      return;
    }
    case LaneForm::BoolBits: {
      const auto& form = std::get<BoolBitsLanes>(v.lanes);
      each_present_lane(v, n, [&](uint64_t r) { distinct_insert_word(state, bool_lane(form, r)); });
      return;
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(v.lanes).value;
      // All lanes of a constant hold the same value, so one insert covers them, provided the batch
      // has a lane at all.
      if (value.tag == ConstValue::Tag::Bool && n != 0) distinct_insert_word(state, value.boolean);
      return;
    }
    default: return;
  }
}

void push_floats(DistinctState& state, const Vector& v, uint64_t n) {
  if (v.form() == LaneForm::Float) {
    const auto& values = std::get<FloatLanes>(v.lanes).values;
    // Values are compared as bit patterns, not as numbers: 0.0 and -0.0 are two entries, while
    // NaNs with identical bits are one.
    each_present_lane(v, n, [&](uint64_t r) { distinct_insert_word(state, std::bit_cast<uint64_t>(values[r])); });
  } else if (v.form() == LaneForm::Const) {
    const ConstValue& value = std::get<ConstLanes>(v.lanes).value;
    if (value.tag == ConstValue::Tag::Float && n != 0) distinct_insert_word(state, std::bit_cast<uint64_t>(value.number));
  }
}

void push_texts(DistinctState& state, const Vector& v, uint64_t n) {
  switch (v.form()) {
    case LaneForm::Sym8: {
      const auto& form = std::get<Sym8Lanes>(v.lanes);
      each_present_lane(v, n, [&](uint64_t r) {
        const StrView view = sym8_word_view(sym8_word_at(form, r));
        insert_text(state, std::string_view(reinterpret_cast<const char*>(view.bytes), view.length));
      });
      return;
    }
    case LaneForm::Views: {
      const StrViews& views = std::get<ViewsLanes>(v.lanes).views;
      each_present_lane(v, n, [&](uint64_t r) { insert_text(state, views.views[r].text().value_or("")); });
      return;
    }
    case LaneForm::DictStr: {
      // A code whose dictionary entry is null is a null lane.
      const auto& form = std::get<DictStrLanes>(v.lanes);
      const StrViews& entries = std::get<ViewsLanes>(form.dictionary->lanes).views;
      each_present_lane(v, n, [&](uint64_t r) {
        const uint32_t code = form.codes[r];
        // Codes index the dictionary's entries directly, so each is checked against the entry
        // count before it is used.
        if (code >= entries.rows()) stop_index_out_of_bounds(code, entries.rows());
        insert_text(state, entries.views[code].text().value_or(""));
      });
      return;
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(v.lanes).value;
      if (value.tag == ConstValue::Tag::Str && value.text && n != 0) insert_text(state, *value.text);
      return;
    }
    default: return;
  }
}

}  // namespace

Result<void> distinct_sink_push(const DistinctPlan& plan, DistinctState& state, Batch batch) {
  if (Result<void> selected = apply_batch_selection(batch); !selected) return selected;
  // Read only after the selection has been applied, since the lane loops must cover the rows that
  // remain.
  const uint64_t n = batch.rows;
  if (n == 0) return {};
  Result<VectorRef> input = eval_program_out_slot(plan.input_program, batch.columns, n, *plan.op_counters);
  if (!input) return std::move(input).error();
  if (state.mode == 0) push_words(state, **input, n);
  if (state.mode == 1) push_floats(state, **input, n);
  if (state.mode == 2) push_texts(state, **input, n);
  return {};
}

// --- Finish --------------------------------------------------------------------------------------

std::vector<CellRef> distinct_sink_finish(BlockVector<DistinctState> states) {
  const uint64_t tasks = std::max<uint64_t>(effective_worker_count(), 1);
  // Each task writes its own element once at its end, so the totals need no lock.
  std::vector<uint64_t> counts(tasks, 0);
  std::atomic<uint64_t> next{0};
  const auto merge = [&](uint64_t task) {
    uint64_t count = 0;
    // The shared counter hands every shard number to exactly one task, and a task keeps claiming
    // until the numbers run out. The test for empty states guards the access to states[0] below;
    // without states the answer is 0.
    for (uint64_t s = next.fetch_add(1); s < DISTINCT_SHARDS && !states.empty(); s = next.fetch_add(1)) {
      if (states[0].mode == 2) {
        StringSet merged;
        for (const DistinctState& state : states) {
          const StringSet& shard = state.strings[s];
          // The hashes kept at push time are reused, so no text is hashed again. The merged set is
          // local to this shard and the tasks' states are only read.
          for (uint64_t i = 0; i < shard.size(); ++i) string_set_insert(merged, shard.hashes[i], shard.at(i));
        }
        count += merged.size();
      } else {
        I64Set merged;
        for (const DistinctState& state : states) {
          // The walk yields values without their hashes, so the stored hash is computed again; the
          // shard is already known to be s.
          state.words[s].for_each([&](uint64_t value) { merged.insert(uint64_t{value}, distinct_word_hash(value).stored); });
        }
        count += merged.size();
      }
    }
    counts[task] = count;
  };
  if (tasks > 1) {
    run_pool_tasks(tasks, merge);
  } else {
    merge(0);
  }
  uint64_t sum = 0;
  // Shards share no values, so their sizes simply add up. If two tasks both hold the same string
  // in shard 5, the merge of shard 5 counts it once.
  for (uint64_t count : counts) sum += count;
  return {make_int_constant(static_cast<int64_t>(sum), 1)};
}

Result<std::vector<CellRef>> run_pipeline_distinct(Source& source, StepContext& step_context, QueryContext& context,
                                                   uint64_t workers, const DistinctPlan& plan) {
  // The callbacks create a task's state, add a batch to it and merge all states. The first two
  // hold the plan by reference, so it has to outlive the run.
  return run_row_sink_pipeline<DistinctState>(
      source, step_context, context, workers, [&plan] { return distinct_sink_new_local(plan); },
      [&plan](DistinctState& state, Batch batch) { return distinct_sink_push(plan, state, std::move(batch)); },
      [](BlockVector<DistinctState> states) -> Result<std::vector<CellRef>> {
        return distinct_sink_finish(std::move(states));
      });
}

}  // namespace tarvik
