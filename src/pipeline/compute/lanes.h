// Lane readers and the small routines the vector kernels share: a LaneReader reads one numeric
// operand lane by lane whatever its lane form, merge_validity gives the validity of a two-operand
// result, text_lane_at reads one text lane, and the clone routines copy validity, narrow lanes and
// runs so a result can keep its operand's compact form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "pipeline/vector.h"

namespace tarvik {

// A borrowed reader over the lanes of one numeric operand; it copies nothing and lives no longer
// than the vector it was made from.
struct LaneReader {
  struct Ints {
    const int64_t* values;
    uint64_t length;
  };
  struct IntConst {
    bool valid;
    int64_t value;
  };
  struct Seq {
    int64_t start;
    int64_t step;
  };
  struct ForInts {
    int64_t base;
    const NarrowLanes* offsets;
  };
  struct DeltaInts {
    const DeltaLanes* delta;
  };
  struct RleInts {
    const RleLanes* rle;
  };
  struct IntDict {
    const DictIntLanes* dict;
  };
  struct Floats {
    const double* values;
    uint64_t length;
  };
  struct FloatConst {
    bool valid;
    double value;
  };
  std::variant<Ints, IntConst, Seq, ForInts, DeltaInts, RleInts, IntDict, Floats, FloatConst> reader;

  // The integer readers are the first seven variants.
  bool is_int() const noexcept { return reader.index() < 7; }
};

// The reader of a numeric vector (integer forms, Float, a numeric or null Const), or none.
std::optional<LaneReader> lane_reader(const Vector& vector);
// The value of lane i of an integer reader; an invalid IntConst reads 0.
int64_t int_lane_at(const LaneReader& reader, uint64_t i);
// The value of lane i of any reader, integers converted to the nearest double.
double float_lane_at(const LaneReader& reader, uint64_t i);

// The validity of a result computed lane by lane from a and b over n lanes (absent: all valid).
std::optional<BlockVector<uint8_t>> merge_validity(const Vector& a, const Vector& b, uint64_t n);

// Lane i of a Str vector, or none when it is null; `buffer` holds the bytes of an 8-byte word.
std::optional<std::string_view> text_lane_at(const Vector& vector, uint64_t i, char (&buffer)[8]);

BlockVector<uint8_t> clone_bytes(std::span<const uint8_t> bytes);
NarrowLanes clone_narrow_lanes(const NarrowLanes& lanes);
RleLanes clone_rle_runs(const RleLanes& rle);

}  // namespace tarvik
