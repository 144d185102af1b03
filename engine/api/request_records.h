// The request bodies of the local API and how they are read: unknown keys are
// ignored, keys match without regard to letter case, a later key wins over an
// earlier one, and an absent key or null leaves the member empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace korvel::engine::api {

// POST "/connect".
struct ConnectionRequest {
  std::string ID;
  std::string Secret;
  std::string Endpoint;
  std::string UserToken;
  int MTU = 0;
  std::string DNS;
  std::string DNSProxyIP;  // accepted, not used
  std::vector<std::string> UpstreamDNS;
  std::string InterfaceName;
  bool Holepunch = false;
  bool ForceRelay = false;
  std::string PingInterval;  // a duration text such as "3s"
  std::string PingTimeout;
  std::vector<std::string> MatchDomains;
  std::optional<nlohmann::json> Fingerprint;  // an object when present
  std::optional<nlohmann::json> Postures;
};

// PUT "/metadata"; an absent or null member leaves the engine's map in place.
struct MetadataChangeRequest {
  std::optional<nlohmann::json> Fingerprint;
  std::optional<nlohmann::json> Postures;
};

// POST "/jit-connect"; exactly one member must be set.
struct JITConnectionRequest {
  std::string Site;
  std::string Resource;
};

// POST "/power-mode": "normal" or "low".
struct PowerModeRequest {
  std::string Mode;
};

// POST "/user-token".
struct UserTokenRequest {
  std::string UserToken;
};

// The errors read as the decoder's text, such as "EOF" for an empty body or
// "member \"mtu\": want an integer".
Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body);
Result<MetadataChangeRequest> DecodeMetadataChangeRequest(std::string_view body);
Result<JITConnectionRequest> DecodeJITConnectionRequest(std::string_view body);
Result<PowerModeRequest> DecodePowerModeRequest(std::string_view body);
Result<UserTokenRequest> DecodeUserTokenRequest(std::string_view body);

}  // namespace korvel::engine::api
