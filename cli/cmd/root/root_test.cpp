// The built program run as a user runs it: help texts, error reports and exit
// statuses, with a temporary HOME.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cmd/testing/program_world.h"
#include "cli/cmd/testing/run_korvel.h"

namespace korvel::cli::cmd {
namespace {

using testing::RunKorvel;
using testing::TempHome;

constexpr const char* kGoldens = "cli/cmd/root/testdata";

// A file that can't be opened gives an empty string, not an error, because the stream's state
// isn't looked at.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}


// Cases that share a golden file prove that different spellings lead to the same help: no
// arguments, -h, --help and the help command all match root_help. Help counts as success, so the
// text belongs on standard output and standard error stays empty.
TEST(KorvelHelp, MatchesGoldenFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  const Case cases[] = {
      {{"--help"}, "root_help"},
      {{}, "root_help"},
      {{"-h"}, "root_help"},
      {{"help"}, "root_help"},
      {{"up", "--help"}, "up_help"},
      {{"help", "up"}, "up_help"},
      {{"ssh", "--help"}, "ssh_help"},
      {{"scp", "-h"}, "scp_help"},
      {{"list", "--help"}, "list_help"},
      {{"ls", "hosts", "--help"}, "list_resources_help"},
      {{"auth", "--help"}, "auth_help"},
      {{"config", "set", "--help"}, "config_set_help"},
      {{"apply", "--help"}, "apply_help"},
      {{"watchdog", "--help"}, "watchdog_help"},
      {{"auth-daemon", "principals", "--help"}, "principals_help"},
      {{"reset-dns", "--help"}, "reset_dns_help"},
  };
  for (const Case& c : cases) {
    // Each case gets a home of its own, so nothing that one run writes there can change the next.
    TempHome home;
    auto result = RunKorvel(c.args, home);
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    testing::ExpectGolden(kGoldens, c.golden, result.out);
  }
}

// The whole of standard error is compared, so added usage text fails a case just as a wrong
// message does. An unknown command ends with a hint naming the deepest command that matched
// ("korvel auth" for "auth nosuch"), and a near miss such as "swich" also gets a suggestion.
TEST(KorvelErrors, ReportedOnStandardErrorWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"nosuch"}, "Error: unknown command \"nosuch\" for \"korvel\"\nRun 'korvel --help' for usage.\n"},
      {{"swich"},
       "Error: unknown command \"swich\" for \"korvel\"\n\nDid you mean this?\n\tswitch\n\n"
       "Run 'korvel --help' for usage.\n"},
      {{"auth", "nosuch"}, "Error: unknown command \"nosuch\" for \"korvel auth\"\nRun 'korvel auth --help' for usage.\n"},
      {{"--nosuch"}, "Error: unknown flag: --nosuch\n"},
      {{"up", "--nosuch", "x"}, "Error: unknown flag: --nosuch\n"},
      {{"up", "-L", "8080:127.0.0.1:80"}, "Error: unknown shorthand flag: 'L' in -L\n"},
      {{"up", "--mtu", "big"}, "Error: invalid argument \"big\" for \"--mtu\" flag: not an integer\n"},
      {{"up", "--ping-interval=5"},
       "Error: invalid argument \"5\" for \"--ping-interval\" flag: time: missing unit in duration \"5\"\n"},
      {{"apply"}, "Error: required flag(s) \"file\" not set\n"},
      {{"auth-daemon", "principals"}, "Error: required flag(s) \"username\" not set\n"},
      {{"config", "get"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"login", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"ssh", "sign"}, "Error: accepts 1 arg(s), received 0\n"},
      // A command that prints its own error line before the framework's.
      {{"switch"},
       "Error: 当前未登录任何账号，请先使用 'korvel login' 进行登录\nError: 当前未登录任何账号，请先使用 'korvel login' 进行登录\n"},
  };
  for (const Case& c : cases) {
    TempHome home;
    auto result = RunKorvel(c.args, home);
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// Unlike an unknown command, an unknown help topic is no failure: "korvel help nosuch" ends with
// status 0 but writes to standard error, while "korvel nosuch" ends with status 1.
TEST(KorvelHelp, UnknownTopicPrintsRootUsageOnStandardError) {
  TempHome home;
  auto result = RunKorvel({"help", "nosuch"}, home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  std::string root_help = ReadFile(testing::GoldenPath(kGoldens, "root_help"));
  // The expected usage is cut from the root golden file, from "Usage:" to the end, so it follows
  // that file when the help changes. If the word isn't found, find gives npos and substr throws
  // std::out_of_range, which fails the test.
  std::string usage = root_help.substr(root_help.find("Usage:"));
  EXPECT_EQ(result.err, "未知的帮助主题 [`nosuch`]\n" + usage);
}

// RootCommand loads and validates the configuration before the arguments are parsed, so a bad file
// stops even --help and version. The first content is incomplete JSON; the second is well formed
// but holds a log level that is refused.
TEST(KorvelConfig, BrokenOrInvalidConfigurationEndsEveryInvocation) {
  struct Case {
    std::string content;
    std::string err_part;
  };
  const Case cases[] = {
      {"{", "failed to parse config file "},
      {R"({"log_level": "loud"})", "invalid log level: loud"},
  };
  for (const Case& c : cases) {
    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {}, {"up", "--help"}, {"version"}}) {
      TempHome home;
      home.WriteConfig(c.content);
      auto result = RunKorvel(args, home);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("Usage:"), std::string::npos);
    }
  }
}

