/*
 * Converts an exit node record to JSON and back under the same four member names, so a name
 * changed in one function must change in the other.
 */
#include "engine/internal/holepunch/exit_node.h"

#include "lib/jsondecode/jsondecode.h"

namespace korvel::engine::internal::holepunch {

json::OrderedJson ExitNodeToJson(const ExitNode& node) {
  json::OrderedJson out = json::OrderedJson::object();
  out["endpoint"] = node.Endpoint;
  out["relayPort"] = node.RelayPort;
  out["publicKey"] = node.PublicKey;
  json::PutOmitEmpty(out, "siteIds", node.SiteIds);
  return out;
}

Result<ExitNode> DecodeExitNode(const json::OrderedJson& value) {
  ExitNode node;
  // Decodes one element of "siteIds"; List calls it for the elements and passes on the location
  // for error messages.
  auto siteId = [](const json::OrderedJson& v, const jsondecode::Location& at, int& out) -> Status {
    int64_t id = 0;
    if (auto st = jsondecode::Int64(v, at, id); !st) return st;
    out = static_cast<int>(id);
    return {};
  };
  Status decoded = jsondecode::Object(
      value, {},
      {
          {"endpoint", [&](auto& v, auto& at) { return jsondecode::String(v, at, node.Endpoint); }},
          {"relayPort", [&](auto& v, auto& at) { return jsondecode::Uint16(v, at, node.RelayPort); }},
          {"publicKey", [&](auto& v, auto& at) { return jsondecode::String(v, at, node.PublicKey); }},
          {"siteIds", [&](auto& v, auto& at) { return jsondecode::List(v, at, node.SiteIds, siteId); }},
      });
  // The members are written straight into node, so a failed decode drops the partly filled record
  // and returns the error alone.
  if (!decoded) return Fail(decoded.error());
  return node;
}

}  // namespace korvel::engine::internal::holepunch
