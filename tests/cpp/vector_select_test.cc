// Conditional selection on vectors: the validity blend and every typed kernel against the
// lane-by-lane path, the null rule, the text paths with the lane forms they keep, and whole
// programs that stay off the fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "str_forms.h"
#include "encode_scalar.h"
#include "pipeline/compute.h"
#include "pipeline/compute/select.h"
#include "pipeline/dictops.h"
#include "program_fixtures.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::vector_of;
using Bytes = std::vector<uint8_t>;
using testing::cell_vector;

BlockVector<uint8_t> block_bytes(const Bytes& bytes) { return BlockVector<uint8_t>(bytes.begin(), bytes.end()); }

// Without a validity argument the vector has no list at all, which the checks on has_value treat
// as different from a list of ones.
Vector bools(const Bytes& values, std::optional<Bytes> validity = std::nullopt) {
  return vector_of(BoolLanes{block_bytes(values)}, Kind::Bool,
                   validity ? std::optional(block_bytes(*validity)) : std::nullopt);
}
Vector int_lanes_vector(const std::vector<int64_t>& values, std::optional<Bytes> validity = std::nullopt, Kind kind = Kind::Int) {
  return vector_of(IntLanes{BlockVector<int64_t>(values.begin(), values.end())}, kind,
                   validity ? std::optional(block_bytes(*validity)) : std::nullopt);
}
// Packs the same 0 and 1 bytes into bits, so a condition or branch can be compared with its
// byte-list twin. It has no nulls.
Vector bit_cell(const Bytes& values) {
  return vector_of(BoolBitsLanes{encode_bool_bits(values, std::nullopt)}, Kind::Bool);
}
Vector constant(ConstValue value, uint64_t n, Kind kind) { return vector_of(ConstLanes{n, std::move(value)}, kind); }

// Lane i of a numeric or Bool result, or none when null.
std::optional<double> read_number_at(const Vector& vector, uint64_t i) {
  // Null is tested first, as the value under a null lane means nothing. Bool lanes become 0 or 1.
  // Integers pass through double, which is exact up to 2^53; the kernel test compares the stored
  // lanes for that reason.
  if (lane_is_null(vector, i)) return std::nullopt;
  if (vector.kind == Kind::Bool) return read_bool_lane(vector, i);
  return float_lane_at(*lane_reader(vector), i);
}
std::vector<std::optional<double>> numbers(const Vector& vector, uint64_t n) {
  std::vector<std::optional<double>> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(read_number_at(vector, i));
  return out;
}
// Each text is copied to a string at once, because the view may lie in the 8-byte buffer that the
// next lane reuses.
std::vector<std::optional<std::string>> text_lanes_of(const Vector& vector, uint64_t n) {
  std::vector<std::optional<std::string>> out;
  char buffer[8];
  for (uint64_t i = 0; i < n; ++i) {
    const std::optional<std::string_view> text = lane_is_null(vector, i) ? std::nullopt : text_lane_at(vector, i, buffer);
    out.push_back(text ? std::optional(std::string(*text)) : std::nullopt);
  }
  return out;
}

// The condition, branch and kind rules of one select, through the op and through the lane loop.
void expect_same_as_by_lane(const Vector& cond, const Vector& then, const Vector& otherwise, uint64_t n) {
  // The op may choose a typed kernel while select_by_lane walks the lanes one at a time, so the
  // second serves as the reference for the first.
  const std::optional<Vector> fast = if_else_vectors(cond, then, otherwise, n);
  const std::optional<Vector> slow = select_by_lane(cond, then, otherwise, n);
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(numbers(*fast, n), numbers(*slow, n));
  // A list of ones and no list read the same through numbers, so the presence of the list is
  // compared on its own.
  EXPECT_EQ(fast->validity.has_value(), slow->validity.has_value());
}

