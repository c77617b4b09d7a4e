/*
 * Builds the texts of the program's failures and throws the internal ones. The stop functions
 * format a message and throw InternalError or MemoryBudgetStop, so control does not come back to
 * their caller. IoError, KernelError and EngineError are values instead: formatters append their
 * text to a string the caller owns, and the to_string and debug forms wrap these with an empty
 * string. A KernelError turns into an EngineError through a constructor that maps variants, and an
 * IoError is carried inside an EngineError and formatted through it.
 */
#include "error.h"

#include "utf8.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tarvik {

namespace {

// Appends the template with each "{}" replaced by the next argument.
template <class... Args>
void fill_template(std::string& sink, std::string_view pattern, const Args&... args) {
  // These views borrow the arguments. Callers pass std::to_string temporaries, which live until
  // the end of the full call expression, so the views must not outlive this function.
  const std::string_view values[] = {std::string_view(args)...};
  size_t next = 0;
  size_t pos = 0;
  // Only the pattern is searched, so a "{}" inside an argument is copied as plain text and never
  // filled.
  for (size_t hole = pattern.find("{}"); hole != std::string_view::npos;
       hole = pattern.find("{}", pos)) {
    sink.append(pattern.substr(pos, hole - pos));
    // More holes than arguments is a programming error and stops here; surplus arguments are
    // silently ignored.
    TARVIK_ASSERT(next < sizeof...(Args));
    sink.append(values[next++]);
    pos = hole + 2;
  }
  sink.append(pattern.substr(pos));
}

constexpr std::string_view INDEX_OUT_OF_BOUNDS_TEXT = "index out of bounds: the len is {} but the index is {}";
constexpr std::string_view SLICE_START_TEXT = "range start index {} out of range for slice of length {}";
constexpr std::string_view SLICE_END_TEXT = "range end index {} out of range for slice of length {}";
// The line breaks and the uneven indents are part of the text: they make the colons after "left"
// and "right" line up.
constexpr std::string_view ASSERT_EQ_TEXT = "`(left == right)`\n  left: `{}`,\n right: `{}`";

}  // namespace

