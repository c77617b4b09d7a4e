// Comparisons, logic and null tests on in-flight vectors: the null rule of And and Or, folding of
// constants, Not twice, null tests by lane form; every pair of numeric lane forms under the six
// operators against a per-lane reference (the typed kernels against their per-lane loops); the kind
// routing; the byte order of texts over every text form; one computation per global dictionary and
// operand side; and programs of these ops that stay off the fallback.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "column_fixtures.h"
#include "lane_form_fixtures.h"
#include "lane_values.h"
#include "pipeline/compute.h"
#include "pipeline/compute/compare.h"
#include "pipeline/compute/logic.h"
#include "pipeline/dictops.h"
#include "program_fixtures.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using namespace testing;

constexpr CmpOp CMP_OPS[] = {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge};

// Lane i of a Bool result: 0, 1, or none when null.
std::optional<uint8_t> bool_at(const Vector& vector, uint64_t i) {
  if (lane_is_null(vector, i)) return std::nullopt;
  return read_bool_lane(vector, i);
}

std::vector<std::optional<uint8_t>> bool_lanes(const Vector& vector, uint64_t n) {
  std::vector<std::optional<uint8_t>> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(bool_at(vector, i));
  return out;
}

// Bools from lanes 0, 1 and 2 (null).
Vector bools_of(std::vector<int> lanes) {
  BlockVector<uint8_t> values;
  BlockVector<uint8_t> validity;
  for (int lane : lanes) {
    values.push_back(lane == 1);
    validity.push_back(lane != 2);
  }
  return vector_of(BoolLanes{values}, Kind::Bool, validity);
}

Vector bool_const(bool value, uint64_t n) { return vector_of(ConstLanes{n, ConstValue::of_bool(value)}, Kind::Bool); }

