// The DNS watchdog process of a run: started once the system DNS override
// is in place, stopped by the teardown.
#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"
#include "lib/proc/proc.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace override = dns::override;

void Client::StartDNSWatchdog(const std::string& interface_name) {
  {
    std::lock_guard lock(run_.mu);
    if (run_.dns_watchdog.Started()) return;
  }
  if (config_.WatchdogSubcommand.empty()) {
    logger::Debug("DNS watchdog disabled (no WatchdogSubcommand configured)");
    return;
  }
  std::string executable = config_.WatchdogExecutable;
  if (executable.empty()) {
    auto own = proc::ExecutablePath();
    if (!own) {
      logger::Warn("DNS watchdog: failed to resolve executable: {}", own.error());
      return;
    }
    executable = std::move(*own);
  }
  auto child = override::SpawnWatchdog(executable, config_.WatchdogSubcommand, interface_name, config_.SocketPath,
                                       config_.WatchdogLogFile);
  if (!child) {
    logger::Warn("DNS watchdog: spawn failed: {}", child.error());
    return;
  }
  std::lock_guard lock(run_.mu);
  run_.dns_watchdog = std::move(*child);
}

void Client::StopDNSWatchdog() {
  override::WatchdogProcess watchdog;
  {
    std::lock_guard lock(run_.mu);
    watchdog = std::exchange(run_.dns_watchdog, override::WatchdogProcess());
  }
  if (!watchdog.Started()) return;
  override::StopWatchdog(watchdog);
  // Kept until the engine goes, so the reaper can collect the process.
  std::lock_guard lock(run_.mu);
  run_.stopped_watchdogs.push_back(std::move(watchdog));
}

}  // namespace korvel::engine::client
