// Programs over batches: slot operations, the kind probe, the gather by selection, the filter and
// projection steps, and the scan-predicate driver with its shapes, range verdicts and fallback.
#include <gtest/gtest.h>

#include <random>

#include "builder.h"
#include "column_fixtures.h"
#include "encode_scalar.h"
#include "flatten.h"
#include "kernel_columns.h"
#include "kernels/table.h"
#include "program_fixtures.h"
#include "pipeline/driver.h"
#include "pipeline/eval.h"
#include "pipeline/worker.h"
#include "runtime.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::batch_of;
using testing::cmp_op;
using testing::col_op;
using testing::comparison;
using testing::int_column;
using testing::lit_op;
using testing::program_of;
using testing::str_column;
using testing::unary_op;

// --- Fixtures -------------------------------------------------------------------------------------

Program plain_column(uint64_t column) { return program_of({col_op(0, column)}); }

// The byte length of a Str column, computed on whole columns (its out slot holds a column).
Program text_length(uint64_t column) {
  return program_of({col_op(0, column), unary_op(OpKind::StrLen, 1, 0)});
}

// column > value, computed by the vector kernel.
Program greater(uint64_t column, int64_t value) { return comparison(column, CmpOp::Gt, LitValue::of_int(value)); }

std::vector<std::optional<int64_t>> optional_ints_of(const Vector& vector) {
  std::vector<std::optional<int64_t>> values;
  for (uint64_t lane = 0; lane < lane_count(vector); ++lane) {
    // The null test comes before the read, so whatever number lies beneath a null lane cannot leak
    // into an expected list.
    if (lane_is_null(vector, lane)) {
      values.push_back(std::nullopt);
    } else {
      values.push_back(read_int_lane(vector, lane));
    }
  }
  return values;
}

// The values of a batch column, through its selection when it has one.
std::vector<std::optional<int64_t>> batch_ints(const Batch& batch, size_t column) {
  Result<CellRef> cell = materialise_batch_column(batch.columns.at(column), batch.selection);
  EXPECT_TRUE(cell.ok());
  Result<Vector> vector = leaf_into_vector(cell->get());
  EXPECT_TRUE(vector.ok());
  return optional_ints_of(*vector);
}

// A Bool batch column as 0/1 numbers.
std::vector<std::optional<int64_t>> column_bools(const Batch& batch, size_t column) {
  Result<CellRef> cell = materialise_batch_column(batch.columns.at(column), batch.selection);
  EXPECT_TRUE(cell.ok());
  FlatBools flat = flatten_vector_bools(cell->get());
  std::vector<std::optional<int64_t>> values;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    // A zero validity byte marks the row as null, and its value byte is then ignored.
    values.push_back(flat.validity[row] == 0 ? std::nullopt : std::optional<int64_t>(flat.values[row]));
  }
  return values;
}

// Holds one byte per lane. Without a validity argument the vector carries none, and the tests then
// treat each lane as not null.
VectorRef bool_bytes(std::vector<uint8_t> values, std::optional<std::vector<uint8_t>> validity = std::nullopt) {
  Vector vector{BoolLanes{BlockVector<uint8_t>(values.begin(), values.end())}, std::nullopt, Kind::Bool};
  if (validity) vector.validity = BlockVector<uint8_t>(validity->begin(), validity->end());
  return VectorRef(std::move(vector));
}

// The vector is declared Bool whatever scalar it is given. The table of forms uses this to put an
// integer 1 where a truth value is expected.
VectorRef bool_const_ref(ConstValue value, uint64_t lanes) {
  return VectorRef(Vector{ConstLanes{lanes, std::move(value)}, std::nullopt, Kind::Bool});
}

// A stored column that counts what is asked of it and answers as configured.
class MockStorage final : public ColumnStorage {
 public:
  explicit MockStorage(CellRef cell) : cell_(std::move(cell)) {}

  Kind kind() const override { return kind_from_byte(static_cast<uint8_t>(cell_->kind)); }
  std::optional<ValueRange> value_range() const override {
    // Counts the question itself, so a test can tell a range that was not asked for from one that
    // was asked for and gave no help.
    ++range_calls;
    return range;
  }
  Result<Vector> to_vector() const override {
    // The same switch fails whole reads and gathers. A test that succeeds with such a column in
    // its batch has therefore not needed its rows.
    if (fail) return EngineError::message("cannot read column");
    return leaf_into_vector(cell_.get());
  }
  Result<Vector> gather_rows(std::span<const uint32_t> indices) const override {
    // Counted before the failure check, so a gather that fails still counts. A count of zero
    // proves that the call was not made at all.
    ++gathers;
    if (fail) return EngineError::message("cannot gather");
    // This answer ignores the indices and the stored values. Its use is the reference it takes on
    // gather_holds, which lets a test see by the cell's refcount whether the gathered vector has
    // been released.
    if (gather_holds) return Vector{BoolBitsLanes{gather_holds}, std::nullopt, Kind::Bool};
    return take_rows_into_vector(cell_.get(), indices);
  }
  std::optional<Result<BlockVector<uint8_t>>> cmp_encoded(std::span<const EncodedComparison> tests) const override {
    // There are three outcomes to configure: an empty optional declines and leaves the driver to
    // find another way, a mask settles the tests handed over, and an error becomes the result of
    // the scan.
    ++encoded_calls;
    encoded_tests = tests.size();
    return encoded_answer;
  }
  CellRef clone_ref() const override { return cell_; }
  // The handle is built over the cell and knows nothing of this mock, so gathers made through it
  // neither count nor fail on demand.
  std::unique_ptr<GatherHandle> clone_boxed() const override { return std::make_unique<CellGatherHandle>(cell_); }

