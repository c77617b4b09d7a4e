// The build side of the partitioned joins: the named partition-table builders and their chunk
// builders against a naive multimap, and the dense direct-address table against the same, up to
// its widest key range through the word-key build and the single-key join.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "builder.h"
#include "exec/join/dense_table.h"
#include "exec/join/partition_table.h"
#include "exec/join/single_key.h"
#include "flatten.h"
#include "runtime.h"
#include "stop_message.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

// --- Partition tables ---------------------------------------------------------------------------

// The build rows of `key` by the reader contract: the head slot's chain, in chain order.
template <class Form>
std::vector<uint32_t> lookup(const JoinTable<typename Form::Key>& table, const typename Form::Key& key, JoinHash hash) {
  std::vector<uint32_t> found;
  const uint64_t slot = find_join_slot<Form>(table, key, hash);
  if (table.slots[slot] == 0) return found;
  for (uint32_t entry = static_cast<uint32_t>(join_slot_entry(table.slots[slot])); entry != JOIN_CHAIN_END;
       entry = table.next[entry]) {
    found.push_back(table.rows[entry]);
  }
  return found;
}

template <class Form>
std::vector<uint32_t> lookup(const JoinTable<typename Form::Key>& table, const typename Form::Key& key) {
  return lookup<Form>(table, key, Form::hash(key));
}

JoinRowIds row_ids(uint32_t count) {
  JoinRowIds ids(count);
  std::iota(ids.begin(), ids.end(), 0u);
  return ids;
}

TEST(PartitionTableTest, CapacityChainsAndNullRows) {
  // 27 rows give 32 slots, 28 give 64; every list length counts its null rows. A small table of
  // one-word keys takes the slots of twice its rows.
  for (const auto& [count, slots] : {std::pair<uint32_t, uint64_t>{27, 32}, {28, 64}, {100, 128}}) {
    const BlockVector<BlockVector<uint64_t>> columns(2, BlockVector<uint64_t>(count, 7));
    const BlockVector<uint8_t> validity(count, count == 100 ? 0 : 1);
    const auto table = build_join_table_k2_word({columns, validity}, row_ids(count));
    EXPECT_EQ(table.slots.size(), slots) << count;
    EXPECT_EQ(table.mask, slots - 1);
    const auto one_word = build_join_table_k1_word({columns, validity}, row_ids(count));
    EXPECT_EQ(one_word.slots.size(), 2 * slots) << count;
    if (count == 100) {
      // All rows null: no entries, every slot empty, a lookup ends at once.
      EXPECT_TRUE(table.keys.empty());
      EXPECT_TRUE(std::ranges::all_of(table.slots, [](uint64_t word) { return word == 0; }));
      EXPECT_TRUE(lookup<KeyFormK2Word>(table, {7, 7}).empty());
      EXPECT_TRUE(std::ranges::all_of(one_word.slots, [](uint64_t word) { return word == 0; }));
      EXPECT_TRUE(lookup<KeyFormK1Word>(one_word, {7}).empty());
    }
  }

  // Valid rows 5, 9 and 70 of one key, the others null.
  BlockVector<BlockVector<KeyValue>> columns(1, BlockVector<KeyValue>(80, KeyValue{4, 3}));
  BlockVector<uint8_t> validity(80, 0);
  for (uint32_t row : {5, 9, 70}) validity[row] = 1;
  const auto table = build_join_table_k1_wide({columns, validity}, row_ids(80));
  EXPECT_EQ(table.rows, (JoinArray<uint32_t>{5, 9, 70}));
  EXPECT_EQ(table.next, (JoinArray<uint32_t>{JOIN_CHAIN_END, 0, 1}));
  EXPECT_EQ(std::ranges::count_if(table.slots, [](uint64_t word) { return word != 0; }), 1);
  EXPECT_EQ(lookup<KeyFormK1Wide>(table, {KeyValue{4, 3}}), (std::vector<uint32_t>{70, 9, 5}));
  // The same payload under another tag word is another key.
  EXPECT_TRUE(lookup<KeyFormK1Wide>(table, {KeyValue{4, 4}}).empty());
}

