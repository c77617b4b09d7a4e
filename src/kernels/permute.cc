#include "kernels/permute.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <variant>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "decode_words.h"
#include "exec/parallel.h"
#include "exec/sortcodes.h"
#include "mask.h"
#include "scratch.h"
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

// The values of a column decoded for a gather: row i holds base + values[i] (wrapping), in the
// narrowest unsigned lanes that hold the column's range, so that the gather's random reads touch as
// few cache lines as they can. The validity (1 valid, 0 null) is empty when no row is null, and a
// null row's lane is 0.
struct LaneSource {
  std::variant<FillLaterVector<uint8_t>, FillLaterVector<uint16_t>, FillLaterVector<uint32_t>, FillLaterVector<uint64_t>>
      values;
  uint64_t base = 0;
  FillLaterVector<uint8_t> validity;
  uint64_t rows = 0;
};

// `wide` (values already less the base, nulls 0) in the narrowest lanes that hold `range`, converted
// in slices on `workers` tasks; the wide values are released.
template <class Wide>
void narrow_into(LaneSource& source, FillLaterVector<Wide> wide, uint64_t range, uint64_t workers) {
  source.rows = wide.size();
  const auto convert = [&](auto lane_type) {
    using Narrow = decltype(lane_type);
    if constexpr (std::is_same_v<Narrow, Wide>) {
      source.values = std::move(wide);
    } else {
      FillLaterVector<Narrow> narrow(wide.size());
      for_each_slice(wide.size(), workers, [&](uint64_t, uint64_t start, uint64_t end) {
        for (uint64_t row = start; row < end; ++row) narrow[row] = static_cast<Narrow>(wide[row]);
      });
      wide = {};
      source.values = std::move(narrow);
    }
  };
  if (range <= 0xFF) {
    convert(uint8_t{});
  } else if (range <= 0xFFFF) {
    convert(uint16_t{});
  } else if (range <= 0xFFFFFFFF) {
    convert(uint32_t{});
  } else {
    convert(uint64_t{});
  }
}

// A Bool, Int-laned or Float column decoded for a gather, its pieces in slices on `workers`
// tasks. Integers are rebased on their minimum present value; float bits and bools stay as they
// are, in eight and one bytes.
LaneSource decode_lane_source(const Cell* column, uint64_t workers) {
  const Kind kind = column->kind;
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  BlockVector<uint64_t> starts(pieces.size() + 1, 0);
  for (size_t index = 0; index < pieces.size(); ++index) starts[index + 1] = starts[index] + pieces[index].lanes;
  const uint64_t rows = starts.back();
  if (rows != column->lanes) stop_assert_eq(rows, column->lanes);
  // The decoded copy counts against the memory budget as any flat copy of a column does.
  charge_memory_budget(rows, sizeof(uint64_t) + 1);
  LaneSource source;
  FillLaterVector<uint64_t> wide(kind == Kind::Bool ? 0 : rows);
  FillLaterVector<uint8_t> bools(kind == Kind::Bool ? rows : 0);
  FillLaterVector<uint8_t> validity(rows);
  struct SliceRange {
    uint64_t low = ~uint64_t{0};  // of the integers' codes with the sign bit flipped
    uint64_t high = 0;
    bool nulls = false;
  };
  const uint64_t tasks = std::max<uint64_t>(std::min(workers, pieces.size()), 1);
  BlockVector<SliceRange> ranges(tasks);
  for_each_slice(pieces.size(), tasks, [&](uint64_t slice, uint64_t first, uint64_t end) {
    SliceRange range;
    BlockVector<int64_t> ints;
    BlockVector<double> floats;
    BlockVector<uint8_t> flags;
    BlockVector<uint8_t> mask;
    BlockVector<uint8_t> valid;
    for (uint64_t index = first; index < end; ++index) {
      const Block& piece = pieces[index];
      const uint64_t start = starts[index];
      const uint64_t lanes = piece.lanes;
      bool nulls = false;
      uint64_t decoded = 0;
      switch (kind) {
        case Kind::Bool:
          nulls = leaf_into_bool(leaf_of(piece), lanes, flags, mask);
          decoded = flags.size();
          if (decoded >= lanes) std::copy_n(flags.begin(), lanes, bools.begin() + static_cast<std::ptrdiff_t>(start));
          break;
        case Kind::Float:
          nulls = leaf_into_float(leaf_of(piece), lanes, floats, mask);
          decoded = floats.size();
          for (uint64_t lane = 0; lane < std::min(lanes, decoded); ++lane) {
            wide[start + lane] = std::bit_cast<uint64_t>(floats[lane]);
          }
          break;
        default:
          nulls = leaf_into_int(leaf_of(piece), lanes, ints, mask);
          decoded = ints.size();
          for (uint64_t lane = 0; lane < std::min(lanes, decoded); ++lane) {
            wide[start + lane] = static_cast<uint64_t>(ints[lane]) ^ 0x8000000000000000ULL;
          }
          break;
      }
      if (decoded < lanes) stop_assert_eq(decoded, lanes);
      uint8_t* piece_valid = validity.data() + start;
      if (nulls) {
        valid.clear();
        expand_mask_bits(mask, lanes, valid);
        std::copy_n(valid.begin(), lanes, piece_valid);
        range.nulls = true;
      } else {
        std::fill_n(piece_valid, lanes, uint8_t{1});
      }
      if (kind == Kind::Bool || kind == Kind::Float) continue;
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if (piece_valid[lane] == 0) continue;
        range.low = std::min(range.low, wide[start + lane]);
        range.high = std::max(range.high, wide[start + lane]);
      }
    }
    ranges[slice] = range;
  });
  SliceRange whole;
  for (const SliceRange& range : ranges) {
    whole.low = std::min(whole.low, range.low);
    whole.high = std::max(whole.high, range.high);
    whole.nulls |= range.nulls;
  }
  if (whole.nulls) source.validity = std::move(validity);
  validity = {};
  if (kind == Kind::Bool) {
    source.rows = rows;
    source.values = std::move(bools);
    return source;
  }
  if (kind == Kind::Float) {
    source.rows = rows;
    source.values = std::move(wide);
    return source;
  }
  // The lanes hold value - minimum, nulls 0; the sign-flipped codes keep the order of the values.
  const uint64_t low = whole.low > whole.high ? 0 : whole.low;
  const uint64_t range = whole.low > whole.high ? 0 : whole.high - whole.low;
  const uint8_t* valid = source.validity.empty() ? nullptr : source.validity.data();
  for_each_slice(rows, workers, [&](uint64_t, uint64_t start, uint64_t end) {
    for (uint64_t row = start; row < end; ++row) {
      wide[row] = valid != nullptr && valid[row] == 0 ? 0 : wide[row] - low;
    }
  });
  source.base = low ^ 0x8000000000000000ULL;
  narrow_into(source, std::move(wide), range, workers);
  return source;
}

