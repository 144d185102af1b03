// The engine control client: HTTP over the engine's unix socket, one method per
// route the commands use. A Client belongs to the command that made it and is
// used by one task at a time; it keeps no state between requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "cli/internal/tunnel/records.h"
#include "lib/errors/errors.h"
#include "lib/http/http.h"
#include "lib/task/context.h"

namespace korvel::cli::tunnel {

inline constexpr const char* kSocketPath = "/var/run/korvel.sock";
// Where an engine on a TCP address keeps the token that its routes other
// than /health ask for (readable by the user the engine runs for).
inline constexpr const char* kApiTokenPath = "/var/run/korvel-api.token";
// The agent a running engine reports when this program started it.
inline constexpr std::string_view kEngineAgent = "Korvel CLI";

class Client {
 public:
  // Every request ends after timeout (connecting, sending and reading).
  explicit Client(std::string socket_path = kSocketPath, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // An engine told to listen on a loopback TCP address ("127.0.0.1:8080",
  // "localhost:8080", "[::1]:8080") instead of the socket.
  // Its token is read from token_path for each request.
  static Client AtAddress(std::string http_addr, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                          std::string token_path = kApiTokenPath);

  // Only the engine running in process pid counts: on the socket another
  // engine is taken for none (IsRunning false, requests fail). The socket's
  // listener names its process; a TCP address cannot, so there it is trusted.
  void OnlyEngineOf(pid_t pid) { engine_pid_ = pid; }

  // True when the socket file exists and GET "/health" answers 200.
  bool IsRunning(const task::Context* ctx = nullptr) const;
  Result<StatusResponse> GetStatus(const task::Context* ctx = nullptr) const;
  Result<ExitResponse> Exit(const task::Context* ctx = nullptr) const;
  Result<JITConnectionResponse> JITConnectByResourceID(const std::string& resource_id,
                                                       const task::Context* ctx = nullptr) const;
  Result<DiagnosticReport> GetDiagnostics(const task::Context* ctx = nullptr) const;
  Result<RoutingRulesReport> GetRoutingRules(const task::Context* ctx = nullptr) const;

  const std::string& socket_path() const { return socket_path_; }

 private:
  // Sends the request and returns the reply when its status is `expected`.
  Result<http::Response> DoRequestExpecting(const task::Context* ctx, const std::string& method,
                                            const std::string& path, const std::string& body,
                                            const http::Headers& headers, long expected) const;
  bool SocketExists() const;
  // Where the requests go, for messages: the socket or the address.
  const std::string& Where() const { return http_addr_.empty() ? socket_path_ : http_addr_; }

  std::string socket_path_;
  std::string http_addr_;  // set: TCP, no socket
  std::string token_path_;
  std::chrono::milliseconds timeout_;
  pid_t engine_pid_ = 0;  // 0: any engine
};

// The one client every command makes, on kSocketPath.
Client NewClient();

}  // namespace korvel::cli::tunnel