  // Need not agree with the cell. Tests set ranges the rows contradict, such as 100 to 200 over
  // the values 0 to 3, to see which source the driver believed.
  std::optional<ValueRange> range;
  std::optional<Result<BlockVector<uint8_t>>> encoded_answer;
  bool fail = false;
  CellRef gather_holds;  // when set, every gather answers a vector holding this cell
  // The counters are mutable because the storage methods they count are const.
  mutable uint64_t range_calls = 0;
  mutable uint64_t gathers = 0;
  mutable uint64_t encoded_calls = 0;
  mutable uint64_t encoded_tests = 0;

 private:
  CellRef cell_;
};

// Both members refer to one MockStorage. The test can go on configuring it and reading its
// counters after the column has been copied into a batch.
struct Mocked {
  std::shared_ptr<MockStorage> storage;
  BatchColumn column;
};
Mocked mocked(CellRef cell) {
  auto storage = std::make_shared<MockStorage>(std::move(cell));
  return {storage, BatchColumn(ColumnRef(storage))};
}

// Each value equals its row number, so the values left after a filter can be read directly as the
// list of rows that were kept.
const CellRef& x_0123() {
  static const CellRef column = int_column({0, 1, 2, 3});
  return column;
}

// --- Program runs over batches -------------------------------------------------------------------

TEST(ProgramRuns, SlotsComeOutAsVectorsOwnedByTheCaller) {
  OpCounters counters;
  BatchColumns columns{ColumnRef::of_cell(int_column({5, std::nullopt, 7}))};
  // Slot 0 takes the column, slot 1 the literal 6, and slot 2 the answer of slot 0 < slot 1. The
  // requests below name these slots.
  const Program program = program_of({col_op(0, 0), lit_op(1, LitValue::of_int(6)), cmp_op(2, CmpOp::Lt, 0, 1)});

  // Slot 2 is asked for twice and slot 0 last, to show that the answers follow the order of the
  // requests and that repeats are allowed.
  Result<std::vector<VectorRef>> twice =
      eval_program_requested_slots(program, columns, 3, counters, std::vector<uint64_t>{2, 2, 0});
  ASSERT_TRUE(twice.ok());
  ASSERT_EQ(twice->size(), 3u);
  // A repeated slot is shared, not computed or copied again: both entries refer to the same box.
  EXPECT_TRUE((*twice)[0].same_box((*twice)[1]));
  EXPECT_EQ(optional_ints_of(*(*twice)[2]), (std::vector<std::optional<int64_t>>{5, std::nullopt, 7}));

  Result<std::vector<VectorRef>> none = eval_program_requested_slots(program, columns, 3, counters, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Zero capacity shows that an empty request does not even reserve room for its answer.
  EXPECT_EQ(none->capacity(), 0u);

  // The text length runs on whole columns, so the out slot holds a column: it comes back as a
  // vector with its values, kind and nulls.
  BatchColumns texts{ColumnRef::of_cell(str_column({"ab", std::nullopt, "xyz"}))};
  Result<VectorRef> lengths = eval_program_out_slot(text_length(0), texts, 3, counters);
  ASSERT_TRUE(lengths.ok()) << lengths.error().to_string();
  EXPECT_EQ((*lengths)->kind, Kind::Int);
  EXPECT_EQ(optional_ints_of(**lengths), (std::vector<std::optional<int64_t>>{2, std::nullopt, 3}));
  // The caller holds the single reference, so nothing from the run still shares the vector.
  EXPECT_EQ(lengths->strong_count(), 1u);

  // A column slot converted in place keeps its own reference; the caller's vector holds its own.
  CellRef cell = int_column({1, 2});
  // The count is taken before the inner block and compared after it. By then both the slot and the
  // vector are destroyed, so a reference leaked by the conversion would show as a higher count.
  const uint32_t before = cell->refcount.load();
  {
    const Slot slot = cell;
    Result<VectorRef> vector = slot_into_vector(slot);
    ASSERT_TRUE(vector.ok());
    EXPECT_EQ(optional_ints_of(**vector), (std::vector<std::optional<int64_t>>{1, 2}));
  }
  EXPECT_EQ(cell->refcount.load(), before);
}

TEST(ProgramRuns, TheKindProbeTypesAProgramOnOneNullRow) {
  OpCounters counters;
  const std::vector<Kind> kinds{Kind::Int, Kind::Str, Kind::Float};
  // The column number is also the index into kinds, so each plain column must report the kind
  // listed at its own position.
  for (uint64_t column = 0; column < kinds.size(); ++column) {
    Result<Kind> kind = probe_program_result_kind(plain_column(column), kinds, counters);
    ASSERT_TRUE(kind.ok());
    EXPECT_EQ(*kind, kinds[column]);
  }
  // The answer of a comparison is Bool even though its operands are Float: the probe reports the
  // kind of the program's out slot, not of the columns it reads.
  Result<Kind> compared = probe_program_result_kind(comparison(2, CmpOp::Gt, LitValue::of_float(1.5)), kinds, counters);
  ASSERT_TRUE(compared.ok());
  EXPECT_EQ(*compared, Kind::Bool);
  Result<Kind> length = probe_program_result_kind(text_length(1), kinds, counters);
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(*length, Kind::Int);
  // The text length of an Int column fails: the run's error is the probe's.
  EXPECT_FALSE(probe_program_result_kind(text_length(0), kinds, counters).ok());
}

TEST(ProgramRuns, GatheringBySelection) {
  Mocked ints = mocked(int_column({1, 2, 3}));
  Mocked texts = mocked(CellRef());
  {
    SCOPED_TRACE("an empty selection makes typed empty vectors without a gather");
    // One stored column and one vector go in together, since a batch column may be either and both
    // have to come out as vectors.
    BatchColumns columns{ints.column, VectorRef(Vector{FloatLanes{{1.0, 2.0, 3.0}}, std::nullopt,
                                                                   Kind::Float})};
    Result<Batch> empty = batch_columns_into_vectors(columns, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->rows, 0u);
    EXPECT_EQ(ints.storage->gathers, 0u);
    ASSERT_EQ(empty->columns.size(), 2u);
    for (const BatchColumn& column : empty->columns) {
      const VectorRef& vector = std::get<VectorRef>(column);
      EXPECT_EQ(lane_count(*vector), 0u);
    }
    // With no lanes left to show the type, the form and the kind are what later code has to go by,
    // so they must survive the empty selection.
    EXPECT_EQ(std::get<VectorRef>(empty->columns[0])->form(), LaneForm::Int);
    EXPECT_EQ(std::get<VectorRef>(empty->columns[1])->kind, Kind::Float);
  }
  {
    SCOPED_TRACE("an error in column 3 of 5 releases the two columns already made");
    // One cell serves as a leak detector. Every successful gather below returns a vector holding
    // it, so a vector that outlives the error would keep its refcount raised.
    CellRef held = encode_bool_bits(std::vector<uint8_t>{1, 0, 1}, std::nullopt);
    const uint32_t before = held->refcount.load();
    BatchColumns columns;
    std::vector<std::shared_ptr<MockStorage>> storages;
    for (int column = 0; column < 5; ++column) {
      Mocked next = mocked(int_column({1, 2, 3}));
      next.storage->gather_holds = held;
      // Index 2 is the third column: the gathers of columns 0 and 1 succeed first, and columns 3
      // and 4 come after the failure.
      next.storage->fail = column == 2;
      storages.push_back(next.storage);
      columns.push_back(next.column);
    }
    Result<Batch> failed = batch_columns_into_vectors(columns, std::vector<uint32_t>{0, 2});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "cannot gather");
    // The loop ends at the first error, so the column after the failing one is not touched.
    EXPECT_EQ(storages[3]->gathers, 0u);
    // Only the storages hold the cell now: the two vectors gathered before the error are gone.
    EXPECT_EQ(held->refcount.load(), before + 5);
  }
}

