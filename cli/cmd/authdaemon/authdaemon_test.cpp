// The `auth-daemon` and `principals` commands as the built program runs
// them; the daemon runs and sshd logins happen in private mount and network
// namespaces.
#include "cli/cmd/authdaemon/authdaemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/cmd/testing/run_korvel.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "lib/text/strings.h"
#include "tests/fixtures/namespace/private_mounts.h"
#include "tests/fixtures/paths/program_copy.h"
#include "tests/fixtures/sshd/sshd.h"

namespace korvel::cli::cmd::authdaemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cmd::testing::RunKorvel;
using cmd::testing::TempHome;

// DaemonProcess puts this key in the daemon's environment and Curl sends it as the bearer token,
// so both must use the same value. Tests also search the output for it.
constexpr const char* kKey = "a-key-for-the-tests";
constexpr int kPort = 22123;  // the default, free inside a network namespace of our own
// Has to equal kDefaultPrincipalsFile, because the daemon tests start the program without
// --principals-file.
constexpr const char* kPrincipals = "/var/run/auth-daemon/principals";
// Lies under /run, which InPrivateHost replaces with a tmpfs, so logs, keys and replies vanish
// with the namespaces.
constexpr const char* kScratch = "/run/authd-e2e";

// A file that cannot be opened reads as an empty string, not as an error, so a comparison of two
// reads also holds when both files are missing.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AuthDaemonCmd, BothCommandsAreQuiet) {
  cmdline::Command root("korvel");
  cmdline::Command& daemon = root.AddCommand(AuthDaemonCmd());
  cmdline::Command& other = root.AddCommand(std::make_unique<cmdline::Command>("status"));
  // Has the daemon's name but sits under `status`, which shows that the position in the tree
  // counts and not the name alone.
  cmdline::Command& nested = other.AddCommand(std::make_unique<cmdline::Command>("auth-daemon"));
  EXPECT_TRUE(IsQuietCommand(daemon));
  EXPECT_TRUE(IsQuietCommand(*daemon.FindChild("principals")));
  EXPECT_FALSE(IsQuietCommand(root));
  EXPECT_FALSE(IsQuietCommand(other));
  EXPECT_FALSE(IsQuietCommand(nested));
}

