// The hash group sink: key entries and key hashes of a chunk, the correlation input reader, the push
// in chunks, and whole runs over a table source with one and several workers.
#include "pipeline/sinks/group.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "builder.h"
#include "flatten.h"
#include "kernel_columns.h"
#include "kernels/table.h"
#include "keyhash.h"
#include "pipeline/source/table.h"
#include "plan/builders.h"
#include "stop_message.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::int_values_of;
using testing::vector_of;

// Expected hashes in the key tests are chains of this one step started from 0, so they pin which
// words enter a key's hash and in what order, not particular hash values.
uint64_t fold(uint64_t h, uint64_t w) { return key_hash_step(h, w); }

// What encoding one key column alone yields: the packed entries of all rows back to back, one hash
// per row, and the entry size that the encoder reported.
struct Encoded {
  BlockVector<uint8_t> rows;
  std::vector<uint64_t> hashes;
  uint64_t width;
};

// Encodes n lanes of the column, starting at lane first, as if it were the whole key: the entry
// offset within a row is 0 and every hash starts at 0. The stride has to equal the entry size, 16
// bytes plus a validity byte for strings and 8 plus one for other kinds, because the tests index
// into rows by multiples of 17 and 9.
Encoded encode(const Vector& key, uint64_t n, uint64_t first = 0) {
  const uint64_t stride = key.kind == Kind::Str ? 17 : 9;
  Encoded out{BlockVector<uint8_t>(n * stride, 0), std::vector<uint64_t>(n, 0), 0};
  out.width = encode_key_column_rows(out.rows, stride, 0, out.hashes, key, first);
  return out;
}

TEST(GroupSinkKeys, WordEntriesAndTheirHashes) {
  const Vector ints = vector_of(IntLanes{{5, 0, 5, 0}}, Kind::Int, BlockVector<uint8_t>{1, 0, 1, 1});
  const Encoded e = encode(ints, 4);
  EXPECT_EQ(e.width, 9u);
  EXPECT_EQ(e.hashes[0], e.hashes[2]);
  // For a word key the value is folded first and the validity byte second. Text keys go the other
  // way round.
  EXPECT_EQ(e.hashes[0], fold(fold(0, 5), 1));
  EXPECT_EQ(e.hashes[1], fold(fold(0, 0), 0));
  EXPECT_NE(e.hashes[1], e.hashes[3]);  // a null and a valid 0 differ in the validity byte only
  // Bytes 9 to 17 are the entry of row 1, the null: value and validity are all zero, so every null
  // has the same entry bytes.
  EXPECT_EQ(std::vector<uint8_t>(e.rows.begin() + 9, e.rows.begin() + 18), std::vector<uint8_t>(9, 0));
  // Row 3 starts at byte 3 * 9 = 27 and its validity byte follows the 8 value bytes.
  EXPECT_EQ(e.rows[27 + 8], 1);
  // The same values as plain lanes and as a sequence give the same entries and hashes.
  const Encoded plain = encode(vector_of(IntLanes{{3, 5, 7}}, Kind::Int), 2, 1);
  // Start 5, step 2, two lanes: 5 and 7, the same values that the plain column gives when read
  // from lane 1.
  const Encoded seq = encode(vector_of(SeqLanes{5, 2, 2}, Kind::Int), 2);
  EXPECT_EQ(plain.hashes, seq.hashes);
  EXPECT_EQ(plain.rows, seq.rows);
  // Floats by bit pattern: 0.0 and -0.0 differ.
  const Encoded floats = encode(vector_of(FloatLanes{{0.0, -0.0}}, Kind::Float), 2);
  EXPECT_NE(floats.hashes[0], floats.hashes[1]);
  EXPECT_EQ(floats.hashes[1], fold(fold(0, std::bit_cast<uint64_t>(-0.0)), 1));
  // A null constant is null on every lane; zero rows write nothing and still give the width.
  const Encoded none = encode(vector_of(ConstLanes{2, ConstValue::none()}, Kind::Int), 2);
  EXPECT_EQ(none.hashes[1], fold(fold(0, 0), 0));
  EXPECT_EQ(encode(ints, 0).width, 9u);
  EXPECT_EQ(encode(vector_of(ViewsLanes{}, Kind::Str), 0).width, 17u);
}

