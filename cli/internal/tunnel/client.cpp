#include "cli/internal/tunnel/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/fsutil/regular_file.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/text/strings.h"

#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/text/quote.h"

namespace korvel::cli::tunnel {
namespace {

const task::Context& ExtractCtx(const task::Context* ctx) {
  static const task::Context background = task::Context::Background();
  return ctx != nullptr ? *ctx : background;
}

template <class T>
Result<T> DecodeReply(const task::Context& ctx, const http::Response& res, const char* what) {
  auto document = json::Parse(res.body, ctx);
  if (!document) return Fail(Wrap(document.error(), what));
  // A null leaves a member as it was, but a reply of null is no record: the
  // command would show an empty one as the engine's.
  if (!document->is_object()) return Fail(Wrap(jsondecode::TypeError(*document, {}, "an object"), what));
  T out;
  if (auto st = Decode(*document, {}, out); !st) return Fail(Wrap(st.error(), what));
  return out;
}

constexpr size_t kMaxTokenBytes = 4096;

// The process that listens on the socket, as the kernel recorded it at
// listen(2).
Result<pid_t> ListenerPid(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Failf("socket path too long: {}", path);
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking: a full backlog must not hold the command.
  fsutil::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return Fail(ErrnoError(errno));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(ErrnoError(errno));
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return Fail(ErrnoError(errno));
  return peer.pid;
}

}  // namespace

Client::Client(std::string socket_path, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)), timeout_(timeout) {}

Client Client::AtAddress(std::string http_addr, std::chrono::milliseconds timeout, std::string token_path) {
  Client client("", timeout);
  client.http_addr_ = std::move(http_addr);
  client.token_path_ = std::move(token_path);
  return client;
}

Client NewClient() { return Client(); }

bool Client::SocketExists() const {
  if (!http_addr_.empty()) return true;
  struct stat st;
  return ::stat(socket_path_.c_str(), &st) == 0;
}

Result<http::Response> Client::DoRequestExpecting(const task::Context* ctx, const std::string& method,
                                                  const std::string& path, const std::string& body,
                                                  const http::Headers& headers, long expected) const {
  const auto missing = [&] { return Failf("socket does not exist: {} (is the client running?)", socket_path_); };
  // Without a socket there is no engine to ask, and the command need not
  // load libcurl to learn it.
  if (!SocketExists()) return missing();
  if (engine_pid_ > 0 && http_addr_.empty()) {
    auto listener = ListenerPid(socket_path_);
    if (!listener) return Fail(Wrap(listener.error(), "failed to connect to socket"));
    if (*listener != engine_pid_) {
      return Failf("the engine on {} is another one than the one this command started", socket_path_);
    }
  }
  http::Request req{.method = method,
                    .url = (http_addr_.empty() ? "http://localhost" : "http://" + http_addr_) + path,
                    .headers = headers,
                    .body = body,
                    .connect_timeout = timeout_,
                    .timeout = timeout_,
                    .unix_socket = socket_path_};
  if (!http_addr_.empty() && path != "/health") {
    // Read each time: every engine start writes a new one.
    auto token = fsutil::ReadRegularFile(token_path_, kMaxTokenBytes);
    if (!token) return Fail(Wrap(token.error(), "failed to read the API token"));
    req.headers.emplace_back("Authorization", "Bearer " + std::string(text::TrimSpace(*token)));
  }
  if (!http_addr_.empty()) {
    // The local API is on loopback only; a proxy from the environment or a
    // name that resolves elsewhere must not get the engine's requests.
    req.check_address = [](const std::string& address) -> Status {
      if (address.starts_with("127.") || address == "::1") return {};
      return Failf("refusing {}: the engine listens only on loopback addresses", address);
    };
  }
  auto res = http::Do(ExtractCtx(ctx), req);
  if (!res) {
    if (!SocketExists()) return missing();
    if (!http_addr_.empty()) return Fail(Wrapf(res.error(), "failed to connect to {}", http_addr_));
    return Fail(Wrap(res.error(), "failed to connect to socket"));
  }
  // The engine answers other users' requests on its socket with 403 only.
  if (res->status == 403) {
    return Failf("the tunnel on {} belongs to another user (run the command as that user or with sudo)", Where());
  }
  if (res->status != expected) {
    // The engine's error bodies end in a line feed, which the message keeps;
    // any other is the engine's text and shows escaped, as server texts do.
    std::string_view body = res->body;
    const bool line_end = body.ends_with('\n');
    if (line_end) body.remove_suffix(1);
    return Failf("unexpected status code {}: {}{}", res->status, text::EscapeControls(body), line_end ? "\n" : "");
  }
  return res;
}

bool Client::IsRunning(const task::Context* ctx) const {
  if (!SocketExists()) return false;
  return DoRequestExpecting(ctx, "GET", "/health", "", {}, 200).has_value();
}

Result<StatusResponse> Client::GetStatus(const task::Context* ctx) const {
  auto res = DoRequestExpecting(ctx, "GET", "/status", "", {}, 200);
  if (!res) return Fail(res.error());
  return DecodeReply<StatusResponse>(ExtractCtx(ctx), *res, "failed to decode response");
}

Result<ExitResponse> Client::Exit(const task::Context* ctx) const {
  auto res = DoRequestExpecting(ctx, "POST", "/exit", "", {}, 200);
  if (!res) return Fail(res.error());
  return DecodeReply<ExitResponse>(ExtractCtx(ctx), *res, "failed to decode response");
}

Result<JITConnectionResponse> Client::JITConnectByResourceID(const std::string& resource_id,
                                                             const task::Context* ctx) const {
  if (resource_id.empty()) return Failf("resourceID must not be empty");
  std::string body = ToJson(JITConnectionRequest{.Resource = resource_id}).dump();
  auto res = DoRequestExpecting(ctx, "POST", "/jit-connect", body, {{"Content-Type", "application/json"}}, 202);
  if (!res) return Fail(res.error());
  return DecodeReply<JITConnectionResponse>(ExtractCtx(ctx), *res, "failed to decode response");
}

Result<DiagnosticReport> Client::GetDiagnostics(const task::Context* ctx) const {
  auto res = DoRequestExpecting(ctx, "GET", "/diagnose", "", {}, 200);
  if (!res) return Fail(res.error());
  return DecodeReply<DiagnosticReport>(ExtractCtx(ctx), *res, "failed to decode diagnosis report");
}

Result<RoutingRulesReport> Client::GetRoutingRules(const task::Context* ctx) const {
  auto res = DoRequestExpecting(ctx, "GET", "/routing/rules", "", {}, 200);
  if (!res) return Fail(res.error());
  return DecodeReply<RoutingRulesReport>(ExtractCtx(ctx), *res, "failed to decode routing rules");
}

}  // namespace korvel::cli::tunnel
