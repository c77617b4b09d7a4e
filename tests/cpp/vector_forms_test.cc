// Cells become vectors that keep their encodings, and every such vector reads, gathers and comes
// back as a column with the same rows as the flattened cell.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "encode_scalar.h"
#include "encoded_cells.h"
#include "pipeline/vector.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::Rows;

// Unwraps the result for the tests below and reports a failed conversion as a test failure.
Vector into_vector(const Cell* cell) {
  Result<Vector> vector = leaf_into_vector(cell);
  EXPECT_TRUE(static_cast<bool>(vector));
  return std::move(*vector);
}

// The rows of a vector, as a column, equal the rows of `cell`; a gather by repeated and descending
// indices equals the flattened cell indexed row by row.
void expect_vector_round_trip(const Cell* cell, const std::string& name) {
  // The cell needs at least one lane, because index 0 is gathered whatever the lane count.
  const Vector vector = into_vector(cell);
  ASSERT_EQ(lane_count(vector), cell->lanes) << name;
  const CellRef back = vector_into_column(vector);
  testing::expect_same_rows(cell, back.get(), name);

  std::vector<uint32_t> indices;
  // Testing before the decrement lets the unsigned counter stop at 0 without wrapping. A cell of 5
  // lanes gives 4, 3, 2, 1, 0, then 0, 0 and 3 from the lines below, so the gather sees
  // descending, repeated and jumping indices.
  for (uint64_t i = cell->lanes; i-- > 0;) indices.push_back(static_cast<uint32_t>(i));
  indices.push_back(0);
  indices.push_back(0);
  // Index 3 exists only from four lanes up, and an index past the end would stop the gather.
  if (cell->lanes > 3) indices.push_back(3);
  // The reference function takes 64-bit indices while the gather takes 32-bit ones; both lists
  // hold the same numbers.
  std::vector<uint64_t> wide(indices.begin(), indices.end());
  const CellRef gathered = vector_into_column(gather_rows_into_vector(vector, indices));
  ASSERT_EQ(gathered->lanes, indices.size()) << name;
  // The expected rows come from flattening the cell first and indexing afterwards, so no gather
  // code takes part in them. The default branch serves the kinds stored as integers, Date among
  // them.
  switch (cell->kind) {
    case Kind::Str:
      testing::expect_same_flat(testing::take_reference(flatten_vector_strs(cell), wide),
                                flatten_vector_strs(gathered.get()), name + " gathered");
      break;
    case Kind::Float:
      testing::expect_same_flat(testing::take_reference(flatten_vector_floats(cell), wide),
                                flatten_vector_floats(gathered.get()), name + " gathered");
      break;
    case Kind::Bool:
      testing::expect_same_flat(testing::take_reference(flatten_vector_bools(cell), wide),
                                flatten_vector_bools(gathered.get()), name + " gathered");
      break;
    default:
      testing::expect_same_flat(testing::take_reference(flatten_vector_ints(cell), wide),
                                flatten_vector_ints(gathered.get()), name + " gathered");
  }
}

// Counts nulls after flattening, so the answer does not depend on whether they came from a mask, a
// constant or a dictionary.
uint64_t null_count_of(const Cell* cell) {
  // Generic because the flat types of the four branches differ; it relies on their shared validity
  // bytes, where 0 means null.
  const auto count = [](const auto& flat) {
    return static_cast<uint64_t>(std::count(flat.validity.begin(), flat.validity.end(), uint8_t{0}));
  };
  switch (cell->kind) {
    case Kind::Str: return count(flatten_vector_strs(cell));
    case Kind::Float: return count(flatten_vector_floats(cell));
    case Kind::Bool: return count(flatten_vector_bools(cell));
    default: return count(flatten_vector_ints(cell));
  }
}

Rows<int64_t> int_rows_from(uint64_t n, bool nulls, int64_t (*value)(uint64_t)) {
  Rows<int64_t> rows;
  // With nulls on, rows 2, 7, 12 and so on are null, which makes 60 of 300. The value function is
  // a plain pointer, so the lambdas passed in must not capture.
  for (uint64_t i = 0; i < n; ++i) rows.push_back(nulls && i % 5 == 2 ? std::nullopt : std::optional(value(i)));
  return rows;
}