// Goes through the refusals of AuthDaemonPreRun. The runs whose key is accepted are made as uid
// 65534, so they stop at the root check and no daemon starts; that refusal is then the proof that
// the key itself passed.
TEST(AuthDaemonCmd, PreRunRefusals) {
  TempHome home;
  const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}};
  auto no_key = RunKorvel({"auth-daemon"}, home, env);
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.err, "Error: pre-shared-key is required\n");
  EXPECT_EQ(no_key.out, "");

  // A variable that is set but empty counts as unset: CheckSecret is skipped, so the message is
  // the plain one about a required key and not one about an invalid variable.
  auto empty_env =
      RunKorvel({"auth-daemon"}, home, {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"AUTH_DAEMON_PRE_SHARED_KEY", ""}});
  EXPECT_EQ(empty_env.err, "Error: pre-shared-key is required\n");

  // Changing the user with setpriv needs root. The two checks above need no rights, so they have
  // run by now for whoever runs the tests.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ::chmod(home.path().c_str(), 0755);
  const test_paths::ProgramCopy korvel(cmd::testing::KorvelPath());  // the checkout may be closed to that user
  auto from_env = cmd::testing::Run(
      "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", korvel.path(), "auth-daemon"}, home,
      {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"AUTH_DAEMON_PRE_SHARED_KEY", kKey}});
  EXPECT_EQ(from_env.status, 1);
  EXPECT_EQ(from_env.err, "Error: auth-daemon must be run as root (use sudo)\n");
  EXPECT_EQ(from_env.err.find(kKey), std::string::npos);

  auto from_flag = cmd::testing::Run("setpriv",
                                     {"--reuid=65534", "--regid=65534", "--clear-groups", korvel.path(),
                                      "auth-daemon", "--pre-shared-key", kKey},
                                     home, env);
  EXPECT_EQ(from_flag.status, 1);
  // The warning is logged while the key is being chosen, ahead of the root check, so it stands
  // first. It carries no "Error:" prefix, which belongs to the refusal that the framework prints.
  EXPECT_EQ(from_flag.err,
            "auth-daemon: --pre-shared-key on the command line can be read by other local users; set the "
            "AUTH_DAEMON_PRE_SHARED_KEY environment variable instead\n"
            "Error: auth-daemon must be run as root (use sudo)\n");

  // From a file: no warning, and the key is not on the command line.
  const std::string key_file = home.path() + "/psk";
  // The one newline at the end is not part of the key; with a second one the key is refused, as a
  // case below shows. Mode 0644 lets uid 65534 read a file that root has made.
  std::ofstream(key_file) << kKey << "\n";
  ::chmod(key_file.c_str(), 0644);
  auto from_file = cmd::testing::Run("setpriv",
                                     {"--reuid=65534", "--regid=65534", "--clear-groups", korvel.path(),
                                      "auth-daemon", "--pre-shared-key-file", key_file},
                                     home, env);
  EXPECT_EQ(from_file.status, 1);
  EXPECT_EQ(from_file.err, "Error: auth-daemon must be run as root (use sudo)\n");
  // A key that no request can match is refused with what is wrong with it,
  // never the key; before the root check, so this user sees it too.
  const std::pair<std::string, std::string> bad_keys[] = {
      {"  \n", "holds only white space"},
      {"", "is empty"},
      {std::string(kKey) + "\n\n", "ends with white space"},
      {std::string(" ") + kKey + "\n", "begins with white space"},
      {std::string(kKey) + "\x7f\n", "holds a control character"},
  };
  // The order of the checks shows in the cases: two spaces and a newline are reported as only
  // white space, not as a bad beginning. For the key with two newlines, one is dropped and the
  // other is the white space at the end.
  for (const auto& [content, fault] : bad_keys) {
    SCOPED_TRACE(fault);
    // Truncating keeps the inode and its mode 0644, so the other user can still read the file in
    // each round.
    std::ofstream(key_file, std::ios::trunc) << content;
    auto bad = cmd::testing::Run("setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", korvel.path(), "auth-daemon",
                                  "--pre-shared-key-file", key_file},
                                 home, env);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: failed to read --pre-shared-key-file: " + fault + "\n");
  }
  // The last bad key is replaced by a good one, so that the refusal below can come from nothing
  // but the two flags being given together.
  std::ofstream(key_file, std::ios::trunc) << kKey << "\n";
  auto both = RunKorvel({"auth-daemon", "--pre-shared-key", kKey, "--pre-shared-key-file", key_file}, home, env);
  EXPECT_EQ(both.err, "Error: --pre-shared-key and --pre-shared-key-file cannot be used together\n");
  // With `-` the key comes from standard input, which yields nothing here. The error is therefore
  // the one for an empty file, not the one for a missing key.
  auto empty_input = RunKorvel({"auth-daemon", "--pre-shared-key-file", "-"}, home, env);
  EXPECT_EQ(empty_input.err, "Error: failed to read --pre-shared-key-file: is empty\n");
}

