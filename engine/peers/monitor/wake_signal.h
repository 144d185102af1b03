// A wake-up with room for one: signals while one is pending are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/task/context.h"

namespace korvel::engine::peers::monitor {

class WakeSignal {
 public:
  // False when a signal was pending already.
  bool Notify() {
    std::lock_guard lock(mu_);
    const bool fresh = !pending_;
    pending_ = true;
    cv_.notify_all();
    return fresh;
  }
  // Takes the pending signal, if any.
  bool Take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }
  // Waits until a signal is pending (and takes it: true), ctx ends or the
  // deadline passes (false).
  bool WaitUntil(const task::Context& ctx, std::chrono::steady_clock::time_point deadline) {
    task::CancelRegistration woken = ctx.AfterCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return pending_ || ctx.Done(); });
    return std::exchange(pending_, false);
  }

 private:
  std::mutex mu_;  // guards pending_; leaf lock
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace korvel::engine::peers::monitor
