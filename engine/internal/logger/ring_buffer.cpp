#include "engine/internal/logger/ring_buffer.h"

#include <mutex>

namespace korvel::engine::internal::logger {
namespace {

// Gives a slot a string of its own: assigning, even a temporary, would keep
// the capacity of the longest line the slot ever held, and the ring would
// hold far more than its entries.
void Replace(std::string& slot, std::string_view text) { std::string(text).swap(slot); }

}  // namespace

LogRingBuffer::LogRingBuffer(int capacity) : capacity_(capacity > 0 ? capacity : 1), entries_(capacity_) {}

void LogRingBuffer::Push(std::string_view level, std::string_view message) {
  std::unique_lock lock(mu_);
  int slot;
  if (count_ < capacity_) {
    slot = (start_ + count_) % capacity_;
    ++count_;
  } else {
    slot = start_;
    start_ = (start_ + 1) % capacity_;
  }
  LogEntry& entry = entries_[slot];
  entry.ID = seq_.fetch_add(1) + 1;
  entry.Timestamp = std::chrono::system_clock::now();
  Replace(entry.Level, level);
  Replace(entry.Message, message);
}

std::vector<LogEntry> LogRingBuffer::GetRecent(int limit, std::string_view level) const {
  std::shared_lock lock(mu_);
  if (limit <= 0 || limit > count_) limit = count_;
  const bool every_level = level.empty() || level == "all";
  // Walk newest to oldest so at most `limit` entries are copied, then reverse.
  std::vector<LogEntry> chosen;
  for (int i = count_ - 1; i >= 0 && static_cast<int>(chosen.size()) < limit; --i) {
    const LogEntry& entry = entries_[(start_ + i) % capacity_];
    if (every_level || entry.Level == level) chosen.push_back(entry);
  }
  return {chosen.rbegin(), chosen.rend()};
}

void LogRingBuffer::Clear() {
  std::unique_lock lock(mu_);
  for (LogEntry& entry : entries_) {
    Replace(entry.Level, "");
    Replace(entry.Message, "");
  }
  start_ = 0;
  count_ = 0;
}

LogRingBuffer& ProcessRing() {
  static LogRingBuffer ring(1000);
  return ring;
}

void PushLog(std::string_view level, std::string_view message) { ProcessRing().Push(level, message); }

std::vector<LogEntry> GetRecentLogs(int limit, std::string_view level) {
  return ProcessRing().GetRecent(limit, level);
}

void ClearLogs() { ProcessRing().Clear(); }

}  // namespace korvel::engine::internal::logger
