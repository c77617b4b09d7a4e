// Spill directories of the operators that spill (group-by "group", hash join "join", sort "sort"):
// one fresh private directory per spilling operation, "tarvik-spill-{pid}-{tag}-{n}" in the
// temporary directory ($TMPDIR, else "/tmp"), holding runs "run-{:04}" that are native tables.
// A SpillDir owns one and removes it with everything in it when dropped; a SpillRemover removes
// runs an operation has done with on a thread of its own while the operation goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// Removes the trees handed to it (remove_tree) on one thread of its own, in the order they come,
// so that an operation that has read a run goes on while the file system removes it: an unlink
// waits for the file system's journal, at times for tens of milliseconds. finish(), which the
// destructor calls, returns once every tree handed over is gone; where no thread can be started,
// remove() removes the tree itself.
class SpillRemover {
 public:
  SpillRemover() = default;
  SpillRemover(const SpillRemover&) = delete;
  SpillRemover& operator=(const SpillRemover&) = delete;
  ~SpillRemover() { finish(); }

  void remove(std::string path);
  void finish() noexcept;

 private:
  void run() noexcept;

  std::mutex lock_;  // guards paths_ and closed_
  std::condition_variable ready_;
  std::deque<std::string> paths_;
  bool closed_ = false;
  std::thread thread_;  // started by the first remove()
};

}  // namespace tarvik
