// PeerManager turns the sites the control server describes into the data
// plane: one WireGuard peer per site with a public key, a host route to its
// server and routes to its subnets through the TUN interface, its DNS alias
// records and its status record. CIDRs that several sites claim sit on one
// owner's peer (peer_table.h); the route optimiser moves them to the best path.
//
// The path monitor and the rapid first test of a new site are not part of the
// manager yet: the manager runs as it does after Close, every step that would
// reach the monitor is left out, the relay flag is the force-relay setting
// alone, and the optimiser sees every site as not connected (so it moves nothing).
//
// Thread-safe. Lock order: the engine's lock over its manager reference, then
// mu_, then the DNS record store's and the status store's locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/api/status_store.h"
#include "engine/dns/dns_proxy.h"
#include "engine/peers/peer_table.h"
#include "engine/peers/route_optimizer.h"
#include "engine/peers/site_config.h"
#include "lib/errors/errors.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"

namespace korvel::engine::peers {

struct PeerManagerOptions {
  std::shared_ptr<wireguard::Device> device;
  // Receives the alias records; without one the aliases get no records.
  std::shared_ptr<dns::DNSProxy> dns_proxy;
  std::string interface_name;  // the TUN interface the routes point at
  wireguard::PrivateKey private_key;
  std::string local_ip;  // the tunnel address without prefix: the routes' recorded source
  std::shared_ptr<api::StatusStore> status;  // required
  std::vector<std::string> public_dns;  // resolves site endpoints
  bool force_relay = false;
  std::chrono::nanoseconds optimizer_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds owner_change_hold = kOwnerChangeHold;
};

class PeerManager {
 public:
  explicit PeerManager(PeerManagerOptions options);
  // Closes.
  ~PeerManager();
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  std::optional<SiteConfig> GetPeer(int64_t site_id) const;
  // Copies of every stored site, in no fixed order.
  std::vector<SiteConfig> GetAllPeers() const;

  // Registers the aliases; a site without a key stops there (it is not
  // stored). Then the WireGuard peer (the one step whose failure is
  // returned), the routes and the status record.
  Status AddPeer(SiteConfig site);
  Status RemovePeer(int64_t site_id);
  // `site` is the stored record with the message's non-empty members merged in.
  Status UpdatePeer(SiteConfig site);
  Status AddRemoteSubnet(int64_t site_id, const std::string& cidr);
  Status RemoveRemoteSubnet(int64_t site_id, const std::string& cidr);
  Status AddAlias(int64_t site_id, const std::string& name, const std::string& address);
  // Removes every alias of that name.
  Status RemoveAlias(int64_t site_id, const std::string& name);

  void SetPublicDNS(std::vector<std::string> servers);
  // Also the value later peers get. Failures by site id; empty when every peer took it.
  std::map<int64_t, Error> UpdateAllPeersPersistentKeepalive(int seconds);

  // Starts the route optimiser.
  void Start();
  // Stops the optimiser. Peers, routes, records and status stay for the
  // engine's teardown. Idempotent.
  void Close();

 private:
  void AddAliasRecord(const Alias& alias, int64_t site_id);
  void RemoveAliasRecord(const Alias& alias);
  // Whether a stored site other than site_id lists the subnet.
  bool OtherSiteListsSubnet(int64_t site_id, const std::string& cidr) const;
  // Releases the entries and logs each promotion; returns the promoted sites.
  std::set<int64_t> ReleaseAll(int64_t site_id, const std::vector<std::string>& cidrs);
  void RunOptimizerPass();

  const std::shared_ptr<dns::DNSProxy> dns_proxy_;
  const std::string interface_name_;
  const std::string local_ip_;
  const std::shared_ptr<api::StatusStore> status_;
  const bool force_relay_;
  const std::chrono::nanoseconds owner_change_hold_;

  mutable std::shared_mutex mu_;  // guards table_; before the record store's and the status store's locks
  PeerTable table_;

  RouteOptimizer optimizer_;  // its pass takes mu_; Close stops it without holding mu_
};

}  // namespace korvel::engine::peers
