#include "engine/peers/monitor/tunnel_tester.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "engine/internal/logger/logger.h"
#include "lib/task/group.h"
#include "lib/text/duration.h"

namespace korvel::engine::peers::monitor {
namespace {

namespace log = internal::logger;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr size_t kProbeSize = 13;
constexpr std::array<uint8_t, 4> kProbeMagic{0xDE, 0xAD, 0xBE, 0xEF};
constexpr uint8_t kProbeRequest = 1;
constexpr uint8_t kProbeResponse = 2;

int64_t UnixNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void PutInt64(std::span<uint8_t, 8> out, int64_t value) {
  auto bits = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i, bits >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(bits);
}

int64_t GetInt64(std::span<const uint8_t, 8> in) {
  uint64_t bits = 0;
  for (uint8_t byte : in) bits = bits << 8 | byte;
  return static_cast<int64_t>(bits);
}

// The time left until ctx's deadline, or `limit` when that is nearer or there is none.
nanoseconds CutToDeadline(const task::Context& ctx, nanoseconds limit) {
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) return limit;
  return std::min(limit, std::chrono::duration_cast<nanoseconds>(*deadline - Clock::now()));
}

}  // namespace

Client::Client(Private, std::string serverAddr, Dialer dialer, ClientOptions options)
    : dialer_(std::move(dialer)),
      options_(options),
      scheduler_(options.scheduler ? options.scheduler : std::make_shared<LoopScheduler>(*options.clock)),
      minInterval_(options.minInterval),
      maxInterval_(options.maxInterval),
      serverAddr_(std::move(serverAddr)) {}

std::shared_ptr<Client> NewClient(std::string serverAddr, Dialer dialer, ClientOptions options) {
  return std::make_shared<Client>(Client::Private{}, std::move(serverAddr), std::move(dialer), options);
}

Client::~Client() {
  // A step holds the tester while it runs, so none runs now but perhaps the
  // one on this very thread, which is about to end.
  StopMonitor();
  std::lock_guard lock(connLock_);
  if (conn_) (void)conn_->Close();
}

bool Client::Running() {
  std::lock_guard lock(monitorLock_);
  return monitorRunning_;
}

Status Client::EnsureConnection() {
  std::lock_guard lock(connLock_);
  if (conn_) return {};
  Result<std::unique_ptr<ProbeConn>> conn = dialer_ ? dialer_("udp", serverAddr_) : DialHostUDP("udp", serverAddr_);
  if (!conn) return Fail(conn.error());
  conn_ = std::move(*conn);
  return {};
}

ConnectionStatus Client::TestWithAttempts(const task::Context& ctx, int attempts) {
  if (Status connected = EnsureConnection(); !connected) {
    log::Warn("Failed to ensure connection: {}", connected.error());
    return {};
  }
  std::array<uint8_t, kProbeSize> request{};
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), request.begin());
  request[4] = kProbeRequest;
  std::array<uint8_t, kProbeSize> reply{};
  // The stamp of each request of this test with our own send time: the echoed
  // stamp only says which request a reply answers. Measured against the echo
  // alone, a gateway could report any round-trip time it likes (and so pull
  // a shared subnet to itself in the route optimiser).
  std::vector<std::pair<int64_t, Clock::time_point>> outstanding;
  const auto answered = [&](size_t size) -> std::optional<nanoseconds> {
    if (size != kProbeSize || !std::equal(kProbeMagic.begin(), kProbeMagic.end(), reply.begin()) ||
        reply[4] != kProbeResponse) {
      return std::nullopt;
    }
    const int64_t stamp = GetInt64(std::span<const uint8_t, 8>(reply.data() + 5, 8));
    for (const auto& [sentStamp, sentAt] : outstanding) {
      if (sentStamp == stamp) return std::chrono::duration_cast<nanoseconds>(Clock::now() - sentAt);
    }
    return std::nullopt;
  };

  for (; attempts > 0 && !ctx.Done(); --attempts) {
    const int64_t stamp = UnixNanos();
    PutInt64(std::span<uint8_t, 8>(request.data() + 5, 8), stamp);
    std::unique_lock lock(connLock_);
    if (!conn_) return {};  // closed meanwhile
    const Clock::time_point sentAt = Clock::now();
    if (Result<size_t> sent = conn_->Write(request); !sent) {
      lock.unlock();
      log::Info("Error sending packet: {}", sent.error());
      continue;
    }
    outstanding.emplace_back(stamp, sentAt);
    nanoseconds wait = CutToDeadline(ctx, options_.timeout);
    if (wait <= nanoseconds::zero()) return {};
    Result<size_t> received = conn_->Read(reply, Clock::now() + wait);
    lock.unlock();
    if (!received) {
      if (received.error().Is(ErrorCode::kDeadlineExceeded)) {
        if (!task::SleepFor(ctx, options_.retryPause)) return {};
      } else {
        log::Error("Error reading response: {}", received.error());
      }
      continue;
    }
    // A late echo of an earlier attempt counts, timed from that attempt; a
    // reply that answers none of our requests is ignored.
    if (std::optional<nanoseconds> rtt = answered(*received)) return {true, *rtt};
  }
  return {};
}

