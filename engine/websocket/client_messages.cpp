// Message layer of the control channel: the dispatcher that runs handlers,
// single and periodic sends, and the ping task.
//
// Received frames go from the io thread into the inbox in arrival order; the
// dispatcher takes them one by one, so handlers never overlap. The end of a
// connection's reads travels through the same inbox, so a reconnect follows
// the handling of every message that arrived before the loss. While the inbox
// is busy the io thread keeps the read deadline from firing; the end of each
// handler renews it, so a long handler does not cost a healthy connection.
// A ping that finds a handler running is skipped; should more messages wait
// when that handler ends (a burst of short handlers, which would skip every
// ping) it goes out then, beside the next handler.
#include <chrono>
#include <utility>

#include "engine/internal/logger/logger.h"
#include "engine/websocket/client.h"
#include "lib/task/thread.h"

namespace korvel::engine::websocket {

namespace logger = engine::internal::logger;
using internal::Connection;
using nlohmann::json;

namespace {

bool DebugEnabled() { return logger::GetLogger().Enabled(logger::LogLevel::kDebug); }

// Closes that end a connection without anything being wrong.
bool IsOrdinaryClose(int code) { return code == 0 || code == 1000 || code == 1001 || code == 1006; }

}  // namespace

// Wakes the ping task for a ping owed between handlers, or to end.
struct Client::PingWake {
  std::mutex mu;  // leaf lock
  std::condition_variable cv;
  bool owed = false;
  bool stopped = false;
};

// --- receiving -----------------------------------------------------------------

void Client::Enqueue(Inbound item) {
  std::shared_ptr<Connection> overflowed;
  {
    std::lock_guard lock(inbox_.mu);
    if (inbox_.stopping) return;
    if (item.frame) {
      if (inbox_.overflowed == item.conn) return;  // read before the socket closed
      const std::uint64_t bytes = item.frame->payload.size();
      if (inbox_.items.size() >= options_.max_queued_messages ||
          inbox_.frame_bytes + bytes > options_.max_queued_bytes) {
        // Dropping just this one would let later messages overtake it.
        inbox_.overflowed = item.conn;
        overflowed = item.conn;
      } else {
        inbox_.frame_bytes += bytes;
      }
    } else if (inbox_.overflowed == item.conn) {
      inbox_.overflowed.reset();
    }
    if (!overflowed) {
      inbox_.items.push_back(std::move(item));
      inbox_busy_.store(true);
    }
  }
  if (overflowed) {
    logger::Error("websocket: more than {} messages or {} bytes wait for their handlers, closing the connection",
                  options_.max_queued_messages, options_.max_queued_bytes);
    overflowed->Drop();
    return;
  }
  inbox_.cv.notify_one();
}

void Client::DropQueuedFramesLocked() {
  std::erase_if(inbox_.items, [](const Inbound& item) { return item.frame.has_value(); });
  inbox_.frame_bytes = 0;
}

void Client::DispatcherLoop() {
  std::unique_lock lock(inbox_.mu);
  for (;;) {
    inbox_.cv.wait(lock, [this] { return inbox_.stopping || !inbox_.items.empty(); });
    if (inbox_.stopping) return;
    Inbound item = std::move(inbox_.items.front());
    inbox_.items.pop_front();
    if (item.frame) inbox_.frame_bytes -= item.frame->payload.size();
    inbox_.busy = true;
    lock.unlock();
    Dispatch(std::move(item));
    lock.lock();
    inbox_.busy = false;
    inbox_busy_.store(!inbox_.items.empty());
    inbox_.idle_cv.notify_all();
  }
}

void Client::Dispatch(Inbound item) {
  if (item.end) {
    HandleReadEnd(item.conn, *item.end);
    return;
  }
  if (closed_.load()) return;
  HandleFrame(std::move(*item.frame));
  // The read deadline counts from the end of the last handler.
  item.conn->RenewReadDeadline();
  SettleOwedPing();
}

void Client::SettleOwedPing() {
  if (!ping_owed_.load()) return;
  bool more = false;
  {
    std::lock_guard lock(inbox_.mu);
    more = !inbox_.items.empty();
  }
  if (!ping_owed_.exchange(false) || !more) return;
  std::shared_ptr<PingWake> wake;
  {
    std::lock_guard lock(ping_.mu);
    if (ping_.started) wake = ping_.wake;
  }
  if (!wake) return;
  {
    std::lock_guard lock(wake->mu);
    wake->owed = true;
  }
  wake->cv.notify_all();
}

void Client::HandleFrame(internal::Frame frame) {
  if (frame.too_large) {
    logger::Error("websocket: dropped a message of {} bytes, more than the limit of {} bytes", frame.size,
                  options_.max_message_size);
    return;
  }
  std::string text;
  if (frame.binary) {
    auto inflated = Gunzip(frame.payload, options_.max_message_size);
    if (!inflated) {
      if (inflated.error().kind == GunzipError::kHeader) {
        logger::Error("websocket: failed to create gzip reader: {}", inflated.error().error);
      } else {
        logger::Error("websocket: failed to decompress message: {}", inflated.error().error);
      }
      return;
    }
    text = *std::move(inflated);
  } else {
    text = std::move(frame.payload);
  }

  auto message = ParseMessage(text);
  if (!message) {
    logger::Error("websocket: failed to parse message: {}", message.error());
    return;
  }
  config_version_.store(message->ConfigVersion);
  logger::Debug("websocket: setting config version to {}", message->ConfigVersion);

  MessageHandler handler;
  {
    std::shared_lock lock(handlers_.mu);
    auto it = handlers_.table.find(message->Type);
    if (it == handlers_.table.end()) return;
    handler = it->second;
  }
  handler_running_.store(true);
  try {
    handler(*message);
  } catch (const std::exception& e) {
    logger::Error("websocket: handler for {} failed: {}", message->Type, e.what());
  }
  handler_running_.store(false);
}

void Client::HandleReadEnd(const std::shared_ptr<Connection>& conn, const internal::ReadEnd& end) {
  if (closed_.load()) {
    logger::Debug("websocket: connection closed during shutdown");
    return;
  }
  if (disconnected_.load()) {
    logger::Debug("websocket:  connection closed: client was explicitly disconnected");
  } else if (!IsOrdinaryClose(end.close_code)) {
    logger::Error("websocket: read error: {}", end.error);
  } else {
    logger::Debug("websocket: connection closed: {}", end.error);
  }
  Reconnect(conn);
}

void Client::RegisterHandler(std::string type, MessageHandler handler) {
  std::unique_lock lock(handlers_.mu);
  handlers_.table.insert_or_assign(std::move(type), std::move(handler));
}

// --- sending -------------------------------------------------------------------

Status Client::Write(const std::shared_ptr<Connection>& conn, std::string text, bool with_ping, Duration timeout) {
  std::unique_lock lock(write_mu_, std::defer_lock);
  if (!lock.try_lock_for(timeout)) return Fail(Error("write timed out waiting for another write"));
  auto written = conn->WriteText(std::move(text), timeout);
  if (written && with_ping) (void)conn->WritePing(timeout);
  return written;
}

Status Client::SendMessage(std::string_view type, const json& data) {
  return SendMessage(type, data, options_.write_timeout);
}

Status Client::SendMessage(std::string_view type, const json& data, Duration timeout) {
  if (disconnected_.load()) return Fail(Error("not connected"));
  auto conn = CurrentConnection();
  if (!conn) return Fail(Error("not connected"));
  if (DebugEnabled()) logger::Debug("websocket: Sending message: {}, data: {}", type, RedactedText(data));
  return Write(conn, EncodeMessage(WSMessage{.Type = std::string(type), .Data = data}, false), false, timeout);
}

PeriodicSender Client::SendMessageInterval(std::string type, json data, Duration interval, int max_sends,
                                           SenderKind kind) {
  return senders_->Start(std::move(type), std::move(data), interval, max_sends, kind);
}

// --- pings -----------------------------------------------------------------------

void Client::StartPingMonitor() {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(ping_.mu);
    if (ping_.started) return;
    ping_.started = true;
    ping_.stop = done_.WithCancel();
    for (auto it = ping_.threads.begin(); it != ping_.threads.end();) {
      if (it->first->load()) {
        ended.push_back(std::move(it->second));
        it = ping_.threads.erase(it);
      } else {
        ++it;
      }
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto wake = std::make_shared<PingWake>();
    ping_.wake = wake;
    auto thread = task::StartThread("websocket ping", [this, ctx = ping_.stop, flag, wake] {
      PingLoop(ctx, wake);
      flag->store(true);
    });
    if (thread) {
      ping_.threads.emplace_back(flag, std::move(*thread));
    } else {
      // Often called from a handler: the next call tries again.
      ping_.started = false;
      logger::Error("websocket: Failed to start the ping monitor: {}", thread.error());
    }
  }
  ended.clear();  // joins threads that have ended, outside the lock
}

void Client::StopPingMonitor() {
  std::lock_guard lock(ping_.mu);
  if (!ping_.started) return;
  ping_.started = false;
  ping_.stop.Cancel();
}

void Client::PingLoop(const task::Context& ctx, const std::shared_ptr<PingWake>& wake) {
  using Clock = std::chrono::steady_clock;
  auto cancelled = ctx.AfterCancel([wake] {
    {
      std::lock_guard lock(wake->mu);
      wake->stopped = true;
    }
    wake->cv.notify_all();
  });
  auto next = Clock::now();
  std::unique_lock lock(wake->mu);
  for (;;) {
    wake->cv.wait_until(lock, next, [&] { return wake->stopped || wake->owed; });
    if (wake->stopped) return;
    const bool owed = std::exchange(wake->owed, false);
    if (!owed && Clock::now() < next) continue;
    lock.unlock();
    SendPing(owed);
    lock.lock();
    // An owed ping keeps the schedule; pings missed meanwhile are dropped.
    if (!owed) {
      next += ping_interval_;
      if (next <= Clock::now()) next = Clock::now() + ping_interval_;
    }
  }
}

void Client::SendPing(bool owed) {
  if (disconnected_.load()) return;
  auto conn = CurrentConnection();
  if (!conn) return;
  if (handler_running_.load() && !owed) {
    logger::Debug("websocket: Skipping ping, message is being processed");
    ping_owed_.store(true);
    return;
  }
  WSMessage ping{.Type = "client/ping", .Data = json::object(), .ConfigVersion = config_version_.load()};
  ping.Data["timestamp"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::shared_lock lock(token_.mu);
    ping.Data["userToken"] = token_.user_token;
  }
  if (options_.ping_data_provider) {
    json extra = options_.ping_data_provider();
    if (extra.is_object())
      for (auto& [key, member] : extra.items()) ping.Data[key] = std::move(member);
  }
  if (DebugEnabled()) {
    json envelope = {{"type", ping.Type}, {"data", ping.Data}};
    if (ping.ConfigVersion != 0) envelope["configVersion"] = ping.ConfigVersion;
    logger::Debug("websocket: Sending ping: {}", RedactedText(envelope));
  }
  auto written = Write(conn, EncodeMessage(ping, true), true, options_.write_timeout);
  if (!written && !closed_.load()) {
    logger::Error("websocket: Ping failed: {}", written.error());
    Reconnect(conn);
  }
}

}  // namespace korvel::engine::websocket
