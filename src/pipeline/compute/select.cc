/*
 * Picks between two branch vectors under a boolean condition. if_else_vectors checks the kinds,
 * hands text to the text path, and for a byte-list condition tries select_typed, whose loops blend
 * values without looking at validity and derive the validity in a second pass. When the typed path
 * declines, or the condition is bits or a constant, select_by_lane reads value and validity
 * together through per-lane readers. An empty optional means the op was declined, not that the
 * result is null. BoolLaneView and BranchValidity borrow from the input vectors, so those have to
 * stay alive and unchanged while a view is in use.
 */
#include "pipeline/compute/select.h"

#include <algorithm>

namespace tarvik {

// --- Reading conditions and branches ---------------------------------------------------------------

std::optional<BoolLaneView> bool_lanes_of(const Vector& vector) {
  BoolLaneView view;
  if (const auto* form = vector.get_if<BoolLanes>()) {
    view.form = BoolLaneView::Bytes;
    view.bytes = form->values.data();
    view.length = form->values.size();
    return view;
  }
  if (const auto* form = vector.get_if<BoolBitsLanes>()) {
    view.form = BoolLaneView::Bits;
    view.cell = form->cell.get();
    // The length counts lanes, not payload bytes, so a lane index can be compared with it
    // directly.
    view.length = form->cell->lanes;
    return view;
  }
  // The view's form starts out as Constant, so this case fills in the constant alone and leaves
  // the pointers null.
  if (const auto* form = vector.get_if<ConstLanes>()) {
    if (form->value.is_none()) {
      view.constant = BoolLaneView::NULL_CONSTANT;
      return view;
    }
    if (form->value.tag != ConstValue::Tag::Bool) return std::nullopt;
    // Masking to 0 or 1 keeps a true constant from being mistaken for NULL_CONSTANT, which is 2.
    view.constant = form->value.boolean & 1;
    return view;
  }
  return std::nullopt;
}

// Reads the raw value and ignores validity, so a null lane yields whatever its byte or bit holds;
// callers test validity first.
uint8_t bool_lanes_at(const BoolLaneView& view, uint64_t i) {
  switch (view.form) {
    case BoolLaneView::Bytes:
      if (i >= view.length) stop_index_out_of_bounds(i, view.length);
      return view.bytes[i] & 1;
    case BoolLaneView::Bits:
      if (i >= view.length) stop_index_out_of_bounds(i, view.length);
      // Bits are packed lowest first: lane 10 is bit 2 of payload byte 1.
      return (view.cell->payload[i / 8] >> (i % 8)) & 1;
    case BoolLaneView::Constant: return view.constant & 1;
  }
  stop_unreachable("bool lane views are bytes, bits or a constant");
}

bool lane_valid_at(const Vector& vector, uint64_t i) {
  // A null constant is null even without a validity list, so it is tested before a missing list is
  // taken to mean all valid.
  if (const auto* form = vector.get_if<ConstLanes>(); form != nullptr && form->value.is_none()) return false;
  if (!vector.validity) return true;
  if (i >= vector.validity->size()) stop_index_out_of_bounds(i, vector.validity->size());
  return (*vector.validity)[i] != 0;
}

std::optional<BlockVector<uint8_t>> drop_if_all_valid(BlockVector<uint8_t> validity) {
  // An empty list has no zero byte either, so an op over no lanes also ends without a list.
  if (std::find(validity.begin(), validity.end(), uint8_t{0}) == validity.end()) return std::nullopt;
  return validity;
}

// --- Typed paths -----------------------------------------------------------------------------------

BranchValidity branch_validity(const Vector& vector) {
  if (const auto* form = vector.get_if<ConstLanes>(); form != nullptr && form->value.is_none()) {
    return {BranchValidity::AllNull, {}};
  }
  if (!vector.validity) return {BranchValidity::AllValid, {}};
  return {BranchValidity::List, std::span<const uint8_t>(*vector.validity)};
}

namespace {

// A branch's validity byte of lane i as 0/1, one reader per class so the blend has no branch.
template <class Blend>
void with_validity_reader(const BranchValidity& validity, Blend&& blend) {
  // The callback is a generic lambda, so each reader type gets its own instantiation. Nesting two
  // calls, as select_validity does, gives up to nine loops with the class test outside them.
  switch (validity.kind) {
    case BranchValidity::AllValid: return blend([](uint64_t) -> uint8_t { return 1; });
    case BranchValidity::AllNull: return blend([](uint64_t) -> uint8_t { return 0; });
    case BranchValidity::List: {
      const uint8_t* bytes = validity.bytes.data();
      // Any non-zero byte becomes 1, so a stored 255 does not leak into the blended list of 0/1
      // bytes.
      return blend([bytes](uint64_t i) -> uint8_t { return bytes[i] != 0 ? 1 : 0; });
    }
  }
}

void check_length(uint64_t length, uint64_t n) {
  // With n at 0 the test cannot hold, so n - 1 is not evaluated and cannot wrap.
  if (length < n) stop_index_out_of_bounds(n - 1, length);
}

}  // namespace

std::optional<BlockVector<uint8_t>> select_validity(std::span<const uint8_t> cond,
                                                    const std::optional<BlockVector<uint8_t>>& cond_validity,
                                                    const BranchValidity& then, const BranchValidity& otherwise,
                                                    uint64_t n) {
  // With both branches fully valid the choice cannot matter, so the condition's own nulls decide
  // and its value bytes are not read.
  if (then.kind == BranchValidity::AllValid && otherwise.kind == BranchValidity::AllValid) {
    if (!cond_validity) return std::nullopt;
    check_length(cond_validity->size(), n);
    return drop_if_all_valid(BlockVector<uint8_t>(cond_validity->begin(), cond_validity->begin() + n));
  }
  check_length(cond.size(), n);
  if (then.kind == BranchValidity::List) check_length(then.bytes.size(), n);
  if (otherwise.kind == BranchValidity::List) check_length(otherwise.bytes.size(), n);
  BlockVector<uint8_t> out(n);
  uint8_t* bytes = out.data();
  const uint8_t* condition = cond.data();
  // c ? T : E covers every pair of classes: c OR E, (1 - c) OR T, T AND c, 1 - c, ... as byte blends.
  with_validity_reader(then, [&](auto then_at) {
    with_validity_reader(otherwise, [&](auto otherwise_at) {
      for (uint64_t i = 0; i < n; ++i) {
        // A true lane gives 0 - 1 = 0xFF and a false lane 0x00. With a true condition, a null then
        // lane and a valid otherwise lane, the next line computes (0 & 0xFF) | (1 & 0x00) = 0, so
        // the lane is null and the branch not chosen plays no part.
        const uint8_t mask = static_cast<uint8_t>(0 - (condition[i] != 0 ? 1 : 0));
        bytes[i] = static_cast<uint8_t>((then_at(i) & mask) | (otherwise_at(i) & ~mask));
      }
    });
  });
  if (cond_validity) {
    check_length(cond_validity->size(), n);
    // A null condition overrides the branches, so its lane is cleared after the blend whatever the
    // chosen branch's validity was.
    for (uint64_t i = 0; i < n; ++i) bytes[i] &= (*cond_validity)[i] == 1 ? 1 : 0;
  }
  return drop_if_all_valid(std::move(out));
}

std::optional<BlockVector<uint8_t>> select_bool_lanes(std::span<const uint8_t> cond, const BoolLaneView& then,
                                                      const BoolLaneView& otherwise, uint64_t n) {
  // A branch is usable when the loops can read it as bytes or broadcast it. Bit cells and the null
  // constant decline, and so does a short list, which lets the caller try another path instead of
  // stopping.
  const auto usable = [n](const BoolLaneView& view) {
    if (view.form == BoolLaneView::Bits) return false;
    if (view.form == BoolLaneView::Constant) return view.constant != BoolLaneView::NULL_CONSTANT;
    return view.length >= n;
  };
  if (cond.size() < n || !usable(then) || !usable(otherwise)) return std::nullopt;
  BlockVector<uint8_t> out(n);
  uint8_t* bytes = out.data();
  const uint8_t* condition = cond.data();
  // One blend per pair of shapes, each a straight byte loop: a constant side is broadcast.
  const auto blend = [&](auto then_at, auto otherwise_at) {
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t mask = static_cast<uint8_t>(0 - (condition[i] & 1));
      // Constants are broadcast as 0xFF, so the last mask brings the byte back to 0/1: a true
      // condition with a then constant of 1 gives 0xFF & 1 = 1.
      bytes[i] = static_cast<uint8_t>((then_at(i) & mask) | (otherwise_at(i) & ~mask)) & 1;
    }
  };
  const auto list = [](const BoolLaneView& view) { return [bytes = view.bytes](uint64_t i) { return bytes[i]; }; };
  const auto constant = [](const BoolLaneView& view) {
    // The negation needs a constant of 0 or 1, which usable guarantees; NULL_CONSTANT would become
    // 0xFE and read as false.
    return [value = static_cast<uint8_t>(0 - view.constant)](uint64_t) { return value; };
  };
  const bool then_list = then.form == BoolLaneView::Bytes;
  const bool otherwise_list = otherwise.form == BoolLaneView::Bytes;
  if (then_list && otherwise_list) {
    blend(list(then), list(otherwise));
  } else if (then_list) {
    blend(list(then), constant(otherwise));
  } else if (otherwise_list) {
    blend(constant(then), list(otherwise));
  } else {
    for (uint64_t i = 0; i < n; ++i) bytes[i] = condition[i] != 0 ? then.constant : otherwise.constant;
  }
  return out;
}

