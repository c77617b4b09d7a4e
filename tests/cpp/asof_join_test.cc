/*
 * Checks the as-of join against a brute-force model, with fixed cases for match rules, errors,
 * output layout, cancellation and run checks. A side keeps its keys twice: as plain values that
 * the model scans row by row, and as encoded columns that the join reads. The right side usually
 * carries its row numbers in a column named "rid", so the gathered output can be turned back into
 * matched rows and compared with the model. Random trials send the same two sides through the
 * generic path, the public entry and, for the backward strategy with one or two by-keys, the fast
 * paths. Later tests call single stages directly where the entry would hide which path or check
 * gave the answer.
 */
#include "exec/asof/asof.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "column_fixtures.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encoded_cells.h"
#include "exec/asof/generic.h"
#include "exec/asof/one_by_key.h"
#include "exec/asof/output.h"
#include "exec/asof/two_by_key.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::Rows;

// --- A side of a test join and the brute-force model ------------------------------------------------

enum class OnKind : uint8_t { Int, Timestamp, Float, Str };

// One on-key value in the model: an integer (Int, Timestamp; Str as the rank of its text) or a float.
using OnValue = std::variant<int64_t, double>;

// Holds the same keys in two forms: `by` and `on` feed the model, `columns` and `names` feed the
// join, and both must describe the same rows. Sides from make_side place the by-keys first, then
// the on-key, then the row numbers, so the on-key sits at index by_count. Several tests fill only
// the columns, and those sides must not be given to the model.
struct AsofSide {
  std::vector<std::vector<std::optional<int64_t>>> by;  // by[column][row]
  std::vector<std::optional<OnValue>> on;               // none: a null on-key
  std::vector<CellRef> columns;
  std::vector<std::string> names;

  // Counts the model's on-keys, not the encoded column, so a side built from columns alone reports
  // 0 rows.
  uint64_t rows() const { return on.size(); }
  JoinSide join_side() const { return JoinSide{columns, names}; }
};

// The type held by `a` picks the comparison; `b` must hold the same type, because std::get throws
// on the other alternative. Equal values pass, which lets an exact match count both as backward
// and as forward.
bool at_most(const OnValue& a, const OnValue& b) {
  if (std::holds_alternative<int64_t>(a)) return std::get<int64_t>(a) <= std::get<int64_t>(b);
  return std::get<double>(a) <= std::get<double>(b);
}

// Comparing optionals makes two nulls equal and a null unequal to any number, so rows with null
// by-keys form a group of their own. With no by-keys the loop does not run and the whole side is
// one group.
bool same_group(const AsofSide& left, uint64_t l, const AsofSide& right, uint64_t r) {
  for (size_t column = 0; column < left.by.size(); ++column) {
    if (left.by[column][l] != right.by[column][r]) return false;
  }
  return true;
}

// For each left row, its group's right rows scanned one by one under the match rules.
std::vector<std::optional<uint64_t>> model_matches(const AsofSide& left, const AsofSide& right, AsofStrategy strategy,
                                                   AsofTolerance tolerance) {
  std::vector<std::optional<uint64_t>> out;
  for (uint64_t l = 0; l < left.rows(); ++l) {
    // Dereferenced without a test: the model needs non-null on-keys on both sides, and right
    // on-keys that ascend within each group. On unsorted input "last" and "first" by row position
    // would no longer mean nearest by value.
    const OnValue& value = *left.on[l];
    std::optional<uint64_t> backward;
    std::optional<uint64_t> forward;
    for (uint64_t r = 0; r < right.rows(); ++r) {
      if (!same_group(left, l, right, r)) continue;
      // Overwritten by each later row that qualifies, so among equal values the last one wins,
      // while `forward` below keeps the first. For left 5 and right 5, 5, 6, backward ends at row
      // 1 and forward stays at row 0.
      if (at_most(*right.on[r], value)) backward = r;
      if (!forward && at_most(value, *right.on[r])) forward = r;
    }
    std::optional<uint64_t> chosen;
    switch (strategy) {
      case AsofStrategy::Backward: chosen = backward; break;
      case AsofStrategy::Forward: chosen = forward; break;
      case AsofStrategy::Nearest:
        // Covers the case where just one direction has a candidate, or none; the distances are
        // compared only when both exist.
        chosen = backward ? backward : forward;
        if (backward && forward) {
          bool prefers_backward;
          if (std::holds_alternative<int64_t>(value)) {
            // Widened before subtracting because the distance between two int64 values may not fit
            // in int64: from 0 down to the int64 minimum it is 2^63. The `<=` sends ties backward,
            // so left 10 with right 7 and 13 takes 7.
            const __int128 v = std::get<int64_t>(value);
            prefers_backward = v - std::get<int64_t>(*right.on[*backward]) <= std::get<int64_t>(*right.on[*forward]) - v;
          } else {
            const double v = std::get<double>(value);
            prefers_backward = v - std::get<double>(*right.on[*backward]) <= std::get<double>(*right.on[*forward]) - v;
          }
          chosen = prefers_backward ? backward : forward;
        }
        break;
    }
    // The tolerance judges the row already chosen and does not reopen the choice. With left 10,
    // right 6 and 14 and tolerance 3, nearest picks 6 at distance 4 and the row ends without a
    // match. A tolerance needs integer on-keys, since the values are read as int64 here.
    if (chosen && tolerance) {
      const __int128 distance = static_cast<__int128>(std::get<int64_t>(value)) - std::get<int64_t>(*right.on[*chosen]);
      if ((distance < 0 ? -distance : distance) > *tolerance) chosen.reset();
    }
    out.push_back(chosen);
  }
  return out;
}

// Brings a path's matches into the model's form, with none for an absent match, so that EXPECT_EQ
// can compare whole vectors. The row field is read only when the match is present.
std::vector<std::optional<uint64_t>> as_optional(std::span<const AsofMatch> matches) {
  std::vector<std::optional<uint64_t>> out;
  for (const AsofMatch& match : matches) out.push_back(match.present() ? std::optional(match.row) : std::nullopt);
  return out;
}

// --- Building the columns ------------------------------------------------------------------------

// Block sizes that cut small columns into several blocks, so the checks meet block boundaries.
std::vector<size_t> random_cuts(std::mt19937_64& random) {
  std::vector<size_t> cuts;
  // Adding 1 keeps each size between 1 and 9. A size of 0 would stall the loop in on_key_column
  // that advances by these counts.
  for (int i = 0; i < 16; ++i) cuts.push_back(1 + random() % 9);
  return cuts;
}

