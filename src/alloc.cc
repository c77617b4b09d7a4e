#include "alloc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "blockpool.h"
#include "error.h"
#include "mask.h"

namespace tarvik {
namespace {

constexpr const char* CELL_ALLOCATION_FAILED = "cell allocation failed";
constexpr const char* PAYLOAD_ALLOCATION_FAILED = "payload allocation failed";
constexpr const char* PAYLOAD_MMAP_FAILED = "payload mmap failed";
constexpr const char* VALID_KIND = "valid kind";
constexpr const char* VALID_ENCODING = "valid encoding";
constexpr const char* ASSERT_UNIQUE = "self.is_unique()";
constexpr const char* NOT_IN_MAPPING = "payload does not belong to a registered mapping";
constexpr const char* PAST_MAPPING = "payload past its mapping";

// Headers a thread keeps on its free list; it hands further ones to the block allocator, whose
// reserve passes them to other threads. A thread that only frees (the caller dropping results that
// workers built) would otherwise hold every header the workers ever made.
constexpr size_t CELL_FREE_LIST_MAX = 4096;

// Payloads from this size on are anonymous mappings, which go back to the kernel when freed.
constexpr uint64_t PAYLOAD_MMAP_MIN = uint64_t{1} << 20;

struct KindEntry {
  Kind kind;
  std::string_view name;
};
constexpr KindEntry KIND_TABLE[] = {
    {Kind::Bool, "Bool"}, {Kind::Int, "Int"},   {Kind::Float, "Float"},         {Kind::Str, "Str"},
    {Kind::Table, "Table"}, {Kind::Date, "Date"}, {Kind::Timestamp, "Timestamp"}, {Kind::Time, "Time"},
};

// Indexed by encoding code.
constexpr std::string_view ENCODING_NAMES[] = {
    "Plain", "Constant", "Sequence", "BoolBits", "For",        "Delta",   "Dict",
    "Rle",   "Sym8",     "Views",    "Directory", "GlobalDict", "Sym8For",
};

// --- Per-thread recycling of headers -----------------------------------------------------------

enum ListState : uint8_t { UNREGISTERED = 0, LIVE = 1, TORN_DOWN = 2 };

// A recycled header; the free list links through the headers themselves, so pushing a header
// never allocates and the list needs no storage of its own.
struct FreeHeader {
  FreeHeader* next;
};

// One per thread; trivially destructible so that it can still be read (and bypassed) after its
// teardown, from other thread-exit destructors.
struct CellFreeList {
  FreeHeader* top;
  size_t length;
  // Cells this thread allocated minus cells it freed, folded into the process count at exit.
  int64_t live_delta;
  uint8_t state;
};

constinit thread_local CellFreeList thread_free_list{};
// Live-cell deltas of threads whose free list is torn down.
std::atomic<int64_t> exited_live_cells{0};

void return_headers_to_allocator(CellFreeList& list) noexcept {
  while (list.top != nullptr) {
    FreeHeader* header = list.top;
    list.top = header->next;
    --list.length;
    dealloc_block(header, alignof(Cell), sizeof(Cell));
  }
}

void teardown_free_list() noexcept {
  CellFreeList& list = thread_free_list;
  list.state = TORN_DOWN;
  return_headers_to_allocator(list);
  exited_live_cells.fetch_add(list.live_delta, std::memory_order_relaxed);
  list.live_delta = 0;
}

struct FreeListTeardown {
  ~FreeListTeardown() { teardown_free_list(); }
};

void register_free_list(CellFreeList& list) noexcept {
  // Registered after the allocator cache, so it runs first at thread exit: the headers it hands
  // back still meet a live cache, whose own teardown then frees them.
  ensure_block_cache_registered();
  thread_local FreeListTeardown teardown;
  static_cast<void>(&teardown);
  list.state = LIVE;
}

void count_live(CellFreeList& list, int64_t delta) noexcept {
  if (list.state == TORN_DOWN) {
    exited_live_cells.fetch_add(delta, std::memory_order_relaxed);
  } else {
    list.live_delta += delta;
  }
}

// --- Mapping registry --------------------------------------------------------------------------

using MappingMap =
    std::map<uintptr_t, MappingEntry, std::less<uintptr_t>, BlockAllocator<std::pair<const uintptr_t, MappingEntry>>>;

struct MappingRegistry {
  std::mutex mutex;
  MappingMap entries;
};

// Never destroyed: cells may be freed by destructors that run after static destruction began.
MappingRegistry& mapping_registry() {
  static MappingRegistry* registry = new MappingRegistry();
  return *registry;
}

// The entry of the mapping that contains `address`, or the message of the stop. The registry
// must be locked.
MappingMap::iterator find_mapping(MappingMap& entries, const void* address, const char** failure) noexcept {
  const uintptr_t key = reinterpret_cast<uintptr_t>(address);
  auto it = entries.upper_bound(key);
  if (it == entries.begin()) {
    *failure = NOT_IN_MAPPING;
    return entries.end();
  }
  --it;
  if (key - it->first >= it->second.length) {
    *failure = PAST_MAPPING;
    return entries.end();
  }
  return it;
}

// Drops one reference; returns the message of the stop instead of throwing, so that release
// paths can use it.
const char* release_mapping_reference(const void* address) noexcept {
  MappingRegistry& registry = mapping_registry();
  std::lock_guard lock(registry.mutex);
  const char* failure = nullptr;
  auto it = find_mapping(registry.entries, address, &failure);
  if (failure != nullptr) return failure;
  if (--it->second.count == 0) {
    void* base = reinterpret_cast<void*>(it->first);
    const uint64_t length = it->second.length;
    registry.entries.erase(it);
    // Unmapped under the lock, so no thread can look the range up while it goes away.
    munmap(base, length);
  }
  return nullptr;
}

// Where the header of a destroyed cell goes.
enum class HeaderRecycling : uint8_t {
  FreeList,        // the thread's free list while it has room: the next alloc_cell takes it
  BlockAllocator,  // the block allocator, whose runs alloc_cells_with_payloads takes many at a time
};

void destroy_cell(Cell* cell, HeaderRecycling recycling) noexcept;

// Releases a Directory's children in order, each child's header fetched a few children ahead: the
// headers of a column dropped long after it was built are cold, and each release reads its own. The
// headers of children destroyed here go back to the block allocator: a column of many blocks is
// built again in bulk, and alloc_cells_with_payloads finds them there.
void release_children(std::span<Cell* const> children) noexcept {
  constexpr size_t AHEAD = 8;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i + AHEAD < children.size()) __builtin_prefetch(children[i + AHEAD], 1);
    Cell* child = children[i];
    // As release_cell does.
    if (child->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy_cell(child, HeaderRecycling::BlockAllocator);
    }
  }
}

