// What the aggregating sinks that evaluate all their aggregate inputs at once share: one merged
// program per batch for every aggregate's input, and where each aggregate finds its inputs among
// that program's results.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "exec/phys.h"
#include "exec/prog.h"

namespace tarvik {

// Where one aggregate's inputs are among the merged program's out slots: `first`, and for a
// two-input aggregate (`paired`) also `second`, which is always first + 1.
struct AggInputSlots {
  uint64_t first = 0;
  bool paired = false;
  uint64_t second = 0;
};

struct AggInputProgram {
  Program program;
  // The slot of every collected input, in collection order: request these to get the inputs.
  std::vector<uint64_t> out_slots;
  std::vector<AggInputSlots> map;  // one per aggregate, in aggregate order
};

// The inputs of the aggregates in order (two for a correlation) merged into one program in which
// an op that several inputs share runs once.
AggInputProgram collect_agg_inputs(std::span<const AggSpec> aggs);

}  // namespace tarvik
