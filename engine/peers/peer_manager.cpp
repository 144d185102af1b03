#include "engine/peers/peer_manager.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "engine/internal/logger/logger.h"
#include "engine/internal/network/interface.h"
#include "engine/peers/site_addresses.h"
#include "engine/peers/wireguard_config.h"
#include "lib/netstack/address.h"

namespace korvel::engine::peers {
namespace {

namespace logger = internal::logger;
namespace network = internal::network;

Error SiteNotFound(int64_t site_id) { return Errorf("peer with site ID {} not found", site_id); }

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The path monitor's answers while there is no monitor.
bool NotRelayed(int64_t) { return false; }
ConnectionQuality UnknownQuality(int64_t) { return {}; }

}  // namespace

PeerManager::PeerManager(PeerManagerOptions options)
    : dns_proxy_(std::move(options.dns_proxy)),
      interface_name_(std::move(options.interface_name)),
      local_ip_(std::move(options.local_ip)),
      status_(std::move(options.status)),
      force_relay_(options.force_relay),
      owner_change_hold_(options.owner_change_hold),
      optimizer_(options.optimizer_interval) {
  table_.device = std::move(options.device);
  table_.private_key = options.private_key;
  table_.public_dns = std::move(options.public_dns);
}

PeerManager::~PeerManager() { Close(); }

std::optional<SiteConfig> PeerManager::GetPeer(int64_t site_id) const {
  std::shared_lock lock(mu_);
  auto site = table_.peers.find(site_id);
  if (site == table_.peers.end()) return std::nullopt;
  return site->second;
}

std::vector<SiteConfig> PeerManager::GetAllPeers() const {
  std::shared_lock lock(mu_);
  std::vector<SiteConfig> sites;
  sites.reserve(table_.peers.size());
  for (const auto& [site_id, site] : table_.peers) sites.push_back(site);
  return sites;
}

void PeerManager::AddAliasRecord(const Alias& alias, int64_t site_id) {
  auto address = netstack::Address::Parse(alias.alias_address);
  if (!address || !dns_proxy_) return;
  // A record the store refuses leaves the peer as it is.
  (void)dns_proxy_->AddDNSRecord(alias.alias, address->Bytes(), static_cast<int>(site_id));
}

void PeerManager::RemoveAliasRecord(const Alias& alias) {
  auto address = netstack::Address::Parse(alias.alias_address);
  if (!address || !dns_proxy_) return;
  dns_proxy_->RemoveDNSRecord(alias.alias, address->Bytes());
}

bool PeerManager::OtherSiteListsSubnet(int64_t site_id, const std::string& cidr) const {
  for (const auto& [other_id, other] : table_.peers) {
    if (other_id != site_id && Contains(other.remote_subnets, cidr)) return true;
  }
  return false;
}

std::set<int64_t> PeerManager::ReleaseAll(int64_t site_id, const std::vector<std::string>& cidrs) {
  std::set<int64_t> promoted;
  for (const std::string& cidr : cidrs) {
    if (std::optional<int64_t> owner = table_.owners.Release(site_id, cidr)) {
      logger::Info("Promoted peer {} to owner of IP {}", *owner, cidr);
      promoted.insert(*owner);
    }
  }
  return promoted;
}

Status PeerManager::AddPeer(SiteConfig site) {
  std::unique_lock lock(mu_);
  for (const Alias& alias : site.aliases) AddAliasRecord(alias, site.site_id);
  if (site.public_key.empty()) {
    logger::Debug("Skip adding site {} because no pub key", site.site_id);
    return {};
  }

  site.allowed_ips = BuildSiteAllowedIPs(site);
  for (const std::string& cidr : site.allowed_ips) table_.owners.Claim(site.site_id, cidr);
  SiteConfig owned = site;
  std::erase_if(owned.allowed_ips,
                [&](const std::string& cidr) { return table_.owners.Owner(cidr) != site.site_id; });
  if (auto configured = ConfigurePeer(*table_.device, owned, table_.private_key, force_relay_,
                                      table_.persistent_keepalive, table_.public_dns);
      !configured) {
    return configured;
  }

  if (auto routed = network::AddRouteForServerIPWithSource(NormalizeServerRouteDestination(site.server_ip),
                                                           interface_name_, local_ip_);
      !routed) {
    logger::Error("Failed to add route for server IP: {}", routed.error().What());
  }
  (void)network::AddRoutesWithSource(site.remote_subnets, interface_name_, local_ip_);  // logs its own failures

  status_->AddPeerStatus(site.site_id, site.name, false, std::chrono::nanoseconds(0), site.endpoint, false, false);
  table_.peers[site.site_id] = std::move(site);
  return {};
}

Status PeerManager::RemovePeer(int64_t site_id) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site_id));
  const SiteConfig site = found->second;
  if (auto removed = peers::RemovePeer(*table_.device, site.public_key); !removed) return removed;

  if (auto unrouted = network::RemoveRouteForServerIPWithSource(NormalizeServerRouteDestination(site.server_ip),
                                                                interface_name_, local_ip_);
      !unrouted) {
    logger::Error("Failed to remove route for server IP: {}", unrouted.error().What());
  }
  for (const std::string& subnet : site.remote_subnets) {
    if (!OtherSiteListsSubnet(site_id, subnet)) (void)network::RemoveRoutes({subnet}, interface_name_);
  }
  for (const Alias& alias : site.aliases) RemoveAliasRecord(alias);

  table_.RepushPromoted(ReleaseAll(site_id, site.allowed_ips), NotRelayed);
  status_->RemovePeerStatus(site_id);
  table_.peers.erase(site_id);
  return {};
}

