#include "cli/internal/tunnel/records.h"

namespace korvel::cli::tunnel {
namespace {

// Absent and null members leave the field as it is, as the engine's decoder does.
template <class T>
void Read(const nlohmann::json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(field);
}

void ReadDuration(const nlohmann::json& j, const char* key, std::chrono::nanoseconds& field) {
  int64_t ns = field.count();
  Read(j, key, ns);
  field = std::chrono::nanoseconds(ns);
}

void ReadTime(const nlohmann::json& j, const char* key, timefmt::TimePoint& field) {
  std::string text;
  Read(j, key, text);
  if (text.empty()) return;
  auto parsed = timefmt::ParseRFC3339(text);
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().What(), &j);
  field = *parsed;
}

template <class T>
void ReadOptionalList(const nlohmann::json& j, const char* key, std::optional<std::vector<T>>& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  field = it->get<std::vector<T>>();
}

template <class T>
OrderedJson ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *list) out.push_back(item);
  return out;
}

std::string Time(timefmt::TimePoint t) { return timefmt::FormatRFC3339Nano(t); }

}  // namespace

void from_json(const nlohmann::json& j, StatusError& v) {
  Read(j, "code", v.Code);
  Read(j, "message", v.Message);
}

void from_json(const nlohmann::json& j, PeerStatus& v) {
  Read(j, "siteId", v.SiteID);
  Read(j, "name", v.SiteName);
  Read(j, "connected", v.Connected);
  ReadDuration(j, "rtt", v.RTT);
  ReadTime(j, "lastSeen", v.LastSeen);
  Read(j, "endpoint", v.Endpoint);
  Read(j, "isRelay", v.IsRelay);
  Read(j, "isLocal", v.IsLocal);
  Read(j, "peerAddress", v.PeerIP);
}

void from_json(const nlohmann::json& j, ExitNodeStatus& v) {
  Read(j, "connected", v.Connected);
  ReadDuration(j, "rtt", v.RTT);
  ReadTime(j, "lastSeen", v.LastSeen);
  Read(j, "endpoint", v.Endpoint);
}

void from_json(const nlohmann::json& j, StatusResponse& v) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "status reply is not an object", &j);
  Read(j, "connected", v.Connected);
  Read(j, "registered", v.Registered);
  Read(j, "terminated", v.Terminated);
  Read(j, "version", v.Version);
  Read(j, "agent", v.Agent);
  if (auto it = j.find("peers"); it != j.end() && !it->is_null()) {
    for (const auto& [key, value] : it->items()) {
      size_t used = 0;
      int64_t id = 0;
      try {
        id = std::stoll(key, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != key.size() || key.empty()) {
        throw nlohmann::json::type_error::create(302, "site id " + key + " is not a number", &j);
      }
      v.PeerStatuses[id] = value.get<PeerStatus>();
    }
  }
  if (auto it = j.find("networkSettings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw nlohmann::json::type_error::create(302, "networkSettings is not an object", &j);
    v.NetworkSettings = *it;
  }
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) v.Error = it->get<StatusError>();
  if (auto it = j.find("exitNode"); it != j.end() && !it->is_null()) v.ExitNode = it->get<ExitNodeStatus>();
}

void from_json(const nlohmann::json& j, DiagnosticItem& v) {
  Read(j, "key", v.Key);
  Read(j, "name", v.Name);
  Read(j, "status", v.Status);
  Read(j, "latencyMs", v.LatencyMs);
  Read(j, "message", v.Message);
}

void from_json(const nlohmann::json& j, DiagnosticReport& v) {
  ReadTime(j, "timestamp", v.Timestamp);
  Read(j, "overallStatus", v.OverallStatus);
  Read(j, "summary", v.Summary);
  ReadOptionalList(j, "items", v.Items);
}

void from_json(const nlohmann::json& j, RoutingRulesReport& v) {
  Read(j, "mode", v.Mode);
  ReadOptionalList(j, "matchDomains", v.MatchDomains);
  ReadOptionalList(j, "includedRoutes", v.IncludedRoutes);
  ReadOptionalList(j, "excludedRoutes", v.ExcludedRoutes);
  Read(j, "dnsProxyIP", v.DNSProxyIP);
  Read(j, "primaryTunnelIP", v.PrimaryTunnelIP);
  ReadOptionalList(j, "dnsServers", v.DNSServers);
  Read(j, "bypassLAN", v.BypassLAN);
}

