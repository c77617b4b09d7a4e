#include "exec/join/join_spill.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <type_traits>

#include "budget.h"
#include "column_cache.h"
#include "exec/join/join_table.h"
#include "exec/join/partitioned.h"
#include "exec/join/probe_driver.h"
#include "exec/join/single_key.h"
#include "flatten.h"
#include "io/native.h"
#include "block_list.h"
#include "io/native_write.h"
#include "kernels/agg.h"
#include "kernels/align.h"
#include "kernels/table.h"
#include "builder.h"
#include "blocks.h"
#include "scratch.h"
#include "encode.h"
#include "encode_str.h"
#include "kernels/gather.h"
#include "kernels/gather_rising.h"
#include "kernels/take.h"
#include "keyed_hash.h"
#include "keyhash.h"
#include "exec/parallel.h"
#include "runtime.h"
#include "spill.h"
#include "strleaf.h"
#include "mask.h"
#include "uninit_alloc.h"

namespace tarvik {
namespace {

constexpr const char* IDX_COLUMN = "idx";
constexpr const char* MISSING_IDX = "join spill missing idx";
constexpr const char* SPILL_RUN_CORRUPT = "spill run corrupt";
// The row-number columns of a partition pair's key sides (lengthened while a key has the name).
constexpr const char* LEFT_ROW_COLUMN = "left row";
constexpr const char* RIGHT_ROW_COLUMN = "right row";
// The byte that closes a string in the partition hash stream.
constexpr char KEY_STR_END = static_cast<char>(0xFF);

void append_word(std::string& out, uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, sizeof word);
  out.append(bytes, sizeof bytes);
}

Result<JoinOutput> join_taken(const JoinSide& left, std::span<const uint64_t> left_rows, const JoinSide& right,
                              std::span<const uint64_t> right_rows, const NamePairs& keys, JoinKind kind,
                              QueryContext& ctx) {
  KernelResult<std::vector<CellRef>> left_part = take_rows_of_columns(left.columns, left_rows);
  if (!left_part) return EngineError(left_part.error());
  KernelResult<std::vector<CellRef>> right_part = take_rows_of_columns(right.columns, right_rows);
  if (!right_part) return EngineError(right_part.error());
  return join_in_memory(JoinSide{*left_part, left.names}, JoinSide{*right_part, right.names}, keys, kind,
                        std::nullopt, ctx);
}

// A list whose entries are each written before they are read, so that sizing it clears nothing.
template <class T>
using FilledLater = std::vector<T, LeftUninitialized<BlockAllocator, T>>;

// Whether a block of the column can hold a null: a null piece, or a cell or string constant with
// a validity mask, as the leaf visitors see them.
bool blocks_may_hold_nulls(const BlockPieces& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [](const Block& block) {
    if (block.tag == BlockTag::Null) return true;
    return (block.tag == BlockTag::Cell || block.tag == BlockTag::StrConstant) && cell_mask(block.cell()) != nullptr;
  });
}

// One partition's values and validity bytes (1 valid) of an Int key column, in the order of the
// partition's rows, the values of null rows unspecified, and no validity bytes at all for a column
// whose blocks hold no null: kept while the side is partitioned, so that a partition pair reads its
// keys in sequence rather than picking them out of the whole column.
struct FlatKey {
  FilledLater<int64_t> values;
  FilledLater<uint8_t> validity;
  bool all_valid = true;
};

// One partition's kept keys, read as `values` and `validity`: held in the partition's room of its
// side's shared lists while they fit it, else moved to lists of its own. Key is int64_t, the
// values as they are, or uint32_t, their low 32 bits, for keys whose range over both sides of the
// join fits 32 bits: values within such a range that agree in those bits are equal, and the lists
// take half the room.
template <class Key>
struct KeptKey {
  std::span<const Key> values;
  std::span<const uint8_t> validity;
  bool all_valid = true;
  Key* room_values = nullptr;
  uint8_t* room_validity = nullptr;
  uint64_t room = 0;
  FilledLater<Key> own_values;
  FilledLater<uint8_t> own_validity;

  void append(std::span<const int64_t> more_values, std::span<const uint8_t> more_validity) {
    const uint64_t size = values.size();
    const uint64_t added = more_values.size();
    const auto narrowed = [](int64_t value) { return static_cast<Key>(value); };
    if (room_values != nullptr && size + added <= room) {
      std::transform(more_values.begin(), more_values.end(), room_values + size, narrowed);
      values = std::span<const Key>(room_values, size + added);
      if (!more_validity.empty()) {
        std::copy(more_validity.begin(), more_validity.end(), room_validity + size);
        validity = std::span<const uint8_t>(room_validity, size + added);
      }
      return;
    }
    if (room_values != nullptr) {
      own_values.assign(values.begin(), values.end());
      own_validity.assign(validity.begin(), validity.end());
      room_values = nullptr;
      room_validity = nullptr;
    }
    own_values.resize(own_values.size() + added);
    std::transform(more_values.begin(), more_values.end(), own_values.end() - static_cast<std::ptrdiff_t>(added), narrowed);
    own_validity.insert(own_validity.end(), more_validity.begin(), more_validity.end());
    values = own_values;
    validity = own_validity;
  }
};

// A side's kept keys: the shared lists, which from a few MiB on take huge pages and so fault a few
// times rather than once per page, and each partition's keys. The room each partition's keys take
// is charged against the budget until its pair has been joined, when they are given back, so that
// the states charged beside them see it; the join itself goes on whatever the answer, as it would
// without the keys, whose route it only speeds.
template <class Key>
struct PartitionKeys {
  FilledLater<Key> values;
  FilledLater<uint8_t> validity;  // none when the key column holds no null
  bool nulls = true;
  std::array<KeptKey<Key>, JOIN_SPILL_PARTITIONS> parts;
  // Where each partition's room lies in the shared lists, and how many keys it holds.
  std::array<uint64_t, JOIN_SPILL_PARTITIONS> room_at{};
  std::array<uint64_t, JOIN_SPILL_PARTITIONS> room_keys{};
  std::array<bool, JOIN_SPILL_PARTITIONS> released{};
  std::array<StateCharge, JOIN_SPILL_PARTITIONS> charges;

  // The bytes a partition's keys hold: its room in the shared lists and its lists of their own.
  uint64_t bytes_of(uint64_t partition) const noexcept {
    if (released[partition]) return 0;
    const KeptKey<Key>& kept = parts[partition];
    return room_keys[partition] * (sizeof(Key) + (nulls ? 1 : 0)) + kept.own_values.capacity() * sizeof(Key) +
           kept.own_validity.capacity();
  }

  void charge_lists() {
    for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
      charges[partition].record(bytes_of(partition));
    }
  }

  // Gives back a partition's keys once its pair is joined, as nothing reads them again: its lists
  // of their own, and the pages that lie wholly in its room of the shared lists. Partitions are
  // released on several threads at once, each its own.
  void release(uint64_t partition) {
    KeptKey<Key>& kept = parts[partition];
    kept.values = {};
    kept.validity = {};
    kept.own_values = FilledLater<Key>();
    kept.own_validity = FilledLater<uint8_t>();
    if (values.capacity() * sizeof(Key) >= LARGE_ARRAY_MIN) {
      release_large_array_pages(values.data() + room_at[partition], room_keys[partition] * sizeof(Key));
    }
    if (validity.capacity() >= LARGE_ARRAY_MIN) {
      release_large_array_pages(validity.data() + room_at[partition], room_keys[partition]);
    }
    released[partition] = true;
    charges[partition].record(0);
  }
};

// How the blocks of a row-number column are encoded: plainly, for a join that reads them at once,
// or as deltas, for a partition table, whose ascending numbers a writer would otherwise try every
// encoding on.
enum class RowBlocks : uint8_t { Plain, Delta };

// Appends one block (at most BLOCK_LANES) of row numbers to the list.
void push_row_block(BlockList& list, std::span<const uint64_t> rows, RowBlocks blocks) {
  // Row numbers stay below 2^63, so their words read as the same signed values.
  const std::span<const int64_t> lanes(reinterpret_cast<const int64_t*>(rows.data()), rows.size());
  CellRef delta = blocks == RowBlocks::Delta ? encode_int_delta(lanes, std::nullopt) : CellRef();
  if (delta) {
    push_block_cell(list, std::move(delta));
  } else {
    encode_int_lanes(list, lanes, std::nullopt);
  }
}

// An Int column of the row numbers, BLOCK_LANES of them per block.
CellRef int_column_of_rows(std::span<const uint64_t> rows, RowBlocks blocks) {
  BlockList list;
  for (uint64_t start = 0; start < rows.size(); start += BLOCK_LANES) {
    push_row_block(list, rows.subspan(start, std::min<uint64_t>(BLOCK_LANES, rows.size() - start)), blocks);
  }
  return finish_block_list(list);
}

// The key columns of one side (each position once) taken at `rows`, and a last Int column of the
// rows' numbers in the input, named apart from every key.
struct KeySide {
  std::vector<CellRef> columns;
  std::vector<std::string> names;

  JoinSide side() const { return JoinSide{columns, names}; }
};

// The gather sources of one side's Int key columns, made once (none for the other kinds, and for
// the columns that are no key), so that every partition pair gathers its rows from them rather than
// decoding again each block its rows touch.
using KeySources = std::vector<std::optional<GatherSource>>;

KeySources int_key_sources(const JoinSide& input, std::span<const size_t> key_indices) {
  KeySources sources(input.columns.size());
  for (const size_t index : key_indices) {
    if (!sources[index] && input.columns[index]->kind == Kind::Int) {
      sources[index] = prepare_gather_source(input.columns[index].get());
    }
  }
  return sources;
}

KernelResult<KeySide> take_key_side(const JoinSide& input, const KeySources& sources, std::span<const size_t> key_indices,
                                    std::span<const uint64_t> rows, std::string row_name) {
  KeySide out;
  for (const size_t index : key_indices) {
    if (std::find(out.names.begin(), out.names.end(), input.names[index]) != out.names.end()) continue;
    if (sources[index]) {
      out.columns.push_back(column_from_pieces(Kind::Int, gather_column_by_refs(*sources[index], RowRefs::of_plain(rows)),
                                               rows.size()));
    } else {
      KernelResult<CellRef> taken = take_rows(input.columns[index].get(), rows);
      if (!taken) return std::move(taken).error();
      out.columns.push_back(std::move(taken).value());
    }
    out.names.push_back(input.names[index]);
  }
  while (std::find(out.names.begin(), out.names.end(), row_name) != out.names.end()) row_name.push_back('_');
  out.columns.push_back(int_column_of_rows(rows, RowBlocks::Plain));
  out.names.push_back(std::move(row_name));
  return out;
}

// The pairs of one partition pair: left row numbers and, for inner and left joins, right ones, the
// unmatched left row of a left join holding ABSENT. Row is uint32_t while both inputs have fewer
// rows than that holds, so that a pair takes 8 bytes, else uint64_t. The pairs lie in lists of
// their own, or in a room given them in the join's shared lists (PairRooms) while they fit it;
// lefts() and rights() read them wherever they are.
template <class Row>
struct PairLists {
  static constexpr Row ABSENT = std::numeric_limits<Row>::max();
  BlockVector<Row> left;
  BlockVector<Row> right;
  Row* room_left = nullptr;
  Row* room_right = nullptr;
  uint64_t room = 0;
  uint64_t in_room = 0;
  // Every left row of the partition has exactly one pair, in the order of its rows, as a probe of
  // the left rows finds where each meets one right row at most (or keeps its unmatched row).
  bool one_each = false;
  // The partition's charge for the room its lists of their own hold, kept by the join.
  StateCharge* charge = nullptr;

  void give_room(Row* left_room, Row* right_room, uint64_t pairs) {
    room_left = left_room;
    room_right = right_room;
    room = pairs;
    in_room = 0;
  }

  void push(uint64_t left_row, Row right_row) {
    if (in_room < room) {
      room_left[in_room] = static_cast<Row>(left_row);
      room_right[in_room] = right_row;
      ++in_room;
      return;
    }
    if (room_left != nullptr) leave_room();
    left.push_back(static_cast<Row>(left_row));
    right.push_back(right_row);
  }

  std::span<const Row> lefts() const {
    return room_left != nullptr ? std::span<const Row>(room_left, in_room) : std::span<const Row>(left);
  }
  std::span<const Row> rights() const {
    return room_right != nullptr ? std::span<const Row>(room_right, in_room) : std::span<const Row>(right);
  }
  // Whether none of the pairs lie in a room of the shared lists.
  bool outside_room() const noexcept { return room_left == nullptr || in_room == 0; }
  // Lets go of a room that holds no pair, so that the shared lists may go.
  void leave_empty_room() {
    if (in_room == 0) give_room(nullptr, nullptr, 0);
  }
  // Gives the right rows back (the room's with the shared lists).
  void drop_rights() {
    right = BlockVector<Row>();
    room_right = nullptr;
    charge_lists();
  }
  // Gives every list back, and their charge.
  void release() {
    left = BlockVector<Row>();
    room_left = nullptr;
    drop_rights();
  }
  // Moves the charge to the room the lists of their own hold; the join goes on whatever the
  // answer, as the pairs it keeps may pass the budget (KeptPairs).
  void charge_lists() {
    if (charge != nullptr) charge->grow_to((left.capacity() + right.capacity()) * sizeof(Row));
  }

 private:
  // The pairs outgrew the room: they go on in lists of their own.
  void leave_room() {
    left.assign(room_left, room_left + in_room);
    right.assign(room_right, room_right + in_room);
    give_room(nullptr, nullptr, 0);
  }
};

