/*
 * Turns the JSON data of control messages into typed structs and checks their values before a
 * caller sees them. A decoder fills a local struct through jsondecode or peers::Decode, runs the
 * checks that apply, and returns either the finished struct or the first error. The sync message
 * is the exception: once decoded, its bad sites and exit nodes are dropped and the rest is kept.
 * The functions at the end work on decoded values alone, merging an update, detecting a change and
 * splitting an alias change.
 */
#include "engine/client/control_data.h"

#include "engine/internal/logger/logger.h"
#include "lib/jsondecode/jsondecode.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
using json::OrderedJson;
using jsondecode::Location;

namespace {

constexpr uint16_t kDefaultSitePort = 51820;

// The returned decoder writes through a reference to `out`, so `out` must outlive the jsondecode
// call it is passed to. The same holds for the three helpers below.
auto StringField(std::string& out) {
  return [&out](const OrderedJson& v, const Location& at) { return jsondecode::String(v, at, out); };
}
auto Int64Field(int64_t& out) {
  return [&out](const OrderedJson& v, const Location& at) { return jsondecode::Int64(v, at, out); };
}
auto Uint16Field(uint16_t& out) {
  return [&out](const OrderedJson& v, const Location& at) { return jsondecode::Uint16(v, at, out); };
}
auto StringsField(std::vector<std::string>& out) {
  return [&out](const OrderedJson& v, const Location& at) {
    return jsondecode::List(v, at, out, jsondecode::StringItem);
  };
}

Status CheckChainId(const std::string& chain_id) {
  if (HasControlCharacter(chain_id)) return Fail(Errorf("control character in chainId"));
  return {};
}

// Reads only chainId from an object that holds other members too; jsondecode::Object passes over
// names it was not given, so the same data can be decoded in several passes.
Status DecodeChainId(const OrderedJson& data, std::string& chain_id) {
  Status decoded = jsondecode::Object(data, {}, {{"chainId", StringField(chain_id)}});
  if (!decoded) return decoded;
  return CheckChainId(chain_id);
}

template <class T>
Status DecodeChained(const OrderedJson& data, Chained<T>& out) {
  // The record and the chain id lie side by side in `data`, so it is read twice: T selects the
  // peers::Decode overload, then the chain id is taken and checked.
  if (Status decoded = peers::Decode(data, {}, out.data); !decoded) return decoded;
  return DecodeChainId(data, out.chain_id);
}

// A site of a single message, checked against its own endpoints.
Status CheckSite(peers::SiteConfig& site) {
  if (Status checked = CheckSiteConfig(site); !checked) return checked;
  return CheckSiteRoutes(site, TunnelEndpoints(SiteEndpointAddresses(site)));
}

Status CheckSubnets(std::vector<std::string>& subnets, std::string_view field) {
  for (const std::string& cidr : subnets) {
    if (HasControlCharacter(cidr)) return Fail(Errorf("control character in {}", field));
    if (!netstack::Prefix::Parse(cidr)) return Fail(Errorf("invalid {}", field));
  }
  // Parse is dereferenced without a test because the loop above has already parsed each entry;
  // keep the two in this order. The loop also keeps control characters out of the log line.
  std::erase_if(subnets, [&](const std::string& cidr) {
    if (IsRoutablePrefix(*netstack::Prefix::Parse(cidr))) return false;
    logger::Warn("Not routing {} entry {}: loopback, multicast, link-local or unspecified", field, cidr);
    return true;
  });
  return {};
}

// Removal goes by name, so its aliases need no address.
Status CheckAliases(const std::vector<peers::Alias>& aliases, bool need_address) {
  for (const peers::Alias& alias : aliases) {
    // Only a missing address is excused. A removal that does carry one falls through to the full
    // CheckAlias.
    if (!need_address && alias.alias_address.empty()) {
      if (HasControlCharacter(alias.alias) || !IsAliasName(alias.alias)) return Fail(Errorf("invalid aliases.alias"));
      continue;
    }
    if (Status checked = CheckAlias(alias); !checked) return checked;
  }
  return {};
}

Status CheckAliasNames(const std::vector<std::string>& names, std::string_view field) {
  for (const std::string& name : names) {
    if (HasControlCharacter(name) || !IsAliasName(name)) return Fail(Errorf("invalid {}", field));
  }
  return {};
}

Status CheckHolePunchNode(const std::string& endpoint, const std::string& public_key) {
  if (HasControlCharacter(endpoint) || !IsHost(endpoint)) return Fail(Errorf("invalid exit node endpoint"));
  if (!ValidKey(public_key)) return Fail(Errorf("invalid exit node publicKey"));
  return {};
}

// Only decodes; the checks are left to the callers, since DecodeSiteUpdate refuses a bad site and
// DecodeSyncData drops it.
Status DecodeSiteUpdateInto(const OrderedJson& value, const Location& at, SiteUpdate& out) {
  if (Status decoded = peers::DecodeSiteConfig(value, at, out.site); !decoded) return decoded;
  // In SiteConfig an absent list and an empty one look the same, so a second pass records whether
  // each was given. Raw leaves the optional empty for a missing or null member, and an empty array
  // sets it.
  std::optional<OrderedJson> subnets, aliases;
  Status present =
      jsondecode::Object(value, at,
                         {{"remoteSubnets", [&](auto& v, auto& loc) { return jsondecode::Raw(v, loc, subnets); }},
                          {"aliases", [&](auto& v, auto& loc) { return jsondecode::Raw(v, loc, aliases); }}});
  if (!present) return present;
  out.has_remote_subnets = subnets.has_value();
  out.has_aliases = aliases.has_value();
  return {};
}

Status DecodeSyncExitNode(const OrderedJson& value, const Location& at, SyncExitNode& out) {
  return jsondecode::Object(
      value, at,
      {{"endpoint", StringField(out.Endpoint)},
       {"relayPort", Uint16Field(out.RelayPort)},
       {"publicKey", StringField(out.PublicKey)},
       {"siteIds", [&](auto& v, auto& loc) { return jsondecode::List(v, loc, out.SiteIds, jsondecode::Int64Item); }}});
}

// Takes copies so that sorting leaves the caller's lists as they were. Duplicates count: {a, a, b}
// and {a, b, b} have equal sizes but differ once sorted.
template <class T>
bool SameMultiset(std::vector<T> a, std::vector<T> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::vector<std::string> AliasKeys(const std::vector<peers::Alias>& aliases) {
  std::vector<std::string> out;
  for (const peers::Alias& alias : aliases) out.push_back(alias.alias + "|" + alias.alias_address);
  return out;
}

}  // namespace

Result<PeerAddMessage> DecodePeerAdd(const OrderedJson& data) {
  PeerAddMessage out;
  if (Status decoded = peers::DecodeSiteConfig(data, {}, out.site); !decoded) return Fail(decoded.error());
  if (Status chain = DecodeChainId(data, out.chain_id); !chain) return Fail(chain.error());
  if (Status checked = CheckSite(out.site); !checked) return Fail(checked.error());
  return out;
}

Result<SiteUpdate> DecodeSiteUpdate(const OrderedJson& data) {
  SiteUpdate out;
  if (Status decoded = DecodeSiteUpdateInto(data, {}, out); !decoded) return Fail(decoded.error());
  if (Status checked = CheckSite(out.site); !checked) return Fail(checked.error());
  return out;
}

Result<peers::PeerRemove> DecodePeerRemove(const OrderedJson& data) {
  peers::PeerRemove out;
  if (Status decoded = peers::Decode(data, {}, out); !decoded) return Fail(decoded.error());
  return out;
}

Result<Chained<peers::RelayPeerData>> DecodeRelayPeer(const OrderedJson& data) {
  Chained<peers::RelayPeerData> out;
  if (Status decoded = DecodeChained(data, out); !decoded) return Fail(decoded.error());
  if (HasControlCharacter(out.data.relay_endpoint) || !IsHost(out.data.relay_endpoint)) {
    return Fail(Errorf("invalid relayEndpoint"));
  }
  return out;
}

Result<Chained<peers::UnRelayPeerData>> DecodeUnRelayPeer(const OrderedJson& data) {
  Chained<peers::UnRelayPeerData> out;
  if (Status decoded = DecodeChained(data, out); !decoded) return Fail(decoded.error());
  // The control character test comes first, so NormalizeEndpoint never receives such text. Either
  // failure ends in the same message below, which does not repeat the value.
  auto normalized = HasControlCharacter(out.data.endpoint) ? Result<std::string>(Fail(Error("control character")))
                                                           : NormalizeEndpoint(out.data.endpoint, kDefaultSitePort);
  if (!normalized) return Fail(Errorf("invalid endpoint"));
  out.data.endpoint = *normalized;
  return out;
}

Result<Chained<peers::LocalPeerAckData>> DecodeLocalPeerAck(const OrderedJson& data) {
  Chained<peers::LocalPeerAckData> out;
  if (Status decoded = DecodeChained(data, out); !decoded) return Fail(decoded.error());
  return out;
}

Result<std::string> DecodeCancelChain(const OrderedJson& data) {
  std::string chain_id;
  if (Status decoded = DecodeChainId(data, chain_id); !decoded) return Fail(decoded.error());
  return chain_id;
}

Result<HolePunchSiteData> DecodeHolePunchSite(const OrderedJson& data) {
  HolePunchSiteData out;
  auto exit_node = [&](const OrderedJson& v, const Location& at) {
    return jsondecode::Object(v, at,
                              {{"publicKey", StringField(out.exit_node.public_key)},
                               {"endpoint", StringField(out.exit_node.endpoint)},
                               {"relayPort", Uint16Field(out.exit_node.relay_port)}});
  };
  Status decoded = jsondecode::Object(
      data, {}, {{"siteId", Int64Field(out.site_id)}, {"chainId", StringField(out.chain_id)}, {"exitNode", exit_node}});
  if (!decoded) return Fail(decoded.error());
  // The chain id was decoded together with the other members here, so DecodeChainId is not used
  // and its check has to be called directly.
  if (Status checked = CheckChainId(out.chain_id); !checked) return Fail(checked.error());
  if (Status checked = CheckHolePunchNode(out.exit_node.endpoint, out.exit_node.public_key); !checked) {
    return Fail(checked.error());
  }
  return out;
}

Result<peers::PeerAdd> DecodePeerDataAdd(const OrderedJson& data) {
  peers::PeerAdd out;
  if (Status decoded = peers::Decode(data, {}, out); !decoded) return Fail(decoded.error());
  if (Status checked = CheckSubnets(out.remote_subnets, "remoteSubnets"); !checked) return Fail(checked.error());
  if (Status checked = CheckAliases(out.aliases, true); !checked) return Fail(checked.error());
  return out;
}

Result<peers::RemovePeerData> DecodePeerDataRemove(const OrderedJson& data) {
  peers::RemovePeerData out;
  if (Status decoded = peers::Decode(data, {}, out); !decoded) return Fail(decoded.error());
  if (Status checked = CheckSubnets(out.remote_subnets, "remoteSubnets"); !checked) return Fail(checked.error());
  if (Status checked = CheckAliases(out.aliases, false); !checked) return Fail(checked.error());
  return out;
}

Result<peers::UpdatePeerData> DecodePeerDataUpdate(const OrderedJson& data) {
  peers::UpdatePeerData out;
  if (Status decoded = peers::Decode(data, {}, out); !decoded) return Fail(decoded.error());
  for (auto [list, field] : {std::pair{&out.old_remote_subnets, "oldRemoteSubnets"},
                             std::pair{&out.new_remote_subnets, "newRemoteSubnets"}}) {
    if (Status checked = CheckSubnets(*list, field); !checked) return Fail(checked.error());
  }
  // Old aliases are removed by name and may lack an address; new ones must have one.
  if (Status checked = CheckAliases(out.old_aliases, false); !checked) return Fail(checked.error());
  if (Status checked = CheckAliases(out.new_aliases, true); !checked) return Fail(checked.error());
  return out;
}

Result<SyncData> DecodeSyncData(const OrderedJson& data) {
  SyncData out;
  // A decoding error, such as a wrong JSON type, still refuses the whole message. Only values that
  // decode and then fail a check are dropped one by one below.
  Status decoded = jsondecode::Object(
      data, {},
      {{"sites", [&](auto& v, auto& loc) { return jsondecode::List(v, loc, out.Sites, DecodeSiteUpdateInto); }},
       {"exitNodes", [&](auto& v, auto& loc) { return jsondecode::List(v, loc, out.ExitNodes, DecodeSyncExitNode); }},
       {"exitNode",
        [&](auto& v, auto& loc) { return jsondecode::Optional(v, loc, out.ExitNode, DecodeExitNodeConfig); }}});
  if (!decoded) return Fail(decoded.error());

  // Comes before the endpoints are gathered, so a site dropped here neither contributes an address
  // nor reaches the route check.
  std::erase_if(out.Sites, [](SiteUpdate& update) {
    Status checked = CheckSiteConfig(update.site);
    if (!checked) logger::Error("Dropping site {} of the sync message: {}", update.site.site_id, checked.error());
    return !checked;
  });
  std::erase_if(out.ExitNodes, [](const SyncExitNode& node) {
    Status checked = CheckHolePunchNode(node.Endpoint, node.PublicKey);
    if (!checked) logger::Error("Dropping an exit node of the sync message: {}", checked.error());
    return !checked;
  });
  if (out.ExitNode) {
    if (Status checked = CheckExitNodeConfig(*out.ExitNode); !checked) {
      logger::Error("Dropping the exit node of the sync message: {}", checked.error());
      out.ExitNode.reset();
    }
  }
  // As for the connect message: no route may hold an endpoint of the tunnel.
  std::vector<netstack::Address> named;
  // CheckSite compares a site with its own endpoints, but here a route of one site could cover the
  // endpoint of another. The addresses of all remaining sites are therefore collected before any
  // route is checked.
  for (const SiteUpdate& update : out.Sites) {
    for (const netstack::Address& address : SiteEndpointAddresses(update.site)) named.push_back(address);
  }
  if (out.ExitNode) {
    if (auto address = ExitNodeEndpointAddress(*out.ExitNode)) named.push_back(*address);
  }
  const TunnelEndpoints endpoints(std::move(named));
  // The endpoint set is fixed by now: a site dropped in this pass still counts against the routes
  // of the others, so the result does not depend on the order of the sites.
  std::erase_if(out.Sites, [&](SiteUpdate& update) {
    Status routed = CheckSiteRoutes(update.site, endpoints);
    if (!routed) logger::Error("Dropping site {} of the sync message: {}", update.site.site_id, routed.error());
    return !routed;
  });
  return out;
}

Result<ExitNodeConfig> DecodeExitNode(const OrderedJson& data) {
  ExitNodeConfig out;
  if (Status decoded = DecodeExitNodeConfig(data, {}, out); !decoded) return Fail(decoded.error());
  if (Status checked = CheckExitNodeConfig(out); !checked) return Fail(checked.error());
  return out;
}

Result<ExitNodeUpdateData> DecodeExitNodeUpdate(const OrderedJson& data) {
  ExitNodeUpdateData out;
  Status decoded = jsondecode::Object(
      data, {}, {{"oldAliases", StringsField(out.OldAliases)}, {"newAliases", StringsField(out.NewAliases)}});
  if (!decoded) return Fail(decoded.error());
  if (Status checked = CheckAliasNames(out.OldAliases, "oldAliases"); !checked) return Fail(checked.error());
  if (Status checked = CheckAliasNames(out.NewAliases, "newAliases"); !checked) return Fail(checked.error());
  return out;
}

// An empty string or a port of 0 means not given, so an update cannot clear those members. A list
// can be cleared, because its flag tells a given empty list from an absent one. SiteChanged must
// test the same members under the same conditions.
peers::SiteConfig MergeSite(const peers::SiteConfig& stored, const SiteUpdate& update) {
  peers::SiteConfig merged = stored;
  const peers::SiteConfig& given = update.site;
  for (auto [into, from] : {std::pair{&merged.endpoint, &given.endpoint},
                            std::pair{&merged.relay_endpoint, &given.relay_endpoint},
                            std::pair{&merged.public_key, &given.public_key},
                            std::pair{&merged.server_ip, &given.server_ip}}) {
    if (!from->empty()) *into = *from;
  }
  if (given.server_port != 0) merged.server_port = given.server_port;
  if (update.has_remote_subnets) merged.remote_subnets = given.remote_subnets;
  if (update.has_aliases) merged.aliases = given.aliases;
  return merged;
}

// Mirrors the conditions of MergeSite without building the merged site. With a stored port of
// 51830, an update with port 0 changes nothing and one with 51820 does.
bool SiteChanged(const peers::SiteConfig& stored, const SiteUpdate& update) {
  const peers::SiteConfig& given = update.site;
  for (auto [current, expected] : {std::pair{&stored.endpoint, &given.endpoint},
                                   std::pair{&stored.relay_endpoint, &given.relay_endpoint},
                                   std::pair{&stored.public_key, &given.public_key},
                                   std::pair{&stored.server_ip, &given.server_ip}}) {
    if (!expected->empty() && *expected != *current) return true;
  }
  if (given.server_port != 0 && given.server_port != stored.server_port) return true;
  // Order is ignored here although MergeSite would store the new order: {A, B} against {B, A} is
  // no change.
  if (update.has_remote_subnets && !SameMultiset(stored.remote_subnets, given.remote_subnets)) return true;
  if (update.has_aliases && !SameMultiset(AliasKeys(stored.aliases), AliasKeys(given.aliases))) return true;
  return false;
}

AliasChange DiffAliases(const std::vector<peers::Alias>& old_aliases, const std::vector<peers::Alias>& new_aliases) {
  AliasChange change;
  // Difference compares whole entries, name and address, but removal takes only a name, so each
  // name is listed once even if several of its addresses go.
  for (const peers::Alias& gone : Difference(old_aliases, new_aliases)) {
    if (std::find(change.remove_names.begin(), change.remove_names.end(), gone.alias) == change.remove_names.end()) {
      change.remove_names.push_back(gone.alias);
    }
  }
  std::vector<peers::Alias> kept_by_name;
  for (const peers::Alias& alias : new_aliases) {
    const bool name_removed =
        std::find(change.remove_names.begin(), change.remove_names.end(), alias.alias) != change.remove_names.end();
    const bool was_old = std::find(old_aliases.begin(), old_aliases.end(), alias) != old_aliases.end();
    if (name_removed || !was_old) kept_by_name.push_back(alias);
  }
  // Subtracting nothing leaves only Difference's other effect: repeated entries are dropped and
  // the order is kept.
  change.add = Difference(kept_by_name, {});
  return change;
}

}  // namespace korvel::engine::client
