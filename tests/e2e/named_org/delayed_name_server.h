// A DNS server on 127.0.0.1:53 of the scenario's namespace that answers each
// question for its names after a set delay, many questions in flight at
// once, as a resolver a little way off does: the engine resolves endpoints
// there (`up --netstack-dns 127.0.0.1`).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "lib/fsutil/unique_fd.h"

namespace korvel::e2e {

class DelayedNameServer {
 public:
  // names: "site-1.corp.test" -> its IPv4 address; they have no IPv6 one.
  // Questions about the silent names are never answered, as by a resolver
  // that is gone; any other name does not exist.
  DelayedNameServer(std::map<std::string, std::string> names, std::chrono::milliseconds delay,
                    std::set<std::string> silent = {});
  ~DelayedNameServer();
  DelayedNameServer(const DelayedNameServer&) = delete;
  DelayedNameServer& operator=(const DelayedNameServer&) = delete;

  bool ok() const { return socket_.valid(); }
  // Questions received so far, and those of them about silent names.
  long questions() const { return questions_.load(); }
  long silent_questions() const { return silent_questions_.load(); }
  // Whether it answers ahead of this machine's other work (real-time).
  bool realtime() const { return realtime_.load(); }
  // When `name` was first asked about; none while it never was.
  std::optional<std::chrono::steady_clock::time_point> FirstAsked(const std::string& name) const;

 private:
  void Serve(std::stop_token stop);

  const std::map<std::string, std::string> names_;  // fully qualified, lower case
  const std::set<std::string> silent_;  // fully qualified, lower case
  const std::chrono::milliseconds delay_;
  fsutil::UniqueFd socket_;
  std::atomic<long> questions_{0};
  std::atomic<long> silent_questions_{0};
  std::atomic<bool> realtime_{false};
  mutable std::mutex mu_;  // guards first_asked_
  std::map<std::string, std::chrono::steady_clock::time_point> first_asked_;  // fully qualified, lower case
  std::jthread thread_;  // last: it ends before the fields go
};

}  // namespace korvel::e2e
