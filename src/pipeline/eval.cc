#include "pipeline/eval.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "decode.h"
#include "mask.h"

namespace tarvik {

// --- Program runs over batches -------------------------------------------------------------------

Result<VectorRef> slot_into_vector(const Slot& slot) {
  if (const auto* column = std::get_if<CellRef>(&slot)) {
    Result<Vector> vector = leaf_into_vector(column->get());
    if (!vector) return std::move(vector).error();
    return VectorRef(std::move(vector).value());
  }
  return std::get<VectorRef>(slot);
}

Result<VectorRef> eval_program_out_slot(const Program& program, BatchColumns& columns, uint64_t n,
                                        OpCounters& counters) {
  Result<Slots> slots = run_vector_program(program, columns, n, counters);
  if (!slots) return std::move(slots).error();
  if (program.out_slot >= slots->size()) stop_index_out_of_bounds(program.out_slot, slots->size());
  // Taking the slot out moves a vector's reference to the caller without a second count; a column
  // slot's cell reference goes when `out` does.
  Slot out = std::exchange((*slots)[program.out_slot], std::monostate{});
  if (slot_tag(out) == SlotTag::Unwritten) stop("the out slot is always written");
  if (auto* vector = std::get_if<VectorRef>(&out)) return std::move(*vector);
  return slot_into_vector(out);
}

Result<std::vector<VectorRef>> eval_program_requested_slots(const Program& program, BatchColumns& columns,
                                                            uint64_t n, OpCounters& counters,
                                                            std::span<const uint64_t> requested) {
  Result<Slots> slots = run_vector_program(program, columns, n, counters);
  if (!slots) return std::move(slots).error();
  std::vector<VectorRef> vectors;
  vectors.reserve(requested.size());
  for (uint64_t index : requested) {
    if (index >= slots->size()) stop_index_out_of_bounds(index, slots->size());
    const Slot& slot = (*slots)[index];
    if (slot_tag(slot) == SlotTag::Unwritten) stop("requested slots are always written");
    Result<VectorRef> vector = slot_into_vector(slot);
    if (!vector) return std::move(vector).error();
    vectors.push_back(std::move(vector).value());
  }
  return vectors;
}

Result<Kind> probe_program_result_kind(const Program& program, std::span<const Kind> kinds, OpCounters& counters) {
  BatchColumns placeholders;
  placeholders.reserve(kinds.size());
  for (Kind kind : kinds) placeholders.emplace_back(VectorRef(null_const_vector(kind)));
  Result<VectorRef> result = eval_program_out_slot(program, placeholders, 1, counters);
  if (!result) return std::move(result).error();
  return (*result)->kind;
}

namespace {

// An empty vector of a stored column's kind, in the lane form its values would take.
Vector empty_vector_of(Kind kind) {
  switch (kind) {
    case Kind::Str: return Vector{ViewsLanes{}, std::nullopt, kind};
    case Kind::Float: return Vector{FloatLanes{}, std::nullopt, kind};
    case Kind::Bool: return Vector{BoolLanes{}, std::nullopt, kind};
    default: return Vector{IntLanes{}, std::nullopt, kind};
  }
}

// One batch column's selected rows as a new batch column.
Result<BatchColumn> next_column_vector(const BatchColumn& column, std::span<const uint32_t> selection) {
  if (const auto* vector = std::get_if<VectorRef>(&column)) {
    return BatchColumn(VectorRef(gather_rows_into_vector(**vector, selection)));
  }
  const ColumnRef& stored = std::get<ColumnRef>(column);
  if (selection.empty()) return BatchColumn(VectorRef(empty_vector_of(stored->kind())));
  Result<Vector> gathered = stored->gather_rows(selection);
  if (!gathered) return std::move(gathered).error();
  return BatchColumn(VectorRef(std::move(gathered).value()));
}

}  // namespace

Result<Batch> batch_columns_into_vectors(const BatchColumns& columns, std::span<const uint32_t> selection) {
  // The columns made so far are released with `batch` when a later gather fails.
  Batch batch;
  batch.rows = selection.size();
  batch.columns.reserve(columns.size());
  for (const BatchColumn& column : columns) {
    Result<BatchColumn> next = next_column_vector(column, selection);
    if (!next) return std::move(next).error();
    batch.columns.push_back(std::move(next).value());
  }
  return batch;
}

Result<Batch> batch_read_columns_into_vectors(const BatchColumns& columns, std::span<const uint32_t> selection,
                                              std::span<const uint8_t> read) {
  if (read.size() != columns.size()) stop_assert_eq(read.size(), columns.size());
  Batch batch;
  batch.rows = selection.size();
  batch.columns.reserve(columns.size());
  for (size_t index = 0; index < columns.size(); ++index) {
    const BatchColumn& column = columns[index];
    if (read[index] == 0) {
      const auto* vector = std::get_if<VectorRef>(&column);
      const Kind kind = vector != nullptr ? (*vector)->kind : std::get<ColumnRef>(column)->kind();
      batch.columns.emplace_back(VectorRef(null_const_vector(kind, selection.size())));
      continue;
    }
    Result<BatchColumn> next = next_column_vector(column, selection);
    if (!next) return std::move(next).error();
    batch.columns.push_back(std::move(next).value());
  }
  return batch;
}

namespace {

// Calls take(row, passes) for every row below n of a Bool vector in byte or bit-packed lanes;
// a null row never passes. The vector must cover exactly the batch's n rows: a shorter answer
// would otherwise leave its uncovered rows looking as if they passed.
template <class Take>
void for_each_bool_row(const Vector& vector, uint64_t n, Take&& take) {
  const uint64_t lanes = lane_count(vector);
  if (lanes != n) stop_assert_eq(lanes, n);
  const uint8_t* validity = nullptr;
  if (vector.validity) {
    if (vector.validity->size() < n) stop_index_out_of_bounds(n - 1, vector.validity->size());
    validity = vector.validity->data();
  }
  const bool is_bool = with_bool_reader(vector, [&](auto reader) {
    for (uint64_t row = 0; row < n; ++row) {
      take(row, static_cast<uint8_t>(reader(row) != 0 && (validity == nullptr || validity[row] != 0)));
    }
  });
  if (!is_bool) stop_unreachable("predicates type to Bool, see schema::expr_kind");
}

// A constant filter answer: true keeps every row, anything else (false, null, another scalar) none.
bool const_keeps_every_row(const ConstLanes& constant) {
  return constant.value.tag == ConstValue::Tag::Bool && constant.value.boolean != 0;
}

}  // namespace

BlockVector<uint32_t> bool_vector_selection(const Vector& vector, uint64_t n) {
  BlockVector<uint32_t> selection;
  if (const auto* constant = vector.get_if<ConstLanes>()) {
    // Sized by the batch, not by the constant's own lane count.
    if (const_keeps_every_row(*constant)) {
      selection.resize(n);
      for (uint64_t row = 0; row < n; ++row) selection[row] = static_cast<uint32_t>(row);
    }
    return selection;
  }
  for_each_bool_row(vector, n, [&](uint64_t row, uint8_t passes) {
    if (passes != 0) selection.push_back(static_cast<uint32_t>(row));
  });
  return selection;
}

// --- Filter and projection steps -----------------------------------------------------------------

namespace {

Result<Batch> run_filter(const Program& program, Batch batch, OpCounters& counters) {
  BlockVector<uint32_t> selection;
  {
    Result<VectorRef> mask = eval_program_out_slot(program, batch.columns, batch.rows, counters);
    if (!mask) return std::move(mask).error();
    selection = bool_vector_selection(**mask, batch.rows);
  }
  if (selection.size() == batch.rows) return batch;
  return batch_columns_into_vectors(batch.columns, selection);
}

Result<void> run_projection(const MapStep::Columns& step, Batch& batch, std::vector<std::string>& names,
                            OpCounters& counters) {
  // Every program reads the columns as the step found them; the outputs are placed afterwards.
  BatchColumns outputs;
  outputs.reserve(step.programs.size());
  for (const NamedProgram& named : step.programs) {
    if (std::optional<uint64_t> column = named.program.single_column()) {
      // A plain column read shares the batch column instead of evaluating it.
      if (*column >= batch.columns.size()) stop_index_out_of_bounds(*column, batch.columns.size());
      outputs.push_back(batch.columns[*column]);
      continue;
    }
    Result<VectorRef> vector = eval_program_out_slot(named.program, batch.columns, batch.rows, counters);
    if (!vector) return std::move(vector).error();
    outputs.emplace_back(std::move(vector).value());
  }
  if (step.replace) {
    names.clear();
    for (const NamedProgram& named : step.programs) names.push_back(named.name);
    batch.columns = std::move(outputs);
    return {};
  }
  for (size_t index = 0; index < outputs.size(); ++index) {
    const std::string& name = step.programs[index].name;
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
      names.push_back(name);
      batch.columns.push_back(std::move(outputs[index]));
      continue;
    }
    const size_t position = static_cast<size_t>(found - names.begin());
    if (position >= batch.columns.size()) stop_index_out_of_bounds(position, batch.columns.size());
    batch.columns[position] = std::move(outputs[index]);
  }
  return {};
}

}  // namespace

