// The arithmetic kernel: the result-kind table, the integer and float lane rules through every loop
// that computes them, the cells that fold without lane work, and random columns in every integer
// encoding against a reference that flattens both sides and computes row by row.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "kernel_columns.h"
#include "encoded_cells.h"
#include "kernels/dyad.h"
#include "lane_values.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::Fixture;
using testing::Rows;
using testing::column_of_kind;
using testing::column_ok;
using testing::float_rows_column;
using testing::I64_MAX;
using testing::int_rows_column;
using testing::I64_MIN;
using testing::block_lanes;
// The order matters: ArithKinds reads the operator at position op here and the expected letter at
// the same position of its table row, so moving an entry would pair operators with the wrong
// result kinds.
constexpr ArithOp ALL_ARITH_OPS[] = {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div, ArithOp::Mod};

// --- Kinds and lengths ------------------------------------------------------------------------------

TEST(ArithKinds, EveryPairOfKindsUnderEveryOperator) {
  // For each pair, the result of Add, Sub, Mul, Div, Mod: I Int, F Float, D Date, S Timestamp,
  // T Time, '-' Type. Pairs not listed are Type under every operator.
  const std::map<std::pair<Kind, Kind>, std::string> table = {
      {{Kind::Int, Kind::Int}, "IIIFI"},         {{Kind::Int, Kind::Float}, "FFFFF"},
      {{Kind::Float, Kind::Int}, "FFFFF"},       {{Kind::Float, Kind::Float}, "FFFFF"},
      {{Kind::Int, Kind::Date}, "D----"},        {{Kind::Int, Kind::Timestamp}, "S----"},
      {{Kind::Int, Kind::Time}, "T----"},        {{Kind::Date, Kind::Int}, "DD---"},
      {{Kind::Timestamp, Kind::Int}, "SS---"},   {{Kind::Time, Kind::Int}, "TT---"},
      {{Kind::Date, Kind::Date}, "-I---"},       {{Kind::Timestamp, Kind::Timestamp}, "-I---"},
      {{Kind::Time, Kind::Time}, "-I---"},
  };
  // The '-' of the table has no entry here, and kinds.at would throw on it, so the test branches
  // on '-' before it looks a letter up.
  const std::map<char, Kind> kinds = {{'I', Kind::Int},       {'F', Kind::Float},      {'D', Kind::Date},
                                      {'S', Kind::Timestamp}, {'T', Kind::Time}};
  const Kind all[] = {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time};
  for (Kind left : all) {
    for (Kind right : all) {
      const auto found = table.find({left, right});
      // A pair missing from the table, such as one with Bool or Str, becomes five dashes. Order
      // counts: Date with Int is "DD---", so Add and Sub give a Date, while Int with Date is
      // "D----", so Int minus Date is a type error.
      const std::string row = found == table.end() ? "-----" : found->second;
      // Both sides have three rows, so the length test passes and the kinds alone decide the
      // outcome.
      const CellRef a = column_of_kind(left, 3);
      const CellRef b = column_of_kind(right, 3);
      for (size_t op = 0; op < 5; ++op) {
        const std::string name = std::string(kind_name(left)) + " op" + std::to_string(op) + " " +
                                 std::string(kind_name(right));
        KernelResult<CellRef> result = arith_columns(ALL_ARITH_OPS[op], a.get(), b.get());
        if (row[op] == '-') {
          ASSERT_FALSE(result.ok()) << name;
          EXPECT_EQ(result.error(), KernelError::type()) << name;
        } else {
          ASSERT_TRUE(result.ok()) << name;
          EXPECT_EQ(result.value()->kind, kinds.at(row[op])) << name;
          EXPECT_EQ(result.value()->lanes, 3u) << name;
        }
        // The length test comes before the kind test.
        const CellRef five = column_of_kind(right, 5);
        // Three rows against five cannot broadcast, since neither side has one row. For a pair
        // that is also wrong in kind, such as Str and Int, the error must still be the shape
        // error.
        KernelResult<CellRef> shape = arith_columns(ALL_ARITH_OPS[op], a.get(), five.get());
        ASSERT_FALSE(shape.ok()) << name;
        EXPECT_EQ(shape.error(), KernelError::shape()) << name;
      }
    }
  }
}

TEST(ArithKinds, EmptyAndBroadcastOperands) {
  // The kind table applies to empty operands too.
  KernelResult<CellRef> str_int = arith_columns(ArithOp::Add, column_of_kind(Kind::Str, 0).get(), int_rows_column(Kind::Int, {}).get());
  EXPECT_EQ(str_int.error(), KernelError::type());
  const CellRef empty_int = int_rows_column(Kind::Int, {});
  const CellRef one_int = int_rows_column(Kind::Int, {5});
  // A one-row operand takes the length of the other side, even when that length is 0: the result
  // has no rows rather than one.
  const CellRef sum = column_ok(arith_columns(ArithOp::Add, one_int.get(), empty_int.get()));
  EXPECT_EQ(sum->kind, Kind::Int);
  EXPECT_EQ(sum->lanes, 0u);
  // The kind comes from the operand kinds and the operator, not from the rows, so Int Div Int is
  // Float even with nothing to divide.
  const CellRef quotient = column_ok(arith_columns(ArithOp::Div, empty_int.get(), empty_int.get()));
  EXPECT_EQ(quotient->kind, Kind::Float);
  EXPECT_EQ(quotient->lanes, 0u);
  const CellRef date = column_ok(arith_columns(ArithOp::Add, int_rows_column(Kind::Date, {}).get(), one_int.get()));
  EXPECT_EQ(date->kind, Kind::Date);
  EXPECT_EQ(date->lanes, 0u);
}

