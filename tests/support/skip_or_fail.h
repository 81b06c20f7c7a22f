#pragma once
// A test that cannot run on this machine (a missing tool, not root): by hand it is skipped
// with the reason; under CI, which has everything installed and runs as root, it fails, so a
// check that never ran cannot pass as green.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace corvane::test {

// CI sets CI=true; any value but empty, "0" or "false" counts.
inline bool skips_fail() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace corvane::test

// Use at the top of a test body or SetUp(); returns from it when the test cannot run.
#define CORVANE_SKIP_UNLESS(condition, reason)                                  \
  do {                                                                          \
    if (!(condition)) {                                                         \
      if (::corvane::test::skips_fail())                                        \
        GTEST_FAIL() << (reason) << " (under CI a test that cannot run fails)"; \
      GTEST_SKIP() << (reason);                                                 \
    }                                                                           \
  } while (false)
