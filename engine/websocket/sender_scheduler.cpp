// A sender's life on the scheduler: its first send is queued at the start;
// each tick of its interval (kept on the start's phase, missed ticks dropped
// as a ticker drops them) either ends it after its last send, with the
// "timed out" line, or queues the next send when a connection is there. After
// a tick that finds the client disconnected it looks again every poll step,
// and once connected takes a tick that fell meanwhile at once. The writer
// counts a send when it finds a connection, whether the write succeeds or not.
#include "engine/websocket/sender_scheduler.h"

#include <algorithm>
#include <vector>

#include "engine/internal/logger/logger.h"
#include "lib/task/thread.h"

namespace korvel::engine::websocket {

namespace logger = engine::internal::logger;
using nlohmann::json;

struct SenderScheduler::Sender {
  const std::uint64_t id;
  const std::string type;
  const Duration interval;
  const int max_sends;
  const bool capped;
  const bool prompted;

  // Guarded by Core::mu.
  json data;
  int sends = 0;
  Clock::time_point next_tick;  // the ticker's next tick
  Clock::time_point armed;      // its key in Core::timers while it is there
  bool waiting = false;         // in the disconnected wait
  bool queued = false;          // a send waits for the writer or is being written
  bool first = false;           // the queued send is the first, which a stop leaves
  bool ended = false;
};

struct SenderScheduler::Core {
  mutable std::mutex mu;  // leaf lock; guards everything below and every Sender's mutable fields
  std::condition_variable timer_cv;
  std::condition_variable writer_cv;
  std::map<std::uint64_t, std::shared_ptr<Sender>> live;      // senders not ended
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers;  // one per live sender
  // Sends in the order they fell due: first sends go before repeats, so a
  // new request is not held up behind thousands of repeating ones.
  std::deque<std::shared_ptr<Sender>> first_due;
  std::deque<std::shared_ptr<Sender>> due;
  std::size_t capped = 0;  // capped senders live or with a send still queued
  std::size_t prompted = 0;  // of them, the prompted ones
  std::uint64_t next_id = 1;
  bool stopping = false;

  void ArmLocked(Sender& sender, Clock::time_point at) {
    timers.erase({sender.armed, sender.id});
    sender.armed = at;
    timers.emplace(at, sender.id);
  }

  void QueueLocked(const std::shared_ptr<Sender>& sender, bool first) {
    sender->queued = true;
    sender->first = first;
    (first ? first_due : due).push_back(sender);
  }

  // The memory of a capped sender is free once it has ended and nothing of it waits.
  void ReleaseLocked(const Sender& sender) {
    if (!sender.capped || !sender.ended || sender.queued) return;
    --capped;
    if (sender.prompted) --prompted;
  }

  void EndLocked(Sender& sender) {
    if (sender.ended) return;
    sender.ended = true;
    timers.erase({sender.armed, sender.id});
    live.erase(sender.id);
    ReleaseLocked(sender);
  }
};

SenderScheduler::SenderScheduler(Channel channel, Duration disconnected_poll, std::size_t max_capped,
                                 std::size_t max_prompted)
    : channel_(std::move(channel)),
      disconnected_poll_(std::max<Duration>(disconnected_poll, std::chrono::milliseconds(1))),
      max_capped_(max_capped),
      max_prompted_(std::min(max_prompted, max_capped)),
      core_(std::make_shared<Core>()),
      timer_([this] { task::RunGuarded("websocket sender timer", [this] { TimerLoop(); }); }),
      writer_([this] { task::RunGuarded("websocket sender writer", [this] { WriterLoop(); }); }) {}

SenderScheduler::~SenderScheduler() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    for (auto& [id, sender] : core_->live) sender->ended = true;
    core_->live.clear();
    core_->timers.clear();
    core_->first_due.clear();
    core_->due.clear();
  }
  core_->timer_cv.notify_all();
  core_->writer_cv.notify_all();
  timer_.join();
  writer_.join();
}

std::size_t SenderScheduler::CappedHeld() const {
  std::lock_guard lock(core_->mu);
  return core_->capped;
}