// --- Filter and projection steps -----------------------------------------------------------------

struct BoolForm {
  const char* name;
  VectorRef vector;
  // The rows of a batch of four that pass: the value must be true and must not be null.
  std::vector<std::optional<int64_t>> kept;
};

std::vector<BoolForm> bool_forms() {
  // With the validity 1, 0, 1, 1 added below, row 1 is true but null and row 2 is valid but false,
  // which leaves rows 0 and 3. The constant true is made with one lane yet keeps all four rows: a
  // scalar speaks for the whole batch.
  CellRef bits_cell = encode_bool_bits(std::vector<uint8_t>{1, 1, 0, 1}, std::nullopt);
  Vector bits{BoolBitsLanes{bits_cell}, BlockVector<uint8_t>{1, 0, 1, 1}, Kind::Bool};
  return {
      {"bytes", bool_bytes({0, 1, 1, 0}), {1, 2}},
      {"bytes with validity", bool_bytes({1, 1, 0, 1}, std::vector<uint8_t>{1, 0, 1, 1}), {0, 3}},
      {"bits with validity", VectorRef(std::move(bits)), {0, 3}},
      {"const true", bool_const_ref(ConstValue::of_bool(true), 1), {0, 1, 2, 3}},
      {"const false", bool_const_ref(ConstValue::of_bool(false), 4), {}},
      {"const null", bool_const_ref(ConstValue::none(), 4), {}},
      {"a non-Bool scalar", bool_const_ref(ConstValue::of_int(1), 4), {}},
  };
}

TEST(FilterSteps, SelectionsOverEveryBoolForm) {
  for (BoolForm& form : bool_forms()) {
    SCOPED_TRACE(form.name);
    OpCounters counters;
    std::vector<std::string> names{"x", "keep"};
    // The filter's program is just the column "keep", so the form under test reaches the filter
    // step as the predicate's answer.
    std::vector<MapStep> steps{MapStep{MapStep::Filter{plain_column(1)}}};
    Result<Batch> filtered = eval_bool_predicates(
        steps, batch_of({ColumnRef::of_cell(x_0123()), form.vector}, 4), names, true, counters);
    ASSERT_TRUE(filtered.ok());
    EXPECT_EQ(filtered->rows, form.kept.size());
    // A map-step filter leaves a gathered batch: rows is already the number kept, and no selection
    // remains to be applied.
    EXPECT_FALSE(filtered->selection.has_value());
    EXPECT_EQ(batch_ints(*filtered, 0), form.kept);

    // The same answer as a scan predicate through the fallback, gathered or as a selection.
    for (bool eager : {true, false}) {
      // A bare column is not a comparison with a literal, so this predicate takes the fallback.
      // The helper reads through a selection if there is one, which lets both settings of eager
      // share one expected list.
      Result<Batch> scanned = eval_predicates_on_encoded_block(
          {plain_column(1)}, batch_of({ColumnRef::of_cell(x_0123()), form.vector}, 4), eager, counters);
      ASSERT_TRUE(scanned.ok());
      EXPECT_EQ(batch_ints(*scanned, 0), form.kept);
    }
  }
}

