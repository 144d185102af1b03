// Where the probe loops of many testers and the path tests run: one timer
// thread keeps every deadline, and a due job runs on a worker, or on the
// timer thread itself when it never blocks (an echo's time-out: the time-outs
// of sites in step then cost one wake-up). Workers start on demand up to
// `maxWorkers`; beyond that due jobs queue, in order, for the next free
// worker, so thousands of sites due at once (their first reports after a big
// connect) cost a few threads, not one each. A job that blocks (a report
// waiting for its owner's lock) holds up only its own worker and never a
// deadline; a job must never wait for another job of the scheduler. A worker
// idle for `linger` ends.
//
// Thread-safe. The scheduler's lock is a leaf: At and Cancel may be called
// under any other lock, and no job runs under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/wireguard/clock.h"

namespace korvel::engine::peers::monitor {

class LoopScheduler {
 public:
  using Job = std::function<void()>;
  using Id = std::uint64_t;  // 0 is never an id

  static constexpr size_t kDefaultMaxWorkers = 8;

  // The clock must outlive the scheduler.
  explicit LoopScheduler(const wireguard::Clock& clock = wireguard::SystemClock(),
                         std::chrono::nanoseconds linger = std::chrono::seconds(5),
                         size_t maxWorkers = kDefaultMaxWorkers);
  // Drops the jobs not yet started and waits for those running, except one
  // running on the calling thread (a job may drop the last owner): that
  // worker ends as soon as its job returns.
  ~LoopScheduler();
  LoopScheduler(const LoopScheduler&) = delete;
  LoopScheduler& operator=(const LoopScheduler&) = delete;

  // Where a job runs: on a worker, or on the timer thread itself, for a job
  // that never blocks (nor waits for a lock held for long).
  enum class Runs { kOnWorker, kOnTimer };
  // Runs job once the clock reaches due. Jobs due at the same time start in
  // the order they were added; nothing orders running ones.
  Id At(wireguard::Clock::TimePoint due, Job job, Runs runs = Runs::kOnWorker);
  // Runs job on the timer thread once the steady clock reaches due: real
  // time, like the waits of an echo, even where `clock` is another.
  Id QuickAt(std::chrono::steady_clock::time_point due, Job job);
  // Runs job on a worker as soon as one is free.
  Id Post(Job job);
  // Drops the job unless it has been started or handed to a worker: true when dropped.
  bool Cancel(Id id);

  const wireguard::Clock& clock() const;
  // How many jobs wait for a deadline still ahead on `clock` (the quick ones
  // aside): a loop that has set its next deadline shows here.
  size_t Armed() const;
  // How many workers there are now, busy or idle.
  size_t Workers() const;
  // For tests that move a fake clock: waits until no job runs or waits for a
  // worker, none is due on either clock, and `armed` jobs wait for a
  // deadline still ahead on `clock` (the loops have all set their next one).
  // False when the timeout passes first.
  bool WaitIdle(size_t armed, std::chrono::steady_clock::duration timeout) const;
  // For tests that count what the jobs did: waits until no job is left at
  // all, none running, waiting for a worker or filed on either clock. False
  // when the timeout passes first.
  bool WaitDrained(std::chrono::steady_clock::duration timeout) const;

 private:
  struct State;
  Id Add(wireguard::Clock::TimePoint due, Job job, Runs runs, bool steady);
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive this object
};

}  // namespace korvel::engine::peers::monitor
