/*
 * Runs batches through a chain of join levels and hands the joined rows to one of three endings.
 * The plain push keeps each morsel's rows as a piece tagged with its index, and the assembly sorts
 * the pieces of all workers by that index and links their blocks into output columns. The two
 * fused pushes share one helper that probes, applies the later stages and passes on what is left
 * to a group table or a global aggregate. Every task owns its state, while the config is shared by
 * reference and has to outlive the run. Each finish takes the states by value and empties them
 * before the final work starts.
 */
#include "pipeline/sinks/joinprobe.h"

#include <algorithm>

#include "kernels/align.h"
#include "pipeline/eval.h"
#include "pipeline/sinks/group.h"
#include "pipeline/worker.h"

namespace tarvik {

// --- Plain sink ----------------------------------------------------------------------------------

Result<void> joinprobe_sink_push(JoinProbeState& state, uint64_t seq, Batch batch) {
  // The state must already point at its config; the state factory of the plain run sets it before
  // the first push.
  const JoinProbeSinkConfig& config = *state.config;
  Result<ProbedBatch> probed = joinprobe_probe_batch(config.levels, std::move(batch), state.scratch);
  if (!probed) return std::move(probed).error();
  // A morsel without matches leaves no piece, so its index is simply absent from the sequence; the
  // assembly needs the indices ordered, not gapless.
  if (probed->rows == 0) return {};
  ProbePiece piece{seq, probed->rows, {}};
  piece.columns.reserve(config.output_indices.size());
  for (const uint64_t index : config.output_indices) {
    if (index >= probed->columns.size()) stop_index_out_of_bounds(index, probed->columns.size());
    piece.columns.push_back(vector_into_column(*probed->columns[index]));
  }
  state.pieces.push_back(std::move(piece));
  return {};
}

namespace {

// Lengths of full blocks and a last partial one that add up to `lanes`.
BlockVector<uint64_t> block_lengths(uint64_t lanes) {
  // For 2 * BLOCK_LANES + 5 lanes this gives BLOCK_LANES, BLOCK_LANES, 5; an exact multiple gets
  // no trailing zero, and 0 lanes give an empty list.
  BlockVector<uint64_t> lengths;
  for (uint64_t first = 0; first < lanes; first += BLOCK_LANES) lengths.push_back(std::min(BLOCK_LANES, lanes - first));
  return lengths;
}

// Orders pieces by morsel: by insertion up to PROBE_PIECES_INSERTION_MAX, else a stable sort.
void order_pieces(std::vector<ProbePiece>& pieces) {
  if (pieces.size() <= PROBE_PIECES_INSERTION_MAX) {
    for (size_t i = 1; i < pieces.size(); ++i) {
      // Shifts piece i left past larger indices only, so 4, 1, 3 becomes 1, 4, 3 and then 1, 3, 4.
      // The strict comparison leaves equal indices in their incoming order, which matches the
      // stable sort below.
      for (size_t j = i; j > 0 && pieces[j - 1].seq > pieces[j].seq; --j) std::swap(pieces[j - 1], pieces[j]);
    }
    return;
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const ProbePiece& a, const ProbePiece& b) { return a.seq < b.seq; });
}

}  // namespace

