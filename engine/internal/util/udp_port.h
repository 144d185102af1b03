// Picking a free UDP port for the engine's shared socket.
#pragma once

#include <cstdint>

#include "lib/errors/errors.h"

namespace korvel::engine::internal::util {

// A port from `lowest` up to `end` (excluded) that was free on 127.0.0.1 a
// moment ago. Candidates are tried once each, in a uniformly shuffled order.
Result<uint16_t> FindAvailableUDPPort(uint16_t lowest, uint16_t end);

}  // namespace korvel::engine::internal::util
