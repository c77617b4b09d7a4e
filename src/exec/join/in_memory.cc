#include "exec/join/in_memory.h"

#include <algorithm>
#include <limits>

#include "blocks.h"
#include "exec/join/join_table.h"
#include "exec/join/key_bitmap.h"
#include "exec/join/key_view_join.h"
#include "exec/join/key_views.h"
#include "exec/join/key_words.h"
#include "exec/join/limited.h"
#include "exec/join/partitioned.h"
#include "exec/join/probe_driver.h"
#include "exec/join/semi_anti.h"
#include "exec/join/serial.h"
#include "exec/join/single_key.h"
#include "exec/parallel.h"
#include "exec/vm.h"
#include "kernels/align.h"
#include "kernels/gather.h"
#include "plan/schema.h"
#include "runtime.h"

namespace tarvik {
namespace {

Kind kind_of(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

bool is_integer_laned(Kind kind) {
  return kind == Kind::Int || kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
}

std::optional<size_t> find_name(std::span<const std::string> names, const std::string& name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<size_t>(found - names.begin());
}


// The keys of both sides in one form: word lists when both sides have them, else wide values.
struct BothKeys {
  std::optional<std::pair<WordKeys, WordKeys>> words;
  std::vector<BlockVector<KeyValue>> left_wide;
  std::vector<BlockVector<KeyValue>> right_wide;
  BlockVector<uint8_t> left_valid;
  BlockVector<uint8_t> right_valid;
};

BothKeys encode_both_sides(const JoinSide& left, const JoinSide& right, const JoinKeyIndices& indices) {
  BothKeys keys;
  std::optional<WordKeys> left_words = encode_join_keys(left.columns, indices.left);
  std::optional<WordKeys> right_words = left_words ? encode_join_keys(right.columns, indices.right) : std::nullopt;
  keys.words = pair_word_keys(std::move(left_words), std::move(right_words));
  if (keys.words) return keys;
  // Both sides against one expression state, so that equal strings get equal ids.
  reset_thread_vm();
  keys.right_wide = wide_key_columns(right.columns, indices.right);
  keys.left_wide = wide_key_columns(left.columns, indices.left);
  keys.right_valid = wide_key_validity(keys.right_wide, right.rows());
  keys.left_valid = wide_key_validity(keys.left_wide, left.rows());
  return keys;
}

// Calls run.template operator()<Form>(left keys, right keys, left validity, right validity) with
// the key form of the keys' shape and column count (1 to 4, else the any-count form).
template <class Value, class Run>
auto with_form(size_t count, Run&& run) {
  switch (count) {
    case 1: return run.template operator()<JoinKeyForm<Value, 1>>();
    case 2: return run.template operator()<JoinKeyForm<Value, 2>>();
    case 3: return run.template operator()<JoinKeyForm<Value, 3>>();
    case 4: return run.template operator()<JoinKeyForm<Value, 4>>();
    default: return run.template operator()<JoinKeyForm<Value, 0>>();
  }
}

template <class Run>
auto with_keys(const BothKeys& keys, size_t count, Run&& run) {
  if (keys.words) {
    const WordKeys& left = keys.words->first;
    const WordKeys& right = keys.words->second;
    return with_form<uint64_t>(count, [&]<class Form>() {
      return run.template operator()<Form>(JoinKeyColumns<uint64_t>(left.words), JoinKeyColumns<uint64_t>(right.words),
                                           std::span<const uint8_t>(left.valid), std::span<const uint8_t>(right.valid));
    });
  }
  return with_form<KeyValue>(count, [&]<class Form>() {
    return run.template operator()<Form>(JoinKeyColumns<KeyValue>(keys.left_wide),
                                         JoinKeyColumns<KeyValue>(keys.right_wide),
                                         std::span<const uint8_t>(keys.left_valid),
                                         std::span<const uint8_t>(keys.right_valid));
  });
}


// The left rows of a semi or anti join on one integer key through the dense bitmap, ascending.
Result<BlockVector<uint64_t>> dense_semi_anti(const Cell* left_key, const Cell* right_key, const DenseKeySpan& span,
                                              bool is_semi) {
  const KeyColumnView right_view = view_key_blocks(right_key).value();
  Result<KeyBitmap> bitmap = build_key_bitmap_parallel(right_view, span.min, span.range);
  if (!bitmap.ok()) return std::move(bitmap).error();
  const KeyColumnView left_view = view_key_blocks(left_key).value();
  BlockVector<uint64_t> kept;
  KeyWords scratch;
  for (const KeyBlockView& block : left_view.blocks) {
    decode_key_words(scratch, left_view.kind, block, block.lanes);
    for (uint64_t lane = 0; lane < block.lanes; ++lane) {
      const bool present =
          scratch.valid[lane] != 0 && key_bitmap_contains(*bitmap, static_cast<int64_t>(scratch.words[lane]));
      if (present == is_semi) kept.push_back(block.row_offset + lane);
    }
  }
  return kept;
}

Result<JoinOutput> semi_anti_in_memory(const JoinSide& left, const JoinSide& right, const JoinKeyIndices& indices,
                                       bool is_semi, bool parallel, std::optional<uint64_t> limit,
                                       QueryContext& ctx) {
  std::optional<DenseKeySpan> dense;
  if (indices.left.size() == 1) {
    dense = dense_key_span(left.columns[indices.left[0]].get(), right.columns[indices.right[0]].get());
  }
  BlockVector<uint64_t> kept;
  if (dense) {
    Result<BlockVector<uint64_t>> rows = dense_semi_anti(left.columns[indices.left[0]].get(),
                                                         right.columns[indices.right[0]].get(), *dense, is_semi);
    if (!rows.ok()) return std::move(rows).error();
    kept = std::move(rows).value();
  } else {
    const BothKeys keys = encode_both_sides(left, right, indices);
    const uint64_t workers = semi_anti_workers(parallel);
    KernelResult<BlockVector<uint64_t>> rows =
        with_keys(keys, indices.left.size(), [&]<class Form>(auto left_keys, auto right_keys, auto left_valid,
                                                             auto right_valid) {
          return semi_anti_join<Form>(left_keys, right_keys, left_valid, right_valid, is_semi, workers, ctx);
        });
    if (!rows.ok()) return EngineError(std::move(rows).error());
    kept = std::move(rows).value();
  }
  if (limit && *limit < kept.size()) kept.resize(*limit);
  if (ctx.cancelled()) return EngineError::cancelled();
  ctx.rows_out.fetch_add(kept.size(), std::memory_order_relaxed);
  if (Result<void> fits = check_join_output_fits(kept.size(), left.columns.size()); !fits.ok()) return fits.error();

  std::vector<GatherColumnSpec> specs;
  for (const CellRef& column : left.columns) specs.push_back(GatherColumnSpec{GatherSide::Left, column});
  KernelResult<BlockVector<CellRef>> columns = gather_columns_parallel(specs, kept, {}, parallel_join_workers());
  if (!columns.ok()) return EngineError(std::move(columns).error());
  JoinOutput out;
  out.columns.assign(columns.value().begin(), columns.value().end());
  out.names.assign(left.names.begin(), left.names.end());
  return out;
}

// Whether a probe-side column's piece of a range is gathered from the range's own rows: integer-
// laned, Float and Bool columns, whose flattening costs the same in pieces. Str columns keep one
// source for the whole column, so that their pieces share one dictionary.
bool gathers_from_range(const Cell* column) {
  switch (kind_of(column)) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return true;
    default: return false;
  }
}

// The rows `local` (counted from `start`, all below end - start) of a column, from a source over
// rows [start, end) only: the flattened range stays small enough to stay in cache, where a source
// over the whole column would be written to memory once and read back in pieces.
BlockVector<CellRef> gather_from_range(const Cell* column, std::span<const uint64_t> local, uint64_t start,
                                       uint64_t end) {
  const CellRef rows = slice_column(column, start, end - start);
  if (rows->lanes != end - start) [[unlikely]] stop_index_out_of_bounds(end - 1, column->lanes);
  return gather_column_by_refs(prepare_gather_source(rows.get()), RowRefs::of_plain(local));
}

// An integer-laned probe-side column gathered range by range straight from its blocks: each
// range's values are decoded and made into 32-bit offsets in lists that keep their room from range
// to range, so no range allocates or flattens through a slice.
class RangeIntColumn {
 public:
  RangeIntColumn(KeyColumnView view, Kind kind) : view_(std::move(view)) {
    std::get<GatherOffsetInts>(source_).kind = kind;
  }

