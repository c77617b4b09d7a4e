// The module tarvik._tarvik: its entry point and exec step (lib.cc), the method records of its
// fifteen functions (functions.cc) and of its underscore-named test hooks (testing.cc).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarvik::py {

// The fifteen module functions, in the order the exec step adds them; ended by the empty record.
PyMethodDef* module_functions();

// Functions that let the tests reach engine paths Python cannot reach otherwise (raising each
// engine error, a stop, a stop under an object lock). Added after the public names and kept out
// of __all__.
PyMethodDef* test_hook_functions();

}  // namespace tarvik::py
