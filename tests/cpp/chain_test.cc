// Stream-join chains: row counts known from manifests, chain detection, the sampled blocks, level
// binding positions and the declines of the chain preparation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "column_fixtures.h"
#include "kernel_columns.h"
#include "io/native_write.h"
#include "kernels/table.h"
#include "native_fixtures.h"
#include "pipeline/chain.h"

namespace tarvik {
namespace {

// Builds Int columns whose values depend on the position alone: row r of column c holds r * (c +
// 1) modulo `modulus`. Row 3 of a two-column table is 3 and 6. A small modulus makes the keys
// repeat.
CellRef int_table(const std::vector<std::string>& names, uint64_t rows, int64_t modulus = 1'000'000) {
  std::vector<CellRef> columns;
  for (size_t column = 0; column < names.size(); ++column) {
    testing::Rows<int64_t> values;
    for (uint64_t row = 0; row < rows; ++row) values.push_back(static_cast<int64_t>((row * (column + 1)) % modulus));
    columns.push_back(testing::int_fixture(testing::Fixture::Plain, values, {}));
  }
  // The views point into `names`, which the caller keeps alive throughout the call.
  std::vector<std::string_view> views(names.begin(), names.end());
  KernelResult<CellRef> table = table_from_columns(views, std::move(columns));
  EXPECT_TRUE(table);
  return std::move(table).value();
}

Schema int_fields(const std::vector<std::string>& names) {
  Schema fields;
  for (const std::string& name : names) fields.push_back({name, Kind::Int});
  return fields;
}

// Scans a written directory, naming its columns as Int in source, projection and schema alike. The
// optional window is a start row and a row count, not a start and an end.
PhysicalPlan native_pipeline_scan(const std::string& path, const std::vector<std::string>& names,
                         std::optional<std::pair<uint64_t, uint64_t>> window = std::nullopt) {
  PhysicalPlan plan;
  plan.root.source = PipelineSource::Native{window, path, int_fields(names)};
  plan.root.projection = names;
  plan.schema = int_fields(names);
  return plan;
}

// The plan takes over the caller's reference to the table, so a temporary table can be passed in
// directly.
PhysicalPlan table_pipeline_scan(CellRef table, const std::vector<std::string>& names) {
  PhysicalPlan plan;
  plan.root.source = PipelineSource::Table{std::move(table)};
  plan.root.projection = names;
  plan.schema = int_fields(names);
  return plan;
}

// Moves both inputs to the heap, where the join source owns them. Pointers to the plans therefore
// go through the source, and the joined plan's own schema stays empty.
PhysicalPlan join_of(PhysicalPlan left, PhysicalPlan right, NamePairs on, JoinKind kind) {
  PhysicalPlan plan;
  plan.root.source = PipelineSource::Join{std::move(on), std::make_unique<PhysicalPlan>(std::move(left)),
                                          std::make_unique<PhysicalPlan>(std::move(right)), kind};
  return plan;
}

// Writes an int_table under the temporary directory and returns its path. The path is good as long
// as `temp` lives, so tests declare `temp` before the plans that use it.
std::string write_ints(const testing::TempDir& temp, const std::string& name, const std::vector<std::string>& names,
                       uint64_t rows, int64_t modulus = 1'000'000) {
  const std::string path = temp / name;
  EXPECT_TRUE(write_native(int_table(names, rows, modulus).get(), path));
  return path;
}

TEST(ChainRowCount, KnownFromTablesManifestsAndJoins) {
  testing::TempDir temp;
  const std::string ten_thousand = write_ints(temp, "big", {"k"}, 10'000);
  const std::string seven = write_ints(temp, "seven", {"k"}, 7);
  PhysicalPlan csv;
  // The CSV path is never created. The count has to come back unknown without the test needing a
  // file there.
  csv.root.source = PipelineSource::Csv{std::nullopt, temp / "none.csv", {}, int_fields({"k"})};
  struct Case {
    const char* label;
    PhysicalPlan plan;
    std::optional<uint64_t> rows;
  };
  std::vector<Case> cases;
  cases.push_back({"whole", native_pipeline_scan(ten_thousand, {"k"}), 10'000});
  // Starting at row 9,000 of 10,000 leaves 1,000 rows, fewer than the 5,000 asked for.
  cases.push_back({"window clamped", native_pipeline_scan(ten_thousand, {"k"}, std::pair<uint64_t, uint64_t>(9'000, 5'000)), 1'000});
  cases.push_back({"window past the end", native_pipeline_scan(ten_thousand, {"k"}, std::pair<uint64_t, uint64_t>(20'000, 5)), 0});
  // Start 1 plus the largest 64-bit length wraps around to 0. The count must still be 9,999, so
  // the length has to be limited by the rows left and not by the sum.
  cases.push_back({"window of the widest length", native_pipeline_scan(ten_thousand, {"k"}, std::pair(1ull, ~0ull)), 9'999});
  // A join counts the rows of its inputs, 5 + 7 = 12, and makes no guess at how many rows it will
  // produce.
  cases.push_back({"table and native", join_of(table_pipeline_scan(int_table({"k"}, 5), {"k"}), native_pipeline_scan(seven, {"k"}),
                                               {{"k", "k"}}, JoinKind::Inner), 12});
  // One side without a known count makes the whole join unknown, even though the other side is
  // known to have 5 rows.
  cases.push_back({"csv side", join_of(table_pipeline_scan(int_table({"k"}, 5), {"k"}), std::move(csv), {{"k", "k"}},
                                       JoinKind::Inner), std::nullopt});
  // A directory that cannot be read gives no count. It is not an error at this point.
  cases.push_back({"missing manifest", native_pipeline_scan(temp / "absent", {"k"}), std::nullopt});
  for (const Case& c : cases) EXPECT_EQ(plan_row_count_from_manifests(c.plan), c.rows) << c.label;
}

TEST(ChainSample, BlocksAreEvenlySpacedFromTheFirst) {
  // Spells out the expected block numbers: every(4, 12) is 0, 4, 8 and on up to 44.
  const auto every = [](uint64_t step, uint64_t count) {
    std::vector<uint64_t> blocks;
    for (uint64_t index = 0; index < count; ++index) blocks.push_back(index * step);
    return blocks;
  };
  // At 2,048 rows a block, 100,000 rows fill 49 blocks, and 49 / 12 rounds down to a step of 4.
  // The 32 blocks of 65,536 rows give a step of 2.
  EXPECT_EQ(chain_sample_blocks(100'000), every(4, 12));
  EXPECT_EQ(chain_sample_blocks(65'536), every(2, 12));
  // One row past 2,048 opens a second block. With fewer than 12 blocks, all of them are sampled at
  // step 1.
  EXPECT_EQ(chain_sample_blocks(2'049), every(1, 2));
  EXPECT_EQ(chain_sample_blocks(0), every(1, 0));
}

TEST(ChainDetection, LeavesLevelsAndCandidates) {
  testing::TempDir temp;
  const std::string big = write_ints(temp, "big", {"k", "v"}, 5'000);
  const std::string small = write_ints(temp, "small", {"k", "w"}, 50);
  std::vector<ChainLevel> levels;
  const PhysicalPlan leaf = native_pipeline_scan(big, {"k", "v"});
  const PhysicalPlan table = table_pipeline_scan(int_table({"k", "w"}, 5), {"k", "w"});
  // A join without key pairs forms no chain. Neither does the next one, which has three pairs.
  EXPECT_EQ(find_join_chain(leaf, table, {}, JoinKind::Inner, levels), nullptr);
  EXPECT_EQ(find_join_chain(leaf, table, {{"k", "k"}, {"v", "w"}, {"k", "w"}}, JoinKind::Inner, levels), nullptr);
  // A refusal must leave `levels` as it was, because the caller passes the same vector on to later
  // attempts.
  EXPECT_TRUE(levels.empty());

  // A left join over a plain join of the leaf and a table: two levels, the right inputs built.
  const PhysicalPlan lower = join_of(native_pipeline_scan(big, {"k", "v"}), table_pipeline_scan(int_table({"k", "w"}, 5), {"k", "w"}),
                                     {{"k", "k"}}, JoinKind::Semi);
  // Levels are listed from the outermost join inwards: the Left join handed in here comes first,
  // then the Semi join found inside `lower`. The returned plan is the leaf at the bottom, whose
  // rows are streamed.
  const PhysicalPlan* found = find_join_chain(lower, table, {{"v", "w"}}, JoinKind::Left, levels);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::get<PipelineSource::Native>(found->root.source).path, big);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].kind, JoinKind::Left);
  // build_input is the address of the caller's plan, not a copy, so the plans must outlive the
  // levels.
  EXPECT_EQ(levels[0].build_input, &table);
  EXPECT_EQ(levels[1].kind, JoinKind::Semi);
  EXPECT_TRUE(levels[0].probe_is_left && levels[1].probe_is_left);

  // An inner join streams the larger directory, wherever it sits; a limited one is passed over.
  levels.clear();
  PhysicalPlan smaller = native_pipeline_scan(small, {"k", "w"});
  // The left input has 50 rows and the right 5,000. An inner join may swap its sides, so the right
  // one is streamed and probe_is_left turns false.
  found = find_join_chain(smaller, leaf, {{"k", "k"}}, JoinKind::Inner, levels);
  ASSERT_EQ(found, &leaf);
  EXPECT_FALSE(levels[0].probe_is_left);
  // Successful calls add to the vector, so it is emptied before the next one; otherwise levels[0]
  // would still describe the previous chain.
  levels.clear();
  PhysicalPlan limited = native_pipeline_scan(big, {"k", "v"});
  // With a row limit on the larger side, the 50-row side is streamed instead and the limited plan
  // becomes the build input.
  limited.root.row_limit = 10;
  EXPECT_EQ(find_join_chain(smaller, limited, {{"k", "k"}}, JoinKind::Inner, levels), &smaller);
  EXPECT_TRUE(levels[0].probe_is_left);

  // A leaf with a sort stage, and a probe join with stages of its own, are no chain.
  levels.clear();
  PhysicalPlan sorted = native_pipeline_scan(big, {"k", "v"});
  // The Left join itself would qualify, but its probe input has to order all its rows before it
  // can give any out, and such a leaf is turned down.
  sorted.stages.push_back(Stage{Stage::Sort{{{"k", false}}}});
  EXPECT_EQ(find_join_chain(sorted, table, {{"k", "k"}}, JoinKind::Left, levels), nullptr);
  PhysicalPlan staged = join_of(native_pipeline_scan(big, {"k", "v"}), table_pipeline_scan(int_table({"k", "w"}, 5), {"k", "w"}),
                                {{"k", "k"}}, JoinKind::Inner);
  // The slice counts rows of the joined result, so the inner join cannot be folded into the outer
  // chain without changing which rows are kept.
  staged.stages.push_back(Stage{Stage::Slice{0, 5}});
  EXPECT_EQ(find_join_chain(staged, table, {{"k", "k"}}, JoinKind::Left, levels), nullptr);
  EXPECT_TRUE(levels.empty());

  // A probe join whose stages are filters and plain column selections is carried when the caller
  // asks for it, and only then; a computed column is never carried.
  Program read_first;
  // A program of one default Op and one slot. The same program serves as the filter's condition
  // and as the selected column.
  read_first.ops.push_back(Op{});
  read_first.slot_count = 1;
  // Makes an inner join followed by one Map stage that filters first and then picks columns. The
  // two cases below differ in the column step alone.
  const auto filtered_join = [&](MapStep::Columns columns) {
    PhysicalPlan plan = join_of(native_pipeline_scan(big, {"k", "v"}),
                                table_pipeline_scan(int_table({"k", "w"}, 5), {"k", "w"}), {{"k", "k"}}, JoinKind::Inner);
    Stage::Map map;
    map.steps.push_back(MapStep{MapStep::Filter{read_first}});
    map.steps.push_back(MapStep{std::move(columns)});
    plan.stages.push_back(Stage{std::move(map)});
    return plan;
  };
  const PhysicalPlan selected = filtered_join(MapStep::Columns{{{"k", read_first}}, true});
  // Under the default arguments the staged join is refused. The next call passes the same plan
  // with StagedJoins::Carry and gets a chain.
  EXPECT_EQ(find_join_chain(selected, table, {{"k", "k"}}, JoinKind::Left, levels), nullptr);
  found = find_join_chain(selected, table, {{"k", "k"}}, JoinKind::Left, levels, ChainLeaves::Files,
                          StagedJoins::Carry);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(levels.size(), 2u);
  // The outer level remembers the plan whose stages must run on its probe rows. The inner level
  // reads the leaf directly and has none.
  EXPECT_EQ(levels[0].staged_probe, &selected);
  EXPECT_EQ(levels[1].staged_probe, nullptr);
  levels.clear();
  // Carry does not help here: the column step no longer counts as a plain selection, so no level
  // may be left behind either.
  const PhysicalPlan computed = filtered_join(MapStep::Columns{{{"k2", read_first}}, false});
  EXPECT_EQ(find_join_chain(computed, table, {{"k", "k"}}, JoinKind::Left, levels, ChainLeaves::Files,
                            StagedJoins::Carry),
            nullptr);
  EXPECT_TRUE(levels.empty());

  // A resident table streams only when the caller allows it; an inner join streams the larger of
  // two tables, and a table larger than a directory before it.
  const PhysicalPlan resident = table_pipeline_scan(int_table({"k", "v"}, 20'000), {"k", "v"});
  // This table has 20,000 rows against 5, so size is no obstacle. The default leaf setting refuses
  // it for being a table.
  EXPECT_EQ(find_join_chain(resident, table, {{"k", "k"}}, JoinKind::Left, levels), nullptr);
  EXPECT_EQ(find_join_chain(resident, table, {{"k", "k"}}, JoinKind::Left, levels, ChainLeaves::FilesAndTables),
            &resident);
  levels.clear();
  EXPECT_EQ(find_join_chain(table, resident, {{"k", "k"}}, JoinKind::Inner, levels, ChainLeaves::FilesAndTables),
            &resident);
  EXPECT_FALSE(levels[0].probe_is_left);
  levels.clear();
  // The table's 20,000 rows outweigh the directory's 50. The last call repeats this with files
  // alone allowed, and the directory wins despite its size.
  EXPECT_EQ(find_join_chain(smaller, resident, {{"k", "k"}}, JoinKind::Inner, levels, ChainLeaves::FilesAndTables),
            &resident);
  levels.clear();
  EXPECT_EQ(find_join_chain(smaller, resident, {{"k", "k"}}, JoinKind::Inner, levels), &smaller);
}

TEST(ChainBinding, PositionsKindsAndNestedOrder) {
  // The probe side fills positions 0 to 4. Binding a level appends the build's columns to `names`
  // and `kinds`, so positions keep growing from call to call.
  std::vector<std::string> names{"a", "b", "c", "d", "e"};
  std::vector<Kind> kinds(5, Kind::Int);
  std::vector<LevelBinding> bindings;
  ChainBuild pair{{"x", "y"}, {Kind::Int, Kind::Float}, {}, std::nullopt};
  // Takes positions 5 (x, Int) and 6 (y, Float). The next level therefore starts at 7.
  ASSERT_TRUE(bind_chain_level(pair, {{0, 0}}, JoinKind::Inner, names, kinds, bindings));
  ChainBuild three{{"p", "q", "r"}, {Kind::Int, Kind::Str, Kind::Int}, {}, std::nullopt};
  // In a key pair the build column comes first and the stream position second: {2, 5} joins r to
  // x, a column that the level before has added.
  EXPECT_EQ(bind_chain_level(three, {{0, 2}, {2, 5}}, JoinKind::Left, names, kinds, bindings),
            (std::vector<uint64_t>{7, 8, 9}));
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[1].first_position, 7u);
  EXPECT_EQ(names.size(), 10u);
  // An Int key against a Float column binds nothing.
  EXPECT_FALSE(bind_chain_level(three, {{0, 6}}, JoinKind::Inner, names, kinds, bindings));
  // The refused level must not leave a binding behind; the nested case below counts on finding its
  // own at indexes 2 and 3.
  EXPECT_EQ(bindings.size(), 2u);

  // A nested pair keyed on its right part's column binds the right part first, keyed on the probe,
  // then the left part keyed on the right part's join key; positions list the left columns first.
  ChainBuild nested;
  nested.names = {"l", "m", "n"};  // left {l, m} joined on m with right {m2, n}: merged l, m, n
  nested.kinds = {Kind::Int, Kind::Int, Kind::Int};
  nested.nested = ChainBuild::Nested{
      std::make_unique<ChainBuild>(ChainBuild{{"l", "m"}, {Kind::Int, Kind::Int}, {}, std::nullopt}),
      std::make_unique<ChainBuild>(ChainBuild{{"m2", "n"}, {Kind::Int, Kind::Int}, {}, std::nullopt}), "m", "m2"};
  // The key names merged column 2, which is n, against probe position 0. Since n belongs to the
  // right part, that part can be looked up from the probe row straight away.
  std::optional<std::vector<uint64_t>> positions =
      bind_chain_level(nested, {{2, 0}}, JoinKind::Inner, names, kinds, bindings);
  ASSERT_TRUE(positions);
  // Right part at 10, 11 (m2, n); left part at 12, 13 (l, m).
  EXPECT_EQ(*positions, (std::vector<uint64_t>{12, 13, 11}));
  ASSERT_EQ(bindings.size(), 4u);
  // Column 1 of the right part is n, matched with probe position 0. The left part's column 1 is m,
  // matched with m2 at position 10, which exists only after the right part has been bound.
  EXPECT_EQ(bindings[2].key_pairs, (std::vector<BindingKey>{{1, 0}}));
  EXPECT_EQ(bindings[3].key_pairs, (std::vector<BindingKey>{{1, 10}}));
}

// The chain preparation's floors: a leaf of 65,535 rows declines and one of 65,536 is streamed; the
// known build rows may reach twice the leaf's estimate and not one more; a Float key, which the
// join-probe levels do not take, declines after the estimate.
TEST(ChainPreparation, DeclinesAtTheFloorsAndNotBefore) {
  testing::TempDir temp;
  const std::string below = write_ints(temp, "below", {"k", "v"}, 65'535, 1'000);
  const std::string at = write_ints(temp, "at", {"k", "v"}, 65'536, 1'000);
  // Swaps the key column for one that is 1.0 in all rows and keeps v. Sharing v takes a new
  // reference, so the result does not depend on the table it came from.
  const auto with_float_key = [](const CellRef& table) {
    testing::Rows<double> keys(table->lanes, 1.0);
    std::vector<CellRef> columns{testing::float_rows_column(keys), CellRef::share(table_column_by_name(table.get(), "v"))};
    KernelResult<CellRef> floats = table_from_columns({"k", "v"}, std::move(columns));
    EXPECT_TRUE(floats);
    return std::move(floats).value();
  };
  const std::string floats = temp / "floats";
  ASSERT_TRUE(write_native(with_float_key(int_table({"k", "v"}, 65'536, 1'000)).get(), floats));
  struct Case {
    const char* label;
    std::string leaf;
    uint64_t build_rows;
    bool float_key;
    bool ready;
  };
  // No filter narrows the leaf, so its estimate is its 65,536 rows. Twice that is 131,072, the
  // largest build that still passes.
  const std::vector<Case> cases{{"65,535 leaf rows", below, 10, false, false},
                                {"65,536 leaf rows", at, 10, false, true},
                                {"builds twice the estimate", at, 131'072, false, true},
                                {"builds one more", at, 131'073, false, false},
                                {"a Float key", floats, 10, true, false}};
  for (const Case& c : cases) {
    CellRef build = int_table({"k", "v"}, c.build_rows, 1'000);
    PhysicalPlan leaf = native_pipeline_scan(c.leaf, {"k", "v"});
    if (c.float_key) {
      // Both sides get a Float key, so the decline comes from the kind itself and not from two
      // kinds that differ.
      build = with_float_key(build);
      // int_fields has declared the column as Int. The scan's field must match what the file
      // holds.
      std::get<PipelineSource::Native>(leaf.root.source).source_fields[0].kind = Kind::Float;
    }
    QueryContext ctx;
    Result<std::unique_ptr<ChainProbe>> prepared =
        prepare_chain_probe(leaf, table_pipeline_scan(build, {"k", "v"}), {{"k", "k"}}, JoinKind::Inner, ctx);
    // Declining is not an error: the result is good and holds a null pointer. A real failure would
    // stop the test here.
    ASSERT_TRUE(prepared) << c.label << ": " << prepared.error().to_string();
    EXPECT_EQ(*prepared != nullptr, c.ready) << c.label;
    if (!*prepared) continue;
    // The key appears once, and the build's v is renamed because the leaf already has a v. Its
    // position 2 follows directly on the leaf's two columns.
    EXPECT_EQ((*prepared)->output_names, (std::vector<std::string>{"k", "v", "v_right"})) << c.label;
    EXPECT_EQ((*prepared)->output_positions, (std::vector<uint64_t>{0, 1, 2})) << c.label;
    EXPECT_EQ((*prepared)->builds.size(), 1u) << c.label;
  }
}

}  // namespace
}  // namespace tarvik
