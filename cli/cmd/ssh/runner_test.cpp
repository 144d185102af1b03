// The pieces of the session runners that need no server: argument vectors,
// program lookup, the key folder, exit statuses and the address rules, with a
// stand-in ssh(1) that records what it was given.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmd/ssh/exec_runner.h"
#include "cli/cmd/ssh/key_files.h"
#include "cli/cmd/ssh/native_runner.h"
#include "cli/cmd/ssh/sign_cmd.h"
#include "cli/cmd/ssh/target.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::cmd::ssh {
namespace {

namespace fs = std::filesystem;

using korvel::test_paths::TempDir;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // name is kept as a pointer only, so it has to outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was set but empty is put back as empty, while one that was not set is
    // removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a content
// mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BuildExecSSHArgs, Vectors) {
  SessionInputs in{"alice", "10.0.0.5", 2222, "key", "cert", {"-N"}, {}};
  // The vector carries the two paths, never the texts "key" and "cert". Our own -o options stand
  // before the caller's "-N", and ssh(1) uses the first value it obtains for a setting. The host
  // follows all options, because the words after it are the remote command.
  EXPECT_EQ(BuildExecSSHArgs("/usr/bin/ssh", in, "/t/k", "/t/c"),
            (std::vector<std::string>{"/usr/bin/ssh",
                                      "-l", "alice",
                                      "-i", "/t/k",
                                      "-o", "CertificateFile=/t/c",
                                      "-o", "PubkeyAuthentication=yes",
                                      "-o", "PreferredAuthentications=publickey,keyboard-interactive,password",
                                      "-o", "IdentitiesOnly=yes",
                                      "-o", "PasswordAuthentication=yes",
                                      "-o", "KbdInteractiveAuthentication=yes",
                                      "-o", "LogLevel=ERROR",
                                      "-p", "2222",
                                      "-N",
                                      "10.0.0.5"}));
  // An empty user, port 0 and an empty certificate path each leave their option out, which the
  // loop below checks.
  SessionInputs plain{"", "db", 0, "key", "", {"--"}, {"ssh", "db2", "uptime"}};
  std::vector<std::string> argv = BuildExecSSHArgs("ssh", plain, "/t/k", "");
  std::vector<std::string> tail(argv.end() - 5, argv.end());
  // The "--" stays in front of the host, so the remote "ssh db2 uptime" keeps its words and order.
  EXPECT_EQ(tail, (std::vector<std::string>{"--", "db", "ssh", "db2", "uptime"}));
  // No host key setting may appear either: that check is left to ssh(1) and its own configuration.
  for (const auto& a : argv) {
    EXPECT_NE(a, "-l");
    EXPECT_NE(a, "-p");
    EXPECT_EQ(a.find("CertificateFile"), std::string::npos);
    EXPECT_EQ(a.find("HostKey"), std::string::npos);
    EXPECT_EQ(a.find("KnownHosts"), std::string::npos);
  }
}

TEST(FindExecSSHPath, EnvironmentPathAndFallbacks) {
  TempDir dir;
  std::string exe = dir.Write("ssh", "#!/bin/sh\n", fs::perms::owner_all);
  std::string plain = dir.Write("plain", "", fs::perms::owner_read);
  fs::create_directory(dir.path() + "/folder");
  {
    // Blanks and a newline around the path are trimmed before it is checked.
    ScopedEnv env("KORVEL_SSH_BINARY", "  " + exe + "\n");
    EXPECT_EQ(*FindExecSSHPath(), exe);
  }
  for (const std::string& bad : {dir.path() + "/folder", plain, dir.path() + "/missing"}) {
    ScopedEnv env("KORVEL_SSH_BINARY", bad);
    // PATH holds a working ssh here, so the expected error shows that a bad value in the variable
    // does not fall through to the PATH search.
    ScopedEnv path("PATH", dir.path());
    auto found = FindExecSSHPath();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().What(), "KORVEL_SSH_BINARY=\"" + bad + "\": not an executable file");
  }
  {
    // A value of blanks alone counts as not set, and the search then passes over a PATH folder
    // that does not exist.
    ScopedEnv blanks("KORVEL_SSH_BINARY", "   ");
    ScopedEnv path("PATH", "/nonexistent:" + dir.path());
    EXPECT_EQ(*FindExecSSHPath(), exe);
  }
  {
    ScopedEnv blanks("KORVEL_SSH_BINARY", "");
    ScopedEnv path("PATH", "/nonexistent");
    auto found = FindExecSSHPath();
    // The outcome depends on the machine: /usr/bin/ssh is expected if it is there, and the error
    // only if /usr/local/bin/ssh is missing as well.
    if (IsExecutable("/usr/bin/ssh")) {
      EXPECT_EQ(*found, "/usr/bin/ssh");
    } else if (!IsExecutable("/usr/local/bin/ssh")) {
      EXPECT_EQ(found.error().What(), "ssh executable not found in PATH or in common locations");
    }
  }
}

