// Parquet paths: the file set a path names (one file, or the ".parquet" files of a directory tree
// in byte order of their paths) and the schema planning reads from the footer of its first file.
// Called by scan_parquet's planning, on the caller's thread; nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "io/parquet_meta.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view PARQUET_FILE_SUFFIX = ".parquet";
inline constexpr std::string_view MSG_NO_PARQUET_FILES = "{}: no columnar files found";
inline constexpr std::string_view MSG_DIRECTORY_LOOP = "{}: directory reached twice in the file set";
inline constexpr std::string_view MSG_DIRECTORIES_TOO_DEEP = "{}: directories nested too deep";

// Directories below a Parquet path are walked at most this deep.
inline constexpr size_t MAX_PARQUET_DIRECTORY_DEPTH = 256;

// The sorted member paths of the path's file set. Symbolic links are followed; a directory met a
// second time (a link cycle, or two links to one directory) fails rather than reading it twice.
// An "http://" path is a local path here: nothing is fetched.
Result<std::vector<std::string>> list_parquet_files(std::string_view path);

// The schema of the first file of the path's file set.
Result<Schema> read_parquet_schema(std::string_view path);

Schema columns_to_schema(const std::vector<ParquetColumn>& columns);

}  // namespace tarvik
