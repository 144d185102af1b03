/*
 * Builds the path monitor, keeps its table of sites and turns tester results into status rows and
 * callbacks. AddPeer files a tester and a SitePath per site; the tester starts at once if the
 * monitor runs, otherwise in Start. Its results come back on the tester's side through
 * HandleConnectionStatusChange, which takes mu_, so stopped testers are waited for only after mu_
 * is released. Changes to the measured path go through SitePath's methods, which count failures
 * and move the generation on. Requests to the server go through StartSender, which files a
 * repeating sender under a chain id until that chain is cancelled. Close is final: afterwards
 * AddPeer and Start do nothing.
 */
#include "engine/peers/monitor/peer_monitor.h"

#include <fmt/format.h>

#include "engine/internal/logger/logger.h"
#include "engine/peers/monitor/icmp_echo.h"
#include "lib/text/duration.h"

namespace korvel::engine::peers::monitor {
namespace {

namespace logger = internal::logger;
using std::chrono::nanoseconds;

// For log lines: the items "a" and "b" give "[a b]", an empty list gives "[]".
std::string Join(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

std::shared_ptr<PeerMonitor> NewPeerMonitor(std::shared_ptr<ControlChannel> wsClient,
                                            std::shared_ptr<device::MiddleDevice> middleDev,
                                            const std::string& localIP,
                                            std::shared_ptr<internal::bind::SharedBind> sharedBind,
                                            std::shared_ptr<api::StatusStore> apiServer,
                                            std::vector<std::string> publicDNS, PeerMonitorOptions options) {
  // Copied before options is moved into the monitor below, because the probe stack is built after
  // that move.
  auto stackOptions = options.probeStack;
  // One scheduler for every site's probe loop and path test, not a thread per site.
  if (!options.tester.scheduler) options.tester.scheduler = std::make_shared<LoopScheduler>(*options.tester.clock);
  auto endpointTesterOptions = options.endpointTester;
  // Both hooks hold the scheduler by shared pointer, so it lives as long as the endpoint tester's
  // timers do, whatever becomes of options.
  endpointTesterOptions.timers = {
      .at = [scheduler = options.tester.scheduler](std::chrono::steady_clock::time_point due,
                                                   std::function<void()> job) {
        return scheduler->QuickAt(due, std::move(job));
      },
      .cancel = [scheduler = options.tester.scheduler](uint64_t id) { return scheduler->Cancel(id); },
  };
  // The monitor must be owned by a shared_ptr, since the ICMP fallback uses weak_from_this. The
  // Private tag keeps other code from constructing one directly.
  auto monitor = std::make_shared<PeerMonitor>(PeerMonitor::Private{}, std::move(wsClient), std::move(apiServer),
                                               std::move(options));
  monitor->localIP_ = localIP;
  // A missing device is not fatal: stack_ stays null, and TesterDialer then hands out a dialer
  // that fails.
  if (!middleDev) {
    logger::Error("Failed to initialize netstack for peer monitor: {}", "no middle device");
  } else {
    auto stack = ProbeStack::New(std::move(middleDev), stackOptions);
    // stack_ is set only after Init succeeds, so a non-null stack_ has always been initialised.
    if (auto started = stack->Init(localIP); !started) {
      logger::Error("Failed to initialize netstack for peer monitor: {}", started.error().What());
      stack->Close();
    } else {
      monitor->stack_ = std::move(stack);
    }
  }
  // Without a shared socket holepunchTester_ stays null for the monitor's whole life.
  if (sharedBind) {
    monitor->holepunchTester_ =
        internal::holepunch::NewHolepunchTester(std::move(sharedBind), std::move(publicDNS), endpointTesterOptions);
  }
  return monitor;
}

// The intervals read options_, not the parameter, which has been moved from by then. This relies
// on options_ being declared before them in the class, as members are initialised in declaration
// order. The current interval starts at the minimum.
PeerMonitor::PeerMonitor(Private, std::shared_ptr<ControlChannel> wsClient,
                         std::shared_ptr<api::StatusStore> apiServer, PeerMonitorOptions options)
    : wsClient_(std::move(wsClient)),
      apiServer_(std::move(apiServer)),
      options_(std::move(options)),
      holepunchMinInterval_(options_.holepunchMinInterval),
      holepunchMaxInterval_(options_.holepunchMaxInterval),
      holepunchCurrentInterval_(options_.holepunchMinInterval),
      relaySends_({.cancelledAll = "Cancelled all relay senders",
                   .cancelledOne = "Cancelled relay sender for chain {}",
                   .unknownChain = "CancelRelaySend: no active sender for chain {}"}),
      localSends_({.cancelledAll = "Cancelled all local-connection senders",
                   .cancelledOne = "Cancelled local-connection sender for chain {}",
                   .unknownChain = "CancelLocalSend: no active sender for chain {}"}) {}

// Close returns at once if it has already run, so an explicit Close before destruction is fine.
PeerMonitor::~PeerMonitor() { Close(); }

void PeerMonitor::SetLocalConnectionCallbacks(LocalSwitchCallback onSwitch, LocalFallbackCallback onFallback) {
  std::lock_guard lock(mu_);
  localSwitchCallback_ = std::move(onSwitch);
  localFallbackCallback_ = std::move(onFallback);
}

void PeerMonitor::SetForceRelay(bool forceRelay) {
  {
    std::lock_guard lock(mu_);
    forceRelay_ = forceRelay;
  }
  if (forceRelay) logger::Info("PeerMonitor configured with ForceRelay=true: direct P2P holepunch disabled");
}

void PeerMonitor::SetStatusChangeCallback(StatusChangeCallback callback) {
  std::lock_guard lock(mu_);
  statusChangeCallback_ = std::move(callback);
}

// Reads holepunchTester_ without mu_: the pointer is set before NewPeerMonitor returns the monitor
// and is not replaced later.
void PeerMonitor::SetPublicDNS(std::vector<std::string> servers) {
  if (holepunchTester_) holepunchTester_->SetPublicDNS(std::move(servers));
}

// Reads stack_, so the caller holds mu_, as AddPeer does. A configured dialer wins over the probe
// stack. With neither, the returned dialer reports an error on each dial, so AddPeer itself still
// works without a stack.
Dialer PeerMonitor::TesterDialer() const {
  if (options_.testerDialer) return *options_.testerDialer;
  if (stack_) return ProbeStackDialer(stack_);
  return [](std::string_view, std::string_view) -> Result<std::unique_ptr<ProbeConn>> {
    return Failf("netstack not initialized");
  };
}

std::string PeerMonitor::SetICMPFallbackLocked(Client& tester, const std::string& address) {
  // Drops a prefix length: "host/32" becomes "host". Without a slash, find returns npos and substr
  // keeps the whole text. Text such as "/32" gives an empty host and leaves the fallback
  // untouched.
  std::string host = address.substr(0, address.find('/'));
  if (host.empty()) return host;
  // The fallback starts on the tester's loop, after mu_ is released. It holds
  // the monitor weakly: the tester may outlive it briefly on its own thread.
  std::weak_ptr<PeerMonitor> weak = weak_from_this();
  // The tester learns the outcome only through done, so each way of failing to start an echo
  // reports a default status before returning null. The duration the tester passes in is ignored.
  tester.SetICMPFallback([weak, host](nanoseconds, FallbackDone done) -> std::shared_ptr<void> {
    std::shared_ptr<PeerMonitor> self = weak.lock();
    if (!self) {
      done({});
      return nullptr;
    }
    // A reply becomes a connected status with its round-trip time; an error becomes the default
    // status.
    Result<EchoHandle> echo = self->PingTunnelIP(host, [done](Result<nanoseconds> rtt) {
      done(rtt ? ConnectionStatus{.Connected = true, .RTT = *rtt} : ConnectionStatus{});
    });
    if (!echo) {
      done({});
      return nullptr;
    }
    // The handle goes back as shared_ptr<void>, so the tester can hold on to the echo without
    // knowing its type.
    return std::move(*echo);
  });
  return host;
}

void PeerMonitor::SitePath::Target(const std::string& endpoint) {
  // Checked before the reset, so a server that repeats the same endpoint does not wipe the count:
  // two failures stay two. A different endpoint sets them to 0 and, through Move, raises the
  // generation by one.
  if (endpoint == publicEndpoint) return;
  holepunchFailures = 0;
  Move(endpoint);
}

void PeerMonitor::SitePath::Move(const std::string& endpoint) {
  // An unchanged address keeps the generation, so a test already in flight to it still counts.
  if (endpoint == publicEndpoint) return;
  publicEndpoint = endpoint;
  ++generation;
}

void PeerMonitor::SitePath::MarkRelayed(bool relayedNow) {
  // Marking an already relayed site again clears its failures but keeps the generation. Marking a
  // direct site as direct changes nothing, so two failures in a row stay two. Only a real change
  // of the mark clears the count and also moves the generation on.
  if (relayedNow) holepunchFailures = 0;
  if (relayedNow == relayed) return;
  relayed = relayedNow;
  holepunchFailures = 0;
  ++generation;
}

// Unlike Move, this raises the generation on every call, even when the endpoint is the same.
void PeerMonitor::SitePath::UseLocal(std::string endpoint) {
  localActiveEndpoint = std::move(endpoint);
  localFailures = 0;
  ++generation;
}

Status PeerMonitor::StartTesterLocked(int64_t siteId, Client& tester) {
  // The callback holds a bare this. A tester that was started must therefore be stopped and waited
  // for before the monitor goes away, which RemovePeer and Close do.
  return tester.StartMonitor([this, siteId](ConnectionStatus status) { HandleConnectionStatusChange(siteId, status); });
}

Status PeerMonitor::AddPeer(int64_t siteId, const std::string& testerAddr, const std::string& publicEndpoint,
                            std::vector<std::string> localEndpoints, const std::vector<std::string>& fallbackAddrs) {
  std::lock_guard lock(mu_);
  // A closed monitor also reports success here and adds nothing.
  if (monitors_.contains(siteId) || closed_) return {};
  auto tester = NewClient(testerAddr, TesterDialer(), options_.tester);
  // Only the first fallback address is used. It is set before the tester can start.
  if (!fallbackAddrs.empty()) SetICMPFallbackLocked(*tester, fallbackAddrs.front());
  // The tester and the path entry are filed under one hold of mu_, so no result can find one
  // without the other.
  monitors_[siteId] = tester;
  SitePath& path = paths_[siteId];
  path.publicEndpoint = publicEndpoint;
  path.holepunchOK = false;
  path.holepunchFailures = 0;
  path.localEndpoints = std::move(localEndpoints);
  path.UseLocal("");
  // Before Start the site is only filed; Start then goes through monitors_ and starts its tester.
  if (!running_) return {};
  return StartTesterLocked(siteId, *tester);
}

void PeerMonitor::UpdatePeerEndpoint(int64_t siteId, const std::string& testerAddr,
                                     const std::vector<std::string>& fallbackAddrs) {
  // Stays empty, and is logged that way, when no fallback address was given.
  std::string fallback;
  {
    std::lock_guard lock(mu_);
    auto it = monitors_.find(siteId);
    if (it == monitors_.end()) {
      logger::Warn("Cannot update endpoint: peer {} not found in monitor", siteId);
      return;
    }
    // The existing tester is retargeted in place; it is neither stopped nor started here.
    it->second->UpdateServerAddr(testerAddr);
    if (!fallbackAddrs.empty()) fallback = SetICMPFallbackLocked(*it->second, fallbackAddrs.front());
  }
  logger::Info("Updated monitor endpoint for site {} to {} (tunnelIP: {})", siteId, testerAddr, fallback);
}

void PeerMonitor::UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint) {
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find(siteId);
    if (it == paths_.end()) return;
    it->second.Target(endpoint);
  }
  logger::Debug("Updated holepunch endpoint for site {} to {}", siteId, endpoint);
}

void PeerMonitor::MoveHolepunchTarget(int64_t siteId, const std::string& endpoint) {
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find(siteId);
    if (it == paths_.end()) return;
    it->second.Move(endpoint);
  }
  logger::Debug("Holepunch target of site {} moved to {}", siteId, endpoint);
}

