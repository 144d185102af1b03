// The system DNS override: points the host's resolver at one address (the
// DNS proxy), restores it, cleans up after a run that died, and the watchdog
// process that forces that clean-up when the engine vanishes.
//
// Set-up, restore and forced reset share one process-wide active back-end and
// must not run at the same time in one process (the engine calls set-up from
// its connect handler and restore from its teardown, one after the other).
// Separate processes (engine, watchdog, reset-dns) share only the host's files
// and settings; every clean-up acts on what it finds, so running one again is
// harmless.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/platform/ip_address.h"
#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "lib/task/context.h"

namespace korvel::engine::dns::override {

using platform::IPAddress;

// Clean-ups, detection, then the chosen back-end's SetDNS with the one server
// proxy; a back-end that cannot be created falls back to the file back-end.
Status SetupDNSOverride(const std::string& interface_name, const IPAddress& proxy);
// Undoes the active back-end's SetDNS; after success there is no active back-end.
Status RestoreDNSOverride();
// Undoes what any back-end of a dead run left: NetworkManager drop-in,
// resolvconf record, resolv.conf backup.
Status CleanupStaleState(const std::string& interface_name);
// CleanupStaleState, systemd-resolved's link settings when the link is still
// there, and the active back-end's restore.
Status ForceResetDNS(const std::string& interface_name);

// The watchdog process, held by the engine. Destroying it does not end the
// process; StopWatchdog does. Moving only; one owner thread.
class WatchdogProcess {
 public:
  WatchdogProcess() = default;
  explicit WatchdogProcess(proc::Child child) : child_(std::make_shared<proc::Child>(std::move(child))) {}
  WatchdogProcess(WatchdogProcess&&) = default;
  WatchdogProcess& operator=(WatchdogProcess&&) = default;
  // Stops waiting for a child that StopWatchdog signalled but that has not
  // ended yet (init reaps it later); the process itself is not touched.
  ~WatchdogProcess() = default;

  bool Started() const { return child_ && child_->Started(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  friend void StopWatchdog(WatchdogProcess& handle);
  // Shared with the reaper, which alone uses it once StopWatchdog ran.
  std::shared_ptr<proc::Child> child_;
  std::jthread reaper_;
};

// Starts "<executable> <subcommand...> --parent-pid=<our pid> --interface=<name>
// [--socket=<path>]" in a session of its own, standard input /dev/null, output
// appended to log_file (or /dev/null), with a minimal environment.
Result<WatchdogProcess> SpawnWatchdog(const std::string& executable, const std::vector<std::string>& subcommand,
                                      const std::string& interface_name, const std::string& socket_path,
                                      const std::string& log_file);
// SIGTERM to the watchdog, then a background wait that reaps it. Returns at
// once; an empty handle does nothing.
void StopWatchdog(WatchdogProcess& handle);

struct WatchdogOptions {
  pid_t parent_pid = 0;
  std::string socket_path;
  std::string interface_name;
  std::chrono::milliseconds interval{0};  // 0 or less: 5 s
  int threshold = 0;                      // 0 or less: 3
  std::chrono::milliseconds health_timeout{std::chrono::seconds(2)};
};

// Checks the parent every interval; after threshold failed checks in a row it
// forces a DNS reset and returns. The context's end returns its error.
Status RunWatchdog(const task::Context& ctx, const WatchdogOptions& options);

// GET /health over the unix socket answers 200 within timeout.
bool SocketHealthy(const std::string& socket_path, std::chrono::milliseconds timeout);

// ---- The reset-dns and watchdog commands, without their command-line layer.

// The console lines a command writes (the CLI's console logger).
struct Console {
  std::function<void(const std::string&)> Success;
  std::function<void(const std::string&)> Warning;
  std::function<void(const std::string&)> Error;
};

struct ResetDNSOptions {
  std::string interface_name = "korvel";  // --interface
  bool force = false;                     // --force
  // IsRunning of the engine control client.
  std::function<bool()> engine_running;
};

// reset-dns: refuses while an engine answers unless forced, warns when not
// root, forces the reset. Errors are returned for the command to print.
Status ResetDNS(const ResetDNSOptions& options, const Console& console);

// watchdog: the command's context must already end on SIGINT and SIGTERM
// (the program's signal context). A cancellation is a clean end.
Status RunWatchdogCommand(const task::Context& ctx, const WatchdogOptions& options, const Console& console);

}  // namespace korvel::engine::dns::override