void release_payload(Cell* cell) noexcept {
  if (cell->payload == nullptr) return;
  if (cell->attrs & PAYLOAD_IN_MAPPING) {
    if (!(cell->attrs & PAYLOAD_MMAPPED)) return;
    // A release path cannot stop: report the broken invariant and keep the mapping.
    if (const char* failure = release_mapping_reference(cell->payload)) {
      std::fprintf(stderr, "tarvik: cell payload not released: %s\n", failure);
    }
  } else if (cell->attrs & PAYLOAD_MMAPPED) {
    munmap(cell->payload, cell->payload_len);
  } else {
    dealloc_block(cell->payload, SMALL_BLOCK_ALIGN, cell->payload_len == 0 ? 1 : cell->payload_len);
  }
}

}  // namespace

// --- Kinds and encodings -----------------------------------------------------------------------

bool is_valid_kind(uint8_t byte) noexcept { return byte <= 4 || (byte >= 16 && byte <= 18); }

bool is_valid_encoding(uint8_t byte) noexcept { return byte <= static_cast<uint8_t>(Encoding::Sym8For); }

Kind kind_from_byte(uint8_t byte) {
  if (!is_valid_kind(byte)) stop(VALID_KIND);
  return static_cast<Kind>(byte);
}

Encoding encoding_from_byte(uint8_t byte) {
  if (!is_valid_encoding(byte)) stop(VALID_ENCODING);
  return static_cast<Encoding>(byte);
}

std::string_view kind_name(Kind kind) {
  for (const KindEntry& entry : KIND_TABLE) {
    if (entry.kind == kind) return entry.name;
  }
  stop(VALID_KIND);
}

std::string_view encoding_name(Encoding encoding) {
  return ENCODING_NAMES[static_cast<uint8_t>(encoding_from_byte(static_cast<uint8_t>(encoding)))];
}

bool is_column_kind(Kind kind) noexcept { return kind != Kind::Table && is_valid_kind(static_cast<uint8_t>(kind)); }

