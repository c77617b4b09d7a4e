// Test fixtures: one operand in every numeric lane form (Int, For of 8, 16 and 32 bits with bases
// near the ends of the range, Seq, Delta, DictInt, Rle, constants, a null constant, Float lanes with
// 0.0, -0.0, NaN and infinity), each with the value of every lane known independently of the
// readers, for the differential tests of the vector kernels.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "pipeline/vector.h"
#include "vector_fixtures.h"

namespace tarvik::testing {

// The lanes of every operand.
inline constexpr uint64_t FORM_LANES = 37;

// One operand: its vector and the value (or null) of each lane, known independently of the readers.
struct Operand {
  std::string name;
  Vector vector;
  // Exactly one of the two lists is filled, with FORM_LANES entries, and the other stays empty.
  // as_float picks the list by that emptiness, so an all-null operand still needs a full list of
  // nullopt.
  std::vector<std::optional<double>> floats;   // Float operands
  std::vector<std::optional<int64_t>> values;  // integer operands
};

// One byte per lane, 1 for valid and 0 for null; about one lane in five comes out null.
inline BlockVector<uint8_t> random_validity(std::mt19937_64& rng) {
  BlockVector<uint8_t> validity(FORM_LANES);
  for (auto& byte : validity) byte = rng() % 5 != 0;
  return validity;
}

// Pairs each value with its validity byte. An absent validity means that no lane is null; a
// present one must cover every index of values.
template <class T>
inline std::vector<std::optional<T>> masked(const std::vector<T>& values,
                                            const std::optional<BlockVector<uint8_t>>& validity) {
  std::vector<std::optional<T>> out;
  for (uint64_t i = 0; i < values.size(); ++i) {
    if (!validity || (*validity)[i]) out.push_back(values[i]);
    else out.push_back(std::nullopt);
  }
  return out;
}

// Draws offsets over the full width of Offset and computes the expected values by plain addition,
// without going through a lane reader.
template <class Offset>
inline Operand for_operand(std::string name, int64_t base, std::mt19937_64& rng) {
  BlockVector<Offset> offsets(FORM_LANES);
  std::vector<int64_t> values(FORM_LANES);
  for (uint64_t i = 0; i < FORM_LANES; ++i) {
    offsets[i] = static_cast<Offset>(rng());
    // The sum is taken unsigned so that it wraps instead of overflowing. With base max - 40000, a
    // u16 offset of 40001 gives the int64 minimum.
    values[i] = static_cast<int64_t>(static_cast<uint64_t>(base) + offsets[i]);
  }
  Vector vector = vector_of(ForLanes{base, NarrowLanes{std::move(offsets)}}, Kind::Int, random_validity(rng));
  // The vector is copied, not moved: braced initialisers run left to right, so a move would empty
  // the validity before masked reads it.
  return {std::move(name), vector, {}, masked(values, vector.validity)};
}

// Builds the lanes by loading a stored cell rather than by hand, without nulls. The form check
// keeps a test from silently covering another lane form; it is non-fatal, so the operand is
// returned even on a mismatch.
inline Operand from_cell(std::string name, Fixture fixture, const std::vector<int64_t>& values, LaneForm expected) {
  Rows<int64_t> rows(values.begin(), values.end());
  const CellRef cell = int_fixture(fixture, rows, {});
  Vector vector = std::move(leaf_into_vector(cell.get()).value());
  EXPECT_EQ(vector.form(), expected) << name;
  return {std::move(name), std::move(vector), {}, masked(values, std::nullopt)};
}

// All operands draw from the one generator in turn, so adding or reordering draws changes the
// later operands for the same seed.
inline std::vector<Operand> int_operands(std::mt19937_64& rng) {
  std::vector<Operand> operands;
  std::vector<int64_t> plain(FORM_LANES);
  for (uint64_t i = 0; i < FORM_LANES; ++i) plain[i] = static_cast<int64_t>(rng() % 2001) - 1000;
  plain[0] = std::numeric_limits<int64_t>::max();
  plain[1] = std::numeric_limits<int64_t>::min();
  plain[2] = -1;
  plain[3] = 0;
  // 2^53 + 1 is the first positive integer a double cannot hold; as_float rounds it to 2^53.
  plain[4] = (int64_t{1} << 53) + 1;
  Vector plain_vector = int_lanes(plain);
  // The mask also covers the edge values above, so some of them may be null for a given seed.
  plain_vector.validity = random_validity(rng);
  operands.push_back({"Int", plain_vector, {}, masked(plain, plain_vector.validity)});
  operands.push_back(for_operand<uint8_t>("For u8", -100, rng));
  operands.push_back(for_operand<uint16_t>("For u16", std::numeric_limits<int64_t>::max() - 40000, rng));
  operands.push_back(for_operand<uint32_t>("For u32", std::numeric_limits<int64_t>::min() + 5, rng));
  std::vector<int64_t> seq(FORM_LANES);
  for (uint64_t i = 0; i < FORM_LANES; ++i) seq[i] = -3 + 2 * static_cast<int64_t>(i);
  operands.push_back({"Seq", vector_of(SeqLanes{-3, 2, FORM_LANES}, Kind::Int), {}, masked(seq, std::nullopt)});
  std::vector<int64_t> climbing(FORM_LANES);
  // Steps of 1, 3, 5 and so on, from -50 up to 1246, so no constant step describes the lanes.
  for (uint64_t i = 0; i < FORM_LANES; ++i) climbing[i] = static_cast<int64_t>(i * i) - 50;
  operands.push_back(from_cell("Delta", testing::Fixture::Delta, climbing, LaneForm::Delta));
  std::vector<int64_t> coded(FORM_LANES);
  // Only five distinct values, -2 to 2, repeat across the lanes.
  for (uint64_t i = 0; i < FORM_LANES; ++i) coded[i] = static_cast<int64_t>(i % 5) - 2;
  operands.push_back(from_cell("DictInt", testing::Fixture::Dict, coded, LaneForm::DictInt));
  std::vector<int64_t> runs(FORM_LANES);
  for (uint64_t i = 0; i < FORM_LANES; ++i) runs[i] = i < 10 ? 3 : i < 30 ? -1 : 0;
  // The second list holds exclusive run ends, not lengths: 3 fills lanes 0 to 9, -1 lanes 10 to 29
  // and 0 lanes 30 to 36. The last end must equal the lane count.
  Vector rle = vector_of(RleLanes{BlockVector<int64_t>{3, -1, 0}, BlockVector<uint32_t>{10, 30, FORM_LANES}, FORM_LANES}, Kind::Int,
                         random_validity(rng));
  operands.push_back({"Rle", rle, {}, masked(runs, rle.validity)});
  operands.push_back({"Const", int_const(-7, FORM_LANES), {}, std::vector<std::optional<int64_t>>(FORM_LANES, -7)});
  operands.push_back({"null Const", null_const_vector(Kind::Int, FORM_LANES), {}, std::vector<std::optional<int64_t>>(FORM_LANES)});
  return operands;
}

inline std::vector<Operand> float_operands(std::mt19937_64& rng) {
  std::vector<double> values(FORM_LANES);
  std::uniform_real_distribution<double> spread(-1e3, 1e3);
  for (auto& value : values) value = spread(rng);
  values[0] = 0.0;
  values[1] = -0.0;
  values[2] = NAN;
  values[3] = std::numeric_limits<double>::infinity();
  Vector vector = float_lanes(values);
  vector.validity = random_validity(rng);
  std::vector<Operand> operands;
  operands.push_back({"Float", vector, masked(values, vector.validity), {}});
  operands.push_back({"Float Const", float_const(2.5, FORM_LANES), std::vector<std::optional<double>>(FORM_LANES, 2.5), {}});
  operands.push_back({"null Float Const", null_const_vector(Kind::Float, FORM_LANES), std::vector<std::optional<double>>(FORM_LANES), {}});
  return operands;
}

// Gives the expected lane as a double, or nullopt for null, for either kind of operand. Integers
// beyond 2^53 may round, and i must be below FORM_LANES, as nothing checks it.
inline std::optional<double> as_float(const Operand& operand, uint64_t i) {
  if (!operand.values.empty()) {
    if (!operand.values[i]) return std::nullopt;
    return static_cast<double>(*operand.values[i]);
  }
  return operand.floats[i];
}

}  // namespace tarvik::testing
