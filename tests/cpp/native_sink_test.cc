/*
 * Drives the native sink end to end: tests open it on a temporary directory, append rows as
 * batches or as column cells, finish it, and read the result back through the manifest, the column
 * files and the table reader. The caller owns the state from opening until finishing takes it, so
 * tests that inspect or alter blocks, pending lanes or sketches do so between those two calls.
 * Helpers build random or patterned input and compare it with what was stored. Two file-scope
 * countdowns drive the injected write and sync failures and have to be set before the sink is
 * opened.
 */
#include "pipeline/sinks/native.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "builder.h"
#include "column_fixtures.h"
#include "encode.h"
#include "io/native_write.h"
#include "kernels/table.h"
#include "native_fixtures.h"
#include "kernels/take.h"
#include "pipeline/source/table.h"

namespace tarvik {
namespace {

using testing::Bytes;
using testing::expect_same_rows;
using testing::read_bytes;
using testing::str_column;
using testing::TempDir;
using testing::write_bytes;
using testing::path_exists;

// A column of `kind` over `rows` random rows, about one in nine null.
CellRef random_kind_column(Kind kind, uint64_t rows, std::mt19937_64& random) {
  // Draws advance the caller's generator, so columns built one after another differ, while the
  // same seed and the same order of calls give the same table again.
  auto is_null = [&] { return random() % 9 == 0; };
  switch (kind) {
    case Kind::Float: {
      FloatBuilder builder = new_float_builder();
      for (uint64_t row = 0; row < rows; ++row) {
        if (is_null()) {
          push_float_null(builder);
        } else {
          // Rows 0, 97, 194 and so on become NaN unless the null draw took them first. The others
          // are eighths between -125 and 125, which a double holds exactly, so the comparison
          // after reading needs no tolerance.
          push_float(builder, row % 97 == 0 ? NAN : static_cast<double>(static_cast<int64_t>(random() % 2001) - 1000) / 8);
        }
      }
      return build_float_vector(std::move(builder));
    }
    case Kind::Bool: {
      BoolBuilder builder = new_bool_builder();
      for (uint64_t row = 0; row < rows; ++row) {
        if (is_null()) {
          push_bool_null(builder);
        } else {
          push_bool(builder, random() % 2);
        }
      }
      return build_bool_vector(std::move(builder));
    }
    case Kind::Str: {
      StrBuilder builder = new_str_builder();
      for (uint64_t row = 0; row < rows; ++row) {
        if (is_null()) {
          push_str_null(builder);
          continue;
        }
        // About half the strings come from 40 short values of two or three bytes, which repeat
        // often. The rest have a 16-byte prefix plus a random number, so they are longer than 16
        // bytes and hardly ever repeat. One block thus mixes both sorts.
        const std::string text = random() % 2 ? "s" + std::to_string(random() % 40) : "a-longer-string-" + std::to_string(random());
        push_str(builder, text.data(), text.size());
      }
      return build_str_vector(std::move(builder));
    }
    // Int, Date, Timestamp and Time share the integer builder and differ only in the kind given to
    // it. Values run from -50,000 to 49,999, so both signs occur.
    default: {
      IntBuilder builder = new_int_builder(kind);
      for (uint64_t row = 0; row < rows; ++row) {
        if (is_null()) {
          push_int_null(builder);
        } else {
          push_int(builder, static_cast<int64_t>(random() % 100'000) - 50'000);
        }
      }
      return build_int_vector(std::move(builder));
    }
  }
}

// Parallel vectors: index i in all three describes one column. The columns must have equal lane
// counts, because they are joined into one table before being pushed.
struct SinkInput {
  std::vector<std::string> names;
  std::vector<Kind> kinds;
  std::vector<CellRef> columns;
};

// Gives one random column per listed kind, named c0 to c6 after the count of names so far, and
// then two columns made directly as constant and sequence cells. The seed fixes the whole content.
SinkInput every_kind(uint64_t rows, uint64_t seed) {
  std::mt19937_64 random(seed);
  SinkInput input;
  const std::vector<Kind> kinds = {Kind::Int, Kind::Float, Kind::Bool, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time};
  for (Kind kind : kinds) {
    input.names.push_back("c" + std::to_string(input.names.size()));
    input.kinds.push_back(kind);
    input.columns.push_back(random_kind_column(kind, rows, random));
  }
  // A table without rows keeps only the seven built columns; with rows there are nine. Tests that
  // count writes per column rely on the nine.
  if (rows > 0) {
    input.names.push_back("constant");
    input.kinds.push_back(Kind::Int);
    input.columns.push_back(make_int_constant(7, rows));
    input.names.push_back("sequence");
    input.kinds.push_back(Kind::Int);
    // Start, step and lane count: the values are -3, 2, 7, 12 and so on.
    input.columns.push_back(make_sequence_cell(-3, 5, rows));
  }
  return input;
}

// Pushes the input's rows as the table source's morsels, then finishes.
Result<void> sink_through_morsels(const std::string& dest, const SinkInput& input, NativeSinkFileOps ops = {}) {
  Result<std::unique_ptr<NativeSinkState>> state = open_native_sink(dest, input.names, input.kinds, ops);
  if (!state) return std::move(state).error();
  // Without columns there is no table to cut into morsels, so the sink is opened and finished with
  // nothing pushed between.
  if (!input.columns.empty()) {
    // These views borrow the strings of input.names, which outlive the call that builds the table.
    std::vector<std::string_view> names(input.names.begin(), input.names.end());
    KernelResult<CellRef> table = table_from_columns(names, input.columns);
    EXPECT_TRUE(table);
    Result<std::unique_ptr<TableSource>> source = build_table_source({std::move(table).value()}, input.names);
    EXPECT_TRUE(source);
    for (uint64_t morsel = 0; morsel < (*source)->morsel_count(); ++morsel) {
      Result<Batch> batch = (*source)->read_morsel(morsel);
      EXPECT_TRUE(batch);
      Result<void> pushed = append_batch_to_native_sink(**state, *batch);
      // Returning here destroys the unfinished state along with the local result, so a failed push
      // never reaches the finish step.
      if (!pushed) return pushed;
    }
  }
  return finish_native_sink(std::move(state).value());
}

// Reads the table back and compares it column by column. A failed ASSERT leaves only this helper,
// not the test that called it, so the label has to tell which case went wrong.
void expect_table(const std::string& dest, const SinkInput& input, const std::string& label) {
  Result<NativeTable> read = read_native_table(dest);
  ASSERT_TRUE(read) << label << ": " << read.error().to_string();
  ASSERT_EQ(read->names, input.names) << label;
  const std::span<Cell* const> children = directory_children(read->table.get());
  for (size_t column = 0; column < input.columns.size(); ++column) {
    // The directory's first child is not a column, so column 0 is found at child 1 and column i at
    // child i + 1.
    expect_same_rows(input.columns[column].get(), children[column + 1], label + " " + input.names[column]);
  }
}

TEST(NativeSink, RoundTripsEveryKindAndRowCount) {
  // The counts surround the block size of 2048: none, one row short, exactly one block, one row
  // over, and many blocks. 100,000 rows make 48 full blocks and a last one of 1,696. The row count
  // also serves as the seed.
  for (const uint64_t rows : {0, 2047, 2048, 2049, 100'000}) {
    TempDir temp;
    const SinkInput input = every_kind(rows, rows);
    const std::string dest = temp / "out";
    Result<void> sunk = sink_through_morsels(dest, input);
    ASSERT_TRUE(sunk) << rows << ": " << sunk.error().to_string();
    expect_table(dest, input, std::to_string(rows) + " rows");
    // Rows are gathered in a directory named after the destination plus ".tmp"; a successful
    // finish must leave none behind.
    EXPECT_FALSE(path_exists(dest + ".tmp"));
    Result<Manifest> manifest = read_manifest(dest);
    for (const ManifestColumn& column : manifest->columns) {
      for (const ColumnEntry& entry : column.entries) {
        EXPECT_NE(entry.tag, static_cast<uint16_t>(EntryTag::DistinctFlag)) << column.name;
      }
    }
  }
}

TEST(NativeSink, ZeroAndManyColumns) {
  TempDir temp;
  // No columns: a manifest without columns and no column file.
  ASSERT_TRUE(sink_through_morsels(temp / "none", SinkInput{}));
  Result<Manifest> none = read_manifest(temp / "none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->columns.empty());
  EXPECT_EQ(none->row_count, 0u);
  EXPECT_FALSE(path_exists(temp / "none/c000.vx3"));

  // 1,001 columns of 3000 rows: more files than the sink keeps open at once. (Syncs are skipped:
  // a thousand of them would only make the test slow.)
  SinkInput wide;
  std::mt19937_64 random(5);
  for (int column = 0; column < 1001; ++column) {
    wide.names.push_back("w" + std::to_string(column));
    wide.kinds.push_back(column % 2 ? Kind::Int : Kind::Float);
    wide.columns.push_back(random_kind_column(wide.kinds.back(), 3000, random));
  }
  // The write is the real one, while the sync only returns 0, which the sink takes as success.
  ASSERT_TRUE(sink_through_morsels(temp / "wide", wide, NativeSinkFileOps{::write, [](int) { return 0; }}));
  expect_table(temp / "wide", wide, "wide");
  // The number in a file name is padded to three digits but not cut to them: 7 gives c007, 999
  // gives c999 and 1000 gives c1000.
  EXPECT_TRUE(path_exists(temp / "wide/c1000.vx3"));
  EXPECT_EQ(native_column_file_name(7), "c007.vx3");
  EXPECT_EQ(native_column_file_name(999), "c999.vx3");
}

// A batch of the given rows of a column, by selection.
Batch selected_batch(const CellRef& column, uint32_t first, uint32_t count) {
  // The batch refers to the whole column and picks rows through the selection, so the sink has to
  // gather the chosen lanes instead of copying the column from its start.
  Batch batch;
  batch.columns.emplace_back(ColumnRef::of_cell(column));
  BlockVector<uint32_t> selection;
  for (uint32_t row = first; row < first + count; ++row) selection.push_back(row);
  batch.selection = std::move(selection);
  // This is the lane count of the underlying column, not the number selected. With 5,000 lanes and
  // 1,000 selected, the sink must count 1,000 rows, which the check of state.rows after three
  // batches confirms.
  batch.rows = column->lanes;
  return batch;
}

// Builds one value for each row number from first up to first + count, passed through the given
// function. The default stores the row number itself, so a misplaced or lost row shows up as a
// wrong value.
CellRef counting_ints(int64_t first, uint64_t count, int64_t (*value)(int64_t) = [](int64_t row) { return row; }) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (int64_t row = first; row < first + static_cast<int64_t>(count); ++row) push_int(builder, value(row));
  return build_int_vector(std::move(builder));
}

TEST(NativeSink, BlockBoundaries) {
  TempDir temp;
  const std::string dest = temp / "out";
  Result<std::unique_ptr<NativeSinkState>> opened = open_native_sink(dest, {"i"}, {Kind::Int});
  ASSERT_TRUE(opened);
  // This reference is good only until the state is moved into the finish call further down.
  NativeSinkState& state = **opened;
  // Before any push each column file holds only its header.
  EXPECT_EQ(read_bytes(dest + ".tmp/c000.vx3").size(), 16u);
  const CellRef source = counting_ints(0, 5000);
  // No single batch fills a block. Together they hold 3,000 lanes, so one block of 2,048 is
  // written during the third batch and 952 lanes stay pending.
  for (uint32_t batch = 0; batch < 3; ++batch) ASSERT_TRUE(append_batch_to_native_sink(state, selected_batch(source, batch * 1000, 1000)));
  ASSERT_EQ(state.blocks[0].size(), 1u);
  EXPECT_EQ(state.blocks[0][0].lanes, 2048u);
  EXPECT_EQ(state.pending[0], 952u);
  EXPECT_EQ(state.rows, 3000u);
  // A full block arriving while 952 lanes wait goes through the builder: one more block, 952 left.
  const CellRef full = counting_ints(3000, 2048);
  ASSERT_TRUE(append_column_lanes_to_sink(state, std::vector<CellRef>{full}));
  EXPECT_EQ(state.blocks[0].size(), 2u);
  EXPECT_EQ(state.pending[0], 952u);
  // Finishing has to write the 952 waiting lanes as a short last block. Together with the two full
  // blocks that makes 2 * 2048 + 952 = 5048 rows, the number compared below.
  ASSERT_TRUE(finish_native_sink(std::move(opened).value()));
  IntBuilder expected = new_int_builder(Kind::Int);
  for (int64_t row = 0; row < 5048; ++row) push_int(expected, row);
  Result<CellRef> read = read_native(dest);
  ASSERT_TRUE(read);
  expect_same_rows(build_int_vector(std::move(expected)).get(), directory_children(read->get())[1], "i");

  // A full leaf at a block boundary is written as one record, nothing pending.
  Result<std::unique_ptr<NativeSinkState>> aligned = open_native_sink(temp / "aligned", {"i"}, {Kind::Int});
  ASSERT_TRUE(aligned);
  ASSERT_TRUE(append_column_lanes_to_sink(**aligned, std::vector<CellRef>{counting_ints(0, 2048)}));
  EXPECT_EQ((*aligned)->blocks[0].size(), 1u);
  EXPECT_EQ((*aligned)->pending[0], 0u);
}

TEST(NativeSink, ColumnsCutDifferentlyStayAligned) {
  TempDir temp;
  const std::string dest = temp / "out";
  Result<std::unique_ptr<NativeSinkState>> opened = open_native_sink(dest, {"a", "b"}, {Kind::Int, Kind::Int});
  ASSERT_TRUE(opened);
  // Column a is one 3000-lane sequence cell; column b a Directory of 1000 and 2000 lanes.
  const CellRef a = make_sequence_cell(0, 1, 3000);
  // The leaves of b end at lanes 1000 and 3000, while the sink cuts at 2048, in the middle of the
  // second leaf. Both columns must still get the same rows in each block.
  const CellRef b = testing::directory_of(Kind::Int, {counting_ints(0, 1000), counting_ints(1000, 2000)});
  Batch batch;
  batch.columns.emplace_back(ColumnRef::of_cell(a));
  batch.columns.emplace_back(ColumnRef::of_cell(b));
  batch.rows = 3000;
  ASSERT_TRUE(append_batch_to_native_sink(**opened, batch));
  ASSERT_TRUE(finish_native_sink(std::move(opened).value()));
  Result<CellRef> read = read_native(dest);
  ASSERT_TRUE(read);
  expect_same_rows(counting_ints(0, 3000).get(), directory_children(read->get())[1], "a");
  expect_same_rows(counting_ints(0, 3000).get(), directory_children(read->get())[2], "b");
}

// Gives a null pointer when the column has no entry with the tag, which is how the checks below
// express that an index was not written. The pointer refers to the manifest's data, so the
// manifest must stay alive.
const ColumnEntry* entry_of(const ManifestColumn& column, EntryTag tag) { return last_entry_with_tag(column, tag); }

TEST(NativeSink, SketchPaddingAndBlockIndexGates) {
  TempDir temp;
  // Exactly 64 full blocks, so no column ends in a short one.
  const uint64_t rows = 64 * 2048;
  SinkInput input;
  // Descending, eight distinct values per block: indexed. One value everywhere: no index
  // (estimate 1). A descending sequence: an index of one value per row would outgrow the file.
  input.names = {"descending", "same", "float", "sequence"};
  input.kinds = {Kind::Int, Kind::Int, Kind::Float, Kind::Int};
  // The value falls by one every 256 rows, from 511 at the first row to 0 at the last. A block of
  // 2,048 rows therefore holds 2048 / 256 = 8 values, and no value appears in two blocks.
  input.columns.push_back(counting_ints(0, rows, [](int64_t row) { return 511 - row / 256; }));
  input.columns.push_back(counting_ints(0, rows, [](int64_t) -> int64_t { return 4; }));
  FloatBuilder floats = new_float_builder();
  // Also eight values per block in runs of 256, but rising and of kind Float. The column is
  // expected to get a sketch and no block index.
  for (uint64_t row = 0; row < rows; ++row) push_float(floats, static_cast<double>(row / 256));
  input.columns.push_back(build_float_vector(std::move(floats)));
  input.columns.push_back(make_sequence_cell(static_cast<int64_t>(rows), -1, rows));
  ASSERT_TRUE(sink_through_morsels(temp / "out", input));
  Result<Manifest> manifest = read_manifest(temp / "out");
  ASSERT_TRUE(manifest);
  const ManifestColumn& sorted = manifest->columns[0];
  ASSERT_EQ(sorted.blocks.size(), 64u);
  const ColumnEntry* sketch = entry_of(sorted, EntryTag::Sketch);
  const ColumnEntry* index = entry_of(sorted, EntryTag::BlockIndex);
  ASSERT_NE(sketch, nullptr);
  ASSERT_NE(index, nullptr);
  // The sketch follows the last record with no gap; zero bytes pad it to the index's offset.
  const BlockRef last = sorted.blocks.back();
  const Bytes file = read_bytes(temp / "out/c000.vx3");
  EXPECT_EQ(sketch->pairs[0].second, 4098u);
  // Rounds the end of the sketch up to a multiple of 8. A sketch at offset 16 would end at 4114,
  // so the index would start at 4120 after six zero bytes.
  EXPECT_EQ(index->pairs[0].first, (sketch->pairs[0].first + 4098 + 7) / 8 * 8);
  EXPECT_EQ(file[sketch->pairs[0].first], 1);
  EXPECT_EQ(file[sketch->pairs[0].first + 1], 12);
  EXPECT_GT(sketch->pairs[0].first, last.offset);
  EXPECT_EQ(sketch->pairs[0].first % 8, 0u);
  EXPECT_EQ(entry_of(manifest->columns[1], EntryTag::BlockIndex), nullptr);
  EXPECT_EQ(entry_of(manifest->columns[2], EntryTag::BlockIndex), nullptr);
  // An index longer than the column's few stored bytes is dropped.
  EXPECT_EQ(entry_of(manifest->columns[3], EntryTag::BlockIndex), nullptr);
  // The sketch does not depend on the index gates: columns refused an index still carry one.
  for (const ManifestColumn& column : manifest->columns) EXPECT_NE(entry_of(column, EntryTag::Sketch), nullptr);

  // One block: a sketch entry and nothing else.
  SinkInput small{{"i"}, {Kind::Int}, {counting_ints(0, 1000)}};
  ASSERT_TRUE(sink_through_morsels(temp / "small", small));
  Result<Manifest> one = read_manifest(temp / "small");
  ASSERT_EQ(one->columns[0].entries.size(), 1u);
  EXPECT_EQ(one->columns[0].entries[0].tag, static_cast<uint16_t>(EntryTag::Sketch));
  // The sketch record starts right after the last block record.
  const BlockRef only = one->columns[0].blocks[0];
  const Bytes small_file = read_bytes(temp / "small/c000.vx3");
  // The sketch is the last thing in the file here: with no index to align, no padding follows it.
  EXPECT_EQ(one->columns[0].entries[0].pairs[0].first + 4098, small_file.size());
  EXPECT_EQ(only.offset, 16u);
}

// Gives six distinct strings, with a null at row 0 and every 13th row after it. So much repetition
// makes one dictionary for the whole column worthwhile, while the nulls check that codes and null
// mask stay in step.
CellRef few_values(uint64_t rows) {
  std::vector<std::optional<std::string>> values;
  for (uint64_t row = 0; row < rows; ++row) {
    values.push_back(row % 13 == 0 ? std::nullopt : std::optional<std::string>("category-" + std::to_string(row % 6)));
  }
  return str_column(values);
}

TEST(NativeSink, GlobalDictionaryRewrite) {
  TempDir temp;
  const CellRef column = few_values(10'000);
  SinkInput input{{"s"}, {Kind::Str}, {column}};
  // A stale side file in the temporary directory is removed before the rewrite writes its own.
  Result<std::unique_ptr<NativeSinkState>> opened = open_native_sink(temp / "out", input.names, input.kinds);
  ASSERT_TRUE(opened);
  // The file can be planted only now, because opening creates the temporary directory and would
  // refuse one that already exists.
  write_bytes(temp / "out.tmp/c000.vx3.gdict", testing::Bytes(100, 0xab));
  ASSERT_TRUE(append_column_lanes_to_sink(**opened, input.columns));
  ASSERT_TRUE(finish_native_sink(std::move(opened).value()));
  EXPECT_FALSE(path_exists(temp / "out/c000.vx3.gdict"));
  Result<Manifest> manifest = read_manifest(temp / "out");
  ASSERT_TRUE(manifest);
  const ManifestColumn& stored = manifest->columns[0];
  // The dictionary entry has to come first and the sketch second. Either form of dictionary is
  // accepted, since the choice between plain and compressed values is not what is tested here.
  ASSERT_GE(stored.entries.size(), 2u);
  EXPECT_TRUE(stored.entries[0].tag == static_cast<uint16_t>(EntryTag::DictValues) ||
              stored.entries[0].tag == static_cast<uint16_t>(EntryTag::DictFsst));
  EXPECT_EQ(stored.entries[1].tag, static_cast<uint16_t>(EntryTag::Sketch));
  ASSERT_EQ(stored.blocks.size(), 5u);  // one code record per 2048 rows
  // Offset 16 is directly behind the file header, so the dictionary values lie ahead of the code
  // records that refer to them.
  EXPECT_EQ(stored.entries[0].pairs.front().first, 16u);
  Result<CellRef> read = read_native(temp / "out");
  ASSERT_TRUE(read);
  const Cell* back = directory_children(read->get())[1];
  // Reading must keep the column as codes into the dictionary; strings expanded on reading would
  // pass the row comparison but fail here.
  EXPECT_TRUE(extract_global_dict_codes(back).has_value());
  expect_same_rows(column.get(), back, "s");

  // All null: estimate 0, never rewritten. Distinct short strings, which their own blocks pack
  // tightly: the side file is not smaller.
  std::vector<std::optional<std::string>> distinct;
  // Eight-digit numbers from 10000000 to 10008997 in steps of 3, so no string occurs twice.
  for (int row = 0; row < 3000; ++row) distinct.push_back(std::to_string(10'000'000 + row * 3));
  for (const auto& [label, values] :
       std::vector<std::pair<std::string, CellRef>>{{"all null", str_column(std::vector<std::optional<std::string>>(3000))},
                                                    {"distinct", str_column(distinct)}}) {
    SinkInput plain{{"s"}, {Kind::Str}, {values}};
    ASSERT_TRUE(sink_through_morsels(temp / label, plain)) << label;
    Result<Manifest> kept = read_manifest(temp / label);
    ASSERT_TRUE(kept);
    EXPECT_EQ(dict_entry_of(kept->columns[0]), std::nullopt) << label;
    EXPECT_FALSE(path_exists(temp / label + "/c000.vx3.gdict")) << label;
    expect_table(temp / label, plain, label);
  }
}

TEST(NativeSink, DictionaryEstimateGate) {
  // k registers at 8 and the rest at 7 estimate 12098218.89 / (32 - k / 256): 1997 gives about
  // 499,936 (tried), 1998 about 500,017 (not tried).
  for (const auto& [high_registers, rewritten] : std::vector<std::pair<size_t, bool>>{{1997, true}, {1998, false}}) {
    TempDir temp;
    Result<std::unique_ptr<NativeSinkState>> opened = open_native_sink(temp / "out", {"s"}, {Kind::Str});
    ASSERT_TRUE(opened);
    // The real data has six distinct values and would gain from a dictionary. The only thing that
    // differs between the two cases is the sketch, which is overwritten after the rows are in and
    // before finishing reads it.
    ASSERT_TRUE(append_column_lanes_to_sink(**opened, std::vector<CellRef>{few_values(5000)}));
    Sketch& sketch = (*opened)->sketches[0];
    std::fill(sketch.begin(), sketch.end(), 7);
    // The order matters: the first fill sets the whole sketch to 7, and this one then raises the
    // leading registers to 8. Each raised register lowers the sum under the fraction by 1/256 and
    // so lifts the estimate a little.
    std::fill(sketch.begin(), sketch.begin() + static_cast<std::ptrdiff_t>(high_registers), 8);
    const double estimate = sketch_estimate(sketch);
    EXPECT_EQ(estimate <= NATIVE_SINK_DICT_ESTIMATE_LIMIT, rewritten) << estimate;
    ASSERT_TRUE(finish_native_sink(std::move(opened).value()));
    Result<Manifest> manifest = read_manifest(temp / "out");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(dict_entry_of(manifest->columns[0]).has_value(), rewritten) << high_registers;
  }
}

// Write and sync calls that fail once a countdown runs out.
int writes_left = -1;
int syncs_left = -1;
ssize_t failing_write(int fd, const void* bytes, size_t count) {
  // The first test short-circuits, so a counter that is off is not decremented any further.
  if (writes_left >= 0 && writes_left-- == 0) {
    // The sink reports the system's error code, so errno has to be set as a real failing call
    // would; the test compares the resulting text with that of EIO.
    errno = EIO;
    return -1;
  }
  return ::write(fd, bytes, count);
}
int failing_sync(int fd) {
  if (syncs_left >= 0 && syncs_left-- == 0) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

TEST(NativeSink, FailuresLeaveTheDestinationUntouched) {
  TempDir temp;
  const std::string dest = temp / "d";
  SinkInput old{{"x"}, {Kind::Int}, {counting_ints(100, 10)}};
  // Puts a finished table at the destination first, so that a failed run has something it could
  // damage.
  ASSERT_TRUE(sink_through_morsels(dest, old));
  const SinkInput input = every_kind(5000, 9);
  const NativeSinkFileOps ops{failing_write, failing_sync};
  struct Case {
    const char* name;
    int writes;
    int syncs;
  };
  // The third column's sync is the last step of its finish.
  // Opening writes nine headers; the thirteenth write is a block record.
  for (const Case& test : {Case{"third column's finish", -1, 2}, Case{"during a push", 12, -1}}) {
    // Both counters are set before opening because the header writes count too: with 12, nine are
    // used up by headers and three by records before the failure.
    writes_left = test.writes;
    syncs_left = test.syncs;
    Result<std::unique_ptr<NativeSinkState>> opened = open_native_sink(dest, input.names, input.kinds, ops);
    ASSERT_TRUE(opened) << test.name;
    Result<void> result = [&]() -> Result<void> {
      // Slices of 1,000 rows do not line up with blocks of 2,048, so lanes wait in the sink
      // between pushes, and the failure meets a state that is partly written and partly pending.
      for (uint64_t first = 0; first < 5000; first += 1000) {
        std::vector<CellRef> rows;
        for (const CellRef& column : input.columns) {
          std::vector<uint64_t> positions;
          for (uint64_t row = first; row < first + 1000; ++row) positions.push_back(row);
          rows.push_back(std::move(take_rows(column.get(), positions)).value());
        }
        Result<void> pushed = append_column_lanes_to_sink(**opened, rows);
        if (!pushed) return pushed;
      }
      return finish_native_sink(std::move(opened).value());
    }();
    // After a failed push the state still belongs to this result. Replacing it with an empty
    // pointer destroys the state, and that must remove the temporary directory checked below.
    opened = Result<std::unique_ptr<NativeSinkState>>(std::unique_ptr<NativeSinkState>());
    // Switched off ahead of the assertions, since a failed ASSERT leaves the test at once and an
    // armed counter would carry over into later ones.
    writes_left = syncs_left = -1;
    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error().to_string(), EngineError::io(IoError::from_os_error(EIO)).to_string()) << test.name;
    EXPECT_FALSE(path_exists(dest + ".tmp")) << test.name;
    expect_table(dest, old, test.name);
  }
}

TEST(NativeSink, RefusedDestinations) {
  TempDir temp;
  const std::string not_table = temp / "keep";
  ::mkdir(not_table.c_str(), 0777);
  write_bytes(not_table + "/keep.txt", {1});
  // The length is given for the name with a zero byte, as the string would otherwise end after
  // "a". The last name is an existing directory that holds a file but no table, which the sink
  // must not replace.
  for (const std::string& dest : {std::string(""), std::string("."), std::string(".."), std::string("/"),
                                  std::string("http://h/x"), std::string("a\0b", 3), temp.path() + "/x/..", not_table}) {
    Result<std::unique_ptr<NativeSinkState>> opened = open_native_sink(dest, {"i"}, {Kind::Int});
    EXPECT_FALSE(opened) << dest;
  }
  EXPECT_TRUE(path_exists(not_table + "/keep.txt"));
  EXPECT_FALSE(path_exists(not_table + ".tmp"));

  // An existing "{}.tmp" is an io error and stays as it was.
  const std::string dest = temp / "t";
  ::mkdir((dest + ".tmp").c_str(), 0777);
  write_bytes(dest + ".tmp/mine", {7});
  Result<std::unique_ptr<NativeSinkState>> opened = open_native_sink(dest, {"i"}, {Kind::Int});
  ASSERT_FALSE(opened);
  // Finding the prefix at position 0 means the message starts with it; the rest depends on the
  // system.
  EXPECT_EQ(opened.error().to_string().rfind("io error: ", 0), 0u) << opened.error().to_string();
  EXPECT_TRUE(path_exists(dest + ".tmp/mine"));

  // A trailing slash names the same table; an older table there is replaced, with no ".old" left.
  const std::string replaced = temp / "r";
  ASSERT_TRUE(sink_through_morsels(replaced, SinkInput{{"x"}, {Kind::Int}, {counting_ints(0, 5)}}));
  SinkInput newer{{"y"}, {Kind::Int}, {counting_ints(50, 3)}};
  // The old table has column x and five rows, the new one y and three, so leftovers of the old one
  // would show in the comparison.
  ASSERT_TRUE(sink_through_morsels(replaced + "/", newer));
  expect_table(replaced, newer, "replaced");
  EXPECT_FALSE(path_exists(replaced + ".old"));
  EXPECT_FALSE(path_exists(replaced + ".tmp"));
}

TEST(NativeSink, OneSlot) {
  TempDir temp;
  Result<std::unique_ptr<NativeSinkState>> opened = open_native_sink(temp / "o", {"i"}, {Kind::Int});
  ASSERT_TRUE(opened);
  NativeSinkSlot slot(std::move(opened).value());
  std::unique_ptr<NativeSinkState> state = slot.take();
  ASSERT_TRUE(state);
  // The slot holds at most one state. Taking from an empty slot throws instead of handing out a
  // null pointer, and putting the state back makes the next take work.
  EXPECT_THROW(slot.take(), std::exception);
  slot.put(std::move(state));
  EXPECT_TRUE(slot.take());
}

}  // namespace
}  // namespace tarvik
