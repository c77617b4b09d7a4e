// The join hash, the key forms and JoinTable: hash vectors worked out by hand, capacities,
// chains, and colliding keys found offline with the same hash.
#include "exec/join/join_table.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "exec/join/partition_table.h"
#include "exec/join/semi_anti.h"
#include "stop_message.h"

namespace tarvik {
namespace {

// Builds one column per value (one row each) and hashes row 0 through the form's reader.
template <class Form, class Value>
JoinHash hash_of(std::vector<Value> values) {
  BlockVector<BlockVector<Value>> columns;
  for (const Value& value : values) columns.push_back(BlockVector<Value>{value});
  typename Form::Key key{};
  Form::read(JoinKeyColumns<Value>(columns), 0, key);
  return Form::hash(key);
}

struct HashVector {
  const char* form;
  JoinHash hash;
  uint64_t f;
  uint64_t mixed;
  uint64_t partition;
  uint64_t tag;
  uint64_t slot_in_16;
};

TEST(JoinHashTest, VectorsOfEveryForm) {
  using W = std::vector<uint64_t>;
  using V = std::vector<KeyValue>;
  const HashVector vectors[] = {
      {"word 0 k1", hash_of<KeyFormK1Word>(W{0}), 0, 0, 0, 0, 0},
      {"word 1 k1", hash_of<KeyFormK1Word>(W{1}), 0x24d1b9a2e58f3507, 0x24d1b9a2f7e7e9d6, 18, 0xb9a2, 6},
      {"word 2 k1", hash_of<KeyFormK1Word>(W{2}), 0x3e41077d9ef3f6db, 0x3e41077d81d37565, 31, 0x077d, 5},
      {"word 1 kn", hash_of<KeyFormKnWord>(W{1}), 0x16560790458998c5, 0x165607904ea29b0d, 11, 0x0790, 13},
      {"words 1,2 k2", hash_of<KeyFormK2Word>(W{1, 2}), 0xf6ea5d2bfe11a6e5, 0xf6ea5d2b85648870, 59, 0x5d2b, 0},
      {"words 1..3 k3", hash_of<KeyFormK3Word>(W{1, 2, 3}), 0x291b85cf0ff4523f, 0x291b85cf1b7990d8, 20, 0x85cf, 8},
      {"words 1..3 kn", hash_of<KeyFormKnWord>(W{1, 2, 3}), 0x7a8b0c85f65dac46, 0x7a8b0c85cb182a04, 61, 0x0c85, 4},
      {"words 1..5 kn", hash_of<KeyFormKnWord>(W{1, 2, 3, 4, 5}), 0xc1abdddc9c718427, 0xc1abdddcfca46ac9, 32,
       0xdddc, 9},
      {"wide (1,3) k1", hash_of<KeyFormK1Wide>(V{{1, 3}}), 0xb20ba8293a3b5b04, 0xb20ba829633e8f10, 25, 0xa829, 0},
      {"wide (1,3),(2,3) k2", hash_of<KeyFormK2Wide>(V{{1, 3}, {2, 3}}), 0xc5af38722ebb8964, 0xc5af38724c6c155d, 34,
       0x3872, 13},
      {"wide (1..5,3) kn", hash_of<KeyFormKnWide>(V{{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}), 0x228e03300b202a65,
       0x228e03301a672bfd, 17, 0x0330, 13},
  };
  for (const HashVector& vector : vectors) {
    SCOPED_TRACE(vector.form);
    EXPECT_EQ(vector.hash.f, vector.f);
    EXPECT_EQ(vector.hash.mixed(), vector.mixed);
    EXPECT_EQ(vector.hash.partition(), vector.partition);
    EXPECT_EQ(vector.hash.tag(), vector.tag);
    EXPECT_EQ(vector.hash.start_slot(15), vector.slot_in_16);
  }
  // The join's mixed value is the engine hash's finished value.
  EXPECT_EQ(JoinHash::of_state(key_hash_step(0, 1)).mixed(), key_hash_finish(key_hash_step(0, 1)));
}

TEST(JoinHashTest, BuildAndFilterUseThePartitionAndTag) {
  // Word key 1 (k1): partition 18, tag 0xb9a2, slot 6 of 16.
  const BlockVector<BlockVector<uint64_t>> columns = {{1}};
  const BlockVector<uint8_t> complete = {1};
  const auto lists = partition_rows<KeyFormK1Word>(columns, 1);
  for (uint64_t partition = 0; partition < JOIN_PARTITIONS; ++partition) {
    EXPECT_EQ(lists[partition].size(), partition == 18 ? 1u : 0u) << partition;
  }
  const auto table = build_join_table<KeyFormK1Word>(columns, complete, std::span<const uint32_t>(lists[18]));
  ASSERT_EQ(table.slots.size(), 16u);
  EXPECT_EQ(table.slots[6], (uint64_t{0xb9a2} << 48) + 1);

  std::vector<JoinTable<KeyFormK1Word::Key>> tables(JOIN_PARTITIONS);
  for (auto& empty : tables) empty = build_join_table<KeyFormK1Word>(columns, complete, std::span<const uint32_t>());
  tables[18] = table;
  const auto kept = probe_semi_filter<KeyFormK1Word>(columns, complete, tables, true, 0, 1);
  EXPECT_EQ(kept, BlockVector<uint64_t>{0});
}

TEST(JoinTableTest, CapacityFollowsTheListLength) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 16},   {1, 16},    {13, 16},   {14, 32},     {27, 32},
                                                 {28, 64},  {48, 64},   {56, 128},  {100, 128},   {112, 256},
                                                 {1000, 2048}, {65536, 131072}};
  for (const auto& [length, capacity] : cases) EXPECT_EQ(join_table_capacity(length), capacity) << length;

