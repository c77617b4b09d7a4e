// Recode on in-flight vectors: the recode op of the vector program runner replaces each lane's
// value by its map's replacement (or the default, or leaves it) on the operand's own form. Text
// rows are rebuilt over one arena; a block-local text dictionary is recoded once per entry and
// stays dictionary-coded; integer-to-text recoding gives a dictionary of the distinct outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "exec/prog.h"
#include "pipeline/vector.h"

namespace tarvik {

// The recoded vector over n lanes, or none to send the op to the whole-column fallback (a lane
// form or kind the map does not serve, a dictionary with a null entry a row needs).
std::optional<Vector> recode_on_vector(const Vector& x, const RecodeMap& map, uint64_t n);

// table[code] for each code; a code past the table stops.
BlockVector<uint32_t> remap_codes(std::span<const uint32_t> codes, std::span<const uint32_t> table);

}  // namespace tarvik