Result<Batch> eval_bool_predicates(const std::vector<MapStep>& steps, Batch batch, std::vector<std::string>& names,
                                   bool apply_filters, OpCounters& counters) {
  for (const MapStep& step : steps) {
    if (apply_filters && batch.rows == 0) return batch;
    if (const auto* filter = std::get_if<MapStep::Filter>(&step.step)) {
      if (!apply_filters) continue;
      Result<Batch> filtered = run_filter(filter->program, std::move(batch), counters);
      if (!filtered) return filtered;
      batch = std::move(filtered).value();
      continue;
    }
    if (Result<void> projected = run_projection(std::get<MapStep::Columns>(step.step), batch, names, counters);
        !projected) {
      return std::move(projected).error();
    }
  }
  return batch;
}

// --- Scan predicates: shapes and value-range verdicts --------------------------------------------

namespace {

// The code with the column on the left, for a comparison written literal OP column.
uint8_t mirrored(uint8_t code) {
  switch (static_cast<CmpOp>(code)) {
    case CmpOp::Lt: return static_cast<uint8_t>(CmpOp::Gt);
    case CmpOp::Le: return static_cast<uint8_t>(CmpOp::Ge);
    case CmpOp::Gt: return static_cast<uint8_t>(CmpOp::Lt);
    case CmpOp::Ge: return static_cast<uint8_t>(CmpOp::Le);
    default: return code;
  }
}

bool is_int_like_kind(Kind kind) {
  return kind == Kind::Int || kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
}

}  // namespace

