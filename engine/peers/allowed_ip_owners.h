// The allowed IPs that several sites claim: per CIDR the claiming sites and
// the one site whose WireGuard peer carries it. CIDRs are exact texts, never
// normalised (10.0.0.0/8 and 10.0.0.0/08 are two entries).
//
// Not thread-safe: the peer manager's lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel::engine::peers {

class AllowedIpOwners {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds the site to the CIDR's claimants; the first claimant owns it.
  void Claim(int64_t site_id, const std::string& cidr);
  // Drops the site's claim. When it owned the CIDR and others still claim
  // it, one of them owns it now and is returned. The last claim takes the
  // CIDR out of every table.
  std::optional<int64_t> Release(int64_t site_id, const std::string& cidr);

  std::optional<int64_t> Owner(const std::string& cidr) const;
  // Every CIDR the site owns, in table order.
  std::vector<std::string> Owned(int64_t site_id) const;
  // CIDR -> claiming sites, for CIDRs with at least one claim.
  const std::map<std::string, std::set<int64_t>>& Claims() const { return claims_; }

  // For the optimiser: an owner it chose, and when it last moved a CIDR.
  void SetOwner(const std::string& cidr, int64_t site_id) { owners_[cidr] = site_id; }
  std::optional<Clock::time_point> LastOwnerChange(const std::string& cidr) const;
  void MarkOwnerChange(const std::string& cidr, Clock::time_point when) { last_owner_change_[cidr] = when; }

 private:
  std::map<std::string, int64_t> owners_;
  std::map<std::string, std::set<int64_t>> claims_;
  std::map<std::string, Clock::time_point> last_owner_change_;
};

}  // namespace korvel::engine::peers
