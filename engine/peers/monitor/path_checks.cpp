// The path checks of the path monitor: tests of each site's LAN endpoints and
// of its public endpoint with the endpoint tester's magic datagrams, from the
// port WireGuard uses. From their results a site is switched to a LAN endpoint
// and back (the peer manager's callbacks) and the control server is asked to
// relay or unrelay it.
//
// They run in the path-check loop (one pass at a time under probeCheckMu_, at
// an interval that grows while nothing changes) and in the on-demand probe;
// the rapid tests of a new site and after a lost LAN endpoint are in
// rapid_tests.cpp. A pass reads
// the tables under mu_, tests without it and takes it again for each update,
// so a site removed meanwhile is noticed and skipped. Callbacks and requests
// are made without mu_.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "engine/internal/logger/logger.h"
#include "engine/peers/monitor/peer_monitor.h"
#include "lib/text/duration.h"
#include "lib/task/group.h"
#include "lib/text/strings.h"

namespace korvel::engine::peers::monitor {
namespace {

namespace logger = internal::logger;
using internal::holepunch::EndpointTestResult;
using std::chrono::nanoseconds;
using text::FormatDuration;
using Clock = std::chrono::steady_clock;

// WireGuard reaches a site endpoint without a port on 51820; the endpoint
// tester's own default is the relay port, which would test another socket.
constexpr std::string_view kSitePort = "51820";

std::string ErrorText(const EndpointTestResult& result) { return result.Error ? result.Error->What() : ""; }

nanoseconds Left(const task::Context& ctx, nanoseconds limit) {
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) return limit;
  return std::min(limit, std::chrono::duration_cast<nanoseconds>(*deadline - Clock::now()));
}

}  // namespace

EndpointTestResult PeerMonitor::TestPublicEndpoint(const task::Context& ctx, const std::string& endpoint,
                                                   nanoseconds timeout) {
  std::string target(text::TrimSpace(endpoint));
  if (!target.empty() && target.find(':') == std::string::npos) target += ":" + std::string(kSitePort);
  EndpointTestResult result = holepunchTester_->TestEndpoint(ctx, target, timeout);
  result.Endpoint = endpoint;
  return result;
}

bool PeerMonitor::StartEndpointTesterLocked() {
  if (!holepunchTester_ || closed_) return false;
  if (endpointTesterStarted_) return true;
  if (Status started = holepunchTester_->Start(); !started) {
    logger::Error("failed to start holepunch tester: {}", started.error().What());
    return false;
  }
  endpointTesterStarted_ = true;
  return true;
}

void PeerMonitor::StartHolepunchMonitorLocked() {
  if (holepunchLoop_ || !StartEndpointTesterLocked()) return;
  holepunchLoop_ = std::make_unique<task::TaskGroup>();
  std::weak_ptr<PeerMonitor> weak = weak_from_this();
  holepunchLoop_->Go([weak](const task::Context& ctx) {
    if (auto self = weak.lock()) self->RunHolepunchMonitor(ctx);
  });
  logger::Info("Started holepunch connection monitor");
}

void PeerMonitor::StopHolepunchMonitor() {
  std::unique_ptr<task::TaskGroup> loop;
  bool testerStarted;
  {
    std::lock_guard lock(mu_);
    loop = std::move(holepunchLoop_);
    testerStarted = std::exchange(endpointTesterStarted_, false);
  }
  if (loop) loop->Stop();
  if (testerStarted) holepunchTester_->Stop();
  if (loop) logger::Info("Stopped holepunch connection monitor");
}