// Rooms for the pairs of every partition of a join on one Int key, one after another: as many
// pairs as the partition's left rows, which an inner or left join of keys that repeat on no right
// row gives exactly. As one pair of lists they take huge pages, and so fault a few times rather
// than once per page as they are first written. A partition's room in the lists that are still
// held is charged against the budget, whatever the answer, from when its pair is joined: until then
// nothing has written its pages.
template <class Row>
struct PairRooms {
  FilledLater<Row> left;
  FilledLater<Row> right;
  std::array<uint64_t, JOIN_SPILL_PARTITIONS> room_pairs{};
  std::array<StateCharge, JOIN_SPILL_PARTITIONS> charges;

  void take(uint64_t pairs) {
    left.resize(pairs);
    right.resize(pairs);
  }
  uint64_t bytes() const noexcept { return (left.capacity() + right.capacity()) * sizeof(Row); }
  // The bytes of a room of `pairs` in the lists taken.
  uint64_t room_bytes(uint64_t pairs) const noexcept {
    const uint64_t lists = (left.capacity() != 0 ? 1 : 0) + (right.capacity() != 0 ? 1 : 0);
    return pairs * lists * sizeof(Row);
  }
  // Charges the room of `pairs` that the partition's pair is about to write.
  void charge_room(uint64_t partition, uint64_t pairs) {
    room_pairs[partition] = pairs;
    charge_part(partition);
  }
  void charge_lists() {
    for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) charge_part(partition);
  }

 private:
  void charge_part(uint64_t partition) { charges[partition].record(room_bytes(room_pairs[partition])); }
};
static_assert(PairLists<uint32_t>::ABSENT == GATHER_ABSENT_ROW);

// Appends the pairs of the join of the given rows to `pairs`: the in-memory driver joins their key
// columns and row numbers alone, and the row numbers it gives back are the pairs. A join whose
// pairs pass the budget is joined again half of its left rows at a time: every left row's pairs
// depend on the right rows alone, so the halves give the same pairs in the same order. Heavy
// duplicate keys, which no hash splits apart, thus still finish unless a single left row's
// matches pass the budget.
// The pairs the partition pairs keep, over all of them: with the output they are gathered into,
// they may pass the budget, as the result may, but never the machine's memory. Each join in flight
// works to its share of what the kept pairs leave.
struct KeptPairs {
  KeySources left_keys;
  KeySources right_keys;
  std::atomic<uint64_t> pairs{0};
  uint64_t bytes_per_pair = 0;  // a kept pair and its output row
  uint64_t budget = 0;
  uint64_t machine_memory = 0;
  uint64_t tasks = 1;
};

template <class Row>
Result<void> join_pairs_within_budget(const JoinSide& left, std::span<const uint64_t> left_rows, const JoinSide& right,
                                      std::span<const uint64_t> right_rows, const NamePairs& keys,
                                      const JoinKeyIndices& indices, JoinKind kind, QueryContext& ctx,
                                      KeptPairs& kept, PairLists<Row>& pairs) {
  const uint64_t kept_bytes = saturating_mul(kept.pairs.load(std::memory_order_relaxed), kept.bytes_per_pair);
  if (kept_bytes >= kept.machine_memory) return EngineError::memory();
  const MemoryBudgetCap share(std::min(kept.budget, kept.machine_memory - kept_bytes) / kept.tasks);
  KernelResult<KeySide> left_keys = take_key_side(left, kept.left_keys, indices.left, left_rows, LEFT_ROW_COLUMN);
  if (!left_keys) return EngineError(left_keys.error());
  KernelResult<KeySide> right_keys =
      take_key_side(right, kept.right_keys, indices.right, right_rows, RIGHT_ROW_COLUMN);
  if (!right_keys) return EngineError(right_keys.error());
  Result<JoinOutput> joined = join_in_memory(left_keys->side(), right_keys->side(), keys, kind, std::nullopt, ctx);
  if (!joined) {
    if (joined.error().variant() != EngineError::Variant::Memory || left_rows.size() < 2) {
      return std::move(joined).error();
    }
    const size_t half = left_rows.size() / 2;
    if (Result<void> first = join_pairs_within_budget(left, left_rows.first(half), right, right_rows, keys, indices,
                                                      kind, ctx, kept, pairs);
        !first) {
      return first;
    }
    return join_pairs_within_budget(left, left_rows.subspan(half), right, right_rows, keys, indices, kind, ctx, kept,
                                    pairs);
  }
  // The output holds the left key side's columns, then for inner and left joins the right row
  // numbers, the one right column that is no key.
  const size_t left_at = left_keys->columns.size() - 1;
  const bool with_right = kind == JoinKind::Inner || kind == JoinKind::Left;
  if (joined->columns.size() != left_at + 1 + (with_right ? 1 : 0)) {
    stop_assert_eq(joined->columns.size(), left_at + 1 + (with_right ? 1 : 0));
  }
  const FlatInts left_numbers = flatten_vector_ints(joined->columns[left_at].get());
  const uint64_t added = left_numbers.values.size();
  for (const int64_t row : left_numbers.values) pairs.left.push_back(static_cast<Row>(row));
  if (with_right) {
    const FlatInts right_numbers = flatten_vector_ints(joined->columns[left_at + 1].get());
    for (size_t index = 0; index < right_numbers.values.size(); ++index) {
      pairs.right.push_back(right_numbers.validity[index] != 0 ? static_cast<Row>(right_numbers.values[index])
                                                               : PairLists<Row>::ABSENT);
    }
  }
  pairs.charge_lists();
  if (saturating_mul(kept.pairs.fetch_add(added) + added, kept.bytes_per_pair) > kept.machine_memory) {
    return EngineError::memory();
  }
  return {};
}


// --- Pairs of one Int key --------------------------------------------------------------------------

// A pair's hash table over its build rows' keys: the entries of each slot lie together, in the
// order a probe meets them. That order fixes the order a probe row meets its matches: from the
// highest build row down, as the parallel routes of the in-memory driver give them, or from the
// lowest up, as its serial route does.
struct PairEntry {
  int64_t key;
  uint32_t position;  // the build row's place in the pair's rows
  uint32_t row;       // the build row's number, when it fits 32 bits, so that a probe need not look it up
};

struct PairTable {
  std::vector<uint32_t> starts;  // slot s holds entries [starts[s], starts[s + 1])
  std::vector<PairEntry> entries;
  int shift = 60;

  uint64_t slot(int64_t key) const noexcept { return (static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift; }

  // The two reads a probe of `key` starts with, fetched ahead: its slot's bounds, and once they
  // have arrived the slot's first entry.
  void prefetch_head(int64_t key) const noexcept { __builtin_prefetch(&starts[slot(key)]); }
  void prefetch_entry(int64_t key) const noexcept { __builtin_prefetch(entries.data() + starts[slot(key)]); }

  uint64_t bytes() const noexcept { return starts.capacity() * sizeof(uint32_t) + entries.capacity() * sizeof(PairEntry); }

  // Calls f(position, entry) for every build row whose key equals `key`, in the table's order.
  template <class F>
  void for_each_match(int64_t key, const F& f) const {
    const uint64_t at = slot(key);
    for (uint32_t index = starts[at], end = starts[at + 1]; index < end; ++index) {
      if (entries[index].key == key) f(entries[index].position, entries[index]);
    }
  }
};

template <class Key>
PairTable build_pair_table(const KeptKey<Key>& flat, std::span<const uint64_t> rows, bool highest_first) {
  if (flat.values.size() != rows.size()) stop_assert_eq(flat.values.size(), rows.size());
  PairTable table;
  // At least twice as many slots as rows: a probe's slot then holds about half an entry beside its
  // match rather than about one, so that the scan of a slot ends sooner and more often where the
  // branch predicts it. At most 2^31 slots, so that the null keys' mark past the last one stays a
  // 32-bit slot number.
  const uint64_t capacity =
      std::min(std::bit_ceil<uint64_t>(std::max<uint64_t>(16, 2 * rows.size())), uint64_t{1} << 31);
  table.shift = 64 - std::countr_zero(capacity);
  // Each row's slot, the null keys' marked past the last one: they match nothing.
  const auto no_slot = static_cast<uint32_t>(capacity);
  FilledLater<uint32_t> slots(rows.size());
  const std::span<const Key> keys(flat.values);
  table.starts.assign(capacity + 2, 0);
  for (size_t position = 0; position < rows.size(); ++position) {
    const uint32_t slot = flat.all_valid || flat.validity[position] != 0
                              ? static_cast<uint32_t>(table.slot(keys[position]))
                              : no_slot;
    slots[position] = slot;
    ++table.starts[slot + 1];
  }
  for (uint64_t slot = 0; slot < capacity; ++slot) table.starts[slot + 1] += table.starts[slot];
  table.entries.resize(table.starts[capacity]);
  std::vector<uint32_t> next(table.starts.begin(), table.starts.end() - 2);
  const auto place = [&](size_t position) {
    const uint32_t slot = slots[position];
    if (slot == no_slot) return;
    table.entries[next[slot]++] = PairEntry{keys[position], static_cast<uint32_t>(position),
                                            static_cast<uint32_t>(rows[position])};
  };
  if (highest_first) {
    for (size_t position = rows.size(); position-- > 0;) place(position);
  } else {
    for (size_t position = 0; position < rows.size(); ++position) place(position);
  }
  table.starts.pop_back();
  return table;
}

// How the in-memory driver would join inputs of these sizes on one key of both sides: the same
// thresholds choose the same order. Its parallel routes build the left side of an inner join whose
// right side has more than twice its rows, probe the other side in row order and meet a probe row's
// matches from the highest build row down; its serial route builds the right side and meets them
// from the lowest up.
struct PairRoute {
  bool left_built = false;
  bool highest_first = false;
};

PairRoute pair_route(JoinKind kind, uint64_t left_rows, uint64_t right_rows) {
  const bool parallel =
      saturating_add(left_rows, right_rows) >= JOIN_PARALLEL_MIN_ROWS && effective_worker_count() >= 2;
  return PairRoute{parallel && join_builds_left(kind, left_rows, right_rows), parallel};
}

// The keys of a join on one Int key, per partition of each side, read by the partition pairs.
template <class Key>
struct FlatKeyPair {
  PartitionKeys<Key> left;
  PartitionKeys<Key> right;
};

// One partition pair joined straight from its keys into one list of pairs. Memory when a
// left row's own matches pass `row_limit` pairs, or when the pairs kept over all partitions pass
// the machine's memory (checked every PAIR_KEPT_CHECK_ROWS pairs, so that no list grows far past it).
inline constexpr uint64_t PAIR_KEPT_CHECK_ROWS = 65'536;
inline constexpr size_t PAIR_PROBE_AHEAD = 8;

// `left` and `right` are the partition's keys of each side, in the order of its rows; `held`
// charges what the pair holds while it is joined, its table added to it.
template <class Key>
struct PairJoin {
  const KeptKey<Key>& left;
  const KeptKey<Key>& right;
  bool keep_unmatched = false;
  uint64_t row_limit = UINT64_MAX;
  StateCharge& held;

  template <class Row>
  Result<void> run(std::span<const uint64_t> left_rows, std::span<const uint64_t> right_rows, const PairRoute& route,
                   KeptPairs& kept, PairLists<Row>& out) const {
    uint64_t unchecked = 0;
    const auto keep = [&](uint64_t added) -> bool {
      unchecked += added;
      if (unchecked < PAIR_KEPT_CHECK_ROWS) return true;
      const uint64_t total = kept.pairs.fetch_add(unchecked, std::memory_order_relaxed) + unchecked;
      unchecked = 0;
      out.charge_lists();
      return saturating_mul(total, kept.bytes_per_pair) <= kept.machine_memory;
    };
    if (!route.left_built) {
      const PairTable table = build_pair_table(right, right_rows, route.highest_first);
      held.set(held.bytes() + table.bytes());
      if (left.values.size() != left_rows.size()) stop_assert_eq(left.values.size(), left_rows.size());
      if (out.room_left == nullptr) {
        out.left.reserve(left_rows.size());
        out.right.reserve(left_rows.size());
      }
      // Each probe's slot bounds and first entry are fetched PAIR_PROBE_AHEAD rows before it needs them.
      const Key* keys = left.values.data();
      const size_t count = left_rows.size();
      uint64_t rows_not_one = 0;
      for (size_t at = 0; at < std::min(count, 2 * PAIR_PROBE_AHEAD); ++at) table.prefetch_head(keys[at]);
      for (size_t at = 0; at < std::min(count, PAIR_PROBE_AHEAD); ++at) table.prefetch_entry(keys[at]);
      for (size_t at = 0; at < count; ++at) {
        if (at + 2 * PAIR_PROBE_AHEAD < count) table.prefetch_head(keys[at + 2 * PAIR_PROBE_AHEAD]);
        if (at + PAIR_PROBE_AHEAD < count) table.prefetch_entry(keys[at + PAIR_PROBE_AHEAD]);
        const uint64_t left_row = left_rows[at];
        uint64_t matches = 0;
        if (left.all_valid || left.validity[at] != 0) {
          table.for_each_match(keys[at], [&](uint32_t position, const PairEntry& entry) {
            if constexpr (std::is_same_v<Row, uint32_t>) {
              out.push(left_row, entry.row);
            } else {
              out.push(left_row, right_rows[position]);
            }
            ++matches;
          });
        }
        if (matches > row_limit) return EngineError::memory();
        if (matches == 0 && keep_unmatched) {
          out.push(left_row, PairLists<Row>::ABSENT);
          matches = 1;
        }
        rows_not_one += matches != 1 ? 1 : 0;
        if (!keep(matches)) return EngineError::memory();
      }
      out.one_each = rows_not_one == 0;
    } else {
      // The left side is built (inner joins only): right rows probe in row order.
      const PairTable table = build_pair_table(left, left_rows, route.highest_first);
      held.set(held.bytes() + table.bytes());
      if (right.values.size() != right_rows.size()) stop_assert_eq(right.values.size(), right_rows.size());
      std::vector<uint64_t> per_left(left_rows.size(), 0);
      if (out.room_left == nullptr) {
        out.left.reserve(right_rows.size());
        out.right.reserve(right_rows.size());
      }
      for (size_t at = 0; at < right_rows.size(); ++at) {
        if (!right.all_valid && right.validity[at] == 0) continue;
        const uint64_t right_row = right_rows[at];
        uint64_t matches = 0;
        bool over = false;
        table.for_each_match(right.values[at], [&](uint32_t position, const PairEntry&) {
          out.push(left_rows[position], static_cast<Row>(right_row));
          over |= ++per_left[position] > row_limit;
          ++matches;
        });
        if (over || !keep(matches)) return EngineError::memory();
      }
    }
    kept.pairs.fetch_add(unchecked, std::memory_order_relaxed);
    if (saturating_mul(kept.pairs.load(std::memory_order_relaxed), kept.bytes_per_pair) > kept.machine_memory) {
      return EngineError::memory();
    }
    return {};
  }
};

// One partition's table under way: the row numbers pushed since its last write, written as one
// "idx" column in blocks of BLOCK_LANES, the first time as a new table and then appended. The
// blocks are encoded as they fill, so that only the block under way is held as plain numbers.
struct PartitionWriter {
  JoinSpillPartition entry;
  BlockList blocks;                // the full blocks since the last write
  FilledLater<uint64_t> block;     // the rows of the block under way
  uint64_t pending = 0;            // the rows since the last write

