#include "engine/peers/monitor/loop_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/peers/monitor/tunnel_gateway_test_support.h"
#include "lib/task/group.h"
#include "lib/task/thread_limit_test_support.h"

namespace korvel::engine::peers::monitor {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Polls cond every millisecond for up to limit.
template <class Cond>
bool Eventually(Cond cond, steady_clock::duration limit = 5s) {
  for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class Ran {
 public:
  LoopScheduler::Job Job(int n) {
    return [this, n] {
      std::lock_guard lock(mu_);
      ran_.push_back(n);
    };
  }
  std::vector<int> Get() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;  // guards ran_
  std::vector<int> ran_;
};

TEST(LoopSchedulerTest, JobsRunOnceTheirDeadlinePassesUnlessCancelled) {
  wireguard::FakeClock clock;
  Ran ran;  // outlives the scheduler, which waits for its jobs
  LoopScheduler scheduler(clock);
  const auto start = clock.Now();
  scheduler.At(start + 3s, ran.Job(3));
  scheduler.At(start + 1s, ran.Job(1));
  const LoopScheduler::Id cancelled = scheduler.At(start + 2s, ran.Job(2));
  const LoopScheduler::Id ranAlready = scheduler.At(start, ran.Job(0));
  ASSERT_TRUE(Eventually([&] { return ran.Get() == std::vector{0}; }));
  EXPECT_FALSE(scheduler.Cancel(ranAlready)) << "a job that started cannot be cancelled";

  clock.Advance(999ms);
  EXPECT_TRUE(scheduler.WaitIdle(3, 5s)) << "a job ran before its deadline";
  EXPECT_EQ(ran.Get(), std::vector{0}) << "a job ran before its deadline";
  clock.Advance(1ms);
  ASSERT_TRUE(scheduler.WaitIdle(2, 5s));
  EXPECT_EQ(ran.Get(), (std::vector{0, 1}));

  EXPECT_TRUE(scheduler.Cancel(cancelled));
  EXPECT_FALSE(scheduler.Cancel(cancelled)) << "cancelled twice";
  clock.Advance(2s);
  ASSERT_TRUE(scheduler.WaitIdle(0, 5s));
  EXPECT_EQ(ran.Get(), (std::vector{0, 1, 3}));
}

// Idle means every job has returned and none is due: a job still running,
// one waiting for a worker and one whose deadline the clock just passed all
// keep the scheduler busy. A quick job's deadline ahead does not: the
// loops' time-outs run in real time.
TEST(LoopSchedulerTest, IdleOnlyOnceNoJobRunsOrIsDue) {
  wireguard::FakeClock clock;
  LoopScheduler scheduler(clock, 5s, 1);
  EXPECT_TRUE(scheduler.WaitIdle(0, 0s)) << "a fresh scheduler is idle";
  std::atomic<int> ran{0};
  scheduler.At(clock.Now() + 1s, [&] { ++ran; });
  scheduler.QuickAt(steady_clock::now() + 1h, [&] { ++ran; });
  EXPECT_TRUE(scheduler.WaitIdle(1, 0s));
  EXPECT_FALSE(scheduler.WaitIdle(0, 0s)) << "idle with another count of armed jobs";

  task::Event entered;
  task::Event release;
  std::atomic<bool> queuedRan{false};
  scheduler.Post([&] {
    entered.Set();
    release.WaitFor(10s);
  });
  scheduler.Post([&] { queuedRan = true; });  // waits for the one worker
  ASSERT_TRUE(entered.WaitFor(5s));
  EXPECT_FALSE(scheduler.WaitIdle(1, 20ms)) << "idle while a job ran";
  release.Set();
  EXPECT_TRUE(scheduler.WaitIdle(1, 5s));
  EXPECT_TRUE(queuedRan) << "idle before the queued job ran";

  clock.Advance(1s);
  EXPECT_TRUE(scheduler.WaitIdle(0, 5s));
  EXPECT_EQ(ran, 1) << "idle before the due job ran";
}

// Drained means no job is left: unlike idle, a quick job's deadline ahead
// keeps the scheduler from it until that job has run.
TEST(LoopSchedulerTest, DrainedOnlyOnceNoJobIsLeft) {
  LoopScheduler scheduler;
  EXPECT_TRUE(scheduler.WaitDrained(0s)) << "a fresh scheduler is drained";
  task::Event ran;
  scheduler.QuickAt(steady_clock::now() + 50ms, [&] { ran.Set(); });
  const LoopScheduler::Id later = scheduler.At(scheduler.clock().Now() + 1h, [] {});
  EXPECT_FALSE(scheduler.WaitDrained(0s)) << "drained with jobs filed";
  EXPECT_TRUE(scheduler.Cancel(later));
  EXPECT_TRUE(scheduler.WaitDrained(10s));
  EXPECT_TRUE(ran.WaitFor(0s)) << "drained before the quick job ran";
}

TEST(LoopSchedulerTest, ABlockedJobHoldsUpOnlyItsOwnWorker) {
  task::Event release;
  std::atomic<int> ran{0};
  LoopScheduler scheduler;
  const auto now = scheduler.clock().Now();
  scheduler.At(now, [&] { release.WaitFor(10s); });
  scheduler.At(now, [&] { release.WaitFor(10s); });
  for (auto delay : {0ms, 10ms, 20ms}) scheduler.At(now + delay, [&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran == 3; }, 2s)) << "jobs waited for blocked ones";
  release.Set();
}

// Thousands of sites due at once (their first reports after a big connect)
// must not become a thread each: the jobs beyond the bound wait for a worker,
// and none is lost.
TEST(LoopSchedulerTest, WorkersStayWithinTheBoundAndQueuedJobsAllRun) {
  constexpr int kJobs = 60;
  task::Event release;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  LoopScheduler scheduler(wireguard::SystemClock(), 5s, 3);
  for (int i = 0; i < kJobs; ++i) {
    scheduler.Post([&] {
      ++started;
      release.WaitFor(10s);
      ++finished;
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 3) << "more jobs ran at once than the bound";
  EXPECT_EQ(scheduler.Workers(), 3u);
  release.Set();
  EXPECT_TRUE(Eventually([&] { return finished == kJobs; })) << "queued jobs were lost";
  EXPECT_LE(scheduler.Workers(), 3u);
}

TEST(LoopSchedulerTest, IdleWorkersEnd) {
  task::Event release;
  std::atomic<int> started{0};
  LoopScheduler scheduler(wireguard::SystemClock(), 20ms);
  for (int i = 0; i < 5; ++i) {
    scheduler.At(scheduler.clock().Now(), [&] {
      ++started;
      release.WaitFor(10s);
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == 5; }));
  const int busy = Threads();
  release.Set();
  EXPECT_TRUE(Eventually([&] { return Threads() <= busy - 5; })) << "idle workers stayed";
  // A job after that starts a worker again.
  std::atomic<bool> again{false};
  scheduler.At(scheduler.clock().Now(), [&] { again = true; });
  EXPECT_TRUE(Eventually([&] { return again.load(); }));
}

TEST(LoopSchedulerTest, DestructionWaitsForRunningJobsAndDropsTheRest) {
  task::Event entered;
  std::atomic<bool> finished{false};
  std::atomic<bool> pendingRan{false};
  auto scheduler = std::make_unique<LoopScheduler>();
  const auto now = scheduler->clock().Now();
  scheduler->At(now, [&] {
    entered.Set();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  scheduler->At(now + 1h, [&] { pendingRan = true; });
  ASSERT_TRUE(entered.WaitFor(5s));
  scheduler.reset();
  EXPECT_TRUE(finished) << "destroyed under a running job";
  EXPECT_FALSE(pendingRan);
}

TEST(LoopSchedulerTest, ItsLastOwnerMayLetGoInOneOfItsJobs) {
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "on the timer thread" : "on a worker");
    auto done = std::make_shared<task::Event>();
    {
      auto scheduler = std::make_shared<LoopScheduler>();
      LoopScheduler& raw = *scheduler;
      LoopScheduler::Job job = [owner = std::move(scheduler), done]() mutable {
        owner.reset();
        done->Set();
      };
      quick ? raw.QuickAt(raw.clock().Now(), std::move(job)) : raw.At(raw.clock().Now(), std::move(job));
    }
    EXPECT_TRUE(done->WaitFor(5s));
  }
}

// Sites in step time out together: their quick jobs must cost one thread, in
// the order they were added, and may arm and cancel others as they run. They
// keep real time where the loops' clock is a fake one that never moves.
TEST(LoopSchedulerTest, QuickJobsDueTogetherRunInOrderOnTheTimerThread) {
  wireguard::FakeClock clock;
  Ran ran;
  std::mutex mu;
  std::vector<std::thread::id> threads;
  LoopScheduler scheduler(clock);
  const auto due = steady_clock::now() + 30ms;
  const LoopScheduler::Id doomed = scheduler.QuickAt(due + 1s, ran.Job(-1));
  for (int n = 0; n < 100; ++n) {
    scheduler.QuickAt(due, [&, n, job = ran.Job(n)] {
      job();
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
      if (n == 0) {
        EXPECT_TRUE(scheduler.Cancel(doomed));
      }
      if (n == 99) scheduler.QuickAt(steady_clock::now(), ran.Job(100));
    });
  }
  std::thread::id worker;
  scheduler.At(clock.Now(), [&] {
    std::lock_guard lock(mu);
    worker = std::this_thread::get_id();
  });
  ASSERT_TRUE(Eventually([&] { return ran.Get().size() == 101; }));
  std::vector<int> expected(101);
  for (int n = 0; n <= 100; ++n) expected[static_cast<size_t>(n)] = n;
  EXPECT_EQ(ran.Get(), expected);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return worker != std::thread::id();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 100) << "quick jobs ran on several threads";
  EXPECT_NE(worker, threads.front()) << "a worker's job ran on the timer thread";
}

// A host out of threads: the timer thread can start no worker. The due job
// runs on the timer thread instead, a job that throws ends alone, and the
// loops after it keep their deadlines; the process is never terminated.
TEST(LoopSchedulerTest, RefusedWorkerThreadsNeitherTerminateNorLoseJobs) {
  task::testing::ExpectChildSucceeds([] {
    // The race detector's runtime starts a thread of its own with the first
    // one the process starts: it is counted in the process's own.
    std::thread([] {}).join();
    const size_t own = task::testing::ThreadCount();
    LoopScheduler scheduler(wireguard::SystemClock(), 1ms);
    std::atomic<int> ran{0};
    scheduler.At(steady_clock::now(), [&] { ++ran; }, LoopScheduler::Runs::kOnTimer);  // starts the timer
    if (!Eventually([&] { return ran == 1; })) return 1;
    // The worker of the first job lingers 1 ms: wait until it has ended.
    if (!Eventually([&] { return task::testing::ThreadCount() <= own + 1; })) return 2;
    if (!task::testing::LimitThreads(0)) return 3;
    scheduler.At(steady_clock::now(), [] { throw std::runtime_error("job failed"); });
    scheduler.At(steady_clock::now() + 1ms, [&] { ++ran; });
    scheduler.QuickAt(steady_clock::now() + 2ms, [&] { ++ran; });
    if (!Eventually([&] { return ran == 3; })) return 4;
    return 0;
  });
}

// The first At cannot start the timer thread: the job stays filed and the
// next At starts it.
TEST(LoopSchedulerTest, RefusedTimerThreadIsTriedAgainByTheNextAt) {
  task::testing::ExpectChildSucceeds([] {
    std::atomic<int> ran{0};
    LoopScheduler scheduler(wireguard::SystemClock(), 1ms);
    if (!task::testing::LimitThreads(0)) return 1;
    if (scheduler.At(steady_clock::now(), [&] { ++ran; }) == 0) return 2;
    std::this_thread::sleep_for(20ms);
    if (ran != 0) return 3;
    if (!task::testing::UnlimitThreads()) return 4;
    scheduler.At(steady_clock::now(), [&] { ++ran; });
    if (!Eventually([&] { return ran == 2; })) return 5;
    return 0;
  });
}

}  // namespace
}  // namespace korvel::engine::peers::monitor
