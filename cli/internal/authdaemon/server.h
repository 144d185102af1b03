// The auth daemon: an HTTPS server on an SSH target host that provisions
// users for certificate logins on request ("/connection") and answers
// "/health", every request behind the pre-shared key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/internal/authdaemon/accounts.h"
#include "cli/internal/authdaemon/connection_request.h"
#include "cli/internal/authdaemon/https_server.h"
#include "cli/internal/authdaemon/key_check.h"
#include "cli/internal/authdaemon/tls_cert.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::authdaemon {

struct Config {
  // Must stay off: the daemon serves HTTPS only.
  bool disable_https = false;
  int port = 0;
  std::string preshared_key;  // never logged
  std::string ca_cert_path;
  // Write the CA file also when one with other content exists.
  bool force = false;
  std::string principals_file_path;
  bool generate_random_password = false;
};

// What the tests change; the defaults are the daemon's.
struct ServerOptions {
  HttpsServerOptions http;
  HostPaths host;
};

// The outcome of one "/connection" request.
struct ConnectionOutcome {
  enum class Kind {
    kDone,
    kRefused,  // an input was refused and nothing changed
    kFailed,   // at least one step failed; the others ran
  };
  Kind kind = Kind::kDone;
  std::string cause;  // short, for the reply
};

class Server {
 public:
  Server(Config cfg, ServerOptions options, TlsCertificate tls_cert);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until ctx is cancelled, then stops gracefully and removes the
  // principals file. A serving error (such as a port in use) is returned and
  // the file stays.
  Status Run(const task::Context& ctx);

  // Writes the CA file, makes or updates the account and records the
  // principal; each failure is logged as a warning and the other steps still
  // run. A refused input changes nothing.
  ConnectionOutcome ProcessConnection(const task::Context& ctx, const ConnectionRequest& request);

  // The key check around the router, and the router.
  std::optional<HttpResponse> CheckKey(const HttpRequest& head) const;
  HttpResponse Route(const task::Context& ctx, const HttpRequest& request);

  const TlsCertificate& tls_cert() const { return tls_cert_; }
  const std::string& addr() const { return addr_; }

 private:
  void CleanupPrincipalsFile();

  Config cfg_;
  ServerOptions options_;
  std::string addr_;  // ":" and the port: every interface
  PresharedKey preshared_key_;
  TlsCertificate tls_cert_;
};

// Checks the configuration and makes a fresh certificate. Errors: "port is
// required and must be positive", "port must be at most 65535, got N",
// "preshared key is required",
// "CACertPath is required", "PrincipalsFilePath is required", and those of
// the certificate.
Result<std::unique_ptr<Server>> NewServer(Config cfg, ServerOptions options = {});

}  // namespace korvel::cli::authdaemon