// Each branch all valid, all null or a list, under a condition with and without nulls: the typed
// path's validity blend equals the lane loop's.
TEST(VectorSelect, ValidityTruthTable) {
  const uint64_t n = 40;
  std::mt19937_64 random(3);
  Bytes condition(n), cond_validity(n), then_validity(n), otherwise_validity(n);
  for (uint64_t i = 0; i < n; ++i) {
    condition[i] = random() & 1;
    // About one condition in four and one branch lane in three is null, so 40 lanes hold a mix of
    // the combinations.
    cond_validity[i] = random() % 4 != 0;
    then_validity[i] = random() % 3 != 0;
    otherwise_validity[i] = random() % 3 != 0;
  }
  std::vector<int64_t> values(n);
  // Values run from -50 to 67 without repeats, so a value taken from a wrong lane shows. Both
  // branches share them, which leaves validity as what tells the branches apart.
  for (uint64_t i = 0; i < n; ++i) values[i] = static_cast<int64_t>(i) * 3 - 50;
  // Shape 0 has no validity list, shape 1 has one, and shape 2 is a null constant, whose nulls
  // come from its value instead of a list.
  const auto branch = [&](int shape, const Bytes& validity) {
    if (shape == 0) return int_lanes_vector(values);
    if (shape == 1) return int_lanes_vector(values, validity);
    return constant(ConstValue::none(), n, Kind::Int);
  };
  for (int then_shape = 0; then_shape < 3; ++then_shape) {
    for (int otherwise_shape = 0; otherwise_shape < 3; ++otherwise_shape) {
      for (const bool cond_nulls : {false, true}) {
        SCOPED_TRACE(std::to_string(then_shape) + " x " + std::to_string(otherwise_shape) + (cond_nulls ? " with nulls" : ""));
        const Vector cond = bools(condition, cond_nulls ? std::optional(cond_validity) : std::nullopt);
        expect_same_as_by_lane(cond, branch(then_shape, then_validity), branch(otherwise_shape, otherwise_validity), n);
      }
    }
  }
}

// Each pair of kernel forms of both families (F64, I64, U8, U16, U32 and a constant) against the
// lane loop on random data; a form that leaves i64 wraps.
TEST(VectorSelect, EveryTypedKernelMatchesTheLaneLoop) {
  // 37 is not a multiple of 4 or 8, so a loop that works in blocks is left with a tail to finish.
  const uint64_t n = 37;
  std::mt19937_64 random(5);
  Bytes condition(n);
  for (auto& byte : condition) byte = random() & 1;
  const Vector cond = bools(condition);
  // The width is in bytes. Assigning a list of that lane type selects the variant's alternative,
  // and the visit then fills it, cutting each random word down to the lane's size.
  const auto narrow = [&](int width) {
    NarrowLanes lanes;
    if (width == 1) lanes.lanes = BlockVector<uint8_t>(n);
    if (width == 2) lanes.lanes = BlockVector<uint16_t>(n);
    if (width == 4) lanes.lanes = BlockVector<uint32_t>(n);
    std::visit([&](auto& array) { for (auto& lane : array) lane = static_cast<std::decay_t<decltype(lane)>>(random()); },
               lanes.lanes);
    return lanes;
  };
  // Makes a branch of one kernel form. The data is drawn afresh on each call, so two branches of
  // the same form still hold different values.
  const auto form = [&](KernelForm shape, Kind kind) -> Vector {
    switch (shape) {
      case KernelForm::F64: {
        BlockVector<double> values(n);
        // Gives eighths from -125 to 124.875. They are exact in binary and none is NaN, so the
        // results can be compared with plain equality.
        for (auto& value : values) value = static_cast<double>(static_cast<int64_t>(random() % 2000) - 1000) / 8;
        return vector_of(FloatLanes{std::move(values)}, kind);
      }
      case KernelForm::I64: {
        std::vector<int64_t> values(n);
        // Covers the full 64-bit range, far beyond what a double holds exactly.
        for (auto& value : values) value = static_cast<int64_t>(random());
        return int_lanes_vector(values, std::nullopt, kind);
      }
      // The base lies 100 below the largest int64, so an offset above 100 passes the end: 101
      // wraps to the smallest int64. Kernel and lane loop have to wrap alike.
      case KernelForm::U8: return vector_of(ForLanes{std::numeric_limits<int64_t>::max() - 100, narrow(1)}, kind);
      case KernelForm::U16: return vector_of(ForLanes{-5, narrow(2)}, kind);
      case KernelForm::U32: return vector_of(ForLanes{1 << 20, narrow(4)}, kind);
      case KernelForm::Scalar:
        return constant(kind == Kind::Float ? ConstValue::of_float(2.5) : ConstValue::of_int(-7), n, kind);
    }
    stop_unreachable("kernel forms");
  };
  size_t kernels = 0;
  for (const Kind kind : {Kind::Float, Kind::Int}) {
    // The casts below rely on F64 being 0 and the other forms being 1 to 5. Integer branches start
    // at 1, as a list of doubles is no integer form.
    const int first = kind == Kind::Float ? 0 : 1;
    for (int a = first; a <= 5; ++a) {
      for (int b = first; b <= 5; ++b) {
        const Vector then = form(static_cast<KernelForm>(a), kind);
        const Vector otherwise = form(static_cast<KernelForm>(b), kind);
        const std::span<const uint8_t> bytes(std::get<BoolLanes>(cond.lanes).values);
        // The kernel is asked directly because if_else_vectors also answers through the lane loop,
        // which would hide a pair that has no kernel.
        const bool typed = kind == Kind::Float
                               ? select_float_lanes(bytes, *lane_reader(then), *lane_reader(otherwise), n).has_value()
                               : select_int_lanes(bytes, *lane_reader(then), *lane_reader(otherwise), n).has_value();
        EXPECT_TRUE(typed) << a << " x " << b;
        kernels += typed;
        const std::optional<Vector> fast = if_else_vectors(cond, then, otherwise, n);
        const std::optional<Vector> slow = select_by_lane(cond, then, otherwise, n);
        ASSERT_TRUE(fast && slow);
        EXPECT_EQ(fast->form(), kind == Kind::Float ? LaneForm::Float : LaneForm::Int);
        for (uint64_t i = 0; i < n; ++i) {
          if (kind == Kind::Float) {
            EXPECT_EQ(std::get<FloatLanes>(fast->lanes).values[i], std::get<FloatLanes>(slow->lanes).values[i]);
          } else {
            // Compares the stored int64 values themselves, since a detour through double could
            // make two different large values look equal.
            EXPECT_EQ(std::get<IntLanes>(fast->lanes).values[i], std::get<IntLanes>(slow->lanes).values[i]);
          }
        }
      }
    }
  }
  // Float has 6 x 6 = 36 pairs and Int has 5 x 5 = 25, together 61.
  EXPECT_EQ(kernels, 61u);
  // A list shorter than n declines, as does a Seq branch; the op still answers lane by lane.
  const Vector seq = vector_of(SeqLanes{0, 2, n}, Kind::Int);
  const std::span<const uint8_t> bytes(std::get<BoolLanes>(cond.lanes).values);
  EXPECT_FALSE(select_int_lanes(bytes, *lane_reader(seq), *lane_reader(seq), n));
  // The condition has 36 bytes for 37 lanes; the kernel must decline before it reads past the end.
  EXPECT_FALSE(select_int_lanes(bytes.first(n - 1), *lane_reader(form(KernelForm::I64, Kind::Int)),
                                *lane_reader(form(KernelForm::I64, Kind::Int)), n));
  // One branch without a kernel form is enough to send the pair to the lane loop, even though the
  // other branch has one.
  expect_same_as_by_lane(cond, seq, form(KernelForm::U8, Kind::Int), n);
}

