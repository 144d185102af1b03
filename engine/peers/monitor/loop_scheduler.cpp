#include "engine/peers/monitor/loop_scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/internal/logger/logger.h"
#include "lib/task/thread.h"

namespace korvel::engine::peers::monitor {

namespace logger = internal::logger;

using TimePoint = wireguard::Clock::TimePoint;

struct LoopScheduler::State : std::enable_shared_from_this<State> {
  struct Worker {
    std::jthread thread;
    bool ended = false;  // its loop is over; the next start joins it
  };

  State(const wireguard::Clock& c, std::chrono::nanoseconds l, size_t m) : clock(c), linger(l), maxWorkers(m) {}

  void RunTimer();
  void RunWorker(std::list<Worker>::iterator self);
  // False when the system refused the thread.
  bool StartWorkerLocked();
  // Workers whose loop has not ended: busy or idle.
  size_t LiveWorkersLocked() const;
  void StartTimerLocked();
  // Runs a job taken off the timers or the queue; the lock is let go meanwhile.
  void RunLocked(std::unique_lock<std::mutex>& lock, Job& job);
  bool IdleLocked(size_t armed) const;

  const wireguard::Clock& clock;
  const std::chrono::nanoseconds linger;
  const size_t maxWorkers;

  std::mutex mu;                    // guards the fields below; leaf lock
  std::condition_variable timerCv;  // a new earliest deadline, or the stop
  std::condition_variable workCv;   // a ready job, or the stop
  std::condition_variable idleCv;   // a job ended, or the timers changed
  bool stopping = false;
  Id nextId = 1;
  struct Timer {
    Job job;
    Runs runs = Runs::kOnWorker;
  };
  using Timers = std::map<std::pair<TimePoint, Id>, Timer>;  // by deadline, then by age
  Timers timers;                                             // on `clock`
  Timers steadyTimers;                                              // on the steady clock, all on the timer
  struct Due {
    TimePoint at;
    bool steady;
  };
  std::unordered_map<Id, Due> dueOf;  // where each entry of the two maps is
  std::deque<Job> ready;                           // due, waiting for a worker
  size_t idle = 0;                                 // workers waiting for a job
  size_t running = 0;                              // jobs started and not yet returned
  std::jthread timer;                              // started by the first At
  std::list<Worker> workers;                       // a list: each worker keeps its node
};

void LoopScheduler::State::RunTimer() {
  ::pthread_setname_np(::pthread_self(), "probe-timer");
  std::unique_lock lock(mu);
  while (!stopping) {
    Timers* due = nullptr;
    if (!steadyTimers.empty() && std::chrono::steady_clock::now() >= steadyTimers.begin()->first.first) {
      due = &steadyTimers;
    } else if (!timers.empty() && clock.Now() >= timers.begin()->first.first) {
      due = &timers;
    }
    if (due != nullptr) {
      auto first = due->begin();
      dueOf.erase(first->first.second);
      Timer entry = std::move(first->second);
      due->erase(first);
      if (entry.runs == Runs::kOnTimer) {
        RunLocked(lock, entry.job);
        continue;
      }
      ready.push_back(std::move(entry.job));
      // Every waiting worker may already have a job of its own to take; at
      // the bound the job waits for the first worker to finish.
      const size_t live = LiveWorkersLocked();
      if (ready.size() > idle && live < maxWorkers && !StartWorkerLocked() && live == 0) {
        // No thread to be had and none to wait for: the job runs here, late
        // for the deadlines behind it but never lost.
        Job job = std::move(ready.front());
        ready.pop_front();
        RunLocked(lock, job);
        continue;
      }
      workCv.notify_one();
      continue;
    }
    if (timers.empty() && steadyTimers.empty()) {
      timerCv.wait(lock);
    } else if (timers.empty()) {
      // A copy: the entry may go while the lock is let go.
      const std::chrono::steady_clock::time_point until = steadyTimers.begin()->first.first;
      timerCv.wait_until(lock, until);
    } else {
      TimePoint until = timers.begin()->first.first;
      // The steady deadline on `clock`'s scale; a fake clock wakes its waiters
      // every millisecond anyway.
      if (!steadyTimers.empty()) {
        until = std::min(until, clock.Now() + (steadyTimers.begin()->first.first - std::chrono::steady_clock::now()));
      }
      clock.WaitUntil(lock, timerCv, until);
    }
  }
}

void LoopScheduler::State::RunWorker(std::list<Worker>::iterator self) {
  ::pthread_setname_np(::pthread_self(), "probe-worker");
  std::unique_lock lock(mu);
  while (true) {
    if (!ready.empty()) {
      Job job = std::move(ready.front());
      ready.pop_front();
      RunLocked(lock, job);
      continue;
    }
    if (stopping) break;
    ++idle;
    const bool woken = workCv.wait_for(lock, linger, [&] { return !ready.empty() || stopping; });
    --idle;
    if (!woken) break;
  }
  self->ended = true;
}

void LoopScheduler::State::RunLocked(std::unique_lock<std::mutex>& lock, Job& job) {
  ++running;
  lock.unlock();
  task::RunGuarded("probe job", job);
  job = nullptr;  // what it holds goes outside the lock
  lock.lock();
  --running;
  idleCv.notify_all();
}

bool LoopScheduler::State::IdleLocked(size_t armed) const {
  const TimePoint now = clock.Now();
  if (running != 0 || !ready.empty()) return false;
  if (!steadyTimers.empty() && steadyTimers.begin()->first.first <= std::chrono::steady_clock::now()) return false;
  if (!timers.empty() && timers.begin()->first.first <= now) return false;
  return timers.size() == armed;
}

size_t LoopScheduler::State::LiveWorkersLocked() const {
  return static_cast<size_t>(
      std::count_if(workers.begin(), workers.end(), [](const Worker& worker) { return !worker.ended; }));
}

bool LoopScheduler::State::StartWorkerLocked() {
  // An ended worker has left the lock for good, so its join is short.
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->ended) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  auto worker = workers.emplace(workers.end());
  Result<std::jthread> thread =
      task::StartThread("probe-worker", [state = shared_from_this(), worker] { state->RunWorker(worker); });
  if (!thread) {
    logger::Error("Probe scheduler: {}", thread.error());
    workers.erase(worker);
    return false;
  }
  worker->thread = std::move(*thread);
  return true;
}

