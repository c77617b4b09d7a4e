/*
 * Turns a logical plan into a physical one: a source at the bottom and an ordered list of stages
 * that its rows pass through. Lowering follows single-input nodes down to a leaf, turns the leaf
 * into a PipelineSource, then climbs back up appending stages. Joins, as-of joins and unions lower
 * each input as a plan of its own, so physical plans nest. One running Schema travels upward with
 * the walk, and each node's expressions are compiled against it before it is replaced by that
 * node's output. Expression helpers expand or lift aggregates for selects and derive column bounds
 * from scan predicates. An error in a KernelResult ends the lowering.
 */
#include "exec/phys.h"

#include <algorithm>
#include <cmath>

#include "plan/infer.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

template <class T>
using Lowered = KernelResult<T>;

Expr col_expr(std::string name) { return Expr(Expr::Col{std::move(name)}); }
Expr int_lit(int64_t value) { return Expr(Expr::Lit{LitValue::of_int(value)}); }
// The operand is cloned rather than taken over, so one expression can feed several aggregates, as
// the Sum and Count built in expand_sum_of_offset do.
Expr agg_expr(AggTag tag, const Expr& inner) { return Expr(Expr::Agg{AggOp{tag}, box_expr(clone_expr(inner))}); }
Expr arith_expr(ArithOp op, Expr lhs, Expr rhs) {
  return Expr(Expr::BinOp{op, box_expr(std::move(lhs)), box_expr(std::move(rhs))});
}

// Both the reference left behind by lift_aggregates and the alias given to the matching AggSpec
// get their name here. The two must agree, or the programs that run after the aggregate would not
// find their columns.
std::string lifted_name(uint64_t index) {
  return fill_placeholders(LIFTED_AGGREGATE_NAME, {std::to_string(index)});
}

// The And-conjuncts of a predicate, left to right.
void split_conjuncts(const Expr& predicate, std::vector<const Expr*>& conjuncts) {
  // An explicit stack keeps long And chains from using call depth. The collected pointers borrow
  // from the predicate, which has to outlive them.
  std::vector<const Expr*> pending{&predicate};
  while (!pending.empty()) {
    const Expr* node = pending.back();
    pending.pop_back();
    const auto* logic = node->get_if<Expr::BoolOp>();
    if (logic != nullptr && logic->op == LogicOp::And) {
      // The right side goes on first so that the left is popped first: (a And b) And c comes out
      // as a, b, c.
      pending.push_back(logic->rhs.get());
      pending.push_back(logic->lhs.get());
    } else {
      conjuncts.push_back(node);
    }
  }
}

// Where a scan's pushed-down limit goes: the block slice of a native source or the row cap of a CSV
// source when no predicate filters rows before it, else the row limit the pipeline counts down.
void place_scan_limit(PipelineSource& source, uint64_t limit) {
  // A limit set on the source itself would count rows that the predicates later drop, so both
  // shortcuts need an empty predicate list. With none, a limit of 10 on a native source becomes
  // the slice (0, 10), an offset and a length.
  if (source.predicates.empty()) {
    if (auto* native = std::get_if<PipelineSource::Native>(&source.source)) {
      native->block_slice = std::pair<uint64_t, uint64_t>(0, limit);
      return;
    }
    if (auto* csv = std::get_if<PipelineSource::Csv>(&source.source)) {
      csv->row_cap = limit;
      return;
    }
  }
  source.row_limit = limit;
}

