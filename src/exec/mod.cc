/*
 * Rewrites plans around shared subplans and answers simple aggregates from Parquet footers.
 * collect_shared_subplans and substitute_shared_subplans walk a plan in the same way; between the
 * two calls the caller has to supply a materialised table for every id that the second one will
 * meet, or it stops. aggregate_from_parquet_statistics first checks the plan's shape without
 * touching the file, then reads the footers and builds one single-row column per aggregate. Its
 * result has three outcomes: an error, an empty optional when the plan must be run normally, or
 * the finished answer.
 */
#include "exec/mod.h"

#include <algorithm>

#include "builder.h"
#include "exec/group.h"
#include "io/parquet_read.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// Visits every node of `plan` depth-first, inputs in order (left before right, union inputs in list
// order). The plans inside Shared sources are not entered.
template <class P, class F>
void walk_plan(P& plan, F&& visit) {
  // P is deduced as const or mutable, so the same walk serves the collecting pass and the
  // rewriting pass. The visitor always answers Walk::Into, so a callback that returns early skips
  // only its own node, not the inputs below it.
  walk_tree(plan, [](P& node, auto&& f) { for_each_input(node, f); }, [&](P& node) {
    visit(node);
    return Walk::Into;
  });
}

}  // namespace

void collect_shared_subplans(const Plan& plan, SharedSubplanMap& uses) {
  walk_plan(plan, [&](const Plan& node) {
    const auto* scan = node.get_if<Plan::Scan>();
    if (scan == nullptr) return;
    const auto* shared = std::get_if<ScanSource::Shared>(&scan->source.source);
    if (shared == nullptr) return;
    // An id seen before, in this plan or in an earlier call with the same map, keeps its subplan,
    // and only its needed columns grow.
    auto [entry, inserted] = uses.try_emplace(shared->id);
    if (inserted) entry->second.subplan = shared->plan;
    ColumnNeed& needed = entry->second.needed;
    // `all` absorbs everything: once it is set, `names` stays empty and later projections add
    // nothing. Scans projecting {a, b} and {b, c} give {a, b, c}; one more scan without a
    // projection turns that into all.
    if (!scan->projection) {
      needed.all = true;
      needed.names.clear();
    } else if (!needed.all) {
      needed.names.insert(scan->projection->begin(), scan->projection->end());
    }
  });
}

Plan substitute_shared_subplans(Plan plan, const MaterializedSubplanMap& tables) {
  walk_plan(plan, [&](Plan& node) {
    auto* scan = node.get_if<Plan::Scan>();
    if (scan == nullptr) return;
    const auto* shared = std::get_if<ScanSource::Shared>(&scan->source.source);
    if (shared == nullptr) return;
    const auto found = tables.find(shared->id);
    if (found == tables.end()) stop(std::string(NO_ENTRY_FOR_KEY));
    // The lookup by id has to come before these assignments: replacing the source destroys the
    // Shared alternative that `shared` points into.
    scan->schema = found->second.schema;
    scan->source.source = ScanSource::Table{found->second.table};
  });
  return plan;
}

// --- Parquet statistics answers --------------------------------------------------------------------

namespace {

// The fields of the requested names, in request order; a missing name is a type mismatch.
Result<Schema> resolve_requested_fields(const Schema& fields, const std::vector<std::string>& names) {
  // The order matters because aggregate_from_parquet_statistics indexes the footer statistics by
  // position in the projection. A name requested twice gives two fields, which keeps those
  // positions right.
  Schema resolved;
  resolved.reserve(names.size());
  for (const std::string& name : names) {
    const Field* field = find_field(fields, name);
    if (field == nullptr) return EngineError::type();
    resolved.push_back(*field);
  }
  return resolved;
}

// The requested column an aggregate reads when it is a minimum, maximum or count of one plain
// column; none for every other aggregate.
std::optional<uint64_t> statistics_column(const AggSpec& agg) {
  const auto op = static_cast<AggTag>(agg.op);
  if (agg.op >= CORR_OP || (op != AggTag::Min && op != AggTag::Max && op != AggTag::Count) || agg.second_input) {
    return std::nullopt;
  }
  const Program& input = agg.input;
  // The program must be a single column load whose slot is also the output, so an aggregate over a
  // computed value, such as the minimum of a + 1, is refused. The size test comes first because
  // the others read ops[0]. The column returned is a position in the scan's projection.
  if (input.ops.size() != 1 || input.ops[0].kind != OpKind::Col || input.ops[0].out != input.out_slot) {
    return std::nullopt;
  }
  return input.ops[0].column;
}

// Converts to a successful Result holding an empty optional, which callers can tell apart from an
// error.
const std::optional<StatisticsAnswer> DECLINED;

Val statistic_extreme_to_value(const StatValue& extreme) {
  if (const int64_t* integer = std::get_if<int64_t>(&extreme)) return Val::of_int(*integer);
  if (const std::string* text = std::get_if<std::string>(&extreme)) return Val::of_str(*text);
  stop_unreachable(FLOAT_EXTREMES_UNREACHABLE);
}

}  // namespace

