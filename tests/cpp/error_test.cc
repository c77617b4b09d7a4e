#include "error.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Stop, MessagesCarryTheirPrefixes) {
  struct Case {
    void (*raise)();
    const char* text;
  };
  const Case cases[] = {
      {[] { TARVIK_ASSERT(1 + 1 == 3); }, "assertion failed: 1 + 1 == 3"},
      {[] { stop_unreachable("width 65"); }, "internal error: entered unreachable code: width 65"},
      {[] { stop("valid kind"); }, "valid kind"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "no stop for " << c.text;
    } catch (const InternalError& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace tarvik
