// The peer control messages: the server adds, removes and updates sites,
// answers the path monitor's relay and LAN requests, and completes or cancels
// the just-in-time chains. Each handler decodes and checks its data
// (peer_messages.h), applies its guards, stops the repeated requests the
// message answers and calls the peer connectivity services in a fixed order.
//
// peer_send_.mu is held only while senders are stopped or started: a stop
// only signals its sender's task, and a start only starts one; the peer
// manager and the hole-punch manager are called without it.
#include <algorithm>

#include "engine/client/client.h"
#include "engine/client/log_text.h"
#include "engine/client/senders.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/resolve.h"
#include "lib/json/json.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace util = internal::util;

namespace {

constexpr uint16_t kDefaultHolePunchPort = 21820;

// The guards of the messages that need a running, registered run with a peer
// manager, in their order; each names the message in its lines.
std::shared_ptr<peers::PeerManager> RegisteredManager(bool running, bool registered,
                                                      std::shared_ptr<peers::PeerManager> manager,
                                                      std::string_view what) {
  if (!running) {
    logger::Debug("Tunnel stopped, ignoring {} message", what);
    return nullptr;
  }
  if (!registered) {
    logger::Warn("Not connected, ignoring {} message", what);
    return nullptr;
  }
  if (!manager) logger::Debug("Ignoring {} message: peerManager is nil (shutdown in progress)", what);
  return manager;
}

}  // namespace

std::optional<std::unique_lock<std::mutex>> Client::LockRun(uint64_t epoch) {
  std::unique_lock lock(close_mu_);
  if (!tunnel_running_.load() || epoch_.load() != epoch) return std::nullopt;
  return lock;
}

void Client::HandleWgPeerAdd(const websocket::WSMessage& message, uint64_t epoch) {
  logger::Debug("Received add-peer message: {}", DebugDataText(message.Data));
  auto run = LockRun(epoch);
  auto manager = RegisteredManager(run.has_value(), registered_.load(), GetPeerManager(), "add-peer");
  if (!manager) return;
  auto data = DecodePeerAdd(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling add data: {}", data.error());
    return;
  }
  {
    std::lock_guard lock(peer_send_.mu);
    if (!data->chain_id.empty()) {
      if (auto it = peer_send_.peer_inits.find(data->chain_id); it != peer_send_.peer_inits.end()) {
        StopSender(it->second);
        peer_send_.peer_inits.erase(it);
      }
    } else {
      for (auto& [chain_id, sender] : std::exchange(peer_send_.peer_sends, {})) StopSender(sender);
    }
  }
  // The site's answer has come: a later DNS answer for it may ask again.
  ClearJITPending(data->site.site_id);
  if (data->site.public_key.empty()) {
    logger::Warn("Skipping add-peer for site {} ({}): no public key available (site may not be connected)",
                 data->site.site_id, data->site.name);
    return;
  }
  if (auto hole_punch = HolePunchManager()) (void)hole_punch->TriggerHolePunch();
  if (Status added = manager->AddPeer(data->site); !added) {
    logger::Error("Failed to add peer: {}", added.error());
    return;
  }
  logger::Info("Successfully added peer for site {}", data->site.site_id);
}

void Client::ForgetRemovedSite(int64_t site_id, std::string_view log_prefix) {
  if (auto hole_punch = HolePunchManager()) {
    if (int removed = hole_punch->RemoveExitNodesByPeer(static_cast<int>(site_id)); removed > 0) {
      logger::Info("{}Removed {} exit nodes associated with peer {} from hole punch rotation", log_prefix, removed,
                   site_id);
    }
  }
  ClearJITPending(site_id);
}

void Client::HandleWgPeerRemove(const websocket::WSMessage& message, uint64_t epoch) {
  logger::Debug("Received remove-peer message: {}", DebugDataText(message.Data));
  auto run = LockRun(epoch);
  auto manager = RegisteredManager(run.has_value(), registered_.load(), GetPeerManager(), "remove-peer");
  if (!manager) return;
  auto data = DecodePeerRemove(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling remove data: {}", data.error());
    return;
  }
  if (Status removed = manager->RemovePeer(data->site_id); !removed) {
    logger::Error("Failed to remove peer: {}", removed.error());
    return;
  }
  ForgetRemovedSite(data->site_id, "");
  logger::Info("Successfully removed peer for site {}", data->site_id);
}

