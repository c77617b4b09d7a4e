// The memory budget of the large operators: eight tenths of the smaller of physical memory and
// the process's control-group memory limit. The hash join, the sorts, the eager group-by and the
// dictionary-operation cache ask for it when they choose a strategy; it is worked out anew at
// every call, so a changed limit is seen by the next operator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvik {

// A limit file value at or above this means "no limit" (kernels write huge sentinels).
inline constexpr uint64_t MEMORY_LIMIT_IGNORED_FROM = uint64_t{1} << 60;
// The budget when neither physical memory nor any limit is known.
inline constexpr uint64_t MEMORY_BUDGET_DEFAULT = uint64_t{1} << 30;

inline constexpr const char* CGROUP_MEMBERSHIP_FILE = "/proc/self/cgroup";
inline constexpr const char* CGROUP_ROOT = "/sys/fs/cgroup";

// The budget in bytes. Never fails: whatever cannot be read is ignored.
uint64_t detect_memory_limit();

// The same budget with the machine read on the first call of the process only, for callers that
// run too often to read the control-group files each time (the test seam below still applies).
uint64_t detect_memory_limit_once();

// The same budget with the machine read again only once the last reading is a tenth of a second
// old, for the budget checks that run at every batch of a scan: each reading opens a dozen
// control-group files (the test seam below still applies at once).
uint64_t detect_memory_limit_recent();

// Test seam: detect_memory_limit() answers `bytes` instead of reading the machine (0 reads it again),
// so that tests can reach what a group-by does on a machine too small for its groups.
void set_detected_memory_limit(uint64_t bytes) noexcept;

// What detect_memory_limit looks at, made explicit so that tests can run it against a fake
// control-group tree: the membership file, the root of the hierarchy (its "memory" child is the
// memory controller's root in the split hierarchy), and physical memory when it is known.
struct MemoryBudgetInputs {
  std::string membership_file;
  std::string cgroup_root;
  std::optional<uint64_t> physical_memory;

  static MemoryBudgetInputs of_this_process();
};
uint64_t detect_memory_limit(const MemoryBudgetInputs& inputs);

// Lowers limit by the values in the directory's "memory.max" and "memory.limit_in_bytes";
// unreadable files, "max", malformed numbers and values from MEMORY_LIMIT_IGNORED_FROM up are
// skipped.
void read_cgroup_memory_limit(std::optional<uint64_t>& limit, const std::string& directory);

// Physical pages times the page size, when the system tells both.
std::optional<uint64_t> physical_memory_bytes();

}  // namespace tarvik