// The key from a FIFO: read when its writer comes, and a wait for one ends on
// SIGTERM or Ctrl+C.
TEST(AuthDaemonCmd, AKeyFileThatIsAFifo) {
  TempHome home;
  // Only this first half needs root, to change the user; the signal half below runs for everyone.
  if (::geteuid() == 0) {
    // As another user, so that the key read ends at the root check.
    ::chmod(home.path().c_str(), 0755);
    const test_paths::ProgramCopy korvel(cmd::testing::KorvelPath());  // the checkout may be closed to that user
    // Bash replaces <(printf k) with the path of a pipe, and exec lets the program take over the
    // shell's process with that pipe still open. Bash itself runs as uid 65534, so the pipe
    // belongs to the user who reads it. The path comes in through $KORVEL, which spares quoting it
    // inside the script.
    auto substituted = cmd::testing::Run(
        "setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c",
         "exec \"$KORVEL\" auth-daemon --pre-shared-key-file <(printf k)"},
        home, {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"KORVEL", korvel.path()}});
    EXPECT_EQ(substituted.err, "Error: auth-daemon must be run as root (use sudo)\n") << "the key was read";
  }

  const std::string fifo = home.path() + "/psk-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Both signals must end the wait in the same way; they differ just in the name that the error
  // gives. O_TRUNC empties the error file, so the second round does not see the first one's text.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const std::string err_path = home.path() + "/err";
    fsutil::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto child = proc::Spawn(
        proc::Command{.program = cmd::testing::KorvelPath(),
                      .args = {"auth-daemon", "--pre-shared-key-file", fifo},
                      .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KORVEL_DISABLE_UPDATE_CHECK=1"}},
        {.err = err.get()});
    ASSERT_TRUE(child) << child.error().What();
    // Until it waits in poll(2) for the writer that never comes.
    const std::string syscall = "/proc/" + std::to_string(child->pid()) + "/syscall";
    // The file starts with the number of the system call that the process is blocked in, and poll
    // is 7 on x86-64. The signal has to arrive during the wait, as an earlier one would test the
    // program's start instead. The loop gives up after 2000 rounds of 5 ms, about 10 seconds,
    // without failing by itself.
    for (int i = 0; i < 2000 && !Read(syscall).starts_with("7 "); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(child->Signal(signal));
    auto ended = child->Wait(20s);
    // Either Wait failed or the time ran out. The child is killed and waited for first, because
    // FAIL returns from the test at once and would leave it behind.
    if (!ended || !*ended) {
      (void)child->Signal(SIGKILL);
      (void)child->Wait(-1ms);
      FAIL() << "auth-daemon still waits for the FIFO";
    }
    // A pre-run error goes back through the framework, which here ends with 130 for SIGTERM too,
    // not with 143 (128 + 15). The principals command below logs its own error and ends with 1.
    EXPECT_EQ((*ended)->code, 130);
    EXPECT_EQ(Read(err_path), std::string("Error: failed to read --pre-shared-key-file: received signal ") +
                                  (signal == SIGINT ? "INT" : "TERM") + "\n");
  }
}

