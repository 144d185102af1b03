// PeerMonitor, the path monitor: one in-tunnel tester per site (their probe
// loops share one scheduler) whose results become the site's status in the
// local API, the per-site path state the path checks work on, the probe
// network stack, and the requests to the control server to relay, unrelay,
// or take or leave a LAN path, each sent again every 2 s (at most 10 times)
// until the server's answer cancels it.
//
// The endpoint switches themselves belong to the peer manager: relay and
// unrelay when the server answers (it then calls MarkPeerRelayed), the LAN
// through the two callbacks it installs with SetLocalConnectionCallbacks.
//
// Thread-safe. Lock order: the peer manager's lock, then mu_, then a tester's
// locks, the probe stack's and the status store's. The sender tables' locks
// are never held with mu_. No callback runs under mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/status_store.h"
#include "engine/device/middle_device.h"
#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/holepunch/holepunch_tester.h"
#include "engine/peers/monitor/chain_senders.h"
#include "engine/peers/monitor/control_channel.h"
#include "engine/peers/monitor/icmp_echo.h"
#include "engine/peers/monitor/probe_stack.h"
#include "engine/peers/monitor/tunnel_tester.h"
#include "engine/peers/monitor/wake_signal.h"
#include "lib/task/context.h"
#include "lib/task/group.h"
#include "lib/errors/errors.h"

namespace korvel::engine::peers::monitor {

struct PeerMonitorOptions {
  ClientOptions tester;  // every site's in-tunnel tester; without a scheduler, the monitor makes one for all
  // How the testers dial; absent: through the probe stack.
  std::optional<Dialer> testerDialer;
  ProbeStackOptions probeStack;
  internal::holepunch::HolepunchTesterOptions endpointTester;
  // The four control requests: sent at once, then every interval, at most maxSends times.
  std::chrono::nanoseconds resendInterval = std::chrono::seconds(2);
  int maxSends = 10;
  // The path-check loop: its interval grows by the multiplier while nothing changes.
  std::chrono::nanoseconds holepunchMinInterval = std::chrono::seconds(2);
  std::chrono::nanoseconds holepunchMaxInterval = std::chrono::seconds(30);
  double holepunchBackoffMultiplier = 1.5;
  std::chrono::nanoseconds holepunchTimeout = std::chrono::seconds(2);       // one public-endpoint test
  std::chrono::nanoseconds localTestTimeout = std::chrono::milliseconds(300);  // one LAN test of a pass
  int holepunchMaxAttempts = 3;  // failures in a row that ask for a relay, or leave a LAN endpoint
  // The rapid tests of a new site and after a lost LAN endpoint.
  std::chrono::nanoseconds rapidTestInterval = std::chrono::milliseconds(200);
  std::chrono::nanoseconds rapidTestTimeout = std::chrono::milliseconds(400);
  int rapidTestMaxAttempts = 5;
  std::chrono::nanoseconds localFallbackTestTimeout = std::chrono::seconds(10);
  // Rapid tests under way at most: far above any organisation's sites, so
  // only a server that means harm meets it.
  size_t maxRapidTests = 65536;
  // The exit-node check: every interval, up to attempts echoes of pingTimeout each.
  std::chrono::nanoseconds exitNodeInterval = std::chrono::seconds(3);
  std::chrono::nanoseconds exitNodePingTimeout = std::chrono::seconds(1);
  int exitNodePingAttempts = 3;
  // The on-demand probe: per site, and the exit node's echo.
  std::chrono::nanoseconds probeSiteTimeout = std::chrono::seconds(2);
  std::chrono::nanoseconds probeExitNodeBudget = std::chrono::milliseconds(1500);
};

// What the route optimiser weighs; zero values for a site the monitor does not hold.
struct ConnectionQuality {
  bool connected = false;
  bool relayed = false;
  std::chrono::nanoseconds rtt{0};
};

// What a site's rapid test found.
struct RapidOutcome {
  std::string local;    // the first LAN endpoint that answered (now recorded as in use); empty: none
  std::string localAddress;  // where that test went, its name resolved: what the peer is switched to
  bool direct = false;  // the public endpoint answered
};
using RapidDone = std::function<void(const RapidOutcome&)>;
// The two settings of a rapid test: a new site, and a site that lost its LAN endpoint.
enum class RapidKind { kInitial, kLocalFallback };

// `address`: the LAN endpoint with its name resolved by the test that found it.
using LocalSwitchCallback = std::function<void(int64_t siteId, const std::string& address)>;
using LocalFallbackCallback = std::function<void(int64_t siteId)>;
using StatusChangeCallback = std::function<void(int64_t siteId)>;

class PeerMonitor : public std::enable_shared_from_this<PeerMonitor> {
  struct Private {};

