// The route table of the local API: each route checks its method, then its
// input in a fixed order, calls the engine and writes the reply.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "engine/api/api.h"
#include "engine/api/log_records.h"
#include "engine/api/worker_pool.h"
#include "engine/internal/logger/logger.h"
#include "lib/json/json.h"
#include "lib/task/group.h"

namespace korvel::engine::api {
namespace {

namespace logger = internal::logger;

// The number of entries GET "/logs" asks for when limit is absent, not a number, zero or negative.
// It is a fallback, not a ceiling: limit=1000 asks for 1000 entries.
constexpr int kDefaultLogLimit = 200;
// The most entries an export asks for; the limit query value has no effect on it.
constexpr int kExportLimit = 1000;

// Cuts white space from both ends, so " tok " (first 1, last 3) gives the 3 characters "tok". Text
// of white space alone has no first character to keep and must return early, since npos can't be
// used as a start.
std::string TrimSpace(const std::string& text) {
  static constexpr const char* kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A decimal integer with an optional sign, as the limit query value is read.
std::optional<int> ParseInt(const std::string& text) {
  // strtol reads empty text as 0 and leaves end on the terminator, which would pass the test below
  // as a valid number.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good value.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be used: "12abc" stops at the 'a' and is refused. The range test matters
  // where long is wider than int, as 3000000000 then fits a long without ERANGE. strtol skips
  // leading white space, so " 5" has to be refused by looking at the first character.
  if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX || std::isspace(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// Gives one line of JSON for the log, or "null" for an absent member. With the replace handler,
// bytes that are not valid UTF-8 come out as the replacement character; the default handler would
// throw out of the request.
std::string ObjectText(const std::optional<nlohmann::json>& value) {
  return value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null";
}

}  // namespace

// One row of the table. The handler is a pointer to a member function, so Handle calls it on its
// own object, and it runs only for the methods listed here.
struct API::Route {
  const char* path;
  std::vector<const char*> methods;
  RouteHandler handler;
};

// The table is built once, on the first call, and the reference stays valid afterwards. Paths are
// compared whole, so the order of rows does not matter while each path appears once. Both log
// paths lead to HandleLogs, which tells them apart by the path's ending.
const std::vector<API::Route>& API::Routes() {
  static const std::vector<Route> kRoutes = {
      {"/connect", {"POST"}, &API::HandleConnect},
      {"/status", {"GET"}, &API::HandleStatus},
      {"/probe", {"GET", "POST"}, &API::HandleProbe},
      {"/user-token", {"POST"}, &API::HandleUserToken},
      {"/metadata", {"PUT"}, &API::HandleMetadata},
      {"/disconnect", {"POST"}, &API::HandleDisconnect},
      {"/exit", {"POST"}, &API::HandleExit},
      {"/health", {"GET"}, &API::HandleHealth},
      {"/rebind", {"POST"}, &API::HandleRebind},
      {"/power-mode", {"POST"}, &API::HandlePowerMode},
      {"/jit-connect", {"POST"}, &API::HandleJITConnect},
      {"/diagnose", {"GET", "POST"}, &API::HandleDiagnose},
      {"/logs", {"GET", "POST", "DELETE"}, &API::HandleLogs},
      {"/logs/export", {"GET", "POST", "DELETE"}, &API::HandleLogs},
      {"/routing/rules", {"GET"}, &API::HandleRoutingRules},
  };
  return kRoutes;
}

// Access is decided before the table is searched, so a refused caller gets the same refusal for a
// known path, an unknown path or a wrong method. After that the path is matched first: a known
// path with a wrong method gives 405, and 404 is left for paths in no row.
HttpResponse API::Handle(const HttpRequest& request, const task::Context& context) {
  if (std::optional<HttpResponse> refusal = CheckAccess(access_, request)) return *refusal;
  for (const Route& route : Routes()) {
    if (request.path != route.path) continue;
    // The comparison is by content and exact, so "get" does not match "GET", and HEAD is not taken
    // as GET.
    bool allowed = std::any_of(route.methods.begin(), route.methods.end(),
                               [&](const char* method) { return request.method == method; });
    if (!allowed) return ErrorReply(405, "Method not allowed");
    return (this->*route.handler)(request, context);
  }
  return ErrorReply(404, "404 page not found");
}

HttpResponse API::HandleConnect(const HttpRequest& request, const task::Context&) {
  // Comes before the body is read, so a connected engine answers 409 even to a body that would not
  // decode.
  if (ConnectedAndNotTerminated()) {
    return ErrorReply(409, "Already connected to a server. Disconnect first before connecting again.");
  }
  Result<ConnectionRequest> connect = DecodeConnectionRequest(request.body);
  if (!connect) return ErrorReply(400, "Invalid request: " + connect.error().What());
  // An absent or null member decodes to an empty string, so this one test covers missing, null and
  // empty values alike.
  if (connect->ID.empty() || connect->Secret.empty() || connect->Endpoint.empty()) {
    return ErrorReply(400, "Missing required fields: id, secret, and endpoint must be provided");
  }
  // With no handler set the request is still answered with 202.
  if (handlers_.onConnect) {
    if (Status started = handlers_.onConnect(*connect); !started) {
      return ErrorReply(500, "Connection failed: " + started.error().What());
    }
  }
  return AcknowledgementReply(202, "connection request accepted");
}

HttpResponse API::HandleStatus(const HttpRequest& request, const task::Context& context) {
  // Only the exact text "true" asks for a probe; "1" or "TRUE" gives the plain status. The probe
  // finishes before the status is read, so the reply can show its outcome.
  if (QueryValue(request.query, "probe") == "true" || QueryValue(request.query, "refresh") == "true") {
    RunActiveProbe(context);
  }
  return StatusReply();
}

HttpResponse API::HandleProbe(const HttpRequest&, const task::Context& context) {
  RunActiveProbe(context);
  return StatusReply();
}

// Runs the probe on the calling thread, bounded by probe_timeout on top of the request's own
// context. A missing handler or a failed probe does not reach the caller: HandleStatus and
// HandleProbe reply with the status either way.
void API::RunActiveProbe(const task::Context& context) {
  ProbeHandler probe = GetProbeHandler();
  if (!probe) return;
  if (Status probed = probe(context.WithTimeout(options_.probe_timeout)); !probed) {
    logger::Warn("Active peer probe failed: {}", probed.error());
  }
}

HttpResponse API::StatusReply() const {
  // The status reply alone carries no line feed after its value.
  return {200, {{"Content-Type", "application/json"}}, Dump(ToJSON(GetStatus()))};
}

HttpResponse API::HandleUserToken(const HttpRequest& request, const task::Context&) {
  Result<UserTokenRequest> body = DecodeUserTokenRequest(request.body);
  if (!body) return ErrorReply(400, "Invalid request: " + body.error().What());
  // The trimmed text serves only for this test. The handler below gets the token as it was sent,
  // so " tok " arrives with its spaces.
  if (TrimSpace(body->UserToken).empty()) return ErrorReply(400, "userToken is required");
  if (!on_user_token_change_) return ErrorReply(503, "handler not registered");
  if (Status changed = on_user_token_change_(body->UserToken); !changed) {
    return ErrorReply(500, changed.error().What());
  }
  return AcknowledgementReply(200, "user token updated");
}

HttpResponse API::HandleMetadata(const HttpRequest& request, const task::Context&) {
  Result<MetadataChangeRequest> change = DecodeMetadataChangeRequest(request.body);
  if (!change) return ErrorReply(400, "Invalid request: " + change.error().What());
  logger::Info("Received metadata change request via API: {{fingerprint: {}, postures: {}}}",
               ObjectText(change->Fingerprint), ObjectText(change->Postures));
  // Checked after decoding, so a malformed body gives 400 whether or not a handler is set.
  if (!handlers_.onMetadataChange) return ErrorReply(501, "Metadata handler not configured");
  (void)handlers_.onMetadataChange(*change);  // its result does not change the reply
  return AcknowledgementReply(200, "metadata updated");
}

HttpResponse API::HandleDisconnect(const HttpRequest&, const task::Context&) {
  logger::Info("Received disconnect request via API");
  if (handlers_.onDisconnect) {
    // A failure returns before ResetForDisconnect, which keeps the connection flags as they were.
    // Without a handler the reset still takes place.
    if (Status stopped = handlers_.onDisconnect(); !stopped) {
      return ErrorReply(500, "Disconnect failed: " + stopped.error().What());
    }
  }
  ResetForDisconnect();
  return AcknowledgementReply(200, "disconnect initiated");
}

HttpResponse API::HandleExit(const HttpRequest&, const task::Context&) {
  logger::Info("Received exit request via API");
  // The reply is 200 even without a handler; then nothing is scheduled. The task captures this, so
  // the object must outlive it.
  if (handlers_.onExit) {
    // Delayed so that the reply reaches the caller before the engine stops.
    workers_->Submit([this] {
      // A false result means the wait did not run its course, and the exit handler is then not
      // called.
      if (!task::SleepFor(lifetime_, options_.exit_delay)) return;
      // The 200 reply does not wait for this result, so a failure can only go to the log.
      if (Status exited = handlers_.onExit(); !exited) logger::Error("Exit handler failed: {}", exited.error());
    });
  }
  return AcknowledgementReply(200, "shutdown initiated");
}

HttpResponse API::HandleHealth(const HttpRequest&, const task::Context&) {
  return AcknowledgementReply(200, "ok");
}

HttpResponse API::HandleRebind(const HttpRequest&, const task::Context&) {
  logger::Info("Received rebind request via API");
  if (!handlers_.onRebind) return ErrorReply(501, "Rebind handler not configured");
  if (Status rebound = handlers_.onRebind(); !rebound) {
    return ErrorReply(500, "Rebind failed: " + rebound.error().What());
  }
  return AcknowledgementReply(200, "socket rebound successfully");
}

HttpResponse API::HandlePowerMode(const HttpRequest& request, const task::Context&) {
  Result<PowerModeRequest> mode = DecodePowerModeRequest(request.body);
  if (!mode) return ErrorReply(400, "Invalid request body: " + mode.error().What());
  // Case matters, so "Normal" is refused, and an absent mode arrives here as an empty string and
  // is refused too.
  if (mode->Mode != "normal" && mode->Mode != "low") {
    return ErrorReply(400, "Invalid power mode: must be 'normal' or 'low'");
  }
  logger::Info("Received power mode change request via API: mode={}", mode->Mode);
  if (!handlers_.onPowerMode) return ErrorReply(501, "Power mode handler not configured");
  if (Status changed = handlers_.onPowerMode(*mode); !changed) {
    return ErrorReply(500, "Power mode change failed: " + changed.error().What());
  }
  return AcknowledgementReply(200, fmt::format("power mode changed to {} successfully", mode->Mode));
}

HttpResponse API::HandleJITConnect(const HttpRequest& request, const task::Context&) {
  Result<JITConnectionRequest> jit = DecodeJITConnectionRequest(request.body);
  if (!jit) return ErrorReply(400, "Invalid request body: " + jit.error().What());
  // This test and the next leave exactly one of the two members set, which the choice of log line
  // below relies on.
  if (jit->Site.empty() && jit->Resource.empty()) {
    return ErrorReply(400, "Missing required field: either site or resource must be provided");
  }
  if (!jit->Site.empty() && !jit->Resource.empty()) {
    return ErrorReply(400, "Ambiguous request: provide either site or resource, not both");
  }
  if (!jit->Resource.empty()) {
    logger::Info("Received JIT connection request via API: resource={}", jit->Resource);
  } else {
    logger::Info("Received JIT connection request via API: site={}", jit->Site);
  }
  if (!handlers_.onJITConnect) return ErrorReply(501, "JIT connect handler not configured");
  if (Status asked = handlers_.onJITConnect(*jit); !asked) {
    return ErrorReply(500, "JIT connection failed: " + asked.error().What());
  }
  return AcknowledgementReply(202, "JIT connection request accepted");
}

HttpResponse API::HandleDiagnose(const HttpRequest&, const task::Context& context) {
  if (!on_diagnose_) return ErrorReply(501, "Diagnose handler not configured");
  // The request's context is passed on as it is; unlike the probe, no timeout is added here.
  Result<DiagnosticReport> report = on_diagnose_(context);
  if (!report) return ErrorReply(500, "Diagnosis failed: " + report.error().What());
  return JSONReply(200, ToJSON(*report));
}

HttpResponse API::HandleRoutingRules(const HttpRequest&, const task::Context&) {
  if (!on_routing_rules_) return ErrorReply(501, "Routing rules handler not configured");
  // This handler returns a bare report instead of a Result, so the route has no 500 reply.
  return JSONReply(200, ToJSON(on_routing_rules_()));
}

HttpResponse API::HandleLogs(const HttpRequest& request, const task::Context&) {
  // Clears on either path and without looking at the query, so POST "/logs/export" empties the log
  // rather than exporting it. The table lets only GET past this point.
  if (request.method == "POST" || request.method == "DELETE") {
    logger::ClearLogs();
    return AcknowledgementReply(200, "logs cleared");
  }
  const bool ends_in_export = request.path.size() >= 7 && request.path.ends_with("/export");
  // An export can be asked for by query or by path. It does not read the limit and level values.
  if (QueryValue(request.query, "export") == "true" || ends_in_export) {
    return {200,
            {{"Content-Type", "text/plain; charset=utf-8"},
             {"Content-Disposition", "attachment; filename=korvel-client.log"}},
            ExportText(logger::GetRecentLogs(kExportLimit, ""))};
  }
  std::optional<int> limit = ParseInt(QueryValue(request.query, "limit"));
  // Turns limit=abc, limit=0 and limit=-4 into the default of 200, while limit=3 stays 3.
  int wanted = limit && *limit > 0 ? *limit : kDefaultLogLimit;
  return JSONReply(200, ToJSON(logger::GetRecentLogs(wanted, QueryValue(request.query, "level"))));
}

}  // namespace korvel::engine::api
