// Casts on in-flight vectors: the saturating float conversion, the relabels that keep compact
// forms, Bool sources, constants, and the runner sharing the box of a same-kind cast.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "encode.h"
#include "encode_scalar.h"
#include "kernels/cast.h"
#include "pipeline/compute.h"
#include "pipeline/compute/cast.h"
#include "pipeline/compute/lanes.h"
#include "program_fixtures.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::vector_of;

// Reads the stored integer of each lane whatever the form, and ignores validity. Expected lists
// below therefore include the value held under a null lane, and tests check the validity list
// separately.
std::vector<int64_t> read_int_lanes(const Vector& vector, uint64_t n) {
  std::vector<int64_t> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(read_int_lane(vector, i));
  return out;
}

TEST(VectorCast, FloatToIntSaturatesAndIntToFloatRounds) {
  const double inf = std::numeric_limits<double>::infinity();
  // The last lane is infinity but null, so the cast has to convert it like a valid lane while
  // passing the validity list on unchanged. 1e19 lies past the int64 range (about 9.22e18) and
  // clamps, NaN becomes 0, and fractions are cut toward zero: -0.5 gives 0 and -2.9 gives -2.
  const Vector values = vector_of(FloatLanes{BlockVector<double>{NAN, 1e19, -1e19, -0.5, 2.9, -2.9, inf}}, Kind::Float,
                                  BlockVector<uint8_t>{1, 1, 1, 1, 1, 1, 0});
  const std::optional<Vector> out = cast_vector(values, Kind::Int, 7);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->form(), LaneForm::Int);
  EXPECT_EQ(read_int_lanes(*out, 7), (std::vector<int64_t>{0, INT64_MAX, INT64_MIN, 0, 2, -2, INT64_MAX}));
  EXPECT_EQ(*out->validity, *values.validity);
  // The source constant covers 1 lane but the cast asks for 5. The result must take its lane count
  // from the argument, not from the source.
  const std::optional<Vector> nan_const =
      cast_vector(vector_of(ConstLanes{1, ConstValue::of_float(NAN)}, Kind::Float), Kind::Int, 5);
  EXPECT_EQ(std::get<ConstLanes>(nan_const->lanes).value.integer, 0);
  EXPECT_EQ(std::get<ConstLanes>(nan_const->lanes).lanes, 5u);
  // A null constant stays a constant without a value and only its kind changes. It must not turn
  // into the 0 that NaN gives.
  const std::optional<Vector> null_const = cast_vector(null_const_vector(Kind::Float, 5), Kind::Int, 5);
  EXPECT_TRUE(std::get<ConstLanes>(null_const->lanes).value.is_none());
  EXPECT_EQ(null_const->kind, Kind::Int);
  // 2^53 + 1 is rounded to 2^53, as a constant and as lanes of every integer form.
  const int64_t big = (int64_t{1} << 53) + 1;
  const std::optional<Vector> rounded =
      cast_vector(vector_of(ConstLanes{3, ConstValue::of_int(big)}, Kind::Int), Kind::Float, 3);
  EXPECT_EQ(std::get<ConstLanes>(rounded->lanes).value.number, 9007199254740992.0);
  // The lanes are 2^53 + 1, 2^53 and 2^53 - 1, so the first two meet at 2^53 after rounding. Each
  // lane has to be worked out as an integer first: stepping down from an already rounded start
  // would give 2^53, 2^53 - 1, 2^53 - 2.
  const std::optional<Vector> seq = cast_vector(vector_of(SeqLanes{big, -1, 3}, Kind::Int), Kind::Float, 3);
  EXPECT_EQ(seq->form(), LaneForm::Float);
  EXPECT_EQ(std::get<FloatLanes>(seq->lanes).values, (BlockVector<double>{9007199254740992.0, 9007199254740992.0,
                                                                         9007199254740991.0}));
  // Every lane of the vector path equals the whole-column rule.
  for (double x : {double{NAN}, 1e19, -1e19, -0.5, 2.9, -2.9, inf, -inf, 9223372036854774784.0, -9223372036854775808.0}) {
    // One lane per vector ties each result to its input. The last two finite values are the edges
    // that still fit: 2^63 - 1024, the largest double below 2^63, and -2^63, which is exactly
    // INT64_MIN.
    const std::optional<Vector> one = cast_vector(vector_of(FloatLanes{BlockVector<double>{x}}, Kind::Float), Kind::Int, 1);
    EXPECT_EQ(read_int_lane(*one, 0), float_to_int(x)) << x;
  }
}

