/*
 * Checks how a dataset directory, which is a binary manifest plus one stored table per segment, is
 * parsed, scanned and opened as a plan. The tests build manifest bytes by hand, write real segment
 * tables next to them in a temporary directory, and pass the directory's path to the scan or open
 * call. Whether a segment was skipped shows from the outside: its files are removed or never
 * written, so a scan that tried to read it would return an error. The tests share helpers but no
 * state, since each makes its own data.
 */
#include "dataset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "blocks.h"
#include "builder.h"
#include "column_fixtures.h"
#include "io/blockindex.h"
#include "io/dataset.h"
#include "io/native_write.h"
#include "kernels/table.h"
#include "native_fixtures.h"
#include "spill.h"

namespace tarvik {
namespace {

using testing::Bytes;
using testing::error_text;
using testing::expect_same_rows;
using testing::put_le;
using testing::put_text;
using testing::read_bytes;
using testing::str_column;
using testing::TempDir;
using testing::write_bytes;

// The kind and flag are raw bytes rather than enum values, so a test can write codes the parser
// must refuse, such as kind 5, or an odd flag such as 7.
struct ColumnSpec {
  std::string name;
  uint8_t kind;
  uint8_t shared;
};
// Both key ends are inclusive. A range with min_key above max_key, such as [5, 4], holds no key.
struct SegmentSpec {
  std::string dir;
  int64_t min_key;
  int64_t max_key;
};

// Builds a manifest field by field in the order the parser reads it: magic, two-byte version,
// four-byte key column, four-byte column count, the columns, four-byte segment count, the
// segments. Nothing is validated here, so bad names, kinds and ranges reach the parser as given. A
// change to a width or to the order must also be made in the byte lists of the parser table.
Bytes dataset_bytes(uint32_t key_column, const std::vector<ColumnSpec>& columns,
                    const std::vector<SegmentSpec>& segments) {
  Bytes out(std::begin(DATASET_MAGIC), std::end(DATASET_MAGIC));
  put_le(out, 1, 2);
  put_le(out, key_column, 4);
  put_le(out, columns.size(), 4);
  for (const ColumnSpec& column : columns) {
    put_text(out, column.name);
    out.push_back(column.kind);
    out.push_back(column.shared);
  }
  put_le(out, segments.size(), 4);
  for (const SegmentSpec& segment : segments) {
    put_text(out, segment.dir);
    // An eight-byte field sits between the dir and the key range. It is zero for each segment
    // here, and it must be written or the keys that follow would shift.
    put_le(out, 0, 8);
    // The cast keeps the two's complement bits of a negative key: -5 is written as 2^64 - 5 and
    // reads back as -5.
    put_le(out, static_cast<uint64_t>(segment.min_key), 8);
    put_le(out, static_cast<uint64_t>(segment.max_key), 8);
  }
  return out;
}

// Yields count consecutive values starting at first, so ints_from(10, 11) is 10 to 20 and the last
// value is first + count - 1.
CellRef ints_from(int64_t first, int64_t count) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (int64_t value = first; value < first + count; ++value) push_int(builder, value);
  return build_int_vector(std::move(builder));
}

// Writes one segment as an ordinary native table. The views borrow from names, which therefore has
// to stay alive until the table is built. The function returns void because the ASSERT macros
// leave it with a plain return; a failure ends this helper, not its caller.
void write_segment(const std::string& path, const std::vector<std::string>& names, std::vector<CellRef> columns) {
  std::vector<std::string_view> views(names.begin(), names.end());
  KernelResult<CellRef> table = table_from_columns(views, std::move(columns));
  ASSERT_TRUE(table);
  ASSERT_TRUE(write_native(table->get(), path));
}

// Each refused manifest is broken in one chosen place, and the exact message shows which check
// caught it. This also fixes the order of checks: version 2 is reported although the bytes after
// it are too few, while version 1 with the same length is reported as truncated.
TEST(DatasetManifest, ParserTable) {
  const Bytes magic(std::begin(DATASET_MAGIC), std::end(DATASET_MAGIC));
  auto with = [](Bytes bytes, std::initializer_list<uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
  };
  // Version 1, key column 0 and a column count of 1, then a name length of 1000 with no name
  // behind it. The length has to be checked against the remaining bytes before the name is read.
  Bytes long_name = with(magic, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  put_le(long_name, 1000, 4);
  Bytes bad_dir = dataset_bytes(0, {{"k", 1, 0}}, {});
  // Drops the four-byte segment count of 0 and writes 1 in its place, then a dir of length 2
  // holding bytes that are not UTF-8. The data stops there, so the text check has to come before
  // the read of the segment's numbers.
  bad_dir.resize(bad_dir.size() - 4);
  put_le(bad_dir, 1, 4);
  put_le(bad_dir, 2, 4);
  bad_dir.push_back(0xff);
  bad_dir.push_back(0xfe);
  Bytes trailing = dataset_bytes(0, {{"k", 1, 0}}, {{"a", 0, 1}});
  trailing.push_back(0);
  Bytes kind_five = dataset_bytes(0, {{"k", 5, 0}}, {});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"seven bytes", Bytes(magic.begin(), magic.begin() + 7), "dataset manifest truncated"},
      {"wrong magic", Bytes(8, 'x'), "bad dataset manifest magic"},
      {"magic alone", magic, "dataset manifest truncated"},
      {"magic and a byte", with(magic, {1}), "dataset manifest truncated"},
      {"version 2", with(magic, {2, 0, 0, 0}), "unsupported dataset format version"},
      {"version 1 and two bytes", with(magic, {1, 0, 0, 0}), "dataset manifest truncated"},
      {"long column name", long_name, "column name length 1000 exceeds manifest size"},
      {"dir not text", bad_dir, "segment dir is not valid text"},
      {"kind 5", kind_five, "unknown kind code 5"},
      {"slash in dir", dataset_bytes(0, {}, {{"a/b", 0, 1}}), "segment dir escapes the dataset directory"},
      {"dot dot", dataset_bytes(0, {}, {{"..", 0, 1}}), "segment dir escapes the dataset directory"},
      {"dot dot inside", dataset_bytes(0, {}, {{"a..b", 0, 1}}), "segment dir escapes the dataset directory"},
      {"trailing byte", trailing, "trailing bytes after dataset manifest"},
  };
  for (const Case& test : cases) {
    Result<DatasetManifest> parsed = parse_dataset_manifest_bytes(test.bytes);
    ASSERT_FALSE(parsed) << test.name;
    EXPECT_EQ(error_text(parsed.error()), "format error: " + test.message) << test.name;
  }