TEST(VectorSelect, NullRule) {
  const uint64_t n = 4;
  // The null of then is in lane 2 and the null of otherwise in lane 0, so a case shows both what
  // happens when a null is picked and when it is passed over.
  const Vector then = int_lanes_vector({1, 2, 3, 4}, Bytes{1, 1, 0, 1});
  const Vector otherwise = int_lanes_vector({10, 20, 30, 40}, Bytes{0, 1, 1, 1});
  using Row = std::vector<std::optional<double>>;
  // In the null lanes case the condition is null in lanes 0 and 3. Those give null although then
  // has valid values there: a null condition picks neither branch, and is not treated as false.
  const struct {
    const char* name;
    Vector cond;
    Row expected;
  } cases[] = {
      {"null constant", constant(ConstValue::none(), n, Kind::Bool), Row(n, std::nullopt)},
      // Lane 2 takes otherwise although then is null there; lane 0 takes then although otherwise is null.
      {"byte list", bools({1, 0, 0, 1}), Row{1, 20, 30, 4}},
      {"null lanes", bools({1, 1, 0, 0}, Bytes{0, 1, 1, 0}), Row{std::nullopt, 2, 30, std::nullopt}},
      {"BoolBits", bit_cell({1, 0, 0, 1}), Row{1, 20, 30, 4}},
      {"true constant", constant(ConstValue::of_bool(true), n, Kind::Bool), Row{1, 2, std::nullopt, 4}},
  };
  for (const auto& row : cases) {
    const std::optional<Vector> result = if_else_vectors(row.cond, then, otherwise, n);
    ASSERT_TRUE(result) << row.name;
    EXPECT_EQ(numbers(*result, n), row.expected) << row.name;
    // A constant condition still gives a flat list.
    EXPECT_EQ(result->form(), LaneForm::Int) << row.name;
  }
  // Two constants under a byte list without nulls: a flat list and no validity list.
  const std::optional<Vector> flat = if_else_vectors(bools({1, 0, 1, 0}), constant(ConstValue::of_int(5), n, Kind::Int),
                                                     constant(ConstValue::of_int(6), n, Kind::Int), n);
  EXPECT_EQ(numbers(*flat, n), (Row{5, 6, 5, 6}));
  EXPECT_FALSE(flat->validity.has_value());
  // Bool branches: a BoolBits branch reads lane by lane and gives the fast path's bytes.
  const Vector bit_branch = bit_cell({1, 1, 0, 0});
  // Lanes 0 and 2 come from the bits, giving 1 and 0; lanes 1 and 3 come from the bytes, giving 1
  // and 0.
  const std::optional<Vector> picked = if_else_vectors(bools({1, 0, 1, 0}), bit_branch, bools({0, 1, 1, 0}), n);
  EXPECT_EQ(numbers(*picked, n), (Row{1, 1, 0, 0}));
  EXPECT_FALSE(picked->validity.has_value());
  // Kinds that differ, or a condition that is not Bool, go to the fallback.
  EXPECT_FALSE(if_else_vectors(bools({1, 0, 1, 0}), then, vector_of(FloatLanes{BlockVector<double>(n)}, Kind::Float), n));
  // The condition here is an integer vector; it is declined, not read as true where nonzero.
  EXPECT_FALSE(if_else_vectors(then, then, otherwise, n));
  // Empty batches give empty lists.
  const std::optional<Vector> empty = if_else_vectors(bools({}), int_lanes_vector({}), int_lanes_vector({}), 0);
  // With no lanes the result still exists and has a countable form, so a caller needs no special
  // case for an empty batch.
  EXPECT_EQ(lane_count(*empty), 0u);
  EXPECT_FALSE(empty->validity.has_value());
}

