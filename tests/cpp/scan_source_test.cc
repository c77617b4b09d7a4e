// File inputs of the pipelines: block-index pruning of table sources (hand-made indexes, a written
// native table's own and a dataset's per segment), Parquet sources over row groups, the scan
// sources read whole, and global aggregates answered from Parquet footers.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "builder.h"
#include "dataset.h"
#include "exec/mod.h"
#include "expr_samples.h"
#include "flatten.h"
#include "io/blockindex.h"
#include "io/dataset.h"
#include "io/native_write.h"
#include "io/parquet_pages.h"
#include "kernel_columns.h"
#include "kernels/table.h"
#include "native_fixtures.h"
#include "parquet_fixtures.h"
#include "parquet_value_fixtures.h"
#include "pipeline/driver.h"
#include "pipeline/special.h"
#include "pipeline/source/parquet.h"
#include "pipeline/source/table.h"
#include "plan/build.h"
#include "plan/builders.h"
#include "query/collect.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::failure_of;
using testing::TempDir;
using testing::int_values_column;
using samples::col;
using samples::lit;
using samples::cmp;

// Feeds scan sources hand-built tables, block indexes, manifests and Parquet footers, then checks
// which morsels stay, which rows come back and when footers alone give an aggregate. A pruning
// case is an expression compiled against XYFS and passed to prune_morsels; the answer is one byte
// per morsel, or nullopt when nothing can be pruned. The tables behind those cases hold dummy
// values, so the attached index alone decides the outcome and must be attached before the question
// is asked. A declined footer answer is a success without a value, told apart from an error.
CellRef table_of_names(const std::vector<std::string>& names, std::vector<CellRef> columns) {
  std::vector<std::string_view> views(names.begin(), names.end());
  KernelResult<CellRef> table = table_from_columns(views, std::move(columns));
  EXPECT_TRUE(table.ok());
  return std::move(table).value();
}

// Returns an empty vector when the column is missing, so the comparison that follows fails by
// value instead of dereferencing null. Validity is dropped: a null row would show up as whatever
// value its lane holds, so this suits only columns without nulls.
std::vector<int64_t> column_ints(const Cell* table, std::string_view name) {
  const Cell* column = table_column_by_name(table, name);
  EXPECT_NE(column, nullptr) << name;
  if (column == nullptr) return {};
  const FlatInts flat = flatten_vector_ints(column);
  return std::vector<int64_t>(flat.values.begin(), flat.values.end());
}

// The bytes of a "dataset.vx3" keyed by column 0: (name, kind code) columns, (dir, min, max) segments.
testing::Bytes dataset_manifest(const std::vector<std::pair<std::string, uint8_t>>& columns,
                                const std::vector<std::tuple<std::string, int64_t, int64_t>>& segments) {
  testing::Bytes out(std::begin(DATASET_MAGIC), std::end(DATASET_MAGIC));
  testing::put_le(out, 1, 2);
  testing::put_le(out, 0, 4);
  testing::put_le(out, columns.size(), 4);
  for (const auto& [name, kind] : columns) {
    testing::put_text(out, name);
    out.push_back(kind);
    out.push_back(0);
  }
  testing::put_le(out, segments.size(), 4);
  for (const auto& [directory, low, high] : segments) {
    testing::put_text(out, directory);
    testing::put_le(out, 0, 8);
    // The cast keeps the two's complement bits of a negative key: -1 is written as eight 0xFF
    // bytes, the same bytes a signed write would give.
    testing::put_le(out, static_cast<uint64_t>(low), 8);
    testing::put_le(out, static_cast<uint64_t>(high), 8);
  }
  return out;
}

// An initializer list would not do here, since its elements are const and a move-only Expr cannot
// be copied out of them. The comma fold runs left to right, so argument order becomes the order of
// the output columns; no arguments give an empty list.
template <class... E>
ExprList list(E... exprs) {
  ExprList out;
  (out.push_back(std::move(exprs)), ...);
  return out;
}

// --- Block-index pruning -------------------------------------------------------------------------