void PeerMonitor::UpdateLocalEndpoints(int64_t siteId, std::vector<std::string> endpoints) {
  // Formatted first because the list is moved into the path state below, and so that the
  // formatting is done without mu_.
  const std::string shown = Join(endpoints);
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find(siteId);
    if (it == paths_.end()) return;
    // Only the list of candidates changes. A LAN endpoint already in use stays in use even if the
    // new list lacks it, and the generation stays too.
    it->second.localEndpoints = std::move(endpoints);
  }
  logger::Debug("Updated local endpoints for site {}: {}", siteId, shown);
}

void PeerMonitor::RemovePeer(int64_t siteId) {
  std::shared_ptr<Client> tester;
  {
    std::lock_guard lock(mu_);
    paths_.erase(siteId);
    wgConnectionStatus_.erase(siteId);
    wgConnectionRTT_.erase(siteId);
    if (auto it = monitors_.find(siteId); it != monitors_.end()) {
      // Moved out so that Wait can run after mu_ is released. A result in
      // HandleConnectionStatusChange needs mu_ to finish, so waiting with the lock held would
      // deadlock.
      tester = std::move(it->second);
      monitors_.erase(it);
      tester->StopMonitor();
      tester->Close();
    }
  }
  // Called after mu_ is released, because the rapid tests have their own lock, which is never held
  // together with mu_.
  DropRapidTests(siteId);
  // Requests for a site that is gone would make the server act on it again.
  relaySends_.StopSite(siteId);
  localSends_.StopSite(siteId);
  // A result of the stopped loop may be waiting for mu_; it must be done
  // before the tester goes (it finds the site gone and reports nothing).
  if (tester) tester->Wait();
}

