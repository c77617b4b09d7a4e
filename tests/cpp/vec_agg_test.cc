// The vectorised aggregate kernels over typed inputs: every (state, input form) pair against a
// row-by-row reference over the vector's decoded lanes, the pair kernel's form loops against its
// row reader, the edge and stop tables, and the typing of vectors into inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "exec/vectable.h"
#include "pipeline/sinks/group_vec.h"
#include "stop_message.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::vector_of;
using InputForm = AggInput::Form;
using testing::float_lanes;

// The prefix that the expected stop messages below share. They are compared as whole strings, so a
// changed wording in a kernel has to be changed here as well.
constexpr const char* UNREACHABLE = "internal error: entered unreachable code: ";

// A named input vector. The name appears in failure messages and is the map key in the typing
// test, so two samples must not share one: emplace would silently keep the first.
struct Sample {
  std::string name;
  Vector vector;
};

BlockVector<uint8_t> random_valid(std::mt19937_64& rng, uint64_t n) {
  BlockVector<uint8_t> valid(n);
  // About one row in four is null.
  for (uint8_t& byte : valid) byte = rng() % 4 != 0;
  return valid;
}

// The check on the form makes sure that a sample really exercises the form it is named after,
// should the encoder choose another one.
Vector vector_from_cell(CellRef cell, LaneForm expected) {
  Vector vector = std::move(leaf_into_vector(cell.get()).value());
  EXPECT_EQ(vector.form(), expected);
  return vector;
}

// A lane's value is base + code. The codes take the full range of T, so a base near the end of
// int64 also covers sums that wrap.
template <class T>
Vector for_vector(std::mt19937_64& rng, uint64_t n, int64_t base) {
  BlockVector<T> codes(n);
  for (T& code : codes) code = static_cast<T>(rng());
  return vector_of(ForLanes{base, NarrowLanes{std::move(codes)}}, Kind::Int, random_valid(rng, n));
}

// Each row is the one before it plus bias plus its delta, here a step from -3 to 5. There is one
// delta fewer than rows, and a checkpoint holds the value of each 16th row so a reader can start
// in the middle. With 37 rows there are 36 deltas and checkpoints for rows 0, 16 and 32.
template <class T>
Vector delta_vector(std::mt19937_64& rng, uint64_t n) {
  DeltaLanes delta;
  delta.first = -50;
  delta.bias = -3;
  // Without the test, n - 1 would wrap to a huge size for zero rows.
  BlockVector<T> deltas(n > 0 ? n - 1 : 0);
  for (T& step : deltas) step = static_cast<T>(rng() % 9);
  // The running value is unsigned so that adding the negative bias is plain modular arithmetic.
  uint64_t value = static_cast<uint64_t>(delta.first);
  for (uint64_t row = 0; row < n; ++row) {
    // The checkpoint is taken before the step is added, so it is the value of this row and not of
    // the next.
    if (row % 16 == 0) delta.checkpoints.push_back(static_cast<int64_t>(value));
    if (row + 1 < n) value += static_cast<uint64_t>(delta.bias) + deltas[row];
  }
  delta.deltas = NarrowLanes{std::move(deltas)};
  return vector_of(std::move(delta), Kind::Int);
}

Vector runs_vector(std::mt19937_64& rng, uint64_t n) {
  RleLanes runs;
  runs.lanes = n;
  for (uint64_t end = 0; end < n;) {
    // Ends are exclusive and strictly rising, with runs of 1 to 40 rows. The minimum makes the
    // last end exactly n, so the runs cover all rows and no more.
    end = std::min<uint64_t>(n, end + 1 + rng() % 40);
    runs.values.push_back(static_cast<int64_t>(rng() % 201) - 100);
    runs.ends.push_back(static_cast<uint32_t>(end));
  }
  return vector_of(std::move(runs), Kind::Int, random_valid(rng, n));
}

// Every non-constant numeric form (frame of reference and deltas at each width).
std::vector<Sample> pair_samples(std::mt19937_64& rng, uint64_t n) {
  std::vector<Sample> samples;
  BlockVector<int64_t> ints(n);
  for (int64_t& value : ints) value = static_cast<int64_t>(rng() % 2001) - 1000;
  // The two extremes make integer sums wrap. 2^53 + 1 has no exact double, so it shows whether a
  // kernel converts to double in the same way as the reference.
  if (n > 3) {
    ints[0] = std::numeric_limits<int64_t>::max();
    ints[1] = std::numeric_limits<int64_t>::min();
    ints[2] = (int64_t{1} << 53) + 1;
  }
  samples.push_back({"Int", vector_of(IntLanes{ints}, Kind::Int, random_valid(rng, n))});
  samples.push_back({"For8", for_vector<uint8_t>(rng, n, -5)});
  // Codes above 40000 carry the value past the largest int64, so this sample also covers wrapping
  // in the decoder.
  samples.push_back({"For16", for_vector<uint16_t>(rng, n, std::numeric_limits<int64_t>::max() - 40000)});
  samples.push_back({"For32", for_vector<uint32_t>(rng, n, std::numeric_limits<int64_t>::min() + 5)});
  // The sequence wraps early: rows 0 to 2 are 20, 13 and 6 below the maximum, and row 3 is the
  // smallest int64.
  samples.push_back({"Seq", vector_of(SeqLanes{std::numeric_limits<int64_t>::max() - 20, 7, n}, Kind::Int)});
  samples.push_back({"Delta8", delta_vector<uint8_t>(rng, n)});
  samples.push_back({"Delta32", delta_vector<uint32_t>(rng, n)});
  samples.push_back({"Runs", runs_vector(rng, n)});
  // The dictionary sample is left out for zero rows, which matters for the pair count checked in
  // VecAggPair.
  if (n > 0) {
    std::vector<int64_t> coded(n);
    for (int64_t& value : coded) value = static_cast<int64_t>(rng() % 7) * 1000 - 3000;
    Vector dict = vector_from_cell(encode_int_dict(coded, std::nullopt), LaneForm::DictInt);
    // The cell is encoded without nulls and gets its mask afterwards, so validity comes from the
    // vector and not from the cell. The other encoded samples do the same.
    dict.validity = random_valid(rng, n);
    samples.push_back({"Dict", std::move(dict)});
  }
  BlockVector<double> floats(n);
  std::uniform_real_distribution<double> spread(-1e3, 1e3);
  for (double& value : floats) value = spread(rng);
  // Both zeros, a NaN and an infinity sit in the first rows, where the random values would hardly
  // ever produce them.
  if (n > 4) {
    floats[0] = 0.0;
    floats[1] = -0.0;
    floats[2] = NAN;
    floats[3] = std::numeric_limits<double>::infinity();
  }
  samples.push_back({"Float", vector_of(FloatLanes{floats}, Kind::Float, random_valid(rng, n))});
  return samples;
}