// Each row of the table pairs an encoding with a value pattern suited to it. The fixture is
// checked for existence before use, since an encoder may turn down rows that do not suit it.
TEST(VectorForms, IntegerEncodingsKeepTheirFormAndRows) {
  struct Case {
    Fixture fixture;
    bool nulls;
    LaneForm form;
    int64_t (*value)(uint64_t);
  };
  // Stays within 1000 to 1199, a narrow range that suits offsets from a base.
  const auto small = [](uint64_t i) { return static_cast<int64_t>(1000 + (i * 7) % 200); };
  // Squares rise steadily, with steps of 2i + 1, so neighbours are close while the whole range is
  // wide.
  const auto climbing = [](uint64_t i) { return static_cast<int64_t>(i * i + 3); };
  // The division is done unsigned and 2 is taken off after the cast, so 300 rows give eight runs
  // with values from -2 to 5.
  const auto runs = [](uint64_t i) { return static_cast<int64_t>(i / 40) - 2; };
  // Nine distinct values lying far apart, which favours a dictionary over narrow offsets.
  const auto coded = [](uint64_t i) { return static_cast<int64_t>((i % 9) * 1000003); };
  const auto same = [](uint64_t) { return int64_t{42}; };
  // The subtraction wraps in unsigned arithmetic and the cast brings back the negative number: row
  // 2 gives 5 - 6, read as -1.
  const auto line = [](uint64_t i) { return static_cast<int64_t>(5 - 3 * i); };
  // Most forms match with and without nulls, but a constant with nulls cannot stay one value for
  // the whole vector and is expected as Int lanes.
  const Case cases[] = {
      {Fixture::Plain, false, LaneForm::Int, small},      {Fixture::Plain, true, LaneForm::Int, small},
      {Fixture::For, false, LaneForm::For, small},        {Fixture::For, true, LaneForm::For, small},
      {Fixture::Delta, false, LaneForm::Delta, climbing}, {Fixture::Rle, false, LaneForm::Rle, runs},
      {Fixture::Rle, true, LaneForm::Rle, runs},          {Fixture::Dict, false, LaneForm::DictInt, coded},
      {Fixture::Dict, true, LaneForm::DictInt, coded},    {Fixture::Constant, false, LaneForm::Const, same},
      {Fixture::Constant, true, LaneForm::Int, same},     {Fixture::Sequence, false, LaneForm::Seq, line},
  };
  // Date shares the integer lanes, so the same forms are expected and the kind has to travel
  // beside them.
  for (const Kind kind : {Kind::Int, Kind::Date}) {
    for (const Case& c : cases) {
      const std::string name = std::string(testing::fixture_name(c.fixture)) + (c.nulls ? " with nulls" : "") +
                               (kind == Kind::Date ? " Date" : "");
      const CellRef cell = testing::int_fixture(c.fixture, int_rows_from(300, c.nulls, c.value), {}, kind);
      ASSERT_TRUE(cell) << name;
      const Vector vector = into_vector(cell.get());
      EXPECT_EQ(vector.form(), c.form) << name;
      EXPECT_EQ(vector.kind, kind) << name;
      expect_vector_round_trip(cell.get(), name);
    }
  }
}

