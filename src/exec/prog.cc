/*
 * Turns expression trees into flat lists of ops, where each op writes one slot and reads only
 * slots written before it. An expression is first copied without its aliases, then lowered
 * bottom-up while a memo gives repeated subexpressions the same slot. Sets, recode maps and
 * patterns are built at that point, so a badly typed one fails compilation with a type error.
 * Several compiled programs can then be merged into one list that shares equal ops, which works
 * only because slot numbers equal op positions. Constant columns for literals are made here as
 * well.
 */
#include "exec/prog.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "encode.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// Indexed by the numeric value of OpKind, so the order must follow the enum exactly; a kind
// inserted in the middle shifts each later name.
constexpr std::array<std::string_view, 25> OP_KIND_NAMES = {
    "col",  "lit",     "arith",     "cmp",          "bool",        "not",         "cast",
    "is_in", "is_nan", "is_null",   "neg",          "abs",         "math",        "pow",
    "clip", "fill_null", "nan_to_null", "recode",   "str_contains", "str_extract", "str_len",
    "year", "temporal", "truncate", "if_else",
};

// One lowered subexpression: its alias-free tree, the length of its longest path (a cheap filter
// before the full comparison) and the slot that holds its value.
struct MemoEntry {
  // Points into the tree being lowered, which must therefore stay alive and unmoved until lowering
  // ends.
  const Expr* expr;
  uint64_t depth;
  uint64_t slot;
};

// State shared by the whole recursion for one expression. `ops` and `memo` grow in step, one entry
// each per new slot, so a memo hit adds nothing to either.
struct Lowering {
  const Schema& schema;
  std::vector<Op> ops;
  std::vector<MemoEntry> memo;
};

struct Lowered {
  uint64_t slot;
  uint64_t depth;
};

// Calls `visit` with each operand slot field of `op`, in field order (for if_else: cond, then,
// otherwise).
template <class OpType, class Visit>
void visit_operand_slots(OpType& op, Visit&& visit) {
  // OpType may be const or not: reading slots and rewriting them go through this same switch,
  // which keeps their order equal. The default covers kinds with one input, so a new kind with
  // more operands needs its own case or the others are never visited.
  switch (op.kind) {
    case OpKind::Col:
    case OpKind::Lit: return;
    case OpKind::Arith:
    case OpKind::Cmp:
    case OpKind::Bool:
      visit(op.lhs);
      visit(op.rhs);
      return;
    case OpKind::IfElse:
      visit(op.cond);
      visit(op.then_slot);
      visit(op.otherwise);
      return;
    default: visit(op.input);
  }
}

KernelResult<Lowered> lower_expr(const Expr& expr, Lowering& lowering);

// Lowers the operands in field order; their slots, and the depth of `expr`.
KernelResult<std::pair<std::vector<uint64_t>, uint64_t>> lower_operands(const Expr& expr, Lowering& lowering) {
  std::vector<uint64_t> slots;
  uint64_t depth = 1;
  // The callback cannot end the walk early, so the first failure is kept here and the remaining
  // operands are skipped.
  std::optional<KernelError> failure;
  for_each_operand(expr, [&](const Expr& operand) {
    if (failure) return;
    KernelResult<Lowered> lowered = lower_expr(operand, lowering);
    if (!lowered) {
      failure = std::move(lowered).error();
      return;
    }
    slots.push_back(lowered->slot);
    // A leaf keeps depth 1 and a parent is one deeper than its deepest operand: in (a + b) * c the
    // sum has depth 2 and the product depth 3.
    depth = std::max(depth, lowered->depth + 1);
  });
  if (failure) return std::move(*failure);
  return std::pair(std::move(slots), depth);
}

