// Filtering a column by a Bool mask: the rows whose mask lane is valid and true, in row order, as a
// new column cut into full blocks. The window operator filters its inputs with it, on the calling
// thread and from scoped threads. It works block by block on the encoded leaves: a block the mask
// keeps nothing of is never read, integer blocks are read at the narrow width of their frame of
// reference, and a Constant mask that decides every row is answered without reading the column.
#pragma once

#include <cstdint>
#include <span>

#include "alloc.h"
#include "builder.h"
#include "error.h"

namespace tarvik {

// The column's rows where the mask keeps them; a kept null row stays null. A mask that is not Bool,
// or a Table column, is Type (the mask's kind is tested first); unequal lane counts are Shape. A
// null-free Constant true mask returns the column itself; no kept row gives an empty Plain cell of
// the column's kind.
KernelResult<CellRef> filter_column(const Cell* column, const Cell* mask);

// The kept lanes of one integer block read at one offset width: lane i holds base + offsets[i]
// (wrapping), keep[i] (0 or 1) says whether the mask keeps it, and `validity`, read only when the
// block has nulls, holds the block's mask bits. Appends the kept lanes to the builder in order.
template <class Offset>
void filter_narrow_lanes(IntBuilder& builder, std::span<const Offset> offsets, int64_t base,
                         std::span<const uint8_t> keep, const uint8_t* validity, bool has_nulls);

extern template void filter_narrow_lanes<uint8_t>(IntBuilder&, std::span<const uint8_t>, int64_t,
                                                  std::span<const uint8_t>, const uint8_t*, bool);
extern template void filter_narrow_lanes<uint16_t>(IntBuilder&, std::span<const uint16_t>, int64_t,
                                                   std::span<const uint8_t>, const uint8_t*, bool);
extern template void filter_narrow_lanes<uint32_t>(IntBuilder&, std::span<const uint32_t>, int64_t,
                                                   std::span<const uint8_t>, const uint8_t*, bool);
extern template void filter_narrow_lanes<int64_t>(IntBuilder&, std::span<const int64_t>, int64_t,
                                                  std::span<const uint8_t>, const uint8_t*, bool);

}  // namespace tarvik
