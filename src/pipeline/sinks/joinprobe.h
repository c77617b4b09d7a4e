// The join-probe sinks: a chain of hash joins run inside one pipeline. The build sides are prepared
// once as levels (pipeline/sinks/joinprobe_level); the probe side streams through the pipeline and
// each worker runs its morsels through every level in chain order, then either keeps the joined rows
// as a piece of the result (the plain sink, whose pieces are put back in morsel order at the end) or
// feeds them through the stages that follow the join straight into a vectorised group table or a
// global aggregate, without materialising them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "pipeline/query_ctx.h"
#include "pipeline/resident_text.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/sinks/joinprobe_level.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"
#include "pipeline/vector.h"
#include "plan/plan.h"

namespace tarvik {

// --- Plain sink ----------------------------------------------------------------------------------

struct JoinProbeSinkConfig {
  ProbeLevels levels;
  std::vector<uint64_t> output_indices;  // running-list positions of the output columns, in order
  std::vector<Kind> output_kinds;        // one per output index
};

// The joined rows of one morsel (never 0 rows).
struct ProbePiece {
  uint64_t seq = 0;  // the morsel's index in the source
  uint64_t rows = 0;
  std::vector<CellRef> columns;  // one per output index
};

struct JoinProbeState {
  std::vector<ProbePiece> pieces;  // in push order
  ProbeScratch scratch;
  const JoinProbeSinkConfig* config = nullptr;
};

// Probes the morsel `seq` and keeps its joined rows as a piece, when there are any.
Result<void> joinprobe_sink_push(JoinProbeState& state, uint64_t seq, Batch batch);

// Pieces up to this count are ordered by insertion, more by a stable sort.
inline constexpr uint64_t PROBE_PIECES_INSERTION_MAX = 20;

// The output columns: every worker's pieces ordered by morsel and each column's blocks shared into
// one column (the block itself when there is one, a Directory over several, an empty cell of the
// output kind when there is none). A constant or sequence cell of more than BLOCK_LANES lanes, which
// a piece of joined rows can hold, is cut into blocks first, since a Directory's children are blocks.
std::vector<CellRef> joinprobe_assemble_output(const JoinProbeSinkConfig& config, BlockVector<JoinProbeState> states);

// The pool run of the plain sink: tasks claim morsels one at a time; the result is in morsel order.
Result<std::vector<CellRef>> run_pipeline_join_probe(Source& source, StepContext& step_context, QueryContext& context,
                                                     uint64_t workers, const JoinProbeSinkConfig& config);

// --- Fused sinks ---------------------------------------------------------------------------------

// What the join feeds into an aggregating sink: the levels, the running-list positions that make
// the joined batch's columns (named `column_names`, in order), and the map stages that follow the
// join, run over the joined batch before it is pushed.
struct JoinProbeFeed {
  ProbeLevels levels;
  std::vector<uint64_t> output_indices;
  std::vector<std::vector<MapStep>> stages;
  std::vector<std::string> column_names;
  OpCounters* op_counters = nullptr;
  // Batch columns read as codes of their interned resident column, by batch position.
  std::vector<ResidentColumnCodes> resident_codes;
};

struct JoinProbeGroupVecConfig {
  GroupVecPlan plan;  // over the batch the stages leave
  JoinProbeFeed feed;
};

struct JoinProbeGlobalAggConfig {
  GlobalAggLayout layout;
  JoinProbeFeed feed;
};

template <class Inner>
struct JoinProbeFusedState {
  Inner inner;
  ProbeScratch scratch;
};
using JoinProbeGroupVecState = JoinProbeFusedState<GroupVecState>;
using JoinProbeGlobalAggState = JoinProbeFusedState<GlobalAggState>;

Result<void> joinprobe_push_into_group_vec(const JoinProbeGroupVecConfig& config, JoinProbeGroupVecState& state,
                                           Batch batch);
Result<void> joinprobe_push_into_globalagg(const JoinProbeGlobalAggConfig& config, JoinProbeGlobalAggState& state,
                                           Batch batch);

Result<std::vector<CellRef>> joinprobe_group_vec_finish(const JoinProbeGroupVecConfig& config,
                                                        BlockVector<JoinProbeGroupVecState> states,
                                                        const QueryContext& context, uint64_t workers);
std::vector<CellRef> joinprobe_globalagg_finish(const JoinProbeGlobalAggConfig& config,
                                                BlockVector<JoinProbeGlobalAggState> states);

// The pool runs of the fused sinks: each task reads one contiguous run of morsels in order.
Result<std::vector<CellRef>> run_pipeline_join_probe_group_vec(Source& source, StepContext& step_context,
                                                               QueryContext& context, uint64_t workers,
                                                               const JoinProbeGroupVecConfig& config);
Result<std::vector<CellRef>> run_pipeline_join_probe_globalagg(Source& source, StepContext& step_context,
                                                               QueryContext& context, uint64_t workers,
                                                               const JoinProbeGlobalAggConfig& config);

}  // namespace tarvik
