// "client/error" and "client/terminate": the control server reports a
// problem of this client, or ends its use of the service.
#include <nlohmann/json.hpp>

#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

namespace {

constexpr std::string_view kInactivityCode = "TERMINATED_INACTIVITY";

struct ClientErrorData {
  std::string Code;
  std::string Message;
  bool Terminal = false;
};

// The members must have their types when present; absent ones stay empty.
Result<ClientErrorData> DecodeClientError(const nlohmann::json& data) {
  if (!data.is_object()) return Failf("json: cannot unmarshal {} into ClientErrorData", data.type_name());
  ClientErrorData out;
  auto read = [&](const char* key, auto& member) -> Status {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return {};
    try {
      it->get_to(member);
    } catch (const nlohmann::json::exception&) {
      return Failf("json: cannot unmarshal {} into field {}", it->type_name(), key);
    }
    return {};
  };
  if (Status st = read("code", out.Code); !st) return Fail(st.error());
  if (Status st = read("message", out.Message); !st) return Fail(st.error());
  if (Status st = read("terminal", out.Terminal); !st) return Fail(st.error());
  return out;
}

std::string DataText(const nlohmann::json& data) {
  return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void Client::HandleClientError(const websocket::WSMessage& message) {
  logger::Debug("收到客户端错误消息: {}", DataText(message.Data));
  if (!tunnel_running_.load()) {
    logger::Debug("隧道已停止，忽略错误消息");
    return;
  }
  auto data = DecodeClientError(message.Data);
  if (!data) {
    logger::Error("反序列化客户端错误数据失败: {}", data.error());
    return;
  }
  logger::Error("客户端错误 (code: {}): {}", data->Code, data->Message);
  api_->SetClientError(data->Code, data->Message, data->Terminal);
  if (config_.OnClientError) {
    Go([callback = config_.OnClientError, code = data->Code, text = data->Message] { callback(code, text); });
  }
}

void Client::HandleTerminate(const websocket::WSMessage& message) {
  logger::Info("Received terminate message");
  if (!tunnel_running_.load()) {
    logger::Debug("Tunnel stopped, ignoring terminate message");
    return;
  }
  if (auto data = DecodeClientError(message.Data); !data) {
    logger::Error("Error unmarshaling terminate error data: {}", data.error());
  } else {
    logger::Info("Terminate reason (code: {}): {}", data->Code, data->Message);
    if (data->Code == kInactivityCode) {
      logger::Info("Ignoring...");
      return;
    }
    api_->SetClientError(data->Code, data->Message, true);
  }
  api_->SetTerminated(true);
  Go([this] {
    (void)StopTunnel();
    TriggerTerminatedOnce();
  });
}

void Client::RegisterHandlers(websocket::Client& channel) {
  // In the order of the message table; the handlers of the peers, full
  // synchronisation, hole-punch sites, chain cancels and the exit node join at
  // their places. The bring-up acts only for the run it was registered for.
  channel.RegisterHandler("client/wg/connect", [this, epoch = epoch_.load()](const websocket::WSMessage& m) {
    HandleConnect(m, epoch);
  });
  channel.RegisterHandler("client/error", [this](const websocket::WSMessage& m) { HandleClientError(m); });
  channel.RegisterHandler("client/terminate", [this](const websocket::WSMessage& m) { HandleTerminate(m); });
}

}  // namespace korvel::engine::client
