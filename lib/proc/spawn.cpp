/*
 * Starts programs with posix_spawn and follows each one through a pidfd until it is reaped. Spawn
 * resolves the program with LookPath, prepares arguments, descriptors, session and signals, and
 * returns a Child that owns the pidfd. Wait polls that pidfd, reaps the process once and keeps the
 * ExitStatus for later calls, after which Signal refuses to send. Destroying a Child closes the
 * pidfd but neither kills nor reaps the process, so the caller has to Wait for it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "lib/proc/proc.h"
#include "lib/task/signals.h"

namespace korvel::proc {

namespace {
// glibc 2.36's <sys/pidfd.h> declares these without C linkage, so C++ cannot
// link them; the system calls are called directly instead.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }
}  // namespace

// A signal takes precedence over the exit code, and a clean exit gives an empty string. Signal 6
// reads "signal: SIGABRT", while code 3 reads "exit status 3".
std::string ExitStatus::Text() const {
  if (signal != 0) {
    // The spelling of Go's os/exec, which the log readers of this program know.
    const char* name = sigabbrev_np(signal);
    if (signal == SIGKILL) return "signal: killed";
    if (signal == SIGTERM) return "signal: terminated";
    // sigabbrev_np leaves out the "SIG" prefix and returns null for a number it has no name for,
    // which is then printed as digits.
    return fmt::format("signal: {}", name != nullptr ? fmt::format("SIG{}", name) : std::to_string(signal));
  }
  if (code == 0) return "";
  return fmt::format("exit status {}", code);
}

// Returns the first match in search_path order. A program containing a slash is returned
// unchecked, so a missing file there shows up only when posix_spawn fails.
Result<std::string> LookPath(std::string_view program, std::string_view search_path) {
  if (program.empty()) return Failf("empty program name");
  if (program.find('/') != std::string_view::npos) return std::string(program);
  size_t start = 0;
  // For "/bin:/usr/bin", 13 characters long, start goes 0, 5, 14 and the loop ends. A trailing
  // colon leaves start equal to the size, which gives one last empty entry.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    // A shell would read an empty entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    std::string candidate = fmt::format("{}/{}", dir, program);
    struct stat st {};
    // Directories usually carry execute permission too, so the regular-file test has to go with
    // access.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Fail(Errorf("executable file {:?} not found in {:?}", std::string(program), std::string(search_path)));
}

Result<std::string> ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return Fail(Wrap(ErrnoError(errno), "readlink /proc/self/exe"));
  // readlink writes no terminating zero, so the length has to come from its return value.
  return std::string(buffer, static_cast<size_t>(n));
}

// The source is left with pidfd -1, so its destructor closes nothing and its Signal and Wait
// return errors.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old pidfd is closed before it is overwritten, or it would leak. Without the self-check,
    // a self-move would close the descriptor it means to keep.
    Close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { Close(); }

void Child::Close() {
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
}

// After reaping, the kernel may give the pid to another process, hence the refusal. kill_group
// reaches the child's group only if the child leads one, as it does when spawned with
// kNewProcessGroup or kNewSession.
Status Child::Signal(int sig, bool kill_group) const {
  if (pidfd_ < 0 || reaped_) return Failf("process already finished");
  // The group id stays ours while the child, its leader, is not reaped.
  int rc = kill_group ? kill(-pid_, sig) : PidfdSendSignal(pidfd_, sig);
  if (rc != 0) return Fail(ErrnoError(errno));
  return {};
}

// A negative timeout waits without limit and zero checks just once. An empty optional means the
// time ran out with the child still running, and Wait may be called again.
Result<std::optional<ExitStatus>> Child::Wait(std::chrono::milliseconds timeout) {
  if (pidfd_ < 0) return Failf("process not started");
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      // Recomputed on each pass, so a poll interrupted by a signal resumes with the time left and
      // not the full timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    // A pidfd becomes readable when its process exits; nothing is read from it.
    pollfd pfd{.fd = pidfd_, .events = POLLIN, .revents = 0};
    int rc = poll(&pfd, 1, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Wrap(ErrnoError(errno), "wait for process"));
    if (rc == 0) return std::optional<ExitStatus>();
    break;
  }
  siginfo_t info{};
  // poll reports the exit but does not reap. This call collects the status and frees the pid, so
  // it must succeed before reaped_ is set.
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
    if (errno != EINTR) return Fail(Wrap(ErrnoError(errno), "wait for process"));
  }
  reaped_ = true;
  ExitStatus status;
  // si_status holds the exit code for CLD_EXITED, and the signal number when the child was killed
  // or dumped core.
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  status_ = status;
  return status_;
}

namespace {

// RAII for the two posix_spawn records.
struct SpawnRecords {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnRecords() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnRecords() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would make two destructors release the same records.
  SpawnRecords(const SpawnRecords&) = delete;
  SpawnRecords& operator=(const SpawnRecords&) = delete;
};

// The pointers borrow from texts, which must stay alive and unchanged while they are used. The
// closing null marks the end for posix_spawn: two strings give three pointers.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Child> Spawn(const Command& command, const StdioFds& stdio) {
  auto fail = [&](Error cause) { return Fail(Wrapf(std::move(cause), "failed to start {}", command.program)); };
  auto path = LookPath(command.program, command.search_path);
  if (!path) return fail(path.error());

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  // The child sees the name as the caller gave it in argv[0], not the path LookPath found.
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = CStrings(argv_texts);
  std::vector<char*> envp = CStrings(command.env);

  SpawnRecords records;
  if (!command.controlling_terminal.empty()) {
    if (command.session != Session::kNewSession) return fail(MakeError("a controlling terminal needs a new session"));
    // glibc makes the new session before the file actions run, and a session
    // leader that opens a terminal without O_NOCTTY acquires it.
    int rc = posix_spawn_file_actions_addopen(&records.actions, 0, command.controlling_terminal.c_str(), O_RDWR, 0);
    // Output and error become copies of the terminal opened as descriptor 0; stdio is not used in
    // this branch.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&records.actions, 0, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&records.actions, 0, 2);
    // The posix_spawn functions return the error number instead of setting errno, so rc is what
    // gets wrapped.
    if (rc != 0) return fail(ErrnoError(rc));
  } else {
    const int wanted[3] = {stdio.in, stdio.out, stdio.err};
    for (int target = 0; target < 3; ++target) {
      // A negative descriptor means the stream is not wanted and gets /dev/null.
      int rc = wanted[target] < 0
                   ? posix_spawn_file_actions_addopen(&records.actions, target, "/dev/null", O_RDWR, 0)
                   : posix_spawn_file_actions_adddup2(&records.actions, wanted[target], target);
      if (rc != 0) return fail(ErrnoError(rc));
    }
  }
  // Close-on-exec is the rule, but a descriptor some library opened without it
  // must not reach a program we run as root either.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&records.actions, 3); rc != 0) return fail(ErrnoError(rc));

  // A blocked mask and ignored signals would otherwise pass through exec into the new program. The
  // empty mask and the default set below undo both.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.session == Session::kNewProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (command.session == Session::kNewSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all = task::AllSignals();
  posix_spawnattr_setflags(&records.attr, flags);
  posix_spawnattr_setsigmask(&records.attr, &empty);
  posix_spawnattr_setsigdefault(&records.attr, &all);
  // Group 0 means a new group numbered by the child's own pid, which Signal relies on. It has
  // effect only with POSIX_SPAWN_SETPGROUP.
  posix_spawnattr_setpgroup(&records.attr, 0);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, path->c_str(), &records.actions, &records.attr, argv.data(), envp.data()); rc != 0) {
    return fail(ErrnoError(rc));
  }
  // The child is ours and unreaped, so its id cannot be reused before this.
  int pidfd = PidfdOpen(pid);
  // Without a pidfd no Child can be built, so the process is killed and reaped here or it would
  // run on unowned. errno is saved first because both calls may change it.
  if (pidfd < 0) {
    int saved = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return fail(Wrap(ErrnoError(saved), "pidfd_open"));
  }
  return Child(pid, pidfd);
}

}  // namespace korvel::proc
