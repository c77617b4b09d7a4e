// The module's exception classes and the errors that binding bodies hand back to the call shell.
// Every failure of a body is a PendingError (class and text) or an exception the interpreter
// already set; engine failures enter through convert_engine_error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvik {
class EngineError;
}

namespace tarvik::py {

// The four exception classes of the module, each made on first use and kept for the process.
// The three subclasses derive from TarvikError, which derives from Exception. Borrowed.
PyObject* tarvik_error_type();
PyObject* schema_error_type();
PyObject* compute_error_type();
PyObject* cancelled_error_type();

// The class raised for a stop inside a body. It derives from BaseException, so handlers for
// Exception do not swallow a broken engine invariant. Borrowed.
PyObject* internal_error_type();

// A Python exception not yet made: its class (one of the module's or a built-in one) and its
// message. The exception object is made only when the error is raised.
class PendingError {
 public:
  PendingError(PyObject* type, std::string text) : type_(type), text_(std::move(text)) {}
  // An error made with no arguments at all (the interpreter's bare OverflowError).
  static PendingError without_message(PyObject* type) { return PendingError(type); }

  PyObject* type() const noexcept { return type_; }
  const std::string& text() const noexcept { return text_; }

  // Sets the error as the interpreter's current exception; returns nullptr for the caller's
  // return statement.
  PyObject* raise() const;

 private:
  explicit PendingError(PyObject* type) : type_(type), with_message_(false) {}

  PyObject* type_;
  std::string text_;
  bool with_message_ = true;
};

// The exception of an engine failure: the class of its variant with its displayed text.
PendingError convert_engine_error(const EngineError& error);

// The two errors that join_asof builds itself.
PendingError asof_duration_error(std::string_view text);
PendingError asof_column_error(std::string_view name);

// The TypeError for an object that is not of the expected type:
// "'int' object is not an instance of 'str'", or "'None' is not an instance of 'str'".
PendingError downcast_error(PyObject* object, std::string_view expected);

// The refusal of drop_nulls (eager or lazy) when no column is named.
inline constexpr const char* DROP_NULLS_EMPTY = "drop_nulls: subset must name at least one column";

// Fills the "{}" placeholders of a message pattern with the values, in order.
std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> values);

// Adds the note "while processing '<name>'" to the interpreter's current exception, keeping its
// class and message. Does nothing when no exception is set.
void add_argument_note(std::string_view name);

// Sets the internal-error exception for a stop with the given message; a stop without a message
// gets a fixed text.
void raise_internal_error(std::string_view message);

}  // namespace tarvik::py