// The index of one column over its blocks: postings[k] are the blocks of values[k].
std::shared_ptr<const BlockIndex> index_of(std::vector<std::pair<int64_t, std::vector<uint32_t>>> postings) {
  auto index = std::make_shared<BlockIndex>();
  // One more offset than values: the blocks of values[k] run from blocks[offsets[k]] up to, but
  // not including, blocks[offsets[k + 1]]. The postings {3: 1}, {7: 0, 3}, {9: 4, 5} become values
  // 3, 7, 9, blocks 1, 0, 3, 4, 5 and offsets 0, 1, 3, 5. Nothing is sorted here; the callers
  // below list values and blocks in ascending order.
  index->offsets.push_back(0);
  for (auto& [value, blocks] : postings) {
    index->values.push_back(value);
    index->blocks.insert(index->blocks.end(), blocks.begin(), blocks.end());
    index->offsets.push_back(static_cast<uint32_t>(index->blocks.size()));
  }
  return index;
}

// Positions matter: x is 0, y is 1, f is 2 and s is 3, and the index lists attached below have one
// entry per column in this order. The block-index tests compile predicates against this schema, so
// a source with another column order would be asked about the wrong index.
const Schema XYFS = {{"x", Kind::Int}, {"y", Kind::Int}, {"f", Kind::Float}, {"s", Kind::Str}};

// A source of `morsels` blocks per table over columns x, y, f and s (the values are not read).
std::unique_ptr<TableSource> pruning_source(const std::vector<uint64_t>& morsels_per_table) {
  std::vector<CellRef> tables;
  for (uint64_t morsels : morsels_per_table) {
    const uint64_t rows = morsels * BLOCK_LANES;
    FloatBuilder floats = new_float_builder();
    StrBuilder texts = new_str_builder();
    for (uint64_t row = 0; row < rows; ++row) {
      push_float(floats, 0.5);
      push_str(texts, "a", 1);
    }
    // x and y are 0 in every row, so a kept morsel for x == 7 can come only from the index, not
    // from a look at the values.
    tables.push_back(table_of_names({"x", "y", "f", "s"}, {int_values_column(std::vector<int64_t>(rows, 0)),
                                                      int_values_column(std::vector<int64_t>(rows, 0)),
                                                      build_float_vector(std::move(floats)),
                                                      build_str_vector(std::move(texts))}));
  }
  Result<std::unique_ptr<TableSource>> source = build_table_source(tables, {"x", "y", "f", "s"});
  EXPECT_TRUE(source.ok());
  return std::move(source).value();
}

// Expressions are move-only: cases share theirs.
using Pred = std::shared_ptr<const Expr>;
Pred pred(Expr expr) { return std::make_shared<const Expr>(std::move(expr)); }

// Each predicate becomes its own program, and the list acts as a conjunction. The optional is
// passed on unchanged, because nullopt, which means read everything, must stay distinct from a
// list of ones or zeros; the block vector is copied into a plain vector to compare with the
// expected lists.
std::optional<std::vector<uint8_t>> keep_of(TableSource& source, const std::vector<Pred>& predicates) {
  std::vector<Program> programs;
  for (const Pred& predicate : predicates) {
    KernelResult<Program> program = compile_programs(*predicate, XYFS);
    EXPECT_TRUE(program.ok());
    programs.push_back(std::move(program).value());
  }
  std::optional<BlockVector<uint8_t>> keep = source.prune_morsels(programs);
  if (!keep) return std::nullopt;
  return std::vector<uint8_t>(keep->begin(), keep->end());
}

