// The periodic senders of one control-channel client, as timers on two
// threads rather than a thread each: the timer thread keeps every sender's
// schedule and never writes; the writer thread makes the sends, one at a
// time, in the order they fell due, first sends before repeats. A slow write
// therefore delays the sends behind it, never a schedule: a sender whose
// previous send still waits lets its tick pass, and the writes themselves
// are bounded by the write timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "lib/json/json.h"

namespace korvel::engine::websocket {

using Duration = std::chrono::steady_clock::duration;

// Whether the bound on periodic senders holds for one: the engine's own
// registration and ping request go out however many the server has started.
// A sender the server's messages prompt (a peer request for a site a sync or
// a hole-punch message names) is capped, and may take only the prompted
// share of the bound: a flood of such messages leaves the rest to the
// engine's own requests.
enum class SenderKind { kCapped, kPrompted, kEssential };

// The functions SendMessageInterval returns.
struct PeriodicSender {
  // Ends the sender without waiting. Its first send is made even so; no
  // later one starts after it returns (one under way finishes). Idempotent;
  // safe after the client is gone. Empty for a sender that was refused.
  std::function<void()> stop;
  // Merges object members into object data, replaces anything else; the
  // next send uses it. Does nothing once the sender has ended.
  std::function<void(nlohmann::json)> update;
  // True until the sender has ended, stopped or out of sends.
  std::function<bool()> running;
};

class SenderScheduler {
 public:
  // What the senders need of their client. Each is called without the
  // scheduler's lock held and must not call back into the scheduler.
  struct Channel {
    // Explicitly disconnected: a sender waits in steps of disconnected_poll.
    std::function<bool()> disconnected;
    // Connected with a current connection: a send now would be made.
    std::function<bool()> can_send;
    // Writes one message (blocking, bounded by the write timeout) and logs
    // its failure; the send counts either way.
    std::function<void(const std::string& type, const nlohmann::json& data)> send;
  };

  // Starts both threads; the constructor fails only as std::thread does.
  // max_prompted: of the capped senders, those that may be prompted ones.
  SenderScheduler(Channel channel, Duration disconnected_poll, std::size_t max_capped, std::size_t max_prompted);
  // Ends every sender and joins both threads: waits for a write under way.
  ~SenderScheduler();
  SenderScheduler(const SenderScheduler&) = delete;
  SenderScheduler& operator=(const SenderScheduler&) = delete;

  // Queues the first send at once (made unless it finds no connection), then
  // one per interval until stopped or max_sends sends were made (-1: no
  // limit). Never blocks on the network. Past max_capped capped senders in
  // memory (live ones and first sends not yet written) it logs the refusal
  // and returns a sender that has ended, with an empty stop.
  PeriodicSender Start(std::string type, nlohmann::json data, Duration interval, int max_sends, SenderKind kind);

  // Capped senders held now: live ones and first sends not yet written.
  std::size_t CappedHeld() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Sender;
  struct Core;

  void TimerLoop();
  void WriterLoop();

  const Channel channel_;
  const Duration disconnected_poll_;
  const std::size_t max_capped_;
  const std::size_t max_prompted_;
  std::shared_ptr<Core> core_;
  std::jthread timer_;
  std::jthread writer_;
};

}  // namespace korvel::engine::websocket
