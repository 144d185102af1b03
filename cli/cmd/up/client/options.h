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

// An empty value, an IP address, or an IP address with a port from 1 to
// 65535. Errors: "<label>: invalid address \"<value>\": <why>",
// "<label>: must be a valid IP address, got \"<host>\"" and "<label>: port
// must be between 1 and 65535, got \"<port>\"".
Status ValidateDNSIP(std::string_view value, std::string_view label);

// The interface MTUs a tunnel can have: the kernel gives a TUN interface no
// less than IPv4's 68 bytes (RFC 791), and the WireGuard device carries no
// packet larger than its buffers' plaintext (9000-byte jumbo frames and
// room to spare).
inline constexpr int kMinMTU = 68;
inline constexpr int kMaxMTU = 9232;
// The levels the engine knows by name (in any letter case); it takes any
// other text for "info" without a word.
inline constexpr std::string_view kEngineLogLevels[] = {"debug", "info", "warn", "error", "fatal"};

// An address the engine can reach the server at: http:// or https:// (in any
// letter case) with a host, and a port from 1 to 65535 when one is written.
Status ValidateEndpoint(std::string_view endpoint);

// The pre-run's checks, in order: --id with --secret, --silent against
// --attach, the configuration defaults, the DNS addresses, then what the
// engine would otherwise refuse only once it runs: --mtu, --interface-name,
// --log-level and --endpoint.
Status ValidateUpOptions(const cmdline::FlagSet& flags, ClientUpCmdOpts& opts, const config::Config* configuration);

}  // namespace korvel::cli::cmd::up::client
