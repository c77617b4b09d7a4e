// The distinct-count sink: the string set, what counts as one value, and the finish over tasks.
#include "pipeline/sinks/distinct.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "flatten.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::vector_of;

DistinctPlan plan_over(Kind kind, OpCounters& counters) {
  DistinctPlan plan;
  Op read;
  read.kind = OpKind::Col;
  plan.input_program.ops = {read};
  plan.input_program.slot_count = 1;
  plan.input_kind = kind;
  plan.op_counters = &counters;
  return plan;
}

// Pushes each vector as a batch of its own into one task's state, or one task per vector.
int64_t distinct_count(Kind kind, std::vector<Vector> vectors, bool task_per_vector) {
  OpCounters counters;
  const DistinctPlan plan = plan_over(kind, counters);
  BlockVector<DistinctState> states;
  for (Vector& vector : vectors) {
    if (states.empty() || task_per_vector) states.push_back(distinct_sink_new_local(plan));
    Batch batch;
    batch.rows = lane_count(vector);
    batch.columns.emplace_back(VectorRef(std::move(vector)));
    EXPECT_TRUE(distinct_sink_push(plan, states.back(), std::move(batch)).ok());
  }
  const std::vector<CellRef> columns = distinct_sink_finish(std::move(states));
  EXPECT_EQ(columns.size(), 1u);
  const FlatInts flat = flatten_vector_ints(columns[0].get());
  EXPECT_EQ(flat.values.size(), 1u);
  return flat.values[0];
}

Vector str_views_vector(const std::vector<std::optional<std::string>>& texts) {
  StrViews views;
  for (const auto& text : texts) {
    if (text) {
      views.push(make_str_view(*text), 1);
    } else {
      views.push_null();
    }
  }
  return vector_of(ViewsLanes{std::move(views)}, Kind::Str);
}

TEST(StringSet, GrowsPastThreeQuartersAndKeepsEveryString) {
  StringSet set;
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back("string number " + std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) string_set_insert(set, distinct_text_hash(text).stored, text);
    if (round == 0) {
      EXPECT_EQ(set.slots.size(), 64u);
    }
  }
  EXPECT_EQ(set.size(), 40u);
  EXPECT_EQ(set.at(13), "string number 13");
  // Twelve strings fit in 16 slots; the thirteenth grows the index first.
  StringSet small;
  for (int i = 0; i < 12; ++i) string_set_insert(small, static_cast<uint64_t>(i), std::to_string(i));
  EXPECT_EQ(small.slots.size(), 16u);
  string_set_insert(small, 99, "twelve");
  EXPECT_EQ(small.slots.size(), 32u);
  // Equal hashes with other bytes are other strings; the empty string is one value.
  string_set_insert(small, 5, "not five");
  string_set_insert(small, 7, "");
  string_set_insert(small, 7, "");
  EXPECT_EQ(small.size(), 15u);
}

TEST(DistinctSink, WhatCountsAsOneValue) {
  // +0.0 and -0.0 are two values; NaNs are one value per bit pattern.
  const double other_nan = std::bit_cast<double>(std::bit_cast<uint64_t>(std::nan("")) | 1);
  EXPECT_EQ(distinct_count(Kind::Float, {vector_of(FloatLanes{{0.0, -0.0, NAN, NAN, other_nan, 1.0}}, Kind::Float,
                                                   BlockVector<uint8_t>{1, 1, 1, 1, 1, 0})},
                           false),
            4);
  // One text as a Sym8 word and as a view is one value; nulls never count.
  const uint64_t abc = (uint64_t{'a'} << 56) | (uint64_t{'b'} << 48) | (uint64_t{'c'} << 40);
  for (bool split : {false, true}) {
    EXPECT_EQ(distinct_count(Kind::Str,
                             {vector_of(Sym8Lanes{BlockVector<uint64_t>{abc, 0, abc}}, Kind::Str),
                              str_views_vector({"abc", std::nullopt, "", "a text longer than twelve bytes"})},
                             split),
              3);
  }
  // A code whose dictionary entry is null is not counted.
  DictStrLanes codes;
  codes.dictionary = VectorRef(str_views_vector({"x", std::nullopt, "y"}));
  codes.codes = {0, 1, 1, 2, 0};
  EXPECT_EQ(distinct_count(Kind::Str, {vector_of(std::move(codes), Kind::Str)}, false), 2);
  // Integer forms and constants; a null constant and an all-null input give 0.
  EXPECT_EQ(distinct_count(Kind::Int, {vector_of(SeqLanes{10, -3, 5}, Kind::Int),
                                       vector_of(RleLanes{{7, 4}, {3, 5}, 5}, Kind::Int),
                                       vector_of(ConstLanes{3, ConstValue::of_int(1)}, Kind::Int)},
                           true),
            5);  // 10, 7, 4, 1, -2
  EXPECT_EQ(distinct_count(Kind::Int, {vector_of(ConstLanes{3, ConstValue::none()}, Kind::Int)}, false), 0);
  EXPECT_EQ(distinct_count(Kind::Bool, {vector_of(BoolLanes{{1, 0, 1}}, Kind::Bool, BlockVector<uint8_t>{1, 0, 1})},
                           false),
            1);
}

}  // namespace
}  // namespace tarvik
