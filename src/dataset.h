// Multi-segment datasets: one logical table stored as native tables in the subdirectories of a
// dataset directory and listed by its "dataset.vx3". scan_native plans a dataset or a single table
// from a path; the dataset scan reads the segments whose key range a scan's bounds can match, as
// separate parts with their block indexes and summed distinct-count hints. The pipeline driver
// reads the parts as one table source; source materialisation concatenates them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
#include "io/blockindex.h"
#include "plan/plan.h"

namespace tarvik {

// The block indexes of one read segment: its first block's number among the parts' blocks
// numbered end to end (every part's last partial block counting as one), and per wanted column
// its index or null.
struct SegmentBlockIndexes {
  uint64_t start_block = 0;
  std::vector<std::shared_ptr<const BlockIndex>> indexes;
};

struct DatasetScan {
  // One table per read segment in manifest order, or exactly one empty table of the wanted
  // columns when no segment was read.
  std::vector<CellRef> parts;
  std::vector<SegmentBlockIndexes> segment_indexes;
  // Per wanted column: the sum of the read segments' distinct-count estimates, when any had one.
  std::vector<std::optional<double>> distinct_hints;
};

// Whether a bound on the key column rules out a segment whose keys lie in [min_key, max_key]:
// only a bound without a not-equal literal, and only its integer literals, take part; both ends
// are inclusive.
bool bound_excludes_range(const ColumnBound& bound, std::string_view key_name, int64_t min_key, int64_t max_key);

// Reads the segments of the dataset at `directory` that the bounds do not exclude, with the
// wanted columns in wanted order. `fields` and `key_column` are what the plan took from the
// manifest when it was built; the manifest itself is read again here.
Result<DatasetScan> scan_dataset_segments(std::string_view directory, const Schema& fields, uint32_t key_column,
                                          std::span<const ColumnBound> bounds, const std::vector<std::string>& wanted);

// The scan's parts as one table: each wanted column concatenated across the parts in order.
Result<CellRef> materialize_dataset_scan(const DatasetScan& scan, const std::vector<std::string>& wanted);

// The Scan plan of scan_native: a dataset when "dataset.vx3" inside the path has a file status
// (local paths only), else the single native table the path names (local or http://).
Result<Plan> open_native_scan(std::string_view path);

}  // namespace tarvik
