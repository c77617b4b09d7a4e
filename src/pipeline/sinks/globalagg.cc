#include "pipeline/sinks/globalagg.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "flatten.h"
#include "kernels/agg.h"
#include "mask.h"
#include "pipeline/eval.h"
#include "pipeline/sinks/group.h"
#include "strleaf.h"
#include "strviews.h"

namespace tarvik {

Result<GlobalAggLayout> build_globalagg_layout(std::vector<AggSpec> aggs, std::span<const Kind> column_kinds,
                                               OpCounters& counters) {
  GlobalAggLayout layout;
  layout.op_counters = &counters;
  for (const AggSpec& agg : aggs) {
    Result<Kind> kind = probe_program_result_kind(agg.input, column_kinds, counters);
    if (!kind) return std::move(kind).error();
    layout.input_kinds.push_back(*kind);
  }
  std::optional<AccRowLayout> table_layout = build_acc_row_layout({}, aggs, layout.input_kinds);
  if (!table_layout) return EngineError::message(not_supported_message("group_by"));
  layout.table_layout = std::move(*table_layout);
  layout.aggs = std::move(aggs);
  return layout;
}

BlockAggMode block_agg_mode(const RowSlot& slot) {
  const bool min = (slot.param & 1) != 0;
  switch (slot.kind) {
    case RowSlotKind::Count: return BlockAggMode::Count;
    case RowSlotKind::SumInt: return BlockAggMode::SumInt;
    case RowSlotKind::SumFloat: return BlockAggMode::SumFloat;
    case RowSlotKind::Mean: return BlockAggMode::Mean;
    case RowSlotKind::MinMaxInt: return min ? BlockAggMode::MinInt : BlockAggMode::MaxInt;
    case RowSlotKind::MinMaxFloat: return min ? BlockAggMode::MinFloat : BlockAggMode::MaxFloat;
    default: return BlockAggMode::None;
  }
}

// --- Vector folds --------------------------------------------------------------------------------

namespace {

bool lane_valid(const std::optional<BlockVector<uint8_t>>& validity, uint64_t lane) {
  return !validity || (*validity)[lane] != 0;
}

// Calls take(value) for each valid lane of the integer forms read lane by lane (Int, DictInt, For,
// Delta); false for any other form.
template <class Take>
bool each_valid_int(const Vector& v, Take&& take) {
  const auto& validity = v.validity;
  switch (v.form()) {
    case LaneForm::Int: {
      const auto& values = std::get<IntLanes>(v.lanes).values;
      if (!validity) {
        for (int64_t value : values) take(value);
      } else {
        for (uint64_t i = 0; i < values.size(); ++i) {
          if ((*validity)[i] != 0) take(values[i]);
        }
      }
      return true;
    }
    case LaneForm::DictInt: {
      const auto& form = std::get<DictIntLanes>(v.lanes);
      const uint64_t n = form.cell->lanes;
      for (uint64_t i = 0; i < n; ++i) {
        if (lane_valid(validity, i)) take(int_lane(form, i));
      }
      return true;
    }
    case LaneForm::For: {
      const auto& form = std::get<ForLanes>(v.lanes);
      const uint64_t n = narrow_lane_count(form.offsets);
      for (uint64_t i = 0; i < n; ++i) {
        if (lane_valid(validity, i)) take(int_lane(form, i));
      }
      return true;
    }
    case LaneForm::Delta: {
      const auto& form = std::get<DeltaLanes>(v.lanes);
      for (int64_t value : collect_delta_values(form, 0, narrow_lane_count(form.deltas) + 1)) take(value);
      return true;
    }
    default: return false;
  }
}

// Calls take(value, lanes) for each run of a Rle vector with its count of valid lanes (all of the
// run's lanes without validity bytes).
template <class Take>
void each_run(const Vector& v, Take&& take) {
  const auto& form = std::get<RleLanes>(v.lanes);
  const uint64_t runs = std::min(form.values.size(), form.ends.size());
  const uint64_t lanes = lane_count(v);
  uint64_t start = 0;
  for (uint64_t j = 0; j < runs; ++j) {
    const uint64_t end = std::min<uint64_t>(form.ends[j], lanes);
    uint64_t valid = end > start ? end - start : 0;
    if (v.validity) {
      valid = 0;
      for (uint64_t i = start; i < end; ++i) valid += (*v.validity)[i];
    }
    take(form.values[j], valid);
    start = std::max(start, end);
  }
}

uint64_t count_valid(const Vector& v) {
  if (v.form() == LaneForm::Const) {
    const auto& form = std::get<ConstLanes>(v.lanes);
    return form.value.is_none() ? 0 : form.lanes;
  }
  const uint64_t n = lane_count(v);
  // Text lanes carry their own nulls besides the vector's validity: a null view, or a code whose
  // dictionary entry is null.
  if (v.form() == LaneForm::Views || v.form() == LaneForm::DictStr) {
    uint64_t count = 0;
    for (uint64_t i = 0; i < n; ++i) count += lane_is_null(v, i) ? 0 : 1;
    return count;
  }
  if (v.validity) {
    uint64_t count = 0;
    for (uint64_t i = 0; i < n; ++i) count += (*v.validity)[i];
    return count;
  }
  return n;
}

// The wrapping sum s + (s + d) + ... of c lanes in closed form.
int64_t seq_sum(int64_t s, int64_t d, uint64_t c) {
  if (c == 0) return 0;
  const uint64_t m = c - 1;
  const auto pairs = static_cast<uint64_t>((static_cast<unsigned __int128>(m) * (m == 0 ? 0 : m - 1)) / 2);
  const uint64_t us = static_cast<uint64_t>(s);
  const uint64_t ud = static_cast<uint64_t>(d);
  return static_cast<int64_t>(us + (us + ud) * m + ud * pairs);
}

bool fold_sum_int(RowTable& table, uint64_t handle, uint64_t slot, const Vector& v) {
  uint64_t sum = 0;
  bool seen = false;
  const auto take = [&](int64_t value) {
    sum += static_cast<uint64_t>(value);
    seen = true;
  };
  if (v.form() == LaneForm::Seq) {
    const auto& form = std::get<SeqLanes>(v.lanes);
    seen = form.lanes != 0;
    sum = static_cast<uint64_t>(seq_sum(form.start, form.step, form.lanes));
  } else if (v.form() == LaneForm::Const) {
    const auto& form = std::get<ConstLanes>(v.lanes);
    if (form.value.is_none()) return true;
    if (form.value.tag != ConstValue::Tag::Int) return false;
    seen = form.lanes != 0;
    sum = form.lanes * static_cast<uint64_t>(form.value.integer);
  } else if (v.form() == LaneForm::Rle) {
    each_run(v, [&](int64_t value, uint64_t lanes) {
      sum += lanes * static_cast<uint64_t>(value);
      seen = seen || lanes != 0;
    });
  } else if (!each_valid_int(v, take)) {
    return false;
  }
  if (seen) rowtable_update_i64(table, handle, slot, static_cast<int64_t>(sum));
  return true;
}

bool fold_mean(RowTable& table, uint64_t handle, uint64_t slot, const Vector& v) {
  double sum = 0.0;
  uint64_t count = 0;
  const auto take = [&](auto value) {
    sum += static_cast<double>(value);
    ++count;
  };
  switch (v.form()) {
    case LaneForm::Float: {
      const auto& values = std::get<FloatLanes>(v.lanes).values;
      for (uint64_t i = 0; i < values.size(); ++i) {
        if (lane_valid(v.validity, i)) take(values[i]);
      }
      break;
    }
    case LaneForm::Seq: {
      const auto& form = std::get<SeqLanes>(v.lanes);
      for (uint64_t i = 0; i < form.lanes; ++i) take(int_lane(form, i));
      break;
    }
    case LaneForm::Const: {
      const auto& form = std::get<ConstLanes>(v.lanes);
      if (form.value.is_none()) return true;
      if (form.value.tag != ConstValue::Tag::Int) return false;
      count = form.lanes;
      sum = static_cast<double>(form.lanes) * static_cast<double>(form.value.integer);
      break;
    }
    case LaneForm::Rle:
      each_run(v, [&](int64_t value, uint64_t lanes) {
        const double converted = static_cast<double>(value);
        for (uint64_t i = 0; i < lanes; ++i) sum += converted;
        count += lanes;
      });
      break;
    default:
      if (!each_valid_int(v, take)) return false;
  }
  if (count != 0) rowtable_add_mean_run(table, handle, slot, static_cast<int64_t>(count), sum);
  return true;
}

bool fold_min_max_int(RowTable& table, uint64_t handle, uint64_t slot, const Vector& v, bool min) {
  int64_t held = 0;
  bool seen = false;
  const auto take = [&](int64_t value) {
    if (!seen || (min ? value < held : value > held)) held = value;
    seen = true;
  };
  if (v.form() == LaneForm::Seq) {
    const auto& form = std::get<SeqLanes>(v.lanes);
    if (form.lanes == 0) return true;
    // The last lane decides only when the sequence does not wrap inside the batch.
    int64_t span = 0;
    int64_t last = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(form.lanes - 1), form.step, &span) ||
        form.lanes - 1 > static_cast<uint64_t>(INT64_MAX) || __builtin_add_overflow(form.start, span, &last)) {
      return false;
    }
    take(form.start);
    take(last);
  } else if (v.form() == LaneForm::Const) {
    const auto& form = std::get<ConstLanes>(v.lanes);
    if (form.value.is_none()) return true;
    if (form.value.tag != ConstValue::Tag::Int) return false;
    if (form.lanes != 0) take(form.value.integer);
  } else if (v.form() == LaneForm::Rle) {
    each_run(v, [&](int64_t value, uint64_t lanes) {
      if (lanes != 0) take(value);
    });
  } else if (!each_valid_int(v, take)) {
    return false;
  }
  if (seen) rowtable_update_i64(table, handle, slot, held);
  return true;
}

