#include "lib/task/group.h"

#include <atomic>

#include <gtest/gtest.h>

namespace korvel::task {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.Go([&](const Context& ctx) {
        ctx.Wait();
        ++finished;
      }));
    }
    group.Stop();
    EXPECT_EQ(finished, 4);
    EXPECT_FALSE(group.Go([](const Context&) {}));
  }
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  Context parent = Context::Background().WithCancel();
  TaskGroup group(parent);
  std::atomic<bool> saw_cancel{false};
  group.Go([&](const Context& ctx) { saw_cancel = ctx.WaitFor(5s); });
  parent.Cancel();
  group.Wait();
  EXPECT_TRUE(saw_cancel);
}

TEST(EventTest, SetOnceWakesWaiters) {
  Event event;
  std::jthread setter([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(event.Set());
  });
  EXPECT_TRUE(event.WaitFor(5s));
  setter.join();
  EXPECT_FALSE(event.Set());
}

TEST(EventTest, ContextEndsTheWait) {
  Event event;
  Context ctx = Context::Background().WithTimeout(20ms);
  auto start = Clock::now();
  EXPECT_FALSE(event.WaitFor(ctx, 5s));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  wg.Add(2);
  std::jthread a([&] { wg.Done(); });
  EXPECT_FALSE(wg.WaitFor(20ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(5s));
}

TEST(EveryTest, RunsAtOnceThenPeriodicallyUntilCancelled) {
  Context ctx = Context::Background().WithCancel();
  int runs = 0;
  Every(ctx, 5ms, [&] {
    if (++runs == 3) ctx.Cancel();
    return true;
  });
  EXPECT_EQ(runs, 3);
  Every(Context::Background(), 1h, [&] { return ++runs < 5 && false; });
  EXPECT_EQ(runs, 4);
}

TEST(SleepForTest, CancelledSleepReturnsEarly) {
  Context ctx = Context::Background().WithTimeout(10ms);
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(ctx, 10s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

}  // namespace
}  // namespace korvel::task
