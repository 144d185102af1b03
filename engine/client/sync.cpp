// "client/sync": the whole expected state. The engine reconciles its
// hole-punch exit nodes, its exit-node connection and its peers with it,
// walking each table in the order of its keys, so the same message always
// makes the same calls in the same order.
#include <map>
#include <utility>

#include "engine/client/client.h"
#include "engine/client/endpoint_names.h"
#include "engine/client/log_text.h"
#include "engine/internal/logger/logger.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

namespace {

constexpr uint16_t kDefaultHolePunchPort = 21820;

// Sorted, so a list in another order is no change.
std::vector<int> SiteIds(const std::vector<int64_t>& ids) {
  std::vector<int> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The rotation entry a synchronised exit node becomes.
internal::holepunch::ExitNode RotationEntry(const SyncExitNode& node) {
  // Port 0 is replaced here, before SyncExitNodes compares, so the comparison uses the same port
  // that AddExitNode is given.
  return {.Endpoint = node.Endpoint,
          .RelayPort = node.RelayPort != 0 ? node.RelayPort : kDefaultHolePunchPort,
          .PublicKey = node.PublicKey,
          .SiteIds = SiteIds(node.SiteIds)};
}

}  // namespace

// Applies one sync message to the run of the given epoch. The run lock is held to the end, and a
// message that fails to decode is dropped whole, before anything has changed.
void Client::HandleSync(const websocket::WSMessage& message, uint64_t epoch) {
  logger::Debug("Received sync message: {}", DebugDataText(message.Data));
  auto run = LockRun(epoch);
  if (!run || !registered_.load()) {
    logger::Warn("Not connected, ignoring sync request");
    return;
  }
  // The shared pointer keeps the manager alive for this sync even if the member is reset
  // meanwhile.
  auto manager = GetPeerManager();
  if (!manager) {
    logger::Warn("Peer manager not initialized, ignoring sync request");
    return;
  }
  auto data = DecodeSyncData(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling sync data: {}", data.error());
    return;
  }
  // The rotation comes first, so a punch that SyncSites triggers already goes to the new set of
  // exit nodes.
  SyncExitNodes(data->ExitNodes);
  SyncExitNodeConnection(data->ExitNode);
  SyncSites(*manager, data->Sites);
}

// Works in three passes over a snapshot of the current peers: remove what is no longer expected,
// look up the endpoint names of all changed sites together, then update or add. One site's failure
// is logged and the others still proceed.
void Client::SyncSites(peers::PeerManager& manager, const std::vector<SiteUpdate>& sites) {
  std::map<int64_t, const SiteUpdate*> expected;
  // Of entries with the same site id the last wins. The map points into the caller's list, which
  // must stay unchanged until the end.
  for (const SiteUpdate& site : sites) expected[site.site.site_id] = &site;
  std::map<int64_t, peers::SiteConfig> current;
  for (peers::SiteConfig& site : manager.GetAllPeers()) current.emplace(site.site_id, std::move(site));

  for (const auto& [site_id, site] : current) {
    if (expected.contains(site_id)) continue;
    logger::Info("Sync: Removing peer for site {} (no longer in expected config)", site_id);
    if (Status removed = manager.RemovePeer(site_id); !removed) {
      logger::Error("Sync: Failed to remove peer {}: {}", site_id, removed.error());
      // After a failed removal the site is not forgotten, since its peer may still be there.
      continue;
    }
    ForgetRemovedSite(site_id, "Sync: ");
  }

  auto hole_punch = HolePunchManager();
  // A punch goes to the whole rotation: once per sync, however many of its
  // sites ask for one, or a sync of thousands of sites costs their square.
  bool punched = false;
  auto punch = [&] {
    // The exchange both tests and sets the flag, so the second and later calls return here.
    if (!hole_punch || std::exchange(punched, true)) return;
    (void)hole_punch->TriggerHolePunch();
    hole_punch->ResetServerHolepunchInterval();
  };
  std::vector<peers::SiteConfig> changed;
  // Collects the merged form of each changed site so that one look-up serves them all, ahead of
  // the first UpdatePeer. The test must stay the same as in the loop below, or a site would be
  // updated without its names having been looked up.
  for (const auto& [site_id, update] : expected) {
    auto found = current.find(site_id);
    if (found != current.end() && SiteChanged(found->second, *update)) {
      changed.push_back(MergeSite(found->second, *update));
    }
  }
  const peers::LookedUpNames names = LookUpEndpointNames(ctx_, changed, GetTunnelConfig().PublicDNS);
  for (const auto& [site_id, update] : expected) {
    auto found = current.find(site_id);
    if (found != current.end()) {
      const peers::SiteConfig& stored = found->second;
      if (!SiteChanged(stored, *update)) continue;
      logger::Info("Sync: Updating peer for site {}", site_id);
      if (Status updated = manager.UpdatePeer(MergeSite(stored, *update), &names); !updated) {
        logger::Error("Sync: Failed to update peer {}: {}", site_id, updated.error());
        continue;
      }
      // The stored record is the snapshot from before the update, so the old endpoint is still
      // there to compare. An update without an endpoint leaves it as it was and needs no punch.
      if (!update->site.endpoint.empty() && update->site.endpoint != stored.endpoint) {
        logger::Info("Sync: Endpoint changed for site {}, triggering holepunch to refresh NAT mappings", site_id);
        punch();
      }
      // A site not yet known takes one of two ways: with a public key it is requested from the
      // server, without one it is only registered locally.
      logger::Info("Sync: Successfully updated peer for site {}", site_id);
    } else if (!update->site.public_key.empty()) {
      logger::Info("Sync: Adding new peer for site {}", site_id);
      // The punch comes before the request, so it is under way when the server's answer arrives.
      // Site 7 gets the chain id "sync-7".
      punch();
      // The peer itself comes with the server's "client/wg/peer/add".
      StartPeerRequest(site_id, fmt::format("sync-{}", site_id));
    } else {
      logger::Debug("Sync: Registering aliases for JIT-only site {}", site_id);
      if (Status added = manager.AddPeer(update->site); !added) {
        logger::Error("Sync: Failed to register aliases for JIT site {}: {}", site_id, added.error());
      }
    }
  }
  logger::Info("Sync completed: processed {} expected peers, had {} current peers", expected.size(), current.size());
}

// Reconciles the rotation by endpoint. A changed node is removed in the first loop and added again
// in the second; an equal one is left untouched in both.
void Client::SyncExitNodes(const std::vector<SyncExitNode>& nodes) {
  auto hole_punch = HolePunchManager();
  if (!hole_punch) {
    logger::Warn("Hole punch manager not initialized, skipping exit node sync");
    return;
  }
  std::map<std::string, internal::holepunch::ExitNode> expected;
  for (const SyncExitNode& node : nodes) expected[node.Endpoint] = RotationEntry(node);
  std::map<std::string, internal::holepunch::ExitNode> current;
  for (internal::holepunch::ExitNode& node : hole_punch->GetExitNodes()) {
    // Brought into the same order as SiteIds gives, since the comparison is by position: {2, 1}
    // against {1, 2} would otherwise replace the node.
    std::sort(node.SiteIds.begin(), node.SiteIds.end());
    current[node.Endpoint] = std::move(node);
  }

  for (const auto& [endpoint, node] : current) {
    auto wanted = expected.find(endpoint);
    if (wanted == expected.end()) {
      logger::Info("Sync: Removing exit node {} (no longer in expected config)", endpoint);
      (void)hole_punch->RemoveExitNode(endpoint);
    } else if (wanted->second != node) {
      // A changed key, port or site list is taken up: the node is added anew below.
      logger::Info("Sync: Exit node {} changed, replacing it", endpoint);
      (void)hole_punch->RemoveExitNode(endpoint);
    }
  }
  for (const auto& [endpoint, node] : expected) {
    auto found = current.find(endpoint);
    // Being present is not enough to skip: a changed node was removed from the manager above but
    // is still in this snapshot, and only the full comparison lets it be added again.
    if (found != current.end() && found->second == node) continue;
    logger::Info("Sync: Adding new exit node {}", endpoint);
    if (hole_punch->AddExitNode(node.Endpoint, node.RelayPort, node.PublicKey, node.SiteIds)) {
      logger::Info("Sync: Successfully added exit node {}", endpoint);
    }
    (void)hole_punch->TriggerHolePunch();
  }
  logger::Info("Sync exit nodes completed: processed {} expected exit nodes, had {} current exit nodes",
               expected.size(), current.size());
}

}  // namespace korvel::engine::client
