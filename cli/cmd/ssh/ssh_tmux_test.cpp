// korvel ssh on a real terminal: tmux runs it, types into it and resizes it.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cmd/ssh/e2e_scene.h"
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
    EXPECT_TRUE(tmux.WaitFor("EXIT=7")) << tmux.Screen();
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
    EXPECT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
    std::ifstream known(korvel::tests::sshd::PasswdHome() + "/.ssh/known_hosts");
    std::string recorded((std::istreambuf_iterator<char>(known)), {});
    EXPECT_NE(recorded.find("[127.0.0.1]:" + scene.Port()), std::string::npos) << recorded;
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::ssh::testing