TEST(PartitionTableTest, OneMemberTableMissesAnotherMembersHash) {
  // k1 and kn hash a one-column key differently (kn folds the column count first).
  const BlockVector<BlockVector<uint64_t>> columns = {{7, 8, 9}};
  const BlockVector<uint8_t> validity(3, 1);
  const auto table = build_join_table_k1_word({columns, validity}, row_ids(3));
  EXPECT_EQ(lookup<KeyFormK1Word>(table, {7}), (std::vector<uint32_t>{0}));
  BlockVector<uint64_t> as_kn = {7};
  EXPECT_TRUE(lookup<KeyFormK1Word>(table, {7}, KeyFormKnWord::hash(as_kn)).empty());
}

// A key's words in order, for the reference map.
template <class Key>
std::vector<uint64_t> words_of(const Key& key) {
  std::vector<uint64_t> words;
  for (const auto& value : key) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, KeyValue>) {
      words.push_back(value.payload);
      words.push_back(value.tag);
    } else {
      words.push_back(value);
    }
  }
  return words;
}

KeyValue random_value(std::mt19937_64& rng, KeyValue) { return KeyValue{rng() % 6, 3 + rng() % 2}; }
uint64_t random_value(std::mt19937_64& rng, uint64_t) { return rng() % 12; }

// Random key columns, nulls and ascending row-id lists against a multimap: every valid key yields
// its rows highest first, occupied slots equal the distinct keys, one slot stays empty, and the
// chunk builder gives the tables of the single builds in chunk order.
template <class Form, class Value, auto BUILD, auto BUILD_CHUNK>
void check_against_reference(size_t column_count) {
  std::mt19937_64 rng(column_count * 977 + sizeof(typename Form::Key));
  for (uint32_t rows : {0u, 1u, 13u, 14u, 200u, 3000u}) {
    BlockVector<BlockVector<Value>> columns(column_count);
    for (auto& column : columns) {
      for (uint32_t row = 0; row < rows; ++row) column.push_back(random_value(rng, Value{}));
    }
    BlockVector<uint8_t> validity(rows);
    for (auto& byte : validity) byte = rng() % 5 != 0;
    const JoinBuildSide<typename Form::Columns> side{columns, validity};

    BlockVector<JoinRowIds> chunk(3);
    for (uint32_t row = 0; row < rows; ++row) chunk[rng() % 3].push_back(row);
    const BlockVector<JoinRowIds> lists = chunk;
    const auto tables = BUILD_CHUNK(std::move(chunk), side);
    ASSERT_EQ(tables.size(), 3u);

    for (size_t part = 0; part < lists.size(); ++part) {
      std::map<std::vector<uint64_t>, std::pair<typename Form::Key, std::vector<uint32_t>>> expected;
      for (uint32_t row : lists[part]) {
        if (validity[row] == 0) continue;
        typename Form::Key key{};
        Form::read(columns, row, key);
        auto& [stored, list] = expected[words_of(key)];
        stored = key;
        list.insert(list.begin(), row);
      }
      const auto& table = tables[part];
      const auto single = BUILD(side, JoinRowIds(lists[part]));
      EXPECT_EQ(table.slots, single.slots);
      EXPECT_EQ(table.rows, single.rows);
      EXPECT_EQ(table.next, single.next);
      EXPECT_EQ(static_cast<uint64_t>(std::ranges::count_if(table.slots, [](uint64_t word) { return word != 0; })),
                expected.size());
      EXPECT_LT(expected.size(), table.slots.size());
      for (const auto& [words, entry] : expected) EXPECT_EQ(lookup<Form>(table, entry.first), entry.second);
    }
  }
}

TEST(PartitionTableTest, EveryMemberAgreesWithAMultimap) {
#define CHECK_MEMBER(suffix, Form, Value, count) \
  check_against_reference<Form, Value, build_join_table_##suffix, build_join_tables_chunk_##suffix>(count);
  CHECK_MEMBER(k1_wide, KeyFormK1Wide, KeyValue, 1)
  CHECK_MEMBER(k2_wide, KeyFormK2Wide, KeyValue, 2)
  CHECK_MEMBER(k3_wide, KeyFormK3Wide, KeyValue, 3)
  CHECK_MEMBER(k4_wide, KeyFormK4Wide, KeyValue, 4)
  CHECK_MEMBER(kn_wide, KeyFormKnWide, KeyValue, 5)
  CHECK_MEMBER(k1_word, KeyFormK1Word, uint64_t, 1)
  CHECK_MEMBER(k2_word, KeyFormK2Word, uint64_t, 2)
  CHECK_MEMBER(k3_word, KeyFormK3Word, uint64_t, 3)
  CHECK_MEMBER(k4_word, KeyFormK4Word, uint64_t, 4)
  CHECK_MEMBER(kn_word, KeyFormKnWord, uint64_t, 1)
#undef CHECK_MEMBER
}

