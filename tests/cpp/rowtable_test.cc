/*
 * Exercises the row table behind grouped and global aggregation: looking up or adding a row by
 * hash and key bytes, folding values into its aggregate slots, merging tables, splitting them by
 * hash and emitting columns. The usual path is to build a layout from key forms, aggregate specs
 * and input kinds, make a table from it, get a handle from a lookup and pass that handle with a
 * slot number to the update calls. Results are read back as raw state bytes or as emitted columns
 * rendered to text. The larger tests compare two routes to the same result, such as batch against
 * single-row updates or merged tables against one table. Long strings enter a table as views, so
 * the strings behind them must stay in place until the results have been read.
 */
#include "exec/rowtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "encode_scalar.h"
#include "encoded_cells.h"
#include "exec/group.h"
#include "flatten.h"
#include "plan/expr.h"
#include "stop_message.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::vector_of;

// Leaves the spec's output kind at its default, which is enough for tests that read raw state
// bytes. Tests that emit columns take their specs from agg_out, which sets that kind as well.
AggSpec agg_of_tag(AggTag tag, double q = 0.0) {
  AggSpec spec;
  spec.op = static_cast<uint8_t>(tag);
  spec.parameter = q;
  return spec;
}

// The two aggregate lists line up by position: kinds[i] is the input kind of aggs[i], and i is the
// slot number the update calls take. Empty lists are valid: without keys the lookups pass an empty
// key, and without aggregates a row is just its hash and key.
AccRowLayout layout_of(std::vector<std::pair<KeyForm, Kind>> keys, std::vector<AggSpec> aggs, std::vector<Kind> kinds) {
  std::optional<AccRowLayout> layout = build_acc_row_layout(keys, aggs, kinds);
  EXPECT_TRUE(layout);
  return std::move(*layout);
}

// Builds the 16 bytes of a Wide key as two words, payload first and tag second. The tag is what
// separates a valid 0 from null: (0, 3) is the value 0, while (0, 0) is a null key.
std::array<uint8_t, 16> wide_key(uint64_t payload, uint64_t tag) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &payload, 8);
  std::memcpy(bytes.data() + 8, &tag, 8);
  return bytes;
}

// Keeps the load at most 3/4 as the callers that insert one row at a time do.
uint64_t insert(RowTable& table, uint64_t hash, std::span<const uint8_t> key) {
  // The handle is taken before a possible rebuild and returned after it, so this relies on a
  // rebuild leaving handles unchanged. With 16 slots the 13th row triggers one: 13 * 4 = 52
  // exceeds 16 * 3 = 48, while 12 rows just fit.
  const uint64_t handle = rowtable_find_or_insert(table, hash, key);
  if (table.row_count * 4 > table.index.size() * 3) rowtable_rebuild_index(table);
  return handle;
}

// Keys whose hashes collide on purpose: every third key shares one hash, every third shares only
// the top 16 bits (the index tag) with different low bits, the rest hash apart.
uint64_t colliding_hash(uint64_t key) {
  // With keys below 3000, the first arm puts up to 1,000 keys on one hash, so the key bytes alone
  // tell them apart. In the second arm the product stays below 2^48, so the OR cannot disturb the
  // 0xBEEF in the top 16 bits.
  switch (key % 3) {
    case 0: return 0x1234'5678'9abc'def0;
    case 1: return (uint64_t{0xBEEF} << 48) | (key * 0x9E37'79B9);
    default: return key_hash_finish(key);
  }
}

TEST(RowTableTest, FindOrInsertMatchesAMapModel) {
  const AccRowLayout layout = layout_of({{KeyForm::Wide, Kind::Int}}, {agg_of_tag(AggTag::Count)}, {Kind::Int});
  RowTable table = rowtable_with_capacity(layout, 0);
  std::map<uint64_t, uint64_t> handles;  // key -> handle
  std::map<uint64_t, int64_t> counts;
  std::vector<uint64_t> insertion_order;
  // The batch part further down replays this key sequence from the same seed, one draw per step,
  // so changing the seed or adding a draw here means changing it there too.
  std::mt19937_64 rng(11);
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = rng() % 3000;
    const auto bytes = wide_key(key, 3);
    const uint64_t handle = insert(table, colliding_hash(key), bytes);
    // emplace leaves an existing entry alone, so at->second is the handle from the key's first
    // appearance. The assertion then fails if a later lookup, possibly after rebuilds, returns
    // another row.
    auto [at, fresh] = handles.emplace(key, handle);
    if (fresh) insertion_order.push_back(key);
    ASSERT_EQ(at->second, handle) << "key " << key;
    rowtable_update_count(table, handle, 0);
    counts[key] += 1;
  }
  // Close to 3,000 distinct keys turn up in 20,000 draws. Under the 3/4 rule 2,048 slots carry at
  // most 1,536 rows and 4,096 slots carry 3,072, which is why the index must have reached 4,096.
  ASSERT_EQ(table.row_count, handles.size());
  EXPECT_GE(table.index.size(), 4096u);  // grown from 16 by the rebuilds
  // Every handle from before the rebuilds still finds its row and key.
  for (const auto& [key, handle] : handles) {
    const auto bytes = wide_key(key, 3);
    EXPECT_EQ(rowtable_find_or_insert(table, colliding_hash(key), bytes), handle);
    const uint8_t* row = table.row(handle);
    // A row starts with its 8-byte hash, followed by the key bytes at offset 8; the aggregate
    // state is reached through rowtable_slot_state.
    EXPECT_EQ(load_field<uint64_t>(row), colliding_hash(key));
    EXPECT_EQ(std::memcmp(row + 8, bytes.data(), 16), 0);
    EXPECT_EQ(load_field<int64_t>(rowtable_slot_state(table, handle, 0)), counts[key]);
  }
  // The lookups in the loop above were for known keys, so the row count must not have moved.
  EXPECT_EQ(table.row_count, handles.size());
  // Iteration gives the rows in insertion order.
  RowCursor cursor = rowtable_rows(table);
  size_t position = 0;
  while (auto row = rowtable_next_row(cursor)) {
    ASSERT_LT(position, insertion_order.size());
    EXPECT_EQ(row->first, handles[insertion_order[position]]);
    ++position;
  }
  EXPECT_EQ(position, insertion_order.size());

  // The same steps in batches of uneven sizes find the same handles: past 1,024 rows the batch
  // loads slots and rows ahead of its probes, through slots its own earlier rows have just filled.
  RowTable batched = rowtable_with_capacity(layout, 0);
  std::mt19937_64 again(11);
  std::vector<uint64_t> keys(20000);
  for (uint64_t& key : keys) key = again() % 3000;
  for (size_t start = 0; start < keys.size();) {
    // Batch sizes run from 1 to 700 and are drawn after the 20,000 keys, so they do not shift the
    // key sequence. The minimum cuts the last batch to what is left.
    const size_t n = std::min<size_t>(keys.size() - start, 1 + again() % 700);
    std::vector<uint64_t> hashes(n), found(n);
    std::vector<uint8_t> bytes(n * 16);
    for (size_t i = 0; i < n; ++i) {
      hashes[i] = colliding_hash(keys[start + i]);
      const auto key = wide_key(keys[start + i], 3);
      std::memcpy(bytes.data() + i * 16, key.data(), 16);
    }
    // The batch table starts with the smallest index and the test calls no rebuild for it, so the
    // batch call has to grow the index itself. Keys lie packed at 16 bytes apiece, and a new key
    // may occur twice in one batch, in which case the second occurrence must find the row added by
    // the first.
    rowtable_find_or_insert_batch(batched, hashes, bytes, found);
    // Handles can be compared across the two tables because they follow from insertion order, and
    // both tables meet new keys in the same order.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(found[i], handles[keys[start + i]]) << "step " << start + i;
    start += n;
  }
  EXPECT_EQ(batched.row_count, table.row_count);
}

