/*
 * Makes the Python type objects of the extension's classes and moves C++ values in and out of
 * their instances. A type object comes from a getter that keeps it in a static cell; wrapping
 * fetches the type, allocates a bare instance and then constructs the members in place, and the
 * `destroy_members` overloads undo that construction by hand. Going the other way, the downcasts
 * and `is_` tests check an object against the same getters before its members are read. Plans sit
 * behind a lock and leave it as shared handles, which are expanded into full plans only where a
 * copy is asked for.
 */
#include "classes.h"

#include <new>
#include <string>

#include "error.h"
#include "errors.h"
#include "once.h"
#include "shell.h"

namespace tarvik::py {
namespace {

constexpr std::string_view TYPE_OBJECT_FAILURE = "failed to create type object for `{}`";

// A failed creation comes back as nullptr with the Python error set, and the cast keeps it null,
// so callers have to test the result.
PyTypeObject* type_from_spec(OnceObject& cell, PyType_Spec* (*spec)()) {
  return reinterpret_cast<PyTypeObject*>(cell.get([&] { return PyType_FromSpec(spec()); }));
}

// Makes a type whose name has no module part. The interpreter warns about such a type with a
// DeprecationWarning while making it, which would fail the import wherever warnings are errors;
// the warning is silenced for the creation alone.
PyObject* type_without_module(PyType_Spec* spec) {
  PyObject* warnings = PyImport_ImportModule("warnings");
  if (warnings == nullptr) return nullptr;
  // Each step runs only if the one before it succeeded. A failure leaves its Python error pending
  // and `type` null, so the function falls through to the releases and returns nullptr.
  PyObject* silenced = PyObject_CallMethod(warnings, "catch_warnings", nullptr);
  PyObject* entered = silenced == nullptr ? nullptr : PyObject_CallMethod(silenced, "__enter__", nullptr);
  PyObject* type = nullptr;
  if (entered != nullptr) {
    // The filter is added after `__enter__`, so `__exit__` takes it away again and the caller's
    // warning settings survive.
    PyObject* filtered = PyObject_CallMethod(warnings, "simplefilter", "sO", "ignore", PyExc_DeprecationWarning);
    if (filtered != nullptr) type = PyType_FromSpec(spec);
    Py_XDECREF(filtered);
    PyObject *error_type, *error_value, *error_traceback;
    // An error from the filter call or the type creation is set aside here, because `__exit__` is
    // a Python call and must not start with an exception pending. All three pointers are null when
    // nothing failed.
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    PyObject* exited = PyObject_CallMethod(silenced, "__exit__", "OOO", Py_None, Py_None, Py_None);
    Py_XDECREF(exited);
    if (error_type != nullptr) {
      // The first error wins: restoring it replaces whatever `__exit__` may have raised, and hands
      // back the references taken by the fetch.
      PyErr_Restore(error_type, error_value, error_traceback);
    } else if (exited == nullptr) {
      // The type was made but `__exit__` failed, so an error is pending. The type is dropped,
      // since returning an object with an error set would break the C API's convention.
      Py_CLEAR(type);
    }
  }
  Py_XDECREF(entered);
  Py_XDECREF(silenced);
  Py_DECREF(warnings);
  return type;
}

// The type object for a wrap: a failure to make it cannot be handed to the caller as an
// ordinary error, so it is reported as unraisable and the wrap stops.
PyTypeObject* type_for_wrap(PyTypeObject* (*getter)(), std::string_view class_name) {
  PyTypeObject* type = getter();
  if (type == nullptr) {
    // Reporting the error also clears it, so no Python exception is left pending when the stop
    // begins.
    PyErr_WriteUnraisable(nullptr);
    stop(format_message(TYPE_OBJECT_FAILURE, {class_name}));
  }
  return type;
}

// Allocates an instance of exactly the class; nullptr with the Python error set.
template <class Object>
Object* allocate(PyTypeObject* type) {
  // `tp_alloc` gives zeroed memory with one reference but runs no C++ constructor. The members
  // must be built with placement new before anything reads or destroys them.
  return reinterpret_cast<Object*>(type->tp_alloc(type, 0));
}

template <class T>
void destroy(T& member) noexcept {
  // Ends the member's lifetime only; the memory of the Python object around it is not freed here.
  member.~T();
}

// A stop while a held value is dropped cannot be reported to Python.
template <class Drop>
void drop_or_end_process(Drop drop) noexcept {
  try {
    drop();
  } catch (...) {
    end_process_on_uncaught_stop();
  }
}

}  // namespace

namespace {

// One type object per class declaration, made on its first use.
template <PyType_Spec* (*Spec)()>
PyTypeObject* cached_type() {
  // The static belongs to one instantiation of the template, so two different `Spec` functions
  // never share a cell.
  static OnceObject cell;
  return type_from_spec(cell, Spec);
}

}  // namespace

PyTypeObject* expr_type_object() { return cached_type<expr_type_spec>(); }
PyTypeObject* when_type_object() { return cached_type<when_type_spec>(); }
PyTypeObject* whenthen_type_object() { return cached_type<whenthen_type_spec>(); }
PyTypeObject* series_type_object() { return cached_type<series_type_spec>(); }
PyTypeObject* dataframe_type_object() { return cached_type<dataframe_type_spec>(); }
PyTypeObject* lazyframe_type_object() { return cached_type<lazyframe_type_spec>(); }
PyTypeObject* groupby_type_object() { return cached_type<groupby_type_spec>(); }

// Has its own cell instead of going through `cached_type`, because this type must be made by
// `type_without_module`.
PyTypeObject* queryctx_type_object() {
  static OnceObject cell;
  return reinterpret_cast<PyTypeObject*>(cell.get([] { return type_without_module(queryctx_type_spec()); }));
}

namespace {

// A wrap: allocates an instance of exactly the class and lets `place` construct its members; on
// an allocation failure nothing is placed and the value stays with the caller, which drops it.
template <class Object, class Place>
PyObject* wrap(PyTypeObject* (*getter)(), std::string_view class_name, Place place) {
  auto* object = allocate<Object>(type_for_wrap(getter, class_name));
  if (object == nullptr) return nullptr;
  place(*object);
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace

PyObject* wrap_expr(ExprStepRef tree) {
  // Ownership is taken before the allocation. If that fails, `place` never runs and `held` drops
  // the tree on return.
  Owned<ExprStepRef> held = own(std::move(tree));
  return wrap<ExprObject>(expr_type_object, "Expr", [&](ExprObject& object) {
    new (&object.tree) Owned<ExprStepRef>(std::move(held));
  });
}

PyObject* wrap_expr(Owned<Expr> tree) { return wrap_expr(share_expr(std::move(*tree))); }

// The cast is unchecked: the caller must already know that `expr` is an Expr, for instance from
// `downcast_expr` or `is_expr`. The reference points into the object and is good only while the
// object lives.
const ExprStepRef& expr_step_of(PyObject* expr) { return *reinterpret_cast<ExprObject*>(expr)->tree; }

Expr expr_copy_of(PyObject* expr) { return materialize_expr(*expr_step_of(expr)); }

PyObject* wrap_when(Owned<WhenState> state) {
  return wrap<WhenObject>(when_type_object, "When", [&](WhenObject& object) {
    new (&object.state) Owned<WhenState>(std::move(state));
  });
}

PyObject* wrap_whenthen(Owned<WhenThenState> state) {
  return wrap<WhenThenObject>(whenthen_type_object, "WhenThen", [&](WhenThenObject& object) {
    new (&object.state) Owned<WhenThenState>(std::move(state));
  });
}

PyObject* wrap_series(Owned<SeriesState> state) {
  return wrap<SeriesObject>(series_type_object, "Series", [&](SeriesObject& object) {
    new (&object.state) Locked<Owned<SeriesState>>(std::move(state));
  });
}

PyObject* wrap_dataframe(Owned<Frame> frame) {
  return wrap<DataFrameObject>(dataframe_type_object, "DataFrame", [&](DataFrameObject& object) {
    new (&object.frame) Locked<Owned<Frame>>(std::move(frame));
  });
}

PyObject* wrap_lazyframe(Owned<SharedLazyPlan> plan) {
  return wrap<LazyFrameObject>(lazyframe_type_object, "LazyFrame", [&](LazyFrameObject& object) {
    new (&object.plan) Locked<Owned<SharedLazyPlan>>(std::move(plan));
  });
}

PyObject* wrap_lazyframe(Owned<LazyPlan> plan) { return wrap_lazyframe(own(SharedLazyPlan(std::move(*plan)))); }

// Both members are placed after the single allocation, so a failed allocation leaves neither
// built.
PyObject* wrap_groupby(Owned<GroupByKeys> keys, Owned<SharedLazyPlan> input) {
  return wrap<GroupByObject>(groupby_type_object, "GroupBy", [&](GroupByObject& object) {
    new (&object.keys) Owned<GroupByKeys>(std::move(keys));
    new (&object.input) Locked<Owned<SharedLazyPlan>>(std::move(input));
  });
}

std::optional<SharedLazyPlan> share_plan(Locked<Owned<SharedLazyPlan>>& held) {
  auto plan = held.lock_state();
  if (!plan) return std::nullopt;
  // The three stars go through the optional, the lock guard and the `Owned` to the shared plan.
  // The handle is copied into the result before the guard is destroyed, so the read happens under
  // the lock.
  return ***plan;
}

std::optional<LazyPlan> copy_plan_of(Locked<Owned<SharedLazyPlan>>& held) {
  std::optional<SharedLazyPlan> shared = share_plan(held);
  if (!shared) return std::nullopt;
  // The lock was already released when `share_plan` returned, so expanding the plan does not keep
  // other users of the object waiting.
  return materialize_lazy_plan(*shared);
}

PyObject* new_queryctx(PyTypeObject* type) {
  QueryCtxRef block = QueryCtxRef::make_block();
  // Allocates from the type passed in, not from `queryctx_type_object`, so the instance gets
  // whatever type the caller names.
  auto* object = allocate<QueryCtxObject>(type);
  if (object == nullptr) return nullptr;  // the block is released with `block`
  new (&object->block) QueryCtxRef(std::move(block));
  return reinterpret_cast<PyObject*>(object);
}

// Counterpart of the placement new in the wrap functions: each overload must run exactly once per
// object, while its memory is still allocated.
void destroy_members(ExprObject* object) noexcept {
  drop_or_end_process([&] { destroy(object->tree); });
}
void destroy_members(WhenObject* object) noexcept {
  drop_or_end_process([&] { destroy(object->state); });
}
void destroy_members(WhenThenObject* object) noexcept {
  drop_or_end_process([&] { destroy(object->state); });
}
void destroy_members(SeriesObject* object) noexcept {
  drop_or_end_process([&] { destroy(object->state); });
}
void destroy_members(DataFrameObject* object) noexcept {
  drop_or_end_process([&] { destroy(object->frame); });
}
void destroy_members(LazyFrameObject* object) noexcept {
  drop_or_end_process([&] { destroy(object->plan); });
}
void destroy_members(GroupByObject* object) noexcept {
  drop_or_end_process([&] {
    destroy(object->keys);
    destroy(object->input);
  });
}
void destroy_members(QueryCtxObject* object) noexcept {
  drop_or_end_process([&] { destroy(object->block); });
}

namespace {

// Returns the same pointer without a new reference, so the result lives only as long as the caller
// keeps `object` alive. Subclass instances pass too. A nullptr always comes with a Python error,
// either from making the type or from the mismatch.
template <class Object>
Object* downcast(PyObject* object, PyTypeObject* (*getter)(), std::string_view class_name) {
  PyTypeObject* type = getter();
  if (type == nullptr) return nullptr;
  if (PyObject_TypeCheck(object, type)) return reinterpret_cast<Object*>(object);
  downcast_error(object, class_name).raise();
  return nullptr;
}

bool instance_of(PyObject* object, PyTypeObject* (*getter)()) {
  PyTypeObject* type = getter();
  if (type == nullptr) {
    // The answer is a plain bool with no room for an error, so a type that cannot be made counts
    // as no match and its exception is cleared.
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(object, type);
}

}  // namespace

ExprObject* downcast_expr(PyObject* object) { return downcast<ExprObject>(object, expr_type_object, "Expr"); }

LazyFrameObject* downcast_lazyframe(PyObject* object) {
  return downcast<LazyFrameObject>(object, lazyframe_type_object, "LazyFrame");
}

DataFrameObject* extract_dataframe_arg(PyObject* object) {
  auto* frame = downcast<DataFrameObject>(object, dataframe_type_object, "DataFrame");
  // The note is added to whichever error `downcast` left pending. The argument name is fixed, so
  // this suits only parameters called `other`.
  if (frame == nullptr) add_argument_note("other");
  return frame;
}

bool is_expr(PyObject* object) { return instance_of(object, expr_type_object); }
bool is_when(PyObject* object) { return instance_of(object, when_type_object); }
bool is_whenthen(PyObject* object) { return instance_of(object, whenthen_type_object); }

}  // namespace tarvik::py