// Zero padding to six digits makes text order agree with rank order: 9 and 10 give k000009 and
// k000010, whereas unpadded k10 would sort before k9. The model can therefore compare Str on-keys
// by rank. This holds for ranks from 0 to 999999, far above what the tests generate.
std::string str_of_rank(int64_t rank, bool long_texts) {
  char text[32];
  std::snprintf(text, sizeof text, long_texts ? "a-long-prefix-%06lld" : "k%06lld", static_cast<long long>(rank));
  return text;
}

// Encodes the model's on-keys as a column of the requested kind, keeping nulls as nulls. For Str
// the integer is a rank and is turned into text first. Empty input takes a separate route in each
// kind, as there are no rows to cut into blocks.
CellRef on_key_column(OnKind kind, const std::vector<std::optional<OnValue>>& values, const std::vector<size_t>& cuts,
                      bool long_texts) {
  switch (kind) {
    case OnKind::Int:
    case OnKind::Timestamp: {
      Rows<int64_t> rows;
      for (const auto& value : values) rows.push_back(value ? std::optional(std::get<int64_t>(*value)) : std::nullopt);
      if (rows.empty()) return testing::int_fixture(testing::Fixture::Builder, rows, cuts,
                                                    kind == OnKind::Int ? Kind::Int : Kind::Timestamp);
      return testing::int_fixture(testing::Fixture::Plain, rows, cuts, kind == OnKind::Int ? Kind::Int : Kind::Timestamp,
                                  true);
    }
    case OnKind::Float: {
      std::vector<CellRef> blocks;
      bool has_nulls = false;
      size_t start = 0;
      for (size_t cut = 0; start < values.size(); ++cut) {
        // Cut sizes are reused in a cycle and the last block takes what remains: 10 rows with cuts
        // 4 and 3 give blocks of 4, 3 and 3. A non-empty Float column needs a non-empty cut list,
        // because the index is taken modulo its size.
        const size_t count = std::min(cuts[cut % cuts.size()], values.size() - start);
        FloatBuilder builder = new_float_builder();
        for (size_t row = start; row < start + count; ++row) {
          if (values[row]) {
            builder.push(std::get<double>(*values[row]));
          } else {
            builder.push_null();
            // Gathered across all blocks, since the directory built at the end is told once
            // whether the column has nulls.
            has_nulls = true;
          }
        }
        blocks.push_back(std::move(builder).build());
        start += count;
      }
      // No values means no blocks, so an empty Float column comes straight from a fresh builder. A
      // single block is returned as it is, and a directory is built only for two or more.
      if (blocks.empty()) return new_float_builder().build();
      if (blocks.size() == 1) return std::move(blocks[0]);
      return testing::directory_of(Kind::Float, std::move(blocks), has_nulls);
    }
    case OnKind::Str: {
      Rows<std::string> rows;
      for (const auto& value : values) {
        rows.push_back(value ? std::optional(str_of_rank(std::get<int64_t>(*value), long_texts)) : std::nullopt);
      }
      if (rows.empty()) return testing::str_column(rows);
      return testing::str_fixture(testing::Fixture::Views, rows, cuts);
    }
  }
  return {};
}

// A by-key column: Int values, or the same values as texts (long ones go through the id dictionary).
CellRef by_key_column(const std::vector<std::optional<int64_t>>& values, bool as_str, const std::vector<size_t>& cuts) {
  // Text keys ignore `cuts`; only the Int form passes them on. Both forms keep nulls in place, so
  // the groups are the same whichever is used, and the model can go on comparing the integers.
  if (as_str) {
    Rows<std::string> rows;
    for (const auto& value : values) {
      rows.push_back(value ? std::optional("group-name-" + std::to_string(*value)) : std::nullopt);
    }
    return testing::str_column(rows);
  }
  return testing::int_fixture(testing::Fixture::Builder, values, cuts);
}

// Describes a random side for make_side. The defaults give an Int on-key with no by-keys, so the
// whole side is one ascending group. `sorted_by` is meant to be at most `by_count`.
struct SideShape {
  OnKind kind = OnKind::Int;
  size_t by_count = 0;
  // The on-key ascends within groups of the first `sorted_by` by-keys (by_count: the full groups).
  size_t sorted_by = 0;
  // Chooses text or Int by-key columns; the groups themselves do not change.
  bool str_by = false;
  // Matters only for Str on-keys, where it selects the longer prefix in str_of_rank.
  bool long_texts = false;
};

// A side of `rows` rows: by-key values 0 to 2 or null, on-keys ascending with repeats within each
// group of the first sorted_by by-keys, groups interleaved. `value_column` names a column of the
// row numbers, so the gathered output shows which right row each left row got.
AsofSide make_side(std::mt19937_64& random, const SideShape& shape, uint64_t rows, const std::string& value_column,
               int64_t base) {
  AsofSide side;
  side.by.assign(shape.by_count, {});
  // Latest on-key handed out for each combination of the first sorted_by by-keys. With sorted_by 0
  // there is one empty key, so the entire column ascends.
  std::map<std::vector<std::optional<int64_t>>, int64_t> last;
  for (uint64_t row = 0; row < rows; ++row) {
    std::vector<std::optional<int64_t>> key;
    for (size_t column = 0; column < shape.by_count; ++column) {
      const uint64_t draw = random() % 4;
      // One draw in four becomes null, so null groups turn up regularly on both sides and can
      // match each other.
      const std::optional<int64_t> value = draw == 3 ? std::nullopt : std::optional<int64_t>(draw);
      side.by[column].push_back(value);
      // Later by-keys still get values but stay out of the map key. With two by-keys and sorted_by
      // 1, rows that share the first key ascend together, and so each (first, second) pair within
      // them ascends too.
      if (column < shape.sorted_by) key.push_back(value);
    }
    // A new group starts at base plus 0 to 2, and later rows add 0 to 3, where 0 produces a
    // repeated on-key. Starting from base 1, the draws 2, 0, 3 give 3, 3, 6. The random argument
    // is evaluated even when the key exists, so each row consumes the same number of draws.
    auto [at, inserted] = last.try_emplace(key, base + static_cast<int64_t>(random() % 3));
    if (!inserted) at->second += static_cast<int64_t>(random() % 4);
    const int64_t value = at->second;
    if (shape.kind == OnKind::Float) {
      // Halves are exact in binary floating point, so 3 becomes exactly 1.5. The float on-keys
      // keep the order and the ties of the integers they come from.
      side.on.emplace_back(OnValue(static_cast<double>(value) * 0.5));
    } else {
      side.on.emplace_back(OnValue(value));
    }
  }
  const std::vector<size_t> cuts = random_cuts(random);
  for (size_t column = 0; column < shape.by_count; ++column) {
    side.columns.push_back(by_key_column(side.by[column], shape.str_by, cuts));
    side.names.push_back("by" + std::to_string(column));
  }
  // Added right after the by-keys; generic_of and the fast-path calls find the on-key at index
  // by_count because of this order.
  side.columns.push_back(on_key_column(shape.kind, side.on, cuts, shape.long_texts));
  side.names.push_back("on");
  Rows<int64_t> numbers;
  for (uint64_t row = 0; row < rows; ++row) numbers.push_back(static_cast<int64_t>(row));
  side.columns.push_back(testing::int_fixture(testing::Fixture::Builder, numbers, cuts));
  side.names.push_back(value_column);
  return side;
}

