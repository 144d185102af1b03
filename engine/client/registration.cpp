// How the engine introduces itself on every connection of the control
// channel: a repeated request for exit nodes to probe and one registration;
// and how a refused token or connection ends the run.
#include <sys/random.h>

#include <openssl/evp.h>

#include <cerrno>

#include <fmt/format.h>

#include "engine/client/client.h"
#include "engine/internal/logger/logger.h"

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

  // An earlier registration goes on over the new connection.
  std::string chain_id = GenerateChainId();
  {
    std::lock_guard lock(peer_send_.mu);
    if (peer_send_.stop_ping_request) return {};
    peer_send_.pending_ping_chain_id = chain_id;
  }
  logger::Debug("Requesting exit nodes from server for ping selection");
  websocket::PeriodicSender ping_request =
      channel.SendMessageInterval("client/ping/request", {{"chainId", chain_id}}, options_.ping_request_interval,
                                  options_.ping_request_max_sends);
  {
    std::lock_guard lock(peer_send_.mu);
    peer_send_.stop_ping_request = std::move(ping_request.stop);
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
  logger::Error("Authentication error (status {}): {}. Terminating tunnel.", status, message);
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
  // The token-update callback joins here with hole punching, which gets the
  // control token and the token's exit nodes.
}

}  // namespace korvel::engine::client