// Adds the constant forms to the pair samples. They are kept apart because VecAggPair counts the
// pairs in which neither side is constant.
std::vector<Sample> numeric_samples(std::mt19937_64& rng, uint64_t n) {
  std::vector<Sample> samples = pair_samples(rng, n);
  samples.push_back({"IntConst", vector_of(ConstLanes{n, ConstValue::of_int(-7)}, Kind::Int)});
  samples.push_back({"null IntConst", null_const_vector(Kind::Int, n)});
  samples.push_back({"FloatConst", vector_of(ConstLanes{n, ConstValue::of_float(2.5)}, Kind::Float)});
  samples.push_back({"NaN FloatConst", vector_of(ConstLanes{n, ConstValue::of_float(NAN)}, Kind::Float)});
  samples.push_back({"null FloatConst", null_const_vector(Kind::Float, n)});
  return samples;
}

std::vector<Sample> bool_samples(std::mt19937_64& rng, uint64_t n) {
  std::vector<Sample> samples;
  BlockVector<uint8_t> lanes(n);
  for (uint8_t& lane : lanes) lane = rng() % 2;
  // One byte per lane here, against one packed bit per lane in the next sample, from the same
  // values.
  samples.push_back({"Bool", vector_of(BoolLanes{lanes}, Kind::Bool, random_valid(rng, n))});
  if (n > 0) {
    Vector bits = vector_from_cell(encode_bool_bits({lanes.data(), lanes.size()}, std::nullopt), LaneForm::BoolBits);
    bits.validity = random_valid(rng, n);
    samples.push_back({"BoolBits", std::move(bits)});
  }
  samples.push_back({"BoolConst", vector_of(ConstLanes{n, ConstValue::of_bool(true)}, Kind::Bool)});
  samples.push_back({"null BoolConst", null_const_vector(Kind::Bool, n)});
  return samples;
}

// Texts that live as long as the test's views. The first eight pack into 8-byte symbols.
const std::vector<std::string>& text_pool() {
  // The position of each text matters: short_picks draws from the first eight, and the dictionary
  // entries, the constant and the edge table use fixed indexes. The last two share a long prefix,
  // so comparing them must read past the first twelve bytes. The vector is static because the
  // views point into its strings.
  static const std::vector<std::string> pool = {"",  "a", "ab", "abc", "b", "z", "\xC3\xA9", "zzzzzzzz",
                                                "a string of more than twelve bytes",
                                                "a string of more than twelve bytes, longer"};
  return pool;
}

// Nulls are recorded inside the views here and the vector gets no mask, which is a different place
// from most other samples.
Vector picked_views_vector(const std::vector<uint32_t>& picks, const BlockVector<uint8_t>& valid) {
  StrViews views;
  for (size_t row = 0; row < picks.size(); ++row) views.push(make_str_view(text_pool()[picks[row]]), valid[row]);
  return vector_of(ViewsLanes{std::move(views)}, Kind::Str);
}

std::vector<Sample> text_samples(std::mt19937_64& rng, uint64_t n) {
  const std::vector<std::string>& pool = text_pool();
  std::vector<Sample> samples;
  std::vector<uint32_t> picks(n), short_picks(n);
  for (uint64_t row = 0; row < n; ++row) {
    picks[row] = static_cast<uint32_t>(rng() % pool.size());
    short_picks[row] = static_cast<uint32_t>(rng() % 8);
  }
  samples.push_back({"Views", picked_views_vector(picks, random_valid(rng, n))});
  // Two independent null sources: a row counts only if both its view and the mask are valid.
  Vector masked = picked_views_vector(picks, random_valid(rng, n));
  masked.validity = random_valid(rng, n);
  samples.push_back({"Views under a mask", std::move(masked)});
  BlockVector<uint64_t> words(n);
  // pack_short_str has a value only for texts that fit into eight bytes, so the words must come
  // from short_picks.
  for (uint64_t row = 0; row < n; ++row) words[row] = pack_short_str(pool[short_picks[row]]).value();
  samples.push_back({"Sym8 words", vector_of(Sym8Lanes{words}, Kind::Str, random_valid(rng, n))});
  if (n > 0) {
    Vector cell = vector_from_cell(encode_str_sym8({words.data(), n}, std::nullopt), LaneForm::Sym8);
    cell.validity = random_valid(rng, n);
    samples.push_back({"Sym8 cell", std::move(cell)});
    // Close words ("aa" to "ad") make a narrow frame.
    BlockVector<uint64_t> close(n);
    for (uint64_t& word : close) word = pack_short_str(std::string("a") + static_cast<char>('a' + rng() % 4)).value();
    Vector frame = vector_from_cell(encode_str_sym8_for({close.data(), n}, std::nullopt), LaneForm::Sym8);
    // Confirms that the encoder really chose the framed encoding. Otherwise this sample would just
    // repeat the one before it.
    EXPECT_EQ(std::get<CellRef>(std::get<Sym8Lanes>(frame.lanes).words)->encoding, Encoding::Sym8For);
    frame.validity = random_valid(rng, n);
    samples.push_back({"Sym8For cell", std::move(frame)});
  }
  // A dictionary with a null entry (entry 2) and a long one.
  BlockVector<uint8_t> entry_valid{1, 1, 0, 1, 1};
  const Vector entries = picked_views_vector({1, 2, 0, 8, 9}, entry_valid);
  BlockVector<uint32_t> codes(n);
  // About a fifth of the codes point to entry 2, so a row can be null through its entry even where
  // the row mask says valid. A kernel has to look at both.
  for (uint32_t& code : codes) code = static_cast<uint32_t>(rng() % 5);
  samples.push_back({"StrDict", vector_of(DictStrLanes{{}, {}, VectorRef(entries), codes}, Kind::Str, random_valid(rng, n))});
  samples.push_back({"StrConst", vector_of(ConstLanes{n, ConstValue::of_str(pool[9])}, Kind::Str)});
  samples.push_back({"null StrConst", null_const_vector(Kind::Str, n)});
  return samples;
}