// --- The lane-by-lane path -------------------------------------------------------------------------

namespace {

// Lane i of the result: the null rule, then the chosen branch's value and validity. Null lanes
// hold 0.
template <class Out, class ReadThen, class ReadOtherwise>
std::pair<BlockVector<Out>, std::optional<BlockVector<uint8_t>>> select_lanes_by_lane(
    const SelectCondition& condition, const Vector& then, const Vector& otherwise, ReadThen read_then,
    ReadOtherwise read_otherwise, uint64_t n) {
  // The loop skips null lanes without writing to them, so it relies on both lists starting out as
  // zeros.
  BlockVector<Out> values(n);
  BlockVector<uint8_t> validity(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t c = condition.at(i);
    if (c == SelectCondition::NULL_LANE) continue;
    // Only the chosen branch is asked, and before its value is read, so a null in the other branch
    // has no effect and the readers are not called for null lanes.
    const bool valid = c == 1 ? lane_valid_at(then, i) : lane_valid_at(otherwise, i);
    if (!valid) continue;
    values[i] = c == 1 ? read_then(i) : read_otherwise(i);
    validity[i] = 1;
  }
  return {std::move(values), drop_if_all_valid(std::move(validity))};
}

template <class Out, class Lanes>
Vector select_result(std::pair<BlockVector<Out>, std::optional<BlockVector<uint8_t>>> lanes, Kind kind) {
  return Vector{Lanes{std::move(lanes.first)}, std::move(lanes.second), kind};
}

}  // namespace

