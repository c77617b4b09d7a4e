/*
 * Checks the life of a cell, from the header and payload it is given to the place they go when the
 * last reference is released. A released header is parked on a list belonging to the releasing
 * thread and reused from there; the overflow goes to the block cache, and large payloads go back
 * to the system. Tests compare live_cell_count before and after, since the count spans threads,
 * and those that need an empty free list run in a new thread. Calls that must stop are run through
 * stop_message, which returns the text so that the state left behind can be checked. The last
 * tests cover payloads inside a registered mapping, which stays mapped while anything holds it.
 */
#include "alloc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "blockpool.h"
#include "mask.h"
#include "stop_message.h"

namespace tarvik {
namespace {

// The span only borrows the storage of the vector, so the vector must outlive each use of it.
std::span<const uint8_t> int_bytes(const std::vector<int64_t>& values) {
  return {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(int64_t)};
}

// True while [address, address + length) is mapped.
bool is_mapped(const void* address, size_t length) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // mincore accepts only page-aligned addresses, so the start is rounded down. The mask works
  // because a page size is a power of two.
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  std::vector<unsigned char> residency((length + page - 1) / page + 1);
  // mincore writes one byte per page and fails with ENOMEM if the range contains unmapped pages.
  // Any other error would say nothing about the mapping, so it fails the test.
  if (mincore(reinterpret_cast<void*>(start), length, residency.data()) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

TEST(Cell, KindAndEncodingCodesAndNames) {
  struct KindCase {
    uint8_t code;
    const char* name;
  };
  // The codes leave a gap: 0 to 4, then 16 to 18. The rejected codes below include 5 and 15, at
  // either edge of that gap, and 19, just past the end.
  const KindCase kinds[] = {{0, "Bool"}, {1, "Int"},   {2, "Float"},      {3, "Str"},
                            {4, "Table"}, {16, "Date"}, {17, "Timestamp"}, {18, "Time"}};
  for (const KindCase& k : kinds) EXPECT_EQ(kind_name(kind_from_byte(k.code)), k.name);
  const char* encodings[] = {"Plain", "Constant", "Sequence", "BoolBits", "For",        "Delta",  "Dict",
                             "Rle",   "Sym8",     "Views",    "Directory", "GlobalDict", "Sym8For"};
  // The position in the array is the code, so the order of the names matters as much as their
  // spelling.
  for (uint8_t code = 0; code < 13; ++code) EXPECT_EQ(encoding_name(encoding_from_byte(code)), encodings[code]);

  for (uint8_t bad : {5, 15, 19, 255}) EXPECT_EQ(stop_message([&] { kind_from_byte(bad); }), "valid kind");
  // The cast makes a Kind that never went through kind_from_byte, so kind_name must do its own
  // check.
  EXPECT_EQ(stop_message([] { kind_name(static_cast<Kind>(7)); }), "valid kind");
  for (uint8_t bad : {13, 255}) EXPECT_EQ(stop_message([&] { encoding_from_byte(bad); }), "valid encoding");
  EXPECT_FALSE(is_column_kind(Kind::Table));
  EXPECT_TRUE(is_int_like(Kind::Timestamp));
  EXPECT_FALSE(is_int_like(Kind::Float));
}

TEST(Cell, FreedHeaderIsReusedWithEveryFieldRewritten) {
  const int64_t live = live_cell_count();
  Cell* first = alloc_cell(Kind::Int, Encoding::Plain, 5);
  EXPECT_EQ(live_cell_count(), live + 1);
  alloc_payload(first, 40);
  // Dirties the attributes and inline words, so that the checks on the second cell fail if
  // alloc_cell leaves anything behind from the first.
  first->attrs |= SORTED | HAS_STATS;
  first->inline_words[2] = 7;
  first->inline_words[3] = 9;
  const size_t parked = cell_free_list_length();
  release_cell(first);
  EXPECT_EQ(cell_free_list_length(), parked + 1);
  EXPECT_EQ(live_cell_count(), live);

  Cell* second = alloc_cell(Kind::Str, Encoding::Views, 9);
  // The header released last is handed out first, so the same address comes back and the field
  // checks below really look at a reused header.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->kind, Kind::Str);
  EXPECT_EQ(second->encoding, Encoding::Views);
  EXPECT_EQ(second->attrs, 0);
  EXPECT_EQ(second->reserved, 0);
  EXPECT_EQ(second->refcount.load(), 1u);
  EXPECT_TRUE(is_unique(second));
  EXPECT_EQ(second->lanes, 9u);
  EXPECT_EQ(second->payload, nullptr);
  EXPECT_EQ(second->payload_len, 0u);
  for (uint64_t word : second->inline_words) EXPECT_EQ(word, 0u);
  release_cell(second);
}

TEST(Cell, PayloadsFromOneMebibyteAreMapped) {
  struct Case {
    uint64_t n;
    bool mapped;
  };
  // The sizes lie on both sides of the limit: 1,048,575 bytes is still an ordinary payload and
  // 1,048,576 is mapped. A size of zero must also give a non-null, aligned pointer.
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{1'048'575, false}, Case{1'048'576, true}}) {
    SCOPED_TRACE(c.n);
    Cell* cell = alloc_cell(Kind::Int, Encoding::Plain, 0);
    alloc_payload(cell, c.n);
    ASSERT_NE(cell->payload, nullptr);
    EXPECT_EQ(cell->payload_len, c.n);
    EXPECT_EQ(cell->attrs, c.mapped ? PAYLOAD_MMAPPED : 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cell->payload) % 64, 0u);
    if (c.n > 0) {
      EXPECT_EQ(cell->payload[0], 0);
      EXPECT_EQ(cell->payload[c.n - 1], 0);
    }
    // The address is saved because the cell must not be read once it is released. After that it
    // serves only as a number to ask the system about.
    uint8_t* payload = cell->payload;
    release_cell(cell);
    if (c.mapped) {
      EXPECT_FALSE(is_mapped(payload, c.n));
    }
  }
  // A payload goes to a cell that has none yet.
  Cell* cell = alloc_cell(Kind::Int, Encoding::Plain, 0);
  alloc_payload(cell, 8);
  EXPECT_EQ(stop_message([&] { alloc_payload(cell, 8); }), "assertion failed: cell->payload == nullptr");
  release_cell(cell);
}

