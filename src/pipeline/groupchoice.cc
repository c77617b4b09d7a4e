/*
 * Decides how a group-by is executed: which vectorised kernel serves an aggregate, about how many
 * groups to expect, and which sink road follows from both. choose_group_sink_road ties the parts
 * together, trying the sorted road, then the partitioned ones when many groups are expected, then
 * the compact one, and falling back to hashing. The group count comes from the source's
 * cardinality hints where they settle it, otherwise from hashing the keys of a few morsels run
 * through the stage's own steps. An empty optional from a kernel function means the aggregates
 * cannot take that road, while a default estimate means the count is unknown.
 */
#include "pipeline/groupchoice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "pipeline/eval.h"
#include "pipeline/sinks/group.h"
#include "plan/expr.h"

namespace tarvik {

// --- Vectorised aggregate kernels ----------------------------------------------------------------

namespace {

// Narrower than is_int_like: just Int and Float pass, so sums, means and the like refuse kinds
// that minimum and maximum accept through is_int_like.
bool is_number(Kind kind) { return kind == Kind::Int || kind == Kind::Float; }

// The first and last kernels by input kind; a Table input has none.
std::optional<VecAggKind> first_last_kernel(Kind input) {
  if (input == Kind::Bool) return VecAggKind::FirstLastBool;
  if (is_int_like(input)) return VecAggKind::FirstLastInt;
  if (input == Kind::Float) return VecAggKind::FirstLastFloat;
  if (input == Kind::Str) return VecAggKind::FirstLastStr;
  return std::nullopt;
}

// The parameter tells the two uses of one kernel apart: 1 for the minimum, 0 for the maximum. Text
// is served only in the extended set.
std::optional<VecAggChoice> min_max_kernel(Kind input, uint8_t parameter, bool extended) {
  if (is_int_like(input)) return VecAggChoice{VecAggKind::MinMaxInt, parameter};
  if (input == Kind::Float) return VecAggChoice{VecAggKind::MinMaxFloat, parameter};
  if (input == Kind::Str && extended) return VecAggChoice{VecAggKind::MinMaxStr, parameter};
  return std::nullopt;
}

}  // namespace

// A second input is accepted for correlation alone, and the function returns before the switch in
// that case. The extended flag opens the first, last, median and quantile kernels and the minimum
// and maximum of text, so callers whose road cannot run those pass false.
std::optional<VecAggChoice> vec_agg_kernel_for(uint8_t op, Kind input, std::optional<Kind> second, bool extended) {
  if (second) {
    if (op != CORR_OP || !is_number(input) || !is_number(*second)) return std::nullopt;
    // The parameter is 1 when either input is Float, so an Int and a Float column give 1 and two
    // Int columns give 0.
    return VecAggChoice{VecAggKind::Corr, static_cast<uint8_t>(input == Kind::Float || *second == Kind::Float)};
  }
  switch (static_cast<AggTag>(op)) {
    case AggTag::Sum:
      if (input == Kind::Int) return VecAggChoice{VecAggKind::SumInt};
      if (input == Kind::Float) return VecAggChoice{VecAggKind::SumFloat};
      return std::nullopt;
    case AggTag::Min:
      return min_max_kernel(input, 1, extended);
    case AggTag::Max:
      return min_max_kernel(input, 0, extended);
    case AggTag::Mean:
      return is_number(input) ? std::optional(VecAggChoice{VecAggKind::Mean}) : std::nullopt;
    case AggTag::Std:
      return is_number(input) ? std::optional(VecAggChoice{VecAggKind::Std}) : std::nullopt;
    case AggTag::Var:
      return is_number(input) ? std::optional(VecAggChoice{VecAggKind::Var}) : std::nullopt;
    case AggTag::Count:
      return VecAggChoice{VecAggKind::Count};
    case AggTag::First:
    case AggTag::Last: {
      if (!extended) return std::nullopt;
      const std::optional<VecAggKind> kernel = first_last_kernel(input);
      if (!kernel) return std::nullopt;
      // First and last share a kernel per input kind; the parameter is 1 for First and 0 for Last.
      return VecAggChoice{*kernel, static_cast<uint8_t>(static_cast<AggTag>(op) == AggTag::First)};
    }
    case AggTag::Median:
      return extended && is_number(input) ? std::optional(VecAggChoice{VecAggKind::Median}) : std::nullopt;
    case AggTag::Quantile:
      return extended && is_number(input) ? std::optional(VecAggChoice{VecAggKind::Quantile}) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// All or nothing: one aggregate without a kernel refuses the whole list, so a road never runs a
// mix. The three spans are parallel, and entries past the shortest are ignored. With no aggregates
// the result is an empty list, which still counts as a success.
std::optional<std::vector<VecAggChoice>> choose_vec_agg_kernels(std::span<const AggSpec> aggs,
                                                                 std::span<const Kind> input_kinds,
                                                                 std::span<const std::optional<Kind>> second_kinds,
                                                                 bool extended) {
  const size_t count = std::min({aggs.size(), input_kinds.size(), second_kinds.size()});
  std::vector<VecAggChoice> kernels;
  kernels.reserve(std::max<size_t>(count, 4));
  for (size_t index = 0; index < count; ++index) {
    std::optional<VecAggChoice> kernel =
        vec_agg_kernel_for(aggs[index].op, input_kinds[index], second_kinds[index], extended);
    if (!kernel) return std::nullopt;
    // Only the quantile kernel takes its argument from the aggregate's parameter; the result's
    // index matches the aggregate's index.
    if (kernel->kernel == VecAggKind::Quantile) kernel->q = aggs[index].parameter;
    kernels.push_back(*kernel);
  }
  return kernels;
}

std::vector<AggKernel> agg_kernels_of(std::span<const VecAggChoice> choices) {
  std::vector<AggKernel> kernels;
  for (const VecAggChoice& choice : choices) {
    // For Corr the parameter says whether an input is Float, not which variant to run, so it is
    // passed on as 0.
    const bool flagged = choice.kernel != VecAggKind::Corr;
    kernels.push_back(
        {static_cast<uint8_t>(choice.kernel), static_cast<uint8_t>(flagged ? choice.parameter : 0), choice.q});
  }
  return kernels;
}

std::optional<std::vector<VecAggChoice>> plan_sorted_kernels(std::span<const AggSpec> aggs,
                                                             std::span<const Kind> input_kinds,
                                                             std::span<const std::optional<Kind>> second_kinds) {
  std::optional<std::vector<VecAggChoice>> kernels = choose_vec_agg_kernels(aggs, input_kinds, second_kinds, false);
  if (!kernels) return std::nullopt;
  for (const VecAggChoice& choice : *kernels) {
    // The comparison uses the enumerator's numeric value, so reordering or inserting members of
    // VecAggKind changes which kernels the sorted road accepts.
    if (choice.kernel == VecAggKind::Var || static_cast<uint8_t>(choice.kernel) >= 9) return std::nullopt;
  }
  return kernels;
}

// An already empty optional passes straight through, so this can wrap choose_vec_agg_kernels
// directly.
std::optional<std::vector<VecAggChoice>> reject_corr_kernels(std::optional<std::vector<VecAggChoice>> kernels) {
  if (kernels && std::any_of(kernels->begin(), kernels->end(),
                             [](const VecAggChoice& c) { return c.kernel == VecAggKind::Corr; })) {
    return std::nullopt;
  }
  return kernels;
}

std::vector<uint8_t> string_key_flags(std::span<const Kind> key_kinds) {
  std::vector<uint8_t> flags;
  for (Kind kind : key_kinds) flags.push_back(kind == Kind::Str ? 1 : 0);
  return flags;
}

// Looks at the first key only. Callers that need the key to be the sole one check keys.size()
// themselves.
std::optional<uint64_t> key_plain_column(std::span<const NamedProgram> keys) {
  if (keys.empty()) return std::nullopt;
  return keys.front().program.single_column();
}

// --- Group-count estimate ------------------------------------------------------------------------

namespace {

// True both for an empty list of steps and for a list whose entries are all empty.
bool no_map_steps(const StepContext& context) {
  return std::all_of(context.map_steps.begin(), context.map_steps.end(), [](const auto& s) { return s.empty(); });
}

// The answer from the keys' cardinality hints; none when the hints do not settle it.
std::optional<GroupCountEstimate> estimate_from_hints(const Source& source, std::span<const NamedProgram> keys) {
  // Each key must be a plain column with a hint; a computed key or a missing hint leaves the
  // question to the sample.
  if (keys.empty()) return std::nullopt;
  std::vector<double> hints;
  for (const NamedProgram& key : keys) {
    const std::optional<uint64_t> column = key.program.single_column();
    if (!column) return std::nullopt;
    const std::optional<double> hint = source.column_cardinality_hint(*column);
    if (!hint) return std::nullopt;
    hints.push_back(*hint);
  }
  // NaN hints are ignored; the largest is NaN only when every hint is.
  double largest = std::numeric_limits<double>::quiet_NaN();
  for (double hint : hints) {
    if (!std::isnan(hint) && (std::isnan(largest) || hint > largest)) largest = hint;
  }
  if (!std::isfinite(largest)) return std::nullopt;
  GroupCountEstimate estimate;
  // A single column with many values is enough to make the combined key many-valued. The reverse
  // does not hold: two keys of 1000 values each may form up to 1000000 groups, so several keys
  // with small hints give no answer.
  if (largest > GROUP_HINT_MANY) {
    estimate.many_groups = 1;
  } else if (keys.size() != 1) {
    return std::nullopt;
  }
  estimate.known = 1;
  estimate.groups = std::max(0.0, largest);
  const uint64_t rows = group_source_morsels(source) * GROUP_HINT_MORSEL_ROWS;
  // At least one row, because scaled_group_estimate divides by this number.
  estimate.rows = rows == 0 ? 1 : rows;
  return estimate;
}

// True when the single key's values, over every morsel's statistics, span at most GROUP_SMALL_RANGE
// values (a null counting as one more); false when they span more or a morsel has no statistics.
bool key_range_is_small(Source& source, uint64_t column) {
  const uint64_t morsels = source.morsel_count();
  if (morsels == 0) return false;
  // The difference of two int64_t values can need 65 bits, so the bounds are held in 128 bits.
  // They start crossed so that the first morsel replaces both.
  __int128 minimum = std::numeric_limits<int64_t>::max();
  __int128 maximum = std::numeric_limits<int64_t>::min();
  bool nulls = false;
  for (uint64_t morsel = 0; morsel < morsels; ++morsel) {
    const std::optional<MorselColumnRange> range = source.morsel_column_range(morsel, column);
    if (!range) return false;
    minimum = std::min<__int128>(minimum, range->minimum);
    maximum = std::max<__int128>(maximum, range->maximum);
    nulls = nulls || range->may_have_nulls;
  }
  // Both ends count. Values from 3 to 10 with possible nulls give 10 - 3 + 1 + 1 = 9.
  const __int128 span = maximum - minimum + (nulls ? 1 : 0) + 1;
  return span <= GROUP_SMALL_RANGE;
}

// A sampled key: how many sampled morsels hold it, and the last of them.
struct SampledKey {
  uint32_t last_unit = 0;
  uint32_t morsels = 0;
};

// The sampled keys by their finished hashes, open-addressed and probed linearly. A slot whose key no
// morsel holds yet is free: every key taken is counted at once.
class SampledKeys {
 public:
  // Room for `rows` more keys at a load of at most one half.
  void reserve_more(uint64_t rows) {
    // Growing here rather than in at() keeps at least half of the slots free, and the probe loops
    // rely on a free slot to end. With 300 keys held and 500 rows to come, 1600 slots are wanted
    // and bit_ceil gives 2048. The power of two is what lets a mask replace the modulo. Growing
    // moves the slots, so references from at() do not survive this call.
    const uint64_t wanted = (count_ + rows) * 2;
    if (wanted <= slots_.size()) return;
    BlockVector<Slot> old = std::move(slots_);
    slots_ = BlockVector<Slot>(std::bit_ceil(std::max<uint64_t>(wanted, MIN_SLOTS)));
    const uint64_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.key.morsels == 0) continue;
      uint64_t at = slot.hash & mask;
      while (slots_[at].key.morsels != 0) at = (at + 1) & mask;
      // The held hashes are already distinct, so rehashing looks for a free slot without comparing
      // hashes.
      slots_[at] = slot;
    }
  }
  // The key of `hash`, a fresh one when no morsel held it: the caller counts its morsel at once. The
  // caller has reserved room for it.
  SampledKey& at(uint64_t hash) {
    // An empty table has no slots to mask, so reserve_more must have run first. A fresh slot
    // raises count_ here but becomes occupied only once the caller raises morsels; asking for the
    // same hash again before that would count it twice.
    const uint64_t mask = slots_.size() - 1;
    uint64_t at = hash & mask;
    while (slots_[at].key.morsels != 0 && slots_[at].hash != hash) at = (at + 1) & mask;
    Slot& slot = slots_[at];
    if (slot.key.morsels == 0) {
      slot.hash = hash;
      ++count_;
    }
    return slot.key;
  }
  // Counts distinct hashes, so two keys whose hashes collide are taken as one, which an estimate
  // can bear.
  uint64_t size() const { return count_; }
  template <class Visit>
  void each(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.key.morsels != 0) visit(slot.key);
    }
  }

