/*
 * Starts real programs (sh, cat, sleep, env) and judges LookPath, Run and Spawn by what those
 * programs print, how they end and what /proc shows of them. Most tests build a Command, some
 * through a small shell helper, hand it to Run and compare the status, the exit and the captured
 * text, down to the exact error wording. The two Spawn tests hold the Child themselves, so they
 * can inspect it while it runs and then reap it with Wait. Sleeps of thirty seconds stand for
 * children that would not end soon by themselves.
 */
#include "lib/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::proc {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

// The shell itself is found through the default search_path; the PATH set here is for commands
// inside the script, since the child inherits nothing from us.
Command Sh(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}, .env = {"PATH=/usr/bin:/bin"}};
}

using korvel::test_paths::TempDir;

TEST(LookPathTest, SearchesOnlyTheGivenPathAndSkipsWhatCannotRun) {
  TempDir a, b;
  // Folder a is searched first, so its mode 0644 copy must be passed over for the one in b.
  a.Write("tool", "#!/bin/sh\n", std::filesystem::perms(0644));  // not executable
  std::string good = b.Write("tool", "#!/bin/sh\n", std::filesystem::perms(0755));
  std::filesystem::create_directory(a.path() + "/dir");
  // The folder gets execute bits, so only the demand for a regular file can reject it.
  chmod((a.path() + "/dir").c_str(), 0755);

  // An empty entry would mean the current folder to a shell; here it means nothing.
  auto found = LookPath("tool", "::" + a.path() + ":" + b.path());
  ASSERT_TRUE(found) << found.error().What();
  EXPECT_EQ(*found, good);
  EXPECT_FALSE(LookPath("dir", a.path()));

  auto missing = LookPath("tool", a.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "executable file \"tool\" not found in \"" + a.path() + "\"");
  // A name holding a slash skips the search, so even an empty search path does no harm.
  EXPECT_EQ(*LookPath("/bin/true", ""), "/bin/true");
}

TEST(RunTest, PassesArgumentsLiterallyAndOnlyTheGivenEnvironment) {
  // The env child below would print this variable if our environment reached it.
  setenv("PROC_TEST_LEAK", "1", 1);
  auto r = proc::Run(task::Context::Background(),
               Command{.program = "printf", .args = {"%s|%s\\n", "$(id); *", "a b"}, .env = {}});
  ASSERT_TRUE(r.status) << r.status.error().What();
  // A shell would have run id and expanded the star. Here printf gets three separate arguments and
  // turns the backslash and n into a newline itself.
  EXPECT_EQ(r.out, "$(id); *|a b\n");

  auto env = proc::Run(task::Context::Background(), Command{.program = "env", .env = {"ONLY=this"}});
  ASSERT_TRUE(env.status);
  EXPECT_EQ(env.out, "ONLY=this\n");
  unsetenv("PROC_TEST_LEAK");
}

TEST(RunTest, StandardInputIsEmptyUnlessGiven) {
  // With no input cat must see end of file at once; waiting for input instead would run into the
  // time-out and fail the status.
  auto empty = proc::Run(task::Context::Background(), Command{.program = "cat"}, {.timeout = milliseconds(5000)});
  ASSERT_TRUE(empty.status) << empty.status.error().What();
  EXPECT_EQ(empty.out, "");

  // Larger than any pipe buffer in both directions, so a runner that writes
  // before it reads would dead-lock here.
  std::string big(3 << 20, 'x');
  auto echoed = proc::Run(task::Context::Background(), Command{.program = "cat"}, {.input = big});
  ASSERT_TRUE(echoed.status) << echoed.status.error().What();
  EXPECT_EQ(echoed.out.size(), big.size());
}

TEST(RunTest, SeparateAndCombinedOutput) {
  auto separate = proc::Run(task::Context::Background(), Sh("echo out; echo err >&2; exit 3"));
  // A failing exit code still leaves out, err and exit filled in.
  ASSERT_FALSE(separate.status);
  EXPECT_EQ(separate.status.error().What(), "exit status 3");
  EXPECT_EQ(separate.out, "out\n");
  EXPECT_EQ(separate.err, "err\n");
  ASSERT_TRUE(separate.exit);
  EXPECT_EQ(separate.exit->code, 3);

  auto combined = proc::Run(task::Context::Background(), Sh("echo one; echo two >&2; echo three"), {.combine_output = true});
  ASSERT_TRUE(combined.status);
  // Both descriptors lead to the same pipe, so the text keeps the order of the writes.
  EXPECT_EQ(combined.out, "one\ntwo\nthree\n");
  EXPECT_EQ(combined.err, "");
}

