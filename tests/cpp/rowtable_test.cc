#include "exec/rowtable.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exec/group.h"
#include "plan/expr.h"
#include "stop_message.h"

namespace tarvik {
namespace {

AggSpec agg(AggTag tag, double q = 0.0) {
  AggSpec spec;
  spec.op = static_cast<uint8_t>(tag);
  spec.parameter = q;
  return spec;
}

AccRowLayout layout_of(std::vector<std::pair<KeyForm, Kind>> keys, std::vector<AggSpec> aggs, std::vector<Kind> kinds) {
  std::optional<AccRowLayout> layout = build_acc_row_layout(keys, aggs, kinds);
  EXPECT_TRUE(layout);
  return std::move(*layout);
}

std::array<uint8_t, 16> wide_key(uint64_t payload, uint64_t tag) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &payload, 8);
  std::memcpy(bytes.data() + 8, &tag, 8);
  return bytes;
}

// Keeps the load at most 3/4 as the callers that insert one row at a time do.
uint64_t insert(RowTable& table, uint64_t hash, std::span<const uint8_t> key) {
  const uint64_t handle = rowtable_find_or_insert(table, hash, key);
  if (table.row_count * 4 > table.index.size() * 3) rowtable_rebuild_index(table);
  return handle;
}

// Keys whose hashes collide on purpose: every third key shares one hash, every third shares only
// the top 16 bits (the index tag) with different low bits, the rest hash apart.
uint64_t colliding_hash(uint64_t key) {
  switch (key % 3) {
    case 0: return 0x1234'5678'9abc'def0;
    case 1: return (uint64_t{0xBEEF} << 48) | (key * 0x9E37'79B9);
    default: return key_hash_finish(key);
  }
}

TEST(RowTableTest, FindOrInsertMatchesAMapModel) {
  RowTable table = rowtable_with_capacity(
      layout_of({{KeyForm::Wide, Kind::Int}}, {agg(AggTag::Count)}, {Kind::Int}), 0);
  std::map<uint64_t, uint64_t> handles;  // key -> handle
  std::map<uint64_t, int64_t> counts;
  std::vector<uint64_t> insertion_order;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = rng() % 3000;
    const auto bytes = wide_key(key, 3);
    const uint64_t handle = insert(table, colliding_hash(key), bytes);
    auto [at, fresh] = handles.emplace(key, handle);
    if (fresh) insertion_order.push_back(key);
    ASSERT_EQ(at->second, handle) << "key " << key;
    rowtable_update_count(table, handle, 0);
    counts[key] += 1;
  }
  ASSERT_EQ(table.row_count, handles.size());
  EXPECT_GE(table.index.size(), 4096u);  // grown from 16 by the rebuilds
  // Every handle from before the rebuilds still finds its row and key.
  for (const auto& [key, handle] : handles) {
    const auto bytes = wide_key(key, 3);
    EXPECT_EQ(rowtable_find_or_insert(table, colliding_hash(key), bytes), handle);
    const uint8_t* row = table.row(handle);
    EXPECT_EQ(load_field<uint64_t>(row), colliding_hash(key));
    EXPECT_EQ(std::memcmp(row + 8, bytes.data(), 16), 0);
    EXPECT_EQ(load_field<int64_t>(rowtable_slot_state(table, handle, 0)), counts[key]);
  }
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
}

TEST(RowTableTest, PagesHandlesAndIndexSizes) {
  // One Wide key and no aggregate: rows of 24 bytes; page 0 keeps its first 8 bytes.
  RowTable table = rowtable_with_capacity(layout_of({{KeyForm::Wide, Kind::Int}}, {}, {}), 0);
  ASSERT_EQ(table.row_width, 24u);
  {
    RowCursor empty = rowtable_rows(table);
    EXPECT_FALSE(rowtable_next_row(empty));
  }
  std::vector<uint64_t> handles;
  for (uint64_t key = 0; key < 2731; ++key) handles.push_back(insert(table, key_hash_finish(key), wide_key(key, 3)));
  EXPECT_EQ(handles[0], 1u);
  EXPECT_EQ(handles[2729], (8u + 2729 * 24) / 8);
  EXPECT_EQ(handles[2730], uint64_t{1} << 13);
  EXPECT_EQ(table.pages.size(), 2u);
  EXPECT_EQ(table.pages[0].used, 8u + 2730 * 24);

  for (auto [expected, slots] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 16}, {8, 16}, {9, 32}, {1000, 2048}}) {
    EXPECT_EQ(rowtable_with_capacity(layout_of({}, {}, {}), expected).index.size(), slots) << expected;
  }
  EXPECT_EQ(rowtable_new_for_group(layout_of({}, {}, {})).table.index.size(), ROW_SINK_INDEX_SLOTS);
  EXPECT_EQ(stop_message([] {
              RowTable none;
              none.row_width = 8;
              rowtable_find_or_insert(none, 0, {});
            }),
            "index out of bounds: the len is 0 but the index is 0");
}