void from_json(const nlohmann::json& j, JITConnectionResponse& v) { Read(j, "status", v.Status); }
void from_json(const nlohmann::json& j, ExitResponse& v) { Read(j, "status", v.Status); }

OrderedJson ToJson(const PeerStatus& v) {
  OrderedJson j;
  j["siteId"] = v.SiteID;
  j["name"] = v.SiteName;
  j["connected"] = v.Connected;
  j["rtt"] = v.RTT.count();
  j["lastSeen"] = Time(v.LastSeen);
  if (!v.Endpoint.empty()) j["endpoint"] = v.Endpoint;
  j["isRelay"] = v.IsRelay;
  j["isLocal"] = v.IsLocal;
  if (!v.PeerIP.empty()) j["peerAddress"] = v.PeerIP;
  return j;
}

OrderedJson ToJson(const ExitNodeStatus& v) {
  OrderedJson j;
  j["connected"] = v.Connected;
  j["rtt"] = v.RTT.count();
  j["lastSeen"] = Time(v.LastSeen);
  if (!v.Endpoint.empty()) j["endpoint"] = v.Endpoint;
  return j;
}

OrderedJson ToJson(const StatusResponse& v) {
  OrderedJson j;
  j["connected"] = v.Connected;
  j["registered"] = v.Registered;
  j["terminated"] = v.Terminated;
  if (!v.Version.empty()) j["version"] = v.Version;
  if (!v.Agent.empty()) j["agent"] = v.Agent;
  if (!v.PeerStatuses.empty()) {
    // Keys in ascending order of their text, as the engine writes them.
    std::map<std::string, const PeerStatus*> by_text;
    for (const auto& [id, peer] : v.PeerStatuses) by_text[std::to_string(id)] = &peer;
    OrderedJson peers = OrderedJson::object();
    for (const auto& [key, peer] : by_text) peers[key] = ToJson(*peer);
    j["peers"] = std::move(peers);
  }
  if (!v.NetworkSettings.empty()) j["networkSettings"] = OrderedJson::parse(v.NetworkSettings.dump());
  if (v.Error) j["error"] = OrderedJson{{"code", v.Error->Code}, {"message", v.Error->Message}};
  if (v.ExitNode) j["exitNode"] = ToJson(*v.ExitNode);
  return j;
}

OrderedJson ToJson(const DiagnosticReport& v) {
  OrderedJson j;
  j["timestamp"] = Time(v.Timestamp);
  j["overallStatus"] = v.OverallStatus;
  j["summary"] = v.Summary;
  if (!v.Items) {
    j["items"] = nullptr;
  } else {
    OrderedJson items = OrderedJson::array();
    for (const auto& item : *v.Items) {
      items.push_back(OrderedJson{{"key", item.Key},
                                  {"name", item.Name},
                                  {"status", item.Status},
                                  {"latencyMs", item.LatencyMs},
                                  {"message", item.Message}});
    }
    j["items"] = std::move(items);
  }
  return j;
}

OrderedJson ToJson(const RoutingRulesReport& v) {
  OrderedJson j;
  j["mode"] = v.Mode;
  j["matchDomains"] = ListOrNull(v.MatchDomains);
  j["includedRoutes"] = ListOrNull(v.IncludedRoutes);
  j["excludedRoutes"] = ListOrNull(v.ExcludedRoutes);
  j["dnsProxyIP"] = v.DNSProxyIP;
  j["primaryTunnelIP"] = v.PrimaryTunnelIP;
  j["dnsServers"] = ListOrNull(v.DNSServers);
  j["bypassLAN"] = v.BypassLAN;
  return j;
}

OrderedJson ToJson(const JITConnectionRequest& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.Site.empty()) j["site"] = v.Site;
  if (!v.Resource.empty()) j["resource"] = v.Resource;
  return j;
}

}  // namespace korvel::cli::tunnel
