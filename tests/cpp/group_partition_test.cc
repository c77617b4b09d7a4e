// One worker's grouping of the partitioned group-by: the partial-group key hash over every string
// encoding and its reader form, the key column accumulators' encoding, the radix build and the
// string-key route against the serial route, start rows, index growth, float keys, cancellation,
// the row-table route over every integer block form and a dictionary's null entry, and the fused
// Sym8For key-hash loop against the per-lane fold at every width.
#include "exec/group_partition.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "exec/group_keys.h"
#include "exec/group_radix.h"
#include "flatten.h"
#include "group_fixtures.h"
#include "kernel_columns.h"
#include "mask.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::GroupInput;
using testing::rows_of;
using testing::sorted_texts;

// The calls over a braced list of columns.
BlockVector<uint64_t> hashes_of(const std::vector<CellRef>& columns, uint64_t rows) { return hash_key_columns(columns, rows); }
BlockVector<KeyColumnReader> readers_of(const std::vector<CellRef>& columns) { return build_key_readers(columns); }

// Hashes every row of the columns and then picks one, so the list must not be empty: the row count
// comes from the first column.
uint64_t hash_of_rows(const std::vector<CellRef>& columns, uint64_t row) {
  return hash_key_columns(columns, columns[0]->lanes)[row];
}

// The result rows of SerialGroups: each group's key from its first row, then its aggregates.
std::vector<testing::GroupRow> serial_rows(const GroupInput& input, const GroupBySpec& spec, SerialGroups groups,
                                           uint64_t row_base = 0) {
  std::vector<CellRef> columns;
  // The first rows carry the run's start row, while the gather below indexes the input columns
  // from 0. With a base of 1,000, a group first seen at row 1,003 reads input row 3. The groups
  // are taken by value, so the caller's copy keeps its numbers.
  for (uint64_t& row : groups.first_rows) row -= row_base;
  std::vector<CellRef> gathered =
      gather_group_key_inputs(input.columns, spec.keys, groups.first_rows, groups.groups).value();
  // The key programs run over the gathered rows, one lane per group, so lane g of a key column
  // belongs to group g, just like lane g of the aggregate columns appended next.
  for (const KeySpec& key : spec.keys) columns.push_back(run_program(key.program, gathered, groups.groups).value());
  for (CellRef& column : finish_acc_columns(std::move(groups.table), groups.groups, spec.aggs)) {
    columns.push_back(std::move(column));
  }
  return rows_of(columns);
}

// Gives one kind per aggregate, in the order of spec.aggs. The kinds come from probe columns made
// from the input's kinds alone, so none of the input's rows are read.
std::vector<Kind> input_kinds_of(const GroupInput& input, const GroupBySpec& spec) {
  const std::vector<CellRef> probes = probe_columns_of(input.kinds());
  std::vector<Kind> kinds;
  for (const AggSpec& agg : spec.aggs) kinds.push_back(probe_program_kind(agg.input, probes).value());
  return kinds;
}

TEST(PartialGroupKeyHash, WordsOfNullsEmptyStringsAndIntegers) {
  // A fixed word pins the hash function itself. The comparisons between encodings and routes
  // further down would still agree if the function changed everywhere at once.
  EXPECT_EQ(hash_of_rows({testing::str_column({"abc"})}, 0), 0x0d82466f1a6ac85aULL);
  // Read with the integers below, the four rows are (null, null), ("", 0), (null, 0) and ("abc",
  // null). Rows 1 and 2 differ just in the string, so a difference in their hashes comes from ""
  // against null.
  const CellRef texts = testing::str_column({std::nullopt, "", std::nullopt, "abc"});
  const CellRef ints = testing::int_fixture(testing::Fixture::Builder, {std::nullopt, 0, 0, std::nullopt}, {});
  const BlockVector<uint64_t> hashes = hashes_of({texts, ints}, 4);
  EXPECT_EQ(hashes[0], 0u);  // every key null
  EXPECT_NE(hashes[1], hashes[2]);  // "" and null differ
  EXPECT_NE(hash_of_rows({ints}, 0), hash_of_rows({ints}, 1));  // Int 0 and null differ
  // With no key columns there is no lane count to read, so the rows argument sets the length, and
  // each row keeps the hash 0.
  EXPECT_EQ(hashes_of({}, 3), BlockVector<uint64_t>(3, 0));
  // The two zeros compare equal as doubles, yet the key hash must keep them apart.
  const CellRef floats = testing::float_rows_column({0.0, -0.0});
  EXPECT_NE(hash_of_rows({floats}, 0), hash_of_rows({floats}, 1));
  // The running hash of one Sym8 lane from 0, before the finish.
  for (const auto& [text, state] : std::vector<std::pair<std::string, uint64_t>>{{"", 0xdcbfa53e0acf1bbcULL},
                                                                                  {"a", 0xdc72af2a90c8b008ULL}}) {
    BlockVector<uint64_t> running(1, 0);
    // The state writes into the running vector rather than returning a hash, which is why the
    // result is read from running[0] after the fold.
    Sym8KeyHashState fold{false, {}, running, 0};
    fold_sym8_key_hash(fold, 0, pack_short_str(text).value());
    EXPECT_EQ(running[0], state) << text;
  }
}

