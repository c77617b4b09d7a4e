#include "kernels/gather.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "block_list.h"
#include "decode_words.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "kernels/align.h"
#include "pool.h"
#include "runtime.h"
#include "scratch.h"

namespace tarvik {

namespace {

inline constexpr const char* TABLE_COLUMN_REJECTED = "entry points reject table columns";
inline constexpr const char* PLAIN_LEAVES_CHECKED = "plain leaves checked above";

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// --- Gathering one column ------------------------------------------------------------------------------

// Sources of at least this many bytes are read with prefetches GATHER_PREFETCH_LANES lanes ahead:
// past the second-level cache, each random row would otherwise wait for memory on its own.
constexpr uint64_t GATHER_PREFETCH_MIN_BYTES = uint64_t{1} << 20;
constexpr uint64_t GATHER_PREFETCH_LANES = 16;

// The lanes and mask of one chunk of references, reused by every chunk of a call.
// The lanes go to `into` instead when it is set: the payload of the chunk's own cell.
template <class Lane>
struct ChunkScratch {
  BlockVector<Lane> lanes = BlockVector<Lane>(BLOCK_LANES);
  std::array<uint8_t, MASK_BYTES> mask{};
  Lane* into = nullptr;

  Lane* out() noexcept { return into != nullptr ? into : lanes.data(); }
};

// What a chunk's reader passes on about every lane it writes, when nothing needs it.
struct IgnoreLanes {
  template <class Lane>
  void operator()(uint64_t /*lane*/, const Lane& /*value*/, uint8_t /*valid*/) const noexcept {}
};

// Fills lanes [0, n) of the scratch through read(lane, value), which gives 1 for a valid lane and 0
// for a null one, and stores the mask eight lanes to a byte. Returns whether a lane is null.
template <class Lane, class Read>
bool collect_masked_lanes(ChunkScratch<Lane>& scratch, uint64_t n, Read&& read) {
  Lane* lanes = scratch.out();
  uint64_t valid_lanes = 0;
  uint64_t lane = 0;
  for (; lane < n; lane += 8) {
    const uint64_t end = std::min(n, lane + 8);
    uint8_t byte = 0;
    for (uint64_t bit = lane; bit < end; ++bit) {
      const uint8_t valid = read(bit, lanes[bit]);
      byte |= static_cast<uint8_t>(valid << (bit - lane));
      valid_lanes += valid;
    }
    scratch.mask[lane / 8] = byte;
  }
  std::fill(scratch.mask.begin() + static_cast<ptrdiff_t>(lane / 8), scratch.mask.end(), uint8_t{0});
  return valid_lanes != n;
}

// Reads rows into lanes [0, n) of the scratch and sets the mask bits of valid lanes. Returns whether
// a lane is null. With `all_valid` and plain references no validity byte is read. Every lane
// written is also passed to observe(lane, value, valid).
template <class Lane, class Observe = IgnoreLanes>
bool collect_chunk(std::span<const Lane> values, std::span<const uint8_t> validity, bool all_valid,
                   const RowRefs& refs, uint64_t first, uint64_t n, ChunkScratch<Lane>& scratch,
                   Observe&& observe = {}) {
  const uint64_t rows = values.size();
  Lane* lanes = scratch.out();
  // A source past the caches is read at random: the rows GATHER_PREFETCH_LANES lanes ahead are
  // asked for while the current one is read, so that their misses overlap instead of queueing.
  const bool far = rows * sizeof(Lane) >= GATHER_PREFETCH_MIN_BYTES;
  const uint64_t ahead = refs.count() - first;  // references left from lane 0 of the chunk on
  const auto prefetch_row = [&](uint64_t row) {
    if (row >= rows) return;
    __builtin_prefetch(values.data() + row);
    if (!all_valid) __builtin_prefetch(validity.data() + row);
  };
  if (refs.mode == RowRefMode::Plain) {
    const uint64_t* ids = refs.plain.data() + first;
    const auto prefetch = [&](uint64_t lane) {
      if (far && lane + GATHER_PREFETCH_LANES < ahead) prefetch_row(ids[lane + GATHER_PREFETCH_LANES]);
    };
    if (all_valid) {
      for (uint64_t lane = 0; lane < n; ++lane) {
        prefetch(lane);
        const uint64_t row = ids[lane];
        if (row >= rows) [[unlikely]] stop_index_out_of_bounds(row, rows);
        lanes[lane] = values[row];
        observe(lane, lanes[lane], uint8_t{1});
      }
      return false;
    }
    return collect_masked_lanes(scratch, n, [&](uint64_t lane, Lane& value) -> uint8_t {
      prefetch(lane);
      const uint64_t row = ids[lane];
      if (row >= rows) [[unlikely]] stop_index_out_of_bounds(row, rows);
      value = values[row];
      const uint8_t valid = validity[row] == 1 ? 1 : 0;
      observe(lane, value, valid);
      return valid;
    });
  }
  // Optional and compact references give null for absent entries; a present one reads its row's
  // validity byte only when the source has nulls, so that a null-free source costs one load per
  // lane. An absent entry reads row 0 and drops what it read, so that no branch follows the absent
  // entries, which come in no pattern. entry_of(lane) gives (present, row).
  const auto collect_entries = [&](const auto& entry_of) -> bool {
    const auto prefetch = [&](uint64_t lane) {
      if (far && lane + GATHER_PREFETCH_LANES < ahead) prefetch_row(entry_of(lane + GATHER_PREFETCH_LANES).second);
    };
    // Compact references of an inner join are all present: when the chunk's largest id names a
    // row, every id does and none is absent, so the lanes are read without a mask to build.
    if (refs.mode == RowRefMode::Compact && all_valid) {
      const uint32_t* ids = refs.compact.data() + first;
      const uint32_t largest = largest_u32_lane(std::span<const uint32_t>(ids, n));
      if (largest != GATHER_ABSENT_ROW && largest < rows) {
        const Lane* from = values.data();
        if (!far) {
          if constexpr (std::is_same_v<std::decay_t<Observe>, IgnoreLanes>) {
            copy_picked(lanes, from, ids, n, 0);
          } else {
            for (uint64_t lane = 0; lane < n; ++lane) {
              lanes[lane] = from[ids[lane]];
              observe(lane, lanes[lane], uint8_t{1});
            }
          }
          return false;
        }
        for (uint64_t lane = 0; lane < n; ++lane) {
          prefetch(lane);
          lanes[lane] = from[ids[lane]];
          observe(lane, lanes[lane], uint8_t{1});
        }
        return false;
      }
    }
    if (all_valid && rows > 0) {
      return collect_masked_lanes(scratch, n, [&](uint64_t lane, Lane& value) -> uint8_t {
        prefetch(lane);
        const auto [present, entry_row] = entry_of(lane);
        const uint64_t row = present ? entry_row : 0;
        if (row >= rows) [[unlikely]] stop_index_out_of_bounds(row, rows);
        const Lane read = values[row];
        value = present ? read : Lane{};
        const auto valid = static_cast<uint8_t>(present);
        observe(lane, value, valid);
        return valid;
      });
    }
    return collect_masked_lanes(scratch, n, [&](uint64_t lane, Lane& value) -> uint8_t {
      prefetch(lane);
      const auto [present, entry_row] = entry_of(lane);
      const uint64_t row = present ? entry_row : 0;
      if (row >= rows) [[unlikely]] {
        if (present) stop_index_out_of_bounds(row, rows);
        value = Lane{};  // an empty source, read only by absent entries
        observe(lane, value, uint8_t{0});
        return 0;
      }
      const Lane read = values[row];
      value = present ? read : Lane{};
      const auto valid = static_cast<uint8_t>(present & (validity[row] == 1));
      observe(lane, value, valid);
      return valid;
    });
  };
  if (refs.mode == RowRefMode::Compact) {
    const uint32_t* ids = refs.compact.data() + first;
    return collect_entries([ids](uint64_t lane) {
      const uint32_t id = ids[lane];
      return std::pair<bool, uint64_t>(id != GATHER_ABSENT_ROW, id);
    });
  }
  const OptRowId* entries = refs.optional.data() + first;
  return collect_entries([entries](uint64_t lane) {
    const OptRowId entry = entries[lane];
    return std::pair<bool, uint64_t>(entry.present(), entry.row);
  });
}

// The generic gather: the references cut into chunks of BLOCK_LANES, each collected into lanes and
// a mask and turned into one cell by encode(lanes, mask), the mask given only when a lane is null.
// An encoder with start(n) and finish(cell, mask) has each chunk collected straight into the
// payload of the cell start makes, which finish turns into the block.
template <class Lane, class Encode>
BlockVector<CellRef> gather_lanes(std::span<const Lane> values, std::span<const uint8_t> validity, bool all_valid,
                                  const RowRefs& refs, const Encode& encode) {
  constexpr bool in_cells = requires { encode.start(uint64_t{1}); };
  const uint64_t count = refs.count();
  BlockVector<CellRef> cells;
  cells.reserve((count + BLOCK_LANES - 1) / BLOCK_LANES);
  if (count == 0) return cells;
  if (validity.size() != values.size()) stop_assert_eq(validity.size(), values.size());
  ChunkScratch<Lane> scratch;
  for (uint64_t first = 0; first < count; first += BLOCK_LANES) {
    const uint64_t n = std::min(BLOCK_LANES, count - first);
    CellRef cell;
    if constexpr (in_cells) {
      cell = encode.start(n);
      scratch.into = reinterpret_cast<Lane*>(cell->payload);
    }
    const bool has_nulls = collect_chunk(values, validity, all_valid, refs, first, n, scratch);
    BlockMask mask;
    if (has_nulls) mask = std::span<const uint8_t>(scratch.mask);
    if constexpr (in_cells) {
      cells.push_back(encode.finish(std::move(cell), mask));
    } else {
      cells.push_back(encode(std::span<const Lane>(scratch.lanes.data(), n), mask));
    }
  }
  return cells;
}

CellRef with_kind(CellRef cell, Kind kind) {
  if (kind != Kind::Int) set_cell_kind(cell.get(), kind);
  return cell;
}

// The range of a chunk's valid offsets and each lane's validity byte, gathered as the lanes are
// read.
struct OffsetLanes {
  uint32_t smallest = UINT32_MAX;
  uint32_t largest = 0;
  uint32_t previous = 0;
  bool sorted = true;
  uint8_t* valid = nullptr;