// --- A row-by-row reference over decoded lanes ---------------------------------------------------

struct RowLane {
  // False for a null row, and then the other fields keep their defaults and must not be read.
  bool valid = false;
  int64_t integer = 0;
  double number = 0.0;
  std::string text;
};

// Reads the vector one lane at a time through the plain lane readers, so the reference shares no
// loop with the kernels under test.
std::vector<RowLane> decode(const Vector& vector, uint64_t n) {
  std::vector<RowLane> lanes(n);
  for (uint64_t row = 0; row < n; ++row) {
    RowLane& lane = lanes[row];
    lane.valid = !lane_is_null(vector, row);
    if (!lane.valid) continue;
    switch (vector.kind) {
      case Kind::Float: lane.number = read_float_lane(vector, row); break;
      case Kind::Bool: lane.integer = read_bool_lane(vector, row); break;
      case Kind::Str: {
        // Packed symbols have no string in memory to point to, so the reader may unpack them into
        // this buffer. The text is copied into a std::string before the buffer goes out of scope.
        char buffer[8];
        lane.text = std::string(read_str_lane(vector, row, buffer));
        break;
      }
      default:
        lane.integer = read_int_lane(vector, row);
        // Integer lanes are also kept as doubles, because the mean, moment and pair kernels accept
        // integer input and work in double.
        lane.number = static_cast<double>(lane.integer);
    }
  }
  return lanes;
}

// Bit patterns as text make the comparison exact: 0.0 and -0.0 differ, and a NaN equals one with
// the same bits.
std::string bits_text(double value) {
  char out[24];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(value)));
  return out;
}

// One group's state as text, from the plain accumulators of the reference.
struct ExpectedGroup {
  uint64_t count = 0;
  int64_t sum = 0;
  double fsum = 0.0, mean = 0.0, m2 = 0.0;
  bool seen = false;
  // The whole lane is kept, so that the rendering can pick the integer, number or text that suits
  // the kernel.
  RowLane kept;
};

// Must produce the same text as render does for the real state, separators and the dash for an
// unseen group included.
std::string render_expected(const ExpectedGroup& e, uint8_t kind) {
  switch (kind) {
    case 0: return std::to_string(e.count);
    case 1: return std::to_string(e.sum);
    case 2: return bits_text(e.fsum);
    case 3: return bits_text(e.fsum) + "/" + std::to_string(e.count);
    case 4:
    case 5: return std::to_string(e.count) + "/" + bits_text(e.mean) + "/" + bits_text(e.m2);
    case 6:
    case 10:
    case 12: return e.seen ? std::to_string(e.kept.integer) : "-";
    case 7:
    case 11: return e.seen ? bits_text(e.kept.number) : "-";
    default: return e.seen ? "'" + e.kept.text + "'" : "-";
  }
}

// Folds row by row and thereby spells out the kernel numbers: 0 counts, 1 and 2 sum integers and
// floats, 3 is the mean, 4 and 5 the moments. 6, 7 and 9 are the minimum with flag 1 and the
// maximum with flag 0, for integers, floats and text. 10 to 13 are the first value with flag 1 and
// the last with flag 0. Kernel 8 takes two inputs and is tested apart.
std::vector<std::string> group_reference(AggKernel kernel, const std::vector<uint32_t>& ids, const std::vector<RowLane>& lanes,
                                   uint64_t groups) {
  std::vector<ExpectedGroup> states(groups);
  const bool flag = kernel.flag != 0;
  for (size_t row = 0; row < ids.size(); ++row) {
    const RowLane& lane = lanes[row];
    ExpectedGroup& e = states[ids[row]];
    // Null rows are skipped before the switch, so they affect no kernel, not even the count or the
    // last value.
    if (!lane.valid) continue;
    switch (kernel.kind) {
      case 0: ++e.count; break;
      // The sum is formed in unsigned arithmetic, since signed overflow would be undefined
      // behaviour while the kernel is expected to wrap.
      case 1: e.sum = static_cast<int64_t>(static_cast<uint64_t>(e.sum) + static_cast<uint64_t>(lane.integer)); break;
      case 2: e.fsum = lane.number + e.fsum; break;
      case 3:
        e.fsum += lane.number;
        ++e.count;
        break;
      case 4:
      case 5: {
        ++e.count;
        // Running mean and squared deviations. The second factor of m2 must use the mean after its
        // update: for 1 and then 3, delta is 2, the mean becomes 2 and m2 becomes 2 * (3 - 2) = 2.
        // Results are compared bit by bit, so the order of these operations counts too.
        const double delta = lane.number - e.mean;
        e.mean += delta / static_cast<double>(e.count);
        e.m2 += delta * (lane.number - e.mean);
        break;
      }
      case 6:
        // The strict comparison keeps the earlier of two equal values.
        if (!e.seen || (flag ? lane.integer < e.kept.integer : lane.integer > e.kept.integer)) e.kept = lane, e.seen = true;
        break;
      case 7:
        // NaN is ignored by the minimum and maximum, so a group of nothing but NaN stays unseen.
        // The first and last kernels below have no such rule and may keep a NaN.
        if (std::isnan(lane.number)) break;
        if (!e.seen || (flag ? lane.number < e.kept.number : lane.number > e.kept.number)) e.kept = lane, e.seen = true;
        break;
      case 9:
        // std::string compares bytes as unsigned values, so a text starting with 0xC3 sorts above
        // z.
        if (!e.seen || (flag ? lane.text < e.kept.text : lane.text > e.kept.text)) e.kept = lane, e.seen = true;
        break;
      default:
        // With flag 0 each valid row overwrites the one before it, which leaves the last. With
        // flag 1 only the first valid row is taken.
        if (!flag || !e.seen) e.kept = lane, e.seen = true;
    }
  }
  std::vector<std::string> out;
  for (const ExpectedGroup& e : states) out.push_back(render_expected(e, kernel.kind));
  return out;
}