// Pairs each by-key with the column of the same name on the other side, using the names make_side
// gives. A count of 0 yields no pairs, which is a join without groups.
NamePairs by_pairs(size_t count) {
  NamePairs pairs;
  for (size_t column = 0; column < count; ++column) pairs.emplace_back("by" + std::to_string(column), "by" + std::to_string(column));
  return pairs;
}

std::vector<uint64_t> by_positions(size_t count) {
  std::vector<uint64_t> positions;
  for (uint64_t column = 0; column < count; ++column) positions.push_back(column);
  return positions;
}

// Relies on make_side's layout: by-keys at positions 0 to by_count - 1 and the on-key at by_count,
// identical on both sides. With by_count 0 the position list is empty and the on-key is column 0.
KernelResult<AsofMatches> generic_of(const AsofSide& left, const AsofSide& right, size_t by_count, AsofStrategy strategy,
                                     AsofTolerance tolerance, QueryContext& ctx) {
  const std::vector<uint64_t> by = by_positions(by_count);
  return asof_generic(left.columns, by, by_count, right.columns, by, by_count, strategy, tolerance, ctx);
}

// The right row each left row got, read back from the gathered "rid" column.
std::vector<std::optional<uint64_t>> gathered_rows(const JoinOutput& out) {
  const auto name = std::find(out.names.begin(), out.names.end(), "rid");
  EXPECT_NE(name, out.names.end());
  const FlatInts flat = flatten_vector_ints(out.columns[static_cast<size_t>(name - out.names.begin())].get());
  std::vector<std::optional<uint64_t>> rows;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    // The right side's row numbers contain no nulls, so a null here can only mean that the left
    // row found no match. That makes the result directly comparable with model_matches.
    rows.push_back(flat.validity[row] ? std::optional(static_cast<uint64_t>(flat.values[row])) : std::nullopt);
  }
  return rows;
}

const char* strategy_name(AsofStrategy strategy) {
  switch (strategy) {
    case AsofStrategy::Backward: return "backward";
    case AsofStrategy::Forward: return "forward";
    case AsofStrategy::Nearest: return "nearest";
  }
  return "?";
}

// --- The model against every path ------------------------------------------------------------------

TEST(AsofJoin, EveryPathAgreesWithTheModel) {
  // A fixed seed repeats the same trials on each run, so the trial number in a failure label is
  // enough to reproduce it.
  std::mt19937_64 random(68);
  const OnKind kinds[] = {OnKind::Int, OnKind::Timestamp, OnKind::Float, OnKind::Str};
  const AsofStrategy strategies[] = {AsofStrategy::Backward, AsofStrategy::Forward, AsofStrategy::Nearest};
  uint64_t two_key_fast = 0;
  // Two workers: the threaded paths still split, without a thread per core for every small join.
  testing::WorkersFor scope(2);
  // The trial number is read as mixed digits: kind changes each trial, the by-key count every 4,
  // the strategy every 16, so 48 trials cover all combinations. Trial 40 is Int (40 % 4 = 0), two
  // by-keys (10 % 4 = 2) and nearest (40 / 16 = 2), with Int by-keys, sorted_by 1 and a tolerance.
  for (int trial = 0; trial < 360; ++trial) {
    SideShape shape;
    shape.kind = kinds[trial % 4];
    shape.by_count = static_cast<size_t>(trial / 4 % 4);
    shape.str_by = trial % 3 == 0;
    shape.long_texts = trial % 5 == 0;
    // Two of three trials with two keys keep the on-key ascending within the first key alone, which
    // the two-key path takes without declining.
    shape.sorted_by = shape.by_count == 2 && trial % 3 != 0 ? 1 : shape.by_count;
    const AsofStrategy strategy = strategies[trial / 16 % 3];
    // Nearest needs distances, which texts do not have; the entry rejects this pair, as a later
    // test checks.
    if (strategy == AsofStrategy::Nearest && shape.kind == OnKind::Str) continue;
    AsofTolerance tolerance;
    if ((shape.kind == OnKind::Int || shape.kind == OnKind::Timestamp) && trial % 2 == 0) {
      // Draws 0 to 3, the same range as the steps between on-keys, so some matches fall inside the
      // tolerance and others outside. With 0, only equal on-keys match.
      tolerance = static_cast<int64_t>(random() % 4);
    }
    // Sizes run from 0 to 39, so empty sides occur too. The right side starts one higher than the
    // left, which leaves some left rows below their whole right group and therefore without a
    // backward match.
    const AsofSide left = make_side(random, shape, random() % 40, "lid", 0);
    const AsofSide right = make_side(random, shape, random() % 40, "rid", 1);
    const auto expected = model_matches(left, right, strategy, tolerance);
    const std::string label = "trial " + std::to_string(trial) + " " + strategy_name(strategy) + " by " +
                              std::to_string(shape.by_count) + " kind " + std::to_string(static_cast<int>(shape.kind)) +
                              (tolerance ? " tolerance " + std::to_string(*tolerance) : "");

    QueryContext ctx;
    KernelResult<AsofMatches> generic = generic_of(left, right, shape.by_count, strategy, tolerance, ctx);
    // A fatal check, because value() is read on the next line and a failed result has none to
    // compare.
    ASSERT_TRUE(generic.ok()) << label;
    EXPECT_EQ(as_optional(generic.value()), expected) << label;

    KernelResult<JoinOutput> joined = execute_asof_join(left.join_side(), right.join_side(), "on", "on",
                                                        by_pairs(shape.by_count), strategy, tolerance, ctx);
    ASSERT_TRUE(joined.ok()) << label;
    EXPECT_EQ(gathered_rows(joined.value()), expected) << label;
    // Compares the cell pointers, not their contents. Each left row gives exactly one output row
    // in the same order, so the join can hand the left cell on without gathering it.
    EXPECT_EQ(joined.value().columns.front().get(), left.columns.front().get()) << "left columns are shared";

    // The fast paths take no strategy argument and answer backward joins only, so the rest of the
    // trial is skipped for the other two.
    if (strategy != AsofStrategy::Backward) continue;
    const Cell* left_on = left.columns[shape.by_count].get();
    const Cell* right_on = right.columns[shape.by_count].get();
    if (shape.by_count == 1) {
      KernelResult<AsofMatches> fast =
          asof_one_by_key(left.columns[0].get(), right.columns[0].get(), left_on, right_on, tolerance, ctx);
      ASSERT_TRUE(fast.ok()) << label;
      EXPECT_EQ(as_optional(fast.value()), expected) << label;
    }
    if (shape.by_count == 2) {
      // Three outcomes are possible here: an error, an empty optional when the path declines, or
      // matches. A decline is a success without an answer, so it is tested apart from ok().
      KernelResult<std::optional<AsofMatches>> fast =
          asof_two_by_keys(left.columns[0].get(), right.columns[0].get(), left.columns[1].get(),
                           right.columns[1].get(), left_on, right_on, tolerance, ctx);
      ASSERT_TRUE(fast.ok()) << label;
      if (shape.sorted_by == 1) {
        ASSERT_TRUE(fast.value().has_value()) << label << ": sorted within the primary key, no decline";
      }
      if (fast.value()) {
        // Counts the trials that really compared the two-key path's matches; a decline passes by
        // without raising it.
        ++two_key_fast;
        EXPECT_EQ(as_optional(*fast.value()), expected) << label;
      }
    }
  }
  // Guards against the two-key comparison being skipped unnoticed. In each round of 48, trials 8
  // to 11 are backward with two by-keys, and 8, 10 and 11 use sorted_by 1. Eight rounds reach them
  // within 360 trials, so at least 24 comparisons are due.
  EXPECT_GT(two_key_fast, 10u);
}

