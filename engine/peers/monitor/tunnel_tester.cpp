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
      minInterval_(options.minInterval),
      maxInterval_(options.maxInterval),
      serverAddr_(std::move(serverAddr)) {}

std::shared_ptr<Client> NewClient(std::string serverAddr, Dialer dialer, ClientOptions options) {
  return std::make_shared<Client>(Client::Private{}, std::move(serverAddr), std::move(dialer), options);
}

Client::~Client() {
  StopMonitor();
  {
    std::lock_guard lock(connLock_);
    if (conn_) (void)conn_->Close();
  }
  // No loop holds the tester now, so each is waiting or ending and sees its
  // stop at once; the one whose cycle dropped the last reference is this very
  // thread, which returns as soon as this destructor does.
  for (std::thread& loop : loops_) {
    if (!loop.joinable()) continue;
    if (loop.get_id() == std::this_thread::get_id()) {
      loop.detach();
    } else {
      loop.join();
    }
  }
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
  run_ = std::make_shared<Run>();
  // The clock outlives every tester, so the loop may hold it without one.
  const wireguard::Clock& clock = *options_.clock;
  auto firstCycle = clock.Now() + std::chrono::duration_cast<wireguard::Clock::Duration>(minInterval_);
  loops_.emplace_back(&Client::RunLoop, weak_from_this(), run_, std::move(callback), std::cref(clock), minInterval_,
                      firstCycle);
  return {};
}

void Client::StopMonitor() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(monitorLock_);
    if (!monitorRunning_) return;
    monitorRunning_ = false;
    run = std::move(run_);
  }
  {
    std::lock_guard signal(run->mu);
    run->stopped = true;
  }
  run->cv.notify_all();
  run->ctx.Cancel();  // outside monitorLock_: what the cycle registered on it runs here
}

void Client::Close() {
  StopMonitor();
  std::lock_guard lock(connLock_);
  if (conn_) (void)conn_->Close();
  conn_.reset();
}

void Client::Wait() {
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(monitorLock_);
    if (monitorRunning_) {
      // The running loop is not waited for; only those already told to stop.
      loops.assign(std::make_move_iterator(loops_.begin()), std::make_move_iterator(loops_.end() - 1));
      loops_.erase(loops_.begin(), loops_.end() - 1);
    } else {
      loops.swap(loops_);
    }
  }
  for (std::thread& loop : loops) {
    if (loop.get_id() == std::this_thread::get_id()) {
      loop.detach();  // called from the callback: this loop ends right after it
    } else if (loop.joinable()) {
      loop.join();
    }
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
  {
    std::lock_guard signal(run_->mu);
    run_->update = true;  // one slot: a second change before the loop wakes is merged
  }
  run_->cv.notify_all();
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

// The probe loop. It holds the tester only for a cycle, so dropping the last
// owner while the loop waits ends it.
void Client::RunLoop(std::weak_ptr<Client> weak, std::shared_ptr<Run> run, MonitorCallback callback,
                     const wireguard::Clock& clock, nanoseconds firstInterval, wireguard::Clock::TimePoint firstCycle) {
  bool first = true;
  bool connected = false;
  int failedCycles = 0;
  int stableCycles = 0;
  nanoseconds interval = firstInterval;
  wireguard::Clock::TimePoint next = firstCycle;

  while (true) {
    bool update = false;
    {
      std::unique_lock signal(run->mu);
      while (!run->stopped && !run->update && clock.Now() < next) clock.WaitUntil(signal, run->cv, next);
      if (run->stopped) return;
      update = std::exchange(run->update, false);
    }
    std::shared_ptr<Client> self = weak.lock();
    if (!self) return;
    const ClientOptions& options = self->options_;
    if (update) {
      {
        std::lock_guard lock(self->monitorLock_);
        interval = self->minInterval_;
      }
      next = clock.Now() + interval;
      log::Debug("Packet interval updated, reset to {}", text::FormatDuration(interval));
      stableCycles = 0;
      continue;
    }

    task::Context cycle =
        run->ctx.WithTimeout(options.maxAttempts * (options.timeout + options.retryPause) + options.cycleSlack);
    ConnectionStatus result = self->TestPeerConnection(cycle);
    cycle.Cancel();

    bool state = connected;
    if (result.Connected) {
      state = true;
      failedCycles = 0;
    } else if (++failedCycles >= options.failedCyclesToDown || first) {
      state = false;
    }
    bool changed = state != connected;
    connected = state;
    ConnectionStatus report{state, result.Connected ? result.RTT : nanoseconds::zero()};
    if (changed || first || (state && report.RTT > nanoseconds::zero())) {
      {
        std::lock_guard signal(run->mu);
        if (run->stopped) return;  // a stopped tester reports nothing more
      }
      callback(report);
    }
    {
      std::lock_guard lock(self->monitorLock_);
      if (changed) {
        stableCycles = 0;
        interval = self->minInterval_;
      } else if (++stableCycles >= options.stableCountToBackoff) {
        auto grown =
            nanoseconds(static_cast<int64_t>(static_cast<double>(interval.count()) * options.backoffMultiplier));
        interval = std::min(self->maxInterval_, grown);
      }
    }
    first = false;
    next = clock.Now() + interval;
  }
}

}  // namespace korvel::engine::peers::monitor