TEST(VectorForms, ForWidthsPickTheNarrowestLanes) {
  struct Case {
    uint32_t width;
    LaneForm form;
    int narrow_tag;  // 0: 8-bit, 1: 16-bit, 2: 32-bit
  };
  // Widths sit on both sides of the lane sizes: 8 bits still fit a byte, 9 need 16 bits, 32 is the
  // last that stays narrow, and 33 gives up the form for plain Int.
  for (const Case c : {Case{0, LaneForm::For, 0}, Case{8, LaneForm::For, 0}, Case{9, LaneForm::For, 1},
                       Case{32, LaneForm::For, 2}, Case{33, LaneForm::Int, -1}}) {
    std::vector<uint64_t> offsets;
    const uint64_t top = c.width == 0 ? 0 : (uint64_t{1} << c.width) - 1;
    // Every third offset is the largest the width can hold, so a lane type that is too small would
    // cut it off. For width 9 that is 511, which does not fit in a byte.
    for (uint64_t i = 0; i < 40; ++i) offsets.push_back(i % 3 == 0 ? top : i % (top + 1));
    const CellRef cell = testing::make_for(-77, c.width, offsets);
    const Vector vector = into_vector(cell.get());
    ASSERT_EQ(vector.form(), c.form) << c.width;
    // Width 33 has Int lanes and no offsets to look at; asking the variant for ForLanes there
    // would throw.
    if (c.narrow_tag >= 0) {
      EXPECT_EQ(std::get<ForLanes>(vector.lanes).offsets.tag(), c.narrow_tag) << c.width;
    }
    expect_vector_round_trip(cell.get(), "For width " + std::to_string(c.width));
  }
}

TEST(VectorForms, DeltaCheckpointsEverySixteenLanes) {
  std::vector<uint64_t> deltas;
  // Sixteen deltas follow a first value and so make 17 lanes, one past the checkpoint interval.
  // The second checkpoint then covers lane 16 alone.
  for (uint64_t i = 0; i < 16; ++i) deltas.push_back(i % 4);
  const CellRef cell = testing::make_delta(100, -2, 2, deltas);
  const Vector vector = into_vector(cell.get());
  ASSERT_EQ(vector.form(), LaneForm::Delta);
  const auto& delta = std::get<DeltaLanes>(vector.lanes);
  const FlatInts flat = flatten_vector_ints(cell.get());
  ASSERT_EQ(delta.checkpoints.size(), 2u);
  EXPECT_EQ(delta.checkpoints[0], 100);
  // A checkpoint holds the decoded value of its lane, so reading can start there and need not sum
  // from lane 0.
  EXPECT_EQ(delta.checkpoints[1], flat.values[16]);
  // Repeated and unordered indices (as a join probe gives them) read every lane they name.
  const std::vector<uint32_t> indices = {16, 16, 3, 0, 3, 15, 1};
  const Vector gathered = gather_rows_into_vector(vector, indices);
  for (size_t k = 0; k < indices.size(); ++k) EXPECT_EQ(read_int_lane(gathered, k), flat.values[indices[k]]) << k;
  expect_vector_round_trip(cell.get(), "Delta of 17 lanes");
}

TEST(VectorForms, BoolAndFloatForms) {
  std::vector<uint8_t> bits;
  std::vector<double> numbers;
  for (int i = 0; i < 100; ++i) {
    bits.push_back(i % 3 == 0);
    // Quarters are exact in binary, so the rows can be compared without a tolerance.
    numbers.push_back(i * 0.25 - 3);
  }
  std::vector<uint8_t> mask(MASK_BYTES, 0xff);
  // Bits 1, 3, 4 and 6 are set and the other four are clear, so lanes 8 to 15 mix valid and null
  // while the other lanes stay valid.
  mask[1] = 0x5a;
  struct Case {
    CellRef cell;
    LaneForm form;
  };
  // Unlike the flat fill results, bits stay packed here, with a mask or without. The float
  // constant is negative zero, whose sign a careless comparison or conversion would lose.
  const Case cases[] = {
      {encode_bool_bits(bits, std::nullopt), LaneForm::BoolBits},
      {encode_bool_bits(bits, std::span<const uint8_t>(mask)), LaneForm::BoolBits},
      {make_bool_constant(true, 50), LaneForm::Const},
      {encode_float_plain(numbers, std::nullopt), LaneForm::Float},
      {encode_float_plain(numbers, std::span<const uint8_t>(mask)), LaneForm::Float},
      {make_float_constant(30, -0.0), LaneForm::Const},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(kind_name(c.cell->kind)) + " " + std::string(encoding_name(c.cell->encoding));
    EXPECT_EQ(into_vector(c.cell.get()).form(), c.form) << name;
    expect_vector_round_trip(c.cell.get(), name);
  }
}

