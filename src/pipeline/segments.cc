/*
 * Cuts a flat list of stages into segments, each holding the map stages gathered so far and the
 * sink that ends them. Map stages wait in a pending list until a stage of another type closes the
 * segment and takes them along. Segments own their data, so programs, aggregates and expressions
 * go through the clone helpers instead of being shared with the input stages. Stage order is kept,
 * and a final collect segment is added even for an empty list.
 */
#include "pipeline/segments.h"

namespace tarvik {

// Programs are plain values: copying one copies its ops.
MapStep clone_map_step(const MapStep& step) { return step; }
std::vector<NamedProgram> clone_named_programs(const std::vector<NamedProgram>& programs) { return programs; }
std::vector<AggSpec> clone_agg_specs(const std::vector<AggSpec>& aggs) { return aggs; }

Stage clone_stage(const Stage& stage) {
  return std::visit(
      [](const auto& payload) -> Stage {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, Stage::WindowFilter>) {
          return Stage{Stage::WindowFilter{clone_expr(payload.predicate)}};
        } else if constexpr (std::is_same_v<Payload, Stage::WindowProject>) {
          // Only the replace flag is carried over here; the column list starts empty because each
          // expression has to go through clone_expr.
          Stage::WindowProject copy{{}, payload.replace};
          for (const WindowColumn& column : payload.columns) copy.columns.push_back({column.name, clone_expr(column.expr)});
          return Stage{std::move(copy)};
        } else {
          return Stage{payload};
        }
      },
      stage.stage);
}


std::vector<PipelineSegment> group_into_segments(const std::vector<Stage>& stages) {
  std::vector<PipelineSegment> segments;
  std::vector<std::vector<MapStep>> pending;
  const auto close = [&](uint8_t kind, auto payload) {
    PipelineSegment segment;
    segment.map_items = std::move(pending);
    // Moving from the list does not promise to leave it empty, so it is cleared before the next
    // segment gathers its map stages.
    pending.clear();
    segment.kind = kind;
    segment.payload = std::move(payload);
    segments.push_back(std::move(segment));
  };
  // An index rather than a range loop, because a sort may consume the stage after it as well.
  for (size_t index = 0; index < stages.size(); ++index) {
    const auto& stage = stages[index].stage;
    if (const auto* map = std::get_if<Stage::Map>(&stage)) {
      std::vector<MapStep> steps;
      for (const MapStep& step : map->steps) steps.push_back(clone_map_step(step));
      pending.push_back(std::move(steps));
    } else if (const auto* group = std::get_if<Stage::Group>(&stage)) {
      close(static_cast<uint8_t>(SegmentKind::Group),
            PipelineSegment::GroupPayload{clone_named_programs(group->keys), clone_agg_specs(group->aggs)});
    } else if (const auto* sort = std::get_if<Stage::Sort>(&stage)) {
      PipelineSegment::SortPayload payload{sort->keys, std::nullopt};
      // A slice directly behind a sort joins the sort's segment. Map, Sort, Slice(0, 10), Map
      // gives two segments: a sort with one map item and slice (0, 10), then a collect with one
      // map item. With a map stage between sort and slice, the slice closes a segment of its own.
      if (index + 1 < stages.size()) {
        if (const auto* slice = std::get_if<Stage::Slice>(&stages[index + 1].stage)) {
          payload.slice = std::pair(slice->offset, slice->length);
          ++index;
        }
      }
      close(static_cast<uint8_t>(SegmentKind::Sort), std::move(payload));
    } else if (const auto* slice = std::get_if<Stage::Slice>(&stage)) {
      close(static_cast<uint8_t>(SegmentKind::Slice), PipelineSegment::SlicePayload{slice->offset, slice->length});
    } else if (const auto* aggregate = std::get_if<Stage::Aggregate>(&stage)) {
      std::optional<std::vector<NamedProgram>> post;
      if (aggregate->post) post = clone_named_programs(*aggregate->post);
      close(static_cast<uint8_t>(SegmentKind::Aggregate),
            PipelineSegment::AggregatePayload{clone_agg_specs(aggregate->aggs), std::move(post)});
    } else if (const auto* filter = std::get_if<Stage::WindowFilter>(&stage)) {
      PipelineSegment::WindowPayload payload;
      payload.predicate = clone_expr(filter->predicate);
      close(static_cast<uint8_t>(filter->predicate.tag()), std::move(payload));
    } else {
      // The one alternative left: std::get throws if a new stage type reaches this branch without
      // a case above.
      const auto& project = std::get<Stage::WindowProject>(stage);
      PipelineSegment::WindowPayload payload;
      for (const WindowColumn& column : project.columns) payload.columns.push_back({column.name, clone_expr(column.expr)});
      payload.replace = project.replace;
      close(WINDOW_LIST, std::move(payload));
    }
  }
  close(static_cast<uint8_t>(SegmentKind::Collect), std::monostate{});
  return segments;
}

}  // namespace tarvik
