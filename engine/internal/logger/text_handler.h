// The text-mode handler: "LEVEL: 2025/03/01 14:05:09 message" lines, each also
// pushed to a log ring.
#pragma once

#include <mutex>

#include "engine/internal/logger/handler.h"
#include "engine/internal/logger/ring_buffer.h"

namespace korvel::engine::internal::logger {

class TextHandler : public Handler {
 public:
  TextHandler(Writer writer, LevelVar level, LogRingBuffer& ring);

  bool Enabled(int64_t record_level) const override;
  // Writes the line and pushes it to the ring as one step, so lines reach the
  // writer and the ring in the same order; the push happens even when the
  // write fails.
  Status Handle(const Record& record) override;

 private:
  std::mutex mu_;  // makes write + push one step; taken before the ring's lock
  Writer writer_;
  LevelVar level_;
  LogRingBuffer& ring_;
};

}  // namespace korvel::engine::internal::logger