TEST(FilterSteps, ABoolAnswerThatDoesNotCoverTheBatchStops) {
  CellRef bits_cell = encode_bool_bits(std::vector<uint8_t>{1, 1, 1, 1}, std::nullopt);
  // The bits cover four lanes but the validity covers two. Reading lane 2 has to stop, because
  // treating a missing validity byte as valid or as null would silently change the rows kept.
  const Vector short_validity{BoolBitsLanes{bits_cell}, BlockVector<uint8_t>{1, 1}, Kind::Bool};
  EXPECT_NE(stop_message([&] { (void)bool_vector_selection(short_validity, 4); }).find("index out of bounds"),
            std::string::npos);
  // Three lanes for a batch of four would leave the fourth row looking as if it passed.
  OpCounters counters;
  BatchColumns columns{bool_bytes({1, 1, 1})};
  // The stop is raised on purpose and caught by stop_message, which hands back its text for the
  // check below.
  const std::string message =
      stop_message([&] { (void)eval_fallback_predicate(plain_column(0), columns, 4, counters); });
  EXPECT_NE(message.find("assertion failed"), std::string::npos) << message;
}

TEST(FilterSteps, AllTrueKeepsTheBatchAndAllFalseStopsTheSteps) {
  OpCounters counters;
  Mocked x = mocked(x_0123());
  std::vector<std::string> names{"x", "broken"};
  Mocked broken = mocked(x_0123());
  // The broken column stands in the batch as a tripwire: gathering it or reading it whole gives an
  // error instead of rows.
  broken.storage->fail = true;

  std::vector<MapStep> all_true{MapStep{MapStep::Filter{comparison(0, CmpOp::Ge, LitValue::of_int(0))}}};
  Result<Batch> same = eval_bool_predicates(all_true, batch_of({x.column, broken.column}, 4), names, true, counters);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->rows, 4u);
  // When all rows pass, nothing is gathered. The second column is still the stored reference it
  // came in as, so the batch went through without being rebuilt.
  EXPECT_EQ(x.storage->gathers, 0u);
  EXPECT_TRUE(std::holds_alternative<ColumnRef>(same->columns[1]));

  // A later step reading the broken column would fail; it never runs on the empty batch.
  std::vector<MapStep> all_false{MapStep{MapStep::Filter{comparison(0, CmpOp::Gt, LitValue::of_int(9))}},
                                 MapStep{MapStep::Filter{comparison(1, CmpOp::Gt, LitValue::of_int(0))}}};
  Result<Batch> empty = eval_bool_predicates(all_false, batch_of({x.column, broken.column}, 4), names, true, counters);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(broken.storage->gathers, 0u);
  // Run alone, that step does fail.
  std::vector<MapStep> failing{all_false[1]};
  // The control for the check above: it proves that the second filter really would have failed, so
  // the success came from skipping it.
  EXPECT_FALSE(eval_bool_predicates(failing, batch_of({x.column, broken.column}, 4), names, true, counters).ok());

  // Two filters keep the rows both hold on; with filters off only projections run.
  std::vector<MapStep> two{MapStep{MapStep::Filter{comparison(0, CmpOp::Gt, LitValue::of_int(0))}},
                           MapStep{MapStep::Filter{comparison(0, CmpOp::Ne, LitValue::of_int(2))}},
                           MapStep{MapStep::Columns{{{"y", greater(0, 2)}}, false}}};
  // The assignment inside the call resets names and passes the same vector on, which the
  // projection then extends. The filters keep 1, 2, 3 and then 1, 3, and y = x > 2 is computed on
  // those two rows, giving 0 and 1.
  Result<Batch> both = eval_bool_predicates(two, batch_of({ColumnRef::of_cell(x_0123())}, 4), names = {"x"}, true,
                                            counters);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(batch_ints(*both, 0), (std::vector<std::optional<int64_t>>{1, 3}));
  EXPECT_EQ(column_bools(*both, 1), (std::vector<std::optional<int64_t>>{0, 1}));
  // The same steps with filters off: all four rows stay, yet the projection still runs and adds
  // "y" to the names.
  Result<Batch> probed = eval_bool_predicates(two, batch_of({ColumnRef::of_cell(x_0123())}, 4), names = {"x"}, false,
                                              counters);
  ASSERT_TRUE(probed.ok());
  EXPECT_EQ(probed->rows, 4u);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
}