 public:
  PeerMonitor(Private, std::shared_ptr<ControlChannel> wsClient, std::shared_ptr<api::StatusStore> apiServer,
              PeerMonitorOptions options);
  // Closes.
  ~PeerMonitor();
  PeerMonitor(const PeerMonitor&) = delete;
  PeerMonitor& operator=(const PeerMonitor&) = delete;

  void SetLocalConnectionCallbacks(LocalSwitchCallback onSwitch, LocalFallbackCallback onFallback);
  void SetForceRelay(bool forceRelay);
  void SetStatusChangeCallback(StatusChangeCallback callback);
  void SetPublicDNS(std::vector<std::string> servers);

  // A known site changes nothing. Returns the tester's start error when the
  // monitor runs; the site then stays known with a stopped tester, which the
  // next path-check pass starts again.
  Status AddPeer(int64_t siteId, const std::string& testerAddr, const std::string& publicEndpoint,
                 std::vector<std::string> localEndpoints, const std::vector<std::string>& fallbackAddrs);
  // This, MoveHolepunchTarget, UpdateLocalEndpoints and MarkPeerRelayed
  // change nothing for a site the monitor does not hold. The server named
  // another endpoint: its failures in a row start again.
  void UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint);
  // The direct path moved on its own (a roam, the way home): a test in
  // flight to the old target counts for nothing, but the failures in a row
  // go on, or a site whose datagrams come from two addresses in turn while
  // the way there is dead would never be relayed.
  void MoveHolepunchTarget(int64_t siteId, const std::string& endpoint);
  void UpdateLocalEndpoints(int64_t siteId, std::vector<std::string> endpoints);
  void UpdatePeerEndpoint(int64_t siteId, const std::string& testerAddr, const std::vector<std::string>& fallbackAddrs);
  // Forgets everything of the site: its path state, its tester, its last
  // tester result and the requests still being sent for it. A site added
  // again starts fresh.
  void RemovePeer(int64_t siteId);

  // Starts the testers, the path-check loop (with a shared socket) and nothing else.
  void Start();
  // Final: stops the path checks, the exit-node monitor, the senders, the
  // testers and the probe stack.
  void Close();

  Status RequestRelay(int64_t siteId);
  void MarkPeerRelayed(int64_t siteId, bool relayed);
  bool IsPeerRelayed(int64_t siteId) const;
  ConnectionQuality GetConnectionQuality(int64_t siteId) const;
  // The server's answers; empty text stops every sender of the table.
  void CancelRelaySend(const std::string& chainId);
  void CancelLocalSend(const std::string& chainId);

  void SetPeerInterval(std::chrono::nanoseconds min, std::chrono::nanoseconds max);
  void ResetPeerInterval();
  void SetPeerHolepunchInterval(std::chrono::nanoseconds min, std::chrono::nanoseconds max);
  void ResetPeerHolepunchInterval();

  // The control requests, each under a fresh chain; relay and unrelay fail
  // without a control channel, local and unlocal then send nothing.
  Status SendRelay(int64_t siteId);
  Status SendUnRelay(int64_t siteId);
  void SendLocal(int64_t siteId, const std::string& endpoint);
  void SendUnLocal(int64_t siteId);

  // The rapid test of a site, side by side: up to rapidTestMaxAttempts tests
  // of the public endpoint (none when it is blank) and the LAN endpoints in
  // order (the first that answers is recorded as in use and reported to the
  // server, but done switches). Both end within `bound`; what still runs
  // then has failed. Returns at once: the test is timers and datagrams on the
  // probe scheduler, no thread. done runs once both have ended, on a
  // scheduler worker without a lock, and never once the site is removed or
  // the monitor closed. A test of the same kind under way for the site is
  // dropped. Also starts the endpoint tester, so a test before Start counts.
  void StartRapidTest(RapidKind kind, int64_t siteId, const std::string& publicEndpoint,
                      std::vector<std::string> localEndpoints, std::chrono::nanoseconds bound, RapidDone done);
  size_t RapidTestsUnderWay() const;
  // Refreshes every tester, runs one path-check pass unless one is running,
  // and checks the exit node, all bounded by ctx. Always succeeds.
  Status TriggerProbe(const task::Context& ctx);

  // Exit-node monitor: the server address is probed from the tunnel address
  // (both bare) every exitNodeInterval, the result going to the local API.
  void SetExitNode(const std::string& serverIP, const std::string& tunnelIP);
  void ClearExitNode();
  // One echo from the primary tunnel address, not waited for: the testers'
  // fallback (see SendEcho).
  Result<EchoHandle> PingTunnelIP(const std::string& destination, EchoReply onReply);

