// Small plans for the schema, constructor, text and builder tests: scans over a named field list.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "plan/plan.h"

namespace tarvik::samples {

inline Schema schema_of(std::initializer_list<std::pair<const char*, Kind>> fields) {
  Schema schema;
  for (const auto& [name, kind] : fields) schema.push_back({name, kind});
  return schema;
}

// A native-table scan offering `schema`.
inline Plan scan_of(const Schema& schema, std::string path = "/data/t") {
  return make_scan(ScanSource{ScanSource::Native{std::move(path), schema}}, schema);
}

template <class... E>
ExprList expr_list(E&&... items) {
  ExprList list;
  (list.push_back(std::forward<E>(items)), ...);
  return list;
}

inline std::string field_list(const Schema& schema) {
  std::string out;
  for (const Field& field : schema) {
    if (!out.empty()) out += ", ";
    out += field.name + ":" + std::string(kind_name(field.kind));
  }
  return out;
}

}  // namespace tarvik::samples
