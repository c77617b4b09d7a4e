// Scatter-gather collection: one aggregation of a plan and everything below it run on several
// worker processes, each over its own share of the data, as partial aggregates; the parts come back,
// are merged and finished locally, and the sorts, slices and selects that stood above the
// aggregation are applied again. The data is shared out by row ranges of one dominant native table
// (the split source) or by the key of one inner or semi join on a single Int key (the shuffle join).
// A plan without such a cut runs whole on the first worker, or locally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {

// The plan does not decompose. A result of its own, so that a genuine type mismatch reported by a
// worker surfaces as an error instead of silently turning into a local run.
struct NotDistributable {};

// The result table, or the finding that the caller should collect locally.
using DistributedOutcome = std::variant<CellRef, NotDistributable>;

// Range fragments per worker address; every range but the last is a whole number of blocks.
inline constexpr uint64_t PARTS_PER_WORKER = 4;

// --- The cut ---------------------------------------------------------------------------------------

// Where a plan divides: a Group, or a Select made only of aggregates (each under at most one
// Alias), whose input the workers can share out; above it, root first, only Sorts, Slices and
// Selects. The pointers borrow the plan.
struct DistCut {
  const Plan* cut = nullptr;
  std::vector<const Plan*> stack;
};
std::optional<DistCut> find_cut(const Plan& root);

// The native scan below `input` to cut into row ranges, with its manifest's row count: the largest
// candidate (the last among equals), provided it holds at least eight times the rows of all other
// native tables of the subtree together.
struct SplitSource {
  const Plan* scan = nullptr;
  uint64_t rows = 0;
};
std::optional<SplitSource> choose_split_scan(const Plan& input);

// The inner or semi join on one pair of Int keys under `input` (through Selects, Withs and
// Filters), or null.
const Plan* find_shuffle_join(const Plan& input);

// ((key mod n) + n) mod n = i: the rows of key partition i; a null key belongs to none.
Expr build_partition_predicate(uint64_t n, uint64_t i, std::string_view key);

// Copies of `input` with the split source wrapped in a Slice, and with both inputs of the shuffle
// join filtered to partition i of n, for i = 0 .. n - 1.
Plan build_range_fragment(const Plan& input, const Plan* split, uint64_t offset, uint64_t length);
std::vector<Plan> build_shuffle_fragments(const Plan& input, const Plan* join, uint64_t n);

// --- Partial aggregates ------------------------------------------------------------------------------

// How one aggregate of the cut becomes partial aggregates on the workers ("__p{position}_{tag}"),
// merge aggregates of the local group-by over the gathered parts (keyless for a global aggregate),
// and the expression over a merged row that restores its value, named as a local run names the
// aggregate. A variance travels as count, mean and variance per part and is merged outside the
// plan (`variance` set), by the pairwise rule of the group-by's accumulators.
struct PartialAggregates {
  ExprList partials;
  ExprList merges;
  Expr finish;
  bool variance = false;
};
// Sum, Min, Max, Count, Mean and Var split; other aggregates (and non-aggregates) do not.
std::optional<PartialAggregates> split_partial_aggregates(const Expr& aggregate, uint64_t position);

// --- Running it --------------------------------------------------------------------------------------

// Runs every request on one thread per address, one connection each, taking requests from a shared
// queue; a request that fails goes back to the queue for the other threads. The result tables in
// request order, or for the first request that no thread completed: "query cancelled" when the
// cancel byte is set, else the first error that request met (or, never tried, the first connection
// error). Progress frames are summed over the requests into the context.
Result<std::vector<CellRef>> run_worker_threads(const std::vector<std::string>& addresses,
                                                const std::vector<std::vector<uint8_t>>& requests,
                                                QueryContext& context);

// The whole plan on one worker, with the worker's progress written into the context.
Result<CellRef> run_plan_on_worker(std::string_view address, const Plan& plan, QueryContext& context);

// Collects `plan` across the workers at the "HOST:PORT" addresses: no address, or a plan that does
// not decompose and cannot travel, is NotDistributable; one address, or a plan without a cut, runs
// whole on the (first) worker.
Result<DistributedOutcome> run_distributed_collect(const Plan& plan, const std::vector<std::string>& workers,
                                                   QueryContext& context);

}  // namespace tarvik