 private:
  static constexpr uint64_t MIN_SLOTS = 1024;
  struct Slot {
    uint64_t hash = 0;
    SampledKey key;
  };
  BlockVector<Slot> slots_;
  uint64_t count_ = 0;
};

// The table picks slots by the low bits, so the shifts fold the high bits down into them. Both
// shifts and the odd multiplier are reversible, so different hashes stay different.
uint64_t finish_sample_hash(uint64_t hash) {
  uint64_t mixed = (hash ^ (hash >> 33)) * 0xff51afd7ed558ccdULL;
  return mixed ^ (mixed >> 33);
}

// Encodes the keys of one stepped batch and counts, for each key hash it holds, one more sampled
// morsel that holds it (`unit` numbers the morsel); false on an error.
bool hash_sample_keys(Batch& batch, std::span<const NamedProgram> keys, uint64_t stride, OpCounters& counters,
                      uint32_t unit, SampledKeys& seen) {
  const uint64_t n = batch.rows;
  // One zeroed row of stride bytes per input row; the keys are laid side by side in it, with
  // offset moving past each key once it is encoded.
  BlockVector<uint8_t> key_bytes(n * stride, 0);
  BlockVector<uint64_t> hashes(n, 0);
  uint64_t offset = 0;
  for (const NamedProgram& key : keys) {
    Result<VectorRef> vector = eval_program_out_slot(key.program, batch.columns, n, counters);
    if (!vector) return false;
    const uint64_t width = (*vector)->kind == Kind::Str ? 17 : 9;
    // Tested before the encoder writes, so a key that does not fit ends the sample instead of
    // running into the next row.
    if (offset + width > stride) return false;
    offset += encode_key_column_rows(std::span(key_bytes.data(), key_bytes.size()), stride, offset,
                                     std::span(hashes.data(), hashes.size()), **vector, 0);
  }
  // Every row could bring a new key, so room for n is made before the loop, which then never grows
  // the table.
  seen.reserve_more(n);
  for (uint64_t hash : hashes) {
    SampledKey& key = seen.at(finish_sample_hash(hash));
    // A fresh key has last_unit 0, the same as the first morsel's number, so the test on morsels
    // is needed to keep unit 0 from skipping its own keys. Repeats within a morsel stop here, so
    // morsels counts morsels and not rows.
    if (key.morsels != 0 && key.last_unit == unit) continue;
    key.last_unit = unit;
    ++key.morsels;
  }
  return true;
}

