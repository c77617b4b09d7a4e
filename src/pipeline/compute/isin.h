// Membership on in-flight vectors: the is_in op of the vector program runner probes its set's
// tables lane by lane on the operand's own form: packed integer lanes are decoded on the fly, runs
// are probed once per run, a block-local text dictionary once per entry, a constant once. An empty
// set answers false for every valid lane of any operand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "exec/prog.h"
#include "pipeline/vector.h"

namespace tarvik {

// The Bool vector of the is_in op over n lanes, or none to send the op to the whole-column
// fallback (Bool operands, a float or text constant, a set of another kind than the operand's).
std::optional<Vector> is_in_vector(const ValueSet& set, const Vector& x, uint64_t n);

// One byte per row of [first, end): 1 where the row is valid and its text is in the set.
BlockVector<uint8_t> test_isin_str_views(const StrViews& views, uint64_t first, uint64_t end, const ValueSet& set);
// The same for the rows the codes name, in code order.
BlockVector<uint8_t> test_isin_str_views_indexed(std::span<const uint32_t> codes, const StrViews& views,
                                                 const ValueSet& set);
// table[code] for each code; a code past the table stops. The text ops gather their per-entry
// answers and recode its new codes with the same routine.
template <class T>
BlockVector<T> gather_by_codes(std::span<const uint32_t> codes, std::span<const T> table) {
  BlockVector<T> out(codes.size());
  for (uint64_t i = 0; i < codes.size(); ++i) {
    if (codes[i] >= table.size()) stop_index_out_of_bounds(codes[i], table.size());
    out[i] = table[codes[i]];
  }
  return out;
}
inline BlockVector<uint8_t> gather_bytes_by_codes(std::span<const uint32_t> codes, std::span<const uint8_t> table) {
  return gather_by_codes(codes, table);
}

// How many set probes the vector kernels have made on the calling thread (for tests).
uint64_t thread_isin_probes() noexcept;

}  // namespace tarvik