KernelResult<Lowered> lower_expr(const Expr& expr, Lowering& lowering) {
  // Partitions, aggregates and windows are evaluated by their own stages, never by a program.
  switch (expr.tag()) {
    case ExprTag::Agg:
    case ExprTag::AggPair:
    case ExprTag::Window:
    case ExprTag::RollingBy:
    case ExprTag::Over: return KernelError::type();
    // An Alias here is a broken precondition and stops, unlike the node kinds above, which a
    // caller can pass in and gets back as a type mismatch.
    case ExprTag::Alias: stop_unreachable("strip_alias removes every Alias before lowering");
    default: break;
  }
  // Operands go first so that their ops precede this one. For a repeated subtree this costs no
  // extra ops, since its operands are found in the memo too. An operand's error is also reported
  // ahead of one in the node itself.
  KernelResult<std::pair<std::vector<uint64_t>, uint64_t>> operands = lower_operands(expr, lowering);
  if (!operands) return std::move(operands).error();
  const auto& [slots, depth] = *operands;
  // For (a + b) * (a + b), the first sum fills slots 0 (a), 1 (b) and 2 (sum). The second finds a
  // and b again, then matches the entry of depth 2 and returns slot 2, so the product lands in
  // slot 3 with both operands set to 2.
  for (const MemoEntry& entry : lowering.memo) {
    if (entry.depth == depth && compare_exprs(*entry.expr, expr)) return Lowered{entry.slot, depth};
  }
  Op op;
  if (const auto* node = expr.get_if<Expr::Col>()) {
    const std::optional<uint64_t> index = find_field_index(lowering.schema, node->name);
    if (!index) return KernelError::type();
    op.kind = OpKind::Col;
    op.column = *index;
  } else if (const auto* lit = expr.get_if<Expr::Lit>()) {
    op.kind = OpKind::Lit;
    op.value = lit->value;
  } else {
    KernelResult<Op> built = program_op_of(expr);
    if (!built) return std::move(built).error();
    op = std::move(built).value();
    size_t operand = 0;
    const std::vector<uint64_t>& operand_slots = slots;
    // Slots are matched to fields by position alone: the first lowered operand goes to the first
    // visited field. The order of for_each_operand and that of visit_operand_slots must therefore
    // agree, or an if_else would swap its branches.
    visit_operand_slots(op, [&](uint64_t& slot) { slot = operand_slots[operand++]; });
  }
  // The out slot is the op's own index; merge_programs depends on this when it looks up operand
  // slots by position.
  op.out = lowering.ops.size();
  lowering.ops.push_back(std::move(op));
  lowering.memo.push_back({&expr, depth, lowering.ops.size() - 1});
  return Lowered{lowering.ops.size() - 1, depth};
}

}  // namespace

std::string_view op_kind_name(OpKind kind) { return OP_KIND_NAMES.at(static_cast<size_t>(kind)); }

std::string not_supported_message(std::string_view what) { return fill_placeholders(NOT_SUPPORTED, {what}); }


OperandSlots Op::operands() const {
  OperandSlots operands;
  visit_operand_slots(*this, [&](uint64_t slot) { operands.slots[operands.count++] = slot; });
  return operands;
}

// Recognises a program that merely passes a column through. A renamed column qualifies as well,
// because aliases are gone before lowering.
std::optional<uint64_t> Program::single_column() const {
  if (ops.size() != 1 || ops[0].kind != OpKind::Col || ops[0].out != out_slot) return std::nullopt;
  return ops[0].column;
}

