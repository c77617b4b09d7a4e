// Filter by mask: every kind and encoding under every mask shape against the flattened rows, the
// answers that need no walk (Constant masks), the guards, and the block layout of the output.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "encode_scalar.h"
#include "encoded_cells.h"
#include "exec/prog.h"
#include "kernel_columns.h"
#include "kernels/align.h"
#include "kernels/filter.h"
#include "kernels/table.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::random_int_rows;
using testing::random_str_rows;
using testing::Rows;

// The naive reference: the rows whose mask lane is valid and true.
template <class Flat>
Flat kept_flat(const Flat& flat, const FlatBools& mask) {
  // The loop runs over the rows of flat and reads the mask at the same index, so the mask must
  // have at least as many lanes. The validity of a kept row is copied as it is: a null row under a
  // true lane stays in the result as a null. Rows {5, null, 7} under lanes {true, true, null} give
  // {5, null}.
  Flat out;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    if (mask.validity[row] == 0 || mask.values[row] == 0) continue;
    out.values.push_back(flat.values[row]);
    out.validity.push_back(flat.validity[row]);
  }
  return out;
}

// Compares the filter's result with kept_flat, which works on flattened copies and so knows
// nothing of encodings or block borders. A failed ASSERT leaves this helper but not the test, so a
// caller's loop goes on with its next pair; name tells which pair failed.
void expect_filtered(const Cell* column, const Cell* mask, const std::string& name) {
  KernelResult<CellRef> filtered = filter_column(column, mask);
  ASSERT_TRUE(filtered.ok()) << name;
  const Cell* got = filtered->get();
  ASSERT_EQ(got->kind, column->kind) << name;
  const FlatBools flat_mask = flatten_vector_bools(mask);
  // When the filter hands back the input cell itself, its blocks keep the lengths the caller gave
  // them, so the list stays empty and the layout check below has nothing to test.
  const BlockVector<uint64_t> lengths = got == column ? BlockVector<uint64_t>() : chunk_lengths(got);
  // The last block may be short and is exempt. The bound is written as block + 1 < size because
  // size - 1 would wrap to a huge number for the empty list.
  for (size_t block = 0; block + 1 < lengths.size(); ++block) ASSERT_EQ(lengths[block], BLOCK_LANES) << name;
  // The result was asserted to have the column's kind, so one switch picks the flattening for both
  // sides. Kinds without a case of their own, such as Date and Time, are read as ints.
  switch (column->kind) {
    case Kind::Str:
      return testing::expect_same_flat(kept_flat(flatten_vector_strs(column), flat_mask), flatten_vector_strs(got), name);
    case Kind::Float:
      return testing::expect_same_flat(kept_flat(flatten_vector_floats(column), flat_mask), flatten_vector_floats(got),
                                       name);
    case Kind::Bool:
      return testing::expect_same_flat(kept_flat(flatten_vector_bools(column), flat_mask), flatten_vector_bools(got),
                                       name);
    default:
      return testing::expect_same_flat(kept_flat(flatten_vector_ints(column), flat_mask), flatten_vector_ints(got), name);
  }
}

// A dictionary of 40 strings whose last entry is null.
CellRef str_dictionary_with_null() {
  // Rows 0 to 39 hold s0 to s39 and row 40 is the null, so a lane coded 40 is null through the
  // dictionary and not through a mask of its own.
  std::vector<std::optional<std::string>> entries;
  for (int entry = 0; entry < 40; ++entry) entries.push_back("s" + std::to_string(entry));
  entries.push_back(std::nullopt);
  return testing::str_column(entries);
}

// About one lane in null_in is null, and of the others about one in true_in is true; true_in must
// not be 0. With true_in 2 and null_in 5, roughly 20% of lanes are null and 40% true. The fixed
// seed gives the same lanes on each run, so two calls with equal arguments build equal masks.
CellRef random_bools(size_t n, uint64_t seed, uint64_t true_in, uint64_t null_in) {
  std::mt19937_64 random(seed);
  BoolBuilder builder = new_bool_builder();
  for (size_t row = 0; row < n; ++row) {
    // Zero means no nulls. The test for it comes first, since a remainder by zero is undefined.
    if (null_in != 0 && random() % null_in == 0) {
      builder.push_null();
    } else {
      builder.push(random() % true_in == 0);
    }
  }
  return std::move(builder).build();
}

