// The pool steps of a one-key join build against their serial forms, in the same run: partitioning
// the build rows, and linking a dense table, on 2,097,152 + 5,000 (the smallest pooled size) and
// 16,777,216 sorted rows at 2 to 16 workers, and 10,000,000 unsorted rows by key range at 2 to 8
// workers; filling link arrays of 8,388,608 (the smallest pooled size) and 16,777,216 entries; and
// building the 64 partition tables on scoped threads at 8 to 64 workers against one worker, over
// uniform and skewed keys, from (row, key) entries and from row ids. Each line prints the median of
// serial or one-worker time over pool time ("speedup", above 1 means the pool is faster). The serial
// link runs the pool tasks' own linker over every block on the calling thread. After the fill,
// reference lines show what a plain fill split evenly over 1, 4 and 8 threads reaches on this
// machine, into fresh and into touched memory: a fill of fresh memory spends most of its time in
// the system's first-touch work, which bounds what more tasks can gain.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "exec/join/dense_table.h"
#include "exec/join/key_partition.h"
#include "exec/join/key_views.h"
#include "exec/join/partition_table.h"
#include "exec/parallel.h"
#include "alloc.h"
#include "builder.h"
#include "encode.h"
#include "pool.h"
#include "run_timing.h"
#include "runtime.h"
#include "stream_store.h"

namespace {

using namespace tarvik;

using bench::median;
using bench::seconds_of;

// Ascending keys in runs of 7 rows, plain blocks marked sorted with statistics.
CellRef sorted_keys(uint64_t rows) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < rows; ++row) builder.push(static_cast<int64_t>(row / 7));
  CellRef column = std::move(builder).build();
  const KeyColumnView view = *view_key_blocks(column.get());
  for (const Block& block : view.blocks) {
    if (block.tag != BlockTag::Cell) continue;
    set_cell_stats(block.cell(), block.row_offset / 7, (block.row_offset + block.lanes - 1) / 7);
    block.cell()->attrs |= SORTED;
  }
  return column;
}

void run_size(uint64_t rows) {
  const CellRef column = sorted_keys(rows);
  const KeyColumnView view = *view_key_blocks(column.get());
  const uint64_t range = (rows - 1) / 7;
  for (uint64_t workers : {2, 4, 8, 16}) {
    set_workers(workers);
    std::vector<double> partition_ratio, link_ratio, serial_links, pool_links;
    for (int iteration = 0; iteration < 5; ++iteration) {
      const double serial_partition = seconds_of([&] { (void)partition_key_rows(view); });
      const double pool_partition = seconds_of([&] { (void)partition_key_rows_parallel(view, workers); });
      partition_ratio.push_back(serial_partition / pool_partition);
      DenseKeyTable serial{*fill_i32_parallel(range + 1), *fill_i32_parallel(rows), 0};
      DenseKeyTable pooled{*fill_i32_parallel(range + 1), *fill_i32_parallel(rows), 0};
      const double serial_link = seconds_of([&] { link_dense_view(view, serial); });
      bool linked = false;
      const double pool_link = seconds_of([&] { linked = link_dense_table_parallel(view, pooled); });
      if (linked) link_ratio.push_back(serial_link / pool_link);
      serial_links.push_back(serial_link);
      pool_links.push_back(pool_link);
    }
    std::printf("rows %llu workers %llu: partition speedup %.2f, link speedup %.2f%s (serial %.1f ms, pool %.1f ms)\n",
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(workers),
                median(partition_ratio), link_ratio.empty() ? 0.0 : median(link_ratio),
                link_ratio.empty() ? " (link declined)" : "", 1e3 * median(serial_links), 1e3 * median(pool_links));
  }
}

// Unsorted keys linked by key range on the pool against the serial link, in the same run: keys
// that are all distinct over a range of 1.1 times the rows (a permutation of the range's start, as a
// key column of distinct ids is), and keys that repeat, each about eight times.
void run_key_range(uint64_t rows, bool distinct) {
  const uint64_t range = distinct ? rows + rows / 10 : rows / 8;
  IntBuilder builder = new_int_builder(Kind::Int);
  // 2654435761 is a prime above either range, so the first range + 1 rows all have keys of their own.
  for (uint64_t row = 0; row < rows; ++row) builder.push(static_cast<int64_t>((row * 2654435761u) % (range + 1)));
  const CellRef column = std::move(builder).build();
  const KeyColumnView view = *view_key_blocks(column.get());
  for (uint64_t workers : {2, 4, 8}) {
    set_workers(workers);
    std::vector<double> ratios, serials, pools;
    for (int iteration = 0; iteration < 7; ++iteration) {
      DenseKeyTable serial{*fill_i32_parallel(range + 1), *fill_i32_parallel(rows), 0};
      DenseKeyTable pooled{*fill_i32_parallel(range + 1), *fill_i32_parallel(rows), 0};
      const double serial_link = seconds_of([&] { link_dense_view(view, serial); });
      const double pool_link = seconds_of([&] { (void)link_dense_table_by_key_range(view, pooled); });
      ratios.push_back(serial_link / pool_link);
      serials.push_back(serial_link);
      pools.push_back(pool_link);
    }
    std::printf("key-range link %llu rows %s workers %llu: speedup %.2f (serial %.1f ms, pool %.1f ms)\n",
                static_cast<unsigned long long>(rows), distinct ? "distinct" : "repeating",
                static_cast<unsigned long long>(workers), median(ratios), 1e3 * median(serials), 1e3 * median(pools));
  }
}

