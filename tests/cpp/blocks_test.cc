/*
 * Checks how a column's cell tree is cut into blocks of at most 2048 lanes and how those blocks
 * are then read. Helpers build small cell trees by hand, including malformed ones, and the tests
 * pass them to split_vector_blocks, the two classifiers, flatten_directory and
 * extract_global_dict_codes. Blocks name their cells by raw address, so the tests keep each
 * CellRef alive while they compare. Reference counts matter as well: the last tests check that
 * leaves and dictionaries are shared and that references are given back.
 */
#include "blocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "encode.h"
#include "error.h"
#include "stop_message.h"

namespace tarvik {
namespace {

// Lane i holds the value i, at eight bytes a lane. Nothing limits the count to one block, so
// plain_int(2049) gives the oversized leaf that the failure cases need.
CellRef plain_int(uint64_t lanes) {
  std::vector<int64_t> values(lanes);
  for (uint64_t i = 0; i < lanes; ++i) values[i] = static_cast<int64_t>(i);
  return CellRef::adopt(make_plain_cell(Kind::Int, {reinterpret_cast<const uint8_t*>(values.data()), 8 * lanes}, lanes));
}

// A Directory over the given children (the directory takes references of its own).
CellRef directory(Kind kind, std::vector<CellRef> children, uint64_t lanes) {
  // The vector arrives by value, so detach gives up the copies' references and the caller's
  // handles stay valid. The lane count is passed on without a check against the children, which
  // lets tests build directories whose totals disagree.
  std::vector<Cell*> raw;
  for (CellRef& child : children) raw.push_back(child.detach());
  return CellRef::adopt(make_directory(kind, raw, lanes, false));
}

// Sets just the first inline word, whose meaning depends on the kind: a Bool reads a truth value
// there.
CellRef constant_cell(Kind kind, uint64_t lanes, uint64_t inline_value) {
  CellRef cell = CellRef::adopt(alloc_cell(kind, Encoding::Constant, lanes));
  cell->inline_words[0] = inline_value;
  return cell;
}

// The fields of a Block that the shape tests compare, with the payload folded into one word so
// that whole lists can be compared with ==.
struct Piece {
  BlockTag tag;
  uint64_t row_offset;
  uint64_t lanes;
  uint64_t value;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces_of(const Cell* column) {
  BlockPieces blocks;
  blocks.push_back({});  // the list is cleared first
  split_vector_blocks(column, blocks);
  std::vector<Piece> out;
  for (const Block& block : blocks) {
    // A Bool constant carries its payload in a field of its own; the other tags use the common
    // value word.
    const uint64_t value = block.tag == BlockTag::BoolConstant ? block.bool_value : block.value;
    out.push_back({block.tag, block.row_offset, block.lanes, value});
  }
  return out;
}

// The address as a plain integer, the form in which a block's value word names a cell. It takes no
// reference.
uint64_t cell_word(const Cell* cell) { return reinterpret_cast<uintptr_t>(cell); }

TEST(SplitVectorBlocks, Shapes) {
  // Exactly one full block of lanes, the largest leaf that passes through uncut.
  CellRef plain = plain_int(2048);
  EXPECT_EQ(pieces_of(plain.get()), (std::vector<Piece>{{BlockTag::Cell, 0, 2048, cell_word(plain.get())}}));

  std::vector<CellRef> children = {plain_int(2048), plain_int(2048), plain_int(5)};
  std::vector<uint64_t> child_words;
  for (const CellRef& child : children) child_words.push_back(cell_word(child.get()));
  // Each child becomes one block, and its row offset is the sum of the lanes before it: 0, 2048,
  // then 4096, with 5 lanes left of the 4101.
  CellRef dir = directory(Kind::Int, children, 4101);
  EXPECT_EQ(pieces_of(dir.get()), (std::vector<Piece>{{BlockTag::Cell, 0, 2048, child_words[0]},
                                                      {BlockTag::Cell, 2048, 2048, child_words[1]},
                                                      {BlockTag::Cell, 4096, 5, child_words[2]}}));

  // 5000 lanes are cut into 2048 + 2048 + 904. Each piece repeats the value, with the negative
  // number stored as its two's complement word.
  CellRef ints = make_int_constant(-4, 5000);
  const uint64_t minus_four = static_cast<uint64_t>(int64_t{-4});
  EXPECT_EQ(pieces_of(ints.get()), (std::vector<Piece>{{BlockTag::IntConstant, 0, 2048, minus_four},
                                                       {BlockTag::IntConstant, 2048, 2048, minus_four},
                                                       {BlockTag::IntConstant, 4096, 904, minus_four}}));
  // A constant that fits a block stays one cell block.
  CellRef short_constant = make_int_constant(1, 100);
  EXPECT_EQ(pieces_of(short_constant.get()),
            (std::vector<Piece>{{BlockTag::Cell, 0, 100, cell_word(short_constant.get())}}));

  BlockPieces blocks;
  CellRef sequence = make_sequence_cell(10, 3, 5000);
  split_vector_blocks(sequence.get(), blocks);
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].tag, BlockTag::SequencePiece);
    EXPECT_EQ(blocks[i].step, 3);
  }
  // Each piece starts at the value its first row has in the whole sequence: 10 + 3 * 2048 = 6154
  // and 10 + 3 * 4096 = 12298.
  EXPECT_EQ(blocks[0].int_value(), 10);
  EXPECT_EQ(blocks[1].int_value(), 6154);
  EXPECT_EQ(blocks[2].int_value(), 12298);