  void operator()(uint64_t lane, uint32_t value, uint8_t is_valid) noexcept {
    valid[lane] = is_valid;
    smallest = std::min(smallest, is_valid != 0 ? value : UINT32_MAX);
    largest = std::max(largest, is_valid != 0 ? value : 0u);
    sorted = sorted && value >= previous;
    previous = value;
  }
};

// Offsets gathered into For cells. A chunk of compact references that all name rows of a null-free
// source has its lanes collected first and their range found by the encoder in passes of its own,
// which run as vector code; any other chunk's range is worked out while it is read and its null
// lanes take the smallest valid offset, so the encoder packs the lanes without testing the mask.
BlockVector<CellRef> gather_offset_ints(const GatherOffsetInts& ints, const RowRefs& refs) {
  const uint64_t count = refs.count();
  BlockVector<CellRef> cells;
  cells.reserve((count + BLOCK_LANES - 1) / BLOCK_LANES);
  if (count == 0) return cells;
  if (ints.validity.size() != ints.offsets.size()) stop_assert_eq(ints.validity.size(), ints.offsets.size());
  ChunkScratch<uint32_t> scratch;
  BlockVector<uint8_t> valid(BLOCK_LANES);
  BlockVector<int64_t> widened;
  for (uint64_t first = 0; first < count; first += BLOCK_LANES) {
    const uint64_t n = std::min(BLOCK_LANES, count - first);
    const std::span<const uint32_t> lanes(scratch.lanes.data(), n);
    if (refs.mode == RowRefMode::Compact && ints.all_valid &&
        largest_u32_lane(refs.compact.subspan(first, n)) < std::min<uint64_t>(GATHER_ABSENT_ROW, ints.offsets.size())) {
      const bool has_nulls = collect_chunk<uint32_t>(ints.offsets, ints.validity, ints.all_valid, refs, first, n, scratch);
      TARVIK_ASSERT(!has_nulls);
      cells.push_back(encode_for_from_u32(ints.kind, ints.base, lanes));
      continue;
    }
    OffsetLanes seen;
    seen.valid = valid.data();
    const bool has_nulls = collect_chunk<uint32_t>(ints.offsets, ints.validity, ints.all_valid, refs, first, n,
                                                   scratch, seen);
    if (!has_nulls) {
      cells.push_back(encode_for_from_u32_in_range(ints.kind, ints.base, lanes,
                                                   OffsetRange{seen.smallest, seen.largest, seen.sorted}, std::nullopt));
      continue;
    }
    const BlockMask mask = std::span<const uint8_t>(scratch.mask);
    if (seen.smallest <= seen.largest) {
      uint32_t* filled = scratch.lanes.data();
      for (uint64_t lane = 0; lane < n; ++lane) filled[lane] = valid[lane] != 0 ? filled[lane] : seen.smallest;
      cells.push_back(encode_for_from_u32_in_range(ints.kind, ints.base, lanes,
                                                   OffsetRange{seen.smallest, seen.largest, false}, mask));
      continue;
    }
    // No lane is valid. Valid offsets lie within the span, so base + offset does not overflow; a
    // null lane's offset is 0.
    widened.resize(n);
    for (size_t lane = 0; lane < n; ++lane) widened[lane] = ints.base + int64_t{lanes[lane]};
    cells.push_back(with_kind(encode_int_block(widened, mask), ints.kind));
  }
  return cells;
}

}  // namespace

Kind gather_source_kind(const GatherSource& source) {
  return std::visit(Overloaded{[](const GatherInts& ints) { return ints.kind; },
                               [](const GatherOffsetInts& ints) { return ints.kind; },
                               [](const GatherFloats&) { return Kind::Float; },
                               [](const GatherBools&) { return Kind::Bool; },
                               [](const auto&) { return Kind::Str; }},
                    source);
}

uint64_t gather_source_rows(const GatherSource& source) {
  return std::visit(Overloaded{[](const GatherInts& ints) -> uint64_t { return ints.values.size(); },
                               [](const GatherOffsetInts& ints) -> uint64_t { return ints.offsets.size(); },
                               [](const GatherFloats& floats) -> uint64_t { return floats.values.size(); },
                               [](const GatherBools& bools) -> uint64_t { return bools.values.size(); },
                               [](const GatherDictCodes& dict) -> uint64_t { return dict.codes.size(); },
                               [](const GatherShortStrs& words) -> uint64_t { return words.words.size(); },
                               [](const GatherViewStrs& views) -> uint64_t { return views.views.rows(); }},
                    source);
}

BlockVector<CellRef> gather_column_by_refs(const GatherSource& source, const RowRefs& refs) {
  return std::visit(
      Overloaded{
          [&](const GatherInts& ints) {
            return gather_lanes<int64_t>(ints.values, ints.validity, ints.all_valid, refs,
                                         [&](std::span<const int64_t> lanes, BlockMask mask) {
                                           return with_kind(encode_int_block(lanes, mask), ints.kind);
                                         });
          },
          [&](const GatherOffsetInts& ints) { return gather_offset_ints(ints, refs); },
          [&](const GatherFloats& floats) {
            return gather_lanes<double>(floats.values, floats.validity, floats.all_valid, refs, FloatLanesInCells{});
          },
          [&](const GatherBools& bools) {
            return gather_lanes<uint8_t>(bools.values, bools.validity, false, refs,
                                         [](std::span<const uint8_t> lanes, BlockMask mask) {
                                           return encode_bool_block(lanes, mask);
                                         });
          },
          [&](const GatherDictCodes& dict) {
            return gather_lanes<uint32_t>(dict.codes, dict.validity, dict.all_valid, refs,
                                          [&](std::span<const uint32_t> codes, BlockMask mask) {
                                            CellRef cell = encode_str_global_dict(codes, mask, dict.dictionary->lanes);
                                            require_unique(cell.get());
                                            set_inline_child(cell.get(), retain_cell(dict.dictionary.get()));
                                            return cell;
                                          });
          },
          [&](const GatherShortStrs& words) {
            return gather_lanes<uint64_t>(words.words, words.validity, words.all_valid, refs, Sym8LanesInCells{});
          },
          [&](const GatherViewStrs& strs) {
            return gather_lanes<StrView>(strs.views.views, strs.views.validity, strs.all_valid, refs,
                                         [](std::span<const StrView> views, BlockMask mask) {
                                           return encode_str_block_of_views(views, mask);
                                         });
          }},
      source);
}

std::optional<BlockVector<CellRef>> slice_aligned_blocks(const Cell* column, uint64_t start, uint64_t end,
                                                         std::optional<bool> standard) {
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(column->encoding));
  BlockVector<CellRef> blocks;
  if (encoding != Encoding::Directory) {
    if (start != 0 || end != column->lanes || column->lanes > BLOCK_LANES) return std::nullopt;
    blocks.push_back(CellRef::share(const_cast<Cell*>(column)));
    return blocks;
  }
  if (start % BLOCK_LANES != 0) return std::nullopt;
  if (!(standard ? *standard : directory_is_standard(column))) return std::nullopt;
  const std::span<Cell* const> children = directory_children(column);
  uint64_t end_block = children.size();
  if (end != column->lanes) {
    if (end % BLOCK_LANES != 0) return std::nullopt;
    end_block = end / BLOCK_LANES;
  }
  const uint64_t start_block = start / BLOCK_LANES;
  if (start_block > end_block || end_block > children.size()) return std::nullopt;
  blocks.reserve(end_block - start_block);
  for (uint64_t child = start_block; child < end_block; ++child) blocks.push_back(CellRef::share(children[child]));
  return blocks;
}

