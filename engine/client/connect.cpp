// "client/wg/connect": the control server's answer to the registration, from
// which the data plane of the run is built in one pass on the control
// channel's read task: TUN device, middle device, WireGuard device with its
// UAPI socket and key, DNS proxy, interface address and routes, the peer
// manager with one peer per site, the system DNS override, and at the end the
// mark that the engine is registered.
//
// A failed step of the packet path is a failed bring-up: the client error is
// recorded, the engine stays unregistered and what the bring-up made is taken
// down again, so the next "client/wg/connect" starts from nothing. The whole
// bring-up holds close_mu_: a Close waits for it and then finds everything it
// made, and a bring-up that comes after its run's Close does nothing.
#include <fcntl.h>

#include "engine/client/client.h"
#include "engine/client/endpoint_names.h"
#include "engine/client/log_text.h"
#include "engine/client/senders.h"
#include "engine/device/tun_checks.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/network/settings.h"
#include "engine/peers/monitor/websocket_channel.h"
#include "engine/peers/wireguard_config.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace network = internal::network;

namespace {

// Routed into the tunnel next to the utility subnet that the message names; a failure to add
// either route is only logged.
constexpr std::string_view kSecondDeviceRoute = "100.90.128.0/24";
constexpr std::string_view kBringUpErrorCode = "DATA_PLANE_FAILED";

// Logs the step's failure as the step's own line and returns it.
Error StepFailed(std::string_view what, const Error& cause) {
  Error error = Wrap(cause, std::string(what));
  logger::Error("{}", error);
  return error;
}

wireguard::Logger DeviceLogger() {
  logger::WireGuardLogger adapter = logger::GetLogger().GetWireGuardLogger("wireguard: ");
  return wireguard::Logger{.verbose = adapter.Verbosef, .error = adapter.Errorf};
}

// A descriptor of 0 stands for "none given", and the device is then created by name. With a
// descriptor the configured name plays no part, which is one reason BuildDataPlane asks the device
// for its name afterwards.
Result<std::unique_ptr<wireguard::TunDevice>> CreateTUN(const TunnelConfig& config) {
  if (config.FileDescriptorTun != 0) return device::CreateTUNFromFD(static_cast<int>(config.FileDescriptorTun), config.MTU);
  return wireguard::CreateTUN(config.InterfaceName, config.MTU);
}

Result<fsutil::UniqueFd> UapiSocket(const TunnelConfig& config, const std::string& interface_name) {
  if (config.FileDescriptorUAPI == 0) return wireguard::UapiOpen(interface_name);
  // The copy belongs to the returned UniqueFd, so closing it leaves the configured descriptor open
  // for a later bring-up. F_DUPFD_CLOEXEC sets close-on-exec in the same call, so no child process
  // can inherit the copy in between.
  fsutil::UniqueFd fd(::fcntl(static_cast<int>(config.FileDescriptorUAPI), F_DUPFD_CLOEXEC, 0));
  if (!fd) return Fail(Wrap(ErrnoError(errno), "failed to duplicate UAPI descriptor"));
  return fd;
}

}  // namespace

// The caller holds peer_send_.mu, as HandleConnect does.
void Client::StopRegistrationSendersLocked() {
  StopSender(peer_send_.register_sender);
  StopSender(peer_send_.ping_request);
}

void Client::FailBringUp(const Error& error) {
  // With the flag left true, the next connect message would be answered as "Already connected" and
  // nothing would be rebuilt.
  registered_.store(false);
  api_->SetClientError(std::string(kBringUpErrorCode), error.What(), false);
}

