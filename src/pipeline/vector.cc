#include "pipeline/vector.h"

#include <algorithm>
#include <new>

#include "bitpack.h"
#include "builder.h"
#include "decode.h"
#include "flatten.h"

namespace tarvik {

// --- Boxes -----------------------------------------------------------------------------------------

VectorRef::VectorRef(Vector vector) {
  void* block = alloc_block_entry(alignof(Box), sizeof(Box));
  box_ = new (block) Box{1, 1, std::move(vector)};
}

VectorRef::VectorRef(const VectorRef& other) noexcept : box_(other.box_) {
  if (box_ != nullptr) ++box_->strong;
}

VectorRef& VectorRef::operator=(const VectorRef& other) noexcept {
  if (this != &other) {
    if (other.box_ != nullptr) ++other.box_->strong;
    release();
    box_ = other.box_;
  }
  return *this;
}

VectorRef& VectorRef::operator=(VectorRef&& other) noexcept {
  if (this != &other) {
    release();
    box_ = other.box_;
    other.box_ = nullptr;
  }
  return *this;
}

void VectorRef::release() noexcept {
  Box* box = box_;
  box_ = nullptr;
  if (box == nullptr || --box->strong != 0) return;
  // The vector goes first (its arrays and cell references), then the box once no weak holder is left.
  box->vector.~Vector();
  if (--box->weak != 0) return;
  dealloc_block_entry(box, alignof(Box), sizeof(Box));
}

// --- Lane access -----------------------------------------------------------------------------------

uint64_t narrow_lane_count(const NarrowLanes& narrow) noexcept {
  return std::visit([](const auto& array) -> uint64_t { return array.size(); }, narrow.lanes);
}

uint64_t narrow_lane_at(const NarrowLanes& narrow, uint64_t i) noexcept {
  return std::visit([i](const auto& array) -> uint64_t { return array[i]; }, narrow.lanes);
}

uint64_t lane_count(const Vector& vector) {
  return std::visit(
      [](const auto& form) -> uint64_t {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, IntLanes> || std::is_same_v<Form, FloatLanes> ||
                      std::is_same_v<Form, BoolLanes>) {
          return form.values.size();
        } else if constexpr (std::is_same_v<Form, BoolBitsLanes> || std::is_same_v<Form, DictIntLanes>) {
          return form.cell->lanes;
        } else if constexpr (std::is_same_v<Form, ViewsLanes>) {
          return form.views.rows();
        } else if constexpr (std::is_same_v<Form, Sym8Lanes>) {
          if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&form.words)) return owned->size();
          return std::get<CellRef>(form.words)->lanes;
        } else if constexpr (std::is_same_v<Form, DictStrLanes>) {
          return form.codes.size();
        } else if constexpr (std::is_same_v<Form, ConstLanes> || std::is_same_v<Form, SeqLanes> ||
                             std::is_same_v<Form, RleLanes>) {
          return form.lanes;
        } else if constexpr (std::is_same_v<Form, ForLanes>) {
          return narrow_lane_count(form.offsets);
        } else {
          return narrow_lane_count(form.deltas) + 1;
        }
      },
      vector.lanes);
}

bool lane_is_null(const Vector& vector, uint64_t i) {
  if (vector.validity && (*vector.validity)[i] == 0) return true;
  switch (vector.form()) {
    case LaneForm::Const: return std::get<ConstLanes>(vector.lanes).value.is_none();
    case LaneForm::Views: return std::get<ViewsLanes>(vector.lanes).views.validity[i] == 0;
    case LaneForm::DictStr: {
      const auto& dict = std::get<DictStrLanes>(vector.lanes);
      return lane_is_null(*dict.dictionary, dict.codes[i]);
    }
    default: return false;
  }
}