TEST(BlockIndexPruning, KeepListsOfOneTable) {
  using Keep = std::optional<std::vector<uint8_t>>;
  const Pred x_is_7 = pred(cmp(CmpOp::Eq, col("x"), lit(LitValue::of_int(7))));
  const Pred y_is_2 = pred(cmp(CmpOp::Eq, col("y"), lit(LitValue::of_int(2))));
  const Pred f_is_half = pred(cmp(CmpOp::Eq, col("f"), lit(LitValue::of_float(0.5))));
  struct Case {
    const char* name;
    std::vector<Pred> predicates;
    Keep keep;
  };
  // The index on x puts 3 in block 1, 7 in 0 and 3, and 9 in 4 and 5; the one on y puts 2 in 0, 2
  // and 5. A single equality keeps its blocks, is_in {3, 9} their union 1, 4, 5, and two
  // predicates the intersection, {0, 3} with {0, 2, 5}, so just 0. A value absent from the index
  // prunes all six, while a predicate the index cannot use gives nullopt and must not prune
  // anything.
  const std::vector<Case> cases = {
      {"x == 7", {x_is_7}, Keep({1, 0, 0, 1, 0, 0})},
      {"7 == x", {pred(cmp(CmpOp::Eq, lit(LitValue::of_int(7)), col("x")))}, Keep({1, 0, 0, 1, 0, 0})},
      {"a value no block holds", {pred(cmp(CmpOp::Eq, col("x"), lit(LitValue::of_int(8))))}, Keep({0, 0, 0, 0, 0, 0})},
      {"is_in {3, 9}", {pred(build_is_in_expr(col("x"), {LitValue::of_int(3), LitValue::of_int(9)}))},
       Keep({0, 1, 0, 0, 1, 1})},
      {"x == 7 and y == 2", {x_is_7, y_is_2}, Keep({1, 0, 0, 0, 0, 0})},
      {"x > 7", {pred(cmp(CmpOp::Gt, col("x"), lit(LitValue::of_int(7))))}, std::nullopt},
      {"x != 7", {pred(cmp(CmpOp::Ne, col("x"), lit(LitValue::of_int(7))))}, std::nullopt},
      {"x == 7.5", {pred(cmp(CmpOp::Eq, col("x"), lit(LitValue::of_float(7.5))))}, std::nullopt},
      {"f == 0.5", {f_is_half}, std::nullopt},
      {"s == \"a\"", {pred(cmp(CmpOp::Eq, col("s"), lit(LitValue::of_str("a"))))}, std::nullopt},
      {"x == 7 under an or", {pred(build_logic_expr(LogicOp::Or, clone_expr(*x_is_7), clone_expr(*y_is_2)))},
       std::nullopt},
      {"an unindexed column first, then x == 7", {f_is_half, x_is_7}, Keep({1, 0, 0, 1, 0, 0})},
  };
  std::unique_ptr<TableSource> source = pruning_source({6});
  for (const Case& c : cases) EXPECT_EQ(keep_of(*source, c.predicates), std::nullopt) << "no index: " << c.name;
  // f and s have no index. That is why f == 0.5 alone gives nullopt, yet does not stop a following
  // x == 7 from pruning.
  attach_block_index(*source, {index_of({{3, {1}}, {7, {0, 3}}, {9, {4, 5}}}), index_of({{2, {0, 2, 5}}}), nullptr,
                               nullptr});
  for (const Case& c : cases) EXPECT_EQ(keep_of(*source, c.predicates), c.keep) << c.name;

  // An index that names block 12 of a 6-block table was not written for it: every morsel is read,
  // even after an earlier predicate pruned.
  attach_block_index(*source, {index_of({{7, {0, 3}}}), index_of({{2, {0, 12}}}), nullptr, nullptr});
  EXPECT_EQ(keep_of(*source, {x_is_7, y_is_2}), std::nullopt);
}

TEST(BlockIndexPruning, DatasetEntriesCoverTheirOwnSegmentsMorsels) {
  // Segments of 3 and 2 morsels; the first has an index on x, the second on x and y.
  std::unique_ptr<TableSource> source = pruning_source({3, 2});
  ASSERT_EQ(source->table_starts(), (std::vector<uint64_t>{0, 3}));
  // The leading number is the first morsel of the segment, and the postings count blocks from it.
  // For x == 7, block 2 of the first segment is morsel 0 + 2 and block 1 of the second is 3 + 1,
  // so morsels 2 and 4 stay. For y == 2 the second segment keeps 3 + 0 and loses 4.
  std::vector<SegmentBlockIndexes> segments = {
      {0, {index_of({{7, {2}}}), nullptr, nullptr, nullptr}},
      {3, {index_of({{7, {1}}}), index_of({{2, {0}}}), nullptr, nullptr}},
  };
  attach_dataset_block_indexes(*source, segments);
  using Keep = std::optional<std::vector<uint8_t>>;
  EXPECT_EQ(keep_of(*source, {pred(cmp(CmpOp::Eq, col("x"), lit(LitValue::of_int(7))))}), Keep({0, 0, 1, 0, 1}));
  // Only the second segment has an index on y: the first one's morsels stay.
  EXPECT_EQ(keep_of(*source, {pred(cmp(CmpOp::Eq, col("y"), lit(LitValue::of_int(2))))}), Keep({1, 1, 1, 1, 0}));
  // Block 2 of a 2-block segment does not exist.
  segments[1].indexes[0] = index_of({{7, {2}}});
  attach_dataset_block_indexes(*source, segments);
  // Local block 2 would be morsel 3 + 2 = 5, one past the last, so no pruning happens at all, even
  // though the first segment's index on x is still in range.
  EXPECT_EQ(keep_of(*source, {pred(cmp(CmpOp::Eq, col("x"), lit(LitValue::of_int(7))))}), std::nullopt);
}