// The answer from a sample of up to GROUP_SAMPLE_MORSELS morsels spread evenly over the source.
GroupCountEstimate estimate_from_sample(Source& source, StepContext& context, std::span<const NamedProgram> keys,
                                        uint64_t stride) {
  const uint64_t morsels = source.morsel_count();
  if (context.has_limit || morsels == 0) return {};
  const uint64_t samples = std::min(morsels, GROUP_SAMPLE_MORSELS);
  // Rounding down keeps the last index in range: 100 morsels sampled 8 times give a step of 12 and
  // the morsels 0, 12 and so on up to 84.
  const uint64_t step = std::max<uint64_t>(morsels / samples, 1);
  // Room for the widest entry of every key, whatever the caller's stride.
  stride = std::max<uint64_t>(stride, 17 * keys.size());
  OpCounters counters;
  SampledKeys seen;
  uint64_t total = 0;
  uint64_t units = 0;
  // Keys this distinct in the first morsels look nearly unique whatever the others hold.
  bool distinct_early = false;
  for (uint64_t sample = 0; sample < samples; ++sample) {
    // A morsel that cannot be peeked, or a later step that fails, drops the whole estimate, not
    // just this sample. The query itself does not fail; the choice goes on with an unknown group
    // count.
    std::optional<std::vector<CellRef>> cells = source.peek_morsel(sample * step);
    if (!cells) return {};
    if (cells->empty() || cells->front()->lanes == 0) continue;
    Batch batch;
    batch.rows = cells->front()->lanes;
    for (CellRef& cell : *cells) batch.columns.emplace_back(ColumnRef::of_cell(std::move(cell)));
    // The sample goes through the stage's own steps, so keys are counted after its predicates and
    // maps have been applied.
    Result<Batch> stepped = stage_step(std::move(batch), context);
    if (!stepped) return {};
    batch = std::move(stepped).value();
    // Key programs run over whole columns, so selected rows are first gathered into dense vectors;
    // otherwise rows that the predicates dropped would be counted too.
    if (batch.selection) {
      Result<Batch> selected = batch_columns_into_vectors(batch.columns, *batch.selection);
      if (!selected) return {};
      batch = std::move(selected).value();
    } else if (batch.rows == 0) {
      continue;
    }
    if (batch.rows == 0) continue;
    if (!hash_sample_keys(batch, keys, stride, counters, static_cast<uint32_t>(units), seen)) return {};
    // Only morsels that still have rows get a number, so units can be lower than the number of
    // samples peeked.
    ++units;
    total += batch.rows;
    // The flag stays set once raised, even if later samples bring the ratio down. The loop carries
    // on, so the totals still cover the remaining samples.
    if (units >= 2 && static_cast<double>(seen.size()) >= GROUP_SAMPLE_STOP * static_cast<double>(total)) {
      distinct_early = true;
    }
  }
  if (total == 0) return {};
  GroupCountEstimate estimate;
  estimate.many_groups =
      distinct_early || GROUP_MANY_RATIO * static_cast<double>(total) <= static_cast<double>(seen.size());
  estimate.known = 1;
  estimate.groups = static_cast<double>(seen.size());
  estimate.rows = total;
  estimate.units = units;
  // Keys seen in exactly one and exactly two morsels feed the guess at unseen keys in
  // scaled_group_estimate.
  seen.each([&estimate](const SampledKey& key) {
    if (key.morsels == 1) estimate.in_one_unit += 1.0;
    if (key.morsels == 2) estimate.in_two_units += 1.0;
  });
  return estimate;
}

}  // namespace