// --- Text -------------------------------------------------------------------------------------------

Vector text_const(std::optional<std::string> text, uint64_t n) {
  // A missing text becomes a null constant that still has the Str kind, as branches of different
  // kinds are declined.
  return constant(text ? ConstValue::of_str(*text) : ConstValue::none(), n, Kind::Str);
}

TEST(VectorSelect, TextPathsKeepTheirForms) {
  // Empties the dictionary cache first, so results left by earlier tests play no part.
  trim_dict_result_cache(0);
  const uint64_t n = 4;
  // Lanes 0 and 3 take then, lane 1 takes otherwise, and lane 2 is null. That is why the expected
  // texts below have a null in third place.
  const Vector cond = bools({1, 0, 0, 1}, Bytes{1, 1, 0, 1});
  using Texts = std::vector<std::optional<std::string>>;
  // The last entry is null, but no code below names it. A shared dictionary with such an entry
  // still keeps its form.
  const CellRef shared = testing::str_column({"red", "green", "a text well past twelve bytes", std::nullopt});
  const CellRef other_shared = testing::str_column({"red", "blue"});
  const Vector global_a = cell_vector(testing::global_dict_over(shared, {0, 1, 2, 0}));
  const Vector global_b = cell_vector(testing::global_dict_over(shared, {2, 2, 1, 1}));
  // Its codes index other entries: code 1 is "blue" here and "green" in the first dictionary.
  // Codes from the two cannot be mixed, so that pair is rebuilt as views.
  const Vector global_other = cell_vector(testing::global_dict_over(other_shared, {1, 1, 0, 0}));
  const Vector local = cell_vector(testing::dict_over(testing::str_column({"x", "yy"}), {0, 1, 1, 0}));
  // The codes all name "x", yet the null entry alone makes the select decline when a text has to
  // be added.
  const Vector local_with_null = cell_vector(testing::dict_over(testing::str_column({"x", std::nullopt}), {0, 0, 0, 0}));
  const Vector sym8 = cell_vector(testing::str_fixture(testing::Fixture::Sym8, {"s0", "s1", std::nullopt, "s3"}, {}));
  const Vector views = cell_vector(testing::str_fixture(testing::Fixture::Views, {"v0", "a view longer than twelve", "v2", "v3"}, {}));
  // If a fixture gave another form, the cases below would pass or fail on a different path than
  // their names say, so the forms are checked first.
  ASSERT_EQ(global_a.form(), LaneForm::DictStr);
  ASSERT_EQ(local.form(), LaneForm::DictStr);
  ASSERT_EQ(sym8.form(), LaneForm::Sym8);
  ASSERT_EQ(views.form(), LaneForm::Views);
  // Texts of up to 8 bytes without a zero byte fit a Sym8 word. A ninth byte does not fit, and a
  // zero byte could not be told from padding, so both of those cases move to views.
  const struct {
    const char* name;
    Vector then;
    Vector otherwise;
    std::optional<LaneForm> form;  // none: the fallback
    Texts expected;
  } cases[] = {
      {"two short constants", text_const("ab", n), text_const("xyz", n), LaneForm::Sym8, {"ab", "xyz", std::nullopt, "ab"}},
      {"a 9-byte constant", text_const("ab", n), text_const("ninebytes", n), LaneForm::Views,
       {"ab", "ninebytes", std::nullopt, "ab"}},
      {"a constant with a zero byte", text_const("ab", n), text_const(std::string("a\0b", 3), n), LaneForm::Views,
       {"ab", std::string("a\0b", 3), std::nullopt, "ab"}},
      {"Sym8 and a null constant", sym8, text_const(std::nullopt, n), LaneForm::Sym8,
       {"s0", std::nullopt, std::nullopt, "s3"}},
      {"Sym8 and views", sym8, views, LaneForm::Views, {"s0", "a view longer than twelve", std::nullopt, "s3"}},
      {"one shared dictionary", global_a, global_b, LaneForm::DictStr,
       {"red", "a text well past twelve bytes", std::nullopt, "red"}},
      {"two shared dictionaries", global_a, global_other, LaneForm::Views, {"red", "blue", std::nullopt, "red"}},
      {"a constant found in a shared dictionary", global_a, text_const("green", n), LaneForm::DictStr,
       {"red", "green", std::nullopt, "red"}},
      {"a constant missing from a shared dictionary", text_const("pink", n), global_a, LaneForm::Views,
       {"pink", "green", std::nullopt, "pink"}},
      {"a constant missing from a local dictionary", local, text_const("zzz", n), LaneForm::DictStr,
       {"x", "zzz", std::nullopt, "x"}},
      {"a null constant and a dictionary", text_const(std::nullopt, n), global_a, LaneForm::DictStr,
       {std::nullopt, "green", std::nullopt, std::nullopt}},
      {"a local dictionary with a null entry", local_with_null, text_const("zzz", n), std::nullopt, {}},
  };
  for (const auto& row : cases) {
    const std::optional<Vector> result = if_else_vectors(cond, row.then, row.otherwise, n);
    // The answer has to be missing exactly where the table names no form; a decline elsewhere
    // fails here before the skip below.
    ASSERT_EQ(result.has_value(), row.form.has_value()) << row.name;
    if (!result) continue;
    EXPECT_EQ(result->form(), *row.form) << row.name;
    EXPECT_EQ(text_lanes_of(*result, n), row.expected) << row.name;
  }
  // Codes merged over one dictionary keep its cell; a grown local dictionary holds the text last,
  // coded with the old entry count, and no cell.
  const Vector merged = *if_else_vectors(cond, global_a, global_b, n);
  // The pointers must be equal: the shared dictionary's cell is the key under which later ops find
  // cached results, so a copy would lose them.
  EXPECT_EQ(std::get<DictStrLanes>(merged.lanes).global_dict.get(), std::get<DictStrLanes>(global_a.lanes).global_dict.get());
  const Vector grown = *if_else_vectors(cond, local, text_const("zzz", n), n);
  const auto& grown_form = std::get<DictStrLanes>(grown.lanes);
  // The old cell describes two entries while the grown dictionary has three, so keeping it would
  // pair the codes with the wrong entries.
  EXPECT_FALSE(grown_form.local_dict || grown_form.global_dict);
  // Lane 1 takes the constant. The old dictionary had two entries, so the added text has code 2.
  EXPECT_EQ(grown_form.codes[1], 2u);
  EXPECT_EQ(text_lanes_of(*grown_form.dictionary, 3), (Texts{"x", "yy", "zzz"}));
  // Every compact result whose lanes are all valid has no validity list.
  EXPECT_FALSE(if_else_vectors(bools({1, 0, 0, 1}), text_const("ab", n), text_const("c", n), n)->validity);
  // "x" is already an entry, so the dictionary covers the constant and the lanes are valid
  // throughout.
  EXPECT_FALSE(if_else_vectors(bools({1, 0, 0, 1}), local, text_const("x", n), n)->validity);
}