void Client::HandleWgPeerUpdate(const websocket::WSMessage& message, uint64_t epoch) {
  logger::Debug("Received update-peer message: {}", DebugDataText(message.Data));
  auto run = LockRun(epoch);
  auto manager = RegisteredManager(run.has_value(), registered_.load(), GetPeerManager(), "update-peer");
  if (!manager) return;
  auto data = DecodeSiteUpdate(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling update data: {}", data.error());
    return;
  }
  const int64_t site_id = data->site.site_id;
  std::optional<peers::SiteConfig> stored = manager->GetPeer(site_id);
  if (!stored) {
    logger::Warn("Peer with site ID {} not found", site_id);
    return;
  }
  if (Status updated = manager->UpdatePeer(MergeSite(*stored, *data)); !updated) {
    logger::Error("Failed to update peer: {}", updated.error());
    return;
  }
  if (!data->site.endpoint.empty() && data->site.endpoint != stored->endpoint) {
    logger::Info("Endpoint changed for site {}, triggering holepunch to refresh NAT mappings", site_id);
    if (auto hole_punch = HolePunchManager()) {
      (void)hole_punch->TriggerHolePunch();
      hole_punch->ResetServerHolepunchInterval();
    }
  }
  logger::Info("Successfully updated peer for site {}", site_id);
}

void Client::ReportRelayDecision(peers::PeerManager& manager, int64_t site_id, const std::string& endpoint,
                                 bool relayed) {
  auto monitor = manager.GetPeerMonitor();
  std::optional<peers::SiteConfig> site = manager.GetPeer(site_id);
  // A site that is no peer gets no status; one the peer manager left where it
  // was (on its LAN path, or a text the device refused) keeps the one it has.
  if (!monitor || !site || !site->path.local().empty()) return;
  if (monitor->IsPeerRelayed(site_id) != relayed) return;
  api_->UpdatePeerRelayStatus(site_id, endpoint, relayed);
}

void Client::HandleWgPeerRelay(const websocket::WSMessage& message) {
  logger::Debug("Received relay-peer message: {}", DebugDataText(message.Data));
  auto manager = GetPeerManager();
  if (!manager) {
    logger::Debug("Ignoring relay message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto data = DecodeRelayPeer(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling relay data: {}", data.error());
    return;
  }
  if (auto monitor = manager->GetPeerMonitor()) monitor->CancelRelaySend(data->chain_id);
  const peers::RelayPeerData& relay = data->data;
  auto resolved = util::ResolveDomainUpstream(relay.relay_endpoint, GetTunnelConfig().PublicDNS,
                                              {.check_server = internal::network::CheckDNSServer});
  if (!resolved) {
    logger::Error("Failed to resolve primary relay endpoint: {}", resolved.error());
    return;
  }
  manager->RelayPeer(relay.site_id, *resolved, relay.relay_port);
  ReportRelayDecision(*manager, relay.site_id, relay.relay_endpoint, true);
  if (auto hole_punch = HolePunchManager()) (void)hole_punch->TriggerHolePunch();
}

void Client::HandleWgPeerUnrelay(const websocket::WSMessage& message) {
  logger::Debug("Received unrelay-peer message: {}", DebugDataText(message.Data));
  auto manager = GetPeerManager();
  if (!manager) {
    logger::Debug("Ignoring unrelay message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto data = DecodeUnRelayPeer(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling relay data: {}", data.error());
    return;
  }
  if (auto monitor = manager->GetPeerMonitor()) monitor->CancelRelaySend(data->chain_id);
  // An endpoint that does not resolve would leave the peer with none: stop,
  // as the relay answer does.
  const peers::UnRelayPeerData& direct = data->data;
  auto resolved = util::ResolveDomainUpstream(direct.endpoint, GetTunnelConfig().PublicDNS,
                                              {.check_server = internal::network::CheckDNSServer});
  if (!resolved) {
    logger::Warn("Failed to resolve primary relay endpoint: {}", resolved.error());
    return;
  }
  (void)manager->UnRelayPeer(direct.site_id, *resolved, direct.endpoint);  // logs its own failures
  ReportRelayDecision(*manager, direct.site_id, direct.endpoint, false);
}