// A BoolBits cell of the bits, lane i being bit i.
Vector bool_bits_vector(std::vector<int> bits, std::optional<BlockVector<uint8_t>> validity = std::nullopt) {
  BlockVector<uint8_t> payload((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) payload[i / 8] |= static_cast<uint8_t>(bits[i] << (i % 8));
  CellRef cell = CellRef::adopt(make_cell_from_payload(Kind::Bool, Encoding::BoolBits, bits.size(), payload));
  return vector_of(BoolBitsLanes{cell}, Kind::Bool, std::move(validity));
}

using MaybeBools = std::vector<std::optional<uint8_t>>;

TEST(VectorLogic, NullOnEitherSideIsNullAndConstantsFold) {
  // Lanes: false And null, null And false, true Or null, null Or true, then the valid pairs.
  const Vector left = bools_of({0, 2, 1, 2, 1, 0});
  const Vector right = bools_of({2, 0, 2, 1, 1, 1});
  EXPECT_EQ(bool_lanes(*eval_bool_on_vectors(LogicOp::And, left, right, 6), 6), (MaybeBools{NUL, NUL, NUL, NUL, 1, 0}));
  EXPECT_EQ(bool_lanes(*eval_bool_on_vectors(LogicOp::Or, left, right, 6), 6), (MaybeBools{NUL, NUL, NUL, NUL, 1, 1}));
  // A null constant makes every lane null, also against lanes without a list; BoolBits read in place.
  const Vector bits = bool_bits_vector({1, 0, 1});
  const std::optional<Vector> with_null = eval_bool_on_vectors(LogicOp::Or, bits, null_const_vector(Kind::Bool, 3), 3);
  EXPECT_EQ(bool_lanes(*with_null, 3), (MaybeBools{NUL, NUL, NUL}));
  EXPECT_EQ(bool_lanes(*eval_bool_on_vectors(LogicOp::And, bool_const(true, 3), bits, 3), 3), (MaybeBools{1, 0, 1}));
  EXPECT_EQ(bool_lanes(*eval_bool_on_vectors(LogicOp::And, bool_const(false, 3), bits, 3), 3), (MaybeBools{0, 0, 0}));
  // Two constants fold.
  const std::optional<Vector> folded = eval_bool_on_vectors(LogicOp::And, bool_const(true, 4), bool_const(false, 4), 4);
  ASSERT_EQ(folded->form(), LaneForm::Const);
  EXPECT_EQ(folded->get_if<ConstLanes>()->value.boolean, 0);
  const std::optional<Vector> null_fold =
      eval_bool_on_vectors(LogicOp::Or, bool_const(true, 4), null_const_vector(Kind::Bool, 4), 4);
  EXPECT_TRUE(null_fold->get_if<ConstLanes>()->value.is_none());
  EXPECT_EQ(null_fold->get_if<ConstLanes>()->lanes, 4u);
  // Not of bits gives byte lanes; twice gives back the lanes and the validity bytes.
  const Vector masked_bits = bool_bits_vector({1, 0, 1, 1}, BlockVector<uint8_t>{1, 1, 0, 1});
  const std::optional<Vector> flipped = not_vector(masked_bits, 4);
  EXPECT_EQ(flipped->form(), LaneForm::Bool);
  const std::optional<Vector> twice = not_vector(*flipped, 4);
  EXPECT_EQ(bool_lanes(*twice, 4), bool_lanes(masked_bits, 4));
  EXPECT_EQ(twice->validity, masked_bits.validity);
  EXPECT_EQ(not_vector(null_const_vector(Kind::Bool, 2), 2)->kind, Kind::Bool);
  // What the kernels do not take goes to the whole columns.
  EXPECT_FALSE(eval_bool_on_vectors(LogicOp::And, int_lanes({1, 0}), bool_bits_vector({1, 0}), 2));
  EXPECT_FALSE(not_vector(vector_of(ConstLanes{2, ConstValue::of_str("x")}, Kind::Str), 2));
  EXPECT_FALSE(is_nan_vector(int_lanes({1, 2}), 2));
  EXPECT_FALSE(nan_to_null_vector(int_lanes({1, 2}), 2));
}

TEST(VectorLogic, NullTestsByLaneForm) {
  // is_null: never null itself; no list for a vector without one; Views read their own bytes; a
  // row coded to a null dictionary entry is null.
  const Vector plain = int_lanes({1, 2, 3});
  std::optional<Vector> tested = is_null_vector(plain, 3);
  EXPECT_EQ(bool_lanes(*tested, 3), (MaybeBools{0, 0, 0}));
  EXPECT_FALSE(tested->validity);
  StrViews views = alloc_str_views(3);
  views.push(make_str_view("a"), 1);
  views.push_null();
  views.push(make_str_view("a text past twelve bytes"), 1);
  const Vector viewed = vector_of(ViewsLanes{views}, Kind::Str);
  EXPECT_EQ(bool_lanes(is_null_vector(viewed, 3), 3), (MaybeBools{0, 1, 0}));
  const Vector coded = vector_of(DictStrLanes{{}, {}, VectorRef(viewed), {1, 0, 2}}, Kind::Str);
  EXPECT_EQ(bool_lanes(is_null_vector(coded, 3), 3), (MaybeBools{1, 0, 0}));
  EXPECT_EQ(bool_lanes(is_null_vector(null_const_vector(Kind::Date, 3), 3), 3), (MaybeBools{1, 1, 1}));
  EXPECT_EQ(is_null_vector(int_const(4, 3), 3).form(), LaneForm::Const);
  // is_nan keeps a null lane null; nan_to_null marks NaN lanes null, keeps their bits, and drops a
  // list in which every lane is valid.
  Vector numbers = float_lanes({NAN, 1.0, -0.0, 2.0});
  numbers.validity = BlockVector<uint8_t>{1, 1, 1, 0};
  EXPECT_EQ(bool_lanes(*is_nan_vector(numbers, 4), 4), (MaybeBools{1, 0, 0, NUL}));
  const std::optional<Vector> nulled = nan_to_null_vector(numbers, 4);
  EXPECT_EQ(nulled->validity, (BlockVector<uint8_t>{0, 1, 1, 0}));
  EXPECT_TRUE(std::isnan(nulled->get_if<FloatLanes>()->values[0]));
  EXPECT_FALSE(nan_to_null_vector(float_lanes({1.0, -0.0}), 2)->validity);
  EXPECT_TRUE(nan_to_null_vector(float_const(NAN, 2), 2)->get_if<ConstLanes>()->value.is_none());
  EXPECT_EQ(nan_to_null_vector(float_lanes({}), 0)->get_if<FloatLanes>()->values.size(), 0u);
}

// --- Numbers ------------------------------------------------------------------------------------------

// The C++ operators themselves are the reference: signed integers, IEEE doubles.
bool reference_cmp(CmpOp op, auto a, auto b) {
  return with_cmp(op, [&](auto cmp) { return cmp(a, b); });
}

TEST(VectorCompare, EveryPairOfNumericFormsMatchesThePerLaneReference) {
  std::mt19937_64 rng(50);
  std::vector<Operand> operands = int_operands(rng);
  const size_t int_count = operands.size();
  for (Operand& operand : float_operands(rng)) operands.push_back(std::move(operand));
  // A Float lane of 2^53 against the Int lane 2^53 + 1 (lane 4 of the Int operand): equal in f64.
  Vector near = float_lanes(std::vector<double>(FORM_LANES, 9007199254740992.0));
  operands.push_back({"2^53", near, std::vector<std::optional<double>>(FORM_LANES, 9007199254740992.0), {}});
  constexpr uint64_t n = FORM_LANES;
  for (size_t l = 0; l < operands.size(); ++l) {
    for (size_t r = 0; r < operands.size(); ++r) {
      const Operand& left = operands[l];
      const Operand& right = operands[r];
      const bool int_pair = l < int_count && r < int_count;
      const std::optional<LaneReader> a = lane_reader(left.vector);
      const std::optional<LaneReader> b = lane_reader(right.vector);
      for (CmpOp op : CMP_OPS) {
        const std::string name = left.name + " cmp" + std::to_string(static_cast<int>(op)) + " " + right.name;
        const std::optional<Vector> out = compare_vector_pair(op, left.vector, right.vector, n);
        ASSERT_TRUE(out) << name;
        EXPECT_EQ(out->kind, Kind::Bool);
        EXPECT_EQ(out->form() == LaneForm::Const, left.vector.form() == LaneForm::Const &&
                                                      right.vector.form() == LaneForm::Const)
            << name;
        for (uint64_t i = 0; i < n; ++i) {
          std::optional<uint8_t> expected;
          if (int_pair) {
            if (left.values[i] && right.values[i]) expected = reference_cmp(op, *left.values[i], *right.values[i]);
          } else {
            const auto x = as_float(left, i);
            const auto y = as_float(right, i);
            if (x && y) expected = reference_cmp(op, *x, *y);
          }
          ASSERT_EQ(bool_at(*out, i), expected) << name << " lane " << i;
        }
        // Each typed kernel gives the bytes of its per-lane loop.
        const std::optional<KernelOperand> x = kernel_operand(*a);
        const std::optional<KernelOperand> y = kernel_operand(*b);
        if (!x || !y || (x->form == KernelForm::Scalar && y->form == KernelForm::Scalar)) continue;
        if (int_pair) {
          EXPECT_EQ(int_cmp_typed(op, *x, *y, n), int_cmp_by_lane(op, *a, *b, n)) << name;
        } else {
          EXPECT_EQ(float_cmp_typed(op, *x, *y, n), float_cmp_by_lane(op, *a, *b, n)) << name;
        }
      }
    }
  }
}

TEST(VectorCompare, KernelsAndRouting) {
  // Frame-of-reference lanes are rebuilt each with its base: 1000 + 255 equals 1200 + 55.
  const Vector narrow = vector_of(ForLanes{1000, NarrowLanes{BlockVector<uint8_t>{0, 255}}}, Kind::Int);
  const Vector wide = vector_of(ForLanes{1200, NarrowLanes{BlockVector<uint16_t>{0, 55}}}, Kind::Int);
  const KernelOperand a = *kernel_operand(*lane_reader(narrow));
  const KernelOperand b = *kernel_operand(*lane_reader(wide));
  EXPECT_EQ(*int_cmp_typed(CmpOp::Eq, a, b, 2), (BlockVector<uint8_t>{0, 1}));
  EXPECT_EQ(*int_cmp_typed(CmpOp::Lt, a, b, 2), (BlockVector<uint8_t>{1, 0}));
  // A list shorter than n declines; a longer one is read only to n.
  EXPECT_FALSE(int_cmp_typed(CmpOp::Eq, a, b, 3));
  EXPECT_EQ(int_cmp_typed(CmpOp::Eq, a, b, 1)->size(), 1u);
  const Vector signed_lanes = vector_of(ForLanes{-10, NarrowLanes{BlockVector<uint32_t>{0, 20}}}, Kind::Int);
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Lt, signed_lanes, int_const(0, 2), 2), 2), (MaybeBools{1, 0}));
  // A constant on the left runs the mirrored kernel.
  const Vector lanes = int_lanes({1, 2, 3});
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Ge, lanes, int_const(2, 3), 3), 3), (MaybeBools{0, 1, 1}));
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Le, int_const(2, 3), lanes, 3), 3), (MaybeBools{0, 1, 1}));
  // Float specials: NaN unordered, -0.0 equal to 0.0, an Int above 2^53 rounded first.
  const Vector x = float_lanes({NAN, 1.0, -0.0});
  const Vector y = float_lanes({NAN, 2.0, 0.0});
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Eq, x, y, 3), 3), (MaybeBools{0, 0, 1}));
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Ne, x, y, 3), 3), (MaybeBools{1, 1, 0}));
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Ge, x, y, 3), 3), (MaybeBools{0, 0, 1}));
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Eq, int_lanes({(int64_t{1} << 53) + 1}), float_lanes({9007199254740992.0}), 1),
                       1),
            (MaybeBools{1}));
  // Constants fold: 3 < 5 over 10 lanes; a null constant on either side folds to null.
  const std::optional<Vector> folded = compare_vector_pair(CmpOp::Lt, int_const(3, 10), int_const(5, 10), 10);
  EXPECT_EQ(folded->get_if<ConstLanes>()->lanes, 10u);
  EXPECT_EQ(folded->get_if<ConstLanes>()->value.boolean, 1);
  EXPECT_TRUE(compare_vector_pair(CmpOp::Eq, null_const_vector(Kind::Int, 2), float_const(1.0, 2), 2)
                  ->get_if<ConstLanes>()
                  ->value.is_none());
  // Bools: Eq and Ne only; byte lists against a constant, bits against bytes.
  const Vector flags = bools_of({1, 0});
  EXPECT_FALSE(compare_vector_pair(CmpOp::Lt, flags, flags, 2));
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Eq, flags, bool_const(true, 2), 2), 2), (MaybeBools{1, 0}));
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Eq, flags, null_const_vector(Kind::Bool, 2), 2), 2),
            (MaybeBools{NUL, NUL}));
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Eq, bools_of({1, 0, 1}), bool_bits_vector({1, 1, 0}), 3), 3),
            (MaybeBools{1, 0, 0}));
  EXPECT_EQ(bool_lanes(*compare_vector_pair(CmpOp::Ne, bools_of({1, 0, 1}), bool_bits_vector({1, 1, 0}), 3), 3),
            (MaybeBools{0, 1, 1}));
  // Kinds the vectors leave to the whole columns.
  EXPECT_FALSE(compare_vector_pair(CmpOp::Eq, int_lanes({1}, Kind::Date), int_lanes({1}, Kind::Timestamp), 1));
  EXPECT_FALSE(compare_vector_pair(CmpOp::Eq, int_lanes({1}), int_lanes({1}, Kind::Date), 1));
  EXPECT_TRUE(compare_vector_pair(CmpOp::Lt, int_lanes({1}, Kind::Time), int_lanes({2}, Kind::Time), 1));
}

