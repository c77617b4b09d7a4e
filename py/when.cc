// The When and WhenThen classes: the states of a conditional expression under construction.
#include "classes.h"
#include "shell.h"

namespace tarvik::py {
namespace {

TARVIK_BODY_NOT_BUILT_FAST(when_then)
TARVIK_BODY_NOT_BUILT_FAST(whenthen_when)
TARVIK_BODY_NOT_BUILT_FAST(whenthen_otherwise)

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