  // Rows without a complete key still count: 1,000 of them give 2,048 empty slots, and 4,096 in
  // a table of one-word keys, which keeps slot keys up to 1,024 entries.
  const BlockVector<BlockVector<uint64_t>> columns = {BlockVector<uint64_t>(1000, 7), BlockVector<uint64_t>(1000, 8)};
  const BlockVector<uint8_t> complete(1000, 0);
  std::vector<uint32_t> rows(1000);
  std::iota(rows.begin(), rows.end(), 0u);
  const auto table = build_join_table<KeyFormK2Word>(columns, complete, std::span<const uint32_t>(rows));
  EXPECT_EQ(table.slots, JoinArray<uint64_t>(2048, 0));
  EXPECT_TRUE(table.keys.empty());
  EXPECT_TRUE(table.slot_keys.empty());
  EXPECT_EQ(table.mask, 2047u);
  const auto one_word = build_join_table<KeyFormK1Word>(columns, complete, std::span<const uint32_t>(rows));
  EXPECT_EQ(one_word.slots, JoinArray<uint64_t>(4096, 0));
  EXPECT_EQ(one_word.slot_keys, JoinArray<uint64_t>(4096, 0));
}

// Small one-word tables keep each used slot's key beside it, and the probe reads that key alone:
// a stored key word 0 (the key of an empty slot too) is found behind a colliding key and in front
// of one, and an absent key of the same run still ends at the run's empty slot.
// Past JOIN_SLOT_KEYS_MAX_ENTRIES entries, tables keep no slot keys and probe by tag.
TEST(JoinTableTest, SmallOneWordTablesFindKeysBySlotKey) {
  // Words whose start slot in a 16-slot table is 0, as word 0's is.
  std::vector<uint64_t> at_zero;
  for (uint64_t word = 1; at_zero.size() < 2; ++word) {
    if (join_hash_1word(word).start_slot(15) == 0) at_zero.push_back(word);
  }
  ASSERT_EQ(join_hash_1word(0).start_slot(15), 0u);
  const uint64_t other = at_zero[0];
  const uint64_t absent = at_zero[1];
  for (const bool zero_first : {true, false}) {
    SCOPED_TRACE(zero_first);
    const BlockVector<BlockVector<uint64_t>> columns = {zero_first ? BlockVector<uint64_t>{0, other}
                                                                   : BlockVector<uint64_t>{other, 0}};
    const BlockVector<uint8_t> complete = {1, 1};
    const std::vector<uint32_t> rows = {0, 1};
    const auto table = build_join_table<KeyFormK1Word>(columns, complete, std::span<const uint32_t>(rows));
    ASSERT_EQ(table.mask, 15u);
    ASSERT_EQ(table.slot_keys.size(), 16u);
    const uint64_t zero_row = zero_first ? 0 : 1;
    const uint64_t zero_slot = find_join_slot<KeyFormK1Word>(table, {0}, join_hash_1word(0));
    const uint64_t other_slot = find_join_slot<KeyFormK1Word>(table, {other}, join_hash_1word(other));
    EXPECT_EQ(zero_slot, zero_first ? 0u : 1u);
    EXPECT_EQ(other_slot, zero_first ? 1u : 0u);
    EXPECT_EQ(table.rows[join_slot_entry(table.slots[zero_slot])], zero_row);
    EXPECT_EQ(table.rows[join_slot_entry(table.slots[other_slot])], 1 - zero_row);
    EXPECT_EQ(table.slot_keys[other_slot], other);
    const uint64_t end = find_join_slot<KeyFormK1Word>(table, {absent}, join_hash_1word(absent));
    EXPECT_EQ(end, 2u);
    EXPECT_EQ(table.slots[end], 0u);
  }

  // The entry-list build sizes its tables alike; one entry past the bound keeps no slot keys.
  for (const uint64_t entries : {JOIN_SLOT_KEYS_MAX_ENTRIES, JOIN_SLOT_KEYS_MAX_ENTRIES + 1}) {
    KeyRowEntries<KeyFormK1Word> list;
    for (uint64_t row = 0; row < entries; ++row) list.push_back({static_cast<uint32_t>(row), {row * 3}});
    const auto table = build_view_table<KeyFormK1Word>(std::move(list));
    const bool keeps = entries <= JOIN_SLOT_KEYS_MAX_ENTRIES;
    EXPECT_EQ(table.slots.size(), join_table_capacity(keeps ? 2 * entries : entries)) << entries;
    EXPECT_EQ(table.slot_keys.size(), keeps ? table.slots.size() : 0u) << entries;
    for (uint64_t row = 0; row < entries; row += 97) {
      const uint64_t slot = find_join_slot<KeyFormK1Word>(table, {row * 3}, join_hash_1word(row * 3));
      ASSERT_NE(table.slots[slot], 0u) << row;
      EXPECT_EQ(table.rows[join_slot_entry(table.slots[slot])], row);
    }
    const uint64_t missing = find_join_slot<KeyFormK1Word>(table, {1}, join_hash_1word(1));
    EXPECT_EQ(table.slots[missing], 0u) << entries;
  }
}

