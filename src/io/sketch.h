// Distinct-value sketches of native columns: a HyperLogLog of 4096 one-byte registers over the
// bytes_hash of every valid value, stored as a 4098-byte blob in the column file (entry tag 1).
// The table writer and appending build them; scans, dataset scans and the optimiser read the
// estimates of named columns without touching column data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "error.h"

namespace tarvik {

struct Manifest;

inline constexpr size_t SKETCH_REGISTERS = 4096;
inline constexpr uint8_t SKETCH_FORMAT = 1;
inline constexpr uint8_t SKETCH_INDEX_BITS = 12;
inline constexpr uint64_t SKETCH_BLOB_BYTES = 2 + SKETCH_REGISTERS;

using Sketch = std::array<uint8_t, SKETCH_REGISTERS>;

// Raises register (hash >> 52) to the rank of the hash's low 52 bits (1 to 52, or 64 when they
// are all zero).
void sketch_add_hash(Sketch& sketch, uint64_t hash);

// Adds every valid lane of a column of any kind (a Table column adds nothing): Bool, integer-like
// and Float values hashed as 8 little-endian bytes, strings as their bytes.
void sketch_add_leaf(const Cell* column, Sketch& sketch);

// The Str form, answering how many valid strings it added.
uint64_t sketch_add_strs(const Cell* column, Sketch& sketch);

// The step for one lane of a Sym8 or Sym8For cell: nothing when `mask` (the block's MASK_BYTES
// mask bytes, or null for none) clears the lane, else the string the lane's word holds is added,
// hashed from the word. The counted form also adds 1 to `count` for a valid lane.
void sketch_add_sym8(const uint8_t* mask, uint64_t lane, uint64_t word, Sketch& sketch);
void sketch_add_sym8_counted(const uint8_t* mask, uint64_t lane, uint64_t word, Sketch& sketch, uint64_t& count);

// The stored blob: 1, 12, then the registers.
std::vector<uint8_t> encode_sketch(const Sketch& sketch);

// Whether stored bytes are a sketch blob this system reads: exactly 4098 bytes beginning 1, 12.
bool is_sketch_blob(std::span<const uint8_t> bytes) noexcept;

// Raises each register of `sketch` to the one at the same index of `registers`.
void sketch_merge(Sketch& sketch, std::span<const uint8_t> registers);

// The HyperLogLog estimate, with linear counting while the raw estimate is at most 10,240 and
// some register is zero.
double sketch_estimate(std::span<const uint8_t> registers);

// The estimate of each named column of a table directory, in the order of the names: none for a
// column that is missing, has no sketch, or whose sketch cannot be read. Only an unreadable
// manifest is an error. An http:// table's column files are read only from the local object
// cache, never downloaded.
Result<std::vector<std::optional<double>>> estimate_distinct_from_sketch(std::string_view directory,
                                                                         const std::vector<std::string>& names);
// The same from a manifest already read.
std::vector<std::optional<double>> estimate_distinct_from_sketch(std::string_view directory, const Manifest& manifest,
                                                                 const std::vector<std::string>& names);

}  // namespace tarvik
