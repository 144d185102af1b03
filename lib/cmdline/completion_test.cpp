#include "lib/cmdline/completion.h"

#include <sstream>

#include <gtest/gtest.h>

namespace korvel::cmdline {
namespace {

struct AccountsKey {
  using Value = std::vector<std::string>;
};

// prog { switch (--account completes from the context, --host, -q), status,
// secret (hidden), list { apps } }.
struct CompletionTree {
  std::unique_ptr<Command> root = std::make_unique<Command>("prog");
  std::ostringstream out;
  std::string account;
  std::string host;
  bool quiet = false;

  CompletionTree() {
    root->SetOut(&out);
    auto noop = [](Command&, const std::vector<std::string>&) -> Status { return {}; };
    auto sw = std::make_unique<Command>("switch");
    sw->SetShort("Switch the account");
    sw->SetRun(noop);
    sw->Flags().StringVar(&account, "account", 'a', "", "target account");
    sw->Flags().StringVar(&host, "host", 0, "", "target host");
    sw->Flags().BoolVar(&quiet, "quiet", 'q', false, "quiet");
    EXPECT_TRUE(sw->Flags().SetCompletion(
        "account", [](Command& cmd, const std::vector<std::string>&, std::string_view typed) {
          Completions out{{}, CompletionDirective::kNoFileComp};
          for (const auto& email : *cmd.Context().Value<AccountsKey>()) {
            if (email.starts_with(typed)) out.candidates.push_back(email);
          }
          return out;
        }));
    root->AddCommand(std::move(sw));

    auto status = std::make_unique<Command>("status");
    status->SetShort("Show status\nmore lines");
    status->SetRun(noop);
    root->AddCommand(std::move(status));

    auto secret = std::make_unique<Command>("secret");
    secret->SetHidden(true);
    secret->SetRun(noop);
    root->AddCommand(std::move(secret));

    auto list = std::make_unique<Command>("list");
    list->SetRun(noop);
    auto apps = std::make_unique<Command>("apps");
    apps->SetShort("Apps");
    apps->SetRun(noop);
    list->AddCommand(std::move(apps));
    root->AddCommand(std::move(list));

    AddCompletionCommands(*root);
  }

  // What the completion-request command prints for these words.
  std::string Request(std::vector<std::string> words) {
    words.insert(words.begin(), std::string(kCompletionRequestCommand));
    out.str("");
    EXPECT_TRUE(root->Execute(words));
    return out.str();
  }
};

TEST(CmdlineComplete, Protocol) {
  struct Case {
    std::vector<std::string> words;  // the last is the word at the cursor
    std::string out;
  };
  const Case cases[] = {
      {{"sw"}, "switch\tSwitch the account\n:4\n"},
      {{"s"}, "status\tShow status\nswitch\tSwitch the account\n:4\n"},
      {{""}, "list\nstatus\tShow status\nswitch\tSwitch the account\n:4\n"},
      {{"nosuch", ""}, ":4\n"},
      {{"list", "a"}, "apps\tApps\n:4\n"},
      {{"switch", "--"}, "--account\ttarget account\n--help\thelp for switch\n--host\ttarget host\n--quiet\tquiet\n:4\n"},
      {{"switch", "-q", "-"},
       "--account\ttarget account\n-a\ttarget account\n--help\thelp for switch\n-h\thelp for switch\n"
       "--host\ttarget host\n:4\n"},
      {{"switch", "--account", "b"}, "bob@example.com\n:4\n"},
      {{"switch", "-a", ""}, "ann@example.com\nbob@example.com\n:4\n"},
      {{"switch", "--account=a"}, "--account=ann@example.com\n:4\n"},
      // No completion function: the shell falls back to file names.
      {{"switch", "--host", ""}, ":0\n"},
      {{"status", ""}, ":0\n"},
  };
  for (const Case& c : cases) {
    CompletionTree t;
    t.root->SetContext(CommandContext().WithValue<AccountsKey>(
        std::make_shared<std::vector<std::string>>(std::vector<std::string>{"ann@example.com", "bob@example.com"})));
    EXPECT_EQ(t.Request(c.words), c.out) << c.words.front() << " ... " << c.words.back();
  }
}

TEST(CmdlineComplete, ShellCommandsAreHiddenAndMarked) {
  CompletionTree t;
  Command* request = t.root->FindChild(kCompletionRequestCommand);
  Command* completion = t.root->FindChild("completion");
  ASSERT_NE(request, nullptr);
  ASSERT_NE(completion, nullptr);
  EXPECT_TRUE(request->Hidden());
  EXPECT_TRUE(completion->Hidden());
  EXPECT_TRUE(IsShellCompletionCommand(*request));
  EXPECT_TRUE(IsShellCompletionCommand(*completion->FindChild("bash")));
  EXPECT_FALSE(IsShellCompletionCommand(*t.root->FindChild("switch")));
  EXPECT_EQ(t.root->HelpText().find("completion"), std::string::npos);
}

TEST(CmdlineComplete, ScriptsNameTheProgram) {
  CompletionTree t;
  t.out.str("");
  ASSERT_TRUE(t.root->Execute({"completion", "bash"}));
  EXPECT_NE(t.out.str().find("complete -o default -F __prog_complete prog"), std::string::npos);
  EXPECT_NE(ZshCompletionScript("my-prog").find("compdef _my_prog my-prog"), std::string::npos);
  EXPECT_NE(FishCompletionScript("prog").find("complete -c prog -f -a '(__prog_candidates)'"), std::string::npos);
}

}  // namespace
}  // namespace korvel::cmdline
