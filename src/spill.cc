/*
 * Makes private spill directories by exclusive mkdir, names the runs inside them, and deletes
 * whole trees either inline or on a background thread. Callers of remove() queue paths under a
 * mutex; the worker takes them out in order and deletes each with the mutex released. Closing the
 * queue lets the worker drain it before it exits, and later removals run in the calling thread.
 */
#include "spill.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "runtime.h"

namespace tarvik {

namespace {

// How many taken names one call skips before it gives up.
constexpr int MAX_NAME_ATTEMPTS = 1000;

std::string spill_base_dir() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr ? value : "/tmp";
}

// Creates the directory and every missing one above it (mode 0777 before the umask).
bool make_dirs(const std::string& path) {
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a" here and "/a/b" below.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (::mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

// Removes the entries of an open directory, depth first, relative to its descriptor so that no
// path component can be swapped for a link on the way down.
void remove_entries(int dir_fd, int depth) noexcept {
  // On success the listing owns dir_fd, so closedir closes it; on failure it must be closed here.
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Each level holds a descriptor open while its children are removed, so the depth limit also
    // bounds open descriptors.
    if (S_ISDIR(status.st_mode) && depth < 64) {
      const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) remove_entries(child, depth + 1);
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
  ::closedir(listing);
}

}  // namespace

Result<std::string> spill_file_path(std::string_view tag) {
  const std::string base = spill_base_dir();
  if (!make_dirs(base)) {
    // Read before the next call, which could overwrite errno.
    const IoError error = IoError::last_os_error();
    next_spill_number();  // the number is used up anyway
    return EngineError::io(error);
  }
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    const uint64_t number = next_spill_number();
    std::string path = base + "/tarvik-spill-" + std::to_string(::getpid()) + "-" + std::string(tag) + "-" +
                       std::to_string(number);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a taken name is worth another number; other failures would repeat.
    if (errno != EEXIST) return EngineError::io(IoError::last_os_error());
  }
  return EngineError::io(IoError::from_os_error(EEXIST));
}

std::string spill_run_path(std::string_view directory, uint64_t run) {
  char name[32];
  // Four digits is a minimum width: run 7 gives "run-0007", run 12345 gives "run-12345".
  std::snprintf(name, sizeof name, "run-%04llu", static_cast<unsigned long long>(run));
  return std::string(directory) + "/" + name;
}

void SpillRemover::remove(std::string path) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!closed_) {
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // Later calls then skip the thread attempt; path has not been moved yet, so the removal
          // below can still use it.
          closed_ = true;
        }
      }
      if (thread_.joinable()) {
        paths_.push_back(std::move(path));
        ready_.notify_one();
        return;
      }
    }
  }
  remove_tree(path);
}

void SpillRemover::finish() noexcept {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    ready_.notify_one();
  }
  // Joined without the lock, which the worker needs to finish. A second call finds nothing to
  // join.
  if (thread_.joinable()) thread_.join();
}

void SpillRemover::run() noexcept {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ready_.wait(guard, [this] { return closed_ || !paths_.empty(); });
    // Waking with an empty queue means closed_ is set.
    if (paths_.empty()) return;
    const std::string path = std::move(paths_.front());
    paths_.pop_front();
    guard.unlock();
    remove_tree(path);
    guard.lock();
  }
}

void remove_tree(const std::string& path) noexcept {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) remove_entries(fd, 0);
  ::rmdir(path.c_str());
}

}  // namespace tarvik