TEST(LargeArray, FromFourMebibytesTheSystemGivesZeroedHugePageAlignedArrays) {
  // Sizes around the threshold, one that is not a whole number of small pages.
  for (const size_t count : {size_t{1000}, LARGE_ARRAY_MIN / 8 - 1, LARGE_ARRAY_MIN / 8, LARGE_ARRAY_MIN / 8 + 513}) {
    SCOPED_TRACE(count);
    LargeVec<uint64_t> values(count);
    ASSERT_EQ(values.size(), count);
    EXPECT_EQ(values.front(), 0u);
    EXPECT_EQ(values.back(), 0u);
    for (size_t i = 0; i < count; ++i) values[i] = i * 3;
    // Sanitizer builds take large arrays from the C++ heap, so only the contents are checked there.
    const bool from_system = large_arrays_from_system();
    if (from_system && count * 8 >= LARGE_ARRAY_MIN) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % (size_t{2} << 20), 0u);
    }
    // Growing past the threshold moves every value into the new array.
    values.resize(count * 2 + 1, 7);
    // Differences are summed and checked once, which avoids an expectation for each of more than
    // half a million values.
    uint64_t mismatches = 0;
    for (size_t i = 0; i < count; ++i) mismatches += values[i] != i * 3;
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(values[count], 7u);
    EXPECT_EQ(values.back(), 7u);
    const uint64_t* data = values.data();
    // Address and capacity are read before the assignment below frees the array. Capacity is used
    // instead of size because the whole allocation has to be gone.
    const size_t bytes = values.capacity() * 8;
    values = LargeVec<uint64_t>();
    if (from_system && bytes >= LARGE_ARRAY_MIN) EXPECT_FALSE(is_mapped(data, bytes));
  }
}

