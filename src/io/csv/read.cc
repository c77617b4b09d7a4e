/*
 * Reads a CSV file into one table of the projected columns. The mapping, the normalised projection
 * and the field map are set up once; the data is then either cut at line feeds and parsed in
 * chunks on several workers, or parsed record by record. The parallel way gives up without an
 * error and the serial way starts again on the same bytes, so a parse error reaches the caller
 * with its true line number. Columns stay in projection order throughout, so names, builders and
 * chunk parts match by position.
 */
#include "io/csv/read.h"

#include <algorithm>
#include <cstring>

#include "encode_block.h"
#include "exec/parallel.h"
#include "io/csv/parse.h"
#include "io/csv/records.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "runtime.h"

namespace tarvik {

namespace {

// What every read path shares: the mapping, where the data starts, the normalised projection.
struct CsvReadInputs {
  CsvMapping mapping;
  // A view into `mapping`, so it is valid only while the mapping is held.
  std::string_view data;
  uint64_t first_line = 1;
  // Ascending and without duplicates; output column i reads schema field projection[i].
  std::vector<uint64_t> projection;
  // The inverse of `projection`: with 4 fields and projection {1, 3} it holds {unread, 0, unread,
  // 1}.
  std::vector<uint64_t> field_map;
};

Result<CellRef> build_table(std::span<const uint64_t> projection, const Schema& fields, std::vector<CellRef> columns) {
  KernelResult<CellRef> table = table_from_columns(projected_field_names(projection, fields), std::move(columns));
  if (!table) return EngineError(table.error());
  return std::move(table).value();
}

// Every chunk parsed on its own; nothing when any chunk or any concatenation failed.
std::optional<std::vector<CellRef>> parse_in_parallel(const CsvReadInputs& inputs, uint8_t delimiter,
                                                      const Schema& fields, uint64_t workers) {
  const std::vector<CsvChunk> chunks = plan_csv_chunks(inputs.data, workers);
  const auto parse_chunk = [&](const CsvChunk& chunk) -> Result<std::optional<std::vector<CellRef>>> {
    // The line number is never reported: a failed chunk sends the read to the serial parse.
    Result<std::vector<CellRef>> columns =
        parse_csv_chunk(inputs.data.substr(chunk.start, chunk.end - chunk.start), chunk.ends_file, inputs.first_line,
                        delimiter, fields, inputs.projection, inputs.field_map);
    // The failure becomes a successful empty answer, so the error and its inexact line number stop
    // here; the joining loop below turns it into nothing.
    if (!columns) return std::optional<std::vector<CellRef>>();
    return std::optional<std::vector<CellRef>>(std::move(columns).value());
  };
  auto parsed = scoped_try_map(chunks, workers, parse_chunk);
  if (!parsed) return std::nullopt;
  std::vector<CellRef> columns;
  for (size_t output = 0; output < inputs.projection.size(); ++output) {
    std::vector<CellRef> parts;
    for (const std::optional<std::vector<CellRef>>& chunk : *parsed) {
      if (!chunk) return std::nullopt;
      // Parts are gathered in chunk order, which keeps the rows in file order.
      parts.push_back((*chunk)[output]);
    }
    KernelResult<CellRef> joined = concat_columns(std::move(parts));
    if (!joined) return std::nullopt;
    columns.push_back(std::move(joined).value());
  }
  return columns;
}

// Parses the data region's lines as the line rule yields them, at most `limit` records.
Result<std::vector<CellRef>> parse_serially(const CsvReadInputs& inputs, uint8_t delimiter, const Schema& fields,
                                            std::optional<uint64_t> limit) {
  std::vector<CsvColumnBuilder> builders;
  const uint64_t expected = inputs.projection.empty() ? 0 : csv_records_upto_block(inputs.data);
  for (uint64_t field : inputs.projection) {
    Result<CsvColumnBuilder> builder = new_csv_column_builder(fields[field].kind, expected);
    if (!builder) return std::move(builder).error();
    builders.push_back(std::move(builder).value());
  }
  CsvScratch scratch;
  CsvLines lines(inputs.data, 0);
  uint64_t records = 0;
  uint64_t line = inputs.first_line;
  // The limit is tested before a line is taken, so a limit of 0 parses nothing and a bad record
  // past the limit raises no error.
  while (!limit || records < *limit) {
    const std::optional<std::string_view> record = lines.next();
    if (!record) break;
    // With an empty projection there are no builders, yet each record is still split and its field
    // count checked.
    Result<void> parsed = parse_csv_record(*record, line, delimiter, fields.size(), inputs.field_map, builders, scratch);
    if (!parsed) return std::move(parsed).error();
    ++records;
    ++line;
  }
  std::vector<CellRef> columns;
  for (CsvColumnBuilder& builder : builders) {
    columns.push_back(encode_csv_column(finish_csv_column_builder(std::move(builder))));
  }
  return columns;
}

}  // namespace

// One instance for the whole process, handed out by mutable reference: a changed size applies to
// later reads.
CsvParallelSizes& csv_parallel_sizes() {
  static CsvParallelSizes sizes;
  return sizes;
}

// Cuts the data just after line feeds, so each chunk starts at a record. For "aa\nbb\ncc\n" (9
// bytes) and a count of 2, the step is 4, the first line feed from byte 4 is at 5, and the chunks
// are [0, 6) and [6, 9).
std::vector<CsvChunk> plan_csv_chunks(std::string_view data, uint64_t workers) {
  const uint64_t size = data.size();
  const uint64_t count = std::max<uint64_t>(std::min(size / CSV_CHUNK_MIN_BYTES, CSV_CHUNKS_PER_WORKER * workers), 2);
  const uint64_t step = size / count;
  std::vector<uint64_t> boundaries = {0};
  for (uint64_t index = 1; index < count; ++index) {
    const uint64_t target = index * step;
    // A long line can push the last boundary past this target; skipping it keeps the boundaries
    // strictly rising. It also covers data so short that the step is 0.
    if (target <= boundaries.back()) continue;
    const auto* feed = static_cast<const char*>(std::memchr(data.data() + target, '\n', size - target));
    if (feed == nullptr) break;
    const uint64_t boundary = static_cast<uint64_t>(feed - data.data()) + 1;
    // The line feed found is the last byte, and a cut after it would leave an empty chunk.
    if (boundary >= size) break;
    boundaries.push_back(boundary);
  }
  boundaries.push_back(size);
  std::vector<CsvChunk> chunks;
  for (size_t index = 0; index + 1 < boundaries.size(); ++index) {
    // Only the last chunk ends the file; in the others a final empty line counts as a record.
    chunks.push_back(CsvChunk{boundaries[index], boundaries[index + 1], index + 2 == boundaries.size()});
  }
  return chunks;
}

EngineError csv_header_mismatch_error(uint64_t schema_fields, uint64_t header_fields) {
  return csv_field_count_error(schema_fields, header_fields, 1);
}

// The views borrow the names held by `fields`, which must outlive them, and every index must
// already be within the schema.
std::vector<std::string_view> projected_field_names(std::span<const uint64_t> projection, const Schema& fields) {
  std::vector<std::string_view> names;
  for (uint64_t field : projection) names.push_back(fields[field].name);
  return names;
}

CellRef encode_csv_column(CellRef column) {
  if (column->encoding != Encoding::Directory) {
    CellRef encoded = encode_block(column.get());
    // An empty answer from encode_block means the block stays as it is.
    return encoded ? std::move(encoded) : std::move(column);
  }
  const std::span<Cell* const> children = directory_children(column.get());
  std::vector<const Cell*> blocks(children.begin(), children.end());
  const uint64_t workers = effective_worker_count();
  const auto encode = [](const Cell* block) { return encode_block(block); };
  BlockVector<CellRef> encoded = workers >= 2 && blocks.size() >= 2 ? scoped_map(blocks, workers, encode)
                                                                     : scoped_map(blocks, 1, encode);
  if (std::none_of(encoded.begin(), encoded.end(), [](const CellRef& cell) { return bool(cell); })) return column;
  std::vector<Cell*> cells;
  cells.reserve(encoded.size());
  for (size_t index = 0; index < encoded.size(); ++index) {
    // Each entry carries a reference of its own: an encoded block gives up the one it held, while
    // an unchanged child gains one because `column` still holds the old directory.
    cells.push_back(encoded[index] ? encoded[index].detach() : retain_cell(children[index]));
  }
  return CellRef::adopt(make_directory(column->kind, cells, column->lanes, (column->attrs & HAS_NULLS) != 0));
}

Result<CellRef> read_csv_parallel(std::string_view path, const CsvOptions& options, const Schema& fields,
                                  std::span<const uint64_t> projection, std::optional<uint64_t> row_limit) {
  Result<CsvMapping> mapped = map_csv_file(path);
  if (!mapped) return std::move(mapped).error();
  CsvReadInputs inputs;
  inputs.mapping = std::move(mapped).value();
  inputs.projection.assign(projection.begin(), projection.end());
  // Output columns therefore follow schema order, not the caller's: {3, 1, 3} becomes {1, 3}.
  std::sort(inputs.projection.begin(), inputs.projection.end());
  inputs.projection.erase(std::unique(inputs.projection.begin(), inputs.projection.end()), inputs.projection.end());
  // After the sort the last index is the largest, so this one test covers all. It must come before
  // csv_field_map, which stops on an index out of range.
  if (!inputs.projection.empty() && inputs.projection.back() >= fields.size()) return EngineError::shape();
  inputs.field_map = csv_field_map(fields.size(), inputs.projection);
  for (uint64_t field : inputs.projection) {
    if (fields[field].kind == Kind::Table) return EngineError::type();
  }

  const std::string_view bytes = inputs.mapping.bytes();
  inputs.data = bytes;
  if (options.has_header) {
    const auto* feed = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const uint64_t first_feed = feed == nullptr ? bytes.size() : static_cast<uint64_t>(feed - bytes.data());
    uint64_t header_end = first_feed;
    if (header_end > 0 && bytes[header_end - 1] == '\r') --header_end;
    std::vector<CsvField> header;
    Result<void> split = split_csv_record(bytes.substr(0, header_end), options.delimiter, 1, header);
    if (!split) return std::move(split).error();
    // Only the number of header fields is compared, not their names.
    if (header.size() != fields.size()) return csv_header_mismatch_error(fields.size(), header.size());
    // Without a line feed first_feed + 1 is one past the size, which substr would refuse; the
    // clamp gives empty data instead.
    inputs.data = bytes.substr(std::min<uint64_t>(first_feed + 1, bytes.size()));
    inputs.first_line = 2;
  }

  const uint64_t workers = effective_worker_count();
  // A row limit needs the serial parse, which can stop early.
  if (!row_limit && !inputs.projection.empty() && inputs.data.size() >= csv_parallel_sizes().parse_bytes &&
      workers >= 2) {
    std::optional<std::vector<CellRef>> columns = parse_in_parallel(inputs, options.delimiter, fields, workers);
    if (columns) return build_table(inputs.projection, fields, std::move(*columns));
  }
  Result<std::vector<CellRef>> columns = parse_serially(inputs, options.delimiter, fields, row_limit);
  if (!columns) return std::move(columns).error();
  return build_table(inputs.projection, fields, std::move(columns).value());
}

}  // namespace tarvik
