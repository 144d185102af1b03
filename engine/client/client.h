// The engine object: one per process, made by Init. It owns the local API
// for the whole process and, one at a time, the tunnel runs that StartTunnel
// begins and StopTunnel or Close end.
//
// Tasks that enter here: the embedder's main task (Init, StartApi, the final
// Close) and its device-facts refresher; one tunnel task per run (the
// embedder's thread for StartTunnel, or a task of the engine for
// RestartTunnel); the control channel's connect, read and ping tasks; the
// system DNS monitor's task; the short tasks that stop a run or run a
// callback.
//
// Lock order: tunnel_mu_, then close_mu_ (held by Close, by the whole
// data-plane bring-up and by the handlers that change the host, none of which
// takes tunnel_mu_), then exit_node_.mu (held for a whole exit-node change,
// while it calls the peer manager, the network and the DNS proxy), then
// peer_manager_.mu, then peer_send_.mu (held while
// the run's senders are stopped or started, never while another service is
// called), then one at a time the leaf locks (config_state_, dns_monitor_,
// meta_, run_), the local API's status lock and the control channel's locks. power_.mu comes before the leaf locks and the
// control channel's locks and is never taken with tunnel_mu_; no message
// handler takes it. No callback of the embedder runs under a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/api/api.h"
#include "engine/client/connect_data.h"
#include "engine/client/data_plane.h"
#include "engine/client/diagnostics.h"
#include "engine/client/log_file.h"
#include "engine/client/control_data.h"
#include "engine/client/settings.h"
#include "engine/device/tun_checks.h"
#include "engine/dns/override/override.h"
#include "engine/dns/sysresolver.h"
#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/exitnode/ping.h"
#include "engine/internal/holepunch/manager.h"
#include "engine/peers/monitor/peer_monitor.h"
#include "engine/peers/peer_manager.h"
#include "engine/websocket/client.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/task/context.h"
#include "lib/task/group.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"

namespace korvel::engine::client {

// Intervals, probes and sources of the engine; the defaults are the product's.
struct EngineOptions {
  std::chrono::milliseconds dns_monitor_interval{std::chrono::seconds(30)};
  dns::MonitorSources dns_sources;
  websocket::Duration control_ping_interval = std::chrono::seconds(30);
  // The control channel's own intervals and trust anchors; its ping data
  // provider is always the engine's.
  websocket::ClientOptions control_channel;
  device::PermissionProbe permission_probe = device::SystemPermissionProbe();
  // The owner uid is taken from ClientConfig::APIOwnerUID when that is set.
  api::APIOptions api;
  // The shared socket's port is picked from [first, end).
  uint16_t udp_port_first = 49152;
  uint16_t udp_port_end = 65535;
  // After a connection, the wait before registering.
  std::chrono::milliseconds register_delay{500};
  websocket::Duration ping_request_interval = std::chrono::seconds(3);
  int ping_request_max_sends = 10;
  // The registration with the exit nodes' latencies, and their probe.
  websocket::Duration register_interval = std::chrono::seconds(2);
  int register_max_sends = 20;
  internal::exitnode::PingOptions exit_node_ping;
  DiagnosticsOptions diagnostics;
  // The repeated peer requests ("client/wg/server/peer/init" and ".../add").
  websocket::Duration peer_request_interval = std::chrono::seconds(2);
  int peer_request_max_sends = 10;
  // Just-in-time peer requests under way at once: DNS answers, which anyone
  // on the host can cause, start them.
  size_t max_jit_requests = 64;
  // Peer requests ("client/wg/server/peer/add") held at once for each of
  // their two sources, the hole-punch site messages and the syncs, one per
  // site: a bound on memory far above any organisation (65 536 in all) that
  // a flood from one source cannot take from the other.
  size_t max_peer_requests = 32768;
  // How long "client/disconnecting" may take on the way out.
  websocket::Duration disconnect_timeout = std::chrono::seconds(1);
  internal::holepunch::ManagerIntervals hole_punch;
  // The path monitor the peer manager owns.
  peers::monitor::PeerMonitorOptions path_monitor;
};

// 16 lower-case hexadecimal characters from 8 random bytes: ties a repeated
// control message to the server's answer.
std::string GenerateChainId();

class Client {
 public:
  // Stops a run that is still going, joins every task of the engine and
  // tears down what is left.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the local API server; "failed to start API server: ..." when it
  // cannot listen. The engine stays usable either way.
  Status StartApi();

