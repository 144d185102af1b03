// The OpenSSH argument lists: what reaches ssh(1) for a given command line.
#include "cli/cmd/ssh/passthrough.h"

#include <gtest/gtest.h>

namespace korvel::cli::cmd::ssh {
namespace {

// A tree shaped like the program's: a root with a help flag and an `ssh`
// command that accepts unknown flags and has a `sign` child.
struct Tree {
  cmdline::Command root{"korvel"};
  cmdline::Command* ssh = nullptr;
  // Filled by the run handler, so it stays empty until Execute has reached the `ssh` command.
  Args after;  // what the run saw
  Args positional;
  bool builtin = false;
  int port = 0;

  // The run handler captures this and the flags are bound to members, so a Tree has to stay where
  // it was built and must not be copied or moved.
  Tree() {
    root.Flags().Bool("help", 'h', false, "help");
    auto child = std::make_unique<cmdline::Command>("ssh");
    child->SetAcceptUnknownFlags(true);
    child->Flags().BoolVar(&builtin, "builtin", 0, false, "");
    child->Flags().IntVar(&port, "port", 'p', 0, "");
    child->SetRun([this](cmdline::Command& cmd, const Args& args) {
      after = ArgsAfterCommandWord(cmd);
      positional = args;
      return Status{};
    });
    // The `sign` child is added before its parent is moved into the root; after that move the
    // local pointer is empty and only the ssh member still reaches the command.
    auto sign = std::make_unique<cmdline::Command>("sign");
    sign->SetRun([](cmdline::Command&, const Args&) { return Status{}; });
    child->AddCommand(std::move(sign));
    ssh = &root.AddCommand(std::move(child));
  }
};

// Takes a command line the whole way: the parser runs it, the handler records both views of the
// arguments, and the first positional one serves as the target for the merge.
Args PassThroughOf(const Args& command_line) {
  Tree tree;
  EXPECT_TRUE(tree.root.Execute(command_line));
  // Without a positional argument there is no target, and positional[0] below would be out of
  // range.
  if (tree.positional.empty()) return {};
  Args after_first(tree.positional.begin() + 1, tree.positional.end());
  return MergePassThrough(tree.after, tree.positional[0], after_first);
}

TEST(PassThrough, CommandLines) {
  struct Case {
    const char* name;
    Args command_line;
    Args options;
    Args rest;
  };
  // Traced for "-p 2222 db1 uptime": stripping leaves "db1 uptime", removing the target leaves
  // "uptime", and since that has no dash the split puts it into rest with no options. In "db1 --
  // ping db1" only the first db1 goes, so the remote command keeps its own.
  const Case cases[] = {
      {"forwarding", {"ssh", "db1", "-L", "8080:127.0.0.1:80", "-N"}, {"-L", "8080:127.0.0.1:80", "-N"}, {}},
      {"remote command after --", {"ssh", "db1", "--", "ls", "-la"}, {"--"}, {"ls", "-la"}},
      {"own port flag before the target", {"ssh", "-p", "2222", "db1", "uptime"}, {}, {"uptime"}},
      {"own long port flag", {"ssh", "--port", "2222", "db1", "-v"}, {"-v"}, {}},
      {"builtin flag", {"ssh", "--builtin", "db1", "-v"}, {"-v"}, {}},
      {"a remote ssh keeps its words", {"ssh", "db1", "--", "ssh", "db2", "uptime"}, {"--"}, {"ssh", "db2", "uptime"}},
      {"own flags after -- belong to the remote command",
       {"ssh", "db1", "--", "sh", "-c", "x", "-p", "22", "--port", "1", "--builtin"},
       {"--"},
       {"sh", "-c", "x", "-p", "22", "--port", "1", "--builtin"}},
      {"target twice loses its first", {"ssh", "db1", "--", "ping", "db1"}, {"--"}, {"ping", "db1"}},
      {"joined port forms stay", {"ssh", "db1", "-p2222", "--port=1"}, {"-p2222", "--port=1"}, {}},
      {"--exec dropped twice", {"ssh", "db1", "--exec", "--exec", "uptime"}, {}, {"uptime"}},
      {"verbose after the target", {"ssh", "db1", "-v"}, {"-v"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The split runs on the merged list, so a failure here may come from the stripping, the target
    // removal or the split.
    SplitArgs split = ParseOpenSSHPassThrough(PassThroughOf(c.command_line));
    EXPECT_EQ(split.options, c.options);
    EXPECT_EQ(split.rest, c.rest);
  }
}

// The target has the same name as the command. The prefix ending at the first "ssh" already
// resolves to the command, so the second one stays in the list as an ordinary word.
TEST(PassThrough, StartsAtTheWordTheParserMatched) {
  Tree tree;
  ASSERT_TRUE(tree.root.Execute({"--help=false", "ssh", "ssh", "-v"}));
  EXPECT_EQ(tree.after, (Args{"ssh", "-v"}));
  EXPECT_EQ(tree.positional, (Args{"ssh"}));
}

// The parser does not know -v and takes db1 for its value, which leaves no target. This is why the
// command lines above put -v behind the target.
TEST(PassThrough, UndefinedFlagBeforeTheTargetTakesIt) {
  Tree tree;
  ASSERT_TRUE(tree.root.Execute({"ssh", "-v", "db1"}));
  EXPECT_TRUE(tree.positional.empty());
}

TEST(PassThrough, EmptyInputs) {
  EXPECT_TRUE(SSHPassThrough({}, "db1").empty());
  EXPECT_TRUE(SSHPassThrough({"db1", "-v"}, "").empty());
  // A target that does not occur in the list removes nothing.
  EXPECT_EQ(SSHPassThrough({"-v"}, "db1"), (Args{"-v"}));
  // With no raw arguments the merge falls back to the positional ones.
  EXPECT_EQ(MergePassThrough({}, "db1", {"uptime"}), (Args{"uptime"}));
  EXPECT_TRUE(MergePassThrough({}, "db1", {}).empty());
}

TEST(PassThrough, OwnFlagsThatStay) {
  // -p keeps a value that is no port number, and that value stays too.
  EXPECT_EQ(StripKorvelSSHKnownFlags({"db1", "-p", "22x"}), (Args{"db1", "-p", "22x"}));
  // Twenty digits do not fit a signed 64-bit integer, so IsAllDigits refuses them and both
  // elements stay.
  EXPECT_EQ(StripKorvelSSHKnownFlags({"-p", "12345678901234567890"}), (Args{"-p", "12345678901234567890"}));
  EXPECT_EQ(StripKorvelSSHKnownFlags({"db1", "--port"}), (Args{"db1", "--port"}));
  // As the last element neither flag has a value to take.
  EXPECT_EQ(StripKorvelSSHKnownFlags({"db1", "-p"}), (Args{"db1", "-p"}));
  // Unlike -p, --port drops its value without looking at it.
  EXPECT_EQ(StripKorvelSSHKnownFlags({"--port", "x", "db1"}), (Args{"db1"}));
  // Own flags are matched as whole elements, so a form joined with "=" is passed on.
  EXPECT_EQ(StripKorvelSSHKnownFlags({"--builtin=true", "db1"}), (Args{"--builtin=true", "db1"}));
}

TEST(PassThrough, IsAllDigits) {
  EXPECT_TRUE(IsAllDigits("0"));
  // The largest signed 64-bit value is accepted; the next line is one above it and fails on range,
  // not on its characters.
  EXPECT_TRUE(IsAllDigits("9223372036854775807"));
  EXPECT_FALSE(IsAllDigits("9223372036854775808"));
  EXPECT_FALSE(IsAllDigits(""));
  EXPECT_FALSE(IsAllDigits("-1"));
  EXPECT_FALSE(IsAllDigits("12a"));
}

TEST(ParseOpenSSHPassThrough, OptionArguments) {
  struct Case {
    const char* name;
    Args in;
    Args options;
    Args rest;
  };
  // For "-L8080" "db:80" the joined part has no colon and the next element has no dash, so one
  // extra is taken. "-L8080:db:80" has its colon and takes none. "-o" takes even "-x", because
  // two-character options do not look at the next element.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"-o last has no argument", {"-N", "-o"}, {"-N", "-o"}, {}},
      {"-o takes a dash argument", {"-o", "-x", "host"}, {"-o", "-x"}, {"host"}},
      {"-L before a dash takes nothing", {"-L", "-N"}, {"-L", "-N"}, {}},
      {"flag without argument ends at an operand", {"-N", "cmd", "-x"}, {"-N"}, {"cmd", "-x"}},
      {"--user takes a name", {"--USER", "bob", "cmd"}, {"--USER", "bob"}, {"cmd"}},
      {"--user= stands alone", {"--user=bob", "cmd"}, {"--user=bob"}, {"cmd"}},
      {"--user before -v stands alone", {"--user", "-v"}, {"--user", "-v"}, {}},
      {"unknown long option takes nothing", {"--other", "cmd"}, {"--other"}, {"cmd"}},
      {"-L with a port joined takes the next", {"-L8080", "db:80", "cmd"}, {"-L8080", "db:80"}, {"cmd"}},
      {"-L with a whole spec joined", {"-L8080:db:80", "cmd"}, {"-L8080:db:80"}, {"cmd"}},
      {"-R with a port joined", {"-R9000", "localhost:22"}, {"-R9000", "localhost:22"}, {}},
      {"attached forms stand alone", {"-p2222", "-D1080", "-oX=y", "cmd"}, {"-p2222", "-D1080", "-oX=y"}, {"cmd"}},
      {"dash alone is an option", {"-", "cmd"}, {"-"}, {"cmd"}},
      {"empty element ends the options", {"-v", "", "x"}, {"-v"}, {"", "x"}},
      {"-- ends the options", {"-v", "--", "-x"}, {"-v", "--"}, {"-x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitArgs split = ParseOpenSSHPassThrough(c.in);
    EXPECT_EQ(split.options, c.options);
    EXPECT_EQ(split.rest, c.rest);
  }
}

// Both modes share one table, and the scp column picks the filter. An argument follows its option
// into kept or removed, so "-P" "22" is removed as a pair.
TEST(NativeFilters, AllowLists) {
  struct Case {
    const char* name;
    bool scp;
    Args options;
    Args kept;
    Args removed;
  };
  // "-vx" fails the verbosity test on its last letter and, being longer than two characters, takes
  // no argument with it. "--" and "-x" appear in neither expected list, since filtering stops
  // there.
  const Case cases[] = {
      {"forwarding removed", false, {"-v", "-L", "8080:x:80", "-i", "key"}, {"-v", "-i", "key"}, {"-L", "8080:x:80"}},
      {"verbosity runs", false, {"-vvv", "-vx"}, {"-vvv"}, {"-vx"}},
      {"allowed flags", false, {"-q", "-t", "-C", "-T", "-e", "~"}, {"-q", "-t", "-C", "-T", "-e", "~"}, {}},
      {"allowed argument taken whatever it is", false, {"-i", "-N"}, {"-i", "-N"}, {}},
      {"long and attached forms", false, {"--user", "bob", "-ifile", "-"}, {}, {"--user", "bob", "-ifile", "-"}},
      {"-- and what follows dropped", false, {"-v", "--", "-x"}, {"-v"}, {}},
      {"scp flags", true, {"-r", "-p", "-3", "-B", "-R", "-C", "-q", "-vv"}, {"-r", "-p", "-3", "-B", "-R", "-C", "-q", "-vv"}, {}},
      {"scp arguments", true, {"-l", "100", "-c", "aes", "-P", "22"}, {"-l", "100", "-c", "aes"}, {"-P", "22"}},
      {"scp refuses ssh options", true, {"-i", "key", "-o", "X=y"}, {}, {"-i", "key", "-o", "X=y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same operands go into each case and must come back untouched, whichever options were
    // dropped.
    Args rest = {"host", "cmd"};
    FilteredArgs f = c.scp ? FilterForNativeSCPMode(c.options, rest) : FilterForNativeMode(c.options, rest);
    EXPECT_EQ(f.options, c.kept);
    EXPECT_EQ(f.removed, c.removed);
    EXPECT_EQ(f.rest, rest);
  }
}

TEST(NativeFilters, WarningNamesEachRemovedElementOnce) {
  EXPECT_EQ(NativeStrippedWarning({"-L", "8080:x:80"}), "-L 8080:x:80");
  // Repeats are judged by element, not by option and argument: the second "-L" is left out while
  // its argument "2:x:2" still appears.
  EXPECT_EQ(NativeStrippedWarning({"-A", "-L", "1:x:1", "-A", "-L", "2:x:2"}), "-A -L 1:x:1 2:x:2");
  EXPECT_EQ(NativeStrippedWarning({}), "");
}

}  // namespace
}  // namespace korvel::cli::cmd::ssh
