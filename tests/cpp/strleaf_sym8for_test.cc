// The fused Sym8For walkers of the string leaves (owned strings, recoding, view arenas) against the
// generic path: each lane's word read on its own, then the consumer's action in a plain loop.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bitpack.h"
#include "block_mask.h"
#include "builder.h"
#include "decode.h"
#include "decode_words.h"
#include "encode.h"
#include "encode_str.h"
#include "mask.h"
#include "stop_message.h"
#include "str_lanes.h"
#include "strleaf.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::Lane;
using testing::TextLanes;
using testing::hand_packed;
using testing::mask_of;
using testing::reference_string;

constexpr uint64_t LANE_COUNTS[] = {1, 31, 32, 33, 63, 64, 100, 2047, 2048};
constexpr double NULL_DENSITIES[] = {0.0, 0.1, 1.0};

// Letters only, 0 to 8 of them: "" and 8-byte strings come up often enough in 2048 lanes.
std::string random_string(std::mt19937_64& random) {
  std::string out(random() % 9, ' ');
  for (char& c : out) c = static_cast<char>('a' + random() % 26);
  return out;
}

// No mask at density 0; otherwise a mask with about that share of nulls.
std::vector<bool> random_valid_lanes(std::mt19937_64& random, uint64_t lanes, double density) {
  if (density == 0.0) return {};
  std::bernoulli_distribution is_null(density);
  std::vector<bool> valid(lanes);
  for (uint64_t lane = 0; lane < lanes; ++lane) valid[lane] = !is_null(random);
  return valid;
}

struct Sym8ForLeaf {
  std::string name;
  CellRef cell;
  std::vector<uint64_t> words;  // the word each lane stores
  std::vector<bool> valid;      // empty: the cell has no mask
};

// Every width 1 to 64 at every lane count, the null density cycling; at width 64 the base is all
// ones so that some lanes wrap (an offset of 1 gives the word 0, the empty string).
std::vector<Sym8ForLeaf> hand_packed_leaves() {
  std::mt19937_64 random(44);
  std::vector<Sym8ForLeaf> leaves;
  size_t pick = 0;
  for (uint32_t width = 1; width <= 64; ++width) {
    for (const uint64_t lanes : LANE_COUNTS) {
      const double density = NULL_DENSITIES[pick++ % 3];
      const uint64_t base = width == 64 ? ~uint64_t{0} : pack_short_str(random_string(random)).value();
      std::vector<uint64_t> offsets(lanes);
      for (uint64_t& offset : offsets) offset = random() & width_mask(width);
      if (lanes > 1) offsets[1] = 1;
      Sym8ForLeaf leaf{"width " + std::to_string(width) + ", " + std::to_string(lanes) + " lanes, density " +
                           std::to_string(density),
                       {}, {}, random_valid_lanes(random, lanes, density)};
      for (const uint64_t offset : offsets) leaf.words.push_back(base + offset);
      leaf.cell = hand_packed(base, width, offsets, leaf.valid);
      leaves.push_back(std::move(leaf));
    }
  }
  return leaves;
}

// Random short strings through the encoder (which chooses the width itself), with and without nulls.
std::vector<Sym8ForLeaf> encoded_leaves() {
  std::mt19937_64 random(4);
  std::vector<Sym8ForLeaf> leaves;
  for (const double density : {0.0, 0.1}) {
    for (const uint64_t lanes : LANE_COUNTS) {
      Sym8ForLeaf leaf{"encoded, " + std::to_string(lanes) + " lanes, density " + std::to_string(density), {}, {},
                       random_valid_lanes(random, lanes, density)};
      for (uint64_t lane = 0; lane < lanes; ++lane) leaf.words.push_back(pack_short_str(random_string(random)).value());
      leaf.cell = encode_str_sym8_for(leaf.words, leaf.valid.empty() ? BlockMask() : BlockMask(mask_of(leaf.valid)));
      if (!leaf.cell) continue;  // one lane, or no valid lane
      // A null lane stores the offset 0: the base word.
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if (!leaf.valid.empty() && !leaf.valid[lane]) leaf.words[lane] = read_sym8for_frame(leaf.cell.get()).base;
      }
      leaves.push_back(std::move(leaf));
    }
  }
  return leaves;
}