void PeerMonitor::Start() {
  std::lock_guard lock(mu_);
  // A second Start does nothing, and neither does one after Close.
  if (running_ || closed_) return;
  running_ = true;
  for (auto& [siteId, tester] : monitors_) {
    // A tester that fails to start is logged and kept; the other testers and the path-check loop
    // start all the same.
    if (auto started = StartTesterLocked(siteId, *tester); !started) {
      logger::Error("Failed to start monitoring peer {}: {}\n", siteId, started.error().What());
    } else {
      logger::Info("Started monitoring peer {}\n", siteId);
    }
  }
  StartHolepunchMonitorLocked();
}

void PeerMonitor::Close() {
  {
    std::lock_guard lock(mu_);
    // Only the first caller cleans up. A second one returns at once, even while the first is still
    // at work.
    if (closed_) return;
    closed_ = true;  // from here on nothing starts
  }
  // First: a test cut short by the stops below would look like a failing path.
  DropRapidTests(std::nullopt);
  StopHolepunchMonitor();
  std::shared_ptr<task::TaskGroup> exitNodeTask;
  {
    std::lock_guard lock(exitNodeMu_);
    // Taken out under its lock and stopped outside it, so exitNodeMu_ is not held while the task
    // ends.
    exitNodeTask = std::move(exitNodeTask_);
  }
  if (exitNodeTask) exitNodeTask->Stop();
  relaySends_.StopAll();
  localSends_.StopAll();

  // These take over the testers and the stack, so that the waiting and closing below happen
  // without mu_.
  std::map<int64_t, std::shared_ptr<Client>> testers;
  std::shared_ptr<ProbeStack> stack;
  {
    std::lock_guard lock(mu_);
    logger::Debug("PeerMonitor: Starting cleanup");
    for (auto& [siteId, tester] : monitors_) {
      logger::Debug("PeerMonitor: Stopping client for site {}", siteId);
      tester->StopMonitor();
      tester->Close();
    }
    testers.swap(monitors_);
    // running() keeps returning true through the earlier stops and turns false only here, together
    // with the emptied tester table.
    running_ = false;
    stack.swap(stack_);
  }
  // Results of the stopped loops may be waiting for mu_.
  for (auto& [siteId, tester] : testers) tester->Wait();
  // Closed only after every tester has been waited for, since testers may dial through this stack.
  if (stack) {
    logger::Debug("PeerMonitor: Closing probe stack");
    stack->Close();
  }
  logger::Debug("PeerMonitor: Cleanup complete");
}

