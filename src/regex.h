// The pattern language of str_extract and its matcher. compile_pattern checks a pattern against
// the engine's small regular-expression dialect and compiles it; match_cached_pattern searches one
// text with it through the calling thread's own cache of compiled matchers. The expression
// builder of the binding, the lowering of programs and the string kernels call these.
#pragma once

#include <re2/stringpiece.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace re2 {
class RE2;
}

namespace tarvik {

// The most groups that may enclose one another in a pattern.
inline constexpr uint32_t MAX_GROUP_NESTING = 32;
// The number of compiled matchers each thread keeps.
inline constexpr size_t PATTERN_CACHE_SLOTS = 8;
// The memory the engine may spend on one compiled pattern. Two thirds of it go to the program
// that searches forwards, which puts the limit on a compiled pattern at about 10 MiB; it also
// bounds what the per-thread caches can hold on to.
inline constexpr int64_t PATTERN_MAX_MEM = 15 << 20;

// A pattern the dialect accepted, with its matcher. Immutable, so threads may share one; made
// only by compile_pattern, so no search ever meets an unchecked pattern.
class CompiledPattern {
 public:
  CompiledPattern(CompiledPattern&&) noexcept;
  CompiledPattern& operator=(CompiledPattern&&) noexcept;
  ~CompiledPattern();

  // The pattern exactly as it was passed in; the per-thread caches are keyed by it.
  const std::string& text() const noexcept { return text_; }
  // Whether the pattern holds its (one) capture group.
  bool has_group() const noexcept { return has_group_; }
  // The text the engine compiles: the pattern with the class shorthands \d \w \s (and their
  // negations) spelled out as the Unicode classes they stand for.
  const std::string& engine_text() const noexcept { return engine_text_; }
  const re2::RE2& matcher() const noexcept { return *matcher_; }

 private:
  friend Result<CompiledPattern> compile_pattern(std::string_view pattern);
  CompiledPattern(std::string text, std::string engine_text, bool has_group,
                  std::unique_ptr<const re2::RE2> matcher);

  std::string text_;
  std::string engine_text_;
  bool has_group_;
  std::unique_ptr<const re2::RE2> matcher_;
};

// The Format error "regex: <message>" that every refused pattern gives.
EngineError regex_error(std::string_view message);

// Checks `pattern` against the dialect and compiles it. A refusal is regex_error with the reason
// of the first problem met from the left. Touches no shared state and writes no log.
Result<CompiledPattern> compile_pattern(std::string_view pattern);

// The capture positions of one kernel run over one pattern on one thread: room for the whole
// match and for the capture group, which is all a search asks for. Made empty by the caller and
// reused by every search of the run.
struct CaptureSlot {
  std::array<re2::StringPiece, 2> spans;
};

// Searches the whole of `text` (any bytes, of any length) for the leftmost-first match of the
// pattern and returns the capture group's span when the pattern has its group, else the whole
// match's; none when nothing matches or the group took no part in the match. The span points
// into `text`. The search uses the calling thread's matcher for the pattern's text, compiled on
// the thread's first use of that text; the thread keeps the PATTERN_CACHE_SLOTS texts it added
// last, first in first out.
std::optional<std::string_view> match_cached_pattern(const CompiledPattern& pattern,
                                                     std::string_view text, CaptureSlot& slot);

// How many matchers match_cached_pattern has compiled on the calling thread so far.
uint64_t thread_pattern_compile_count() noexcept;

}  // namespace tarvik