bool is_int_like(Kind kind) noexcept {
  return kind == Kind::Int || kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
}

// --- Reference counts and constructors -------------------------------------------------------

Cell* alloc_cell(Kind kind, Encoding encoding, uint64_t lanes) {
  CellFreeList& list = thread_free_list;
  if (list.state == UNREGISTERED) register_free_list(list);
  void* memory;
  if (list.state == LIVE && list.top != nullptr) {
    FreeHeader* header = list.top;
    list.top = header->next;
    --list.length;
    memory = header;
    // The next header is read (for its link) and written by the next allocation; fetching it now
    // keeps a run of allocations from waiting on one cold header after another.
    __builtin_prefetch(list.top, 1);
  } else {
    memory = alloc_block(alignof(Cell), sizeof(Cell));
    if (memory == nullptr) stop(CELL_ALLOCATION_FAILED);
  }
  count_live(list, 1);
  return new (memory) Cell{kind, encoding, 0, 0, {1}, lanes, nullptr, 0, {0, 0, 0, 0}};
}

namespace {

void destroy_cell(Cell* cell, HeaderRecycling recycling) noexcept {
  switch (static_cast<uint8_t>(cell->encoding)) {
    case static_cast<uint8_t>(Encoding::Dict):
    case static_cast<uint8_t>(Encoding::GlobalDict):
      // A Dict is never left without its child once built, but a constructor that stopped
      // half-way may free one: there is then nothing to release.
      release_cell(inline_child(cell));
      break;
    case static_cast<uint8_t>(Encoding::Directory):
      if (cell->payload != nullptr) release_children(directory_children(cell));
      break;
    default:
      break;
  }
  release_payload(cell);

  CellFreeList& list = thread_free_list;
  if (list.state == UNREGISTERED) register_free_list(list);
  count_live(list, -1);
  if (recycling == HeaderRecycling::BlockAllocator || list.state == TORN_DOWN ||
      list.length >= CELL_FREE_LIST_MAX) {
    dealloc_block(cell, alignof(Cell), sizeof(Cell));
    return;
  }
  FreeHeader* header = new (static_cast<void*>(cell)) FreeHeader{list.top};
  list.top = header;
  ++list.length;
}

}  // namespace

void free_cell(Cell* cell) noexcept { destroy_cell(cell, HeaderRecycling::FreeList); }

bool is_unique(const Cell* cell) noexcept { return cell->refcount.load(std::memory_order_acquire) == 1; }

void require_unique(const Cell* cell) {
  if (!is_unique(cell)) stop_assert(ASSERT_UNIQUE);
}

namespace {

// What an uncleared block-allocator payload is filled with: nothing in a release build; under the
// address sanitizer a byte no zero-based reading could mistake for a valid one.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::optional<uint8_t> UNCLEARED_PAYLOAD_FILL = uint8_t{0xA5};
#else
constexpr std::optional<uint8_t> UNCLEARED_PAYLOAD_FILL = std::nullopt;
#endif

// The allocation behind alloc_payload; `zeroed` false leaves a block-allocator payload as it comes,
// for a caller that writes every byte of it at once.
void alloc_payload_bytes(Cell* cell, uint64_t n, bool zeroed) {
  require_unique(cell);
  TARVIK_ASSERT(cell->payload == nullptr);
  void* payload;
  if (n < PAYLOAD_MMAP_MIN) {
    const size_t size = n == 0 ? 1 : static_cast<size_t>(n);
    payload = alloc_block(SMALL_BLOCK_ALIGN, size);
    if (payload == nullptr) stop(PAYLOAD_ALLOCATION_FAILED);
    if (zeroed) {
      std::memset(payload, 0, size);
    } else if (UNCLEARED_PAYLOAD_FILL) {
      std::memset(payload, *UNCLEARED_PAYLOAD_FILL, size);
    }
  } else {
    payload = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (payload == MAP_FAILED) stop(PAYLOAD_MMAP_FAILED);
    cell->attrs |= PAYLOAD_MMAPPED;
  }
  cell->payload = static_cast<uint8_t*>(payload);
  cell->payload_len = n;
}

}  // namespace

void alloc_payload(Cell* cell, uint64_t n) { alloc_payload_bytes(cell, n, true); }

void alloc_payload_uncleared(Cell* cell, uint64_t n) { alloc_payload_bytes(cell, n, false); }

