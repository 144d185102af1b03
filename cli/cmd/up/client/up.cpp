#include "cli/cmd/up/client/up.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::up::client {

using cmdline::Command;
using std::chrono::seconds;

std::unique_ptr<Command> ClientUpCmd() {
  auto opts = std::make_shared<ClientUpCmdOpts>();
  auto up = std::make_unique<Command>("client");
  up->KeepAlive(opts);
  up->SetShort("启动客户端网络连接");
  up->SetLong("建立客户端网络隧道连接。");
  auto& flags = up->Flags();
  flags.StringVar(&opts->id, "id", 0, "", "Client ID (optional, will use user info if not provided)");
  flags.StringVar(&opts->secret, "secret", 0, "", "Client secret (optional, will use user info if not provided)");
  flags.StringVar(&opts->endpoint, "endpoint", 0, "", "Client endpoint (required if not logged in)");
  flags.IntVar(&opts->mtu, "mtu", 0, 1280, "Maximum transmission unit");
  flags.StringVar(&opts->dns, "netstack-dns", 0, "",
                  "DNS `server` to use for Netstack. This handles DNS resolution outside of the upstream servers.");
  flags.StringVar(&opts->interface_name, "interface-name", 0, "korvel", "Interface `name`");
  flags.StringVar(&opts->log_level, "log-level", 0, "info", "Log level");
  flags.StringVar(&opts->http_addr, "http-addr", 0, "", "HTTP address for API server");
  flags.DurationVar(&opts->ping_interval, "ping-interval", 0, seconds(5), "Ping `interval`");
  flags.DurationVar(&opts->ping_timeout, "ping-timeout", 0, seconds(5), "Ping `timeout`");
  flags.BoolVar(&opts->holepunch, "holepunch", 0, true, "Enable holepunching");
  flags.StringVar(&opts->tls_client_cert, "tls-client-cert", 0, "", "TLS client certificate `path`");
  flags.BoolVar(&opts->override_dns, "override-dns", 0, true,
                "When enabled, the client uses custom DNS servers to resolve internal resources and aliases. This "
                "overrides your system's default DNS settings. Queries that cannot be resolved as a Korvel resource "
                "will be forwarded to your configured Upstream DNS Server.");
  flags.BoolVar(&opts->tunnel_dns, "tunnel-dns", 0, false,
                "When enabled, DNS queries are routed through the tunnel for remote resolution. To ensure queries are "
                "tunneled correctly, you must define the DNS server as a Korvel resource and enter its address as an "
                "Upstream DNS Server.");
  flags.StringSliceVar(&opts->upstream_dns, "upstream-dns", 0, {},
                       "List of DNS servers to use for external DNS resolution if overriding system DNS");
  flags.StringSliceVar(&opts->match_domains, "match-domains", 0, {},
                       "List of FQDN wildcard patterns (e.g. *.corp.internal) checked against local records and "
                       "upstream DNS. Queries for non-matching domains go directly to the system DNS servers. "
                       "Default: match all domains, or the value from the configuration if set");
  flags.BoolVar(&opts->prefer_local_routes, "prefer-local-routes", 0, false,
                "Add tunnel routes with a high metric so overlapping local/connected routes take precedence (default "
                "false)");
  flags.BoolVar(&opts->attached, "attach", 0, false,
                "Run in attached (foreground) mode, (default: detached (background) mode)");
  flags.BoolVar(&opts->silent, "silent", 0, false, "Disable TUI and run silently when detached");
  up->SetRun([opts](Command& cmd, const std::vector<std::string>& args) { return ClientUpMain(cmd, *opts, args); });
  return up;
}

// Placeholder until the tunnel start is built (its pre-run comes with it).
Status ClientUpMain(Command&, ClientUpCmdOpts&, const std::vector<std::string>&) {
  return notimplemented::NotImplementedYet();
}

}  // namespace korvel::cli::cmd::up::client