// --- Flattening integers --------------------------------------------------------------------------------

namespace {

// A flattening task's own minimum, maximum and all-valid flag, stored once at its end under the
// slot's lock; a stop of the task is kept here and raised by the caller in task order.
struct FlattenSlot {
  PoisonMutex lock{"flatten result slot"};
  int64_t minimum = INT64_MAX;
  int64_t maximum = INT64_MIN;
  bool all_valid = true;
  std::exception_ptr stopped;
};

// The range of the valid rows of a flat run, folded into the running values.
void fold_range(const int64_t* values, const uint8_t* validity, uint64_t n, int64_t& minimum, int64_t& maximum,
                bool& all_valid) {
  int64_t low = minimum;
  int64_t high = maximum;
  uint8_t every = 1;
  for (uint64_t row = 0; row < n; ++row) {
    const uint8_t valid = validity[row] != 0 ? 1 : 0;
    every &= valid;
    if (valid) {
      low = std::min(low, values[row]);
      high = std::max(high, values[row]);
    }
  }
  minimum = low;
  maximum = high;
  all_valid = all_valid && every == 1;
}

// Fills the rows of blocks [first, last) into the shared buffers and stores the task's range.
void flatten_int_blocks_task(const BlockPieces& blocks, uint64_t first, uint64_t last, int64_t* values,
                             uint8_t* validity, FlattenSlot& slot) {
  int64_t minimum = INT64_MAX;
  int64_t maximum = INT64_MIN;
  bool all_valid = true;
  for (uint64_t index = first; index < last; ++index) {
    const Block& block = blocks[index];
    int64_t* out_values = values + block.row_offset;
    uint8_t* out_validity = validity + block.row_offset;
    switch (block.tag) {
      case BlockTag::Cell: {
        const FlatInts flat = flatten_vector_ints(block.cell());
        if (flat.values.size() != block.lanes) stop_assert_eq(flat.values.size(), block.lanes);
        std::memcpy(out_values, flat.values.data(), block.lanes * sizeof(int64_t));
        std::memcpy(out_validity, flat.validity.data(), block.lanes);
        fold_range(out_values, out_validity, block.lanes, minimum, maximum, all_valid);
        break;
      }
      case BlockTag::IntConstant:
        std::fill_n(out_values, block.lanes, block.int_value());
        std::fill_n(out_validity, block.lanes, uint8_t{1});
        minimum = std::min(minimum, block.int_value());
        maximum = std::max(maximum, block.int_value());
        break;
      case BlockTag::Null:
        std::fill_n(out_values, block.lanes, int64_t{0});
        std::fill_n(out_validity, block.lanes, uint8_t{0});
        all_valid = false;
        break;
      default: stop_unreachable(PLAIN_LEAVES_CHECKED);
    }
  }
  PoisonMutex::Guard guard = slot.lock.lock();
  slot.minimum = minimum;
  slot.maximum = maximum;
  slot.all_valid = all_valid;
}

bool needs_one_pass(const Block& block) {
  switch (block.tag) {
    case BlockTag::FloatConstant:
    case BlockTag::BoolConstant:
    case BlockTag::StrConstant:
    case BlockTag::SequencePiece: return true;
    default: return false;
  }
}

}  // namespace

