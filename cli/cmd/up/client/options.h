// The up command's checks and defaults of its options: the pairs of flag and
// configuration key, and the DNS server addresses the user gives.
#pragma once

#include <string>
#include <string_view>

#include "cli/cmd/up/client/up.h"
#include "cli/internal/config/config.h"
#include "lib/cmdline/flag.h"
#include "lib/errors/errors.h"

namespace korvel::cli::cmd::up::client {

// Fills the DNS options whose flag was not given from the configuration keys
// up.tunnel_dns, up.override_dns, up.upstream_dns and up.prefer_local_routes
// when the configuration sets them. No configuration: nothing changes.
void ApplyUpDefaults(const cmdline::FlagSet& flags, ClientUpCmdOpts& opts, const config::Config* configuration);
// The same for --match-domains and up.match_domains_dns (applied by the run).
void ApplyMatchDomainsDefault(const cmdline::FlagSet& flags, ClientUpCmdOpts& opts,
                              const config::Config* configuration);

// An empty value, an IP address, or an IP address with a port (the port is
// not checked). Errors: "<label>: invalid address \"<value>\": <why>" and
// "<label>: must be a valid IP address, got \"<host>\"".
Status ValidateDNSIP(std::string_view value, std::string_view label);

// The pre-run's checks, in order: --id with --secret, --silent against
// --attach, the configuration defaults, then the DNS addresses.
Status ValidateUpOptions(const cmdline::FlagSet& flags, ClientUpCmdOpts& opts, const config::Config* configuration);

}  // namespace korvel::cli::cmd::up::client
