#include "engine/peers/monitor/tunnel_tester.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include "engine/internal/logger/logger.h"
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

nanoseconds Until(Clock::time_point end) { return std::chrono::duration_cast<nanoseconds>(end - Clock::now()); }

// A result handed over from another thread, for the callers that wait.
class Awaited {
 public:
  void Set(ConnectionStatus status) {
    std::lock_guard lock(mu_);
    if (!status_) status_ = status;
    cv_.notify_all();
  }
  // The result, or none when ctx ends or the deadline passes first.
  std::optional<ConnectionStatus> Wait(const task::Context& ctx, std::optional<Clock::time_point> deadline) {
    task::CancelRegistration woken = ctx.AfterCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const auto over = [&] { return status_ || ctx.Done(); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, over);
    } else {
      cv_.wait(lock, over);
    }
    return status_;
  }

 private:
  std::mutex mu_;  // guards status_; leaf lock
  std::condition_variable cv_;
  std::optional<ConnectionStatus> status_;
};

}  // namespace

// What an echo test keeps while it runs.
struct Client::Exchange {
  Exchange(int attempts, Clock::time_point end, std::function<void(ConnectionStatus)> done)
      : attemptsLeft(attempts), end(end), done(std::move(done)) {}

  std::mutex mu;  // guards the fields below; after connLock_, before the scheduler's
  int attemptsLeft;
  const Clock::time_point end;
  // The stamp of each probe with our own send time: the echoed stamp only
  // says which probe a reply answers. Measured against the echo alone, a
  // gateway could report any round-trip time it likes (and so pull a shared
  // subnet to itself in the route optimiser).
  std::vector<std::pair<int64_t, Clock::time_point>> outstanding;
  LoopScheduler::Id timer = 0;                // the probe's time-out or the pause after it
  bool waiting = false;                        // for the echo of the latest probe (its time-out is armed)
  std::function<void(ConnectionStatus)> done;  // taken by whoever ends the test
};

struct Client::WakeRoute {
  std::mutex mu;  // guards scheduler; after connLock_ (a close may wake), before the scheduler's
  std::weak_ptr<LoopScheduler> scheduler;  // none once the tester goes
};

Client::Client(Private, std::string serverAddr, Dialer dialer, ClientOptions options)
    : dialer_(std::move(dialer)),
      options_(options),
      scheduler_(options.scheduler ? options.scheduler : std::make_shared<LoopScheduler>(*options.clock)),
      wakeRoute_(std::make_shared<WakeRoute>()),
      minInterval_(options.minInterval),
      maxInterval_(options.maxInterval),
      serverAddr_(std::move(serverAddr)) {
  wakeRoute_->scheduler = scheduler_;
}

std::shared_ptr<Client> NewClient(std::string serverAddr, Dialer dialer, ClientOptions options) {
  return std::make_shared<Client>(Client::Private{}, std::move(serverAddr), std::move(dialer), options);
}

Client::~Client() {
  // A step holds the tester while it runs, so none runs now but perhaps the
  // one on this very thread, which is about to end.
  StopMonitor();
  std::vector<std::shared_ptr<Exchange>> ended;
  {
    std::lock_guard lock(connLock_);
    if (conn_) (void)conn_->Close();
    FailExchangesLocked(ended);
  }
  for (const auto& exchange : ended) Finish(exchange, {});
  // After it, a wake in progress has ended and a later one posts nothing.
  std::lock_guard route(wakeRoute_->mu);
  wakeRoute_->scheduler.reset();
}

bool Client::Running() {
  std::lock_guard lock(monitorLock_);
  return monitorRunning_;
}

bool Client::HasConnection() {
  std::lock_guard lock(connLock_);
  return conn_ != nullptr;
}

