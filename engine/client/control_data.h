// The data of the peer control, peer data, synchronisation and exit-node
// messages, decoded by Go's rules (lib/jsondecode) and checked as the connect
// message is (connect_data.h): every value that may reach a WireGuard text, a
// route, an interface address or a DNS record has been parsed here, so a text
// with a line feed never becomes a line of its own further on.
//
// And the pure rules the handlers apply: how an update merges into a stored
// site, when a synchronised site changed, and the two differences of an
// update (what goes, what comes) without duplicates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/client/connect_data.h"
#include "engine/peers/peer_messages.h"
#include "engine/peers/site_config.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace korvel::engine::client {

// "client/wg/peer/add": a site and the chain it answers.
struct PeerAddMessage {
  peers::SiteConfig site;
  std::string chain_id;
};

// A site as "client/wg/peer/update" and "client/sync" give it: the two lists
// count only when present (an empty list too).
struct SiteUpdate {
  peers::SiteConfig site;
  bool has_remote_subnets = false;
  bool has_aliases = false;
};

// A record of the peers package with the chain it answers; the two stand
// side by side in one JSON object.
template <class T>
struct Chained {
  T data;
  std::string chain_id;
};

struct HolePunchExitNode {
  std::string public_key;
  std::string endpoint;  // a host, no port
  uint16_t relay_port = 0;
};

struct HolePunchSiteData {
  int64_t site_id = 0;
  std::string chain_id;
  HolePunchExitNode exit_node;
};

struct SyncExitNode {
  std::string Endpoint;  // a host; identifies the node
  uint16_t RelayPort = 0;
  std::string PublicKey;
  std::vector<int64_t> SiteIds;

  bool operator==(const SyncExitNode&) const = default;
};

struct SyncData {
  std::vector<SiteUpdate> Sites;  // a site that failed its checks is left out (logged)
  std::vector<SyncExitNode> ExitNodes;
  std::optional<ExitNodeConfig> ExitNode;
};

struct ExitNodeUpdateData {
  std::vector<std::string> OldAliases;
  std::vector<std::string> NewAliases;
};

// Each decodes and checks; the error is the decoding's (Go's wording) or the
// check's, which names the field and never the value.
Result<PeerAddMessage> DecodePeerAdd(const json::OrderedJson& data);
Result<SiteUpdate> DecodeSiteUpdate(const json::OrderedJson& data);
Result<peers::PeerRemove> DecodePeerRemove(const json::OrderedJson& data);
// The relay's host, and the site's direct endpoint normalised to host:port.
Result<Chained<peers::RelayPeerData>> DecodeRelayPeer(const json::OrderedJson& data);
Result<Chained<peers::UnRelayPeerData>> DecodeUnRelayPeer(const json::OrderedJson& data);
Result<Chained<peers::LocalPeerAckData>> DecodeLocalPeerAck(const json::OrderedJson& data);
// "client/wg/peer/chain/cancel": the chain id alone.
Result<std::string> DecodeCancelChain(const json::OrderedJson& data);
Result<HolePunchSiteData> DecodeHolePunchSite(const json::OrderedJson& data);
// "client/wg/peer/data/add" and ".../remove" (whose aliases need no address).
Result<peers::PeerAdd> DecodePeerDataAdd(const json::OrderedJson& data);
Result<peers::RemovePeerData> DecodePeerDataRemove(const json::OrderedJson& data);
Result<peers::UpdatePeerData> DecodePeerDataUpdate(const json::OrderedJson& data);
Result<SyncData> DecodeSyncData(const json::OrderedJson& data);
// The exit node of "client/wg/exitnode/connect".
Result<ExitNodeConfig> DecodeExitNode(const json::OrderedJson& data);
Result<ExitNodeUpdateData> DecodeExitNodeUpdate(const json::OrderedJson& data);

// The stored site with the update's non-empty members: endpoint, relay
// endpoint, key and server address when not empty, the port when not 0, the
// lists when present. Name, LAN endpoints and allowed IPs stay.
peers::SiteConfig MergeSite(const peers::SiteConfig& stored, const SiteUpdate& update);
// Whether merging the update would change the stored site; lists compare as
// multisets.
bool SiteChanged(const peers::SiteConfig& stored, const SiteUpdate& update);

// The elements of `from` that `minus` lacks, each once, in `from`'s order.
template <class T>
std::vector<T> Difference(const std::vector<T>& from, const std::vector<T>& minus) {
  std::vector<T> out;
  for (const T& value : from) {
    if (std::find(minus.begin(), minus.end(), value) != minus.end()) continue;
    if (std::find(out.begin(), out.end(), value) != out.end()) continue;
    out.push_back(value);
  }
  return out;
}

// An alias change as calls of the peer manager, whose removal goes by name:
// the names to remove, then the aliases to add. An alias of a removed name
// that stays listed is added again.
struct AliasChange {
  std::vector<std::string> remove_names;
  std::vector<peers::Alias> add;
};
AliasChange DiffAliases(const std::vector<peers::Alias>& old_aliases, const std::vector<peers::Alias>& new_aliases);

}  // namespace korvel::engine::client
