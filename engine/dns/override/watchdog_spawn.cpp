// Starting and stopping the watchdog process from the engine.
//
// The engine runs as root, and the watchdog is a root process too: it gets
// only the descriptors and environment it needs, and its log file is opened
// as the user it belongs to, so that a link or a foreign file planted at a
// predictable path (the default client log lives under /tmp when there is no
// configuration folder) is never written through.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/dns/override/override.h"
#include "engine/dns/platform/log.h"
#include "engine/dns/platform/programs.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/fsutil/user_files.h"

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

// The watchdog's log, which is the user's client log: opened as that user
// (lib/fsutil/user_files.h), appended to, never through a link, only a
// regular file of one name. A refusal sends the output to /dev/null (with a
// log line); the watchdog runs either way.
Result<fsutil::UniqueFd> OpenWatchdogLog(const std::string& path) {
  if (path.empty()) return OpenDevNull();
  const auto [dir, name] = fsutil::SplitPath(path);
  auto folder = fsutil::UserFolder::Open(dir, fsutil::InvokerIdentity());
  auto opened = folder ? folder->OpenAppend(name, kLogMode) : Result<fsutil::OpenedFile>(Fail(folder.error()));
  if (!opened) {
    LogWarn("DNS watchdog: not writing to log file {:?} ({}); its output goes to /dev/null", path,
            opened.error().What());
    return OpenDevNull();
  }
  if (opened->created) fchmod(opened->fd.get(), kLogMode);  // not narrowed by the umask
  return std::move(opened->fd);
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
