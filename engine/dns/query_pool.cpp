/*
 * Submitters and workers meet at one mutex-guarded deque: TrySubmit adds a job and wakes one
 * worker, Work takes the oldest and runs it unlocked, and Stop wakes all of them to leave.
 */
#include "engine/dns/query_pool.h"

#include <algorithm>

namespace korvel::engine::dns {

QueryPool::QueryPool(size_t workers, size_t capacity, const task::Context& parent)
    : workers_(std::max<size_t>(1, workers)),
      capacity_(std::max(capacity, std::max<size_t>(1, workers))),
      group_(parent) {}

QueryPool::~QueryPool() { Stop(); }

void QueryPool::Start() {
  for (size_t i = 0; i < workers_; ++i) group_.Go([this](const task::Context& ctx) { Work(ctx); });
}

bool QueryPool::TrySubmit(Job job) {
  {
    std::lock_guard lock(mu_);
    // A running job keeps its place until Work has the lock again: with a capacity of 4, two
    // running and two waiting turn a fifth away.
    if (!stopped_ && jobs_.size() + running_ < capacity_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void QueryPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
    cv_.notify_all();
  }
  group_.Stop();
}

void QueryPool::Work(const task::Context& ctx) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    job(ctx);
    // Declared after job, so the lock is released before the job's captures are destroyed.
    std::lock_guard lock(mu_);
    --running_;
  }
}

}  // namespace korvel::engine::dns