TEST(VectorForms, StringEncodingsKeepTheirFormAndRows) {
  Rows<std::string> rows;
  for (int i = 0; i < 300; ++i) {
    // Thirteen short texts, k0 to k12, repeat over the rows, with a null wherever i % 7 is 4.
    rows.push_back(i % 7 == 4 ? std::nullopt : std::optional("k" + std::to_string(i % 13)));
  }
  Rows<std::string> valid_rows;
  // Nulls are replaced by k0, a text that is already in the dictionary, so the valid rows need no
  // further entry.
  for (const auto& row : rows) valid_rows.push_back(row ? row : std::optional<std::string>("k0"));
  std::vector<std::optional<std::string>> entries;
  for (int i = 0; i < 13; ++i) entries.push_back("k" + std::to_string(i));
  // Covers all thirteen texts, as the GlobalDict fixture needs a code for each row that is not
  // null.
  const CellRef dictionary = testing::str_column(entries);
  struct Case {
    Fixture fixture;
    LaneForm form;
  };
  for (const bool nulls : {false, true}) {
    for (const Case c : {Case{Fixture::Views, LaneForm::Views}, Case{Fixture::Sym8, LaneForm::Sym8},
                         Case{Fixture::Sym8For, LaneForm::Sym8}, Case{Fixture::StrDict, LaneForm::DictStr},
                         Case{Fixture::GlobalDict, LaneForm::DictStr}}) {
      const std::string name = std::string(testing::fixture_name(c.fixture)) + (nulls ? " with nulls" : "");
      const CellRef cell = testing::str_fixture(c.fixture, nulls ? rows : valid_rows, {}, dictionary);
      ASSERT_TRUE(cell) << name;
      const Vector vector = into_vector(cell.get());
      EXPECT_EQ(vector.form(), c.form) << name;
      expect_vector_round_trip(cell.get(), name);
      const CellRef back = vector_into_column(vector);
      // The way back must keep the codes over the shared dictionary instead of writing the texts
      // out.
      if (c.fixture == Fixture::GlobalDict) EXPECT_EQ(back->encoding, Encoding::GlobalDict) << name;
      // An unchanged Sym8 vector gives back the very cell it was read from, so addresses are
      // compared. The test of kernel-made nulls below checks when this shortcut must not be taken.
      if (c.fixture == Fixture::Sym8) EXPECT_EQ(back.get(), cell.get()) << name;
    }
  }
  // The text has 15 bytes, more than fits inline in a view, so the constant has to keep its bytes
  // reachable.
  const CellRef constant = testing::str_fixture(Fixture::StrConstant, Rows<std::string>(40, "same text, long"), {});
  EXPECT_EQ(into_vector(constant.get()).form(), LaneForm::Const);
  expect_vector_round_trip(constant.get(), "Str Constant");
}