TEST(RowTableTest, TableWithoutKeysHoldsOneRow) {
  RowGlobalAggWorker worker = rowtable_new_for_globalagg(
      layout_of({}, {agg(AggTag::Min), agg(AggTag::NUnique), agg(AggTag::Sum)}, {Kind::Str, Kind::Str, Kind::Int}));
  EXPECT_EQ((std::vector<uint8_t>(worker.holds_text.begin(), worker.holds_text.end())), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ((std::vector<uint8_t>(worker.holds_view.begin(), worker.holds_view.end())), (std::vector<uint8_t>{1, 0, 0}));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rowtable_find_or_insert(worker.table, 0, {}), 1u);
  EXPECT_EQ(worker.table.row_count, 1u);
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
  ASSERT_FALSE(table.keys_bytewise);
  const uint64_t hash = 42;  // one hash for all: only the key bytes tell the rows apart

  StrView stray{};
  stray.length = 5;
  stray.bytes[0] = 'z';
  const uint64_t null_row = rowtable_find_or_insert(table, hash, text_key(StrView{}, 0));
  EXPECT_EQ(rowtable_find_or_insert(table, hash, text_key(stray, 0)), null_row);

  const uint64_t abc = rowtable_find_or_insert(table, hash, text_key(make_str_view("abc"), 1));
  EXPECT_NE(abc, null_row);
  EXPECT_NE(rowtable_find_or_insert(table, hash, text_key(make_str_view("abd"), 1)), abc);
  EXPECT_NE(rowtable_find_or_insert(table, hash, text_key(make_str_view(""), 1)), null_row);

  const std::string first = "twenty bytes of text";
  const std::string second = first;  // the same bytes in another buffer
  const std::string other = "twenty bytes of tExt";
  const uint64_t long_row = rowtable_find_or_insert(table, hash, text_key(make_str_view(first), 1));
  EXPECT_EQ(rowtable_find_or_insert(table, hash, text_key(make_str_view(second), 1)), long_row);
  EXPECT_NE(rowtable_find_or_insert(table, hash, text_key(make_str_view(other), 1)), long_row);
  const std::string eleven_a = "abcdefghijk", eleven_b = "abcdefghijz";
  const uint64_t eleven = rowtable_find_or_insert(table, hash, text_key(make_str_view(eleven_a), 1));
  EXPECT_NE(rowtable_find_or_insert(table, hash, text_key(make_str_view(eleven_b), 1)), eleven);
  EXPECT_EQ(table.row_count, 8u);
}

// One row of a table over the given aggregates and their input kinds.
struct OneRow {
  RowTable table;
  uint64_t handle;

  OneRow(std::vector<AggSpec> aggs, std::vector<Kind> kinds)
      : table(rowtable_with_capacity(layout_of({}, std::move(aggs), std::move(kinds)), 1)),
        handle(rowtable_find_or_insert(table, 0, {})) {}

  const uint8_t* state(uint64_t slot) { return rowtable_slot_state(table, handle, slot); }
  bool set(uint64_t slot, size_t value_bytes) { return state(slot)[value_bytes] != 0; }
};