Status Client::EnsureConnection() {
  std::string address;
  {
    std::lock_guard lock(connLock_);
    if (conn_) return {};
    address = serverAddr_;
  }
  // The dial may resolve a name: no lock held, so no other exchange waits for it.
  Result<std::unique_ptr<ProbeConn>> conn = dialer_ ? dialer_("udp", address) : DialHostUDP("udp", address);
  if (!conn) return Fail(conn.error());
  // One read job at a time, however many datagrams wake it.
  auto queued = std::make_shared<std::atomic<bool>>(false);
  (*conn)->OnReadable([weak = weak_from_this(), route = wakeRoute_, queued] {
    if (queued->exchange(true)) return;
    // Under the route's lock: never the scheduler's last owner.
    std::lock_guard lock(route->mu);
    std::shared_ptr<LoopScheduler> scheduler = route->scheduler.lock();
    if (!scheduler) return;
    scheduler->QuickAt(Clock::now(), [weak, queued] {
      queued->store(false);
      if (auto self = weak.lock()) self->ReadReplies();
    });
  });
  std::lock_guard lock(connLock_);
  // Another dial won meanwhile, or the address changed (the next test dials
  // the new one): this one goes.
  if (conn_ || serverAddr_ != address) {
    (void)(*conn)->Close();
    return {};
  }
  conn_ = std::move(*conn);
  return {};
}

void Client::StartExchange(const std::shared_ptr<Exchange>& exchange) {
  if (Status connected = EnsureConnection(); !connected) {
    log::Warn("Failed to ensure connection: {}", connected.error());
    Finish(exchange, {});
    return;
  }
  {
    std::lock_guard lock(connLock_);
    exchanges_.push_back(exchange);
  }
  SendProbe(exchange);
}

void Client::SendProbe(const std::shared_ptr<Exchange>& exchange) {
  std::array<uint8_t, kProbeSize> request{};
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), request.begin());
  request[4] = kProbeRequest;
  while (true) {
    {
      std::lock_guard lock(exchange->mu);
      if (!exchange->done) return;
      if (exchange->attemptsLeft == 0 || Clock::now() >= exchange->end) break;
      --exchange->attemptsLeft;
    }
    const int64_t stamp = UnixNanos();
    PutInt64(std::span<uint8_t, 8>(request.data() + 5, 8), stamp);
    std::unique_lock conn(connLock_);
    if (!conn_) break;  // closed meanwhile
    const Clock::time_point sentAt = Clock::now();
    if (Result<size_t> sent = conn_->Write(request); !sent) {
      conn.unlock();
      log::Info("Error sending packet: {}", sent.error());
      continue;
    }
    // Recorded before the connection is let go: its echo may be read at once.
    std::lock_guard lock(exchange->mu);
    if (!exchange->done) return;
    exchange->outstanding.emplace_back(stamp, sentAt);
    exchange->waiting = true;
    const nanoseconds wait = std::min(options_.timeout, Until(exchange->end));
    exchange->timer = scheduler_->QuickAt(sentAt + wait, [weak = weak_from_this(), exchange] {
      if (auto self = weak.lock()) self->AttemptTimedOut(exchange);
    });
    return;
  }
  Finish(exchange, {});
}

void Client::AttemptTimedOut(const std::shared_ptr<Exchange>& exchange) {
  LoopScheduler::Id timer;
  {
    std::lock_guard lock(exchange->mu);
    if (!exchange->done) return;
    timer = exchange->timer;
  }
  // The echo may have come with its wake still on the way (a busy machine
  // keeps the readiness thread waiting): what has arrived is read first.
  ReadReplies();
  {
    std::lock_guard lock(exchange->mu);
    // Answered, or cut short by another reply (its next probe is out).
    if (!exchange->done || exchange->timer != timer) return;
    exchange->waiting = false;
    const nanoseconds pause = std::min(options_.retryPause, Until(exchange->end));
    if (pause > nanoseconds::zero()) {
      exchange->timer = scheduler_->QuickAt(Clock::now() + pause, [weak = weak_from_this(), exchange] {
        if (auto self = weak.lock()) self->SendProbe(exchange);
      });
      return;
    }
  }
  Finish(exchange, {});
}

