#include "engine/api/reports.h"

#include "lib/json/json.h"

namespace korvel::engine::api {
namespace {

nlohmann::ordered_json ListOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return *list;
}

}  // namespace

nlohmann::ordered_json ToJSON(const DiagnosticItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = item.Key;
  out["name"] = item.Name;
  out["status"] = item.Status;
  out["latencyMs"] = item.LatencyMs;
  out["message"] = item.Message;
  return out;
}

nlohmann::ordered_json ToJSON(const DiagnosticReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = timefmt::FormatRFC3339Nano(report.Timestamp);
  out["overallStatus"] = report.OverallStatus;
  out["summary"] = report.Summary;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const DiagnosticItem& item : report.Items) items.push_back(ToJSON(item));
  out["items"] = std::move(items);
  return out;
}

nlohmann::ordered_json ToJSON(const RoutingRulesReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = report.Mode;
  out["matchDomains"] = ListOrNull(report.MatchDomains);
  out["includedRoutes"] = report.IncludedRoutes;
  out["excludedRoutes"] = report.ExcludedRoutes;
  out["dnsProxyIP"] = report.DNSProxyIP;
  out["primaryTunnelIP"] = report.PrimaryTunnelIP;
  out["dnsServers"] = ListOrNull(report.DNSServers);
  out["bypassLAN"] = report.BypassLAN;
  return out;
}

}  // namespace korvel::engine::api
