/*
 * Adapts a websocket::Client to the ControlChannel interface: the factory rejects a null client,
 * so the adapter can use its shared pointer unchecked, and each send is forwarded to that client.
 */
#include "engine/peers/monitor/websocket_channel.h"

namespace korvel::engine::peers::monitor {
namespace {

class WebsocketChannel final : public ControlChannel {
 public:
  explicit WebsocketChannel(std::shared_ptr<websocket::Client> client) : client_(std::move(client)) {}

  std::function<void()> SendMessageInterval(const std::string& type, nlohmann::json data,
                                            std::chrono::nanoseconds interval, int maxSends) override {
    // Only the result's stop function is handed back. The cast truncates toward zero, dropping
    // whatever is finer than websocket::Duration's tick.
    return client_
        ->SendMessageInterval(type, std::move(data), std::chrono::duration_cast<websocket::Duration>(interval), maxSends)
        .stop;
  }

 private:
  const std::shared_ptr<websocket::Client> client_;
};

}  // namespace

std::shared_ptr<ControlChannel> WebsocketControlChannel(std::shared_ptr<websocket::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<WebsocketChannel>(std::move(client));
}

}  // namespace korvel::engine::peers::monitor
