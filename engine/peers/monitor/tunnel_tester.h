// The in-tunnel tester of one site: is the site reachable through the tunnel,
// and how long does a round trip take?
//
// It sends tunnel echo probes (13-byte UDP datagrams: DE AD BE EF, 1, and the
// send time as big-endian Unix nanoseconds) to the site's server tunnel
// address at its server port plus one; the site's gateway answers with byte 4
// set to 2 and the rest unchanged. When no echo comes back, the ICMP echo
// fallback that the path monitor installs gets the last word.
//
// A probe loop per site repeats the test on a loop scheduler (shared by the
// testers of a path monitor). A cycle blocks no thread: it sends a probe and
// arms its time-out on the scheduler's timer thread, and the echo (through the
// connection's readiness wake), the time-out or the fallback's answer moves it
// on. The first cycle one interval after
// the start, then at an interval that starts at the minimum (2 s) and grows by
// 1.5 after three cycles without change, up to the maximum (30 s). A connected
// site is declared down only by its third failed cycle in a row.
//
// Lock order: monitorLock_ before connLock_ and before a run's mu; connLock_
// before an exchange's mu and the wake route's; the scheduler's lock last.
// The callback and the fallback are called with no lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/peers/monitor/loop_scheduler.h"
#include "engine/peers/monitor/tunnel_tester_conn.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/wireguard/clock.h"

namespace korvel::engine::peers::monitor {

// One result of a tester.
struct ConnectionStatus {
  bool Connected = false;
  std::chrono::nanoseconds RTT{0};
  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};
using MonitorCallback = std::function<void(ConnectionStatus)>;
// Where a fallback check's result goes: at most once, on any thread; it does
// not block.
using FallbackDone = std::function<void(ConnectionStatus)>;
// Starts one check within the time budget and returns at once; the check
// ends when the returned handle (null is fine) is dropped.
using ICMPFallback = std::function<std::shared_ptr<void>(std::chrono::nanoseconds budget, FallbackDone done)>;

struct ClientOptions {
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(500);  // read wait per attempt
  int maxAttempts = 3;                                                // attempts per cycle
  std::chrono::nanoseconds minInterval = std::chrono::seconds(2);     // also the default minimum
  std::chrono::nanoseconds maxInterval = std::chrono::seconds(30);    // also the default maximum
  double backoffMultiplier = 1.5;
  int stableCountToBackoff = 3;
  int failedCyclesToDown = 3;
  std::chrono::nanoseconds retryPause = std::chrono::milliseconds(100);   // after a read time-out
  std::chrono::nanoseconds cycleSlack = std::chrono::milliseconds(1200);  // beyond the attempts' own time
  std::chrono::nanoseconds probeNowBudget = std::chrono::milliseconds(350);
  std::chrono::nanoseconds icmpFallbackBudget = std::chrono::seconds(1);
  // What the loop's intervals are measured on; must outlive the tester.
  const wireguard::Clock* clock = &wireguard::SystemClock();
  // Where the loop's cycles run, on `clock`; none: a scheduler of the tester's own.
  std::shared_ptr<LoopScheduler> scheduler;
};

class Client : public std::enable_shared_from_this<Client> {
  struct Private {};

 public:
  // serverAddr: "address:port"; dialer: none means DialHostUDP.
  Client(Private, std::string serverAddr, Dialer dialer, ClientOptions options);
  // Stops the loop and closes the connection. The loop holds the tester only
  // while a cycle is in flight; when it holds the last reference, the tester
  // goes away once the cycle is over.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes the connection and starts the probe loop with the callback. A
  // running tester logs "Monitor already running" and succeeds; a failed dial
  // is returned and nothing starts.
  Status StartMonitor(MonitorCallback callback);
  // Whether the probe loop runs (StartMonitor succeeded and no stop since).
  bool Running();
  // Ends the probe loop. It only signals, so it may be called under locks the
  // callback takes; a cycle in progress ends at once and reports nothing (see Wait).
  void StopMonitor();
  // StopMonitor, then closes and forgets the connection (after the exchange
  // in progress).
  void Close();
  // Waits until the loops of earlier StopMonitor calls have ended. The
  // callback may still be running when StopMonitor or Close return (it may be
  // waiting for a lock their caller holds); an owner that is about to destroy
  // what the callback touches calls Wait first, without holding such locks.
  void Wait();
  // Drops the connection and stores the address; the next probe dials it.
  void UpdateServerAddr(std::string address);
  // New interval bounds; a running loop restarts at min.
  void SetPacketInterval(std::chrono::nanoseconds min, std::chrono::nanoseconds max);
  void ResetPacketInterval();
  void SetICMPFallback(ICMPFallback fallback);

  // One quick probe bounded by 350 ms (or what is left of ctx), then the
  // fallback with what is left. Never an error: (false, 0) on failure.
  // Both wait on the calling thread.
  ConnectionStatus ProbeNow(const task::Context& ctx);
  // ProbeNow within budget, waited for by no thread: done gets the result
  // once, on the scheduler's timer thread or, when no probe can be sent, on
  // this one. done must not block.
  void ProbeNowAsync(std::chrono::nanoseconds budget, FallbackDone done);
  // One cycle: maxAttempts probes, then the fallback.
  ConnectionStatus TestPeerConnection(const task::Context& ctx);

