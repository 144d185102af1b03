#include "lib/wireguard/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace korvel::wireguard {
namespace {

using Queue = OrderedQueue<int>;

std::vector<Queue::Item> PushAll(Queue& queue, int count) {
  std::vector<Queue::Item> items;
  for (int i = 0; i < count; ++i) {
    items.push_back(std::make_shared<int>(i));
    EXPECT_TRUE(queue.Push(items.back()));
  }
  return items;
}

// Items finished out of order reach the stage in push order, each once, and
// only when everything before them is finished; whoever finishes the head
// runs the stage for the finished run behind it.
TEST(OrderedQueueTest, StageSeesPushOrderWhateverTheFinishOrder) {
  struct Case {
    const char* name;
    std::vector<int> finish_order;
    std::vector<std::vector<int>> staged_per_finish;  // what each Finish call runs
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2}, {{0}, {1}, {2}}},
      {"reversed", {2, 1, 0}, {{}, {}, {0, 1, 2}}},
      {"head last of a partial run", {1, 3, 0, 2}, {{}, {}, {0, 1}, {2, 3}}},
  };
  for (const Case& c : cases) {
    Queue queue(8);
    auto items = PushAll(queue, static_cast<int>(c.finish_order.size()));
    for (size_t i = 0; i < c.finish_order.size(); ++i) {
      std::vector<int> staged;
      queue.Finish(items[c.finish_order[i]], [&](int& v) { staged.push_back(v); }, [](int&) { FAIL(); });
      EXPECT_EQ(staged, c.staged_per_finish[i]) << c.name << " finish #" << i;
    }
    EXPECT_EQ(queue.Size(), 0u) << c.name;
  }
}

// Many threads finishing at once: the stage never runs twice at the same
// time and still sees every item in order.
TEST(OrderedQueueTest, OneStageAtATimeUnderConcurrentFinishes) {
  constexpr int kItems = 2000;
  Queue queue(kItems);
  auto items = PushAll(queue, kItems);
  std::vector<int> order(kItems);
  for (int i = 0; i < kItems; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  std::vector<int> staged;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < order.size();) {
        queue.Finish(
            items[order[i]],
            [&](int& v) {
              if (inside.fetch_add(1) != 0) overlapped = true;
              staged.push_back(v);
              inside.fetch_sub(1);
            },
            [](int&) {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(staged.size(), static_cast<size_t>(kItems));
  EXPECT_TRUE(std::is_sorted(staged.begin(), staged.end()));
}

// A full queue holds its pusher until the stage takes the head.
TEST(OrderedQueueTest, PushWaitsForTheStageToMakeRoom) {
  Queue queue(2);
  auto items = PushAll(queue, 2);
  auto third = std::make_shared<int>(2);
  auto pushed = std::async(std::launch::async, [&] { return queue.Push(third); });
  EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.Finish(items[0], [](int&) {}, [](int&) {});
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(queue.Size(), 2u);
}

// After Close nothing more reaches the stage: finished items are discarded,
// in whatever order they finish, pushes fail, and WaitIdle returns only
// once a stage that was running has ended.
TEST(OrderedQueueTest, CloseDiscardsAndWaitsForARunningStage) {
  Queue queue(8);
  auto items = PushAll(queue, 4);
  std::promise<void> entered, release;
  std::vector<int> staged, discarded;
  std::thread stage_thread([&] {
    queue.Finish(
        items[0],
        [&](int& v) {
          staged.push_back(v);
          if (v == 0) {
            entered.set_value();
            release.get_future().wait();
          }
        },
        [&](int& v) { discarded.push_back(v); });
  });
  entered.get_future().wait();
  queue.Close();
  EXPECT_FALSE(queue.Push(std::make_shared<int>(9)));
  auto idle = std::async(std::launch::async, [&] { queue.WaitIdle(); });
  EXPECT_EQ(idle.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  idle.get();
  stage_thread.join();
  queue.Finish(items[3], [&](int& v) { staged.push_back(v); }, [&](int& v) { discarded.push_back(v); });
  queue.Finish(items[1], [&](int& v) { staged.push_back(v); }, [&](int& v) { discarded.push_back(v); });
  EXPECT_EQ(staged, std::vector<int>{0});
  EXPECT_EQ(discarded, (std::vector<int>{3, 1}));
  EXPECT_EQ(queue.Size(), 1u);  // item 2 is still with its worker
}

}  // namespace
}  // namespace korvel::wireguard
