// Tunnel runs: start, stop, restart and the one teardown.
//
// A stop holds the tunnel lock while it waits for the tunnel task, so the
// tunnel task takes that lock only during the first part of its set-up and
// never after it; the paths that stop a run from a control-channel task start
// the stop on a task of their own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/client/client.h"
#include "engine/client/senders.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/network/settings.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace network = internal::network;

namespace {

// Runs its function when the scope ends.
template <class F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

void Client::StartTunnel(const TunnelConfig& given) { StartTunnelFor(given, std::nullopt); }

void Client::StartTunnelFor(const TunnelConfig& given, std::optional<uint64_t> restart) {
  ReapRetiredChannels();
  // Nothing may leave without the cipher; the status keeps saying why.
  if (RefuseWithoutKey()) return;
  const TunnelConfig config = given.Clone();

  std::unique_lock lock(tunnel_mu_);
  if (restart && *restart != latest_restart_) {
    // A later restart's task follows with the settings that win.
    lock.unlock();
    logger::Info("Tunnel restart superseded by a later one");
    return;
  }
  if (tunnel_running_.load()) {
    lock.unlock();
    logger::Info("Tunnel already running");
    return;
  }
  Close();
  api_->ClearClientError();
  api_->SetTerminated(false);
  logger::Debug("Starting tunnel with config: {}", DescribeForLog(config));
  tunnel_running_.store(true);
  {
    std::unique_lock config_lock(config_state_.mu);
    config_state_.tunnel = config.Clone();
  }
  terminated_.store(false);
  tunnel_wg_.Add();
  const task::Context tunnel_ctx = ctx_.WithCancel();
  tunnel_context_ = tunnel_ctx;
  lock.unlock();

  std::shared_ptr<websocket::Client> channel;
  bool connected = false;
  bool started = false;
  AtExit finish{[&] {
    if (connected) {
      // Every normal stop ends here or in StopTunnelLocked; the server hears
      // of it before the channel closes.
      SayGoodbye();
      (void)channel->Close();
    }
    if (!started) StartReset();
    tunnel_wg_.Done();
  }};

  network::SetPreferLocalRoutes(config.PreferLocalRoutes);

  StartSystemDNS(config, tunnel_ctx);

  if (config.InitialFingerprint) SetFingerprint(*config.InitialFingerprint);
  if (config.InitialPostures) SetPostures(*config.InitialPostures);

  if (tunnel_ctx.Done()) {
    logger::Info("StartTunnel cancelled during early setup, aborting");
    return;
  }

  websocket::ClientOptions channel_options = options_.control_channel;
  channel_options.ping_data_provider = [this] {
    std::lock_guard meta_lock(meta_.mu);
    return nlohmann::json{{"fingerprint", meta_.fingerprint}, {"postures", meta_.postures}};
  };
  channel = std::make_shared<websocket::Client>(
      websocket::Config{.ID = config.ID, .Secret = config.Secret, .Endpoint = config.Endpoint,
                        .UserToken = config.UserToken},
      options_.control_ping_interval, std::move(channel_options));
  {
    std::lock_guard run_lock(run_.mu);
    run_.channel = channel;
  }

  if (Status info = InitTunnelInfo(); !info) {
    logger::Error("{}", info.error());
    return;
  }

  RegisterHandlers(*channel);
  InstallControlChannelCallbacks(*channel, config, tunnel_ctx);

  if (tunnel_ctx.Done()) {
    logger::Info("StartTunnel cancelled before websocket connect, aborting");
    return;
  }
  if (Status connecting = channel->Connect(); !connecting) {
    logger::Error("Failed to connect to server: {}", connecting.error());
    return;
  }
  connected = true;
  started = true;

  tunnel_ctx.Wait();
  logger::Info("Tunnel process context cancelled, cleaning up");
}

void Client::StartReset() {
  logger::Warn("StartTunnel aborted or encountered error during initialization, resetting tunnel state");
  tunnel_running_.store(false);
  registered_.store(false);
  std::unique_lock lock(tunnel_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    logger::Warn("Tunnel lock is held by another task; leaving the cleanup to that task or the next start");
    return;
  }
  Close();
  api_->SetConnectionStatus(false);
  api_->SetRegistered(false);
  api_->ClearPeerStatuses();
  network::ClearNetworkSettings();
}

Status Client::RestartTunnel(const TunnelConfig& config) { return RestartTunnelAs(config, TakeRestartTicket()); }

uint64_t Client::TakeRestartTicket() { return restart_tickets_.fetch_add(1) + 1; }

// The last restart's settings win: tickets are taken in request order, and a
// restart, or a restart's start task, whose ticket a later one has passed
// drops its settings.
Status Client::RestartTunnelAs(const TunnelConfig& config, uint64_t ticket) {
  std::lock_guard lock(tunnel_mu_);
  if (ticket < latest_restart_) {
    logger::Info("Tunnel restart superseded by a later one");
    return {};
  }
  latest_restart_ = ticket;
  if (tunnel_running_.load()) {
    logger::Info("Stopping existing tunnel before applying new credentials");
    if (Status stopped = StopTunnelLocked(); !stopped) {
      logger::Warn("Failed to cleanly stop existing tunnel during restart: {}", stopped.error());
    }
  }
  // The new task takes the tunnel lock only after this returns.
  Go([this, copy = config.Clone(), ticket] { StartTunnelFor(copy, ticket); });
  return {};
}

Status Client::StopTunnel() {
  Status stopped;
  {
    std::lock_guard lock(tunnel_mu_);
    stopped = StopTunnelLocked();
  }
  ReapRetiredChannels();
  return stopped;
}

Status Client::StopTunnelLocked() {
  logger::Info("Stopping tunnel process");
  if (!tunnel_running_.load()) {
    logger::Debug("Tunnel not running, nothing to stop");
    api_->SetConnectionStatus(false);
    api_->SetRegistered(false);
    return {};
  }
  registered_.store(false);
  tunnel_running_.store(false);
  // Before the tunnel context goes: its end closes the channel.
  SayGoodbye();
  if (tunnel_context_) {
    logger::Debug("Cancelling tunnel context");
    tunnel_context_->Cancel();
  }
  logger::Debug("Waiting for tunnel task to finish");
  tunnel_wg_.Wait();
  logger::Debug("Tunnel task finished");
  Close();
  api_->SetConnectionStatus(false);
  api_->SetRegistered(false);
  api_->ClearPeerStatuses();
  network::ClearNetworkSettings();
  logger::Info("Tunnel process stopped");
  return {};
}

void Client::SayGoodbye() {
  std::shared_ptr<websocket::Client> channel;
  {
    std::lock_guard lock(run_.mu);
    if (!run_.channel || run_.goodbye_sent) return;
    run_.goodbye_sent = true;
    channel = run_.channel;
  }
  if (Status sent = channel->SendMessage("client/disconnecting", nlohmann::json::object(), options_.disconnect_timeout);
      !sent) {
    logger::Debug("Failed to send disconnecting message: {}", sent.error());
  }
}

// Each step runs only when its object exists and forgets the object; the
// order is the same on every path: first what talks to the server, then the
// system DNS, then the objects that use the packet path, the packet path
// itself, and last the socket everything sends from. A bring-up holds
// close_mu_ for its whole work, so Close never tears down under it and finds
// whatever it made.
void Client::Close() {
  std::lock_guard close_lock(close_mu_);
  epoch_.fetch_add(1);

  {
    std::lock_guard lock(peer_send_.mu);
    if (peer_send_.register_sender.stop) {
      logger::Debug("Stopping registration interval");
      StopSender(peer_send_.register_sender);
    }
    if (peer_send_.ping_request.stop) {
      logger::Debug("Stopping exit node ping request interval");
      StopSender(peer_send_.ping_request);
    }
    for (auto& [chain_id, sender] : std::exchange(peer_send_.peer_inits, {})) StopSender(sender);
    for (auto& [chain_id, sender] : std::exchange(peer_send_.peer_sends, {})) StopSender(sender);
    peer_send_.jit_pending_sites.clear();
  }

  SayGoodbye();
  std::shared_ptr<websocket::Client> channel;
  {
    std::lock_guard lock(run_.mu);
    channel = std::move(run_.channel);
    run_.goodbye_sent = false;
  }
  if (channel) {
    (void)channel->Close();
    std::lock_guard lock(run_.mu);
    run_.retired_channels.push_back(std::move(channel));
  }

  bool native_dns;
  {
    std::shared_lock lock(config_state_.mu);
    native_dns = config_state_.tunnel.NativeDNSManaged;
  }
  if (!native_dns) {
    if (Status restored = dns::override::RestoreDNSOverride(); !restored) {
      logger::Error("Failed to restore DNS: {}", restored.error());
    }
    StopDNSWatchdog();
  }

  std::shared_ptr<internal::holepunch::Manager> hole_punch;
  {
    std::lock_guard lock(run_.mu);
    hole_punch = std::move(run_.hole_punch);
  }
  if (hole_punch) hole_punch->Stop();

  std::shared_ptr<dns::SystemDNSMonitor> monitor;
  {
    std::unique_lock lock(dns_monitor_.mu);
    monitor = std::move(dns_monitor_.monitor);
  }
  if (monitor) monitor->Stop();

  // Closing the peer manager closes its path monitor too: the testers, the
  // path checks and the requests still being sent to the server.
  {
    std::unique_lock lock(peer_manager_.mu);
    if (peer_manager_.manager) peer_manager_.manager->Close();
    peer_manager_.manager.reset();
  }

  {
    std::lock_guard lock(exit_node_.mu);
    exit_node_.node.reset();
  }

  DataPlane data_plane;
  {
    std::lock_guard lock(run_.mu);
    data_plane = std::move(run_.data_plane);
    run_.data_plane = {};
  }
  const bool had_tun = data_plane.middle_device || data_plane.tun;
  data_plane.Close();

  // An inherited TUN descriptor: a TUN device made from it holds a duplicate,
  // so the original closes here either way, or the interface would outlive
  // the run.
  uint32_t tun_fd;
  {
    std::unique_lock lock(config_state_.mu);
    tun_fd = std::exchange(config_state_.tunnel.FileDescriptorTun, 0);
  }
  if (tun_fd != 0) {
    if (!had_tun) logger::Debug("Closing unused TUN file descriptor {}", tun_fd);
    if (::close(static_cast<int>(tun_fd)) != 0) {
      logger::Error("Failed to close TUN file descriptor: {}", ErrnoError(errno));
    } else if (!had_tun) {
      logger::Debug("Closed unused TUN file descriptor");
    }
  }

  std::shared_ptr<internal::bind::SharedBind> shared_bind;
  {
    std::lock_guard lock(run_.mu);
    shared_bind = std::move(run_.shared_bind);
  }
  if (shared_bind) {
    logger::Debug("Releasing shared bind (refcount before release: {})", shared_bind->GetRefCount());
    if (Status released = shared_bind->Release(); !released) {
      logger::Warn("Failed to release shared bind: {}", released.error());
    }
    logger::Info("Released shared UDP bind");
  }

  logger::Info("Korvel client service stopped");
}

std::shared_ptr<websocket::Client> Client::Channel() const {
  std::lock_guard lock(run_.mu);
  return run_.channel;
}

std::shared_ptr<internal::holepunch::Manager> Client::HolePunchManager() const {
  std::lock_guard lock(run_.mu);
  return run_.hole_punch;
}

std::shared_ptr<peers::PeerManager> Client::GetPeerManager() const {
  std::shared_lock lock(peer_manager_.mu);
  return peer_manager_.manager;
}

void Client::SetUserToken(const std::string& token) {
  {
    std::unique_lock lock(config_state_.mu);
    config_state_.tunnel.UserToken = token;
  }
  std::shared_ptr<websocket::Client> channel;
  {
    std::lock_guard lock(run_.mu);
    channel = run_.channel;
  }
  if (channel) channel->SetUserToken(token);
  api_->ClearClientError();
  logger::Info("Client user token dynamically updated");
}

}  // namespace korvel::engine::client