TEST(GroupSinkKeys, ViewEntriesAndTheirHashes) {
  // Ten bytes make one full 8-byte word and a 2-byte tail, so both parts of the string hash are
  // used.
  const std::string ten = "abcdefghij";
  StrViews views;
  views.push(make_str_view(ten), 1);
  views.push(make_str_view(""), 1);
  views.push_null();
  const Encoded e = encode(vector_of(ViewsLanes{views}, Kind::Str), 3);
  EXPECT_EQ(e.width, 17u);
  uint64_t abcdefgh = 0;
  // The tail is padded with zero bytes to a full word. Starting from 0 before the short copy gives
  // the same padding here.
  uint64_t ij = 0;
  std::memcpy(&abcdefgh, "abcdefgh", 8);
  std::memcpy(&ij, "ij", 2);
  // For text the validity comes first, then the bytes in words of up to eight. An empty string
  // therefore folds the 1 alone and a null folds the 0 alone, which keeps the two apart although
  // neither has any bytes.
  EXPECT_EQ(e.hashes[0], fold(fold(fold(0, 1), abcdefgh), ij));
  EXPECT_EQ(e.hashes[1], fold(0, 1));
  EXPECT_EQ(e.hashes[2], fold(0, 0));
  // The validity byte sits behind the 16 value bytes of each 17-byte entry, at 16, 33 and 50 for
  // the three rows.
  EXPECT_EQ(e.rows[16], 1);
  EXPECT_EQ(e.rows[17 + 16], 1);
  EXPECT_EQ(e.rows[34 + 16], 0);

  // A symbol "ab" is the 2-byte string "ab", hashed like the same string from a view.
  StrViews ab;
  ab.push(make_str_view("ab"), 1);
  const Encoded from_view = encode(vector_of(ViewsLanes{ab}, Kind::Str), 1);
  // A symbol holds its first character in the highest byte: 0x61 is 'a', 0x62 is 'b', and the
  // shift by 48 moves the pair to the top two bytes. Entry and hash must match those of the view,
  // or one string would form two groups depending on how its block was stored.
  const Encoded from_sym8 = encode(vector_of(Sym8Lanes{BlockVector<uint64_t>{uint64_t{0x6162} << 48}}, Kind::Str), 1);
  EXPECT_EQ(from_sym8.hashes, from_view.hashes);
  EXPECT_EQ(from_sym8.rows, from_view.rows);

  // A code of a null dictionary entry is a null key, like a lane whose own validity is 0.
  StrViews entries;
  entries.push(make_str_view("x"), 1);
  entries.push_null();
  DictStrLanes dict;
  dict.dictionary = VectorRef(vector_of(ViewsLanes{entries}, Kind::Str));
  dict.codes = {1, 0, 0};
  // Lane 0 is valid itself but its code 1 names the null entry, lane 1 names "x" but is null
  // itself, and lane 2 is "x" with both valid. Only the last may hash as text.
  const Encoded coded = encode(vector_of(dict, Kind::Str, BlockVector<uint8_t>{1, 0, 1}), 3);
  EXPECT_EQ(coded.hashes[0], fold(0, 0));
  EXPECT_EQ(coded.hashes[1], fold(0, 0));
  EXPECT_EQ(coded.hashes[2], fold(fold(0, 1), 'x'));
  DictStrLanes not_text;
  not_text.dictionary = VectorRef(vector_of(IntLanes{{1}}, Kind::Int));
  not_text.codes = {0};
  EXPECT_EQ(stop_message([&] { encode(vector_of(not_text, Kind::Str), 1); }),
            "internal error: entered unreachable code: dictionaries hold text values in v9 scope");
}