TEST(RowTableTest, PagesHandlesAndIndexSizes) {
  // One Wide key and no aggregate: rows of 24 bytes; page 0 keeps its first 8 bytes.
  RowTable table = rowtable_with_capacity(layout_of({{KeyForm::Wide, Kind::Int}}, {}, {}), 0);
  // 8 bytes of hash and 16 bytes of key.
  ASSERT_EQ(table.row_width, 24u);
  {
    // The cursor's first step over a table without rows must already report the end.
    RowCursor empty = rowtable_rows(table);
    EXPECT_FALSE(rowtable_next_row(empty));
  }
  std::vector<uint64_t> handles;
  // One row more than page 0 can take: 2,730 rows end at byte 8 + 2730 * 24 = 65,528, and another
  // 24 bytes would pass 65,536.
  for (uint64_t key = 0; key < 2731; ++key) handles.push_back(insert(table, key_hash_finish(key), wide_key(key, 3)));
  // A handle counts in units of 8 bytes, so the 8 bytes kept free at the start of page 0 make the
  // first handle 1 and leave 0 unused by rows.
  EXPECT_EQ(handles[0], 1u);
  EXPECT_EQ(handles[2729], (8u + 2729 * 24) / 8);
  // The page number sits above 13 bits of offset, so page 1 at offset 0 is 8192. The offset of 0
  // also shows that the free bytes exist in page 0 and not in this one.
  EXPECT_EQ(handles[2730], uint64_t{1} << 13);
  EXPECT_EQ(table.pages.size(), 2u);
  EXPECT_EQ(table.pages[0].used, 8u + 2730 * 24);

  // The index takes the smallest power of two that holds twice the expected rows, with a minimum
  // of 16: 8 rows need 16 slots, 9 need 18 and get 32, 1,000 need 2,000 and get 2,048.
  for (auto [expected, slots] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 16}, {8, 16}, {9, 32}, {1000, 2048}}) {
    EXPECT_EQ(rowtable_with_capacity(layout_of({}, {}, {}), expected).index.size(), slots) << expected;
  }
  EXPECT_EQ(rowtable_new_for_group(layout_of({}, {}, {})).table.index.size(), ROW_SINK_INDEX_SLOTS);
  // A default table has no index slots, so a lookup in it must stop at the bounds check instead of
  // probing. Only the row width is set here, to the 8 bytes of a bare hash.
  EXPECT_EQ(stop_message([] {
              RowTable none;
              none.row_width = 8;
              rowtable_find_or_insert(none, 0, {});
            }),
            "index out of bounds: the len is 0 but the index is 0");
}

TEST(RowTableTest, TableWithoutKeysHoldsOneRow) {
  RowGlobalAggWorker worker = rowtable_new_for_globalagg(
      layout_of({}, {agg_of_tag(AggTag::Min), agg_of_tag(AggTag::NUnique), agg_of_tag(AggTag::Sum)}, {Kind::Str, Kind::Str, Kind::Int}));
  // Min and NUnique both take text, but only Min keeps a view of its input; NUnique stores its own
  // copies, so its holds_view entry is 0. Sum over Int has neither.
  EXPECT_EQ((std::vector<uint8_t>(worker.holds_text.begin(), worker.holds_text.end())), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ((std::vector<uint8_t>(worker.holds_view.begin(), worker.holds_view.end())), (std::vector<uint8_t>{1, 0, 0}));
  // Without key columns the hash is 0 and the key empty on every call, so a hundred lookups must
  // keep returning handle 1.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rowtable_find_or_insert(worker.table, 0, {}), 1u);
  EXPECT_EQ(worker.table.row_count, 1u);
  // The NUnique slot is the one that needs state outside the row, and the single row gives it a
  // single set.
  EXPECT_EQ(worker.table.side_states.size(), 1u);
}

// The 17 key bytes of one Text key: a view and a validity byte.
std::array<uint8_t, 17> text_key(const StrView& view, uint8_t valid) {
  std::array<uint8_t, 17> bytes;
  std::memcpy(bytes.data(), &view, 16);
  bytes[16] = valid;
  return bytes;
}

TEST(RowTableTest, TextKeysCompareByTheirStrings) {
  RowTable table = rowtable_with_capacity(layout_of({{KeyForm::Text, Kind::Str}}, {}, {}), 0);
  // Comparing raw bytes is not enough for Text keys: two views of equal long strings can point to
  // different buffers.
  ASSERT_FALSE(table.keys_bytewise);
  const uint64_t hash = 42;  // one hash for all: only the key bytes tell the rows apart

  // A null key whose view bytes hold leftovers. With validity 0 it must still match the plain null
  // key, so the view has to be ignored for nulls.
  StrView stray{};
  stray.length = 5;
  stray.bytes[0] = 'z';
  const uint64_t null_row = rowtable_find_or_insert(table, hash, text_key(StrView{}, 0));
  EXPECT_EQ(rowtable_find_or_insert(table, hash, text_key(stray, 0)), null_row);

  const uint64_t abc = rowtable_find_or_insert(table, hash, text_key(make_str_view("abc"), 1));
  EXPECT_NE(abc, null_row);
  EXPECT_NE(rowtable_find_or_insert(table, hash, text_key(make_str_view("abd"), 1)), abc);
  // An empty string is a value: its validity byte of 1 keeps it apart from null.
  EXPECT_NE(rowtable_find_or_insert(table, hash, text_key(make_str_view(""), 1)), null_row);

  const std::string first = "twenty bytes of text";
  const std::string second = first;  // the same bytes in another buffer
  const std::string other = "twenty bytes of tExt";
  const uint64_t long_row = rowtable_find_or_insert(table, hash, text_key(make_str_view(first), 1));
  EXPECT_EQ(rowtable_find_or_insert(table, hash, text_key(make_str_view(second), 1)), long_row);
  EXPECT_NE(rowtable_find_or_insert(table, hash, text_key(make_str_view(other), 1)), long_row);
  // Eleven bytes fit inside the view itself, and the two strings differ in the last byte alone, so
  // a comparison that stopped at a prefix would merge the rows.
  const std::string eleven_a = "abcdefghijk", eleven_b = "abcdefghijz";
  const uint64_t eleven = rowtable_find_or_insert(table, hash, text_key(make_str_view(eleven_a), 1));
  EXPECT_NE(rowtable_find_or_insert(table, hash, text_key(make_str_view(eleven_b), 1)), eleven);
  // The eight rows are null, abc, abd, the empty string, the two spellings of the twenty-byte text
  // and the two eleven-byte strings; the repeated lookups added nothing.
  EXPECT_EQ(table.row_count, 8u);
}

// One row of a table over the given aggregates and their input kinds.
struct OneRow {
  // The table must stay declared before the handle: members are initialised in declaration order,
  // and the handle comes from a lookup in the table.
  RowTable table;
  uint64_t handle;

  OneRow(std::vector<AggSpec> aggs, std::vector<Kind> kinds)
      : table(rowtable_with_capacity(layout_of({}, std::move(aggs), std::move(kinds)), 1)),
        handle(rowtable_find_or_insert(table, 0, {})) {}

  const uint8_t* state(uint64_t slot) { return rowtable_slot_state(table, handle, slot); }
  // A state of this shape holds the value followed by one byte telling whether a value has
  // arrived, so value_bytes is the value's width: 8 for a double, 1 for a bool.
  bool set(uint64_t slot, size_t value_bytes) { return state(slot)[value_bytes] != 0; }
};

TEST(RowTableTest, SlotUpdatesFollowTheirKinds) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  // The slot numbers used below are positions in this list, from 0 for the first Min to 12 for
  // Count, and the kinds list runs in parallel. Inserting an aggregate in the middle shifts the
  // later numbers.
  OneRow row({agg_of_tag(AggTag::Min), agg_of_tag(AggTag::Max), agg_of_tag(AggTag::Min), agg_of_tag(AggTag::First), agg_of_tag(AggTag::Last),
              agg_of_tag(AggTag::Sum), agg_of_tag(AggTag::Mean), agg_of_tag(AggTag::Std), agg_of_tag(AggTag::NUnique), agg_of_tag(AggTag::NUnique),
              agg_of_tag(AggTag::First), agg_of_tag(AggTag::Quantile, 0.5), agg_of_tag(AggTag::Count)},
             {Kind::Float, Kind::Float, Kind::Float, Kind::Int, Kind::Int, Kind::Int, Kind::Int, Kind::Float,
              Kind::Float, Kind::Bool, Kind::Bool, Kind::Int, Kind::Str});
  RowTable& t = row.table;
  const uint64_t h = row.handle;
  // NaN comes first on purpose: had it been stored as the first value, later comparisons against
  // it would be false and neither 2.0 nor 1.0 would replace it.
  for (double v : {NaN, 2.0, 1.0}) {
    rowtable_update_f64(t, h, 0, v);
    rowtable_update_f64(t, h, 1, v);
  }
  rowtable_update_f64(t, h, 2, NaN);
  EXPECT_EQ(load_field<double>(row.state(0)), 1.0);
  EXPECT_EQ(load_field<double>(row.state(1)), 2.0);
  EXPECT_FALSE(row.set(2, 8));  // only NaN came
  for (int64_t v : {5, 7}) {
    rowtable_update_i64(t, h, 3, v);
    rowtable_update_i64(t, h, 4, v);
  }
  EXPECT_EQ(load_field<int64_t>(row.state(3)), 5);
  EXPECT_EQ(load_field<int64_t>(row.state(4)), 7);
  // Integer sums wrap around on overflow: the largest int64 plus 1 gives the smallest, without a
  // stop.
  rowtable_update_i64(t, h, 5, std::numeric_limits<int64_t>::max());
  rowtable_update_i64(t, h, 5, 1);
  EXPECT_EQ(load_field<int64_t>(row.state(5)), std::numeric_limits<int64_t>::min());
  rowtable_update_i64(t, h, 6, 1);
  rowtable_update_i64(t, h, 6, 2);
  // The Mean state is a double sum followed at offset 8 by an int64 count. The division waits
  // until emission, so the values 1 and 2 show up as 3.0 and 2.
  EXPECT_EQ(load_field<double>(row.state(6)), 3.0);
  EXPECT_EQ(load_field<int64_t>(row.state(6) + 8), 2);
  // A run adds its sum and its length in one step: 3 + 10 = 13 for the sum and 2 + 4 = 6 for the
  // count. The 10.0 is the total of the run, not a value repeated four times.
  rowtable_add_mean_run(t, h, 6, 4, 10.0);
  EXPECT_EQ(load_field<double>(row.state(6)), 13.0);
  EXPECT_EQ(load_field<int64_t>(row.state(6) + 8), 6);
  // Std keeps the count, the mean and the squared deviations, so large values keep their digits.
  for (double v : {1e9 + 1, 1e9 + 2, 1e9 + 3}) rowtable_update_f64(t, h, 7, v);
  // The deviations from the mean are -1, 0 and 1, so the third field is exactly 2. Sums of raw
  // squares would be near 1e18, beyond the 2^53 up to which a double holds each integer.
  EXPECT_EQ(load_field<int64_t>(row.state(7)), 3);
  EXPECT_EQ(load_field<double>(row.state(7) + 8), 1e9 + 2);
  EXPECT_EQ(load_field<double>(row.state(7) + 16), 2.0);
  for (double v : {0.0, -0.0, 0.0}) rowtable_update_f64(t, h, 8, v);
  for (uint8_t v : {1, 0, 1, 1}) rowtable_update_bool(t, h, 9, v);
  rowtable_update_bool(t, h, 10, 0);
  rowtable_update_bool(t, h, 10, 1);
  // First must keep the stored false although true follows. Its value byte is 0, the same as an
  // untouched state, so the set byte after it has to carry the difference.
  EXPECT_EQ(row.state(10)[0], 0);
  EXPECT_TRUE(row.set(10, 1));
  for (int64_t v : {3, 1}) rowtable_update_i64(t, h, 11, v);
  // A Quantile slot declared over Int also takes a double, since its list holds doubles in either
  // case.
  rowtable_update_f64(t, h, 11, 2.5);
  // Three routes reach the same counter: a string counts as one, a plain count as one and the run
  // as five, giving 7.
  rowtable_update_str(t, h, 12, make_str_view("counted"));
  rowtable_update_count(t, h, 12);
  rowtable_add_count(t, h, 12, 5);
  EXPECT_EQ(load_field<int64_t>(row.state(12)), 7);

  // For these aggregates the row holds a 32-bit number that names a set or list in side_states,
  // where the values themselves live.
  auto side = [&](uint64_t slot) { return load_field<uint32_t>(row.state(slot)); };
  EXPECT_EQ(t.side_states.count(side(8)), 2u);  // 0.0 and -0.0 are two values
  EXPECT_EQ(t.side_states.count(side(9)), 2u);
  BlockVector<double> values;
  t.side_states.values_into(side(11), values);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(std::vector<double>(values.begin(), values.end()), (std::vector<double>{1.0, 2.5, 3.0}));
}