// fill_i32_parallel with `workers` workers against one worker. The arrays are released after the
// clock stops: the fill's own work is taking the memory and writing it.
void run_fill(uint64_t entries) {
  for (uint64_t workers : {2, 8, 16}) {
    std::vector<double> ratios, serials, pools;
    for (int iteration = 0; iteration < 11; ++iteration) {
      std::optional<DenseLinks> serial_links, pool_links;
      set_workers(1);
      const double serial = seconds_of([&] { serial_links = fill_i32_parallel(entries); });
      serial_links.reset();
      set_workers(workers);
      const double pooled = seconds_of([&] { pool_links = fill_i32_parallel(entries); });
      pool_links.reset();
      ratios.push_back(serial / pooled);
      serials.push_back(serial);
      pools.push_back(pooled);
    }
    std::printf("fill %llu entries workers %llu (%llu tasks): speedup %.2f (one worker %.1f ms, pool %.1f ms)\n",
                static_cast<unsigned long long>(entries), static_cast<unsigned long long>(workers),
                static_cast<unsigned long long>(
                    std::min(workers, (entries + FILL_CHUNK_ENTRIES - 1) / FILL_CHUNK_ENTRIES)),
                median(ratios), 1e3 * median(serials), 1e3 * median(pools));
  }
}

// -1 into `count` entries: with ordinary stores, which go through the caches, or with the engine's
// streaming stores, which go past them.
void fill_part(int32_t* out, uint64_t count, bool streaming) {
  if (streaming) {
    stream_fill(reinterpret_cast<uint8_t*>(out), static_cast<uint32_t>(DENSE_NO_ROW), count * sizeof(int32_t));
    stream_fence();
  } else {
    std::fill_n(out, count, DENSE_NO_ROW);
  }
}

// What the machine allows a fill of `entries` entries, in the same run: the entries cut into one
// even part per thread (no chunks, no claims), each part written on its own pool task with ordinary
// stores or with stores past the caches. Fresh memory is taken from the system as the link
// arrays are and first touched by the fill, both timed; touched memory was written before. The
// thread counts take turns within each round, so that they meet the same machine.
void run_fill_ceiling(uint64_t entries) {
  constexpr uint64_t THREADS[] = {1, 4, 8};
  const size_t bytes = entries * sizeof(int32_t);
  const auto write_parts = [entries](int32_t* out, uint64_t threads, bool streaming) {
    const auto write_part = [&](uint64_t part) {
      const uint64_t low = entries * part / threads;
      const uint64_t high = entries * (part + 1) / threads;
      fill_part(out + low, high - low, streaming);
    };
    if (threads < 2) {
      write_part(0);
    } else {
      run_pool_tasks(threads, write_part);
    }
  };
  void* touched = large_array_allocate(bytes);
  write_parts(static_cast<int32_t*>(touched), 1, false);
  for (bool fresh : {true, false}) {
    for (bool streaming : {false, true}) {
      std::vector<double> times[std::size(THREADS)], ratios[std::size(THREADS)];
      for (int round = 0; round < 9; ++round) {
        for (size_t index = 0; index < std::size(THREADS); ++index) {
          void* memory = fresh ? nullptr : touched;
          const double seconds = seconds_of([&] {
            if (fresh) memory = large_array_allocate(bytes);
            write_parts(static_cast<int32_t*>(memory), THREADS[index], streaming);
          });
          if (fresh) large_array_free(memory, bytes);
          times[index].push_back(seconds);
          ratios[index].push_back(times[0].back() / seconds);
        }
      }
      std::printf("ceiling (even split, no chunks) of %llu entries, %s memory, %s stores: 1 thread %.1f ms",
                  static_cast<unsigned long long>(entries), fresh ? "fresh" : "touched",
                  streaming ? "streaming" : "ordinary", 1e3 * median(times[0]));
      for (size_t index = 1; index < std::size(THREADS); ++index) {
        std::printf(", %llu threads %.1f ms (%.2fx)", static_cast<unsigned long long>(THREADS[index]),
                    1e3 * median(times[index]), median(ratios[index]));
      }
      std::printf("\n");
    }
  }
  large_array_free(touched, bytes);
}

