// The tarvik._tarvik extension module: the interpreter's entry point, the module definition and
// the exec step. Python's import calls PyInit__tarvik, which hands back the definition for
// multi-phase initialisation; the exec step then fills the module, in a fixed order, with the
// exception classes, the classes and the functions.
#include "lib.h"

#include "classes.h"
#include "errors.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr const char* NOT_A_MODULE = "the exec step of _tarvik was given an object that is not a module";

constexpr const char* ALL_NOT_A_LIST = "__all__ of _tarvik must be a list";

// Appends the name to the module's __all__, which the first addition makes.
bool append_to_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  bool appended = false;
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, ALL_NOT_A_LIST);
  } else if (PyObject* text = PyUnicode_FromString(name)) {
    appended = PyList_Append(all, text) == 0;
    Py_DECREF(text);
  }
  Py_DECREF(all);
  return appended;
}

// Adds a public name: first to __all__, then as the module attribute. `value` is borrowed.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  return append_to_all(module, name) && PyObject_SetAttrString(module, name, value) == 0;
}

// Adds each record as a built-in function bound to the module. Public names also join __all__.
bool add_functions(PyObject* module, PyMethodDef* records, bool is_public) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  bool added = true;
  for (PyMethodDef* record = records; added && record->ml_name != nullptr; ++record) {
    PyObject* function = PyCFunction_NewEx(record, module, module_name);
    if (function == nullptr) {
      added = false;
      break;
    }
    added = is_public ? add_public(module, record->ml_name, function)
                      : PyObject_SetAttrString(module, record->ml_name, function) == 0;
    Py_DECREF(function);
  }
  Py_DECREF(module_name);
  return added;
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, NOT_A_MODULE);
    return -1;
  }
  const struct {
    const char* name;
    PyObject* (*get)();
  } exceptions[] = {
      {"TarvikError", tarvik_error_type},
      {"SchemaError", schema_error_type},
      {"ComputeError", compute_error_type},
      {"CancelledError", cancelled_error_type},
  };
  for (const auto& exception : exceptions) {
    if (!add_public(module, exception.name, exception.get())) return -1;
  }
  const struct {
    const char* name;
    PyTypeObject* (*get)();
  } classes[] = {
      {"Expr", expr_type_object},           {"When", when_type_object},
      {"WhenThen", whenthen_type_object},   {"Series", series_type_object},
      {"DataFrame", dataframe_type_object}, {"LazyFrame", lazyframe_type_object},
      {"GroupBy", groupby_type_object},     {"QueryCtx", queryctx_type_object},
  };
  for (const auto& type_class : classes) {
    PyTypeObject* type = type_class.get();
    if (type == nullptr || !add_public(module, type_class.name, reinterpret_cast<PyObject*>(type))) return -1;
  }
  if (!add_functions(module, module_functions(), true)) return -1;
  if (!add_functions(module, test_hook_functions(), false)) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Slot<module_exec>::call)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarvik",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarvik::py

PyMODINIT_FUNC PyInit__tarvik(void) { return PyModuleDef_Init(&tarvik::py::module_def); }
