// A small process-wide memo of what is worked out from immutable cells (whether a dictionary's
// entries are distinct, a dictionary's entry hashes), shared by every thread: the threads a query
// starts, and the queries after it, find the answer instead of working it out again. The memo holds
// each cell it remembers, so that its address stays its own, until only the memo holds it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "alloc.h"
#include "blockpool.h"

namespace tarvik {

template <class Value>
class CellMemo {
 public:
  explicit CellMemo(size_t capacity) : capacity_(capacity) {}

  // The value remembered for `cell`, which becomes the most recently used.
  std::optional<Value> find(const Cell* cell) {
    const std::lock_guard<std::mutex> held(lock_);
    for (size_t index = 0; index < entries_.size(); ++index) {
      if (entries_[index].first.get() != cell) continue;
      std::pair<CellRef, Value> hit = std::move(entries_[index]);
      entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(index));
      Value value = hit.second;
      entries_.push_back(std::move(hit));
      return value;
    }
    return std::nullopt;
  }

  // Remembers `value` for `cell` as the most recently used, after letting go of the cells only the
  // memo still holds and, at capacity, of the least recently used. Values are worked out outside the
  // memo, so two threads may remember one cell: the later value replaces the earlier.
  void remember(Cell* cell, Value value) {
    BlockVector<CellRef> dropped;  // released once the lock is let go
    const std::lock_guard<std::mutex> held(lock_);
    auto kept = entries_.begin();
    for (std::pair<CellRef, Value>& entry : entries_) {
      if (entry.first.get() == cell || entry.first.get()->refcount.load(std::memory_order_relaxed) == 1) {
        dropped.push_back(std::move(entry.first));
        continue;
      }
      if (&*kept != &entry) *kept = std::move(entry);
      ++kept;
    }
    entries_.erase(kept, entries_.end());
    if (entries_.size() >= capacity_) {
      dropped.push_back(std::move(entries_.front().first));
      entries_.erase(entries_.begin());
    }
    entries_.emplace_back(CellRef::share(cell), std::move(value));
  }

 private:
  size_t capacity_;
  std::mutex lock_;
  BlockVector<std::pair<CellRef, Value>> entries_;  // least recently used first
};

}  // namespace tarvik