TEST(PartialGroupKeyHash, EqualForTheSameStringsInEveryEncoding) {
  // No string is longer than eight bytes, so the same rows can also be held as Sym8 words. Nulls
  // and the empty string are mixed in because they are the easiest to confuse.
  const testing::Rows<std::string> pattern = {"ab", std::nullopt, "", "abcdefgh", "ab", "q", std::nullopt, "zz"};
  testing::Rows<std::string> rows;
  // 50 repeats of 8 rows give 400 rows, which the cuts of 150 and 250 below must add up to. As 150
  // is no multiple of 8, the second block starts inside the pattern, at its entry 6, a null.
  for (int repeat = 0; repeat < 50; ++repeat) rows.insert(rows.end(), pattern.begin(), pattern.end());
  // Holds each distinct non-null string of the pattern, since a column coded against this
  // dictionary can name nothing else.
  const CellRef dictionary = testing::str_column({"", "ab", "abcdefgh", "q", "zz"});
  const BlockVector<uint64_t> want = hashes_of({testing::str_column(rows)}, rows.size());
  for (const testing::Fixture fixture : {testing::Fixture::Views, testing::Fixture::StrDict, testing::Fixture::GlobalDict,
                                         testing::Fixture::Sym8, testing::Fixture::Sym8For}) {
    const CellRef column = testing::str_fixture(fixture, rows, {150, 250}, dictionary);
    EXPECT_EQ(hashes_of({column}, rows.size()), want) << testing::fixture_name(fixture);
    // The hash is taken a second way, through the readers, and must match the same expected words
    // as the direct column hash.
    EXPECT_EQ(hash_reader_rows(readers_of({column}), rows.size()), want) << testing::fixture_name(fixture);
  }
  // Sym8For frames of widths 0, 1, 13 and 64 against the same words as Views.
  std::mt19937_64 random(115);
  for (const uint32_t width : {0u, 1u, 13u, 64u}) {
    // At width 64 the offsets span the whole word, so a base above 0 could make base plus offset
    // wrap. The narrower frames start at the word for "kq" instead.
    const uint64_t base = width == 64 ? 0 : pack_short_str("kq").value();
    std::vector<uint64_t> offsets(300);
    std::vector<bool> valid(300);
    testing::Rows<std::string> texts;
    for (size_t lane = 0; lane < offsets.size(); ++lane) {
      // Keeps the low width bits: width 13 gives offsets from 0 to 8,191. Width 64 has its own
      // case because shifting a 64-bit value by 64 is undefined in C++.
      offsets[lane] = width == 0 ? 0 : random() & (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1);
      valid[lane] = random() % 6 != 0;
      // The expected text is decoded from base plus offset by the reference helper, so the packed
      // column and the plain strings describe the same rows without sharing an unpacking path.
      texts.push_back(valid[lane] ? std::optional(testing::reference_string(base + offsets[lane])) : std::nullopt);
    }
    const CellRef packed = testing::hand_packed(base, width, offsets, valid);
    EXPECT_EQ(hashes_of({packed}, offsets.size()), hashes_of({testing::str_column(texts)}, texts.size()))
        << "width " << width;
  }
  // A constant column hashes as the same string in every row.
  const CellRef constant = testing::str_fixture(testing::Fixture::StrConstant, {"q", "q", "q"}, {});
  EXPECT_EQ(hashes_of({constant}, 3), hashes_of({testing::str_column({"q", "q", "q"})}, 3));
}