TEST(RowTableTest, StringSlotsKeepViewsAndOwnDistinctCopies) {
  OneRow row({agg_of_tag(AggTag::Min), agg_of_tag(AggTag::Max), agg_of_tag(AggTag::Max), agg_of_tag(AggTag::First), agg_of_tag(AggTag::NUnique)},
             {Kind::Str, Kind::Str, Kind::Str, Kind::Str, Kind::Str});
  RowTable& t = row.table;
  const uint64_t h = row.handle;
  // "ab" is a prefix of "abc", so the order has to fall back on length: Min switches to "ab" on
  // the second round while Max stays at "abc".
  for (const char* text : {"abc", "ab"}) {
    rowtable_update_str(t, h, 0, make_str_view(text));
    rowtable_update_str(t, h, 1, make_str_view(text));
  }
  EXPECT_EQ(*load_field<StrView>(row.state(0)).text(), "ab");
  EXPECT_EQ(*load_field<StrView>(row.state(1)).text(), "abc");
  // Equal long strings keep the first stored view; an unsigned first byte decides the order.
  const std::string first = "a string longer than twelve";
  const std::string again = first;
  rowtable_update_str(t, h, 2, make_str_view(first));
  rowtable_update_str(t, h, 2, make_str_view(again));
  // The two strings have equal contents, so only the address of the bytes shows which view was
  // kept.
  EXPECT_EQ(load_field<StrView>(row.state(2)).position(), reinterpret_cast<uintptr_t>(first.data()));
  rowtable_update_str(t, h, 2, make_str_view("\xff"));
  EXPECT_EQ(*load_field<StrView>(row.state(2)).text(), "\xff");
  rowtable_update_str(t, h, 3, make_str_view(first));
  rowtable_update_str(t, h, 3, make_str_view("later"));
  EXPECT_EQ(load_field<StrView>(row.state(3)).position(), reinterpret_cast<uintptr_t>(first.data()));
  {
    std::string transient = "a distinct string that goes away";
    rowtable_update_str(t, h, 4, make_str_view(transient));
    rowtable_update_str(t, h, 4, make_str_view(transient));
    // Overwriting the text in its buffer would show through a stored view, so finding the original
    // string below proves a copy. The repeated update above must not have added a second entry.
    transient.assign(transient.size(), 'x');  // the set holds its own copy
  }
  const uint32_t set = load_field<uint32_t>(row.state(4));
  EXPECT_EQ(t.side_states.count(set), 1u);
  EXPECT_TRUE(t.side_states.holds_str(set, "a distinct string that goes away"));
}

TEST(RowTableTest, PairAndInputsOfTheWrongKindStop) {
  // agg_of_tag takes an AggTag, while the pair aggregate is given by CORR_OP, so its op is set
  // directly.
  OneRow row({agg_of_tag(AggTag::Sum), static_cast<AggSpec>([] {
                AggSpec corr;
                corr.op = CORR_OP;
                return corr;
              }())},
             {Kind::Int, Kind::Float});
  // The pair arrives as x = 2 and y = 3: the sum of products becomes 6 and the sum of squared y
  // becomes 9.
  rowtable_update_pair(row.table, row.handle, 1, 2.0, 3.0);
  const CorrSums sums = load_field<CorrSums>(row.state(1));
  EXPECT_EQ(sums.n, 1u);
  EXPECT_EQ(sums.sxy, 6.0);
  EXPECT_EQ(sums.syy, 9.0);
  const std::string fixed = "internal error: entered unreachable code: aggregate input kind is fixed by the descriptor";
  // Slot 0 is Sum over Int, which takes i64 updates. A count, a double or a string stops instead
  // of being converted, and a pair stops with a message of its own.
  EXPECT_EQ(stop_message([&] { rowtable_update_count(row.table, row.handle, 0); }), fixed);
  EXPECT_EQ(stop_message([&] { rowtable_update_f64(row.table, row.handle, 0, 1.0); }), fixed);
  EXPECT_EQ(stop_message([&] { rowtable_update_str(row.table, row.handle, 0, make_str_view("x")); }), fixed);
  EXPECT_EQ(stop_message([&] { rowtable_update_pair(row.table, row.handle, 0, 1.0, 1.0); }),
            "internal error: entered unreachable code: pair updates only reach the pair state");
  // Two aggregates give slots 0 and 1, so slot 2 has to be caught by the bounds check before a
  // state is touched.
  EXPECT_EQ(stop_message([&] { rowtable_update_i64(row.table, row.handle, 2, 1); }),
            "index out of bounds: the len is 2 but the index is 2");
}

