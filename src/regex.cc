#include "regex.h"

#include <re2/re2.h>

#include <cstring>
#include <vector>

#include "plan/schema.h"
#include "utf8.h"

namespace tarvik {

namespace {

// The reasons of a refusal, after "regex: ". "{}" is the offending character.
constexpr std::string_view NOT_UTF8 = "the pattern is not valid UTF-8";
constexpr std::string_view NOTHING_TO_REPEAT = "quantifier '{}' has nothing to repeat";
constexpr std::string_view STRAY_CLOSE_BRACKET = "unescaped ']' outside a class";
constexpr std::string_view CARET_NOT_FIRST = "'^' is only supported at the start of the pattern";
constexpr std::string_view COUNTED_REPETITION = "counted repetitions '{n,m}' are not supported";
constexpr std::string_view ALTERNATION = "alternation '|' is not supported";
constexpr std::string_view STACKED_QUANTIFIERS = "stacked quantifiers are not supported";
constexpr std::string_view NESTED_TOO_DEEPLY = "groups nest too deeply";
constexpr std::string_view UNTERMINATED_GROUP = "unterminated group";
constexpr std::string_view GROUP_MODIFIER =
    "group modifier '?{}' is not supported (lookaround is outside the subset)";
constexpr std::string_view SECOND_CAPTURE_GROUP = "at most one capture group is supported";
constexpr std::string_view UNTERMINATED_CLASS = "unterminated character class";
constexpr std::string_view EMPTY_CLASS = "empty character class";
constexpr std::string_view NEGATED_SUGAR_IN_CLASS = "negated sugar inside a class is not supported";
constexpr std::string_view SUGAR_ENDS_RANGE = "class sugar cannot end a range";
constexpr std::string_view REVERSED_RANGE = "class range {}-{} is reversed";
constexpr std::string_view TRAILING_BACKSLASH = "trailing backslash";
constexpr std::string_view UNSUPPORTED_ESCAPE =
    "escape \\{} is not supported (backreferences and unknown escapes are outside the subset)";
constexpr std::string_view UNMATCHED_CLOSE_PAREN = "unmatched ')'";
constexpr std::string_view DOLLAR_NOT_LAST = "'$' must end the pattern (found '{}' after it)";
constexpr std::string_view RECOMPILE_FAILED = "the pattern compiled once already: ";

// The members of the Unicode classes that \d, \s and \w stand for, written for the engine, whose
// own shorthands are ASCII only. Each body is spliced into a class, so it ends with a range or a
// property: a "-" that follows the shorthand in the pattern must stay a literal there, never
// turn into a range from the body's last character.
//   \d: the decimal digits (general category Nd).
//   \s: White_Space.
//   \w: Alphabetic (letters, Nl, and the Other_Alphabetic symbols U+24B6.., U+1F130..), marks,
//       decimal digits, connector punctuation and the two join controls.
constexpr std::string_view DIGIT_MEMBERS = "\\p{Nd}";
constexpr std::string_view SPACE_MEMBERS =
    "\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\t-\\r\\x{2000}-\\x{200A}";
constexpr std::string_view WORD_MEMBERS =
    "\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}"
    "\\x{200C}-\\x{200D}\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}";

std::string utf8_of(char32_t code_point) {
  std::string text;
  append_utf8(text, code_point);
  return text;
}

EngineError refusal(std::string_view pattern, char32_t offending) {
  return regex_error(fill_placeholders(pattern, {utf8_of(offending)}));
}

// A class shorthand of the pattern: where its backslash stands, its letter in lower case, and
// whether it stands inside a bracket class.
struct SugarSite {
  size_t offset;
  char letter;
  bool negated;
  bool in_class;
};

// What an escape reads as: a literal character or a class shorthand.
struct Escape {
  bool is_sugar;
  char32_t literal;  // when not sugar
  SugarSite sugar;   // when sugar
};

// The state of the check: the pattern's characters with their byte offsets, the position, the
// capture groups opened so far and the shorthands met, in order.
class PatternCursor {
 public:
  explicit PatternCursor(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      char32_t code_point = 0;
      const size_t length = decode_utf8_char(text, pos, code_point);
      TARVIK_ASSERT(length != 0);  // the caller has checked the encoding
      chars_.push_back(code_point);
      offsets_.push_back(pos);
      pos += length;
    }
  }

