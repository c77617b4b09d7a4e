// Fuzz target of whole stored tables: the input is a small archive of files (a name and the bytes
// of each, see below) unpacked into a fresh directory, which then goes through read_native, or
// through the scan a user's scan_native builds (a table, or a dataset of segment tables), with a
// filter on its first column now and then. That covers the manifest, the column files, the block
// index, the sketches, the dataset manifest and the segment scans together. An accepted table is
// read whole.
//
// Archive: a mode byte, then entries of a 16-bit name length, the name, a 16-bit length and the
// bytes (see FuzzInput::piece). A name may hold one '/' (a file of a segment directory); other
// names with '/' and the names "." and ".." are skipped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "dataset.h"
#include "fuzz_common.h"
#include "io/native.h"
#include "plan/build.h"
#include "plan/builders.h"
#include "query/collect.h"

namespace tarvik {
namespace {

bool safe_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void unpack(FuzzInput& input, const std::filesystem::path& directory) {
  for (int entry = 0; entry < 64; ++entry) {
    const std::string_view name = input.piece(64);
    if (name.empty()) break;
    const std::string_view bytes = input.piece();
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) {
      if (safe_component(name)) write_fuzz_file(directory / name, bytes);
      continue;
    }
    const std::string_view parent = name.substr(0, slash);
    const std::string_view file = name.substr(slash + 1);
    if (!safe_component(parent) || !safe_component(file)) continue;
    std::error_code error;
    std::filesystem::create_directory(directory / parent, error);
    if (!error) write_fuzz_file(directory / parent / file, bytes);
  }
}

}  // namespace
}  // namespace tarvik

std::string fuzz_last_outcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik;
  use_fuzz_workers(4);
  FuzzInput input(data, size);
  const uint8_t mode = input.byte();
  const std::filesystem::path directory = fresh_fuzz_dir("table");
  unpack(input, directory);
  Result<CellRef> table = EngineError::cancelled();
  if (mode % 2 == 0) {
    table = read_native(directory.string());
  } else {
    Result<Plan> scan = open_native_scan(directory.string());
    if (!scan) {
      table = std::move(scan).error();
    } else if (mode % 4 == 3 && !std::get<Plan::Scan>(scan->node).schema.empty()) {
      // A filter that a stored block's statistics may answer, or the segments' key ranges.
      Expr keep = build_is_not_null_expr(Expr(Expr::Col{std::get<Plan::Scan>(scan->node).schema.front().name}));
      table = collect_plan(build_filter_plan(std::move(scan), std::move(keep)));
    } else {
      table = collect_plan(LazyPlan(std::move(scan).value()));
    }
  }
  std::filesystem::remove_all(directory);
  fuzz_last_outcome = outcome_of(table, "accepted");
  return 0;
}
