// The distinct count, serial and in hash partitions on scoped threads, and the correlation.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "agg_fixtures.h"
#include "builder.h"
#include "column_fixtures.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "encoded_cells.h"
#include "kernels/agg.h"
#include "lane_values.h"
#include "pool.h"
#include "runtime.h"
#include "stop_message.h"
#include "sym8_lane.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::Fixture;
using testing::floats;
using testing::int_fixture;
using testing::make_delta;
using testing::make_plain_ints;
using testing::make_rle;
using testing::mask_with_lanes;
using testing::Rows;
using testing::str_fixture;
using testing::NaN;
using testing::WorkersFor;
// Checks n_unique_column and corr_columns on small tables of known answers, then on random columns
// whose answers are worked out beside them in a std::set or taken from a second encoding. A column
// mostly goes down two paths, the whole count in distinct() and the hash partitions added up in
// summed_partitions(), and both must give the same number. Correlations are compared as bit
// patterns, so a changed order of additions shows up. The worker count and the armed thread-start
// failure outlive a single call: WorkersFor holds the first for a scope, and the second has to be
// disarmed by hand before other work starts threads.
constexpr uint64_t THRESHOLD = PARALLEL_ROW_THRESHOLD;

// Runs the whole count and unpacks the one-lane Int constant it returns. A refused call gives -1,
// which no count can equal, so the caller's comparison fails too and prints its case name.
int64_t distinct(const Cell* column) {
  KernelResult<CellRef> result = n_unique_column(column);
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return -1;
  const CellRef cell = std::move(result).value();
  EXPECT_EQ(cell->kind, Kind::Int);
  EXPECT_EQ(cell->encoding, Encoding::Constant);
  EXPECT_EQ(cell->lanes, 1u);
  return static_cast<int64_t>(cell->inline_words[0]);
}

// The partition counts of `parts` parts, added.
int64_t summed_partitions(const CellRef& column, uint64_t parts) {
  int64_t total = 0;
  for (uint64_t index = 0; index < parts; ++index) {
    // A value has to land in exactly one partition wherever it occurs. If two partitions kept it,
    // the sum would exceed the whole count, and if none did, the sum would fall short.
    KernelResult<CellRef> part = n_unique_partition(parts, column, index);
    EXPECT_TRUE(part.ok());
    if (part.ok()) total += static_cast<int64_t>(part.value()->inline_words[0]);
  }
  return total;
}

