// "client/error" and "client/terminate": the control server reports a
// problem of this client, or ends its use of the service.
#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/text/quote.h"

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
  if (!data.is_object()) return Fail(jsondecode::Mismatch({}, "an object", json::KindName(data)));
  ClientErrorData out;
  auto read = [&](const char* key, auto& member, std::string_view expected) -> Status {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return {};
    try {
      it->get_to(member);
    } catch (const nlohmann::json::exception&) {
      return Fail(jsondecode::Mismatch({key}, expected, json::KindName(*it)));
    }
    return {};
  };
  if (Status st = read("code", out.Code, "a string"); !st) return Fail(st.error());
  if (Status st = read("message", out.Message, "a string"); !st) return Fail(st.error());
  if (Status st = read("terminal", out.Terminal, "true or false"); !st) return Fail(st.error());
  return out;
}

// JSON escapes C0 controls but keeps C1 and bidi controls as they are.
std::string DataText(const nlohmann::json& data) {
  return text::EscapeControls(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

void Client::HandleClientError(const websocket::WSMessage& message) {
  // The data is the server's and can be large: formatted only when the line is written.
  if (logger::GetLogger().Enabled(logger::LogLevel::kDebug)) logger::Debug("收到客户端错误消息: {}", DataText(message.Data));
  if (!tunnel_running_.load()) {
    logger::Debug("隧道已停止，忽略错误消息");
    return;
  }
  auto data = DecodeClientError(message.Data);
  if (!data) {
    logger::Error("反序列化客户端错误数据失败: {}", data.error());
    return;
  }
  // The server's texts reach a terminal through `up --attach`; the recorded
  // error keeps them as they came, and the CLI escapes what it shows.
  logger::Error("客户端错误 (code: {}): {}", text::EscapeControls(data->Code), text::EscapeControls(data->Message));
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
    logger::Info("Terminate reason (code: {}): {}", text::EscapeControls(data->Code),
                 text::EscapeControls(data->Message));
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
  // In the order of the message table. The handlers that change the host act
  // only for the run they were registered for; the exit-node probe handler
  // joins at its place when the callbacks are installed.
  const uint64_t epoch = epoch_.load();
  using Handler = void (Client::*)(const websocket::WSMessage&, uint64_t);
  auto of_run = [&](const char* type, Handler handler) {
    channel.RegisterHandler(type, [this, handler, epoch](const websocket::WSMessage& m) { (this->*handler)(m, epoch); });
  };
  auto plain = [&](const char* type, void (Client::*handler)(const websocket::WSMessage&)) {
    channel.RegisterHandler(type, [this, handler](const websocket::WSMessage& m) { (this->*handler)(m); });
  };
  of_run("client/wg/connect", &Client::HandleConnect);
  plain("client/error", &Client::HandleClientError);
  plain("client/terminate", &Client::HandleTerminate);
  of_run("client/wg/peer/add", &Client::HandleWgPeerAdd);
  of_run("client/wg/peer/remove", &Client::HandleWgPeerRemove);
  of_run("client/wg/peer/update", &Client::HandleWgPeerUpdate);
  plain("client/wg/peer/relay", &Client::HandleWgPeerRelay);
  plain("client/wg/peer/unrelay", &Client::HandleWgPeerUnrelay);
  channel.RegisterHandler("client/wg/peer/local", [this](const websocket::WSMessage& m) { HandleWgPeerLocalAck(m, true); });
  channel.RegisterHandler("client/wg/peer/unlocal",
                          [this](const websocket::WSMessage& m) { HandleWgPeerLocalAck(m, false); });
  of_run("client/wg/peer/data/add", &Client::HandleWgPeerAddData);
  of_run("client/wg/peer/data/remove", &Client::HandleWgPeerRemoveData);
  of_run("client/wg/peer/data/update", &Client::HandleWgPeerUpdateData);
  plain("client/wg/peer/holepunch/site/add", &Client::HandleWgPeerHolepunchAddSite);
  plain("client/wg/peer/chain/cancel", &Client::HandleCancelChain);
  of_run("client/sync", &Client::HandleSync);
  of_run("client/wg/exitnode/connect", &Client::HandleExitNodeConnect);
  of_run("client/wg/exitnode/disconnect", &Client::HandleExitNodeDisconnect);
  of_run("client/wg/exitnode/data/update", &Client::HandleExitNodeUpdateData);
}

}  // namespace korvel::engine::client
