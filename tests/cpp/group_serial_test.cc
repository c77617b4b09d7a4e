// The eager group-by's serial route against the generic reference (rows grouped in a plain map and
// applied to the accumulators one value at a time), its group limit, empty inputs, cancellation and
// progress, and the fused Sym8For accumulator loop against the plain per-lane loop.
#include "exec/group_serial.h"

#include <gtest/gtest.h>

#include <random>

#include "group_fixtures.h"
#include "stop_message.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::BudgetScope;
using testing::GroupInput;
using testing::rows_of;
using testing::LARGE_BUDGET;

Result<std::vector<CellRef>> run_table(const GroupBySpec& spec, const GroupInput& input, QueryContext& context) {
  return group_by_table(spec, input.columns, context);
}

TEST(GroupBySerial, EqualsTheReferenceInFirstAppearanceOrder) {
  const GroupInput input = testing::mixed_input(5'000, 76);
  BudgetScope budget(LARGE_BUDGET);
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{"i"}, {"s", "b"}, {"t", "f", "d"}}) {
    SCOPED_TRACE(keys.size());
    const GroupBySpec spec = testing::group_spec(input, keys, testing::every_aggregate(input));
    QueryContext context;
    Result<std::vector<CellRef>> columns = run_table(spec, input, context);
    ASSERT_TRUE(columns.ok()) << columns.error().to_string();
    ASSERT_EQ(columns->size(), keys.size() + spec.aggs.size());
    for (size_t index = 0; index < keys.size(); ++index) {
      const size_t column = std::find(input.names.begin(), input.names.end(), keys[index]) - input.names.begin();
      EXPECT_EQ((*columns)[index]->kind, input.columns[column]->kind);
    }
    const std::vector<testing::GroupRow> got = rows_of(*columns);
    const std::vector<testing::GroupRow> want = testing::reference_group_by(input, spec);
    ASSERT_EQ(got.size(), want.size());
    for (size_t row = 0; row < got.size(); ++row) {
      ASSERT_EQ(testing::row_text(got[row]), testing::row_text(want[row])) << "row " << row;
    }
    // Progress: every block counted once, all rows out.
    EXPECT_EQ(context.blocks_done.load(), context.blocks_total.load());
    EXPECT_EQ(context.rows_out.load(), 5'000u);
  }
}

