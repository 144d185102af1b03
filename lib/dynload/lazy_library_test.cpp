/*
 * Checks LazyLibrary with a soname that cannot be found and with zlib, covering the kept error, a
 * resolved call and the exit on an absent symbol.
 */
#include "lib/dynload/lazy_library.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace korvel::dynload {
namespace {

TEST(LazyLibraryTest, MissingLibraryKeepsItsError) {
  LazyLibrary library("libkorvel-missing.so.0");
  auto first = library.Load();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().What().starts_with("failed to load libkorvel-missing.so.0: ")) << first.error().What();
  // The second call skips the open and builds its message again from the stored text.
  auto again = library.Load();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), first.error().What());
}

TEST(LazyLibraryTest, ResolvesTheLibrarysOwnFunction) {
  LazyLibrary library("libz.so.1");
  ASSERT_TRUE(library.Load());
  auto* version = As<decltype(zlibVersion)>(library.Symbol("zlibVersion"));
  EXPECT_STREQ(version(), ZLIB_VERSION);
}

TEST(LazyLibraryDeathTest, MissingSymbolEndsTheProgram) {
  LazyLibrary library("libz.so.1");
  // The exit happens in a child process, so the test run survives it.
  EXPECT_EXIT(library.Symbol("korvel_no_such_symbol"), testing::ExitedWithCode(127),
              "symbol korvel_no_such_symbol not found in libz.so.1");
}

}  // namespace
}  // namespace korvel::dynload