  // Table kind, an empty dir, a key column out of range and any nonzero flag all parse.
  Result<DatasetManifest> parsed =
      parse_dataset_manifest_bytes(dataset_bytes(2, {{"t", 4, 0}, {"s", 0, 7}}, {{"", -5, 3}}));
  // The key column is 2 with only two columns, so the parser leaves that range check to later
  // steps. Flag 7 reads as true.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_column, 2u);
  ASSERT_EQ(parsed->columns.size(), 2u);
  EXPECT_EQ(parsed->columns[0].kind, Kind::Table);
  EXPECT_EQ(parsed->shared_dict, (std::vector<bool>{false, true}));
  ASSERT_EQ(parsed->segments.size(), 1u);
  EXPECT_EQ(parsed->segments[0].dir, "");
  EXPECT_EQ(parsed->segments[0].min_key, -5);
  EXPECT_EQ(parsed->segments[0].max_key, 3);
}

// Segments [0, 9] and [10, 20] of a key column and a value column (key * 10).
struct TwoSegments {
  // Members initialise in declaration order and root is built from temp, so temp has to stay
  // first.
  TempDir temp;
  std::string root = temp / "set";
  Schema fields = {{"key", Kind::Int}, {"value", Kind::Int}};

  TwoSegments() {
    ::mkdir(root.c_str(), 0777);
    // In this segment the values equal the keys, 0 to 9. In the next one keys 10 to 20 carry 100
    // to 110, so a value tells which segment it came from.
    write_segment(root + "/s0", {"key", "value"}, {ints_from(0, 10), ints_from(0, 10)});
    write_segment(root + "/s1", {"key", "value"}, {ints_from(10, 11), ints_from(100, 11)});
    write_bytes(root + "/dataset.vx3",
                dataset_bytes(0, {{"key", 1, 0}, {"value", 1, 0}}, {{"s0", 0, 9}, {"s1", 10, 20}}));
  }
  Result<DatasetScan> scan(std::vector<ColumnBound> bounds, std::vector<std::string> wanted = {"key", "value"}) {
    return scan_dataset_segments(root, fields, 0, bounds, wanted);
  }
};

