/*
 * Checks how a column is accepted as an asof on-key, by two routes: an attribute-only proof of
 * ascending order, and a check that may fall back to reading the values. A table pairs each column
 * with the expected answer of both routes, and one loop runs them over it. Block statistics are
 * forged or left out so that the routes can disagree. Kinds without a usable order end in a stop
 * message instead of an error result.
 */
#include "exec/asof/on_key.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "block_mask.h"
#include "column_fixtures.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "encoded_cells.h"
#include "lane_values.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::bits;
using testing::directory_of;
using testing::make_plain_ints;

// Marks a block SORTED, with the given statistics or none, whatever its values hold: the proof
// must then come from the attributes alone.
CellRef marked(CellRef cell, std::optional<std::pair<uint64_t, uint64_t>> stats) {
  cell->attrs |= SORTED;
  // Statistics left by the encoder are dropped first, so passing none really leaves the block
  // without bounds.
  cell->attrs &= static_cast<uint8_t>(~HAS_STATS);
  if (stats) {
    cell->attrs |= HAS_STATS;
    // Bounds are stored as raw 64-bit words, low then high, so Float callers pass their doubles
    // through bits().
    cell->inline_words[2] = stats->first;
    cell->inline_words[3] = stats->second;
  }
  return cell;
}

// Statistics here come from the values really stored, so the proof has true bounds to compare
// across the two blocks.
CellRef two_int_blocks(std::vector<int64_t> first, std::vector<int64_t> second) {
  std::vector<CellRef> blocks;
  blocks.push_back(make_plain_ints(first));
  blocks.push_back(make_plain_ints(second));
  for (CellRef& block : blocks) set_int_stats(block.get(), std::span<const int64_t>(
      reinterpret_cast<const int64_t*>(block->payload), block->lanes), std::nullopt);
  return directory_of(Kind::Int, std::move(blocks));
}

// proven is the expected answer of the attribute proof, passes that of the full check. A proven
// column must pass as well, while an unproven one may still pass on its values.
struct ProofCase {
  std::string name;
  CellRef column;
  bool proven;
  bool passes;
};

