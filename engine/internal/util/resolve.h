// Resolving the endpoints the engine sends to: "host:port" in, "address:port" out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/internal/util/dns_query.h"
#include "lib/errors/errors.h"

namespace korvel::engine::internal::util {

// Resolves the host of `address` ("https://" or "http://" and one final "/"
// are dropped) through the given DNS servers, in order, over UDP; with no
// servers through the system resolver. A literal address comes back in
// canonical form without a lookup. The port is kept: "1.2.3.4:443",
// "[2001:db8::1]:443"; an IPv4 answer is preferred. Never an empty text on
// success. A server without a port is asked on port 53. A name that no
// server answered at all, after every attempt, fails again at once for a
// short while (kFailureMemory), with the same error, without asking.
Result<std::string> ResolveDomainUpstream(const std::string& address, const std::vector<std::string>& servers,
                                          const LookupOptions& options = {});

// As ResolveDomainUpstream with the system resolver.
Result<std::string> ResolveDomain(const std::string& address);

// How long a name that went unanswered by every server stays failed.
inline constexpr std::chrono::seconds kFailureMemory{30};

// ResolveDomainUpstream through at least one server, a step at a time as
// ServerExchange: the servers in turn, one exchange under way at a time.
class UpstreamLookup {
 public:
  UpstreamLookup(const std::string& address, std::vector<std::string> servers, LookupOptions options);
  ~UpstreamLookup();
  UpstreamLookup(const UpstreamLookup&) = delete;
  UpstreamLookup& operator=(const UpstreamLookup&) = delete;

  bool Finished() const { return outcome_.has_value(); }
  // The socket of the exchange under way; -1 once finished.
  int fd() const;
  std::chrono::steady_clock::time_point Due() const;
  void Read();
  void Expire();
  // As ResolveDomainUpstream returns it; only once Finished.
  const Result<std::string>& Outcome() const { return *outcome_; }

 private:
  // Finishes with the exchange's answer, or moves on to the next server.
  void Next();

  std::string host_;
  std::string port_;
  const std::vector<std::string> servers_;
  const LookupOptions options_;
  size_t server_ = 0;  // the one asked now
  bool unanswered_ = true;  // so far no server answered at all
  std::unique_ptr<ServerExchange> exchange_;
  std::optional<Result<std::string>> outcome_;
};

}  // namespace korvel::engine::internal::util
