// A site's gateway for tests, answering tunnel echo probes on a bound UDP
// socket, testers with short intervals, and a count of the threads they take.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/peers/monitor/tunnel_tester.h"
#include "lib/fsutil/unique_fd.h"
#include "tests/fixtures/null_tunnel/null_tunnel.h"

namespace korvel::engine::peers::monitor {

// The site's gateway: answers tunnel echo probes on a bound UDP socket.
class Gateway {
 public:
  // kFreshStamp answers with the time of the answer in place of the echoed
  // stamp, as a gateway that wants to look close would. kOneBehind answers
  // each probe late: when the next one arrives.
  enum class Mode { kAnswer, kSilent, kEchoAsIs, kOtherMagic, kShort, kFreshStamp, kOneBehind };

  explicit Gateway(fsutil::UniqueFd fd) : fd_(std::move(fd)) {
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // On 127.0.0.1, any free port.
  static std::unique_ptr<Gateway> OnLoopback() {
    return std::make_unique<Gateway>(korvel::testing::UdpSocket("127.0.0.1", 0));
  }
  ~Gateway() {
    thread_.request_stop();
    thread_.join();
  }

  std::string address() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(local.sin_port));
  }
  void set_mode(Mode mode) { mode_ = mode; }
  int probes() const { return probes_; }
  // The probes once every datagram that has reached the socket is counted:
  // after the sender stopped, no later probe can arrive.
  int SettledProbes() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        int queued = 0;
        if (::ioctl(fd_.get(), FIONREAD, &queued) != 0 || queued == 0) return probes_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::vector<std::chrono::steady_clock::time_point> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::vector<uint8_t> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) != 1) continue;
      std::vector<uint8_t> probe(64);
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      {
        // Taken and counted under mu_, so SettledProbes sees either the
        // datagram queued or its count.
        std::lock_guard lock(mu_);
        ssize_t n = ::recvfrom(fd_.get(), probe.data(), probe.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &length);
        if (n <= 0) continue;
        probe.resize(static_cast<size_t>(n));
        arrivals_.push_back(std::chrono::steady_clock::now());
        last_ = probe;
        ++probes_;
      }
      std::vector<uint8_t> reply = probe;
      switch (mode_.load()) {
        case Mode::kSilent:
          continue;
        case Mode::kOneBehind:
          reply = std::exchange(previous_, probe);
          if (reply.empty()) continue;
          reply[4] = 2;
          break;
        case Mode::kAnswer:
          reply[4] = 2;
          break;
        case Mode::kEchoAsIs:
          break;
        case Mode::kOtherMagic:
          reply[4] = 2;
          reply[0] = 0xDF;
          break;
        case Mode::kShort:
          reply[4] = 2;
          reply.pop_back();
          break;
        case Mode::kFreshStamp: {
          reply[4] = 2;
          auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
          for (int i = 12; i >= 5; --i, now >>= 8) reply[static_cast<size_t>(i)] = static_cast<uint8_t>(now);
          break;
        }
      }
      ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  fsutil::UniqueFd fd_;
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<int> probes_{0};
  std::mutex mu_;  // guards arrivals_, last_ and taking a datagram off the socket
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::vector<uint8_t> last_;
  std::vector<uint8_t> previous_;  // kOneBehind's probe still to answer; the serving thread's own
  std::jthread thread_;
};

// The threads of this process.
inline int Threads() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// Short intervals, in the same proportions as the defaults.
inline ClientOptions FastTester() {
  return {.timeout = std::chrono::milliseconds(30),
          .minInterval = std::chrono::milliseconds(40),
          .maxInterval = std::chrono::milliseconds(200),
          .retryPause = std::chrono::milliseconds(10),
          .cycleSlack = std::chrono::milliseconds(50),
          .probeNowBudget = std::chrono::milliseconds(35),
          .icmpFallbackBudget = std::chrono::milliseconds(100)};
}

}  // namespace korvel::engine::peers::monitor
