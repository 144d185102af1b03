// The logic of the reset-dns and watchdog commands; the command tree wires
// its flags and the console logger to these.
#include <unistd.h>

#include "engine/dns/override/override.h"
#include "engine/dns/platform/interface_name.h"

namespace korvel::engine::dns::override {

Status ResetDNS(const ResetDNSOptions& options, const Console& console) {
  // The name reaches resolvconf (run as root) and systemd-resolved.
  if (auto st = platform::ValidateInterfaceName(options.interface_name); !st) return st;
  bool running = options.engine_running && options.engine_running();
  if (running && !options.force) {
    return Failf("a client is currently running; stop it first with 'korvel down' or rerun with --force");
  }
  if (running) console.Warning("Client appears to still be running; attempting reset anyway because --force was passed");
  if (geteuid() != 0) console.Warning("DNS reset typically requires root privileges; rerun with sudo if it fails");
  if (auto st = ForceResetDNS(options.interface_name); !st) {
    console.Error(fmt::format("DNS reset failed: {}", st.error()));
    return st;
  }
  console.Success("DNS configuration reset");
  return {};
}

Status RunWatchdogCommand(const task::Context& ctx, const WatchdogOptions& options, const Console& console) {
  if (options.parent_pid <= 0) return Failf("--parent-pid is required");
  if (auto st = platform::ValidateInterfaceName(options.interface_name); !st) return st;
  auto st = RunWatchdog(ctx, options);
  // The engine's SIGTERM at a normal stop, or an interrupt: a clean end.
  if (!st && !(ctx.Done() && st.error().Is(ErrorCode::kCancelled))) {
    console.Error(fmt::format("Watchdog exited with error: {}", st.error()));
    return st;
  }
  return {};
}

}  // namespace korvel::engine::dns::override
