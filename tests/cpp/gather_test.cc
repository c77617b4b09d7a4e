// The gather of join output: row references picked out of flattened sources into 2048-lane blocks,
// block-aligned slices, the choice of source per column, the interning of strings, the parallel
// integer flattening and the parallel gather over whole outputs, checked against the naive take.
#include "kernels/gather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block_mask.h"
#include "column_fixtures.h"
#include "decode_words.h"
#include "encode.h"
#include "encode_scalar.h"
#include "kernel_columns.h"
#include "runtime.h"
#include "stop_message.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::Rows;
using testing::WorkersFor;

// Two cells are the same when kind, encoding, attributes, lanes, payload and inline words agree;
// children and dictionaries are compared by content, since interning builds a new dictionary for
// every run.
void expect_same_cells(const Cell* expected, const Cell* actual, const std::string& where) {
  // ASSERT_EQ returns from this call alone, so after a mismatch in one child the loop over the
  // siblings still runs and the caller goes on; the where text is what tells several reported
  // mismatches apart.
  ASSERT_EQ(expected->kind, actual->kind) << where;
  ASSERT_EQ(expected->encoding, actual->encoding) << where;
  ASSERT_EQ(expected->attrs, actual->attrs) << where;
  ASSERT_EQ(expected->lanes, actual->lanes) << where;
  // For a directory the children carry the content, so the function recurses into them and returns
  // before the payload and inline word checks. A different split into blocks fails on the child
  // count even when the rows would read the same.
  if (expected->encoding == Encoding::Directory) {
    const auto left = directory_children(expected);
    const auto right = directory_children(actual);
    ASSERT_EQ(left.size(), right.size()) << where;
    for (size_t child = 0; child < left.size(); ++child) {
      expect_same_cells(left[child], right[child], where + " child " + std::to_string(child));
    }
    return;
  }
  // The lengths are checked first because memcmp then reads expected->payload_len bytes from both
  // sides. A zero length skips memcmp, so the payload pointers are not touched for cells that have
  // no payload.
  ASSERT_EQ(expected->payload_len, actual->payload_len) << where;
  if (expected->payload_len != 0) {
    ASSERT_EQ(std::memcmp(expected->payload, actual->payload, expected->payload_len), 0) << where;
  }
  // For the two dictionary encodings word 0 is left out and the child cell is compared instead:
  // two runs that intern the same strings hold dictionaries at different addresses. The remaining
  // words still have to match exactly.
  const bool has_child = expected->encoding == Encoding::Dict || expected->encoding == Encoding::GlobalDict;
  for (size_t word = has_child ? 1 : 0; word < 4; ++word) {
    ASSERT_EQ(expected->inline_words[word], actual->inline_words[word]) << where << " word " << word;
  }
  if (has_child) expect_same_cells(inline_child(expected), inline_child(actual), where + " dictionary");
}

// --- Source columns of every kind ---------------------------------------------------------------------

std::string short_word_text(uint64_t value) {
  // The result is one of 37 words, "w0" to "w36", so two or three bytes long.
  std::string text = "w";
  return text += std::to_string(value % 37);
}
std::string long_of(uint64_t value) {
  // The fixed part has 23 bytes and the number adds one or two, so these strings are 24 or 25
  // bytes long, and there are at most 53 different ones.
  std::string text = "a longer string number ";
  return text += std::to_string(value % 53);
}

struct SourceCase {
  std::string name;
  CellRef column;
};

// Columns of `rows` rows in the encodings that lead to each source variant.
std::vector<SourceCase> source_cases(uint64_t rows) {
  // A fixed seed makes the columns the same on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // Rows holds optional values: an entry that the loop below does not assign stays empty and
  // stands for a null row. That is why the loop only writes under !null and has no branch for
  // nulls.
  Rows<int64_t> narrow(rows), wide(rows), dates(rows);
  Rows<double> floats(rows);
  Rows<bool> bools(rows);
  Rows<std::string> short_strs(rows), long_strs(rows), long_full(rows), dict_strs(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    // One draw feeds all columns of the row, so the nulls fall on the same rows in each nullable
    // column. The dates and long_full are assigned without the null test and therefore have no
    // nulls.
    const uint64_t value = random();
    const bool null = value % 7 == 0;
    // The values lie between -1000 and 3999, a span that fits 32-bit offsets, while the next line
    // takes the full 64-bit draw so that the wide column spans far more than 2^32.
    if (!null) narrow[row] = -1000 + static_cast<int64_t>(value % 5000);
    if (!null) wide[row] = static_cast<int64_t>(value);
    dates[row] = static_cast<int64_t>(value % 20000);
    if (!null) floats[row] = static_cast<double>(value % 1000) / 8.0;
    if (!null) bools[row] = value % 3 == 0;
    if (!null) short_strs[row] = short_word_text(value);
    if (!null) long_strs[row] = long_of(value);
    long_full[row] = long_of(value);
    // The inner remainder limits the words to "w0" to "w10", exactly the eleven entries of the
    // dictionary given to the global dictionary fixture below. A word outside that list would have
    // no code there.
    if (!null) dict_strs[row] = short_word_text(value % 11);
  }
  // Block lengths that are not multiples of 2048 put the source blocks out of step with the output
  // blocks, so a gather that mixes up the two numberings gives wrong rows.
  const std::vector<size_t> cuts = {1000, 2048, 700};
  std::vector<SourceCase> cases;
  cases.push_back({"int narrow", testing::int_fixture(Fixture::Plain, narrow, cuts)});
  cases.push_back({"int wide", testing::int_fixture(Fixture::Builder, wide, {})});
  cases.push_back({"date for", testing::int_fixture(Fixture::For, dates, {}, Kind::Date)});
  cases.push_back({"float", testing::float_rows_column(floats)});
  cases.push_back({"bool", testing::bool_rows_column(bools)});
  cases.push_back({"sym8", testing::str_fixture(Fixture::Sym8, short_strs, cuts)});
  cases.push_back({"views with nulls", testing::str_fixture(Fixture::Views, long_strs, cuts)});
  // This column has no nulls and at most 53 different strings in its rows, which is what makes the
  // source preparation intern it; the case before it holds nulls and stays as views.
  cases.push_back({"views interned", testing::str_fixture(Fixture::Views, long_full, cuts)});
  cases.push_back({"block dicts", testing::str_fixture(Fixture::StrDict, dict_strs, cuts)});
  {
    CellRef dictionary = testing::str_column({"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10"});
    // The dictionary is built first and handed to the fixture, so that the blocks of this column
    // refer to one common dictionary instead of having one each.
    cases.push_back({"global dict", testing::str_fixture(Fixture::GlobalDict, dict_strs, cuts, dictionary)});
  }
  return cases;
}

// Random join references: left ids anywhere in the left rows, right entries absent one time in five
// (with a row word that would be out of range if it were read).
struct JoinRefs {
  // The vectors run in parallel, one entry per output row. The right side is kept twice: as the
  // references the kernel gets, and as plain rows with an absent flag for the naive take.
  std::vector<uint64_t> left;
  std::vector<OptRowId> right;
  std::vector<uint64_t> right_rows;  // the present row, 0 for absent entries
  std::vector<bool> absent;
};