std::string view_text(const StrView& view) { return std::string(view.text().value_or("")); }

// Turns the first groups of a state into text, in the format of render_expected. Which branch runs
// is decided at compile time from the state's type.
std::vector<std::string> render(const VecAggState& state, uint64_t groups) {
  std::vector<std::string> out;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        for (uint64_t g = 0; g < groups; ++g) {
          if constexpr (std::is_same_v<S, VecAggState::Count>) {
            out.push_back(std::to_string(s.counts[g]));
          } else if constexpr (std::is_same_v<S, VecAggState::SumInt>) {
            out.push_back(std::to_string(s.sums[g]));
          } else if constexpr (std::is_same_v<S, VecAggState::SumFloat>) {
            out.push_back(bits_text(s.sums[g]));
          } else if constexpr (std::is_same_v<S, VecAggState::Mean>) {
            out.push_back(bits_text(s.sums[g]) + "/" + std::to_string(s.counts[g]));
          } else if constexpr (std::is_base_of_v<VecAggState::Moments, S>) {
            // Testing for the base class lets the state types of both moment kernels share this
            // branch.
            out.push_back(std::to_string(s.counts[g]) + "/" + bits_text(s.means[g]) + "/" + bits_text(s.m2[g]));
          } else if constexpr (std::is_same_v<S, VecAggState::Corr>) {
            out.push_back(std::to_string(s.n[g]) + "/" + bits_text(s.sum_x[g]) + "/" + bits_text(s.sum_y[g]) + "/" +
                          bits_text(s.sum_xy[g]) + "/" + bits_text(s.sum_xx[g]) + "/" + bits_text(s.sum_yy[g]));
          } else if constexpr (std::is_same_v<S, VecAggState::Values>) {
            out.push_back(std::to_string(s.counts[g]));
          } else {
            using Value = std::decay_t<decltype(s.values[g])>;
            // A group without a value prints a bare dash. Texts are quoted, so an empty string
            // shows as two quotes and can't be confused with it.
            if (!s.seen[g]) {
              out.push_back("-");
            } else if constexpr (std::is_same_v<Value, StrView>) {
              out.push_back("'" + view_text(s.values[g]) + "'");
            } else if constexpr (std::is_same_v<Value, double>) {
              out.push_back(bits_text(s.values[g]));
            } else {
              out.push_back(std::to_string(static_cast<int64_t>(s.values[g])));
            }
          }
        }
      },
      state.data);
  return out;
}

// A table holding only the states of these kernels, each with `groups` zero entries.
VecTable vec_table_of(std::vector<AggKernel> kernels, uint64_t groups) {
  // The table has no key columns and inserts no rows. The tests hand group ids straight to the
  // update, so its arrays must be sized here by hand.
  VecTable table = vectable_new({}, VEC_TABLE_SLOTS, kernels);
  for (VecAggState& state : table.aggs) {
    // Each array of a state grows to the same length, and the new entries are zero, which is the
    // start value of the sums and counts and means unseen for the rest.
    std::visit([groups](auto& s) { s.each_array([groups](auto& array) { array.resize(groups); }); }, state.data);
  }
  return table;
}

std::vector<uint32_t> random_ids(std::mt19937_64& rng, uint64_t n, uint64_t groups) {
  std::vector<uint32_t> ids(n);
  // Ids stay below the number of groups, because they index the state arrays.
  for (uint32_t& id : ids) id = static_cast<uint32_t>(rng() % groups);
  return ids;
}

TEST(VecAggUpdate, EveryStateAndFormAgainstRowReference) {
  std::mt19937_64 rng(31);
  const std::vector<AggKernel> numeric = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 1}, {6, 0},
                                          {7, 1}, {7, 0}, {10, 1}, {10, 0}, {11, 1}, {11, 0}};
  // Covers no rows, one row, a short odd length that ends in the middle of a delta checkpoint
  // block, and a full 2048 rows.
  for (const uint64_t n : {0, 1, 37, 2048}) {
    // With up to 40 groups and 37 rows some groups usually get no row, so their untouched state is
    // compared as well.
    const uint64_t groups = 1 + rng() % 40;
    const std::vector<uint32_t> ids = random_ids(rng, n, groups);
    std::vector<std::pair<Sample, std::vector<AggKernel>>> cases;
    for (Sample& sample : numeric_samples(rng, n)) {
      std::vector<AggKernel> kernels = {{0, 0}};
      const bool is_float = sample.vector.kind == Kind::Float;
      for (const AggKernel kernel : numeric) {
        const bool float_kernel = kernel.kind == 2 || kernel.kind == 7 || kernel.kind == 11;
        const bool int_kernel = kernel.kind == 1 || kernel.kind == 6 || kernel.kind == 10;
        // The sum, extreme and first/last kernels need the matching number type, while mean and
        // moments take either. A wrong pair would stop the kernel, as StopTable shows.
        if ((float_kernel && is_float) || (int_kernel && !is_float) || (!float_kernel && !int_kernel)) {
          kernels.push_back(kernel);
        }
      }
      cases.push_back({std::move(sample), kernels});
    }
    for (Sample& sample : bool_samples(rng, n)) cases.push_back({std::move(sample), {{0, 0}, {12, 1}, {12, 0}}});
    for (Sample& sample : text_samples(rng, n)) {
      cases.push_back({std::move(sample), {{0, 0}, {9, 1}, {9, 0}, {13, 1}, {13, 0}}});
    }
    for (const auto& [sample, kernels] : cases) {
      const std::vector<RowLane> lanes = decode(sample.vector, n);
      // All kernels for a sample live in one table but are updated one at a time, so an update
      // that wrote into a neighbouring state would be noticed.
      VecTable table = vec_table_of(kernels, groups);
      for (size_t agg = 0; agg < kernels.size(); ++agg) {
        // The input is typed again for each kernel, since the form depends on it: a count needs
        // just the validity of a vector whose values a sum reads.
        vectable_update_agg(table, agg, ids, agg_input(sample.vector, kernels[agg].kind));
        EXPECT_EQ(render(table.aggs[agg], groups), group_reference(kernels[agg], ids, lanes, groups))
            << sample.name << ", kernel " << int(kernels[agg].kind) << "/" << int(kernels[agg].flag) << ", " << n
            << " rows";
      }
    }
  }
}