// --- Batch updates, merge, partition and emission -------------------------------------------------

// Each row of an emitted column as text, floats by their bit pattern, so that columns compare exactly.
std::vector<std::string> rendered(const Cell* column) {
  std::vector<std::string> rows;
  // The prefixes keep kinds apart: the integer 1 is "i1", the string "1" is "s1", and the string
  // "null" becomes "snull" while a null is "null". Comparing floats by bits lets a NaN equal
  // itself and keeps 0.0 and -0.0 distinct.
  for (const Value& value : column_to_values(column)) {
    switch (value.tag()) {
      case Value::Tag::Int: rows.push_back("i" + std::to_string(std::get<0>(value.value))); break;
      case Value::Tag::Float: rows.push_back("f" + std::to_string(std::bit_cast<uint64_t>(std::get<1>(value.value)))); break;
      case Value::Tag::Bool: rows.push_back(std::get<2>(value.value) ? "true" : "false"); break;
      case Value::Tag::Str: rows.push_back("s" + std::string(std::string_view(std::get<3>(value.value)))); break;
      case Value::Tag::Null: rows.push_back("null"); break;
    }
  }
  return rows;
}

std::vector<std::vector<std::string>> rendered(const std::vector<CellRef>& columns) {
  std::vector<std::vector<std::string>> out;
  for (const CellRef& column : columns) out.push_back(rendered(column.get()));
  return out;
}

// Emission needs the kind of the output column: counts are Int, averages, spreads and quantiles
// are Float, and the remaining aggregates give back their input kind.
AggSpec agg_out(AggTag tag, Kind input, double q = 0.0) {
  AggSpec spec = agg_of_tag(tag, q);
  switch (tag) {
    case AggTag::Count:
    case AggTag::NUnique: spec.kind = Kind::Int; break;
    case AggTag::Mean:
    case AggTag::Std:
    case AggTag::Var:
    case AggTag::Median:
    case AggTag::Quantile: spec.kind = Kind::Float; break;
    default: spec.kind = input; break;
  }
  return spec;
}

// Every aggregate that takes an input kind.
std::vector<AggSpec> aggs_taking(Kind input) {
  std::vector<AggTag> tags;
  switch (input) {
    case Kind::Bool: tags = {AggTag::Count, AggTag::First, AggTag::Last, AggTag::NUnique}; break;
    case Kind::Str:
      tags = {AggTag::Count, AggTag::Min, AggTag::Max, AggTag::First, AggTag::Last, AggTag::NUnique};
      break;
    // Int and Float inputs share this list. Bool and Str above leave out the arithmetic ones, and
    // Bool has no Min or Max either.
    default:
      tags = {AggTag::Count, AggTag::Sum, AggTag::Mean, AggTag::Std, AggTag::Var, AggTag::Min, AggTag::Max,
              AggTag::First, AggTag::Last, AggTag::NUnique, AggTag::Median, AggTag::Quantile};
  }
  std::vector<AggSpec> aggs;
  for (AggTag tag : tags) aggs.push_back(agg_out(tag, input, 0.3));
  return aggs;
}

// A vector in one lane form and the values its lanes hold (none for a null lane).
struct FormCase {
  // Printed when a comparison fails, to tell which lane form went wrong.
  std::string name;
  Vector vector;
  Kind kind;
  std::vector<OptVal> lanes;
};

BlockVector<uint8_t> validity_of(const std::vector<OptVal>& lanes) {
  BlockVector<uint8_t> validity;
  for (const OptVal& lane : lanes) validity.push_back(lane.has_value());
  return validity;
}

// Held in static storage because the views made from these strings must outlive the cases. The
// first and last are too long to fit inside a view, so the list covers both ways a view stores its
// text.
const std::vector<std::string>& long_texts() {
  static const std::vector<std::string> texts = {"a string well past twelve bytes", "zz", "",
                                                 "another string past twelve bytes"};
  return texts;
}

std::vector<FormCase> form_cases() {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<FormCase> cases;
  auto ints = [](std::vector<std::optional<int64_t>> values) {
    std::vector<OptVal> lanes;
    for (auto v : values) lanes.push_back(v ? OptVal(Val::of_int(*v)) : std::nullopt);
    return lanes;
  };
  {
    auto lanes = ints({5, std::nullopt, -3, 5, 9, std::nullopt, 7, -3});
    IntLanes form;
    // Null lanes still carry a payload, here 0. Group 1 later gets lanes 1, 4 and 7 (null, 9, -3),
    // so folding the filler by mistake would make its First 0 rather than 9.
    for (const OptVal& lane : lanes) form.values.push_back(lane ? lane->as_int() : 0);
    cases.push_back({"Int", vector_of(form, Kind::Int, validity_of(lanes)), Kind::Int, lanes});
  }
  {
    auto lanes = ints({40, 10, std::nullopt, 20, 40, 30, 10});
    DictIntLanes form;
    // Codes index this list, so lane 0 with code 3 is 40. Lane 2 has code 1, which would read as
    // 20, but its validity makes it null.
    form.values = {10, 20, 30, 40};
    BlockVector<uint8_t> codes = {3, 0, 1, 1, 3, 2, 0};
    form.cell = testing::cell_from(Kind::Int, Encoding::Dict, codes.size(), codes);
    cases.push_back({"DictInt", vector_of(form, Kind::Int, validity_of(lanes)), Kind::Int, lanes});
  }
  cases.push_back({"ConstInt", vector_of(ConstLanes{6, ConstValue::of_int(4)}, Kind::Int), Kind::Int,
                   ints({4, 4, 4, 4, 4, 4})});
  // Start, step and lane count: lane i is 100 - 7 * i, down to 65 at lane 5.
  cases.push_back({"Seq", vector_of(SeqLanes{100, -7, 6}, Kind::Int), Kind::Int, ints({100, 93, 86, 79, 72, 65})});
  {
    auto lanes = ints({1000, 1255, std::nullopt, 1003, 1000, 1128});
    // A base plus one unsigned byte per lane: 1000 + 255 = 1255 would come out as 999 if the byte
    // were read as signed. The 9 belongs to the null lane and must not be seen.
    ForLanes form{1000, NarrowLanes{BlockVector<uint8_t>{0, 255, 9, 3, 0, 128}}};
    cases.push_back({"For", vector_of(form, Kind::Int, validity_of(lanes)), Kind::Int, lanes});
  }
  {
    // first 10, bias 1, deltas 0, 2, 65534, ...: lanes 10, 11, 14, 65549, 65550, 65551
    DeltaLanes form{NarrowLanes{BlockVector<uint16_t>{0, 2, 65534, 0, 0}}, {10}, 10, 1};
    cases.push_back({"Delta", vector_of(form, Kind::Int), Kind::Int, ints({10, 11, 14, 65549, 65550, 65551})});
  }
  {
    auto lanes = ints({7, 7, std::nullopt, -1, -1, 7});
    // Run values, exclusive run ends and the lane count: lanes 0 to 2 are 7, lanes 3 and 4 are -1,
    // lane 5 is 7. The null at lane 2 lies inside the first run, so a run cannot be folded by its
    // length alone.
    RleLanes form{{7, -1, 7}, {3, 5, 6}, 6};
    cases.push_back({"Rle", vector_of(form, Kind::Int, validity_of(lanes)), Kind::Int, lanes});
  }
  {
    std::vector<OptVal> lanes;
    FloatLanes form;
    // NaN and both zeros are values here, not nulls. Group 1 gets lanes 1, 4 and 7 (NaN, 0.0,
    // NaN), which leaves Min and Max one number among NaNs.
    for (std::optional<double> v : std::vector<std::optional<double>>{1.5, NaN, -0.0, std::nullopt, 0.0, 1.5, -2.25, NaN}) {
      lanes.push_back(v ? OptVal(Val::of_float(*v)) : std::nullopt);
      form.values.push_back(v.value_or(0.0));
    }
    cases.push_back({"Float", vector_of(form, Kind::Float, validity_of(lanes)), Kind::Float, lanes});
  }
  cases.push_back({"ConstFloat", vector_of(ConstLanes{3, ConstValue::of_float(-0.5)}, Kind::Float), Kind::Float,
                   {Val::of_float(-0.5), Val::of_float(-0.5), Val::of_float(-0.5)}});
  {
    std::vector<OptVal> lanes = {Val::of_bool(false), std::nullopt, Val::of_bool(true), Val::of_bool(true), Val::of_bool(false)};
    BoolLanes form{{0, 1, 1, 1, 0}};
    cases.push_back({"Bool", vector_of(form, Kind::Bool, validity_of(lanes)), Kind::Bool, lanes});
    // Nine lanes, so the bits spill over into a second byte.
    const std::vector<uint8_t> bits = {1, 1, 0, 1, 0, 0, 1, 1, 1};
    std::vector<OptVal> bit_lanes;
    for (uint8_t b : bits) bit_lanes.push_back(Val::of_bool(b != 0));
    cases.push_back({"BoolBits", vector_of(BoolBitsLanes{encode_bool_bits(bits, std::nullopt)}, Kind::Bool), Kind::Bool,
                     bit_lanes});
    cases.push_back({"ConstBool", vector_of(ConstLanes{2, ConstValue::of_bool(true)}, Kind::Bool), Kind::Bool,
                     {Val::of_bool(true), Val::of_bool(true)}});
  }
  {
    const auto& texts = long_texts();
    std::vector<OptVal> lanes;
    StrViews views;
    for (uint64_t i = 0; i < 7; ++i) {
      // Lane i takes text i % 4 except for this null, so "zz" and the empty string occur twice and
      // NUnique meets repeats.
      if (i == 4) {
        views.push_null();
        lanes.push_back(std::nullopt);
        continue;
      }
      const std::string& text = texts[i % texts.size()];
      views.push(make_str_view(text), 1);
      lanes.push_back(Val::of_str(text));
    }
    cases.push_back({"Views", vector_of(ViewsLanes{views}, Kind::Str), Kind::Str, lanes});

    // "ab" and "abcdefgh" as big-endian words, and the empty string.
    const uint64_t ab = uint64_t{0x6162} << 48;
    const uint64_t full = 0x6162636465666768;
    std::vector<OptVal> sym_lanes = {Val::of_str("ab"), Val::of_str("abcdefgh"), std::nullopt, Val::of_str(""),
                                     Val::of_str("ab")};
    // The null lane 2 carries the word for "ab", which has to be skipped on account of validity;
    // the word 0 in lane 3 is a valid empty string.
    cases.push_back({"Sym8", vector_of(Sym8Lanes{BlockVector<uint64_t>{ab, full, ab, 0, ab}}, Kind::Str,
                                       validity_of(sym_lanes)),
                     Kind::Str, sym_lanes});

    StrViews entries;
    entries.push(make_str_view(texts[0]), 1);
    entries.push_null();
    entries.push(make_str_view("zz"), 1);
    DictStrLanes dict;
    dict.dictionary = VectorRef(vector_of(ViewsLanes{entries}, Kind::Str));
    // A lane can be null in two ways: lane 2 is marked valid but its code 1 names the null entry,
    // and lane 3 has a usable code but validity 0.
    dict.codes = {2, 0, 1, 2, 0, 0};
    std::vector<OptVal> dict_lanes = {Val::of_str("zz"), Val::of_str(texts[0]), std::nullopt, std::nullopt,
                                      Val::of_str(texts[0]), Val::of_str(texts[0])};
    cases.push_back({"DictStr", vector_of(dict, Kind::Str, BlockVector<uint8_t>{1, 1, 1, 0, 1, 1}), Kind::Str,
                     dict_lanes});
    cases.push_back({"ConstStr", vector_of(ConstLanes{3, ConstValue::of_str(texts[3])}, Kind::Str), Kind::Str,
                     {Val::of_str(texts[3]), Val::of_str(texts[3]), Val::of_str(texts[3])}});
    // A constant without a value makes its three lanes null with no validity bytes to say so.
    cases.push_back({"ConstNone", vector_of(ConstLanes{3, ConstValue::none()}, Kind::Str), Kind::Str,
                     {std::nullopt, std::nullopt, std::nullopt}});
  }
  return cases;
}