TEST(GroupSinkKeys, PairInputsAndRetainedBuffers) {
  const Vector ints = vector_of(IntLanes{{(int64_t{1} << 53) + 1, 4}}, Kind::Int, BlockVector<uint8_t>{1, 0});
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53, so integer inputs
  // are converted to double with that rounding.
  EXPECT_EQ(pair_input_at(ints, 0), 9007199254740992.0);
  EXPECT_EQ(pair_input_at(ints, 1), std::nullopt);
  const Vector floats = vector_of(FloatLanes{{std::nan("")}}, Kind::Float);
  // NaN is a value and not a null: the reader must return it, and a row with it is not skipped as
  // one with a null side is.
  ASSERT_TRUE(pair_input_at(floats, 0));
  EXPECT_TRUE(std::isnan(*pair_input_at(floats, 0)));
  // Lane 2 of a sequence is computed as 3 + 2 * 2.
  EXPECT_EQ(pair_input_at(vector_of(SeqLanes{3, 2, 4}, Kind::Int), 2), 7.0);
  EXPECT_EQ(pair_input_at(vector_of(ConstLanes{4, ConstValue::none()}, Kind::Float), 1), std::nullopt);
  EXPECT_EQ(stop_message([&] { pair_input_at(vector_of(BoolLanes{{1}}, Kind::Bool), 0); }),
            "internal error: entered unreachable code: pair aggregate inputs are numeric, see schema");

  // Each buffer is kept once, however many batches bring it.
  const AccRowLayout layout = *build_acc_row_layout(std::vector<std::pair<KeyForm, Kind>>{{KeyForm::Text, Kind::Str}},
                                                    std::vector<AggSpec>{}, std::vector<Kind>{});
  RowGroupWorker worker = rowtable_new_for_group(layout);
  CellRef column = build_str_vector([] {
    StrBuilder builder = new_str_builder();
    push_str(builder, "a string longer than twelve", 27);
    push_str(builder, "another string longer than twelve", 33);
    return builder;
  }());
  Result<Vector> views = leaf_into_vector(column.get());
  ASSERT_TRUE(views.ok());
  rowtable_retain_str_buffers(worker.table, *views);
  rowtable_retain_str_buffers(worker.table, *views);
  EXPECT_EQ(worker.table.retained.size(), std::get<ViewsLanes>(views->lanes).views.keep.size());
  rowtable_retain_str_buffers(worker.table, vector_of(ConstLanes{1, ConstValue::of_str("a long constant string!")}, Kind::Str));
  // The constant's string brings one buffer of its own, on top of those the two calls with the
  // same views left.
  EXPECT_EQ(worker.table.retained.size(), std::get<ViewsLanes>(views->lanes).views.keep.size() + 1);
}

// --- Runs over a table source ----------------------------------------------------------------------

struct SinkRun {
  OpCounters counters;
  CellRef table;
  std::vector<std::string> names;
  std::vector<Kind> kinds;
  Schema schema;

  SinkRun(std::vector<std::string_view> column_names, std::vector<CellRef> columns) {
    for (size_t i = 0; i < column_names.size(); ++i) {
      names.emplace_back(column_names[i]);
      // Kinds are read here because the columns are moved into the table below.
      kinds.push_back(columns[i]->kind);
      schema.push_back({std::string(column_names[i]), columns[i]->kind});
    }
    KernelResult<CellRef> built = table_from_columns(column_names, std::move(columns));
    EXPECT_TRUE(built.ok());
    table = std::move(built).value();
  }

  // Compiles each key as a plain column read and plans each aggregate against the schema. The
  // output has the keys first and then the aggregates, in the order given.
  GroupSinkLayout layout(const std::vector<std::string>& keys, const std::vector<Expr>& aggs) {
    std::vector<Program> key_programs;
    for (const std::string& key : keys) {
      KernelResult<Program> program = compile_programs(Expr(Expr::Col{key}), schema);
      EXPECT_TRUE(program.ok());
      key_programs.push_back(std::move(program).value());
    }
    std::vector<AggSpec> specs;
    for (const Expr& expr : aggs) {
      KernelResult<AggSpec> spec = plan_aggregate(expr, schema);
      EXPECT_TRUE(spec.ok());
      specs.push_back(std::move(spec).value());
    }
    Result<GroupSinkLayout> built = build_group_sink_layout(std::move(key_programs), std::move(specs), kinds, counters);
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }

  // The layout is only read, so one layout serves several runs with different worker counts. A
  // failed run gives an empty list, which the callers' check of the column count then catches.
  std::vector<CellRef> run(const GroupSinkLayout& layout, uint64_t workers) {
    StepContext step;
    step.op_counters = &counters;
    QueryContext context;
    // A table source hands each morsel out once: every run reads a fresh one.
    Result<std::unique_ptr<TableSource>> source = build_table_source({table}, names);
    EXPECT_TRUE(source.ok());
    Result<std::vector<CellRef>> columns = run_pipeline_group_hash(**source, step, context, workers, layout);
    EXPECT_TRUE(columns.ok());
    return columns.ok() ? std::move(columns).value() : std::vector<CellRef>{};
  }
};