int64_t delta_vector_value_at(const DeltaLanes& delta, uint64_t i) {
  const uint64_t checkpoint = i / 16;
  if (checkpoint >= delta.checkpoints.size()) stop_index_out_of_bounds(checkpoint, delta.checkpoints.size());
  uint64_t value = static_cast<uint64_t>(delta.checkpoints[checkpoint]);
  for (uint64_t j = 16 * checkpoint; j < i; ++j) value += static_cast<uint64_t>(delta.bias) + narrow_lane_at(delta.deltas, j);
  return static_cast<int64_t>(value);
}

BlockVector<int64_t> collect_delta_values(const DeltaLanes& delta, uint64_t from, uint64_t to) {
  BlockVector<int64_t> values;
  if (to <= from) return values;
  values.reserve(to - from);
  for (uint64_t i = from; i < to; ++i) values.push_back(delta_vector_value_at(delta, i));
  return values;
}

int64_t rle_vector_value_at(const RleLanes& rle, uint64_t i) {
  const auto run = static_cast<uint64_t>(std::upper_bound(rle.ends.begin(), rle.ends.end(), i) - rle.ends.begin());
  if (run >= rle.values.size()) stop_index_out_of_bounds(run, rle.values.size());
  return rle.values[run];
}

BlockVector<uint8_t> validity_bytes_from_mask(uint64_t n, std::span<const uint8_t> mask) {
  TARVIK_ASSERT(n <= BLOCK_LANES);
  BlockVector<uint8_t> bytes(n);
  for (uint64_t j = 0; j < n; ++j) bytes[j] = (mask[j / 8] >> (j % 8)) & 1;
  return bytes;
}

uint64_t sym8_word_at(const Sym8Lanes& sym8, uint64_t i) {
  if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&sym8.words)) return (*owned)[i];
  const Cell* cell = std::get<CellRef>(sym8.words).get();
  if (i >= cell->lanes) stop_index_out_of_bounds(i, cell->lanes);
  if (cell->encoding == Encoding::Sym8For) {
    const Sym8ForFrame frame = read_sym8for_frame(cell);
    if (frame.width == 0) return frame.base;
    return frame.base + read_bits(frame.packed, frame.width, width_mask(frame.width), i * frame.width);
  }
  uint64_t word;
  std::memcpy(&word, cell->payload + i * 8, sizeof word);
  return word;
}

std::string_view sym8_word_text(const uint64_t& word, char (&buffer)[8]) {
  size_t length = 0;
  for (; length < 8; ++length) {
    const auto byte = static_cast<char>(word >> (56 - 8 * length));
    if (byte == 0) break;
    buffer[length] = byte;
  }
  return {buffer, length};
}

// --- Conversions -------------------------------------------------------------------------------

namespace {

// A validity array that says nothing (every lane valid) is recorded as absent.
std::optional<BlockVector<uint8_t>> drop_all_valid(BlockVector<uint8_t> validity) {
  if (std::find(validity.begin(), validity.end(), uint8_t{0}) == validity.end()) return std::nullopt;
  return validity;
}

template <class Form, class Flat>
Vector flat_vector(Kind kind, Flat flat) {
  Vector vector{Form{std::move(flat.values)}, drop_all_valid(std::move(flat.validity)), kind};
  return vector;
}

}  // namespace

Vector null_const_vector(Kind kind, uint64_t lanes) { return Vector{ConstLanes{lanes, ConstValue::none()}, {}, kind}; }

Result<Vector> leaf_into_vector(const Cell* cell) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(cell->kind));
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  if (is_int_like(kind)) {
    if (encoding == Encoding::Constant && (cell->attrs & HAS_NULLS) == 0) {
      return Vector{ConstLanes{cell->lanes, ConstValue::of_int(static_cast<int64_t>(cell->inline_words[0]))}, {}, kind};
    }
    if (encoding == Encoding::Sequence) {
      return Vector{SeqLanes{static_cast<int64_t>(cell->inline_words[0]), static_cast<int64_t>(cell->inline_words[1]),
                             cell->lanes},
                    {},
                    kind};
    }
    return flat_vector<IntLanes>(kind, flatten_vector_ints(cell));
  }
  switch (kind) {
    case Kind::Float: return flat_vector<FloatLanes>(kind, flatten_vector_floats(cell));
    case Kind::Bool: return flat_vector<BoolLanes>(kind, flatten_vector_bools(cell));
    case Kind::Str: {
      StrViews views = alloc_str_views(cell->lanes);
      leaf_str_visit_fill_views(views, cell);
      return Vector{ViewsLanes{std::move(views)}, {}, kind};
    }
    default: return EngineError::type();
  }
}