// The long views of a rebuilt or grown result stay readable after every input, the dictionary's
// cache entry and the dictionary's views are dropped.
TEST(VectorSelect, LongViewsOutliveTheirInputs) {
  const uint64_t n = 3;
  const std::string long_text = "a long text that no view holds inline";
  // Declared outside the block so that the results survive the inputs built inside it.
  std::optional<Vector> rebuilt;
  std::optional<Vector> grown;
  {
    // The constant is not in this shared dictionary, so the result is rebuilt as views that refer
    // to the long entry as well as to the constant.
    const Vector dictionary = cell_vector(testing::global_dict_over(testing::str_column({long_text, "b"}), {0, 1, 0}));
    const Vector local = cell_vector(testing::dict_over(testing::str_column({long_text, "b"}), {0, 1, 0}));
    const Vector cond = bools({1, 0, 1});
    rebuilt = if_else_vectors(cond, dictionary, text_const("another text longer than twelve", n), n);
    // A local dictionary grows by the missing text instead. The result then needs the old long
    // entry and the new one to stay readable.
    grown = if_else_vectors(cond, local, text_const("a fill text longer than twelve", n), n);
  }
  // Comes after the block, so neither an input nor a cached view can keep the texts alive when
  // they are read below.
  trim_dict_result_cache(0);
  ASSERT_TRUE(rebuilt && grown);
  EXPECT_EQ(text_lanes_of(*rebuilt, n), (std::vector<std::optional<std::string>>{long_text, "another text longer than twelve", long_text}));
  EXPECT_EQ(text_lanes_of(*grown, n), (std::vector<std::optional<std::string>>{long_text, "a fill text longer than twelve", long_text}));
}

