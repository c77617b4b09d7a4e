// What the fuzz targets share: reading an input as a stream of choices, reading a table the engine
// accepted value by value (any read outside its buffers is a fault the sanitizers report), naming
// an outcome, and a private scratch directory for targets whose readers take paths.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "flatten.h"
#include "kernels/table.h"
#include "runtime.h"

namespace tarvik {

// The bytes of the input, read front to back; an exhausted input reads as zeros.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t word() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return value;
  }
  uint64_t below(uint64_t bound) { return bound == 0 ? 0 : word() % bound; }
  bool chance(unsigned in_256) { return byte() < in_256; }
  // Up to `most` bytes as a length-prefixed piece (a 16-bit length, cut at the end of the input).
  std::string_view piece(size_t most = 65535) {
    size_t length = (static_cast<size_t>(byte()) << 8) | byte();
    length = std::min({length, most, size_ - std::min(at_, size_)});
    const std::string_view bytes(reinterpret_cast<const char*>(data_) + std::min(at_, size_), length);
    at_ += length;
    return bytes;
  }
  // What is left of the input.
  std::string_view rest() {
    const size_t from = std::min(at_, size_);
    at_ = size_;
    return {reinterpret_cast<const char*>(data_) + from, size_ - from};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

inline void read_column_whole(const Cell* column) {
  switch (column->kind) {
    case Kind::Bool: (void)flatten_vector_bools(column); break;
    case Kind::Float: (void)flatten_vector_floats(column); break;
    case Kind::Str: (void)flatten_vector_strs(column); break;
    case Kind::Table:
      for (const CellRef& child : table_columns_range(column, 0, table_column_count(column))) read_column_whole(child.get());
      break;
    default: (void)flatten_vector_ints(column); break;
  }
}

// Reads an accepted table or column value by value. Whole-column records may claim any number of
// rows: reading more than the memory budget holds stops with "memory budget exhausted" before
// anything is allocated, which is the engine's answer to such a claim (the module boundary turns
// the stop into a Python exception), not a fault. Any other stop is one.
inline void read_whole(const Cell* column) {
  try {
    read_column_whole(column);
  } catch (const MemoryBudgetStop&) {
  }
}

// What the last input led to: the reader's refusal up to its first digit, or acceptance.
inline std::string outcome_of(const EngineError& error) {
  const std::string text = error.to_string();
  return text.substr(0, text.find_first_of("0123456789"));
}

// The outcome of a query that made a table: its refusal, or `accepted` once the table has been
// read whole.
inline std::string outcome_of(const Result<CellRef>& table, const char* accepted) {
  if (!table) return outcome_of(table.error());
  read_whole(table->get());
  return accepted;
}

// A directory of this process's own under the temporary directory, made on first use and
// removed at exit. The path is never destroyed: the exit handler is registered before a static
// path's destructor would be, so it would run after it and find the path gone.
inline const std::filesystem::path& fuzz_scratch_dir() {
  static const std::filesystem::path* const directory = [] {
    auto* made = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("tarvik-fuzz-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*made);
    std::filesystem::create_directories(*made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*directory, ignored);
    });
    return made;
  }();
  return *directory;
}

inline void write_fuzz_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The inverse of FuzzInput::piece: a 16-bit big-endian length, then the bytes.
inline void put_piece(std::vector<uint8_t>& out, std::string_view bytes) {
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The memory budget of every target, well below the fuzz runs' limit of 2 GiB of resident memory
// (the address sanitizer's own memory counts there too): a column may claim as many rows as its
// record likes, and what the engine charges to the budget before allocating must fail before it
// reaches that limit. It is kept small because the work an accepted claim may cost grows with it:
// flattening 512 MiB of claimed lanes under the sanitizers and the fuzzer's comparison tracing
// takes longer than a run's per-input limit. Set when the program starts.
inline constexpr uint64_t FUZZ_MEMORY_BUDGET = uint64_t{64} << 20;
inline const bool fuzz_memory_budget_set =
    (runtime().memory_budget.store(FUZZ_MEMORY_BUDGET, std::memory_order_relaxed), true);

// Sets the worker count on a target's first run.
inline void use_fuzz_workers(uint64_t count) {
  static const bool set = (set_workers(count), true);
  (void)set;
}

// An empty directory of that name in the scratch directory, emptied if a run left it behind.
inline std::filesystem::path fresh_fuzz_dir(std::string_view name) {
  const std::filesystem::path directory = fuzz_scratch_dir() / name;
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  return directory;
}

// With TARVIK_FUZZ_SEEDS naming a directory, a target's seeds are written there (name, bytes) and
// the process ends: the fuzz runner starts each target so once before fuzzing it. Otherwise
// nothing happens.
inline void write_fuzz_seeds(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& seeds) {
  const char* directory = std::getenv("TARVIK_FUZZ_SEEDS");
  if (directory == nullptr) return;
  std::filesystem::create_directories(directory);
  for (const auto& [name, bytes] : seeds) {
    write_fuzz_file(std::filesystem::path(directory) / name,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  std::exit(0);
}

}  // namespace tarvik