void Client::HandleWgPeerLocalAck(const websocket::WSMessage& message, bool local) {
  const char* what = local ? "local" : "unlocal";
  logger::Debug("Received {}-peer ack message: {}", what, DebugDataText(message.Data));
  auto manager = GetPeerManager();
  if (!manager) {
    logger::Debug("Ignoring {} ack message: peerManager is nil (shutdown in progress)", what);
    return;
  }
  auto data = DecodeLocalPeerAck(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling {} ack data: {}", what, data.error());
    return;
  }
  if (auto monitor = manager->GetPeerMonitor()) monitor->CancelLocalSend(data->chain_id);
}

void Client::StartPeerRequest(int64_t site_id, const std::string& chain_id, PeerRequestSource source) {
  std::shared_ptr<websocket::Client> channel = Channel();
  if (!channel) return;
  std::lock_guard lock(peer_send_.mu);
  auto& sends = peer_send_.peer_sends;
  auto& chains = peer_send_.peer_send_chains;
  auto& mine = peer_send_.peer_request_sources[static_cast<size_t>(source)];
  // A chain the server names again for another site moves to it: the other
  // site no longer has a request under it.
  for (PeerRequestsOfSource& each : peer_send_.peer_request_sources) {
    auto owned = each.chains.find(chain_id);
    if (owned == each.chains.end() || owned->second == site_id) continue;
    if (auto old = chains.find(owned->second); old != chains.end() && old->second == chain_id) chains.erase(old);
    if (&each != &mine) each.chains.erase(owned);
  }
  // The site's earlier request, under another chain, gives way to this one:
  // one request per site, however many chains the server names.
  if (auto earlier = chains.find(site_id); earlier != chains.end() && earlier->second != chain_id) {
    if (auto sender = sends.find(earlier->second); sender != sends.end()) {
      StopSender(sender->second);
      sends.erase(sender);
    }
    chains.erase(earlier);
  }
  if (!mine.chains.contains(chain_id) && mine.chains.size() >= options_.max_peer_requests &&
      !PrunePeerRequestsLocked(mine)) {
    logger::Warn("Too many peer requests under way; not requesting site {}", site_id);
    return;
  }
  mine.chains[chain_id] = site_id;
  chains[site_id] = chain_id;
  websocket::PeriodicSender& slot = sends[chain_id];
  // A sender left under this chain would repeat beside the new one, out of reach.
  StopSender(slot);
  slot = channel->SendMessageInterval("client/wg/server/peer/add", {{"siteId", site_id}, {"chainId", chain_id}},
                                      options_.peer_request_interval, options_.peer_request_max_sends,
                                      websocket::SenderKind::kPrompted);
}

bool Client::PrunePeerRequestsLocked(PeerRequestsOfSource& source) {
  const auto now = std::chrono::steady_clock::now();
  if (source.full_since != std::chrono::steady_clock::time_point{} &&
      now - source.full_since < options_.peer_request_interval) {
    return false;
  }
  auto& sends = peer_send_.peer_sends;
  auto& chains = peer_send_.peer_send_chains;
  for (auto it = source.chains.begin(); it != source.chains.end();) {
    const auto& [chain_id, site_id] = *it;
    auto sender = sends.find(chain_id);
    if (sender != sends.end() && SenderRunning(sender->second)) {
      ++it;
      continue;
    }
    // Ended by itself after its last send, stopped by an answer, or given way.
    if (sender != sends.end()) sends.erase(sender);
    if (auto site = chains.find(site_id); site != chains.end() && site->second == chain_id) chains.erase(site);
    it = source.chains.erase(it);
  }
  if (source.chains.size() < options_.max_peer_requests) {
    source.full_since = {};
    return true;
  }
  source.full_since = now;
  return false;
}