Status PeerManager::UpdatePeer(SiteConfig site) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site.site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site.site_id));
  const SiteConfig stored = found->second;
  site.active_local_endpoint = stored.active_local_endpoint;
  if (site.relay_endpoint.empty()) site.relay_endpoint = stored.relay_endpoint;

  for (const Alias& alias : stored.aliases) RemoveAliasRecord(alias);
  for (const Alias& alias : site.aliases) AddAliasRecord(alias, site.site_id);
  if (site.public_key.empty()) {
    logger::Debug("Skip updating site {} because no pub key", site.site_id);
    return {};
  }
  if (site.public_key != stored.public_key) {
    if (auto removed = peers::RemovePeer(*table_.device, stored.public_key); !removed) {
      logger::Error("Failed to remove old peer: {}", removed.error().What());
    }
  }

  site.allowed_ips = BuildSiteAllowedIPs(site);
  const std::set<std::string> old_list(stored.allowed_ips.begin(), stored.allowed_ips.end());
  const std::set<std::string> new_list(site.allowed_ips.begin(), site.allowed_ips.end());
  std::vector<std::string> dropped;
  std::set_difference(old_list.begin(), old_list.end(), new_list.begin(), new_list.end(), std::back_inserter(dropped));
  const std::set<int64_t> promoted = ReleaseAll(site.site_id, dropped);
  for (const std::string& cidr : new_list) {
    if (!old_list.contains(cidr)) table_.owners.Claim(site.site_id, cidr);
  }

  SiteConfig owned = site;
  owned.allowed_ips = table_.owners.Owned(site.site_id);
  if (auto configured = ConfigurePeer(*table_.device, owned, table_.private_key, NotRelayed(site.site_id),
                                      table_.persistent_keepalive, table_.public_dns);
      !configured) {
    return configured;
  }
  table_.RepushPromoted(promoted, NotRelayed);

  const std::set<std::string> old_subnets(stored.remote_subnets.begin(), stored.remote_subnets.end());
  const std::set<std::string> new_subnets(site.remote_subnets.begin(), site.remote_subnets.end());
  for (const std::string& subnet : old_subnets) {
    if (!new_subnets.contains(subnet) && !OtherSiteListsSubnet(site.site_id, subnet)) {
      (void)network::RemoveRoutes({subnet}, interface_name_);
    }
  }
  std::vector<std::string> added_subnets;
  std::set_difference(new_subnets.begin(), new_subnets.end(), old_subnets.begin(), old_subnets.end(),
                      std::back_inserter(added_subnets));
  if (!added_subnets.empty()) (void)network::AddRoutesWithSource(added_subnets, interface_name_, local_ip_);

  table_.peers[site.site_id] = std::move(site);
  return {};
}

Status PeerManager::AddRemoteSubnet(int64_t site_id, const std::string& cidr) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site_id));
  if (Contains(found->second.remote_subnets, cidr)) return {};
  found->second.remote_subnets.push_back(cidr);
  if (auto added = table_.AddAllowedIp(site_id, cidr); !added) return added;
  return network::AddRoutesWithSource({cidr}, interface_name_, local_ip_);
}

Status PeerManager::RemoveRemoteSubnet(int64_t site_id, const std::string& cidr) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site_id));
  if (!Contains(found->second.remote_subnets, cidr)) return {};
  std::erase(found->second.remote_subnets, cidr);
  if (auto removed = table_.RemoveAllowedIp(site_id, cidr); !removed) return removed;
  if (!OtherSiteListsSubnet(site_id, cidr)) return network::RemoveRoutes({cidr}, interface_name_);
  return {};
}

Status PeerManager::AddAlias(int64_t site_id, const std::string& name, const std::string& address) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site_id));
  Alias alias{name, address};
  found->second.aliases.push_back(alias);
  AddAliasRecord(alias, site_id);
  return table_.AddAllowedIp(site_id, address + "/32");
}

Status PeerManager::RemoveAlias(int64_t site_id, const std::string& name) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site_id));
  std::vector<Alias>& aliases = found->second.aliases;
  std::optional<Alias> last_removed;
  for (const Alias& alias : aliases) {
    if (alias.alias == name) last_removed = alias;
  }
  if (!last_removed) return {};
  std::erase_if(aliases, [&](const Alias& alias) { return alias.alias == name; });
  if (auto address = netstack::Address::Parse(last_removed->alias_address); address && dns_proxy_) {
    dns_proxy_->RemoveDNSRecordForSite(name, address->Bytes(), static_cast<int>(site_id));
  }
  const std::string host = last_removed->alias_address + "/32";
  const bool still_aliased = std::any_of(aliases.begin(), aliases.end(),
                                         [&](const Alias& alias) { return alias.alias_address + "/32" == host; });
  if (!still_aliased) return table_.RemoveAllowedIp(site_id, host);
  return {};
}

void PeerManager::SetPublicDNS(std::vector<std::string> servers) {
  std::unique_lock lock(mu_);
  table_.public_dns = std::move(servers);
}

std::map<int64_t, Error> PeerManager::UpdateAllPeersPersistentKeepalive(int seconds) {
  std::unique_lock lock(mu_);
  table_.persistent_keepalive = seconds;
  std::map<int64_t, Error> failures;
  for (const auto& [site_id, site] : table_.peers) {
    if (auto updated = UpdatePersistentKeepalive(*table_.device, site.public_key, seconds); !updated) {
      failures.emplace(site_id, updated.error());
    }
  }
  return failures;
}

void PeerManager::Start() {
  optimizer_.Start([this] { RunOptimizerPass(); });
}

void PeerManager::Close() { optimizer_.Stop(); }

void PeerManager::RunOptimizerPass() {
  std::unique_lock lock(mu_);
  table_.OptimizeRoutes(UnknownQuality, AllowedIpOwners::Clock::now(), owner_change_hold_);
}

}  // namespace korvel::engine::peers