// --- Integer and float lane rules --------------------------------------------------------------------

// The operand shapes that send a pair down each integer loop: a constant (folded, or the scalar of
// the other side's loop), Plain lanes (64-bit), For lanes of 1 and 4 bytes.
enum class Shape { Constant, Plain, For8, For32 };

// A column of two rows whose first row holds `value`.
CellRef shaped(Shape shape, int64_t value) {
  // The For shapes use the value as their base and 0 as the first offset, so row 0 is the value
  // itself. The second offset needs the stated width: 200 fits in one byte, 70000 does not fit in
  // two. With a base near I64_MAX that second row lies past the range, and callers compare row 0
  // alone.
  switch (shape) {
    case Shape::Constant: return make_int_constant(value, 2);
    case Shape::Plain: return testing::make_plain_ints({value, 0});
    case Shape::For8: return testing::make_for(value, 8, {0, 200});
    default: return testing::make_for(value, 32, {0, 70000});
  }
}

// Nine cases run over all sixteen pairs of shapes, so one expected value must come out of the
// constant fold, the scalar loops and the two-column loops alike. A rule changed in a single loop
// shows up as a failure for its shapes only.
TEST(ArithInts, WrapAndModRulesInEveryLoop) {
  struct Case {
    ArithOp op;
    int64_t a, b, expected;
  };
  // Add, Sub and Mul wrap modulo 2^64: I64_MAX times 2 is 2^64 - 2, which reads as -2. Mod takes
  // the sign of the dividend, so 7 Mod -3 is 1 and -7 Mod 3 is -1. A divisor of 0 gives 0, and so
  // does I64_MIN Mod -1, whose quotient does not fit in int64.
  const Case cases[] = {
      {ArithOp::Add, I64_MAX, 1, I64_MIN},  {ArithOp::Sub, I64_MIN, 1, I64_MAX},  {ArithOp::Mul, I64_MAX, 2, -2},
      {ArithOp::Mod, 7, -3, 1},     {ArithOp::Mod, -7, 3, -1},    {ArithOp::Mod, 5, 0, 0},
      {ArithOp::Mod, I64_MIN, -1, 0},   {ArithOp::Sub, 3, 10, -7},    {ArithOp::Mul, -4, 5, -20},
  };
  const Shape shapes[] = {Shape::Constant, Shape::Plain, Shape::For8, Shape::For32};
  for (const Case& c : cases) {
    for (Shape left : shapes) {
      for (Shape right : shapes) {
        const std::string name = "op" + std::to_string(static_cast<int>(c.op)) + " " + std::to_string(c.a) + " " +
                                 std::to_string(c.b) + " shapes " + std::to_string(static_cast<int>(left)) + "," +
                                 std::to_string(static_cast<int>(right));
        const CellRef a = shaped(left, c.a);
        const CellRef b = shaped(right, c.b);
        const CellRef result = column_ok(arith_columns(c.op, a.get(), b.get()));
        ASSERT_EQ(result->kind, Kind::Int) << name;
        const FlatInts flat = flatten_vector_ints(result.get());
        ASSERT_EQ(flat.values.size(), 2u) << name;
        // The row must be valid in each case, also for 5 Mod 0: integer Mod by zero yields the
        // value 0, not a null.
        EXPECT_EQ(flat.validity[0], 1) << name;
        EXPECT_EQ(flat.values[0], c.expected) << name;
      }
    }
  }
}