 private:
  struct Exchange;  // one echo test in flight
  using Steady = std::chrono::steady_clock;

  // One loop run: its signals, and the loop's own state, which only its
  // steps touch (one step at a time: each arms the next).
  struct Run {
    Run(MonitorCallback cb, std::chrono::nanoseconds firstInterval)
        : callback(std::move(cb)), interval(firstInterval) {}

    std::mutex mu;                 // guards the fields below up to the loop's state; before the scheduler's
    std::condition_variable idle;  // a step ended
    bool stopped = false;
    bool update = false;
    LoopScheduler::Id armed = 0;  // the next step, or the fallback's time-out, while it waits; 0: none
    int steps = 0;                // steps running (the next may begin as one ends)
    std::thread::id stepThread;   // the worker of the latest step while it runs
    uint64_t cycle = 0;           // the cycle in progress; what an older one sends back is dropped
    std::shared_ptr<Exchange> exchange;  // the cycle's echo test while it runs
    std::shared_ptr<void> fallback;      // the cycle's fallback check while it runs
    std::shared_ptr<Client> holder;      // the tester, while a cycle is in flight
    Steady::time_point cycleEnd;

    const MonitorCallback callback;
    bool first = true;
    bool connected = false;
    int failedCycles = 0;
    int stableCycles = 0;
    std::chrono::nanoseconds interval;
  };
  using StepJob = std::function<void(Client&, const std::shared_ptr<Run>&)>;

  ConnectionStatus TestWithAttempts(const task::Context& ctx, int attempts);
  Status EnsureConnection();
  bool HasConnection();
  ConnectionStatus RunICMPFallback(const task::Context& ctx, std::chrono::nanoseconds budget);
  std::chrono::nanoseconds ICMPFallbackBudget(const task::Context& ctx) const;
  void SetIntervalsLocked(std::chrono::nanoseconds min, std::chrono::nanoseconds max);

  // The echo test: probes, each given the time-out and then the pause, until
  // an echo answers one of them, they are all spent, its end passes or the
  // connection goes. Its done runs once, on the timer thread or where the
  // test was cut short (Finish), and must not block or take the tester's locks.
  void StartExchange(const std::shared_ptr<Exchange>& exchange);
  void SendProbe(const std::shared_ptr<Exchange>& exchange);
  void AttemptTimedOut(const std::shared_ptr<Exchange>& exchange);
  void ReadReplies();
  void Finish(const std::shared_ptr<Exchange>& exchange, ConnectionStatus status);
  void FailExchangesLocked(std::vector<std::shared_ptr<Exchange>>& ended);

  // Arms the run's next step at due unless the run was stopped.
  void Arm(const std::shared_ptr<Run>& run, wireguard::Clock::TimePoint due);
  // Runs fn as a step of the run (on the timer thread, or a worker when
  // onWorker) at once, unless the run was stopped or its cycle is over.
  void Then(const std::shared_ptr<Run>& run, uint64_t cycle, bool onWorker, StepJob fn);
  // A step: counted for Wait, skipped once the run has stopped; it holds the
  // tester only while it runs, so dropping the last owner while the loop
  // waits ends it.
  static void RunStep(const std::weak_ptr<Client>& weak, const std::shared_ptr<Run>& run, uint64_t cycle,
                      const StepJob& fn);
  // The steps of a cycle.
  void Step(const std::shared_ptr<Run>& run);
  void BeginCycle(const std::shared_ptr<Run>& run);
  void EchoTested(const std::shared_ptr<Run>& run, ConnectionStatus result);
  void Conclude(const std::shared_ptr<Run>& run, ConnectionStatus result);
  void Report(const std::shared_ptr<Run>& run, ConnectionStatus report);
  // Arms the next step and lets go of the tester.
  void EndCycle(const std::shared_ptr<Run>& run);

  const Dialer dialer_;
  const ClientOptions options_;
  const std::shared_ptr<LoopScheduler> scheduler_;
  // How the connections' readiness wakes reach the scheduler. A wake may
  // come, or be kept, after its connection closed and the tester went: the
  // tester cuts the route as it goes, so none keeps the scheduler alive past
  // its owners (and their clock) or posts to it then.
  struct WakeRoute;
  const std::shared_ptr<WakeRoute> wakeRoute_;

  std::mutex monitorLock_;  // guards the fields below up to connLock_; before connLock_
  bool monitorRunning_ = false;
  std::shared_ptr<Run> run_;  // the running loop's signals
  std::chrono::nanoseconds minInterval_;
  std::chrono::nanoseconds maxInterval_;
  ICMPFallback icmpFallback_;
  std::vector<std::shared_ptr<Run>> stoppedRuns_;  // stopped since the last Wait; each ends soon

  std::mutex connLock_;  // guards the fields below; held briefly, never for a dial or a wait
  std::unique_ptr<ProbeConn> conn_;
  std::string serverAddr_;
  std::vector<std::shared_ptr<Exchange>> exchanges_;  // the tests in flight on conn_

  friend std::shared_ptr<Client> NewClient(std::string, Dialer, ClientOptions);
};

// A stopped tester; the path monitor makes one per site.
std::shared_ptr<Client> NewClient(std::string serverAddr, Dialer dialer, ClientOptions options = {});

}  // namespace korvel::engine::peers::monitor