  // The rows `local` (counted from `start`) of rows [start, end); none when the range's valid
  // values span more than 32-bit offsets hold or none is valid.
  std::optional<BlockVector<CellRef>> gather(std::span<const uint64_t> local, uint64_t start, uint64_t end) {
    GatherOffsetInts& ints = std::get<GatherOffsetInts>(source_);
    block_key_words(view_, start, end, scratch_, words_, ints.validity);
    if (words_.size() != end - start) [[unlikely]] stop_assert_eq(words_.size(), end - start);
    // Key words of integer-laned columns are the values' two's-complement bits.
    const std::span<const int64_t> values(reinterpret_cast<const int64_t*>(words_.data()), words_.size());
    if (!offset_ints_of_run(values, ints)) return std::nullopt;
    return gather_column_by_refs(source_, RowRefs::of_plain(local));
  }

 private:
  KeyColumnView view_;
  KeyWords scratch_;
  BlockVector<uint64_t> words_;
  GatherSource source_{GatherOffsetInts{}};
};

// The left keys of one probe range: rows [start, end) of the left side are entries offset ..
// offset + (end - start) of the lists.
template <class Value>
struct RangeKeys {
  JoinKeyColumns<Value> columns;
  std::span<const uint8_t> valid;
  uint64_t offset = 0;
};

// Left keys held as whole-column lists.
template <class Value>
struct WholeLeftKeys {
  JoinKeyColumns<Value> columns;
  std::span<const uint8_t> valid;

