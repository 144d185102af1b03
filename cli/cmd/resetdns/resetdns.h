// `reset-dns`: undoes a system DNS override that a crashed engine left behind.
#pragma once

#include <memory>
#include <string>

#include "lib/cmdline/command.h"
// reset-dns and watchdog run the host DNS code inside the command process by
// design, so these two commands link the engine's DNS override package; the
// rest of the command side reaches the engine only through its local API.
#include "engine/dns/override/override.h"

namespace korvel::cli::cmd::resetdns {

struct ResetDNSCmdOpts {
  std::string interface_name;  // --interface
  bool force = false;          // --force
};

std::unique_ptr<cmdline::Command> ResetDNSCmd();
// Refuses while an engine answers on its socket unless forced, then undoes
// what an override left on the host.
Status ResetDNSMain(cmdline::Command& cmd, const ResetDNSCmdOpts& opts);

// The DNS commands' lines through the console logger: success on standard
// output, warnings and errors on standard error.
engine::dns::override::Console ConsoleLines();

}  // namespace korvel::cli::cmd::resetdns