// Fills plane step by step and returns at the first fatal failure without undoing anything: the
// caller owns the partly filled plane and must close it. The DNS proxy is only created here;
// HandleConnect starts it once the peers are in place.
Status Client::BuildDataPlane(const TunnelConfig& config, const WgData& data, DataPlane& plane) {
  auto tun = CreateTUN(config);
  if (!tun) return Fail(StepFailed("Failed to create TUN device", tun.error()));
  plane.tun = std::move(*tun);
  plane.interface_name = config.InterfaceName;
  // The system may give the device another name than the one asked for. The real one is written
  // back to the shared configuration, but the config parameter keeps the old name, so the steps
  // below use plane.interface_name.
  if (auto name = plane.tun->Name(); name) {
    plane.interface_name = *name;
    std::unique_lock lock(config_state_.mu);
    config_state_.tunnel.InterfaceName = *name;
  }

  // The TUN device moves into the middle device here, so its name has to be read before this line.
  plane.middle_device = device::MiddleDevice::NewMiddleDevice(std::move(plane.tun));

  std::shared_ptr<internal::bind::SharedBind> shared_bind;
  wireguard::PrivateKey private_key;
  {
    // Both values are copied out so that run_.mu is not held while the device is created and
    // brought up.
    std::lock_guard lock(run_.mu);
    shared_bind = run_.shared_bind;
    private_key = run_.private_key;
  }
  if (!shared_bind) return Fail(StepFailed("Failed to create WireGuard device", Error("the run has no shared socket")));
  // The device's bind takes its own reference on the shared socket and gives
  // it back when the device closes.
  plane.site_paths = std::make_shared<peers::SitePaths>();
  wireguard::DeviceOptions device_options{.logger = DeviceLogger()};
  // The hooks go into the options before Create, because the options are moved into the device
  // there.
  peers::SitePaths::InstallHooks(plane.site_paths, device_options);
  plane.device = wireguard::Device::Create(plane.middle_device, shared_bind->NewDeviceBind(), std::move(device_options));

  if (config.EnableUAPI) {
    auto socket = UapiSocket(config, plane.interface_name);
    if (!socket) return Fail(StepFailed("UAPI listen error", socket.error()));
    auto listener = wireguard::UapiListener::Listen(std::move(*socket));
    if (!listener) return Fail(StepFailed("Failed to listen on uapi socket", listener.error()));
    plane.uapi = std::make_unique<UapiServer>(std::move(*listener), plane.device);
    logger::Info("UAPI listener started");
  }

  if (Status up = plane.device->Up(); !up) return Fail(StepFailed("Failed to bring up WireGuard device", up.error()));
  // The device's configuration text consists of key=value lines, each ended by a newline, and
  // carries keys in hex rather than in the base64 of the connect message.
  if (Status keyed = plane.device->IpcSet("private_key=" + wireguard::KeyToHex(private_key.Bytes()) + "\n"); !keyed) {
    return Fail(StepFailed("Failed to set private key on WireGuard device", keyed.error()));
  }

  const std::string bare_ip = BareTunnelIP(data.TunnelIP);
  bool upstream_static = false;
  {
    std::shared_lock config_lock(config_state_.mu);
    upstream_static = config_state_.upstream_static;
  }
  auto proxy = dns::DNSProxy::NewDNSProxy(plane.middle_device, {.MTU = config.MTU,
                                                                .UtilitySubnet = data.UtilitySubnet,
                                                                .UpstreamDNS = config.UpstreamDNS,
                                                                .TunnelDNS = config.TunnelDNS,
                                                                .StaticUpstream = upstream_static,
                                                                .TunnelIP = bare_ip,
                                                                .MatchDomains = config.MatchDomains,
                                                                .LocalDNS = config.PublicDNS});
  if (!proxy) return Fail(StepFailed("Failed to create DNS proxy", proxy.error()));
  plane.dns_proxy = std::move(*proxy);
  {
    std::shared_lock lock(dns_monitor_.mu);
    // A missing monitor or an address that does not parse is passed over; neither ends the
    // bring-up.
    if (dns_monitor_.monitor) {
      if (auto excluded = dns::IPAddress::Parse(plane.dns_proxy->GetProxyIP().ToString())) {
        dns_monitor_.monitor->SetExcludeIP(*excluded);
      }
    }
  }

  if (Status configured = network::ConfigureInterface(plane.interface_name, data.TunnelIP, config.MTU); !configured) {
    return Fail(StepFailed("Failed to configure interface", configured.error()));
  }
  // The routes name the tunnel address as their source, so they come after the step that
  // configures the interface with it. Unlike that step, a failure here still lets the bring-up
  // succeed.
  if (Status routed = network::AddRoutesWithSource({data.UtilitySubnet, std::string(kSecondDeviceRoute)},
                                                   plane.interface_name, bare_ip);
      !routed) {
    logger::Error("Failed to add route for utility subnets: {}", routed.error());
  }
  return {};
}

void Client::AddSites(const WgData& data, peers::PeerManager& manager) {
  // The decision the peer manager was given: with hole punching off every
  // site with a relay goes through it.
  const TunnelConfig config = GetTunnelConfig();
  // This must stay the same expression as the force_relay option in HandleConnect, or the status
  // would show another path than the manager picks. With ForceRelay false and Holepunch false it
  // gives true.
  const bool force_relay = config.ForceRelay || !config.Holepunch;
  // Names are looked up once for all sites before the loop, and each AddPeer call gets a pointer
  // to that one result.
  const peers::LookedUpNames names = LookUpEndpointNames(ctx_, data.Sites, config.PublicDNS);
  for (const peers::SiteConfig& site : data.Sites) {
    if (!site.public_key.empty()) {
      const bool relayed = peers::ChoosesRelay(site, force_relay);
      // The status is added before the peer, so a site that AddPeer refuses still has an entry. A
      // site without a key gets no entry, yet is still handed to AddPeer.
      api_->AddPeerStatus(site.site_id, site.name, false, std::chrono::nanoseconds(0),
                          relayed ? site.relay_endpoint : site.endpoint, relayed, false);
    }
    if (Status added = manager.AddPeer(site, &names); !added) {
      // One refused site does not keep the remaining ones from being added.
      logger::Error("Failed to add peer {} ({}): {}", site.site_id, site.public_key, added.error());
      continue;
    }
    logger::Info("Configured peer {}", site.public_key);
  }
}

