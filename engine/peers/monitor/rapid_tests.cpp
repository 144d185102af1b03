// The rapid tests of the path monitor: short bursts of endpoint tests when a
// site is added (the peer manager's first path decision) and after a site
// lost its LAN endpoint. A test is two sides run together: the public
// endpoint, up to rapidTestMaxAttempts tests of rapidTestTimeout each with
// rapidTestInterval between them, and the LAN endpoints in order, one test
// each. The first LAN endpoint that answers ends that side.
//
// No thread waits for a test: each endpoint test is one datagram and its
// time-out on the probe scheduler, and its result moves the test on (on the
// scheduler's timer thread). The bound is a timer of its own; what still runs
// when it fires has failed. Only the work that takes the monitor's main lock,
// sends a control request or calls done runs on a scheduler worker, one job
// per ended side: a connect of thousands of sites costs a map entry and a few
// timers each, and decides every site within the bound.
#include <utility>

#include "engine/internal/logger/logger.h"
#include "engine/peers/monitor/peer_monitor.h"
#include "lib/task/context.h"
#include "lib/text/duration.h"
#include "lib/text/strings.h"

namespace korvel::engine::peers::monitor {
namespace {

namespace logger = internal::logger;
using internal::holepunch::EndpointTestResult;
using std::chrono::nanoseconds;
using text::FormatDuration;
using Clock = std::chrono::steady_clock;

// WireGuard reaches a site endpoint without a port on 51820 (see TestPublicEndpoint).
std::string PublicTarget(const std::string& endpoint) {
  std::string target(text::TrimSpace(endpoint));
  if (!target.empty() && target.find(':') == std::string::npos) target += ":51820";
  return target;
}

std::string FailureText(const EndpointTestResult& result) { return result.Error ? result.Error->What() : ""; }

}  // namespace

// One rapid test. The fields after the constants are guarded by rapidMu_.
struct PeerMonitor::RapidTest {
  RapidTest(uint64_t i, int64_t site, RapidKind k, std::string publicEp, std::vector<std::string> locals, RapidDone d,
            Clock::time_point deadline)
      : id(i), siteId(site), kind(k), publicEndpoint(std::move(publicEp)), localEndpoints(std::move(locals)),
        done(std::move(d)), lookups(task::Context::Background().WithDeadline(deadline)) {}

  const uint64_t id;
  const int64_t siteId;
  const RapidKind kind;
  const std::string publicEndpoint;  // trimmed; empty: not tested
  const std::vector<std::string> localEndpoints;
  const RapidDone done;
  // Bounds the lookups of the test's names: cancelled when the test ends.
  const task::Context lookups;

  bool ended = false;  // finished, dropped or closed: late results change nothing
  bool publicRunning = false;
  int attempt = 0;  // of the public endpoint, from 1
  LoopScheduler::Id pause = 0;  // the wait before the next public attempt
  bool localRunning = false;
  size_t localIndex = 0;
  int recording = 0;  // side results still being recorded on a worker
  LoopScheduler::Id bound = 0;
  RapidOutcome outcome;
};

void PeerMonitor::StartRapidTest(RapidKind kind, int64_t siteId, const std::string& publicEndpoint,
                                 std::vector<std::string> localEndpoints, nanoseconds bound, RapidDone done) {
  const std::shared_ptr<LoopScheduler>& scheduler = options_.tester.scheduler;
  bool tester;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    tester = StartEndpointTesterLocked();
  }
  const std::string trimmed(text::TrimSpace(publicEndpoint));
  if (!tester) localEndpoints.clear();
  std::shared_ptr<RapidTest> test;
  bool testPublic;
  bool testLocal;
  {
    std::lock_guard lock(rapidMu_);
    if (rapidClosed_) return;
    const auto key = std::pair(siteId, kind);
    auto old = rapid_.find(key);
    if (old == rapid_.end() && rapid_.size() >= options_.maxRapidTests) {
      logger::Warn("Too many rapid tests under way; not testing site {}", siteId);
      return;
    }
    if (old != rapid_.end()) {
      old->second->ended = true;
      old->second->lookups.Cancel();
      if (old->second->pause != 0) scheduler->Cancel(old->second->pause);
      if (old->second->bound != 0) scheduler->Cancel(old->second->bound);
    }
    test = std::make_shared<RapidTest>(nextRapidId_++, siteId, kind, trimmed, std::move(localEndpoints),
                                       std::move(done), Clock::now() + bound);
    rapid_[key] = test;
    test->publicRunning = testPublic = tester && !trimmed.empty();
    test->localRunning = testLocal = !test->localEndpoints.empty();
    if (!testPublic && !testLocal) ++test->recording;
    std::weak_ptr<PeerMonitor> weak = weak_from_this();
    test->bound = scheduler->QuickAt(Clock::now() + bound, [weak, test] {
      if (auto self = weak.lock()) self->RapidBoundReached(test);
    });
  }
  if (!tester && !trimmed.empty()) logger::Warn("Cannot perform rapid test: holepunch tester not initialized");
  if (testPublic) {
    logger::Info("Starting rapid holepunch test for site {} at {} (max {} attempts, {} timeout each)", siteId, trimmed,
                 options_.rapidTestMaxAttempts, FormatDuration(options_.rapidTestTimeout));
    RapidPublicAttempt(test);
  }
  if (testLocal) RapidLocalAttempt(test);
  if (!testPublic && !testLocal) RapidSideEnded(test, RapidSide::kNothing);
}