// All true, but in BoolBits blocks rather than one Constant.
CellRef all_true_bits(size_t n) {
  // Blocks are full except the last: 5000 lanes become 2048, 2048 and 904. A single block is
  // returned bare, without a directory around it, so short masks exercise the plain cell path.
  std::vector<CellRef> blocks;
  for (size_t start = 0; start < n; start += BLOCK_LANES) {
    blocks.push_back(encode_bool_bits(std::vector<uint8_t>(std::min(BLOCK_LANES, n - start), 1), std::nullopt));
  }
  return blocks.size() == 1 ? blocks[0] : testing::directory_of(Kind::Bool, blocks);
}

// About one row in six is null. The values are multiples of 0.25 from 0 to 249.75, which doubles
// hold exactly, so the comparison needs no tolerance.
CellRef float_column(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  FloatBuilder builder = new_float_builder();
  for (size_t row = 0; row < n; ++row) random() % 6 == 0 ? builder.push_null() : builder.push(0.25 * static_cast<double>(random() % 1000));
  return std::move(builder).build();
}

// Builds one column per encoding or kind, paired with the name that a failure prints. At 5000 rows
// the cuts add up exactly and put block borders at 1000, 3048 and 3348, away from multiples of
// 2048, so kept rows from several input blocks have to be gathered into one output block.
std::vector<std::pair<std::string, CellRef>> sample_columns(size_t rows) {
  const std::vector<size_t> cuts = {1000, 2048, 300, 1652};
  std::vector<std::pair<std::string, CellRef>> columns;
  for (const Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Delta, Fixture::Rle, Fixture::Dict}) {
    // Delta and Rle fixtures get rows without nulls; the other int fixtures get some.
    const bool nulls = fixture != Fixture::Delta && fixture != Fixture::Rle;
    columns.emplace_back(std::string("Date ") + testing::fixture_name(fixture),
                         testing::int_fixture(fixture, random_int_rows(rows, 1, nulls, fixture == Fixture::Rle), cuts,
                                              Kind::Date));
  }
  for (const Fixture fixture : {Fixture::Views, Fixture::Sym8, Fixture::Sym8For, Fixture::StrDict}) {
    columns.emplace_back(std::string("Str ") + testing::fixture_name(fixture),
                         testing::str_fixture(fixture, random_str_rows(rows, 2, true), cuts));
  }
  columns.emplace_back("Str GlobalDict",
                       testing::str_fixture(Fixture::GlobalDict, random_str_rows(rows, 3, true), cuts, str_dictionary_with_null()));
  columns.emplace_back("Bool", random_bools(rows, 4, 2, 5));
  columns.emplace_back("Float", float_column(rows, 5));
  columns.emplace_back("Int Constant", make_int_constant(-3, rows));
  columns.emplace_back("Str Constant", make_constant_column(LitValue::of_str("a longer constant"), rows));
  CellRef sequence = make_sequence_cell(-7, 5, rows);
  // The sequence -7, -2, 3 and so on is relabelled as Time. detach gives up the reference so that
  // the raw cell can pass through set_cell_kind, and adopt takes it back, which leaves the count
  // as it was.
  columns.emplace_back("Time Sequence", CellRef::adopt(set_cell_kind(sequence.detach(), Kind::Time)));
  return columns;
}