TEST(VectorForms, DictionaryCodeWidths) {
  // Codes for 256 entries run from 0 to 255 and fit a byte; the 257th entry needs code 256 and
  // with it a wider type.
  for (const int entries : {256, 257}) {
    std::vector<std::string> texts;
    for (int i = 0; i < entries; ++i) texts.push_back("entry number " + std::to_string(i));
    // These views point into the strings above, so that vector must be full before the first view
    // is taken: growing it later would move the strings.
    std::vector<std::string_view> lanes;
    for (int i = 0; i < 600; ++i) lanes.push_back(texts[(i * 31) % entries]);
    // Names each entry once more, so the dictionary has exactly the wanted size whatever the
    // stride above reached.
    for (int i = 0; i < entries; ++i) lanes.push_back(texts[i]);
    // Caps the rows at one block, the most a single leaf cell takes. The larger case has 600 + 257
    // = 857 lanes.
    lanes.resize(std::min<size_t>(lanes.size(), BLOCK_LANES));
    const CellRef cell = encode_str_dict_hashed(lanes, std::nullopt);
    ASSERT_TRUE(cell) << entries;
    ASSERT_EQ(inline_child(cell.get())->lanes, static_cast<uint64_t>(entries));
    EXPECT_EQ(into_vector(cell.get()).form(), LaneForm::DictStr);
    expect_vector_round_trip(cell.get(), "Dict of " + std::to_string(entries));
  }
  std::vector<std::optional<std::string>> entries;
  for (int i = 0; i < 70000; ++i) entries.push_back("e" + std::to_string(i));
  const CellRef big = testing::str_column(entries);
  // One size for each code width: 200 entries fit 8-bit codes, 300 need 16 bits and 70000 need 32.
  for (const uint64_t size : {uint64_t{200}, uint64_t{300}, uint64_t{70000}}) {
    std::vector<uint32_t> codes;
    // The largest code for 70000 entries is 49 * 977 = 47873, which would fit in 16 bits. The
    // width must therefore follow the size of the dictionary and not the codes in use.
    for (uint32_t i = 0; i < 50; ++i) codes.push_back(static_cast<uint32_t>((i * 977) % size));
    // The smaller dictionaries are prefixes of the same list, so entries[codes[i]] is the right
    // text for each size.
    CellRef dictionary = size == 70000 ? big : testing::str_column({entries.begin(), entries.begin() + size});
    const CellRef cell = testing::global_dict_over(dictionary, codes);
    // The cell keeps its code width in the low byte of this inline word.
    EXPECT_EQ(static_cast<uint8_t>(cell->inline_words[1]), global_dict_code_width_for(size));
    const Vector vector = into_vector(cell.get());
    char buffer[8];
    for (uint32_t i = 0; i < codes.size(); ++i) EXPECT_EQ(read_str_lane(vector, i, buffer), *entries[codes[i]]) << size;
    expect_vector_round_trip(cell.get(), "GlobalDict of " + std::to_string(size));
  }
}

TEST(VectorForms, ViewsCacheKeepsEightDictionaries) {
  std::vector<CellRef> dictionaries;
  std::vector<CellRef> cells;
  // Nine dictionaries are one more than the cache holds, and each has its own texts and its own
  // cell.
  for (int d = 0; d < 9; ++d) {
    dictionaries.push_back(testing::str_column({"a" + std::to_string(d), "b" + std::to_string(d)}));
    cells.push_back(testing::global_dict_over(dictionaries.back(), {1, 0, 1}));
  }
  const auto builds_for = [&](int count, int rounds) {
    // The counter runs for the whole process, so the difference is taken to leave out builds made
    // by other tests.
    const uint64_t before = dictionary_views_builds();
    for (int round = 0; round < rounds; ++round) {
      for (int d = 0; d < count; ++d) into_vector(cells[d].get());
    }
    return dictionary_views_builds() - before;
  };
  // Eight fresh dictionaries in rotation are built once each; a ninth pushes the oldest out.
  EXPECT_EQ(builds_for(8, 3), 8u);
  EXPECT_EQ(builds_for(9, 1), 1u);
  // Dictionary 0 was the oldest when the ninth came in, so converting it once more has to build
  // its views again. The order of these three checks matters, as each starts from the cache the
  // last one left.
  EXPECT_EQ(builds_for(1, 1), 1u);
  // Entries keep their dictionaries alive after the caller lets go.
  const Vector vector = into_vector(cells[8].get());
  char buffer[8];
  // The first code of the cell is 1, which names the second entry, "b8".
  EXPECT_EQ(read_str_lane(vector, 0, buffer), "b8");
}

TEST(VectorForms, KernelMadeNullsSurviveTheWayBack) {
  // A kernel that nulls lanes of a vector referring to a cell must not get the cell back unchanged.
  const CellRef bools = encode_bool_bits(std::vector<uint8_t>{1, 0, 1, 1, 0}, std::nullopt);
  const CellRef ints = testing::int_fixture(Fixture::Dict, int_rows_from(5, false, [](uint64_t i) {
                                              return static_cast<int64_t>(i % 2) * 9;
                                            }),
                                            {});
  const CellRef words = testing::str_fixture(Fixture::Sym8, Rows<std::string>{"a", "b", "c", "d", "e"}, {});
  for (const CellRef& cell : {bools, ints, words}) {
    Vector vector = into_vector(cell.get());
    // Lanes 1 and 4 become null after the vector was read, while any reference to the source cell
    // still describes rows without nulls.
    vector.validity = BlockVector<uint8_t>{1, 0, 1, 1, 0};
    const CellRef back = vector_into_column(vector);
    // For Sym8 an untouched vector would return its own cell, so the new validity has to rule that
    // out; otherwise the two nulls would be lost.
    EXPECT_NE(back.get(), cell.get());
    EXPECT_EQ(null_count_of(back.get()), 2u) << encoding_name(cell->encoding);
  }
}

