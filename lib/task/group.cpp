#include "lib/task/group.h"

#include <utility>

#include "lib/task/thread.h"

namespace korvel::task {

TaskGroup::TaskGroup(const Context& parent, size_t limit) : context_(parent.WithCancel()), limit_(limit) {}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::jthread ended;
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  if (running_.size() >= limit_) {
    queued_.push_back(std::move(fn));
    return true;
  }
  const std::uint64_t id = next_id_++;
  // Inserted under the lock that Next takes, so the task always finds itself.
  // A copy: should the thread not start, fn is queued still.
  Result<std::jthread> thread = StartThread("task", [this, id, ctx = context_, first = fn]() mutable {
    for (Fn next = std::move(first); next; next = Next(id)) {
      RunGuarded("task", [&] { next(ctx); });
      next = nullptr;  // what it holds goes before the lock is taken
    }
  });
  if (!thread) {
    // A running task takes it up when it ends; with none, nothing would.
    if (running_.empty()) return false;
    queued_.push_back(std::move(fn));
    return true;
  }
  running_.emplace(id, std::move(*thread));
  ended = std::move(ended_);
  return true;
}

TaskGroup::Fn TaskGroup::Next(std::uint64_t id) {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    if (!queued_.empty()) {
      Fn next = std::move(queued_.front());
      queued_.pop_front();
      return next;
    }
    auto node = running_.extract(id);
    if (node.empty()) return nullptr;  // Stop or Wait took this thread and joins it
    previous = std::move(ended_);
    ended_ = std::move(node.mapped());
  }
  // Joined outside the lock; it has returned from its function already.
  if (previous.joinable()) previous.join();
  return nullptr;
}

std::vector<std::jthread> TaskGroup::TakeAllLocked() {
  std::vector<std::jthread> threads;
  threads.reserve(running_.size() + 1);
  for (auto& [id, thread] : running_) threads.push_back(std::move(thread));
  running_.clear();
  if (ended_.joinable()) threads.push_back(std::move(ended_));
  return threads;
}

void TaskGroup::Stop() {
  std::vector<std::jthread> threads;
  std::deque<Fn> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads = TakeAllLocked();
    dropped.swap(queued_);
  }
  // Cancelled only once the queue is empty: a task that ends on the
  // cancellation must find nothing queued to take up.
  context_.Cancel();
  for (auto& t : threads) t.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads = TakeAllLocked();
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

// Notified under the lock: a waiter may destroy the event as soon as it sees
// it set, and it cannot see that before Set has let go of the event.
bool Event::Set() {
  std::lock_guard lock(mu_);
  if (set_) return false;
  set_ = true;
  cv_.notify_all();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

bool Event::WaitFor(const Context& ctx, Clock::duration timeout) const {
  auto wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return set_ || ctx.Done(); }) && set_;
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

// Under the lock for the reason Event::Set is.
void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
}

bool SleepFor(const Context& ctx, Clock::duration duration) { return !ctx.WaitFor(duration); }

void Every(const Context& ctx, Clock::duration interval, const std::function<bool()>& fn) {
  auto next = Clock::now();
  while (!ctx.Done()) {
    if (!fn()) return;
    next += interval;
    auto now = Clock::now();
    if (next < now) next = now;  // fell behind: do not burst to catch up
    if (ctx.WaitUntil(next)) return;
  }
}

}  // namespace korvel::task
