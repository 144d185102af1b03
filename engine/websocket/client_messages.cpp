// Message layer of the control channel: the dispatcher that runs handlers,
// single and periodic sends, and the ping task.
//
// Received frames go from the io thread into the inbox in arrival order; the
// dispatcher takes them one by one, so handlers never overlap. The end of a
// connection's reads travels through the same inbox, so a reconnect follows
// the handling of every message that arrived before the loss. While the inbox
// is busy the io thread keeps the read deadline from firing; the end of each
// handler renews it, so a long handler does not cost a healthy connection.
#include <chrono>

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

struct Client::Sender {
  std::string type;
  Duration interval;
  int max_sends = 0;
  bool capped = true;  // counts towards max_periodic_senders

  std::mutex mu;  // leaf lock; guards the fields below
  std::condition_variable cv;
  json data;
  std::optional<json> pending;  // an update not yet taken
  bool stopped = false;
  bool ended = false;

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
  }

  void Update(json value) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended || !pending; });
    if (ended) return;
    pending = std::move(value);
    cv.notify_all();
    cv.wait(lock, [&] { return ended || !pending; });
  }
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

bool Client::SendStep(const Sender& sender, const json& data) {
  if (disconnected_.load() || !CurrentConnection()) return false;
  if (auto sent = SendMessage(sender.type, data); !sent) logger::Error("websocket: Failed to send message: {}", sent.error());
  return true;
}

PeriodicSender Client::SendMessageInterval(std::string type, json data, Duration interval, int max_sends,
                                           SenderKind kind) {
  auto sender = std::make_shared<Sender>();
  sender->type = std::move(type);
  sender->interval = interval;
  sender->max_sends = max_sends;
  sender->capped = kind == SenderKind::kCapped;
  sender->data = std::move(data);

  std::vector<std::jthread> finished;
  Status started;
  {
    std::lock_guard lock(senders_.mu);
    auto& running = senders_.running;
    std::size_t capped = 0;
    for (auto it = running.begin(); it != running.end();) {
      bool ended;
      {
        std::lock_guard sender_lock(it->first->mu);
        ended = it->first->ended;
      }
      if (ended) {
        finished.push_back(std::move(it->second));
        it = running.erase(it);
      } else {
        if (it->first->capped) ++capped;
        ++it;
      }
    }
    if (sender->capped && capped >= options_.max_periodic_senders) {
      started = Failf("{} periodic senders are running already", capped);
    } else if (auto thread = task::StartThread("websocket sender", [this, sender] { RunSender(sender); }); thread) {
      running.emplace_back(sender, std::move(*thread));
    } else {
      started = Fail(thread.error());
    }
  }
  finished.clear();  // joins senders that have ended, outside the lock
  if (!started) {
    // The message is not repeated; the caller sees a sender that has ended.
    logger::Error("websocket: Not sending {} periodically: {}", sender->type, started.error());
  }

  std::weak_ptr<Sender> weak = sender;
  return PeriodicSender{
      .stop =
          [weak] {
            if (auto s = weak.lock()) s->Stop();
          },
      .update =
          [weak](json value) {
            if (auto s = weak.lock()) s->Update(std::move(value));
          },
      .running =
          [weak] {
            auto s = weak.lock();
            if (!s) return false;
            std::lock_guard lock(s->mu);
            return !s->ended && !s->stopped;
          },
  };
}

void Client::StopSenders() {
  decltype(senders_.running) senders;
  {
    std::lock_guard lock(senders_.mu);
    senders.swap(senders_.running);
  }
  for (auto& [sender, thread] : senders) sender->Stop();
  senders.clear();  // joins, outside the lock
}

void Client::RunSender(const std::shared_ptr<Sender>& sender) {
  using Clock = std::chrono::steady_clock;
  int sends = 0;
  json data;
  {
    std::lock_guard lock(sender->mu);
    data = sender->data;
  }
  if (SendStep(*sender, data)) ++sends;
  auto next = Clock::now() + sender->interval;

  std::unique_lock lock(sender->mu);
  for (;;) {
    sender->cv.wait_until(lock, next, [&] { return sender->stopped || sender->pending.has_value(); });
    if (sender->stopped) break;
    if (sender->pending) {
      json value = std::move(*sender->pending);
      sender->pending.reset();
      if (sender->data.is_object() && value.is_object()) {
        for (auto& [key, member] : value.items()) sender->data[key] = std::move(member);
      } else {
        sender->data = std::move(value);
      }
      sender->cv.notify_all();
    } else if (Clock::now() >= next) {
      next += sender->interval;
      if (next < Clock::now()) next = Clock::now() + sender->interval;  // fell behind: no burst
      if (sender->max_sends != -1 && sends >= sender->max_sends) {
        logger::Info("websocket: SendMessageInterval timed out after {} attempts for message type: {}",
                     sender->max_sends, sender->type);
        break;
      }
      data = sender->data;
      lock.unlock();
      if (SendStep(*sender, data)) ++sends;
      lock.lock();
    } else {
      continue;  // woken early without cause
    }
    while (disconnected_.load() && !sender->stopped)
      sender->cv.wait_for(lock, options_.disconnected_poll, [&] { return sender->stopped; });
  }
  sender->ended = true;
  sender->pending.reset();
  lock.unlock();
  sender->cv.notify_all();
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
    auto thread = task::StartThread("websocket ping", [this, ctx = ping_.stop, flag] {
      PingLoop(ctx);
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

void Client::PingLoop(const task::Context& ctx) {
  task::Every(ctx, ping_interval_, [this] {
    SendPing();
    return true;
  });
}

void Client::SendPing() {
  if (disconnected_.load()) return;
  auto conn = CurrentConnection();
  if (!conn) return;
  if (handler_running_.load()) {
    logger::Debug("websocket: Skipping ping, message is being processed");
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
