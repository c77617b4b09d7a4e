/*
 * Builds the terminated method and getter arrays the interpreter reads, and turns a stop that
 * escaped a body into a Python error or, if that throws too, an abort.
 */
#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "errors.h"

namespace tarvik::py {
namespace {

constexpr const char* UNCAUGHT_STOP_MESSAGE = "uncaught panic at ffi boundary";

// Documentation texts handed to the interpreter; they must outlive every type and function.
std::deque<std::string>& documentation_texts() {
  // A deque growing at its end leaves earlier strings in place, so their c_str() pointers stay
  // valid; the object is never destroyed, even at exit.
  static auto* texts = new std::deque<std::string>();
  return *texts;
}

}  // namespace

void end_process_on_uncaught_stop() noexcept {
  std::fputs(UNCAUGHT_STOP_MESSAGE, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

void report_stop(const char* message) noexcept {
  try {
    raise_internal_error(message);
  } catch (...) {
    end_process_on_uncaught_stop();
  }
}

void MethodTable::add(const char* name, PyCFunction function, int flags, const ArgSpec& spec,
                      const char* doc) {
  const bool self_parameter = owner_ != nullptr && (flags & METH_STATIC) == 0;
  std::string& text = documentation_texts().emplace_back(name);
  text += spec.text_signature(self_parameter);
  // CPython splits the text at this marker into __text_signature__ and __doc__.
  text += "\n--\n\n";
  text += doc;
  // c_str() is taken after the last append, since appending may move the buffer.
  records_.push_back(PyMethodDef{name, function, flags, text.c_str()});
}

PyMethodDef* MethodTable::finish() {
  auto* records = new PyMethodDef[records_.size() + 1];
  std::copy(records_.begin(), records_.end(), records);
  records[records_.size()] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  return records;
}

PyGetSetDef* GetterTable::finish() {
  // With no getters, this still yields one record, the terminator.
  auto* records = new PyGetSetDef[records_.size() + 1];
  std::copy(records_.begin(), records_.end(), records);
  records[records_.size()] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
  return records;
}


}  // namespace tarvik::py
