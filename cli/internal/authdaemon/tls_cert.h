// The daemon's own TLS certificate: self-signed, made fresh at every start.
#pragma once

#include <chrono>
#include <string>

#include "cli/internal/authdaemon/https_server.h"
#include "lib/errors/errors.h"

namespace korvel::cli::authdaemon {

struct TlsCertificate {
  TlsIdentity identity;  // the certificate and its SEC 1 "EC PRIVATE KEY", PEM
  // SHA-256 of the certificate's DER form, upper-case hex pairs joined by ":"
  // (as `openssl x509 -fingerprint -sha256` prints it), for callers that pin it.
  std::string sha256_fingerprint;
};

// A P-256 key and a certificate for "localhost" (DNS names "localhost" and
// "127.0.0.1"), valid from now for 365 days, for server authentication only,
// with a random 128-bit serial number.
Result<TlsCertificate> GenerateTLSCert(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace korvel::cli::authdaemon
