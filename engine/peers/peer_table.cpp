/*
 * Works on three records of the same fact: each stored site's own CIDR list, the claims and owners
 * in owners, and the allowed IPs on the WireGuard peers. Adding and removing change the list and
 * the claims first and the device last. A removal rewrites a peer with the entries to keep, while
 * an addition names a single CIDR. The optimiser pass picks the best claimant of each shared CIDR
 * and moves owned ones through TransferOwnership, which clears the old peer before it writes the
 * new one.
 */
#include "engine/peers/peer_table.h"

#include <algorithm>

#include "engine/internal/logger/logger.h"
#include "engine/peers/wireguard_config.h"

namespace korvel::engine::peers {
namespace {

namespace logger = internal::logger;

}  // namespace

// Compares the text exactly, so two spellings of one network count as different CIDRs.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

Error SiteNotFound(int64_t site_id) { return Errorf("peer with site ID {} not found", site_id); }

// The pointer leads into the map and holds until that site is erased; null when the site is not
// stored.
const SiteConfig* PeerTable::Find(int64_t site_id) const {
  auto site = peers.find(site_id);
  return site == peers.end() ? nullptr : &site->second;
}

Status PeerTable::AddAllowedIp(int64_t site_id, const std::string& cidr) {
  auto site = peers.find(site_id);
  if (site == peers.end()) return Fail(SiteNotFound(site_id));
  if (Contains(site->second.allowed_ips, cidr)) return {};
  owners.Claim(site_id, cidr);
  site->second.allowed_ips.push_back(cidr);
  // Another site may have claimed the CIDR earlier and still own it. This site then only waits as
  // a claimant, and its peer is left alone.
  if (owners.Owner(cidr) == site_id) return AddAllowedIP(*device, site->second.public_key, cidr);
  return {};
}

Status PeerTable::RemoveAllowedIp(int64_t site_id, const std::string& cidr) {
  auto site = peers.find(site_id);
  if (site == peers.end()) return Fail(SiteNotFound(site_id));
  std::vector<std::string>& list = site->second.allowed_ips;
  if (!Contains(list, cidr)) return {};
  std::erase(list, cidr);
  // Has to run before Owned below, or the entries to keep would still include the CIDR being
  // removed.
  const std::optional<int64_t> promoted = owners.Release(site_id, cidr);

  std::vector<std::string> kept = owners.Owned(site_id);
  const std::string server = ServerAllowedIP(site->second.server_ip);
  // When the CIDR removed is the server entry itself, its claim is gone and Owned no longer
  // returns it; it is put back so the site's own address stays on the peer.
  if (!Contains(kept, server)) kept.insert(kept.begin(), server);
  if (auto removed = RemoveAllowedIP(*device, site->second.public_key, kept); !removed) return removed;

  if (!promoted) return {};
  const SiteConfig* new_owner = Find(*promoted);
  if (!new_owner) return {};
  // The removal is complete by now, so a failed promotion is logged and the call still succeeds.
  if (auto added = AddAllowedIP(*device, new_owner->public_key, cidr); !added) {
    logger::Error("Failed to promote peer {} for IP {}: {}", *promoted, cidr, added.error().What());
  } else {
    logger::Info("Promoted peer {} to owner of IP {}", *promoted, cidr);
  }
  return {};
}

void PeerTable::RepushPromoted(const std::set<int64_t>& promoted, const RelayedOf& relayed) {
  for (int64_t site_id : promoted) {
    const SiteConfig* stored = Find(site_id);
    if (!stored) continue;
    // A copy, because the stored list holds what the site claims and must not shrink to what it
    // owns at the moment.
    SiteConfig site = *stored;
    site.allowed_ips = owners.Owned(site_id);
    if (auto pushed = ConfigurePeer(*device, site, private_key, relayed(site_id), persistent_keepalive, public_dns);
        !pushed) {
      logger::Error("Failed to update promoted peer {}: {}", site_id, pushed.error().What());
    }
  }
}

std::vector<std::string> PeerTable::WireGuardAllowedIPs(int64_t site_id) const {
  const SiteConfig* site = Find(site_id);
  if (!site) return {};
  std::vector<std::string> list{ServerAllowedIP(site->server_ip)};
  for (std::string& cidr : owners.Owned(site_id)) list.push_back(std::move(cidr));
  return list;
}

Status PeerTable::TransferOwnership(const std::string& cidr, int64_t old_owner, int64_t new_owner) {
  // Ownership moves before the device is touched because WireGuardAllowedIPs reads it: the old
  // owner's list leaves the CIDR out only once another site is recorded.
  owners.SetOwner(cidr, new_owner);
  if (const SiteConfig* old_site = Find(old_owner)) {
    if (auto removed = RemoveAllowedIP(*device, old_site->public_key, WireGuardAllowedIPs(old_owner)); !removed) {
      owners.SetOwner(cidr, old_owner);
      return Fail(Wrapf(removed.error(), "remove IP {} from site {}", cidr, old_owner));
    }
  }
  if (const SiteConfig* new_site = Find(new_owner)) {
    if (auto added = AddAllowedIP(*device, new_site->public_key, cidr); !added) {
      // Neither peer carries the CIDR now: it goes back to the old owner,
      // whose peer takes it again, rather than being black-holed.
      owners.SetOwner(cidr, old_owner);
      if (const SiteConfig* old_site = Find(old_owner)) {
        if (auto restored = AddAllowedIP(*device, old_site->public_key, cidr); !restored) {
          logger::Error("Failed to give IP {} back to site {}: {}", cidr, old_owner, restored.error().What());
        }
      }
      return Fail(Wrapf(added.error(), "add IP {} to site {}", cidr, new_owner));
    }
  }
  return {};
}

void PeerTable::OptimizeRoutes(const QualityOf& quality, AllowedIpOwners::Clock::time_point now,
                               std::chrono::nanoseconds hold) {
  // One lookup per site and pass: each one takes the path monitor's lock.
  std::map<int64_t, ConnectionQuality> seen;
  // The choice and the switch check below both read from here, so they judge a site by the same
  // reading.
  const QualityOf cached = [&](int64_t site_id) {
    auto [it, fresh] = seen.try_emplace(site_id);
    if (fresh) it->second = quality(site_id);
    return it->second;
  };
  // A transfer changes owners but never the claims walked here.
  for (const auto& [cidr, claimants] : owners.Claims()) {
    if (claimants.size() < 2) continue;
    const int64_t best = SelectBestOwner(claimants, cached);
    if (best == -1) continue;
    const std::optional<int64_t> owner = owners.Owner(cidr);
    if (owner) {
      if (*owner == best) continue;
      // Being best is not enough for an RTT gain. With the owner at 50 ms the margin is 10 ms, so
      // a direct claimant at 42 ms changes nothing and one at 40 ms may take over.
      if (!ShouldSwitchOwner(cached(*owner), cached(best), owners.LastOwnerChange(cidr), now, hold)) continue;
      logger::Info("Route optimizer: moving {} from site {} to site {}", cidr, *owner, best);
      if (auto moved = TransferOwnership(cidr, *owner, best); !moved) {
        logger::Error("Failed to transfer ownership of {} from site {} to site {}: {}", cidr, *owner, best,
                      moved.error().What());
        // The change time stays as it was, so a failed move does not start a new hold and the next
        // pass can try again.
        continue;
      }
      owners.MarkOwnerChange(cidr, now);
      continue;
    }
    // With no owner there is nothing to compare or to take away, so neither margin nor hold
    // applies.
    owners.SetOwner(cidr, best);
    owners.MarkOwnerChange(cidr, now);
    if (const SiteConfig* site = Find(best)) {
      if (auto added = AddAllowedIP(*device, site->public_key, cidr); !added) {
        logger::Error("Failed to assign IP {} to site {}: {}", cidr, best, added.error().What());
      }
    }
  }
}

}  // namespace korvel::engine::peers
