/*
 * Matches the arguments of a Python call to an ArgSpec, then converts the matched objects to C++
 * values. Both match functions take one path: positional objects fill values_ from the front,
 * keywords fill slots by name, and a last pass looks for required parameters still empty. The
 * first problem ends the match with a Python error set. Slots hold borrowed references, so the
 * call's arguments must outlive the Args. Afterwards each arg_ function converts one slot through
 * its extract_ counterpart and notes the parameter's name if that fails.
 */
#include "args.h"

#include "error.h"
#include "errors.h"

namespace tarvik::py {
namespace {

constexpr std::string_view TOO_MANY_POSITIONAL = "{} takes {} positional arguments but {} {} given";
constexpr std::string_view TOO_MANY_POSITIONAL_RANGE =
    "{} takes from {} to {} positional arguments but {} {} given";
constexpr std::string_view MULTIPLE_VALUES = "{} got multiple values for argument '{}'";
constexpr std::string_view UNEXPECTED_KEYWORD = "{} got an unexpected keyword argument '{}'";
constexpr std::string_view MISSING_ARGUMENTS = "{} missing {} required {} {}: ";
constexpr std::string_view STR_AS_LIST = "a str cannot be extracted as a list of values";
constexpr std::string_view NO_BOOL_CONVERSION = "object of type '{}' does not define a '__bool__' conversion";

PyObject* type_error(std::string text) { return PendingError(PyExc_TypeError, std::move(text)).raise(); }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's own way of listing missing names.
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The test for two names must come first: at i = 1 of two, the last-name test also holds and
    // would give ", and ".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Counts up to the first keyword-only parameter, so it relies on positional ones being declared
// first: (path, *, delimiter) gives 1.
size_t positional_count(const ArgSpec& spec) {
  size_t count = 0;
  while (count < spec.params.size() && !spec.params[count].keyword_only) ++count;
  return count;
}

}  // namespace

std::string ArgSpec::qualified_name() const {
  std::string out;
  if (owner != nullptr) {
    out += owner;
    out += '.';
  }
  out += function;
  out += "()";
  return out;
}

std::string ArgSpec::text_signature(bool self_parameter) const {
  std::string out = "(";
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (self_parameter) {
    separate();
    out += "$self";
  }
  bool star_written = false;
  for (const Param& param : params) {
    // The bare star is written once, before the first keyword-only parameter. It goes through
    // separate() like a name, so a spec with only a keyword-only a reads "(*, a=None)".
    if (param.keyword_only && !star_written) {
      separate();
      out += '*';
      star_written = true;
    }
    separate();
    out += param.name;
    if (!param.required()) {
      out += '=';
      out += param.default_text;
    }
  }
  out += ')';
  return out;
}

bool Args::place_positional(Py_ssize_t count, PyObject* const* args) {
  const ArgSpec& spec = *spec_;
  const size_t accepted = positional_count(spec);
  // Tested before any slot is written; this bound also keeps the loop below inside values_.
  if (static_cast<size_t>(count) > accepted) {
    size_t required_count = 0;
    while (required_count < accepted && spec.params[required_count].required()) ++required_count;
    const std::string given = std::to_string(count);
    const char* verb = count == 1 ? "was" : "were";
    // With defaults among the positional parameters the message gives a range: one required of
    // three accepted and four given reads "takes from 1 to 3 positional arguments but 4 were
    // given".
    if (required_count == accepted) {
      type_error(format_message(TOO_MANY_POSITIONAL,
                                {spec.qualified_name(), std::to_string(accepted), given, verb}));
    } else {
      type_error(format_message(TOO_MANY_POSITIONAL_RANGE,
                                {spec.qualified_name(), std::to_string(required_count),
                                 std::to_string(accepted), given, verb}));
    }
    return false;
  }
  // Slots past count keep the constructor's nullptr, which marks them as not given. Nothing here
  // resets them, so an Args serves a single match.
  for (Py_ssize_t i = 0; i < count; ++i) values_[static_cast<size_t>(i)] = args[i];
  return true;
}

bool Args::place_keyword(PyObject* name, PyObject* value) {
  const ArgSpec& spec = *spec_;
  for (size_t i = 0; i < spec.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, spec.params[i].name) != 0) continue;
    // The slot may have been filled by position or by an earlier keyword. Catching f(1, a=2)
    // depends on positional arguments being placed first.
    if (values_[i] != nullptr) {
      type_error(format_message(MULTIPLE_VALUES, {spec.qualified_name(), spec.params[i].name}));
      return false;
    }
    values_[i] = value;
    return true;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  // A name that cannot be encoded as UTF-8, such as one with a lone surrogate, leaves the encoding
  // error set instead of the TypeError.
  if (text == nullptr) return false;
  type_error(format_message(UNEXPECTED_KEYWORD,
                            {spec.qualified_name(), std::string_view(text, static_cast<size_t>(size))}));
  return false;
}