// The generic path: one lane's word read alone, and its validity from the cell's mask.
struct GenericLane {
  uint64_t word;
  bool valid;
};
std::vector<GenericLane> generic_lanes(const Sym8ForLeaf& leaf) {
  const uint8_t* mask = cell_mask(leaf.cell.get());
  std::vector<GenericLane> lanes;
  for (uint64_t lane = 0; lane < leaf.cell->lanes; ++lane) {
    lanes.push_back({read_sym8_word(leaf.cell.get(), lane), mask == nullptr || mask_bit(mask, lane)});
  }
  return lanes;
}

// What a caller sets up around a walker: the frame, the mask buffer and its flag.
struct WalkSetup {
  Sym8ForFrame frame;
  bool has_nulls;
  BlockVector<uint8_t> mask;

  explicit WalkSetup(const Cell* cell) : frame(read_sym8for_frame(cell)) {
    const uint8_t* cell_bits = cell_mask(cell);
    has_nulls = cell_bits != nullptr;
    mask.assign(MASK_BYTES, 0xFF);
    if (has_nulls) std::memcpy(mask.data(), cell_bits, MASK_BYTES);
  }
};

// A map that appends "!" and counts the lanes it sees; every string not in the pairs gets a default.
struct RecordingMap {
  std::vector<std::string> seen;
  StrMapFn fn() {
    return {this, [](const void* data, std::string_view bytes) {
              auto* self = const_cast<RecordingMap*>(static_cast<const RecordingMap*>(data));
              self->seen.emplace_back(bytes);
              return BlockString(bytes) + "!";
            }};
  }
};

TextLanes column_lanes(const Cell* column) {
  StrViews views = alloc_str_views(column->lanes);
  leaf_str_visit_fill_views(views, column);
  return testing::of_views(views);
}

TEST(Sym8ForWalkers, AgreeWithTheGenericPath) {
  std::vector<Sym8ForLeaf> leaves = hand_packed_leaves();
  for (Sym8ForLeaf& leaf : encoded_leaves()) leaves.push_back(std::move(leaf));
  for (const Sym8ForLeaf& leaf : leaves) {
    SCOPED_TRACE(leaf.name);
    const std::vector<GenericLane> generic = generic_lanes(leaf);
    ASSERT_EQ(generic.size(), leaf.words.size());
    for (size_t lane = 0; lane < generic.size(); ++lane) ASSERT_EQ(generic[lane].word, leaf.words[lane]);
    const WalkSetup setup(leaf.cell.get());
    const uint64_t lanes = leaf.cell->lanes;
    if (setup.frame.width == 0) continue;  // the callers' own walk; compared below

    // Owned strings: one per lane, null lanes included.
    {
      OwnedStrings values;
      uint64_t appended = 0;
      Sym8OwnedStep step{values, appended, setup.frame.base};
      unpack_sym8for_into_str(setup.frame.packed, setup.frame.width, lanes, step);
      ASSERT_EQ(values.size(), lanes);
      EXPECT_EQ(appended, lanes);
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        ASSERT_EQ(std::string(values[lane]), reference_string(generic[lane].word)) << "lane " << lane;
      }
    }
    // View arena: the valid lanes' bytes back to back, one span per lane.
    {
      BlockVector<uint8_t> arena;
      BlockVector<StrSpan> spans;
      spans.reserve(lanes);
      SpanArena target{arena, spans};
      Sym8LaneEnv<SpanArena> env{setup.has_nulls, setup.mask, target};
      uint64_t lane_counter = 0;
      Sym8VisitStep<SpanArena> step{env, lane_counter, setup.frame.base};
      unpack_sym8for_into_views(setup.frame.packed, setup.frame.width, lanes, step);

      std::string expected_arena;
      ASSERT_EQ(spans.size(), lanes);
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        const StrSpan& span = spans[lane];
        if (!generic[lane].valid) {
          ASSERT_TRUE(span.offset == 0 && span.length == 0 && span.valid == 0) << "lane " << lane;
          continue;
        }
        const std::string text = reference_string(generic[lane].word);
        ASSERT_EQ(span.valid, 1) << "lane " << lane;
        ASSERT_EQ(span.offset, expected_arena.size()) << "lane " << lane;
        ASSERT_EQ(span.length, text.size()) << "lane " << lane;
        expected_arena += text;
      }
      EXPECT_EQ(std::string(arena.begin(), arena.end()), expected_arena);
      EXPECT_EQ(lane_counter, lanes);
    }
    // Recoding: valid lanes mapped in lane order, nulls pushed as nulls and never mapped.
    {
      RecordingMap map;
      StrBuilder builder = new_str_builder();
      StrMapTarget target{builder, map.fn()};
      Sym8LaneEnv<StrMapTarget> env{setup.has_nulls, setup.mask, target};
      uint64_t lane_counter = 0;
      Sym8VisitStep<StrMapTarget> step{env, lane_counter, setup.frame.base};
      unpack_sym8for_mapped(setup.frame.packed, setup.frame.width, lanes, step);
      const CellRef built = std::move(builder).build();

      TextLanes expected;
      std::vector<std::string> expected_seen;
      for (const GenericLane& lane : generic) {
        if (!lane.valid) {
          expected.push_back(std::nullopt);
          continue;
        }
        expected_seen.push_back(reference_string(lane.word));
        expected.push_back(expected_seen.back() + "!");
      }
      EXPECT_EQ(map.seen, expected_seen);
      EXPECT_EQ(column_lanes(built.get()), expected);
    }
  }
}