// Sets only the inclusive lower end. The literal's C++ type picks the alternative of Value, so
// int64_t{10} and 10.0 make different bounds.
ColumnBound lower_bound(std::string column, ColumnBound::Value value) {
  ColumnBound bound;
  bound.column = std::move(column);
  bound.lower = std::move(value);
  return bound;
}

TEST(DatasetScan, PrunesSegmentsByKeyRange) {
  TwoSegments set;
  // key >= 10 reads only the second segment: the first one's files are gone and nothing fails.
  remove_tree(set.root + "/s0");
  Result<DatasetScan> second = set.scan({lower_bound("key", int64_t{10})});
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(second->parts.size(), 1u);
  expect_same_rows(ints_from(10, 11).get(), table_column_by_name(second->parts[0].get(), "key"), "key");
  expect_same_rows(ints_from(100, 11).get(), table_column_by_name(second->parts[0].get(), "value"), "value");

  // Bounds that cannot exclude the first segment all try to read its missing files.
  ColumnBound not_equal;
  not_equal.column = "key";
  not_equal.lower = int64_t{100};
  not_equal.not_equal = int64_t{3};
  // The first bound keeps segment [0, 9] because 9 is still inside it. The next two would exclude
  // that segment if their lower ends, 10.0 and 100, were compared with its maximum of 9, so a
  // failing scan shows that they were not used for pruning. The last exceeds every stored value,
  // yet only the key column has ranges in the manifest.
  const std::vector<std::pair<const char*, ColumnBound>> reads_both = {
      {"key > 9 (bounds are inclusive)", lower_bound("key", int64_t{9})},
      {"a Float literal", lower_bound("key", 10.0)},
      {"a bound carrying not-equal", not_equal},
      {"a bound on another column", lower_bound("value", int64_t{1000})},
  };
  for (const auto& [name, bound] : reads_both) {
    Result<DatasetScan> scan = set.scan({bound});
    EXPECT_FALSE(scan) << name;
  }
}

TEST(DatasetScan, ReadsBothAndExcludesAll) {
  TwoSegments set;
  // The bound is on a column that is not among the wanted ones. It selects whole segments, not
  // rows: keys 0 to 8 lie below 9, but their values are still expected in the result.
  Result<DatasetScan> both = set.scan({lower_bound("key", int64_t{9})}, {"value"});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->parts.size(), 2u);
  Result<CellRef> whole = materialize_dataset_scan(*both, {"value"});
  ASSERT_TRUE(whole);
  IntBuilder expected = new_int_builder(Kind::Int);
  for (int64_t value = 0; value < 10; ++value) push_int(expected, value);
  for (int64_t value = 100; value < 111; ++value) push_int(expected, value);
  expect_same_rows(build_int_vector(std::move(expected)).get(), table_column_by_name(whole->get(), "value"), "value");
  ASSERT_EQ(both->distinct_hints.size(), 1u);
  ASSERT_TRUE(both->distinct_hints[0]);
  // There are 10 + 11 = 21 different values; the tolerance allows for the hint being an estimate.
  EXPECT_NEAR(*both->distinct_hints[0], 21.0, 1.0);

  // An upper bound below every segment: one empty table of the wanted kinds, no indexes, no hints.
  ColumnBound below;
  below.column = "key";
  below.upper = int64_t{-1};
  // The names are asked for in the reverse of the schema's order, and the empty table has to
  // follow the request.
  Result<DatasetScan> none = set.scan({below}, {"value", "key"});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->parts.size(), 1u);
  EXPECT_EQ(none->parts[0]->lanes, 0u);
  EXPECT_EQ(table_column_names(none->parts[0].get()), (std::vector<std::string>{"value", "key"}));
  EXPECT_EQ(table_column_by_name(none->parts[0].get(), "key")->kind, Kind::Int);
  EXPECT_TRUE(none->segment_indexes.empty());
  EXPECT_FALSE(none->distinct_hints[0]);

  // A wanted name the plan does not know, and a key column past the fields: type mismatch.
  EXPECT_EQ(set.scan({}, {"nope"}).error().to_string(), EngineError::type().to_string());
  EXPECT_EQ(scan_dataset_segments(set.root, set.fields, 2, {}, {"key"}).error().to_string(),
            EngineError::type().to_string());
}