TEST(BlockIndexPruning, AWrittenTablesOwnIndexes) {
  // 64 blocks, 8 values per block, blocks in descending order (so the writer keeps an index); 7,
  // 3, 9 and y == 2 sprinkled over a few blocks.
  constexpr uint64_t BLOCKS = 64;
  std::vector<int64_t> x(BLOCKS * BLOCK_LANES);
  std::vector<int64_t> y(x.size());
  for (uint64_t row = 0; row < x.size(); ++row) {
    const uint64_t block = row / BLOCK_LANES;
    // Block 0 holds 1504 to 1511 and block 63 holds 1000 to 1007, each block repeating its eight
    // values. With y from 5000 up, none of the filter values 2, 3, 7 and 9 occurs before the puts
    // below.
    x[row] = 1000 + static_cast<int64_t>((BLOCKS - 1 - block) * 8 + row % 8);
    y[row] = 5000 + static_cast<int64_t>((BLOCKS - 1 - block) * 8 + row % 8);
  }
  const auto put = [](std::vector<int64_t>& column, int64_t value, std::vector<uint64_t> blocks) {
    // One row per block, at lane 100, in whichever column is given. A 7 in x and a 2 in y of the
    // same block therefore share a row, which the driver check at the end relies on; BLOCK_LANES
    // must be above 100.
    for (uint64_t block : blocks) column[block * BLOCK_LANES + 100] = value;
  };
  put(x, 7, {0, 3, 40});
  put(x, 3, {5});
  put(x, 9, {5, 63});
  put(y, 2, {3, 7});
  TempDir dir;
  const std::string path = dir / "t";
  ASSERT_TRUE(write_native(table_of_names({"x", "y", "f", "s"}, {int_values_column(x), int_values_column(y), int_values_column(x), int_values_column(x)}).get(),
                           path).ok());
  Result<std::vector<std::shared_ptr<const BlockIndex>>> indexes = load_block_indexes(path, {"x", "y", "f", "s"});
  ASSERT_TRUE(indexes.ok());
  ASSERT_TRUE((*indexes)[0] && (*indexes)[1]);
  // The source is the dummy one with the same 64 blocks and not the written table: only the loaded
  // index links it to the file.
  std::unique_ptr<TableSource> source = pruning_source({BLOCKS});
  attach_block_index(*source, std::move(indexes).value());
  const auto keep_blocks = [](std::vector<uint64_t> blocks) {
    std::vector<uint8_t> keep(BLOCKS, 0);
    for (uint64_t block : blocks) keep[block] = 1;
    return std::optional<std::vector<uint8_t>>(keep);
  };
  const Pred x_is_7 = pred(cmp(CmpOp::Eq, col("x"), lit(LitValue::of_int(7))));
  const Pred y_is_2 = pred(cmp(CmpOp::Eq, col("y"), lit(LitValue::of_int(2))));
  EXPECT_EQ(keep_of(*source, {x_is_7}), keep_blocks({0, 3, 40}));
  EXPECT_EQ(keep_of(*source, {pred(build_is_in_expr(col("x"), {LitValue::of_int(3), LitValue::of_int(9)}))}),
            keep_blocks({5, 63}));
  EXPECT_EQ(keep_of(*source, {x_is_7, y_is_2}), keep_blocks({3}));
  EXPECT_EQ(keep_of(*source, {pred(cmp(CmpOp::Gt, col("x"), lit(LitValue::of_int(7))))}), std::nullopt);

  // Through the driver, with the predicates a pushed-down filter gives the scan: the rows of the
  // kept blocks only, and every morsel counted as done.
  Result<Plan> scan = open_native_scan(path);
  ASSERT_TRUE(scan.ok());
  KernelResult<PhysicalPlan> plan = lower_plan_to_stages(*scan);
  ASSERT_TRUE(plan.ok());
  for (const Pred& predicate : {x_is_7, y_is_2}) {
    KernelResult<Program> program = compile_programs(*predicate, XYFS);
    ASSERT_TRUE(program.ok());
    plan->root.predicates.push_back(std::move(program).value());
  }
  QueryContext context;
  Result<DriverOutput> output = drive_pipeline(*plan, context);
  ASSERT_TRUE(output.ok()) << failure_of(output);
  ASSERT_EQ(output->names, (std::vector<std::string>{"x", "y", "f", "s"}));
  // Pruning leaves block 3, and within it only lane 100 has both x == 7 and y == 2. One row shows
  // that the predicates still run on the kept block; pruning by itself would let all BLOCK_LANES
  // rows through.
  EXPECT_EQ(flatten_vector_ints(output->columns[0].get()).values.size(), 1u);
  EXPECT_EQ(flatten_vector_ints(output->columns[1].get()).values.at(0), 2);
  EXPECT_EQ(context.blocks_done.load(), BLOCKS);
  EXPECT_EQ(context.blocks_total.load(), BLOCKS);
}