bool is_int_like_literal(LitTag tag) {
  return tag == LitTag::Int || tag == LitTag::Date || tag == LitTag::Timestamp || tag == LitTag::Time;
}

CmpShape match_column_cmp_literal(const Program& program) {
  if (program.ops.size() != 3) return {};
  const Op& first = program.ops[0];
  const Op& second = program.ops[1];
  const Op& cmp = program.ops[2];
  if (cmp.kind != OpKind::Cmp || cmp.out != program.out_slot) return {};
  if (cmp.lhs != first.out || cmp.rhs != second.out) return {};
  if (first.kind == OpKind::Col && second.kind == OpKind::Lit) return {first.column, cmp.code, &second.value};
  if (first.kind == OpKind::Lit && second.kind == OpKind::Col) return {second.column, mirrored(cmp.code), &first.value};
  return {};
}

TestVerdict column_range_verdict(const std::optional<ValueRange>& range, uint8_t code, const LitValue& literal) {
  if (!range || code > static_cast<uint8_t>(CmpOp::Ge)) return TestVerdict::Undecided;
  const CmpOp op = static_cast<CmpOp>(code);
  const bool no_nulls = range->all_valid != 0;
  switch (range->range_kind) {
    case ValueRange::RangeKind::Int: {
      const auto lo = static_cast<int64_t>(range->min);
      const auto hi = static_cast<int64_t>(range->max);
      if (is_int_like_literal(literal.tag)) return verdict_in_range(lo, hi, literal.integer, op, no_nulls);
      if (literal.tag == LitTag::Float) {
        return verdict_in_range(static_cast<double>(lo), static_cast<double>(hi), literal.number, op, no_nulls);
      }
      return TestVerdict::Undecided;
    }
    case ValueRange::RangeKind::Float: {
      const double lo = std::bit_cast<double>(range->min);
      const double hi = std::bit_cast<double>(range->max);
      if (literal.tag == LitTag::Int) {
        return verdict_in_range(lo, hi, static_cast<double>(literal.integer), op, no_nulls);
      }
      if (literal.tag == LitTag::Float) return verdict_in_range(lo, hi, literal.number, op, no_nulls);
      return TestVerdict::Undecided;
    }
    case ValueRange::RangeKind::StrPrefix: {
      if (literal.tag != LitTag::Str) return TestVerdict::Undecided;
      const std::optional<uint64_t> word = pack_short_str(literal.text);
      if (!word) return TestVerdict::Undecided;
      return verdict_in_range(range->min, range->max, *word, op, no_nulls);
    }
  }
  return TestVerdict::Undecided;
}

