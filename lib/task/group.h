// Owned background tasks, and the small synchronisation helpers the tasks use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/task/context.h"

namespace korvel::task {

// A set of std::jthreads that share one child context of the parent. Stop
// cancels that context and joins every task; the destructor stops. Go after
// Stop starts nothing. Go and Stop may be called from any thread except a task
// of the group itself (Stop from a task would join that task).
//
// A task that ends is joined by the next one to end (or by Go, Wait or Stop),
// so a long-lived group holds at most one finished thread and its stack,
// however many short tasks it runs.
//
// A group made with a limit runs at most that many tasks at once: Go queues
// the others, and a task's thread takes the next queued one when it ends.
// Stop drops the queued tasks. A task that throws is reported (thread.h) and
// ends alone.
class TaskGroup {
 public:
  static constexpr size_t kUnlimited = static_cast<size_t>(-1);
  explicit TaskGroup(const Context& parent = Context::Background(), size_t limit = kUnlimited);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(context) on a thread of its own, or queues it while the group
  // is at its limit or the system refuses a thread while a task runs. False
  // after Stop, and when no thread could be started and none runs.
  bool Go(std::function<void(const Context&)> fn);
  // Cancels the group's context and joins every task.
  void Stop();
  // Joins every task without cancelling.
  void Wait();
  const Context& context() const { return context_; }

 private:
  using Fn = std::function<void(const Context&)>;
  // Run by each task's thread after its function returned: the next queued
  // function for that thread, or none when the thread is to end.
  Fn Next(std::uint64_t id);
  // Takes every thread not yet joined. Requires mu_ held.
  std::vector<std::jthread> TakeAllLocked();

  Context context_;
  const size_t limit_;
  std::mutex mu_;  // guards the fields below; leaf lock
  std::map<std::uint64_t, std::jthread> running_;
  std::deque<Fn> queued_;
  std::jthread ended_;  // the last task that ended, to be joined
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

// A one-shot signal: Set once, wait many times (a closed channel). A waiter
// may destroy it as soon as its wait returns true.
class Event {
 public:
  // Returns true for the call that set it.
  bool Set();
  bool IsSet() const;
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;
  // Waits until set, the context is done or the timeout passes; true when set.
  bool WaitFor(const Context& ctx, Clock::duration timeout) const;

 private:
  mutable std::mutex mu_;  // leaf lock
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Counts outstanding work that cannot be joined as a thread. Like Event, it
// may be destroyed once a wait has returned true.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;

 private:
  mutable std::mutex mu_;  // leaf lock
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// Runs fn now and then every interval until ctx is done or fn returns false.
// Blocks the calling thread; the waits are cancellable.
void Every(const Context& ctx, Clock::duration interval, const std::function<bool()>& fn);

// Sleeps unless ctx ends first; returns false when ctx ended.
bool SleepFor(const Context& ctx, Clock::duration duration);

}  // namespace korvel::task