std::optional<Vector> select_by_lane(const Vector& cond, const Vector& then, const Vector& otherwise, uint64_t n) {
  const std::optional<BoolLaneView> view = bool_lanes_of(cond);
  if (!view) return std::nullopt;
  const SelectCondition condition{cond, *view};
  // The result takes then's kind. if_else_vectors has checked that otherwise has the same kind;
  // this function does not check again.
  const Kind kind = then.kind;
  if (kind == Kind::Bool) {
    const std::optional<BoolLaneView> a = bool_lanes_of(then);
    const std::optional<BoolLaneView> b = bool_lanes_of(otherwise);
    if (!a || !b) return std::nullopt;
    return select_result<uint8_t, BoolLanes>(
        select_lanes_by_lane<uint8_t>(condition, then, otherwise, [&](uint64_t i) { return bool_lanes_at(*a, i); },
                                      [&](uint64_t i) { return bool_lanes_at(*b, i); }, n),
        kind);
  }
  const std::optional<LaneReader> a = lane_reader(then);
  const std::optional<LaneReader> b = lane_reader(otherwise);
  if (!a || !b) return std::nullopt;
  // Float does not require float readers, so it is settled before the integer test below, which
  // refuses any reader that is not integer.
  if (kind == Kind::Float) {
    return select_result<double, FloatLanes>(
        select_lanes_by_lane<double>(condition, then, otherwise, [&](uint64_t i) { return float_lane_at(*a, i); },
                                     [&](uint64_t i) { return float_lane_at(*b, i); }, n),
        kind);
  }
  if (!is_int_like(kind) || !a->is_int() || !b->is_int()) return std::nullopt;
  return select_result<int64_t, IntLanes>(
      select_lanes_by_lane<int64_t>(condition, then, otherwise, [&](uint64_t i) { return int_lane_at(*a, i); },
                                    [&](uint64_t i) { return int_lane_at(*b, i); }, n),
      kind);
}

