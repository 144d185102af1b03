// The one way this program starts other programs.
//
// A program is started from an argument vector, never through a shell. A bare
// program name is looked up on the search path the caller gives (the trusted
// one for programs run as root, never the caller's PATH); the child gets
// exactly the environment the caller gives, a clean signal mask with default
// handlers, and only the three standard descriptors: everything else is
// closed in the child even if someone forgot close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::proc {

// Where programs that run with root rights are looked up.
inline constexpr std::string_view kTrustedSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

enum class Session {
  kInherit,          // the child stays in our process group and session
  kNewProcessGroup,  // its own process group, so a time-out can kill its children too
  kNewSession,       // its own session: no controlling terminal, our group's signals miss it
};

struct Command {
  // A name looked up on search_path, or a path holding a "/" used as it is.
  std::string program;
  std::vector<std::string> args;  // the arguments after argv[0]
  std::string search_path = std::string(kTrustedSearchPath);
  std::vector<std::string> env;  // the child's whole environment, "NAME=value"
  Session session = Session::kInherit;
  // With Session::kNewSession: a terminal device (a pseudo-terminal's slave
  // path) opened as the child's standard input, output and error, which makes
  // it the child's controlling terminal. The StdioFds are not used then.
  std::string controlling_terminal;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // valid when signal is 0
  int signal = 0;  // the terminating signal, or 0
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: killed"; empty for success.
  std::string Text() const;
};

// Finds program on search_path (colon-separated; empty entries are skipped, not
// taken as the current folder): the first regular, executable file.
Result<std::string> LookPath(std::string_view program, std::string_view search_path);

// The running program's own file (the target of /proc/self/exe: absolute,
// links resolved), for starting another copy of it.
Result<std::string> ExecutablePath();

// The child's standard descriptors; -1 means /dev/null. The descriptors stay
// the caller's: Spawn duplicates them into the child only.
struct StdioFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// A started child process, held through a pidfd so that its process id can
// never name another process. Moving only. Destroying a Child that was not
// waited for leaves the process running (it is reaped by init when we end).
// Not thread-safe: one owner at a time.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool Started() const { return pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

  // Sends sig to the child (or, with kill_group, to its process group, which
  // only makes sense for a child started in a group of its own). Fails once the
  // child was reaped.
  Status Signal(int sig, bool kill_group = false) const;
  // Waits up to timeout for the child to end and reaps it; nullopt when it is
  // still running. A negative timeout waits without limit.
  Result<std::optional<ExitStatus>> Wait(std::chrono::milliseconds timeout);

 private:
  friend Result<Child> Spawn(const Command&, const StdioFds&);
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void Close();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// Starts the command. Errors: "failed to start <program>: <reason>".
Result<Child> Spawn(const Command& command, const StdioFds& stdio = {});

struct RunOptions {
  std::string input;  // written to the child's standard input; empty: /dev/null
  bool combine_output = false;  // standard error into the same text as standard output
  // After this the child (and, in a group of its own, its children) gets SIGKILL.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct RunResult {
  // Success only for exit code 0. Otherwise the reason: "failed to start ...",
  // "exit status 1", "signal: killed", "timed out after 30s", or the context's error.
  Status status;
  std::optional<ExitStatus> exit;  // set when the child was reaped
  std::string out;                 // standard output (with standard error when combined)
  std::string err;                 // standard error when not combined
};

// Runs the command to its end, feeding input and capturing its output. The
// context's end or the time-out kills the child with SIGKILL.
RunResult Run(const task::Context& ctx, const Command& command, const RunOptions& options = {});

}  // namespace korvel::proc
