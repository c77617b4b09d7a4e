// The logical plan: the query tree a LazyFrame carries from its scan to collect, explain or
// serialize, and `LazyPlan`, which holds either such a plan or the error that building it produced.
// Plans are move-only owned trees; sharing happens only through in-memory table cells and shared
// subplans, both reference-counted. Copying and dropping run on explicit stacks, so plans of any
// depth (a Python loop of a million filters) are safe to copy and to drop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "plan/expr.h"

namespace tarvik {

// One output column of a plan node.
struct Field {
  std::string name;
  Kind kind = Kind::Int;
};
// The ordered output columns of a plan node.
using Schema = std::vector<Field>;

struct SortKey {
  std::string name;
  bool descending = false;
};

enum class JoinKind : uint8_t { Inner = 0, Left = 1, Semi = 2, Anti = 3 };
enum class AsofStrategy : uint8_t { Backward = 0, Forward = 1, Nearest = 2 };

// (left column, right column) name pairs of join and as-of keys.
using NamePairs = std::vector<std::pair<std::string, std::string>>;

// How a CSV scan parses its file; kept so that execution parses as planning did.
struct CsvOptions {
  uint8_t delimiter = ',';
  bool has_header = true;
  uint64_t infer_rows = 1024;
  std::vector<std::pair<std::string, Kind>> kind_overrides;
};

struct Plan;
using PlanPtr = std::unique_ptr<Plan>;

// Where a scan reads from. The alternatives are in source order (index = source number).
struct ScanSource {
  // An in-memory frame: one counted reference to its table cell.
  struct Table {
    CellRef table;
  };
  struct Csv {
    std::string path;
    CsvOptions options;
    Schema file_schema;
  };
  struct Native {
    std::string path;
    Schema file_schema;
  };
  struct Parquet {
    std::string path;
    Schema file_schema;
  };
  struct Dataset {
    std::string path;
    Schema file_schema;
    uint32_t manifest_word = 0;
  };
  // A subplan that occurs more than once, materialised once per id.
  struct Shared {
    uint64_t id = 0;
    std::shared_ptr<const Plan> plan;
  };

  std::variant<Table, Csv, Native, Parquet, Dataset, Shared> source;
};

// One plan node. The alternatives of `node` are in node order: Scan, Select, With, Filter, Group,
// Sort, Slice, Join, Asof, Union.
struct Plan {
  struct Scan {
    ScanSource source;
    Schema schema;
    // Absent: every field of `schema`; present: exactly these, in this order.
    std::optional<std::vector<std::string>> projection;
    std::optional<Expr> predicate;
    std::optional<uint64_t> limit;
  };
  struct Select {
    PlanPtr input;
    ExprList exprs;
  };
  struct With {
    PlanPtr input;
    ExprList exprs;
  };
  struct Filter {
    PlanPtr input;
    Expr predicate;
  };
  struct Group {
    PlanPtr input;
    ExprList keys;
    ExprList aggs;
  };
  struct Sort {
    PlanPtr input;
    std::vector<SortKey> keys;
  };
  struct Slice {
    PlanPtr input;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct Join {
    PlanPtr left;
    PlanPtr right;
    NamePairs on;
    JoinKind kind = JoinKind::Inner;
  };
  struct Asof {
    PlanPtr left;
    PlanPtr right;
    std::string left_on;
    std::string right_on;
    NamePairs by;
    AsofStrategy strategy = AsofStrategy::Backward;
    std::optional<int64_t> tolerance;
  };
  struct Union {
    std::vector<Plan> inputs;
  };

  using Node = std::variant<Scan, Select, With, Filter, Group, Sort, Slice, Join, Asof, Union>;
  Node node;
  TeardownLink<Plan> teardown;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Plan> && std::is_constructible_v<Node, T &&>)
  Plan(T&& alternative) : node(std::forward<T>(alternative)) {}

  Plan(Plan&&) noexcept = default;
  Plan& operator=(Plan&&) noexcept = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  // Tears the tree down without recursion.
  ~Plan();

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&node);
  }
};

PlanPtr box_plan(Plan plan);

// A scan of `source` offering `schema`, with no projection, predicate or limit.
Plan make_scan(ScanSource source, Schema schema);

// Deep copy: every node, expression, string and list is copied; Table and Shared sources take a new
// reference to the same table cell or shared subplan.
Plan clone_plan(const Plan& plan);

// What a LazyFrame holds, and the plan part of a GroupBy: a plan, or the error that building it
// produced (the deferred error), which every later builder carries unchanged and collect, explain and
// serialize report.
using LazyPlan = Result<Plan>;

// A copy of the plan, or of the deferred error (an I/O error is rebuilt from its kind and its text).
LazyPlan clone_lazy_plan(const LazyPlan& lazy);

// Calls `visit_field` with each input field of `plan` in order: a `PlanPtr` (possibly null in a
// moved-from node) or the Union's input list.
template <class P, class F>
  requires std::is_same_v<std::remove_const_t<P>, Plan>
void for_each_input_field(P& plan, F&& visit_field) {
  std::visit(
      [&](auto& node) {
        if constexpr (requires { node.input; }) {
          visit_field(node.input);
        } else if constexpr (requires { node.left; }) {
          visit_field(node.left);
          visit_field(node.right);
        } else if constexpr (requires { node.inputs; }) {
          visit_field(node.inputs);
        }
      },
      plan.node);
}

// Calls `visit` with each input plan of `plan` in order.
template <class P, class F>
  requires std::is_same_v<std::remove_const_t<P>, Plan>
void for_each_input(P& plan, F&& visit) {
  for_each_input_field(plan, [&](auto& field) { visit_owned(field, visit); });
}

}  // namespace tarvik
