// The tarvik._tarvik extension module: the interpreter's entry point and the module definition.
// Python's import calls PyInit__tarvik, which hands back the definition for multi-phase
// initialisation; the exec step fills the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarvik::py {
namespace {

int exec_module(PyObject* module) {
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvik._tarvik",
    "Columnar DataFrame and query engine.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarvik::py

PyMODINIT_FUNC PyInit__tarvik(void) {
  return PyModuleDef_Init(&tarvik::py::module_def);
}