TEST(NUnique, ValueTable) {
  WorkersFor one(1);
  Rows<std::string> texts = {std::string("a"), std::string(""), std::nullopt, std::string("a")};
  const CellRef dictionary = testing::str_column({"x", std::nullopt, "y"});
  // The lanes are built as Int and only the kind is changed afterwards, so the Date case counts
  // the integers 7, 9, 7 and expects 2.
  CellRef date = int_fixture(Fixture::Plain, {7, 9, 7}, {});
  set_cell_kind(date.get(), Kind::Date);
  auto bools = [](std::vector<std::optional<uint8_t>> rows) {
    BoolBuilder builder = new_bool_builder();
    for (const auto& row : rows) row ? builder.push(*row) : builder.push_null();
    return std::move(builder).build();
  };
  // Two NaNs that differ only in their payload bits. The count goes by bit pattern, so they are
  // two values, while the same pattern twice is one.
  const double nan_a = std::bit_cast<double>(uint64_t{0x7ff8000000000001});
  const double nan_b = std::bit_cast<double>(uint64_t{0x7ff8000000000002});
  const std::string_view entries[] = {"x", "y", "z"};
  const uint8_t codes[] = {0, 1, 2, 2};
  // With lane 1 null the codes read x, null, z, z. Entry y is then named by a null lane only, so
  // the answer is 2 and not the dictionary's size of 3.
  const std::vector<uint8_t> dict_mask = mask_with_lanes({0, 2, 3});
  const CellRef dict_xyz = encode_str_dict(entries, codes, std::span<const uint8_t>(dict_mask));
  struct Case {
    const char* name;
    CellRef column;
    int64_t count;
  };
  // Several cases hold a value that no valid lane shows. The GlobalDict codes 0, 1, 2, 1, 0 read
  // x, null, y, null, x and give 2; the masked Rle loses both lanes of its 7 and gives 1; the run
  // of length 0 never yields its 6. Delta starts at 5 and adds -1 plus each offset 0, 2, 0, which
  // makes 5, 4, 5, 4 and so 2 values.
  Case cases[] = {
      {"empty Int", make_plain_ints({}), 0},
      {"empty Table", CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0)), 0},
      {"all null", make_null_constant(Kind::Str, 9), 0},
      {"Bool true, null, false", bools({1, std::nullopt, 0}), 2},
      {"Bool true and nulls", bools({1, std::nullopt, 1}), 1},
      {"zeros of both signs", floats({0.0, -0.0, 0.0}), 2},
      {"one NaN pattern", floats({nan_a, nan_a}), 1},
      {"two NaN patterns", floats({nan_a, nan_b}), 2},
      {"NaN in a null lane", floats({1.0, nan_b}, mask_with_lanes({0})), 1},
      {"Date", date, 2},
      {"empty string counts, null does not", str_fixture(Fixture::Views, texts, {}), 2},
      {"Sym8 and Views blocks", directory_of(Kind::Str, {str_fixture(Fixture::Sym8, {std::string("ab")}, {}),
                                                         str_fixture(Fixture::Views, {std::string("ab")}, {})}),
       1},
      {"unused Dict entries", dict_xyz, 2},
      {"null GlobalDict entry", testing::global_dict_over(dictionary, {0, 1, 2, 1, 0}), 2},
      {"fully masked Rle run", make_rle({{5, 3}, {7, 2}}, mask_with_lanes({0, 1, 2})), 1},
      {"Rle run of length 0", make_rle({{5, 3}, {6, 0}, {7, 2}}), 2},
      {"Delta 5, 4, 5, 4", make_delta(5, -1, 2, {0, 2, 0}), 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.column) << c.name;
    EXPECT_EQ(distinct(c.column.get()), c.count) << c.name;
    // The empty Table is only put to the whole count; the partitions are tried on columns of
    // values.
    if (c.column->kind == Kind::Table) continue;
    EXPECT_EQ(summed_partitions(c.column, 3), c.count) << c.name;
  }
  CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  // The lane count alone changes the answer for a Table: with 0 lanes it counts 0, as in the cases
  // above, and with 5 it is a type error.
  table->lanes = 5;
  EXPECT_EQ(n_unique_column(table.get()).error(), KernelError::type());
  CellRef bad = make_int_constant(1, 1);
  // The byte is copied over the kind field to get a value that no enumerator names. That must stop
  // with a message, unlike an unsupported kind, which comes back as a KernelError.
  const uint8_t byte = 9;
  std::memcpy(&bad->kind, &byte, 1);
  EXPECT_EQ(stop_message([&] { (void)n_unique_column(bad.get()); }), "valid kind");
  StrSet set;
  // With zero parts there is no partition a value could belong to, so inserting one must stop.
  // Only the presence of a message is checked, not its wording.
  NUniquePart no_parts{0, 0, set};
  EXPECT_NE(stop_message([&] { n_unique_insert_value(no_parts, "a"); }), "");
  n_unique_insert_value(no_parts, std::nullopt);  // a null lane never reaches the partition
}

