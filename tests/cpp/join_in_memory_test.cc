// The join operator over real columns against a naive row-by-row reference join: the four kinds
// over one to five key pairs of every key kind with duplicates and nulls, sizes around the parallel
// threshold, worker counts, row limits, the output names, the entry checks, the memory estimate
// and budget, cancellation and the dense semi/anti route's span.
#include "exec/join/join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "builder.h"
#include "encode.h"
#include "exec/group.h"
#include "exec/join/key_bitmap.h"
#include "join_reference.h"
#include "runtime.h"
#include "value_tokens.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using join_test::ALL_KINDS;
using testing::BudgetFor;
using testing::WorkersFor;

// --- Frames ------------------------------------------------------------------------------------

using Raw = std::variant<int64_t, double, bool, std::string>;
using RawColumn = std::vector<std::optional<Raw>>;
using KeyRange = std::pair<int64_t, int64_t>;

// A value as the reference compares it: floats by bit pattern, a null as "N".
std::string token_of(const std::optional<Raw>& value) {
  // A leading type letter keeps kinds apart: the integer 1 is "I1", the text "1" is "S1", and the
  // text "N" is "SN", which cannot be taken for the null token "N".
  if (!value) return "N";
  if (const auto* i = std::get_if<int64_t>(&*value)) return "I" + std::to_string(*i);
  // Comparing bits means 0.0 and -0.0 get different tokens, as do two NaNs with different
  // patterns, while a NaN does equal another with the same bits. The reference join matches float
  // keys by this rule, so the operator has to follow it as well.
  if (const auto* f = std::get_if<double>(&*value)) return "F" + std::to_string(std::bit_cast<uint64_t>(*f));
  if (const auto* b = std::get_if<bool>(&*value)) return *b ? "B1" : "B0";
  return "S" + std::get<std::string>(*value);
}

// Output values take this overload and input values the one above. The tests compare the two as
// plain strings, so both must spell a value the same way; a change of format in one has to be made
// in the other.
std::string token_of(const Value& value) { return testing::value_token(value); }

// Builds a cell of the given kind through that kind's builder, null rows included. The rows must
// hold the alternative that the kind reads, such as double for Float; with another one std::get
// throws std::bad_variant_access.
CellRef raw_column_cell(Kind kind, const RawColumn& rows) {
  switch (kind) {
    case Kind::Float: {
      FloatBuilder builder = new_float_builder();
      for (const auto& row : rows) row ? push_float(builder, std::get<double>(*row)) : push_float_null(builder);
      return build_float_vector(std::move(builder));
    }
    case Kind::Bool: {
      BoolBuilder builder = new_bool_builder();
      for (const auto& row : rows) row ? push_bool(builder, std::get<bool>(*row)) : push_bool_null(builder);
      return build_bool_vector(std::move(builder));
    }
    case Kind::Str: {
      StrBuilder builder = new_str_builder();
      for (const auto& row : rows) {
        if (row) {
          const std::string& text = std::get<std::string>(*row);
          push_str(builder, text.data(), text.size());
        } else {
          push_str_null(builder);
        }
      }
      return build_str_vector(std::move(builder));
    }
    // Int, Date and Timestamp share this path. Their values are all int64_t in Raw, and only the
    // kind handed to the builder tells the resulting cells apart.
    default: {
      IntBuilder builder = new_int_builder(kind);
      for (const auto& row : rows) row ? push_int(builder, std::get<int64_t>(*row)) : push_int_null(builder);
      return build_int_vector(std::move(builder));
    }
  }
}

// One input: named columns, kept both as cells and as the rows they were built from.
struct JoinFrame {
  // These vectors run in parallel: index i in each of them describes the same column. Go through
  // add to append, since a push to one of them alone would shift the names against the cells.
  std::vector<std::string> names;
  std::vector<Kind> kinds;
  std::vector<RawColumn> raw;
  // Computed once in add, because the reference join reads the token of a row several times, for
  // its key and for its output.
  std::vector<std::vector<std::string>> tokens;  // per column, the token of every row
  std::vector<CellRef> cells;

  // The cell and the tokens are made from rows before rows is moved into raw; with the move first
  // they would be built from an emptied vector. Lengths are not compared here, so a caller must
  // give all columns of a frame the same number of rows.
  void add(std::string name, Kind kind, RawColumn rows) {
    names.push_back(std::move(name));
    kinds.push_back(kind);
    cells.push_back(raw_column_cell(kind, rows));
    std::vector<std::string> column_tokens;
    for (const auto& row : rows) column_tokens.push_back(token_of(row));
    tokens.push_back(std::move(column_tokens));
    raw.push_back(std::move(rows));
  }
  JoinSide side() const { return JoinSide{cells, names}; }
  // The first column answers for the whole frame, and a frame without columns has 0 rows.
  uint64_t rows() const { return raw.empty() ? 0 : raw.front().size(); }
};

// Key kinds the frames cycle through; "LongStr" is a Str key whose values are mostly over 8 bytes.
enum class KeyKind { Int, Date, Timestamp, Float, Bool, ShortStr, LongStr };
// The order matters to the random test, which steps through this array by index to mix the kinds
// of a multi-column key.
constexpr KeyKind KEY_KINDS[] = {KeyKind::Int,  KeyKind::Date,     KeyKind::Timestamp, KeyKind::Float,
                                 KeyKind::Bool, KeyKind::ShortStr, KeyKind::LongStr};

// Both string key kinds become Str columns. They differ just in the values that random_key_value
// draws for them.
Kind column_kind(KeyKind kind) {
  switch (kind) {
    case KeyKind::Date: return Kind::Date;
    case KeyKind::Timestamp: return Kind::Timestamp;
    case KeyKind::Float: return Kind::Float;
    case KeyKind::Bool: return Kind::Bool;
    case KeyKind::ShortStr:
    case KeyKind::LongStr: return Kind::Str;
    default: return Kind::Int;
  }
}

// A key value drawn from `domain` values of the kind; floats add -0.0, 0.0 and two NaN patterns.
Raw random_key_value(KeyKind kind, uint64_t draw, uint64_t domain) {
  // Each kind maps v, which lies in 0 to domain - 1, to a value, so the domain sets how often keys
  // repeat and therefore how many duplicates and matches a frame has.
  const uint64_t v = draw % domain;
  switch (kind) {
    case KeyKind::Float: {
      static const double specials[] = {0.0, -0.0, std::bit_cast<double>(uint64_t{0x7ff8000000000000}),
                                        std::bit_cast<double>(uint64_t{0x7ff8000000000001})};
      // With a domain of 4 a Float key takes nothing but the four special values. In a wider
      // domain v = 4 gives 2.0, so no ordinary value repeats the 0.0 of the list.
      if (v < 4) return specials[v];
      return static_cast<double>(v) * 0.5;
    }
    // A Bool key has two values whatever the domain is, which makes it a poor choice for the one
    // key that should be selective.
    case KeyKind::Bool: return v % 2 == 1;
    case KeyKind::ShortStr: return "s" + std::to_string(v);
    // The long values share a 17-character prefix and differ only after it, so comparing their
    // first 8 bytes is not enough to tell them apart. Every fifth value is bare digits: 10 gives
    // "10", 11 gives "a-long-key-value-11". Short and long strings thus meet in one column.
    case KeyKind::LongStr: return (v % 5 == 0 ? "" : "a-long-key-value-") + std::to_string(v);
    case KeyKind::Timestamp: return static_cast<int64_t>(1'700'000'000'000'000 + v * 1000);
    case KeyKind::Date: return static_cast<int64_t>(18'000 + v);
    // Starting at -7 puts negative keys next to positive ones, so a mistake in the handling of the
    // sign can show.
    default: return static_cast<int64_t>(v) - 7;
  }
}

struct FrameSpec {
  std::vector<KeyKind> keys;  // the first key draws from a wide domain, the others from 4 values
  uint64_t left_rows;
  uint64_t right_rows;
};

// Left: keys "k0".., then "a" (Int) and "s" (Str). Right: keys "r0".., then "a" (Float) and "b"
// (Int). About one key in ten is null.
std::pair<JoinFrame, JoinFrame> random_frames(std::mt19937_64& random, const FrameSpec& spec) {
  // With as many possible values as right rows, a value occurs about once on the right on average:
  // some keys have several matches and some none. The floor of 8 keeps a very small right side
  // from having just one or two keys.
  const uint64_t wide_domain = std::max<uint64_t>(8, spec.right_rows);
  std::pair<JoinFrame, JoinFrame> frames;
  for (int side = 0; side < 2; ++side) {
    JoinFrame& frame = side == 0 ? frames.first : frames.second;
    const uint64_t rows = side == 0 ? spec.left_rows : spec.right_rows;
    for (size_t key = 0; key < spec.keys.size(); ++key) {
      const uint64_t domain = key == 0 ? wide_domain : 4;
      RawColumn column;
      for (uint64_t row = 0; row < rows; ++row) {
        // The rate is per column and is divided by the number of keys, so that it holds for the
        // whole key. With five keys each column is null in 1 row of 50, and about 1 row in 10 has
        // a null somewhere in its key.
        if (random() % (10 * spec.keys.size()) == 0) {
          column.push_back(std::nullopt);
        } else {
          column.push_back(random_key_value(spec.keys[key], random(), domain));
        }
      }
      frame.add((side == 0 ? "k" : "r") + std::to_string(key), column_kind(spec.keys[key]), std::move(column));
    }
    RawColumn first;
    RawColumn second;
    for (uint64_t row = 0; row < rows; ++row) {
      // The left "a" is the row number and the right "b" is three times the row number, so each
      // output row shows which two rows were paired. A wrong pairing among duplicate keys is then
      // visible, which the keys alone would not reveal. Both sides have an "a", of different
      // kinds, so the names clash too.
      if (side == 0) {
        first.push_back(static_cast<int64_t>(row));
        second.push_back(row % 13 == 0 ? std::nullopt : std::optional<Raw>("p" + std::to_string(row % 97)));
      } else {
        first.push_back(row % 11 == 0 ? std::nullopt : std::optional<Raw>(static_cast<double>(row) + 0.25));
        second.push_back(static_cast<int64_t>(row * 3));
      }
    }
    if (side == 0) {
      frame.add("a", Kind::Int, std::move(first));
      frame.add("s", Kind::Str, std::move(second));
    } else {
      frame.add("a", Kind::Float, std::move(first));
      frame.add("b", Kind::Int, std::move(second));
    }
  }
  return frames;
}

// Relies on the naming of random_frames, "k0" with "r0" and so on. Other frames that go through
// run_join have to name their key columns the same way.
NamePairs pairs_for(size_t keys) {
  NamePairs pairs;
  for (size_t key = 0; key < keys; ++key) pairs.emplace_back("k" + std::to_string(key), "r" + std::to_string(key));
  return pairs;
}

using Row = std::vector<std::string>;

// Appends a token led by its length, so that a string of tokens reads back one way only.
void append_token(std::string& text, const std::string& token) {
  // Tokens "I1" and "N" give "2:I11:N". Without the lengths, the pairs "Sa", "Sb" and "SaS", "b"
  // would both read "SaSb".
  text.append(std::to_string(token.size())).append(1, ':').append(token);
}

// A row's key tokens as one string.
std::string key_text(const JoinFrame& frame, size_t keys, uint64_t row, bool& has_null) {
  std::string text;
  // The keys are taken to be the first columns of the frame, in the order of the key pairs, so a
  // frame must add its key columns before its payload.
  for (size_t key = 0; key < keys; ++key) {
    append_token(text, frame.tokens[key][row]);
    // The flag is only ever set, never cleared, so the caller has to pass it in as false for each
    // row.
    if (!frame.raw[key][row]) has_null = true;
  }
  return text;
}

// The reference join: for each left row in order its matching right rows ascending (a left join
// keeps an unmatched row once, with nulls); semi and anti keep left rows. A null key never matches.
std::vector<Row> reference_rows(const JoinFrame& left, const JoinFrame& right, size_t keys, JoinKind kind) {
  // Maps a key to its right rows. The rows are visited from 0 upward, so each list is ascending
  // without a sort, and this gives the order of matches within a left row.
  std::unordered_map<std::string, std::vector<uint64_t>> right_rows;
  for (uint64_t row = 0; row < right.rows(); ++row) {
    bool has_null = false;
    std::string key = key_text(right, keys, row, has_null);
    // Two null keys have equal tokens, so a right row with a null stored here could be found by an
    // equal key. Leaving it out is half of the rule that a null never matches.
    if (!has_null) right_rows[std::move(key)].push_back(row);
  }
  std::vector<Row> out;
  for (uint64_t row = 0; row < left.rows(); ++row) {
    bool has_null = false;
    const std::string key = key_text(left, keys, row, has_null);
    // The other half of the null rule: a left key with a null in any column counts as not found,
    // without a lookup. Such a row is therefore dropped by inner and semi joins and kept by left
    // and anti joins.
    const auto found = has_null ? right_rows.end() : right_rows.find(key);
    Row left_row;
    for (const auto& column : left.tokens) left_row.push_back(column[row]);
    const bool matched = found != right_rows.end();
    if (kind == JoinKind::Semi || kind == JoinKind::Anti) {
      // A semi join keeps the row when matched is true and an anti join when it is false. The row
      // appears once, however many right rows match it.
      if (matched == (kind == JoinKind::Semi)) out.push_back(left_row);
      continue;
    }
    const auto emit = [&](std::optional<uint64_t> right_row) {
      Row joined = left_row;
      // Starting at column keys skips the right key columns, because the join's output leaves them
      // out. For the random frames this leaves "a" and "b" after the left columns.
      for (size_t column = keys; column < right.raw.size(); ++column) {
        joined.push_back(right_row ? right.tokens[column][*right_row] : "N");
      }
      out.push_back(std::move(joined));
    };
    if (matched) {
      for (uint64_t right_row : found->second) emit(right_row);
    } else if (kind == JoinKind::Left) {
      emit(std::nullopt);
    }
  }
  return out;
}

// Turns the output columns into rows of tokens, laid out like those of reference_rows so that the
// two can be compared directly.
std::vector<Row> output_rows(const JoinOutput& output) {
  std::vector<Row> rows;
  for (const CellRef& column : output.columns) {
    const BlockVector<Value> values = column_to_values(column.get());
    // The first column sets the number of rows. A later column of another length fails the check
    // below, and the std::min there keeps the loop inside both vectors so that the test can go on
    // and report it.
    if (rows.empty()) {
      rows.resize(values.size());
      for (Row& row : rows) row.reserve(output.columns.size());
    }
    EXPECT_EQ(values.size(), rows.size());
    for (size_t row = 0; row < std::min(values.size(), rows.size()); ++row) rows[row].push_back(token_of(values[row]));
  }
  return rows;
}

// The rows as a sorted multiset, each row one string of its tokens.
std::vector<std::string> sorted(const std::vector<Row>& rows) {
  // Used where the order of output rows is not part of what is tested. Duplicates stay in the
  // list, so a row that is missing or emitted twice still makes two results differ.
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const Row& row : rows) {
    std::string& text = texts.emplace_back();
    for (const std::string& token : row) append_token(text, token);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Each call gets a fresh QueryContext, so no cancel flag or row count carries over from one join
// to the next.
Result<JoinOutput> run_join(const JoinFrame& left, const JoinFrame& right, size_t keys, JoinKind kind,
                        std::optional<uint64_t> limit = std::nullopt) {
  QueryContext ctx;
  return execute_join(left.side(), right.side(), pairs_for(keys), kind, limit, ctx);
}

const char* join_kind_name(JoinKind kind) {
  switch (kind) {
    case JoinKind::Inner: return "inner";
    case JoinKind::Left: return "left";
    case JoinKind::Semi: return "semi";
    case JoinKind::Anti: return "anti";
  }
  return "?";
}

// --- Results against the reference -------------------------------------------------------------

TEST(JoinInMemory, RandomFramesMatchTheReferenceInLeftRowOrderOnOneWorker) {
  std::mt19937_64 random(66);
  std::vector<FrameSpec> specs;
  for (size_t keys = 1; keys <= 5; ++keys) {
    for (size_t first = 0; first < std::size(KEY_KINDS); ++first) {
      FrameSpec spec{{}, 700, 400};
      // A step of 3 through 7 kinds visits a new kind each time, so up to five keys are all of
      // different kinds. Starting at 0 gives Int, Float, LongStr, Timestamp, ShortStr.
      for (size_t key = 0; key < keys; ++key) spec.keys.push_back(KEY_KINDS[(first + key * 3) % std::size(KEY_KINDS)]);
      // A Bool or Float first key has few values; the wide domain goes to an Int key in front.
      if (spec.keys[0] == KeyKind::Bool || spec.keys[0] == KeyKind::Float) spec.keys.insert(spec.keys.begin(), KeyKind::Int);
      // Putting an Int in front of five keys makes six. The last one is dropped so that the specs
      // stay within one to five keys.
      if (spec.keys.size() > 5) spec.keys.pop_back();
      specs.push_back(spec);
    }
  }
  // One worker is what allows the exact comparison below: the output must come in the order of
  // reference_rows, and nothing is sorted first.
  WorkersFor workers(1);
  for (const FrameSpec& spec : specs) {
    const auto [left, right] = random_frames(random, spec);
    for (JoinKind kind : ALL_KINDS) {
      std::string kinds;
      for (KeyKind key : spec.keys) kinds += std::to_string(static_cast<int>(key));
      SCOPED_TRACE(::testing::Message() << join_kind_name(kind) << " keys " << kinds);
      Result<JoinOutput> joined = run_join(left, right, spec.keys.size(), kind);
      ASSERT_TRUE(joined.ok()) << joined.error().to_string();
      EXPECT_EQ(output_rows(joined.value()), reference_rows(left, right, spec.keys.size(), kind));
    }
  }
}

TEST(JoinInMemory, SizesAroundTheParallelThresholdAgreeOnOneAndEightWorkers) {
  std::mt19937_64 random(65536);
  // The totals count both sides together and lie on either side of 65,536. The right side is fixed
  // at 20,000 rows, so a total of 65,535 leaves 45,535 on the left.
  const std::vector<std::pair<uint64_t, std::vector<KeyKind>>> cases = {
      {65'535, {KeyKind::LongStr}}, {65'537, {KeyKind::LongStr}}, {65'537, {KeyKind::Int, KeyKind::ShortStr, KeyKind::Float}}};
  for (const auto& [total, keys] : cases) {
    const auto [left, right] = random_frames(random, FrameSpec{keys, total - 20'000, 20'000});
    for (JoinKind kind : ALL_KINDS) {
      SCOPED_TRACE(::testing::Message() << join_kind_name(kind) << " total " << total << " keys " << keys.size());
      const auto expected = reference_rows(left, right, keys.size(), kind);
      for (uint64_t count : {1u, 8u}) {
        WorkersFor workers(count);
        QueryContext ctx;
        Result<JoinOutput> joined = execute_join(left.side(), right.side(), pairs_for(keys.size()), kind, {}, ctx);
        ASSERT_TRUE(joined.ok()) << joined.error().to_string();
        const auto rows = output_rows(joined.value());
        // With one worker the order of rows is checked as well; with eight workers just the
        // multiset of rows is.
        if (count == 1) {
          EXPECT_EQ(rows, expected);
        } else {
          EXPECT_EQ(sorted(rows), sorted(expected));
        }
        // The context is new for each run, so its row counter starts afresh and must end at
        // exactly the number of rows in the result.
        EXPECT_EQ(ctx.rows_out.load(), expected.size());
      }
    }
  }
}

TEST(JoinInMemory, ARowLimitKeepsTheFirstRowsOfTheJoin) {
  std::mt19937_64 random(7);
  // The two sides have 66,000 rows together, more than the 65,536 around which the test above
  // places its sizes.
  const auto [left, right] = random_frames(random, FrameSpec{{KeyKind::Int, KeyKind::ShortStr}, 46'000, 20'000});
  for (JoinKind kind : ALL_KINDS) {
    const auto expected = reference_rows(left, right, 2, kind);
    const auto expected_sorted = sorted(expected);
    for (uint64_t limit : {uint64_t{0}, uint64_t{4097}}) {
      for (uint64_t count : {1u, 8u}) {
        SCOPED_TRACE(::testing::Message() << join_kind_name(kind) << " limit " << limit << " workers " << count);
        WorkersFor workers(count);
        Result<JoinOutput> joined = run_join(left, right, 2, kind, limit);
        ASSERT_TRUE(joined.ok());
        const auto rows = output_rows(joined.value());
        // The reference can have fewer rows than the limit, and then all of them must come out.
        const size_t kept = std::min<size_t>(limit, expected.size());
        // This matters most for limit 0: an empty result must still carry one column for each
        // name.
        ASSERT_EQ(joined.value().columns.size(), joined.value().names.size());
        ASSERT_EQ(rows.size(), kept);
        // On one worker the limit must cut the result to an exact prefix of the reference. On
        // eight workers any rows of the join may be kept, so just their number and their
        // membership are checked.
        if (count == 1) {
          EXPECT_TRUE(std::equal(rows.begin(), rows.end(), expected.begin()));
        } else {
          // Any kept row is a row of the join, as often at most as there.
          const auto kept_sorted = sorted(rows);
          EXPECT_TRUE(
              std::includes(expected_sorted.begin(), expected_sorted.end(), kept_sorted.begin(), kept_sorted.end()));
        }
      }
    }
  }
}

// --- Names and entry checks --------------------------------------------------------------------

JoinFrame small_frame(const std::vector<std::pair<std::string, Kind>>& columns) {
  // Columns of a kind hold the same five values in every frame. Int, Date, Float and Str values
  // are distinct within a column, so two such frames joined on a key of the same kind match row by
  // row, each row exactly once. Bool has two values and would give more matches.
  JoinFrame frame;
  for (const auto& [name, kind] : columns) {
    RawColumn rows;
    for (int64_t row = 0; row < 5; ++row) {
      switch (kind) {
        case Kind::Str: rows.push_back(Raw("v" + std::to_string(row))); break;
        case Kind::Float: rows.push_back(Raw(static_cast<double>(row))); break;
        case Kind::Bool: rows.push_back(Raw(row % 2 == 0)); break;
        default: rows.push_back(Raw(row)); break;
      }
    }
    frame.add(name, kind, std::move(rows));
  }
  return frame;
}

TEST(JoinInMemory, OutputNames) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, Kind>> left;
    std::vector<std::pair<std::string, Kind>> right;
    NamePairs keys;
    JoinKind kind;
    std::optional<std::vector<std::string>> names;  // none: Type
  };
  // A right column takes the suffix only when its name is already on the left. In "suffix
  // collides" the right "v" would become "v_right", which the left side already has, so the join
  // is refused rather than given two columns of one name. In "two keys" the right keys stand in
  // another order, so they must be found by name.
  const std::vector<Case> cases = {
      {"right key dropped, same name", {{"id", Kind::Int}, {"x", Kind::Int}}, {{"id", Kind::Int}, {"y", Kind::Int}},
       {{"id", "id"}}, JoinKind::Inner, std::vector<std::string>{"id", "x", "y"}},
      {"right key dropped, other name", {{"id", Kind::Int}}, {{"rid", Kind::Int}, {"id", Kind::Str}},
       {{"id", "rid"}}, JoinKind::Left, std::vector<std::string>{"id", "id_right"}},
      {"suffix", {{"k", Kind::Int}, {"v", Kind::Int}}, {{"k2", Kind::Int}, {"v", Kind::Float}, {"w", Kind::Bool}},
       {{"k", "k2"}}, JoinKind::Inner, std::vector<std::string>{"k", "v", "v_right", "w"}},
      {"suffix collides", {{"k", Kind::Int}, {"v", Kind::Int}, {"v_right", Kind::Int}},
       {{"k", Kind::Int}, {"v", Kind::Int}}, {{"k", "k"}}, JoinKind::Inner, std::nullopt},
      {"semi keeps the left names", {{"k", Kind::Int}, {"v", Kind::Int}}, {{"k", Kind::Int}, {"w", Kind::Int}},
       {{"k", "k"}}, JoinKind::Semi, std::vector<std::string>{"k", "v"}},
      {"anti keeps the left names", {{"k", Kind::Int}, {"v", Kind::Int}}, {{"k", Kind::Int}, {"v", Kind::Int}},
       {{"k", "k"}}, JoinKind::Anti, std::vector<std::string>{"k", "v"}},
      {"two keys", {{"a", Kind::Int}, {"b", Kind::Str}}, {{"b", Kind::Str}, {"a", Kind::Int}, {"c", Kind::Float}},
       {{"a", "a"}, {"b", "b"}}, JoinKind::Left, std::vector<std::string>{"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const JoinFrame left = small_frame(c.left);
    const JoinFrame right = small_frame(c.right);
    // A limit of 0 is run as well, since the names, and the refusal of colliding names, must not
    // depend on whether rows are produced.
    for (const std::optional<uint64_t> limit : {std::optional<uint64_t>{}, std::optional<uint64_t>{0}}) {
      QueryContext ctx;
      Result<JoinOutput> joined = execute_join(left.side(), right.side(), c.keys, c.kind, limit, ctx);
      if (!c.names) {
        ASSERT_FALSE(joined.ok());
        EXPECT_EQ(joined.error().to_string(), "type mismatch");
        continue;
      }
      ASSERT_TRUE(joined.ok()) << joined.error().to_string();
      EXPECT_EQ(joined.value().names, *c.names);
      ASSERT_EQ(joined.value().columns.size(), c.names->size());
      // The test is whether a limit is present, not its value; that works because 0 is the only
      // limit used here. Without one, the keys 0 to 4 on both sides give 5 rows, and an anti join
      // has none left.
      const uint64_t rows = limit || c.kind == JoinKind::Anti ? 0 : 5;  // every key matches
      for (const CellRef& column : joined.value().columns) EXPECT_EQ(column->lanes, rows);
    }
  }
}

TEST(JoinInMemory, EntryChecks) {
  // Column "d" is a Date on the left and an Int on the right, so a pair of equal names still has
  // to fail on its kinds.
  const JoinFrame left = small_frame({{"k", Kind::Int}, {"d", Kind::Date}, {"s", Kind::Str}});
  const JoinFrame right = small_frame({{"k", Kind::Int}, {"d", Kind::Int}, {"s", Kind::Str}});
  const std::vector<std::pair<const char*, NamePairs>> cases = {
      {"no key pair", {}},
      {"missing left name", {{"nope", "k"}}},
      {"missing right name", {{"k", "nope"}}},
      {"Date against Int", {{"d", "d"}}},
      {"Str against Int", {{"k", "k"}, {"s", "d"}}},
  };
  // Three left columns with a single name: the counts disagree, which is reported as a shape error
  // and not as a type error.
  const std::vector<std::string> one_name = {"k"};
  QueryContext ctx;
  Result<JoinOutput> unnamed = execute_join(JoinSide{left.cells, one_name}, right.side(), {{"k", "k"}}, JoinKind::Inner, {}, ctx);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().to_string(), "shape mismatch");
  for (const auto& [label, keys] : cases) {
    for (JoinKind kind : ALL_KINDS) {
      SCOPED_TRACE(::testing::Message() << label << " " << join_kind_name(kind));
      QueryContext ctx;
      Result<JoinOutput> joined = execute_join(left.side(), right.side(), keys, kind, {}, ctx);
      ASSERT_FALSE(joined.ok());
      EXPECT_EQ(joined.error().to_string(), "type mismatch");
    }
  }
}

// --- Memory ------------------------------------------------------------------------------------

TEST(JoinInMemory, MemoryEstimate) {
  // The estimate is 16 per left row, 48 per right row and 24 per row of either side for each unit
  // of the third argument. For 10, 20 and 2 that is 160 + 960 + 1440 = 2560.
  EXPECT_EQ(join_memory_estimate(0, 0, 3), 0u);
  EXPECT_EQ(join_memory_estimate(10, 20, 0), 16u * 10 + 48 * 20);
  EXPECT_EQ(join_memory_estimate(10, 20, 2), 16u * 10 + 48 * 20 + 24 * 2 * 30);
  // The largest left side whose product still fits in 64 bits. One more row overflows, and the
  // estimate must then stay at UINT64_MAX; a wrapped sum would come out small and pass under a
  // budget.
  EXPECT_EQ(join_memory_estimate(UINT64_MAX / 16, 0, 0), UINT64_MAX / 16 * 16);
  EXPECT_EQ(join_memory_estimate(UINT64_MAX / 16 + 1, 0, 0), UINT64_MAX);
  // Here the product per row fits, and it is the multiplication by the 2 rows that overflows.
  EXPECT_EQ(join_memory_estimate(1, 1, UINT64_MAX / 24), UINT64_MAX);
  EXPECT_EQ(join_memory_estimate(UINT64_MAX, UINT64_MAX, 1), UINT64_MAX);
}

TEST(JoinInMemory, AnEstimateOverTheBudgetSpillsWithTheSameRows) {
  const JoinFrame left = small_frame({{"k0", Kind::Int}, {"v", Kind::Int}});
  const JoinFrame right = small_frame({{"r0", Kind::Int}, {"w", Kind::Int}});
  // 16 x 5 + 48 x 5 + 24 x 10 = 560. The test runs once with a budget of exactly this size and
  // once with one byte less.
  const uint64_t estimate = join_memory_estimate(5, 5, 1);
  for (JoinKind kind : ALL_KINDS) {
    SCOPED_TRACE(join_kind_name(kind));
    // The lambda confines the first budget to its own join, so that the smaller budget below is
    // set on its own and the two do not nest.
    Result<JoinOutput> in_memory = [&] {
      BudgetFor budget(estimate);
      return run_join(left, right, 1, kind);
    }();
    ASSERT_TRUE(in_memory.ok());
    BudgetFor budget(estimate - 1);
    Result<JoinOutput> spilled = run_join(left, right, 1, kind);
    ASSERT_TRUE(spilled.ok()) << spilled.error().to_string();
    // Sorted on both sides, because the order of rows from a spilled join is not what this test is
    // about.
    EXPECT_EQ(sorted(output_rows(*spilled)), sorted(output_rows(*in_memory)));
  }
  // An input without columns counts 0 rows.
  EXPECT_EQ(JoinFrame{}.side().rows(), 0u);
}

TEST(JoinInMemory, ABuildSideTooLargeForRowIdsIsRefusedBeforeAnyWork) {
  const JoinFrame left = small_frame({{"k", Kind::Int}});
  // A constant cell stands for UINT32_MAX rows, so the size check can be reached without filling a
  // column of that length.
  std::vector<CellRef> right_columns = {make_int_constant(1, uint64_t{UINT32_MAX})};
  const std::vector<std::string> right_names = {"k"};
  for (JoinKind kind : ALL_KINDS) {
    QueryContext ctx;
    // Calls join_in_memory and not execute_join, so that the refusal itself is seen; the operator
    // can answer a refusal by spilling.
    Result<JoinOutput> joined =
        join_in_memory(left.side(), JoinSide{right_columns, right_names}, {{"k", "k"}}, kind, {}, ctx);
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().to_string(), "memory budget exhausted");
  }
}

TEST(JoinInMemory, PairsThatOutgrowTheBudgetAreRefusedAndTheOperatorSpills) {
  // 300 x 300 rows of one key: 90,000 pairs, over 2 MiB with their output.
  JoinFrame left;
  JoinFrame right;
  // join_memory_estimate(300, 300, 1) is 33,600, far below the 2 MiB budget. The estimate made up
  // front therefore lets the join start, and it is the growth of the pairs that runs into the
  // budget.
  left.add("k0", Kind::Int, RawColumn(300, Raw(int64_t{1})));
  right.add("r0", Kind::Int, RawColumn(300, Raw(int64_t{1})));
  right.add("v", Kind::Int, RawColumn(300, Raw(int64_t{2})));
  {
    BudgetFor budget(2 << 20);
    QueryContext ctx;
    Result<JoinOutput> refused = join_in_memory(left.side(), right.side(), pairs_for(1), JoinKind::Inner, {}, ctx);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "memory budget exhausted");
    // The operator does the join again from spilled partitions, a part of the left rows at a time.
    const uint64_t spills_before = runtime().spill_counter.load();
    Result<JoinOutput> spilled = run_join(left, right, 1, JoinKind::Inner);
    ASSERT_TRUE(spilled.ok()) << spilled.error().to_string();
    EXPECT_EQ(spilled.value().columns[0]->lanes, 90'000u);
    // The row count alone would also be right for a join done in memory. The changed counter shows
    // that the operator really went through spilled partitions.
    EXPECT_NE(runtime().spill_counter.load(), spills_before);
  }
  // Runs after the budget's scope has ended and must give the same 90,000 rows.
  Result<JoinOutput> joined = run_join(left, right, 1, JoinKind::Inner);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value().columns[0]->lanes, 90'000u);
}

// --- Cancellation ------------------------------------------------------------------------------

TEST(JoinInMemory, ACancelFromAnotherThreadAnswersCancelled) {
  std::mt19937_64 random(3);
  const auto [left, right] = random_frames(random, FrameSpec{{KeyKind::Int}, 70'000, 10'000});
  for (JoinKind kind : ALL_KINDS) {
    for (uint64_t count : {1u, 8u}) {
      SCOPED_TRACE(::testing::Message() << join_kind_name(kind) << " workers " << count);
      WorkersFor workers(count);
      QueryContext ctx;
      // The thread is joined before the join begins, so the flag is already set and the outcome
      // does not depend on timing.
      std::thread([&ctx] { ctx.cancel.store(1); }).join();
      Result<JoinOutput> joined = execute_join(left.side(), right.side(), pairs_for(1), kind, {}, ctx);
      ASSERT_FALSE(joined.ok());
      EXPECT_EQ(joined.error().to_string(), "query cancelled");
    }
  }
}

// --- The dense semi/anti route -----------------------------------------------------------------

TEST(JoinInMemory, DenseRangeBoundaries) {
  // Two limits apply to max - min. It must stay below 0x10000000 however many rows there are,
  // which the first two lines test, and below 16 times the row count: with 100 rows 1599 fits and
  // 1600 does not.
  EXPECT_TRUE(dense_range_fits(0, 0xFFFFFFF, 0x10000000));
  EXPECT_FALSE(dense_range_fits(0, 0x10000000, 0x10000001));
  EXPECT_TRUE(dense_range_fits(-5, -5 + 16 * 100 - 1, 100));
  EXPECT_FALSE(dense_range_fits(-5, -5 + 16 * 100, 100));
  // A single key value has range 0 and fits even with a row count of 0.
  EXPECT_TRUE(dense_range_fits(7, 7, 0));
  // The difference of these two ends does not fit in int64_t, so a signed subtraction would
  // overflow; the answer must still be false.
  EXPECT_FALSE(dense_range_fits(INT64_MIN, INT64_MAX, UINT64_MAX));
}

// An Int-like column of plain blocks with statistics (a null every seventh row).
CellRef stats_column(Kind kind, const std::vector<int64_t>& keys) {
  RawColumn rows;
  for (size_t row = 0; row < keys.size(); ++row) {
    // Rows 3, 10, 17 and so on become null, and the key given for such a row is dropped. A test
    // that relies on a smallest or largest key must put it on another row.
    rows.push_back(row % 7 == 3 ? std::nullopt : std::optional<Raw>(keys[row]));
  }
  return raw_column_cell(kind, rows);
}

TEST(JoinInMemory, DenseSpanComesFromTheRightKeysMetadata) {
  std::vector<int64_t> right_keys;
  for (int64_t row = 0; row < 100; ++row) right_keys.push_back(-20 + row * 16);  // range 1584 < 1600
  const CellRef left = stats_column(Kind::Int, {1, 2, 3});
  const CellRef right = stats_column(Kind::Int, right_keys);
  ASSERT_TRUE(view_key_blocks(right.get()));
  const std::optional<KeyRange> range = key_range_from_views(*view_key_blocks(right.get()));
  ASSERT_TRUE(range);
  // The null rows drop some keys, but never the ends here (rows 0 and 99).
  EXPECT_EQ(*range, KeyRange(-20, -20 + 99 * 16));
  // The span is that of the right keys alone: the left keys 1 to 3 do not narrow it.
  const auto span = dense_key_span(left.get(), right.get());
  ASSERT_TRUE(span);
  EXPECT_EQ(span->min, -20);
  EXPECT_EQ(span->range, 99u * 16);

  // Kinds that differ, a Float key and a sequence give what their metadata allows.
  EXPECT_FALSE(dense_key_span(stats_column(Kind::Date, {1}).get(), right.get()));
  const CellRef floats = raw_column_cell(Kind::Float, {Raw(1.0)});
  EXPECT_FALSE(dense_key_span(floats.get(), floats.get()));
  const CellRef sequence = make_sequence_cell(100, -3, 5000);
  // The sequence falls by 3 from 100 over 5000 rows, so its last value, 100 - 3 x 4999 = -14,897,
  // is the minimum and its first the maximum.
  EXPECT_EQ(key_range_from_views(*view_key_blocks(sequence.get())), KeyRange(100 - 3 * 4999, 100));
  // A stored block without statistics gives no range.
  const CellRef plain = encode_int_plain(std::vector<int64_t>{5, 6, 7}, std::nullopt);
  plain->attrs &= static_cast<uint8_t>(~HAS_STATS);
  EXPECT_FALSE(key_range_from_views(*view_key_blocks(plain.get())));
}

TEST(JoinInMemory, SemiAndAntiAgreeWithTheReferenceOnBothSidesOfTheDenseBound) {
  std::mt19937_64 random(16);
  for (const int64_t spread : {int64_t{16}, int64_t{17}}) {
    // Right keys spread so that range = 16 x rows - 1 (dense) or just past it (general route).
    const int64_t right_rows = 3000;
    std::vector<int64_t> right_keys;
    // The modulus is one below spread x right_rows. For a spread of 16 the draws reach at most
    // -1000 + 47,998, which stays inside the ends set below.
    for (int64_t row = 0; row < right_rows; ++row) right_keys.push_back(-1000 + static_cast<int64_t>(random() % (spread * right_rows - 1)));
    right_keys[0] = -1000;
    // Rows 0 and 1 fix the ends, so the range does not depend on the random draws: 47,999 against
    // a bound of 48,000 for a spread of 16, and 51,000 for a spread of 17.
    right_keys[1] = -1000 + spread * right_rows - (spread == 16 ? 1 : 0);
    std::vector<int64_t> left_keys;
    // Left keys start 2,000 below the smallest right key and run about 2,000 past the largest, so
    // a lookup has to deal with keys outside the span on both ends.
    for (int64_t row = 0; row < 9000; ++row) left_keys.push_back(-3000 + static_cast<int64_t>(random() % (spread * right_rows + 4000)));
    JoinFrame left;
    JoinFrame right;
    for (auto [frame, keys] : {std::pair{&left, &left_keys}, std::pair{&right, &right_keys}}) {
      RawColumn rows;
      for (size_t row = 0; row < keys->size(); ++row) {
        // Rows 0 and 1 are kept from being null, because they hold the two ends of the right
        // range.
        rows.push_back(row % 7 == 3 && row > 1 ? std::nullopt : std::optional<Raw>((*keys)[row]));
      }
      frame->add(frame == &left ? "k0" : "r0", Kind::Timestamp, std::move(rows));
    }
    // Makes sure that the two spreads really differ in whether a dense span exists; otherwise both
    // passes could agree with the reference while testing the same route.
    EXPECT_EQ(dense_key_span(left.cells[0].get(), right.cells[0].get()).has_value(), spread == 16);
    for (JoinKind kind : {JoinKind::Semi, JoinKind::Anti}) {
      SCOPED_TRACE(::testing::Message() << join_kind_name(kind) << " spread " << spread);
      Result<JoinOutput> joined = run_join(left, right, 1, kind);
      ASSERT_TRUE(joined.ok());
      // Compared without sorting, so left rows must come out in their input order whether or not
      // the dense span is there.
      EXPECT_EQ(output_rows(joined.value()), reference_rows(left, right, 1, kind));
    }
  }
}

}  // namespace
}  // namespace tarvik