PeriodicSender SenderScheduler::Start(std::string type, json data, Duration interval, int max_sends, SenderKind kind) {
  const bool prompted = kind == SenderKind::kPrompted;
  const bool capped = kind == SenderKind::kCapped || prompted;
  const bool can_send = !channel_.disconnected() && channel_.can_send();
  std::shared_ptr<Sender> sender;
  std::size_t held = 0;
  {
    std::lock_guard lock(core_->mu);
    Core& core = *core_;
    if ((capped && core.capped >= max_capped_) || (prompted && core.prompted >= max_prompted_)) {
      held = core.capped >= max_capped_ ? core.capped : core.prompted;
    } else {
      sender = std::make_shared<Sender>(Sender{.id = core.next_id++,
                                               .type = std::move(type),
                                               .interval = std::max<Duration>(interval, std::chrono::milliseconds(1)),
                                               .max_sends = max_sends,
                                               .capped = capped,
                                               .prompted = prompted,
                                               .data = std::move(data)});
      if (capped) ++core.capped;
      if (prompted) ++core.prompted;
      const auto now = Clock::now();
      sender->next_tick = now + sender->interval;
      core.live.emplace(sender->id, sender);
      core.ArmLocked(*sender, sender->next_tick);
      if (can_send) core.QueueLocked(sender, true);
    }
  }
  if (!sender) {
    // The caller sees a sender that has ended; nothing of it was sent.
    logger::Error("websocket: Not sending {} periodically: {} periodic senders are running already", type, held);
    return PeriodicSender{.stop = {}, .update = [](json) {}, .running = [] { return false; }};
  }
  core_->timer_cv.notify_one();
  if (can_send) core_->writer_cv.notify_one();

  std::weak_ptr<Core> weak_core = core_;
  std::weak_ptr<Sender> weak = sender;
  return PeriodicSender{
      .stop =
          [weak_core, weak] {
            auto core = weak_core.lock();
            auto s = weak.lock();
            if (!core || !s) return;
            std::lock_guard lock(core->mu);
            core->EndLocked(*s);
          },
      .update =
          [weak_core, weak](json value) {
            auto core = weak_core.lock();
            auto s = weak.lock();
            if (!core || !s) return;
            std::lock_guard lock(core->mu);
            if (s->ended) return;
            if (s->data.is_object() && value.is_object()) {
              for (auto& [key, member] : value.items()) s->data[key] = std::move(member);
            } else {
              s->data = std::move(value);
            }
          },
      .running =
          [weak_core, weak] {
            auto core = weak_core.lock();
            auto s = weak.lock();
            if (!core || !s) return false;
            std::lock_guard lock(core->mu);
            return !s->ended;
          },
  };
}

void SenderScheduler::TimerLoop() {
  Core& core = *core_;
  std::unique_lock lock(core.mu);
  for (;;) {
    if (core.stopping) return;
    if (core.timers.empty()) {
      core.timer_cv.wait(lock, [&] { return core.stopping || !core.timers.empty(); });
      continue;
    }
    // A copy: the wait reads its deadline again after the node may be gone.
    if (const Clock::time_point first = core.timers.begin()->first; Clock::now() < first) {
      core.timer_cv.wait_until(lock, first);
      continue;
    }
    // The channel is asked once per round, outside the lock, for every timer due in it.
    lock.unlock();
    const bool disconnected = channel_.disconnected();
    const bool can_send = !disconnected && channel_.can_send();
    lock.lock();
    const auto now = Clock::now();
    std::vector<std::pair<int, std::string>> timed_out;
    bool queued = false;
    while (!core.timers.empty() && core.timers.begin()->first <= now) {
      const std::uint64_t id = core.timers.begin()->second;
      core.timers.erase(core.timers.begin());
      auto it = core.live.find(id);
      if (it == core.live.end()) continue;
      std::shared_ptr<Sender> sender = it->second;
      if (sender->waiting) {
        if (disconnected) {
          core.ArmLocked(*sender, now + disconnected_poll_);
          continue;
        }
        sender->waiting = false;
        if (sender->next_tick > now) {
          core.ArmLocked(*sender, sender->next_tick);
          continue;
        }
      }
      // The tick. Ticks missed meanwhile are dropped; the phase stays.
      if (sender->next_tick <= now) {
        sender->next_tick += sender->interval * ((now - sender->next_tick) / sender->interval + 1);
      }
      // A send still waiting for the writer stands for this tick.
      if (!sender->queued) {
        if (sender->max_sends != -1 && sender->sends >= sender->max_sends) {
          timed_out.emplace_back(sender->max_sends, sender->type);
          core.EndLocked(*sender);
          continue;
        }
        if (can_send) {
          core.QueueLocked(sender, false);
          queued = true;
        }
      }
      if (disconnected) {
        sender->waiting = true;
        core.ArmLocked(*sender, now + disconnected_poll_);
      } else {
        core.ArmLocked(*sender, sender->next_tick);
      }
    }
    lock.unlock();
    if (queued) core.writer_cv.notify_one();
    for (const auto& [max_sends, type] : timed_out) {
      logger::Info("websocket: SendMessageInterval timed out after {} attempts for message type: {}", max_sends, type);
    }
    lock.lock();
  }
}

void SenderScheduler::WriterLoop() {
  Core& core = *core_;
  std::unique_lock lock(core.mu);
  for (;;) {
    core.writer_cv.wait(lock, [&] { return core.stopping || !core.first_due.empty() || !core.due.empty(); });
    if (core.stopping) return;
    auto& queue = core.first_due.empty() ? core.due : core.first_due;
    std::shared_ptr<Sender> sender = std::move(queue.front());
    queue.pop_front();
    if (sender->ended && !sender->first) {
      sender->queued = false;
      core.ReleaseLocked(*sender);
      continue;
    }
    sender->first = false;
    const json data = sender->data;
    lock.unlock();
    bool made = false;
    if (!channel_.disconnected() && channel_.can_send()) {
      channel_.send(sender->type, data);
      made = true;
    }
    lock.lock();
    if (made) ++sender->sends;
    sender->queued = false;
    core.ReleaseLocked(*sender);
  }
}

}  // namespace korvel::engine::websocket
