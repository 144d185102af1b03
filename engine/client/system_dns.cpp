// The run's reaction to a change of the system's DNS servers, reported by
// the system DNS monitor: on the tunnel task for its first reading, on the
// monitor's task afterwards.
#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/settings.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace network = internal::network;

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
  // The hole-punch manager, the peer manager and the DNS proxy (as its local
  // servers) get the list here once they exist.
  if (upstream_static) {
    logger::Debug("Not updating UpstreamDNS: statically configured to {}", network::FormatList(configured_upstream));
  }
  // Otherwise the DNS proxy takes the list as its upstream servers here.
}

}  // namespace korvel::engine::client
