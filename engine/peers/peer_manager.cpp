/*
 * Keeps a table of sites in step with what hangs on it: the WireGuard device's peers, allowed IP
 * owners, tunnel routes, alias DNS records, endpoint claims, the monitor and the status. Changes
 * to a site run under mu_, and methods ending in Locked expect the caller to hold it. An add or
 * update claims endpoints and works out allowed IPs before it writes the device; routes, monitor,
 * status and the stored record follow only once the device took the text. Start adds a thread that
 * follows sites whose device endpoint moved and judges refused routes again, guarded by roams_mu_.
 * Close stops that thread, then the optimiser, then the monitor.
 */
#include "engine/peers/peer_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "engine/internal/logger/logger.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/util/host_port.h"
#include "engine/peers/site_addresses.h"
#include "engine/peers/site_endpoints.h"
#include "engine/peers/wireguard_config.h"
#include "lib/netstack/address.h"
#include "lib/text/strings.h"
#include "lib/wireguard/netip.h"

namespace korvel::engine::peers {
namespace {

namespace logger = internal::logger;
namespace network = internal::network;

// An allowed IP as the device will parse it, after the trimming the text
// gets; never one with a line break, however placed.
bool ValidAllowedIP(std::string_view cidr) {
  return cidr.find_first_of("\r\n") == std::string_view::npos &&
         wireguard::IpPrefix::Parse(text::TrimSpace(cidr)).has_value();
}

// The site's list without the entries the device would refuse, so one bad
// entry from the server cannot fail the peer and leave the site with none.
std::vector<std::string> CheckedAllowedIPs(std::vector<std::string> list, int64_t site_id) {
  std::erase_if(list, [&](const std::string& cidr) {
    if (ValidAllowedIP(cidr)) return false;
    logger::Warn("Skipping invalid allowed IP {:?} for site {}", cidr, site_id);
    return true;
  });
  return list;
}

// The answers looked up ahead for the site's endpoint and relay names are
// its paths too, whichever of them the device is sent to.
void RecordLookedUp(SiteConfig& site, const std::vector<std::string>& resolvers, const LookedUpNames* names) {
  // Changes the record itself, so both callers run it before they publish the site's paths.
  for (const PathState::Answer& answer : LookedUpEndpoints(site, resolvers, names)) {
    site.path.Answered(answer.path, answer.address);
  }
}

// The in-tunnel tester's target: the server address and its port plus one.
std::string TesterAddress(const SiteConfig& site) {
  const std::string host = site.server_ip.substr(0, site.server_ip.find('/'));
  const auto port = static_cast<uint16_t>(site.server_port + 1);
  return internal::util::JoinHostPort(host, std::to_string(port));
}

std::string ServerHost(const SiteConfig& site) { return site.server_ip.substr(0, site.server_ip.find('/')); }

// Whether the device has a peer of that (base64) key.
bool DeviceHasPeer(const wireguard::Device& device, const std::string& public_key) {
  // A key that does not decode counts as absent, not as an error.
  auto key = DeviceKey(public_key);
  return key && device.GetPeerStats(*key).has_value();
}

// The resolvers of endpoint names are sent to straight out, like the
// endpoints themselves; each lookup checks its server again when it is sent.
void ClaimEndpointResolvers(const std::vector<std::string>& servers) {
  // A refused server costs a warning only: it stays in the resolver list the callers store.
  for (const std::string& refused :
       network::ClaimServers(std::string(network::kEndpointResolverOwner), servers)) {
    logger::Warn("Not claiming an endpoint resolver: {}", refused);
  }
}

}  // namespace

// What the options hold is moved out piece by piece, so the order matters: the monitor gets
// local_ip_ and status_ from the members, since the options' own were moved into them.
PeerManager::PeerManager(PeerManagerOptions options)
    : dns_proxy_(std::move(options.dns_proxy)),
      interface_name_(std::move(options.interface_name)),
      local_ip_(std::move(options.local_ip)),
      status_(std::move(options.status)),
      force_relay_(options.force_relay),
      owner_change_hold_(options.owner_change_hold),
      rapid_test_timeout_(options.rapid_test_timeout),
      optimizer_(options.optimizer_interval),
      site_paths_(options.site_paths ? std::move(options.site_paths) : std::make_shared<SitePaths>()) {
  table_.device = std::move(options.device);
  table_.private_key = options.private_key;
  // A copy, because the same list is moved into the monitor below.
  table_.public_dns = options.public_dns;
  ClaimEndpointResolvers(table_.public_dns);
  monitor_ = monitor::NewPeerMonitor(std::move(options.control), std::move(options.middle_device), local_ip_,
                                     std::move(options.shared_bind), status_, std::move(options.public_dns),
                                     std::move(options.monitor));
  // The monitor calls back only from its own tasks, which its Close (run
  // before this object goes) ends and waits for.
  monitor_->SetLocalConnectionCallbacks([this](int64_t site_id, const std::string& endpoint) { LocalPeer(site_id, endpoint); },
                                        [this](int64_t site_id) { UnLocalPeer(site_id); });
  if (force_relay_) monitor_->SetForceRelay(true);
}

// Also runs after an explicit Close, which has by then taken the thread, the hook and the monitor
// out of their members, so they are not shut down twice.
PeerManager::~PeerManager() { Close(); }

// Hands out a copy, so nothing points into the table once the lock is gone. Edits to the copy take
// effect only through UpdatePeer.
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

// The shared pointer keeps the monitor alive for the caller even if Close runs meanwhile. Null
// after Close, so callers must check.
std::shared_ptr<monitor::PeerMonitor> PeerManager::GetPeerMonitor() const {
  std::shared_lock lock(mu_);
  return monitor_;
}

// The relay mark lives in the monitor, not in the site's record; once Close has taken the monitor,
// each site counts as not relayed.
bool PeerManager::RelayedLocked(int64_t site_id) const { return monitor_ && monitor_->IsPeerRelayed(site_id); }

void PeerManager::AddAliasRecord(const Alias& alias, int64_t site_id) {
  // Without a proxy, or with an address that does not parse, there is no record to make and the
  // peer goes on without one.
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

// Asked before a route is taken away: sites may share a subnet, and the route must outlast the one
// that drops it. The site itself is skipped because its old record is often still in the table.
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

// Stores the site only after the device has taken its peer. A refusal by the device undoes the
// claims and is returned; a failed route or monitor setup is logged and the add still succeeds.
Status PeerManager::AddPeer(SiteConfig site, const LookedUpNames* names) {
  std::unique_lock lock(mu_);
  // The server may answer every repeat of a peer request with the site: a
  // site added again is updated in place. Writing over its record would
  // leave its old key's peer, subnet routes and alias records behind.
  if (table_.peers.contains(site.site_id)) {
    logger::Info("Site {} is already stored, updating it", site.site_id);
    return UpdatePeerLocked(std::move(site), names);
  }
  for (const Alias& alias : site.aliases) AddAliasRecord(alias, site.site_id);
  // Without a key there is no device peer to make. The call succeeds but the site is not stored,
  // so a later UpdatePeer or RemovePeer answers that it was not found.
  if (site.public_key.empty()) {
    logger::Debug("Skip adding site {} because no pub key", site.site_id);
    return {};
  }
  ClaimSiteEndpoints(site, nullptr);  // before its routes and its peer's endpoint

  site.allowed_ips = CheckedAllowedIPs(BuildSiteAllowedIPs(site), site.site_id);
  // Claims every CIDR, including those another site owns at present: the claim is what lets this
  // site be promoted later.
  for (const std::string& cidr : site.allowed_ips) table_.owners.Claim(site.site_id, cidr);
  SiteConfig owned = site;
  std::erase_if(owned.allowed_ips,
                [&](const std::string& cidr) { return table_.owners.Owner(cidr) != site.site_id; });
  const bool relay = force_relay_ || RelayedLocked(site.site_id);
  // Must be asked before the write. A peer that was there already belongs to someone else, and the
  // failure path below leaves it alone.
  const bool had_peer = DeviceHasPeer(*table_.device, site.public_key);
  RecordLookedUp(site, table_.public_dns, names);
  PublishPathsLocked(site, relay);
  std::string written;
  if (auto configured = ConfigurePeer(*table_.device, owned, table_.private_key, relay, table_.persistent_keepalive,
                                      table_.public_dns, false, names, &written);
      !configured) {
    // The site is not stored: nothing may stay claimed or configured for it.
    RepublishKeyLocked(site.public_key);
    table_.RepushPromoted(ReleaseAll(site.site_id, site.allowed_ips),
                          [this](int64_t id) { return RelayedLocked(id); });
    if (!had_peer) (void)peers::RemovePeer(*table_.device, site.public_key);
    if (!table_.peers.contains(site.site_id)) ReleaseSiteEndpoints(site.site_id);
    return configured;
  }
  // The endpoint that went into the text is known only after the write, so it is recorded now and
  // the paths are published a second time with it.
  site.path.Wrote(InUse(site, relay), written);
  PublishPathsLocked(site, relay);

  if (auto routed = network::AddRouteForServerIPWithSource(NormalizeServerRouteDestination(site.server_ip),
                                                           interface_name_, local_ip_);
      !routed) {
    logger::Error("Failed to add route for server IP: {}", routed.error().What());
  }
  // The site is not in the table yet, so it is passed along: its own roam may lie inside a subnet
  // it brings.
  RouteSubnetsLocked(site.remote_subnets, &site);

  const std::string tester = TesterAddress(site);
  // The status and the monitor show the path the text actually chose: a
  // forced relay is the site's path from the start, which later results
  // and updates must keep.
  const bool relayed = ChoosesRelay(site, relay);
  // After Close there is no monitor; the site is still added, just not watched.
  if (monitor_) {
    if (auto monitored = monitor_->AddPeer(site.site_id, tester, site.endpoint, site.local_endpoints, {ServerHost(site)});
        !monitored) {
      logger::Warn("Failed to setup monitoring for site {}: {}", site.site_id, monitored.error().What());
    } else {
      logger::Info("Started monitoring for site {} at {}", site.site_id, tester);
    }
    if (relayed) monitor_->MarkPeerRelayed(site.site_id, true);
  }
  status_->AddPeerStatus(site.site_id, site.name, false, std::chrono::nanoseconds(0), site.endpoint, relayed, false);
  // Copied out before the record is moved into the table. After the unlock another thread may
  // change or erase the stored one, so the rapid test must not read from it.
  const int64_t site_id = site.site_id;
  const std::string endpoint = site.endpoint;
  std::vector<std::string> local_endpoints = site.local_endpoints;
  table_.peers[site_id] = std::move(site);
  lock.unlock();
  StartRapidInitialTest(site_id, endpoint, std::move(local_endpoints));
  return {};
}

// The device goes first: if it refuses, the call returns with routes, claims and the record
// untouched and can be repeated. Later failures are logged or ignored, since the peer is already
// gone.
Status PeerManager::RemovePeer(int64_t site_id) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site_id));
  // A copy, because the key is still needed after the record is erased.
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
  ReleaseSiteEndpoints(site_id);

  // Comes after the peer's removal, so the promoted sites take over CIDRs that no longer sit on
  // it.
  table_.RepushPromoted(ReleaseAll(site_id, site.allowed_ips), [this](int64_t id) { return RelayedLocked(id); });
  if (monitor_) {
    monitor_->RemovePeer(site_id);
    logger::Info("Stopped monitoring for site {}", site_id);
  }
  status_->RemovePeerStatus(site_id);
  table_.peers.erase(site_id);
  // Only after the erase: the search would otherwise find this very site and publish its paths
  // again.
  RepublishKeyLocked(site.public_key);
  return {};
}

