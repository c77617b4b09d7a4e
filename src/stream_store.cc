#include "stream_store.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvik {

namespace {

// Writes n bytes: the ragged ends through plain(from, count), the 16-byte-aligned middle with
// streaming stores of vector(at).
template <class Plain, class Vector>
void stream_write(uint8_t* out, size_t n, const Plain& plain, const Vector& vector) noexcept {
#if defined(__SSE2__)
  const size_t head = std::min<size_t>(n, (16 - reinterpret_cast<uintptr_t>(out) % 16) % 16);
  plain(0, head);
  size_t at = head;
  for (; n - at >= 16; at += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(out + at), vector(at));
  plain(at, n - at);
#else
  static_cast<void>(vector);
  plain(0, n);
#endif
}

}  // namespace

void stream_copy(uint8_t* out, const uint8_t* in, size_t n) noexcept {
  stream_write(
      out, n, [&](size_t from, size_t count) { if (count > 0) std::memcpy(out + from, in + from, count); },
#if defined(__SSE2__)
      [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)); });
#else
      [](size_t) { return 0; });
#endif
}

void stream_fill(uint8_t* out, uint32_t pattern, size_t n) noexcept {
  uint8_t bytes[4];
  std::memcpy(bytes, &pattern, sizeof(bytes));
  stream_write(
      out, n, [&](size_t from, size_t count) { for (size_t i = from; i < from + count; ++i) out[i] = bytes[i % 4]; },
#if defined(__SSE2__)
      [filled = _mm_set1_epi32(static_cast<int>(pattern))](size_t) { return filled; });
#else
      [](size_t) { return 0; });
#endif
}

void stream_fence() noexcept {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace tarvik