// Three groups over the lanes: lane i goes to group i % 3 (a group may see several lanes of a batch).
struct ThreeGroups {
  RowGroupWorker worker;
  std::vector<uint64_t> handles;

  ThreeGroups(const AccRowLayout& layout, uint64_t lanes) : worker(rowtable_new_for_group(layout)) {
    std::vector<uint64_t> groups;
    for (uint64_t key = 0; key < 3; ++key) {
      // A Word key is eight value bytes and a validity byte. The rows are made here even if few
      // lanes follow: with the two lanes of ConstBool, group 2 has a row that receives no value.
      const uint8_t bytes[9] = {static_cast<uint8_t>(key), 0, 0, 0, 0, 0, 0, 0, 1};
      groups.push_back(rowtable_find_or_insert(worker.table, key_hash_finish(key), bytes));
    }
    for (uint64_t lane = 0; lane < lanes; ++lane) handles.push_back(groups[lane % 3]);
  }
};

TEST(RowTableBatchTest, BatchUpdateEqualsSingleRowUpdatesForEveryForm) {
  for (const FormCase& c : form_cases()) {
    const std::vector<AggSpec> aggs = aggs_taking(c.kind);
    const AccRowLayout layout =
        layout_of({{KeyForm::Word, Kind::Int}}, aggs, std::vector<Kind>(aggs.size(), c.kind));
    const uint64_t n = c.lanes.size();
    // Both tables add their groups in the same order, so the emitted rows line up and can be
    // compared position by position.
    ThreeGroups batch(layout, n);
    ThreeGroups single(layout, n);
    for (uint64_t slot = 0; slot < aggs.size(); ++slot) {
      const bool holds_text = batch.worker.holds_text[slot] != 0;
      rowtable_update_batch(batch.worker.table, slot, c.vector, batch.handles, n, holds_text);
      for (uint64_t lane = 0; lane < n; ++lane) {
        // Null lanes are skipped in the single-row table, so the batch call must leave no trace of
        // them, in Count as well.
        if (!c.lanes[lane]) continue;
        const Val& value = *c.lanes[lane];
        RowTable& table = single.worker.table;
        const uint64_t handle = single.handles[lane];
        switch (value.tag()) {
          case Val::Tag::Int: rowtable_update_i64(table, handle, slot, value.as_int()); break;
          case Val::Tag::Float: rowtable_update_f64(table, handle, slot, value.as_float()); break;
          case Val::Tag::Bool: rowtable_update_bool(table, handle, slot, value.as_bool()); break;
          case Val::Tag::Str: {
            // The case's own strings outlive both tables.
            const StrView view = make_str_view(value.as_str());
            // Over string input, a slot that does not hold text just needs to know that a value
            // came, so it is counted without its view.
            if (holds_text) {
              rowtable_update_str(table, handle, slot, view);
            } else {
              rowtable_update_count(table, handle, slot);
            }
            break;
          }
        }
      }
    }
    // The comparison is exact to the bit, also for Mean, Std and Var. That works as long as the
    // batch folds a group's lanes in ascending order, as the loop above does.
    EXPECT_EQ(rendered(rowtable_emit_aggs(batch.worker.table, aggs)),
              rendered(rowtable_emit_aggs(single.worker.table, aggs)))
        << c.name;
  }
}

