/*
 * Checks how expressions are lowered to flat op lists, how those lists are merged, and how the
 * constant columns, membership sets and recode maps behind some ops are built. Most tests go
 * through `compiled`, which lowers an expression, checks the slot invariants and hands back the
 * program; `merged` does the same for several expressions and then joins them. Refused input is
 * expected to come back as a `KernelError::type()` result, not as an exception. The last test
 * compares values instead of op lists: it evaluates random programs alone and merged with the
 * small interpreter `run_on_lanes` and expects equal results.
 */
#include "exec/prog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encode.h"
#include "expr_samples.h"
#include "plan/builders.h"

namespace tarvik {
namespace {

using samples::col;
using samples::int_lit;
using samples::lit;

// The order matters: a Col op stores the column's position in the schema, so the tests expect 0
// for `a` and 1 for `b`.
const Schema ABS = {{"a", Kind::Int}, {"b", Kind::Int}, {"s", Kind::Str}};

// Asserts what every program must hold: op i writes slot i, operands come before their user, the
// slot count is the op count, and the out slot is a written slot (the last one when `root_last`).
void expect_program_invariants(const Program& program, bool root_last = true) {
  // A failed ASSERT returns from this helper only, so the calling test carries on with the same
  // program.
  ASSERT_EQ(program.slot_count, program.ops.size());
  for (uint64_t i = 0; i < program.ops.size(); ++i) {
    EXPECT_EQ(program.ops[i].out, i);
    // Because operands always sit in lower slots, one forward pass over the ops can evaluate a
    // program; `run_on_lanes` depends on this.
    for (uint64_t operand : program.ops[i].operands()) EXPECT_LT(operand, i) << "op " << i;
  }
  // With no ops there is no last slot, and `slot_count - 1` would mean nothing, so the out slot is
  // expected to be 0.
  if (program.ops.empty()) {
    EXPECT_EQ(program.out_slot, 0u);
  } else if (root_last) {
    EXPECT_EQ(program.out_slot, program.slot_count - 1);
  } else {
    EXPECT_LT(program.out_slot, program.slot_count);
  }
}

// A failed compile is recorded as a test failure and yields an empty program, which is why the
// sharing test asserts the op kinds before it indexes into `ops`.
Program compiled(const Expr& expr, const Schema& schema = ABS) {
  KernelResult<Program> program = compile_programs(expr, schema);
  EXPECT_TRUE(program.ok());
  if (!program) return {};
  expect_program_invariants(*program);
  return std::move(program).value();
}

std::vector<OpKind> kinds_of(const Program& program) {
  std::vector<OpKind> kinds;
  for (const Op& op : program.ops) kinds.push_back(op.kind);
  return kinds;
}

// Builds a new tree on every call, so adding two results gives equal but separate subtrees, and
// sharing them has to go by structure rather than by object.
Expr a_times_2() { return build_expr_mul(col("a"), int_lit(2)); }

TEST(CompilePrograms, SharesRepeatedSubexpressionsAndDropsAliases) {
  const Program twice = compiled(build_expr_add(col("a"), col("a")));
  ASSERT_EQ(kinds_of(twice), (std::vector{OpKind::Col, OpKind::Arith}));
  EXPECT_EQ(twice.ops[0].column, 0u);
  EXPECT_EQ(twice.ops[1].lhs, 0u);
  EXPECT_EQ(twice.ops[1].rhs, 0u);
  EXPECT_EQ(twice.ops[1].code, static_cast<uint8_t>(ArithOp::Add));
  EXPECT_EQ(twice.out_slot, 1u);
  EXPECT_EQ(twice.slot_count, 2u);

  const Program products = compiled(build_expr_add(a_times_2(), a_times_2()));
  // For a*2 + a*2 the slots are 0 for `a`, 1 for the literal, 2 for the product and 3 for the sum,
  // which reads slot 2 on both sides.
  ASSERT_EQ(kinds_of(products), (std::vector{OpKind::Col, OpKind::Lit, OpKind::Arith, OpKind::Arith}));
  EXPECT_EQ(products.ops[3].lhs, 2u);
  EXPECT_EQ(products.ops[3].rhs, 2u);

  const Program plain = compiled(build_expr_add(col("b"), int_lit(1)));
  // Aliases at the root, in the middle and stacked on each other emit no op, so the slots stay the
  // same as in the plain b + 1: column 0, literal 1, sum 2.
  const Program aliased = compiled(
      build_alias_expr(build_expr_add(build_alias_expr(build_alias_expr(col("b"), "x"), "y"), int_lit(1)), "z"));
  ASSERT_EQ(kinds_of(aliased), kinds_of(plain));
  EXPECT_EQ(aliased.ops[0].column, 1u);
  EXPECT_EQ(aliased.ops[2].lhs, 0u);
  EXPECT_EQ(aliased.ops[2].rhs, 1u);

  // Two identical is_in tests in one expression are one op; the if_else reads its three operands.
  const Expr test = build_is_in_expr(col("a"), {LitValue::of_int(1)});
  // `b` is used by both branches but gets a single Col in slot 2, which Neg reads as well. The
  // slots are 0 for `a`, 1 for the test, 2 for `b`, 3 for -b and 4 for the if_else.
  const Program branch = compiled(build_if_else_expr(clone_expr(test), col("b"), build_neg_expr(col("b"))));
  ASSERT_EQ(kinds_of(branch), (std::vector{OpKind::Col, OpKind::IsIn, OpKind::Col, OpKind::Neg, OpKind::IfElse}));
  const OperandSlots operands = branch.ops[4].operands();
  // The order is part of the check: condition, then value, else value.
  EXPECT_EQ(std::vector<uint64_t>(operands.begin(), operands.end()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(CompilePrograms, EveryExpressionKindLowersToItsOp) {
  const Schema schema = {{"a", Kind::Int}, {"f", Kind::Float}, {"s", Kind::Str}, {"t", Kind::Timestamp}};
  struct Case {
    Expr expr;
    OpKind root;
  };
  std::vector<Case> cases;
  cases.push_back({lit(LitValue::of_str("x")), OpKind::Lit});
  cases.push_back({build_lt_expr(col("a"), int_lit(3)), OpKind::Cmp});
  // `a` is an Int column, yet it is accepted here as a bool operand, so lowering does not insist
  // on a boolean input.
  cases.push_back({build_and_expr(col("a"), col("a")), OpKind::Bool});
  cases.push_back({build_not_expr(col("a")), OpKind::Not});
  cases.push_back({build_cast_expr(col("a"), Kind::Float), OpKind::Cast});
  cases.push_back({build_is_nan_expr(col("f")), OpKind::IsNan});
  cases.push_back({build_is_null_expr(col("f")), OpKind::IsNull});
  cases.push_back({build_abs_expr(col("a")), OpKind::Abs});
  cases.push_back({build_sqrt_expr(col("f")), OpKind::Math});
  cases.push_back({build_clip_expr(col("a"), LitValue::of_int(0), LitValue::of_int(9)), OpKind::Clip});
  cases.push_back({build_fill_null_expr(col("a"), LitValue::of_int(7)), OpKind::FillNull});
  cases.push_back({build_nan_to_null_expr(col("f")), OpKind::NanToNull});
  cases.push_back({build_recode_expr(col("s"), {{LitValue::of_str("a"), LitValue::of_str("b")}}, std::nullopt),
                   OpKind::Recode});
  cases.push_back({build_str_contains_expr(col("s"), "a("), OpKind::StrContains});
  cases.push_back({build_str_extract_expr(col("s"), "(a+)"), OpKind::StrExtract});
  cases.push_back({build_str_len_expr(col("s")), OpKind::StrLen});
  cases.push_back({build_year_expr(col("t")), OpKind::Year});
  cases.push_back({build_hour_expr(col("t")), OpKind::Temporal});
  cases.push_back({build_truncate_expr(col("t"), 3'600'000'000'000), OpKind::Truncate});
  // An op follows its operands, so the op for the outermost expression is the last one. Its kind
  // need not echo the builder's name: sqrt ends in Math and hour in Temporal.
  for (const Case& c : cases) {
    const Program program = compiled(c.expr, schema);
    ASSERT_FALSE(program.ops.empty());
    EXPECT_EQ(program.ops.back().kind, c.root) << op_kind_name(c.root);
  }

  const Program contains = compiled(build_str_contains_expr(col("s"), "a("), schema);
  EXPECT_EQ(contains.ops[1].text, "a(");  // kept as written; never compiled here
  const Program extract = compiled(build_str_extract_expr(col("s"), "(a+)"), schema);
  // Slot 0 holds the input column, so the op under test is at index 1. Unlike contains, extract
  // carries a pattern object, and the ASSERT keeps the next line from reading through a null
  // pointer.
  ASSERT_NE(extract.ops[1].pattern, nullptr);
  EXPECT_TRUE(extract.ops[1].pattern->has_group());
  const Program clip = compiled(build_clip_expr(col("a"), LitValue::of_int(0), LitValue::of_int(9)), schema);
  EXPECT_EQ(clip.ops[1].upper.integer, 9);
  const Program pow = compiled(build_pow_expr(col("a"), LitValue::of_int(2)), schema);
  EXPECT_EQ(pow.ops[1].kind, OpKind::Pow);
  // The exponent is given as an Int literal but stored as a floating-point value.
  EXPECT_EQ(pow.ops[1].exponent, 2.0);
  const Program truncate = compiled(build_truncate_expr(col("t"), 60), schema);
  EXPECT_EQ(truncate.ops[1].every_ns, 60);
}

TEST(CompilePrograms, RefusesWhatNoProgramCanEvaluateAsTypeMismatch) {
  // Unknown columns are refused both at the root and below it. Aggregates, cumulative sums and
  // window expressions are refused too, even when the columns they name exist.
  std::vector<Expr> refused;
  refused.push_back(col("zz"));
  refused.push_back(build_expr_add(col("a"), col("zz")));
  refused.push_back(build_sum_expr(build_expr_add(col("a"), int_lit(1))));
  refused.push_back(build_expr_add(build_cum_sum_expr(col("a")), int_lit(1)));
  ExprList partition;
  partition.push_back(col("b"));
  refused.push_back(build_over_expr(col("a"), std::move(partition)));
  refused.push_back(build_pow_expr(col("a"), LitValue::of_str("2")));
  // The pattern has no capture group, so there is nothing to extract; "(a+)" in the test above is
  // accepted.
  refused.push_back(build_str_extract_expr(col("s"), "a|b"));
  // Building the expression with a mixed list succeeds; the refusal only comes when it is
  // compiled.
  refused.push_back(build_is_in_expr(col("a"), {LitValue::of_int(1), LitValue::of_str("a")}));
  // An integer to text recode needs a text default; the same pair with one is accepted by
  // `build_recode_map` in the recode test below.
  refused.push_back(build_recode_expr(col("a"), {{LitValue::of_int(1), LitValue::of_str("a")}}, std::nullopt));
  for (const Expr& expr : refused) {
    KernelResult<Program> program = compile_programs(expr, ABS);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error(), KernelError::type());
  }
}

// --- Constant columns ------------------------------------------------------------------------------

TEST(MakeConstantColumn, BuildsOneCellOrADirectoryOfNullBlocks) {
  const CellRef long_null = make_constant_column(LitValue::null_of(Kind::Float), 5000);
  EXPECT_EQ(long_null->encoding, Encoding::Directory);
  EXPECT_EQ(long_null->kind, Kind::Float);
  EXPECT_EQ(long_null->lanes, 5000u);
  std::vector<uint64_t> lanes;
  for (const Cell* child : directory_children(long_null.get())) {
    lanes.push_back(child->lanes);
    EXPECT_EQ(child->encoding, Encoding::Constant);
    EXPECT_TRUE(child->attrs & HAS_NULLS);
  }
  // 5000 nulls split into two full blocks of 2048 and a last one of 904, since 5000 - 4096 = 904.
  EXPECT_EQ(lanes, (std::vector<uint64_t>{2048, 2048, 904}));

  // The limit is inclusive: exactly 2048 nulls still fit in one Constant cell without a directory.
  const CellRef block_null = make_constant_column(LitValue::null_of(Kind::Int), 2048);
  EXPECT_EQ(block_null->encoding, Encoding::Constant);
  EXPECT_EQ(block_null->lanes, 2048u);

  const CellRef text = make_constant_column(LitValue::of_str("hello"), 10);
  EXPECT_EQ(text->encoding, Encoding::Constant);
  EXPECT_EQ(text->kind, Kind::Str);
  EXPECT_EQ(text->lanes, 10u);

  const CellRef date = make_constant_column(LitValue::of_date(19000), 3);
  // Compares the raw enumerator value, so renumbering `Kind` fails here even if all the names
  // still match.
  EXPECT_EQ(static_cast<uint8_t>(date->kind), 16);
  EXPECT_EQ(date->encoding, Encoding::Constant);
  EXPECT_EQ(date->lanes, 3u);
  EXPECT_EQ(make_constant_column(LitValue::of_float(2.5), 4000)->lanes, 4000u);

  // A length of zero breaks a precondition and throws, unlike the refusals that return an error
  // result. The explicit try block lets the test check the message as well as the type.
  try {
    make_constant_column(LitValue::of_int(1), 0);
    ADD_FAILURE() << "a column of no rows was made";
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "assertion failed: len >= 1");
  }
}

// --- Membership sets -------------------------------------------------------------------------------

std::shared_ptr<const ValueSet> literal_set(const LitList& values) {
  KernelResult<std::shared_ptr<const ValueSet>> set = build_is_in_set(values);
  EXPECT_TRUE(set.ok());
  // On failure this returns an empty set rather than null, so callers can still dereference the
  // result after the failure is recorded.
  return set ? *set : std::make_shared<const ValueSet>();
}

TEST(BuildIsInSet, CollectsMembersByKind) {
  const auto ints = literal_set({LitValue::of_int(3), LitValue::of_int(1), LitValue::of_int(3)});
  EXPECT_EQ(ints->kind, SetKind::Int);
  EXPECT_EQ(ints->integers.size(), 2u);

  // Dates and integers may share one Int set, whereas a float followed by an integer is refused
  // further down.
  const auto dated = literal_set({LitValue::of_date(5), LitValue::of_int(-7)});
  EXPECT_EQ(dated->kind, SetKind::Int);
  EXPECT_TRUE(dated->integers.contains(5) && dated->integers.contains(-7));

  const auto floats = literal_set({LitValue::of_float(0.0), LitValue::of_float(-0.0), LitValue::of_float(NAN)});
  EXPECT_EQ(floats->kind, SetKind::Float);
  // Floats are members by bit pattern: 0.0 and -0.0 differ in the sign bit and count as two, and
  // NaN can be a member although it never compares equal to itself.
  EXPECT_EQ(floats->float_bits.size(), 3u);

  const auto texts = literal_set({LitValue::of_str("b"), LitValue::of_str("a"), LitValue::of_str("b")});
  EXPECT_EQ(texts->kind, SetKind::Text);
  EXPECT_EQ(texts->texts.size(), 2u);
  // The first byte goes into the highest position and the rest is zero, so "a" (0x61) becomes
  // 0x6100000000000000. The words come out sorted although the input was b, a, b.
  EXPECT_EQ(texts->packed_words, (std::vector<uint64_t>{0x6100000000000000, 0x6200000000000000}));
  EXPECT_EQ(texts->packed_word_set.size(), 2u);
  // Each member is written as its length, a colon and its bytes, in sorted order with duplicates
  // removed: "1:a" followed by "1:b".
  EXPECT_EQ(texts->key, "isin:1:a1:b");

  // Neither text packs. The first has nine bytes and a word holds eight; the second contains a
  // zero byte, which could not be told from the padding of a shorter text. The explicit length 3
  // is needed because a plain C string would end at that zero.
  const auto unpacked = literal_set({LitValue::of_str("ninebytes"), LitValue::of_str(std::string("a\0b", 3))});
  EXPECT_EQ(unpacked->texts.size(), 2u);
  EXPECT_TRUE(unpacked->packed_words.empty());
  EXPECT_TRUE(unpacked->packed_word_set.empty());
  EXPECT_EQ(pack_text_word("abcdefgh"), 0x6162636465666768u);
  EXPECT_EQ(pack_text_word("\xff"), 0xff00000000000000u);

  // An empty list matches nothing whatever the operand kind.
  const auto empty = literal_set({});
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->kind, SetKind::Text);
  EXPECT_FALSE(literal_set({LitValue::of_str("")})->empty());
}

TEST(BuildIsInSet, TextKeysNameExactlyTheMembers) {
  const auto key = [](const LitList& values) { return literal_set(values)->key; };
  EXPECT_NE(key({}), key({LitValue::of_str("")}));
  // The length prefix keeps these apart: "isin:3:" with three bytes against "isin:1:a1:b". The
  // literal is split in two because otherwise the `b` would be read as a further hex digit of the
  // escape.
  EXPECT_NE(key({LitValue::of_str("a\x1f" "b")}), key({LitValue::of_str("a"), LitValue::of_str("b")}));
  // A member that looks like an encoded entry is still distinct: it gives "isin:3:1:a", while
  // plain "a" gives "isin:1:a".
  EXPECT_NE(key({LitValue::of_str("1:a")}), key({LitValue::of_str("a")}));
  EXPECT_EQ(key({LitValue::of_str("b"), LitValue::of_str("a")}), key({LitValue::of_str("a"), LitValue::of_str("b")}));
  // Bytes sort as unsigned values, and a prefix sorts first.
  EXPECT_EQ(key({LitValue::of_str("\xc3"), LitValue::of_str("ab"), LitValue::of_str("a")}),
            "isin:1:a2:ab1:\xc3");
}

TEST(BuildIsInSet, RefusesMixedAndUnsupportedLiterals) {
  // Mixed kinds are refused whichever comes first, a bool is refused even on its own, and a null
  // is refused in either position even when its kind matches the other members.
  const std::vector<LitList> refused = {
      {LitValue::of_int(1), LitValue::of_str("a")},
      {LitValue::of_str("a"), LitValue::of_int(1)},
      {LitValue::of_float(1.0), LitValue::of_int(1)},
      {LitValue::of_bool(true)},
      {LitValue::null_of(Kind::Int), LitValue::of_int(1)},
      {LitValue::of_int(1), LitValue::null_of(Kind::Int)},
  };
  for (const LitList& values : refused) {
    KernelResult<std::shared_ptr<const ValueSet>> set = build_is_in_set(values);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), KernelError::type());
  }
}

