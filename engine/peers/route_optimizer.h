// The background task that runs the route optimiser's passes: on every tick
// and at once when a site's path changes. Bursts of changes collapse into at
// most one queued pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvel::engine::peers {

class RouteOptimizer {
 public:
  explicit RouteOptimizer(std::chrono::nanoseconds interval = std::chrono::seconds(5));
  // Stops.
  ~RouteOptimizer();
  RouteOptimizer(const RouteOptimizer&) = delete;
  RouteOptimizer& operator=(const RouteOptimizer&) = delete;

  // Starts the task (once; later calls do nothing). The first pass comes with
  // the first tick or the first trigger. `pass` takes the locks it needs.
  void Start(std::function<void()> pass);
  // Asks for a pass without waiting; a pass already asked for absorbs it.
  // Takes only a leaf lock, so the path monitor may call it from its tasks.
  void Trigger();
  // Ends the task after a running pass and waits for it. Idempotent; must
  // not be called from the pass.
  void Stop();

 private:
  void Run(std::stop_token stop, std::function<void()> pass);

  const std::chrono::nanoseconds interval_;
  std::mutex mu_;  // guards triggered_; leaf lock
  std::condition_variable_any wake_;
  bool triggered_ = false;
  std::mutex task_mu_;  // guards task_; held only to start or stop it
  std::jthread task_;
};

}  // namespace korvel::engine::peers
