// Dataset manifests: the file "dataset.vx3" that lists the columns of a multi-segment dataset, its
// key column and, per segment (a native table in a subdirectory), the smallest and largest key.
// The dataset scan (dataset.h) reads it at every scan; scan_native reads it to plan one. Manifests
// come from outside the system: every length and name is checked before it is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr char DATASET_MANIFEST_FILE_NAME[] = "dataset.vx3";
// "vx3set" padded with two zero bytes.
inline constexpr uint8_t DATASET_MAGIC[8] = {'v', 'x', '3', 's', 'e', 't', 0, 0};
inline constexpr uint16_t DATASET_FORMAT_VERSION = 1;

struct DatasetSegment {
  std::string dir;       // one path component below the dataset directory
  uint64_t reserved = 0;  // stored, not interpreted
  int64_t min_key = 0;
  int64_t max_key = 0;
};

struct DatasetManifest {
  Schema columns;                // (name, kind) in file order
  std::vector<bool> shared_dict;  // per column: its strings share one dictionary across segments
  std::vector<DatasetSegment> segments;
  uint32_t key_column = 0;        // as stored; not checked against the columns
};

// Parses manifest bytes. Failures are format errors with the texts of this module.
Result<DatasetManifest> parse_dataset_manifest_bytes(std::span<const uint8_t> bytes);

// Reads "dataset.vx3" of a local dataset directory in one read and parses it; an unreadable file
// is an io error.
Result<DatasetManifest> parse_dataset_manifest(std::string_view directory);

}  // namespace tarvik
