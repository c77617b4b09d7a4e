// Membership, recode and text ops on vectors: the set tables against a reference set, is_in and
// recode on each lane form, str_contains / str_len / str_extract over every text form against a
// reference over the rows, and the shared-dictionary cache (one computation per key, across
// batches and threads, results readable after the cache lets go, the span limit).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>

#include "column_fixtures.h"
#include "lane_values.h"
#include "pipeline/compute/isin.h"
#include "pipeline/compute/lanes.h"
#include "pipeline/compute/recode.h"
#include "pipeline/compute/text.h"
#include "pipeline/dictops.h"
#include "probe_table.h"
#include "program_fixtures.h"
#include "stop_message.h"
#include "str_forms.h"
#include "utf8.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::Rows;
using testing::vector_of;
using MaybeInts = std::vector<std::optional<int64_t>>;
using testing::NUL;
using testing::int_const;
using testing::float_const;
using testing::float_lanes;
using testing::cell_vector;
using testing::recode_map_of;

// The lanes of a Bool or Int result, none where null.
MaybeInts maybe_ints_of(const Vector& v, uint64_t n) {
  MaybeInts out;
  // The null test comes first because a null lane still has a value stored under it, and a null
  // constant has neither a boolean nor an integer to read.
  for (uint64_t i = 0; i < n; ++i) {
    if (lane_is_null(v, i)) {
      out.push_back(NUL);
    } else if (const auto* bools = v.get_if<BoolLanes>()) {
      out.push_back(bools->values[i]);
    } else if (const auto* ints = v.get_if<IntLanes>()) {
      out.push_back(ints->values[i]);
    } else {
      // Whatever is neither a flat Bool nor a flat Int list has to be a constant here; std::get
      // throws for another form, so an unexpected result form fails the test instead of being
      // misread.
      const ConstValue& value = std::get<ConstLanes>(v.lanes).value;
      out.push_back(value.tag == ConstValue::Tag::Bool ? value.boolean : value.integer);
    }
  }
  return out;
}

// Copies the lanes out as owned strings. A row is null in two ways: the lane itself is null, or
// text_lane_at finds no text for it.
Rows<std::string> text_rows_of(const Vector& v, uint64_t n) {
  Rows<std::string> out;
  char buffer[8];
  for (uint64_t i = 0; i < n; ++i) {
    // The returned view may lie in buffer, which the next lane can overwrite, so the text is
    // copied into a string before the loop goes on.
    const std::optional<std::string_view> text = lane_is_null(v, i) ? std::nullopt : text_lane_at(v, i, buffer);
    out.push_back(text ? std::optional<std::string>(*text) : NUL);
  }
  return out;
}

// Builds a Views vector row by row. Null rows are recorded by push_null inside the views; no
// separate validity list is handed to vector_of.
Vector views_vector_of(const Rows<std::string>& rows) {
  StrViews views = alloc_str_views(rows.size());
  for (const auto& row : rows) {
    if (row) views.push(make_str_view(*row), 1);
    else views.push_null();
  }
  return vector_of(ViewsLanes{std::move(views)}, Kind::Str);
}

// Both cell references stay empty, so the vector names no shared dictionary and an op has just
// these entries to work on. The codes index entries and are not checked here, so each has to be
// below entries.size().
Vector local_dict(const Rows<std::string>& entries, std::vector<uint32_t> codes) {
  return vector_of(DictStrLanes{CellRef(), CellRef(), VectorRef(views_vector_of(entries)),
                                BlockVector<uint32_t>(codes.begin(), codes.end())},
                   Kind::Str);
}

std::shared_ptr<const ValueSet> value_set_of(std::vector<LitValue> values) { return build_is_in_set(values).value(); }

// --- Set tables -----------------------------------------------------------------------------------