void alloc_cells_with_payloads(Kind kind, Encoding encoding, uint64_t lanes, uint64_t payload_bytes,
                               std::span<Cell*> cells) {
  TARVIK_ASSERT(payload_bytes >= 1 && payload_bytes < PAYLOAD_MMAP_MIN);
  CellFreeList& list = thread_free_list;
  if (list.state == UNREGISTERED) register_free_list(list);
  // Headers come from the block allocator rather than the free list: its blocks arrive as arrays
  // of addresses, while the free list would be walked one cold link after another.
  constexpr size_t CHUNK = 64;
  void* headers[CHUNK];
  void* payloads[CHUNK];
  for (size_t done = 0; done < cells.size(); done += CHUNK) {
    const size_t count = std::min(CHUNK, cells.size() - done);
    const size_t got_headers = alloc_blocks(sizeof(Cell), headers, count);
    // The headers are written whole below: their lines are fetched together while the payloads are
    // found.
    for (size_t i = 0; i < got_headers; ++i) __builtin_prefetch(headers[i], 1);
    const size_t got_payloads = got_headers == count ? alloc_blocks(payload_bytes, payloads, count) : 0;
    if (got_payloads < count) {
      for (size_t i = 0; i < got_headers; ++i) dealloc_block(headers[i], alignof(Cell), sizeof(Cell));
      for (size_t i = 0; i < got_payloads; ++i) dealloc_block(payloads[i], SMALL_BLOCK_ALIGN, payload_bytes);
      for (size_t i = 0; i < done; ++i) release_cell(cells[i]);
      stop(got_headers < count ? CELL_ALLOCATION_FAILED : PAYLOAD_ALLOCATION_FAILED);
    }
    count_live(list, static_cast<int64_t>(count));
    for (size_t i = 0; i < count; ++i) {
      if (UNCLEARED_PAYLOAD_FILL) std::memset(payloads[i], *UNCLEARED_PAYLOAD_FILL, payload_bytes);
      cells[done + i] = new (headers[i]) Cell{kind, encoding, 0, 0, {1}, lanes, static_cast<uint8_t*>(payloads[i]),
                                             payload_bytes, {0, 0, 0, 0}};
    }
  }
}

Cell* make_cell_from_payload(Kind kind, Encoding encoding, uint64_t lanes, std::span<const uint8_t> payload,
                             std::optional<std::span<const uint8_t>> mask) {
  if (mask) check_mask_len(*mask);
  CellRef cell = CellRef::adopt(alloc_cell(kind, encoding, lanes));
  // Every byte is copied in below, so the payload is not cleared first.
  if (mask) {
    alloc_payload_bytes(cell.get(), payload.size() + MASK_BYTES, false);
    std::memcpy(cell->payload + payload.size(), mask->data(), MASK_BYTES);
    cell->attrs |= HAS_NULLS;
  } else {
    alloc_payload_bytes(cell.get(), payload.size(), false);
  }
  if (!payload.empty()) std::memcpy(cell->payload, payload.data(), payload.size());
  return cell.detach();
}

Cell* make_plain_cell(Kind kind, std::span<const uint8_t> values, uint64_t lanes,
                      std::optional<std::span<const uint8_t>> mask) {
  return make_cell_from_payload(kind, Encoding::Plain, lanes, values, mask);
}

Cell* make_directory(Kind kind, std::span<Cell* const> children, uint64_t lanes, bool has_nulls) {
  CellRef cell;
  try {
    cell = CellRef::adopt(alloc_cell(kind, Encoding::Directory, lanes));
    // The children are copied over every byte below.
    alloc_payload_uncleared(cell.get(), children.size() * sizeof(Cell*));
  } catch (...) {
    // The children were handed over: a directory that could not be built still owns them.
    for (Cell* child : children) release_cell(child);
    throw;
  }
  if (has_nulls) cell->attrs |= HAS_NULLS;
  if (!children.empty()) std::memcpy(cell->payload, children.data(), children.size() * sizeof(Cell*));
  return cell.detach();
}

Cell* set_cell_kind(Cell* cell, Kind kind) {
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  // The holder's uniqueness is checked before the child is touched: a shared Dict's child is
  // reachable by every holder of the Dict, unique count or not.
  require_unique(cell);
  if (encoding == Encoding::Dict) {
    if (Cell* child = inline_child(cell)) set_cell_kind(child, kind);
  }
  cell->kind = kind;
  return cell;
}

