// Starting and stopping the watchdog process from the engine.
//
// The engine runs as root, and the watchdog is a root process too: it gets
// only the descriptors and environment it needs, and its log file is opened
// so that a link or a foreign file planted at a predictable path (the default
// client log lives under /tmp when there is no configuration folder) is never
// written through.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/dns/override/override.h"
#include "engine/dns/platform/log.h"
#include "engine/dns/platform/programs.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::dns::override {

using namespace platform;

namespace {

constexpr mode_t kLogMode = 0644;

// The variables the watchdog's work depends on, and nothing else of ours.
std::vector<std::string> WatchdogEnvironment() {
  std::vector<std::string> env{"PATH=" + TrustedSearchPath()};
  // HOME and the sudo variables let the watchdog's own start-up find the
  // invoking user's configuration, which every korvel command loads first.
  for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "LOG_FORMAT", "CLIENT_LOG_FORMAT", "KORVEL_LOG_FORMAT", "LANG",
                           "HOME", "SUDO_USER", "SUDO_UID", "SUDO_GID"}) {
    if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
  }
  return env;
}

Result<fsutil::UniqueFd> OpenDevNull() {
  fsutil::UniqueFd fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(errno));
  return fd;
}

// The watchdog's log: appended to, never through a link, and only a regular
// file of root or of the invoking user. Anything else sends the output to
// /dev/null (with a log line).
Result<fsutil::UniqueFd> OpenWatchdogLog(const std::string& path) {
  if (path.empty()) return OpenDevNull();
  auto invoker = fsutil::SudoInvoker();
  uid_t invoking_uid = invoker ? invoker->uid : geteuid();
  // O_NONBLOCK: a FIFO planted there must not block the engine in open.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  fsutil::UniqueFd fd(open(path.c_str(), flags));
  bool created = false;
  if (!fd && errno == ENOENT) {
    fd.Reset(open(path.c_str(), flags | O_CREAT | O_EXCL, kLogMode));
    created = fd.valid();
  }
  auto refuse = [&](const std::string& why) -> Result<fsutil::UniqueFd> {
    LogWarn("DNS watchdog: not writing to log file {:?} ({}); its output goes to /dev/null", path, why);
    return OpenDevNull();
  };
  if (!fd) {
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return Fail(Wrap(ErrnoError(errno), "watchdog: open log file"));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Fail(Wrap(ErrnoError(errno), "watchdog: open log file"));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (created) {
    fchmod(fd.get(), kLogMode);  // not narrowed by the umask
    if (invoker && fchown(fd.get(), invoker->uid, invoker->gid) != 0) {
      LogWarn("DNS watchdog: could not give log file {:?} to the invoking user: {}", path, ErrnoText(errno));
    }
  } else if (st.st_uid != 0 && st.st_uid != invoking_uid) {
    return refuse("owned by another user");
  }
  int fl = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<WatchdogProcess> SpawnWatchdog(const std::string& executable, const std::vector<std::string>& subcommand,
                                      const std::string& interface_name, const std::string& socket_path,
                                      const std::string& log_file) {
  if (executable.empty()) return Failf("watchdog: executable is required");
  if (subcommand.empty()) return Failf("watchdog: subcommand is required");
  std::vector<std::string> args = subcommand;
  args.push_back(fmt::format("--parent-pid={}", getpid()));
  args.push_back("--interface=" + interface_name);
  if (!socket_path.empty()) args.push_back("--socket=" + socket_path);

  auto log = OpenWatchdogLog(log_file);
  if (!log) return Fail(log.error());
  proc::Command command{.program = executable,
                        .args = std::move(args),
                        .search_path = TrustedSearchPath(),
                        .env = WatchdogEnvironment(),
                        .session = proc::Session::kNewSession};
  auto child = proc::Spawn(command, proc::StdioFds{.in = -1, .out = log->get(), .err = log->get()});
  if (!child) return Fail(Wrap(child.error(), "watchdog: start"));
  LogInfo("DNS watchdog spawned (pid={}, exe={})", child->pid(), executable);
  return WatchdogProcess(std::move(*child));
}

void StopWatchdog(WatchdogProcess& handle) {
  if (!handle.Started() || handle.reaper_.joinable()) return;
  pid_t pid = handle.child_->pid();
  if (auto st = handle.child_->Signal(SIGTERM); !st) {
    LogDebug("DNS watchdog stop signal failed (pid={}): {}", pid, st.error());
  }
  handle.reaper_ = std::jthread([child = handle.child_, pid](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto ended = child->Wait(std::chrono::milliseconds(100));
      if (!ended || ended->has_value()) {
        LogDebug("DNS watchdog (pid={}) reaped", pid);
        return;
      }
    }
  });
}

}  // namespace korvel::engine::dns::override