// The entry build over the valid rows of a list gives the table of the row-id build over the list.
template <class Form, auto BUILD, auto BUILD_VIEW, auto BUILD_VIEW_CHUNK>
void check_view_build(size_t column_count) {
  std::mt19937_64 rng(column_count * 31 + 5);
  // 20 and 24 rows leave about as many valid entries as the entry build looks ahead.
  for (uint32_t rows : {0u, 14u, 20u, 24u, 500u}) {
    BlockVector<BlockVector<uint64_t>> columns(column_count);
    for (auto& column : columns) {
      for (uint32_t row = 0; row < rows; ++row) column.push_back(rng() % 9);
    }
    BlockVector<uint8_t> validity(rows);
    for (auto& byte : validity) byte = rng() % 4 != 0;
    KeyRowEntries<Form> entries;
    for (uint32_t row = 0; row < rows; ++row) {
      if (validity[row] == 0) continue;
      KeyRowEntry<typename Form::Key> entry{row, {}};
      Form::read(columns, row, entry.key);
      entries.push_back(std::move(entry));
    }
    const auto words = BUILD({columns, validity}, row_ids(rows));
    const auto view = BUILD_VIEW(KeyRowEntries<Form>(entries));
    // Valid rows only: the entry build sizes its table from them.
    JoinRowIds valid_rows;
    for (uint32_t row = 0; row < rows; ++row) {
      if (validity[row] != 0) valid_rows.push_back(row);
    }
    const auto same_rows = BUILD({columns, validity}, std::move(valid_rows));
    EXPECT_EQ(view.slots, same_rows.slots);
    EXPECT_EQ(view.rows, words.rows);
    EXPECT_EQ(view.next, words.next);
    EXPECT_TRUE(std::ranges::equal(view.keys, words.keys));
    BlockVector<KeyRowEntries<Form>> chunk = {entries, {}, entries};
    const auto tables = BUILD_VIEW_CHUNK(std::move(chunk));
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[2].slots, view.slots);
    EXPECT_EQ(tables[2].next, view.next);
    EXPECT_EQ(tables[1].slots.size(), 16u);
  }
}

TEST(PartitionTableTest, EntryBuildsEqualRowIdBuilds) {
#define CHECK_VIEW(suffix, Form, count) \
  check_view_build<Form, build_join_table_##suffix##_word, build_view_table_##suffix, build_view_tables_chunk_##suffix>(count);
  CHECK_VIEW(k1, KeyFormK1Word, 1)
  CHECK_VIEW(k2, KeyFormK2Word, 2)
  CHECK_VIEW(k3, KeyFormK3Word, 3)
  CHECK_VIEW(k4, KeyFormK4Word, 4)
  CHECK_VIEW(kn, KeyFormKnWord, 3)
#undef CHECK_VIEW

  // Entries without key words (a join without key columns) share the empty key: one chain whose
  // head sits at slot 0 with tag 0.
  KeyRowEntries<KeyFormKnWord> empty_keys;
  for (uint32_t row : {2u, 4u, 8u}) empty_keys.push_back({row, {}});
  const auto table = build_view_table_kn(std::move(empty_keys));
  EXPECT_EQ(table.slots[0], join_slot_word(0, 2));
  EXPECT_EQ(std::ranges::count_if(table.slots, [](uint64_t word) { return word != 0; }), 1);
  EXPECT_EQ(lookup<KeyFormKnWord>(table, {}), (std::vector<uint32_t>{8, 4, 2}));
}

