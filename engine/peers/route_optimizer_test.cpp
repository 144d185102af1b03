#include "engine/peers/route_optimizer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lib/task/group.h"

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
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(5)));
  for (int i = 0; i < 10; ++i) optimizer.Trigger();
  release.Set();
  for (int i = 0; i < 400 && passes < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(passes.load(), 2) << "the running pass and one queued";
}

TEST(RouteOptimizer, StopWaitsForTheTaskAndIsIdempotent) {
  std::atomic<int> passes{0};
  RouteOptimizer optimizer(milliseconds(1));
  optimizer.Start([&] { ++passes; });
  std::this_thread::sleep_for(milliseconds(20));
  optimizer.Stop();
  const int stopped_at = passes.load();
  optimizer.Trigger();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(passes.load(), stopped_at);
  optimizer.Stop();
}

}  // namespace
}  // namespace korvel::engine::peers