  // The character `ahead` places past the position, or none at the end of the text.
  std::optional<char32_t> peek(size_t ahead = 0) const {
    if (pos_ + ahead >= chars_.size()) return std::nullopt;
    return chars_[pos_ + ahead];
  }
  bool at(char32_t c, size_t ahead = 0) const { return peek(ahead) == c; }
  char32_t take() { return chars_[pos_++]; }
  // The byte offset of the character last taken.
  size_t taken_offset() const { return offsets_[pos_ - 1]; }

  uint32_t capture_groups = 0;
  std::vector<SugarSite> sugar;

 private:
  std::vector<char32_t> chars_;
  std::vector<size_t> offsets_;
  size_t pos_ = 0;
};

bool is_quantifier(std::optional<char32_t> c) { return c == U'*' || c == U'+' || c == U'?'; }

bool is_ascii_letter_or_digit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

Result<void> parse_sequence(PatternCursor& cursor, uint32_t depth);

// After a taken "\".
Result<Escape> parse_escape(PatternCursor& cursor, bool in_class) {
  const size_t backslash = cursor.taken_offset();
  const std::optional<char32_t> next = cursor.peek();
  if (!next) return regex_error(TRAILING_BACKSLASH);
  const char32_t c = cursor.take();
  switch (c) {
    case U'd': case U'w': case U's':
      return Escape{true, 0, SugarSite{backslash, static_cast<char>(c), false, in_class}};
    case U'D': case U'W': case U'S':
      return Escape{true, 0, SugarSite{backslash, static_cast<char>(c - U'A' + U'a'), true, in_class}};
    case U'n': return Escape{false, U'\n', {}};
    case U'r': return Escape{false, U'\r', {}};
    case U't': return Escape{false, U'\t', {}};
    default: break;
  }
  if (is_ascii_letter_or_digit(c)) return refusal(UNSUPPORTED_ESCAPE, c);
  return Escape{false, c, {}};
}

// A member of a class whose first character, `first`, is taken: the character alone or a range.
Result<void> parse_class_item(PatternCursor& cursor, char32_t first) {
  if (!cursor.at(U'-') || !cursor.peek(1) || cursor.at(U']', 1)) return {};
  cursor.take();
  char32_t last = cursor.take();
  if (last == U'\\') {
    Result<Escape> escape = parse_escape(cursor, true);
    if (!escape) return std::move(escape).error();
    if (escape->is_sugar) return regex_error(SUGAR_ENDS_RANGE);
    last = escape->literal;
  }
  if (first > last) return regex_error(fill_placeholders(REVERSED_RANGE, {utf8_of(first), utf8_of(last)}));
  return {};
}

// After a taken "[".
Result<void> parse_class(PatternCursor& cursor) {
  if (!cursor.peek()) return regex_error(UNTERMINATED_CLASS);
  if (cursor.at(U'^')) {
    cursor.take();
    if (!cursor.peek()) return regex_error(UNTERMINATED_CLASS);
  }
  if (cursor.at(U']')) return regex_error(EMPTY_CLASS);
  for (;;) {
    const std::optional<char32_t> next = cursor.peek();
    if (!next) return regex_error(UNTERMINATED_CLASS);
    const char32_t c = cursor.take();
    if (c == U']') return {};
    char32_t first = c;
    if (c == U'\\') {
      Result<Escape> escape = parse_escape(cursor, true);
      if (!escape) return std::move(escape).error();
      if (escape->is_sugar) {
        if (escape->sugar.negated) return regex_error(NEGATED_SUGAR_IN_CLASS);
        cursor.sugar.push_back(escape->sugar);
        continue;
      }
      first = escape->literal;
    }
    Result<void> item = parse_class_item(cursor, first);
    if (!item) return item;
  }
}

// After a taken "(" met at `depth`.
Result<void> parse_group(PatternCursor& cursor, uint32_t depth) {
  if (depth >= MAX_GROUP_NESTING) return regex_error(NESTED_TOO_DEEPLY);
  if (cursor.at(U'?')) {
    cursor.take();
    const std::optional<char32_t> modifier = cursor.peek();
    if (!modifier) return regex_error(UNTERMINATED_GROUP);
    if (*modifier != U':') return refusal(GROUP_MODIFIER, *modifier);
    cursor.take();
  } else if (++cursor.capture_groups >= 2) {
    return regex_error(SECOND_CAPTURE_GROUP);
  }
  Result<void> inner = parse_sequence(cursor, depth + 1);
  if (!inner) return inner;
  if (!cursor.at(U')')) return regex_error(UNTERMINATED_GROUP);
  cursor.take();
  return {};
}

// Items up to the end of the text, a "$" or a ")", which stays unread for the caller.
Result<void> parse_sequence(PatternCursor& cursor, uint32_t depth) {
  for (;;) {
    const std::optional<char32_t> next = cursor.peek();
    if (!next || *next == U'$' || *next == U')') return {};
    switch (*next) {
      case U'*': case U'+': case U'?': return refusal(NOTHING_TO_REPEAT, *next);
      case U']': return regex_error(STRAY_CLOSE_BRACKET);
      case U'^': return regex_error(CARET_NOT_FIRST);
      case U'{': case U'}': return regex_error(COUNTED_REPETITION);
      case U'|': return regex_error(ALTERNATION);
      default: break;
    }
    const char32_t c = cursor.take();
    Result<void> item;
    if (c == U'\\') {
      Result<Escape> escape = parse_escape(cursor, false);
      if (!escape) return std::move(escape).error();
      if (escape->is_sugar) cursor.sugar.push_back(escape->sugar);
    } else if (c == U'[') {
      item = parse_class(cursor);
    } else if (c == U'(') {
      item = parse_group(cursor, depth);
    }
    if (!item) return item;
    if (is_quantifier(cursor.peek())) {
      cursor.take();
      if (is_quantifier(cursor.peek())) return regex_error(STACKED_QUANTIFIERS);
    }
  }
}

// The pattern with each shorthand spelled out for the engine; every other byte is copied.
std::string engine_text_of(std::string_view pattern, const std::vector<SugarSite>& sugar) {
  std::string text;
  size_t copied = 0;
  for (const SugarSite& site : sugar) {
    text.append(pattern.substr(copied, site.offset - copied));
    copied = site.offset + 2;  // the backslash and the ASCII letter
    if (site.letter == 'd') {
      text.append(site.negated ? "\\P{Nd}" : DIGIT_MEMBERS);
      continue;
    }
    const std::string_view members = site.letter == 's' ? SPACE_MEMBERS : WORD_MEMBERS;
    if (site.in_class) {
      text.append(members);
    } else {
      text.append(site.negated ? "[^" : "[");
      text.append(members);
      text.push_back(']');
    }
  }
  text.append(pattern.substr(copied));
  return text;
}

RE2::Options engine_options() {
  RE2::Options options;  // UTF-8, case-sensitive, "." without LF, leftmost-first, greedy
  options.set_max_mem(PATTERN_MAX_MEM);
  options.set_log_errors(false);
  return options;
}

std::unique_ptr<const RE2> compile_engine_text(std::string_view engine_text) {
  static const RE2::Options options = engine_options();
  return std::make_unique<const RE2>(re2::StringPiece(engine_text.data(), engine_text.size()), options);
}

// --- The per-thread cache ---------------------------------------------------------------------

struct CachedMatcher {
  std::string text;
  std::unique_ptr<const RE2> matcher;
};

// Oldest first; at most PATTERN_CACHE_SLOTS entries with distinct texts. Released with the thread.
struct PatternCache {
  std::vector<CachedMatcher> entries;
  uint64_t compile_count = 0;
};

thread_local PatternCache thread_pattern_cache;

const RE2& cached_matcher(const CompiledPattern& pattern) {
  PatternCache& cache = thread_pattern_cache;
  const std::string& text = pattern.text();
  for (const CachedMatcher& entry : cache.entries) {
    if (entry.text.size() == text.size() && std::memcmp(entry.text.data(), text.data(), text.size()) == 0) {
      return *entry.matcher;
    }
  }
  std::unique_ptr<const RE2> matcher = compile_engine_text(pattern.engine_text());
  if (!matcher->ok()) stop(std::string(RECOMPILE_FAILED) + matcher->error());
  ++cache.compile_count;
  if (cache.entries.size() == PATTERN_CACHE_SLOTS) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back(CachedMatcher{text, std::move(matcher)});
  return *cache.entries.back().matcher;
}

}  // namespace