// Crosses the sample columns with masks that differ in density, nulls and block borders. 5000 rows
// need three blocks, so the walk has to carry state over borders in the column, the mask and the
// output. The mask cut at 7, 2048 and 4048 shares no border with the columns cut at 1000, 3048 and
// 3348.
TEST(FilterColumn, EveryKindAndEncodingUnderEveryMaskShape) {
  const size_t rows = 5000;
  std::vector<std::pair<std::string, CellRef>> masks;
  masks.emplace_back("half with nulls", random_bools(rows, 7, 2, 6));
  masks.emplace_back("one in a hundred", random_bools(rows, 8, 100, 0));
  masks.emplace_back("all true", all_true_bits(rows));
  masks.emplace_back("cut unlike the column",
                     rechunk_column(random_bools(rows, 10, 3, 4).get(), std::vector<uint64_t>{7, 2041, 2000, 952}));
  // A middle block with no kept lane: that block of the column is never needed.
  BoolBuilder gaps = new_bool_builder();
  // Rows 2048 to 4095 are false and elsewhere one row in three is true, so the gap covers exactly
  // one full mask block while the column blocks overlap it unevenly.
  for (size_t row = 0; row < rows; ++row) gaps.push(row < 2048 || row >= 4096 ? row % 3 == 0 : false);
  masks.emplace_back("a block keeping nothing", std::move(gaps).build());
  for (const auto& [column_name, column] : sample_columns(rows)) {
    for (const auto& [mask_name, mask] : masks) expect_filtered(column.get(), mask.get(), column_name + " / " + mask_name);
  }
  // A Constant true mask with nulls keeps the valid lanes.
  std::vector<uint8_t> validity(MASK_BYTES, 0);
  // Marks lanes 0, 3, 6 up to 1497 as valid, which leaves 500 rows to keep out of 1500.
  for (uint64_t lane = 0; lane < 1500; lane += 3) set_valid(validity, lane);
  CellRef constant_mask = encode_bool_constant(std::vector<uint8_t>(1500, 1), std::span<const uint8_t>(validity));
  // Without this check the encoder could pick another encoding and the case would pass without
  // testing a Constant that carries a mask.
  ASSERT_EQ(constant_mask->encoding, Encoding::Constant);
  // The columns are rebuilt at 1500 rows because column and mask must have equal lengths, and a
  // validity mask covers one block of at most 2048 lanes.
  for (const auto& [column_name, column] : sample_columns(1500)) {
    expect_filtered(column.get(), constant_mask.get(), column_name + " / Constant true with nulls");
  }
}

// An all-true mask returns the input cell with one more reference, while an all-false or all-null
// mask returns an empty Plain cell of the column's kind.
TEST(FilterColumn, ConstantMasksNeedNoWalk) {
  const CellRef column = testing::int_fixture(Fixture::For, random_int_rows(3000, 1, true), {});
  // The count is read before the call. The result is still alive when it is read again, so a
  // shared cell shows exactly one more reference and a copy would show none.
  const uint32_t before = column->refcount.load();
  KernelResult<CellRef> all = filter_column(column.get(), make_bool_constant(true, 3000).get());
  EXPECT_EQ(all->get(), column.get());
  EXPECT_EQ(column->refcount.load(), before + 1);

  const CellRef all_null = make_null_constant(Kind::Bool, 2000);
  const CellRef short_column = testing::str_fixture(Fixture::Views, random_str_rows(2000, 2, false), {});
  const CellRef all_false = make_bool_constant(false, 2000);
  for (const Cell* mask : {all_false.get(), all_null.get()}) {
    KernelResult<CellRef> none = filter_column(short_column.get(), mask);
    EXPECT_EQ(none->get()->lanes, 0u);
    EXPECT_EQ(none->get()->encoding, Encoding::Plain);
    EXPECT_EQ(none->get()->kind, Kind::Str);
  }

  // Zero lanes: a new empty cell, not the input.
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Date, Encoding::Plain, 0));
  // With zero lanes the mask is trivially all true as well as all false; the expected answer is
  // the fresh empty cell, which still carries the Date kind.
  KernelResult<CellRef> filtered = filter_column(empty.get(), CellRef::adopt(alloc_cell(Kind::Bool, Encoding::Plain, 0)).get());
  EXPECT_NE(filtered->get(), empty.get());
  EXPECT_EQ(filtered->get()->kind, Kind::Date);
}

// The order of the guards shows when two of them fail at once: an Int mask of 11 lanes over a
// column of 10 is wrong in kind and in length, and the expected error is Type. Shape is reported
// once both kinds are acceptable.
TEST(FilterColumn, GuardsTestKindsBeforeLengths) {
  const CellRef ints = make_int_constant(1, 10);
  KernelResult<CellRef> table = table_from_columns({"a"}, {make_int_constant(1, 10)});
  // Column stands in for an unexpected success. No case below expects it, so the comparison fails
  // too, and error() is not called on a result that has none.
  const auto variant = [](KernelResult<CellRef> result) {
    EXPECT_FALSE(result.ok());
    return result.ok() ? KernelError::Variant::Column : result.error().variant();
  };
  EXPECT_EQ(variant(filter_column(ints.get(), ints.get())), KernelError::Variant::Type);
  EXPECT_EQ(variant(filter_column(table->get(), make_bool_constant(true, 10).get())), KernelError::Variant::Type);
  EXPECT_EQ(variant(filter_column(table->get(), ints.get())), KernelError::Variant::Type);
  EXPECT_EQ(variant(filter_column(ints.get(), make_bool_constant(true, 11).get())), KernelError::Variant::Shape);
  EXPECT_EQ(variant(filter_column(ints.get(), make_int_constant(1, 11).get())), KernelError::Variant::Type);
}

