/*
 * Turns lists of candidate DNS servers into a checked list and reports it when it changes. A
 * reading from Start, from the monitor's own task or through ReportExternal passes FilterExcluded
 * and then ApplyCandidates. That step skips candidates it has just seen, has FilterUnreachable
 * probe new ones in parallel, and calls back if the healthy set differs. last_raw_ holds the
 * candidates last taken up for checking and current_ the healthy list last accepted, so an
 * unchanged reading costs no queries.
 */
#include "engine/dns/sysresolver.h"

#include <algorithm>

#include "engine/dns/platform/log.h"
#include "lib/task/thread.h"

namespace korvel::engine::dns {

using platform::LogDebug;
using platform::LogError;
using platform::LogInfo;
using platform::LogWarn;

namespace {

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Host and port of a server text; nullopt when it has no port.
std::optional<std::string> HostOf(const std::string& server) {
  // Brackets keep the colons of an IPv6 address apart from the port's: "[2001:db8::1]:53" gives
  // "2001:db8::1".
  if (server.starts_with("[")) {
    auto close = server.find("]:");
    if (close == std::string::npos) return std::nullopt;
    return server.substr(1, close - 1);
  }
  auto colon = server.rfind(':');
  // Several colons without brackets are read as a bare IPv6 address, so there is no port to cut
  // off.
  if (colon == std::string::npos || server.find(':') != colon) return std::nullopt;
  return server.substr(0, colon);
}

}  // namespace

// Both lists are taken by value, so sorting leaves the callers' order alone.
bool DNSSlicesEqual(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

SystemDNSMonitor::SystemDNSMonitor(std::chrono::milliseconds interval, ChangeCallback on_change, Sources sources)
    : interval_(interval), on_change_(std::move(on_change)), sources_(std::move(sources)) {}

SystemDNSMonitor::~SystemDNSMonitor() {
  // Stop only ends the wait between readings; the join also waits for a probe or callback already
  // under way, which still uses the members.
  Stop();
  if (task_.joinable()) task_.join();
}

void SystemDNSMonitor::Start(const task::Context& ctx) {
  ApplyCandidates(FilterExcluded(sources_.read()));
  Result<std::jthread> task = task::StartThread("system DNS monitor", [this, ctx] { Run(ctx); });
  if (!task) {
    // The servers of this first reading stay in force for the run.
    LogError("Failed to start the system DNS monitor, not watching for changes: {}", task.error());
    return;
  }
  task_ = std::move(*task);
}

void SystemDNSMonitor::Run(task::Context ctx) {
  while (!stop_.WaitFor(ctx, interval_)) {
    // The context is tested apart from the stop event, so its end does not lead to one more
    // reading.
    if (ctx.Done()) return;
    ApplyCandidates(FilterExcluded(sources_.read()));
  }
}

void SystemDNSMonitor::Stop() { stop_.Set(); }

void SystemDNSMonitor::SetExcludeIP(const IPAddress& ip) {
  std::unique_lock lock(exclude_mu_);
  // FilterExcluded looks addresses up unmapped too, so both spellings meet on one key. The new
  // entry takes effect with the next list filtered.
  exclude_.insert(ip.Unmap());
}

void SystemDNSMonitor::ReportExternal(const std::vector<std::string>& servers) { ApplyCandidates(FilterExcluded(servers)); }

std::vector<std::string> SystemDNSMonitor::FilterExcluded(const std::vector<std::string>& servers) const {
  std::shared_lock lock(exclude_mu_);
  // With nothing excluded the list passes whole, host names included; the loop below would drop
  // those.
  if (exclude_.empty()) return servers;
  std::vector<std::string> out;
  for (const auto& server : servers) {
    auto host = HostOf(server);
    if (!host) {
      out.push_back(server);
      continue;
    }
    auto ip = IPAddress::Parse(*host);
    // A host that is not an IP address cannot be compared with the set, so it is left out once any
    // exclusion exists.
    if (!ip || exclude_.contains(ip->Unmap())) continue;
    out.push_back(server);
  }
  return out;
}

void SystemDNSMonitor::ApplyCandidates(const std::vector<std::string>& candidates) {
  // An empty reading is no change: both remembered lists stay as they are.
  if (candidates.empty()) return;
  {
    std::unique_lock lock(mu_);
    if (DNSSlicesEqual(candidates, last_raw_)) {
      lock.unlock();
      LogDebug("System DNS candidates unchanged, skipping health check: {}", ListText(candidates));
      return;
    }
    // Recorded before the check, so candidates of which none answered are not probed again until
    // the list differs.
    last_raw_ = candidates;
  }
  LogDebug("System DNS candidates changed, health-checking: {}", ListText(candidates));
  auto healthy = FilterUnreachable(candidates);
  if (healthy.empty()) {
    LogWarn("None of the detected DNS servers answered a health-check query, keeping previous value: {}",
            ListText(candidates));
    return;
  }
  {
    std::unique_lock lock(mu_);
    // New candidates can leave the same healthy set, as when a silent third server joins two good
    // ones; the callback is then not called.
    if (DNSSlicesEqual(healthy, current_)) return;
    current_ = healthy;
  }
  if (on_change_) {
    LogInfo("System DNS changed: {}", ListText(healthy));
    on_change_(healthy);
  }
}

std::vector<std::string> SystemDNSMonitor::FilterUnreachable(const std::vector<std::string>& servers) const {
  if (servers.empty()) return servers;
  // A check whose body never ran or threw counts as failed.
  std::vector<Status> results(servers.size(), Status(Fail(Error("the health check did not run"))));
  // A check writes only its own slot, so the threads need no lock for results; the probe itself
  // must bear concurrent calls.
  const auto check = [this, &servers, &results](size_t i) { results[i] = sources_.probe(servers[i]); };
  {
    // One short task per server: a check takes as long as its slowest query.
    // A server whose task the system refuses is checked here, while the
    // others run.
    std::vector<std::jthread> checks;
    std::vector<size_t> here;
    checks.reserve(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      // The index is captured by value because the loop moves on. The references stay valid
      // because the jthreads join at the end of this block.
      Result<std::jthread> started = task::StartThread("DNS health check", [&check, i] { check(i); });
      if (started) {
        checks.push_back(std::move(*started));
        continue;
      }
      // Only the first refusal is logged, however many servers end up being checked here.
      if (here.empty()) LogError("Health-checking DNS servers in turn: {}", started.error());
      here.push_back(i);
    }
    for (size_t i : here) task::RunGuarded("DNS health check", [&check, i] { check(i); });
  }
  // All checks have been joined, so the results are final. Walking them by index keeps the
  // candidates' order.
  std::vector<std::string> healthy;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (results[i]) {
      healthy.push_back(servers[i]);
    } else {
      LogDebug("Discarding DNS server {}: failed health check: {}", servers[i], results[i].error());
    }
  }
  return healthy;
}

}  // namespace korvel::engine::dns
