// How the engine introduces itself on every connection of the control
// channel: a repeated request for exit nodes to probe and one registration;
// and how a refused token or connection ends the run.
#include <sys/random.h>

#include <openssl/evp.h>

#include <cerrno>

#include <fmt/format.h>

#include "engine/client/client.h"
#include "engine/client/senders.h"
#include "engine/internal/logger/logger.h"
#include "lib/text/quote.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

namespace {

constexpr std::string_view kAuthExpiredCode = "AUTH_EXPIRED";

std::string Base64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string GenerateChainId() {
  std::array<uint8_t, 8> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // The kernel's random source does not fail once it is seeded; getrandom
    // without flags waits for that.
    if (n < 0) logger::Fatal("Failed to read random bytes for a chain id: {}", ErrnoError(errno));
    filled += static_cast<size_t>(n);
  }
  std::string id;
  for (uint8_t b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

nlohmann::json Client::RegistrationMessage(const TunnelConfig& run) const {
  wireguard::PublicKey public_key;
  {
    std::lock_guard lock(run_.mu);
    public_key = run_.private_key.Public();
  }
  nlohmann::json message = {
      {"publicKey", Base64(public_key)},
      {"relay", !run.Holepunch ? true : run.ForceRelay},
      {"version", config_.Version},
      {"agent", config_.Agent},
      {"clientVersion", config_.Version},
      {"clientAgent", config_.Agent},
      {"userToken", run.UserToken},
  };
  {
    std::lock_guard lock(meta_.mu);
    message["fingerprint"] = meta_.fingerprint;
    message["postures"] = meta_.postures;
  }
  message["chainId"] = GenerateChainId();
  return message;
}

Status Client::OnControlChannelConnected(websocket::Client& channel, const TunnelConfig& run,
                                         const task::Context& tunnel_ctx) {
  logger::Info("Websocket Connected");
  if (!tunnel_running_.load()) {
    logger::Debug("Tunnel is no longer running, skipping registration and connection status update");
    api_->SetConnectionStatus(false);
    return {};
  }
  api_->SetConnectionStatus(true);

  if (!task::SleepFor(tunnel_ctx, options_.register_delay) || !tunnel_running_.load()) {
    logger::Debug("Tunnel stopped during delay, skipping registration");
    return {};
  }

  // An earlier registration goes on over the new connection; one whose sends
  // ran out is over, and this connection registers anew. Starting the sender
  // under the lock only starts its task, and the exit-node offer that answers
  // it finds it in its slot.
  {
    std::lock_guard lock(peer_send_.mu);
    if (SenderRunning(peer_send_.ping_request) || SenderRunning(peer_send_.register_sender)) return {};
    // Close stops the senders in the slots; one started after it would outlive the run.
    if (tunnel_ctx.Done()) return {};
    const std::string chain_id = GenerateChainId();
    peer_send_.register_sender = {};
    peer_send_.pending_ping_chain_id = chain_id;
    logger::Debug("Requesting exit nodes from server for ping selection");
    peer_send_.ping_request =
        channel.SendMessageInterval("client/ping/request", {{"chainId", chain_id}}, options_.ping_request_interval,
                                    options_.ping_request_max_sends, websocket::SenderKind::kEssential);
  }

  nlohmann::json registration = RegistrationMessage(run);
  registration["backwardsCompatible"] = true;
  if (Status sent = channel.SendMessage("client/wg/register", registration); !sent) {
    logger::Error("Failed to send registration message: {}", sent.error());
  }
  if (config_.OnRegistered) Go(config_.OnRegistered);
  return {};
}

void Client::OnControlChannelAuthError(int status, const std::string& message) {
  if (!tunnel_running_.load()) {
    logger::Debug("Tunnel stopped, ignoring auth error");
    return;
  }
  logger::Error("Authentication error (status {}): {}. Terminating tunnel.", status, text::EscapeControls(message));
  api_->SetTerminated(true);
  api_->SetClientError(std::string(kAuthExpiredCode), message, false);
  Go([this, status, message] {
    (void)StopTunnel();
    if (config_.OnAuthError) config_.OnAuthError(status, message);
    TriggerTerminatedOnce();
  });
}

void Client::InstallControlChannelCallbacks(websocket::Client& channel, const TunnelConfig& run,
                                            const task::Context& tunnel_ctx) {
  // The callbacks run on the channel's own connector task and the handler on
  // its read task, so the channel outlives every call.
  channel.OnConnect([this, channel = &channel, run, tunnel_ctx] {
    return OnControlChannelConnected(*channel, run, tunnel_ctx);
  });
  channel.OnAuthError([this](int status, const std::string& message) { OnControlChannelAuthError(status, message); });
  channel.RegisterHandler("client/ping/exit-nodes", [this, channel = &channel, run, tunnel_ctx](
                                                         const websocket::WSMessage& message) {
    HandlePingExitNodes(*channel, message, run, tunnel_ctx);
  });
  channel.OnTokenUpdate([this](const std::string& token, const std::vector<websocket::ExitNode>& exit_nodes) {
    OnTokenUpdate(token, exit_nodes);
  });
}

void Client::OnTokenUpdate(const std::string& token, const std::vector<websocket::ExitNode>& exit_nodes) {
  std::shared_ptr<internal::holepunch::Manager> hole_punch = HolePunchManager();
  if (!tunnel_running_.load() || !hole_punch) {
    logger::Debug("Tunnel stopped or hole punch manager nil, ignoring token update");
    return;
  }
  hole_punch->SetToken(token);
  std::vector<internal::holepunch::ExitNode> nodes;
  std::string described;
  for (const websocket::ExitNode& node : exit_nodes) {
    internal::holepunch::ExitNode punched{
        .Endpoint = node.Endpoint,
        .RelayPort = node.RelayPort != 0 ? node.RelayPort : kDefaultExitNodeRelayPort,
        .PublicKey = node.PublicKey,
        .SiteIds = {}};
    for (int64_t site : node.SiteIds) punched.SiteIds.push_back(static_cast<int>(site));
    described += fmt::format("{}{{Endpoint:{} RelayPort:{}}}", described.empty() ? "" : " ", punched.Endpoint,
                             punched.RelayPort);
    nodes.push_back(std::move(punched));
  }
  logger::Debug("Got exit nodes for hole punching: [{}]", described);
  logger::Debug("Updated hole punch exit nodes: [{}]", described);
  logger::Info("Starting hole punch for {} exit nodes", nodes.size());
  if (Status started = hole_punch->StartMultipleExitNodes(nodes); !started) {
    logger::Warn("Failed to start hole punch: {}", started.error());
  }
}

}  // namespace korvel::engine::client