// if_else, fill_null and a comparison as one program: every op runs on vectors.
TEST(VectorSelect, ProgramsStayOffTheFallback) {
  using testing::col_op;
  using testing::lit_op;
  // Writes slot 3 from slot 0 with nulls replaced by 0, while slot 0 keeps its null for the
  // comparison and the other branch.
  Op fill = testing::unary_op(OpKind::FillNull, 3, 0);
  fill.value = LitValue::of_int(0);
  // Slot 4 takes slot 3 where slot 2 is true and slot 0 where it is false.
  Op pick;
  pick.kind = OpKind::IfElse;
  pick.out = 4;
  pick.cond = 2;
  pick.then_slot = 3;
  pick.otherwise = 0;
  // The ops are listed so that a slot is written before it is read: the comparison needs 0 and 1,
  // the select needs 2, 3 and 0.
  const Program program = testing::program_of(
      {col_op(0, 0), lit_op(1, LitValue::of_int(2)), testing::cmp_op(2, CmpOp::Gt, 0, 1), fill, pick});
  IntBuilder builder = new_int_builder(Kind::Int);
  for (int64_t value : {1, 5, 3}) push_int(builder, value);
  // The null is the fourth row, which matches the row count of 4 passed to the run.
  push_int_null(builder);
  BatchColumns columns{ColumnRef::of_cell(build_int_vector(std::move(builder)))};
  OpCounters counters;
  const Slots slots = run_vector_program(program, columns, 4, counters).value();
  // A slot can hold something other than a vector, so the type is checked before the result is
  // read.
  const auto* result = std::get_if<VectorRef>(&slots[4]);
  ASSERT_NE(result, nullptr);
  // The comparison with 2 gives false, true, true, null. Row 0 keeps its own 1, and rows 1 and 2
  // take the filled 5 and 3. The last row is null and not the filled 0, because its condition is
  // null.
  EXPECT_EQ(numbers(**result, 4), (std::vector<std::optional<double>>{1, 5, 3, std::nullopt}));
  // The counters would rise for an op that left the vector path, so a sum of 0 clears both ops at
  // once.
  EXPECT_EQ(counters.count(OpKind::IfElse) + counters.count(OpKind::FillNull), 0u);
}

}  // namespace
}  // namespace tarvik
