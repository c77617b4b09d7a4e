#include "budget.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "utf8.h"

namespace tarvik {

namespace {

constexpr std::string_view MEMORY_CONTROLLER = "memory";
constexpr std::string_view UNIFIED_LIMIT_FILE = "memory.max";
constexpr std::string_view SPLIT_LIMIT_FILE = "memory.limit_in_bytes";
constexpr std::string_view NO_LIMIT_WORD = "max";

// The whole file as text; none when it cannot be opened or read or is not valid UTF-8.
// Files under /proc and /sys report no size, so this reads until the end.
std::optional<std::string> read_text_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// An optional '+', then one or more digits and nothing else, without overflow. Written by hand
// because strtoull takes a '-' (and wraps) and leading spaces, and from_chars refuses the '+'.
std::optional<uint64_t> parse_limit_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t end = text.find(separator); end != std::string_view::npos;
       end = text.find(separator, start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A control-group directory as the hierarchy root plus path components below it. Keeping the
// root apart makes the upward walk component-wise: it can never step above the root, and a
// membership path with a trailing or doubled separator names the same directory.
struct CgroupDirectory {
  std::string base;                       // the hierarchy root, or its memory-controller child
  std::vector<std::string_view> below;    // components under base

  std::string path() const {
    std::string result = base;
    for (std::string_view component : below) {
      result += '/';
      result += component;
    }
    return result;
  }
};

// The candidate directories named by the membership text, in line order.
std::vector<CgroupDirectory> cgroup_candidates(std::string_view membership,
                                               const std::string& root) {
  std::vector<CgroupDirectory> candidates;
  for (std::string_view line : split(membership, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // hierarchy:controllers:path, where the path may itself hold ':'.
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);

    CgroupDirectory directory;
    if (controllers.empty()) {
      directory.base = root;
    } else {
      bool has_memory = false;
      for (std::string_view controller : split(controllers, ',')) {
        has_memory = has_memory || controller == MEMORY_CONTROLLER;
      }
      if (!has_memory) continue;
      directory.base = root + "/" + std::string(MEMORY_CONTROLLER);
    }
    // "." and ".." are dropped: the membership line names a directory below the root, and a
    // ".." would let a crafted line point the walk at limits outside the hierarchy.
    for (std::string_view component : split(path, '/')) {
      if (!component.empty() && component != "." && component != "..") directory.below.push_back(component);
    }
    candidates.push_back(std::move(directory));
  }
  return candidates;
}

}  // namespace

void read_cgroup_memory_limit(std::optional<uint64_t>& limit, const std::string& directory) {
  for (std::string_view name : {UNIFIED_LIMIT_FILE, SPLIT_LIMIT_FILE}) {
    const std::optional<std::string> text = read_text_file(directory + "/" + std::string(name));
    if (!text) continue;
    const std::string_view value_text = trim(*text);
    if (value_text == NO_LIMIT_WORD) continue;
    const std::optional<uint64_t> value = parse_limit_number(value_text);
    if (!value || *value >= MEMORY_LIMIT_IGNORED_FROM) continue;
    limit = limit ? std::min(*limit, *value) : *value;
  }
}

std::optional<uint64_t> physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  uint64_t bytes;
  if (__builtin_mul_overflow(uint64_t(pages), uint64_t(page_size), &bytes)) return UINT64_MAX;
  return bytes;
}

MemoryBudgetInputs MemoryBudgetInputs::of_this_process() {
  return MemoryBudgetInputs{CGROUP_MEMBERSHIP_FILE, CGROUP_ROOT, physical_memory_bytes()};
}

namespace {
std::atomic<uint64_t> detected_memory_override{0};
}  // namespace

void set_detected_memory_limit(uint64_t bytes) noexcept {
  detected_memory_override.store(bytes, std::memory_order_relaxed);
}

uint64_t detect_memory_limit() {
  const uint64_t overridden = detected_memory_override.load(std::memory_order_relaxed);
  if (overridden != 0) return overridden;
  return detect_memory_limit(MemoryBudgetInputs::of_this_process());
}

uint64_t detect_memory_limit_once() {
  const uint64_t overridden = detected_memory_override.load(std::memory_order_relaxed);
  if (overridden != 0) return overridden;
  static const uint64_t machine = detect_memory_limit(MemoryBudgetInputs::of_this_process());
  return machine;
}

uint64_t detect_memory_limit_recent() {
  const uint64_t overridden = detected_memory_override.load(std::memory_order_relaxed);
  if (overridden != 0) return overridden;
  constexpr int64_t RECENT_NS = 100'000'000;
  static std::atomic<uint64_t> reading{0};
  static std::atomic<int64_t> read_at{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  const uint64_t last = reading.load(std::memory_order_acquire);
  if (last != 0 && now - read_at.load(std::memory_order_relaxed) < RECENT_NS) return last;
  const uint64_t fresh = detect_memory_limit(MemoryBudgetInputs::of_this_process());
  read_at.store(now, std::memory_order_relaxed);
  reading.store(fresh, std::memory_order_release);
  return fresh;
}

uint64_t detect_memory_limit(const MemoryBudgetInputs& inputs) {
  std::optional<uint64_t> limit;
  const std::optional<std::string> membership = read_text_file(inputs.membership_file);
  if (membership) {
    // Each candidate and every ancestor of it up to and including the root.
    for (CgroupDirectory& directory : cgroup_candidates(*membership, inputs.cgroup_root)) {
      read_cgroup_memory_limit(limit, directory.path());
      while (!directory.below.empty()) {
        directory.below.pop_back();
        read_cgroup_memory_limit(limit, directory.path());
      }
      // The memory controller's root sits one level below the hierarchy root; the walk goes on
      // to the hierarchy root and stops there.
      if (directory.base != inputs.cgroup_root) {
        read_cgroup_memory_limit(limit, inputs.cgroup_root);
      }
    }
  }
  read_cgroup_memory_limit(limit, inputs.cgroup_root);
  read_cgroup_memory_limit(limit, inputs.cgroup_root + "/" + std::string(MEMORY_CONTROLLER));

  std::optional<uint64_t> base = inputs.physical_memory;
  if (limit) base = base ? std::min(*base, *limit) : *limit;
  if (!base) return MEMORY_BUDGET_DEFAULT;
  return *base / 10 * 8;
}

}  // namespace tarvik
