#include "io/parquet_codec.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound, ZSTD_BLOCKSIZE_MAX
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "budget.h"

namespace tarvik {

namespace {

EngineError format_error(std::string_view message) { return EngineError::format(std::string(message)); }

// No Snappy element yields more than 64 bytes for 3 bytes of body (a copy with a two-byte offset),
// so a body of n bytes never decodes to 22n bytes or more.
constexpr uint64_t SNAPPY_MAX_EXPANSION = 22;

uint64_t load_le(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t index = 0; index < count; ++index) value |= uint64_t{bytes[index]} << (8 * index);
  return value;
}

// Bytes the output buffer holds past its room, so that short literals and copies move in whole
// words and may write a little past their end (never past the buffer).
constexpr size_t SNAPPY_SLACK = 64;
// Literals of at most this many bytes are moved as one 16-byte word.
constexpr uint64_t SNAPPY_SHORT_LITERAL = 16;

// For each copy tag: its length (bits 0-7), the offset bits the tag holds, already in place
// (bits 8-15), and how many offset bytes follow it (bits 16-18). Literal tags are not looked up.
constexpr std::array<uint32_t, 256> snappy_copy_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t tag = 0; tag < 256; ++tag) {
    switch (tag & 3) {
      case 1: table[tag] = (4 + ((tag >> 2) & 7)) | ((tag >> 5) << 8) | (1u << 16); break;
      case 2: table[tag] = ((tag >> 2) + 1) | (2u << 16); break;
      case 3: table[tag] = ((tag >> 2) + 1) | (4u << 16); break;
      default: break;
    }
  }
  return table;
}
constexpr std::array<uint32_t, 256> SNAPPY_COPY_TABLE = snappy_copy_table();
constexpr uint32_t SNAPPY_OFFSET_MASK[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};

// Decodes the Snappy block into `out` from byte `base` on: `room` bytes from there, the expected
// size or all a body of this length can produce when that is less, followed by SNAPPY_SLACK more.
Result<void> snappy_into(std::span<const uint8_t> body, uint64_t expected_size, uint64_t room, PageBuffer& out,
                         size_t base) {
  const uint8_t* in = body.data();
  const uint8_t* const end = in + body.size();
  uint8_t* const out_begin = out.data() + base;
  uint8_t* const out_limit = out_begin + room;
  uint8_t* op = out_begin;
  while (in < end) {
    const uint8_t tag = *in++;
    uint64_t length;
    uint64_t offset;
    if ((tag & 3) != 0 && end - in >= 4) {
      // A copy whose offset bytes are all there: the table gives its length, how many offset
      // bytes follow and the offset bits held in the tag, so that the three forms take one road.
      const uint32_t entry = SNAPPY_COPY_TABLE[tag];
      uint32_t following;
      std::memcpy(&following, in, sizeof following);
      const uint32_t offset_bytes = entry >> 16;
      length = entry & 0xFF;
      offset = (following & SNAPPY_OFFSET_MASK[offset_bytes]) | (entry & 0xFF00);
      in += offset_bytes;
    } else {
      switch (tag & 3) {
        case 0: {
          length = tag >> 2;
          if (length < SNAPPY_SHORT_LITERAL && static_cast<uint64_t>(end - in) >= SNAPPY_SHORT_LITERAL &&
              static_cast<uint64_t>(out_limit - op) > length) {
            std::memcpy(op, in, SNAPPY_SHORT_LITERAL);
            op += length + 1;
            in += length + 1;
            continue;
          }
          if (length >= 60) {
            const size_t length_bytes = static_cast<size_t>(length - 59);
            if (static_cast<size_t>(end - in) < length_bytes) return format_error(MSG_SNAPPY_TRUNCATED);
            length = load_le(in, length_bytes);
            in += length_bytes;
          }
          length += 1;
          if (static_cast<uint64_t>(end - in) < length) return format_error(MSG_SNAPPY_TRUNCATED);
          if (static_cast<uint64_t>(out_limit - op) < length) return format_error(MSG_SNAPPY_OUTPUT);
          std::memcpy(op, in, static_cast<size_t>(length));
          op += length;
          in += length;
          continue;
        }
        case 1:
          if (in == end) return format_error(MSG_SNAPPY_TRUNCATED);
          length = 4 + ((tag >> 2) & 7);
          offset = uint64_t{static_cast<uint8_t>(tag >> 5)} << 8 | *in;
          in += 1;
          break;
        case 2:
          if (end - in < 2) return format_error(MSG_SNAPPY_TRUNCATED);
          length = (tag >> 2) + 1;
          offset = load_le(in, 2);
          in += 2;
          break;
        default:
          if (end - in < 4) return format_error(MSG_SNAPPY_TRUNCATED);
          length = (tag >> 2) + 1;
          offset = load_le(in, 4);
          in += 4;
          break;
      }
    }
    if (offset == 0 || offset > static_cast<uint64_t>(op - out_begin)) return format_error(MSG_SNAPPY_BACKREF);
    if (static_cast<uint64_t>(out_limit - op) < length) return format_error(MSG_SNAPPY_OUTPUT);
    const uint8_t* from = op - offset;
    uint8_t* const copy_end = op + length;
    if (offset >= 16) {
      // Each word read lies wholly before the word written with it, which the slack holds.
      for (uint64_t index = 0; index < length; index += 16) std::memcpy(op + index, from + index, 16);
    } else {
      if (offset < 8) {
        // The pattern of the last `offset` bytes is written over itself from its start until it
        // spans a word: each step doubles how far the output runs ahead of `from`, which stays.
        // Bytes past the copy are written again later or lie in the slack.
        while (op < copy_end && op - from < 8) {
          uint64_t word;
          std::memcpy(&word, from, 8);
          std::memcpy(op, &word, 8);
          op += op - from;
        }
      }
      // `from` now runs a whole number of periods, and at least a word, behind the output.
      for (; op < copy_end; op += 8, from += 8) std::memcpy(op, from, 8);
    }
    op = copy_end;
  }
  if (static_cast<uint64_t>(op - out_begin) != expected_size) return format_error(MSG_SNAPPY_OUTPUT);
  out.set_size(base + static_cast<size_t>(expected_size));
  return {};
}