uint64_t flatten_int_task_count(const BlockPieces& blocks, uint64_t rows, uint64_t workers) {
  if (std::any_of(blocks.begin(), blocks.end(), needs_one_pass)) return 0;
  if (rows < FLATTEN_INT_PARALLEL_MIN_ROWS || workers < 2) return 1;
  return std::min<uint64_t>(std::max<uint64_t>(blocks.size(), 1), workers);
}

FlatIntsRange flatten_int_column_parallel(const Cell* column) {
  FlatIntsRange out;
  const uint64_t rows = column->lanes;
  if (rows == 0) return out;
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  // Pool tasks, not threads: the pool itself never runs more threads than there are cores.
  const uint64_t tasks = flatten_int_task_count(blocks, rows, effective_worker_count());
  if (tasks == 0) {
    FlatInts flat = flatten_vector_ints(column);
    const uint64_t n = std::min(flat.values.size(), flat.validity.size());
    fold_range(flat.values.data(), flat.validity.data(), n, out.minimum, out.maximum, out.all_valid);
    out.values = std::move(flat.values);
    out.validity = std::move(flat.validity);
    return out;
  }
  out.values.resize(rows);
  out.validity.resize(rows);
  const BlockVector<uint64_t> run_sizes = split_evenly(blocks.size(), tasks);
  BlockVector<uint64_t> run_starts(run_sizes.size() + 1, 0);
  for (size_t run = 0; run < run_sizes.size(); ++run) run_starts[run + 1] = run_starts[run] + run_sizes[run];
  BlockVector<FlattenSlot> slots(run_sizes.size());
  auto task = [&](uint64_t index) {
    try {
      flatten_int_blocks_task(blocks, run_starts[index], run_starts[index + 1], out.values.data(),
                              out.validity.data(), slots[index]);
    } catch (...) {
      slots[index].stopped = std::current_exception();
    }
  };
  if (slots.size() == 1) {
    task(0);
  } else {
    run_pool_tasks(slots.size(), task);
  }
  for (FlattenSlot& slot : slots) {
    if (slot.stopped) std::rethrow_exception(slot.stopped);
    if (slot.lock.poisoned()) stop(std::string(POISONED_LOCK) + "flatten result slot");
    out.minimum = std::min(out.minimum, slot.minimum);
    out.maximum = std::max(out.maximum, slot.maximum);
    out.all_valid = out.all_valid && slot.all_valid;
  }
  return out;
}

// --- Interning strings ------------------------------------------------------------------------------------

StrRunDict intern_str_run_task(const StrViews& views, RowRange run) {
  if (run.end > views.rows() || run.start > run.end) stop_slice_end(run.end, views.rows());
  StrRunDict out;
  out.codes.reserve(run.end - run.start);
  StrCodeTable table;
  const auto text_of = [&out](uint32_t code) { return out.text(code); };
  // Rows go in batches: every row's slot is asked for before the first is probed, so that the
  // table's cache misses overlap instead of following one another.
  constexpr uint64_t BATCH = 16;
  std::array<std::string_view, BATCH> texts;
  std::array<uint32_t, BATCH> tags;
  for (uint64_t first = run.start; first < run.end; first += BATCH) {
    const uint64_t n = std::min(BATCH, run.end - first);
    for (uint64_t lane = 0; lane < n; ++lane) {
      const uint64_t row = first + lane;
      const std::optional<std::string_view> text = views.validity[row] == 1 ? views.views[row].text() : std::nullopt;
      if (!text) stop(DICTABLE_NO_NULLS);
      texts[lane] = *text;
      tags[lane] = StrCodeTable::tag_of(*text);
      table.prefetch(tags[lane]);
    }
    for (uint64_t lane = 0; lane < n; ++lane) {
      bool added = false;
      const uint32_t code = table.find_or_add_tagged(texts[lane], tags[lane], text_of, added);
      if (added) {
        out.bytes.insert(out.bytes.end(), texts[lane].begin(), texts[lane].end());
        out.ends.push_back(out.bytes.size());
        out.tags.push_back(tags[lane]);
      }
      out.codes.push_back(code);
    }
  }
  return out;
}

namespace {

// The share of the merge that a string of this tag falls in, of `shares`.
uint64_t merge_share(uint32_t tag, uint64_t shares) { return (uint64_t{tag} * shares) >> 32; }

// A run and a local code in one word, the run in the high half.
uint64_t run_entry(uint64_t run, uint64_t local) { return (run << 32) | local; }

// What one share of the merge finds: the first appearance of each of its strings, in visit order.
struct MergeShare {
  BlockVector<uint64_t> firsts;  // run_entry of each string's first appearance
};

}  // namespace

