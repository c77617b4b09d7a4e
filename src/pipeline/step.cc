#include "pipeline/step.h"

#include <numeric>

#include "pipeline/eval.h"

namespace tarvik {

namespace {

// The column names that the map steps keep in step with a batch. Each thread reuses one list batch
// after batch (assigning keeps the list's capacity and its strings' buffers); a thread that steps
// another batch while it waits inside this one (helping with pool jobs) takes a list of its own.
class StepNames {
 public:
  explicit StepNames(const std::vector<std::string>& input_names)
      : scratch_(thread_scratch().in_use ? nullptr : &thread_scratch()) {
    if (scratch_ == nullptr) {
      own_ = input_names;
      return;
    }
    scratch_->in_use = true;
    scratch_->names.assign(input_names.begin(), input_names.end());
  }
  StepNames(const StepNames&) = delete;
  StepNames& operator=(const StepNames&) = delete;
  ~StepNames() {
    if (scratch_ != nullptr) scratch_->in_use = false;
  }

  std::vector<std::string>& names() noexcept { return scratch_ != nullptr ? scratch_->names : own_; }

 private:
  struct Scratch {
    std::vector<std::string> names;
    bool in_use = false;
  };
  static Scratch& thread_scratch() noexcept {
    thread_local Scratch scratch;
    return scratch;
  }

  Scratch* scratch_;
  std::vector<std::string> own_;
};

}  // namespace

Result<Batch> stage_step(Batch batch, StepContext& context) {
  if (batch.rows == 0) return batch;
  // A segment without predicates, row limit or map steps passes its batches on as they are.
  if (context.passes_batches_unchanged()) return batch;
  OpCounters local_counters;
  OpCounters& counters = context.op_counters != nullptr ? *context.op_counters : local_counters;
  Result<Batch> predicated =
      eval_predicates_on_encoded_block(context.predicates, std::move(batch), context.compact, counters);
  if (!predicated) return predicated;
  batch = std::move(predicated).value();
  // A batch the predicates left with a selection goes straight to its sink.
  if (context.has_limit || !context.map_steps.empty()) TARVIK_ASSERT(!batch.selection);
  if (context.has_limit) {
    // Only the single task of a limited run gets here, so a plain read and a plain write suffice.
    const uint64_t budget = context.limit.load(std::memory_order_relaxed);
    const uint64_t take = std::min(budget, batch.rows);
    context.limit.store(budget - take, std::memory_order_relaxed);
    if (take < batch.rows) {
      BlockVector<uint32_t> first_rows(take);
      std::iota(first_rows.begin(), first_rows.end(), uint32_t{0});
      Result<Batch> cut = batch_columns_into_vectors(batch.columns, first_rows);
      if (!cut) return cut;
      batch = std::move(cut).value();
    }
  }
  if (context.map_steps.empty()) return batch;
  StepNames names(context.input_names);
  for (const std::vector<MapStep>& steps : context.map_steps) {
    Result<Batch> stepped = eval_bool_predicates(steps, std::move(batch), names.names(), true, counters);
    if (!stepped) return stepped;
    batch = std::move(stepped).value();
  }
  return batch;
}

}  // namespace tarvik
