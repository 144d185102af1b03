/*
 * Encodes diagnostic and routing-rule reports as JSON. Keys appear in the order they are assigned,
 * so moving a line changes the output. No member is dropped when empty: text becomes "", plain
 * lists become [], and only the two optional lists can become null. A report encodes its items one
 * by one with the item overload.
 */
#include "engine/api/reports.h"

#include "lib/json/json.h"

namespace korvel::engine::api {
namespace {

// Absent gives null, while a list that is present but empty gives [].
json::OrderedJson ListOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return *list;
}

}  // namespace

json::OrderedJson ToJSON(const DiagnosticItem& item) {
  json::OrderedJson out = json::OrderedJson::object();
  out["key"] = item.Key;
  out["name"] = item.Name;
  out["status"] = item.Status;
  out["latencyMs"] = item.LatencyMs;
  out["message"] = item.Message;
  return out;
}

json::OrderedJson ToJSON(const DiagnosticReport& report) {
  json::OrderedJson out = json::OrderedJson::object();
  out["timestamp"] = timefmt::FormatRFC3339Nano(report.Timestamp);
  out["overallStatus"] = report.OverallStatus;
  out["summary"] = report.Summary;
  // Created as an array so that a report without items still writes [].
  json::OrderedJson items = json::OrderedJson::array();
  for (const DiagnosticItem& item : report.Items) items.push_back(ToJSON(item));
  out["items"] = std::move(items);
  return out;
}

json::OrderedJson ToJSON(const RoutingRulesReport& report) {
  json::OrderedJson out = json::OrderedJson::object();
  out["mode"] = report.Mode;
  out["matchDomains"] = ListOrNull(report.MatchDomains);
  // These two route lists are plain vectors, so unlike the optional lists they are never null.
  out["includedRoutes"] = report.IncludedRoutes;
  out["excludedRoutes"] = report.ExcludedRoutes;
  out["dnsProxyIP"] = report.DNSProxyIP;
  out["primaryTunnelIP"] = report.PrimaryTunnelIP;
  out["dnsServers"] = ListOrNull(report.DNSServers);
  out["bypassLAN"] = report.BypassLAN;
  return out;
}

}  // namespace korvel::engine::api
