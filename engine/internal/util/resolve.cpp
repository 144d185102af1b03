#include "engine/internal/util/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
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

}  // namespace

Result<std::string> ResolveDomainUpstream(const std::string& address, const std::vector<std::string>& servers,
                                          const LookupOptions& options) {
  HostPort parts = Normalize(address);
  if (std::optional<IPAddress> literal = ParseLiteral(parts.host)) {
    return JoinHostPort(literal->ToString(), parts.port);
  }
  if (servers.empty()) {
    Result<std::vector<IPAddress>> found = SystemLookup(parts.host);
    if (!found) return Fail(Wrap(found.error(), "DNS lookup failed"));
    return Choose(parts.host, parts.port, *found);
  }
  std::optional<Error> last;
  for (const std::string& server : servers) {
    Result<std::vector<IPAddress>> found = LookupHostOnServer(parts.host, ServerWithPort(server), options);
    if (found) return Choose(parts.host, parts.port, *found);
    last = found.error();
  }
  return Fail(Wrap(*last, "DNS lookup failed using all upstream servers"));
}

Result<std::string> ResolveDomain(const std::string& address) { return ResolveDomainUpstream(address, {}); }

}  // namespace korvel::engine::internal::util
