/*
 * Converts the engine's JSON replies into the record structs and turns records back into JSON. A
 * Decode passes jsondecode a table that ties member keys to references into the caller's record,
 * so values are written straight into it and a failed decode can leave it partly filled. The small
 * helpers in the unnamed namespace build the table entries, and nested records have decode
 * functions of their own that extend the location used in error texts. ToJson works in the other
 * direction and relies on OrderedJson keeping members in the order they are assigned.
 */
#include "cli/internal/tunnel/records.h"

namespace korvel::cli::tunnel {
namespace {

namespace jd = jsondecode;
using jd::Field;
using jd::Location;

// Absent and null members leave the field as it is, as the engine's decoder does.
Field Text(std::string_view key, std::string& out) {
  // The entry holds a reference to the field, so a table must not outlive the record it fills. The
  // tables here are temporaries used up within one jd::Object call.
  return {key, [&out](auto& v, auto& at) { return jd::String(v, at, out); }};
}
Field Flag(std::string_view key, bool& out) {
  return {key, [&out](auto& v, auto& at) { return jd::Bool(v, at, out); }};
}
Field Integer(std::string_view key, int64_t& out) {
  return {key, [&out](auto& v, auto& at) { return jd::Int64(v, at, out); }};
}
Field Duration(std::string_view key, std::chrono::nanoseconds& out) {
  return {key, [&out](auto& v, auto& at) -> Status {
            // Starts from the present value, so that a null, which leaves ns untouched, writes the
            // same duration back.
            int64_t ns = out.count();
            if (auto st = jd::Int64(v, at, ns); !st) return st;
            out = std::chrono::nanoseconds(ns);
            return {};
          }};
}
// An RFC 3339 text, parsed by parse into out.
template <class T, class Parse>
Field TimeField(std::string_view key, T& out, Parse parse) {
  return {key, [&out, parse](auto& v, auto& at) -> Status {
            std::string text;
            if (auto st = jd::String(v, at, text); !st) return st;
            // Still empty after a null, which keeps the old time. An empty string in the reply
            // takes the same way out and is not an error.
            if (text.empty()) return {};
            auto parsed = parse(text);
            if (!parsed) return Fail(jd::Mismatch(at, "an RFC 3339 time", "another text"));
            out = *parsed;
            return {};
          }};
}
Field Time(std::string_view key, timefmt::TimePoint& out) { return TimeField(key, out, timefmt::ParseRFC3339); }
// Kept in the zone it was written in, which the status table shows.
Field Time(std::string_view key, timefmt::DateTime& out) { return TimeField(key, out, timefmt::ParseDateTime); }
Field Texts(std::string_view key, std::optional<std::vector<std::string>>& out) {
  // The optional keeps a missing list apart from an empty one, which ListOrNull later writes as
  // null and [].
  return {key, [&out](auto& v, auto& at) {
            return jd::Optional(v, at, out, [](auto& list, auto& in, std::vector<std::string>& items) {
              return jd::List(list, in, items, jd::StringItem);
            });
          }};
}

Status DecodeError(const OrderedJson& value, const Location& at, StatusError& v) {
  return jd::Object(value, at, {Text("code", v.Code), Text("message", v.Message)});
}

Status DecodePeer(const OrderedJson& value, const Location& at, PeerStatus& v) {
  return jd::Object(value, at,
                    {Integer("siteId", v.SiteID), Text("name", v.SiteName), Flag("connected", v.Connected),
                     Duration("rtt", v.RTT), Time("lastSeen", v.LastSeen), Text("endpoint", v.Endpoint),
                     Flag("isRelay", v.IsRelay), Flag("isLocal", v.IsLocal), Text("peerAddress", v.PeerIP)});
}

Status DecodeExitNode(const OrderedJson& value, const Location& at, ExitNodeStatus& v) {
  return jd::Object(value, at,
                    {Flag("connected", v.Connected), Duration("rtt", v.RTT), Time("lastSeen", v.LastSeen),
                     Text("endpoint", v.Endpoint)});
}

// The engine keys its peers by site id.
Status DecodePeers(const OrderedJson& value, const Location& at, std::map<int64_t, PeerStatus>& out) {
  // Object keys are text, so the peers are first decoded under their text and then moved to
  // numeric ids. A malformed peer is therefore reported before a malformed key.
  std::map<std::string, PeerStatus> by_text;
  if (auto st = jd::Map(value, at, by_text, DecodePeer); !st) return st;
  for (auto& [key, peer] : by_text) {
    size_t used = 0;
    int64_t id = 0;
    // stoll throws when the key has no leading number or the number does not fit. Setting used to
    // 0 sends both cases to the mismatch below.
    try {
      id = std::stoll(key, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // The whole key must be consumed: "3x" stops at used = 1 with size 2 and is refused. The empty
    // key needs its own test, because there used and size are both 0.
    if (used != key.size() || key.empty()) {
      return Fail(jd::Mismatch(at.Key(key), "a site id as the key", "another text"));
    }
    // The id comes from the key and is not compared with the peer's siteId. Keys with the same
    // number, such as "03" and "3", share one entry, and the later one in text order stays.
    // Entries already in out under other ids are kept.
    out[id] = std::move(peer);
  }
  return {};
}

Status DecodeItem(const OrderedJson& value, const Location& at, DiagnosticItem& v) {
  return jd::Object(value, at,
                    {Text("key", v.Key), Text("name", v.Name), Text("status", v.Status),
                     Integer("latencyMs", v.LatencyMs), Text("message", v.Message)});
}

template <class T>
OrderedJson ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *list) out.push_back(item);
  return out;
}

std::string TimeText(timefmt::TimePoint t) { return timefmt::FormatRFC3339Nano(t); }
std::string TimeText(const timefmt::DateTime& t) { return timefmt::FormatRFC3339Nano(t); }

}  // namespace

Status Decode(const OrderedJson& value, const Location& at, StatusResponse& v) {
  return jd::Object(
      value, at,
      {Flag("connected", v.Connected), Flag("registered", v.Registered), Flag("terminated", v.Terminated),
       Text("version", v.Version), Text("agent", v.Agent),
       {"peers", [&](auto& x, auto& in) { return DecodePeers(x, in, v.PeerStatuses); }},
       {"networkSettings",
        [&](auto& x, auto& in) -> Status {
          // Null is handled by hand here, since no jd helper does it for this member, and keeps
          // the settings already in the record.
          if (x.is_null()) return {};
          if (!x.is_object()) return Fail(jd::TypeError(x, in, "an object"));
          // nlohmann::json sorts object members by key, so the order of the reply is dropped at
          // this point.
          v.NetworkSettings = nlohmann::json(x);
          return {};
        }},
       {"error", [&](auto& x, auto& in) { return jd::Optional(x, in, v.Error, DecodeError); }},
       {"exitNode", [&](auto& x, auto& in) { return jd::Optional(x, in, v.ExitNode, DecodeExitNode); }}});
}

Status Decode(const OrderedJson& value, const Location& at, DiagnosticReport& v) {
  return jd::Object(value, at,
                    {Time("timestamp", v.Timestamp), Text("overallStatus", v.OverallStatus),
                     Text("summary", v.Summary),
                     {"items", [&](auto& x, auto& in) {
                        return jd::Optional(x, in, v.Items, [](auto& list, auto& loc, std::vector<DiagnosticItem>& items) {
                          return jd::List(list, loc, items, DecodeItem);
                        });
                      }}});
}

Status Decode(const OrderedJson& value, const Location& at, RoutingRulesReport& v) {
  return jd::Object(
      value, at,
      {Text("mode", v.Mode), Texts("matchDomains", v.MatchDomains), Texts("includedRoutes", v.IncludedRoutes),
       Texts("excludedRoutes", v.ExcludedRoutes), Text("dnsProxyIP", v.DNSProxyIP),
       Text("primaryTunnelIP", v.PrimaryTunnelIP), Texts("dnsServers", v.DNSServers), Flag("bypassLAN", v.BypassLAN)});
}

Status Decode(const OrderedJson& value, const Location& at, JITConnectionResponse& v) {
  return jd::Object(value, at, {Text("status", v.Status)});
}

Status Decode(const OrderedJson& value, const Location& at, ExitResponse& v) {
  return jd::Object(value, at, {Text("status", v.Status)});
}

// The endpoint and the peer address are left out when empty, while false flags, a zero rtt and a
// zero time are still written. The rtt is a plain count of nanoseconds, so 1.5 ms becomes 1500000.
OrderedJson ToJson(const PeerStatus& v) {
  OrderedJson j;
  j["siteId"] = v.SiteID;
  j["name"] = v.SiteName;
  j["connected"] = v.Connected;
  j["rtt"] = v.RTT.count();
  j["lastSeen"] = TimeText(v.LastSeen);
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
  j["lastSeen"] = TimeText(v.LastSeen);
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
    // The map in the record runs in numeric order, 2 before 10, but as text "10" comes before "2".
    // The pointers refer into v, which outlives this block.
    for (const auto& [id, peer] : v.PeerStatuses) by_text[std::to_string(id)] = &peer;
    OrderedJson peers = OrderedJson::object();
    for (const auto& [key, peer] : by_text) peers[key] = ToJson(*peer);
    j["peers"] = std::move(peers);
  }
  // Goes through text to get from the sorted JSON type to the ordered one, which then keeps the
  // ascending order. An empty object is left out.
  if (!v.NetworkSettings.empty()) j["networkSettings"] = OrderedJson::parse(v.NetworkSettings.dump());
  // Braced pairs that begin with a string make nlohmann build an object rather than an array of
  // arrays.
  if (v.Error) j["error"] = OrderedJson{{"code", v.Error->Code}, {"message", v.Error->Message}};
  if (v.ExitNode) j["exitNode"] = ToJson(*v.ExitNode);
  return j;
}

OrderedJson ToJson(const DiagnosticReport& v) {
  OrderedJson j;
  j["timestamp"] = TimeText(v.Timestamp);
  j["overallStatus"] = v.OverallStatus;
  j["summary"] = v.Summary;
  // A report without a list gives null, and one with an empty list gives [].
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

// Unlike the status, this report has no omitted members: empty texts are written as "" and unset
// lists as null.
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
  // Begins as an object because a default OrderedJson is null: with both texts empty the request
  // must still be {}.
  OrderedJson j = OrderedJson::object();
  if (!v.Site.empty()) j["site"] = v.Site;
  if (!v.Resource.empty()) j["resource"] = v.Resource;
  return j;
}

}  // namespace korvel::cli::tunnel
