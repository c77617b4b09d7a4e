// Stream-join chains: a tree of equi-joins in which one scan of a native table or of Parquet files
// streams through every join while the other input of each join is built into a resident table.
// The driver offers every join input to the chain shapes (the plain stream join and aggregates over
// a chain) before it runs the join's inputs whole. This module finds the chain, estimates whether
// streaming pays, builds and binds the build sides and prepares the single probe run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
#include "pipeline/compute.h"
#include "pipeline/query_ctx.h"
#include "pipeline/sinks/joinprobe.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"
#include "pipeline/driver.h"
#include "plan/plan.h"

namespace tarvik {

// --- Row counts known without reading data -------------------------------------------------------

// The row count of a lowered node's input known from metadata alone: a resident table's rows, a
// native directory's manifest count (its row window applied, clamped to the rows there are), or the
// sum over both inputs of a join; none for anything else and for a manifest that cannot be read.
std::optional<uint64_t> plan_row_count_from_manifests(const PhysicalPlan& node);

// --- Chain detection and input estimates ----------------------------------------------------------

// One join of a chain: its keys, the input built at this level, which side streams and its kind.
struct ChainLevel {
  NamePairs key_pairs;
  const PhysicalPlan* build_input = nullptr;
  // True when the probe side is the join's left input: the probe-side key names are then the left
  // names of the pairs.
  bool probe_is_left = true;
  JoinKind kind = JoinKind::Inner;
  // The probe input when it is a join whose output passes map stages (filters, plain column
  // selections) before this join reads it: the chain runs those stages between the two levels.
  const PhysicalPlan* staged_probe = nullptr;
};

// The scans a chain may stream: native and Parquet scans only, or resident tables too. A joined
// table's row order is that of the road that made it, so a bare join over resident frames keeps the
// in-memory join's order; an aggregate whose answer does not hang on row order takes any leaf.
enum class ChainLeaves : uint8_t { Files = 0, FilesAndTables = 1 };

// What a chain does with a join below another whose output passes filters or plain column
// selections first: declines, or runs those steps over the joined rows between the two levels. The
// rows that reach the upper join are then the same, but an upper join run in memory orders them
// by its own road, so only a consumer whose answer does not hang on row order (the chain
// aggregates) carries them.
enum class StagedJoins : uint8_t { Decline = 0, Carry = 1 };

// How a resident table's text columns weigh when the larger of a join's inputs is chosen to stream.
// The choice fixes the order in which rows reach the consumer, so a consumer that hands rows on
// weighs each projected cell at eight bytes, as it always has. A text column is read as one view
// (or code) per joined row whichever input holds it, so the consumers whose answer no promised row
// order fixes weigh only the fixed-width columns: a group-by, whose groups come in no promised order
// and whose float sums already depend on how its rows are shared among workers, and a global
// aggregate that no row order can change (counts, and minima and maxima of anything but floats).
enum class TextWeight : uint8_t { Cells = 0, FixedWidthOnly = 1 };

// How a build side's text column that is its resident table's own column reaches the joined rows:
// gathered from its views, or, for a consumer that only aggregates the rows and so never hands the
// column on, from the column's interned codes once a query before has asked for them.
enum class BuildText : uint8_t { AsStored = 0, ResidentCodes = 1 };

// The probe leaf of the chain below a join of `left` and `right`, with one level per join from the
// top join down appended to `levels`; none (and `levels` as it was) when the join is no chain.
const PhysicalPlan* find_join_chain(const PhysicalPlan& left, const PhysicalPlan& right, const NamePairs& on,
                                    JoinKind kind, std::vector<ChainLevel>& levels,
                                    ChainLeaves leaves = ChainLeaves::Files,
                                    StagedJoins staged = StagedJoins::Decline,
                                    TextWeight text = TextWeight::Cells);

// The on-disk size of a node's input in bytes: a Parquet file's size, the sum of a native
// directory's entries, eight bytes per projected cell of a resident table (per projected cell of a
// fixed-width column under TextWeight::FixedWidthOnly), the largest over a join's inputs; 0 for
// anything else or what cannot be read.
uint64_t estimate_input_bytes(const PhysicalPlan& node, TextWeight text = TextWeight::Cells);

// Over the inner and left levels, whether every build input's row count is known, and their sum.
struct KnownBuildRows {
  bool all_known = false;
  uint64_t sum = 0;
};
KnownBuildRows sum_known_build_rows(const std::vector<ChainLevel>& levels);

// Whether the input reads a string column of high or unknown cardinality (a native column's sketch
// estimate above WIDE_STRING_DISTINCT, or missing; any Parquet string column).
inline constexpr double WIDE_STRING_DISTINCT = 500'000.0;
bool has_wide_string_column(const PhysicalPlan& node);

// --- Build sides and level binding ------------------------------------------------------------------

// A build input at or above this size that is itself a one-key inner join carrying wide strings is
// kept apart as a nested pair instead of being joined first.
inline constexpr uint64_t NESTED_BUILD_MIN_BYTES = 4'194'304;

// One built side: resident columns, or the two inputs of an inner join kept apart. A nested build's
// names and kinds are those of the join's merged schema.
struct ChainBuild {
  struct Nested {
    std::unique_ptr<ChainBuild> left;
    std::unique_ptr<ChainBuild> right;
    std::string left_key;
    std::string right_key;
  };
  std::vector<std::string> names;
  std::vector<Kind> kinds;
  std::vector<CellRef> columns;
  std::optional<Nested> nested;
  // Per column: 1 when it is the resident table's own column (a build of a bare resident table).
  std::vector<uint8_t> resident;
};

Result<ChainBuild> build_chain_side(const PhysicalPlan& input, bool may_nest, QueryContext& context);

// A (build column index, probe position) key pair of a binding.
using BindingKey = std::pair<uint64_t, uint64_t>;

// One build table attached to the probe's combined row layout.
struct LevelBinding {
  std::vector<CellRef> build_columns;
  std::vector<uint8_t> resident;  // per build column, as in ChainBuild
  std::vector<BindingKey> key_pairs;
  // The layout position of the table's column 0.
  uint64_t first_position = 0;
  JoinKind kind = JoinKind::Inner;
};

// Appends the build's columns to the layout (names and kinds) and its binding(s) to `bindings`; a
// nested build binds its two parts one after the other, the second keyed on the first's join key.
// Answers the layout position of each column of the build's schema, or none when a key's kinds do
// not match (the caller then declines the chain).
std::optional<std::vector<uint64_t>> bind_chain_level(const ChainBuild& build, const std::vector<BindingKey>& key_pairs,
                                                      JoinKind kind, std::vector<std::string>& layout_names,
                                                      std::vector<Kind>& layout_kinds,
                                                      std::vector<LevelBinding>& bindings);

// --- Probe preparation ------------------------------------------------------------------------------

// A probe leaf of fewer rows declines: the stream costs more than joining the inputs.
inline constexpr uint64_t CHAIN_MIN_PROBE_ROWS = 65'536;
// The most blocks of a native leaf sampled to estimate how many rows its predicates keep.
inline constexpr uint64_t CHAIN_SAMPLE_BLOCKS = 12;

// Everything one pool run needs to stream the leaf through the chain. The workers read it and
// never change it (apart from the levels' own counters).
struct ChainProbe {
  OpCounters counters;
  // No row limit; the leaf's predicates, its map stages and scan names.
  StepContext step_context;
  // The build sides' levels in binding order, from the leaf upward (a nested build gives two).
  ProbeLevels builds;
  // Per output column: its position in the probe's running column list, its kind and its name.
  std::vector<uint64_t> output_positions;
  std::vector<Kind> output_kinds;
  std::vector<std::string> output_names;
  std::unique_ptr<Source> source;
  // The leaf's columns by scan position when it is a resident table whose batches reach the probe
  // as its own blocks (no map step between); empty otherwise.
  std::vector<CellRef> leaf_columns;
};

// The chain probe of the join of `left` and `right`, or null when the join is no chain worth
// streaming (the driver then joins on another road); the first error of a step otherwise.
Result<std::unique_ptr<ChainProbe>> prepare_chain_probe(const PhysicalPlan& left, const PhysicalPlan& right,
                                                        const NamePairs& on, JoinKind kind, QueryContext& context,
                                                        ChainLeaves leaves = ChainLeaves::Files,
                                                        StagedJoins staged = StagedJoins::Decline,
                                                        TextWeight text = TextWeight::Cells,
                                                        BuildText build_text = BuildText::AsStored);

// The blocks of a native leaf of `rows` rows whose rows the selectivity sample reads: at most
// CHAIN_SAMPLE_BLOCKS of them, evenly spaced from block 0.
std::vector<uint64_t> chain_sample_blocks(uint64_t rows);

// --- The stream join and aggregates over a chain ----------------------------------------------------

// The joined columns and names of a chain streamed through the join-probe sink, or none when the
// chain preparation declines.
Result<std::optional<DriverOutput>> run_stream_join(const PhysicalPlan& left, const PhysicalPlan& right,
                                                    const NamePairs& on, JoinKind kind, QueryContext& context,
                                                    uint64_t workers);

// A plan over a join whose first stage after its map stages is a group-by or a global aggregate:
// the chain streams straight into the vectorised group table or the global-aggregate row, the later
// stages run over the aggregated table in a second driver run. None when the plan or its chain does
// not fit (Median, NUnique and Quantile aggregates among them).
Result<std::optional<DriverOutput>> run_chain_aggregate(const PhysicalPlan& plan, QueryContext& context,
                                                        uint64_t workers);

// --- Tracing -------------------------------------------------------------------------------------------

// Whether VX3_TRACE_STREAM is set (to anything, the empty text too). Read on the calling thread once
// per chain preparation or run, before any worker starts.
bool stream_trace_enabled();

}  // namespace tarvik