// The same strings as Sym8For (width 0 included), Sym8, Views and Dict cells read through the three
// callers give the same lanes.
TEST(Sym8ForWalkers, CallersReadSym8ForLikeEveryOtherStringForm) {
  std::mt19937_64 random(444);
  std::vector<std::pair<std::vector<std::string>, std::vector<bool>>> inputs;
  for (const double density : {0.0, 0.1, 1.0}) {
    for (const uint64_t lanes : {uint64_t{33}, uint64_t{2048}}) {
      std::vector<std::string> strings;
      for (uint64_t lane = 0; lane < lanes; ++lane) strings.push_back(random_string(random));
      inputs.emplace_back(strings, random_valid_lanes(random, lanes, density));
      // One repeated string: a width-0 leaf.
      inputs.emplace_back(std::vector<std::string>(lanes, strings[0]), random_valid_lanes(random, lanes, density));
    }
  }
  for (const auto& [strings, valid] : inputs) {
    const std::vector<std::string_view> views(strings.begin(), strings.end());
    std::vector<uint64_t> words;
    for (const std::string& text : strings) words.push_back(pack_short_str(text).value());
    const std::vector<uint8_t> bits = mask_of(valid);
    const BlockMask mask = valid.empty() ? BlockMask() : BlockMask(bits);
    std::vector<std::pair<std::string, CellRef>> forms;
    // A leaf whose lanes are all null has no encoder form of its own: pack it by hand.
    CellRef sym8for = encode_str_sym8_for(words, mask);
    if (!sym8for) sym8for = hand_packed(words[0], 0, std::vector<uint64_t>(words.size(), 0), valid);
    forms.emplace_back("Sym8For", std::move(sym8for));
    forms.emplace_back("Sym8", encode_str_sym8(words, mask));
    forms.emplace_back("Views", encode_str_views(views, mask));
    // A Dict form exists only where it is the smaller one (the repeated string).
    if (CellRef dict = encode_str_dict_hashed(views, mask)) forms.emplace_back("Dict", std::move(dict));
    const uint64_t lanes = strings.size();
    SCOPED_TRACE(std::to_string(lanes) + " lanes, width " + std::to_string(forms[0].second->payload[8]));

    std::vector<TextLanes> owned, mapped, viewed;
    for (const auto& [name, cell] : forms) {
      ASSERT_TRUE(cell) << name;
      const Leaf leaf = Leaf::of_cell(cell.get());
      OwnedStrings values;
      BlockVector<uint8_t> leaf_mask;
      leaf_into_str(leaf, lanes, values, leaf_mask);
      TextLanes from_owned;
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        from_owned.push_back(is_valid(leaf_mask, lane) ? Lane(std::string(values[lane])) : std::nullopt);
      }
      owned.push_back(from_owned);

      RecordingMap map;
      const KernelResult<CellRef> result = leaf_str_visit_recode(map.fn(), leaf, lanes);
      ASSERT_TRUE(result.ok());
      mapped.push_back(column_lanes(result->get()));

      StrViews out;
      BlockVector<uint8_t> scratch;
      leaf_str_visit_into_views(out, leaf, lanes, scratch);
      viewed.push_back(testing::of_views(out));
    }
    for (size_t form = 1; form < forms.size(); ++form) {
      EXPECT_EQ(owned[0], owned[form]) << "leaf_into_str, Sym8For against " << forms[form].first;
      EXPECT_EQ(mapped[0], mapped[form]) << "leaf_str_visit_recode, Sym8For against " << forms[form].first;
      EXPECT_EQ(viewed[0], viewed[form]) << "leaf_str_visit_into_views, Sym8For against " << forms[form].first;
    }
  }
}

