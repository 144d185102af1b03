/*
 * Runs submitted jobs on threads that are started only when needed. Submit queues a job under the
 * lock and wakes one waiting worker; workers loop in Work, take jobs in order and run them
 * unlocked. Stop sets the flag, and a worker leaves once it finds the queue empty.
 */
#include "engine/api/worker_pool.h"

#include <optional>

#include "engine/internal/logger/logger.h"
#include "lib/task/thread.h"

namespace korvel::engine::api {

namespace logger = internal::logger;

WorkerPool::WorkerPool(size_t max_workers) : max_workers_(max_workers > 0 ? max_workers : 1) {}

WorkerPool::~WorkerPool() { Stop(); }

Status WorkerPool::Submit(std::function<void()> job) {
  std::optional<Error> refused;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(Error("shutting down"));
    // Queued jobs have already claimed idle workers: with one queued and one idle, 1 >= 1 starts
    // another thread.
    if (queue_.size() >= idle_ && workers_.size() < max_workers_) {
      Result<std::jthread> worker = task::StartThread("local API worker", [this] { Work(); });
      if (worker) {
        workers_.push_back(std::move(*worker));
      } else {
        refused = worker.error();
      }
    }
    // Workers live until Stop, so one that runs takes the job in the end.
    if (!refused || !workers_.empty()) {
      queue_.push_back(std::move(job));
      queued = true;
    }
  }
  if (refused) {
    logger::Error("Local API: {}: {}", queued ? "waiting for a running worker" : "no worker to take the work", *refused);
  }
  if (!queued) return Fail(std::move(*refused));
  cv_.notify_one();
  return {};
}

void WorkerPool::Stop() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joining must happen unlocked, since workers need the mutex to finish. The swap leaves a
    // second Stop nothing to join.
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& worker : workers) worker.join();
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    // An empty queue here means stopping, so queued jobs run first.
    if (queue_.empty()) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before waiting again
    lock.lock();
  }
}

}  // namespace korvel::engine::api