// --- Parquet sources -----------------------------------------------------------------------------

ParquetFile footer_only_file(std::vector<std::pair<int64_t, std::optional<std::pair<int64_t, int64_t>>>> groups) {
  auto meta = std::make_shared<ParquetFileMeta>();
  ParquetColumn column;
  column.name = "n";
  column.physical_type = PARQUET_INT64;
  column.kind = Kind::Int;
  meta->columns = {column};
  for (const auto& [rows, range] : groups) {
    ColumnChunkMeta chunk;
    chunk.null_count = 0;
    if (range) {
      chunk.min_value = chunk.min = testing::ParquetBytes(8);
      chunk.max_value = chunk.max = testing::ParquetBytes(8);
      std::memcpy(chunk.min->data(), &range->first, 8);
      std::memcpy(chunk.max->data(), &range->second, 8);
    }
    meta->row_groups.push_back(RowGroupMeta{{chunk}, rows});
  }
  return ParquetFile{"f", nullptr, meta};
}

ParquetSource source_over(std::vector<ParquetFile> files) {
  auto state = std::make_shared<ParquetScanState>();
  state->column_positions = {0};
  // Morsels are (file, group) pairs, files first and groups within them. A file without row groups
  // adds none, and a group with zero rows still gets its own morsel.
  for (uint64_t file = 0; file < files.size(); ++file) {
    for (uint64_t group = 0; group < files[file].meta->row_groups.size(); ++group) state->morsels.emplace_back(file, group);
  }
  // Moved last, because the loops above read the row-group counts out of files.
  state->files = std::move(files);
  return ParquetSource({Kind::Int}, std::move(state));
}

TEST(ParquetSourceMorsels, RowGroupsInScanOrderAndRangesFromStatistics) {
  ParquetSource source = source_over({footer_only_file({{10, {{5, 9}}}, {0, {{0, 0}}}, {30, {{-4, 2}}}}),
                                      footer_only_file({}), footer_only_file({{20, {{1, 100}}}, {40, {{7, 7}}}})});
  ASSERT_EQ(source.morsel_count(), 5u);
  std::vector<uint64_t> rows;
  // Three, zero and two groups make the five morsels. The row counts come from the footer, since
  // there are no pages; the empty group stays in place as a batch of 0 rows, so morsel numbers
  // match the group list.
  for (uint64_t morsel = 0; morsel < 5; ++morsel) {
    Result<Batch> batch = source.read_morsel(morsel);
    ASSERT_TRUE(batch.ok());
    ASSERT_EQ(batch->columns.size(), 1u);
    rows.push_back(batch->rows);
  }
  EXPECT_EQ(rows, (std::vector<uint64_t>{10, 0, 30, 20, 40}));
  EXPECT_EQ(source.column_range(0), std::pair(int64_t{-4}, int64_t{100}));
  EXPECT_EQ(source.column_range(1), std::nullopt);
  EXPECT_FALSE(source.is_sorted_by(0));
  EXPECT_EQ(source.prune_morsels({}), std::nullopt);
  // One group without bounds could hold any value, so the known 5 to 9 of the other is not
  // reported as the range of the column.
  EXPECT_EQ(source_over({footer_only_file({{10, {{5, 9}}}, {10, std::nullopt}})}).column_range(0), std::nullopt);
  EXPECT_EQ(source_over({}).column_range(0), std::nullopt);
}