// --- Fixed cases of the match rules --------------------------------------------------------------

AsofSide int_side(std::vector<int64_t> on, const std::string& value_column) {
  AsofSide side;
  Rows<int64_t> rows;
  for (const int64_t value : on) {
    side.on.emplace_back(OnValue(value));
    rows.push_back(value);
  }
  side.columns.push_back(testing::int_fixture(testing::Fixture::Builder, rows, {}));
  side.names.push_back("on");
  Rows<int64_t> numbers;
  for (size_t row = 0; row < on.size(); ++row) numbers.push_back(static_cast<int64_t>(row));
  side.columns.push_back(testing::int_fixture(testing::Fixture::Builder, numbers, {}));
  side.names.push_back(value_column);
  return side;
}

TEST(AsofJoin, NearestTiesEndsAndTolerance) {
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<int64_t> left;
    std::vector<int64_t> right;
    AsofStrategy strategy;
    AsofTolerance tolerance;
    // One entry for each left row: the number of the matched right row, or none.
    std::vector<std::optional<uint64_t>> expected;
  };
  // The int64 cases probe distances that int64 cannot hold. From 0 the minimum is 2^63 away and
  // the maximum 2^63 - 1, so forward wins by one. From maximum to minimum the distance is 2^64 -
  // 1, beyond even the largest tolerance, so there is no match; a wrapped subtraction would give
  // -1 and look close.
  const std::vector<Case> cases = {
      {"tie goes backward", {10}, {7, 13}, AsofStrategy::Nearest, {}, {0}},
      {"nearer backward", {10}, {8, 13}, AsofStrategy::Nearest, {}, {0}},
      {"nearer forward", {10}, {7, 12}, AsofStrategy::Nearest, {}, {1}},
      {"int64 ends pick forward", {0}, {MIN, MAX}, AsofStrategy::Nearest, {}, {1}},
      {"equal values: backward the last", {5}, {5, 5, 6}, AsofStrategy::Backward, {}, {1}},
      {"equal values: forward the first", {5}, {4, 5, 5}, AsofStrategy::Forward, {}, {1}},
      {"equal values: nearest the last", {5}, {5, 5, 6}, AsofStrategy::Nearest, {}, {1}},
      {"backward tolerance 2 too far", {10}, {7}, AsofStrategy::Backward, 2, {std::nullopt}},
      {"backward tolerance 2 in reach", {10}, {8}, AsofStrategy::Backward, 2, {0}},
      {"forward tolerance 2 too far", {10}, {13}, AsofStrategy::Forward, 2, {std::nullopt}},
      {"forward tolerance 2 in reach", {10}, {12}, AsofStrategy::Forward, 2, {0}},
      {"tolerance 1 takes distances 0 and 1 only", {10, 11, 12}, {10}, AsofStrategy::Backward, 1, {0, 0, std::nullopt}},
      {"tolerance over the whole range", {MAX}, {MIN}, AsofStrategy::Backward, MAX, {std::nullopt}},
      {"a too-far nearest tries no other row", {10}, {6, 14}, AsofStrategy::Nearest, 3, {std::nullopt}},
      {"below every right row", {1, 9}, {2, 3}, AsofStrategy::Backward, {}, {std::nullopt, 1}},
      {"empty right", {1, 2}, {}, AsofStrategy::Forward, {}, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    const AsofSide left = int_side(c.left, "lid");
    const AsofSide right = int_side(c.right, "rid");
    QueryContext ctx;
    KernelResult<JoinOutput> joined =
        execute_asof_join(left.join_side(), right.join_side(), "on", "on", {}, c.strategy, c.tolerance, ctx);
    ASSERT_TRUE(joined.ok()) << c.name;
    EXPECT_EQ(gathered_rows(joined.value()), c.expected) << c.name;
  }
}

// --- Preconditions ---------------------------------------------------------------------------------

