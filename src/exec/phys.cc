#include "exec/phys.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "plan/infer.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// The operation each plan node comes from, in node order, for the messages of nodes not lowered yet.
constexpr std::array<std::string_view, 10> NODE_OPERATIONS = {
    "scan", "select", "with_columns", "filter", "group_by", "sort", "slice", "join", "join_asof", "concat",
};
// The sources a scan reads, in source order.
constexpr std::array<std::string_view, 6> SCAN_SOURCES = {
    "table scan", "scan_csv", "scan_native", "scan_parquet", "scan_dataset", "shared subplan",
};

KernelError not_supported(std::string_view what) { return KernelError::column(not_supported_message(what)); }

bool holds_window(const Expr& expr) {
  return !walk_expr(expr, [](const Expr& node) {
    const ExprTag tag = node.tag();
    return tag == ExprTag::Window || tag == ExprTag::RollingBy || tag == ExprTag::Over ? Walk::Stop : Walk::Into;
  });
}

KernelResult<Program> compile_row_program(const Expr& expr, const Schema& schema) {
  if (holds_window(expr)) return not_supported("window");
  return compile_programs(expr, schema);
}

// The And-conjuncts of a predicate, left to right.
void split_conjuncts(const Expr& predicate, std::vector<const Expr*>& conjuncts) {
  std::vector<const Expr*> pending{&predicate};
  while (!pending.empty()) {
    const Expr* node = pending.back();
    pending.pop_back();
    const auto* logic = node->get_if<Expr::BoolOp>();
    if (logic != nullptr && logic->op == LogicOp::And) {
      pending.push_back(logic->rhs.get());
      pending.push_back(logic->lhs.get());
    } else {
      conjuncts.push_back(node);
    }
  }
}

KernelResult<PipelineSource> lower_scan(const Plan::Scan& scan, Schema& schema) {
  const auto* table = std::get_if<ScanSource::Table>(&scan.source.source);
  if (table == nullptr) return not_supported(SCAN_SOURCES.at(scan.source.source.index()));
  PipelineSource source;
  source.source = PipelineSource::Table{table->table};
  source.row_limit = scan.limit;
  if (scan.projection) {
    for (const std::string& name : *scan.projection) {
      const Field* field = find_field(scan.schema, name);
      if (field == nullptr) return KernelError::type();
      schema.push_back(*field);
    }
    source.projection = *scan.projection;
  } else {
    schema = scan.schema;
    for (const Field& field : scan.schema) source.projection.push_back(field.name);
  }
  if (scan.predicate) {
    std::vector<const Expr*> conjuncts;
    split_conjuncts(*scan.predicate, conjuncts);
    for (const Expr* conjunct : conjuncts) {
      KernelResult<Program> program = compile_row_program(*conjunct, schema);
      if (!program) return std::move(program).error();
      source.predicates.push_back(std::move(program).value());
    }
  }
  return source;
}

// Adds a step to the last stage when it is a map stage (no two map stages are adjacent), else
// opens a new one.
void append_map_step(std::vector<Stage>& stages, MapStep step) {
  if (!stages.empty()) {
    if (auto* map = std::get_if<Stage::Map>(&stages.back().stage)) {
      map->steps.push_back(std::move(step));
      return;
    }
  }
  Stage::Map map;
  map.steps.push_back(std::move(step));
  stages.push_back(Stage{std::move(map)});
}

// Compiles output columns against `schema` and lays out the schema they leave: the outputs alone
// (replace) or the input with each output replacing its namesake or appended.
KernelResult<MapStep::Columns> lower_columns(const ExprList& exprs, bool replace, Schema& schema) {
  MapStep::Columns columns;
  columns.replace = replace;
  Schema outputs;
  for (const Expr& expr : exprs) {
    KernelResult<Program> program = compile_row_program(expr, schema);
    if (!program) return std::move(program).error();
    KernelResult<Kind> kind = infer_expr_kind(expr, schema);
    if (!kind) return std::move(kind).error();
    const std::optional<std::string_view> name = find_output_name(expr);
    if (!name) return KernelError::type();
    outputs.push_back({std::string(*name), *kind});
    columns.programs.push_back({std::string(*name), std::move(program).value()});
  }
  if (replace) {
    schema = std::move(outputs);
  } else {
    for (Field& output : outputs) {
      auto found = std::find_if(schema.begin(), schema.end(), [&](const Field& f) { return f.name == output.name; });
      if (found != schema.end()) {
        *found = std::move(output);
      } else {
        schema.push_back(std::move(output));
      }
    }
  }
  return columns;
}

}  // namespace

KernelResult<PhysicalPlan> lower_plan_to_stages(const Plan& plan) {
  // The chain of single-input nodes from the root down to its scan, walked without recursion.
  std::vector<const Plan*> chain;
  const Plan* node = &plan;
  while (true) {
    chain.push_back(node);
    if (node->get_if<Plan::Scan>() != nullptr) break;
    const PlanPtr* input = nullptr;
    if (const auto* select = node->get_if<Plan::Select>()) input = &select->input;
    if (const auto* with = node->get_if<Plan::With>()) input = &with->input;
    if (const auto* filter = node->get_if<Plan::Filter>()) input = &filter->input;
    if (input == nullptr) return not_supported(NODE_OPERATIONS.at(node->node.index()));
    node = input->get();
  }
  PhysicalPlan physical;
  Schema schema;
  KernelResult<PipelineSource> source = lower_scan(*chain.back()->get_if<Plan::Scan>(), schema);
  if (!source) return std::move(source).error();
  physical.root = std::move(source).value();
  for (auto step = chain.rbegin() + 1; step != chain.rend(); ++step) {
    const Plan& current = **step;
    if (const auto* filter = current.get_if<Plan::Filter>()) {
      KernelResult<Program> program = compile_row_program(filter->predicate, schema);
      if (!program) return std::move(program).error();
      append_map_step(physical.stages, MapStep{MapStep::Filter{std::move(program).value()}});
      continue;
    }
    const bool replace = current.get_if<Plan::Select>() != nullptr;
    const ExprList& exprs = replace ? current.get_if<Plan::Select>()->exprs : current.get_if<Plan::With>()->exprs;
    KernelResult<MapStep::Columns> columns = lower_columns(exprs, replace, schema);
    if (!columns) return std::move(columns).error();
    append_map_step(physical.stages, MapStep{std::move(columns).value()});
  }
  physical.schema = std::move(schema);
  return physical;
}

}  // namespace tarvik
