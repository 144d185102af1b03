// Threads for the local API's request handlers and its delayed exit call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::engine::api {

// Grows on demand up to max_workers threads, so that with one request per
// connection and a connection cap a job never waits behind a slow one; idle
// workers stay for the next job. Submit may be called from any thread but a
// worker's job may not call Stop.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Returns false after Stop.
  bool Submit(std::function<void()> job);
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
