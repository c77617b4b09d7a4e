// The whole-file CSV read: chunk planning, the parallel attempt against the serial read, its
// fallback on a bad record, projections, row limits and header checks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "csv_fixtures.h"
#include "flatten.h"
#include "io/csv/read.h"
#include "kernels/table.h"
#include "pipeline/source/csv.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::CsvFile;

const Schema THREE = {{"i", Kind::Int}, {"f", Kind::Float}, {"s", Kind::Str}};
const std::vector<uint64_t> ALL = {0, 1, 2};

// About `bytes` of records "i,f,s" behind a header, with a fixed seed.
std::string records_of_size(uint64_t bytes) {
  // The fixed seed restarts on each call, so equal sizes give equal bytes.
  std::mt19937_64 random(5);
  std::string data = "i,f,s\n";
  // The size is tested between records, so the text ends with a whole record and its line feed,
  // and may run past `bytes` by part of one record.
  while (data.size() < bytes) {
    // The cast comes before the subtraction so that the result can be negative; values run from
    // -1,000,000 to 1,000,000.
    data += std::to_string(static_cast<int64_t>(random() % 2000001) - 1000000) + ',' +
            std::to_string(static_cast<double>(random() % 100000) / 7.0) + ",w" + std::to_string(random() % 100) + '\n';
  }
  return data;
}

// A digest of every value and validity byte of every column, for comparing whole tables.
std::vector<uint64_t> table_digest(const Cell* table) {
  // Gives two entries for each column, its digest and then its row count. Every row is mixed in
  // whether valid or not, so equal digests also require the same filler under nulls, which is
  // stricter than expect_same_rows.
  std::vector<uint64_t> digests;
  const auto mix = [](uint64_t digest, const void* bytes, size_t length) {
    for (size_t index = 0; index < length; ++index) {
      // Multiplying after each byte makes the order matter, so swapped rows change the digest.
      digest = (digest ^ static_cast<const uint8_t*>(bytes)[index]) * 0x100000001b3ULL;
    }
    return digest;
  };
  for (const CellRef& column : table_columns_range(table, 0, table_column_count(table))) {
    uint64_t digest = 0xcbf29ce484222325ULL;
    const auto add = [&](const auto& flat) {
      digest = mix(digest, flat.validity.data(), flat.validity.size());
      for (size_t row = 0; row < flat.values.size(); ++row) {
        // Strings are mixed in by their characters, because the bytes of a string object include a
        // pointer that differs between tables.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(flat)>, FlatStrs>) {
          digest = mix(digest, flat.values[row].data(), flat.values[row].size() + 1);
        } else {
          digest = mix(digest, &flat.values[row], sizeof flat.values[row]);
        }
      }
    };
    if (column->kind == Kind::Str) {
      add(flatten_vector_strs(column.get()));
    } else if (column->kind == Kind::Float) {
      add(flatten_vector_floats(column.get()));
    } else {
      add(flatten_vector_ints(column.get()));
    }
    digests.push_back(digest);
    digests.push_back(column->lanes);
  }
  return digests;
}

TEST(CsvChunks, CountsFollowSizeAndWorkers) {
  // The line is 16 bytes with its line feed and divides a MiB evenly, so lines_of returns exactly
  // the size asked for.
  const std::string line = "abcdefghijklmno\n";
  const auto lines_of = [&](uint64_t bytes) {
    std::string data;
    data.reserve(bytes);
    while (data.size() < bytes) data += line;
    return data;
  };
  // With 8 workers, 32 chunks are four for each worker. With 2 workers, four each would be 8, but
  // 6 MiB gives only 6, one for each MiB.
  EXPECT_EQ(plan_csv_chunks(lines_of(100ULL << 20), 8).size(), 32u);
  EXPECT_EQ(plan_csv_chunks(lines_of(6ULL << 20), 2).size(), 6u);
  // One long line has no line feed after the first target.
  const std::string long_line = std::string(5ULL << 20, 'x') + "\n";
  const std::vector<CsvChunk> single = plan_csv_chunks(long_line, 4);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].ends_file);
  const std::vector<CsvChunk> chunks = plan_csv_chunks(lines_of(6ULL << 20), 2);
  // Each chunk must start where the one before ended, so no byte between them is lost or read
  // twice, and only the last may be marked as ending the file.
  for (size_t index = 0; index < chunks.size(); ++index) {
    if (index > 0) EXPECT_EQ(chunks[index].start, chunks[index - 1].end);
    EXPECT_EQ(chunks[index].ends_file, index + 1 == chunks.size());
  }
}