// The op of one program node, its operand slots left at 0: the literals, sets, maps and patterns
// it carries are built here, so a node that cannot run fails before its operands are evaluated.
KernelResult<Op> program_op_of(const Expr& expr) {
  Op op;
  auto one_input = [&](OpKind kind) { op.kind = kind; };
  auto two_inputs = [&](OpKind kind, uint8_t code) {
    op.kind = kind;
    op.code = code;
  };
  if (const auto* arith = expr.get_if<Expr::BinOp>()) {
    two_inputs(OpKind::Arith, static_cast<uint8_t>(arith->op));
  } else if (const auto* cmp = expr.get_if<Expr::Cmp>()) {
    two_inputs(OpKind::Cmp, static_cast<uint8_t>(cmp->op));
  } else if (const auto* logic = expr.get_if<Expr::BoolOp>()) {
    two_inputs(OpKind::Bool, static_cast<uint8_t>(logic->op));
  } else if (expr.get_if<Expr::Not>()) {
    one_input(OpKind::Not);
  } else if (const auto* cast = expr.get_if<Expr::Cast>()) {
    one_input(OpKind::Cast);
    op.target = cast->to;
  } else if (const auto* is_in = expr.get_if<Expr::IsIn>()) {
    one_input(OpKind::IsIn);
    KernelResult<std::shared_ptr<const ValueSet>> set = build_is_in_set(is_in->set);
    if (!set) return std::move(set).error();
    op.set = std::move(set).value();
  } else if (expr.get_if<Expr::IsNan>()) {
    one_input(OpKind::IsNan);
  } else if (expr.get_if<Expr::IsNull>()) {
    one_input(OpKind::IsNull);
  } else if (expr.get_if<Expr::Neg>()) {
    one_input(OpKind::Neg);
  } else if (expr.get_if<Expr::Abs>()) {
    one_input(OpKind::Abs);
  } else if (const auto* math = expr.get_if<Expr::Math>()) {
    one_input(OpKind::Math);
    op.code = static_cast<uint8_t>(math->op);
  } else if (const auto* pow = expr.get_if<Expr::Pow>()) {
    one_input(OpKind::Pow);
    // An integer exponent is widened to double, so one beyond 2^53 in magnitude may be rounded. A
    // literal of any other tag is a type mismatch.
    if (pow->exp.tag == LitTag::Int) {
      op.exponent = static_cast<double>(pow->exp.integer);
    } else if (pow->exp.tag == LitTag::Float) {
      op.exponent = pow->exp.number;
    } else {
      return KernelError::type();
    }
  } else if (const auto* clip = expr.get_if<Expr::Clip>()) {
    one_input(OpKind::Clip);
    op.lower = clip->lo;
    op.upper = clip->hi;
  } else if (const auto* fill = expr.get_if<Expr::FillNull>()) {
    one_input(OpKind::FillNull);
    op.value = fill->fill;
  } else if (expr.get_if<Expr::NanToNull>()) {
    one_input(OpKind::NanToNull);
  } else if (const auto* recode = expr.get_if<Expr::Recode>()) {
    one_input(OpKind::Recode);
    KernelResult<std::shared_ptr<const RecodeMap>> map = build_recode_map(recode->pairs, recode->default_value);
    if (!map) return std::move(map).error();
    op.map = std::move(map).value();
  } else if (const auto* contains = expr.get_if<Expr::StrContains>()) {
    one_input(OpKind::StrContains);
    op.text = contains->pat;
  } else if (const auto* extract = expr.get_if<Expr::StrExtract>()) {
    // The binding refuses such a pattern when the expression is built; a plan made another way
    // (a deserialized one) can still hold one, and its program is then a type mismatch.
    Result<CompiledPattern> pattern = compile_pattern(extract->pat);
    if (!pattern) return KernelError::type();
    one_input(OpKind::StrExtract);
    op.pattern = std::make_shared<const CompiledPattern>(std::move(pattern).value());
  } else if (expr.get_if<Expr::StrLen>()) {
    one_input(OpKind::StrLen);
  } else if (expr.get_if<Expr::Year>()) {
    one_input(OpKind::Year);
  } else if (const auto* temporal = expr.get_if<Expr::Temporal>()) {
    one_input(OpKind::Temporal);
    op.code = static_cast<uint8_t>(temporal->op);
  } else if (const auto* truncate = expr.get_if<Expr::Truncate>()) {
    one_input(OpKind::Truncate);
    op.every_ns = truncate->every_ns;
  } else if (expr.get_if<Expr::IfElse>()) {
    op.kind = OpKind::IfElse;
  } else {
    // lower_expr handles Col and Lit itself and rejects aggregates and windows beforehand, so a
    // new expression node needs a branch above before it can be lowered.
    stop_unreachable("every program expression has an op");
  }
  return op;
}


// Works on a clone, leaving the caller's expression untouched, and uses an explicit stack for the
// walk down the tree.
Expr strip_alias(const Expr& expr) {
  Expr copy = clone_expr(expr);
  // Replace each Alias by its inner expression until none is left at the root, then below.
  std::vector<Expr*> pending{&copy};
  while (!pending.empty()) {
    Expr* node = pending.back();
    pending.pop_back();
    // A loop, since aliases can nest directly: x under two aliases takes two rounds. Operands are
    // pushed only once the node is settled, so the pointers on the stack are not invalidated by a
    // later replacement.
    while (auto* alias = node->get_if<Expr::Alias>()) {
      // The inner expression is moved out to a local first, because overwriting the node destroys
      // the Alias that owns it.
      Expr inner = std::move(*alias->inner);
      *node = std::move(inner);
    }
    for_each_operand(*node, [&](Expr& operand) { pending.push_back(&operand); });
  }
  return copy;
}

// A linear search in which the first field wins when a name occurs twice; nothing is returned for
// an unknown name.
std::optional<uint64_t> find_field_index(const Schema& schema, std::string_view name) {
  for (uint64_t index = 0; index < schema.size(); ++index) {
    if (schema[index].name == name) return index;
  }
  return std::nullopt;
}