Result<PageBuffer> snappy_after(std::span<const uint8_t> prefix, std::span<const uint8_t> body, uint64_t expected_size) {
  if (body.empty()) return format_error(MSG_SNAPPY_TRUNCATED);
  uint64_t announced = 0;
  size_t preamble = 0;
  for (;;) {
    if (preamble == body.size()) return format_error(MSG_SNAPPY_TRUNCATED);
    const uint8_t byte = body[preamble];
    announced |= uint64_t{byte & 0x7Fu} << (7 * preamble);
    ++preamble;
    if ((byte & 0x80) == 0) break;
    if (preamble == 5) return format_error(MSG_SNAPPY_VARINT);
  }
  if (announced != expected_size) return format_error(MSG_SNAPPY_LENGTH);
  const std::span<const uint8_t> elements = body.subspan(preamble);
  const uint64_t room = std::min<uint64_t>(expected_size, elements.size() * SNAPPY_MAX_EXPANSION);
  PageBuffer out(prefix.size() + static_cast<size_t>(room) + SNAPPY_SLACK);
  if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
  Result<void> decoded = snappy_into(elements, expected_size, room, out, prefix.size());
  if (!decoded) return std::move(decoded).error();
  return out;
}

EngineError zstd_error(const char* name) { return EngineError::format(fill_message(MSG_ZSTD_REJECTED, {name})); }

// Room for the output: the expected size (at least 1), or less when the frames cannot decode to
// that much. A frame without a declared content size is bounded by its block count, so a short
// body never gets the room its page header claims. A body that is no series of whole frames
// cannot decode at all; it gets one block's room, enough for the library to name its fault.
uint64_t zstd_room(std::span<const uint8_t> body, uint64_t expected_size) {
  const uint64_t room = std::max<uint64_t>(expected_size, 1);
  const unsigned long long bound = ZSTD_decompressBound(body.data(), body.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) return std::min<uint64_t>(room, ZSTD_BLOCKSIZE_MAX);
  return std::min<uint64_t>(room, std::max<uint64_t>(bound, 1));
}

Result<PageBuffer> zstd_after(std::span<const uint8_t> prefix, std::span<const uint8_t> body, uint64_t expected_size) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return zstd_error(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  const uint64_t room = zstd_room(body, expected_size);
  PageBuffer out(prefix.size() + static_cast<size_t>(room));
  if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
  const size_t produced = ZSTD_decompressDCtx(context, out.data() + prefix.size(), static_cast<size_t>(room),
                                              body.data(), body.size());
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(produced)) return zstd_error(ZSTD_getErrorName(produced));
  out.set_size(prefix.size() + produced);
  return out;
}

}  // namespace