TEST(VecAggPair, FormLoopsMatchTheRowReader) {
  std::mt19937_64 rng(81);
  for (const uint64_t n : {0, 37, 2048}) {
    const uint64_t groups = 1 + rng() % 30;
    const std::vector<uint32_t> ids = random_ids(rng, n, groups);
    const std::vector<Sample> samples = numeric_samples(rng, n);
    uint64_t pairs = 0;
    for (const Sample& x : samples) {
      for (const Sample& y : samples) {
        const AggInput x_input = agg_input(x.vector, 8), y_input = agg_input(y.vector, 8);
        // Both states start out equal. The kernel fills the first, and the loop below fills the
        // second by hand as the expected value.
        VecTable table = vec_table_of({{8, 0}, {8, 0}}, groups);
        update_pair(table.aggs, 0, ids, x_input, y_input);
        // The row reader's route, row by row.
        auto& want = std::get<VecAggState::Corr>(table.aggs[1].data);
        for (uint64_t row = 0; row < n; ++row) {
          const std::optional<double> a = agg_input_lane_f64(x_input, row), b = agg_input_lane_f64(y_input, row);
          // A row counts only if both sides have a value. A null on one side also keeps the other
          // side's value out of the sums.
          if (!a || !b) continue;
          const uint32_t g = ids[row];
          ++want.n[g];
          want.sum_x[g] += *a;
          want.sum_y[g] += *b;
          // Floating-point sums depend on the order of the additions, so the equality below also
          // requires the kernel to go through the rows in order.
          want.sum_xy[g] += *a * *b;
          want.sum_xx[g] += *a * *a;
          want.sum_yy[g] += *b * *b;
        }
        EXPECT_EQ(render(table.aggs[0], groups), render(table.aggs[1], groups)) << x.name << " x " << y.name;
        pairs += x.vector.form() != LaneForm::Const && y.vector.form() != LaneForm::Const;
      }
    }
    // Nine non-constant forms exist even for zero rows, where the dictionary sample is missing, so
    // there are at least 9 * 9 = 81 pairs. With rows there are ten forms and 100 pairs.
    EXPECT_GE(pairs, 81u);
  }
  // The row reader against decoded lanes, and the values the pair sums hold.
  std::mt19937_64 again(5);
  for (const Sample& sample : numeric_samples(again, 37)) {
    const std::vector<RowLane> lanes = decode(sample.vector, 37);
    const AggInput input = agg_input(sample.vector, 8);
    for (uint64_t row = 0; row < 37; ++row) {
      const std::optional<double> value = agg_input_lane_f64(input, row);
      // The loop above trusts the row reader, so the reader itself is compared with the decoded
      // lanes here.
      ASSERT_EQ(value.has_value(), lanes[row].valid) << sample.name << " row " << row;
      if (value) {
        EXPECT_EQ(bits_text(*value), bits_text(lanes[row].number)) << sample.name << " row " << row;
      }
    }
  }
}

// --- Edge and stop tables ------------------------------------------------------------------------

std::vector<std::string> fold_one(AggKernel kernel, const Vector& input, std::vector<uint32_t> ids, uint64_t groups = 1) {
  // Folds one input into a fresh table and returns the text of its groups. The ids need one entry
  // per input row, each below groups.
  VecTable table = vec_table_of({kernel}, groups);
  vectable_update_agg(table, 0, ids, agg_input(input, kernel.kind));
  return render(table.aggs[0], groups);
}

Vector int_vector_of(std::vector<int64_t> values, std::optional<BlockVector<uint8_t>> valid = std::nullopt) {
  return vector_of(IntLanes{BlockVector<int64_t>(values.begin(), values.end())}, Kind::Int, std::move(valid));
}

Vector text_lanes(std::vector<uint32_t> picks) { return picked_views_vector(picks, BlockVector<uint8_t>(picks.size(), 1)); }

