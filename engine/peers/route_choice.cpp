#include "engine/peers/route_choice.h"

#include <algorithm>

namespace korvel::engine::peers {
namespace {

bool Better(const ConnectionQuality& candidate, const ConnectionQuality& best) {
  if (candidate.connected != best.connected) return candidate.connected;
  if (!candidate.connected) return false;
  if (candidate.relayed != best.relayed) return !candidate.relayed;
  if (candidate.rtt.count() == 0) return false;
  return best.rtt.count() == 0 || best.rtt > candidate.rtt;
}

}  // namespace

int64_t SelectBestOwner(const std::set<int64_t>& claimants, const QualityOf& quality) {
  int64_t best = -1;
  ConnectionQuality best_quality;
  for (int64_t site : claimants) {
    ConnectionQuality candidate = quality(site);
    if (best == -1 || Better(candidate, best_quality)) {
      best = site;
      best_quality = candidate;
    }
  }
  return best;
}

bool ShouldSwitchOwner(const ConnectionQuality& current, const ConnectionQuality& candidate,
                       std::optional<std::chrono::steady_clock::time_point> last_change,
                       std::chrono::steady_clock::time_point now, std::chrono::nanoseconds hold) {
  // A better path state moves the CIDR at once; a worse one never does (the
  // best of the claimants may still be no better than the owner: two
  // disconnected sites, one relayed, would otherwise trade it every pass).
  if (current.connected != candidate.connected) return candidate.connected;
  if (!current.connected) return false;
  if (current.relayed != candidate.relayed) return !candidate.relayed;
  if (current.rtt.count() == 0 || candidate.rtt.count() == 0) return false;
  const std::chrono::nanoseconds margin = std::max(current.rtt / 5, kMinSwitchMargin);
  if (candidate.rtt > current.rtt - margin) return false;
  return !last_change || now - *last_change >= hold;
}

}  // namespace korvel::engine::peers