Result<Vector> take_rows_into_vector(const Cell* cell, std::span<const uint32_t> indices) {
  Result<Vector> whole = leaf_into_vector(cell);
  if (!whole) return whole;
  return gather_rows_into_vector(*whole, indices);
}

namespace {

template <class Value, class Read>
BlockVector<Value> gather_values(std::span<const uint32_t> indices, Read read) {
  BlockVector<Value> values;
  values.reserve(indices.size());
  for (uint32_t index : indices) values.push_back(read(index));
  return values;
}

}  // namespace

Vector gather_rows_into_vector(const Vector& vector, std::span<const uint32_t> indices) {
  const uint64_t lanes = lane_count(vector);
  for (uint32_t index : indices) {
    if (index >= lanes) stop_index_out_of_bounds(index, lanes);
  }
  std::optional<BlockVector<uint8_t>> validity;
  if (vector.validity) {
    validity = drop_all_valid(gather_values<uint8_t>(indices, [&](uint32_t i) { return (*vector.validity)[i]; }));
  }
  Lanes gathered = std::visit(
      [&](const auto& form) -> Lanes {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, FloatLanes>) {
          return FloatLanes{gather_values<double>(indices, [&](uint32_t i) { return form.values[i]; })};
        } else if constexpr (std::is_same_v<Form, BoolLanes> || std::is_same_v<Form, BoolBitsLanes>) {
          return BoolLanes{gather_values<uint8_t>(indices, [&](uint32_t i) { return bool_lane(form, i); })};
        } else if constexpr (std::is_same_v<Form, ViewsLanes>) {
          return ViewsLanes{take_str_views(form.views, indices)};
        } else if constexpr (std::is_same_v<Form, Sym8Lanes>) {
          return Sym8Lanes{gather_values<uint64_t>(indices, [&](uint32_t i) { return sym8_word_at(form, i); })};
        } else if constexpr (std::is_same_v<Form, DictStrLanes>) {
          return DictStrLanes{form.global_dict, form.local_dict, form.dictionary,
                              gather_values<uint32_t>(indices, [&](uint32_t i) { return form.codes[i]; })};
        } else if constexpr (std::is_same_v<Form, ConstLanes>) {
          return ConstLanes{indices.size(), form.value};
        } else {
          return IntLanes{gather_values<int64_t>(indices, [&](uint32_t i) { return int_lane(form, i); })};
        }
      },
      vector.lanes);
  return Vector{std::move(gathered), std::move(validity), vector.kind};
}

namespace {

template <class Builder, class Push, class PushNull>
CellRef build_from_lanes(Builder builder, const Vector& vector, Push push, PushNull push_null) {
  const uint64_t lanes = lane_count(vector);
  for (uint64_t i = 0; i < lanes; ++i) {
    if (lane_is_null(vector, i)) {
      push_null(builder);
    } else {
      push(builder, i);
    }
  }
  return std::move(builder).build();
}

}  // namespace

// Value lanes go into the builder as one run with their validity.
template <class Builder, class Form>
std::optional<CellRef> extend_from_lanes(Builder builder, const Vector& vector) {
  const Form* form = vector.get_if<Form>();
  if (form == nullptr) return std::nullopt;
  std::optional<std::span<const uint8_t>> validity;
  if (vector.validity) validity = std::span<const uint8_t>(*vector.validity);
  builder.extend(form->values.data(), form->values.size(), validity);
  return std::move(builder).build();
}