TEST(GroupBySerial, GroupLimitGivesTheSignalOnlyForAKeyPastIt) {
  EXPECT_EQ(group_row_bytes(1, 1), 72u);
  EXPECT_EQ(group_limit_for(72, 1, 1), 1u);
  EXPECT_EQ(group_limit_for(71, 1, 1), 1u);  // below one group's bytes still one group
  EXPECT_EQ(group_limit_for(0, 1, 1), 1u);
  EXPECT_EQ(group_limit_for(720, 1, 1), 10u);
  EXPECT_EQ(group_limit_for(UINT64_MAX, 0, 0), GROUP_COUNT_MAX);

  // Keys 0 .. 9, the last new key in the very last row.
  std::vector<std::optional<int64_t>> rows;
  for (int64_t row = 0; row < 3'000; ++row) rows.push_back(row % 9);
  rows.push_back(9);
  GroupInput input{{"k"}, {testing::int_fixture(testing::Fixture::Builder, rows, {})}};
  const GroupBySpec spec = testing::group_spec(input, {"k"}, {testing::agg_spec(input, testing::agg_expr(AggTag::Count, "k"))});
  const AlignedLeaves leaves = aligned_leaf_lists(input.columns);
  const std::vector<Kind> agg_kinds = {Kind::Int};
  for (const uint64_t limit : {9u, 10u, 11u}) {
    QueryContext context;
    KernelResult<SerialOutcome> outcome = group_by_serial(leaves, spec.keys, spec.aggs, agg_kinds, limit, 1'000, context);
    ASSERT_TRUE(outcome.ok());
    if (limit == 9) {
      EXPECT_TRUE(std::holds_alternative<OverBudget>(*outcome));
      continue;
    }
    const SerialGroups& groups = std::get<SerialGroups>(*outcome);
    EXPECT_EQ(groups.groups, 10u);
    EXPECT_EQ(groups.first_rows[0], 1'000u);  // counted from the row offset
    EXPECT_EQ(groups.first_rows[9], 4'000u);
  }

  // Through the entry: a budget of one group's bytes sends the second key to the spill.
  BudgetScope budget(group_row_bytes(1, 1));
  const uint64_t spills = runtime().spill_counter.load();
  QueryContext context;
  Result<std::vector<CellRef>> columns = run_table(spec, input, context);
  ASSERT_FALSE(columns.ok());
  EXPECT_EQ(columns.error().to_string(), "memory budget exhausted");
  EXPECT_GT(runtime().spill_counter.load(), spills);
}

TEST(GroupBySerial, ChargesWhatItsGroupsHoldAndSpillsWhenTheChargesPassTheBudget) {
  // 50 groups of 800 distinct values each, and 8,000 groups of a count.
  testing::Rows<int64_t> few, many, values;
  for (int64_t row = 0; row < 40'000; ++row) {
    few.push_back(row % 50);
    many.push_back(row % 8'000);
    values.push_back(row * 7);
  }
  GroupInput input{{"f", "m", "v"},
                   {testing::int_fixture(testing::Fixture::For, few, {}), testing::int_fixture(testing::Fixture::For, many, {}),
                    testing::int_fixture(testing::Fixture::For, values, {})}};
  const AlignedLeaves leaves = aligned_leaf_lists(input.columns);
  const std::vector<Kind> agg_kinds = {Kind::Int};
  for (const auto& [key, tag] : {std::pair{"f", AggTag::NUnique}, std::pair{"m", AggTag::Count}}) {
    SCOPED_TRACE(key);
    const GroupBySpec spec = testing::group_spec(input, {key}, {testing::agg_spec(input, testing::agg_expr(tag, "v"))});
    const uint64_t before = runtime().charged_bytes.load();
    uint64_t held = 0;
    {
      BudgetScope budget(LARGE_BUDGET);
      QueryContext context;
      KernelResult<SerialOutcome> outcome =
          group_by_serial(leaves, spec.keys, spec.aggs, agg_kinds, group_limit_for(LARGE_BUDGET, 1, 1), 0, context);
      ASSERT_TRUE(outcome.ok());
      const SerialGroups& groups = std::get<SerialGroups>(*outcome);
      held = groups.groups * group_row_bytes(1, 1);
      for (const Acc& acc : groups.table.accs) held += acc_held_bytes(acc);
      if (tag == AggTag::NUnique) EXPECT_GE(held, 40'000u * (1 + sizeof(uint64_t)));  // the sets' slots are counted
      EXPECT_EQ(groups.charge.bytes(), held);
      EXPECT_EQ(runtime().charged_bytes.load(), before + held);
    }
    EXPECT_EQ(runtime().charged_bytes.load(), before);
    {
      // Without a group limit the caller charges.
      QueryContext context;
      KernelResult<SerialOutcome> outcome = group_by_serial(leaves, spec.keys, spec.aggs, agg_kinds, UINT64_MAX, 0, context);
      ASSERT_TRUE(outcome.ok());
      EXPECT_EQ(std::get<SerialGroups>(*outcome).charge.bytes(), 0u);
    }

    // Another state's charge leaves less than the groups hold: the grouping hands over to the spill,
    // its charge returned, and the spilled result holds the in-memory rows (in partition order).
    const uint64_t limit_bytes = 4 * held;
    BudgetScope budget(limit_bytes);
    StateCharge other;
    other.set(limit_bytes - held / 2);
    QueryContext context;
    KernelResult<SerialOutcome> outcome =
        group_by_serial(leaves, spec.keys, spec.aggs, agg_kinds, group_limit_for(limit_bytes, 1, 1), 0, context);
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(std::holds_alternative<OverBudget>(*outcome));
    EXPECT_EQ(runtime().charged_bytes.load(), before + other.bytes());
    const uint64_t spills = runtime().spill_counter.load();
    Result<std::vector<CellRef>> columns = run_table(spec, input, context);
    ASSERT_TRUE(columns.ok()) << columns.error().to_string();
    EXPECT_GT(runtime().spill_counter.load(), spills);
    EXPECT_EQ(runtime().charged_bytes.load(), before + other.bytes());
    EXPECT_EQ(testing::sorted_texts(rows_of(*columns)), testing::sorted_texts(testing::reference_group_by(input, spec)));
  }
}

TEST(GroupBySerial, EmptyInputAndNoKeys) {
  BudgetScope budget(LARGE_BUDGET);
  const GroupInput full = testing::mixed_input(3'000, 5);
  GroupInput empty = full;
  for (CellRef& column : empty.columns) column = slice_column(column.get(), 0, 0);
  const std::vector<AggSpec> aggs = {testing::agg_spec(full, testing::agg_expr(AggTag::Mean, "i")),
                                     testing::agg_spec(full, testing::agg_expr(AggTag::First, "t"))};
  for (const bool with_keys : {true, false}) {
    const std::vector<std::string> keys = with_keys ? std::vector<std::string>{"s", "d"} : std::vector<std::string>{};
    QueryContext context;
    Result<std::vector<CellRef>> columns = run_table(testing::group_spec(empty, keys, aggs), empty, context);
    ASSERT_TRUE(columns.ok());
    const std::vector<Kind> kinds = with_keys ? std::vector<Kind>{Kind::Str, Kind::Date, Kind::Float, Kind::Str}
                                              : std::vector<Kind>{Kind::Float, Kind::Str};
    ASSERT_EQ(columns->size(), kinds.size());
    for (size_t index = 0; index < kinds.size(); ++index) {
      EXPECT_EQ((*columns)[index]->lanes, 0u);
      EXPECT_EQ((*columns)[index]->kind, kinds[index]);
    }
  }
  // No keys over rows: one group.
  QueryContext context;
  const GroupBySpec spec = testing::group_spec(full, {}, aggs);
  Result<std::vector<CellRef>> columns = run_table(spec, full, context);
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(testing::sorted_texts(rows_of(*columns)), testing::sorted_texts(testing::reference_group_by(full, spec)));
  EXPECT_EQ((*columns)[0]->lanes, 1u);
}

TEST(GroupBySerial, CancellationAndProbeErrorsWriteNoProgress) {
  BudgetScope budget(LARGE_BUDGET);
  const GroupInput input = testing::mixed_input(3'000, 9);
  const GroupBySpec spec = testing::group_spec(input, {"i"}, {testing::agg_spec(input, testing::agg_expr(AggTag::Sum, "i"))});
  QueryContext cancelled;
  cancelled.cancel.store(1);
  cancelled.blocks_done.store(77);
  Result<std::vector<CellRef>> columns = run_table(spec, input, cancelled);
  ASSERT_FALSE(columns.ok());
  EXPECT_EQ(columns.error().to_string(), "query cancelled");
  EXPECT_EQ(cancelled.blocks_done.load(), 0u);  // reset by the entry, no block taken
  EXPECT_EQ(cancelled.rows_out.load(), 0u);

  // A key program that fails over the probe columns: its error, before any progress word is written.
  GroupBySpec failing = testing::group_spec(input, {"i"}, {});
  failing.keys[0].program.ops[0].column = 99;  // reads a column the input does not have
  QueryContext context;
  context.stages.store(5);
  context.blocks_total.store(6);
  const std::string message = stop_message([&] { (void)run_table(failing, input, context); });
  EXPECT_EQ(context.stages.load(), 5u);
  EXPECT_EQ(context.blocks_total.load(), 6u);
  EXPECT_NE(message, "<no stop>");
}

// The fused Sym8For loop equals the plain loop (each lane decoded, then acc_update_str) at every
// width, with and without a mask, for every string-taking accumulator.
TEST(GroupBySerial, Sym8ForAccumulatorLoopEqualsThePlainLoopAtEveryWidth) {
  std::mt19937_64 random(41);
  const std::vector<AggTag> tags = {AggTag::Count, AggTag::Min, AggTag::Max, AggTag::First, AggTag::Last, AggTag::NUnique};
  constexpr uint64_t GROUPS = 5;
  for (uint32_t width = 1; width <= 64; ++width) {
    for (const uint64_t lanes : {33u, 2048u}) {
      const bool masked = (width + lanes) % 2 == 0;
      const uint64_t base = width == 64 ? ~uint64_t{0} : pack_short_str("ab").value();
      std::vector<uint64_t> offsets(lanes);
      std::vector<bool> valid;
      for (uint64_t& offset : offsets) offset = random() & (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1);
      if (masked) {
        for (uint64_t lane = 0; lane < lanes; ++lane) valid.push_back(random() % 5 != 0);
      }
      const CellRef cell = testing::hand_packed(base, width, offsets, valid);
      std::vector<uint32_t> ids(lanes + 100);
      for (uint32_t& id : ids) id = static_cast<uint32_t>(random() % GROUPS);

      for (uint64_t position = 0; position < tags.size(); ++position) {
        auto make_table = [&] {
          AccTable table{{}, 1};
          for (uint64_t group = 0; group < GROUPS; ++group) table.accs.push_back(Acc::make(static_cast<AggCode>(tags[position]), Kind::Str));
          return table;
        };
        AccTable fused = make_table();
        AccTable plain = make_table();
        // The column starts at row 100 of the run: the block's row offset moves every lane.
        AccStrTarget target{fused, ids, 100, 0};
        const bool has_nulls = masked;
        BlockVector<uint8_t> mask(MASK_BYTES, 0xFF);
        if (masked) std::memcpy(mask.data(), cell_mask(cell.get()), MASK_BYTES);
        Sym8LaneEnv<AccStrTarget> env{has_nulls, mask, target};
        uint64_t lane_counter = 0;
        const Sym8ForFrame frame = read_sym8for_frame(cell.get());
        Sym8VisitStep<AccStrTarget> step{env, lane_counter, frame.base};
        unpack_bits_into_acc_sym8(frame.packed, frame.width, lanes, step);
        EXPECT_EQ(lane_counter, lanes);
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          if (masked && !valid[lane]) continue;
          acc_update_str(plain.at(ids[100 + lane], 0), testing::reference_string(base + offsets[lane]));
        }
        for (uint64_t group = 0; group < GROUPS; ++group) {
          ASSERT_EQ(testing::row_text({acc_finish(std::move(fused.at(group, 0)))}),
                    testing::row_text({acc_finish(std::move(plain.at(group, 0)))}))
              << "width " << width << ", lanes " << lanes << ", aggregate " << position;
        }
      }
    }
  }
  // Row ids that end inside a batch of 32 lanes: the lanes that have a row are counted, then the
  // first lane without one stops the fold.
  const CellRef cell = testing::hand_packed(pack_short_str("ab").value(), 3, std::vector<uint64_t>(64, 5), {});
  const std::vector<uint32_t> ids(100 + 40, 0);
  AccTable table{{}, 1};
  table.accs.push_back(Acc::make(static_cast<AggCode>(AggTag::Count), Kind::Str));
  AccStrTarget target{table, ids, 100, 0};
  const bool has_nulls = false;
  const BlockVector<uint8_t> mask(MASK_BYTES, 0xFF);
  Sym8LaneEnv<AccStrTarget> env{has_nulls, mask, target};
  uint64_t lane_counter = 0;
  const Sym8ForFrame frame = read_sym8for_frame(cell.get());
  Sym8VisitStep<AccStrTarget> step{env, lane_counter, frame.base};
  EXPECT_NE(stop_message([&] { unpack_bits_into_acc_sym8(frame.packed, frame.width, 64, step); }).find("index out of bounds"),
            std::string::npos);
  EXPECT_EQ(std::get<Acc::Count>(table.accs[0].state).count, 40u);
}

// A word read straight into Min, Max and First orders as its string does against a held string
// that no word can hold: trailing or interior zero bytes, longer than 8 bytes, empty.
TEST(GroupBySerial, Sym8WordUpdateOrdersAgainstAnyHeldString) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\0"s, "a"}, {"ab", "a"}, {"a", "ab"}, {"", ""}, {"\0"s, ""}, {"abcdefghi", "abcdefgh"},
      {"abcdefgh", "abcdefghi"}, {"b", "a\0b"s}, {"a\0b"s, "a\0c"s}, {"zz", ""}, {"", "\x80"s}};
  for (const AggTag tag : {AggTag::Min, AggTag::Max, AggTag::First}) {
    for (const auto& [held, offered] : cases) {
      if (offered.size() > 8) continue;
      Acc by_word = Acc::make(static_cast<AggCode>(tag), Kind::Str);
      Acc by_text = Acc::make(static_cast<AggCode>(tag), Kind::Str);
      acc_update_str(by_word, held);
      acc_update_str(by_text, held);
      uint64_t padded = 0;
      std::memcpy(&padded, offered.data(), offered.size());
      acc_update_sym8_word(by_word, __builtin_bswap64(padded));
      acc_update_str(by_text, offered);
      EXPECT_EQ(testing::row_text({acc_finish(std::move(by_word))}), testing::row_text({acc_finish(std::move(by_text))}))
          << "held " << held.size() << " bytes, offered " << offered.size() << " bytes";
    }
  }
  // A held string replaced by a shorter one keeps the old bytes past its end in its buffer; they
  // take no part in the comparison ("b" < "b\0\x01" whatever follows "b" in memory).
  for (const auto& [tag, earlier] : {std::pair{AggTag::Min, std::string(20, 'z')}, std::pair{AggTag::Max, std::string(20, 'a')}}) {
    Acc by_word = Acc::make(static_cast<AggCode>(tag), Kind::Str);
    Acc by_text = Acc::make(static_cast<AggCode>(tag), Kind::Str);
    for (Acc* acc : {&by_word, &by_text}) {
      acc_update_str(*acc, earlier);
      acc_update_str(*acc, "b");
    }
    const std::string offered = "b\0\x01"s;
    uint64_t padded = 0;
    std::memcpy(&padded, offered.data(), offered.size());
    acc_update_sym8_word(by_word, __builtin_bswap64(padded));
    acc_update_str(by_text, offered);
    EXPECT_EQ(testing::row_text({acc_finish(std::move(by_word))}), testing::row_text({acc_finish(std::move(by_text))}))
        << (tag == AggTag::Min ? "min" : "max");
  }
}

}  // namespace
}  // namespace tarvik