void PeerMonitor::RunHolepunchMonitor(const task::Context& ctx) {
  nanoseconds current;
  {
    std::lock_guard lock(mu_);
    holepunchCurrentInterval_ = holepunchMinInterval_;
    current = holepunchCurrentInterval_;
  }
  Clock::time_point next = Clock::now();  // the first pass runs at once
  while (!ctx.Done()) {
    if (holepunchUpdate_.WaitUntil(ctx, next)) {
      {
        std::lock_guard lock(mu_);
        holepunchCurrentInterval_ = holepunchMinInterval_;
        current = holepunchCurrentInterval_;
      }
      next = Clock::now() + current;
      logger::Debug("Holepunch monitor interval updated, reset to {}", FormatDuration(current));
      continue;
    }
    if (ctx.Done()) return;
    bool changed;
    {
      std::lock_guard check(probeCheckMu_);
      changed = RunPathChecks(ctx);
    }
    {
      std::lock_guard lock(mu_);
      if (changed) {
        holepunchCurrentInterval_ = holepunchMinInterval_;
      } else {
        const auto grown = nanoseconds(
            static_cast<int64_t>(static_cast<double>(holepunchCurrentInterval_.count()) *
                                 options_.holepunchBackoffMultiplier));
        holepunchCurrentInterval_ = std::min(grown, holepunchMaxInterval_);
      }
      current = holepunchCurrentInterval_;
    }
    next = Clock::now() + current;
  }
}

bool PeerMonitor::RunPathChecks(const task::Context& ctx) {
  RestartStoppedTesters();
  const bool local = CheckLocalEndpoints(ctx);
  const bool public_ = CheckHolepunchEndpoints(ctx);
  return local || public_;
}

// A tester whose start failed (its first dial, say) would otherwise stay
// stopped for the life of the site.
void PeerMonitor::RestartStoppedTesters() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  for (auto& [siteId, tester] : monitors_) {
    if (tester->Running()) continue;
    if (Status started = StartTesterLocked(siteId, *tester); started) {
      logger::Info("Started monitoring peer {}\n", siteId);
    }
  }
}

bool PeerMonitor::CheckLocalEndpoints(const task::Context& ctx) {
  struct Site {
    int64_t id;
    std::vector<std::string> endpoints;
    std::string active;
  };
  std::vector<Site> sites;
  {
    std::lock_guard lock(mu_);
    if (!running_ || !holepunchTester_) return false;
    for (const auto& [id, path] : paths_) {
      if (!path.localEndpoints.empty()) sites.push_back({id, path.localEndpoints, path.localActiveEndpoint});
    }
  }
  bool changed = false;
  for (const Site& site : sites) {
    if (!site.active.empty()) {
      EndpointTestResult result = holepunchTester_->TestEndpoint(ctx, site.active, options_.localTestTimeout);
      if (ctx.Done()) return changed;
      bool fallback = false;
      int failures = 0;
      std::string publicEndpoint;
      std::vector<std::string> remaining;
      {
        std::lock_guard lock(mu_);
        auto it = paths_.find(site.id);
        if (it == paths_.end()) continue;
        SitePath& path = it->second;
        if (result.Success) {
          path.localFailures = 0;
        } else if ((failures = ++path.localFailures) >= options_.holepunchMaxAttempts) {
          fallback = true;
          path.UseLocal("");
          path.holepunchFailures = 0;
          holepunchCurrentInterval_ = holepunchMinInterval_;
          publicEndpoint = path.publicEndpoint;
          for (const std::string& endpoint : path.localEndpoints) {
            if (endpoint != site.active) remaining.push_back(endpoint);
          }
        }
      }
      if (!fallback) continue;
      logger::Warn("Local endpoint {} for site {} failed {} times, falling back to public/relay logic", site.active,
                   site.id, failures);
      DeactivateLocalEndpoint(site.id);
      // Bounded by its own time, not by the pass that started it; Close ends it.
      std::weak_ptr<PeerMonitor> weak = weak_from_this();
      StartRapidTest(RapidKind::kLocalFallback, site.id, publicEndpoint, std::move(remaining),
                     options_.localFallbackTestTimeout, [weak, id = site.id](const RapidOutcome& outcome) {
                       if (auto self = weak.lock()) self->FinishLocalFallback(id, outcome);
                     });
      changed = true;
      continue;
    }
    for (const std::string& endpoint : site.endpoints) {
      EndpointTestResult result = holepunchTester_->TestEndpoint(ctx, endpoint, options_.localTestTimeout);
      if (ctx.Done()) return changed;
      if (!result.Success) continue;
      {
        std::lock_guard lock(mu_);
        auto it = paths_.find(site.id);
        if (it == paths_.end()) break;
        it->second.UseLocal(endpoint);
      }
      logger::Info("Local endpoint {} for site {} is reachable (RTT: {}), switching to local connection", endpoint,
                   site.id, FormatDuration(result.RTT));
      ActivateLocalEndpoint(site.id, endpoint, result.Address);
      changed = true;
      break;
    }
  }
  return changed;
}