TEST(ProjectionSteps, ReplaceAppendAndSelect) {
  OpCounters counters;
  // The values differ from those of x in every row, so a column taken from the wrong position
  // shows at once.
  const ColumnRef z = ColumnRef::of_cell(int_column({7, 8, 9, 10}));
  std::vector<std::string> names{"x", "z"};
  // x = x > 1, y = x (shared), w = x > 2 (evaluated): y and w read the x the step began with.
  std::vector<MapStep> with{MapStep{MapStep::Columns{{{"x", greater(0, 1)}, {"y", plain_column(0)}, {"w", greater(0, 2)},
                                                      {"y", greater(1, 8)}},
                                                     false}}};
  // The false in the step keeps the batch's columns: an output with a known name replaces that
  // column in place, and a new name goes at the end. Hence x and z keep their places and y and w
  // follow.
  Result<Batch> out = eval_bool_predicates(with, batch_of({ColumnRef::of_cell(x_0123()), z}, 4), names, true, counters);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "z", "y", "w"}));
  EXPECT_EQ(column_bools(*out, 0), (std::vector<std::optional<int64_t>>{0, 0, 1, 1}));
  EXPECT_EQ(batch_ints(*out, 1), (std::vector<std::optional<int64_t>>{7, 8, 9, 10}));
  // The second y (z > 8) replaces the first one in place.
  EXPECT_EQ(column_bools(*out, 2), (std::vector<std::optional<int64_t>>{0, 0, 1, 1}));
  // Were w computed from the new x, it would be reading truth values. The old x, 0 to 3, compared
  // with 2 gives 0, 0, 0, 1.
  EXPECT_EQ(column_bools(*out, 3), (std::vector<std::optional<int64_t>>{0, 0, 0, 1}));
  // Without the second y, the first one is the old x.
  names = {"x", "z"};
  std::vector<MapStep> old_x{MapStep{MapStep::Columns{{{"x", greater(0, 1)}, {"y", plain_column(0)}}, false}}};
  Result<Batch> kept = eval_bool_predicates(old_x, batch_of({ColumnRef::of_cell(x_0123()), z}, 4), names, true, counters);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(batch_ints(*kept, 2), (std::vector<std::optional<int64_t>>{0, 1, 2, 3}));

  // A plain column output shares the batch column.
  const long shared_before = z.use_count();
  // The true makes this a selection: the outputs alone form the new batch, in the order written,
  // so b (the old z) comes before a.
  std::vector<MapStep> select{MapStep{MapStep::Columns{{{"b", plain_column(1)}, {"a", plain_column(0)}}, true}}};
  names = {"x", "z"};
  Result<Batch> selected =
      eval_bool_predicates(select, batch_of({ColumnRef::of_cell(x_0123()), z}, 4), names, true, counters);
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
  // One reference more is the selected batch's own share of z. A copied column would have left the
  // count unchanged.
  EXPECT_EQ(z.use_count(), shared_before + 1);
  EXPECT_EQ(batch_ints(*selected, 1), (std::vector<std::optional<int64_t>>{0, 1, 2, 3}));

  std::vector<MapStep> nothing{MapStep{MapStep::Columns{{}, true}}};
  Result<Batch> bare = eval_bool_predicates(nothing, std::move(selected).value(), names, true, counters);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->columns.empty());
  EXPECT_TRUE(names.empty());
  // The row count belongs to the batch and not to its columns, so it survives a projection that
  // selects no column.
  EXPECT_EQ(bare->rows, 4u);
}

// --- Scan predicates: shapes and verdicts --------------------------------------------------------

// A predicate mask becomes the ascending rows whose byte is not zero, whatever the nonzero bytes
// hold, for lengths on and off a multiple of eight and for densities from none to all but one.
TEST(ScanPredicates, MaskBytesBecomeTheSelectionOfTheirNonzeroRows) {
  // The seed is fixed and the standard defines this generator's sequence, so a failing mask comes
  // back on the next run.
  std::mt19937_64 random(8);
  for (uint64_t rows : {1u, 7u, 8u, 9u, 64u, 2047u, 2048u}) {
    for (unsigned percent : {0u, 3u, 20u, 50u, 97u}) {
      RowBytes mask(rows);
      std::vector<uint32_t> expected;
      for (uint64_t row = 0; row < rows; ++row) {
        // The draw is from 0 to 99, so 0 percent sets no row and 97 percent sets nearly all.
        if (random() % 100 < percent) {
          // Nonzero bytes range over 1 to 255, so code that tested for the value 1, or for one
          // particular bit, would lose rows.
          mask[row] = static_cast<uint8_t>(1 + random() % 255);
          expected.push_back(static_cast<uint32_t>(row));
        }
      }
      // The check below expects a selection, which suits a mask that drops at least one row, so a
      // full mask gets its last row cleared. For a single row this leaves nothing, and the check
      // is then skipped.
      if (expected.size() == rows) {
        mask[rows - 1] = 0;
        expected.pop_back();
      }
      Batch batch;
      batch.rows = rows;
      // The batch has no columns, since just the selection matters here. The last argument, false,
      // asks for the selection to be attached and not gathered.
      Result<Batch> finished = finish_predicate_mask(std::move(batch), std::move(mask), false);
      ASSERT_TRUE(finished.ok());
      if (expected.empty()) continue;  // no row left: the batch is read as empty vectors
      ASSERT_TRUE(finished->selection.has_value()) << rows << " " << percent;
      EXPECT_EQ(std::vector<uint32_t>(finished->selection->begin(), finished->selection->end()), expected)
          << rows << " " << percent;
    }
  }
}

TEST(ScanPredicates, ComparisonShapes) {
  struct Case {
    const char* name;
    Program program;
    uint8_t code;
  };
  const auto code = [](CmpOp op) { return static_cast<uint8_t>(op); };
  std::vector<Case> cases;
  for (CmpOp op : {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge}) {
    cases.push_back({"column first", comparison(3, op, LitValue::of_int(5)), code(op)});
  }
  // Swapping the sides turns the ordering operators around and leaves Eq and Ne alone: 5 < x
  // becomes x > 5, so Lt is paired with Gt.
  const std::pair<CmpOp, CmpOp> mirrors[] = {{CmpOp::Eq, CmpOp::Eq}, {CmpOp::Ne, CmpOp::Ne}, {CmpOp::Lt, CmpOp::Gt},
                                             {CmpOp::Le, CmpOp::Ge}, {CmpOp::Gt, CmpOp::Lt}, {CmpOp::Ge, CmpOp::Le}};
  for (auto [written, mirrored] : mirrors) {
    cases.push_back({"literal first, mirrored", comparison(3, written, LitValue::of_int(5), true), code(mirrored)});
  }
  // This program also means 5 < x, but its comparison reads slot 1 before slot 0 and the matcher
  // declines it. A declined shape is an ordinary answer, not an error.
  cases.push_back({"swapped operand slots",
                   program_of({col_op(0, 3), lit_op(1, LitValue::of_int(5)), cmp_op(2, CmpOp::Lt, 1, 0)}),
                   NOT_A_COMPARISON});
  cases.push_back({"column with column", program_of({col_op(0, 3), col_op(1, 4), cmp_op(2, CmpOp::Lt, 0, 1)}),
                   NOT_A_COMPARISON});
  cases.push_back({"literal with literal",
                   program_of({lit_op(0, LitValue::of_int(1)), lit_op(1, LitValue::of_int(5)), cmp_op(2, CmpOp::Lt, 0, 1)}),
                   NOT_A_COMPARISON});
  cases.push_back({"two ops", program_of({col_op(0, 3), cmp_op(1, CmpOp::Lt, 0, 0)}), NOT_A_COMPARISON});
  Program four = comparison(3, CmpOp::Lt, LitValue::of_int(5));
  // An op added after a well-formed comparison is enough to make the matcher decline, even though
  // the comparison itself is unchanged.
  four.ops.push_back(col_op(3, 1));
  cases.push_back({"four ops", four, NOT_A_COMPARISON});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CmpShape shape = match_column_cmp_literal(c.program);
    EXPECT_EQ(shape.code, c.code);
    // Column and literal are compared just for programs that match. Here 3 and 5 must come out the
    // same whichever side the literal was written on.
    if (c.code != NOT_A_COMPARISON) {
      EXPECT_EQ(shape.column, 3u);
      EXPECT_EQ(shape.literal->integer, 5);
    }
  }
}

