// korvel ssh on a real terminal: tmux runs it, types into it and resizes it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cmd/ssh/e2e_scene.h"
#include "tests/fixtures/procinfo/thread_waits.h"
#include "tests/fixtures/tmux/tmux_session.h"
#include "tests/fixtures/paths/paths.h"

namespace korvel::cli::cmd::ssh::testing {
namespace {

using korvel::testing::TmuxSession;
using ::testing::IsEmpty;

std::string KorvelCommand(Scene& scene, const std::string& args) {
  return "cd " + scene.work() + " && " + scene.EnvPrefix() + " " + korvel::test_paths::BinaryDir() + "/korvel " + args;
}

// tmux runs the commands of one line in turn, so a resize can follow the
// (empty) keys of the fixture's send-keys.
void Resize(TmuxSession& tmux, int columns, int rows) {
  tmux.Keys("'' \\; resize-window -t t -x " + std::to_string(columns) + " -y " + std::to_string(rows));
}

void Type(TmuxSession& tmux, const std::string& line) {
  tmux.Keys("-l " + korvel::testing::ShellQuote(line));
  tmux.Keys("Enter");
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The korvel that the session's shell runs now, or 0.
int KorvelOf(TmuxSession& tmux) {
  const std::string shell = std::to_string(tmux.ShellPid());
  std::istringstream children(ReadFirstLine("/proc/" + shell + "/task/" + shell + "/children"));
  for (int pid; children >> pid;) {
    if (ReadFirstLine("/proc/" + std::to_string(pid) + "/comm") == "korvel") return pid;
  }
  return 0;
}

// The processor time a process has used so far, in clock ticks.
long CpuTicks(int pid) {
  const std::string stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name: utime and stime are the 12th and 13th.
  std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::atol(field.c_str());
  }
  return ticks;
}

// Waits for the command's exit line. The wait lasts while korvel runs and
// works (a sanitized program ends slowly on a loaded machine); a korvel that
// stops working without ending is a fault, and the failure shows where its
// threads wait.
::testing::AssertionResult WaitForExitLine(TmuxSession& tmux, const std::string& line) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStall = std::chrono::seconds(10);
  long ticks = -1;
  auto last_work = Clock::now();
  while (!tmux.WaitFor(line, std::chrono::seconds(1))) {
    const int korvel = KorvelOf(tmux);
    if (korvel == 0) {
      // Ended: the shell prints the line next.
      if (tmux.WaitFor(line)) break;
      return ::testing::AssertionFailure() << "korvel ended and no " << line << " followed:\n" << tmux.Screen();
    }
    if (const long now = CpuTicks(korvel); now != ticks) {
      ticks = now;
      last_work = Clock::now();
    } else if (Clock::now() - last_work >= kStall) {
      return ::testing::AssertionFailure() << "korvel neither ends nor works; its threads wait in:\n"
                                           << korvel::testing::ThreadWaits(korvel) << "screen:\n" << tmux.Screen();
    }
  }
  return ::testing::AssertionSuccess();
}

#define START_SCENE(scene)                 \
  Scene scene;                             \
  {                                        \
    std::string why;                       \
    ASSERT_TRUE(scene.Start(&why)) << why; \
  }

TEST(SSHOnATerminal, SystemClientFollowsTheWindowSize) {
  if (!korvel::testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    TmuxSession tmux(KorvelCommand(scene, "ssh --port " + scene.Port() + " db1"));
    ASSERT_TRUE(tmux.WaitFor("~#")) << tmux.Screen();  // typed ahead, keys could reach ssh(1) before its raw mode
    Type(tmux, "echo ready-$((6*7))");
    ASSERT_TRUE(tmux.WaitFor("ready-42")) << tmux.Screen();
    Type(tmux, "stty size");
    EXPECT_TRUE(tmux.WaitFor("30 100")) << tmux.Screen();
    Resize(tmux, 120, 40);
    Type(tmux, "clear; stty size");
    EXPECT_TRUE(tmux.WaitFor("40 120")) << tmux.Screen();
    Resize(tmux, 90, 25);
    Type(tmux, "clear; stty size");
    EXPECT_TRUE(tmux.WaitFor("25 90")) << tmux.Screen();
    Type(tmux, "exit 7");
    EXPECT_TRUE(WaitForExitLine(tmux, "EXIT=7"));
    EXPECT_THAT(scene.TmpEntries(), IsEmpty());
  });
}

TEST(SSHOnATerminal, CtrlCOnTheConnectScreen) {
  if (!korvel::testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    scene.ScriptPeer("listed");  // found, never connected
    TmuxSession tmux(KorvelCommand(scene, "ssh --port " + scene.Port() + " db1"));
    ASSERT_TRUE(tmux.WaitFor(" Connecting...")) << tmux.Screen();
    tmux.Keys("C-c");
    ASSERT_TRUE(tmux.WaitFor("EXIT=1")) << tmux.Screen();
    EXPECT_TRUE(tmux.WaitFor("connection canceled")) << tmux.Screen();
  });
}

TEST(SSHOnATerminal, BuiltinClientAsksAboutAnUnknownHostAndFollowsTheWindow) {
  if (!korvel::testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    ASSERT_TRUE(korvel::tests::sshd::WriteUserKnownHosts(""));
    TmuxSession tmux(KorvelCommand(scene, "ssh --builtin --port " + scene.Port() + " db1"));
    ASSERT_TRUE(tmux.WaitFor("Are you sure you want to continue connecting (yes/no)?")) << tmux.Screen();
    EXPECT_TRUE(tmux.WaitFor("key fingerprint is SHA256:")) << tmux.Screen();
    Type(tmux, "yes");
    ASSERT_TRUE(tmux.WaitFor("~#")) << tmux.Screen();
    Type(tmux, "clear; stty -a | grep -o -- ' -*echo '; echo ready-$((6*7))");
    ASSERT_TRUE(tmux.WaitFor("ready-42")) << tmux.Screen();
    // The remote terminal echoes (ECHO=1) even though no modes can be sent.
    EXPECT_NE(tmux.Screen().find(" echo\n"), std::string::npos) << tmux.Screen();
    Type(tmux, "stty size");
    EXPECT_TRUE(tmux.WaitFor("30 100")) << tmux.Screen();
    Resize(tmux, 120, 40);
    Type(tmux, "clear; stty size");
    EXPECT_TRUE(tmux.WaitFor("40 120")) << tmux.Screen();
    Type(tmux, "exit");
    EXPECT_TRUE(WaitForExitLine(tmux, "EXIT=0"));
    std::ifstream known(korvel::tests::sshd::PasswdHome() + "/.ssh/known_hosts");
    std::string recorded((std::istreambuf_iterator<char>(known)), {});
    EXPECT_NE(recorded.find("[127.0.0.1]:" + scene.Port()), std::string::npos) << recorded;
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::ssh::testing