  // Pushes rows first_row + offsets[i] in order, written whenever flush_rows are pending.
  Result<void> push(uint64_t first_row, std::span<const uint32_t> offsets, uint64_t flush_rows) {
    if (block.capacity() == 0) block.reserve(BLOCK_LANES);
    for (size_t at = 0; at < offsets.size();) {
      const uint64_t size = block.size();
      const uint64_t take = std::min({offsets.size() - at, BLOCK_LANES - size, flush_rows - pending});
      block.resize(size + take);
      uint64_t* const rows = block.data() + size;
      const uint32_t* const from = offsets.data() + at;
      for (uint64_t row = 0; row < take; ++row) rows[row] = first_row + from[row];
      at += take;
      pending += take;
      if (block.size() == BLOCK_LANES) {
        push_row_block(blocks, block, RowBlocks::Delta);
        block.clear();
      }
      if (pending >= flush_rows) {
        if (Result<void> flushed = flush(); !flushed) return flushed;
      }
    }
    return {};
  }

  Result<void> flush() {
    if (pending == 0) return {};
    if (!block.empty()) {
      push_row_block(blocks, block, RowBlocks::Delta);
      block.clear();
    }
    std::vector<CellRef> chunk;
    chunk.push_back(finish_block_list(blocks));
    KernelResult<CellRef> table = table_from_columns({IDX_COLUMN}, std::move(chunk));
    if (!table) return EngineError(table.error());
    NativeWriteOptions options;
    options.spill = true;
    Result<void> done = entry.writes == 0 ? write_native_table(table->get(), entry.path, options)
                                          : append_native(table->get(), entry.path, options);
    if (!done) return done;
    entry.rows += pending;
    entry.writes += 1;
    pending = 0;
    return {};
  }
};

// The chunks of a window, per worker that partitions it.
inline constexpr uint64_t WINDOW_CHUNKS_PER_WORKER = 4;

// Rows of a chunk whose integer keys are hashed together, their words in cache.
inline constexpr uint64_t HASH_PIECE_ROWS = 4'096;

// One chunk's rows in partition order: partition p's are first_row + offsets[i] for i in
// [starts[p], starts[p + 1]), ascending; with a kept key, `keys` holds their keys in that order.
struct ChunkPartitions {
  uint64_t first_row = 0;
  std::array<uint32_t, JOIN_SPILL_PARTITIONS + 1> starts{};
  BlockVector<uint32_t> offsets;
  FlatKey keys;
};

// The partition of each row of a chunk of one side by its key columns.
struct KeyChunkHasher {
  std::span<const CellRef> columns;
  std::span<const size_t> key_indices;
  bool integer_keys = false;
  bool keep_key = false;  // the one key column's values are kept, in the chunk's partition order
  // The one kept key goes by the key hasher's hash of its word instead of the SipHash stream:
  // only where nothing but the join's own pairs sees which partition a row fell into.
  bool mixed_partitions = false;
  // A kept key's validity bytes are kept too, unless its column holds no null.
  bool key_nulls = true;

  // The partitions of rows [start, start + length) into `out`, and with keep_key the rows' keys
  // into `kept` in row order (the key column's flattened lists themselves, moved there).
  void hash(uint64_t start, uint64_t length, std::span<uint8_t> out, FlatInts& kept) const {
    if (integer_keys) {
      // Integer keys hash the words their Values would give, without making the Values: the
      // rows without a null key in the lanes of vector registers, the others one by one. The
      // key columns are decoded once, then hashed HASH_PIECE_ROWS rows at a time through
      // buffers that stay in cache; word w of piece row r lies at words[w * piece + r].
      const size_t keys = key_indices.size();
      const size_t width = 2 * keys;
      std::vector<FlatInts> flat;
      flat.reserve(keys);
      for (size_t key_column = 0; key_column < keys; ++key_column) {
        const CellRef piece = slice_column(columns[key_indices[key_column]].get(), start, length);
        flat.push_back(flatten_vector_ints(piece.get()));
        if (flat.back().values.size() != length) stop_assert_eq(flat.back().values.size(), length);
      }
      if (mixed_partitions) {
        // The null keys, which match nothing, all go to partition 0.
        const int64_t* values = flat[0].values.data();
        const uint8_t* validity = flat[0].validity.data();
        for (uint64_t row = 0; row < length; ++row) {
          const uint64_t hash = key_hash_finish(key_hash_step(0, static_cast<uint64_t>(values[row])));
          out[row] = validity[row] != 0 ? static_cast<uint8_t>(hash % JOIN_SPILL_PARTITIONS) : 0;
        }
        if (keep_key) kept = std::move(flat[0]);
        return;
      }
      const uint64_t piece_rows = std::min<uint64_t>(length, HASH_PIECE_ROWS);
      BlockVector<uint64_t> words(piece_rows * width, static_cast<uint64_t>(Value::Tag::Int));
      BlockVector<uint64_t> hashes(piece_rows);
      std::vector<uint64_t> row_words(width);
      for (uint64_t first = 0; first < length; first += piece_rows) {
        const uint64_t piece = std::min(piece_rows, length - first);
        bool complete = true;
        for (size_t key_column = 0; key_column < keys; ++key_column) {
          // A shorter last piece lays its words out at its own stride, where the pieces before it
          // left values in the places of its tags: those are written again.
          if (piece != piece_rows) {
            std::fill_n(words.data() + 2 * key_column * piece, piece, static_cast<uint64_t>(Value::Tag::Int));
          }
          uint64_t* value_words = words.data() + (2 * key_column + 1) * piece;
          const int64_t* values = flat[key_column].values.data() + first;
          const uint8_t* validity = flat[key_column].validity.data() + first;
          for (uint64_t row = 0; row < piece; ++row) {
            value_words[row] = static_cast<uint64_t>(values[row]);
            complete &= validity[row] != 0;
          }
        }
        siphash13_word_columns(SipKey{0, 0}, std::span<const uint64_t>(words.data(), piece * width), width,
                               std::span<uint64_t>(hashes.data(), piece));
        for (uint64_t row = 0; row < piece; ++row) {
          if (!complete) {
            // A null key value is its tag alone: the row's words close up over it.
            size_t used = 0;
            for (size_t key_column = 0; key_column < keys; ++key_column) {
              if (flat[key_column].validity[first + row] == 0) {
                row_words[used++] = static_cast<uint64_t>(Value::Tag::Null);
              } else {
                row_words[used++] = static_cast<uint64_t>(Value::Tag::Int);
                row_words[used++] = static_cast<uint64_t>(flat[key_column].values[first + row]);
              }
            }
            if (used != width) {
              hashes[row] = siphash13_words(SipKey{0, 0}, std::span<const uint64_t>(row_words.data(), used));
            }
          }
          out[first + row] = static_cast<uint8_t>(hashes[row] % JOIN_SPILL_PARTITIONS);
        }
      }
      if (keep_key) kept = std::move(flat[0]);
      return;
    }
    std::string scratch;
    std::vector<BlockVector<Value>> chunk_values(key_indices.size());
    for (size_t key_column = 0; key_column < key_indices.size(); ++key_column) {
      const CellRef piece = slice_column(columns[key_indices[key_column]].get(), start, length);
      chunk_values[key_column] = column_to_values(piece.get());
      if (chunk_values[key_column].size() != length) stop_assert_eq(chunk_values[key_column].size(), length);
    }
    BlockVector<Value> key(key_indices.size());
    for (uint64_t offset = 0; offset < length; ++offset) {
      for (size_t key_column = 0; key_column < key.size(); ++key_column) key[key_column] = chunk_values[key_column][offset];
      out[offset] = static_cast<uint8_t>(join_spill_partition(key, scratch));
    }
  }

  // Rows [start, start + length) in partition order.
  ChunkPartitions partition(uint64_t start, uint64_t length) const {
    BlockVector<uint8_t> partition_of(length);
    FlatInts row_keys;
    hash(start, length, partition_of, row_keys);
    ChunkPartitions chunk;
    chunk.first_row = start;
    std::array<uint32_t, JOIN_SPILL_PARTITIONS> counts{};
    for (const uint8_t partition : partition_of) ++counts[partition];
    for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
      chunk.starts[partition + 1] = chunk.starts[partition] + counts[partition];
    }
    std::array<uint32_t, JOIN_SPILL_PARTITIONS> next{};
    std::copy(chunk.starts.begin(), chunk.starts.end() - 1, next.begin());
    chunk.offsets.resize(length);
    if (!keep_key) {
      for (uint64_t offset = 0; offset < length; ++offset) chunk.offsets[next[partition_of[offset]]++] = static_cast<uint32_t>(offset);
      return chunk;
    }
    // The keys go to their places with their rows, read in row order.
    chunk.keys.values.resize(length);
    if (!key_nulls) {
      for (uint64_t offset = 0; offset < length; ++offset) {
        const uint32_t at = next[partition_of[offset]]++;
        chunk.offsets[at] = static_cast<uint32_t>(offset);
        chunk.keys.values[at] = row_keys.values[offset];
      }
      return chunk;
    }
    chunk.keys.validity.resize(length);
    for (uint64_t offset = 0; offset < length; ++offset) {
      const uint32_t at = next[partition_of[offset]]++;
      chunk.offsets[at] = static_cast<uint32_t>(offset);
      chunk.keys.values[at] = row_keys.values[offset];
      chunk.keys.validity[at] = row_keys.validity[offset];
    }
    return chunk;
  }
};

}  // namespace

void append_join_key_bytes(std::string& out, std::span<const Value> key) {
  for (const Value& value : key) {
    append_word(out, static_cast<uint64_t>(value.tag()));
    switch (value.tag()) {
      case Value::Tag::Int: append_word(out, static_cast<uint64_t>(std::get<0>(value.value))); break;
      case Value::Tag::Float: append_word(out, std::bit_cast<uint64_t>(std::get<1>(value.value))); break;
      case Value::Tag::Bool: out.push_back(std::get<2>(value.value) ? 1 : 0); break;
      case Value::Tag::Str:
        out.append(std::string_view(std::get<3>(value.value)));
        out.push_back(KEY_STR_END);
        break;
      case Value::Tag::Null: break;
    }
  }
}

uint64_t join_spill_partition(std::span<const Value> key, std::string& scratch) {
  scratch.clear();
  append_join_key_bytes(scratch, key);
  return siphash(SipKey{0, 0}, scratch, 1, 3) % JOIN_SPILL_PARTITIONS;
}

uint64_t join_spill_flush_rows() {
  return std::clamp<uint64_t>(memory_budget() / JOIN_SPILL_FLUSH_BUDGET_SHARE / JOIN_SPILL_PARTITIONS / sizeof(int64_t),
                              JOIN_SPILL_MIN_FLUSH_ROWS, JOIN_SPILL_MAX_FLUSH_ROWS);
}

namespace {

// Rooms for the partitions' kept keys over the whole side, one after another in its shared lists,
// each judged from the partition's share of the first window (`first_rows` of the side's `rows`)
// and a sixteenth more: the keys are then written in place rather than grown by doubling, which
// touches twice their memory and copies them on the way. The shares add up to the side's rows, so
// the lists stay near the side's size whatever the guess; a partition that outgrows its room moves
// to lists of its own.
template <class Key>
void give_kept_key_rooms(PartitionKeys<Key>& keys, std::span<const ChunkPartitions> chunks, uint64_t first_rows,
                         uint64_t rows) {
  if (first_rows == 0) return;
  const double scale = static_cast<double>(rows) / static_cast<double>(first_rows);
  std::array<uint64_t, JOIN_SPILL_PARTITIONS> rooms{};
  uint64_t total = 0;
  for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
    uint64_t share = 0;
    for (const ChunkPartitions& chunk : chunks) share += chunk.starts[partition + 1] - chunk.starts[partition];
    const auto expected = static_cast<uint64_t>(static_cast<double>(share) * scale);
    rooms[partition] = expected + expected / 16;
    total += rooms[partition];
  }
  keys.values.resize(total);
  keys.validity.resize(keys.nulls ? total : 0);
  uint64_t at = 0;
  for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
    KeptKey<Key>& kept = keys.parts[partition];
    kept.room_values = keys.values.data() + at;
    kept.room_validity = keys.nulls ? keys.validity.data() + at : nullptr;
    kept.room = rooms[partition];
    keys.room_at[partition] = at;
    keys.room_keys[partition] = rooms[partition];
    kept.values = std::span<const Key>(kept.room_values, 0);
    kept.validity = std::span<const uint8_t>(kept.room_validity, 0);
    at += rooms[partition];
  }
}