GroupCountEstimate estimate_group_count(Source& source, StepContext& context, std::span<const NamedProgram> keys,
                                        uint64_t stride) {
  // Hints describe stored columns, so they are used only when no predicate or map changes the rows
  // first. A limit also rules them out, and estimate_from_sample then returns an unknown count at
  // once.
  const bool plain_run = context.predicates.empty() && no_map_steps(context);
  if (plain_run && !context.has_limit) {
    if (std::optional<GroupCountEstimate> hinted = estimate_from_hints(source, keys)) return *hinted;
  }
  if (keys.size() == 1 && context.predicates.empty() && context.map_steps.empty()) {
    if (const std::optional<uint64_t> column = keys.front().program.single_column()) {
      if (context.has_limit) return {};
      // A small key range needs no estimate: the direct and dense roads take it.
      if (key_range_is_small(source, *column)) return {};
    }
  }
  return estimate_from_sample(source, context, keys, stride);
}

uint64_t group_source_rows(const Source& source) {
  if (const std::optional<uint64_t> rows = source.row_count_hint()) return *rows;
  uint64_t rows = 0;
  // An overflowing product is reported as UINT64_MAX, so a huge source never looks small to the
  // budget test.
  if (__builtin_mul_overflow(source.morsel_count(), GROUP_HINT_MORSEL_ROWS, &rows)) return UINT64_MAX;
  return rows;
}