TEST(Cell, ConstructorsCopyValuesAndTheFirstMaskBytes) {
  const std::vector<int64_t> values = {3, -1, 1LL << 40};
  std::vector<uint8_t> long_mask(300);
  // 13 is odd, so the first 256 bytes of this pattern all differ, and a mask copied from a wrong
  // position would show up in the comparison.
  for (size_t i = 0; i < long_mask.size(); ++i) long_mask[i] = static_cast<uint8_t>(i * 13 + 1);

  CellRef plain = CellRef::adopt(make_plain_cell(Kind::Int, int_bytes(values), 3));
  EXPECT_EQ(plain->encoding, Encoding::Plain);
  EXPECT_EQ(plain->payload_len, 24u);
  EXPECT_EQ(plain->attrs, 0);
  EXPECT_EQ(std::memcmp(plain->payload, values.data(), 24), 0);
  EXPECT_EQ(cell_mask(plain.get()), nullptr);

  CellRef masked = CellRef::adopt(make_cell_from_payload(Kind::Date, Encoding::For, 3, int_bytes(values), long_mask));
  EXPECT_EQ(masked->kind, Kind::Date);
  EXPECT_EQ(masked->encoding, Encoding::For);
  // The mask lies directly behind the values: 24 bytes of values, then MASK_BYTES of mask. The
  // rest of the 300 bytes passed in is not copied.
  EXPECT_EQ(masked->payload_len, 24u + MASK_BYTES);
  EXPECT_EQ(masked->attrs, HAS_NULLS);
  EXPECT_EQ(std::memcmp(masked->payload, values.data(), 24), 0);
  ASSERT_EQ(cell_mask(masked.get()), masked->payload + 24);
  EXPECT_EQ(std::memcmp(cell_mask(masked.get()), long_mask.data(), MASK_BYTES), 0);

  const int64_t live = live_cell_count();
  const std::vector<uint8_t> short_mask(255, 0xFF);
  EXPECT_EQ(stop_message([&] { make_plain_cell(Kind::Int, int_bytes(values), 3, short_mask); }),
            "assertion failed: mask.size() >= MASK_BYTES");
  // The stop must not leave a half-made cell behind, so the live count has to be what it was
  // before the call.
  EXPECT_EQ(live_cell_count(), live);

  CellRef empty = CellRef::adopt(make_plain_cell(Kind::Float, {}, 0));
  EXPECT_EQ(empty->payload_len, 0u);
  EXPECT_EQ(empty->lanes, 0u);
}

TEST(Cell, DirectoryReleaseFreesOnlyChildrenWithoutOtherHolders) {
  const int64_t live = live_cell_count();
  const std::vector<int64_t> values = {1, 2};
  Cell* children[] = {make_plain_cell(Kind::Int, int_bytes(values), 2), make_plain_cell(Kind::Int, int_bytes(values), 2),
                      make_plain_cell(Kind::Int, int_bytes(values), 2)};
  // Gives the middle child a second holder, so that releasing the Directory drops one of its two
  // references while the other children lose their only one.
  CellRef kept = CellRef::share(children[1]);
  Cell* directory = make_directory(Kind::Int, children, 6, true);
  EXPECT_EQ(directory->encoding, Encoding::Directory);
  EXPECT_EQ(directory->lanes, 6u);
  EXPECT_EQ(directory->attrs, HAS_NULLS);
  EXPECT_EQ(directory->payload_len, 3 * sizeof(Cell*));
  EXPECT_EQ(cell_mask(directory), nullptr);
  ASSERT_EQ(directory_children(directory).size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(directory_children(directory)[i], children[i]);
  // Three children and the Directory itself make four live cells; sharing a child adds a
  // reference, not a cell.
  EXPECT_EQ(live_cell_count(), live + 4);

  release_cell(directory);
  EXPECT_EQ(live_cell_count(), live + 1);
  EXPECT_TRUE(is_unique(kept.get()));
  EXPECT_EQ(kept->payload_len, 16u);
  kept.reset();
  EXPECT_EQ(live_cell_count(), live);

  CellRef no_nulls = CellRef::adopt(make_directory(Kind::Str, {}, 0, false));
  EXPECT_EQ(no_nulls->attrs, 0);
}

TEST(Cell, SetCellKindRetagsUniqueCellsOnly) {
  CellRef child = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 4));
  CellRef dict = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Dict, 10));
  // The Dict takes over the reference given up by detach. The child stays unique, which lets the
  // retag reach it as well.
  set_inline_child(dict.get(), child.detach());
  EXPECT_EQ(set_cell_kind(dict.get(), Kind::Date), dict.get());
  EXPECT_EQ(dict->kind, Kind::Date);
  EXPECT_EQ(inline_child(dict.get())->kind, Kind::Date);

  // A shared Dict stops before its child is touched.
  CellRef second_holder = dict;
  EXPECT_EQ(stop_message([&] { set_cell_kind(dict.get(), Kind::Time); }), "assertion failed: self.is_unique()");
  EXPECT_EQ(dict->kind, Kind::Date);
  EXPECT_EQ(inline_child(dict.get())->kind, Kind::Date);

  // 13 is the first code past the valid encodings. The cast puts it into a real cell to reach the
  // check inside set_cell_kind.
  CellRef odd = CellRef::adopt(alloc_cell(Kind::Int, static_cast<Encoding>(13), 1));
  EXPECT_EQ(stop_message([&] { set_cell_kind(odd.get(), Kind::Date); }), "valid encoding");
}

