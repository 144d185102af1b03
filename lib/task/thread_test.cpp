/*
 * Checks that a throwing body ends in a report, that a refused thread ends in an error or a queued
 * task, and that a TaskGroup keeps to its limit. The case that runs out of threads lives in a
 * forked child, whose exit code from 1 to 7 tells which check failed. The tests of the group's
 * limit count tasks with atomics and threads through ThreadCount.
 */
#include "lib/task/thread.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "lib/task/group.h"
#include "lib/task/thread_limit_test_support.h"

namespace korvel::task {
namespace {

using namespace std::chrono_literals;

// Collects reports in a vector; the mutex is needed because they arrive on the threads that
// failed.
class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetThreadErrorReporter([this](std::string_view report) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(report);
    });
  }
  // The reporter outlives the fixture and captures this, so it must be unset before the fixture
  // goes away.
  void TearDown() override { SetThreadErrorReporter(nullptr); }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(ThreadTest, ExceptionLeavingAThreadIsReportedNotTerminating) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* report;
  };
  const std::vector<Case> cases = {
      {"system error", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       "worker: Resource temporarily unavailable"},
      {"runtime error", [] { throw std::runtime_error("boom"); }, "worker: boom"},
      {"not an exception", [] { throw 7; }, "worker: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::jthread> thread = StartThread("worker", c.body);
    ASSERT_TRUE(thread.has_value());
    // The report is made on the worker, so only after the join is it certain to be in the list.
    thread->join();
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().back(), c.report);
  }
  EXPECT_TRUE(RunGuarded("inline", [] {}));
  EXPECT_FALSE(RunGuarded("inline", [] { throw std::runtime_error("x"); }));
}

TEST_F(ThreadTest, TaskThatThrowsEndsAloneAndTheGroupGoesOn) {
  TaskGroup group;
  std::atomic<int> ran{0};
  // The exception shows up in a report, not in Go's result, which is already true once the task is
  // accepted.
  ASSERT_TRUE(group.Go([](const Context&) { throw std::runtime_error("bad task"); }));
  group.Wait();
  ASSERT_TRUE(group.Go([&](const Context&) { ++ran; }));
  group.Wait();
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0], "task: bad task");
}

TEST(ThreadLimitTest, RefusedThreadIsAnErrorAndTheGroupQueuesBehindARunningTask) {
  testing::ExpectChildSucceeds([] {
    TaskGroup group;
    Event release;
    std::atomic<int> ran{0};
    // One task runs before the limit: it takes up what the system refuses later.
    if (!group.Go([&](const Context&) { release.Wait(); ++ran; })) return 1;
    // The limit equals the threads alive now, the waiting task's among them, so the next start is
    // refused.
    if (!testing::LimitThreads(0)) return 2;
    Result<std::jthread> refused = StartThread("refused", [] {});
    if (refused.has_value() || refused.error().What().find("failed to start thread refused") != 0) return 3;
    // No thread can start, so these are accepted only by queueing behind the task held at release.
    // With that one, ran must reach 1 + 3 = 4.
    for (int i = 0; i < 3; ++i) {
      if (!group.Go([&](const Context&) { ++ran; })) return 4;
    }
    release.Set();
    group.Wait();
    if (ran != 4) return 5;
    // With no task left running, nothing would take one up.
    if (!testing::LimitThreads(0)) return 6;
    if (group.Go([](const Context&) {})) return 7;
    return 0;
  });
}

TEST(TaskGroupLimitTest, RunsAtMostTheLimitAtOnceAndEveryTaskInTheEnd) {
  constexpr size_t kLimit = 3;
  TaskGroup group(Context::Background(), kLimit);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  const size_t before = testing::ThreadCount();
  size_t threads = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(group.Go([&](const Context&) {
      const int now = ++running;
      // Raises most to now. A failed exchange reloads seen: with now 3 and most going from 1 to 2
      // meanwhile, seen becomes 2 and 3 is tried again; had another task stored 3, the loop would
      // end.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    }));
    // Sampled after each Go and relative to before, so threads that existed ahead of the group
    // don't count.
    threads = std::max(threads, testing::ThreadCount() - before);
  }
  group.Wait();
  EXPECT_EQ(done, 40);
  EXPECT_LE(most, static_cast<int>(kLimit));
  EXPECT_LE(threads, kLimit + 1);  // one ended thread may wait to be joined
}

// Set when the thread that made it ends, after its function returned.
struct SetAtThreadEnd {
  Event* event = nullptr;
  ~SetAtThreadEnd() {
    if (event != nullptr) event->Set();
  }
};

TEST(TaskGroupLimitTest, StopDropsQueuedTasks) {
  TaskGroup group(Context::Background(), 1);
  std::atomic<int> ran{0};
  Event thread_ended;
  ASSERT_TRUE(group.Go([&](const Context& ctx) {
    // A thread_local is destroyed after the thread's function has returned, so the event means
    // that this thread can take no further task from the queue.
    thread_local SetAtThreadEnd at_end;
    at_end.event = &thread_ended;
    ctx.Wait();
    ++ran;
  }));
  // The limit of 1 is used up by the waiting task, so all five stay queued.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(group.Go([&](const Context&) { ++ran; }));
  // Stop's thread, cancelling, lets the task's thread take all it can before
  // Stop goes on: whatever was still queued at the cancellation runs then.
  auto hold_stop = group.context().AfterCancel([&] { thread_ended.Wait(); });
  group.Stop();
  // Only the first task counts; queued tasks run after the cancellation would raise this to as
  // much as 6.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace korvel::task
