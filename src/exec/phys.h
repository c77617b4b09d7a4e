// Physical plans: what lowering makes of an optimised logical plan and what the pipeline driver
// runs -- the root source with its projection, predicates and row limit, and the ordered stages.
// Map stages carry compiled programs; every other stage ends a pipeline segment with its sink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/prog.h"
#include "plan/plan.h"

namespace tarvik {

struct PhysicalPlan;

// An output column name and the program computing it.
struct NamedProgram {
  std::string name;
  Program program;
};

// A window output: its name and the expression the window operator evaluates.
struct WindowColumn {
  std::string name;
  Expr expr;
};

// One aggregate as planned for execution.
struct AggSpec {
  // An AggTag value, or CORR_OP for the two-input correlation.
  uint8_t op = 0;
  double parameter = 0.0;
  std::string name;
  Program input;
  std::optional<Program> second_input;
  Kind kind = Kind::Int;
};
inline constexpr uint8_t CORR_OP = 12;

// A pruning bound of one column taken from a scan predicate.
struct ColumnBound {
  using Value = std::variant<int64_t, double, std::string>;
  std::string column;
  std::optional<Value> lower;
  std::optional<Value> upper;
  std::optional<Value> not_equal;
};

// The source of the first pipeline segment.
struct PipelineSource {
  struct Table {
    CellRef table;
  };
  struct Csv {
    std::optional<uint64_t> row_cap;
    std::string path;
    CsvOptions options;
    Schema source_fields;
  };
  struct Native {
    std::optional<std::pair<uint64_t, uint64_t>> block_slice;
    std::string path;
    Schema source_fields;
  };
  struct Parquet {
    std::string path;
    Schema source_fields;
    std::vector<ColumnBound> bounds;
  };
  struct Dataset {
    std::string path;
    Schema source_fields;
    std::vector<ColumnBound> bounds;
    uint32_t dataset_value = 0;
  };
  struct Join {
    NamePairs on;
    std::unique_ptr<PhysicalPlan> left;
    std::unique_ptr<PhysicalPlan> right;
    JoinKind kind = JoinKind::Inner;
  };
  struct Asof {
    std::optional<int64_t> tolerance;
    std::string left_on;
    std::string right_on;
    NamePairs by;
    std::unique_ptr<PhysicalPlan> left;
    std::unique_ptr<PhysicalPlan> right;
    AsofStrategy strategy = AsofStrategy::Backward;
  };
  struct Union {
    std::vector<PhysicalPlan> inputs;
  };

  std::optional<uint64_t> row_limit;
  std::variant<Table, Csv, Native, Parquet, Dataset, Join, Asof, Union> source;
  std::vector<std::string> projection;
  std::vector<Program> predicates;
};

// One step of a map stage: a Bool filter, or named output columns that replace the column set
// (select) or are added to it (with).
struct MapStep {
  struct Filter {
    Program program;
  };
  struct Columns {
    std::vector<NamedProgram> programs;
    bool replace = false;
  };
  std::variant<Filter, Columns> step;
};

// One lowered stage, in the order of the variants: WindowFilter, Map, Group, Sort, Slice,
// Aggregate, WindowProject.
struct Stage {
  struct WindowFilter {
    Expr predicate;
  };
  struct Map {
    std::vector<MapStep> steps;
  };
  struct Group {
    std::vector<NamedProgram> keys;
    std::vector<AggSpec> aggs;
  };
  struct Sort {
    std::vector<SortKey> keys;
  };
  struct Slice {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct Aggregate {
    std::vector<AggSpec> aggs;
    std::optional<std::vector<NamedProgram>> post;
  };
  struct WindowProject {
    std::vector<WindowColumn> columns;
    bool replace = false;
  };
  std::variant<WindowFilter, Map, Group, Sort, Slice, Aggregate, WindowProject> stage;
};

struct PhysicalPlan {
  PipelineSource root;
  std::vector<Stage> stages;
  Schema schema;
};

// The end of the rows [offset, offset + length) cut from `rows` rows: the sum saturates, so a
// length up to 2^64 - 1 reaches the end whatever the offset.
inline uint64_t slice_end(uint64_t offset, uint64_t length, uint64_t rows) {
  const uint64_t end = offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
  return end < rows ? end : rows;
}

// --- Lowering ------------------------------------------------------------------------------------

// Lowers an optimised plan whose shared subplans have been replaced by table scans: the root source,
// the stages of the pipeline above it and the plan's output schema. Join, as-of join and union
// inputs become nested plans of their own. A shared scan left in the plan stops.
KernelResult<PhysicalPlan> lower_plan_to_stages(const Plan& plan);

// Lowers `plan` and the chain of single-input nodes below it into `stages` (growing at the end) and
// returns the source at the bottom of that chain.
KernelResult<PipelineSource> lower_node(const Plan& plan, std::vector<Stage>& stages);

// The steps of the last stage, after appending an empty map stage when the last one is not a map.
std::vector<MapStep>& last_map_stage(std::vector<Stage>& stages);

// Each expression's output name with its program compiled against `schema`; a missing name is a
// type mismatch.
KernelResult<std::vector<NamedProgram>> compile_named_programs(const ExprList& exprs, const Schema& schema);
// Each expression's output name with a copy of the expression, for the window operator.
KernelResult<std::vector<WindowColumn>> collect_window_columns(const ExprList& exprs);
// The execution form of one aggregate (Agg or AggPair under any aliases) over rows of `schema`.
KernelResult<AggSpec> plan_aggregate(const Expr& aggregate, const Schema& schema);
// Each union input lowered on its own, in order.
KernelResult<std::vector<PhysicalPlan>> lower_union_inputs(const std::vector<Plan>& inputs);

// --- Expression analysis and rewrites ------------------------------------------------------------

// Whether a Window, RollingBy or Over node occurs anywhere in `expr`.
bool contains_window_expr(const Expr& expr);

// The shape of an integer offset under a sum.
enum class OffsetForm : uint8_t { XPlusC, XMinusC, CMinusX };

// Sum(x + c), Sum(x - c) and Sum(c - x) over an Int x as Sum(x) and Count(x): Sum(x) + c*Count(x),
// Sum(x) + (-c)*Count(x) and c*Count(x) - Sum(x). Declines (nothing) for any other kind of x.
std::optional<Expr> expand_sum_of_offset(const Schema& schema, const Expr& x, int64_t c, OffsetForm form);
// Expands the sums of integer offsets found through arithmetic and aliases; nothing else is entered.
Expr rewrite_sums_of_offsets(Expr expr, const Schema& schema);
// The expressions of an aggregating select with their sums of offsets expanded; each keeps its
// output name.
ExprList rewrite_select_aggregates(const ExprList& exprs, const Schema& schema);
// `expr` with each aggregate reached through arithmetic, comparisons, casts and aliases replaced by
// the column "__agg{i}", i its index in `aggregates` (appended when no equal one is there yet).
Expr lift_aggregates(Expr expr, std::vector<Expr>& aggregates);
// The pruning bounds of the column-against-literal comparisons among the And-conjuncts of a scan
// predicate, right conjunct first.
std::vector<ColumnBound> collect_column_bounds(const std::optional<Expr>& predicate);

inline constexpr std::string_view LIFTED_AGGREGATE_NAME = "__agg{}";
inline constexpr std::string_view SHARED_SOURCE_UNREACHABLE = "shared sources resolve to tables before lowering";
inline constexpr std::string_view MAP_STAGE_UNREACHABLE = "just ensured the last stage is a Map";

}  // namespace tarvik
