#include "cli/cmd/up/client/engine_run.h"

#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "cli/cmd/up/client/secret_file.h"
#include "cli/internal/fingerprint/fingerprint.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/tunnel/records.h"
#include "cli/internal/version/version.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/task/group.h"
#include "lib/text/cut.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::up::client {

namespace engine = korvel::engine::client;

namespace {

using tunnel::kAuthExpiredCode;
// The one it records when the tunnel the server sent could not be made.
constexpr std::string_view kDataPlaneFailedCode = "DATA_PLANE_FAILED";

// What the server said, from the body of its refusal: the control server
// answers {"code": 401, "message": "..."}.
std::string ServerMessage(std::string_view body) {
  auto parsed = ::korvel::json::Parse(body);
  if (parsed && parsed->is_object()) {
    auto message = parsed->find("message");
    if (message != parsed->end() && message->is_string() && !message->get<std::string>().empty()) {
      return message->get<std::string>();
    }
  }
  return std::string(body);
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// The fingerprint package keeps its keys in order; the engine takes plain objects.
nlohmann::json PlainObject(const fingerprint::Map& map) { return nlohmann::json::parse(map.dump()); }

}  // namespace

std::vector<std::string> NormaliseUpstreamDNS(const std::vector<std::string>& entries) {
  std::vector<std::string> servers;
  for (const std::string& entry : entries) {
    const std::string_view server = Trim(entry);
    if (server.empty()) continue;
    servers.push_back(server.find(':') == std::string_view::npos ? fmt::format("{}:53", server)
                                                                  : std::string(server));
  }
  return servers;
}

engine::ClientConfig MakeClientConfig(const EngineRunInput& input) {
  engine::ClientConfig config;
  config.LogLevel = input.opts.log_level;
  config.EnableAPI = true;
  config.HTTPAddr = input.opts.http_addr;
  config.SocketPath = kEngineSocketPath;
  if (auto invoker = fsutil::SudoInvoker()) config.APIOwnerUID = invoker->uid;
  config.ObfuscationKey = input.obfuscation_key;
  // up takes the key only from the variable (the background child from the
  // file its launch wrote it into): a message about the key names it.
  if (!config.ObfuscationKey.empty()) config.ObfuscationKeyOrigin = kObfuscationKeyEnv;
  config.Version = version::kVersion;
  config.Agent = kEngineAgent;
  config.WatchdogSubcommand = {"watchdog"};
  config.WatchdogLogFile = input.log_file;
  return config;
}

DeviceFacts GatherDeviceFacts() {
  const fingerprint::Fingerprint facts = fingerprint::GatherFingerprintInfo();
  const fingerprint::PostureChecks postures = fingerprint::GatherPostureChecks();
  return {.fingerprint = PlainObject(fingerprint::ToMap(&facts)),
          .postures = PlainObject(fingerprint::ToMap(&postures))};
}

engine::TunnelConfig MakeTunnelConfig(const EngineRunInput& input) {
  const ClientUpCmdOpts& opts = input.opts;
  engine::TunnelConfig config;
  config.Endpoint = input.endpoint;
  config.ID = input.id;
  config.Secret = input.secret;
  if (input.account_mode) config.UserToken = input.user_token;
  config.MTU = opts.mtu;
  config.DNS = opts.dns;
  config.UpstreamDNS = opts.upstream_dns;
  config.InterfaceName = opts.interface_name;
  config.MatchDomains = opts.match_domains;
  config.Holepunch = opts.holepunch;
  config.PingIntervalDuration = opts.ping_interval;
  config.PingTimeoutDuration = opts.ping_timeout;
  config.OverrideDNS = opts.override_dns;
  config.TunnelDNS = opts.tunnel_dns;
  if (input.account_mode) {
    DeviceFacts facts = GatherDeviceFacts();
    config.InitialFingerprint = std::move(facts.fingerprint);
    config.InitialPostures = std::move(facts.postures);
  }
  config.PreferLocalRoutes = opts.prefer_local_routes;
  return config;
}

std::function<void()> StartFactsRefresher(FactsSink apply, std::chrono::milliseconds interval,
                                          std::function<DeviceFacts()> gather) {
  auto tasks = std::make_shared<task::TaskGroup>();
  tasks->Go([apply = std::move(apply), gather = std::move(gather), interval](const task::Context& ctx) {
    while (task::SleepFor(ctx, interval)) apply(gather());
  });
  return [tasks] { tasks->Stop(); };
}

std::function<void()> StartFingerprinting(engine::Client& engine, std::chrono::milliseconds interval) {
  return StartFactsRefresher(
      [&engine](DeviceFacts facts) {
        engine.SetFingerprint(std::move(facts.fingerprint));
        engine.SetPostures(std::move(facts.postures));
      },
      interval);
}

std::string AuthErrorLine(int status, std::string_view message) {
  // One line whatever the server sent: the command takes the child's reason
  // from its first line that begins with "Error: ".
  return fmt::format("Authentication error: {} {}. Run `korvel login` to log in again", status,
                     text::EscapeControls(ServerMessage(message)));
}

bool RunEnding::Post(int status) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !status_;
    if (first) status_ = status;
  }
  context_.Cancel();
  return first;
}

