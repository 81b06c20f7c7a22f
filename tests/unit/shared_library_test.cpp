/*
 * Checks that symbols looked up in the C library land in typed function pointers, and that a
 * failed lookup leaves its pointer null and is reported later through the binder's status.
 */
#include "updates/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::updates {
namespace {

TEST(SymbolBinder, BindsATableAndReportsTheFirstMissingSymbol) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error();

  decltype(&std::strlen) length = nullptr;
  decltype(&std::strlen) absent = nullptr;
  decltype(&std::strlen) also_absent = nullptr;
  SymbolBinder binder(*libc);
  binder.bind(length, "strlen");
  EXPECT_TRUE(binder.status().has_value());

  // Two misses in a row: the status must still name the first, so later failures do not overwrite
  // it.
  binder.bind(absent, "corvane_no_such_symbol");
  binder.bind(also_absent, "corvane_no_such_symbol_either");
  const Status status = binder.status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "libc.so.6 has no corvane_no_such_symbol");

  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(also_absent, nullptr);
}

}  // namespace
}  // namespace corvane::updates