TEST(CsvRead, WorkerCountsGiveIdenticalTables) {
  for (uint64_t megabytes : {3, 6}) {
    CsvFile file(records_of_size(megabytes << 20));
    std::vector<std::vector<uint64_t>> tables;
    for (uint64_t workers : {1, 2, 8}) {
      // The worker count applies while `scope` lives, which is until the end of this pass, so it
      // covers the read below.
      testing::WorkersFor scope(workers);
      Result<CellRef> table = read_csv_parallel(file.path(), CsvOptions{}, THREE, ALL, std::nullopt);
      ASSERT_TRUE(table.ok()) << table.error().to_string();
      tables.push_back(table_digest(table->get()));
    }
    EXPECT_EQ(tables[0], tables[1]) << megabytes;
    EXPECT_EQ(tables[0], tables[2]) << megabytes;
  }
}

#ifndef __SANITIZE_ADDRESS__
// 100 MiB in 32 chunks on 8 workers against the serial read: the same rows in the same order.
TEST(CsvRead, AHundredMegabytesReadAlikeOnOneAndEightWorkers) {
  // Six bytes are the header "i,f,s\n". Without it the block is whole records ending in a line
  // feed, so it can be repeated without splitting a record.
  const std::string block = records_of_size(1 << 20).substr(6);
  std::string data = "i,f,s\n";
  data.reserve(101ULL << 20);
  while (data.size() < (100ULL << 20)) data += block;
  CsvFile file(data);
  data = {};
  std::vector<CellRef> tables;
  for (uint64_t workers : {1, 8}) {
    testing::WorkersFor scope(workers);
    Result<CellRef> table = read_csv_parallel(file.path(), CsvOptions{}, THREE, ALL, std::nullopt);
    ASSERT_TRUE(table.ok()) << table.error().to_string();
    tables.push_back(std::move(table).value());
  }
  // Whole tables are kept here and compared column by column, so a mismatch names its column.
  ASSERT_EQ(table_row_count(tables[0].get()), table_row_count(tables[1].get()));
  for (size_t column = 0; column < 3; ++column) {
    // The list returned by table_columns_range is a temporary, so these raw pointers rely on
    // `tables` keeping the columns alive.
    const Cell* serial = table_columns_range(tables[0].get(), column, column + 1)[0].get();
    const Cell* parallel = table_columns_range(tables[1].get(), column, column + 1)[0].get();
    if (serial->kind == Kind::Str) {
      // Only values are compared, not validity; the generated records leave no field empty.
      EXPECT_EQ(flatten_vector_strs(serial).values, flatten_vector_strs(parallel).values) << column;
    } else if (serial->kind == Kind::Float) {
      EXPECT_EQ(flatten_vector_floats(serial).values, flatten_vector_floats(parallel).values) << column;
    } else {
      EXPECT_EQ(flatten_vector_ints(serial).values, flatten_vector_ints(parallel).values) << column;
    }
  }
}
#endif

TEST(CsvRead, ABadRecordIsReportedAtItsSerialLine) {
  std::string data = records_of_size(6ULL << 20);
  const uint64_t lines = static_cast<uint64_t>(std::count(data.begin(), data.end(), '\n'));
  // About 6 MiB of good records come before the bad one and 1 MiB after it, so a line number
  // counted from the start of a later chunk would come out too small.
  data += "12,oops,w\n" + records_of_size(1 << 20).substr(6);
  CsvFile file(data);
  testing::WorkersFor scope(4);
  Result<CellRef> table = read_csv_parallel(file.path(), CsvOptions{}, THREE, ALL, std::nullopt);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().to_string(), "csv parse error at line " + std::to_string(lines + 1) + ": invalid f64 value \"oops\"");
}

