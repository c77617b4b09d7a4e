// Fuzz target of the plan reader: the input picks one serialized sample plan (every expression kind,
// window operator and literal tag, every node kind and file source) or takes its own bytes after the
// header, then overwrites, inserts and cuts bytes as the input says. Reading must never fault, and a
// plan that reads must serialize to bytes that read back and serialize the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../cpp/expr_samples.h"
#include "../cpp/plan_samples.h"
#include "fuzz_common.h"
#include "plan/builders.h"
#include "plan/serialize.h"

namespace tarvik {
namespace {

// The sample plans name these columns directly: expressions, filters and sorts use "a", grouping
// uses "s", and the as-of join matches on "t" by "s". Renaming one here means renaming it there
// too.
Schema sample_schema() { return {{"a", Kind::Int}, {"s", Kind::Str}, {"t", Kind::Timestamp}}; }

// The remainder of `source` picks the file source, so 0 to 3 cover all four. Nothing here runs the
// plan; it is only serialized and read back.
Plan sample_scan(int source) {
  const Schema schema = sample_schema();
  ScanSource scan;
  switch (source % 4) {
    case 0: scan.source = ScanSource::Csv{"/in/x.csv", CsvOptions{';', false, 9, {{"a", Kind::Float}}}, schema}; break;
    case 1: scan.source = ScanSource::Native{"/in/t", schema}; break;
    case 2: scan.source = ScanSource::Parquet{"/in/p.parquet", schema}; break;
    default: scan.source = ScanSource::Dataset{"/in/ds", schema, 1}; break;
  }
  Plan plan = make_scan(std::move(scan), schema);
  // A reference into `plan`, so the assignments below change the node that is returned. The
  // unchecked dereference relies on make_scan yielding a Scan node.
  auto& node = *plan.get_if<Plan::Scan>();
  node.projection = std::vector<std::string>{"s"};
  node.predicate.emplace(samples::col("a"));
  node.limit = 10;
  return plan;
}

// Starts from one expression per tag, then adds variants whose payload differs: window operators
// without parameters, those with a count or a factor, and further literal kinds.
ExprList all_exprs() {
  ExprList exprs = samples::one_expr_per_tag();
  for (WindowTag tag : {WindowTag::CumSum, WindowTag::CumMin, WindowTag::CumMax, WindowTag::Diff, WindowTag::RowNumber,
                        WindowTag::ForwardFill}) {
    exprs.push_back(build_window_expr({tag}, samples::col("a")));
  }
  // A negative offset, so that the signed form is written and read as well.
  exprs.push_back(build_shift_expr(samples::col("a"), -2));
  exprs.push_back(build_rolling_expr(WindowTag::RollingStd, samples::col("a"), 3, 1));
  exprs.push_back(build_ewm_expr(WindowTag::EwmVar, samples::col("a"), 0.5));
  for (LitValue value : {LitValue::of_date(3), LitValue::of_time(4), LitValue::of_timestamp(5), LitValue::of_str("z")}) {
    exprs.push_back(samples::lit(std::move(value)));
  }
  return exprs;
}

// The position in this list is what a choice byte selects, so a plan inserted in the middle
// changes what existing inputs mean. Append new ones at the end.
std::vector<PlanBytes> sample_plans() {
  std::vector<Plan> plans;
  for (int source = 0; source < 4; ++source) plans.push_back(sample_scan(source));
  plans.push_back(Plan::Select{box_plan(sample_scan(0)), all_exprs()});
  plans.push_back(Plan::Group{box_plan(sample_scan(1)), samples::expr_list(samples::col("s")), all_exprs()});
  plans.push_back(Plan::Filter{box_plan(sample_scan(2)), samples::col("a")});
  plans.push_back(Plan::Sort{box_plan(sample_scan(3)), {{"a", true}}});
  plans.push_back(Plan::Slice{box_plan(sample_scan(1)), 3, 300});
  plans.push_back(Plan::Join{box_plan(sample_scan(0)), box_plan(sample_scan(1)), {{"a", "a"}}, JoinKind::Left});
  plans.push_back(Plan::Asof{box_plan(sample_scan(2)), box_plan(sample_scan(3)), "t", "t", {{"s", "s"}},
                             AsofStrategy::Nearest, 1000});
  Plan::Union together;
  // This input nests a whole plan inside a scan's source, so reading it has to recurse through the
  // source as well as through child nodes.
  together.inputs.push_back(make_scan(
      ScanSource{ScanSource::Shared{4, std::make_shared<const Plan>(sample_scan(1))}}, sample_schema()));
  together.inputs.push_back(Plan::With{box_plan(sample_scan(2)), samples::expr_list(samples::col("t"))});
  plans.push_back(std::move(together));
  std::vector<PlanBytes> out;
  for (const Plan& plan : plans) out.push_back(std::move(serialize_plan(plan)).value());
  return out;
}

// Borrows the bytes: the vector must outlive the view and stay unchanged while it is used.
std::string_view view(const PlanBytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Aborting is what makes libFuzzer report the input as a crash and keep it.
void fail(const char* what) {
  std::fprintf(stderr, "plan_bytes_fuzz: %s\n", what);
  std::abort();
}

}  // namespace
}  // namespace tarvik

std::string fuzz_last_outcome;

// Seeds: each sample plan by its choice byte, and its bytes whole behind the choice that reads the
// input's own bytes, for the mutator to cut into.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tarvik;
  const std::vector<PlanBytes> samples = sample_plans();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  for (size_t i = 0; i < samples.size(); ++i) {
    seeds.emplace_back("sample-" + std::to_string(i), std::vector<uint8_t>{static_cast<uint8_t>(i)});
    std::vector<uint8_t> whole = {0xFF};
    // Drops the five header bytes, which the target puts back in front of raw input, so this seed
    // rebuilds the sample exactly.
    whole.insert(whole.end(), samples[i].begin() + 5, samples[i].end());
    seeds.emplace_back("bytes-" + std::to_string(i), std::move(whole));
  }
  write_fuzz_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik;
  // Built once, on the first run; each run edits a copy.
  static const std::vector<PlanBytes> samples = sample_plans();
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  PlanBytes bytes;
  size_t at = 1;
  // With 12 samples, choices 0 to 191 pick one by remainder (25 gives sample 1) and 192 to 255
  // take raw bytes. From 16 samples on, no choice byte would reach the raw branch.
  if (choice < 16 * samples.size()) {
    bytes = samples[choice % samples.size()];
    // Edits of three bytes each: an operation, a position and a value.
    for (; at + 3 <= size; at += 3) {
      // The extra 1 admits the end position, where an insert appends and an overwrite does
      // nothing. For 100 bytes, operation 2 and position byte 1 give 253 % 101 = 51.
      const size_t position = bytes.empty() ? 0 : (data[at + 1] * 251u + data[at]) % (bytes.size() + 1);
      const uint8_t value = data[at + 2];
      switch (data[at] % 4) {
        case 0:
        case 1:
          if (position < bytes.size()) bytes[position] = value;
          break;
        case 2: bytes.insert(bytes.begin() + static_cast<long>(position), value); break;
        // The position is at most the current size, so this only shortens.
        default: bytes.resize(position); break;
      }
    }
  } else {
    bytes = {'V', 'X', '3', 'P', 1};
    bytes.insert(bytes.end(), data + 1, data + size);
  }
  KernelResult<Plan> plan = deserialize_plan(view(bytes));
  if (!plan) {
    fuzz_last_outcome = "refused";
    return 0;
  }
  // The comparison starts from these bytes, not from the input, so an accepted input need not be
  // in the form the writer produces.
  KernelResult<PlanBytes> written = serialize_plan(*plan);
  if (!written) fail("a plan that was read does not serialize");
  KernelResult<Plan> again = deserialize_plan(view(*written));
  if (!again) fail("serialized bytes of a read plan are refused");
  KernelResult<PlanBytes> rewritten = serialize_plan(*again);
  if (!rewritten || *rewritten != *written) fail("a read plan does not serialize to the same bytes twice");
  // Index 5 is the first byte after the header. The size is given in steps of 64, so 200 bytes
  // show as 3.
  fuzz_last_outcome = "read, root tag " + std::to_string(written->at(5)) + ", " + std::to_string(written->size() / 64) +
                      "x64 bytes";
  return 0;
}
