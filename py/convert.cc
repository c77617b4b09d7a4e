/*
 * Turns Python arguments into engine values: kind names, temporal values, literals, expressions,
 * name lists, CSV options, smoothing factors and durations. Literals run through a chain of steps
 * that ends in a three-way answer, and the two coerce functions built on it differ in what they
 * add around that chain. Elsewhere an empty optional generally tells the caller that a Python
 * exception is pending and should be passed on; parse_duration_ns is the exception and leaves
 * reporting to its caller. Integer arithmetic on values read from Python objects is checked for
 * overflow, so such input ends in an OverflowError.
 */
#include "convert.h"

#include <array>

#include "args.h"
#include "classes.h"
#include "error.h"
#include "errors.h"
#include "once.h"
#include "temporal.h"

namespace tarvik::py {
namespace {

constexpr std::string_view UNKNOWN_DTYPE = "unknown Tarvik dtype: {}";
constexpr const char* WHEN_AS_EXPR = "a When builder must call .then() before it can be used as an expression";
constexpr const char* WHENTHEN_AS_EXPR =
    "a WhenThen builder must call .otherwise() before it can be used as an expression";
constexpr const char* NOT_AN_EXPR_OR_LITERAL =
    "expected an Expr or an int, float, bool, str, date, datetime, or time literal";
constexpr const char* NOT_A_LITERAL = "expected an int, float, bool, str, date, datetime, or time literal";
constexpr const char* TIMEZONE_AWARE = "timezone-aware values are not supported; tarvik temporals are naive";
constexpr const char* NOT_AN_EXPR_OR_NAME = "expected an Expr or column name";
constexpr std::string_view TUPLE_LENGTH = "expected tuple of length {}, but got tuple of length {}";
constexpr const char* DELIMITER_NOT_ONE_BYTE = "delimiter must be exactly one byte";
constexpr const char* EWM_SPAN = "ewm: span must be >= 1";
constexpr const char* EWM_ALPHA = "ewm: alpha must satisfy 0 < alpha <= 1";
constexpr const char* EWM_EXACTLY_ONE = "ewm: pass exactly one of span or alpha";
constexpr std::string_view INVALID_DURATION = "invalid duration: {} (use e.g. \"250ms\", \"5m\", \"1h\", \"1d\")";
// Python's dates reach years 1 to 9999 and its times stay within a day, but subclasses may answer
// any integers; counts that leave 64 bits are refused rather than wrapped.
constexpr const char* DATE_OUT_OF_RANGE = "date out of range for day counts";
constexpr const char* DATETIME_OUT_OF_RANGE = "datetime out of range for nanosecond timestamps";
constexpr const char* TIME_OUT_OF_RANGE = "time out of range for nanosecond counts";
constexpr const char* DATETIME_CLASSES_MISSING = "the classes of the datetime module could not be loaded";

struct KindName {
  std::string_view name;
  Kind kind;
};
// The names accepted as input, in lower case because parse_kind_name folds its text before
// comparing. Several names may lead to one kind, and Kind::Table has no entry, so "table" is
// refused as an unknown dtype.
constexpr std::array<KindName, 10> KIND_NAMES = {{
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

struct DtypeName {
  Kind kind;
  std::string_view name;
};
// The one name shown for each kind. An alias does not come back: "i64" parses to Kind::Int, which
// is shown as "int". A new kind needs an entry here, or dtype_name stops on it.
constexpr std::array<DtypeName, 8> DTYPE_NAMES = {{
    {Kind::Bool, "bool"},
    {Kind::Int, "int"},
    {Kind::Float, "float"},
    {Kind::Str, "str"},
    {Kind::Table, "table"},
    {Kind::Date, "date"},
    {Kind::Timestamp, "timestamp"},
    {Kind::Time, "time"},
}};

}  // namespace

std::string_view dtype_name(Kind kind) {
  for (const DtypeName& entry : DTYPE_NAMES) {
    if (entry.kind == kind) return entry.name;
  }
  stop("valid kind");
}

namespace {

struct Duration {
  std::string_view unit;
  int64_t nanos;
};
constexpr std::array<Duration, 7> DURATION_UNITS = {{
    {"d", NANOS_PER_DAY},
    {"h", NANOS_PER_HOUR},
    {"m", NANOS_PER_MINUTE},
    {"s", NANOS_PER_SECOND},
    {"ms", 1'000'000},
    {"us", 1'000},
    {"ns", 1},
}};

// The result of raise() is passed on so that a function returning PyObject* can return it
// directly; callers that return an optional ignore it and return nullopt themselves.
PyObject* raise_type_error(std::string text) { return PendingError(PyExc_TypeError, std::move(text)).raise(); }
PyObject* raise_value_error(std::string text) { return PendingError(PyExc_ValueError, std::move(text)).raise(); }

// Signed 64-bit arithmetic that notes an overflow instead of wrapping into a wrong answer.
class CheckedArithmetic {
 public:
  int64_t add(int64_t a, int64_t b) {
    int64_t result;
    overflowed_ |= __builtin_add_overflow(a, b, &result);
    return result;
  }
  int64_t sub(int64_t a, int64_t b) {
    int64_t result;
    overflowed_ |= __builtin_sub_overflow(a, b, &result);
    return result;
  }
  int64_t mul(int64_t a, int64_t b) {
    int64_t result;
    overflowed_ |= __builtin_mul_overflow(a, b, &result);
    return result;
  }
  bool overflowed() const noexcept { return overflowed_; }

 private:
  // Stays set once any step has overflowed, so a whole calculation can run through one object and
  // be tested once at the end. Until that test the results may be wrapped values and must not be
  // used.
  bool overflowed_ = false;
};

// Fetches a class through the caller's cell. Each caller has a static cell of its own, because a
// cell stands for one class. The class is handed out without a new reference, so callers must not
// release it.
PyTypeObject* datetime_module_class(OnceObject& cell, const char* name) {
  PyObject* found = cell.get([&]() -> PyObject* {
    PyObject* module = PyImport_ImportModule("datetime");
    if (module == nullptr) return nullptr;
    PyObject* attribute = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    return attribute;
  });
  if (found == nullptr || !PyType_Check(found)) {
    // The import or lookup may have left an exception pending; it is dropped because stop does not
    // hand control back to Python.
    PyErr_Clear();
    stop(DATETIME_CLASSES_MISSING);
  }
  return reinterpret_cast<PyTypeObject*>(found);
}

LiteralAttempt literal(LitValue value) { return {LiteralAttempt::Answer::Literal, std::move(value)}; }
// Declined means that the object is of no literal type and no exception is pending, so the caller
// may try something else or raise its own error.
LiteralAttempt declined() { return {LiteralAttempt::Answer::Declined, {}}; }
// Failed means that the object was of a literal type but could not be converted. Its exception is
// already pending and must not be replaced.
LiteralAttempt failed() { return {LiteralAttempt::Answer::Failed, {}}; }

// Hour, minute, second and microsecond of a datetime or time, in nanoseconds.
std::optional<int64_t> nanos_of_day(PyObject* object, CheckedArithmetic& arithmetic) {
  static constexpr std::array<std::pair<const char*, int64_t>, 4> PARTS = {{
      {"hour", NANOS_PER_HOUR},
      {"minute", NANOS_PER_MINUTE},
      {"second", NANOS_PER_SECOND},
      {"microsecond", 1'000},
  }};
  // For 01:02:03.000004 the sum is 3,600 s + 120 s + 3 s + 4,000 ns = 3,723,000,004,000. An
  // overflow is only noted in the caller's arithmetic, so the caller has to test that before using
  // the total.
  int64_t total = 0;
  for (const auto& [name, nanos] : PARTS) {
    const std::optional<int64_t> part = get_int_attribute(object, name);
    if (!part) return std::nullopt;
    total = arithmetic.add(total, arithmetic.mul(*part, nanos));
  }
  return total;
}

// The literal steps shared by coerce_to_expr and coerce_to_literal: temporal, bool, int, float,
// str. The interpreter's refusals in the bool, int and float steps only mean "try the next one".
LiteralAttempt literal_of(PyObject* object) {
  LiteralAttempt temporal = extract_temporal_literal(object);
  // A failure is returned here as well as a literal, so that the error for a timezone-aware
  // datetime, for example, is not lost in the later steps.
  if (temporal.answer != LiteralAttempt::Answer::Declined) return temporal;
  // Must come before the int step: Python's bool is a subclass of int, and True would otherwise
  // become the integer 1.
  if (PyBool_Check(object) || is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth >= 0) return literal(LitValue::of_bool(truth == 1));
    PyErr_Clear();
  }
  if (const std::optional<int64_t> integer = extract_i64(object)) return literal(LitValue::of_int(*integer));
  PyErr_Clear();
  // An int that the previous step refused, such as one beyond 64 bits, gets its chance here as a
  // float.
  if (const std::optional<double> number = extract_f64(object)) return literal(LitValue::of_float(*number));
  PyErr_Clear();
  if (PyUnicode_Check(object)) {
    const std::optional<std::string_view> text = extract_text(object);
    if (!text) return failed();
    return literal(LitValue::of_str(std::string(*text)));
  }
  return declined();
}

}  // namespace

// Folds ASCII letters only, whatever the locale, so "Int" and "INT" both match "int". Nothing is
// trimmed, and the TypeError for an unknown name quotes the text as it was given.
std::optional<Kind> parse_kind_name(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const KindName& entry : KIND_NAMES) {
    if (entry.name == folded) return entry.kind;
  }
  raise_type_error(format_message(UNKNOWN_DTYPE, {text}));
  return std::nullopt;
}

PyTypeObject* datetime_class() {
  static OnceObject cell;
  return datetime_module_class(cell, "datetime");
}

PyTypeObject* date_class() {
  static OnceObject cell;
  return datetime_module_class(cell, "date");
}

PyTypeObject* time_class() {
  static OnceObject cell;
  return datetime_module_class(cell, "time");
}

// Empty when the attribute is missing or is not accepted as a 64-bit integer. The number is taken
// out before the reference is released, so the result does not depend on the attribute's lifetime.
std::optional<int64_t> get_int_attribute(PyObject* object, const char* name) {
  PyObject* attribute = PyObject_GetAttrString(object, name);
  if (attribute == nullptr) return std::nullopt;
  const std::optional<int64_t> value = extract_i64(attribute);
  Py_DECREF(attribute);
  return value;
}

// Answers true when the object is naive and the caller may go on. False means that an exception is
// pending: either the TypeError raised here or the one from a failed lookup of tzinfo.
bool reject_timezone_aware(PyObject* object) {
  PyObject* tzinfo = PyObject_GetAttrString(object, "tzinfo");
  if (tzinfo == nullptr) return false;
  const bool naive = tzinfo == Py_None;
  Py_DECREF(tzinfo);
  if (!naive) raise_type_error(TIMEZONE_AWARE);
  return naive;
}

// Reads only year, month and day, so it serves a datetime as well as a date.
std::optional<int64_t> date_to_days(PyObject* date) {
  const std::optional<int64_t> year = get_int_attribute(date, "year");
  if (!year) return std::nullopt;
  const std::optional<int64_t> month = get_int_attribute(date, "month");
  if (!month) return std::nullopt;
  const std::optional<int64_t> day = get_int_attribute(date, "day");
  if (!day) return std::nullopt;
  // Counted in eras of 400 years from 0000-03-01, so that the leap day ends a year.
  CheckedArithmetic arithmetic;
  const bool january_or_february = *month == 1 || *month == 2;
  // January and February belong to the year that began the March before. For 2024-02-29, y is
  // 2023, the era is 5 and the year of the era is 23.
  const int64_t y = arithmetic.sub(*year, january_or_february ? 1 : 0);
  int64_t era = y / 400;
  // Division truncates toward zero, so negative years need the next lower era: y = -1 gives era -1
  // and year 399 of it, which keeps year_of_era within 0 to 399.
  if (y % 400 < 0) --era;
  const int64_t year_of_era = arithmetic.sub(y, arithmetic.mul(era, 400));
  // March becomes month 0, January 10 and February 11.
  const int64_t shifted_month = arithmetic.add(*month, january_or_february ? 9 : -3);
  // (153 * month + 2) / 5 gives the days before a month counted from March: 0 for March, 31 for
  // April, 61 for May. For February 29 it is 1685 / 5 = 337, and 337 + 29 - 1 = 365, the last day
  // of a leap year.
  const int64_t day_of_year =
      arithmetic.sub(arithmetic.add(arithmetic.add(arithmetic.mul(153, shifted_month), 2) / 5, *day), 1);
  int64_t days = arithmetic.mul(era, DAYS_PER_ERA);
  days = arithmetic.add(days, arithmetic.mul(year_of_era, 365));
  // Leap days of the completed years within the era. The one due every 400 years falls at the end
  // of the era and is already part of DAYS_PER_ERA.
  days = arithmetic.add(days, year_of_era / 4 - year_of_era / 100);
  days = arithmetic.sub(arithmetic.add(days, day_of_year), DAYS_FROM_0000_03_01);
  if (arithmetic.overflowed()) {
    PendingError(PyExc_OverflowError, DATE_OUT_OF_RANGE).raise();
    return std::nullopt;
  }
  return days;
}

std::optional<int64_t> datetime_to_nanos(PyObject* datetime) {
  if (!reject_timezone_aware(datetime)) return std::nullopt;
  const std::optional<int64_t> days = date_to_days(datetime);
  if (!days) return std::nullopt;
  CheckedArithmetic arithmetic;
  const std::optional<int64_t> within_day = nanos_of_day(datetime, arithmetic);
  if (!within_day) return std::nullopt;
  // An overflow in the time of day and an empty answer from timestamp_of_day are reported alike.
  // Signed 64-bit nanoseconds span only about 584 years, so ordinary Python datetimes can end here
  // too.
  const std::optional<int64_t> nanos =
      arithmetic.overflowed() ? std::nullopt : timestamp_of_day(*days, *within_day);
  if (!nanos) PendingError(PyExc_OverflowError, DATETIME_OUT_OF_RANGE).raise();
  return nanos;
}

LiteralAttempt extract_temporal_literal(PyObject* object) {
  // A datetime is also a date, so it is tested first.
  if (PyObject_TypeCheck(object, datetime_class())) {
    const std::optional<int64_t> nanos = datetime_to_nanos(object);
    return nanos ? literal(LitValue::of_timestamp(*nanos)) : failed();
  }
  if (PyObject_TypeCheck(object, date_class())) {
    const std::optional<int64_t> days = date_to_days(object);
    return days ? literal(LitValue::of_date(*days)) : failed();
  }
  if (PyObject_TypeCheck(object, time_class())) {
    if (!reject_timezone_aware(object)) return failed();
    CheckedArithmetic arithmetic;
    const std::optional<int64_t> nanos = nanos_of_day(object, arithmetic);
    if (!nanos) return failed();
    if (arithmetic.overflowed()) {
      PendingError(PyExc_OverflowError, TIME_OUT_OF_RANGE).raise();
      return failed();
    }
    return literal(LitValue::of_time(*nanos));
  }
  return declined();
}

// A str becomes a string literal here, whereas coerce_expr_or_name reads it as a column name.
// Unfinished When and WhenThen builders are tested before the literals so that their errors can
// name the missing call.
std::optional<Expr> coerce_to_expr(PyObject* object) {
  if (is_expr(object)) return expr_copy_of(object);
  if (is_when(object)) {
    raise_type_error(WHEN_AS_EXPR);
    return std::nullopt;
  }
  if (is_whenthen(object)) {
    raise_type_error(WHENTHEN_AS_EXPR);
    return std::nullopt;
  }
  LiteralAttempt attempt = literal_of(object);
  switch (attempt.answer) {
    case LiteralAttempt::Answer::Literal: return Expr(Expr::Lit{std::move(attempt.value)});
    case LiteralAttempt::Answer::Declined: raise_type_error(NOT_AN_EXPR_OR_LITERAL); break;
    case LiteralAttempt::Answer::Failed: break;
  }
  return std::nullopt;
}

std::optional<LitValue> coerce_to_literal(PyObject* object) {
  LiteralAttempt attempt = literal_of(object);
  switch (attempt.answer) {
    case LiteralAttempt::Answer::Literal: return std::move(attempt.value);
    case LiteralAttempt::Answer::Declined: raise_type_error(NOT_A_LITERAL); break;
    case LiteralAttempt::Answer::Failed: break;
  }
  return std::nullopt;
}

// Takes no literals other than str, and a str always means a column: "x" gives Expr::Col, not a
// text value.
std::optional<Expr> coerce_expr_or_name(PyObject* object) {
  if (is_expr(object)) return expr_copy_of(object);
  if (PyUnicode_Check(object)) {
    const std::optional<std::string_view> name = extract_text(object);
    if (!name) return std::nullopt;
    return Expr(Expr::Col{std::string(*name)});
  }
  raise_type_error(NOT_AN_EXPR_OR_NAME);
  return std::nullopt;
}

std::optional<ExprList> extract_expr_list(PyObject* object) {
  ExprList exprs;
  // A str is itself iterable, so without this test "ab" would be read as the two columns "a" and
  // "b".
  if (is_expr(object) || PyUnicode_Check(object)) {
    std::optional<Expr> only = coerce_expr_or_name(object);
    if (!only) return std::nullopt;
    exprs.push_back(std::move(*only));
    return exprs;
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    std::optional<Expr> expr = coerce_expr_or_name(item.get());
    if (!expr) return std::nullopt;
    exprs.push_back(std::move(*expr));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart. Without this test a failing iterator would pass for a shorter list.
  if (PyErr_Occurred()) return std::nullopt;
  return exprs;
}

std::optional<std::vector<std::string>> extract_name_list(PyObject* object) {
  if (PyUnicode_Check(object)) {
    const std::optional<std::string_view> name = extract_text(object);
    if (!name) return std::nullopt;
    return std::vector<std::string>{std::string(*name)};
  }
  return extract_text_list(object);
}

// Both pointers are borrowed from the tuple and are valid only while it is alive. A list of two
// items is refused, since only tuples and their subclasses pass.
std::optional<std::pair<PyObject*, PyObject*>> extract_pair_tuple(PyObject* object) {
  if (!PyTuple_Check(object)) {
    downcast_error(object, "tuple").raise();
    return std::nullopt;
  }
  const Py_ssize_t length = PyTuple_GET_SIZE(object);
  if (length != 2) {
    raise_value_error(format_message(TUPLE_LENGTH, {"2", std::to_string(length)}));
    return std::nullopt;
  }
  return std::pair{PyTuple_GET_ITEM(object, 0), PyTuple_GET_ITEM(object, 1)};
}

std::optional<std::pair<std::string, std::string>> extract_key_pair(PyObject* object) {
  const std::optional<std::pair<PyObject*, PyObject*>> items = extract_pair_tuple(object);
  if (!items) return std::nullopt;
  const std::optional<std::string_view> first = extract_text(items->first);
  if (!first) return std::nullopt;
  const std::optional<std::string_view> second = extract_text(items->second);
  if (!second) return std::nullopt;
  // The texts are copied because the views borrow from Python strings, and callers may release the
  // item that holds them before they use the pair.
  return std::pair<std::string, std::string>(*first, *second);
}

std::optional<NamePairs> extract_name_pairs(PyObject* object, std::string_view argument) {
  NamePairs pairs;
  // The lambda answers false at a pair that cannot be converted, with its exception pending; the
  // note naming the argument is then added to that exception.
  const bool converted = for_each_sequence_item(object, [&](PyObject* item) {
    std::optional<std::pair<std::string, std::string>> pair = extract_key_pair(item);
    if (pair) pairs.push_back(std::move(*pair));
    return pair.has_value();
  });
  if (!converted) {
    add_argument_note(argument);
    return std::nullopt;
  }
  return pairs;
}

std::optional<CsvOptions> make_csv_options(std::string_view delimiter, bool has_header, uint64_t infer_rows,
                                           PyObject* kind_overrides) {
  // The size counts bytes, not characters, so an empty text and a single non-ASCII character in
  // UTF-8 are both refused.
  if (delimiter.size() != 1) {
    raise_type_error(DELIMITER_NOT_ONE_BYTE);
    return std::nullopt;
  }
  CsvOptions options;
  options.delimiter = static_cast<uint8_t>(delimiter[0]);
  options.has_header = has_header;
  options.infer_rows = infer_rows;
  // Only a null pointer means that there are no overrides. Any other object must have an items()
  // method that yields pairs of column name and kind name, so None fails at the call below.
  if (kind_overrides == nullptr) return options;
  PyRef items(PyObject_CallMethod(kind_overrides, "items", nullptr));
  if (!items) return std::nullopt;
  PyRef iterator(PyObject_GetIter(items.get()));
  if (!iterator) return std::nullopt;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    std::optional<std::pair<std::string, std::string>> pair = extract_key_pair(item.get());
    if (!pair) return std::nullopt;
    const std::optional<Kind> kind = parse_kind_name(pair->second);
    if (!kind) return std::nullopt;
    options.kind_overrides.emplace_back(std::move(pair->first), *kind);
  }
  if (PyErr_Occurred()) return std::nullopt;
  return options;
}

std::optional<double> resolve_ewm_alpha(std::optional<int64_t> span, std::optional<double> alpha) {
  // Equal answers mean that both were given or neither was.
  if (span.has_value() == alpha.has_value()) {
    raise_value_error(EWM_EXACTLY_ONE);
    return std::nullopt;
  }
  if (span) {
    if (*span < 1) {
      raise_value_error(EWM_SPAN);
      return std::nullopt;
    }
    // A span of 1 gives alpha 1.0, 3 gives 0.5 and 9 gives 0.2. The span is converted before 1 is
    // added, so the largest 64-bit span does not overflow.
    return 2.0 / (static_cast<double>(*span) + 1.0);
  }
  // Written so that NaN fails the test.
  if (!(*alpha > 0.0 && *alpha <= 1.0)) {
    raise_value_error(EWM_ALPHA);
    return std::nullopt;
  }
  return *alpha;
}

// Reads one whole count followed by one unit, without signs, spaces or fractions. Returns empty
// with no Python exception set, so a caller that wants one has to raise it.
std::optional<int64_t> parse_duration_ns(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Refuses a text without a count, such as "m", and one without a unit, such as "5".
  if (digits == 0 || digits == text.size()) return std::nullopt;
  int64_t count = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (__builtin_mul_overflow(count, 10, &count) || __builtin_add_overflow(count, text[i] - '0', &count)) {
      return std::nullopt;
    }
  }
  // A zero duration is refused in every unit, so a result is at least 1 ns.
  if (count == 0) return std::nullopt;
  // Everything after the digits has to equal a unit exactly, which refuses "5M" and "1h30m" and
  // keeps "m" apart from "ms" whatever the table's order.
  const std::string_view unit = text.substr(digits);
  for (const Duration& entry : DURATION_UNITS) {
    if (entry.unit != unit) continue;
    int64_t nanos;
    // "5m" gives 300,000,000,000. "106751d" still fits in 64 bits, while "106752d" overflows and
    // is refused.
    if (__builtin_mul_overflow(count, entry.nanos, &nanos)) return std::nullopt;
    return nanos;
  }
  return std::nullopt;
}

PyObject* raise_invalid_duration(std::string_view text) {
  std::string quoted;
  append_debug_str(quoted, text);
  return raise_value_error(format_message(INVALID_DURATION, {quoted}));
}

// The same parse for callers that report to Python: an empty result comes with the ValueError that
// quotes the text.
std::optional<int64_t> parse_window_duration(std::string_view text) {
  std::optional<int64_t> nanos = parse_duration_ns(text);
  if (!nanos) raise_invalid_duration(text);
  return nanos;
}

}  // namespace tarvik::py
