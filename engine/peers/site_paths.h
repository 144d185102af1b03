// The paths of each site's peer as the peer manager chose them, for the
// WireGuard device's roaming hook, which runs on its receive threads and so
// reads them here, under a leaf lock, never under the manager's: a snapshot
// of each site's PathState (path_state.h), published before the device is
// told of a change.
//
// The manager and the path monitor alone move a site's peer between its
// paths (its endpoint, its relay, its LAN endpoints): a packet from its
// relay or a LAN endpoint (one still in flight from the path just left)
// never moves the device. On the direct path the server's endpoint, as the
// device was given it, is home: a packet from there brings the device back
// from a roam, and one from another address of that endpoint (an earlier
// home, another answer of its name) takes it there, the site's own. A
// source that is none of the site's (its NAT rebound, its public address
// moved) is followed from the direct path too, as WireGuard does, but for
// the addresses of paths the server replaced, while datagrams of those may
// still be in flight. Each move is judged and followed under the route
// guard's lock, which holds anything but home as the site's roam from the
// move on (it yields to every route); the manager then records the move, or
// the way home (WaitForRoams). On a relay or a LAN endpoint the peer stays
// where the manager put it. The exit node's peer,
// which the client owns and registers here, follows any source the same
// way, as a roam of its own, and its own endpoint again without one; a
// route that would take its roam in sends it back first (ReturnExitNode). A
// peer registered by no one roams wherever the kernel would not send into
// the tunnel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/peers/site_config.h"
#include "lib/wireguard/conn.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"

namespace korvel::engine::peers {

// The route guard's owner of the exit node's roam.
inline constexpr std::string_view kExitNodeRoamOwner = "exit node roamed endpoint";

struct KnownPaths {
  int64_t site_id = 0;
  bool exit_node = false;  // the exit node's peer: `home` is the endpoint the server gave
  PathInUse in_use = PathInUse::kDirect;
  // Where the direct path goes back to from a roam.
  std::optional<wireguard::Endpoint> home;
  // The site's other direct addresses: its endpoint as a literal, its
  // earlier homes and its endpoint name's answers. The device follows it
  // there, as home.
  std::vector<wireguard::Endpoint> own;
  // Its relay and LAN endpoints that are literals, the relay and LAN
  // endpoint in use and the answers of their names: they move nothing.
  std::vector<wireguard::Endpoint> known;
  // Addresses of paths the server replaced, which move nothing until then.
  std::vector<std::pair<wireguard::Endpoint, PathState::Clock::time_point>> retired;
};

// The paths of a stored site whose relay flag is `relayed`, as ConfigurePeer
// and the switches choose among them.
KnownPaths PathsOf(const SiteConfig& site, bool relayed);
// The path ConfigurePeer writes for the site.
PathInUse InUse(const SiteConfig& site, bool relayed);
// Where the direct path's checks and status point: the roam, else the
// server's endpoint as given.
const std::string& DirectTarget(const SiteConfig& site);

// The device's key of a site's base64 key; none for a key it would refuse.
std::optional<wireguard::PublicKey> DeviceKey(const std::string& public_key);

// Releases the roam `owner` holds unless the device's peer of that key
// still sends there: after a write that moved the peer, or found it moved.
void ReleaseRoamLeft(wireguard::Device& device, const wireguard::PublicKey& peer, const std::string& owner);

class SitePaths {
 public:
  struct Roam {
    int64_t site_id = 0;
    wireguard::Endpoint to;
    bool home = false;  // back to the site's endpoint, no roam
    bool own = false;   // to another address of its endpoint
  };

  // Sets the device's roaming hook to ask `paths`, which it keeps.
  static void InstallHooks(const std::shared_ptr<SitePaths>& paths, wireguard::DeviceOptions& options);

  // Before the device is told of a change of the peer's path, so that no
  // roam decided on the old paths can land after it.
  void Set(const wireguard::PublicKey& peer, KnownPaths paths);
  void Remove(const wireguard::PublicKey& peer);

  // The exit node's peer at `endpoint`, the server's, resolved: set before
  // the client writes the peer, removed once it removed it (its roam's
  // claim goes then).
  void SetExitNode(const wireguard::PublicKey& peer, const wireguard::Endpoint& endpoint);
  void RemoveExitNode();
  // Before a route that takes the exit node's roam in is added: writes the
  // endpoint the server gave back to the device, and the roam's claim goes.
  void ReturnExitNode(wireguard::Device& device);

  // The hook: whether the peer follows a packet from `from` (`follow` moves it).
  void RoamTo(const wireguard::PublicKey& peer, const wireguard::Endpoint& from, const std::function<bool()>& follow);

  // The route guard's claims changed while a route stays refused: wakes
  // WaitForRoams, and TakeClaimsChanged tells it once.
  void ClaimsChanged();
  bool TakeClaimsChanged();

  // Waits until the device roamed a site's peer (or brought it home), the
  // claims changed or stop is asked; returns the latest move of each site,
  // once.
  std::vector<Roam> WaitForRoams(std::stop_token stop);

 private:
  std::shared_ptr<const KnownPaths> Find(const wireguard::PublicKey& peer) const;

  // Held across the exit node's registration and its return's write, so no
  // return writes an endpoint of an earlier exit node; after the manager's
  // mu_ and the client's exit-node lock, before the device's locks, the
  // route guard's and mu_.
  std::mutex exit_node_mu_;
  std::optional<std::pair<wireguard::PublicKey, wireguard::Endpoint>> exit_node_;

  mutable std::mutex mu_;  // guards the fields below; leaf lock, after the manager's and the route guard's
  std::map<wireguard::PublicKey, std::shared_ptr<const KnownPaths>> sites_;
  std::map<int64_t, Roam> roams_;
  bool claims_changed_ = false;
  std::condition_variable_any roamed_;
};

}  // namespace korvel::engine::peers