// --- Scan sources read whole ---------------------------------------------------------------------

Result<CellRef> materialize(const PipelineSource& source, const std::vector<std::string>& names) {
  return materialize_scan_source(source, names);
}

TEST(MaterializeScanSource, EveryFileKindByName) {
  TempDir dir;
  std::vector<int64_t> values(9000);
  for (uint64_t row = 0; row < values.size(); ++row) values[row] = static_cast<int64_t>(row) * 3;
  const std::string native_path = dir / "t";
  ASSERT_TRUE(write_native(table_of_names({"a", "b"}, {int_values_column(values), int_values_column(values)}).get(), native_path).ok());
  const Schema fields = {{"a", Kind::Int}, {"b", Kind::Int}};
  const auto native = [&](std::optional<std::pair<uint64_t, uint64_t>> slice) {
    PipelineSource source;
    source.source = PipelineSource::Native{slice, native_path, fields};
    return source;
  };
  const auto rows = [&](uint64_t from, uint64_t to) {
    return std::vector<int64_t>(values.begin() + static_cast<std::ptrdiff_t>(from),
                                values.begin() + static_cast<std::ptrdiff_t>(to));
  };
  struct Case {
    const char* name;
    std::optional<std::pair<uint64_t, uint64_t>> slice;
    std::vector<int64_t> expected;
  };
  // A slice is (offset, length) and is cut to the 9000 rows. (8990, 100) gives the last 10. With
  // length 2^64 - 1, offset plus length would wrap from 4096 to 4095 in uint64_t, so the end must
  // be found without that sum overflowing. An offset past the end gives empty columns, not an
  // error.
  const std::vector<Case> cases = {
      {"no slice", std::nullopt, values},
      {"(4096, 100)", std::pair(uint64_t{4096}, uint64_t{100}), rows(4096, 4196)},
      {"past the end", std::pair(uint64_t{8990}, uint64_t{100}), rows(8990, 9000)},
      {"length 2^64 - 1", std::pair(uint64_t{4096}, std::numeric_limits<uint64_t>::max()), rows(4096, 9000)},
      {"offset past the end", std::pair(uint64_t{20000}, uint64_t{5}), {}},
  };
  for (const Case& c : cases) {
    // Names in reverse order come back in request order.
    Result<CellRef> table = materialize(native(c.slice), {"b", "a"});
    ASSERT_TRUE(table.ok()) << c.name;
    EXPECT_EQ(column_ints(table->get(), "a"), c.expected) << c.name;
    EXPECT_EQ(column_ints(table->get(), "b"), c.expected) << c.name;
    EXPECT_EQ(table_column_by_name(table->get(), "b"), directory_children(table->get())[1]) << c.name;
  }
  EXPECT_EQ(failure_of(materialize(native(std::nullopt), {"a", "zz"})), "type mismatch");

  // A resident table comes back whole, whatever is asked.
  PipelineSource resident;
  const CellRef table = table_of_names({"a", "b"}, {int_values_column({1}), int_values_column({2})});
  resident.source = PipelineSource::Table{table};
  Result<CellRef> whole = materialize(resident, {"b"});
  ASSERT_TRUE(whole.ok());
  // Compared by pointer: the very same cell comes back, so column a is still there although only b
  // was asked for.
  EXPECT_EQ(whole->get(), table.get());

  // A dataset whose second segment lacks a requested column.
  const std::string set = dir / "set";
  ASSERT_EQ(::mkdir(set.c_str(), 0755), 0);
  ASSERT_TRUE(write_native(table_of_names({"k", "v"}, {int_values_column({1, 2}), int_values_column({3, 4})}).get(), set + "/s0").ok());
  ASSERT_TRUE(write_native(table_of_names({"k"}, {int_values_column({5})}).get(), set + "/s1").ok());
  testing::write_bytes(set + "/dataset.vx3", dataset_manifest({{"k", 1}, {"v", 1}}, {{"s0", 1, 2}, {"s1", 5, 5}}));
  PipelineSource dataset;
  dataset.source = PipelineSource::Dataset{set, {{"k", Kind::Int}, {"v", Kind::Int}}, {}, 0};
  EXPECT_EQ(failure_of(materialize(dataset, {"k", "v"})), "format error: column v is gone from the table");
  // Asking for k alone avoids the missing column, and the segments follow each other in manifest
  // order: 1, 2 from s0, then 5 from s1.
  Result<CellRef> keys = materialize(dataset, {"k"});
  ASSERT_TRUE(keys.ok()) << failure_of(keys);
  EXPECT_EQ(column_ints(keys->get(), "k"), (std::vector<int64_t>{1, 2, 5}));
}

