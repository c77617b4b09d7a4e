// Parquet files: the schema a Parquet scan offers, read from the footer when the scan is built.
#pragma once

#include <string_view>

#include "error.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view PARQUET_NOT_BUILT_MESSAGE = "Parquet reading is not built yet";

// The schema of the file's footer (of the first file of a directory). The reader is not built yet:
// every path fails with PARQUET_NOT_BUILT_MESSAGE.
Result<Schema> read_parquet_schema(std::string_view path);

}  // namespace tarvik