TEST(Cell, DictWithoutItsChildIsFreedQuietly) {
  const int64_t live = live_cell_count();
  // No child was ever set, so the release finds an empty child word and has to skip it instead of
  // following it.
  release_cell(alloc_cell(Kind::Str, Encoding::Dict, 3));
  release_cell(alloc_cell(Kind::Str, Encoding::GlobalDict, 3));
  EXPECT_EQ(live_cell_count(), live);
}

TEST(Cell, LastReleaseOnAnotherThreadRecyclesTheHeaderThere) {
  Cell* cell = make_plain_cell(Kind::Int, {}, 0);
  std::thread thread([cell] {
    release_cell(cell);
    // The list belongs to the releasing thread and not to the one that made the cell. This thread
    // starts with an empty list, so exactly one header is parked.
    EXPECT_EQ(cell_free_list_length(), 1u);
    Cell* reused = alloc_cell(Kind::Bool, Encoding::BoolBits, 1);
    EXPECT_EQ(reused, cell);
    release_cell(reused);
  });
  thread.join();
}

TEST(Cell, DrainHandsHeadersToTheAllocatorCache) {
  // A new thread starts with an empty free list, so the length of 20 below is exact and not
  // shifted by earlier tests.
  std::thread thread([] {
    std::vector<Cell*> cells;
    for (int i = 0; i < 20; ++i) cells.push_back(alloc_cell(Kind::Int, Encoding::Constant, 1));
    for (Cell* cell : cells) release_cell(cell);
    EXPECT_EQ(cell_free_list_length(), 20u);
    const BlockCacheStats before = block_cache_stats();
    drain_cell_free_list();
    const BlockCacheStats after = block_cache_stats();
    EXPECT_EQ(cell_free_list_length(), 0u);
    // The list gives its newest header first (cells 19 down to 0). A push that finds the class-0
    // stack full first sends its eight oldest blocks to the reserve. The new thread's cache may
    // already hold a few class-0 blocks, taken in a run from the reserve that earlier tests of
    // this process filled; from an empty cache the twenty pushes leave 12. None goes to the system.
    uint64_t expected = before.counts[0];
    // Replays the twenty pushes: a full stack first drops to half, then takes the block. With a
    // depth of 16 and an empty start, sixteen pushes fill it, the seventeenth leaves 9 and the
    // twentieth 12.
    for (int pushed = 0; pushed < 20; ++pushed) expected = (expected == CLASS_STACK_DEPTH ? CLASS_STACK_DEPTH / 2 : expected) + 1;
    EXPECT_EQ(after.counts[0], expected);
    EXPECT_EQ(after.system_frees, before.system_frees);
    // The cache now hands out the last one it took.
    EXPECT_EQ(alloc_cell(Kind::Int, Encoding::Plain, 0), cells[0]);
    release_cell(cells[0]);
  });
  thread.join();
}