bool fold_floats(RowTable& table, uint64_t handle, uint64_t slot, const Vector& v, BlockAggMode mode) {
  if (v.form() != LaneForm::Float) return false;
  const auto& values = std::get<FloatLanes>(v.lanes).values;
  double held = 0.0;
  bool seen = false;
  if (mode == BlockAggMode::SumFloat) {
    for (uint64_t i = 0; i < values.size(); ++i) {
      if (!lane_valid(v.validity, i)) continue;
      held += values[i];
      seen = true;
    }
  } else {
    const bool min = mode == BlockAggMode::MinFloat;
    for (uint64_t i = 0; i < values.size(); ++i) {
      const double x = values[i];
      if (!lane_valid(v.validity, i) || x != x) continue;
      if (!seen || !(min ? held < x : held > x)) held = x;
      seen = true;
    }
  }
  if (seen) rowtable_update_f64(table, handle, slot, held);
  return true;
}

}  // namespace

bool fold_block_vector(RowTable& table, uint64_t handle, uint64_t slot, BlockAggMode mode, const Vector& input) {
  switch (mode) {
    case BlockAggMode::Count:
      rowtable_add_count(table, handle, slot, static_cast<int64_t>(count_valid(input)));
      return true;
    case BlockAggMode::SumInt: return fold_sum_int(table, handle, slot, input);
    case BlockAggMode::Mean: return fold_mean(table, handle, slot, input);
    case BlockAggMode::MinInt: return fold_min_max_int(table, handle, slot, input, true);
    case BlockAggMode::MaxInt: return fold_min_max_int(table, handle, slot, input, false);
    case BlockAggMode::SumFloat:
    case BlockAggMode::MinFloat:
    case BlockAggMode::MaxFloat: return fold_floats(table, handle, slot, input, mode);
    case BlockAggMode::None: return false;
  }
  return false;
}

