/*
 * Checks the detached launch against real processes. The text helpers (arguments, quoting,
 * exports, report line, ending reason) are compared with expected values, while the launch runs a
 * shell script in place of the program and, where needed, a stub sudo. The scripts and the test
 * meet in one record folder: the scripts write there what they were given, the file "does" tells
 * the child how to go on, and a FIFO holds a child back until the test releases it. Stubs and
 * commands must be written before RunDetached, since the child may run at once.
 */
#include "cli/cmd/up/client/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/cmd/testing/run_korvel.h"
#include "cli/cmd/up/client/handover.h"
#include "cli/cmd/up/client/parsed_flags_test_util.h"
#include "lib/fsutil/atomic_file.h"

namespace korvel::cli::cmd::up::client {
namespace {

using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

TEST(ChildArgumentsTest, CarriesWhatTheUserGaveAndNeverTheSecret) {
  struct Case {
    std::string name;
    Strings args;
    bool account_mode;
    Strings want;
  };
  // Durations come out in Go's style and not as typed: 90s becomes 1m30s and 1500ms becomes 1.5s.
  // The two --upstream-dns flags become one comma-joined value, and a true switch is written bare
  // while a false one needs =false.
  const std::vector<Case> cases = {
      {"account mode: no credentials", {}, true, {"up", "client", "--endpoint", "https://portal"}},
      {"explicit mode: the id only",
       {"--id", "dev-1", "--secret", "s3cret"},
       false,
       {"up", "client", "--id", "dev-1", "--endpoint", "https://portal"}},
      {"every flag given, in a fixed order",
       {"--upstream-dns", "1.1.1.1", "--upstream-dns", "8.8.4.4:53", "--tunnel-dns", "--override-dns=false",
        "--tls-client-cert", "/c.pem", "--holepunch=false", "--ping-timeout", "90s", "--ping-interval", "1500ms",
        "--http-addr", ":8080", "--log-level", "debug", "--interface-name", "kv0", "--netstack-dns", "9.9.9.9",
        "--mtu", "1400"},
       true,
       {"up", "client", "--endpoint", "https://portal", "--mtu", "1400", "--netstack-dns", "9.9.9.9",
        "--interface-name", "kv0", "--log-level", "debug", "--http-addr", ":8080", "--ping-interval", "1.5s",
        "--ping-timeout", "1m30s", "--holepunch=false", "--tls-client-cert", "/c.pem", "--override-dns=false",
        "--tunnel-dns", "--upstream-dns", "1.1.1.1,8.8.4.4:53"}},
      {"defaults given explicitly still travel",
       {"--mtu", "1280", "--holepunch", "--override-dns"},
       true,
       {"up", "client", "--endpoint", "https://portal", "--mtu", "1280", "--holepunch", "--override-dns"}},
      {"match domains and local routes whenever set, then positional arguments",
       {"--match-domains", "*.corp,a.internal", "--prefer-local-routes"},
       true,
       {"up", "client", "--endpoint", "https://portal", "--match-domains", "*.corp,a.internal",
        "--prefer-local-routes", "extra"}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseUpFlags(c.args);
    Strings positional = c.want.back() == "extra" ? Strings{"extra"} : Strings{};
    EXPECT_EQ(ChildArguments(parsed->flags, parsed->opts, "https://portal", parsed->opts.id, c.account_mode,
                             positional),
              c.want)
        << c.name;
  }
}

TEST(ChildArgumentsTest, ConfigurationValuesTravelOnlyForMatchDomainsAndLocalRoutes) {
  auto parsed = ParseUpFlags({});
  // As the configuration defaults leave them: not given on the command line.
  parsed->opts.override_dns = false;
  // Set in the options but not marked as given in the flag set, these servers must stay out of the
  // child's arguments; the match domains and local routes below must go in by value alone.
  parsed->opts.upstream_dns = {"9.9.9.9"};
  parsed->opts.match_domains = {"*.corp"};
  parsed->opts.prefer_local_routes = true;
  EXPECT_EQ(ChildArguments(parsed->flags, parsed->opts, "e", "", true, {}),
            (Strings{"up", "client", "--endpoint", "e", "--match-domains", "*.corp", "--prefer-local-routes"}));
}

// The empty word needs its own pair of quotes, or the shell would drop the argument altogether.
TEST(ShellQuoteTest, SingleQuotesWithEscapedQuotes) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(SudoShellText({{"A", "1"}, {"B", "x y"}}, "/bin/k", {"up", "a'b"}),
            "export A='1' && export B='x y' && exec '/bin/k' 'up' 'a'\\''b'");
  // With no exports there must be no leading &&, which sh would refuse as a syntax error.
  EXPECT_EQ(SudoShellText({}, "/bin/k", {}), "exec '/bin/k'");
}

// An exported name loses its old entry and the new one is appended, so the order of the result
// changes. KORVEL_SUBPROCESSES stays, which shows that names are compared whole up to the equals
// sign and not by prefix.
TEST(WithExportsTest, TheExportsOutvoteOurVariables) {
  EXPECT_EQ(WithExports({"HOME=/h", "KORVEL_SUBPROCESS=0", "KORVEL_SUBPROCESSES=x", "B=old"},
                        {{"KORVEL_SUBPROCESS", "1"}, {"B", "new"}}),
            (Strings{"HOME=/h", "KORVEL_SUBPROCESSES=x", "KORVEL_SUBPROCESS=1", "B=new"}));
  EXPECT_EQ(WithExports({"A=1"}, {}), Strings{"A=1"});
}

// A folder with a program that records its arguments, environment, session
// and standard input and output, and then does what the test wrote into "does", and a stub
// sudo that records its own before it runs the real sh.
class DetachedLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Quotes, blanks and a dollar in the program's own path too.
    child_dir_ = dir_.path() + "/it's \"a\" $HOME dir";
    std::filesystem::create_directories(child_dir_);
    stubs_ = dir_.path() + "/stubs";
    std::filesystem::create_directories(stubs_);
    record_ = dir_.path() + "/record";
    std::filesystem::create_directories(record_);
    // The order matters: the arguments go to child.tmp, which is renamed to child.argv last, so
    // once child.argv exists the other records are complete. Field 6 of the stat line is the
    // session. $$ stays the script's own pid inside a substitution, so readlink sees the script's
    // descriptors and not the substitution's pipe.
    Script(child_dir_ + "/korvel",
           "printf '%s\\0' \"$@\" > \"$RECORD/child.tmp\"\nenv > \"$RECORD/child.env\"\n"
           "cut -d' ' -f6 /proc/$$/stat > \"$RECORD/child.session\"\necho $$ > \"$RECORD/child.pid\"\n"
           "stdio=$(readlink /proc/$$/fd/0 /proc/$$/fd/1)\necho \"$stdio\" > \"$RECORD/child.stdio\"\n"
           "mv \"$RECORD/child.tmp\" \"$RECORD/child.argv\"\n"
           "if [ -f \"$RECORD/does\" ]; then . \"$RECORD/does\"; fi\n");
  }
  void Script(const std::string& path, const std::string& body) {
    ASSERT_TRUE(fsutil::WriteFileAtomic(path, "#!/bin/sh\n" + body, {.mode = 0755}));
  }
  // A stub that records "$@" and its environment under name, then runs body.
  void Stub(const std::string& name, const std::string& then) {
    Script(stubs_ + "/" + name, "printf '%s\\0' \"$@\" > \"$RECORD/" + name + ".argv\"\nenv > \"$RECORD/" + name +
                                    ".env\"\n" + then + "\n");
  }
  // What the child does after its records (sh, with "$RECORD").
  void ChildDoes(const std::string& commands) {
    ASSERT_TRUE(fsutil::WriteFileAtomic(record_ + "/does", commands + "\n", {.mode = 0644}));
  }
  static Strings ReadWords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Strings words;
    // Takes only words closed by a NUL, and keeps empty ones, so an empty argument is not lost. A
    // missing file reads as empty and gives no words.
    for (size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
      words.push_back(data.substr(start, end - start));
    }
    return words;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool WaitForChild() {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(record_ + "/child.argv")) return true;
      std::this_thread::sleep_for(milliseconds(25));
    }
    return false;
  }
  // KORVEL_SUBPROCESS=0 in env clashes with the export of 1, so a test can tell which one the
  // child got. The environment is given whole and not taken from the test's own; RECORD is how the
  // scripts find their folder.
  DetachedLaunch Launch(const Strings& args, bool as_root) {
    return DetachedLaunch{
        .executable = child_dir_ + "/korvel",
        .args = args,
        .exports = {{"KORVEL_SUBPROCESS", "1"}, {"KORVEL_CREDENTIALS_FROM_KEYRING", "1"}},
        .as_root = as_root,
        .search_path = stubs_,
        .env = {"PATH=/usr/bin:/bin", "RECORD=" + record_, "HOME=/nonexistent", "KORVEL_SUBPROCESS=0"},
    };
  }

  cmd::testing::TempHome dir_;
  std::string child_dir_, stubs_, record_;
};