TEST(ProbeTable, AgreesWithAReferenceSetAtEverySizeAndUnderCollidingTags) {
  // The seed is fixed, so a failing size gives the same members on the next run.
  std::mt19937_64 rng(58);
  for (uint64_t size : {0, 1, 8, 9, 1000}) {
    for (bool colliding : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (colliding ? " colliding" : ""));
      std::unordered_set<uint64_t> reference;
      std::vector<std::string> texts;
      // Draws until size distinct words are found. This ends because the largest size, 1000, is
      // below the 2048 possible words; a size above 2048 would loop forever.
      while (reference.size() < size) {
        // Members stay below 2048 so that the probe loop, which runs over 0 to 2047, meets every
        // member as well as words that are absent.
        const uint64_t word = rng() % 2048;
        // The text is the decimal word followed by word % 20 letters x, so 45 gives "45xxxxx".
        // Distinct words give distinct texts, and the lengths run from 1 byte up to 23.
        if (reference.insert(word).second) texts.push_back(std::to_string(word) + std::string(word % 20, 'x'));
      }
      const std::vector<uint64_t> words(reference.begin(), reference.end());
      // Colliding: every member and probe has the same tag and start bucket.
      const auto word_hash = [&](uint64_t v) { return colliding ? 0xABull << 56 : probe_hash_word(v); };
      const auto text_hash = [&](std::string_view t) { return colliding ? 0xABull << 56 : probe_hash_text(t); };
      // Tables are built with the same hash the probes use below; a different one would look in
      // the wrong place. With colliding hashes the tag rules nothing out, so the answer rests on
      // comparing the members themselves.
      const WordProbeTable word_table(words, word_hash);
      const TextProbeTable text_table(texts, text_hash);
      const std::unordered_set<std::string> text_reference(texts.begin(), texts.end());
      // Counts the calls the table makes to the hash, to pin down how often one probe hashes.
      uint64_t hashed = 0;
      const auto counted = [&](uint64_t v) { ++hashed; return word_hash(v); };
      for (uint64_t probe = 0; probe < 2048; ++probe) {
        ASSERT_EQ(word_table.contains_with(probe, counted), reference.count(probe) == 1) << probe;
        const std::string text = std::to_string(probe) + std::string(probe % 20, 'x');
        ASSERT_EQ(text_table.contains_with(text, text_hash), text_reference.count(text) == 1) << text;
      }
      // One hash for each of the 2048 probes, however long the collision chain, and none for an
      // empty table, which answers before hashing.
      EXPECT_EQ(hashed, size == 0 ? 0u : 2048u);
    }
  }
  // The default hashes of the two kinds of member.
  EXPECT_EQ(probe_hash_text(""), key_hash_finish(std::rotl(0xffull * KEY_HASH_MUL, 23)));
  // A word goes through the same steps as the empty text above: multiply, rotate left by 23,
  // finish. It starts from the word itself where the empty text starts from 0xff.
  EXPECT_EQ(probe_hash_word(7), key_hash_finish(std::rotl(7ull * KEY_HASH_MUL, 23)));
}

// --- is_in ----------------------------------------------------------------------------------------

