#include "exec/side_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// Many states of skewed sizes (most of a few values, some past the small-set size, a few of
// thousands) filled at random, against one std::set or value list per state; then the whole store
// merged state by state into a second store that already holds some of the values.
TEST(SideStoreTest, StatesAgreeWithPerStateSetsAndSurviveMerges) {
  std::mt19937_64 rng(7);
  constexpr uint32_t STATES = 3'000;
  SideStore store;
  SideStore merged;
  std::vector<std::set<uint64_t>> words(STATES);
  std::vector<std::set<std::string>> strings(STATES);
  std::vector<std::vector<double>> values(STATES);
  auto tag_of = [](uint32_t state) { return static_cast<SideTag>(state % 3 == 0 ? 0 : state % 3 == 1 ? 2 : 3); };
  for (uint32_t state = 0; state < STATES; ++state) {
    EXPECT_EQ(store.open(tag_of(state)), state);
    EXPECT_EQ(merged.open(tag_of(state)), state);
  }
  auto fill = [&](SideStore& into, uint64_t rows) {
    for (uint64_t row = 0; row < rows; ++row) {
      const uint32_t state = rng() % 10 == 0 ? static_cast<uint32_t>(rng() % 8) : static_cast<uint32_t>(rng() % STATES);
      const uint64_t value = rng() % (state < 8 ? 5'000 : 12);
      switch (tag_of(state)) {
        case SideTag::IntSet:
          into.insert_word(state, value);
          words[state].insert(value);
          break;
        case SideTag::StrSet: {
          const std::string text = value % 2 == 0 ? std::to_string(value) : "a string past the inline size " + std::to_string(value);
          into.insert_str(state, text);
          strings[state].insert(text);
          break;
        }
        default:
          into.push_value(state, static_cast<double>(value));
          values[state].push_back(static_cast<double>(value));
      }
    }
  };
  fill(store, 60'000);
  fill(merged, 20'000);
  for (uint32_t state = 0; state < STATES; ++state) merged.merge_from(state, store, state);
  for (uint32_t state = 0; state < STATES; ++state) {
    switch (tag_of(state)) {
      case SideTag::IntSet: ASSERT_EQ(merged.count(state), words[state].size()) << state; break;
      case SideTag::StrSet:
        ASSERT_EQ(merged.count(state), strings[state].size()) << state;
        for (const std::string& text : strings[state]) ASSERT_TRUE(merged.holds_str(state, text)) << state;
        break;
      default: {
        BlockVector<double> got;
        merged.values_into(state, got);
        std::sort(got.begin(), got.end());
        std::sort(values[state].begin(), values[state].end());
        ASSERT_EQ(std::vector<double>(got.begin(), got.end()), values[state]) << state;
      }
    }
  }
  EXPECT_GT(merged.memory_bytes(), 0u);
}

// States of no, one, two and three values (zero words and a negative zero among them), alone and
// merged both ways with states of one value: a state of one value is held in its head and moves into
// a chunk as it grows.
TEST(SideStoreTest, StatesOfFewValuesSurviveGrowthAndMerges) {
  const std::vector<uint64_t> words{0, 7, 0xffffffffffffffffULL};
  const std::vector<double> values{-0.0, 2.5, 0.0};
  const std::vector<std::string> texts{"", "a string past the inline size of a string", "b"};
  for (size_t count = 0; count <= 3; ++count) {
    for (const bool merge_into_single : {false, true}) {
      SideStore store;
      SideStore into;
      const uint32_t ints = store.open(SideTag::IntSet);
      const uint32_t strs = store.open(SideTag::StrSet);
      const uint32_t vals = store.open(SideTag::Values);
      for (const SideTag tag : {SideTag::IntSet, SideTag::StrSet, SideTag::Values}) into.open(tag);
      for (size_t at = 0; at < count; ++at) {
        store.insert_word(ints, words[at]);
        store.insert_word(ints, words[at]);
        store.insert_str(strs, texts[at]);
        store.push_value(vals, values[at]);
      }
      if (merge_into_single) {
        into.insert_word(ints, 7);
        into.insert_str(strs, "b");
        into.push_value(vals, 9.0);
      }
      into.merge_from(ints, store, ints);
      into.merge_from(strs, store, strs);
      into.merge_from(vals, store, vals);
      std::set<uint64_t> expected_words(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(count));
      std::set<std::string> expected_texts(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(count));
      std::vector<uint64_t> expected_values;
      for (size_t at = 0; at < count; ++at) expected_values.push_back(std::bit_cast<uint64_t>(values[at]));
      if (merge_into_single) {
        expected_words.insert(7);
        expected_texts.insert("b");
        expected_values.push_back(std::bit_cast<uint64_t>(9.0));
      }
      EXPECT_EQ(store.count(ints), count);
      EXPECT_EQ(into.count(ints), expected_words.size()) << count << merge_into_single;
      EXPECT_EQ(into.count(strs), expected_texts.size()) << count << merge_into_single;
      for (const std::string& text : expected_texts) EXPECT_TRUE(into.holds_str(strs, text)) << text;
      EXPECT_FALSE(into.holds_str(strs, "c"));
      BlockVector<double> got;
      into.values_into(vals, got);
      std::vector<uint64_t> got_bits;
      for (const double value : got) got_bits.push_back(std::bit_cast<uint64_t>(value));
      std::sort(got_bits.begin(), got_bits.end());
      std::sort(expected_values.begin(), expected_values.end());
      EXPECT_EQ(got_bits, expected_values) << count << merge_into_single;
    }
  }
}

// Strings of every size around the text pages' (the empty one, short ones, some that fill a page's
// end, one past a whole page) are each held once, found again after the store moves, and counted in
// its bytes.
TEST(SideStoreTest, StringsOfEverySizeSurviveAMove) {
  SideStore store;
  const uint32_t state = store.open(SideTag::StrSet);
  std::vector<std::string> texts{""};
  uint64_t text_bytes = 0;
  for (const size_t length : {size_t{1}, size_t{15}, size_t{16}, size_t{100}, size_t{3'000}, size_t{5'000},
                              size_t{70'000}, size_t{600'000}, size_t{2}}) {
    for (char fill = 'a'; fill < 'e'; ++fill) {
      texts.push_back(std::string(length, fill));
      text_bytes += length;
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) store.insert_str(state, text);
  }
  SideStore moved(std::move(store));
  EXPECT_EQ(moved.count(state), texts.size());
  for (const std::string& text : texts) ASSERT_TRUE(moved.holds_str(state, text)) << text.size();
  EXPECT_FALSE(moved.holds_str(state, std::string(600'000, 'e')));
  EXPECT_GE(moved.memory_bytes(), text_bytes);
}

}  // namespace
}  // namespace tarvik