void PeerMonitor::HandleConnectionStatusChange(int64_t siteId, ConnectionStatus status) {
  // Copied under mu_ and called after it is released, so the callback may call back into the
  // monitor.
  StatusChangeCallback onChange;
  {
    // Stays empty on a site's first result, so that one is always logged. After it only changes
    // are: connected, connected, disconnected logs the first and the third.
    std::optional<bool> previous;
    bool relayed = false;
    std::string endpoint;
    bool local = false;
    std::lock_guard lock(mu_);
    // A late result of a removed site's tester must not bring its status back.
    if (!monitors_.contains(siteId) && !paths_.contains(siteId)) return;
    if (auto it = wgConnectionStatus_.find(siteId); it != wgConnectionStatus_.end()) previous = it->second;
    wgConnectionStatus_[siteId] = status.Connected;
    // A disconnect or a zero time keeps the last measured value, so GetConnectionQuality can give
    // a round-trip time for a site that is down.
    if (status.Connected && status.RTT > nanoseconds::zero()) wgConnectionRTT_[siteId] = status.RTT;
    if (auto it = paths_.find(siteId); it != paths_.end()) {
      const SitePath& path = it->second;
      local = !path.localActiveEndpoint.empty();
      // A LAN endpoint in use hides the relay mark: a relayed site with an active LAN endpoint is
      // shown as local, not relayed, with the LAN address.
      relayed = !local && path.relayed;
      endpoint = local ? path.localActiveEndpoint : path.publicEndpoint;
    }
    onChange = statusChangeCallback_;
    if (!previous || *previous != status.Connected) {
      if (status.Connected) {
        logger::Info("WireGuard connection to site {} is CONNECTED (RTT: {})", siteId,
                     text::FormatDuration(status.RTT));
      } else {
        logger::Warn("WireGuard connection to site {} is DISCONNECTED", siteId);
      }
    }
    // Under mu_, as the path checks write it: a move of the site's path
    // (which takes mu_) comes before or after this row, never in between.
    if (apiServer_) apiServer_->UpdatePeerStatus(siteId, status.Connected, status.RTT, endpoint, relayed, local);
  }
  // Runs on every result for a held site, not only when the connection state changed.
  if (onChange) onChange(siteId);
}

