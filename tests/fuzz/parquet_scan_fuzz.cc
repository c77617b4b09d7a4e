// Fuzz target of Parquet files met through a path: the input is an archive of files (as in
// native_dir_fuzz: 16-bit length, name, 16-bit length, bytes), each written as "<name>.parquet"
// into a fresh directory, which then goes through read_parquet (every file of the set), or
// through the scan a user's scan_parquet builds over one file or the set, with a filter now and
// then that the row groups' statistics and dictionaries may answer. An accepted table is read
// whole. Its seeds are the built-in file alone and twice over, in every mode.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_common.h"
#include "io/parquet_read.h"
#include "parquet_sample.h"
#include "plan/build.h"
#include "plan/builders.h"
#include "query/collect.h"

std::string fuzz_last_outcome;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tarvik;
  const testing::ParquetBytes sample = parquet_sample_file();
  const std::string_view file(reinterpret_cast<const char*>(sample.data()), sample.size());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  for (uint8_t mode = 0; mode < 4; ++mode) {
    for (int files = 1; files <= 2; ++files) {
      std::vector<uint8_t> archive = {mode};
      for (int index = 0; index < files; ++index) {
        put_piece(archive, std::string(1, static_cast<char>('a' + index)));
        put_piece(archive, file);
      }
      seeds.emplace_back("sample-" + std::to_string(mode) + "-" + std::to_string(files), std::move(archive));
    }
  }
  write_fuzz_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik;
  use_fuzz_workers(4);
  FuzzInput input(data, size);
  const uint8_t mode = input.byte();
  const std::filesystem::path directory = fresh_fuzz_dir("set");
  std::string first;
  for (int entry = 0; entry < 16; ++entry) {
    std::string name(input.piece(32));
    if (name.empty()) break;
    for (char& c : name) {
      if (c == '/' || c == '\0') c = '_';
    }
    const std::filesystem::path path = directory / (name + ".parquet");
    write_fuzz_file(path, input.piece());
    if (first.empty()) first = path.string();
  }
  Result<CellRef> table = EngineError::cancelled();
  if (mode % 4 == 0) {
    table = read_parquet_table(directory.string());
  } else {
    LazyPlan scan = build_parquet_scan_plan(mode % 4 == 1 && !first.empty() ? first : directory.string());
    if (scan && mode % 4 == 3 && !std::get<Plan::Scan>(scan->node).schema.empty()) {
      const Field& field = std::get<Plan::Scan>(scan->node).schema.front();
      Expr keep = build_is_not_null_expr(Expr(Expr::Col{field.name}));
      scan = build_filter_plan(std::move(scan), std::move(keep));
    }
    table = collect_plan(std::move(scan));
  }
  std::filesystem::remove_all(directory);
  fuzz_last_outcome = outcome_of(table, "accepted");
  return 0;
}
