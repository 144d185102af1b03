// "host:port" texts: splitting, joining and turning a numeric one into a
// socket address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::engine::internal::util {

struct HostPort {
  std::string host;
  std::string port;  // empty: no port
};

// "host:port" or "[host]:port" (the port may be empty); nullopt for any other
// form: no colon, an IPv6 address without brackets, stray brackets.
std::optional<HostPort> SplitHostPort(std::string_view text);

// The reverse: a host with a colon gets brackets; no port, the host alone.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Decimal digits only, 0 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// An IPv4 or IPv6 literal (no name, no brackets) with the port.
std::optional<SocketAddress> ToSocketAddress(const std::string& address, uint16_t port);

}  // namespace korvel::engine::internal::util
