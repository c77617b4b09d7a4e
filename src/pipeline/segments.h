// Pipeline segments: the units the driver runs one after another. Each is the run of map stages
// since the previous sink stage together with the sink that ends it; the list always ends with one
// plain-collect segment holding the trailing map stages.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "exec/phys.h"

namespace tarvik {

// The sink that ends a segment. Window segments carry the kind byte of their stage instead: the
// window expression's tag (0 to 30), or WINDOW_LIST for a list of named window outputs.
enum class SegmentKind : uint8_t {
  Collect = 31,
  Group = 32,
  Aggregate = 33,
  Sort = 34,
  Slice = 35,
};
inline constexpr uint8_t WINDOW_LIST = 255;

struct PipelineSegment {
  struct GroupPayload {
    std::vector<NamedProgram> keys;
    std::vector<AggSpec> aggs;
  };
  struct AggregatePayload {
    std::vector<AggSpec> aggs;
    std::optional<std::vector<NamedProgram>> post;
  };
  struct SortPayload {
    std::vector<SortKey> keys;
    std::optional<std::pair<uint64_t, uint64_t>> slice;
  };
  struct SlicePayload {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct WindowPayload {
    std::optional<Expr> predicate;       // a window filter
    std::vector<WindowColumn> columns;   // a list of named window outputs
    bool replace = false;
  };

  // One item per map stage of the segment: a copy of its steps.
  std::vector<std::vector<MapStep>> map_items;
  uint8_t kind = static_cast<uint8_t>(SegmentKind::Collect);
  std::variant<std::monostate, GroupPayload, AggregatePayload, SortPayload, SlicePayload, WindowPayload> payload;
};

std::vector<PipelineSegment> group_into_segments(const std::vector<Stage>& stages);

// Deep copies of the compiled records, for the segments (which own what they hold).
MapStep clone_map_step(const MapStep& step);
std::vector<NamedProgram> clone_named_programs(const std::vector<NamedProgram>& programs);
std::vector<AggSpec> clone_agg_specs(const std::vector<AggSpec>& aggs);
// A copy of a stage; window stages carry expressions, which are cloned.
Stage clone_stage(const Stage& stage);

}  // namespace tarvik