TEST(Cell, AThreadParksAtMost4096Headers) {
  std::thread thread([] {
    std::vector<Cell*> cells;
    for (int i = 0; i < 4100; ++i) cells.push_back(alloc_cell(Kind::Int, Encoding::Constant, 1));
    // Read after the allocations, which may themselves take blocks from the cache, so that the
    // difference below comes from the releases alone.
    const uint64_t cached = block_cache_stats().counts[0];
    for (Cell* cell : cells) release_cell(cell);
    // The last four went to the allocator's cache, where other threads can get them.
    EXPECT_EQ(cell_free_list_length(), 4096u);
    EXPECT_EQ(block_cache_stats().counts[0], cached + 4);
  });
  thread.join();
}

// Runs after the thread's free list and allocator cache are torn down.
struct CellProbeResult {
  // The starting values 99 are results the test never expects, so a destructor that did not run or
  // returned early makes the checks fail instead of passing unnoticed.
  bool armed = false;
  size_t parked_at_exit = 99;
  size_t parked_after_release = 99;
  uint8_t cache_state = 0;
  uint64_t kind_seen = 0;
};
CellProbeResult cell_probe;

struct CellTeardownProbe {
  ~CellTeardownProbe() {
    // The probe records only after the test body has armed it. The results go to a global, which
    // outlives the thread and is read after the join.
    if (!cell_probe.armed) return;
    cell_probe.parked_at_exit = cell_free_list_length();
    cell_probe.cache_state = block_cache_stats().state;
    const std::vector<int64_t> values = {42};
    Cell* cell = make_plain_cell(Kind::Int, int_bytes(values), 1);
    cell_probe.kind_seen = static_cast<uint64_t>(cell->kind);
    release_cell(cell);
    cell_probe.parked_after_release = cell_free_list_length();
  }
};

TEST(Cell, CellsStillWorkInDestructorsAfterThreadTeardown) {
  const int64_t live = live_cell_count();
  std::thread thread([] {
    // Thread-local objects are destroyed in the reverse order of their construction. The probe
    // must come before the first cell call of this thread, so that its destructor runs after the
    // free list and the cache are gone.
    thread_local CellTeardownProbe probe;
    static_cast<void>(&probe);
    cell_probe.armed = true;
    for (int i = 0; i < 3; ++i) release_cell(alloc_cell(Kind::Float, Encoding::Plain, 0));
    // Each round reuses the header parked by the round before, so three rounds leave one header
    // and not three.
    EXPECT_EQ(cell_free_list_length(), 1u);
  });
  thread.join();
  EXPECT_EQ(cell_probe.parked_at_exit, 0u);
  // The cache reports state 2 once it is torn down; the next test sees state 1 while it is still
  // live. With the list gone too, the released cell must not be parked.
  EXPECT_EQ(cell_probe.cache_state, 2);
  EXPECT_EQ(cell_probe.kind_seen, static_cast<uint64_t>(Kind::Int));
  EXPECT_EQ(cell_probe.parked_after_release, 0u);
  EXPECT_EQ(live_cell_count(), live);
}

// What a thread-exit destructor registered after the free list saw when it released a cell.
struct BeforeTeardownRecord {
  size_t parked_after_release = 99;
  uint8_t cache_state = 0;
} before_teardown_record;

struct BeforeTeardownProbe {
  bool armed = false;
  ~BeforeTeardownProbe() {
    if (!armed) return;
    // Runs while the thread exits. The release can park its header only if the free list still
    // exists at that moment.
    release_cell(alloc_cell(Kind::Int, Encoding::Plain, 0));
    before_teardown_record.parked_after_release = cell_free_list_length();
    before_teardown_record.cache_state = block_cache_stats().state;
  }
};

