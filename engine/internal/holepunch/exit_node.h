// An exit node as hole punching knows it: the member of the rotation, and the
// record in which the engine passes exit nodes on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace korvel::engine::internal::holepunch {

struct ExitNode {
  std::string Endpoint;  // host name or IP address without a port; the rotation key
  uint16_t RelayPort = 0;
  std::string PublicKey;  // X25519, standard base64 of 32 bytes
  std::vector<int> SiteIds;

  friend bool operator==(const ExitNode&, const ExitNode&) = default;
};

// {"endpoint", "relayPort", "publicKey", "siteIds"}; "siteIds" is left out when empty.
json::OrderedJson ExitNodeToJson(const ExitNode& node);
Result<ExitNode> DecodeExitNode(const json::OrderedJson& value);

}  // namespace korvel::engine::internal::holepunch