// Calls the four width-specific loops directly, since a column's encoding would otherwise choose
// which one runs. They differ only in the type of the packed offsets, so one expected vector
// serves all four.
TEST(ArithInts, ScalarLoopsOfEveryWidth) {
  // Lanes 0, 1, 2 over base -1 (values -1, 0, 1) against the scalar 5, on each side.
  const std::vector<uint8_t> l8 = {0, 1, 2};
  const std::vector<uint16_t> l16 = {0, 1, 2};
  const std::vector<uint32_t> l32 = {0, 1, 2};
  const std::vector<uint64_t> l64 = {0, 1, 2};
  struct Case {
    ArithOp op;
    // The side matters for Sub and Mod. For the row of value -1, the scalar on the right gives -1
    // - 5 = -6, and on the left 5 - (-1) = 6; likewise -1 Mod 5 is -1, while 5 Mod -1 is 0.
    bool scalar_left;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {ArithOp::Add, false, {4, 5, 6}},  {ArithOp::Add, true, {4, 5, 6}},  {ArithOp::Sub, false, {-6, -5, -4}},
      {ArithOp::Sub, true, {6, 5, 4}},   {ArithOp::Mul, true, {-5, 0, 5}}, {ArithOp::Mod, false, {-1, 0, 1}},
      // 5 Mod -1 and 5 Mod 0 give 0; 5 Mod 1 gives 0.
      {ArithOp::Mod, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<BlockVector<int64_t>> outs(4);
    arith_scalar_u8(c.op, l8, -1, 5, c.scalar_left, outs[0]);
    arith_scalar_u16(c.op, l16, -1, 5, c.scalar_left, outs[1]);
    arith_scalar_u32(c.op, l32, -1, 5, c.scalar_left, outs[2]);
    arith_scalar_u64(c.op, l64, -1, 5, c.scalar_left, outs[3]);
    for (const auto& out : outs) {
      EXPECT_EQ(std::vector<int64_t>(out.begin(), out.end()), c.expected) << static_cast<int>(c.op) << c.scalar_left;
    }
  }
  // A scalar divisor of 0 or -1 gives 0 in every lane; the loops append to what the output holds.
  BlockVector<int64_t> out = {42};
  // With base 0 each 64-bit lane is the row's own bits, so the first row is I64_MIN. Its remainder
  // by -1 cannot be taken with the % operator, because the quotient overflows; the loop has to
  // answer 0 without dividing.
  arith_scalar_u64(ArithOp::Mod, std::vector<uint64_t>{static_cast<uint64_t>(I64_MIN), 7}, 0, -1, false, out);
  EXPECT_EQ(std::vector<int64_t>(out.begin(), out.end()), (std::vector<int64_t>{42, 0, 0}));
  // Int Div Int has a Float result, so the integer loops have no answer for Div. Reaching one with
  // Div must stop with this exact message instead of appending lanes.
  EXPECT_EQ(stop_message([&] { arith_scalar_u8(ArithOp::Div, l8, 0, 1, false, out); }),
            std::string("internal error: entered unreachable code: ") + DIV_LOWERS_TO_F64);
}

TEST(ArithInts, ModByAConstantDivisorEqualsTheHardwareRemainder) {
  // The scalar loop computes x Mod d through a reciprocal of d: it must equal x % d for every
  // dividend, here the edges of int64 and random values of every magnitude, against the divisors
  // whose reciprocals are special (powers of two, 2^63, the extremes) and random ones.
  std::mt19937_64 rng(49);
  std::vector<int64_t> dividends = {0, 1, -1, 2, -2, 7, -7, I64_MAX, I64_MIN, I64_MAX - 1, I64_MIN + 1};
  // The neighbours of each power of two are included because a quotient that is off by one shows
  // there first. The shift ends at 62, the largest power an int64 holds; the magnitude 2^63 comes
  // in through I64_MIN.
  for (int shift = 1; shift < 63; ++shift) {
    const int64_t power = int64_t{1} << shift;
    dividends.insert(dividends.end(), {power, -power, power - 1, -power + 1, power + 1, -power - 1});
  }
  for (int k = 0; k < 1500; ++k) {
    // The random shift of 0 to 63 bits spreads the values over all bit lengths; without it nearly
    // all of them would be close to the full 64 bits.
    const uint64_t magnitude = rng() >> (rng() % 64);
    // The negation is done on the unsigned value, where it wraps, so no signed overflow can happen
    // before the cast.
    dividends.push_back(static_cast<int64_t>(k % 2 == 0 ? magnitude : 0 - magnitude));
  }
  std::vector<int64_t> divisors = {2, -2, 3, -3, 7, -7, 10, 1000, I64_MAX, I64_MAX - 1, I64_MIN, I64_MIN + 1};
  for (int shift = 1; shift < 63; ++shift) {
    const int64_t power = int64_t{1} << shift;
    divisors.insert(divisors.end(), {power, -power, power - 1, power + 1});
  }
  for (int k = 0; k < 150; ++k) {
    // Setting bit 1 keeps the magnitude at 2 or more, so the divisor is never 0, which the % of
    // the reference below could not take. A magnitude with all bits set still casts to -1, hence
    // the test before the push.
    const uint64_t magnitude = (rng() >> (rng() % 64)) | 2;
    const auto divisor = static_cast<int64_t>(k % 2 == 0 ? magnitude : 0 - magnitude);
    if (divisor != -1) divisors.push_back(divisor);  // -1 never divides (MIN % -1 traps)
  }
  // Views the signed dividends as the unsigned lanes the loop takes. The bits are unchanged, and
  // the base of 0 passed below adds nothing, so row i is dividends[i].
  const std::span<const uint64_t> lanes(reinterpret_cast<const uint64_t*>(dividends.data()), dividends.size());
  for (const int64_t divisor : divisors) {
    BlockVector<int64_t> out;
    // The loop appends to its output, so each divisor needs a fresh vector for out[i] to line up
    // with dividends[i].
    arith_scalar_u64(ArithOp::Mod, lanes, 0, divisor, false, out);
    ASSERT_EQ(out.size(), dividends.size());
    for (size_t i = 0; i < dividends.size(); ++i) {
      ASSERT_EQ(out[i], dividends[i] % divisor) << dividends[i] << " mod " << divisor;
    }
  }
}

// Every block's statistics and sorted bit describe its valid rows; a Plain block without nulls
// holds neither one value nor a progression (those are Constant and Sequence cells).
void expect_blocks_describe_rows(const Cell* column, const std::string& name) {
  // A result may be a directory of blocks or a single cell; a lone cell is treated as a list of
  // one, so both go through the same checks.
  const std::vector<const Cell*> blocks = column->encoding == Encoding::Directory
                                              ? std::vector<const Cell*>(directory_children(column).begin(),
                                                                         directory_children(column).end())
                                              : std::vector<const Cell*>{column};
  for (const Cell* block : blocks) {
    const FlatInts lanes = flatten_vector_ints(block);
    // These stay empty when no row is valid. The comparison with the stored words then fails, so
    // an all-null block must not carry HAS_STATS.
    std::optional<int64_t> low, high, previous;
    bool sorted = true;
    for (size_t i = 0; i < lanes.values.size(); ++i) {
      if (lanes.validity[i] == 0) continue;
      const int64_t value = lanes.values[i];
      low = std::min(low.value_or(value), value);
      high = std::max(high.value_or(value), value);
      // Each valid row is compared with the valid row before it, so nulls do not break the order
      // and equal neighbours count as sorted: 3, null, 3, 5 is sorted.
      sorted = sorted && (!previous || *previous <= value);
      previous = value;
    }
    // Word 2 holds the minimum and word 3 the maximum. They must be exact, not merely bounds, but
    // a block may lack statistics, and then they are not read.
    if ((block->attrs & HAS_STATS) != 0) {
      EXPECT_EQ(static_cast<int64_t>(block->inline_words[2]), low) << name;
      EXPECT_EQ(static_cast<int64_t>(block->inline_words[3]), high) << name;
    }
    // This direction only: a block may leave the bit off though its rows are in order, but must
    // not claim an order it lacks.
    if ((block->attrs & SORTED) != 0) {
      EXPECT_TRUE(sorted) << name;
    }
    // The demands are stricter here: statistics must be present, and the sorted bit must match the
    // rows both ways. The two encoders must find nothing, so lanes such as 3, 3, 3 or 0, 2, 4 fail
    // if they were left Plain.
    if (block->encoding == Encoding::Plain && (block->attrs & HAS_NULLS) == 0) {
      EXPECT_NE(block->attrs & HAS_STATS, 0) << name;
      EXPECT_EQ((block->attrs & SORTED) != 0, sorted) << name;
      EXPECT_FALSE(encode_int_constant(lanes.values, std::nullopt)) << name;
      EXPECT_FALSE(encode_int_sequence(lanes.values, std::nullopt)) << name;
    }
  }
}

// Fills the calling thread's block cache with blocks of stale bytes, so that a result payload a
// kernel does not write whole shows them instead of zeros.
void stock_cache_with_stale_blocks() {
  // Sizes double from the smallest block up to a full block of 8-byte lanes, so the payload sizes
  // a result block of int64 can ask for are stocked.
  for (size_t size = SMALL_BLOCK_MIN; size <= BLOCK_LANES * sizeof(int64_t); size *= 2) {
    // All blocks of a size are held at once before any is released. Freeing each one straight away
    // could hand the same block back each time and leave a single stale block in the cache.
    void* blocks[CLASS_STACK_DEPTH];
    for (void*& block : blocks) {
      block = alloc_block(SMALL_BLOCK_ALIGN, size);
      std::memset(block, 0xEE, size);
    }
    // The alignment and size must repeat those of the allocation, so that the block returns to the
    // size class it came from.
    for (void* block : blocks) dealloc_block(block, SMALL_BLOCK_ALIGN, size);
  }
}

// Checks both the values and the encoding: where no row can wrap, the kernel should add the
// constant to the block's base and leave the packed offsets alone; otherwise the blocks must leave
// the For encoding.
TEST(ArithInts, ForBlocksPlusAConstantMoveTheirBase) {
  // 5,000 rows in [1000, 1200] with nulls, in 1-byte For blocks; the first block is sorted.
  std::mt19937_64 rng(148);
  Rows<int64_t> rows;
  for (int64_t i = 0; i < 5000; ++i) {
    // Over the first 2048 rows the values climb from 1000 to 1000 + 2047 / 11 = 1186, without
    // nulls, so the first block is sorted and its offsets stay within the byte range of the
    // others.
    if (i < 2048) rows.push_back(1000 + i / 11);
    else rows.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<int64_t>(1000 + static_cast<int64_t>(rng() % 201)));
  }
  const CellRef column = testing::int_fixture(Fixture::For, rows, {});
  struct Case {
    ArithOp op;
    int64_t constant;
    bool constant_left;
    bool stays_for;  // the blocks keep their packed offsets over a moved base
  };
  // Adding 17 moves the range to 1017..1217, and -5000 moves it to -4000..-3800. With I64_MAX -
  // 1100 the row 1000 still fits but the row 1200 would be I64_MAX + 100. 17 minus a row reverses
  // the order, which offsets counted up from a base cannot express by a new base alone. Adding
  // I64_MIN to rows from 1000 up stays in range.
  const Case cases[] = {
      {ArithOp::Add, 17, false, true},       {ArithOp::Add, -5000, true, true},
      {ArithOp::Sub, 17, false, true},       {ArithOp::Sub, 17, true, false},
      {ArithOp::Add, I64_MAX - 1100, false, false},  // the frame would pass MAX: some rows wrap
      {ArithOp::Sub, I64_MIN, false, false},         // -MIN is out of range
      {ArithOp::Add, I64_MIN, false, true},
  };
  for (const Case& c : cases) {
    const std::string name = "op" + std::to_string(static_cast<int>(c.op)) + " " + std::to_string(c.constant) +
                             (c.constant_left ? " left" : " right");
    // The constant is given the full row count, so the lengths match and no broadcast takes part.
    const CellRef constant = make_int_constant(c.constant, rows.size());
    const CellRef result = column_ok(c.constant_left ? arith_columns(c.op, constant.get(), column.get())
                                              : arith_columns(c.op, column.get(), constant.get()));
    const FlatInts flat = flatten_vector_ints(result.get());
    ASSERT_EQ(flat.values.size(), rows.size()) << name;
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(flat.validity[i] == 1, rows[i].has_value()) << name << " row " << i;
      if (!rows[i]) continue;
      // Puts the operands back in the order the kernel saw them; for Sub, 17 - x and x - 17
      // differ.
      const int64_t x = c.constant_left ? c.constant : *rows[i];
      const int64_t y = c.constant_left ? *rows[i] : c.constant;
      ASSERT_EQ(flat.values[i], arith_int(c.op, x, y)) << name << " row " << i;
    }
    for (const Cell* block : directory_children(result.get())) EXPECT_EQ(block->encoding == Encoding::For, c.stays_for) << name;
    expect_blocks_describe_rows(result.get(), name);
    // Adding the same amount to each row without wrapping keeps their order, so the first block
    // must keep its sorted bit when only its base moves.
    if (c.stays_for) EXPECT_NE(directory_children(result.get())[0]->attrs & SORTED, 0) << name;
  }
}