TEST(VecAggUpdate, EdgeTable) {
  const std::vector<uint32_t> one = {0, 0, 0};
  EXPECT_EQ(fold_one({0, 0}, int_vector_of({1, 2, 3}, BlockVector<uint8_t>{1, 0, 1}), one), (std::vector<std::string>{"2"}));
  EXPECT_EQ(fold_one({0, 0}, null_const_vector(Kind::Int, 3), one), (std::vector<std::string>{"0"}));
  EXPECT_EQ(fold_one({0, 0}, vector_of(ConstLanes{3, ConstValue::of_int(4)}, Kind::Int), one),
            (std::vector<std::string>{"3"}));
  // The largest int64 plus 1 wraps to the smallest.
  EXPECT_EQ(fold_one({1, 0}, int_vector_of({std::numeric_limits<int64_t>::max(), 1}), {0, 0}),
            (std::vector<std::string>{std::to_string(std::numeric_limits<int64_t>::min())}));
  // 2^53 + 1 is rounded to 2^53 when it becomes a double, and the mean state keeps that rounded
  // sum next to the count.
  EXPECT_EQ(fold_one({3, 0}, int_vector_of({(int64_t{1} << 53) + 1}), {0}),
            (std::vector<std::string>{bits_text(9007199254740992.0) + "/1"}));
  EXPECT_TRUE(std::isnan(std::get<VecAggState::SumFloat>([] {
                           VecTable t = vec_table_of({{2, 0}}, 1);
                           vectable_update_agg(t, 0, std::vector<uint32_t>{0, 0}, agg_input(float_lanes({1.0, NAN}), 2));
                           return std::move(t.aggs[0]);
                         }().data).sums[0]));
  // A leading NaN must not become the kept value: all later comparisons with it would be false,
  // and 1.0 would never replace it.
  EXPECT_EQ(fold_one({7, 1}, float_lanes({NAN, 3.0, 1.0}), one), (std::vector<std::string>{bits_text(1.0)}));
  EXPECT_EQ(fold_one({7, 1}, float_lanes({NAN, NAN}), {0, 0}), (std::vector<std::string>{"-"}));
  // The zeros compare equal, so the first one stays, here and in the next check, although their
  // bits differ.
  EXPECT_EQ(fold_one({7, 1}, float_lanes({0.0, -0.0}), {0, 0}), (std::vector<std::string>{bits_text(0.0)}));
  EXPECT_EQ(fold_one({7, 0}, float_lanes({-0.0, 0.0}), {0, 0}), (std::vector<std::string>{bits_text(-0.0)}));
  // abc, ab, b; then a string beginning with 0xC3 against z.
  EXPECT_EQ(fold_one({9, 1}, text_lanes({3, 2, 4}), one), (std::vector<std::string>{"'ab'"}));
  EXPECT_EQ(fold_one({9, 0}, text_lanes({3, 2, 4}), one), (std::vector<std::string>{"'b'"}));
  // The byte 0xC3 is above z (0x7A) as an unsigned value. Compared as signed chars it would be
  // negative and z would win.
  EXPECT_EQ(fold_one({9, 0}, text_lanes({5, 6}), {0, 0}), (std::vector<std::string>{"'\xC3\xA9'"}));
  // Row 0 is null, so the first value is 5 from row 1, not the 9 stored under the null.
  EXPECT_EQ(fold_one({10, 1}, int_vector_of({9, 5, 7}, BlockVector<uint8_t>{0, 1, 1}), one), (std::vector<std::string>{"5"}));
  EXPECT_EQ(fold_one({10, 0}, int_vector_of({9, 5, 7}, BlockVector<uint8_t>{0, 1, 1}), one), (std::vector<std::string>{"7"}));
  EXPECT_EQ(fold_one({10, 0}, int_vector_of({9, 5}, BlockVector<uint8_t>{0, 0}), {0, 0}), (std::vector<std::string>{"-"}));
  // Symbols: 0 is the empty string, below every other; 0x61 00 62 keeps its zero byte.
  const Vector symbols = vector_of(Sym8Lanes{BlockVector<uint64_t>{0x6100620000000000, 0}}, Kind::Str);
  EXPECT_EQ(fold_one({9, 1}, symbols, {0, 0}), (std::vector<std::string>{"''"}));
  // Only the zero bytes after the last character are padding, so the text has three bytes.
  // Building the expected value needs an explicit length, as a plain literal would end at the
  // zero.
  EXPECT_EQ(fold_one({9, 0}, symbols, {0, 0}), (std::vector<std::string>{"'" + std::string("a\0b", 3) + "'"}));
  // Frame of reference: base -5, 8-bit codes 0 and 255.
  const Vector frame = vector_of(ForLanes{-5, NarrowLanes{BlockVector<uint8_t>{0, 255}}}, Kind::Int);
  // The codes are unsigned: 255 gives -5 + 255 = 250, not the -6 that a signed byte would produce.
  EXPECT_EQ(fold_one({6, 1}, frame, {0, 1}, 2), (std::vector<std::string>{"-5", "250"}));
  // Deltas: first 10, bias -1, deltas 1 and 3 give 10, 10, 12.
  DeltaLanes delta;
  delta.first = 10;
  delta.bias = -1;
  delta.checkpoints = {10};
  delta.deltas = NarrowLanes{BlockVector<uint8_t>{1, 3}};
  const Vector deltas = vector_of(delta, Kind::Int);
  // Each row has a group of its own, so the three sums show the decoded values: 10, then 10 - 1 +
  // 1 = 10, then 10 - 1 + 3 = 12.
  EXPECT_EQ(fold_one({1, 0}, deltas, {0, 1, 2}, 3), (std::vector<std::string>{"10", "10", "12"}));
  EXPECT_EQ(fold_one({10, 0}, deltas, one), (std::vector<std::string>{"12"}));
  // Runs: 7 for rows 0-2, 9 for rows 3-4, walked and searched.
  const Vector runs = vector_of(RleLanes{{7, 9}, {3, 5}, 5}, Kind::Int);
  const std::vector<uint32_t> each = {0, 1, 2, 3, 4};
  const std::vector<std::string> walked = {"7", "7", "7", "9", "9"};
  // The run ends are exclusive, so row 3 already belongs to the second run. Both kernels must
  // agree on that boundary.
  EXPECT_EQ(fold_one({1, 0}, runs, each, 5), walked);
  EXPECT_EQ(fold_one({10, 1}, runs, each, 5), walked);
  // A dictionary entry that is null is passed over by First and not counted.
  const Vector coded = vector_of(DictStrLanes{{}, {}, VectorRef(picked_views_vector({1, 2}, {0, 1})), {0, 1, 0}}, Kind::Str);
  // Entry 0 is null and entry 1 is ab, so the codes 0, 1, 0 leave just the middle row with a
  // value.
  EXPECT_EQ(fold_one({13, 1}, coded, one), (std::vector<std::string>{"'ab'"}));
  EXPECT_EQ(fold_one({0, 0}, coded, one), (std::vector<std::string>{"1"}));
}