// --- Scan predicates: the fallback and the finish ------------------------------------------------

Result<FallbackAnswer> eval_fallback_predicate(const Program& program, BatchColumns& columns, uint64_t n,
                                               OpCounters& counters) {
  Result<VectorRef> result = eval_program_out_slot(program, columns, n, counters);
  if (!result) return std::move(result).error();
  if (const auto* constant = (*result)->get_if<ConstLanes>()) {
    return FallbackAnswer(const_keeps_every_row(*constant) ? WholeBatch::AllPass : WholeBatch::NonePass);
  }
  RowBytes bytes(n, 0);
  for_each_bool_row(**result, n, [&](uint64_t row, uint8_t passes) { bytes[row] = passes; });
  return FallbackAnswer(std::move(bytes));
}

Result<Batch> finish_predicate_mask(Batch batch, std::optional<RowBytes> mask, bool eager_gather) {
  if (!mask) return batch;
  // The mask is packed into words of 64 row bits first: the kept rows are counted from them, so
  // that the selection takes its exact size (a large batch keeping a few rows does not take and
  // clear room for all of them), and each kept row is then found by its bit alone, a word at a
  // time, with no branch per row that a filter keeping a fifth of the rows would mispredict.
  const uint64_t rows = mask->size();
  const uint64_t word_count = (rows + 63) / 64;
  BlockVector<uint64_t> words(word_count, 0);
  pack_lane_bytes(mask->data(), static_cast<size_t>(rows), reinterpret_cast<uint8_t*>(words.data()));
  static_assert(std::endian::native == std::endian::little);  // byte k of a word holds rows 8k to 8k + 7
  uint64_t kept = 0;
  for (const uint64_t word : words) kept += static_cast<uint64_t>(std::popcount(word));
  if (kept == batch.rows) return batch;
  BlockVector<uint32_t> selection(kept);
  uint32_t* out = selection.data();
  for (uint64_t index = 0; index < word_count; ++index) {
    uint64_t bits = words[index];
    const auto first = static_cast<uint32_t>(index * 64);
    if (bits == ~uint64_t{0}) {
      for (uint32_t offset = 0; offset < 64; ++offset) out[offset] = first + offset;
      out += 64;
      continue;
    }
    for (; bits != 0; bits &= bits - 1) *out++ = first + static_cast<uint32_t>(std::countr_zero(bits));
  }
  if (selection.empty() || eager_gather) return batch_columns_into_vectors(batch.columns, selection);
  batch.selection = std::move(selection);
  return batch;
}