// --- Recode maps -----------------------------------------------------------------------------------

TEST(BuildRecodeMap, PicksTheKindFromTheFirstPairAndTheDefault) {
  const auto I = LitValue::of_int;
  const auto S = LitValue::of_str;
  auto built = build_recode_map({{I(1), I(10)}, {I(2), I(5)}, {I(1), I(20)}}, std::nullopt);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->kind, MapKind::IntToInt);
  // Key 1 appears twice, with 10 and then 20; the later pair wins.
  EXPECT_EQ((*built)->int_to_int.at(1), 20);
  EXPECT_FALSE((*built)->int_default.has_value());

  built = build_recode_map({{I(1), S("a")}}, S("z"));
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->kind, MapKind::IntToText);
  EXPECT_EQ((*built)->int_to_text.at(1), "a");
  EXPECT_EQ((*built)->text_default, "z");

  built = build_recode_map({{S("a"), S("b")}}, std::nullopt);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->kind, MapKind::TextToText);
  EXPECT_EQ((*built)->text_to_text.at("a"), "b");
  EXPECT_FALSE((*built)->text_default.has_value());

  // Without pairs the default alone decides the kind, so an integer default gives an integer map.
  built = build_recode_map({}, I(4));
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->kind, MapKind::IntToInt);
  EXPECT_TRUE((*built)->int_to_int.empty());
  EXPECT_EQ((*built)->int_default, 4);

  // With neither pairs nor default there is nothing to infer from, and the result is an empty text
  // map rather than an error.
  built = build_recode_map({}, std::nullopt);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->kind, MapKind::TextToText);

  struct Refused {
    LitPairs pairs;
    std::optional<LitValue> default_value;
  };
  // The cases cover a missing or wrongly typed default, text mapped to an integer, a later pair
  // that disagrees with the first, and unsupported kinds. A date key is refused here even though
  // membership sets accept dates alongside integers.
  const std::vector<Refused> refused = {
      {{{I(1), S("a")}}, std::nullopt},
      {{{I(1), S("a")}}, I(0)},
      {{{I(1), I(2)}}, S("z")},
      {{{S("a"), S("b")}}, I(0)},
      {{{S("a"), I(1)}}, std::nullopt},
      {{{I(1), I(2)}, {S("a"), I(3)}}, std::nullopt},
      {{{LitValue::of_date(1), I(2)}}, std::nullopt},
      {{{LitValue::of_float(1.0), I(2)}}, std::nullopt},
      {{}, LitValue::of_bool(true)},
  };
  for (const Refused& r : refused) {
    KernelResult<std::shared_ptr<const RecodeMap>> map = build_recode_map(r.pairs, r.default_value);
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error(), KernelError::type());
  }
}

