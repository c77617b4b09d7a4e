/*
 * Loads a dataset manifest into a DatasetManifest. parse_dataset_manifest reads the file of a
 * local directory into memory and hands the bytes to parse_dataset_manifest_bytes, which checks
 * magic and version itself and walks the rest with a ManifestCursor: key column, columns, then
 * segments. The fields carry no offsets, so they can only be read in that order, and the first one
 * that fails ends the parse with an error and no partial manifest.
 */
#include "io/dataset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/native.h"

namespace tarvik {

namespace {

constexpr const char* MSG_TRUNCATED = "dataset manifest truncated";
constexpr const char* MSG_BAD_MAGIC = "bad dataset manifest magic";
constexpr const char* MSG_BAD_VERSION = "unsupported dataset format version";
constexpr const char* MSG_UNKNOWN_KIND = "unknown kind code {}";
constexpr const char* MSG_DIR_ESCAPES = "segment dir escapes the dataset directory";
constexpr const char* MSG_TRAILING = "trailing bytes after dataset manifest";
constexpr const char* MSG_NUL_IN_PATH = "file name contained an unexpected NUL byte";

// Room reserved ahead of the records that prove a count; larger counts grow the lists as read.
constexpr uint64_t RESERVE_COLUMNS = 4096;
constexpr uint64_t RESERVE_SEGMENTS = 1'048'576;

EngineError format_error(std::string message) { return EngineError::format(std::move(message)); }

}  // namespace

Result<DatasetManifest> parse_dataset_manifest_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return format_error(MSG_TRUNCATED);
  // Compared before the version's two bytes are known to be there, so a 9-byte file with a foreign
  // start reports a bad magic, not a truncation.
  if (std::memcmp(bytes.data(), DATASET_MAGIC, 8) != 0) return format_error(MSG_BAD_MAGIC);
  if (bytes.size() < 10) return format_error(MSG_TRUNCATED);
  // Little-endian: the bytes 01 00 give version 1.
  const uint16_t version = static_cast<uint16_t>(bytes[8] | (bytes[9] << 8));
  if (version != DATASET_FORMAT_VERSION) return format_error(MSG_BAD_VERSION);

  // Starts at byte 0 and steps over the ten bytes checked above; that read cannot fail, so its
  // result is dropped.
  ManifestCursor cursor(bytes, MSG_TRUNCATED);
  (void)cursor.read_bytes(10);
  DatasetManifest manifest;
  Result<uint32_t> key_column = cursor.read_u32();
  if (!key_column) return std::move(key_column).error();
  manifest.key_column = *key_column;
  Result<uint32_t> column_count = cursor.read_u32();
  if (!column_count) return std::move(column_count).error();
  manifest.columns.reserve(std::min<uint64_t>(*column_count, RESERVE_COLUMNS));
  for (uint32_t column = 0; column < *column_count; ++column) {
    Result<std::string> name = cursor.read_text("column name");
    if (!name) return std::move(name).error();
    Result<uint8_t> kind = cursor.read_u8();
    if (!kind) return std::move(kind).error();
    if (!is_valid_kind(*kind)) return format_error(fill_message(MSG_UNKNOWN_KIND, {std::to_string(*kind)}));
    Result<uint8_t> shared = cursor.read_u8();
    if (!shared) return std::move(shared).error();
    manifest.columns.push_back(Field{std::move(name).value(), kind_from_byte(*kind)});
    // Any nonzero byte counts as shared. Pushed together with the column, so both lists keep the
    // same indexes.
    manifest.shared_dict.push_back(*shared != 0);
  }

  Result<uint32_t> segment_count = cursor.read_u32();
  if (!segment_count) return std::move(segment_count).error();
  manifest.segments.reserve(std::min<uint64_t>(*segment_count, RESERVE_SEGMENTS));
  for (uint32_t segment = 0; segment < *segment_count; ++segment) {
    Result<std::string> dir = cursor.read_text("segment dir");
    if (!dir) return std::move(dir).error();
    // Refuses ".." anywhere in the name, so "a..b" fails as well as "..".
    if (dir->find('/') != std::string::npos || dir->find("..") != std::string::npos) {
      return format_error(MSG_DIR_ESCAPES);
    }
    uint64_t words[3];
    for (uint64_t& word : words) {
      Result<uint64_t> value = cursor.read_u64();
      if (!value) return std::move(value).error();
      word = *value;
    }
    // The words are in file order: reserved, smallest key, largest key. The casts keep the bits,
    // so a word of all ones is the key -1.
    manifest.segments.push_back(DatasetSegment{std::move(dir).value(), words[0], static_cast<int64_t>(words[1]),
                                               static_cast<int64_t>(words[2])});
  }
  if (cursor.left() != 0) return format_error(MSG_TRAILING);
  return manifest;
}

Result<DatasetManifest> parse_dataset_manifest(std::string_view directory) {
  const std::string path = join_table_path(directory, DATASET_MANIFEST_FILE_NAME);
  // c_str() ends at the first NUL for open, which would then open a shorter path than the one
  // asked for.
  if (path.find('\0') != std::string::npos) return EngineError::io(IoError(IoErrorKind::InvalidInput, MSG_NUL_IN_PATH));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return EngineError::io(IoError::last_os_error());
  std::vector<uint8_t> bytes;
  struct stat status;
  // The size is only a reservation hint: the loop reads until end of file, so a failed fstat
  // changes nothing in the result.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) bytes.reserve(static_cast<size_t>(status.st_size));
  uint8_t chunk[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      EngineError error = EngineError::io(IoError::last_os_error());
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return parse_dataset_manifest_bytes(bytes);
}

}  // namespace tarvik