size_t PeerMonitor::RapidTestsUnderWay() const {
  std::lock_guard lock(rapidMu_);
  return rapid_.size();
}

void PeerMonitor::RapidPublicAttempt(const std::shared_ptr<RapidTest>& test) {
  int attempt;
  {
    std::lock_guard lock(rapidMu_);
    if (test->ended || !test->publicRunning) return;
    test->pause = 0;
    attempt = ++test->attempt;
  }
  std::weak_ptr<PeerMonitor> weak = weak_from_this();
  holepunchTester_->StartTest(test->lookups, PublicTarget(test->publicEndpoint), options_.rapidTestTimeout,
                              [weak, test, attempt](EndpointTestResult result) {
                                if (auto self = weak.lock()) self->RapidPublicResult(test, attempt, result);
                              });
}

void PeerMonitor::RapidPublicResult(const std::shared_ptr<RapidTest>& test, int attempt,
                                    const EndpointTestResult& result) {
  const int attempts = options_.rapidTestMaxAttempts;
  {
    std::lock_guard lock(rapidMu_);
    if (test->ended || !test->publicRunning || attempt != test->attempt) return;
    if (!result.Success && attempt < attempts) {
      std::weak_ptr<PeerMonitor> weak = weak_from_this();
      test->pause = options_.tester.scheduler->QuickAt(Clock::now() + options_.rapidTestInterval, [weak, test] {
        if (auto self = weak.lock()) self->RapidPublicAttempt(test);
      });
      return;
    }
    test->publicRunning = false;
    test->outcome.direct = result.Success;
    ++test->recording;
  }
  if (result.Success) {
    logger::Info("Rapid test: site {} holepunch SUCCEEDED on attempt {} (RTT: {})", test->siteId, attempt,
                 FormatDuration(result.RTT));
  } else {
    logger::Warn("Rapid test: site {} holepunch FAILED after {} attempts, will relay", test->siteId, attempts);
  }
  RapidSideEnded(test, result.Success ? RapidSide::kPublicPassed : RapidSide::kPublicFailed);
}

void PeerMonitor::RapidLocalAttempt(const std::shared_ptr<RapidTest>& test) {
  std::string endpoint;
  {
    std::lock_guard lock(rapidMu_);
    if (test->ended || !test->localRunning) return;
    endpoint = test->localEndpoints[test->localIndex];
  }
  std::weak_ptr<PeerMonitor> weak = weak_from_this();
  holepunchTester_->StartTest(test->lookups, endpoint, options_.rapidTestTimeout,
                              [weak, test](EndpointTestResult result) {
                                if (auto self = weak.lock()) self->RapidLocalResult(test, result);
                              });
}

void PeerMonitor::RapidLocalResult(const std::shared_ptr<RapidTest>& test, const EndpointTestResult& result) {
  bool next = false;
  {
    std::lock_guard lock(rapidMu_);
    if (test->ended || !test->localRunning) return;
    if (result.Success) {
      test->outcome.local = result.Endpoint;
      test->outcome.localAddress = result.Address;
    } else {
      next = ++test->localIndex < test->localEndpoints.size();
    }
    if (!next) {
      test->localRunning = false;
      ++test->recording;
    }
  }
  if (result.Success) {
    logger::Info("Rapid test: local endpoint {} for site {} SUCCEEDED (RTT: {})", result.Endpoint, test->siteId,
                 FormatDuration(result.RTT));
    RapidSideEnded(test, RapidSide::kLocalFound);
    return;
  }
  logger::Info("Rapid test: local endpoint {} for site {} failed: {}", result.Endpoint, test->siteId, FailureText(result));
  if (next) {
    RapidLocalAttempt(test);
    return;
  }
  logger::Info("Rapid test: no local endpoint reachable for site {}", test->siteId);
  RapidSideEnded(test, RapidSide::kNothing);
}