TEST(ScanPredicates, ValueRangeVerdicts) {
  using V = TestVerdict;
  // Bounds are kept as 64-bit words whatever the range's kind, so signed integers go in by a cast.
  // The last field is 1 when the column is known to hold no nulls.
  const auto int_range = [](int64_t lo, int64_t hi, bool no_nulls) {
    return ValueRange{ValueRange::RangeKind::Int, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi),
                      static_cast<uint8_t>(no_nulls)};
  };
  // Each bound is a text packed into one 64-bit word. That is room for eight bytes, which is why
  // the nine-byte literal in the table cannot be decided.
  const auto text_range = [](std::string_view lo, std::string_view hi) {
    return ValueRange{ValueRange::RangeKind::StrPrefix, *pack_text_word(lo), *pack_text_word(hi), 1};
  };
  // Float bounds are stored as their bit patterns. A numeric cast would put the integers 1 and 2
  // in the words instead of the doubles.
  const ValueRange floats{ValueRange::RangeKind::Float, std::bit_cast<uint64_t>(1.0), std::bit_cast<uint64_t>(2.0), 1};
  struct Case {
    const char* name;
    std::optional<ValueRange> range;
    CmpOp op;
    LitValue literal;
    V verdict;
  };
  // The column stands on the left of the operator, also in the zebra rows: Gt there asks whether
  // the column is greater than "zebra". A null row does not pass, so nulls turn AllPass into
  // Undecided, as for x >= 10 on 10..20, but leave NonePass standing, as for x < 5. Undecided
  // claims nothing and leaves the rows to be tested.
  const Case cases[] = {
      {"x < 5 on 10..20", int_range(10, 20, true), CmpOp::Lt, LitValue::of_int(5), V::NonePass},
      {"x < 5 with nulls", int_range(10, 20, false), CmpOp::Lt, LitValue::of_int(5), V::NonePass},
      {"x >= 10", int_range(10, 20, true), CmpOp::Ge, LitValue::of_int(10), V::AllPass},
      {"x >= 10 with nulls", int_range(10, 20, false), CmpOp::Ge, LitValue::of_int(10), V::Undecided},
      {"x < 15", int_range(10, 20, true), CmpOp::Lt, LitValue::of_int(15), V::Undecided},
      {"x = 10 on 10..10", int_range(10, 10, true), CmpOp::Eq, LitValue::of_int(10), V::AllPass},
      {"x != 10 on 10..10", int_range(10, 10, true), CmpOp::Ne, LitValue::of_int(10), V::NonePass},
      {"x != 25", int_range(10, 20, true), CmpOp::Ne, LitValue::of_int(25), V::AllPass},
      {"x > 20", int_range(10, 20, true), CmpOp::Gt, LitValue::of_int(20), V::NonePass},
      {"x <= 20", int_range(10, 20, true), CmpOp::Le, LitValue::of_int(20), V::AllPass},
      {"a Date literal as its number", int_range(10, 20, true), CmpOp::Gt, LitValue::of_date(30), V::NonePass},
      {"a Float literal on an integer range", int_range(10, 20, true), CmpOp::Lt, LitValue::of_float(20.5), V::AllPass},
      {"a Str literal on an integer range", int_range(10, 20, true), CmpOp::Lt, LitValue::of_str("a"), V::Undecided},
      {"an Int literal on a float range", floats, CmpOp::Gt, LitValue::of_int(2), V::NonePass},
      {"a Date literal on a float range", floats, CmpOp::Gt, LitValue::of_date(2), V::Undecided},
      {"NaN Eq", floats, CmpOp::Eq, LitValue::of_float(std::nan("")), V::Undecided},
      {"NaN Ne", floats, CmpOp::Ne, LitValue::of_float(std::nan("")), V::Undecided},
      {"NaN Lt", floats, CmpOp::Lt, LitValue::of_float(std::nan("")), V::Undecided},
      {"NaN Ge", floats, CmpOp::Ge, LitValue::of_float(std::nan("")), V::Undecided},
      {"zebra = apple..melon", text_range("apple", "melon"), CmpOp::Eq, LitValue::of_str("zebra"), V::NonePass},
      {"zebra > apple..melon", text_range("apple", "melon"), CmpOp::Gt, LitValue::of_str("zebra"), V::NonePass},
      {"zebra < apple..melon", text_range("apple", "melon"), CmpOp::Lt, LitValue::of_str("zebra"), V::AllPass},
      {"a 9-byte text", text_range("apple", "melon"), CmpOp::Gt, LitValue::of_str("zebrazebr"), V::Undecided},
      {"a text with a zero byte", text_range("apple", "melon"), CmpOp::Gt, LitValue::of_str(std::string("z\0", 2)),
       V::Undecided},
      {"the empty text", text_range("apple", "melon"), CmpOp::Lt, LitValue::of_str(""), V::NonePass},
      {"no range", std::nullopt, CmpOp::Lt, LitValue::of_int(5), V::Undecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_range_verdict(c.range, static_cast<uint8_t>(c.op), c.literal), c.verdict);
  }
}