// --- Parquet statistics answers ------------------------------------------------------------------

// A footer-only file of an Int column "i" (optional) and a Float column "f", one row group per spec.
class ParquetStatisticsAnswer : public ::testing::Test {
 protected:
  std::string write(const std::vector<testing::GroupSpec>& groups) {
    const testing::ParquetBytes file = testing::parquet_file(
        {}, testing::grouped_file_metadata({{"i", PARQUET_INT64, 1}, {"f", PARQUET_DOUBLE, 1}}, groups));
    // The counter gives each file of a test its own name; a second write would otherwise replace a
    // file that an earlier path still refers to.
    const std::string path = dir_ / ("t" + std::to_string(files_++) + ".parquet");
    testing::write_bytes(path, testing::Bytes(file.begin(), file.end()));
    return path;
  }

  // The plan of `aggregates` over a scan of the file, lowered as collect lowers it.
  static PhysicalPlan lowered(const std::string& path, ExprList aggregates) {
    LazyPlan plan = build_select_plan(build_parquet_scan_plan(path), std::move(aggregates));
    EXPECT_TRUE(plan.ok()) << failure_of(plan);
    KernelResult<PhysicalPlan> physical = lower_plan_to_stages(*plan);
    EXPECT_TRUE(physical.ok());
    return std::move(physical).value();
  }

  // Two outcomes are kept apart: a failed Result is an error, a good one holding nullopt means the
  // footers cannot answer this plan.
  static Result<std::optional<StatisticsAnswer>> answer(const std::string& path, ExprList aggregates) {
    return aggregate_from_parquet_statistics(lowered(path, std::move(aggregates)));
  }

  TempDir dir_;
  int files_ = 0;
};

testing::ChunkStatsSpec int_stats(int64_t nulls, int64_t low, int64_t high) {
  return {nulls, testing::stat_bytes(low), testing::stat_bytes(high)};
}

TEST_F(ParquetStatisticsAnswer, MinimaMaximaAndCountsFromFootersOnly) {
  const testing::ChunkStatsSpec floats{0, testing::stat_bytes(0.5), testing::stat_bytes(2.5)};
  const std::string path = write({{10, {int_stats(2, 5, 9), floats}}, {4, {int_stats(0, -3, 4), floats}},
                                  {0, {int_stats(0, 0, 0), floats}}});
  const uint64_t pages = decompressed_data_pages();
  Result<std::optional<StatisticsAnswer>> got =
      answer(path, list(build_alias_expr(build_min_expr(col("i")), "lo"), build_alias_expr(build_count_expr(col("i")), "n"),
                        build_alias_expr(build_max_expr(col("i")), "hi")));
  ASSERT_TRUE(got.ok()) << failure_of(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->names, (std::vector<std::string>{"lo", "n", "hi"}));
  std::vector<int64_t> values;
  for (const CellRef& column : (*got)->columns) values.push_back(flatten_vector_ints(column.get()).values.at(0));
  // lo is min(5, -3) and hi is max(9, 4). n takes the nulls off each row count, 10 - 2 and 4 - 0;
  // the group with zero rows adds nothing.
  EXPECT_EQ(values, (std::vector<int64_t>{-3, 8 + 4, 9}));
  EXPECT_EQ(decompressed_data_pages(), pages);

  // Through collect: max - min under an alias answers from the post-projection; the file has no
  // pages at all, so any read would fail.
  LazyPlan range = build_select_plan(
      build_parquet_scan_plan(path),
      list(build_alias_expr(build_arith_expr(ArithOp::Sub, build_max_expr(col("i")), build_min_expr(col("i"))), "r")));
  Result<CellRef> collected = collect_plan(std::move(range));
  ASSERT_TRUE(collected.ok()) << failure_of(collected);
  EXPECT_EQ(column_ints(collected->get(), "r"), (std::vector<int64_t>{12}));
}

