// Argument coercion: how the binding turns Python values into what the expression and plan
// builders take -- literals, expressions, expression lists, kind names, durations, the ewm decay
// -- and the walks that convert an iterable item by item. The Expr operators and methods, the
// conditional builders, the module functions and the LazyFrame methods all convert through here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.h"
#include "plan/expr.h"

namespace tarvik::py {

// A name and the value it stands for, in the tables of accepted names (kinds, rank methods,
// duration units).
template <class Value>
struct NamedValue {
  std::string_view name;
  Value value;
};

// The value whose name equals `name` byte for byte, or nothing.
template <class Value, size_t N>
std::optional<Value> find_named(const std::array<NamedValue<Value>, N>& table, std::string_view name) {
  for (const NamedValue<Value>& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// Every conversion here returns nothing with the Python error set when it fails, and adds no
// argument note: a body that wants the note "while processing '<name>'" adds it itself.

// "bool", "int"/"i64", "float"/"f64", "str"/"string", "date", "timestamp", "time", after folding
// ASCII capitals; anything else is TypeError "unknown Tarvik dtype: <name as given>".
std::optional<Kind> parse_kind_name(std::string_view name);

// --- Temporal values ---------------------------------------------------------------------------

// The integer value of an attribute of `object`, as a signed 64-bit integer.
std::optional<int64_t> get_int_attribute(PyObject* object, const char* name);
// Refuses an object whose `tzinfo` is not None: tarvik temporals are naive.
bool reject_timezone_aware(PyObject* object);
// Days since 1970-01-01 of a date-like object (its year, month and day attributes), proleptic
// Gregorian.
std::optional<int64_t> date_to_days(PyObject* date);
// Nanoseconds since 1970-01-01T00:00 of a naive datetime-like object.
std::optional<int64_t> datetime_to_nanos(PyObject* datetime);

// The outcome of a literal test: a literal, no answer (the value is not of the kinds tested, so
// the caller tries its next test; no Python error is set), or a failure with the Python error
// set.
struct LiteralAnswer {
  bool failed = false;
  std::optional<LitValue> literal;
};
// A datetime.datetime gives a Timestamp literal, a datetime.date a Date literal and a
// datetime.time a Time literal (subclasses included; the datetime test comes first because a
// datetime is also a date).
LiteralAnswer extract_temporal_literal(PyObject* object);

// --- Literals and expressions ------------------------------------------------------------------

// A temporal value, then a bool, an int that fits 64 bits, anything convertible to a double
// (larger ints included) and a str, in that order; anything else (None included) is TypeError.
std::optional<LitValue> coerce_to_literal(PyObject* object);
// A copy of an Expr's tree; a When or WhenThen builder is refused with a message naming its
// missing step; otherwise the literal of coerce_to_literal. A str is a text literal here, never a
// column.
std::optional<Expr> coerce_to_expr(PyObject* object);
// A copy of an Expr's tree, or the column a str names.
std::optional<Expr> coerce_expr_or_name(PyObject* object);
// One Expr or str gives one item; any other value is iterated and each item must be an Expr or
// a str (a column name).
std::optional<ExprList> extract_expr_list(PyObject* object);

// --- Numbers and durations ---------------------------------------------------------------------

// The exponent of the power operator and of Expr.pow: an Int literal for what converts to a
// signed 64-bit integer, else a Float literal for what converts to a double. A bool, and any
// other value (an Expr, a str, None), is TypeError: the exponent is always a number.
std::optional<LitValue> coerce_pow_exponent(PyObject* object);

// The smoothing factor of the ewm methods from exactly one of span (>= 1, giving 2 / (span + 1))
// and alpha (0 < alpha <= 1).
std::optional<double> resolve_ewm_alpha(std::optional<int64_t> span, std::optional<double> alpha);

// A positive decimal count followed at once by one of the units ns, us, ms, s, m, h, d, as
// nanoseconds; nothing (and no Python error) for any other text, a zero count or a value that
// does not fit 64 bits. Also read by join_asof and group_by_bar.
std::optional<int64_t> parse_duration_ns(std::string_view text);
// parse_duration_ns, with ValueError "invalid duration: "<text>" (use e.g. ...)" for a text that
// is not a duration.
std::optional<int64_t> parse_window_duration(std::string_view text);

// The two items of a tuple of exactly two (new references): TypeError for a value that is not a
// tuple, ValueError "expected tuple of length 2, but got tuple of length <n>" for another length.
std::optional<std::pair<PyObject*, PyObject*>> extract_pair_tuple(PyObject* object);

// --- Walks over iterables ----------------------------------------------------------------------

// One walk over the items of a Python iterable: the iterator and the failure flag its steps
// share. A step returns the next converted item, or nothing at the end of the items and on a
// failure; a failure sets the flag and leaves its exception pending, and no later item is read.
class ItemWalk {
 public:
  // The walk over `iterable`; nothing with the interpreter's TypeError set when it is not
  // iterable.
  static std::optional<ItemWalk> over(PyObject* iterable);
  // The walk over the result of calling `mapping.items()`.
  static std::optional<ItemWalk> over_items(PyObject* mapping);

  ItemWalk(ItemWalk&& other) noexcept : iterator_(std::exchange(other.iterator_, nullptr)), failed_(other.failed_) {}
  ItemWalk& operator=(ItemWalk&&) = delete;
  ~ItemWalk() { Py_XDECREF(iterator_); }

  // The next item (a new reference), or nullptr at the end or when the iterator itself failed.
  PyObject* next_object();
  // Records that the current step failed; its Python error stays set.
  void fail() noexcept { failed_ = true; }
  bool failed() const noexcept { return failed_; }

 private:
  explicit ItemWalk(PyObject* iterator) : iterator_(iterator) {}

  PyObject* iterator_;
  bool failed_ = false;
};

// The steps: each item converted by coerce_expr_or_name, coerce_to_expr or coerce_to_literal; a
// (key, value) pair of literals from a 2-tuple; a (column name, Kind) pair from a 2-tuple of str.
std::optional<Expr> next_expr_or_column(ItemWalk& walk);
std::optional<Expr> next_expr_operand(ItemWalk& walk);
std::optional<LitValue> next_literal(ItemWalk& walk);
std::optional<std::pair<LitValue, LitValue>> next_recode_pair(ItemWalk& walk);
std::optional<std::pair<std::string, Kind>> next_kind_override(ItemWalk& walk);

// Runs a step until the end of the items and collects what it returns, in order; nothing with
// the first failure's Python error set.
template <class Step>
auto collect_walk(ItemWalk walk, Step step) -> std::optional<std::vector<typename decltype(step(walk))::value_type>> {
  std::vector<typename decltype(step(walk))::value_type> items;
  while (auto item = step(walk)) {
    if (items.empty()) items.reserve(4);
    items.push_back(std::move(*item));
  }
  if (walk.failed()) return std::nullopt;
  return items;
}

}  // namespace tarvik::py
