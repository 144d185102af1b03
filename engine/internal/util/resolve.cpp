/*
 * Turns a host, with or without scheme and port, into an IP address text with the same port.
 * Literals are answered directly, an empty server list goes to the system resolver, and otherwise
 * an UpstreamLookup asks the given servers. It starts with the first server and adds the next when
 * the latest one fails or options_.timeout passes; Update drives the timers and Settle turns
 * finished exchanges into outcome_. Names left unanswered by all servers are kept for a while in a
 * process-wide memory, which later lookups consult before asking.
 */
#include "engine/internal/util/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/internal/util/host_port.h"

namespace korvel::engine::internal::util {
namespace {

std::string Trim(const std::string& text) {
  static constexpr const char* kBlanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

HostPort Normalize(const std::string& address) {
  std::string text = Trim(address);
  if (StartsWith(text, "http://")) text.erase(0, 7);
  if (StartsWith(text, "https://")) text.erase(0, 8);
  if (!text.empty() && text.back() == '/') text.pop_back();
  HostPort parts = SplitHostPort(text).value_or(HostPort{text, ""});
  // Reached by "[::1]" with no port, where the split failed and the brackets are still on.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

std::optional<IPAddress> ParseLiteral(const std::string& host) {
  IPAddress address;
  address.bytes.resize(4);
  if (inet_pton(AF_INET, host.c_str(), address.bytes.data()) == 1) return address;
  address.bytes.resize(16);
  if (inet_pton(AF_INET6, host.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string ServerWithPort(const std::string& server) {
  std::string text = Trim(server);
  if (std::optional<HostPort> parts = SplitHostPort(text); parts && !parts->port.empty()) return text;
  // JoinHostPort adds brackets to a host with a colon, so these come off first: "[2001:db8::1]"
  // and "2001:db8::1" both end as "[2001:db8::1]:53".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return JoinHostPort(text, "53");
}

// The first IPv4 answer (mapped ones count), else the first answer.
Result<std::string> Choose(const std::string& host, const std::string& port,
                           const std::vector<IPAddress>& addresses) {
  if (addresses.empty()) return Failf("no IP addresses found for domain {}", host);
  for (const IPAddress& address : addresses) {
    IPAddress v4;
    if (address.As4(&v4)) return JoinHostPort(v4.ToString(), port);
  }
  return JoinHostPort(addresses.front().ToString(), port);
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

Result<std::vector<IPAddress>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> info(raw);
  if (rc != 0) {
    std::string reason = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    if (rc == EAI_SYSTEM) reason = ErrnoText(errno);
    return Failf("lookup {}: {}", host, reason);
  }
  std::vector<IPAddress> addresses;
  for (addrinfo* ai = info.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      addresses.push_back(IPAddress{std::vector<uint8_t>(bytes, bytes + 4)});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      addresses.push_back(IPAddress{std::vector<uint8_t>(bytes, bytes + 16)});
    }
  }
  return addresses;
}

// The names every server left unanswered lately, by name and servers. Held
// to a fixed size: the server chooses how many names it sends.
class FailureMemory {
 public:
  std::optional<Error> Recall(const std::string& host, const std::vector<std::string>& servers) {
    std::lock_guard lock(mu_);
    auto found = failed_.find({host, servers});
    if (found == failed_.end()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= found->second.until) {
      failed_.erase(found);
      return std::nullopt;
    }
    return found->second.error;
  }
  void Remember(const std::string& host, const std::vector<std::string>& servers, const Error& error) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // At 4096 entries the expired ones go first; if none had expired, the first in key order goes,
    // not the oldest, so the map never grows past the limit.
    if (failed_.size() >= kMaxRemembered) {
      std::erase_if(failed_, [&](const auto& entry) { return now >= entry.second.until; });
      if (failed_.size() >= kMaxRemembered) failed_.erase(failed_.begin());
    }
    failed_.insert_or_assign(std::pair{host, servers}, Failure{error, now + kFailureMemory});
  }

 private:
  static constexpr size_t kMaxRemembered = 4096;
  struct Failure {
    Error error;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mu_;  // guards failed_
  std::map<std::pair<std::string, std::vector<std::string>>, Failure> failed_;
};

FailureMemory& Failures() {
  static FailureMemory memory;
  return memory;
}

}  // namespace

UpstreamLookup::UpstreamLookup(const std::string& address, std::vector<std::string> servers, LookupOptions options)
    : servers_(std::move(servers)), options_(std::move(options)) {
  HostPort parts = Normalize(address);
  host_ = std::move(parts.host);
  port_ = std::move(parts.port);
  // Given the raw address, as it normalizes for itself. A literal or a remembered failure settles
  // the lookup before any server is asked.
  if (std::optional<Result<std::string>> known = AnswerWithoutAsking(address, servers_)) {
    outcome_ = std::move(*known);
  } else if (servers_.empty()) {
    outcome_ = Failf("lookup {}: no DNS server to ask", host_);
  } else {
    if (!options_.sockets) options_.sockets = std::make_shared<ServerSockets>();
    AskNext();
    Settle();
  }
}

UpstreamLookup::~UpstreamLookup() = default;

// A lookup settled in the constructor may have no sockets, so Finished() has to be tested first.
int UpstreamLookup::fd() const { return Finished() ? -1 : options_.sockets->fd(); }

// The earliest of the time to ask another server, while one remains, and the unfinished exchanges'
// own times; the clock's epoch once finished.
std::chrono::steady_clock::time_point UpstreamLookup::Due() const {
  if (Finished()) return {};
  std::optional<std::chrono::steady_clock::time_point> due;
  if (exchanges_.size() < servers_.size()) due = next_;
  for (const std::unique_ptr<ServerExchange>& exchange : exchanges_) {
    if (!exchange->Finished()) due = std::min(due.value_or(exchange->Due()), exchange->Due());
  }
  return due.value_or(std::chrono::steady_clock::time_point{});
}

// A second exchange exists only after an earlier server failed or outlasted options_.timeout.
bool UpstreamLookup::Lingering() const {
  return exchanges_.size() > 1 ||
         std::any_of(exchanges_.begin(), exchanges_.end(), [](const auto& exchange) { return exchange->Lingering(); });
}

void UpstreamLookup::Read() {
  if (Finished()) return;
  options_.sockets->Read();
  Update();
}

void UpstreamLookup::Expire() { Update(); }

// Overdue exchanges expire first, so that Settle judges their new state in the same pass.
void UpstreamLookup::Update() {
  if (Finished()) return;
  const auto now = std::chrono::steady_clock::now();
  for (const std::unique_ptr<ServerExchange>& exchange : exchanges_) {
    if (!exchange->Finished() && now >= exchange->Due()) exchange->Expire();
  }
  // A server that lets an attempt go unanswered gets the next one beside it.
  if (exchanges_.size() < servers_.size() && now >= next_) AskNext();
  Settle();
}

// Needs a server left to ask: the number of exchanges so far is the index of the next one. Asking
// also restarts the timer for the server after it, rounded up to a whole millisecond so it is
// never early.
void UpstreamLookup::AskNext() {
  exchanges_.push_back(
      std::make_unique<ServerExchange>(host_, ServerWithPort(servers_[exchanges_.size()]), options_));
  next_ = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() + options_.timeout);
}

// Needs at least one exchange, which holds until outcome_ is set because exchanges_ is cleared
// only then. Among finished successes the first in list order wins, whichever arrived first.
void UpstreamLookup::Settle() {
  for (;;) {
    for (const std::unique_ptr<ServerExchange>& exchange : exchanges_) {
      if (exchange->Finished() && exchange->Outcome()) {
        outcome_ = Choose(host_, port_, *exchange->Outcome());
        exchanges_.clear();  // the others' sockets go now, not with the lookup
        return;
      }
    }
    // Only the latest exchange decides whether to go on. With servers A, B and C, A failing while
    // B is pending changes nothing; B failing brings in C at once even if A is still pending.
    if (!exchanges_.back()->Finished()) return;
    if (exchanges_.size() < servers_.size()) {
      AskNext();  // the last one asked failed: the next is asked at once
      continue;
    }
    // Out of servers, but an earlier, slower one may still succeed.
    if (!std::all_of(exchanges_.begin(), exchanges_.end(), [](const auto& exchange) { return exchange->Finished(); })) {
      return;
    }
    // A reference into the exchange, so the error is wrapped into outcome_ before the exchanges
    // are cleared.
    const Error& last = exchanges_.back()->Outcome().error();
    outcome_ = Fail(Wrap(last, "DNS lookup failed using all upstream servers"));
    // One exchange that is not Unanswered() keeps the failure out of the memory, so the next
    // lookup asks again.
    if (std::all_of(exchanges_.begin(), exchanges_.end(), [](const auto& exchange) { return exchange->Unanswered(); })) {
      Failures().Remember(host_, servers_, outcome_->error());
    }
    exchanges_.clear();
    return;
  }
}

std::optional<Result<std::string>> AnswerWithoutAsking(const std::string& address,
                                                       const std::vector<std::string>& servers) {
  HostPort parts = Normalize(address);
  if (std::optional<IPAddress> literal = ParseLiteral(parts.host)) {
    return JoinHostPort(literal->ToString(), parts.port);
  }
  // Without servers the system resolver is used, whose failures are not remembered.
  if (servers.empty()) return std::nullopt;
  if (std::optional<Error> failed = Failures().Recall(parts.host, servers)) return Fail(*failed);
  return std::nullopt;
}

Result<std::string> ResolveDomainUpstream(const std::string& address, const std::vector<std::string>& servers,
                                          const LookupOptions& options) {
  HostPort parts = Normalize(address);
  // Tested before the server list, so a literal does not reach the system resolver.
  if (std::optional<IPAddress> literal = ParseLiteral(parts.host)) {
    return JoinHostPort(literal->ToString(), parts.port);
  }
  if (servers.empty()) {
    Result<std::vector<IPAddress>> found = SystemLookup(parts.host);
    if (!found) return Fail(Wrap(found.error(), "DNS lookup failed"));
    return Choose(parts.host, parts.port, *found);
  }
  UpstreamLookup lookup(address, servers, options);
  RunToEnd(lookup);
  return lookup.Outcome();
}

// The empty server list selects the system resolver.
Result<std::string> ResolveDomain(const std::string& address) { return ResolveDomainUpstream(address, {}); }

}  // namespace korvel::engine::internal::util
