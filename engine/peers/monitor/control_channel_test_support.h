// Test support: the control channel as a record of the requests the path
// monitor starts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/peers/monitor/control_channel.h"

namespace korvel::engine::peers::monitor::testing {

// The control channel as a record of requests: each sender is one entry,
// stopped when the monitor stops it.
class RecordingChannel final : public ControlChannel {
 public:
  struct Sent {
    std::string type;
    nlohmann::json data;
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  std::function<void()> SendMessageInterval(const std::string& type, nlohmann::json data, std::chrono::nanoseconds, int) override {
    if (beforeSend) beforeSend(type);
    if (refusing) return {};
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    sent_.push_back({type, std::move(data), stopped});
    return [stopped] { *stopped = true; };
  }
  // Refuses every new sender, as a channel at its bound does.
  std::atomic<bool> refusing{false};
  // Runs on the sender's thread before each sender is recorded, which it may
  // hold up; set it before the monitor starts.
  std::function<void(const std::string& type)> beforeSend;
  std::vector<Sent> Of(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<Sent> found;
    for (const Sent& s : sent_)
      if (s.type == type) found.push_back(s);
    return found;
  }
  size_t Running(const std::string& type) {
    size_t n = 0;
    for (const Sent& s : Of(type)) n += !*s.stopped;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace korvel::engine::peers::monitor::testing
