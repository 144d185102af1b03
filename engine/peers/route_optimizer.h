// The background task that runs the route optimiser's passes: on every tick
// and at once when a site's path changes. Bursts of changes collapse into at
// most one queued pass. While the system refuses the task's thread no pass
// runs; each trigger tries to start it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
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
  // Takes only leaf locks, so the path monitor may call it from its tasks.
  void Trigger();
  // Ends the task after a running pass and waits for it; no task starts
  // after it. Idempotent; must not be called from the pass.
  void Stop();

 private:
  // Starts the task unless it runs or Stop was called. Requires task_mu_ held.
  void StartTaskLocked();
  void Run(std::stop_token stop, std::function<void()> pass);

  const std::chrono::nanoseconds interval_;
  std::mutex mu_;  // guards triggered_; leaf lock
  std::condition_variable_any wake_;
  bool triggered_ = false;
  std::mutex task_mu_;  // guards the fields below; held only to start or stop the task, never with mu_
  std::function<void()> pass_;  // set by Start
  bool stopped_ = false;
  std::stop_source stop_;  // the one Run watches
  std::jthread task_;
};

}  // namespace korvel::engine::peers
