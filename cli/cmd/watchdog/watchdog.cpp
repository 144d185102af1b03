#include "cli/cmd/watchdog/watchdog.h"

#include "cli/cmd/resetdns/resetdns.h"
// The watchdog is the engine's DNS guard process and runs the host DNS code
// itself, by design; the rest of the command side reaches the engine only
// through its local API.
#include "engine/dns/override/override.h"

namespace korvel::cli::cmd::watchdog {

using cmdline::Command;

std::unique_ptr<Command> WatchdogCmd() {
  auto opts = std::make_shared<WatchdogCmdOpts>();
  auto watchdog = std::make_unique<Command>("watchdog");
  watchdog->KeepAlive(opts);
  watchdog->SetHidden(true);
  watchdog->SetShort("Internal DNS override watchdog");
  watchdog->SetLong(
      "Internal command spawned by the client to monitor a running\n"
      "tunnel process and forcibly reset DNS if it dies. End users do\n"
      "not need to invoke this directly.");
  auto& flags = watchdog->Flags();
  flags.IntVar(&opts->parent_pid, "parent-pid", 0, 0, "PID of the client process to monitor");
  flags.StringVar(&opts->socket, "socket", 0, "", "Path to the client unix socket (optional)");
  flags.StringVar(&opts->interface_name, "interface", 0, "korvel", "Tunnel interface name to clean up");
  flags.DurationVar(&opts->interval, "interval", 0, std::chrono::seconds(5), "Liveness check interval");
  flags.IntVar(&opts->threshold, "threshold", 0, 3, "Consecutive failures before DNS reset");
  watchdog->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return WatchdogMain(cmd, *opts); });
  return watchdog;
}

Status WatchdogMain(Command& cmd, const WatchdogCmdOpts& opts) {
  engine::dns::override::WatchdogOptions options{
      .parent_pid = opts.parent_pid,
      .socket_path = opts.socket,
      .interface_name = opts.interface_name,
      // Rounded up, so that a positive interval below a millisecond stays positive.
      .interval = std::chrono::ceil<std::chrono::milliseconds>(opts.interval),
      .threshold = opts.threshold,
  };
  // The command's context is the program's signal context: SIGINT and
  // SIGTERM (the engine's stop) end the watch cleanly.
  return engine::dns::override::RunWatchdogCommand(cmd.Context().Task(), options, resetdns::ConsoleLines());
}

}  // namespace korvel::cli::cmd::watchdog
