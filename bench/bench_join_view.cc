// The joins that read their keys straight from key-column views, each against a reference road timed
// in the same run: the key-view join on 2 to 4 Int keys against the wide partitioned join (its keys
// encoded as wide values first, as the general road does), and the single-key join's dense route
// against its hashed route (the same join with keys spread so wide that no dense table fits) at 1M
// and 10M build rows. Each line prints the median of reference time over subject time ("speedup",
// above 1 means the subject is faster) and the peak memory each road added over its inputs.
#include <cstdio>
#include <random>
#include <vector>

#include "builder.h"
#include "encode.h"
#include "exec/join/key_view_join.h"
#include "exec/join/partitioned.h"
#include "exec/join/single_key.h"
#include "exec/vm.h"
#include "run_timing.h"
#include "runtime.h"

namespace {

using namespace tarvik;

using bench::median;
using bench::seconds_of;
using bench::time_and_peak;

CellRef int_keys(uint64_t rows, uint64_t modulus, int64_t scale, uint64_t seed) {
  std::mt19937_64 random(seed);
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < rows; ++row) builder.push(static_cast<int64_t>(random() % modulus) * scale);
  return std::move(builder).build();
}

CellRef row_numbers(uint64_t rows) { return make_sequence_cell(0, 1, rows); }

// An inner join of `probe_rows` probe rows against `build_rows` build rows whose keys take about
// every value of their range once; `scale` 1 gives the dense route, a huge scale the hashed one.
struct SingleKeyCase {
  CellRef probe_key, build_key, probe_payload, build_payload;

  SingleKeyCase(uint64_t build_rows, int64_t scale)
      : probe_key(int_keys(build_rows, build_rows, scale, 1)),
        build_key(int_keys(build_rows, build_rows, scale, 2)),
        probe_payload(row_numbers(build_rows)),
        build_payload(row_numbers(build_rows)) {}

  uint64_t run() const {
    const std::vector<GatherColumnSpec> outputs{{GatherSide::Left, probe_payload}, {GatherSide::Right, build_payload}};
    QueryContext ctx;
    JoinPathOutcome joined =
        join_single_key(probe_key.get(), build_key.get(), JoinKind::Inner, outputs, ctx, memory_budget());
    if (!joined || !joined->ok()) {
      std::fprintf(stderr, "the single-key join failed\n");
      std::exit(1);
    }
    return joined->value().front()->lanes;
  }
};

void single_key_routes(uint64_t build_rows) {
  const SingleKeyCase dense(build_rows, 1);
  const SingleKeyCase hashed(build_rows, int64_t{1} << 40);
  std::vector<double> speedups;
  double dense_peak = 0;
  double hashed_peak = 0;
  const JoinPathCounts before = join_path_counts();
  for (int iteration = 0; iteration < 5; ++iteration) {
    const auto [dense_seconds, dense_mib] = time_and_peak([&] { (void)dense.run(); });
    const auto [hashed_seconds, hashed_mib] = time_and_peak([&] { (void)hashed.run(); });
    speedups.push_back(hashed_seconds / dense_seconds);
    dense_peak = std::max(dense_peak, dense_mib);
    hashed_peak = std::max(hashed_peak, hashed_mib);
  }
  const JoinPathCounts after = join_path_counts();
  std::printf("single key, %llu build rows, %llu workers: dense over hashed speedup %.2f; peak MiB dense %.0f, "
              "hashed %.0f (%.2fx); routes %llu dense, %llu hashed\n",
              static_cast<unsigned long long>(build_rows), static_cast<unsigned long long>(effective_worker_count()),
              median(speedups), dense_peak, hashed_peak, dense_peak > 0 ? hashed_peak / dense_peak : 0.0,
              static_cast<unsigned long long>(after.single_dense - before.single_dense),
              static_cast<unsigned long long>(after.single_hashed - before.single_hashed));
}

// An inner join on `keys` Int key columns of `rows` rows a side; the keys of a row derive from one
// draw, so that about one build row meets each probe row.
struct MultiKeyCase {
  std::vector<CellRef> probe_columns, build_columns;
  std::vector<size_t> key_indices;
  std::vector<GatherColumnSpec> outputs;

  MultiKeyCase(uint64_t rows, size_t keys) {
    for (size_t key = 0; key < keys; ++key) {
      probe_columns.push_back(int_keys(rows, rows, static_cast<int64_t>(key) + 1, 1));
      build_columns.push_back(int_keys(rows, rows, static_cast<int64_t>(key) + 1, 2));
      key_indices.push_back(key);
    }
    probe_columns.push_back(row_numbers(rows));
    build_columns.push_back(row_numbers(rows));
    outputs = {{GatherSide::Left, probe_columns.back()}, {GatherSide::Right, build_columns.back()}};
  }

  void key_view() const {
    QueryContext ctx;
    JoinPathOutcome joined =
        join_key_views(probe_columns, build_columns, key_indices, key_indices, JoinKind::Inner, outputs, ctx);
    if (!joined || !joined->ok()) {
      std::fprintf(stderr, "the key-view join failed\n");
      std::exit(1);
    }
  }

  template <class Form>
  void wide_partitioned() const {
    QueryContext ctx;
    reset_thread_vm();
    const auto build_keys = wide_key_columns(build_columns, key_indices);
    const auto probe_keys = wide_key_columns(probe_columns, key_indices);
    const auto build_valid = wide_key_validity(build_keys, build_columns.front()->lanes);
    const auto probe_valid = wide_key_validity(probe_keys, probe_columns.front()->lanes);
    Result<BlockVector<CellRef>> joined = join_partitioned<Form>(
        JoinKeyColumns<KeyValue>(probe_keys), JoinKeyColumns<KeyValue>(build_keys), probe_valid, build_valid, 0,
        outputs, parallel_join_workers(), ctx);
    if (!joined.ok()) {
      std::fprintf(stderr, "the wide partitioned join failed\n");
      std::exit(1);
    }
  }
};

template <class Form>
void key_view_against_wide(uint64_t rows, size_t keys) {
  const MultiKeyCase join(rows, keys);
  std::vector<double> speedups;
  double view_peak = 0;
  double wide_peak = 0;
  for (int iteration = 0; iteration < 5; ++iteration) {
    const auto [view_seconds, view_mib] = time_and_peak([&] { join.key_view(); });
    const auto [wide_seconds, wide_mib] = time_and_peak([&] { join.wide_partitioned<Form>(); });
    speedups.push_back(wide_seconds / view_seconds);
    view_peak = std::max(view_peak, view_mib);
    wide_peak = std::max(wide_peak, wide_mib);
  }
  std::printf("key view, %zu Int keys, %llu rows a side, %llu workers: speedup over the wide partitioned join %.2f; "
              "peak MiB key view %.0f, wide %.0f (%.2fx)\n",
              keys, static_cast<unsigned long long>(rows), static_cast<unsigned long long>(effective_worker_count()),
              median(speedups), view_peak, wide_peak, view_peak > 0 ? wide_peak / view_peak : 0.0);
}

}  // namespace

int main() {
  set_workers(4);
  key_view_against_wide<KeyFormK2Wide>(1'000'000, 2);
  key_view_against_wide<KeyFormK3Wide>(1'000'000, 3);
  key_view_against_wide<KeyFormK4Wide>(1'000'000, 4);
  single_key_routes(1'000'000);
  single_key_routes(10'000'000);
  set_workers(0);
  return 0;
}
