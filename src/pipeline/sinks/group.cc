/*
 * Groups batches by key in a hash table per worker, then merges those tables into one set of
 * result columns. A push turns the key columns into fixed-width row entries with a running hash,
 * finds or inserts a group for each row, and folds the aggregate inputs through the resulting
 * handles. Text entries are views into buffers owned elsewhere, so the table must retain those
 * buffers before the batch goes away. At the end the tables are split into partitions, merged
 * partition by partition, and joined in partition order.
 */
#include "pipeline/sinks/group.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "exec/prog.h"
#include "kernels/concat.h"
#include "keyhash.h"
#include "pipeline/eval.h"
#include "pipeline/worker.h"

namespace tarvik {

// --- Row keys ------------------------------------------------------------------------------------

namespace {

// Eight bytes of value word followed by one valid byte.
constexpr uint64_t WORD_ENTRY_BYTES = 9;
// A 16-byte string view followed by one valid byte. An integer key after a text key therefore
// starts at offset 17, and the two together take 26 bytes per row.
constexpr uint64_t VIEW_ENTRY_BYTES = 17;

// The rows of a chunk and the vector lanes they read, checked once per column.
struct KeyEntryChunk {
  uint8_t* rows;
  // Distance in bytes between the same entry of neighbouring rows. With stride 26 and offset 17,
  // the entry of row 2 starts at 2 * 26 + 17 = 69.
  uint64_t stride;
  uint64_t offset;
  // Running hash per row, updated in place by one key column after another, so the same columns
  // must always be encoded in the same order.
  uint64_t* hashes;
  uint64_t n;
  // Vector lane that row 0 of the chunk reads; row j reads lane first + j.
  uint64_t first;
};

// Writes word entries: read(lane) gives a valid lane's value word.
template <class Read>
void write_word_entries(const KeyEntryChunk& chunk, const uint8_t* validity, const Read& read) {
  for (uint64_t j = 0; j < chunk.n; ++j) {
    const uint64_t lane = chunk.first + j;
    const uint8_t valid = validity == nullptr || validity[lane] != 0 ? 1 : 0;
    // A null lane may hold any leftover value. Replacing it with 0 gives nulls identical entries
    // and hashes, and the valid byte keeps them apart from a real 0.
    const uint64_t word = valid != 0 ? read(lane) : 0;
    uint8_t* entry = chunk.rows + j * chunk.stride + chunk.offset;
    store_field<uint64_t>(entry, word);
    entry[8] = valid;
    chunk.hashes[j] = key_hash_step(key_hash_step(chunk.hashes[j], word), valid);
  }
}

// Folds a string's bytes, 8 at a time with the last piece zero-padded. An inline string is read
// from the view itself, whose unused bytes are zero.
uint64_t fold_view_text(uint64_t hash, const StrView& view) {
  // The length is not folded in, so "a" and "a" followed by a zero byte get the same hash; only
  // the length in the stored view tells them apart. An empty string leaves the hash as it was.
  if (view.length <= 8) return view.length == 0 ? hash : key_hash_step(hash, load_field<uint64_t>(view.bytes));
  if (view.is_inline()) {
    // Past 8 bytes an inline string has at most 4 more, read as one zero-padded piece.
    return key_hash_step(key_hash_step(hash, load_field<uint64_t>(view.bytes)), load_field<uint32_t>(view.bytes + 8));
  }
  const std::optional<std::string_view> text = view.text();
  if (!text) stop_unreachable("stored views address their bytes");
  // The hasher continues from the hash so far, which keeps earlier key columns part of the result.
  KeyHasher hasher(hash);
  hasher.absorb_bytes(*text);
  return hasher.state();
}

// Writes view entries: view(lane) gives a lane's view, or none for a null lane.
template <class View>
void write_view_entries(const KeyEntryChunk& chunk, const View& view) {
  for (uint64_t j = 0; j < chunk.n; ++j) {
    const std::optional<StrView> value = view(chunk.first + j);
    if (!value) {
      // Nothing is written to the entry, so a null relies on the row bytes having been zeroed
      // beforehand. The valid flag is folded before the text here, so a null (step 0) and an empty
      // string (step 1) hash differently.
      chunk.hashes[j] = key_hash_step(chunk.hashes[j], 0);
      continue;
    }
    uint8_t* entry = chunk.rows + j * chunk.stride + chunk.offset;
    store_field<StrView>(entry, *value);
    entry[16] = 1;
    chunk.hashes[j] = fold_view_text(key_hash_step(chunk.hashes[j], 1), *value);
  }
}

void encode_view_column(const KeyEntryChunk& chunk, const Vector& key) {
  const uint8_t* validity = key.validity ? key.validity->data() : nullptr;
  auto valid_at = [validity](uint64_t lane) { return validity == nullptr || validity[lane] != 0; };
  switch (key.form()) {
    case LaneForm::Views: {
      const StrViews& views = std::get<ViewsLanes>(key.lanes).views;
      // One check covers the whole chunk, so the lane reads below need none. The caller has
      // already returned for n == 0, which keeps the subtraction in the error call from wrapping.
      if (chunk.first + chunk.n > std::min(views.views.size(), views.validity.size())) {
        stop_index_out_of_bounds(chunk.first + chunk.n - 1, views.views.size());
      }
      return write_view_entries(chunk, [&](uint64_t lane) -> std::optional<StrView> {
        // A lane can be null in two places, the views' own validity or the vector's; either one
        // makes the key null.
        if (views.validity[lane] == 0 || !valid_at(lane)) return std::nullopt;
        return views.views[lane];
      });
    }
    case LaneForm::DictStr: {
      const auto& dict = std::get<DictStrLanes>(key.lanes);
      // Entries are copied out of the dictionary as views, so a dictionary in another form cannot
      // be used here.
      if (!dict.dictionary || dict.dictionary->form() != LaneForm::Views) stop_unreachable(ROW_DICT_HOLDS_TEXT);
      const StrViews& entries = std::get<ViewsLanes>(dict.dictionary->lanes).views;
      if (chunk.first + chunk.n > dict.codes.size()) stop_index_out_of_bounds(chunk.first + chunk.n - 1, dict.codes.size());
      return write_view_entries(chunk, [&](uint64_t lane) -> std::optional<StrView> {
        if (!valid_at(lane)) return std::nullopt;
        const uint32_t code = dict.codes[lane];
        // Codes are data rather than positions, so the chunk check above says nothing about them
        // and each one is checked before use. Null lanes return earlier and their codes are never
        // looked at.
        if (code >= entries.views.size() || code >= entries.validity.size()) {
          stop_index_out_of_bounds(code, entries.views.size());
        }
        // A valid code may still point at a null dictionary entry, which groups together with null
        // lanes.
        if (entries.validity[code] == 0) return std::nullopt;
        return entries.views[code];
      });
    }
    case LaneForm::Sym8: {
      const auto& sym8 = std::get<Sym8Lanes>(key.lanes);
      // This test depends on the order of the Encoding enumerators: whatever is declared after
      // Sym8For is refused.
      if (const auto* cell = std::get_if<CellRef>(&sym8.words); cell != nullptr && (*cell)->encoding > Encoding::Sym8For) {
        stop(VALID_ENCODING);
      }
      // The words of an owned list or a Sym8 cell are read in place; Sym8For offsets are unpacked
      // from a frame read once.
      return with_sym8_words(sym8, chunk.first + chunk.n, [&](const auto& word_at) {
        write_view_entries(chunk, [&](uint64_t lane) -> std::optional<StrView> {
          if (!valid_at(lane)) return std::nullopt;
          return sym8_word_view(word_at(lane));
        });
      });
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(key.lanes).value;
      // A constant without the string tag in a text column stands for null in every row.
      if (value.tag != ConstValue::Tag::Str) {
        return write_view_entries(chunk, [](uint64_t) -> std::optional<StrView> { return std::nullopt; });
      }
      // The view is built once and shared by the rows. Long text stays in the constant's own
      // buffer, which is why retain_str_buffers has a case for constants.
      const StrView view = make_str_view(value.text ? std::string_view(*value.text) : std::string_view());
      return write_view_entries(chunk, [&](uint64_t lane) -> std::optional<StrView> {
        if (!valid_at(lane)) return std::nullopt;
        return view;
      });
    }
    default: stop_unreachable("text keys arrive as views, dictionary codes, symbols or a constant");
  }
}

void encode_word_column(const KeyEntryChunk& chunk, const Vector& key) {
  const uint8_t* validity = key.validity ? key.validity->data() : nullptr;
  if (const auto* constant = key.get_if<ConstLanes>()) {
    const ConstValue& value = constant->value;
    // The word has to equal what the lane readers below produce for the same value, because one
    // batch may carry a key as a constant and the next as lanes, and both must reach the same
    // group.
    uint64_t word = 0;
    switch (value.tag) {
      case ConstValue::Tag::Int: word = static_cast<uint64_t>(value.integer); break;
      case ConstValue::Tag::Float: word = std::bit_cast<uint64_t>(value.number); break;
      case ConstValue::Tag::Bool: word = value.boolean != 0 ? 1 : 0; break;
      default: {
        // A null constant: every entry is the null entry (the rows arrive zeroed).
        for (uint64_t j = 0; j < chunk.n; ++j) chunk.hashes[j] = key_hash_step(key_hash_step(chunk.hashes[j], 0), 0);
        return;
      }
    }
    return write_word_entries(chunk, validity, [word](uint64_t) { return word; });
  }
  // The readers are tried in turn, and the first one that accepts the vector's form writes the
  // entries and ends the chain. Floats are keyed by their bit pattern and bools are reduced to 0
  // or 1.
  const bool read = with_int_reader(key, [&](const auto& lane) {
    write_word_entries(chunk, validity, [&](uint64_t i) { return static_cast<uint64_t>(lane(i)); });
  }) || with_float_reader(key, [&](const auto& lane) {
    write_word_entries(chunk, validity, [&](uint64_t i) { return std::bit_cast<uint64_t>(lane(i)); });
  }) || with_bool_reader(key, [&](const auto& lane) {
    write_word_entries(chunk, validity, [&](uint64_t i) { return static_cast<uint64_t>(lane(i) != 0); });
  });
  if (!read) stop_unreachable("word keys arrive as integer, float or bool lanes");
}

// The identity of a kept buffer: the cell, arena or bytes it holds.
const void* keep_identity(const StrKeep& keep) {
  return std::visit(
      [](const auto& holder) -> const void* {
        using Holder = std::decay_t<decltype(holder)>;
        if constexpr (std::is_same_v<Holder, CellRef>) {
          return holder.get();
        } else if constexpr (std::is_same_v<Holder, SharedArena>) {
          return holder.get();
        } else {
          return holder.bytes.get();
        }
      },
      keep.holder);
}

void retain_keep(BlockVector<StrKeep>& keeps, std::unordered_set<const void*>& identities, const StrKeep& keep) {
  // The set and the list grow together: the list's reference keeps the buffer alive, so its
  // address cannot be reused by another buffer while it stands in the set. A buffer shared by many
  // batches is kept once.
  if (identities.insert(keep_identity(keep)).second) keeps.push_back(keep);
}

}  // namespace

// Checks the ranges once, then writes one column's entries and folds them into the hashes. The
// rows must arrive zeroed and the hashes must hold the result of the preceding columns. The
// returned width tells the caller where the next column starts.
uint64_t encode_key_column_rows(std::span<uint8_t> rows, uint64_t stride, uint64_t offset,
                                std::span<uint64_t> hashes, const Vector& key, uint64_t first_lane) {
  const bool text = key.kind == Kind::Str;
  const uint64_t width = text ? VIEW_ENTRY_BYTES : WORD_ENTRY_BYTES;
  const uint64_t n = hashes.size();
  // The width is returned even for no rows, so the caller's offsets stay right. Leaving here also
  // protects the n - 1 terms below from wrapping.
  if (n == 0) return width;
  if (offset + width > stride) stop_slice_end(offset + width, stride);
  if (rows.size() < n * stride) stop_slice_end(n * stride, rows.size());
  // A constant answers for any lane, so its lane count is not compared with the range. A validity
  // list, if present, is still read per lane and must cover it.
  const bool constant = key.form() == LaneForm::Const;
  if (!constant && first_lane + n > lane_count(key)) stop_index_out_of_bounds(first_lane + n - 1, lane_count(key));
  if (key.validity && first_lane + n > key.validity->size()) {
    stop_index_out_of_bounds(first_lane + n - 1, key.validity->size());
  }
  const KeyEntryChunk chunk{rows.data(), stride, offset, hashes.data(), n, first_lane};
  if (text) {
    encode_view_column(chunk, key);
  } else {
    encode_word_column(chunk, key);
  }
  return width;
}

void encode_key_chunk(std::span<const VectorRef> keys, uint64_t first, uint64_t m, uint64_t width,
                      BlockVector<uint8_t>& key_bytes, BlockVector<uint64_t>& hashes) {
  // Both buffers are reused between chunks, so they are reset each time: null text entries count
  // on zero bytes, and hashes start from 0 so that equal keys hash alike in every chunk.
  key_bytes.assign(m * width, 0);
  hashes.assign(m, 0);
  uint64_t offset = 0;
  for (const VectorRef& key : keys) {
    offset += encode_key_column_rows(key_bytes, width, offset, {hashes.data(), m}, *key, first);
  }
}

void rowtable_retain_str_buffers(RowTable& table, const Vector& vector) {
  retain_str_buffers(table.retained, table.retained_identities, vector);
}

// Keeps the buffers that text views of this vector may point into, for as long as the list lives.
// Forms that are not listed add nothing.
void retain_str_buffers(BlockVector<StrKeep>& keeps, std::unordered_set<const void*>& identities,
                        const Vector& vector) {
  switch (vector.form()) {
    case LaneForm::Views:
      for (const StrKeep& keep : std::get<ViewsLanes>(vector.lanes).views.keep) retain_keep(keeps, identities, keep);
      return;
    case LaneForm::DictStr: {
      const auto& dict = std::get<DictStrLanes>(vector.lanes);
      if (dict.dictionary && dict.dictionary->form() == LaneForm::Views) {
        for (const StrKeep& keep : std::get<ViewsLanes>(dict.dictionary->lanes).views.keep) retain_keep(keeps, identities, keep);
      }
      return;
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      if (value.tag != ConstValue::Tag::Str || !value.text) return;
      StrKeep keep;
      const auto* bytes = reinterpret_cast<const uint8_t*>(value.text->data());
      // The aliasing constructor shares ownership of the constant's text while pointing at its
      // bytes, so nothing is copied and repeated batches with the same text have the same
      // identity.
      keep.holder.emplace<SharedSlice>(SharedSlice{std::shared_ptr<const uint8_t[]>(value.text, bytes), value.text->size()});
      retain_keep(keeps, identities, keep);
      return;
    }
    default: return;
  }
}

// Reads one lane of a pair aggregate's input as a double, or none for null. Integers beyond 2^53
// in magnitude may be rounded by the conversion.
std::optional<double> pair_input_at(const Vector& vector, uint64_t lane) {
  if (const auto* constant = vector.get_if<ConstLanes>()) {
    switch (constant->value.tag) {
      case ConstValue::Tag::Int: return static_cast<double>(constant->value.integer);
      case ConstValue::Tag::Float: return constant->value.number;
      case ConstValue::Tag::None: return std::nullopt;
      default: stop_unreachable(PAIR_INPUTS_NUMERIC);
    }
  }
  if (lane >= lane_count(vector)) stop_index_out_of_bounds(lane, lane_count(vector));
  if (vector.validity) {
    if (lane >= vector.validity->size()) stop_index_out_of_bounds(lane, vector.validity->size());
    if ((*vector.validity)[lane] == 0) return std::nullopt;
  }
  if (const auto* floats = vector.get_if<FloatLanes>()) return floats->values[lane];
  std::optional<double> value;
  const bool numeric =
      with_int_reader(vector, [&](const auto& read) { value = static_cast<double>(read(lane)); });
  if (!numeric) stop_unreachable(PAIR_INPUTS_NUMERIC);
  return value;
}

// --- Hash group sink: layout ---------------------------------------------------------------------

Result<GroupSinkLayout> build_group_sink_layout(std::vector<Program> keys, std::vector<AggSpec> aggs,
                                                std::span<const Kind> column_kinds, OpCounters& counters) {
  GroupSinkLayout layout;
  // Only the address is kept, so the counters must outlive the layout.
  layout.op_counters = &counters;
  std::vector<std::pair<KeyForm, Kind>> key_forms;
  for (const Program& key : keys) {
    Result<Kind> kind = probe_program_result_kind(key, column_kinds, counters);
    if (!kind) return std::move(kind).error();
    layout.key_kinds.push_back(*kind);
    // Text keys take a view entry in the row; other kinds take a word entry.
    key_forms.emplace_back(*kind == Kind::Str ? KeyForm::Text : KeyForm::Word, *kind);
  }
  std::vector<Kind> input_kinds;
  for (const AggSpec& agg : aggs) {
    Result<Kind> kind = probe_program_result_kind(agg.input, column_kinds, counters);
    if (!kind) return std::move(kind).error();
    input_kinds.push_back(*kind);
    layout.result_kinds.push_back(agg.kind);
  }
  // The key forms and input kinds follow the order of the programs, which makes slot i of the
  // table belong to aggregate i. No layout means an aggregate the table cannot hold, reported as
  // not supported.
  std::optional<AccRowLayout> table_layout = build_acc_row_layout(key_forms, aggs, input_kinds);
  if (!table_layout) return EngineError::message(not_supported_message("group_by"));
  layout.table_layout = std::move(*table_layout);
  // The programs are moved in last because probing and the table layout above still read them.
  layout.key_inputs = std::move(keys);
  layout.aggs = std::move(aggs);
  return layout;
}

// --- Hash group sink: push -----------------------------------------------------------------------

namespace {

// Finds or inserts the group of every row of the batch, chunk by chunk, into `handles`.
void find_batch_groups(GroupSinkState& state, const std::vector<VectorRef>& keys, uint64_t n) {
  RowTable& table = state.table;
  const uint64_t width = table.key_width;
  // Handles cover the whole batch while the key buffers cover one chunk. Handles from early chunks
  // are used after later chunks have inserted rows, so they must stay valid while the table grows.
  state.handles.resize(n);
  for (uint64_t start = 0; start < n; start += KEY_CHUNK_ROWS) {
    const uint64_t m = std::min(KEY_CHUNK_ROWS, n - start);
    encode_key_chunk(keys, start, m, width, state.key_bytes, state.hashes);
    const std::span<uint64_t> hashes(state.hashes.data(), m);
    // The table is probed with the stored form of the hash, so the raw running hash is converted
    // only once the last key column has been folded.
    for (uint64_t& hash : hashes) hash = stored_key_hash(hash);
    rowtable_find_or_insert_batch(table, hashes, std::span<const uint8_t>(state.key_bytes.data(), m * width),
                                  std::span<uint64_t>(state.handles.data() + start, m));
  }
}

}  // namespace

// Replaces the batch with just its selected rows, so later steps can pair row i with lane i.
// Without a selection the batch is left untouched.
Result<void> apply_batch_selection(Batch& batch) {
  if (!batch.selection) return {};
  Result<Batch> gathered = batch_columns_into_vectors(batch.columns, *batch.selection);
  if (!gathered) return std::move(gathered).error();
  batch = std::move(gathered).value();
  return {};
}

Result<void> push_pair_rows(RowTable& table, uint64_t slot, const AggSpec& agg, BatchColumns& columns,
                            std::span<const uint64_t> handles, OpCounters& counters) {
  if (!agg.second_input) stop_unreachable("a pair aggregate has two inputs");
  const uint64_t n = handles.size();
  Result<VectorRef> x = eval_program_out_slot(agg.input, columns, n, counters);
  if (!x) return std::move(x).error();
  Result<VectorRef> y = eval_program_out_slot(*agg.second_input, columns, n, counters);
  if (!y) return std::move(y).error();
  for (uint64_t row = 0; row < n; ++row) {
    const std::optional<double> first = pair_input_at(**x, row);
    const std::optional<double> second = pair_input_at(**y, row);
    // A row counts only when both inputs are present; a null on either side skips it.
    if (first && second) rowtable_update_pair(table, handles[row], slot, *first, *second);
  }
  return {};
}

void push_vector_rows(RowTable& table, uint64_t slot, const Vector& input, std::span<const uint64_t> handles,
                      std::span<const uint8_t> holds_text, std::span<const uint8_t> holds_view) {
  // This slot stores views into the input's bytes, so the table has to hold those buffers after
  // the batch is gone. A slot beyond the end of either flag list counts as not set.
  if (slot < holds_view.size() && holds_view[slot] != 0) rowtable_retain_str_buffers(table, input);
  const bool text = slot < holds_text.size() && holds_text[slot] != 0;
  rowtable_update_batch(table, slot, input, handles, handles.size(), text);
}

Result<std::vector<VectorRef>> eval_key_vectors(std::span<const Program> keys, BatchColumns& columns,
                                                uint64_t n, OpCounters& counters) {
  std::vector<VectorRef> vectors;
  vectors.reserve(keys.size());
  for (const Program& program : keys) {
    Result<VectorRef> key = eval_program_out_slot(program, columns, n, counters);
    if (!key) return std::move(key).error();
    // With n == 0 the comparison is false, so n - 1 is never computed for an empty batch.
    if (lane_count(**key) < n) stop_index_out_of_bounds(n - 1, lane_count(**key));
    vectors.push_back(std::move(key).value());
  }
  return vectors;
}

namespace {

// The For leaf that an aggregate input reads as it stands (a program that only loads a stored
// column holding one frame-of-reference block of the batch's rows), or null.
CellRef packed_int_input(const Program& input, const BatchColumns& columns, uint64_t n) {
  const std::optional<uint64_t> column = input.single_column();
  if (!column || *column >= columns.size()) return CellRef();
  const auto* stored = std::get_if<ColumnRef>(&columns[*column]);
  if (stored == nullptr) return CellRef();
  CellRef cell = (*stored)->clone_ref();
  // The lane count must equal the batch's rows because offsets are matched to handles by position.
  // A failed condition yields an empty reference, and the caller then evaluates the program
  // instead.
  if (!cell || cell->encoding != Encoding::For || cell->lanes != n || !is_int_like((*stored)->kind())) return CellRef();
  return cell;
}

}  // namespace

// Folds one batch into the worker's table: selection, keys, groups, then aggregates. An error
// after the groups are found leaves the batch partly folded, since nothing is rolled back.
Result<void> group_sink_push(const GroupSinkLayout& layout, GroupSinkState& state, Batch batch) {
  if (Result<void> selected = apply_batch_selection(batch); !selected) return selected;
  const uint64_t n = batch.rows;
  OpCounters& counters = *layout.op_counters;
  Result<std::vector<VectorRef>> evaluated = eval_key_vectors(layout.key_inputs, batch.columns, n, counters);
  if (!evaluated) return std::move(evaluated).error();
  std::vector<VectorRef> keys = std::move(evaluated).value();
  // Group rows store the key views themselves, so the buffers behind them are retained before any
  // row is inserted.
  for (const VectorRef& key : keys) rowtable_retain_str_buffers(state.table, *key);
  find_batch_groups(state, keys, n);
  // The table now owns what it needs from the keys, so their vectors can be released before the
  // aggregate inputs are evaluated.
  keys.clear();
  const std::span<const uint64_t> handles(state.handles.data(), n);
  for (uint64_t slot = 0; slot < layout.aggs.size(); ++slot) {
    const AggSpec& agg = layout.aggs[slot];
    if (agg.second_input) {
      if (Result<void> pairs = push_pair_rows(state.table, slot, agg, batch.columns, handles, counters); !pairs) {
        return pairs;
      }
      continue;
    }
    // A packed integer column is folded from its offsets; every other input is evaluated first.
    if (const CellRef packed = packed_int_input(agg.input, batch.columns, n)) {
      rowtable_update_for_leaf(state.table, slot, packed.get(), handles, n);
      continue;
    }
    Result<VectorRef> x = eval_program_out_slot(agg.input, batch.columns, n, counters);
    if (!x) return std::move(x).error();
    push_vector_rows(state.table, slot, **x, handles, state.holds_text, state.holds_view);
  }
  // The charge is brought up to date after the batch is in, so memory use can pass the limit by
  // one batch's growth before the error is returned.
  if (!state.charge.grow_to(rowtable_memory_bytes(state.table))) return EngineError::memory();
  return {};
}

// --- Hash group sink: finish ---------------------------------------------------------------------

std::vector<CellRef> empty_group_columns(std::span<const Kind> key_kinds, std::span<const Kind> agg_kinds) {
  std::vector<CellRef> columns;
  for (Kind kind : key_kinds) columns.push_back(CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)));
  for (Kind kind : agg_kinds) columns.push_back(CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)));
  return columns;
}