// The side's partitions as spill_join_side writes them; when `keys` is given (one key column of
// integers), each partition's keys are kept there too, in the order of its rows, and with `mixed`
// the rows go by the key hasher's hash of the key instead (KeyChunkHasher::mixed_partitions).
template <class Key>
Result<JoinSpillSide> partition_side(std::span<const CellRef> columns, std::span<const size_t> key_indices,
                                     const std::string& directory, uint64_t base, QueryContext& ctx,
                                     PartitionKeys<Key>* keys, bool mixed = false) {
  for (const size_t index : key_indices) {
    if (index >= columns.size()) stop_index_out_of_bounds(index, columns.size());
  }
  const uint64_t rows = key_indices.empty() ? 0 : columns[key_indices.front()]->lanes;
  const uint64_t workers = parallel_join_workers();
  const bool integer_keys = std::all_of(key_indices.begin(), key_indices.end(), [&](size_t index) {
    return is_int_like(kind_from_byte(static_cast<uint8_t>(columns[index]->kind)));
  });
  if (keys != nullptr && (!integer_keys || key_indices.size() != 1)) stop_assert_eq(key_indices.size(), 1);
  if (keys != nullptr) {
    BlockPieces blocks;
    split_vector_blocks(columns[key_indices.front()].get(), blocks);
    keys->nulls = blocks_may_hold_nulls(blocks);
  }
  const KeyChunkHasher hasher{columns, key_indices, integer_keys, keys != nullptr, keys != nullptr && mixed,
                              keys == nullptr || keys->nulls};
  // The rows go a window at a time: each chunk of a window is hashed and its rows put in
  // partition order on up to `workers` threads, then each partition's rows of the window are
  // buffered and written on up to as many, the partitions split among them. A window holds as many
  // rows as the partitions' buffers together, so that a window's row lists take half their room,
  // and at most WINDOW_CHUNKS_PER_WORKER chunks a worker, so that the lists of one window are
  // made in the room the last one gave back. Its lists lie beside what is charged as the side
  // starts and the side's kept keys, charged whole from the first window on (at most a sixteenth
  // over a key a row, give_kept_key_rooms): it takes no more chunks than the budget leaves room
  // for beside them, and at least one, so that the side is always partitioned.
  const uint64_t flush_rows = join_spill_flush_rows();
  const uint64_t kept_row_bytes = keys == nullptr ? 0 : sizeof(Key) + (keys->nulls ? 1 : 0);
  const uint64_t window_row_bytes =
      sizeof(uint32_t) + (keys == nullptr ? 0 : sizeof(int64_t) + (keys->nulls ? 1 : 0));
  const uint64_t beside = saturating_add(runtime().charged_bytes.load(std::memory_order_relaxed),
                                         saturating_mul(rows + rows / 16, kept_row_bytes));
  const uint64_t budget = memory_budget();
  const uint64_t fitting_chunks = budget > beside ? (budget - beside) / (window_row_bytes * JOIN_SPILL_CHUNK_ROWS) : 0;
  const uint64_t window_chunks =
      std::clamp<uint64_t>(fitting_chunks, 1,
                           std::min((JOIN_SPILL_PARTITIONS * flush_rows + JOIN_SPILL_CHUNK_ROWS - 1) / JOIN_SPILL_CHUNK_ROWS,
                                    std::max<uint64_t>(1, workers) * WINDOW_CHUNKS_PER_WORKER));
  const uint64_t window_rows = window_chunks * JOIN_SPILL_CHUNK_ROWS;
  BlockVector<PartitionWriter> writers(JOIN_SPILL_PARTITIONS);
  for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
    writers[partition].entry.path = spill_run_path(directory, base + partition);
  }
  // A window's row lists, and keys, are charged while it is written.
  StateCharge window_charge;
  for (uint64_t window = 0; window < rows; window += window_rows) {
    const uint64_t window_end = std::min(rows, window + window_rows);
    BlockVector<uint64_t> chunk_starts;
    for (uint64_t start = window; start < window_end; start += JOIN_SPILL_CHUNK_ROWS) chunk_starts.push_back(start);
    std::atomic<bool> cancelled{false};
    BlockVector<ChunkPartitions> chunks = pool_claim_map(std::move(chunk_starts), workers, [&](uint64_t start) {
      if (cancelled.load(std::memory_order_relaxed) || ctx.cancelled()) {
        cancelled.store(true, std::memory_order_relaxed);
        return ChunkPartitions{};
      }
      return hasher.partition(start, std::min(JOIN_SPILL_CHUNK_ROWS, window_end - start));
    });
    if (cancelled.load()) return EngineError::cancelled();
    uint64_t window_bytes = 0;
    for (const ChunkPartitions& chunk : chunks) {
      window_bytes += chunk.offsets.capacity() * sizeof(uint32_t) + chunk.keys.values.capacity() * sizeof(int64_t) +
                      chunk.keys.validity.capacity();
    }
    window_charge.grow_to(window_bytes);
    if (keys != nullptr && window == 0) {
      give_kept_key_rooms(*keys, chunks, window_end, rows);
      keys->charge_lists();
    }
    BlockVector<uint64_t> partitions(JOIN_SPILL_PARTITIONS);
    std::iota(partitions.begin(), partitions.end(), uint64_t{0});
    BlockVector<Result<void>> written = pool_claim_map(std::move(partitions), workers, [&](uint64_t partition) -> Result<void> {
      if (ctx.cancelled()) return EngineError::cancelled();
      PartitionWriter& writer = writers[partition];
      if (keys != nullptr) {
        KeptKey<Key>& kept = keys->parts[partition];
        for (const ChunkPartitions& chunk : chunks) {
          const uint32_t from = chunk.starts[partition];
          const uint32_t count = chunk.starts[partition + 1] - from;
          kept.append(std::span<const int64_t>(chunk.keys.values).subspan(from, count),
                      keys->nulls ? std::span<const uint8_t>(chunk.keys.validity).subspan(from, count)
                                  : std::span<const uint8_t>());
        }
      }
      for (const ChunkPartitions& chunk : chunks) {
        const uint32_t from = chunk.starts[partition];
        const std::span<const uint32_t> offsets(chunk.offsets.data() + from, chunk.starts[partition + 1] - from);
        if (Result<void> pushed = writer.push(chunk.first_row, offsets, flush_rows); !pushed) return pushed;
      }
      return {};
    });
    for (Result<void>& result : written) {
      if (!result) return std::move(result).error();
    }
    if (keys != nullptr) keys->charge_lists();
  }
  BlockVector<uint64_t> partitions(JOIN_SPILL_PARTITIONS);
  std::iota(partitions.begin(), partitions.end(), uint64_t{0});
  BlockVector<Result<void>> flushed = pool_claim_map(std::move(partitions), workers, [&](uint64_t partition) {
    return writers[partition].flush();
  });
  if (keys != nullptr) {
    for (KeptKey<Key>& kept : keys->parts) kept.all_valid = std::find(kept.validity.begin(), kept.validity.end(), uint8_t{0}) == kept.validity.end();
  }
  JoinSpillSide side;
  for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
    if (!flushed[partition]) return std::move(flushed[partition]).error();
    if (writers[partition].entry.writes != 0) side[partition] = std::move(writers[partition].entry);
  }
  return side;
}

}  // namespace

Result<JoinSpillSide> spill_join_side(std::span<const CellRef> columns, std::span<const size_t> key_indices,
                                      const std::string& directory, uint64_t base, QueryContext& ctx) {
  return partition_side<int64_t>(columns, key_indices, directory, base, ctx, nullptr);
}

// The table is read outside the process-wide caches: spill tables are read once and then removed.
Result<BlockVector<uint64_t>> read_spill_partition(const JoinSpillPartition& partition, uint64_t input_rows) {
  Result<Manifest> manifest = read_manifest(partition.path);
  if (!manifest) return std::move(manifest).error();
  const ManifestColumn* column = find_manifest_column(*manifest, IDX_COLUMN);
  if (column == nullptr) return EngineError::format(MISSING_IDX);
  if (column->kind != Kind::Int || manifest->row_count != partition.rows) return EngineError::format(SPILL_RUN_CORRUPT);
  Result<CellRef> cell = open_spill_column(partition.path, *column, manifest->row_count);
  if (!cell) return std::move(cell).error();
  // Block by block: each block's lanes are decoded into one small buffer, checked there and
  // appended, so that no flat copy of the column is made on the way.
  BlockPieces blocks;
  split_vector_blocks(cell->get(), blocks);
  BlockVector<uint64_t> rows;
  rows.reserve(partition.rows);
  BlockVector<int64_t> lanes;
  BlockVector<uint8_t> mask;
  uint64_t faults = 0;
  uint64_t previous = 0;
  for (const Block& block : blocks) {
    const bool nulls = leaf_into_int(leaf_of(block), block.lanes, lanes, mask);
    if (lanes.size() != block.lanes || rows.size() + lanes.size() > partition.rows) {
      return EngineError::format(SPILL_RUN_CORRUPT);
    }
    if (nulls) {
      for (uint64_t lane = 0; lane < block.lanes; ++lane) faults += mask_bit(mask.data(), lane) ? 0 : 1;
    }
    // A negative row reads as one past every input row; each row must pass the one before.
    const auto* values = reinterpret_cast<const uint64_t*>(lanes.data());
    if (!lanes.empty()) faults += (values[0] >= input_rows) | (!rows.empty() && values[0] <= previous);
    for (size_t lane = 1; lane < lanes.size(); ++lane) {
      faults += (values[lane] >= input_rows) | (values[lane] <= values[lane - 1]);
    }
    if (faults != 0) return EngineError::format(SPILL_RUN_CORRUPT);
    rows.insert(rows.end(), values, values + lanes.size());
    if (!lanes.empty()) previous = values[lanes.size() - 1];
  }
  if (rows.size() != partition.rows) return EngineError::format(SPILL_RUN_CORRUPT);
  return rows;
}

namespace {

// --- Output -------------------------------------------------------------------------------------

// The bytes of the output columns' blocks that the output alone holds: the blocks made for it,
// not those it shares with the inputs, nor payloads mapped from files.
uint64_t output_bytes_of_its_own(std::span<const Cell* const> columns) {
  uint64_t total = 0;
  BlockVector<const Cell*> leaves;
  for (const Cell* column : columns) {
    if (column == nullptr) continue;
    leaves.clear();
    list_leaf_cells(column, leaves);
    for (const Cell* leaf : leaves) {
      if (leaf->refcount.load(std::memory_order_relaxed) != 1) continue;
      total += sizeof(Cell) + ((leaf->attrs & PAYLOAD_IN_MAPPING) != 0 ? 0 : leaf->payload_len);
    }
  }
  return total;
}

// The pairs of all partitions one after another: partition p's from starts[p] on.
template <class Row>
struct SpilledPairs {
  std::span<const PairLists<Row>> parts;
  BlockVector<uint64_t> starts;

