// PeerMonitor, the path monitor: one in-tunnel tester per site whose results
// become the site's status in the local API, the per-site path state the
// path checks work on, the probe network stack, and the requests to the
// control server to relay, unrelay, or take or leave a LAN path, each sent
// again every 2 s (at most 10 times) until the server's answer cancels it.
//
// The endpoint switches themselves belong to the peer manager: relay and
// unrelay when the server answers (it then calls MarkPeerRelayed), the LAN
// through the two callbacks it installs with SetLocalConnectionCallbacks.
//
// Thread-safe. Lock order: the peer manager's lock, then mu_, then a tester's
// locks and the probe stack's. The sender tables' locks are never held with
// mu_. No callback runs under mu_.
#pragma once

#include <chrono>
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
#include "engine/peers/monitor/probe_stack.h"
#include "engine/peers/monitor/tunnel_tester.h"
#include "engine/peers/monitor/wake_signal.h"
#include "engine/websocket/client.h"
#include "lib/errors/errors.h"

namespace korvel::engine::peers::monitor {

struct PeerMonitorOptions {
  ClientOptions tester;  // every site's in-tunnel tester
  // How the testers dial; absent: through the probe stack.
  std::optional<Dialer> testerDialer;
  ProbeStackOptions probeStack;
  // The four control requests: sent at once, then every interval, at most maxSends times.
  std::chrono::nanoseconds resendInterval = std::chrono::seconds(2);
  int maxSends = 10;
  std::chrono::nanoseconds holepunchMinInterval = std::chrono::seconds(2);
  std::chrono::nanoseconds holepunchMaxInterval = std::chrono::seconds(30);
};

// What the route optimiser weighs; zero values for a site the monitor does not hold.
struct ConnectionQuality {
  bool connected = false;
  bool relayed = false;
  std::chrono::nanoseconds rtt{0};
};

// The path checks plug in here: Start starts them, Close stops them (first).
struct PathCheckHooks {
  std::function<void()> start;
  std::function<void()> stop;
};

using LocalSwitchCallback = std::function<void(int64_t siteId, const std::string& endpoint)>;
using LocalFallbackCallback = std::function<void(int64_t siteId)>;
using StatusChangeCallback = std::function<void(int64_t siteId)>;

class PeerMonitor {
  struct Private {};

 public:
  PeerMonitor(Private, std::shared_ptr<websocket::Client> wsClient, std::shared_ptr<api::StatusStore> apiServer,
              PeerMonitorOptions options);
  // Closes.
  ~PeerMonitor();
  PeerMonitor(const PeerMonitor&) = delete;
  PeerMonitor& operator=(const PeerMonitor&) = delete;

  void SetLocalConnectionCallbacks(LocalSwitchCallback onSwitch, LocalFallbackCallback onFallback);
  void SetForceRelay(bool forceRelay);
  void SetStatusChangeCallback(StatusChangeCallback callback);
  void SetPathCheckHooks(PathCheckHooks hooks);
  void SetPublicDNS(std::vector<std::string> servers);

  // A known site changes nothing. Returns the tester's start error when the
  // monitor runs; the site then stays known with a stopped tester.
  Status AddPeer(int64_t siteId, const std::string& testerAddr, const std::string& publicEndpoint,
                 std::vector<std::string> localEndpoints, const std::vector<std::string>& fallbackAddrs);
  void UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint);
  void UpdateLocalEndpoints(int64_t siteId, std::vector<std::string> endpoints);
  void UpdatePeerEndpoint(int64_t siteId, const std::string& testerAddr, const std::vector<std::string>& fallbackAddrs);
  // Forgets the site's path state and its tester; its last tester result stays.
  void RemovePeer(int64_t siteId);

  void Start();
  // Final: stops the path checks, the senders, the testers and the probe stack.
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

  // The control requests; relay and unrelay fail without a control channel,
  // local and unlocal then send nothing.
  Status SendRelay(int64_t siteId);
  Status SendUnRelay(int64_t siteId);
  void SendLocal(int64_t siteId, const std::string& endpoint);
  void SendUnLocal(int64_t siteId);

  // What the path checks read.
  struct HolepunchIntervals {
    std::chrono::nanoseconds min, max, current;
  };
  HolepunchIntervals GetHolepunchIntervals() const;
  // Set by the holepunch interval setters; the path-check loop takes it.
  WakeSignal& HolepunchUpdate() { return holepunchUpdate_; }
  // Null without a shared socket.
  const std::shared_ptr<internal::holepunch::HolepunchTester>& holepunchTester() const { return holepunchTester_; }
  // Null when the probe stack failed to come up, and after Close.
  std::shared_ptr<ProbeStack> probeStack() const;
  bool running() const;

  // The tester's callback: the site's status to the local API and the status-change callback.
  void HandleConnectionStatusChange(int64_t siteId, ConnectionStatus status);

 private:
  // A site's path state. Entries may exist for a site without a tester (the
  // update operations and MarkPeerRelayed keep what they are given).
  struct SitePath {
    std::string publicEndpoint;
    bool holepunchOK = false;
    bool relayed = false;
    int holepunchFailures = 0;
    std::vector<std::string> localEndpoints;
    std::string localActiveEndpoint;  // empty: none in use
    int localFailures = 0;
  };

  Status StartTesterLocked(int64_t siteId, Client& tester);
  Dialer TesterDialer() const;
  // Empty text leaves the tester's fallback as it was. Returns the address used.
  std::string SetICMPFallbackLocked(Client& tester, const std::string& address);
  void SetHolepunchIntervals(std::chrono::nanoseconds min, std::chrono::nanoseconds max);
  // Returns the new chain id.
  std::string StartSender(ChainSenders& table, const char* type, nlohmann::json data);

  const std::shared_ptr<websocket::Client> wsClient_;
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
  PathCheckHooks pathChecks_;
  std::chrono::nanoseconds holepunchMinInterval_;
  std::chrono::nanoseconds holepunchMaxInterval_;
  std::chrono::nanoseconds holepunchCurrentInterval_;

  std::shared_ptr<internal::holepunch::HolepunchTester> holepunchTester_;  // set once, by NewPeerMonitor
  WakeSignal holepunchUpdate_;
  ChainSenders relaySends_;
  ChainSenders localSends_;

  friend std::shared_ptr<PeerMonitor> NewPeerMonitor(std::shared_ptr<websocket::Client>,
                                                     std::shared_ptr<device::MiddleDevice>, const std::string&,
                                                     std::shared_ptr<internal::bind::SharedBind>,
                                                     std::shared_ptr<api::StatusStore>, std::vector<std::string>,
                                                     PeerMonitorOptions);
};

// wsClient, middle device, shared socket and API may be null. The probe
// stack comes up on localIP (a bare address); when it cannot, the monitor
// works without it (its testers then fail to dial).
std::shared_ptr<PeerMonitor> NewPeerMonitor(std::shared_ptr<websocket::Client> wsClient,
                                            std::shared_ptr<device::MiddleDevice> middleDev,
                                            const std::string& localIP,
                                            std::shared_ptr<internal::bind::SharedBind> sharedBind,
                                            std::shared_ptr<api::StatusStore> apiServer,
                                            std::vector<std::string> publicDNS, PeerMonitorOptions options = {});

}  // namespace korvel::engine::peers::monitor
