#include "lib/fsutil/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::fsutil {
namespace {

using namespace std::chrono_literals;

TEST(ReadRegularFile, ReadsUpToTheCapAndRefusesEverythingElseAtOnce) {
  test_paths::TempDir dir("korvel-regular-");
  constexpr std::size_t kCap = 1 << 20;
  dir.Write("small", "{}\n");
  dir.Write("at-cap", std::string(kCap, 'a'));
  dir.Write("over-cap", std::string(kCap + 1, 'a'));
  // Larger than this machine's memory, yet takes no disk.
  ASSERT_EQ(truncate(dir.Write("sparse", "").c_str(), off_t{64} << 30), 0);
  std::filesystem::create_symlink("/dev/zero", dir.Path("zero"));
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);  // no writer ever comes
  std::filesystem::create_directory(dir.Path("folder"));

  struct Case {
    std::string name;
    std::string content;  // when read
    std::string error;    // after "<verb> <path>: ", empty when read
  };
  const Case cases[] = {
      {"small", "{}\n", ""},
      {"at-cap", std::string(kCap, 'a'), ""},
      {"over-cap", "", "file is larger than 1 MiB"},
      {"sparse", "", "file is larger than 1 MiB"},
      {"zero", "", "not a regular file"},
      {"fifo", "", "not a regular file"},
      {"folder", "", "is a directory"},
      {"missing", "", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto read = ReadRegularFile(dir.Path(c.name), kCap);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().What();
      EXPECT_EQ(*read, c.content);
      continue;
    }
    ASSERT_FALSE(read);
    const std::string verb = c.name == "missing" ? "open " : "read ";
    EXPECT_EQ(read.error().What(), verb + dir.Path(c.name) + ": " + c.error);
    EXPECT_EQ(read.error().Is(ErrorCode::kNotFound), c.name == "missing");
  }
}

TEST(ReadRegularFile, CapIsShownInMiBOrBytes) {
  EXPECT_EQ(SizeText(4u << 20), "4 MiB");
  EXPECT_EQ(SizeText(1000), "1000 bytes");
}

}  // namespace
}  // namespace korvel::fsutil
