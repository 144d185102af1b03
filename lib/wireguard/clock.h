// Time as the device's timers see it, so tests can run them fast or by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace korvel::wireguard {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;

  // Monotonic time for every protocol timer.
  virtual TimePoint Now() const = 0;
  // Wall-clock time for handshake timestamps and the last-handshake report.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // With lock held on the mutex of cv: waits until Now() >= deadline or cv is
  // notified. May return early; callers re-check their condition.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) const = 0;
};

// The real clocks. One process-wide instance, never destroyed.
const Clock& SystemClock();

// A clock that moves only when told. Waiters poll it every real millisecond,
// so a timer whose deadline Advance passes fires within about a millisecond.
// Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) const override;
  void Advance(Duration duration);
  // For tests that move the clock: waits until `count` threads wait in
  // WaitUntil for a deadline still ahead, so that their loops have nothing
  // left to do before the clock moves on. False when the timeout (real time)
  // passes first.
  bool WaitForWaiters(size_t count, std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mu_;  // guards offset_ and waiting_; leaf lock
  mutable std::condition_variable waitersCv_;  // a thread began to wait
  TimePoint start_;
  std::chrono::system_clock::time_point wall_start_;
  Duration offset_{};
  mutable std::multiset<TimePoint> waiting_;  // the deadlines of the threads in WaitUntil
};

}  // namespace korvel::wireguard
