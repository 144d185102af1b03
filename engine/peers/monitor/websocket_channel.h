// The engine's websocket client as the path monitor's control channel.
#pragma once

#include <memory>

#include "engine/peers/monitor/control_channel.h"
#include "engine/websocket/client.h"

namespace korvel::engine::peers::monitor {

// Null for a null client.
std::shared_ptr<ControlChannel> WebsocketControlChannel(std::shared_ptr<websocket::Client> client);

}  // namespace korvel::engine::peers::monitor
