// The engine's view of its periodic senders: a slot may hold a sender that
// has already ended by itself after its last send.
#pragma once

#include <utility>

#include "engine/websocket/client.h"

namespace korvel::engine::client {

inline bool SenderRunning(const websocket::PeriodicSender& sender) { return sender.running && sender.running(); }

// Stops the sender in the slot, if any, and empties the slot.
inline void StopSender(websocket::PeriodicSender& slot) {
  websocket::PeriodicSender sender = std::exchange(slot, {});
  if (sender.stop) sender.stop();
}

}  // namespace korvel::engine::client