Lowered<PipelineSource> lower_scan(const Plan& node, const Plan::Scan& scan, Schema& schema) {
  PipelineSource source;
  // Without an explicit projection the scan reads each field of its schema, in schema order.
  if (scan.projection) {
    source.projection = *scan.projection;
  } else {
    for (const Field& field : scan.schema) source.projection.push_back(field.name);
  }
  // Must come before the predicates, which are compiled against the schema resolved here. The
  // caller receives the same schema through the reference and types the next node from it.
  KernelResult<Schema> resolved = resolve_node_schema(node, {});
  if (!resolved) return std::move(resolved).error();
  schema = std::move(resolved).value();
  if (scan.predicate) {
    std::vector<const Expr*> conjuncts;
    split_conjuncts(*scan.predicate, conjuncts);
    // Each conjunct becomes a program of its own. An Or is not split, so it stays whole inside one
    // program.
    for (const Expr* conjunct : conjuncts) {
      KernelResult<Program> program = compile_programs(*conjunct, schema);
      if (!program) return std::move(program).error();
      source.predicates.push_back(std::move(program).value());
    }
  }
  // Builds the source alternative that matches the scan's. The static_assert in the last branch
  // turns a newly added source kind into a compile error until it gets a branch here.
  std::visit(
      [&](const auto& from) {
        using T = std::remove_cvref_t<decltype(from)>;
        if constexpr (std::is_same_v<T, ScanSource::Table>) {
          source.source = PipelineSource::Table{from.table};
        } else if constexpr (std::is_same_v<T, ScanSource::Csv>) {
          source.source = PipelineSource::Csv{std::nullopt, from.path, from.options, from.file_schema};
        } else if constexpr (std::is_same_v<T, ScanSource::Native>) {
          source.source = PipelineSource::Native{std::nullopt, from.path, from.file_schema};
        } else if constexpr (std::is_same_v<T, ScanSource::Parquet>) {
          // The bounds come from the same predicate that was compiled above, so they add to the
          // row filter and do not replace it. That is why they may be looser than the predicate.
          source.source = PipelineSource::Parquet{from.path, from.file_schema, collect_column_bounds(scan.predicate)};
        } else if constexpr (std::is_same_v<T, ScanSource::Dataset>) {
          source.source = PipelineSource::Dataset{from.path, from.file_schema, collect_column_bounds(scan.predicate),
                                                  from.manifest_word};
        } else {
          static_assert(std::is_same_v<T, ScanSource::Shared>);
          stop_unreachable(SHARED_SOURCE_UNREACHABLE);
        }
      },
      scan.source.source);
  // Has to be the last step, because place_scan_limit looks at both the chosen source alternative
  // and the finished predicate list.
  if (scan.limit) place_scan_limit(source, *scan.limit);
  return source;
}

// A source whose projection is the node's output names: joins, as-of joins and unions.
PipelineSource composite_source(const Schema& schema) {
  PipelineSource source;
  for (const Field& field : schema) source.projection.push_back(field.name);
  return source;
}

// Lowers each input into a plan of its own and types the node from their schemas.
template <class Node>
Lowered<PipelineSource> lower_two_inputs(const Plan& plan, const Node& node, Schema& schema) {
  // Recursion happens here, once per input, so call depth grows with nested joins but not with
  // long chains of single-input nodes.
  KernelResult<PhysicalPlan> left = lower_plan_to_stages(*node.left);
  if (!left) return std::move(left).error();
  KernelResult<PhysicalPlan> right = lower_plan_to_stages(*node.right);
  if (!right) return std::move(right).error();
  // The schemas are copied while both plans are still in place, as the plans are moved to the heap
  // below. Left comes before right in the array handed to resolve_node_schema.
  Schema inputs[2] = {left->schema, right->schema};
  KernelResult<Schema> resolved = resolve_node_schema(plan, inputs);
  if (!resolved) return std::move(resolved).error();
  schema = std::move(resolved).value();
  PipelineSource source = composite_source(schema);
  auto left_plan = std::make_unique<PhysicalPlan>(std::move(left).value());
  auto right_plan = std::make_unique<PhysicalPlan>(std::move(right).value());
  if constexpr (std::is_same_v<Node, Plan::Join>) {
    source.source = PipelineSource::Join{node.on, std::move(left_plan), std::move(right_plan), node.kind};
  } else {
    source.source = PipelineSource::Asof{node.tolerance, node.left_on, node.right_on, node.by,
                                         std::move(left_plan), std::move(right_plan), node.strategy};
  }
  return source;
}

// The source at the bottom of a chain of single-input nodes, and that node's output schema.
Lowered<PipelineSource> lower_leaf(const Plan& plan, Schema& schema) {
  if (const auto* scan = plan.get_if<Plan::Scan>()) return lower_scan(plan, *scan, schema);
  if (const auto* join = plan.get_if<Plan::Join>()) return lower_two_inputs(plan, *join, schema);
  if (const auto* asof = plan.get_if<Plan::Asof>()) return lower_two_inputs(plan, *asof, schema);
  // std::get throws for any node that is not a Union, so a new kind of leaf needs a branch above
  // this line.
  const auto& node = std::get<Plan::Union>(plan.node);
  KernelResult<std::vector<PhysicalPlan>> inputs = lower_union_inputs(node.inputs);
  if (!inputs) return std::move(inputs).error();
  std::vector<Schema> schemas;
  // Copied before the input plans are moved into the source, and in input order.
  for (const PhysicalPlan& input : *inputs) schemas.push_back(input.schema);
  KernelResult<Schema> resolved = resolve_node_schema(plan, schemas);
  if (!resolved) return std::move(resolved).error();
  schema = std::move(resolved).value();
  PipelineSource source = composite_source(schema);
  source.source = PipelineSource::Union{std::move(inputs).value()};
  return source;
}