TEST(CsvRead, ProjectionsLimitsAndHeaders) {
  CsvFile file("i,f,s\n1,1.5,a\n2,2.5,b\n3,,c\n4,4.5,\n5,5.5,e\n");
  // Out of order and with a repeat: the table still has each column once, in file order.
  const std::vector<uint64_t> reversed = {2, 0, 2};
  Result<CellRef> table = read_csv_parallel(file.path(), CsvOptions{}, THREE, reversed, std::nullopt);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table_column_names(table->get()), (std::vector<std::string>{"i", "s"}));
  const std::vector<uint64_t> outside = {5};
  EXPECT_EQ(read_csv_parallel(file.path(), CsvOptions{}, THREE, outside, std::nullopt).error().to_string(),
            "shape mismatch");
  // Pairs of a limit and the rows expected from the five in the file: 0 is a real limit and gives
  // no rows, and a limit past the end gives all five.
  for (const auto& [limit, rows] : {std::pair<uint64_t, uint64_t>{0, 0}, {3, 3}, {10, 5}}) {
    Result<CellRef> limited = read_csv_parallel(file.path(), CsvOptions{}, THREE, ALL, limit);
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(table_row_count(limited->get()), rows);
  }
  const Schema four = {{"i", Kind::Int}, {"f", Kind::Float}, {"s", Kind::Str}, {"t", Kind::Str}};
  EXPECT_EQ(read_csv_parallel(file.path(), CsvOptions{}, four, ALL, std::nullopt).error().to_string(),
            "csv parse error at line 1: expected 4 fields, found 3");
  const Schema renamed = {{"x", Kind::Int}, {"y", Kind::Float}, {"z", Kind::Str}};
  EXPECT_TRUE(read_csv_parallel(file.path(), CsvOptions{}, renamed, ALL, std::nullopt).ok());

  // A file without records still gives all three columns, each with no rows.
  CsvFile header_only("i,f,s\n");
  Result<CellRef> empty = read_csv_parallel(header_only.path(), CsvOptions{}, THREE, ALL, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(table_row_count(empty->get()), 0u);
  EXPECT_EQ(table_column_count(empty->get()), 3u);

  // An empty projection still validates every record; a limit stops before a later bad one.
  CsvFile bad("i,f,s\n1,1.5,a\n2,2.5\n");
  EXPECT_EQ(read_csv_parallel(bad.path(), CsvOptions{}, THREE, {}, std::nullopt).error().to_string(),
            "csv parse error at line 3: expected 3 fields, found 2");
  EXPECT_TRUE(read_csv_parallel(bad.path(), CsvOptions{}, THREE, ALL, 1).ok());
}

TEST(CsvRead, ScanTablesComeInFileOrder) {
  CsvFile file("i,f,s\n1,1.5,a\n2,2.5,b\n");
  // Names in reverse file order still give the file's order: callers select by name.
  Result<CellRef> table = read_csv_scan_table(file.path(), CsvOptions{}, THREE, {"s", "i"}, std::nullopt);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table_column_names(table->get()), (std::vector<std::string>{"i", "s"}));
  // The limit applies to scans as well: one of the two records is read.
  Result<CellRef> capped = read_csv_scan_table(file.path(), CsvOptions{}, THREE, {"f"}, 1);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(table_row_count(capped->get()), 1u);
  // A name missing from the schema is a type mismatch, while a column index out of range in
  // read_csv_parallel is a shape mismatch.
  EXPECT_EQ(read_csv_scan_table(file.path(), CsvOptions{}, THREE, {"x"}, std::nullopt).error().to_string(),
            "type mismatch");
}

}  // namespace
}  // namespace tarvik
