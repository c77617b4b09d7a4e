// Stores past the caches: the writes of large outputs that nobody reads back soon (export buffers,
// freshly built blocks) go to memory without first fetching each line they overwrite.
// Where the platform has no such store they are plain copies and fills.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// Copies n bytes from `in` to `out`; the 16-byte-aligned stretch of `out` is written past the caches.
void stream_copy(uint8_t* out, const uint8_t* in, size_t n) noexcept;

// Writes the four bytes of `pattern` (in memory order) repeated over n bytes from `out` on, as
// stream_copy writes. When the pattern's bytes differ, `out` must be 4-byte aligned.
void stream_fill(uint8_t* out, uint32_t pattern, size_t n) noexcept;

// Orders the stores of the calls before it ahead of every later store: run it before the output is
// handed to another thread or reader.
void stream_fence() noexcept;

}  // namespace tarvik
