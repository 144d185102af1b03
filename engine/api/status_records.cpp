/*
 * Turns the status records into JSON objects and renders JSON values as text. The overload for the
 * whole reply calls the others for its nested parts: error, peers, network settings and exit node.
 * An ordered object keeps members as they were inserted, so the order of the assignments is the
 * order in the reply. The functions share no state.
 */
#include "engine/api/status_records.h"

#include <algorithm>
#include <vector>

#include "lib/json/json.h"

namespace korvel::engine::api {

json::OrderedJson ToJSON(const ClientError& error) {
  json::OrderedJson out = json::OrderedJson::object();
  out["code"] = error.Code;
  out["message"] = error.Message;
  if (error.Terminal) out["terminal"] = true;
  return out;
}

json::OrderedJson ToJSON(const PeerStatus& peer) {
  json::OrderedJson out = json::OrderedJson::object();
  out["siteId"] = peer.SiteID;
  out["name"] = peer.Name;
  out["connected"] = peer.Connected;
  // Written as a whole number of nanoseconds: a round trip of 15 ms becomes 15000000.
  out["rtt"] = peer.RTT.count();
  out["lastSeen"] = timefmt::FormatRFC3339Nano(peer.LastSeen);
  if (!peer.Endpoint.empty()) out["endpoint"] = peer.Endpoint;
  out["isRelay"] = peer.IsRelay;
  out["isLocal"] = peer.IsLocal;
  if (!peer.PeerIP.empty()) out["peerAddress"] = peer.PeerIP;
  out["holepunchConnected"] = peer.HolepunchConnected;
  return out;
}

json::OrderedJson ToJSON(const ExitNodeStatus& exit_node) {
  json::OrderedJson out = json::OrderedJson::object();
  out["connected"] = exit_node.Connected;
  out["rtt"] = exit_node.RTT.count();
  out["lastSeen"] = timefmt::FormatRFC3339Nano(exit_node.LastSeen);
  if (!exit_node.Endpoint.empty()) out["endpoint"] = exit_node.Endpoint;
  return out;
}

json::OrderedJson ToJSON(const StatusResponse& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["connected"] = status.Connected;
  out["registered"] = status.Registered;
  out["terminated"] = status.Terminated;
  // The optional is read only when it holds a value; otherwise the member is left out, not written
  // as null.
  if (status.Error) out["error"] = ToJSON(*status.Error);
  if (!status.Version.empty()) out["version"] = status.Version;
  if (!status.Agent.empty()) out["agent"] = status.Agent;
  if (!status.PeerStatuses.empty()) {
    std::vector<std::pair<std::string, const PeerStatus*>> keyed;
    // The map is ordered by number, so the ids become text first and are then sorted again. The
    // pointers avoid copying the peers, and stay valid because status is not changed during the
    // call.
    for (const auto& [id, peer] : status.PeerStatuses) keyed.emplace_back(std::to_string(id), &peer);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::OrderedJson peers = json::OrderedJson::object();
    for (const auto& [key, peer] : keyed) peers[key] = ToJSON(*peer);
    out["peers"] = std::move(peers);
  }
  out["networkSettings"] = ToJSON(status.Settings);
  if (status.ExitNode) out["exitNode"] = ToJSON(*status.ExitNode);
  out["txBytes"] = status.TxBytes;
  out["rxBytes"] = status.RxBytes;
  return out;
}

json::OrderedJson Acknowledgement(const std::string& text) {
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = text;
  return out;
}

std::string Dump(const json::OrderedJson& value) {
  return json::Dump(value);
}

}  // namespace korvel::engine::api
