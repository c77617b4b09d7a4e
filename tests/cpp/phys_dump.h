// A text dump of a lowered plan for the lowering tests: one line for the source (its variant, the
// projection, the predicate count, the row limit and the block slice or row cap), one line per stage
// with its names, and nested plans of joins and unions indented below their source line.
#pragma once

#include <array>
#include <string>

#include "exec/phys.h"

namespace tarvik::testing {

// The separator goes before each name but the first, so an empty list prints as "[]". Names are
// not quoted or escaped.
inline std::string dump_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t index = 0; index < names.size(); ++index) out += (index > 0 ? ", " : "") + names[index];
  return out + "]";
}

// Keeps the items in order and takes any callable that turns one item into a string, whether a
// lambda or a function such as dump_map_step.
template <class T, class NameOf>
std::string dump_list(const std::vector<T>& items, NameOf name_of) {
  std::vector<std::string> names;
  for (const T& item : items) names.push_back(name_of(item));
  return dump_names(names);
}

// The operation number indexes OPS, so the table must keep the order of the AggSpec numbering: an
// Int aggregate named b with op 4 prints as "b:count:Int". A number past the table prints "?"
// instead of reading beyond it.
inline std::string dump_agg(const AggSpec& spec) {
  static constexpr std::array<const char*, 13> OPS = {"sum",   "min", "max",    "mean",     "count", "first", "last",
                                                       "std",   "median", "n_unique", "var", "quantile", "corr"};
  return spec.name + ":" + (spec.op < OPS.size() ? OPS[spec.op] : "?") + ":" + std::string(kind_name(spec.kind));
}

// A step that is not a filter is taken to be a column step, and std::get throws if it is neither.
// A filter's condition is left out of the text.
inline std::string dump_map_step(const MapStep& step) {
  if (std::get_if<MapStep::Filter>(&step.step) != nullptr) return "filter";
  const auto& columns = std::get<MapStep::Columns>(step.step);
  return std::string(columns.replace ? "select " : "with ") +
         dump_list(columns.programs, [](const NamedProgram& p) { return p.name; });
}

// Declared ahead because sources and plans call each other: a join's source line is followed by
// whole plans.
inline void dump_plan_into(const PhysicalPlan& plan, const std::string& indent, std::string& out);

inline void dump_source_into(const PipelineSource& root, const std::string& indent, std::string& out) {
  // Indexed by the variant's position, so this list must follow the order of the alternatives in
  // PipelineSource; adding or moving one there shifts the names here.
  static constexpr std::array<const char*, 8> VARIANTS = {"table", "csv",  "native", "parquet",
                                                          "dataset", "join", "asof", "union"};
  out += indent + "source " + VARIANTS[root.source.index()] + " " + dump_names(root.projection);
  if (!root.predicates.empty()) out += " predicates=" + std::to_string(root.predicates.size());
  // Tests for presence, not for a nonzero value, so a limit of 0 is still printed. The block slice
  // and the row cap below work alike, and a slice prints as start+length.
  if (root.row_limit) out += " limit=" + std::to_string(*root.row_limit);
  if (const auto* native = std::get_if<PipelineSource::Native>(&root.source); native && native->block_slice) {
    out += " blocks=" + std::to_string(native->block_slice->first) + "+" + std::to_string(native->block_slice->second);
  }
  if (const auto* csv = std::get_if<PipelineSource::Csv>(&root.source); csv && csv->row_cap) {
    out += " cap=" + std::to_string(*csv->row_cap);
  }
  out += "\n";
  // Nested plans go two spaces deeper, left input before right, and union inputs in their stored
  // order.
  const std::string inner = indent + "  ";
  if (const auto* join = std::get_if<PipelineSource::Join>(&root.source)) {
    dump_plan_into(*join->left, inner, out);
    dump_plan_into(*join->right, inner, out);
  } else if (const auto* asof = std::get_if<PipelineSource::Asof>(&root.source)) {
    dump_plan_into(*asof->left, inner, out);
    dump_plan_into(*asof->right, inner, out);
  } else if (const auto* inputs = std::get_if<PipelineSource::Union>(&root.source)) {
    for (const PhysicalPlan& input : inputs->inputs) dump_plan_into(input, inner, out);
  }
}

// Picks the text by the stage's type at compile time. The last branch takes whatever is left, so a
// new stage type without replace and columns members fails to compile until it gets a branch.
inline std::string dump_stage(const Stage& stage) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Stage::WindowFilter>) {
          return "window filter";
        } else if constexpr (std::is_same_v<T, Stage::Map>) {
          return "map " + dump_list(s.steps, dump_map_step);
        } else if constexpr (std::is_same_v<T, Stage::Group>) {
          return "group " + dump_list(s.keys, [](const NamedProgram& p) { return p.name; }) + " " +
                 dump_list(s.aggs, dump_agg);
        } else if constexpr (std::is_same_v<T, Stage::Sort>) {
          return "sort " + dump_list(s.keys, [](const SortKey& k) { return k.name + (k.descending ? " desc" : ""); });
        } else if constexpr (std::is_same_v<T, Stage::Slice>) {
          return "slice " + std::to_string(s.offset) + "+" + std::to_string(s.length);
        } else if constexpr (std::is_same_v<T, Stage::Aggregate>) {
          std::string out = "aggregate " + dump_list(s.aggs, dump_agg);
          // An absent post list prints nothing, while one that is present but empty prints "post
          // []".
          if (s.post) out += " post " + dump_list(*s.post, [](const NamedProgram& p) { return p.name; });
          return out;
        } else {
          return std::string(s.replace ? "window select " : "window with ") +
                 dump_list(s.columns, [](const WindowColumn& c) { return c.name; });
        }
      },
      stage.stage);
}

// Stages share the indent of their own source line and follow any nested inputs, so the indent
// tells which plan a stage belongs to.
inline void dump_plan_into(const PhysicalPlan& plan, const std::string& indent, std::string& out) {
  dump_source_into(plan.root, indent, out);
  for (const Stage& stage : plan.stages) out += indent + dump_stage(stage) + "\n";
}

inline std::string dump_physical_plan(const PhysicalPlan& plan) {
  std::string out;
  dump_plan_into(plan, "", out);
  return out;
}

}  // namespace tarvik::testing
