// The GroupBy class: the key expressions and the input plan of a grouping, and its agg method.
#include "classes.h"
#include "shell.h"

namespace tarvik::py {
namespace {

TARVIK_BODY_NOT_BUILT_FAST(groupby_agg)

}  // namespace

PyType_Spec* groupby_type_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<GroupByObject>)},
      {Py_tp_methods, MethodTable("GroupBy").fast<groupby_agg>("agg", {required("expressions")}).finish()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarvik._tarvik.GroupBy", sizeof(GroupByObject), 0, SEALED_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
