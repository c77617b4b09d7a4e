// Failure types of the engine. A "stop" is a broken internal invariant: it is thrown as
// InternalError and caught only at the module boundary and at pool-job boundaries, where it
// becomes a Python exception or is re-raised on the waiting caller. User-facing failures are
// EngineError values that travel up inside Result<T>; kernels and plan checks report the smaller
// KernelError, which converts into an EngineError where engine code receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvik {

// A stop: the operation cannot go on because an invariant of the engine does not hold.
// Its message begins "assertion failed: " or "internal error: entered unreachable code: ",
// or is one of the fixed stop texts ("valid kind", "cell allocation failed", ...).
class InternalError : public std::runtime_error {
 public:
  explicit InternalError(std::string message) : std::runtime_error(std::move(message)) {}
};

// The stop of code that cannot return an error when what it is about to hold would pass the
// memory budget. It is still a stop for the engine; the binding raises it as MemoryError.
class MemoryBudgetStop : public InternalError {
 public:
  using InternalError::InternalError;
};

// Throws InternalError with the message as given.
[[noreturn]] void stop(std::string message);
// Throws MemoryBudgetStop "memory budget exhausted".
[[noreturn]] void stop_memory_budget();
// Throws "assertion failed: <condition>".
[[noreturn]] void stop_assert(std::string_view condition);
// Throws "internal error: entered unreachable code: <what>".
[[noreturn]] void stop_unreachable(std::string_view what);
// The equality assertion that reports both sides: "assertion failed: `(left == right)`\n  left:
// `<left>`,\n right: `<right>`".
[[noreturn]] void stop_assert_eq(uint64_t left, uint64_t right);

// The bounds stops of indexed and sliced reads. Each takes the offending position first and the
// length it broke second: "index out of bounds: the len is <length> but the index is <index>",
// "range start index <start> out of range for slice of length <length>" and
// "range end index <end> out of range for slice of length <length>".
[[noreturn]] void stop_index_out_of_bounds(uint64_t index, uint64_t length);
[[noreturn]] void stop_slice_start(uint64_t start, uint64_t length);
[[noreturn]] void stop_slice_end(uint64_t end, uint64_t length);

}  // namespace tarvik

// Checks an internal invariant; on failure stops with "assertion failed: <expr>".
#define TARVIK_ASSERT(expr)                                   \
  do {                                                        \
    if (!(expr)) [[unlikely]] ::tarvik::stop_assert(#expr);   \
  } while (0)

namespace tarvik {

// ---------------------------------------------------------------------------------------------
// I/O errors of the platform.

// What went wrong, independent of the operating system's numbering. Errors built from an errno
// value get the kind of that value; protocol and format failures reported as I/O errors name
// their kind explicitly (mostly InvalidInput and Other).
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  WouldBlock,
  TimedOut,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  Unsupported,
  OutOfMemory,
  Other,
};

// Maps an errno value onto its IoErrorKind (Other when the value has no kind of its own).
IoErrorKind io_error_kind_of_errno(int code) noexcept;

// An I/O failure: either an operating-system error (its errno) or a message of a given kind.
// The text of an operating-system error is the system's description followed by the code,
// "No such file or directory (os error 2)"; the text of a message error is the message.
class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static IoError from_os_error(int code);
  // The calling thread's current errno.
  static IoError last_os_error();

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<int> os_code() const noexcept { return os_code_; }
  // Appends the error's own text.
  void format(std::string& sink) const;
  std::string to_string() const;

 private:
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;  // empty for operating-system errors
};

// ---------------------------------------------------------------------------------------------
// Kernel errors.

// The failure of a kernel or a plan check. Engine code converts it into an EngineError
// (implicitly, through EngineError's constructor) as soon as it receives it.
class KernelError {
 public:
  enum class Variant : uint8_t { Type, Shape, Cancelled, Column };

  static KernelError type() { return KernelError(Variant::Type, {}); }
  static KernelError shape() { return KernelError(Variant::Shape, {}); }
  static KernelError cancelled() { return KernelError(Variant::Cancelled, {}); }
  static KernelError column(std::string text) { return KernelError(Variant::Column, std::move(text)); }

  Variant variant() const noexcept { return variant_; }
  // The text of Column; empty for the other variants.
  const std::string& text() const noexcept { return text_; }

  bool operator==(const KernelError&) const = default;

 private:
  KernelError(Variant variant, std::string text) : variant_(variant), text_(std::move(text)) {}

  Variant variant_;
  std::string text_;
};

// Appends the debug form that stop messages quote: Type, Shape, Cancelled, or Column("text").
void format_kernel_error_debug(const KernelError& error, std::string& sink);
std::string kernel_error_debug(const KernelError& error);