  uint64_t rows() const noexcept { return starts.back(); }
  // The partition that holds output row `at` (below rows()).
  size_t part_of(uint64_t at) const {
    return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
  }
  // Calls f(rows of one partition's list) for the pieces of output rows [start, end) in order.
  template <class F>
  void for_each_piece(GatherSide side, RowRange range, const F& f) const {
    for (size_t part = part_of(range.start); range.start < range.end; ++part) {
      const std::span<const Row> list = side == GatherSide::Left ? parts[part].lefts() : parts[part].rights();
      const uint64_t end = std::min(range.end, starts[part + 1]);
      f(list.subspan(range.start - starts[part], end - range.start));
      range.start = end;
    }
  }
};

// Output rows [start, end) of one side gathered from its column flattened once: the rows' numbers
// are copied out of the partitions' lists into one reference list.
template <class Row>
BlockVector<CellRef> gather_flat_range(const GatherSource& source, const SpilledPairs<Row>& pairs, GatherSide side,
                                       RowRange range) {
  BlockVector<Row> picked;
  picked.reserve(range.end - range.start);
  pairs.for_each_piece(side, range, [&](std::span<const Row> rows) { picked.insert(picked.end(), rows.begin(), rows.end()); });
  if constexpr (std::is_same_v<Row, uint32_t>) {
    return gather_column_by_refs(source, RowRefs::of_compact(picked));
  } else {
    if (side == GatherSide::Left) return gather_column_by_refs(source, RowRefs::of_plain(picked));
    BlockVector<OptRowId> optional;
    optional.reserve(picked.size());
    for (const Row row : picked) optional.push_back(row == PairLists<Row>::ABSENT ? JOIN_NO_MATCH : join_match(row));
    return gather_column_by_refs(source, RowRefs::of_optional(optional));
  }
}

// The cells of rows that never go down, read from the column's blocks.
std::optional<BlockVector<CellRef>> gather_rising(const Cell* column, std::span<const uint32_t> rows,
                                                  BlockVector<uint32_t>& offsets) {
  offsets.resize(rows.size());
  for (size_t at = 0; at < rows.size(); ++at) offsets[at] = rows[at] - rows.front();
  return gather_rising_rows(column, RisingRows{offsets, rows.front()});
}

// Output rows [start, end) (start on a block boundary) of a left column whose rows rise within
// every partition, read from the column's blocks, each block a run of rows touches decoded once:
// whole blocks of one partition's rows at a time, and a block whose rows two partitions share from
// its rows in ascending order, put back in place. None where the column's blocks do not allow it.
std::optional<BlockVector<CellRef>> gather_rising_range(const Cell* column, const SpilledPairs<uint32_t>& pairs,
                                                        RowRange range) {
  BlockVector<CellRef> cells;
  BlockVector<uint32_t> offsets;
  const auto append = [&](std::optional<BlockVector<CellRef>> gathered) {
    if (!gathered) return false;
    for (CellRef& cell : *gathered) cells.push_back(std::move(cell));
    return true;
  };
  for (uint64_t at = range.start; at < range.end;) {
    const size_t part = pairs.part_of(at);
    const uint64_t part_end = std::min(range.end, pairs.starts[part + 1]);
    const uint64_t whole = part_end == range.end ? part_end : at + (part_end - at) / BLOCK_LANES * BLOCK_LANES;
    if (whole > at) {
      const std::span<const uint32_t> rows =
          pairs.parts[part].lefts().subspan(at - pairs.starts[part], whole - at);
      if (!append(gather_rising(column, rows, offsets))) return std::nullopt;
      at = whole;
      continue;
    }
    const RowRange block{at, std::min(range.end, at + BLOCK_LANES)};
    BlockVector<uint32_t> sorted;
    pairs.for_each_piece(GatherSide::Left, block,
                         [&](std::span<const uint32_t> rows) { sorted.insert(sorted.end(), rows.begin(), rows.end()); });
    BlockVector<uint64_t> order(sorted.size());
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return sorted[a] < sorted[b]; });
    BlockVector<uint32_t> ascending(sorted.size());
    BlockVector<uint64_t> place(sorted.size());
    for (size_t rank = 0; rank < order.size(); ++rank) {
      ascending[rank] = sorted[order[rank]];
      place[order[rank]] = rank;
    }
    std::optional<BlockVector<CellRef>> gathered = gather_rising(column, ascending, offsets);
    if (!gathered || gathered->size() != 1) return std::nullopt;
    KernelResult<CellRef> taken = take_rows(gathered->front().get(), place);
    if (!taken || (*taken)->encoding == Encoding::Directory) return std::nullopt;
    cells.push_back(std::move(taken).value());
    at = block.end;
  }
  return cells;
}

// --- Left columns put in place --------------------------------------------------------------------
//
// When every partition's left rows rise, output row starts[p] + i holds left row parts[p].left[i]:
// the rows of one partition go out in input order. A left column is then read once, block by
// block on several threads, and each block's lanes are handed to the 32 partitions' runs of output
// rows, which a block's rows extend in order; an output block is encoded as soon as its last lane
// is written. Only the output blocks under way are held, a few per partition and thread, instead
// of a flat copy of the column, and no source block is decoded twice.

// Source blocks one scatter task reads.
inline constexpr uint64_t SCATTER_TASK_BLOCKS = 64;

// One output block under way: its lanes, their validity (1 valid, 0 null; none at all for a
// column without nulls) and the lanes written.
template <class Lane>
struct PendingBlock {
  FilledLater<Lane> lanes;  // every lane is written once before the block is encoded
  FilledLater<uint8_t> valid;
  std::atomic<uint64_t> written{0};

  PendingBlock(uint64_t n, bool nullable) : lanes(n), valid(nullable ? n : 0) {}
};

// The output blocks of one column: the blocks under way, made on their first write and retired
// once encoded, and the encoded cells. `lock` guards `pending` and `retired`; a pending block's
// lanes are written by whichever tasks hold its rows, each lane by one, and the task whose write
// completes the block encodes it. A retired block's room serves the next block opened, so that
// the column's blocks take the room of the few under way at once rather than fresh memory each.
template <class Lane>
struct ScatterOutput {
  uint64_t rows = 0;
  bool nullable = true;
  std::mutex lock;
  BlockVector<std::unique_ptr<PendingBlock<Lane>>> pending;
  BlockVector<std::unique_ptr<PendingBlock<Lane>>> retired;
  BlockVector<CellRef> cells;

  ScatterOutput(uint64_t row_count, bool may_hold_nulls)
      : rows(row_count), nullable(may_hold_nulls), pending((row_count + BLOCK_LANES - 1) / BLOCK_LANES), cells(pending.size()) {}

  uint64_t lanes_of(uint64_t block) const { return std::min(BLOCK_LANES, rows - block * BLOCK_LANES); }

  PendingBlock<Lane>* open(uint64_t block) {
    const std::lock_guard<std::mutex> guard(lock);
    if (!pending[block]) {
      const uint64_t lanes = lanes_of(block);
      if (retired.empty()) {
        pending[block] = std::make_unique<PendingBlock<Lane>>(lanes, nullable);
      } else {
        pending[block] = std::move(retired.back());
        retired.pop_back();
        pending[block]->lanes.resize(lanes);
        pending[block]->valid.resize(nullable ? lanes : 0);
        pending[block]->written.store(0, std::memory_order_relaxed);
      }
    }
    return pending[block].get();
  }

  // Counts `count` lanes of the block as written; the write that completes it encodes it.
  template <class Encode>
  void written(uint64_t block, PendingBlock<Lane>* open_block, uint64_t count, const Encode& encode) {
    if (open_block->written.fetch_add(count, std::memory_order_acq_rel) + count != open_block->lanes.size()) return;
    cells[block] = encode(std::span<Lane>(open_block->lanes), std::span<const uint8_t>(open_block->valid));
    const std::lock_guard<std::mutex> guard(lock);
    retired.push_back(std::move(pending[block]));
  }
};

// A block's lanes as `read` gives them: the values, and the validity bits of a block with nulls.
template <class Lane>
struct ReadLanes {
  BlockVector<Lane> values;
  BlockVector<uint8_t> mask;
  bool nulls = false;
};

// The left column in output order, each source block read once by read(block, lanes) and each
// output block made by encode(lanes, validity bytes), the validity empty when no source block
// holds a null.
template <class Lane, class Read, class Encode>
BlockVector<CellRef> scatter_rising_column(const Cell* column, const SpilledPairs<uint32_t>& pairs, uint64_t workers,
                                           const Read& read, const Encode& encode) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  const bool nullable = blocks_may_hold_nulls(blocks);
  ScatterOutput<Lane> out(pairs.rows(), nullable);
  const size_t partitions = pairs.parts.size();
  BlockVector<RowRange> tasks;
  for (uint64_t start = 0; start < blocks.size(); start += SCATTER_TASK_BLOCKS) {
    tasks.push_back(RowRange{start, std::min<uint64_t>(blocks.size(), start + SCATTER_TASK_BLOCKS)});
  }
  pool_claim_map(std::move(tasks), workers, [&](RowRange task) {
    const uint64_t first_row = blocks[task.start].row_offset;
    // Per partition: the next of its left rows, and the output block it writes with the lanes it
    // has written there and not yet counted.
    BlockVector<uint64_t> next(partitions);
    BlockVector<PendingBlock<Lane>*> target(partitions, nullptr);
    BlockVector<uint64_t> target_block(partitions, 0);
    BlockVector<uint64_t> uncounted(partitions, 0);
    for (size_t part = 0; part < partitions; ++part) {
      const std::span<const uint32_t> left = pairs.parts[part].lefts();
      next[part] = static_cast<uint64_t>(std::lower_bound(left.begin(), left.end(), first_row) - left.begin());
    }
    const auto count_target = [&](size_t part) {
      if (target[part] != nullptr && uncounted[part] != 0) out.written(target_block[part], target[part], uncounted[part], encode);
      target[part] = nullptr;
      uncounted[part] = 0;
    };
    ReadLanes<Lane> lanes;
    for (uint64_t index = task.start; index < task.end; ++index) {
      const Block& block = blocks[index];
      read(block, lanes);
      if (lanes.values.size() < block.lanes) stop_index_out_of_bounds(block.lanes - 1, lanes.values.size());
      const uint64_t end_row = block.row_offset + block.lanes;
      for (size_t part = 0; part < partitions; ++part) {
        const std::span<const uint32_t> left = pairs.parts[part].lefts();
        uint64_t at = next[part];
        uint64_t output = pairs.starts[part] + at;
        while (at < left.size() && left[at] < end_row) {
          const uint64_t output_block = output / BLOCK_LANES;
          if (target[part] == nullptr || target_block[part] != output_block) {
            count_target(part);
            target[part] = out.open(output_block);
            target_block[part] = output_block;
          }
          PendingBlock<Lane>& pending = *target[part];
          const uint64_t block_end = std::min(left.size(), at + (output_block + 1) * BLOCK_LANES - output);
          const uint64_t lane_base = output - at - output_block * BLOCK_LANES;
          const uint32_t* const rows = left.data();
          const Lane* const from = lanes.values.data();
          Lane* const to = pending.lanes.data() + lane_base;
          const uint64_t row_offset = block.row_offset;
          uint64_t stop = at;
          if (!nullable) {
            for (; stop < block_end && rows[stop] < end_row; ++stop) to[stop] = from[rows[stop] - row_offset];
          } else {
            uint8_t* const valid = pending.valid.data() + lane_base;
            for (; stop < block_end && rows[stop] < end_row; ++stop) {
              const uint64_t lane = rows[stop] - row_offset;
              to[stop] = from[lane];
              valid[stop] = lanes.nulls ? (lanes.mask[lane / 8] >> (lane % 8)) & 1 : 1;
            }
          }
          uncounted[part] += stop - at;
          output += stop - at;
          at = stop;
        }
        next[part] = at;
      }
    }
    for (size_t part = 0; part < partitions; ++part) count_target(part);
    return task.start;
  });
  return std::move(out.cells);
}

// The validity bits of an output block's lanes (one byte each, 1 valid), none when every lane is valid.
BlockMask validity_bits(std::span<const uint8_t> valid, std::array<uint8_t, MASK_BYTES>& bits) {
  if (std::find(valid.begin(), valid.end(), uint8_t{0}) == valid.end()) return std::nullopt;
  bits.fill(0);
  for (uint64_t lane = 0; lane < valid.size(); ++lane) bits[lane / 8] |= static_cast<uint8_t>(valid[lane] << (lane % 8));
  return std::span<const uint8_t>(bits);
}

// The same for number lanes, where a null lane also takes the first valid lane's value, so that it
// widens no encoding's range.
template <class Lane>
BlockMask fill_null_lanes(std::span<Lane> lanes, std::span<const uint8_t> valid, std::array<uint8_t, MASK_BYTES>& bits) {
  const BlockMask mask = validity_bits(valid, bits);
  if (!mask) return mask;
  const auto first_valid = std::find(valid.begin(), valid.end(), uint8_t{1});
  const Lane filler = first_valid == valid.end() ? Lane{} : lanes[static_cast<size_t>(first_valid - valid.begin())];
  for (uint64_t lane = 0; lane < lanes.size(); ++lane) {
    if (valid[lane] == 0) lanes[lane] = filler;
  }
  return mask;
}

// The scatter of a number or boolean column, whose blocks `leaf_into` decodes and whose output
// blocks `encode_block` makes, null lanes filled.
template <class Lane, class Encode>
BlockVector<CellRef> scatter_number_column(const Cell* column, const SpilledPairs<uint32_t>& pairs, uint64_t workers,
                                           bool (*leaf_into)(const Leaf&, uint64_t, BlockVector<Lane>&, BlockVector<uint8_t>&),
                                           const Encode& encode_block) {
  return scatter_rising_column<Lane>(
      column, pairs, workers,
      [leaf_into](const Block& block, ReadLanes<Lane>& lanes) {
        lanes.nulls = leaf_into(leaf_of(block), block.lanes, lanes.values, lanes.mask);
      },
      [&encode_block](std::span<Lane> lanes, std::span<const uint8_t> valid) {
        std::array<uint8_t, MASK_BYTES> bits;
        const BlockMask mask = fill_null_lanes(lanes, valid, bits);
        return encode_block(std::span<const Lane>(lanes), mask);
      });
}

// Whether every leaf of a Str column is a Views cell, whose lanes the scatter reads in place.
bool all_views_leaves(const Cell* column) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  return std::all_of(blocks.begin(), blocks.end(), [](const Block& block) {
    return block.tag == BlockTag::Cell && block.cell()->lanes == block.lanes &&
           encoding_from_byte(static_cast<uint8_t>(block.cell()->encoding)) == Encoding::Views;
  });
}

