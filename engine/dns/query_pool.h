// A fixed set of worker threads with a cap on the jobs waiting or running.
//
// The DNS proxy forwards queries on it: each forwarded query may wait seconds
// for a server, so the workers bound the threads and the cap bounds the
// memory a flood of queries can take. A job over the cap is dropped and
// counted, never queued. Stop cancels the pool's context (every wait of a job
// must end with it), discards waiting jobs and joins the workers, so no job
// runs after Stop returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "lib/task/context.h"
#include "lib/task/group.h"

namespace korvel::engine::dns {

class QueryPool {
 public:
  using Job = std::function<void(const task::Context&)>;

  // workers >= 1; capacity >= workers counts waiting and running jobs together.
  // Jobs get a context that ends with parent or at Stop.
  QueryPool(size_t workers, size_t capacity, const task::Context& parent = task::Context::Background());
  ~QueryPool();
  QueryPool(const QueryPool&) = delete;
  QueryPool& operator=(const QueryPool&) = delete;

  // Starts the workers; once only. Jobs submitted before wait for it.
  void Start();
  // Queues the job; false (and counted) when the cap is reached or after Stop.
  bool TrySubmit(Job job);
  // Idempotent; from any thread but a worker.
  void Stop();

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Work(const task::Context& ctx);

  const size_t workers_;
  const size_t capacity_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex mu_;  // guards the members below; leaf lock
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t running_ = 0;
  bool stopped_ = false;
  task::TaskGroup group_;  // declared last: joined before the queue goes
};

}  // namespace korvel::engine::dns