const Plan* single_input(const Plan& plan) {
  const Plan* input = nullptr;
  std::visit(
      [&](const auto& node) {
        // The child is found by shape: a node type with a member called `input` continues the
        // chain, and one without it ends the chain as a leaf. A new node type with such a member
        // therefore also needs handling in lower_pipeline_node.
        if constexpr (requires { node.input; }) input = node.input.get();
      },
      plan.node);
  return input;
}

Lowered<void> lower_select(const ExprList& exprs, bool replace, const Schema& input, std::vector<Stage>& stages);

// Takes one of two shapes. When each output is a bare aggregate under its aliases, each one is
// planned directly. Otherwise the aggregates are lifted into generated columns and the expressions
// around them run afterwards as post programs. Selecting Sum(a) / Count(a) as r lifts Sum(a) at
// index 0 and Count(a) at index 1, and leaves r as column 0 divided by column 1.
Lowered<void> lower_aggregating_select(const ExprList& exprs, const Schema& input, std::vector<Stage>& stages) {
  // Rewriting comes before the shape test because it can change the answer: a lone Sum(x + 5) over
  // Int turns into arithmetic on two aggregates and then takes the lifting path.
  const ExprList rewritten = rewrite_select_aggregates(exprs, input);
  const bool all_aggregates = std::all_of(rewritten.begin(), rewritten.end(), [](const Expr& expr) {
    const ExprTag tag = strip_aliases(expr).tag();
    return tag == ExprTag::Agg || tag == ExprTag::AggPair;
  });
  Stage::Aggregate aggregate;
  if (all_aggregates) {
    for (const Expr& expr : rewritten) {
      KernelResult<AggSpec> spec = plan_aggregate(expr, input);
      if (!spec) return std::move(spec).error();
      aggregate.aggs.push_back(std::move(spec).value());
    }
    stages.push_back(Stage{std::move(aggregate)});
    return {};
  }
  std::vector<std::pair<std::string, Expr>> outputs;
  std::vector<Expr> lifted;
  for (const Expr& expr : rewritten) {
    const std::optional<std::string_view> name = find_output_name(expr);
    if (!name) return KernelError::type();
    std::string output_name(*name);
    // `lifted` is shared by all outputs, so an aggregate that appears in two of them is computed
    // once.
    outputs.emplace_back(std::move(output_name), lift_aggregates(clone_expr(expr), lifted));
  }
  Schema lifted_fields;
  for (uint64_t index = 0; index < lifted.size(); ++index) {
    // The alias makes plan_aggregate name the result after its index in `lifted`, which is the
    // number lift_aggregates put into the column references.
    Expr named(Expr::Alias{lifted_name(index), box_expr(clone_expr(lifted[index]))});
    KernelResult<AggSpec> spec = plan_aggregate(named, input);
    if (!spec) return std::move(spec).error();
    lifted_fields.push_back({spec->name, spec->kind});
    aggregate.aggs.push_back(std::move(spec).value());
  }
  std::vector<NamedProgram> post;
  for (auto& [name, expr] : outputs) {
    // Post programs are compiled against the lifted columns alone. The columns of the Select's
    // input are not in that schema.
    KernelResult<Program> program = compile_programs(expr, lifted_fields);
    if (!program) return std::move(program).error();
    post.push_back({std::move(name), std::move(program).value()});
  }
  aggregate.post = std::move(post);
  stages.push_back(Stage{std::move(aggregate)});
  return {};
}

// Select (replace) and With: a window stage when any expression holds a window, else a map step;
// an aggregating Select becomes a global aggregate.
Lowered<void> lower_select(const ExprList& exprs, bool replace, const Schema& input, std::vector<Stage>& stages) {
  // Windows are tested before aggregates, so a Select that holds both becomes a window stage. The
  // window columns keep expressions, not compiled programs.
  if (std::any_of(exprs.begin(), exprs.end(), [](const Expr& expr) { return contains_window_expr(expr); })) {
    KernelResult<std::vector<WindowColumn>> columns = collect_window_columns(exprs);
    if (!columns) return std::move(columns).error();
    stages.push_back(Stage{Stage::WindowProject{std::move(columns).value(), replace}});
    return {};
  }
  // Only a Select can collapse its input to a global aggregate. For a With, `replace` is false and
  // the expressions go on to be compiled as map columns.
  if (replace && std::any_of(exprs.begin(), exprs.end(), [](const Expr& expr) { return contains_aggregate(expr); })) {
    return lower_aggregating_select(exprs, input, stages);
  }
  KernelResult<std::vector<NamedProgram>> programs = compile_named_programs(exprs, input);
  if (!programs) return std::move(programs).error();
  // Compiling comes first, so a failed expression does not leave a new, empty map stage behind.
  last_map_stage(stages).push_back(MapStep{MapStep::Columns{std::move(programs).value(), replace}});
  return {};
}