BlockVector<BlockVector<uint32_t>> merge_run_dicts(std::span<const StrRunDict> runs, StrBuilder& builder,
                                                   uint64_t workers) {
  const uint64_t shares = std::max<uint64_t>(1, workers);
  // Per run and local code: whether it is its string's first appearance, and which entry of its
  // share's first appearances it refers to. Shares write disjoint entries.
  BlockVector<BlockVector<uint8_t>> first(runs.size());
  BlockVector<BlockVector<uint32_t>> entry(runs.size());
  for (size_t run = 0; run < runs.size(); ++run) {
    if (runs[run].tags.size() != runs[run].distinct()) stop_assert_eq(runs[run].tags.size(), runs[run].distinct());
    first[run].assign(runs[run].distinct(), 0);
    entry[run].resize(runs[run].distinct());
  }
  BlockVector<uint64_t> share_ids(shares);
  for (uint64_t share = 0; share < shares; ++share) share_ids[share] = share;
  const BlockVector<MergeShare> found = scoped_map(std::move(share_ids), workers, [&](uint64_t share) {
    MergeShare out;
    StrCodeTable table;
    BlockVector<std::string_view> texts;
    const auto text_of = [&texts](uint32_t code) { return texts[code]; };
    for (size_t run = 0; run < runs.size(); ++run) {
      const StrRunDict& dict = runs[run];
      for (uint64_t local = 0; local < dict.distinct(); ++local) {
        const uint32_t tag = dict.tags[local];
        if (merge_share(tag, shares) != share) continue;
        const std::string_view text = dict.text(local);
        bool added = false;
        entry[run][local] = table.find_or_add_tagged(text, tag, text_of, added);
        if (added) {
          texts.push_back(text);
          out.firsts.push_back(run_entry(run, local));
          first[run][local] = 1;
        }
      }
    }
    return out;
  });
  // Global codes of first appearances in visit order; each string's text goes to the builder then.
  BlockVector<BlockVector<uint32_t>> global(runs.size());
  uint64_t next = 0;
  for (size_t run = 0; run < runs.size(); ++run) {
    global[run].resize(runs[run].distinct());
    for (uint64_t local = 0; local < runs[run].distinct(); ++local) {
      if (first[run][local] == 0) continue;
      TARVIK_ASSERT(next < UINT32_MAX);
      global[run][local] = static_cast<uint32_t>(next++);
      const std::string_view text = runs[run].text(local);
      push_str(builder, text.data(), text.size());
    }
  }
  BlockVector<uint64_t> run_ids(runs.size());
  for (uint64_t run = 0; run < runs.size(); ++run) run_ids[run] = run;
  return scoped_map(std::move(run_ids), workers, [&](uint64_t run) {
    BlockVector<uint32_t> remap(runs[run].distinct());
    for (uint64_t local = 0; local < remap.size(); ++local) {
      const MergeShare& share = found[merge_share(runs[run].tags[local], shares)];
      const uint32_t index = entry[run][local];
      if (index >= share.firsts.size()) [[unlikely]] stop_index_out_of_bounds(index, share.firsts.size());
      const uint64_t appearance = share.firsts[index];
      remap[local] = global[appearance >> 32][appearance & UINT32_MAX];
    }
    return remap;
  });
}

BlockVector<uint32_t> remap_run_codes_task(BlockVector<uint32_t> codes, std::span<const uint32_t> remap) {
  for (uint32_t& code : codes) {
    if (code >= remap.size()) [[unlikely]] stop_index_out_of_bounds(code, remap.size());
    code = remap[code];
  }
  return codes;
}

InternedStrs intern_str_views(const StrViews& views, uint64_t workers) {
  const uint64_t rows = views.rows();
  InternedStrs out;
  StrBuilder builder = new_str_builder();
  if (workers < 2 || rows < INTERN_PARALLEL_MIN_ROWS) {
    // One run over every row: its local codes are the global ones.
    StrRunDict whole = intern_str_run_task(views, RowRange{0, rows});
    for (uint64_t code = 0; code < whole.distinct(); ++code) {
      const std::string_view text = whole.text(code);
      push_str(builder, text.data(), text.size());
    }
    out.codes = std::move(whole.codes);
    out.dictionary = build_str_vector(std::move(builder));
    return out;
  }
  BlockVector<RowRange> runs;
  uint64_t start = 0;
  for (const uint64_t size : split_evenly(rows, workers)) {
    runs.push_back(RowRange{start, start + size});
    start += size;
  }
  BlockVector<StrRunDict> locals = run_scoped_chunks_gather_refs_b(std::move(runs), views, workers);
  const BlockVector<BlockVector<uint32_t>> remaps = merge_run_dicts(locals, builder, workers);
  BlockVector<RunRemap> remap_items;
  remap_items.reserve(locals.size());
  for (size_t run = 0; run < locals.size(); ++run) {
    remap_items.push_back(RunRemap{std::move(locals[run].codes), remaps[run]});
  }
  BlockVector<BlockVector<uint32_t>> globals = run_scoped_chunks_gather_refs_a(std::move(remap_items), workers);
  out.codes.reserve(rows);
  for (const BlockVector<uint32_t>& codes : globals) out.codes.insert(out.codes.end(), codes.begin(), codes.end());
  out.dictionary = build_str_vector(std::move(builder));
  return out;
}

// --- Preparing a source ----------------------------------------------------------------------------------