TEST(PartialGroupKeyHash, ReaderRowsEqualTheColumnHash) {
  const GroupInput input = testing::mixed_input(5'000, 116);
  const BlockVector<uint64_t> want = hash_key_columns(input.columns, 5'000);
  const BlockVector<KeyColumnReader> readers = build_key_readers(input.columns);
  EXPECT_EQ(hash_reader_rows(readers, 5'000), want);
  // Rows copied into accumulators and encoded read back as the same keys.
  for (size_t column = 0; column < input.columns.size(); ++column) {
    KeyColumnAccumulator accumulator = new_key_accumulator(static_cast<uint8_t>(input.columns[column]->kind));
    // Rows go in one at a time and in order, so lane n of the rebuilt column must be row n of the
    // input. The hash comparison below is made row by row and depends on that.
    for (uint64_t row = 0; row < 5'000; ++row) push_key_row(accumulator, readers[column], row);
    const CellRef rebuilt = finish_key_column(std::move(accumulator));
    EXPECT_EQ(rebuilt->kind, input.columns[column]->kind);
    EXPECT_EQ(hashes_of({rebuilt}, 5'000), hashes_of({input.columns[column]}, 5'000)) << column;
  }
}

TEST(KeyColumnAccumulator, BlocksEncodingsKindsAndMasks) {
  // Besides the input column, a case holds what the rebuilt column must look like: its number of
  // blocks, and the encoding and null flag of its first block.
  struct Case {
    const char* name;
    CellRef column;
    uint64_t blocks;
    Encoding first;
    bool first_masked;
  };
  testing::Rows<int64_t> sequence, constant, dates;
  testing::Rows<std::string> shorts, longs;
  // 2,049 rows are one more than a full block of 2,048, so each of these columns ends in a second
  // block with a single lane.
  for (int64_t row = 0; row < 2'049; ++row) {
    sequence.push_back(row);
    // The one null is row 2,048, the lone lane of the second block. The first block therefore
    // holds nothing but sevens and must stay Constant without a mask.
    constant.push_back(row == 2'048 ? std::nullopt : std::optional<int64_t>(7));
    // The days cycle through 19,000, 19,001 and 19,002, which is neither constant nor a steady
    // step, so the block is expected to be Plain.
    dates.push_back(19'000 + row % 3);
    shorts.push_back("s" + std::to_string(row % 50));
    // One long string in row 5 is enough to move the whole first block from Sym8 to Views.
    longs.push_back(row == 5 ? "a string past eight bytes" : "s");
  }
  std::vector<Case> cases;
  cases.push_back({"sequence", testing::int_fixture(testing::Fixture::Builder, sequence, {}), 2, Encoding::Sequence, false});
  cases.push_back({"constant", testing::int_fixture(testing::Fixture::Builder, constant, {}), 2, Encoding::Constant, false});
  cases.push_back({"dates", testing::int_fixture(testing::Fixture::Builder, dates, {}, Kind::Date), 2, Encoding::Plain, false});
  cases.push_back({"sym8", testing::str_column(shorts), 2, Encoding::Sym8, false});
  cases.push_back({"views", testing::str_column(longs), 2, Encoding::Views, false});
  testing::Rows<int64_t> one_block(sequence.begin(), sequence.begin() + 2'048);
  // The values would be a sequence, but the null at row 9 breaks it: the block must fall back to
  // Plain and carry a mask. With exactly 2,048 rows there must be no empty second block.
  one_block[9] = std::nullopt;
  cases.push_back({"2,048 rows", testing::int_fixture(testing::Fixture::Builder, one_block, {}), 1, Encoding::Plain, true});
  for (Case& test : cases) {
    SCOPED_TRACE(test.name);
    const BlockVector<KeyColumnReader> readers = readers_of({test.column});
    KeyColumnAccumulator accumulator = new_key_accumulator(static_cast<uint8_t>(test.column->kind));
    for (uint64_t row = 0; row < test.column->lanes; ++row) push_key_row(accumulator, readers[0], row);
    const CellRef rebuilt = finish_key_column(std::move(accumulator));
    EXPECT_EQ(rebuilt->kind, test.column->kind);
    EXPECT_EQ(rebuilt->lanes, test.column->lanes);
    EXPECT_EQ(sorted_texts(rows_of({rebuilt})), sorted_texts(rows_of({test.column})));
    const BlockVector<CellRef> blocks = flatten_directory(rebuilt.get());
    ASSERT_EQ(blocks.size(), test.blocks);
    EXPECT_EQ(blocks[0]->encoding, test.first);
    EXPECT_EQ((blocks[0]->attrs & HAS_NULLS) != 0, test.first_masked);
    if (test.blocks == 2) {
      EXPECT_EQ(blocks[1]->lanes, 1u);
    }
    // The name is a char pointer, so it is wrapped in a string to compare the text rather than the
    // addresses.
    if (std::string(test.name) == "constant") {
      EXPECT_NE(blocks[1]->attrs & HAS_NULLS, 0);  // only the block with the null
    }
  }
  // An accumulator that never received a row must still finish into a column, with no lanes but
  // with the kind it was created for.
  const CellRef empty = finish_key_column(new_key_accumulator(static_cast<uint8_t>(Kind::Timestamp)));
  EXPECT_EQ(empty->lanes, 0u);
  EXPECT_EQ(empty->kind, Kind::Timestamp);
}

// A run of `rows` rows: Int key k of `spread` values, a second Float key, and inputs of every
// single-input kind the radix build takes.
GroupInput radix_input(uint64_t rows, int64_t spread, uint32_t seed) {
  // The generator is seeded by the caller and its output sequence is fixed by the C++ standard, so
  // a failing run repeats with the same rows.
  std::mt19937_64 random(seed);
  testing::Rows<int64_t> keys, values, dates;
  testing::Rows<double> floats;
  for (uint64_t row = 0; row < rows; ++row) {
    keys.push_back(random() % 97 == 0 ? std::nullopt : std::optional<int64_t>(random() % spread));
    // The subtraction is unsigned and wraps: a draw of 3 becomes 2^64 - 497, which converts to
    // -497. The values therefore run from -500 to 499.
    values.push_back(random() % 11 == 0 ? std::nullopt : std::optional<int64_t>(random() % 1'000 - 500));
    dates.push_back(19'000 + random() % 9);
    // NaN does not equal itself and 0.0 equals -0.0 under the == operator, so these values expose
    // a route that compares or hashes float keys differently from the serial one.
    const double choices[] = {0.0, -0.0, std::nan(""), 2.5, -1.0};
    floats.push_back(random() % 13 == 0 ? std::nullopt : std::optional<double>(choices[random() % 5]));
  }
  FloatBuilder builder = new_float_builder();
  for (const auto& value : floats) value ? push_float(builder, *value) : push_float_null(builder);
  return GroupInput{{"k", "v", "f", "d"},
                    {testing::int_fixture(testing::Fixture::For, keys, {}), testing::int_fixture(testing::Fixture::Builder, values, {}),
                     build_float_vector(std::move(builder)), testing::int_fixture(testing::Fixture::Dict, dates, {}, Kind::Date)}};
}

// First and Last depend on row order inside a group, so a route that scatters rows into partitions
// must keep their order to match. Column "f" is an aggregate input here even when it is also a
// key.
std::vector<AggSpec> radix_aggregates(const GroupInput& input) {
  std::vector<AggSpec> aggs;
  for (const auto& [tag, column] : std::vector<std::pair<AggTag, std::string>>{
           {AggTag::Sum, "v"}, {AggTag::Mean, "f"}, {AggTag::Count, "f"}, {AggTag::Min, "d"}, {AggTag::First, "v"},
           {AggTag::Last, "f"}, {AggTag::Std, "v"}, {AggTag::Median, "f"}, {AggTag::NUnique, "f"}, {AggTag::Max, "f"}}) {
    aggs.push_back(testing::agg_spec(input, testing::agg_expr(tag, column)));
  }
  return aggs;
}

TEST(GroupByRadix, EqualsTheSerialRouteWithStartRows) {
  // The size is set from the threshold that the route choice below tests, so the worker body takes
  // the radix route for the two-key list.
  const GroupInput input = radix_input(PARALLEL_ROW_THRESHOLD + 77, 500, 110);
  const AlignedLeaves leaves = aligned_leaf_lists(input.columns);
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{"k"}, {"k", "f"}, {"k", "f", "d"}}) {
    SCOPED_TRACE(keys.size());
    const GroupBySpec spec = testing::group_spec(input, keys, radix_aggregates(input));
    const std::vector<Kind> kinds = input_kinds_of(input, spec);
    QueryContext context;
    KernelResult<SerialGroups> radix = group_by_radix(leaves, spec.keys, spec.aggs, kinds, 1'000, context);
    ASSERT_TRUE(radix.ok());
    // Checked before the serial call, which is handed the same context and could move the counter.
    EXPECT_EQ(context.rows_out.load(), input.columns[0]->lanes);
    EXPECT_EQ(*std::min_element(radix->first_rows.begin(), radix->first_rows.end()), 1'000u);  // the run's start row
    KernelResult<SerialGroups> serial = group_by_serial_uncapped(leaves, spec.keys, spec.aggs, kinds, 1'000, context);
    ASSERT_TRUE(serial.ok());
    // Groups may come out in a different order on the two routes, so both sides are compared as
    // sorted texts. The base of 1,000 undoes the start row given to both calls.
    const std::vector<std::string> want = sorted_texts(serial_rows(input, spec, std::move(serial).value(), 1'000));
    EXPECT_EQ(sorted_texts(serial_rows(input, spec, std::move(radix).value(), 1'000)), want);
    // The rest runs for the two-key list alone; three keys would be refused by the route choice,
    // as the third check below shows.
    if (keys.size() != 2) continue;

    // Through the worker body: the whole-partition route, its key hashes those of its key columns.
    EXPECT_TRUE(takes_radix_route(PARALLEL_ROW_THRESHOLD, 2, spec.aggs, kinds));
    // Together with the check above, this fixes the limits: the exact threshold with two keys is
    // taken, while one row fewer, or a third key, is not.
    EXPECT_FALSE(takes_radix_route(PARALLEL_ROW_THRESHOLD - 1, 2, spec.aggs, kinds));
    EXPECT_FALSE(takes_radix_route(PARALLEL_ROW_THRESHOLD, 3, spec.aggs, kinds));
    Result<PartitionResult> worker =
        group_input_partition(GroupPartitionArgs{leaves, spec.keys, spec.aggs, &context, kinds, nullptr, 1, 0, false});
    ASSERT_TRUE(worker.ok());
    // The worker returns a variant, and std::get throws if it holds a row table instead. No row
    // layout was passed, so partial groups are expected.
    PartialGroups& partial = std::get<PartialGroups>(*worker);
    // The stored hash of each group must equal a fresh hash of its finished key columns. This
    // holds the hashes computed along the way to the shared key hash.
    EXPECT_EQ(partial.hashes, hash_key_columns(partial.key_columns, partial.groups));
    std::vector<CellRef> columns = partial.key_columns;
    for (CellRef& column : finish_acc_columns(std::move(partial.table), partial.groups, spec.aggs)) columns.push_back(column);
    EXPECT_EQ(sorted_texts(rows_of(columns)), want);
  }
}

TEST(GroupStringKeys, EqualsTheReferenceInFirstAppearanceOrder) {
  const GroupInput input = testing::mixed_input(6'000, 117);
  // The lists cover one string key, strings with other kinds, a float key alone and no key at all.
  // With the empty list the stored hashes must be zeros, as that is what hashing no columns
  // yields.
  for (const std::vector<std::string>& keys :
       std::vector<std::vector<std::string>>{{"s"}, {"t", "f"}, {"f"}, {"s", "b", "d"}, {}}) {
    SCOPED_TRACE(keys.size());
    const GroupBySpec spec = testing::group_spec(input, keys, testing::every_aggregate(input));
    const std::vector<Kind> kinds = input_kinds_of(input, spec);
    QueryContext context;
    Result<PartitionResult> worker = group_input_partition(
        GroupPartitionArgs{aligned_leaf_lists(input.columns), spec.keys, spec.aggs, &context, kinds, nullptr, 1, 0, true});
    ASSERT_TRUE(worker.ok());
    PartialGroups& partial = std::get<PartialGroups>(*worker);
    EXPECT_EQ(partial.hashes, hash_key_columns(partial.key_columns, partial.groups));
    std::vector<CellRef> columns = partial.key_columns;
    for (CellRef& column : finish_acc_columns(std::move(partial.table), partial.groups, spec.aggs)) columns.push_back(column);
    const std::vector<testing::GroupRow> got = rows_of(columns);
    const std::vector<testing::GroupRow> want = testing::reference_group_by(input, spec);
    ASSERT_EQ(got.size(), want.size());
    // Rows are compared by position and not sorted, so this also fails when the groups are right
    // but not numbered by first appearance.
    for (size_t row = 0; row < got.size(); ++row) ASSERT_EQ(testing::row_text(got[row]), testing::row_text(want[row])) << row;
  }
}

TEST(GroupStringKeys, IndexGrowthCancellationAndEmptyRuns) {
  // 3,072 groups fill the first index to its load limit, the 3,073rd doubles it; numbers stay.
  for (const uint64_t distinct : {3'072u, 3'073u, 10'000u}) {
    std::vector<std::optional<std::string>> texts;
    // 11 shares no factor with 3,072, 3,073 or 10,000, so the first half of the rows names every
    // key once in scattered order and the second half repeats them. The repeats must find their
    // old groups, also after the index has grown.
    for (uint64_t row = 0; row < 2 * distinct; ++row) texts.push_back("a key longer than twelve " + std::to_string((row * 11) % distinct));
    const GroupInput input{{"s"}, {testing::str_column(texts)}};
    const GroupBySpec spec = testing::group_spec(input, {"s"}, {testing::agg_spec(input, testing::agg_expr(AggTag::Count, "s"))});
    QueryContext context;
    KernelResult<PartialGroups> partial =
        group_string_keys(aligned_leaf_lists(input.columns), spec.keys, spec.aggs, std::vector<Kind>{Kind::Str}, context);
    ASSERT_TRUE(partial.ok());
    std::vector<CellRef> columns = partial->key_columns;
    for (CellRef& column : finish_acc_columns(std::move(partial->table), partial->groups, spec.aggs)) columns.push_back(column);
    const std::vector<testing::GroupRow> want = testing::reference_group_by(input, spec);
    ASSERT_EQ(rows_of(columns).size(), distinct);
    // The last group is the one whose insertion comes after the growth. With 3,073 keys it is
    // first seen at row 3,072, and its text ends in 3,072 * 11 % 3,073 = 3,062.
    EXPECT_EQ(testing::row_text(rows_of(columns)[distinct - 1]), testing::row_text(want[distinct - 1]));
    EXPECT_EQ(sorted_texts(rows_of(columns)), sorted_texts(want));
  }

  const GroupInput input = testing::mixed_input(3'000, 118);
  const GroupBySpec spec = testing::group_spec(input, {"s"}, {testing::agg_spec(input, testing::agg_expr(AggTag::Sum, "i"))});
  const std::vector<Kind> kinds = {Kind::Int};
  QueryContext cancelled;
  // The flag is set before any call, so each route below has to notice it by itself rather than be
  // interrupted midway.
  cancelled.cancel.store(1);
  KernelResult<PartialGroups> stopped = group_string_keys(aligned_leaf_lists(input.columns), spec.keys, spec.aggs, kinds, cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(EngineError(stopped.error()).to_string(), "query cancelled");
  // No block may count as done, which shows that the flag is read before the first block is
  // finished.
  EXPECT_EQ(cancelled.blocks_done.load(), 0u);
  // The radix build reads the flag between blocks, and between radix partitions when no block is left.
  const GroupBySpec radix = testing::group_spec(input, {"i"}, {testing::agg_spec(input, testing::agg_expr(AggTag::Sum, "i"))});
  EXPECT_FALSE(group_by_radix(aligned_leaf_lists(input.columns), radix.keys, radix.aggs, kinds, 0, cancelled).ok());
  EXPECT_FALSE(group_by_radix(AlignedLeaves(4), radix.keys, radix.aggs, kinds, 0, cancelled).ok());

  // Only empty blocks: no key columns at all, every block counted.
  GroupInput empty = input;
  for (CellRef& column : empty.columns) column = slice_column(column.get(), 0, 0);
  AlignedLeaves blocks(empty.columns.size());
  // Each column gets the same empty block twice, so the lists stay aligned and the block counter
  // must reach 2 although no row is read.
  for (size_t column = 0; column < blocks.size(); ++column) blocks[column] = {empty.columns[column], empty.columns[column]};
  QueryContext context;
  KernelResult<PartialGroups> none = group_string_keys(blocks, spec.keys, spec.aggs, kinds, context);
  ASSERT_TRUE(none.ok());
  // The key spec names one key, yet no column is made for it. Code that reads the result must
  // check for this before indexing the key columns.
  EXPECT_TRUE(none->key_columns.empty());
  EXPECT_EQ(none->groups, 0u);
  EXPECT_EQ(context.blocks_done.load(), 2u);
}

// The row-table route over one run: the layout for the keys and aggregates, the run's row table
// split into three buckets, and the buckets finished; the rows of every bucket.
std::vector<testing::GroupRow> row_table_rows(const GroupInput& input, const GroupBySpec& spec) {
  const std::vector<Kind> kinds = input_kinds_of(input, spec);
  std::vector<std::pair<KeyForm, Kind>> forms;
  const std::vector<CellRef> probes = probe_columns_of(input.kinds());
  for (const KeySpec& key : spec.keys) {
    const Kind kind = probe_program_kind(key.program, probes).value();
    // A string key takes the Text form and every other kind the Word form. The kind is stored
    // beside it, so the row layout still knows what the word stands for.
    forms.emplace_back(kind == Kind::Str ? KeyForm::Text : KeyForm::Word, kind);
  }
  const std::optional<AccRowLayout> layout = build_acc_row_layout(forms, spec.aggs, kinds);
  // The ASSERT macros return without a value and can't be used in a function that returns rows.
  // Hence a failure is recorded here and the next line leaves with an empty result.
  EXPECT_TRUE(layout.has_value());
  if (!layout) return {};
  QueryContext context;
  // The counter keeps running across calls, so its value is taken before the worker starts and
  // compared afterwards; an equal count means no call was made in between.
  const uint64_t string_reads = flatten_vector_strs_calls();
  Result<PartitionResult> worker = group_input_partition(
      GroupPartitionArgs{aligned_leaf_lists(input.columns), spec.keys, spec.aggs, &context, kinds, &*layout, 3, 0, true});
  EXPECT_TRUE(worker.ok());
  if (!worker.ok()) return {};
  EXPECT_EQ(flatten_vector_strs_calls(), string_reads);  // Str inputs read in place, counted without their bytes
  EXPECT_EQ(context.blocks_done.load(), aligned_leaf_lists(input.columns)[0].size());
  BlockVector<BucketedRowTable> tables;
  // Passing a layout makes the worker return a row table behind a unique_ptr. The table is moved
  // out into a list of one, the form in which the finishing step takes the tables of all workers.
  tables.push_back(std::move(*std::get<std::unique_ptr<BucketedRowTable>>(*worker)));
  EXPECT_EQ(tables[0].buckets.size(), 3u);
  std::optional<std::vector<BucketColumns>> buckets = finish_partitions_parallel(std::move(tables), 3, spec.aggs);
  EXPECT_TRUE(buckets.has_value());
  std::vector<testing::GroupRow> rows;
  if (!buckets) return rows;
  for (const BucketColumns& bucket : *buckets) {
    // A bucket that received no groups can have no columns, and there are no rows to read from it.
    if (bucket.empty()) continue;
    // Rows are appended bucket after bucket, so they are not in first-appearance order, and the
    // callers sort before comparing.
    for (testing::GroupRow& row : rows_of(bucket)) rows.push_back(std::move(row));
  }
  return rows;
}

TEST(GroupByRowTable, StrKeysWithEverySlotKindEqualTheReference) {
  const GroupInput input = testing::mixed_input(7'000, 111);
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{"t"}, {"s", "i", "f"}}) {
    SCOPED_TRACE(keys.size());
    const GroupBySpec spec = testing::group_spec(input, keys, testing::every_aggregate(input));
    EXPECT_EQ(sorted_texts(row_table_rows(input, spec)), sorted_texts(testing::reference_group_by(input, spec)));
  }
}

TEST(GroupByRowTable, IntegerBlockFormsAndNullDictionaryEntries) {
  // 1,500 rows in blocks of 700 and 800 by a Str key of 7 values: the integer input in each block
  // form the row table folds, and a GlobalDict column whose dictionary's entry 1 is null (rows
  // naming it count as null).
  constexpr uint64_t ROWS = 1'500;
  const std::vector<size_t> cuts = {700, 800};
  using Value = std::function<std::optional<int64_t>(int64_t)>;
  // Each function is shaped to fit its form. For 8 bits, row % 200 - 100 spans -100 to 99, so
  // offsets reach 199. For 16 bits, row * 37 peaks at 55,463, past 8 bits but within 16. The
  // alternating values near plus and minus 2^40 lie about 2^41 apart, beyond 32 bits.
  const std::vector<std::tuple<const char*, testing::Fixture, Value>> forms = {
      {"For width 0", testing::Fixture::For, [](int64_t) { return 42; }},
      {"For width 0, masked", testing::Fixture::For,
       [](int64_t row) { return row % 5 == 0 ? std::nullopt : std::optional<int64_t>(42); }},
      {"For 8-bit lanes, masked", testing::Fixture::For,
       [](int64_t row) { return row % 7 == 0 ? std::nullopt : std::optional<int64_t>(row % 200 - 100); }},
      {"For 16-bit lanes", testing::Fixture::For, [](int64_t row) { return row * 37 % 60'000 - 9; }},
      {"For offsets past 32 bits", testing::Fixture::For,
       [](int64_t row) { return row % 2 == 0 ? (int64_t{1} << 40) + row : -(int64_t{1} << 40) - row; }},
      {"Plain", testing::Fixture::Plain, [](int64_t row) { return row * 7919 % 1'001; }},
      {"Constant", testing::Fixture::Constant, [](int64_t) { return -7; }},
      {"Sequence", testing::Fixture::Sequence, [](int64_t row) { return 5 * row - 3'000; }},
      {"Delta", testing::Fixture::Delta, [](int64_t row) { return row * 3 - row % 5 * 7; }},
      {"Rle", testing::Fixture::Rle, [](int64_t row) { return row / 100; }},
      {"Dict, masked", testing::Fixture::Dict,
       [](int64_t row) { return row % 4 == 0 ? std::nullopt : std::optional<int64_t>(row % 9 * 1'000); }},
  };
  testing::Rows<std::string> keys, coded;
  std::map<std::string, int64_t> present;
  for (uint64_t row = 0; row < ROWS; ++row) {
    keys.push_back("key " + std::to_string(row * 13 % 7));
    coded.push_back(row % 3 == 1 ? std::nullopt : std::optional<std::string>(row % 3 == 0 ? "p" : "q"));
    // Adds 1 for a row whose coded string is present and 0 for a null. A key gets its entry either
    // way, so the map's size is also the expected number of groups, 7.
    present[*keys.back()] += row % 3 != 1;
  }
  // The null sits between the two strings, so "q" has code 2: a route that skipped the null entry
  // when numbering would read the wrong string.
  const CellRef dictionary = testing::str_column({"p", std::nullopt, "q"});
  for (const auto& [name, fixture, value] : forms) {
    SCOPED_TRACE(name);
    testing::Rows<int64_t> xs;
    for (uint64_t row = 0; row < ROWS; ++row) xs.push_back(value(static_cast<int64_t>(row)));
    const GroupInput input{{"k", "x", "g"},
                           {testing::str_fixture(testing::Fixture::Views, keys, cuts), testing::int_fixture(fixture, xs, cuts),
                            testing::str_fixture(testing::Fixture::GlobalDict, coded, cuts, dictionary)}};
    std::vector<AggSpec> aggs;
    for (const AggTag tag : {AggTag::Count, AggTag::Sum, AggTag::Mean, AggTag::Min, AggTag::Max, AggTag::First,
                             AggTag::Last, AggTag::Std}) {
      aggs.push_back(testing::agg_spec(input, testing::agg_expr(tag, "x")));
    }
    // Must stay the last aggregate, because the check at the end reads this count from the back of
    // each row.
    aggs.push_back(testing::agg_spec(input, testing::agg_expr(AggTag::Count, "g")));
    const GroupBySpec spec = testing::group_spec(input, {"k"}, std::move(aggs));
    ASSERT_TRUE(input.columns[1]) << "the fixture's encoder declined";
    const std::vector<testing::GroupRow> rows = row_table_rows(input, spec);
    EXPECT_EQ(sorted_texts(rows), sorted_texts(testing::reference_group_by(input, spec)));
    ASSERT_EQ(rows.size(), present.size());
    for (const testing::GroupRow& row : rows) {
      ASSERT_TRUE(row[0].has_value() && row.back().has_value());
      const std::string key(row[0]->as_str());
      // Compares with the counts tallied by hand above, which use neither the engine nor the
      // reference group-by.
      EXPECT_EQ(row.back()->as_int(), present[key]) << key;
    }
  }
}

// The fused Sym8For key-hash loop equals the per-lane fold at every width, with and without a mask.
TEST(PartialGroupKeyHash, FusedSym8ForLoopEqualsThePerLaneFoldAtEveryWidth) {
  std::mt19937_64 random(103);
  for (uint32_t width = 1; width <= 64; ++width) {
    // The counts cover a single lane, one that is no multiple of 8, 16 or 32 and so leaves a
    // remainder, and a full block.
    for (const uint64_t lanes : {1u, 33u, 2'048u}) {
      // Counts 1 and 33 are odd and so masked at even widths, while 2,048 is masked at odd widths.
      // Every width thus runs both with and without a mask.
      const bool masked = (width + lanes) % 2 == 1;
      const uint64_t base = width == 64 ? 0 : pack_short_str("ab").value();
      std::vector<uint64_t> offsets(lanes);
      std::vector<bool> valid;
      for (uint64_t& offset : offsets) offset = random() & (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1);
      if (masked) {
        for (uint64_t lane = 0; lane < lanes; ++lane) valid.push_back(random() % 4 != 0);
      }
      const CellRef cell = testing::hand_packed(base, width, offsets, valid);
      // All bits set means every lane is valid, so the state has a full mask to point at even when
      // the cell has none.
      BlockVector<uint8_t> mask(MASK_BYTES, 0xFF);
      if (masked) std::memcpy(mask.data(), cell_mask(cell.get()), MASK_BYTES);
      // The folds start at slot 5, so the five slots before it should keep their 3. Starting from
      // 3 rather than 0 also checks that a fold continues a running hash, as it must for a second
      // key column.
      BlockVector<uint64_t> fused(lanes + 5, 3), plain(lanes + 5, 3);
      Sym8KeyHashState fused_state{masked, mask, fused, 5};
      Sym8KeyHashState plain_state{masked, mask, plain, 5};
      uint64_t lane_counter = 0;
      const Sym8ForFrame frame = read_sym8for_frame(cell.get());
      // The step takes the lane counter by reference and moves it on as values are unpacked, so it
      // must start at 0 and end at the lane count.
      Sym8KeyHashStep step{fused_state, lane_counter, frame.base};
      unpack_bits_into_sym8_key_hash(frame.packed, frame.width, lanes, step);
      EXPECT_EQ(lane_counter, lanes);
      // The comparison side folds the original offsets instead of unpacking the cell, so an error
      // in the bit unpacking shows up as well as one in the hash.
      for (uint64_t lane = 0; lane < lanes; ++lane) fold_sym8_key_hash(plain_state, lane, base + offsets[lane]);
      ASSERT_EQ(fused, plain) << "width " << width << ", lanes " << lanes;
    }
  }
}

}  // namespace
}  // namespace tarvik