uint64_t group_source_morsels(const Source& source) {
  const uint64_t rows = group_source_rows(source);
  // Rounds up without adding to rows first, which would wrap when group_source_rows has returned
  // UINT64_MAX.
  return rows / GROUP_HINT_MORSEL_ROWS + (rows % GROUP_HINT_MORSEL_ROWS != 0 ? 1 : 0);
}

uint64_t scaled_group_estimate(const GroupCountEstimate& estimate, uint64_t morsels) {
  if (estimate.known == 0) return GROUP_VEC_DEFAULT_ESTIMATE;
  const double rows = static_cast<double>(morsels) * static_cast<double>(GROUP_HINT_MORSEL_ROWS);
  // Scales by rows: 500 groups in a sample of one tenth of the rows become 5000.
  double scaled = rows * estimate.groups / static_cast<double>(std::max<uint64_t>(estimate.rows, 1));
  // Keys that recur across the sampled morsels come from a bounded set: the keys found in one
  // morsel against those found in two tell how many the sample has not met yet. Keys that never
  // recur (nearly unique, or clustered within morsels) keep the scaling by rows.
  if (estimate.units >= 2 && estimate.in_two_units > 0.0) {
    const double units = static_cast<double>(estimate.units);
    const double unseen =
        (units - 1.0) / units * estimate.in_one_unit * estimate.in_one_unit / (2.0 * estimate.in_two_units);
    // The recurrence estimate can only lower the scaled one. With 4 units, 100 groups, 40 keys in
    // one morsel and 20 in two, unseen is 3/4 * 1600 / 40 = 30, so the result is at most 130.
    scaled = std::min(scaled, std::max(estimate.groups, estimate.groups + unseen));
  }
  if (!(scaled > 0.0)) return 0;  // NaN and negatives
  // Converting a double of 2^64 or more to uint64_t is undefined, so it is capped before the cast.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(scaled);
}

