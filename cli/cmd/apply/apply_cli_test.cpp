// `korvel apply` as a user runs it: a logged-in account on a fake portal, and
// standard input as a pipe, an empty pipe or a terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cmd/apply/blueprint.h"
#include "cli/cmd/testing/run_korvel.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::apply {
namespace {

using namespace std::chrono_literals;
using cmd::testing::KorvelPath;
using cmd::testing::TempHome;
using korvel::testing::FakePortal;

// The result of one finished run; status stays -1 when the program had to be killed.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the real program against a fake portal with a temporary home folder. Start and Finish are
// separate so that a test can send a signal in between; Run and RunScript join the two. Both
// outputs go to fixed file names in the home folder, so one run must be finished before the next
// one starts.
class ApplyCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal_.ok());
    portal_.Route("POST", "/api/blueprint/apply", {.body = R"({"code":0,"data":{"executionId":1}})"});
  }

  // Writes an account store whose active user points at the fake portal. Call it before Start, as
  // the program looks for the login under its HOME; tests that skip it run logged out.
  void LogIn() {
    std::filesystem::create_directories(home_.path() + "/.config/korvel");
    std::ofstream(home_.path() + "/.config/korvel/accounts.json")
        << R"({"activeUserId":"u1","accounts":{"u1":{"userId":"u1","host":")" << portal_.base_url()
        << R"(","email":"ada@example.com","sessionToken":"tok-1"}}})";
    std::filesystem::permissions(home_.path() + "/.config/korvel/accounts.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);  // as login makes it
  }

  // Starts korvel in home_'s folder with stdin_fd (-1: /dev/null) as its
  // standard input; outputs go to files read back by Finish.
  proc::Child Start(const std::vector<std::string>& args, int stdin_fd = -1, const std::string& shell = "/bin/sh",
                    std::vector<std::string> argv = {"-c", "cd \"$HOME\" && exec \"$0\" \"$@\"", KorvelPath()}) {
    // O_TRUNC empties the file left by the run before, so Finish sees the output of one run.
    out_ = fsutil::UniqueFd(open((home_.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    err_ = fsutil::UniqueFd(open((home_.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The program's relative paths are those of the user's folder.
    argv.insert(argv.end(), args.begin(), args.end());
    // With `sh -c`, the argument after the script becomes $0, here the program, and the rest
    // become "$@". `exec` replaces the shell, so the child's pid is that of korvel itself; the
    // signal tests depend on this for both the signal and the /proc path.
    auto child = proc::Spawn(proc::Command{.program = shell,
                                           .args = argv,
                                           .env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin",
                                                   "KORVEL_DISABLE_UPDATE_CHECK=1", "KORVEL_APPLY_REGION=eu-1",
                                                   "KORVEL=" + KorvelPath()}},
                             proc::StdioFds{.in = stdin_fd, .out = out_.get(), .err = err_.get()});
    EXPECT_TRUE(child) << child.error().What();
    return child ? std::move(*child) : proc::Child();
  }
  Outcome Finish(proc::Child& child) {
    Outcome outcome;
    auto ended = child.Wait(20s);
    // Covers a failed wait as well as one that ran out of its 20 seconds. The child is killed and
    // waited for, so that it does not outlive the test.
    if (!ended || !ended->has_value()) {
      (void)child.Signal(SIGKILL);
      (void)child.Wait(-1ms);
      ADD_FAILURE() << "korvel did not end";
      return outcome;
    }
    // A death by signal is reported the way a shell does it: SIGKILL, number 9, gives 137. An
    // ordinary exit gives its own code.
    outcome.status = (*ended)->signal != 0 ? 128 + (*ended)->signal : (*ended)->code;
    outcome.out = fsutil::ReadFile(home_.path() + "/out").value_or("");
    outcome.err = fsutil::ReadFile(home_.path() + "/err").value_or("");
    return outcome;
  }
  // Runs a bash script in home_'s folder with $KORVEL naming the program, as
  // a user types `korvel apply -f <(...)`.
  Outcome RunScript(const std::string& script) {
    // These arguments replace Start's default ones, so the script itself has to run "$KORVEL", and
    // should do so with `exec` where the pid or the status matters.
    std::vector<std::string> args = {"-c", "cd \"$HOME\" && " + script};
    proc::Child child = Start({}, -1, "/bin/bash", args);
    return Finish(child);
  }
  Outcome Run(const std::vector<std::string>& args, int stdin_fd = -1) {
    proc::Child child = Start(args, stdin_fd);
    return Finish(child);
  }
  // The read end of a pipe that holds content; the write end stays open
  // when keep_open is set.
  fsutil::UniqueFd Pipe(const std::string& content, bool keep_open = false) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fsutil::UniqueFd write_end(fds[1]);
    // Written before any reader exists, so content must fit in the pipe's buffer or this call
    // would block.
    EXPECT_EQ(write(write_end.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // Without this move write_end closes on return, and the reader meets the end of input right
    // after content. In writer_ it stays open, so the reader keeps waiting.
    if (keep_open) writer_ = std::move(write_end);
    return fsutil::UniqueFd(fds[0]);
  }
  // The bodies of the apply requests in the order received, refused ones included.
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    for (const auto& request : portal_.Requests()) {
      if (request.path == "/api/blueprint/apply") sent.push_back(request.body);
    }
    return sent;
  }

  FakePortal portal_;
  TempHome home_;
  fsutil::UniqueFd out_, err_, writer_;
};

// The relative path works because the shell changes to the home folder first. The lower-case
// `env.` placeholder is filled from the environment Start passes, `ENV.` is sent untouched, and
// the remark is the file name without its extension.
TEST_F(ApplyCliTest, AppliesAFileAsTheLoggedInUser) {
  LogIn();
  std::ofstream(home_.path() + "/x.yaml") << "region: {{ env.KORVEL_APPLY_REGION }}\nzone: {{ ENV.ZONE }}\n";
  Outcome outcome = Run({"apply", "-f", "x.yaml"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Successfully applied blueprint: x.yaml\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"content":"region: eu-1\nzone: {{ ENV.ZONE }}\n","remark":"x"})"});
}

// Shows the order of the checks: an unreadable file is reported as such, and the login is missed
// once a file has been read.
TEST_F(ApplyCliTest, ReportsWithoutALogin) {
  std::ofstream(home_.path() + "/x.yaml") << "a: b\n";
  Outcome missing = Run({"apply", "-f", "nothere.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: nothere.yaml: failed to read blueprint file: open nothere.yaml: no such file or directory\n");
  Outcome readable = Run({"apply", "-f", "x.yaml"});
  EXPECT_EQ(readable.status, 1);
  EXPECT_EQ(readable.out, "");
  EXPECT_EQ(readable.err, "Error: x.yaml: not logged in\n");
  Outcome required = Run({"apply"});
  EXPECT_EQ(required.err, "Error: required flag(s) \"file\" not set\n");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ApplyCliTest, StandardInputMustBeAPipeWithContent) {
  LogIn();
  fsutil::UniqueFd piped = Pipe("kind: piped\n");
  Outcome ok = Run({"apply", "-f", "-", "-n", "from-pipe"}, piped.get());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Successfully applied blueprint: -\n");
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"content":"kind: piped\n","remark":"from-pipe"})"});

  fsutil::UniqueFd empty = Pipe("");
  EXPECT_EQ(Run({"apply", "-f", "-", "-n", "x"}, empty.get()).err, "Error: -: blueprint input is empty\n");
  // Standard input is /dev/null here, a character device that would be refused too; the name error
  // shows that the name is checked before the input is looked at.
  EXPECT_EQ(Run({"apply", "-f", "-"}).err, "Error: -: name is required when using --file -\n");

  // Opens a pseudo-terminal. Its other side can be opened after grantpt and unlockpt, and is a
  // character device like a user's terminal. O_NOCTTY keeps either side from becoming the
  // controlling terminal of the test.
  fsutil::UniqueFd terminal(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  ASSERT_EQ(grantpt(terminal.get()), 0);
  ASSERT_EQ(unlockpt(terminal.get()), 0);
  fsutil::UniqueFd side(open(ptsname(terminal.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(side.valid());
  EXPECT_EQ(Run({"apply", "-f", "-", "-n", "x"}, side.get()).err,
            "Error: -: the option --file - is intended to work with pipes\n");

  // Standard input has the cap of a file: reading stops one byte past it.
  std::ofstream(home_.path() + "/big.yaml") << std::string(kMaxBlueprintBytes + 1, 'x');
  // A regular file as standard input passes the character device check, so this run gets as far as
  // the size limit.
  fsutil::UniqueFd big(open((home_.path() + "/big.yaml").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(Run({"apply", "-f", "-", "-n", "x"}, big.get()).err,
            "Error: -: failed to read blueprint from stdin: input is larger than 16 MiB\n");
  // The one request is that of the first run; the refused inputs sent nothing.
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(ApplyCliTest, PipesGivenByPathAreRead) {
  LogIn();
  // Bash passes the substitution as a /dev/fd path whose number can vary, so the output is matched
  // by its start, and -n gives a stable remark.
  Outcome substituted = RunScript(R"(exec "$KORVEL" apply -f <(printf 'kind: substituted\n') -n sub)");
  EXPECT_EQ(substituted.status, 0) << substituted.err;
  EXPECT_TRUE(substituted.out.starts_with("Successfully applied blueprint: /dev/fd/")) << substituted.out;
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"content":"kind: substituted\n","remark":"sub"})"});

  // A FIFO whose writer comes later: the read waits for it.
  Outcome fifo = RunScript(R"(mkfifo f.yaml; (sleep 1; echo "kind: fifo" > f.yaml) & exec "$KORVEL" apply -f f.yaml)");
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(fifo.out, "Successfully applied blueprint: f.yaml\n");
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1], R"({"content":"kind: fifo\n","remark":"f"})");

  // 16777217 is 16 * 1024 * 1024 + 1, one byte past the cap. The message starts with the varying
  // /dev/fd path, hence the search for its tail.
  Outcome big = RunScript(R"(exec "$KORVEL" apply -f <(head -c 16777217 /dev/zero) -n big)");
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find(": failed to read blueprint file: input is larger than 16 MiB\n"), std::string::npos)
      << big.err;

  // Devices are never opened, links to them neither.
  std::filesystem::create_symlink("/dev/zero", home_.path() + "/zero.yaml");
  EXPECT_EQ(Run({"apply", "-f", "zero.yaml"}).err,
            "Error: zero.yaml: failed to read blueprint file: read zero.yaml: not a regular file\n");
  EXPECT_EQ(Sent().size(), 2u);
}

// 200 placeholders of a 100 KB variable in a 2 KB file: the text to send is
// past the cap, and nothing is sent.
TEST_F(ApplyCliTest, PlaceholdersCannotGrowTheTextPastTheCap) {
  LogIn();
  std::string blueprint;
  // Each filled line takes 100003 bytes, so 167 lines make 16700501 and the 168th passes the cap
  // of 16777216.
  for (int i = 0; i < 200; ++i) blueprint += "- {{env.BIG}}\n";
  std::ofstream(home_.path() + "/grown.yaml") << blueprint;
  // The value stays under 128 KiB because Linux refuses to start a program with a longer single
  // environment string.
  Outcome grown = RunScript(R"(BIG=$(head -c 100000 /dev/zero | tr '\0' x) exec "$KORVEL" apply -f grown.yaml)");
  EXPECT_EQ(grown.status, 1);
  EXPECT_EQ(grown.out, "");
  EXPECT_EQ(grown.err, "Error: grown.yaml: blueprint is larger than 16 MiB with its placeholders filled in\n");
  EXPECT_TRUE(Sent().empty());
}

// Opening the FIFO with O_RDWR returns at once on Linux and counts as a writer, so the program
// neither meets an end of input nor gets data. The signal alone can end its read.
TEST_F(ApplyCliTest, TerminateWhileWaitingOnAFifoWithoutData) {
  LogIn();
  const std::string fifo = home_.path() + "/held.yaml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A writer that stays and never writes.
  fsutil::UniqueFd held(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  proc::Child child = Start({"apply", "-f", "held.yaml"});
  const std::string syscall_file = "/proc/" + std::to_string(child.pid()) + "/syscall";
  // The file begins with the number of the system call the process is blocked in; 7 is poll on
  // x86-64. The loop gives up after 2000 * 5 ms, about 10 seconds, and the signal is then sent
  // anyway.
  for (int i = 0; i < 2000 && !fsutil::ReadFile(syscall_file).value_or("").starts_with("7 "); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(child.Signal(SIGTERM));
  Outcome outcome = Finish(child);
  // A process killed by SIGTERM would show as 128 + 15 = 143 in Finish, so 130 proves that the
  // program caught the signal and exited by itself.
  EXPECT_EQ(outcome.status, 130);
  EXPECT_EQ(outcome.err, "Error: held.yaml: failed to read blueprint file: received signal TERM\n");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ApplyCliTest, InterruptWhileWaitingOnAnOpenPipe) {
  LogIn();
  // The content is there to read, but the open write end withholds the end of input, so a partial
  // blueprint must not be sent.
  fsutil::UniqueFd piped = Pipe("kind: never finished\n", /*keep_open=*/true);
  proc::Child child = Start({"apply", "-f", "-", "-n", "x"}, piped.get());
  // Wait until it sleeps in poll(2) on standard input and the wake-up descriptor.
  const std::string syscall_file = "/proc/" + std::to_string(child.pid()) + "/syscall";
  for (int i = 0; i < 2000 && !fsutil::ReadFile(syscall_file).value_or("").starts_with("7 "); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(child.Signal(SIGINT));
  Outcome outcome = Finish(child);
  EXPECT_EQ(outcome.status, 130);
  // Death by SIGINT would also give 128 + 2 = 130, so it is this message that proves an orderly
  // stop.
  EXPECT_EQ(outcome.err, "Error: -: failed to read blueprint from stdin: received signal INT\n");
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace korvel::cli::cmd::apply
