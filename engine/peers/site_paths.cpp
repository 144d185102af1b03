/*
 * Decides whether the WireGuard device may follow a peer to a new source address, and passes the
 * moves it made to the manager. PathsOf condenses a site into an immutable snapshot, which Set
 * publishes by peer key. RoamTo, called through the device's hook, takes the snapshot, judges the
 * source, and lets the route guard run the move. Moves of sites are then queued for WaitForRoams,
 * one per site, while the exit node's are only logged. Snapshots are replaced whole and never
 * edited, so a reader can go on using one without the lock.
 */
#include "engine/peers/site_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/key.h"
#include "engine/peers/site_endpoints.h"
#include "engine/peers/wireguard_config.h"

namespace korvel::engine::peers {
namespace {

namespace logger = internal::logger;
namespace network = internal::network;

wireguard::Endpoint Unmapped(const wireguard::Endpoint& endpoint) {
  return wireguard::Endpoint(endpoint.Address().Unmap(), endpoint.Port());
}

// The endpoint an "a:port" literal names, unmapped; none for a name.
std::optional<wireguard::Endpoint> Literal(const std::string& text) {
  auto parsed = wireguard::Endpoint::Parse(text);
  if (!parsed) return std::nullopt;
  return Unmapped(*parsed);
}

void AddLiteral(std::vector<wireguard::Endpoint>& known, const std::string& text) {
  if (auto literal = Literal(text)) known.push_back(*literal);
}

// The route guard's owner of the peer's roam.
std::string RoamOwner(const KnownPaths& paths) {
  return paths.exit_node ? std::string(kExitNodeRoamOwner)
                         : network::SiteEndpointOwner(paths.site_id, kRoamedEndpointField);
}

}  // namespace

// A LAN endpoint in use wins over the relay, and the direct path is what remains.
PathInUse InUse(const SiteConfig& site, bool relayed) {
  if (!site.path.local().empty()) return PathInUse::kLocal;
  return ChoosesRelay(site, relayed) ? PathInUse::kRelay : PathInUse::kDirect;
}

// Returns a reference into `site`, so it is valid only while the site lives and is not changed.
const std::string& DirectTarget(const SiteConfig& site) {
  return site.path.roamed().empty() ? site.endpoint : site.path.roamed();
}

// Sorts the site's addresses by what a packet from them may do: `home` and `own` may move the
// device, `known` and `retired` may not. Names that are not literals are dropped, so `home` can be
// unset.
KnownPaths PathsOf(const SiteConfig& site, bool relayed) {
  const PathState& path = site.path;
  KnownPaths paths{.site_id = site.site_id, .in_use = InUse(site, relayed)};
  if (!path.home().empty()) {
    paths.home = Literal(path.home());
  } else if (!site.endpoint.empty()) {
    paths.home = Literal(FormatEndpoint(site.endpoint));
  }
  // The record's endpoint is the site's even where the device was given
  // another address for it; home itself is taken out below.
  if (!site.endpoint.empty()) AddLiteral(paths.own, FormatEndpoint(site.endpoint));
  if (!site.relay_endpoint.empty()) AddLiteral(paths.known, FormatRelayEndpoint(site.relay_endpoint));
  if (!path.relayed().empty()) AddLiteral(paths.known, path.relayed());
  for (const std::string& local : site.local_endpoints) AddLiteral(paths.known, FormatEndpoint(local));
  if (!path.local().empty()) AddLiteral(paths.known, FormatEndpoint(path.local()));
  for (const PathState::Answer& answer : path.answers()) {
    // Answers of the direct endpoint's name belong to the site and may be followed; answers for
    // the other paths must not move the peer.
    AddLiteral(answer.path == PathInUse::kDirect ? paths.own : paths.known, answer.address);
  }
  for (const PathState::Retired& retired : path.retired()) {
    if (auto literal = Literal(retired.address)) paths.retired.emplace_back(*literal, retired.until);
  }
  // Keeps the lists free of home, which is also often the record's own endpoint and was added
  // above.
  if (paths.home) {
    std::erase(paths.own, *paths.home);
    std::erase(paths.known, *paths.home);
  }
  return paths;
}

std::optional<wireguard::PublicKey> DeviceKey(const std::string& public_key) {
  auto hex = internal::util::FixKey(public_key);
  if (!hex) return std::nullopt;
  auto key = wireguard::KeyFromHex(*hex);
  if (!key) return std::nullopt;
  return *key;
}

// The guard passes in the address it holds, and the roam stays only if the device still sends to
// that address; the port plays no part. A peer the device no longer has gives no stats, so its
// roam is released.
void ReleaseRoamLeft(wireguard::Device& device, const wireguard::PublicKey& peer, const std::string& owner) {
  network::ReleaseRoamUnless(owner, [&](const netstack::Address& held) {
    auto stats = device.GetPeerStats(peer);
    return stats && network::EndpointLiteral(stats->endpoint.ToString()) == held;
  });
}

void SitePaths::InstallHooks(const std::shared_ptr<SitePaths>& paths, wireguard::DeviceOptions& options) {
  // The hook holds a shared pointer, so the object outlives its other owners for as long as the
  // device can still call it.
  options.roam = [paths](const wireguard::PublicKey& peer, const wireguard::Endpoint& from,
                         const std::function<bool()>& follow) { paths->RoamTo(peer, from, follow); };
}

void SitePaths::Set(const wireguard::PublicKey& peer, KnownPaths paths) {
  // Each call makes a new object even for equal contents. RoamTo relies on that: it compares
  // pointers to learn whether the paths were replaced.
  auto shared = std::make_shared<const KnownPaths>(std::move(paths));
  std::lock_guard lock(mu_);
  sites_[peer] = std::move(shared);
}

void SitePaths::Remove(const wireguard::PublicKey& peer) {
  std::lock_guard lock(mu_);
  sites_.erase(peer);
}

void SitePaths::SetExitNode(const wireguard::PublicKey& peer, const wireguard::Endpoint& endpoint) {
  std::lock_guard exit_lock(exit_node_mu_);
  exit_node_.emplace(peer, Unmapped(endpoint));
  // The site id stays 0 and the path in use stays direct, so RoamTo judges this peer's sources
  // rather than stopping at the path check.
  Set(peer, KnownPaths{.exit_node = true, .home = Unmapped(endpoint)});
}

void SitePaths::RemoveExitNode() {
  {
    std::lock_guard exit_lock(exit_node_mu_);
    if (!exit_node_) return;
    Remove(exit_node_->first);
    exit_node_.reset();
  }
  // After the paths went: no roam of the peer is followed from here on.
  network::ReleaseEndpoints(std::string(kExitNodeRoamOwner));
}

void SitePaths::ReturnExitNode(wireguard::Device& device) {
  std::lock_guard exit_lock(exit_node_mu_);
  if (!exit_node_) return;
  const auto& [peer, endpoint] = *exit_node_;
  // With update_only the write changes an existing peer and does not create one that was already
  // removed.
  const std::string text = fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n", wireguard::KeyToHex(peer),
                                       endpoint.ToString());
  if (Status written = device.IpcSet(text); !written) {
    logger::Error("Failed to move the exit node back to its endpoint: {}", written.error().What());
  } else {
    logger::Info("Exit node goes back to its endpoint {}: a tunnel route takes its roam", endpoint.ToString());
  }
  // Also run after a failed write: the device is asked where it sends, so a claim still in use is
  // not dropped.
  ReleaseRoamLeft(device, peer, std::string(kExitNodeRoamOwner));
}

