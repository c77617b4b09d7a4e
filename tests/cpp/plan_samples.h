// Small plans for the schema, constructor, text, builder, optimiser and lowering tests: scans over a
// named field list, the field lists they share, and one-line builders of the plain nodes over them.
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

// The key-and-value fields of the join and filter plans.
inline const Schema KX = schema_of({{"k", Kind::Int}, {"x", Kind::Float}});
inline const Schema KXS = schema_of({{"k", Kind::Int}, {"x", Kind::Float}, {"s", Kind::Str}});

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

inline PlanPtr boxed(Plan plan) { return box_plan(std::move(plan)); }
inline Plan filter(Plan input, Expr predicate) { return Plan::Filter{boxed(std::move(input)), std::move(predicate)}; }
inline Plan select(Plan input, ExprList exprs) { return Plan::Select{boxed(std::move(input)), std::move(exprs)}; }
inline Plan with(Plan input, ExprList exprs) { return Plan::With{boxed(std::move(input)), std::move(exprs)}; }
inline Plan slice(Plan input, uint64_t offset, uint64_t length) {
  return Plan::Slice{boxed(std::move(input)), offset, length};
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