TEST(AsofJoin, UnusableOrDescendingOnKeysAreShapeErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::optional<OnValue>> left_on;
    std::vector<std::optional<OnValue>> right_on;
    std::vector<std::optional<int64_t>> left_by;
    std::vector<std::optional<int64_t>> right_by;
    OnKind kind;
  };
  // Each case must fail with the by-key and without it, so its on-keys break the rule both ways.
  // Right values 5, 9, 4 in groups 0, 1, 0 descend from 5 to 4 inside group 0, and from 9 to 4
  // when the side is one group. The empty left side shows that the right side is checked even when
  // there is nothing to match.
  const std::vector<Case> cases = {
      {"null right on-key", {OnValue(int64_t{1})}, {OnValue(int64_t{1}), std::nullopt}, {0}, {0, 0}, OnKind::Int},
      {"null left on-key", {std::nullopt}, {OnValue(int64_t{1})}, {0}, {0}, OnKind::Int},
      {"NaN right on-key", {OnValue(1.0)}, {OnValue(nan)}, {0}, {0}, OnKind::Float},
      {"descending inside a right group", {OnValue(int64_t{1})}, {OnValue(int64_t{5}), OnValue(int64_t{9}), OnValue(int64_t{4})},
       {0}, {0, 1, 0}, OnKind::Int},
      {"descending inside a left group", {OnValue(int64_t{5}), OnValue(int64_t{1}), OnValue(int64_t{4})},
       {OnValue(int64_t{1})}, {1, 0, 1}, {0}, OnKind::Int},
      {"empty left, unsorted right", {}, {OnValue(int64_t{5}), OnValue(int64_t{4})}, {}, {0, 0}, OnKind::Int},
      {"descending Str within a group", {OnValue(int64_t{1})}, {OnValue(int64_t{3}), OnValue(int64_t{2})}, {0}, {2, 2},
       OnKind::Str},
  };
  const AsofStrategy strategies[] = {AsofStrategy::Backward, AsofStrategy::Forward, AsofStrategy::Nearest};
  for (const Case& c : cases) {
    for (const bool with_by : {false, true}) {
      for (const AsofStrategy strategy : strategies) {
        if (strategy == AsofStrategy::Nearest && c.kind == OnKind::Str) continue;
        AsofSide left;
        AsofSide right;
        // Fills only columns and names, with no "rid" column: these joins have to fail before any
        // output exists, and the model is not consulted.
        for (AsofSide* side : {&left, &right}) {
          const bool is_left = side == &left;
          const auto& on = is_left ? c.left_on : c.right_on;
          const auto& by = is_left ? c.left_by : c.right_by;
          if (with_by) {
            side->columns.push_back(by_key_column(by, false, {}));
            side->names.push_back("g");
          }
          // Cuts of 1 ask for single-row blocks, which puts a descent between two blocks instead
          // of inside one. The list must not be empty, because the Float branch takes an index
          // modulo its size.
          side->columns.push_back(on_key_column(c.kind, on, {1, 1, 1}, false));
          side->names.push_back("on");
        }
        const NamePairs by = with_by ? NamePairs{{"g", "g"}} : NamePairs{};
        QueryContext ctx;
        KernelResult<JoinOutput> joined =
            execute_asof_join(left.join_side(), right.join_side(), "on", "on", by, strategy, {}, ctx);
        ASSERT_FALSE(joined.ok()) << c.name << " " << strategy_name(strategy) << " by " << with_by;
        // A shape error marks on-key values that cannot be joined; requests the entry refuses
        // because of names, kinds or options give a type error instead.
        EXPECT_EQ(joined.error(), KernelError::shape()) << c.name;
      }
    }
  }
}

// Groups interleave, each ascending on its own, while the column as a whole does not.
TEST(AsofJoin, SortedWithinGroupsButNotOverallPasses) {
  AsofSide left;
  AsofSide right;
  for (AsofSide* side : {&left, &right}) {
    // Groups 0, 1, 0, 1 with on-keys 10, 1, 20, 2 split into 10, 20 and 1, 2. A check that looked
    // at the column as a whole would stop at the step from 10 down to 1.
    side->columns.push_back(by_key_column({0, 1, 0, 1}, true, {}));
    side->names.push_back("g");
    side->columns.push_back(testing::int_fixture(testing::Fixture::Builder, Rows<int64_t>{10, 1, 20, 2}, {}));
    side->names.push_back("on");
  }
  right.columns.push_back(testing::int_fixture(testing::Fixture::Builder, Rows<int64_t>{0, 1, 2, 3}, {}));
  right.names.push_back("rid");
  // Both sides have the same keys, so each left row has exactly one equal right row in its group.
  // At distance 0 all three strategies must choose it, and one expected answer serves them all.
  for (const AsofStrategy strategy : {AsofStrategy::Backward, AsofStrategy::Forward, AsofStrategy::Nearest}) {
    QueryContext ctx;
    KernelResult<JoinOutput> joined =
        execute_asof_join(left.join_side(), right.join_side(), "on", "on", {{"g", "g"}}, strategy, {}, ctx);
    ASSERT_TRUE(joined.ok()) << strategy_name(strategy);
    EXPECT_EQ(gathered_rows(joined.value()), (std::vector<std::optional<uint64_t>>{0, 1, 2, 3}));
  }
}

// The right on-key ascends within every (a, b) pair but not within a alone: the two-key path
// declines and the entry's answer is the generic path's, without an error.
TEST(AsofJoin, TwoKeyDeclineEqualsTheGenericPath) {
  AsofSide left;
  AsofSide right;
  // All right rows share a = 0, and their on-keys 5, 7, 1, 3 drop from 7 to 1 within it, while b
  // splits them into 5, 7 and 1, 3. Left value 6 then matches 5 at row 0 for b = 0, and 3 at row 3
  // for b = 1.
  left.columns = {by_key_column({0, 0}, false, {}), by_key_column({0, 1}, false, {}),
                  testing::int_fixture(testing::Fixture::Builder, Rows<int64_t>{6, 6}, {})};
  right.columns = {by_key_column({0, 0, 0, 0}, false, {}), by_key_column({0, 0, 1, 1}, false, {}),
                   testing::int_fixture(testing::Fixture::Builder, Rows<int64_t>{5, 7, 1, 3}, {}),
                   testing::int_fixture(testing::Fixture::Builder, Rows<int64_t>{0, 1, 2, 3}, {})};
  left.names = {"a", "b", "on"};
  right.names = {"a", "b", "on", "rid"};
  QueryContext ctx;
  KernelResult<std::optional<AsofMatches>> two =
      asof_two_by_keys(left.columns[0].get(), right.columns[0].get(), left.columns[1].get(), right.columns[1].get(),
                       left.columns[2].get(), right.columns[2].get(), {}, ctx);
  ASSERT_TRUE(two.ok());
  // ok() with an empty optional is what tells the caller to take another path; an error here would
  // end the join.
  EXPECT_FALSE(two.value().has_value());
  const std::vector<uint64_t> by = {0, 1};
  KernelResult<AsofMatches> generic =
      asof_generic(left.columns, by, 2, right.columns, by, 2, AsofStrategy::Backward, {}, ctx);
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(as_optional(generic.value()), (std::vector<std::optional<uint64_t>>{0, 3}));
  KernelResult<JoinOutput> joined = execute_asof_join(left.join_side(), right.join_side(), "on", "on",
                                                      {{"a", "a"}, {"b", "b"}}, AsofStrategy::Backward, {}, ctx);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(gathered_rows(joined.value()), as_optional(generic.value()));
}