void Client::ReadReplies() {
  std::vector<std::pair<std::shared_ptr<Exchange>, ConnectionStatus>> answered;
  std::vector<std::shared_ptr<Exchange>> cutShort;
  {
    std::lock_guard conn(connLock_);
    if (!conn_) return;
    std::array<uint8_t, kProbeSize> reply{};
    while (true) {
      Result<size_t> received = conn_->Read(reply, Clock::time_point{});  // only what has arrived
      const Clock::time_point at = Clock::now();
      if (!received) {
        if (!received.error().Is(ErrorCode::kDeadlineExceeded)) {
          log::Error("Error reading response: {}", received.error());
        }
        break;
      }
      const bool echo = *received == kProbeSize && std::equal(kProbeMagic.begin(), kProbeMagic.end(), reply.begin()) &&
                        reply[4] == kProbeResponse;
      const int64_t stamp = GetInt64(std::span<const uint8_t, 8>(reply.data() + 5, 8));
      // A late echo of an earlier probe counts, timed from that probe.
      auto owner = std::find_if(exchanges_.begin(), exchanges_.end(), [&](const std::shared_ptr<Exchange>& exchange) {
        std::lock_guard lock(exchange->mu);
        return echo && std::any_of(exchange->outstanding.begin(), exchange->outstanding.end(),
                                   [&](const auto& probe) { return probe.first == stamp; });
      });
      if (owner != exchanges_.end()) {
        std::lock_guard lock((*owner)->mu);
        const auto sent = std::find_if((*owner)->outstanding.begin(), (*owner)->outstanding.end(),
                                       [&](const auto& probe) { return probe.first == stamp; });
        const auto rtt = std::chrono::duration_cast<nanoseconds>(at - sent->second);
        answered.emplace_back(*owner, ConnectionStatus{true, rtt});
        exchanges_.erase(owner);
        continue;
      }
      // A reply that answers none of our probes ends the oldest wait at once,
      // as a read of it would have: the next probe follows without the pause.
      for (const std::shared_ptr<Exchange>& exchange : exchanges_) {
        std::lock_guard lock(exchange->mu);
        if (!exchange->waiting) continue;
        exchange->waiting = false;
        if (exchange->timer != 0) scheduler_->Cancel(std::exchange(exchange->timer, 0));
        cutShort.push_back(exchange);
        break;
      }
    }
  }
  for (const auto& [exchange, status] : answered) Finish(exchange, status);
  for (const auto& exchange : cutShort) SendProbe(exchange);
}

void Client::Finish(const std::shared_ptr<Exchange>& exchange, ConnectionStatus status) {
  {
    std::lock_guard lock(connLock_);
    std::erase(exchanges_, exchange);
  }
  std::function<void(ConnectionStatus)> done;
  {
    std::lock_guard lock(exchange->mu);
    done = std::move(exchange->done);
    exchange->done = nullptr;
    if (exchange->timer != 0) scheduler_->Cancel(std::exchange(exchange->timer, 0));
  }
  if (done) done(status);
}

void Client::FailExchangesLocked(std::vector<std::shared_ptr<Exchange>>& ended) {
  ended.insert(ended.end(), exchanges_.begin(), exchanges_.end());
  exchanges_.clear();
}