TEST(VectorForms, ShapesOfColumnsFromVectors) {
  // One row more than a block of 2048, so the column needs a directory with a second block of a
  // single lane.
  const CellRef wide = testing::int_fixture(Fixture::Plain, int_rows_from(2049, false, [](uint64_t i) {
                                              return static_cast<int64_t>(i * 3 % 11);
                                            }),
                                            {2048});
  const CellRef two = vector_into_column(into_vector(wide.get()));
  ASSERT_EQ(two->encoding, Encoding::Directory);
  EXPECT_EQ(directory_children(two.get()).size(), 2u);

  // Start 7 with step 0 means 5000 equal lanes. They split into 2048, 2048 and 904, and a step of
  // zero lets each block be stored as a constant.
  const CellRef flat = vector_into_column(Vector{SeqLanes{7, 0, 5000}, {}, Kind::Date});
  ASSERT_EQ(flat->encoding, Encoding::Directory);
  const auto blocks = directory_children(flat.get());
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2]->lanes, 904u);
  for (const Cell* block : blocks) {
    EXPECT_EQ(block->kind, Kind::Date);
    EXPECT_EQ(block->encoding, Encoding::Constant);
  }
  // Lanes with validity bytes that are all valid give a block without a mask.
  Vector valid{IntLanes{BlockVector<int64_t>{1, 2, 3}}, BlockVector<uint8_t>{1, 1, 1}, Kind::Int};
  // Tests the flag bit alone, since attrs may hold other flags.
  EXPECT_EQ(vector_into_column(valid)->attrs & HAS_NULLS, 0);
  const CellRef none = vector_into_column(null_const_vector(Kind::Float, 10));
  EXPECT_EQ(none->lanes, 10u);
  EXPECT_EQ(null_count_of(none.get()), 10u);
}