TEST(JoinTableTest, EqualKeysChainNewestFirst) {
  const BlockVector<BlockVector<KeyValue>> columns = {{{9, 3}, {5, 3}, {9, 3}, {9, 3}}};
  const BlockVector<uint8_t> complete = {1, 1, 1, 1};
  const std::vector<uint32_t> rows = {0, 2, 3};
  const auto table = build_join_table<KeyFormK1Wide>(columns, complete, std::span<const uint32_t>(rows));
  EXPECT_EQ(table.rows, (JoinArray<uint32_t>{0, 2, 3}));
  EXPECT_EQ(table.next, (JoinArray<uint32_t>{JOIN_CHAIN_END, 0, 1}));
  const uint64_t tag = KeyFormK1Wide::hash({KeyValue{9, 3}}).tag();
  uint64_t occupied = 0;
  for (uint64_t word : table.slots) {
    if (word == 0) continue;
    ++occupied;
    EXPECT_EQ(word, (tag << 48) + 3);
  }
  EXPECT_EQ(occupied, 1u);
}

// Two word keys (k1) are distinct keys that share partition, tag and start slot in a 16-slot table
// when both rows enter it; found by hashing the words 0..600,000 offline.
TEST(JoinTableTest, CollidingKeysProbeLinearlyAndWrap) {
  struct Case {
    std::vector<uint64_t> stored;
    std::optional<uint64_t> absent;  // a third key of the same partition, tag and start slot
    std::vector<uint64_t> slots;     // where the stored keys land, then where the third key's run ends
  };
  const Case cases[] = {
      // partition 63, tag 0xf97f, start slot 5
      {{37625, 195600}, 379180, {5, 6, 7}},
      // partition 62, tag 0x1f62, start slot 15 = mask: the run wraps to slot 0
      {{2555, 10502}, std::nullopt, {15, 0}},
  };
  for (const Case& c : cases) {
    BlockVector<BlockVector<uint64_t>> columns(1);
    for (uint64_t key : c.stored) columns[0].push_back(key);
    const BlockVector<uint8_t> complete(c.stored.size(), 1);
    const std::vector<uint32_t> rows = {0, 1};
    const auto table = build_join_table<KeyFormK1Word>(columns, complete, std::span<const uint32_t>(rows));
    ASSERT_EQ(table.mask, 15u);
    const JoinHash first = KeyFormK1Word::hash({c.stored[0]});
    const JoinHash second = KeyFormK1Word::hash({c.stored[1]});
    EXPECT_EQ(first.partition(), second.partition());
    EXPECT_EQ(first.tag(), second.tag());
    EXPECT_EQ(first.start_slot(15), second.start_slot(15));
    for (size_t i = 0; i < 2; ++i) {
      const uint64_t slot = find_join_slot<KeyFormK1Word>(table, {c.stored[i]}, i == 0 ? first : second);
      EXPECT_EQ(slot, c.slots[i]);
      EXPECT_EQ(table.rows[join_slot_entry(table.slots[slot])], i);
    }
    if (!c.absent) continue;
    const JoinHash third = KeyFormK1Word::hash({*c.absent});
    EXPECT_EQ(third.partition(), first.partition());
    EXPECT_EQ(third.tag(), first.tag());
    EXPECT_EQ(third.start_slot(15), first.start_slot(15));
    const uint64_t end = find_join_slot<KeyFormK1Word>(table, {*c.absent}, third);
    EXPECT_EQ(end, c.slots[2]);
    EXPECT_EQ(table.slots[end], 0u);
  }
}