  // Replace the device facts and posture that registration and every ping
  // carry. Any task, any time.
  void SetFingerprint(nlohmann::json fingerprint);
  void SetPostures(nlohmann::json postures);

  // A copy of the current (or last) run's settings.
  TunnelConfig GetTunnelConfig() const;
  bool IsTunnelRunning() const { return tunnel_running_.load(); }
  bool IsRegistered() const { return registered_.load(); }

  // One tunnel run on the calling task: returns when the run's context ends
  // (a stop, or the engine context) or the start fails. A run already going
  // drops the settings with "Tunnel already running".
  void StartTunnel(const TunnelConfig& config);
  // Stops a running run, then starts StartTunnel with the settings on a task
  // of the engine. Never fails.
  Status RestartTunnel(const TunnelConfig& config);
  // Cancels the run, waits for its tunnel task, tears down. Never fails.
  Status StopTunnel();
  // The one teardown, in one fixed order. Safe with no run and more than once.
  void Close();
  // The next control-token request uses the token; registration keeps the
  // one the run started with.
  void SetUserToken(const std::string& token);

  // The health checks and the routing snapshot that the local API serves;
  // any task, beside a running tunnel (diagnostics.cpp).
  api::DiagnosticReport RunDiagnostics(const task::Context& ctx) const;
  api::RoutingRulesReport GetRoutingRules() const;
  // Installs both on the local API (part of RegisterAPICallbacks).
  void RegisterDiagnosticHandlers();
  // What the diagnostics read of the packet path; empty texts when absent.
  struct DataPlaneFacts {
    bool holds_tun_device = false;
    std::string primary_tunnel_ip;
    std::string dns_proxy_ip;
  };
  DataPlaneFacts GetDataPlaneFacts() const;
  // "low" closes the control channel and slows the run's periodic work;
  // "normal" undoes it after the wake-up delay. Anything else is refused.
  Status SetPowerMode(const std::string& mode);
  // "" until the first request, then "low" or "normal".
  std::string PowerMode() const;
  // Puts a new operating-system socket under the run's shared socket, on the
  // same port when it is still free.
  Status RebindSocket();
  // (received, sent) bytes of every WireGuard peer; (0, 0) without a device.
  std::pair<uint64_t, uint64_t> GetTrafficStats();

  api::API& LocalAPI() { return *api_; }
  std::chrono::nanoseconds wake_up_debounce() const { return wake_up_debounce_; }

 private:
  friend Result<std::unique_ptr<Client>> Init(const task::Context& ctx, const ClientConfig& config,
                                              EngineOptions options);
  friend class ClientTestAccess;

  Client(task::Context ctx, ClientConfig config, EngineOptions options, std::unique_ptr<api::API> api,
         std::unique_ptr<LogFile> log_file);

  // The body of a stop; the caller holds tunnel_mu_.
  Status StopTunnelLocked();
  // What a start that returns before its Connect undoes.
  void StartReset();
  // Key and shared socket of a run.
  Status InitTunnelInfo();
  void RegisterHandlers(websocket::Client& channel);
  // Registration on every connection; `run` is the run's own copy of its
  // settings, so a later SetUserToken does not change what it sends.
  void InstallControlChannelCallbacks(websocket::Client& channel, const TunnelConfig& run,
                                      const task::Context& tunnel_ctx);
  Status OnControlChannelConnected(websocket::Client& channel, const TunnelConfig& run,
                                   const task::Context& tunnel_ctx);
  void OnControlChannelAuthError(int status, const std::string& message);
  // The registration object without its form's own member.
  nlohmann::json RegistrationMessage(const TunnelConfig& run) const;
  // Reads the system's DNS servers once, keeps watching them for the run and
  // fills the DNS defaults that are still empty.
  void StartSystemDNS(const TunnelConfig& config, const task::Context& tunnel_ctx);
  void OnSystemDNSChange(const std::vector<std::string>& servers);
  // Starts the DNS watchdog process once per run; called once the system
  // DNS override is in place.
  void StartDNSWatchdog(const std::string& interface_name);
  void StopDNSWatchdog();
  // Starts OnTerminated as a task, at most once per run.
  void TriggerTerminatedOnce();
  // Runs fn on a task of the engine, joined at the latest by the destructor.
  void Go(std::function<void()> fn);
  // Destroys the closed control channels nothing else holds any more. Called
  // with no lock of the engine held and never on a control-channel thread, as
  // a channel's destructor waits for its running handler.
  void ReapRetiredChannels(bool all = false);