constexpr uint64_t TABLE_BUILD_WORKERS[] = {8, 9, 12, 16, 32, 33, 64};

uint64_t next_random(uint64_t& state) {
  state += 0x9e3779b97f4a7c15;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// Uniform: distinct-looking 40-bit keys. Skewed: half the rows carry one of four hot keys, so a
// few partitions hold most rows and long chains.
BlockVector<uint64_t> table_keys(uint64_t rows, bool skewed) {
  BlockVector<uint64_t> keys(rows);
  uint64_t state = rows;
  for (uint64_t& key : keys) {
    const uint64_t r = next_random(state);
    key = skewed && (r & 1) == 0 ? (r >> 1) % 4 : r >> 24;
  }
  return keys;
}

// The 64 tables built by scoped_map over the partition lists, as the one-key and partitioned
// joins build them, with `workers` workers against one, from entries and from row ids.
void run_table_build(uint64_t rows, bool skewed, uint64_t only_workers) {
  const BlockVector<uint64_t> keys = table_keys(rows, skewed);
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t key : keys) builder.push(static_cast<int64_t>(key));
  const CellRef column = std::move(builder).build();
  const KeyColumnView view = *view_key_blocks(column.get());
  const KeyPartitions partitions = partition_key_rows(view);
  const BlockVector<PartitionEntries> entry_lists(partitions.begin(), partitions.end());
  const BlockVector<uint64_t> key_columns[1] = {keys};
  const BlockVector<uint8_t> valid(rows, 1);
  const JoinBuildSide<KeyFormK1Word::Columns> side{key_columns, valid};
  const BlockVector<JoinRowIds> id_lists = partition_rows<KeyFormK1Word>(key_columns, rows);
  const auto build_entries = [&](uint64_t workers) {
    BlockVector<PartitionEntries> lists = entry_lists;
    return seconds_of([&] {
      (void)scoped_map(std::move(lists), workers,
                       [](PartitionEntries&& list) { return build_view_table_k1(std::move(list)); });
    });
  };
  const auto build_ids = [&](uint64_t workers) {
    BlockVector<JoinRowIds> lists = id_lists;
    return seconds_of([&] {
      (void)scoped_map(std::move(lists), workers,
                       [&side](JoinRowIds&& ids) { return build_join_table_k1_word(side, std::move(ids)); });
    });
  };
  for (uint64_t workers : TABLE_BUILD_WORKERS) {
    if (only_workers != 0 && workers != only_workers) continue;
    std::vector<double> entry_ratio, id_ratio, entry_one;
    for (int iteration = 0; iteration < 5; ++iteration) {
      const double one = build_entries(1);
      entry_one.push_back(one);
      entry_ratio.push_back(one / build_entries(workers));
      id_ratio.push_back(build_ids(1) / build_ids(workers));
    }
    std::printf("table build %llu rows %s workers %llu (%llu threads): entries speedup %.2f, row ids speedup %.2f (one worker %.1f ms)\n",
                static_cast<unsigned long long>(rows), skewed ? "skewed" : "uniform",
                static_cast<unsigned long long>(workers),
                static_cast<unsigned long long>((JOIN_PARTITIONS + scoped_chunk_length(JOIN_PARTITIONS, workers) - 1) /
                                                scoped_chunk_length(JOIN_PARTITIONS, workers)),
                median(entry_ratio), median(id_ratio), 1e3 * median(entry_one));
  }
}

}  // namespace

// With an argument, only the named part runs: "steps" (partition and link), "keyrange", "fill" or "tables";
// after "steps" or "tables", "small" or "large" picks one size, and after "tables" a number then
// picks one worker count.
int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "steps") {
    const std::string_view size = argc > 2 ? argv[2] : "";
    if (size.empty() || size == "small") run_size(PARALLEL_BUILD_MIN_LANES + 5000);
    if (size.empty() || size == "large") run_size(16'777'216);
  }
  if (only.empty() || only == "keyrange") {
    for (bool distinct : {true, false}) run_key_range(10'000'000, distinct);
  }
  if (only.empty() || only == "fill") {
    run_fill(PARALLEL_FILL_MIN);
    run_fill(16'777'216);
    run_fill_ceiling(16'777'216);
  }
  if (only.empty() || only == "tables") {
    const std::string_view size = argc > 2 ? argv[2] : "";
    const uint64_t only_workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    for (bool skewed : {false, true}) {
      if (size.empty() || size == "small") run_table_build(PARALLEL_BUILD_MIN_LANES + 5000, skewed, only_workers);
      if (size.empty() || size == "large") run_table_build(16'777'216, skewed, only_workers);
    }
  }
  set_workers(0);
  return 0;
}
