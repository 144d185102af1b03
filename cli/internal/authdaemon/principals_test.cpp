/*
 * Runs the principals file's write, read and remove calls in a temporary folder and checks the
 * exact text, modes and error wording. Put and Read go to the file directly, so a test can plant
 * broken content and see the raw bytes without the code it checks. The locking tests hold locks
 * through descriptors of their own or fork other processes. Forked children leave through _exit,
 * so they do not run the clean-up of the test process they were copied from.
 */
#include "cli/internal/authdaemon/principals.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::authdaemon {
namespace {

const task::Context kCtx = task::Context::Background();

class PrincipalsFile : public ::testing::Test {
 protected:
  // Names a path whose folders do not exist yet, so the first WritePrincipals in a test has to
  // create them.
  void SetUp() override { path_ = dir_ + "/run/auth-daemon/principals"; }

  // A missing file reads as an empty string.
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Put(const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    // Replaces the old content and closes the file within the statement, so the next call sees all
    // of it.
    std::ofstream(path_) << content;
  }

  test_paths::TempDir temp_{"authd-principals-"};
  // Initialised from temp_, which must stay declared first.
  std::string dir_ = temp_.path();
  std::string path_;
};

TEST_F(PrincipalsFile, WritesSortedIndentedWithTheUserFirst) {
  // Written before alice, so the order in the file has to come from sorting and not from
  // insertion.
  ASSERT_TRUE(WritePrincipals(path_, "zoe", "zoe-id"));
  ASSERT_TRUE(WritePrincipals(path_, "alice", "cert-7"));
  ASSERT_TRUE(WritePrincipals(path_, "alice", "cert-7"));  // the same principal twice
  ASSERT_TRUE(WritePrincipals(path_, "alice", "alice"));   // the user name itself
  EXPECT_EQ(Read(),
            "{\n"
            "  \"alice\": [\n"
            "    \"alice\",\n"
            "    \"cert-7\"\n"
            "  ],\n"
            "  \"zoe\": [\n"
            "    \"zoe\",\n"
            "    \"zoe-id\"\n"
            "  ]\n"
            "}\n");
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(std::filesystem::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing but the file and its lock is left in the folder; only root may
  // open the lock.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path()),
                          std::filesystem::directory_iterator()),
            2);
  ASSERT_EQ(::stat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Any user who may read the folder may open it and flock it; the lock is a
// file only root may open, so such a hold stalls nothing, and the user
// cannot open the lock itself.
TEST_F(PrincipalsFile, AUserHoldingTheFolderCannotStallTheWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Creates the folder and the lock file, so the child's failure to open the lock can be told from
  // its absence.
  ASSERT_TRUE(WritePrincipals(path_, "alice", "a1"));
  const std::string folder = std::filesystem::path(path_).parent_path();
  // The child reports through ready once it holds the flock, and keeps it until done reaches end
  // of file.
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  // Each side closes the pipe ends it does not use. If the child kept its copy of done[1], its own
  // read would never see end of file and waitpid would hang.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // The folder is opened before the drop: the test's own folders may be
    // closed to others, the daemon's is not.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The group goes first: once the user ID is no longer root, the process may not change its
    // group. The exit codes 2, 3 and 4 tell which step failed.
    if (dir < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    if (::flock(dir, LOCK_EX) != 0) ::_exit(3);
    // Only EACCES counts as closed to the user; a missing lock file would give ENOENT and the
    // answer n.
    const bool lock_closed = ::openat(dir, "principals.lock", O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES;
    const char answer = lock_closed ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(4);
    char byte;
    (void)::read(done[0], &byte, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char answer = 0;
  // Blocks until the flock is held. A child that died early closes the pipe, so this reads 0 bytes
  // and fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y') << "the other user could open the lock file";
  Status written = WritePrincipals(path_, "bob", "b1", std::chrono::milliseconds(100));
  EXPECT_TRUE(written) << written.error().What();
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(*GetPrincipals(kCtx, path_, "bob"), (std::vector<std::string>{"bob", "b1"}));
}

// The lock is still one: a holder of the lock file delays the write, which
// fails once its wait is over and succeeds after the hold ends.
TEST_F(PrincipalsFile, AHeldLockFileDelaysTheWrite) {
  ASSERT_TRUE(WritePrincipals(path_, "alice", "a1"));
  // A flock belongs to the open file description, so this separate open conflicts with the
  // writer's even inside one process.
  const int held = ::open((path_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Status waited = WritePrincipals(path_, "bob", "b1", std::chrono::milliseconds(20));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().What(), "lock " + path_ + ".lock: timed out waiting for the lock");
  ::close(held);
  // Closing the only descriptor ended the hold.
  EXPECT_TRUE(WritePrincipals(path_, "bob", "b1", std::chrono::milliseconds(20)));
}

TEST_F(PrincipalsFile, BrokenFileIsKeptAndTheWriteFails) {
  // The first text is cut off; the others are valid JSON of the wrong shape: a list at the top, a
  // string in place of a list, a number among the principals.
  for (std::string broken : {"{\"alice\": [\"alice\", ", "[\"alice\"]", "{\"alice\": \"alice\"}", "{\"a\": [1]}"}) {
    Put(broken);
    EXPECT_FALSE(WritePrincipals(path_, "bob", "b1")) << broken;
    EXPECT_EQ(Read(), broken);
    EXPECT_FALSE(GetPrincipals(kCtx, path_, "alice")) << broken;
  }
}

TEST_F(PrincipalsFile, UnreadableFileIsKept) {
  // Reading a folder fails with something other than not found, so the write must not take it for
  // an empty start.
  std::filesystem::create_directories(path_);  // a folder where the file should be
  auto written = WritePrincipals(path_, "bob", "b1");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().What().find("read " + path_), std::string::npos) << written.error().What();
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  auto read = GetPrincipals(kCtx, path_, "bob");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().What().rfind("read principals file: ", 0), 0u) << read.error().What();
}

TEST_F(PrincipalsFile, GetPrincipals) {
  auto missing = GetPrincipals(kCtx, path_, "alice");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(GetPrincipals(kCtx, "", "alice").error().What(), "principals file path is required");

  // Two names that differ only in case are separate users, and a null list reads as an empty one.
  Put(R"({"alice": ["alice", "c1"], "Alice": ["x"], "bob": null})");
  EXPECT_EQ(*GetPrincipals(kCtx, path_, "alice"), (std::vector<std::string>{"alice", "c1"}));
  EXPECT_EQ(*GetPrincipals(kCtx, path_, "Alice"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(GetPrincipals(kCtx, path_, "bob")->empty());
  EXPECT_TRUE(GetPrincipals(kCtx, path_, "carol")->empty());

  Put("{not json");
  auto broken = GetPrincipals(kCtx, path_, "alice");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().What(),
            "parse principals file: line 1, column 2: expected a string key, found a letter");
  Put(R"({"alice": ["ops", 7]})");
  // The index counts from zero, so alice[1] is the 7.
  EXPECT_EQ(GetPrincipals(kCtx, path_, "alice").error().What(),
            "parse principals file: alice[1]: expected a string, found a number");
}

// Many writers in threads and in other processes: no update is lost.
TEST_F(PrincipalsFile, ConcurrentWritersLoseNothing) {
  constexpr int kProcesses = 3, kThreads = 4, kEach = 10;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children are forked before any thread starts: a fork copies only the calling thread, and
    // a mutex another thread held would stay locked in the child. Each process has its own copy of
    // the in-process mutex, so only the flock keeps them apart.
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      // The write stands left of && so that it still runs after an earlier one failed.
      for (int i = 0; i < kEach; ++i) ok = WritePrincipals(path_, "proc" + std::to_string(p), std::to_string(i)) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  {
    // The threads are joined at the end of this block, before anything is read back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i)
          EXPECT_TRUE(WritePrincipals(path_, "user" + std::to_string(t), std::to_string(i)));
      });
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const std::string prefix : {"proc", "user"}) {
    for (int n = 0; n < (prefix == "proc" ? kProcesses : kThreads); ++n) {
      auto list = GetPrincipals(kCtx, path_, prefix + std::to_string(n));
      ASSERT_TRUE(list);
      // Ten numbers and the user name itself make 11; a lost update would leave fewer.
      EXPECT_EQ(list->size(), static_cast<size_t>(kEach + 1)) << prefix << n;
    }
  }
}

TEST_F(PrincipalsFile, RemoveIsQuietWhenMissing) {
  // Not even the folder exists yet, which unlink also reports as ENOENT.
  EXPECT_TRUE(RemovePrincipalsFile(path_));
  Put("{}");
  EXPECT_TRUE(RemovePrincipalsFile(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace korvel::cli::authdaemon