// The stage (or map step) of one pipeline node over rows of `input`; a Slice may narrow the source.
Lowered<void> lower_pipeline_node(const Plan& plan, const Schema& input, PipelineSource& source,
                                  std::vector<Stage>& stages) {
  if (const auto* select = plan.get_if<Plan::Select>()) return lower_select(select->exprs, true, input, stages);
  if (const auto* with = plan.get_if<Plan::With>()) return lower_select(with->exprs, false, input, stages);
  if (const auto* filter = plan.get_if<Plan::Filter>()) {
    // A predicate with a window takes a stage of its own that keeps the expression. Other
    // predicates are compiled and join the current map stage.
    if (contains_window_expr(filter->predicate)) {
      stages.push_back(Stage{Stage::WindowFilter{clone_expr(filter->predicate)}});
      return {};
    }
    KernelResult<Program> program = compile_programs(filter->predicate, input);
    if (!program) return std::move(program).error();
    last_map_stage(stages).push_back(MapStep{MapStep::Filter{std::move(program).value()}});
    return {};
  }
  if (const auto* group = plan.get_if<Plan::Group>()) {
    KernelResult<std::vector<NamedProgram>> keys = compile_named_programs(group->keys, input);
    if (!keys) return std::move(keys).error();
    // Keys and aggregates are both compiled against the Group's input, so an aggregate reads input
    // columns and not the names given to the keys.
    Stage::Group stage{std::move(keys).value(), {}};
    for (const Expr& expr : group->aggs) {
      KernelResult<AggSpec> spec = plan_aggregate(expr, input);
      if (!spec) return std::move(spec).error();
      stage.aggs.push_back(std::move(spec).value());
    }
    stages.push_back(Stage{std::move(stage)});
    return {};
  }
  if (const auto* sort = plan.get_if<Plan::Sort>()) {
    stages.push_back(Stage{Stage::Sort{sort->keys}});
    return {};
  }
  const auto& slice = std::get<Plan::Slice>(plan.node);
  // A block-aligned slice straight over a native scan reads only the blocks it needs.
  auto* native = std::get_if<PipelineSource::Native>(&source.source);
  // Each condition keeps slice positions equal to row positions in the source. An earlier stage,
  // slice, limit or predicate would make the offset count other rows. Offset 0 passes the
  // alignment test, while BLOCK_LANES + 1 does not and gets a Slice stage. A second slice over the
  // first finds block_slice already set and becomes a stage too.
  if (stages.empty() && native != nullptr && !native->block_slice && !source.row_limit && source.predicates.empty() &&
      slice.offset % BLOCK_LANES == 0) {
    native->block_slice = std::pair(slice.offset, slice.length);
    return {};
  }
  stages.push_back(Stage{Stage::Slice{slice.offset, slice.length}});
  return {};
}

}  // namespace

// Returns the steps of the trailing map stage, adding one if the last stage is of another kind.
// Filter then With share one stage, while Filter, Sort, Filter give three. The reference points
// into `stages`, so use it before anything else is appended there.
std::vector<MapStep>& last_map_stage(std::vector<Stage>& stages) {
  if (stages.empty() || std::get_if<Stage::Map>(&stages.back().stage) == nullptr) stages.push_back(Stage{Stage::Map{}});
  auto* map = std::get_if<Stage::Map>(&stages.back().stage);
  if (map == nullptr) stop_unreachable(MAP_STAGE_UNREACHABLE);
  return map->steps;
}

// Results keep the order of the expressions. An expression without an output name is a type error,
// as the result column could not be named.
KernelResult<std::vector<NamedProgram>> compile_named_programs(const ExprList& exprs, const Schema& schema) {
  std::vector<NamedProgram> programs;
  for (const Expr& expr : exprs) {
    const std::optional<std::string_view> name = find_output_name(expr);
    if (!name) return KernelError::type();
    KernelResult<Program> program = compile_programs(expr, schema);
    if (!program) return std::move(program).error();
    programs.push_back({std::string(*name), std::move(program).value()});
  }
  return programs;
}

KernelResult<std::vector<WindowColumn>> collect_window_columns(const ExprList& exprs) {
  std::vector<WindowColumn> columns;
  for (const Expr& expr : exprs) {
    const std::optional<std::string_view> name = find_output_name(expr);
    if (!name) return KernelError::type();
    columns.push_back({std::string(*name), clone_expr(expr)});
  }
  return columns;
}

