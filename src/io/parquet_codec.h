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

// An owned byte buffer whose bytes are not cleared when it is allocated: every byte below size()
// has been written by its producer.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t capacity)
      : data_(capacity ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr), capacity_(capacity) {}
  static PageBuffer copy_of(std::span<const uint8_t> bytes) {
    PageBuffer buffer(bytes.size());
    if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
    buffer.size_ = bytes.size();
    return buffer;
  }

  uint8_t* data() noexcept { return data_.get(); }
  const uint8_t* data() const noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  void set_size(size_t size) noexcept { size_ = size; }
  std::span<const uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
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
