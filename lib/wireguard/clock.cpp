/*
 * Implements the real clock and a fake one whose time is a fixed start plus an offset that Advance
 * raises. A waiter on the fake clock records its deadline, sleeps briefly on the caller's
 * condition variable and removes the record; WaitForWaiters counts those records to tell when the
 * threads have settled.
 */
#include "lib/wireguard/clock.h"

#include <iterator>

namespace korvel::wireguard {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock() : start_(std::chrono::steady_clock::now()), wall_start_(std::chrono::system_clock::now()) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return start_ + offset_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline) const {
  std::multiset<TimePoint>::iterator waiting;
  {
    std::lock_guard guard(mu_);
    if (start_ + offset_ >= deadline) return;
    // The iterator marks this thread's own entry, so erasing it leaves another thread's equal
    // deadline in place.
    waiting = waiting_.insert(deadline);
  }
  waitersCv_.notify_all();
  // Advance notifies no condition variable, so the short real wait is what lets the caller see the
  // moved clock. mu_ is free by now, or Advance would block meanwhile.
  cv.wait_for(lock, std::chrono::milliseconds(1));
  std::lock_guard guard(mu_);
  waiting_.erase(waiting);
}

bool FakeClock::WaitForWaiters(size_t count, std::chrono::steady_clock::duration timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  const auto settled = [&] {
    // Counts only deadlines after the present: one equal to now is already due, and its thread
    // still has work to do.
    return static_cast<size_t>(std::distance(waiting_.upper_bound(start_ + offset_), waiting_.end())) == count;
  };
  // A waiter leaves for a moment every millisecond to look at the clock, so
  // the count is looked at again as often, not only when one comes back.
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    waitersCv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

void FakeClock::Advance(Duration duration) {
  std::lock_guard lock(mu_);
  offset_ += duration;
}

}  // namespace korvel::wireguard
