// The call shell that every entry from the interpreter goes through, the trampolines that run
// it around a body, and the builder of the method records the interpreter reads. A body returns
// a new reference (or its slot's plain result); on failure it sets the Python error and returns
// nullptr (or -1). A stop thrown by a body becomes the internal-error exception here, so that
// no C++ exception ever reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "args.h"
#include "error.h"
#include "plan/builders.h"

namespace tarvik::py {

// Releases the interpreter lock for its lifetime and takes it back on every way out, a stop
// unwinding through the engine run included.
class InterpreterReleased {
 public:
  InterpreterReleased() : thread_(PyEval_SaveThread()) {}
  InterpreterReleased(const InterpreterReleased&) = delete;
  InterpreterReleased& operator=(const InterpreterReleased&) = delete;
  ~InterpreterReleased() { PyEval_RestoreThread(thread_); }

 private:
  PyThreadState* thread_;
};

// Reports a stop that escaped a body as the internal-error exception. A stop while doing so
// ends the process with "uncaught panic at ffi boundary".
void report_stop(const char* message) noexcept;
// Ends the process with "uncaught panic at ffi boundary"; for stops on release paths, which
// cannot report to Python.
[[noreturn]] void end_process_on_uncaught_stop() noexcept;

// The value an entry hands the interpreter when it fails.
template <class R>
R failure_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

// Runs a body; a stop it throws becomes a Python exception and the failure value. An expression
// deeper than the builders allow becomes RecursionError, and memory that ran out, or a budget stop,
// MemoryError.
template <class R, class Body>
R call_shell(Body&& body) noexcept {
  try {
    return body();
  } catch (const ExprDepthError& too_deep) {
    // Not a stop: an expression built from Python nested deeper than the engine walks safely.
    PyErr_SetString(PyExc_RecursionError, too_deep.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const MemoryBudgetStop& stop) {
    PyErr_SetString(PyExc_MemoryError, stop.what());
  } catch (const std::exception& stop) {
    report_stop(stop.what());
  } catch (...) {
    report_stop("");
  }
  return failure_value<R>();
}

using FastBody = PyObject* (*)(PyObject* self, const Args& args);
using NoArgsBody = PyObject* (*)(PyObject* self);
using NewBody = PyObject* (*)(PyTypeObject* type, const Args& args);

// The parameters of each body, set when its method record is built. Every body serves exactly
// one record.
template <auto Body>
struct BodySpec {
  static inline const ArgSpec* spec = nullptr;
};

template <auto Body>
void register_spec(const ArgSpec* spec) {
  TARVIK_ASSERT(BodySpec<Body>::spec == nullptr || BodySpec<Body>::spec == spec);
  BodySpec<Body>::spec = spec;
}

template <FastBody Body>
PyObject* fast_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return call_shell<PyObject*>([&]() -> PyObject* {
    Args matched(*BodySpec<Body>::spec);
    if (!matched.match_fastcall(args, nargsf, kwnames)) return nullptr;
    return Body(self, matched);
  });
}

template <NoArgsBody Body>
PyObject* noargs_trampoline(PyObject* self, PyObject*) {
  return call_shell<PyObject*>([&] { return Body(self); });
}

template <NoArgsBody Body>
PyObject* getter_trampoline(PyObject* self, void*) {
  return call_shell<PyObject*>([&] { return Body(self); });
}

template <NewBody Body>
PyObject* new_trampoline(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_shell<PyObject*>([&]() -> PyObject* {
    Args matched(*BodySpec<Body>::spec);
    if (!matched.match_tuple(args, kwargs)) return nullptr;
    return Body(type, matched);
  });
}

// The trampoline of an interpreter slot whose body has the slot's own signature.
template <auto Body>
struct Slot;

template <class R, class... A, R (*Body)(A...)>
struct Slot<Body> {
  static R call(A... arguments) noexcept {
    return call_shell<R>([&] { return Body(arguments...); });
  }
};

// The registration of a new slot's parameters; returns the trampoline for the type's slot table.
template <NewBody Body>
void* new_slot(const char* owner, std::vector<Param> params) {
  register_spec<Body>(new ArgSpec{owner, "__new__", std::move(params)});
  return reinterpret_cast<void*>(new_trampoline<Body>);
}

// Builds the method records of one class or of the module. The records, signatures and
// documentation texts are made once and live for the process, as the interpreter requires.
class MethodTable {
 public:
  // `owner` is the class name, or nullptr for the module's functions.
  explicit MethodTable(const char* owner) : owner_(owner) {}

  template <FastBody Body>
  MethodTable& fast(const char* name, std::vector<Param> params, const char* doc = "") {
    return fast_record<Body>(name, std::move(params), doc, 0);
  }
  template <FastBody Body>
  MethodTable& static_fast(const char* name, std::vector<Param> params, const char* doc = "") {
    return fast_record<Body>(name, std::move(params), doc, METH_STATIC);
  }
  template <NoArgsBody Body>
  MethodTable& noargs(const char* name, const char* doc = "") {
    const ArgSpec* spec = new ArgSpec{owner_, name, {}};
    register_spec<Body>(spec);
    add(name, reinterpret_cast<PyCFunction>(noargs_trampoline<Body>), METH_NOARGS, *spec, doc);
    return *this;
  }

  // The records, ended by the empty record; immortal.
  PyMethodDef* finish();

 private:
  template <FastBody Body>
  MethodTable& fast_record(const char* name, std::vector<Param> params, const char* doc, int flags) {
    const ArgSpec* spec = new ArgSpec{owner_, name, std::move(params)};
    register_spec<Body>(spec);
    add(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_trampoline<Body>)),
        METH_FASTCALL | METH_KEYWORDS | flags, *spec, doc);
    return *this;
  }
  void add(const char* name, PyCFunction function, int flags, const ArgSpec& spec, const char* doc);

  const char* owner_;
  std::vector<PyMethodDef> records_;
};

// The read-only attributes of a class: one getter each, without a setter or documentation.
class GetterTable {
 public:
  template <NoArgsBody Body>
  GetterTable& getter(const char* name) {
    records_.push_back(PyGetSetDef{name, getter_trampoline<Body>, nullptr, nullptr, nullptr});
    return *this;
  }
  PyGetSetDef* finish();

 private:
  std::vector<PyGetSetDef> records_;
};

}  // namespace tarvik::py
