/*
 * Checks the regex dialect in two stages: `compile_pattern` accepts a pattern or refuses it with
 * one exact reason, and `match_cached_pattern` then searches a text with the accepted pattern. A
 * match is a view into the searched text, so the helpers compare both its bytes and its position.
 * The matcher comes from a cache that belongs to the calling thread, and the cache tests watch it
 * through `thread_pattern_compile_count`, mostly as a difference before and after a call. The
 * caller supplies the `CaptureSlot`, and each thread here uses its own.
 */
#include "regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec/prog.h"
#include "expr_samples.h"

namespace tarvik {
namespace {

// `depth` non-capturing groups, one inside the other, around `innermost`.
std::string nested_groups(size_t depth, std::string_view innermost) {
  // Depth 2 around `a` gives `(?:(?:a))`. The closing brackets are added even when `innermost`
  // leaves a group open, as `(?i` does in one row.
  std::string text;
  for (size_t i = 0; i < depth; ++i) text.append("(?:");
  text.append(innermost);
  text.append(depth, ')');
  return text;
}

std::string repeated_text(std::string_view item, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text.append(item);
  return text;
}

// The displayed text of a refusal, or "accepted" with the group flag.
std::string pattern_outcome(std::string_view pattern) {
  // Gives the whole displayed error and not just its reason, so the tables also fix the prefix in
  // front of it.
  Result<CompiledPattern> compiled = compile_pattern(pattern);
  if (!compiled) return compiled.error().to_string();
  return compiled->has_group() ? "accepted, group" : "accepted";
}

// The depth rows mark the limit: 31 plain groups around `(a)` make 32 levels and pass, while 33
// are refused. Depth counts before the group's modifier is read, so 32 groups around `(?i` report
// the nesting and not the modifier.
TEST(CompilePattern, AcceptsTheDialectAndRefusesTheRestWithTheFirstProblem) {
  struct Case {
    // A std::string and not a char pointer, because one pattern contains a zero byte. That row
    // passes its length, as a plain literal would end at the zero.
    std::string pattern;
    std::string expected;  // after "format error: regex: ", or an "accepted" outcome
  };
  const std::vector<Case> cases = {
      {"", "accepted"},
      {"^", "accepted"},
      {"$", "accepted"},
      {"^$", "accepted"},
      {"(\\d+)", "accepted, group"},
      {"(?:a)+(b)?(?:c(?:d))*", "accepted, group"},
      {"()", "accepted, group"},
      {nested_groups(31, "(a)"), "accepted, group"},
      {"[a-a][-a-][|^$(){*.][^^]", "accepted"},
      {"[\\d-z][\\w\\s]\\D\\W\\S", "accepted"},
      {"\\.\\(\\[\\\\\\ \\{\\n\\r\\t\\_", "accepted"},
      {"[\\n-\\r]", "accepted"},
      {std::string("a\0b", 3), "accepted"},
      {"[[:]", "accepted"},  // the engine reads "[:" on without a class name as literals
      // One row per reason.
      {"*a", "quantifier '*' has nothing to repeat"},
      {"^+", "quantifier '+' has nothing to repeat"},
      {"(?:?a)", "quantifier '?' has nothing to repeat"},
      {"a]", "unescaped ']' outside a class"},
      {"a^", "'^' is only supported at the start of the pattern"},
      {"^^", "'^' is only supported at the start of the pattern"},
      {"(^a)", "'^' is only supported at the start of the pattern"},
      {"a{2}", "counted repetitions '{n,m}' are not supported"},
      {"}", "counted repetitions '{n,m}' are not supported"},
      {"a|b", "alternation '|' is not supported"},
      {"a*?", "stacked quantifiers are not supported"},
      {"a++", "stacked quantifiers are not supported"},
      {nested_groups(33, "a"), "groups nest too deeply"},
      {"(?", "unterminated group"},
      {"(a", "unterminated group"},
      {"(a$)", "unterminated group"},
      {"(?i)a", "group modifier '?i' is not supported (lookaround is outside the subset)"},
      {"(?\xc3\xa9)", "group modifier '?\xc3\xa9' is not supported (lookaround is outside the subset)"},
      {"(a)(b)", "at most one capture group is supported"},
      {"((a))", "at most one capture group is supported"},
      {"[", "unterminated character class"},
      {"[^", "unterminated character class"},
      {"[ab", "unterminated character class"},
      {"[]", "empty character class"},
      {"[^]", "empty character class"},
      {"[\\D]", "negated sugar inside a class is not supported"},
      {"[a-\\d]", "class sugar cannot end a range"},
      {"[z-a]", "class range z-a is reversed"},
      {"a\\", "trailing backslash"},
      {"\\1", "escape \\1 is not supported (backreferences and unknown escapes are outside the subset)"},
      {"\\b", "escape \\b is not supported (backreferences and unknown escapes are outside the subset)"},
      {"a)", "unmatched ')'"},
      {"a$b", "'$' must end the pattern (found 'b' after it)"},
      {"\xff", "the pattern is not valid UTF-8"},
      // The first problem from the left wins.
      {"$)", "unmatched ')'"},
      {"$b)", "'$' must end the pattern (found 'b' after it)"},
      {nested_groups(32, "(?i"), "groups nest too deeply"},
      {"a|b{2}", "alternation '|' is not supported"},
      {"[z-a]\\1", "class range z-a is reversed"},
  };
  for (const Case& c : cases) {
    // Rows that expect acceptance are compared as they stand; the others hold the bare reason and
    // get the common prefix here.
    const std::string expected =
        c.expected.starts_with("accepted") ? c.expected : "format error: regex: " + c.expected;
    EXPECT_EQ(pattern_outcome(c.pattern), expected) << "pattern " << c.pattern;
  }
}

// These patterns pass the dialect's own checks and fail later, in the engine. They must still come
// back as an ordinary Format error, with nothing printed by the engine.
TEST(CompilePattern, EngineRefusalsCarryTheEngineReasonAndLogNothing) {
  const std::vector<std::string> patterns = {
      "[[:alpha:]",              // the engine opens a named class the dialect reads as literals
      "\\\xc3\xa9",              // an escaped non-ASCII character
      repeated_text("\\w", 800),     // a compiled form above the size limit
  };
  for (const std::string& pattern : patterns) {
    ::testing::internal::CaptureStderr();
    Result<CompiledPattern> compiled = compile_pattern(pattern);
    // Reading the output also ends the capture. It has to come before the ASSERT below, which may
    // leave the test early and would otherwise leave the capture running.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(compiled) << pattern.substr(0, 20);
    EXPECT_EQ(compiled.error().variant(), EngineError::Variant::Format);
    const std::string& text = compiled.error().text();
    // The prefix `regex: ` is 7 bytes long, so the text must be longer to hold a reason, and the
    // prefix must not appear twice. The size is checked before `substr(7)` is reached, since `&&`
    // stops at the first false part.
    EXPECT_TRUE(text.starts_with("regex: ") && text.size() > 7 && !text.substr(7).starts_with("regex: ")) << text;
  }
}

// The pattern keeps the caller's text beside the different text handed to the engine, so messages
// and comparisons can use what was written. The size limit lies above 200 word classes, which
// compile here, and below the 800 that are refused above.
TEST(CompilePattern, KeepsTheTextAsPassedAndCompilesLongUnicodeClasses) {
  Result<CompiledPattern> compiled = compile_pattern("^\\w+$");
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->text(), "^\\w+$");
  EXPECT_NE(compiled->engine_text(), compiled->text());
  EXPECT_TRUE(compile_pattern(repeated_text("\\w", 200))) << "200 word classes";
}

// A program reports the bad pattern as a plain type error, without the regex reason. The second
// pattern uses the same column and schema and compiles, which shows that the pattern caused the
// refusal.
TEST(CompilePattern, ARefusedPatternMakesItsProgramATypeMismatch) {
  const Schema schema = {Field{"s", Kind::Str}};
  KernelResult<Program> refused = compile_programs(build_str_extract_expr(samples::col("s"), "a|b"), schema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KernelError::type());
  KernelResult<Program> accepted = compile_programs(build_str_extract_expr(samples::col("s"), "(a)b"), schema);
  ASSERT_TRUE(accepted);
  // Must hold before `pattern` is read on the next line, as this is the kind of op expected to
  // carry one.
  ASSERT_EQ(accepted->ops.back().kind, OpKind::StrExtract);
  EXPECT_EQ(accepted->ops.back().pattern->text(), "(a)b");
}

// For patterns known to be valid: a refused one stops the run at the assert. An empty result means
// either that nothing matched or that the group took no part, as with `(a)?b` over `b`.
std::optional<std::string> extract(std::string_view pattern, std::string_view text) {
  Result<CompiledPattern> compiled = compile_pattern(pattern);
  TARVIK_ASSERT(compiled.ok());
  CaptureSlot slot;
  const std::optional<std::string_view> span = match_cached_pattern(*compiled, text, slot);
  if (!span) return std::nullopt;
  // The span is a view into the text, never a copy.
  EXPECT_TRUE(span->data() >= text.data() && span->data() + span->size() <= text.data() + text.size());
  // Copied so that the result does not depend on how long the caller's text lives.
  return std::string(*span);
}

// The leftmost match wins over a longer one further right: `a*` over `baaa` gives the empty match
// before the `b`. With a group, its part is returned and not the whole match, so `x12ab` gives
// `12` with the group and `12ab` without.
TEST(MatchCachedPattern, GivesTheGroupOrTheWholeLeftmostMatch) {
  struct Case {
    std::string pattern;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::string cafe = "caf\xc3\xa9";
  // Some literals are split in two, as in `"\xff" "b"`, because a hex escape takes in every hex
  // digit that follows and would swallow the `b`.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"", "abc", ""},
      {"a*", "baaa", ""},
      {"(a)?b", "b", std::nullopt},
      {"(\\d+)[a-z]+", "x12ab", "12"},
      {"\\d+[a-z]+", "x12ab", "12ab"},
      {"()", "", ""},
      {"\\d", "x\xd9\xa3", "\xd9\xa3"},  // ARABIC-INDIC DIGIT THREE
      {"\\D", "\xd9\xa3x", "x"},
      {"\\w+", cafe + "!", cafe},
      {"\\W", cafe + "!", "!"},
      {"[\\w-]+", "!" + cafe + "-x", cafe + "-x"},
      {"\\s", "a\xc2\xa0", "\xc2\xa0"},  // NO-BREAK SPACE
      {"\\s", "a\x0b", "\x0b"},          // LINE TABULATION
      {"[\\s]", "a\xe3\x80\x80", "\xe3\x80\x80"},
      {"[\\s-]+", "a- -b", "- -"},
      {"\\S+", " \xc2\xa0" "ab\xe2\x80\x83", "ab"},
      {"\\w", "\xe2\x92\xb6", "\xe2\x92\xb6"},  // CIRCLED LATIN CAPITAL LETTER A is alphabetic
      {".", "\n", std::nullopt},
      {".+", "ab\ncd", "ab"},
      {"a$", "a\n", std::nullopt},
      {"^b", "ab", std::nullopt},
      {"b", "\xff" "b", "b"},  // texts are bytes: an invalid sequence is simply not matched
      {std::string("a\0b", 3), std::string("xa\0b", 4), std::string("a\0b", 3)},
      // The dialect counts the group that the engine reads as part of a class.
      {"[[:alpha:](a)[b]", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract(c.pattern, c.text), c.expected) << "pattern " << c.pattern << " over " << c.text;
  }
  Result<CompiledPattern> star = compile_pattern("a*");
  CaptureSlot slot;
  const std::string text = "baaa";
  // Comparing the text alone could not tell an empty match at the start from one further on, so
  // the position is checked here.
  EXPECT_EQ(match_cached_pattern(*star, text, slot)->data(), text.data());
  // A default view has a null pointer and length 0. An empty match in it still counts as a match
  // and must not look like a miss.
  EXPECT_TRUE(match_cached_pattern(*star, std::string_view(), slot).has_value());
}

// The cache holds eight matchers per thread, and a hit does not renew an entry's place. The steps
// below depend on each other, since each one starts from the cache the last one left.
TEST(MatchCachedPattern, EachThreadKeepsTheEightPatternsItAddedLast) {
  std::vector<CompiledPattern> patterns;
  for (int i = 0; i < 9; ++i) patterns.push_back(std::move(compile_pattern("p" + std::to_string(i))).value());
  CaptureSlot slot;
  // Returns how many compiles one search causes: 0 for a hit, 1 for a miss. Whether the pattern
  // matches `p8` does not matter.
  const auto compiles_of = [&](const CompiledPattern& pattern) {
    const uint64_t before = thread_pattern_compile_count();
    match_cached_pattern(pattern, "p8", slot);
    return thread_pattern_compile_count() - before;
  };
  // Fill the cache with the first eight; they hit from then on.
  for (int i = 0; i < 8; ++i) compiles_of(patterns[i]);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(compiles_of(patterns[i]), 0u) << i;
  // The first was searched last, but the ninth still removes it: the order is that of adding.
  EXPECT_EQ(compiles_of(patterns[8]), 1u);
  // Adding the ninth pattern removed the first, so this one is still there. The next line brings
  // the first back, which in turn removes this one.
  EXPECT_EQ(compiles_of(patterns[1]), 0u);
  EXPECT_EQ(compiles_of(patterns[0]), 1u);
  // Nine patterns used in turn compile at every call.
  uint64_t compiles = 0;
  for (int round = 0; round < 2; ++round) {
    // Starts at index 1, the pattern just removed. Each miss then removes the very pattern that is
    // searched next, so 2 rounds of 9 give 18 compiles; starting at index 0 would begin with a hit
    // and give 17.
    for (int i = 0; i < 9; ++i) compiles += compiles_of(patterns[(i + 1) % 9]);
  }
  EXPECT_EQ(compiles, 18u);
  // Two compiled patterns of one text share the thread's matcher.
  Result<CompiledPattern> again = compile_pattern("p3");
  const uint64_t before = thread_pattern_compile_count();
  match_cached_pattern(patterns[3], "x", slot);
  match_cached_pattern(*again, "x", slot);
  EXPECT_LE(thread_pattern_compile_count() - before, 1u);
}

// The pattern object is shared and only read, while each thread compiles its own matcher once for
// its 1000 searches.
TEST(MatchCachedPattern, ThreadsKeepSeparateCachesOverOneSharedPattern) {
  const CompiledPattern pattern = std::move(compile_pattern("(\\d+)")).value();
  CaptureSlot slot;
  ASSERT_EQ(match_cached_pattern(pattern, "a1", slot), "1");
  const uint64_t main_compiles = thread_pattern_compile_count();
  // Each thread writes only the elements at its own index, so no lock is needed, and the main
  // thread reads them after the joins.
  std::vector<uint64_t> compiles(2);
  std::vector<std::string> found(2);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      CaptureSlot own_slot;
      const std::string text = "row " + std::to_string(t + 40);
      for (int i = 0; i < 1000; ++i) found[t] = std::string(*match_cached_pattern(pattern, text, own_slot));
      // The absolute count will do here, as a new thread starts at zero.
      compiles[t] = thread_pattern_compile_count();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(compiles, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(found, (std::vector<std::string>{"40", "41"}));
  // The main thread's count has not moved, so compiles in the other threads are not charged to it.
  EXPECT_EQ(thread_pattern_compile_count(), main_compiles);
}

}  // namespace
}  // namespace tarvik