Result<std::optional<StatisticsAnswer>> aggregate_from_parquet_statistics(const PhysicalPlan& plan) {
  const PipelineSource& root = plan.root;
  const auto* parquet = std::get_if<PipelineSource::Parquet>(&root.source);
  // Footer statistics describe whole row groups, so a predicate or a row limit, which can drop
  // rows, rules them out. The test for empty stages also guards the front() call below.
  if (parquet == nullptr || root.row_limit || !root.predicates.empty() || plan.stages.empty()) return DECLINED;
  const auto* aggregate = std::get_if<Stage::Aggregate>(&plan.stages.front().stage);
  if (aggregate == nullptr) return DECLINED;
  std::vector<uint64_t> columns;
  // Every aggregate is checked before the file is read, and a single one that cannot be answered
  // declines the whole stage. columns[i] is the projection position that aggs[i] reads.
  for (const AggSpec& agg : aggregate->aggs) {
    const std::optional<uint64_t> column = statistics_column(agg);
    if (!column || *column >= root.projection.size()) return DECLINED;
    columns.push_back(*column);
  }

  Result<Schema> fields = resolve_requested_fields(parquet->source_fields, root.projection);
  if (!fields) return std::move(fields).error();
  Result<std::vector<ColumnFooterStats>> stats = parquet_footer_stats(parquet->path, *fields);
  if (!stats) return std::move(stats).error();
  StatisticsAnswer answer;
  // With projection [a, b] and the aggregates max(b) and count(a), `columns` is [1, 0], so the
  // first reads the maximum from stats[1] and the second the count from stats[0].
  for (size_t index = 0; index < aggregate->aggs.size(); ++index) {
    const AggSpec& agg = aggregate->aggs[index];
    const ColumnFooterStats& column = (*stats)[columns[index]];
    OptVal value;
    if (static_cast<AggTag>(agg.op) == AggTag::Count) {
      if (!column.count_known) return DECLINED;
      // Counts beyond the signed range come only from damaged footers.
      if (column.non_null_count > static_cast<uint64_t>(INT64_MAX)) return DECLINED;
      value = Val::of_int(static_cast<int64_t>(column.non_null_count));
    } else {
      // A bound has three cases: unknown declines the whole answer, a known value is used, and
      // anything else leaves `value` empty, so that the aggregate's one row becomes a null below.
      const FooterBound& extreme = static_cast<AggTag>(agg.op) == AggTag::Min ? column.min : column.max;
      if (std::holds_alternative<FooterUnknown>(extreme)) return DECLINED;
      if (const auto* known = std::get_if<StatValue>(&extreme)) value = statistic_extreme_to_value(*known);
    }
    // The builder is made for the aggregate's own kind, since an integer extreme arrives here as a
    // plain Int value.
    ColumnBuilder builder = new_agg_builder(agg.kind);
    if (value) {
      push_agg_value(builder, *value);
    } else {
      push_null(builder);
    }
    // Columns and names are appended together, so that index i in both belongs to aggregate i.
    answer.columns.push_back(finish_agg_builder(std::move(builder)));
    answer.names.push_back(agg.name);
  }
  return std::optional<StatisticsAnswer>(std::move(answer));
}

}  // namespace tarvik
