/*
 * Returns one fixed error for any arguments, without opening the file.
 */
#include "io/csv.h"

namespace tarvik {

Result<Schema> infer_csv_schema(std::string_view path, const CsvOptions& options) {
  return EngineError::message(std::string(CSV_NOT_BUILT_MESSAGE));
}

}  // namespace tarvik
