/*
 * Copies string and numeric columns into builders or a dictionary. The append path first checks
 * the column's kind against the builder, then hands over flattened values with their validity, or
 * for strings a target that receives the lanes as the column is visited. The dictionary pass uses
 * the same visit with an interning target. The two Sym8For functions are the out-of-line bodies
 * that the header's sym8for_walker specializations point to.
 */
#include "exec/sink.h"

#include <type_traits>
#include <variant>

#include "flatten.h"

namespace tarvik {

namespace {

constexpr std::string_view APPEND_COLUMN = "append_column_to_builder";

Kind column_kind(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

// The flattened rows into a lane builder: the values of valid rows, 0 under null ones.
template <class Builder, class Flat>
void extend_flat(Builder& builder, const Flat& flat) {
  builder.extend(flat.values.data(), flat.values.size(), std::span<const uint8_t>(flat.validity));
}

}  // namespace

void append_column_to_builder(ColumnBuilder& builder, const Cell* column) {
  const Kind kind = column_kind(column);
  std::visit(
      [&](auto& lanes) {
        using Builder = std::decay_t<decltype(lanes)>;
        // An integer builder is asked for its kind at run time, while the other builders each
        // accept one fixed kind. Every branch tests the kind before it reads lanes, so a mismatch
        // stops with nothing appended.
        if constexpr (std::is_same_v<Builder, IntBuilder>) {
          if (kind != lanes.kind()) stop_kind_mismatch(APPEND_COLUMN);
          extend_flat(lanes, flatten_vector_ints(column));
        } else if constexpr (std::is_same_v<Builder, FloatBuilder>) {
          if (kind != Kind::Float) stop_kind_mismatch(APPEND_COLUMN);
          extend_flat(lanes, flatten_vector_floats(column));
        } else if constexpr (std::is_same_v<Builder, BoolBuilder>) {
          if (kind != Kind::Bool) stop_kind_mismatch(APPEND_COLUMN);
          extend_flat(lanes, flatten_vector_bools(column));
        } else {
          if (kind != Kind::Str) stop_kind_mismatch(APPEND_COLUMN);
          // The target works on the caller's builder, so strings need no flattened copy in
          // between.
          StrBuilderTarget target{lanes};
          visit_str_column(column, target);
        }
      },
      builder);
}

void unpack_sym8for_into_str_builder(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                     Sym8VisitStep<StrBuilderTarget>& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

void unpack_sym8for_intern_sink(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                Sym8VisitStep<InternSinkTarget>& step) {
  unpack_sym8for_lanes(packed, width, count, step);
}

// The target refers to the caller's dictionary, so calls for several columns with one dictionary
// add to the same set of values.
void intern_str_column_sink(DictBuilder& dictionary, const Cell* column) {
  InternSinkTarget target{dictionary};
  visit_str_column(column, target);
}

}  // namespace tarvik
