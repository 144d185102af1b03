// The tree as the parser sees it, in process: what reaches the run functions.
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cmd/root/root.h"
#include "lib/cmdline/completion.h"

namespace korvel::cli::cmd {
namespace {

using cmdline::Command;

struct Seen {
  std::vector<std::string> args;
  std::vector<std::string> unknown;
  int dash = -1;
};

// These tests look at parsing only: the shared pre-run (accounts, update
// check) stays out.
void WithoutPreRun(Command& root) {
  root.SetPersistentPreRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
}

// Replaces the run function of the command at `path` with one that records
// what it was given; the command's own pre-run stays out too.
Seen* Capture(Command& root, const std::vector<std::string>& path, Seen& seen) {
  auto found = root.Find(path);
  EXPECT_TRUE(found);
  // Parsing only: the command's own pre-run (engine check, login) stays out.
  found->command->SetPreRun([](Command&, const std::vector<std::string>&) -> Status { return {}; });
  found->command->SetRun([&seen](Command& cmd, const std::vector<std::string>& args) -> Status {
    seen.args = args;
    seen.unknown = cmd.UnknownFlags();
    seen.dash = cmd.ArgsLenAtDash();
    return {};
  });
  return &seen;
}

TEST(KorvelTree, SshKeepsUndefinedFlagsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::vector<std::string> unknown;
  };
  const Case cases[] = {
      {{"ssh", "admin@db1", "-L", "8080:127.0.0.1:80", "-N", "-o", "ServerAliveInterval=30", "--", "uptime", "-a"},
       {"admin@db1", "uptime", "-a"},
       {"-L", "8080:127.0.0.1:80", "-N", "-o", "ServerAliveInterval=30"}},
      // The undefined flag takes the resource as its value.
      {{"ssh", "-v", "db1"}, {}, {"-v", "db1"}},
      {{"ssh", "db1", "-v"}, {"db1"}, {"-v"}},
      // Its own flags are parsed, wherever they stand.
      {{"ssh", "--builtin", "db1", "-p", "2222", "-A"}, {"db1"}, {"-A"}},
  };
  for (const Case& c : cases) {
    auto root = RootCommand(false);
    ASSERT_TRUE(root);
    WithoutPreRun(**root);
    std::ostringstream err;
    (*root)->SetErr(&err);
    Seen seen;
    Capture(**root, {"ssh"}, seen);
    ASSERT_TRUE((*root)->Execute(c.args)) << err.str();
    EXPECT_EQ(seen.args, c.positional);
    EXPECT_EQ(seen.unknown, c.unknown);
    EXPECT_EQ((*root)->RawArgs(), c.args);
  }
}

TEST(KorvelTree, SignIsASubcommandOfSsh) {
  auto root = RootCommand(false);
  ASSERT_TRUE(root);
  WithoutPreRun(**root);
  Seen seen;
  Capture(**root, {"ssh", "sign"}, seen);
  ASSERT_TRUE((*root)->Execute({"ssh", "sign", "db1", "--key-file", "k"}));
  EXPECT_EQ(seen.args, (std::vector<std::string>{"db1"}));
}

TEST(KorvelTree, ListSharesItsFlagsWithResources) {
  auto root = RootCommand(false);
  ASSERT_TRUE(root);
  Command* list = (*root)->FindChild("ls");
  ASSERT_NE(list, nullptr);
  Command* hosts = list->FindChild("hosts");
  ASSERT_NE(hosts, nullptr);
  for (const char* name : {"label", "with-labels", "details"}) {
    EXPECT_EQ(list->Flags().Shared(name), hosts->Flags().Shared(name)) << name;
  }
}

TEST(KorvelTree, ShellCompletionCommandsAreMarkedForThePreRun) {
  auto root = RootCommand(false);
  ASSERT_TRUE(root);
  Command* request = (*root)->FindChild(cmdline::kCompletionRequestCommand);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(cmdline::IsShellCompletionCommand(*request));
  EXPECT_FALSE(cmdline::IsShellCompletionCommand(*(*root)->FindChild("config")));
}

}  // namespace
}  // namespace korvel::cli::cmd
