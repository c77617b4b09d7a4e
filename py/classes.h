// The eight Python classes: what each instance holds, the type objects (made once from the
// class declarations of the class files), the wrap operations that turn engine values into new
// instances, and the type checks other bodies use. Bodies live in the class files (expr.cc,
// lazyframe.cc, ...); the module's exec step adds the type objects in lib.cc.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "alloc.h"
#include "column_values.h"
#include "frame.h"
#include "objlock.h"
#include "plan/expr.h"
#include "plan/lazy.h"
#include "plan/shared_expr.h"
#include "plan/plan.h"
#include "queryctx.h"

namespace tarvik::py {

// What a When holds: the completed (condition, value) branches, then the pending condition.
struct WhenState {
  BranchList branches;
  Expr pending;
};

// What a WhenThen holds: the completed branches.
struct WhenThenState {
  BranchList branches;
};

// What a Series holds: its name and one shared reference to its column cell.
using SeriesState = SeriesValue;

// The key expressions of a GroupBy; they stay outside its lock.
using GroupByKeys = ExprList;

// An owned engine value. The deleter is fixed where the value is made, so the binding holds
// values whose types it does not need to see.
template <class T>
using Owned = std::unique_ptr<T, void (*)(T*) noexcept>;

template <class T>
Owned<T> own(T value) {
  return Owned<T>(new T(std::move(value)), [](T* held) noexcept { delete held; });
}

// Instance layouts. Members after the header are constructed in place by the wrap operations
// and the constructors, and destroyed by the class's release.
struct ExprObject {
  PyObject_HEAD
  Owned<ExprStepRef> tree;  // never changed after the object is made
};

struct WhenObject {
  PyObject_HEAD
  Owned<WhenState> state;
};

struct WhenThenObject {
  PyObject_HEAD
  Owned<WhenThenState> state;
};

struct SeriesObject {
  PyObject_HEAD
  Locked<Owned<SeriesState>> state;
};

struct DataFrameObject {
  PyObject_HEAD
  Locked<Owned<Frame>> frame;
};

struct LazyFrameObject {
  PyObject_HEAD
  Locked<Owned<SharedLazyPlan>> plan;  // the plan, or the deferred error in its place
};

struct GroupByObject {
  PyObject_HEAD
  Owned<GroupByKeys> keys;  // outside the lock: never changed
  Locked<Owned<SharedLazyPlan>> input;
};

struct QueryCtxObject {
  PyObject_HEAD
  QueryCtxRef block;
};

// The type objects, made on first use and kept for the process; nullptr with the Python error
// set when the interpreter refuses to make one. Borrowed.
PyTypeObject* expr_type_object();
PyTypeObject* when_type_object();
PyTypeObject* whenthen_type_object();
PyTypeObject* series_type_object();
PyTypeObject* dataframe_type_object();
PyTypeObject* lazyframe_type_object();
PyTypeObject* groupby_type_object();
PyTypeObject* queryctx_type_object();

// The class declarations, one per class file: name, docstring, flags, slots, methods and
// instance size.
PyType_Spec* expr_type_spec();
PyType_Spec* when_type_spec();
PyType_Spec* whenthen_type_spec();
PyType_Spec* series_type_spec();
PyType_Spec* dataframe_type_spec();
PyType_Spec* lazyframe_type_spec();
PyType_Spec* groupby_type_spec();
PyType_Spec* queryctx_type_spec();

// The flags of a class: no subclassing, no cyclic collection, no instance dictionary; a class
// without a constructor also refuses instantiation from Python.
inline constexpr unsigned long CONSTRUCTIBLE_CLASS_FLAGS = Py_TPFLAGS_DEFAULT;
inline constexpr unsigned long SEALED_CLASS_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Wrap operations: each takes the engine value over and returns a new instance, or nullptr with
// the Python error set (the value is then dropped).
PyObject* wrap_expr(Owned<Expr> tree);
PyObject* wrap_expr(ExprStepRef tree);
// The expression an Expr holds, shared; and an owned copy of it.
const ExprStepRef& expr_step_of(PyObject* expr);
Expr expr_copy_of(PyObject* expr);
PyObject* wrap_when(Owned<WhenState> state);
PyObject* wrap_whenthen(Owned<WhenThenState> state);
PyObject* wrap_series(Owned<SeriesState> state);
PyObject* wrap_dataframe(Owned<Frame> frame);
PyObject* wrap_lazyframe(Owned<SharedLazyPlan> plan);
PyObject* wrap_groupby(Owned<GroupByKeys> keys, Owned<SharedLazyPlan> input);
// A frame over a whole plan, whose schema is resolved now.
PyObject* wrap_lazyframe(Owned<LazyPlan> plan);

// The plan of a LazyFrame or GroupBy: one more reference to it, taken under the object lock, or
// nothing with the lock's error set.
std::optional<SharedLazyPlan> share_plan(Locked<Owned<SharedLazyPlan>>& held);
// The same plan copied out as an owned plan once the lock is released.
std::optional<LazyPlan> copy_plan_of(Locked<Owned<SharedLazyPlan>>& held);

// A new QueryCtx instance of `type` (the class or what the constructor was called on) holding
// a fresh block.
PyObject* new_queryctx(PyTypeObject* type);

// Type checks: the object as an instance of the class (borrowed), or nullptr with the downcast
// TypeError set.
ExprObject* downcast_expr(PyObject* object);
LazyFrameObject* downcast_lazyframe(PyObject* object);
// The `other` argument of append and upsert, with the argument note.
DataFrameObject* extract_dataframe_arg(PyObject* object);

// Checks without an error.
bool is_expr(PyObject* object);
bool is_when(PyObject* object);
bool is_whenthen(PyObject* object);

// Destroy the members of an instance in place (its release; nothing else can reach it then).
void destroy_members(ExprObject* object) noexcept;
void destroy_members(WhenObject* object) noexcept;
void destroy_members(WhenThenObject* object) noexcept;
void destroy_members(SeriesObject* object) noexcept;
void destroy_members(DataFrameObject* object) noexcept;
void destroy_members(LazyFrameObject* object) noexcept;
void destroy_members(GroupByObject* object) noexcept;
void destroy_members(QueryCtxObject* object) noexcept;

// The release slot of every class: drops the engine value and frees the instance.
template <class Object>
void release_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  destroy_members(reinterpret_cast<Object*>(self));
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace tarvik::py