// Columns of at least the threshold in every kind and encoding: the serial count, the parallel
// count for W in {2, 3, 8} and the added partition counts all equal a set of the values.
TEST(NUnique, SerialAgainstParallelOverEveryEncoding) {
  // The seed is fixed, so each run builds the same columns and a failing case can be repeated.
  std::mt19937_64 random(61);
  // This is the smallest row count that may be split over threads; one row fewer and the runs with
  // several workers would test the serial path again.
  const size_t rows = THRESHOLD;
  // Uneven cuts spread equal values over leaves of different lengths, so counting each leaf alone
  // and adding the results would come out too high.
  const std::vector<size_t> cuts = {1000, 2048, 77};
  Rows<int64_t> ints;
  Rows<int64_t> runs;
  Rows<int64_t> dense;
  std::set<int64_t> int_values;
  std::set<int64_t> run_values;
  std::set<int64_t> dense_values;
  for (size_t row = 0; row < rows; ++row) {
    const bool null = random() % 6 == 0;
    const int64_t value = static_cast<int64_t>(random() % 5000) - 2500;
    ints.push_back(null ? std::nullopt : std::optional(value));
    if (!null) int_values.insert(value);
    // Runs of 300 rows: rows 0 to 299 hold 0, row 300 starts 1, and after 60000 rows the values
    // begin again at 0. At most 200 values occur, and the nulls drawn above break up the runs.
    const int64_t run = static_cast<int64_t>(row / 300 % 200);
    runs.push_back(null ? std::nullopt : std::optional(run));
    if (!null) run_values.insert(run);
    const int64_t wide = static_cast<int64_t>(random() % 100000);
    // This column takes no nulls, whatever was drawn for the row, and is the one handed to the
    // Delta fixture below.
    dense.push_back(wide);
    dense_values.insert(wide);
  }
  Rows<std::string> texts;
  std::set<std::string> text_values;
  for (size_t row = 0; row < rows; ++row) {
    if (random() % 7 == 0) {
      texts.push_back(std::nullopt);
      continue;
    }
    // Every thousandth row that is not null holds the empty string, which must count as a value of
    // its own beside at most 250 texts from s0 to s249.
    std::string text = row % 1000 == 0 ? std::string() : "s" + std::to_string(random() % 250);
    text_values.insert(text);
    texts.push_back(text);
  }
  std::vector<double> values(rows);
  std::vector<uint8_t> float_mask;
  FloatBuilder float_builder = new_float_builder();
  std::set<uint64_t> float_bits;
  for (size_t row = 0; row < rows; ++row) {
    // Rows divisible by 997 hold a zero whose sign follows the row: 997 is odd and gets -0.0, 1994
    // is even and gets 0.0. The other values are eighths, which a double holds exactly.
    const double value = row % 997 == 0 ? (row % 2 ? -0.0 : 0.0) : static_cast<double>(random() % 4000) / 8.0;
    if (random() % 9 == 0) {
      float_builder.push_null();
    } else {
      float_builder.push(value);
      // The expected set keeps bit patterns because a set of doubles would merge the two zeros,
      // which the kernel counts apart.
      float_bits.insert(std::bit_cast<uint64_t>(value));
    }
  }
  BoolBuilder bool_builder = new_bool_builder();
  // Only true and null are pushed, so the expected count is 1 and a null mistaken for false would
  // make it 2.
  for (size_t row = 0; row < rows; ++row) row % 3 ? bool_builder.push(1) : bool_builder.push_null();

  struct Case {
    std::string name;
    CellRef column;
    size_t count;
  };
  std::vector<Case> cases;
  for (Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Builder}) {
    cases.push_back({testing::fixture_name(fixture), int_fixture(fixture, ints, cuts), int_values.size()});
  }
  cases.push_back({"Rle", int_fixture(Fixture::Rle, runs, cuts), run_values.size()});
  cases.push_back({"Dict", int_fixture(Fixture::Dict, runs, cuts), run_values.size()});
  cases.push_back({"Delta", int_fixture(Fixture::Delta, dense, cuts), dense_values.size()});
  // The step is not zero, so no value repeats and the count equals the number of rows.
  cases.push_back({"Sequence", make_sequence_cell(-5, 3, rows), rows});
  cases.push_back({"Constant", make_int_constant(4, rows), 1});
  // The same integers under another kind must give the same count as the Int columns.
  CellRef timestamps = int_fixture(Fixture::For, ints, cuts);
  set_cell_kind(timestamps.get(), Kind::Timestamp);
  cases.push_back({"Timestamp", timestamps, int_values.size()});
  cases.push_back({"Float", std::move(float_builder).build(), float_bits.size()});
  cases.push_back({"Bool", std::move(bool_builder).build(), 1});
  for (Fixture fixture : {Fixture::Views, Fixture::Sym8, Fixture::Sym8For, Fixture::StrDict, Fixture::Builder}) {
    cases.push_back({testing::fixture_name(fixture), str_fixture(fixture, texts, {1000, 2048}), text_values.size()});
  }
  // Every case at 1 and 8 workers; one case of each kind also at 2 and 3, and part by part.
  const std::set<std::string> every_count = {"For", "Delta", "Float", "Bool", "Sym8For", "StrDict"};
  for (const Case& c : cases) {
    ASSERT_TRUE(c.column) << c.name;
    // The name picks the cases that get the full treatment, so a renamed case or fixture silently
    // drops to 1 and 8 workers and skips the partition sum.
    const bool all = every_count.count(c.name) != 0;
    for (uint64_t workers : {1, 2, 3, 8}) {
      if (!all && (workers == 2 || workers == 3)) continue;
      WorkersFor set(workers);
      EXPECT_EQ(distinct(c.column.get()), static_cast<int64_t>(c.count)) << c.name << " with " << workers;
    }
    if (all) EXPECT_EQ(summed_partitions(c.column, 3), static_cast<int64_t>(c.count)) << c.name;
  }
}

