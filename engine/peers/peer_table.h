// The peer manager's sites and the WireGuard peers made of them, with the
// allowed IPs that several sites share: only the owner's peer carries a shared
// CIDR, and ownership moves when the owner lets go or a better path appears.
//
// Not thread-safe: every call runs under the peer manager's write lock, which
// comes before the path monitor's (the quality and relay lookups take it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/peers/allowed_ip_owners.h"
#include "engine/peers/route_choice.h"
#include "engine/peers/site_config.h"
#include "lib/errors/errors.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"

namespace korvel::engine::peers {

using RelayedOf = std::function<bool(int64_t site_id)>;

struct PeerTable {
  std::shared_ptr<wireguard::Device> device;
  // Only sites with a public key.
  std::map<int64_t, SiteConfig> peers;
  wireguard::PrivateKey private_key;
  int persistent_keepalive = 0;  // seconds
  std::vector<std::string> public_dns;  // resolves site endpoints
  AllowedIpOwners owners;

  // Appends the CIDR to a stored site's list and claims it; when the site
  // owns it, its peer gets it. "peer with site ID %d not found" for a site
  // not stored; a CIDR listed already changes nothing.
  Status AddAllowedIp(int64_t site_id, const std::string& cidr);
  // Takes every copy of the CIDR off the site's list, releases it and
  // rewrites the site's peer with what it still owns (its server entry
  // always); a site promoted by the release gets the CIDR on its peer.
  Status RemoveAllowedIp(int64_t site_id, const std::string& cidr);
  // Writes each promoted site that is still stored again with every CIDR it
  // owns now; failures are logged.
  void RepushPromoted(const std::set<int64_t>& promoted, const RelayedOf& relayed);
  // The server entry, then every CIDR the site owns; empty for a site not stored.
  std::vector<std::string> WireGuardAllowedIPs(int64_t site_id) const;
  // Moves the CIDR's ownership and the WireGuard entry. When either peer
  // refuses its text, the old owner stays recorded and keeps the entry.
  Status TransferOwnership(const std::string& cidr, int64_t old_owner, int64_t new_owner);
  // One optimiser pass over every CIDR with two or more claimants.
  void OptimizeRoutes(const QualityOf& quality, AllowedIpOwners::Clock::time_point now,
                      std::chrono::nanoseconds hold = kOwnerChangeHold);

 private:
  const SiteConfig* Find(int64_t site_id) const;
};

// Whether list holds item.
bool Contains(const std::vector<std::string>& list, const std::string& item);

// "peer with site ID <id> not found".
Error SiteNotFound(int64_t site_id);

}  // namespace korvel::engine::peers
