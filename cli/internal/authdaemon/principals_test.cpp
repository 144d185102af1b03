#include "cli/internal/authdaemon/principals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  void SetUp() override { path_ = dir_ + "/run/auth-daemon/principals"; }

  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Put(const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_) << content;
  }

  test_paths::TempDir temp_{"authd-principals-"};
  std::string dir_ = temp_.path();
  std::string path_;
};

TEST_F(PrincipalsFile, WritesSortedIndentedWithTheUserFirst) {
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
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(std::filesystem::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(PrincipalsFile, BrokenFileIsKeptAndTheWriteFails) {
  for (std::string broken : {"{\"alice\": [\"alice\", ", "[\"alice\"]", "{\"alice\": \"alice\"}", "{\"a\": [1]}"}) {
    Put(broken);
    EXPECT_FALSE(WritePrincipals(path_, "bob", "b1")) << broken;
    EXPECT_EQ(Read(), broken);
    EXPECT_FALSE(GetPrincipals(kCtx, path_, "alice")) << broken;
  }
}

TEST_F(PrincipalsFile, UnreadableFileIsKept) {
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
  EXPECT_EQ(GetPrincipals(kCtx, path_, "alice").error().What(),
            "parse principals file: alice[1]: expected a string, found a number");
}

// Many writers in threads and in other processes: no update is lost.
TEST_F(PrincipalsFile, ConcurrentWritersLoseNothing) {
  constexpr int kProcesses = 3, kThreads = 4, kEach = 10;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) ok = WritePrincipals(path_, "proc" + std::to_string(p), std::to_string(i)) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  {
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
      EXPECT_EQ(list->size(), static_cast<size_t>(kEach + 1)) << prefix << n;
    }
  }
}

TEST_F(PrincipalsFile, RemoveIsQuietWhenMissing) {
  EXPECT_TRUE(RemovePrincipalsFile(path_));
  Put("{}");
  EXPECT_TRUE(RemovePrincipalsFile(path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace korvel::cli::authdaemon
