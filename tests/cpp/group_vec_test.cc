// The vectorised group-by sink's finish and merge, the dictionary-hash cache and the merged
// aggregate input program.
#include "pipeline/sinks/group_vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec/group_serial.h"
#include "exec/parallel.h"
#include "plan/expr.h"
#include "stop_message.h"
#include "str_lanes.h"

namespace tarvik {
namespace {

// --- Fixture: rows fed to tables through key inputs and input vectors ----------------------------

struct InputRows {
  // A row is one index across these five vectors, so they must keep the same length; size() reads
  // the length of keys alone. An empty optional is a null.
  std::vector<std::optional<int64_t>> keys;
  std::vector<std::optional<std::string>> names;  // a second key and a text input
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<uint8_t>> flags;
  uint64_t size() const { return keys.size(); }
};

// The same seed gives the same rows, so a failing case can be run again. Each field is null about
// one time in nine, drawn independently of the others. Otherwise keys lie in [0, key_spread), ints
// in [-1000, 1000] and flags are 0 or 1. words must not be empty and key_spread must not be zero,
// as both are used as a modulus.
InputRows random_input_rows(uint64_t n, uint32_t seed, int64_t key_spread, std::span<const std::string> words) {
  std::mt19937 random(seed);
  const auto null_now = [&] { return random() % 9 == 0; };
  InputRows rows;
  for (uint64_t row = 0; row < n; ++row) {
    rows.keys.push_back(null_now() ? std::nullopt : std::optional<int64_t>(random() % key_spread));
    rows.names.push_back(null_now() ? std::nullopt : std::optional<std::string>(words[random() % words.size()]));
    // The cast comes before the subtraction because the draw is unsigned: a remainder of 500 must
    // become -500 in signed arithmetic.
    rows.ints.push_back(null_now() ? std::nullopt : std::optional<int64_t>(int64_t(random() % 2001) - 1000));
    // Dividing by seven gives fractions that binary floats round, so sums of these values can
    // depend on the order of addition. That is the case expect_same_groups has to tolerate.
    rows.floats.push_back(null_now() ? std::nullopt : std::optional<double>((random() % 100000) / 7.0 - 5000.0));
    rows.flags.push_back(null_now() ? std::nullopt : std::optional<uint8_t>(random() % 2));
  }
  return rows;
}

// One byte per row of [from, to), 1 for a present value and 0 for a null. The result holds a
// vector even when no row is null, so the vectors built below carry explicit validity in that case
// too.
template <class T>
std::optional<BlockVector<uint8_t>> range_validity(const std::vector<std::optional<T>>& values, uint64_t from,
                                                uint64_t to) {
  BlockVector<uint8_t> valid;
  for (uint64_t row = from; row < to; ++row) valid.push_back(values[row] ? 1 : 0);
  return valid;
}

// Row `from` becomes lane 0. A null lane still needs a value to keep the lanes aligned, so it
// holds 0 and differs from a real 0 only by its validity byte. float_vector and bool_vector work
// the same way.
Vector int_vector(const std::vector<std::optional<int64_t>>& values, uint64_t from, uint64_t to) {
  IntLanes lanes;
  for (uint64_t row = from; row < to; ++row) lanes.values.push_back(values[row].value_or(0));
  return Vector{std::move(lanes), range_validity(values, from, to), Kind::Int};
}
Vector float_vector(const std::vector<std::optional<double>>& values, uint64_t from, uint64_t to) {
  FloatLanes lanes;
  for (uint64_t row = from; row < to; ++row) lanes.values.push_back(values[row].value_or(0.0));
  return Vector{std::move(lanes), range_validity(values, from, to), Kind::Float};
}
Vector bool_vector(const std::vector<std::optional<uint8_t>>& values, uint64_t from, uint64_t to) {
  BoolLanes lanes;
  for (uint64_t row = from; row < to; ++row) lanes.values.push_back(values[row].value_or(0));
  return Vector{std::move(lanes), range_validity(values, from, to), Kind::Bool};
}
// A views vector over strings the caller keeps alive.
Vector text_vector(const std::vector<std::optional<std::string>>& values, uint64_t from, uint64_t to) {
  // Unlike the number vectors above, nulls are recorded in the views themselves through push_null,
  // which is why the returned Vector has no separate validity.
  ViewsLanes lanes;
  for (uint64_t row = from; row < to; ++row) {
    if (values[row]) {
      lanes.views.push(make_str_view(*values[row]), 1);
    } else {
      lanes.views.push_null();
    }
  }
  return Vector{std::move(lanes), std::nullopt, Kind::Str};
}

// A Str dictionary with the entry terms a dictionary key input carries.
struct NameDictionary {
  // The cell is the identity of the dictionary: key inputs carry its pointer, and
  // SharedDictionaryGivesGlobalDictColumn expects the merged column to point back at this same
  // cell.
  CellRef cell;
  DictViewsHandle views;
  // Indexed by code, like the views: terms[c] is the hash term of the entry with code c.
  std::vector<uint64_t> terms;
  std::map<std::string, uint32_t> codes;

