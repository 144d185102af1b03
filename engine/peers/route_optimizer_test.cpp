/*
 * Exercises the optimiser's task through its public calls alone, counting passes in an atomic that
 * the callback raises. The interval is a few milliseconds where ticks should fire and one hour
 * where only triggers may cause a pass. Expected passes are polled for with a bounded wait, while
 * a short fixed sleep shows that nothing further ran. The counters are declared before the
 * optimiser, so its destructor stops the task before they go.
 */
#include "engine/peers/route_optimizer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/peers/peers_test_support.h"
#include "lib/task/group.h"
#include "lib/task/thread_limit_test_support.h"

namespace korvel::engine::peers {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(RouteOptimizer, TicksRunPasses) {
  std::atomic<int> passes{0};
  RouteOptimizer optimizer(milliseconds(5));
  optimizer.Start([&] { ++passes; });
  for (int i = 0; i < 400 && passes < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_GE(passes.load(), 3);
}

TEST(RouteOptimizer, NoPassBeforeTheFirstTickOrTrigger) {
  std::atomic<int> passes{0};
  RouteOptimizer optimizer(hours(1));
  optimizer.Start([&] { ++passes; });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(passes.load(), 0);
  optimizer.Trigger();
  for (int i = 0; i < 400 && passes == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(passes.load(), 1);
}

TEST(RouteOptimizer, ABurstOfTriggersCollapsesIntoOneQueuedPass) {
  std::atomic<int> passes{0};
  task::Event entered;
  task::Event release;
  RouteOptimizer optimizer(hours(1));
  optimizer.Start([&] {
    ++passes;
    entered.Set();
    release.Wait();
  });
  optimizer.Trigger();
  // Once the first pass has entered, its own request is used up, so the ten triggers below ask for
  // a further pass instead of merging into this one.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(5)));
  for (int i = 0; i < 10; ++i) optimizer.Trigger();
  release.Set();
  for (int i = 0; i < 400 && passes < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  // The loop ends at two passes, so a third would go unseen without this extra time.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(passes.load(), 2) << "the running pass and one queued";
}

TEST(RouteOptimizer, StopWaitsForTheTaskAndIsIdempotent) {
  std::atomic<int> passes{0};
  RouteOptimizer optimizer(milliseconds(1));
  optimizer.Start([&] { ++passes; });
  std::this_thread::sleep_for(milliseconds(20));
  optimizer.Stop();
  // Read after Stop has returned, when no pass can still raise the count.
  const int stopped_at = passes.load();
  optimizer.Trigger();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(passes.load(), stopped_at);
  optimizer.Stop();
}

// A host out of threads: no pass runs and each refusal is an error line; the
// path change after threads are there again starts the task, and its pass
// comes at once.
TEST(RouteOptimizer, RefusedTaskNeverEndsTheProcessAndStartsOnALaterTrigger) {
  task::testing::ExpectChildSucceeds([] {
    testing::LogCapture logs;
    std::atomic<int> passes{0};
    RouteOptimizer optimizer(hours(1));
    if (!task::testing::LimitThreads(0)) return 1;
    optimizer.Start([&] { ++passes; });
    optimizer.Trigger();
    if (passes != 0) return 2;
    const std::string refused = "Not optimizing routes until the next path change: failed to start thread route optimizer";
    const std::string text = logs.Text();
    // Start and Trigger each try to start the task, so the line must occur twice; the second
    // search begins one past the first hit.
    const size_t first = text.find(refused);
    if (first == std::string::npos || text.find(refused, first + 1) == std::string::npos) return 3;
    if (!task::testing::UnlimitThreads()) return 4;
    optimizer.Trigger();
    for (int i = 0; i < 2000 && passes == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    if (passes != 1) return 5;
    optimizer.Stop();
    optimizer.Trigger();
    // A count of one means Stop ended the task and the Trigger after it started no other.
    return task::testing::ThreadCount() == 1 ? 0 : 6;
  });
}

}  // namespace
}  // namespace korvel::engine::peers
