/*
 * Builds plan trees by hand, clones them and checks that the copy matches its source and outlives
 * it. `describe` turns a whole tree into text, so one string comparison covers the fields of every
 * node, while reference counts, which the text can't show, tell whether tables and subplans were
 * shared. `every_node_kind` supplies the tree for that comparison. A very deep plan is cloned,
 * walked and dropped on a small stack, and a deferred plan is copied both as an error and as a
 * value.
 */
#include "plan/plan.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "expr_samples.h"
#include "plan/builders.h"
#include "plan/debug.h"
#include "small_stack.h"

namespace tarvik {
namespace {

using samples::col;
using samples::int_lit;

uint32_t refcount(const CellRef& cell) { return cell->refcount.load(); }

// A description of every field of a plan, inputs included, for comparing a copy with its source.
std::string describe(const Plan& plan) {
  // Calls itself for inputs and shared subplans, so stack use grows with plan depth. Use it on
  // shallow plans only; the deep test counts levels with a loop instead.
  std::string out;
  auto exprs = [&out](const ExprList& list) {
    for (const Expr& expr : list) out += expr_debug_text(expr) + ";";
  };
  auto schema = [&out](const Schema& fields) {
    for (const Field& field : fields) out += field.name + ":" + std::string(kind_name(field.kind)) + ",";
  };
  auto pairs = [&out](const NamePairs& list) {
    for (const auto& [left, right] : list) out += left + "=" + right + ",";
  };
  std::visit(
      [&](const auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Plan::Scan>) {
          // The number is the position of the source's type in the variant, so reordering the
          // alternatives changes the texts the clone test looks for.
          out += "Scan[" + std::to_string(node.source.source.index()) + "](";
          std::visit(
              [&](const auto& source) {
                using S = std::remove_cvref_t<decltype(source)>;
                if constexpr (std::is_same_v<S, ScanSource::Table>) {
                  // The cell's address is printed, not its contents: texts match only if the copy
                  // points to the very same table.
                  out += std::to_string(reinterpret_cast<uintptr_t>(source.table.get()));
                } else if constexpr (std::is_same_v<S, ScanSource::Shared>) {
                  // Prints the subplan's contents, so this text is the same whether the subplan
                  // was shared or duplicated; the test's `use_count` checks settle that.
                  out += std::to_string(source.id) + "@" + describe(*source.plan);
                } else {
                  out += source.path + "|";
                  schema(source.file_schema);
                  if constexpr (std::is_same_v<S, ScanSource::Csv>) {
                    // The cast makes the delimiter print as a character. Options {';', false, 7}
                    // with the override a:Int give ";07aInt".
                    out += std::string(1, static_cast<char>(source.options.delimiter)) +
                           std::to_string(source.options.has_header) + std::to_string(source.options.infer_rows);
                    for (const auto& [name, kind] : source.options.kind_overrides) out += name + std::string(kind_name(kind));
                  }
                  if constexpr (std::is_same_v<S, ScanSource::Dataset>) out += std::to_string(source.manifest_word);
                }
              },
              node.source.source);
          out += ")";
          schema(node.schema);
          // Names are written in projection order: {"b", "a"} gives "p:bp:a", and a predicate then
          // follows with "?".
          if (node.projection) {
            for (const auto& name : *node.projection) out += "p:" + name;
          }
          if (node.predicate) out += "?" + expr_debug_text(*node.predicate);
          if (node.limit) out += "#" + std::to_string(*node.limit);
        } else if constexpr (std::is_same_v<T, Plan::Select> || std::is_same_v<T, Plan::With>) {
          out += std::is_same_v<T, Plan::Select> ? "Select(" : "With(";
          exprs(node.exprs);
        } else if constexpr (std::is_same_v<T, Plan::Filter>) {
          out += "Filter(" + expr_debug_text(node.predicate);
        } else if constexpr (std::is_same_v<T, Plan::Group>) {
          out += "Group(";
          exprs(node.keys);
          out += "|";
          exprs(node.aggs);
        } else if constexpr (std::is_same_v<T, Plan::Sort>) {
          out += "Sort(";
          for (const SortKey& key : node.keys) format_sort_key(out, key);
        } else if constexpr (std::is_same_v<T, Plan::Slice>) {
          out += "Slice(" + std::to_string(node.offset) + "," + std::to_string(node.length);
        } else if constexpr (std::is_same_v<T, Plan::Join>) {
          out += "Join(" + std::to_string(static_cast<int>(node.kind));
          pairs(node.on);
        } else if constexpr (std::is_same_v<T, Plan::Asof>) {
          // Strategy and tolerance are printed with nothing between them: Nearest is 2 and the
          // tolerance 1000, hence "t~u21000" before the `by` pairs.
          out += "Asof(" + node.left_on + "~" + node.right_on + std::to_string(static_cast<int>(node.strategy)) +
                 (node.tolerance ? std::to_string(*node.tolerance) : "none");
          pairs(node.by);
        } else {
          out += "Union(";
        }
      },
      plan.node);
  // Inputs follow the node's own fields, each in its own brackets, so the nesting and order of the
  // tree show in the text. This is all a Union has to print.
  for_each_input(plan, [&](const Plan& input) { out += " <" + describe(input) + ">"; });
  return out;
}

Schema schema_ab() { return {{"a", Kind::Int}, {"b", Kind::Str}}; }

// A plan that holds every node kind and every scan source.
Plan every_node_kind(const CellRef& table, const std::shared_ptr<const Plan>& shared) {
  Plan table_scan = make_scan({ScanSource::Table{table}}, schema_ab());
  Plan csv_scan = make_scan({ScanSource::Csv{"in.csv", {';', false, 7, {{"a", Kind::Int}}}, schema_ab()}}, schema_ab());
  // Points into `csv_scan`, so these optional fields must be set before the scan is moved into the
  // filter below.
  auto& scan = *csv_scan.get_if<Plan::Scan>();
  // The reverse of the schema's order, so a copy that fell back to schema order would show.
  scan.projection = std::vector<std::string>{"b", "a"};
  scan.predicate = build_gt_expr(col("a"), int_lit(1));
  scan.limit = 10;

  ExprList with_exprs;
  with_exprs.push_back(build_alias_expr(build_expr_mul(col("a"), int_lit(2)), "c"));
  Plan with = Plan::With{box_plan(make_scan({ScanSource::Shared{9, shared}}, schema_ab())), std::move(with_exprs)};
  Plan slice = Plan::Slice{box_plan(std::move(with)), 5, 20};
  Plan sort = Plan::Sort{box_plan(std::move(slice)), {{"a", true}, {"b", false}}};
  ExprList keys;
  keys.push_back(col("b"));
  ExprList aggs;
  aggs.push_back(build_sum_expr(col("a")));
  Plan group = Plan::Group{box_plan(std::move(sort)), std::move(keys), std::move(aggs)};
  // No schema here has a column "p", nor the "t", "u" and "k" of the join below. The nodes are
  // filled in directly and the plan is only cloned and printed.
  Plan filter = Plan::Filter{box_plan(std::move(csv_scan)), build_not_expr(col("p"))};
  Plan asof = Plan::Asof{box_plan(std::move(filter)), box_plan(std::move(group)), "t", "u", {{"k", "k2"}},
                         AsofStrategy::Nearest, 1000};
  ExprList select_exprs;
  select_exprs.push_back(col("a"));
  Plan select = Plan::Select{box_plan(std::move(table_scan)), std::move(select_exprs)};
  Plan join = Plan::Join{box_plan(std::move(select)), box_plan(std::move(asof)), {{"a", "a"}}, JoinKind::Anti};
  Plan::Union all;
  all.inputs.push_back(std::move(join));
  all.inputs.push_back(make_scan({ScanSource::Native{"dir", schema_ab()}}, schema_ab()));
  all.inputs.push_back(make_scan({ScanSource::Parquet{"f.parquet", schema_ab()}}, schema_ab()));
  all.inputs.push_back(make_scan({ScanSource::Dataset{"set", schema_ab(), 0xfeedbeef}}, schema_ab()));
  return all;
}

TEST(Plan, CloneCopiesEveryFieldAndSharesOnlyTablesAndSubplans) {
  CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  auto shared = std::make_shared<const Plan>(make_scan({ScanSource::Native{"sub", schema_ab()}}, schema_ab()));
  // Held by pointer so that the source can be destroyed while the copy is still in use.
  auto source = std::make_unique<Plan>(every_node_kind(table, shared));
  // One reference is the local `table`, the other belongs to the scan inside the plan.
  ASSERT_EQ(refcount(table), 2u);
  ASSERT_EQ(shared.use_count(), 2);
  const std::string text = describe(*source);
  // Shows that `describe` really prints these fields. Without this, a field missing from both
  // texts would let the comparison below pass unnoticed.
  for (const char* part : {"Union(", "Join(3", "Select(", "Asof(t~u21000k=k2", "Filter(", "Group(", "Sort(",
                           "Slice(5,20", "With(", "Scan[0]", "Scan[1](in.csv|a:Int,b:Str,;07aInt)", "p:bp:a?Cmp",
                           "#10", "Scan[2](dir", "Scan[3](f.parquet", "Scan[4](set|a:Int,b:Str,4276993775)",
                           "Scan[5](9@Scan[2](sub"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " missing from " << text;
  }

  Plan copy = clone_plan(*source);
  // Local, source and copy hold one reference each; a duplicated table would have left the count
  // at 2.
  EXPECT_EQ(refcount(table), 3u);
  EXPECT_EQ(shared.use_count(), 3);
  EXPECT_EQ(describe(copy), text);

  source.reset();  // the copy stays whole without its source
  EXPECT_EQ(refcount(table), 2u);
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(describe(copy), text);
}

TEST(Plan, DeepPlansAreCopiedAndDroppedWithoutRecursion) {
  // The plans are also destroyed inside this lambda, so dropping them is tested on the small stack
  // as well as cloning.
  run_on_small_stack([] {
    const size_t depth = 200'000;
    Plan plan = make_scan({ScanSource::Native{"t", schema_ab()}}, schema_ab());
    for (size_t level = 0; level < depth; ++level) {
      // Alternates a node with one boxed input and a node with a vector of inputs, so both ways of
      // holding an input occur at depth.
      if (level % 2 == 0) {
        plan = Plan::Filter{box_plan(std::move(plan)), col("p")};
      } else {
        Plan::Union both;
        // The deep chain goes in first, because the walk below follows only the first input of
        // each node.
        both.inputs.push_back(std::move(plan));
        both.inputs.push_back(make_scan({ScanSource::Native{"u", schema_ab()}}, schema_ab()));
        plan = std::move(both);
      }
    }
    Plan copy = clone_plan(plan);
    size_t levels = 0;
    for (const Plan* node = &copy; node != nullptr; ++levels) {
      const Plan* next = nullptr;
      for_each_input(*node, [&](const Plan& input) {
        if (next == nullptr) next = &input;
      });
      node = next;
    }
    // 200,000 wrapping nodes plus the scan at the bottom make 200,001.
    EXPECT_EQ(levels, depth + 1);
  });
}

TEST(LazyPlan, CopiesItsPlanOrItsDeferredError) {
  LazyPlan failed = EngineError::io(IoError::from_os_error(ENOENT));
  LazyPlan copy = clone_lazy_plan(failed);
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().variant(), EngineError::Variant::Io);
  EXPECT_EQ(copy.error().to_string(), "io error: No such file or directory (os error 2)");
  // Cloning must leave the source's error in place, not move it out.
  EXPECT_EQ(failed.error().to_string(), copy.error().to_string());

  LazyPlan built = Plan(Plan::Filter{box_plan(make_scan({ScanSource::Native{"t", schema_ab()}}, schema_ab())), col("p")});
  LazyPlan built_copy = clone_lazy_plan(built);
  ASSERT_TRUE(built_copy.ok());
  EXPECT_EQ(describe(built_copy.value()), describe(built.value()));
}

}  // namespace
}  // namespace tarvik