TEST(DatasetScan, InvertedRangeIsNeverRead) {
  TempDir temp;
  const std::string root = temp / "set";
  ::mkdir(root.c_str(), 0777);
  // The directory "missing" is never created, so the scan can succeed only if the range [5, 4] is
  // dropped without opening it, even with no bounds given.
  write_bytes(root + "/dataset.vx3", dataset_bytes(0, {{"key", 1, 0}}, {{"missing", 5, 4}}));
  Result<DatasetScan> scan = scan_dataset_segments(root, {{"key", Kind::Int}}, 0, {}, {"key"});
  ASSERT_TRUE(scan) << scan.error().to_string();
  ASSERT_EQ(scan->parts.size(), 1u);
  EXPECT_EQ(scan->parts[0]->lanes, 0u);
}

// Adds a one-value block index to column 0 of a stored table, as a writer of larger tables would.
void add_block_index(const std::string& table) {
  Result<Manifest> manifest = read_manifest(table);
  ASSERT_TRUE(manifest);
  ManifestColumn& column = manifest->columns[0];
  const std::string path = table + "/" + column.file;
  Bytes file = read_bytes(path);
  while (file.size() % 8 != 0) file.push_back(0);
  const std::vector<uint8_t> blob = encode_block_index(BlockIndex{{0}, {0, 1}, {0}});
  // The entry takes file.size() as the blob's offset, so it has to be made after the padding and
  // before the blob is appended. A 13-byte file, for instance, is padded to 16 and the entry says
  // 16.
  column.entries.push_back({static_cast<uint16_t>(EntryTag::BlockIndex), {{file.size(), blob.size()}}});
  file.insert(file.end(), blob.begin(), blob.end());
  write_bytes(path, file);
  ASSERT_TRUE(write_manifest_file(table, *manifest));
}

TEST(DatasetScan, StartBlocksCountEveryPartialBlock) {
  TempDir temp;
  const std::string root = temp / "set";
  ::mkdir(root.c_str(), 0777);
  // With 2048 rows to a block these take 3, 1 and 1 blocks: 4097 is two full blocks and one row.
  // The segments therefore start at blocks 0, 3 and 4; rounding down would give 0, 2 and 3.
  const std::vector<int64_t> rows = {4097, 2048, 1};
  std::vector<SegmentSpec> segments;
  for (size_t segment = 0; segment < rows.size(); ++segment) {
    const std::string dir = "s" + std::to_string(segment);
    write_segment(root + "/" + dir, {"key"}, {ints_from(0, rows[segment])});
    add_block_index(root + "/" + dir);
    segments.push_back({dir, 0, rows[segment] - 1});
  }
  write_bytes(root + "/dataset.vx3", dataset_bytes(0, {{"key", 1, 0}}, segments));
  Result<DatasetScan> scan = scan_dataset_segments(root, {{"key", Kind::Int}}, 0, {}, {"key"});
  ASSERT_TRUE(scan) << scan.error().to_string();
  ASSERT_EQ(scan->segment_indexes.size(), 3u);
  std::vector<uint64_t> starts;
  for (const SegmentBlockIndexes& indexes : scan->segment_indexes) {
    starts.push_back(indexes.start_block);
    ASSERT_EQ(indexes.indexes.size(), 1u);
    EXPECT_TRUE(indexes.indexes[0]);
  }
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 3, 4}));
}

// Three values of more than 8 bytes each over many rows: the writer stores them GlobalDict-coded.
CellRef few_strings(size_t rows, const std::string& prefix) {
  std::vector<std::optional<std::string>> values;
  for (size_t row = 0; row < rows; ++row) values.push_back(prefix + "-value-" + std::to_string(row % 3));
  return str_column(values);
}

// One string everywhere: stored as a single Constant record, not GlobalDict-coded.
CellRef one_string(size_t rows) {
  return str_column(std::vector<std::optional<std::string>>(rows, std::string("the-same-long-string")));
}

