// The stage step: what every morsel read from a source goes through before it reaches a sink -- the
// scan's predicates, the plan's row limit and the segment's map stages (filters and computed
// columns). A pure function of the batch and of the run's shared StepContext, whose only mutable
// part is the row-limit budget. The worker bodies, streaming drivers and late fetches call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blockpool.h"
#include "column_ref.h"
#include "error.h"
#include "exec/phys.h"
#include "pipeline/compute.h"
#include "pipeline/vector.h"

namespace tarvik {

// The data of one morsel as it flows through a stage; owned by one thread at a time.
struct Batch {
  BatchColumns columns;
  // Ascending row indices into the columns; absent means all rows. Never present and empty.
  std::optional<BlockVector<uint32_t>> selection;
  uint64_t rows = 0;

  // The rows the batch carries into a sink and counts for progress.
  uint64_t carried_rows() const noexcept { return selection ? selection->size() : rows; }
};

// Built once per run and shared by its tasks; read-only apart from the row-limit budget.
struct StepContext {
  // The remaining-row budget of the plan's row limit, when the run has one. Only the single task of a
  // limited run writes it; the other tasks' stop test reads it between morsels.
  bool has_limit = false;
  std::atomic<uint64_t> limit{0};
  std::vector<Program> predicates;
  // One entry per map stage of the segment, each its list of steps.
  std::vector<std::vector<MapStep>> map_steps;
  std::vector<std::string> input_names;
  // True: predicates compact the batch; false: they leave a selection (no limit, no map steps).
  bool compact = true;
  // The ops of the run that fell back to whole-column kernels.
  OpCounters* op_counters = nullptr;

  bool budget_spent() const noexcept { return has_limit && limit.load(std::memory_order_relaxed) == 0; }
  // Whether the stage step hands every batch on unchanged: no predicates, row limit or map steps.
  bool passes_batches_unchanged() const noexcept { return predicates.empty() && !has_limit && map_steps.empty(); }
};

// Predicates, row limit and map steps over one batch (moved in); the first error otherwise.
Result<Batch> stage_step(Batch batch, StepContext& context);

}  // namespace tarvik