  // Takes an exit-node offer on the control channel's read task; a task of
  // its own probes the nodes and registers again with the results
  // (exit_node_probe_handler.cpp).
  void HandlePingExitNodes(websocket::Client& channel, const websocket::WSMessage& message, const TunnelConfig& run,
                           const task::Context& tunnel_ctx);
  // The engine's answers to the local API's routes; the last step of Init.
  void RegisterAPICallbacks();
  void HandleConnectRequest(const api::ConnectionRequest& request);
  // "tunnel is not running" without a run.
  Status RequestJITConnect(const api::JITConnectionRequest& request);
  // StartTunnel for a restart: dropped when a later restart came meanwhile.
  void StartTunnelFor(const TunnelConfig& config, std::optional<uint64_t> restart);
  uint64_t TakeRestartTicket();
  Status RestartTunnelAs(const TunnelConfig& config, uint64_t ticket);
  // The end of a wake-up delay; `timer_id` names the timer that fired.
  void WakeUp(uint64_t timer_id);

  // "client/wg/connect": the data plane of the run (connect.cpp). `epoch`
  // is the run's, taken when the handler was registered.
  void HandleConnect(const websocket::WSMessage& message, uint64_t epoch);
  // The steps that build the packet path; on an error what they made is in
  // `plane` for the caller to close.
  Status BuildDataPlane(const TunnelConfig& config, const WgData& data, DataPlane& plane);
  void AddSites(const WgData& data, peers::PeerManager& manager);
  void OverrideSystemDNS(const TunnelConfig& config, const std::string& interface_name, const netstack::Address& proxy);
  // Records why a bring-up failed; the run stays unregistered.
  void FailBringUp(const Error& error);
  // Without the process's obfuscation key no tunnel may start: logs and
  // records the key's error as the client error and returns true.
  bool RefuseWithoutKey();
  // Stops the registration senders; the caller holds peer_send_.mu.
  void StopRegistrationSendersLocked();
  // A DNS answer for a site known only by its aliases (jit.cpp).
  void HandleDNSJIT(int64_t site_id);
  // Forgets the pending just-in-time request of a site; for "peer/add" of
  // that site and the removal of its peer.
  void ClearJITPending(int64_t site_id);
  std::shared_ptr<peers::PeerManager> GetPeerManager() const;
  std::shared_ptr<internal::holepunch::Manager> HolePunchManager() const;
  std::shared_ptr<websocket::Client> Channel() const;
  // "client/disconnecting" once per run, with a short deadline, while the
  // channel is still open.
  void SayGoodbye();
  void OnTokenUpdate(const std::string& token, const std::vector<websocket::ExitNode>& exit_nodes);

  void HandleClientError(const websocket::WSMessage& message);
  void HandleTerminate(const websocket::WSMessage& message);

  // Holds close_mu_ while the run of `epoch` is the current, running one, so
  // a handler that changes the host never works under or after its Close.
  std::optional<std::unique_lock<std::mutex>> LockRun(uint64_t epoch);