TEST(JoinTableTest, KeysCompareByEveryBitInColumnOrder) {
  // Equal payloads with different tags, and (a, b) against (b, a), are four different keys.
  const BlockVector<BlockVector<KeyValue>> columns = {{{1, 3}, {1, 4}, {2, 3}, {1, 3}},
                                                      {{2, 3}, {2, 3}, {1, 3}, {2, 3}}};
  const BlockVector<uint8_t> complete = {1, 1, 1, 1};
  const std::vector<uint32_t> rows = {0, 1, 2, 3};
  const auto table = build_join_table<KeyFormK2Wide>(columns, complete, std::span<const uint32_t>(rows));
  EXPECT_EQ(table.next, (JoinArray<uint32_t>{JOIN_CHAIN_END, JOIN_CHAIN_END, JOIN_CHAIN_END, 0}));
}

TEST(JoinTableTest, ReadersAndBuildSideBoundsStop) {
  const BlockVector<BlockVector<uint64_t>> columns = {{1, 2}, {3, 4}, {5, 6}};
  EXPECT_EQ(copy_key_tuple_k3_word(columns, 1), (std::array<uint64_t, 3>{2, 4, 6}));
  EXPECT_EQ(stop_message([&] { (void)copy_key_tuple_k4_word(columns, 0); }),
            "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(stop_message([&] { (void)copy_key_tuple_k3_word(columns, 2); }),
            "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(stop_message([] { check_build_rows(JOIN_BUILD_ROWS_LIMIT - 1); }), "<no stop>");
  EXPECT_NE(stop_message([] { check_build_rows(JOIN_BUILD_ROWS_LIMIT); }), "<no stop>");
}

}  // namespace
}  // namespace tarvik
