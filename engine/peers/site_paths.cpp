#include "engine/peers/site_paths.h"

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

void AddLiteral(std::vector<wireguard::Endpoint>& known, const std::string& text) {
  if (auto parsed = wireguard::Endpoint::Parse(text); parsed) known.push_back(Unmapped(*parsed));
}

// Whether the kernel would send there outside the tunnel, logged when not.
bool Sendable(const wireguard::Endpoint& to) {
  std::optional<netstack::Address> address = network::EndpointLiteral(to.ToString());
  if (!address) return true;
  if (std::optional<std::string> refused = network::SendRefusal(*address)) {
    logger::Debug("Not roaming a peer to {}: {}", to.ToString(), *refused);
    return false;
  }
  return true;
}

}  // namespace

KnownPaths PathsOf(const SiteConfig& site, bool relayed) {
  KnownPaths paths{.site_id = site.site_id};
  if (!site.active_local_endpoint.empty()) {
    paths.in_use = PathInUse::kLocal;
  } else if (ChoosesRelay(site, relayed)) {
    paths.in_use = PathInUse::kRelay;
  }
  if (!site.endpoint.empty()) AddLiteral(paths.known, FormatEndpoint(site.endpoint));
  if (!site.relay_endpoint.empty()) AddLiteral(paths.known, FormatRelayEndpoint(site.relay_endpoint));
  for (const std::string& local : site.local_endpoints) AddLiteral(paths.known, FormatEndpoint(local));
  if (!site.active_local_endpoint.empty()) AddLiteral(paths.known, FormatEndpoint(site.active_local_endpoint));
  for (const std::string& seen : site.paths_seen) AddLiteral(paths.known, seen);
  return paths;
}

void RecordSeenPath(SiteConfig& site, const std::string& endpoint) {
  if (endpoint.empty() || endpoint == site.roamed_endpoint) return;
  if (std::find(site.paths_seen.begin(), site.paths_seen.end(), endpoint) != site.paths_seen.end()) return;
  site.paths_seen.push_back(endpoint);
}

std::optional<wireguard::PublicKey> DeviceKey(const std::string& public_key) {
  auto hex = internal::util::FixKey(public_key);
  if (!hex) return std::nullopt;
  auto key = wireguard::KeyFromHex(*hex);
  if (!key) return std::nullopt;
  return *key;
}

void SitePaths::InstallHooks(const std::shared_ptr<SitePaths>& paths, wireguard::DeviceOptions& options) {
  options.may_roam_to = [paths](const wireguard::PublicKey& peer, const wireguard::Endpoint& from) {
    return paths->MayRoamTo(peer, from);
  };
  options.roamed = [paths](const wireguard::PublicKey& peer, const wireguard::Endpoint& to) { paths->Roamed(peer, to); };
  options.roam_overtaken = [paths](const wireguard::PublicKey& peer, const wireguard::Endpoint& to) {
    paths->RoamOvertaken(peer, to);
  };
}

void SitePaths::Set(const wireguard::PublicKey& peer, KnownPaths paths) {
  auto shared = std::make_shared<const KnownPaths>(std::move(paths));
  std::lock_guard lock(mu_);
  sites_[peer] = std::move(shared);
}

void SitePaths::Remove(const wireguard::PublicKey& peer) {
  std::lock_guard lock(mu_);
  sites_.erase(peer);
}

std::shared_ptr<const KnownPaths> SitePaths::Find(const wireguard::PublicKey& peer) const {
  std::lock_guard lock(mu_);
  auto found = sites_.find(peer);
  return found == sites_.end() ? nullptr : found->second;
}

bool SitePaths::MayRoamTo(const wireguard::PublicKey& peer, const wireguard::Endpoint& from) {
  std::shared_ptr<const KnownPaths> paths = Find(peer);
  if (!paths) return Sendable(from);
  if (paths->in_use != PathInUse::kDirect) return false;
  const wireguard::Endpoint source = Unmapped(from);
  if (std::find(paths->known.begin(), paths->known.end(), source) != paths->known.end()) return false;
  if (!Sendable(source)) return false;
  if (Status claimed = ClaimResolvedEndpoint(paths->site_id, kRoamedEndpointField, source.ToString()); !claimed) {
    logger::Debug("Not roaming site {} to {}: {}", paths->site_id, source.ToString(), claimed.error().What());
    return false;
  }
  return true;
}

void SitePaths::Roamed(const wireguard::PublicKey& peer, const wireguard::Endpoint& to) {
  std::shared_ptr<const KnownPaths> paths = Find(peer);
  if (!paths) return;
  {
    std::lock_guard lock(mu_);
    roams_[paths->site_id] = Unmapped(to);
  }
  roamed_.notify_all();
}

void SitePaths::RoamOvertaken(const wireguard::PublicKey& peer, const wireguard::Endpoint& to) {
  if (std::shared_ptr<const KnownPaths> paths = Find(peer)) ReleaseRoamIf(paths->site_id, Unmapped(to).ToString());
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

std::vector<SitePaths::Roam> SitePaths::WaitForRoams(std::stop_token stop) {
  std::unique_lock lock(mu_);
  roamed_.wait(lock, stop, [&] { return !roams_.empty() || claims_changed_; });
  std::vector<Roam> roams;
  for (auto& [site_id, to] : std::exchange(roams_, {})) roams.push_back({site_id, to});
  return roams;
}

}  // namespace korvel::engine::peers