// Both row counts must be above zero, since they are used as divisors. The same arguments give the
// same references, because the generator is seeded here and draws three numbers for each row
// whether or not the entry is absent.
JoinRefs random_refs(uint64_t n, uint64_t left_rows, uint64_t right_rows, uint64_t seed) {
  std::mt19937_64 random(seed);
  JoinRefs refs;
  for (uint64_t row = 0; row < n; ++row) {
    refs.left.push_back(random() % left_rows);
    const bool absent = random() % 5 == 0;
    const uint64_t right_row = random() % right_rows;
    // The absent entry has the tag 0x100, not 0: its low byte is zero although the word is not, so
    // a presence test that merely asks for a nonzero tag would take it as present and read row
    // right_rows + 5, past the source.
    refs.right.push_back(absent ? OptRowId{0x100, right_rows + 5} : OptRowId{1, right_row});
    // The naive take gets row 0 for an absent entry, a row that exists, and the absent flag tells
    // it to expect a null there.
    refs.right_rows.push_back(absent ? 0 : right_row);
    refs.absent.push_back(absent);
  }
  return refs;
}

BlockVector<CellRef> gather_all(const std::vector<GatherColumnSpec>& specs, const JoinRefs& refs, uint64_t workers) {
  KernelResult<BlockVector<CellRef>> result = gather_columns_parallel(specs, refs.left, refs.right, workers);
  // EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value. On an
  // error the function returns an empty vector, and the caller's size check then ends the test
  // before any column is indexed.
  EXPECT_TRUE(result.ok());
  return result.ok() ? std::move(result).value() : BlockVector<CellRef>();
}

// Every kind on both sides, against the naive take, with 1 and 16 workers giving the same cells.
TEST(GatherColumnsParallel, MatchesTheNaiveTakeOnEverySourceAndWorkerCount) {
  constexpr uint64_t SOURCE_ROWS = 5000;
  constexpr uint64_t OUTPUT_ROWS = 200'000;
  const std::vector<SourceCase> cases = source_cases(SOURCE_ROWS);
  std::vector<GatherColumnSpec> specs;
  for (const SourceCase& source : cases) {
    // Each source goes in twice, left then right, so spec number column belongs to cases[column /
    // 2] and an even number means the left side. The loop below relies on this order.
    specs.push_back({GatherSide::Left, source.column});
    specs.push_back({GatherSide::Right, source.column});
  }
  const JoinRefs refs = random_refs(OUTPUT_ROWS, SOURCE_ROWS, SOURCE_ROWS, 11);
  const BlockVector<CellRef> one = gather_all(specs, refs, 1);
  const BlockVector<CellRef> many = gather_all(specs, refs, 16);
  // The sizes must hold before the loop, which indexes both outputs by spec number.
  ASSERT_EQ(one.size(), specs.size());
  ASSERT_EQ(many.size(), specs.size());
  for (size_t column = 0; column < specs.size(); ++column) {
    const std::string name = cases[column / 2].name + (column % 2 == 0 ? " left" : " right");
    const Cell* out = one[column].get();
    ASSERT_EQ(out->encoding, Encoding::Directory) << name;
    // 200,000 rows are 97 full blocks of 2048, which is 198,656 rows, and a last block of 1344,
    // hence 98 children of which the first 97 are full.
    EXPECT_EQ(directory_children(out).size(), 98u) << name;
    for (const Cell* child : directory_children(out).first(97)) EXPECT_EQ(child->lanes, BLOCK_LANES) << name;
    if (column % 2 == 0) {
      testing::expect_taken_rows(specs[column].column.get(), refs.left, out, name);
    } else {
      testing::expect_taken_rows(specs[column].column.get(), refs.right_rows, out, name, refs.absent);
    }
    // The naive take judges the output of one worker; the output of 16 workers is then held
    // against that one cell by cell, which also catches a different encoding or block layout that
    // would read back as the same rows.
    expect_same_cells(out, many[column].get(), name);
  }
}