  // Peer control messages (peer_control.cpp).
  void HandleWgPeerAdd(const websocket::WSMessage& message, uint64_t epoch);
  void HandleWgPeerRemove(const websocket::WSMessage& message, uint64_t epoch);
  void HandleWgPeerUpdate(const websocket::WSMessage& message, uint64_t epoch);
  void HandleWgPeerRelay(const websocket::WSMessage& message);
  void HandleWgPeerUnrelay(const websocket::WSMessage& message);
  // "client/wg/peer/local" and ".../unlocal": acknowledgements only.
  void HandleWgPeerLocalAck(const websocket::WSMessage& message, bool local);
  void HandleWgPeerHolepunchAddSite(const websocket::WSMessage& message);
  void HandleCancelChain(const websocket::WSMessage& message);
  // Where a peer request comes from: each source has its own bound.
  enum class PeerRequestSource : size_t { kSync, kHolePunch };
  // Starts "client/wg/server/peer/add" for the site under the chain id; a
  // sender already filed under it is stopped first, and so is the site's
  // request under another chain. Refused, with a line, when the source holds
  // max_peer_requests requests that still run.
  void StartPeerRequest(int64_t site_id, const std::string& chain_id,
                        PeerRequestSource source = PeerRequestSource::kSync);
  // The chains one source started, with their sites; some may have ended or
  // given way since: they are pruned when the source reaches its bound.
  struct PeerRequestsOfSource {
    std::map<std::string, int64_t> chains;
    // When a prune last found the source full of running requests: the next
    // waits an interval, so a flood past the bound scans nothing meanwhile.
    std::chrono::steady_clock::time_point full_since{};
  };
  // Drops the source's requests that no longer run; whether it has room
  // now. Requires peer_send_.mu held.
  bool PrunePeerRequestsLocked(PeerRequestsOfSource& source);
  // A removed site's hole-punch nodes and pending just-in-time mark go with it.
  void ForgetRemovedSite(int64_t site_id, std::string_view log_prefix);
  // Records a relay or unrelay answer in the status store once the peer
  // manager has taken it.
  void ReportRelayDecision(peers::PeerManager& manager, int64_t site_id, const std::string& endpoint, bool relayed);

  // Peer data messages (peer_data.cpp).
  void HandleWgPeerAddData(const websocket::WSMessage& message, uint64_t epoch);
  void HandleWgPeerRemoveData(const websocket::WSMessage& message, uint64_t epoch);
  void HandleWgPeerUpdateData(const websocket::WSMessage& message, uint64_t epoch);

  // "client/sync" (sync.cpp).
  void HandleSync(const websocket::WSMessage& message, uint64_t epoch);
  void SyncExitNodes(const std::vector<SyncExitNode>& expected);
  void SyncSites(peers::PeerManager& manager, const std::vector<SiteUpdate>& sites);

  // The exit-node connection (exit_node_connect.cpp). ConnectExitNode and
  // DisconnectExitNode take exit_node_.mu; the caller holds close_mu_.
  Status ConnectExitNode(const ExitNodeConfig& node);
  void DisconnectExitNode();
  void RemoveExitNodePeerLocked();
  void UpdateExitNodeAliasesLocked(const std::vector<std::string>& add, const std::vector<std::string>& drop);
  void SyncExitNodeConnection(const std::optional<ExitNodeConfig>& node);
  void HandleExitNodeConnect(const websocket::WSMessage& message, uint64_t epoch);
  void HandleExitNodeDisconnect(const websocket::WSMessage& message, uint64_t epoch);
  void HandleExitNodeUpdateData(const websocket::WSMessage& message, uint64_t epoch);

  // A child of the embedder's context, cancelled when the engine goes; every
  // tunnel context derives from it.
  const task::Context ctx_;
  const ClientConfig config_;
  const EngineOptions options_;
  std::unique_ptr<api::API> api_;  // set by Init; gone only at the end of the destructor
  const std::unique_ptr<LogFile> log_file_;  // open until the engine goes
  const std::chrono::nanoseconds wake_up_debounce_;

  std::mutex tunnel_mu_;                          // the tunnel lock; first in the order
  std::optional<task::Context> tunnel_context_;  // guarded by tunnel_mu_
  task::WaitGroup tunnel_wg_;                     // tunnel tasks that have not returned

  std::mutex close_mu_;  // serialises Close and bring-ups; after tunnel_mu_, before the leaf locks
  // Counts Close calls: a handler of a run acts only while it is its run's.
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> restart_tickets_{0};
  uint64_t latest_restart_ = 0;  // guarded by tunnel_mu_

  std::atomic<bool> registered_{false};
  std::atomic<bool> tunnel_running_{false};
  std::atomic<bool> terminated_{false};  // OnTerminated started for this run