// The name and kind are taken from the whole expression, aliases included, and the operation from
// what lies under the aliases. That must be an Agg or an AggPair: Sum(a) + 1 is a type error here,
// which is why selects lift their aggregates first.
KernelResult<AggSpec> plan_aggregate(const Expr& aggregate, const Schema& schema) {
  const std::optional<std::string_view> name = find_output_name(aggregate);
  if (!name) return KernelError::type();
  KernelResult<Kind> kind = infer_expr_kind(aggregate, schema);
  if (!kind) return std::move(kind).error();
  const Expr& bare = strip_aliases(aggregate);
  AggSpec spec;
  spec.name = std::string(*name);
  spec.kind = *kind;
  if (const auto* agg = bare.get_if<Expr::Agg>()) {
    // The enum's numeric value is stored as the operation code, so renumbering AggTag changes what
    // a spec means to its reader.
    spec.op = static_cast<uint8_t>(agg->op.tag);
    spec.parameter = agg->op.q;
    KernelResult<Program> input = compile_programs(*agg->inner, schema);
    if (!input) return std::move(input).error();
    spec.input = std::move(input).value();
    return spec;
  }
  const auto* pair = bare.get_if<Expr::AggPair>();
  if (pair == nullptr) return KernelError::type();
  // Pairs carry this one code whatever they hold, and they alone fill second_input.
  spec.op = CORR_OP;
  KernelResult<Program> first = compile_programs(*pair->a, schema);
  if (!first) return std::move(first).error();
  KernelResult<Program> second = compile_programs(*pair->b, schema);
  if (!second) return std::move(second).error();
  spec.input = std::move(first).value();
  spec.second_input = std::move(second).value();
  return spec;
}

// Plans keep the order of the inputs, and the first input that fails ends the loop with its error.
KernelResult<std::vector<PhysicalPlan>> lower_union_inputs(const std::vector<Plan>& inputs) {
  std::vector<PhysicalPlan> plans;
  for (const Plan& input : inputs) {
    KernelResult<PhysicalPlan> lowered = lower_plan_to_stages(input);
    if (!lowered) return std::move(lowered).error();
    plans.push_back(std::move(lowered).value());
  }
  return plans;
}

namespace {

void add_columns_read(const ExprList& exprs, std::vector<std::string>& names) {
  for (const Expr& expr : exprs) collect_expr_columns(expr, names);
}

bool holds_window(const ExprList& exprs) {
  return std::any_of(exprs.begin(), exprs.end(), [](const Expr& expr) { return contains_window_expr(expr); });
}

// The names that the nodes above a leaf (`above`, from the leaf's parent up) read from it, when a
// Sort among them would carry columns that the first Select or Group above the leaf drops: the
// Select's or Group's reads, with every name the Filters, Withs and Sorts below it read or make.
// None when no Sort lies below such a node, and where a window expression reads rows the way no
// name tells.
std::optional<std::vector<std::string>> names_read_through_sort(std::span<const Plan* const> above) {
  // For a Filter on p, a Sort by k and a Select of a, from the leaf upward, the result is p, k, a.
  // Repeated names do no harm, since the list is only searched for membership.
  std::vector<std::string> names;
  bool sorted = false;
  for (const Plan* node : above) {
    if (const auto* select = node->get_if<Plan::Select>()) {
      // Without a Sort below, there is no reordering to save on, so the source is left alone.
      if (!sorted || holds_window(select->exprs)) return std::nullopt;
      add_columns_read(select->exprs, names);
      return names;
    }
    if (const auto* group = node->get_if<Plan::Group>()) {
      if (!sorted) return std::nullopt;
      add_columns_read(group->keys, names);
      add_columns_read(group->aggs, names);
      return names;
    }
    if (const auto* sort = node->get_if<Plan::Sort>()) {
      sorted = true;
      for (const SortKey& key : sort->keys) names.push_back(key.name);
    } else if (const auto* filter = node->get_if<Plan::Filter>()) {
      if (contains_window_expr(filter->predicate)) return std::nullopt;
      collect_expr_columns(filter->predicate, names);
    } else if (const auto* with = node->get_if<Plan::With>()) {
      // A name the With replaces keeps its place only while its input holds it.
      if (holds_window(with->exprs)) return std::nullopt;
      add_columns_read(with->exprs, names);
      for (const Expr& expr : with->exprs) {
        // The output names are kept along with the reads, as a source column that the With
        // overwrites must still be there to hold its position.
        if (const std::optional<std::string_view> name = find_output_name(expr)) names.emplace_back(*name);
      }
    } else if (node->get_if<Plan::Slice>() == nullptr) {
      // A Slice reads no column by name and is passed over. Other node kinds are not understood
      // here, so narrowing is given up.
      return std::nullopt;
    }
  }
  // The top was reached without a Select or Group, which means no node drops columns and the whole
  // output is still wanted.
  return std::nullopt;
}

// A join's, as-of join's or union's output read by a Sort above it, narrowed to the columns the
// nodes above read (names_read_through_sort), in the output's order: the sort then reorders no
// column that is dropped after it. Keeps at least the first column, from which the table source
// cuts its morsels.
void narrow_composite_source(std::span<const Plan* const> above, PipelineSource& source, Schema& schema) {
  std::optional<std::vector<std::string>> read = names_read_through_sort(above);
  if (!read) return;
  Schema kept;
  for (Field& field : schema) {
    if (std::find(read->begin(), read->end(), field.name) != read->end()) kept.push_back(std::move(field));
  }
  if (kept.empty() && !schema.empty()) kept.push_back(std::move(schema.front()));
  if (kept.size() == schema.size()) return;
  // Projection and schema shrink together, because the nodes above are compiled and typed against
  // `schema`. With output id, k, v, w and the names v and k, both become k, v.
  source.projection.clear();
  for (const Field& field : kept) source.projection.push_back(field.name);
  schema = std::move(kept);
}

}  // namespace