TEST(ArithFloats, DivisionAndFloatRules) {
  struct Case {
    ArithOp op;
    CellRef a, b;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 2^53 + 1 has no exact double and rounds to 2^53. The case built from it expects that rounded
  // value, which pins the rule that Int operands become doubles before the division.
  const int64_t two53 = int64_t{1} << 53;
  std::vector<Case> cases;
  cases.push_back({ArithOp::Div, int_rows_column(Kind::Int, {7, 7}), int_rows_column(Kind::Int, {2, 2}), 3.5});
  // Float results follow IEEE rules for zero divisors: 1 Div 0 is infinity and 0 Div 0 is NaN.
  cases.push_back({ArithOp::Div, int_rows_column(Kind::Int, {1, 1}), int_rows_column(Kind::Int, {0, 0}), inf});
  cases.push_back({ArithOp::Div, int_rows_column(Kind::Int, {0, 0}), int_rows_column(Kind::Int, {0, 0}), nan});
  cases.push_back({ArithOp::Div, int_rows_column(Kind::Int, {two53 + 1, 0}), int_rows_column(Kind::Int, {1, 1}), static_cast<double>(two53)});
  // Float Mod also takes the sign of the dividend: -7.5 Mod 2 is -1.5, and below -7 Mod 2.5 is -7
  // + 5 = -2. By zero it gives NaN, unlike integer Mod, which gives 0.
  cases.push_back({ArithOp::Mod, float_rows_column({-7.5, 1.0}), float_rows_column({2.0, 2.0}), -1.5});
  cases.push_back({ArithOp::Mod, float_rows_column({5.0, 1.0}), float_rows_column({0.0, 0.0}), nan});
  cases.push_back({ArithOp::Mod, int_rows_column(Kind::Int, {-7, 0}), float_rows_column({2.5, 1.0}), -2.0});
  cases.push_back({ArithOp::Sub, float_rows_column({0.5, 1.0}), int_rows_column(Kind::Int, {2, 2}), -1.5});
  for (const Case& c : cases) {
    const CellRef result = column_ok(arith_columns(c.op, c.a.get(), c.b.get()));
    ASSERT_EQ(result->kind, Kind::Float);
    const FlatFloats flat = flatten_vector_floats(result.get());
    // Infinity and NaN are valid rows; a division by zero does not make a null.
    ASSERT_EQ(flat.validity[0], 1);
    // NaN compares unequal to itself, so an equality check could not pass for it.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(flat.values[0]));
    } else {
      EXPECT_EQ(flat.values[0], c.expected);
    }
  }
  // Constants on both sides give one Constant cell.
  const CellRef product = column_ok(arith_columns(ArithOp::Mul, make_float_constant(100, 1.5).get(),
                                           make_float_constant(100, 2.0).get()));
  EXPECT_EQ(product->encoding, Encoding::Constant);
  EXPECT_EQ(product->lanes, 100u);
  // A Float constant keeps the bits of its double in word 0, so the word is reinterpreted rather
  // than converted.
  EXPECT_EQ(std::bit_cast<double>(product->inline_words[0]), 3.0);
}