  // The repeated control messages of a run. The repeated registration that
  // answers an exit-node offer and the peer request senders join here.
  struct {
    std::mutex mu;  // after tunnel_mu_, close_mu_ and peer_manager_.mu; before the control channel's locks
    // A slot holds a sender that may have ended by itself: test `running`.
    websocket::PeriodicSender ping_request;
    websocket::PeriodicSender register_sender;
    // The chain id the exit-node offer must carry.
    std::string pending_ping_chain_id;
    // Repeated peer requests by chain id: "client/wg/server/peer/init" and
    // "client/wg/server/peer/add".
    std::map<std::string, websocket::PeriodicSender> peer_inits;
    std::map<std::string, websocket::PeriodicSender> peer_sends;
    // The chain of each site's peer request: one request per site.
    std::map<int64_t, std::string> peer_send_chains;
    // The peer requests of each source.
    std::array<PeerRequestsOfSource, 2> peer_request_sources;
    // Sites with a just-in-time request under way, with its chain id.
    std::map<int64_t, std::string> jit_pending_sites;
  } peer_send_;
  // When a hole-punch site message last punched the rotation; only the
  // control channel's handlers, which run one at a time, touch it.
  std::chrono::steady_clock::time_point last_site_punch_{};

  struct {
    mutable std::shared_mutex mu;  // after close_mu_; before the peer manager's own lock and peer_send_.mu
    std::shared_ptr<peers::PeerManager> manager;
  } peer_manager_;

  // The connected exit node and what its connection put in place, so a
  // disconnect takes out exactly that.
  struct ConnectedExitNode {
    ExitNodeConfig config;  // as received; the alias list as merged since
    std::string interface_name;
    std::string tunnel_prefix;  // the secondary address as added
    std::vector<device::RuleHandle> rules;
    std::shared_ptr<device::MiddleDevice> middle_device;  // the one the rules are on
    std::shared_ptr<peers::SitePaths> site_paths;  // the one the peer is registered with
  };
  struct {
    mutable std::mutex mu;  // after close_mu_; before peer_manager_.mu, peer_send_.mu and the leaf locks
    std::optional<ConnectedExitNode> node;
  } exit_node_;

  struct WakeUpTimer {
    uint64_t id;
    task::Context cancel;  // cancelled: the wake-up never runs
  };
  struct {
    // Held for a whole switch; before run_.mu and the control channel's locks.
    mutable std::mutex mu;
    std::string current;  // "", "low" or "normal"; outlives runs
    std::optional<WakeUpTimer> timer;
    uint64_t next_timer_id = 0;
  } power_;

  struct {
    mutable std::shared_mutex mu;  // leaf; never held while another lock is taken
    TunnelConfig tunnel;
    // UpstreamDNS came from the caller and the system's servers must not replace it.
    bool upstream_static = false;
  } config_state_;

  struct {
    mutable std::mutex mu;  // leaf; the maps are replaced, never changed in place
    nlohmann::json fingerprint = nlohmann::json::object();
    nlohmann::json postures = nlohmann::json::object();
  } meta_;

  struct {
    mutable std::shared_mutex mu;  // leaf; the monitor is stopped and destroyed outside it
    std::shared_ptr<dns::SystemDNSMonitor> monitor;
  } dns_monitor_;

  // The run's objects without a lock of their own in the design: taken or
  // swapped under mu, used outside it.
  struct {
    mutable std::mutex mu;  // leaf
    wireguard::PrivateKey private_key;
    std::shared_ptr<websocket::Client> channel;
    std::shared_ptr<internal::bind::SharedBind> shared_bind;
    std::shared_ptr<internal::holepunch::Manager> hole_punch;
    // "client/disconnecting" went out on this run's channel.
    bool goodbye_sent = false;
    // The packet path, once a bring-up completed.
    DataPlane data_plane;
    // Outlives the run, as the diagnostics report it.
    std::optional<netstack::Address> primary_tunnel_ip;
    dns::override::WatchdogProcess dns_watchdog;
    // Closed channels waiting for ReapRetiredChannels; stopped watchdogs kept
    // so their reapers can finish.
    std::vector<std::shared_ptr<websocket::Client>> retired_channels;
    std::vector<dns::override::WatchdogProcess> stopped_watchdogs;
  } run_;

  task::TaskGroup tasks_;
};

// Makes the engine object: logger level and log file, the interface
// permission check (a failure ends the process with status 1), the local API
// object. Fails only when the log file cannot be opened.
Result<std::unique_ptr<Client>> Init(const task::Context& ctx, const ClientConfig& config,
                                     EngineOptions options = {});

}  // namespace korvel::engine::client
