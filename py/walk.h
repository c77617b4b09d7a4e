// The walks that turn a Python iterable into a list of converted items, item by item: the values
// of Expr.is_in (literals) and the mapping of Expr.recode ((key, value) literal pairs). The first
// item that fails ends the walk; the items after it are never read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "args.h"
#include "plan/expr.h"

namespace tarvik::py {

// One walk over the items of a Python iterable: the iterator and the failure flag its steps
// share. A step returns the next converted item, or nothing at the end of the items and on a
// failure; a failure sets the flag and leaves its exception pending.
class ItemWalk {
 public:
  // The walk over `iterable`; nothing with the interpreter's TypeError set when it is not
  // iterable.
  static std::optional<ItemWalk> over(PyObject* iterable);
  // The walk over the result of calling `mapping.items()`.
  static std::optional<ItemWalk> over_items(PyObject* mapping);

  // The next item, or an empty reference at the end or when the iterator itself failed.
  PyRef next_object();
  // Records that the current step failed; its Python error stays set.
  void fail() noexcept { failed_ = true; }
  bool failed() const noexcept { return failed_; }

 private:
  explicit ItemWalk(PyRef iterator) : iterator_(std::move(iterator)) {}

  PyRef iterator_;
  bool failed_ = false;
};

// Each item converted by coerce_to_literal.
std::optional<LitValue> next_literal(ItemWalk& walk);
// Each item a 2-tuple whose first element, then its second, is converted by coerce_to_literal.
std::optional<std::pair<LitValue, LitValue>> next_recode_pair(ItemWalk& walk);

// Runs a step until the end of the items and collects what it returns, in order; nothing with
// the first failure's Python error set.
template <class Step>
auto collect_walk(ItemWalk walk, Step step) -> std::optional<std::vector<typename decltype(step(walk))::value_type>> {
  std::vector<typename decltype(step(walk))::value_type> items;
  while (auto item = step(walk)) {
    if (items.empty()) items.reserve(4);
    items.push_back(std::move(*item));
  }
  if (walk.failed()) return std::nullopt;
  return items;
}

}  // namespace tarvik::py
