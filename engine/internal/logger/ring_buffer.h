// The in-memory ring of the most recent text log lines, served by the local API.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/logger/time_text.h"

namespace korvel::engine::internal::logger {

struct LogEntry {
  int64_t ID = 0;       // 1 for the first entry of the process, never reset
  SystemTime Timestamp; // when the entry was pushed
  std::string Level;    // "debug", "info", "warn", "error", "fatal"
  std::string Message;  // the message and its rendered attributes, as in the text line

  bool operator==(const LogEntry&) const = default;
};

// A fixed-capacity ring. All members are thread-safe; the slots are allocated
// once, so a push costs the same whether or not the ring is full. Its memory
// follows the live entries: an overwritten or cleared slot lets go of the
// text it held.
class LogRingBuffer {
 public:
  explicit LogRingBuffer(int capacity);
  LogRingBuffer(const LogRingBuffer&) = delete;
  LogRingBuffer& operator=(const LogRingBuffer&) = delete;

  // Appends an entry with the next ID and the current time, dropping the
  // oldest entry once the ring is full.
  void Push(std::string_view level, std::string_view message);

  // Entries whose level equals `level` exactly (every entry for "" and "all"),
  // the newest `limit` of them (every match for limit <= 0), oldest first.
  std::vector<LogEntry> GetRecent(int limit, std::string_view level) const;

  // Empties the ring; IDs go on rising from where they were.
  void Clear();

  int capacity() const { return capacity_; }

 private:
  const int capacity_;
  mutable std::shared_mutex mu_;  // guards the fields below; taken after a text handler's mutex
  std::vector<LogEntry> entries_;
  int start_ = 0;
  int count_ = 0;
  std::atomic<int64_t> seq_{0};  // the last ID issued; advanced under mu_ so IDs follow ring order
};

// The process's one ring (capacity 1000).
LogRingBuffer& ProcessRing();

void PushLog(std::string_view level, std::string_view message);
std::vector<LogEntry> GetRecentLogs(int limit, std::string_view level);
void ClearLogs();

}  // namespace korvel::engine::internal::logger