nanoseconds Client::ICMPFallbackBudget(const task::Context& ctx) const {
  return CutToDeadline(ctx, options_.icmpFallbackBudget);
}

ConnectionStatus Client::RunICMPFallback(const task::Context& ctx, nanoseconds budget) {
  if (budget <= nanoseconds::zero() || ctx.Done()) return {};
  ICMPFallback fallback;
  {
    std::lock_guard lock(monitorLock_);
    fallback = icmpFallback_;
  }
  if (!fallback) return {};
  return fallback(ctx, budget);
}

ConnectionStatus Client::ProbeNow(const task::Context& ctx) {
  if (ctx.Done()) return {};
  nanoseconds budget = CutToDeadline(ctx, options_.probeNowBudget);
  if (budget > nanoseconds::zero()) {
    task::Context attempt = ctx.WithTimeout(budget);
    ConnectionStatus result = TestWithAttempts(attempt, 1);
    attempt.Cancel();
    if (result.Connected) return result;
  }
  return RunICMPFallback(ctx, ICMPFallbackBudget(ctx));
}

ConnectionStatus Client::TestPeerConnection(const task::Context& ctx) {
  ConnectionStatus result = TestWithAttempts(ctx, options_.maxAttempts);
  if (result.Connected) return result;
  return RunICMPFallback(ctx, ICMPFallbackBudget(ctx));
}

Status Client::StartMonitor(MonitorCallback callback) {
  std::lock_guard lock(monitorLock_);
  if (monitorRunning_) {
    log::Info("Monitor already running");
    return {};
  }
  if (Status connected = EnsureConnection(); !connected) return connected;
  monitorRunning_ = true;
  run_ = std::make_shared<Run>(std::move(callback), minInterval_);
  Arm(run_, options_.clock->Now() + std::chrono::duration_cast<wireguard::Clock::Duration>(minInterval_));
  return {};
}

void Client::StopMonitor() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(monitorLock_);
    if (!monitorRunning_) return;
    monitorRunning_ = false;
    run = std::move(run_);
    stoppedRuns_.push_back(run);
    std::lock_guard signal(run->mu);
    run->stopped = true;
    // A waiting loop ends here; a running step sees the stop.
    if (run->armed != 0) scheduler_->Cancel(std::exchange(run->armed, 0));
  }
  run->ctx.Cancel();  // outside monitorLock_: what the cycle registered on it runs here
}

void Client::Close() {
  StopMonitor();
  std::lock_guard lock(connLock_);
  if (conn_) (void)conn_->Close();
  conn_.reset();
}

void Client::Wait() {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(monitorLock_);
    runs.swap(stoppedRuns_);
  }
  for (const std::shared_ptr<Run>& run : runs) {
    std::unique_lock signal(run->mu);
    // From the callback, the step that calls it ends right after it.
    run->idle.wait(signal, [&] { return run->steps == 0 || run->stepThread == std::this_thread::get_id(); });
  }
}

void Client::UpdateServerAddr(std::string address) {
  std::lock_guard lock(connLock_);
  if (conn_) (void)conn_->Close();
  conn_.reset();
  serverAddr_ = std::move(address);
}

