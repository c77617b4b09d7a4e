/*
 * Steps through a Python iterable one item at a time, converting each item to literals before the
 * next is read. A step returns nothing both at the end and on a failure, so an iterator error and
 * a failed conversion both set the walk's flag. The caller tells the two apart by reading failed()
 * afterwards.
 */
#include "walk.h"

#include "convert.h"

namespace tarvik::py {
namespace {

// Takes the next item and converts it; a failed conversion ends the walk.
template <class Convert>
auto next_converted(ItemWalk& walk, Convert convert) -> decltype(convert(nullptr)) {
  PyRef item = walk.next_object();
  if (!item) return std::nullopt;
  auto converted = convert(item.get());
  if (!converted) walk.fail();
  return converted;
}

}  // namespace

std::optional<ItemWalk> ItemWalk::over(PyObject* iterable) {
  PyRef iterator(PyObject_GetIter(iterable));
  if (!iterator) return std::nullopt;
  return ItemWalk(std::move(iterator));
}

std::optional<ItemWalk> ItemWalk::over_items(PyObject* mapping) {
  // The iterator that over() makes holds its own reference to what it reads, so this one can go on
  // return.
  PyRef items(PyObject_CallMethod(mapping, "items", nullptr));
  if (!items) return std::nullopt;
  return over(items.get());
}

PyRef ItemWalk::next_object() {
  PyRef item(PyIter_Next(iterator_.get()));
  // PyIter_Next returns null for exhaustion as well as for an error; only the pending exception
  // separates them.
  if (!item && PyErr_Occurred()) fail();
  return item;
}

std::optional<LitValue> next_literal(ItemWalk& walk) { return next_converted(walk, coerce_to_literal); }

std::optional<std::pair<LitValue, LitValue>> next_recode_pair(ItemWalk& walk) {
  return next_converted(walk, [](PyObject* item) -> std::optional<std::pair<LitValue, LitValue>> {
    const std::optional<std::pair<PyObject*, PyObject*>> pair = extract_pair_tuple(item);
    if (!pair) return std::nullopt;
    std::optional<LitValue> key = coerce_to_literal(pair->first);
    if (!key) return std::nullopt;
    std::optional<LitValue> value = coerce_to_literal(pair->second);
    if (!value) return std::nullopt;
    return std::pair{std::move(*key), std::move(*value)};
  });
}

}  // namespace tarvik::py
