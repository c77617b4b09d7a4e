/*
 * Pins the texts and variants of the engine's errors and the way they travel through results. Most
 * tests are tables that pair an error, or a function that raises one, with its exact text, and one
 * loop walks the rows. KernelError values also turn into EngineError implicitly, in rows of the
 * display table and on the return path of describe_half. The last test shows that a result refuses
 * to hand out the side it does not hold.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarvik {
namespace {

TEST(Stop, MessagesCarryTheirPrefixes) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing, so each
    // row can carry the code that raises its stop.
    void (*raise)();
    const char* text;
  };
  const Case cases[] = {
      {[] { TARVIK_ASSERT(1 + 1 == 3); }, "assertion failed: 1 + 1 == 3"},
      {[] { stop_unreachable("width 65"); }, "internal error: entered unreachable code: width 65"},
      {[] { stop("valid kind"); }, "valid kind"},
      {[] { stop_assert_eq(4, 6); }, "assertion failed: `(left == right)`\n  left: `4`,\n right: `6`"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      // Reached when raise returns normally. Without it a stop that failed to throw would pass
      // unnoticed, since the text is compared in the handler alone.
      ADD_FAILURE() << "no stop for " << c.text;
    } catch (const InternalError& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}


TEST(EngineError, DisplaysItsText) {
  struct Case {
    EngineError error;
    const char* text;
  };
  const Case cases[] = {
      {EngineError::type(), "type mismatch"},
      {EngineError::column("x"), "column 'x' not found"},
      {EngineError::shape(), "shape mismatch"},
      {EngineError::cancelled(), "query cancelled"},
      {EngineError::io(IoError(IoErrorKind::Other, "failed to write whole buffer")),
       "io error: failed to write whole buffer"},
      {EngineError::io(IoError::from_os_error(ENOENT)),
       "io error: No such file or directory (os error 2)"},
      {EngineError::csv("unterminated quoted field", 7),
       "csv parse error at line 7: unterminated quoted field"},
      {EngineError::format("bad magic"), "format error: bad magic"},
      {EngineError::memory(), "memory budget exhausted"},
      {EngineError::message("anything at all"), "anything at all"},
      {EngineError::message(""), ""},
      // The texts carried are inserted as they are, braces included.
      {EngineError::column("{}"), "column '{}' not found"},
      {EngineError::csv("{} left", 18446744073709551615u),
       "csv parse error at line 18446744073709551615: {} left"},
      // A kernel's column text is a free message, not a missing column.
      {KernelError::column("t"), "t"},
      {KernelError::type(), "type mismatch"},
      {KernelError::shape(), "shape mismatch"},
      {KernelError::cancelled(), "query cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The sink starts with text of its own, so the check below also proves that formatting appends
    // and does not overwrite.
    std::string sink = "> ";
    format_engine_error(c.error, sink);
    EXPECT_EQ(sink, std::string("> ") + c.text);
  }
  // The text alone cannot tell the variants apart, so they are checked here: a kernel's Column
  // arrives as Message, while Shape stays Shape.
  EXPECT_EQ(EngineError(KernelError::column("t")).variant(), EngineError::Variant::Message);
  EXPECT_EQ(EngineError(KernelError::shape()).variant(), EngineError::Variant::Shape);
}

TEST(EngineError, CloneOfAnOsErrorKeepsKindAndText) {
  const EngineError source = EngineError::io(IoError::from_os_error(EACCES));
  const EngineError copy = clone_engine_error(source);
  ASSERT_EQ(copy.variant(), EngineError::Variant::Io);
  EXPECT_EQ(copy.io_error()->kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(copy.to_string(), source.to_string());
  EXPECT_EQ(copy.to_string(), "io error: Permission denied (os error 13)");
  // The clone differs from its source in one respect: the numeric OS code stays behind, although
  // the copied text still ends in "(os error 13)".
  EXPECT_EQ(source.io_error()->os_code(), EACCES);
  EXPECT_FALSE(copy.io_error()->os_code().has_value());

  const EngineError csv = clone_engine_error(EngineError::csv("bad", 3));
  EXPECT_EQ(csv.variant(), EngineError::Variant::Csv);
  EXPECT_EQ(csv.csv_line(), 3u);
  EXPECT_EQ(csv.text(), "bad");
}

// The row of control characters gives its length, 10, because the text holds a zero byte and a
// plain C string would end there. Expected strings are escaped twice, once for C++ and once for
// the debug form.
TEST(KernelError, DebugForm) {
  struct Case {
    KernelError error;
    const char* debug;
  };
  const Case cases[] = {
      {KernelError::type(), "Type"},
      {KernelError::shape(), "Shape"},
      {KernelError::cancelled(), "Cancelled"},
      {KernelError::column("a"), "Column(\"a\")"},
      {KernelError::column(""), "Column(\"\")"},
      {KernelError::column("say \"hi\"\\ 'x'"), "Column(\"say \\\"hi\\\"\\\\ 'x'\")"},
      {KernelError::column(std::string("t\tr\rn\nz\0e\x1b", 10)),
       "Column(\"t\\tr\\rn\\nz\\0e\\u{1b}\")"},
      // Printable non-ASCII stays; a combining mark, a non-breaking space and a byte that is
      // not UTF-8 are escaped.
      {KernelError::column("\xc3\xa9\xe2\x82\xac"), "Column(\"\xc3\xa9\xe2\x82\xac\")"},
      {KernelError::column("e\xcc\x81\xc2\xa0"), "Column(\"e\\u{301}\\u{a0}\")"},
      {KernelError::column("\xff!"), "Column(\"\\x{ff}!\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel_error_debug(c.error), c.debug);
}

// Testing for a nonzero remainder also catches negative odd numbers: -3 % 2 is -1 in C++, not 1.
KernelResult<int> halve(int value) {
  if (value % 2 != 0) return KernelError::shape();
  return value / 2;
}

Result<std::string> describe_half(int value) {
  Result<int> half = halve(value);  // a kernel's failure converts on the way up
  // The error is moved out of half into the Result of another value type: 7 comes back as Shape,
  // while 8 goes on to give "4".
  if (!half) return std::move(half).error();
  return std::to_string(*half);
}

TEST(Result, CarriesValueOrError) {
  const Result<std::string> good = describe_half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "4");

  const Result<std::string> bad = describe_half(7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), EngineError::Variant::Shape);
  // Asking for the absent side raises InternalError in both directions. The casts to void just
  // discard the value.
  EXPECT_THROW((void)bad.value(), InternalError);
  EXPECT_THROW((void)good.error(), InternalError);

  // A default-constructed Result<void> means success, while a failed one can be made from a
  // kernel's result, converting the error as it goes.
  const Result<void> done;
  EXPECT_TRUE(done.ok());
  const Result<void> failed = KernelResult<void>(KernelError::column("c"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "c");
}

}  // namespace
}  // namespace tarvik