// --- Push ----------------------------------------------------------------------------------------

namespace {

// How a push takes one aggregate, the same for every batch of a run: its block mode, whether it
// has a second input, and the batch column its input only reads -- one col op into the program's
// result slot -- which the kernel path folds whole (NO_PLAIN_COLUMN when there is none, or when
// the mode has no kernel or the aggregate has a second input).
inline constexpr uint64_t NO_PLAIN_COLUMN = UINT64_MAX;
struct AggRoute {
  BlockAggMode mode = BlockAggMode::None;
  bool pair = false;
  uint64_t plain_column = NO_PLAIN_COLUMN;
  // Where the slot's state starts in a row: the word to which a plain total is added.
  uint64_t state_offset = 0;
};

// The routes of the aggregates that have a slot descriptor, in the order of `aggs`.
BlockVector<AggRoute> agg_routes(std::span<const AggSpec> aggs, std::span<const RowSlot> slots) {
  BlockVector<AggRoute> routes(std::min(aggs.size(), slots.size()));
  for (uint64_t slot = 0; slot < routes.size(); ++slot) {
    const AggSpec& agg = aggs[slot];
    const Program& program = agg.input;
    AggRoute& route = routes[slot];
    route.mode = block_agg_mode(slots[slot]);
    route.pair = agg.second_input.has_value();
    route.state_offset = slots[slot].offset;
    if (route.mode != BlockAggMode::None && !route.pair && program.ops.size() == 1 &&
        program.ops[0].kind == OpKind::Col && program.ops[0].out == program.out_slot) {
      route.plain_column = program.ops[0].column;
    }
  }
  return routes;
}

// The cell of a plain input column, when the batch column is stored. A column that holds its cell
// lends it for the push; one whose rows are made when read is held in `held`, which keeps the last
// column taken: aggregates over one column share the reference.
struct HeldColumn {
  uint64_t column = UINT64_MAX;
  CellRef cell;
};
const Cell* plain_column_cell(const BatchColumns& columns, uint64_t column, std::optional<HeldColumn>& held) {
  if (column >= columns.size()) stop_index_out_of_bounds(column, columns.size());
  const auto* stored = std::get_if<ColumnRef>(&columns[column]);
  if (stored == nullptr) return nullptr;
  if (const Cell* lent = stored->borrowed_cell()) return lent;
  if (held && held->column == column) return held->cell.get();
  held.emplace(HeldColumn{column, (*stored)->clone_ref()});
  return held->cell.get();
}


// Whether a plain column is one stored block, as every batch column of a table scan is.
bool is_one_block(const Cell* cell) { return cell->lanes <= BLOCK_LANES && cell->encoding != Encoding::Directory; }

// The dictionary of a dictionary-coded Str block when it holds null entries: a lane coded to one
// is null to every reader of the block's strings, though the block's mask leaves it valid.
Cell* dictionary_with_null_entries(const Cell* cell) {
  if (cell->kind != Kind::Str || (cell->encoding != Encoding::Dict && cell->encoding != Encoding::GlobalDict)) {
    return nullptr;
  }
  Cell* dictionary = inline_child(cell);
  return dictionary != nullptr && (dictionary->attrs & HAS_NULLS) != 0 ? dictionary : nullptr;
}

// The lanes of such a block that its mask (or none) leaves valid and whose entries are valid.
uint64_t lanes_on_valid_entries(const Cell* cell, Cell* dictionary, const uint8_t* mask) {
  const DictViewsHandle views = get_cached_str_views(dictionary);
  const std::span<const uint8_t> entries(views->validity);
  const size_t width = cell->encoding == Encoding::Dict ? dict_code_width(cell) : global_dict_code_width(cell);
  const uint8_t* codes = payload_span_checked(cell, cell->lanes * width);
  uint64_t valid = 0;
  for (uint64_t lane = 0; lane < cell->lanes; ++lane) {
    if (mask != nullptr && !mask_bit(mask, lane)) continue;
    const uint32_t code = load_code(codes, width, lane);
    if (code >= entries.size()) stop_index_out_of_bounds(code, entries.size());
    valid += entries[code] == 1 ? 1 : 0;
  }
  return valid;
}

// The valid lanes of a plain column. One block has them in its mask or, without one, in its lane
// count, and a dictionary-coded block whose dictionary holds null entries also in its codes; a
// Directory of Str blocks is counted block by block, any other shape walked by the kernel.
uint64_t plain_valid_lanes(const Cell* cell) {
  if (!is_one_block(cell)) {
    if (cell->kind != Kind::Str || cell->encoding != Encoding::Directory) return count_valid_lanes(cell);
    uint64_t valid = 0;
    for (const Cell* child : directory_children(cell)) valid += plain_valid_lanes(child);
    return valid;
  }
  const uint8_t* mask = (cell->attrs & HAS_NULLS) == 0 ? nullptr : cell_mask(cell);
  if (Cell* dictionary = dictionary_with_null_entries(cell)) return lanes_on_valid_entries(cell, dictionary, mask);
  return mask == nullptr ? cell->lanes : tarvik::count_valid(std::span<const uint8_t>(mask, MASK_BYTES), cell->lanes);
}

// The wrapping sum of a plain Int column. A Constant block without nulls is its value times its
// lanes, read from its header as the kernel reads it; everything else goes through the kernel.
uint64_t plain_int_sum(const Cell* cell) {
  if (is_one_block(cell) && cell->encoding == Encoding::Constant && (cell->attrs & HAS_NULLS) == 0) {
    return cell->lanes * cell->inline_words[0];
  }
  return sum_int_lanes(cell);
}

// Counts and integer sums of a column, taken as plain numbers without a result column per batch:
// both states are one wrapping 64-bit word, to which the column's total is added. False for every
// other mode and kind. Every batch of such a run passes here, so nothing here can fail.
[[gnu::always_inline]] inline bool plain_total(const AggRoute& route, const Cell* cell, uint64_t& total) {
  if (route.mode == BlockAggMode::Count && cell->kind != Kind::Table) {
    total = plain_valid_lanes(cell);
  } else if (route.mode == BlockAggMode::SumInt && cell->kind == Kind::Int) {
    total = plain_int_sum(cell);
  } else {
    return false;
  }
  return true;
}

// Adds a total to the wrapping 64-bit word at the start of a slot's state in `row`.
[[gnu::always_inline]] inline void add_to_state_word(uint8_t* row, uint64_t offset, uint64_t total) {
  store_field<uint64_t>(row + offset, load_field<uint64_t>(row + offset) + total);
}

// Adds a column's plain total to its slot's state word in `row`, a row of `row_width` bytes; false
// where plain_total is.
[[gnu::always_inline]] inline bool fold_plain_total(uint8_t* row, uint64_t row_width, const AggRoute& route,
                                                    const Cell* cell) {
  uint64_t total = 0;
  if (!plain_total(route, cell, total)) return false;
  const uint64_t offset = route.state_offset;
  if (offset + 8 > row_width) stop_slice_end(offset + 8, row_width);
  add_to_state_word(row, offset, total);
  return true;
}

// Runs the whole-column kernel of the mode on a column and applies its one result.
Result<void> fold_block_column(RowTable& table, uint64_t handle, uint64_t slot, BlockAggMode mode, const Cell* cell) {
  const auto one_int = [](const KernelResult<CellRef>& r) { return flatten_vector_ints(r.value().get()); };
  const auto one_float = [](const KernelResult<CellRef>& r) { return flatten_vector_floats(r.value().get()); };
  switch (mode) {
    case BlockAggMode::Count: {
      KernelResult<CellRef> count = count_column(cell);
      if (!count) return EngineError(count.error());
      rowtable_add_count(table, handle, slot, one_int(count).values[0]);
      return {};
    }
    case BlockAggMode::Mean: {
      KernelResult<CellRef> count = count_column(cell);
      if (!count) return EngineError(count.error());
      const auto c = static_cast<uint64_t>(one_int(count).values[0]);
      if (c == 0) return {};
      KernelResult<CellRef> mean = mean_column(cell);
      if (!mean) return EngineError(mean.error());
      const FlatFloats m = one_float(mean);
      if (m.validity[0] != 0) {
        rowtable_add_mean_run(table, handle, slot, static_cast<int64_t>(c), static_cast<double>(c) * m.values[0]);
      }
      return {};
    }
    default: break;
  }
  const bool min = mode == BlockAggMode::MinInt || mode == BlockAggMode::MinFloat;
  const bool sum = mode == BlockAggMode::SumInt || mode == BlockAggMode::SumFloat;
  KernelResult<CellRef> result = sum ? sum_column(cell) : min ? min_column(cell) : max_column(cell);
  if (!result) return EngineError(result.error());
  if (mode == BlockAggMode::SumInt || mode == BlockAggMode::MinInt || mode == BlockAggMode::MaxInt) {
    const FlatInts value = one_int(result);
    if (value.validity[0] != 0) rowtable_update_i64(table, handle, slot, value.values[0]);
  } else {
    const FlatFloats value = one_float(result);
    if (value.validity[0] != 0) rowtable_update_f64(table, handle, slot, value.values[0]);
  }
  return {};
}

}  // namespace

