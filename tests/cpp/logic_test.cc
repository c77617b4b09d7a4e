// The Boolean logic kernels: And, Or and Not over columns whose blocks mix Constant, BoolBits,
// masked Constant and all-null cells at irregular boundaries, against a reference that flattens
// both sides (null where either side is null); the blocks decided by constants; lengths and kinds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_list.h"
#include "column_fixtures.h"
#include "encode.h"
#include "kernel_columns.h"
#include "kernels/logic.h"
#include "str_forms.h"

namespace tarvik {
namespace {

using testing::bool_column_ok;
using testing::bool_rows;
using testing::directory_of;
using testing::Rows;

// One block of `count` rows in the given style: 0 random (BoolBits), 1 one value (Constant),
// 2 one value with some nulls (masked Constant), 3 random with nulls, 4 all null.
CellRef bool_block(std::mt19937_64& rng, int style, size_t count, Rows<bool>& rows) {
  // Drawn before the style is looked at, so styles 0, 3 and 4 take one random number here too and
  // do not use it.
  const bool value = rng() % 2 == 0;
  std::vector<uint8_t> lanes(count);
  // The mask has its full MASK_BYTES whatever count is; bits at and beyond count stay 0.
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  bool any_null = false;
  for (size_t i = 0; i < count; ++i) {
    // Null rows get a lane byte as well. In style 2 it is the same value as in the valid rows, so
    // the block still holds one value under its mask; in style 3 a null row may hide a 1 that must
    // not show in a result.
    lanes[i] = style == 1 || style == 2 ? value : static_cast<uint8_t>(rng() % 2);
    // Styles 2 and 3 make about one row in four null, so a short block of theirs may end up with
    // no nulls at all.
    const bool valid = style == 4 ? false : (style == 2 || style == 3) ? rng() % 4 != 0 : true;
    if (valid) mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    any_null = any_null || !valid;
    rows.push_back(valid ? std::optional<bool>(lanes[i] != 0) : std::nullopt);
  }
  // The lanes and mask built above are dropped here; only the null rows already pushed to `rows`
  // matter for style 4.
  if (style == 4) return make_null_constant(Kind::Bool, count);
  // The mask is passed only when a null was really drawn, so a style 2 block that happened to draw
  // none is encoded just like style 1.
  return encode_bool_block(lanes, any_null ? BlockMask(std::span<const uint8_t>(mask)) : BlockMask());
}

// A column of n rows cut at `cuts` (then BLOCK_LANES), each block in a random style of `styles`.
CellRef bool_blocks_column(std::mt19937_64& rng, size_t n, const std::vector<size_t>& cuts, const std::vector<int>& styles,
                    Rows<bool>& rows) {
  std::vector<CellRef> blocks;
  bool any_null = false;
  // `cut` moves on with each block, and count is clipped to the rows left. With n = 2600 and cuts
  // {10, 10, 300} the blocks hold 10, 10, 300, 2048 and 232 rows.
  for (size_t start = 0, cut = 0; start < n; ++cut) {
    const size_t count = std::min(cut < cuts.size() ? cuts[cut] : BLOCK_LANES, n - start);
    blocks.push_back(bool_block(rng, styles[rng() % styles.size()], count, rows));
    // The directory's null flag is gathered from the flags of the encoded blocks, so it agrees
    // with its leaves.
    any_null = any_null || (blocks.back()->attrs & HAS_NULLS) != 0;
    start += count;
  }
  // A single block is returned bare, not in a directory, so the kernels also meet plain leaves;
  // the 700-row column without cuts takes this path.
  if (blocks.size() == 1) return std::move(blocks[0]);
  return directory_of(Kind::Bool, std::move(blocks), any_null);
}

// The expected rows, worked out one by one. A null on either side gives null, even for true Or
// null, so this is stricter than three-valued logic. A side with one row is repeated to the length
// of the other; otherwise both sides must have equal length, because only one of them sets n.
Rows<bool> kleene_reference(uint8_t op, const Rows<bool>& a, const Rows<bool>& b) {
  const size_t n = a.size() == 1 ? b.size() : a.size();
  Rows<bool> out;
  for (size_t i = 0; i < n; ++i) {
    const std::optional<bool> x = a[a.size() == 1 ? 0 : i];
    const std::optional<bool> y = b[b.size() == 1 ? 0 : i];
    if (!x || !y) {
      out.push_back(std::nullopt);
    } else {
      out.push_back(op == BOOL_OR ? (*x || *y) : (*x && *y));
    }
  }
  return out;
}

// Runs the kernel for op: BOOL_OR goes to or_columns and any other value to and_columns, the same
// split that kleene_reference makes, so the two can be compared for either op.
CellRef combined(uint8_t op, const CellRef& a, const CellRef& b) {
  return bool_column_ok(op == BOOL_OR ? or_columns(a.get(), b.get()) : and_columns(a.get(), b.get()));
}

// Every leaf of a result holds at most BLOCK_LANES lanes.
void expect_blocks_fit(const Cell* column) {
  // A result that is not a directory is its own single leaf.
  if (column->encoding != Encoding::Directory) {
    EXPECT_LE(column->lanes, BLOCK_LANES);
    return;
  }
  // Looks one level down, at the direct children of the directory.
  for (const Cell* child : directory_children(column)) EXPECT_LE(child->lanes, BLOCK_LANES);
}

// Runs each style set with each cut set through And, Or, both broadcast directions and Not. The
// seed is fixed, so a failure comes back with the same columns, and the name in the message tells
// which pair of sets it was.
TEST(BoolLogic, EveryBlockMixMatchesTheReference) {
  std::mt19937_64 rng(52);
  const std::vector<std::vector<size_t>> cut_sets = {{}, {10, 10, 300}, {1000, 1048}, {7, 2048, 300}};
  const std::vector<std::vector<int>> style_sets = {{0}, {1}, {0, 1}, {0, 1, 2, 3, 4}, {2, 3}};
  for (const auto& styles : style_sets) {
    for (size_t c = 0; c < cut_sets.size(); ++c) {
      // The set without cuts gets 700 rows and stays one block, while 2600 rows need several.
      const size_t n = c == 0 ? 700 : 2600;
      Rows<bool> ra, rb;
      const CellRef a = bool_blocks_column(rng, n, cut_sets[c], styles, ra);
      // The right side takes the next cut set, so block boundaries of the two sides fall on
      // different rows. For c = 3 the cuts {7, 2048, 300} meet a column cut only at BLOCK_LANES.
      const CellRef b = bool_blocks_column(rng, n, cut_sets[(c + 1) % cut_sets.size()], styles, rb);
      const std::string name = "styles " + std::to_string(styles.size()) + " cuts " + std::to_string(c);
      for (const uint8_t op : {BOOL_AND, BOOL_OR}) {
        const CellRef out = combined(op, a, b);
        EXPECT_EQ(bool_rows(out.get()), kleene_reference(op, ra, rb)) << name << " op " << int(op);
        expect_blocks_fit(out.get());
        // For either op one of the two values decides the result and the other leaves the rows as
        // they are; the third scalar is null and makes every row null.
        for (const std::optional<bool> scalar : {std::optional(true), std::optional(false), std::optional<bool>()}) {
          const CellRef one = scalar ? make_bool_constant(*scalar, 1) : make_null_constant(Kind::Bool, 1);
          const Rows<bool> rone{scalar};
          // Both operand orders are run, since the one-lane side may be the left or the right
          // argument.
          EXPECT_EQ(bool_rows(combined(op, one, a).get()), kleene_reference(op, rone, ra)) << name << " broadcast left";
          EXPECT_EQ(bool_rows(combined(op, a, one).get()), kleene_reference(op, ra, rone)) << name << " broadcast right";
        }
      }
      Rows<bool> negated;
      for (const auto& row : ra) negated.push_back(row ? std::optional<bool>(!*row) : std::nullopt);
      EXPECT_EQ(bool_rows(bool_column_ok(not_column(a.get())).get()), negated) << name << " not";
    }
  }
}

// Small four-lane columns with results written out by hand, which also pin the encoding where a
// constant decides the whole block.
TEST(BoolLogic, NullRuleAndShortcutTruthTable) {
  const CellRef t = make_bool_constant(true, 4);
  const CellRef f = make_bool_constant(false, 4);
  const CellRef null = make_null_constant(Kind::Bool, 4);
  const std::vector<uint8_t> lanes = {1, 0, 1, 1};
  const CellRef bits = encode_bool_block(lanes, std::nullopt);
  // Mixed lanes have to come out as BoolBits here, or the cases below would only combine constants
  // with constants.
  ASSERT_EQ(bits->encoding, Encoding::BoolBits);
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  // Bits 0, 1 and 3 are set, so lane 2 is null, although its lane byte in `lanes` is 1.
  mask[0] = 0b1011;
  const CellRef bits_nulls = encode_bool_block(lanes, BlockMask(std::span<const uint8_t>(mask)));
  const CellRef masked_true = encode_bool_block(std::vector<uint8_t>{1, 1, 1, 1}, BlockMask(std::span<const uint8_t>(mask)));
  ASSERT_EQ(masked_true->encoding, Encoding::Constant);
  const Rows<bool> nulls(4, std::nullopt);
  // Or with an all-true Constant over a column without nulls: one Constant, no lane touched.
  const CellRef all_true = combined(BOOL_OR, bits, t);
  EXPECT_EQ(all_true->encoding, Encoding::Constant);
  EXPECT_EQ(bool_rows(all_true.get()), Rows<bool>(4, true));
  // With nulls the null lanes stay null.
  EXPECT_EQ(bool_rows(combined(BOOL_OR, bits_nulls, t).get()), (Rows<bool>{true, true, std::nullopt, true}));
  // False absorbs And as true absorbs Or, so the result is again one Constant whatever the bits
  // hold.
  EXPECT_EQ(bool_rows(combined(BOOL_AND, f, bits).get()), Rows<bool>(4, false));
  EXPECT_EQ(combined(BOOL_AND, f, bits)->encoding, Encoding::Constant);
  // No three-valued logic: true Or null, false And null and true And null are null.
  EXPECT_EQ(bool_rows(combined(BOOL_OR, t, null).get()), nulls);
  EXPECT_EQ(bool_rows(combined(BOOL_AND, f, null).get()), nulls);
  EXPECT_EQ(bool_rows(combined(BOOL_AND, t, null).get()), nulls);
  EXPECT_EQ(bool_rows(bool_column_ok(not_column(null.get())).get()), nulls);
  // A masked Constant against the absorbing value keeps its nulls.
  EXPECT_EQ(bool_rows(combined(BOOL_OR, masked_true, t).get()), (Rows<bool>{true, true, std::nullopt, true}));
  // The value turns from true to false while the mask survives: lane 2 is still null.
  EXPECT_EQ(bool_rows(combined(BOOL_AND, masked_true, f).get()), (Rows<bool>{false, false, std::nullopt, false}));
  const CellRef negated = bool_column_ok(not_column(t.get()));
  EXPECT_EQ(negated->encoding, Encoding::Constant);
  EXPECT_EQ(bool_rows(negated.get()), Rows<bool>(4, false));
  // The 1 stored under the null in lane 2 must not come back as a valid false.
  EXPECT_EQ(bool_rows(bool_column_ok(not_column(bits_nulls.get())).get()), (Rows<bool>{false, true, std::nullopt, false}));

  const Block tb{BlockTag::BoolConstant, 1, 0, 0, 0, 8};
  const Block nb{BlockTag::Null, 0, 0, 0, 0, 8};
  // A constant block is classified by its value, here 1 for true, and an all-null block by
  // BLOCK_ALL_NULL.
  EXPECT_EQ(classify_bool_block(tb), 1);
  EXPECT_EQ(classify_bool_block(nb), BLOCK_ALL_NULL);
  // True does not decide And: the result depends on the other block's bits, so there is no
  // shortcut. That block holds the bare address of `bits`, which must stay alive during the call.
  EXPECT_FALSE(bool_block_shortcut(BOOL_AND, tb, Block{BlockTag::Cell, 0, reinterpret_cast<uintptr_t>(bits.get()), 0, 0, 4}, 4));
}

// Checks which error wins, what empty columns give, and that long results are still cut into
// blocks.
TEST(BoolLogic, LengthsBeforeKindsAndBroadcastOverManyBlocks) {
  const CellRef five = make_bool_constant(true, 5);
  const CellRef three = make_bool_constant(true, 3);
  const CellRef int_five = make_int_constant(1, 5);
  const CellRef int_three = make_int_constant(1, 3);
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Bool, Encoding::Plain, 0));
  EXPECT_EQ(or_columns(five.get(), three.get()).error(), KernelError::shape());
  EXPECT_EQ(and_columns(five.get(), int_five.get()).error(), KernelError::type());
  // Both the length and the kind are wrong here, and the shape error is the one reported.
  EXPECT_EQ(and_columns(five.get(), int_three.get()).error(), KernelError::shape());
  EXPECT_EQ(not_column(int_five.get()).error(), KernelError::type());
  EXPECT_EQ(bool_column_ok(or_columns(empty.get(), empty.get()))->lanes, 0u);
  // One lane against zero rows gives zero rows: the broadcast side takes the other's length even
  // when that is shorter.
  EXPECT_EQ(bool_column_ok(and_columns(make_bool_constant(true, 1).get(), empty.get()))->lanes, 0u);
  // A one-lane null against 5,000 rows: all null, in blocks of at most BLOCK_LANES.
  std::mt19937_64 rng(5);
  Rows<bool> rows;
  const CellRef long_column = bool_blocks_column(rng, 5000, {}, {0}, rows);
  const CellRef out = bool_column_ok(and_columns(make_null_constant(Kind::Bool, 1).get(), long_column.get()));
  EXPECT_EQ(bool_rows(out.get()), Rows<bool>(5000, std::nullopt));
  expect_blocks_fit(out.get());
  // The 2148 null rows do not fit in one block, so they may not be joined into a single leaf.
  const CellRef all_null = bool_column_ok(not_column(directory_of(Kind::Bool, {make_null_constant(Kind::Bool, 2048),
                                                                   make_null_constant(Kind::Bool, 100)}, true).get()));
  EXPECT_EQ(bool_rows(all_null.get()), Rows<bool>(2148, std::nullopt));
  expect_blocks_fit(all_null.get());
}

}  // namespace
}  // namespace tarvik
