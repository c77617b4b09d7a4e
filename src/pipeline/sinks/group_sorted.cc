#include "pipeline/sinks/group_sorted.h"

namespace tarvik {

AggInputProgram collect_agg_inputs(std::span<const AggSpec> aggs) {
  std::vector<const Program*> inputs;
  std::vector<AggInputSlots> map;
  map.reserve(aggs.size());
  for (const AggSpec& agg : aggs) {
    const uint64_t first = inputs.size();
    inputs.push_back(&agg.input);
    if (agg.second_input) inputs.push_back(&*agg.second_input);
    map.push_back({first, agg.second_input.has_value(), first + 1});
  }
  MergedPrograms merged = merge_programs(inputs);
  return {std::move(merged.program), std::move(merged.out_slots), std::move(map)};
}

}  // namespace tarvik
