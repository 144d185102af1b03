// The records of the status reply (GET "/status", "/probe") and the
// acknowledgement, with their JSON forms: members in the listed order,
// "omitted when empty" members left out when false/0/""/absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lib/json/json_fwd.h"

#include "engine/api/network_settings.h"
#include "lib/timefmt/timefmt.h"

namespace korvel::engine::api {

struct ClientError {
  std::string Code;
  std::string Message;
  bool Terminal = false;  // omitted when false

  bool operator==(const ClientError&) const = default;
};

struct PeerStatus {
  int64_t SiteID = 0;
  std::string Name;
  bool Connected = false;
  std::chrono::nanoseconds RTT{0};
  timefmt::TimePoint LastSeen = timefmt::ZeroTime();  // written as year 1 until set
  std::string Endpoint;                               // omitted when empty
  bool IsRelay = false;
  bool IsLocal = false;
  std::string PeerIP;  // "peerAddress", omitted when empty; nothing sets it
  bool HolepunchConnected = false;

  bool operator==(const PeerStatus&) const = default;
};

struct ExitNodeStatus {
  bool Connected = false;
  std::chrono::nanoseconds RTT{0};
  timefmt::TimePoint LastSeen = timefmt::ZeroTime();
  std::string Endpoint;  // omitted when empty

  bool operator==(const ExitNodeStatus&) const = default;
};

struct StatusResponse {
  bool Connected = false;
  bool Registered = false;
  bool Terminated = false;
  std::optional<ClientError> Error;  // "error", omitted when absent
  std::string Version;               // omitted when empty
  std::string Agent;                 // omitted when empty
  std::map<int64_t, PeerStatus> PeerStatuses;  // "peers", omitted when empty
  NetworkSettings Settings;                    // "networkSettings", always
  std::optional<ExitNodeStatus> ExitNode;      // "exitNode", omitted when absent
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
};

json::OrderedJson ToJSON(const ClientError& error);
json::OrderedJson ToJSON(const PeerStatus& peer);
json::OrderedJson ToJSON(const ExitNodeStatus& exit_node);
// Site ids are written as text keys in ascending order of that text ("10" before "9").
json::OrderedJson ToJSON(const StatusResponse& status);

// {"status": text}: the reply of every route that only acknowledges.
json::OrderedJson Acknowledgement(const std::string& text);

// One JSON value in the form the local API writes it: compact, escaped as Go's
// encoder does (invalid UTF-8 replaced, <, > and & escaped).
std::string Dump(const json::OrderedJson& value);

}  // namespace korvel::engine::api
