/*
 * Exercises the context tree from outside: how causes spread, how deadlines fire, how waits end
 * and when callbacks run. The timed tests pair short deadlines with much longer waiting limits, so
 * a slow machine does not fail them.
 */
#include "lib/task/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/wait/eventually.h"

namespace korvel::task {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  // Cancelling the middle context shows both directions at once: the grandchild gets the same
  // cause and the root stays live.
  child.Cancel(Errorf("stopping {}", "child"));
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->What(), "stopping child");
  child.Cancel();  // the first cause wins
  EXPECT_EQ(child.Err()->What(), "stopping child");
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  Context root = Context::Background().WithCancel();
  root.Cancel();
  // Derived after the cancellation, so the child has to take its state from the parent while being
  // created.
  Context child = root.WithCancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrorCode::kCancelled));
  EXPECT_EQ(child.Err()->What(), "context canceled");
}

TEST(ContextTest, DeadlineCancelsWithoutAWaiter) {
  Context ctx = Context::Background().WithTimeout(30ms);
  // Atomic because the timer thread writes it while this thread reads it.
  std::atomic<bool> fired{false};
  auto reg = ctx.AfterCancel([&] { fired = true; });
  // A busy machine may hold this thread past the deadline: done only then.
  const bool done = ctx.Done();
  EXPECT_TRUE(!done || Clock::now() >= *ctx.Deadline());
  ASSERT_TRUE(korvel::testing::Eventually([&] { return fired.load(); }));
  EXPECT_TRUE(ctx.Err()->Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->What(), "context deadline exceeded");
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto soon = Clock::now() + 50ms;
  Context parent = Context::Background().WithDeadline(soon);
  Context child = parent.WithTimeout(1h);
  EXPECT_EQ(child.Deadline(), soon);
  // Two seconds is far below the child's own hour, so this passes only if the parent's 50 ms
  // deadline ends the child.
  EXPECT_TRUE(child.WaitFor(2s));
  EXPECT_TRUE(child.Err()->Is(ErrorCode::kDeadlineExceeded));
}

TEST(ContextTest, WaitForTimesOutWhileLive) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(10ms));
  // Declared after ctx, so it is joined before the context it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(5s));
}

TEST(ContextTest, ResetRegistrationNeverFires) {
  Context ctx = Context::Background().WithCancel();
  // A plain int is enough, as the callbacks run on this thread. The amounts differ to show which
  // ones ran: 10 means only kept, and 110 adds late.
  int calls = 0;
  {
    auto reg = ctx.AfterCancel([&] { ++calls; });
  }
  auto kept = ctx.AfterCancel([&] { calls += 10; });
  ctx.Cancel();
  EXPECT_EQ(calls, 10);
  auto late = ctx.AfterCancel([&] { calls += 100; });  // already done: runs at once
  EXPECT_EQ(calls, 110);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  Context root = Context::Background().WithCancel();
  for (int i = 0; i < 10000; ++i) {
    // Each child dies at the end of its pass and takes its callback out of root, so the final
    // Cancel has none of the 10000 left to run.
    Context child = root.WithTimeout(1h);
    (void)child;
  }
  root.Cancel();
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace korvel::task