TEST(VectorIsIn, EachLaneFormProbesItsOwnLanes) {
  const double nan = std::nan("");
  // The set holds 0.0 but not -0.0. The two compare equal as doubles yet differ in their sign bit,
  // so a probe by bits finds the first and misses the second.
  const auto floats = value_set_of({LitValue::of_float(0.0), LitValue::of_float(1.5)});
  const auto one_two = value_set_of({LitValue::of_int(1), LitValue::of_int(2)});
  const auto eleven = value_set_of({LitValue::of_int(11)});
  const auto eight = value_set_of({LitValue::of_int(8)});
  const auto five = value_set_of({LitValue::of_int(5)});
  const auto bc = value_set_of({LitValue::of_str("bc")});
  // The long member cannot fit an 8-byte word, so it can match no Sym8 lane, but its presence must
  // not disturb the match of the empty text.
  const auto empty_text = value_set_of({LitValue::of_str(""), LitValue::of_str("a text past eight bytes")});
  const auto y = value_set_of({LitValue::of_str("y")});
  // Two deltas describe three lanes: the first is 10, the next is 10 + 1 + 0 = 11, the last is 11
  // + 1 + 4 = 16. Just the middle one is in the set {11}.
  DeltaLanes delta;
  delta.first = 10;
  delta.bias = 1;
  delta.deltas = NarrowLanes{BlockVector<uint8_t>{0, 4}};
  delta.checkpoints = BlockVector<int64_t>{10};
  // The encoded integer cases decode as follows. Seq gives 0, 1, 2, 3. Rle has run ends 3 and 5,
  // so its lanes are 7, 7, 7, 8, 8 and two probes serve five lanes. For adds the base -1 to 0, 2,
  // 3, 4 and gives -1, 1, 2, 3.
  const struct {
    const char* name;
    // Held by reference, so the shared pointers above must live as long as the table.
    const ValueSet& set;
    Vector x;
    MaybeInts expected;
    // Whether the result carries a validity list. A null constant is null through its value, so it
    // has none although its lanes read as null.
    bool validity;
    // How often the set is consulted, which shows whether a repeated value is looked up once. A
    // null constant needs no probe, while the Views case counts its null row too.
    uint64_t probes;
  } cases[] = {
      {"Floats by bits", *floats, vector_of(FloatLanes{BlockVector<double>{0.0, -0.0, nan, 1.5}}, Kind::Float),
       {1, 0, 0, 1}, false, 4},
      {"Seq", *one_two, vector_of(SeqLanes{0, 1, 4}, Kind::Int), {0, 1, 1, 0}, false, 4},
      {"Delta", *eleven, vector_of(std::move(delta), Kind::Int), {0, 1, 0}, false, 3},
      {"Rle once per run", *eight,
       vector_of(RleLanes{BlockVector<int64_t>{7, 8}, BlockVector<uint32_t>{3, 5}, 5}, Kind::Int, BlockVector<uint8_t>{1, 1, 0, 1, 1}),
       {0, 0, NUL, 1, 1}, true, 2},
      {"For", *one_two, vector_of(ForLanes{-1, NarrowLanes{BlockVector<uint16_t>{0, 2, 3, 4}}}, Kind::Date), {0, 1, 1, 0}, false, 4},
      {"Int Const", *five, int_const(5, 3), {1, 1, 1}, false, 1},
      {"null Const", *five, null_const_vector(Kind::Int, 3), {NUL, NUL, NUL}, false, 0},
      {"Views", *bc, views_vector_of({"a", NUL, "bc"}), {0, NUL, 1}, true, 3},
      {"Sym8 word 0 is the empty text", *empty_text,
       vector_of(Sym8Lanes{BlockVector<uint64_t>{0x6162000000000000, 0, 0x61ull << 56}}, Kind::Str), {0, 1, 0}, false, 3},
      {"local dictionary once per entry", *y, local_dict({"x", "y"}, {1, 1, 0}), {1, 1, 0}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t n = c.expected.size();
    // The counter keeps growing from case to case, so the check uses the difference around one
    // call.
    const uint64_t before = thread_isin_probes();
    const std::optional<Vector> got = is_in_vector(c.set, c.x, n);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, Kind::Bool);
    EXPECT_EQ(maybe_ints_of(*got, n), c.expected);
    EXPECT_EQ(got->validity.has_value(), c.validity);
    EXPECT_EQ(thread_isin_probes() - before, c.probes);
  }
  // Forms without a kernel go to the fallback.
  EXPECT_FALSE(is_in_vector(*floats, float_const(1.5, 3), 3));
  EXPECT_FALSE(is_in_vector(*bc, vector_of(ConstLanes{3, ConstValue::of_str("bc")}, Kind::Str), 3));
  EXPECT_FALSE(is_in_vector(*one_two, vector_of(BoolLanes{BlockVector<uint8_t>{1, 0}}, Kind::Bool), 2));
  // The kind of the set matters as well as the lane form: float lanes are answered for a float set
  // above and declined for this integer set.
  EXPECT_FALSE(is_in_vector(*one_two, float_lanes({1.0}), 1));
}

TEST(VectorIsIn, AnEmptyListIsFalseForEveryValidLaneOfAnyKind) {
  // Built from no values, so the set has no member kind that an operand could fail to match; the
  // operands below are integers, floats, a timestamp sequence, a constant and text.
  const auto none = value_set_of({});
  const Vector ints = vector_of(IntLanes{BlockVector<int64_t>{1, 2, 3}}, Kind::Int, BlockVector<uint8_t>{1, 0, 1});
  EXPECT_EQ(maybe_ints_of(*is_in_vector(*none, ints, 3), 3), (MaybeInts{0, NUL, 0}));
  // NaN is a valid lane, so it gives false and not null.
  EXPECT_EQ(maybe_ints_of(*is_in_vector(*none, float_lanes({1.0, nan("")}), 2), 2), (MaybeInts{0, 0}));
  EXPECT_EQ(maybe_ints_of(*is_in_vector(*none, vector_of(SeqLanes{0, 1, 2}, Kind::Timestamp), 2), 2), (MaybeInts{0, 0}));
  EXPECT_EQ(maybe_ints_of(*is_in_vector(*none, int_const(4, 2), 2), 2), (MaybeInts{0, 0}));
  // An empty text is a valid row and gives false; the missing row beside it stays null.
  EXPECT_EQ(maybe_ints_of(*is_in_vector(*none, views_vector_of({"", NUL}), 2), 2), (MaybeInts{0, NUL}));
}