TEST(PrincipalsCmd, PrintsOnePrincipalPerLine) {
  TempHome home;
  std::string file = home.path() + "/principals";
  std::string broken = home.path() + "/broken";
  std::ofstream(file) << R"({"alice": ["alice", "alice-cert"], "bob": []})";
  std::ofstream(broken) << "{";
  // Sparse: the size without the disk space.
  const std::string huge = home.path() + "/huge";
  std::ofstream(huge) << "{";
  // The cap is 16 MiB, 16777216 bytes, so this file of 16777217 is the smallest that must be
  // refused.
  fs::resize_file(huge, (16u << 20) + 1);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Errors from reading or parsing have no "Error:" prefix, since PrincipalsMain logs them and
  // ends the process itself. The empty user name fails in the pre-run, so the framework prints
  // that one with the prefix. Standard output stays empty in the failing cases, because sshd would
  // take a printed line as a principal.
  const Case cases[] = {
      {"listed user", {"--principals-file", file, "--username", "alice"}, 0, "alice\nalice-cert\n", ""},
      {"user with none", {"--principals-file", file, "--username", "bob"}, 0, "\n", ""},
      {"unknown user", {"--principals-file", file, "--username", "carol"}, 0, "\n", ""},
      {"missing file", {"--principals-file", home.path() + "/none", "--username", "alice"}, 0, "\n", ""},
      {"broken file",
       {"--principals-file", broken, "--username", "alice"},
       1,
       "",
       "parse principals file: line 1, column 2: expected a string key, found the end of the input\n"},
      {"empty user name", {"--principals-file", file, "--username", ""}, 1, "", "Error: username is required\n"},
      {"a device",
       {"--principals-file", "/dev/zero", "--username", "alice"},
       1,
       "",
       "read principals file: read /dev/zero: not a regular file\n"},
      {"a file past the cap",
       {"--principals-file", huge, "--username", "alice"},
       1,
       "",
       "read principals file: read " + huge + ": file is larger than 16 MiB\n"},
  };
  // The file names differ from case to case, but the two leading words are the same, so the table
  // lists just the flags.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"auth-daemon", "principals"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = RunKorvel(args, home, {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}});
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

// A FIFO as the principals file: read when its writer comes, and a wait for
// one ends on Ctrl+C or SIGTERM with the read's error.
TEST(PrincipalsCmd, APrincipalsFileThatIsAFifo) {
  TempHome home;
  // No change of user is needed here, as the principals command has no root check. The single
  // quotes inside the script keep the JSON in one piece for printf, which gets {"alice": ["a1"]}.
  auto substituted = cmd::testing::Run(
      "/bin/bash",
      {"-c", "exec \"$KORVEL\" auth-daemon principals --username alice --principals-file <(printf "
             "'{\"alice\": [\"a1\"]}')"},
      home, {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"KORVEL", cmd::testing::KorvelPath()}});
  EXPECT_EQ(substituted.status, 0) << substituted.err;
  EXPECT_EQ(substituted.out, "a1\n");

  const std::string fifo = home.path() + "/principals-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string err_path = home.path() + "/err";
    fsutil::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto child = proc::Spawn(
        proc::Command{.program = cmd::testing::KorvelPath(),
                      .args = {"auth-daemon", "principals", "--username", "alice", "--principals-file", fifo},
                      .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KORVEL_DISABLE_UPDATE_CHECK=1"}},
        {.err = err.get()});
    ASSERT_TRUE(child) << child.error().What();
    // Until it waits in poll(2) for the writer that never comes.
    const std::string syscall = "/proc/" + std::to_string(child->pid()) + "/syscall";
    // The same wait as for the key file above: when the time runs out the signal is sent anyway,
    // and the checks after it decide.
    for (int i = 0; i < 2000 && !Read(syscall).starts_with("7 "); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(child->Signal(signal));
    auto ended = child->Wait(20s);
    if (!ended || !*ended) {
      (void)child->Signal(SIGKILL);
      (void)child->Wait(-1ms);
      FAIL() << "principals still waits for the FIFO";
    }
    // The command's own error report: the error's text and status 1.
    EXPECT_EQ((*ended)->code, 1);
    // The message names the path that was being read, where the key file's error names the flag
    // instead.
    EXPECT_EQ(Read(err_path), "read principals file: read " + fifo + ": received signal " +
                                  (signal == SIGINT ? "INT" : "TERM") + "\n");
  }
}

// The daemon as a process of its own, with its output in files.
class DaemonProcess {
 public:
  // The name keeps the output files of several daemons in one test apart. The key travels in the
  // environment, so the warning about a key on the command line does not show up in Err(). If the
  // start fails, the failure is recorded and child_ stays unstarted, which the destructor checks
  // for.
  DaemonProcess(const std::string& program, std::vector<std::string> args, const std::string& name) {
    out_ = std::string(kScratch) + "/" + name + ".out";
    err_ = std::string(kScratch) + "/" + name + ".err";
    fsutil::UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    fsutil::UniqueFd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::vector<std::string> all = {"auth-daemon"};
    all.insert(all.end(), args.begin(), args.end());
    auto child =
        proc::Spawn({.program = program,
                     .args = all,
                     .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("HOME=") + kScratch + "/home",
                             "KORVEL_DISABLE_UPDATE_CHECK=1", std::string("AUTH_DAEMON_PRE_SHARED_KEY=") + kKey}},
                    {.in = -1, .out = out.get(), .err = err.get()});
    EXPECT_TRUE(child) << child.error().What();
    if (child) child_ = std::move(*child);
  }
  // Ends a daemon that is still running when a failed ASSERT leaves the test early. Once exit_ is
  // set the process has been waited for, and its number may belong to another process, so no
  // signal is sent.
  ~DaemonProcess() {
    if (child_.Started() && !exit_) {
      (void)child_.Signal(SIGKILL);
      (void)child_.Wait(5s);
    }
  }

  // Waits for the process to end; -1 when it did not within the timeout.
  int Wait(std::chrono::milliseconds timeout) {
    // A process can be waited for just once, so its status is kept and later calls answer from it.
    // After a timeout exit_ stays empty, and a later call waits again.
    if (!exit_) {
      auto ended = child_.Wait(timeout);
      if (!ended || !*ended) return -1;
      exit_ = **ended;
    }
    // A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137, so a
    // killed daemon cannot pass for one that ended with 0.
    return exit_->signal != 0 ? 128 + exit_->signal : exit_->code;
  }
  // Gives 0 when the daemon handles the signal and ends normally, 143 (128 + 15) when the signal
  // kills it, and -1 when it still runs after 15 seconds.
  int Terminate() {
    (void)child_.Signal(SIGTERM);
    return Wait(15s);
  }
  // The file is read anew on each call, so a test can look at the output while the daemon is still
  // running.
  std::string Out() const { return Read(out_); }
  std::string Err() const { return Read(err_); }

 private:
  proc::Child child_;
  std::optional<proc::ExitStatus> exit_;
  std::string out_, err_;
};

