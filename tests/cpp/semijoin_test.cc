// Semi-join reduction in C++: the on-disk size estimate of a plan's sources, and a second run of the
// pass over its own output adding nothing.
#include "opt/semijoin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "expr_samples.h"
#include "native_fixtures.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan_samples.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_list;
using samples::int_lit;
using samples::scan_of;
using samples::schema_of;
using testing::TempDir;
using samples::KX;

// The temporary stream closes at the end of the statement, so the bytes are on disk before a size
// is read.
void write_filler(const std::string& path, size_t count) { std::ofstream(path) << std::string(count, 'b'); }

// Uses lstat, so a symbolic link reports its own length and not that of its target. A path that
// can't be read counts as 0.
uint64_t own_length(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

Plan csv_scan(const std::string& path) {
  return make_scan(ScanSource{ScanSource::Csv{path, {}, KX}}, KX);
}

TEST(SemiJoin, SizeEstimatesReadTheSourcesOnDisk) {
  TempDir dir;
  write_filler(dir / "a.csv", 100);
  ASSERT_EQ(::symlink((dir / "a.csv").c_str(), (dir / "link.csv").c_str()), 0);
  ::mkdir((dir / "t").c_str(), 0700);
  write_filler(dir / "t/one", 10);
  write_filler(dir / "t/two", 20);
  ::mkdir((dir / "t/inner").c_str(), 0700);
  write_filler(dir / "t/inner/deep", 1000);
  ASSERT_EQ(::symlink((dir / "a.csv").c_str(), (dir / "t/link").c_str()), 0);
  // Files one and two give 10 + 20 bytes. The inner directory adds only its own entry size, not
  // the 1,000 bytes below it, and the link adds its own length. Both depend on the file system or
  // the temporary path, so they are measured here.
  const uint64_t table = 30 + own_length(dir / "t/inner") + own_length(dir / "t/link");

  auto shared = std::make_shared<const Plan>(scan_of(KX, dir / "t"));
  // A left join keeps the estimate a plain sum of its inputs: 100 + table.
  const auto joined = [](Plan left, Plan right) {
    return Plan(Plan::Join{box_plan(std::move(left)), box_plan(std::move(right)), {{"k", "k"}}, JoinKind::Left});
  };
  struct Case {
    const char* name;
    Plan plan;
    uint64_t size;
  };
  Case cases[] = {
      {"a CSV file", csv_scan(dir / "a.csv"), 100},
      {"a link to it, followed", csv_scan(dir / "link.csv"), 100},
      {"a missing file", csv_scan(dir / "none.csv"), 0},
      {"a table directory, one level, links by their own length", scan_of(KX, dir / "t"), table},
      {"a missing directory", scan_of(KX, dir / "gone"), 0},
      {"a shared subplan's plan", make_scan(ScanSource{ScanSource::Shared{0, shared}}, KX), table},
      {"both inputs of a join, unscaled", joined(csv_scan(dir / "a.csv"), scan_of(KX, dir / "t")), 100 + table},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_plan_size(c.plan), c.size) << c.name;
}

TEST(SemiJoin, ASecondRunAddsNoSecondSemiJoin) {
  // Both sides read missing paths: 0 >= 2 * 0 lets the reduction through.
  Plan selective = Plan::Filter{box_plan(scan_of(KX, "/missing/x")), build_gt_expr(col("x"), int_lit(1))};
  ExprList aggs;
  aggs.push_back(Expr::Alias{"s", box_expr(Expr::Agg{AggOp{AggTag::Sum, 0.0}, box_expr(col("x"))})});
  Plan grouped = Plan::Group{box_plan(scan_of(KX, "/missing/r")), expr_list(col("k")), std::move(aggs)};
  Plan plan = Plan::Join{box_plan(std::move(selective)), box_plan(std::move(grouped)), {{"k", "k"}}, JoinKind::Inner};
  // The pass consumes the plan, so its output is assigned back to the variable for the second run
  // to start from.
  const std::string once = render_plan_text(plan = insert_semi_join_reductions(std::move(plan)));
  // The filtered left side is repeated below the grouping, cut down to its key. Since k is both
  // join key and grouping key, dropping unmatched rows early removes whole groups and leaves the
  // sums of the others unchanged.
  EXPECT_EQ(once,
            "JOIN inner on=[k=k]\n"
            "  FILTER (x > 1)\n"
            "    SCAN native cols=*\n"
            "  GROUPBY keys=[k] aggs=[s = sum(x)]\n"
            "    JOIN semi on=[k=k]\n"
            "      SCAN native cols=*\n"
            "      SELECT [k]\n"
            "        FILTER (x > 1)\n"
            "          SCAN native cols=*");
  // A pass that failed to recognise its own semi join would nest another one under the grouping
  // and change this text.
  EXPECT_EQ(render_plan_text(insert_semi_join_reductions(std::move(plan))), once);
}

}  // namespace
}  // namespace tarvik