TEST(SessionKeyFiles, OnePrivateFolderGoneAfterwards) {
  TempDir tmp;
  // Puts the key folder below a directory of the test's own, so that its parent can be compared.
  ScopedEnv env("TMPDIR", tmp.path());
  std::string folder, key, cert;
  {
    auto files = SessionKeyFiles::Write("KEY", "CERT");
    ASSERT_TRUE(files) << files.error().What();
    // The paths are kept in strings declared outside the block, because files is destroyed at its
    // end and the folder is looked up after that.
    folder = files->folder();
    key = files->key_path();
    cert = files->cert_path();
    EXPECT_EQ(fs::path(folder).parent_path(), tmp.path());
    EXPECT_TRUE(fs::path(key).filename().string().starts_with("korvel-ssh-key-"));
    EXPECT_TRUE(fs::path(cert).filename().string().starts_with("korvel-ssh-cert-"));
    EXPECT_EQ(fs::path(key).parent_path(), folder);
    EXPECT_EQ(fs::path(cert).parent_path(), folder);
    // Compared for equality, so an extra bit for group or others fails: 0700 for the folder and
    // 0600 for each file.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(cert).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(key), "KEY");
    EXPECT_EQ(ReadFile(cert), "CERT");
  }
  // Leaving the block destroyed files, and that alone must have removed the folder.
  EXPECT_FALSE(fs::exists(folder));

  auto no_cert = SessionKeyFiles::Write("KEY", "");
  ASSERT_TRUE(no_cert);
  EXPECT_EQ(no_cert->cert_path(), "");

  // A certificate does not make up for a missing key.
  auto empty = SessionKeyFiles::Write("", "CERT");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "private key required (JIT flow)");
}

// A forked child writes the files, reports the folder through a pipe and waits. The parent sends
// the signal and then checks two things: the folder is gone, and the child still died of that
// signal.
TEST(SessionKeyFiles, FatalSignalRemovesTheFolder) {
  TempDir tmp;
  for (int sig : {SIGHUP, SIGQUIT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TMPDIR", tmp.path().c_str(), 1);
      sigset_t none;
      sigemptyset(&none);
      // The signal mask is inherited across fork, so it is cleared here; a blocked signal would
      // stay pending and the parent would wait forever.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      auto files = SessionKeyFiles::Write("KEY", "CERT");
      // If writing failed the name is empty, no bytes reach the pipe, and the parent stops at its
      // check that n is above zero.
      std::string folder = files ? files->folder() : "";
      (void)!write(pipefd[1], folder.data(), folder.size());
      close(pipefd[1]);
      // Keeps files alive until the signal comes, so its destructor cannot be what removes the
      // folder.
      pause();
      _exit(0);
    }
    // The parent has to close its copy of the write end, or read would never see the end of the
    // pipe if the child died without writing.
    close(pipefd[1]);
    char buf[512];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    close(pipefd[0]);
    ASSERT_GT(n, 0);
    std::string folder(buf, static_cast<size_t>(n));
    // Checked before the signal is sent; otherwise a folder that never existed would pass the last
    // check.
    EXPECT_TRUE(fs::exists(folder));
    kill(pid, sig);
    int status = 0;
    // Waiting first makes sure the child has finished its cleanup before the folder is looked up.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // A handler that cleaned up and then called exit would fail here: the caller must still see
    // death by the signal.
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(fs::exists(folder));
  }
}