// The caller must have checked that wsClient_ is not null. With reuseChain, a site whose relay
// sender is filed under chain "c1" gets a new sender under "c1" again; without it, or with nothing
// filed for that site and type, a new id is generated.
std::optional<std::string> PeerMonitor::StartSender(ChainSenders& table, const char* type, int64_t siteId,
                                                    nlohmann::json data, bool reuseChain) {
  std::optional<std::string> running = reuseChain ? table.ChainOf(siteId, type) : std::nullopt;
  std::string chainId = running ? *running : GenerateChainId();
  // The id travels in the message so that the server's answer can name the chain to cancel. It has
  // to be added before data is moved into the sender.
  data["chainId"] = chainId;
  // Filing stops the chain's earlier sender, so only one repeats; a refused
  // sender files nothing and the earlier one goes on.
  if (!table.File(chainId, siteId, type,
                  wsClient_->SendMessageInterval(type, std::move(data), options_.resendInterval, options_.maxSends))) {
    return std::nullopt;
  }
  return chainId;
}

// Success means that a repeating sender was filed, not that the site is relayed. The mark changes
// only through MarkPeerRelayed.
Status PeerMonitor::SendRelay(int64_t siteId) {
  if (!wsClient_) return Failf("websocket client is nil");
  const std::optional<std::string> chainId = StartSender(relaySends_, "client/wg/relay", siteId, {{"siteId", siteId}});
  if (!chainId) return Failf("the control channel refused the relay request");
  logger::Info("Sent relay message for site {} (chain {})", siteId, *chainId);
  return {};
}

// Filed in the same table as relay requests but under its own type, so a reused chain is never
// taken from a relay request.
Status PeerMonitor::SendUnRelay(int64_t siteId) {
  if (!wsClient_) return Failf("websocket client is nil");
  const std::optional<std::string> chainId = StartSender(relaySends_, "client/wg/unrelay", siteId, {{"siteId", siteId}});
  if (!chainId) return Failf("the control channel refused the unrelay request");
  logger::Info("Sent unrelay message for site {} (chain {})", siteId, *chainId);
  return {};
}

void PeerMonitor::SendLocal(int64_t siteId, const std::string& endpoint) {
  if (!wsClient_) return;
  const std::optional<std::string> chainId =
      StartSender(localSends_, "client/wg/local", siteId, {{"siteId", siteId}, {"endpoint", endpoint}});
  // A refusal is silent: nothing is logged here and the caller is not told.
  if (chainId) logger::Info("Sent local-connection message for site {} ({}, chain {})", siteId, endpoint, *chainId);
}

void PeerMonitor::SendUnLocal(int64_t siteId) {
  if (!wsClient_) return;
  const std::optional<std::string> chainId = StartSender(localSends_, "client/wg/unlocal", siteId, {{"siteId", siteId}});
  if (chainId) logger::Info("Sent unlocal-connection message for site {} (chain {})", siteId, *chainId);
}

Status PeerMonitor::RequestRelay(int64_t siteId) { return SendRelay(siteId); }

// Keeps the chain of a relay request that is still filed, so an answer to an earlier pass also
// stops the sender started by this one. SendRelay would use a fresh id, which that answer does not
// name.
void PeerMonitor::RepeatRelay(int64_t siteId) {
  if (!wsClient_) return;
  const std::optional<std::string> chainId =
      StartSender(relaySends_, "client/wg/relay", siteId, {{"siteId", siteId}}, true);
  if (chainId) logger::Info("Sent relay message for site {} (chain {})", siteId, *chainId);
}

