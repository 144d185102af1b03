// The host's own DNS servers, as the engine needs them while it runs.
//
// SystemDNSMonitor reads the host's resolvers from the best source there is,
// drops the DNS proxy's own address, keeps the servers that answer a test
// query and hands the list to its callback whenever the healthy set changes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/platform/ip_address.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/task/group.h"

namespace korvel::engine::dns {

using platform::IPAddress;

// "10.0.0.2:53", "[2001:db8::1]:53".
std::string AddrToHostPort(const IPAddress& ip);
// The servers of a resolv.conf file, as server texts, without loopback and
// link-local ones and without repeats; empty when it cannot be read.
std::vector<std::string> ParseResolvConf(const std::string& path);
// NetworkManager's servers as server texts; empty on any failure.
std::vector<std::string> ReadNetworkManagerDNS();
// The first non-empty source: systemd-resolved's upstream file (when it
// answers on the bus), NetworkManager, the file back-end's backup, then
// /etc/resolv.conf.
std::vector<std::string> ReadSystemDNS();
// One query for ". NS" to the server text; any reply is healthy. A server
// the kernel would route into the tunnel is not asked and fails.
Status ProbeDNSServer(const std::string& server, std::chrono::milliseconds timeout);
// The same texts the same number of times, in any order.
bool DNSSlicesEqual(std::vector<std::string> a, std::vector<std::string> b);

// Where a monitor reads candidates and how it checks one; the host's by default.
struct MonitorSources {
  std::function<std::vector<std::string>()> read = ReadSystemDNS;
  std::function<Status(const std::string&)> probe = [](const std::string& s) {
    return ProbeDNSServer(s, std::chrono::seconds(2));
  };
};

class SystemDNSMonitor {
 public:
  using ChangeCallback = std::function<void(const std::vector<std::string>&)>;
  using Sources = MonitorSources;

  SystemDNSMonitor(std::chrono::milliseconds interval, ChangeCallback on_change, Sources sources = {});
  // Stops and joins the task.
  ~SystemDNSMonitor();
  SystemDNSMonitor(const SystemDNSMonitor&) = delete;
  SystemDNSMonitor& operator=(const SystemDNSMonitor&) = delete;

  // One reading on the caller's thread (its callback included), then a task
  // that reads every interval until Stop or the context's end. Call once.
  void Start(const task::Context& ctx);
  // Ends the task at its next wait; a second call does nothing. Does not block.
  void Stop();
  // Never report this address (an IPv4-mapped one counts as IPv4).
  void SetExcludeIP(const IPAddress& ip);
  // A list learned elsewhere, through the same exclusion, check and change rule.
  void ReportExternal(const std::vector<std::string>& servers);

  // The steps of a reading, for the engine's and the tests' use.
  std::vector<std::string> FilterExcluded(const std::vector<std::string>& servers) const;
  void ApplyCandidates(const std::vector<std::string>& candidates);
  std::vector<std::string> FilterUnreachable(const std::vector<std::string>& servers) const;

 private:
  void Run(task::Context ctx);

  const std::chrono::milliseconds interval_;
  const ChangeCallback on_change_;
  const Sources sources_;

  mutable std::shared_mutex mu_;  // guards current_, last_raw_; leaf lock, never held across a check or the callback
  std::vector<std::string> current_;
  std::vector<std::string> last_raw_;

  mutable std::shared_mutex exclude_mu_;  // guards exclude_; leaf lock
  std::set<IPAddress> exclude_;

  task::Event stop_;
  std::jthread task_;
};

}  // namespace korvel::engine::dns