// Lanes "ab", null, "", "xyz".
CellRef ab_null_empty_xyz() {
  const std::vector<uint64_t> words = {pack_short_str("ab").value(), 0, 0, pack_short_str("xyz").value()};
  return encode_str_sym8_for(words, BlockMask(mask_of({true, false, true, true})));
}

TEST(Sym8ForWalkers, ViewSpansOverOneArena) {
  const CellRef cell = ab_null_empty_xyz();
  const WalkSetup setup(cell.get());
  ASSERT_GT(setup.frame.width, 0u);
  BlockVector<uint8_t> arena;
  BlockVector<StrSpan> spans;
  SpanArena target{arena, spans};
  Sym8LaneEnv<SpanArena> env{setup.has_nulls, setup.mask, target};
  uint64_t lane = 0;
  Sym8VisitStep<SpanArena> step{env, lane, setup.frame.base};
  unpack_sym8for_into_views(setup.frame.packed, setup.frame.width, 4, step);
  const std::vector<std::tuple<uint32_t, uint32_t, uint8_t>> expected = {{0, 2, 1}, {0, 0, 0}, {2, 0, 1}, {2, 3, 1}};
  ASSERT_EQ(spans.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(std::make_tuple(spans[k].offset, spans[k].length, spans[k].valid), expected[k]) << "span " << k;
  }
  EXPECT_EQ(std::string(arena.begin(), arena.end()), "abxyz");

  // Through the caller: strings of up to 12 bytes sit inside their views.
  StrViews views;
  BlockVector<uint8_t> scratch;
  leaf_str_visit_into_views(views, Leaf::of_cell(cell.get()), 4, scratch);
  EXPECT_EQ(testing::of_views(views), (TextLanes{"ab", std::nullopt, "", "xyz"}));
  for (const StrView& view : views.views) EXPECT_TRUE(view.is_inline());
  EXPECT_EQ(views.validity[2], 1);  // the empty string is a value, not a null
}

// Maps every string to a long default (so that each mapped string is a block of its own).
struct DefaultMap {
  int calls = 0;
  StrMapFn fn() {
    return {this, [](const void* data, std::string_view) {
              ++const_cast<DefaultMap*>(static_cast<const DefaultMap*>(data))->calls;
              return BlockString(MAPPED_BYTES, 'd');
            }};
  }
  // Past the largest cached size class, so every mapped string is a call into the system allocator.
  static constexpr size_t MAPPED_BYTES = (size_t{1} << 20) + 1;
};

// Blocks this thread took from the system and neither gave back nor holds in its cache: the blocks
// in use.
int64_t blocks_in_use() {
  const BlockCacheStats stats = block_cache_stats();
  int64_t in_use = static_cast<int64_t>(stats.system_mallocs + stats.system_memaligns - stats.system_frees);
  for (const uint64_t cached : stats.counts) in_use -= static_cast<int64_t>(cached);
  return in_use;
}

