/*
 * Takes host and port texts apart, puts them together and turns numeric ones into socket
 * addresses. The functions keep no state; brackets are dropped on splitting and put back on
 * joining, so an IPv6 host travels bare in between. Parsing reports bad input as nullopt rather
 * than guessing.
 */
#include "engine/internal/util/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace korvel::engine::internal::util {

std::optional<HostPort> SplitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // "[::1]:53" closes at 4: the host is the 3 characters from 1, the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
    return HostPort{std::string(host), std::string(port)};
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // A second colon means an unbracketed IPv6 address: "::1" would split into ":" and "1".
  if (host.find(':') != std::string_view::npos || text.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (port.empty()) return host;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  // Stops at the first non-digit, so "80x" is caught by the end test; 70000 parses but fails the
  // range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::optional<SocketAddress> ToSocketAddress(const std::string& address, uint16_t port) {
  SocketAddress out;
  // Both view the same zeroed storage, so an IPv6 scope id stays 0.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace korvel::engine::internal::util
