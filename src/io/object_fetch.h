// Opening stored files: a local path is mapped whole, read-only; an "http://" URL is fetched once
// into the per-user object cache and its cached copy is mapped. Used by the native table reader,
// the column caches and every other reader of stored files.
//
// The fetch is plain, unauthenticated HTTP/1.1: anyone on the path to the server can change what
// is stored, and a cached copy is never checked against the server again. Every fetched byte is
// treated as hostile by the readers behind it. The cache lives in "tarvik-objects-{uid}" under the
// temporary directory ($TMPDIR, else "/tmp"), made private (mode 0700) on first use; a directory
// of that name that is not a private directory of this user is refused. Cache files are named by
// a SHA-256 of the URL, so no URL chooses where its bytes land.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tarvik {

// A private, read-only mapping of a whole file; never empty. The caller unmaps it (unmap_file) or
// registers it with the mapping registry, which then unmaps it.
struct MappedFile {
  const uint8_t* address;
  uint64_t length;
};

// Maps the file of a local path, or of an http:// URL's cached copy (fetched first when absent).
Result<MappedFile> map_object_file(std::string_view path);
// Maps the file of a local path, whatever it looks like: nothing is fetched.
Result<MappedFile> map_local_file(std::string_view path);
// The io error of a path holding a NUL byte, which no system call can name.
EngineError nul_in_path_error();
void unmap_file(const MappedFile& file) noexcept;

// The local path to read: a local path unchanged, a URL's cache path (fetched when not cached).
Result<std::string> fetch_object(std::string_view path);

// Without network access: a local path unchanged, a URL's cache path when a copy is cached, or
// nothing.
std::optional<std::string> object_cache_name(std::string_view path);

// "{TMPDIR or /tmp}/tarvik-objects-{uid}"; not created here.
std::string object_cache_dir();

// Trims the cache directory to its budget, oldest files first, never removing `keep` (the object
// just fetched). Reports nothing.
void evict_object_cache(const std::string& keep = {});

// One file of the cache: modification time, size and path.
struct CacheFileRecord {
  int64_t seconds;
  int64_t nanoseconds;
  uint64_t size;
  std::string path;
};
// Appends a record for every regular file below the directory, walking subdirectories without
// following symbolic links (a link is a file of the cache, removed like one).
void collect_cache_files(const std::string& directory, std::vector<CacheFileRecord>& records);

// Removes files oldest first (equal times in walk order) while their total is above the budget,
// skipping `keep`; failed removals are ignored.
void trim_cache_files(std::vector<CacheFileRecord> records, uint64_t budget, const std::string& keep);

// The cache's budget for a file system with `available_bytes` free for unprivileged users (none
// when it cannot be measured): a quarter of it, at most 64 GiB.
uint64_t object_cache_budget(std::optional<uint64_t> available_bytes);

// Whether 14 bytes spell Content-Length in any ASCII case.
bool is_content_length_name(std::string_view name);
// "object fetch {url}: no content length".
EngineError object_fetch_length_error(std::string_view url);

// Whether an http:// URL is one this system fetches: an authority and a path, no byte below 0x21
// or 0x7F, no "." or ".." path segment.
bool is_fetchable_url(std::string_view url);

// The hex SHA-256 of the bytes; names cache files.
std::string sha256_hex(std::string_view bytes);

// Writes every byte to the descriptor: a write interrupted by a signal is repeated, a short one
// continues with the rest, and a write of 0 bytes fails with "failed to write whole buffer".
// `write` stands for write(2).
using WriteCall = ssize_t (*)(int, const void*, size_t);
Result<void> write_all_bytes(int fd, std::span<const uint8_t> bytes, WriteCall write = ::write);

// write_all_bytes, then syncs the file (repeating on EINTR).
Result<void> write_whole_file(int fd, std::span<const uint8_t> bytes);

}  // namespace tarvik
