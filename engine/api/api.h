// The engine's local API: the status store and the HTTP server over the unix
// socket (or a loopback TCP address) through which every command observes
// and controls the engine. One object per engine process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/access.h"
#include "engine/api/http_types.h"
#include "engine/api/network_settings.h"
#include "engine/api/reports.h"
#include "engine/api/request_records.h"
#include "engine/api/status_store.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::engine::api {

class HttpServer;
class WorkerPool;

// The engine's answers to the control routes. Installed once, before Start.
using ConnectHandler = std::function<Status(const ConnectionRequest&)>;
using MetadataHandler = std::function<Status(const MetadataChangeRequest&)>;
using ActionHandler = std::function<Status()>;
using PowerModeHandler = std::function<Status(const PowerModeRequest&)>;
using JITConnectHandler = std::function<Status(const JITConnectionRequest&)>;
// (bytes received, bytes sent) through the tunnel.
using TrafficStatsHandler = std::function<std::pair<uint64_t, uint64_t>()>;
using DiagnoseHandler = std::function<Result<DiagnosticReport>(const task::Context&)>;
using RoutingRulesHandler = std::function<RoutingRulesReport()>;
using UserTokenHandler = std::function<Status(const std::string& token)>;

struct APIHandlers {
  ConnectHandler onConnect;
  MetadataHandler onMetadataChange;
  ActionHandler onDisconnect;
  ActionHandler onExit;
  ActionHandler onRebind;
  PowerModeHandler onPowerMode;
  JITConnectHandler onJITConnect;
};

struct APIOptions {
  // The user who started the engine (the invoking user under sudo); besides
  // root only this uid may use more than GET "/health" on the unix socket.
  // Unset: the process's own uid.
  std::optional<uid_t> owner_uid;
  // Where the bearer token of a TCP local API is written.
  std::string token_path = "/var/run/korvel-api.token";
  std::chrono::milliseconds io_timeout{10000};
  int max_connections = 64;
  size_t max_body_bytes = 1 << 20;
  // POST "/exit" calls onExit this long after its reply.
  std::chrono::milliseconds exit_delay{100};
  // Bound of the active probe before a status reply.
  std::chrono::milliseconds probe_timeout{3000};
};

class API : public StatusStore {
 public:
  // Neither address: the object keeps status, but Start fails.
  API(std::string addr, std::string socket_path, APIOptions options = {});
  ~API();

  void SetHandlers(APIHandlers handlers);
  void SetTrafficStatsHandler(TrafficStatsHandler handler);
  void SetDiagnosticHandler(DiagnoseHandler handler);
  void SetRoutingRulesHandler(RoutingRulesHandler handler);
  void SetUserTokenHandler(UserTokenHandler handler);
  // Where the status reply gets its network settings; without one they are empty.
  void SetNetworkSettingsSource(NetworkSettingsSource source);

  // Listens (the TCP address when set, else the socket path) and serves on
  // a thread of its own; returns once the listener exists. Called once.
  Status Start();

  // The snapshot of the status reply: traffic counters and network settings
  // first, then the store's fields under its read lock. Independent of later
  // setter calls.
  StatusResponse GetStatus() const;

  // Runs one request through the peer check and the route table, on the
  // calling thread. The server calls it for every request; tests may too.
  HttpResponse Handle(const HttpRequest& request, const task::Context& context);

  const std::string& addr() const { return addr_; }
  const std::string& socket_path() const { return socket_path_; }
  // The TCP port listened on once Start succeeded with an address (port 0
  // there takes a free one); 0 before, and on a socket.
  uint16_t tcp_port() const { return tcp_port_; }

 private:
  using RouteHandler = HttpResponse (API::*)(const HttpRequest&, const task::Context&);
  struct Route;
  static const std::vector<Route>& Routes();

  HttpResponse HandleConnect(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleStatus(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleProbe(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleUserToken(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleMetadata(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleDisconnect(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleExit(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleHealth(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleRebind(const HttpRequest& request, const task::Context& context);
  HttpResponse HandlePowerMode(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleJITConnect(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleDiagnose(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleRoutingRules(const HttpRequest& request, const task::Context& context);
  HttpResponse HandleLogs(const HttpRequest& request, const task::Context& context);

  void RunActiveProbe(const task::Context& context);
  HttpResponse StatusReply() const;

  const std::string addr_;
  const std::string socket_path_;
  const APIOptions options_;
  // Cancelled on destruction: ends request contexts and the delayed exit call.
  const task::Context lifetime_;

  // Installed before Start and only read afterwards (the probe handler,
  // which may change later, lives in the store under its lock).
  APIHandlers handlers_;
  TrafficStatsHandler on_traffic_stats_;
  DiagnoseHandler on_diagnose_;
  RoutingRulesHandler on_routing_rules_;
  UserTokenHandler on_user_token_change_;
  NetworkSettingsSource network_settings_;
  AccessPolicy access_;

  std::mutex start_mu_;  // serialises Start; leaf lock
  bool started_ = false;
  std::atomic<uint16_t> tcp_port_{0};
  // Destroyed in reverse order: the workers are joined first, then the
  // server, which their replies post to.
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<WorkerPool> workers_;
};

// Named constructors as the engine's start-up chooses between them.
std::unique_ptr<API> NewAPI(const std::string& addr, APIOptions options = {});
std::unique_ptr<API> NewAPISocket(const std::string& socket_path, APIOptions options = {});
std::unique_ptr<API> NewAPIStub(APIOptions options = {});

}  // namespace korvel::engine::api
