// Filter and projection over an in-memory table of 10,000,000 rows (an Int and a Str column):
// `filter(a > 500).select([b, a.alias("x")])` collected on one worker and on every core (at most 8),
// with the filter run as a map step and as the scan's predicate, against a plain single-threaded
// C++ loop over the same decoded values, measured in the same run.
// Prints rows per second per worker, the ratio of one worker to the loop and the per-worker rate of
// all workers to one worker's (medians of several runs; the machine is shared, so read the ratios),
// and the calls into the system allocator per batch of one more run after those (every thread's
// calls, counted by the allocation functions below; the warm runs have filled the block caches).
// Exits non-zero when the engine's result differs from the loop's.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder.h"
#include "flatten.h"
#include "kernels/table.h"
#include "exec/phys.h"
#include "pipeline/driver.h"
#include "pipeline/execute.h"
#include "plan/plan.h"
#include "runtime.h"
#include "vs_ref.h"

// The C allocation functions of this program count their calls and hand them to the C library's own
// (operator new and the engine's block caches both end in them).
namespace {
std::atomic<uint64_t> system_allocations{0};
void count_allocation() noexcept { system_allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* address, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* address);

void* malloc(size_t size) {
  count_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* address, size_t size) {
  count_allocation();
  return __libc_realloc(address, size);
}
void* memalign(size_t alignment, size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* address = memalign(alignment, size);
  if (address == nullptr) return ENOMEM;
  *out = address;
  return 0;
}
void free(void* address) { __libc_free(address); }
}

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 10'000'000;
constexpr int64_t THRESHOLD = 500;
constexpr int RUNS = 5;
constexpr double BATCHES = (ROWS + 2047) / 2048;

struct Decoded {
  std::vector<int64_t> a;
  std::vector<std::string> b;
};

CellRef make_table() {
  IntBuilder a = new_int_builder(Kind::Int);
  StrBuilder b = new_str_builder();
  for (uint64_t row = 0; row < ROWS; ++row) {
    a.push(static_cast<int64_t>((row * 7919) % 1000));
    b.push("s" + std::to_string(row % 97));
  }
  std::vector<CellRef> columns;
  columns.push_back(build_int_vector(std::move(a)));
  columns.push_back(build_str_vector(std::move(b)));
  return table_from_columns({"a", "b"}, std::move(columns)).value();
}

Decoded decode(const Cell* table) {
  FlatInts a = flatten_vector_ints(table_column_by_name(table, "a"));
  FlatStrs b = flatten_vector_strs(table_column_by_name(table, "b"));
  Decoded decoded;
  decoded.a.assign(a.values.begin(), a.values.end());
  for (const BlockString& text : b.values) decoded.b.emplace_back(text);
  return decoded;
}

Plan make_plan(const CellRef& table) {
  Plan scan = make_scan(ScanSource{ScanSource::Table{table}}, {{"a", Kind::Int}, {"b", Kind::Str}});
  Expr predicate(Expr::Cmp{CmpOp::Gt, box_expr(Expr::Col{"a"}), box_expr(Expr::Lit{LitValue::of_int(THRESHOLD)})});
  Plan filter(Plan::Filter{box_plan(std::move(scan)), std::move(predicate)});
  ExprList exprs;
  exprs.push_back(Expr(Expr::Col{"b"}));
  exprs.push_back(Expr(Expr::Alias{"x", box_expr(Expr::Col{"a"})}));
  return Plan(Plan::Select{box_plan(std::move(filter)), std::move(exprs)});
}

template <class Run>
double median_seconds(Run run) {
  return bench::median_seconds(RUNS, run);
}

bool same_result(const Cell* result, const Decoded& expected) {
  if (result == nullptr || table_row_count(result) != expected.a.size()) return false;
  FlatInts x = flatten_vector_ints(table_column_by_name(result, "x"));
  FlatStrs b = flatten_vector_strs(table_column_by_name(result, "b"));
  for (size_t row = 0; row < expected.a.size(); ++row) {
    if (x.values[row] != expected.a[row] || std::string_view(b.values[row]) != expected.b[row]) return false;
  }
  return true;
}

