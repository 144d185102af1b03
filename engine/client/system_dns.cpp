// A run's view of the system's DNS servers: the monitor that watches them,
// the defaults that fill what it cannot, and the reaction to a change, which
// the monitor reports on the tunnel task for its first reading and on its own
// task afterwards.
#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/settings.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace network = internal::network;

namespace {

constexpr std::string_view kDefaultUpstream = "8.8.8.8:53";

// The caller's list counts as its own choice unless it is the default alone.
bool IsStaticUpstream(const std::vector<std::string>& upstream) {
  return !upstream.empty() && !(upstream.size() == 1 && upstream[0] == kDefaultUpstream);
}

}  // namespace

void Client::StartSystemDNS(const TunnelConfig& config, const task::Context& tunnel_ctx) {
  const bool upstream_static = IsStaticUpstream(config.UpstreamDNS);
  {
    std::unique_lock config_lock(config_state_.mu);
    config_state_.upstream_static = upstream_static;
  }
  if (upstream_static) {
    logger::Info(
        "UpstreamDNS is statically configured ({}); automatic system DNS detection will only update PublicDNS, "
        "DNS forwarding will keep using the configured value even if it becomes unreachable on a new network",
        network::FormatList(config.UpstreamDNS));
  }

  auto monitor = std::make_shared<dns::SystemDNSMonitor>(
      options_.dns_monitor_interval, [this](const std::vector<std::string>& servers) { OnSystemDNSChange(servers); },
      options_.dns_sources);
  {
    std::unique_lock monitor_lock(dns_monitor_.mu);
    dns_monitor_.monitor = monitor;
  }
  monitor->Start(tunnel_ctx);

  {
    std::unique_lock config_lock(config_state_.mu);
    TunnelConfig& current = config_state_.tunnel;
    if (current.PublicDNS.empty()) {
      current.PublicDNS = {current.DNS.empty() ? std::string(kDefaultUpstream) : current.DNS + ":53"};
    }
    if (current.UpstreamDNS.empty()) current.UpstreamDNS = {std::string(kDefaultUpstream)};
  }
}

void Client::OnSystemDNSChange(const std::vector<std::string>& servers) {
  if (servers.empty()) return;
  logger::Info("Applying system DNS: {}", network::FormatList(servers));
  bool upstream_static;
  std::vector<std::string> configured_upstream;
  {
    std::unique_lock lock(config_state_.mu);
    config_state_.tunnel.PublicDNS = servers;
    upstream_static = config_state_.upstream_static;
    if (!upstream_static) config_state_.tunnel.UpstreamDNS = servers;
    configured_upstream = config_state_.tunnel.UpstreamDNS;
  }
  if (auto hole_punch = HolePunchManager()) hole_punch->SetPublicDNS(servers);
  if (auto manager = GetPeerManager()) manager->SetPublicDNS(servers);
  std::shared_ptr<dns::DNSProxy> proxy;
  {
    std::lock_guard lock(run_.mu);
    proxy = run_.data_plane.dns_proxy;
  }
  if (proxy) proxy->SetLocalDNS(servers);
  if (upstream_static) {
    logger::Debug("Not updating UpstreamDNS: statically configured to {}", network::FormatList(configured_upstream));
  } else if (proxy) {
    proxy->SetUpstreamDNS(servers);
  }
}

}  // namespace korvel::engine::client