// --- The op ----------------------------------------------------------------------------------------

namespace {

// The typed path of a byte-list condition, or none when it declines.
std::optional<Vector> select_typed(const Vector& cond, const BoolLaneView& view, const Vector& then,
                                   const Vector& otherwise, uint64_t n) {
  // The view must be of form Bytes, as if_else_vectors checks: for bits the pointer is null while
  // the length is not.
  const std::span<const uint8_t> bytes(view.bytes, view.length);
  const Kind kind = then.kind;
  // Validity is computed after the value loop has succeeded, so a declined path costs no validity
  // pass. The value loop ignores validity, so a null lane here can hold a leftover branch value
  // and has to be read together with the list.
  const auto validity = [&] {
    return select_validity(bytes, cond.validity, branch_validity(then), branch_validity(otherwise), n);
  };
  if (kind == Kind::Bool) {
    const std::optional<BoolLaneView> a = bool_lanes_of(then);
    const std::optional<BoolLaneView> b = bool_lanes_of(otherwise);
    if (!a || !b) return std::nullopt;
    std::optional<BlockVector<uint8_t>> values = select_bool_lanes(bytes, *a, *b, n);
    if (!values) return std::nullopt;
    return Vector{BoolLanes{std::move(*values)}, validity(), kind};
  }
  const std::optional<LaneReader> a = lane_reader(then);
  const std::optional<LaneReader> b = lane_reader(otherwise);
  if (!a || !b) return std::nullopt;
  if (kind == Kind::Float) {
    std::optional<BlockVector<double>> values = select_float_lanes(bytes, *a, *b, n);
    if (!values) return std::nullopt;
    return Vector{FloatLanes{std::move(*values)}, validity(), kind};
  }
  if (!a->is_int() || !b->is_int()) return std::nullopt;
  std::optional<BlockVector<int64_t>> values = select_int_lanes(bytes, *a, *b, n);
  if (!values) return std::nullopt;
  return Vector{IntLanes{std::move(*values)}, validity(), kind};
}

}  // namespace

std::optional<Vector> if_else_vectors(const Vector& cond, const Vector& then, const Vector& otherwise, uint64_t n) {
  if (cond.kind != Kind::Bool || then.kind != otherwise.kind) return std::nullopt;
  const std::optional<BoolLaneView> view = bool_lanes_of(cond);
  if (!view) return std::nullopt;
  const Kind kind = then.kind;
  // Text leaves before the numeric kinds are sorted out. The temporary condition refers to cond
  // and lives until the call returns.
  if (kind == Kind::Str) return if_else_text_vectors(SelectCondition{cond, *view}, then, otherwise, n);
  if (kind != Kind::Bool && kind != Kind::Float && !is_int_like(kind)) return std::nullopt;
  if (view->form == BoolLaneView::Bytes) {
    // A decline here is not final. A Bool branch that is a null constant has no byte loop, for
    // example, but select_by_lane reads it and gives nulls where it is chosen.
    if (std::optional<Vector> typed = select_typed(cond, *view, then, otherwise, n)) return typed;
  }
  return select_by_lane(cond, then, otherwise, n);
}

}  // namespace tarvik