// The left column in output order by the scatter above, for the kinds it reads: Int-like, Float
// and Bool columns, and Str columns of Views leaves. None for the rest.
std::optional<BlockVector<CellRef>> scatter_left_column(const Cell* column, Kind kind,
                                                        const SpilledPairs<uint32_t>& pairs, uint64_t workers) {
  if (is_int_like(kind)) {
    return scatter_number_column<int64_t>(column, pairs, workers, leaf_into_int,
                                          [kind](std::span<const int64_t> lanes, BlockMask mask) {
                                            return encode_int_chunk(kind, lanes, mask);
                                          });
  }
  if (kind == Kind::Float) return scatter_number_column<double>(column, pairs, workers, leaf_into_float, encode_float_block);
  if (kind == Kind::Bool) return scatter_number_column<uint8_t>(column, pairs, workers, leaf_into_bool, encode_bool_block);
  if (kind == Kind::Str && all_views_leaves(column)) {
    // A lane's view points into its leaf, which the input holds until the output is made.
    return scatter_rising_column<StrView>(
        column, pairs, workers,
        [](const Block& block, ReadLanes<StrView>& lanes) {
          // The stored views are copied as they stand; only a long string's view, which holds its
          // offset in the leaf's area, is made anew from its bytes. The encoder clears what lies
          // past a short string's length.
          const Cell* leaf = block.cell();
          const StoredViews stored(leaf, block.lanes);
          lanes.values.resize(block.lanes);
          std::memcpy(static_cast<void*>(lanes.values.data()), leaf->payload, block.lanes * VIEW_BYTES);
          const uint8_t* mask = cell_mask(leaf);
          for (uint64_t lane = 0; lane < block.lanes; ++lane) {
            if (lanes.values[lane].length <= STR_VIEW_INLINE_MAX) continue;
            lanes.values[lane] = mask == nullptr || mask_bit(mask, lane) ? make_str_view(stored.lane(lane)) : StrView{};
          }
          lanes.nulls = mask != nullptr;
          if (mask != nullptr) lanes.mask.assign(mask, mask + MASK_BYTES);
        },
        [](std::span<StrView> lanes, std::span<const uint8_t> valid) {
          // The views are put in their stored form in place as the block's facts are read, so
          // that a block without long strings is copied whole.
          std::array<uint8_t, MASK_BYTES> bits;
          const BlockMask mask = validity_bits(valid, bits);
          StrViewBlockFacts facts;
          for (size_t lane = 0; lane < lanes.size(); ++lane) {
            lanes[lane] = facts.take(lanes[lane], valid.empty() || valid[lane] != 0);
          }
          return encode_str_block_of_taken_views(lanes, mask, facts);
        });
  }
  return std::nullopt;
}

// Whether every partition's left rows rise, as they do whenever the right side was built: each
// probing left row comes after the one before.
template <class Row>
bool left_rows_rise(std::span<const PairLists<Row>> parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [](const PairLists<Row>& pairs) { return std::is_sorted(pairs.lefts().begin(), pairs.lefts().end()); });
}

// The output columns, one per spec, gathered from the pairs of all partitions in partition order,
// one column at a time by GATHER_RANGE_ROWS-row ranges on up to `workers` threads, into blocks of
// BLOCK_LANES lanes. A left column whose rows rise within each partition is read from its blocks,
// so that no flat copy of it is made; any other column is flattened once, and beside the output
// made so far at most that one copy is held. `rooms` holds the shared list of right rows the
// pairs may lie in, given back with the partitions' own lists. The output is charged as each
// column is made, beside the pairs it is gathered from.
template <class Row>
KernelResult<BlockVector<CellRef>> gather_spilled_columns(std::span<const GatherColumnSpec> specs,
                                                          std::span<PairLists<Row>> parts,
                                                          PairRooms<Row>& rooms,
                                                          uint64_t left_input_rows, uint64_t workers) {
  SpilledPairs<Row> pairs{parts, BlockVector<uint64_t>(parts.size() + 1, 0)};
  for (size_t part = 0; part < parts.size(); ++part) pairs.starts[part + 1] = pairs.starts[part] + parts[part].lefts().size();
  const uint64_t rows = pairs.rows();
  BlockVector<RowRange> ranges;
  for (uint64_t start = 0; start < rows; start += GATHER_RANGE_ROWS) {
    ranges.push_back(RowRange{start, std::min(rows, start + GATHER_RANGE_ROWS)});
  }
  const bool rising = std::is_same_v<Row, uint32_t> && left_rows_rise(std::span<const PairLists<Row>>(parts));
  // The right columns go first, so that the right row lists are given back before the left
  // columns are made.
  BlockVector<size_t> order;
  for (const GatherSide side : {GatherSide::Right, GatherSide::Left}) {
    for (size_t at = 0; at < specs.size(); ++at) {
      if (specs[at].side == side) order.push_back(at);
    }
  }
  BlockVector<CellRef> out(specs.size());
  StateCharge output_charge;
  const auto charge_column = [&output_charge](const CellRef& column) {
    const Cell* const cell = column.get();
    output_charge.record(output_charge.bytes() + output_bytes_of_its_own(std::span(&cell, 1)));
  };
  for (size_t step = 0; step < order.size(); ++step) {
    const size_t at = order[step];
    const GatherColumnSpec& spec = specs[at];
    if (spec.side == GatherSide::Left && (step == 0 || specs[order[step - 1]].side == GatherSide::Right)) {
      for (PairLists<Row>& part : parts) part.drop_rights();
      rooms.right = FilledLater<Row>();
      rooms.charge_lists();
    }
    const Cell* column = spec.column.get();
    const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
    if (kind == Kind::Table) return KernelError::type();
    if constexpr (std::is_same_v<Row, uint32_t>) {
      if (rising && spec.side == GatherSide::Left) {
        if (std::optional<BlockVector<CellRef>> cells = scatter_left_column(column, kind, pairs, workers)) {
          out[at] = column_from_pieces(kind, std::move(*cells), rows);
          charge_column(out[at]);
          continue;
        }
      }
    }
    const bool from_blocks = rising && spec.side == GatherSide::Left;
    std::optional<PreparedColumn> flat;
    if (!from_blocks) {
      KernelResult<PreparedColumn> prepared = prepare_gather_column(JoinRowRefs{}, column, spec.side);
      if (!prepared) return std::move(prepared).error();
      flat.emplace(std::move(prepared).value());
    }
    GatherSourceOnce fallback;
    BlockVector<BlockVector<CellRef>> pieces =
        pool_claim_map(BlockVector<RowRange>(ranges), workers, [&](RowRange range) -> BlockVector<CellRef> {
          if (flat) return gather_flat_range(flat->source, pairs, spec.side, range);
          if constexpr (std::is_same_v<Row, uint32_t>) {
            if (std::optional<BlockVector<CellRef>> gathered = gather_rising_range(column, pairs, range)) {
              return std::move(*gathered);
            }
          }
          return gather_flat_range(fallback.get(column), pairs, spec.side, range);
        });
    BlockVector<CellRef> blocks;
    for (BlockVector<CellRef>& piece : pieces) {
      for (CellRef& block : piece) blocks.push_back(std::move(block));
    }
    out[at] = column_from_pieces(kind, std::move(blocks), rows);
    charge_column(out[at]);
  }
  return out;
}

// --- Output in left-row order ----------------------------------------------------------------------
//
// Where every pair probed its left rows against its right ones in the in-memory join's order, the
// pairs are put back in left-row order, each left row's matches as its partition met them: the
// in-memory join's own rows. They are held as the in-memory probe driver holds them, one range of
// JOIN_PROBE_RANGE_ROWS left rows at a time, and its gather makes the output, so that a left
// column whose rows are each range's own takes the input's blocks as they stand.

// The pairs of left rows [first, end) of every partition, in left-row order: each partition's
// pairs of these rows counted per left row, the counts summed into places, and the pairs put
// there in the order of their partition's list. A left row lies in one partition only. Places
// are 32-bit while the range's pairs allow, so that a range's places stay in a core's cache.
template <class Place>
void place_left_range(std::span<const PairLists<uint32_t>> parts, ProbeRange range,
                      std::span<const std::pair<uint64_t, uint64_t>> spans, ProbedRange& out) {
  const uint64_t first = range.first;
  const uint64_t rows = range.second - range.first;
  thread_local BlockVector<Place> places;
  places.assign(rows + 1, 0);
  for (size_t part = 0; part < parts.size(); ++part) {
    const uint32_t* lefts = parts[part].lefts().data();
    for (uint64_t at = spans[part].first; at < spans[part].second; ++at) ++places[lefts[at] - first + 1];
  }
  for (uint64_t row = 0; row < rows; ++row) places[row + 1] += places[row];
  uint32_t* left_out = out.pairs.left.data();
  uint32_t* right_out = out.pairs.right.data();
  for (size_t part = 0; part < parts.size(); ++part) {
    const uint32_t* lefts = parts[part].lefts().data();
    const uint32_t* rights = parts[part].rights().data();
    for (uint64_t at = spans[part].first; at < spans[part].second; ++at) {
      const Place place = places[lefts[at] - first]++;
      left_out[place] = lefts[at];
      right_out[place] = rights[at];
    }
  }
}

// The pairs of left rows [first, end) in each partition's list, as [from, to) into `spans`;
// returns how many they are.
uint64_t left_range_spans(std::span<const PairLists<uint32_t>> parts, ProbeRange range,
                          BlockVector<std::pair<uint64_t, uint64_t>>& spans) {
  spans.resize(parts.size());
  uint64_t total = 0;
  for (size_t part = 0; part < parts.size(); ++part) {
    const std::span<const uint32_t> lefts = parts[part].lefts();
    const auto from = std::lower_bound(lefts.begin(), lefts.end(), range.first);
    const auto to = std::lower_bound(from, lefts.end(), range.second);
    spans[part] = {static_cast<uint64_t>(from - lefts.begin()), static_cast<uint64_t>(to - lefts.begin())};
    total += spans[part].second - spans[part].first;
  }
  return total;
}

ProbedRange pairs_of_left_range(std::span<const PairLists<uint32_t>> parts, ProbeRange range) {
  thread_local BlockVector<std::pair<uint64_t, uint64_t>> spans;
  const uint64_t total = left_range_spans(parts, range, spans);
  ProbedRange out;
  out.pairs.left.resize(total);
  out.pairs.right.resize(total);
  // One pair per left row, as in a join of keys unique on the right: each partition's rows rise
  // strictly, and there are as many as the range has rows, so each row's pair has its own place.
  const auto strictly_rising = [&](size_t part) {
    const uint32_t* lefts = parts[part].lefts().data();
    uint64_t descents = 0;
    for (uint64_t at = spans[part].first + 1; at < spans[part].second; ++at) descents += lefts[at] <= lefts[at - 1] ? 1 : 0;
    return descents == 0;
  };
  bool one_each = total == range.second - range.first;
  for (size_t part = 0; part < parts.size() && one_each; ++part) one_each = strictly_rising(part);
  if (one_each) {
    const auto first = static_cast<uint32_t>(range.first);
    uint32_t* left_out = out.pairs.left.data();
    uint32_t* right_out = out.pairs.right.data();
    for (uint64_t row = 0; row < total; ++row) left_out[row] = first + static_cast<uint32_t>(row);
    for (size_t part = 0; part < parts.size(); ++part) {
      const uint32_t* lefts = parts[part].lefts().data();
      const uint32_t* rights = parts[part].rights().data();
      for (uint64_t at = spans[part].first; at < spans[part].second; ++at) right_out[lefts[at] - first] = rights[at];
    }
  } else if (total < UINT32_MAX) {
    place_left_range<uint32_t>(parts, range, spans, out);
  } else {
    place_left_range<uint64_t>(parts, range, spans, out);
  }
  out.facts = range_facts(out.pairs, range.first);
  return out;
}

// Whether a list of `rows` 32-bit pair rows gives back the pages of the pairs read: from
// PAIR_PAGES_BACK_MIN bytes on, below which it holds few pages, and where large arrays come from
// the system (in sanitizer builds they and the blocks are the C++ allocator's, held whole).
inline constexpr uint64_t PAIR_PAGES_BACK_MIN = uint64_t{256} << 10;
bool pair_pages_go_back(uint64_t rows) noexcept {
  return large_arrays_from_system() && rows * sizeof(uint32_t) >= PAIR_PAGES_BACK_MIN;
}

// Whether both lists of a range's pairs give back the pages of the pairs read.
bool pair_pages_go_back(const CompactPairs& pairs) noexcept {
  return pair_pages_go_back(pairs.left.capacity()) && pair_pages_go_back(pairs.right.capacity());
}

// What the rooms of the partitions' pairs give back as the pairs of left rows are read from them in
// left-row order, a round of pieces at a time: after each round, the pages of each room's lists up
// to the pairs of the left rows read so far, where those lists give them back (pair_pages_go_back).
struct RoomPagesBack {
  RoomPagesBack(const PairRooms<uint32_t>& rooms, size_t parts, bool lefts_too)
      : left(lefts_too && pair_pages_go_back(rooms.left.capacity())),
        right(pair_pages_go_back(rooms.right.capacity())),
        read(parts, 0) {}

  // How many pieces a round takes: a piece per worker, and pieces enough for ROUNDS rounds at
  // least, so that what a round writes beside the rooms stays a part of them; every piece where
  // nothing goes back.
  uint64_t round_pieces(uint64_t workers, size_t pieces) const noexcept {
    if (!left && !right) return std::max<size_t>(pieces, 1);
    return std::clamp<uint64_t>((pieces + ROUNDS - 1) / ROUNDS, 1, std::max<uint64_t>(workers, 1));
  }

  // Gives back the rooms' pages of the pairs of the left rows below `written`.
  void after_round(std::span<const PairLists<uint32_t>> parts, uint64_t written) {
    if (!left && !right) return;
    for (size_t part = 0; part < parts.size(); ++part) {
      if (parts[part].room_left == nullptr) continue;
      uint32_t* const lists[] = {left ? parts[part].room_left : nullptr, right ? parts[part].room_right : nullptr};
      // A partition that keeps its pages keeps `read` at 0, as the write-back after a fallback reads it.
      if (lists[0] == nullptr && lists[1] == nullptr) continue;
      const std::span<const uint32_t> lefts = parts[part].lefts();
      const uint64_t upto = std::lower_bound(lefts.begin() + read[part], lefts.end(), written) - lefts.begin();
      for (uint32_t* list : lists) {
        if (list == nullptr) continue;
        // From the room's start each time, so that no page between two rounds' reads stays.
        release_large_array_pages(list, upto * sizeof(uint32_t));
        given_back += (upto - read[part]) * sizeof(uint32_t);
      }
      read[part] = upto;
    }
  }