// The lenient counterpart of fill_template for a run-time argument list: once the arguments run
// out, further "{}" stay in the text. "a {} b {}" with the single argument "x" gives "a x b {}".
std::string fill_message(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      // Skips the closing brace; the loop's own increment has only passed the opening one.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

void stop(std::string message) { throw InternalError(std::move(message)); }

// Throws a type of its own, so a handler can tell an exhausted budget from an InternalError
// without reading the text.
void stop_memory_budget() { throw MemoryBudgetStop("memory budget exhausted"); }

void stop_assert(std::string_view condition) {
  throw InternalError("assertion failed: " + std::string(condition));
}

void stop_unreachable(std::string_view what) {
  throw InternalError("internal error: entered unreachable code: " + std::string(what));
}

// The comparison becomes the condition text of stop_assert, which adds the prefix: 3 and 4 give
// "assertion failed: `(left == right)`", then the two values on lines of their own.
void stop_assert_eq(uint64_t left, uint64_t right) {
  std::string condition;
  fill_template(condition, ASSERT_EQ_TEXT, std::to_string(left), std::to_string(right));
  stop_assert(condition);
}

void stop_index_out_of_bounds(uint64_t index, uint64_t length) {
  std::string message;
  // The template names the length first, so the arguments go in the reverse of the parameter
  // order: index 7 and length 5 give "the len is 5 but the index is 7".
  fill_template(message, INDEX_OUT_OF_BOUNDS_TEXT, std::to_string(length), std::to_string(index));
  stop(std::move(message));
}

void stop_slice_start(uint64_t start, uint64_t length) {
  std::string message;
  fill_template(message, SLICE_START_TEXT, std::to_string(start), std::to_string(length));
  stop(std::move(message));
}

void stop_slice_end(uint64_t end, uint64_t length) {
  std::string message;
  fill_template(message, SLICE_END_TEXT, std::to_string(end), std::to_string(length));
  stop(std::move(message));
}

// ---------------------------------------------------------------------------------------------
// I/O errors

IoErrorKind io_error_kind_of_errno(int code) noexcept {
  // The mapping loses detail: EACCES and EPERM share a kind, and unlisted codes become Other. The
  // exact number survives only in os_code_.
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_os_error(int code) {
  // The message stays empty because format derives the text from os_code_ whenever a code is set.
  IoError error(io_error_kind_of_errno(code), {});
  error.os_code_ = code;
  return error;
}

// Must run directly after the failed call, since any library call in between may overwrite errno.
IoError IoError::last_os_error() { return from_os_error(errno); }

void IoError::format(std::string& sink) const {
  if (!os_code_) {
    sink += message_;
    return;
  }
  // The GNU strerror_r returns a pointer to the text (maybe a static one) and is thread-safe,
  // unlike strerror.
  char buffer[128];
  // The returned pointer must be used, not the buffer, which may be left unwritten. On Linux in
  // the C locale, ENOENT gives "No such file or directory (os error 2)".
  const char* description = strerror_r(*os_code_, buffer, sizeof buffer);
  sink += description;
  sink += " (os error ";
  sink += std::to_string(*os_code_);
  sink += ')';
}

std::string IoError::to_string() const {
  std::string text;
  format(text);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Kernel errors and their debug form

namespace {

// Both ends belong to the range. A table of these must be ascending and without overlaps, because
// the lookup stops at the first range that starts above the code point.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Characters that the debug form escapes although they are valid: format characters, spaces
// other than the ASCII space, line and paragraph separators, private-use areas and the common
// combining (grapheme-extending) marks, so that a quoted text never hides what it contains.
constexpr CodeRange ESCAPED_RANGES[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},
    {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7},   {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x070F, 0x070F},   {0x0711, 0x0711},
    {0x0730, 0x074A},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20F0},   {0x3000, 0x3000},   {0x302A, 0x302F},
    {0x3099, 0x309A},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
};

bool needs_unicode_escape(char32_t code_point) {
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) return true;
  // The mask drops the plane number and the lowest bit, so 0x1FFFE and 0x1FFFF both reduce to
  // 0xFFFE.
  if ((code_point & 0xFFFE) == 0xFFFE) return true;  // the two noncharacters of every plane
  for (const CodeRange& range : ESCAPED_RANGES) {
    // The ascending order allows this early exit: 0xE9 lies past the first two ranges and below
    // 0x0300, so it is printed as it is, while 0x0301 falls within the third range and is escaped.
    if (code_point < range.first) return false;
    if (code_point <= range.last) return true;
  }
  return false;
}

void append_hex_escape(std::string& sink, const char* prefix, uint32_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%s%" PRIx32 "}", prefix, value);
  sink += buffer;
}

}  // namespace

