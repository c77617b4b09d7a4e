/*
 * Turns Python objects into the literals, expressions, kinds, durations and smoothing factors that
 * the engine's builders take. A scalar passes through a chain of tests, temporal first and str
 * last: a test that declines leaves no Python error pending, while a failure leaves one set and
 * stops the chain. Temporal values are read through their attributes, computed in 128 bits and
 * narrowed to 64 at the end. For iterables, an ItemWalk hands out one item at a time, a step
 * converts it, and the walk's failure flag tells collect_walk whether the items ran out or a step
 * failed.
 */
#include "coerce.h"

// The interpreter's datetime C interface; its table pointer is private to this file.
#include <datetime.h>

#include <array>
#include <limits>

#include "args.h"
#include "classes.h"
#include "error.h"
#include "errors.h"
#include "temporal.h"

namespace tarvik::py {
namespace {

constexpr std::string_view UNKNOWN_KIND = "unknown Tarvik dtype: {}";
constexpr const char* WHEN_AS_EXPR = "a When builder must call .then() before it can be used as an expression";
constexpr const char* WHENTHEN_AS_EXPR =
    "a WhenThen builder must call .otherwise() before it can be used as an expression";
constexpr const char* EXPR_OR_LITERAL_EXPECTED =
    "expected an Expr or an int, float, bool, str, date, datetime, or time literal";
constexpr const char* LITERAL_EXPECTED = "expected an int, float, bool, str, date, datetime, or time literal";
constexpr const char* EXPR_OR_COLUMN_EXPECTED = "expected an Expr or column name";
constexpr const char* TIMEZONE_AWARE = "timezone-aware values are not supported; tarvik temporals are naive";
constexpr const char* DATE_OUT_OF_RANGE = "date out of range for 64-bit day numbers";
constexpr const char* DATETIME_OUT_OF_RANGE = "datetime out of range for nanosecond timestamps";
constexpr const char* TIME_OUT_OF_RANGE = "time out of range for 64-bit nanoseconds";
constexpr const char* DATETIME_MODULE_MISSING = "the datetime module's classes could not be loaded";
constexpr const char* POW_EXPONENT_BOOL = "pow: exponent must be an int or float, not bool";
constexpr const char* POW_EXPONENT_TYPE = "pow: exponent must be an int or float";
constexpr const char* EWM_SPAN = "ewm: span must be >= 1";
constexpr const char* EWM_ALPHA = "ewm: alpha must satisfy 0 < alpha <= 1";
constexpr const char* EWM_ONE_OF = "ewm: pass exactly one of span or alpha";
constexpr std::string_view INVALID_DURATION_PREFIX = "invalid duration: ";
constexpr std::string_view INVALID_DURATION_EXAMPLES = R"( (use e.g. "250ms", "5m", "1h", "1d"))";
constexpr std::string_view TUPLE_LENGTH = "expected tuple of length {}, but got tuple of length {}";

// Names must be lower case, because parse_kind_name folds its input before the lookup. Keep the
// array size equal to the number of rows: a larger size would add rows with an empty name, which
// an empty kind name would then match.
constexpr std::array<NamedValue<Kind>, 10> KIND_NAMES = {{
    {"bool", Kind::Bool},
    {"int", Kind::Int},
    {"i64", Kind::Int},
    {"float", Kind::Float},
    {"f64", Kind::Float},
    {"str", Kind::Str},
    {"string", Kind::Str},
    {"date", Kind::Date},
    {"timestamp", Kind::Timestamp},
    {"time", Kind::Time},
}};

// Nanoseconds per unit. The whole text after the digits is compared, so "m" and "ms" cannot be
// confused and row order does not matter. There is no case folding here: "5M" is not a duration.
constexpr std::array<NamedValue<int64_t>, 7> DURATION_UNITS = {{
    {"d", NANOS_PER_DAY},
    {"h", NANOS_PER_HOUR},
    {"m", NANOS_PER_MINUTE},
    {"s", NANOS_PER_SECOND},
    {"ms", 1'000'000},
    {"us", 1'000},
    {"ns", 1},
}};

// An owned reference, released when it goes out of scope (a stop thrown by a builder included).
class Ref {
 public:
  // Takes over the caller's reference without adding one. Null is accepted, so the result of a
  // failing API call can be wrapped first and tested afterwards.
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// Callers in this file ignore the returned pointer and return their own empty result after the
// call.
PyObject* raise(PyObject* type, std::string text) { return PendingError(type, std::move(text)).raise(); }

// The PyDateTime_Check family reads through PyDateTimeAPI, so this must run before any of those
// tests. A failed import leaves the pointer null with a Python error set, which is cleared so that
// only the message given to stop is reported.
void ensure_datetime_api() {
  if (PyDateTimeAPI != nullptr) return;
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) {
    PyErr_Clear();
    stop(DATETIME_MODULE_MISSING);
  }
}

// Day and nanosecond counts are summed in 128 bits, wide enough for any 64-bit attribute values
// a date subclass may report, and accepted only when the sum fits the 64-bit lane.
std::optional<int64_t> narrow_or_raise(__int128 value, const char* out_of_range) {
  if (value < std::numeric_limits<int64_t>::min() || value > std::numeric_limits<int64_t>::max()) {
    raise(PyExc_OverflowError, out_of_range);
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

// Division rounding towards minus infinity, for a positive divisor. C++ truncates towards zero, so
// -1 / 400 gives 0 with remainder -1 and is corrected to -1; -400 / 400 has no remainder and stays
// -1.
__int128 floor_div(__int128 value, __int128 divisor) {
  const __int128 quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The integer attributes of `object`, read in order; the first failure ends the reading.
template <size_t N>
std::optional<std::array<__int128, N>> get_int_attributes(PyObject* object, const std::array<const char*, N>& names) {
  std::array<__int128, N> values{};
  for (size_t i = 0; i < N; ++i) {
    const std::optional<int64_t> value = get_int_attribute(object, names[i]);
    if (!value) return std::nullopt;
    // Widened here so that the callers' products and sums are done in 128 bits.
    values[i] = *value;
  }
  return values;
}

// Hours, minutes, seconds and microseconds of a time or datetime as nanoseconds.
std::optional<__int128> clock_nanos(PyObject* object) {
  const auto clock = get_int_attributes<4>(object, {"hour", "minute", "second", "microsecond"});
  if (!clock) return std::nullopt;
  const auto [hour, minute, second, microsecond] = *clock;
  // For example 01:02:03.000004 gives 3,723,000,004,000.
  return hour * NANOS_PER_HOUR + minute * NANOS_PER_MINUTE + second * NANOS_PER_SECOND + microsecond * 1'000;
}

// Python's bool, or NumPy's boolean scalar, which the binding's bool conversion recognises. Exact
// ints, floats and strs are never bools and skip the conversion's error.
std::optional<bool> bool_scalar(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  if (PyLong_CheckExact(object) || PyFloat_CheckExact(object) || PyUnicode_Check(object)) return std::nullopt;
  std::optional<bool> truth = extract_bool(object);
  if (!truth) PyErr_Clear();
  return truth;
}

// The index test keeps floats out, so 2.0 stays a float instead of becoming the int 2. An int
// beyond 64 bits has its error cleared and counts as no answer, which lets float_scalar take it
// next: 2**63 becomes 9223372036854775808.0.
std::optional<int64_t> int_scalar(PyObject* object) {
  if (!PyIndex_Check(object)) return std::nullopt;
  std::optional<int64_t> value = extract_i64(object);
  if (!value) PyErr_Clear();
  return value;
}

// Floats, objects with a float or index conversion, and ints too wide for 64 bits; an int too
// wide even for a double fits no test.
std::optional<double> float_scalar(PyObject* object) {
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  // A str has neither conversion slot, so "1.5" is declined here and remains text.
  const bool convertible =
      PyFloat_Check(object) || (number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr));
  if (!convertible) return std::nullopt;
  std::optional<double> value = extract_f64(object);
  if (!value) PyErr_Clear();
  return value;
}

// The literal tests in their order: temporal, bool, int, float, str. Only a temporal value or a
// str whose text cannot be read fails; a value no test accepts gets no answer.
LiteralAnswer scalar_literal(PyObject* object) {
  LiteralAnswer temporal = extract_temporal_literal(object);
  // A failure must return at once: its exception is pending, and the later tests clear errors as
  // they decline.
  if (temporal.failed || temporal.literal) return temporal;
  // Must come before the int test, since Python's bool is a subclass of int and True would
  // otherwise become 1.
  if (const std::optional<bool> truth = bool_scalar(object)) return {false, LitValue::of_bool(*truth)};
  if (const std::optional<int64_t> integer = int_scalar(object)) return {false, LitValue::of_int(*integer)};
  if (const std::optional<double> number = float_scalar(object)) return {false, LitValue::of_float(*number)};
  if (PyUnicode_Check(object)) {
    const std::optional<std::string_view> text = extract_text(object);
    if (!text) return {true, std::nullopt};
    return {false, LitValue::of_str(std::string(*text))};
  }
  return {};
}

// The cast is unchecked, so callers must have tested is_expr first. The result is borrowed from
// the Expr; the callers clone it.
const Expr& tree_of(PyObject* expr) { return *reinterpret_cast<ExprObject*>(expr)->tree; }

// Takes the next item and converts it; a failed conversion ends the walk.
template <class Convert>
auto next_converted(ItemWalk& walk, Convert convert) -> decltype(convert(nullptr)) {
  // The item is released when this function returns, so what convert returns must own its data and
  // not point into the item.
  Ref item(walk.next_object());
  // Null means either the end or an iterator error; next_object has already set the flag in the
  // second case.
  if (!item) return std::nullopt;
  auto converted = convert(item.get());
  if (!converted) walk.fail();
  return converted;
}

}  // namespace

// Only A to Z are folded, by hand, so the result does not depend on the locale. "Float" is looked
// up as "float", but the error message quotes the name as it was given.
std::optional<Kind> parse_kind_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (const std::optional<Kind> kind = find_named(KIND_NAMES, folded)) return kind;
  raise(PyExc_TypeError, format_message(UNKNOWN_KIND, {name}));
  return std::nullopt;
}

std::optional<int64_t> get_int_attribute(PyObject* object, const char* name) {
  Ref attribute(PyObject_GetAttrString(object, name));
  if (!attribute) return std::nullopt;
  return extract_i64(attribute.get());
}

// True means the object is naive and may be used. False comes with a Python error, either the
// TypeError raised here or the one from a failed attribute read.
bool reject_timezone_aware(PyObject* object) {
  Ref zone(PyObject_GetAttrString(object, "tzinfo"));
  if (!zone) return false;
  if (zone.get() != Py_None) {
    raise(PyExc_TypeError, TIMEZONE_AWARE);
    return false;
  }
  return true;
}

std::optional<int64_t> date_to_days(PyObject* date) {
  const auto civil = get_int_attributes<3>(date, {"year", "month", "day"});
  if (!civil) return std::nullopt;
  const auto [year, month, day] = *civil;
  // Years counted from March, so that the leap day ends the year.
  const __int128 y = year - (month <= 2 ? 1 : 0);
  // A 400-year era repeats the Gregorian calendar exactly. Flooring keeps year_of_era within 0 to
  // 399 for negative years too: y = -1 gives era -1 and year_of_era 399.
  const __int128 era = floor_div(y, 400);
  const __int128 year_of_era = y - era * 400;
  const __int128 shifted_month = month > 2 ? month - 3 : month + 9;
  // March is month 0 here and February month 11. The fraction reproduces the 31 and 30 day pattern
  // of the months before: 1 March gives 0, 1 April gives (153 + 2) / 5 = 31, and 1 January gives
  // (1530 + 2) / 5 = 306.
  const __int128 day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const __int128 days = era * DAYS_PER_ERA + year_of_era * 365 + year_of_era / 4 - year_of_era / 100 +
                        day_of_year - DAYS_FROM_0000_03_01;
  return narrow_or_raise(days, DATE_OUT_OF_RANGE);
}

std::optional<int64_t> datetime_to_nanos(PyObject* datetime) {
  if (!reject_timezone_aware(datetime)) return std::nullopt;
  const std::optional<int64_t> days = date_to_days(datetime);
  if (!days) return std::nullopt;
  const std::optional<__int128> clock = clock_nanos(datetime);
  if (!clock) return std::nullopt;
  // The cast comes before the multiplication because a 64-bit product would overflow for dates
  // after the year 2262. The clock is added for dates before 1970 as well: 1969-12-31T23:00 is day
  // -1 plus 23 hours, which is minus one hour.
  return narrow_or_raise(static_cast<__int128>(*days) * NANOS_PER_DAY + *clock, DATETIME_OUT_OF_RANGE);
}

LiteralAnswer extract_temporal_literal(PyObject* object) {
  ensure_datetime_api();
  if (PyDateTime_Check(object)) {
    const std::optional<int64_t> nanos = datetime_to_nanos(object);
    if (!nanos) return {true, std::nullopt};
    return {false, LitValue::of_timestamp(*nanos)};
  }
  // A plain date has no tzinfo attribute, so the time zone test is left out of this branch.
  if (PyDate_Check(object)) {
    const std::optional<int64_t> days = date_to_days(object);
    if (!days) return {true, std::nullopt};
    return {false, LitValue::of_date(*days)};
  }
  if (PyTime_Check(object)) {
    if (!reject_timezone_aware(object)) return {true, std::nullopt};
    const std::optional<__int128> clock = clock_nanos(object);
    if (!clock) return {true, std::nullopt};
    // An ordinary time is below one day and fits; the check matters for subclasses that report
    // other attribute values.
    const std::optional<int64_t> nanos = narrow_or_raise(*clock, TIME_OUT_OF_RANGE);
    if (!nanos) return {true, std::nullopt};
    return {false, LitValue::of_time(*nanos)};
  }
  return {};
}

std::optional<LitValue> coerce_to_literal(PyObject* object) {
  LiteralAnswer answer = scalar_literal(object);
  if (answer.failed) return std::nullopt;
  if (!answer.literal) raise(PyExc_TypeError, LITERAL_EXPECTED);
  // When no test accepted the value, this returns the empty literal, with the TypeError already
  // set.
  return std::move(answer.literal);
}

// The builders are tested before the literals so that they get their own message instead of the
// general one. A str reaches scalar_literal and becomes text, whereas coerce_expr_or_name reads it
// as a column.
std::optional<Expr> coerce_to_expr(PyObject* object) {
  if (is_expr(object)) return clone_expr(tree_of(object));
  if (is_when(object)) {
    raise(PyExc_TypeError, WHEN_AS_EXPR);
    return std::nullopt;
  }
  if (is_whenthen(object)) {
    raise(PyExc_TypeError, WHENTHEN_AS_EXPR);
    return std::nullopt;
  }
  LiteralAnswer answer = scalar_literal(object);
  if (answer.failed) return std::nullopt;
  if (!answer.literal) {
    raise(PyExc_TypeError, EXPR_OR_LITERAL_EXPECTED);
    return std::nullopt;
  }
  return Expr(Expr::Lit{std::move(*answer.literal)});
}

std::optional<Expr> coerce_expr_or_name(PyObject* object) {
  if (is_expr(object)) return clone_expr(tree_of(object));
  if (PyUnicode_Check(object)) {
    const std::optional<std::string_view> name = extract_text(object);
    if (!name) return std::nullopt;
    return Expr(Expr::Col{std::string(*name)});
  }
  raise(PyExc_TypeError, EXPR_OR_COLUMN_EXPECTED);
  return std::nullopt;
}

std::optional<ExprList> extract_expr_list(PyObject* object) {
  // A str is itself iterable, so without this test "ab" would be walked as the two columns "a" and
  // "b".
  if (is_expr(object) || PyUnicode_Check(object)) {
    std::optional<Expr> single = coerce_expr_or_name(object);
    if (!single) return std::nullopt;
    ExprList list;
    list.push_back(std::move(*single));
    return list;
  }
  std::optional<ItemWalk> walk = ItemWalk::over(object);
  if (!walk) return std::nullopt;
  return collect_walk(std::move(*walk), next_expr_or_column);
}

std::optional<LitValue> coerce_pow_exponent(PyObject* object) {
  // Tested first because a Python bool would pass the int test below.
  if (PyBool_Check(object)) {
    raise(PyExc_TypeError, POW_EXPONENT_BOOL);
    return std::nullopt;
  }
  // Int before float keeps 2 an Int literal, while 2**70 does not fit and becomes a Float literal.
  if (const std::optional<int64_t> integer = int_scalar(object)) return LitValue::of_int(*integer);
  if (const std::optional<double> number = float_scalar(object)) return LitValue::of_float(*number);
  raise(PyExc_TypeError, POW_EXPONENT_TYPE);
  return std::nullopt;
}

std::optional<double> resolve_ewm_alpha(std::optional<int64_t> span, std::optional<double> alpha) {
  if (span && !alpha) {
    // A span of 1 gives 1.0 and a span of 3 gives 0.5. The span is converted before 1 is added, so
    // the largest 64-bit span does not overflow.
    if (*span >= 1) return 2.0 / (static_cast<double>(*span) + 1.0);
    raise(PyExc_ValueError, EWM_SPAN);
    return std::nullopt;
  }
  if (alpha && !span) {
    // Written so that NaN fails the test.
    if (*alpha > 0.0 && *alpha <= 1.0) return *alpha;
    raise(PyExc_ValueError, EWM_ALPHA);
    return std::nullopt;
  }
  // Reached when both arguments are given and when neither is.
  raise(PyExc_ValueError, EWM_ONE_OF);
  return std::nullopt;
}

std::optional<int64_t> parse_duration_ns(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Rejects text without a leading digit, such as "", "ms" or "-5m", and text without a unit, such
  // as "5".
  if (digits == 0 || digits == text.size()) return std::nullopt;
  int64_t count = 0;
  for (size_t i = 0; i < digits; ++i) {
    // Each step is checked, so a long run of digits is refused instead of wrapping. Leading zeros
    // are harmless: "007d" counts 7.
    if (__builtin_mul_overflow(count, 10, &count) || __builtin_add_overflow(count, text[i] - '0', &count)) {
      return std::nullopt;
    }
  }
  if (count == 0) return std::nullopt;
  const std::optional<int64_t> unit = find_named(DURATION_UNITS, text.substr(digits));
  int64_t nanoseconds = 0;
  // The unit is tested first, so it is not read when the lookup found nothing; "1.5h" ends here
  // because ".5h" is no unit. "250ms" passes with 250 * 1,000,000 = 250,000,000.
  if (!unit || __builtin_mul_overflow(count, *unit, &nanoseconds)) return std::nullopt;
  return nanoseconds;
}

std::optional<int64_t> parse_window_duration(std::string_view text) {
  if (const std::optional<int64_t> nanoseconds = parse_duration_ns(text)) return nanoseconds;
  std::string message(INVALID_DURATION_PREFIX);
  append_debug_str(message, text);
  message += INVALID_DURATION_EXAMPLES;
  raise(PyExc_ValueError, std::move(message));
  return std::nullopt;
}

std::optional<std::pair<PyObject*, PyObject*>> extract_pair_tuple(PyObject* object) {
  if (!PyTuple_Check(object)) {
    downcast_error(object, "tuple").raise();
    return std::nullopt;
  }
  const Py_ssize_t length = PyTuple_GET_SIZE(object);
  if (length != 2) {
    raise(PyExc_ValueError, format_message(TUPLE_LENGTH, {"2", std::to_string(length)}));
    return std::nullopt;
  }
  // The tuple only lends its items, so each gets a new reference. The pair holds raw pointers, and
  // the caller must release both; the steps below wrap them in Ref at once.
  return std::pair{Py_NewRef(PyTuple_GET_ITEM(object, 0)), Py_NewRef(PyTuple_GET_ITEM(object, 1))};
}

std::optional<ItemWalk> ItemWalk::over(PyObject* iterable) {
  PyObject* iterator = PyObject_GetIter(iterable);
  if (iterator == nullptr) return std::nullopt;
  return ItemWalk(iterator);
}

std::optional<ItemWalk> ItemWalk::over_items(PyObject* mapping) {
  Ref items(PyObject_CallMethod(mapping, "items", nullptr));
  if (!items) return std::nullopt;
  // The Ref drops the result of items() on return; the iterator keeps what it needs alive.
  return over(items.get());
}

PyObject* ItemWalk::next_object() {
  PyObject* item = PyIter_Next(iterator_);
  // PyIter_Next returns null both at the end and on an error, and only the pending exception tells
  // them apart. No Python error may therefore be pending on entry, or a normal end would be
  // recorded as a failure.
  if (item == nullptr && PyErr_Occurred()) fail();
  return item;
}

std::optional<Expr> next_expr_or_column(ItemWalk& walk) { return next_converted(walk, coerce_expr_or_name); }
std::optional<Expr> next_expr_operand(ItemWalk& walk) { return next_converted(walk, coerce_to_expr); }
std::optional<LitValue> next_literal(ItemWalk& walk) { return next_converted(walk, coerce_to_literal); }

std::optional<std::pair<LitValue, LitValue>> next_recode_pair(ItemWalk& walk) {
  return next_converted(walk, [](PyObject* item) -> std::optional<std::pair<LitValue, LitValue>> {
    const std::optional<std::pair<PyObject*, PyObject*>> pair = extract_pair_tuple(item);
    if (!pair) return std::nullopt;
    // Both references are wrapped before any conversion, so every early return releases both. The
    // key is converted first, and its error is the one reported when both items are bad.
    Ref key_object(pair->first);
    Ref value_object(pair->second);
    std::optional<LitValue> key = coerce_to_literal(key_object.get());
    if (!key) return std::nullopt;
    std::optional<LitValue> value = coerce_to_literal(value_object.get());
    if (!value) return std::nullopt;
    return std::pair{std::move(*key), std::move(*value)};
  });
}

std::optional<std::pair<std::string, Kind>> next_kind_override(ItemWalk& walk) {
  return next_converted(walk, [](PyObject* item) -> std::optional<std::pair<std::string, Kind>> {
    const std::optional<std::pair<PyObject*, PyObject*>> pair = extract_pair_tuple(item);
    if (!pair) return std::nullopt;
    Ref name_object(pair->first);
    Ref kind_object(pair->second);
    const std::optional<std::string_view> name = extract_text(name_object.get());
    if (!name) return std::nullopt;
    const std::optional<std::string_view> kind_name = extract_text(kind_object.get());
    if (!kind_name) return std::nullopt;
    const std::optional<Kind> kind = parse_kind_name(*kind_name);
    if (!kind) return std::nullopt;
    // The name is copied into a string because the view does not own its text and name_object is
    // released on return.
    return std::pair{std::string(*name), *kind};
  });
}

}  // namespace tarvik::py
