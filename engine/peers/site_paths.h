// The paths of each site's peer as the peer manager chose them, for the
// WireGuard device's roaming hooks, which run on its receive threads and so
// read them here, under a leaf lock, never under the manager's.
//
// The manager and the path monitor alone move a site's peer between the
// site's own paths (its endpoint, its relay, its LAN endpoints): a packet
// from another of those paths (one still in flight from the path just left)
// never moves the device. A source that is none of them (the site's NAT
// rebound, its public address moved) is followed from the direct path, as
// WireGuard does, once the route guard holds it as a roam (which yields to
// every route); the manager then records the move (WaitForRoams) beside the
// site's endpoint. A roam that a write overtook releases its claim. On a
// relay or a LAN endpoint the peer stays where the manager put it. A peer
// that is no site's (the exit node) roams wherever the kernel would not send
// into the tunnel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/peers/site_config.h"
#include "lib/wireguard/conn.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"

namespace korvel::engine::peers {

enum class PathInUse { kDirect, kRelay, kLocal };

struct KnownPaths {
  int64_t site_id = 0;
  PathInUse in_use = PathInUse::kDirect;
  // The site's endpoint, relay and LAN endpoints that are literals, and
  // every address the engine resolved or wrote for the site.
  std::vector<wireguard::Endpoint> known;
};

// The paths of a stored site whose relay flag is `relayed`, as ConfigurePeer
// and the switches choose among them.
KnownPaths PathsOf(const SiteConfig& site, bool relayed);

// Adds an address ("a:port") the engine resolved or wrote for the site to
// its paths_seen; the roam it follows is none of them.
void RecordSeenPath(SiteConfig& site, const std::string& endpoint);

// The device's key of a site's base64 key; none for a key it would refuse.
std::optional<wireguard::PublicKey> DeviceKey(const std::string& public_key);

class SitePaths {
 public:
  struct Roam {
    int64_t site_id = 0;
    wireguard::Endpoint to;
  };

  // Sets the device's roaming hooks to ask `paths`, which they keep.
  static void InstallHooks(const std::shared_ptr<SitePaths>& paths, wireguard::DeviceOptions& options);

  // Before the device is told of a change of the peer's path, so that no
  // roam decided on the old paths can land after it.
  void Set(const wireguard::PublicKey& peer, KnownPaths paths);
  void Remove(const wireguard::PublicKey& peer);

  // The hooks.
  bool MayRoamTo(const wireguard::PublicKey& peer, const wireguard::Endpoint& from);
  void Roamed(const wireguard::PublicKey& peer, const wireguard::Endpoint& to);
  void RoamOvertaken(const wireguard::PublicKey& peer, const wireguard::Endpoint& to);

  // The route guard's claims changed while a route stays refused: wakes
  // WaitForRoams, and TakeClaimsChanged tells it once.
  void ClaimsChanged();
  bool TakeClaimsChanged();

  // Waits until the device roamed a site's peer, the claims changed or stop
  // is asked; returns the latest roam of each site, once.
  std::vector<Roam> WaitForRoams(std::stop_token stop);

 private:
  std::shared_ptr<const KnownPaths> Find(const wireguard::PublicKey& peer) const;

  mutable std::mutex mu_;  // guards the fields below; leaf lock, after the manager's
  std::map<wireguard::PublicKey, std::shared_ptr<const KnownPaths>> sites_;
  std::map<int64_t, wireguard::Endpoint> roams_;
  bool claims_changed_ = false;
  std::condition_variable_any roamed_;
};

}  // namespace korvel::engine::peers
