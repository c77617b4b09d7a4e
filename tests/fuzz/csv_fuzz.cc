// Fuzz target of the CSV reader: the input's first bytes pick the reader's options, the rest is
// the file. Now and then the file's records are repeated past the size at which the reader parses
// line-aligned chunks and counts records on several threads, so that both parses, and the fall
// back from the parallel one to the serial one, see the same bytes; those sizes are lowered to
// LARGE_BYTES, which keeps a large input cheap enough for the runs' time limit under the
// sanitizers. The file goes through the scan a user's read_csv builds (schema inference, then the
// query), and an accepted table is read whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "io/csv/read.h"
#include "query/collect.h"

std::string fuzz_last_outcome;

namespace {
constexpr uint64_t LARGE_BYTES = 64 << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik;
  use_fuzz_workers(4);
  static const bool lowered = (csv_parallel_sizes() = {LARGE_BYTES, LARGE_BYTES, LARGE_BYTES / 4}, true);
  (void)lowered;
  FuzzInput input(data, size);
  const uint8_t options_byte = input.byte();
  CsvOptions options;
  constexpr uint8_t DELIMITERS[] = {',', ';', '\t', '|'};
  options.delimiter = DELIMITERS[options_byte % 4];
  options.has_header = (options_byte & 4) == 0;
  options.infer_rows = (options_byte & 8) ? 1 + input.below(8) : 1024;
  const bool large = (options_byte & 0xF0) == 0xF0;
  std::string file(input.rest());
  if (large && !file.empty()) {
    // The header line once, then the records again and again past the parallel threshold.
    const size_t header_end = options.has_header ? file.find('\n') : std::string::npos;
    const std::string header = header_end == std::string::npos ? std::string() : file.substr(0, header_end + 1);
    std::string records = header_end == std::string::npos ? file : file.substr(header_end + 1);
    if (records.empty()) records = "\n";
    if (records.back() != '\n') records.push_back('\n');
    std::string grown = options.has_header ? header : std::string();
    grown.reserve(LARGE_BYTES + records.size() + header.size());
    while (grown.size() <= LARGE_BYTES) grown += records;
    file = std::move(grown);
  }
  const std::string path = (fuzz_scratch_dir() / "input.csv").string();
  write_fuzz_file(path, file);
  Result<CellRef> table = collect_plan(build_csv_scan_plan(path, options));
  fuzz_last_outcome = outcome_of(table, "accepted");
  return 0;
}