TEST(RowTableTest, SlotUpdatesFollowTheirKinds) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  OneRow row({agg(AggTag::Min), agg(AggTag::Max), agg(AggTag::Min), agg(AggTag::First), agg(AggTag::Last),
              agg(AggTag::Sum), agg(AggTag::Mean), agg(AggTag::Std), agg(AggTag::NUnique), agg(AggTag::NUnique),
              agg(AggTag::First), agg(AggTag::Quantile, 0.5), agg(AggTag::Count)},
             {Kind::Float, Kind::Float, Kind::Float, Kind::Int, Kind::Int, Kind::Int, Kind::Int, Kind::Float,
              Kind::Float, Kind::Bool, Kind::Bool, Kind::Int, Kind::Str});
  RowTable& t = row.table;
  const uint64_t h = row.handle;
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
  rowtable_update_i64(t, h, 5, std::numeric_limits<int64_t>::max());
  rowtable_update_i64(t, h, 5, 1);
  EXPECT_EQ(load_field<int64_t>(row.state(5)), std::numeric_limits<int64_t>::min());
  rowtable_update_i64(t, h, 6, 1);
  rowtable_update_i64(t, h, 6, 2);
  EXPECT_EQ(load_field<double>(row.state(6)), 3.0);
  EXPECT_EQ(load_field<int64_t>(row.state(6) + 8), 2);
  rowtable_add_mean_run(t, h, 6, 4, 10.0);
  EXPECT_EQ(load_field<double>(row.state(6)), 13.0);
  EXPECT_EQ(load_field<int64_t>(row.state(6) + 8), 6);
  // Std keeps the count, the mean and the squared deviations, so large values keep their digits.
  for (double v : {1e9 + 1, 1e9 + 2, 1e9 + 3}) rowtable_update_f64(t, h, 7, v);
  EXPECT_EQ(load_field<int64_t>(row.state(7)), 3);
  EXPECT_EQ(load_field<double>(row.state(7) + 8), 1e9 + 2);
  EXPECT_EQ(load_field<double>(row.state(7) + 16), 2.0);
  for (double v : {0.0, -0.0, 0.0}) rowtable_update_f64(t, h, 8, v);
  for (uint8_t v : {1, 0, 1, 1}) rowtable_update_bool(t, h, 9, v);
  rowtable_update_bool(t, h, 10, 0);
  rowtable_update_bool(t, h, 10, 1);
  EXPECT_EQ(row.state(10)[0], 0);
  EXPECT_TRUE(row.set(10, 1));
  for (int64_t v : {3, 1}) rowtable_update_i64(t, h, 11, v);
  rowtable_update_f64(t, h, 11, 2.5);
  rowtable_update_str(t, h, 12, make_str_view("counted"));
  rowtable_update_count(t, h, 12);
  rowtable_add_count(t, h, 12, 5);
  EXPECT_EQ(load_field<int64_t>(row.state(12)), 7);

  auto side = [&](uint64_t slot) -> const SideState& { return t.side_states[load_field<uint32_t>(row.state(slot))]; };
  EXPECT_EQ(std::get<1>(side(8).state).size(), 2u);  // 0.0 and -0.0 are two values
  EXPECT_EQ(std::get<0>(side(9).state).size(), 2u);
  const auto& values = std::get<3>(side(11).state);
  EXPECT_EQ(std::vector<double>(values.begin(), values.end()), (std::vector<double>{3.0, 1.0, 2.5}));
}

TEST(RowTableTest, StringSlotsKeepViewsAndOwnDistinctCopies) {
  OneRow row({agg(AggTag::Min), agg(AggTag::Max), agg(AggTag::Max), agg(AggTag::First), agg(AggTag::NUnique)},
             {Kind::Str, Kind::Str, Kind::Str, Kind::Str, Kind::Str});
  RowTable& t = row.table;
  const uint64_t h = row.handle;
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
    transient.assign(transient.size(), 'x');  // the set holds its own copy
  }
  const StrSet& set = std::get<2>(t.side_states[load_field<uint32_t>(row.state(4))].state);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(str_set_contains(set, "a distinct string that goes away"));
}

TEST(RowTableTest, PairAndInputsOfTheWrongKindStop) {
  OneRow row({agg(AggTag::Sum), static_cast<AggSpec>([] {
                AggSpec corr;
                corr.op = CORR_OP;
                return corr;
              }())},
             {Kind::Int, Kind::Float});
  rowtable_update_pair(row.table, row.handle, 1, 2.0, 3.0);
  const CorrSums sums = load_field<CorrSums>(row.state(1));
  EXPECT_EQ(sums.n, 1u);
  EXPECT_EQ(sums.sxy, 6.0);
  EXPECT_EQ(sums.syy, 9.0);
  const std::string fixed = "internal error: entered unreachable code: aggregate input kind is fixed by the descriptor";
  EXPECT_EQ(stop_message([&] { rowtable_update_count(row.table, row.handle, 0); }), fixed);
  EXPECT_EQ(stop_message([&] { rowtable_update_f64(row.table, row.handle, 0, 1.0); }), fixed);
  EXPECT_EQ(stop_message([&] { rowtable_update_str(row.table, row.handle, 0, make_str_view("x")); }), fixed);
  EXPECT_EQ(stop_message([&] { rowtable_update_pair(row.table, row.handle, 0, 1.0, 1.0); }),
            "internal error: entered unreachable code: pair updates only reach the pair state");
  EXPECT_EQ(stop_message([&] { rowtable_update_i64(row.table, row.handle, 2, 1); }),
            "index out of bounds: the len is 2 but the index is 2");
}

}  // namespace
}  // namespace tarvik
