// The watchdog loop: is the engine still there? If not, reset DNS once.
//
// The parent is held through a pidfd taken at start, so a reused process id
// can never pass for the engine. A 200 from the engine's local API counts as
// alive too, which also covers a parent that could not be held at start.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "engine/dns/override/override.h"
#include "engine/dns/platform/log.h"
#include "lib/text/duration.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/http/http.h"

namespace korvel::engine::dns::override {

using namespace platform;

namespace {

constexpr std::chrono::milliseconds kDefaultInterval{5000};
constexpr int kDefaultThreshold = 3;

// An open pidfd reads as ready once the process has ended (a zombie counts as
// ended: it will never serve again).
bool PidfdAlive(const fsutil::UniqueFd& pidfd) {
  if (!pidfd) return false;
  pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

bool SocketHealthy(const std::string& socket_path, std::chrono::milliseconds timeout) {
  struct stat st {};
  if (stat(socket_path.c_str(), &st) != 0) return false;
  http::Request request;
  request.url = "http://localhost/health";
  request.unix_socket = socket_path;
  request.connect_timeout = timeout;
  request.timeout = timeout;
  // The body is of no interest: only the status counts.
  request.on_data = [](std::string_view) -> Status { return {}; };
  auto response = http::Do(task::Context::Background(), request);
  return response && response->status == 200;
}

Status RunWatchdog(const task::Context& ctx, const WatchdogOptions& options) {
  if (options.parent_pid <= 0) return Failf("watchdog: invalid parent PID {}", options.parent_pid);
  auto interval = options.interval.count() > 0 ? options.interval : kDefaultInterval;
  int threshold = options.threshold > 0 ? options.threshold : kDefaultThreshold;
  LogInfo("DNS watchdog started: parent={} interval={} threshold={} socket={:?} interface={:?}", options.parent_pid,
          text::FormatDuration(interval), threshold, options.socket_path, options.interface_name);

  // Taken once: if the parent is already gone there is nothing to hold, and
  // only the socket can still vouch for it.
  fsutil::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, options.parent_pid, 0)));
  auto parent_alive = [&] {
    if (PidfdAlive(pidfd)) return true;
    return !options.socket_path.empty() && SocketHealthy(options.socket_path, options.health_timeout);
  };

  int failures = 0;
  auto next = task::Clock::now() + interval;
  while (true) {
    if (ctx.WaitUntil(next)) {
      LogInfo("DNS watchdog context cancelled, exiting cleanly");
      // Always a cancellation, whatever cause ended the context (a signal's
      // cause carries no code of its own), so callers can tell it apart.
      return Fail(Error(ctx.ErrOrCancelled().What(), ErrorCode::kCancelled));
    }
    // A fixed rate, as a ticker: a slow check does not push the next one back.
    next += interval;
    if (next < task::Clock::now()) next = task::Clock::now() + interval;
    if (parent_alive()) {
      if (failures > 0) LogDebug("DNS watchdog: parent recovered after {} failures", failures);
      failures = 0;
      continue;
    }
    ++failures;
    LogWarn("DNS watchdog: parent liveness check failed ({}/{})", failures, threshold);
    if (failures < threshold) continue;
    LogWarn("DNS watchdog: parent declared dead, forcing DNS reset");
    if (auto st = ForceResetDNS(options.interface_name); !st) {
      LogError("DNS watchdog: ForceResetDNS failed: {}", st.error());
      return st;
    }
    LogInfo("DNS watchdog: DNS reset complete, exiting");
    return {};
  }
}

}  // namespace korvel::engine::dns::override