void Client::OverrideSystemDNS(const TunnelConfig& config, const std::string& interface_name,
                               const netstack::Address& proxy) {
  // When the DNS settings are managed natively, the system override and its watchdog are left out
  // and only the server list below is set.
  if (!config.NativeDNSManaged) {
    auto address = dns::IPAddress::Parse(proxy.ToString());
    Status overridden = address ? dns::override::SetupDNSOverride(interface_name, *address)
                                : Fail(Error("the proxy address is no IP address"));
    if (!overridden) {
      logger::Error("Failed to setup DNS override: {}", overridden.error());
    } else {
      // The watchdog starts only after a successful override. The server list below is set in
      // either case.
      StartDNSWatchdog(interface_name);
    }
  }
  network::SetDNSServers({proxy.ToString()});
}

void Client::HandleConnect(const websocket::WSMessage& message, uint64_t epoch) {
  logger::Debug("Received message: {}", DebugDataText(message.Data));
  // A quick way out that needs no lock. The answer can change while this thread waits for
  // close_mu_, so the check is repeated once the lock is held.
  if (!tunnel_running_.load()) {
    logger::Debug("Tunnel stopped, ignoring connect message");
    return;
  }
  std::lock_guard close_lock(close_mu_);
  // The run this handler was registered for has been closed meanwhile.
  if (!tunnel_running_.load() || epoch_.load() != epoch) {
    logger::Debug("Tunnel stopped, ignoring connect message");
    return;
  }
  const TunnelConfig config = GetTunnelConfig();
  {
    // This comes before the registered check, so a repeated connect message stops the senders too.
    std::lock_guard lock(peer_send_.mu);
    StopRegistrationSendersLocked();
  }
  if (registered_.load()) {
    logger::Info("Already connected. Ignoring new connection request.");
    return;
  }

  // What an earlier bring-up of this run left goes first, so the new
  // device's bind takes the only device reference on the shared socket.
  {
    DataPlane leftover;
    std::shared_ptr<peers::PeerManager> leftover_manager;
    {
      // The plane and the manager are taken out under their locks and closed after the locks are
      // released, so other threads do not wait for the teardown and find nothing half closed.
      std::lock_guard lock(run_.mu);
      leftover = std::exchange(run_.data_plane, {});
    }
    {
      std::unique_lock lock(peer_manager_.mu);
      leftover_manager = std::move(peer_manager_.manager);
    }
    // The manager goes first because it works on the device that leftover closes.
    if (leftover_manager) leftover_manager->Close();
    if (!leftover.Empty()) {
      logger::Info("Got new message. Closing existing tunnel!");
      leftover.Close();
    }
  }

  Result<WgData> data = DecodeWgData(json::OrderedJson(message.Data));
  if (!data) {
    logger::Info("Error unmarshaling target data: {}", data.error());
    return;
  }
  // The check also rewrites the data: endpoints gain ports, refused sites and routes disappear.
  // Everything below must therefore use the checked values, and no device may be made before this
  // point.
  if (Status checked = CheckConnectData(*data); !checked) {
    FailBringUp(StepFailed("Refused the connect message", checked.error()));
    return;
  }

  DataPlane plane;
  Status built = BuildDataPlane(config, *data, plane);
  // Close waits for close_mu_, but the running flag can already turn false during the build.
  // Treating that as a failed build sends it through the same teardown.
  if (built && !tunnel_running_.load()) built = Fail(Error("the tunnel stopped during the bring-up"));
  if (!built) {
    plane.Close();
    network::ClearNetworkSettings();
    FailBringUp(built.error());
    return;
  }
  // The name and the proxy are copied out now because plane is moved into run_ below.
  const std::string interface_name = plane.interface_name;
  const std::string bare_ip = BareTunnelIP(data->TunnelIP);
  const std::shared_ptr<dns::DNSProxy> proxy = plane.dns_proxy;
  {
    std::lock_guard lock(run_.mu);
    if (auto parsed = netstack::Address::Parse(bare_ip)) {
      run_.primary_tunnel_ip = *parsed;
    } else {
      logger::Warn("Failed to parse tunnel IP \"{}\": {}", bare_ip, parsed.error());
    }
    // From here on the plane belongs to run_, where Close finds it. A later failure has to take it
    // out of run_ before closing it.
    run_.data_plane = std::move(plane);
  }

  wireguard::PrivateKey private_key;
  std::shared_ptr<wireguard::Device> wg_device;
  std::shared_ptr<device::MiddleDevice> middle_device;
  std::shared_ptr<internal::bind::SharedBind> shared_bind;
  std::shared_ptr<peers::SitePaths> site_paths;
  {
    std::lock_guard lock(run_.mu);
    private_key = run_.private_key;
    wg_device = run_.data_plane.device;
    site_paths = run_.data_plane.site_paths;
    middle_device = run_.data_plane.middle_device;
    shared_bind = run_.shared_bind;
  }
  // The status pointer is built with an empty owner, so it counts no references and deletes
  // nothing when the manager goes.
  auto manager = std::make_shared<peers::PeerManager>(peers::PeerManagerOptions{
      .device = wg_device,
      .dns_proxy = proxy,
      .interface_name = interface_name,
      .private_key = private_key,
      .local_ip = bare_ip,
      // The local API outlives every run; the peer manager does not own it.
      .status = std::shared_ptr<api::StatusStore>(std::shared_ptr<void>(), api_.get()),
      .public_dns = config.PublicDNS,
      .force_relay = config.ForceRelay || !config.Holepunch,
      .middle_device = middle_device,
      .shared_bind = shared_bind,
      .control = peers::monitor::WebsocketControlChannel(Channel()),
      .monitor = options_.path_monitor,
      .site_paths = std::move(site_paths),
  });
  {
    // The manager is published before it has any peers, so lookups through peer_manager_ can
    // already reach it while AddSites is still running.
    std::unique_lock lock(peer_manager_.mu);
    peer_manager_.manager = manager;
  }
  AddSites(*data, *manager);
  // CheckConnectData may have cut tunnelIP down to the address alone, in which case that form
  // arrives here. A failure is logged and the bring-up goes on.
  if (Status routed = network::RouteTunnelSubnet(interface_name, data->TunnelIP); !routed) {
    logger::Error("Failed to route the tunnel subnet: {}", routed.error());
  }
  manager->Start();

  // This is the one step after the plane was handed to run_ that still ends the bring-up. The
  // teardown runs backwards: manager, plane, the statuses AddSites made, then the network
  // settings.
  if (Status started = proxy->Start(); !started) {
    logger::Error("Failed to start DNS proxy: {}", started.error());
    {
      std::unique_lock lock(peer_manager_.mu);
      // The local manager pointer keeps the object alive, so its Close below runs without the
      // lock.
      peer_manager_.manager.reset();
    }
    manager->Close();
    DataPlane failed;
    {
      std::lock_guard lock(run_.mu);
      failed = std::exchange(run_.data_plane, {});
    }
    failed.Close();
    api_->ClearPeerStatuses();
    network::ClearNetworkSettings();
    FailBringUp(Wrap(started.error(), "Failed to start DNS proxy"));
    return;
  }
  // The handler holds a plain this pointer, so the proxy must stop calling it before the client is
  // destroyed.
  proxy->SetJITHandler([this](int site_id) { HandleDNSJIT(site_id); });

  // The system is pointed at the proxy only once it runs; earlier, lookups would go to an address
  // where nothing answers.
  if (config.OverrideDNS) OverrideSystemDNS(config, interface_name, proxy->GetProxyIP());

  if (data->ExitNode && data->ExitNode->Connect) {
    // A failed exit node is logged only; the sites stay usable and the client still becomes
    // registered.
    if (Status connected = ConnectExitNode(*data->ExitNode); !connected) {
      logger::Error("Failed to connect to exit node: {}", connected.error());
    }
  } else {
    logger::Debug("No exit node to connect to (not provided, or connect flag is false)");
  }

  api_->SetRegistered(true);
  // Set after all the building, so whoever sees the flag finds the peers, the proxy and the routes
  // already handled.
  registered_.store(true);
  if (auto channel = Channel()) channel->StartPingMonitor();
  // The callback goes through Go instead of being called here, where close_mu_ is still held: a
  // callback that closes the client would wait for a lock its own caller holds.
  if (config_.OnConnected) Go(config_.OnConnected);
  logger::Info("WireGuard device created.");
}

}  // namespace korvel::engine::client