void RunEnding::Terminated() {
  logger::Info("Client process terminated");
  Post(0);
}

void RunEnding::AuthError(int status, const std::string& message) {
  const std::string line = AuthErrorLine(status, message);
  if (!command_) {
    logger::Error("{}", line);
    Post(1);
    return;
  }
  logger::Error("Error: {}", line);
  // Only the ending's own reason: a refusal after another ending is not why
  // the child stopped. The command may be gone; SIGPIPE is ignored here.
  if (Post(1)) command_->Write(text::CutLongText(logger::Sanitize("Error: " + line), text::kMaxMessageBytes) + "\n");
}

void RunEnding::TunnelFailed(const std::string& message) {
  logger::Error("Connection error: {}", message);
  Post(1);
}

void RunEnding::Exiting() {
  logger::Info("Client process exiting");
  Post(0);
}

std::optional<int> RunEnding::Posted() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<korvel::engine::api::ClientError> StartBlocked(engine::Client& client) {
  std::optional<korvel::engine::api::ClientError> recorded = client.LocalAPI().GetStatus().Error;
  if (!recorded || recorded->Code != engine::kObfuscationKeyUnavailableCode) return std::nullopt;
  return recorded;
}

std::optional<korvel::engine::api::ClientError> TunnelNotMade(const korvel::engine::api::StatusResponse& status) {
  if (status.Registered || !status.Error || status.Error->Code != kDataPlaneFailedCode) return std::nullopt;
  return status.Error;
}

int EndingStatus(std::optional<int> posted, const std::optional<korvel::engine::api::ClientError>& recorded) {
  if (recorded && recorded->Code == kAuthExpiredCode) return 1;
  return posted.value_or(0);
}

Result<int> RunEngine(const task::Context& signals, const EngineRunInput& input, EngineRunOptions options) {
  RunEnding ending(signals, input.background_child ? logger::NewFdWriter(STDERR_FILENO) : nullptr);
  engine::ClientConfig client_config = MakeClientConfig(input);
  client_config.OnTerminated = [&ending] { ending.Terminated(); };
  client_config.OnAuthError = [&ending](int status, const std::string& message) { ending.AuthError(status, message); };
  client_config.OnExit = [&ending] { ending.Exiting(); };
  // The engine's own lines stay out of the client log; this one is for the user.
  client_config.OnWarning = [](const std::string& message) { logger::Warning("{}", message); };
  const engine::TunnelConfig tunnel_config = MakeTunnelConfig(input);

  if (!options.is_root()) {
    Error denied = MakeError("elevated permissions are required for network interface creation");
    logger::Error("Error: {}", denied.What());
    logger::Info("Please run with sudo or use detached mode (default) to run the subprocess elevated.");
    return Fail(std::move(denied));
  }

  const bool refresh_facts = input.account_mode;
  const std::chrono::milliseconds refresh_interval = options.fingerprint_interval;
  // The engine lives in the run's context, so every ending also stops a
  // tunnel start that has not begun yet.
  auto made = engine::Init(ending.context(), client_config, std::move(options.engine));
  if (!made) {
    logger::Error("Error: failed to init tunnel engine: {}", made.error().What());
    return Fail(made.error());
  }
  std::unique_ptr<engine::Client> engine = std::move(*made);
  // An engine without its obfuscation key can start no tunnel. Attached, the
  // run ends here; the background child serves the error on the local API
  // until the start-up screen, which shows it, stops the engine.
  const std::optional<korvel::engine::api::ClientError> blocked = StartBlocked(*engine);
  if (blocked) {
    logger::Error("Error: {}", blocked->Message);
    if (!input.background_child) {
      engine->Close();
      engine.reset();
      return 1;
    }
  }
  std::function<void()> stop_refresher =
      refresh_facts && !blocked ? StartFingerprinting(*engine, refresh_interval) : [] {};
  if (Status api = engine->StartApi(); !api) {
    logger::Error("Error: {}", api.error().What());
    stop_refresher();
    engine->Close();
    engine.reset();
    return Fail(api.error());
  }
  std::jthread tunnel;
  if (!blocked) tunnel = std::jthread([&engine, config = tunnel_config.Clone()] { engine->StartTunnel(config); });

  // Attached, nothing else would end a run whose tunnel could not be made:
  // the engine keeps its control channel and waits for the server. Looked
  // for until the tunnel is up; the background child leaves it to the
  // start-up screen.
  for (bool up = input.background_child; !up && !ending.context().WaitFor(options.tunnel_check_interval);) {
    const korvel::engine::api::StatusResponse status = engine->LocalAPI().GetStatus();
    up = status.Registered;
    if (auto failed = TunnelNotMade(status)) ending.TunnelFailed(failed->Message);
  }
  ending.context().Wait();
  const std::optional<int> posted = ending.Posted();
  if (!posted) logger::Info("Received shutdown signal, stopping tunnel");
  // Read before Close: the recorded error belongs to the run that ended.
  const int status = EndingStatus(posted, engine->LocalAPI().GetStatus().Error);
  stop_refresher();
  engine->Close();
  if (tunnel.joinable()) tunnel.join();
  engine.reset();
  return status;
}

}  // namespace korvel::cli::cmd::up::client