namespace {

// Whether the valid values between minimum and maximum (none when minimum > maximum) fit 32-bit
// offsets. The span in unsigned arithmetic: maximum - minimum of two signed values never overflows it.
bool offset_span_fits(int64_t minimum, int64_t maximum) {
  return minimum <= maximum &&
         static_cast<uint64_t>(maximum) - static_cast<uint64_t>(minimum) <= GATHER_OFFSET_SPAN_MAX;
}

// out.offsets[row] = values[row] - out.base for valid rows and 0 for null ones, out.base and
// out.all_valid already set; the list keeps its room.
void fill_gather_offsets(std::span<const int64_t> values, std::span<const uint8_t> validity, GatherOffsetInts& out) {
  const uint64_t rows = values.size();
  out.offsets.resize(rows);
  uint32_t* offsets = out.offsets.data();
  const auto base = static_cast<uint64_t>(out.base);
  if (out.all_valid) {
    for (uint64_t row = 0; row < rows; ++row) offsets[row] = static_cast<uint32_t>(static_cast<uint64_t>(values[row]) - base);
  } else {
    for (uint64_t row = 0; row < rows; ++row) {
      offsets[row] = validity[row] == 1 ? static_cast<uint32_t>(static_cast<uint64_t>(values[row]) - base) : 0;
    }
  }
}

// Columns of at least this many rows have their offsets written by several pool tasks.
constexpr uint64_t OFFSET_SOURCE_PARALLEL_MIN_ROWS = 65'536;

// The lowest and highest value a block may hold, from a cell's statistics, a constant or a
// sequence piece's ends; none for a null block, a cell with nulls or without statistics, or a
// sequence that wraps.
std::optional<std::pair<int64_t, int64_t>> block_value_bounds(const Block& block) {
  switch (block.tag) {
    case BlockTag::Cell: {
      const Cell* cell = block.cell();
      if ((cell->attrs & HAS_STATS) == 0 || (cell->attrs & HAS_NULLS) != 0) return std::nullopt;
      return std::pair(static_cast<int64_t>(cell->inline_words[2]), static_cast<int64_t>(cell->inline_words[3]));
    }
    case BlockTag::IntConstant: return std::pair(block.int_value(), block.int_value());
    case BlockTag::SequencePiece: {
      int64_t reach = 0;
      int64_t last = 0;
      if (__builtin_mul_overflow(block.step, static_cast<int64_t>(block.lanes - 1), &reach) ||
          __builtin_add_overflow(block.int_value(), reach, &last)) {
        return std::nullopt;
      }
      return std::pair(std::min(block.int_value(), last), std::max(block.int_value(), last));
    }
    default: return std::nullopt;
  }
}

// A column without nulls whose blocks bound their values (block_value_bounds) within an offset
// span, made into offsets block by block, with no 64-bit copy of the whole column: each block's
// values are written as offsets from the lowest bound, then moved down to the lowest value when
// that lies above it. The source is prepare_int_source's, and charges the memory budget as its
// flattening does. None when a block gives no bounds, the bounds span more than offsets hold, or
// a value lies outside its block's bounds.
std::optional<GatherOffsetInts> offset_ints_from_blocks(const Cell* column, const BlockPieces& blocks) {
  int64_t low = INT64_MAX;
  int64_t high = INT64_MIN;
  uint64_t cell_lanes = 0;
  bool one_pass = false;
  for (const Block& block : blocks) {
    const std::optional<std::pair<int64_t, int64_t>> bounds = block_value_bounds(block);
    if (!bounds) return std::nullopt;
    low = std::min(low, bounds->first);
    high = std::max(high, bounds->second);
    one_pass = one_pass || needs_one_pass(block);
    cell_lanes += block.tag == BlockTag::Cell ? block.lanes : 0;
  }
  if (!offset_span_fits(low, high)) return std::nullopt;
  // The flattening charges the cells it decodes one by one, or the whole column it makes in one pass.
  charge_memory_budget(one_pass ? column->lanes : cell_lanes, sizeof(int64_t) + 1);
  GatherOffsetInts out;
  out.kind = column->kind;
  out.offsets.resize(column->lanes);
  uint32_t* offsets = out.offsets.data();
  const auto base = static_cast<uint64_t>(low);
  const uint64_t span = static_cast<uint64_t>(high) - base;
  // Each task writes the offsets of its run of blocks and keeps its smallest one, or UINT64_MAX
  // when a value lies outside its block's bounds. A join's build column of 150,000 rows took about
  // half as long on eight tasks as on two.
  const uint64_t tasks = column->lanes < OFFSET_SOURCE_PARALLEL_MIN_ROWS
                             ? 1
                             : std::min<uint64_t>(blocks.size(), effective_worker_count());
  const BlockVector<uint64_t> run_sizes = split_evenly(blocks.size(), tasks);
  BlockVector<uint64_t> run_starts(run_sizes.size() + 1, 0);
  for (size_t run = 0; run < run_sizes.size(); ++run) run_starts[run + 1] = run_starts[run] + run_sizes[run];
  BlockVector<uint64_t> smallest(run_sizes.size(), UINT32_MAX);
  const auto write_run = [&](uint64_t task) {
    BlockVector<int64_t> values;
    BlockVector<uint8_t> mask;
    uint32_t least = UINT32_MAX;
    for (uint64_t index = run_starts[task]; index < run_starts[task + 1]; ++index) {
      const Block& block = blocks[index];
      uint32_t* run = offsets + block.row_offset;
      const uint64_t lanes = block.lanes;
      if (block.tag == BlockTag::Cell) {
        (void)leaf_into_int(leaf_of(block), lanes, values, mask);
        if (values.size() != lanes) stop_assert_eq(values.size(), lanes);
        uint64_t outside = 0;
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          const uint64_t offset = static_cast<uint64_t>(values[lane]) - base;
          outside |= offset > span ? 1 : 0;
          run[lane] = static_cast<uint32_t>(offset);
        }
        if (outside != 0) {
          smallest[task] = UINT64_MAX;
          return;
        }
      } else {
        // A constant is a sequence of step 0; the bounds keep every value of either within the span.
        const uint64_t step = block.tag == BlockTag::SequencePiece ? static_cast<uint64_t>(block.step) : 0;
        const uint64_t first = block.value - base;
        for (uint64_t lane = 0; lane < lanes; ++lane) run[lane] = static_cast<uint32_t>(first + lane * step);
      }
      for (uint64_t lane = 0; lane < lanes; ++lane) least = std::min(least, run[lane]);
    }
    smallest[task] = least;
  };
  // The pool raises a task's exception again once every task has ended.
  if (tasks == 1) {
    write_run(0);
  } else {
    run_pool_tasks(tasks, write_run);
  }
  if (std::find(smallest.begin(), smallest.end(), UINT64_MAX) != smallest.end()) return std::nullopt;
  const uint64_t least = *std::min_element(smallest.begin(), smallest.end());
  if (least != 0) {
    for (uint32_t& offset : out.offsets) offset -= static_cast<uint32_t>(least);
  }
  out.base = low + static_cast<int64_t>(least);
  out.all_valid = true;
  out.validity.assign(column->lanes, 1);
  return out;
}