  static constexpr uint64_t ROUNDS = 4;
  bool left;
  bool right;
  BlockVector<uint64_t> read;  // per partition, the pairs of its room whose pages went back
  uint64_t given_back = 0;     // bytes
};

// The pairs of every left row in ranges of the in-memory driver's size, a round of ranges
// (RoomPagesBack::round_pieces) at a time on up to `workers` threads. The rooms' pages of the pairs
// a round has read are given back once it ends, and `charge` holds the ranges made beyond what went
// back, so that the ranges and the rooms they are read from take little more room together than
// one of them.
BlockVector<ProbedRange> pairs_of_left_ranges(std::span<const PairLists<uint32_t>> parts, const PairRooms<uint32_t>& rooms,
                                              uint64_t left_rows, uint64_t workers, StateCharge& charge) {
  const BlockVector<ProbeRange> pieces = join_probe_ranges(left_rows);
  RoomPagesBack pages(rooms, parts.size(), true);
  const uint64_t round_pieces = pages.round_pieces(workers, pieces.size());
  BlockVector<ProbedRange> ranges;
  ranges.reserve(pieces.size());
  uint64_t made = 0;
  for (size_t first = 0; first < pieces.size(); first += round_pieces) {
    const size_t end = std::min<size_t>(pieces.size(), first + round_pieces);
    for (ProbedRange& range : pool_claim_map(BlockVector<ProbeRange>(pieces.begin() + first, pieces.begin() + end), workers,
                                             [parts](ProbeRange piece) { return pairs_of_left_range(parts, piece); })) {
      made += (range.pairs.left.capacity() + range.pairs.right.capacity()) * sizeof(uint32_t);
      ranges.push_back(std::move(range));
    }
    charge.record(made - std::min(made, pages.given_back));
    pages.after_round(parts, pieces[end - 1].second);
  }
  return ranges;
}

// Where every partition gave each of its left rows exactly one pair: the pairs of all left rows as
// one range, each right row written at its left row's place of one list, JOIN_PROBE_RANGE_ROWS
// left rows at a time on up to `workers` threads, the left rows their own, and the facts that
// range_facts would find. As one list the right rows take huge pages, and so fault a few times
// rather than once per page; the left rows are written over the room the pairs' left rows leave.
// None where the pairs are not one each, or where the right rows are their own left rows' in some
// of those pieces but not in all: ranges of the in-memory driver's size then share the right
// blocks in those pieces alone.
std::optional<ProbedRange> pairs_of_every_left_row(std::span<const PairLists<uint32_t>> parts,
                                                   PairRooms<uint32_t>& rooms, uint64_t left_rows, uint64_t workers) {
  uint64_t total = 0;
  for (const PairLists<uint32_t>& pairs : parts) {
    if (!pairs.one_each) return std::nullopt;
    total += pairs.lefts().size();
  }
  if (total != left_rows) return std::nullopt;
  ProbedRange out;
  out.pairs.right.resize(left_rows);
  uint32_t* const right = out.pairs.right.data();
  // Per piece: whether a right row is absent or lies below the one before it (the piece's first
  // against the last of the piece before, read once every piece is written), and whether every
  // right row is its left row.
  const auto place_piece = [parts, right](ProbeRange piece) {
    thread_local BlockVector<std::pair<uint64_t, uint64_t>> spans;
    left_range_spans(parts, piece, spans);
    for (size_t part = 0; part < parts.size(); ++part) {
      const uint32_t* lefts = parts[part].lefts().data();
      const uint32_t* rights = parts[part].rights().data();
      for (uint64_t at = spans[part].first; at < spans[part].second; ++at) right[lefts[at]] = rights[at];
    }
    bool falls = right[piece.first] == GATHER_ABSENT_ROW;
    bool own = right[piece.first] == piece.first;
    for (uint64_t row = piece.first + 1; row < piece.second; ++row) {
      own &= right[row] == row;
      falls |= right[row] == GATHER_ABSENT_ROW || right[row] < right[row - 1];
    }
    return std::pair<bool, bool>{falls, own};
  };
  // The pieces go a round (RoomPagesBack::round_pieces) at a time, and the rooms' right rows that a
  // round has read are given back once it ends, so that the new list and the rooms' right list take
  // little more room together than one of them. The new list is written page by page as the rounds
  // go (a large one comes from the system untouched), and charged by what it holds beyond what the
  // rooms gave back.
  RoomPagesBack pages(rooms, parts.size(), false);
  const BlockVector<ProbeRange> ranges = join_probe_ranges(left_rows);
  const uint64_t round_pieces = pages.round_pieces(workers, ranges.size());
  StateCharge placed;
  BlockVector<std::pair<bool, bool>> pieces;
  pieces.reserve(ranges.size());
  for (size_t first = 0; first < ranges.size(); first += round_pieces) {
    const size_t end = std::min<size_t>(ranges.size(), first + round_pieces);
    const uint64_t written = ranges[end - 1].second;
    placed.record(written * sizeof(uint32_t) - pages.given_back);
    for (const std::pair<bool, bool>& piece :
         pool_claim_map(BlockVector<ProbeRange>(ranges.begin() + first, ranges.begin() + end), workers, place_piece)) {
      pieces.push_back(piece);
    }
    pages.after_round(parts, written);
  }
  const auto own = [](const std::pair<bool, bool>& piece) { return piece.second; };
  const bool every_own = std::all_of(pieces.begin(), pieces.end(), own);
  if (!every_own && std::any_of(pieces.begin(), pieces.end(), own)) {
    // The ranges of left rows read the rooms' right rows again: those given back are written back
    // from the list in left-row order.
    for (size_t part = 0; part < parts.size(); ++part) {
      const uint32_t* lefts = parts[part].lefts().data();
      uint32_t* rights = parts[part].room_right;
      for (uint64_t at = 0; at < pages.read[part]; ++at) rights[at] = right[lefts[at]];
    }
    return std::nullopt;
  }
  bool falls = std::any_of(pieces.begin(), pieces.end(), [](const std::pair<bool, bool>& piece) { return piece.first; });
  for (uint64_t start = JOIN_PROBE_RANGE_ROWS; start < left_rows && !falls; start += JOIN_PROBE_RANGE_ROWS) {
    falls = right[start] < right[start - 1];
  }
  // The rooms' left rows are read no more: the list of left rows takes their room when it is theirs.
  if (rooms.left.size() == left_rows) {
    out.pairs.left = std::move(rooms.left);
  } else {
    out.pairs.left.resize(left_rows);
  }
  uint32_t* const left = out.pairs.left.data();
  (void)pool_claim_map(join_probe_ranges(left_rows), workers, [left](ProbeRange piece) {
    std::iota(left + piece.first, left + piece.second, static_cast<uint32_t>(piece.first));
    return piece.first;
  });
  // Every right row is in the new list: the rooms' right list is read no more.
  rooms.right = FilledLater<uint32_t>();
  out.facts.identity.left = true;
  out.facts.identity.right = every_own;
  out.facts.left_up = true;
  out.facts.right_up = !falls;
  return out;
}

// The windows of output rows that the pairs in left-row order are gathered in, each window's pairs
// given back once it is gathered.
inline constexpr uint64_t GATHER_WINDOWS = 4;

// The output columns in left-row order; the partitions' lists and the shared rooms are given back
// once the pairs are in that order.
Result<BlockVector<CellRef>> gather_in_left_order(std::span<const GatherColumnSpec> specs,
                                                  BlockVector<PairLists<uint32_t>>& parts, PairRooms<uint32_t>& rooms,
                                                  uint64_t left_rows, uint64_t workers) {
  std::vector<OutputColumnSlot> slots(specs.size());
  for (size_t position = 0; position < specs.size(); ++position) {
    if (kind_from_byte(static_cast<uint8_t>(specs[position].column->kind)) == Kind::Table) return EngineError::type();
    slots[position].column = specs[position].column;
    slots[position].side = specs[position].side;
  }
  const std::span<const PairLists<uint32_t>> lists(parts);
  BlockVector<ProbedRange> ranges;
  StateCharge ranges_charge;
  bool share = true;
  if (std::optional<ProbedRange> every = pairs_of_every_left_row(lists, rooms, left_rows, workers)) {
    // One pair per left row: the pairs line up with the left rows, as the in-memory driver's route
    // finds from its first range, whose left rows are then its own.
    ranges.push_back(std::move(*every));
  } else {
    ranges = pairs_of_left_ranges(lists, rooms, left_rows, workers, ranges_charge);
    share = probe_and_gather_route(ranges.front(), left_rows);
  }
  // The pairs in left-row order are held, and charged, until the output is gathered; the rooms
  // charge only what they still hold, one of their lists having been taken over as the left rows.
  // The pairs are charged in full once the rooms have gone, as some of the rooms' pages may have
  // gone back already.
  rooms.charge_lists();
  uint64_t range_bytes = 0;
  for (const ProbedRange& range : ranges) {
    range_bytes += (range.pairs.left.capacity() + range.pairs.right.capacity()) * sizeof(uint32_t);
  }
  const bool own_lists = std::any_of(parts.begin(), parts.end(), [](const PairLists<uint32_t>& pairs) {
    return pairs.left.capacity() != 0;
  });
  for (PairLists<uint32_t>& part : parts) part.release();
  parts = {};
  rooms = {};
  ranges_charge.set(range_bytes);
  // The partitions' lists of their own, freed here, are of sizes the gather asks for no more: they
  // go back to the system rather than staying resident in the caches beside the output.
  if (own_lists) trim_block_caches();
  ProbedPairs pairs = probed_pairs(std::move(ranges), share);
  // The output is gathered in windows of left rows, one after another: each window's blocks are
  // charged beside the pairs still held, and the pairs of the rows gathered then go, so that the
  // pairs and the output held together stay near the larger of the two rather than their sum.
  // A range whose lists give back their pages gives back those of the rows gathered even before
  // the whole range is: the pairs in left-row order as one range go window by window too.
  StateCharge output_charge;
  uint64_t output_bytes = 0;
  size_t kept_from = 0;
  uint64_t kept_given = 0;  // the pairs of the first range kept whose pages went back
  const auto gathered = [&](uint64_t done, std::span<const Cell* const> blocks) {
    output_bytes += output_bytes_of_its_own(blocks);
    output_charge.record(output_bytes);
    while (kept_from < pairs.parts.size() && pairs.starts[kept_from + 1] <= done) {
      CompactPairs& part = pairs.parts[kept_from++];
      range_bytes -= (part.left.capacity() + part.right.capacity() - 2 * kept_given) * sizeof(uint32_t);
      part = CompactPairs{};
      kept_given = 0;
    }
    if (kept_from < pairs.parts.size()) {
      CompactPairs& part = pairs.parts[kept_from];
      const uint64_t read = done - std::min(done, pairs.starts[kept_from]);
      if (read > kept_given && pair_pages_go_back(part)) {
        release_large_array_pages(part.left.data(), read * sizeof(uint32_t));
        release_large_array_pages(part.right.data(), read * sizeof(uint32_t));
        range_bytes -= 2 * (read - kept_given) * sizeof(uint32_t);
        kept_given = read;
      }
    }
    ranges_charge.record(range_bytes);
  };
  const bool pages_back = pairs.parts.size() == 1 && pair_pages_go_back(pairs.parts.front());
  const uint64_t windows = pairs.parts.size() > 1 || pages_back ? GATHER_WINDOWS : 1;
  return gather_probed_pairs_in_windows(slots, pairs, share, workers, windows, gathered);
}

// What a partition pair joined from its kept keys holds while it is joined (PairJoin's `held`): both
// sides' row numbers and its table over the built side's rows.
uint64_t pair_held_bytes(uint64_t left_rows, uint64_t right_rows, const PairRoute& route) {
  const uint64_t built = route.left_built ? left_rows : right_rows;
  const uint64_t slots = std::min(std::bit_ceil<uint64_t>(std::max<uint64_t>(16, 2 * built)), uint64_t{1} << 31);
  return (left_rows + right_rows) * sizeof(uint64_t) + (slots + 1) * sizeof(uint32_t) + built * sizeof(PairEntry);
}

// How many of the partition pairs of a join from kept keys are joined at once: at most `tasks`, and
// no more than fit the budget at the join's fullest moment, whatever the order the pairs finish in.
// A pair charges its room as it starts and keeps it, gives back its keys (`key_bytes`, charged
// now) once it is joined, and holds its row lists and table while it runs. So the charge never
// passes the states charged beside the keys, each pair's larger of its room and its keys, and for
// each pair in flight its holdings and the smaller of the two. Where not even one fits, no count
// of pairs keeps the join within the budget, and fewer would only slow it: all `tasks` go.
template <class Row>
uint64_t pairs_in_flight(const JoinSpillSide& left_parts, const JoinSpillSide& right_parts,
                         std::span<const uint64_t> present, const PairRoute& route, const PairRooms<Row>& rooms,
                         std::span<const uint64_t, JOIN_SPILL_PARTITIONS> key_bytes, uint64_t tasks) {
  uint64_t keys = 0;
  uint64_t fullest = 0;
  uint64_t per_pair = 1;
  for (const uint64_t partition : present) {
    const uint64_t left_rows = left_parts[partition]->rows;
    const uint64_t right_rows = right_parts[partition] ? right_parts[partition]->rows : 0;
    const uint64_t room = rooms.room_bytes(left_rows);
    keys += key_bytes[partition];
    fullest = saturating_add(fullest, std::max(room, key_bytes[partition]));
    per_pair = std::max(per_pair, pair_held_bytes(left_rows, right_rows, route) + std::min(room, key_bytes[partition]));
  }
  const uint64_t charged = runtime().charged_bytes.load(std::memory_order_relaxed);
  fullest = saturating_add(fullest, charged > keys ? charged - keys : 0);
  const uint64_t budget = memory_budget();
  const uint64_t most = std::max<uint64_t>(tasks, 1);
  const uint64_t fitting = fullest < budget ? (budget - fullest) / per_pair : 0;
  return fitting == 0 ? most : std::min(fitting, most);
}