// --- Scan predicates: the driver -----------------------------------------------------------------

namespace {

// The comparison-shaped predicates on one column, by their positions in the list.
struct PredicateGroup {
  uint64_t column = 0;
  BlockVector<size_t> positions;
};

// A col op tested with is_in: the column and the op's set.
struct MembershipShape {
  uint64_t column = 0;
  const ValueSet* set = nullptr;
};

std::optional<MembershipShape> match_column_is_in(const Program& program) {
  if (program.ops.size() != 2) return std::nullopt;
  const Op& col = program.ops[0];
  const Op& is_in = program.ops[1];
  if (col.kind != OpKind::Col || is_in.kind != OpKind::IsIn || is_in.input != col.out ||
      is_in.out != program.out_slot || !is_in.set) {
    return std::nullopt;
  }
  return MembershipShape{col.column, is_in.set.get()};
}

// The literal as the column storage takes it: integer-like literals by their stored number.
ConstValue storage_literal(const LitValue& literal) {
  switch (literal.tag) {
    case LitTag::Int:
    case LitTag::Date:
    case LitTag::Timestamp:
    case LitTag::Time: return ConstValue::of_int(literal.integer);
    case LitTag::Float: return ConstValue::of_float(literal.number);
    case LitTag::Bool: return ConstValue::of_bool(literal.boolean);
    case LitTag::Str: return ConstValue::of_str(literal.text);
    case LitTag::Null: return ConstValue::none();
  }
  return ConstValue::none();
}

// The running mask of one driver call: the AND of every predicate's row bytes so far.
class RowMask {
 public:
  explicit RowMask(uint64_t rows) : rows_(rows) {}

  // An answer must cover exactly the batch's rows: a short one would let its uncovered rows pass.
  void merge(RowBytes bytes) {
    if (bytes.size() != rows_) stop_assert_eq(bytes.size(), rows_);
    if (!mask_) {
      mask_ = std::move(bytes);
      return;
    }
    for (uint64_t row = 0; row < rows_; ++row) (*mask_)[row] &= bytes[row];
  }
  void merge_counted(RowBytes bytes, OpCounters& counters) {
    counters.add_cmp_encoded();
    merge(std::move(bytes));
  }
  std::optional<RowBytes> take() { return std::move(mask_); }

 private:
  uint64_t rows_;
  std::optional<RowBytes> mask_;
};

const ColumnRef* stored_column(const Batch& batch, uint64_t column) {
  if (column >= batch.columns.size()) stop_index_out_of_bounds(column, batch.columns.size());
  return std::get_if<ColumnRef>(&batch.columns[column]);
}

// Asks the arm for a comparison or membership predicate on a stored column's cell; none declines.
std::optional<RowBytes> ask_arm(const ColumnRef& stored, const CmpShape& shape,
                                const std::optional<MembershipShape>& membership, uint64_t rows) {
  const CellRef cell = stored->clone_ref();
  if (!cell) return std::nullopt;
  const Kind kind = kind_from_byte(static_cast<uint8_t>(cell->kind));
  if (shape.code != NOT_A_COMPARISON) {
    if (is_int_like_literal(shape.literal->tag) && is_int_like_kind(kind)) {
      return eval_int_single_test(cell.get(), shape.code, *shape.literal, rows);
    }
    if (shape.literal->tag == LitTag::Str && kind == Kind::Str) {
      return eval_text_test(cell.get(), shape.code, *shape.literal, rows);
    }
    return std::nullopt;
  }
  if (membership->set->kind == SetKind::Text) return eval_isin_text(cell.get(), *membership->set, rows);
  return eval_isin_words(cell.get(), *membership->set, rows);
}

}  // namespace