TEST(VecAggUpdate, ConstantsAndDecodesOnlyWhereTaken) {
  // Null constants and a NaN constant under Min leave every state as it was.
  const std::vector<uint32_t> ids = {0, 1, 0};
  for (const auto& [kind, input] : std::vector<std::pair<uint8_t, Vector>>{
           {1, null_const_vector(Kind::Int, 3)},
           {2, null_const_vector(Kind::Float, 3)},
           {7, vector_of(ConstLanes{3, ConstValue::of_float(NAN)}, Kind::Float)},
           {12, null_const_vector(Kind::Bool, 3)},
           {13, null_const_vector(Kind::Str, 3)}}) {
    VecTable table = vec_table_of({{kind, 1}}, 2);
    // The state is rendered before the update, so the check is that nothing changed, whatever an
    // empty state looks like.
    const std::vector<std::string> before = render(table.aggs[0], 2);
    vectable_update_agg(table, 0, ids, agg_input(input, kind));
    EXPECT_EQ(render(table.aggs[0], 2), before) << int(kind);
  }
  // A float constant is added row by row, not multiplied.
  VecTable sums = vec_table_of({{2, 0}}, 1);
  vectable_update_agg(sums, 0, std::vector<uint32_t>(3, 0), agg_input(vector_of(ConstLanes{3, ConstValue::of_float(0.1)}, Kind::Float), 2));
  EXPECT_EQ(std::get<VecAggState::SumFloat>(sums.aggs[0].data).sums[0], 0.1 + 0.1 + 0.1);
  // First over deltas and runs decodes a row only for a group not yet seen.
  DeltaLanes delta;
  delta.first = 1;
  delta.bias = 0;
  delta.checkpoints = {1};
  delta.deltas = NarrowLanes{BlockVector<uint8_t>{1, 1, 1, 1}};
  const Vector deltas = vector_of(delta, Kind::Int);
  const Vector runs = vector_of(RleLanes{{4, 5}, {2, 5}, 5}, Kind::Int);
  for (const Vector* input : {&deltas, &runs}) {
    VecTable table = vec_table_of({{10, 1}, {10, 0}}, 2);
    // Group 0 first appears in row 0 and group 1 in row 2, so two decodes are enough for five
    // rows.
    const std::vector<uint32_t> chunk = {0, 0, 1, 1, 0};
    // The counter keeps rising across updates, so the checks use the difference from a reading
    // taken just before.
    uint64_t before = vec_agg_random_decodes();
    vectable_update_agg(table, 0, chunk, agg_input(*input, 10));
    EXPECT_EQ(vec_agg_random_decodes() - before, 2u);
    before = vec_agg_random_decodes();
    vectable_update_agg(table, 0, chunk, agg_input(*input, 10));
    // Both groups have a value by now, so a second pass over the same rows has nothing to decode.
    EXPECT_EQ(vec_agg_random_decodes() - before, 0u);
    vectable_update_agg(table, 1, chunk, agg_input(*input, 10));
    // The deltas decode to 1, 2, 3, 4, 5 and the runs to 4, 4, 5, 5, 5. Rows 0 and 2 supply the
    // first values of the two groups, and rows 4 and 3 the last ones.
    EXPECT_EQ(render(table.aggs[0], 2), (std::vector<std::string>{input == &deltas ? "1" : "4", input == &deltas ? "3" : "5"}));
    EXPECT_EQ(render(table.aggs[1], 2), (std::vector<std::string>{"5", input == &deltas ? "4" : "5"}));
  }
  // Std of values far from zero, in one state.
  VecTable table = vec_table_of({{4, 0}}, 1);
  // The deviations from the mean are -1, 0 and 1, so m2 is 2 and the sample deviation is the root
  // of 2 / 2, exactly 1. A formula based on sums of squares would fail here: near 1e18 doubles are
  // 128 apart.
  vectable_update_agg(table, 0, std::vector<uint32_t>(3, 0), agg_input(float_lanes({1e9 + 1, 1e9 + 2, 1e9 + 3}), 4));
  const CellRef column = vec_agg_column(table.aggs[0], Kind::Float, 0, 1);
  EXPECT_EQ(read_float_lane(std::move(leaf_into_vector(column.get()).value()), 0), 1.0);
}

TEST(VecAggUpdate, StopTable) {
  // Without any ids there is no row to fold, so these stops come from the check of kernel against
  // input and not from the data.
  const std::vector<uint32_t> none;
  const Vector ints = int_vector_of({});
  // Builds a new table for each case, so that a stop in one can't leave a damaged state for the
  // next.
  const auto message = [&](AggKernel kernel, const AggInput& input) {
    VecTable table = vec_table_of({kernel}, 1);
    return stop_message([&] { vectable_update_agg(table, 0, none, input); });
  };
  const std::string pairing = std::string(UNREACHABLE) + "kernel/input pairing is fixed by the planner";
  // Kernel 8 takes two inputs and must go through update_pair, so the single-input update refuses
  // it.
  EXPECT_EQ(message({8, 0}, agg_input(ints, 1)), pairing);
  EXPECT_EQ(message({2, 0}, agg_input(ints, 1)), pairing);
  EXPECT_EQ(message({1, 0}, AggInput{std::nullopt, AggInput::StrConst{nullptr}}), pairing);
  EXPECT_EQ(message({1, 0}, AggInput{std::nullopt, AggInput::CountConst{0}}),
            std::string(UNREACHABLE) + "constant Count input reached a non-Count state");
  EXPECT_EQ(message({0, 0}, AggInput{std::nullopt, AggInput::IntConst{1, 3}}),
            std::string(UNREACHABLE) + "constant integer input reached an incompatible state");
  EXPECT_EQ(message({1, 0}, AggInput{std::nullopt, AggInput::FloatConst{1, 3.0}}),
            std::string(UNREACHABLE) + "constant float input reached an incompatible state");
  EXPECT_EQ(message({0, 0}, AggInput{std::nullopt, AggInput::BoolConst{1}}),
            std::string(UNREACHABLE) + "constant boolean input reached an incompatible state");
  // A constant marked as not present passes even where a present one stops, as in the check with
  // the value 3 above, because there is nothing to add to the state.
  EXPECT_EQ(message({0, 0}, AggInput{std::nullopt, AggInput::IntConst{0, 0}}), "<no stop>");
  // A leaf of another encoding as symbols.
  const Vector views = text_lanes({1});
  // An integer cell is passed off as packed symbols. The input's type can't reveal that, so the
  // kernel has to check the cell's encoding.
  const CellRef plain = encode_int_plain(std::vector<int64_t>{1}, std::nullopt);
  VecTable text = vec_table_of({{9, 1}}, 1);
  EXPECT_EQ(stop_message([&] {
              vectable_update_agg(text, 0, std::vector<uint32_t>{0}, AggInput{std::nullopt, AggInput::Sym8Lanes{plain.get()}});
            }),
            "valid encoding");
  // The pair kernel.
  VecTable pair = vec_table_of({{8, 0}, {1, 0}}, 1);
  const AggInput x = agg_input(ints, 8);
  // State 1 is an integer sum, so this index is wrong for a pair update, while state 0 is the
  // right kind and is used for the next two checks.
  EXPECT_EQ(stop_message([&] { update_pair(pair.aggs, 1, none, x, x); }),
            std::string(UNREACHABLE) + "update_pair only reaches pair accumulators");
  EXPECT_EQ(stop_message([&] { update_pair(pair.aggs, 0, none, x, agg_input(views, 9)); }),
            std::string(UNREACHABLE) + "pair kernels take numeric inputs");
  // With a constant on one side the text input is caught on another path than above, hence the
  // different message.
  EXPECT_EQ(stop_message([&] {
              update_pair(pair.aggs, 0, std::vector<uint32_t>{0}, AggInput{std::nullopt, AggInput::IntConst{1, 2}},
                          agg_input(views, 9));
            }),
            std::string(UNREACHABLE) + "correlation takes numeric inputs");
  // Group ids and inputs are checked against the state and the chunk.
  EXPECT_NE(stop_message([&] { vectable_update_agg(pair, 1, std::vector<uint32_t>{1}, agg_input(int_vector_of({1}), 1)); }), "<no stop>");
  EXPECT_NE(stop_message([&] { vectable_update_agg(pair, 1, std::vector<uint32_t>{0, 0}, agg_input(int_vector_of({1}), 1)); }), "<no stop>");
}

