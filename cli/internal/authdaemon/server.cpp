/*
 * Runs the auth daemon from a checked configuration to its shutdown. NewServer validates the
 * settings and makes the certificate, and Run hands CheckKey and Route to the HTTPS server as
 * callbacks. Route decodes a "/connection" body and passes it to ProcessConnection, which first
 * checks the whole request and then runs the CA, account and principal steps, gathering failures
 * in a Problems object. The resulting kind selects the HTTP status, and the gathered causes become
 * the reply.
 */
#include "cli/internal/authdaemon/server.h"

#include <openssl/crypto.h>

#include "cli/internal/authdaemon/ca_cert.h"
#include "cli/internal/authdaemon/principals.h"
#include "cli/internal/authdaemon/problems.h"
#include "cli/internal/authdaemon/request_check.h"
#include "cli/internal/logger/logger.h"
#include "lib/text/quote.h"

namespace korvel::cli::authdaemon {

namespace {

HttpResponse HealthReply() {
  HttpResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = "{\"status\":\"ok\"}\n";
  return response;
}

}  // namespace

// The cheap checks come first, so a certificate is made only for a usable configuration. Port 0,
// the default of Config, is refused.
Result<std::unique_ptr<Server>> NewServer(Config cfg, ServerOptions options) {
  if (cfg.disable_https) return Failf("DisableHTTPS is not supported: the auth daemon serves HTTPS only");
  if (cfg.port <= 0) return Failf("port is required and must be positive");
  // A larger number would wrap around to another port when bound.
  if (cfg.port > 65535) return Failf("port must be at most 65535, got {}", cfg.port);
  if (cfg.preshared_key.empty()) return Failf("preshared key is required");
  if (cfg.ca_cert_path.empty()) return Failf("CACertPath is required");
  if (cfg.principals_file_path.empty()) return Failf("PrincipalsFilePath is required");
  auto cert = GenerateTLSCert();
  if (!cert) return Fail(cert.error());
  return std::make_unique<Server>(std::move(cfg), std::move(options), std::move(*cert));
}

// Members are initialized in the order they are declared, so cfg_ must stay the first: addr_
// (":22123" for port 22123) and preshared_key_ are built from it, before the body wipes the key
// text.
Server::Server(Config cfg, ServerOptions options, TlsCertificate tls_cert)
    : cfg_(std::move(cfg)),
      options_(std::move(options)),
      addr_(fmt::format(":{}", cfg_.port)),
      preshared_key_(cfg_.preshared_key),
      tls_cert_(std::move(tls_cert)) {
  // Only the key's digest stays in memory.
  OPENSSL_cleanse(cfg_.preshared_key.data(), cfg_.preshared_key.size());
  // The cleanse overwrites the bytes but leaves the length, so the string is emptied afterwards.
  // Reversed, the size would be 0 and nothing would be wiped.
  cfg_.preshared_key.clear();
}

Status Server::Run(const task::Context& ctx) {
  logger::Info("auth-daemon TLS certificate SHA-256 fingerprint: {}", tls_cert_.sha256_fingerprint);
  logger::Info("auth-daemon listening on https://127.0.0.1{}", addr_);
  ServeResult served = ServeHttps(
      ctx, cfg_.port, tls_cert_.identity, [this](const HttpRequest& head) { return CheckKey(head); },
      [this](const task::Context& request_ctx, const HttpRequest& request) { return Route(request_ctx, request); },
      options_.http);
  if (served.shutdown) logger::Warning("auth-daemon shutdown: {}", *served.shutdown);
  // Returning here skips the cleanup; a shutdown problem alone is only logged and does not.
  if (!served.serve) return served.serve;
  CleanupPrincipalsFile();
  return {};
}

void Server::CleanupPrincipalsFile() {
  // A failed removal is logged and does not change what Run returns.
  if (auto removed = RemovePrincipalsFile(cfg_.principals_file_path); !removed) {
    logger::Warning("auth-daemon: remove principals file: {}", removed.error());
  }
}

std::optional<HttpResponse> Server::CheckKey(const HttpRequest& head) const {
  if (preshared_key_.Matches(PresentedKey(head))) return std::nullopt;
  return TextError(401, "Unauthorized");
}

HttpResponse Server::Route(const task::Context& ctx, const HttpRequest& request) {
  if (request.path == "/health") {
    if (request.method != "GET") return TextError(405, "Method Not Allowed");
    return HealthReply();
  }
  if (request.path == "/connection") {
    if (request.method != "POST") return TextError(405, "Method Not Allowed");
    auto decoded = DecodeConnectionRequest(request.body);
    // The reason for the decoding failure is not passed on to the caller.
    if (!decoded) return TextError(400, "Bad Request");
    ConnectionOutcome outcome = ProcessConnection(ctx, *decoded);
    switch (outcome.kind) {
      case ConnectionOutcome::Kind::kRefused:
        return TextError(400, outcome.cause);
      case ConnectionOutcome::Kind::kFailed:
        return TextError(500, outcome.cause);
      case ConnectionOutcome::Kind::kDone:
        return HttpResponse{};
    }
  }
  return TextError(404, "404 page not found");
}

ConnectionOutcome Server::ProcessConnection(const task::Context& ctx, const ConnectionRequest& request) {
  // These values are logged before they are checked, so they are quoted: a newline inside one
  // appears as \n and cannot start a log line of its own.
  logger::Info("connection: niceId={} username={} metadata.sudoMode={}", text::Quote(request.nice_id),
               text::Quote(request.username), text::Quote(request.metadata.sudo_mode));
  if (auto checked = CheckConnectionRequest(request, options_.host); !checked) {
    logger::Warning("auth-daemon: refused connection: {}", checked.error());
    return {ConnectionOutcome::Kind::kRefused, checked.error().What()};
  }

  Problems problems;
  if (auto written = WriteCACertIfNotExists(cfg_.ca_cert_path, request.ca_cert, cfg_.force); !written) {
    problems.Warn("auth-daemon: write CA cert: {}", written.error());
  }
  // The fields are filled by position, so this order must follow the declaration of
  // AccountRequest.
  AccountRequest account{request.username,           cfg_.generate_random_password,
                         request.metadata.sudo_mode, request.metadata.sudo_commands,
                         request.metadata.homedir,   request.metadata.groups};
  // EnsureUser reports in two ways: it can add causes to problems itself and can also return an
  // error, which is added here.
  if (auto ensured = EnsureUser(ctx, options_.host, account, problems); !ensured) {
    problems.Warn("auth-daemon: ensure user: {}", ensured.error());
  }
  // A principal without an account would be recorded for no one.
  if (!request.nice_id.empty() && !request.username.empty()) {
    // Runs even when the account step failed.
    if (auto written = WritePrincipals(cfg_.principals_file_path, request.username, request.nice_id); !written) {
      problems.Warn("auth-daemon: write principals: {}", written.error());
    }
  }
  // An empty list gives the default outcome, kDone without a cause.
  if (problems.empty()) return {};
  return {ConnectionOutcome::Kind::kFailed, problems.Summary()};
}

}  // namespace korvel::cli::authdaemon
