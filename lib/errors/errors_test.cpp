/*
 * Checks how wrapped errors read and keep their code, how Result carries either outcome, and how
 * errno texts are spelled.
 */
#include "lib/errors/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ErrorTest, WrapChainsContextBeforeCause) {
  // The code is set only on the innermost error and does not match its text, so the later Is check
  // can pass only by walking the chain.
  Error base = MakeError("file exists", ErrorCode::kNotFound);
  Error wrapped = Wrapf(Wrap(base, "failed to add IP address"), "failed to configure {}", "korvel");
  EXPECT_EQ(wrapped.What(), "failed to configure korvel: failed to add IP address: file exists");
  EXPECT_EQ(wrapped.Message(), "failed to configure korvel");
  EXPECT_TRUE(wrapped.Is(ErrorCode::kNotFound));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->What(), "failed to add IP address: file exists");
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.What());
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    // Failf's unexpected<Error> converts to Result<int>, as a plain int does.
    if (n % 2 != 0) return Failf("odd number {}", n);
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().What(), "odd number 3");
}

TEST(ErrorTest, ErrnoWordsAreLowerCase) {
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {EEXIST, "file exists"},
      {ENOENT, "no such file or directory"},
      {EPERM, "operation not permitted"},
      {ENODEV, "no such device"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.errnum), c.text) << c.errnum;
  // ErrnoError maps the number to a code as well as a text.
  EXPECT_TRUE(ErrnoError(ENOENT).Is(ErrorCode::kNotFound));
}

}  // namespace
}  // namespace korvel