void PeerMonitor::RapidBoundReached(const std::shared_ptr<RapidTest>& test) {
  const std::string why = task::DeadlineExceededError().What();
  bool publicAborted = false;
  bool backingOff = false;
  bool localAborted = false;
  {
    std::lock_guard lock(rapidMu_);
    if (test->ended) return;
    test->bound = 0;
    publicAborted = std::exchange(test->publicRunning, false);
    backingOff = publicAborted && test->pause != 0;
    if (backingOff) options_.tester.scheduler->Cancel(std::exchange(test->pause, 0));
    localAborted = std::exchange(test->localRunning, false);
    ++test->recording;
  }
  if (backingOff) {
    logger::Debug("Rapid test for site {} aborted while backing off: {}", test->siteId, why);
  } else if (publicAborted) {
    logger::Debug("Rapid test for site {} aborted: {}", test->siteId, why);
  }
  if (localAborted) logger::Debug("Rapid local test for site {} aborted: {}", test->siteId, why);
  RapidSideEnded(test, RapidSide::kNothing);
}

void PeerMonitor::RapidSideEnded(const std::shared_ptr<RapidTest>& test, RapidSide side) {
  std::weak_ptr<PeerMonitor> weak = weak_from_this();
  options_.tester.scheduler->Post([weak, test, side] {
    std::shared_ptr<PeerMonitor> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->rapidMu_);
      if (test->ended) return;
    }
    self->RecordRapidSide(*test, side);
    {
      std::lock_guard lock(self->rapidMu_);
      --test->recording;
      if (test->ended || test->publicRunning || test->localRunning || test->recording > 0) return;
      test->ended = true;
      test->lookups.Cancel();
      if (test->bound != 0) self->options_.tester.scheduler->Cancel(std::exchange(test->bound, 0));
      if (auto it = self->rapid_.find({test->siteId, test->kind}); it != self->rapid_.end() && it->second == test) {
        self->rapid_.erase(it);
      }
      ++self->rapidCallbacks_;
    }
    test->done(test->outcome);
    {
      std::lock_guard lock(self->rapidMu_);
      --self->rapidCallbacks_;
    }
    self->rapidIdle_.notify_all();
  });
}

void PeerMonitor::RecordRapidSide(const RapidTest& test, RapidSide side) {
  if (side == RapidSide::kNothing) return;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find(test.siteId);
    if (it == paths_.end()) return;
    SitePath& path = it->second;
    if (side == RapidSide::kPublicPassed || side == RapidSide::kPublicFailed) {
      path.holepunchOK = side == RapidSide::kPublicPassed;
      path.holepunchFailures = side == RapidSide::kPublicPassed ? 0 : options_.rapidTestMaxAttempts;
      return;
    }
    // A site whose LAN list went empty meanwhile takes no LAN endpoint.
    if (!path.localEndpoints.empty()) {
      path.UseLocal(test.outcome.local);
      known = true;
    }
  }
  if (known) SendLocal(test.siteId, test.outcome.local);
}

void PeerMonitor::DropRapidTests(std::optional<int64_t> siteId) {
  std::vector<std::shared_ptr<RapidTest>> dropped;
  std::unique_lock lock(rapidMu_);
  for (auto it = rapid_.begin(); it != rapid_.end();) {
    if (siteId && it->first.first != *siteId) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = rapid_.erase(it);
  }
  for (const std::shared_ptr<RapidTest>& test : dropped) {
    test->ended = true;
    test->lookups.Cancel();
    if (test->pause != 0) options_.tester.scheduler->Cancel(std::exchange(test->pause, 0));
    if (test->bound != 0) options_.tester.scheduler->Cancel(std::exchange(test->bound, 0));
  }
  if (siteId) return;
  // Closing: a done call under way may still be switching a site.
  rapidClosed_ = true;
  rapidIdle_.wait(lock, [&] { return rapidCallbacks_ == 0; });
}

}  // namespace korvel::engine::peers::monitor