// --- Typing vectors into inputs ------------------------------------------------------------------

TEST(AggInputTyping, FamilyFormAndTag) {
  std::mt19937_64 rng(17);
  std::map<std::string, Vector> vectors;
  // Eight rows are enough to make the samples that are skipped when there are none, such as the
  // dictionary and the packed cells, which the cases below look up by name.
  for (auto* samples : {&numeric_samples, &bool_samples, &text_samples}) {
    for (Sample& sample : samples(rng, 8)) vectors.emplace(sample.name, std::move(sample.vector));
  }
  const std::string text_inputs = std::string(UNREACHABLE) + "text-kernel inputs are text lanes";
  const std::string bool_inputs = std::string(UNREACHABLE) + "bool-kernel inputs are bool lanes";
  const std::string value_inputs = std::string(UNREACHABLE) + "value-kernel inputs are numeric lanes";
  struct Case {
    const char* vector;
    uint8_t kind;
    // Either the form that the vector must be typed as or the full message of the stop.
    std::variant<InputForm, std::string> expected;
  };
  // The kernel number alone can change the outcome for one vector: Int gives its validity to
  // kernel 0, its lanes to kernel 1, and a stop to kernel 12. A null constant is accepted by
  // kernels of another number type, since it carries no value that would need the right type.
  const std::vector<Case> cases = {
      {"Int", 0, InputForm::Validity},
      {"Seq", 0, InputForm::Validity},
      {"Views", 0, InputForm::Validity},
      {"StrDict", 0, InputForm::Validity},
      {"Dict", 1, InputForm::IntDict},
      {"IntConst", 0, InputForm::CountConst},
      {"null StrConst", 0, InputForm::CountConst},
      {"Int", 1, InputForm::IntLanes},
      {"For16", 6, InputForm::IntFor},
      {"Seq", 10, InputForm::IntSeq},
      {"Delta8", 3, InputForm::IntDelta},
      {"Runs", 4, InputForm::IntRuns},
      {"Float", 7, InputForm::FloatLanes},
      {"IntConst", 5, InputForm::IntConst},
      {"FloatConst", 2, InputForm::FloatConst},
      {"null IntConst", 2, InputForm::IntConst},
      {"null FloatConst", 1, InputForm::FloatConst},
      {"null BoolConst", 1, InputForm::IntConst},
      {"Bool", 1, value_inputs},
      {"Views", 3, value_inputs},
      {"Sym8 words", 6, value_inputs},
      {"BoolConst", 1, std::string(UNREACHABLE) + "no vectorized kernel takes a bool value input"},
      {"StrConst", 11, std::string(UNREACHABLE) + "text values take the text-kernel arm"},
      {"Bool", 12, InputForm::BoolLanes},
      {"BoolBits", 12, InputForm::BoolBits},
      {"BoolConst", 12, InputForm::BoolConst},
      {"null BoolConst", 12, InputForm::BoolConst},
      {"Int", 12, bool_inputs},
      {"IntConst", 12, bool_inputs},
      {"Views", 9, InputForm::StrLanes},
      {"Sym8 words", 13, InputForm::Sym8Lanes},
      {"Sym8For cell", 9, InputForm::Sym8Lanes},
      {"StrDict", 13, InputForm::StrDict},
      {"StrConst", 9, InputForm::StrConst},
      {"null StrConst", 13, InputForm::StrConst},
      {"Float", 9, text_inputs},
      {"IntConst", 13, std::string(UNREACHABLE) + "a text constant contains text"},
  };
  for (const Case& c : cases) {
    // at() throws for a name without a sample, so a misspelt case fails instead of passing
    // unnoticed.
    const Vector& vector = vectors.at(c.vector);
    if (const auto* form = std::get_if<InputForm>(&c.expected)) {
      EXPECT_EQ(agg_input(vector, c.kind).form(), *form) << c.vector << " for kernel " << int(c.kind);
    } else {
      EXPECT_EQ(stop_message([&] { agg_input(vector, c.kind); }), std::get<std::string>(c.expected))
          << c.vector << " for kernel " << int(c.kind);
    }
  }
  // Null constants arrive not present; a text dictionary that is not views stops.
  EXPECT_EQ(agg_input(vectors.at("null FloatConst"), 3).get_if<AggInput::FloatConst>()->valid, 0);
  // A bool constant has no separate valid flag: 0 and 1 are the two values and 2 stands for null.
  EXPECT_EQ(agg_input(vectors.at("null BoolConst"), 12).get_if<AggInput::BoolConst>()->value, 2);
  EXPECT_EQ(agg_input(vectors.at("null StrConst"), 0).get_if<AggInput::CountConst>()->valid, 0);
  // The dictionary's entries are integers although the vector calls itself text, so the typing has
  // to check the entries and not just the kind.
  const Vector odd = vector_of(DictStrLanes{{}, {}, VectorRef(int_vector_of({1})), {0}}, Kind::Str);
  EXPECT_EQ(stop_message([&] { agg_input(odd, 9); }),
            std::string(UNREACHABLE) + "dictionaries hold text values in v9 scope");
}

}  // namespace
}  // namespace tarvik
