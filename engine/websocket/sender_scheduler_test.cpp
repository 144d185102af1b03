// The periodic senders' scheduler with a channel the test controls: how it
// counts, keeps each schedule while one write is slow, waits while
// disconnected, and bounds what it holds. The client's tests
// (messaging_test.cpp) run the same senders against the fake control server.
#include "engine/websocket/sender_scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/websocket/client_test_support.h"
#include "lib/task/thread_limit_test_support.h"

namespace korvel::engine::websocket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A connection the test switches; sends of a type given to Hold wait until Release.
class TestChannel {
 public:
  SenderScheduler::Channel Make() {
    return SenderScheduler::Channel{
        .disconnected = [this] { return disconnected.load(); },
        .can_send = [this] { return connected.load(); },
        .send = [this](const std::string& type, const json& data) { Send(type, data); },
    };
  }

  void Hold(std::string type) {
    std::lock_guard lock(mu_);
    held_ = std::move(type);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  // Whether a held send is being written now.
  bool Holding() const {
    std::lock_guard lock(mu_);
    return holding_;
  }

  std::vector<Clock::time_point> TimesOf(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> times;
    for (const auto& [t, at, data] : sent_)
      if (t == type) times.push_back(at);
    return times;
  }
  std::vector<json> DataOf(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& [t, at, data] : sent_)
      if (t == type) out.push_back(data);
    return out;
  }
  std::vector<std::string> Order() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [t, at, data] : sent_) out.push_back(t);
    return out;
  }

  std::atomic<bool> disconnected{false};
  std::atomic<bool> connected{true};

 private:
  void Send(const std::string& type, const json& data) {
    std::unique_lock lock(mu_);
    sent_.emplace_back(type, Clock::now(), data);
    if (held_ != type) return;
    holding_ = true;
    cv_.wait(lock, [&] { return held_ != type; });
    holding_ = false;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  bool holding_ = false;
  std::vector<std::tuple<std::string, Clock::time_point, json>> sent_;
};

class SenderSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Clear(); }

  std::unique_ptr<SenderScheduler> Make(std::size_t max_capped = 64) {
    return std::make_unique<SenderScheduler>(channel_.Make(), 10ms, max_capped, max_capped);
  }

  TestChannel channel_;
};

TEST_F(SenderSchedulerTest, FirstSendsGoInStartOrderThenEachEndsAfterItsMaximum) {
  auto scheduler = Make();
  const auto start = Clock::now();
  for (const char* type : {"a", "b", "c"}) scheduler->Start(type, {{"n", type}}, 30ms, 3, SenderKind::kCapped);
  ASSERT_TRUE(Eventually([&] {
    return LogCapture::Get().Contains("websocket: SendMessageInterval timed out after 3 attempts for message type: c");
  }));
  const auto order = channel_.Order();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3), (std::vector<std::string>{"a", "b", "c"}));
  for (const char* type : {"a", "b", "c"}) {
    const auto times = channel_.TimesOf(type);
    ASSERT_EQ(times.size(), 3u) << type;
    // One interval after another from the start, never sooner.
    EXPECT_GE(times[2] - start, 60ms) << type;
    EXPECT_EQ(channel_.DataOf(type)[2], json({{"n", type}}));
  }
  EXPECT_EQ(scheduler->CappedHeld(), 0u);
}

// One write takes twenty intervals of another sender: that sender's sends
// wait behind it, but its ticks keep their schedule and come back one at a
// time, with no burst of the ticks it missed and no pile of queued sends.
TEST_F(SenderSchedulerTest, ASlowWriteShiftsNoOtherSchedule) {
  auto scheduler = Make();
  channel_.Hold("slow");
  auto slow = scheduler->Start("slow", {}, 1h, -1, SenderKind::kCapped);
  ASSERT_TRUE(Eventually([&] { return channel_.Holding(); }));
  const auto start = Clock::now();
  auto steady = scheduler->Start("steady", {}, 20ms, -1, SenderKind::kCapped);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(channel_.TimesOf("steady").empty()) << "a send passed the write under way";
  channel_.Release();
  ASSERT_TRUE(Eventually([&] { return channel_.TimesOf("steady").size() >= 6; }));
  steady.stop();
  const auto elapsed = Clock::now() - start;
  const auto times = channel_.TimesOf("steady");
  // The queued first send, then one per tick at most.
  EXPECT_LE(static_cast<long>(times.size()), elapsed / 20ms + 2);
  // A send waits for the last to leave the writer, and then for a tick of its
  // own: however late the machine runs the writer, three sends after one
  // take at least an interval, where missed ticks would come as a burst.
  for (size_t i = 3; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 3], 20ms) << "send " << i;
  EXPECT_TRUE(slow.running());
}