  // Constant pieces by kind: a Bool's inline byte 2 reads as true; Str pieces name the column.
  CellRef bools = constant_cell(Kind::Bool, 3000, 2);
  EXPECT_EQ(pieces_of(bools.get()), (std::vector<Piece>{{BlockTag::BoolConstant, 0, 2048, 1},
                                                        {BlockTag::BoolConstant, 2048, 952, 1}}));
  // One lane past a full block, so the second piece has a single lane. Its value word holds the
  // bits of the double, not a converted integer.
  CellRef floats = make_float_constant(2049, 1.5);
  EXPECT_EQ(pieces_of(floats.get())[1], (Piece{BlockTag::FloatConstant, 2048, 1, std::bit_cast<uint64_t>(1.5)}));
  CellRef strs = constant_cell(Kind::Str, 4096, 0);
  EXPECT_EQ(pieces_of(strs.get())[1], (Piece{BlockTag::StrConstant, 2048, 2048, cell_word(strs.get())}));
}

TEST(SplitVectorBlocks, EmptyColumnsNeedNoValidEncoding) {
  CellRef empty = CellRef::adopt(alloc_cell(Kind::Float, Encoding::Plain, 0));
  // No encoder writes this value. The split must return on zero lanes before it looks at the
  // encoding, or it would stop here.
  empty->encoding = static_cast<Encoding>(99);
  EXPECT_TRUE(pieces_of(empty.get()).empty());
  empty->encoding = Encoding::Plain;  // so that the release reads a valid header
}

TEST(SplitVectorBlocks, BrokenShapesStop) {
  struct Case {
    const char* name;
    std::function<CellRef()> make;
    std::string message;
  };
  // The lane totals of the two bad-child cases agree with their directories (3 + 0 = 3 and 2049 =
  // 2049), so the child's size alone is at fault. The table case has no children for its one lane,
  // yet expects the message about the kind, which shows that the kind is checked before the total.
  const std::string child_assertion = "assertion failed: !c.is_empty() && c.len() <= BLOCK_LANES";
  const Case cases[] = {
      {"empty child", [] { return directory(Kind::Int, {plain_int(3), plain_int(0)}, 3); }, child_assertion},
      {"oversized child", [] { return directory(Kind::Int, {plain_int(2049)}, 2049); }, child_assertion},
      {"no children", [] { return directory(Kind::Int, {}, 5); },
       "assertion failed: `(left == right)`\n  left: `0`,\n right: `5`"},
      {"children short of the lanes", [] { return directory(Kind::Int, {plain_int(4)}, 6); },
       "assertion failed: `(left == right)`\n  left: `4`,\n right: `6`"},
      {"table", [] { return directory(Kind::Table, {}, 1); }, "assertion failed: k.kind() != Kind::Table"},
      {"long constant with nulls",
       [] {
         // 3000 lanes are too many for one block, so this constant would have to be cut into
         // pieces. The flag is set by hand, with no mask behind it, because the flag alone must
         // stop the split.
         CellRef cell = make_int_constant(1, 3000);
         cell->attrs |= HAS_NULLS;
         return cell;
       },
       "assertion failed: k.cell().attrs & attrs::HAS_NULLS == 0"},
      {"long leaf", [] { return plain_int(2049); },
       "internal error: entered unreachable code: vector-level cells are Constant, Sequence, or Directory"},
  };
  for (const Case& c : cases) {
    // Built outside the stop_message call, so a message can come only from the split and not from
    // making the broken column.
    CellRef column = c.make();
    BlockPieces blocks;
    EXPECT_EQ(stop_message([&] { split_vector_blocks(column.get(), blocks); }), c.message) << c.name;
  }
}

