// The fifteen functions of the module. The bodies come with the expression builders, the scans
// and the runtime; their signatures and documentation texts are registered here.
#include "lib.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr const char* SET_WORKERS_DOC =
    "Set the engine worker-thread count; 0 restores automatic sizing\n"
    "(one worker per available core).";
constexpr const char* EFFECTIVE_WORKERS_DOC = "The worker count queries will actually run with right now.";
constexpr const char* FROM_ARROW_DOC =
    "Imports an Arrow object (anything implementing the Arrow PyCapsule\n"
    "Interface -- `__arrow_c_stream__` preferred, else\n"
    "`__arrow_c_array__`) into a `DataFrame`, copying every value out of\n"
    "the producer's buffers into fresh tarvik columns.";

TARVIK_BODY_NOT_BUILT_FAST(col)
TARVIK_BODY_NOT_BUILT_FAST(lit)
TARVIK_BODY_NOT_BUILT_FAST(scan_csv)
TARVIK_BODY_NOT_BUILT_FAST(csv_to_native)
TARVIK_BODY_NOT_BUILT_FAST(scan_native)
TARVIK_BODY_NOT_BUILT_FAST(scan_parquet)
TARVIK_BODY_NOT_BUILT_FAST(set_workers)
TARVIK_BODY_NOT_BUILT_NOARGS(effective_workers)
TARVIK_BODY_NOT_BUILT_FAST(corr)
TARVIK_BODY_NOT_BUILT_FAST(if_else)
TARVIK_BODY_NOT_BUILT_FAST(when)
TARVIK_BODY_NOT_BUILT_FAST(coalesce)
TARVIK_BODY_NOT_BUILT_FAST(time_lit)
TARVIK_BODY_NOT_BUILT_FAST(concat)
TARVIK_BODY_NOT_BUILT_FAST(from_arrow)

std::vector<Param> csv_options() {
  return {keyword("delimiter", "\",\""), keyword("has_header", "True"), keyword("infer_rows", "1024"),
          keyword("kind_overrides", "None")};
}

std::vector<Param> with_csv_options(std::vector<Param> leading) {
  for (const Param& option : csv_options()) leading.push_back(option);
  return leading;
}

}  // namespace

PyMethodDef* module_functions() {
  static PyMethodDef* records =
      MethodTable(nullptr)
          .fast<col>("col", {required("name")})
          .fast<lit>("lit", {required("value")})
          .fast<scan_csv>("scan_csv", with_csv_options({required("path")}))
          .fast<csv_to_native>("csv_to_native", with_csv_options({required("src"), required("dst")}))
          .fast<scan_native>("scan_native", {required("path")})
          .fast<scan_parquet>("scan_parquet", {required("path")})
          .fast<set_workers>("set_workers", {required("n")}, SET_WORKERS_DOC)
          .noargs<effective_workers>("effective_workers", EFFECTIVE_WORKERS_DOC)
          .fast<corr>("corr", {required("a"), required("b")})
          .fast<if_else>("if_else", {required("cond"), required("then"), required("otherwise")})
          .fast<when>("when", {required("cond")})
          .fast<coalesce>("coalesce", {required("exprs")})
          .fast<time_lit>("time_lit", {required("nanoseconds")})
          .fast<concat>("concat", {required("frames")})
          .fast<from_arrow>("from_arrow", {required("obj")}, FROM_ARROW_DOC)
          .finish();
  return records;
}

}  // namespace tarvik::py
