// Test fixtures for native tables: byte builders for manifests and records, bytes copied into a
// registered mapping (as a column file's are), a private temporary directory, a writer of whole
// table directories from columns, the text of an engine error and a check that a path exists.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "blockpool.h"
#include "cell_image.h"
#include "io/native.h"
#include "spill.h"

namespace tarvik::testing {

using Bytes = std::vector<uint8_t>;

inline void put_le(Bytes& out, uint64_t value, int width) {
  for (int byte = 0; byte < width; ++byte) out.push_back(static_cast<uint8_t>(value >> (8 * byte)));
}
inline void put_text(Bytes& out, std::string_view text) {
  put_le(out, text.size(), 4);
  out.insert(out.end(), text.begin(), text.end());
}

// A record header followed by `payload` and zero padding to a multiple of 8.
inline Bytes record_bytes(uint8_t kind, uint8_t encoding, uint8_t attrs, uint64_t lanes, const Bytes& payload,
                          uint64_t inline0 = 0, uint64_t inline1 = 0) {
  Bytes out{kind, encoding, attrs, 0, 0, 0, 0, 0};
  put_le(out, lanes, 8);
  put_le(out, payload.size(), 8);
  put_le(out, inline0, 8);
  put_le(out, inline1, 8);
  put_le(out, 0, 8);
  put_le(out, 0, 8);
  put_le(out, 0, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 8 != 0) out.push_back(0);
  return out;
}

// Bytes copied into a fresh registered mapping, as a mapped column file's are; the fixture holds
// the registration's reference and drops it at the end.
class MappedBytes {
 public:
  explicit MappedBytes(const Bytes& bytes) : length_(std::max<size_t>(bytes.size(), 1)) {
    void* address = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<uint8_t*>(address);
    std::memcpy(base_, bytes.data(), bytes.size());
    size_ = bytes.size();
    register_mapping(base_, length_);
  }
  ~MappedBytes() { release_mapping(base_); }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  ColumnFileView view(Kind kind) const { return ColumnFileView{base_, size_, kind}; }
  const uint8_t* base() const { return base_; }

 private:
  size_t length_;
  size_t size_;
  uint8_t* base_;
};

// A private directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tarvik-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { remove_tree(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The names in a directory, sorted, without "." and ".."; none when it cannot be listed.
inline std::vector<std::string> entries_of(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of this process's memory map that name a file under the directory, unlinked or not.
inline uint64_t mappings_under(const std::string& directory) {
  std::ifstream maps("/proc/self/maps");
  uint64_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(directory + "/") != std::string::npos) ++count;
  }
  return count;
}

// Sets TMPDIR for the test's lifetime and restores what was there.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes column_file_header() {
  Bytes out(std::begin(COLUMN_MAGIC), std::end(COLUMN_MAGIC));
  put_le(out, 2, 2);
  put_le(out, 0, 6);
  return out;
}

// Writes a table directory: one column file "c{:03}.vx3" per column, records written by
// write_vector_blocks, and the manifest. Returns the manifest written.
inline Manifest write_table(const std::string& directory, const std::vector<std::string>& names,
                            const std::vector<const Cell*>& columns, uint64_t row_count) {
  ::mkdir(directory.c_str(), 0777);
  Manifest manifest;
  manifest.row_count = row_count;
  for (size_t i = 0; i < columns.size(); ++i) {
    BlockVector<uint8_t> buffer;
    const Bytes header = column_file_header();
    buffer.insert(buffer.end(), header.begin(), header.end());
    BlockVector<BlockOffset> offsets = write_vector_blocks(columns[i], buffer, buffer.size());
    char file[32];
    std::snprintf(file, sizeof file, "c%03zu.vx3", i);
    write_bytes(directory + "/" + file, Bytes(buffer.begin(), buffer.end()));
    ManifestColumn column{names[i], columns[i]->kind, file, {}, {}};
    for (const BlockOffset& offset : offsets) column.blocks.push_back(BlockRef{offset.offset, offset.lanes});
    manifest.columns.push_back(std::move(column));
  }
  write_bytes(directory + "/" + MANIFEST_FILE_NAME, encode_manifest(manifest));
  return manifest;
}

inline std::string error_text(const EngineError& error) { return error.to_string(); }

// Whether anything (a file, a folder, a dangling link) is at the path.
inline bool path_exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace tarvik::testing