TEST(ClassifyBlocks, IntAndFloat) {
  std::vector<uint8_t> no_valid(MASK_BYTES, 0);
  std::vector<uint8_t> one_valid(MASK_BYTES, 0);
  // Bit 2, so lane 2 of the five is valid. One valid lane is enough to turn an AllNull result into
  // Decode, even though the values are all the same.
  one_valid[0] = 0x04;
  CellRef masked_null = encode_int_constant(std::vector<int64_t>(5, 3), std::span<const uint8_t>(no_valid));
  CellRef masked_some = encode_int_constant(std::vector<int64_t>(5, 3), std::span<const uint8_t>(one_valid));
  CellRef int_constant = make_int_constant(-9, 7);
  CellRef float_constant = make_float_constant(7, 2.5);
  CellRef float_masked = encode_float_constant(std::vector<double>(5, 1.0), std::span<const uint8_t>(no_valid));
  CellRef plain = plain_int(4);
  CellRef str = constant_cell(Kind::Str, 3000, 0);

  // The block holds just the cell's address, so the cells above must outlive the case table.
  auto cell_block = [](const CellRef& cell) {
    return Block{BlockTag::Cell, 0, cell_word(cell.get()), 0, 0, cell->lanes};
  };
  auto value_block = [](BlockTag tag, uint64_t value) { return Block{tag, 1, value, 1, 0, 10}; };
  using I = BlockClass<int64_t>;
  using F = BlockClass<double>;
  struct Case {
    const char* name;
    Block block;
    I as_int;
    F as_float;
  };
  // An integer constant is converted for the float classifier (-5 becomes -5.0), but a
  // FloatConstant block gives the int classifier Decode. A constant Float cell behaves differently
  // there: its inline word comes back unconverted, so 2.5 yields the integer with the same bits.
  const Case cases[] = {
      {"null block", value_block(BlockTag::Null, 0), {BlockClassTag::AllNull, 0}, {BlockClassTag::AllNull, 0}},
      {"int constant block", value_block(BlockTag::IntConstant, static_cast<uint64_t>(int64_t{-5})),
       {BlockClassTag::Constant, -5}, {BlockClassTag::Constant, -5.0}},
      {"float constant block", value_block(BlockTag::FloatConstant, std::bit_cast<uint64_t>(0.25)),
       {BlockClassTag::Decode, 0}, {BlockClassTag::Constant, 0.25}},
      {"bool constant block", value_block(BlockTag::BoolConstant, 0), {BlockClassTag::Decode, 0},
       {BlockClassTag::Decode, 0}},
      {"str constant block", value_block(BlockTag::StrConstant, cell_word(str.get())), {BlockClassTag::Decode, 0},
       {BlockClassTag::Decode, 0}},
      {"sequence piece", value_block(BlockTag::SequencePiece, 0), {BlockClassTag::Decode, 0},
       {BlockClassTag::Decode, 0}},
      {"int constant cell", cell_block(int_constant), {BlockClassTag::Constant, -9}, {BlockClassTag::Constant, -9.0}},
      {"masked constant, no valid lane", cell_block(masked_null), {BlockClassTag::AllNull, 0},
       {BlockClassTag::AllNull, 0}},
      {"masked constant, a valid lane", cell_block(masked_some), {BlockClassTag::Decode, 0},
       {BlockClassTag::Decode, 0}},
      {"plain cell", cell_block(plain), {BlockClassTag::Decode, 0}, {BlockClassTag::Decode, 0}},
      {"float constant cell", cell_block(float_constant), {BlockClassTag::Constant,
       static_cast<int64_t>(std::bit_cast<uint64_t>(2.5))}, {BlockClassTag::Constant, 2.5}},
      {"masked float constant", cell_block(float_masked), {BlockClassTag::AllNull, 0}, {BlockClassTag::AllNull, 0}},
  };
  // Every block goes through both classifiers, whatever its kind, so the mismatched pairs are
  // pinned too.
  for (const Case& c : cases) {
    EXPECT_EQ(classify_int_block(c.block), c.as_int) << c.name;
    EXPECT_EQ(classify_float_block(c.block), c.as_float) << c.name;
  }
}