TEST(VectorCast, RelabelsKeepCompactFormsAndFlattenDictionaries) {
  const uint64_t n = 4;
  // The sequence reads 5, 7, 9, 11, and the second entry adds its base -3 to each narrow value:
  // -3, -2, 497, -1. Only that entry has a validity list, so the loop covers vectors with and
  // without one.
  const Vector forms[] = {
      vector_of(SeqLanes{5, 2, n}, Kind::Int),
      vector_of(ForLanes{-3, NarrowLanes{BlockVector<uint16_t>{0, 1, 500, 2}}}, Kind::Int, BlockVector<uint8_t>{1, 0, 1, 1}),
      vector_of(RleLanes{BlockVector<int64_t>{7, 9}, BlockVector<uint32_t>{1, 4}, n}, Kind::Int),
      vector_of(ConstLanes{n, ConstValue::of_int(11)}, Kind::Int),
      vector_of(IntLanes{BlockVector<int64_t>{1, 2, 3, 4}}, Kind::Int),
  };
  for (const Vector& form : forms) {
    for (Kind target : {Kind::Date, Kind::Timestamp, Kind::Time}) {
      const std::optional<Vector> out = cast_vector(form, target, n);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->kind, target);
      EXPECT_EQ(out->form(), form.form());
      // The integers must come through unscaled: an Int 5 becomes a Date, Timestamp or Time that
      // still stores 5.
      EXPECT_EQ(read_int_lanes(*out, n), read_int_lanes(form, n));
      EXPECT_EQ(out->validity, form.validity);
      // The way back makes Date, Timestamp and Time sources too, and must keep the compact form as
      // well.
      const std::optional<Vector> back = cast_vector(*out, Kind::Int, n);
      EXPECT_EQ(back->kind, Kind::Int);
      EXPECT_EQ(back->form(), form.form());
    }
  }
  // A Delta vector keeps its form too.
  const std::vector<int64_t> climbing{0, 1, 3, 6, 10, 15, 21, 28};
  const CellRef delta_cell = encode_int_delta(climbing, BlockMask(std::nullopt));
  const Vector delta = std::move(leaf_into_vector(delta_cell.get()).value());
  // Stops here if the cell did not load as Delta, since the form check after the cast would then
  // prove nothing about Delta.
  ASSERT_EQ(delta.form(), LaneForm::Delta);
  const std::optional<Vector> stamps = cast_vector(delta, Kind::Timestamp, climbing.size());
  EXPECT_EQ(stamps->form(), LaneForm::Delta);
  EXPECT_EQ(read_int_lanes(*stamps, climbing.size()), climbing);
  // DictInt [10, 20] with codes 1, 1, 0 flattens to Ints.
  const CellRef coded = encode_int_dict(std::vector<int64_t>{20, 20, 10}, BlockMask(std::nullopt));
  Vector dict = std::move(leaf_into_vector(coded.get()).value());
  ASSERT_EQ(dict.form(), LaneForm::DictInt);
  // Row 1 becomes null after loading, yet its code still points at 20. Flattening looks up every
  // code, null or not, so 20 is expected in that lane.
  dict.validity = BlockVector<uint8_t>{1, 0, 1};
  const std::optional<Vector> flat = cast_vector(dict, Kind::Timestamp, 3);
  EXPECT_EQ(flat->form(), LaneForm::Int);
  EXPECT_EQ(read_int_lanes(*flat, 3), (std::vector<int64_t>{20, 20, 10}));
  EXPECT_EQ(flat->validity, dict.validity);
}