TEST(VectorIsIn, TextFormsAgreeWithTheRows) {
  Rows<std::string> rows;
  // Rows 3, 10, 17 and 24 are null. The others repeat one of three letters zero to four times, so
  // row 0 is the empty text, row 12 is "aa" and row 14 is "cccc": each member of the set occurs at
  // least once.
  for (int i = 0; i < 30; ++i) rows.push_back(i % 7 == 3 ? Rows<std::string>::value_type() : std::string(i % 5, 'a' + i % 3));
  const auto set = value_set_of({LitValue::of_str(""), LitValue::of_str("aa"), LitValue::of_str("cccc")});
  for (const testing::StrForm& form : testing::str_forms(rows)) {
    SCOPED_TRACE(form.name);
    const Vector x = cell_vector(form.column);
    const std::optional<Vector> got = is_in_vector(*set, x, rows.size());
    // A missing answer is accepted for a constant and nothing else, so a form that loses its
    // kernel fails here instead of being skipped unnoticed.
    if (!got) {
      EXPECT_EQ(x.form(), LaneForm::Const);  // a text constant goes to the fallback
      continue;
    }
    MaybeInts expected;
    const std::unordered_set<std::string> members = {"", "aa", "cccc"};
    for (const auto& row : rows) expected.push_back(row ? MaybeInts::value_type(members.count(*row)) : NUL);
    EXPECT_EQ(maybe_ints_of(*got, rows.size()), expected);
  }
}

// --- recode ---------------------------------------------------------------------------------------

