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
// are dropped) through the given DNS servers over UDP; with no servers
// through the system resolver. A literal address comes back in canonical
// form without a lookup. The port is kept: "1.2.3.4:443",
// "[2001:db8::1]:443"; an IPv4 answer is preferred. Never an empty text on
// success. A server without a port is asked on port 53. The servers are
// taken in order, side by side: the next one is asked once the one before
// it failed or let an attempt go unanswered, the first answer ends the
// lookup, and with none the last server's error is reported. A name that no
// server answered at all, after every attempt, fails again at once for a
// short while (kFailureMemory), with the same error, without asking.
Result<std::string> ResolveDomainUpstream(const std::string& address, const std::vector<std::string>& servers,
                                          const LookupOptions& options = {});

// What ResolveDomainUpstream through `servers` gives without asking any:
// a literal's text, or the failure remembered for the name; nullopt when it
// would ask.
std::optional<Result<std::string>> AnswerWithoutAsking(const std::string& address,
                                                       const std::vector<std::string>& servers);

// As ResolveDomainUpstream with the system resolver.
Result<std::string> ResolveDomain(const std::string& address);

// How long a name that went unanswered by every server stays failed.
inline constexpr std::chrono::seconds kFailureMemory{30};

// ResolveDomainUpstream through at least one server, a step at a time as
// ServerExchange; its exchanges wait on options.sockets (their own when
// unset), so fd() and Read() are those of the sockets.
class UpstreamLookup {
 public:
  UpstreamLookup(const std::string& address, std::vector<std::string> servers, LookupOptions options);
  ~UpstreamLookup();
  UpstreamLookup(const UpstreamLookup&) = delete;
  UpstreamLookup& operator=(const UpstreamLookup&) = delete;

  bool Finished() const { return outcome_.has_value(); }
  // What the replies are waited on through; -1 once finished.
  int fd() const;
  // When an attempt runs out or the next server is due.
  std::chrono::steady_clock::time_point Due() const;
  // Reads the sockets (ServerSockets::Read), then as Update.
  void Read();
  // As Update.
  void Expire();
  // Takes in what its exchanges got since (the owner of shared sockets
  // reads them), ends the attempts that ran out and asks the next server
  // when it is due. Without waiting.
  void Update();
  // Whether a server let an attempt of it go unanswered: a name that may
  // not be answered soon.
  bool Lingering() const;
  // As ResolveDomainUpstream returns it; only once Finished.
  const Result<std::string>& Outcome() const { return *outcome_; }

 private:
  void AskNext();
  // Finishes with the first answer, or when every server failed.
  void Settle();

  std::string host_;
  std::string port_;
  const std::vector<std::string> servers_;
  LookupOptions options_;
  // One per server asked so far, in the servers' order.
  std::vector<std::unique_ptr<ServerExchange>> exchanges_;
  // When the next server is asked though the last one asked has not failed.
  std::chrono::steady_clock::time_point next_{};
  std::optional<Result<std::string>> outcome_;
};

}  // namespace korvel::engine::internal::util
