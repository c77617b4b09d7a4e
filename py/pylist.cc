#include "pylist.h"

#include "blocks.h"
#include "error.h"
#include "errors.h"
#include "runtime.h"
#include "strleaf.h"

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

// Makes the str of each lane of a Str column straight from the bytes the string-leaf visit lends,
// without an owned copy per row. The first failure of the interpreter is kept and later lanes are
// skipped; their list slots stay empty until the list is released.
class StrItems {
 public:
  StrItems(PyObject* list, uint64_t row_offset) : list_(list), row_offset_(row_offset) {}

  void value(uint64_t lane, std::string_view bytes) {
    if (failed_) return;
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text == nullptr) {
      failed_ = true;
      return;
    }
    place(lane, text);
  }
  void null(uint64_t lane) {
    if (!failed_) place(lane, Py_NewRef(Py_None));
  }

  void move_to(uint64_t row_offset) noexcept { row_offset_ = row_offset; }
  bool failed() const noexcept { return failed_; }

 private:
  void place(uint64_t lane, PyObject* item) {
    const uint64_t row = row_offset_ + lane;
    if (row >= static_cast<uint64_t>(PyList_GET_SIZE(list_))) {
      Py_DECREF(item);
      stop_assert("row < list length");
    }
    PyList_SET_ITEM(list_, static_cast<Py_ssize_t>(row), item);
  }

  PyObject* list_;
  uint64_t row_offset_;
  bool failed_ = false;
};

PyObject* str_column_to_pylist(const Cell* column) {
  if (!fits_memory_budget(column->lanes, sizeof(PyObject*))) return convert_engine_error(EngineError::memory()).raise();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(column->lanes));
  if (list == nullptr) return nullptr;
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  BlockVector<uint8_t> scratch;
  StrItems items(list, 0);
  try {
    for (const Block& block : pieces) {
      items.move_to(block.row_offset);
      leaf_str_visit(leaf_of(block), block.lanes, scratch, items);
      if (items.failed()) break;
    }
  } catch (...) {
    Py_DECREF(list);
    throw;
  }
  if (items.failed()) {
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

PyObject* ints_to_pylist(Result<OptionalInts> rows) {
  if (!rows) return convert_engine_error(rows.error()).raise();
  return optional_ints_to_pylist(std::move(rows).value());
}

}  // namespace

PyObject* optional_ints_to_pylist(OptionalInts rows) { return rows_to_pylist(rows, int_item); }

PyObject* read_column_to_pylist(const Cell* column, Kind reader) {
  switch (reader) {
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
    case Kind::Table: break;
  }
  stop_unreachable("no reader reads Table columns");
}

PyObject* column_to_pylist(const Cell* column) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (kind == Kind::Table) return PendingError(PyExc_TypeError, TABLE_SERIES).raise();
  // Texts go straight from the leaves into str objects; the other kinds through their readers.
  if (kind == Kind::Str) return str_column_to_pylist(column);
  return read_column_to_pylist(column, kind);
}

}  // namespace tarvik::py
