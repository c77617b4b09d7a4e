/*
 * Turns a path into a sorted list of member files and reads a schema from the first of them. The
 * walk is iterative: list_parquet_files pops directories off a stack, and list_directory adds
 * matching files to the members and pushes subdirectories back. Both share a set of device and
 * inode pairs, seeded with the root, so a link back to the root is caught too. The first error
 * ends the walk and drops the members gathered so far.
 */
#include "io/parquet.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <set>
#include <utility>

#include "io/object_fetch.h"
#include "utf8.h"

namespace tarvik {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
EngineError parquet_os_error() { return EngineError::io(IoError::last_os_error()); }

std::string join_path(const std::string& directory, const char* name) {
  std::string joined = directory;
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

bool is_parquet_name(std::string_view path) {
  return path.size() >= PARQUET_FILE_SUFFIX.size() &&
         path.substr(path.size() - PARQUET_FILE_SUFFIX.size()) == PARQUET_FILE_SUFFIX;
}

using DirectoryId = std::pair<dev_t, ino_t>;

struct PendingDirectory {
  std::string path;
  size_t depth;
};

// Lists one directory: members are appended, subdirectories pushed onto the walk's stack.
Result<void> list_directory(const PendingDirectory& directory, std::vector<PendingDirectory>& stack,
                            std::set<DirectoryId>& entered, std::vector<std::string>& members) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.path.c_str()), ::closedir);
  if (listing == nullptr) return parquet_os_error();
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return parquet_os_error();
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join_path(directory.path, entry->d_name);
    std::string text = lossy_utf8(path);
    struct stat status;
    // An entry whose stat fails still gets the name test, so a dangling link ending in the suffix
    // is listed.
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      if (!entered.insert({status.st_dev, status.st_ino}).second)
        return EngineError::format(fill_message(MSG_DIRECTORY_LOOP, {text}));
      // The root has depth 0: files in a directory at depth 256 are listed, but a subdirectory
      // there fails.
      if (directory.depth + 1 > MAX_PARQUET_DIRECTORY_DEPTH)
        return EngineError::format(fill_message(MSG_DIRECTORIES_TOO_DEEP, {text}));
      stack.push_back({std::move(path), directory.depth + 1});
    } else if (is_parquet_name(text)) {
      members.push_back(std::move(text));
    }
  }
}

}  // namespace

Result<std::vector<std::string>> list_parquet_files(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  const std::string root(path);
  struct stat status;
  if (::stat(root.c_str(), &status) != 0) return parquet_os_error();
  if (S_ISREG(status.st_mode)) return std::vector<std::string>{root};
  std::vector<std::string> members;
  std::set<DirectoryId> entered{{status.st_dev, status.st_ino}};
  std::vector<PendingDirectory> stack{{root, 0}};
  while (!stack.empty()) {
    // Moved out before the pop, because list_directory pushes onto this stack and a reference into
    // it could dangle.
    const PendingDirectory directory = std::move(stack.back());
    stack.pop_back();
    Result<void> listed = list_directory(directory, stack, entered, members);
    if (!listed) return std::move(listed).error();
  }
  // readdir order is arbitrary; sorting fixes which file supplies the schema. "d/a-1.parquet"
  // precedes "d/a/0.parquet", as '-' is below '/'.
  std::stable_sort(members.begin(), members.end());
  if (members.empty()) return EngineError::format(fill_message(MSG_NO_PARQUET_FILES, {root}));
  return members;
}

Schema columns_to_schema(const std::vector<ParquetColumn>& columns) {
  Schema schema;
  schema.reserve(columns.size());
  for (const ParquetColumn& column : columns) schema.push_back(Field{column.name, column.kind});
  return schema;
}

Result<Schema> read_parquet_schema(std::string_view path) {
  Result<std::vector<std::string>> files = list_parquet_files(path);
  if (!files) return std::move(files).error();
  Result<MappedFile> mapped = map_local_file(files->front());
  if (!mapped) return std::move(mapped).error();
  Result<ParquetFileMeta> meta = read_parquet_footer({mapped->address, static_cast<size_t>(mapped->length)});
  // Unmapped before the check so that both outcomes release the file; the metadata used below must
  // not point into the mapping.
  unmap_file(*mapped);
  if (!meta) return std::move(meta).error();
  return columns_to_schema(meta->columns);
}

}  // namespace tarvik
