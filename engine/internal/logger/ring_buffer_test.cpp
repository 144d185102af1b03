/*
 * Exercises LogRingBuffer through its public calls: which entries survive when more are pushed
 * than fit, how a level filter and a count combine, what Clear leaves behind, and how much heap
 * the ring holds. IDs are the main yardstick: they start at 1 and rise by one with each push, so a
 * list of them shows both which entries came back and in which order.
 */
#include "engine/internal/logger/ring_buffer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/internal/logger/heap_test_support.h"

namespace korvel::engine::internal::logger {
namespace {

std::vector<int64_t> IDs(const std::vector<LogEntry>& entries) {
  std::vector<int64_t> ids;
  for (const LogEntry& entry : entries) ids.push_back(entry.ID);
  return ids;
}

TEST(LogRingBuffer, KeepsTheNewestEntriesOldestFirst) {
  LogRingBuffer ring(1000);
  // One push more than there are slots: ID 1 is overwritten, so the list runs from 2 to 1001.
  for (int i = 1; i <= 1001; ++i) ring.Push("info", fmt::format("line {}", i));
  std::vector<LogEntry> all = ring.GetRecent(0, "");
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().ID, 2);
  EXPECT_EQ(all.front().Message, "line 2");
  EXPECT_EQ(all.back().ID, 1001);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].ID, all[i - 1].ID + 1);
  // Zero, a negative count and one above the capacity all ask for everything held.
  EXPECT_EQ(ring.GetRecent(-3, "").size(), 1000u);
  EXPECT_EQ(ring.GetRecent(5000, "").size(), 1000u);
}

TEST(LogRingBuffer, FiltersByExactLevelAndKeepsTheNewestMatches) {
  LogRingBuffer ring(50);
  // IDs 1..20; every third entry is an error: 3, 6, 9, 12, 15, 18.
  for (int i = 1; i <= 20; ++i) ring.Push(i % 3 == 0 ? "error" : "info", "m");
  // The filter comes before the count: the newest five of six matches drop only ID 3. Counting
  // first would look at 16..20 and find just 18.
  EXPECT_EQ(IDs(ring.GetRecent(5, "error")), (std::vector<int64_t>{6, 9, 12, 15, 18}));
  EXPECT_EQ(IDs(ring.GetRecent(0, "error")), (std::vector<int64_t>{3, 6, 9, 12, 15, 18}));
  EXPECT_TRUE(ring.GetRecent(0, "INFO").empty());
  EXPECT_EQ(ring.GetRecent(0, "all"), ring.GetRecent(0, ""));
  EXPECT_EQ(IDs(ring.GetRecent(2, "all")), (std::vector<int64_t>{19, 20}));

  LogRingBuffer few(50);
  for (int i = 0; i < 3; ++i) few.Push("error", "e");
  few.Push("info", "i");
  EXPECT_EQ(IDs(few.GetRecent(5, "error")), (std::vector<int64_t>{1, 2, 3}));
}

TEST(LogRingBuffer, ClearEmptiesButKeepsNumbering) {
  LogRingBuffer ring(3);
  for (int i = 0; i < 5; ++i) ring.Push("info", "m");
  ring.Clear();
  EXPECT_TRUE(ring.GetRecent(0, "").empty());
  ring.Push("warn", "after");
  std::vector<LogEntry> entries = ring.GetRecent(0, "");
  ASSERT_EQ(entries.size(), 1u);
  // The five pushes before Clear used up IDs 1 to 5.
  EXPECT_EQ(entries[0].ID, 6);
  EXPECT_EQ(entries[0].Level, "warn");
}

// Long lines overwritten by short ones, or cleared, leave nothing behind:
// the ring holds what its live entries hold.
TEST(LogRingBuffer, MemoryFollowsTheLiveEntries) {
  constexpr int kSlots = 100;
  constexpr int64_t kSlack = 64 * 1024;
  const std::string long_line(256 * 1024, 'x');
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "cleared" : "overwritten");
    LogRingBuffer ring(kSlots);
    const int64_t before = testing::HeapInUse();
    for (int i = 0; i < kSlots; ++i) ring.Push("info", long_line);
    // Shows that the heap probe sees the 100 lines of 256 KiB; otherwise the upper bound below
    // could pass without measuring anything.
    ASSERT_GE(testing::HeapInUse() - before, kSlots * static_cast<int64_t>(long_line.size()));
    if (clear) {
      ring.Clear();
    } else {
      for (int i = 0; i < kSlots; ++i) ring.Push("info", "short");
    }
    EXPECT_LT(testing::HeapInUse() - before, kSlack);
  }
}

TEST(LogRingBuffer, ConcurrentPushesGetDistinctRisingIDs) {
  LogRingBuffer ring(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ring.Push("debug", "x");
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<LogEntry> entries = ring.GetRecent(0, "");
  // Four threads times 1000 pushes fill the ring exactly, so no entry is overwritten.
  ASSERT_EQ(entries.size(), 4000u);
  for (size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].ID, static_cast<int64_t>(i) + 1);
}

}  // namespace
}  // namespace korvel::engine::internal::logger
