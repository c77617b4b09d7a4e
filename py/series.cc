// The Series class: its static constructors, getters, list conversion and slots. The bodies
// come with the column conversions; their signatures are registered here.
#include "classes.h"
#include "errors.h"
#include "shell.h"

namespace tarvik::py {
namespace {

Py_ssize_t series_len_slot(PyObject* self) {
  uint64_t lanes = 0;
  {
    auto state = reinterpret_cast<SeriesObject*>(self)->state.lock_state();
    if (!state) return -1;
    lanes = (**state)->column->lanes;
  }
  if (lanes > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    PendingError::without_message(PyExc_OverflowError).raise();
    return -1;
  }
  return static_cast<Py_ssize_t>(lanes);
}
PyObject* series_dunder_repr(PyObject*) { return raise_not_built("Series.__repr__()"); }

TARVIK_BODY_NOT_BUILT_FAST(series_int)
TARVIK_BODY_NOT_BUILT_FAST(series_float)
TARVIK_BODY_NOT_BUILT_FAST(series_bool)
TARVIK_BODY_NOT_BUILT_FAST(series_string)
TARVIK_BODY_NOT_BUILT_FAST(series_time)
TARVIK_BODY_NOT_BUILT_FAST(series_date)
TARVIK_BODY_NOT_BUILT_FAST(series_timestamp)
TARVIK_BODY_NOT_BUILT_NOARGS(series_to_list)
PyObject* series_name(PyObject*) { return raise_not_built("Series.name"); }
PyObject* series_dtype(PyObject*) { return raise_not_built("Series.dtype"); }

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