// Codes into a dictionary (or string words) with their validity, for a gather.
template <class Code>
LaneSource code_source(const BlockVector<Code>& codes, const BlockVector<uint8_t>& validity, uint64_t workers) {
  LaneSource source;
  const uint64_t rows = std::min(codes.size(), validity.size());
  charge_memory_budget(rows, sizeof(Code) + 1);
  const bool nulls = std::find(validity.begin(), validity.begin() + static_cast<std::ptrdiff_t>(rows), uint8_t{0}) !=
                     validity.begin() + static_cast<std::ptrdiff_t>(rows);
  if (nulls) source.validity.assign(validity.begin(), validity.begin() + static_cast<std::ptrdiff_t>(rows));
  FillLaterVector<Code> kept(rows);
  Code high = 0;
  for (uint64_t row = 0; row < rows; ++row) {
    const Code code = nulls && validity[row] == 0 ? Code{0} : codes[row];
    kept[row] = code;
    high = std::max(high, code);
  }
  narrow_into(source, std::move(kept), static_cast<uint64_t>(high), workers);
  return source;
}

// Output lanes [start, start + count) of a gather by `order`: lane i is base + values[order[i]] in
// `lanes` and its validity in `valid` (untouched when the source has none). The reads run
// GATHER_PREFETCH_ROWS rows ahead of the loads.
template <class Lane, class Values, class ToLane>
void gather_lanes(const Values& values, const LaneSource& source, std::span<const uint64_t> order, Lane* lanes,
                  uint8_t* valid, const ToLane& to_lane) {
  const uint64_t rows = source.rows;
  const auto* data = values.data();
  const uint8_t* validity = source.validity.empty() ? nullptr : source.validity.data();
  const uint64_t count = order.size();
  for (uint64_t lane = 0; lane < count; ++lane) {
    if (lane + GATHER_PREFETCH_ROWS < count) {
      const uint64_t ahead = order[lane + GATHER_PREFETCH_ROWS];
      if (ahead < rows) {
        __builtin_prefetch(data + ahead);
        if (validity != nullptr) __builtin_prefetch(validity + ahead);
      }
    }
    const uint64_t row = order[lane];
    if (row >= rows) stop_index_out_of_bounds(row, rows);
    lanes[lane] = to_lane(source.base + static_cast<uint64_t>(data[row]));
    if (validity != nullptr) valid[lane] = validity[row];
  }
}

