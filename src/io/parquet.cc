#include "io/parquet.h"

namespace tarvik {

Result<Schema> read_parquet_schema(std::string_view path) {
  return EngineError::message(std::string(PARQUET_NOT_BUILT_MESSAGE));
}

}  // namespace tarvik