TEST(FlattenDirectory, OpensNestedDirectories) {
  CellRef a = plain_int(3), b = plain_int(4), c = plain_int(5);
  // Lane totals add up at each level: 4 + 5 = 9 here, then 3 + 9 = 12 in the outer directory. The
  // leaves must come out in row order, a before b and c, with no trace of the inner directory.
  CellRef inner = directory(Kind::Int, {b, c}, 9);
  CellRef outer = directory(Kind::Int, {a, inner}, 12);
  const BlockVector<CellRef> leaves = flatten_directory(outer.get());
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0].get(), a.get());
  EXPECT_EQ(leaves[1].get(), b.get());
  EXPECT_EQ(leaves[2].get(), c.get());
  EXPECT_EQ(a->refcount.load(), 3u);  // a, the directory's and the leaf list's

  // A column that is no directory counts as its own single leaf, so callers need no special case.
  const BlockVector<CellRef> single = flatten_directory(a.get());
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].get(), a.get());
}

// A GlobalDict block of little-endian codes at the given width, over `dictionary`.
CellRef global_dict_block(const CellRef& dictionary, uint8_t width, const std::vector<uint32_t>& codes,
                          std::optional<std::vector<uint8_t>> mask = std::nullopt) {
  std::vector<uint8_t> payload;
  for (uint32_t code : codes) {
    // Lowest byte first: at width 2 the code 256 becomes 0x00, 0x01. At width 1 its upper byte
    // would be dropped, so codes must fit the width given.
    for (uint8_t byte = 0; byte < width; ++byte) payload.push_back(static_cast<uint8_t>(code >> (8 * byte)));
  }
  BlockMask cell_mask;
  // The span points into the optional's own vector, which lives until this function returns.
  if (mask) cell_mask = std::span<const uint8_t>(*mask);
  CellRef cell = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::GlobalDict, codes.size(), payload, cell_mask));
  // Readers of the payload need the width to step through the codes, so it goes into the second
  // inline word.
  cell->inline_words[1] = width;
  // Detaching a fresh copy gives the cell a reference of its own and leaves the caller's handle
  // intact. A null dictionary is skipped, which makes the unattached case below.
  if (dictionary) set_inline_child(cell.get(), CellRef(dictionary).detach());
  return cell;
}

TEST(ExtractGlobalDictCodes, SharedDictionaryOnly) {
  // Read before the inner scope opens and compared after it closes, when every handle made in
  // between has been dropped.
  const int64_t live_before = live_cell_count();
  {
    CellRef dictionary = constant_cell(Kind::Str, 300, 0);
    CellRef other_dictionary = constant_cell(Kind::Str, 300, 0);
    std::vector<uint8_t> mask(MASK_BYTES, 0);
    mask[0] = 0x05;  // lanes 0 and 2 valid
    CellRef narrow = global_dict_block(dictionary, 1, {7, 0, 255}, mask);
    CellRef wide = global_dict_block(dictionary, 2, {256, 299});

    // The leaves store codes at different widths and just one has a mask. The result joins them
    // into 32-bit codes with one validity byte per lane: the null lane 1 keeps its stored code 0
    // and gets validity 0, and the lanes of the unmasked leaf get 1.
    CellRef column = directory(Kind::Str, {narrow, wide}, 5);
    std::optional<GlobalDictCodes> codes = extract_global_dict_codes(column.get());
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->codes, (BlockVector<uint32_t>{7, 0, 255, 256, 299}));
    EXPECT_EQ(codes->validity, (BlockVector<uint8_t>{1, 0, 1, 1, 1}));
    EXPECT_EQ(codes->dictionary.get(), dictionary.get());

    // A single GlobalDict cell is its own only leaf.
    std::optional<GlobalDictCodes> single = extract_global_dict_codes(wide.get());
    ASSERT_TRUE(single);
    EXPECT_EQ(single->codes, (BlockVector<uint32_t>{256, 299}));

    const CellRef none = CellRef();
    // Both dictionaries are built alike, so the refusal below shows that they are compared by
    // identity, not by content.
    CellRef foreign = global_dict_block(other_dictionary, 1, {1});
    CellRef unattached = global_dict_block(none, 1, {1});
    // Four reasons for no result: a leaf of another encoding, leaves with different dictionaries,
    // a leaf with no dictionary, and no leaf at all. The lane totals agree in each case, so they
    // are not the cause.
    EXPECT_FALSE(extract_global_dict_codes(directory(Kind::Str, {narrow, plain_int(2)}, 5).get()));
    EXPECT_FALSE(extract_global_dict_codes(directory(Kind::Str, {narrow, foreign}, 4).get()));
    EXPECT_FALSE(extract_global_dict_codes(directory(Kind::Str, {unattached}, 1).get()));
    EXPECT_FALSE(extract_global_dict_codes(directory(Kind::Str, {}, 0).get()));
  }
  EXPECT_EQ(live_cell_count(), live_before);  // every path gives its references back
}

}  // namespace
}  // namespace tarvik