KernelResult<PipelineSource> lower_node(const Plan& plan, std::vector<Stage>& stages) {
  // The chain of single-input nodes from `plan` down to its leaf, walked without recursion so that
  // plans of any depth lower; each node is typed from the schema its input left.
  std::vector<const Plan*> chain{&plan};
  while (const Plan* input = single_input(*chain.back())) chain.push_back(input);
  Schema schema;
  KernelResult<PipelineSource> source = lower_leaf(*chain.back(), schema);
  if (!source) return source;
  // A scan already has its projection from lower_scan, so only joins, as-of joins and unions are
  // narrowed.
  if (chain.back()->get_if<Plan::Scan>() == nullptr) {
    const std::vector<const Plan*> above(chain.rbegin() + 1, chain.rend());
    narrow_composite_source(above, *source, schema);
  }
  for (auto node = chain.rbegin() + 1; node != chain.rend(); ++node) {
    // The node is lowered while `schema` still describes its input. Only then is the schema
    // replaced by the node's output, so the two calls cannot be swapped.
    KernelResult<void> lowered = lower_pipeline_node(**node, schema, *source, stages);
    if (!lowered) return std::move(lowered).error();
    KernelResult<Schema> output = resolve_node_schema(**node, std::span<Schema>(&schema, 1));
    if (!output) return std::move(output).error();
    schema = std::move(output).value();
  }
  return source;
}

KernelResult<PhysicalPlan> lower_plan_to_stages(const Plan& plan) {
  // Types the entire plan before any lowering, so a plan that does not resolve fails here. This
  // schema goes into the result, as the running one inside lower_node stays local to it.
  KernelResult<Schema> schema = resolve_plan_schema(plan);
  if (!schema) return std::move(schema).error();
  std::vector<Stage> stages;
  KernelResult<PipelineSource> root = lower_node(plan, stages);
  if (!root) return std::move(root).error();
  return PhysicalPlan{std::move(root).value(), std::move(stages), std::move(schema).value()};
}

// --- Expression analysis and rewrites ------------------------------------------------------------

bool contains_window_expr(const Expr& expr) {
  // The visitor stops at the first window-like node, and the negation turns a stopped walk into
  // true.
  return !walk_expr(expr, [](const Expr& node) {
    const ExprTag tag = node.tag();
    return tag == ExprTag::Window || tag == ExprTag::RollingBy || tag == ExprTag::Over ? Walk::Stop : Walk::Into;
  });
}

// Replaces a sum over x and a constant by aggregates of x alone, which other outputs can then
// share. For x = 7, 9 and c = 5, Sum is 16 and Count is 2: x - c gives 16 + (-5 * 2) = 6, and c -
// x gives 5 * 2 - 16 = -6.
std::optional<Expr> expand_sum_of_offset(const Schema& schema, const Expr& x, int64_t c, OffsetForm form) {
  KernelResult<Kind> kind = infer_expr_kind(x, schema);
  // Only Int qualifies, since regrouping a floating-point sum can change its rounding. An
  // inference error is not reported from here; the caller just keeps the expression as it was.
  if (!kind || *kind != Kind::Int) return std::nullopt;
  Expr sum = agg_expr(AggTag::Sum, x);
  Expr count = agg_expr(AggTag::Count, x);
  // Negation wraps like the engine's Int arithmetic.
  const int64_t factor = form == OffsetForm::XMinusC ? static_cast<int64_t>(0 - static_cast<uint64_t>(c)) : c;
  Expr scaled = arith_expr(ArithOp::Mul, int_lit(factor), std::move(count));
  if (form == OffsetForm::CMinusX) return arith_expr(ArithOp::Sub, std::move(scaled), std::move(sum));
  return arith_expr(ArithOp::Add, std::move(sum), std::move(scaled));
}