// --- Texts --------------------------------------------------------------------------------------------

// A Str column of the rows in one fixture, as the vector a batch would hold.
Vector fixture_text_vector(Fixture fixture, const Rows<std::string>& rows) {
  CellRef dictionary;
  if (fixture == Fixture::GlobalDict) {
    std::vector<std::optional<std::string>> entries;
    for (const auto& row : rows) {
      if (std::find(entries.begin(), entries.end(), row) == entries.end()) entries.push_back(row);
    }
    dictionary = str_column(entries);
  }
  const CellRef cell = str_fixture(fixture, rows, {}, dictionary);
  return std::move(leaf_into_vector(cell.get()).value());
}

TEST(VectorCompare, TextsOrderAsUnsignedBytesInEveryForm) {
  // Texts of at most 8 bytes so that every form holds them, repeated so that a dictionary pays; one
  // null row in each repeat.
  const Rows<std::string> distinct = {"ab", "abc", "b", "", "\xC3\xA9t\xC3\xA9", "z", std::nullopt, "abd"};
  Rows<std::string> rows;
  for (int repeat = 0; repeat < 6; ++repeat) rows.insert(rows.end(), distinct.begin(), distinct.end());
  const uint64_t n = rows.size();
  const std::vector<std::string> constants = {"abc", "", "z", "b", "\xC3\xA9"};
  const struct {
    Fixture fixture;
    LaneForm form;
  } forms[] = {{Fixture::Views, LaneForm::Views},     {Fixture::Sym8, LaneForm::Sym8},
               {Fixture::Sym8For, LaneForm::Sym8},    {Fixture::StrDict, LaneForm::DictStr},
               {Fixture::GlobalDict, LaneForm::DictStr}};
  StrViews right_views = alloc_str_views(n);
  for (uint64_t i = 0; i < n; ++i) right_views.push(make_str_view(constants[i % constants.size()]), 1);
  const Vector others = vector_of(ViewsLanes{right_views}, Kind::Str);
  BlockVector<uint64_t> words;
  for (uint64_t i = 0; i < n; ++i) words.push_back(i % 3 == 0 ? 0 : *pack_short_str(i % 3 == 1 ? "b" : "abc"));
  const Vector owned_words = vector_of(Sym8Lanes{words}, Kind::Str);
  for (const auto& f : forms) {
    const Vector column = fixture_text_vector(f.fixture, rows);
    ASSERT_EQ(column.form(), f.form) << fixture_name(f.fixture);
    for (CmpOp op : CMP_OPS) {
      for (const std::string& text : constants) {
        const Vector constant = vector_of(ConstLanes{n, ConstValue::of_str(text)}, Kind::Str);
        const std::optional<Vector> right = compare_vector_pair(op, column, constant, n);
        const std::optional<Vector> left = compare_vector_pair(op, constant, column, n);
        ASSERT_TRUE(right && left) << fixture_name(f.fixture);
        for (uint64_t i = 0; i < n; ++i) {
          const std::string trace = std::string(fixture_name(f.fixture)) + " '" + text + "' row " + std::to_string(i);
          ASSERT_EQ(bool_at(*right, i), rows[i] ? std::optional<uint8_t>(compare_str_op(op, *rows[i], text)) : NUL)
              << trace;
          ASSERT_EQ(bool_at(*left, i), rows[i] ? std::optional<uint8_t>(compare_str_op(op, text, *rows[i])) : NUL)
              << trace;
        }
      }
      // Row against row, with Views and with owned words on the other side.
      for (const Vector* other : {&others, &owned_words}) {
        const std::optional<Vector> pairs = compare_vector_pair(op, column, *other, n);
        ASSERT_TRUE(pairs);
        char buffer[8];
        for (uint64_t i = 0; i < n; ++i) {
          const std::string other_text(*text_lane_at(*other, i, buffer));
          ASSERT_EQ(bool_at(*pairs, i), rows[i] ? std::optional<uint8_t>(compare_str_op(op, *rows[i], other_text)) : NUL)
              << fixture_name(f.fixture) << " row " << i;
        }
      }
    }
  }
  // The byte order itself, and no validity list when no row is null.
  StrViews two = alloc_str_views(2);
  two.push(make_str_view("ab"), 1);
  two.push(make_str_view("\xC3\xA9 and a text past twelve bytes"), 1);
  const Vector viewed = vector_of(ViewsLanes{two}, Kind::Str);
  const std::optional<Vector> less = compare_vector_pair(CmpOp::Lt, viewed,
                                                         vector_of(ConstLanes{2, ConstValue::of_str("z")}, Kind::Str), 2);
  EXPECT_EQ(bool_lanes(*less, 2), (MaybeBools{1, 0}));
  EXPECT_FALSE(less->validity);
  EXPECT_TRUE(compare_vector_pair(CmpOp::Eq, viewed, null_const_vector(Kind::Str, 2), 2)
                  ->get_if<ConstLanes>()
                  ->value.is_none());
}