std::vector<CellRef> joinprobe_assemble_output(const JoinProbeSinkConfig& config, BlockVector<JoinProbeState> states) {
  std::vector<ProbePiece> pieces;
  for (JoinProbeState& state : states) {
    for (ProbePiece& piece : state.pieces) pieces.push_back(std::move(piece));
    // Drops the emptied piece list and the probe scratch of this worker now, rather than holding
    // them until all columns are built.
    state = JoinProbeState{};
  }
  order_pieces(pieces);

  std::vector<CellRef> columns;
  columns.reserve(config.output_indices.size());
  for (size_t c = 0; c < config.output_indices.size(); ++c) {
    // The kind is looked up for every column, even one that has blocks, so output_kinds must be at
    // least as long as output_indices.
    if (c >= config.output_kinds.size()) stop_index_out_of_bounds(c, config.output_kinds.size());
    const Kind kind = config.output_kinds[c];
    std::vector<Cell*> blocks;
    bool nulls = false;
    uint64_t lanes = 0;
    // Collects one block: takes a reference of its own, so the block outlives the piece or cut it
    // came from, and adds to the lane total and null flag of the column. Blocks without lanes are
    // skipped and hold no reference.
    const auto take = [&](Cell* cell) {
      if (cell->lanes == 0) return;
      blocks.push_back(retain_cell(cell));
      lanes += cell->lanes;
      nulls |= (cell->attrs & HAS_NULLS) != 0;
    };
    for (const ProbePiece& piece : pieces) {
      if (c >= piece.columns.size()) stop_index_out_of_bounds(c, piece.columns.size());
      Cell* cell = piece.columns[c].get();
      // A constant or sequence cell longer than a block is cut into blocks before it joins them.
      CellRef cut;
      if (cell->lanes > BLOCK_LANES && encoding_from_byte(static_cast<uint8_t>(cell->encoding)) != Encoding::Directory) {
        cut = rechunk_column(cell, block_lengths(cell->lanes));
        cell = cut.get();
      }
      // Tested again instead of being an else of the cut, because `cell` may now be the rechunked
      // one. Directories are flattened to their children, so the column's block list holds no
      // nested directory.
      if (encoding_from_byte(static_cast<uint8_t>(cell->encoding)) == Encoding::Directory) {
        for (Cell* child : directory_children(cell)) take(child);
      } else {
        take(cell);
      }
    }
    if (blocks.empty()) {
      columns.push_back(CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)));
    } else if (blocks.size() == 1) {
      // Adopting hands over the reference that was taken when the block was collected, so no
      // further retain is needed.
      columns.push_back(CellRef::adopt(blocks.front()));
    } else {
      columns.push_back(CellRef::adopt(make_directory(kind, blocks, lanes, nulls)));
    }
  }
  return columns;
}

Result<std::vector<CellRef>> run_pipeline_join_probe(Source& source, StepContext& step_context, QueryContext& context,
                                                     uint64_t workers, const JoinProbeSinkConfig& config) {
  const auto member = [&config](PipelineWorkerEnv& env, PipelineTasks<JoinProbeState>& tasks, uint64_t index) {
    pipeline_worker(
        env, tasks, index,
        [&config] {
          JoinProbeState state;
          // Stores the address of the caller's config, not a copy.
          state.config = &config;
          return state;
        },
        [](JoinProbeState& state, uint64_t morsel, Batch batch) {
          // The morsel index travels with the batch as the piece's sequence number; since tasks
          // claim morsels as they go, it is what restores the source order.
          return joinprobe_sink_push(state, morsel, std::move(batch));
        });
  };
  const auto finish = [&config](BlockVector<JoinProbeState> states) -> Result<std::vector<CellRef>> {
    return joinprobe_assemble_output(config, std::move(states));
  };
  return run_claiming_pipeline<JoinProbeState>(source, step_context, context, workers, member, finish);
}

// --- Fused sinks ---------------------------------------------------------------------------------

namespace {

// The joined batch after the stages that follow the join, or nothing when no row is left.
Result<std::optional<Batch>> probe_and_step(const JoinProbeFeed& feed, ProbeScratch& scratch, Batch batch) {
  // Has to come before the probe: the codes are addressed by position in the incoming batch, which
  // is moved away on the next line.
  read_resident_codes(feed.resident_codes, batch);
  Result<ProbedBatch> probed = joinprobe_probe_batch(feed.levels, std::move(batch), scratch);
  if (!probed) return std::move(probed).error();
  if (probed->rows == 0) return std::optional<Batch>();
  Batch joined;
  joined.rows = probed->rows;
  joined.columns.reserve(feed.output_indices.size());
  for (const uint64_t index : feed.output_indices) {
    if (index >= probed->columns.size()) stop_index_out_of_bounds(index, probed->columns.size());
    joined.columns.emplace_back(probed->columns[index]);
  }
  // The feed is const and shared between tasks, so each batch works with its own copy of the
  // names.
  std::vector<std::string> names = feed.column_names;
  OpCounters local_counters;
  // Without shared counters the stages count into a local object that is discarded on return.
  OpCounters& counters = feed.op_counters ? *feed.op_counters : local_counters;
  for (const std::vector<MapStep>& stage : feed.stages) {
    Result<Batch> stepped = eval_bool_predicates(stage, std::move(joined), names, true, counters);
    if (!stepped) return std::move(stepped).error();
    joined = std::move(stepped).value();
    // Ends early once a stage leaves no rows, so the remaining stages and the aggregate never see
    // an empty batch.
    if (joined.carried_rows() == 0) return std::optional<Batch>();
  }
  return std::optional<Batch>(std::move(joined));
}

}  // namespace