GatherSource prepare_int_source(const Cell* column) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  // A column the flattening splits over pool tasks keeps its route.
  if (flatten_int_task_count(blocks, column->lanes, effective_worker_count()) <= 1) {
    std::optional<GatherOffsetInts> offsets = offset_ints_from_blocks(column, blocks);
    if (offsets) return std::move(*offsets);
  }
  FlatIntsRange flat = flatten_int_column_parallel(column);
  const Kind kind = column->kind;
  if (!offset_span_fits(flat.minimum, flat.maximum)) {
    return GatherInts{std::move(flat.values), std::move(flat.validity), flat.all_valid, kind};
  }
  GatherOffsetInts offsets;
  offsets.base = flat.minimum;
  offsets.all_valid = flat.all_valid;
  offsets.kind = kind;
  fill_gather_offsets(flat.values, flat.validity, offsets);
  offsets.validity = std::move(flat.validity);
  return offsets;
}

}  // namespace

bool offset_ints_of_run(std::span<const int64_t> values, GatherOffsetInts& out) {
  if (out.validity.size() != values.size()) stop_assert_eq(out.validity.size(), values.size());
  int64_t minimum = INT64_MAX;
  int64_t maximum = INT64_MIN;
  bool all_valid = true;
  fold_range(values.data(), out.validity.data(), values.size(), minimum, maximum, all_valid);
  if (!offset_span_fits(minimum, maximum)) return false;
  out.base = minimum;
  out.all_valid = all_valid;
  fill_gather_offsets(values, out.validity, out);
  return true;
}

bool views_repeat(const StrViews& views, uint64_t rows_per_string) {
  const uint64_t rows = views.rows();
  const uint64_t sampled = std::min(rows, INTERN_SAMPLE_ROWS);
  if (sampled == 0 || rows_per_string == 0) return false;
  // The sample stops past this many strings: the table never grows on the way.
  StrCodeTable table;
  table.reserve(sampled / rows_per_string + 1);
  BlockVector<std::string_view> texts;
  texts.reserve(sampled / rows_per_string + 1);
  const auto text_of = [&texts](uint32_t code) { return texts[code]; };
  for (uint64_t index = 0; index < sampled; ++index) {
    const uint64_t row = static_cast<uint64_t>((static_cast<unsigned __int128>(index) * rows) / sampled);
    const std::optional<std::string_view> text = views.validity[row] == 1 ? views.views[row].text() : std::nullopt;
    if (!text) continue;
    bool added = false;
    table.find_or_add(*text, text_of, added);
    if (!added) continue;
    texts.push_back(*text);
    if (rows_per_string * texts.size() > sampled) return false;
  }
  return true;
}

namespace {

bool no_nulls(const BlockVector<uint8_t>& validity) {
  return std::find(validity.begin(), validity.end(), 0) == validity.end();
}

GatherSource prepare_str_source(const Cell* column, bool intern) {
  if (std::optional<GlobalDictCodes> shared = extract_global_dict_codes(column)) {
    const bool all_valid = no_nulls(shared->validity);
    return GatherDictCodes{std::move(shared->codes), std::move(shared->validity), std::move(shared->dictionary),
                           all_valid};
  }
  if (std::optional<ShortStrKeys> words = decode_short_str_keys(column)) {
    const bool all_valid = no_nulls(words->validity);
    return GatherShortStrs{std::move(words->words), std::move(words->validity), all_valid};
  }
  if (std::optional<MergedDict> merged = merge_block_dicts(column, effective_worker_count())) {
    const bool all_valid = no_nulls(merged->validity);
    return GatherDictCodes{std::move(merged->codes), std::move(merged->validity), std::move(merged->dictionary),
                           all_valid};
  }
  // A whole column's source holds back every output range until it is built.
  StrViews views = intern ? build_stored_views_parallel(column) : build_str_views_parallel(column);
  const uint64_t rows = views.rows();
  const bool any_null = !no_nulls(views.validity);
  if (!intern || rows == 0 || rows > UINT32_MAX || any_null || !views_repeat(views, INTERN_ROWS_PER_STRING)) {
    return GatherViewStrs{std::move(views), !any_null};
  }
  InternedStrs interned = intern_str_views(views, workers_within_cores(effective_worker_count()));
  return GatherDictCodes{std::move(interned.codes), BlockVector<uint8_t>(rows, 1), std::move(interned.dictionary), true};
}

GatherSource prepare_source(const Cell* column, bool intern) {
  switch (kind_from_byte(static_cast<uint8_t>(column->kind))) {
    case Kind::Bool: {
      FlatBools flat = flatten_vector_bools(column);
      return GatherBools{std::move(flat.values), std::move(flat.validity)};
    }
    case Kind::Float: {
      FlatFloats flat = flatten_vector_floats(column);
      const bool all_valid = std::find(flat.validity.begin(), flat.validity.end(), 0) == flat.validity.end();
      return GatherFloats{std::move(flat.values), std::move(flat.validity), all_valid};
    }
    case Kind::Str: return prepare_str_source(column, intern);
    case Kind::Table: stop_unreachable(TABLE_COLUMN_REJECTED);
    default: return prepare_int_source(column);
  }
}

}  // namespace

GatherSource prepare_gather_source(const Cell* column) { return prepare_source(column, true); }

GatherSource prepare_local_gather_source(const Cell* column) { return prepare_source(column, false); }

CellRef column_blocks_covering(const Cell* column, std::span<const uint64_t> starts, RowRange rows, uint64_t& first) {
  first = 0;
  if (rows.start >= rows.end || rows.end > column->lanes) stop_slice_end(rows.end, column->lanes);
  if (encoding_from_byte(static_cast<uint8_t>(column->encoding)) != Encoding::Directory) {
    return CellRef::share(const_cast<Cell*>(column));
  }
  const std::span<Cell* const> children = directory_children(column);
  if (starts.size() != children.size() + 1) stop_assert_eq(starts.size(), children.size() + 1);
  // The children whose first rows lie in (start - their lanes, end): the last starting at or
  // before `start`, up to the last starting before `end`.
  const auto from = std::upper_bound(starts.begin(), starts.end() - 1, rows.start) - 1;
  const auto to = std::lower_bound(from, starts.end() - 1, rows.end);
  const auto child = static_cast<size_t>(from - starts.begin());
  const auto end = static_cast<size_t>(to - starts.begin());
  first = *from;
  if (end - child == 1) return CellRef::share(children[child]);
  bool has_nulls = false;
  for (size_t index = child; index < end; ++index) {
    has_nulls = has_nulls || (children[index]->attrs & HAS_NULLS) != 0;
    retain_cell(children[index]);
  }
  return CellRef::adopt(make_directory(kind_from_byte(static_cast<uint8_t>(column->kind)),
                                       children.subspan(child, end - child), starts[end] - first, has_nulls));
}

