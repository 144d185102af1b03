// Threads for the local API's request handlers and its delayed exit call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::engine::api {

// Grows on demand up to max_workers threads, so that with one request per
// connection and a connection cap a job never waits behind a slow one; idle
// workers stay for the next job. When the system refuses a new worker, the
// job waits for one that runs, or is refused when there is none. Submit may
// be called from any thread but a worker's job may not call Stop.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Error "shutting down" after Stop; an error naming the refused thread
  // when no worker runs to take the job. The job then never runs.
  Status Submit(std::function<void()> job);
  // Runs the jobs already queued, then joins every worker.
  void Stop();

 private:
  void Work();

  const size_t max_workers_;
  std::mutex mu_;  // guards the fields below; leaf lock, never held while a job runs
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace korvel::engine::api
