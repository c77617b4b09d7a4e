// CSV field parsing: records turned into typed columns against the schema inference fixed. A value
// that does not match its column's kind is a csv error at its line, never a null; an empty field is
// a null in every kind. The whole-file read and the pipeline source call parse_csv_chunk on
// record-aligned ranges of one mapping, each call with builders of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "builder.h"
#include "error.h"
#include "io/csv/records.h"
#include "plan/plan.h"

namespace tarvik {

// A field-map entry of a field that no output column reads.
inline constexpr uint64_t CSV_UNREAD_FIELD = UINT64_MAX;

inline constexpr std::string_view CSV_INVALID_INT = "invalid i64 value {}";
inline constexpr std::string_view CSV_INVALID_FLOAT = "invalid f64 value {}";
inline constexpr std::string_view CSV_INVALID_BOOL = "invalid bool value {}";
inline constexpr std::string_view CSV_INVALID_DATE = "invalid date value {}";
inline constexpr std::string_view CSV_INVALID_TIMESTAMP = "invalid timestamp value {}";
inline constexpr std::string_view CSV_INVALID_TIME = "invalid time value {}";

// The builder of one output column: an Int builder carrying Int, Date, Timestamp or Time, or the
// Float, Bool or Str builder.
struct CsvColumnBuilder {
  Kind kind = Kind::Str;
  ColumnBuilder builder;
};

// "type mismatch" for the kind Table, which no CSV column has. The builder sets aside room for
// `expected_records` values (at most one block), so a file of many columns and few records costs
// memory in proportion to what it holds.
Result<CsvColumnBuilder> new_csv_column_builder(Kind kind, uint64_t expected_records = BLOCK_LANES);

// The records `bytes` can hold by its line feeds, counted up to one block.
uint64_t csv_records_upto_block(std::string_view bytes);
// Appends the field's value, or a null for an empty field; a value its kind refuses is an error.
Result<void> push_csv_field(CsvColumnBuilder& builder, const CsvField& field, uint64_t line, std::string& scratch);
CellRef finish_csv_column_builder(CsvColumnBuilder&& builder);

// For each schema field, the output column it feeds or CSV_UNREAD_FIELD; `projection` names each
// field at most once.
std::vector<uint64_t> csv_field_map(uint64_t field_count, std::span<const uint64_t> projection);

// Splits one record, checks its field count and pushes the fields the map sends to a builder.
Result<void> parse_csv_record(std::string_view line_bytes, uint64_t line, uint8_t delimiter, uint64_t field_count,
                              std::span<const uint64_t> field_map, std::span<CsvColumnBuilder> builders,
                              CsvScratch& scratch);

// The projected columns of the records of `bytes`, which starts at a record; the first line is
// `first_line`. A final empty line is a record unless `ends_file` is set. A caller that counted the
// records already gives `records`, which sizes the builders.
Result<std::vector<CellRef>> parse_csv_chunk(std::string_view bytes, bool ends_file, uint64_t first_line,
                                             uint8_t delimiter, const Schema& fields,
                                             std::span<const uint64_t> projection, std::span<const uint64_t> field_map,
                                             std::optional<uint64_t> records = std::nullopt);

}  // namespace tarvik