void LoopScheduler::State::StartTimerLocked() {
  Result<std::jthread> thread = task::StartThread("probe-timer", [state = shared_from_this()] { state->RunTimer(); });
  // The jobs stay filed: the next At tries again.
  if (!thread) {
    logger::Error("Probe scheduler: {}", thread.error());
    return;
  }
  timer = std::move(*thread);
}

LoopScheduler::LoopScheduler(const wireguard::Clock& clock, std::chrono::nanoseconds linger, size_t maxWorkers)
    : state_(std::make_shared<State>(clock, linger, std::max<size_t>(maxWorkers, 1))) {}

LoopScheduler::~LoopScheduler() {
  State::Timers dropped;
  State::Timers droppedSteady;
  std::deque<Job> notStarted;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->timers);
    droppedSteady.swap(state_->steadyTimers);
    state_->dueOf.clear();
    notStarted.swap(state_->ready);
    if (state_->timer.joinable()) threads.push_back(std::move(state_->timer));
    // The nodes stay: a worker marks its own as it ends.
    for (State::Worker& worker : state_->workers) {
      if (worker.thread.joinable()) threads.push_back(std::move(worker.thread));
    }
  }
  state_->timerCv.notify_all();
  state_->workCv.notify_all();
  for (std::jthread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // this job's worker: it sees the stop when the job returns
    } else {
      thread.join();
    }
  }
}

LoopScheduler::Id LoopScheduler::At(TimePoint due, Job job, Runs runs) {
  return Add(due, std::move(job), runs, false);
}

LoopScheduler::Id LoopScheduler::QuickAt(std::chrono::steady_clock::time_point due, Job job) {
  return Add(due, std::move(job), Runs::kOnTimer, true);
}

LoopScheduler::Id LoopScheduler::Post(Job job) {
  // Due at once on the timer's queue, which keeps the bound and the order.
  return Add(state_->clock.Now(), std::move(job), Runs::kOnWorker, false);
}

LoopScheduler::Id LoopScheduler::Add(TimePoint due, Job job, Runs runs, bool steady) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return 0;
  const Id id = state_->nextId++;
  State::Timers& timers = steady ? state_->steadyTimers : state_->timers;
  const bool earliest = timers.empty() || due < timers.begin()->first.first;
  timers.emplace(std::pair(due, id), State::Timer{std::move(job), runs});
  state_->dueOf.emplace(id, State::Due{due, steady});
  if (!state_->timer.joinable()) {
    state_->StartTimerLocked();
  } else if (earliest) {
    state_->timerCv.notify_one();
  }
  state_->idleCv.notify_all();
  return id;
}

bool LoopScheduler::Cancel(Id id) {
  State::Timer dropped;
  {
    std::lock_guard lock(state_->mu);
    auto due = state_->dueOf.find(id);
    if (due == state_->dueOf.end()) return false;
    State::Timers& timers = due->second.steady ? state_->steadyTimers : state_->timers;
    auto entry = timers.find(std::pair(due->second.at, id));
    dropped = std::move(entry->second);
    timers.erase(entry);
    state_->dueOf.erase(due);
  }
  state_->idleCv.notify_all();
  return true;
}

const wireguard::Clock& LoopScheduler::clock() const { return state_->clock; }

size_t LoopScheduler::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->LiveWorkersLocked();
}

bool LoopScheduler::WaitIdle(size_t armed, std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->idleCv.wait_for(lock, timeout, [&] { return state_->IdleLocked(armed); });
}

bool LoopScheduler::WaitDrained(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->idleCv.wait_for(lock, timeout, [&] {
    return state_->running == 0 && state_->ready.empty() && state_->timers.empty() && state_->steadyTimers.empty();
  });
}

size_t LoopScheduler::Armed() const {
  const TimePoint now = state_->clock.Now();
  std::lock_guard lock(state_->mu);
  return static_cast<size_t>(std::count_if(state_->timers.begin(), state_->timers.end(),
                                           [&](const auto& entry) { return entry.first.first > now; }));
}

}  // namespace korvel::engine::peers::monitor