// A partition large enough for its slots (and, with two key words, its keys) to come zeroed in
// huge pages: both builds still give the same arrays, every slot the entry build did not fill
// stays 0, and each distinct key holds exactly one slot.
template <class Form, auto BUILD, auto BUILD_VIEW>
void check_large_view_build(size_t column_count) {
  constexpr uint32_t ROWS = 300'000;
  std::mt19937_64 rng(column_count);
  BlockVector<BlockVector<uint64_t>> columns(column_count);
  for (auto& column : columns) {
    for (uint32_t row = 0; row < ROWS; ++row) column.push_back(rng() % 150'000);
  }
  BlockVector<uint8_t> validity(ROWS, 1);
  KeyRowEntries<Form> entries;
  JoinRowIds rows;
  std::map<std::vector<uint64_t>, uint32_t> last_row;
  for (uint32_t row = 0; row < ROWS; ++row) {
    KeyRowEntry<typename Form::Key> entry{row, {}};
    Form::read(columns, row, entry.key);
    last_row[words_of(entry.key)] = row;
    entries.push_back(entry);
    rows.push_back(row);
  }
  const auto words = BUILD({columns, validity}, std::move(rows));
  const auto view = BUILD_VIEW(std::move(entries));
  ASSERT_EQ(view.slots.size(), 524'288u);
  ASSERT_TRUE(JoinArrayAllocator<uint64_t>::comes_zeroed(view.slots.size()));
  EXPECT_EQ(view.slots, words.slots);
  EXPECT_EQ(view.rows, words.rows);
  EXPECT_EQ(view.next, words.next);
  EXPECT_TRUE(std::ranges::equal(view.keys, words.keys));
  uint64_t occupied = 0;
  for (const uint64_t word : view.slots) {
    if (word == 0) continue;
    ++occupied;
    ASSERT_LT(join_slot_entry(word), ROWS);
    const auto& key = view.keys[join_slot_entry(word)];
    EXPECT_EQ(view.rows[join_slot_entry(word)], last_row.at(words_of(key)));
  }
  EXPECT_EQ(occupied, last_row.size());
}

TEST(PartitionTableTest, LargeTablesAgreeAcrossBuilds) {
  check_large_view_build<KeyFormK1Word, build_join_table_k1_word, build_view_table_k1>(1);
  check_large_view_build<KeyFormK2Word, build_join_table_k2_word, build_view_table_k2>(2);
}

// --- Dense tables -------------------------------------------------------------------------------

std::vector<int32_t> chain(const DenseKeyTable& table, uint64_t key) {
  std::vector<int32_t> rows;
  for (int32_t row = dense_table_head(table, key); row != DENSE_NO_ROW; row = dense_table_next(table, row)) {
    rows.push_back(row);
  }
  return rows;
}

// Every probe key's chain equals the valid rows with that key, highest first.
void expect_chains(const DenseKeyTable& table, const std::vector<uint64_t>& keys, const std::vector<uint8_t>& validity,
                   const std::vector<uint64_t>& probes) {
  for (uint64_t probe : probes) {
    std::vector<int32_t> want;
    for (size_t row = keys.size(); row-- > 0;) {
      if (validity[row] != 0 && keys[row] == probe) want.push_back(static_cast<int32_t>(row));
    }
    EXPECT_EQ(chain(table, probe), want) << static_cast<int64_t>(probe);
  }
}

TEST(DenseKeyTableTest, RangeLimits) {
  struct Case {
    uint64_t range;
    uint64_t rows;
    bool fits;
  };
  const Case cases[] = {
      {0xFFFFFFF, 16'777'216, true},  {0xFFFFFFF, 16'777'215, false}, {0x10000000, 1ull << 40, false},
      {159, 10, true},                {160, 10, false},               {1000, 100, true},
      {0, 1, true},                   {UINT64_MAX, 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(dense_table_range_fits(c.range, c.rows), c.fits) << c.range << " " << c.rows;

  // Ten rows built for real: range 159 is dense, 160 is not; keys -1 and 0 span 2^64 - 1 unsigned.
  std::vector<uint8_t> valid(10, 1);
  std::vector<uint64_t> keys(10, 1000);
  keys[3] = 1159;
  const auto table = build_dense_key_table(keys, valid);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->head.size(), 160u);
  EXPECT_EQ(table->min, 1000u);
  expect_chains(*table, keys, valid, {999, 1000, 1001, 1159, 1160});
  keys[3] = 1160;
  EXPECT_FALSE(build_dense_key_table(keys, valid).has_value());
  keys[3] = static_cast<uint64_t>(int64_t{-1});
  keys[4] = 0;
  EXPECT_FALSE(build_dense_key_table(keys, valid).has_value());
  // No rows, or no valid row: nothing.
  EXPECT_FALSE(build_dense_key_table({}, {}).has_value());
  EXPECT_FALSE(build_dense_key_table(keys, std::vector<uint8_t>(10, 0)).has_value());
}

TEST(DenseKeyTableTest, NullRowsCountButStayOffTheChains) {
  // 100 rows, 90 null; the valid keys span 1,000 and the null rows hold words inside the range.
  std::vector<uint64_t> keys(100);
  std::vector<uint8_t> valid(100, 0);
  for (uint64_t row = 0; row < 100; ++row) keys[row] = 5000 + (row * 37) % 1000;
  for (uint64_t row = 0; row < 10; ++row) {
    valid[row * 10 + 3] = 1;
    keys[row * 10 + 3] = 5000 + (row % 4) * 333;  // 5000, 5333, 5666, 5999 with duplicates
  }
  keys[3] = 5000;
  keys[93] = 6000;
  const auto table = build_dense_key_table(keys, valid);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->head.size(), 1001u);
  EXPECT_EQ(table->next.size(), 100u);
  std::vector<uint64_t> probes = {4999, 6001};
  for (uint64_t row = 0; row < 100; ++row) probes.push_back(keys[row]);
  expect_chains(*table, keys, valid, probes);
  for (uint64_t row = 0; row < 100; ++row) {
    if (valid[row] == 0) {
      EXPECT_EQ(table->next.at(row), DENSE_NO_ROW);
    }
  }
}

TEST(DenseKeyTableTest, LookupAcrossZeroOnASignedTable) {
  // A table over keys -5..100 with `min` at -5: the offset wraps, so one lookup serves it.
  std::vector<uint64_t> keys;
  for (int64_t key = 100; key >= -5; --key) keys.push_back(static_cast<uint64_t>(key));
  keys.push_back(static_cast<uint64_t>(int64_t{3}));
  const std::vector<uint8_t> valid(keys.size(), 1);
  DenseKeyTable table{*fill_i32_parallel(106), *fill_i32_parallel(keys.size()), static_cast<uint64_t>(int64_t{-5})};
  link_dense_table(table, keys, valid);
  std::vector<uint64_t> probes;
  for (int64_t probe : {-6, -5, 0, 3, 100, 101}) probes.push_back(static_cast<uint64_t>(probe));
  expect_chains(table, keys, valid, probes);
  EXPECT_EQ(chain(table, 3), (std::vector<int32_t>{106, 97}));
  EXPECT_TRUE(chain(table, static_cast<uint64_t>(int64_t{-6})).empty());
  EXPECT_TRUE(chain(table, 101).empty());
  // A key outside the head array stops instead of writing past it.
  keys[0] = 106;
  EXPECT_NE(stop_message([&] { link_dense_table(table, keys, valid); }), "<no stop>");
}

TEST(DenseKeyTableTest, RandomColumnsMatchAScan) {
  std::mt19937_64 rng(90);
  for (uint64_t rows : {1, 2, 50, 4000}) {
    for (uint64_t span : {1, 7, 300}) {
      std::vector<uint64_t> keys(rows);
      std::vector<uint8_t> valid(rows);
      const uint64_t base = rng();
      for (uint64_t row = 0; row < rows; ++row) {
        keys[row] = base + rng() % span;
        valid[row] = rng() % 4 != 0;
      }
      valid[0] = 1;
      const auto table = build_dense_key_table(keys, valid);
      ASSERT_TRUE(table.has_value() || span > 16 * rows) << rows << " " << span;
      if (!table) continue;
      std::vector<uint64_t> probes = {base - 1, base + span};
      for (uint64_t offset = 0; offset < span; ++offset) probes.push_back(base + offset);
      expect_chains(*table, keys, valid, probes);
    }
  }
}

// The widest range a dense table takes, built for real: 16,777,216 build rows whose keys run from 0
// in steps of 16 and end at 0xFFFFFFF make a head of 2^28 entries (1 GiB). Without one of the rows
// the same range is not below 16 per row, and no table is made.
TEST(DenseKeyTableTest, TheWidestKeyRangeBuildsAFullHead) {
  constexpr uint64_t ROWS = 16'777'216;
  std::vector<uint64_t> keys(ROWS);
  for (uint64_t row = 0; row < ROWS; ++row) keys[row] = 16 * row;
  keys.back() = DENSE_KEY_RANGE_MAX;
  std::vector<uint8_t> valid(ROWS, 1);
  {
    const auto table = build_dense_key_table(keys, valid);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->head.size(), DENSE_KEY_RANGE_MAX + 1);
    EXPECT_EQ(table->min, 0u);
    const std::pair<uint64_t, std::vector<int32_t>> probes[] = {
        {0, {0}},  {16, {1}}, {16 * (ROWS - 2), {static_cast<int32_t>(ROWS - 2)}}, {DENSE_KEY_RANGE_MAX, {static_cast<int32_t>(ROWS - 1)}},
        {1, {}},   {DENSE_KEY_RANGE_MAX - 1, {}},             {DENSE_KEY_RANGE_MAX + 1, {}}};
    for (const auto& [probe, rows] : probes) EXPECT_EQ(chain(*table, probe), rows) << probe;
  }
  keys.erase(keys.begin() + 1);
  valid.pop_back();
  EXPECT_FALSE(build_dense_key_table(keys, valid).has_value());
}

// The single-key join takes the dense route over the same build column: a left join of a few
// probe keys finds each build row whose key it names, and nothing for keys between or past them.
TEST(DenseKeyTableTest, ASingleKeyJoinOverTheWidestRangeTakesTheDenseRoute) {
  constexpr uint64_t ROWS = 16'777'216;
  IntBuilder build = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row + 1 < ROWS; ++row) build.push(static_cast<int64_t>(16 * row));
  build.push(static_cast<int64_t>(DENSE_KEY_RANGE_MAX));
  const CellRef right = std::move(build).build();
  const std::vector<int64_t> probe_keys = {0, 16, 1, 16 * 1'000'000, DENSE_KEY_RANGE_MAX, DENSE_KEY_RANGE_MAX - 15,
                                           DENSE_KEY_RANGE_MAX + 1, -16};
  IntBuilder probe = new_int_builder(Kind::Int);
  for (const int64_t key : probe_keys) probe.push(key);
  const CellRef left = std::move(probe).build();
  const std::vector<GatherColumnSpec> outputs{{GatherSide::Left, left}, {GatherSide::Right, right}};
  QueryContext ctx;
  const uint64_t dense_before = join_path_counts().single_dense;
  JoinPathOutcome joined = join_single_key(left.get(), right.get(), JoinKind::Left, outputs, ctx, memory_budget());
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->ok()) << joined->error().to_string();
  EXPECT_EQ(join_path_counts().single_dense, dense_before + 1);
  const FlatInts lefts = flatten_vector_ints(joined->value()[0].get());
  const FlatInts rights = flatten_vector_ints(joined->value()[1].get());
  ASSERT_EQ(lefts.values.size(), probe_keys.size());
  for (size_t row = 0; row < probe_keys.size(); ++row) {
    const int64_t key = probe_keys[row];
    const bool found = key == static_cast<int64_t>(DENSE_KEY_RANGE_MAX) ||
                       (key >= 0 && key % 16 == 0 && key < static_cast<int64_t>(16 * (ROWS - 1)));
    EXPECT_EQ(lefts.values[row], key);
    EXPECT_EQ(rights.validity[row], found ? 1 : 0) << key;
    if (found) EXPECT_EQ(rights.values[row], key);
  }
}

using testing::WorkersFor;

TEST(DenseKeyTableTest, ParallelFillGivesAllUnsetForEveryWorkerCount) {
  for (uint64_t workers : {1, 2, 16}) {
    const WorkersFor scope(workers);
    for (uint64_t length : {0ull, 8'388'607ull, 8'388'608ull, 8'388'609ull, 12'000'000ull}) {
      const std::optional<DenseLinks> links = fill_i32_parallel(length);
      ASSERT_TRUE(links.has_value());
      ASSERT_EQ(links->size(), length);
      EXPECT_TRUE(std::ranges::all_of(links->span(), [](int32_t entry) { return entry == DENSE_NO_ROW; }))
          << workers << " " << length;
    }
  }
}

}  // namespace
}  // namespace tarvik
