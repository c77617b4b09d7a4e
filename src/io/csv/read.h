// The whole-file CSV read: a CSV scan read into one resident table, for plan shapes that need a
// table rather than a stream of morsels. Large files are cut into line-aligned chunks parsed on
// scoped threads; any failure there sends the read to a serial parse of the whole file, so an
// error always names the first bad record of the file with its true line number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "plan/plan.h"

namespace tarvik {

// Data before a parallel attempt, the least data per chunk, and the most chunks per worker.
inline constexpr uint64_t CSV_PARALLEL_MIN_BYTES = 4ULL << 20;
inline constexpr uint64_t CSV_CHUNK_MIN_BYTES = 1ULL << 20;
inline constexpr uint64_t CSV_CHUNKS_PER_WORKER = 4;

// The sizes from which a CSV file is worked on by several workers: its data parsed in line-aligned
// chunks, and its records counted in spans of `count_span_bytes`. The process keeps one set; the
// fuzz targets lower them to reach those routes with small files.
struct CsvParallelSizes {
  uint64_t parse_bytes = CSV_PARALLEL_MIN_BYTES;
  uint64_t count_bytes = 16ULL << 20;
  uint64_t count_span_bytes = 4ULL << 20;
};
CsvParallelSizes& csv_parallel_sizes();

// One line-aligned range [start, end) of the data region.
struct CsvChunk {
  uint64_t start = 0;
  uint64_t end = 0;
  bool ends_file = false;
};

// The chunks of a parallel attempt over a data region for `workers` workers; boundaries sit just
// after a line feed at or after each even target.
std::vector<CsvChunk> plan_csv_chunks(std::string_view data, uint64_t workers);

// The table of the projected fields (indices into `fields`, in any order and with repeats), in
// file order, each once; at most `row_limit` records when one is given.
Result<CellRef> read_csv_parallel(std::string_view path, const CsvOptions& options, const Schema& fields,
                                  std::span<const uint64_t> projection, std::optional<uint64_t> row_limit);

// "expected {} fields, found {}" at line 1.
EngineError csv_header_mismatch_error(uint64_t schema_fields, uint64_t header_fields);

// The names of the projected fields, in projection order.
std::vector<std::string_view> projected_field_names(std::span<const uint64_t> projection, const Schema& fields);

// A finished column with its blocks re-encoded for storage, block by block on scoped threads when
// there are several blocks and workers.
CellRef encode_csv_column(CellRef column);

}  // namespace tarvik
