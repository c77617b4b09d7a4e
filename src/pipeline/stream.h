// Streaming a plan's result into a native table directory (collect_to_native, csv_to_native). The
// plan's shape picks the road:
// - map-only: one table, CSV, native, Parquet or dataset scan with at most one map stage streams on
//   the calling thread, morsel by morsel in source order, into the native sink; memory holds one
//   batch plus the sink's builders;
// - trailing sort: one such scan, map stages, then one sort and no row limit: the map stages run on
//   the pool into chunks, and the sort writes its ordered rows into the sink block by block;
// - collect: every other plan is collected by the ordinary driver and written by the table writer.
// Every road leaves the destination as it was on failure and no "{path}.tmp" behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "exec/phys.h"
#include "pipeline/query_ctx.h"
#include "pipeline/sinks/table.h"

namespace tarvik {

enum class StreamShape : uint8_t { MapOnly, TrailingSort, Collect };

// The road `plan` takes. MapOnly: a scan with no stage, or one map stage (a row limit allowed).
// TrailingSort: a scan, any number of map stages, then a sort, without a row limit. Collect: the
// rest, and every input that is not a scan.
StreamShape stream_shape_of(const PhysicalPlan& plan);

// Writes the result of `plan` as the native table directory `path`. On failure the destination
// keeps what it held and no "{path}.tmp" remains.
Result<void> stream_pipeline_to_native(const PhysicalPlan& plan, std::string_view path, QueryContext& context);

// What the trailing sort's finish needs: the columns the map stages make, the sort keys, the
// output directory with its columns, and the progress stage the sort reports.
struct SortToNativeConfig {
  std::vector<std::string> prefix_names;
  std::vector<Kind> prefix_kinds;
  std::vector<SortKey> keys;
  std::string path;
  std::vector<std::string> output_names;
  std::vector<Kind> output_kinds;
  uint64_t stage = 0;
  uint64_t stages = 1;
};

// Joins the chunk lists (task order, then claim order) into columns, opens the native sink, sorts the
// columns into it and finishes it. The sink is opened only here, so a failure before leaves nothing
// on disk; a failure after drops it, which removes "{path}.tmp".
Result<void> finish_sort_to_native(const SortToNativeConfig& config, BlockVector<ChunkList> chunk_lists,
                                   QueryContext& context);

// --- What tests observe ---------------------------------------------------------------------------

// The points at which a stream calls the observer: before each morsel of the map-only road that is
// not pruned, before the trailing sort's collecting run, and once its sink is open, before the sort.
enum class StreamPoint : uint8_t { MapOnlyMorsel, Collecting, SortedWrite };
// Tests install one to cancel a stream at a chosen point; `path` is the output path as given.
using StreamObserver = void (*)(StreamPoint point, QueryContext& context, std::string_view path);
void set_stream_observer(StreamObserver observer) noexcept;

// How many streams took each road in this process.
struct StreamRoadCounts {
  uint64_t map_only = 0;
  uint64_t trailing_sort = 0;
  uint64_t collect = 0;
};
StreamRoadCounts stream_road_counts() noexcept;

}  // namespace tarvik