void PeerMonitor::ActivateLocalEndpoint(int64_t siteId, const std::string& endpoint, const std::string& address) {
  LocalSwitchCallback onSwitch;
  {
    std::lock_guard lock(mu_);
    onSwitch = localSwitchCallback_;
  }
  if (onSwitch) onSwitch(siteId, address);
  SendLocal(siteId, endpoint);
}

void PeerMonitor::DeactivateLocalEndpoint(int64_t siteId) {
  LocalFallbackCallback onFallback;
  {
    std::lock_guard lock(mu_);
    onFallback = localFallbackCallback_;
  }
  if (onFallback) onFallback(siteId);
  SendUnLocal(siteId);
}

void PeerMonitor::FinishLocalFallback(int64_t siteId, const RapidOutcome& outcome) {
  bool known;
  LocalSwitchCallback onSwitch;
  {
    std::lock_guard lock(mu_);
    known = paths_.contains(siteId);
    onSwitch = localSwitchCallback_;
  }
  if (!known) return;
  if (!outcome.local.empty()) {
    if (onSwitch) onSwitch(siteId, outcome.localAddress);
    logger::Info("Rapid fallback test: local connection {} viable for site {}", outcome.local, siteId);
  } else if (outcome.direct) {
    logger::Info("Rapid fallback test: site {} reachable on public endpoint after local fallback", siteId);
  } else {
    logger::Warn("Rapid fallback test: site {} unreachable on public endpoint after local fallback, requesting relay",
                 siteId);
    RepeatRelay(siteId);
  }
}

bool PeerMonitor::CheckHolepunchEndpoints(const task::Context& ctx) {
  struct Site {
    int64_t id;
    std::string endpoint;
    uint64_t generation;  // of the site's path when its test was sent
  };
  std::vector<Site> sites;
  {
    std::lock_guard lock(mu_);
    if (!running_ || !holepunchTester_ || forceRelay_) return false;
    for (const auto& [id, path] : paths_) {
      if (path.localActiveEndpoint.empty()) sites.push_back({id, path.publicEndpoint, path.generation});
    }
  }
  bool changed = false;
  for (const auto& [id, endpoint, generation] : sites) {
    EndpointTestResult result = TestPublicEndpoint(ctx, endpoint, options_.holepunchTimeout);
    if (ctx.Done()) return changed;
    std::optional<bool> previous;
    bool relayed = false;
    int failures = 0;
    bool connected = false;
    nanoseconds rtt = result.RTT;
    {
      std::lock_guard lock(mu_);
      auto it = paths_.find(id);
      if (it == paths_.end()) continue;
      SitePath& path = it->second;
      // The site moved on while the test ran (a roam, the way home, a
      // switch): what it measured says nothing of the path there now.
      if (path.generation != generation) {
        logger::Debug("Dropping the holepunch test of site {} at {}: its path changed meanwhile", id, endpoint);
        continue;
      }
      previous = path.holepunchOK;
      path.holepunchOK = result.Success;
      relayed = path.relayed;
      path.holepunchFailures = result.Success ? 0 : path.holepunchFailures + 1;
      failures = path.holepunchFailures;
      if (auto status = wgConnectionStatus_.find(id); status != wgConnectionStatus_.end()) connected = status->second;
      if (rtt == nanoseconds::zero() && connected && relayed) {
        if (auto last = wgConnectionRTT_.find(id); last != wgConnectionRTT_.end()) rtt = last->second;
      }
      // Under mu_, so a site removed meanwhile gets no status row back.
      if (apiServer_) {
        apiServer_->UpdatePeerHolepunchStatus(id, result.Success);
        apiServer_->UpdatePeerStatus(id, connected, rtt, endpoint, relayed, false);
      }
    }
    if (!previous || *previous != result.Success) {
      if (result.Success) {
        logger::Info("Holepunch to site {} ({}) is CONNECTED (RTT: {})", id, endpoint, FormatDuration(result.RTT));
      } else {
        logger::Warn("Holepunch to site {} ({}) is DISCONNECTED: {}", id, endpoint, ErrorText(result));
      }
      changed = true;
    }
    if (!running()) return changed;
    if (result.Success && relayed) {
      logger::Info("Holepunch to site {} succeeded while relayed, switching to direct connection", id);
      RepeatUnRelay(id);
    } else if (!result.Success && !relayed && failures >= options_.holepunchMaxAttempts) {
      logger::Info("Holepunch to site {} failed {} times, triggering relay", id, failures);
      RepeatRelay(id);
    }
  }
  return changed;
}

