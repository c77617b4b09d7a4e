#include "pylist.h"

#include "errors.h"

namespace tarvik::py {
namespace {

constexpr const char* TABLE_SERIES = "table-valued Series are not supported";

// A list of the rows' length, position i filled with make(value) for a present row and None for
// an absent one. The interpreter's failure to make an element (a text that is not UTF-8, memory)
// is raised as it is and the partial list released.
template <class Lane, class Make>
PyObject* rows_to_pylist(const OptionalValues<Lane>& rows, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  for (size_t row = 0; row < rows.size(); ++row) {
    PyObject* item = rows.validity[row] != 0 ? make(rows.values[row]) : Py_NewRef(Py_None);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(row), item);
  }
  return list;
}

template <class Rows, class Make>
PyObject* read_to_pylist(Result<Rows> rows, Make make) {
  if (!rows) return convert_engine_error(rows.error()).raise();
  return rows_to_pylist(*rows, make);
}

PyObject* int_item(int64_t value) { return PyLong_FromLongLong(value); }

PyObject* ints_to_pylist(Result<OptionalInts> rows) {
  if (!rows) return convert_engine_error(rows.error()).raise();
  return optional_ints_to_pylist(std::move(rows).value());
}

}  // namespace

PyObject* optional_ints_to_pylist(OptionalInts rows) { return rows_to_pylist(rows, int_item); }

PyObject* column_to_pylist(const Cell* column) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  switch (kind) {
    case Kind::Bool:
      return read_to_pylist(bool_column_values(column), [](uint8_t value) {
        return Py_NewRef(value % 2 != 0 ? Py_True : Py_False);
      });
    case Kind::Int: return ints_to_pylist(int_column_values(column));
    case Kind::Date: return ints_to_pylist(date_column_values(column));
    case Kind::Timestamp: return ints_to_pylist(timestamp_column_values(column));
    case Kind::Time: return ints_to_pylist(time_column_values(column));
    case Kind::Float: return read_to_pylist(float_column_values(column), PyFloat_FromDouble);
    case Kind::Str:
      return read_to_pylist(str_column_values(column), [](const BlockString& text) {
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
      });
    case Kind::Table: return PendingError(PyExc_TypeError, TABLE_SERIES).raise();
  }
  stop_unreachable("column kinds are checked above");
}

}  // namespace tarvik::py
