// `korvel logs` as a user runs it, on the default client log file of a
// temporary home.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// korvel with args, its output in files of home (or out_fd), as a user runs it.
proc::Child StartLogs(const TempHome& home, const std::vector<std::string>& args, int out_fd, int err_fd) {
  proc::Command command{.program = KorvelPath(),
                        .args = args,
                        .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KORVEL_DISABLE_UPDATE_CHECK=1"}};
  auto child = proc::Spawn(command, {.out = out_fd, .err = err_fd});
  EXPECT_TRUE(child) << child.error().What();
  return child ? std::move(*child) : proc::Child();
}

// Until the program's main thread sleeps in poll(2) (or 10 s passed).
void AwaitPoll(const proc::Child& child) {
  const std::string syscall = "/proc/" + std::to_string(child.pid()) + "/syscall";
  for (int i = 0; i < 2000 && !Slurp(syscall).starts_with("7 "); ++i) std::this_thread::sleep_for(5ms);
}

// Exit status, or -1 when it did not end (it is killed then).
int Finish(proc::Child& child) {
  auto ended = child.Wait(20s);
  if (!ended || !*ended) {
    (void)child.Signal(SIGKILL);
    (void)child.Wait(-1ms);
    return -1;
  }
  return (*ended)->signal != 0 ? 128 + (*ended)->signal : (*ended)->code;
}

TEST(LogsCliTest, EveryFormEndsOnASignalWhileAFifoStaysOpen) {
  struct Case {
    std::vector<std::string> args;
    int signal;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"logs"}, SIGINT, 130, "written\n", "Error: failed to read log file: received signal INT\n"},
      {{"logs", "-n", "3"}, SIGTERM, 130, "", "Error: failed to read last lines: received signal TERM\n"},
      {{"logs", "-f"}, SIGTERM, 0, "written\n\n\nStopping log watch...\n", ""},
      {{"logs", "-f", "-n", "3"}, SIGINT, 0, "\n\nStopping log watch...\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempHome home;
    fs::create_directories(LogPath(home).parent_path());
    ASSERT_EQ(mkfifo(LogPath(home).c_str(), 0600), 0);
    // A writer that stays: the FIFO never ends.
    fsutil::UniqueFd writer(::open(LogPath(home).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_EQ(::write(writer.get(), "written\n", 8), 8);
    const fs::path out = fs::path(home.path()) / "out.txt";
    const fs::path err = fs::path(home.path()) / "err.txt";
    fsutil::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    fsutil::UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    proc::Child child = StartLogs(home, c.args, out_fd.get(), err_fd.get());
    AwaitPoll(child);
    ASSERT_TRUE(child.Signal(c.signal));
    EXPECT_EQ(Finish(child), c.status);
    EXPECT_EQ(Slurp(out), c.out);
    // Reported by the command, then by the framework, as every error of logs.
    EXPECT_EQ(Slurp(err), c.err + c.err);
  }
}

TEST(LogsCliTest, AHugeLogStopsPrintingOnInterrupt) {
  TempHome home;
  fs::create_directories(LogPath(home).parent_path());
  constexpr off_t kSize = off_t{400} << 20;
  std::ofstream{LogPath(home)};
  ASSERT_EQ(::truncate(LogPath(home).c_str(), kSize), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fsutil::UniqueFd read_end(fds[0]);
  fsutil::UniqueFd write_end(fds[1]);
  const fs::path err = fs::path(home.path()) / "err.txt";
  fsutil::UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  proc::Child child = StartLogs(home, {"logs"}, write_end.get(), err_fd.get());
  write_end.Reset();

  // A reader slower than the file: the program is still printing when the
  // signal comes, and what it prints after is drained until it ends.
  std::vector<char> buffer(1 << 16);
  off_t shown = 0;
  while (shown < (off_t{1} << 20)) {
    const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    ASSERT_GT(n, 0);
    shown += n;
  }
  ASSERT_TRUE(child.Signal(SIGINT));
  for (ssize_t n; (n = ::read(read_end.get(), buffer.data(), buffer.size())) > 0;) shown += n;
  EXPECT_EQ(Finish(child), 130);
  EXPECT_LT(shown, kSize / 4) << "printing went on after the interrupt";
  EXPECT_EQ(Slurp(err), "Error: failed to read log file: received signal INT\n"
                        "Error: failed to read log file: received signal INT\n");
}

TEST(LogsCliTest, ALineOfAnyLengthIsShown) {
  TempHome home;
  fs::create_directories(LogPath(home).parent_path());
  std::ofstream(LogPath(home)) << "first\n" << std::string(100 << 10, 'x') << "\nlast\n";
  const std::string cut = std::string(64 << 10, 'x') + " [... 36864 bytes cut]\n";
  auto r = RunCommand({"logs", "-n", "2"}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, cut + "last\n");

  const fs::path out = fs::path(home.path()) / "out.txt";
  fsutil::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  proc::Child child = StartLogs(home, {"logs", "-f", "-n", "2"}, out_fd.get(), out_fd.get());
  ASSERT_TRUE(WaitForText(out, "last\n")) << Slurp(out).substr(0, 200);
  ASSERT_TRUE(child.Signal(SIGINT));
  EXPECT_EQ(Finish(child), 0);
  EXPECT_EQ(Slurp(out), cut + "last\n\n\nStopping log watch...\n");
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

// `logs -f` follows the file by name, as tail -F does: after a rotation
// (the old file renamed, a new one made, the old one written a last time)
// and after a new file takes the name, it reads the new file from its
// start, once the old one is read out; a truncated file is read again from
// its start. Each case goes on following what is appended after.
TEST(LogsCliTest, FollowGoesOnAfterARotationAReplacementOrATruncation) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> change;
    std::string shown;  // after "before\n", by the change
  };
  const Case cases[] = {
      {"rotated",
       [](const fs::path& log) {
         fs::rename(log, log.string() + ".1");
         std::ofstream(log.string() + ".1", std::ios::app) << "last of the old\n";
         std::ofstream(log) << "first of the new\n";
       },
       "last of the old\nfirst of the new\n"},
      {"replaced",
       [](const fs::path& log) {
         const fs::path next = log.string() + ".next";
         std::ofstream(next) << "first of the new\n";
         fs::rename(next, log);
       },
       "first of the new\n"},
      {"truncated",
       [](const fs::path& log) { std::ofstream(log, std::ios::trunc) << "anew\n"; },
       "anew\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path log = LogPath(home);
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "before, a line longer than the one after a truncation\n";
    const fs::path out = fs::path(home.path()) / "out.txt";
    fsutil::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out_fd);
    proc::Child child = StartLogs(home, {"logs", "-f"}, out_fd.get(), out_fd.get());
    const std::string before = "before, a line longer than the one after a truncation\n";
    ASSERT_TRUE(WaitForText(out, before)) << Slurp(out);
    c.change(log);
    ASSERT_TRUE(WaitForText(out, before + c.shown)) << Slurp(out);
    std::ofstream(log, std::ios::app) << "appended\n";
    ASSERT_TRUE(WaitForText(out, before + c.shown + "appended\n")) << Slurp(out);
    ASSERT_TRUE(child.Signal(SIGINT));
    EXPECT_EQ(Finish(child), 0);
    EXPECT_EQ(Slurp(out), before + c.shown + "appended\n\n\nStopping log watch...\n");
  }
}

}  // namespace
}  // namespace korvel::cli::cmd::testing