  struct HolepunchIntervals {
    std::chrono::nanoseconds min, max, current;
  };
  HolepunchIntervals GetHolepunchIntervals() const;
  // Null without a shared socket.
  const std::shared_ptr<internal::holepunch::HolepunchTester>& holepunchTester() const { return holepunchTester_; }
  // Null when the probe stack failed to come up, and after Close.
  std::shared_ptr<ProbeStack> probeStack() const;
  bool running() const;

  // The tester's callback: the site's status to the local API and the status-change callback.
  void HandleConnectionStatusChange(int64_t siteId, ConnectionStatus status);

 private:
  // A site's path state, from AddPeer to RemovePeer only: the update
  // operations and MarkPeerRelayed ignore a site not added, so a late switch
  // cannot bring a removed site back to be tested and relayed again.
  struct SitePath {
    std::string publicEndpoint;
    std::optional<bool> holepunchOK;  // the last public-endpoint test
    bool relayed = false;
    int holepunchFailures = 0;  // of tests of publicEndpoint, in a row
    std::vector<std::string> localEndpoints;
    std::string localActiveEndpoint;  // empty: none in use
    int localFailures = 0;
    // Moves on with every change of the path the public tests measure (its
    // target, the relay mark, a LAN endpoint taken or left): a result counts
    // only while the generation it was sent in holds.
    uint64_t generation = 0;

    // The server's new target: the failures of the old one count nothing for it.
    void Target(const std::string& endpoint);
    // The same path at another address: the failures in a row go on.
    void Move(const std::string& endpoint);
    // Either way the failures start again: the relay is a new path, and so is
    // the direct one on the way back.
    void MarkRelayed(bool relayedNow);
    // The LAN endpoint in use, or none; its failures start again.
    void UseLocal(std::string endpoint);
  };

  struct RapidTest;  // rapid_tests.cpp

  Status StartTesterLocked(int64_t siteId, Client& tester);
  // Starts the endpoint tester unless it runs or the monitor closed; false without one running.
  bool StartEndpointTesterLocked();
  Dialer TesterDialer() const;
  // Empty text leaves the tester's fallback as it was. Returns the address used.
  std::string SetICMPFallbackLocked(Client& tester, const std::string& address);
  void SetHolepunchIntervals(std::chrono::nanoseconds min, std::chrono::nanoseconds max);
  // Returns the chain id: a fresh one, or with reuse the chain of the
  // sender of that type still filed for the site, which starts again. None
  // when the control channel refused the sender: the site's filed sender, if
  // any, goes on.
  std::optional<std::string> StartSender(ChainSenders& table, const char* type, int64_t siteId, nlohmann::json data,
                          bool reuseChain = false);
  // The requests of a path-check pass: one chain per site and type for as
  // long as the condition holds, however many passes find it.
  void RepeatRelay(int64_t siteId);
  void RepeatUnRelay(int64_t siteId);

  // Path checks (path_checks.cpp).
  void StartHolepunchMonitorLocked();
  void StopHolepunchMonitor();
  void RunHolepunchMonitor(const task::Context& ctx);
  // One pass; the caller holds probeCheckMu_.
  bool RunPathChecks(const task::Context& ctx);
  void RestartStoppedTesters();
  bool CheckLocalEndpoints(const task::Context& ctx);
  bool CheckHolepunchEndpoints(const task::Context& ctx);
  void ActivateLocalEndpoint(int64_t siteId, const std::string& endpoint, const std::string& address);
  void DeactivateLocalEndpoint(int64_t siteId);
  void FinishLocalFallback(int64_t siteId, const RapidOutcome& outcome);
  // The public endpoint as the device reaches it: the site port when it has none.
  internal::holepunch::EndpointTestResult TestPublicEndpoint(const task::Context& ctx, const std::string& endpoint,
                                                             std::chrono::nanoseconds timeout);

  // The steps of a rapid test (rapid_tests.cpp), on the scheduler's timer
  // thread but for SideEnded's work and done, which run on a worker.
  void RapidPublicAttempt(const std::shared_ptr<RapidTest>& test);
  void RapidPublicResult(const std::shared_ptr<RapidTest>& test, int attempt,
                         const internal::holepunch::EndpointTestResult& result);
  void RapidLocalAttempt(const std::shared_ptr<RapidTest>& test);
  void RapidLocalResult(const std::shared_ptr<RapidTest>& test, const internal::holepunch::EndpointTestResult& result);
  void RapidBoundReached(const std::shared_ptr<RapidTest>& test);
  // A side's result recorded in the site's path state, then done once both
  // sides have ended and recorded theirs.
  enum class RapidSide { kPublicPassed, kPublicFailed, kLocalFound, kNothing };
  void RapidSideEnded(const std::shared_ptr<RapidTest>& test, RapidSide side);
  void RecordRapidSide(const RapidTest& test, RapidSide side);
  // Drops the site's rapid tests; without a site every test, for good, and
  // waits for the done calls under way.
  void DropRapidTests(std::optional<int64_t> siteId);

