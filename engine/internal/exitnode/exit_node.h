// The exit nodes that the control server offers for a latency probe, and the
// measurements the engine sends back with its registration. Not the exit
// node of hole punching, which has an endpoint, a relay port and a key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace korvel::engine::internal::exitnode {

struct ExitNode {
  int64_t ID = 0;         // "exitNodeId"
  std::string Name;       // "exitNodeName"
  std::string Endpoint;   // base address of its HTTP service: a URL, or a host with or without a port
  double Weight = 0;      // copied unchanged into the result
  bool WasPreviouslyConnected = false;

  friend bool operator==(const ExitNode&, const ExitNode&) = default;
};

struct ExitNodePingResult {
  int64_t ExitNodeID = 0;
  int64_t LatencyMs = 0;  // mean answer time, truncated; 0 when not measured or every attempt failed
  double Weight = 0;
  std::string Error;      // the last failed attempt's text when none succeeded; omitted when empty
  std::string Name;
  std::string Endpoint;   // as received, not the probed address
  bool WasPreviouslyConnected = false;

  friend bool operator==(const ExitNodePingResult&, const ExitNodePingResult&) = default;
};

// The payload of "client/ping/exit-nodes".
struct ExitNodeData {
  std::vector<ExitNode> ExitNodes;
  std::string ChainID;  // the ping request this offer answers; may be empty
};

json::OrderedJson ToJson(const ExitNode& node);
json::OrderedJson ToJson(const ExitNodePingResult& result);
json::OrderedJson ToJson(const std::vector<ExitNodePingResult>& results);

// Go's decoding rules: unknown keys are ignored, a value of the wrong kind is
// an error naming the field.
Result<ExitNodeData> DecodeExitNodeData(const json::OrderedJson& value);

}  // namespace korvel::engine::internal::exitnode