KernelResult<Program> compile_programs(const Expr& expr, const Schema& schema) {
  // Held in a local for the whole lowering because the memo keeps pointers into it.
  const Expr stripped = strip_alias(expr);
  Lowering lowering{schema, {}, {}};
  KernelResult<Lowered> root = lower_expr(stripped, lowering);
  if (!root) return std::move(root).error();
  Program program;
  // Read before the ops are moved out below. There is one slot per op, with no reuse of slots
  // whose value is no longer needed.
  program.slot_count = lowering.ops.size();
  program.out_slot = root->slot;
  program.ops = std::move(lowering.ops);
  return program;
}

// --- Membership sets and recode maps ------------------------------------------------------------

std::optional<uint64_t> pack_text_word(std::string_view text) {
  // A NUL byte is refused because short texts are padded with zeros: "a" and "a" followed by NUL
  // would otherwise give the same word. Texts over 8 bytes do not fit.
  if (text.size() > 8 || text.find('\0') != std::string_view::npos) return std::nullopt;
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) {
    // The first byte ends up highest, so comparing words as unsigned numbers orders texts
    // byte-wise: "a" is 0x6100000000000000 and "ab" is 0x6162000000000000. The cast to uint8_t
    // keeps a byte above 0x7F from being sign-extended over its neighbours.
    const uint64_t byte = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
    word = (word << 8) | byte;
  }
  return word;
}

namespace {

// These four tags all carry their value in `integer`, so one set may mix them.
bool is_int_literal(LitTag tag) {
  return tag == LitTag::Int || tag == LitTag::Date || tag == LitTag::Timestamp || tag == LitTag::Time;
}

// "isin:" and each text, ascending byte-wise, as "<byte length>:<bytes>".
std::string text_set_key(const TextSet& texts) {
  // Sorting makes the key independent of the set's iteration order, and the length prefixes keep
  // the boundaries clear: {"ab"} gives "isin:2:ab" while {"a", "b"} gives "isin:1:a1:b".
  std::vector<std::string_view> sorted(texts.begin(), texts.end());
  std::sort(sorted.begin(), sorted.end(), [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
  });
  std::string key = "isin:";
  for (std::string_view text : sorted) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  }
  return key;
}

}  // namespace

KernelResult<std::shared_ptr<const ValueSet>> build_is_in_set(std::span<const LitValue> values) {
  auto set = std::make_shared<ValueSet>();
  // With no values there is no tag to choose a kind from, so the set keeps its initial kind, gets
  // the bare key "isin:" and returns before the probe tables are filled.
  if (values.empty()) {
    set->key = text_set_key(set->texts);
    return std::shared_ptr<const ValueSet>(std::move(set));
  }
  // The first value decides the kind and each later one must fit it; a Null or Bool in the first
  // place is a type mismatch.
  const LitTag first = values.front().tag;
  if (is_int_literal(first)) {
    set->kind = SetKind::Int;
    for (const LitValue& value : values) {
      if (!is_int_literal(value.tag)) return KernelError::type();
      set->integers.insert(value.integer);
    }
  } else if (first == LitTag::Float) {
    set->kind = SetKind::Float;
    for (const LitValue& value : values) {
      if (value.tag != LitTag::Float) return KernelError::type();
      // Floats are stored as bit patterns, so membership here is by bits: 0.0 and -0.0 are
      // separate entries, and a NaN can be an entry like any other number.
      set->float_bits.insert(std::bit_cast<uint64_t>(value.number));
    }
  } else if (first == LitTag::Str) {
    set->kind = SetKind::Text;
    for (const LitValue& value : values) {
      if (value.tag != LitTag::Str) return KernelError::type();
      // Only texts that pack go into the word set, while `texts` receives all of them. The packed
      // words alone are therefore not the full set when a text is long or holds a NUL.
      if (std::optional<uint64_t> word = pack_text_word(value.text)) set->packed_word_set.insert(*word);
      set->texts.insert(value.text);
    }
    set->packed_words.assign(set->packed_word_set.begin(), set->packed_word_set.end());
    std::sort(set->packed_words.begin(), set->packed_words.end());
    set->key = text_set_key(set->texts);
  } else {
    return KernelError::type();
  }
  // At most one of the two sources is filled, as the kind picks a single branch above, so integer
  // words and float bits never mix. For a text set this list is empty.
  std::vector<uint64_t> words;
  for (int64_t value : set->integers) words.push_back(static_cast<uint64_t>(value));
  words.insert(words.end(), set->float_bits.begin(), set->float_bits.end());
  set->value_table = WordProbeTable(words);
  set->text_table = TextProbeTable(std::vector<std::string>(set->texts.begin(), set->texts.end()));
  return std::shared_ptr<const ValueSet>(std::move(set));
}