// A stand-in ssh(1): records its arguments and its key files' modes, exits
// with the status in $FAKE_SSH_EXIT (or kills itself with $FAKE_SSH_SIGNAL).
constexpr const char* kFakeSSH = R"sh(#!/bin/sh
out="$FAKE_SSH_RECORD"
: > "$out"
for a in "$@"; do printf '%s\n' "$a" >> "$out"; done
while [ $# -gt 0 ]; do
  case "$1" in
    -i) stat -c 'key %a %n' "$2" >> "$out.modes"; stat -c 'folder %a %n' "$(dirname "$2")" >> "$out.modes"; shift ;;
    -o) case "$2" in CertificateFile=*) stat -c 'cert %a' "${2#CertificateFile=}" >> "$out.modes" ;; esac; shift ;;
  esac
  shift
done
[ -n "$FAKE_SSH_SIGNAL" ] && kill -"$FAKE_SSH_SIGNAL" $$
exit "${FAKE_SSH_EXIT:-0}"
)sh";

TEST(RunExec, WithoutATerminalOnOurStreams) {
  ASSERT_FALSE(isatty(STDIN_FILENO)) << "run the tests without a terminal on standard input";
  TempDir dir, tmp;
  std::string fake = dir.Write("ssh", kFakeSSH, fs::perms::owner_all);
  std::string record = dir.path() + "/record";
  // The three variables choose the program to run, the place for the key folder and the file the
  // script records into.
  ScopedEnv bin("KORVEL_SSH_BINARY", fake), tmpdir("TMPDIR", tmp.path()), rec("FAKE_SSH_RECORD", record);
  task::Context ctx = task::Context::Background();
  SessionInputs in{"alice", "10.0.0.5", 0, "KEY", "CERT", {"-v"}, {"uptime"}};

  struct Case {
    const char* exit;
    const char* signal;
    int status;
  };
  // An exit status is passed on as it is, 3 giving 3, while death by a signal gives -1.
  for (const Case& c : {Case{"0", "", 0}, Case{"3", "", 3}, Case{"0", "KILL", -1}}) {
    // The script sends itself a signal only if the variable is not empty, so "" means a plain
    // exit.
    ScopedEnv e("FAKE_SSH_EXIT", c.exit), s("FAKE_SSH_SIGNAL", c.signal);
    // The script appends to this file, so lines from the round before would satisfy the checks
    // below. The argument record needs no removal, since the script empties it at its start.
    fs::remove(record + ".modes");
    auto status = RunExec(ctx, in);
    ASSERT_TRUE(status) << status.error().What();
    EXPECT_EQ(*status, c.status);
    std::string modes = ReadFile(record + ".modes");
    EXPECT_NE(modes.find("key 600 "), std::string::npos) << modes;
    EXPECT_NE(modes.find("folder 700 "), std::string::npos) << modes;
    EXPECT_NE(modes.find("cert 600"), std::string::npos) << modes;
    // This holds for the killed round too: the files go away however the child ended.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "key files left behind";
  }
  // Holds the arguments of the last round, which the script wrote before it killed itself.
  std::string args = ReadFile(record);
  // The key path starting below TMPDIR shows that ssh(1) was handed the temporary file. Options,
  // host and remote command close the list in that order.
  EXPECT_TRUE(args.starts_with("-l\nalice\n-i\n" + tmp.path() + "/korvel-ssh-")) << args;
  EXPECT_TRUE(args.ends_with("-v\n10.0.0.5\nuptime\n")) << args;

  ScopedEnv missing("KORVEL_SSH_BINARY", dir.path() + "/none");
  auto not_found = RunExec(ctx, in);
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(NativeSSHAddress, Rules) {
  struct Case {
    std::string host;
    int port;
    std::string address;
  };
  const Case cases[] = {
      {"10.0.0.5", 0, "10.0.0.5:22"},         {"10.0.0.5:2200", 0, "10.0.0.5:2200"},
      {"10.0.0.5", 2222, "10.0.0.5:2222"},    {"10.0.0.5:2200", 2222, "10.0.0.5:2222"},
      {"fd00::5", 0, "[fd00::5]:22"},         {"fd00::5", 2222, "[fd00::5]:2222"},
      {"[fd00::5]:2200", 0, "[fd00::5]:2200"}, {"[fd00::5]:2200", 22, "[fd00::5]:22"},
      {"db.internal", -1, "db.internal:22"},
  };
  for (const Case& c : cases) {
    auto address = NativeSSHAddress(c.host, c.port);
    ASSERT_TRUE(address) << c.host;
    EXPECT_EQ(*address, c.address) << c.host << " " << c.port;
  }
  EXPECT_EQ(NativeSSHAddress("", 22).error().What(), "hostname is empty");
}

// Fixes the order of the checks. The first case has an unusable key as well as an empty host, and
// the host is what gets reported; the other cases fail on the key.
TEST(RunNative, KeyMaterialErrorsBeforeAnyConnection) {
  task::Context ctx = task::Context::Background();
  // Handed over in place of the private key, to get the hint that the two were mixed up; "junk"
  // fails with the same message but without the hint.
  const std::string cert_line = "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29t";
  struct Case {
    SessionInputs in;
    std::string error;
  };
  // Port 9 on loopback: nothing would answer, so an error here proves no dial.
  const Case cases[] = {
      {{"", "", 0, "KEY", "", {}, {}}, "hostname is empty"},
      {{"", "127.0.0.1", 9, "", "", {}, {}}, "private key required (JIT flow)"},
      {{"", "127.0.0.1", 9, cert_line, "", {}, {}},
       "parse private key: not an OpenSSH private key (hint: key material looks like a certificate)"},
      {{"", "127.0.0.1", 9, "junk", "", {}, {}}, "parse private key: not an OpenSSH private key"},
  };
  for (const Case& c : cases) {
    auto status = RunNative(ctx, c.in);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().What(), c.error);
  }
  // The type name decides, whatever key data follows: the second line has no data at all, and a
  // plain public key is refused.
  EXPECT_TRUE(LooksLikeCertificate("ssh-rsa-cert-v01@openssh.com AAAA"));
  EXPECT_TRUE(LooksLikeCertificate("x-cert@openssh.com"));
  EXPECT_FALSE(LooksLikeCertificate("ssh-ed25519 AAAA"));
}