// curl over TLS to the daemon; returns the status code and the body.
std::pair<std::string, std::string> Curl(const std::string& method, const std::string& path,
                                         const std::string& body = "") {
  // The body goes to this file, which leaves standard output to the status code that -w prints.
  // Calls share the file, and without a connection the code is "000" while an earlier body may
  // remain, so look at the code before the body.
  std::string body_file = std::string(kScratch) + "/reply";
  std::vector<std::string> args = {"-sk",
                                   "-o",
                                   body_file,
                                   "-w",
                                   "%{http_code}",
                                   "-X",
                                   method,
                                   "-H",
                                   std::string("Authorization: Bearer ") + kKey,
                                   "https://127.0.0.1:" + std::to_string(kPort) + path};
  // --data-binary sends the text unchanged. Without a body the request carries no content type
  // either.
  if (!body.empty()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  auto run = proc::Run(task::Context::Background(), {.program = "curl", .args = args, .env = {"PATH=/usr/bin:/bin"}},
                       {.timeout = 20s});
  return {run.out, Read(body_file)};
}

// The constructor of DaemonProcess returns as soon as the process is started, before the port is
// open, so tests call this before their first request. Up to 300 tries with pauses of 50 ms give
// the daemon at least 15 seconds.
bool WaitHealthy() {
  for (int i = 0; i < 300; ++i) {
    if (Curl("GET", "/health").first == "200") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Runs body in private mount and network namespaces; /etc, /home and /root
// are overlays and /run a tmpfs, so nothing of the host changes.
void InPrivateHost(const std::function<void()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, accounts and sshd";
  auto outcome =
      korvel::testing::RunWithPrivateMounts({.tmpfs_run = true, .overlays = {"/etc", "/home", "/root"}}, [&] {
        // The network has to be private before body runs: the tests use the fixed ports 22123 and
        // 2222, which may be taken on the host.
        if (auto entered = tests::sshd::EnterPrivateNetwork(); !entered) {
          ADD_FAILURE() << entered.error().What();
          return 1;
        }
        // The new tmpfs on /run starts out empty, so the scratch directory is made here, along
        // with the home directory that DaemonProcess passes as HOME.
        fs::create_directories(std::string(kScratch) + "/home");
        body();
        // A failed ASSERT merely returns from body, so the recorded failures are turned into an
        // exit code here, and the check after the call passes them on to the outer test.
        return ::testing::Test::HasFailure() ? 1 : 0;
      });
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  EXPECT_EQ(outcome.exit_code, 0) << "a check failed inside the private host (see above)";
}

TEST(AuthDaemonProcess, SigtermRemovesThePrincipalsFileAndABusyPortKeepsIt) {
  InPrivateHost([] {
    DaemonProcess first(cmd::testing::KorvelPath(), {}, "first");
    ASSERT_TRUE(WaitHealthy()) << first.Err();
    EXPECT_NE(first.Out().find("auth-daemon listening on https://127.0.0.1:22123\n"), std::string::npos);
    EXPECT_NE(first.Out().find("auth-daemon TLS certificate SHA-256 fingerprint: "), std::string::npos);
    // No connection request is made in this test, so the file is written by hand. It gives the
    // second daemon something it could wrongly remove and the first something to clean up.
    fs::create_directories(fs::path(kPrincipals).parent_path());
    std::ofstream(kPrincipals) << "{\"alice\": [\"alice\"]}\n";

    // Shares the network namespace and the default port with the first daemon, so its bind fails
    // while the first one is serving.
    DaemonProcess second(cmd::testing::KorvelPath(), {}, "second");
    EXPECT_EQ(second.Wait(15s), 1);
    EXPECT_NE(second.Err().find("listen tcp :22123: bind: address already in use\n"), std::string::npos)
        << second.Err();
    // AuthDaemonMain logs the error and ends the process, so the framework gets no chance to add
    // its own line with the prefix.
    EXPECT_EQ(second.Err().find("Error:"), std::string::npos) << "the error was printed twice";
    EXPECT_TRUE(fs::exists(kPrincipals)) << "a daemon that never served removed the principals file";
    EXPECT_EQ(Curl("GET", "/health").first, "200") << "the first daemon stopped serving";

    EXPECT_EQ(first.Terminate(), 0) << first.Err();
    EXPECT_FALSE(fs::exists(kPrincipals));
    // Read after both processes have ended, so the search covers their complete output.
    for (const std::string& output : {first.Out(), first.Err(), second.Out(), second.Err()}) {
      EXPECT_EQ(output.find(kKey), std::string::npos) << "the key was logged";
    }
  });
}

// A port past 16 bits would wrap around to another one: refused before the
// daemon listens anywhere.
TEST(AuthDaemonProcess, APortAbove65535IsRefused) {
  InPrivateHost([] {
    // Cut to 16 bits, 65536 would become 0 and 70000 would become 4464, both of which a listener
    // could accept.
    for (const std::string port : {"65536", "70000"}) {
      SCOPED_TRACE(port);
      DaemonProcess daemon(cmd::testing::KorvelPath(), {"--port", port}, "port-" + port);
      EXPECT_EQ(daemon.Wait(20s), 1) << daemon.Out();
      EXPECT_EQ(daemon.Err(), "port must be at most 65535, got " + port + "\n");
      // The line that announces the listening address goes to standard output, so an empty one
      // shows that the daemon did not get that far.
      EXPECT_EQ(daemon.Out(), "");
    }
  });
}

// A request to the daemon makes a user that then logs in over ssh with a
// certificate for the recorded principal; a certificate for another
// principal is refused.
TEST(AuthDaemonProcess, CertificateLoginThroughSshd) {
  InPrivateHost([] {
    namespace sshd = tests::sshd;
    // The daemon and sshd's principals command both run this one copy, which lies on the private
    // /run.
    auto korvel = sshd::InstallRootOwnedCopy(cmd::testing::KorvelPath(), "/run/authd-bin");
    ASSERT_TRUE(korvel) << korvel.error().What();
    std::string ca_key = std::string(kScratch) + "/user_ca";
    ASSERT_TRUE(sshd::MakeKey(ca_key));

    DaemonProcess daemon(*korvel, {"--generate-random-password"}, "daemon");
    ASSERT_TRUE(WaitHealthy()) << daemon.Err();
    // The niceId is the principal that a certificate must carry to log in as alice. The full sudo
    // mode is what lets the login below run sudo without a password.
    json::OrderedJson request = {
        {"caCert", Read(ca_key + ".pub")},
        {"niceId", "alice-laptop-7"},
        {"username", "alice"},
        {"metadata",
         {{"sudoMode", "full"},
          {"sudoCommands", json::OrderedJson::array()},
          {"homedir", true},
          {"groups", json::OrderedJson::array()}}},
    };
    auto [status, body] = Curl("POST", "/connection", json::Dump(request));
    ASSERT_EQ(status, "200") << body << daemon.Err();
    EXPECT_EQ(body, "");
    // The daemon was started without --ca-cert-path, so the key lands at the default path. The
    // sshd below trusts that same file, which is why the request comes before its start.
    EXPECT_EQ(Read("/etc/ssh/ca.pem"), Read(ca_key + ".pub"));

    // sshd gives the command a minimal environment of its own; env adds the
    // switch that keeps every test's run of the program off the network.
    auto server = sshd::Sshd::Start({.port = 2222,
                                     .scratch = kScratch,
                                     .trusted_user_ca_keys = "/etc/ssh/ca.pem",
                                     .principals_command = "/usr/bin/env KORVEL_DISABLE_UPDATE_CHECK=1 " + *korvel +
                                                           " auth-daemon principals --username %u"});
    ASSERT_TRUE(server) << server.error().What();

    std::string good = std::string(kScratch) + "/alice_key";
    std::string other = std::string(kScratch) + "/other_key";
    ASSERT_TRUE(sshd::MakeKey(good) && sshd::MakeKey(other));
    ASSERT_TRUE(sshd::SignUserKey(ca_key, good, {"alice-laptop-7"}));
    // Signed by the same CA as the good key and differing in the principal alone, so a refusal
    // cannot come from an untrusted signer.
    ASSERT_TRUE(sshd::SignUserKey(ca_key, other, {"mallory"}));

    // sudo -n fails instead of asking for a password, and && makes the status depend on both
    // commands. The output shows first the login user, then root.
    auto login = sshd::SshRun(2222, "alice", good, "id -un && sudo -n id -un");
    EXPECT_TRUE(login.status) << login.err << (*server)->Log();
    EXPECT_EQ(login.out, "alice\nroot\n");

    auto refused = sshd::SshRun(2222, "alice", other, "id -un");
    EXPECT_FALSE(refused.status);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE((*server)->Log().find("Certificate does not contain an authorized principal"), std::string::npos)
        << "refused for another reason: " << (*server)->Log();

    // A step that fails gives 500 with its cause; a refused input 400, and nothing changes.
    auto [failed_status, failed_body] = Curl(
        "POST", "/connection", R"({"username": "bob", "niceId": "b1", "metadata": {"groups": ["no-such-group"]}})");
    EXPECT_EQ(failed_status, "500");
    // rfind with position 0 matches at the start only, so this checks a prefix and leaves the exit
    // status and usermod's own words open.
    EXPECT_EQ(failed_body.rfind("usermod -G no-such-group: exit status ", 0), 0u) << failed_body;
    // Taken after bob's request, which may have changed the file before it failed, so the
    // comparison below covers the refused request for root alone.
    std::string passwd = Read("/etc/passwd");
    auto [refused_status, refused_body] =
        Curl("POST", "/connection", R"({"username": "root", "niceId": "alice-laptop-7"})");
    EXPECT_EQ(refused_status, "400");
    EXPECT_EQ(refused_body, "username \"root\" is refused\n");
    EXPECT_EQ(Read("/etc/passwd"), passwd);
    EXPECT_EQ(Read(kPrincipals).find("root"), std::string::npos);

    // Once the daemon has stopped, the principals are gone and so is the login.
    EXPECT_EQ(daemon.Terminate(), 0) << daemon.Err();
    EXPECT_FALSE(fs::exists(kPrincipals));
    // The same key and certificate that logged in before, with sshd still running: what has
    // changed is that the principals command now finds no file and prints an empty line, which
    // matches no certificate.
    auto after = sshd::SshRun(2222, "alice", good, "id -un");
    EXPECT_FALSE(after.status);
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::authdaemon