void Client::HandleWgPeerHolepunchAddSite(const websocket::WSMessage& message) {
  logger::Debug("Received peer-handshake message: {}", DebugDataText(message.Data));
  if (!tunnel_running_.load()) {
    logger::Debug("Tunnel stopped, ignoring peer-handshake message");
    return;
  }
  auto data = DecodeHolePunchSite(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling handshake data: {}", data.error());
    return;
  }
  {
    std::lock_guard lock(peer_send_.mu);
    if (!data->chain_id.empty()) {
      if (auto it = peer_send_.peer_inits.find(data->chain_id); it != peer_send_.peer_inits.end()) {
        StopSender(it->second);
        peer_send_.peer_inits.erase(it);
      }
      peer_send_.jit_pending_sites.erase(data->site_id);
    } else {
      for (auto& [chain_id, sender] : std::exchange(peer_send_.peer_inits, {})) StopSender(sender);
    }
  }
  auto manager = GetPeerManager();
  if (!manager) {
    logger::Debug("Ignoring peer-handshake message: peerManager is nil (shutdown in progress)");
    return;
  }
  if (manager->GetPeer(data->site_id)) {
    logger::Warn("Peer with site ID {} already added", data->site_id);
    return;
  }
  const HolePunchExitNode& node = data->exit_node;
  if (auto hole_punch = HolePunchManager()) {
    const uint16_t port = node.relay_port != 0 ? node.relay_port : kDefaultHolePunchPort;
    const auto held = [&](const internal::holepunch::ExitNode& exit) { return exit.Endpoint == node.endpoint; };
    if (hole_punch->AddExitNode(node.endpoint, port, node.public_key, {static_cast<int>(data->site_id)})) {
      logger::Info("Added exit node {} to holepunch rotation for handshake", node.endpoint);
    } else if (std::ranges::any_of(hole_punch->GetExitNodes(), held)) {
      logger::Debug("Exit node {} already in holepunch rotation", node.endpoint);
    } else {
      logger::Debug("Exit node {} not added: holepunch rotation full", node.endpoint);
    }
    // Each on-demand punch goes to the whole rotation: a burst of these
    // messages punching every node once per message costs its square. The
    // node added here has woken the sender, which punches it at once, so
    // within one fastest interval of the last on-demand punch nothing is lost.
    const auto now = std::chrono::steady_clock::now();
    if (last_site_punch_ == std::chrono::steady_clock::time_point{} || now - last_site_punch_ >= options_.hole_punch.min) {
      last_site_punch_ = now;
      (void)hole_punch->TriggerHolePunch();
    }
    hole_punch->ResetServerHolepunchInterval();
  }
  StartPeerRequest(data->site_id, data->chain_id.empty() ? GenerateChainId() : data->chain_id,
                   PeerRequestSource::kHolePunch);
  logger::Info("Initiated handshake for site {} with exit node {}", data->site_id, node.endpoint);
}

void Client::HandleCancelChain(const websocket::WSMessage& message) {
  logger::Debug("Received cancel-chain message: {}", DebugDataText(message.Data));
  auto chain_id = DecodeCancelChain(json::OrderedJson(message.Data));
  if (!chain_id) {
    logger::Error("Error unmarshaling cancel-chain data: {}", chain_id.error());
    return;
  }
  if (chain_id->empty()) {
    logger::Warn("Received cancel-chain message with no chainId");
    return;
  }
  std::lock_guard lock(peer_send_.mu);
  bool found = false;
  for (auto* table : {&peer_send_.peer_inits, &peer_send_.peer_sends}) {
    if (auto it = table->find(*chain_id); it != table->end()) {
      StopSender(it->second);
      table->erase(it);
      found = true;
    }
  }
  std::erase_if(peer_send_.jit_pending_sites, [&](const auto& entry) { return entry.second == *chain_id; });
  if (found) {
    logger::Info("Cancelled chain {}", *chain_id);
  } else {
    logger::Warn("Cancel-chain: no active sender found for chain {}", *chain_id);
  }
}

}  // namespace korvel::engine::client
