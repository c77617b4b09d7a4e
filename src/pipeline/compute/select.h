// Conditional selection on in-flight vectors: the if_else op of the vector program runner (which
// if_else, when/then/otherwise chains and coalesce compile into). Lane i is `then`'s lane where the
// condition is true, `otherwise`'s where it is false, and null where the condition is null; the
// branch not chosen never makes a lane null. Numbers and booleans run typed loops, one per pair of
// branch shapes, when the condition is a byte list, and a lane-by-lane path otherwise; text keeps
// 8-byte words or dictionary codes where both branches allow it and is rebuilt as views otherwise.
// Whatever no path here takes goes to the whole-column pick.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "pipeline/compute/lanes.h"
#include "pipeline/vector.h"

namespace tarvik {

// The op over n lanes, or none to send it to the whole-column fallback (a condition that is not
// Bool, branches of different kinds, a lane form or constant that no path reads).
std::optional<Vector> if_else_vectors(const Vector& cond, const Vector& then, const Vector& otherwise, uint64_t n);

// --- Reading conditions and branches ---------------------------------------------------------------

// A borrowed view of Bool lanes, the condition's or a Bool branch's: a byte list, a shared BoolBits
// cell, or one constant (0, 1, or NULL_CONSTANT).
struct BoolLaneView {
  enum Form : uint8_t { Bytes = 0, Bits = 1, Constant = 2 };
  static constexpr uint8_t NULL_CONSTANT = 2;
  Form form = Constant;
  uint8_t constant = 0;
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  const Cell* cell = nullptr;
};

// Bools, BoolBits and Bool or null constants; none for every other form.
std::optional<BoolLaneView> bool_lanes_of(const Vector& vector);
// Bit 0 of lane i (a null constant reads 0). A byte list shorter than i stops.
uint8_t bool_lanes_at(const BoolLaneView& view, uint64_t i);
// Whether lane i is valid at the vector's own level: false throughout for a null constant, true
// without a validity list, else its byte (a list shorter than i stops).
bool lane_valid_at(const Vector& vector, uint64_t i);

// The condition of one op: lane i is false (0), true (1) or null (NULL_LANE).
struct SelectCondition {
  static constexpr uint8_t NULL_LANE = 2;
  const Vector& vector;
  BoolLaneView view;

  uint8_t at(uint64_t i) const {
    if (view.form == BoolLaneView::Constant && view.constant == BoolLaneView::NULL_CONSTANT) return NULL_LANE;
    if (vector.validity) {
      if (i >= vector.validity->size()) stop_index_out_of_bounds(i, vector.validity->size());
      if ((*vector.validity)[i] != 1) return NULL_LANE;
    }
    return bool_lanes_at(view, i);
  }
};

// Drops a validity list whose every byte is valid.
std::optional<BlockVector<uint8_t>> drop_if_all_valid(BlockVector<uint8_t> validity);

// --- Typed paths (the condition a byte list of 0/1) --------------------------------------------------

// How a branch's lanes are valid: all of them, none (a null constant), or by its list.
struct BranchValidity {
  enum Class : uint8_t { AllValid = 0, List = 1, AllNull = 2 };
  Class kind = AllValid;
  std::span<const uint8_t> bytes;
};
BranchValidity branch_validity(const Vector& vector);

// The result's validity: the chosen branch's, and null where the condition's list marks a null
// lane; no list when every lane ends valid. Lists shorter than n stop.
std::optional<BlockVector<uint8_t>> select_validity(std::span<const uint8_t> cond,
                                                    const std::optional<BlockVector<uint8_t>>& cond_validity,
                                                    const BranchValidity& then, const BranchValidity& otherwise,
                                                    uint64_t n);

// The n selected Bool bytes, or none (a condition or branch list shorter than n, a BoolBits or a
// null constant branch).
std::optional<BlockVector<uint8_t>> select_bool_lanes(std::span<const uint8_t> cond, const BoolLaneView& then,
                                                      const BoolLaneView& otherwise, uint64_t n);
// The n selected lanes through the typed kernel of the two branches' kernel forms, or none (a form
// without a kernel: Seq, Delta, Rle, dictionaries, a null constant; a list shorter than n). The
// integer family never converts; the float family rounds integer lanes to the nearest double.
std::optional<BlockVector<int64_t>> select_int_lanes(std::span<const uint8_t> cond, const LaneReader& then,
                                                     const LaneReader& otherwise, uint64_t n);
std::optional<BlockVector<double>> select_float_lanes(std::span<const uint8_t> cond, const LaneReader& then,
                                                      const LaneReader& otherwise, uint64_t n);

// The lane-by-lane path of Bool, integer-like and Float results, for any condition form: none when
// a branch has no reader of the result's kind. The typed paths give the same lanes.
std::optional<Vector> select_by_lane(const Vector& cond, const Vector& then, const Vector& otherwise, uint64_t n);

// --- Text ------------------------------------------------------------------------------------------

// The Str branch of the op: both branches of kind Str.
std::optional<Vector> if_else_text_vectors(const SelectCondition& cond, const Vector& then, const Vector& otherwise,
                                           uint64_t n);

}  // namespace tarvik