void append_debug_str(std::string& sink, std::string_view text) {
  sink += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t code_point = 0;
    const size_t length = decode_utf8_char(text, pos, code_point);
    if (length == 0) {
      // The cast keeps a byte such as 0xFF from being sign-extended to ffffffff where char is
      // signed. Only one byte is consumed, so decoding resumes at the very next one.
      append_hex_escape(sink, "\\x{", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (code_point) {
      case '"': sink += "\\\""; break;
      case '\\': sink += "\\\\"; break;
      case '\t': sink += "\\t"; break;
      case '\r': sink += "\\r"; break;
      case '\n': sink += "\\n"; break;
      case '\0': sink += "\\0"; break;
      default:
        if (needs_unicode_escape(code_point)) {
          append_hex_escape(sink, "\\u{", static_cast<uint32_t>(code_point));
        } else {
          sink.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  sink += '"';
}

void format_kernel_error_debug(const KernelError& error, std::string& sink) {
  switch (error.variant()) {
    case KernelError::Variant::Type: sink += "Type"; return;
    case KernelError::Variant::Shape: sink += "Shape"; return;
    case KernelError::Variant::Cancelled: sink += "Cancelled"; return;
    case KernelError::Variant::Column:
      sink += "Column(";
      append_debug_str(sink, error.text());
      sink += ')';
      return;
  }
  // Reached only when the variant holds a value outside the cases above, as each of them returns.
  stop_unreachable("kernel error variant");
}

std::string kernel_error_debug(const KernelError& error) {
  std::string text;
  format_kernel_error_debug(error, text);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Engine errors

namespace {

// The displayed texts, in variant order; "{}" marks where the carried values go.
constexpr std::string_view TYPE_MISMATCH_TEXT = "type mismatch";
constexpr std::string_view COLUMN_NOT_FOUND_TEXT = "column '{}' not found";
constexpr std::string_view SHAPE_MISMATCH_TEXT = "shape mismatch";
constexpr std::string_view QUERY_CANCELLED_TEXT = "query cancelled";
constexpr std::string_view IO_ERROR_TEXT = "io error: {}";
constexpr std::string_view CSV_ERROR_TEXT = "csv parse error at line {}: {}";
constexpr std::string_view FORMAT_ERROR_TEXT = "format error: {}";
constexpr std::string_view MEMORY_EXHAUSTED_TEXT = "memory budget exhausted";

}  // namespace

EngineError EngineError::io(IoError error) {
  EngineError result(Variant::Io);
  // Filling io_ here is what lets format_engine_error dereference io_error() for the Io variant.
  result.io_.emplace(std::move(error));
  return result;
}

EngineError EngineError::csv(std::string message, uint64_t line) {
  EngineError result(Variant::Csv, std::move(message));
  result.csv_line_ = line;
  return result;
}

// Starts as Message, and a kernel Column error keeps that variant: its text is then shown bare,
// without the "column '{}' not found" wording of the engine's own Column variant.
EngineError::EngineError(const KernelError& error) : variant_(Variant::Message) {
  switch (error.variant()) {
    case KernelError::Variant::Type: variant_ = Variant::Type; return;
    case KernelError::Variant::Shape: variant_ = Variant::Shape; return;
    case KernelError::Variant::Cancelled: variant_ = Variant::Cancelled; return;
    case KernelError::Variant::Column: text_ = error.text(); return;
  }
  stop_unreachable("kernel error variant");
}

void format_engine_error(const EngineError& error, std::string& sink) {
  using Variant = EngineError::Variant;
  switch (error.variant()) {
    case Variant::Type: sink += TYPE_MISMATCH_TEXT; return;
    case Variant::Column: fill_template(sink, COLUMN_NOT_FOUND_TEXT, error.text()); return;
    case Variant::Shape: sink += SHAPE_MISMATCH_TEXT; return;
    case Variant::Cancelled: sink += QUERY_CANCELLED_TEXT; return;
    case Variant::Io: fill_template(sink, IO_ERROR_TEXT, error.io_error()->to_string()); return;
    case Variant::Csv:
      fill_template(sink, CSV_ERROR_TEXT, std::to_string(error.csv_line()), error.text());
      return;
    case Variant::Format: fill_template(sink, FORMAT_ERROR_TEXT, error.text()); return;
    case Variant::Memory: sink += MEMORY_EXHAUSTED_TEXT; return;
    case Variant::Message: sink += error.text(); return;
  }
  stop_unreachable("engine error variant");
}

std::string EngineError::to_string() const {
  std::string text;
  format_engine_error(*this, text);
  return text;
}

// An error carrying an IoError is rebuilt from its kind and finished text. The clone reads the
// same, because an " (os error 2)" suffix is already in that text, but the code is no longer held
// as a number. Other errors are copied directly.
EngineError clone_engine_error(const EngineError& error) {
  if (const IoError* io = error.io_error()) {
    return EngineError::io(IoError(io->kind(), io->to_string()));
  }
  return error;
}

}  // namespace tarvik