  uint64_t rows() const noexcept { return valid.size(); }
  RangeKeys<Value> range(uint64_t start, uint64_t /*end*/) const { return {columns, valid, start}; }
};

// Left key words decoded range by range from the key columns' blocks, so that no word list of the
// whole column is made; the lists keep their room from range to range.
class RangedLeftWords {
 public:
  RangedLeftWords(BlockVector<KeyColumnView> views, uint64_t rows)
      : views_(std::move(views)), words_(views_.size()), rows_(rows) {}

  uint64_t rows() const noexcept { return rows_; }
  RangeKeys<uint64_t> range(uint64_t start, uint64_t end) {
    for (size_t position = 0; position < views_.size(); ++position) {
      BlockVector<uint8_t>& valid = position == 0 ? valid_ : column_valid_;
      block_key_words(views_[position], start, end, scratch_, words_[position], valid);
      if (valid.size() != end - start) [[unlikely]] stop_assert_eq(valid.size(), end - start);
      if (position != 0) {
        for (uint64_t row = 0; row < valid.size(); ++row) valid_[row] &= valid[row];
      }
    }
    return {JoinKeyColumns<uint64_t>(words_), valid_, 0};
  }

 private:
  BlockVector<KeyColumnView> views_;
  KeyWords scratch_;
  BlockVector<BlockVector<uint64_t>> words_;
  BlockVector<uint8_t> valid_;
  BlockVector<uint8_t> column_valid_;
  uint64_t rows_;
};

// Left wide key values made range by range on the calling thread from slices of the key columns,
// after the right side's on the same thread's expression state, so that equal strings get equal
// ids; the lists keep no room from range to range.
class RangedLeftWide {
 public:
  RangedLeftWide(std::span<const CellRef> columns, std::span<const size_t> key_indices) {
    for (const size_t index : key_indices) {
      if (index >= columns.size()) stop_index_out_of_bounds(index, columns.size());
      columns_.push_back(columns[index]);
    }
  }

  RangeKeys<KeyValue> range(uint64_t start, uint64_t end) {
    std::vector<CellRef> slices;
    slices.reserve(columns_.size());
    for (const CellRef& column : columns_) slices.push_back(slice_column(column.get(), start, end - start));
    values_ = encode_key_columns_in_vm(slices);
    valid_ = wide_key_validity(values_, end - start);
    return {JoinKeyColumns<KeyValue>(values_), valid_, 0};
  }