// --- Merging ---------------------------------------------------------------------------------------

// The merge of the programs of `exprs` over ABS.
template <class... Exprs>
MergedPrograms merged(const Exprs&... exprs) {
  // The comma fold below runs left to right, so program i, and with it `out_slots[i]`, belongs to
  // argument i.
  std::vector<Program> programs;
  (programs.push_back(compiled(exprs)), ...);
  // Pointers are taken only once `programs` is full, since a later push_back could reallocate the
  // vector and leave them dangling.
  std::vector<const Program*> pointers;
  for (const Program& program : programs) pointers.push_back(&program);
  MergedPrograms result = merge_programs(pointers);
  expect_program_invariants(result.program);
  return result;
}

TEST(MergePrograms, SharesIdenticalOpsAcrossPrograms) {
  const auto sum_mean = merged(col("a"), col("a"));  // the inputs of sum(a) and mean(a)
  EXPECT_EQ(kinds_of(sum_mean.program), (std::vector{OpKind::Col}));
  EXPECT_EQ(sum_mean.out_slots, (std::vector<uint64_t>{0, 0}));

  const auto plus_one = build_expr_add(col("a"), int_lit(1));
  const auto twice = merged(plus_one, plus_one);
  EXPECT_EQ(twice.program.ops.size(), 3u);
  EXPECT_EQ(twice.out_slots, (std::vector<uint64_t>{2, 2}));

  // Operand order counts: a + b reads slots 0 and 1 while b + a reads 1 and 0, so two columns and
  // two sums make four ops.
  const auto swapped = merged(build_expr_add(col("a"), col("b")), build_expr_add(col("b"), col("a")));
  EXPECT_EQ(swapped.program.ops.size(), 4u);
  EXPECT_EQ(swapped.out_slots, (std::vector<uint64_t>{2, 3}));

  const auto test = build_is_in_expr(col("a"), {LitValue::of_int(1)});
  const auto sets = merged(test, test);
  // The equal tests from two programs remain two IsIn ops, but both read the single shared column
  // in slot 0.
  EXPECT_EQ(kinds_of(sets.program), (std::vector{OpKind::Col, OpKind::IsIn, OpKind::IsIn}));
  EXPECT_EQ(sets.program.ops[2].input, 0u);

  EXPECT_EQ(merged(lit(LitValue::of_float(2.0)), lit(LitValue::of_float(2.0))).program.ops.size(), 1u);
  const auto nan = lit(LitValue::of_float(std::numeric_limits<double>::quiet_NaN()));
  // NaN is not equal to itself, so the two literals stay separate, while the two 2.0 literals
  // above became one op.
  EXPECT_EQ(merged(nan, nan).program.ops.size(), 2u);

  // Later programs read the merged slots of what they share.
  const auto chained = merged(col("b"), build_expr_mul(col("a"), col("b")));
  // Alone, the product has `a` in slot 0 and `b` in slot 1. Here `b` already holds slot 0 from the
  // first program and `a` is added as slot 1, so both operands have to be renumbered.
  EXPECT_EQ(chained.program.ops[2].lhs, 1u);
  EXPECT_EQ(chained.program.ops[2].rhs, 0u);

  const MergedPrograms none = merge_programs({});
  EXPECT_TRUE(none.program.ops.empty());
  EXPECT_EQ(none.program.slot_count, 0u);
  EXPECT_EQ(none.program.out_slot, 0u);
  EXPECT_TRUE(none.out_slots.empty());
}