TEST(Cell, EnsuringTheFreeListKeepsItLiveForStateRegisteredAfterIt) {
  std::thread thread([] {
    // The reverse of the previous order: the free list is registered first and the probe
    // constructed after it, so the probe is destroyed first and finds both list and cache live.
    ensure_cell_free_list_registered();
    EXPECT_EQ(cell_free_list_length(), 0u);  // registering parks no header
    thread_local BeforeTeardownProbe probe;
    probe.armed = true;
  });
  thread.join();
  EXPECT_EQ(before_teardown_record.parked_after_release, 1u);
  EXPECT_EQ(before_teardown_record.cache_state, 1);
}

TEST(Cell, CellRefCopiesRetainAndMovesTransfer) {
  CellRef a = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0));
  CellRef b = a;
  EXPECT_EQ(a->refcount.load(), 2u);
  // A move hands the reference over: b becomes empty and the count stays at two.
  CellRef c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(a->refcount.load(), 2u);
  c = a;  // same cell: one reference dropped, one taken
  EXPECT_EQ(a->refcount.load(), 2u);
  c.reset();
  EXPECT_TRUE(is_unique(a.get()));
}

// Eight threads trade references to shared cells through atomic slots: every slot holds one
// counted reference, taken out and put back with exchanges, so cells are created, retained and
// freed on different threads. At the end no cell may be left.
TEST(Cell, ConcurrentRetainAndReleaseLeaveNoLiveCells) {
  const int64_t live = live_cell_count();
  constexpr int THREADS = 8;
  constexpr int SLOTS = 32;
  constexpr int STEPS = 20000;
  std::atomic<Cell*> slots[SLOTS];
  for (auto& slot : slots) slot.store(nullptr);

  auto worker = [&slots](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<CellRef> held;
    const std::vector<int64_t> values = {1, 2, 3, 4};
    for (int step = 0; step < STEPS; ++step) {
      std::atomic<Cell*>& slot = slots[random() % SLOTS];
      switch (random() % 4) {
        case 0: {
          Cell* fresh;
          // About one new cell in three is a Directory with two children of 4 lanes, so a last
          // release on some other thread also has to release children.
          if (random() % 3 == 0) {
            Cell* leaves[] = {make_plain_cell(Kind::Int, int_bytes(values), 4), alloc_cell(Kind::Int, Encoding::Constant, 4)};
            fresh = make_directory(Kind::Int, leaves, 8, false);
          } else {
            fresh = make_plain_cell(Kind::Int, int_bytes(values), 4);
          }
          // The exchange leaves this thread as the owner of whatever was in the slot. Slots start
          // out empty, so release_cell must accept null.
          release_cell(slot.exchange(fresh));
          break;
        }
        case 1: {
          // Taking the pointer out first makes this thread the owner of the slot's reference. If
          // it only read the slot, another thread could free the cell before share had counted it.
          Cell* taken = slot.exchange(nullptr);
          if (taken == nullptr) break;
          held.push_back(CellRef::share(taken));
          // Another thread may have filled the slot in the meantime, so the cell that comes back
          // from the exchange is released as well.
          release_cell(slot.exchange(taken));
          break;
        }
        case 2:
          if (!held.empty()) {
            // Swapping the chosen entry to the back drops a random reference without moving the
            // rest of the vector.
            std::swap(held[random() % held.size()], held.back());
            held.pop_back();
          }
          break;
        default:
          for (const CellRef& cell : held) ASSERT_GE(cell->refcount.load(), 1u);
          break;
      }
    }
    // held is still alive here. Its references are released when the worker returns, after this
    // drain, so those headers go through the thread's exit path instead.
    drain_cell_free_list();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) threads.emplace_back(worker, 1234 + t);
  for (std::thread& thread : threads) thread.join();
  // With the threads joined, the slots hold the last references. Once these are released, the live
  // count must be back at its first value.
  for (auto& slot : slots) release_cell(slot.exchange(nullptr));
  EXPECT_EQ(live_cell_count(), live);
}

// --- Mapping registry ------------------------------------------------------------------------