TEST(Target, ParseAndValidate) {
  EXPECT_EQ(ParseTarget("").error().What(),
            "Resource (alias or identifier) is required; example: korvel ssh my-server or korvel ssh user@my-server");
  // A user name with nothing behind the "@" names no resource and fails.
  EXPECT_FALSE(ParseTarget("ops@"));
  auto plain = ParseTarget("db1");
  EXPECT_EQ(plain->username, "");
  EXPECT_EQ(plain->resource, "db1");
  // A leading "@" is accepted and means that no user was given.
  auto at_start = ParseTarget("@db1");
  EXPECT_EQ(at_start->username, "");
  EXPECT_EQ(at_start->resource, "db1");
  // The split is at the first "@", so later ones belong to the resource.
  auto two = ParseTarget("ops@db1@corp");
  EXPECT_EQ(two->username, "ops");
  EXPECT_EQ(two->resource, "db1@corp");

  // Both IPv6 spellings pass, and 253 characters is the longest name accepted; the list below has
  // 254.
  for (std::string host : {std::string("db1"), std::string("10.0.0.5"), std::string("fd00::5"),
                           std::string("[fd00::5]"), std::string("db-1.corp.example"), std::string(253, 'a')}) {
    EXPECT_TRUE(ValidateSSHHost(host)) << host;
  }
  // A leading dash would be read by ssh(1) as an option. Ports, user parts, zone suffixes, blanks,
  // control characters and non-ASCII bytes are refused as well, and brackets are accepted around
  // IPv6 only.
  for (std::string host : {std::string(""), std::string("-oProxyCommand=sh"), std::string("a b"), std::string("a\tb"),
                           std::string("a\nb"), std::string("u@h"), std::string("a/b"), std::string("a\x7f"),
                           std::string(254, 'a'), std::string("h\xc3\xa9"), std::string("127.0.0.1:2222"),
                           std::string("[10.0.0.5]"), std::string("[fd00::5]:22"), std::string("fd00::5%eth0"),
                           std::string("db;x"), std::string("db\"x")}) {
    EXPECT_FALSE(ValidateSSHHost(host)) << host;
  }
  EXPECT_EQ(ValidateSSHHost("-oProxyCommand=x").error().What(),
            "the portal returned an invalid SSH host \"-oProxyCommand=x\": not a host name or IP address");
  // An empty user name is valid, and BuildExecSSHArgs then leaves out "-l".
  for (std::string user : {"", "ops", "a.b_c-d", "Root9"}) EXPECT_TRUE(ValidateSSHUsername(user)) << user;
  for (std::string user : {"-oX", "a b", "a@b", "a;b", "a/b", "$(x)"}) EXPECT_FALSE(ValidateSSHUsername(user)) << user;
}