TEST_F(ParquetStatisticsAnswer, DeclinesWhatTheFootersCannotAnswer) {
  const testing::ChunkStatsSpec floats{0, testing::stat_bytes(0.5), testing::stat_bytes(2.5)};
  const std::string full = write({{10, {int_stats(2, 5, 9), floats}}, {4, {int_stats(0, -3, 4), floats}}});
  const std::string one_without = write({{10, {int_stats(0, 5, 9), floats}}, {4, {std::nullopt, floats}}});
  const std::string no_null_count = write({{10, {testing::ChunkStatsSpec{std::nullopt, "", ""}, floats}}});
  // 11 nulls in 10 rows cannot be, and would make the count 10 - 11 = -1.
  const std::string too_many_nulls = write({{10, {int_stats(11, 5, 9), floats}}});
  struct Case {
    const char* name;
    std::string path;
    Pred aggregate;
  };
  // A decline is an ok result without a value. The group lacking statistics could hold something
  // below the 5 known from the other, and without a null count the number of valid rows is open.
  // Contradictory counts make the bounds unusable too, so count and maximum are both declined.
  const std::vector<Case> declined = {
      {"a Float minimum", full, pred(build_min_expr(col("f")))},
      {"a sum", full, pred(build_sum_expr(col("i")))},
      {"a minimum of an expression", full, pred(build_min_expr(build_abs_expr(col("i"))))},
      {"a row group without statistics", one_without, pred(build_min_expr(col("i")))},
      {"an optional column without a null count", no_null_count, pred(build_count_expr(col("i")))},
      {"a null count above the row count", too_many_nulls, pred(build_count_expr(col("i")))},
      {"... and its extremes", too_many_nulls, pred(build_max_expr(col("i")))},
  };
  for (const Case& c : declined) {
    Result<std::optional<StatisticsAnswer>> got = answer(c.path, list(clone_expr(*c.aggregate)));
    ASSERT_TRUE(got.ok()) << c.name << ": " << failure_of(got);
    EXPECT_FALSE(got->has_value()) << c.name;
  }

  // A scan predicate or a row limit is never answered from the footers.
  PhysicalPlan limited = lowered(full, list(build_min_expr(col("i"))));
  // The footers describe whole row groups, so the minimum of the first 5 rows cannot be read from
  // them.
  limited.root.row_limit = 5;
  EXPECT_FALSE(aggregate_from_parquet_statistics(limited)->has_value());
  PhysicalPlan filtered = lowered(full, list(build_min_expr(col("i"))));
  KernelResult<Program> predicate = compile_programs(cmp(CmpOp::Gt, col("i"), lit(LitValue::of_int(0))),
                                                     {{"i", Kind::Int}, {"f", Kind::Float}});
  ASSERT_TRUE(predicate.ok());
  // For i > 0 the stored minimum of -3 would be wrong, as that row does not pass the filter.
  filtered.root.predicates.push_back(std::move(predicate).value());
  EXPECT_FALSE(aggregate_from_parquet_statistics(filtered)->has_value());

  // Row groups that hold only nulls answer a null extreme and a zero count.
  const std::string all_null = write({{3, {testing::ChunkStatsSpec{3, std::nullopt, std::nullopt}, floats}}});
  // The bounds are absent here, but the null count equals the row count, so the minimum is known
  // to be null and the count is 3 - 3 = 0. Contrast this with a group whose statistics are missing
  // altogether, which is declined.
  Result<std::optional<StatisticsAnswer>> nulls = answer(all_null, list(build_min_expr(col("i")), build_alias_expr(build_count_expr(col("i")), "n")));
  ASSERT_TRUE(nulls.ok() && nulls->has_value());
  const FlatInts minimum = flatten_vector_ints((*nulls)->columns[0].get());
  ASSERT_EQ(minimum.validity.size(), 1u);
  EXPECT_EQ(minimum.validity[0], 0);
  EXPECT_EQ(flatten_vector_ints((*nulls)->columns[1].get()).values.at(0), 0);
}

}  // namespace
}  // namespace tarvik
