// Page decompression: the bytes of a Parquet page body as stored become the page's plain bytes,
// by the column chunk's codec: none, Snappy (decoded by our own snappy_decompress) or zstd (the
// zstd library). Called by the column-chunk page reader for every data and dictionary page; pure,
// and safe to call from many threads at once.
//
// Output buffers are sized from the page header's uncompressed size, which comes from the file:
// sizes of 4 GiB or more, or above the memory budget, are refused before anything is allocated,
// and no buffer is ever larger than its codec can fill from the body at hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "error.h"

namespace tarvik {

enum ParquetCodec : int32_t { CODEC_UNCOMPRESSED = 0, CODEC_SNAPPY = 1, CODEC_ZSTD = 6 };

inline constexpr std::string_view MSG_CODEC_UNSUPPORTED = "compression codec {} is not supported";
inline constexpr std::string_view MSG_ZSTD_REJECTED = "zstd chunk rejected: {}";
inline constexpr std::string_view MSG_SNAPPY_TRUNCATED = "snappy chunk truncated";
inline constexpr std::string_view MSG_SNAPPY_VARINT = "snappy length varint overflow";
inline constexpr std::string_view MSG_SNAPPY_LENGTH = "snappy length disagrees with the page header";
inline constexpr std::string_view MSG_SNAPPY_BACKREF = "snappy back-reference out of range";
inline constexpr std::string_view MSG_SNAPPY_OUTPUT = "snappy output length disagrees with its header";
inline constexpr std::string_view MSG_PAGE_SIZE = "page size {} is out of range";

// Pages (stored or decompressed) must stay below this: text offsets inside a page are 32-bit.
inline constexpr uint64_t PARQUET_PAGE_LIMIT = uint64_t{1} << 32;

// Storage for page buffers from a small cache of the calling thread, at least `capacity` bytes
// (`granted` tells how many), and its return there when a buffer is dropped. A reader that
// decompresses page after page then writes into memory it already holds rather than into fresh
// memory that the system maps and clears for every page. The cache keeps a few buffers of a few
// megabytes at most; what it does not keep is freed.
std::unique_ptr<uint8_t[]> take_page_storage(size_t capacity, size_t& granted);
void give_back_page_storage(std::unique_ptr<uint8_t[]> storage, size_t capacity) noexcept;

// An owned byte buffer whose bytes are not cleared when it is allocated: every byte below size()
// has been written by its producer.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t capacity) : capacity_(capacity) {
    if (capacity != 0) data_ = take_page_storage(capacity, storage_bytes_);
  }
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::move(other.data_)),
        storage_bytes_(std::exchange(other.storage_bytes_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::move(other.data_);
      storage_bytes_ = std::exchange(other.storage_bytes_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  static PageBuffer copy_of(std::span<const uint8_t> bytes) {
    PageBuffer buffer(bytes.size());
    if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
    buffer.size_ = bytes.size();
    return buffer;
  }

  uint8_t* data() noexcept { return data_.get(); }
  const uint8_t* data() const noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }
  // The bytes asked for; the storage may be larger.
  size_t capacity() const noexcept { return capacity_; }
  void set_size(size_t size) noexcept { size_ = size; }
  std::span<const uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

 private:
  void release() noexcept {
    if (data_) give_back_page_storage(std::move(data_), storage_bytes_);
    storage_bytes_ = 0;
    capacity_ = 0;
    size_ = 0;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t storage_bytes_ = 0;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The largest uncompressed size a page may announce: below PARQUET_PAGE_LIMIT and within the
// memory budget (measured once per process).
uint64_t page_size_cap();
// The format error for a page size outside [0, page_size_cap()]; the size printed signed.
EngineError page_size_error(uint64_t size);

// The plain bytes of one page body. Codec 0 copies the body whatever `expected_size` says.
Result<PageBuffer> decompress_page(int32_t codec, std::span<const uint8_t> body, uint64_t expected_size);
// As decompress_page, with `prefix` copied unchanged in front of the output (the stored levels of
// a V2 data page), so that levels and values share one buffer without a second copy.
Result<PageBuffer> decompress_page_after(std::span<const uint8_t> prefix, int32_t codec, std::span<const uint8_t> body,
                                         uint64_t expected_size);

// One raw Snappy block, whose length preamble must equal `expected_size`. Output past the
// expected size fails at once, so a body never makes the decoder write more than that.
Result<PageBuffer> snappy_decompress(std::span<const uint8_t> body, uint64_t expected_size);

}  // namespace tarvik