TEST(RowTableBatchTest, ScalarAndWrongKindRules) {
  const std::vector<AggSpec> aggs = {agg_out(AggTag::Count, Kind::Int), agg_out(AggTag::Sum, Kind::Int)};
  const AccRowLayout layout = layout_of({{KeyForm::Word, Kind::Int}}, aggs, {Kind::Int, Kind::Int});
  ThreeGroups groups(layout, 5);
  // Sends the five lanes to the first group, so the other two rows show that a constant vector
  // touches nothing but its handles.
  std::vector<uint64_t> one_group(5, groups.handles[0]);
  const Vector none = vector_of(ConstLanes{5, ConstValue::none()}, Kind::Int);
  const Vector seven = vector_of(ConstLanes{5, ConstValue::of_int(7)}, Kind::Int);
  // The null constant adds nothing to Count; the constant 7 adds 5 to Count and 5 * 7 = 35 to Sum.
  rowtable_update_batch(groups.worker.table, 0, none, one_group, 5, false);
  rowtable_update_batch(groups.worker.table, 0, seven, one_group, 5, false);
  rowtable_update_batch(groups.worker.table, 1, seven, one_group, 5, false);
  EXPECT_EQ(rendered(rowtable_emit_aggs(groups.worker.table, aggs)),
            (std::vector<std::vector<std::string>>{{"i5", "i0", "i0"}, {"i35", "i0", "i0"}}));
  // A slot kind the input does not reach stops, also when no row comes.
  const std::string fixed = "internal error: entered unreachable code: aggregate input kind is fixed by the descriptor";
  // These vectors have no lanes, so a stop can come from checking the kinds up front but not from
  // meeting a value.
  const Vector floats = vector_of(FloatLanes{}, Kind::Float);
  StrViews no_views;
  const Vector texts = vector_of(ViewsLanes{no_views}, Kind::Str);
  const Vector bools = vector_of(BoolLanes{}, Kind::Bool);
  EXPECT_EQ(stop_message([&] { rowtable_update_batch(groups.worker.table, 1, floats, {}, 0, false); }), fixed);
  EXPECT_EQ(stop_message([&] { rowtable_update_batch(groups.worker.table, 1, texts, {}, 0, false); }), fixed);
  EXPECT_EQ(stop_message([&] { rowtable_update_batch(groups.worker.table, 1, bools, {}, 0, false); }), fixed);
  // Declared as Str, but its dictionary holds integers. The batch has to look at the dictionary
  // itself, even for Count and for zero rows.
  DictStrLanes not_text;
  not_text.dictionary = VectorRef(vector_of(IntLanes{}, Kind::Int));
  EXPECT_EQ(stop_message([&] {
              rowtable_update_batch(groups.worker.table, 0, vector_of(not_text, Kind::Str), {}, 0, false);
            }),
            "internal error: entered unreachable code: dictionaries hold text values in v9 scope");
}

// Random rows of (key, int value, float value, string value) folded into a table, one row at a time.
struct FedRows {
  std::vector<uint64_t> keys;
  std::vector<int64_t> ints;
  std::vector<std::string> texts;
};

// Integers run from -500 to 499. A text is one letter repeated 20 or 3 times, so views of both
// storage forms occur, and with at most 52 different texts NUnique meets duplicates.
FedRows random_rows(uint64_t seed, uint64_t count, uint64_t distinct) {
  std::mt19937_64 rng(seed);
  FedRows rows;
  for (uint64_t i = 0; i < count; ++i) {
    rows.keys.push_back(rng() % distinct);
    rows.ints.push_back(static_cast<int64_t>(rng() % 1000) - 500);
    rows.texts.push_back(std::string(rng() % 3 == 0 ? 20 : 3, static_cast<char>('a' + rng() % 26)));
  }
  return rows;
}

// The order matters elsewhere: slots 0 to 4 take integers, 5 to 7 strings, 8 and 9 integers.
// merge_layout and feed_rows repeat this split, and the tests rely on Var being slot 9.
const std::vector<AggSpec>& merge_aggs() {
  static const std::vector<AggSpec> aggs = {
      agg_out(AggTag::Count, Kind::Int), agg_out(AggTag::Sum, Kind::Int),     agg_out(AggTag::Mean, Kind::Int),
      agg_out(AggTag::Min, Kind::Int),   agg_out(AggTag::First, Kind::Int),   agg_out(AggTag::Last, Kind::Str),
      agg_out(AggTag::Max, Kind::Str),   agg_out(AggTag::NUnique, Kind::Str), agg_out(AggTag::Median, Kind::Int),
      agg_out(AggTag::Var, Kind::Int)};
  return aggs;
}

AccRowLayout merge_layout() {
  return layout_of({{KeyForm::Word, Kind::Int}}, merge_aggs(),
                   {Kind::Int, Kind::Int, Kind::Int, Kind::Int, Kind::Int, Kind::Str, Kind::Str, Kind::Str, Kind::Int,
                    Kind::Int});
}

// Folds rows from `from` up to but not including `to`. The tables keep views of rows.texts, so the
// rows must outlive the tables and their text must not move.
void feed_rows(RowTable& table, const FedRows& rows, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) {
    uint8_t key[9] = {};
    std::memcpy(key, &rows.keys[i], 8);
    key[8] = 1;
    const uint64_t handle = insert(table, key_hash_finish(rows.keys[i]), key);
    for (uint64_t slot = 0; slot < 5; ++slot) rowtable_update_i64(table, handle, slot, rows.ints[i]);
    for (uint64_t slot = 5; slot < 8; ++slot) rowtable_update_str(table, handle, slot, make_str_view(rows.texts[i]));
    for (uint64_t slot = 8; slot < 10; ++slot) rowtable_update_i64(table, handle, slot, rows.ints[i]);
  }
}

// Key columns come first, so with the one key of merge_layout slot s is found in column s + 1.
std::vector<CellRef> emitted(const RowTable& table) {
  std::vector<CellRef> columns = rowtable_emit_keys(table);
  for (CellRef& column : rowtable_emit_aggs(table, merge_aggs())) columns.push_back(std::move(column));
  return columns;
}

TEST(RowTableMergeTest, MergingTablesEqualsOneTableFedBoth) {
  const FedRows rows = random_rows(5, 3000, 400);
  RowTable a = rowtable_with_capacity(merge_layout(), 0);
  RowTable b = rowtable_with_capacity(merge_layout(), 0);
  RowTable both = rowtable_with_capacity(merge_layout(), 0);
  feed_rows(a, rows, 0, 1700);
  feed_rows(b, rows, 1700, 3000);
  feed_rows(both, rows, 0, 3000);
  // Starts with the smallest index and gets no rebuild from the test, so the merge has to make
  // room for the incoming rows itself.
  RowTable merged = rowtable_with_capacity(merge_layout(), 0);
  rowtable_merge_table(merged, a);
  rowtable_merge_table(merged, b);
  // Integer states merge exactly; the variance's merged moments agree to rounding.
  std::vector<std::vector<std::string>> got = rendered(emitted(merged));
  std::vector<std::vector<std::string>> want = rendered(emitted(both));
  const uint64_t var_column = 1 + 9;
  const FlatFloats got_var = flatten_vector_floats(emitted(merged)[var_column].get());
  const FlatFloats want_var = flatten_vector_floats(emitted(both)[var_column].get());
  ASSERT_EQ(got_var.values.size(), want_var.values.size());
  for (size_t i = 0; i < got_var.values.size(); ++i) {
    // The tolerance is relative, one part in 1e9 of the wanted value, so a wanted 0 allows no
    // difference.
    EXPECT_NEAR(got_var.values[i], want_var.values[i], 1e-9 * std::abs(want_var.values[i]));
  }
  // The variance has been compared with a tolerance, so it is taken out of both sides before the
  // exact comparison.
  got.erase(got.begin() + var_column);
  want.erase(want.begin() + var_column);
  EXPECT_EQ(got, want);

  // First keeps the earlier table's value, Last takes the later one's, NUnique counts a string of
  // both tables once and a Median list holds the earlier table's values first.
  const std::vector<AggSpec> order_aggs = {agg_out(AggTag::First, Kind::Int), agg_out(AggTag::Last, Kind::Int),
                                           agg_out(AggTag::NUnique, Kind::Str), agg_out(AggTag::Median, Kind::Int)};
  const AccRowLayout layout = layout_of({}, order_aggs, {Kind::Int, Kind::Int, Kind::Str, Kind::Int});
  RowTable first = rowtable_with_capacity(layout, 1);
  RowTable second = rowtable_with_capacity(layout, 1);
  const uint64_t h1 = insert(first, 0, {});
  const uint64_t h2 = insert(second, 0, {});
  rowtable_update_i64(first, h1, 0, 1);
  rowtable_update_i64(first, h1, 1, 1);
  rowtable_update_str(first, h1, 2, make_str_view("same"));
  rowtable_update_str(second, h2, 2, make_str_view("same"));
  rowtable_update_i64(second, h2, 0, 2);
  rowtable_update_i64(second, h2, 1, 2);
  rowtable_update_i64(first, h1, 3, 10);
  rowtable_update_i64(second, h2, 3, 20);
  RowTable target = rowtable_with_capacity(layout, 1);
  rowtable_merge_table(target, first);
  rowtable_merge_table(target, second);
  // First gives 1 from the earlier table, Last gives 2 from the later one, the shared string
  // counts once, and the median of 10 and 20 is 15.
  EXPECT_EQ(rendered(rowtable_emit_aggs(target, order_aggs)),
            (std::vector<std::vector<std::string>>{{"i1"}, {"i2"}, {"i1"}, {"f" + std::to_string(std::bit_cast<uint64_t>(15.0))}}));
  BlockVector<double> list;
  // h1 came from another table, but it fits here because the first row of a table gets handle 1 in
  // each. The slot's offset within the row leads to the number of its list.
  target.side_states.values_into(load_field<uint32_t>(target.indexed_row(h1) + target.slots[3].offset), list);
  // Sorted before the comparison, so this checks which values the merged list holds, not their
  // order.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(std::vector<double>(list.begin(), list.end()), (std::vector<double>{10.0, 20.0}));
  // Side states of different kinds do not merge.
  const AccRowLayout other = layout_of({}, {agg_out(AggTag::NUnique, Kind::Int)}, {Kind::Float});
  RowTable floats = rowtable_with_capacity(other, 1);
  insert(floats, 0, {});
  const AccRowLayout ints_layout = layout_of({}, {agg_out(AggTag::NUnique, Kind::Int)}, {Kind::Int});
  RowTable ints = rowtable_with_capacity(ints_layout, 1);
  const uint64_t h3 = insert(ints, 0, {});
  // The specs are the same and only the input kinds differ, so the two sets hold different value
  // types. Adding a row to both tables is enough, since a row comes with its side state even
  // before an update.
  EXPECT_EQ(stop_message([&] {
              rowtable_merge_slot(ints, h3, std::span<const uint8_t>(floats.indexed_row(h1), floats.row_width),
                                  floats.side_states, 0);
            }),
            "internal error: entered unreachable code: descriptors agree across combined tables");
}

