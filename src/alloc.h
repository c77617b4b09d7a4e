// Cells: the reference-counted 64-byte headers that carry all column data, their kinds, encodings
// and attribute bits, the constructors every encoder and builder uses, the per-thread recycling of
// headers, and the registry of memory mappings that mapped payloads point into.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvik {

// The most lanes of a leaf cell and the most rows of a batch.
inline constexpr uint64_t BLOCK_LANES = 2048;
// The bytes of a validity mask: one bit per lane of a block.
inline constexpr size_t MASK_BYTES = 256;

enum class Kind : uint8_t {
  Bool = 0,
  Int = 1,
  Float = 2,
  Str = 3,
  Table = 4,
  Date = 16,
  Timestamp = 17,
  Time = 18,
};

enum class Encoding : uint8_t {
  Plain = 0,
  Constant = 1,
  Sequence = 2,
  BoolBits = 3,
  For = 4,
  Delta = 5,
  Dict = 6,
  Rle = 7,
  Sym8 = 8,
  Views = 9,
  Directory = 10,
  GlobalDict = 11,
  Sym8For = 12,
};

// Attribute bits of a cell.
inline constexpr uint8_t SORTED = 0x01;              // the valid lanes are non-decreasing
inline constexpr uint8_t HAS_NULLS = 0x02;           // leaf: payload ends with a mask; Directory: summary only
inline constexpr uint8_t PAYLOAD_MMAPPED = 0x04;     // the payload is a memory mapping
inline constexpr uint8_t PAYLOAD_IN_MAPPING = 0x08;  // inside a registered mapping (always with 0x04)
inline constexpr uint8_t HAS_STATS = 0x10;           // inline words 2 and 3 hold minimum and maximum

bool is_valid_kind(uint8_t byte) noexcept;
bool is_valid_encoding(uint8_t byte) noexcept;
// Checked reads of a kind or encoding byte: stop with "valid kind" / "valid encoding".
Kind kind_from_byte(uint8_t byte);
Encoding encoding_from_byte(uint8_t byte);
// The printed names ("Bool", "Timestamp", "GlobalDict", ...); an invalid value stops as above.
std::string_view kind_name(Kind kind);
std::string_view encoding_name(Encoding encoding);
// Every valid kind but Table.
bool is_column_kind(Kind kind) noexcept;
// Int, Date, Timestamp and Time share Int lanes and Int encodings.
bool is_int_like(Kind kind) noexcept;

// The header of every cell. Its layout is fixed (it is written into stored cell images).
struct alignas(64) Cell {
  Kind kind;
  Encoding encoding;
  uint8_t attrs;
  uint8_t reserved;  // always 0
  std::atomic<uint32_t> refcount;
  uint64_t lanes;
  uint8_t* payload;
  uint64_t payload_len;  // bytes, the validity mask included
  // Four words whose use depends on the encoding: the Constant value, the Sequence start and step,
  // the Dict or GlobalDict child in word 0, statistics in words 2 and 3.
  uint64_t inline_words[4];
};

static_assert(std::is_standard_layout_v<Cell>);
static_assert(sizeof(Cell) == 64);
static_assert(alignof(Cell) == 64);
static_assert(offsetof(Cell, kind) == 0);
static_assert(offsetof(Cell, encoding) == 1);
static_assert(offsetof(Cell, attrs) == 2);
static_assert(offsetof(Cell, reserved) == 3);
static_assert(offsetof(Cell, refcount) == 4);
static_assert(offsetof(Cell, lanes) == 8);
static_assert(offsetof(Cell, payload) == 16);
static_assert(offsetof(Cell, payload_len) == 24);
static_assert(offsetof(Cell, inline_words) == 32);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

// The child cell held in inline word 0 by Dict and GlobalDict cells (null when absent).
inline Cell* inline_child(const Cell* cell) noexcept {
  return reinterpret_cast<Cell*>(static_cast<uintptr_t>(cell->inline_words[0]));
}
// Stores a child (one counted reference, which the cell then owns) in inline word 0.
inline void set_inline_child(Cell* cell, Cell* child) noexcept {
  cell->inline_words[0] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(child));
}
// The children of a Directory cell, in row order.
inline std::span<Cell* const> directory_children(const Cell* cell) noexcept {
  return {reinterpret_cast<Cell* const*>(cell->payload), static_cast<size_t>(cell->payload_len / sizeof(Cell*))};
}

// --- Reference counts and constructors -------------------------------------------------------