ConnectionStatus Client::TestWithAttempts(const task::Context& ctx, int attempts) {
  if (ctx.Done()) return {};
  auto outcome = std::make_shared<Awaited>();
  auto exchange = std::make_shared<Exchange>(attempts, ctx.Deadline().value_or(Clock::time_point::max()),
                                             [outcome](ConnectionStatus status) { outcome->Set(status); });
  StartExchange(exchange);
  std::optional<ConnectionStatus> result = outcome->Wait(ctx, std::nullopt);
  if (!result) Finish(exchange, {});  // ctx ended first
  return result.value_or(ConnectionStatus{});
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
  auto outcome = std::make_shared<Awaited>();
  const Clock::time_point end = Clock::now() + budget;
  std::shared_ptr<void> check = fallback(budget, [outcome](ConnectionStatus status) { outcome->Set(status); });
  return outcome->Wait(ctx, end).value_or(ConnectionStatus{});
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

void Client::ProbeNowAsync(nanoseconds budget, FallbackDone done) {
  // Whichever ends the check first (an answer or the budget's end) reports.
  struct Check {
    std::mutex mu;  // guards the fields below; before the scheduler's
    FallbackDone done;
    std::shared_ptr<void> fallback;
    LoopScheduler::Id timer = 0;
  };
  auto check = std::make_shared<Check>();
  check->done = std::move(done);
  auto report = [scheduler = scheduler_](const std::shared_ptr<Check>& c, ConnectionStatus status) {
    FallbackDone reported;
    std::shared_ptr<void> fallback;
    {
      std::lock_guard lock(c->mu);
      reported = std::move(c->done);
      c->done = nullptr;
      fallback = std::move(c->fallback);
      if (c->timer != 0) scheduler->Cancel(std::exchange(c->timer, 0));
    }
    fallback.reset();  // outside the lock: it closes the check's endpoint
    if (reported) reported(status);
  };
  const Clock::time_point end = Clock::now() + budget;
  const nanoseconds quick = std::min(options_.probeNowBudget, budget);
  if (quick <= nanoseconds::zero()) return report(check, {});
  auto exchange = std::make_shared<Exchange>(
      1, Clock::now() + quick, [weak = weak_from_this(), check, report, end](ConnectionStatus status) {
        std::shared_ptr<Client> self = weak.lock();
        const nanoseconds left = std::min(self ? self->options_.icmpFallbackBudget : nanoseconds::zero(), Until(end));
        if (status.Connected || !self || left <= nanoseconds::zero()) return report(check, status);
        ICMPFallback fallback;
        {
          std::lock_guard lock(self->monitorLock_);
          fallback = self->icmpFallback_;
        }
        if (!fallback) return report(check, {});
        std::shared_ptr<void> handle = fallback(left, [check, report](ConnectionStatus answer) { report(check, answer); });
        std::lock_guard lock(check->mu);
        if (!check->done) return;  // answered at once
        check->fallback = std::move(handle);
        check->timer = self->scheduler_->QuickAt(Clock::now() + left, [check, report] { report(check, {}); });
      });
  StartExchange(exchange);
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
  std::shared_ptr<Exchange> exchange;
  std::shared_ptr<void> fallback;
  std::shared_ptr<Client> holder;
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
    exchange = std::move(run->exchange);
    fallback = std::move(run->fallback);
    holder = std::move(run->holder);
  }
  // The cycle in flight ends at once; what it sends back finds the run stopped.
  if (exchange) Finish(exchange, {});
}

void Client::Close() {
  StopMonitor();
  std::vector<std::shared_ptr<Exchange>> ended;
  {
    std::lock_guard lock(connLock_);
    if (conn_) (void)conn_->Close();
    conn_.reset();
    FailExchangesLocked(ended);
  }
  for (const auto& exchange : ended) Finish(exchange, {});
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
  std::vector<std::shared_ptr<Exchange>> ended;
  {
    std::lock_guard lock(connLock_);
    if (conn_) (void)conn_->Close();
    conn_.reset();
    serverAddr_ = std::move(address);
    FailExchangesLocked(ended);
  }
  for (const auto& exchange : ended) Finish(exchange, {});
}

