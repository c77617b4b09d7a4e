// The Expr class: its operator slots, its seventy-one methods and its repr. Every operator and
// method converts its arguments (convert.h, walk.h), makes its own checks, copies the receiver's
// tree and puts one node built by the expression builders on top; the receiver never changes.
#include <array>

#include "classes.h"
#include "convert.h"
#include "errors.h"
#include "plan/debug.h"
#include "regex.h"
#include "shell.h"
#include "walk.h"

namespace tarvik::py {
namespace {

constexpr const char* TRUTH_VALUE_UNDEFINED =
    "the truth value of a Tarvik expression is undefined; use &, |, and ~";
constexpr const char* POW_WITH_MODULO = "pow() with a modulo is not supported";
constexpr const char* INVALID_COMPARISON = "invalid comparison operator";
constexpr const char* STR_EXTRACT_DOC =
    "First regex match: the capture group's text when the pattern\n"
    "has one, the whole match otherwise; null on no match. The\n"
    "pattern validates eagerly so an unsupported construct raises\n"
    "here with the reason, not at collect.";
constexpr const char* QUANTILE_DOC =
    "The q-quantile of the values. q must lie in [0, 1]; it is checked here,\n"
    "when the method is called, before the engine's quantile builder (which\n"
    "does not check it), so a bad q raises ValueError now and not at collect.";

constexpr std::string_view RANK_METHOD_PREFIX =
    "rank: method must be 'average', 'min', 'max', 'dense', or 'ordinal', got ";
constexpr const char* QUANTILE_RANGE = "quantile: q must be in [0, 1]";
constexpr const char* DEFAULT_RANK_METHOD = "average";

constexpr const char* POW_EXPONENT_BOOL = "pow: exponent must be an int or float, not bool";
constexpr const char* POW_EXPONENT_TYPE = "pow: exponent must be an int or float";

// Ties the spelling a Python caller passes to rank to the engine's enum value.
struct RankMethodName {
  std::string_view name;
  RankMethod method;
};
// Searched from the front by expr_rank with exact, case-sensitive comparison. RANK_METHOD_PREFIX
// and DEFAULT_RANK_METHOD spell these names too, so a renamed or added row has to be carried over
// to them.
constexpr std::array<RankMethodName, 5> RANK_METHODS = {{
    {"average", RankMethod::Average},
    {"min", RankMethod::Min},
    {"max", RankMethod::Max},
    {"dense", RankMethod::Dense},
    {"ordinal", RankMethod::Ordinal},
}};

// The macro contains its own return statement, so it is wrapped in a function that callers can use
// as an expression. Returning NotImplemented sets no exception: the interpreter goes on to the
// other operand's slot, or raises the TypeError itself.
PyObject* not_implemented() { Py_RETURN_NOTIMPLEMENTED; }

// An Expr never changes after it is made, so a new one shares the trees of its operands: the
// builder is handed each operand's place (expr_operand_place) and the new step fills the places
// with the operands' steps.
template <class Build>
PyObject* over_receiver(PyObject* self, Build build) {
  // The position in the step list is the place number, so expr_step_of(self) fills place 0. build
  // is called exactly once, which is what lets the callers' lambdas move their captured literals
  // and lists into the node.
  return wrap_expr(share_built_expr(build(expr_operand_place(0)), {expr_step_of(self)}));
}

// A two-operand node over two Exprs.
template <class Build>
PyObject* over_both(PyObject* left, PyObject* right, Build build) {
  // Place 0 belongs to the left operand and place 1 to the right, in both the build call and the
  // step list. If the two orders differed, a - b would become b - a.
  return wrap_expr(
      share_built_expr(build(expr_operand_place(0), expr_operand_place(1)), {expr_step_of(left), expr_step_of(right)}));
}

// A two-operand node whose left operand is `left` or its coerced literal, and likewise the right.
template <class Build>
PyObject* two_operand_node(PyObject* left, PyObject* right, Build build) {
  // At least one operand must be an Expr; the last branch takes the right one to be an Expr
  // without testing it. Only Expr operands get a place, and a lone one gets place 0 even when it
  // stands on the right. For 1 - col("a"), the 1 is coerced to a literal, col("a") fills place 0,
  // and build receives (literal, place), so the written order is kept.
  if (is_expr(left) && is_expr(right)) return over_both(left, right, build);
  if (is_expr(left)) {
    // An empty result means that the operand could not be converted; nullptr is returned without
    // raising anything here, so the coercion must have set the exception.
    std::optional<Expr> rhs = coerce_to_expr(right);
    if (!rhs) return nullptr;
    return over_receiver(left, [&](Expr place) { return build(std::move(place), std::move(*rhs)); });
  }
  std::optional<Expr> lhs = coerce_to_expr(left);
  if (!lhs) return nullptr;
  return over_receiver(right, [&](Expr place) { return build(std::move(*lhs), std::move(place)); });
}

// --- Operators ------------------------------------------------------------------------------

// The two-operand slots, called with the operands in their written order. With an Expr on the
// left the other operand becomes an expression; `reflected` slots also take a non-Expr on the
// left (1 - col("a") is Sub(1, a), never a negation), the others leave it to the interpreter's
// unsupported-operand error.
template <Expr (*Build)(Expr, Expr)>
PyObject* binary_slot(PyObject* left, PyObject* right, bool reflected) {
  // CPython has one C slot for both directions of an operator, so this can be called with the Expr
  // on the right only. For 1 + col("a"), reflected is true and the right side is an Expr, so a
  // node is built. For 5 % col("a"), reflected is false and NotImplemented is returned, while
  // col("a") % 5 goes through.
  if (!is_expr(left) && (!reflected || !is_expr(right))) return not_implemented();
  return two_operand_node(left, right, Build);
}

PyObject* expr_dunder_add(PyObject* left, PyObject* right) { return binary_slot<build_expr_add>(left, right, true); }
PyObject* expr_dunder_sub(PyObject* left, PyObject* right) { return binary_slot<build_expr_sub>(left, right, true); }
PyObject* expr_dunder_mul(PyObject* left, PyObject* right) { return binary_slot<build_expr_mul>(left, right, true); }
PyObject* expr_dunder_truediv(PyObject* left, PyObject* right) {
  return binary_slot<build_expr_div>(left, right, true);
}
// Remainder, and, and or pass false for reflected, so they need the Expr on the left. Changing the
// flag would make expressions such as True & col("a") build a node with the literal as its left
// operand.
PyObject* expr_dunder_mod(PyObject* left, PyObject* right) { return binary_slot<build_expr_mod>(left, right, false); }
PyObject* expr_dunder_and(PyObject* left, PyObject* right) { return binary_slot<build_and_expr>(left, right, false); }
PyObject* expr_dunder_or(PyObject* left, PyObject* right) { return binary_slot<build_or_expr>(left, right, false); }

// The methods without arguments: one new node over a copy of the receiver.
template <Expr (*Build)(Expr)>
PyObject* unary_method(PyObject* self) {
  // Build is a template argument rather than a parameter, so each instance is a plain function of
  // one object, the shape that both the method table and the unary slots take.
  return over_receiver(self, [&](Expr place) { return Build(std::move(place)); });
}

PyObject* expr_dunder_neg(PyObject* self) { return unary_method<build_neg_expr>(self); }
PyObject* expr_dunder_abs(PyObject* self) { return unary_method<build_abs_expr>(self); }
// Uses the same builder as the not_ method, so ~e and e.not_() give the same node. The abs() slot
// and the abs method are paired in the same way.
PyObject* expr_dunder_invert(PyObject* self) { return unary_method<build_not_expr>(self); }

// Wraps the engine's debug text of the tree in "Expr(" and ")". The length is passed explicitly,
// so the text does not end early at an embedded zero character.
PyObject* expr_dunder_repr(PyObject* self) {
  std::string text = "Expr(";
  format_expr_debug(text, expr_copy_of(self));
  text += ')';
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Builds a comparison node instead of answering True or False. The interpreter swaps the operator
// when the Expr is on the right: 5 < col("a") arrives here with the Expr as self, 5 as other and
// Py_GT as the code, and becomes a > 5. A literal in a comparison written that way therefore ends
// up as the right operand.
PyObject* expr_richcompare(PyObject* self, PyObject* other, int op) {
  // Indexed by the interpreter's comparison codes Py_LT to Py_GE.
  static constexpr std::array<CmpOp, 6> CMP_OPS = {CmpOp::Lt, CmpOp::Le, CmpOp::Eq, CmpOp::Ne, CmpOp::Gt, CmpOp::Ge};
  // The range test has to come before the index is used: a negative code cast to size_t would
  // become a huge index.
  if (op < Py_LT || op > Py_GE) {
    // The error is made and dropped: an unknown comparison falls back to the interpreter.
    PendingError dropped(PyExc_ValueError, INVALID_COMPARISON);
    (void)dropped;
    return not_implemented();
  }
  // Py_LT is 0 and Py_GE is 5, so Py_GT, which is 4, selects CmpOp::Gt. The table's order must
  // stay that of the interpreter's codes.
  const CmpOp cmp = CMP_OPS[static_cast<size_t>(op)];
  return two_operand_node(self, other, [cmp](Expr lhs, Expr rhs) { return build_cmp_expr(cmp, std::move(lhs), std::move(rhs)); });
}

// The exponent of the power operator and of Expr.pow: an Int literal for what converts to a
// signed 64-bit integer, else a Float literal for what converts to a double (larger ints
// included). A bool, an Expr, a str and None are refused: the exponent is always a number.
std::optional<LitValue> pow_exponent(PyObject* exponent) {
  // Python's bool is a subclass of int, so this test has to precede the integer conversion;
  // otherwise True would pass as the exponent 1.
  if (PyBool_Check(exponent)) {
    PendingError(PyExc_TypeError, POW_EXPONENT_BOOL).raise();
    return std::nullopt;
  }
  // The integer form is tried first, so 2 stays an exact Int literal. An int such as 2**70 does
  // not fit in 64 signed bits, falls through to the double conversion and becomes a Float literal.
  if (const std::optional<int64_t> integer = extract_i64(exponent)) return LitValue::of_int(*integer);
  // The failed integer attempt can leave an exception set. It is cleared so that the next
  // conversion starts without one and a successful Float does not return with an error pending.
  PyErr_Clear();
  if (const std::optional<double> number = extract_f64(exponent)) return LitValue::of_float(*number);
  // The conversion's own error is dropped in favour of the fixed text, which names both accepted
  // types.
  PyErr_Clear();
  PendingError(PyExc_TypeError, POW_EXPONENT_TYPE).raise();
  return std::nullopt;
}

// Shared by the ** slot and Expr.pow, so both accept the same exponents and build the same node.
// The exponent is converted before the node is begun, and a refused one leaves its exception set.
PyObject* pow_with_exponent(PyObject* base, PyObject* exponent) {
  std::optional<LitValue> literal = pow_exponent(exponent);
  if (!literal) return nullptr;
  return over_receiver(base, [&](Expr place) { return build_pow_expr(std::move(place), std::move(*literal)); });
}

PyObject* expr_power_slot(PyObject* self, PyObject* exponent, PyObject* modulo) {
  // The interpreter also tries this slot when the Expr is only the exponent. For 2 ** col("a"),
  // self is the 2, so NotImplemented is returned and the usual unsupported-operand error follows.
  if (!is_expr(self)) return not_implemented();
  // The ** operator passes None as modulo; another value comes from the three-argument form of
  // pow().
  if (modulo != Py_None) return PendingError(PyExc_TypeError, POW_WITH_MODULO).raise();
  return pow_with_exponent(self, exponent);
}

// Reached from if, while, not, bool(), and the Python keywords and / or. A chained comparison such
// as 1 < col("a") < 5 also lands here, because Python joins its halves with a truth test. For this
// slot -1 is the interpreter's sign that an exception is set, where 0 and 1 would be answers.
int expr_bool_slot(PyObject*) {
  PendingError(PyExc_TypeError, TRUTH_VALUE_UNDEFINED).raise();
  return -1;
}

// --- Methods with arguments -----------------------------------------------------------------

// alias and str_contains: the text is stored as given; the str_contains pattern is a plain
// substring.
template <Expr (*Build)(Expr, std::string_view)>
PyObject* text_method(PyObject* self, const Args& args) {
  const std::optional<std::string_view> text = arg_text(args, 0);
  if (!text) return nullptr;
  return over_receiver(self, [&](Expr place) { return Build(std::move(place), *text); });
}

// str_extract compiles its pattern here, so that a pattern outside the dialect fails at once with
// its reason. The compiled form is dropped: the node keeps the text, which is compiled again with
// the program that uses it.
PyObject* expr_str_extract(PyObject* self, const Args& args) {
  const std::optional<std::string_view> pattern = arg_text(args, 0);
  if (!pattern) return nullptr;
  Result<CompiledPattern> compiled = compile_pattern(*pattern);
  // The reason given by the pattern compiler becomes a ValueError directly, without passing
  // through convert_engine_error and its table of classes.
  if (!compiled) return PendingError(PyExc_ValueError, compiled.error().to_string()).raise();
  return over_receiver(self, [&](Expr place) { return build_str_extract_expr(std::move(place), *pattern); });
}

PyObject* expr_cast(PyObject* self, const Args& args) {
  const std::optional<std::string_view> name = arg_text(args, 0);
  if (!name) return nullptr;
  // The name is resolved to a Kind now, so the node does not carry the caller's text and an
  // unknown name fails at the cast call. The bare nullptr return relies on parse_kind_name having
  // set the exception.
  const std::optional<Kind> kind = parse_kind_name(*name);
  if (!kind) return nullptr;
  return over_receiver(self, [&](Expr place) { return build_cast_expr(std::move(place), *kind); });
}

// Both ends of the range are allowed, so q = 0 and q = 1 build a node while 1.5 raises. Rewriting
// the range test as q < 0 || q > 1 would let NaN through, because both of those comparisons are
// false for it.
PyObject* expr_quantile(PyObject* self, const Args& args) {
  const std::optional<double> q = arg_f64(args, 0);
  if (!q) return nullptr;
  // The aggregate trusts q, so this is where it is bounded; the test is written so NaN fails it.
  if (!(*q >= 0.0 && *q <= 1.0)) return PendingError(PyExc_ValueError, QUANTILE_RANGE).raise();
  return over_receiver(self, [&](Expr place) { return build_quantile_expr(std::move(place), *q); });
}

PyObject* expr_truncate(PyObject* self, const Args& args) {
  const std::optional<std::string_view> every = arg_text(args, 0);
  if (!every) return nullptr;
  // The duration text becomes a count of nanoseconds here, through the same parser as the windows
  // of the rolling_*_by methods, so both accept the same spellings.
  const std::optional<int64_t> every_ns = parse_window_duration(*every);
  if (!every_ns) return nullptr;
  return over_receiver(self, [&](Expr place) { return build_truncate_expr(std::move(place), *every_ns); });
}

PyObject* expr_is_in(PyObject* self, const Args& args) {
  std::optional<ItemWalk> walk = ItemWalk::over(args[0]);
  if (!walk) return nullptr;
  // The values are collected into literals at the time of the call. The walk is moved in and used
  // up, so a generator is drained by is_in, and changing a list afterwards does not alter the
  // node.
  std::optional<LitList> set = collect_walk(std::move(*walk), next_literal);
  if (!set) return nullptr;
  return over_receiver(self, [&](Expr place) { return build_is_in_expr(std::move(place), std::move(*set)); });
}

PyObject* expr_pow(PyObject* self, const Args& args) { return pow_with_exponent(self, args[0]); }

// The bounds are converted in order, so when both are bad the error is the one for lo. They are
// not compared with each other here.
PyObject* expr_clip(PyObject* self, const Args& args) {
  std::optional<LitValue> lo = coerce_to_literal(args[0]);
  if (!lo) return nullptr;
  std::optional<LitValue> hi = coerce_to_literal(args[1]);
  if (!hi) return nullptr;
  return over_receiver(self, [&](Expr place) { return build_clip_expr(std::move(place), std::move(*lo), std::move(*hi)); });
}

PyObject* expr_fill_null(PyObject* self, const Args& args) {
  // The fill is converted to a single literal, so it is one constant for the whole column rather
  // than an expression evaluated for each row.
  std::optional<LitValue> fill = coerce_to_literal(args[0]);
  if (!fill) return nullptr;
  return over_receiver(self, [&](Expr place) { return build_fill_null_expr(std::move(place), std::move(*fill)); });
}

PyObject* expr_shift(PyObject* self, const Args& args) {
  int64_t n = 1;
  // nullptr means that the argument was left out. An explicit None is not the same thing here: it
  // is passed to arg_i64 and does not select the default of 1.
  if (args[0] != nullptr) {
    const std::optional<int64_t> given = arg_i64(args, 0);
    if (!given) return nullptr;
    n = *given;
  }
  return over_receiver(self, [&](Expr place) { return build_shift_expr(std::move(place), n); });
}

// Neither the window size nor min_samples is bounded here: a window of 0 is refused by the
// rolling kernels, which check it before dividing by it.
template <Expr (*Build)(Expr, uint64_t, uint64_t)>
PyObject* rolling_method(PyObject* self, const Args& args) {
  const std::optional<uint64_t> window_size = arg_u64(args, 0);
  if (!window_size) return nullptr;
  // min_samples falls back to the window size, so a window of 3 asks for 3 samples unless told
  // otherwise: rolling_mean(3) and rolling_mean(3, None) both pass (3, 3), while rolling_mean(3,
  // 1) passes (3, 1).
  uint64_t min_samples = *window_size;
  if (args.unless_none(1) != nullptr) {
    const std::optional<uint64_t> given = arg_u64(args, 1);
    if (!given) return nullptr;
    min_samples = *given;
  }
  return over_receiver(self, [&](Expr place) { return Build(std::move(place), *window_size, min_samples); });
}

template <Expr (*Build)(Expr, double)>
PyObject* ewm_method(PyObject* self, const Args& args) {
  // Leaving out span or alpha, or passing None, keeps its optional empty. Both are handed on as
  // they are, so the rule for which combinations are accepted lives in resolve_ewm_alpha alone.
  std::optional<int64_t> span;
  if (args.unless_none(0) != nullptr) {
    span = arg_i64(args, 0);
    if (!span) return nullptr;
  }
  std::optional<double> alpha;
  if (args.unless_none(1) != nullptr) {
    alpha = arg_f64(args, 1);
    if (!alpha) return nullptr;
  }
  // The node stores just the resolved alpha; whether the caller gave span or alpha is not kept.
  const std::optional<double> resolved = resolve_ewm_alpha(span, alpha);
  if (!resolved) return nullptr;
  return over_receiver(self, [&](Expr place) { return Build(std::move(place), *resolved); });
}

PyObject* expr_rank(PyObject* self, const Args& args) {
  std::string_view method_name = DEFAULT_RANK_METHOD;
  if (args[0] != nullptr) {
    const std::optional<std::string_view> given = arg_text(args, 0);
    if (!given) return nullptr;
    method_name = *given;
  }
  bool descending = false;
  // descending is converted before the method name is looked up, so a bad descending is reported
  // ahead of an unknown method.
  if (args[1] != nullptr) {
    const std::optional<bool> given = arg_bool(args, 1);
    if (!given) return nullptr;
    descending = *given;
  }
  // The first equal name returns from inside the loop, so the code after it runs only for an
  // unknown one. rank("Max") matches no row, because the comparison is exact, and raises the
  // ValueError with the given name appended.
  for (const RankMethodName& entry : RANK_METHODS) {
    if (entry.name == method_name) return over_receiver(self, [&](Expr place) { return build_rank_expr(std::move(place), entry.method, descending); });
  }
  std::string message(RANK_METHOD_PREFIX);
  append_debug_str(message, method_name);
  return PendingError(PyExc_ValueError, std::move(message)).raise();
}

template <Expr (*Build)(Expr, std::string_view, int64_t)>
PyObject* rolling_by_method(PyObject* self, const Args& args) {
  const std::optional<std::string_view> time_col = arg_text(args, 0);
  if (!time_col) return nullptr;
  const std::optional<std::string_view> window = arg_text(args, 1);
  if (!window) return nullptr;
  // The window text is parsed only after both arguments have proved to be text. The time column is
  // kept as a name and is not looked up here, since no frame is at hand.
  const std::optional<int64_t> window_ns = parse_window_duration(*window);
  if (!window_ns) return nullptr;
  return over_receiver(self, [&](Expr place) { return Build(std::move(place), *time_col, *window_ns); });
}

PyObject* expr_over(PyObject* self, const Args& args) {
  // Every partition expression is converted before the node is built, so one bad entry fails the
  // whole call.
  std::optional<ExprList> partition_by = extract_expr_list(args[0]);
  if (!partition_by) return nullptr;
  return over_receiver(self, [&](Expr place) { return build_over_expr(std::move(place), std::move(*partition_by)); });
}

PyObject* expr_recode(PyObject* self, const Args& args) {
  PyObject* mapping = args[0];
  // Iterating over a dict gives its keys alone, so a dict is walked through its items. Another
  // object is iterated directly and has to yield the pairs itself: {1: 10} and [(1, 10)] both give
  // the pair 1, 10.
  std::optional<ItemWalk> walk = PyDict_Check(mapping) ? ItemWalk::over_items(mapping) : ItemWalk::over(mapping);
  if (!walk) return nullptr;
  std::optional<LitPairs> pairs = collect_walk(std::move(*walk), next_recode_pair);
  if (!pairs) return nullptr;
  // The default is converted after the whole mapping, so a bad mapping is reported first.
  std::optional<LitValue> default_value;
  // None and a missing default are treated alike: default_value stays empty, and the builder
  // receives an empty optional rather than a null literal.
  if (PyObject* given = args.unless_none(1)) {
    default_value = coerce_to_literal(given);
    if (!default_value) return nullptr;
  }
  return over_receiver(self, [&](Expr place) { return build_recode_expr(std::move(place), std::move(*pairs), std::move(default_value)); });
}

// The default given here is the text for the signature; the value used when the argument is
// missing is set in the method body. The two have to be changed together, as with the "1" of shift
// and the n = 1 in expr_shift.
std::vector<Param> rolling_params() { return {required("window_size"), optional("min_samples", "None")}; }
std::vector<Param> ewm_params() { return {keyword("span", "None"), keyword("alpha", "None")}; }
std::vector<Param> rolling_by_params() { return {required("time_col"), required("window")}; }

// The position of a parameter in its list is the index its method reads: recode takes mapping from
// args[0] and default from args[1]. Reordering a list without its method would mix up the
// arguments. Entries made with noargs call a function of the receiver alone, those made with fast
// a function that also takes Args.
PyMethodDef* expr_methods() {
  return MethodTable("Expr")
      .fast<text_method<build_alias_expr>>("alias", {required("name")})
      .fast<expr_cast>("cast", {required("kind")})
      .noargs<unary_method<build_sum_expr>>("sum")
      .noargs<unary_method<build_min_expr>>("min")
      .noargs<unary_method<build_max_expr>>("max")
      .noargs<unary_method<build_mean_expr>>("mean")
      .noargs<unary_method<build_count_expr>>("count")
      .noargs<unary_method<build_first_expr>>("first")
      .noargs<unary_method<build_last_expr>>("last")
      .noargs<unary_method<build_not_expr>>("not_")
      .noargs<unary_method<build_std_expr>>("std")
      .noargs<unary_method<build_var_expr>>("var")
      .noargs<unary_method<build_median_expr>>("median")
      .fast<expr_quantile>("quantile", {required("q")}, QUANTILE_DOC)
      .noargs<unary_method<build_n_unique_expr>>("n_unique")
      .fast<text_method<build_str_contains_expr>>("str_contains", {required("pat")})
      .fast<expr_str_extract>("str_extract", {required("pat")}, STR_EXTRACT_DOC)
      .noargs<unary_method<build_str_len_expr>>("str_len")
      .noargs<unary_method<build_year_expr>>("year")
      .noargs<unary_method<build_month_expr>>("month")
      .noargs<unary_method<build_day_expr>>("day")
      .noargs<unary_method<build_hour_expr>>("hour")
      .noargs<unary_method<build_minute_expr>>("minute")
      .noargs<unary_method<build_second_expr>>("second")
      .noargs<unary_method<build_weekday_expr>>("weekday")
      .noargs<unary_method<build_week_expr>>("week")
      .noargs<unary_method<build_quarter_expr>>("quarter")
      .noargs<unary_method<build_ordinal_day_expr>>("ordinal_day")
      .fast<expr_truncate>("truncate", {required("every")})
      .fast<expr_is_in>("is_in", {required("values")})
      .noargs<unary_method<build_is_nan_expr>>("is_nan")
      .noargs<unary_method<build_is_null_expr>>("is_null")
      .noargs<unary_method<build_is_not_null_expr>>("is_not_null")
      .noargs<unary_method<build_abs_expr>>("abs")
      .noargs<unary_method<build_log_expr>>("log")
      .noargs<unary_method<build_log1p_expr>>("log1p")
      .noargs<unary_method<build_exp_expr>>("exp")
      .noargs<unary_method<build_sqrt_expr>>("sqrt")
      .noargs<unary_method<build_sign_expr>>("sign")
      .noargs<unary_method<build_round_expr>>("round")
      .noargs<unary_method<build_floor_expr>>("floor")
      .noargs<unary_method<build_ceil_expr>>("ceil")
      .fast<expr_pow>("pow", {required("exp")})
      .fast<expr_clip>("clip", {required("lo"), required("hi")})
      .fast<expr_fill_null>("fill_null", {required("value")})
      .noargs<unary_method<build_nan_to_null_expr>>("nan_to_null")
      .noargs<unary_method<build_cum_sum_expr>>("cum_sum")
      .noargs<unary_method<build_cum_min_expr>>("cum_min")
      .noargs<unary_method<build_cum_max_expr>>("cum_max")
      .fast<expr_shift>("shift", {optional("n", "1")})
      .noargs<unary_method<build_diff_expr>>("diff")
      .fast<rolling_method<build_rolling_mean_expr>>("rolling_mean", rolling_params())
      .fast<rolling_method<build_rolling_sum_expr>>("rolling_sum", rolling_params())
      .fast<rolling_method<build_rolling_min_expr>>("rolling_min", rolling_params())
      .fast<rolling_method<build_rolling_max_expr>>("rolling_max", rolling_params())
      .fast<rolling_method<build_rolling_std_expr>>("rolling_std", rolling_params())
      .fast<rolling_method<build_rolling_var_expr>>("rolling_var", rolling_params())
      .fast<ewm_method<build_ewm_mean_expr>>("ewm_mean", ewm_params())
      .fast<ewm_method<build_ewm_std_expr>>("ewm_std", ewm_params())
      .fast<ewm_method<build_ewm_var_expr>>("ewm_var", ewm_params())
      .noargs<unary_method<build_forward_fill_expr>>("forward_fill")
      .fast<expr_rank>("rank", {optional("method", "\"average\""), keyword("descending", "False")})
      .noargs<unary_method<build_row_number_expr>>("row_number")
      .fast<rolling_by_method<build_rolling_sum_by_expr>>("rolling_sum_by", rolling_by_params())
      .fast<rolling_by_method<build_rolling_mean_by_expr>>("rolling_mean_by", rolling_by_params())
      .fast<rolling_by_method<build_rolling_min_by_expr>>("rolling_min_by", rolling_by_params())
      .fast<rolling_by_method<build_rolling_max_by_expr>>("rolling_max_by", rolling_by_params())
      .fast<rolling_by_method<build_rolling_std_by_expr>>("rolling_std_by", rolling_by_params())
      .fast<rolling_by_method<build_rolling_var_by_expr>>("rolling_var_by", rolling_by_params())
      .fast<expr_over>("over", {required("partition_by")})
      .fast<expr_recode>("recode", {required("mapping"), optional("default", "None")})
      .finish();
}

}  // namespace

// The slots and the spec are static because the spec keeps a pointer to the slot array and the
// caller gets a pointer to the spec. It also means expr_methods() builds its table once. The part
// of the name before the last dot becomes the type's __module__.
PyType_Spec* expr_type_spec() {
  // No tp_hash stands beside tp_richcompare, so CPython does not inherit object's hash: an Expr
  // cannot be a dict key or a set member. The entry with slot 0 ends the array and must stay last.
  static PyType_Slot slots[] = {
      {Py_nb_negative, reinterpret_cast<void*>(Slot<expr_dunder_neg>::call)},
      {Py_nb_absolute, reinterpret_cast<void*>(Slot<expr_dunder_abs>::call)},
      {Py_nb_invert, reinterpret_cast<void*>(Slot<expr_dunder_invert>::call)},
      {Py_tp_richcompare, reinterpret_cast<void*>(Slot<expr_richcompare>::call)},
      {Py_nb_bool, reinterpret_cast<void*>(Slot<expr_bool_slot>::call)},
      {Py_tp_repr, reinterpret_cast<void*>(Slot<expr_dunder_repr>::call)},
      {Py_nb_add, reinterpret_cast<void*>(Slot<expr_dunder_add>::call)},
      {Py_nb_subtract, reinterpret_cast<void*>(Slot<expr_dunder_sub>::call)},
      {Py_nb_multiply, reinterpret_cast<void*>(Slot<expr_dunder_mul>::call)},
      {Py_nb_remainder, reinterpret_cast<void*>(Slot<expr_dunder_mod>::call)},
      {Py_nb_and, reinterpret_cast<void*>(Slot<expr_dunder_and>::call)},
      {Py_nb_or, reinterpret_cast<void*>(Slot<expr_dunder_or>::call)},
      {Py_nb_true_divide, reinterpret_cast<void*>(Slot<expr_dunder_truediv>::call)},
      {Py_nb_power, reinterpret_cast<void*>(Slot<expr_power_slot>::call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<ExprObject>)},
      {Py_tp_methods, expr_methods()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarvik._tarvik.Expr", sizeof(ExprObject), 0, SEALED_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
