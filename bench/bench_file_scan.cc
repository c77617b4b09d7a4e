// An equality filter on the scan of a native table of 4,194,304 rows (2,048 blocks, 8 values per
// block in descending block order, so the writer keeps a block index), the wanted value in 4
// blocks: the driver prunes the morsels by the block index, against the same scan with a block
// slice over the whole table, which does not consult the index, measured in the same run on all
// cores. Prints both times and their ratio. Exits non-zero when
// the two results differ.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "builder.h"
#include "dataset.h"
#include "exec/phys.h"
#include "flatten.h"
#include "io/native_write.h"
#include "kernels/table.h"
#include "pipeline/driver.h"
#include "spill.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t BLOCKS = 2048;
constexpr uint64_t ROWS = BLOCKS * BLOCK_LANES;
constexpr int64_t WANTED = 7;
constexpr int RUNS = 7;

CellRef make_table() {
  IntBuilder x = new_int_builder(Kind::Int);
  IntBuilder payload = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < ROWS; ++row) {
    const uint64_t block = row / BLOCK_LANES;
    const bool wanted = row % BLOCK_LANES == 100 && block % 512 == 3;
    x.push(wanted ? WANTED : static_cast<int64_t>(1000 + (BLOCKS - 1 - block) * 8 + row % 8));
    payload.push(static_cast<int64_t>(row * 31 % 100003));
  }
  std::vector<CellRef> columns;
  columns.push_back(build_int_vector(std::move(x)));
  columns.push_back(build_int_vector(std::move(payload)));
  return table_from_columns({"x", "payload"}, std::move(columns)).value();
}

// The scan of the table at `path` with the predicate x == WANTED on the scan, as a pushed-down filter
// leaves it; with `slice` the scan reads the whole table through a block slice.
PhysicalPlan scan_plan(const std::string& path, bool slice) {
  PhysicalPlan plan = lower_plan_to_stages(open_native_scan(path).value()).value();
  Expr predicate(Expr::Cmp{CmpOp::Eq, box_expr(Expr::Col{"x"}), box_expr(Expr::Lit{LitValue::of_int(WANTED)})});
  plan.root.predicates.push_back(compile_programs(predicate, plan.schema).value());
  if (slice) {
    std::get<PipelineSource::Native>(plan.root.source).block_slice =
        std::pair(uint64_t{0}, std::numeric_limits<uint64_t>::max());
  }
  return plan;
}

struct Run {
  std::vector<int64_t> payload;
};

Run drive(const PhysicalPlan& plan) {
  QueryContext context;
  DriverOutput output = drive_pipeline(plan, context).value();
  Run run;
  const FlatInts payload = flatten_vector_ints(output.columns.at(1).get());
  run.payload.assign(payload.values.begin(), payload.values.end());
  return run;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-file-scan-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::string path = std::string(pattern) + "/t";
  if (!write_native(make_table().get(), path).ok()) return 2;
  const PhysicalPlan pruned = scan_plan(path, false);
  const PhysicalPlan whole = scan_plan(path, true);

  Run pruned_run;
  Run whole_run;
  const double pruned_seconds = bench::median_seconds(RUNS, [&] { pruned_run = drive(pruned); });
  const double whole_seconds = bench::median_seconds(RUNS, [&] { whole_run = drive(whole); });
  std::printf("native scan, x == %lld over %llu rows in %llu blocks, all cores\n", static_cast<long long>(WANTED),
              static_cast<unsigned long long>(ROWS), static_cast<unsigned long long>(BLOCKS));
  std::printf("  pruned by the block index: %8.2f ms (%zu rows)\n", pruned_seconds * 1e3, pruned_run.payload.size());
  std::printf("  every block read:          %8.2f ms\n", whole_seconds * 1e3);
  std::printf("  ratio %.3f (target well below 1: the column reads remain, the block steps go)\n",
              pruned_seconds / whole_seconds);
  remove_tree(pattern);
  const bool same = pruned_run.payload == whole_run.payload && pruned_run.payload.size() == BLOCKS / 512;
  std::printf("  results %s\n", same ? "match" : "DIFFER");
  return same ? 0 : 1;
}