// --- Scan predicates: the driver -----------------------------------------------------------------

std::vector<std::optional<int64_t>> kept_ints(const Result<Batch>& batch) {
  EXPECT_TRUE(batch.ok());
  // A failed result gives an empty list, so the caller's comparison can still run without reading
  // a batch that is not there.
  return batch.ok() ? batch_ints(*batch, 0) : std::vector<std::optional<int64_t>>{};
}

TEST(ScanPredicates, TheDriverAsksStorageThenRangesThenTheFallback) {
  {
    SCOPED_TRACE("a storage answer settles its group: no range, no arm, counted once");
    OpCounters counters;
    Mocked x = mocked(x_0123());
    x.storage->range = ValueRange{ValueRange::RangeKind::Int, 100, 200, 1};  // would say NonePass
    // The mask deliberately disagrees with the data. The predicates would keep rows 1, 2 and 3, so
    // getting 0, 1 and 3 proves that the storage's answer was used as given.
    x.storage->encoded_answer = Result<BlockVector<uint8_t>>(BlockVector<uint8_t>{1, 1, 0, 1});
    Result<Batch> out = eval_predicates_on_encoded_block(
        {comparison(0, CmpOp::Ge, LitValue::of_int(1)), comparison(0, CmpOp::Lt, LitValue::of_int(9))},
        batch_of({x.column}, 4), true, counters);
    EXPECT_EQ(kept_ints(out), (std::vector<std::optional<int64_t>>{0, 1, 3}));
    EXPECT_EQ(x.storage->encoded_calls, 1u);
    // Both comparisons are on column 0, so they reach the storage together, in one call carrying
    // two tests.
    EXPECT_EQ(x.storage->encoded_tests, 2u);
    EXPECT_EQ(x.storage->range_calls, 0u);
    EXPECT_EQ(counters.cmp_encoded(), 1u);
  }
  {
    SCOPED_TRACE("a storage error is the result whatever the others would give");
    OpCounters counters;
    Mocked x = mocked(x_0123());
    x.storage->encoded_answer = Result<BlockVector<uint8_t>>(EngineError::message("bad chunk"));
    Mocked y = mocked(x_0123());
    y.storage->range = ValueRange{ValueRange::RangeKind::Int, 100, 200, 1};
    // The first predicate is on y, whose range of 100 to 200 rules out every value below 5 and
    // could empty the batch. The error from x still wins, so the storages are asked before a range
    // is allowed to end the scan.
    Result<Batch> out = eval_predicates_on_encoded_block(
        {comparison(1, CmpOp::Lt, LitValue::of_int(5)), comparison(0, CmpOp::Lt, LitValue::of_int(5))},
        batch_of({x.column, y.column}, 4), true, counters);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "bad chunk");
  }
  {
    SCOPED_TRACE("NonePass empties the batch before a later predicate that would fail");
    OpCounters counters;
    Mocked x = mocked(x_0123());
    // The last field is 0, so nulls are possible. That does not weaken the verdict, since neither
    // a null nor a value from 10 to 20 passes x < 5.
    x.storage->range = ValueRange{ValueRange::RangeKind::Int, 10, 20, 0};
    Mocked broken = mocked(x_0123());
    broken.storage->fail = true;
    // The second program compares column 1 with itself. It has no literal, so neither a storage
    // nor a range can answer it, and running it would mean reading the broken column.
    Result<Batch> out = eval_predicates_on_encoded_block(
        {comparison(0, CmpOp::Lt, LitValue::of_int(5)),
         program_of({col_op(0, 1), col_op(1, 1), cmp_op(2, CmpOp::Eq, 0, 1)})},
        batch_of({x.column, broken.column}, 4), true, counters);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rows, 0u);
    EXPECT_FALSE(out->selection.has_value());
    // The empty result is made without gathering either column, the healthy one included.
    EXPECT_EQ(x.storage->gathers + broken.storage->gathers, 0u);
  }
  {
    SCOPED_TRACE("AllPass drops the predicate: the batch comes back as it was");
    OpCounters counters;
    Mocked x = mocked(x_0123());
    // The range 0 to 3 with no nulls proves x >= 0 for all rows, so no row has to be tested.
    x.storage->range = ValueRange{ValueRange::RangeKind::Int, 0, 3, 1};
    Result<Batch> out = eval_predicates_on_encoded_block({comparison(0, CmpOp::Ge, LitValue::of_int(0))},
                                                         batch_of({x.column}, 4), true, counters);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rows, 4u);
    EXPECT_TRUE(std::holds_alternative<ColumnRef>(out->columns[0]));
  }
  {
    SCOPED_TRACE("rows 1 and 3 of 4, attached or gathered");
    for (bool eager : {false, true}) {
      OpCounters counters;
      // No encoded answer and no range are set here, so the mock declines and the comparison has
      // to be worked out from the column's values.
      Mocked x = mocked(x_0123());
      // 5 > x is x < 5 (every row), and x != 0, x != 2: one group on x, answered by the integer arm.
      Result<Batch> out = eval_predicates_on_encoded_block(
          {comparison(0, CmpOp::Gt, LitValue::of_int(5), true), comparison(0, CmpOp::Ne, LitValue::of_int(0)),
           comparison(0, CmpOp::Ne, LitValue::of_int(2))},
          batch_of({x.column}, 4), eager, counters);
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(batch_ints(*out, 0), (std::vector<std::optional<int64_t>>{1, 3}));
      if (eager) {
        EXPECT_EQ(out->rows, 2u);
        EXPECT_FALSE(out->selection.has_value());
      } else {
        // With the selection attached, rows still counts the whole batch, and the selection alone
        // says which rows are live. A reader that ignored it would see four rows.
        EXPECT_EQ(out->rows, 4u);
        ASSERT_TRUE(out->selection.has_value());
        EXPECT_EQ(std::vector<uint32_t>(out->selection->begin(), out->selection->end()),
                  (std::vector<uint32_t>{1, 3}));
      }
      // The three predicates share one column and are evaluated as one group, so the counter rises
      // once and not three times.
      EXPECT_EQ(counters.cmp_encoded(), 1u);
    }
  }
  {
    SCOPED_TRACE("a storage answer shorter than the batch is an internal error, never a pass");
    OpCounters counters;
    Mocked x = mocked(x_0123());
    // Two bytes for four rows. Both are nonzero, so without a length check rows 2 and 3 would have
    // no answer and might be taken as passing.
    x.storage->encoded_answer = Result<BlockVector<uint8_t>>(BlockVector<uint8_t>{1, 1});
    const std::string message = stop_message([&] {
      (void)eval_predicates_on_encoded_block({comparison(0, CmpOp::Ge, LitValue::of_int(1))}, batch_of({x.column}, 4),
                                             true, counters);
    });
    EXPECT_NE(message.find("assertion failed"), std::string::npos) << message;
  }
}

