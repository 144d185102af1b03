#include <openssl/bio.h>

#include <sdbus-c++/sdbus-c++.h>

#include <gtest/gtest.h>

#include "lib/fsutil/atomic_file.h"

namespace korvel::dynload {
namespace {

bool Mapped(std::string_view soname) {
  auto maps = fsutil::ReadFile("/proc/self/maps");
  return maps && maps->find(soname) != std::string::npos;
}

// The first call goes through the binder, which must hand on every argument
// register, the stack arguments and a variadic call's vector count.
TEST(TrampolinesTest, FirstCallOpensTheLibraryAndPassesEveryArgument) {
  ASSERT_FALSE(Mapped("libcrypto.so.3")) << "opened before its first call";
  char text[64];
  int length = BIO_snprintf(text, sizeof text, "%d %d %d %d %d %.1f %s %.2f", 1, 2, 3, 4, 5, 1.5, "x", 0.75);
  EXPECT_STREQ(text, "1 2 3 4 5 1.5 x 0.75");
  EXPECT_EQ(length, 20);
  EXPECT_TRUE(Mapped("libcrypto.so.3"));
  // The filled slot jumps straight there.
  BIO_snprintf(text, sizeof text, "%s-%d", "again", 2);
  EXPECT_STREQ(text, "again-2");
}

// An exception the library throws passes through the stub to its caller.
TEST(TrampolinesTest, ExceptionsOfTheLibraryReachTheCaller) {
  ASSERT_FALSE(Mapped("libsdbus-c++.so.1")) << "opened before its first call";
  // An empty variant holds no int: the library's reader throws.
  EXPECT_THROW(sdbus::Variant().get<int32_t>(), sdbus::Error);
}

}  // namespace
}  // namespace korvel::dynload