  // Exit-node monitor (exit_node_monitor.cpp).
  void RunExitNodeMonitor(const task::Context& ctx, const std::string& serverIP, const std::string& tunnelIP);
  // One check: up to exitNodePingAttempts echoes; none written when ctx ended.
  void CheckExitNode(const task::Context& ctx, const std::string& serverIP, const std::string& tunnelIP);
  Result<std::chrono::nanoseconds> PingExitNode(const task::Context& ctx, const std::string& destination,
                                                const std::string& local, std::chrono::nanoseconds timeout);

  const std::shared_ptr<ControlChannel> wsClient_;
  const std::shared_ptr<api::StatusStore> apiServer_;
  const PeerMonitorOptions options_;

  mutable std::mutex mu_;  // the main lock: every field below up to the sender tables
  bool running_ = false;
  bool closed_ = false;
  std::string localIP_;
  std::shared_ptr<ProbeStack> stack_;
  std::map<int64_t, std::shared_ptr<Client>> monitors_;
  std::map<int64_t, SitePath> paths_;
  std::map<int64_t, bool> wgConnectionStatus_;
  std::map<int64_t, std::chrono::nanoseconds> wgConnectionRTT_;
  bool forceRelay_ = false;
  LocalSwitchCallback localSwitchCallback_;
  LocalFallbackCallback localFallbackCallback_;
  StatusChangeCallback statusChangeCallback_;
  std::chrono::nanoseconds holepunchMinInterval_;
  std::chrono::nanoseconds holepunchMaxInterval_;
  std::chrono::nanoseconds holepunchCurrentInterval_;
  std::unique_ptr<task::TaskGroup> holepunchLoop_;  // the running path-check loop, if any

  std::shared_ptr<internal::holepunch::HolepunchTester> holepunchTester_;  // set once, by NewPeerMonitor
  WakeSignal holepunchUpdate_;
  // Held for one path-check pass; before the peer manager's lock (the pass
  // calls back into the manager), which is why the on-demand probe only tries it.
  std::mutex probeCheckMu_;
  ChainSenders relaySends_;
  ChainSenders localSends_;

  // The exit node; never held with mu_ (the address work takes mu_ after it).
  std::mutex exitNodeMu_;
  std::string exitNodeServerIP_;
  std::string exitNodeTunnelIP_;
  device::RuleHandle exitNodeRule_ = 0;  // the stack's rule for the tunnel address; 0: none
  std::shared_ptr<task::TaskGroup> exitNodeTask_;  // the running monitor task

  bool endpointTesterStarted_ = false;  // guarded by mu_

  // The rapid tests under way, one per site and kind; a leaf but for the
  // scheduler's lock, and never held with mu_.
  mutable std::mutex rapidMu_;
  std::condition_variable rapidIdle_;  // a done call returned
  std::map<std::pair<int64_t, RapidKind>, std::shared_ptr<RapidTest>> rapid_;
  uint64_t nextRapidId_ = 1;
  int rapidCallbacks_ = 0;  // done calls running; Close waits for them
  bool rapidClosed_ = false;

  friend std::shared_ptr<PeerMonitor> NewPeerMonitor(std::shared_ptr<ControlChannel>,
                                                     std::shared_ptr<device::MiddleDevice>, const std::string&,
                                                     std::shared_ptr<internal::bind::SharedBind>,
                                                     std::shared_ptr<api::StatusStore>, std::vector<std::string>,
                                                     PeerMonitorOptions);
};

// wsClient, middle device, shared socket and API may be null. The probe
// stack comes up on localIP (a bare address); when it cannot, the monitor
// works without it (its testers then fail to dial).
std::shared_ptr<PeerMonitor> NewPeerMonitor(std::shared_ptr<ControlChannel> wsClient,
                                            std::shared_ptr<device::MiddleDevice> middleDev,
                                            const std::string& localIP,
                                            std::shared_ptr<internal::bind::SharedBind> sharedBind,
                                            std::shared_ptr<api::StatusStore> apiServer,
                                            std::vector<std::string> publicDNS, PeerMonitorOptions options = {});

}  // namespace korvel::engine::peers::monitor