// --- Entry checks ----------------------------------------------------------------------------------

TEST(AsofJoin, EntryRejectsWhatThePathsCannotServe) {
  const AsofSide ints = int_side({1, 2}, "rid");
  AsofSide floats;
  FloatBuilder builder = new_float_builder();
  builder.push(1.0);
  builder.push(2.0);
  floats.columns.push_back(std::move(builder).build());
  floats.names.push_back("on");
  AsofSide strs;
  strs.columns.push_back(testing::str_column({"a", "b"}));
  strs.names.push_back("on");
  // The sides are held by reference, so they must be declared before the cases and outlive them.
  struct Case {
    const char* name;
    const AsofSide& left;
    const AsofSide& right;
    std::string left_on;
    NamePairs by;
    AsofStrategy strategy;
    AsofTolerance tolerance;
  };
  // Apart from the flaw its name gives, each case is usable: on-keys ascend and hold no nulls, so
  // a type error can come only from the names, the kinds or the options.
  const std::vector<Case> cases = {
      {"missing on-key", ints, ints, "nope", {}, AsofStrategy::Backward, {}},
      {"missing by-key", ints, ints, "on", {{"on", "missing"}}, AsofStrategy::Backward, {}},
      {"unequal on-key kinds", ints, floats, "on", {}, AsofStrategy::Backward, {}},
      {"nearest on Str", strs, strs, "on", {}, AsofStrategy::Nearest, {}},
      {"tolerance on Float", floats, floats, "on", {}, AsofStrategy::Backward, 1},
      {"tolerance on Str", strs, strs, "on", {}, AsofStrategy::Forward, 1},
  };
  for (const Case& c : cases) {
    QueryContext ctx;
    KernelResult<JoinOutput> joined =
        execute_asof_join(c.left.join_side(), c.right.join_side(), c.left_on, "on", c.by, c.strategy, c.tolerance, ctx);
    ASSERT_FALSE(joined.ok()) << c.name;
    EXPECT_EQ(joined.error(), KernelError::type()) << c.name;
  }
}

// --- Output assembly -------------------------------------------------------------------------------

TEST(AsofJoin, OutputNamesAndShapes) {
  AsofSide left = int_side({1, 5}, "x");
  AsofSide right = int_side({0, 4}, "x");
  right.columns.push_back(testing::str_column({"p", std::nullopt}));
  right.names.push_back("s");
  QueryContext ctx;
  KernelResult<JoinOutput> joined =
      execute_asof_join(left.join_side(), right.join_side(), "on", "on", {}, AsofStrategy::Backward, {}, ctx);
  ASSERT_TRUE(joined.ok());
  // The right on-key is left out, and the right "x" gets a suffix because the left side already
  // has that name. "s" has no clash and keeps its name.
  EXPECT_EQ(joined.value().names, (std::vector<std::string>{"on", "x", "x_right", "s"}));
  const FlatStrs strs = flatten_vector_strs(joined.value().columns[3].get());
  EXPECT_EQ(std::string_view(strs.values[0]), "p");
  // Left 5 matches right row 1, whose "s" is null. A null in the output can therefore come from
  // the right data as well as from a missing match, which is why other tests read matches from
  // "rid".
  EXPECT_EQ(strs.validity[1], 0) << "a matched row keeps the right row's null";

  // The left side now owns "x_right" as well, so the suffixed name of the right "x" is taken too.
  // The join answers with an error and does not search for another name.
  left.columns.push_back(left.columns[1]);
  left.names.push_back("x_right");
  joined = execute_asof_join(left.join_side(), right.join_side(), "on", "on", {}, AsofStrategy::Backward, {}, ctx);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), KernelError::type()) << "a suffixed name that still collides";

  // A right side with nothing but its on-key adds no columns, so the output names equal the left
  // names.
  const AsofSide only_keys = [] {
    AsofSide side = int_side({1}, "unused");
    side.columns.pop_back();
    side.names.pop_back();
    return side;
  }();
  const AsofSide plain = int_side({3, 4}, "lid");
  joined = execute_asof_join(plain.join_side(), only_keys.join_side(), "on", "on", {}, AsofStrategy::Backward, {}, ctx);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value().names, plain.names);

  // An empty left side still yields the full set of columns: "on" and "lid" from the left, "x" and
  // "s" from the right, each with no rows.
  const AsofSide empty = int_side({}, "lid");
  joined = execute_asof_join(empty.join_side(), right.join_side(), "on", "on", {}, AsofStrategy::Nearest, {}, ctx);
  ASSERT_TRUE(joined.ok());
  ASSERT_EQ(joined.value().columns.size(), 4u);
  for (const CellRef& column : joined.value().columns) EXPECT_EQ(column->lanes, 0u);
}

// --- The threaded path ---------------------------------------------------------------------------