const GatherSource& GatherSourceOnce::get(const Cell* column) {
  if (!ready_.load(std::memory_order_acquire)) {
    // The lock is held while the source is built, so later callers wait for it; a throwing build
    // releases the lock with nothing stored.
    std::lock_guard<std::mutex> guard(lock_);
    build_locked(column);
  }
  return *source_;
}

const GatherSource* GatherSourceOnce::try_get(const Cell* column) {
  if (!ready_.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return nullptr;
    build_locked(column);
  }
  return &*source_;
}

void GatherSourceOnce::build_locked(const Cell* column) {
  if (source_) return;
  source_.emplace(prepare_gather_source(column));
  ready_.store(true, std::memory_order_release);
}

// --- Parallel gather of join output -----------------------------------------------------------------

KernelResult<PreparedColumn> prepare_gather_column(const JoinRowRefs& refs, const Cell* column, GatherSide side) {
  if (kind_from_byte(static_cast<uint8_t>(column->kind)) == Kind::Table) return KernelError::type();
  PreparedColumn prepared{prepare_gather_source(column), side};
  const uint64_t lanes = column->lanes;
  if (side == GatherSide::Right) {
    for (const OptRowId& entry : refs.right) {
      if (entry.present() && entry.row >= lanes) return KernelError::shape();
    }
  } else {
    for (const uint64_t row : refs.left) {
      if (row >= lanes) return KernelError::shape();
    }
  }
  return prepared;
}

BlockVector<BlockVector<CellRef>> gather_chunk_task(std::span<const PreparedColumn> columns, const JoinRowRefs& refs,
                                                    RowRange range) {
  BlockVector<BlockVector<CellRef>> chunks;
  chunks.reserve(columns.size());
  for (const PreparedColumn& column : columns) {
    RowRefs picked;
    if (column.side == GatherSide::Left) {
      if (range.end > refs.left.size()) stop_slice_end(range.end, refs.left.size());
      picked = RowRefs::of_plain(refs.left.subspan(range.start, range.end - range.start));
    } else {
      if (range.end > refs.right.size()) stop_slice_end(range.end, refs.right.size());
      picked = RowRefs::of_optional(refs.right.subspan(range.start, range.end - range.start));
    }
    chunks.push_back(gather_column_by_refs(column.source, picked));
  }
  return chunks;
}

namespace {

// Left ids 0, 1, ..., n - 1 over left columns of exactly n lanes: those columns come out as they are.
bool left_passes_through(std::span<const GatherColumnSpec> columns, std::span<const uint64_t> left) {
  bool any_left = false;
  for (const GatherColumnSpec& spec : columns) {
    if (spec.side != GatherSide::Left) continue;
    any_left = true;
    if (spec.column->lanes != left.size()) return false;
  }
  if (!any_left) return false;
  for (uint64_t row = 0; row < left.size(); ++row) {
    if (left[row] != row) return false;
  }
  return true;
}

}  // namespace

KernelResult<BlockVector<CellRef>> gather_columns_parallel(std::span<const GatherColumnSpec> columns,
                                                           std::span<const uint64_t> left,
                                                           std::span<const OptRowId> right, uint64_t workers) {
  const bool any_left = std::any_of(columns.begin(), columns.end(),
                                    [](const GatherColumnSpec& spec) { return spec.side == GatherSide::Left; });
  const uint64_t rows = any_left ? left.size() : right.size();
  BlockVector<CellRef> out;
  out.reserve(columns.size());
  if (rows == 0) {
    for (const GatherColumnSpec& spec : columns) {
      out.push_back(CellRef::adopt(alloc_cell(kind_from_byte(static_cast<uint8_t>(spec.column->kind)), Encoding::Plain, 0)));
    }
    return out;
  }

  if (left_passes_through(columns, left)) {
    BlockVector<GatherColumnSpec> right_specs;
    for (const GatherColumnSpec& spec : columns) {
      if (spec.side == GatherSide::Right) right_specs.push_back(spec);
    }
    BlockVector<CellRef> gathered_right;
    if (!right_specs.empty()) {
      KernelResult<BlockVector<CellRef>> gathered = gather_columns_parallel(right_specs, {}, right, workers);
      if (!gathered) return std::move(gathered).error();
      gathered_right = std::move(gathered).value();
    }
    size_t next_right = 0;
    for (const GatherColumnSpec& spec : columns) {
      out.push_back(spec.side == GatherSide::Left ? spec.column : std::move(gathered_right[next_right++]));
    }
    return out;
  }

  workers = workers_within_cores(std::max<uint64_t>(workers, 1));
  const JoinRowRefs refs{left, right};
  KernelResult<BlockVector<PreparedColumn>> prepared = run_scoped_chunks_gather_a(columns, refs, workers);
  if (!prepared) return std::move(prepared).error();
  const BlockVector<PreparedColumn>& sources = prepared.value();

  BlockVector<RowRange> ranges;
  ranges.reserve((rows + GATHER_RANGE_ROWS - 1) / GATHER_RANGE_ROWS);
  for (uint64_t start = 0; start < rows; start += GATHER_RANGE_ROWS) {
    ranges.push_back(RowRange{start, std::min(rows, start + GATHER_RANGE_ROWS)});
  }
  KernelResult<BlockVector<BlockVector<BlockVector<CellRef>>>> gathered =
      run_scoped_chunks_gather_b(std::move(ranges), sources, refs, workers);
  if (!gathered) return std::move(gathered).error();
  BlockVector<BlockVector<BlockVector<CellRef>>>& per_range = gathered.value();

  for (size_t column = 0; column < sources.size(); ++column) {
    BlockVector<Cell*> children;
    children.reserve((rows + BLOCK_LANES - 1) / BLOCK_LANES);
    bool has_nulls = false;
    for (BlockVector<BlockVector<CellRef>>& range : per_range) {
      for (CellRef& chunk : range[column]) {
        has_nulls = has_nulls || (chunk->attrs & HAS_NULLS) != 0;
        children.push_back(chunk.detach());
      }
    }
    if (children.size() == 1) {
      out.push_back(CellRef::adopt(children[0]));
    } else {
      out.push_back(CellRef::adopt(make_directory(gather_source_kind(sources[column].source), children, rows, has_nulls)));
    }
  }
  return out;
}

}  // namespace tarvik
