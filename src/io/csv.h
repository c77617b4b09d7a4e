// CSV files: the schema a CSV scan offers, read when the scan is built so that every later plan
// step can be checked against it.
#pragma once

#include <string_view>

#include "error.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view CSV_NOT_BUILT_MESSAGE = "CSV reading is not built yet";

// The file's columns: header or default names, inferred kinds, then the overrides of `options`.
// The reader is not built yet: every path fails with CSV_NOT_BUILT_MESSAGE.
Result<Schema> infer_csv_schema(std::string_view path, const CsvOptions& options);

}  // namespace tarvik
