/*
 * Turns a numeric vector into a small variant of borrowed pointers, from which lanes are read one
 * at a time or handed as a flat list or scalar to a typed loop. lane_reader picks the variant from
 * the vector's form; int_lane_at, float_lane_at and kernel_operand then work from that variant
 * alone. A reader carries no validity list, so a caller must take nulls from the vector itself or
 * from merge_validity. Text takes a separate path: text_lane_at combines the null test and the
 * read, while dict_str_validity works out nulls for a whole dictionary-coded block.
 */
#include "pipeline/compute/lanes.h"

#include <algorithm>

namespace tarvik {

// Pointers in the result lead into the vector's own lists, so it must stay alive and unchanged
// while the reader is used. Text and Bool constants, like the forms not listed, give none.
std::optional<LaneReader> lane_reader(const Vector& vector) {
  using R = LaneReader;
  switch (vector.form()) {
    case LaneForm::Int: {
      const auto& values = std::get<IntLanes>(vector.lanes).values;
      return R{R::Ints{values.data(), values.size()}};
    }
    case LaneForm::Float: {
      const auto& values = std::get<FloatLanes>(vector.lanes).values;
      return R{R::Floats{values.data(), values.size()}};
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      switch (value.tag) {
        case ConstValue::Tag::Int: return R{R::IntConst{true, value.integer}};
        case ConstValue::Tag::Float: return R{R::FloatConst{true, value.number}};
        case ConstValue::Tag::None:
          // A null constant has no number to tell its type, so the vector's kind chooses between
          // the float and the integer reader.
          if (vector.kind == Kind::Float) return R{R::FloatConst{false, 0.0}};
          if (is_int_like(vector.kind)) return R{R::IntConst{false, 0}};
          return std::nullopt;
        default: return std::nullopt;
      }
    }
    case LaneForm::Seq: {
      const auto& seq = std::get<SeqLanes>(vector.lanes);
      return R{R::Seq{seq.start, seq.step}};
    }
    case LaneForm::For: {
      const auto& form = std::get<ForLanes>(vector.lanes);
      return R{R::ForInts{form.base, &form.offsets}};
    }
    case LaneForm::Delta: return R{R::DeltaInts{&std::get<DeltaLanes>(vector.lanes)}};
    case LaneForm::Rle: return R{R::RleInts{&std::get<RleLanes>(vector.lanes)}};
    case LaneForm::DictInt: return R{R::IntDict{&std::get<DictIntLanes>(vector.lanes)}};
    default: return std::nullopt;
  }
}

int64_t int_lane_at(const LaneReader& reader, uint64_t i) {
  using R = LaneReader;
  // The case numbers are positions in LaneReader's variant. Reordering its alternatives without
  // renumbering here would make std::get throw.
  switch (reader.reader.index()) {
    case 0: {
      const auto& ints = std::get<R::Ints>(reader.reader);
      if (i >= ints.length) stop_index_out_of_bounds(i, ints.length);
      return ints.values[i];
    }
    case 1: {
      const auto& constant = std::get<R::IntConst>(reader.reader);
      return constant.valid ? constant.value : 0;
    }
    case 2: {
      const auto& seq = std::get<R::Seq>(reader.reader);
      // The reader keeps just start and step, so the third field is filled with 0 and i is not
      // checked against a lane count here.
      return int_lane(SeqLanes{seq.start, seq.step, 0}, i);
    }
    case 3: {
      const auto& form = std::get<R::ForInts>(reader.reader);
      const uint64_t length = narrow_lane_count(*form.offsets);
      if (i >= length) stop_index_out_of_bounds(i, length);
      // The sum is made in unsigned arithmetic, where wrap-around is defined; signed overflow
      // would not be. Base -5 with offset 7 wraps to 2.
      return static_cast<int64_t>(static_cast<uint64_t>(form.base) + narrow_lane_at(*form.offsets, i));
    }
    case 4: return delta_vector_value_at(*std::get<R::DeltaInts>(reader.reader).delta, i);
    case 5: return rle_vector_value_at(*std::get<R::RleInts>(reader.reader).rle, i);
    case 6: {
      const DictIntLanes& dict = *std::get<R::IntDict>(reader.reader).dict;
      if (i >= dict.cell->lanes) stop_index_out_of_bounds(i, dict.cell->lanes);
      return int_lane(dict, i);
    }
    default: stop_unreachable("integer lanes are read from integer readers");
  }
}

double float_lane_at(const LaneReader& reader, uint64_t i) {
  if (const auto* floats = std::get_if<LaneReader::Floats>(&reader.reader)) {
    if (i >= floats->length) stop_index_out_of_bounds(i, floats->length);
    return floats->values[i];
  }
  if (const auto* constant = std::get_if<LaneReader::FloatConst>(&reader.reader)) {
    return constant->valid ? constant->value : 0.0;
  }
  // Integers beyond 2^53 may lose their low bits: 9007199254740993 reads as 9007199254740992.
  return static_cast<double>(int_lane_at(reader, i));
}

std::optional<KernelOperand> kernel_operand(const LaneReader& reader) {
  using R = LaneReader;
  // The form starts as Scalar and the base as 0, so the constant branches need not set the form
  // and plain 64-bit lists need not set the base.
  KernelOperand operand;
  if (const auto* ints = std::get_if<R::Ints>(&reader.reader)) {
    operand.form = KernelForm::I64;
    operand.lanes = ints->values;
    operand.length = ints->length;
  } else if (const auto* floats = std::get_if<R::Floats>(&reader.reader)) {
    operand.form = KernelForm::F64;
    operand.lanes = floats->values;
    operand.length = floats->length;
  } else if (const auto* narrow = std::get_if<R::ForInts>(&reader.reader)) {
    std::visit(
        [&](const auto& offsets) {
          // U8, U16 and U32 are consecutive, so the tag is added to U8: tag 1 gives 2 + 1 = 3,
          // U16. The order of the narrow widths and of these enumerators must stay in step.
          operand.form = static_cast<KernelForm>(static_cast<uint8_t>(KernelForm::U8) + narrow->offsets->tag());
          operand.lanes = offsets.data();
          operand.length = offsets.size();
        },
        narrow->offsets->lanes);
    operand.base = narrow->base;
  } else if (const auto* constant = std::get_if<R::IntConst>(&reader.reader); constant != nullptr && constant->valid) {
    // Both fields are filled so that an integer loop and a float loop can each use the constant.
    operand.integer = constant->value;
    operand.number = static_cast<double>(constant->value);
  } else if (const auto* constant = std::get_if<R::FloatConst>(&reader.reader); constant != nullptr && constant->valid) {
    // The integer field stays 0 here, so float_scalar has to be tested before that field is used.
    operand.number = constant->value;
    operand.float_scalar = true;
  } else {
    return std::nullopt;
  }
  return operand;
}

// Reads the vectors' own validity lists and null constants; nulls recorded inside text views or
// dictionary entries are not seen here.
std::optional<BlockVector<uint8_t>> merge_validity(const Vector& a, const Vector& b, uint64_t n) {
  const auto null_const = [](const Vector& v) {
    const auto* form = v.get_if<ConstLanes>();
    return form != nullptr && form->value.is_none();
  };
  // A null constant has no list to merge, yet it makes every lane of the result null, so it is
  // tested before the lists.
  if (null_const(a) || null_const(b)) return BlockVector<uint8_t>(n, 0);
  if (!a.validity && !b.validity) return std::nullopt;
  if (!a.validity) return clone_bytes(*b.validity);
  if (!b.validity) return clone_bytes(*a.validity);
  // With lists of different lengths the result covers their common part, which keeps both reads in
  // range.
  const uint64_t length = std::min(a.validity->size(), b.validity->size());
  BlockVector<uint8_t> out(length);
  for (uint64_t i = 0; i < length; ++i) out[i] = (*a.validity)[i] & (*b.validity)[i];
  return out;
}

// The text may point into the buffer, so the buffer must outlive it and must not be reused while
// the text is still needed.
std::optional<std::string_view> text_lane_at(const Vector& vector, uint64_t i, char (&buffer)[8]) {
  const auto null_at_vector = [&] {
    if (!vector.validity) return false;
    if (i >= vector.validity->size()) stop_index_out_of_bounds(i, vector.validity->size());
    return (*vector.validity)[i] == 0;
  };
  switch (vector.form()) {
    case LaneForm::Views: {
      const StrViews& views = std::get<ViewsLanes>(vector.lanes).views;
      if (i >= views.rows()) stop_index_out_of_bounds(i, views.rows());
      // Nulls of this form come from the views, not from the vector's separate list.
      return get_str_view(views, i);
    }
    case LaneForm::Sym8: {
      if (null_at_vector()) return std::nullopt;
      const uint64_t word = sym8_word_at(std::get<Sym8Lanes>(vector.lanes), i);
      return sym8_word_text(word, buffer);
    }
    case LaneForm::DictStr: {
      if (null_at_vector()) return std::nullopt;
      const auto& dict = std::get<DictStrLanes>(vector.lanes);
      // A dictionary in another form gives none, the same answer as a null row, so a caller that
      // must tell them apart checks the form first.
      if (dict.dictionary->form() != LaneForm::Views) return std::nullopt;
      if (i >= dict.codes.size()) stop_index_out_of_bounds(i, dict.codes.size());
      const StrViews& views = std::get<ViewsLanes>(dict.dictionary->lanes).views;
      const uint32_t code = dict.codes[i];
      if (code >= views.rows()) stop_index_out_of_bounds(code, views.rows());
      return get_str_view(views, code);
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      // A null constant and one of another type both read as none.
      if (value.tag != ConstValue::Tag::Str) return std::nullopt;
      return std::string_view(*value.text);
    }
    default: return std::nullopt;
  }
}

// The validity of a dictionary-coded operand: its own list, and null where a row's code names a null
// entry (or no entry), so that such a row is null for a comparison as it is for every other op.
// None when no row is null.
std::optional<BlockVector<uint8_t>> dict_str_validity(const Vector& vector, uint64_t n) {
  const auto& dict = std::get<DictStrLanes>(vector.lanes);
  const auto* views = dict.dictionary ? dict.dictionary->get_if<ViewsLanes>() : nullptr;
  if (views == nullptr) stop_unreachable("dictionary texts are held as views");
  const StrViews& entries = views->views;
  // With n = 0 the test is false, so n - 1 is not evaluated and cannot wrap.
  if (dict.codes.size() < n) stop_index_out_of_bounds(n - 1, dict.codes.size());
  std::optional<BlockVector<uint8_t>> validity;
  if (vector.validity) {
    if (vector.validity->size() < n) stop_index_out_of_bounds(n - 1, vector.validity->size());
    validity = clone_bytes(std::span<const uint8_t>(vector.validity->data(), n));
  }
  // Found once for the whole dictionary, so rows need no look at entry validity when no entry is
  // null.
  const bool null_entries =
      std::find(entries.validity.begin(), entries.validity.end(), uint8_t{0}) != entries.validity.end();
  // Taking the smaller count makes a code past either list count as null and keeps the entry
  // lookup below in range.
  const uint64_t entry_count = std::min<uint64_t>(entries.rows(), entries.validity.size());
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t code = dict.codes[i];
    if (code < entry_count && (!null_entries || entries.validity[code] != 0)) continue;
    // The list is made at the first null row, with the rows before it valid. Codes 0, 2, 1 over
    // entry validity 1, 1, 0 give 1, 0, 1. A copied list is just cleared further, so its own nulls
    // stay.
    if (!validity) validity = BlockVector<uint8_t>(n, 1);
    (*validity)[i] = 0;
  }
  return validity;
}

BlockVector<uint8_t> clone_bytes(std::span<const uint8_t> bytes) { return BlockVector<uint8_t>(bytes.begin(), bytes.end()); }

// The visitor rebuilds the array type it is given, so the offsets keep their width.
NarrowLanes clone_narrow_lanes(const NarrowLanes& lanes) {
  return std::visit([](const auto& array) { return NarrowLanes{std::decay_t<decltype(array)>(array.begin(), array.end())}; },
                    lanes.lanes);
}

RleLanes clone_rle_runs(const RleLanes& rle) {
  return RleLanes{BlockVector<int64_t>(rle.values.begin(), rle.values.end()),
                  BlockVector<uint32_t>(rle.ends.begin(), rle.ends.end()), rle.lanes};
}

}  // namespace tarvik
