// Collects the engine's log lines, written while it lives, for a test; the
// standard output gets them again afterwards.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "engine/internal/logger/logger.h"

namespace korvel::engine::internal::logger::testing {

class LogCapture {
 public:
  LogCapture() {
    SetOutput([this](std::string_view line) -> Status {
      std::lock_guard lock(mu_);
      text_ += line;
      return {};
    });
  }
  ~LogCapture() { SetOutput(StdoutWriter()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // leaf; guards text_
  std::string text_;
};

}  // namespace korvel::engine::internal::logger::testing