// --- Folding -------------------------------------------------------------------------------------------

TEST(ArithFold, SequencesAndConstantsStayCompact) {
  const uint64_t n = 5000;
  const CellRef seq = make_sequence_cell(0, 1, n);
  const CellRef ten = make_int_constant(10, n);
  const CellRef three = make_int_constant(3, n);
  struct Case {
    ArithOp op;
    // The cases hold plain pointers, so the CellRefs above must live as long as the loop that uses
    // them.
    const Cell* a;
    const Cell* b;
    int64_t start, step;
  };
  // The start and step follow from the operands: 10 - i starts at 10 with step -1, 3 * i starts at
  // 0 with step 3, and i + i has step 2.
  const Case cases[] = {{ArithOp::Add, seq.get(), ten.get(), 10, 1},
                        {ArithOp::Sub, ten.get(), seq.get(), 10, -1},
                        {ArithOp::Mul, seq.get(), three.get(), 0, 3},
                        {ArithOp::Mul, three.get(), seq.get(), 0, 3},
                        {ArithOp::Add, seq.get(), seq.get(), 0, 2}};
  for (const Case& c : cases) {
    const CellRef result = column_ok(arith_columns(c.op, c.a, c.b));
    EXPECT_EQ(result->encoding, Encoding::Sequence);
    EXPECT_EQ(result->lanes, n);
    EXPECT_EQ(static_cast<int64_t>(result->inline_words[0]), c.start);
    EXPECT_EQ(static_cast<int64_t>(result->inline_words[1]), c.step);
  }
  // Two sequences multiplied are computed lane by lane.
  const CellRef squares = column_ok(arith_columns(ArithOp::Mul, seq.get(), seq.get()));
  // Squares 0, 1, 4, 9 have no constant step, so no sequence can stand for them; row 70 must hold
  // 70 * 70.
  EXPECT_EQ(flatten_vector_ints(squares.get()).values[70], 4900);

  // A Date sequence plus a constant stays a sequence, of kind Date.
  CellRef dates = make_sequence_cell(19000, 1, n);
  set_cell_kind(dates.get(), Kind::Date);
  const CellRef later = column_ok(arith_columns(ArithOp::Add, dates.get(), make_int_constant(1, n).get()));
  EXPECT_EQ(later->kind, Kind::Date);
  EXPECT_EQ(later->encoding, Encoding::Sequence);
  EXPECT_EQ(static_cast<int64_t>(later->inline_words[0]), 19001);

  // Plain operands without nulls computed lane by lane: blocks whose lanes come out as one value or
  // a progression are encoded so; the others are Plain with statistics and the sorted bit.
  Rows<int64_t> up, twice, squared;
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
    up.push_back(i);
    twice.push_back(2 * i);
    squared.push_back(i * i);
  }
  // The fixture stores a progression as Plain lanes, so the operands' encoding does not reveal it
  // and the kernel has to find compact results from the computed lanes.
  const CellRef plain_up = testing::int_fixture(Fixture::Plain, up, {});
  const CellRef plain_twice = testing::int_fixture(Fixture::Plain, twice, {});
  // The block lengths add up to 5000 but differ from the usual 2048, 2048, 904, so the borders of
  // the two operands do not line up, and one block has a single row.
  const CellRef plain_squares = testing::int_fixture(Fixture::Plain, squared, {2047, 1, 2048, 904});
  // Adding i * i reaches exactly I64_MAX at row 50 (2500) and wraps from row 51 on (2601), so the
  // minimum, maximum and sorted bit have to come from the wrapped values.
  const CellRef plain_max = testing::int_fixture(Fixture::Plain, Rows<int64_t>(n, I64_MAX - 2500), {});
  struct PlainCase {
    ArithOp op;
    const Cell* a;
    const Cell* b;
    Encoding encoding;
  };
  // With i and 2i, Sub gives -i and Add gives 3i, both progressions. The squares give i * i + i,
  // that is 0, 2, 6, and i - i * i, that is 0, 0, -2, and the product is 2 * i * i; none of these
  // has a constant step.
  const PlainCase plain_cases[] = {
      {ArithOp::Sub, plain_up.get(), plain_up.get(), Encoding::Constant},
      {ArithOp::Add, plain_up.get(), plain_twice.get(), Encoding::Sequence},
      {ArithOp::Sub, plain_up.get(), plain_twice.get(), Encoding::Sequence},
      {ArithOp::Add, plain_squares.get(), plain_up.get(), Encoding::Plain},  // ascending
      {ArithOp::Sub, plain_up.get(), plain_squares.get(), Encoding::Plain},  // descending
      {ArithOp::Mul, plain_up.get(), plain_twice.get(), Encoding::Plain},
      {ArithOp::Add, plain_max.get(), plain_squares.get(), Encoding::Plain},  // wraps past MAX mid-block
  };
  for (const PlainCase& c : plain_cases) {
    const std::string name = "plain op" + std::to_string(static_cast<int>(c.op));
    // The result blocks are allocated without clearing: the stale bytes must all be overwritten.
    stock_cache_with_stale_blocks();
    const CellRef result = column_ok(arith_columns(c.op, c.a, c.b));
    // A block of one lane is trivially a single value and may be encoded as such, so the expected
    // encoding is asked only of longer blocks.
    for (const Cell* block : directory_children(result.get())) {
      if (block->lanes > 1) EXPECT_EQ(block->encoding, c.encoding) << name;
    }
    expect_blocks_describe_rows(result.get(), name);
    const FlatInts x = flatten_vector_ints(c.a);
    const FlatInts y = flatten_vector_ints(c.b);
    const FlatInts got = flatten_vector_ints(result.get());
    ASSERT_EQ(got.values.size(), n) << name;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got.values[i], arith_int(c.op, x.values[i], y.values[i])) << name << " row " << i;
  }
}