Status PeerManager::UpdatePeer(SiteConfig site, const LookedUpNames* names) {
  std::unique_lock lock(mu_);
  return UpdatePeerLocked(std::move(site), names);
}

// Works from the difference between the stored record and the new one, and replaces the stored
// record at the end. Until the device accepts the text, owners and endpoint claims can still be
// put back from the copies taken here.
Status PeerManager::UpdatePeerLocked(SiteConfig site, const LookedUpNames* names) {
  auto found = table_.peers.find(site.site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site.site_id));
  const SiteConfig stored = found->second;
  // An empty relay endpoint means the caller did not name one, not that the relay is to go.
  if (site.relay_endpoint.empty()) site.relay_endpoint = stored.relay_endpoint;
  // The path in use is the manager's own knowledge. Whatever path the caller's record carries,
  // perhaps an older copy from GetPeer, is overwritten.
  site.path = stored.path;

  // Old records go out before new ones come in; the other way round, an alias present in both
  // lists would end up without its record.
  for (const Alias& alias : stored.aliases) RemoveAliasRecord(alias);
  for (const Alias& alias : site.aliases) AddAliasRecord(alias, site.site_id);
  if (site.public_key.empty()) {
    logger::Debug("Skip updating site {} because no pub key", site.site_id);
    return {};
  }
  // The device sends to the stored endpoints until the new text is applied.
  internal::network::EndpointClaims endpoints_before = SiteEndpointClaims(site.site_id);
  ClaimSiteEndpoints(site, &stored);  // before its new routes and its peer's endpoint
  // A roam stays while the server names the same endpoint for the same
  // peer, the relay in use while it names the same relay.
  site.path.ServerChanged({.endpoint = site.endpoint != stored.endpoint || site.public_key != stored.public_key,
                           .relay = site.relay_endpoint != stored.relay_endpoint,
                           .lan = site.local_endpoints != stored.local_endpoints});
  // The old key's peer goes only once the new one is configured (which moves
  // the allowed IPs over to it): a failed text leaves the site on its old peer.
  const bool new_key = site.public_key != stored.public_key;
  // Matters only with a new key: a peer another site already had under that key must survive a
  // failed update.
  const bool had_peer = new_key && DeviceHasPeer(*table_.device, site.public_key);
  // Snapshot for UndoFailedUpdate, taken before claims are released or added below.
  AllowedIpOwners owners_before = table_.owners;

  site.allowed_ips = CheckedAllowedIPs(BuildSiteAllowedIPs(site), site.site_id);
  const std::set<std::string> old_list(stored.allowed_ips.begin(), stored.allowed_ips.end());
  const std::set<std::string> new_list(site.allowed_ips.begin(), site.allowed_ips.end());
  std::vector<std::string> dropped;
  std::set_difference(old_list.begin(), old_list.end(), new_list.begin(), new_list.end(), std::back_inserter(dropped));
  const std::set<int64_t> promoted = ReleaseAll(site.site_id, dropped);
  // A CIDR in both lists is not claimed anew, so an owner the optimiser chose stays.
  for (const std::string& cidr : new_list) {
    if (!old_list.contains(cidr)) table_.owners.Claim(site.site_id, cidr);
  }

  // Replacing, not adding: what the site dropped must leave its peer.
  SiteConfig owned = site;
  owned.allowed_ips = table_.owners.Owned(site.site_id);
  RecordLookedUp(site, table_.public_dns, names);
  PublishPathsLocked(site, RelayedLocked(site.site_id));
  std::string written;
  if (auto configured = ConfigurePeer(*table_.device, owned, table_.private_key, RelayedLocked(site.site_id),
                                      table_.persistent_keepalive, table_.public_dns, true, names, &written);
      !configured) {
    UndoFailedUpdate(stored, site, new_key && !had_peer, std::move(owners_before), std::move(endpoints_before));
    // The table still holds the stored record here, so the new key's paths are removed unless
    // another site uses that key. The line after puts the stored site's paths back.
    if (new_key) RepublishKeyLocked(site.public_key);
    PublishPathsLocked(stored, RelayedLocked(stored.site_id));
    return configured;
  }
  site.path.Wrote(InUse(site, RelayedLocked(site.site_id)), written);
  PublishPathsLocked(site, RelayedLocked(site.site_id));
  if (site.path.roamed().empty()) {
    // The text wrote another endpoint: the device left any roam but a later one.
    if (auto key = DeviceKey(site.public_key)) {
      ReleaseRoamLeft(*table_.device, *key, network::SiteEndpointOwner(site.site_id, kRoamedEndpointField));
    }
  }
  if (new_key) {
    // The update has already taken effect on the new peer, so a failure here is logged and does
    // not fail the call.
    if (auto removed = peers::RemovePeer(*table_.device, stored.public_key); !removed) {
      logger::Error("Failed to remove old peer: {}", removed.error().What());
    }
  }
  // Waits for the replacing write: only then has this peer let go of the CIDRs the promoted sites
  // receive. A failed update returns before this point, with the owners restored.
  table_.RepushPromoted(promoted, [this](int64_t id) { return RelayedLocked(id); });

  const std::set<std::string> old_subnets(stored.remote_subnets.begin(), stored.remote_subnets.end());
  const std::set<std::string> new_subnets(site.remote_subnets.begin(), site.remote_subnets.end());
  // A dropped subnet keeps its route while another site lists it. Subnets in both lists are not
  // touched, so their traffic sees no gap.
  for (const std::string& subnet : old_subnets) {
    if (!new_subnets.contains(subnet) && !OtherSiteListsSubnet(site.site_id, subnet)) {
      (void)network::RemoveRoutes({subnet}, interface_name_);
    }
  }
  std::vector<std::string> added_subnets;
  std::set_difference(new_subnets.begin(), new_subnets.end(), old_subnets.begin(), old_subnets.end(),
                      std::back_inserter(added_subnets));
  if (!added_subnets.empty()) RouteSubnetsLocked(added_subnets, &site);

  // Runs before the record is replaced and compares against the old one, so an update that leaves
  // the target and the roam alone reports nothing.
  ShowPathLocked(site, DirectTarget(stored), stored.path.roamed(), TargetChange::kReset);
  if (monitor_) {
    monitor_->UpdateLocalEndpoints(site.site_id, site.local_endpoints);
    monitor_->UpdatePeerEndpoint(site.site_id, TesterAddress(site), {ServerHost(site)});
  }
  const std::string old_key = stored.public_key;
  table_.peers[site.site_id] = std::move(site);
  // Only once the table has the new record, or the old key would still be found under this site
  // and be published again.
  if (new_key) RepublishKeyLocked(old_key);
  return {};
}