void Client::SetIntervalsLocked(nanoseconds min, nanoseconds max) {
  minInterval_ = min;
  maxInterval_ = max;
  if (!monitorRunning_ || !run_) return;
  std::lock_guard signal(run_->mu);
  run_->update = true;  // one slot: a second change before the loop takes it is merged
  // A waiting loop takes it at once; a cycle in flight when it is over.
  if (run_->armed != 0 && !run_->holder && scheduler_->Cancel(run_->armed)) {
    run_->armed = scheduler_->At(
        options_.clock->Now(), [weak = weak_from_this(), run = run_] { RunStep(weak, run, 0, StepJob(&Client::Step)); },
        LoopScheduler::Runs::kOnTimer);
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
  run->armed = scheduler_->At(
      due, [weak = weak_from_this(), run] { RunStep(weak, run, 0, StepJob(&Client::Step)); },
      LoopScheduler::Runs::kOnTimer);
}

void Client::Then(const std::shared_ptr<Run>& run, uint64_t cycle, bool onWorker, StepJob fn) {
  auto job = [weak = weak_from_this(), run, cycle, fn = std::move(fn)] { RunStep(weak, run, cycle, fn); };
  if (onWorker) {
    scheduler_->At(options_.clock->Now(), std::move(job));
  } else {
    scheduler_->QuickAt(Clock::now(), std::move(job));
  }
}

void Client::RunStep(const std::weak_ptr<Client>& weak, const std::shared_ptr<Run>& run, uint64_t cycle,
                     const StepJob& fn) {
  {
    std::lock_guard signal(run->mu);
    if (run->stopped || (cycle != 0 && cycle != run->cycle)) return;
    ++run->steps;
    run->stepThread = std::this_thread::get_id();
  }
  // Declared before the tester, so it goes after it: Wait returns only once
  // the step no longer holds the tester.
  struct Ended {
    Run& run;
    ~Ended() {
      {
        std::lock_guard signal(run.mu);
        --run.steps;
        // The next step may have begun on another thread already.
        if (run.stepThread == std::this_thread::get_id()) run.stepThread = {};
      }
      run.idle.notify_all();
    }
  } ended{*run};
  std::shared_ptr<Client> self = weak.lock();
  if (!self) return;
  fn(*self, run);
}

void Client::Step(const std::shared_ptr<Run>& run) {
  bool update = false;
  {
    std::lock_guard signal(run->mu);
    run->armed = 0;
    update = std::exchange(run->update, false);
  }
  if (update) {
    {
      std::lock_guard lock(monitorLock_);
      run->interval = minInterval_;
    }
    run->stableCycles = 0;
    log::Debug("Packet interval updated, reset to {}", text::FormatDuration(run->interval));
    Arm(run, options_.clock->Now() + std::chrono::duration_cast<wireguard::Clock::Duration>(run->interval));
    return;
  }
  // A dial may resolve a name: never on the timer thread.
  if (!HasConnection()) {
    Then(run, 0, true, StepJob(&Client::BeginCycle));
    return;
  }
  BeginCycle(run);
}

void Client::BeginCycle(const std::shared_ptr<Run>& run) {
  uint64_t cycle;
  {
    std::lock_guard signal(run->mu);
    if (run->stopped) return;  // since the step began: the stop found no holder to drop
    cycle = ++run->cycle;
    run->holder = shared_from_this();
    run->cycleEnd =
        Clock::now() + options_.maxAttempts * (options_.timeout + options_.retryPause) + options_.cycleSlack;
  }
  // done may run on any thread (inside StartExchange even): the rest follows
  // as a step of its own.
  auto exchange = std::make_shared<Exchange>(
      options_.maxAttempts, run->cycleEnd, [weak = weak_from_this(), run, cycle](ConnectionStatus result) {
        if (auto self = weak.lock()) {
          self->Then(run, cycle, false,
                     [result](Client& client, const std::shared_ptr<Run>& r) { client.EchoTested(r, result); });
        }
      });
  {
    std::lock_guard signal(run->mu);
    if (run->stopped) return;
    run->exchange = exchange;
  }
  StartExchange(exchange);
}

void Client::EchoTested(const std::shared_ptr<Run>& run, ConnectionStatus result) {
  uint64_t cycle;
  nanoseconds budget;
  {
    std::lock_guard signal(run->mu);
    run->exchange.reset();
    cycle = run->cycle;
    budget = std::min(options_.icmpFallbackBudget, Until(run->cycleEnd));
  }
  ICMPFallback fallback;
  {
    std::lock_guard lock(monitorLock_);
    fallback = icmpFallback_;
  }
  if (result.Connected || !fallback || budget <= nanoseconds::zero()) {
    Conclude(run, result);
    return;
  }
  // The fallback's answer and its time-out race: the first ends the check.
  std::weak_ptr<Client> weak = weak_from_this();
  auto answered = [weak, run, cycle](ConnectionStatus status) {
    if (auto self = weak.lock()) {
      self->Then(run, cycle, false, [status](Client& client, const std::shared_ptr<Run>& r) {
        std::shared_ptr<void> check;
        {
          std::lock_guard signal(r->mu);
          if (!r->fallback) return;  // timed out already
          check = std::move(r->fallback);
          if (r->armed != 0) client.scheduler_->Cancel(std::exchange(r->armed, 0));
        }
        check.reset();  // outside the lock: it closes the check's endpoint
        client.Conclude(r, status);
      });
    }
  };
  // Pending before the check starts: an answer given at once finds it.
  auto pending = std::make_shared<int>(0);
  {
    std::lock_guard signal(run->mu);
    if (run->stopped || run->cycle != cycle) return;
    run->fallback = pending;
  }
  std::shared_ptr<void> check = fallback(budget, answered);
  std::lock_guard signal(run->mu);
  if (run->stopped || run->cycle != cycle || run->fallback != pending) return;  // answered already
  if (check) run->fallback = std::move(check);
  run->armed = scheduler_->QuickAt(Clock::now() + budget, [weak, run, cycle] {
    RunStep(weak, run, cycle, [](Client& client, const std::shared_ptr<Run>& r) {
      std::shared_ptr<void> check;
      {
        std::lock_guard signal(r->mu);
        if (!r->fallback) return;  // answered already
        check = std::move(r->fallback);
        r->armed = 0;
      }
      check.reset();
      client.Conclude(r, {});
    });
  });
}

void Client::Conclude(const std::shared_ptr<Run>& run, ConnectionStatus result) {
  bool state = run->connected;
  if (result.Connected) {
    state = true;
    run->failedCycles = 0;
  } else if (++run->failedCycles >= options_.failedCyclesToDown || run->first) {
    state = false;
  }
  const bool changed = state != run->connected;
  run->connected = state;
  ConnectionStatus report{state, result.Connected ? result.RTT : nanoseconds::zero()};
  const bool reported = changed || run->first || (state && report.RTT > nanoseconds::zero());
  {
    std::lock_guard lock(monitorLock_);
    if (changed) {
      run->stableCycles = 0;
      run->interval = minInterval_;
    } else if (++run->stableCycles >= options_.stableCountToBackoff) {
      auto grown =
          nanoseconds(static_cast<int64_t>(static_cast<double>(run->interval.count()) * options_.backoffMultiplier));
      run->interval = std::min(maxInterval_, grown);
    }
  }
  run->first = false;
  if (!reported) {
    EndCycle(run);
    return;
  }
  // The callback may wait for its owner's locks: on a worker, where a slow one
  // holds up no other site.
  uint64_t cycle;
  {
    std::lock_guard signal(run->mu);
    cycle = run->cycle;
  }
  Then(run, cycle, true, [report](Client& client, const std::shared_ptr<Run>& r) { client.Report(r, report); });
}

void Client::Report(const std::shared_ptr<Run>& run, ConnectionStatus report) {
  run->callback(report);
  EndCycle(run);
}

void Client::EndCycle(const std::shared_ptr<Run>& run) {
  Arm(run, options_.clock->Now() + std::chrono::duration_cast<wireguard::Clock::Duration>(run->interval));
  std::shared_ptr<Client> holder;
  std::lock_guard signal(run->mu);
  holder = std::move(run->holder);  // goes after the lock: the step still holds the tester
}

}  // namespace korvel::engine::peers::monitor
