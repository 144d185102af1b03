// `korvel logs` as a user runs it, on the default client log file of a
// temporary home.
#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/proc/proc.h"

namespace korvel::cli::cmd::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path LogPath(const TempHome& home) { return fs::path(home.path()) / ".config/korvel/logs/client.log"; }

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Up to 30 s: a sanitized build of the program takes seconds to start on a loaded machine.
bool WaitForText(const fs::path& path, const std::string& what) {
  for (int i = 0; i < 3000; ++i) {
    if (Slurp(path).find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LogsCliTest, MissingFileAndLastLines) {
  TempHome home;
  auto r = RunCommand({"logs"}, home);
  const std::string missing = "Error: log file does not exist: " + LogPath(home).string() + "\n";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, missing + missing);

  std::ofstream(LogPath(home)) << "one\ntwo\nthree\n";
  r = RunCommand({"logs", "-n", "2"}, home);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "two\nthree\n");
}

TEST(LogsCliTest, FollowEndsCleanlyOnInterrupt) {
  TempHome home;
  fs::create_directories(LogPath(home).parent_path());
  std::ofstream(LogPath(home)) << "before\n";
  const fs::path out = fs::path(home.path()) / "out.txt";
  fsutil::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out_fd);
  proc::Command command{.program = KorvelPath(),
                        .args = {"logs", "-f"},
                        .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KORVEL_DISABLE_UPDATE_CHECK=1"}};
  auto child = proc::Spawn(command, {.out = out_fd.get(), .err = out_fd.get()});
  ASSERT_TRUE(child) << child.error().What();
  ASSERT_TRUE(WaitForText(out, "before\n")) << Slurp(out);
  std::ofstream(LogPath(home), std::ios::app) << "after\n";
  ASSERT_TRUE(WaitForText(out, "after\n")) << Slurp(out);
  ASSERT_TRUE(child->Signal(SIGINT));
  auto ended = child->Wait(10s);
  ASSERT_TRUE(ended && *ended) << "still following";
  EXPECT_EQ((*ended)->code, 0);
  EXPECT_EQ(Slurp(out), "before\nafter\n\n\nStopping log watch...\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