// Random conjunctions of column-op-literal predicates give the same rows as scan predicates and as
// map-step filters, on one worker and on all.
TEST(ScanPredicates, ScanPredicatesAgreeWithMapFilters) {
  std::mt19937_64 random(26);
  const uint64_t rows = 5000;
  std::vector<std::optional<int64_t>> a(rows);
  std::vector<std::optional<int64_t>> b(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    // About one value in seven stays null, so the two routes must also agree on dropping nulls.
    if (random() % 7 != 0) a[row] = static_cast<int64_t>(random() % 50);
    // With 5000 rows b runs from 0 to 49 in blocks of 100 equal values, the same span the literals
    // are drawn from.
    b[row] = static_cast<int64_t>(row / 100);  // sorted blocks give value ranges that decide whole morsels
  }
  KernelResult<CellRef> table = table_from_columns({"a", "b"}, {int_column(a), int_column(b)});
  ASSERT_TRUE(table.ok());
  const Schema schema{{"a", Kind::Int}, {"b", Kind::Int}};
  // Read before the first set_workers call, because the loop changes a setting that outlives it.
  // The value serves as the second worker count and is put back at the end.
  const uint64_t all_workers = effective_worker_count();
  for (int round = 0; round < 30; ++round) {
    std::vector<Program> predicates;
    const int count = 1 + static_cast<int>(random() % 4);
    for (int index = 0; index < count; ++index) {
      const uint64_t column = random() % 2;
      // Relies on the six comparison operators being numbered 0 to 5, so that each draw is a valid
      // CmpOp.
      const auto op = static_cast<CmpOp>(random() % 6);
      predicates.push_back(comparison(column, op, LitValue::of_int(static_cast<int64_t>(random() % 50)),
                                      random() % 2 == 0));
    }
    // Gathers four lists a round: scan predicates on one worker and on all, then map filters on
    // one and on all.
    std::vector<std::vector<std::optional<int64_t>>> results;
    for (bool as_scan : {true, false}) {
      for (uint64_t workers : {uint64_t{1}, all_workers}) {
        set_workers(workers);
        PhysicalPlan plan;
        plan.root.source = PipelineSource::Table{*table};
        plan.root.projection = {"a", "b"};
        plan.schema = schema;
        // The same programs go either into the scan itself or into a Map stage after it, one
        // filter step each. The rest of the plan is identical, so a difference in the rows comes
        // from the route taken.
        if (as_scan) {
          plan.root.predicates = predicates;
        } else {
          Stage::Map map;
          for (const Program& predicate : predicates) map.steps.push_back(MapStep{MapStep::Filter{predicate}});
          plan.stages.push_back(Stage{std::move(map)});
        }
        QueryContext context;
        Result<DriverOutput> output = drive_pipeline(plan, context);
        ASSERT_TRUE(output.ok());
        std::vector<std::optional<int64_t>> values;
        for (const CellRef& column : output->columns) {
          FlatInts flat = flatten_vector_ints(column.get());
          for (uint64_t row = 0; row < flat.values.size(); ++row) {
            // The columns are laid end to end, all of a and then all of b. Comparing the lists
            // therefore checks the order of the rows too, which must not depend on the number of
            // workers.
            values.push_back(flat.validity[row] == 0 ? std::nullopt : std::optional<int64_t>(flat.values[row]));
          }
        }
        results.push_back(std::move(values));
      }
    }
    // The scan on one worker is the reference for the other three, and the round number in the
    // message tells which set of predicates disagreed.
    for (size_t result = 1; result < results.size(); ++result) EXPECT_EQ(results[result], results[0]) << round;
  }
  set_workers(all_workers);
}

}  // namespace
}  // namespace tarvik