KernelResult<std::shared_ptr<const RecodeMap>> build_recode_map(const LitPairs& pairs,
                                                                const std::optional<LitValue>& default_value) {
  auto map = std::make_shared<RecodeMap>();
  const std::optional<LitTag> default_tag =
      default_value ? std::optional(default_value->tag) : std::nullopt;
  if (pairs.empty()) {
    // Without pairs only the default can hint at the kind: Int selects the integer map, Str or no
    // default leaves the initial kind, and anything else is a type mismatch.
    if (default_tag == LitTag::Int) {
      map->kind = MapKind::IntToInt;
    } else if (default_tag && default_tag != LitTag::Str) {
      return KernelError::type();
    }
  } else if (pairs.front().first.tag == LitTag::Int) {
    // Integer keys map to text only if the default is text as well. {1: "a"} with default "z" is
    // IntToText; without a default it becomes IntToInt, and the loop below then rejects "a" as a
    // type mismatch.
    const bool to_text = pairs.front().second.tag == LitTag::Str && default_tag == LitTag::Str;
    map->kind = to_text ? MapKind::IntToText : MapKind::IntToInt;
  } else if (pairs.front().first.tag == LitTag::Str) {
    map->kind = MapKind::TextToText;
  } else {
    return KernelError::type();
  }
  for (const auto& [key, value] : pairs) {
    switch (map->kind) {
      case MapKind::IntToInt:
        if (key.tag != LitTag::Int || value.tag != LitTag::Int) return KernelError::type();
        // When a key is repeated the later pair wins, so 1 to 10 followed by 1 to 20 maps 1 to 20;
        // the text maps behave the same way.
        map->int_to_int.insert_or_assign(key.integer, value.integer);
        break;
      case MapKind::IntToText:
        if (key.tag != LitTag::Int || value.tag != LitTag::Str) return KernelError::type();
        map->int_to_text.insert_or_assign(key.integer, value.text);
        break;
      case MapKind::TextToText:
        if (key.tag != LitTag::Str || value.tag != LitTag::Str) return KernelError::type();
        map->text_to_text.insert_or_assign(key.text, value.text);
        break;
    }
  }
  if (default_value) {
    const bool int_map = map->kind == MapKind::IntToInt;
    // The default must have the type of the map's output, Int for IntToInt and Str for both
    // text-valued maps.
    if (default_value->tag != (int_map ? LitTag::Int : LitTag::Str)) return KernelError::type();
    if (int_map) {
      map->int_default = default_value->integer;
    } else {
      map->text_default = default_value->text;
    }
  }
  return std::shared_ptr<const RecodeMap>(std::move(map));
}

// --- Merging -------------------------------------------------------------------------------------

namespace {

// The same kind and fields, the out slot aside; literals compare as values, floats as numbers (so
// a NaN literal equals nothing). Ops holding a set, map or pattern are never shared.
bool ops_identical(const Op& a, const Op& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    // The effect spreads upwards: since two such ops keep separate slots, ops reading them have
    // different inputs and stay separate too.
    case OpKind::IsIn:
    case OpKind::Recode:
    case OpKind::StrExtract: return false;
    case OpKind::Col: return a.column == b.column;
    case OpKind::Lit: return compare_lit_values(a.value, b.value);
    case OpKind::Arith:
    case OpKind::Cmp:
    case OpKind::Bool: return a.code == b.code && a.lhs == b.lhs && a.rhs == b.rhs;
    case OpKind::Cast: return a.target == b.target && a.input == b.input;
    case OpKind::Math:
    case OpKind::Temporal: return a.code == b.code && a.input == b.input;
    case OpKind::Pow: return a.exponent == b.exponent && a.input == b.input;
    case OpKind::Truncate: return a.every_ns == b.every_ns && a.input == b.input;
    case OpKind::Clip:
      return compare_lit_values(a.lower, b.lower) && compare_lit_values(a.upper, b.upper) && a.input == b.input;
    case OpKind::FillNull: return compare_lit_values(a.value, b.value) && a.input == b.input;
    case OpKind::StrContains: return a.text == b.text && a.input == b.input;
    case OpKind::IfElse: return a.cond == b.cond && a.then_slot == b.then_slot && a.otherwise == b.otherwise;
    // The kinds left here are told apart by their input alone. A new kind with a parameter needs
    // its own case, or ops with different parameters would be merged.
    default: return a.input == b.input;
  }
}