// Puts back what UpdatePeerLocked had changed by the time the device refused. Routes, monitor and
// status need nothing, as they are changed only after a successful write.
void PeerManager::UndoFailedUpdate(const SiteConfig& stored, const SiteConfig& failed, bool remove_failed_peer,
                                   AllowedIpOwners owners_before,
                                   internal::network::EndpointClaims endpoints_before) {
  // Comes first, because the allowed IPs written back to the stored peer below are read from the
  // table.
  table_.owners = std::move(owners_before);
  RestoreSiteEndpointClaims(stored.site_id, std::move(endpoints_before));
  // Lines the device applied before the one it refused may have made the new
  // key's peer or moved allowed IPs: the stored peer gets back what it owns.
  if (remove_failed_peer) {
    if (auto removed = peers::RemovePeer(*table_.device, failed.public_key); !removed) {
      logger::Error("Failed to remove the new peer of site {}: {}", failed.site_id, removed.error().What());
    }
  }
  if (auto restored = RemoveAllowedIP(*table_.device, stored.public_key, table_.WireGuardAllowedIPs(stored.site_id));
      !restored) {
    logger::Error("Failed to restore the allowed IPs of site {}: {}", stored.site_id, restored.error().What());
  }
  // Same order as in the update: failed aliases out, then stored ones in, so an alias common to
  // both survives.
  for (const Alias& alias : failed.aliases) RemoveAliasRecord(alias);
  for (const Alias& alias : stored.aliases) AddAliasRecord(alias, stored.site_id);
  logger::Warn("Update of site {} failed: the site stays on its previous peer", stored.site_id);
}