TEST(ArithFold, BroadcastRows) {
  Rows<int64_t> rows;
  for (int64_t i = 0; i < 5000; ++i) rows.push_back(i);
  const CellRef column = testing::int_fixture(Fixture::Plain, rows, {});
  // A null Int plus an Int column is Int, and a null Float plus the same column is Float, so in
  // both rounds the result has the kind of the null row.
  for (Kind kind : {Kind::Int, Kind::Float}) {
    // A null row against 5000 rows: all-null blocks that follow the other side's blocks.
    const CellRef null_row = make_null_constant(kind, 1);
    const CellRef result = column_ok(arith_columns(ArithOp::Add, null_row.get(), column.get()));
    EXPECT_EQ(result->kind, kind);
    EXPECT_EQ(block_lanes(result.get()), (std::vector<uint64_t>{2048, 2048, 904}));
    for (const Cell* child : directory_children(result.get())) {
      EXPECT_EQ(child->encoding, Encoding::Constant);
      EXPECT_NE(child->attrs & HAS_NULLS, 0);
    }
    // The directory must carry the null bit as well as its children, so that a reader can tell
    // from the top cell that nulls exist.
    EXPECT_NE(result->attrs & HAS_NULLS, 0);
  }
  // A one-row sequence broadcast is its start value in every row.
  const CellRef one_row_seq = make_sequence_cell(5, 3, 1);
  // The step of 3 must not be applied during the broadcast: all ten rows are 5 + 1 = 6, not 6, 9,
  // 12.
  const CellRef sum = column_ok(arith_columns(ArithOp::Add, one_row_seq.get(), make_int_constant(1, 10).get()));
  EXPECT_EQ(flatten_vector_ints(sum.get()).values, (BlockVector<int64_t>(10, 6)));
  // A one-row operand against a column of 10-row blocks keeps every row.
  const CellRef cut = testing::int_fixture(Fixture::Plain, Rows<int64_t>(rows.begin(), rows.begin() + 30), {10, 10, 10});
  const CellRef shifted = column_ok(arith_columns(ArithOp::Sub, cut.get(), int_rows_column(Kind::Int, {1}).get()));
  const FlatInts flat = flatten_vector_ints(shifted.get());
  ASSERT_EQ(flat.values.size(), 30u);
  for (int64_t i = 0; i < 30; ++i) EXPECT_EQ(flat.values[i], i - 1);
  // Here the one-row operand is on the left and is Float: row 4 is 2.0 / 4 = 0.5. The lane count
  // confirms that the result takes the length of the 30-row side.
  const CellRef ratio = column_ok(arith_columns(ArithOp::Div, float_rows_column({2.0}).get(), cut.get()));
  EXPECT_EQ(ratio->lanes, 30u);
  EXPECT_EQ(flatten_vector_floats(ratio.get()).values[4], 0.5);
}