TEST(RunTest, MissingProgramFailsToStart) {
  auto r = proc::Run(task::Context::Background(), Command{.program = "no-such-program", .search_path = "/nonexistent"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().What(),
            "failed to start no-such-program: executable file \"no-such-program\" not found in \"/nonexistent\"");
  EXPECT_FALSE(r.exit);
}

TEST(RunTest, TimeOutKillsTheChildAndItsGroup) {
  TempDir dir;
  std::string pidfile = dir.path() + "/grandchild";
  // The shell records the background sleep's process id and then waits, so both processes are
  // alive when the time-out strikes.
  Command cmd = Sh("sleep 30 & echo $! > " + pidfile + "; wait");
  // Without a group of its own only the shell would be killed and the sleep would live on.
  cmd.session = Session::kNewProcessGroup;
  auto start = std::chrono::steady_clock::now();
  auto r = proc::Run(task::Context::Background(), cmd, {.timeout = milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().What(), "timed out after 300ms");
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->signal, SIGKILL);
  EXPECT_EQ(r.exit->Text(), "signal: killed");

  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  // A missing or empty file leaves 0, which kill would take as our own process group.
  ASSERT_GT(grandchild, 0);
  // The group's SIGKILL reached the background sleep too (a zombie until init reaps it).
  for (int i = 0; i < 100 && kill(grandchild, 0) == 0; ++i) {
    // Signal 0 also succeeds for a zombie, so the state has to be read: it is the third field of
    // stat, after the process id and the name. An empty state means the process is gone. The loop
    // allows about two seconds (100 times 20 ms).
    std::string state;
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string skip;
    stat >> skip >> skip >> state;
    if (state == "Z" || state.empty()) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::string state;
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string skip;
  stat >> skip >> skip >> state;
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST(RunTest, CancelledContextKillsTheChild) {
  auto ctx = task::Context::Background().WithCancel();
  // The thread uses ctx by reference; it is declared after ctx, so it is joined before ctx is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = proc::Run(ctx, Command{.program = "sleep", .args = {"30"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r.status);
  // The context's error must win over the "signal: killed" that the child's end alone would give.
  EXPECT_TRUE(r.status.error().Is(ErrorCode::kCancelled));
}

// Reads a hexadecimal mask line ("SigBlk:\t0000000000000000") of a process.
std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key must stand at the start of the line. The two extra characters are the colon and the
    // tab: for "SigBlk" the mask starts at index 8.
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  }
  return "";
}

TEST(SpawnTest, ChildGetsCleanSignalsOnlyStandardDescriptorsAndItsOwnSession) {
  // Our state that must not leak: a blocked and an ignored signal, and a
  // descriptor opened without close-on-exec.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked mask and an ignored signal both survive exec, so Spawn has to reset them for the
  // child.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {}, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_action);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);

  auto child = Spawn(Command{.program = "sleep", .args = {"30"}, .session = Session::kNewSession});
  // Our own state is put back before the first check on the child that can leave the test; the
  // running child is not affected.
  close(leaked);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR2, &old_action, nullptr);
  ASSERT_TRUE(child) << child.error().What();

  // posix_spawn returns once the program runs, so /proc shows the child's own state.
  // Only the classic signals: glibc's two internal real-time ones are beyond
  // what sigaction may touch and are whatever our own parent gave us.
  auto classic = [](const std::string& hex) { return std::stoull(hex, nullptr, 16) & 0x7fffffffULL; };
  // Bit n-1 stands for signal n, so the mask in classic keeps signals 1 to 31.
  EXPECT_EQ(classic(StatusLine(child->pid(), "SigBlk")), 0u);
  EXPECT_EQ(classic(StatusLine(child->pid(), "SigIgn")), 0u);
  const auto descriptors = [&] {
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
      fds.push_back(entry.path().filename());
    }
    // The folder gives its entries in no fixed order, while ElementsAre compares position by
    // position.
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  // Right after exec the child's dynamic loader has files of its own open for
  // a moment; a leaked descriptor stays.
  std::vector<std::string> fds = descriptors();
  // Gives the loader up to five seconds (250 times 20 ms); after that the check below fails and
  // lists what is still open.
  for (int i = 0; i < 250 && fds.size() > 3; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    fds = descriptors();
  }
  EXPECT_THAT(fds, testing::ElementsAre("0", "1", "2"));
  // A session leader's session id equals its own process id.
  EXPECT_EQ(getsid(child->pid()), child->pid());

  auto running = child->Wait(milliseconds(0));
  ASSERT_TRUE(running);
  // Still running is not an error: the Result succeeds and holds an empty optional.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto ended = child->Wait(milliseconds(5000));
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGTERM);
  EXPECT_FALSE(child->Signal(SIGTERM)) << "a reaped child must not be signalled";
}

TEST(SpawnTest, ControllingTerminalBecomesTheChildsTerminal) {
  // O_NOCTTY keeps this terminal from becoming the test's own, and O_CLOEXEC keeps the master out
  // of the child.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after grantpt and unlockpt.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char slave[128];
  ASSERT_EQ(ptsname_r(master, slave, sizeof slave), 0);

  // "tty" names the terminal on standard input; /dev/tty opens only for a
  // process with a controlling terminal.
  auto child = Spawn(Command{.program = "sh",
                             .args = {"-c", "tty; exec 3</dev/tty && echo ctty"},
                             .env = {"PATH=/usr/bin:/bin"},
                             .session = Session::kNewSession,
                             .controlling_terminal = slave});
  ASSERT_TRUE(child) << child.error().What();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));  // EIO once it ends
  close(master);
  auto ended = child->Wait(milliseconds(5000));
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_TRUE((*ended)->Success());
  // The terminal turns each newline into a carriage return and newline. The second line appears
  // only if /dev/tty could be opened.
  EXPECT_EQ(out, std::string(slave) + "\r\nctty\r\n");

  // The session is left at kInherit here, and a controlling terminal needs a new session.
  auto refused = Spawn(Command{.program = "true", .controlling_terminal = slave});
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace korvel::proc
