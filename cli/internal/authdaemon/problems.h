// What went wrong while one request provisioned the host.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/logger/logger.h"

namespace korvel::cli::authdaemon {

// Every provisioning step goes on after a failure, so failures are gathered
// here: each is logged as a warning when it happens and kept, without the
// log's "auth-daemon: " mark, for the reply to the caller.
class Problems {
 public:
  template <class... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    Add(fmt::format(format, std::forward<Args>(args)...));
  }
  void Add(std::string line) {
    logger::Warning(line);
    constexpr std::string_view kMark = "auth-daemon: ";
    if (std::string_view(line).starts_with(kMark)) line.erase(0, kMark.size());
    causes_.push_back(std::move(line));
  }

  bool empty() const { return causes_.empty(); }
  const std::vector<std::string>& causes() const { return causes_; }
  // The causes joined by "; ".
  std::string Summary() const {
    std::string text;
    for (const auto& cause : causes_) text += (text.empty() ? "" : "; ") + cause;
    return text;
  }

 private:
  std::vector<std::string> causes_;
};

}  // namespace korvel::cli::authdaemon
