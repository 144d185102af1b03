// What the path monitor needs of the control channel: a request sent again and
// again until the server's answer stops it. The engine hands in its websocket
// client (websocket_channel.h); tests may hand in anything else.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lib/json/json.h"

namespace korvel::engine::peers::monitor {

class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  // Sends the message at once and then every interval while the channel is
  // connected, at most maxSends sends in all. Returns the function that ends
  // the sender: it does not wait, may be called more than once and after the
  // channel is gone; an empty function when the channel refused the sender,
  // which then never sends. Any thread; never blocks on the network.
  virtual std::function<void()> SendMessageInterval(const std::string& type, nlohmann::json data,
                                                    std::chrono::nanoseconds interval, int maxSends) = 0;
};

}  // namespace korvel::engine::peers::monitor