// A new sender's first send does not wait behind the repeats of senders
// started before it: thousands of repeating requests never delay a new one.
TEST_F(SenderSchedulerTest, FirstSendsGoBeforeRepeatsThatWait) {
  auto scheduler = Make();
  auto repeating = scheduler->Start("repeat", {}, 20ms, -1, SenderKind::kCapped);
  ASSERT_TRUE(Eventually([&] { return !channel_.TimesOf("repeat").empty(); }));
  channel_.Hold("slow");
  scheduler->Start("slow", {}, 1h, -1, SenderKind::kCapped);
  ASSERT_TRUE(Eventually([&] { return channel_.Holding(); }));
  std::this_thread::sleep_for(100ms);  // a repeat falls due meanwhile and waits
  scheduler->Start("new", {}, 1h, -1, SenderKind::kCapped);
  channel_.Release();
  ASSERT_TRUE(Eventually([&] { return channel_.TimesOf("new").size() == 1 && channel_.TimesOf("repeat").size() >= 2; }));
  repeating.stop();
  const auto order = channel_.Order();
  const auto slow = std::find(order.begin(), order.end(), "slow");
  ASSERT_NE(slow, order.end());
  ASSERT_NE(slow + 1, order.end());
  EXPECT_EQ(*(slow + 1), "new");
}

TEST_F(SenderSchedulerTest, ExplicitlyDisconnectedTicksAreNotCounted) {
  auto scheduler = Make();
  channel_.disconnected = true;
  scheduler->Start("later", {}, 20ms, 3, SenderKind::kCapped);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(channel_.TimesOf("later").empty());
  channel_.disconnected = false;
  ASSERT_TRUE(Eventually([&] {
    return LogCapture::Get().Contains("timed out after 3 attempts for message type: later");
  }));
  EXPECT_EQ(channel_.TimesOf("later").size(), 3u);
}

// The bound counts what is in memory: live senders, and stopped ones whose
// first send still waits for the writer. Essential senders are not counted.
TEST_F(SenderSchedulerTest, HeldSendersAreBoundedAndEndedOnesMakeRoom) {
  auto scheduler = Make(3);
  channel_.Hold("first");
  auto first = scheduler->Start("first", {}, 1h, -1, SenderKind::kCapped);
  ASSERT_TRUE(Eventually([&] { return channel_.Holding(); }));
  auto second = scheduler->Start("second", {}, 1h, -1, SenderKind::kCapped);
  auto third = scheduler->Start("third", {}, 1h, -1, SenderKind::kCapped);
  second.stop();
  third.stop();
  EXPECT_FALSE(third.running());
  EXPECT_EQ(scheduler->CappedHeld(), 3u) << "their first sends still wait";

  auto refused = scheduler->Start("refused", {}, 1h, -1, SenderKind::kCapped);
  EXPECT_FALSE(refused.stop) << "a refused sender has no stop";
  EXPECT_FALSE(refused.running());
  refused.update({{"n", 1}});
  EXPECT_TRUE(LogCapture::Get().Contains(
      "websocket: Not sending refused periodically: 3 periodic senders are running already"));
  auto essential = scheduler->Start("essential", {}, 1h, -1, SenderKind::kEssential);
  EXPECT_TRUE(essential.running());

  channel_.Release();
  ASSERT_TRUE(Eventually([&] { return scheduler->CappedHeld() == 1u; }));
  EXPECT_EQ(channel_.TimesOf("second").size(), 1u) << "a stop leaves the first send";
  EXPECT_EQ(channel_.TimesOf("third").size(), 1u);
  auto next = scheduler->Start("next", {}, 1h, -1, SenderKind::kCapped);
  EXPECT_TRUE(next.running());
  EXPECT_TRUE(channel_.TimesOf("refused").empty());
}

// Thousands of senders on the two threads, each sending its count.
TEST_F(SenderSchedulerTest, ThousandsOfSendersNeedNoThreadOfTheirOwn) {
  // The race detector's runtime starts a thread of its own with the first
  // one the process starts: that one is counted in threads.
  std::thread([] {}).join();
  const size_t threads = task::testing::ThreadCount();
  auto scheduler = Make(70000);
  EXPECT_EQ(task::testing::ThreadCount(), threads + 2);
  constexpr int kSenders = 5000;
  for (int i = 0; i < kSenders; ++i) scheduler->Start("many", {{"n", i}}, 50ms, 2, SenderKind::kCapped);
  EXPECT_EQ(task::testing::ThreadCount(), threads + 2);
  ASSERT_TRUE(Eventually([&] { return scheduler->CappedHeld() == 0u; }, 60s));
  EXPECT_EQ(channel_.TimesOf("many").size(), 2u * kSenders);
}

// Destroying the scheduler while a write is under way waits for that write
// only; nothing queued behind it is sent.
TEST_F(SenderSchedulerTest, DestroyedWhileAWriteIsUnderWay) {
  auto scheduler = Make();
  channel_.Hold("blocked");
  scheduler->Start("blocked", {}, 1h, -1, SenderKind::kCapped);
  ASSERT_TRUE(Eventually([&] { return channel_.Holding(); }));
  scheduler->Start("behind", {}, 1h, -1, SenderKind::kCapped);
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    channel_.Release();
  });
  scheduler.reset();
  release.join();
  EXPECT_TRUE(channel_.TimesOf("behind").empty());
}

}  // namespace
}  // namespace korvel::engine::websocket