class MappingRegistryTest : public ::testing::Test {
 protected:
  static constexpr size_t LENGTH = 4096;
  // The caller gets a raw mapping and no helper unmaps it. That happens when the last reference to
  // the registered mapping is released.
  static uint8_t* map_pages(size_t pages) {
    void* base = mmap(nullptr, pages * LENGTH, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base, MAP_FAILED);
    return static_cast<uint8_t*>(base);
  }
};

TEST_F(MappingRegistryTest, CellsKeepTheMappingUntilTheLastRelease) {
  uint8_t* base = map_pages(1);
  base[100] = 0x5A;
  register_mapping(base, LENGTH);
  Cell* first = wrap_mapped_payload(Kind::Int, Encoding::Plain, 1, base, 8);
  Cell* second = wrap_mapped_payload(Kind::Str, Encoding::Sym8, 1, base + 100, 8);
  EXPECT_EQ(second->payload, base + 100);
  EXPECT_EQ(second->payload_len, 8u);
  EXPECT_EQ(second->attrs, PAYLOAD_MMAPPED | PAYLOAD_IN_MAPPING);
  // Registering counts one reference for the creator and each wrapped payload adds one, which
  // makes three.
  EXPECT_EQ(mapping_entry(base)->count, 3u);

  release_mapping(base);  // the creator lets go
  EXPECT_TRUE(is_mapped(base, LENGTH));
  EXPECT_EQ(second->payload[0], 0x5A);
  release_cell(first);
  EXPECT_EQ(mapping_entry(base)->count, 1u);
  EXPECT_TRUE(is_mapped(base, LENGTH));
  release_cell(second);
  EXPECT_FALSE(mapping_entry(base).has_value());
  EXPECT_FALSE(is_mapped(base, LENGTH));
}

TEST_F(MappingRegistryTest, LookupsStopOutsideRegisteredMappings) {
  // Two registered pages with an unmapped page between them.
  uint8_t* low = map_pages(3);
  // The first and third pages are registered separately, so the hole between them lies past the
  // end of one mapping and before the start of the other.
  uint8_t* high = low + 2 * LENGTH;
  ASSERT_EQ(munmap(low + LENGTH, LENGTH), 0);
  register_mapping(low, LENGTH);
  register_mapping(high, LENGTH);

  // Any address from the first byte to the last finds its mapping, so the two calls raise the
  // count from 1 to 3. The releases use other addresses on purpose and bring it back to 1.
  retain_mapping(low);
  retain_mapping(low + LENGTH - 1);
  EXPECT_EQ(mapping_entry(low)->count, 3u);
  release_mapping(low + 17);
  release_mapping(low + LENGTH - 1);

  struct Case {
    const uint8_t* address;
    const char* message;
  };
  const Case cases[] = {
      {low + LENGTH, "payload past its mapping"},
      {high + LENGTH, "payload past its mapping"},
      {reinterpret_cast<const uint8_t*>(uintptr_t{4096}), "payload does not belong to a registered mapping"},
  };
  for (const Case& c : cases) {
    // Retain and release must stop with the same message. The first byte past a mapping is already
    // outside it, while an address below both mappings gets the other message.
    EXPECT_EQ(stop_message([&] { retain_mapping(c.address); }), c.message);
    EXPECT_EQ(stop_message([&] { release_mapping(c.address); }), c.message);
  }
  // A wrap that cannot retain releases the cell it made.
  const int64_t live = live_cell_count();
  EXPECT_EQ(stop_message([&] { wrap_mapped_payload(Kind::Int, Encoding::Plain, 1, low + LENGTH, 8); }),
            "payload past its mapping");
  EXPECT_EQ(live_cell_count(), live);

  // The registry is still usable after those stops.
  EXPECT_EQ(mapping_entry(low)->count, 1u);
  release_mapping(low);
  release_mapping(high);
  EXPECT_FALSE(is_mapped(low, LENGTH));
  EXPECT_FALSE(is_mapped(high, LENGTH));
}

}  // namespace
}  // namespace tarvik
