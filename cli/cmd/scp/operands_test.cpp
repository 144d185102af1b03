// Which scp(1) operand names the resource, and what reaches scp(1).
#include "cli/cmd/scp/operands.h"

#include <gtest/gtest.h>

#include "cli/cmd/scp/scp_runner.h"

namespace korvel::cli::cmd::scp {
namespace {

// SplitSCPOperand is covered through ParseSCPRemoteHost, which is the function called here.
TEST(SCPOperands, SplitAndParse) {
  struct Case {
    Args args;
    bool found;
    std::string user, host;
  };
  const Case cases[] = {
      {{"./f", "db1:/tmp/"}, true, "", "db1"},
      {{"alice@db1:/var/log/syslog", "./syslog"}, true, "alice", "db1"},
      {{"@db1:/x", "bob@db2:/y"}, true, "bob", "db2"},  // an empty side is passed over
      {{"db1@:/x"}, false, "", ""},
      {{"db1:", "./x"}, false, "", ""},  // an empty path is local
      {{":/x", "./y"}, false, "", ""},
      {{"-o", "X=y:z", "./f"}, true, "", "X=y"},  // option arguments are looked at too
  };
  for (const Case& c : cases) {
    RemoteHost remote;
    // An ASSERT ends the whole test at the first wrong case, and the first argument names that
    // case. remote is new on each pass, so nothing carries over from the case before.
    ASSERT_EQ(ParseSCPRemoteHost(c.args, remote), c.found) << c.args[0];
    // When nothing is found the output is left untouched, so there is nothing to compare.
    if (c.found) {
      EXPECT_EQ(remote.username, c.user);
      EXPECT_EQ(remote.host, c.host);
    }
  }
}

TEST(SCPOperands, Count) {
  EXPECT_EQ(CountSCPOperands({"a", "b"}), 2);
  EXPECT_EQ(CountSCPOperands({"a"}), 1);
  // "-r" takes no value, while "22" and "key" are skipped as values of "-P" and "-i"; only "a" and
  // "b" are left.
  EXPECT_EQ(CountSCPOperands({"-r", "-P", "22", "-i", "key", "a", "b"}), 2);
  // A lone "-" and an empty word count as operands; "-q" does not.
  EXPECT_EQ(CountSCPOperands({"-", "", "-q"}), 2);
  EXPECT_EQ(CountSCPOperands({"a", "--", "-b", "c"}), 3);
  // An option at the very end has no value to skip, and the loop must not step past the list.
  EXPECT_EQ(CountSCPOperands({"-o"}), 0);
}

TEST(SCPOperands, Rewrite) {
  struct Case {
    std::string element, user, host, out;
  };
  const Case cases[] = {
      {"db1:/tmp/", "root", "10.0.0.5", "root@10.0.0.5:/tmp/"},
      {"alice@db1:/var/log/syslog", "root", "10.0.0.5", "root@10.0.0.5:/var/log/syslog"},
      {"db1:/tmp", "", "10.0.0.5", "10.0.0.5:/tmp"},
      {"db1:/tmp", "ops", "fd00::5", "ops@[fd00::5]:/tmp"},
      {"db2:/tmp", "root", "10.0.0.5", "db2:/tmp"},
      {"Db1:/tmp", "root", "10.0.0.5", "Db1:/tmp"},
      {"@db1:/tmp", "root", "10.0.0.5", "@db1:/tmp"},
      {"./local", "root", "10.0.0.5", "./local"},
      {"db1:", "root", "10.0.0.5", "db1:"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteSCPOperand(c.element, "db1", c.user, c.host), c.out) << c.element;
}

TEST(BuildExecSCPArgs, Vector) {
  // "k" and "c" are the key and certificate contents. They must not appear in the argument list,
  // which carries the file paths "/t/k" and "/t/c" instead.
  SCPInputs in{{"root", "10.0.0.5", 2222, "k", "c", {"-r"}, {"./dir", "db1:~/"}}, "db1"};
  // The order is part of the check: fixed options, port, the user's options, then operands. "~/"
  // passes through unexpanded, for the remote side to resolve.
  EXPECT_EQ(BuildExecSCPArgs("/usr/bin/scp", in, "/t/k", "/t/c"),
            (std::vector<std::string>{"/usr/bin/scp", "-i", "/t/k", "-o", "CertificateFile=/t/c", "-o",
                                      "PubkeyAuthentication=yes", "-o", "PreferredAuthentications=publickey", "-o",
                                      "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no", "-o",
                                      "KbdInteractiveAuthentication=no", "-o", "LogLevel=ERROR", "-P", "2222", "-r",
                                      "./dir", "root@10.0.0.5:~/"}));
}

}  // namespace
}  // namespace korvel::cli::cmd::scp
