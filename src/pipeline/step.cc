#include "pipeline/step.h"

#include <numeric>

#include "pipeline/eval.h"

namespace tarvik {

Result<Batch> stage_step(Batch batch, StepContext& context) {
  if (batch.rows == 0) return batch;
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
  std::vector<std::string> names = context.input_names;
  for (const std::vector<MapStep>& steps : context.map_steps) {
    Result<Batch> stepped = eval_bool_predicates(steps, std::move(batch), names, true, counters);
    if (!stepped) return stepped;
    batch = std::move(stepped).value();
  }
  return batch;
}

}  // namespace tarvik