Status PeerMonitor::TriggerProbe(const task::Context& ctx) {
  std::map<int64_t, std::shared_ptr<Client>> testers;
  {
    std::lock_guard lock(mu_);
    if (!running_) return {};
    testers = monitors_;
  }
  std::string serverIP;
  std::string tunnelIP;
  {
    std::lock_guard lock(exitNodeMu_);
    serverIP = exitNodeServerIP_;
    tunnelIP = exitNodeTunnelIP_;
  }
  // The exit node and the path checks on two tasks; the sites' probes wait
  // on no thread, so every site is refreshed within the caller's time however
  // many there are.
  task::TaskGroup tasks(ctx);
  if (!tunnelIP.empty()) {
    const nanoseconds budget = Left(ctx, options_.probeExitNodeBudget);
    if (budget > nanoseconds::zero() && apiServer_) {
      tasks.Go([this, &ctx, serverIP, tunnelIP, budget](const task::Context&) {
        Result<nanoseconds> rtt = PingExitNode(ctx, serverIP, tunnelIP, budget);
        apiServer_->SetExitNodeStatus(rtt.has_value(), rtt ? *rtt : nanoseconds::zero(), serverIP);
      });
    }
  }
  tasks.Go([this, &ctx](const task::Context&) {
    std::unique_lock check(probeCheckMu_, std::try_to_lock);
    if (!check.owns_lock()) {
      logger::Debug("On-demand probe: peer link checks already in flight, skipping link refresh");
      return;
    }
    RunPathChecks(ctx);
  });
  struct Probes {
    std::mutex mu;  // guards left
    std::condition_variable cv;
    size_t left;
  };
  auto probes = std::make_shared<Probes>();
  probes->left = testers.size();
  const std::shared_ptr<LoopScheduler>& scheduler = options_.tester.scheduler;
  std::weak_ptr<PeerMonitor> weak = weak_from_this();
  for (const auto& [id, tester] : testers) {
    tester->ProbeNowAsync(Left(ctx, options_.probeSiteTimeout), [weak, scheduler, ctx, probes, id](ConnectionStatus status) {
      // The report takes mu_ and calls out: on a worker, not the timer thread.
      scheduler->Post([weak, ctx, probes, id, status] {
        if (auto self = weak.lock(); self && !ctx.Done()) self->HandleConnectionStatusChange(id, status);
        std::lock_guard lock(probes->mu);
        --probes->left;
        probes->cv.notify_all();
      });
    });
  }
  {
    task::CancelRegistration woken = ctx.AfterCancel([probes] {
      std::lock_guard lock(probes->mu);
      probes->cv.notify_all();
    });
    std::unique_lock lock(probes->mu);
    probes->cv.wait(lock, [&] { return probes->left == 0 || ctx.Done(); });
  }
  tasks.Wait();
  return {};
}

}  // namespace korvel::engine::peers::monitor
