/*
 * Exercises atomic replacement, folder creation, whole-file reads and the sudo owner lookup on a
 * real file system. The fixture tests write through WriteFileAtomic or MakeDirs and then look at
 * what is left in a temporary folder, so a stray temporary file shows up as an extra name. The
 * last test needs no folder; it drives SudoInvoker through the process environment and removes its
 * variables at the end.
 */
#include "lib/fsutil/atomic_file.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::fsutil {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  // Sorted, because directory_iterator yields names in no fixed order and the tests compare whole
  // lists.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test_paths::TempDir dir_{"korvel-fsutil-"};
};

TEST_F(AtomicFileTest, ReplacesWithExactModeAndLeavesNoTemporaryFile) {
  std::string path = dir_.Path("config.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old", {.mode = 0644}));
  ::umask(0077);
  // With the umask at 0077 a mode given only to open would come out as 0640 & ~0077 = 0600, so the
  // 0640 expected below needs the mode to be set regardless of the umask.
  ASSERT_TRUE(WriteFileAtomic(path, "new\n", {.mode = 0640, .temp_prefix = "config-", .temp_suffix = ".json.tmp"}));
  EXPECT_EQ(ReadFile(path).value(), "new\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, FailureKeepsOldFileAndRemovesTemporary) {
  std::string path = dir_.Path("target");
  ASSERT_TRUE(WriteFileAtomic(path, "keep"));
  // A folder in the way makes the rename fail after the temporary file was written.
  std::string blocked = dir_.Path("sub");
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0755), 0);
  auto st = WriteFileAtomic(blocked, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("failed to replace file: ", 0), 0u) << st.error().What();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"sub", "target"}));
  EXPECT_EQ(ReadFile(path).value(), "keep");
}

TEST_F(AtomicFileTest, FollowTargetLinkReplacesTheLinkedFile) {
  std::string real = dir_.Path("real");
  std::string link = dir_.Path("link");
  ASSERT_TRUE(WriteFileAtomic(real, "a"));
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "b", {.follow_target_link = true}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real).value(), "b");
  // Without the option the rename lands on the link's own name: link turns into a regular file and
  // real keeps b.
  ASSERT_TRUE(WriteFileAtomic(link, "c"));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real).value(), "b");
}

TEST_F(AtomicFileTest, MakeDirsCreatesParentsAndReadFileReportsMissing) {
  std::string deep = dir_.Path("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep, 0700));
  auto missing = ReadFile(dir_.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
}

TEST(SudoInvokerTest, OnlyForRootWithBothVariables) {
  ::setenv("SUDO_UID", "1234", 1);
  ::setenv("SUDO_GID", "99", 1);
  auto owner = SudoInvoker();
  if (::geteuid() == 0) {
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, 1234u);
    EXPECT_EQ(owner->gid, 99u);
  } else {
    EXPECT_FALSE(owner);
  }
  ::setenv("SUDO_GID", "x", 1);
  // One unusable variable is enough for no owner, even while SUDO_UID still holds 1234.
  EXPECT_FALSE(SudoInvoker());
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  EXPECT_FALSE(SudoInvoker());
}

}  // namespace
}  // namespace korvel::fsutil
