// The engine's control-channel client: it obtains a control token, keeps one
// websocket connection to the control server open (reconnecting after every
// loss), hands received messages to the registered handlers one at a time in
// arrival order, and sends single messages, periodic messages and pings.
//
// Tasks of one client: the transport's io thread (reads, writes, answers the
// server's pings, watches the read deadline), one dispatcher thread (runs the
// handlers), one connector thread (token, dial, onConnect, retries), the ping
// thread once StartPingMonitor ran, and the periodic senders' timer and
// writer threads (sender_scheduler.h), however many senders run.
//
// Every method is thread-safe. Callbacks and handlers run without any lock of
// the client held; they must not destroy the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/websocket/message.h"
#include "engine/websocket/sender_scheduler.h"
#include "engine/websocket/token.h"
#include "engine/websocket/transport.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/task/context.h"
#include "lib/task/group.h"

namespace korvel::engine::websocket {

using Duration = std::chrono::steady_clock::duration;
using MessageHandler = std::function<void(const WSMessage&)>;
// Members merged into every ping's data ("fingerprint", "postures").
using PingDataProvider = std::function<nlohmann::json()>;

struct Config {
  std::string ID;
  std::string Secret;
  std::string Endpoint;  // base address of the server, scheme included
  std::string UserToken;
};

// Intervals and limits; the defaults are the product's values.
struct ClientOptions {
  PingDataProvider ping_data_provider;
  Duration reconnect_interval = std::chrono::seconds(3);
  Duration pong_wait = Duration::zero();  // zero: twice the ping interval, at least 20 s
  Duration write_timeout = std::chrono::seconds(10);
  Duration dial_timeout = std::chrono::seconds(45);
  std::chrono::milliseconds token_connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds token_timeout{std::chrono::seconds(30)};
  // How long a periodic sender waits between looks while the client is disconnected.
  Duration disconnected_poll = std::chrono::milliseconds(500);
  // How long Close and Disconnect wait for the server to answer the close frame.
  Duration close_wait = std::chrono::seconds(1);
  // Received messages, and gzip messages once inflated, above this are dropped.
  std::uint64_t max_message_size = 16u << 20;
  // Received messages waiting for their handler, in count and in bytes. One
  // more ends the connection like a read failure: the messages before it are
  // still handled in order, none after it, and the reconnect registers anew.
  std::size_t max_queued_messages = 1024;
  std::uint64_t max_queued_bytes = 64u << 20;
  // Further trust anchors for the server's certificate (PEM file).
  std::string ca_file;
  // Capped periodic senders held at once, a bound on memory far above what
  // any organisation needs: the server's messages start most of them. One
  // more is refused with a log line, and its caller gets a sender that has
  // already ended.
  // Of them, those the server's messages prompt (SenderKind::kPrompted) may
  // take three quarters, less than the peer requests' own bounds together:
  // their flood leaves a share to the engine's relay, LAN and just-in-time
  // requests.
  std::size_t max_periodic_senders = 65536;
};
using Option = std::function<void(ClientOptions&)>;
Option WithPingDataProvider(PingDataProvider provider);

class Client {
 public:
  Client(Config config, Duration ping_interval, ClientOptions options = {});
  // Closes, then stops and joins every task of the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect. onConnect runs after every successful dial, in the
  // connector thread; its error is only logged.
  void OnConnect(std::function<Status()> callback);
  // Runs after every successful token request, in the connector thread; it may
  // call SetUserToken.
  void OnTokenUpdate(std::function<void(const std::string& token, const std::vector<ExitNode>& exit_nodes)> callback);
  // Runs when the server refuses the credentials (token 401/403, dial 401), in
  // the connector thread, which waits for it before the next attempt.
  void OnAuthError(std::function<void(int status, const std::string& message)> callback);

  // Ends the disconnected state and starts connecting in the background,
  // retrying every reconnect interval. Does nothing more while a connection or
  // a connect attempt exists, or after Close. Never fails.
  Status Connect();
  // Final: stops connecting and pinging, sends a close frame on the current
  // connection and closes it. Later calls do nothing. The connection stays
  // recorded, so later sends fail with its write error.
  Status Close();
  // A pause that Connect ends: stops the ping task and any connect attempt,
  // waits for a running handler (unless called from one), drops messages not
  // yet handled, and closes the current connection with a close frame.
  Status Disconnect();
  // Used by the next ping; the next connection attempt requests a new control token.
  void SetUserToken(std::string user_token);

  // Replaces any earlier handler of the type. Handlers run one at a time, in
  // arrival order, on the dispatcher thread.
  void RegisterHandler(std::string type, MessageHandler handler);
  // Writes one message now; "not connected" while disconnected or without a
  // connection. Blocks at most the write timeout.
  Status SendMessage(std::string_view type, const nlohmann::json& data);
  // The same, waiting at most `timeout` for the write (a goodbye on the way out).
  Status SendMessage(std::string_view type, const nlohmann::json& data, Duration timeout);
  // Sends now, then every interval, until stopped or max_sends sends were made
  // (-1: no limit). Sends that find no connection are not counted. Never
  // blocks on the network: the sends are made on the senders' writer thread.
  // A sender over the cap is logged and never sends: the sender returned has
  // already ended, and its stop is empty.
  PeriodicSender SendMessageInterval(std::string type, nlohmann::json data, Duration interval, int max_sends,
                                     SenderKind kind = SenderKind::kCapped);
  // Starts the ping task (a ping now and every ping interval) unless it runs.
  void StartPingMonitor();