// Adding a listed subnet again succeeds without touching the device or the routes. The text is
// checked before the record changes, so an invalid one leaves no trace.
Status PeerManager::AddRemoteSubnet(int64_t site_id, const std::string& cidr) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site_id));
  if (Contains(found->second.remote_subnets, cidr)) return {};
  if (!ValidAllowedIP(cidr)) return Failf("invalid subnet {:?}", cidr);
  found->second.remote_subnets.push_back(cidr);
  if (auto added = table_.AddAllowedIp(site_id, cidr); !added) return added;
  RouteSubnetsLocked({cidr});
  return {};
}

// A subnet the site does not list is a success. Unlike in RemovePeer, a failure to remove the
// route is returned to the caller.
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
  const std::string host = address + "/32";
  if (!ValidAllowedIP(host)) return Failf("invalid alias address {:?}", address);
  Alias alias{name, address};
  found->second.aliases.push_back(alias);
  AddAliasRecord(alias, site_id);
  return table_.AddAllowedIp(site_id, host);
}

Status PeerManager::RemoveAlias(int64_t site_id, const std::string& name) {
  std::unique_lock lock(mu_);
  auto found = table_.peers.find(site_id);
  if (found == table_.peers.end()) return Fail(SiteNotFound(site_id));
  std::vector<Alias>& aliases = found->second.aliases;
  std::vector<Alias> removed;
  // The entries are copied before they are erased, since their addresses are needed to find the
  // records and the /32s. An unknown name leaves this empty and the call succeeds.
  std::copy_if(aliases.begin(), aliases.end(), std::back_inserter(removed),
               [&](const Alias& alias) { return alias.alias == name; });
  if (removed.empty()) return {};
  std::erase_if(aliases, [&](const Alias& alias) { return alias.alias == name; });
  // Every alias dropped loses its record and, unless another alias of the
  // site keeps the address, its /32: none may linger as a stale route.
  Status result;
  std::set<std::string> released;
  for (const Alias& alias : removed) {
    if (auto address = netstack::Address::Parse(alias.alias_address); address && dns_proxy_) {
      dns_proxy_->RemoveDNSRecordForSite(name, address->Bytes(), static_cast<int>(site_id));
    }
    const std::string host = alias.alias_address + "/32";
    // The dropped entries have left the list by now, so this sees only aliases that stay.
    const bool still_aliased = std::any_of(aliases.begin(), aliases.end(),
                                           [&](const Alias& kept) { return kept.alias_address + "/32" == host; });
    // The set covers two dropped entries with one address: the second insert fails, and the /32 is
    // released once.
    if (still_aliased || !released.insert(host).second) continue;
    // Goes on after a failure so the other addresses are still released; the first error is the
    // one returned.
    if (auto dropped = table_.RemoveAllowedIp(site_id, host); !dropped && result) result = dropped;
  }
  return result;
}

