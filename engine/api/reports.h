// The diagnostics and routing-rules reports that the engine's callbacks hand
// the local API, which encodes them unchanged. Kept here, beside the other
// wire records, so the engine object can depend on the local API and not the
// other way round.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json_fwd.h"

#include "lib/timefmt/timefmt.h"

namespace korvel::engine::api {

struct DiagnosticItem {
  std::string Key;
  std::string Name;
  std::string Status;
  int64_t LatencyMs = 0;
  std::string Message;
};

struct DiagnosticReport {
  timefmt::TimePoint Timestamp = timefmt::ZeroTime();
  std::string OverallStatus;
  std::string Summary;
  std::vector<DiagnosticItem> Items;
};

struct RoutingRulesReport {
  std::string Mode;
  std::optional<std::vector<std::string>> MatchDomains;  // null when absent
  std::vector<std::string> IncludedRoutes;
  std::vector<std::string> ExcludedRoutes;
  std::string DNSProxyIP;
  std::string PrimaryTunnelIP;
  std::optional<std::vector<std::string>> DNSServers;  // null when absent
  bool BypassLAN = false;
};

// Every member is always written.
json::OrderedJson ToJSON(const DiagnosticItem& item);
json::OrderedJson ToJSON(const DiagnosticReport& report);
json::OrderedJson ToJSON(const RoutingRulesReport& report);

}  // namespace korvel::engine::api
