// The When and WhenThen classes: the states of a conditional expression under construction.
// Neither ever changes: each step copies the branches so far into a new object, so a builder can
// be continued more than once.
#include "classes.h"
#include "convert.h"
#include "plan/builders.h"
#include "shell.h"

namespace tarvik::py {
namespace {

const WhenState& when_state(PyObject* self) { return *reinterpret_cast<WhenObject*>(self)->state; }
const WhenThenState& whenthen_state(PyObject* self) { return *reinterpret_cast<WhenThenObject*>(self)->state; }

// Pairs the pending condition with the value and appends the pair after the earlier branches. With
// branches [(a, b)] and pending c, then(d) yields [(a, b), (c, d)].
PyObject* when_then(PyObject* self, const Args& args) {
  BranchList branches = clone_branch_list(when_state(self).branches);
  Expr condition = clone_expr(when_state(self).pending);
  std::optional<Expr> value = coerce_to_expr(args[0]);
  // A null return tells the interpreter that an exception is set; the copies are dropped and self
  // is unchanged.
  if (!value) return nullptr;
  branches.emplace_back(std::move(condition), std::move(*value));
  return wrap_whenthen(own(WhenThenState{std::move(branches)}));
}

// Holds cond as pending until a later then supplies its value, so the branch list contains
// complete pairs only.
PyObject* whenthen_when(PyObject* self, const Args& args) {
  BranchList branches = clone_branch_list(whenthen_state(self).branches);
  std::optional<Expr> cond = coerce_to_expr(args[0]);
  if (!cond) return nullptr;
  return wrap_when(own(WhenState{std::move(branches), std::move(*cond)}));
}

// Ends the chain with an expression instead of another builder; self keeps its branches and can
// still take another when.
PyObject* whenthen_otherwise(PyObject* self, const Args& args) {
  BranchList branches = clone_branch_list(whenthen_state(self).branches);
  std::optional<Expr> fallback = coerce_to_expr(args[0]);
  if (!fallback) return nullptr;
  return wrap_expr(own(build_when_then_expr(std::move(branches), std::move(*fallback))));
}

}  // namespace

PyType_Spec* when_type_spec() {
  // Static because the returned spec points at this array after the call ends; it is built once,
  // on the first call. The zero entry terminates it.
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<WhenObject>)},
      {Py_tp_methods, MethodTable("When").fast<when_then>("then", {required("value")}).finish()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarvik._tarvik.When", sizeof(WhenObject), 0, SEALED_CLASS_FLAGS, slots};
  return &spec;
}

PyType_Spec* whenthen_type_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<WhenThenObject>)},
      {Py_tp_methods, MethodTable("WhenThen")
                          .fast<whenthen_when>("when", {required("cond")})
                          .fast<whenthen_otherwise>("otherwise", {required("default")})
                          .finish()},
      {0, nullptr},
  };
  // The size here, the dealloc slot and the cast in whenthen_state must all name the same struct.
  static PyType_Spec spec = {"tarvik._tarvik.WhenThen", sizeof(WhenThenObject), 0, SEALED_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
