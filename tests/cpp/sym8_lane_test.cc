/*
 * Checks how a 64-bit word becomes a string and how a lane of offsets reaches its consumer. A step
 * adds each offset to the base and passes the word and lane number to the valid head, which calls
 * the consumer's value or null. The step advances the caller's own lane counter, so the tests read
 * progress from their variable and a second walk carries on from the first.
 */
#include "sym8_lane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc.h"
#include "stop_message.h"

namespace tarvik {
namespace {

TEST(Sym8ToBytes, StringOfAWord) {
  struct Case {
    const char* name;
    uint64_t word;
    std::string bytes;
  };
  // The most significant byte comes first and trailing zero bytes are dropped: 0x610062 << 40
  // holds 61 00 62 and then five zero bytes, which leaves three bytes. Expected strings with zero
  // bytes need an explicit length, as a bare literal would end at the first one.
  const Case cases[] = {
      {"the word 0 is the empty string", 0, ""},
      {"two high bytes", uint64_t{0x6162} << 48, "ab"},
      {"a zero byte before the last non-zero one is kept", uint64_t{0x610062} << 40, std::string("a\0b", 3)},
      {"a non-zero low byte gives 8 bytes", 0x0000000000000001, std::string("\0\0\0\0\0\0\0\1", 8)},
      {"eight letters", 0x6162636465666768, "abcdefgh"},
      {"base 2^64 - 1 plus 1 wraps to the empty string", ~uint64_t{0} + 1, ""},
      {"one high byte", uint64_t{0xFF} << 56, "\xFF"},
  };
  for (const Case& c : cases) {
    const Sym8Bytes bytes = sym8_to_bytes(c.word);
    EXPECT_EQ(std::string(bytes.view()), c.bytes) << c.name;
  }
}

// Records each lane a consumer sees.
struct Seen {
  std::vector<std::pair<uint64_t, std::string>> values;
  std::vector<uint64_t> nulls;
  void value(uint64_t lane, std::string_view bytes) { values.emplace_back(lane, std::string(bytes)); }
  void null(uint64_t lane) { nulls.push_back(lane); }
};
using SeenStep = Sym8LaneStep<Sym8LaneEnv<Seen>, &Sym8ValidHead<Seen>::consume>;

TEST(Sym8LaneStep, AddsTheBaseAndCountsLanesNullOrNot) {
  BlockVector<uint8_t> mask(MASK_BYTES, 0);
  mask[0] = 0b101;  // lanes 0 and 2 valid
  const uint64_t base = uint64_t{0x61} << 56;
  for (const bool has_nulls : {true, false}) {
    Seen seen;
    Sym8LaneEnv<Seen> env{has_nulls, mask, seen};
    uint64_t lane = 0;
    SeenStep step{env, lane, base};
    // The offsets land in the second byte, below the base's 0x61, so the four words read "a",
    // "a\x01", "a\x02" and "ab".
    for (const uint64_t offset : {uint64_t{0}, uint64_t{1} << 48, uint64_t{2} << 48, uint64_t{0x62} << 48}) {
      step(offset);
    }
    EXPECT_EQ(lane, 4u);
    if (has_nulls) {
      EXPECT_EQ(seen.values, (std::vector<std::pair<uint64_t, std::string>>{{0, "a"}, {2, "a\x02"}}));
      EXPECT_EQ(seen.nulls, (std::vector<uint64_t>{1, 3}));
    } else {
      // Without the flag the mask is never read: every lane is a value.
      EXPECT_EQ(seen.values.size(), 4u);
      EXPECT_EQ(seen.values[3], (std::pair<uint64_t, std::string>{3, "ab"}));
      EXPECT_TRUE(seen.nulls.empty());
    }
  }
}

TEST(Sym8LaneStep, WidthZeroWalkHandsTheBaseToEveryLane) {
  const BlockVector<uint8_t> mask(MASK_BYTES, 0xFF);
  const bool has_nulls = false;
  Seen seen;
  Sym8LaneEnv<Seen> env{has_nulls, mask, seen};
  uint64_t lane = 0;
  const uint64_t base = uint64_t{0x7A7A} << 48;
  SeenStep step{env, lane, base};
  const auto never = [](std::span<const uint8_t>, uint32_t, uint64_t, SeenStep&) { ADD_FAILURE() << "unpacked"; };
  // Width 0 stores no offsets, so the packed span is empty and the unpack function must not run.
  walk_sym8for({}, 0, 3, step, +never);
  EXPECT_EQ(seen.values, (std::vector<std::pair<uint64_t, std::string>>{{0, "zz"}, {1, "zz"}, {2, "zz"}}));
  walk_sym8for({}, 0, 0, step, +never);
  EXPECT_EQ(lane, 3u);
}

TEST(Sym8ValidHead, ALanePastTheMaskStops) {
  const BlockVector<uint8_t> mask(MASK_BYTES, 0xFF);
  const bool has_nulls = true;
  Seen seen;
  Sym8LaneEnv<Seen> env{has_nulls, mask, seen};
  Sym8ValidHead<Seen>::consume(env, BLOCK_LANES - 1, 0);
  // The message counts mask bytes: at 8 lanes to a byte, lane 2048 falls in byte 256, one past the
  // end.
  EXPECT_EQ(stop_message([&] { Sym8ValidHead<Seen>::consume(env, BLOCK_LANES, 0); }),
            "index out of bounds: the len is 256 but the index is 256");
  EXPECT_EQ(seen.values.size(), 1u);
}

}  // namespace
}  // namespace tarvik
