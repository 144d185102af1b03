/*
 * Runs command lines against a small in-memory tree and compares the hooks called, the output and
 * the error text, then checks help layouts and name suggestions. Hooks append to a shared `calls`
 * list, so both their order and their absence can be tested. Commands keep flag values and
 * contexts between runs, so the loops over several command lines build a new Tree for each.
 */
#include "lib/cmdline/command.h"

#include <sstream>

#include <gtest/gtest.h>

#include "lib/cmdline/suggest.h"

namespace korvel::cmdline {
namespace {

// A small tree: tool { run (alias r, required --file), group { leaf }, hidden }.
struct Tree {
  // The commands hold raw pointers to the streams and variables below, and the hooks capture
  // `this`, so a Tree has to stay where it was built.
  std::unique_ptr<Command> root = std::make_unique<Command>("tool");
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> calls;
  std::vector<std::string> files;
  std::string name;

  Tree() {
    root->SetShort("A tool");
    root->SetLong("A tool that does things.");
    root->SetExample("  tool run -f a.yaml");
    root->SetOut(&out);
    root->SetErr(&err);
    root->SetPersistentPreRun(Hook("persistent"));

    auto run = std::make_unique<Command>("run <file>");
    run->SetShort("Run a file");
    run->SetAliases({"r", "exec"});
    run->SetPreRun(Hook("pre-run"));
    run->SetRun(Hook("run"));
    run->Flags().StringArrayVar(&files, "file", 'f', {}, "file `path`");
    run->Flags().StringVar(&name, "name", 'n', "", "the name");
    EXPECT_TRUE(run->Flags().MarkRequired("file"));
    root->AddCommand(std::move(run));

    // Has no run function, like the root, so it covers both the printed help and the unknown-child
    // error.
    auto group = std::make_unique<Command>("group");
    group->SetShort("A group");
    auto leaf = std::make_unique<Command>("leaf");
    leaf->SetShort("A leaf");
    leaf->SetArgs(ExactArgs(1));
    leaf->SetRun(Hook("leaf"));
    group->AddCommand(std::move(leaf));
    root->AddCommand(std::move(group));

    auto hidden = std::make_unique<Command>("secret");
    hidden->SetHidden(true);
    hidden->SetShort("Hidden");
    hidden->SetRun(Hook("secret"));
    root->AddCommand(std::move(hidden));
  }

  // Builds a hook that records its label, the name of the command being run and the positional
  // arguments. The command is the one executed, not the one holding the hook: the root's hook logs
  // "persistent:run x".
  Command::RunFunc Hook(std::string label) {
    return [this, label](Command& cmd, const std::vector<std::string>& args) -> Status {
      std::string call = label + ":" + cmd.Name();
      for (const auto& arg : args) call += " " + arg;
      calls.push_back(call);
      return {};
    };
  }