Result<std::vector<CellRef>> join_partition_columns(std::span<const Kind> key_kinds, std::span<const Kind> agg_kinds,
                                                    std::span<std::vector<CellRef>> partitions) {
  std::vector<CellRef> columns = empty_group_columns(key_kinds, agg_kinds);
  const uint64_t outputs = columns.size();
  std::vector<std::vector<CellRef>> pieces(outputs);
  for (std::vector<CellRef>& partition : partitions) {
    for (uint64_t column = 0; column < partition.size() && column < outputs; ++column) {
      // Empty pieces are dropped and the others are moved out of the caller's partitions.
      // Partitions of 3, 0 and 2 rows leave two pieces, which join into 5 rows in partition order.
      if (partition[column]->lanes > 0) pieces[column].push_back(std::move(partition[column]));
    }
  }
  for (uint64_t column = 0; column < outputs; ++column) {
    if (pieces[column].empty()) continue;
    // A single piece is handed over as it is, which saves a copy.
    if (pieces[column].size() == 1) {
      columns[column] = std::move(pieces[column].front());
      continue;
    }
    KernelResult<CellRef> joined = concat_columns(std::move(pieces[column]));
    if (!joined) return EngineError::shape();
    columns[column] = std::move(joined).value();
  }
  return columns;
}

