// Copies of strings laid one after another in pages that never move, so that a view of a copy stays
// valid for as long as the pages live, however often their owner moves. The distinct-string sets
// (keys.h) and the row tables' side store (side_store.h) keep the strings they hold here.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvik {

// Each page is twice the size of the one before (and room for four strings of the one that opens
// it), up to MAX_BYTES, so that a few short strings take a few hundred bytes and many strings take
// few pages; a string longer than the next page takes a page of its own, and the page being filled
// stays open. Pages are blocks of the block allocator,
// and bytes() counts the blocks whole.
class TextPages {
 public:
  static constexpr uint64_t MAX_BYTES = uint64_t{1} << 19;

  // The first page takes at least `first_page_bytes` (a power of two of at most MAX_BYTES), and
  // room for four strings of the first one's length.
  explicit TextPages(uint32_t first_page_bytes) noexcept : page_bytes_(first_page_bytes) {}
  TextPages(TextPages&& other) noexcept;
  TextPages& operator=(TextPages&& other) noexcept;
  TextPages(const TextPages&) = delete;
  TextPages& operator=(const TextPages&) = delete;
  ~TextPages() { clear(); }

  // A copy of the bytes, valid until clear(); the empty string takes no room.
  std::string_view copy(std::string_view bytes);
  // The bytes of every page.
  uint64_t bytes() const noexcept { return bytes_; }
  // Frees every page; the next copy starts a page as small as its string allows.
  void clear() noexcept;

 private:
  // A page opens with the page before it and its own block size, then holds the bytes.
  struct PageHeader {
    char* previous;
    uint64_t block_bytes;
  };
  char* new_page(uint64_t block_bytes, char* previous);

  char* last_ = nullptr;  // the page being filled, 0 for none
  uint32_t used_ = 0;     // its bytes in use, its header included
  uint32_t page_bytes_;   // its size; before the first page, the first page's least size
  uint64_t bytes_ = 0;
};

}  // namespace tarvik
