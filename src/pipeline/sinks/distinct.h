// The distinct-count sink: a lone NUnique without keys. Each task keeps the distinct non-null values
// of the input in 64 shards chosen by the top bits of the value's hash; the finish merges the tasks'
// shards one shard at a time on the worker pool and answers one Int: the number of distinct values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "exec/keys.h"
#include "exec/prog.h"
#include "pipeline/query_ctx.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"

namespace tarvik {

inline constexpr uint64_t DISTINCT_SHARDS = 64;

// The plan of one run, read by every task.
struct DistinctPlan {
  Program input_program;
  Kind input_kind = Kind::Int;
  OpCounters* op_counters = nullptr;
};

// Distinct strings: their bytes one after another in one arena, each string's place, length and
// stored hash, and an index over a power-of-two slot count whose entries hold the string number
// plus 1 in their low 32 bits (0 empty) and the top 32 bits of the string's hash above them, so
// that a probe compares bytes only when those bits agree.
struct StringSet {
  BlockVector<char> bytes;
  BlockVector<uint64_t> offsets;
  BlockVector<uint32_t> lengths;
  BlockVector<uint64_t> hashes;
  BlockVector<uint64_t> slots = BlockVector<uint64_t>(16, 0);

  uint64_t size() const noexcept { return lengths.size(); }
  std::string_view at(uint64_t i) const { return {bytes.data() + offsets[i], lengths[i]}; }
};

// Adds a string unless an equal one (same stored hash, length and bytes) is present. The index
// doubles before an insert would take it to three quarters load.
void string_set_insert(StringSet& set, uint64_t hash, std::string_view text);

// The shard and the stored hash of a value word (integers, float bit patterns) and of a string.
struct DistinctHash {
  uint64_t shard;
  uint64_t stored;
};
DistinctHash distinct_word_hash(uint64_t value) noexcept;
DistinctHash distinct_text_hash(std::string_view text) noexcept;

// A task's state. Mode 0 keeps integer words (Bool, Int and the temporal kinds), mode 1 float bit
// patterns, mode 2 strings.
struct DistinctState {
  uint8_t mode = 0;
  std::vector<I64Set> words;       // DISTINCT_SHARDS sets in modes 0 and 1
  std::vector<StringSet> strings;  // DISTINCT_SHARDS sets in mode 2
};

DistinctState distinct_sink_new_local(const DistinctPlan& plan);
// Adds the non-null values of the batch's input; an evaluation error is returned unchanged.
Result<void> distinct_sink_push(const DistinctPlan& plan, DistinctState& state, Batch batch);
// The distinct count over all states (task order) as one Int column of one row.
std::vector<CellRef> distinct_sink_finish(BlockVector<DistinctState> states);

Result<std::vector<CellRef>> run_pipeline_distinct(Source& source, StepContext& step_context, QueryContext& context,
                                                   uint64_t workers, const DistinctPlan& plan);

}  // namespace tarvik
