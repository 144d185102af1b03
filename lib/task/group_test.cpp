#include "lib/task/group.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

// The process's mapped memory, in bytes.
size_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

size_t ThreadStackBytes() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// A thread that has ended keeps its stack mapped until it is joined, so a
// group that joined only at Stop grew by a stack per task it ever ran.
TEST(TaskGroupTest, EndedTasksAreJoinedWithoutStop) {
  const size_t stack = ThreadStackBytes();
  ASSERT_GT(stack, 0u);
  constexpr int kTasks = 100;
  Event gate;
  std::atomic<int> finished{0};
  TaskGroup group;  // after what its tasks use
  // glibc gives a thread that allocates a malloc arena of its own (64 MiB of
  // address space, which VmSize counts too); with one arena the measure is
  // the stacks'. Sanitizer allocators have no arenas and ignore this.
  ::mallopt(M_ARENA_MAX, 1);
  const size_t before = MappedBytes();
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.Go([&](const Context&) {
      gate.Wait();
      ++finished;
    }));
  }
  gate.Set();
  // Each ending task joins the one that ended before it; glibc keeps only a
  // small cache of freed stacks.
  const size_t limit = before + kTasks * stack / 4;
  const auto deadline = Clock::now() + 10s;
  while ((finished < kTasks || MappedBytes() > limit) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, kTasks);
  EXPECT_LE(MappedBytes(), limit) << "grew by " << (MappedBytes() - before) / stack << " stacks";

  // Tasks started one after another: Go joins what has ended.
  const size_t sequential_before = MappedBytes();
  for (int i = 0; i < kTasks; ++i) {
    Event done;
    ASSERT_TRUE(group.Go([&done](const Context&) { done.Set(); }));
    done.Wait();
  }
  EXPECT_LE(MappedBytes(), sequential_before + kTasks * stack / 4);
  group.Stop();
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

// A waiter that sees the signal may free it at once, while the signalling
// thread is still inside Set (or Done); the race detector sees any touch of
// the freed object there.
TEST(EventTest, AWaiterMayDestroyItAsSoonAsTheWaitReturns) {
  for (int i = 0; i < 20; ++i) {
    auto event = std::make_unique<Event>();
    std::jthread setter([e = event.get()] { e->Set(); });
    if (i % 2) {
      event->Wait();
    } else {
      ASSERT_TRUE(event->WaitFor(30s));
    }
    event.reset();
  }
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

TEST(WaitGroupTest, AWaiterMayDestroyItAsSoonAsTheWaitReturns) {
  for (int i = 0; i < 20; ++i) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add();
    std::jthread worker([w = wg.get()] { w->Done(); });
    wg->Wait();
    wg.reset();
  }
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
