// The prompts on a real terminal: tmux runs the demo program, types into it
// and reads the screen back.

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/tmux/tmux_session.h"
#include "tests/fixtures/paths/paths.h"

namespace korvel::term {
namespace {

using namespace std::chrono_literals;

// Runs cmd through popen and returns everything it writes to standard output. Error output arrives
// only if cmd redirects it, and the exit status is dropped. A pipe that can't be opened gives an
// empty string, so a search in the result then fails the test.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

using Tmux = korvel::testing::TmuxSession;
using korvel::testing::HaveTmux;

// The args are appended as they stand, so each caller puts its own single quotes around values
// with blanks and around empty ones.
std::string Demo(const std::string& args) { return korvel::test_paths::BinaryDir() + "/lib/term/korvel_term_demo " + args; }

class TermTmuxTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no body starts a session where tmux is
  // missing.
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(TermTmuxTest, InputTypesEditsAndSubmits) {
  Tmux tmux(Demo("input '请输入地址' 'https://portal.example.com' 'https://old'"));
  ASSERT_TRUE(tmux.WaitFor("请输入地址"));
  EXPECT_TRUE(tmux.WaitFor("> https://old"));
  tmux.Keys("C-u");
  tmux.Keys("-l 'http://10.0.0.1:3000'");
  // Backspace takes the last 0 of 3000 and the typed 1 makes it 3001, so the expected value shows
  // that both the deletion and the later insertion took effect.
  tmux.Keys("BSpace");
  tmux.Keys("-l 1");
  tmux.Keys("Enter");
  // The exit line is awaited before the screen is searched, so that the result is not looked for
  // while the prompt is still running.
  ASSERT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("VALUE: [http://10.0.0.1:3001]"), std::string::npos) << tmux.Screen();
}

TEST_F(TermTmuxTest, InputShowsPlaceholderAndEscAborts) {
  // The last argument, the initial text, is empty, and that is why the placeholder stands after
  // the "> ".
  Tmux tmux(Demo("input Title 'https://portal.example.com' ''"));
  ASSERT_TRUE(tmux.WaitFor("> https://portal.example.com"));
  tmux.Keys("Escape");
  ASSERT_TRUE(tmux.WaitFor("EXIT=1")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("ERROR: user aborted"), std::string::npos);
}

TEST_F(TermTmuxTest, ConfirmDefaultsToThePresetAndAnswersWithKeys) {
  {
    // The preset is "no" and Enter comes without a move, so the answer must be the preset itself.
    Tmux tmux(Demo("confirm 'A client is running.' 'Continue?' no"));
    ASSERT_TRUE(tmux.WaitFor("Continue?"));
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find("ANSWER: no"), std::string::npos);
  }
  {
    Tmux tmux(Demo("confirm 'A client is running.' 'Continue?' no"));
    ASSERT_TRUE(tmux.WaitFor("Continue?"));
    // The same preset as before, but Left moves from "No" to "Yes" before Enter takes the selected
    // answer.
    tmux.Keys("Left");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find("ANSWER: yes"), std::string::npos);
  }
  {
    Tmux tmux(Demo("confirm T D yes"));
    ASSERT_TRUE(tmux.WaitFor("D"));
    // A single n ends the prompt without Enter, and it wins over the preset "yes".
    tmux.Keys("n");
    ASSERT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find("ANSWER: no"), std::string::npos);
  }
}

TEST_F(TermTmuxTest, SelectMovesAndFilters) {
  {
    Tmux tmux(Demo("select 'Pick one' 'alice (portal.a)' 'bob (portal.b)' 'carol (portal.a)'"));
    ASSERT_TRUE(tmux.WaitFor("Pick one"));
    // Down goes from alice to bob, j on to carol and k back to bob, so the arrow and both letter
    // keys must each move by one for bob to be picked.
    tmux.Keys("Down");
    tmux.Keys("j");
    tmux.Keys("k");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find("CHOICE: bob (portal.b)"), std::string::npos) << tmux.Screen();
  }
  {
    Tmux tmux(Demo("select 'Pick one' 'alice (portal.a)' 'bob (portal.b)' 'carol (portal.a)'"));
    ASSERT_TRUE(tmux.WaitFor("Pick one"));
    tmux.Keys("/");
    // Upper-case CAR has to match "carol" regardless of case. It is the only label containing
    // these letters, so Enter picks it without a further move.
    tmux.Keys("-l CAR");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find("CHOICE: carol (portal.a)"), std::string::npos) << tmux.Screen();
  }
}

TEST_F(TermTmuxTest, SpinnerRunsUntilAMessageOrCtrlC) {
  {
    Tmux tmux(Demo("spinner"));
    ASSERT_TRUE(tmux.WaitFor("Connecting..."));
    // No key is sent here: the spinner ends by itself, and the wait has its own limit of 8
    // seconds.
    ASSERT_TRUE(tmux.WaitFor("EXIT=0", 8s)) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find("CONNECTED"), std::string::npos);
  }
  {
    Tmux tmux(Demo("spinner"));
    ASSERT_TRUE(tmux.WaitFor("Connecting..."));
    tmux.Keys("C-c");
    // Ctrl+C ends the spinner demo with status 0, unlike the aborted input prompt above, which
    // ends with 1.
    ASSERT_TRUE(tmux.WaitFor("EXIT=0")) << tmux.Screen();
    EXPECT_NE(tmux.Screen().find("CANCELED"), std::string::npos);
    // The terminal is back in cooked mode: typed text is echoed.
    tmux.Keys("-l hello");
    EXPECT_TRUE(tmux.WaitFor("hello"));
  }
}

TEST(TermNoTerminalTest, PromptsFailWithoutATerminal) {
  // setsid gives the program a new session without a controlling terminal, and standard input is
  // /dev/null, so neither can serve as the terminal. 2>&1 brings the error text into the pipe that
  // Shell reads.
  std::string out = Shell("setsid " + Demo("input T P V") + " </dev/null 2>&1");
  EXPECT_NE(out.find("ERROR: no terminal available"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvel::term
