// Which claimant of a shared CIDR should carry it: connected before
// disconnected, direct before relayed, then the lower round-trip time, with a
// hysteresis so two sites of about the same RTT do not trade it back and forth.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace korvel::engine::peers {

// A site's path as the path monitor last saw it; an RTT of 0 means none is known.
struct ConnectionQuality {
  bool connected = false;
  bool relayed = false;
  std::chrono::nanoseconds rtt{0};
};

using QualityOf = std::function<ConnectionQuality(int64_t site_id)>;

// A move made only for a better RTT needs the candidate faster by 20 % of the
// owner's RTT, at least this much, and this long since the CIDR last moved.
inline constexpr std::chrono::nanoseconds kMinSwitchMargin = std::chrono::milliseconds(5);
inline constexpr std::chrono::nanoseconds kOwnerChangeHold = std::chrono::seconds(30);

// The best claimant, or -1 for none. Ties keep the one met first.
int64_t SelectBestOwner(const std::set<int64_t>& claimants, const QualityOf& quality);

// Whether the candidate should take the CIDR from its current owner: only
// when it is strictly better. A better path state (connected over not,
// direct over relayed) moves it at once; an RTT gain only past the margin and
// the hold. Claimants are walked in ascending site id, so ties always go the
// same way.
bool ShouldSwitchOwner(const ConnectionQuality& current, const ConnectionQuality& candidate,
                       std::optional<std::chrono::steady_clock::time_point> last_change,
                       std::chrono::steady_clock::time_point now,
                       std::chrono::nanoseconds hold = kOwnerChangeHold);

}  // namespace korvel::engine::peers