TEST(GatherColumnsParallel, OutputLayoutFollowsTheRowCount) {
  const CellRef column = testing::int_fixture(Fixture::Builder, Rows<int64_t>{5, 9, std::nullopt, 12}, {});
  // The row counts sit at the edges of the layout: 2048 rows fit one block and come out as a bare
  // cell, marked by 0 children; 2049 need a directory of two; 131,073 is 64 * 2048 + 1 and needs
  // 65.
  for (const auto& [rows, children] : std::vector<std::pair<uint64_t, size_t>>{{2048, 0}, {2049, 2}, {131'073, 65}}) {
    std::vector<uint64_t> left(rows);
    // The ids run 0, 3, 2, 1 and repeat, so one row in four hits the null of the source, and the
    // ids do not form the identity.
    for (uint64_t row = 0; row < rows; ++row) left[row] = (row * 7) % 4;
    const std::vector<GatherColumnSpec> specs = {{GatherSide::Left, column}};
    KernelResult<BlockVector<CellRef>> out = gather_columns_parallel(specs, left, {}, 4);
    ASSERT_TRUE(out.ok());
    const Cell* cell = out.value()[0].get();
    EXPECT_EQ(cell->lanes, rows);
    if (children == 0) {
      EXPECT_NE(cell->encoding, Encoding::Directory);
    } else {
      ASSERT_EQ(cell->encoding, Encoding::Directory);
      EXPECT_EQ(directory_children(cell).size(), children);
      // The last child holds the remainder: 2049 - 1 * 2048 and 131,073 - 64 * 2048 both leave one
      // lane.
      EXPECT_EQ(directory_children(cell).back()->lanes, rows - (children - 1) * BLOCK_LANES);
      // The directory itself must carry the null flag, not just its children.
      EXPECT_NE(cell->attrs & HAS_NULLS, 0);
    }
    testing::expect_taken_rows(column.get(), left, cell, "rows " + std::to_string(rows));
  }
}

TEST(GatherColumnsParallel, IdentityLeftIdsShareTheLeftColumns) {
  const CellRef left_column = testing::int_fixture(Fixture::Builder, Rows<int64_t>{1, 2, 3, std::nullopt}, {});
  const CellRef right_column = testing::str_column({"x", "y"});
  const std::vector<uint64_t> left = {0, 1, 2, 3};
  // The second entry is absent and names row 99 of a two-row column, so the right column can only
  // be gathered if the row word is ignored.
  const std::vector<OptRowId> right = {{1, 1}, {0, 99}, {1, 0}, {1, 1}};
  const std::vector<GatherColumnSpec> specs = {{GatherSide::Right, right_column}, {GatherSide::Left, left_column}};
  // The count is read after specs has taken its own reference, so the one added afterwards belongs
  // to the output.
  const uint32_t before = left_column->refcount.load();
  KernelResult<BlockVector<CellRef>> out = gather_columns_parallel(specs, left, right, 8);
  ASSERT_TRUE(out.ok());
  // Left ids 0 to n - 1 over a left column of exactly n lanes would copy the column unchanged, so
  // the output is the same cell with one more reference. The right column listed before it is
  // still gathered.
  EXPECT_EQ(out.value()[1].get(), left_column.get());
  EXPECT_EQ(left_column->refcount.load(), before + 1);
  testing::expect_taken_rows(right_column.get(), std::vector<uint64_t>{1, 0, 0, 1}, out.value()[0].get(), "right",
                             {false, true, false, false});

  // One left column of n + 1 lanes sends every column down the full path.
  const CellRef longer = testing::int_fixture(Fixture::Builder, Rows<int64_t>{1, 2, 3, 4, 5}, {});
  // There are four output rows, and longer has five lanes, so the ids cover just a part of it. The
  // first column alone would qualify for sharing, but the test expects a newly built cell for it
  // as well.
  const std::vector<GatherColumnSpec> mixed = {{GatherSide::Left, left_column}, {GatherSide::Left, longer}};
  KernelResult<BlockVector<CellRef>> full = gather_columns_parallel(mixed, left, {}, 8);
  ASSERT_TRUE(full.ok());
  EXPECT_NE(full.value()[0].get(), left_column.get());
  testing::expect_taken_rows(left_column.get(), left, full.value()[0].get(), "full path");
  testing::expect_taken_rows(longer.get(), left, full.value()[1].get(), "longer");
}

TEST(GatherColumnsParallel, ErrorsAndEmptyOutput) {
  constexpr uint64_t ROWS = 70'000;  // two ranges: the bad reference sits in the last one
  // The entries start out empty and the loop fills all of them, so the column has no nulls and
  // each value equals its row number.
  Rows<int64_t> values(ROWS);
  for (uint64_t row = 0; row < ROWS; ++row) values[row] = static_cast<int64_t>(row);
  const CellRef column = testing::int_fixture(Fixture::Plain, values, {});
  const CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  std::vector<uint64_t> left(ROWS);
  std::vector<OptRowId> right(ROWS);
  for (uint64_t row = 0; row < ROWS; ++row) {
    // The ids run backwards so that the left side is not the identity and the rows really have to
    // be gathered.
    left[row] = ROWS - 1 - row;
    right[row] = OptRowId{1, row};
  }
  std::vector<uint64_t> bad_left = left;
  // ROWS is the first id past the column, and it stands in the last entry, so it is found only if
  // the check covers all ranges and an error from the last range reaches the caller.
  bad_left.back() = ROWS;
  std::vector<OptRowId> bad_right = right;
  bad_right.back() = OptRowId{1, ROWS};

  const std::vector<GatherColumnSpec> left_only = {{GatherSide::Left, column}};
  const std::vector<GatherColumnSpec> right_only = {{GatherSide::Right, column}};
  const std::vector<GatherColumnSpec> with_table = {{GatherSide::Left, column}, {GatherSide::Right, table}};
  // The error has to be the same for one worker and for four, in whatever order the ranges are
  // done.
  for (const uint64_t workers : {1, 4}) {
    EXPECT_EQ(gather_columns_parallel(left_only, bad_left, {}, workers).error(), KernelError::shape());
    EXPECT_EQ(gather_columns_parallel(right_only, {}, bad_right, workers).error(), KernelError::shape());
    // The references are good here, so the error comes from the kind of the second column,
    // although the first one could be gathered.
    EXPECT_EQ(gather_columns_parallel(with_table, left, right, workers).error(), KernelError::type());
  }

  // No output row: an empty Plain cell per column, even for a Table column.
  KernelResult<BlockVector<CellRef>> empty = gather_columns_parallel(with_table, {}, {}, 4);
  // The same specs that give a type error with rows succeed without any, so the empty output is
  // decided before the table column is turned down.
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty.value().size(), 2u);
  EXPECT_EQ(empty.value()[0]->kind, Kind::Int);
  EXPECT_EQ(empty.value()[1]->kind, Kind::Table);
  for (const CellRef& cell : empty.value()) {
    EXPECT_EQ(cell->encoding, Encoding::Plain);
    EXPECT_EQ(cell->lanes, 0u);
  }

  // An absent right entry passes the check whatever its row word holds.
  const std::vector<OptRowId> absent = {{0, ROWS * 3}, {1, 2}};
  // The first entry is absent and names row 210,000 of a column with 70,000 rows; the second names
  // row 2. The call must succeed and give a null followed by the value 2.
  KernelResult<BlockVector<CellRef>> out = gather_columns_parallel(right_only, {}, absent, 4);
  ASSERT_TRUE(out.ok());
  testing::expect_taken_rows(column.get(), std::vector<uint64_t>{0, 2}, out.value()[0].get(), "absent", {true, false});
}

TEST(GatherColumnsParallel, LeftJoinWithoutMatchesGivesAllNullRightColumns) {
  const CellRef strs = testing::str_column({"alpha", "beta"});
  // The builder is moved into the build call, so the lambda keeps it from being used afterwards
  // and lets the finished column be const.
  const CellRef floats = [] {
    FloatBuilder builder = new_float_builder();
    push_float(builder, 1.5);
    return build_float_vector(std::move(builder));
  }();
  const std::vector<uint64_t> left(3000, 0);
  // The absent entries name row 0, which exists in both columns, so a gather that ignored the tag
  // would give values instead of nulls.
  const std::vector<OptRowId> right(3000, OptRowId{0, 0});
  const std::vector<GatherColumnSpec> specs = {{GatherSide::Right, strs}, {GatherSide::Right, floats}};
  KernelResult<BlockVector<CellRef>> out = gather_columns_parallel(specs, left, right, 2);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()[0]->kind, Kind::Str);
  EXPECT_EQ(out.value()[1]->kind, Kind::Float);
  for (const CellRef& cell : out.value()) {
    EXPECT_EQ(cell->lanes, 3000u);
    // Just the flattening that suits the kind is run; the other result stays empty. Both are named
    // variables because the validity reference below points into one of them.
    const FlatFloats flat_floats = cell->kind == Kind::Float ? flatten_vector_floats(cell.get()) : FlatFloats{};
    const FlatStrs flat_strs = cell->kind == Kind::Str ? flatten_vector_strs(cell.get()) : FlatStrs{};
    const auto& validity = cell->kind == Kind::Float ? flat_floats.validity : flat_strs.validity;
    // The flattened validity holds one byte per row, 0 for a null, so 3000 zeros mean that no row
    // got a value from the source.
    EXPECT_EQ(std::count(validity.begin(), validity.end(), 0), 3000);
  }
}

// --- One column by references ---------------------------------------------------------------------------