TEST(AsofOnKey, ProofsAndValueChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ProofCase> cases;
  cases.push_back({"empty Int", CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0)), true, true});
  // With zero rows Bool is accepted; the same kind with rows stops in the test below.
  cases.push_back({"empty Bool", CellRef::adopt(alloc_cell(Kind::Bool, Encoding::Plain, 0)), true, true});
  // Blocks may touch: the first ends at 5 and the second starts at 5, and 5 <= 5 keeps the order.
  cases.push_back({"stats 1..5 then 5..9", two_int_blocks({1, 3, 5}, {5, 7, 9}), true, true});
  // Each block ascends by itself, but 6 > 5 at the boundary breaks the column.
  cases.push_back({"stats 1..6 then 5..9", two_int_blocks({1, 3, 6}, {5, 7, 9}), false, false});
  // Attributes alone: values that descend are never read once the statistics prove order.
  std::vector<CellRef> lying;
  lying.push_back(marked(make_plain_ints({9, 1}), std::pair<uint64_t, uint64_t>{1, 9}));
  // The forged bounds 1..9 and 10..10 are in order although the stored values run 9, 1, 0.
  lying.push_back(marked(make_plain_ints({0}), std::pair<uint64_t, uint64_t>{10, 10}));
  cases.push_back({"attributes decide", directory_of(Kind::Int, std::move(lying)), true, true});
  std::vector<CellRef> float_blocks;
  float_blocks.push_back(marked(encode_float_plain(std::vector<double>{1.0, 2.0}, std::nullopt), std::nullopt));
  float_blocks.push_back(marked(encode_float_plain(std::vector<double>{2.0, 8.5}, std::nullopt), std::nullopt));
  // Without bounds nothing links one block to the next, so the values 1, 2, 2, 8.5 have to be
  // read.
  cases.push_back({"Float SORTED without stats", directory_of(Kind::Float, std::move(float_blocks)), false, true});
  std::vector<CellRef> float_stats;
  float_stats.push_back(marked(encode_float_plain(std::vector<double>{1.0, 2.0}, std::nullopt),
                               std::pair{bits(1.0), bits(2.0)}));
  // A NaN bound compares false with everything, so it can't prove 2.0 <= low; the stored values
  // still pass.
  float_stats.push_back(marked(encode_float_plain(std::vector<double>{2.0, 3.0}, std::nullopt),
                               std::pair{bits(nan), bits(3.0)}));
  cases.push_back({"Float stats with a NaN", directory_of(Kind::Float, std::move(float_stats)), false, true});
  cases.push_back({"Sequence step -1, 3 lanes", marked(make_sequence_cell(5, -1, 3), std::nullopt), false, false});
  // A negative step is not proven even for one lane, yet a single value has no neighbour to be out
  // of order with.
  cases.push_back({"Sequence step -1, 1 lane", marked(make_sequence_cell(5, -1, 1), std::nullopt), false, true});
  // The lanes would be max - 1, max and max + 1, and the last does not fit in int64_t, so a
  // positive step alone proves nothing.
  cases.push_back({"Sequence past the top", marked(make_sequence_cell(std::numeric_limits<int64_t>::max() - 1, 1, 3),
                                                  std::nullopt), false, false});
  cases.push_back({"Sequence step 0", marked(make_sequence_cell(5, 0, 4000), std::nullopt), true, true});
  // A lone NaN fails although there is no second row to compare it with.
  cases.push_back({"Float NaN row", encode_float_plain(std::vector<double>{nan}, std::nullopt), false, false});
  // The stored values ascend, so only the null makes this fail.
  cases.push_back({"null in the last row",
                   make_plain_ints({1, 2, 3}, testing::mask_of({true, true, false})), false, false});
  cases.push_back({"repeated equal values", make_plain_ints({4, 4, 4, 4}), false, true});
  std::vector<CellRef> words;
  // These blocks are not passed through marked(): what the encoder records is enough for the
  // proof, with "ab" on both sides of the boundary.
  words.push_back(encode_str_sym8_from_views(std::vector<std::string_view>{"a", "ab"}, std::nullopt));
  words.push_back(encode_str_sym8_from_views(std::vector<std::string_view>{"ab", "b"}, std::nullopt));
  cases.push_back({"Str Sym8 blocks", directory_of(Kind::Str, std::move(words)), true, true});
  cases.push_back({"Str descending", encode_str_views(std::vector<std::string_view>{"b", "ab"}, std::nullopt), false,
                   false});

  for (const ProofCase& sample : cases) {
    EXPECT_EQ(zonemaps_prove_sorted(sample.column.get()), sample.proven) << sample.name;
    const KernelResult<void> checked = check_sorted_on_key(sample.column.get());
    EXPECT_EQ(checked.ok(), sample.passes) << sample.name;
    if (!checked.ok()) {
      EXPECT_EQ(EngineError(checked.error()).to_string(), "shape mismatch") << sample.name;
    }
  }
}

TEST(AsofOnKey, UnorderableKindsStop) {
  const std::string unreachable = "internal error: entered unreachable code: ";
  const CellRef flags = marked(make_bool_constant(true, 3), std::nullopt);
  EXPECT_EQ(stop_message([&] { cell_proves_sorted(Kind::Bool, flags.get()); }),
            unreachable + "asof on-key must be orderable, see Kind::is_orderable");
  // Unsorted Bool columns reach the value check, which refuses Bool too.
  EXPECT_EQ(stop_message([&] { (void)check_sorted_on_key(make_bool_constant(true, 3).get()); }),
            unreachable + "bool is not an asof on-key");
}

}  // namespace
}  // namespace tarvik
