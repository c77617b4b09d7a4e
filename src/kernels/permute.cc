#include "kernels/permute.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "decode_words.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "kernels/take.h"
#include "pool.h"
#include "runtime.h"
#include "strviews.h"

namespace tarvik {
namespace {

// Windows start at 512 KiB: 2^19 one-byte Bool values or 2^16 eight-byte values.
constexpr uint32_t BOOL_START_SHIFT = 19;
constexpr uint32_t WIDE_START_SHIFT = 16;

KernelResult<CellRef> take_in_order(const Cell* column, const BlockVector<uint64_t>& order) {
  return take_rows(column, std::span<const uint64_t>(order));
}

// The scatter of one kind: decoded values moved to their ranks, partition by partition, and handed
// to the builder window by window (Bool: the whole array at once, as its builder packs bits).
template <class Value, class Builder>
CellRef scatter_column(const BlockVector<Value>& values, const BlockVector<uint8_t>& validity,
                       const BlockVector<uint64_t>& order, const BlockVector<uint32_t>& ranks,
                       const PermuteRoute& route, Builder builder) {
  const uint64_t n = order.size();
  BlockVector<uint8_t> out_validity(n);
  for (uint64_t row = 0; row < n; ++row) {
    if (order[row] >= n) stop_index_out_of_bounds(order[row], n);
    out_validity[row] = validity[order[row]];
  }
  for (const uint32_t rank : ranks) {
    if (rank >= n) stop_index_out_of_bounds(rank, n);
  }
  constexpr bool whole_array = std::is_same_v<Value, uint8_t>;
  if (route.partitions == 1) {
    BlockVector<Value> out(n, Value{});
    for (uint64_t row = 0; row < n; ++row) out[ranks[row]] = values[row];
    builder.extend(out.data(), n, std::span<const uint8_t>(out_validity));
    return std::move(builder).build();
  }
  // Stage each row as (rank, value) in its partition's run, then place one partition at a time
  // inside a window, so that the random writes stay within 2^shift values.
  struct Record {
    uint32_t rank;
    Value value;
  };
  BlockVector<uint64_t> starts(route.partitions + 1, 0);
  for (const uint32_t rank : ranks) ++starts[(rank >> route.shift) + 1];
  for (uint64_t partition = 0; partition < route.partitions; ++partition) starts[partition + 1] += starts[partition];
  BlockVector<uint64_t> next(starts.begin(), starts.end() - 1);
  BlockVector<Record> staged(n);
  for (uint64_t row = 0; row < n; ++row) staged[next[ranks[row] >> route.shift]++] = Record{ranks[row], values[row]};
  const uint64_t window_size = uint64_t{1} << route.shift;
  BlockVector<Value> window(window_size, Value{});
  BlockVector<Value> out(whole_array ? n : 0, Value{});
  for (uint64_t partition = 0; partition < route.partitions; ++partition) {
    const uint64_t base = partition * window_size;
    const uint64_t count = std::min(window_size, n - base);
    for (uint64_t at = starts[partition]; at < starts[partition + 1]; ++at) window[staged[at].rank - base] = staged[at].value;
    if constexpr (whole_array) {
      std::copy(window.begin(), window.begin() + static_cast<ptrdiff_t>(count), out.begin() + static_cast<ptrdiff_t>(base));
    } else {
      builder.extend(window.data(), count, std::span<const uint8_t>(out_validity).subspan(base, count));
    }
  }
  if constexpr (whole_array) builder.extend(out.data(), n, std::span<const uint8_t>(out_validity));
  return std::move(builder).build();
}

}  // namespace

PermuteRoute permute_route(Kind kind, uint64_t n, std::optional<uint64_t> distinct_codes) {
  const uint64_t width = kind == Kind::Bool ? 1 : 8;
  if (n * width < PERMUTE_SCATTER_MIN_BYTES || kind == Kind::Str || kind == Kind::Table) return {};
  PermuteRoute route{true, kind == Kind::Bool ? BOOL_START_SHIFT : WIDE_START_SHIFT, 0};
  const auto partitions_at = [n](uint32_t shift) { return (n + (uint64_t{1} << shift) - 1) >> shift; };
  route.partitions = partitions_at(route.shift);
  while (route.partitions > PERMUTE_MAX_PARTITIONS) route.partitions = partitions_at(++route.shift);
  // Few distinct sort codes: the ranks arrive in long runs, and one pass over the whole buffer is
  // cheaper than staging.
  if (distinct_codes && *distinct_codes <= PERMUTE_MAX_PARTITIONS) route.partitions = 1;
  return route;
}

KernelResult<CellRef> permute_column(std::optional<uint64_t> distinct_codes, CellRef column, RowOrder order,
                                     RowRanks ranks) {
  const uint64_t n = order->size();
  if (ranks->size() != n || n >= (uint64_t{1} << 32) || n != column->lanes) return take_in_order(column.get(), *order);
  if (!is_valid_kind(static_cast<uint8_t>(column->kind))) stop("valid kind");
  const Kind kind = column->kind;
  const PermuteRoute route = permute_route(kind, n, distinct_codes);
  if (!route.scatter) return take_in_order(column.get(), *order);
  switch (kind) {
    case Kind::Bool: {
      const FlatBools flat = flatten_vector_bools(column.get());
      return scatter_column(flat.values, flat.validity, *order, *ranks, route, new_bool_builder());
    }
    case Kind::Float: {
      const FlatFloats flat = flatten_vector_floats(column.get());
      return scatter_column(flat.values, flat.validity, *order, *ranks, route, new_float_builder());
    }
    default: {  // Int, Date, Timestamp, Time
      const FlatInts flat = flatten_vector_ints(column.get());
      return scatter_column(flat.values, flat.validity, *order, *ranks, route, new_int_builder(kind));
    }
  }
}

namespace {

// Output rows of one gather task: whole blocks, so that the cells of consecutive slices are the
// blocks one builder would cut, and a fixed count, so that the result is the same on any number
// of workers.
constexpr uint64_t PERMUTE_SLICE_ROWS = 64 * BLOCK_LANES;
// Rows ahead of the one being read whose value is fetched into the cache.
constexpr uint64_t GATHER_PREFETCH_ROWS = 16;

// Values order[0 .. n) of a decoded column, block by block into the builder.
template <class Value, class Builder>
BlockList gather_slice(const BlockVector<Value>& values, const BlockVector<uint8_t>& validity,
                       std::span<const uint64_t> order, Builder builder) {
  const uint64_t rows = values.size();
  std::array<Value, BLOCK_LANES> lanes;
  std::array<uint8_t, BLOCK_LANES> valid;
  for (uint64_t start = 0; start < order.size(); start += BLOCK_LANES) {
    const uint64_t count = std::min<uint64_t>(BLOCK_LANES, order.size() - start);
    for (uint64_t lane = 0; lane < count; ++lane) {
      const uint64_t ahead = start + lane + GATHER_PREFETCH_ROWS;
      if (ahead < order.size() && order[ahead] < rows) __builtin_prefetch(values.data() + order[ahead]);
      const uint64_t row = order[start + lane];
      if (row >= rows) stop_index_out_of_bounds(row, rows);
      lanes[lane] = values[row];
      valid[lane] = validity[row];
    }
    builder.extend(lanes.data(), count, std::span<const uint8_t>(valid.data(), count));
  }
  return std::move(builder).finish();
}

// The keys order[0 .. n) of a whole-column text shape with their validity.
template <class Key>
std::pair<BlockVector<Key>, BlockVector<uint8_t>> gather_keys(const BlockVector<Key>& keys,
                                                              const BlockVector<uint8_t>& validity,
                                                              std::span<const uint64_t> order) {
  const uint64_t rows = std::min(keys.size(), validity.size());
  std::pair<BlockVector<Key>, BlockVector<uint8_t>> out{BlockVector<Key>(order.size()), BlockVector<uint8_t>(order.size())};
  for (uint64_t index = 0; index < order.size(); ++index) {
    const uint64_t ahead = index + GATHER_PREFETCH_ROWS;
    if (ahead < order.size() && order[ahead] < rows) __builtin_prefetch(keys.data() + order[ahead]);
    const uint64_t row = order[index];
    if (row >= rows) stop_index_out_of_bounds(row, rows);
    out.first[index] = keys[row];
    out.second[index] = validity[row];
  }
  return out;
}

// One column of permute_columns: its values decoded once when it is gathered (a Bool or
// 8-byte-laned column of the scatter route's size whose lanes the order covers), and the cells
// of each output slice.
struct ColumnMove {
  CellRef column;
  bool gathered = false;
  FlatBools bools;
  FlatInts ints;
  FlatFloats floats;
  // A text column's whole-column shape, as take_rows reads it: codes into its one dictionary,
  // string words, or codes into its block dictionaries merged. None: the column is taken whole.
  std::optional<GlobalDictCodes> text_codes;
  std::optional<ShortStrKeys> text_words;
  std::optional<MergedDict> text_merged;
  // A text column of no such shape: the views of its rows, which the slices read.
  std::optional<StrViews> text_views;
  BlockVector<BlockList> slices;
  BlockVector<std::optional<KernelError>> errors;
};

}  // namespace

KernelResult<BlockVector<CellRef>> permute_columns(std::span<const CellRef> columns, const RowOrder& order,
                                                   uint64_t workers) {
  const uint64_t n = order->size();
  const uint64_t slices = std::max<uint64_t>((n + PERMUTE_SLICE_ROWS - 1) / PERMUTE_SLICE_ROWS, 1);
  const uint64_t threads = std::min(workers, std::max<uint64_t>(available_cores(), 1));
  const auto run = [threads](uint64_t count, const auto& task) {
    std::atomic<uint64_t> next{0};
    const auto claim = [&](uint64_t) {
      while (const std::optional<uint64_t> item = claim_item(next, count)) task(*item);
    };
    const uint64_t tasks = std::min(threads, count);
    if (tasks >= 2) {
      run_pool_tasks(tasks, claim);
    } else if (tasks == 1) {
      claim(0);
    }
  };
  BlockVector<ColumnMove> moves(columns.size());
  BlockVector<uint64_t> decoded;
  for (size_t index = 0; index < columns.size(); ++index) {
    ColumnMove& move = moves[index];
    move.column = columns[index];
    const Cell* cell = move.column.get();
    if (!is_valid_kind(static_cast<uint8_t>(cell->kind))) stop("valid kind");
    const bool covered = n == cell->lanes && n < (uint64_t{1} << 32);
    move.gathered = covered && (permute_route(cell->kind, n, std::nullopt).scatter ||
                                (cell->kind == Kind::Str && n >= PERMUTE_SLICE_ROWS));
    move.slices.resize(move.gathered ? slices : 1);
    move.errors.resize(move.gathered ? slices : 1);
    if (move.gathered) decoded.push_back(index);
  }
  run(decoded.size(), [&](uint64_t item) {
    ColumnMove& move = moves[decoded[item]];
    switch (move.column->kind) {
      case Kind::Str:
        // The shapes of take_rows' string take, in its order; the views are left to it.
        move.text_codes = extract_global_dict_codes(move.column.get());
        if (!move.text_codes) move.text_words = decode_short_str_keys(move.column.get());
        if (!move.text_codes && !move.text_words) move.text_merged = merge_block_dicts(move.column.get());
        if (!move.text_codes && !move.text_words && !move.text_merged) {
          move.text_views = build_str_views_parallel(move.column.get());
        }
        break;
      case Kind::Bool: move.bools = flatten_vector_bools(move.column.get()); break;
      case Kind::Float: move.floats = flatten_vector_floats(move.column.get()); break;
      default: move.ints = flatten_vector_ints(move.column.get()); break;
    }
  });
  // The tasks: each column taken whole (take_rows works on the whole column), first, so that
  // they run beside the slices of the gathered columns; then those slices.
  struct Task {
    uint64_t column;
    uint64_t slice;
  };
  BlockVector<Task> tasks;
  for (size_t index = 0; index < moves.size(); ++index) {
    if (!moves[index].gathered) tasks.push_back({index, 0});
  }
  for (const uint64_t index : decoded) {
    for (uint64_t slice = 0; slice < slices; ++slice) tasks.push_back({index, slice});
  }
  run(tasks.size(), [&](uint64_t item) {
    ColumnMove& move = moves[tasks[item].column];
    const uint64_t slice = tasks[item].slice;
    const Kind kind = move.column->kind;
    if (!move.gathered) {
      KernelResult<CellRef> taken = take_rows(move.column.get(), std::span<const uint64_t>(*order));
      if (!taken) {
        move.errors[0] = taken.error();
        return;
      }
      move.slices[0] = BlockList{{}, 0, false, kind};
      push_block_cell(move.slices[0], std::move(*taken));
      return;
    }
    const uint64_t start = std::min(n, slice * PERMUTE_SLICE_ROWS);
    const std::span<const uint64_t> rows =
        std::span<const uint64_t>(*order).subspan(start, std::min(PERMUTE_SLICE_ROWS, n - start));
    if (kind == Kind::Str) {
      CellRef taken;
      if (move.text_codes) {
        const auto [codes, validity] = gather_keys(move.text_codes->codes, move.text_codes->validity, rows);
        taken = build_global_dict_column(codes, validity, move.text_codes->dictionary.get());
      } else if (move.text_words) {
        const auto [words, validity] = gather_keys(move.text_words->words, move.text_words->validity, rows);
        taken = build_sym8_vector(words, validity);
      } else if (move.text_merged) {
        const auto [codes, validity] = gather_keys(move.text_merged->codes, move.text_merged->validity, rows);
        taken = build_global_dict_column(codes, validity, move.text_merged->dictionary.get());
      } else {
        taken = take_rows_from_views(*move.text_views, rows);
      }
      BlockList list{{}, 0, false, kind};
      for (CellRef& leaf : flatten_directory(taken.get())) push_block_cell(list, std::move(leaf));
      move.slices[slice] = std::move(list);
      return;
    }
    switch (kind) {
      case Kind::Bool: move.slices[slice] = gather_slice(move.bools.values, move.bools.validity, rows, new_bool_builder()); break;
      case Kind::Float:
        move.slices[slice] = gather_slice(move.floats.values, move.floats.validity, rows, new_float_builder());
        break;
      default: move.slices[slice] = gather_slice(move.ints.values, move.ints.validity, rows, new_int_builder(kind)); break;
    }
  });
  BlockVector<CellRef> out;
  out.reserve(columns.size());
  for (ColumnMove& move : moves) {
    for (const std::optional<KernelError>& error : move.errors) {
      if (error) return *error;
    }
    const Kind kind = move.column->kind;
    BlockVector<BlockList> pieces = std::move(move.slices);
    const bool gathered = move.gathered;
    move = ColumnMove{};
    if (!gathered) {
      out.push_back(std::move(pieces[0].cells[0]));
      continue;
    }
    BlockList column{{}, 0, false, kind};
    for (BlockList& slice : pieces) {
      for (CellRef& cell : slice.cells) push_block_cell(column, std::move(cell));
    }
    out.push_back(finish_block_list(column));
  }
  return out;
}

}  // namespace tarvik