// Forwards each item into the vector, where a braced initializer list would copy it.
template <class... E>
std::vector<Expr> exprs(E&&... items) {
  std::vector<Expr> list;
  (list.push_back(std::forward<E>(items)), ...);
  return list;
}

Expr agg_of(AggTag tag, const std::string& column, double q = 0.0) {
  return build_agg_expr(AggOp{tag, q}, Expr(Expr::Col{column}));
}

CellRef ints_column(const std::vector<int64_t>& values) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (int64_t v : values) builder.push(v);
  return build_int_vector(std::move(builder));
}

CellRef floats_column(const std::vector<double>& values) {
  FloatBuilder builder = new_float_builder();
  for (double v : values) builder.push(v);
  return build_float_vector(std::move(builder));
}

// Copies the flattened values alone; whether a lane is null cannot be told from the result.
std::vector<double> floats_of(const CellRef& column) {
  FlatFloats flat = flatten_vector_floats(column.get());
  return {flat.values.begin(), flat.values.end()};
}

TEST(GroupSinkRun, StdOfLargeValuesSpreadOverWorkers) {
  // Key 1 holds 1e9 + 1, 1e9 + 2 and 1e9 + 3 in three different morsels, key 0 everything else.
  std::vector<int64_t> keys(3 * BLOCK_LANES, 0);
  std::vector<double> values(3 * BLOCK_LANES, 5.0);
  for (uint64_t i = 0; i < 3; ++i) {
    keys[i * BLOCK_LANES + 7] = 1;
    // The squares are near 1e18, where neighbouring doubles are 128 apart, so a deviation taken
    // from plain sums of squares would lose the small spread of these values.
    values[i * BLOCK_LANES + 7] = 1e9 + 1 + static_cast<double>(i);
  }
  SinkRun run({"k", "v"}, {ints_column(keys), floats_column(values)});
  const GroupSinkLayout layout = run.layout({"k"}, exprs(agg_of(AggTag::Std, "v"), agg_of(AggTag::Count, "v")));
  for (uint64_t workers : {1, 3}) {
    std::vector<CellRef> columns = run.run(layout, workers);
    ASSERT_EQ(columns.size(), 3u);
    // Looked up by key, since the order of the groups is not fixed once several workers take
    // morsels.
    std::map<int64_t, std::pair<double, int64_t>> by_key;
    const std::vector<int64_t> k = int_values_of(columns[0]);
    const std::vector<double> std_dev = floats_of(columns[1]);
    const std::vector<int64_t> counts = int_values_of(columns[2]);
    for (size_t row = 0; row < k.size(); ++row) by_key[k[row]] = {std_dev[row], counts[row]};
    // The mean is 1e9 + 2 and the squared deviations add up to 1 + 0 + 1 = 2; divided by n - 1 = 2
    // this gives exactly 1, also when the partial states of three workers are merged.
    EXPECT_EQ(by_key[1].first, 1.0) << workers;
    EXPECT_EQ(by_key[1].second, 3);
    EXPECT_EQ(by_key[0].first, 0.0);
  }
}

