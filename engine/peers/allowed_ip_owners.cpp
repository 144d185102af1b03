/*
 * Keeps three tables by CIDR text: the claiming sites, the one owner and the time of the last
 * marked owner change. The first claim sets the owner; releasing the owner's claim passes the CIDR
 * to a remaining claimant or, with none left, forgets it.
 */
#include "engine/peers/allowed_ip_owners.h"

namespace korvel::engine::peers {

void AllowedIpOwners::Claim(int64_t site_id, const std::string& cidr) {
  claims_[cidr].insert(site_id);
  // Does nothing when the CIDR already has an owner, so a later claim cannot move it.
  owners_.try_emplace(cidr, site_id);
}

std::optional<int64_t> AllowedIpOwners::Release(int64_t site_id, const std::string& cidr) {
  // Stays null when no claim is left; otherwise it points into claims_, whose entry is then kept.
  const std::set<int64_t>* remaining = nullptr;
  if (auto claim = claims_.find(cidr); claim != claims_.end()) {
    claim->second.erase(site_id);
    if (claim->second.empty()) {
      claims_.erase(claim);
      last_owner_change_.erase(cidr);
    } else {
      remaining = &claim->second;
    }
  }
  auto owner = owners_.find(cidr);
  if (owner == owners_.end() || owner->second != site_id) return std::nullopt;
  if (!remaining) {
    owners_.erase(owner);
    return std::nullopt;
  }
  // Any claimant will do; the optimiser moves it to the best path later.
  owner->second = *remaining->begin();
  return owner->second;
}

std::optional<int64_t> AllowedIpOwners::Owner(const std::string& cidr) const {
  auto owner = owners_.find(cidr);
  if (owner == owners_.end()) return std::nullopt;
  return owner->second;
}

std::vector<std::string> AllowedIpOwners::Owned(int64_t site_id) const {
  std::vector<std::string> owned;
  for (const auto& [cidr, owner] : owners_) {
    if (owner == site_id) owned.push_back(cidr);
  }
  return owned;
}

std::optional<AllowedIpOwners::Clock::time_point> AllowedIpOwners::LastOwnerChange(const std::string& cidr) const {
  auto change = last_owner_change_.find(cidr);
  if (change == last_owner_change_.end()) return std::nullopt;
  return change->second;
}

}  // namespace korvel::engine::peers
