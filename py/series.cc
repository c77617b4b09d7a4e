// The Series class: its static constructors from Python lists, its getters, its list conversion
// and its slots. Values are converted from Python before any lock is taken, and read back after
// the lock is released: the column a Series holds never changes, so a reference to it suffices.
#include <array>

#include "classes.h"
#include "builder.h"
#include "column_values.h"
#include "convert.h"
#include "error.h"
#include "errors.h"
#include "pylist.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr std::string_view SERIES_REPR = "Series(name={}, dtype={}, len={})";
constexpr const char* DATE_GOT_DATETIME = "Series.date takes datetime.date values or None; got datetime.datetime";
constexpr const char* DATE_EXPECTED = "Series.date takes datetime.date values or None";
constexpr const char* TIMESTAMP_EXPECTED = "Series.timestamp takes datetime.datetime values or None";

PyObject* new_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Hands the rows to the column builder whenever a run of BLOCK_LANES has gathered, so that only
// one run of converted rows is held at a time.
template <class Builder, class Rows>
void append_full_run(Builder& builder, Rows& rows) {
  if (rows.size() < BLOCK_LANES) return;
  append_rows(builder, rows);
  rows.clear();
}

// The rows of `values`, a sequence that is not a str, taken by iteration: None gives a null row,
// any other item goes through `convert(item, rows)`, which returns false with the Python error set.
// Every failure carries the note naming `values`.
template <class Rows, class Builder, class Convert>
bool convert_sequence_rows(const Args& args, Builder& builder, Convert convert) {
  PyObject* values = args[1];
  auto fail = [&] {
    add_argument_note(args.name(1));
    return false;
  };
  if (PyUnicode_Check(values)) {
    refuse_str_as_list();
    return fail();
  }
  if (!PySequence_Check(values)) {
    refuse_non_sequence(values);
    return fail();
  }
  PyRef iterator(PyObject_GetIter(values));
  if (!iterator) return fail();
  Rows rows;
  rows.reserve(BLOCK_LANES);
  while (PyRef item{PyIter_Next(iterator.get())}) {
    if (item.get() == Py_None) {
      rows.push_null();
    } else if (!convert(std::move(item), rows)) {
      return fail();
    }
    append_full_run(builder, rows);
  }
  if (PyErr_Occurred()) return fail();
  append_rows(builder, rows);
  return true;
}

// A constructor over a sequence: converts the name, then the rows into the column.
template <class Rows, class Builder, class Convert>
PyObject* sequence_series(const Args& args, Builder builder, Convert convert) {
  const std::optional<std::string_view> name = arg_text(args, 0);
  if (!name) return nullptr;
  if (!convert_sequence_rows<Rows>(args, builder, convert)) return nullptr;
  return wrap_series(own(SeriesValue{std::string(*name), std::move(builder).build()}));
}

// A constructor over any iterable of temporal objects; `convert(item)` gives the row's count.
template <class Convert>
PyObject* temporal_series(const Args& args, Kind kind, Convert convert) {
  const std::optional<std::string_view> name = arg_text(args, 0);
  if (!name) return nullptr;
  PyRef iterator(PyObject_GetIter(args[1]));
  if (!iterator) return nullptr;
  IntBuilder builder = new_int_builder(kind);
  OptionalInts rows;
  rows.reserve(BLOCK_LANES);
  while (PyRef item{PyIter_Next(iterator.get())}) {
    if (item.get() == Py_None) {
      rows.push_null();
    } else {
      const std::optional<int64_t> count = convert(item.get());
      if (!count) return nullptr;
      rows.push(*count);
    }
    append_full_run(builder, rows);
  }
  if (PyErr_Occurred()) return nullptr;
  append_rows(builder, rows);
  return wrap_series(own(SeriesValue{std::string(*name), std::move(builder).build()}));
}

// String rows borrow the UTF-8 text of each str, so the run also holds the items until the
// builder has copied their texts.
struct TextRows {
  OptionalTexts texts;
  std::vector<PyRef> items;

  size_t size() const noexcept { return texts.size(); }
  void reserve(size_t rows) {
    texts.reserve(rows);
    items.reserve(rows);
  }
  void push_null() { texts.push_null(); }
  void clear() noexcept {
    texts.clear();
    items.clear();
  }
};

void append_rows(StrBuilder& builder, const TextRows& rows) { append_rows(builder, rows.texts); }

// The item conversions of the sequence constructors.
bool push_int_row(PyRef item, OptionalInts& rows) {
  const std::optional<int64_t> value = extract_i64(item.get());
  if (value) rows.push(*value);
  return value.has_value();
}

bool push_float_row(PyRef item, OptionalFloats& rows) {
  const std::optional<double> value = extract_f64(item.get());
  if (value) rows.push(*value);
  return value.has_value();
}

bool push_bool_row(PyRef item, OptionalBools& rows) {
  const std::optional<bool> value = extract_bool(item.get());
  if (value) rows.push(*value ? 1 : 0);
  return value.has_value();
}