TEST(VectorCast, BoolSourcesAndPairsLeftToTheFallback) {
  const std::optional<Vector> one =
      cast_vector(vector_of(ConstLanes{1, ConstValue::of_bool(true)}, Kind::Bool), Kind::Int, 4);
  EXPECT_EQ(std::get<ConstLanes>(one->lanes).value.integer, 1);
  EXPECT_EQ(std::get<ConstLanes>(one->lanes).lanes, 4u);
  const std::vector<uint8_t> bit_lanes{1, 0, 1};
  const CellRef bits = encode_bool_bits(bit_lanes, BlockMask(std::nullopt));
  // The third bit is set but its lane is null: the result keeps the 1 and the null mark.
  const std::optional<Vector> from_bits =
      cast_vector(vector_of(BoolBitsLanes{bits}, Kind::Bool, BlockVector<uint8_t>{1, 1, 0}), Kind::Int, 3);
  EXPECT_EQ(read_int_lanes(*from_bits, 3), (std::vector<int64_t>{1, 0, 1}));
  EXPECT_EQ(*from_bits->validity, (BlockVector<uint8_t>{1, 1, 0}));
  const std::optional<Vector> from_bytes = cast_vector(vector_of(BoolLanes{BlockVector<uint8_t>{0, 1}}, Kind::Bool), Kind::Int, 2);
  EXPECT_EQ(read_int_lanes(*from_bytes, 2), (std::vector<int64_t>{0, 1}));
  // An empty optional is how the cast declines a pair. The kinds decide, not the values: the text
  // "7" is declined although it spells an integer.
  EXPECT_FALSE(cast_vector(vector_of(IntLanes{BlockVector<int64_t>{1}}, Kind::Date), Kind::Timestamp, 1));
  EXPECT_FALSE(cast_vector(vector_of(ConstLanes{1, ConstValue::of_str("7")}, Kind::Str), Kind::Int, 1));
  EXPECT_FALSE(cast_vector(vector_of(FloatLanes{BlockVector<double>{1}}, Kind::Float), Kind::Date, 1));
}

TEST(VectorCast, TheRunnerSharesASameKindCastAndCountsOnlyTheFallback) {
  const CellRef line = make_sequence_cell(0, 3, 50);
  BatchColumns columns{ColumnRef::of_cell(line)};
  Op same = testing::unary_op(OpKind::Cast, 1, 0);
  same.target = Kind::Int;
  Op to_float = testing::unary_op(OpKind::Cast, 2, 0);
  to_float.target = Kind::Float;
  Op to_date = testing::unary_op(OpKind::Cast, 3, 0);
  to_date.target = Kind::Date;
  // Reads slot 3, the Date result, and asks for Timestamp, a pair the vector cast declines.
  Op refused = testing::unary_op(OpKind::Cast, 4, 3);
  refused.target = Kind::Timestamp;
  OpCounters counters;
  const Program shared = testing::program_of({testing::col_op(0, 0), same, to_float, to_date});
  const Result<Slots> slots = run_vector_program(shared, columns, 50, counters);
  ASSERT_TRUE(slots.ok());
  // Slot 1 must hold the very same box as slot 0, not an equal copy.
  EXPECT_TRUE(std::get<VectorRef>(slots.value()[1]).same_box(std::get<VectorRef>(slots.value()[0])));
  EXPECT_EQ(std::get<VectorRef>(slots.value()[3])->form(), LaneForm::Seq);
  EXPECT_EQ(counters.count(OpKind::Cast), 0u);
  const Program refusing = testing::program_of({testing::col_op(0, 0), same, to_float, to_date, refused});
  // The counters carry over from the first run, where they stayed at 0. The three earlier casts
  // run again without being counted, so the single count comes from the declined cast, which is
  // recorded even though the run fails.
  EXPECT_FALSE(run_vector_program(refusing, columns, 50, counters).ok());
  EXPECT_EQ(counters.count(OpKind::Cast), 1u);
}

}  // namespace
}  // namespace tarvik
