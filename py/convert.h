// Conversion of plain Python values into the engine's typed values: kind names, literals and
// expressions, lists of expressions and names, key pairs, CSV options, ewm decay and durations.
// Every method body and module function converts its arguments through these before it takes an
// object lock. Each returns the value, or nothing with the Python error set; none adds the
// argument note except extract_name_pairs, which is given the argument's name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.h"
#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik::py {

// "bool", "int", "i64", "float", "f64", "str", "string", "date", "timestamp", "time", with ASCII
// capitals folded; anything else raises TypeError "unknown Tarvik dtype: <text as given>".
std::optional<Kind> parse_kind_name(std::string_view text);
// The name Python shows for a kind ("bool", "int", "float", "str", "table", "date", "timestamp",
// "time"): a Series's dtype and the kind line of a printed frame.
std::string_view dtype_name(Kind kind);

// An Expr is copied, a When or WhenThen refused, a temporal, bool, int, float or str value becomes
// a literal; anything else (None included) raises TypeError.
std::optional<Expr> coerce_to_expr(PyObject* object);
// The literal forms of coerce_to_expr alone.
std::optional<LitValue> coerce_to_literal(PyObject* object);

// The answer of a literal conversion that may decline: the literal, the finding that the object
// is not of the kinds tried (no error set), or a failure with the Python error set.
struct LiteralAttempt {
  enum class Answer : uint8_t { Literal, Declined, Failed };
  Answer answer;
  LitValue value;
};
// A datetime gives a Timestamp, a date a Date, a time a Time literal; other objects are declined.
LiteralAttempt extract_temporal_literal(PyObject* object);

// The classes of the interpreter's datetime module, looked up once per process (borrowed).
PyTypeObject* datetime_class();
PyTypeObject* date_class();
PyTypeObject* time_class();

// The proleptic Gregorian day number (1970-01-01 is 0) of an object's year, month and day.
std::optional<int64_t> date_to_days(PyObject* date);
// Nanoseconds since 1970-01-01T00:00:00 of a naive datetime. Instants outside the signed 64-bit
// range raise OverflowError instead of wrapping.
std::optional<int64_t> datetime_to_nanos(PyObject* datetime);
// TypeError unless the object's tzinfo is None.
bool reject_timezone_aware(PyObject* object);
// An attribute read as a signed 64-bit integer.
std::optional<int64_t> get_int_attribute(PyObject* object, const char* name);

// An Expr is copied, a str names a column; anything else raises TypeError.
std::optional<Expr> coerce_expr_or_name(PyObject* object);
// One Expr or str, or an iterable of them.
std::optional<ExprList> extract_expr_list(PyObject* object);
// One str, or a sequence of str.
std::optional<std::vector<std::string>> extract_name_list(PyObject* object);
// The two items of a tuple of exactly two, borrowed from the tuple: TypeError for a value that is
// not a tuple, ValueError "expected tuple of length 2, but got tuple of length <n>" for another
// length.
std::optional<std::pair<PyObject*, PyObject*>> extract_pair_tuple(PyObject* object);
// A tuple of exactly two str.
std::optional<std::pair<std::string, std::string>> extract_key_pair(PyObject* object);
// A sequence (not a str) of key pairs; failures carry the note naming `argument`.
std::optional<NamePairs> extract_name_pairs(PyObject* object, std::string_view argument);

// `kind_overrides` is nullptr when absent; otherwise a mapping of column name to kind name.
std::optional<CsvOptions> make_csv_options(std::string_view delimiter, bool has_header, uint64_t infer_rows,
                                           PyObject* kind_overrides);

// The decay of the ewm methods from exactly one of span and alpha; ValueError otherwise.
std::optional<double> resolve_ewm_alpha(std::optional<int64_t> span, std::optional<double> alpha);

// A positive decimal count followed by one of the units ns, us, ms, s, m, h, d, as nanoseconds;
// nothing for any other text or a count that overflows. Raises nothing.
std::optional<int64_t> parse_duration_ns(std::string_view text);
// parse_duration_ns, with ValueError "invalid duration: ..." for a text it refuses.
std::optional<int64_t> parse_window_duration(std::string_view text);
// The ValueError of a refused duration text, for every caller that reads one.
PyObject* raise_invalid_duration(std::string_view text);

}  // namespace tarvik::py