Result<void> joinprobe_push_into_group_vec(const JoinProbeGroupVecConfig& config, JoinProbeGroupVecState& state,
                                           Batch batch) {
  Result<std::optional<Batch>> joined = probe_and_step(config.feed, state.scratch, std::move(batch));
  if (!joined) return std::move(joined).error();
  // The outer test was for an error, this one is for an empty optional: no joined row survived,
  // which counts as success and leaves the aggregate state untouched.
  if (!*joined) return {};
  return group_vec_sink_push(config.plan, state.inner, std::move(**joined));
}

Result<void> joinprobe_push_into_globalagg(const JoinProbeGlobalAggConfig& config, JoinProbeGlobalAggState& state,
                                           Batch batch) {
  Result<std::optional<Batch>> joined = probe_and_step(config.feed, state.scratch, std::move(batch));
  if (!joined) return std::move(joined).error();
  if (!*joined) return {};
  return globalagg_sink_push(config.layout, state.inner, std::move(**joined));
}

Result<std::vector<CellRef>> joinprobe_group_vec_finish(const JoinProbeGroupVecConfig& config,
                                                        BlockVector<JoinProbeGroupVecState> states,
                                                        const QueryContext& context, uint64_t workers) {
  BlockVector<GroupVecState> inner;
  inner.reserve(states.size());
  // Keeps the states in their incoming order and takes only the aggregate part of each.
  for (JoinProbeGroupVecState& state : states) inner.push_back(std::move(state.inner));
  // Swapping with an empty temporary frees the vector and the probe scratches left in it before
  // the aggregation finish runs; clearing it would not have to give its storage back.
  BlockVector<JoinProbeGroupVecState>().swap(states);
  return group_vec_sink_finish(context, config.plan, std::move(inner), workers);
}

std::vector<CellRef> joinprobe_globalagg_finish(const JoinProbeGlobalAggConfig& config,
                                                BlockVector<JoinProbeGlobalAggState> states) {
  BlockVector<GlobalAggState> inner;
  inner.reserve(states.size());
  for (JoinProbeGlobalAggState& state : states) inner.push_back(std::move(state.inner));
  // As in the grouped finish, the scratches are released before the inner states are combined.
  BlockVector<JoinProbeGlobalAggState>().swap(states);
  return globalagg_sink_finish(config.layout, std::move(inner));
}

Result<std::vector<CellRef>> run_pipeline_join_probe_group_vec(Source& source, StepContext& step_context,
                                                               QueryContext& context, uint64_t workers,
                                                               const JoinProbeGroupVecConfig& config) {
  return run_row_sink_pipeline<JoinProbeGroupVecState>(
      source, step_context, context, workers,
      [&config] { return JoinProbeGroupVecState{vectable_new_from_plan(config.plan), ProbeScratch{}}; },
      [&config](JoinProbeGroupVecState& state, Batch batch) {
        return joinprobe_push_into_group_vec(config, state, std::move(batch));
      },
      [&config, &context, workers](BlockVector<JoinProbeGroupVecState> states) {
        return joinprobe_group_vec_finish(config, std::move(states), context, workers);
      });
}

Result<std::vector<CellRef>> run_pipeline_join_probe_globalagg(Source& source, StepContext& step_context,
                                                               QueryContext& context, uint64_t workers,
                                                               const JoinProbeGlobalAggConfig& config) {
  return run_row_sink_pipeline<JoinProbeGlobalAggState>(
      source, step_context, context, workers,
      [&config] { return JoinProbeGlobalAggState{rowtable_new_for_globalagg(config.layout.table_layout), ProbeScratch{}}; },
      [&config](JoinProbeGlobalAggState& state, Batch batch) {
        return joinprobe_push_into_globalagg(config, state, std::move(batch));
      },
      [&config](BlockVector<JoinProbeGlobalAggState> states) -> Result<std::vector<CellRef>> {
        // The assembly of a global aggregate returns plain columns, so the declared return type
        // wraps them as a successful result.
        return joinprobe_globalagg_finish(config, std::move(states));
      });
}

}  // namespace tarvik