// Whether a count starts threads, seen through the thread-start seam: with the next start armed
// to fail, a count that starts none ends normally.
TEST(NUnique, ThresholdAndPartThreads) {
  // Four workers count in min(4, cores) parts, each on a thread of its own; one part runs on the
  // calling thread and starts none.
  const uint64_t cores = available_cores();
  // A core count of 0 is taken as unknown and leaves the four workers as they are. With 2 cores
  // there are 2 parts and 2 threads; with 8 cores there are 4 of each.
  const uint64_t parts = cores == 0 ? 4 : std::min<uint64_t>(4, cores);
  // A single part runs on the calling thread, so one core means no thread at all and not one.
  const uint64_t threads_of_four = parts >= 2 ? parts : 0;
  struct Case {
    uint64_t workers;
    uint64_t rows;
    uint64_t threads;
  };
  const Case cases[] = {{4, THRESHOLD - 1, 0}, {4, THRESHOLD, threads_of_four}, {1, 1'000'000, 0}};
  for (const Case& c : cases) {
    WorkersFor set(c.workers);
    // A sequence from 0 in steps of 1 has as many distinct values as rows, so the expected count
    // needs no set.
    const CellRef column = make_sequence_cell(0, 1, c.rows);
    // Exactly this many starts succeed and the next would fail. A normal end therefore proves that
    // the count starts no more than c.threads threads; the second arming below proves that it
    // starts no fewer.
    fail_thread_start_after(static_cast<int64_t>(c.threads), EAGAIN);
    EXPECT_EQ(distinct(column.get()), static_cast<int64_t>(c.rows)) << c.rows;
    // Passing -1 disarms the failure. Left armed, it would hit the next thread started by a later
    // step or test.
    fail_thread_start_after(-1, 0);
    // With no threads expected there is no last start to fail, and c.threads - 1 would be -1, the
    // value that disarms.
    if (c.threads == 0) continue;
    fail_thread_start_after(static_cast<int64_t>(c.threads) - 1, EAGAIN);
    EXPECT_TRUE(stop_message([&] { (void)n_unique_column(column.get()); }).starts_with("failed to spawn thread"));
    fail_thread_start_after(-1, 0);
  }
  WorkersFor eight(8);
  CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  table->lanes = 300'000;
  EXPECT_EQ(n_unique_column(table.get()).error(), KernelError::type());
  // A stop in the one part that reads a Bool column (part 0) is raised once every part has ended.
  CellRef flags = make_bool_constant(true, 300'000);
  // The intact column is counted first with the same rows and workers, so the stop below can only
  // come from the changed encoding byte.
  EXPECT_EQ(distinct(flags.get()), 1);
  CellRef broken = make_bool_constant(true, 300'000);
  const uint8_t encoding = 200;
  // The message must reach the calling thread with its text unchanged, although the part that
  // meets the bad byte may run on another thread.
  std::memcpy(&broken->encoding, &encoding, 1);
  EXPECT_EQ(stop_message([&] { (void)n_unique_column(broken.get()); }), "valid encoding");
}

// Sym8For leaves of every width against the generic string walk (the partition path with one
// part) and a set of the lanes' strings.
TEST(NUnique, Sym8ForEveryWidth) {
  WorkersFor one(1);
  std::mt19937_64 random(62);
  auto sym8for = [](uint64_t base, uint32_t width, const std::vector<uint64_t>& offsets,
                    std::optional<std::vector<uint8_t>> mask) {
    const BlockVector<uint8_t> packed = pack_bits(offsets, width);
    BlockMask block_mask;
    if (mask) block_mask = std::span<const uint8_t>(*mask);
    CellRef cell = new_cell_with_payload(Kind::Str, Encoding::Sym8For, offsets.size(), FRAME_HEADER_BYTES + packed.size(),
                                         block_mask);
    // The header is cleared first because only its first nine bytes are filled in: the base in
    // bytes 0 to 7 and the width in byte 8. The packed offsets follow the whole header.
    std::memset(cell->payload, 0, FRAME_HEADER_BYTES);
    std::memcpy(cell->payload, &base, sizeof base);
    cell->payload[8] = static_cast<uint8_t>(width);
    std::memcpy(cell->payload + FRAME_HEADER_BYTES, packed.data(), packed.size());
    return cell;
  };
  for (uint32_t width = 1; width <= 64; ++width) {
    // Shifting a 64-bit value by 64 is undefined in C++, so the full width needs its own branch.
    const uint64_t top = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    // The base is any 64-bit number, so base plus offset may wrap around. The expected strings use
    // the same unsigned addition and wrap with it.
    const uint64_t base = random();
    std::vector<uint64_t> offsets(1500);
    std::vector<uint8_t> mask(MASK_BYTES, 0);
    std::set<std::string> strings;
    for (size_t lane = 0; lane < offsets.size(); ++lane) {
      // Width 8, for example, has a top of 255 and a step of 6, so the offsets are multiples of 6
      // from 0 to 234, and 1500 lanes share at most 40 values.
      offsets[lane] = (random() % 40) * (top / 40);  // repeats, spread over the width
      // Every fifth lane stays null. Its offset is still packed, so a count that ignored the mask
      // could find strings the set does not have.
      if (lane % 5 == 0) continue;
      mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
      strings.insert(std::string(sym8_to_bytes(base + offsets[lane]).view()));
    }
    const CellRef column = sym8for(base, width, offsets, mask);
    EXPECT_EQ(distinct(column.get()), static_cast<int64_t>(strings.size())) << width;
    EXPECT_EQ(summed_partitions(column, 1), static_cast<int64_t>(strings.size())) << width;
  }
  // The first character sits in the top byte, so adding 1 << 56 turns "a" into "b". That offset
  // has its bit 56 set and therefore needs a width of 57.
  const uint64_t a = uint64_t{'a'} << 56;
  const CellRef lanes = sym8for(a, 57, {0, 0, uint64_t{1} << 56, 0}, mask_with_lanes({0, 2, 3}));  // a, null, b, a
  EXPECT_EQ(distinct(lanes.get()), 2);
  EXPECT_EQ(distinct(sym8for(0, 3, {0, 0, 0}, std::nullopt).get()), 1);  // "" three times
}

// --- Correlation ---

std::optional<uint64_t> corr_bits(const CellRef& x, const CellRef& y) {
  KernelResult<CellRef> result = corr_columns(x.get(), y.get());
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return std::nullopt;
  const CellRef cell = std::move(result).value();
  EXPECT_EQ(cell->kind, Kind::Float);
  EXPECT_EQ(cell->lanes, 1u);
  // A null result becomes nullopt, while a valid NaN comes back as its bits, so the two stay
  // apart. A refused call also ends as nullopt, but its failure has been recorded above.
  if (cell->attrs & HAS_NULLS) return std::nullopt;
  return cell->inline_words[0];
}

// For cases whose result must not be null. The 0.0 is returned only after the expectation has
// failed.
double corr_of(const CellRef& x, const CellRef& y) {
  const std::optional<uint64_t> bits = corr_bits(x, y);
  EXPECT_TRUE(bits.has_value());
  return bits ? std::bit_cast<double>(*bits) : 0.0;
}

TEST(Corr, Table) {
  const CellRef empty = floats({});
  EXPECT_EQ(corr_bits(empty, make_plain_ints({})), std::nullopt);
  EXPECT_EQ(corr_columns(floats({1, 2, 3, 4}).get(), make_plain_ints({1, 2, 3, 4, 5}).get()).error(),
            KernelError::shape());
  // Four strings against five integers break two rules at once, and the shape error is the one
  // reported, so lengths are compared before kinds.
  EXPECT_EQ(corr_columns(testing::str_column({"a", "b", "c", "d"}).get(), make_plain_ints({1, 2, 3, 4, 5}).get()).error(),
            KernelError::shape());
  CellRef date = make_int_constant(3, 3);
  set_cell_kind(date.get(), Kind::Date);
  // The lengths agree in these two calls, so the kind decides: a Date is refused as the first
  // operand and a Bool as the second.
  EXPECT_EQ(corr_columns(date.get(), floats({1, 2, 3}).get()).error(), KernelError::type());
  EXPECT_EQ(corr_columns(floats({1, 2}).get(), make_bool_constant(true, 2).get()).error(), KernelError::type());

  EXPECT_EQ(corr_of(make_plain_ints({1, 2, 3}), floats({2.0, 4.0, 6.0})), 1.0);
  // Only lanes valid on both sides count. The masks share lanes 0 and 3, which leaves the pairs
  // (1, 2) and (4, 8) on one line, hence exactly 1.
  EXPECT_EQ(corr_of(make_plain_ints({1, 0, 3, 4}, mask_with_lanes({0, 2, 3})), floats({2, 5, 0, 8}, mask_with_lanes({0, 1, 3}))), 1.0);
  // No pair at all gives null. One pair, or a side that does not vary, gives a valid NaN, as the
  // next two lines show.
  EXPECT_EQ(corr_bits(floats({1, 2}, mask_with_lanes({})), floats({1, 2})), std::nullopt);
  EXPECT_TRUE(std::isnan(corr_of(floats({5}), floats({7}))));
  EXPECT_TRUE(std::isnan(corr_of(floats({1, 1, 1}), floats({1, 2, 3}))));
  // A double cannot hold 0.1 exactly, so rounding decides whether a constant column seems to vary.
  // Seven lanes leave a tiny spread and a result near 2.25e-08, three lanes give NaN. Summing in
  // another way can change both.
  const double tenths = corr_of(floats(std::vector<double>(7, 0.1)), floats({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_NEAR(tenths, 2.2528e-08, 1e-12);
  EXPECT_TRUE(std::isnan(corr_of(floats(std::vector<double>(3, 0.1)), floats({1, 2, 3}))));
  const std::optional<uint64_t> with_nan = corr_bits(floats({1, NaN, 3}), floats({1, 2, 4}));
  ASSERT_TRUE(with_nan.has_value());  // a valid NaN, not null
  EXPECT_TRUE(std::isnan(std::bit_cast<double>(*with_nan)));
  // 2^53 + 1 enters the sums as 2^53.
  const int64_t big = (int64_t{1} << 53) + 1;
  EXPECT_EQ(corr_bits(make_plain_ints({big, 0, 7}), floats({1, 5, 2})),
            corr_bits(floats({9007199254740992.0, 0, 7}), floats({1, 5, 2})));
}

// The coefficient depends on the rows alone: the same values as one Sequence cell and as leaves of
// several encodings give the same bits, and so does swapping the operands.
CellRef float_values_column(const std::vector<double>& values) {
  FloatBuilder builder = new_float_builder();
  for (double value : values) builder.push(value);
  return std::move(builder).build();
}

TEST(Corr, EncodingsAndOperandOrder) {
  std::mt19937_64 random(63);
  // This is 2048 + 2048 + 5, the cuts used below, so the last leaf is a short one.
  const size_t rows = 4101;
  Rows<int64_t> counting;
  std::vector<double> other(rows);
  for (size_t row = 0; row < rows; ++row) {
    counting.push_back(static_cast<int64_t>(row));
    // Thirds are mostly inexact in binary, so adding them in another order, such as leaf by leaf,
    // would tend to change the last bits and show up here.
    other[row] = static_cast<double>(random() % 100000) / 3.0;
  }
  const CellRef second = float_values_column(other);
  const CellRef sequence = make_sequence_cell(0, 1, rows);
  const std::optional<uint64_t> expected = corr_bits(sequence, second);
  // Without this check a null on both sides would compare equal and the loop below would prove
  // nothing.
  ASSERT_TRUE(expected.has_value());
  for (Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Delta, Fixture::Builder}) {
    const CellRef leaves = int_fixture(fixture, counting, {2048, 2048, 5});
    ASSERT_TRUE(leaves) << testing::fixture_name(fixture);
    EXPECT_EQ(corr_bits(leaves, second), expected) << testing::fixture_name(fixture);
    EXPECT_EQ(corr_bits(second, leaves), expected) << testing::fixture_name(fixture);
  }
  std::vector<double> as_floats(counting.size());
  for (size_t row = 0; row < rows; ++row) as_floats[row] = static_cast<double>(row);
  // Whole numbers up to 4100 are exact as doubles, so a Float column of them must give the same
  // bits as the integers.
  EXPECT_EQ(corr_bits(second, float_values_column(as_floats)), expected);
  // Runs and nulls on one side, leaves cut differently on the other.
  Rows<int64_t> runs;
  for (size_t row = 0; row < rows; ++row) runs.push_back(row % 13 == 0 ? std::nullopt : std::optional<int64_t>(row / 100));
  const CellRef rle = int_fixture(Fixture::Rle, runs, {300, 2048});
  // Both columns hold the same rows, but one is cut by 300 and 2048 and the other by 7. The kernel
  // has to pair rows across leaf ends that do not line up with those of the second operand.
  const CellRef plain = int_fixture(Fixture::Plain, runs, {7});
  ASSERT_TRUE(rle && plain);
  EXPECT_EQ(corr_bits(rle, second), corr_bits(plain, second));
  EXPECT_EQ(corr_bits(second, rle), corr_bits(plain, second));
}

}  // namespace
}  // namespace tarvik
