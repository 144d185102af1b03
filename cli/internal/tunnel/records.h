// The command side's copies of the engine's local API records: only what the
// commands read. Decoding ignores every other member; encoding writes the
// members in this order with the engine's omission rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/timefmt/timefmt.h"

namespace korvel::cli::tunnel {

using OrderedJson = json::OrderedJson;

struct StatusError {
  std::string Code;
  std::string Message;
};

// The client error the engine records when the server refused its login.
inline constexpr std::string_view kAuthExpiredCode = "AUTH_EXPIRED";

struct PeerStatus {
  int64_t SiteID = 0;
  std::string SiteName;
  bool Connected = false;
  std::chrono::nanoseconds RTT{0};
  timefmt::DateTime LastSeen;  // in the engine's zone, as it wrote it
  std::string Endpoint;
  bool IsRelay = false;
  bool IsLocal = false;
  std::string PeerIP;
};

struct ExitNodeStatus {
  bool Connected = false;
  std::chrono::nanoseconds RTT{0};
  timefmt::DateTime LastSeen;  // in the engine's zone, as it wrote it
  std::string Endpoint;
};

struct StatusResponse {
  bool Connected = false;
  bool Registered = false;
  bool Terminated = false;
  std::string Version;
  std::string Agent;
  std::map<int64_t, PeerStatus> PeerStatuses;
  // Not interpreted; written back with its members in ascending key order.
  nlohmann::json NetworkSettings = nlohmann::json::object();
  std::optional<StatusError> Error;
  std::optional<ExitNodeStatus> ExitNode;
};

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
  std::optional<std::vector<DiagnosticItem>> Items;  // absent is written as null
};

struct RoutingRulesReport {
  std::string Mode;
  std::optional<std::vector<std::string>> MatchDomains;
  std::optional<std::vector<std::string>> IncludedRoutes;
  std::optional<std::vector<std::string>> ExcludedRoutes;
  std::string DNSProxyIP;
  std::string PrimaryTunnelIP;
  std::optional<std::vector<std::string>> DNSServers;
  bool BypassLAN = false;
};

struct JITConnectionRequest {
  std::string Site;
  std::string Resource;
};

struct JITConnectionResponse {
  std::string Status;
};

struct ExitResponse {
  std::string Status;
};

// Decoding a reply: a member of the wrong type is an error naming its key
// path in the reply ("peers.3.rtt: expected an integer, found a string").
Status Decode(const OrderedJson& value, const jsondecode::Location& at, StatusResponse& v);
Status Decode(const OrderedJson& value, const jsondecode::Location& at, DiagnosticReport& v);
Status Decode(const OrderedJson& value, const jsondecode::Location& at, RoutingRulesReport& v);
Status Decode(const OrderedJson& value, const jsondecode::Location& at, JITConnectionResponse& v);
Status Decode(const OrderedJson& value, const jsondecode::Location& at, ExitResponse& v);

OrderedJson ToJson(const StatusResponse& v);
OrderedJson ToJson(const PeerStatus& v);
OrderedJson ToJson(const ExitNodeStatus& v);
OrderedJson ToJson(const DiagnosticReport& v);
OrderedJson ToJson(const RoutingRulesReport& v);
OrderedJson ToJson(const JITConnectionRequest& v);

}  // namespace korvel::cli::tunnel
