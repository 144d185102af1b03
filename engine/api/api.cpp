/*
 * Builds, starts and tears down the local API. Handlers are installed first; Start then opens one
 * listener, fills in access_ and hands the listener to HttpServer. From there a request arrives on
 * the io thread, is queued to workers_, runs through Handle on a worker and goes back through the
 * reply function. GetStatus combines the traffic counters, the network settings and the stored
 * status into one value.
 */
#include "engine/api/api.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/api/api_token.h"
#include "engine/api/http_server.h"
#include "engine/api/listeners.h"
#include "engine/api/worker_pool.h"
#include "engine/internal/logger/logger.h"

namespace korvel::engine::api {

namespace logger = internal::logger;

API::API(std::string addr, std::string socket_path, APIOptions options)
    : addr_(std::move(addr)),
      socket_path_(std::move(socket_path)),
      options_(std::move(options)),
      lifetime_(task::Context::Background().WithCancel()),
      // One worker per connection, and one for a delayed exit call.
      workers_(std::make_unique<WorkerPool>(static_cast<size_t>(options_.max_connections) + 2)) {
  // Without an explicit owner the process's real uid is used; that is 0 in a process run by root,
  // which leaves root as the only trusted user.
  access_.owner_uid = options_.owner_uid.value_or(::getuid());
}

API::~API() {
  // The order matters: cancelling lifetime_ tells running work to end, stopping the server joins
  // the io thread so that no further request is submitted, and only then are the workers stopped.
  // Replies from workers still running at that point are dropped by the server.
  lifetime_.Cancel();
  if (server_) server_->Stop();
  workers_->Stop();
}

void API::SetHandlers(APIHandlers handlers) { handlers_ = std::move(handlers); }
void API::SetTrafficStatsHandler(TrafficStatsHandler handler) { on_traffic_stats_ = std::move(handler); }
void API::SetDiagnosticHandler(DiagnoseHandler handler) { on_diagnose_ = std::move(handler); }
void API::SetRoutingRulesHandler(RoutingRulesHandler handler) { on_routing_rules_ = std::move(handler); }
void API::SetUserTokenHandler(UserTokenHandler handler) { on_user_token_change_ = std::move(handler); }
void API::SetNetworkSettingsSource(NetworkSettingsSource source) { network_settings_ = std::move(source); }

Status API::Start() {
  std::lock_guard lock(start_mu_);
  // started_ is set only after the server runs, so a Start that failed earlier does not trip this
  // check.
  if (started_) return Failf("the API server is already started");
  if (socket_path_.empty() && addr_.empty()) {
    return Failf("either socketPath or addr must be provided to start the API server");
  }

  fsutil::UniqueFd listener;
  std::string token;
  if (!addr_.empty()) {
    // The TCP address wins over the socket path.
    Result<std::string> generated = GenerateAPIToken();
    if (!generated) return Fail(Wrap(generated.error(), "failed to create TCP listener"));
    token = std::move(*generated);
    Result<fsutil::UniqueFd> tcp = CreateLoopbackTCPListener(addr_);
    if (!tcp) return Fail(Wrap(tcp.error(), "failed to create TCP listener"));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks the socket for its port rather than parsing addr_, since port 0 there lets the kernel
    // choose. If the call fails, tcp_port_ stays 0 and Start goes on.
    if (::getsockname(tcp->get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      tcp_port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    }
    // Written only once the address is bound, so a start that fails because the address is taken
    // leaves the existing token file untouched.
    if (Status written = WriteAPIToken(options_.token_path, token, access_.owner_uid); !written) {
      return Fail(written.error());
    }
    listener = std::move(*tcp);
  } else {
    Result<fsutil::UniqueFd> unix_listener = CreateSocketListener(socket_path_);
    if (!unix_listener) return Fail(Wrap(unix_listener.error(), "failed to create socket listener"));
    listener = std::move(*unix_listener);
  }
  // Must be set before HttpServer::Start: workers read access_ without a lock as soon as the first
  // request arrives. On a unix socket the token is empty.
  access_.token = token;

  HttpServerOptions server_options;
  server_options.io_timeout = options_.io_timeout;
  server_options.max_connections = options_.max_connections;
  // With the default of 64 connections this reserves 16. IsTrustedPeer is false for every TCP
  // peer, so there the other 48 are all that can be used.
  server_options.reserved_connections = options_.max_connections / 4;
  server_options.trusted = [policy = AccessPolicy{.owner_uid = access_.owner_uid}](const PeerIdentity& peer) {
    return IsTrustedPeer(policy, peer);
  };
  server_options.max_body_bytes = options_.max_body_bytes;
  auto handler = [this](HttpRequest request, task::Context context, std::function<void(HttpResponse)> reply) {
    // Each request runs on a worker of its own, so routes run in parallel
    // with each other and never block the io thread.
    Status queued = workers_->Submit([this, request = std::move(request), context, reply] {
      reply(Handle(request, context));
    });
    // The queued closure captured its own copy of reply, so this one is still usable when the pool
    // refuses the work.
    if (!queued) reply(ErrorReply(503, queued.error().What()));
  };
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Start(std::move(listener), handler, server_options);
  if (!server) return Fail(server.error());
  server_ = std::move(*server);
  started_ = true;
  if (!addr_.empty()) {
    logger::Info("Starting HTTP server on {}", addr_);
    logger::Info("Local API token written to {}", options_.token_path);
  } else {
    logger::Info("Starting HTTP server on socket {}", socket_path_);
  }
  return {};
}

StatusResponse API::GetStatus() const {
  StatusResponse status;
  if (on_traffic_stats_) {
    auto [received, sent] = on_traffic_stats_();
    status.RxBytes = received;
    status.TxBytes = sent;
  }
  if (network_settings_) status.Settings = network_settings_();
  CopyInto(status);
  return status;
}

std::unique_ptr<API> NewAPI(const std::string& addr, APIOptions options) {
  return std::make_unique<API>(addr, "", std::move(options));
}

std::unique_ptr<API> NewAPISocket(const std::string& socket_path, APIOptions options) {
  return std::make_unique<API>("", socket_path, std::move(options));
}

std::unique_ptr<API> NewAPIStub(APIOptions options) { return std::make_unique<API>("", "", std::move(options)); }

}  // namespace korvel::engine::api
