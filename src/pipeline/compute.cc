#include "pipeline/compute.h"

#include <functional>

#include "kernels/cmp.h"
#include "pipeline/compute/arith.h"
#include "pipeline/compute/cast.h"
#include "pipeline/compute/fill.h"
#include "pipeline/compute/select.h"
#include "pipeline/dictops.h"
#include "pipeline/eval/fallback.h"

namespace tarvik {

namespace {

// The null lanes of one operand, as validity bytes, or none when it has no null lane at any level.
std::optional<BlockVector<uint8_t>> operand_validity(const Vector& vector, uint64_t n) {
  if (const auto* views = vector.get_if<ViewsLanes>()) {
    BlockVector<uint8_t> validity = views->views.validity;
    if (vector.validity) {
      for (uint64_t i = 0; i < n; ++i) validity[i] &= (*vector.validity)[i];
    }
    return validity;
  }
  if (vector.get_if<DictStrLanes>() != nullptr) {
    BlockVector<uint8_t> validity(n);
    for (uint64_t i = 0; i < n; ++i) validity[i] = lane_is_null(vector, i) ? 0 : 1;
    return validity;
  }
  return vector.validity;
}

std::optional<BlockVector<uint8_t>> combined_validity(const Vector& lhs, const Vector& rhs, uint64_t n) {
  std::optional<BlockVector<uint8_t>> left = operand_validity(lhs, n);
  std::optional<BlockVector<uint8_t>> right = operand_validity(rhs, n);
  if (!left) return right;
  if (right) {
    for (uint64_t i = 0; i < n; ++i) (*left)[i] &= (*right)[i];
  }
  return left;
}

template <class ReadLeft, class ReadRight>
BlockVector<uint8_t> compare_lanes(CmpOp op, ReadLeft left, ReadRight right, uint64_t n) {
  BlockVector<uint8_t> out(n);
  uint8_t* bytes = out.data();
  with_cmp(op, [&](auto cmp) {
    for (uint64_t i = 0; i < n; ++i) bytes[i] = cmp(left(i), right(i)) ? 1 : 0;
  });
  return out;
}

// The text of a Str constant vector, or null.
const std::string* const_text(const Vector& vector) {
  const auto* form = vector.get_if<ConstLanes>();
  if (form == nullptr || form->value.tag != ConstValue::Tag::Str) return nullptr;
  return form->value.text.get();
}

// Dictionary-coded rows against a text: the comparison is made once per dictionary entry (cached
// with the dictionary's cell, when it has one) and each row takes its entry's byte. None for any
// other form.
std::optional<BlockVector<uint8_t>> compare_dict_strs(CmpOp op, const Vector& vector, const std::string& text,
                                                      bool text_left, uint64_t n) {
  const auto* form = vector.get_if<DictStrLanes>();
  if (form == nullptr) return std::nullopt;
  Cell* identity = form->global_dict ? form->global_dict.get() : form->local_dict.get();
  const auto* entries = form->dictionary ? form->dictionary->get_if<ViewsLanes>() : nullptr;
  if (entries == nullptr) return std::nullopt;
  const DictOpResultRef result =
      text_left ? fetch_dict_cmp_left_result(identity, dict_cmp_left_key(op, text), entries->views, op, text)
                : fetch_dict_cmp_result(identity, dict_cmp_key(op, text), entries->views, op, text);
  if (form->codes.size() < n) stop_index_out_of_bounds(n, form->codes.size());
  // Null rows may hold any code: a code past the table gives 0, and the validity masks the row.
  return collect_u32_codes_to_cmp_bytes(std::span<const uint32_t>(form->codes.data(), n), dict_result_bytes(*result));
}

// Str rows compared on their encoded form: dictionary codes or Sym8 words against a text constant,
// or two Sym8 vectors word by word. None when neither form applies.
std::optional<BlockVector<uint8_t>> compare_encoded_strs(CmpOp op, const Vector& lhs, const Vector& rhs, uint64_t n) {
  const std::string* left_text = const_text(lhs);
  const std::string* right_text = const_text(rhs);
  if (right_text != nullptr) {
    if (auto bytes = compare_dict_strs(op, lhs, *right_text, false, n)) return bytes;
    if (lhs.get_if<Sym8Lanes>() != nullptr) {
      return collect_str_cmp_vector_const(op, {*right_text, pack_short_str(*right_text)}, lhs, 0, n);
    }
  }
  if (left_text != nullptr) {
    if (auto bytes = compare_dict_strs(op, rhs, *left_text, true, n)) return bytes;
    if (rhs.get_if<Sym8Lanes>() != nullptr) {
      return collect_str_cmp_const_vector(op, {*left_text, pack_short_str(*left_text)}, rhs, 0, n);
    }
  }
  if (lhs.get_if<Sym8Lanes>() != nullptr && rhs.get_if<Sym8Lanes>() != nullptr) {
    return collect_sym8_cmp_vector_vector(op, lhs, rhs, 0, n);
  }
  return std::nullopt;
}

// The lanes of a comparison of two vectors of one family, or none when a form has no reader.
std::optional<BlockVector<uint8_t>> compare_families(CmpOp op, const Vector& lhs, const Vector& rhs, uint64_t n) {
  std::optional<BlockVector<uint8_t>> out;
  const auto both_int = [&] {
    return with_int_reader(lhs, [&](auto left) {
      with_int_reader(rhs, [&](auto right) { out = compare_lanes(op, left, right, n); });
    });
  };
  const auto as_double = [](auto reader) { return [reader](uint64_t i) { return static_cast<double>(reader(i)); }; };
  // Floats against floats or integers, integers converted to the nearest double.
  const auto with_number_reader = [&](const Vector& vector, auto&& read) {
    return with_float_reader(vector, read) || with_int_reader(vector, [&](auto reader) { read(as_double(reader)); });
  };
  const Kind left_kind = lhs.kind;
  const Kind right_kind = rhs.kind;
  if (left_kind == right_kind && is_int_like(left_kind)) {
    both_int();
  } else if ((left_kind == Kind::Float || left_kind == Kind::Int) &&
             (right_kind == Kind::Float || right_kind == Kind::Int)) {
    with_number_reader(lhs, [&](auto left) {
      with_number_reader(rhs, [&](auto right) { out = compare_lanes(op, left, right, n); });
    });
  } else if (left_kind == Kind::Bool && right_kind == Kind::Bool && (op == CmpOp::Eq || op == CmpOp::Ne)) {
    with_bool_reader(lhs, [&](auto left) {
      with_bool_reader(rhs, [&](auto right) { out = compare_lanes(op, left, right, n); });
    });
  } else if (left_kind == Kind::Str && right_kind == Kind::Str) {
    if ((out = compare_encoded_strs(op, lhs, rhs, n))) return out;
    char left_buffer[8];
    char right_buffer[8];
    // Null lanes read as the empty string; the validity masks them afterwards.
    const auto text_reader = [](const Vector& vector, char (&buffer)[8]) {
      return [&vector, &buffer](uint64_t i) {
        return lane_is_null(vector, i) ? std::string_view() : read_str_lane(vector, i, buffer);
      };
    };
    out = compare_lanes(op, text_reader(lhs, left_buffer), text_reader(rhs, right_buffer), n);
  }
  return out;
}

// A constant whose every lane is null.
bool const_is_none(const Vector& vector) {
  const auto* form = vector.get_if<ConstLanes>();
  return form != nullptr && form->value.is_none();
}

}  // namespace

std::optional<Vector> compare_vectors_op(CmpOp op, const Vector& lhs, const Vector& rhs, uint64_t n) {
  if (const_is_none(lhs) || const_is_none(rhs)) return null_const_vector(Kind::Bool, n);
  const bool both_const = lhs.get_if<ConstLanes>() != nullptr && rhs.get_if<ConstLanes>() != nullptr;
  const uint64_t lanes = both_const ? 1 : n;
  std::optional<BlockVector<uint8_t>> values = compare_families(op, lhs, rhs, lanes);
  if (!values) return std::nullopt;
  if (both_const) return Vector{ConstLanes{n, ConstValue::of_bool((*values)[0] != 0)}, {}, Kind::Bool};
  std::optional<BlockVector<uint8_t>> validity = combined_validity(lhs, rhs, n);
  if (validity) {
    for (uint64_t i = 0; i < n; ++i) (*values)[i] &= (*validity)[i];
    if (std::find(validity->begin(), validity->end(), uint8_t{0}) == validity->end()) validity.reset();
  }
  return Vector{BoolLanes{std::move(*values)}, std::move(validity), Kind::Bool};
}

Result<VectorRef> input_column_into_slot(BatchColumn& entry) {
  if (const auto* converted = std::get_if<VectorRef>(&entry)) return *converted;
  Result<Vector> vector = std::get<ColumnRef>(entry)->to_vector();
  if (!vector) return std::move(vector).error();
  VectorRef box(std::move(vector).value());
  entry = box;
  return box;
}

namespace {

Vector literal_vector(const LitValue& value, uint64_t n) {
  const uint64_t lanes = std::max<uint64_t>(n, 1);
  switch (value.tag) {
    case LitTag::Int: return {ConstLanes{lanes, ConstValue::of_int(value.integer)}, {}, Kind::Int};
    case LitTag::Float: return {ConstLanes{lanes, ConstValue::of_float(value.number)}, {}, Kind::Float};
    case LitTag::Bool: return {ConstLanes{lanes, ConstValue::of_bool(value.boolean)}, {}, Kind::Bool};
    case LitTag::Str: return {ConstLanes{lanes, ConstValue::of_str(value.text)}, {}, Kind::Str};
    case LitTag::Date: return {ConstLanes{lanes, ConstValue::of_int(value.integer)}, {}, Kind::Date};
    case LitTag::Timestamp: return {ConstLanes{lanes, ConstValue::of_int(value.integer)}, {}, Kind::Timestamp};
    case LitTag::Time: return {ConstLanes{lanes, ConstValue::of_int(value.integer)}, {}, Kind::Time};
    case LitTag::Null: return null_const_vector(value.null_kind, lanes);
  }
  stop_unreachable("literal tags are Int to Null");
}

std::optional<VectorRef> boxed(std::optional<Vector> result) {
  if (!result) return std::nullopt;
  return VectorRef(std::move(*result));
}

// The vector result of an op with a vector kernel, or none to send it to the fallback.
std::optional<VectorRef> run_vector_kernel(const Op& op, const std::vector<Slot>& slots, uint64_t n) {
  std::vector<const Vector*> operands;
  for (uint64_t operand : op.operands()) {
    if (operand >= slots.size()) stop_index_out_of_bounds(operand, slots.size());
    const auto* vector = std::get_if<VectorRef>(&slots[operand]);
    if (vector == nullptr) return std::nullopt;
    operands.push_back(&**vector);
  }
  switch (op.kind) {
    case OpKind::Cmp: return boxed(compare_vectors_op(static_cast<CmpOp>(op.code), *operands[0], *operands[1], n));
    case OpKind::Arith:
      if (op.code > static_cast<uint8_t>(ArithOp::Mod)) return std::nullopt;
      return boxed(eval_arith_on_vectors(static_cast<ArithOp>(op.code), *operands[0], *operands[1], n));
    case OpKind::Cast:
      // A cast to the operand's own kind is the operand itself.
      if (operands[0]->kind == op.target) return std::get<VectorRef>(slots[op.input]);
      return boxed(cast_vector(*operands[0], op.target, n));
    case OpKind::FillNull: return boxed(fill_null_vector(*operands[0], op.value, n));
    case OpKind::IfElse: return boxed(if_else_vectors(*operands[0], *operands[1], *operands[2], n));
    default: return std::nullopt;
  }
}

}  // namespace

Result<std::vector<Slot>> run_vector_program(const Program& program, std::vector<BatchColumn>& columns, uint64_t n,
                                             OpCounters& counters) {
  std::vector<Slot> slots(program.slot_count, Slot(std::monostate{}));
  for (const Op& op : program.ops) {
    Slot result{std::monostate{}};
    if (op.kind == OpKind::Col) {
      if (op.column >= columns.size()) stop_index_out_of_bounds(op.column, columns.size());
      Result<VectorRef> vector = input_column_into_slot(columns[op.column]);
      if (!vector) return std::move(vector).error();
      result = std::move(vector).value();
    } else if (op.kind == OpKind::Lit) {
      result = VectorRef(literal_vector(op.value, n));
    } else if (std::optional<VectorRef> vector = run_vector_kernel(op, slots, n)) {
      result = std::move(*vector);
    } else {
      KernelResult<CellRef> column = eval_op_on_columns(op, slots, counters);
      if (!column) return EngineError(column.error());
      result = std::move(column).value();
    }
    if (op.out >= slots.size()) stop_index_out_of_bounds(op.out, slots.size());
    slots[op.out] = std::move(result);
  }
  return slots;
}

}  // namespace tarvik