TEST(GroupSinkRun, OneBatchInChunksAndFirstAppearanceOrder) {
  // 10,000 rows in one morsel go in chunks of 4096, 4096 and 1808.
  std::vector<int64_t> keys;
  // 7919 shares no factor with 10,000, so this visits each key from 0 to 9999 once, in the order
  // 0, 7919, 5838 and so on. Sorted output could not pass for first-appearance order.
  for (int64_t i = 0; i < 10000; ++i) keys.push_back((i * 7919) % 10000);
  SinkRun run({"k"}, {ints_column(keys)});
  const GroupSinkLayout layout = run.layout({"k"}, exprs(agg_of(AggTag::Count, "k"), agg_of(AggTag::First, "k")));
  // The state is pushed to directly, without a source or workers, so that its row count and index
  // can be read before the finish consumes it.
  GroupSinkState state = rowtable_new_for_group(layout.table_layout);
  Batch batch;
  batch.rows = keys.size();
  batch.columns.emplace_back(ColumnRef::of_cell(ints_column(keys)));
  ASSERT_TRUE(group_sink_push(layout, state, std::move(batch)).ok());
  EXPECT_EQ(state.table.row_count, 10000u);
  // 8192 slots cannot give 10,000 rows one each, so the index has grown to the next power of two.
  EXPECT_EQ(state.table.index.size(), 16384u);
  BlockVector<GroupSinkState> states;
  states.push_back(std::move(state));
  Result<std::vector<CellRef>> columns = group_sink_finish(layout, std::move(states));
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(int_values_of((*columns)[0]), keys);  // one worker: the order in which keys first occur
  EXPECT_EQ(int_values_of((*columns)[1]), std::vector<int64_t>(10000, 1));

  // A fresh state grows its index to 8192 before the first chunk, also when every row is one key.
  GroupSinkState one = rowtable_new_for_group(layout.table_layout);
  Batch same;
  same.rows = 10000;
  same.columns.emplace_back(ColumnRef::of_cell(ints_column(std::vector<int64_t>(10000, 3))));
  ASSERT_TRUE(group_sink_push(layout, one, std::move(same)).ok());
  // Repeated keys add no rows, so the later chunks find one row held and the index stays at 8192,
  // where distinct keys took it to 16384.
  EXPECT_EQ(one.table.index.size(), 8192u);
  EXPECT_EQ(one.table.row_count, 1u);
}

TEST(GroupSinkRun, EmptySourceGivesEmptyColumnsOfTheOutputKinds) {
  SinkRun run({"k", "v"}, {ints_column({}), floats_column({})});
  const GroupSinkLayout layout = run.layout({"k"}, exprs(agg_of(AggTag::Mean, "v"), agg_of(AggTag::Count, "v")));
  for (uint64_t workers : {1, 4}) {
    std::vector<CellRef> columns = run.run(layout, workers);
    ASSERT_EQ(columns.size(), 3u);
    // With no rows to take them from, the kinds come from the layout: the key keeps its own, Mean
    // gives Float and Count gives Int.
    const std::vector<Kind> kinds = {Kind::Int, Kind::Float, Kind::Int};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(columns[i]->lanes, 0u);
      EXPECT_EQ(columns[i]->kind, kinds[i]);
    }
  }
}

TEST(GroupSinkRun, CorrSkipsRowsWithANullSide) {
  FloatBuilder y = new_float_builder();
  // 100 only marks the place of the null; the other values are doubled, so y is 2, 4, 6, null, 10.
  for (double v : {1, 2, 3, 100, 5}) v == 100 ? y.push_null() : y.push(v * 2);
  SinkRun run({"k", "x", "y"}, {ints_column({1, 1, 1, 1, 2}), floats_column({1, 2, 4, 9, 1}),
                                build_float_vector(std::move(y))});
  const GroupSinkLayout layout = run.layout({"k"}, exprs(build_alias_expr(build_corr_expr(Expr(Expr::Col{"x"}), Expr(Expr::Col{"y"})), "c")));
  // One worker keeps first-appearance order, so row 0 is key 1 and row 1 is key 2.
  std::vector<CellRef> columns = run.run(layout, 1);
  ASSERT_EQ(columns.size(), 2u);
  const FlatFloats corr = flatten_vector_floats(columns[1].get());
  // Key 1: the pairs (1, 2), (2, 4), (4, 6) -- the row with a null y is left out.
  const double sx = 7, sy = 12, sxy = 34, sxx = 21, syy = 56, n = 3;
  // The numerator is 34 - 7 * 12 / 3 = 6 and the root is that of 8 * 14/3, about 6.11, which gives
  // about 0.982. Counting the x of 9 from the skipped row in any sum would change the result.
  EXPECT_DOUBLE_EQ(corr.values[0], (sxy - sx * sy / n) / std::sqrt((syy - sy * sy / n) * (sxx - sx * sx / n)));
  // A single pair has no spread on either side, so the same formula comes to 0 / 0.
  EXPECT_TRUE(std::isnan(corr.values[1]));  // one pair
}

}  // namespace
}  // namespace tarvik