TEST(VectorRecode, TheMapKindsOnEachForm) {
  const auto a_x = recode_map_of({{LitValue::of_str("a"), LitValue::of_str("x")}});
  // The second argument is the default. Without it a text that no pair names passes through, so
  // "b" stays "b"; with it "b" becomes "z". A null row stays null either way.
  const auto a_x_z = recode_map_of({{LitValue::of_str("a"), LitValue::of_str("x")}}, LitValue::of_str("z"));
  EXPECT_EQ(text_rows_of(*recode_on_vector(views_vector_of({"a", "b", NUL}), *a_x, 3), 3), (Rows<std::string>{"x", "b", NUL}));
  EXPECT_EQ(text_rows_of(*recode_on_vector(views_vector_of({"a", "b", NUL}), *a_x_z, 3), 3), (Rows<std::string>{"x", "z", NUL}));
  // A Sym8 word holds its text from the top byte down, so 0x61 shifted by 56 is "a". Lane 1 holds
  // "b" under a null, and the null must win over the default.
  const Vector words = vector_of(Sym8Lanes{BlockVector<uint64_t>{0x61ull << 56, 0x62ull << 56}}, Kind::Str,
                                 BlockVector<uint8_t>{1, 0});
  EXPECT_EQ(text_rows_of(*recode_on_vector(words, *a_x_z, 2), 2), (Rows<std::string>{"x", NUL}));
  const Vector text_const = vector_of(ConstLanes{1, ConstValue::of_str("a")}, Kind::Str);
  const Vector q_const = vector_of(ConstLanes{1, ConstValue::of_str("q")}, Kind::Str);
  EXPECT_EQ(*std::get<ConstLanes>(recode_on_vector(text_const, *a_x, 4)->lanes).value.text, "x");
  EXPECT_EQ(*std::get<ConstLanes>(recode_on_vector(q_const, *a_x, 4)->lanes).value.text, "q");
  // The operand was built with one lane, yet the result has four: the lane count comes from the
  // argument and not from the operand.
  EXPECT_EQ(std::get<ConstLanes>(recode_on_vector(q_const, *a_x, 4)->lanes).lanes, 4u);

  // A local dictionary is recoded per entry; equal outputs share a code.
  const auto to_x = recode_map_of({{LitValue::of_str("a"), LitValue::of_str("x")}, {LitValue::of_str("b"), LitValue::of_str("x")}});
  // Entries a and b both become x and c passes through, so the new dictionary is {x, c}. The old
  // codes 2, 0, 1 map to 1, 0, 0.
  const std::optional<Vector> coded = recode_on_vector(local_dict({"a", "b", "c"}, {2, 0, 1}), *to_x, 3);
  const auto& form = std::get<DictStrLanes>(coded->lanes);
  EXPECT_EQ(text_rows_of(*form.dictionary, 2), (Rows<std::string>{"x", "c"}));
  EXPECT_EQ(std::vector<uint32_t>(form.codes.begin(), form.codes.end()), (std::vector<uint32_t>{1, 0, 0}));
  // A null entry makes the op decline, even though both codes name "a" and no lane reaches the
  // null.
  EXPECT_FALSE(recode_on_vector(local_dict({"a", NUL}, {0, 0}), *to_x, 2));
  // No pairs and no default: the same dictionary, the codes copied.
  const Vector operand = local_dict({"a", "b"}, {1, 0});
  const std::optional<Vector> same = recode_on_vector(operand, *recode_map_of({}), 2);
  // same_box checks that both hold the very same dictionary object; equal contents would not prove
  // that the entries were left uncopied.
  EXPECT_TRUE(std::get<DictStrLanes>(same->lanes).dictionary.same_box(std::get<DictStrLanes>(operand.lanes).dictionary));

  // Int to Int: nulls hold 0 and the result has a validity list only when a lane is null.
  const auto one_ten = recode_map_of({{LitValue::of_int(1), LitValue::of_int(10)}});
  const auto one_ten_zero = recode_map_of({{LitValue::of_int(1), LitValue::of_int(10)}}, LitValue::of_int(0));
  const Vector ints = vector_of(IntLanes{BlockVector<int64_t>{1, 2, 1}}, Kind::Int);
  EXPECT_EQ(maybe_ints_of(*recode_on_vector(ints, *one_ten, 3), 3), (MaybeInts{10, 2, 10}));
  // The operand has no null, so the result must not carry a list of ones; maybe_ints_of could not
  // tell the two apart.
  EXPECT_FALSE(recode_on_vector(ints, *one_ten, 3)->validity);
  EXPECT_EQ(maybe_ints_of(*recode_on_vector(ints, *one_ten_zero, 3), 3), (MaybeInts{10, 0, 10}));
  // Run ends 2 and 3 expand to 1, 1, 5, and lane 1 is null. So the lanes become 10, null and 5,
  // where 5 has no pair and passes through.
  const Vector with_null = vector_of(RleLanes{BlockVector<int64_t>{1, 5}, BlockVector<uint32_t>{2, 3}, 3}, Kind::Date,
                                     BlockVector<uint8_t>{1, 0, 1});
  const std::optional<Vector> dates = recode_on_vector(with_null, *one_ten, 3);
  EXPECT_EQ(maybe_ints_of(*dates, 3), (MaybeInts{10, NUL, 5}));
  // The run's value under the null lane is 1, which would recode to 10. The stored 0 shows that
  // the value was cleared and not merely masked.
  EXPECT_EQ(std::get<IntLanes>(dates->lanes).values[1], 0);
  EXPECT_EQ(dates->kind, Kind::Date);

  // Int to text gives a dictionary of the distinct outputs; all null gives the null text constant.
  const auto named = recode_map_of({{LitValue::of_int(1), LitValue::of_str("one")}}, LitValue::of_str("other"));
  // The lanes are 0, 1, 2 and recode to other, one, other. Entries are added as outputs first
  // appear, hence "other" at code 0 and the codes 0, 1, 0.
  const std::optional<Vector> from_seq = recode_on_vector(vector_of(SeqLanes{0, 1, 3}, Kind::Int), *named, 3);
  const auto& seq_form = std::get<DictStrLanes>(from_seq->lanes);
  EXPECT_EQ(text_rows_of(*seq_form.dictionary, 2), (Rows<std::string>{"other", "one"}));
  EXPECT_EQ(std::vector<uint32_t>(seq_form.codes.begin(), seq_form.codes.end()), (std::vector<uint32_t>{0, 1, 0}));
  // Both hidden values are 1, which has a pair, so a result that ignored validity would read
  // "one".
  const Vector all_null = vector_of(IntLanes{BlockVector<int64_t>{1, 1}}, Kind::Int, BlockVector<uint8_t>{0, 0});
  const std::optional<Vector> nothing = recode_on_vector(all_null, *named, 2);
  EXPECT_TRUE(std::get<ConstLanes>(nothing->lanes).value.is_none());
  EXPECT_EQ(nothing->kind, Kind::Str);
  // The same lanes were accepted as Int above; as Date they are declined when the outputs are
  // text, although Date lanes do recode to integers.
  EXPECT_FALSE(recode_on_vector(vector_of(SeqLanes{0, 1, 3}, Kind::Date), *named, 3));
  EXPECT_FALSE(recode_on_vector(views_vector_of({"a"}), *one_ten, 1));
}