TEST(VectorCompare, AGlobalDictionaryIsComparedOncePerSide) {
  Rows<std::string> rows;
  for (int i = 0; i < 40; ++i) rows.push_back("entry " + std::to_string(i % 7) + " of a global dictionary test");
  const Vector column = fixture_text_vector(Fixture::GlobalDict, rows);
  const Vector constant = vector_of(ConstLanes{rows.size(), ConstValue::of_str("entry 3 of a global dictionary test")},
                                    Kind::Str);
  const uint64_t before = dict_op_computations();
  const std::optional<Vector> first = compare_vector_pair(CmpOp::Ge, column, constant, rows.size());
  const std::optional<Vector> second = compare_vector_pair(CmpOp::Ge, column, constant, rows.size());
  EXPECT_EQ(dict_op_computations(), before + 1);
  EXPECT_EQ(bool_lanes(*first, rows.size()), bool_lanes(*second, rows.size()));
  compare_vector_pair(CmpOp::Ge, constant, column, rows.size());
  EXPECT_EQ(dict_op_computations(), before + 2);
}

// --- Programs -----------------------------------------------------------------------------------------

TEST(VectorCompare, FilterProgramsStayOffTheFallback) {
  Rows<int64_t> a;
  Rows<double> f;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) {
    a.push_back(rng() % 7 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 100)));
    f.push_back(rng() % 9 == 0 ? std::optional<double>(NAN) : std::optional<double>(static_cast<double>(rng() % 50)));
  }
  FloatBuilder floats_builder = new_float_builder();
  for (const auto& value : f) floats_builder.push(*value);
  const CellRef ints_cell = int_fixture(Fixture::For, a, {});
  const CellRef floats_cell = build_float_vector(std::move(floats_builder));
  // not(a > 40 & !is_null(a)) | is_nan(nan_to_null(f)) == (f < 10)
  std::vector<Op> ops = {col_op(0, 0),
                         col_op(1, 1),
                         lit_op(2, LitValue::of_int(40)),
                         cmp_op(3, CmpOp::Gt, 0, 2),
                         unary_op(OpKind::IsNull, 4, 0),
                         unary_op(OpKind::Not, 5, 4),
                         binary_op(OpKind::Bool, 6, 0, 3, 5),
                         unary_op(OpKind::Not, 7, 6),
                         unary_op(OpKind::NanToNull, 8, 1),
                         unary_op(OpKind::IsNan, 9, 8),
                         binary_op(OpKind::Bool, 10, 1, 7, 9)};
  BatchColumns columns{ColumnRef::of_cell(ints_cell), ColumnRef::of_cell(floats_cell)};
  OpCounters counters;
  Result<Slots> slots = run_vector_program(program_of(ops), columns, 300, counters);
  ASSERT_TRUE(slots.ok());
  for (size_t kind = 0; kind < counters.counts.size(); ++kind) EXPECT_EQ(counters.counts[kind].load(), 0u) << kind;
  const Vector& out = *std::get<VectorRef>(slots.value()[10]);
  for (uint64_t i = 0; i < 300; ++i) {
    // Not(null) is null and null Or anything is null; is_nan of a nulled NaN is null too.
    std::optional<uint8_t> expected;
    if (a[i] && !std::isnan(*f[i])) expected = 1 - static_cast<uint8_t>(*a[i] > 40);
    ASSERT_EQ(bool_at(out, i), expected) << i;
  }
}

}  // namespace
}  // namespace tarvik