TEST(SignFormat, ExpiresIn) {
  // Only the largest unit is shown and the remainder is cut off: 119 seconds is 1 minute, and
  // 86399 / 3600 gives 23 hours. Seconds have no singular form, and zero or less gives "-".
  const std::pair<int64_t, const char*> cases[] = {
      {0, "-"},          {-5, "-"},          {1, "1 seconds"},   {59, "59 seconds"},    {60, "1 minute"},
      {119, "1 minute"}, {3599, "59 minutes"}, {3600, "1 hour"}, {86399, "23 hours"}, {86400, "1 day"},
      {172800, "2 days"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatExpiresIn(seconds), text) << seconds;
}

TEST(SignFormat, Dates) {
  ScopedEnv tz("TZ", "Asia/Shanghai");
  // Makes the C library take up the new TZ before the dates are formatted.
  tzset();
  EXPECT_EQ(FormatSignDate(""), "-");
  // Text that is not a date comes back unchanged rather than as an error.
  EXPECT_EQ(FormatSignDate("yesterday"), "yesterday");
  EXPECT_EQ(FormatSignDate("2026-03-05T14:07:59Z"), "Mar 5, 2026 14:07 UTC");
  // The clock time stays in the offset the text carries. +08:00 is also the local offset here and
  // prints as the zone name CST; the next case, -05:30, is not local and prints as a number.
  // Seconds and fractions are dropped.
  EXPECT_EQ(FormatSignDate("2026-03-05T22:07:00+08:00"), "Mar 5, 2026 22:07 CST");
  EXPECT_EQ(FormatSignDate("2026-12-25T01:02:03.5-05:30"), "Dec 25, 2026 01:02 -0530");
}

TEST(SignFormat, TableRows) {
  EXPECT_TRUE(SignCertTableRows(nullptr).empty());
  api::SignSSHKeyData data;
  data.KeyID = "k1";
  data.ValidPrincipals = {"ops", "root"};
  data.ExpiresInSeconds = 300;
  auto rows = SignCertTableRows(&data);
  // The number of rows is fixed: a date that was not set gives a row with "-" rather than no row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Key ID", "k1"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"Principals", "ops, root"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"Valid after", "-"}));
  // 300 / 60 gives the 5 minutes.
  EXPECT_EQ(rows[4], (std::vector<std::string>{"Expires in", "5 minutes"}));
  data.ValidPrincipals.clear();
  EXPECT_EQ(SignCertTableRows(&data)[1][1], "-");

  // What the portal sends reaches the terminal escaped.
  data.KeyID = "k\x1b]0;owned\x07";
  data.ValidPrincipals = {"ops\x1b[2J", "root"};
  // Not a date, so the formatter hands it back as it is, and the escaping has to cover that path
  // too.
  data.ValidAfter = "\x1b[31mlater";
  rows = SignCertTableRows(&data);
  // The escape byte becomes four visible characters, while the printable text around it stays as
  // it was.
  EXPECT_EQ(rows[0][1], "k\\x1b]0;owned\\x07");
  EXPECT_EQ(rows[1][1], "ops\\x1b[2J, root");
  EXPECT_EQ(rows[2][1], "\\x1b[31mlater");
}

}  // namespace
}  // namespace korvel::cli::cmd::ssh