TEST(GatherColumnByRefs, ChunksAndEncodings) {
  GatherInts ints{{7, 7, 7, 3}, {1, 1, 1, 1}, true, Kind::Date};
  // No references give no chunks at all, not one chunk of zero lanes.
  EXPECT_TRUE(gather_column_by_refs(ints, RowRefs::of_plain({})).empty());

  // 2049 references: 2048 + 1 lanes; a chunk of one value is a Constant with statistics, as a Date.
  const std::vector<uint64_t> sevens(2049, 1);
  // Row 1 holds a 7, so all 2049 lanes are equal, although the source also has a 3 in its last
  // row: the encoding follows the gathered lanes, not the source.
  BlockVector<CellRef> chunks = gather_column_by_refs(ints, RowRefs::of_plain(sevens));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]->lanes, 2048u);
  EXPECT_EQ(chunks[1]->lanes, 1u);
  for (const CellRef& chunk : chunks) {
    EXPECT_EQ(chunk->encoding, Encoding::Constant);
    EXPECT_EQ(chunk->kind, Kind::Date);
    // The attributes are compared as a whole, so a null flag or any other extra bit on the
    // constant fails too.
    EXPECT_EQ(chunk->attrs, SORTED | HAS_STATS);
    EXPECT_EQ(static_cast<int64_t>(chunk->inline_words[0]), 7);
  }

  // Offsets from base -5: a null-free chunk is a For cell, a chunk with a null is built from the
  // widened values under a mask.
  GatherOffsetInts offsets{{0, 10, 0}, {1, 1, 0}, -5, false, Kind::Int};
  // Rows 0 and 1 are valid while the source as a whole is not, so the choice of the For cell rests
  // on the nulls in the chunk. The values come back as -5 + 0 = -5 and -5 + 10 = 5.
  BlockVector<CellRef> for_chunk = gather_column_by_refs(offsets, RowRefs::of_plain(std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(for_chunk[0]->encoding, Encoding::For);
  EXPECT_EQ(flatten_vector_ints(for_chunk[0].get()).values, (BlockVector<int64_t>{-5, 5}));
  // The null row 2 is placed between two valid ones, so the lanes are 5, null and -5. The value
  // under the null is left out of the checks below.
  BlockVector<CellRef> masked = gather_column_by_refs(offsets, RowRefs::of_plain(std::vector<uint64_t>{1, 2, 0}));
  EXPECT_NE(masked[0]->attrs & HAS_NULLS, 0);
  const FlatInts widened = flatten_vector_ints(masked[0].get());
  EXPECT_EQ(widened.validity, (BlockVector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(widened.values[0], 5);
  EXPECT_EQ(widened.values[2], -5);

  // Offsets read through references come out exactly as the encoder makes them from the lanes and
  // mask read one by one: absent entries (one naming a row past the source) and null rows under a
  // mask, the frame starting at the smallest valid value (7, not a null lane's 0); a null-free
  // chunk sorted only when its lanes never decrease.
  GatherOffsetInts spread{{40, 7, 0, 19, 7}, {1, 1, 0, 1, 1}, 100, false, Kind::Date};
  // The helper reads the references one by one, hands the lanes and mask to the encoder, and
  // demands that the gather gives the same cell, attributes and statistics words included. It
  // expects one chunk, so refs must hold between 1 and 2048 entries.
  const auto expect_as_encoded = [&](const RowRefs& refs, const std::string& where) {
    std::vector<uint32_t> lanes;
    std::vector<bool> valid;
    for (uint64_t i = 0; i < refs.count(); ++i) {
      bool present = true;
      uint64_t row = 0;
      switch (refs.mode) {
        case RowRefMode::Plain: row = refs.plain[i]; break;
        case RowRefMode::Optional: present = refs.optional[i].present(), row = refs.optional[i].row; break;
        case RowRefMode::Compact: present = refs.compact[i] != GATHER_ABSENT_ROW, row = refs.compact[i]; break;
      }
      // The presence is tested before the row is used, since an absent entry may name a row that
      // spread does not have, such as 9 here or the compact marker. The lane then gets 0 and a
      // clear validity.
      lanes.push_back(present ? spread.offsets[row] : 0);
      valid.push_back(present && spread.validity[row] == 1);
    }
    const bool all_valid = std::find(valid.begin(), valid.end(), false) == valid.end();
    // The mask bytes are kept in a named vector because BlockMask is given a span of them, which
    // must stay valid until the encoder has returned.
    const std::vector<uint8_t> mask = testing::mask_of(valid);
    CellRef expected = encode_for_from_u32(Kind::Date, 100, lanes,
                                           all_valid ? BlockMask() : BlockMask(std::span<const uint8_t>(mask)));
    // Both sides use the base 100, so a lane offset of 7 stands for the value 107 in the expected
    // cell and in the gathered one.
    const BlockVector<CellRef> got = gather_column_by_refs(spread, refs);
    ASSERT_EQ(got.size(), 1u) << where;
    expect_same_cells(expected.get(), got[0].get(), where);
  };
  // The entries read the offsets 19, absent, null, 7, 40, absent, 7, 19, 7. The smallest valid one
  // is 7, while absent and null lanes hold 0 and must not pull the minimum down.
  const std::vector<OptRowId> holes = {{1, 3}, {0, 0}, {1, 2}, {1, 1}, {1, 0}, {0x100, 9}, {1, 4}, {1, 3}, {1, 1}};
  expect_as_encoded(RowRefs::of_optional(holes), "absent entries and a null row");
  // This is the same series of rows as in holes, with the marker in place of the absent entries,
  // so both modes are held to the same lanes and mask.
  const std::vector<uint32_t> compact_holes = {3, GATHER_ABSENT_ROW, 2, 1, 0, GATHER_ABSENT_ROW, 4, 3, 1};
  expect_as_encoded(RowRefs::of_compact(compact_holes), "compact absent entries and a null row");
  // Row 5 is the first one past the five rows and is not the marker, so it must stop the gather
  // rather than turn into a null.
  EXPECT_EQ(stop_message([&] { gather_column_by_refs(spread, RowRefs::of_compact(std::vector<uint32_t>{1, 5})); }),
            "index out of bounds: the len is 5 but the index is 5");
  // Through the offsets 40, 7, 0, 19, 7 these rows read 7, 7, 19, 19, 40, so equal neighbours
  // still count as sorted. The next list reads 40, 19, 7, and the third one 19, null, 40.
  const std::vector<uint64_t> rising = {1, 4, 3, 3, 0};
  const std::vector<uint64_t> falling = {0, 3, 1};
  const std::vector<uint64_t> with_null = {3, 2, 0};
  expect_as_encoded(RowRefs::of_plain(rising), "rising");
  expect_as_encoded(RowRefs::of_plain(falling), "falling");
  expect_as_encoded(RowRefs::of_plain(with_null), "a null row");
  EXPECT_NE(gather_column_by_refs(spread, RowRefs::of_plain(rising))[0]->attrs & SORTED, 0);
  EXPECT_EQ(gather_column_by_refs(spread, RowRefs::of_plain(falling))[0]->attrs & SORTED, 0);
  // This source has no nulls at all, unlike spread, and the sorted flag must come out right here
  // too: rows 1, 2, 0 read 7, 19, 40, while rows 1, 0, 2 read 7, 40, 19.
  GatherOffsetInts dense{{40, 7, 19}, {1, 1, 1}, 100, true, Kind::Date};
  EXPECT_NE(gather_column_by_refs(dense, RowRefs::of_plain(std::vector<uint64_t>{1, 2, 0}))[0]->attrs & SORTED, 0);
  EXPECT_EQ(gather_column_by_refs(dense, RowRefs::of_plain(std::vector<uint64_t>{1, 0, 2}))[0]->attrs & SORTED, 0);

  // Strings: equal views give a Constant, short different ones Sym8, a null lane an empty string
  // under a clear bit.
  GatherViewStrs views{alloc_str_views(3)};
  // The three entries are two different short strings and a null, enough to reach each string
  // result tested below by the choice of rows.
  views.views.push(make_str_view("same"), 1);
  views.views.push(make_str_view("other"), 1);
  views.views.push_null();
  EXPECT_EQ(gather_column_by_refs(views, RowRefs::of_plain(std::vector<uint64_t>{0, 0}))[0]->encoding,
            Encoding::Constant);
  // The chunk is taken into its own CellRef because the vector returned by the gather ends with
  // this statement; flattening it later needs a live cell.
  CellRef sym8 = gather_column_by_refs(views, RowRefs::of_plain(std::vector<uint64_t>{0, 1, 2}))[0];
  EXPECT_EQ(sym8->encoding, Encoding::Sym8);
  const FlatStrs texts = flatten_vector_strs(sym8.get());
  EXPECT_EQ(texts.validity, (BlockVector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(std::string_view(texts.values[1]), "other");
}

TEST(GatherColumnByRefs, DictCodesShareOneDictionaryAndAbsentEntriesAreNull) {
  GatherDictCodes dict{{1, 0, 1}, {1, 1, 1}, testing::str_column({"a", "b"})};
  // The count is read before the gather so that the test does not depend on how many references
  // the fixture itself holds.
  const uint32_t before = dict.dictionary->refcount.load();
  const std::vector<OptRowId> refs(5000, OptRowId{0, 0});
  // 5000 references make chunks of 2048, 2048 and 904 lanes. Each chunk holds one reference to the
  // dictionary, which gives before + 3, even though none of their lanes has a string.
  BlockVector<CellRef> chunks = gather_column_by_refs(dict, RowRefs::of_optional(refs));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(dict.dictionary->refcount.load(), before + 3);
  for (const CellRef& chunk : chunks) {
    EXPECT_EQ(chunk->encoding, Encoding::GlobalDict);
    EXPECT_EQ(inline_child(chunk.get()), dict.dictionary.get());
    ASSERT_NE(chunk->attrs & HAS_NULLS, 0);
    // The validity mask is the last MASK_BYTES of the payload, so it is found from the end,
    // whatever the codes before it take up.
    const uint8_t* mask = chunk->payload + chunk->payload_len - MASK_BYTES;
    EXPECT_EQ(std::count(mask, mask + MASK_BYTES, 0), static_cast<long>(MASK_BYTES));
  }
  // Dropping the chunks must give back all three references; a higher count would mean that the
  // dictionary leaks.
  chunks.clear();
  EXPECT_EQ(dict.dictionary->refcount.load(), before);
}

// Compact references of a null-free source: chunks whose ids are all present give the cells the
// same rows by plain references give, a chunk with an absent id gives a null lane there, and an id
// past the source stops, whichever chunk it lies in.
TEST(GatherColumnByRefs, CompactRefsOfANullFreeSource) {
  GatherFloats floats{{1.5, -2.0, 8.25, 0.5}, {1, 1, 1, 1}, true};
  GatherOffsetInts offsets{{40, 7, 19, 3}, {1, 1, 1, 1}, -9, true, Kind::Int};
  GatherDictCodes dict{{1, 0, 1, 1}, {1, 1, 1, 1}, testing::str_column({"a", "b"})};
  // The length makes two full chunks and a short one of five lanes.
  std::vector<uint32_t> compact(2 * BLOCK_LANES + 5);
  // The ids are 0 to 3 in an uneven pattern, so they are in range for all three sources and do not
  // simply repeat in step with the chunk.
  for (size_t i = 0; i < compact.size(); ++i) compact[i] = static_cast<uint32_t>((i * 7 + i / 3) % 4);
  // The one absent id lies in lane 11 of the middle chunk, which leaves the first and the last
  // chunk with present ids throughout.
  compact[BLOCK_LANES + 11] = GATHER_ABSENT_ROW;
  std::vector<uint64_t> plain(compact.begin(), compact.end());
  // The plain list was copied from the compact one and would still contain the marker as a row
  // number, so a row that exists replaces it. The middle chunks therefore differ and are not
  // compared.
  plain[BLOCK_LANES + 11] = 0;
  for (const GatherSource& source : {GatherSource(floats), GatherSource(offsets), GatherSource(dict)}) {
    const BlockVector<CellRef> got = gather_column_by_refs(source, RowRefs::of_compact(compact));
    const BlockVector<CellRef> expected = gather_column_by_refs(source, RowRefs::of_plain(plain));
    ASSERT_EQ(got.size(), 3u);
    expect_same_cells(expected[0].get(), got[0].get(), "all present");
    expect_same_cells(expected[2].get(), got[2].get(), "all present, short chunk");
    ASSERT_NE(got[1]->attrs & HAS_NULLS, 0);
    const uint8_t* mask = got[1]->payload + got[1]->payload_len - MASK_BYTES;
    // One byte of the mask differs from 0xff. Lane 11 lies in byte 11 / 8 = 1 at bit 11 % 8 = 3,
    // so that byte is 0xff without 8, which is 0xf7.
    EXPECT_EQ(std::count(mask, mask + MASK_BYTES, 0xff), static_cast<long>(MASK_BYTES - 1));
    EXPECT_EQ(mask[1], 0xff & ~(1 << 3));
    std::vector<uint32_t> past = compact;
    // Id 4 is the first one past the four rows and goes into the last lane of the first chunk,
    // which has no absent id, so the range check must also cover chunks whose lanes are all
    // present.
    past[BLOCK_LANES - 1] = 4;
    EXPECT_EQ(stop_message([&] { gather_column_by_refs(source, RowRefs::of_compact(past)); }),
              "index out of bounds: the len is 4 but the index is 4");
  }
}

TEST(GatherColumnByRefs, RowPastTheSourceStops) {
  GatherFloats floats{{1.0, 2.0}, {1, 1}, true};
  // Row 2 is just past a source of two rows, and the source has no nulls, so even where no
  // validity needs to be read the row must be checked.
  EXPECT_EQ(stop_message([&] { gather_column_by_refs(floats, RowRefs::of_plain(std::vector<uint64_t>{2})); }),
            "index out of bounds: the len is 2 but the index is 2");
}

// --- Aligned slices -------------------------------------------------------------------------------------------

TEST(SliceAlignedBlocks, SharesWholeBlocksOnly) {
  Rows<int64_t> rows(5000);
  for (size_t row = 0; row < rows.size(); ++row) rows[row] = static_cast<int64_t>(row * 3 % 101);
  const CellRef directory = testing::int_fixture(Fixture::Plain, rows, {2048, 2048, 904});
  const auto children = directory_children(directory.get());
  struct Case {
    uint64_t start, end;
    // No value means that the range cannot be made of whole blocks; an empty list means that it
    // can and contains none, as for 4096 to 4096.
    std::optional<std::vector<size_t>> blocks;
  };
  // A range qualifies when both ends fall on block borders, where the end of the column counts as
  // one: 2048 to 5000 takes the short last block. 1024 starts inside block 0, and 3000 ends inside
  // block 1.
  const std::vector<Case> cases = {
      {2048, 5000, std::vector<size_t>{1, 2}}, {0, 4096, std::vector<size_t>{0, 1}},
      {0, 5000, std::vector<size_t>{0, 1, 2}}, {1024, 4096, std::nullopt},
      {0, 3000, std::nullopt},                 {4096, 4096, std::vector<size_t>{}},
  };
  for (const Case& c : cases) {
    const std::optional<BlockVector<CellRef>> got = slice_aligned_blocks(directory.get(), c.start, c.end);
    // Both sides must agree on having a value before either is read; the loop then skips the
    // ranges that have none.
    ASSERT_EQ(got.has_value(), c.blocks.has_value()) << c.start << ".." << c.end;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.blocks->size());
    // The addresses are compared, not the contents, since the slice must hand out the blocks
    // themselves and copy nothing.
    for (size_t index = 0; index < got->size(); ++index) EXPECT_EQ((*got)[index].get(), children[(*c.blocks)[index]]);
  }

  const CellRef leaf = testing::int_fixture(Fixture::Plain, Rows<int64_t>(500, 1), {});
  // A single cell counts as one block when the range covers all of it. The reference count of 2
  // below is made up of leaf and the returned vector.
  const std::optional<BlockVector<CellRef>> whole = slice_aligned_blocks(leaf.get(), 0, 500);
  ASSERT_TRUE(whole && whole->size() == 1);
  EXPECT_EQ((*whole)[0].get(), leaf.get());
  EXPECT_EQ(leaf->refcount.load(), 2u);
  EXPECT_FALSE(slice_aligned_blocks(leaf.get(), 0, 499));

  // This constant has 5000 lanes in one cell, more than a block may hold, so no range of it can be
  // shared, not even the whole.
  const CellRef constant = make_int_constant(4, 5000);
  for (const auto& [start, end] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 5000}, {0, 2048}, {2048, 4096}}) {
    EXPECT_FALSE(slice_aligned_blocks(constant.get(), start, end));
  }
  // The first block has 1000 rows, so the borders are not at multiples of 2048. Even 0 to 1000,
  // which is exactly the first child, and the whole column are refused.
  const CellRef ragged = testing::int_fixture(Fixture::Plain, rows, {1000, 2048});
  for (const auto& [start, end] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 5000}, {0, 1000}, {2048, 5000}}) {
    EXPECT_FALSE(slice_aligned_blocks(ragged.get(), start, end));
  }
}