Result<Batch> eval_predicates_on_encoded_block(const std::vector<Program>& predicates, Batch batch, bool eager_gather,
                                               OpCounters& counters) {
  if (predicates.empty()) return batch;
  // The lists of one call come from the thread's block cache: every batch makes them.
  BlockVector<uint8_t> handled(predicates.size(), 0);
  RowMask mask(batch.rows);
  const auto empty_batch = [&]() { return batch_columns_into_vectors(batch.columns, {}); };

  BlockVector<PredicateGroup> groups;
  for (size_t position = 0; position < predicates.size(); ++position) {
    const CmpShape shape = match_column_cmp_literal(predicates[position]);
    if (shape.code == NOT_A_COMPARISON) continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const PredicateGroup& candidate) { return candidate.column == shape.column; });
    if (group == groups.end()) {
      groups.push_back(PredicateGroup{shape.column, {position}});
    } else {
      group->positions.push_back(position);
    }
  }

  // First phase: every comparison on one stored column at once, by its storage or the integer arm.
  for (const PredicateGroup& group : groups) {
    const ColumnRef* stored = stored_column(batch, group.column);
    if (stored == nullptr) continue;
    BlockVector<EncodedComparison> tests;
    tests.reserve(group.positions.size());
    for (size_t position : group.positions) {
      const CmpShape shape = match_column_cmp_literal(predicates[position]);
      if (shape.code == NOT_A_COMPARISON) stop("grouped above");
      tests.push_back(EncodedComparison{shape.code, storage_literal(*shape.literal)});
    }
    std::optional<RowBytes> answer;
    if (std::optional<Result<RowBytes>> stored_answer = (*stored)->cmp_encoded(tests)) {
      if (!*stored_answer) return std::move(*stored_answer).error();
      answer = std::move(*stored_answer).value();
    } else if (group.positions.size() > 1) {
      answer = eval_int_conjunction(*stored, tests, batch.rows);
    }
    if (!answer) continue;
    mask.merge_counted(std::move(*answer), counters);
    for (size_t position : group.positions) handled[position] = 1;
  }

  // Second phase: the rest in list order, by value-range verdicts, the arms, then the fallback.
  for (size_t position = 0; position < predicates.size(); ++position) {
    if (handled[position] != 0) continue;
    const Program& predicate = predicates[position];
    const CmpShape shape = match_column_cmp_literal(predicate);
    const std::optional<MembershipShape> membership =
        shape.code == NOT_A_COMPARISON ? match_column_is_in(predicate) : std::nullopt;
    const ColumnRef* stored = nullptr;
    std::optional<TestVerdict> verdict;
    if (shape.code != NOT_A_COMPARISON) {
      stored = stored_column(batch, shape.column);
      if (stored != nullptr) verdict = column_range_verdict((*stored)->value_range(), shape.code, *shape.literal);
    } else if (membership) {
      stored = stored_column(batch, membership->column);
      if (stored != nullptr && membership->set->kind == SetKind::Text) {
        const std::optional<ValueRange> range = (*stored)->value_range();
        if (range && range->range_kind == ValueRange::RangeKind::StrPrefix) {
          verdict = isin_range_verdict(*membership->set, range);
        }
      }
    }
    if (verdict == TestVerdict::AllPass) continue;
    if (verdict == TestVerdict::NonePass) return empty_batch();
    if (stored != nullptr) {
      if (std::optional<RowBytes> answer = ask_arm(*stored, shape, membership, batch.rows)) {
        mask.merge_counted(std::move(*answer), counters);
        continue;
      }
    }
    Result<FallbackAnswer> answer = eval_fallback_predicate(predicate, batch.columns, batch.rows, counters);
    if (!answer) return std::move(answer).error();
    if (auto* whole = std::get_if<WholeBatch>(&*answer)) {
      if (*whole == WholeBatch::NonePass) return empty_batch();
      continue;
    }
    mask.merge(std::get<RowBytes>(std::move(*answer)));
  }
  return finish_predicate_mask(std::move(batch), mask.take(), eager_gather);
}

}  // namespace tarvik
