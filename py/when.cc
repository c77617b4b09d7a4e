// The When and WhenThen classes: the states of a conditional expression under construction.
// Builders are values: each call makes a new object from copies, so one builder can be continued
// in several ways.
#include "classes.h"
#include "coerce.h"
#include "shell.h"

namespace tarvik::py {
namespace {

const WhenState& when_state(PyObject* self) { return *reinterpret_cast<WhenObject*>(self)->state; }
const WhenThenState& whenthen_state(PyObject* self) { return *reinterpret_cast<WhenThenObject*>(self)->state; }

// When.then(value): the pending condition and `value` become the last branch.
PyObject* when_then(PyObject* self, const Args& args) {
  const WhenState& state = when_state(self);
  BranchList branches = clone_branch_list(state.branches);
  Expr condition = clone_expr(state.pending);
  std::optional<Expr> value = coerce_to_expr(args[0]);
  if (!value) return nullptr;
  branches.emplace_back(std::move(condition), std::move(*value));
  return wrap_whenthen(own(WhenThenState{std::move(branches)}));
}

// WhenThen.when(cond): a new When over a copy of the branches, pending on `cond`.
PyObject* whenthen_when(PyObject* self, const Args& args) {
  BranchList branches = clone_branch_list(whenthen_state(self).branches);
  std::optional<Expr> condition = coerce_to_expr(args[0]);
  if (!condition) return nullptr;
  return wrap_when(own(WhenState{std::move(branches), std::move(*condition)}));
}

// WhenThen.otherwise(default): the branches folded around `default`, the first branch outermost
// so that it is tested first.
PyObject* whenthen_otherwise(PyObject* self, const Args& args) {
  BranchList branches = clone_branch_list(whenthen_state(self).branches);
  std::optional<Expr> default_value = coerce_to_expr(args[0]);
  if (!default_value) return nullptr;
  return wrap_expr(own(build_when_then_expr(std::move(branches), std::move(*default_value))));
}

}  // namespace

PyType_Spec* when_type_spec() {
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
  static PyType_Spec spec = {"tarvik._tarvik.WhenThen", sizeof(WhenThenObject), 0, SEALED_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