uint64_t group_vec_partitions(uint64_t estimate) {
  if (estimate < 65536) return 64;
  // The result is 64 or 128. An estimate of 1000000 shifts to 30, rounds up to 32 and is raised to
  // 64; 3000000 shifts to 91 and gives 128.
  return std::clamp<uint64_t>(std::bit_ceil(estimate >> 15), 64, 128);
}

uint64_t vec_part_row_bytes(std::span<const Kind> key_kinds, std::span<const VecAggChoice> kernels) {
  // One 8-byte word per row, then one byte plus the value for each key and aggregate input, with a
  // count needing only the byte. An Int key with a sum and a count takes 8 + 9 + 9 + 1 = 27 bytes.
  // Corr would be charged for one value although it has two inputs; the road choice removes it
  // beforehand.
  uint64_t bytes = sizeof(uint64_t);
  for (Kind kind : key_kinds) bytes += 1 + (kind == Kind::Str ? sizeof(StrView) : sizeof(uint64_t));
  for (const VecAggChoice& kernel : kernels) bytes += kernel.kernel == VecAggKind::Count ? 1 : 1 + sizeof(uint64_t);
  return bytes;
}

// --- The choice ----------------------------------------------------------------------------------

bool vec_part_folds_tasks(const GroupSinkChoice& choice, uint64_t rows, uint64_t tasks) {
  if (choice.road != GroupSinkRoad::VecPartitioned || choice.kernels.empty()) return false;
  // These kernels work on whole numbers, so partial results can be merged in any order. Float sums
  // and means are left out because rounding depends on the order of additions.
  const bool order_free = std::all_of(choice.kernels.begin(), choice.kernels.end(), [](const VecAggChoice& kernel) {
    return kernel.kernel == VecAggKind::Count || kernel.kernel == VecAggKind::SumInt ||
           kernel.kernel == VecAggKind::MinMaxInt;
  });
  if (!order_free) return false;
  // Assumes the worst case, that each task meets every group: 1000 groups and 8 tasks hold 8000
  // entries. Those must be few against the rows and, times row_bytes, fit the table limit.
  unsigned __int128 held = static_cast<unsigned __int128>(choice.estimated_groups) * std::max<uint64_t>(tasks, 1);
  return held * VEC_PART_FOLD_ROWS_PER_GROUP <= rows && held * choice.row_bytes <= VEC_PART_FOLD_TABLE_BYTES;
}

