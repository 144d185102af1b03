// The peer data messages: remote subnets and aliases of a site that is a
// peer, added, removed, or replaced. An update removes what the old lists
// hold and the new ones do not before it adds what only the new ones hold, so
// an entry named in both stays as it is and nothing is added twice.
#include "engine/client/client.h"
#include "engine/client/log_text.h"
#include "engine/internal/logger/logger.h"
#include "lib/json/json.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

namespace {

// Offers each subnet to the manager on its own: a refused or failed one is logged and the loop
// goes on, so one bad entry does not keep the rest from being added. It takes the whole site, not
// just its id, because the refusal check needs the site's endpoints.
void AddSubnets(peers::PeerManager& manager, const peers::SiteConfig& site, const std::vector<std::string>& subnets) {
  // A subnet that holds one of the site's own endpoints would loop its datagrams.
  const std::vector<netstack::Address> endpoints = SiteEndpointAddresses(site);
  for (const std::string& cidr : subnets) {
    // A value here is the reason for refusal, and the subnet then never reaches the manager.
    if (auto refused = RouteRefusal(*netstack::Prefix::Parse(cidr), endpoints)) {
      logger::Warn("Not routing remote subnet {} of site {}: {}", cidr, site.site_id, *refused);
      continue;
    }
    if (Status added = manager.AddRemoteSubnet(site.site_id, cidr); !added) {
      logger::Error("Failed to add allowed IP {}: {}", cidr, added.error());
    }
  }
}

void RemoveSubnets(peers::PeerManager& manager, int64_t site_id, const std::vector<std::string>& subnets) {
  for (const std::string& cidr : subnets) {
    if (Status removed = manager.RemoveRemoteSubnet(site_id, cidr); !removed) {
      logger::Error("Failed to remove allowed IP {}: {}", cidr, removed.error());
    }
  }
}

void AddAliases(peers::PeerManager& manager, int64_t site_id, const std::vector<peers::Alias>& aliases) {
  for (const peers::Alias& alias : aliases) {
    if (Status added = manager.AddAlias(site_id, alias.alias, alias.alias_address); !added) {
      logger::Error("Failed to add alias {}: {}", alias.alias, added.error());
    }
  }
}

// Needs only names, since the manager removes an alias by site and name, without its address.
void RemoveAliases(peers::PeerManager& manager, int64_t site_id, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (Status removed = manager.RemoveAlias(site_id, name); !removed) {
      logger::Error("Failed to remove alias {}: {}", name, removed.error());
    }
  }
}

// Keeps the first occurrence of each name, in list order. Two aliases that share a name but differ
// in address give one entry, so RemoveAliases does not ask for the same name twice.
std::vector<std::string> Names(const std::vector<peers::Alias>& aliases) {
  std::vector<std::string> out;
  for (const peers::Alias& alias : aliases) {
    if (std::find(out.begin(), out.end(), alias.alias) == out.end()) out.push_back(alias.alias);
  }
  return out;
}

// The common steps: the guards, the data, the site.
template <class Decode>
auto PrepareDataMessage(bool running, const websocket::WSMessage& message, std::string_view verb,
                        std::shared_ptr<peers::PeerManager> manager, Decode decode)
    -> std::optional<std::pair<std::remove_cvref_t<decltype(*decode(json::OrderedJson()))>, peers::SiteConfig>> {
  logger::Debug("Received {}-remote-subnets-aliases message: {}", verb, DebugDataText(message.Data));
  // The callers pass whether LockRun gave them a run, so a message without one is dropped before
  // its data is even decoded.
  if (!running) {
    logger::Debug("Tunnel stopped, ignoring {}-remote-subnets-aliases message", verb);
    return std::nullopt;
  }
  auto data = decode(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling {}-remote-subnets data: {}", verb, data.error());
    return std::nullopt;
  }
  // Must come before GetPeer, and it also covers the callers: they dereference their own copy of
  // the pointer only after a result came back.
  if (!manager) {
    logger::Debug("Ignoring {}-remote-subnets-aliases message: peerManager is nil (shutdown in progress)", verb);
    return std::nullopt;
  }
  std::optional<peers::SiteConfig> site = manager->GetPeer(data->site_id);
  if (!site) {
    if (verb == "add") {
      logger::Debug("Peer {} not found for adding remote subnets and aliases", data->site_id);
    } else {
      // The stem is chosen so that "ing" completes it: "remove" gives "removing", and any verb
      // other than "add" or "remove" reads "updating".
      logger::Debug("Peer {} not found for {}ing remote subnets and aliases", data->site_id,
                    verb == "remove" ? "remov" : "updat");
    }
    return std::nullopt;
  }
  return std::pair{std::move(*data), std::move(*site)};
}

}  // namespace

void Client::HandleWgPeerAddData(const websocket::WSMessage& message, uint64_t epoch) {
  // Stays in scope until the handler returns, so what it holds is kept while the manager is being
  // changed.
  auto run = LockRun(epoch);
  auto manager = GetPeerManager();
  auto prepared = PrepareDataMessage(run.has_value(), message, "add", manager, DecodePeerDataAdd);
  if (!prepared) return;
  // These names refer into prepared, which has to outlive their use.
  auto& [data, site] = *prepared;
  // Only what the site lacks is added: with A on the site and A and B in the message, just B goes
  // to the manager.
  AddSubnets(*manager, site, Difference(data.remote_subnets, site.remote_subnets));
  AddAliases(*manager, site.site_id, Difference(data.aliases, site.aliases));
}

void Client::HandleWgPeerRemoveData(const websocket::WSMessage& message, uint64_t epoch) {
  auto run = LockRun(epoch);
  auto manager = GetPeerManager();
  auto prepared = PrepareDataMessage(run.has_value(), message, "remove", manager, DecodePeerDataRemove);
  if (!prepared) return;
  auto& [data, site] = *prepared;
  // The empty second list takes nothing away, so the removal is not narrowed to what the site's
  // record lists.
  RemoveSubnets(*manager, site.site_id, Difference(data.remote_subnets, {}));
  RemoveAliases(*manager, site.site_id, Names(data.aliases));
}

void Client::HandleWgPeerUpdateData(const websocket::WSMessage& message, uint64_t epoch) {
  auto run = LockRun(epoch);
  auto manager = GetPeerManager();
  auto prepared = PrepareDataMessage(run.has_value(), message, "update", manager, DecodePeerDataUpdate);
  if (!prepared) return;
  auto& [data, site] = *prepared;
  RemoveSubnets(*manager, site.site_id, Difference(data.old_remote_subnets, data.new_remote_subnets));
  // The site's record was read before the removal above, yet still serves here: what was removed
  // is absent from the new list, so it cannot be a candidate. With old A, B and new B, C, A is
  // removed and C added, unless the site already has C.
  AddSubnets(*manager, site, Difference(Difference(data.new_remote_subnets, data.old_remote_subnets), site.remote_subnets));
  const AliasChange aliases = DiffAliases(data.old_aliases, data.new_aliases);
  RemoveAliases(*manager, site.site_id, aliases.remove_names);
  AddAliases(*manager, site.site_id, aliases.add);
  logger::Info("Successfully updated remote subnets and aliases for peer {}", site.site_id);
}

}  // namespace korvel::engine::client