// A new unique cell: attrs 0, refcount 1, no payload, inline bytes zero. Reuses the calling
// thread's most recently freed header. Stops with "cell allocation failed".
Cell* alloc_cell(Kind kind, Encoding encoding, uint64_t lanes);
// Destroys a cell whose count reached zero: releases its children and payload and recycles the
// header on the calling thread.
void free_cell(Cell* cell) noexcept;
// Takes one more reference; returns the same address as the new reference. Inline, as the count
// updates are taken per block on every hot path; only the free stays a call.
inline Cell* retain_cell(Cell* cell) noexcept {
  cell->refcount.fetch_add(1, std::memory_order_relaxed);
  return cell;
}
// Drops one reference (null is ignored); the release that reaches zero frees the cell.
inline void release_cell(Cell* cell) noexcept {
  if (cell == nullptr) return;
  // acq_rel: the freeing thread must see every write made through the other references.
  if (cell->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) free_cell(cell);
}
// True when the holder has the only reference. Meaningful only to a holder that knows no other
// thread can take a new reference meanwhile.
bool is_unique(const Cell* cell) noexcept;
// Stops with "assertion failed: self.is_unique()" unless is_unique(cell): the check of every
// routine that writes into a cell it has just built.
void require_unique(const Cell* cell);

// Gives a unique cell without payload a zeroed payload of n bytes: below 1 MiB from the block
// allocator, from 1 MiB an anonymous mapping (PAYLOAD_MMAPPED). Stops with "payload allocation
// failed" or "payload mmap failed".
void alloc_payload(Cell* cell, uint64_t n);
// The same without the clearing, for a caller that writes every byte of the payload before the
// cell is read or handed on: a block-allocator payload holds whatever its last owner left there (a
// mapping is zero). Address-sanitizer builds fill it with 0xA5 instead, so that a byte read before
// it is written shows as a wrong value in the tests rather than as a zero that happens to be right.
void alloc_payload_uncleared(Cell* cell, uint64_t n);

// Makes cells.size() new unique cells of one kind, encoding and lane count, each with an uncleared
// payload of `payload_bytes` (1 to below 1 MiB) as alloc_payload_uncleared leaves it: the cells of a
// builder that emits many blocks at once, taken from the thread's caches in one look-up. Stops with
// "cell allocation failed" or "payload allocation failed", having released whatever it made.
void alloc_cells_with_payloads(Kind kind, Encoding encoding, uint64_t lanes, uint64_t payload_bytes,
                               std::span<Cell*> cells);

// A Plain cell whose payload is a copy of `values`, followed by the first MASK_BYTES bytes of the
// mask (and HAS_NULLS) when one is given. A mask shorter than MASK_BYTES stops.
Cell* make_plain_cell(Kind kind, std::span<const uint8_t> values, uint64_t lanes,
                      std::optional<std::span<const uint8_t>> mask = std::nullopt);
// The same with any encoding; every block encoder builds its cells with it.
Cell* make_cell_from_payload(Kind kind, Encoding encoding, uint64_t lanes, std::span<const uint8_t> payload,
                             std::optional<std::span<const uint8_t>> mask = std::nullopt);
// A Directory of `lanes` lanes over the children in order. The children's references move into
// the new cell; when the call stops they are released. With `has_nulls` the Directory carries
// HAS_NULLS as a summary (never a mask). Children's lane counts are not checked here.
Cell* make_directory(Kind kind, std::span<Cell* const> children, uint64_t lanes, bool has_nulls);
// Replaces the kind of a unique cell (a Dict's child first, recursively). Returns the cell.
Cell* set_cell_kind(Cell* cell, Kind kind);

// Hands the calling thread's recycled cell headers back to its allocator cache (the headers that
// do not fit there go to the system). Threads that run jobs call it after each job, so headers
// freed there do not stay parked on a list nothing will draw from.
void drain_cell_free_list() noexcept;

// Registers the calling thread's cell free list teardown (and the allocator cache's before it) if
// it is not registered yet. Per-thread state that releases cells at thread exit calls this first,
// so that its own teardown (registered later, hence run earlier) still finds the list live.
void ensure_cell_free_list_registered() noexcept;

// --- Owning handle -----------------------------------------------------------------------------

// Owns one counted reference to a cell (or nothing). Copying retains, destruction releases.
class CellRef {
 public:
  CellRef() noexcept = default;
  CellRef(std::nullptr_t) noexcept {}
  // Takes over a reference the caller holds (e.g. the result of a constructor).
  static CellRef adopt(Cell* cell) noexcept { return CellRef(cell); }
  // Takes a new reference to a cell the caller only borrows.
  static CellRef share(Cell* cell) noexcept { return CellRef(cell ? retain_cell(cell) : nullptr); }

  CellRef(const CellRef& other) noexcept : cell_(other.cell_ ? retain_cell(other.cell_) : nullptr) {}
  CellRef(CellRef&& other) noexcept : cell_(other.cell_) { other.cell_ = nullptr; }
  CellRef& operator=(const CellRef& other) noexcept {
    if (this != &other) reset(other.cell_ ? retain_cell(other.cell_) : nullptr);
    return *this;
  }
  CellRef& operator=(CellRef&& other) noexcept {
    if (this != &other) reset(other.detach());
    return *this;
  }
  // An empty handle (moved from, or never set) has nothing to release: the test stays inline, so
  // the many handles that end empty cost no call.
  ~CellRef() {
    if (cell_ != nullptr) release_cell(cell_);
  }

