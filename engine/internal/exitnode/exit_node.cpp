/*
 * Turns the exit node offer from JSON into structs, and nodes and ping results into JSON. Decoding
 * is driven by tables that pair a key with a lambda writing into the output struct;
 * DecodeExitNodeData passes DecodeExitNode to the list decoder for the elements. Encoding builds a
 * fresh object per struct.
 */
#include "engine/internal/exitnode/exit_node.h"

#include "lib/jsondecode/jsondecode.h"

namespace korvel::engine::internal::exitnode {

using jsondecode::Location;

namespace {

// Each lambda writes its own field only, so a field whose lambda does not run keeps the value that
// out came in with.
Status DecodeExitNode(const json::OrderedJson& value, const Location& at, ExitNode& out) {
  return jsondecode::Object(
      value, at,
      {
          {"exitNodeId", [&](auto& v, auto& loc) { return jsondecode::Int64(v, loc, out.ID); }},
          {"exitNodeName", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.Name); }},
          {"endpoint", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.Endpoint); }},
          {"weight", [&](auto& v, auto& loc) { return jsondecode::Float64(v, loc, out.Weight); }},
          {"wasPreviouslyConnected",
           [&](auto& v, auto& loc) { return jsondecode::Bool(v, loc, out.WasPreviouslyConnected); }},
      });
}

}  // namespace

json::OrderedJson ToJson(const ExitNode& node) {
  json::OrderedJson out = json::OrderedJson::object();
  out["exitNodeId"] = node.ID;
  out["exitNodeName"] = node.Name;
  out["endpoint"] = node.Endpoint;
  out["weight"] = node.Weight;
  out["wasPreviouslyConnected"] = node.WasPreviouslyConnected;
  return out;
}

json::OrderedJson ToJson(const ExitNodePingResult& result) {
  json::OrderedJson out = json::OrderedJson::object();
  out["exitNodeId"] = result.ExitNodeID;
  out["latencyMs"] = result.LatencyMs;
  out["weight"] = result.Weight;
  // The one key that can be absent; a failed ping still carries latencyMs, as 0.
  json::PutOmitEmpty(out, "error", result.Error);
  out["exitNodeName"] = result.Name;
  out["endpoint"] = result.Endpoint;
  out["wasPreviouslyConnected"] = result.WasPreviouslyConnected;
  return out;
}

json::OrderedJson ToJson(const std::vector<ExitNodePingResult>& results) {
  // Starting from an array makes an empty list come out as an empty array and not as null.
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& result : results) out.push_back(ToJson(result));
  return out;
}

Result<ExitNodeData> DecodeExitNodeData(const json::OrderedJson& value) {
  ExitNodeData out;
  Status decoded = jsondecode::Object(
      value, {},
      {
          {"exitNodes", [&](auto& v, auto& loc) { return jsondecode::List(v, loc, out.ExitNodes, DecodeExitNode); }},
          {"chainId", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.ChainID); }},
      });
  // A half-filled out is dropped here, so the caller sees either the whole offer or the error.
  if (!decoded) return Fail(decoded.error());
  return out;
}

}  // namespace korvel::engine::internal::exitnode
