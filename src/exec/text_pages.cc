#include "exec/text_pages.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "blockpool.h"

namespace tarvik {

namespace {

constexpr uint64_t PAGE_ALIGN = alignof(std::max_align_t);

// The bytes a block of the block allocator takes for a request of `size`.
uint64_t block_bytes_for(uint64_t size) noexcept {
  return is_small_request(PAGE_ALIGN, size) ? class_size(size_class(size)) : size;
}

}  // namespace

TextPages::TextPages(TextPages&& other) noexcept
    : last_(std::exchange(other.last_, nullptr)),
      used_(std::exchange(other.used_, 0)),
      page_bytes_(std::exchange(other.page_bytes_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

TextPages& TextPages::operator=(TextPages&& other) noexcept {
  if (this != &other) {
    clear();
    last_ = std::exchange(other.last_, nullptr);
    used_ = std::exchange(other.used_, 0);
    page_bytes_ = std::exchange(other.page_bytes_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

char* TextPages::new_page(uint64_t block_bytes, char* previous) {
  char* page = static_cast<char*>(alloc_block_entry(PAGE_ALIGN, block_bytes));
  const PageHeader header{previous, block_bytes};
  std::memcpy(page, &header, sizeof header);
  bytes_ += block_bytes;
  return page;
}

std::string_view TextPages::copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (last_ == nullptr || used_ + bytes.size() > page_bytes_) {
    const uint64_t wanted = sizeof(PageHeader) + bytes.size();
    // The next page doubles the last one and holds at least four strings of this length.
    const uint64_t doubled = last_ == nullptr ? uint64_t{page_bytes_} : uint64_t{page_bytes_} * 2;
    const uint64_t next = std::min(std::max(doubled, std::bit_ceil(sizeof(PageHeader) + 4 * bytes.size())), MAX_BYTES);
    if (wanted > next) {
      // The page of its own goes behind the page being filled, which stays open.
      const uint64_t own_bytes = block_bytes_for(wanted);
      char* own;
      if (last_ == nullptr) {
        // It stands for a full first page, so that the next string opens the next one.
        own = new_page(own_bytes, nullptr);
        last_ = own;
        used_ = page_bytes_;
      } else {
        PageHeader current;
        std::memcpy(&current, last_, sizeof current);
        own = new_page(own_bytes, current.previous);
        current.previous = own;
        std::memcpy(last_, &current, sizeof current);
      }
      char* at = own + sizeof(PageHeader);
      std::memcpy(at, bytes.data(), bytes.size());
      return {at, bytes.size()};
    }
    last_ = new_page(next, last_);
    used_ = sizeof(PageHeader);
    page_bytes_ = static_cast<uint32_t>(next);
  }
  char* at = last_ + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += static_cast<uint32_t>(bytes.size());
  return {at, bytes.size()};
}

void TextPages::clear() noexcept {
  for (char* page = last_; page != nullptr;) {
    PageHeader header;
    std::memcpy(&header, page, sizeof header);
    dealloc_block_entry(page, PAGE_ALIGN, header.block_bytes);
    page = header.previous;
  }
  last_ = nullptr;
  used_ = 0;
  page_bytes_ = 0;
  bytes_ = 0;
}

}  // namespace tarvik
