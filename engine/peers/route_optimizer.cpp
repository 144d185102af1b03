/*
 * Runs one function on a thread of its own, at each interval and soon after a Trigger. task_mu_
 * guards the thread's start and stop, mu_ the wake-up flag. Start has to supply the function
 * before a thread can exist, and Stop is final.
 */
#include "engine/peers/route_optimizer.h"

#include "engine/internal/logger/logger.h"
#include "lib/task/thread.h"

namespace korvel::engine::peers {

namespace logger = internal::logger;

RouteOptimizer::RouteOptimizer(std::chrono::nanoseconds interval) : interval_(interval) {}

RouteOptimizer::~RouteOptimizer() { Stop(); }

void RouteOptimizer::Start(std::function<void()> pass) {
  std::lock_guard lock(task_mu_);
  if (pass_) return;
  pass_ = std::move(pass);
  StartTaskLocked();
}

void RouteOptimizer::StartTaskLocked() {
  // Trigger comes through here too, so a thread that could not be started gets another attempt.
  if (!pass_ || stopped_ || task_.joinable()) return;
  std::stop_source stop;
  Result<std::jthread> task =
      task::StartThread("route optimizer", [this, token = stop.get_token(), pass = pass_] { Run(token, pass); });
  if (!task) {
    logger::Error("Not optimizing routes until the next path change: {}", task.error());
    return;
  }
  task_ = std::move(*task);
  stop_ = std::move(stop);
}

void RouteOptimizer::Trigger() {
  {
    std::lock_guard lock(mu_);
    // Set before the thread may be started below, so a new thread finds the flag and runs a pass
    // at once.
    triggered_ = true;
    wake_.notify_one();
  }
  std::lock_guard lock(task_mu_);
  StartTaskLocked();
}

void RouteOptimizer::Stop() {
  std::jthread task;
  std::stop_source stop;
  {
    std::lock_guard lock(task_mu_);
    stopped_ = true;
    // Moved out so that the join happens without task_mu_; a pass calling Trigger would otherwise
    // wait for Stop while Stop waits for it.
    task = std::move(task_);
    stop = std::move(stop_);
  }
  if (task.joinable()) {
    stop.request_stop();
    task.join();
  }
}

void RouteOptimizer::Run(std::stop_token stop, std::function<void()> pass) {
  auto next_tick = std::chrono::steady_clock::now() + interval_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, stop, next_tick, [this] { return triggered_; });
      if (stop.stop_requested()) return;
      if (triggered_) {
        // Triggers that pile up before this point share one pass, and next_tick keeps its beat.
        triggered_ = false;
      } else {
        // A ticker keeps its beat; ticks missed during a long pass are dropped.
        const auto now = std::chrono::steady_clock::now();
        next_tick += interval_;
        // With a 10 s interval, a pass running from 10 s to 35 s is followed by one late tick at
        // 35 s, and the next is due at 45 s.
        if (next_tick <= now) next_tick = now + interval_;
      }
    }
    // Runs without mu_, so a Trigger during the pass is not blocked and leads to another pass.
    pass();
  }
}

}  // namespace korvel::engine::peers