  Status Run(std::vector<std::string> args) { return root->Execute(args); }
};

TEST(CmdlineExecute, RunsPersistentPreRunThenPreRunThenRun) {
  Tree t;
  ASSERT_TRUE(t.Run({"run", "-f", "a.yaml", "x"}));
  // The parser has consumed "-f a.yaml", so the hooks see only "x".
  EXPECT_EQ(t.calls, (std::vector<std::string>{"persistent:run x", "pre-run:run x", "run:run x"}));
  EXPECT_EQ(t.files, (std::vector<std::string>{"a.yaml"}));
  EXPECT_EQ(t.err.str(), "");
}

TEST(CmdlineExecute, FindsCommandsByAliasAndAfterFlags) {
  Tree t;
  ASSERT_TRUE(t.Run({"exec", "--file", "a"}));
  ASSERT_TRUE(t.Run({"group", "leaf", "x"}));
  // The list still holds the entries of the first run, so only the last one is compared.
  EXPECT_EQ(t.calls.back(), "leaf:leaf x");
}

TEST(CmdlineExecute, HelpFlagPrintsHelpWithoutHooks) {
  // The last form puts the flag before the command: the root has to skip -h to find "run", which
  // then parses it. None of the forms gives the required --file, because help is handled before
  // that check.
  for (auto args : std::vector<std::vector<std::string>>{{"run", "--help"}, {"r", "-h"}, {"-h", "run"}}) {
    Tree t;
    ASSERT_TRUE(t.Run(args));
    EXPECT_TRUE(t.out.str().starts_with("Run a file\n\nUsage:\n  tool run <file> [flags]\n")) << t.out.str();
    EXPECT_TRUE(t.calls.empty());
  }
}

TEST(CmdlineExecute, CommandWithoutRunPrintsHelp) {
  Tree t;
  // No words at all leave the search at the root, which prints its help and succeeds; not even its
  // persistent pre-run is called.
  ASSERT_TRUE(t.Run({}));
  EXPECT_TRUE(t.out.str().starts_with("A tool that does things.\n\nUsage:\n  tool [command]\n"));
  ASSERT_TRUE(t.Run({"group"}));
  EXPECT_TRUE(t.calls.empty());
}

TEST(CmdlineExecute, ErrorsArePrintedWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Only unknown commands get the "Run ... --help" line. "rum" is one edit away from "run" and so
  // brings a suggestion, while "nosuch" resembles nothing. The other rows fail in flag parsing,
  // the required-flag check or the argument rule, in each case before a hook could run.
  const Case cases[] = {
      {{"nosuch"}, "Error: unknown command \"nosuch\" for \"tool\"\nRun 'tool --help' for usage.\n"},
      {{"rum"}, "Error: unknown command \"rum\" for \"tool\"\n\nDid you mean this?\n\trun\n\n"
                "Run 'tool --help' for usage.\n"},
      {{"group", "nosuch"}, "Error: unknown command \"nosuch\" for \"tool group\"\nRun 'tool group --help' for usage.\n"},
      {{"run", "--nosuch"}, "Error: unknown flag: --nosuch\n"},
      {{"--nosuch"}, "Error: unknown flag: --nosuch\n"},
      {{"run"}, "Error: required flag(s) \"file\" not set\n"},
      {{"group", "leaf"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"group", "leaf", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    EXPECT_FALSE(t.Run(c.args));
    EXPECT_EQ(t.err.str(), c.err);
    EXPECT_EQ(t.out.str(), "");
    EXPECT_TRUE(t.calls.empty());
  }
}

TEST(CmdlineExecute, HookErrorStopsTheRest) {
  Tree t;
  // Replaces the recording hook on the root, so an empty `calls` shows that neither the pre-run
  // nor the run function followed the failure.
  t.root->SetPersistentPreRun([](Command&, const std::vector<std::string>&) -> Status {
    return Fail(MakeError("no store"));
  });
  EXPECT_FALSE(t.Run({"run", "-f", "a"}));
  EXPECT_TRUE(t.calls.empty());
  EXPECT_EQ(t.err.str(), "Error: no store\n");
}

TEST(CmdlineExecute, ControlCharactersInAnErrorShowEscaped) {
  Tree t;
  t.root->SetPersistentPreRun([](Command&, const std::vector<std::string>&) -> Status {
    // Holds escape and bell characters as well as the control character U+009B. Each must come out
    // as visible text, while the line break and the tab are kept.
    return Fail(MakeError("portal: \x1b]0;owned\a\x1b[2J\u009b" "31m\nsecond line\tok"));
  });
  EXPECT_FALSE(t.Run({"run", "-f", "a"}));
  EXPECT_EQ(t.err.str(), "Error: portal: \\x1b]0;owned\\x07\\x1b[2J\\u009b31m\nsecond line\tok\n");

  Tree typed;
  // Text typed by the user takes the same path: the escape character in the flag name is echoed in
  // the error and must be escaped too.
  EXPECT_FALSE(typed.Run({"run", "--\x1b[2J"}));
  EXPECT_EQ(typed.err.str(), "Error: unknown flag: --\\x1b[2J\n");
}

TEST(CmdlineExecute, NearestPersistentPreRunOnly) {
  Tree t;
  Command* group = t.root->FindChild("group");
  group->SetPersistentPreRun(t.Hook("group-persistent"));
  ASSERT_TRUE(t.Run({"group", "leaf", "x"}));
  // The root has a persistent pre-run as well, but the search for one stops at the group.
  EXPECT_EQ(t.calls, (std::vector<std::string>{"group-persistent:leaf x", "leaf:leaf x"}));
}

TEST(CmdlineExecute, CommandGetsRootContext) {
  Tree t;
  // Context entries are looked up by type: the tag names the type of the value it stands for.
  struct Key {
    using Value = std::string;
  };
  // Set on the root alone; the leaf sees it because Execute copies the context to the command it
  // found.
  t.root->SetContext(CommandContext().WithValue<Key>(std::make_shared<std::string>("cfg")));
  std::string seen;
  t.root->FindChild("group")->FindChild("leaf")->SetRun([&](Command& cmd, const auto&) -> Status {
    seen = *cmd.Context().Value<Key>();
    return {};
  });
  ASSERT_TRUE(t.Run({"group", "leaf", "x"}));
  EXPECT_EQ(seen, "cfg");
}

TEST(CmdlineHelp, RootLayout) {
  Tree t;
  // Nothing has been executed here, so HelpText itself has to add the help flag. The hidden
  // command is missing, and "group" is listed before "run" although it was added later.
  EXPECT_EQ(t.root->HelpText(),
            "A tool that does things.\n"
            "\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Examples:\n"
            "  tool run -f a.yaml\n"
            "\n"
            "Available Commands:\n"
            "  group A group\n"
            "  run   Run a file\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
}

TEST(CmdlineHelp, SubcommandLayoutWithAliasesAndGlobalFlags) {
  Tree t;
  bool debug = false;
  t.root->PersistentFlags().BoolVar(&debug, "debug", 0, false, "debug output");
  // The back-quoted word in the usage of --file becomes its placeholder, and --name falls back to
  // its type. The inherited --debug gets a section of its own, indented as if it had a shorthand.
  EXPECT_EQ(t.root->FindChild("run")->HelpText(),
            "Run a file\n"
            "\n"
            "Usage:\n"
            "  tool run <file> [flags]\n"
            "\n"
            "Aliases:\n"
            "  run, r, exec\n"
            "\n"
            "Flags:\n"
            "  -f, --file path     file path\n"
            "  -h, --help          help for run\n"
            "  -n, --name string   the name\n"
            "\n"
            "Global Flags:\n"
            "      --debug   debug output\n");
}

TEST(CmdlineSuggest, EditDistanceAndPrefix) {
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(EditDistance("", "ab"), 2u);
  EXPECT_EQ(EditDistance("LIST", "list"), 0u);
  // "switch" matches as a prefix. "ssh" and "scp" are two edits away from "sw" and are left out,
  // although two edits are close enough for the longer "verison" below.
  EXPECT_EQ(SuggestionsFor("sw", {"switch", "ssh", "scp", "up"}), (std::vector<std::string>{"switch"}));
  EXPECT_EQ(SuggestionsFor("lst", {"list", "logs", "ls"}), (std::vector<std::string>{"list", "ls"}));
  EXPECT_EQ(SuggestionsFor("verison", {"version", "update"}), (std::vector<std::string>{"version"}));
}

}  // namespace
}  // namespace korvel::cmdline
