#include "cli/internal/utils/secret_input.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::utils {
namespace {

TEST(SecretInputTest, FromAFileOrStandardInput) {
  const test_paths::TempDir dir("korvel-secret-input-");
  const std::string file = dir.Path("key");
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"one line", "s3cret\n", "s3cret", ""},
      {"no line feed", "s3cret", "s3cret", ""},
      {"windows line end", "s3cret\r\n", "s3cret", ""},
      {"inner blanks stay", " a b \n\n", " a b \n", ""},
      {"empty", "\n", "", "is empty"},
      {"too large", std::string(70 * 1024, 'x'), "", "is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.content;
    auto from_file = ReadSecretInput(file);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    if (c.content.size() < 60000) {
      ASSERT_EQ(write(pipe_fds[1], c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
    }
    close(pipe_fds[1]);
    auto from_input = ReadSecretInput("-", pipe_fds[0]);
    close(pipe_fds[0]);
    if (c.want.empty()) {
      ASSERT_FALSE(from_file) << c.name;
      EXPECT_EQ(from_file.error().What(), c.error) << c.name;
      if (c.content.size() < 60000) {
        EXPECT_FALSE(from_input) << c.name;
      }
    } else {
      ASSERT_TRUE(from_file) << c.name;
      EXPECT_EQ(*from_file, c.want) << c.name;
      ASSERT_TRUE(from_input) << c.name;
      EXPECT_EQ(*from_input, c.want) << c.name;
    }
  }
  auto missing = ReadSecretInput(dir.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "no such file or directory");
}

}  // namespace
}  // namespace korvel::cli::utils