// --- Text ops -------------------------------------------------------------------------------------

std::optional<int64_t> contains_of(const std::optional<std::string>& row, const std::string& needle) {
  // The reference searches bytes, which suits UTF-8 because a whole character cannot match in the
  // middle of another. An empty needle is found at position 0, so it is contained in every row
  // that is not null, the empty one included.
  if (!row) return NUL;
  return row->find(needle) != std::string::npos ? 1 : 0;
}

TEST(VectorText, ContainsAndLenOverEveryTextForm) {
  // Five letters with one two-byte letter, case, a full stop, the empty text, a null.
  const Rows<std::string> rows = {"h\xC3\xA9llo", "abc", "a.b", "", NUL, "Abc", "abc", "h\xC3\xA9llo"};
  // "Ab" may match just "Abc", which shows that case counts, and "." may match just "a.b", which
  // shows that the needle is plain text and not a pattern.
  const std::vector<std::string> needles = {"", "abc", "Ab", ".", "\xC3\xA9", "a text longer than any row"};
  for (const testing::StrForm& form : testing::str_forms(rows)) {
    SCOPED_TRACE(form.name);
    const Vector x = cell_vector(form.column);
    const uint64_t n = rows.size();
    for (const std::string& needle : needles) {
      MaybeInts expected;
      for (const auto& row : rows) expected.push_back(contains_of(row, needle));
      const std::optional<Vector> got = eval_str_contains_on_vector(needle, x, n);
      ASSERT_TRUE(got) << needle;
      EXPECT_EQ(maybe_ints_of(*got, n), expected) << needle;
    }
    const std::optional<Vector> lengths = eval_str_len_on_vector(x, n);
    // Lengths count characters: the first row takes 6 bytes but has 5 characters. The empty text
    // has length 0, the missing row has no length.
    EXPECT_EQ(maybe_ints_of(*lengths, n), (MaybeInts{5, 3, 3, 0, NUL, 3, 3, 5}));
  }
  const Vector none = null_const_vector(Kind::Str, 3);
  EXPECT_TRUE(std::get<ConstLanes>(eval_str_contains_on_vector("a", none, 3)->lanes).value.is_none());
  // A null constant still gets the kind of the op's result, Int for a length and Str for an
  // extract, not the kind of its operand.
  EXPECT_EQ(eval_str_len_on_vector(none, 3)->kind, Kind::Int);
  EXPECT_EQ(eval_str_extract_on_vector(compile_pattern("a").value(), none, 3)->kind, Kind::Str);
  EXPECT_FALSE(eval_str_len_on_vector(int_const(1, 3), 3));
  // No null row, no validity list.
  EXPECT_FALSE(eval_str_contains_on_vector("b", views_vector_of({"ab", "c"}), 2)->validity);
  // The ASCII count is the byte count, as the general count has it.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string text(rng() % 40, ' ');
    // Even rounds draw printable ASCII, 32 to 126. Odd rounds draw any byte, mostly malformed
    // UTF-8, on which both counts still have to agree.
    for (char& c : text) c = static_cast<char>(i % 2 == 0 ? 32 + rng() % 95 : rng() % 256);
    ASSERT_EQ(text_char_count(text), utf8_char_count(text)) << i;
  }
}

