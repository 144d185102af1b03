#include "cli/internal/tunnel/client.h"

#include <sys/stat.h>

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

}  // namespace

Client::Client(std::string socket_path, std::chrono::milliseconds timeout)
    : socket_path_(std::move(socket_path)), timeout_(timeout) {}

Client NewClient() { return Client(); }

bool Client::SocketExists() const {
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
  http::Request req{.method = method,
                    .url = "http://localhost" + path,
                    .headers = headers,
                    .body = body,
                    .connect_timeout = timeout_,
                    .timeout = timeout_,
                    .unix_socket = socket_path_};
  auto res = http::Do(ExtractCtx(ctx), req);
  if (!res) {
    if (!SocketExists()) return missing();
    return Fail(Wrap(res.error(), "failed to connect to socket"));
  }
  // The engine answers other users' requests on its socket with 403 only.
  if (res->status == 403) {
    return Failf("the tunnel on {} belongs to another user (run the command as that user or with sudo)",
                 socket_path_);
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