bool Args::check_required() {
  const ArgSpec& spec = *spec_;
  // Positional gaps are reported before keyword-only ones, and the first group with a gap ends the
  // check, so one message never mixes the two kinds.
  for (const bool keyword_only : {false, true}) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < spec.params.size(); ++i) {
      const Param& param = spec.params[i];
      if (param.keyword_only == keyword_only && param.required() && values_[i] == nullptr) {
        missing.push_back(param.name);
      }
    }
    if (missing.empty()) continue;
    std::string text = format_message(
        MISSING_ARGUMENTS, {spec.qualified_name(), std::to_string(missing.size()),
                            keyword_only ? "keyword" : "positional",
                            missing.size() == 1 ? "argument" : "arguments"});
    text += quoted_name_list(missing);
    type_error(std::move(text));
    return false;
  }
  return true;
}

bool Args::match_fastcall(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  TARVIK_ASSERT(spec_->params.size() <= MAX_PARAMS);
  // The count may carry the vectorcall offset flag in its top bit, which must be stripped before
  // it is used as an index.
  const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
  if (!place_positional(count, args)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // Keyword values follow the positional ones in the same vector: with two positional
      // arguments, the first keyword's value is args[2].
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[count + k])) return false;
    }
  }
  return check_required();
}

bool Args::match_tuple(PyObject* args, PyObject* kwargs) {
  TARVIK_ASSERT(spec_->params.size() <= MAX_PARAMS);
  if (!place_positional(PyTuple_GET_SIZE(args), reinterpret_cast<PyTupleObject*>(args)->ob_item)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *name, *value;
    // PyDict_Next lends its references and needs the dict's keys unchanged during the walk;
    // place_keyword only stores the value pointer.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!place_keyword(name, value)) return false;
    }
  }
  return check_required();
}

// The view points into the UTF-8 buffer cached in the str object, so it is valid only while that
// object lives.
std::optional<std::string_view> extract_text(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    downcast_error(object, "str").raise();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<size_t>(size));
}