 private:
  std::vector<CellRef> columns_;
  std::vector<BlockVector<KeyValue>> values_;
  BlockVector<uint8_t> valid_;
};

// The serial join without a row limit, made into output columns range by range on the calling
// thread: the serial table is probed over 65,536 left rows at a time and each range's pairs are
// gathered at once, so that no pair list of the whole join is ever held. Left columns share their
// blocks where a range's left rows are its own rows in order, and are otherwise gathered from the
// range's own rows. `left_keys` gives each range's keys (RangeKeys by range(start, end)) and the
// left row count (rows()). The rows, their order and the cancel answer are those of join_serial
// followed by gather_columns_parallel; the pairs are weighed against the memory budget as the
// parallel routes weigh theirs.
template <class Form, class LeftKeys>
Result<BlockVector<CellRef>> join_serial_gathered(LeftKeys& left_keys, typename Form::Columns right_keys,
                                                  std::span<const uint8_t> right_valid, uint8_t kind,
                                                  std::span<const GatherColumnSpec> columns, QueryContext& ctx) {
  std::vector<OutputColumnSlot> slots(columns.size());
  std::vector<std::optional<RangeIntColumn>> range_ints(columns.size());
  for (size_t position = 0; position < columns.size(); ++position) {
    const Cell* column = columns[position].column.get();
    if (kind_of(column) == Kind::Table) return EngineError::type();
    slots[position].column = columns[position].column;
    slots[position].side = columns[position].side;
    if (columns[position].side == GatherSide::Left && is_integer_laned(kind_of(column))) {
      if (std::optional<KeyColumnView> view = view_key_blocks(column)) {
        range_ints[position].emplace(std::move(*view), kind_of(column));
      }
    }
  }
  const JoinTable<typename Form::Key> table = build_serial_join_table<Form>(right_keys, right_valid);
  PairBudget budget = PairBudget::of_memory_budget(join_output_row_bytes(columns.size()));
  const uint64_t rows = left_keys.rows();
  BlockVector<BlockVector<CellRef>> blocks(columns.size());
  // One range's pairs: left ids counted from the range's first row and right matches. The lists
  // keep their length from range to range; the first `count` entries are the range's.
  BlockVector<uint64_t> local;
  BlockVector<OptRowId> matches;
  BlockVector<uint64_t> absolute;  // the left ids counted from row 0, made when a column needs them
  uint64_t total = 0;
  for (uint64_t start = 0; start < rows; start += JOIN_PROBE_RANGE_ROWS) {
    if (ctx.cancelled()) return EngineError::cancelled();
    const uint64_t end = std::min(rows, start + JOIN_PROBE_RANGE_ROWS);
    if (!budget.claim(end - start)) return EngineError::memory();
    uint64_t room = end - start;
    if (local.size() < room) {
      local.resize(room);
      matches.resize(room);
    }
    uint64_t* left_out = local.data();
    OptRowId* right_out = matches.data();
    uint64_t count = 0;
    const auto keys = left_keys.range(start, end);
    const uint64_t first = keys.offset;
    const auto emit = [&](uint64_t left_row, OptRowId match) {
      if (count == room) [[unlikely]] {
        const uint64_t more = std::max<uint64_t>(room, 4);
        if (!budget.claim(more)) return false;
        room += more;
        if (local.size() < room) {
          local.resize(room);
          matches.resize(room);
          left_out = local.data();
          right_out = matches.data();
        }
      }
      left_out[count] = left_row - first;
      right_out[count] = match;
      ++count;
      return true;
    };
    if (!probe_serial_rows<Form>(table, keys.columns, keys.valid, kind != 0, first, first + (end - start), emit)) {
      return EngineError::memory();
    }
    total += count;
    if (count == 0) continue;
    const JoinPairSpans pairs(std::span<const uint64_t>(local.data(), count),
                              std::span<const OptRowId>(matches.data(), count));
    const RangeIdentity identity = range_identity(pairs, start, end, 0);
    bool absolute_made = false;
    for (size_t position = 0; position < slots.size(); ++position) {
      OutputColumnSlot& slot = slots[position];
      const bool left = slot.side == GatherSide::Left;
      std::optional<BlockVector<CellRef>> piece;
      if (left && identity.left) piece = slice_aligned_blocks(slot.column.get(), start, end);
      if (!piece && range_ints[position]) piece = range_ints[position]->gather(pairs.left, start, end);
      if (!piece && left && gathers_from_range(slot.column.get())) {
        piece = gather_from_range(slot.column.get(), pairs.left, start, end);
      }
      if (!piece && left && !absolute_made) {
        absolute.resize(count);
        for (uint64_t i = 0; i < count; ++i) absolute[i] = start + local[i];
        absolute_made = true;
      }
      if (!piece) {
        piece = column_piece(slot, JoinPairSpans(std::span<const uint64_t>(absolute.data(), left ? count : 0), pairs.right),
                             left ? identity.left : identity.right, start, end);
      }
      for (CellRef& block : *piece) blocks[position].push_back(std::move(block));
    }
  }
  ctx.rows_out.fetch_add(total, std::memory_order_relaxed);
  BlockVector<CellRef> out;
  out.reserve(columns.size());
  for (size_t position = 0; position < slots.size(); ++position) {
    out.push_back(column_from_pieces(kind_of(slots[position].column.get()), std::move(blocks[position]), total));
  }
  return out;
}

Schema fields_of(const JoinSide& side) {
  return collect_schema_fields(side.names, side.columns, 0, std::min(side.names.size(), side.columns.size()));
}

// The parallel inner and left joins that read their keys straight from the key columns' blocks:
// the single-key join for one key pair, the key-view join for more. Not applicable when the keys
// cannot be read that way.
JoinPathOutcome join_on_key_views(const JoinSide& left, const JoinSide& right, const JoinKeyIndices& indices,
                                  JoinKind kind, std::span<const GatherColumnSpec> outputs, QueryContext& ctx,
                                  uint64_t budget) {
  if (indices.left.size() == 1) {
    return join_single_key(left.columns[indices.left[0]].get(), right.columns[indices.right[0]].get(), kind, outputs,
                           ctx, budget);
  }
  return join_key_views(left.columns, right.columns, indices.left, indices.right, kind, outputs, ctx);
}

// Whether a left key column is Str and cannot give key words: its side then takes wide keys.
bool str_key_without_words(const JoinSide& side, std::span<const size_t> key_indices) {
  for (const size_t index : key_indices) {
    if (index >= side.columns.size()) stop_index_out_of_bounds(index, side.columns.size());
    const Cell* column = side.columns[index].get();
    if (kind_of(column) == Kind::Str && !view_key_blocks(column)) return true;
  }
  return false;
}

// The pairs of the row-limited join under `limit`, in the key form the other routes would pick.
// The left keys are made wave by wave as the probe reaches them (key words decoded from the key
// columns' blocks, or wide values from slices of them), so that a short head reads only the keys
// of the ranges it probes; left sides whose key words need the whole column take whole lists.
Result<JoinIndices> limited_join_pairs(const JoinSide& left, const JoinSide& right, const JoinKeyIndices& indices,
                                       uint8_t kind, uint64_t limit, QueryContext& ctx) {
  const uint64_t workers = parallel_join_workers();
  const uint64_t rows = left.rows();
  const auto run = [&]<class Form>(auto& left_keys, typename Form::Columns right_keys,
                                   std::span<const uint8_t> right_valid) {
    return join_limited_prefix<Form>(
        rows, [&left_keys](uint64_t start, uint64_t end) { return left_keys.range(start, end); }, right_keys,
        right_valid, kind, workers, limit, ctx);
  };
  std::optional<BlockVector<KeyColumnView>> views = view_join_side_keys(left.columns, indices.left);
  if (views) {
    if (std::optional<WordKeys> right_words = encode_join_keys(right.columns, indices.right)) {
      RangedLeftWords left_words(std::move(*views), rows);
      return with_form<uint64_t>(indices.left.size(), [&]<class Form>() {
        return run.template operator()<Form>(left_words, JoinKeyColumns<uint64_t>(right_words->words),
                                             std::span<const uint8_t>(right_words->valid));
      });
    }
  }
  if (views || str_key_without_words(left, indices.left)) {
    reset_thread_vm();
    const std::vector<BlockVector<KeyValue>> right_wide = wide_key_columns(right.columns, indices.right);
    const BlockVector<uint8_t> right_valid = wide_key_validity(right_wide, right.rows());
    RangedLeftWide left_wide(left.columns, indices.left);
    return with_form<KeyValue>(indices.left.size(), [&]<class Form>() {
      return run.template operator()<Form>(left_wide, JoinKeyColumns<KeyValue>(right_wide),
                                           std::span<const uint8_t>(right_valid));
    });
  }
  const BothKeys keys = encode_both_sides(left, right, indices);
  return with_keys(keys, indices.left.size(), [&]<class Form>(auto left_keys, auto right_keys, auto left_valid,
                                                              auto right_valid) {
    WholeLeftKeys<typename Form::Columns::value_type::value_type> whole{left_keys, left_valid};
    return run.template operator()<Form>(whole, right_keys, right_valid);
  });
}

Result<JoinOutput> pairs_in_memory(const JoinSide& left, const JoinSide& right, const NamePairs& key_pairs,
                                   const JoinKeyIndices& indices, bool keep_unmatched, bool parallel,
                                   std::optional<uint64_t> limit, QueryContext& ctx, uint64_t budget) {
  KernelResult<Schema> schema = merge_join_schema(fields_of(left), fields_of(right), build_name_set(key_pairs));
  if (!schema.ok()) return EngineError(std::move(schema).error());
  std::vector<GatherColumnSpec> specs = join_gather_specs(left, right, key_pairs);

  const auto named_output = [&](BlockVector<CellRef>&& columns) {
    JoinOutput out;
    out.columns.assign(std::make_move_iterator(columns.begin()), std::make_move_iterator(columns.end()));
    for (Field& field : schema.value()) out.names.push_back(std::move(field.name));
    return out;
  };
  if (parallel && !limit) {
    const JoinKind kind = keep_unmatched ? JoinKind::Left : JoinKind::Inner;
    if (JoinPathOutcome routed = join_on_key_views(left, right, indices, kind, specs, ctx, budget)) {
      if (!routed->ok()) return std::move(*routed).error();
      return named_output(std::move(*routed).value());
    }
  }
  // A large join on one key at one worker: the single-key join's tables and probe on the calling
  // thread, in the serial join's order, where no right key comes twice (else it declines).
  if (!parallel && !limit && indices.left.size() == 1 &&
      saturating_add(left.rows(), right.rows()) >= JOIN_PARALLEL_MIN_ROWS) {
    const JoinKind kind = keep_unmatched ? JoinKind::Left : JoinKind::Inner;
    if (JoinPathOutcome routed = join_single_key(left.columns[indices.left[0]].get(),
                                                 right.columns[indices.right[0]].get(), kind, specs, ctx, budget,
                                                 true)) {
      if (!routed->ok()) return std::move(*routed).error();
      return named_output(std::move(*routed).value());
    }
  }
  const uint8_t kind = keep_unmatched ? 1 : 0;
  if (!parallel && !limit) {
    // Word keys whose left columns are read block by block: each probe range decodes its own keys.
    if (std::optional<BlockVector<KeyColumnView>> views = view_join_side_keys(left.columns, indices.left)) {
      if (std::optional<WordKeys> right_words = encode_join_keys(right.columns, indices.right)) {
        RangedLeftWords left_words(std::move(*views), left.columns[indices.left[0]]->lanes);
        Result<BlockVector<CellRef>> columns = with_form<uint64_t>(indices.left.size(), [&]<class Form>() {
          return join_serial_gathered<Form>(left_words, JoinKeyColumns<uint64_t>(right_words->words),
                                            std::span<const uint8_t>(right_words->valid), kind, specs, ctx);
        });
        if (!columns.ok()) return std::move(columns).error();
        return named_output(std::move(columns).value());
      }
    }
  }
  const bool row_limited = parallel && limit.has_value();
  if (row_limited) {
    Result<JoinIndices> pairs = limited_join_pairs(left, right, indices, kind, *limit, ctx);
    if (!pairs.ok()) return std::move(pairs).error();
    JoinIndices& kept = pairs.value();
    if (*limit < kept.left.size()) {
      kept.left.resize(*limit);
      kept.right.resize(*limit);
    }
    if (Result<void> fits = check_join_output_fits(kept.left.size(), specs.size()); !fits.ok()) return fits.error();
    // The kept left rows are a prefix of the left side (ids ascending): its columns are gathered
    // from that prefix alone, so that a short head flattens none of the rows it does not keep.
    const uint64_t prefix = kept.left.empty() ? 0 : kept.left.back() + 1;
    for (GatherColumnSpec& spec : specs) {
      if (spec.side == GatherSide::Left && prefix < spec.column->lanes) {
        spec.column = slice_column(spec.column.get(), 0, prefix);
      }
    }
    KernelResult<BlockVector<CellRef>> columns =
        gather_columns_parallel(specs, kept.left, kept.right, parallel_join_workers());
    if (!columns.ok()) return EngineError(std::move(columns).error());
    return named_output(std::move(columns).value());
  }
  const BothKeys keys = encode_both_sides(left, right, indices);
  if (parallel && !limit) {
    Result<BlockVector<CellRef>> columns =
        with_keys(keys, indices.left.size(), [&]<class Form>(auto left_keys, auto right_keys, auto left_valid,
                                                             auto right_valid) {
          return join_partitioned<Form>(left_keys, right_keys, left_valid, right_valid, kind, specs,
                                        parallel_join_workers(), ctx);
        });
    if (!columns.ok()) return std::move(columns).error();
    return named_output(std::move(columns).value());
  }
  if (!limit) {
    Result<BlockVector<CellRef>> columns =
        with_keys(keys, indices.left.size(), [&]<class Form>(auto left_keys, auto right_keys, auto left_valid,
                                                             auto right_valid) {
          WholeLeftKeys<typename Form::Columns::value_type::value_type> whole{left_keys, left_valid};
          return join_serial_gathered<Form>(whole, right_keys, right_valid, kind, specs, ctx);
        });
    if (!columns.ok()) return std::move(columns).error();
    return named_output(std::move(columns).value());
  }
  Result<JoinIndices> pairs =
      with_keys(keys, indices.left.size(), [&]<class Form>(auto left_keys, auto right_keys, auto left_valid,
                                                           auto right_valid) {
        return join_serial<Form>(left_keys, right_keys, left_valid, right_valid, kind, ctx);
      });
  if (!pairs.ok()) return std::move(pairs).error();
  JoinIndices& indices_out = pairs.value();
  if (limit && *limit < indices_out.left.size()) {
    indices_out.left.resize(*limit);
    indices_out.right.resize(*limit);
  }
  if (Result<void> fits = check_join_output_fits(indices_out.left.size(), specs.size()); !fits.ok()) return fits.error();

  KernelResult<BlockVector<CellRef>> columns =
      gather_columns_parallel(specs, indices_out.left, indices_out.right, parallel_join_workers());
  if (!columns.ok()) return EngineError(std::move(columns).error());
  return named_output(std::move(columns).value());
}

}  // namespace

std::vector<GatherColumnSpec> join_gather_specs(const JoinSide& left, const JoinSide& right, const NamePairs& keys) {
  const NameSet right_keys = build_name_set(keys);
  std::vector<GatherColumnSpec> specs;
  for (const CellRef& column : left.columns) specs.push_back(GatherColumnSpec{GatherSide::Left, column});
  for (size_t i = 0; i < right.columns.size(); ++i) {
    if (!right_keys.contains(right.names[i])) specs.push_back(GatherColumnSpec{GatherSide::Right, right.columns[i]});
  }
  return specs;
}

Result<void> check_join_output_fits(uint64_t rows, size_t output_columns) {
  const uint64_t per_row = JOIN_PAIR_BYTES + 8 * static_cast<uint64_t>(output_columns);
  if (saturating_mul(rows, per_row) > memory_budget()) return EngineError::memory();
  return {};
}

uint64_t parallel_join_workers() { return workers_within_cores(effective_worker_count()); }

Schema collect_schema_fields(std::span<const std::string> names, std::span<const CellRef> columns, uint64_t first,
                             uint64_t end) {
  Schema fields;
  for (uint64_t position = first; position < end; ++position) {
    if (position >= names.size() || position >= columns.size()) [[unlikely]] {
      stop_index_out_of_bounds(position, std::min(names.size(), columns.size()));
    }
    fields.push_back(Field{names[position], kind_of(columns[position].get())});
  }
  return fields;
}

KernelResult<JoinKeyIndices> resolve_join_keys(const JoinSide& left, const JoinSide& right, const NamePairs& keys) {
  if (left.names.size() != left.columns.size() || right.names.size() != right.columns.size()) {
    return KernelError::shape();
  }
  if (keys.empty()) return KernelError::type();
  JoinKeyIndices indices;
  for (const auto& [left_name, right_name] : keys) {
    const std::optional<size_t> left_index = find_name(left.names, left_name);
    const std::optional<size_t> right_index = find_name(right.names, right_name);
    if (!left_index || !right_index) return KernelError::type();
    if (left.columns[*left_index]->kind != right.columns[*right_index]->kind) return KernelError::type();
    indices.left.push_back(*left_index);
    indices.right.push_back(*right_index);
  }
  return indices;
}

std::optional<std::pair<int64_t, int64_t>> key_range_from_views(const KeyColumnView& view) {
  if (!is_integer_laned(view.kind)) return std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> range;
  const auto take = [&](int64_t low, int64_t high) {
    if (!range) {
      range = std::pair(low, high);
    } else {
      range->first = std::min(range->first, low);
      range->second = std::max(range->second, high);
    }
  };
  for (const KeyBlockView& block : view.blocks) {
    switch (block.tag) {
      case BlockTag::Cell: {
        const Cell* cell = block.cell();
        if ((cell->attrs & HAS_STATS) == 0) return std::nullopt;
        take(static_cast<int64_t>(cell->inline_words[2]), static_cast<int64_t>(cell->inline_words[3]));
        break;
      }
      case BlockTag::IntConstant:
        take(block.int_value(), block.int_value());
        break;
      case BlockTag::SequencePiece: {
        // A sequence whose last value leaves the 64-bit range wraps: its ends bound nothing.
        const __int128 first = block.int_value();
        const __int128 last = first + static_cast<__int128>(block.lanes - 1) * block.step;
        if (last < std::numeric_limits<int64_t>::min() || last > std::numeric_limits<int64_t>::max()) {
          return std::nullopt;
        }
        take(static_cast<int64_t>(std::min(first, last)), static_cast<int64_t>(std::max(first, last)));
        break;
      }
      case BlockTag::Null:
        break;
      default:
        return std::nullopt;
    }
  }
  return range;
}

bool dense_range_fits(int64_t min, int64_t max, uint64_t right_rows) {
  const __int128 range = static_cast<__int128>(max) - min;
  return range >= 0 && range <= static_cast<__int128>(DENSE_KEY_RANGE_MAX) &&
         range < static_cast<__int128>(16) * std::max<uint64_t>(right_rows, 1);
}

std::optional<DenseKeySpan> dense_key_span(const Cell* left_key, const Cell* right_key) {
  const Kind kind = kind_of(left_key);
  if (!is_integer_laned(kind) || kind_of(right_key) != kind) return std::nullopt;
  if (!view_key_blocks(left_key)) return std::nullopt;
  const std::optional<KeyColumnView> right_view = view_key_blocks(right_key);
  if (!right_view) return std::nullopt;
  const std::optional<std::pair<int64_t, int64_t>> range = key_range_from_views(*right_view);
  if (!range || !dense_range_fits(range->first, range->second, right_key->lanes)) return std::nullopt;
  return DenseKeySpan{range->first, static_cast<uint64_t>(range->second) - static_cast<uint64_t>(range->first)};
}

std::optional<std::pair<WordKeys, WordKeys>> pair_word_keys(std::optional<WordKeys> left, std::optional<WordKeys> right) {
  if (!left || !right) return std::nullopt;
  return std::pair(std::move(*left), std::move(*right));
}

std::vector<BlockVector<KeyValue>> wide_key_columns(std::span<const CellRef> columns,
                                                    std::span<const size_t> key_indices) {
  std::vector<CellRef> key_columns;
  for (const size_t index : key_indices) {
    if (index >= columns.size()) stop_index_out_of_bounds(index, columns.size());
    key_columns.push_back(columns[index]);
  }
  return encode_key_columns_in_vm(key_columns);
}

BlockVector<uint8_t> wide_key_validity(std::span<const BlockVector<KeyValue>> keys, uint64_t rows) {
  BlockVector<uint8_t> valid(rows, 1);
  for (const BlockVector<KeyValue>& column : keys) {
    if (column.size() < rows) stop_index_out_of_bounds(rows - 1, column.size());
    for (uint64_t row = 0; row < rows; ++row) {
      if (column[row].payload == 0 && column[row].tag == 0) valid[row] = 0;
    }
  }
  return valid;
}

Result<JoinOutput> join_in_memory(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                                  std::optional<uint64_t> limit, QueryContext& ctx) {
  return join_in_memory(left, right, keys, kind, limit, ctx, memory_budget());
}

Result<JoinOutput> join_in_memory(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                                  std::optional<uint64_t> limit, QueryContext& ctx, uint64_t budget) {
  KernelResult<JoinKeyIndices> indices = resolve_join_keys(left, right, keys);
  if (!indices.ok()) return EngineError(std::move(indices).error());
  const uint64_t rows_l = left.rows();
  const uint64_t rows_r = right.rows();
  // Build-side row ids are 32-bit; every route here builds over the right side.
  if (rows_r >= JOIN_BUILD_ROWS_LIMIT) return EngineError::memory();
  const bool parallel = saturating_add(rows_l, rows_r) >= JOIN_PARALLEL_MIN_ROWS && effective_worker_count() >= 2;
  switch (kind) {
    case JoinKind::Inner:
    case JoinKind::Left:
      return pairs_in_memory(left, right, keys, indices.value(), kind == JoinKind::Left, parallel, limit, ctx, budget);
    case JoinKind::Semi:
    case JoinKind::Anti:
      return semi_anti_in_memory(left, right, indices.value(), kind == JoinKind::Semi, parallel, limit, ctx);
  }
  stop_assert("valid join kind");
}

}  // namespace tarvik