// The servers are claimed before anything can look a name up through them. The monitor is called
// after mu_ is released.
void PeerManager::SetPublicDNS(std::vector<std::string> servers) {
  ClaimEndpointResolvers(servers);
  std::shared_ptr<monitor::PeerMonitor> monitor;
  {
    std::unique_lock lock(mu_);
    table_.public_dns = servers;
    monitor = monitor_;
  }
  if (monitor) monitor->SetPublicDNS(std::move(servers));
}

std::map<int64_t, Error> PeerManager::UpdateAllPeersPersistentKeepalive(int seconds) {
  std::unique_lock lock(mu_);
  // Stored first, so peers configured later get the new value. One peer's failure does not stop
  // the rest; an empty map means that no peer refused.
  table_.persistent_keepalive = seconds;
  std::map<int64_t, Error> failures;
  for (const auto& [site_id, site] : table_.peers) {
    if (auto updated = UpdatePersistentKeepalive(*table_.device, site.public_key, seconds); !updated) {
      failures.emplace(site_id, updated.error());
    }
  }
  return failures;
}

int PeerManager::PersistentKeepalive() const {
  std::shared_lock lock(mu_);
  return table_.persistent_keepalive;
}

void PeerManager::SetExitNode(const std::string& server_ip, const std::string& tunnel_ip) {
  // A shared lock will do, as only the monitor pointer is read; it keeps Close from taking the
  // monitor away during the call. After Close this does nothing.
  std::shared_lock lock(mu_);
  if (monitor_) monitor_->SetExitNode(server_ip, tunnel_ip);
}