TEST(AsofJoin, OneKeyChunksHoldWholeRuns) {
  // Turns a list of lengths into back-to-back runs. The start doubles as part of the key, so runs
  // of non-zero length all have different keys.
  auto runs_of = [](std::vector<uint64_t> lengths) {
    KeyRuns runs;
    uint64_t start = 0;
    for (const uint64_t length : lengths) {
      runs.push_back(KeyRun{KeyValue{start, 3}, start, length});
      start += length;
    }
    return runs;
  };
  auto sizes = [](const BlockVector<AsofChunk>& chunks) {
    std::vector<uint64_t> out;
    for (const AsofChunk& chunk : chunks) out.push_back(chunk.rows);
    return out;
  };
  // Whole runs are collected until the target of 4 rows is reached: five runs of 2 give 4, 4 and a
  // remainder of 2.
  EXPECT_EQ(sizes(chunk_left_runs(runs_of({2, 2, 2, 2, 2}), 4)), (std::vector<uint64_t>{4, 4, 2}));
  // A run longer than the target stays in one piece and closes its chunk, so 9 rows stand alone
  // and the next run starts a new chunk.
  EXPECT_EQ(sizes(chunk_left_runs(runs_of({9, 1}), 4)), (std::vector<uint64_t>{9, 1}));
  EXPECT_EQ(sizes(chunk_left_runs(runs_of({3}), 8)), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(chunk_left_runs(runs_of({}), 4).empty());
}

TEST(AsofJoin, OneKeyOutputIsTheSameOnOneToEightWorkers) {
  std::mt19937_64 random(6806);
  SideShape shape;
  shape.by_count = 1;
  shape.sorted_by = 1;
  const AsofSide left = make_side(random, shape, 3000, "lid", 0);
  AsofSide right = make_side(random, shape, 3000, "rid", 1);
  std::vector<std::optional<std::string>> labels;
  // Each label names its own row, so a gather that took a wrong right row would show in the text,
  // not only in "rid".
  for (uint64_t row = 0; row < right.rows(); ++row) labels.push_back("label " + std::to_string(row));
  right.columns.push_back(testing::str_column(labels));
  right.names.push_back("label");
  // Computed once outside the loop, since the answer may not depend on the number of workers.
  const auto expected = model_matches(left, right, AsofStrategy::Backward, {});
  for (uint64_t workers = 1; workers <= 8; ++workers) {
    // Scoped to one iteration, so each pass runs under its own worker setting. The fresh context
    // beside it makes rows_out start again for each pass.
    testing::WorkersFor scope(workers);
    QueryContext ctx;
    KernelResult<JoinOutput> joined = execute_asof_join(left.join_side(), right.join_side(), "on", "on", by_pairs(1),
                                                        AsofStrategy::Backward, {}, ctx);
    ASSERT_TRUE(joined.ok()) << workers;
    EXPECT_EQ(gathered_rows(joined.value()), expected) << workers << " workers";
    // "label" was added last on the right side, and right columns follow the left ones, so it is
    // the last output column.
    const FlatStrs gathered_labels = flatten_vector_strs(joined.value().columns.back().get());
    for (uint64_t row = 0; row < left.rows(); ++row) {
      const bool present = gathered_labels.validity[row] != 0;
      ASSERT_EQ(present, expected[row].has_value()) << row;
      if (present) EXPECT_EQ(std::string_view(gathered_labels.values[row]), *labels[*expected[row]]) << row;
    }
    // Left rows without a match count too, so the total is the left row count whatever the matches
    // are.
    EXPECT_EQ(ctx.rows_out.load(), left.rows()) << workers;
  }
}

TEST(AsofJoin, CancelledBeforeTheCallStopsAfterValidation) {
  const AsofSide left = int_side({1, 2}, "lid");
  const AsofSide right = int_side({1, 0}, "rid");
  AsofSide keyed_left;
  AsofSide keyed_right;
  // Puts a constant by-key in front of each copy, which moves the on-key from index 0 to 1. With
  // one by-key and the backward strategy the join can take the one-key path.
  for (auto [from, to] : {std::pair{&left, &keyed_left}, std::pair{&right, &keyed_right}}) {
    *to = *from;
    to->columns.insert(to->columns.begin(), by_key_column({0, 0}, false, {}));
    to->names.insert(to->names.begin(), "g");
  }
  QueryContext ctx;
  // Set before the call, so both joins below start out cancelled. The right on-keys 1, 0 descend,
  // and the first join must report that in place of the cancellation.
  ctx.cancel.store(1);
  KernelResult<JoinOutput> joined = execute_asof_join(keyed_left.join_side(), keyed_right.join_side(), "on", "on",
                                                      {{"g", "g"}}, AsofStrategy::Backward, {}, ctx);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), KernelError::shape()) << "validation comes before any chunk";

  // Index 1 is the on-key now that "g" comes first. With 0, 1 in its place validation passes, and
  // the same cancelled context leaves cancellation as the only possible error.
  keyed_right.columns[1] = testing::int_fixture(testing::Fixture::Builder, Rows<int64_t>{0, 1}, {});
  joined = execute_asof_join(keyed_left.join_side(), keyed_right.join_side(), "on", "on", {{"g", "g"}},
                             AsofStrategy::Backward, {}, ctx);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), KernelError::cancelled());
  EXPECT_EQ(ctx.rows_out.load(), 0u);
}

// Which side is validated first shows when the other side could only stop: a Bool on-key (which
// the entry never lets through) is a broken invariant the moment a check reads it.
TEST(AsofJoin, ValidationOrderOfThePaths) {
  const CellRef key = by_key_column({0, 0}, false, {});
  const CellRef descending = testing::int_fixture(testing::Fixture::Builder, Rows<int64_t>{2, 1}, {});
  BoolBuilder bools = new_bool_builder();
  bools.push(true);
  bools.push(false);
  const CellRef unreadable = std::move(bools).build();
  QueryContext ctx;
  // The Bool column is the left on-key and the descending one the right. A shape error can come
  // back only if the right side is checked, and the call ended, before the left on-key is read.
  KernelResult<AsofMatches> one = asof_one_by_key(key.get(), key.get(), unreadable.get(), descending.get(), {}, ctx);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error(), KernelError::shape()) << "the one-key path checks the right side first";

  const std::vector<CellRef> left = {key, descending};
  const std::vector<CellRef> right = {key, unreadable};
  const std::vector<uint64_t> by = {0};
  // The roles are swapped: the left on-key descends and the right one is the Bool column, so the
  // left check has to end the call first.
  KernelResult<AsofMatches> generic = asof_generic(left, by, 1, right, by, 1, AsofStrategy::Forward, {}, ctx);
  ASSERT_FALSE(generic.ok());
  EXPECT_EQ(generic.error(), KernelError::shape()) << "the generic path checks the left side first";
}

