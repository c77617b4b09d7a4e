/*
 * Makes the module's Python exception classes and turns failures into exceptions of those classes
 * or of built-in ones. Each class sits in a function-local static cell and is made on first
 * request, with TarvikError made before a class that derives from it. Failures travel as
 * PendingError values and reach the interpreter only when raise() is called. Two functions skip
 * that path and work on the interpreter's current exception directly: one adds a note to it, the
 * other sets the internal error for a stop. The calls into the interpreter's C API need the
 * interpreter lock held.
 */
#include "errors.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "error.h"
#include "once.h"

namespace tarvik::py {
namespace {

constexpr const char* EXCEPTION_TYPE_FAILURE = "Failed to initialize new exception type.";
constexpr const char* STOP_WITHOUT_MESSAGE = "the engine stopped on a broken internal invariant";
constexpr std::string_view ARGUMENT_NOTE = "while processing '{}'";
constexpr std::string_view ASOF_DURATION_PREFIX = "join_asof: invalid duration ";
constexpr std::string_view ASOF_COLUMN_PREFIX = "join_asof: no column ";

// Makes one exception class; a refusal of the interpreter is a stop.
PyObject* new_exception_type(const char* dotted_name, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(dotted_name, nullptr, base, nullptr);
  if (type == nullptr) {
    PyErr_Clear();
    stop(EXCEPTION_TYPE_FAILURE);
  }
  return type;
}

// The base is fetched inside the callback, so asking for a subclass first also makes TarvikError,
// through a different cell from the one being filled.
PyObject* derived_error_type(OnceObject& cell, const char* dotted_name) {
  return cell.get([&] { return new_exception_type(dotted_name, tarvik_error_type()); });
}

}  // namespace

PyObject* tarvik_error_type() {
  static OnceObject cell;
  return cell.get([] { return new_exception_type("_tarvik.TarvikError", PyExc_Exception); });
}

PyObject* schema_error_type() {
  static OnceObject cell;
  return derived_error_type(cell, "_tarvik.SchemaError");
}

PyObject* compute_error_type() {
  static OnceObject cell;
  return derived_error_type(cell, "_tarvik.ComputeError");
}

PyObject* cancelled_error_type() {
  static OnceObject cell;
  return derived_error_type(cell, "_tarvik.CancelledError");
}

PyObject* internal_error_type() {
  static OnceObject cell;
  return cell.get([] { return new_exception_type("_tarvik.InternalError", PyExc_BaseException); });
}

PyObject* PendingError::raise() const {
  if (!with_message_) {
    PyErr_SetNone(type_);
    return nullptr;
  }
  PyObject* message = PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size()));
  // A failed conversion has already set its own exception, which then stands in place of this
  // error; the caller still gets nullptr with an exception set.
  if (message == nullptr) return nullptr;
  PyErr_SetObject(type_, message);
  // PyErr_SetObject takes its own references, so the one made here has to be released.
  Py_DECREF(message);
  return nullptr;
}

PendingError convert_engine_error(const EngineError& error) {
  // Indexed by the variant: Type, Column, Shape, Cancelled, Io, Csv, Format, Memory, Message.
  const std::array<PyObject*, 9> classes = {
      schema_error_type(),  schema_error_type(),  compute_error_type(),
      cancelled_error_type(), PyExc_OSError,      compute_error_type(),
      compute_error_type(), PyExc_MemoryError,    schema_error_type(),
  };
  // The variant's number is the index, so the table must follow the enum's order: Cancelled is 3
  // and picks cancelled_error_type(). A variant past the ninth row trips the assertion instead of
  // reading beyond the array.
  const auto variant = static_cast<size_t>(error.variant());
  TARVIK_ASSERT(variant < classes.size());
  std::string text;
  format_engine_error(error, text);
  return PendingError(classes[variant], std::move(text));
}

PendingError asof_duration_error(std::string_view text) {
  std::string message(ASOF_DURATION_PREFIX);
  message += text;
  return PendingError(PyExc_ValueError, std::move(message));
}

PendingError asof_column_error(std::string_view name) {
  std::string message(ASOF_COLUMN_PREFIX);
  message += name;
  return PendingError(schema_error_type(), std::move(message));
}

PendingError downcast_error(PyObject* object, std::string_view expected) {
  std::string text;
  if (object == Py_None) {
    text = "'None' is not an instance of '";
  } else {
    text = "'";
    text += Py_TYPE(object)->tp_name;
    text += "' object is not an instance of '";
  }
  text += expected;
  text += "'";
  return PendingError(PyExc_TypeError, std::move(text));
}

// Copies the text before each hole, then the value, then moves past the two braces. With "while
// processing '{}'" and "path" the hole is at 18, the scan resumes at 20 and the closing quote is
// appended last. Only the pattern is searched, so a "{}" inside a value stays as text. The number
// of values must equal the number of holes.
std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  size_t at = 0;
  for (size_t hole = pattern.find("{}"); hole != std::string_view::npos; hole = pattern.find("{}", at)) {
    TARVIK_ASSERT(value != values.end());
    out += pattern.substr(at, hole - at);
    out += *value++;
    at = hole + 2;
  }
  TARVIK_ASSERT(value == values.end());
  out += pattern.substr(at);
  return out;
}

void add_argument_note(std::string_view name) {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  // The fetch takes the exception out of the interpreter, so the calls below run with none set.
  // Normalizing turns the value into a real instance, which add_note needs.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const std::string note = format_message(ARGUMENT_NOTE, {name});
    // Interpreters without add_note keep the exception as it is.
    if (PyObject_HasAttrString(value, "add_note")) {
      PyObject* result = PyObject_CallMethod(value, "add_note", "s#", note.data(),
                                             static_cast<Py_ssize_t>(note.size()));
      // A note that cannot be added is dropped, so the caller's exception survives.
      if (result == nullptr) PyErr_Clear();
      Py_XDECREF(result);
    }
  }
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  // The restore takes over all three references, so none is released here.
  PyErr_Restore(type, value, traceback);
}

void raise_internal_error(std::string_view message) {
  if (message.empty()) message = STOP_WITHOUT_MESSAGE;
  // Decoding with "replace" turns malformed bytes into replacement characters, so a damaged
  // message still gives an exception.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(internal_error_type(), text);
  Py_DECREF(text);
}

}  // namespace tarvik::py
