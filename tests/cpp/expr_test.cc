/*
 * Checks the basic operations on expression trees: cloning, structural comparison, depth, debug
 * text and destruction. The shared samples give one tree per node kind, and small local builders
 * give pairs that differ in a single parameter. Comparison is tested both ways round, and clones
 * are compared by structure and by text. The last two tests build very deep chains and run on a
 * small stack, where a walk or a destructor that recursed once per level would overflow.
 */
#include "plan/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expr_samples.h"
#include "plan/builders.h"
#include "plan/debug.h"
#include "small_stack.h"

namespace tarvik {
namespace {

using samples::col;
using samples::int_lit;
using samples::lit;

TEST(Expr, EveryVariantClonesEqualAndDiffersFromEveryOther) {
  std::vector<Expr> exprs = samples::one_expr_per_tag();
  // Fatal on purpose: the loop below takes the index as the tag, which means nothing once a sample
  // is missing or added.
  ASSERT_EQ(exprs.size(), 31u);
  for (size_t i = 0; i < exprs.size(); ++i) {
    SCOPED_TRACE(expr_debug_text(exprs[i]));
    // Pins the sample order to the tag values. If a kind is put in the wrong place, this fails at
    // the first index that no longer matches.
    EXPECT_EQ(static_cast<size_t>(exprs[i].tag()), i);
    Expr copy = clone_expr(exprs[i]);
    EXPECT_TRUE(compare_exprs(copy, exprs[i]));
    // The text is compared as well as the structure, so a parameter that compare_exprs overlooked
    // would still show up here if the debug text prints it.
    EXPECT_EQ(expr_debug_text(copy), expr_debug_text(exprs[i]));
    for (size_t j = 0; j < exprs.size(); ++j) {
      if (j == i) continue;
      // Runs for (i, j) and later for (j, i), so each pair of kinds is compared in both
      // directions.
      EXPECT_FALSE(compare_exprs(exprs[i], exprs[j])) << expr_debug_text(exprs[j]);
    }
  }
}

TEST(Expr, CloneSharesNothingWithItsSource) {
  // The partition list holds all the samples, so one clone has to copy each node kind as a child
  // of another node.
  Expr source = build_over_expr(build_expr_add(col("a"), int_lit(1)), samples::one_expr_per_tag());
  Expr copy = clone_expr(source);
  // Dropping the source must leave the copy whole (checked by the sanitizer build).
  source = col("gone");
  EXPECT_EQ(copy.get_if<Expr::Over>()->partition_by.size(), 31u);
  EXPECT_EQ(expr_debug_text(*copy.get_if<Expr::Over>()->inner),
            "BinOp { op: Add, lhs: Col(\"a\"), rhs: Lit(Int(1)) }");
}

Expr rolling_mean(uint64_t size, uint64_t min_samples) {
  return build_rolling_mean_expr(col("x"), size, min_samples);
}

// The inner expression is fixed, so two results can differ only in their partition keys. An empty
// list is allowed and gives an Over without keys.
Expr over(std::vector<std::string> keys) {
  ExprList partition_by;
  for (auto& key : keys) partition_by.push_back(col(key));
  return build_over_expr(col("x"), std::move(partition_by));
}

// nullopt means a recode without a default, which must stay distinct from one whose default is a
// literal.
Expr recode(std::optional<LitValue> default_value) {
  return build_recode_expr(col("c"), {{LitValue::of_int(1), LitValue::of_int(2)}}, std::move(default_value));
}

TEST(Expr, StructuralEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Expr a;
    Expr b;
    bool equal;
  };
  // Literals follow their kind first and then the value: Int 1 and Float 1.0 differ, while 0.0 and
  // -0.0 are equal as floating-point numbers are. NaN is unequal to itself, both as a literal and
  // as a node parameter such as the ewm alpha. Lists compare in order, so the sets {1, 2} and {2,
  // 1} differ.
  Case cases[] = {
      {"NaN literal and its copy", lit(LitValue::of_float(nan)), lit(LitValue::of_float(nan)), false},
      {"0.0 and -0.0", lit(LitValue::of_float(0.0)), lit(LitValue::of_float(-0.0)), true},
      {"Int 1 and Float 1.0", int_lit(1), lit(LitValue::of_float(1.0)), false},
      {"Null of Int and of Float", lit(LitValue::null_of(Kind::Int)), lit(LitValue::null_of(Kind::Float)), false},
      {"Int and Date of the same count", int_lit(5), lit(LitValue::of_date(5)), false},
      {"sets in another order", build_is_in_expr(col("x"), {LitValue::of_int(1), LitValue::of_int(2)}),
       build_is_in_expr(col("x"), {LitValue::of_int(2), LitValue::of_int(1)}), false},
      {"empty partition lists", over({}), over({}), true},
      {"partition lists of other length", over({"g"}), over({"g", "h"}), false},
      {"partition keys differ", over({"g"}), over({"h"}), false},
      {"recode without and with default", recode(std::nullopt), recode(LitValue::of_int(0)), false},
      {"recode both without default", recode(std::nullopt), recode(std::nullopt), true},
      {"recode defaults differ", recode(LitValue::of_int(0)), recode(LitValue::of_int(1)), false},
      {"rolling min_samples 3 and 1", rolling_mean(3, 3), rolling_mean(3, 1), false},
      {"rolling equal", rolling_mean(3, 1), rolling_mean(3, 1), true},
      {"rank differs in descending", build_rank_expr(col("x"), RankMethod::Min, true),
       build_rank_expr(col("x"), RankMethod::Min, false), false},
      {"rank differs in method", build_rank_expr(col("x"), RankMethod::Min, true),
       build_rank_expr(col("x"), RankMethod::Max, true), false},
      {"shift 1 and 2", build_shift_expr(col("x"), 1), build_shift_expr(col("x"), 2), false},
      {"ewm alpha NaN", build_ewm_mean_expr(col("x"), nan), build_ewm_mean_expr(col("x"), nan), false},
      {"quantiles differ", build_quantile_expr(col("x"), 0.5), build_quantile_expr(col("x"), 0.75), false},
      {"alias and its input", build_alias_expr(col("x"), "x"), col("x"), false},
      {"names differ in case", col("a"), col("A"), false},
      {"patterns differ", build_str_contains_expr(col("s"), "a"), build_str_contains_expr(col("s"), "A"), false},
      {"cast targets differ", build_cast_expr(col("x"), Kind::Int), build_cast_expr(col("x"), Kind::Float), false},
      {"clip upper bounds differ", build_clip_expr(col("x"), LitValue::of_int(0), LitValue::of_int(1)),
       build_clip_expr(col("x"), LitValue::of_int(0), LitValue::of_int(2)), false},
      {"truncate widths differ", build_truncate_expr(col("t"), 1), build_truncate_expr(col("t"), 2), false},
      {"rolling-by windows differ", build_rolling_sum_by_expr(col("x"), "t", 1),
       build_rolling_sum_by_expr(col("x"), "t", 2), false},
      {"rolling-by time columns differ", build_rolling_sum_by_expr(col("x"), "t", 1),
       build_rolling_sum_by_expr(col("x"), "u", 1), false},
      {"difference in a first operand", build_expr_add(build_expr_add(col("a"), col("b")), col("c")),
       build_expr_add(build_expr_add(col("a"), col("x")), col("c")), false},
      {"difference in a last operand", build_expr_add(build_expr_add(col("a"), col("b")), col("c")),
       build_expr_add(build_expr_add(col("a"), col("b")), col("d")), false},
      {"operands swapped", build_expr_sub(col("a"), col("b")), build_expr_sub(col("b"), col("a")), false},
  };
  // Swapping the arguments catches a comparison that looks at only one side, for instance one that
  // walks the shorter partition list and stops.
  for (const Case& c : cases) {
    EXPECT_EQ(compare_exprs(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(compare_exprs(c.b, c.a), c.equal) << c.what << " (reversed)";
  }
}

// A chain `depth` nodes deep that nests through every kind of operand slot: the first operand of
// BinOp, the last of IfElse and the partition keys of Over.
Expr deep_chain(size_t depth) {
  // The leaf counts as the first level, so the loop adds depth - 1 nodes. For depth 3, level 1
  // wraps the leaf in an IfElse and level 2 puts that in the keys of an Over.
  Expr chain = col("leaf");
  for (size_t level = 1; level < depth; ++level) {
    switch (level % 3) {
      case 0: chain = Expr::BinOp{ArithOp::Add, box_expr(std::move(chain)), box_expr(int_lit(1))}; break;
      case 1:
        chain = Expr::IfElse{box_expr(col("p")), box_expr(int_lit(2)), box_expr(std::move(chain))};
        break;
      default: {
        ExprList keys;
        keys.push_back(std::move(chain));
        chain = Expr::Over{box_expr(col("x")), std::move(keys)};
      }
    }
  }
  return chain;
}

TEST(Expr, DeepTreesAreWalkedWithoutRecursion) {
  run_on_small_stack([] {
    // The outermost node comes from level 199,999, which leaves 1 modulo 3 and is an IfElse. Below
    // it lie a BinOp (199,998) and an Over (199,997), the order the text check expects.
    const size_t depth = 200'000;
    Expr chain = deep_chain(depth);
    EXPECT_EQ(expr_depth(chain), depth);
    Expr copy = clone_expr(chain);
    EXPECT_TRUE(compare_exprs(chain, copy));
    const std::string text = expr_debug_text(copy);
    size_t overs = 0;
    for (size_t at = text.find("Over { "); at != std::string::npos; at = text.find("Over { ", at + 1)) ++overs;
    // Over nodes come from levels 2, 5, 8 and so on up to 199,997, which makes 66,666, the same as
    // 200,000 / 3 rounded down. Another depth may need another formula and another expected
    // prefix.
    EXPECT_EQ(overs, depth / 3);
    EXPECT_TRUE(text.starts_with("IfElse { cond: Col(\"p\"), then: Lit(Int(2)), otherwise: BinOp { op: Add, lhs: Over"));
    // The end of the text belongs to the two outermost nodes: the right operand and brace of the
    // BinOp, then the brace of the IfElse.
    EXPECT_TRUE(text.ends_with("Lit(Int(1)) } }"));
  });
}

TEST(Expr, LongChainIsDestroyedWithoutStackGrowth) {
  run_on_small_stack([] {
    Expr chain = deep_chain(1'000'000);
    chain = col("replaced");  // drops the million-level tree through move assignment
    // Declared inside the lambda so that its destructor also runs on the small stack. Moved
    // outside, the test would no longer cover that path.
    Expr again = deep_chain(1'000'000);
  });  // and this one through the destructor
}

}  // namespace
}  // namespace tarvik
