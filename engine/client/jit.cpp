// The DNS just-in-time hook: a DNS answer for a site the engine knows only by
// its aliases asks the control server to bring that site up. Anyone on the
// host can send DNS queries, so one site has at most one request under way
// and the number of requests at once is bounded.
#include "engine/client/client.h"
#include "engine/client/senders.h"
#include "engine/internal/logger/logger.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

void Client::HandleDNSJIT(int64_t site_id) {
  std::shared_ptr<peers::PeerManager> manager = GetPeerManager();
  std::shared_ptr<websocket::Client> channel = Channel();
  if (!manager || !channel || manager->GetPeer(site_id)) return;

  std::lock_guard lock(peer_send_.mu);
  auto& pending = peer_send_.jit_pending_sites;
  auto& senders = peer_send_.peer_inits;
  // A request whose sender ran out of sends is over: its mark goes, and so
  // does every other such mark while the table is full.
  auto ended = [&](const std::string& chain_id) {
    auto sender = senders.find(chain_id);
    return sender == senders.end() || !SenderRunning(sender->second);
  };
  auto forget = [&](std::map<int64_t, std::string>::iterator it) {
    senders.erase(it->second);
    return pending.erase(it);
  };
  if (auto it = pending.find(site_id); it != pending.end()) {
    if (!ended(it->second)) return;
    forget(it);
  }
  if (pending.size() >= options_.max_jit_requests) {
    for (auto it = pending.begin(); it != pending.end();) it = ended(it->second) ? forget(it) : std::next(it);
  }
  if (pending.size() >= options_.max_jit_requests) {
    logger::Warn("Too many DNS-triggered JIT connects under way; not requesting site {}", site_id);
    return;
  }

  const std::string chain_id = GenerateChainId();
  logger::Info("DNS-triggered JIT connect for site {} (chainId={})", site_id, chain_id);
  senders[chain_id] = channel->SendMessageInterval("client/wg/server/peer/init",
                                                   {{"siteId", site_id}, {"chainId", chain_id}},
                                                   options_.peer_request_interval, options_.peer_request_max_sends);
  pending[site_id] = chain_id;
}

void Client::ClearJITPending(int64_t site_id) {
  std::lock_guard lock(peer_send_.mu);
  auto it = peer_send_.jit_pending_sites.find(site_id);
  if (it == peer_send_.jit_pending_sites.end()) return;
  if (auto sender = peer_send_.peer_inits.find(it->second); sender != peer_send_.peer_inits.end()) {
    StopSender(sender->second);
    peer_send_.peer_inits.erase(sender);
  }
  peer_send_.jit_pending_sites.erase(it);
}

}  // namespace korvel::engine::client
