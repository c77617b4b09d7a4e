// Null filling on in-flight vectors: the fill_null op of the vector program runner gives every null
// lane one literal of the operand's kind and keeps the operand's compact form where it can (a
// constant, runs, frame-of-reference lanes, integer dictionaries, 8-byte text words; a text fill is
// looked up in a text dictionary, or added to a local one, instead of expanding it). It also holds
// the builders of text results that conditional selection shares: text spans over one byte arena
// turned into views, and a dictionary grown by one entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "exec/prog.h"
#include "pipeline/vector.h"

namespace tarvik {

// The fill_null op over n lanes: a vector of x's kind with no null lane, or none to send the op to
// the whole-column fallback (a fill of another kind, a lane form without a vector path here, a text
// dictionary whose rows name a null entry, a text fill a dictionary cannot take).
std::optional<Vector> fill_null_vector(const Vector& x, const LitValue& fill, uint64_t n);

// --- Text results ---------------------------------------------------------------------------------

// One lane of a rebuilt text result: its bytes [start, end) of the arena, or a null lane.
struct TextSpan {
  enum Tag : uint64_t { Null = 0, Present = 1 };
  uint64_t tag = Null;
  uint64_t start = 0;
  uint64_t end = 0;
};

// A shared block holding a copy of the bytes, for views to point into and a keep entry to hold.
SharedArena make_shared_text(std::string_view text);

// A Views vector of one lane per span: short texts inline, longer ones pointing into the arena,
// which the result keeps alive as a shared block; a null span gives a null lane with an empty
// view. A span outside the arena stops. The vector has no validity list.
Vector build_views_vector(BlockVector<uint8_t> arena, const BlockVector<TextSpan>& spans);

// A new dictionary: the entries of `dictionary` followed by `text` (whose code is the old entry
// count). None when the dictionary is not a Views vector or holds a null entry.
std::optional<VectorRef> extend_dict_with_value(const VectorRef& dictionary, std::string_view text);

}  // namespace tarvik