 private:
  struct Inbound {
    std::shared_ptr<internal::Connection> conn;
    std::optional<internal::Frame> frame;  // a message, or else
    std::optional<internal::ReadEnd> end;  // the end of the connection's reads
  };

  void ConnectorLoop();
  void ConnectWithRetry(const task::Context& attempt);
  struct AttemptFailure {
    Error error;
    std::optional<AuthError> auth;
  };
  std::expected<void, AttemptFailure> EstablishConnection(const task::Context& attempt);
  // Starts a connect attempt unless one runs. Requires state_.mu held.
  void RequestConnectLocked();
  // The read side of conn ended or a ping on it failed.
  void Reconnect(const std::shared_ptr<internal::Connection>& conn);

  void DispatcherLoop();
  void Dispatch(Inbound item);
  void HandleFrame(internal::Frame frame);
  void HandleReadEnd(const std::shared_ptr<internal::Connection>& conn, const internal::ReadEnd& end);
  void Enqueue(Inbound item);
  // Empties the inbox of frames, keeping the ends of reads. Requires inbox_.mu held.
  void DropQueuedFramesLocked();

  struct PingWake;
  void PingLoop(const task::Context& ctx, const std::shared_ptr<PingWake>& wake);
  // owed: the ping a handler made skip, now due between two handlers of a burst.
  void SendPing(bool owed);
  // After a handler: a ping it made skip goes out now if more messages wait
  // (a burst, which would otherwise skip every ping), else stays skipped.
  void SettleOwedPing();
  // Ends the ping task without waiting for it.
  void StopPingMonitor();
  std::shared_ptr<internal::Connection> CurrentConnection() const;
  Status Write(const std::shared_ptr<internal::Connection>& conn, std::string text, bool with_ping, Duration timeout);
  // Closes conn with a close frame unless a write holds the write lock past
  // the close wait: then drops it, which ends that write too.
  Status CloseConnection(const std::shared_ptr<internal::Connection>& conn);

  const Config endpoint_;  // ID, Secret and Endpoint; the user token lives in token_
  const ClientOptions options_;
  const Duration ping_interval_;
  const Duration pong_wait_;
  const std::string client_type_ = "client";

  std::unique_ptr<internal::Transport> transport_;  // reset last in the destructor

  task::Context done_;  // cancelled by Close
  std::atomic<bool> closed_{false};
  std::atomic<bool> disconnected_{false};

  struct {
    mutable std::mutex mu;  // leaf lock
    std::shared_ptr<internal::Connection> conn;
    bool connect_wanted = false;
    bool stopping = false;  // the destructor runs
    task::Context attempt = task::Context::Background();  // cancelled by Disconnect and Close
    std::condition_variable cv;
  } state_;

  struct {
    mutable std::shared_mutex mu;  // leaf lock; never held while a request or callback runs
    std::string token;
    std::vector<ExitNode> exit_nodes;
    std::string user_token;
    bool force_new_token = false;
    std::uint64_t user_token_generation = 0;
  } token_;

  struct {
    std::mutex mu;  // leaf lock
    std::function<Status()> on_connect;
    std::function<void(const std::string&, const std::vector<ExitNode>&)> on_token_update;
    std::function<void(int, const std::string&)> on_auth_error;
  } callbacks_;

  struct {
    mutable std::shared_mutex mu;  // leaf lock; copies of handlers are called after release
    std::map<std::string, MessageHandler, std::less<>> table;
  } handlers_;

  // Held for every write to a connection (messages, pings, close frames); no
  // other lock of the client is taken while it is held.
  std::timed_mutex write_mu_;

  std::atomic<std::int64_t> config_version_{0};
  std::atomic<bool> handler_running_{false};  // a handler runs now: pings are skipped
  std::atomic<bool> ping_owed_{false};        // a ping was skipped for the handler that runs
  std::atomic<bool> inbox_busy_{false};       // messages wait or a handler runs: the read deadline waits

  struct {
    std::mutex mu;  // leaf lock
    std::condition_variable cv;       // items arrived or stopping
    std::condition_variable idle_cv;  // busy went false
    std::deque<Inbound> items;
    std::uint64_t frame_bytes = 0;  // payload bytes of the frames in items
    // The connection whose inbox overflowed: its frames are dropped until its read end arrives.
    std::shared_ptr<internal::Connection> overflowed;
    bool busy = false;
    bool stopping = false;
  } inbox_;

  struct {
    std::mutex mu;  // leaf lock
    bool started = false;
    task::Context stop = task::Context::Background();
    std::shared_ptr<PingWake> wake;  // the running ping task's
    // Ping threads not yet joined, each with the flag it raises when it ends;
    // stopping never waits for one, so a slow ping data provider cannot hold up Disconnect.
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
  } ping_;

  // The periodic senders; it calls the client without its own lock held.
  std::unique_ptr<SenderScheduler> senders_;

  std::jthread dispatcher_;
  std::jthread connector_;
  std::thread::id dispatcher_id_;
};

// Fills the config and applies the options in order.
std::unique_ptr<Client> NewClient(std::string id, std::string secret, std::string user_token, std::string endpoint,
                                  Duration ping_interval, const std::vector<Option>& options = {});

}  // namespace korvel::engine::websocket