std::shared_ptr<const KnownPaths> SitePaths::Find(const wireguard::PublicKey& peer) const {
  std::lock_guard lock(mu_);
  auto found = sites_.find(peer);
  return found == sites_.end() ? nullptr : found->second;
}

// Runs on the device's receive threads. The cheap refusals come first; only a source that passes
// them reaches the route guard, which calls `follow` to make the move.
void SitePaths::RoamTo(const wireguard::PublicKey& peer, const wireguard::Endpoint& from,
                       const std::function<bool()>& follow) {
  const wireguard::Endpoint source = Unmapped(from);
  std::optional<netstack::Address> address = network::EndpointLiteral(source.ToString());
  if (!address) return;
  std::shared_ptr<const KnownPaths> paths = Find(peer);
  if (!paths) {
    // Without a snapshot there is nothing to compare with, so only the guard's check of the
    // kernel's route decides.
    if (auto refused = network::SendUnlessRefused(*address, [&] { follow(); })) {
      logger::Debug("Not roaming a peer to {}: {}", source.ToString(), *refused);
    }
    return;
  }
  // On a relay or LAN path not even a packet from home moves the peer.
  if (paths->in_use != PathInUse::kDirect) return;
  // The device is asked only for a source it does not send to: from home,
  // the peer is away on a roam, and goes back.
  const bool home = paths->home == source;
  const auto listed = [&](const std::vector<wireguard::Endpoint>& list) {
    return std::find(list.begin(), list.end(), source) != list.end();
  };
  // The site's relay and LAN paths are the manager's to choose.
  if (!home && listed(paths->known)) return;
  const bool own = !home && listed(paths->own);
  if (!home && !own) {
    // Checked only for a source that is neither home nor own, so an address that is retired but
    // again among the site's answers can be followed. The entry stops counting at `until` itself.
    const auto now = PathState::Clock::now();
    for (const auto& [retired, until] : paths->retired) {
      if (retired == source && now < until) return;
    }
  }
  // Moved only while these are still the peer's paths: a roam judged on
  // paths the manager or the client replaced since never lands.
  Result<bool> followed =
      network::FollowRoam(RoamOwner(*paths), *address, !home, [&] { return Find(peer) == paths && follow(); });
  // An error means the guard refused the address. A plain false, handled below, means that
  // `follow` did not move the peer or that its paths were replaced meanwhile.
  if (!followed) {
    const std::string whom = paths->exit_node ? "the exit node" : fmt::format("site {}", paths->site_id);
    logger::Debug("Not roaming {} to {}: {}", whom, source.ToString(), followed.error().What());
    return;
  }
  if (!*followed) return;
  if (paths->exit_node) {
    if (!home) logger::Info("Exit node answered from {}: following it there", source.ToString());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Keyed by site, so a later move overwrites one not yet collected: a roam followed by a return
    // home is reported as the return alone.
    roams_[paths->site_id] = {paths->site_id, source, home, own};
  }
  // Notified after the lock is released, so the woken thread need not wait for it.
  roamed_.notify_all();
}

void SitePaths::ClaimsChanged() {
  {
    std::lock_guard lock(mu_);
    claims_changed_ = true;
  }
  roamed_.notify_all();
}

bool SitePaths::TakeClaimsChanged() {
  std::lock_guard lock(mu_);
  return std::exchange(claims_changed_, false);
}

// The result is empty when only the claims changed, or on a stop with no moves pending. The flag
// is not cleared here, so the caller must use TakeClaimsChanged, or the next wait returns at once.
std::vector<SitePaths::Roam> SitePaths::WaitForRoams(std::stop_token stop) {
  std::unique_lock lock(mu_);
  roamed_.wait(lock, stop, [&] { return !roams_.empty() || claims_changed_; });
  std::vector<Roam> roams;
  // The exchange empties the map under the lock, which is what makes each move be reported once;
  // the moves come out in order of site id.
  for (auto& [site_id, roam] : std::exchange(roams_, {})) roams.push_back(roam);
  return roams;
}

}  // namespace korvel::engine::peers