TEST(FilterColumn, NullsAndLayout) {
  // A null mask lane drops its row even when its stored value bit is 1.
  std::vector<uint8_t> validity(MASK_BYTES, 0xFF);
  // Lane 2 is the one null among the six mask lanes; the bits past lane 5 belong to no lane.
  set_null(validity, 2);
  CellRef mask = encode_bool_bits(std::vector<uint8_t>(6, 1), std::span<const uint8_t>(validity));
  // Sets the value bit of lane 2 by hand, as bit 2 of byte 0 is 0x04, so the test does not depend
  // on what the encoder stores under a null. A filter that read value bits without validity would
  // keep the 12.
  mask->payload[0] |= 0x04;
  Rows<int64_t> rows = {10, std::nullopt, 12, 13, 14, 15};
  const CellRef column = testing::int_fixture(Fixture::Plain, rows, {});
  const CellRef filtered = filter_column(column.get(), mask.get()).value();
  const FlatInts flat = flatten_vector_ints(filtered.get());
  EXPECT_EQ(std::vector<uint8_t>(flat.validity.begin(), flat.validity.end()), (std::vector<uint8_t>{1, 0, 1, 1, 1}))
      << "the kept null row stays null, the null mask lane is dropped";
  // Lane 2 is gone, so the kept rows are 10, null, 13, 14, 15 and index 2 holds the 13.
  EXPECT_EQ(flat.values[2], 13);
  // Kept rows without a null: no mask trailer.
  const CellRef no_nulls = filter_column(column.get(), encode_bool_bits(std::vector<uint8_t>{1, 0, 1, 1, 0, 1}, std::nullopt).get()).value();
  EXPECT_EQ(no_nulls->attrs & HAS_NULLS, 0);

  // 5,000 distinct Floats in 1,000-row blocks under an all-true non-constant mask.
  FloatBuilder floats = new_float_builder();
  // Distinct values prevent the result from collapsing into one Constant, which would have no
  // blocks to measure.
  for (int row = 0; row < 5000; ++row) floats.push(row * 1.5);
  const CellRef recut = rechunk_column(std::move(floats).build().get(), std::vector<uint64_t>{1000, 1000, 1000, 1000, 1000});
  const CellRef all_true = all_true_bits(5000);
  // Five input blocks of 1000 must be repacked, not passed through: 2048 + 2048 + 904 = 5000.
  EXPECT_EQ(chunk_lengths(filter_column(recut.get(), all_true.get())->get()), (BlockVector<uint64_t>{2048, 2048, 904}));

  // A For column of base 1,000,000 and width 4 keeps its kind and its values.
  std::vector<uint64_t> offsets(100);
  // The offsets stay within 0 to 15 and so fit 4 bits. Lane 3 gives 21 % 16 = 5, that is the value
  // 1,000,005.
  for (size_t lane = 0; lane < offsets.size(); ++lane) offsets[lane] = (lane * 7) % 16;
  CellRef dates = testing::make_for(1'000'000, 4, offsets);
  set_cell_kind(dates.get(), Kind::Date);
  const CellRef kept_dates = filter_column(dates.get(), random_bools(100, 3, 2, 0).get()).value();
  EXPECT_EQ(kept_dates->kind, Kind::Date);
  expect_filtered(dates.get(), random_bools(100, 3, 2, 0).get(), "For width 4");

  // A Sym8For block of width 0 keeps the base string; a GlobalDict code of a null entry is null.
  const CellRef same = testing::str_fixture(Fixture::Sym8For, Rows<std::string>(50, std::string("same")), {});
  // Byte 8, after the 8-byte base, is the bit width. Asserting 0 makes sure the block stores no
  // offsets, so each kept string has to come from the base.
  ASSERT_EQ(same->payload[8], 0);
  const FlatStrs kept_same = flatten_vector_strs(filter_column(same.get(), random_bools(50, 2, 2, 0).get()).value().get());
  for (const BlockString& text : kept_same.values) EXPECT_EQ(std::string_view(text), "same");
  const CellRef global = testing::str_fixture(Fixture::GlobalDict, {"s1", std::nullopt, "s2"}, {}, str_dictionary_with_null());
  const FlatStrs kept_global = flatten_vector_strs(filter_column(global.get(), make_bool_constant(true, 3).get())->get());
  EXPECT_EQ(std::vector<uint8_t>(kept_global.validity.begin(), kept_global.validity.end()), (std::vector<uint8_t>{1, 0, 1}));
}