Result<std::vector<CellRef>> join_numbered_partitions(std::span<const Kind> key_kinds, std::span<const Kind> agg_kinds,
                                                      BlockVector<PartitionColumns> parts) {
  // Parts may come in any order, while the join goes by position, so they are sorted by partition
  // number first to fix the row order.
  std::sort(parts.begin(), parts.end(),
            [](const PartitionColumns& a, const PartitionColumns& b) { return a.partition < b.partition; });
  std::vector<std::vector<CellRef>> ordered;
  ordered.reserve(parts.size());
  for (PartitionColumns& part : parts) ordered.push_back(std::move(part.columns));
  return join_partition_columns(key_kinds, agg_kinds, ordered);
}

void release_freed_pages(uint64_t freed_bytes) {
  static std::atomic<bool> releasing{false};
  // The order of the two tests matters: a small release must return before the exchange, or it
  // would set the flag with no thread to clear it. A request made while a trim is running is
  // dropped.
  if (freed_bytes < GROUP_RELEASE_BYTES || releasing.exchange(true)) return;
  try {
    std::thread([] {
      malloc_trim(0);
      releasing.store(false);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the pages stay with the allocator, which reuses them later.
    releasing.store(false);
  }
}

Result<std::vector<CellRef>> group_sink_finish(const GroupSinkLayout& layout, BlockVector<GroupSinkState> states) {
  // As many partitions as workers, and at least one. With 4 workers each table is split into 4
  // buckets, and partition 2 is merged from bucket 2 of each table, which needs equal keys to land
  // in the same bucket number everywhere.
  const uint64_t partitions = std::max<uint64_t>(states.size(), 1);
  BlockVector<BucketedRowTable> tables;
  tables.reserve(states.size());
  // The workers' tables and their bucket lists stay charged until their merge is done: they live
  // until then.
  BlockVector<StateCharge> charges;
  charges.reserve(states.size());
  for (GroupSinkState& state : states) {
    // The buckets are computed while the state still owns its table; the next statement moves the
    // table away.
    BlockVector<BlockVector<uint64_t>> buckets = rowtable_partition_rows(state.table, partitions);
    tables.push_back(BucketedRowTable{std::move(state.table), std::move(buckets)});
    state.charge.record(bucketed_memory_bytes(tables.back()));
    charges.push_back(std::move(state.charge));
  }
  states.clear();
  std::optional<std::vector<BucketColumns>> merged = finish_partitions_parallel(std::move(tables), partitions, layout.aggs);
  if (!merged) return empty_group_columns(layout.key_kinds, layout.result_kinds);
  return join_partition_columns(layout.key_kinds, layout.result_kinds, *merged);
}

// --- Pool run ------------------------------------------------------------------------------------

Result<std::vector<CellRef>> run_pipeline_group_hash(Source& source, StepContext& step_context,
                                                     QueryContext& context, uint64_t workers,
                                                     const GroupSinkLayout& layout) {
  // The callbacks create a worker's table, fold a batch and merge the finished states. They hold
  // the layout by reference, so it must stay alive and unchanged until the run returns.
  return run_row_sink_pipeline<GroupSinkState>(
      source, step_context, context, workers, [&layout] { return rowtable_new_for_group(layout.table_layout); },
      [&layout](GroupSinkState& state, Batch batch) { return group_sink_push(layout, state, std::move(batch)); },
      [&layout](BlockVector<GroupSinkState> states) { return group_sink_finish(layout, std::move(states)); });
}

}  // namespace tarvik