namespace {

// The aggregates of a push from `first` on, in order, by the first path that applies to each.
[[gnu::noinline]] Result<void> push_aggregates(const GlobalAggLayout& layout, std::span<const AggRoute> routes,
                                               GlobalAggState& state, Batch& batch, uint64_t handle, uint64_t first) {
  const uint64_t n = batch.rows;
  OpCounters& counters = *layout.op_counters;
  RowTable& table = state.table;
  BlockVector<uint64_t> handles;  // the row's handle once per lane, made when an input goes row by row
  std::optional<HeldColumn> held;
  const auto row_handles = [&]() -> std::span<const uint64_t> {
    if (handles.empty()) handles.assign(n, handle);
    return handles;
  };
  for (uint64_t slot = first; slot < layout.aggs.size(); ++slot) {
    if (slot >= routes.size()) stop_index_out_of_bounds(slot, table.slots.size());
    const AggRoute route = routes[slot];
    if (route.plain_column != NO_PLAIN_COLUMN) {
      if (const Cell* cell = plain_column_cell(batch.columns, route.plain_column, held)) {
        if (fold_plain_total(table.row(handle), table.row_width, route, cell)) continue;
        Result<void> folded = fold_block_column(table, handle, slot, route.mode, cell);
        if (!folded) return folded;
        continue;
      }
    }
    const AggSpec& agg = layout.aggs[slot];
    if (route.pair) {
      if (Result<void> pairs = push_pair_rows(table, slot, agg, batch.columns, row_handles(), counters); !pairs) return pairs;
      continue;
    }
    Result<VectorRef> x = eval_program_out_slot(agg.input, batch.columns, n, counters);
    if (!x) return std::move(x).error();
    if (route.mode != BlockAggMode::None && fold_block_vector(table, handle, slot, route.mode, **x)) continue;
    push_vector_rows(table, slot, **x, row_handles(), state.holds_text, state.holds_view);
  }
  return {};
}

// The handle of the task's one row, added by the first push.
uint64_t global_row(RowTable& table) {
  const uint64_t handle = rowtable_find_or_insert(table, 0, {});
  if (4 * table.row_count > 3 * table.index.size()) rowtable_rebuild_index(table);
  return handle;
}

// The batch columns the aggregates' programs read, one byte per column.
BlockVector<uint8_t> columns_read(const GlobalAggLayout& layout, uint64_t column_count) {
  BlockVector<uint8_t> read(column_count, 0);
  const auto mark = [&](const Program& program) {
    for (const Op& op : program.ops) {
      if (op.kind == OpKind::Col && op.column < column_count) read[op.column] = 1;
    }
  };
  for (const AggSpec& agg : layout.aggs) {
    mark(agg.input);
    if (agg.second_input) mark(*agg.second_input);
  }
  return read;
}

// The push of a batch, given every aggregate's route. The leading aggregates that add a plain
// total of a column the batch lends (counts and integer sums of stored columns) are folded here;
// the first other one hands the rest to push_aggregates. The batch stays the caller's, who
// releases it: the run's worker drops it right after, without moving it first.
Result<void> push_routed(const GlobalAggLayout& layout, std::span<const AggRoute> routes, GlobalAggState& state,
                         Batch& batch) {
  if (batch.selection) {
    // Only the columns an aggregate reads are gathered: a filter's own column is left behind.
    Result<Batch> selected = batch_read_columns_into_vectors(batch.columns, *batch.selection,
                                                             columns_read(layout, batch.columns.size()));
    if (!selected) return std::move(selected).error();
    batch = std::move(selected).value();
  }
  RowTable& table = state.table;
  const uint64_t handle = global_row(table);
  // Sizes and places read once: the folds write only the row.
  uint8_t* const row = table.row(handle);
  const uint64_t row_width = table.row_width;
  const uint64_t aggs = layout.aggs.size();
  const BatchColumn* const columns = batch.columns.data();
  const uint64_t column_count = batch.columns.size();
  for (uint64_t slot = 0; slot < aggs; ++slot) {
    if (slot < routes.size() && routes[slot].plain_column < column_count) {
      const auto* stored = std::get_if<ColumnRef>(&columns[routes[slot].plain_column]);
      const Cell* cell = stored == nullptr ? nullptr : stored->borrowed_cell();
      if (cell != nullptr && fold_plain_total(row, row_width, routes[slot], cell)) continue;
    }
    return push_aggregates(layout, routes, state, batch, handle, slot);
  }
  return {};
}

// --- Runs over lent cells --------------------------------------------------------------------------

// Whether a run can fold every morsel from its lent cells: each aggregate adds a plain total (a
// count, or an integer sum) of a column the cells hold, into a word inside the row. What a push
// checks per batch is then checked once here.
bool totals_from_cells(std::span<const AggRoute> routes, uint64_t aggs, uint64_t column_count, uint64_t row_width) {
  return routes.size() == aggs && std::all_of(routes.begin(), routes.end(), [&](const AggRoute& route) {
           return (route.mode == BlockAggMode::Count || route.mode == BlockAggMode::SumInt) &&
                  route.plain_column < column_count && route.state_offset + 8 <= row_width;
         });
}

// A task of such a run: its state and, once its first morsel has added it, its row, which stays
// where it is: a table without keys gains no second row.
struct CellsTask {
  GlobalAggState state;
  uint8_t* row = nullptr;
};

// The aggregates of a push of lent cells from `first` on, through a batch lending the cells: the
// push of a cell of another kind than its column's first. Out of line, so that the loop that every
// morsel passes keeps only the plain totals.
[[gnu::noinline]] Result<void> push_lent_cells_from(const GlobalAggLayout& layout, std::span<const AggRoute> routes,
                                                    GlobalAggState& state, const LentMorsel& morsel,
                                                    uint64_t column_count, uint64_t first) {
  Batch batch;
  batch.rows = morsel.rows;
  batch.columns.reserve(column_count);
  for (uint64_t column = 0; column < column_count; ++column) {
    batch.columns.emplace_back(ColumnRef::lent_cell(morsel.cells[column]));
  }
  return push_aggregates(layout, routes, state, batch, global_row(state.table), first);
}

// The push of a morsel's lent cells, in a run that totals_from_cells admits: each total goes
// straight into the task's row.
Result<void> push_lent_cells(const GlobalAggLayout& layout, std::span<const AggRoute> routes, CellsTask& task,
                             const LentMorsel& morsel, uint64_t column_count) {
  if (task.row == nullptr) task.row = task.state.table.row(global_row(task.state.table));
  for (uint64_t slot = 0; slot < routes.size(); ++slot) {
    const AggRoute& route = routes[slot];
    uint64_t total = 0;
    if (!plain_total(route, morsel.cells[route.plain_column], total)) {
      return push_lent_cells_from(layout, routes, task.state, morsel, column_count, slot);
    }
    add_to_state_word(task.row, route.state_offset, total);
  }
  return {};
}

}  // namespace