CellRef vector_into_column(const Vector& vector) {
  std::optional<CellRef> run;
  switch (vector.kind) {
    case Kind::Bool: run = extend_from_lanes<BoolBuilder, BoolLanes>(new_bool_builder(), vector); break;
    case Kind::Float: run = extend_from_lanes<FloatBuilder, FloatLanes>(new_float_builder(), vector); break;
    case Kind::Str:
      if (const auto* form = vector.get_if<ViewsLanes>()) {
        StrBuilder builder = new_str_builder();
        const StrViews& views = form->views;
        for (uint64_t i = 0; i < views.rows(); ++i) {
          const std::optional<std::string_view> text = get_str_view(views, i);
          if (text && (!vector.validity || (*vector.validity)[i] != 0)) {
            builder.push(*text);
          } else {
            builder.push_null();
          }
        }
        run = std::move(builder).build();
      }
      break;
    default: run = extend_from_lanes<IntBuilder, IntLanes>(new_int_builder(vector.kind), vector); break;
  }
  if (run) return std::move(*run);
  const auto skip_null = [](auto& builder) { builder.push_null(); };
  switch (vector.kind) {
    case Kind::Bool:
      return build_from_lanes(
          new_bool_builder(), vector, [&](BoolBuilder& b, uint64_t i) { b.push(read_bool_lane(vector, i)); },
          skip_null);
    case Kind::Float:
      return build_from_lanes(
          new_float_builder(), vector, [&](FloatBuilder& b, uint64_t i) { b.push(read_float_lane(vector, i)); },
          skip_null);
    case Kind::Str: {
      char buffer[8];
      return build_from_lanes(
          new_str_builder(), vector, [&](StrBuilder& b, uint64_t i) { b.push(read_str_lane(vector, i, buffer)); },
          skip_null);
    }
    default:
      return build_from_lanes(
          new_int_builder(vector.kind), vector, [&](IntBuilder& b, uint64_t i) { b.push(read_int_lane(vector, i)); },
          skip_null);
  }
}

}  // namespace tarvik

namespace tarvik {

std::string_view read_str_lane(const Vector& vector, uint64_t i, char (&buffer)[8]) {
  switch (vector.form()) {
    case LaneForm::Views: {
      const std::optional<std::string_view> text = get_str_view(std::get<ViewsLanes>(vector.lanes).views, i);
      return text ? *text : std::string_view();
    }
    case LaneForm::Sym8: {
      const uint64_t word = sym8_word_at(std::get<Sym8Lanes>(vector.lanes), i);
      return sym8_word_text(word, buffer);
    }
    case LaneForm::DictStr: {
      const auto& form = std::get<DictStrLanes>(vector.lanes);
      return read_str_lane(*form.dictionary, form.codes[i], buffer);
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      if (value.tag == ConstValue::Tag::Str) return *value.text;
      break;
    }
    default: break;
  }
  stop_unreachable("text lanes are read from text forms");
}

int64_t read_int_lane(const Vector& vector, uint64_t i) {
  return std::visit([i](const auto& form) { return int_lane(form, i); }, vector.lanes);
}

double read_float_lane(const Vector& vector, uint64_t i) {
  if (const auto* form = vector.get_if<FloatLanes>()) return form->values[i];
  if (const auto* form = vector.get_if<ConstLanes>(); form != nullptr && form->value.tag == ConstValue::Tag::Float) {
    return form->value.number;
  }
  stop_unreachable("float lanes are read from float forms");
}

uint8_t read_bool_lane(const Vector& vector, uint64_t i) {
  uint8_t value = 0;
  if (!with_bool_reader(vector, [&](auto reader) { value = reader(i); })) {
    stop_unreachable("bool lanes are read from bool forms");
  }
  return value;
}

}  // namespace tarvik