namespace {

std::optional<int64_t> int_literal(const Expr& expr) {
  const auto* lit = expr.get_if<Expr::Lit>();
  // Checks the tag because dates and times also keep their value in `integer` but are not plain
  // offsets.
  if (lit == nullptr || lit->value.tag != LitTag::Int) return std::nullopt;
  return lit->value.integer;
}

// The expansion of Sum over an integer offset, or nothing when `agg` is not one.
std::optional<Expr> expand_offset_sum(const Expr::Agg& agg, const Schema& schema) {
  if (agg.op.tag != AggTag::Sum) return std::nullopt;
  const auto* arith = agg.inner->get_if<Expr::BinOp>();
  if (arith == nullptr || (arith->op != ArithOp::Add && arith->op != ArithOp::Sub)) return std::nullopt;
  const bool add = arith->op == ArithOp::Add;
  // The right side is tried first, so x - 5 is XMinusC and 3 + 4 treats 3 as x. When the literal
  // is on the left, 5 + x is still XPlusC, but 5 - x needs CMinusX because subtraction is not
  // symmetric.
  if (const std::optional<int64_t> c = int_literal(*arith->rhs)) {
    return expand_sum_of_offset(schema, *arith->lhs, *c, add ? OffsetForm::XPlusC : OffsetForm::XMinusC);
  }
  if (const std::optional<int64_t> c = int_literal(*arith->lhs)) {
    return expand_sum_of_offset(schema, *arith->rhs, *c, add ? OffsetForm::XPlusC : OffsetForm::CMinusX);
  }
  return std::nullopt;
}

}  // namespace

// Descends through arithmetic and aliases, rebuilding each child in place, and expands a Sum where
// it meets one. The operand of an aggregate is not searched further.
Expr rewrite_sums_of_offsets(Expr expr, const Schema& schema) {
  if (auto* arith = expr.get_if<Expr::BinOp>()) {
    arith->lhs = box_expr(rewrite_sums_of_offsets(std::move(*arith->lhs), schema));
    arith->rhs = box_expr(rewrite_sums_of_offsets(std::move(*arith->rhs), schema));
    return expr;
  }
  if (auto* alias = expr.get_if<Expr::Alias>()) {
    alias->inner = box_expr(rewrite_sums_of_offsets(std::move(*alias->inner), schema));
    return expr;
  }
  if (const auto* agg = expr.get_if<Expr::Agg>()) {
    if (std::optional<Expr> expanded = expand_offset_sum(*agg, schema)) return std::move(*expanded);
  }
  return expr;
}

ExprList rewrite_select_aggregates(const ExprList& exprs, const Schema& schema) {
  ExprList rewritten;
  for (const Expr& expr : exprs) {
    // Read before the rewrite, because an expanded Sum is arithmetic and may no longer yield a
    // name; the alias below then restores it. The view stays valid since the rewrite works on a
    // clone.
    const std::optional<std::string_view> name = find_output_name(expr);
    Expr result = rewrite_sums_of_offsets(clone_expr(expr), schema);
    if (name && !find_output_name(result)) result = Expr(Expr::Alias{std::string(*name), box_expr(std::move(result))});
    rewritten.push_back(std::move(result));
  }
  return rewritten;
}

// Swaps each aggregate for a reference to a generated column and collects the aggregate itself in
// `aggregates`. Pass the same vector for all outputs of one select, as the column numbers are
// positions in it.
Expr lift_aggregates(Expr expr, std::vector<Expr>& aggregates) {
  const auto lift_pair = [&](auto& node) {
    node.lhs = box_expr(lift_aggregates(std::move(*node.lhs), aggregates));
    node.rhs = box_expr(lift_aggregates(std::move(*node.rhs), aggregates));
  };
  if (auto* arith = expr.get_if<Expr::BinOp>()) {
    lift_pair(*arith);
  } else if (auto* cmp = expr.get_if<Expr::Cmp>()) {
    lift_pair(*cmp);
  } else if (auto* cast = expr.get_if<Expr::Cast>()) {
    cast->inner = box_expr(lift_aggregates(std::move(*cast->inner), aggregates));
  } else if (auto* alias = expr.get_if<Expr::Alias>()) {
    alias->inner = box_expr(lift_aggregates(std::move(*alias->inner), aggregates));
  } else if (expr.tag() == ExprTag::Agg || expr.tag() == ExprTag::AggPair) {
    auto found = std::find_if(aggregates.begin(), aggregates.end(),
                              [&](const Expr& known) { return compare_exprs(known, expr); });
    // When no equal aggregate is known, this is the vector's size, exactly where the push below
    // puts the new one. Sum(a) / Count(a) + Sum(a) therefore refers to columns 0, 1 and 0.
    const uint64_t index = static_cast<uint64_t>(found - aggregates.begin());
    if (found == aggregates.end()) aggregates.push_back(std::move(expr));
    return col_expr(lifted_name(index));
  }
  return expr;
}