void ensure_cell_free_list_registered() noexcept {
  CellFreeList& list = thread_free_list;
  if (list.state == UNREGISTERED) register_free_list(list);
}

void drain_cell_free_list() noexcept {
  CellFreeList& list = thread_free_list;
  if (list.state == LIVE) return_headers_to_allocator(list);
}

// --- Mapping registry --------------------------------------------------------------------------

void register_mapping(const void* base, uint64_t length) {
  MappingRegistry& registry = mapping_registry();
  std::lock_guard lock(registry.mutex);
  registry.entries.insert_or_assign(reinterpret_cast<uintptr_t>(base), MappingEntry{length, 1});
}

void retain_mapping(const void* address) {
  MappingRegistry& registry = mapping_registry();
  const char* failure = nullptr;
  {
    std::lock_guard lock(registry.mutex);
    auto it = find_mapping(registry.entries, address, &failure);
    if (failure == nullptr) ++it->second.count;
  }
  if (failure != nullptr) stop(failure);
}

void release_mapping(const void* address) {
  if (const char* failure = release_mapping_reference(address)) stop(failure);
}

Cell* wrap_mapped_payload(Kind kind, Encoding encoding, uint64_t lanes, const uint8_t* address, uint64_t length) {
  CellRef cell = CellRef::adopt(alloc_cell(kind, encoding, lanes));
  retain_mapping(address);
  require_unique(cell.get());
  cell->payload = const_cast<uint8_t*>(address);
  cell->payload_len = length;
  cell->attrs |= PAYLOAD_MMAPPED | PAYLOAD_IN_MAPPING;
  return cell.detach();
}

// --- Test hooks --------------------------------------------------------------------------------

int64_t live_cell_count() noexcept {
  const CellFreeList& list = thread_free_list;
  return exited_live_cells.load(std::memory_order_relaxed) + list.live_delta;
}

size_t cell_free_list_length() noexcept { return thread_free_list.length; }

std::optional<MappingEntry> mapping_entry(const void* base) {
  MappingRegistry& registry = mapping_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(reinterpret_cast<uintptr_t>(base));
  if (it == registry.entries.end()) return std::nullopt;
  return it->second;
}

size_t registered_mapping_count() {
  MappingRegistry& registry = mapping_registry();
  std::lock_guard lock(registry.mutex);
  return registry.entries.size();
}

// --- Large arrays ------------------------------------------------------------------------------

namespace {

// The huge-page size the kernel fills an advised, aligned range with.
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;
constexpr size_t SMALL_PAGE_BYTES = 4096;

size_t large_array_mapping_length(size_t bytes) noexcept {
  return (bytes + SMALL_PAGE_BYTES - 1) & ~(SMALL_PAGE_BYTES - 1);
}

}  // namespace

void* large_array_allocate(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  void* address = ::operator new(bytes);
  std::memset(address, 0, bytes);
  return address;
#else
  const size_t length = large_array_mapping_length(bytes);
  // A shorter array is left to small pages, so that what it holds resident follows what has been
  // written of it: a huge page faulted in whole would hold up to 2 MiB of room nothing wrote yet.
  if (bytes < LARGE_ARRAY_MIN) {
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    return base;
  }
  // Maps one huge page more than needed and gives back what lies before the first 2 MiB boundary
  // and after the array's last small page, so the array starts on a huge-page boundary.
  if (length > SIZE_MAX - HUGE_PAGE_BYTES) throw std::bad_alloc();
  const size_t mapped = length + HUGE_PAGE_BYTES;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~(uintptr_t{HUGE_PAGE_BYTES} - 1);
  if (aligned > start) ::munmap(base, aligned - start);
  const size_t tail = (start + mapped) - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Without huge pages (a kernel that has them off) the array still works with small pages.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
#endif
}

bool large_arrays_from_system() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

void release_large_array_pages(void* address, size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  (void)address;
  (void)bytes;
#else
  const uintptr_t start = (reinterpret_cast<uintptr_t>(address) + SMALL_PAGE_BYTES - 1) & ~(uintptr_t{SMALL_PAGE_BYTES} - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + bytes) & ~(uintptr_t{SMALL_PAGE_BYTES} - 1);
  if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
#endif
}

void large_array_free(void* address, size_t bytes) noexcept {
  if (address == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  ::operator delete(address);
#else
  ::munmap(address, large_array_mapping_length(bytes));
#endif
}

}  // namespace tarvik