void PeerManager::ClearExitNode() {
  std::shared_lock lock(mu_);
  if (monitor_) monitor_->ClearExitNode();
}

// Probes without mu_, so the manager's other methods are not held up meanwhile. With the monitor
// gone there is nothing to probe, which counts as success.
Status PeerManager::TriggerProbe(const task::Context& ctx) {
  std::shared_ptr<monitor::PeerMonitor> monitor = GetPeerMonitor();
  if (!monitor) return {};
  return monitor->TriggerProbe(ctx);
}

void PeerManager::Start() {
  std::shared_ptr<monitor::PeerMonitor> monitor = GetPeerMonitor();
  if (monitor) {
    // Any site's status change asks for a pass; the optimiser takes mu_ itself.
    monitor->SetStatusChangeCallback([this](int64_t) { optimizer_.Trigger(); });
    monitor->Start();
  }
  optimizer_.Start([this] { RunOptimizerPass(); });
  std::lock_guard lock(roams_mu_);
  // A second Start, or one after Close, must not add another thread or hook.
  if (closed_ || roams_.joinable()) return;
  // The hook holds no strong reference: if it is called after the paths are gone, lock() gives
  // null and nothing happens.
  std::weak_ptr<SitePaths> paths = site_paths_;
  claims_hook_ = network::AddClaimsChangedHook([paths] {
    if (auto held = paths.lock()) held->ClaimsChanged();
  });
  roams_ = std::jthread([this](std::stop_token stop) { FollowRoams(stop); });
}

// The thread, the optimiser and the monitor's tasks all call methods here that take mu_, so each
// is waited for without holding it. The members are moved out under their lock and shut down
// outside it.
void PeerManager::Close() {
  std::jthread roams;
  {
    std::lock_guard lock(roams_mu_);
    closed_ = true;
    roams = std::move(roams_);
    // Zero stands for no hook; the exchange leaves it so, and a second Close skips the removal.
    if (claims_hook_ != 0) network::RemoveClaimsChangedHook(std::exchange(claims_hook_, 0));
  }
  roams = {};  // asks it to stop and joins it
  optimizer_.Stop();
  std::shared_ptr<monitor::PeerMonitor> monitor;
  {
    std::unique_lock lock(mu_);
    monitor = std::move(monitor_);
  }
  if (monitor) monitor->Close();
}

