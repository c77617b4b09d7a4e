/*
 * Checks the byte format of plans from both directions: the exact bytes written for small plans
 * and expressions, and what the reader accepts or refuses. Plan bytes are a magic, a version byte
 * and one node tree, while expressions can also be written and read alone. Most round trips write
 * a plan, read it back and write it again, so reader and writer are held to each other, and the
 * golden bytes pin the format itself. Refusal cases are mostly hand-built byte strings with one
 * thing wrong, and a refusal counts only if it is the type error.
 */
#include "plan/serialize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "expr_samples.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan_samples.h"

namespace tarvik {
namespace {

using samples::col;
using samples::int_lit;
using samples::lit;
using samples::schema_of;

// Takes ints so that characters, decimal tags and hex bytes can be mixed in one list; each is
// converted to a byte, so values must stay within 0 to 255.
PlanBytes hex(std::initializer_list<int> bytes) { return PlanBytes(bytes.begin(), bytes.end()); }

// Puts the four magic bytes and the version in front of a bare node, which places the node's tag
// at offset 5.
PlanBytes enveloped(const PlanBytes& node) {
  PlanBytes out(PLAN_MAGIC.begin(), PLAN_MAGIC.end());
  out.push_back(PLAN_FORMAT_VERSION);
  out.insert(out.end(), node.begin(), node.end());
  return out;
}

// Borrows the bytes without copying, so the vector must outlive the view.
std::string_view view(const PlanBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A failed write is recorded as a test failure and yields empty bytes, so callers can go on
// comparing.
PlanBytes bytes_of(const Plan& plan) {
  KernelResult<PlanBytes> bytes = serialize_plan(plan);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : PlanBytes{};
}

// Expressions written this way carry no magic or version, so the result starts directly with the
// expression tag.
PlanBytes bytes_of(const Expr& expr) {
  PlanBytes out;
  write_expr(out, expr);
  return out;
}

// Reads `bytes` back, checks that writing the result gives the same bytes and the same plan text,
// and returns the plan.
Plan round_trip(const Plan& plan) {
  const PlanBytes first = bytes_of(plan);
  KernelResult<Plan> read = deserialize_plan(view(first));
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(bytes_of(*read), first);
  // Equal bytes alone would miss a field that the writer leaves out both times; the text of the
  // original plan is compared for that reason.
  EXPECT_EQ(render_plan_text(*read), render_plan_text(plan));
  return std::move(read).value();
}

// Any other error than the type error does not count as a refusal.
bool refused(const PlanBytes& bytes) {
  KernelResult<Plan> read = deserialize_plan(view(bytes));
  return !read.ok() && read.error() == KernelError::type();
}

Plan native_scan() { return samples::scan_of(schema_of({{"a", Kind::Int}, {"t", Kind::Timestamp}})); }

// A Table source stands for rows in memory and has no byte form, so serialize_plan must fail on
// any plan that holds one.
Plan table_scan() { return make_scan(ScanSource{ScanSource::Table{}}, schema_of({{"a", Kind::Int}})); }

Plan shared_scan(uint64_t id, Plan subplan) {
  return make_scan(ScanSource{ScanSource::Shared{id, std::make_shared<const Plan>(std::move(subplan))}},
                   schema_of({{"a", Kind::Int}}));
}

TEST(PlanVarint, WritesMinimalFormsAndReadsPaddedOnes) {
  const struct {
    uint64_t value;
    // Each byte carries 7 bits. 16,383 is 2^14 - 1 and still fits two bytes, 16,384 needs a third,
    // and a full 64-bit value takes nine bytes for 63 bits plus a tenth for the last one.
    size_t length;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {300, 2}, {16383, 2}, {16384, 3}, {UINT64_MAX, 10}};
  for (const auto& [value, length] : cases) {
    PlanBytes out;
    write_varint(out, value);
    EXPECT_EQ(out.size(), length) << value;
    PlanCursor cursor{out.data(), out.size(), 0};
    KernelResult<uint64_t> read = read_varint(cursor);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, value);
    // Nothing left over shows that the reader consumed exactly the bytes the writer made.
    EXPECT_EQ(cursor.left(), 0u);
  }
  PlanBytes largest;
  write_varint(largest, UINT64_MAX);
  EXPECT_EQ(largest, hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  // Nine bytes with the continuation bit set fill bits 0 to 62, so the tenth byte appended below
  // supplies only bit 63.
  const PlanBytes zeros9 = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  const PlanBytes ones9 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto with = [](PlanBytes bytes, std::initializer_list<int> tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  // A tenth byte of 0x7F gives the same value as 0x01, as just its lowest bit fits. Padding such
  // as 0x80 0x00 is read as 0. A continuation bit on the tenth byte, or input that ends while one
  // is set, is an error, shown as nullopt.
  const struct {
    PlanBytes bytes;
    std::optional<uint64_t> value;
  } reads[] = {
      {with(zeros9, {0x01}), uint64_t{1} << 63},
      {with(zeros9, {0x7F}), uint64_t{1} << 63},  // the dropped bits are no error
      {hex({0x80, 0x00}), 0},
      {hex({0xFF, 0x00}), 127},
      {with(ones9, {0x80}), std::nullopt},
      {with(ones9, {0x80, 0x00}), std::nullopt},
      {hex({0x80}), std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [bytes, value] : reads) {
    PlanCursor cursor{bytes.data(), bytes.size(), 0};
    KernelResult<uint64_t> read = read_varint(cursor);
    ASSERT_EQ(read.ok(), value.has_value());
    if (value) {
      EXPECT_EQ(*read, *value);
    }
  }
}

TEST(PlanBytesGolden, ExpressionsAndLiterals) {
  // A column is tag 0, the length of its name and the name, here one byte for the letter a.
  EXPECT_EQ(bytes_of(col("a")), hex({0x00, 0x01, 0x61}));
  // Tag 2 and operation 0 come before both operands. The literal is tag 1, type 0 and the value 1
  // in eight bytes, lowest byte first.
  EXPECT_EQ(bytes_of(build_expr_add(col("a"), int_lit(1))),
            hex({0x02, 0x00, 0x00, 0x01, 0x61, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  // A null literal has tag 7 of its own, followed by the kind it would have had, so the type
  // survives without a value.
  EXPECT_EQ(bytes_of(lit(LitValue::null_of(Kind::Timestamp))), hex({0x01, 0x07, 0x11}));
  EXPECT_EQ(bytes_of(lit(LitValue::of_bool(true))), hex({0x01, 0x02, 0x01}));
  // Wire tags and window codes of their own.
  EXPECT_EQ(bytes_of(build_is_null_expr(col("a")))[0], 22);
  // A window is tag 20 and its own code, here 10, with the operand after the operation.
  EXPECT_EQ(bytes_of(build_cum_min_expr(col("a"))), hex({20, 10, 0x00, 0x01, 0x61}));
  EXPECT_EQ(bytes_of(build_sum_expr(col("a"))), hex({8, 0, 0x00, 0x01, 0x61}));
  const PlanBytes quantile = bytes_of(build_quantile_expr(col("a"), 0.5));
  // The parameter sits between the operation code and the operand: 0.5 is 0x3FE0000000000000 as a
  // double, stored lowest byte first.
  EXPECT_EQ(quantile, hex({8, 11, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 0x00, 0x01, 0x61}));
  // A recode without a default ends with the zero byte of an absent optional.
  EXPECT_EQ(bytes_of(build_recode_expr(col("a"), {}, std::nullopt)).back(), 0);
}

TEST(PlanBytesGolden, PlanNodes) {
  const Schema x = schema_of({{"x", Kind::Int}});
  const Plan parquet = make_scan(ScanSource{ScanSource::Parquet{"/d/a.parq", x}}, x);
  // After the nine-byte path come the source schema and then the scan's own schema, each a field
  // count, a name and a kind. Three zero bytes end the node for an absent projection, predicate
  // and limit.
  const PlanBytes expected = enveloped({0x00, 0x03, 0x09, '/', 'd', '/', 'a', '.', 'p', 'a', 'r', 'q', 0x01, 0x01,
                                        'x', 0x01, 0x01, 0x01, 'x', 0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ(expected.size(), 28u);
  EXPECT_EQ(bytes_of(parquet), expected);
  round_trip(parquet);

  const Plan bare = make_scan(ScanSource{ScanSource::Native{"", {}}}, {});
  EXPECT_EQ(bytes_of(bare), enveloped({0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  round_trip(bare);

  // Two bytes make this the shortest valid node, which is why the malformed cases below use 0x09
  // 0x00 as a filler input.
  const Plan empty_union = Plan::Union{};
  EXPECT_EQ(bytes_of(empty_union), enveloped({0x09, 0x00}));
  round_trip(empty_union);
}

TEST(PlanBytesGolden, AsofFormsAndTolerance) {
  auto asof = [](AsofStrategy strategy, std::optional<int64_t> tolerance) {
    return Plan(Plan::Asof{box_plan(native_scan()), box_plan(native_scan()), "t", "t", {}, strategy, tolerance});
  };
  // Four magic bytes and the version come first, so the node tag is at index 5.
  const size_t tag_at = 5;
  // A backward join without tolerance has a compact form, tag 8. Another strategy or any tolerance
  // needs the full form, tag 10, which adds a strategy byte and an optional tolerance.
  EXPECT_EQ(bytes_of(asof(AsofStrategy::Backward, std::nullopt))[tag_at], 8);
  EXPECT_EQ(bytes_of(asof(AsofStrategy::Forward, std::nullopt))[tag_at], 10);
  const PlanBytes with_tolerance = bytes_of(asof(AsofStrategy::Backward, 1));
  EXPECT_EQ(with_tolerance[tag_at], 10);
  const PlanBytes tail(with_tolerance.end() - 10, with_tolerance.end());
  // The last ten bytes are strategy 0, the mark for a present tolerance, and the value 1 in eight
  // bytes.
  EXPECT_EQ(tail, hex({0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  // A tolerance of 0 is present and not the same as none, so it must not fall back to the compact
  // tag.
  EXPECT_EQ(bytes_of(asof(AsofStrategy::Backward, 0))[tag_at], 10);

  // The full form of the compact node reads back into it and is written compact again.
  PlanBytes full = bytes_of(asof(AsofStrategy::Backward, std::nullopt));
  full[tag_at] = 10;
  // The two zeros are the strategy byte for backward and the mark for no tolerance, which the
  // compact form leaves out.
  full.push_back(0);
  full.push_back(0);
  KernelResult<Plan> read = deserialize_plan(view(full));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(bytes_of(*read), bytes_of(asof(AsofStrategy::Backward, std::nullopt)));

  PlanBytes short_tolerance = bytes_of(asof(AsofStrategy::Forward, 7));
  // Leaves seven of the tolerance's eight bytes, so the read runs out of input.
  short_tolerance.pop_back();
  EXPECT_TRUE(refused(short_tolerance));
}

// --- Random plans ----------------------------------------------------------------------------------

std::vector<Expr> window_samples() {
  std::vector<Expr> out;
  out.push_back(build_cum_sum_expr(col("a")));
  out.push_back(build_cum_min_expr(col("a")));
  out.push_back(build_cum_max_expr(col("a")));
  // A negative count shows whether the sign survives the trip.
  out.push_back(build_shift_expr(col("a"), -3));
  out.push_back(build_diff_expr(col("a")));
  for (WindowTag tag : {WindowTag::RollingMean, WindowTag::RollingSum, WindowTag::RollingMin, WindowTag::RollingMax,
                        WindowTag::RollingStd, WindowTag::RollingVar}) {
    out.push_back(build_rolling_expr(tag, col("a"), 300, 2));
  }
  for (WindowTag tag : {WindowTag::EwmMean, WindowTag::EwmStd, WindowTag::EwmVar}) {
    out.push_back(build_ewm_expr(tag, col("a"), 0.25));
  }
  out.push_back(build_rank_expr(col("a"), RankMethod::Ordinal, false));
  out.push_back(build_row_number_expr(col("a")));
  out.push_back(build_forward_fill_expr(col("a")));
  // Covers negative values, a string outside ASCII and a null with a kind, where a lost sign, byte
  // length or kind would show.
  for (LitValue value : {LitValue::of_int(-5), LitValue::of_str("é"), LitValue::of_date(-1), LitValue::of_timestamp(9),
                         LitValue::of_time(12), LitValue::of_bool(false), LitValue::null_of(Kind::Time)}) {
    out.push_back(lit(std::move(value)));
  }
  return out;
}

// Builds random plan trees from a pool of sample expressions. A fixed seed makes the sequence
// repeat with the same standard library, so a failing plan can be built again. The pool is filled
// once and must never be empty, because pick needs at least one choice.
class RandomPlans {
 public:
  explicit RandomPlans(uint32_t seed) : rng_(seed) {
    for (Expr& expr : samples::one_expr_per_tag()) exprs_.push_back(std::move(expr));
    for (Expr& expr : window_samples()) exprs_.push_back(std::move(expr));
  }

  Expr expr() {
    // The pool entry is cloned because the plan takes ownership of its expressions and the same
    // entry may be drawn again.
    Expr picked = clone_expr(exprs_[pick(exprs_.size())]);
    // About one expression in three gets an alias. Without the explicit move, the other branch of
    // the conditional would need a copy.
    return pick(3) == 0 ? build_alias_expr(std::move(picked), "n") : std::move(picked);
  }
  ExprList exprs() {
    ExprList out;
    for (size_t i = pick(3) + 1; i > 0; --i) out.push_back(expr());
    return out;
  }

  Plan plan(int depth) {
    // Depth 0 allows only a scan, which ends the recursion. Above that, 0 to 10 are drawn and 0
    // again gives a scan, so branches end at different depths.
    const int choice = depth == 0 ? 0 : static_cast<int>(pick(11));
    auto input = [&] { return box_plan(plan(depth - 1)); };
    switch (choice) {
      case 1: return Plan::Select{input(), exprs()};
      case 2: return Plan::With{input(), exprs()};
      case 3: return Plan::Filter{input(), expr()};
      case 4: return Plan::Group{input(), exprs(), exprs()};
      case 5: return Plan::Sort{input(), {{"a", true}, {"b", false}}};
      case 6: return Plan::Slice{input(), pick(1000), uint64_t{1} << 40};
      // 2^40 does not fit 32 bits, so a length cut to a narrower type would change the result.
      case 7: return Plan::Join{input(), input(), {{"a", "b"}}, static_cast<JoinKind>(pick(4))};
      case 8:
        return Plan::Asof{input(), input(), "t", "u", {{"g", "h"}}, static_cast<AsofStrategy>(pick(3)),
                          pick(2) ? std::optional<int64_t>(pick(100)) : std::nullopt};
      case 9: {
        Plan::Union together;
        // Draws zero to two inputs, so an empty union also turns up inside larger plans.
        for (size_t i = pick(3); i > 0; --i) together.inputs.push_back(plan(depth - 1));
        return together;
      }
      // Each shared scan takes a new id, because the reader refuses one id that stands for two
      // different subplans.
      case 10: return shared_scan(next_id_++, plan(depth - 1));
      default: return scan();
    }
  }

 private:
  // The distribution includes both ends, hence n - 1. With n of 0 this would wrap to the largest
  // value and give an index out of range.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Plan scan() {
    const Schema schema = schema_of({{"a", Kind::Int}, {"s", Kind::Str}, {"t", Kind::Date}});
    ScanSource source;
    switch (pick(4)) {
      case 0: {
        // Delimiter, header flag and the column kind override are all set, so a swapped or dropped
        // option changes the bytes or the text.
        CsvOptions options{';', false, 77, {{"a", Kind::Float}}};
        source.source = ScanSource::Csv{"/in/x.csv", std::move(options), schema};
        break;
      }
      case 1: source.source = ScanSource::Native{"/in/t", schema}; break;
      case 2: source.source = ScanSource::Parquet{"/in/p.parquet", schema}; break;
      default: source.source = ScanSource::Dataset{"/in/ds", schema, 2}; break;
    }
    Plan plan = make_scan(std::move(source), schema);
    auto& node = *plan.get_if<Plan::Scan>();
    // The projection lists s before a, against the schema order, so a reader that sorted or
    // rebuilt it from the schema would be caught.
    if (pick(2)) node.projection = std::vector<std::string>{"s", "a"};
    if (pick(2)) node.predicate.emplace(expr());
    if (pick(2)) node.limit = pick(1u << 20);
    return plan;
  }

  std::mt19937 rng_;
  std::vector<Expr> exprs_;
  uint64_t next_id_ = 0;
};

TEST(PlanBytesRoundTrip, RandomPlansReadBackToTheSameBytesAndText) {
  RandomPlans random(41);
  for (int i = 0; i < 300; ++i) round_trip(random.plan(4));
}

// Reads each expression alone and compares the trees directly, without a plan around it. The index
// in the messages names the sample that failed, and the check for leftover bytes catches a reader
// that stops early.
TEST(PlanBytesRoundTrip, EveryExpressionReadsBackEqual) {
  std::vector<Expr> all = samples::one_expr_per_tag();
  for (Expr& expr : window_samples()) all.push_back(std::move(expr));
  for (size_t i = 0; i < all.size(); ++i) {
    const Expr& expr = all[i];
    const PlanBytes bytes = bytes_of(expr);
    PlanCursor cursor{bytes.data(), bytes.size(), 0};
    KernelResult<Expr> read = read_expr(cursor);
    ASSERT_TRUE(read.ok()) << i;
    EXPECT_TRUE(compare_exprs(*read, expr)) << i;
    EXPECT_EQ(cursor.left(), 0u);
  }
}

TEST(PlanBytesRoundTrip, LongChainsAndSharedSubplans) {
  Plan chain = native_scan();
  // Each turn moves the chain into a new filter, so nothing is copied. At 100,000 levels, writing,
  // reading and destroying the plan must not use a deep call stack; the depth limit for
  // expressions does not apply to plan nodes.
  for (int i = 0; i < 100'000; ++i) chain = Plan::Filter{box_plan(std::move(chain)), col("a")};
  const PlanBytes bytes = bytes_of(chain);
  KernelResult<Plan> read = deserialize_plan(view(bytes));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(bytes_of(*read), bytes);

  // Two scans of one shared id read back into two copies that keep the id.
  Plan::Union twice;
  twice.inputs.push_back(shared_scan(7, native_scan()));
  twice.inputs.push_back(shared_scan(7, native_scan()));
  const Plan both = round_trip(Plan(std::move(twice)));
  const auto& inputs = both.get_if<Plan::Union>()->inputs;
  const auto& first = std::get<ScanSource::Shared>(inputs[0].get_if<Plan::Scan>()->source.source);
  const auto& second = std::get<ScanSource::Shared>(inputs[1].get_if<Plan::Scan>()->source.source);
  EXPECT_EQ(first.id, 7u);
  EXPECT_EQ(second.id, 7u);
  // The reader does not join the two copies back into one object, so only the id tells that they
  // belong together.
  EXPECT_NE(first.plan.get(), second.plan.get());
}

TEST(PlanBytesRoundTrip, ExpressionsAsDeepAsTheBuildersAllow) {
  // A chain of MAX_EXPR_DEPTH nodes alternating one- and two-operand tags, and a window partition
  // list at the same depth, read back equal; one level more is refused.
  auto deep = [](uint64_t depth) {
    Expr expr = col("a");
    // A lone column has depth 1 and each turn adds one level around it. Levels 1 to 4 give a
    // negation, a window with the chain as its operand, a window with the chain in its partition
    // list, and an addition with the chain on the right.
    for (uint64_t level = 1; level < depth; ++level) {
      std::vector<Expr> partition_by;
      partition_by.push_back(col("b"));
      switch (level % 4) {
        case 0: expr = Expr::BinOp{ArithOp::Add, box_expr(int_lit(1)), box_expr(std::move(expr))}; break;
        case 1: expr = Expr::Neg{box_expr(std::move(expr))}; break;
        case 2: expr = Expr::Over{box_expr(std::move(expr)), std::move(partition_by)}; break;
        default:
          // The deep operand last in a window's partition list.
          partition_by.push_back(std::move(expr));
          expr = Expr::Over{box_expr(col("c")), std::move(partition_by)};
      }
    }
    return expr;
  };
  for (uint64_t depth : {MAX_EXPR_DEPTH, MAX_EXPR_DEPTH + 1}) {
    Expr expr = deep(depth);
    // Makes sure the helper really reaches the wanted depth, since the limit is tested to the
    // exact level.
    ASSERT_EQ(expr_depth(expr), depth);
    Plan plan = Plan::Filter{box_plan(native_scan()), std::move(expr)};
    const PlanBytes bytes = bytes_of(plan);
    if (depth == MAX_EXPR_DEPTH) {
      round_trip(plan);
    } else {
      // The writer accepts the extra level, as bytes_of reports no failure, so the limit has to
      // hold in the reader.
      EXPECT_TRUE(refused(bytes));
    }
  }
}

// --- Refusals --------------------------------------------------------------------------------------

TEST(PlanBytesRefused, InMemoryScansAtAnyDepth) {
  // The in-memory scan comes second, after an input that can be written, so the writer must give
  // up even when part of the plan is already done.
  Plan::Union in_union;
  in_union.inputs.push_back(native_scan());
  in_union.inputs.push_back(table_scan());
  std::vector<Plan> plans;
  plans.push_back(table_scan());
  plans.push_back(Plan::Select{box_plan(table_scan()), {}});
  plans.push_back(std::move(in_union));
  plans.push_back(Plan::Join{box_plan(native_scan()), box_plan(table_scan()), {{"a", "a"}}, JoinKind::Inner});
  plans.push_back(shared_scan(1, Plan::Filter{box_plan(table_scan()), col("a")}));
  for (const Plan& plan : plans) {
    // Calls serialize_plan directly because bytes_of would record the expected error as a test
    // failure.
    KernelResult<PlanBytes> bytes = serialize_plan(plan);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), KernelError::type());
  }
}

TEST(PlanBytesRefused, MalformedInputs) {
  const PlanBytes bare = bytes_of(make_scan(ScanSource{ScanSource::Native{"", {}}}, {}));
  auto node = [](std::initializer_list<int> bytes) { return enveloped(hex(bytes)); };
  auto plus = [](PlanBytes bytes, int extra) {
    bytes.push_back(static_cast<uint8_t>(extra));
    return bytes;
  };
  // A Filter over the bare scan whose predicate is `expr`.
  auto filter = [&](std::initializer_list<int> expr) {
    // Tag 3 and the eight bytes of the bare scan, leaving the predicate for the caller to append.
    PlanBytes out = node({0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    out.insert(out.end(), expr.begin(), expr.end());
    return out;
  };
  // A Native scan with one field `a` of kind `kind` in its source schema.
  auto field_kind = [&](int kind) { return node({0x00, 0x02, 0x00, 0x01, 0x01, 'a', kind, 0x00, 0x00, 0x00, 0x00}); };
  // Adds the window tag before the operation and a valid column operand after it, so only the
  // operation bytes can be at fault.
  auto window = [&](std::initializer_list<int> op) {
    PlanBytes out = filter({20});
    out.insert(out.end(), op.begin(), op.end());
    for (int byte : {0x00, 0x01, 0x61}) out.push_back(static_cast<uint8_t>(byte));
    return out;
  };
  // Two scans under shared id 7: one over a native scan of "/data/t", one over `second`.
  auto shared_twice = [&](Plan second) {
    Plan::Union both;
    both.inputs.push_back(shared_scan(7, samples::scan_of({})));
    both.inputs.push_back(shared_scan(7, std::move(second)));
    return bytes_of(Plan(std::move(both)));
  };
  // Counts and lengths promise more than the input holds: the is-in count 0xE8 0x07 is 104 + 7 *
  // 128 = 1,000 with one item following. The smoothing factor has to be above 0 and at most 1,
  // which a NaN fails too. The shift case is -2^63, which has no positive counterpart in 64 bits.
  const struct {
    const char* name;
    PlanBytes bytes;
  } cases[] = {
      {"empty", {}},
      {"magic only", hex({'V', 'X', '3', 'P'})},
      {"no node", hex({'V', 'X', '3', 'P', 1})},
      {"version 2", plus(hex({'V', 'X', '3', 'P', 2}), 0x09)},
      {"trailing byte", plus(bare, 0)},
      {"node tag 11", node({11})},
      {"source tag 0", node({0x00, 0x00})},
      {"source tag 6", node({0x00, 0x06})},
      {"truncated varint", node({0x06, 0x09, 0x00, 0x80})},
      {"union count past the end", node({0x09, 0x05, 0x09, 0x00})},
      {"string past the end", node({0x00, 0x02, 0x05, 'a'})},
      {"string not UTF-8", node({0x00, 0x02, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"field kind 5", field_kind(5)},
      {"field kind 15", field_kind(15)},
      {"field kind Table", field_kind(4)},
      {"optional tag 2", node({0x00, 0x02, 0x00, 0x00, 0x00, 0x02})},
      {"csv header byte 2", node({0x00, 0x01, 0x00, ',', 0x02})},
      {"sort descending 2", plus(plus(plus(node({0x05, 0x09, 0x00, 0x01}), 0x01), 'a'), 2)},
      {"join kind 4", node({0x07, 0x09, 0x00, 0x09, 0x00, 0x01, 0x01, 'a', 0x01, 'a', 0x04})},
      {"join without keys", node({0x07, 0x09, 0x00, 0x09, 0x00, 0x00, 0x00})},
      {"asof strategy 3", node({0x0A, 0x09, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00})},
      {"expr tag 31", filter({31})},
      {"bool literal 2", filter({0x01, 0x02, 0x02})},
      {"literal tag 8", filter({0x01, 0x08})},
      {"null of Table", filter({0x01, 0x07, 0x04})},
      {"cast to 5", filter({0x06, 0x05, 0x00, 0x01, 0x61})},
      {"cast to Table", filter({0x06, 0x04, 0x00, 0x01, 0x61})},
      {"arith op 5", filter({0x02, 0x05, 0x00, 0x01, 0x61, 0x00, 0x01, 0x61})},
      {"agg pair op 1", filter({0x09, 0x01, 0x00, 0x01, 0x61, 0x00, 0x01, 0x61})},
      {"is-in count past the end", filter({0x0A, 0x00, 0x01, 0x61, 0xE8, 0x07, 0x01, 0x02, 0x01})},
      {"tag 12 without its literal", filter({0x0C, 0x00, 0x01, 0x61})},
      {"truncated 8-byte field", filter({0x1D, 0x01, 0x02, 0x03})},
      {"window code 17", window({17})},
      {"ewm alpha 0", window({12, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"ewm alpha 1.5", window({12, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"ewm alpha NaN", window({12, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F})},
      {"shift by the smallest count", window({1, 0, 0, 0, 0, 0, 0, 0, 0x80})},
      {"rank method 5", window({15, 5, 0})},
      {"shared id with two subplans", shared_twice(samples::scan_of({}, "/other"))},
  };
  // The case name is printed on failure, as the bytes alone would not tell which rule let the
  // input through.
  for (const auto& [name, bytes] : cases) EXPECT_TRUE(refused(bytes)) << name;

  // Neighbours of the refusals that must be accepted.
  const PlanBytes accepted[] = {
      window({12, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),  // alpha exactly 1
      window({15, 4, 7}),                          // any non-zero rank flag is descending
      node({0x00, 0x01, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),  // delimiter 0xFF
      node({0x00, 0x05, 0x00, 0x85, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}),
      shared_twice(samples::scan_of({})),
  };
  for (const PlanBytes& bytes : accepted) EXPECT_FALSE(refused(bytes));
  // The dataset's key column keeps the low 32 bits of its varint (2^32 + 5).
  KernelResult<Plan> dataset = deserialize_plan(view(accepted[3]));
  ASSERT_TRUE(dataset.ok());
  // The bytes 0x85 0x80 0x80 0x80 0x10 carry 5 in the lowest group and 16 shifted left by 28,
  // which is 2^32 + 5; the cut to 32 bits leaves 5.
  EXPECT_EQ(std::get<ScanSource::Dataset>(dataset->get_if<Plan::Scan>()->source.source).manifest_word, 5u);
}

TEST(PlanBytesRefused, HostileSizesFailWithoutCrashOrLargeAllocation) {
  // 100,000 nested Not tags.
  PlanBytes deep = enveloped(hex({0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Each nested level costs one byte, and a column closes the chain, so the input is complete and
  // depth is the only ground for refusal. A reader that followed each level with a call before
  // checking depth could run out of stack.
  deep.insert(deep.end(), 100'000, 0x05);
  for (int byte : {0x00, 0x01, 0x61}) deep.push_back(static_cast<uint8_t>(byte));
  EXPECT_TRUE(refused(deep));
  // A union count of 2^60 in 20 bytes.
  PlanBytes huge = enveloped(hex({0x09}));
  write_varint(huge, uint64_t{1} << 60);
  // The count takes nine bytes after the envelope and tag, 15 in all, and five filler bytes bring
  // it to 20. Reserving room for 2^60 inputs before comparing the count with the bytes left would
  // ask for an impossible amount of memory.
  huge.resize(20, 0x09);
  EXPECT_TRUE(refused(huge));
}

}  // namespace
}  // namespace tarvik
