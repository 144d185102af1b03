/*
 * Checks reads of ordinary files against files that could hang, flood or mislead a reader: FIFOs,
 * devices, sparse files, folders and links to them. A table test covers content and exact error
 * text, an inotify watch shows whether a refused file was opened at all, and a further test covers
 * the kinds OpenToRead admits on request. The last test puts a link to root's file in a user's
 * folder and reads it under two identities.
 */
#include "lib/fsutil/regular_file.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/fsutil/user_scratch_for_test.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::fsutil {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsUpToTheCapAndRefusesEverythingElseAtOnce) {
  test_paths::TempDir dir("korvel-regular-");
  constexpr std::size_t kCap = 1 << 20;
  dir.Write("small", "{}\n");
  dir.Write("at-cap", std::string(kCap, 'a'));
  dir.Write("over-cap", std::string(kCap + 1, 'a'));
  // Larger than this machine's memory, yet takes no disk.
  ASSERT_EQ(truncate(dir.Write("sparse", "").c_str(), off_t{64} << 30), 0);
  fs::create_symlink("/dev/zero", dir.Path("zero"));
  fs::create_symlink("/dev/null", dir.Path("null"));
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);  // no writer ever comes
  fs::create_directory(dir.Path("folder"));
  fs::create_symlink("folder", dir.Path("folder-link"));
  fs::create_symlink("missing", dir.Path("dangling"));

  struct Case {
    std::string name;
    std::string content;  // when read
    std::string error;    // after "<verb> <path>: ", empty when read
  };
  // zero and null are both links to character devices, yet only null is read, with empty content.
  // The dangling link fails like a missing path because links are followed.
  const Case cases[] = {
      {"small", "{}\n", ""},
      {"at-cap", std::string(kCap, 'a'), ""},
      {"null", "", ""},  // a file emptied by linking it to the null device
      {"over-cap", "", "file is larger than 1 MiB"},
      {"sparse", "", "file is larger than 1 MiB"},
      {"zero", "", "not a regular file"},
      {"fifo", "", "not a regular file"},
      {"folder", "", "is a directory"},
      {"folder-link", "", "is a directory"},
      {"missing", "", "no such file or directory"},
      {"dangling", "", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto read = ReadRegularFile(dir.Path(c.name), kCap);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().What();
      EXPECT_EQ(*read, c.content);
      continue;
    }
    ASSERT_FALSE(read);
    // A missing path fails in the first open, while a refused type or size is reported as a failed
    // read.
    const std::string verb = c.error.starts_with("no such") ? "open " : "read ";
    EXPECT_EQ(read.error().What(), verb + dir.Path(c.name) + ": " + c.error);
    EXPECT_EQ(read.error().Is(ErrorCode::kNotFound), c.error.starts_with("no such"));
  }
}

TEST(ReadRegularFile, CapIsShownInMiBOrBytes) {
  EXPECT_EQ(SizeText(4u << 20), "4 MiB");
  EXPECT_EQ(SizeText(1000), "1000 bytes");
}

// inotify sees every open of a file, whatever kind it is; the O_PATH look at
// its type is none.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    // The watch follows links, so for fifo-link it sits on the FIFO itself.
    ok_ = fd_ && inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN) >= 0;
  }
  bool ok() const { return ok_; }
  // A read that finds no event fails with EAGAIN and gives false. A failed watch would give false
  // as well, so ok must be checked first; a true answer also uses up the events it read.
  bool Opened() const {
    char events[4096];
    return ::read(fd_.get(), events, sizeof events) > 0;
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
};

TEST(OpenToRead, RefusedKindsAreNeverOpened) {
  test_paths::TempDir dir("korvel-regular-");
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", dir.Path("fifo-link"));
  // The FIFO cases run for every user; the device cases join only when the process is root and
  // mknod succeeds.
  std::vector<std::string> refused = {"fifo", "fifo-link"};
  // A device node of our own, so that the watch sees only this test's opens.
  if (::geteuid() == 0 && ::mknod(dir.Path("zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) {
    fs::create_symlink(dir.Path("zero"), dir.Path("zero-link"));
    refused.insert(refused.end(), {"zero", "zero-link"});
  }
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    // Set up before the read, since inotify reports only what happens after the watch is added.
    OpenWatch watch(dir.Path(name));
    ASSERT_TRUE(watch.ok());
    auto read = ReadRegularFile(dir.Path(name), 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().What(), "read " + dir.Path(name) + ": not a regular file");
    EXPECT_FALSE(watch.Opened()) << "the file was opened before its type was known";
  }
}

TEST(OpenToRead, FifosAndFoldersWhenAskedFor) {
  test_paths::TempDir dir("korvel-regular-");
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  // No writer exists, so a blocking read-only open would hang here. O_NONBLOCK makes it return at
  // once, and the flag is still expected on the descriptor checked below.
  auto fifo = OpenToRead(dir.Path("fifo"), InvokerIdentity(), {.fifo = true});
  ASSERT_TRUE(fifo) << fifo.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the open waited for a writer";
  EXPECT_TRUE(S_ISFIFO(fifo->info.st_mode));
  EXPECT_NE(fcntl(fifo->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fifo->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto folder = OpenToRead(dir.path(), InvokerIdentity(), {.directory = true});
  ASSERT_TRUE(folder) << folder.error().What();
  EXPECT_TRUE(S_ISDIR(folder->info.st_mode));
  // Allowing one kind does not let in another: with fifo alone a folder is still refused.
  auto folder_refused = OpenToRead(dir.path(), InvokerIdentity(), {.fifo = true});
  ASSERT_FALSE(folder_refused);
  EXPECT_EQ(folder_refused.error().What(), "read " + dir.path() + ": is a directory");
}

// Under sudo the user's own links must not reach what only root may read.
TEST(ReadRegularFile, ReadsWithTheUsersRights) {
  if (std::string reason = testing::UserScratch::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  testing::UserScratch scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string secret = scratch.root_dir() + "/secret";
  ASSERT_EQ(::symlink(secret.c_str(), (scratch.user_dir() + "/config.json").c_str()), 0);
  {
    UniqueFd fd(::open(secret.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "root's", 6), 6);
  }
  EXPECT_EQ(ReadRegularFile(scratch.user_dir() + "/config.json", 1024, FileIdentity{}).value_or(""), "root's");
  // The refusal comes from the file's 0600 mode and not from a folder on the way: after the chmod
  // to 0644 alone the same read succeeds.
  auto as_user = ReadRegularFile(scratch.user_dir() + "/config.json", 1024, testing::UserScratch::User());
  ASSERT_FALSE(as_user);
  EXPECT_EQ(as_user.error().What(), "open " + scratch.user_dir() + "/config.json: permission denied");

  ::chmod(secret.c_str(), 0644);
  EXPECT_EQ(ReadRegularFile(scratch.user_dir() + "/config.json", 1024, testing::UserScratch::User()).value_or(""),
            "root's")
      << "what the user may read is read";
}

}  // namespace
}  // namespace korvel::fsutil