// The relay choice is passed in, not looked up, because AddPeer also counts a forced relay that
// the monitor has not marked yet.
void PeerManager::PublishPathsLocked(const SiteConfig& site, bool relayed) {
  if (auto key = DeviceKey(site.public_key)) site_paths_->Set(*key, PathsOf(site, relayed));
}

// Two sites may carry the same key, so a key is not simply dropped with one of them: the first
// site in the table that has it supplies the paths, and only a key without a site is removed. Call
// it once the table shows the final state.
void PeerManager::RepublishKeyLocked(const std::string& public_key) {
  auto key = DeviceKey(public_key);
  if (!key) return;
  for (const auto& [site_id, site] : table_.peers) {
    if (site.public_key == public_key) {
      PublishPathsLocked(site, RelayedLocked(site_id));
      return;
    }
  }
  site_paths_->Remove(*key);
}

// Body of the thread Start makes. The claims check follows each wait, also one that brought no
// roams, and routes are judged again only after the roams at hand are recorded.
void PeerManager::FollowRoams(std::stop_token stop) {
  while (!stop.stop_requested()) {
    for (const SitePaths::Roam& roam : site_paths_->WaitForRoams(stop)) RecordRoam(roam);
    if (site_paths_->TakeClaimsChanged()) RejudgeRefusedRoutes();
  }
}

// The roam was noticed earlier and without mu_, so it counts only if the site is still stored and
// the device still sends to that address.
void PeerManager::RecordRoam(const SitePaths::Roam& roam) {
  const std::string endpoint = roam.to.ToString();
  {
    std::unique_lock lock(mu_);
    auto found = table_.peers.find(roam.site_id);
    if (found == table_.peers.end()) return;
    SiteConfig& site = found->second;
    // A switch or a later roam since: the device is elsewhere, and whoever
    // moved it there records that; this roam's claim goes.
    auto key = DeviceKey(site.public_key);
    if (!key) return;
    auto stats = table_.device->GetPeerStats(*key);
    if (!stats || stats->endpoint != roam.to) {
      ReleaseRoamLeft(*table_.device, *key, network::SiteEndpointOwner(roam.site_id, kRoamedEndpointField));
      return;
    }
    // Taken before the record is edited in place: ShowPathLocked needs the old values to tell what
    // changed.
    const std::string target_before = DirectTarget(site);
    const std::string roam_before = site.path.roamed();
    if (roam.home) {
      site.path.CameHome();
    } else {
      site.path.Roamed(endpoint);
    }
    PublishPathsLocked(site, RelayedLocked(roam.site_id));
    ShowPathLocked(site, target_before, roam_before, TargetChange::kMove);
  }
  if (roam.home) {
    logger::Info("Site {} answered from its endpoint {}: back there", roam.site_id, endpoint);
  } else if (roam.own) {
    logger::Info("Site {} answered from {}, an address of its endpoint: following it there", roam.site_id, endpoint);
  } else {
    logger::Info("Site {} answered from {}: following it there", roam.site_id, endpoint);
  }
}

// Tells the monitor and the status about a changed direct path, and only about a change. The
// caller passes the target and roam from before and has already put the new path into the site.
void PeerManager::ShowPathLocked(const SiteConfig& site, const std::string& target_before,
                                 const std::string& roam_before, TargetChange change) {
  const std::string& target = DirectTarget(site);
  if (monitor_ && target != target_before) {
    if (change == TargetChange::kMove) {
      monitor_->MoveHolepunchTarget(site.site_id, target);
    } else {
      monitor_->UpdateHolepunchEndpoint(site.site_id, target);
    }
  }
  // Only the direct path is shown here: a site on a relay or LAN endpoint keeps the status of the
  // path it uses, even if its roam changed.
  if (site.path.roamed() != roam_before && InUse(site, RelayedLocked(site.site_id)) == PathInUse::kDirect) {
    status_->UpdatePeerRelayStatus(site.site_id, target, false);
  }
}