  // Codes are positions in `strings`. feed hands these codes over together with the cached views
  // and the terms, so all three must number the entries alike.
  explicit NameDictionary(std::span<const std::string> strings) {
    cell = testing::build_column(testing::TextLanes(strings.begin(), strings.end()));
    views = get_cached_str_views(cell.get());
    for (const std::string& entry : strings) {
      // The code is taken before terms grows, so it equals the index of the term pushed next. If a
      // string came twice, emplace would keep its first code while the second still took up a
      // term.
      codes.emplace(entry, static_cast<uint32_t>(terms.size()));
      // The same formula that DictHashes expects from the cache for "abc", so a key given by code
      // can be matched with the same text given as a view.
      terms.push_back(key_word(entry) ^ KEY_WORD_MIX);
    }
  }
  // Throws std::out_of_range for a text that is not an entry, so the rows fed with a dictionary
  // must draw their names from the strings it was built from.
  uint32_t code_of(const std::string& text) const { return codes.at(text); }
};

// Two ways to pass the same name key: as string views, or as codes into a NameDictionary. The
// groups must not depend on which one a worker used.
enum class NameForm { Views, Codes };

// The kernels the differential runs, with the input each reads.
enum class InputShape { Ints, Floats, Names, Flags, Pair };
// One aggregate of the differential: the kernel, the input column feed gives it, and the kind of
// its finished column. The input and output kinds can differ, as with the kernel {3, 0}, which
// reads ints and gives floats.
struct Planned {
  AggKernel kernel;
  InputShape input;
  Kind out;
};
// The position in this list is the aggregate's index everywhere: kernels_of and outs_of keep the
// order, feed updates by it, and expect_same_groups looks up the tolerance by it. A new entry
// needs an input shape that feed handles.
const std::vector<Planned>& planned() {
  static const std::vector<Planned> list = {
      {{0, 0}, InputShape::Ints, Kind::Int},     {{1, 0}, InputShape::Ints, Kind::Int},    {{2, 0}, InputShape::Floats, Kind::Float},
      {{3, 0}, InputShape::Ints, Kind::Float},   {{4, 0}, InputShape::Floats, Kind::Float}, {{5, 0}, InputShape::Ints, Kind::Float},
      {{6, 1}, InputShape::Ints, Kind::Int},     {{6, 0}, InputShape::Ints, Kind::Int},    {{7, 1}, InputShape::Floats, Kind::Float},
      {{8, 0}, InputShape::Pair, Kind::Float},   {{9, 1}, InputShape::Names, Kind::Str},   {{9, 0}, InputShape::Names, Kind::Str},
      {{10, 1}, InputShape::Ints, Kind::Int},    {{10, 0}, InputShape::Ints, Kind::Int},   {{11, 0}, InputShape::Floats, Kind::Float},
      {{12, 0}, InputShape::Flags, Kind::Bool},  {{13, 1}, InputShape::Names, Kind::Str},  {{13, 0}, InputShape::Names, Kind::Str},
  };
  return list;
}
std::vector<AggKernel> kernels_of(const std::vector<Planned>& list) {
  std::vector<AggKernel> kernels;
  for (const Planned& p : list) kernels.push_back(p.kernel);
  return kernels;
}
std::vector<Kind> outs_of(const std::vector<Planned>& list) {
  std::vector<Kind> kinds;
  for (const Planned& p : list) kinds.push_back(p.out);
  return kinds;
}

// The key columns of a run: the int key and the name, the name alone, or the int key alone (for a
// dense table).
enum class Keys { IntAndName, Name, Int };

// Feeds rows [from, to) in chunks of at most `chunk` rows.
void feed(VecTable& table, const InputRows& rows, uint64_t from, uint64_t to, NameForm form, const NameDictionary& dictionary,
          Keys key_set, uint64_t chunk = 700) {
  // Entry i of this list is aggregate i of the table, so the table must have been made from a
  // plan_of plan.
  const std::vector<Planned>& list = planned();
  // The last chunk is cut to what is left: rows [0, 1500) with the default size go in as 700, 700
  // and 100. An empty range feeds nothing, which happens when two cuts of the merge test coincide.
  // chunk must be above zero or the loop would not advance.
  for (uint64_t start = from; start < to; start += chunk) {
    const uint64_t end = std::min(to, start + chunk), n = end - start;
    std::vector<uint64_t> words;
    std::vector<uint8_t> key_valid, name_valid;
    std::vector<StrView> views;
    std::vector<uint32_t> codes;
    for (uint64_t row = start; row < end; ++row) {
      // A null key is stored as word 0, the same word as a real key 0. Only the validity byte
      // keeps the two groups apart.
      words.push_back(static_cast<uint64_t>(rows.keys[row].value_or(0)));
      key_valid.push_back(rows.keys[row] ? 1 : 0);
      name_valid.push_back(rows.names[row] ? 1 : 0);
      views.push_back(rows.names[row] ? make_str_view(*rows.names[row]) : StrView{});
      // A null name takes code 0, which also belongs to a real entry, so again the validity byte
      // decides. The dictionary is consulted even when the names go in as views, so each name must
      // be one of its entries.
      codes.push_back(rows.names[row] ? dictionary.code_of(*rows.names[row]) : 0);
    }
    std::vector<KeyInput> keys;
    // The pushing order is the key column order: the int key comes first and the name second,
    // matching the {Int, Str} kinds the plan gives for IntAndName.
    if (key_set != Keys::Name) keys.push_back({KeyInput::WordLanes{std::span<const uint8_t>(key_valid), words}});
    // With the int key alone there is no name key to add. The empty branch keeps such a run out of
    // both name forms below.
    if (key_set == Keys::Int) {
    } else if (form == NameForm::Views) {
      keys.push_back({KeyInput::StrLanes{std::span<const uint8_t>(name_valid), views}});
    } else {
      // The spans point into the dictionary and into the local vectors above, so these must stay
      // unchanged until the probe below has run. The terms go along ready-made, one per entry, and
      // the cell pointer says which dictionary the codes belong to.
      keys.push_back({KeyInput::StrDict{std::span<const uint8_t>(name_valid),
                                        std::span<const StrView>(dictionary.views->views.data(),
                                                                 dictionary.views->views.size()),
                                        std::nullopt, codes, dictionary.terms, dictionary.cell.get()}});
    }
    // A dense table is not hashed here, so the probe receives these zeros; other tables have them
    // overwritten by the next line.
    BlockVector<uint64_t> hashes(n, 0);
    if (!table.dense) vectable_hash_rows(keys, n, hashes);
    BlockVector<uint32_t> ids;
    // The probe finds or creates the group of each row and leaves the group ids in `ids`, where
    // lane i is the group of row start + i. It has to run before the updates, which address groups
    // by these ids.
    vectable_probe_chunk(table, keys, {hashes.data(), n}, ids);
    const std::span<const uint32_t> id_span(ids.data(), n);
    // Built from the same [start, end) range as the keys, so lane i of an input belongs to the
    // group in ids[i].
    const Vector ints = int_vector(rows.ints, start, end), floats = float_vector(rows.floats, start, end);
    const Vector names = text_vector(rows.names, start, end), flags = bool_vector(rows.flags, start, end);
    for (size_t agg = 0; agg < list.size(); ++agg) {
      const uint8_t kind = list[agg].kernel.kind;
      // The kernel's kind is passed to agg_input as well, so one vector can be prepared
      // differently for the several kernels that read it.
      const auto update = [&](const Vector& input) { vectable_update_agg(table, agg, id_span, agg_input(input, kind)); };
      switch (list[agg].input) {
        case InputShape::Ints: update(ints); break;
        case InputShape::Floats: update(floats); break;
        case InputShape::Names: update(names); break;
        case InputShape::Flags: update(flags); break;
        case InputShape::Pair:
          // A pair kernel takes two inputs per row, so it goes straight to the table's aggregate
          // state instead of through the single-input update. The ints are the first side and the
          // floats the second.
          update_pair(table.aggs, agg, id_span, agg_input(ints, kind), agg_input(floats, kind));
          break;
      }
    }
  }
}

// The group ids of a chunk of valid single-word keys.
BlockVector<uint32_t> probe_words(VecTable& table, const std::vector<uint64_t>& words) {
  // No validity means that no key is null. The key input refers to `words` without owning it,
  // which is enough because it is used up within this call.
  const std::vector<KeyInput> keys = {{KeyInput::WordLanes{std::nullopt, words}}};
  BlockVector<uint64_t> hashes;
  vectable_hash_rows(keys, words.size(), hashes);
  BlockVector<uint32_t> ids;
  // New words become new groups and repeated ones get their existing id. The aggregates are not
  // touched, so callers that want values must update them with the returned ids.
  vectable_probe_chunk(table, keys, {hashes.data(), hashes.size()}, ids);
  return ids;
}

// Gives the keys the caller names and the full planned() aggregate list. dense_bounds keeps its
// default here; a caller that wants a dense table sets it before calling new_table.
GroupVecPlan plan_of(std::vector<Kind> key_kinds) {
  GroupVecPlan plan;
  plan.key_kinds = std::move(key_kinds);
  plan.kernels = kernels_of(planned());
  plan.agg_kinds = outs_of(planned());
  return plan;
}

// Worker tables and the comparison table are both made this way from one plan, so they agree on
// bounds and kernel layout. Merging tables with different kernels stops the program, as
// MergingDifferentLayoutsStops shows.
VecTable new_table(const GroupVecPlan& plan) {
  return vectable_new_for_keys(plan.key_kinds, plan.dense_bounds, plan.kernels);
}

// Takes the tables by value and moves each into a worker state, so the caller's tables are used
// up. The order of `tables` is the worker order and it matters: First and Last pick their value by
// it.
std::vector<CellRef> merge_tables(const GroupVecPlan& plan, std::vector<VecTable> tables, uint64_t workers) {
  BlockVector<GroupVecState> states;
  for (VecTable& table : tables) states.emplace_back().table = std::move(table);
  QueryContext context;
  Result<std::vector<CellRef>> merged = group_vec_sink_finish(context, plan, std::move(states), workers);
  EXPECT_TRUE(static_cast<bool>(merged));
  return std::move(merged).value();
}

// Renders a value so that equal texts mean equal values. With exact_floats a float is printed in
// hexadecimal, which loses no bits and tells 0.0 from -0.0; otherwise six significant digits are
// kept, enough for expected values written by hand.
std::string value_text(const OptVal& value, bool exact_floats) {
  if (!value) return "null";
  switch (value->tag()) {
    case Val::Tag::Int: return std::to_string(value->as_int());
    case Val::Tag::Float: {
      char text[64];
      std::snprintf(text, sizeof text, exact_floats ? "%a" : "%.6g", value->as_float());
      return text;
    }
    case Val::Tag::Bool: return value->as_bool() ? "true" : "false";
    // The prefix keeps the text "null" or "true" apart from a real null or Bool.
    case Val::Tag::Str: return "s" + std::string(value->as_str());
  }
  return "?";
}

// Rows as texts sorted by key, floats by their bits.
std::vector<std::string> sorted_rows(const std::vector<CellRef>& columns) {
  // Groups come out in an order that depends on the table and the merge, so rows are compared as
  // sorted texts. Key columns come first in a row, which makes the key lead the sorting.
  std::vector<BlockVector<OptVal>> values;
  for (const CellRef& column : columns) values.push_back(column_to_agg_values(column.get()));
  std::vector<std::string> rows(columns.empty() ? 0 : columns[0]->lanes);
  for (size_t row = 0; row < rows.size(); ++row) {
    for (const auto& column : values) rows[row] += value_text(column[row], true) + "|";
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The same groups with the same results: bit for bit, except the aggregates that add floats, to a
// relative 1e-9 (merging adds partial sums in another order).
bool adds_floats(const AggKernel& kernel) {
  // Mean, Std and Var are listed whatever their input is, so those over the int column get the
  // tolerance too. Kernels that merely keep a float, such as min or last, are not listed and must
  // match bit for bit.
  const auto kind = static_cast<VecAggKind>(kernel.kind);
  return kind == VecAggKind::SumFloat || kind == VecAggKind::Mean || kind == VecAggKind::Std ||
         kind == VecAggKind::Var || kind == VecAggKind::Corr;
}
// The first `keys` columns identify a group and the others are aggregates in planned() order.
// Finished tables from other kernel lists cannot be compared here, since the tolerance is looked
// up by position in that list.
void expect_same_groups(const std::vector<CellRef>& got, const std::vector<CellRef>& expected, size_t keys) {
  // Turns columns into a map from the key's exact text to the group's aggregate values. The map is
  // ordered by key, so two results with the same groups are walked in step whatever order the
  // groups came out in.
  const auto by_key = [keys](const std::vector<CellRef>& columns) {
    std::vector<BlockVector<OptVal>> values;
    for (const CellRef& column : columns) values.push_back(column_to_agg_values(column.get()));
    std::map<std::string, std::vector<OptVal>> rows;
    for (size_t row = 0; row < values[0].size(); ++row) {
      std::string key;
      for (size_t column = 0; column < keys; ++column) key += value_text(values[column][row], true) + "|";
      std::vector<OptVal>& out = rows[key];
      for (size_t column = keys; column < values.size(); ++column) out.push_back(values[column][row]);
    }
    return rows;
  };
  const auto left = by_key(got), right = by_key(expected);
  // The loop below tests only the left iterator for its end, so the sizes must agree first. An
  // ASSERT leaves this helper but not the calling test.
  ASSERT_EQ(left.size(), right.size());
  for (auto a = left.begin(), b = right.begin(); a != left.end(); ++a, ++b) {
    ASSERT_EQ(a->first, b->first);
    for (size_t agg = 0; agg < a->second.size(); ++agg) {
      const OptVal &x = a->second[agg], &y = b->second[agg];
      // Nulls and NaN take the exact branch. A null against a number then fails as different
      // texts, and NaN needs the text comparison because EXPECT_NEAR fails on it even when both
      // sides are NaN.
      if (adds_floats(planned()[agg].kernel) && x && y && !std::isnan(x->as_float())) {
        // The tolerance is relative above 1 and absolute below: an expected 5000 allows a
        // difference of 5e-6, while 0.2 allows 1e-9.
        EXPECT_NEAR(x->as_float(), y->as_float(), 1e-9 * std::max(1.0, std::abs(y->as_float())))
            << a->first << " aggregate " << agg;
      } else {
        EXPECT_EQ(value_text(x, true), value_text(y, true)) << a->first << " aggregate " << agg;
      }
    }
  }
}

// Every third name is short ("n0", "n3") and the others are long. The long ones share their first
// 36 bytes and differ just in the number at the end, so comparing a prefix cannot tell them apart.
// The number makes all names distinct.
std::vector<std::string> name_pool(uint64_t count) {
  std::vector<std::string> names;
  for (uint64_t i = 0; i < count; ++i) {
    names.push_back(i % 3 == 0 ? "n" + std::to_string(i) : "a long name well past twelve bytes #" + std::to_string(i));
  }
  return names;
}

// --- Merge differential --------------------------------------------------------------------------

// k worker tables, each fed a contiguous run of the rows (in worker order) with a random key form,
// merged, against one table fed every row: keys, counts, integer sums and kept values bit for bit
// (First and Last in worker order), float sums and moments to nine digits.
// A key store is charged for the pages its keys touch, not for room reserved past them: reserved
// pages of a large array are never touched, and charging them makes the charge lead what the
// table uses.
TEST(VecCharge, AKeyStoreCountsTheKeysItHoldsNotItsRoom) {
  constexpr uint64_t KEYS = 10;
  constexpr uint64_t ROOM = uint64_t{4} << 20;
  VecKeyStore words;
  // Selects the word form of the store, and the emplace below selects the string form for the
  // other, so both key layouts are measured.
  VecKeyStore::Words& values = words.data.emplace<VecKeyStore::Words>();
  VecKeyStore views;
  VecKeyStore::Strings& strings = views.data.emplace<VecKeyStore::Strings>();
  // Reserving allocates room without creating elements. That is the state under test: capacity for
  // about four million keys but a size of ten.
  values.values.reserve(ROOM);
  values.valid.reserve(ROOM);
  strings.views.reserve(ROOM);
  strings.valid.reserve(ROOM);
  for (uint64_t key = 0; key < KEYS; ++key) {
    values.values.push_back(key);
    values.valid.push_back(1);
    strings.views.emplace_back();
    strings.valid.push_back(1);
  }
  // width + 1 is the space per key: the value and its validity byte. For words that is 9 bytes, so
  // ten keys must be charged at least 90 bytes, and less than a quarter of the 9 bytes times ROOM
  // reserved. The wide gap leaves the charge free to round up, to whole pages for instance.
  for (const auto& [store, width] : {std::pair{&words, sizeof(uint64_t)}, std::pair{&views, sizeof(StrView)}}) {
    const uint64_t bytes = vec_key_store_bytes(*store);
    EXPECT_GE(bytes, KEYS * (width + 1));
    EXPECT_LT(bytes, ROOM * (width + 1) / 4);
  }
}

TEST(VecMerge, DifferentialAgainstOneTable) {
  const std::vector<std::string> names = name_pool(40);
  const NameDictionary dictionary(names);
  for (const Keys key_set : {Keys::IntAndName, Keys::Name, Keys::Int}) {
    for (uint64_t k = 1; k <= 8; ++k) {
      SCOPED_TRACE("k " + std::to_string(k) + " key set " + std::to_string(static_cast<int>(key_set)));
      // The seed combines k and the key set, so each combination has its own repeatable rows. Keys
      // from 0 to 14 over 500 rows recur many times, which makes the workers' tables overlap and
      // gives the merge groups to combine.
      const InputRows rows = random_input_rows(500, static_cast<uint32_t>(k * 31 + static_cast<int>(key_set)), 15, names);
      GroupVecPlan plan = plan_of(key_set == Keys::IntAndName ? std::vector<Kind>{Kind::Int, Kind::Str}
                                  : key_set == Keys::Name     ? std::vector<Kind>{Kind::Str}
                                                              : std::vector<Kind>{Kind::Int});
      // The dense tables' bounds leave some keys outside, as statistics may.
      if (key_set == Keys::Int) plan.dense_bounds = DenseBounds{2, 10};
      VecTable whole = new_table(plan);
      // The reference takes all rows in order as views, so a worker that uses codes is checked
      // against the other key form as well.
      feed(whole, rows, 0, rows.size(), NameForm::Views, dictionary, key_set);
      std::mt19937 random(static_cast<uint32_t>(k));
      // With k = 3, random cuts of 310 and 120 sort to 0, 120, 310, 500 and give the runs [0,
      // 120), [120, 310) and [310, 500). Equal cuts, or a cut at 0, leave a worker with an empty
      // table, which the merge has to accept.
      std::vector<uint64_t> cuts = {0, rows.size()};
      for (uint64_t i = 1; i < k; ++i) cuts.push_back(random() % rows.size());
      std::sort(cuts.begin(), cuts.end());
      std::vector<VecTable> tables;
      for (uint64_t w = 0; w < k; ++w) {
        VecTable& table = tables.emplace_back(new_table(plan));
        const NameForm form = random() % 2 == 0 ? NameForm::Views : NameForm::Codes;
        // Chunk sizes from 100 to 999 put the chunk borders in different places per worker; they
        // must not affect the result.
        feed(table, rows, cuts[w], cuts[w + 1], form, dictionary, key_set, 100 + random() % 900);
      }
      const std::vector<CellRef> merged = merge_tables(plan, std::move(tables), k);
      // Finishing gives the key columns followed by the aggregates in plan order, the same layout
      // as the merged columns.
      const std::vector<CellRef> expected = vectable_finish(whole, plan.key_kinds, plan.agg_kinds);
      expect_same_groups(merged, expected, plan.key_kinds.size());
    }
  }
}

// The merge is charged for the distinct groups of all tables: overlapping tables count a shared
// key once, disjoint ones every key, and the sample stays close to the true union.
TEST(VecMerge, MergedGroupEstimate) {
  const GroupVecPlan plan = plan_of({Kind::Int});
  struct Case {
    const char* name;
    uint64_t tables, keys_each, shift;  // table t holds keys [t * shift, t * shift + keys_each)
  };
  // The distinct counts are 5,000, then 2,000 (three tables of 1,000 overlapping by half), 40,000,
  // 120,000 and 175,000. In the shared case the tables hold 320,000 groups together, so adding up
  // table sizes would be eight times too high.
  for (const Case c : {Case{"one table", 1, 5'000, 0}, Case{"small, counted whole", 3, 1'000, 500},
                       Case{"shared keys", 8, 40'000, 0}, Case{"disjoint keys", 4, 30'000, 30'000},
                       Case{"half overlapping", 6, 50'000, 25'000}}) {
    std::vector<VecTable> tables;
    std::set<uint64_t> distinct;
    for (uint64_t t = 0; t < c.tables; ++t) {
      std::vector<uint64_t> words;
      // The multiplier spreads the keys over a wide range. It is odd, so different inputs stay
      // different words and the number of distinct keys is unchanged.
      for (uint64_t k = 0; k < c.keys_each; ++k) words.push_back((t * c.shift + k) * 2654435761u);
      distinct.insert(words.begin(), words.end());
      VecTable& table = tables.emplace_back(new_table(plan));
      // Keys go in by chunks of 4096 with a shorter last one: 5,000 keys make chunks of 4,096 and
      // 904.
      for (uint64_t start = 0; start < words.size(); start += 4096) {
        probe_words(table, std::vector<uint64_t>(words.begin() + start,
                                                 words.begin() + std::min<uint64_t>(words.size(), start + 4096)));
      }
    }
    const double estimate = static_cast<double>(vec_merged_group_estimate({tables.data(), tables.size()}));
    EXPECT_NEAR(estimate / static_cast<double>(distinct.size()), 1.0, 0.1) << c.name;
    // A single table, or few enough groups in total, needs no sampling, so the answer must be
    // exact. The total counts shared keys once per table: 3,000 for the small case, although 2,000
    // are distinct.
    if (c.tables == 1 || c.keys_each * c.tables < (uint64_t{1} << MERGED_SAMPLE_MIN_SHIFT)) {
      EXPECT_EQ(estimate, static_cast<double>(distinct.size())) << c.name;
    }
  }
}

// Std over values far from zero stays exact across workers.
TEST(VecMerge, StdOfLargeValuesAcrossWorkers) {
  const GroupVecPlan plan{std::nullopt, {}, {}, {{4, 0}, {5, 0}}, {Kind::Int}, {Kind::Float, Kind::Float}, nullptr};
  std::vector<VecTable> tables;
  // Each worker sees a single value, so the whole spread has to come from the merge. The mean is
  // 1e9 + 2 and the deviations are -1, 0 and 1, so the variance is 2 / (3 - 1) = 1. Squares near
  // 1e18 are beyond what a double holds to the unit, so a state that kept plain sums of squares
  // would lose this result.
  for (const double value : {1e9 + 1, 1e9 + 2, 1e9 + 3}) {
    VecTable& table = tables.emplace_back(vectable_new_for_keys(plan.key_kinds, std::nullopt, plan.kernels));
    // The same key in all three tables, so that they merge into one group.
    const BlockVector<uint32_t> ids = probe_words(table, {7});
    const Vector input{FloatLanes{BlockVector<double>{value}}, std::nullopt, Kind::Float};
    vectable_update_agg(table, 0, {ids.data(), 1}, agg_input(input, 4));
    vectable_update_agg(table, 1, {ids.data(), 1}, agg_input(input, 5));
  }
  const std::vector<CellRef> columns = merge_tables(plan, std::move(tables), 3);
  const BlockVector<OptVal> std_dev = column_to_agg_values(columns[1].get());
  const BlockVector<OptVal> var = column_to_agg_values(columns[2].get());
  ASSERT_EQ(std_dev.size(), 1u);
  EXPECT_EQ(std_dev[0]->as_float(), 1.0);
  EXPECT_EQ(var[0]->as_float(), 1.0);
}

// Workers that key a text column by one dictionary's codes give a column over that dictionary; a
// worker that keyed it by views makes the merge resolve the codes, with the same groups.
TEST(VecMerge, SharedDictionaryGivesGlobalDictColumn) {
  const std::vector<std::string> names = name_pool(30);
  const NameDictionary dictionary(names);
  const InputRows rows = random_input_rows(2000, 5, 10, names);
  const GroupVecPlan plan = plan_of({Kind::Str});
  std::vector<std::string> expected;
  // The round without a views worker has to come first, because it sets `expected` for the mixed
  // one.
  for (const bool mixed : {false, true}) {
    std::vector<VecTable> tables;
    for (uint64_t w = 0; w < 4; ++w) {
      VecTable& table = tables.emplace_back(new_table(plan));
      const NameForm form = mixed && w == 2 ? NameForm::Views : NameForm::Codes;
      feed(table, rows, w * 500, (w + 1) * 500, form, dictionary, Keys::Name);
    }
    const std::vector<CellRef> columns = merge_tables(plan, std::move(tables), 4);
    const Cell* key = columns[0].get();
    // A key column may be split into blocks under a Directory; the encoding to check is then that
    // of a block, and the first one is enough.
    const Cell* block = key->encoding == Encoding::Directory ? directory_children(key)[0] : key;
    EXPECT_EQ(block->encoding == Encoding::GlobalDict, !mixed);
    if (!mixed) {
      // Compares pointers: the merged column must refer to the workers' dictionary itself, not to
      // an equal copy.
      EXPECT_EQ(inline_child(block), dictionary.cell.get());
    }
    // Both rounds give the same rows to the same workers, so even float sums are compared by their
    // exact bits.
    const std::vector<std::string> got = sorted_rows(columns);
    if (!mixed) expected = got;
    EXPECT_EQ(got, expected);
  }
}

// Eight threads over 64 partitions: each partition is merged once, and the parts come back in
// partition order whichever thread took them.
TEST(VecMerge, EveryPartitionClaimedOnce) {
  const GroupVecPlan plan{std::nullopt, {}, {}, {{0, 0}}, {Kind::Int}, {Kind::Int}, nullptr};
  std::vector<VecTable> tables;
  for (uint64_t w = 0; w < 3; ++w) {
    VecTable& table = tables.emplace_back(vectable_new_for_keys(plan.key_kinds, std::nullopt, plan.kernels));
    std::vector<uint64_t> words(5000);
    // Worker w gets the numbers with remainder w modulo 3, so no key occurs in two tables and the
    // merged total must be 3 * 5000 groups.
    for (uint64_t i = 0; i < words.size(); ++i) words[i] = i * 3 + w;
    probe_words(table, words);
  }
  VecMergeJob job;
  job.partitions = 64;
  for (const VecTable& table : tables) {
    // lists[i] describes the groups of tables[i], so both are pushed together. The job keeps
    // pointers into the `tables` vector, which must not grow or go away while the threads run.
    job.lists.push_back(vectable_partition_groups(table, job.partitions));
    job.tables.push_back(&table);
  }
  job.store_kinds = {0};
  job.kernels = plan.kernels;
  job.key_kinds = plan.key_kinds;
  job.agg_kinds = plan.agg_kinds;
  // The eight items only start eight tasks; their values are ignored. All tasks work on the one
  // shared job and take partitions from it until none are left, so a thread may return several
  // parts or none.
  BlockVector<BlockVector<VecMergedPartition>> per_thread =
      scoped_map(BlockVector<uint64_t>(8), 8, [&job](uint64_t) { return vectable_merge_task(job); });
  // A multiset keeps repeats. A partition merged twice would raise its size above 64, and the set
  // built from it below shows that the 64 entries are all different.
  std::multiset<uint64_t> claimed;
  uint64_t groups = 0;
  for (const auto& produced : per_thread) {
    for (const VecMergedPartition& part : produced) {
      claimed.insert(part.partition);
      groups += part.columns[0]->lanes;
    }
  }
  EXPECT_EQ(claimed.size(), 64u);
  EXPECT_EQ(std::set<uint64_t>(claimed.begin(), claimed.end()).size(), 64u);
  EXPECT_EQ(groups, 15000u);
}

TEST(VecMerge, PartitionCount) {
  struct Case {
    uint64_t groups, workers, partitions;
  };
  // One more group takes a single worker from 1 partition to 2. Eight workers get 8 partitions
  // even for few groups, 256 is the result for both very many groups and very many workers, and no
  // groups at all still give one partition.
  for (const Case c : {Case{65'535, 1, 1}, Case{65'536, 1, 2}, Case{65'535, 8, 8}, Case{1'000'000, 2, 32},
                       Case{100'000'000, 8, 256}, Case{10, 1000, 256}, Case{0, 0, 1}}) {
    EXPECT_EQ(vec_merge_partitions(c.groups, c.workers), c.partitions) << c.groups << " groups, " << c.workers;
  }
}

// --- Finish --------------------------------------------------------------------------------------

// One group per row of `keys`; every aggregate then reads `input` once.
std::vector<CellRef> finish_one_chunk(std::span<const AggKernel> kernels, std::span<const Kind> outs,
                                      const Vector& input, std::span<const KeyInput> keys, Kind key_kind,
                                      uint64_t rows) {
  VecTable table = vectable_new_for_keys(std::span<const Kind>(&key_kind, 1), std::nullopt, kernels);
  BlockVector<uint64_t> hashes;
  vectable_hash_rows(keys, rows, hashes);
  BlockVector<uint32_t> ids;
  // Rows with equal keys get the same id: the words 0, 1, 2, 2, 1 make three groups, numbered as
  // they first appear. The ids then serve every aggregate below.
  vectable_probe_chunk(table, keys, {hashes.data(), rows}, ids);
  for (size_t agg = 0; agg < kernels.size(); ++agg) {
    const uint8_t kind = kernels[agg].kind;
    // The pair kernel needs two sides and gets the same input for both, so it correlates a column
    // with itself.
    if (kind == 8) {
      update_pair(table.aggs, agg, {ids.data(), rows}, agg_input(input, kind), agg_input(input, kind));
    } else {
      vectable_update_agg(table, agg, {ids.data(), rows}, agg_input(input, kind));
    }
  }
  return vectable_finish(table, std::span<const Kind>(&key_kind, 1), outs);
}

// NaN gets one fixed spelling, because printf may print it with a sign. Other floats use the short
// six-digit form, so the expected tables can be written by hand.
std::string text_of(const OptVal& value) {
  if (value && value->tag() == Val::Tag::Str) return std::string(value->as_str());
  if (value && value->tag() == Val::Tag::Float && std::isnan(value->as_float())) return "NaN";
  return value_text(value, false);
}

// Groups 0, 1 and 2 of one Int key see 0, 1 and 2 values (the second group's value null).
TEST(VecFinish, NullRulesOfComputedColumns) {
  const std::vector<uint64_t> words = {0, 1, 2, 2, 1};
  const std::vector<KeyInput> keys = {{KeyInput::WordLanes{std::nullopt, words}}};
  // Group 0 sees one null, group 1 sees 5 and then a null, group 2 sees 2 and 4. The null lanes
  // carry 1.0 and 0.0, so a kernel that ignored validity would show it, for example with a sum of
  // 1 for group 0 or a last value of 0 for group 1.
  const Vector input{FloatLanes{BlockVector<double>{1.0, 5.0, 2.0, 4.0, 0.0}},
                     BlockVector<uint8_t>{0, 1, 1, 1, 0}, Kind::Float};
  const std::vector<AggKernel> kernels = {{0, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {8, 0}, {7, 1}, {11, 0}};
  const std::vector<Kind> outs = {Kind::Int,   Kind::Float, Kind::Float, Kind::Float,
                                  Kind::Float, Kind::Float, Kind::Float, Kind::Float};
  const std::vector<CellRef> columns = finish_one_chunk(kernels, outs, input, keys, Kind::Int, words.size());
  // Rows follow the kernel order after the key. For group 2 the mean is 3 and the variance (1 + 1)
  // / (2 - 1) = 2. With a single value the variance is null, but the correlation is NaN.
  const std::vector<std::vector<std::string>> expected = {
      {"0", "1", "2"},                          // key
      {"0", "1", "2"},                          // count
      {"0", "5", "6"},                          // sum: never null
      {"null", "5", "3"},                       // mean
      {"null", "null", "1.41421"},              // std
      {"null", "null", "2"},                    // var
      {"null", "NaN", "1"},                     // corr of x with itself
      {"null", "5", "2"},                       // min
      {"null", "5", "4"},                       // last
  };
  for (size_t column = 0; column < expected.size(); ++column) {
    std::vector<std::string> got;
    for (const OptVal& value : column_to_agg_values(columns[column].get())) got.push_back(text_of(value));
    EXPECT_EQ(got, expected[column]) << "column " << column;
  }
}

TEST(VecFinish, KeyColumnsKeepTheirKindAndShape) {
  // A Date key stays Date; a Bool key keeps its nulls.
  const std::vector<uint64_t> dates = {19000, 19001};
  const std::vector<KeyInput> date_keys = {{KeyInput::WordLanes{std::nullopt, dates}}};
  const Vector ones{IntLanes{BlockVector<int64_t>{1, 1}}, std::nullopt, Kind::Int};
  const std::vector<AggKernel> count = {{0, 0}};
  const std::vector<Kind> count_out = {Kind::Int};
  EXPECT_EQ(finish_one_chunk(count, count_out, ones, date_keys, Kind::Date, 2)[0]->kind, Kind::Date);
  const std::vector<uint64_t> flags = {1, 0, 0};
  // The second and third rows share the word 0 and differ only in validity, so false and null must
  // come out as two groups.
  const std::vector<uint8_t> flag_valid = {1, 1, 0};
  const std::vector<KeyInput> bool_keys = {{KeyInput::WordLanes{std::span<const uint8_t>(flag_valid), flags}}};
  const Vector three{IntLanes{BlockVector<int64_t>{1, 1, 1}}, std::nullopt, Kind::Int};
  const std::vector<CellRef> bools = finish_one_chunk(count, count_out, three, bool_keys, Kind::Bool, 3);
  std::vector<std::string> got;
  for (const OptVal& value : column_to_agg_values(bools[0].get())) got.push_back(text_of(value));
  // Not sorted: these groups are expected in the order they first appeared.
  EXPECT_EQ(got, (std::vector<std::string>{"true", "false", "null"}));

  // 2049 text groups: a Directory of a 2048-lane and a 1-lane block.
  std::vector<std::string> texts;
  for (int i = 0; i < 2049; ++i) texts.push_back("key number " + std::to_string(i) + " of many");
  std::vector<StrView> views;
  // The views are made after `texts` is complete, because growing that vector could move the
  // strings the views refer to.
  for (const std::string& text : texts) views.push_back(make_str_view(text));
  const std::vector<KeyInput> text_keys = {{KeyInput::StrLanes{std::nullopt, views}}};
  const Vector many{IntLanes{BlockVector<int64_t>(2049, 1)}, std::nullopt, Kind::Int};
  const CellRef column = finish_one_chunk(count, count_out, many, text_keys, Kind::Str, 2049)[0];
  ASSERT_EQ(column->encoding, Encoding::Directory);
  ASSERT_EQ(directory_children(column.get()).size(), 2u);
  EXPECT_EQ(directory_children(column.get())[0]->lanes, 2048u);
  EXPECT_EQ(directory_children(column.get())[1]->lanes, 1u);

  // The same string in every lane of a block is a Constant block; no group at all gives empty cells.
  const std::vector<StrView> same(2048, make_str_view(texts[0]));
  const std::vector<uint8_t> every(2048, 1);
  EXPECT_EQ(build_str_column_from_views(same, every)->encoding, Encoding::Constant);
  // The Int kind in count_out is borrowed as the key kind, here and in the finish call below. No
  // row is probed, so both the key and the count column must come out with zero lanes.
  VecTable empty = vectable_new_for_keys(std::span<const Kind>(&count_out[0], 1), std::nullopt, count);
  for (const CellRef& cell : vectable_finish(empty, count_out, count_out)) EXPECT_EQ(cell->lanes, 0u);
}

// Min and Max of text across two workers; long kept strings outlive the batches they came from.
TEST(VecFinish, TextMinMaxAcrossWorkers) {
  struct Case {
    std::string first, second, min, max;
  };
  // The smaller text comes from the second worker in the first and third case and from the first
  // worker in the second, so neither side can win by position. "ab" is a prefix of "abc" and sorts
  // before it, and the long texts differ only near their end.
  for (const Case& c : {Case{"b", "ab", "ab", "b"}, Case{"ab", "abc", "ab", "abc"},
                        Case{"a string longer than twelve bytes: zz", "a string longer than twelve bytes: a",
                             "a string longer than twelve bytes: a", "a string longer than twelve bytes: zz"}}) {
    const GroupVecPlan plan{std::nullopt, {}, {}, {{9, 1}, {9, 0}}, {Kind::Int}, {Kind::Str, Kind::Str}, nullptr};
    std::vector<VecTable> tables;
    for (const std::string& value : {c.first, c.second}) {
      VecTable& table = tables.emplace_back(vectable_new_for_keys(plan.key_kinds, std::nullopt, plan.kernels));
      const BlockVector<uint32_t> ids = probe_words(table, {1});
      std::vector<std::optional<std::string>> batch = {value};
      const Vector input = text_vector(batch, 0, 1);
      vectable_update_agg(table, 0, {ids.data(), 1}, agg_input(input, 9));
      vectable_update_agg(table, 1, {ids.data(), 1}, agg_input(input, 9));
      // The bytes are overwritten in place, so a table that had kept a view instead of its own
      // copy would return '#' characters and fail the comparison.
      std::fill(batch[0]->begin(), batch[0]->end(), '#');  // the batch's bytes are gone
    }
    const std::vector<CellRef> columns = merge_tables(plan, std::move(tables), 2);
    EXPECT_EQ(text_of(column_to_agg_values(columns[1].get())[0]), c.min);
    EXPECT_EQ(text_of(column_to_agg_values(columns[2].get())[0]), c.max);
  }
}

TEST(VecFinish, MergingDifferentLayoutsStops) {
  // A count kernel and an int sum kernel have different state layouts. `count` is the destination
  // of the merge, so it is the one that is not const.
  VecAggState count = vec_agg_state_new({0, 0});
  const VecAggState sum = vec_agg_state_new({1, 0});
  const std::vector<uint32_t> ids = {0};
  EXPECT_EQ(stop_message([&] { vec_agg_merge(count, ids, sum, ids); }),
            "internal error: entered unreachable code: merging tables share one kernel layout");
}

// --- Dictionary entry hashes ---------------------------------------------------------------------

TEST(DictHashes, TermsWordsAndEviction) {
  DictHashCache cache;
  // A deque, because adding at its end leaves references to earlier elements valid and does not
  // move the dictionaries whose cells the caches know by address.
  std::deque<NameDictionary> dictionaries;
  const std::vector<std::string> first = {"", "abc"};
  dictionaries.emplace_back(first);
  const uint64_t at = dict_hashes_cached(cache, dictionaries[0].cell.get(), *dictionaries[0].views, true);
  EXPECT_EQ(cache.entries[at].terms->hashes[0], 0x2545f4914f6cdd1du);
  EXPECT_EQ(cache.entries[at].terms->hashes[1], key_word("abc") ^ KEY_WORD_MIX);
  ASSERT_TRUE(cache.entries[at].terms->words);
  // The text packed into eight bytes, first byte highest and padded with zeros: 'a', 'b', 'c' are
  // 61, 62, 63 in hexadecimal.
  EXPECT_EQ((*cache.entries[at].terms->words)[1], 0x6162630000000000u);
  // One such entry means the dictionary has no packed words: nine bytes do not fit in eight, and a
  // zero byte inside a text cannot be told from the padding. The length is given for the second
  // text because a plain C string would end at its zero byte.
  for (const std::vector<std::string>& entries :
       {std::vector<std::string>{"abcdefghi"}, std::vector<std::string>{std::string("a\0b", 3)}}) {
    dictionaries.emplace_back(entries);
    const NameDictionary& added = dictionaries.back();
    const uint64_t none = dict_hashes_cached(cache, added.cell.get(), *added.views, true);
    EXPECT_FALSE(cache.entries[none].terms->words);
  }

  // Alternating two new dictionaries computes each once; another key column's cache, as another
  // task's, then takes the same terms from the share without computing them.
  dictionaries.emplace_back(std::vector<std::string>{"alternating one"});
  dictionaries.emplace_back(std::vector<std::string>{"alternating two"});
  DictHashCache alternating;
  // The counter has already been moved by the lookups above, so the checks below use differences
  // from this value.
  const uint64_t before = dict_hash_computations();
  for (int round = 0; round < 6; ++round) {
    // Even rounds take the last dictionary and odd rounds the one before it, so each is asked for
    // three times but should be computed once.
    const NameDictionary& dictionary = dictionaries[dictionaries.size() - 1 - round % 2];
    dict_hashes_cached(alternating, dictionary.cell.get(), *dictionary.views, true);
  }
  EXPECT_EQ(dict_hash_computations() - before, 2u);
  DictHashCache elsewhere;
  const NameDictionary& last = dictionaries.back();
  const uint64_t found = dict_hashes_cached(elsewhere, last.cell.get(), *last.views, true);
  const uint64_t own = dict_hashes_cached(alternating, last.cell.get(), *last.views, true);
  EXPECT_EQ(dict_hash_computations() - before, 2u);
  EXPECT_EQ(elsewhere.entries[found].terms, alternating.entries[own].terms);

  // A ninth dictionary evicts the least recently used one.
  DictHashCache full;
  while (dictionaries.size() < 9) dictionaries.emplace_back(std::vector<std::string>{std::to_string(dictionaries.size())});
  // Fills the cache with eight dictionaries in order, which leaves dictionary 0 the least recently
  // used until the lookup after this loop renews it.
  for (size_t i = 0; i < 8; ++i) {
    dict_hashes_cached(full, dictionaries[i].cell.get(), *dictionaries[i].views, true);
  }
  dict_hashes_cached(full, dictionaries[0].cell.get(), *dictionaries[0].views, true);  // 1 is now the oldest
  dict_hashes_cached(full, dictionaries[8].cell.get(), *dictionaries[8].views, true);
  ASSERT_EQ(full.entries.size(), 8u);
  std::set<const Cell*> held;
  // Entries are recognised by the address of the dictionary's cell, not by its strings.
  for (const DictHashEntry& entry : full.entries) held.insert(entry.identity);
  EXPECT_FALSE(held.contains(dictionaries[1].cell.get()));
  EXPECT_TRUE(held.contains(dictionaries[0].cell.get()));
  EXPECT_TRUE(held.contains(dictionaries[8].cell.get()));
}

// --- Aggregate input program ---------------------------------------------------------------------

TEST(AggInputs, SharedReadsRunOnce) {
  const Schema schema = {{"x", Kind::Float}, {"y", Kind::Float}};
  // Each call compiles a program of its own, so x arrives here three times as separate programs
  // and sharing has to be found by the merge.
  const auto program = [&](const char* name) {
    return compile_programs(Expr(Expr::Col{name}), schema).value();
  };
  std::vector<AggSpec> aggs(3);
  aggs[0].op = static_cast<uint8_t>(AggTag::Sum);
  aggs[0].input = program("x");
  aggs[1].op = CORR_OP;
  aggs[1].input = program("x");
  aggs[1].second_input = program("y");
  aggs[2].op = static_cast<uint8_t>(AggTag::Mean);
  aggs[2].input = program("x");
  const AggInputProgram merged = collect_agg_inputs(aggs);
  ASSERT_EQ(merged.map.size(), 3u);
  // Each tuple is the first output, whether the aggregate is paired, and the second output. The
  // sum reads output 0, the correlation 1 and 2, and the mean 3. For an unpaired aggregate
  // `second` is just the index after the first and is not an input; for the mean it is 4, past the
  // last output.
  const std::vector<std::tuple<uint64_t, bool, uint64_t>> expected = {{0, false, 1}, {1, true, 2}, {3, false, 4}};
  for (size_t agg = 0; agg < 3; ++agg) {
    EXPECT_EQ(std::tuple(merged.map[agg].first, merged.map[agg].paired, merged.map[agg].second), expected[agg]);
  }
  ASSERT_EQ(merged.out_slots.size(), 4u);
  // Outputs 0, 1 and 3 all stand for x, so they must name one slot; output 2 is y. The outputs
  // stay separate per aggregate while the work behind them is shared.
  EXPECT_EQ(merged.out_slots[0], merged.out_slots[1]);
  EXPECT_EQ(merged.out_slots[0], merged.out_slots[3]);
  // Column 0 of the schema is x. Counting its column reads shows that the three programs were
  // joined into one read, not merely given equal slots.
  const auto reads_x = std::count_if(merged.program.ops.begin(), merged.program.ops.end(),
                                     [](const Op& op) { return op.kind == OpKind::Col && op.column == 0; });
  EXPECT_EQ(reads_x, 1);
  // Without aggregates there is nothing to read, so the merged program has no operations.
  EXPECT_TRUE(collect_agg_inputs({}).program.ops.empty());
}

}  // namespace
}  // namespace tarvik