  Cell* get() const noexcept { return cell_; }
  Cell* operator->() const noexcept { return cell_; }
  Cell& operator*() const noexcept { return *cell_; }
  explicit operator bool() const noexcept { return cell_ != nullptr; }

  // Gives the reference to the caller, who must release it; the handle becomes empty.
  Cell* detach() noexcept {
    Cell* cell = cell_;
    cell_ = nullptr;
    return cell;
  }
  // Releases the held reference and takes over `cell` (already counted for this handle).
  void reset(Cell* cell = nullptr) noexcept {
    Cell* old = cell_;
    cell_ = cell;
    if (old != nullptr) release_cell(old);
  }

 private:
  explicit CellRef(Cell* cell) noexcept : cell_(cell) {}
  Cell* cell_ = nullptr;
};

// --- Mapping registry --------------------------------------------------------------------------

// Records a mapping [base, base + length) with count 1, the reference of the code that mapped it.
void register_mapping(const void* base, uint64_t length);
// Adds a reference to the mapping that contains `address`. Stops with "payload does not belong to
// a registered mapping" or "payload past its mapping".
void retain_mapping(const void* address);
// Drops a reference to the mapping that contains `address`; the last one unmaps it and forgets
// it. Stops like retain_mapping.
void release_mapping(const void* address);
// A new cell whose payload is [address, address + length) inside a registered mapping; it holds
// one reference to the mapping and carries PAYLOAD_MMAPPED and PAYLOAD_IN_MAPPING.
Cell* wrap_mapped_payload(Kind kind, Encoding encoding, uint64_t lanes, const uint8_t* address, uint64_t length);

// --- Large arrays ------------------------------------------------------------------------------

// Working arrays from this size on (hash tables, head and link arrays, group stores) come straight
// from the system, aligned to 2 MiB and advised for transparent huge pages: the first write to such
// an array then faults once per 2 MiB instead of once per 4 KiB, and giving it back unmaps few
// page-table entries. Smaller arrays come from the C++ heap, where reuse is cheap.
inline constexpr size_t LARGE_ARRAY_MIN = size_t{4} << 20;
// Zeroed bytes for an array of `bytes`, a mapping of its own (advised and aligned as above from
// LARGE_ARRAY_MIN on); throws std::bad_alloc when the system refuses. Sanitizer builds take them from the C++
// heap, so that the sanitizer sees every access.
void* large_array_allocate(size_t bytes);
// Gives back what large_array_allocate returned for the same `bytes`.
void large_array_free(void* address, size_t bytes) noexcept;
// Whether large arrays come straight from the system as above (false in sanitizer builds).
bool large_arrays_from_system() noexcept;
// Gives the whole pages inside [address, address + bytes) of a live array back to the system: a
// large array, or a block of the engine's allocator, whose whole pages are its own. For a part of
// it that is read no more, whose pages would otherwise stay resident until the array goes. They
// read as zeros if touched again. Nothing where large arrays do not come from the system.
void release_large_array_pages(void* address, size_t bytes) noexcept;

// A standard allocator that takes arrays of LARGE_ARRAY_MIN bytes or more from large_array_allocate;
// a container over it behaves exactly as over std::allocator.
template <class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() noexcept = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = count * sizeof(T);
    if (bytes >= LARGE_ARRAY_MIN && alignof(T) <= LARGE_ARRAY_ALIGN) {
      return static_cast<T*>(large_array_allocate(bytes));
    }
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* address, size_t count) noexcept {
    const size_t bytes = count * sizeof(T);
    if (bytes >= LARGE_ARRAY_MIN && alignof(T) <= LARGE_ARRAY_ALIGN) {
      large_array_free(address, bytes);
    } else {
      std::allocator<T>().deallocate(address, count);
    }
  }

  friend bool operator==(const LargeAllocator&, const LargeAllocator&) noexcept { return true; }

 private:
  // What a large array's start is aligned to at least (the C++ heap's guarantee in sanitizer builds).
  static constexpr size_t LARGE_ARRAY_ALIGN = alignof(std::max_align_t);
};

template <class T>
using LargeVec = std::vector<T, LargeAllocator<T>>;

// --- Test hooks --------------------------------------------------------------------------------

// Cells allocated minus cells freed, by every thread that has exited plus the calling thread.
// Exact for the whole process once the other threads that touched cells have ended.
int64_t live_cell_count() noexcept;
// Headers waiting on the calling thread's free list.
size_t cell_free_list_length() noexcept;

struct MappingEntry {
  uint64_t length;
  uint64_t count;
};
// The registry's entry for a mapping base, if one is registered.
std::optional<MappingEntry> mapping_entry(const void* base);

}  // namespace tarvik