TEST(VectorText, ExtractTakesTheGroupOrTheWholeMatch) {
  const Rows<std::string> rows = {"ab12cd", "xz", "no dig", NUL, "q7", "xyz", "abbbc"};
  // A match is the leftmost one, so "b+" takes the single b of "ab12cd", and "z*" on "xz" stops at
  // the empty match before the x and never reaches the z.
  const struct {
    const char* pattern;
    Rows<std::string> expected;
  } cases[] = {
      {"(\\d+)", {"12", NUL, NUL, NUL, "7", NUL, NUL}},
      {"x(y)?z", {NUL, NUL, NUL, NUL, NUL, "y", NUL}},  // "xz" matches without the group
      {"b+", {"b", NUL, NUL, NUL, NUL, NUL, "bbb"}},
      {"z*", {"", "", "", NUL, "", "", ""}},  // an empty match is a text
  };
  for (const auto& c : cases) {
    const CompiledPattern pattern = compile_pattern(c.pattern).value();
    for (const testing::StrForm& form : testing::str_forms(rows)) {
      SCOPED_TRACE(std::string(c.pattern) + " " + form.name);
      const std::optional<Vector> got = eval_str_extract_on_vector(pattern, cell_vector(form.column), rows.size());
      ASSERT_TRUE(got);
      EXPECT_EQ(text_rows_of(*got, rows.size()), c.expected);
    }
    // The constant repeats the text of rows[0], so both of its lanes must equal the first expected
    // value, null included.
    const Vector text_const = vector_of(ConstLanes{2, ConstValue::of_str("ab12cd")}, Kind::Str);
    const std::optional<Vector> on_const = eval_str_extract_on_vector(pattern, text_const, 2);
    EXPECT_EQ(text_rows_of(*on_const, 2), Rows<std::string>(2, c.expected[0]));
  }
}

// A shared dictionary of long texts, each row naming one of its entries.
struct SharedDictionary {
  Rows<std::string> rows;
  CellRef column;

  explicit SharedDictionary(const std::string& tag) {
    // Six distinct texts spread over 24 rows. The tag keeps one test's texts different from
    // another's.
    for (int i = 0; i < 24; ++i) rows.push_back(tag + " entry number " + std::to_string(i % 6) + " of the shared dictionary");
    // Row 5 loses its text, but rows 11, 17 and 23 have the same one, so entry 5 stays in use
    // beside the null.
    rows[5] = NUL;
    column = testing::str_fixture(Fixture::GlobalDict, rows, {}, testing::dictionary_of(rows, true));
  }
};