TEST(VectorForms, NarrowLanesComeBackPackedWithoutDecoding) {
  // 2048 For lanes and 1500 Delta lanes near the top of the range, read as Int and as Date.
  std::vector<uint64_t> offsets, deltas;
  // Offsets reach 599, which fits the 10 bits given to the cell below.
  for (uint64_t i = 0; i < 2048; ++i) offsets.push_back((i * 37) % 600);
  // A first value plus 1499 deltas makes 1500 lanes, and the deltas go up to 6, which fits 3 bits.
  for (uint64_t i = 0; i < 1499; ++i) deltas.push_back(i % 7);
  // Out of order, with lane 3 twice and 1499 as the last Delta lane; the list is also in range for
  // the 2048 lanes of the For cell.
  std::vector<uint32_t> picked = {1499, 3, 3, 0, 700, 1, 2};
  std::vector<uint32_t> everything(1500);
  // Picks the lanes in their own order. The rows do not change, yet Delta is still expected to
  // come back Plain, because having a selection is enough to leave the packed path.
  for (uint32_t i = 0; i < 1500; ++i) everything[i] = i;
  struct Case {
    const char* name;
    CellRef cell;
    bool nulls;                     // a kernel's validity: every fifth lane null
    // Null means no selection, which is different from an empty one that picks zero rows.
    std::vector<uint32_t>* selection;
    Encoding encoding;              // of the first block
  };
  const CellRef narrow = testing::make_for(-5000, 10, offsets);
  const CellRef steps = testing::make_delta(std::numeric_limits<int64_t>::max() - 2000, -3, 3, deltas);
  // For survives a selection, as its offsets do not depend on their neighbours, while Delta needs
  // the unbroken sequence. Nulls made by a kernel send both to Plain.
  const Case cases[] = {
      {"For", narrow, false, nullptr, Encoding::For},
      {"For selected", narrow, false, &picked, Encoding::For},
      {"For with nulls", narrow, true, nullptr, Encoding::Plain},
      {"For selected with nulls", narrow, true, &picked, Encoding::Plain},
      {"Delta", steps, false, nullptr, Encoding::Delta},
      {"Delta selected", steps, false, &picked, Encoding::Plain},
      {"Delta selected in order", steps, false, &everything, Encoding::Plain},
      {"Delta with nulls", steps, true, nullptr, Encoding::Plain},
  };
  for (const Kind kind : {Kind::Int, Kind::Date}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (kind == Kind::Date ? " Date" : "");
      Vector vector = into_vector(c.cell.get());
      // The cells are Int; changing the kind on the vector is enough to ask for a Date column, and
      // the expected encodings stay the same.
      vector.kind = kind;
      const FlatInts source = flatten_vector_ints(c.cell.get());
      if (c.nulls) {
        vector.validity = BlockVector<uint8_t>(source.values.size(), 1);
        for (size_t i = 2; i < source.values.size(); i += 5) (*vector.validity)[i] = 0;
      }
      std::optional<std::span<const uint32_t>> selection;
      if (c.selection != nullptr) selection = std::span<const uint32_t>(*c.selection);
      const CellRef back = vector_into_column(vector, selection);
      // A result longer than a block would be a directory, whose own encoding says nothing about
      // how the lanes were packed.
      const Cell* first = back->encoding == Encoding::Directory ? directory_children(back.get())[0] : back.get();
      EXPECT_EQ(first->encoding, c.encoding) << name;
      EXPECT_EQ(back->kind, kind) << name;
      const FlatInts got = flatten_vector_ints(back.get());
      const uint64_t rows = selection ? selection->size() : source.values.size();
      ASSERT_EQ(got.values.size(), rows) << name;
      for (uint64_t row = 0; row < rows; ++row) {
        // Validity belongs to source lanes, not to output rows. With the picked list, row 6 reads
        // lane 2, which is null, although row 2 reads lane 3 and is valid.
        const uint64_t lane = selection ? (*selection)[row] : row;
        const bool valid = !vector.validity || (*vector.validity)[lane] != 0;
        ASSERT_EQ(got.validity[row] != 0, valid) << name << " row " << row;
        // Values are compared for valid rows only, since what lies under a null is not part of the
        // result.
        if (valid) ASSERT_EQ(got.values[row], source.values[lane]) << name << " row " << row;
      }
    }
  }
  // The cell has lanes 0 to 2047, so 2048 is the first index out of range.
  const std::vector<uint32_t> past = {0, 2048};
  EXPECT_NE(stop_message([&] { vector_into_column(into_vector(narrow.get()), std::span<const uint32_t>(past)); })
                .find("index out of bounds"),
            std::string::npos);
}

TEST(VectorForms, GatherKeepsOrFlattensEachForm) {
  // Lanes are 10 + 3i, so indices 0, 2 and 5 give 10, 16 and 25. Picked lanes need not be evenly
  // spaced, hence the flat Int form.
  const Vector seq = gather_rows_into_vector(Vector{SeqLanes{10, 3, 9}, {}, Kind::Int}, std::vector<uint32_t>{0, 2, 5});
  ASSERT_EQ(seq.form(), LaneForm::Int);
  EXPECT_EQ(std::vector<int64_t>(std::get<IntLanes>(seq.lanes).values.begin(), std::get<IntLanes>(seq.lanes).values.end()),
            (std::vector<int64_t>{10, 16, 25}));

  // Pairs are value and run length, giving the lanes 5 5 5 5 5 8, where the first two runs hold
  // the same value.
  const CellRef runs = testing::make_rle({{5, 2}, {5, 3}, {8, 1}});
  const Vector rle = gather_rows_into_vector(into_vector(runs.get()), std::vector<uint32_t>{1, 2, 5, 0});
  ASSERT_EQ(rle.form(), LaneForm::Rle);
  const auto& formed = std::get<RleLanes>(rle.lanes);
  // The picks read 5, 5, 8, 5. The first two come from different source runs but are merged since
  // their values match, while the last 5 starts a new run after the 8.
  EXPECT_EQ(std::vector<int64_t>(formed.values.begin(), formed.values.end()), (std::vector<int64_t>{5, 8, 5}));
  // Ends count lanes up to and including the run, so lengths 2, 1 and 1 become 2, 3 and 4.
  EXPECT_EQ(std::vector<uint32_t>(formed.ends.begin(), formed.ends.end()), (std::vector<uint32_t>{2, 3, 4}));

  const CellRef offsets = testing::make_for(100, 9, {1, 500, 3});
  const Vector kept = gather_rows_into_vector(into_vector(offsets.get()), std::vector<uint32_t>{1, 1});
  ASSERT_EQ(kept.form(), LaneForm::For);
  // The offsets stay 16 bits wide as in the source; lane 1 then reads as 100 + 500 = 600.
  EXPECT_EQ(std::get<ForLanes>(kept.lanes).offsets.tag(), 1);
  EXPECT_EQ(read_int_lane(kept, 1), 600);

  // Zero rows give an empty vector of the flat family and no validity.
  std::vector<uint8_t> bits{1, 0, 1};
  const CellRef bools = encode_bool_bits(bits, std::nullopt);
  const std::vector<uint32_t> none;
  // With no rows there is nothing to keep packed: BoolBits gives Bool lanes and a Date sequence
  // gives Int lanes.
  EXPECT_EQ(gather_rows_into_vector(into_vector(bools.get()), none).form(), LaneForm::Bool);
  EXPECT_EQ(gather_rows_into_vector(Vector{SeqLanes{1, 1, 4}, {}, Kind::Date}, none).form(), LaneForm::Int);
  Vector nullable{IntLanes{BlockVector<int64_t>{1, 2, 3}}, BlockVector<uint8_t>{1, 0, 1}, Kind::Int};
  // The source has a null in lane 1, but lanes 2 and 0 are both valid, so the gathered vector
  // carries no validity bytes.
  EXPECT_FALSE(gather_rows_into_vector(nullable, std::vector<uint32_t>{2, 0}).validity);
}

TEST(VectorForms, SparseTakesMatchTheDecodedGather) {
  // 255 of 2048 rows go through the take kernel on the encoded cell, 256 through the whole vector.
  const CellRef cell = testing::int_fixture(Fixture::For, int_rows_from(2048, true, [](uint64_t i) {
                                              return static_cast<int64_t>(i % 300);
                                            }),
                                            {});
  // An eighth of 2048 is 256, so these two sizes lie on either side of the switch and must agree
  // with the same reference.
  for (const size_t n : {size_t{255}, size_t{256}}) {
    std::vector<uint32_t> indices;
    // The stride is odd and so shares no factor with 2048, which makes the indices distinct; they
    // begin 0, 1775 and are not sorted.
    for (size_t k = 0; k < n; ++k) indices.push_back(static_cast<uint32_t>((k * 7919) % 2048));
    Result<Vector> taken = take_rows_into_vector(cell.get(), indices);
    ASSERT_TRUE(static_cast<bool>(taken));
    // The reference decodes the whole cell and then gathers, which for 255 indices is a different
    // path from the one being tested.
    const Vector decoded = gather_rows_into_vector(into_vector(cell.get()), indices);
    testing::expect_same_rows(vector_into_column(decoded).get(), vector_into_column(*taken).get(),
                              std::to_string(n) + " indices");
  }
}

TEST(VectorForms, TableCellsNeverBecomeVectors) {
  // Allocated by hand and not held by a CellRef, so it has to be released at the end of the test.
  Cell* table = alloc_cell(Kind::Table, Encoding::Plain, 0);
  // The stop is caught and returned as text, which lets the test go on to release the cell. The
  // cast discards a result that is not expected to be produced.
  EXPECT_EQ(stop_message([&] { static_cast<void>(leaf_into_vector(table)); }),
            "internal error: entered unreachable code: table columns never flow through pipelines");
  release_cell(table);
}

}  // namespace
}  // namespace tarvik
