#include "kernels/permute.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <variant>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "decode.h"
#include "decode_words.h"
#include "encode_str.h"
#include "exec/parallel.h"
#include "exec/sortcodes.h"
#include "mask.h"
#include "scratch.h"
#include "strleaf.h"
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

// Calls `convert` with a value of the narrowest unsigned lane type that holds `range`.
template <class Convert>
void with_narrowest_lanes(uint64_t range, const Convert& convert) {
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

// `wide` in the narrowest lanes that hold `range`, converted in slices on `workers` tasks; the
// wide values are released.
template <class Wide>
void narrow_into(LaneSource& source, FillLaterVector<Wide> wide, uint64_t range, uint64_t workers) {
  source.rows = wide.size();
  with_narrowest_lanes(range, [&](auto lane_type) {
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
  });
}

// An Int-laned column's pieces decoded for a gather, in slices on `workers` tasks: a first pass
// finds the range of the present values and whether any row is null, a second decodes each piece
// again straight into the narrowest lanes that hold the range, so that no eight-byte copy of the
// column is written. The lanes hold value - minimum, null rows 0.
LaneSource decode_int_lane_source(const BlockPieces& pieces, const BlockVector<uint64_t>& starts, uint64_t workers) {
  const uint64_t rows = starts.back();
  struct SliceRange {
    uint64_t low = ~uint64_t{0};  // of the integers' codes with the sign bit flipped
    uint64_t high = 0;
    bool nulls = false;
  };
  // Piece `index` decoded into `ints`, with `mask` set when the answer is that some lane is null.
  const auto decode_piece = [&pieces](uint64_t index, BlockVector<int64_t>& ints, BlockVector<uint8_t>& mask) {
    const Block& piece = pieces[index];
    const bool nulls = leaf_into_int(leaf_of(piece), piece.lanes, ints, mask);
    if (ints.size() < piece.lanes) stop_assert_eq(ints.size(), piece.lanes);
    return nulls;
  };
  const uint64_t tasks = std::max<uint64_t>(std::min(workers, pieces.size()), 1);
  BlockVector<SliceRange> ranges(tasks);
  for_each_slice(pieces.size(), tasks, [&](uint64_t slice, uint64_t first, uint64_t end) {
    SliceRange range;
    BlockVector<int64_t> ints;
    BlockVector<uint8_t> mask;
    for (uint64_t index = first; index < end; ++index) {
      const bool nulls = decode_piece(index, ints, mask);
      range.nulls |= nulls;
      for (uint64_t lane = 0; lane < pieces[index].lanes; ++lane) {
        if (nulls && !mask_bit(mask.data(), lane)) continue;
        const uint64_t code = static_cast<uint64_t>(ints[lane]) ^ 0x8000000000000000ULL;
        range.low = std::min(range.low, code);
        range.high = std::max(range.high, code);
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
  // The sign-flipped codes keep the order of the values.
  const uint64_t low = whole.low > whole.high ? 0 : whole.low;
  const uint64_t range = whole.low > whole.high ? 0 : whole.high - whole.low;
  LaneSource source;
  source.rows = rows;
  source.base = low ^ 0x8000000000000000ULL;
  if (whole.nulls) source.validity = FillLaterVector<uint8_t>(rows);
  const auto convert = [&](auto lane_type) {
    using Narrow = decltype(lane_type);
    FillLaterVector<Narrow> lanes(rows);
    for_each_slice(pieces.size(), tasks, [&](uint64_t, uint64_t first, uint64_t end) {
      BlockVector<int64_t> ints;
      BlockVector<uint8_t> mask;
      BlockVector<uint8_t> valid;
      for (uint64_t index = first; index < end; ++index) {
        const bool nulls = decode_piece(index, ints, mask);
        const uint64_t count = pieces[index].lanes;
        Narrow* out = lanes.data() + starts[index];
        for (uint64_t lane = 0; lane < count; ++lane) {
          out[lane] = static_cast<Narrow>((static_cast<uint64_t>(ints[lane]) ^ 0x8000000000000000ULL) - low);
        }
        if (!whole.nulls) continue;
        uint8_t* piece_valid = source.validity.data() + starts[index];
        if (!nulls) {
          std::fill_n(piece_valid, count, uint8_t{1});
          continue;
        }
        valid.clear();
        expand_mask_bits(mask, count, valid);
        std::copy_n(valid.begin(), count, piece_valid);
        for (uint64_t lane = 0; lane < count; ++lane) {
          if (piece_valid[lane] == 0) out[lane] = Narrow{0};
        }
      }
    });
    source.values = std::move(lanes);
  };
  with_narrowest_lanes(range, convert);
  return source;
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
  if (kind != Kind::Bool && kind != Kind::Float) return decode_int_lane_source(pieces, starts, workers);
  LaneSource source;
  source.rows = rows;
  FillLaterVector<uint64_t> wide(kind == Kind::Bool ? 0 : rows);
  FillLaterVector<uint8_t> bools(kind == Kind::Bool ? rows : 0);
  FillLaterVector<uint8_t> validity(rows);
  const uint64_t tasks = std::max<uint64_t>(std::min(workers, pieces.size()), 1);
  BlockVector<uint8_t> slice_nulls(tasks, 0);
  for_each_slice(pieces.size(), tasks, [&](uint64_t slice, uint64_t first, uint64_t end) {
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
      if (kind == Kind::Bool) {
        nulls = leaf_into_bool(leaf_of(piece), lanes, flags, mask);
        decoded = flags.size();
        if (decoded >= lanes) std::copy_n(flags.begin(), lanes, bools.begin() + static_cast<std::ptrdiff_t>(start));
      } else {
        nulls = leaf_into_float(leaf_of(piece), lanes, floats, mask);
        decoded = floats.size();
        for (uint64_t lane = 0; lane < std::min(lanes, decoded); ++lane) {
          wide[start + lane] = std::bit_cast<uint64_t>(floats[lane]);
        }
      }
      if (decoded < lanes) stop_assert_eq(decoded, lanes);
      uint8_t* piece_valid = validity.data() + start;
      if (nulls) {
        valid.clear();
        expand_mask_bits(mask, lanes, valid);
        std::copy_n(valid.begin(), lanes, piece_valid);
        slice_nulls[slice] = 1;
      } else {
        std::fill_n(piece_valid, lanes, uint8_t{1});
      }
    }
  });
  if (std::find(slice_nulls.begin(), slice_nulls.end(), uint8_t{1}) != slice_nulls.end()) {
    source.validity = std::move(validity);
  }
  if (kind == Kind::Bool) {
    source.values = std::move(bools);
  } else {
    source.values = std::move(wide);
  }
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

Encoding encoding_of(const Cell* cell) { return encoding_from_byte(static_cast<uint8_t>(cell->encoding)); }

// Blocks of Dict and Constant cells below which one task merges a column's block dictionaries.
constexpr uint64_t MERGE_SLICE_MIN_BLOCKS = 64;

// A text column of Dict and Constant blocks (at least one Dict) as codes into the merge of its
// block dictionaries, the dictionary and codes merge_block_dicts gives (null rows code 0): each
// slice of blocks merges its own dictionaries on one task, the slices' dictionaries are merged in
// slice order, so that every string keeps the place of its first appearance, and each task then
// writes its rows' merged codes in the narrowest lanes that hold the dictionary. None when a block
// is of another encoding, or when a slice holds no Dict or no valid string (merge_block_dicts
// then answers on one task).
std::optional<std::pair<CellRef, LaneSource>> merged_dict_source(const Cell* column, uint64_t workers) {
  Cell* const single[] = {const_cast<Cell*>(column)};
  const std::span<Cell* const> blocks =
      encoding_of(column) == Encoding::Directory ? directory_children(column) : std::span<Cell* const>(single);
  const uint64_t tasks = std::min(workers, blocks.size() / MERGE_SLICE_MIN_BLOCKS);
  if (tasks < 2 || column->kind != Kind::Str) return std::nullopt;
  BlockVector<uint64_t> starts(blocks.size() + 1, 0);
  for (size_t index = 0; index < blocks.size(); ++index) {
    const Encoding encoding = encoding_of(blocks[index]);
    if (blocks[index]->kind != Kind::Str || (encoding != Encoding::Dict && encoding != Encoding::Constant)) {
      return std::nullopt;
    }
    starts[index + 1] = starts[index] + blocks[index]->lanes;
  }
  if (starts.back() != column->lanes) return std::nullopt;
  const BlockVector<uint64_t> sizes = split_evenly(blocks.size(), tasks);
  BlockVector<uint64_t> firsts(sizes.size() + 1, 0);
  for (size_t slice = 0; slice < sizes.size(); ++slice) firsts[slice + 1] = firsts[slice] + sizes[slice];
  BlockVector<std::optional<MergedDictEntries>> locals(sizes.size());
  for_each_slice(sizes.size(), sizes.size(), [&](uint64_t slice, uint64_t, uint64_t) {
    locals[slice] = merge_dict_entries(blocks.subspan(firsts[slice], sizes[slice]));
  });
  if (std::any_of(locals.begin(), locals.end(), [](const auto& local) { return !local.has_value(); })) {
    return std::nullopt;
  }
  // Entry i of slice s's dictionary is entry to_merged[s][i] of the merge.
  DictMerge merge;
  merge.builder = new_str_builder();
  BlockVector<BlockVector<uint32_t>> to_merged(sizes.size());
  for (size_t slice = 0; slice < sizes.size(); ++slice) {
    const FlatStrs entries = flatten_vector_strs(locals[slice]->dictionary.get());
    for (const BlockString& entry : entries.values) to_merged[slice].push_back(intern_dict_string(merge, entry));
  }
  const uint64_t entry_count = merge.strings.size();
  CellRef dictionary = build_str_vector(std::move(merge.builder));
  const uint64_t rows = column->lanes;
  LaneSource source;
  source.rows = rows;
  const auto fill = [&](auto lane_type) {
    using Code = decltype(lane_type);
    charge_memory_budget(rows, sizeof(Code) + 1);
    FillLaterVector<Code> codes(rows);
    FillLaterVector<uint8_t> validity(rows);
    BlockVector<uint8_t> slice_nulls(sizes.size(), 0);
    for_each_slice(sizes.size(), sizes.size(), [&](uint64_t slice, uint64_t, uint64_t) {
      const BlockVector<uint32_t>& merged = to_merged[slice];
      bool nulls = false;
      // The merged code of each of a block's entries (0 for a null entry), so that a lane costs
      // one read of the table.
      BlockVector<Code> entry_codes;
      for (uint64_t index = firsts[slice]; index < firsts[slice + 1]; ++index) {
        const Cell* block = blocks[index];
        const BlockVector<std::pair<uint32_t, uint8_t>>& remap = locals[slice]->remaps[index - firsts[slice]];
        const uint8_t* mask = cell_mask(block);
        Code* out_codes = codes.data() + starts[index];
        uint8_t* out_valid = validity.data() + starts[index];
        const uint64_t lanes = block->lanes;
        const bool constant = encoding_of(block) == Encoding::Constant;
        const size_t width = constant ? 0 : dict_code_width(block);
        const uint8_t* packed = constant ? nullptr : payload_span_checked(block, width * lanes);
        entry_codes.resize(remap.size());
        bool null_entries = false;
        for (size_t entry = 0; entry < remap.size(); ++entry) {
          entry_codes[entry] = remap[entry].second != 0 ? static_cast<Code>(merged[remap[entry].first]) : Code{0};
          null_entries |= remap[entry].second == 0;
        }
        // Codes are little-endian, one or two bytes (none: a Constant block's every lane is entry 0).
        const auto fill_lanes = [&](auto entry_of) {
          for (uint64_t lane = 0; lane < lanes; ++lane) {
            const uint32_t entry = entry_of(lane);
            if (entry >= remap.size()) stop_index_out_of_bounds(entry, remap.size());
            out_codes[lane] = entry_codes[entry];
          }
          if (mask == nullptr && !null_entries) {
            std::fill_n(out_valid, lanes, uint8_t{1});
            return;
          }
          for (uint64_t lane = 0; lane < lanes; ++lane) {
            const bool valid = remap[entry_of(lane)].second != 0 && (mask == nullptr || mask_bit(mask, lane));
            if (!valid) out_codes[lane] = Code{0};
            out_valid[lane] = valid ? 1 : 0;
            nulls |= !valid;
          }
        };
        if (width == 0) {
          fill_lanes([](uint64_t) { return uint32_t{0}; });
        } else if (width == 1) {
          fill_lanes([packed](uint64_t lane) { return uint32_t{packed[lane]}; });
        } else {
          fill_lanes([packed](uint64_t lane) { return uint32_t{load_field<uint16_t>(packed + 2 * lane)}; });
        }
      }
      slice_nulls[slice] = nulls ? 1 : 0;
    });
    source.values = std::move(codes);
    if (std::find(slice_nulls.begin(), slice_nulls.end(), uint8_t{1}) != slice_nulls.end()) {
      source.validity = std::move(validity);
    }
  };
  const uint64_t high = entry_count == 0 ? 0 : entry_count - 1;
  if (high <= 0xFF) {
    fill(uint8_t{});
  } else if (high <= 0xFFFF) {
    fill(uint16_t{});
  } else {
    fill(uint32_t{});
  }
  return std::make_pair(std::move(dictionary), std::move(source));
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

// A text column of stored Views blocks, read where it lies: each block's views and long-string
// area, its mask and its first row, so that a gather fetches each row's string from its block
// instead of from a copy of every row's view.
struct StoredViewBlocks {
  BlockVector<CellRef> leaves;
  BlockVector<StoredViews> views;
  BlockVector<const uint8_t*> masks;  // null: no lane of the block is null
  BlockVector<uint64_t> starts;       // one more than there are blocks: the row count last
  bool whole_blocks = false;          // every block but the last has BLOCK_LANES lanes

  uint64_t block_of(uint64_t row) const {
    if (whole_blocks) return row / BLOCK_LANES;
    return static_cast<uint64_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
  }
};

// The blocks of a column whose every leaf is a Views cell, else none.
std::optional<StoredViewBlocks> stored_view_blocks(const Cell* column) {
  StoredViewBlocks out;
  out.leaves = flatten_directory(column);
  out.starts.push_back(0);
  out.whole_blocks = true;
  for (size_t index = 0; index < out.leaves.size(); ++index) {
    const Cell* leaf = out.leaves[index].get();
    if (encoding_of(leaf) != Encoding::Views || leaf->lanes == 0 || leaf->lanes > BLOCK_LANES) return std::nullopt;
    if (index + 1 < out.leaves.size() && leaf->lanes != BLOCK_LANES) out.whole_blocks = false;
    out.views.emplace_back(leaf, leaf->lanes);
    out.masks.push_back(cell_mask(leaf));
    out.starts.push_back(out.starts.back() + leaf->lanes);
  }
  if (out.starts.back() != column->lanes) return std::nullopt;
  return out;
}

// Output rows order[0 .. n) of a stored-Views column, chunk by chunk encoded as take_rows encodes
// the chunks of a string take (the cells copy the bytes), so that the column is the one
// take_rows_from_views would give. Each row's stored view goes word by word into the payload of
// a Views cell of the chunk's lanes, through the chunk's facts: a chunk of inline strings without
// nulls is done in that one pass, and the encoder reads the chunk again only when it holds long
// strings or nulls or needs another encoding.
BlockList gather_stored_views(const StoredViewBlocks& source, std::span<const uint64_t> order) {
  const uint64_t rows = source.starts.back();
  BlockList list{{}, 0, false, Kind::Str};
  std::array<uint8_t, MASK_BYTES> mask;
  for (uint64_t start = 0; start < order.size(); start += BLOCK_LANES) {
    const uint64_t count = std::min<uint64_t>(BLOCK_LANES, order.size() - start);
    CellRef cell = new_taken_views_cell(count);
    uint8_t* const to_views = cell->payload;
    StrViewBlockFacts facts;
    mask.fill(0);
    bool nulls = false;
    for (uint64_t lane = 0; lane < count; ++lane) {
      if (start + lane + GATHER_PREFETCH_ROWS < order.size()) {
        const uint64_t ahead = order[start + lane + GATHER_PREFETCH_ROWS];
        if (ahead < rows) {
          const uint64_t block = source.block_of(ahead);
          __builtin_prefetch(source.leaves[block]->payload + VIEW_BYTES * (ahead - source.starts[block]));
        }
      }
      const uint64_t row = order[start + lane];
      if (row >= rows) stop_index_out_of_bounds(row, rows);
      const uint64_t block = source.block_of(row);
      const uint64_t in_block = row - source.starts[block];
      const uint8_t* block_mask = source.masks[block];
      const bool valid = block_mask == nullptr || mask_bit(block_mask, in_block);
      // The views were checked to lie in their payloads when the blocks were read.
      const uint8_t* from = source.leaves[block]->payload + VIEW_BYTES * in_block;
      uint64_t head;
      uint64_t tail;
      std::memcpy(&head, from, sizeof head);
      std::memcpy(&tail, from + sizeof head, sizeof tail);
      if (valid && static_cast<uint32_t>(head) > STR_VIEW_INLINE_MAX) {
        // A long string's view points at its bytes in the block's area.
        const StrView view = make_str_view(source.views[block].lane(in_block));
        std::memcpy(&head, &view, sizeof head);
        std::memcpy(&tail, reinterpret_cast<const uint8_t*>(&view) + sizeof head, sizeof tail);
      }
      facts.take_words(head, tail, valid);
      uint8_t* to = to_views + VIEW_BYTES * lane;
      std::memcpy(to, &head, sizeof head);
      std::memcpy(to + sizeof head, &tail, sizeof tail);
      if (valid) {
        mask[lane >> 3] |= static_cast<uint8_t>(1u << (lane & 7));
      } else {
        nulls = true;
      }
    }
    const BlockMask chunk_mask = nulls ? BlockMask(std::span<const uint8_t>(mask)) : std::nullopt;
    push_block_cell(list, finish_taken_views_cell(std::move(cell), chunk_mask, facts));
  }
  return list;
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
  // A text column of no such shape: its stored Views blocks, or else the views of its rows, which
  // the slices read.
  std::optional<StoredViewBlocks> text_blocks;
  std::optional<StrViews> text_views;
  BlockVector<BlockList> slices;
  BlockVector<std::optional<KernelError>> errors;
};

}  // namespace

KernelResult<CellRef> take_rows_in_place(const Cell* column, std::span<const uint64_t> order) {
  if (column->kind == Kind::Str) {
    if (const std::optional<StoredViewBlocks> blocks = stored_view_blocks(column)) {
      BlockList list = gather_stored_views(*blocks, order);
      return finish_block_list(list);
    }
  }
  return take_rows(column, order);
}

KernelResult<BlockVector<CellRef>> permute_columns(std::span<const CellRef> columns, const RowOrder& order,
                                                   uint64_t workers) {
  return permute_columns(columns, std::span<const uint64_t>(*order), workers);
}

KernelResult<BlockVector<CellRef>> permute_columns(std::span<const CellRef> columns, std::span<const uint64_t> order,
                                                   uint64_t workers) {
  const uint64_t n = order.size();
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
  // Text columns of block dictionaries, or of stored views, one at a time on every worker (the
  // shapes before these decline such columns); the others one task per column.
  BlockVector<uint64_t> text_alone;
  for (const uint64_t index : decoded) {
    ColumnMove& move = moves[index];
    if (move.column->kind != Kind::Str) continue;
    if (std::optional<std::pair<CellRef, LaneSource>> merged = merged_dict_source(move.column.get(), threads)) {
      move.text_dictionary = std::move(merged->first);
      move.lanes = std::move(merged->second);
    } else if (std::optional<StoredViewBlocks> blocks = stored_view_blocks(move.column.get())) {
      move.text_blocks = std::move(blocks);
    } else {
      text_alone.push_back(index);
    }
  }
  run(text_alone.size(), [&](uint64_t item) {
    ColumnMove& move = moves[text_alone[item]];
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
      KernelResult<CellRef> taken = take_rows(move.column.get(), order);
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
        order.subspan(start, std::min(PERMUTE_SLICE_ROWS, n - start));
    if (kind == Kind::Str && move.text_blocks) {
      move.slices[slice] = gather_stored_views(*move.text_blocks, rows);
      return;
    }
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