TEST(VectorText, ASharedDictionaryIsWorkedOnOncePerKey) {
  const SharedDictionary shared("batches");
  const uint64_t n = shared.rows.size();
  const CompiledPattern pattern = compile_pattern("number (\\d) of the shared").value();
  // The count also includes work done by earlier tests, so it is compared by difference.
  const uint64_t before = dict_op_computations();
  for (int batch = 0; batch < 2; ++batch) {
    const Vector x = cell_vector(shared.column);
    // Without a shared dictionary the cache would have no key, and the count below would say
    // nothing about it.
    ASSERT_TRUE(std::get<DictStrLanes>(x.lanes).global_dict);
    eval_str_contains_on_vector("number 3", x, n);
    eval_str_len_on_vector(x, n);
    const std::optional<Vector> extracted = eval_str_extract_on_vector(pattern, x, n);
    EXPECT_EQ(text_rows_of(*extracted, n)[4], "4");
    EXPECT_EQ(text_rows_of(*extracted, n)[5], NUL);  // coded to the null entry
    EXPECT_EQ(maybe_ints_of(*eval_str_len_on_vector(x, n), n)[5], NUL);
  }
  // Eight calls over two batches, but three distinct keys: contains, len and extract.
  EXPECT_EQ(dict_op_computations() - before, 3u);
  // A key is the op's name, then a colon and its argument if it has one; two needles or two
  // patterns therefore do not share a result.
  const std::string keys[] = {"contains:number 3", "len", "extract:number (\\d) of the shared"};
  for (const std::string& key : keys) {
    bool found = false;
    for (const DictOpCacheEntryInfo& entry : dict_op_cache_entries()) found |= entry.key == key;
    EXPECT_TRUE(found) << key;
  }

  // Eight threads asking at once compute once.
  const SharedDictionary threaded("threads");
  const uint64_t start = dict_op_computations();
  std::vector<std::thread> threads;
  // Threads record agreement in an atomic, and the check is made after the join on the main
  // thread.
  std::atomic<int> agreed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      const Vector x = cell_vector(threaded.column);
      // Row 0 is plain ASCII, so its byte size is also its character count.
      if (maybe_ints_of(*eval_str_len_on_vector(x, n), n)[0] == static_cast<int64_t>(threaded.rows[0]->size())) {
        agreed.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(agreed.load(), 8);
  EXPECT_EQ(dict_op_computations() - start, 1u);
}

TEST(VectorText, LongMatchesOutliveTheirInputsAndTheCacheEntry) {
  const CompiledPattern pattern = compile_pattern("entry .*").value();
  // The results are declared outside the block so that they outlive the columns, vectors and texts
  // made inside it.
  std::optional<Vector> from_cache;
  std::optional<Vector> from_views;
  Rows<std::string> expected;
  {
    const SharedDictionary shared("outlive");
    for (const auto& row : shared.rows) expected.push_back(row ? std::optional(row->substr(row->find("entry"))) : NUL);
    from_cache = eval_str_extract_on_vector(pattern, cell_vector(shared.column), shared.rows.size());
    // The same rows without a dictionary, so this extract reads the rows directly and its matches
    // cannot be held by the cache.
    const CellRef views = testing::str_fixture(Fixture::Views, shared.rows, {});
    from_views = eval_str_extract_on_vector(pattern, cell_vector(views), shared.rows.size());
  }
  // Must follow the block: with the inputs gone and the cache emptied, the results alone keep the
  // long matches readable.
  trim_dict_result_cache(0);
  EXPECT_EQ(text_rows_of(*from_cache, expected.size()), expected);
  EXPECT_EQ(text_rows_of(*from_views, expected.size()), expected);
}

TEST(VectorText, MatchesPastTheSpanLimitAreTakenPerBatch) {
  const SharedDictionary shared("limit");
  const uint64_t n = shared.rows.size();
  const CompiledPattern pattern = compile_pattern("number \\d of the shared").value();
  // Six matches of 22 bytes do not fit 100 bytes: the cache keeps no spans (and remembers so), the
  // rows are still read.
  const uint64_t before = dict_op_computations();
  for (int batch = 0; batch < 2; ++batch) {
    const std::optional<Vector> got = eval_str_extract_on_vector(pattern, cell_vector(shared.column), n, 100);
    const Rows<std::string> texts = text_rows_of(*got, n);
    EXPECT_EQ(texts[0], "number 0 of the shared");
    EXPECT_EQ(texts[5], NUL);
    EXPECT_EQ(texts[23], "number 5 of the shared");
  }
  // The second batch must find the remembered refusal; without it the dictionary would be scanned
  // again and the count would be 2.
  EXPECT_EQ(dict_op_computations() - before, 1u);
  // Six matches of 8 bytes make 48, which fits the same limit of 100. Row 7 names entry 7 % 6 = 1.
  const CompiledPattern short_pattern = compile_pattern("number \\d").value();
  const std::optional<Vector> cached = eval_str_extract_on_vector(short_pattern, cell_vector(shared.column), n, 100);
  EXPECT_EQ(text_rows_of(*cached, n)[7], "number 1");
}

TEST(VectorText, AnEntryOfAnotherVariantIsAnInternalError) {
  const SharedDictionary shared("discipline");
  const Vector x = cell_vector(shared.column);
  // Plants a result of the wrong variant under the key that the length op uses. The dictionary has
  // to be new, since an entry already cached under "len" would be returned and the lambda not run.
  fetch_dict_op_result(std::get<DictStrLanes>(x.lanes).global_dict.get(), "len",
                       [] { return std::make_shared<const DictOpResult>(DictOpResult{DictBytes{}}); });
  EXPECT_NE(stop_message([&] { eval_str_len_on_vector(x, shared.rows.size()); }).find("fingerprint discipline"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvik
