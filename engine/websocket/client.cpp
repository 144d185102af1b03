// Connection life cycle of the control channel: token, dial, reconnect, close.
//
// Shutdown order in the destructor: Close (done raised, close frame), then the
// connector, the ping task, the dispatcher and the periodic senders'
// scheduler (which handlers may still use) are stopped and joined, and only
// then the transport, so no io-thread event can reach a task that is gone.
#include "engine/websocket/client.h"

#include <algorithm>
#include <cstdlib>

#include "engine/internal/logger/logger.h"
#include "engine/websocket/address.h"
#include "engine/websocket/proxy.h"
#include "lib/text/duration.h"

namespace korvel::engine::websocket {

namespace logger = engine::internal::logger;
using internal::Connection;

namespace {

constexpr int kNormalClosure = 1000;

Duration PongWait(Duration ping_interval, Duration configured) {
  if (configured > Duration::zero()) return configured;
  return std::max<Duration>(std::chrono::seconds(20), 2 * ping_interval);
}

// Read at every dial and token request, so each one that skips verification logs it.
bool SkipTlsVerify() {
  const char* value = std::getenv("SKIP_TLS_VERIFY");
  return value != nullptr && std::string_view(value) == "true";
}

}  // namespace

Option WithPingDataProvider(PingDataProvider provider) {
  return [provider = std::move(provider)](ClientOptions& options) { options.ping_data_provider = provider; };
}

std::unique_ptr<Client> NewClient(std::string id, std::string secret, std::string user_token, std::string endpoint,
                                  Duration ping_interval, const std::vector<Option>& options) {
  ClientOptions applied;
  for (const auto& option : options)
    if (option) option(applied);
  return std::make_unique<Client>(
      Config{.ID = std::move(id), .Secret = std::move(secret), .Endpoint = std::move(endpoint),
             .UserToken = std::move(user_token)},
      ping_interval, std::move(applied));
}

Client::Client(Config config, Duration ping_interval, ClientOptions options)
    : endpoint_{.ID = std::move(config.ID), .Secret = std::move(config.Secret), .Endpoint = std::move(config.Endpoint)},
      options_(std::move(options)),
      ping_interval_(ping_interval),
      pong_wait_(PongWait(ping_interval, options_.pong_wait)),
      transport_(std::make_unique<internal::Transport>()),
      done_(task::Context::Background().WithCancel()) {
  token_.user_token = std::move(config.UserToken);
  state_.attempt = done_.WithCancel();
  senders_ = std::make_unique<SenderScheduler>(
      SenderScheduler::Channel{
          .disconnected = [this] { return disconnected_.load(); },
          .can_send = [this] { return CurrentConnection() != nullptr; },
          .send =
              [this](const std::string& type, const nlohmann::json& data) {
                if (auto sent = SendMessage(type, data); !sent)
                  logger::Error("websocket: Failed to send message: {}", sent.error());
              },
      },
      options_.disconnected_poll, options_.max_periodic_senders,
      options_.max_periodic_senders - options_.max_periodic_senders / 4);
  dispatcher_ = std::jthread([this] { DispatcherLoop(); });
  dispatcher_id_ = dispatcher_.get_id();
  connector_ = std::jthread([this] { ConnectorLoop(); });
}

Client::~Client() {
  (void)Close();
  {
    std::lock_guard lock(state_.mu);
    state_.stopping = true;
  }
  state_.cv.notify_all();
  connector_.join();
  StopPingMonitor();
  {
    decltype(ping_.threads) threads;
    {
      std::lock_guard lock(ping_.mu);
      threads.swap(ping_.threads);
    }
  }  // joins, outside the lock
  {
    std::lock_guard lock(inbox_.mu);
    inbox_.stopping = true;
    inbox_.items.clear();
    inbox_.overflowed.reset();
  }
  inbox_.cv.notify_all();
  dispatcher_.join();
  // After the dispatcher: a handler may still start a sender. A write under
  // way ends with the closed connection.
  senders_.reset();
  {
    std::lock_guard lock(state_.mu);
    state_.conn.reset();
  }
  transport_.reset();
}

void Client::OnConnect(std::function<Status()> callback) {
  std::lock_guard lock(callbacks_.mu);
  callbacks_.on_connect = std::move(callback);
}

void Client::OnTokenUpdate(std::function<void(const std::string&, const std::vector<ExitNode>&)> callback) {
  std::lock_guard lock(callbacks_.mu);
  callbacks_.on_token_update = std::move(callback);
}

void Client::OnAuthError(std::function<void(int, const std::string&)> callback) {
  std::lock_guard lock(callbacks_.mu);
  callbacks_.on_auth_error = std::move(callback);
}

void Client::SetUserToken(std::string user_token) {
  std::unique_lock lock(token_.mu);
  token_.user_token = std::move(user_token);
  token_.force_new_token = true;
  ++token_.user_token_generation;
}

Status Client::Connect() {
  std::lock_guard lock(state_.mu);
  disconnected_.store(false);
  if (closed_.load()) return {};
  if (state_.conn) return {};
  RequestConnectLocked();
  return {};
}

void Client::RequestConnectLocked() {
  // A running attempt keeps going; the connector looks at the wish again when
  // it ends, so a connection lost while onConnect still runs is dialled again.
  if (state_.attempt.Done()) state_.attempt = done_.WithCancel();
  state_.connect_wanted = true;
  state_.cv.notify_all();
}

Status Client::Close() {
  if (closed_.exchange(true)) return {};
  done_.Cancel();
  {
    std::lock_guard lock(inbox_.mu);
    inbox_.items.clear();
    inbox_.frame_bytes = 0;
  }
  auto conn = CurrentConnection();
  if (!conn) return {};
  return CloseConnection(conn);
}

Status Client::CloseConnection(const std::shared_ptr<Connection>& conn) {
  std::unique_lock write(write_mu_, std::defer_lock);
  if (!write.try_lock_for(options_.close_wait)) {
    // A write stuck on a dead peer must not hold up Close or Disconnect:
    // dropping the socket ends that write as well.
    conn->Drop();
    return {};
  }
  return conn->Close(kNormalClosure, options_.close_wait);
}

Status Client::Disconnect() {
  disconnected_.store(true);
  StopPingMonitor();
  {
    std::lock_guard lock(state_.mu);
    state_.attempt.Cancel();
  }
  {
    std::unique_lock lock(inbox_.mu);
    // Frames not yet handled are dropped; the ends of reads stay, so their
    // lines are written.
    DropQueuedFramesLocked();
    // A handler that calls Disconnect must not wait for itself.
    if (std::this_thread::get_id() != dispatcher_id_) inbox_.idle_cv.wait(lock, [this] { return !inbox_.busy; });
  }
  auto conn = CurrentConnection();
  if (!conn) return {};
  Status result = CloseConnection(conn);
  std::lock_guard lock(state_.mu);
  if (state_.conn == conn) state_.conn.reset();
  return result;
}

std::shared_ptr<Connection> Client::CurrentConnection() const {
  std::lock_guard lock(state_.mu);
  return state_.conn;
}

// --- connecting --------------------------------------------------------------

void Client::ConnectorLoop() {
  std::unique_lock lock(state_.mu);
  for (;;) {
    state_.cv.wait(lock, [this] { return state_.stopping || state_.connect_wanted; });
    if (state_.stopping) return;
    state_.connect_wanted = false;
    if (state_.conn) continue;  // asked for while an attempt ran that has since connected
    auto attempt = state_.attempt;
    lock.unlock();
    ConnectWithRetry(attempt);
    lock.lock();
  }
}

void Client::ConnectWithRetry(const task::Context& attempt) {
  for (;;) {
    if (attempt.Done() || disconnected_.load()) return;
    auto result = EstablishConnection(attempt);
    if (result) return;
    if (attempt.Done()) return;  // Disconnect or Close ended the attempt; nothing to report
    const auto& failure = result.error();
    if (failure.auth) {
      logger::Error("Authentication failed: {}. Terminating tunnel and retrying...", failure.error);
      std::function<void(int, const std::string&)> on_auth_error;
      {
        std::lock_guard lock(callbacks_.mu);
        on_auth_error = callbacks_.on_auth_error;
      }
      if (on_auth_error) on_auth_error(failure.auth->StatusCode, failure.auth->Message);
    } else {
      logger::Error("websocket: Failed to connect: {}. Retrying in {}...", failure.error,
                    text::FormatDuration(options_.reconnect_interval));
    }
    if (!task::SleepFor(attempt, options_.reconnect_interval)) return;
  }
}

std::expected<void, Client::AttemptFailure> Client::EstablishConnection(const task::Context& attempt) {
  auto fail = [](Error error, std::optional<AuthError> auth = std::nullopt) {
    return std::unexpected(AttemptFailure{std::move(error), std::move(auth)});
  };
  const bool skip_verify = SkipTlsVerify();
  const internal::TlsSettings tls{.skip_verify = skip_verify, .ca_file = options_.ca_file};

  // The token lock is not held across the request or the callback: a slow
  // server must not block SetUserToken, and the callback may call it.
  std::string token;
  std::string user_token;
  bool need_token = false;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(token_.mu);
    token = token_.token;
    user_token = token_.user_token;
    need_token = token.empty() || token_.force_new_token;
    generation = token_.user_token_generation;
  }
  if (need_token) {
    internal::TokenRequest request{.base_url = endpoint_.Endpoint,
                                   .id = endpoint_.ID,
                                   .secret = endpoint_.Secret,
                                   .user_token = user_token,
                                   .tls = tls,
                                   .connect_timeout = options_.token_connect_timeout,
                                   .timeout = options_.token_timeout};
    auto grant = internal::GetToken(attempt, request);
    if (!grant) return fail(Wrap(grant.error().error, "failed to get token"), grant.error().auth);
    {
      std::unique_lock lock(token_.mu);
      token_.token = grant->token;
      token_.exit_nodes = grant->exit_nodes;
      // A user token set during the request still asks for a fresh control token next time.
      if (token_.user_token_generation == generation) token_.force_new_token = false;
    }
    token = grant->token;
    std::function<void(const std::string&, const std::vector<ExitNode>&)> on_token_update;
    {
      std::lock_guard lock(callbacks_.mu);
      on_token_update = callbacks_.on_token_update;
    }
    if (on_token_update) on_token_update(grant->token, grant->exit_nodes);
  }