namespace {

std::optional<std::pair<int64_t, int64_t>> dense_key_range(const GroupChoiceInputs& inputs, Source& source) {
  if (inputs.keys.size() != 1 || !inputs.map_items.empty() || !is_int_like(inputs.key_kinds[0])) return std::nullopt;
  const std::optional<uint64_t> column = key_plain_column(inputs.keys);
  if (!column) return std::nullopt;
  const std::optional<std::pair<int64_t, int64_t>> range = source.column_range(*column);
  if (!range) return std::nullopt;
  // Widened before subtracting, since the ends may lie further apart than int64_t can hold. The
  // span is one less than the number of values: 5 to 14 gives 9 for ten values, so the strict
  // comparison below admits exactly DENSE_KEY_SPAN values.
  const __int128 span = static_cast<__int128>(range->second) - range->first;
  if (span < 0 || span >= static_cast<__int128>(DENSE_KEY_SPAN)) return std::nullopt;
  return range;
}

std::optional<std::vector<VecAggChoice>> sorted_key_kernels(const GroupChoiceInputs& inputs, Source& source,
                                                            const StepContext& context) {
  const bool no_maps = std::all_of(inputs.map_items.begin(), inputs.map_items.end(),
                                   [](const auto& items) { return items.empty(); });
  if (inputs.keys.size() != 1 || !no_maps || context.has_limit) return std::nullopt;
  const Kind kind = inputs.key_kinds[0];
  if (!is_int_like(kind) && kind != Kind::Str) return std::nullopt;
  const std::optional<uint64_t> column = key_plain_column(inputs.keys);
  // Sortedness is known per source column, so a computed key cannot qualify even if its results
  // happen to be in order.
  if (!column || !source.is_sorted_by(*column)) return std::nullopt;
  return plan_sorted_kernels(inputs.aggs, inputs.input_kinds, inputs.second_kinds);
}

// Every row state a count, sum, mean, deviation, variance or minimum/maximum of numbers.
bool vectorisable_row_states(const AccRowLayout& layout) {
  return std::all_of(layout.slots.begin(), layout.slots.end(), [](const RowSlot& slot) {
    // A range test on enumerator values: the members of RowSlotKind from Count to MinMaxFloat must
    // stay together for it to hold.
    const auto kind = static_cast<uint64_t>(slot.kind);
    return kind >= static_cast<uint64_t>(RowSlotKind::Count) && kind <= static_cast<uint64_t>(RowSlotKind::MinMaxFloat);
  });
}

}  // namespace

// Roads are tried in order of preference, and the first that fits returns. The dense range is
// found first because it makes sampling needless; it is kept for the compact road and cleared for
// the sorted and hash roads. The key spans of the inputs must be parallel, as the first kind is
// read once there is one key.
GroupSinkChoice choose_group_sink_road(const GroupChoiceInputs& inputs, Source& source, StepContext& context) {
  GroupSinkChoice choice;
  choice.dense_range = dense_key_range(inputs, source);
  if (std::optional<std::vector<VecAggChoice>> kernels = sorted_key_kernels(inputs, source, context)) {
    choice.road = GroupSinkRoad::Sorted;
    choice.kernels = std::move(*kernels);
    choice.dense_range.reset();
    return choice;
  }
  GroupCountEstimate estimate;
  if (!choice.dense_range && inputs.layout != nullptr && vectorisable_row_states(*inputs.layout)) {
    estimate = estimate_group_count(source, context, inputs.keys, inputs.layout->row_width);
    if (estimate.many_groups != 0) {
      std::optional<std::vector<VecAggChoice>> kernels =
          reject_corr_kernels(choose_vec_agg_kernels(inputs.aggs, inputs.input_kinds, inputs.second_kinds, false));
      // Many groups but no kernels for them: the plain partitioned road takes over and leaves
      // kernels empty.
      if (!kernels) {
        choice.road = GroupSinkRoad::Partitioned;
        return choice;
      }
      // Every row is held until the finish: past the budget, the tables that hold only the groups.
      const uint64_t rows = group_source_rows(source);
      const uint64_t row_bytes = vec_part_row_bytes(inputs.key_kinds, *kernels);
      // Dividing the budget avoids overflow in rows * row_bytes, as rows may be UINT64_MAX. A
      // budget of 2700 with 27-byte rows admits 100 rows, and a budget of 0 sets no limit. When
      // the rows do not fit, control falls through to the compact road, which reuses the estimate.
      if (inputs.budget == 0 || rows <= inputs.budget / row_bytes) {
        choice.road = GroupSinkRoad::VecPartitioned;
        choice.kernels = std::move(*kernels);
        choice.estimated_groups = scaled_group_estimate(estimate, group_source_morsels(source));
        choice.row_bytes = row_bytes;
        choice.partitions = group_vec_partitions(choice.estimated_groups);
        return choice;
      }
    }
  }
  // The extended set is allowed here, so text minimums, first, last, median and quantile can still
  // avoid the hash road.
  if (std::optional<std::vector<VecAggChoice>> kernels =
          choose_vec_agg_kernels(inputs.aggs, inputs.input_kinds, inputs.second_kinds, true)) {
    choice.road = GroupSinkRoad::VecCompact;
    choice.kernels = std::move(*kernels);
    if (estimate.known != 0) choice.estimated_groups = scaled_group_estimate(estimate, group_source_morsels(source));
    return choice;
  }
  choice.road = GroupSinkRoad::Hash;
  choice.dense_range.reset();
  return choice;
}

}  // namespace tarvik
