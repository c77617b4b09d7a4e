/*
 * Exercises the column builders through their public calls and reads the resulting cells back with
 * decoders written here, so a mistake in the engine's own readers cannot hide one in the builders.
 * Lanes go in by push or extend, a build call consumes the builder, and the result is either one
 * leaf cell or a Directory whose children are blocks of up to 2048 lanes. The edge tests pin
 * encodings, attributes and block sizes for chosen inputs. The randomised tests build the same
 * lanes by several routes and require identical cells. Helpers return raw pointers into a column,
 * so the owning CellRef must outlive them.
 */
#include "builder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decode.h"
#include "mask.h"
#include "stop_message.h"

namespace tarvik {
namespace {

// --- Reading built columns back (independently of the engine's own visitors) ----------------------

bool lane_is_valid(const Cell* leaf, size_t lane) {
  // A null mask means that no lane is null. Otherwise there is one bit per lane, lowest bit first,
  // and a set bit means valid: lane 10 is bit 2 of byte 1.
  const uint8_t* mask = cell_mask(leaf);
  return mask == nullptr || ((mask[lane / 8] >> (lane % 8)) & 1);
}

// Goes down one level only: a leaf stands for itself, and a Directory yields its direct children
// in lane order. The pointers are borrowed from the column.
std::vector<const Cell*> leaves_of(const Cell* column) {
  if (column->encoding != Encoding::Directory) return {column};
  std::vector<const Cell*> leaves;
  for (const Cell* child : directory_children(column)) leaves.push_back(child);
  return leaves;
}

// Every lane of a column a builder made: nullopt for a null lane.
template <class T>
std::vector<std::optional<T>> column_values(const Cell* column) {
  // Leaves are walked in order, so index i of the result is lane i of the whole column, whatever
  // the block boundaries. The validity check comes before decoding, so whatever is stored under a
  // null lane is never looked at.
  std::vector<std::optional<T>> values;
  for (const Cell* leaf : leaves_of(column)) {
    for (size_t lane = 0; lane < leaf->lanes; ++lane) {
      if (!lane_is_valid(leaf, lane)) {
        values.push_back(std::nullopt);
        continue;
      }
      T value{};
      if constexpr (std::is_same_v<T, std::string>) {
        switch (leaf->encoding) {
          case Encoding::Constant:
            // A constant string is stored once in the payload, and its byte length sits in the
            // first inline word. Every valid lane of the leaf decodes to the same text.
            value.assign(reinterpret_cast<const char*>(leaf->payload), leaf->inline_words[0]);
            break;
          case Encoding::Sym8: {
            // One 8-byte word per lane. The helper unpacks the word into the local buffer and
            // returns the length, which assign then uses, so the text needs no terminator.
            uint64_t word;
            std::memcpy(&word, leaf->payload + 8 * lane, 8);
            char bytes[8];
            value.assign(bytes, short_str_of_word(word, bytes));
            break;
          }
          case Encoding::Views: {
            // Each view takes 16 bytes: a 4-byte length, then up to 12 bytes of text in place.
            // Longer text is found through the 8-byte offset at byte 8, counted from the end of
            // the view array. In a leaf of 4 lanes that array ends at payload + 64, so a 40-byte
            // string with offset 0 starts there.
            const uint8_t* view = leaf->payload + 16 * lane;
            uint32_t length;
            std::memcpy(&length, view, 4);
            uint64_t offset;
            std::memcpy(&offset, view + 8, 8);
            const uint8_t* bytes = length <= 12 ? view + 4 : leaf->payload + 16 * leaf->lanes + offset;
            const auto* text = reinterpret_cast<const char*>(bytes);
            value.assign(text, length);
            break;
          }
          default:
            // A non-fatal failure, since ASSERT macros cannot be used in a function that returns a
            // value. The lane still gets a default value, so later lanes keep their index.
            ADD_FAILURE() << "unexpected Str encoding " << int(leaf->encoding);
        }
      } else {
        // Int, float and bool lanes are all decoded to a 64-bit pattern first and converted to T
        // once, after the switch.
        uint64_t bits = 0;
        switch (leaf->encoding) {
          case Encoding::Constant:
            bits = leaf->inline_words[0];
            break;
          case Encoding::Sequence:
            // Unsigned arithmetic wraps, which makes negative steps work: start 100 with step -3
            // gives 94 at lane 2 once the bits are read as signed.
            bits = leaf->inline_words[0] + lane * leaf->inline_words[1];
            break;
          case Encoding::Plain:
            std::memcpy(&bits, leaf->payload + 8 * lane, 8);
            break;
          case Encoding::BoolBits:
            bits = (leaf->payload[lane / 8] >> (lane % 8)) & 1;
            break;
          default:
            ADD_FAILURE() << "unexpected encoding " << int(leaf->encoding);
        }
        // Reinterpreting the bits, rather than converting the number, keeps the sign of -0.0 and
        // the exact NaN pattern.
        if constexpr (std::is_same_v<T, double>) {
          value = std::bit_cast<double>(bits);
        } else {
          value = static_cast<T>(bits);
        }
      }
      values.push_back(value);
    }
  }
  return values;
}

// Two cells are the same column: header, payload bytes and inline words, children compared in depth.
void expect_identical(const Cell* a, const Cell* b) {
  // A failed ASSERT returns from this call only. Callers that loop have to ask HasFatalFailure,
  // and a mismatch in one child does not stop the comparison of its siblings.
  ASSERT_EQ(a->kind, b->kind);
  ASSERT_EQ(a->encoding, b->encoding);
  ASSERT_EQ(a->attrs, b->attrs);
  ASSERT_EQ(a->lanes, b->lanes);
  ASSERT_EQ(a->payload_len, b->payload_len);
  // Directories are compared through their children and return here, so their payload bytes and
  // inline words are not compared with each other.
  if (a->encoding == Encoding::Directory) {
    const auto left = directory_children(a), right = directory_children(b);
    for (size_t child = 0; child < left.size(); ++child) expect_identical(left[child], right[child]);
    return;
  }
  // Comparing bytes rather than values means that two encodings of the same lanes, or 0.0 against
  // -0.0, count as different.
  if (a->payload_len > 0) {
    ASSERT_EQ(std::memcmp(a->payload, b->payload, a->payload_len), 0);
  }
  for (int word = 0; word < 4; ++word) ASSERT_EQ(a->inline_words[word], b->inline_words[word]) << word;
}

// The block sizes of a column in order. A column kept as one cell gives a single entry, for
// example {5000} for a long Sequence.
std::vector<uint64_t> leaf_lanes(const Cell* column) {
  std::vector<uint64_t> lanes;
  for (const Cell* leaf : leaves_of(column)) lanes.push_back(leaf->lanes);
  return lanes;
}

// --- The edge table --------------------------------------------------------------------------------

TEST(ColumnBuilder, EmptyBuildersBuildAnEmptyPlainCellOfTheirKind) {
  // With no lanes there is nothing to choose an encoding from, so even the string builders end in
  // Plain rather than Sym8 or Views. The kinds array below must stay in the same order as this
  // one.
  const CellRef columns[] = {build_int_vector(new_int_builder(Kind::Date)), build_float_vector(new_float_builder()),
                             build_bool_vector(new_bool_builder()), build_str_vector(new_str_builder()),
                             build_sym8_vector({}, {})};
  const Kind kinds[] = {Kind::Date, Kind::Float, Kind::Bool, Kind::Str, Kind::Str};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(columns[i]->kind, kinds[i]);
    EXPECT_EQ(columns[i]->encoding, Encoding::Plain);
    EXPECT_EQ(columns[i]->lanes, 0u);
    EXPECT_EQ(columns[i]->attrs, 0);
  }
}

TEST(ColumnBuilder, IntColumnShapes) {
  // Values of lane i; a negative null_at means no null.
  struct Case {
    const char* name;
    size_t lanes;
    // A plain function pointer is enough because the generators below capture nothing.
    int64_t (*value)(size_t);
    long null_at;
    Encoding encoding;
    std::vector<uint64_t> blocks;
  };
  // Gives 0, 828, 643 and so on: the steps are +828 and then -185, so the lanes are neither
  // constant nor a progression.
  const auto scrambled = [](size_t i) { return int64_t((i * 7919) % 1013); };
  const auto odd = [](size_t i) { return int64_t(5 + 2 * i); };
  const auto same = [](size_t) { return int64_t(-42); };
  // The expected blocks follow from the limit of 2048 lanes: 5000 is 2048 + 2048 + 904. Without a
  // null, a progression or a single value collapses into one cell of any length. One null anywhere
  // keeps the column a Directory, even though the other blocks are still regular. A single lane
  // counts as one value, so it becomes Constant and not a one-step Sequence.
  const Case cases[] = {
      {"one full block", 2048, scrambled, -1, Encoding::Plain, {2048}},
      {"one lane past a block", 2049, scrambled, -1, Encoding::Directory, {2048, 1}},
      {"progression", 5000, odd, -1, Encoding::Sequence, {5000}},
      {"progression with a null", 5000, odd, 3000, Encoding::Directory, {2048, 2048, 904}},
      {"one value", 5000, same, -1, Encoding::Constant, {5000}},
      {"one value with a null", 5000, same, 10, Encoding::Directory, {2048, 2048, 904}},
      {"single lane", 1, odd, -1, Encoding::Constant, {1}},
      {"two equal lanes", 2, same, -1, Encoding::Constant, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntBuilder builder = new_int_builder(Kind::Int);
    for (size_t i = 0; i < c.lanes; ++i) {
      // The lane index is converted to signed before comparing, so -1 matches no lane.
      if (long(i) == c.null_at) {
        push_int_null(builder);
      } else {
        push_int(builder, c.value(i));
      }
    }
    CellRef column = build_int_vector(std::move(builder));
    EXPECT_EQ(column->encoding, c.encoding);
    EXPECT_EQ(column->lanes, c.lanes);
    EXPECT_EQ(leaf_lanes(column.get()), c.blocks);
    const std::vector<std::optional<int64_t>> values = column_values<int64_t>(column.get());
    for (size_t i = 0; i < c.lanes; ++i) {
      // Null and value are checked together: a null lane must read back as nullopt, and a valid
      // one must hold exactly the value pushed. The lane number is printed on failure.
      ASSERT_EQ(values[i], long(i) == c.null_at ? std::nullopt : std::optional<int64_t>(c.value(i))) << i;
    }
    if (c.null_at >= 0) {
      // Equality, not a bit test: a column with a null carries neither SORTED nor HAS_STATS.
      EXPECT_EQ(column->attrs, HAS_NULLS);
    }
  }
}

TEST(ColumnBuilder, VectorLevelSequenceAndConstantCarryStatisticsAndKind) {
  // Words 0 and 1 of a Sequence hold start and step, words 2 and 3 the smallest and largest value.
  // Here the last lane is 5 + 2 * 4999 = 10003, which is also the maximum.
  IntBuilder dates = new_int_builder(Kind::Date);
  for (int64_t i = 0; i < 5000; ++i) push_int(dates, 5 + 2 * i);
  CellRef sequence = build_int_vector(std::move(dates));
  EXPECT_EQ(sequence->kind, Kind::Date);
  EXPECT_EQ(sequence->encoding, Encoding::Sequence);
  EXPECT_EQ(sequence->inline_words[0], 5u);
  EXPECT_EQ(sequence->inline_words[1], 2u);
  EXPECT_EQ(sequence->inline_words[2], 5u);
  EXPECT_EQ(sequence->inline_words[3], 10003u);
  EXPECT_EQ(sequence->attrs, SORTED | HAS_STATS);

  // When the step is negative, the minimum is the last lane, 100 - 3 * 2999 = -8897, and not the
  // start. The words are unsigned, hence the cast. SORTED means ascending, so it is absent here
  // while the statistics stay.
  IntBuilder descending = new_int_builder(Kind::Int);
  for (int64_t i = 0; i < 3000; ++i) push_int(descending, 100 - 3 * i);
  CellRef down = build_int_vector(std::move(descending));
  EXPECT_EQ(down->encoding, Encoding::Sequence);
  EXPECT_EQ(static_cast<int64_t>(down->inline_words[2]), 100 - 3 * 2999);
  EXPECT_EQ(down->attrs, HAS_STATS);

  // Equal lanes merge across the three blocks that 5000 lanes would fill. Minimum and maximum are
  // both the value itself, and a constant column counts as sorted.
  IntBuilder times = new_int_builder(Kind::Time);
  for (int i = 0; i < 5000; ++i) push_int(times, 7);
  CellRef constant = build_int_vector(std::move(times));
  EXPECT_EQ(constant->kind, Kind::Time);
  EXPECT_EQ(constant->encoding, Encoding::Constant);
  EXPECT_EQ(constant->lanes, 5000u);
  EXPECT_EQ(constant->inline_words[2], 7u);
  EXPECT_EQ(constant->inline_words[3], 7u);
  EXPECT_EQ(constant->attrs, SORTED | HAS_STATS);

  // Blocks of a Timestamp column that is neither are re-tagged one by one.
  IntBuilder stamps = new_int_builder(Kind::Timestamp);
  // Squares grow by 1, 3, 5 and so on, so there is no common step and the 3000 lanes stay split
  // into 2048 and 952.
  for (int64_t i = 0; i < 3000; ++i) push_int(stamps, i * i);
  CellRef directory = build_int_vector(std::move(stamps));
  EXPECT_EQ(directory->kind, Kind::Timestamp);
  for (const Cell* leaf : leaves_of(directory.get())) EXPECT_EQ(leaf->kind, Kind::Timestamp);

  // A progression whose steps overflow is no Sequence.
  IntBuilder wide = new_int_builder(Kind::Int);
  // The first gap is 2^63, one more than int64_t can hold, and the second is 2^63 - 1.
  for (int64_t value : {INT64_MIN, int64_t{0}, INT64_MAX}) push_int(wide, value);
  EXPECT_NE(build_int_vector(std::move(wide))->encoding, Encoding::Sequence);
}

TEST(ColumnBuilder, FloatAndBoolConstantsMergeByTheirBits) {
  // Each half fills exactly one block with one value, so the outcome depends on whether two
  // finished constant blocks may be merged.
  const auto float_column = [](double first, double second) {
    FloatBuilder builder = new_float_builder();
    for (int i = 0; i < 2048; ++i) push_float(builder, first);
    for (int i = 0; i < 2048; ++i) push_float(builder, second);
    return build_float_vector(std::move(builder));
  };
  // Equality on doubles would give the wrong answer both ways: 0.0 == -0.0 although their bits
  // differ, and NaN != NaN although the bits are the same. Merging by bits keeps the first pair
  // apart and joins the second.
  CellRef negative_zero = float_column(-0.0, -0.0);
  EXPECT_EQ(negative_zero->encoding, Encoding::Constant);
  EXPECT_EQ(negative_zero->lanes, 4096u);
  EXPECT_EQ(negative_zero->inline_words[0], std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(float_column(0.0, -0.0)->encoding, Encoding::Directory);
  const double nan = std::nan("");
  CellRef not_a_number = float_column(nan, nan);
  EXPECT_EQ(not_a_number->encoding, Encoding::Constant);
  // A NaN constant is still marked sorted but carries no statistics, unlike the integer and string
  // constants in this file.
  EXPECT_EQ(not_a_number->attrs, SORTED);

  BoolBuilder bools = new_bool_builder();
  for (int i = 0; i < 5000; ++i) push_bool(bools, 1);
  CellRef all_true = build_bool_vector(std::move(bools));
  EXPECT_EQ(all_true->encoding, Encoding::Constant);
  EXPECT_EQ(all_true->lanes, 5000u);
  EXPECT_EQ(all_true->inline_words[0], 1u);

  BoolBuilder mixed = new_bool_builder();
  // The pattern 1, 0, 0 repeats, so no block is constant and the first one is stored as one bit
  // per lane.
  for (int i = 0; i < 3000; ++i) push_bool(mixed, i % 3 == 0);
  CellRef bits = build_bool_vector(std::move(mixed));
  EXPECT_EQ(bits->encoding, Encoding::Directory);
  EXPECT_EQ(leaves_of(bits.get())[0]->encoding, Encoding::BoolBits);
}

TEST(ColumnBuilder, StrColumns) {
  // Negative positions mean no null and no odd string. Nulls go in through the generic
  // ColumnBuilder and strings through the StrBuilder inside it, so both calls have to act on the
  // same pending block.
  const auto build = [](size_t lanes, long null_at, long other_at) {
    ColumnBuilder holder = new_str_builder();
    for (size_t i = 0; i < lanes; ++i) {
      if (long(i) == null_at) {
        push_null(holder);
      } else {
        push_str(std::get<StrBuilder>(holder), long(i) == other_at ? "other" : "same", long(i) == other_at ? 5 : 4);
      }
    }
    return build_str_vector(std::move(std::get<StrBuilder>(holder)));
  };
  CellRef constant = build(4096, -1, -1);
  EXPECT_EQ(constant->encoding, Encoding::Constant);
  EXPECT_EQ(constant->lanes, 4096u);
  // Four bytes for 4096 lanes: the text "same" is stored once.
  EXPECT_EQ(constant->payload_len, 4u);
  EXPECT_EQ(constant->attrs, SORTED | HAS_STATS);
  // The null at lane 4000 is in the second block and the odd string at lane 1 is in the first, so
  // a disturbance in either block prevents the merge.
  EXPECT_EQ(build(4096, 4000, -1)->encoding, Encoding::Directory);
  EXPECT_EQ(build(4096, -1, 1)->encoding, Encoding::Directory);

  // A null is an empty string under a clear mask bit.
  CellRef with_null = build(3, 1, -1);
  // Within a single block a null does not rule out Constant: the one stored string serves lanes 0
  // and 2, and the mask hides lane 1.
  EXPECT_EQ(with_null->encoding, Encoding::Constant);
  EXPECT_EQ(column_values<std::string>(with_null.get()),
            (std::vector<std::optional<std::string>>{"same", std::nullopt, "same"}));

  // Blocks are Sym8 while every string has a word, Views otherwise.
  StrBuilder builder = new_str_builder();
  const std::string long_text = "a string longer than any view can inline";
  std::vector<std::optional<std::string>> expected;
  // The first 2048 strings have at most four digits and fill one block. The next block holds an
  // empty string, the 40-byte text, another empty string and then a null, so one long string is
  // enough to switch all four lanes to Views.
  for (size_t i = 0; i < 2048 + 3; ++i) {
    const std::string text = i < 2048 ? std::to_string(i) : (i == 2049 ? long_text : "");
    push_str(builder, text.data(), text.size());
    expected.push_back(text);
  }
  push_str_null(builder);
  expected.push_back(std::nullopt);
  CellRef column = build_str_vector(std::move(builder));
  ASSERT_EQ(column->encoding, Encoding::Directory);
  EXPECT_EQ(leaves_of(column.get())[0]->encoding, Encoding::Sym8);
  EXPECT_EQ(leaves_of(column.get())[1]->encoding, Encoding::Views);
  // Separates empty from null: lanes 2048 and 2050 must read back as empty strings, lane 2051 as
  // nullopt.
  EXPECT_EQ(column_values<std::string>(column.get()), expected);
}

TEST(ColumnBuilder, ExtendFillsThePendingBlockThenEncodesFullBlocksDirectly) {
  IntBuilder builder = new_int_builder(Kind::Int);
  // The 100 pending lanes need 1948 more to fill a block. Of the 5000 extended lanes, 3052 are
  // then left: one full block of 2048 and a rest of 1004.
  for (int64_t i = 0; i < 100; ++i) push_int(builder, i * i);
  std::vector<int64_t> run(5000);
  for (size_t i = 0; i < run.size(); ++i) run[i] = int64_t(i % 17);
  extend_int_builder(builder, run.data(), run.size());
  // The total already includes lanes that are still pending, before finish has encoded them.
  EXPECT_EQ(builder.total(), 5100u);
  BlockList blocks = finish_int_builder(std::move(builder));
  ASSERT_EQ(blocks.cells.size(), 3u);
  EXPECT_EQ(blocks.cells[0]->lanes, 2048u);
  EXPECT_EQ(blocks.cells[1]->lanes, 2048u);
  EXPECT_EQ(blocks.cells[2]->lanes, 1004u);
  EXPECT_EQ(blocks.total_lanes, 5100u);

  // Validity that is all 1 is the same as none; a short one is a caller error.
  IntBuilder with_validity = new_int_builder(Kind::Int);
  const std::vector<uint8_t> all_valid(run.size(), 1);
  extend_int_builder(with_validity, run.data(), run.size(), all_valid);
  IntBuilder without = new_int_builder(Kind::Int);
  extend_int_builder(without, run.data(), run.size());
  // Both columns are temporaries that live until the end of the full expression, so the raw
  // pointers stay valid during the comparison.
  expect_identical(build_int_vector(std::move(with_validity)).get(), build_int_vector(std::move(without)).get());
  IntBuilder short_validity = new_int_builder(Kind::Int);
  // Validity must cover the whole run. Nine bytes for ten lanes stop the call with a message
  // instead of treating the last lane as valid or null.
  EXPECT_EQ(stop_message([&] { extend_int_builder(short_validity, run.data(), 10, std::span(all_valid).first(9)); }),
            "range end index 10 out of range for slice of length 9");
}

// --- Push and extend build the same column -------------------------------------------------------

// Lanes of a random column in one of a few regimes, so constants, progressions and general blocks
// all occur, with or without nulls.
template <class Lane>
struct RandomColumn {
  // Null lanes have an entry here too, so values and validity share one index.
  std::vector<Lane> values;
  std::vector<uint8_t> validity;
};

// Results depend only on the state of the generator, so a seed replays the same column. The order
// of the draws is part of that: adding or removing one changes every later lane.
template <class Lane>
RandomColumn<Lane> random_column(std::mt19937_64& random, size_t lanes) {
  RandomColumn<Lane> column;
  const int regime = int(random() % 4);
  // Half of the columns have no nulls, a quarter about one in a thousand and a quarter about one
  // in five. Rare nulls leave many blocks without any, which tests the mix of masked and unmasked
  // blocks.
  const int null_permille = std::array<int, 4>{0, 0, 1, 200}[random() % 4];
  const int64_t start = int64_t(random() % 1000) - 500;
  for (size_t i = 0; i < lanes; ++i) {
    // One value, a progression, small values, or zeros with a rare one.
    const int64_t value = regime == 0   ? start
                          : regime == 1 ? start + 3 * int64_t(i)
                          : regime == 2 ? int64_t(random() % 5)
                                        : int64_t(random() % 1000 == 0);
    if constexpr (std::is_same_v<Lane, double>) {
      // About half of the zeros turn into -0.0, so a builder that compared doubles by value would
      // be caught by the bitwise checks.
      column.values.push_back(value == 0 && random() % 2 ? -0.0 : double(value));
    } else if constexpr (std::is_same_v<Lane, uint8_t>) {
      column.values.push_back(uint8_t(value & 1));
    } else {
      column.values.push_back(value);
    }
    column.validity.push_back(int(random() % 1000) >= null_permille);
  }
  return column;
}

// Builds one random column twice, by single pushes and by a random mix of calls, then checks the
// two against each other and against the source lanes. The second check catches an error that both
// routes share.
template <class Lane>
void check_push_extend_equivalence(Kind kind, uint64_t seed) {
  std::mt19937_64 random(seed);
  // A third of the runs are short, from 0 to 49 lanes, which covers empty and single-block
  // columns. The others go up to 8999 lanes, or five blocks.
  const size_t lanes = random() % 3 == 0 ? random() % 50 : random() % 9000;
  const RandomColumn<Lane> column = random_column<Lane>(random, lanes);

  // The reference: one push per lane.
  LaneBuilder<Lane> reference(kind);
  for (size_t i = 0; i < lanes; ++i) {
    if (column.validity[i]) {
      reference.push(column.values[i]);
    } else {
      reference.push_null();
    }
  }
  // The same lanes through a random mix of pushes and extends of any length, with and without
  // validity bytes, some crossing block boundaries.
  LaneBuilder<Lane> mixed(kind);
  // The loop has no step of its own: each branch adds the number of lanes it consumed, which is at
  // least one.
  for (size_t next = 0; next < lanes;) {
    const size_t remaining = lanes - next;
    // Only bool lanes have the fifth choice, the packed bitmap call.
    const int call = int(random() % (std::is_same_v<Lane, uint8_t> ? 5 : 4));
    if constexpr (std::is_same_v<Lane, uint8_t>) {
      if (call == 4) {
        // Bool runs as bitmaps at a random bit offset, a null lane's value bit set, the validity
        // left out now and then when the run has no null.
        const size_t run = std::min(remaining, size_t(random() % 6000) + 1);
        // Values and validity get separate offsets from 0 to 19, so their bits are usually out of
        // step and may start past the first byte. Rounding up sizes the buffers: offset 13 with 10
        // lanes needs 23 bits, so 3 bytes.
        const uint64_t values_first = random() % 20;
        const uint64_t validity_first = random() % 20;
        std::vector<uint8_t> value_bits((values_first + run + 7) / 8, 0);
        std::vector<uint8_t> valid_bits((validity_first + run + 7) / 8, 0);
        bool any_null = false;
        for (size_t i = 0; i < run; ++i) {
          const bool valid = column.validity[next + i] != 0;
          any_null = any_null || !valid;
          // Null lanes get a set value bit on purpose. If it leaked into the column, the payload
          // would differ from the one made by push_null.
          if (!valid || column.values[next + i]) value_bits[(values_first + i) / 8] |= uint8_t(1u << ((values_first + i) % 8));
          if (valid) valid_bits[(validity_first + i) / 8] |= uint8_t(1u << ((validity_first + i) % 8));
        }
        // Validity may be dropped only when the run has no null, otherwise null lanes would turn
        // into real values.
        const bool no_validity = !any_null && random() % 2;
        mixed.extend_packed(value_bits.data(), values_first, no_validity ? nullptr : valid_bits.data(), validity_first,
                            run);
        next += run;
        continue;
      }
    }
    if (call == 0) {
      if (column.validity[next]) {
        mixed.push(column.values[next]);
      } else {
        mixed.push_null();
      }
      ++next;
      continue;
    }
    // Choice 3 takes runs of up to 6000 lanes, enough to span several blocks, while the others
    // stay at 300 or below and mostly land inside the pending block.
    const size_t run = std::min(remaining, size_t(random() % (call == 3 ? 6000 : 300)) + 1);
    const std::span<const uint8_t> validity(column.validity.data() + next, run);
    const bool all_valid = std::find(validity.begin(), validity.end(), uint8_t{0}) == validity.end();
    if (all_valid && random() % 2) {
      mixed.extend(column.values.data() + next, run, std::nullopt);
    } else {
      // Null lanes may hold anything in the caller's values.
      std::vector<Lane> values(column.values.begin() + next, column.values.begin() + next + run);
      for (size_t i = 0; i < run; ++i) {
        if (!validity[i]) values[i] = Lane(7);
      }
      mixed.extend(values.data(), run, validity);
    }
    next += run;
  }
  ASSERT_EQ(mixed.total(), lanes);
  CellRef expected = std::move(reference).build();
  CellRef actual = std::move(mixed).build();
  expect_identical(expected.get(), actual.get());

  const std::vector<std::optional<Lane>> values = column_values<Lane>(actual.get());
  ASSERT_EQ(values.size(), lanes);
  for (size_t i = 0; i < lanes; ++i) {
    if (!column.validity[i]) {
      ASSERT_FALSE(values[i]) << i;
    } else if constexpr (std::is_same_v<Lane, double>) {
      // Plain equality would accept 0.0 for -0.0, so doubles are compared by their bits.
      ASSERT_EQ(std::bit_cast<uint64_t>(*values[i]), std::bit_cast<uint64_t>(column.values[i])) << i;
    } else {
      ASSERT_EQ(*values[i], column.values[i]) << i;
    }
  }
}

TEST(ColumnBuilder, PushAndExtendBuildByteIdenticalColumns) {
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE(seed);
    check_push_extend_equivalence<int64_t>(seed % 5 == 0 ? Kind::Date : Kind::Int, seed);
    check_push_extend_equivalence<double>(Kind::Float, seed);
    check_push_extend_equivalence<uint8_t>(Kind::Bool, seed);
    // A fatal failure inside the helper only leaves the helper. Without this check the loop would
    // go on and bury the first bad seed under later ones.
    if (HasFatalFailure()) return;
  }
}

TEST(ColumnBuilder, BoolBytesAreNormalisedOnEveryPath) {
  // Any non-zero byte counts as true and must be stored as 1. The byte 2 has a clear lowest bit,
  // so code that merely masked it would build false.
  std::vector<uint8_t> bytes(4096, 2);
  BoolBuilder pushed = new_bool_builder();
  for (uint8_t byte : bytes) push_bool(pushed, byte);
  BoolBuilder extended = new_bool_builder();
  extend_bool_builder(extended, bytes.data(), bytes.size());
  BoolBuilder masked = new_bool_builder();
  // Validity bytes follow the same rule: 3 means valid, just as 1 does.
  const std::vector<uint8_t> validity(bytes.size(), 3);
  extend_bool_builder(masked, bytes.data(), bytes.size(), validity);
  CellRef expected = build_bool_vector(std::move(pushed));
  EXPECT_EQ(expected->encoding, Encoding::Constant);
  EXPECT_EQ(expected->inline_words[0], 1u);
  expect_identical(expected.get(), build_bool_vector(std::move(extended)).get());
  expect_identical(expected.get(), build_bool_vector(std::move(masked)).get());
}

// A builder sized for a few lanes grows to a full block when more come, by every road, and builds
// the same column as a full-sized one.
TEST(ColumnBuilder, ShortSizedBuildersGrowToFullBlocks) {
  std::vector<int64_t> values(5000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * i % 977);
  std::vector<uint8_t> validity(values.size(), 1);
  // Lanes 0, 7, 14 and so on are null, so every block has a mask that must survive the growth as
  // well.
  for (size_t i = 0; i < validity.size(); i += 7) validity[i] = 0;
  IntBuilder full = new_int_builder(Kind::Int);
  // The second argument is a size hint and not a limit: 5000 lanes go into builders sized for 1
  // and 3. It must leave no trace in the blocks.
  IntBuilder pushed = new_int_builder(Kind::Int, 1);
  IntBuilder extended = new_int_builder(Kind::Int, 3);
  for (size_t i = 0; i < values.size(); ++i) {
    if (validity[i]) {
      push_int(full, values[i]);
      push_int(pushed, values[i]);
    } else {
      push_int_null(full);
      push_int_null(pushed);
    }
  }
  extend_int_builder(extended, values.data(), values.size(), validity);
  CellRef expected = build_int_vector(std::move(full));
  expect_identical(expected.get(), build_int_vector(std::move(pushed)).get());
  expect_identical(expected.get(), build_int_vector(std::move(extended)).get());

  StrBuilder strings_full = new_str_builder();
  StrBuilder strings_short = new_str_builder(2);
  // There are 300 distinct short strings, and every eleventh lane is null. The 3000 lanes cross
  // one block boundary, so the short builder grows and then starts a second block.
  for (size_t i = 0; i < 3000; ++i) {
    const std::string text = "s" + std::to_string(i % 300);
    if (i % 11 == 0) {
      push_str_null(strings_full);
      push_str_null(strings_short);
    } else {
      push_str(strings_full, text.data(), text.size());
      push_str(strings_short, text.data(), text.size());
    }
  }
  expect_identical(build_str_vector(std::move(strings_full)).get(), build_str_vector(std::move(strings_short)).get());
}

// --- Sym8 columns from words ---------------------------------------------------------------------

TEST(BuildSym8Vector, BlocksMasksAndShape) {
  std::vector<uint64_t> words(2049);
  for (size_t i = 0; i < words.size(); ++i) words[i] = pack_short_str(std::to_string(i)).value();
  std::vector<uint8_t> validity(words.size(), 1);
  // The strings "0", "1", "2" are in ascending order and no lane is null, so one Sym8 cell carries
  // both SORTED and the statistics.
  CellRef single = build_sym8_vector(std::span(words).first(3), std::span(validity).first(3));
  EXPECT_EQ(single->encoding, Encoding::Sym8);
  EXPECT_EQ(single->attrs, SORTED | HAS_STATS);

  // The only null is the single lane of the second block. The Directory reports HAS_NULLS for the
  // whole column, while the first leaf must not.
  validity[2048] = 0;
  CellRef column = build_sym8_vector(words, validity);
  ASSERT_EQ(column->encoding, Encoding::Directory);
  EXPECT_EQ(leaf_lanes(column.get()), (std::vector<uint64_t>{2048, 1}));
  EXPECT_EQ(column->attrs, HAS_NULLS);
  EXPECT_FALSE(leaves_of(column.get())[0]->attrs & HAS_NULLS);
  const std::vector<std::optional<std::string>> values = column_values<std::string>(column.get());
  EXPECT_EQ(values[1234], "1234");
  EXPECT_FALSE(values[2048]);

  // Words and validity must have equal length; 5 bytes for 2049 words stop the call.
  EXPECT_EQ(stop_message([&] { build_sym8_vector(words, std::span(validity).first(5)); }),
            "assertion failed: validity.len() == words.len()");
}

TEST(ExtendWithRepeatedString, AppendsCopiesThenTheStringItself) {
  std::vector<std::string> strings = {"first"};
  // The count is the total number of strings added, including the one passed in: 3 adds three, not
  // four. With 0 the passed string is discarded and the size stays 4.
  extend_with_repeated_string(strings, 3, std::string("again"));
  EXPECT_EQ(strings, (std::vector<std::string>{"first", "again", "again", "again"}));
  extend_with_repeated_string(strings, 0, std::string("dropped"));
  EXPECT_EQ(strings.size(), 4u);
}

}  // namespace
}  // namespace tarvik
