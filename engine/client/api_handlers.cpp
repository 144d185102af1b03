// The engine's answers to the local API: what each control route does to the
// engine. Every callback runs on the task of its HTTP request (the exit
// callback on the API's delayed exit task) and relies on the engine's locks.
#include <algorithm>
#include <utility>

#include "engine/client/client.h"
#include "engine/client/senders.h"
#include "engine/internal/logger/logger.h"
#include "lib/text/duration.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

namespace {

constexpr int kDefaultMTU = 1420;
constexpr std::string_view kDefaultDNS = "8.8.8.8";
constexpr std::string_view kDefaultUpstream = "8.8.8.8:53";
constexpr std::string_view kDefaultInterfaceName = "korvel0";
constexpr std::chrono::seconds kDefaultPingInterval{3};
constexpr std::chrono::seconds kDefaultPingTimeout{5};

// The duration text, the default when it is empty, or the default after the
// warning when it cannot be read.
std::chrono::nanoseconds DurationOr(const std::string& text, std::chrono::seconds fallback, const char* name) {
  if (text.empty()) return fallback;
  Result<std::chrono::nanoseconds> parsed = text::ParseDuration(text);
  if (parsed) return *parsed;
  logger::Warn("Invalid {} value: {}, using default {} seconds", name, text, fallback.count());
  return fallback;
}

// A run started through the local API neither overrides the system DNS nor
// inherits descriptors: those members stay at zero.
TunnelConfig TunnelConfigFromRequest(const api::ConnectionRequest& request) {
  TunnelConfig config;
  config.Endpoint = request.Endpoint;
  config.ID = request.ID;
  config.Secret = request.Secret;
  config.UserToken = request.UserToken;
  config.MTU = request.MTU != 0 ? request.MTU : kDefaultMTU;
  config.DNS = !request.DNS.empty() ? request.DNS : std::string(kDefaultDNS);
  config.UpstreamDNS = !request.UpstreamDNS.empty() ? request.UpstreamDNS
                                                    : std::vector<std::string>{std::string(kDefaultUpstream)};
  config.InterfaceName = !request.InterfaceName.empty() ? request.InterfaceName : std::string(kDefaultInterfaceName);
  config.MatchDomains = request.MatchDomains;
  config.ForceRelay = request.ForceRelay;
  // The request's own hole-punch switch is not consulted.
  config.Holepunch = !request.ForceRelay;
  config.PingIntervalDuration = DurationOr(request.PingInterval, kDefaultPingInterval, "PING_INTERVAL");
  config.PingTimeoutDuration = DurationOr(request.PingTimeout, kDefaultPingTimeout, "PING_TIMEOUT");
  config.InitialFingerprint = request.Fingerprint;
  config.InitialPostures = request.Postures;
  return config;
}

}  // namespace

void Client::RegisterAPICallbacks() {
  api_->SetHandlers({
      .onConnect =
          [this](const api::ConnectionRequest& request) -> Status {
            HandleConnectRequest(request);
            return {};
          },
      .onMetadataChange =
          [this](const api::MetadataChangeRequest& change) -> Status {
            logger::Info("Received change metadata request via API");
            if (change.Fingerprint) SetFingerprint(*change.Fingerprint);
            if (change.Postures) SetPostures(*change.Postures);
            return {};
          },
      .onDisconnect =
          [this]() -> Status {
            logger::Info("Processing disconnect request via API");
            return StopTunnel();
          },
      .onExit =
          [this]() -> Status {
            logger::Info("Processing shutdown request via API");
            (void)StopTunnel();
            if (config_.OnExit) config_.OnExit();
            return {};
          },
      .onRebind =
          [this]() -> Status {
            logger::Info("Processing rebind request via API");
            return RebindSocket();
          },
      .onPowerMode =
          [this](const api::PowerModeRequest& request) -> Status {
            logger::Info("Processing power mode change request via API: mode={}", request.Mode);
            return SetPowerMode(request.Mode);
          },
      .onJITConnect = [this](const api::JITConnectionRequest& request) { return RequestJITConnect(request); },
  });
  api_->SetTrafficStatsHandler([this] { return GetTrafficStats(); });
  // The on-demand probe of every site, its paths and the exit node; a run
  // without a peer manager has nothing to probe.
  api_->SetProbeHandler([this](const task::Context& ctx) -> Status {
    std::shared_ptr<peers::PeerManager> manager = GetPeerManager();
    return manager ? manager->TriggerProbe(ctx) : Status{};
  });
  RegisterDiagnosticHandlers();
  api_->SetUserTokenHandler([this](const std::string& token) -> Status {
    SetUserToken(token);
    return {};
  });
}

void Client::HandleConnectRequest(const api::ConnectionRequest& request) {
  logger::Info("Received connection request via HTTP: id={}, endpoint={}", request.ID, request.Endpoint);
  TunnelConfig config = TunnelConfigFromRequest(request);
  if (config.ID.empty() || config.Secret.empty() || config.Endpoint.empty()) return;
  logger::Info("Starting tunnel with new credentials");
  // The reply does not wait for the previous run to stop; the ticket keeps
  // the requests' order, so the last one's settings win.
  Go([this, config = std::move(config), ticket = TakeRestartTicket()] {
    if (Status restarted = RestartTunnelAs(config, ticket); !restarted) {
      logger::Error("Failed to restart tunnel with new credentials: {}", restarted.error());
    }
  });
}

Status Client::RequestJITConnect(const api::JITConnectionRequest& request) {
  logger::Info("Processing JIT connect request via API: site={} resource={}", request.Site, request.Resource);
  std::shared_ptr<websocket::Client> channel = Channel();
  // Without a run there is no channel to repeat the request on.
  if (!tunnel_running_.load() || !channel) return Fail(Error("tunnel is not running"));
  std::lock_guard lock(peer_send_.mu);
  // Anyone who may use the local API can ask: ended requests make room, and
  // at most max_jit_requests repeat at once, as for the DNS-triggered ones.
  auto& senders = peer_send_.peer_inits;
  std::erase_if(senders, [&](const auto& entry) {
    return !SenderRunning(entry.second) &&
           std::none_of(peer_send_.jit_pending_sites.begin(), peer_send_.jit_pending_sites.end(),
                        [&](const auto& pending) { return pending.second == entry.first; });
  });
  // Only requests still repeating count: a DNS-triggered mark whose sender
  // ran out keeps its entry until the site comes, and must not fill the cap.
  const auto running = std::count_if(senders.begin(), senders.end(), [](const auto& entry) { return SenderRunning(entry.second); });
  if (static_cast<size_t>(running) >= options_.max_jit_requests) {
    logger::Warn("Too many JIT connects under way; not requesting site={} resource={}", request.Site, request.Resource);
    return Fail(Error("too many connect requests under way"));
  }
  const std::string chain_id = GenerateChainId();
  peer_send_.peer_inits[chain_id] = channel->SendMessageInterval(
      "client/wg/server/peer/init", {{"siteId", request.Site}, {"resourceId", request.Resource}, {"chainId", chain_id}},
      options_.peer_request_interval, options_.peer_request_max_sends);
  return {};
}

}  // namespace korvel::engine::client