// Replaces each operand slot of `op` by its merged slot.
void remap_operands(Op& op, const std::vector<uint64_t>& remap) {
  visit_operand_slots(op, [&](uint64_t& slot) {
    // The table covers just the ops already merged from this program, so an operand pointing at
    // its own op or a later one stops here.
    if (slot >= remap.size()) stop_index_out_of_bounds(slot, remap.size());
    slot = remap[slot];
  });
}

}  // namespace

// Appends the programs in order, reusing an equal op wherever it came from, and records where each
// program's result ended up. Each op is compared with those kept so far, so the work grows with
// the square of the op count.
MergedPrograms merge_programs(std::span<const Program* const> programs) {
  MergedPrograms merged;
  std::vector<Op>& ops = merged.program.ops;
  merged.out_slots.reserve(programs.size());
  for (const Program* program : programs) {
    // Maps this program's slots to merged ones. Take x + 1 merged into slots 0 to 2, then x * 2:
    // its x is found at 0, its literal becomes 3 and its product 4, so the table is {0, 3, 4} and
    // the out slots are {2, 4}.
    std::vector<uint64_t> remap;
    remap.reserve(program->ops.size());
    for (const Op& op : program->ops) {
      Op candidate = op;
      // Operands must be renumbered before the search, because ops_identical compares slot numbers
      // and these mean the same thing only within the merged list.
      remap_operands(candidate, remap);
      candidate.out = ops.size();
      const auto hit = std::find_if(ops.begin(), ops.end(), [&](const Op& other) { return ops_identical(other, candidate); });
      if (hit != ops.end()) {
        remap.push_back(static_cast<uint64_t>(hit - ops.begin()));
      } else {
        remap.push_back(ops.size());
        ops.push_back(std::move(candidate));
      }
    }
    // This also stops on a program without ops, which has no slot to return.
    if (program->out_slot >= remap.size()) stop_index_out_of_bounds(program->out_slot, remap.size());
    merged.out_slots.push_back(remap[program->out_slot]);
  }
  merged.program.slot_count = ops.size();
  // Merely the last op, which need not be the result of the last program if that one was shared;
  // results are to be read through `out_slots`.
  merged.program.out_slot = ops.empty() ? 0 : ops.size() - 1;
  return merged;
}

// --- Constant columns ----------------------------------------------------------------------------

CellRef make_constant_column(const LitValue& value, uint64_t len) {
  if (len < 1) stop_assert("len >= 1");
  // Date, timestamp and time values are built as integer constants and only their kind is changed.
  // Ownership leaves the first handle through detach and is taken up again by adopt.
  const auto retagged = [&](Kind kind) {
    CellRef cell = make_int_constant(value.integer, len);
    return CellRef::adopt(set_cell_kind(cell.detach(), kind));
  };
  switch (value.tag) {
    case LitTag::Int: return make_int_constant(value.integer, len);
    case LitTag::Float: return make_float_constant(len, value.number);
    case LitTag::Bool: return make_bool_constant(value.boolean, len);
    case LitTag::Date: return retagged(Kind::Date);
    case LitTag::Timestamp: return retagged(Kind::Timestamp);
    case LitTag::Time: return retagged(Kind::Time);
    case LitTag::Str: {
      const std::string_view text = value.text;
      CellRef cell = encode_str_constant(std::span<const std::string_view>(&text, 1), std::nullopt);
      if (!cell) stop("single-lane constant str never conflicts");
      // The text is encoded once as a single lane and then stretched by changing the lane count
      // alone. As that writes to the cell in place, it must have no other holder.
      require_unique(cell.get());
      cell->lanes = len;
      return cell;
    }
    case LitTag::Null: {
      // A longer null column is split into blocks under a directory, all full except perhaps the
      // last: 2 * BLOCK_LANES + 5 lanes give three blocks, the last with 5.
      if (len <= BLOCK_LANES) return make_null_constant(value.null_kind, len);
      std::vector<CellRef> blocks;
      for (uint64_t start = 0; start < len; start += BLOCK_LANES) {
        blocks.push_back(make_null_constant(value.null_kind, std::min(BLOCK_LANES, len - start)));
      }
      std::vector<Cell*> children;
      // With the space reserved, push_back cannot fail on allocation while detached blocks are
      // held only as raw pointers.
      children.reserve(blocks.size());
      for (CellRef& block : blocks) children.push_back(block.detach());
      return CellRef::adopt(make_directory(value.null_kind, children, len, true));
    }
  }
  stop_unreachable("literal tags are Int to Null");
}

}  // namespace tarvik