namespace {

// The page storage a thread holds for its next pages. Buffers above PAGE_CACHE_BUFFER_BYTES are
// not kept, nor more than PAGE_CACHE_BUFFERS, so a thread holds a few megabytes at most.
constexpr size_t PAGE_CACHE_BUFFERS = 4;
constexpr size_t PAGE_CACHE_BUFFER_BYTES = size_t{4} << 20;

struct PageStorageCache {
  std::unique_ptr<uint8_t[]> storage[PAGE_CACHE_BUFFERS];
  size_t capacity[PAGE_CACHE_BUFFERS] = {};
  size_t held = 0;
};

PageStorageCache& page_storage_cache() noexcept {
  thread_local PageStorageCache cache;
  return cache;
}

}  // namespace

std::unique_ptr<uint8_t[]> take_page_storage(size_t capacity, size_t& granted) {
  PageStorageCache& cache = page_storage_cache();
  // A kept buffer serves a request of at least half its size, so that small pages do not pin
  // large buffers.
  for (size_t index = 0; index < cache.held; ++index) {
    if (cache.capacity[index] >= capacity && cache.capacity[index] / 2 <= capacity) {
      std::unique_ptr<uint8_t[]> storage = std::move(cache.storage[index]);
      granted = cache.capacity[index];
      --cache.held;
      cache.storage[index] = std::move(cache.storage[cache.held]);
      cache.capacity[index] = cache.capacity[cache.held];
      return storage;
    }
  }
  granted = capacity;
  return std::make_unique_for_overwrite<uint8_t[]>(capacity);
}

void give_back_page_storage(std::unique_ptr<uint8_t[]> storage, size_t capacity) noexcept {
  PageStorageCache& cache = page_storage_cache();
  if (capacity > PAGE_CACHE_BUFFER_BYTES) return;
  if (cache.held == PAGE_CACHE_BUFFERS) {
    // The smallest kept buffer makes room for this one when it is smaller.
    size_t smallest = 0;
    for (size_t index = 1; index < cache.held; ++index) {
      if (cache.capacity[index] < cache.capacity[smallest]) smallest = index;
    }
    if (cache.capacity[smallest] >= capacity) return;
    cache.storage[smallest] = std::move(storage);
    cache.capacity[smallest] = capacity;
    return;
  }
  cache.storage[cache.held] = std::move(storage);
  cache.capacity[cache.held] = capacity;
  ++cache.held;
}

uint64_t page_size_cap() {
  static const uint64_t cap = std::min<uint64_t>(PARQUET_PAGE_LIMIT - 1, detect_memory_limit());
  return cap;
}

EngineError page_size_error(uint64_t size) {
  return EngineError::format(fill_message(MSG_PAGE_SIZE, {std::to_string(static_cast<int64_t>(size))}));
}

Result<PageBuffer> decompress_page_after(std::span<const uint8_t> prefix, int32_t codec, std::span<const uint8_t> body,
                                         uint64_t expected_size) {
  switch (codec) {
    case CODEC_UNCOMPRESSED: {
      PageBuffer out(prefix.size() + body.size());
      if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
      if (!body.empty()) std::memcpy(out.data() + prefix.size(), body.data(), body.size());
      out.set_size(prefix.size() + body.size());
      return out;
    }
    case CODEC_SNAPPY:
      if (expected_size > page_size_cap()) return page_size_error(expected_size);
      return snappy_after(prefix, body, expected_size);
    case CODEC_ZSTD:
      if (expected_size > page_size_cap()) return page_size_error(expected_size);
      return zstd_after(prefix, body, expected_size);
    default: return EngineError::format(fill_message(MSG_CODEC_UNSUPPORTED, {std::to_string(codec)}));
  }
}

Result<PageBuffer> decompress_page(int32_t codec, std::span<const uint8_t> body, uint64_t expected_size) {
  return decompress_page_after({}, codec, body, expected_size);
}

Result<PageBuffer> snappy_decompress(std::span<const uint8_t> body, uint64_t expected_size) {
  return snappy_after({}, body, expected_size);
}

}  // namespace tarvik