// --- Against a reference ------------------------------------------------------------------------------

// Rle blocks take runs of 16 equal rows; Delta blocks have no nulls.
Rows<int64_t> random_fixture_rows(std::mt19937_64& rng, Fixture fixture, size_t n, int64_t lo, int64_t hi, bool nulls) {
  // A request for nulls is dropped for Delta. Callers compare against the returned rows, not
  // against what they asked for, so their expectations stay right.
  nulls = nulls && fixture != Fixture::Delta;
  std::uniform_int_distribution<int64_t> value(lo, hi);
  Rows<int64_t> rows;
  for (size_t i = 0; i < n; ++i) {
    if (nulls && rng() % 7 == 0) {
      rows.push_back(std::nullopt);
    } else {
      rows.push_back(value(rng));
    }
  }
  if (fixture == Fixture::Rle) {
    // Each row copies the first row of its run: row 21 takes row 16. A run's first row copies
    // itself and so keeps its value, and if it is null the whole run becomes null.
    for (size_t i = 0; i < n; ++i) rows[i] = rows[i - i % 16];
  }
  return rows;
}

TEST(ArithReference, RandomColumnsInEveryEncoding) {
  // The fixed seed makes a failing combination come back on the next run. All draws share this
  // generator, so adding a fixture or range changes the data of the combinations after it.
  std::mt19937_64 rng(48);
  const Fixture fixtures[] = {Fixture::Plain, Fixture::For, Fixture::Delta, Fixture::Rle, Fixture::Dict};
  // Ranges whose For blocks take 1-byte and 4-byte lanes, and one around zero.
  const std::pair<int64_t, int64_t> ranges[] = {{1000, 1200}, {-5, 5}, {0, 3'000'000'000}};
  // More than one block of 2048 rows, so block borders are crossed as well.
  const size_t n = 3000;
  for (const Fixture left_fixture : fixtures) {
    for (const Fixture right_fixture : fixtures) {
      for (const auto& range : ranges) {
        const int64_t lo = range.first;
        const int64_t hi = range.second;
        // Nulls on the left, on the right, or on neither side.
        const unsigned nulls_at = rng() % 3;
        // Dict blocks hold at most 256 distinct values.
        const auto range_for = [&](Fixture fixture) {
          // The bounds are inclusive, so this is 101 values, well under the limit. For the range
          // -5..5 it widens the Dict side to -5..95.
          return fixture == Fixture::Dict ? std::pair<int64_t, int64_t>{lo, lo + 100} : std::pair{lo, hi};
        };
        const auto [left_lo, left_hi] = range_for(left_fixture);
        const auto [right_lo, right_hi] = range_for(right_fixture);
        // A draw of 2 leaves both sides without nulls, which covers the loops that need no
        // validity.
        const Rows<int64_t> a = random_fixture_rows(rng, left_fixture, n, left_lo, left_hi, nulls_at == 0);
        const Rows<int64_t> b = random_fixture_rows(rng, right_fixture, n, right_lo, right_hi, nulls_at == 1);
        const CellRef left = testing::int_fixture(left_fixture, a, {});
        const CellRef right = testing::int_fixture(right_fixture, b, {});
        for (ArithOp op : ALL_ARITH_OPS) {
          const std::string name = std::string(testing::fixture_name(left_fixture)) + " " +
                                   testing::fixture_name(right_fixture) + " op" +
                                   std::to_string(static_cast<int>(op)) + " range " + std::to_string(lo);
          const CellRef result = column_ok(arith_columns(op, left.get(), right.get()));
          ASSERT_EQ(result->lanes, n) << name;
          // Div gives a Float column, so it is read as doubles and skips the block check, which
          // reads integer lanes and statistics.
          if (op == ArithOp::Div) {
            const FlatFloats flat = flatten_vector_floats(result.get());
            for (size_t i = 0; i < n; ++i) {
              ASSERT_EQ(flat.validity[i] == 1, a[i] && b[i]) << name << " row " << i;
              // For a zero divisor only the validity is checked: 0 / 0 is NaN, which would fail an
              // equality test even when correct.
              if (a[i] && b[i] && *b[i] != 0) {
                ASSERT_EQ(flat.values[i], static_cast<double>(*a[i]) / static_cast<double>(*b[i])) << name;
              }
            }
            continue;
          }
          expect_blocks_describe_rows(result.get(), name);
          const FlatInts flat = flatten_vector_ints(result.get());
          for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(flat.validity[i] == 1, a[i] && b[i]) << name << " row " << i;
            if (!a[i] || !b[i]) continue;
            // Unsigned arithmetic wraps by definition, while signed overflow is undefined, so the
            // reference computes on the unsigned bits and casts back.
            const auto ua = static_cast<uint64_t>(*a[i]);
            const auto ub = static_cast<uint64_t>(*b[i]);
            int64_t expected = 0;
            switch (op) {
              case ArithOp::Add: expected = static_cast<int64_t>(ua + ub); break;
              case ArithOp::Sub: expected = static_cast<int64_t>(ua - ub); break;
              case ArithOp::Mul: expected = static_cast<int64_t>(ua * ub); break;
              // Div has already left the loop, so this arm is Mod. The divisors 0 and -1 are
              // answered without %, which is undefined for 0 and for I64_MIN by -1; any other x
              // Mod -1 is 0 anyway.
              default: expected = *b[i] == 0 || *b[i] == -1 ? 0 : *a[i] % *b[i]; break;
            }
            ASSERT_EQ(flat.values[i], expected) << name << " row " << i;
          }
        }
      }
    }
  }
}

TEST(ArithTemporal, ValuesKeepTheirUnits) {
  const CellRef dates = int_rows_column(Kind::Date, {0, -1, std::nullopt});
  // The one-row Int is broadcast over three dates: 0 becomes 1, -1 becomes 0, and the null row
  // stays null.
  const CellRef next = column_ok(arith_columns(ArithOp::Add, dates.get(), int_rows_column(Kind::Int, {1}).get()));
  EXPECT_EQ(next->kind, Kind::Date);
  const FlatInts flat = flatten_vector_ints(next.get());
  EXPECT_EQ(flat.values[0], 1);
  EXPECT_EQ(flat.values[1], 0);
  EXPECT_EQ(flat.validity[2], 0);
  // The difference of two dates is a signed Int: 10 - 3 is 7 and 3 - 10 is -7.
  const CellRef days = column_ok(arith_columns(ArithOp::Sub, int_rows_column(Kind::Date, {10, 3}).get(), int_rows_column(Kind::Date, {3, 10}).get()));
  EXPECT_EQ(days->kind, Kind::Int);
  EXPECT_EQ(flatten_vector_ints(days.get()).values, (BlockVector<int64_t>{7, -7}));
  // A Time is not brought back into one day.
  const CellRef late = column_ok(arith_columns(ArithOp::Add, int_rows_column(Kind::Int, {3'600'000'000'000}).get(),
                                        int_rows_column(Kind::Time, {86'000'000'000'000}).get()));
  EXPECT_EQ(late->kind, Kind::Time);
  // The sum passes the 86,400,000,000,000 nanoseconds of a day and is kept as it is; a wrap at
  // midnight would give 3,200,000,000,000.
  EXPECT_EQ(flatten_vector_ints(late.get()).values[0], 89'600'000'000'000);
}

}  // namespace
}  // namespace tarvik
