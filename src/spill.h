// Spill directories of the operators that spill (group-by "group", hash join "join", sort "sort"):
// one fresh private directory per spilling operation, "tarvik-spill-{pid}-{tag}-{n}" in the
// temporary directory ($TMPDIR, else "/tmp"), holding runs "run-{:04}" that are native tables.
// A SpillDir owns one and removes it with everything in it when dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace tarvik {

// A new, empty directory of mode 0700, made exclusively: a name that already exists (left behind,
// or planted by someone else) is skipped for the next counter value.
Result<std::string> spill_file_path(std::string_view tag);

// "{directory}/run-{:04}". Touches no file.
std::string spill_run_path(std::string_view directory, uint64_t run);

// Removes the tree at `path` depth first without following symbolic links (a link is removed
// itself). Failures are ignored.
void remove_tree(const std::string& path) noexcept;

class SpillDir {
 public:
  explicit SpillDir(std::string path) : path_(std::move(path)) {}
  SpillDir(SpillDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  SpillDir& operator=(SpillDir&&) = delete;
  SpillDir(const SpillDir&) = delete;
  SpillDir& operator=(const SpillDir&) = delete;
  ~SpillDir() {
    if (!path_.empty()) remove_tree(path_);
  }

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace tarvik
