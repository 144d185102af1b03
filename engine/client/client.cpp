#include "engine/client/client.h"

#include <malloc.h>

#include <utility>

#include "engine/api/profiling.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/settings.h"
#include "engine/internal/obfs/key.h"
#include "engine/internal/util/log_level.h"

namespace korvel::engine::client {

namespace logger = internal::logger;

namespace {

constexpr std::chrono::seconds kDefaultWakeUpDebounce{3};

std::unique_ptr<api::API> MakeAPI(const ClientConfig& config, api::APIOptions options) {
  if (config.APIOwnerUID) options.owner_uid = config.APIOwnerUID;
  if (!config.HTTPAddr.empty()) return api::NewAPI(config.HTTPAddr, std::move(options));
  if (!config.SocketPath.empty()) return api::NewAPISocket(config.SocketPath, std::move(options));
  return api::NewAPIStub(std::move(options));
}

}  // namespace

Result<std::unique_ptr<Client>> Init(const task::Context& ctx, const ClientConfig& config, EngineOptions options) {
  // glibc gives a thread that meets contention in malloc an arena of its own,
  // up to eight per core, and what each arena touched stays resident. The
  // engine's many threads mostly wait: two arenas serve them.
  ::mallopt(M_ARENA_MAX, 2);
  logger::Logger& log = logger::Init();
  log.SetLevel(internal::util::ParseLogLevel(config.LogLevel));

  api::WarnProfilingUnsupported(config.PprofAddr);

  std::unique_ptr<LogFile> log_file;
  if (!config.LogFilePath.empty()) {
    auto opened = LogFile::Open(config.LogFilePath, LogFileOptionsFor(config.LogMaxSize, config.LogMaxBackups,
                                                                      config.LogMaxAge, config.LogCompress));
    if (!opened) return Fail(opened.error());
    log_file = std::move(*opened);
    log.SetOutput([stdout_writer = logger::StdoutWriter(), file = log_file.get()](std::string_view line) -> Status {
      Status to_stdout = stdout_writer(line);
      Status to_file = file->Write(line);
      return to_stdout ? to_file : to_stdout;
    });
  }

  // The key is fixed for the process here; without one the API still serves,
  // its status saying why no tunnel can start.
  (void)internal::obfs::InitProcessCipher(
      {.key = config.ObfuscationKey, .key_origin = config.ObfuscationKeyOrigin, .warn = config.OnWarning});

  if (!config.SkipPermissionCheck) {
    logger::Debug("Checking permissions for native interface");
    if (Status allowed = device::CheckNativeInterfacePermissions(options.permission_probe); !allowed) {
      logger::Fatal("Insufficient permissions to create native TUN interface: {}", allowed.error());
    }
  }

  std::unique_ptr<api::API> local_api = MakeAPI(config, options.api);
  local_api->SetVersion(config.Version);
  local_api->SetAgent(config.Agent);
  local_api->SetNetworkSettingsSource(internal::network::GetSettings);

  std::unique_ptr<Client> engine(
      new Client(ctx, config, std::move(options), std::move(local_api), std::move(log_file)));
  engine->RegisterAPICallbacks();
  (void)engine->RefuseWithoutKey();
  return engine;
}

bool Client::RefuseWithoutKey() {
  auto cipher = internal::obfs::ProcessCipher();
  if (cipher) return false;
  const std::string message = fmt::format("Obfuscation key unavailable, no tunnel can start: {}", cipher.error().What());
  logger::Error("{}", message);
  api_->SetClientError(std::string(kObfuscationKeyUnavailableCode), message, true);
  return true;
}

Client::Client(task::Context ctx, ClientConfig config, EngineOptions options, std::unique_ptr<api::API> api,
               std::unique_ptr<LogFile> log_file)
    : ctx_(ctx.WithCancel()),
      config_(std::move(config)),
      options_(std::move(options)),
      api_(std::move(api)),
      log_file_(std::move(log_file)),
      wake_up_debounce_(config_.WakeUpDebounce == std::chrono::nanoseconds::zero()
                            ? std::chrono::nanoseconds(kDefaultWakeUpDebounce)
                            : config_.WakeUpDebounce) {}

Client::~Client() {
  // Ends the current run and makes every later start abort, a restart's
  // task included.
  ctx_.Cancel();
  tunnel_wg_.Wait();
  tasks_.Stop();
  Close();
  ReapRetiredChannels(/*all=*/true);
  // Its request threads end here, while every member they may reach still exists.
  api_.reset();
  if (log_file_) logger::SetOutput(logger::StdoutWriter());
}

Status Client::StartApi() {
  if (Status started = api_->Start(); !started) return Fail(Wrap(started.error(), "failed to start API server"));
  return {};
}

void Client::SetFingerprint(nlohmann::json fingerprint) {
  std::lock_guard lock(meta_.mu);
  meta_.fingerprint = std::move(fingerprint);
}

void Client::SetPostures(nlohmann::json postures) {
  std::lock_guard lock(meta_.mu);
  meta_.postures = std::move(postures);
}

TunnelConfig Client::GetTunnelConfig() const {
  std::shared_lock lock(config_state_.mu);
  return config_state_.tunnel.Clone();
}

void Client::TriggerTerminatedOnce() {
  bool expected = false;
  if (!terminated_.compare_exchange_strong(expected, true)) return;
  if (config_.OnTerminated) Go(config_.OnTerminated);
}

void Client::Go(std::function<void()> fn) {
  tasks_.Go([fn = std::move(fn)](const task::Context&) { fn(); });
}

void Client::ReapRetiredChannels(bool all) {
  std::vector<std::shared_ptr<websocket::Client>> reaped;
  {
    std::lock_guard lock(run_.mu);
    auto& retired = run_.retired_channels;
    // A channel that a task still holds stays for a later call, so its last
    // holder is never one of its own threads.
    auto kept = std::partition(retired.begin(), retired.end(),
                               [all](const auto& channel) { return !all && channel.use_count() > 1; });
    reaped.assign(std::make_move_iterator(kept), std::make_move_iterator(retired.end()));
    retired.erase(kept, retired.end());
  }
  reaped.clear();
}

}  // namespace korvel::engine::client
