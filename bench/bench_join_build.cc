// The pool steps of a one-key join build against their serial forms, in the same run: partitioning
// the build rows, and linking a dense table, on 2,097,152 + 5,000 (the smallest pooled size) and
// 16,777,216 sorted rows at 2 to 16 workers; and filling link arrays of 16,777,216 entries. Each
// line prints the median of serial time over pool time ("speedup", above 1 means the pool is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "exec/join/dense_table.h"
#include "exec/join/key_partition.h"
#include "exec/join/key_views.h"
#include "builder.h"
#include "encode.h"
#include "run_timing.h"
#include "runtime.h"

namespace {

using namespace tarvik;

using bench::median;
using bench::seconds_of;

// Ascending keys in runs of 7 rows, plain blocks marked sorted with statistics.
CellRef sorted_keys(uint64_t rows) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < rows; ++row) builder.push(static_cast<int64_t>(row / 7));
  CellRef column = std::move(builder).build();
  for (const Block& block : view_key_blocks(column.get())->blocks) {
    if (block.tag != BlockTag::Cell) continue;
    set_cell_stats(block.cell(), block.row_offset / 7, (block.row_offset + block.lanes - 1) / 7);
    block.cell()->attrs |= SORTED;
  }
  return column;
}

void run_size(uint64_t rows) {
  const CellRef column = sorted_keys(rows);
  const KeyColumnView view = *view_key_blocks(column.get());
  std::vector<uint64_t> keys(rows);
  for (uint64_t row = 0; row < rows; ++row) keys[row] = row / 7;
  const std::vector<uint8_t> valid(rows, 1);
  const uint64_t range = (rows - 1) / 7;
  for (uint64_t workers : {2, 4, 8, 16}) {
    set_workers(workers);
    std::vector<double> partition_ratio, link_ratio;
    for (int iteration = 0; iteration < 5; ++iteration) {
      const double serial_partition = seconds_of([&] { (void)partition_key_rows(view); });
      const double pool_partition = seconds_of([&] { (void)partition_key_rows_parallel(view, workers); });
      partition_ratio.push_back(serial_partition / pool_partition);
      DenseKeyTable serial{*fill_i32_parallel(range + 1), *fill_i32_parallel(rows), 0};
      DenseKeyTable pooled{*fill_i32_parallel(range + 1), *fill_i32_parallel(rows), 0};
      const double serial_link = seconds_of([&] { link_dense_table(serial, keys, valid); });
      bool linked = false;
      const double pool_link = seconds_of([&] { linked = link_dense_table_parallel(view, pooled); });
      if (linked) link_ratio.push_back(serial_link / pool_link);
    }
    std::printf("rows %llu workers %llu: partition speedup %.2f, link speedup %.2f%s\n",
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(workers),
                median(partition_ratio), link_ratio.empty() ? 0.0 : median(link_ratio),
                link_ratio.empty() ? " (link declined)" : "");
  }
}

void run_fill(uint64_t entries) {
  for (uint64_t workers : {2, 8, 16}) {
    std::vector<double> ratios;
    for (int iteration = 0; iteration < 5; ++iteration) {
      set_workers(1);
      const double serial = seconds_of([&] { (void)fill_i32_parallel(entries); });
      set_workers(workers);
      const double pooled = seconds_of([&] { (void)fill_i32_parallel(entries); });
      ratios.push_back(serial / pooled);
    }
    std::printf("fill %llu entries workers %llu: speedup %.2f\n", static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(workers), median(ratios));
  }
}

}  // namespace

int main() {
  run_size(PARALLEL_BUILD_MIN_LANES + 5000);
  run_size(16'777'216);
  run_fill(16'777'216);
  set_workers(0);
  return 0;
}