void PeerMonitor::RepeatUnRelay(int64_t siteId) {
  if (!wsClient_) return;
  const std::optional<std::string> chainId =
      StartSender(relaySends_, "client/wg/unrelay", siteId, {{"siteId", siteId}}, true);
  if (chainId) logger::Info("Sent unrelay message for site {} (chain {})", siteId, *chainId);
}

// Takes the answers to both relay and unrelay, since both kinds of request are filed in
// relaySends_.
void PeerMonitor::CancelRelaySend(const std::string& chainId) { relaySends_.Cancel(chainId); }
void PeerMonitor::CancelLocalSend(const std::string& chainId) { localSends_.Cancel(chainId); }

void PeerMonitor::MarkPeerRelayed(int64_t siteId, bool relayed) {
  std::lock_guard lock(mu_);
  auto it = paths_.find(siteId);
  if (it == paths_.end()) return;
  it->second.MarkRelayed(relayed);
}

bool PeerMonitor::IsPeerRelayed(int64_t siteId) const {
  std::lock_guard lock(mu_);
  auto it = paths_.find(siteId);
  // A site that is not held counts as not relayed.
  return it != paths_.end() && it->second.relayed;
}

ConnectionQuality PeerMonitor::GetConnectionQuality(int64_t siteId) const {
  std::lock_guard lock(mu_);
  ConnectionQuality quality;
  if (auto it = wgConnectionStatus_.find(siteId); it != wgConnectionStatus_.end()) quality.connected = it->second;
  // This is the raw relay mark. It can be true while a LAN endpoint is in use, where the status
  // row shows the site as not relayed.
  if (auto it = paths_.find(siteId); it != paths_.end()) quality.relayed = it->second.relayed;
  if (auto it = wgConnectionRTT_.find(siteId); it != wgConnectionRTT_.end()) quality.rtt = it->second;
  return quality;
}

void PeerMonitor::SetPeerInterval(nanoseconds min, nanoseconds max) {
  {
    std::lock_guard lock(mu_);
    // Reaches only the testers held now. The values are not stored, so a site added later starts
    // with the interval in options_.tester.
    for (auto& [siteId, tester] : monitors_) tester->SetPacketInterval(min, max);
  }
  logger::Info("Set peer monitor interval to min: {}, max: {}", text::FormatDuration(min), text::FormatDuration(max));
}

void PeerMonitor::ResetPeerInterval() {
  std::lock_guard lock(mu_);
  for (auto& [siteId, tester] : monitors_) tester->ResetPacketInterval();
}

void PeerMonitor::SetHolepunchIntervals(nanoseconds min, nanoseconds max) {
  std::lock_guard lock(mu_);
  holepunchMinInterval_ = min;
  holepunchMaxInterval_ = max;
  // Drops any backoff built up so far: if the interval had grown to 30 s and the new minimum is 5
  // s, the current interval becomes 5 s.
  holepunchCurrentInterval_ = min;
}

void PeerMonitor::SetPeerHolepunchInterval(nanoseconds min, nanoseconds max) {
  SetHolepunchIntervals(min, max);
  logger::Info("Set holepunch interval to min: {}, max: {}", text::FormatDuration(min), text::FormatDuration(max));
  // Sent after the new values are in place and mu_ is released, so a loop woken by it reads the
  // new interval instead of sitting out the old one.
  holepunchUpdate_.Notify();
}

void PeerMonitor::ResetPeerHolepunchInterval() {
  // options_ is const, so the configured defaults are still there after any number of changes.
  SetHolepunchIntervals(options_.holepunchMinInterval, options_.holepunchMaxInterval);
  logger::Info("Reset holepunch interval to defaults: min={}, max={}",
               text::FormatDuration(options_.holepunchMinInterval), text::FormatDuration(options_.holepunchMaxInterval));
  holepunchUpdate_.Notify();
}

PeerMonitor::HolepunchIntervals PeerMonitor::GetHolepunchIntervals() const {
  std::lock_guard lock(mu_);
  // Read under one hold of mu_, so the three values belong together even while another thread sets
  // new ones.
  return {holepunchMinInterval_, holepunchMaxInterval_, holepunchCurrentInterval_};
}

std::shared_ptr<ProbeStack> PeerMonitor::probeStack() const {
  std::lock_guard lock(mu_);
  // The caller's copy keeps the object alive past Close, but the stack is closed by then.
  return stack_;
}

bool PeerMonitor::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace korvel::engine::peers::monitor