TEST(Sym8ForWalkers, RecodeKeepsNullsAndReleasesEveryMappedString) {
  // 40 lanes at width 8: one unpacked block and a tail; every fourth lane null.
  std::vector<uint64_t> offsets(40);
  std::vector<bool> valid(40);
  for (size_t lane = 0; lane < 40; ++lane) {
    offsets[lane] = (lane * 37) & 0xFF;
    valid[lane] = lane % 4 != 1;
  }
  const CellRef cell = hand_packed(pack_short_str("k").value(), 8, offsets, valid);
  const Leaf leaf = Leaf::of_cell(cell.get());
  const auto recode = [&](DefaultMap& map) { return leaf_str_visit_recode(map.fn(), leaf, 40); };

  {
    DefaultMap warm;  // fills the thread's caches, so that the measured runs take no new small blocks
    ASSERT_TRUE(recode(warm).ok());
  }
  const uint64_t before = blocks_in_use();
  {
    DefaultMap map;
    const KernelResult<CellRef> result = recode(map);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(map.calls, 30);  // the default never reaches a null lane
    const TextLanes lanes = column_lanes(result->get());
    for (size_t lane = 0; lane < 40; ++lane) {
      EXPECT_EQ(lanes[lane].has_value(), valid[lane]) << "lane " << lane;
    }
  }
  EXPECT_EQ(blocks_in_use(), before);

  // The push of the 11th valid lane stops: its mapped string and everything built so far go back.
  {
    DefaultMap map;
    stop_str_push_after(10);
    const std::string message = stop_message([&] { (void)recode(map); });
    stop_str_push_after(-1);
    EXPECT_EQ(message, "string push stopped by the test hook");
    EXPECT_EQ(map.calls, 11);
  }
  EXPECT_EQ(blocks_in_use(), before);
}

TEST(Sym8ForWalkers, OwnedStringsOnePerLaneIntoAReservedArray) {
  std::mt19937_64 random(7);
  std::vector<uint64_t> words;
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) words.push_back(pack_short_str(random_string(random)).value());
  std::vector<bool> valid(BLOCK_LANES, true);
  for (size_t lane = 0; lane < BLOCK_LANES; lane += 3) valid[lane] = false;
  const CellRef cell = encode_str_sym8_for(words, BlockMask(mask_of(valid)));
  ASSERT_GT(cell->payload[8], 0);

  OwnedStrings values;
  BlockVector<uint8_t> mask;
  EXPECT_TRUE(leaf_into_str(Leaf::of_cell(cell.get()), BLOCK_LANES, values, mask));
  ASSERT_EQ(values.size(), BLOCK_LANES);
  // A null lane still holds the string of its stored word, the base.
  const uint64_t base = read_sym8for_frame(cell.get()).base;
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
    ASSERT_EQ(std::string(values[lane]), reference_string(valid[lane] ? words[lane] : base)) << "lane " << lane;
    ASSERT_EQ(is_valid(mask, lane), valid[lane]) << "lane " << lane;
  }
  // A second leaf into the same array does not grow it.
  const auto* data = values.data();
  const size_t capacity = values.capacity();
  leaf_into_str(Leaf::of_cell(cell.get()), BLOCK_LANES, values, mask);
  EXPECT_EQ(values.size(), BLOCK_LANES);
  EXPECT_EQ(values.data(), data);
  EXPECT_EQ(values.capacity(), capacity);
}

TEST(Sym8ForWalkers, WidthsOutsideOneToSixtyFourStop) {
  OwnedStrings values;
  uint64_t appended = 0;
  const uint64_t base = 0;
  Sym8OwnedStep step{values, appended, base};
  const uint8_t packed[16] = {};
  for (const uint32_t width : {0u, 65u}) {
    EXPECT_EQ(stop_message([&] { unpack_sym8for_into_str(packed, width, 1, step); }),
              "internal error: entered unreachable code: widths are 1..=64");
  }
  EXPECT_TRUE(values.empty());
}

}  // namespace
}  // namespace tarvik