  auto target = internal::WebSocketTarget(endpoint_.Endpoint, token, client_type_, user_token);
  if (!target) return fail(target.error());
  if (target->tls && skip_verify) {
    logger::Debug("websocket: WebSocket TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable");
    logger::Warn("websocket: Connecting without verifying the server's TLS certificate (SKIP_TLS_VERIFY)");
  }
  auto proxy = internal::ProxyFor(target->tls, target->host, target->port, internal::ProcessEnvironment());
  if (!proxy) return fail(Wrap(proxy.error(), "failed to connect to WebSocket"));
  internal::DialOptions dial{.timeout = options_.dial_timeout,
                             .pong_wait = pong_wait_,
                             .max_message_size = options_.max_message_size,
                             .tls = tls,
                             .proxy = *proxy};
  auto dialed = transport_->Dial(attempt, *target, dial);
  if (!dialed) {
    if (dialed.error().http_status == 401) {
      logger::Error("websocket: WebSocket connection rejected with 401 Unauthorized");
      {
        std::unique_lock lock(token_.mu);
        token_.force_new_token = true;
      }
      AuthError auth{401, "WebSocket connection unauthorized"};
      return fail(auth.ToError(), auth);
    }
    return fail(Wrap(dialed.error().error, "failed to connect to WebSocket"));
  }
  auto conn = *std::move(dialed);
  {
    std::lock_guard lock(state_.mu);
    // A dial that completes after Disconnect or Close is not kept.
    if (attempt.Done() || disconnected_.load() || closed_.load()) {
      (void)conn->Close(kNormalClosure, options_.close_wait);
      return fail(Error("connection attempt ended", ErrorCode::kCancelled));
    }
    state_.conn = conn;
  }
  std::weak_ptr<Connection> weak = conn;
  conn->StartReading(internal::ConnectionEvents{
      .on_frame =
          [this, weak](internal::Frame frame) {
            if (auto c = weak.lock()) Enqueue(Inbound{.conn = c, .frame = std::move(frame)});
          },
      .on_end =
          [this, weak](internal::ReadEnd end) {
            if (auto c = weak.lock()) Enqueue(Inbound{.conn = c, .end = std::move(end)});
          },
      .deadline_held = [this] { return inbox_busy_.load(); },
  });

  std::function<Status()> on_connect;
  {
    std::lock_guard lock(callbacks_.mu);
    on_connect = callbacks_.on_connect;
  }
  if (on_connect) {
    if (auto status = on_connect(); !status) logger::Error("websocket: OnConnect callback failed: {}", status.error());
  }
  return {};
}

void Client::Reconnect(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(state_.mu);
    if (state_.conn != conn) return;  // another path handled this connection
    state_.conn.reset();
  }
  conn->Drop();
  if (disconnected_.load()) {
    logger::Debug("websocket: websocket: Not reconnecting: client was explicitly disconnected");
    return;
  }
  if (closed_.load()) return;
  std::lock_guard lock(state_.mu);
  RequestConnectLocked();
}

}  // namespace korvel::engine::websocket