TEST(RowTableMergeTest, PartitionsSplitByStoredHash) {
  const FedRows rows = random_rows(9, 500, 90);
  RowTable table = rowtable_with_capacity(merge_layout(), 0);
  feed_rows(table, rows, 0, 500);
  const auto one = rowtable_partition_rows(table, 1);
  ASSERT_EQ(one.size(), 1u);
  std::vector<uint64_t> in_order;
  RowCursor cursor = rowtable_rows(table);
  while (auto entry = rowtable_next_row(cursor)) in_order.push_back(entry->first);
  // With one bucket the partition is plain iteration order, so splitting must not reorder rows.
  EXPECT_EQ(std::vector<uint64_t>(one[0].begin(), one[0].end()), in_order);
  const auto seven = rowtable_partition_rows(table, 7);
  uint64_t total = 0;
  for (uint64_t bucket = 0; bucket < 7; ++bucket) {
    total += seven[bucket].size();
    EXPECT_TRUE(std::is_sorted(seven[bucket].begin(), seven[bucket].end()));
    // The bucket is the hash stored at the start of the row modulo the bucket count. Since tables
    // agree on a key's hash, its rows land in the same bucket number everywhere.
    for (uint64_t handle : seven[bucket]) EXPECT_EQ(load_field<uint64_t>(table.indexed_row(handle)) % 7, bucket);
  }
  // With the bucket check above, an equal total shows that no row was dropped.
  EXPECT_EQ(total, table.row_count);
}

// A table with one key column and no aggregate, holding the given Word keys (none for a null).
RowTable key_table(Kind kind, const std::vector<std::optional<uint64_t>>& keys) {
  RowTable table = rowtable_with_capacity(layout_of({{KeyForm::Word, kind}}, {}, {}), keys.size());
  for (const std::optional<uint64_t>& key : keys) {
    uint8_t bytes[9] = {};
    if (key) {
      std::memcpy(bytes, &*key, 8);
      bytes[8] = 1;
    }
    // A null has no value to hash, so it takes the hash of an all-ones word, while its key bytes
    // stay zero with validity 0.
    insert(table, key_hash_finish(key.value_or(~uint64_t{0})), bytes);
  }
  return table;
}

TEST(RowTableEmitTest, KeyBlocksAreEncodedAndCut) {
  std::vector<std::optional<uint64_t>> sequence;
  for (uint64_t k = 0; k < 3; ++k) sequence.push_back(k);
  // The table is a temporary and is gone after this statement, so the emitted columns have to
  // stand on their own. Keys 0, 1, 2 with a constant step are stored as a Sequence.
  std::vector<CellRef> keys = rowtable_emit_keys(key_table(Kind::Int, sequence));
  EXPECT_EQ(keys[0]->encoding, Encoding::Sequence);
  EXPECT_EQ(rendered(keys[0].get()), (std::vector<std::string>{"i0", "i1", "i2"}));

  std::vector<std::optional<uint64_t>> days;
  // One row more than a block of 2,048 lanes, which forces a Directory with children of 2,048 and
  // 1 lanes. The null at 5 tests validity within a block.
  for (uint64_t k = 0; k < 2049; ++k) days.push_back(k * 3);
  days[5] = std::nullopt;
  keys = rowtable_emit_keys(key_table(Kind::Date, days));
  ASSERT_EQ(keys[0]->encoding, Encoding::Directory);
  EXPECT_EQ(keys[0]->kind, Kind::Date);
  EXPECT_EQ(keys[0]->lanes, 2049u);
  const auto children = directory_children(keys[0].get());
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->lanes, 2048u);
  EXPECT_EQ(children[1]->lanes, 1u);
  EXPECT_EQ(children[0]->kind, Kind::Date);
  EXPECT_EQ(rendered(keys[0].get())[5], "null");
  // Lane 2048 is the single lane of the second child: 2048 * 3 = 6144. Dates render as integers.
  EXPECT_EQ(rendered(keys[0].get())[2048], "i6144");

  keys = rowtable_emit_keys(key_table(Kind::Float, {std::bit_cast<uint64_t>(-0.0), std::nullopt}));
  EXPECT_EQ(rendered(keys[0].get()),
            (std::vector<std::string>{"f" + std::to_string(std::bit_cast<uint64_t>(-0.0)), "null"}));
  keys = rowtable_emit_keys(key_table(Kind::Bool, {1, 0, std::nullopt}));
  EXPECT_EQ(rendered(keys[0].get()), (std::vector<std::string>{"true", "false", "null"}));

  // Text keys: short strings without zero bytes give a Sym8 block, a long one a Views block.
  const std::string long_key = "a key longer than twelve bytes";
  for (const auto& [texts, encoding] : std::vector<std::pair<std::vector<std::string>, Encoding>>{
           {{"ab", "abcdefgh", ""}, Encoding::Sym8}, {{"ab", long_key}, Encoding::Views}}) {
    RowTable table = rowtable_with_capacity(layout_of({{KeyForm::Text, Kind::Str}}, {}, {}), texts.size() + 1);
    std::vector<std::string> want;
    for (const std::string& text : texts) {
      uint8_t bytes[17] = {};
      store_field<StrView>(bytes, make_str_view(text));
      bytes[16] = 1;
      // Hashing the length is enough here because the texts of one case differ in length, and the
      // key bytes would separate them anyway.
      insert(table, key_hash_finish(text.size()), bytes);
      want.push_back("s" + text);
    }
    uint8_t null_key[17] = {};
    insert(table, 77, null_key);
    want.push_back("null");
    keys = rowtable_emit_keys(table);
    EXPECT_EQ(keys[0]->kind, Kind::Str);
    EXPECT_EQ(keys[0]->encoding, encoding);
    EXPECT_EQ(rendered(keys[0].get()), want);
  }

  // A Wide key of two zero words is null; a valid 0 (a non-zero tag word) is 0.
  RowTable wide = rowtable_with_capacity(layout_of({{KeyForm::Wide, Kind::Int}}, {}, {}), 2);
  insert(wide, 1, wide_key(0, 0));
  insert(wide, 2, wide_key(0, 3));
  EXPECT_EQ(rendered(rowtable_emit_keys(wide)[0].get()), (std::vector<std::string>{"null", "i0"}));
  // The table has no rows, so the stop comes from the combination of key form and kind, not from a
  // value.
  RowTable wide_text = rowtable_with_capacity(layout_of({{KeyForm::Wide, Kind::Str}}, {}, {}), 1);
  EXPECT_EQ(stop_message([&] { rowtable_emit_keys(wide_text); }),
            "internal error: entered unreachable code: text keys are emitted from stored views");

  // No rows: empty Plain cells of the columns' kinds.
  RowTable empty = rowtable_with_capacity(layout_of({{KeyForm::Word, Kind::Date}}, {agg_out(AggTag::Mean, Kind::Int)},
                                                    {Kind::Int}),
                                          0);
  keys = rowtable_emit_keys(empty);
  const std::vector<CellRef> values = rowtable_emit_aggs(empty, std::vector<AggSpec>{agg_out(AggTag::Mean, Kind::Int)});
  EXPECT_EQ(keys[0]->lanes, 0u);
  EXPECT_EQ(keys[0]->kind, Kind::Date);
  EXPECT_EQ(values[0]->lanes, 0u);
  EXPECT_EQ(values[0]->kind, Kind::Float);
}

