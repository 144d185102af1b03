// Who may use which route. The local API runs as root and drives the whole
// tunnel, so every request is checked before its route runs:
// - on the unix socket, by the peer's uid (SO_PEERCRED): root and the uid that
//   started the engine may use every route, any other user only GET "/health";
// - on the loopback TCP listener, by the bearer token written at start for
//   every route but "/health"; without a token nothing else passes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "engine/api/http_types.h"

namespace korvel::engine::api {

struct AccessPolicy {
  uid_t owner_uid = 0;
  std::string token;  // required on TCP
};

// Root or the owner on the unix socket, known from the moment of accept.
bool IsTrustedPeer(const AccessPolicy& policy, const PeerIdentity& peer);

// nullopt when the request may go on, else the refusal to send:
// 403 "forbidden" or 401 "unauthorized".
std::optional<HttpResponse> CheckAccess(const AccessPolicy& policy, const HttpRequest& request);

}  // namespace korvel::engine::api
