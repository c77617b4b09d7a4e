// The lane step of every Sym8For walker: the unpacking loop hands each packed offset to a
// Sym8LaneStep, which turns it into the lane's 8-byte string word and passes it to a consumer; most
// consumers begin with Sym8ValidHead, which tests the lane's validity and decodes the word into its
// bytes. String leaves, view arenas, dictionaries, distinct sets and group keys read Sym8For leaves
// through these, each with its own consumer bound in at compile time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bitpack.h"
#include "blockpool.h"
#include "error.h"

namespace tarvik {

// The bytes of a string word: a string of at most 8 bytes held most significant byte first, its
// unused low bytes 0. The string runs to the last non-zero byte, so a zero byte before it stays part
// of the string; the word 0 is the empty string.
struct Sym8Bytes {
  char bytes[8];
  uint32_t length;

  std::string_view view() const noexcept { return {bytes, length}; }
};

[[gnu::always_inline]] inline Sym8Bytes sym8_to_bytes(uint64_t word) noexcept {
  Sym8Bytes out;
  const uint64_t big_endian = __builtin_bswap64(word);
  std::memcpy(out.bytes, &big_endian, sizeof big_endian);
  out.length = word == 0 ? 0 : 8 - static_cast<uint32_t>(std::countr_zero(word)) / 8;
  return out;
}

// What a validity-testing consumer reads besides the lane and its word: whether the leaf has a mask,
// the mask (one bit per lane, set when valid; the leaf's own 256 bytes, or 0xFF bytes when it has
// none, and then never read) and the consumer's own target.
template <class Target>
struct Sym8LaneEnv {
  const bool& has_nulls;
  std::span<const uint8_t> mask;
  Target& target;
};

// The per-value step of a Sym8For walk: word = base + offset (wrapping), then Consumer(env, lane,
// word), then the lane counter grows by 1. Every lane is stepped, null or not. The caller sets the
// counter to 0 per leaf, so lane numbers are positions within the leaf and match its mask bits.
template <class Env, auto Consumer>
struct Sym8LaneStep {
  Env& env;
  uint64_t& lane;
  const uint64_t& base;

  // Inlined into each place of the loop that hands on a value, so that no call remains per lane.
  [[gnu::always_inline]] void operator()(uint64_t offset) {
    Consumer(env, lane, base + offset);
    ++lane;
  }
};

// A target that reads a valid lane straight from its word, without the bytes laid out in memory.
template <class Target>
concept Sym8WordTarget = requires(Target& target, uint64_t lane, uint64_t word) { target.word_value(lane, word); };

// The head of a validity-testing consumer: a lane the mask clears takes the target's null(lane) and
// its word is not looked at; any other lane goes to word_value(lane, word) when the target reads
// words, else its word is decoded and handed to value(lane, bytes), the bytes living only for the call.
template <class Target>
struct Sym8ValidHead {
  [[gnu::always_inline]] static void consume(Sym8LaneEnv<Target>& env, uint64_t lane, uint64_t word) {
    if (env.has_nulls) {
      const uint64_t byte = lane / 8;
      if (byte >= env.mask.size()) stop_index_out_of_bounds(byte, env.mask.size());
      if (((env.mask[byte] >> (lane % 8)) & 1) == 0) {
        env.target.null(lane);
        return;
      }
    }
    if constexpr (Sym8WordTarget<Target>) {
      env.target.word_value(lane, word);
    } else {
      const Sym8Bytes bytes = sym8_to_bytes(word);
      env.target.value(lane, bytes.view());
    }
  }
};

// A walk over a Sym8For leaf whose every lane equals the base (width 0): the step with offset 0,
// once per lane.
template <class Step>
void walk_sym8_base(uint64_t count, Step& step) {
  for (uint64_t lane = 0; lane < count; ++lane) step(0);
}

// The unpacking loop with a Sym8For step: widths 1 to 64, the offsets of lanes 0 to count - 1 in
// order. Each named walker is one instance of it, beside its consumer.
template <class Step>
void unpack_sym8for_lanes(std::span<const uint8_t> packed, uint32_t width, uint64_t count, Step& step) {
  unpack_bits_each(packed, width, static_cast<size_t>(count), step);
}

// Walks every lane of a Sym8For leaf: width 0 without unpacking, any other width through `unpack`,
// the walker that the consumer names.
template <class Step>
void walk_sym8for(std::span<const uint8_t> packed, uint32_t width, uint64_t count, Step& step,
                  void (*unpack)(std::span<const uint8_t>, uint32_t, uint64_t, Step&)) {
  if (width == 0) {
    walk_sym8_base(count, step);
  } else {
    unpack(packed, width, count, step);
  }
}

}  // namespace tarvik