std::optional<int64_t> extract_i64(PyObject* object) {
  if (PyLong_CheckExact(object)) {
    // The common case, without the index protocol's new reference.
    const long long value = PyLong_AsLongLong(object);
    // -1 is both a legal value and the error marker, so only the error indicator tells them apart.
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  // Accepts whatever implements __index__, such as NumPy integers, and refuses floats. A bool is
  // not an exact int, so True comes this way and gives 1.
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return std::nullopt;
  const long long value = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<uint64_t> extract_u64(PyObject* object) {
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return std::nullopt;
  // This call needs a real int and does not consult __index__ itself, hence the conversion above.
  // Negative values and 2^64 or more raise OverflowError.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::optional<double> extract_f64(PyObject* object) {
  // Also takes objects with __float__ or __index__, so an int 3 gives 3.0, while a str is a
  // TypeError.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

bool is_numpy_bool(PyObject* object) {
  const std::string_view type_name = Py_TYPE(object)->tp_name;
  return type_name == "numpy.bool_" || type_name == "numpy.bool";
}

// Truthiness is not enough: 1 and None are refused, and only a Python bool or NumPy's boolean
// scalar converts.
std::optional<bool> extract_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  if (is_numpy_bool(object)) {
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    // PyObject_IsTrue treats an object with neither a bool slot nor a length as true, so the slot
    // is checked first.
    if (number == nullptr || number->nb_bool == nullptr) {
      type_error(format_message(NO_BOOL_CONVERSION, {Py_TYPE(object)->tp_name}));
      return std::nullopt;
    }
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  downcast_error(object, "bool").raise();
  return std::nullopt;
}

PyObject* extract_instance(PyObject* object, PyTypeObject* type, std::string_view type_name) {
  if (PyObject_TypeCheck(object, type)) return object;
  downcast_error(object, type_name).raise();
  return nullptr;
}

bool refuse_str_as_list() {
  // A str is itself a sequence of one-character strs, so without this refusal "abc" would convert
  // to three texts.
  type_error(std::string(STR_AS_LIST));
  return false;
}

bool refuse_non_sequence(PyObject* object) {
  downcast_error(object, "Sequence").raise();
  return false;
}

std::optional<std::vector<std::string>> extract_text_list(PyObject* object) {
  std::vector<std::string> texts;
  const bool converted = for_each_sequence_item(object, [&](PyObject* item) {
    std::optional<std::string_view> text = extract_text(item);
    // Copied into an owned string, because the view may dangle once the walk drops its reference
    // to the item.
    if (text) texts.emplace_back(*text);
    return text.has_value();
  });
  if (!converted) return std::nullopt;
  return texts;
}

std::optional<std::vector<PyRef>> extract_instance_list(PyObject* object, PyTypeObject* type,
                                                         std::string_view type_name) {
  std::vector<PyRef> items;
  const bool converted = for_each_sequence_item(object, [&](PyObject* item) {
    if (extract_instance(item, type, type_name) == nullptr) return false;
    // The walk releases its own reference after this callback, so the vector takes another. The
    // PyRefs give them back when the vector goes, also when a later item fails.
    items.emplace_back(Py_NewRef(item));
    return true;
  });
  if (!converted) return std::nullopt;
  return items;
}

namespace {

// Runs a conversion of parameter i and notes the parameter's name on failure.
template <class Convert>
auto with_note(const Args& args, size_t i, Convert convert) {
  // The slot must hold an object, so a parameter that may be absent has to be tested before its
  // arg_ function is called. The failure test below works for both optionals and pointers; it
  // looks at whether a result exists, so a converted False or 0 counts as success.
  auto result = convert(args[i]);
  if (!result) add_argument_note(args.name(i));
  return result;
}

}  // namespace

std::optional<std::string_view> arg_text(const Args& args, size_t i) { return with_note(args, i, extract_text); }
std::optional<int64_t> arg_i64(const Args& args, size_t i) { return with_note(args, i, extract_i64); }
std::optional<uint64_t> arg_u64(const Args& args, size_t i) { return with_note(args, i, extract_u64); }
std::optional<double> arg_f64(const Args& args, size_t i) { return with_note(args, i, extract_f64); }
std::optional<bool> arg_bool(const Args& args, size_t i) { return with_note(args, i, extract_bool); }

PyObject* arg_instance(const Args& args, size_t i, PyTypeObject* type, std::string_view type_name) {
  return with_note(args, i, [&](PyObject* object) { return extract_instance(object, type, type_name); });
}

std::optional<std::vector<std::string>> arg_text_list(const Args& args, size_t i) {
  // The note names the parameter as a whole, not the position of the item that failed.
  return with_note(args, i, extract_text_list);
}

std::optional<std::vector<PyRef>> arg_instance_list(const Args& args, size_t i, PyTypeObject* type,
                                                     std::string_view type_name) {
  return with_note(args, i, [&](PyObject* object) { return extract_instance_list(object, type, type_name); });
}

}  // namespace tarvik::py