// Values order[0 .. n) of a decoded column, block by block into the builder: `to_lane` turns base
// + a source lane into the builder's lane.
template <class Lane, class Builder, class ToLane>
BlockList gather_slice(const LaneSource& source, std::span<const uint64_t> order, Builder builder,
                       const ToLane& to_lane) {
  std::array<Lane, BLOCK_LANES> lanes;
  std::array<uint8_t, BLOCK_LANES> valid;
  const bool nulls = !source.validity.empty();
  std::visit(
      [&](const auto& values) {
        for (uint64_t start = 0; start < order.size(); start += BLOCK_LANES) {
          const uint64_t count = std::min<uint64_t>(BLOCK_LANES, order.size() - start);
          gather_lanes(values, source, order.subspan(start, count), lanes.data(), valid.data(), to_lane);
          std::optional<std::span<const uint8_t>> validity;
          if (nulls) validity = std::span<const uint8_t>(valid.data(), count);
          builder.extend(lanes.data(), count, validity);
        }
      },
      source.values);
  return std::move(builder).finish();
}

// The codes order[0 .. n) of a text column's codes or words, with their validity (all 1 when the
// source has none).
template <class Code>
std::pair<BlockVector<Code>, BlockVector<uint8_t>> gather_codes(const LaneSource& source,
                                                                std::span<const uint64_t> order) {
  std::pair<BlockVector<Code>, BlockVector<uint8_t>> out{BlockVector<Code>(order.size()),
                                                          BlockVector<uint8_t>(order.size(), 1)};
  std::visit(
      [&](const auto& values) {
        gather_lanes(values, source, order, out.first.data(), out.second.data(),
                     [](uint64_t code) { return static_cast<Code>(code); });
      },
      source.values);
  return out;
}

// One column of permute_columns: its values decoded once when it is gathered (a Bool or
// 8-byte-laned column of the scatter route's size whose lanes the order covers), and the cells
// of each output slice.
struct ColumnMove {
  CellRef column;
  bool gathered = false;
  // A Bool or 8-byte-laned column's values, or a text column's codes or words.
  LaneSource lanes;
  // A text column's whole-column shape, as take_rows reads it: codes into its one dictionary
  // (its own or its block dictionaries merged), or string words. None: the column is taken whole.
  CellRef text_dictionary;
  bool text_words = false;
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
    if (move.column->kind != Kind::Str) return;
    // The shapes of take_rows' string take, in its order; the views are left to it.
    if (std::optional<GlobalDictCodes> codes = extract_global_dict_codes(move.column.get())) {
      move.text_dictionary = codes->dictionary;
      move.lanes = code_source(codes->codes, codes->validity, 1);
    } else if (std::optional<ShortStrKeys> words = decode_short_str_keys(move.column.get())) {
      move.text_words = true;
      move.lanes = code_source(words->words, words->validity, 1);
    } else if (std::optional<MergedDict> merged = merge_block_dicts(move.column.get())) {
      move.text_dictionary = merged->dictionary;
      move.lanes = code_source(merged->codes, merged->validity, 1);
    } else {
      move.text_views = build_str_views_parallel(move.column.get());
    }
  });
  // The other columns one at a time on every worker: only one column's wide values are alive.
  for (const uint64_t index : decoded) {
    ColumnMove& move = moves[index];
    if (move.column->kind != Kind::Str) move.lanes = decode_lane_source(move.column.get(), threads);
  }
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
      if (move.text_dictionary) {
        const auto [codes, validity] = gather_codes<uint32_t>(move.lanes, rows);
        taken = build_global_dict_column(codes, validity, move.text_dictionary.get());
      } else if (move.text_words) {
        const auto [words, validity] = gather_codes<uint64_t>(move.lanes, rows);
        taken = build_sym8_vector(words, validity);
      } else {
        taken = take_rows_from_views(*move.text_views, rows);
      }
      BlockList list{{}, 0, false, kind};
      for (CellRef& leaf : flatten_directory(taken.get())) push_block_cell(list, std::move(leaf));
      move.slices[slice] = std::move(list);
      return;
    }
    switch (kind) {
      case Kind::Bool:
        move.slices[slice] = gather_slice<uint8_t>(move.lanes, rows, new_bool_builder(),
                                                   [](uint64_t value) { return static_cast<uint8_t>(value); });
        break;
      case Kind::Float:
        move.slices[slice] = gather_slice<double>(move.lanes, rows, new_float_builder(),
                                                  [](uint64_t bits) { return std::bit_cast<double>(bits); });
        break;
      default:
        move.slices[slice] = gather_slice<int64_t>(move.lanes, rows, new_int_builder(kind),
                                                   [](uint64_t value) { return static_cast<int64_t>(value); });
        break;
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
