// The GroupBy class: the key expressions and the input plan of a grouping, and its agg method.
#include <optional>
#include <utility>

#include "classes.h"
#include "convert.h"
#include "plan/build.h"
#include "shell.h"

namespace tarvik::py {
namespace {

// A new LazyFrame grouping a copy of the input by a copy of the keys. The aggregates are converted
// before the lock is taken, so the GroupBy stays usable for further aggregations.
PyObject* groupby_agg(PyObject* self, const Args& args) {
  std::optional<ExprList> aggs = extract_expr_list(args[0]);
  if (!aggs) return nullptr;
  auto* groupby = reinterpret_cast<GroupByObject*>(self);
  std::optional<SharedLazyPlan> input = share_plan(groupby->input);
  if (!input) return nullptr;
  SharedLazyPlan grouped = build_group_by_plan(*input, clone_expr_list(*groupby->keys), std::move(*aggs));
  return wrap_lazyframe(own(std::move(grouped)));
}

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
