// Expression programs: every expression the engine evaluates row by row (a projection, a filter, a
// key, an aggregate input) is compiled once, before execution, into a flat list of operations over
// numbered slots, each op's inputs computed before it. Lowering compiles them; the batch runners of
// the pipeline run them over every batch, read-only and from many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "keyhash.h"
#include "plan/expr.h"
#include "plan/plan.h"
#include "probe_table.h"
#include "regex.h"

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

// --- Membership sets and recode maps ------------------------------------------------------------

// The hasher of 64-bit members: the engine's key hash of one word.
struct WordHash {
  size_t operator()(uint64_t word) const { return hash_key(std::span<const uint64_t>(&word, 1)); }
  size_t operator()(int64_t value) const { return (*this)(static_cast<uint64_t>(value)); }
};
using TextSet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

// The kind code of an is_in op's set.
enum class SetKind : uint64_t { Text = 0, Int = 1, Float = 2 };

// The members of an is_in list, built once and then read by every worker. Only the members of the
// set's kind are filled. An empty set matches no value of any kind (its kind code is Text, which
// says nothing about the operand): kernels answer false for every valid row without looking at
// the operand's kind.
struct ValueSet {
  SetKind kind = SetKind::Text;
  // Text sets: the packed words of the texts that have one (at most 8 bytes, no zero byte; the text
  // read big-endian, zero-padded), sorted ascending and as a hash set; every distinct text; and the
  // key that names the contents in per-dictionary result caches: "isin:" followed by each distinct
  // text in ascending byte order as its decimal byte length, ':' and its bytes, so that two sets
  // share a key only when they hold the same texts.
  std::vector<uint64_t> packed_words;
  std::string key;
  TextSet texts;
  std::unordered_set<uint64_t, WordHash> packed_word_set;
  // Integer sets (Int, Date, Timestamp and Time members by their number).
  std::unordered_set<int64_t, WordHash> integers;
  // Float sets: members by bit pattern, so 0.0 and -0.0 differ and a NaN can be found.
  std::unordered_set<uint64_t, WordHash> float_bits;
  // The tables the vector kernels probe: the integers or float patterns of an Int or Float set as
  // words, and the texts of a text set.
  WordProbeTable value_table;
  TextProbeTable text_table;

  bool empty() const { return texts.empty() && integers.empty() && float_bits.empty(); }
};

// The packed word of a text: its bytes read big-endian into a zero-padded word, for texts of at
// most 8 bytes without a zero byte; none otherwise.
std::optional<uint64_t> pack_text_word(std::string_view text);

// The set of an is_in list. Type when the first literal is a Bool or Null, or when the literals
// do not all fit the kind the first one picks.
KernelResult<std::shared_ptr<const ValueSet>> build_is_in_set(std::span<const LitValue> values);

// The kind code of a recode op's map.
enum class MapKind : uint64_t { TextToText = 0, IntToInt = 1, IntToText = 2 };

// The pairs of a recode, built once and then probed by every worker. Only the map and default of
// the map's kind are filled; an integer-to-text map always has its text default.
struct RecodeMap {
  MapKind kind = MapKind::TextToText;
  std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> text_to_text;
  std::unordered_map<int64_t, int64_t, WordHash> int_to_int;
  std::unordered_map<int64_t, std::string, WordHash> int_to_text;
  std::optional<std::string> text_default;
  std::optional<int64_t> int_default;
};

// The map of a recode's pairs and default; the last of repeated keys wins. Type for keys other than
// Int and Str, pairs that do not fit the kind the first pair picks, and a default of another kind.
KernelResult<std::shared_ptr<const RecodeMap>> build_recode_map(const LitPairs& pairs,
                                                                const std::optional<LitValue>& default_value);

// --- Programs ------------------------------------------------------------------------------------

// The operand slots of one op, held in place: no op reads more than three.
struct OperandSlots {
  std::array<uint64_t, 3> slots{};
  uint8_t count = 0;

  const uint64_t* begin() const noexcept { return slots.data(); }
  const uint64_t* end() const noexcept { return slots.data() + count; }
  size_t size() const noexcept { return count; }
  uint64_t operator[](size_t index) const noexcept { return slots[index]; }
};

// One operation. Which fields are meaningful depends on the kind: `column` for col; `value` for lit
// and the literal of fill_null; `lhs`/`rhs` for arith, cmp and bool; `input` for the one-input ops;
// `cond`/`then_slot`/`otherwise` for if_else; `code` for the operator byte (ArithOp, CmpOp,
// LogicOp, MathOp, TemporalOp); `target` for cast; `exponent` for pow; `lower`/`upper` for clip;
// `text` for str_contains; `every_ns` for truncate; `set` for is_in, `map` for recode and
// `pattern` for str_extract, shared by every copy of the op.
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
  std::shared_ptr<const ValueSet> set;
  std::shared_ptr<const RecodeMap> map;
  std::shared_ptr<const CompiledPattern> pattern;

  // The operand slots in field order (for if_else: cond, then, otherwise).
  OperandSlots operands() const;
};

// Op i writes slot i; every operand of op i is below i; slot_count is the number of ops.
struct Program {
  std::vector<Op> ops;
  uint64_t out_slot = 0;
  uint64_t slot_count = 0;

  // A program that only reads column `column` into its out slot.
  std::optional<uint64_t> single_column() const;
};

// Compiles `expr` against the fields of the rows it will see. A column the schema lacks, an
// aggregate, window or over node, a pow exponent that is not a number, a refused str_extract
// pattern and is_in or recode literals that build no set or map are a type mismatch.
KernelResult<Program> compile_programs(const Expr& expr, const Schema& schema);

// The op of one expression node other than Col, Lit and the nodes no program runs, with its
// operand slots left at 0 and the sets, maps and patterns it carries built: Type when they do not
// build or a pow exponent is not a number. Lowering fills in the slots; the window evaluator runs
// the op's column kernel on its operands directly.
KernelResult<Op> program_op_of(const Expr& expr);

// Several programs joined into one in which each distinct op occurs once, and the slot of each
// input program's value. is_in, recode and str_extract ops are never shared.
struct MergedPrograms {
  Program program;
  std::vector<uint64_t> out_slots;
};
MergedPrograms merge_programs(std::span<const Program* const> programs);

// A column of `len` rows (at least 1) that holds `value` in every row: one Constant cell, or for a
// null longer than a block a Directory of all-null blocks.
CellRef make_constant_column(const LitValue& value, uint64_t len);
// A copy of the tree with every Alias removed, at every depth.
Expr strip_alias(const Expr& expr);
// The position of the first field named `name`.
std::optional<uint64_t> find_field_index(const Schema& schema, std::string_view name);

// "'{}' is not supported by the pipeline": an op, node or source that reached a part of the
// pipeline without the kernel or payload it needs.
inline constexpr std::string_view NOT_SUPPORTED = "'{}' is not supported by the pipeline";
std::string not_supported_message(std::string_view what);

}  // namespace tarvik