// The length check has to fire before lanes are read, with the same message whether or not a
// validity mask follows the payload.
TEST(FilterColumn, ShortSym8ForPayloadStopsBeforeTheLoop) {
  // 100 lanes of width 8 need 16 + 100 payload bytes before the mask; one byte less stops.
  for (const bool masked : {false, true}) {
    BlockVector<uint8_t> payload;
    testing::append_pod(payload, uint64_t{0x6100000000000000});
    payload.push_back(8);
    // The header takes 16 bytes, so the payload ends at byte 115 while 100 one-byte offsets end at
    // 116. In the masked case mask bytes follow, and they must not count as payload.
    payload.resize(16 + 99, 0);
    std::vector<uint8_t> validity(MASK_BYTES, 0xFF);
    const CellRef cell = testing::cell_from(Kind::Str, Encoding::Sym8For, 100, payload,
                                            masked ? std::optional(std::span<const uint8_t>(validity)) : std::nullopt);
    const CellRef mask = all_true_bits(100);
    EXPECT_EQ(stop_message([&] { (void)filter_column(cell.get(), mask.get()); }),
              "range end index 116 out of range for slice of length 115")
        << masked;
  }
}

// Filters the same rows stored as 1, 2 and 4 byte offsets and compares each with a run over the
// finished 8-byte values.
TEST(FilterNarrowLanes, EveryWidthAgreesWithTheFullWidthRead) {
  std::mt19937_64 random(3);
  std::vector<uint8_t> keep(BLOCK_LANES);
  std::vector<uint8_t> validity(MASK_BYTES);
  std::vector<uint8_t> narrow8(BLOCK_LANES);
  std::vector<uint16_t> narrow16(BLOCK_LANES);
  std::vector<uint32_t> narrow32(BLOCK_LANES);
  std::vector<int64_t> full(BLOCK_LANES);
  // With offsets up to 255, those above 100 pass the largest int64.
  const int64_t base = std::numeric_limits<int64_t>::max() - 100;  // base + offset wraps
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
    keep[lane] = random() % 3 == 0;
    narrow8[lane] = static_cast<uint8_t>(random());
    narrow16[lane] = narrow8[lane];
    narrow32[lane] = narrow8[lane];
    // The sum is formed in unsigned arithmetic because signed overflow is undefined. Offset 101
    // gives the smallest int64, and the narrow paths must wrap the same way.
    full[lane] = static_cast<int64_t>(static_cast<uint64_t>(base) + narrow8[lane]);
  }
  for (uint8_t& byte : validity) byte = static_cast<uint8_t>(random());
  // The validity bits are random in both rounds. With has_nulls false they must be ignored, so a
  // path that reads them anyway would produce nulls the reference lacks.
  for (const bool has_nulls : {false, true}) {
    const auto run = [&](auto offsets, int64_t offset_base) {
      IntBuilder builder = new_int_builder(Kind::Int);
      using Offset = typename decltype(offsets)::value_type;
      filter_narrow_lanes(builder, std::span<const Offset>(offsets), offset_base, keep, validity.data(), has_nulls);
      return std::move(builder).build();
    };
    // The full lanes already contain the base, so the base passed here is 0.
    const CellRef reference = run(full, 0);
    testing::expect_same_rows(reference.get(), run(narrow8, base).get(), "1 byte");
    testing::expect_same_rows(reference.get(), run(narrow16, base).get(), "2 bytes");
    testing::expect_same_rows(reference.get(), run(narrow32, base).get(), "4 bytes");
  }
}

}  // namespace
}  // namespace tarvik