TEST(MergePrograms, KeepsTheSharedMembersOfCopiedOps) {
  // Held in an optional so that the source program can be destroyed before the merged one is
  // examined.
  std::optional<Program> program = compiled(build_is_in_expr(col("a"), {LitValue::of_int(4)}));
  // Keeping this reference means the set's address cannot be reused, so the later pointer
  // comparison really shows that the same set was carried over.
  const std::shared_ptr<const ValueSet> set = program->ops[1].set;
  const Program* one = &*program;
  MergedPrograms result = merge_programs(std::span(&one, 1));
  program.reset();
  ASSERT_EQ(result.program.ops[1].set, set);
  EXPECT_TRUE(result.program.ops[1].set->integers.contains(4));
}

// The values of a program of col, lit and arith ops over Int lanes, slot by slot.
std::vector<std::vector<int64_t>> run_on_lanes(const Program& program, const std::vector<std::vector<int64_t>>& columns) {
  // The row count comes from the first column, so at least one column is required and all of them
  // must have the same length.
  const size_t rows = columns[0].size();
  // The vector gets its full size up front and is not resized in the loop, so the reference `out`
  // stays valid while other slots are read.
  std::vector<std::vector<int64_t>> slots(program.slot_count);
  for (const Op& op : program.ops) {
    std::vector<int64_t>& out = slots[op.out];
    switch (op.kind) {
      case OpKind::Col: out = columns.at(op.column); break;
      case OpKind::Lit: out.assign(rows, op.value.integer); break;
      case OpKind::Neg:
        // Subtracting as unsigned makes the smallest int64 wrap to itself; negating it as a signed
        // value would be undefined behaviour.
        for (int64_t v : slots[op.input]) out.push_back(static_cast<int64_t>(0 - static_cast<uint64_t>(v)));
        break;
      case OpKind::Arith:
        for (size_t i = 0; i < rows; ++i) {
          // Working in unsigned makes overflow wrap instead of being undefined. It does matter: at
          // depth 3 a product can have eight leaves, and 1000 to the eighth power is far beyond
          // int64.
          const uint64_t l = slots[op.lhs][i];
          const uint64_t r = slots[op.rhs][i];
          const auto arith = static_cast<ArithOp>(op.code);
          // Any code other than Add or Sub is treated as a multiplication, which holds because
          // `random_expr` emits only Add, Sub and Mul.
          out.push_back(static_cast<int64_t>(arith == ArithOp::Add ? l + r : arith == ArithOp::Sub ? l - r : l * r));
        }
        break;
      default: ADD_FAILURE() << "unexpected op " << op_kind_name(op.kind);
    }
  }
  return slots;
}