namespace {

std::optional<ColumnBound::Value> bound_value(const LitValue& value) {
  switch (value.tag) {
    case LitTag::Int:
    case LitTag::Date:
    case LitTag::Timestamp:
    // Temporal literals share the integer form with Int. Tags not listed give no value, and so no
    // bound.
    case LitTag::Time: return ColumnBound::Value(value.integer);
    case LitTag::Float: return ColumnBound::Value(value.number);
    case LitTag::Str: return ColumnBound::Value(value.text);
    default: return std::nullopt;
  }
}

// Needed when the literal stands on the left: 5 < x says the same as x > 5. Equality and
// inequality read the same both ways.
CmpOp mirrored(CmpOp op) {
  switch (op) {
    case CmpOp::Lt: return CmpOp::Gt;
    case CmpOp::Le: return CmpOp::Ge;
    case CmpOp::Gt: return CmpOp::Lt;
    case CmpOp::Ge: return CmpOp::Le;
    default: return op;
  }
}

// The bound of a comparison between a column and a literal, or nothing.
std::optional<ColumnBound> comparison_bound(const Expr& expr) {
  const auto* cmp = expr.get_if<Expr::Cmp>();
  if (cmp == nullptr) return std::nullopt;
  const auto* column = cmp->lhs->get_if<Expr::Col>();
  const auto* lit = cmp->rhs->get_if<Expr::Lit>();
  CmpOp op = cmp->op;
  if (column == nullptr || lit == nullptr) {
    column = cmp->rhs->get_if<Expr::Col>();
    lit = cmp->lhs->get_if<Expr::Lit>();
    if (column == nullptr || lit == nullptr) return std::nullopt;
    op = mirrored(op);
  }
  std::optional<ColumnBound::Value> value = bound_value(lit->value);
  if (!value) return std::nullopt;
  ColumnBound bound{column->name, std::nullopt, std::nullopt, std::nullopt};
  switch (op) {
    case CmpOp::Eq:
      // Copied into the lower end first, because the next line moves the value away. Equality pins
      // both ends to it.
      bound.lower = *value;
      bound.upper = std::move(value);
      break;
    case CmpOp::Ne:
      // In IEEE comparison every value differs from NaN, so such a test rules out no row.
      if (lit->value.tag == LitTag::Float && std::isnan(lit->value.number)) return std::nullopt;
      bound.not_equal = std::move(value);
      break;
    case CmpOp::Lt:
    // Strictness is dropped: x < 5 and x <= 5 both give an upper end of 5. The bound may let the
    // value 5 through, and the compiled predicate still decides on each row.
    case CmpOp::Le: bound.upper = std::move(value); break;
    default: bound.lower = std::move(value); break;
  }
  return bound;
}

}  // namespace

// Only conditions that must all hold give bounds, so And is split while an Or yields nothing, as
// neither of its sides has to be true. From (a > 3 And b = 2) And (c < 1 Or d < 1) come a bound
// for b with both ends 2, then one for a with lower end 3. Two tests on one column stay two
// entries.
std::vector<ColumnBound> collect_column_bounds(const std::optional<Expr>& predicate) {
  std::vector<ColumnBound> bounds;
  if (!predicate) return bounds;
  // An And on top of the stack is replaced by its left operand with its right one pushed above it,
  // so the right operand is visited first.
  std::vector<const Expr*> pending{&*predicate};
  while (!pending.empty()) {
    const Expr* node = pending.back();
    if (const auto* logic = node->get_if<Expr::BoolOp>(); logic != nullptr && logic->op == LogicOp::And) {
      pending.back() = logic->lhs.get();
      pending.push_back(logic->rhs.get());
      continue;
    }
    pending.pop_back();
    if (std::optional<ColumnBound> bound = comparison_bound(*node)) bounds.push_back(std::move(*bound));
  }
  return bounds;
}

}  // namespace tarvik
