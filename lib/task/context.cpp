/*
 * Implements a tree of contexts that can be cancelled by hand, by a parent or by a deadline. Each
 * child registers a callback with its parent; Cancel records the first cause, wakes the waiters
 * and runs the callbacks, which pass the cause down. Deadlines go to one timer thread that calls
 * the same Cancel. Links between parent and child are weak in both directions, so neither keeps
 * the other alive.
 */
#include "lib/task/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace korvel::task {

Error CanceledError() { return Error("context canceled", ErrorCode::kCancelled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded); }

namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;  // guards the fields below; leaf lock (callbacks run outside it)
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Ids start at 1 because 0 stands for an empty registration and for no running callback.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback running on the cancelling thread, so Reset can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps the parent's registration alive; it unregisters us when we go away.
  CancelRegistration parent_registration;

  // The first caller sets done and err together under the lock, so no reader sees one without the
  // other. A later caller returns at once, perhaps while the first is still running callbacks.
  void Cancel(Error cause) {
    std::map<uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(cause);
      // Taking the callbacks out lets them run without mu held, so they can lock this state
      // themselves, as the child callback in WithCancel does to read err.
      to_run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : to_run) {
      {
        std::lock_guard lock(mu);
        running_id = id;
        running_thread = std::this_thread::get_id();
      }
      fn();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }
};

namespace {

// One process-wide thread that cancels contexts whose deadline passed. It holds
// only weak references, so a forgotten context costs nothing after it dies.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // The thread starts with the first deadline. Run is woken each time because the new entry may be
  // earlier than the one it is waiting for.
  void Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(state)});
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    cv_.notify_all();
  }

  // The thread uses the mutex, condition and queue, so it is joined before they are destroyed.
  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<ContextState> state;
    // With std::greater the priority queue keeps the earliest deadline on top.
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        // Wakes early only for a stop or an earlier entry. If it waits for a deadline 50 ms away
        // and one 20 ms away arrives, the predicate holds and the loop starts again with the new
        // top.
        cv_.wait_until(lock, stop, when, [&] { return !queue_.empty() && queue_.top().when < when; });
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // Cancel runs callbacks on this thread, and one that sets a deadline would call Add and need
      // mu_. A slow callback delays the deadlines behind it.
      lock.unlock();
      state->Cancel(DeadlineExceededError());
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_, thread_; leaf lock
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

}  // namespace
}  // namespace internal

CancelRegistration::CancelRegistration(std::weak_ptr<internal::ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // The callback held so far is unregistered before its id is overwritten.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

// The id is cleared first, so a second Reset does nothing. If the context's state is already gone,
// there is nothing left to unregister.
void CancelRegistration::Reset() {
  auto state = state_.lock();
  state_.reset();
  uint64_t id = std::exchange(id_, 0);
  if (!state || id == 0) return;
  std::unique_lock lock(state->mu);
  state->callbacks.erase(id);
  // Wait for a callback running on another thread; on our own thread it is the
  // caller itself.
  state->cv.wait(lock, [&] {
    return state->running_id != id || state->running_thread == std::this_thread::get_id();
  });
}

Context Context::Background() { return Context(std::make_shared<internal::ContextState>()); }

// The child copies the parent's deadline but gets no timer entry, since the parent's cancellation
// reaches it through the callback. If the parent is already done, AfterCancel runs that callback
// at once and the child is returned done.
Context Context::WithCancel() const {
  auto child = std::make_shared<internal::ContextState>();
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<internal::ContextState> weak = child;
  // A strong reference to the child would sit in the parent's callback map and keep every child
  // alive as long as the parent.
  child->parent_registration = AfterCancel([weak, parent = std::weak_ptr(state_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (!c) return;
    Error cause = CanceledError();
    if (p) {
      std::lock_guard lock(p->mu);
      if (p->err) cause = *p->err;
    }
    c->Cancel(std::move(cause));
  });
  return Context(child);
}

// The earlier deadline wins: under a parent with 50 ms left, a child asking for one hour keeps the
// 50 ms. A deadline already passed cancels the child before it is returned, without using the
// timer.
Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  {
    std::lock_guard lock(child.state_->mu);
    if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
    child.state_->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    child.state_->Cancel(DeadlineExceededError());
  } else {
    internal::DeadlineTimer::Get().Add(deadline, child.state_);
  }
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Context::Cancel() const { state_->Cancel(CanceledError()); }
void Context::Cancel(Error cause) const { state_->Cancel(std::move(cause)); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::ErrOrCancelled() const {
  auto err = Err();
  return err ? *err : CanceledError();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point time) const {
  std::unique_lock lock(state_->mu);
  // The result is the state of done when the wait ends, so a cancellation that lands right at the
  // timeout still returns true.
  return state_->cv.wait_until(lock, time, [&] { return state_->done; });
}

CancelRegistration Context::AfterCancel(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    // Checked and inserted under the lock that Cancel takes to set done, so fn either joins the
    // callbacks Cancel collects or runs below, and cannot fall between the two.
    if (!state_->done) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  // fn was moved only in the branch above, so it is still intact here. It runs after the lock is
  // released and may use this context.
  fn();
  return CancelRegistration();
}

}  // namespace korvel::task
