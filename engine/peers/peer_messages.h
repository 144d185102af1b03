// The data of the control messages that change a site's peer, as the
// engine's handlers decode them (Go's rules, lib/jsondecode).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/peers/site_config.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"

namespace korvel::engine::peers {

// "client/wg/peer/remove".
struct PeerRemove {
  // Zero until the decoder writes it, as in the other structs.
  int64_t site_id = 0;
};

// "client/wg/peer/data/add".
struct PeerAdd {
  int64_t site_id = 0;
  std::vector<std::string> remote_subnets;
  std::vector<Alias> aliases;
};

// "client/wg/peer/data/remove".
struct RemovePeerData {
  // Same shape as PeerAdd but a type of its own, so the two messages cannot be mixed up in a
  // handler.
  int64_t site_id = 0;
  std::vector<std::string> remote_subnets;
  std::vector<Alias> aliases;
};

// "client/wg/peer/data/update".
struct UpdatePeerData {
  int64_t site_id = 0;
  // Carries the lists to take away beside those to put in their place, so one message describes
  // the whole change.
  std::vector<std::string> old_remote_subnets;
  std::vector<std::string> new_remote_subnets;
  std::vector<Alias> old_aliases;
  std::vector<Alias> new_aliases;
};

// "client/wg/peer/relay".
struct RelayPeerData {
  int64_t site_id = 0;
  std::string relay_endpoint;
  // Kept apart from the relay host, unlike UnRelayPeerData, whose endpoint is a single string.
  uint16_t relay_port = 0;
};

// "client/wg/peer/unrelay".
struct UnRelayPeerData {
  int64_t site_id = 0;
  std::string endpoint;
};

// "client/wg/peer/local" and "client/wg/peer/unlocal".
struct LocalPeerAckData {
  int64_t site_id = 0;
};

using jsondecode::Location;
using json::OrderedJson;

// The type of `out` selects the overload. Pass a new struct: nothing resets `out` first, and since
// fields are written directly into it, its contents should not be used after a failed Status.
Status Decode(const OrderedJson& value, const Location& at, PeerRemove& out);
Status Decode(const OrderedJson& value, const Location& at, PeerAdd& out);
Status Decode(const OrderedJson& value, const Location& at, RemovePeerData& out);
Status Decode(const OrderedJson& value, const Location& at, UpdatePeerData& out);
Status Decode(const OrderedJson& value, const Location& at, RelayPeerData& out);
Status Decode(const OrderedJson& value, const Location& at, UnRelayPeerData& out);
Status Decode(const OrderedJson& value, const Location& at, LocalPeerAckData& out);

}  // namespace korvel::engine::peers
