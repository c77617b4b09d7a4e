// Programs written op by op, the batches they run over, and the value sets and recode maps their ops
// hold, for tests of the program runners and of what runs programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmp.h"
#include "exec/prog.h"
#include "pipeline/step.h"

namespace tarvik::testing {

inline Op col_op(uint64_t out, uint64_t column) {
  Op op;
  op.kind = OpKind::Col;
  op.out = out;
  op.column = column;
  return op;
}

inline Op lit_op(uint64_t out, LitValue value) {
  Op op;
  op.kind = OpKind::Lit;
  op.out = out;
  op.value = std::move(value);
  return op;
}

inline Op unary_op(OpKind kind, uint64_t out, uint64_t input) {
  Op op;
  op.kind = kind;
  op.out = out;
  op.input = input;
  return op;
}

// A two-operand op (arith, cmp, bool) with its operator code.
inline Op binary_op(OpKind kind, uint64_t out, uint8_t code, uint64_t lhs, uint64_t rhs) {
  Op op;
  op.kind = kind;
  op.out = out;
  op.code = code;
  op.lhs = lhs;
  op.rhs = rhs;
  return op;
}

inline Op cmp_op(uint64_t out, CmpOp code, uint64_t lhs, uint64_t rhs) {
  return binary_op(OpKind::Cmp, out, static_cast<uint8_t>(code), lhs, rhs);
}

inline Op arith_op(uint64_t out, ArithOp code, uint64_t lhs, uint64_t rhs) {
  return binary_op(OpKind::Arith, out, static_cast<uint8_t>(code), lhs, rhs);
}

// Op i writes slot i; the last op's slot is the out slot.
inline Program program_of(std::vector<Op> ops) {
  Program program;
  program.slot_count = ops.size();
  program.out_slot = ops.size() - 1;
  program.ops = std::move(ops);
  return program;
}

// Compares column `column` with the literal (the literal on the left with `literal_first`).
inline Program comparison(uint64_t column, CmpOp code, LitValue value, bool literal_first = false) {
  if (literal_first) return program_of({lit_op(0, std::move(value)), col_op(1, column), cmp_op(2, code, 0, 1)});
  return program_of({col_op(0, column), lit_op(1, std::move(value)), cmp_op(2, code, 0, 1)});
}

inline Batch batch_of(BatchColumns columns, uint64_t rows) {
  Batch batch;
  batch.columns = std::move(columns);
  batch.rows = rows;
  return batch;
}

inline std::shared_ptr<const ValueSet> text_set(const std::vector<std::string>& texts) {
  std::vector<LitValue> values;
  for (const std::string& text : texts) values.push_back(LitValue::of_str(text));
  return build_is_in_set(values).value();
}

inline std::shared_ptr<const RecodeMap> recode_map_of(const LitPairs& pairs, std::optional<LitValue> fallback = std::nullopt) {
  return build_recode_map(pairs, fallback).value();
}

}  // namespace tarvik::testing