void Client::SetIntervalsLocked(nanoseconds min, nanoseconds max) {
  minInterval_ = min;
  maxInterval_ = max;
  if (!monitorRunning_ || !run_) return;
  std::lock_guard signal(run_->mu);
  run_->update = true;  // one slot: a second change before the loop takes it is merged
  // A waiting loop takes it at once; a running cycle when it is over.
  if (run_->armed != 0 && scheduler_->Cancel(run_->armed)) {
    run_->armed = scheduler_->At(options_.clock->Now(), [weak = weak_from_this(), run = run_] { Step(weak, run); });
  }
}

void Client::SetPacketInterval(nanoseconds min, nanoseconds max) {
  std::lock_guard lock(monitorLock_);
  SetIntervalsLocked(min, max);
}

void Client::ResetPacketInterval() {
  std::lock_guard lock(monitorLock_);
  SetIntervalsLocked(options_.minInterval, options_.maxInterval);
}

void Client::SetICMPFallback(ICMPFallback fallback) {
  std::lock_guard lock(monitorLock_);
  icmpFallback_ = std::move(fallback);
}

void Client::Arm(const std::shared_ptr<Run>& run, wireguard::Clock::TimePoint due) {
  std::lock_guard signal(run->mu);
  if (run->stopped) return;
  run->armed = scheduler_->At(due, [weak = weak_from_this(), run] { Step(weak, run); });
}

// A step holds the tester only while it runs, so dropping the last owner
// while the loop waits ends it.
void Client::Step(const std::weak_ptr<Client>& weak, const std::shared_ptr<Run>& run) {
  bool update = false;
  {
    std::lock_guard signal(run->mu);
    if (run->stopped) return;
    run->armed = 0;
    ++run->steps;
    run->stepThread = std::this_thread::get_id();
    update = std::exchange(run->update, false);
  }
  // Declared before the tester, so it goes after it: Wait returns only once
  // the step no longer holds the tester.
  struct Ended {
    Run& run;
    ~Ended() {
      {
        std::lock_guard signal(run.mu);
        --run.steps;
        // The next step may have begun on another worker already.
        if (run.stepThread == std::this_thread::get_id()) run.stepThread = {};
      }
      run.idle.notify_all();
    }
  } ended{*run};
  std::shared_ptr<Client> self = weak.lock();
  if (!self) return;
  if (update) {
    {
      std::lock_guard lock(self->monitorLock_);
      run->interval = self->minInterval_;
    }
    run->stableCycles = 0;
    log::Debug("Packet interval updated, reset to {}", text::FormatDuration(run->interval));
  } else {
    self->Cycle(*run);
  }
  self->Arm(run, self->options_.clock->Now() + std::chrono::duration_cast<wireguard::Clock::Duration>(run->interval));
}

void Client::Cycle(Run& run) {
  task::Context cycle =
      run.ctx.WithTimeout(options_.maxAttempts * (options_.timeout + options_.retryPause) + options_.cycleSlack);
  ConnectionStatus result = TestPeerConnection(cycle);
  cycle.Cancel();

  bool state = run.connected;
  if (result.Connected) {
    state = true;
    run.failedCycles = 0;
  } else if (++run.failedCycles >= options_.failedCyclesToDown || run.first) {
    state = false;
  }
  const bool changed = state != run.connected;
  run.connected = state;
  ConnectionStatus report{state, result.Connected ? result.RTT : nanoseconds::zero()};
  if (changed || run.first || (state && report.RTT > nanoseconds::zero())) {
    {
      std::lock_guard signal(run.mu);
      if (run.stopped) return;  // a stopped tester reports nothing more
    }
    run.callback(report);
  }
  {
    std::lock_guard lock(monitorLock_);
    if (changed) {
      run.stableCycles = 0;
      run.interval = minInterval_;
    } else if (++run.stableCycles >= options_.stableCountToBackoff) {
      auto grown =
          nanoseconds(static_cast<int64_t>(static_cast<double>(run.interval.count()) * options_.backoffMultiplier));
      run.interval = std::min(maxInterval_, grown);
    }
  }
  run.first = false;
}

}  // namespace korvel::engine::peers::monitor