// The lowered plan with its leading filter moved from the map stage onto the scan.
PhysicalPlan with_scan_predicate(const Plan& plan) {
  PhysicalPlan lowered = lower_plan_to_stages(plan).value();
  std::vector<MapStep>& steps = std::get<Stage::Map>(lowered.stages.front().stage).steps;
  lowered.root.predicates.push_back(std::get<MapStep::Filter>(steps.front().step).program);
  steps.erase(steps.begin());
  return lowered;
}

CellRef drive(const PhysicalPlan& plan) {
  QueryContext context;
  DriverOutput output = drive_pipeline(plan, context).value();
  std::vector<std::string_view> names(output.names.begin(), output.names.end());
  return table_from_columns(names, std::move(output.columns)).value();
}

}  // namespace

int main() {
  const CellRef table = make_table();
  const Decoded decoded = decode(table.get());
  const Plan plan = make_plan(table);
  const PhysicalPlan scan_plan = with_scan_predicate(plan);

  Decoded loop_result;
  const double loop_seconds = median_seconds([&] {
    loop_result = Decoded{};
    for (size_t row = 0; row < decoded.a.size(); ++row) {
      if (decoded.a[row] > THRESHOLD) {
        loop_result.b.push_back(decoded.b[row]);
        loop_result.a.push_back(decoded.a[row]);
      }
    }
  });

  const uint64_t all_workers = std::min<uint64_t>(std::max<uint64_t>(available_cores(), 1), 8);
  const uint64_t worker_counts[2] = {1, all_workers};
  const double loop_rate = static_cast<double>(ROWS) / loop_seconds;
  bool same = true;
  std::printf("collect filter+select, %llu rows (Int, Str)\n", static_cast<unsigned long long>(ROWS));
  std::printf("  plain C++ loop:        %12.0f rows/s\n", loop_rate);
  for (bool as_scan_predicate : {false, true}) {
    double per_worker_rate[2] = {0, 0};
    double allocations_per_batch[2] = {0, 0};
    for (int index = 0; index < 2; ++index) {
      set_workers(worker_counts[index]);
      CellRef result;
      const double seconds = median_seconds([&] {
        if (as_scan_predicate) {
          result = drive(scan_plan);
        } else {
          QueryContext context;
          result = execute_plan(plan, context).value();
        }
      });
      same &= same_result(result.get(), loop_result);
      per_worker_rate[index] = static_cast<double>(ROWS) / seconds / static_cast<double>(worker_counts[index]);
      const uint64_t before = system_allocations.load();
      result = as_scan_predicate ? drive(scan_plan) : [&] {
        QueryContext context;
        return execute_plan(plan, context).value();
      }();
      allocations_per_batch[index] = static_cast<double>(system_allocations.load() - before) / BATCHES;
    }
    set_workers(0);
    std::printf(" filter as %s:\n", as_scan_predicate ? "the scan predicate" : "a map step");
    std::printf("  1 worker:              %12.0f rows/s per worker, %.2fx the loop (target >= 0.5x)\n",
                per_worker_rate[0], per_worker_rate[0] / loop_rate);
    std::printf("  %llu workers:             %12.0f rows/s per worker, %.2fx one worker's (target >= 0.5x)\n",
                static_cast<unsigned long long>(all_workers), per_worker_rate[1],
                per_worker_rate[1] / per_worker_rate[0]);
    std::printf("  system allocations per batch after warm-up: %.3f on 1 worker, %.3f on %llu (target 0)\n",
                allocations_per_batch[0], allocations_per_batch[1], static_cast<unsigned long long>(all_workers));
  }
  std::printf("  results %s\n", same ? "match the loop" : "DIFFER from the loop");
  return same ? 0 : 1;
}