TEST(RowTableEmitTest, FinishedStatesFollowTheResultRules) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<AggSpec> aggs = {agg_out(AggTag::Sum, Kind::Int),      agg_out(AggTag::Mean, Kind::Int),
                                     agg_out(AggTag::Std, Kind::Float),     agg_out(AggTag::Var, Kind::Float),
                                     agg_out(AggTag::Median, Kind::Float),  agg_out(AggTag::Quantile, Kind::Float, 0.5),
                                     agg_out(AggTag::Quantile, Kind::Float, 0.25), agg_out(AggTag::Min, Kind::Str)};
  const AccRowLayout layout = layout_of({{KeyForm::Word, Kind::Int}}, aggs,
                                        {Kind::Int, Kind::Int, Kind::Float, Kind::Float, Kind::Float, Kind::Float,
                                         Kind::Float, Kind::Str});
  ThreeGroups groups(layout, 3);
  RowTable& t = groups.worker.table;
  const uint64_t filled = groups.handles[0];
  const uint64_t single = groups.handles[1];
  // The mean is 2.5 and the squared deviations add up to 5, so Var is 5 / 3, dividing by n - 1,
  // and Std is its root. A single value would divide by 0, which is why the second group's Std is
  // null.
  for (double v : {1.0, 2.0, 3.0, 4.0}) {
    for (uint64_t slot : {2, 3}) rowtable_update_f64(t, filled, slot, v);
  }
  // NaN counts as a value and sorts last: the middle of 1, 2, NaN is 2. Had it been dropped, the
  // median would be 1.5.
  for (double v : {1.0, 2.0, NaN}) rowtable_update_f64(t, filled, 4, v);
  // The quantile position is q * (n - 1): 0.5 * 3 = 1.5 falls halfway between 2 and 3 and gives
  // 2.5, while 0.25 * 4 = 1 in the next line hits the value 2 exactly.
  for (double v : {1.0, 2.0, 3.0, 4.0}) rowtable_update_f64(t, filled, 5, v);
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0}) rowtable_update_f64(t, filled, 6, v);
  rowtable_update_f64(t, single, 2, 7.0);
  rowtable_update_f64(t, single, 4, 7.0);
  auto f = [](double v) { return "f" + std::to_string(std::bit_cast<uint64_t>(v)); };
  const auto columns = rendered(rowtable_emit_aggs(t, aggs));
  // Group 2 saw nothing: Sum 0, everything else null.
  EXPECT_EQ(columns[0], (std::vector<std::string>{"i0", "i0", "i0"}));
  EXPECT_EQ(columns[1], (std::vector<std::string>{"null", "null", "null"}));
  EXPECT_EQ(columns[2], (std::vector<std::string>{f(std::sqrt(5.0 / 3.0)), "null", "null"}));
  EXPECT_EQ(columns[3], (std::vector<std::string>{f(5.0 / 3.0), "null", "null"}));
  EXPECT_EQ(columns[4], (std::vector<std::string>{f(2.0), f(7.0), "null"}));
  EXPECT_EQ(columns[5], (std::vector<std::string>{f(2.5), "null", "null"}));
  EXPECT_EQ(columns[6], (std::vector<std::string>{f(2.0), "null", "null"}));
  EXPECT_EQ(columns[7], (std::vector<std::string>{"null", "null", "null"}));
}

// --- Bucket finish ---------------------------------------------------------------------------------

TEST(RowTableFinishTest, BucketFinishMatchesOneMergedTable) {
  const FedRows rows = random_rows(21, 4000, 700);
  for (uint64_t n : {1, 3, 8}) {
    BlockVector<BucketedRowTable> tables;
    RowTable all = rowtable_with_capacity(merge_layout(), 0);
    for (uint64_t part = 0; part < 3; ++part) {
      RowTable table = rowtable_with_capacity(merge_layout(), 0);
      // The parts cover rows 0 to 999, 1000 to 1999 and 2000 to 3999. Keys recur across parts, so
      // the finish has to combine rows from several tables.
      feed_rows(table, rows, part * 1000, part * 1000 + 1000 + (part == 2 ? 1000 : 0));
      rowtable_merge_table(all, table);
      BlockVector<BlockVector<uint64_t>> buckets = rowtable_partition_rows(table, n);
      // The buckets are computed before the table is moved away. They hold handles rather than
      // addresses, so they remain valid for the moved table.
      tables.push_back(BucketedRowTable{std::move(table), std::move(buckets)});
    }
    // A copy of the sources must outlive `all` (it holds their views): emit it first.
    const auto want_columns = rendered(emitted(all));
    std::optional<std::vector<BucketColumns>> buckets = finish_partitions_parallel(std::move(tables), n, merge_aggs());
    ASSERT_TRUE(buckets);
    ASSERT_EQ(buckets->size(), n);
    // Rows of the buckets, keyed by the group key, against the single merged table.
    std::map<std::string, std::vector<std::string>> got;
    std::vector<std::string> first_keys;
    for (const BucketColumns& bucket : *buckets) {
      if (bucket.empty()) continue;
      const auto columns = rendered(bucket);
      for (size_t row = 0; row < columns[0].size(); ++row) {
        std::vector<std::string> values;
        for (size_t column = 1; column < columns.size(); ++column) {
          // Column 10 is the variance, key column plus slot 9, whose merged value depends on the
          // order of merging through rounding.
          if (column != 10) values.push_back(columns[column][row]);
        }
        // Rows are looked up by key text because several buckets emit them in a different order
        // than the single table does.
        got[columns[0][row]] = values;
        first_keys.push_back(columns[0][row]);
      }
    }
    std::map<std::string, std::vector<std::string>> want;
    for (size_t row = 0; row < want_columns[0].size(); ++row) {
      std::vector<std::string> values;
      for (size_t column = 1; column < want_columns.size(); ++column) {
        if (column != 10) values.push_back(want_columns[column][row]);
      }
      want[want_columns[0][row]] = values;
    }
    EXPECT_EQ(got, want) << "n = " << n;
    if (n == 1) {
      EXPECT_EQ(first_keys, want_columns[0]);  // first-occurrence order over the tables
    }
  }
  // Tables without rows give nothing; a bucket empty in every table gives an empty list.
  BlockVector<BucketedRowTable> empty;
  // A table without rows still yields four buckets, all empty, and the finish then returns no
  // result rather than four empty lists.
  RowTable none = rowtable_with_capacity(merge_layout(), 0);
  BlockVector<BlockVector<uint64_t>> none_buckets = rowtable_partition_rows(none, 4);
  empty.push_back(BucketedRowTable{std::move(none), std::move(none_buckets)});
  EXPECT_FALSE(finish_partitions_parallel(std::move(empty), 4, merge_aggs()));
  BlockVector<BucketedRowTable> one_key;
  RowTable single = key_table(Kind::Int, {42});
  // key_table stores this same hash for the key, so the remainder predicts the bucket that will
  // hold the row.
  const uint64_t bucket = key_hash_finish(42) % 4;
  BlockVector<BlockVector<uint64_t>> single_buckets = rowtable_partition_rows(single, 4);
  one_key.push_back(BucketedRowTable{std::move(single), std::move(single_buckets)});
  std::optional<std::vector<BucketColumns>> lists = finish_partitions_parallel(std::move(one_key), 4, {});
  ASSERT_TRUE(lists);
  // The filled bucket has one column, the key, as no aggregates were asked for. The other three
  // are empty lists, not lists of empty columns.
  for (uint64_t b = 0; b < 4; ++b) EXPECT_EQ((*lists)[b].size(), b == bucket ? 1u : 0u);
}

}  // namespace
}  // namespace tarvik
