/*
 * Groups rows by first scattering them and then aggregating each partition on its own. The push
 * evaluates keys and aggregate inputs for a batch, picks a partition from the top bits of the
 * stored key hash, and appends the key entry, hash and input values to that partition's buffers in
 * the task's own state; no aggregation happens there. At the finish, tasks claim partition numbers
 * from a shared counter, and for each one build a single row table from that partition of every
 * state, in task order. Equal keys share a partition, so no table has to be merged with another,
 * and the emitted columns are joined by partition number.
 */
#include "pipeline/sinks/group_part.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "exec/parallel.h"
#include "pipeline/eval.h"
#include "pool.h"

namespace tarvik {

// --- Layout and input buffers --------------------------------------------------------------------

Result<std::vector<Kind>> probe_agg_input_kinds(const GroupSinkLayout& rows, std::span<const Kind> column_kinds) {
  // One kind per aggregate, in the order of `aggs`; the first probe that fails ends the loop and
  // its error is returned.
  std::vector<Kind> kinds;
  for (const AggSpec& agg : rows.aggs) {
    Result<Kind> kind = probe_program_result_kind(agg.input, column_kinds, *rows.op_counters);
    if (!kind) return std::move(kind).error();
    kinds.push_back(*kind);
  }
  return kinds;
}

namespace {

// The class is the base-two logarithm of the byte width, so the callers turn rows into byte
// offsets by shifting: 127 gives class 0 (one byte), 128 and -129 give class 1 (two bytes), 40000
// gives class 2 (four bytes).
uint8_t width_class_of(int64_t value) {
  if (value >= INT8_MIN && value <= INT8_MAX) return 0;
  if (value >= INT16_MIN && value <= INT16_MAX) return 1;
  if (value >= INT32_MIN && value <= INT32_MAX) return 2;
  return 3;
}

// Sign-extends to 64 bits: the byte 0xFF in class 0 reads as -1, not 255. The class must be the
// one the value was stored with.
int64_t load_int(const uint8_t* at, uint8_t width_class) {
  switch (width_class) {
    case 0: return static_cast<int8_t>(*at);
    case 1: return load_field<int16_t>(at);
    case 2: return load_field<int32_t>(at);
    default: return load_field<int64_t>(at);
  }
}

// Narrows without a check, so the caller must pass a class at least as wide as
// width_class_of(value).
void store_int(uint8_t* at, uint8_t width_class, int64_t value) {
  switch (width_class) {
    case 0: *at = static_cast<uint8_t>(static_cast<int8_t>(value)); return;
    case 1: store_field<int16_t>(at, static_cast<int16_t>(value)); return;
    case 2: store_field<int32_t>(at, static_cast<int32_t>(value)); return;
    default: store_field<int64_t>(at, value); return;
  }
}

// Only for a value that fits the buffer's current class: 300 appended at class 0 would be kept as
// 44. push_int tests this first and sends wider values to widen_int_buffer_push.
void append_int(InputBuffer& buffer, int64_t value) {
  const uint64_t size = uint64_t{1} << buffer.width_class;
  const uint64_t end = buffer.bytes.size();
  buffer.bytes.resize(end + size);
  store_int(buffer.bytes.data() + end, buffer.width_class, value);
}

// The buffer form of an aggregate: Count for a count, else by the kind of its input.
InputBuffer::Form buffer_form(const RowSlot& slot, Kind input) {
  // Count is tested before the kind, so a count over a Float input still stores only presence
  // bytes. Kinds other than Float and Bool take the Int form.
  if (slot.kind == RowSlotKind::Count) return InputBuffer::Form::Count;
  if (input == Kind::Float) return InputBuffer::Form::Float;
  if (input == Kind::Bool) return InputBuffer::Form::Bool;
  return InputBuffer::Form::Int;
}

}  // namespace

// Checks the end of the value, not just its start: in class 1, row 3 occupies bytes 6 and 7, so
// the buffer must hold at least 8 bytes.
int64_t InputBuffer::int_at(uint64_t row) const {
  const uint64_t size = uint64_t{1} << width_class;
  if ((row + 1) * size > bytes.size()) stop_index_out_of_bounds(row, bytes.size() / size);
  return load_int(bytes.data() + row * size, width_class);
}

// The value and its validity byte are appended together, which keeps `valid` indexed by the same
// row as `bytes`. Nulls arrive from the scatter as 0, so they take up a row but never widen the
// buffer.
void InputBuffer::push_int(int64_t value, uint8_t valid_byte) {
  if (width_class_of(value) > width_class) {
    widen_int_buffer_push(*this, value);
  } else {
    append_int(*this, value);
  }
  valid.push_back(valid_byte);
}

// Rewrites all rows at the wider class and appends the new value, leaving `valid` to the caller.
// Three one-byte rows followed by 300 become (3 + 1) << 1 = 8 bytes: the old values at offsets 0,
// 2 and 4, the new one at 6. The class only rises, so pushes can cause at most three such copies
// per buffer.
void widen_int_buffer_push(InputBuffer& buffer, int64_t value) {
  // The maximum keeps a small value from narrowing the buffer, which would cut off rows already
  // stored.
  const uint8_t wider = std::max(width_class_of(value), buffer.width_class);
  const uint64_t rows = buffer.bytes.size() >> buffer.width_class;
  BlockVector<uint8_t> widened((rows + 1) << wider);
  for (uint64_t row = 0; row < rows; ++row) {
    store_int(widened.data() + (row << wider), wider, load_int(buffer.bytes.data() + (row << buffer.width_class),
                                                               buffer.width_class));
  }
  store_int(widened.data() + (rows << wider), wider, value);
  buffer.bytes = std::move(widened);
  buffer.width_class = wider;
}

// --- Push ----------------------------------------------------------------------------------------

GroupPartState group_part_sink_new_local(const GroupPartLayout& layout) {
  const BlockVector<RowSlot>& slots = layout.rows->table_layout.slots;
  const uint64_t aggs = std::min<uint64_t>(slots.size(), layout.input_kinds.size());
  GroupPartState state;
  // Each state has the full set of partitions from the start, even those that stay empty: the push
  // indexes them by hash bits and the finish checks the count.
  state.partitions.resize(GROUP_PARTITIONS);
  for (HashPartition& partition : state.partitions) {
    partition.inputs.resize(aggs);
    // The form is fixed here, before any row arrives, and is the same for one aggregate in every
    // partition; scatter_input relies on that.
    for (uint64_t agg = 0; agg < aggs; ++agg) partition.inputs[agg].form = buffer_form(slots[agg], layout.input_kinds[agg]);
  }
  return state;
}

namespace {

// A null result means that all lanes are valid. The length is checked once here, so the row loop
// can index the bytes without further tests.
const uint8_t* validity_of(const Vector& vector, uint64_t rows) {
  if (!vector.validity) return nullptr;
  if (vector.validity->size() < rows) stop_index_out_of_bounds(rows - 1, vector.validity->size());
  return vector.validity->data();
}

// True only for a constant whose value is none. scatter_input exempts such an input from its lane
// count check, as no lane of it is read for a value.
bool null_constant(const Vector& vector) {
  const auto* constant = vector.get_if<ConstLanes>();
  return constant != nullptr && constant->value.is_none();
}

// Appends each row's value through push(buffer, value, valid): lane(first + j) for a valid lane,
// `zero` for a null one. with_reader(input, use) hands `use` a lane reader, or answers false for an
// input of another form, which stops with `shape`.
template <class Value, class WithReader, class Push, class BufferOf>
void scatter_values(const Vector& input, uint64_t first, uint64_t n, Value zero, WithReader with_reader, Push push,
                    const BufferOf& buffer_of, const char* shape) {
  // A null constant is handled before a reader is requested. It still appends one entry per row,
  // because a skipped row would shift all later values against their keys.
  const auto* constant = input.get_if<ConstLanes>();
  if (constant != nullptr && constant->value.is_none()) {
    for (uint64_t j = 0; j < n; ++j) push(buffer_of(j), zero, 0);
    return;
  }
  const uint8_t* validity = validity_of(input, first + n);
  // The input's form is resolved once for the chunk and the row loop runs inside the callback.
  // `lane` is not called for a null row.
  const bool read = with_reader(input, [&](const auto& lane) {
    for (uint64_t j = 0; j < n; ++j) {
      const uint8_t valid = validity == nullptr || validity[first + j] != 0 ? 1 : 0;
      push(buffer_of(j), valid != 0 ? static_cast<Value>(lane(first + j)) : zero, valid);
    }
  });
  if (!read) stop_unreachable(shape);
}

// Appends lanes first .. first + n - 1 of one aggregate's input to its buffer in each row's
// partition. A count keeps whether the lane is present, which a null view or a null dictionary
// entry is not.
void scatter_input(BlockVector<HashPartition>& partitions, uint64_t agg, const Vector& input, uint64_t first,
                   std::span<const uint8_t> row_partitions) {
  const uint64_t n = row_partitions.size();
  if (n == 0) return;
  const auto buffer_of = [&](uint64_t j) -> InputBuffer& { return partitions[row_partitions[j]].inputs[agg]; };
  // One check covers the whole chunk: with first = 4096 and n = 904, the input must have at least
  // 5000 lanes.
  if (!null_constant(input) && lane_count(input) < first + n) stop_index_out_of_bounds(first + n - 1, lane_count(input));
  const auto ints = [](const Vector& vector, const auto& use) { return with_int_reader(vector, use); };
  const auto floats = [](const Vector& vector, const auto& use) { return with_float_reader(vector, use); };
  const auto bools = [](const Vector& vector, const auto& use) { return with_bool_reader(vector, use); };
  // The first partition speaks for all of them, since they were created with the same form for
  // this aggregate.
  switch (partitions.front().inputs.at(agg).form) {
    case InputBuffer::Form::Count:
      // A count fills only `bytes`, one presence byte per row, and leaves `valid` empty; the
      // finish tests `bytes` for this form.
      for (uint64_t j = 0; j < n; ++j) buffer_of(j).bytes.push_back(lane_is_null(input, first + j) ? 0 : 1);
      return;
    case InputBuffer::Form::Int:
      // Widening is per buffer, so the same aggregate can have different widths in different
      // partitions and tasks.
      return scatter_values(input, first, n, int64_t{0}, ints,
                            [](InputBuffer& buffer, int64_t value, uint8_t valid) { buffer.push_int(value, valid); },
                            buffer_of, INT_INPUT_SHAPE);
    case InputBuffer::Form::Float:
      return scatter_values(input, first, n, 0.0, floats,
                            [](InputBuffer& buffer, double value, uint8_t valid) {
                              buffer.floats.push_back(value);
                              buffer.valid.push_back(valid);
                            },
                            buffer_of, FLOAT_INPUT_SHAPE);
    case InputBuffer::Form::Bool:
      return scatter_values(input, first, n, uint8_t{0}, bools,
                            [](InputBuffer& buffer, uint8_t value, uint8_t valid) {
                              // Any nonzero value is stored as 1, so the finish sees only 0 or 1.
                              buffer.bytes.push_back(value != 0 ? 1 : 0);
                              buffer.valid.push_back(valid);
                            },
                            buffer_of, BOOL_INPUT_SHAPE);
  }
}

}  // namespace

Result<void> group_part_sink_push(const GroupPartLayout& layout, GroupPartState& state, Batch batch) {
  // Must come before batch.rows is read and before any program runs, because everything below
  // counts lanes from 0 to n - 1 without looking at a selection.
  if (Result<void> selected = apply_batch_selection(batch); !selected) return selected;
  const GroupSinkLayout& rows = *layout.rows;
  const uint64_t n = batch.rows;
  OpCounters& counters = *rows.op_counters;
  Result<std::vector<VectorRef>> evaluated = eval_key_vectors(rows.key_inputs, batch.columns, n, counters);
  if (!evaluated) return std::move(evaluated).error();
  const std::vector<VectorRef> keys = std::move(evaluated).value();
  // Key entries of long strings are views, and they are copied into partitions that outlive the
  // batch. Aggregate inputs need no such step, as they are stored as plain values or presence
  // bytes.
  for (const VectorRef& key : keys) retain_str_buffers(state.str_buffers, state.str_buffer_identities, *key);
  std::vector<VectorRef> inputs;
  const uint64_t aggs = state.partitions.empty() ? 0 : state.partitions.front().inputs.size();
  for (uint64_t agg = 0; agg < aggs; ++agg) {
    // All inputs are evaluated before the first row is scattered, so an evaluation error cannot
    // leave a partition with keys that lack their inputs.
    Result<VectorRef> input = eval_program_out_slot(rows.aggs.at(agg).input, batch.columns, n, counters);
    if (!input) return std::move(input).error();
    inputs.push_back(std::move(input).value());
  }
  const uint64_t width = rows.table_layout.key_width;
  // The last chunk may be short: 10000 rows are taken as 4096, 4096 and 1808.
  for (uint64_t start = 0; start < n; start += KEY_CHUNK_ROWS) {
    const uint64_t m = std::min(KEY_CHUNK_ROWS, n - start);
    encode_key_chunk(keys, start, m, width, state.key_bytes, state.raw_hashes);
    const std::span<const uint64_t> hashes(state.raw_hashes.data(), m);
    state.row_partitions.resize(m);
    for (uint64_t j = 0; j < m; ++j) {
      // The stored hash depends only on the raw key hash, so equal keys land in the same partition
      // number in every task. The finish could not treat partitions separately without this.
      const uint64_t stored = stored_key_hash(hashes[j]);
      // The top six bits of the stored hash: the finish's tables index by its low bits.
      const auto p = static_cast<uint8_t>(stored >> 58);
      state.row_partitions[j] = p;
      HashPartition& partition = state.partitions[p];
      const uint8_t* entry = state.key_bytes.data() + j * width;
      // Entry, hash and, further down, each aggregate input are appended in row order. Row r of a
      // partition is therefore hashes[r], the `width` key bytes from r * width, and row r of each
      // input buffer.
      partition.key_bytes.insert(partition.key_bytes.end(), entry, entry + width);
      partition.hashes.push_back(stored);
    }
    const std::span<const uint8_t> row_partitions(state.row_partitions.data(), m);
    // Runs after the key loop because it needs the partition of every row in the chunk. `start`
    // turns chunk row j into lane start + j.
    for (uint64_t agg = 0; agg < aggs; ++agg) scatter_input(state.partitions, agg, *inputs[agg], start, row_partitions);
  }
  return {};
}

// --- Finish --------------------------------------------------------------------------------------

namespace {

// Read by every finish task; each task writes only its own slot.
struct GroupPartFinishJob {
  // The references point at data owned by the caller of the finish, which must keep it alive and
  // unchanged until all tasks have ended.
  const GroupPartLayout& layout;
  const BlockVector<BlockVector<HashPartition>>& partitions;  // [task][partition]
  const QueryContext& context;
  // The next partition number to hand out, shared by all tasks.
  std::atomic<uint64_t> next{0};
  // An empty optional means that the task never wrote its result, which is distinct from a result
  // holding an error.
  BlockVector<std::optional<Result<BlockVector<PartitionColumns>>>> slots;
};

// Applies the rows of one state's partition to their groups, aggregate by aggregate.
void apply_partition_inputs(RowTable& table, const HashPartition& partition, std::span<const uint64_t> handles) {
  // handles[row] is the group of the partition's row `row`. Null inputs are skipped, yet their
  // group already exists because its key was inserted before this call, so a group with only null
  // inputs still appears in the output.
  for (uint64_t agg = 0; agg < partition.inputs.size(); ++agg) {
    const InputBuffer& buffer = partition.inputs[agg];
    const uint64_t rows = std::min<uint64_t>(handles.size(), buffer.rows());
    switch (buffer.form) {
      case InputBuffer::Form::Count:
        for (uint64_t row = 0; row < rows; ++row) {
          if (buffer.bytes[row] != 0) rowtable_update_count(table, handles[row], agg);
        }
        break;
      case InputBuffer::Form::Int:
        for (uint64_t row = 0; row < rows; ++row) {
          // int_at decodes with this buffer's own width class, which may differ from that of the
          // same aggregate in another state.
          if (buffer.valid[row] != 0) rowtable_update_i64(table, handles[row], agg, buffer.int_at(row));
        }
        break;
      case InputBuffer::Form::Float:
        for (uint64_t row = 0; row < rows; ++row) {
          if (buffer.valid[row] != 0) rowtable_update_f64(table, handles[row], agg, buffer.floats[row]);
        }
        break;
      case InputBuffer::Form::Bool:
        for (uint64_t row = 0; row < rows; ++row) {
          if (buffer.valid[row] != 0) rowtable_update_bool(table, handles[row], agg, buffer.bytes[row]);
        }
        break;
    }
  }
}

Result<BlockVector<PartitionColumns>> group_part_finish_task(GroupPartFinishJob& job) {
  const GroupSinkLayout& layout = *job.layout.rows;
  const uint64_t width = layout.table_layout.key_width;
  BlockVector<PartitionColumns> records;
  BlockVector<uint64_t> handles;
  StateCharge charge;
  // Tasks take partitions as they become free, so one that meets a large partition simply claims
  // fewer.
  while (std::optional<uint64_t> claimed = claim_item(job.next, GROUP_PARTITIONS)) {
    const uint64_t p = *claimed;
    uint64_t total = 0;
    for (const BlockVector<HashPartition>& state : job.partitions) total += state.at(p).hashes.size();
    if (total == 0) {
      // An empty partition is recorded with no columns and builds no table.
      records.push_back({p, {}});
      continue;
    }
    // The row total is an upper bound on the groups, so the index is sized for the case where all
    // keys are distinct. The loop below keeps it at most three quarters full: 1000 rows need at
    // least 1334 index entries, since 4 * 1000 must not exceed 3 times the size.
    RowTable table = rowtable_with_capacity(layout.table_layout, total);
    while (4 * (table.row_count + total) > 3 * table.index.size()) rowtable_rebuild_index(table);
    // States are visited in task order, and their rows in push order, so keys enter the table in
    // the order they first occur in the input.
    for (const BlockVector<HashPartition>& state : job.partitions) {
      // Cancellation is noticed between states, not within one state's rows.
      if (job.context.cancelled()) return EngineError::cancelled();
      const HashPartition& partition = state.at(p);
      const uint64_t rows = partition.hashes.size();
      // Checked once so that the key spans built in the loop stay inside the buffer.
      if (partition.key_bytes.size() < rows * width) stop_slice_end(rows * width, partition.key_bytes.size());
      handles.resize(rows);
      for (uint64_t row = 0; row < rows; ++row) {
        const std::span<const uint8_t> key(partition.key_bytes.data() + row * width, width);
        // Handles for all rows are collected first; the inputs are then applied one aggregate at a
        // time over the whole list.
        handles[row] = rowtable_find_or_insert(table, partition.hashes[row], key);
      }
      apply_partition_inputs(table, partition, {handles.data(), rows});
      // The charge is raised to the table's whole current size, not by the growth alone. It is
      // tested after each state, so a table that outgrows the memory limit ends the task before
      // the next state is folded in.
      if (!charge.grow_to(rowtable_memory_bytes(table))) return EngineError::memory();
    }
    // Keys come first and aggregates after, matching the order of kinds passed to the final join.
    std::vector<CellRef> columns = rowtable_emit_keys(table);
    std::vector<CellRef> aggs = rowtable_emit_aggs(table, layout.aggs);
    for (CellRef& column : aggs) columns.push_back(std::move(column));
    records.push_back({p, std::move(columns)});
  }
  return records;
}

}  // namespace

Result<std::vector<CellRef>> group_part_sink_finish(const GroupPartLayout& layout, BlockVector<GroupPartState> states,
                                                    const QueryContext& context, uint64_t workers) {
  const GroupSinkLayout& rows = *layout.rows;
  BlockVector<BlockVector<HashPartition>> partitions;
  // Takes over the retained string buffers so that they survive states.clear(). The key views in
  // the partitions point into them until the tables have been emitted.
  BlockVector<StrKeep> str_buffers;
  partitions.reserve(states.size());
  for (GroupPartState& state : states) {
    // Finish tasks index every state by partition number, so a state of another size stops here,
    // before any task starts.
    if (state.partitions.size() != GROUP_PARTITIONS) stop_assert_eq(state.partitions.size(), GROUP_PARTITIONS);
    partitions.push_back(std::move(state.partitions));
    for (StrKeep& keep : state.str_buffers) str_buffers.push_back(std::move(keep));
  }
  states.clear();

  // The pool caps its threads at the cores; the task count is capped the same way, so that a huge
  // configured worker count does not make as many result slots.
  const uint64_t tasks = std::clamp<uint64_t>(workers_within_cores(std::max<uint64_t>(workers, 1)), 1, GROUP_PARTITIONS);
  GroupPartFinishJob job{layout, partitions, context, {0}, {}};
  // Sized before the tasks start: each task then assigns its own element and the vector never
  // reallocates under them.
  job.slots.resize(tasks);
  const auto task = [&job](uint64_t index) {
    job.slots[index] = group_part_finish_task(job);
    release_thread_cells();
  };
  // A single task runs on the calling thread without the pool and claims every partition itself.
  if (tasks > 1) {
    run_pool_tasks(tasks, task);
  } else {
    task(0);
  }

  BlockVector<PartitionColumns> records;
  // Slots are read in task order, so when several tasks fail, the error returned is that of the
  // lowest task index, not of the first to fail in time.
  for (std::optional<Result<BlockVector<PartitionColumns>>>& slot : job.slots) {
    if (!slot) stop_unreachable(SLOT_NOT_WRITTEN);
    if (!*slot) return std::move(*slot).error();
    for (PartitionColumns& record : slot->value()) records.push_back(std::move(record));
  }
  job.slots.clear();
  // Records are in the order the tasks claimed them. Joining by partition number makes the row
  // order independent of that scheduling.
  return join_numbered_partitions(rows.key_kinds, rows.result_kinds, std::move(records));
}

// --- Pool run ------------------------------------------------------------------------------------

Result<std::vector<CellRef>> run_pipeline_group_part(Source& source, StepContext& step_context, QueryContext& context,
                                                     uint64_t workers, const GroupPartLayout& layout) {
  // The batches stay at the default Held, since the push retains string buffers beyond each batch
  // and Lent is only for a push that keeps nothing. The static runs of morsels give the states the
  // input order that the finish depends on. `workers` bounds both the scan and the finish.
  return run_row_sink_pipeline<GroupPartState>(
      source, step_context, context, workers, [&layout] { return group_part_sink_new_local(layout); },
      [&layout](GroupPartState& state, Batch batch) { return group_part_sink_push(layout, state, std::move(batch)); },
      [&layout, &context, workers](BlockVector<GroupPartState> states) {
        return group_part_sink_finish(layout, std::move(states), context, workers);
      });
}

}  // namespace tarvik
