// Matching of call arguments to declared parameters, and the conversions the binding performs
// for declared parameter types. Every method table entry that takes parameters has one ArgSpec;
// the trampolines of shell.h match with it before the body runs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::py {

// A strong reference to a Python object, released when the holder goes.
struct ReleaseObject {
  void operator()(PyObject* object) const noexcept { Py_DECREF(object); }
};
using PyRef = std::unique_ptr<PyObject, ReleaseObject>;

// One declared parameter. A parameter without a default is required; the default is the text
// the signature shows ("5", "None", "\",\"", "..."), the body decides what absence means.
struct Param {
  const char* name;
  const char* default_text = nullptr;
  bool keyword_only = false;

  bool required() const noexcept { return default_text == nullptr; }
};

inline Param required(const char* name) { return Param{name}; }
inline Param optional(const char* name, const char* default_text) { return Param{name, default_text}; }
inline Param keyword(const char* name, const char* default_text) { return Param{name, default_text, true}; }
inline Param keyword_required(const char* name) { return Param{name, nullptr, true}; }

// The parameters of one function or method. Positional parameters come first (the required
// ones leading), keyword-only parameters after them.
struct ArgSpec {
  const char* owner = nullptr;  // the class name; nullptr for module functions
  const char* function = nullptr;
  std::vector<Param> params;

  // "LazyFrame.sort()" or "col()": the name argument errors use.
  std::string qualified_name() const;
  // "(path, *, delimiter=\",\")", with "$self, " first when `self_parameter` is set.
  std::string text_signature(bool self_parameter) const;
};

inline constexpr size_t MAX_PARAMS = 8;

// The arguments of one call after matching: one borrowed object per parameter, nullptr for a
// parameter that was not given.
class Args {
 public:
  explicit Args(const ArgSpec& spec) : spec_(&spec) { values_.fill(nullptr); }

  const ArgSpec& spec() const noexcept { return *spec_; }
  // The object given for parameter i, or nullptr.
  PyObject* operator[](size_t i) const noexcept { return values_[i]; }
  // As operator[], but None also reads as absent.
  PyObject* unless_none(size_t i) const noexcept { return values_[i] == Py_None ? nullptr : values_[i]; }
  const char* name(size_t i) const noexcept { return spec_->params[i].name; }

  // Matches a fast call (vector, count with the offset flag, keyword names). Returns false with
  // the TypeError set on a mismatch.
  bool match_fastcall(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
  // Matches a constructor call (positional tuple, keyword dict or nullptr).
  bool match_tuple(PyObject* args, PyObject* kwargs);

 private:
  bool place_positional(Py_ssize_t count, PyObject* const* args);
  bool place_keyword(PyObject* name, PyObject* value);
  bool check_required();

  const ArgSpec* spec_;
  std::array<PyObject*, MAX_PARAMS> values_;
};

// Conversions of declared parameter types. Each returns nothing with the Python error set on
// failure; the arg_ forms add the note "while processing '<name>'" to that error.
std::optional<std::string_view> extract_text(PyObject* object);
std::optional<int64_t> extract_i64(PyObject* object);
std::optional<uint64_t> extract_u64(PyObject* object);
std::optional<double> extract_f64(PyObject* object);
std::optional<bool> extract_bool(PyObject* object);
// An instance of `type` or a subtype (borrowed), or the downcast error naming `type_name`.
PyObject* extract_instance(PyObject* object, PyTypeObject* type, std::string_view type_name);
std::optional<std::vector<std::string>> extract_text_list(PyObject* object);
// The items of a sequence that is not a str, each an instance of `type` or a subtype, in order.
std::optional<std::vector<PyRef>> extract_instance_list(PyObject* object, PyTypeObject* type,
                                                            std::string_view type_name);
// Walks a sequence that is not a str by iterating it: `convert(item)` runs on each item in order
// and returns false with the Python error set to end the walk. A str gets the binding layer's
// refusal to extract a str as a list, another non-sequence the downcast error naming "Sequence".
// Each item is held by a strong reference while it is converted, since converting may run code
// that changes the sequence.
template <class Convert>
bool for_each_sequence_item(PyObject* object, Convert&& convert);

// NumPy's boolean scalar, recognised by its type name so that the module does not link NumPy.
bool is_numpy_bool(PyObject* object);

std::optional<std::string_view> arg_text(const Args& args, size_t i);
std::optional<int64_t> arg_i64(const Args& args, size_t i);
std::optional<uint64_t> arg_u64(const Args& args, size_t i);
std::optional<double> arg_f64(const Args& args, size_t i);
std::optional<bool> arg_bool(const Args& args, size_t i);
PyObject* arg_instance(const Args& args, size_t i, PyTypeObject* type, std::string_view type_name);
std::optional<std::vector<std::string>> arg_text_list(const Args& args, size_t i);
std::optional<std::vector<PyRef>> arg_instance_list(const Args& args, size_t i, PyTypeObject* type,
                                                        std::string_view type_name);

// Raises the refusals of for_each_sequence_item; always returns false.
bool refuse_str_as_list();
bool refuse_non_sequence(PyObject* object);

template <class Convert>
bool for_each_sequence_item(PyObject* object, Convert&& convert) {
  if (PyUnicode_Check(object)) return refuse_str_as_list();
  if (!PySequence_Check(object)) return refuse_non_sequence(object);
  // Iterated, never indexed up to its __len__: a length that disagrees with the items would
  // silently drop some or fail past the end.
  PyObject* iterator = PyObject_GetIter(object);
  if (iterator == nullptr) return false;
  bool converted = true;
  while (PyObject* item = PyIter_Next(iterator)) {
    converted = convert(item);
    Py_DECREF(item);
    if (!converted) break;
  }
  Py_DECREF(iterator);
  return converted && PyErr_Occurred() == nullptr;
}

}  // namespace tarvik::py