bool push_text_row(PyRef item, TextRows& rows) {
  const std::optional<std::string_view> text = extract_text(item.get());
  if (!text) return false;
  rows.texts.push(*text);
  rows.items.push_back(std::move(item));
  return true;
}

PyObject* series_int(PyObject*, const Args& args) {
  return sequence_series<OptionalInts>(args, new_int_builder(Kind::Int), push_int_row);
}
PyObject* series_time(PyObject*, const Args& args) {
  return sequence_series<OptionalInts>(args, new_int_builder(Kind::Time), push_int_row);
}
PyObject* series_float(PyObject*, const Args& args) {
  return sequence_series<OptionalFloats>(args, new_float_builder(), push_float_row);
}
PyObject* series_bool(PyObject*, const Args& args) {
  return sequence_series<OptionalBools>(args, new_bool_builder(), push_bool_row);
}
PyObject* series_string(PyObject*, const Args& args) {
  return sequence_series<TextRows>(args, new_str_builder(), push_text_row);
}

PyObject* series_date(PyObject*, const Args& args) {
  return temporal_series(args, Kind::Date, [](PyObject* item) -> std::optional<int64_t> {
    if (PyObject_TypeCheck(item, datetime_class())) {
      PendingError(PyExc_TypeError, DATE_GOT_DATETIME).raise();
      return std::nullopt;
    }
    if (!PyObject_TypeCheck(item, date_class())) {
      PendingError(PyExc_TypeError, DATE_EXPECTED).raise();
      return std::nullopt;
    }
    return date_to_days(item);
  });
}

PyObject* series_timestamp(PyObject*, const Args& args) {
  return temporal_series(args, Kind::Timestamp, [](PyObject* item) -> std::optional<int64_t> {
    if (!PyObject_TypeCheck(item, datetime_class())) {
      PendingError(PyExc_TypeError, TIMESTAMP_EXPECTED).raise();
      return std::nullopt;
    }
    return datetime_to_nanos(item);
  });
}

// Reads what `read(state)` takes from the series under its lock; nothing with RuntimeError set
// when the lock is poisoned.
template <class Read>
auto read_series(PyObject* self, Read read) -> std::optional<decltype(read(std::declval<const SeriesState&>()))> {
  auto state = reinterpret_cast<SeriesObject*>(self)->state.lock_state();
  if (!state) return std::nullopt;
  return read(***state);
}

CellRef column_of(const SeriesState& state) { return state.column; }

Py_ssize_t series_len_slot(PyObject* self) {
  const std::optional<uint64_t> lanes = read_series(self, [](const SeriesState& state) { return state.column->lanes; });
  if (!lanes) return -1;
  if (*lanes > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    PendingError::without_message(PyExc_OverflowError).raise();
    return -1;
  }
  return static_cast<Py_ssize_t>(*lanes);
}

PyObject* series_dunder_repr(PyObject* self) {
  const std::optional<std::string> text = read_series(self, [](const SeriesState& state) {
    std::string quoted;
    append_debug_str(quoted, state.name);
    const Kind kind = kind_from_byte(static_cast<uint8_t>(state.column->kind));
    return format_message(SERIES_REPR, {quoted, dtype_name(kind), std::to_string(state.column->lanes)});
  });
  if (!text) return nullptr;
  return new_text(*text);
}

PyObject* series_to_list(PyObject* self) {
  const std::optional<CellRef> column = read_series(self, column_of);
  if (!column) return nullptr;
  return column_to_pylist(column->get());
}

PyObject* series_name(PyObject* self) {
  const std::optional<std::string> name = read_series(self, [](const SeriesState& state) { return state.name; });
  if (!name) return nullptr;
  return new_text(*name);
}

PyObject* series_dtype(PyObject* self) {
  const std::optional<Kind> kind = read_series(
      self, [](const SeriesState& state) { return kind_from_byte(static_cast<uint8_t>(state.column->kind)); });
  if (!kind) return nullptr;
  return new_text(dtype_name(*kind));
}

std::vector<Param> constructor_params() { return {required("name"), required("values")}; }

}  // namespace

PyType_Spec* series_type_spec() {
  static PyType_Slot slots[] = {
      {Py_mp_length, reinterpret_cast<void*>(Slot<series_len_slot>::call)},
      {Py_tp_repr, reinterpret_cast<void*>(Slot<series_dunder_repr>::call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<SeriesObject>)},
      {Py_tp_getset, GetterTable().getter<series_name>("name").getter<series_dtype>("dtype").finish()},
      {Py_tp_methods, MethodTable("Series")
                          .static_fast<series_int>("int", constructor_params())
                          .static_fast<series_float>("float", constructor_params())
                          .static_fast<series_bool>("bool", constructor_params())
                          .static_fast<series_string>("string", constructor_params())
                          .static_fast<series_time>("time", constructor_params())
                          .static_fast<series_date>("date", constructor_params())
                          .static_fast<series_timestamp>("timestamp", constructor_params())
                          .noargs<series_to_list>("to_list")
                          .finish()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarvik._tarvik.Series", sizeof(SeriesObject), 0, SEALED_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