// Flags that ssh and scp do not define are no error: they are for ssh(1).
// The commands get as far as the engine check: the private /run holds no
// engine socket, whatever runs on this machine.
TEST(KorvelPassThrough, SshAndScpAcceptUndefinedFlags) {
  // The body reports through its return value: Check hands back the given code when its condition
  // is false, so the first failing case ends the loop, and 0 means that all passed.
  testing::InEngineNamespace([] {
    for (auto args : std::vector<std::vector<std::string>>{
             {"ssh", "db1", "-L", "8080:127.0.0.1:80", "-N", "--", "uptime"},
             {"ssh", "-o", "StrictHostKeyChecking=yes", "-p", "2222", "db1"},
             {"scp", "-r", "-P", "2222", "./dir", "db1:~/"},
         }) {
      TempHome home;
      auto result = RunKorvel(args, home);
      // The flags are accepted; the command then stops at its engine check.
      if (int rc = testing::Check(
              result.status == 1 && result.err == "No client is currently running. Start the client first.\n", 1,
              args[1] + ": " + result.err)) {
        return rc;
      }
    }
    return 0;
  });
}

TEST(KorvelCompletion, BashCompletesCommandNames) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  TempHome home;
  // Imitates what bash does on Tab. The function name is cut out of the "complete -p" output, then
  // called with the command, the current word and the previous one. For "korvel sw", COMP_CWORD is
  // 1 and COMP_POINT is 9, the end of the line. Exit status 3 means that no completion was
  // registered.
  const std::string script =
      "source <(korvel completion bash) || exit 2\n"
      "spec=$(complete -p korvel) || exit 3\n"
      "func=${spec#*-F }; func=${func%% *}\n"
      "complete_words() {\n"
      "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
      "  COMPREPLY=(); \"$func\" korvel \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  printf '%s|' \"${COMPREPLY[@]}\"; echo\n"
      "}\n"
      "complete_words korvel sw\n"
      "complete_words korvel lo\n"
      "complete_words korvel list a\n"
      "complete_words korvel switch --ac\n"
      "complete_words korvel nosuch ''\n";
  auto result = testing::Run("/bin/bash", {"-c", script}, home);
  EXPECT_EQ(result.status, 0) << result.err;
  // Each candidate is followed by "|", so order and count are checked too. The last line is a lone
  // "|" because printf applies its format once even when COMPREPLY is empty.
  EXPECT_EQ(result.out, "switch|\nlogin|logout|logs|\napps|\n--account|\n|\n");
}

TEST(KorvelCompletion, FishCompletesCommandsAndFlags) {
  if (!std::filesystem::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  TempHome home;
  // "complete -C" makes fish print the candidates for a given command line, each with a tab and
  // its description. The descriptions are compared as well, so rewording a help text breaks this
  // test.
  auto result = testing::Run("/usr/bin/fish",
                             {"-c",
                              "korvel completion fish | source; complete -C 'korvel sw'; "
                              "complete -C 'korvel switch --ac'"},
                             home);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "switch\t切换当前活跃账号\n--account\t指定切换的目标账号邮箱\n");
}

TEST(KorvelCompletion, ZshScriptParses) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  TempHome home;
  // "zsh -n" reads the script without running it, so this checks syntax only, not candidates. The
  // "&&" makes a failing korvel fail the test, too.
  auto result = testing::Run(
      "/bin/bash", {"-c", "korvel completion zsh > \"$HOME/_korvel\" && /usr/bin/zsh -n \"$HOME/_korvel\""}, home);
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
}  // namespace korvel::cli::cmd