// The generic pass reads the cancel flag after every 2,048 left rows, the two-key pass before
// every left run.
TEST(AsofJoin, GenericAndTwoKeyPassesStopWhenCancelled) {
  std::vector<int64_t> times;
  // 3,000 rows pass the 2,048 mark at which the flag is first read; a shorter left side could
  // finish without noticing the cancellation.
  for (int64_t row = 0; row < 3000; ++row) times.push_back(row);
  const AsofSide left = int_side(times, "lid");
  const AsofSide right = int_side({0, 10}, "rid");
  for (const AsofStrategy strategy : {AsofStrategy::Backward, AsofStrategy::Forward, AsofStrategy::Nearest}) {
    QueryContext ctx;
    ctx.cancel.store(1);
    KernelResult<JoinOutput> joined =
        execute_asof_join(left.join_side(), right.join_side(), "on", "on", {}, strategy, {}, ctx);
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error(), KernelError::cancelled()) << strategy_name(strategy);
  }
  // The same constant column serves as both by-keys, so the left side is a single run. The flag is
  // read before that run, so two rows are enough here.
  const CellRef key = by_key_column({0, 0}, false, {});
  const CellRef on = testing::int_fixture(testing::Fixture::Builder, Rows<int64_t>{1, 2}, {});
  QueryContext ctx;
  ctx.cancel.store(1);
  KernelResult<std::optional<AsofMatches>> two =
      asof_two_by_keys(key.get(), key.get(), key.get(), key.get(), on.get(), on.get(), {}, ctx);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), KernelError::cancelled());
}

// The two-key route takes as primary the by-key whose right column has more single-value blocks.
TEST(AsofJoin, ConstantBlocksAreCounted) {
  std::vector<CellRef> blocks;
  blocks.push_back(encode_int_constant(std::vector<int64_t>{4, 4, 4}, BlockMask()));
  blocks.push_back(testing::make_plain_ints({1, 2}));
  blocks.push_back(encode_int_sequence(std::vector<int64_t>{1, 2, 3}, BlockMask()));
  blocks.push_back(encode_int_constant(std::vector<int64_t>{7, 7}, BlockMask()));
  const CellRef column = testing::directory_of(Kind::Int, std::move(blocks));
  // Counts the blocks 4, 4, 4 and 7, 7; the plain block and the sequence block do not add to it.
  EXPECT_EQ(count_constant_blocks(column.get()), 2u);
  // The encoding decides, not the values: a plain block holding 1 twice is not counted. This
  // column is also a lone block without a directory around it.
  EXPECT_EQ(count_constant_blocks(testing::make_plain_ints({1, 1}).get()), 0u);
}

// --- Run checks ------------------------------------------------------------------------------------

// A block marked SORTED, with statistics, whatever its values: a check that accepts it has not
// read them.
CellRef marked_block(std::vector<int64_t> values, uint64_t minimum, uint64_t maximum) {
  // The bit and the statistics are set by hand after the block is built, and nothing here compares
  // them with the values. A test can thus make them contradict the data and see which of the two a
  // check relied on.
  CellRef cell = testing::make_plain_ints(values);
  cell->attrs |= SORTED;
  set_cell_stats(cell.get(), minimum, maximum);
  return cell;
}

TEST(AsofJoin, RunChecksTakeProvenBlocksAndReadTheRest) {
  struct Case {
    const char* name;
    CellRef column;
    uint64_t first;
    uint64_t count;
    bool passes;
  };
  std::vector<CellRef> blocks;
  std::vector<Case> cases;
  // Moves both blocks into one directory column: three rows each make rows 0 to 2 the first block
  // and rows 3 to 5 the second.
  auto two_blocks = [](CellRef a, CellRef b) {
    std::vector<CellRef> children;
    children.push_back(std::move(a));
    children.push_back(std::move(b));
    return testing::directory_of(Kind::Int, std::move(children));
  };
  // Values that descend inside the blocks, which only a check reading them would see.
  cases.push_back({"proven blocks in order", two_blocks(marked_block({5, 1, 3}, 1, 5), marked_block({9, 5, 7}, 5, 9)),
                   0, 6, true});
  // Each block ascends, but the maximum 6 of the first lies above the minimum 5 of the second, so
  // the fault is at the boundary.
  cases.push_back({"proven blocks out of order", two_blocks(marked_block({1, 3, 6}, 1, 6), marked_block({5, 7, 9}, 5, 9)),
                   0, 6, false});
  // Statistics cover a whole block, so they say nothing exact about its first two rows. Those are
  // read as 5, 1 and fail, though the same block passes when fully covered.
  cases.push_back({"a partly covered block is read", two_blocks(marked_block({5, 1, 3}, 1, 5), marked_block({9, 5, 7}, 5, 9)),
                   0, 2, false});
  // Mixes both kinds of check: the last value read, 3, is compared with the next block's minimum,
  // 2, and the run fails there.
  cases.push_back({"read rows meet a proven block", two_blocks(testing::make_plain_ints({1, 2, 3}),
                                                               marked_block({2, 5, 6}, 2, 6)),
                   0, 6, false});
  // Its values 3, 2, 1 descend although the bit and the statistics are in place, so for this
  // encoding the bit alone must not be enough.
  CellRef descending = encode_int_sequence(std::vector<int64_t>{3, 2, 1}, BlockMask());
  descending->attrs |= SORTED;
  set_cell_stats(descending.get(), 1, 3);
  cases.push_back({"a descending Sequence is not proven by its bit", descending, 0, 3, false});
  for (const Case& c : cases) {
    const SortKeyColumn key = prepare_sort_key(c.column.get());
    const OnKeyBlocks stats = collect_block_stats(c.column.get());
    EXPECT_EQ(check_on_key_run(key, stats, c.first, c.count).ok(), c.passes) << c.name;
  }

  // Runs of one key continue one another; another key's runs between them do not matter.
  const CellRef on = testing::make_plain_ints({1, 9, 2, 3});
  const SortKeyColumn key = prepare_sort_key(on.get());
  const KeyValue a{0, 3};
  const KeyValue b{1, 3};
  const KeyRuns in_order = {{a, 0, 1}, {b, 1, 1}, {a, 2, 2}};
  const KeyRuns out_of_order = {{b, 0, 1}, {a, 1, 1}, {b, 2, 1}, {a, 3, 1}};
  EXPECT_TRUE(check_key_runs_in_order(in_order, key).ok());
  EXPECT_FALSE(check_key_runs_in_order(out_of_order, key).ok());
}

}  // namespace
}  // namespace tarvik
