// Copying columns into column builders: append_column_to_builder puts every row of a column, of any
// encoding and block layout, into a builder of its kind, which cuts the standard blocks (every one
// but the last of BLOCK_LANES lanes). The map stage rebuilds irregularly cut columns with it and
// the native sink copies the batches it cannot keep whole. Beside it sit the two Sym8For lane walks
// of the native sink: into a Str builder, and into a column's global dictionary.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "alloc.h"
#include "builder.h"
#include "io/native_dict.h"
#include "strleaf.h"

namespace tarvik {

// Appends every row of `column` (a leaf cell, a vector-level Constant or Sequence, or a Directory)
// in row order; a null row becomes a null lane with 0 stored under it. Int, Float and Bool columns
// are flattened first; a Str column is visited leaf by leaf and each lane copied straight into the
// builder. A column of another kind than the builder's, or a leaf whose bytes contradict its
// layout, stops.
void append_column_to_builder(ColumnBuilder& builder, const Cell* column);

// --- Sym8For string lanes ------------------------------------------------------------------------
//
// The hand-over of one Sym8For leaf to either walk is its Sym8VisitStep: the lane counter (0 at the
// leaf's first lane, advanced for null lanes too), the base, and the env with the leaf's has-nulls
// flag, its mask (or all ones) and the target, which stays the same for every leaf of a column.

// Widths 1 to 64; `packed` holds ceil(count * width / 8) bytes.
void unpack_sym8for_into_str_builder(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                     Sym8VisitStep<StrBuilderTarget>& step);
template <>
inline constexpr auto sym8for_walker<StrBuilderTarget> = &unpack_sym8for_into_str_builder;

// Every valid lane interned into the column's dictionary (up to SINK_DICT_LIMIT values, then the
// overflow flag); null lanes are skipped.
using InternSinkTarget = InternTarget<&intern_str_sink>;
void unpack_sym8for_intern_sink(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                Sym8VisitStep<InternSinkTarget>& step);
template <>
inline constexpr auto sym8for_walker<InternSinkTarget> = &unpack_sym8for_intern_sink;

// The native sink's dictionary pass over one Str column: every valid row interned, in row order.
void intern_str_column_sink(DictBuilder& dictionary, const Cell* column);

}  // namespace tarvik