TEST_F(DetachedLaunchTest, RootStartsTheChildItselfInASessionOfItsOwn) {
  // exec keeps the shell's pid, the one in child.pid, so the SIGTERM below reaches the sleep
  // itself and leaves no process behind.
  ChildDoes("exec sleep 30");  // ended by the test
  // Words a shell would expand, split or run if one were in the way: substitutions, quotes,
  // blanks, a newline, a lone backslash and an empty word. They must arrive unchanged.
  const Strings args = {"up",        "client",   "--endpoint", "https://portal/$(touch /tmp/x);`id`",
                        "--match-domains", "*.corp,it's \"q\"", "a b\tc", "", "\\", "--x=$HOME", "a\nb"};
  auto watch = RunDetached(task::Context::Background(), Launch(args, true));
  ASSERT_TRUE(watch) << watch.error().error.What();
  ASSERT_TRUE(WaitForChild());
  EXPECT_EQ(ReadWords(record_ + "/child.argv"), args);
  const std::string env = ReadText(record_ + "/child.env");
  EXPECT_NE(env.find("KORVEL_SUBPROCESS=1\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("KORVEL_SUBPROCESS=0\n"), std::string::npos) << env;
  EXPECT_NE(env.find("KORVEL_CREDENTIALS_FROM_KEYRING=1\n"), std::string::npos);
  EXPECT_NE(env.find("RECORD=" + record_), std::string::npos);
  // A session leader's session id is its own pid, so equal records prove a new session.
  EXPECT_EQ(ReadText(record_ + "/child.session"), ReadText(record_ + "/child.pid"));
  EXPECT_EQ(ReadText(record_ + "/child.stdio"), "/dev/null\n/dev/null\n");
  // No sh, no sudo.
  EXPECT_FALSE(std::filesystem::exists(record_ + "/sudo.argv"));
  EXPECT_FALSE((*watch)->ended().Done());
  ASSERT_EQ(::kill(std::stoi(ReadText(record_ + "/child.pid")), SIGTERM), 0);
  EXPECT_TRUE((*watch)->ended().WaitFor(std::chrono::seconds(20)));
}

TEST_F(DetachedLaunchTest, WithoutRootSudoRunsTheShellThatHandsOver) {
  // The launch calls sudo with sh, -c and the text; the stub drops the word sh and runs the real
  // one with the rest, without a change of user.
  Stub("sudo", "shift\nexec /bin/sh \"$@\"");
  // The first copy reports the child it started; this one is both, and ends.
  ChildDoes("echo \"$$ $(cut -d' ' -f22 /proc/$$/stat)\"");
  auto watch = RunDetached(task::Context::Background(), Launch({"up", "client"}, false));
  ASSERT_TRUE(watch) << watch.error().error.What();
  ASSERT_TRUE(WaitForChild());
  const Strings sudo = ReadWords(record_ + "/sudo.argv");
  ASSERT_EQ(sudo.size(), 3u);
  EXPECT_EQ(sudo[0], "sh");
  EXPECT_EQ(sudo[1], "-c");
  EXPECT_EQ(ReadWords(record_ + "/child.argv"), (Strings{"up", "client"}));
  const std::string env = ReadText(record_ + "/child.env");
  EXPECT_NE(env.find("KORVEL_SUBPROCESS=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find(std::string(kHandOverEnv) + "=1\n"), std::string::npos) << env;
  EXPECT_TRUE((*watch)->ended().WaitFor(std::chrono::seconds(20)));
}

// The pipe ends with the child, and what the child said comes with it;
// while it runs the watch waits.
TEST_F(DetachedLaunchTest, TheWatchSeesTheChildsWordsAndItsEnd) {
  ChildDoes("echo 'Error: failed to setup log file: denied' >&2\nread -r line < \"$RECORD/release\"\nexit 1");
  // The FIFO must exist before the launch: opening it for reading blocks until a writer comes,
  // which holds the child. Without it the read would fail and the child would end at once.
  ASSERT_EQ(::mkfifo((record_ + "/release").c_str(), 0600), 0);
  auto watch = RunDetached(task::Context::Background(), Launch({"up"}, true));
  ASSERT_TRUE(watch) << watch.error().error.What();
  // The child's text arrives through the pipe in its own time, so this waits up to 2000 times 5
  // ms, ten seconds, before the comparison.
  for (int i = 0; i < 2000 && (*watch)->Said().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ((*watch)->Said(), "Error: failed to setup log file: denied\n");
  EXPECT_FALSE((*watch)->ended().Done()) << "the child still runs";
  std::ofstream(record_ + "/release") << "go\n";
  EXPECT_TRUE((*watch)->ended().WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(EndingReason((*watch)->Said()), "failed to setup log file: denied");
}

// The report names one process: a pid used again since is not the child.
TEST_F(DetachedLaunchTest, TheReportedChildIsWatchedByItsPidAndStartTime) {
  // The program script runs twice. The first copy clears the variable, starts itself again in the
  // background and reports the new pid with field 22 of its stat line, the start time. The second
  // copy's output goes to /dev/null so that it does not keep the report pipe open after the first
  // has ended.
  Stub("sudo", "shift\nexec /bin/sh \"$@\"");
  // A child that outlives the first copy; sudo (here sh) ends before it.
  ChildDoes("if [ \"$KORVEL_SUBPROCESS_HANDOVER\" = 1 ]; then\n"
            "  unset KORVEL_SUBPROCESS_HANDOVER; \"$0\" \"$@\" > /dev/null &\n"
            "  echo \"$! $(cut -d' ' -f22 /proc/$!/stat)\"\n"
            "else read -r line < \"$RECORD/release\"; fi");
  ASSERT_EQ(::mkfifo((record_ + "/release").c_str(), 0600), 0);
  auto watch = RunDetached(task::Context::Background(), Launch({"up"}, false));
  ASSERT_TRUE(watch) << watch.error().error.What();
  EXPECT_FALSE((*watch)->ended().WaitFor(std::chrono::milliseconds(200))) << "the child still runs";
  // The watch of a child from the sudo path is expected to rule out signals, though the stub left
  // that child under the test's own user.
  EXPECT_FALSE((*watch)->CanSignal());
  std::ofstream(record_ + "/release") << "go\n";
  EXPECT_TRUE((*watch)->ended().WaitFor(std::chrono::seconds(20)));

  // A first copy that names no child, or a process that is not it.
  for (const std::string& report : {std::string("echo hello"), std::string("echo \"$$ 1\"")}) {
    SCOPED_TRACE(report);
    ChildDoes(report);
    auto named = RunDetached(task::Context::Background(), Launch({"up"}, false));
    // "hello" holds no pid and start time, so the launch itself fails. The other report has the
    // first copy's real pid but the start time 1, so the launch succeeds and the watch counts the
    // child as ended.
    if (report == "echo hello") {
      ASSERT_FALSE(named);
      EXPECT_EQ(named.error().error.What(), "the background child was started but not reported");
    } else {
      ASSERT_TRUE(named) << named.error().error.What();
      EXPECT_TRUE((*named)->ended().WaitFor(std::chrono::seconds(20))) << "a wrong start time is no child of ours";
    }
  }
}

TEST(ChildReportTest, TheLastReportLineWinsAndATerminalsLineEndIsTaken) {
  // A missing half, a third number, a pid below 1 and a pid too large for pid_t each make the line
  // no report. A carriage return before the line end, or no line end at all, does no harm.
  const std::vector<std::pair<std::string, std::optional<std::pair<pid_t, uint64_t>>>> cases = {
      {"42 1000\n", std::pair{42, 1000}},
      {"42 1000\r\n", std::pair{42, 1000}},
      {"noise\n42 1000\n", std::pair{42, 1000}},
      {"1 2\n42 1000", std::pair{42, 1000}},
      {"", std::nullopt},
      {"42\n", std::nullopt},
      {"0 5\n", std::nullopt},
      {"-1 5\n", std::nullopt},
      {"42 1000 7\n", std::nullopt},
      {"99999999999 5\n", std::nullopt},
  };
  for (const auto& [out, want] : cases) {
    const std::optional<ChildReport> got = ParseChildReport(out);
    ASSERT_EQ(got.has_value(), want.has_value()) << out;
    if (got) {
      EXPECT_EQ(got->pid, want->first) << out;
      EXPECT_EQ(got->start_time, want->second) << out;
      EXPECT_EQ(ParseChildReport(FormatChildReport(*got)).value().pid, got->pid);
    }
  }
  auto own = ProcessStartTime(::getpid());
  ASSERT_TRUE(own) << own.error().What();
  EXPECT_GT(*own, 0u);
}

TEST_F(DetachedLaunchTest, ARefusedSudoAndAMissingProgramAreTold) {
  Stub("sudo", "echo 'Sorry, try again.' >&2\nexit 1");
  auto refused = RunDetached(task::Context::Background(), Launch({"up"}, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LaunchFailure::kEndedBadly);
  EXPECT_EQ(refused.error().error.What(), "exit status 1");
  EXPECT_EQ(refused.error().said, "Sorry, try again.\n");
  EXPECT_FALSE(std::filesystem::exists(record_ + "/child.argv"));

  DetachedLaunch missing = Launch({"up"}, true);
  missing.executable = dir_.path() + "/none";
  auto not_started = RunDetached(task::Context::Background(), missing);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().kind, LaunchFailure::kStartFailed);

  // The folder "empty" is not created. PATH in the launch's env still names /usr/bin, so a sudo
  // installed there must not be picked up.
  auto no_sudo = RunDetached(task::Context::Background(), [&] {
    DetachedLaunch launch = Launch({"up"}, false);
    launch.search_path = dir_.path() + "/empty";
    return launch;
  }());
  ASSERT_FALSE(no_sudo);
  EXPECT_EQ(no_sudo.error().kind, LaunchFailure::kStartFailed);
}

TEST_F(DetachedLaunchTest, AnInterruptEndsTheWaitForSudo) {
  Stub("sudo", "exec sleep 30");
  // The stub would sleep for 30 seconds and the context ends after 200 ms, so a return within 5
  // seconds shows that the context ended the wait.
  task::Context ctx = task::Context::Background().WithTimeout(milliseconds(200));
  const auto start = task::Clock::now();
  auto interrupted = RunDetached(ctx, Launch({"up"}, false));
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().kind, LaunchFailure::kEndedBadly);
  EXPECT_LT(task::Clock::now() - start, std::chrono::seconds(5));
}

// Only a line that begins with "Error: " counts, and that prefix is cut off. The sanitizer's line
// does not begin so, and the last line that is not blank is taken instead. An error line with
// nothing after the prefix gives an empty reason.
TEST(EndingReasonTest, TheFirstErrorLineElseTheLastWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"failed to create /x/logs: not a directory\n"
       "Error: failed to setup log file: failed to open log file: not a directory\n"
       "Error: failed to open log file: not a directory\n",
       "failed to setup log file: failed to open log file: not a directory"},
      {"Error: failed to read the obfuscation key: too large", "failed to read the obfuscation key: too large"},
      {"==1==ERROR: AddressSanitizer: heap-use-after-free\nSUMMARY: one\n\n  \n", "SUMMARY: one"},
      {"Error: \n", ""},
      {"", ""},
  };
  for (const auto& [said, reason] : cases) EXPECT_EQ(EndingReason(said), reason) << said;
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