Result<void> globalagg_sink_push(const GlobalAggLayout& layout, GlobalAggState& state, Batch batch) {
  return push_routed(layout, agg_routes(layout.aggs, state.table.slots), state, batch);
}

// --- Finish --------------------------------------------------------------------------------------

std::vector<CellRef> globalagg_sink_finish(const GlobalAggLayout& layout, BlockVector<GlobalAggState> states) {
  // Merged Str states keep views into the tables they came from: every table lives until the
  // columns are emitted. The table of the empty-input row is made only when no task saw a row.
  std::optional<GlobalAggState> empty;
  RowTable* base = nullptr;
  for (GlobalAggState& state : states) {
    if (state.table.row_count == 0) continue;
    if (base == nullptr) {
      base = &state.table;
    } else {
      rowtable_merge_table(*base, state.table);
    }
  }
  if (base == nullptr) {
    // No task saw a row: a row in its initial state gives the empty-input results.
    base = &empty.emplace(rowtable_new_for_globalagg(layout.table_layout)).table;
    rowtable_find_or_insert(*base, 0, {});
  }
  return rowtable_emit_aggs(*base, layout.aggs);
}

// --- Pool run ------------------------------------------------------------------------------------

Result<std::vector<CellRef>> run_pipeline_global_agg(Source& source, StepContext& step_context,
                                                     QueryContext& context, uint64_t workers,
                                                     const GlobalAggLayout& layout) {
  // Every task's table takes the layout's slot descriptors, so the routes are found once for the run.
  // The push keeps nothing of a batch but copies (folded totals, converted vectors, retained string
  // buffers), so batches are read lent.
  const BlockVector<AggRoute> routes = agg_routes(layout.aggs, layout.table_layout.slots);
  const auto make = [&layout] { return rowtable_new_for_globalagg(layout.table_layout); };
  const auto finish = [&layout](BlockVector<GlobalAggState> states) -> Result<std::vector<CellRef>> {
    return globalagg_sink_finish(layout, std::move(states));
  };
  // Counts and integer sums of source columns need nothing of a morsel but its cells' headers or
  // lanes: where the stage step leaves batches as they are read, the tasks read the cells alone.
  const uint64_t column_count = source.kinds().size();
  if (step_context.passes_batches_unchanged() && source.lends_morsel_cells() &&
      totals_from_cells(routes, layout.aggs.size(), column_count, layout.table_layout.row_width)) {
    return run_row_sink_pipeline<CellsTask, LentMorsel>(
        source, step_context, context, workers, [&make] { return CellsTask{make()}; },
        [&](CellsTask& task, const LentMorsel& morsel) {
          return push_lent_cells(layout, routes, task, morsel, column_count);
        },
        [&finish](BlockVector<CellsTask> tasks) {
          BlockVector<GlobalAggState> states;
          states.reserve(tasks.size());
          for (CellsTask& task : tasks) states.push_back(std::move(task.state));
          return finish(std::move(states));
        });
  }
  // Without map steps the predicates' selection reaches the push, which gathers only what it reads.
  if (!step_context.has_limit && step_context.map_steps.empty()) step_context.compact = false;
  return run_row_sink_pipeline<GlobalAggState>(
      source, step_context, context, workers, make,
      [&layout, &routes](GlobalAggState& state, Batch&& batch) { return push_routed(layout, routes, state, batch); },
      finish, RunBatches::Lent);
}

}  // namespace tarvik