// The join of every partition pair from the partitions' row numbers, with pairs of Row numbers and
// kept keys of Key values.
template <class Row, class Key>
Result<JoinOutput> join_partitions(const JoinSide& left, const JoinSide& right, const NamePairs& keys,
                                   const JoinKeyIndices& indices, JoinKind kind, const JoinSpillSide& left_parts,
                                   const JoinSpillSide& right_parts, std::optional<FlatKeyPair<Key>> flat_keys,
                                   PairRoute route, QueryContext& ctx, SpillRemover& remover) {
  // The partition pairs are joined by up to `tasks` workers at once, each claiming the next pair,
  // their pieces sized, and each piece's join held to its share of the budget (KeptPairs), so that
  // the pieces in flight together fit the budget and the memory the kept pairs leave. Each pair's
  // row numbers are kept in lists of its own; the output columns are gathered from the inputs once
  // at the end, so that no column is read anew per partition.
  std::vector<uint64_t> present;
  for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
    if (left_parts[partition]) present.push_back(partition);
  }
  const uint64_t tasks = std::min<uint64_t>(present.size(), parallel_join_workers());
  const bool with_right = kind == JoinKind::Inner || kind == JoinKind::Left;
  const size_t output_columns = with_right ? join_gather_specs(left, right, keys).size() : left.columns.size();
  const uint64_t machine_memory = detect_memory_limit_once();
  const uint64_t pair_bytes = 2 * sizeof(Row) + 8 * static_cast<uint64_t>(indices.left.size() + 2);
  KeptPairs kept;
  kept.bytes_per_pair = pair_bytes + 8 * static_cast<uint64_t>(output_columns);
  kept.budget = memory_budget();
  kept.machine_memory = machine_memory;
  kept.tasks = std::max<uint64_t>(tasks, 1);
  // Inner and left joins on one Int key join each pair straight from the keys flattened while the
  // sides were partitioned; the others join the pairs' key columns through the in-memory driver.
  if (!flat_keys) {
    kept.left_keys = int_key_sources(left, indices.left);
    kept.right_keys = int_key_sources(right, indices.right);
  }
  // A piece's join holds its pairs beside the key side's columns and row numbers.
  const uint64_t piece_pair_bytes = join_output_row_bytes(indices.left.size() + 2);
  const uint64_t piece_rows = std::max<uint64_t>(1, kept.budget / kept.tasks / piece_pair_bytes);
  PairRooms<Row> rooms;
  // Each partition's lists of their own, charged until the output is gathered.
  std::array<StateCharge, JOIN_SPILL_PARTITIONS> list_charges;
  std::array<uint64_t, JOIN_SPILL_PARTITIONS> room_at{};
  if (flat_keys) {
    uint64_t total = 0;
    for (const uint64_t partition : present) {
      room_at[partition] = total;
      total += left_parts[partition]->rows;
    }
    rooms.take(total);
  }
  uint64_t in_flight = tasks;
  if (flat_keys) {
    std::array<uint64_t, JOIN_SPILL_PARTITIONS> key_bytes{};
    for (const uint64_t partition : present) {
      key_bytes[partition] = flat_keys->left.bytes_of(partition) + flat_keys->right.bytes_of(partition);
    }
    in_flight = pairs_in_flight(left_parts, right_parts, present, route, rooms, key_bytes, tasks);
  }
  const auto join_partition_pair = [&](uint64_t partition) -> Result<PairLists<Row>> {
    if (ctx.cancelled()) return EngineError::cancelled();
    Result<BlockVector<uint64_t>> left_rows = read_spill_partition(*left_parts[partition], left.rows());
    if (!left_rows) return std::move(left_rows).error();
    BlockVector<uint64_t> right_rows;
    if (const std::optional<JoinSpillPartition>& right_part = right_parts[partition]) {
      Result<BlockVector<uint64_t>> read = read_spill_partition(*right_part, right.rows());
      if (!read) return std::move(read).error();
      right_rows = std::move(read).value();
    }
    // Read once: the pair's tables go now, on the remover's thread while the pairs are joined, rather
    // than all at the end.
    remover.remove(left_parts[partition]->path);
    if (right_parts[partition]) remover.remove(right_parts[partition]->path);
    PairLists<Row> pairs;
    pairs.charge = &list_charges[partition];
    if (flat_keys) {
      pairs.give_room(rooms.left.data() + room_at[partition], rooms.right.data() + room_at[partition],
                      left_rows->size());
      rooms.charge_room(partition, left_rows->size());
      // The pair's row lists and table, while it is joined.
      StateCharge held;
      held.set((left_rows->capacity() + right_rows.capacity()) * sizeof(uint64_t));
      const PairJoin<Key> pair_join{flat_keys->left.parts[partition], flat_keys->right.parts[partition], kind == JoinKind::Left,
                               piece_rows, held};
      Result<void> joined = pair_join.run(*left_rows, right_rows, route, kept, pairs);
      if (!joined) return std::move(joined).error();
      flat_keys->left.release(partition);
      flat_keys->right.release(partition);
    } else {
      // Left rows go in pieces whose pairs fit the budget at one match each; a piece with more
      // matches than that is split further.
      const std::span<const uint64_t> rows_of_pair(*left_rows);
      for (uint64_t start = 0; start < rows_of_pair.size(); start += piece_rows) {
        const std::span<const uint64_t> piece =
            rows_of_pair.subspan(start, std::min(piece_rows, rows_of_pair.size() - start));
        if (Result<void> joined =
                join_pairs_within_budget(left, piece, right, right_rows, keys, indices, kind, ctx, kept, pairs);
            !joined) {
          return std::move(joined).error();
        }
      }
    }
    // The lists are kept until the output is gathered: no room past the pairs is kept with them.
    pairs.left.shrink_to_fit();
    pairs.right.shrink_to_fit();
    pairs.charge_lists();
    return pairs;
  };
  std::atomic<bool> failed{false};
  BlockVector<Result<PairLists<Row>>> joined =
      pool_claim_map(std::move(present), in_flight, [&](uint64_t partition) -> Result<PairLists<Row>> {
        // A failed pair ends the join: the pairs not yet begun are not joined.
        if (failed.load(std::memory_order_relaxed)) return PairLists<Row>{};
        Result<PairLists<Row>> pairs = join_partition_pair(partition);
        if (!pairs) failed.store(true, std::memory_order_relaxed);
        return pairs;
      });
  BlockVector<PairLists<Row>> parts;
  parts.reserve(joined.size());
  for (Result<PairLists<Row>>& pairs : joined) {
    if (!pairs) return std::move(pairs).error();
    parts.push_back(std::move(pairs).value());
  }
  joined = {};
  // Where no partition's pairs lie in the shared rooms (every one outgrew its room, as where left
  // rows meet several right rows), the rooms go before the output is gathered.
  if (std::all_of(parts.begin(), parts.end(), [](const PairLists<Row>& pairs) { return pairs.outside_room(); })) {
    for (PairLists<Row>& pairs : parts) pairs.leave_empty_room();
    rooms = PairRooms<Row>();
  }
  kept.left_keys.clear();
  kept.right_keys.clear();
  const bool flat_route = flat_keys.has_value();
  flat_keys.reset();

  Result<JoinOutput> empty = join_taken(left, {}, right, {}, keys, kind, ctx);
  const bool no_pairs =
      std::all_of(parts.begin(), parts.end(), [](const PairLists<Row>& pairs) { return pairs.lefts().empty(); });
  if (!empty || no_pairs) return empty;
  if (ctx.cancelled()) return EngineError::cancelled();
  std::vector<GatherColumnSpec> specs;
  if (with_right) {
    specs = join_gather_specs(left, right, keys);
  } else {
    for (const CellRef& column : left.columns) specs.push_back(GatherColumnSpec{GatherSide::Left, column});
  }
  if constexpr (std::is_same_v<Row, uint32_t>) {
    if (flat_route && !route.left_built && left.rows() > 0) {
      Result<BlockVector<CellRef>> gathered = gather_in_left_order(specs, parts, rooms, left.rows(), parallel_join_workers());
      if (!gathered) return std::move(gathered).error();
      JoinOutput out;
      out.names = std::move(empty->names);
      out.columns.assign(std::make_move_iterator(gathered->begin()), std::make_move_iterator(gathered->end()));
      return out;
    }
  }
  KernelResult<BlockVector<CellRef>> columns =
      gather_spilled_columns<Row>(specs, std::span<PairLists<Row>>(parts), rooms, left.rows(),
                                  parallel_join_workers());
  if (!columns) return EngineError(columns.error());
  JoinOutput out;
  out.names = std::move(empty->names);
  out.columns.assign(std::make_move_iterator(columns->begin()), std::make_move_iterator(columns->end()));
  return out;
}

// Whether the valid values of both sides' keys lie within 2^32 consecutive values, so that their
// low 32 bits tell them apart (KeptKey).
bool keys_fit_32_bits(const Cell* left_key, const Cell* right_key) {
  std::optional<MinMax<int64_t>> range;
  for (const Cell* column : {left_key, right_key}) {
    const std::optional<MinMax<int64_t>> side = fold_i64_min_max(column);
    if (!side) continue;
    range = range ? MinMax<int64_t>{std::min(range->min, side->min), std::max(range->max, side->max)} : *side;
  }
  return !range || static_cast<uint64_t>(range->max) - static_cast<uint64_t>(range->min) <= UINT32_MAX;
}

// The partition tables of both sides removed on several threads, a table each, before the
// directory goes: one after another their files take tens of milliseconds to remove. Failures
// are ignored; whatever is left goes with the directory.
void remove_partition_tables(const std::string& directory) {
  BlockVector<uint64_t> tables(2 * JOIN_SPILL_PARTITIONS);
  std::iota(tables.begin(), tables.end(), uint64_t{0});
  pool_claim_map(std::move(tables), parallel_join_workers(), [&](uint64_t table) {
    remove_tree(spill_run_path(directory, table));
    return table;
  });
}

}  // namespace

Result<JoinOutput> spill_join_in(const std::string& directory, const JoinSide& left, const JoinSide& right,
                                 const NamePairs& keys, JoinKind kind, QueryContext& ctx, SpillRemover& remover) {
  KernelResult<JoinKeyIndices> indices = resolve_join_keys(left, right, keys);
  if (!indices) return EngineError(indices.error());
  // Inner and left joins on one Int key keep the key's values as the sides are partitioned.
  const bool one_int_key = (kind == JoinKind::Inner || kind == JoinKind::Left) && indices->left.size() == 1 &&
                           left.columns[indices->left[0]]->kind == Kind::Int &&
                           right.columns[indices->right[0]]->kind == Kind::Int;
  // Every pair takes the route the in-memory join of the whole inputs would, so that each left
  // row meets its matches in that join's order. Where the pairs are then put back in left-row
  // order (join_partitions), the output does not show which partition a row fell into, and a
  // cheaper hash may choose it.
  const PairRoute route = pair_route(kind, left.rows(), right.rows());
  const bool narrow = left.rows() < UINT32_MAX && right.rows() < UINT32_MAX;
  const bool left_order = one_int_key && narrow && !route.left_built;
  const auto join_sides = [&]<class Key>(std::optional<FlatKeyPair<Key>> flat_keys) -> Result<JoinOutput> {
    Result<JoinSpillSide> left_parts = partition_side<Key>(left.columns, indices->left, directory, 0, ctx,
                                                           flat_keys ? &flat_keys->left : nullptr, left_order);
    if (!left_parts) return std::move(left_parts).error();
    Result<JoinSpillSide> right_parts = partition_side<Key>(right.columns, indices->right, directory,
                                                            JOIN_SPILL_PARTITIONS, ctx,
                                                            flat_keys ? &flat_keys->right : nullptr, left_order);
    if (!right_parts) return std::move(right_parts).error();
    // The windows' row lists, freed as each was written, stay in the caches and kept mappings for
    // the next window; the pairs ask for none of their sizes, and they go back to the system.
    trim_block_caches();
    return narrow ? join_partitions<uint32_t, Key>(left, right, keys, *indices, kind, *left_parts, *right_parts,
                                                   std::move(flat_keys), route, ctx, remover)
                  : join_partitions<uint64_t, Key>(left, right, keys, *indices, kind, *left_parts, *right_parts,
                                                   std::move(flat_keys), route, ctx, remover);
  };
  if (!one_int_key) return join_sides(std::optional<FlatKeyPair<int64_t>>());
  if (keys_fit_32_bits(left.columns[indices->left[0]].get(), right.columns[indices->right[0]].get())) {
    return join_sides(std::optional<FlatKeyPair<uint32_t>>(std::in_place));
  }
  return join_sides(std::optional<FlatKeyPair<int64_t>>(std::in_place));
}

Result<JoinOutput> spill_join(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                              QueryContext& ctx) {
  if (KernelResult<JoinKeyIndices> indices = resolve_join_keys(left, right, keys); !indices) {
    return EngineError(indices.error());
  }
  Result<std::string> path = spill_file_path(JOIN_SPILL_TAG);
  if (!path) return std::move(path).error();
  const SpillDir directory(std::move(path).value());
  // Declared after the directory, so that on every way out its removals end before the directory goes.
  SpillRemover remover;
  Result<JoinOutput> joined = spill_join_in(directory.path(), left, right, keys, kind, ctx, remover);
  remover.finish();
  remove_partition_tables(directory.path());
  return joined;
}

}  // namespace tarvik
