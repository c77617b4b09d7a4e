/*
 * Runs a stack of joins as one streaming probe: one input is read block by block while the others
 * are held in memory as build tables that its rows are looked up in. `find_join_chain` walks from
 * the top join down to the scan to stream, `prepare_chain_probe` builds and binds each level from
 * the lowest join up, and `run_stream_join` or `run_chain_aggregate` executes the result. The
 * helpers grow one shared column layout and one list of bindings, whose order is the order in
 * which a row meets the tables. An empty result means the chain declines and the caller needs
 * another road; an error fails the query.
 */
#include "pipeline/chain.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "exec/join/join.h"
#include "io/native.h"
#include "io/sketch.h"
#include "kernels/table.h"
#include "pipeline/eval.h"
#include "pipeline/execute.h"
#include "pipeline/groupchoice.h"
#include "pipeline/resident_text.h"
#include "pipeline/segments.h"
#include "pipeline/source/parquet.h"
#include "pipeline/special.h"
#include "pipeline/vector.h"
#include "plan/schema.h"
#include "runtime.h"

namespace tarvik {

namespace {

// A file whose status cannot be read weighs 0, so an estimate over it goes on and does not fail
// the plan; a real problem with the file shows when it is opened for reading.
uint64_t path_size(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

// The sizes of a directory's entries added up; entries whose status cannot be read count 0.
uint64_t directory_size(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  // A directory that cannot be opened weighs 0, the same answer `path_size` gives for a file.
  if (listing == nullptr) return 0;
  uint64_t total = 0;
  while (const dirent* entry = ::readdir(listing)) {
    // The view points into the directory entry, which the next `readdir` may overwrite, so the
    // name is used up within this round of the loop.
    const std::string_view name = entry->d_name;
    // These two entries stand for the directory itself and its parent, whose sizes are no part of
    // the data.
    if (name == "." || name == "..") continue;
    const uint64_t size = path_size(join_table_path(directory, name));
    // The comparison is made by subtraction, so that it cannot wrap itself: a sum past the 64-bit
    // range stays at the maximum and still compares as the larger input.
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  ::closedir(listing);
  return total;
}

// No row limit, no predicates and no stages: a join node the chain may descend through.
bool is_plain_node(const PhysicalPlan& node) {
  return !node.root.row_limit && node.root.predicates.empty() && node.stages.empty();
}

// A map step the chain runs between two levels: a filter, or a selection of plain columns.
bool is_carried_step(const MapStep& step) {
  if (std::holds_alternative<MapStep::Filter>(step.step)) return true;
  // A step that is not a filter has to hold `Columns`, as `std::get` throws on any other
  // alternative.
  const auto& columns = std::get<MapStep::Columns>(step.step);
  // Each program must be a bare column, because `carry_join_stages` expresses a selection by
  // picking existing layout positions and has no place for a computed value. A selection that does
  // not replace the schema is refused, since carrying one swaps the whole visible schema.
  return columns.replace && std::all_of(columns.programs.begin(), columns.programs.end(), [](const NamedProgram& named) {
           return named.program.single_column().has_value();
         });
}

// A join node without a row limit or predicates whose stages are map stages of carried steps only.
bool is_staged_join_node(const PhysicalPlan& node) {
  // Empty stages are refused here because such a node is the case of `is_plain_node`; the two
  // tests therefore cannot both hold for one node.
  if (node.root.row_limit || !node.root.predicates.empty() || node.stages.empty()) return false;
  if (!std::holds_alternative<PipelineSource::Join>(node.root.source)) return false;
  return std::all_of(node.stages.begin(), node.stages.end(), [](const Stage& stage) {
    const auto* map = std::get_if<Stage::Map>(&stage.stage);
    return map != nullptr && std::all_of(map->steps.begin(), map->steps.end(), is_carried_step);
  });
}

// A scan of a native directory or Parquet files (or, when `leaves` allows, a resident table) whose
// stages are map stages only.
bool is_chain_leaf(const PhysicalPlan& node, ChainLeaves leaves) {
  if (node.root.row_limit) return false;
  const bool resident = std::holds_alternative<PipelineSource::Table>(node.root.source);
  if (!std::holds_alternative<PipelineSource::Native>(node.root.source) &&
      !std::holds_alternative<PipelineSource::Parquet>(node.root.source) &&
      !(resident && leaves == ChainLeaves::FilesAndTables)) {
    return false;
  }
  // Exactly one segment has to come out, since `prepare_chain_probe` takes the leaf's map steps
  // from the first segment and looks at no other.
  const std::vector<PipelineSegment> segments = group_into_segments(node.stages);
  return segments.size() == 1 && segments[0].kind == static_cast<uint8_t>(SegmentKind::Collect);
}

// Names and kinds are paired by index; if one list is longer, its surplus entries are left out.
Schema fields_of(const std::vector<std::string>& names, const std::vector<Kind>& kinds) {
  Schema fields;
  for (size_t index = 0; index < names.size() && index < kinds.size(); ++index) fields.push_back({names[index], kinds[index]});
  return fields;
}

// The first match wins when a name occurs twice, and a missing name gives an empty result, which
// most callers turn into declining the chain.
std::optional<uint64_t> index_of(const std::vector<std::string>& names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<uint64_t>(found - names.begin());
}

}  // namespace

// --- Row counts known without reading data -------------------------------------------------------

std::optional<uint64_t> plan_row_count_from_manifests(const PhysicalPlan& node) {
  // Counts source rows before any predicate or stage, so the result bounds what a filtered scan
  // delivers. For a join the counts of both inputs are added, since this weighs the rows to hold
  // and not the rows joined: inputs of 100 and 50 rows give 150. One unknown input makes the whole
  // count unknown.
  const auto& source = node.root.source;
  if (const auto* join = std::get_if<PipelineSource::Join>(&source)) {
    const std::optional<uint64_t> left = plan_row_count_from_manifests(*join->left);
    if (!left) return std::nullopt;
    const std::optional<uint64_t> right = plan_row_count_from_manifests(*join->right);
    if (!right) return std::nullopt;
    return *left > UINT64_MAX - *right ? UINT64_MAX : *left + *right;
  }
  if (const auto* native = std::get_if<PipelineSource::Native>(&source)) {
    Result<Manifest> manifest = read_manifest(native->path);
    if (!manifest) return std::nullopt;
    const uint64_t rows = manifest->row_count;
    if (!native->block_slice) return rows;
    // The slice counts in rows here. With 1000 rows, a slice of offset 900 and length 200 gives
    // min(200, 100) = 100, and an offset of 1200 gives 0 where the plain subtraction would wrap.
    const auto [offset, length] = *native->block_slice;
    return std::min(length, offset > rows ? 0 : rows - offset);
  }
  if (const auto* table = std::get_if<PipelineSource::Table>(&source)) return table_row_count(table->table.get());
  // A Parquet source ends here too: its rows are not counted, and `sum_known_build_rows` then
  // reports the builds as not all known.
  return std::nullopt;
}

// --- Chain detection and input estimates ----------------------------------------------------------

const PhysicalPlan* find_join_chain(const PhysicalPlan& left, const PhysicalPlan& right, const NamePairs& on,
                                    JoinKind kind, std::vector<ChainLevel>& levels, ChainLeaves leaves,
                                    StagedJoins staged, TextWeight text) {
  // Searches depth first for the scan to stream, pushing one level for each join it passes. The
  // levels therefore run from the top join down, and the caller reverses them. One or two key
  // pairs are accepted because the build tables come in a one-key and a two-key form. When null is
  // returned, `levels` is back to what the caller passed in.
  if (on.empty() || on.size() > 2) return nullptr;
  struct Candidate {
    const PhysicalPlan* probe;
    bool probe_is_left;
    const PhysicalPlan* build;
  };
  const Candidate left_probes{&left, true, &right};
  const Candidate right_probes{&right, false, &left};
  // Left, semi and anti joins are defined by the rows of their left input, so for them the left
  // input has to stream. An inner join gives the same rows from either side and may try both.
  std::vector<Candidate> candidates{left_probes};
  if (kind == JoinKind::Inner) {
    // The larger input streams; equal estimates try the right input first.
    if (estimate_input_bytes(right, text) >= estimate_input_bytes(left, text)) {
      candidates = {right_probes, left_probes};
    } else {
      candidates = {left_probes, right_probes};
    }
  }
  for (const Candidate& candidate : candidates) {
    const size_t mark = levels.size();
    const bool carried = staged == StagedJoins::Carry && is_staged_join_node(*candidate.probe);
    // `staged_probe` is set only if the probe node has stages to carry; `prepare_chain_probe`
    // takes a non-null pointer as the order to replay those stages before it binds this level.
    levels.push_back({on, candidate.build, candidate.probe_is_left, kind, carried ? candidate.probe : nullptr});
    const auto* join = std::get_if<PipelineSource::Join>(&candidate.probe->root.source);
    // A probe that is a join is entered with its own keys and kind; otherwise it is tested as the
    // leaf. A join whose stages cannot be carried fails both ways, since `is_chain_leaf` accepts
    // no join source.
    if (join != nullptr && (carried || is_plain_node(*candidate.probe))) {
      if (const PhysicalPlan* leaf =
              find_join_chain(*join->left, *join->right, join->on, join->kind, levels, leaves, staged, text)) {
        return leaf;
      }
    } else if (is_chain_leaf(*candidate.probe, leaves)) {
      return candidate.probe;
    }
    // Takes back the level of a candidate that led to no leaf, so the other candidate, or the
    // caller's own next one, starts from the same list.
    levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(mark), levels.end());
  }
  return nullptr;
}

// A join weighs as much as its larger input, not as the sum, because one scan of it would stream:
// inputs of 10 and 3 units weigh 10. Files weigh their full size, whatever columns are projected,
// and no filter reduces an estimate.
uint64_t estimate_input_bytes(const PhysicalPlan& node, TextWeight text) {
  const auto& source = node.root.source;
  if (const auto* join = std::get_if<PipelineSource::Join>(&source)) {
    return std::max(estimate_input_bytes(*join->left, text), estimate_input_bytes(*join->right, text));
  }
  if (const auto* parquet = std::get_if<PipelineSource::Parquet>(&source)) return path_size(parquet->path);
  if (const auto* native = std::get_if<PipelineSource::Native>(&source)) return directory_size(native->path);
  if (const auto* table = std::get_if<PipelineSource::Table>(&source)) {
    // A resident table weighs eight bytes per projected cell, about what a native file of fixed-width
    // columns takes on disk, so that the larger of two inputs streams whatever form each one has.
    uint64_t columns = node.root.projection.size();
    if (text == TextWeight::FixedWidthOnly) {
      // Leaves out the text columns of the projection. A name the table does not have is still
      // counted, so an unresolved column does not make the table look lighter.
      columns = static_cast<uint64_t>(
          std::count_if(node.root.projection.begin(), node.root.projection.end(), [&](const std::string& name) {
            const Cell* column = table_column_by_name(table->table.get(), name);
            return column == nullptr || column->kind != Kind::Str;
          }));
    }
    // With 1,000,000 rows and three projected columns this gives 3,000,000 cells and 24,000,000
    // bytes; if one of the three is text and the weight is fixed-width only, it gives 16,000,000.
    const uint64_t cells = saturating_mul(table_row_count(table->table.get()), columns);
    return saturating_mul(cells, 8);
  }
  // Other sources weigh nothing, so in an inner join against an input of known size they are first
  // tried as the build side.
  return 0;
}

// Adds the build rows of the inner and left levels. When one count is unknown, the sum so far is
// still returned: it is a lower bound that the caller checks against the memory budget, while the
// comparison with the probe's rows waits for `all_known`.
KnownBuildRows sum_known_build_rows(const std::vector<ChainLevel>& levels) {
  KnownBuildRows known{true, 0};
  for (const ChainLevel& level : levels) {
    // Other kinds of level are passed over before their rows are asked for, so a semi or anti
    // level with an unknown count does not make the whole answer unknown.
    if (level.kind != JoinKind::Inner && level.kind != JoinKind::Left) continue;
    const std::optional<uint64_t> rows = plan_row_count_from_manifests(*level.build_input);
    if (!rows) return {false, known.sum};
    known.sum = *rows > UINT64_MAX - known.sum ? UINT64_MAX : known.sum + *rows;
  }
  return known;
}

// Looks at projected text columns only and answers yes where it cannot tell: a Parquet text column
// counts as wide without an estimate, and so does a native one whose sketch gives none. For a
// join, one wide input is enough.
bool has_wide_string_column(const PhysicalPlan& node) {
  const auto& source = node.root.source;
  if (const auto* join = std::get_if<PipelineSource::Join>(&source)) {
    return has_wide_string_column(*join->left) || has_wide_string_column(*join->right);
  }
  if (const auto* parquet = std::get_if<PipelineSource::Parquet>(&source)) {
    return std::any_of(node.root.projection.begin(), node.root.projection.end(), [&](const std::string& name) {
      const Field* field = find_field(parquet->source_fields, name);
      return field != nullptr && field->kind == Kind::Str;
    });
  }
  const auto* native = std::get_if<PipelineSource::Native>(&source);
  // Resident tables end here, so they are not counted as wide whatever text they hold.
  if (native == nullptr) return false;
  std::vector<std::string> strings;
  for (const std::string& name : node.root.projection) {
    const Field* field = find_field(native->source_fields, name);
    if (field != nullptr && field->kind == Kind::Str) strings.push_back(name);
  }
  // Returning early spares reading the sketch when there is no text column to ask about.
  if (strings.empty()) return false;
  Result<std::vector<std::optional<double>>> estimates = estimate_distinct_from_sketch(native->path, strings);
  // A sketch that cannot be read counts as wide and is not passed on as an error, since the answer
  // merely picks between two ways of building the same side.
  if (!estimates) return true;
  return std::any_of(estimates->begin(), estimates->end(), [](const std::optional<double>& estimate) {
    return !estimate || *estimate > WIDE_STRING_DISTINCT;
  });
}

// --- Build sides and level binding ------------------------------------------------------------------

Result<ChainBuild> build_chain_side(const PhysicalPlan& input, bool may_nest, QueryContext& context) {
  // Produces a build side in one of two forms. Either the input is run to the end and its columns
  // are kept, or, for a large inner join with wide text, its two inputs are built apart and the
  // join between them is left to the probe, so the joined rows are not written out. In the nested
  // form `columns` stays empty while `names` and `kinds` describe the join's output.
  const auto* join = std::get_if<PipelineSource::Join>(&input.root.source);
  // `may_nest` has to come from a one-key inner level, because `bind_chain_level` splits a nested
  // side into separate inner levels; a left, semi or anti level would get a different answer from
  // that.
  if (may_nest && join != nullptr && is_plain_node(input) && join->on.size() == 1 && join->kind == JoinKind::Inner &&
      estimate_input_bytes(input) >= NESTED_BUILD_MIN_BYTES && has_wide_string_column(input)) {
    Result<ChainBuild> left = build_chain_side(*join->left, true, context);
    if (!left) return std::move(left).error();
    Result<ChainBuild> right = build_chain_side(*join->right, true, context);
    if (!right) return std::move(right).error();
    // The merged schema lists the left fields, then the right ones without the right key.
    // `bind_chain_level` counts columns in that same order, so both must change together.
    KernelResult<Schema> merged = merge_join_schema(fields_of(left->names, left->kinds),
                                                    fields_of(right->names, right->kinds), build_name_set(join->on));
    if (!merged) return EngineError(merged.error());
    ChainBuild build;
    for (Field& field : merged.value()) {
      build.names.push_back(std::move(field.name));
      build.kinds.push_back(field.kind);
    }
    // Keys are kept by name and looked up again in each half when it is bound, as a half may
    // itself be nested and have no columns of its own.
    build.nested = ChainBuild::Nested{std::make_unique<ChainBuild>(std::move(left).value()),
                                      std::make_unique<ChainBuild>(std::move(right).value()), join->on[0].first,
                                      join->on[0].second};
    return build;
  }
  Result<DriverOutput> output = drive_pipeline(input, context);
  if (!output) return std::move(output).error();
  ChainBuild build;
  const auto* table = std::get_if<PipelineSource::Table>(&input.root.source);
  for (size_t index = 0; index < output->columns.size() && index < output->names.size(); ++index) {
    // The test is pointer identity: a column is marked as the table's own when the run hands back
    // the very cell the table holds. A filtered or computed column is a new cell and gets 0. The
    // marks later decide which columns are read through `resident_text_codes`.
    const bool own = table != nullptr &&
                     output->columns[index].get() == table_column_by_name(table->table.get(), output->names[index]);
    build.resident.push_back(own ? 1 : 0);
  }
  // The kinds are read before the columns are moved into `build` below; after the move there would
  // be nothing left to read.
  for (const CellRef& column : output->columns) build.kinds.push_back(column->kind);
  build.names = std::move(output->names);
  build.columns = std::move(output->columns);
  return build;
}

// Appends the side's columns to the layout and one binding for each table it holds, and returns
// the layout position of each of its columns in schema order. A nested side calls this for its
// halves, so it adds two or more bindings. A refusal may leave the layout and the bindings partly
// grown, which is why the caller then has to give up the whole chain.
std::optional<std::vector<uint64_t>> bind_chain_level(const ChainBuild& build, const std::vector<BindingKey>& key_pairs,
                                                      JoinKind kind, std::vector<std::string>& layout_names,
                                                      std::vector<Kind>& layout_kinds,
                                                      std::vector<LevelBinding>& bindings) {
  if (!build.nested) {
    for (const auto& [column, position] : key_pairs) {
      if (column >= build.kinds.size() || position >= layout_kinds.size()) return std::nullopt;
      // Key kinds have to be identical on both sides, since nothing converts a value between the
      // layout and the build table.
      if (build.kinds[column] != layout_kinds[position]) return std::nullopt;
    }
    // With a layout of four columns and a build side of three, `first_position` is 4 and the
    // returned positions are 4, 5 and 6.
    const uint64_t first_position = layout_names.size();
    layout_names.insert(layout_names.end(), build.names.begin(), build.names.end());
    layout_kinds.insert(layout_kinds.end(), build.kinds.begin(), build.kinds.end());
    LevelBinding binding{{}, build.resident, key_pairs, first_position, kind};
    for (const CellRef& column : build.columns) binding.build_columns.push_back(CellRef::share(column.get()));
    bindings.push_back(std::move(binding));
    std::vector<uint64_t> positions;
    for (uint64_t column = 0; column < build.names.size(); ++column) positions.push_back(first_position + column);
    return positions;
  }
  if (key_pairs.size() != 1) return std::nullopt;
  const ChainBuild& left = *build.nested->left;
  const ChainBuild& right = *build.nested->right;
  const std::optional<uint64_t> left_key = index_of(left.names, build.nested->left_key);
  const std::optional<uint64_t> right_key = index_of(right.names, build.nested->right_key);
  if (!left_key || !right_key) return std::nullopt;
  // The half that holds the key column is bound first, to the probe's own key; the other half is
  // then reached through the inner join's key, read from the half just bound. The reverse order
  // would look up a key that is not yet in the layout.
  const auto [column, probe_position] = key_pairs[0];
  std::optional<std::vector<uint64_t>> left_positions;
  std::optional<std::vector<uint64_t>> right_positions;
  const uint64_t left_count = left.names.size();
  if (column < left_count) {
    left_positions = bind_chain_level(left, {{column, probe_position}}, JoinKind::Inner, layout_names, layout_kinds,
                                      bindings);
    if (!left_positions) return std::nullopt;
    right_positions = bind_chain_level(right, {{*right_key, (*left_positions)[*left_key]}}, JoinKind::Inner,
                                       layout_names, layout_kinds, bindings);
  } else {
    // The merged schema's right fields skip the right key.
    uint64_t wanted = column - left_count;
    std::optional<uint64_t> right_column;
    // Finds the right half's own index of the key column. Take a left half of (id, city) and a
    // right half of (city, region) joined on city: the merged schema is (id, city, region), so
    // column 2 gives `wanted` 0, index 0 is skipped as the key and index 1 is found.
    for (uint64_t index = 0; index < right.names.size(); ++index) {
      if (index == *right_key) continue;
      if (wanted == 0) {
        right_column = index;
        break;
      }
      --wanted;
    }
    if (!right_column) return std::nullopt;
    right_positions = bind_chain_level(right, {{*right_column, probe_position}}, JoinKind::Inner, layout_names,
                                       layout_kinds, bindings);
    if (!right_positions) return std::nullopt;
    // Here the left half comes second: its join key is matched with the right half's key column,
    // whose layout position the call above returned.
    left_positions = bind_chain_level(left, {{*left_key, (*right_positions)[*right_key]}}, JoinKind::Inner,
                                      layout_names, layout_kinds, bindings);
  }
  if (!left_positions || !right_positions) return std::nullopt;
  // Positions are returned in the merged schema's order, left half first, whichever half was bound
  // first. The right key is left out because the schema has no field for it; its value equals the
  // left key's.
  std::vector<uint64_t> positions = std::move(*left_positions);
  for (uint64_t index = 0; index < right_positions->size(); ++index) {
    if (index != *right_key) positions.push_back((*right_positions)[index]);
  }
  return positions;
}

// --- Probe preparation ------------------------------------------------------------------------------

namespace {

// One trace line on standard error, in a single write.
void write_trace(const std::string& line) {
  // A short write is continued from where it stopped. An error or a write of nothing ends the line
  // early and the query goes on without the rest of it.
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t step = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (step <= 0) return;
    written += static_cast<size_t>(step);
  }
}

// A filter carried between two levels: the binding it runs after, its program with its columns
// renumbered 0.., and the layout position of each of those columns.
struct CarriedFilter {
  // An index into the bindings and equally into the chain's builds, as one build is made for each
  // binding in the same order.
  size_t after_binding = 0;
  Program program;
  // Entry i is the layout position of the program's column i. `prepare_chain_probe` translates
  // these positions to running-list places once those are known.
  std::vector<uint64_t> layout_reads;
};

// Runs a staged join node's steps over the visible schema: its projection picks the visible columns
// by name, each filter is kept to run after binding `after_binding`, each selection replaces the
// visible columns. False when a name or a column is not visible.
bool carry_join_stages(const PhysicalPlan& node, size_t after_binding, std::vector<std::string>& names,
                       std::vector<Kind>& kinds, std::vector<uint64_t>& positions,
                       std::vector<CarriedFilter>& filters) {
  // Picks are gathered aside because `names`, `kinds` and `positions` still describe the old
  // schema while it is being read; `take_picked` then swaps in the new one. On a false return the
  // caller's lists may already be changed and cannot be used further.
  std::vector<std::string> picked_names;
  std::vector<Kind> picked_kinds;
  std::vector<uint64_t> picked_positions;
  const auto pick = [&](uint64_t column, std::string name) {
    picked_names.push_back(std::move(name));
    picked_kinds.push_back(kinds[column]);
    picked_positions.push_back(positions[column]);
  };
  const auto take_picked = [&] {
    names = std::move(picked_names);
    kinds = std::move(picked_kinds);
    positions = std::move(picked_positions);
    // A moved-from vector has no defined contents, and the next selection appends to these, so
    // they are emptied explicitly.
    picked_names.clear();
    picked_kinds.clear();
    picked_positions.clear();
  };
  // The projection comes before the stages because the column numbers in the first stage count
  // over the projected columns, not over all that the joins below output.
  for (const std::string& name : node.root.projection) {
    const std::optional<uint64_t> column = index_of(names, name);
    if (!column) return false;
    pick(*column, name);
  }
  take_picked();
  for (const Stage& stage : node.stages) {
    for (const MapStep& step : std::get<Stage::Map>(stage.stage).steps) {
      if (const auto* filter = std::get_if<MapStep::Filter>(&step.step)) {
        CarriedFilter carried{after_binding, filter->program, {}};
        // Maps each visible column to its number within the filter, with the maximum meaning not
        // yet seen. A filter reading columns 5, 2 and 5 is renumbered to 0, 1 and 0, and
        // `layout_reads` becomes the positions of 5 and 2. The program is a copy, so the plan
        // keeps its own numbers.
        std::vector<uint64_t> compact_of(names.size(), UINT64_MAX);
        for (Op& op : carried.program.ops) {
          if (op.kind != OpKind::Col) continue;
          if (op.column >= names.size()) return false;
          if (compact_of[op.column] == UINT64_MAX) {
            compact_of[op.column] = carried.layout_reads.size();
            carried.layout_reads.push_back(positions[op.column]);
          }
          op.column = compact_of[op.column];
        }
        filters.push_back(std::move(carried));
        continue;
      }
      for (const NamedProgram& named : std::get<MapStep::Columns>(step.step).programs) {
        const std::optional<uint64_t> column = named.program.single_column();
        if (!column || *column >= names.size()) return false;
        // Takes the column under the selection's name for it. Two selected names may share one
        // layout position, since a pick copies the position and no data.
        pick(*column, named.name);
      }
      take_picked();
    }
  }
  return true;
}

// The probe leaf opened: its source (a Parquet leaf's is opened to count its row groups), the
// resolved scan columns and the row count the decision uses.
struct OpenedLeaf {
  // Set for a Parquet leaf alone; `prepare_chain_probe` tests it to tell such a leaf from the
  // others.
  std::unique_ptr<Source> source;
  std::vector<WantedColumn> columns;
  uint64_t rows = 0;
  // Points into the leaf's plan node, which must outlive this struct. It stays null for resident
  // and Parquet leaves.
  const std::string* native_path = nullptr;
};

// The leaf's scan columns and rows; none when a native leaf has a row window of its own.
Result<std::optional<OpenedLeaf>> open_leaf(const PhysicalPlan& leaf) {
  OpenedLeaf opened;
  if (const auto* table = std::get_if<PipelineSource::Table>(&leaf.root.source)) {
    for (const std::string& name : leaf.root.projection) {
      const Cell* column = table_column_by_name(table->table.get(), name);
      if (column == nullptr) return EngineError::type();
      opened.columns.push_back({name, kind_from_byte(static_cast<uint8_t>(column->kind))});
    }
    opened.rows = table_row_count(table->table.get());
    return std::optional<OpenedLeaf>(std::move(opened));
  }
  if (const auto* native = std::get_if<PipelineSource::Native>(&leaf.root.source)) {
    // The row count and the sampled blocks below refer to the whole of the native data, which a
    // window would not match, so such a leaf declines the chain.
    if (native->block_slice) return std::optional<OpenedLeaf>();
    Result<std::vector<WantedColumn>> columns = resolve_fields_by_name(leaf.root.projection, native->source_fields);
    if (!columns) return std::move(columns).error();
    Result<Manifest> manifest = read_manifest(native->path);
    if (!manifest) return std::move(manifest).error();
    opened.columns = std::move(columns).value();
    opened.rows = manifest->row_count;
    opened.native_path = &native->path;
    return std::optional<OpenedLeaf>(std::move(opened));
  }
  const auto& parquet = std::get<PipelineSource::Parquet>(leaf.root.source);
  Result<std::vector<WantedColumn>> columns = resolve_fields_by_name(leaf.root.projection, parquet.source_fields);
  if (!columns) return std::move(columns).error();
  Schema wanted;
  for (const WantedColumn& column : *columns) wanted.push_back({column.name, column.kind});
  Result<std::unique_ptr<ParquetSource>> source = open_parquet_source(parquet.path, wanted, parquet.bounds);
  if (!source) return std::move(source).error();
  // A Parquet leaf is estimated at one full block per row group.
  const uint64_t morsels = (*source)->morsel_count();
  // Three row groups count as three times `BLOCK_LANES` rows, however many they hold. The number
  // serves the minimum probe size alone, as a Parquet leaf is not compared with its builds.
  opened.rows = morsels > UINT64_MAX / BLOCK_LANES ? UINT64_MAX : morsels * BLOCK_LANES;
  opened.columns = std::move(columns).value();
  opened.source = std::move(source).value();
  return std::optional<OpenedLeaf>(std::move(opened));
}

// The rows a native leaf's predicates and map filters are estimated to keep: the share they keep of
// the sampled blocks, scaled to the leaf's rows; every row without predicates.
Result<uint64_t> estimate_probe_rows(const OpenedLeaf& leaf, StepContext& step_context) {
  // Works for a native leaf, whose path is dereferenced below; the caller passes no other kind.
  // The sampled rows run through the leaf's real step context, so its predicates and its map
  // filters both lower the estimate.
  std::vector<uint64_t> sample;
  if (!step_context.predicates.empty()) {
    for (uint64_t block : chain_sample_blocks(leaf.rows)) {
      // The last block may be short, so its end is cut at the row count and no row past the data
      // is asked for.
      const uint64_t end = std::min(leaf.rows, block * BLOCK_LANES + BLOCK_LANES);
      for (uint64_t row = block * BLOCK_LANES; row < end; ++row) sample.push_back(row);
    }
  }
  // An empty sample also arises from a leaf without rows; leaving here keeps the division by the
  // sample size below from dividing by zero.
  if (sample.empty()) return leaf.rows;
  Result<std::vector<CellRef>> loaded = gather_native_rows(*leaf.native_path, leaf.columns, sample);
  if (!loaded) return std::move(loaded).error();
  Batch batch;
  batch.rows = sample.size();
  for (const CellRef& column : *loaded) {
    Result<Vector> vector = leaf_into_vector(column.get());
    if (!vector) return std::move(vector).error();
    batch.columns.emplace_back(VectorRef(std::move(vector).value()));
  }
  Result<Batch> stepped = stage_step(std::move(batch), step_context);
  if (!stepped) return std::move(stepped).error();
  // If 1,000 of 4,000 sampled rows remain and the leaf has 1,000,000 rows, the estimate is 1,000 *
  // 1,000,000 / 4,000 = 250,000. The product is formed in 128 bits because it can pass the 64-bit
  // range before the division.
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(stepped->carried_rows()) * leaf.rows / sample.size();
  return static_cast<uint64_t>(scaled);
}

}  // namespace

// Spreads the sample evenly from block 0. With 100 blocks and a cap of 8, say, the step is 100 / 8
// = 12 and the blocks are 0, 12 and so on up to 84. The step is rounded down, so the last index
// stays below the block count; with no rows the list is empty.
std::vector<uint64_t> chain_sample_blocks(uint64_t rows) {
  // Rounds up by adding the remainder's test, which cannot overflow as adding to `rows` first
  // could.
  const uint64_t blocks = rows / BLOCK_LANES + (rows % BLOCK_LANES != 0);
  const uint64_t count = std::min(blocks, CHAIN_SAMPLE_BLOCKS);
  // `count` is 0 for an empty leaf, so the divisor is raised to 1.
  const uint64_t step = std::max<uint64_t>(1, blocks / std::max<uint64_t>(count, 1));
  std::vector<uint64_t> sample;
  for (uint64_t index = 0; index < count; ++index) sample.push_back(index * step);
  return sample;
}

namespace {

// A nested side has no columns of its own, so its rows are those of its two halves added up. A
// side without columns counts as 0 rows.
uint64_t chain_build_rows(const ChainBuild& build) {
  if (build.nested) return saturating_add(chain_build_rows(*build.nested->left), chain_build_rows(*build.nested->right));
  return build.columns.empty() ? 0 : build.columns.front()->lanes;
}

// Whether build sides of `rows` rows in all, weighed as the hash join weighs its build side, pass
// the memory budget.
bool chain_builds_outgrow_budget(uint64_t rows, const std::vector<ChainLevel>& levels, uint64_t budget) {
  // The rows of all levels are weighed together with the largest number of keys found in the
  // chain: one two-key level makes the one-key levels count as two-key as well.
  uint64_t keys = 1;
  for (const ChainLevel& level : levels) keys = std::max<uint64_t>(keys, level.key_pairs.size());
  return join_memory_estimate(0, rows, keys) > budget;
}

// Gives each running-list entry that is no output to the last level key or filter that reads it, to
// let go of there: a column only a key or a filter reads is then not gathered past that point. An
// entry nothing reads goes at the first level's keys.
void release_unread_entries(ProbeLevels& levels, uint64_t entries, const std::vector<uint64_t>& outputs) {
  // Readers compare as pairs, first by level and then by step within it. An entry read by level
  // 0's keys and by the second filter of level 1 has readers (0, 0) and (1, 2); the larger is (1,
  // 2), so it is released at filter index 1 of level 1.
  if (levels.empty()) return;
  // The last reader of each entry: (level, 0) for a level's keys, (level, f + 1) for its filter f.
  std::vector<std::pair<size_t, size_t>> last(entries, {0, 0});
  const auto read_at = [&](uint64_t position, std::pair<size_t, size_t> reader) {
    if (position < entries) last[position] = std::max(last[position], reader);
  };
  for (size_t index = 0; index < levels.size(); ++index) {
    const ProbeLevel& level = *levels[index];
    // Keys get step 0, below every filter of the same level, because a level's filters run after
    // its lookup.
    read_at(level.probe_key, {index, 0});
    if (level.has_second_key) read_at(level.second_probe_key, {index, 0});
    for (size_t filter = 0; filter < level.filters.size(); ++filter) {
      for (const uint64_t position : level.filters[filter].reads) read_at(position, {index, filter + 1});
    }
  }
  // Outputs are needed after the last level, so they are exempt from release even when a key or a
  // filter reads them too.
  std::vector<uint8_t> kept(entries, 0);
  for (const uint64_t position : outputs) {
    if (position < entries) kept[position] = 1;
  }
  for (uint64_t position = 0; position < entries; ++position) {
    if (kept[position]) continue;
    // An unread entry still has (0, 0) here. That suits it, because it can only be a leaf column:
    // a build column gets a place in the list by being an output, a key or a filter's input, while
    // leaf columns are there before the first level.
    const auto [index, step] = last[position];
    ProbeLevel& level = *levels[index];
    if (step == 0) {
      level.key_releases.push_back(position);
    } else {
      level.filters[step - 1].releases.push_back(position);
    }
  }
}

}  // namespace

// Checks first what costs little, then runs the build sides, and returns null as soon as something
// does not fit. Null after some builds have run throws their work away, so tests that need no
// build belong before the level loop. The caller must treat null as a request to run the joins
// another way, and an error as final.
Result<std::unique_ptr<ChainProbe>> prepare_chain_probe(const PhysicalPlan& left, const PhysicalPlan& right,
                                                        const NamePairs& on, JoinKind kind, QueryContext& context,
                                                        ChainLeaves leaves, StagedJoins staged, TextWeight text,
                                                        BuildText build_text) {
  using Prepared = std::unique_ptr<ChainProbe>;
  std::vector<ChainLevel> levels;
  const PhysicalPlan* leaf = find_join_chain(left, right, on, kind, levels, leaves, staged, text);
  if (leaf == nullptr) return Prepared();
  // The search lists the top join first, while a streamed row meets the lowest join first; all
  // code below relies on this order.
  std::reverse(levels.begin(), levels.end());

  Result<std::optional<OpenedLeaf>> opened = open_leaf(*leaf);
  if (!opened) return std::move(opened).error();
  if (!*opened) return Prepared();
  OpenedLeaf& probe_leaf = **opened;
  // Small probes are turned away before any build side is run.
  if (probe_leaf.rows < CHAIN_MIN_PROBE_ROWS) return Prepared();

  auto chain = std::make_unique<ChainProbe>();
  const std::vector<PipelineSegment> segments = group_into_segments(leaf->stages);
  StepContext& step_context = chain->step_context;
  step_context.predicates = leaf->root.predicates;
  step_context.map_steps = segments.front().map_items;
  step_context.input_names = leaf->root.projection;
  step_context.compact = std::any_of(step_context.map_steps.begin(), step_context.map_steps.end(),
                                     [](const auto& steps) { return !steps.empty(); });
  // The counters live in the heap object that `chain` owns, so this pointer stays valid when the
  // unique pointer is returned to the caller.
  step_context.op_counters = &chain->counters;
  std::vector<Kind> scan_kinds;
  for (const WantedColumn& column : probe_leaf.columns) scan_kinds.push_back(column.kind);
  // Gives the names and kinds the leaf delivers after its own map steps, which may differ from the
  // scan's columns; the layout starts from these.
  Result<std::pair<std::vector<std::string>, std::vector<Kind>>> probed =
      probe_segment_schema(scan_kinds, leaf->root.projection, step_context.map_steps);
  if (!probed) return std::move(probed).error();
  auto [leaf_names, leaf_kinds] = std::move(probed).value();

  // The chain holds every build side in memory and cannot spill: over the budget the joins run
  // one by one, where the hash join spills. The budget is read once for the whole preparation.
  const uint64_t budget = memory_budget();
  const KnownBuildRows known_builds = sum_known_build_rows(levels);
  // This sum can be too low, as it stops at an unknown count and leaves out semi and anti levels.
  // It refuses early what is plainly too large; the loop below repeats the test with the rows
  // really built.
  if (chain_builds_outgrow_budget(known_builds.sum, levels, budget)) return Prepared();
  // A Parquet leaf is never weighed against its builds: its rows are known only by row groups.
  if (known_builds.all_known && !probe_leaf.source) {
    // A resident leaf is weighed by all its rows: sampling it would cost a pass over its columns.
    Result<uint64_t> estimate =
        probe_leaf.native_path != nullptr ? estimate_probe_rows(probe_leaf, step_context) : Result<uint64_t>(probe_leaf.rows);
    if (!estimate) return std::move(estimate).error();
    if (stream_trace_enabled()) write_trace("[chain] probe~" + std::to_string(*estimate) + " builds=" + std::to_string(known_builds.sum) + "\n");
    // The chain declines when the builds have more than twice the probe's rows: against an
    // estimate of 1,000,000, builds of 2,000,000 rows pass and 2,000,001 do not. The 128-bit
    // product keeps the doubling from wrapping.
    if (static_cast<unsigned __int128>(known_builds.sum) > static_cast<unsigned __int128>(*estimate) * 2) return Prepared();
  }
  // Keeps the table's own columns when no map step changes them. They are stored in projection
  // order, which is also their place at the front of the running list, and `resident_key_codes`
  // depends on that match.
  if (const auto* table = std::get_if<PipelineSource::Table>(&leaf->root.source); table && !step_context.compact) {
    for (const std::string& name : leaf->root.projection) {
      chain->leaf_columns.push_back(CellRef::share(const_cast<Cell*>(table_column_by_name(table->table.get(), name))));
    }
  }
  if (probe_leaf.source) {
    // The source opened to count the row groups is used again, so the file is not opened a second
    // time.
    chain->source = std::move(probe_leaf.source);
  } else {
    Result<std::unique_ptr<Source>> source = prepare_plan_source(*leaf, context);
    if (!source) return std::move(source).error();
    chain->source = std::move(source).value();
  }

  // The combined row layout: the leaf's columns, then every bound build table's. The visible schema
  // is what the joins so far output, each visible column mapped to its layout position.
  const uint64_t leaf_count = leaf_names.size();
  // The layout takes copies first, because the visible schema then moves the leaf's vectors away.
  std::vector<std::string> layout_names = leaf_names;
  std::vector<Kind> layout_kinds = leaf_kinds;
  std::vector<std::string> visible_names = std::move(leaf_names);
  std::vector<Kind> visible_kinds = std::move(leaf_kinds);
  std::vector<uint64_t> visible_positions;
  for (uint64_t column = 0; column < leaf_count; ++column) visible_positions.push_back(column);
  std::vector<LevelBinding> bindings;
  uint64_t built_rows = 0;
  std::vector<CarriedFilter> carried;
  for (const ChainLevel& level : levels) {
    // A staged probe is a join, so the levels below it have bound at least one table.
    if (level.staged_probe != nullptr &&
        (bindings.empty() || !carry_join_stages(*level.staged_probe, bindings.size() - 1, visible_names,
                                                visible_kinds, visible_positions, carried))) {
      return Prepared();
    }
    std::vector<uint64_t> probe_positions;
    std::vector<uint64_t> probe_key_indexes;
    // Each pair is (left name, right name), so the streamed side decides which name is the
    // probe's. Both indexes are kept: the visible one to drop a key from the merged schema, the
    // layout one to bind the lookup.
    for (const auto& [left_name, right_name] : level.key_pairs) {
      const std::string& probe_name = level.probe_is_left ? left_name : right_name;
      const std::optional<uint64_t> visible = index_of(visible_names, probe_name);
      if (!visible) return Prepared();
      probe_key_indexes.push_back(*visible);
      probe_positions.push_back(visible_positions[*visible]);
    }
    const bool may_nest = level.key_pairs.size() == 1 && level.kind == JoinKind::Inner;
    Result<ChainBuild> build = build_chain_side(*level.build_input, may_nest, context);
    if (!build) return std::move(build).error();
    // The real row counts are weighed after each side. For sides whose size was unknown, and for
    // semi and anti levels, this is the first time they count towards the budget.
    built_rows = saturating_add(built_rows, chain_build_rows(*build));
    if (chain_builds_outgrow_budget(built_rows, levels, budget)) return Prepared();
    std::vector<BindingKey> keys;
    std::vector<uint64_t> build_key_indexes;
    for (size_t pair = 0; pair < level.key_pairs.size(); ++pair) {
      const auto& [left_name, right_name] = level.key_pairs[pair];
      // The build's key carries the other name of the pair from the one used for the probe above.
      const std::optional<uint64_t> column = index_of(build->names, level.probe_is_left ? right_name : left_name);
      if (!column) return Prepared();
      build_key_indexes.push_back(*column);
      keys.push_back({*column, probe_positions[pair]});
    }
    std::optional<std::vector<uint64_t>> positions =
        bind_chain_level(*build, keys, level.kind, layout_names, layout_kinds, bindings);
    if (!positions) return Prepared();
    if (level.kind != JoinKind::Inner && level.kind != JoinKind::Left) continue;
    // Semi and anti levels only filter: the visible schema stays as it is.
    const Schema build_fields = fields_of(build->names, build->kinds);
    const Schema visible_fields = fields_of(visible_names, visible_kinds);
    // The merge follows the query's left and right, not probe and build, so names and column order
    // come out the same whichever side streams.
    KernelResult<Schema> merged = level.probe_is_left
                                      ? merge_join_schema(visible_fields, build_fields, build_name_set(level.key_pairs))
                                      : merge_join_schema(build_fields, visible_fields, build_name_set(level.key_pairs));
    if (!merged) return EngineError(merged.error());
    std::vector<uint64_t> merged_positions;
    const auto is_key = [](const std::vector<uint64_t>& keys_at, uint64_t index) {
      return std::find(keys_at.begin(), keys_at.end(), index) != keys_at.end();
    };
    // `merged_positions` has to repeat the field order of `merged`. With a leaf (k, x) and a build
    // (k2, y) joined on k and k2, the layout is k, x, k2, y, and the visible columns k, x, y sit
    // at 0, 1 and 3.
    if (level.probe_is_left) {
      merged_positions = visible_positions;
      for (uint64_t column = 0; column < positions->size(); ++column) {
        if (!is_key(build_key_indexes, column)) merged_positions.push_back((*positions)[column]);
      }
    } else {
      // The build is the left input here, so its key stays visible and the probe's is dropped.
      // That is sound because the sides are swapped for inner joins alone, where both keys hold
      // the same value.
      merged_positions = *positions;
      for (uint64_t column = 0; column < visible_positions.size(); ++column) {
        if (!is_key(probe_key_indexes, column)) merged_positions.push_back(visible_positions[column]);
      }
    }
    // Names and positions run in parallel from here on; a difference in length would tie names to
    // wrong columns, so the chain declines.
    if (merged_positions.size() != merged->size()) return Prepared();
    visible_names.clear();
    visible_kinds.clear();
    for (Field& field : merged.value()) {
      visible_names.push_back(std::move(field.name));
      visible_kinds.push_back(field.kind);
    }
    visible_positions = std::move(merged_positions);
  }

  // Only the layout columns an output or a key needs get a place in the probe's running list: the
  // leaf's columns, then each binding's needed columns in order.
  std::vector<uint8_t> needed(layout_names.size(), 0);
  // Leaf columns hold the first places of the list whether anything reads them or not, as the
  // source delivers them all; `release_unread_entries` lets the unread ones go at the first level.
  for (uint64_t column = 0; column < leaf_count; ++column) needed[column] = 1;
  for (uint64_t position : visible_positions) needed[position] = 1;
  for (const LevelBinding& binding : bindings) {
    for (const BindingKey& key : binding.key_pairs) needed[key.second] = 1;
  }
  for (const CarriedFilter& filter : carried) {
    for (uint64_t position : filter.layout_reads) needed[position] = 1;
  }
  // Maps a layout position to its place in the running list. With two leaf columns and a build at
  // positions 2, 3 and 4 of which 2 and 4 are needed, their places are 2 and 3 and the build's
  // `outputs` are 0 and 2. An unneeded position keeps 0, which is not read.
  std::vector<uint64_t> running(layout_names.size(), 0);
  for (uint64_t column = 0; column < leaf_count; ++column) running[column] = column;
  uint64_t next = leaf_count;
  std::vector<std::vector<size_t>> outputs_of_binding;
  for (const LevelBinding& binding : bindings) {
    std::vector<size_t> outputs;
    for (uint64_t column = 0; column < binding.build_columns.size(); ++column) {
      const uint64_t position = binding.first_position + column;
      if (!needed[position]) continue;
      running[position] = next++;
      outputs.push_back(column);
    }
    outputs_of_binding.push_back(std::move(outputs));
  }
  // One build is made per binding in binding order, which the carried filters rely on. Probe keys
  // are passed as running-list places, build keys as column numbers of the build table.
  for (size_t index = 0; index < bindings.size(); ++index) {
    const LevelBinding& binding = bindings[index];
    const std::vector<size_t>& outputs = outputs_of_binding[index];
    LevelBuild level =
        binding.key_pairs.size() == 1
            ? joinprobe_build_one_int_key(binding.build_columns, binding.key_pairs[0].first, outputs,
                                          running[binding.key_pairs[0].second], binding.kind, budget)
            : joinprobe_build_two_int_keys(binding.build_columns, binding.key_pairs[0].first,
                                           binding.key_pairs[1].first, outputs, running[binding.key_pairs[0].second],
                                           running[binding.key_pairs[1].second], binding.kind);
    if (!level) return std::move(level).error();
    // The builder may itself find the keys unsuitable and return no level, which declines the
    // whole chain.
    if (!*level) return Prepared();
    if (build_text == BuildText::ResidentCodes) {
      for (size_t output = 0; output < outputs.size() && output < (*level)->output_columns.size(); ++output) {
        const size_t column = outputs[output];
        // Columns that are not the table's own cells are passed over, and so are those without a
        // mark; they are gathered as they stand, as is a column for which no codes are returned.
        if (column >= binding.resident.size() || binding.resident[column] == 0) continue;
        LevelOutputColumn& gathered = *(*level)->output_columns[output];
        if (std::shared_ptr<const ResidentTextCodes> codes = resident_text_codes(gathered.column())) {
          gathered.gather_from_codes(std::move(codes));
        }
      }
    }
    chain->builds.push_back(std::move(level).value());
  }
  // Filters are attached once all builds exist, as `after_binding` indexes them. Filters on the
  // same build keep the order in which their stages were carried.
  for (CarriedFilter& filter : carried) {
    LevelFilter level_filter{std::move(filter.program), {}, &chain->counters, {}};
    for (uint64_t position : filter.layout_reads) level_filter.reads.push_back(running[position]);
    chain->builds[filter.after_binding]->filters.push_back(std::move(level_filter));
  }
  prepare_level_outputs(chain->builds);
  for (size_t column = 0; column < visible_positions.size(); ++column) {
    chain->output_positions.push_back(running[visible_positions[column]]);
    chain->output_kinds.push_back(layout_kinds[visible_positions[column]]);
  }
  // Comes last because it reads the levels' filters and the output positions; run earlier, it
  // could release an entry that a filter or the output still needs.
  release_unread_entries(chain->builds, next, chain->output_positions);
  chain->output_names = std::move(visible_names);
  return chain;
}

// --- The stream join and aggregates over a chain ----------------------------------------------------

namespace {

// A result without columns counts as 0 rows, as there is no first column to ask.
uint64_t result_rows(const std::vector<CellRef>& columns) { return columns.empty() ? 0 : columns.front()->lanes; }

// The aggregate stage a chain aggregate takes, after the map stages before it.
struct ChainAggregateShape {
  std::vector<std::vector<MapStep>> map_items;
  // Points into the plan's stages, so the plan must outlive the shape.
  const Stage* aggregate = nullptr;
  size_t aggregate_index = 0;
};

// Makes a grouped chain decline. A global aggregate is not tested with this; there
// `build_acc_row_layout` decides whether the aggregates fit.
bool exact_only_aggregate(const AggSpec& agg) {
  return agg.op == static_cast<uint8_t>(AggTag::Median) || agg.op == static_cast<uint8_t>(AggTag::NUnique) ||
         agg.op == static_cast<uint8_t>(AggTag::Quantile);
}

// First and Last answer by the joined rows' order, which the in-memory join fixes for resident
// inputs; every other aggregate the chain folds gives the same groups in any order.
bool order_bound_aggregate(const AggSpec& agg) {
  return agg.op == static_cast<uint8_t>(AggTag::First) || agg.op == static_cast<uint8_t>(AggTag::Last);
}

// Whether the aggregate answers the same over the joined rows in any order: a count, or a minimum
// or maximum of anything but floats (whose signed zeros compare equal).
bool order_free_aggregate(const AggSpec& agg) {
  if (agg.op == static_cast<uint8_t>(AggTag::Count)) return true;
  return (agg.op == static_cast<uint8_t>(AggTag::Min) || agg.op == static_cast<uint8_t>(AggTag::Max)) &&
         agg.kind != Kind::Float;
}

// The stage must be a group-by or a global aggregate, which `recognise_chain_aggregate` has made
// sure of; `std::get` throws on any other.
const std::vector<AggSpec>& stage_aggs(const Stage& stage) {
  if (const auto* group = std::get_if<Stage::Group>(&stage.stage)) return group->aggs;
  return std::get<Stage::Aggregate>(stage.stage).aggs;
}

// Collects map stages up to the first stage of another kind, which must be the aggregate. Later
// stages are not examined, since they run apart over the aggregated table. A plan of map stages
// alone gives nothing, as does a group-by without keys.
std::optional<ChainAggregateShape> recognise_chain_aggregate(const PhysicalPlan& plan) {
  if (plan.root.row_limit || !plan.root.predicates.empty()) return std::nullopt;
  ChainAggregateShape shape;
  for (size_t index = 0; index < plan.stages.size(); ++index) {
    const Stage& stage = plan.stages[index];
    if (const auto* map = std::get_if<Stage::Map>(&stage.stage)) {
      shape.map_items.push_back(map->steps);
      continue;
    }
    if (const auto* group = std::get_if<Stage::Group>(&stage.stage)) {
      if (group->keys.empty() || std::any_of(group->aggs.begin(), group->aggs.end(), exact_only_aggregate)) {
        return std::nullopt;
      }
    } else if (!std::holds_alternative<Stage::Aggregate>(stage.stage)) {
      return std::nullopt;
    }
    shape.aggregate = &stage;
    shape.aggregate_index = index;
    return shape;
  }
  return std::nullopt;
}

// Moves the builds out of the chain, so it can be called once for each chain and code after it has
// to read the levels from the feed. The chain must outlive the feed, which points at its counters.
JoinProbeFeed feed_of(ChainProbe& chain, std::vector<std::vector<MapStep>> map_items) {
  return JoinProbeFeed{std::move(chain.builds), chain.output_positions, std::move(map_items), chain.output_names,
                       &chain.counters};
}

// A global aggregate over the chain: one accumulator row per task, merged, then the stage's output
// projection. None when an aggregate has no fixed-width row state.
Result<std::optional<NamedColumns>> run_chain_global_aggregate(const Stage::Aggregate& stage, ChainProbe& chain,
                                                               std::vector<std::vector<MapStep>> map_items,
                                                               const std::vector<Kind>& kinds,
                                                               QueryContext& context, uint64_t workers) {
  GlobalAggLayout layout;
  layout.op_counters = &chain.counters;
  for (const AggSpec& agg : stage.aggs) {
    Result<Kind> kind = probe_program_result_kind(agg.input, kinds, chain.counters);
    if (!kind) return std::move(kind).error();
    layout.input_kinds.push_back(*kind);
  }
  // The empty first argument stands for no group keys: the accumulators are laid out as one row
  // for the whole input.
  std::optional<AccRowLayout> row_layout = build_acc_row_layout({}, stage.aggs, layout.input_kinds);
  if (!row_layout) return std::optional<NamedColumns>();
  layout.table_layout = std::move(*row_layout);
  layout.aggs = clone_agg_specs(stage.aggs);
  std::vector<std::string> names;
  for (const AggSpec& agg : stage.aggs) names.push_back(agg.name);
  const JoinProbeGlobalAggConfig config{std::move(layout), feed_of(chain, std::move(map_items))};
  Result<std::vector<CellRef>> row =
      run_pipeline_join_probe_globalagg(*chain.source, chain.step_context, context, workers, config);
  if (!row) return std::move(row).error();
  context.rows_out.fetch_add(result_rows(*row), std::memory_order_relaxed);
  // The aggregates form a table of one row, and the stage's output expressions are evaluated over
  // that row.
  Result<NamedColumns> projected =
      eval_projection_over_table(NamedColumns{std::move(row).value(), std::move(names)}, 1, stage.post);
  if (!projected) return std::move(projected).error();
  return std::optional<NamedColumns>(std::move(projected).value());
}

// The codes of the resident text columns the group-by keys by, where the leaf's blocks reach the
// probe as they are (the rows a join key reads stay strings): a column grouped by in query after
// query is interned once and then read as codes, as a file's column is.
std::vector<ResidentColumnCodes> resident_key_codes(
    const ChainProbe& chain, const ProbeLevels& levels, const std::vector<Program>& keys) {
  // Follows a group key to its output column, then to its place in the running list. Places below
  // the number of leaf columns are leaf columns, so a larger one means a build table's column and
  // is skipped. A key that is an expression is skipped too.
  std::vector<ResidentColumnCodes> found;
  for (const Program& key : keys) {
    const std::optional<uint64_t> column = key.single_column();
    if (!column || *column >= chain.output_positions.size()) continue;
    const uint64_t position = chain.output_positions[*column];
    if (position >= chain.leaf_columns.size()) continue;
    const bool probed = std::any_of(levels.begin(), levels.end(), [&](const std::unique_ptr<ProbeLevel>& level) {
      return level->probe_key == position || (level->has_second_key && level->second_probe_key == position);
    });
    if (probed) continue;
    if (std::shared_ptr<const ResidentTextCodes> codes = resident_text_codes(chain.leaf_columns[position].get())) {
      found.emplace_back(position, std::move(codes));
    }
  }
  return found;
}

// A group-by over the chain into the vectorised group table; none when an aggregate has no
// vectorised kernel.
Result<std::optional<NamedColumns>> run_chain_group(const Stage::Group& stage, ChainProbe& chain,
                                                    std::vector<std::vector<MapStep>> map_items,
                                                    const std::vector<Kind>& kinds, QueryContext& context,
                                                    uint64_t workers) {
  // The kinds of keys and inputs are found by probing each program against the columns that remain
  // after the map steps, not against the chain's raw output.
  std::vector<Kind> key_kinds;
  for (const NamedProgram& key : stage.keys) {
    Result<Kind> kind = probe_program_result_kind(key.program, kinds, chain.counters);
    if (!kind) return std::move(kind).error();
    key_kinds.push_back(*kind);
  }
  std::vector<Kind> input_kinds;
  std::vector<std::optional<Kind>> second_kinds;
  for (const AggSpec& agg : stage.aggs) {
    Result<Kind> input = probe_program_result_kind(agg.input, kinds, chain.counters);
    if (!input) return std::move(input).error();
    input_kinds.push_back(*input);
    std::optional<Kind> second;
    if (agg.second_input) {
      Result<Kind> kind = probe_program_result_kind(*agg.second_input, kinds, chain.counters);
      if (!kind) return std::move(kind).error();
      second = *kind;
    }
    second_kinds.push_back(second);
  }
  std::optional<std::vector<VecAggChoice>> choices =
      choose_vec_agg_kernels(stage.aggs, input_kinds, second_kinds, true);
  if (!choices) return std::optional<NamedColumns>();
  std::vector<std::string> names;
  std::vector<Program> keys;
  for (const NamedProgram& key : stage.keys) {
    names.push_back(key.name);
    keys.push_back(key.program);
  }
  // Names are listed keys first and aggregates after them, to match the columns of the grouped
  // result they are paired with at the end.
  for (const AggSpec& agg : stage.aggs) names.push_back(agg.name);
  const bool mapped = std::any_of(map_items.begin(), map_items.end(), [](const auto& steps) { return !steps.empty(); });
  JoinProbeFeed feed = feed_of(chain, std::move(map_items));
  // Codes are looked up when no map step runs, because only then do the key programs' column
  // numbers count over the chain's own outputs. The levels come from the feed, as `feed_of` has
  // emptied the chain's builds.
  if (!mapped) feed.resident_codes = resident_key_codes(chain, feed.levels, keys);
  GroupVecPlan plan = make_group_vec_plan(std::move(keys), clone_agg_specs(stage.aggs), std::move(key_kinds),
                                          agg_kernels_of(*choices), std::nullopt, chain.counters);
  const JoinProbeGroupVecConfig config{std::move(plan), std::move(feed)};
  Result<std::vector<CellRef>> grouped =
      run_pipeline_join_probe_group_vec(*chain.source, chain.step_context, context, workers, config);
  if (!grouped) return std::move(grouped).error();
  context.rows_out.fetch_add(result_rows(*grouped), std::memory_order_relaxed);
  return std::optional<NamedColumns>(NamedColumns{std::move(grouped).value(), std::move(names)});
}

}  // namespace

// Prepares the chain with the default options and collects the joined rows. An empty result tells
// the caller that the chain declined and nothing was output.
Result<std::optional<DriverOutput>> run_stream_join(const PhysicalPlan& left, const PhysicalPlan& right,
                                                    const NamePairs& on, JoinKind kind, QueryContext& context,
                                                    uint64_t workers) {
  Result<std::unique_ptr<ChainProbe>> prepared = prepare_chain_probe(left, right, on, kind, context);
  if (!prepared) return std::move(prepared).error();
  if (!*prepared) return std::optional<DriverOutput>();
  ChainProbe& chain = **prepared;
  // The trace reads the number of builds before the next statement moves them away.
  if (stream_trace_enabled()) write_trace("[stream_join] levels=" + std::to_string(chain.builds.size()) + "\n");
  const JoinProbeSinkConfig config{std::move(chain.builds), chain.output_positions, chain.output_kinds};
  Result<std::vector<CellRef>> columns =
      run_pipeline_join_probe(*chain.source, chain.step_context, context, workers, config);
  if (!columns) return std::move(columns).error();
  context.rows_out.fetch_add(result_rows(*columns), std::memory_order_relaxed);
  return std::optional<DriverOutput>(DriverOutput{std::move(columns).value(), std::move(chain.output_names)});
}

// Streams the joins below an aggregate straight into it, so the joined rows are not collected
// first. It declines when the source is no join, the stages do not fit or the chain does not
// prepare.
Result<std::optional<DriverOutput>> run_chain_aggregate(const PhysicalPlan& plan, QueryContext& context,
                                                        uint64_t workers) {
  const auto* join = std::get_if<PipelineSource::Join>(&plan.root.source);
  if (join == nullptr) return std::optional<DriverOutput>();
  std::optional<ChainAggregateShape> shape = recognise_chain_aggregate(plan);
  if (!shape) return std::optional<DriverOutput>();
  const std::vector<AggSpec>& aggs = stage_aggs(*shape->aggregate);
  const ChainLeaves leaves = std::any_of(aggs.begin(), aggs.end(), order_bound_aggregate) ? ChainLeaves::Files
                                                                                         : ChainLeaves::FilesAndTables;
  // The weight decides which input streams and with it the order of the joined rows. A global
  // aggregate drops text from the weight only if all its aggregates are free of that order; one
  // sum among them is enough to keep the full weight.
  const TextWeight text = std::holds_alternative<Stage::Group>(shape->aggregate->stage) ||
                                  std::all_of(aggs.begin(), aggs.end(), order_free_aggregate)
                              ? TextWeight::FixedWidthOnly
                              : TextWeight::Cells;
  Result<std::unique_ptr<ChainProbe>> prepared =
      prepare_chain_probe(*join->left, *join->right, join->on, join->kind, context, leaves, StagedJoins::Carry, text,
                          BuildText::ResidentCodes);
  if (!prepared) return std::move(prepared).error();
  // The stage's programs address columns by their number in the projection, so the chain's output
  // has to match it name for name and in the same order.
  if (!*prepared || (*prepared)->output_names != plan.root.projection) return std::optional<DriverOutput>();
  ChainProbe& chain = **prepared;
  // A map prefix the schema probe cannot type declines, so that the general road reports it.
  Result<std::pair<std::vector<std::string>, std::vector<Kind>>> probed =
      probe_segment_schema(chain.output_kinds, chain.output_names, shape->map_items);
  if (!probed) return std::optional<DriverOutput>();
  // Refers into `probed`, which has to stay in place until the aggregate has run.
  const std::vector<Kind>& kinds = probed->second;
  Result<std::optional<NamedColumns>> aggregated =
      std::holds_alternative<Stage::Aggregate>(shape->aggregate->stage)
          ? run_chain_global_aggregate(std::get<Stage::Aggregate>(shape->aggregate->stage), chain,
                                       std::move(shape->map_items), kinds, context, workers)
          : run_chain_group(std::get<Stage::Group>(shape->aggregate->stage), chain, std::move(shape->map_items),
                            kinds, context, workers);
  if (!aggregated) return std::move(aggregated).error();
  if (!*aggregated) return std::optional<DriverOutput>();
  NamedColumns result = std::move(**aggregated);
  // With the stages map, group, sort, the aggregate has index 1 and 1 + 1 = 2 is less than 3, so
  // the sort still has to run below. If the aggregate is the last stage, its table is the answer.
  if (shape->aggregate_index + 1 == plan.stages.size()) {
    return std::optional<DriverOutput>(DriverOutput{std::move(result.columns), std::move(result.names)});
  }
  // The stages after the aggregate run over the aggregated table in a driver run of their own.
  Result<CellRef> table = named_table(result.names, std::move(result.columns));
  if (!table) return std::move(table).error();
  // The aggregated table becomes the source of a smaller plan that holds copies of the remaining
  // stages, as the given plan may not be changed. Its projection is the aggregate's own names in
  // order, so the stages' column numbers still fit.
  PhysicalPlan rest;
  rest.root.source = PipelineSource::Table{std::move(table).value()};
  rest.root.projection = result.names;
  for (size_t index = shape->aggregate_index + 1; index < plan.stages.size(); ++index) {
    rest.stages.push_back(clone_stage(plan.stages[index]));
  }
  // The remaining stages end where the full plan ends, so the plan's final schema holds for this
  // run as well.
  rest.schema = plan.schema;
  Result<DriverOutput> output = drive_pipeline(rest, context);
  if (!output) return std::move(output).error();
  return std::optional<DriverOutput>(std::move(output).value());
}

// --- Tracing -------------------------------------------------------------------------------------------

bool stream_trace_enabled() { return std::getenv("VX3_TRACE_STREAM") != nullptr; }

}  // namespace tarvik
