#include "engine/peers/route_optimizer.h"

namespace korvel::engine::peers {

RouteOptimizer::RouteOptimizer(std::chrono::nanoseconds interval) : interval_(interval) {}

RouteOptimizer::~RouteOptimizer() { Stop(); }

void RouteOptimizer::Start(std::function<void()> pass) {
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) return;
  task_ = std::jthread([this, pass = std::move(pass)](std::stop_token stop) { Run(stop, pass); });
}

void RouteOptimizer::Trigger() {
  std::lock_guard lock(mu_);
  triggered_ = true;
  wake_.notify_one();
}

void RouteOptimizer::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(task_mu_);
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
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
        triggered_ = false;
      } else {
        // A ticker keeps its beat; ticks missed during a long pass are dropped.
        const auto now = std::chrono::steady_clock::now();
        next_tick += interval_;
        if (next_tick <= now) next_tick = now + interval_;
      }
    }
    pass();
  }
}

}  // namespace korvel::engine::peers
