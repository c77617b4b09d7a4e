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

// Lowers an optimised plan: scans of in-memory tables under filters, selects and with-columns.
// Every other node or source fails naming it (NOT_SUPPORTED_YET).
KernelResult<PhysicalPlan> lower_plan_to_stages(const Plan& plan);

}  // namespace tarvik
