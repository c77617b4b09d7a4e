// Expression programs: every expression the engine evaluates row by row (a projection, a filter, a
// key, an aggregate input) is compiled once, before execution, into a flat list of operations over
// numbered slots, each op's inputs computed before it. Lowering compiles them; the batch runners of
// the pipeline run them over every batch, read-only and from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

// Op kinds, in the order of the expression variants they come from.
enum class OpKind : uint8_t {
  Col = 0,
  Lit = 1,
  Arith = 2,
  Cmp = 3,
  Bool = 4,
  Not = 5,
  Cast = 6,
  IsIn = 7,
  IsNan = 8,
  IsNull = 9,
  Neg = 10,
  Abs = 11,
  Math = 12,
  Pow = 13,
  Clip = 14,
  FillNull = 15,
  NanToNull = 16,
  Recode = 17,
  StrContains = 18,
  StrExtract = 19,
  StrLen = 20,
  Year = 21,
  Temporal = 22,
  Truncate = 23,
  IfElse = 24,
};

// The op's name as counters and messages show it ("col", "cmp", "str_extract", ...).
std::string_view op_kind_name(OpKind kind);

// One operation. Which fields are meaningful depends on the kind: `column` for col; `value` for lit
// and the literal of fill_null; `lhs`/`rhs` for arith, cmp and bool; `input` for the one-input ops;
// `cond`/`then_slot`/`otherwise` for if_else; `code` for the operator byte (ArithOp, CmpOp,
// LogicOp, MathOp, TemporalOp); `target` for cast; `exponent` for pow; `lower`/`upper` for clip;
// `text` for str_contains; `every_ns` for truncate.
struct Op {
  OpKind kind = OpKind::Col;
  uint64_t out = 0;
  uint64_t column = 0;
  uint64_t lhs = 0;
  uint64_t rhs = 0;
  uint64_t input = 0;
  uint64_t cond = 0;
  uint64_t then_slot = 0;
  uint64_t otherwise = 0;
  uint8_t code = 0;
  Kind target = Kind::Int;
  double exponent = 0.0;
  int64_t every_ns = 0;
  LitValue value;
  LitValue lower;
  LitValue upper;
  std::string text;

  // The operand slots in field order (for if_else: cond, then, otherwise).
  std::vector<uint64_t> operands() const;
};

// Op i writes slot i; every operand of op i is below i; slot_count is the number of ops.
struct Program {
  std::vector<Op> ops;
  uint64_t out_slot = 0;
  uint64_t slot_count = 0;

  // A program that only reads column `column` into its out slot.
  std::optional<uint64_t> single_column() const;
};

// Compiles `expr` against the fields of the rows it will see.
KernelResult<Program> compile_programs(const Expr& expr, const Schema& schema);
// A copy of the tree with every Alias removed, at every depth.
Expr strip_alias(const Expr& expr);
// The position of the first field named `name`.
std::optional<uint64_t> find_field_index(const Schema& schema, std::string_view name);

// "'{}' is not supported by the pipeline yet": ops, nodes and sources the engine cannot run yet.
inline constexpr std::string_view NOT_SUPPORTED_YET = "'{}' is not supported by the pipeline yet";
std::string not_supported_message(std::string_view what);

}  // namespace tarvik