// Appends text between double quotes with the escapes of the engine's debug texts: \" and \\,
// \t \r \n \0, and \u{hex} for other control characters, for non-printable format, separator
// and private-use characters and for combining marks. Bytes that are not UTF-8 are written as
// \x{hex}, one escape per byte, so that the quoted form never loses information.
void append_debug_str(std::string& sink, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Engine errors.

// Every user-facing failure of the engine. Errors are values; the Python binding turns each
// variant into its exception class carrying the displayed text.
class EngineError {
 public:
  enum class Variant : uint8_t { Type, Column, Shape, Cancelled, Io, Csv, Format, Memory, Message };

  static EngineError type() { return EngineError(Variant::Type); }
  static EngineError column(std::string name) { return EngineError(Variant::Column, std::move(name)); }
  static EngineError shape() { return EngineError(Variant::Shape); }
  static EngineError cancelled() { return EngineError(Variant::Cancelled); }
  static EngineError io(IoError error);
  static EngineError csv(std::string message, uint64_t line);
  static EngineError format(std::string message) { return EngineError(Variant::Format, std::move(message)); }
  static EngineError memory() { return EngineError(Variant::Memory); }
  static EngineError message(std::string text) { return EngineError(Variant::Message, std::move(text)); }

  // Type, Shape and Cancelled keep their variant; Column's text becomes a free Message (a kernel
  // names no missing column, it explains itself).
  EngineError(const KernelError& error);  // implicit: a kernel failure is returned as it is

  Variant variant() const noexcept { return variant_; }
  // The column name (Column), the message (Csv, Format) or the free text (Message); empty for
  // the variants that carry nothing and for Io.
  const std::string& text() const noexcept { return text_; }
  // The line of a Csv error; 0 for the other variants.
  uint64_t csv_line() const noexcept { return csv_line_; }
  // The I/O error of an Io error; nullptr for the other variants.
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }

  std::string to_string() const;

 private:
  explicit EngineError(Variant variant, std::string text = {})
      : variant_(variant), text_(std::move(text)) {}

  Variant variant_;
  std::string text_;
  uint64_t csv_line_ = 0;
  std::optional<IoError> io_;
};

// Appends the displayed text of the error ("type mismatch", "column 'x' not found", ...).
// Replaces each "{}" of a message template in turn with the next argument; holes past the last
// argument stay as they are. The one way stored-record and file readers build their messages.
std::string fill_message(std::string_view pattern, std::initializer_list<std::string> args);

void format_engine_error(const EngineError& error, std::string& sink);

// An independent copy. An Io error is rebuilt as a message error of the same kind whose text is
// the source's displayed text, so the copy prints the same but no longer carries an errno. (The
// copy constructor copies member by member and keeps the errno.)
EngineError clone_engine_error(const EngineError& error);

// ---------------------------------------------------------------------------------------------
// Result: a value, or the error that prevented it. Every fallible engine routine returns one.

template <class T, class E = EngineError>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "a result's value and error types differ");
  static_assert(!std::is_reference_v<T>, "a result holds its value");

 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(const E& error) : state_(std::in_place_index<1>, error) {}
  Result(E&& error) : state_(std::in_place_index<1>, std::move(error)) {}

  // Carries a result of a narrower type across: a KernelResult<T> becomes a Result<T>.
  template <class U, class F>
    requires(!std::is_same_v<Result<U, F>, Result<T, E>> && std::is_constructible_v<T, U &&> &&
             std::is_constructible_v<E, F &&>)
  Result(Result<U, F>&& other)
      : state_(other.ok() ? State(std::in_place_index<0>, std::move(other).value())
                          : State(std::in_place_index<1>, std::move(other).error())) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { TARVIK_ASSERT(ok()); return std::get<0>(state_); }
  const T& value() const& { TARVIK_ASSERT(ok()); return std::get<0>(state_); }
  T&& value() && { TARVIK_ASSERT(ok()); return std::get<0>(std::move(state_)); }

  const E& error() const& { TARVIK_ASSERT(!ok()); return std::get<1>(state_); }
  E&& error() && { TARVIK_ASSERT(!ok()); return std::get<1>(std::move(state_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  using State = std::variant<T, E>;
  State state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success. Written out rather than defaulted: `return {};` would otherwise zero the whole
  // object, error slot included, on every successful return.
  Result() noexcept {}
  Result(const E& error) : error_(error) {}
  Result(E&& error) : error_(std::move(error)) {}

  template <class F>
    requires(!std::is_same_v<F, E> && std::is_constructible_v<E, F &&>)
  Result(Result<void, F>&& other) {
    if (!other.ok()) error_.emplace(std::move(other).error());
  }

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  const E& error() const& { TARVIK_ASSERT(!ok()); return *error_; }
  E&& error() && { TARVIK_ASSERT(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

template <class T>
using KernelResult = Result<T, KernelError>;

}  // namespace tarvik