// Tells whether column "s" still carries dictionary codes; the table must have a column of that
// name.
bool coded(const Cell* table) { return extract_global_dict_codes(table_column_by_name(table, "s")).has_value(); }

TEST(DatasetScan, SharedDictionaries) {
  struct Case {
    const char* name;
    uint8_t shared;
    bool second_plain;
    std::vector<bool> coded_after;
  };
  // Codes survive in all parts or in none. One plainly stored segment costs the other its codes
  // too, and so does an unset flag, even when both segments are coded on disk.
  const std::vector<Case> cases = {
      {"shared and coded throughout", 1, false, {true, true}},
      {"not marked shared", 0, false, {false, false}},
      {"one segment stored plainly", 1, true, {false, false}},
  };
  for (const Case& test : cases) {
    TempDir temp;
    const std::string root = temp / "set";
    ::mkdir(root.c_str(), 0777);
    const CellRef first = few_strings(5000, "a");
    const CellRef second = test.second_plain ? one_string(300) : few_strings(5000, "b");
    write_segment(root + "/s0", {"k", "s"}, {ints_from(0, 5000), CellRef(first)});
    // The key column takes its length from the string column, 5000 or 300 rows, because both
    // belong to one table.
    write_segment(root + "/s1", {"k", "s"}, {ints_from(0, second->lanes), CellRef(second)});
    write_bytes(root + "/dataset.vx3", dataset_bytes(0, {{"k", 1, 0}, {"s", 3, test.shared}}, {{"s0", 0, 9}, {"s1", 0, 9}}));
    // Reads the segment directly, without the scan, to prove that it is coded on disk. Otherwise
    // the cases that expect no codes could pass without the scan having removed any.
    Result<CellRef> stored = read_native_columns(root + "/s0", std::vector<WantedColumn>{{"s", Kind::Str}});
    ASSERT_TRUE(stored);
    ASSERT_TRUE(coded(stored->get())) << "the writer stores few strings GlobalDict-coded";

    Result<DatasetScan> scan = scan_dataset_segments(root, {{"k", Kind::Int}, {"s", Kind::Str}}, 0, {}, {"s"});
    ASSERT_TRUE(scan) << scan.error().to_string();
    ASSERT_EQ(scan->parts.size(), 2u);
    for (size_t part = 0; part < 2; ++part) {
      EXPECT_EQ(coded(scan->parts[part].get()), test.coded_after[part]) << test.name << " part " << part;
    }
    // Coded or not, the rows must come back unchanged.
    expect_same_rows(first.get(), table_column_by_name(scan->parts[0].get(), "s"), test.name);
    expect_same_rows(second.get(), table_column_by_name(scan->parts[1].get(), "s"), test.name);
  }
}

TEST(OpenNativeScan, DatasetOrTable) {
  TwoSegments set;
  Result<Plan> dataset = open_native_scan(set.root);
  ASSERT_TRUE(dataset) << dataset.error().to_string();
  const auto& scan = std::get<Plan::Scan>(dataset->node);
  const auto* source = std::get_if<ScanSource::Dataset>(&scan.source.source);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->path, set.root);
  EXPECT_EQ(source->manifest_word, 0u);
  ASSERT_EQ(scan.schema.size(), 2u);
  EXPECT_EQ(scan.schema[1].name, "value");
  EXPECT_EQ(scan.schema[1].kind, Kind::Int);

  // A segment directory is itself a complete native table, so opening it directly gives a Native
  // source instead of a Dataset one.
  Result<Plan> table = open_native_scan(set.root + "/s1");
  ASSERT_TRUE(table);
  const auto& table_scan = std::get<Plan::Scan>(table->node);
  ASSERT_NE(std::get_if<ScanSource::Native>(&table_scan.source.source), nullptr);
  EXPECT_EQ(table_scan.schema.size(), 2u);

  // A "dataset.vx3" that is a directory takes the dataset branch and fails reading it.
  TempDir temp;
  const std::string odd = temp / "odd";
  ::mkdir(odd.c_str(), 0777);
  ::mkdir((odd + "/dataset.vx3").c_str(), 0777);
  Result<Plan> failed = open_native_scan(odd);
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(failed.error().to_string().rfind("io error: ", 0), 0u) << failed.error().to_string();
}

}  // namespace
}  // namespace tarvik