// --- Source preparation ---------------------------------------------------------------------------------------

TEST(PrepareGatherSource, IntegerNarrowing) {
  const GatherSource small = prepare_gather_source(testing::int_fixture(Fixture::Builder, Rows<int64_t>{10, 12, std::nullopt}, {}).get());
  // std::get throws when the source is another variant, so this line also checks that the narrow
  // form was chosen. The base is the smallest valid value, 10, which makes the offsets 0 and 2;
  // the null lane holds 0.
  const auto& offsets = std::get<GatherOffsetInts>(small);
  EXPECT_EQ(offsets.base, 10);
  EXPECT_EQ(offsets.offsets, (BlockVector<uint32_t>{0, 2, 0}));
  EXPECT_EQ(offsets.validity, (BlockVector<uint8_t>{1, 1, 0}));
  EXPECT_FALSE(offsets.all_valid);

  struct Case {
    std::string name;
    Rows<int64_t> rows;
    bool narrowed;
  };
  // With low at -7 the limit is tested on the span and not on the values: the largest offset
  // accepted is 4,294,967,294, one less than what 32 bits can hold. The extremes give a span that
  // does not fit int64_t either.
  const int64_t low = -7;
  const std::vector<Case> cases = {
      {"span 2^32 - 2", {low, low + 4'294'967'294}, true},
      {"span 2^32 - 1", {low, low + 4'294'967'295}, false},
      {"extremes", {INT64_MIN, INT64_MAX}, false},
      {"no valid row", {std::nullopt, std::nullopt}, false},
      {"empty", {}, false},
  };
  // Each case must land in exactly one of the two integer variants. Columns without a valid row
  // have no smallest value to serve as base and stay wide.
  for (const Case& c : cases) {
    const GatherSource source = prepare_gather_source(testing::int_fixture(Fixture::Plain, c.rows, {}).get());
    EXPECT_EQ(std::holds_alternative<GatherOffsetInts>(source), c.narrowed) << c.name;
    EXPECT_EQ(std::holds_alternative<GatherInts>(source), !c.narrowed) << c.name;
  }

  // A Date column keeps its kind in the source and in the gathered cells.
  const CellRef dates = testing::int_fixture(Fixture::Plain, Rows<int64_t>{100, 5, std::nullopt}, {}, Kind::Date);
  const GatherSource date_source = prepare_gather_source(dates.get());
  EXPECT_EQ(gather_source_kind(date_source), Kind::Date);
  // The picks give null, 100, 5 and 5, so a null, a change of order and a repeated row are all
  // covered.
  const std::vector<uint64_t> picks = {2, 0, 1, 1};
  for (const CellRef& chunk : gather_column_by_refs(date_source, RowRefs::of_plain(picks))) {
    EXPECT_EQ(chunk->kind, Kind::Date);
    testing::expect_taken_rows(dates.get(), picks, chunk.get(), "dates");
  }
}

// Columns without nulls made into offsets from their blocks' bounds: whatever the blocks' encodings
// and however loose or wrong a cell's statistics, the source is the flattened column's, on one
// worker and on several.
TEST(PrepareGatherSource, OffsetsFromBlockBounds) {
  // At 2048 rows per block this makes 34 full blocks and one of 368 rows.
  const size_t rows = 70'000;
  std::mt19937_64 random(7);
  Rows<int64_t> spread;
  for (size_t row = 0; row < rows; ++row) spread.push_back(static_cast<int64_t>(1000 + random() % 900'000));
  Rows<int64_t> numbers;
  // The values fall by 3 per row, from 209,960 down to -37, so the smallest value stands in the
  // last row and a base taken from the first block would be wrong.
  for (size_t row = 0; row < rows; ++row) numbers.push_back(static_cast<int64_t>(rows - row) * 3 - 40);
  // Blocks of BLOCK_LANES rows.
  const std::vector<size_t> cuts;

  // A cell with statistics, a constant, a sequence, a cell without statistics and one with.
  std::vector<CellRef> mixed;
  // The plain values are collected next to the blocks, and append keeps the two in step; the
  // expected offsets are later worked out from these rows.
  Rows<int64_t> mixed_rows;
  const auto append = [&](CellRef block, const Rows<int64_t>& values) {
    mixed.push_back(std::move(block));
    mixed_rows.insert(mixed_rows.end(), values.begin(), values.end());
  };
  const auto block_of = [&spread](size_t index) {
    return Rows<int64_t>(spread.begin() + index * BLOCK_LANES, spread.begin() + (index + 1) * BLOCK_LANES);
  };
  append(testing::int_fixture(Fixture::For, block_of(0), {}, Kind::Int, true), block_of(0));
  // 950,000 lies above the other values, which end at 900,999, so the largest value of the mixed
  // column is in the constant block. Its 100 rows also shift the following blocks off the
  // multiples of 2048.
  append(make_int_constant(950'000, 100), Rows<int64_t>(100, int64_t{950'000}));
  Rows<int64_t> run;
  // The sequence runs from -3 to 1996 and holds the smallest value of the mixed column, so the
  // base depends on reading the bounds of a sequence block properly.
  for (int64_t value = -3; value < 1997; ++value) run.push_back(value);
  append(make_sequence_cell(-3, 1, run.size()), run);
  append(testing::int_fixture(Fixture::Plain, block_of(1), {}, Kind::Int, false), block_of(1));
  append(testing::int_fixture(Fixture::For, block_of(2), {}, Kind::Int, true), block_of(2));

  // A cell whose statistics lie below its values, and one whose statistics leave a value out.
  const Rows<int64_t> block = block_of(0);
  CellRef loose = testing::int_fixture(Fixture::Plain, block, {}, Kind::Int, true);
  // The block holds values from 1000 upwards, so a base taken straight from these bounds would be
  // 10. The test demands the true smallest value.
  set_cell_stats(loose.get(), 10, 2'000'000);
  CellRef wrong = testing::int_fixture(Fixture::Plain, block, {}, Kind::Int, true);
  // The bounds 5000 and 6000 cover a small part of the block's range; offsets reckoned from 5000
  // would wrap around for the smaller values, so the source has to notice this and find the real
  // minimum.
  set_cell_stats(wrong.get(), 5000, 6000);

  struct Case {
    std::string name;
    CellRef column;
    Rows<int64_t> rows;
  };
  const std::vector<Case> cases = {
      {"For with statistics", testing::int_fixture(Fixture::For, spread, cuts, Kind::Int, true), spread},
      {"Plain with statistics", testing::int_fixture(Fixture::Plain, spread, cuts, Kind::Date, true), spread},
      {"without statistics", testing::int_fixture(Fixture::For, spread, cuts, Kind::Int, false), spread},
      {"sequence pieces", testing::int_fixture(Fixture::Sequence, numbers, cuts), numbers},
      {"mixed blocks", testing::directory_of(Kind::Int, mixed), mixed_rows},
      {"loose statistics", loose, block},
      {"statistics that leave a value out", wrong, block},
  };
  for (const uint64_t workers : {1, 4}) {
    // The worker count holds while this object lives, so it is made once per round and covers all
    // cases in it.
    const WorkersFor scope(workers);
    for (const Case& c : cases) {
      const GatherSource source = prepare_gather_source(c.column.get());
      ASSERT_TRUE(std::holds_alternative<GatherOffsetInts>(source)) << c.name;
      const auto& offsets = std::get<GatherOffsetInts>(source);
      int64_t low = INT64_MAX;
      // The values are read without a test because none of these columns has a null.
      for (const auto& value : c.rows) low = std::min(low, *value);
      BlockVector<uint32_t> expected;
      for (const auto& value : c.rows) expected.push_back(static_cast<uint32_t>(*value - low));
      EXPECT_EQ(offsets.base, low) << c.name << " on " << workers;
      EXPECT_EQ(offsets.offsets, expected) << c.name << " on " << workers;
      EXPECT_EQ(offsets.validity, BlockVector<uint8_t>(c.rows.size(), 1)) << c.name << " on " << workers;
      EXPECT_TRUE(offsets.all_valid) << c.name;
      EXPECT_EQ(offsets.kind, c.column->kind) << c.name;
    }
  }
}

TEST(PrepareGatherSource, StringVariants) {
  // Null-free views that repeat are interned in order of first appearance.
  Rows<std::string> repeating(16, std::string("banana-split"));
  // "apple-pie" sorts before "banana-split" but appears after it, so the codes 0 and 1 prove that
  // the dictionary follows first appearance and not the alphabet. Two strings in 16 rows are just
  // few enough to be interned.
  repeating[1] = "apple-pie";
  const CellRef views = testing::str_fixture(Fixture::Views, repeating, {});
  GatherSource interned = prepare_gather_source(views.get());
  const auto& dict = std::get<GatherDictCodes>(interned);
  BlockVector<uint32_t> codes(16, 0);
  codes[1] = 1;
  EXPECT_EQ(dict.codes, codes);
  EXPECT_EQ(dict.validity, BlockVector<uint8_t>(16, 1));
  const FlatStrs entries = flatten_vector_strs(dict.dictionary.get());
  ASSERT_EQ(entries.values.size(), 2u);
  EXPECT_EQ(std::string_view(entries.values[0]), "banana-split");
  EXPECT_EQ(std::string_view(entries.values[1]), "apple-pie");

  // One null keeps the views, and so do strings that repeat too little: more distinct strings than
  // one per eight sampled rows, also when only the sample's rows are read.
  const CellRef with_null = testing::str_fixture(Fixture::Views, Rows<std::string>{"banana-split", std::nullopt}, {});
  EXPECT_TRUE(std::holds_alternative<GatherViewStrs>(prepare_gather_source(with_null.get())));
  for (const uint64_t rows : {uint64_t{16}, uint64_t{200'000}}) {
    // The two counts sit on either side of the limit: 3 and 2 for 16 rows, 25,001 and 25,000 for
    // 200,000 rows. Only the second of each pair may be interned.
    for (const uint64_t distinct : {rows / 8 + 1, rows / 8}) {
      Rows<std::string> texts(rows);
      // The first rows get a string of their own and the remaining ones repeat that of row 0,
      // which makes the number of different strings exactly distinct.
      for (uint64_t row = 0; row < rows; ++row) texts[row] = "string number " + std::to_string(row < distinct ? row : 0);
      const GatherSource source = prepare_gather_source(testing::str_fixture(Fixture::Views, texts, {}).get());
      EXPECT_EQ(std::holds_alternative<GatherDictCodes>(source), distinct == rows / 8) << rows << " " << distinct;
    }
  }

  // Short words stay words; block dictionaries merge; a shared dictionary is reused as it is.
  EXPECT_TRUE(std::holds_alternative<GatherShortStrs>(
      prepare_gather_source(testing::str_fixture(Fixture::Sym8, Rows<std::string>{"a", "bb"}, {}).get())));
  Rows<std::string> dict_rows;
  for (const char* text : {"alpha-long-entry", "bravo-long-entry", "bravo-long-entry", "charlie-long-entry"}) {
    // Eight copies of four texts make 32 rows, cut after 16: the first block has alpha and bravo,
    // the second bravo and charlie. Merging must find that bravo is in both, so three entries are
    // left, not four.
    for (int copy = 0; copy < 8; ++copy) dict_rows.push_back(text);
  }
  const CellRef dicts = testing::str_fixture(Fixture::StrDict, dict_rows, {16});
  EXPECT_EQ(flatten_vector_strs(std::get<GatherDictCodes>(prepare_gather_source(dicts.get())).dictionary.get()).values.size(), 3u);
  const CellRef dictionary = testing::str_column({"x", "y", "z"});
  const CellRef global = testing::str_fixture(Fixture::GlobalDict, Rows<std::string>{"z", "x", "z"}, {2}, dictionary);
  const GatherSource shared = prepare_gather_source(global.get());
  // The address shows that the dictionary is shared and not rebuilt, so the unused entry "y" stays
  // in it and the codes remain positions in the given list: 2, 0, 2.
  EXPECT_EQ(std::get<GatherDictCodes>(shared).dictionary.get(), dictionary.get());
  EXPECT_EQ(std::get<GatherDictCodes>(shared).codes, (BlockVector<uint32_t>{2, 0, 2}));
}

TEST(PrepareGatherSource, InterningIsTheSameOnEveryWorkerCount) {
  Rows<std::string> rows(100'000);
  // There are at most 53 * 7 = 371 different strings in 100,000 rows, which keeps the column well
  // inside the limit for interning while giving the merge plenty of repeats.
  for (size_t row = 0; row < rows.size(); ++row) rows[row] = long_of(row * 2654435761u % 701) + "/" + std::to_string(row % 7);
  const CellRef column = testing::str_fixture(Fixture::Views, rows, {});
  auto interned = [&](uint64_t workers) {
    WorkersFor scope(workers);
    // The plain auto return type makes this a value and not a reference, so the result outlives
    // the temporary source it is taken from.
    return std::get<GatherDictCodes>(prepare_gather_source(column.get()));
  };
  const GatherDictCodes one = interned(1);
  // Runs and merge shares of 2, 3 and 8: the shares split the strings by tag.
  for (uint64_t workers : {2, 3, 8}) {
    const GatherDictCodes many = interned(workers);
    // Equal codes mean that the order of first appearance holds over the whole column, not just
    // within the part that one worker reads. The dictionaries are separate cells, hence the
    // comparison by content.
    EXPECT_EQ(one.codes, many.codes) << workers;
    expect_same_cells(one.dictionary.get(), many.dictionary.get(), "dictionary");
  }
  // The codes name each row's own string.
  const FlatStrs entries = flatten_vector_strs(one.dictionary.get());
  // The comparison of worker counts would miss a mistake they share, so a sample of the rows, one
  // in 997, is looked up through its code and compared with the input.
  for (size_t row = 0; row < rows.size(); row += 997) EXPECT_EQ(std::string_view(entries.values[one.codes[row]]), *rows[row]);

  // Interning meets no null: one would stop it.
  StrViews nulls = alloc_str_views(1);
  nulls.push_null();
  // The string is pushed as a null, and the run task is called directly, because the preparation
  // keeps columns with nulls as views and would not get here.
  EXPECT_EQ(stop_message([&] { intern_str_run_task(nulls, RowRange{0, 1}); }), DICTABLE_NO_NULLS);
}

TEST(FlattenIntColumnParallel, TaskPlanAndEqualResult) {
  constexpr uint64_t ROWS = 2'000'000;
  Rows<int64_t> rows(ROWS);
  for (uint64_t row = 0; row < ROWS; ++row) {
    // One row in eleven stays null, and the values lie between -50,000 and 49,999.
    if (row % 11 != 3) rows[row] = static_cast<int64_t>((row * 2654435761u) % 100'000) - 50'000;
  }
  std::vector<CellRef> blocks;
  // A block that is all null, a constant block and plain blocks.
  blocks.push_back(make_null_constant(Kind::Int, BLOCK_LANES));
  // -123,456 is below all values of the plain blocks, so the minimum of the column can only come
  // from this constant block.
  blocks.push_back(make_int_constant(-123'456, BLOCK_LANES));
  const CellRef plain = testing::int_fixture(Fixture::Plain, rows, {});
  // The first two blocks of the plain column are skipped because the null and the constant block
  // take their place, which keeps the total at ROWS. The remaining blocks are shared, so each gets
  // one more reference.
  for (const Cell* child : directory_children(plain.get()).subspan(2)) blocks.push_back(CellRef::share(const_cast<Cell*>(child)));
  const CellRef column = testing::directory_of(Kind::Int, blocks, true);
  ASSERT_EQ(column->lanes, ROWS);

  BlockPieces pieces;
  split_vector_blocks(column.get(), pieces);
  // The plan gives one task per worker here, a single task for one worker, and again a single task
  // when the row count is one below the minimum for parallel work.
  EXPECT_EQ(flatten_int_task_count(pieces, ROWS, 8), 8u);
  EXPECT_EQ(flatten_int_task_count(pieces, ROWS, 1), 1u);
  EXPECT_EQ(flatten_int_task_count(pieces, FLATTEN_INT_PARALLEL_MIN_ROWS - 1, 8), 1u);
  // A sequence block sends the column through one pass.
  const CellRef sequenced = make_sequence_cell(-5, 3, ROWS);
  // The same pieces object is filled again for the sequence. The count of 0 then means that the
  // column is not split into tasks, which is different from 1, a single task.
  split_vector_blocks(sequenced.get(), pieces);
  EXPECT_EQ(flatten_int_task_count(pieces, sequenced->lanes, 8), 0u);

  WorkersFor scope(8);
  for (const Cell* subject : {column.get(), sequenced.get()}) {
    const FlatIntsRange flat = flatten_int_column_parallel(subject);
    const FlatInts expected = flatten_vector_ints(subject);
    EXPECT_EQ(flat.validity, expected.validity);
    int64_t minimum = INT64_MAX, maximum = INT64_MIN;
    for (size_t row = 0; row < expected.values.size(); ++row) {
      // The values under nulls are not compared, and they stay out of the expected bounds as well,
      // so the kernel's minimum and maximum must also come from valid rows.
      if (!expected.validity[row]) continue;
      ASSERT_EQ(flat.values[row], expected.values[row]) << row;
      minimum = std::min(minimum, expected.values[row]);
      maximum = std::max(maximum, expected.values[row]);
    }
    EXPECT_EQ(flat.minimum, minimum);
    EXPECT_EQ(flat.maximum, maximum);
    // The sequence is the one subject without nulls; the other has a null block and scattered
    // nulls.
    EXPECT_EQ(flat.all_valid, subject == sequenced.get());
  }
  EXPECT_EQ(flatten_int_column_parallel(column.get()).minimum, -123'456);
}

TEST(GatherSourceOnce, AFailedBuildLeavesItEmpty) {
  GatherSourceOnce once;
  const CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  // Building from a table column stops, and the object must then remain unbuilt, so that the
  // following call with a good column can still succeed.
  EXPECT_EQ(stop_message([&] { once.get(table.get()); }),
            "internal error: entered unreachable code: entry points reject table columns");
  EXPECT_FALSE(once.ready());
  const CellRef column = testing::str_column({"p", "q"});
  const GatherSource& source = once.get(column.get());
  EXPECT_TRUE(once.ready());
  // A table column would stop a build, as shown above, so this call can only return if the stored
  // source is handed back without looking at the argument.
  EXPECT_EQ(&once.get(table.get()), &source);  // built once, whatever a later caller passes
}

}  // namespace
}  // namespace tarvik