void PeerManager::RouteSubnetsLocked(const std::vector<std::string>& subnets, SiteConfig* unstored) {
  network::RouteReservation reserved = network::ReserveRoutes(subnets);
  for (const std::string& owner : reserved.Roams()) {
    // The exit node's roam belongs to no site in the table, so the shared paths bring it back.
    if (owner == kExitNodeRoamOwner) {
      site_paths_->ReturnExitNode(*table_.device);
      continue;
    }
    // Checked before the table: during an update the table still holds the old record under the
    // same id, and a change made there would be lost when the new one replaces it.
    if (unstored && owner == network::SiteEndpointOwner(unstored->site_id, kRoamedEndpointField)) {
      ReturnFromRoamLocked(*unstored);
      continue;
    }
    for (auto& [site_id, site] : table_.peers) {
      if (owner == network::SiteEndpointOwner(site_id, kRoamedEndpointField)) {
        ReturnFromRoamLocked(site);
        break;
      }
    }
  }
  (void)network::AddRoutesWithSource(subnets, interface_name_, local_ip_);  // logs its own failures
}

// Works on a copy of the path and puts it into the site only once the device has taken the text,
// so a refusal leaves the record telling where the device really sends.
void PeerManager::ReturnFromRoamLocked(SiteConfig& site) {
  const std::string owner = network::SiteEndpointOwner(site.site_id, kRoamedEndpointField);
  const bool relayed = RelayedLocked(site.site_id);
  PathState home = site.path;
  home.CameHome();
  // Off the direct path the device is not at the roam; a roam not recorded
  // yet (or one a write overtook) is written over all the same.
  if (InUse(site, relayed) == PathInUse::kDirect) {
    SiteConfig owned = site;
    owned.path = home;
    // The write replaces the peer's allowed IPs, so it must carry all that the site owns now, not
    // the full list from its record.
    owned.allowed_ips = table_.owners.Owned(site.site_id);
    PublishPathsLocked(owned, relayed);
    std::string written;
    if (Status configured = ConfigurePeer(*table_.device, owned, table_.private_key, relayed,
                                          table_.persistent_keepalive, table_.public_dns, true, nullptr, &written);
        !configured) {
      // The device still sends to the roam: the record keeps it, and its
      // claim now holds back the routes that would take it in.
      PublishPathsLocked(site, relayed);
      network::HoldRoam(owner);
      logger::Error("Failed to move site {} back to its endpoint: {}", site.site_id, configured.error().What());
      return;
    }
    home.Wrote(PathInUse::kDirect, written);
    logger::Info("Site {} goes back to its endpoint {}: a tunnel route takes its roam", site.site_id, site.endpoint);
  }
  const std::string target_before = DirectTarget(site);
  const std::string roam_before = site.path.roamed();
  site.path = std::move(home);
  PublishPathsLocked(site, relayed);
  ShowPathLocked(site, target_before, roam_before, TargetChange::kMove);
  // Last, when the device has left the roam and the claim on that address is no longer needed.
  if (auto key = DeviceKey(site.public_key)) ReleaseRoamLeft(*table_.device, *key, owner);
}

void PeerManager::RejudgeRefusedRoutes() {
  // Only what a change let pass: the rest is refused still.
  const std::vector<netstack::Prefix> freed = network::TakeFreedRoutes();
  if (freed.empty()) return;
  const std::set<netstack::Prefix> held(freed.begin(), freed.end());
  std::unique_lock lock(mu_);
  std::set<std::string> again;
  for (const auto& [site_id, site] : table_.peers) {
    for (const std::string& subnet : site.remote_subnets) {
      auto parsed = netstack::Prefix::Parse(text::TrimSpace(subnet));
      if (parsed && held.contains(network::Unmapped(*parsed).Masked())) again.insert(subnet);
    }
  }
  // The sites that wanted a freed route may have dropped it since.
  if (again.empty()) return;
  logger::Info("Judging {} refused tunnel routes again: the addresses in use changed", again.size());
  RouteSubnetsLocked({again.begin(), again.end()});
}

// Called by the optimiser, on its interval or when a status change triggers it. Holds mu_
// exclusively, as a pass may move owners and rewrite peers.
void PeerManager::RunOptimizerPass() {
  std::unique_lock lock(mu_);
  const QualityOf quality = [this](int64_t site_id) -> ConnectionQuality {
    // Close may have taken the monitor; a site then has the default quality.
    if (!monitor_) return {};
    const monitor::ConnectionQuality seen = monitor_->GetConnectionQuality(site_id);
    return {seen.connected, seen.relayed, seen.rtt};
  };
  table_.OptimizeRoutes(quality, AllowedIpOwners::Clock::now(), owner_change_hold_);
}

}  // namespace korvel::engine::peers