CompiledPattern::CompiledPattern(std::string text, std::string engine_text, bool has_group,
                                 std::unique_ptr<const re2::RE2> matcher)
    : text_(std::move(text)),
      engine_text_(std::move(engine_text)),
      has_group_(has_group),
      matcher_(std::move(matcher)) {}
CompiledPattern::CompiledPattern(CompiledPattern&&) noexcept = default;
CompiledPattern& CompiledPattern::operator=(CompiledPattern&&) noexcept = default;
CompiledPattern::~CompiledPattern() = default;

EngineError regex_error(std::string_view message) {
  std::string text = "regex: ";
  text.append(message);
  return EngineError::format(std::move(text));
}

Result<CompiledPattern> compile_pattern(std::string_view pattern) {
  // The pattern may come from stored or deserialized bytes, so its encoding is checked first.
  if (!is_valid_utf8(pattern)) return regex_error(NOT_UTF8);
  PatternCursor cursor(pattern);
  if (cursor.at(U'^')) cursor.take();
  Result<void> checked = parse_sequence(cursor, 0);
  if (!checked) return std::move(checked).error();
  if (cursor.at(U')')) return regex_error(UNMATCHED_CLOSE_PAREN);
  if (cursor.at(U'$')) {
    const std::optional<char32_t> after = cursor.peek(1);
    if (after == U')') return regex_error(UNMATCHED_CLOSE_PAREN);
    if (after) return refusal(DOLLAR_NOT_LAST, *after);
  }
  std::string engine_text = cursor.sugar.empty() ? std::string(pattern) : engine_text_of(pattern, cursor.sugar);
  std::unique_ptr<const RE2> matcher = compile_engine_text(engine_text);
  if (!matcher->ok()) return regex_error(matcher->error());
  return CompiledPattern(std::string(pattern), std::move(engine_text), cursor.capture_groups == 1,
                         std::move(matcher));
}

std::optional<std::string_view> match_cached_pattern(const CompiledPattern& pattern,
                                                     std::string_view text, CaptureSlot& slot) {
  const RE2& matcher = cached_matcher(pattern);
  // An empty text still gets a real address: the engine marks a group that took no part with a
  // null address, which must stay apart from an empty match at the start.
  static constexpr char EMPTY[] = "";
  const char* data = text.data() != nullptr ? text.data() : EMPTY;
  // The engine zeroes the requested spans it has no group for, so asking for the group of a
  // pattern the engine reads without one gives none.
  const int group = pattern.has_group() ? 1 : 0;
  if (!matcher.Match(re2::StringPiece(data, text.size()), 0, text.size(), RE2::UNANCHORED, slot.spans.data(),
                     group + 1)) {
    return std::nullopt;
  }
  const re2::StringPiece span = slot.spans[group];
  if (span.data() == nullptr) return std::nullopt;
  return std::string_view(span.data(), span.size());
}

uint64_t thread_pattern_compile_count() noexcept { return thread_pattern_cache.compile_count; }

}  // namespace tarvik
