// The paths of a site's peer: the relay, the site's public endpoint (direct)
// or one of its LAN endpoints. A switch rewrites only the peer's endpoint.
// Its claim in the route guard, the device's text and the record are made
// under mu_, like an update's, so that neither can leave the device on an
// endpoint the other released; names are resolved before, outside it.
//
// Relay and unrelay are the server's answers to the path monitor's requests;
// the LAN switches come from the path monitor itself. A site on its LAN
// ignores relay and unrelay answers.
#include <fmt/format.h>

#include <mutex>

#include "engine/internal/logger/logger.h"
#include "engine/internal/util/host_port.h"
#include "engine/internal/util/resolve.h"
#include "engine/peers/peer_manager.h"
#include "engine/peers/site_endpoints.h"
#include "engine/peers/wireguard_config.h"

namespace korvel::engine::peers {
namespace {

namespace logger = internal::logger;
namespace network = internal::network;

constexpr uint16_t kRelayPort = 21820;

}  // namespace

// Stored only once the device took it: a later re-configuration must not
// write an endpoint the device refused, nor a bad one replace a good one.
// The paths are published before the text, so a roam decided on the old ones
// cannot land after it (the device drops a roam overtaken by a write). A
// switch changes the path: a roam goes with it, and the relay in use with
// every switch but to a relay.
Status PeerManager::SwitchLocked(SiteConfig& stored, SiteConfig switched, std::optional<bool> relay_mark,
                                 const std::string& written, const Result<std::string>& config) {
  if (!config) return Fail(config.error());
  const bool relayed = relay_mark.value_or(RelayedLocked(stored.site_id));
  switched.path.Wrote(InUse(switched, relayed), written);
  PublishPathsLocked(switched, relayed);
  if (Status applied = table_.device->IpcSet(*config); !applied) {
    PublishPathsLocked(stored, RelayedLocked(stored.site_id));
    return applied;
  }
  if (auto key = DeviceKey(stored.public_key)) {
    ReleaseRoamLeft(*table_.device, *key, network::SiteEndpointOwner(stored.site_id, kRoamedEndpointField));
  }
  const std::string target_before = DirectTarget(stored);
  const std::string roam_before = stored.path.roamed();
  stored = std::move(switched);
  if (monitor_ && relay_mark) monitor_->MarkPeerRelayed(stored.site_id, *relay_mark);
  ShowPathLocked(stored, target_before, roam_before, TargetChange::kReset);
  return {};
}

void PeerManager::RelayPeer(int64_t site_id, const std::string& relay_address, uint16_t relay_port) {
  if (relay_port == 0) relay_port = kRelayPort;
  Status switched;
  {
    std::unique_lock lock(mu_);
    auto found = table_.peers.find(site_id);
    if (found == table_.peers.end()) {
      lock.unlock();
      logger::Error("Cannot handle failover: peer with site ID {} not found", site_id);
      return;
    }
    if (!found->second.path.local().empty()) {
      lock.unlock();
      logger::Info("Ignoring relay request for site {}: local connection is active", site_id);
      return;
    }
    const std::string written = internal::util::JoinHostPort(relay_address, std::to_string(relay_port));
    SiteConfig relayed = found->second;
    relayed.path.ToRelay(written);
    if (Status claimed = ClaimResolvedEndpoint(site_id, kRelayEndpointField, relay_address); !claimed) {
      lock.unlock();
      logger::Error("Not relaying peer {}: {}", site_id, claimed.error().What());
      return;
    }
    switched = SwitchLocked(found->second, std::move(relayed), true, written,
                            RelayEndpointConfig(found->second.public_key, relay_address, relay_port));
  }
  if (!switched) {
    logger::Error("Failed to configure WireGuard device: {}\n", switched.error().What());
    return;
  }
  logger::Info("Adjusted peer {} to point to relay!\n", site_id);
}

Status PeerManager::UnRelayPeer(int64_t site_id, const std::string& endpoint, const std::string& as_given) {
  return SwitchDirect(site_id, endpoint, as_given);
}

Status PeerManager::SwitchDirect(int64_t site_id, const std::string& endpoint,
                                 const std::optional<std::string>& server_endpoint) {
  Status switched;
  {
    std::unique_lock lock(mu_);
    auto found = table_.peers.find(site_id);
    if (found == table_.peers.end()) {
      lock.unlock();
      logger::Error("Cannot handle failover: peer with site ID {} not found", site_id);
      return {};
    }
    if (!found->second.path.local().empty()) {
      lock.unlock();
      logger::Info("Ignoring unrelay request for site {}: local connection is active", site_id);
      return {};
    }
    SiteConfig direct = found->second;
    // The record stays what the server said, a name included: a sync naming
    // it again is no change. The device takes the address. An endpoint the
    // server names in place of the one it had retires that one's addresses.
    if (server_endpoint && *server_endpoint != direct.endpoint) {
      direct.endpoint = *server_endpoint;
      direct.path.ServerChanged({.endpoint = true});
    }
    direct.path.ToDirect(endpoint);
    switched = ClaimResolvedEndpoint(site_id, kEndpointField, endpoint);
    if (switched) {
      switched = SwitchLocked(found->second, std::move(direct), false, endpoint,
                              EndpointConfig(found->second.public_key, endpoint));
    }
  }
  if (!switched) {
    logger::Error("Failed to switch peer {} to direct connection: {}", site_id, switched.error().What());
    return switched;
  }
  logger::Info("Switched peer {} back to direct connection at {}", site_id, endpoint);
  return {};
}

void PeerManager::LocalPeer(int64_t site_id, const std::string& endpoint) {
  std::string public_key;
  std::vector<std::string> dns;
  {
    std::shared_lock lock(mu_);
    auto found = table_.peers.find(site_id);
    if (found == table_.peers.end()) {
      lock.unlock();
      logger::Error("Cannot switch to local connection: peer with site ID {} not found", site_id);
      return;
    }
    public_key = found->second.public_key;
    dns = table_.public_dns;
  }
  // The tester takes names, the device only addresses. What is stored is what
  // the device took: every later re-configuration of the peer writes it, so a
  // refused text kept there would fail them all.
  Result<std::string> resolved =
      internal::util::ResolveDomainUpstream(endpoint, dns, {.check_server = internal::network::CheckDNSServer});
  if (!resolved) {
    logger::Error("Failed to switch peer {} to local connection: {}", site_id, resolved.error().What());
    return;
  }
  {
    std::unique_lock lock(mu_);
    auto found = table_.peers.find(site_id);
    if (found == table_.peers.end() || found->second.public_key != public_key) return;
    SiteConfig local = found->second;
    local.path.ToLocal(*resolved);
    Status switched = ClaimResolvedEndpoint(site_id, kActiveLocalEndpointField, *resolved);
    if (switched) {
      switched = SwitchLocked(found->second, std::move(local), std::nullopt, *resolved, EndpointConfig(public_key, *resolved));
    }
    if (!switched) {
      lock.unlock();
      logger::Error("Failed to switch peer {} to local connection: {}", site_id, switched.error().What());
      return;
    }
    status_->UpdatePeerLocalStatus(site_id, *resolved, true);
  }
  logger::Info("Switched peer {} to local connection at {}", site_id, *resolved);
}

void PeerManager::UnLocalPeer(int64_t site_id) {
  std::vector<std::string> dns;
  std::string endpoint;
  {
    std::unique_lock lock(mu_);
    dns = table_.public_dns;
    auto found = table_.peers.find(site_id);
    if (found == table_.peers.end()) {
      lock.unlock();
      logger::Error("Cannot fall back from local connection: peer with site ID {} not found", site_id);
      return;
    }
    // The paths stay the LAN's until the device leaves it.
    found->second.path.LeaveLocal();
    endpoint = found->second.endpoint;
  }
  Result<std::string> resolved = internal::util::ResolveDomainUpstream(
      FormatEndpoint(endpoint), dns, {.check_server = internal::network::CheckDNSServer});
  if (!resolved) {
    logger::Error("Failed to resolve fallback endpoint for peer {}: {}", site_id, resolved.error().What());
    return;
  }
  if (Status direct = SwitchDirect(site_id, *resolved, std::nullopt); !direct) {
    logger::Error("Failed to fall back peer {} from local connection: {}", site_id, direct.error().What());
    return;
  }
  // Not for a site removed meanwhile: the status row would come back nameless.
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return;
  status_->UpdatePeerLocalStatus(site_id, *resolved, false);
  // The device has left the LAN endpoint, unless a switch took it again.
  if (found->second.path.local().empty()) ReleaseResolvedEndpoint(site_id, kActiveLocalEndpointField);
}

void PeerManager::StartRapidInitialTest(int64_t site_id, const std::string& endpoint,
                                        std::vector<std::string> local_endpoints) {
  std::shared_ptr<monitor::PeerMonitor> monitor = GetPeerMonitor();
  if (!monitor) return;
  if (force_relay_) {
    logger::Info("Rapid test: ForceRelay is enabled for site {}, requesting relay immediately", site_id);
    if (Status requested = monitor->RequestRelay(site_id); !requested) {
      logger::Error("Failed to request relay for site {}: {}", site_id, requested.error().What());
    }
    return;
  }
  // The monitor calls done on its scheduler, never once the site is removed
  // or the monitor closed, which Close does before this object goes.
  monitor->StartRapidTest(monitor::RapidKind::kInitial, site_id, endpoint, std::move(local_endpoints),
                          rapid_test_timeout_, [this, site_id](const monitor::RapidOutcome& outcome) {
                            FinishRapidInitialTest(site_id, outcome);
                          });
}

void PeerManager::FinishRapidInitialTest(int64_t site_id, const monitor::RapidOutcome& outcome) {
  if (!outcome.local.empty()) {
    logger::Info("Rapid test: local connection viable for site {}, switching to {}", site_id, outcome.local);
    LocalPeer(site_id, outcome.localAddress);
    return;
  }
  if (outcome.direct) {
    logger::Info("Rapid test passed for site {}, using direct connection", site_id);
    return;
  }
  logger::Info("Rapid test failed for site {}, requesting relay", site_id);
  std::shared_ptr<monitor::PeerMonitor> monitor = GetPeerMonitor();
  if (!monitor) return;
  if (Status requested = monitor->RequestRelay(site_id); !requested) {
    logger::Error("Failed to request relay for site {}: {}", site_id, requested.error().What());
  }
}

}  // namespace korvel::engine::peers