Expr random_expr(std::mt19937_64& rng, int depth) {
  // At depth 0 only picks 0 and 1 are possible, both leaves, which ends the recursion. Picks 3 to
  // 5 index the operator table below after subtracting 3.
  const int pick = static_cast<int>(rng() % (depth > 0 ? 6 : 2));
  if (pick == 0) return col(std::string(1, "abc"[rng() % 3]));
  // Just three literals and three columns are in play, so subexpressions repeat often and give the
  // merge something to share.
  if (pick == 1) return int_lit(static_cast<int64_t>(rng() % 3));
  if (pick == 2) return build_neg_expr(random_expr(rng, depth - 1));
  const ArithOp ops[] = {ArithOp::Add, ArithOp::Sub, ArithOp::Mul};
  return build_arith_expr(ops[pick - 3], random_expr(rng, depth - 1), random_expr(rng, depth - 1));
}

TEST(MergePrograms, MergedProgramGivesEveryInputProgramsValues) {
  const Schema schema = {{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}};
  // A fixed seed makes the engine produce the same number sequence on every run.
  std::mt19937_64 rng(21);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<int64_t>> columns(3);
    for (auto& column : columns) {
      // The cast comes before the subtraction: 0 to 2000 becomes -1000 to 1000, whereas
      // subtracting from the unsigned value would wrap for anything below 1000.
      for (int row = 0; row < 8; ++row) column.push_back(static_cast<int64_t>(rng() % 2001) - 1000);
    }
    std::vector<Program> programs;
    // Draws the count once, from 0 to 4, so some rounds can also merge no programs at all.
    for (uint64_t n = rng() % 5; n > 0; --n) programs.push_back(compiled(random_expr(rng, 3), schema));
    std::vector<const Program*> pointers;
    for (const Program& program : programs) pointers.push_back(&program);
    const MergedPrograms result = merge_programs(pointers);
    // The merged out slot is expected to be the last slot, which need not belong to the last
    // input: for a + b followed by `a`, the out slots are 2 and 0. Results must therefore be
    // looked up through `out_slots`.
    expect_program_invariants(result.program);
    ASSERT_EQ(result.out_slots.size(), programs.size());
    uint64_t total_ops = 0;
    for (const Program& program : programs) total_ops += program.ops.size();
    // Merging may drop duplicate ops but must not add any.
    EXPECT_LE(result.program.ops.size(), total_ops);
    const auto merged_slots = run_on_lanes(result.program, columns);
    for (size_t i = 0; i < programs.size(); ++i) {
      const auto alone = run_on_lanes(programs[i], columns);
      // Program i's result sits at its own out slot when run alone and at `out_slots[i]` after the
      // merge; all rows have to agree.
      EXPECT_EQ(merged_slots[result.out_slots[i]], alone[programs[i].out_slot]) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tarvik
