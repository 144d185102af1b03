/*
 * Parses the text form of a DNS server address and exchanges one query with such a server over a
 * UDP socket of the host. The query is sent once and not repeated. After that the code waits until
 * a datagram answers the query, the deadline passes, the wake descriptor fires or the socket
 * fails. Datagrams that do not answer the query are dropped and the wait goes on.
 */
#include "engine/dns/exchange.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::dns {
namespace {

// Returns the size of the structure for the family in use, which connect needs along with the
// storage. The port goes in network byte order.
socklen_t ToSockaddr(const netstack::FullAddress& server, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (server.address.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(server.port);
    std::memcpy(&sa->sin_addr, server.address.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(server.port);
  std::memcpy(&sa->sin6_addr, server.address.Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace

Result<netstack::FullAddress> ParseServerAddress(std::string_view text) {
  std::string_view host = text;
  uint16_t port = 53;
  auto parse_port = [&](std::string_view digits) -> bool {
    // At most five digits keep the value below 100000, so the sum cannot overflow; 70000 gets
    // through the loop and fails the range check.
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
  };
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Failf("invalid DNS server address {}", text);
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    // After the bracket comes either nothing or a colon with a valid port.
    if (!rest.empty() && (!rest.starts_with(':') || !parse_port(rest.substr(1)))) {
      return Failf("invalid DNS server address {}", text);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    if (!parse_port(text.substr(colon + 1))) return Failf("invalid DNS server address {}", text);
  }
  auto address = netstack::Address::Parse(host);
  if (!address) return Failf("DNS server address {} is not an IP address and port", text);
  return netstack::FullAddress{0, address->Unmap(), port};
}

bool AnswersQuery(std::span<const uint8_t> datagram, const DNSMessage& query) {
  auto reply = DNSMessage::Parse(datagram);
  return reply && reply->IsReplyTo(query);
}

// query_wire and query must be the same message: the bytes are sent, the parsed form is what
// replies are matched against. A negative wake_fd means the wait can't be cancelled.
Result<std::vector<uint8_t>> ExchangeOverHostUDP(const netstack::FullAddress& server,
                                                 std::span<const uint8_t> query_wire, const DNSMessage& query,
                                                 task::Clock::time_point deadline, int wake_fd) {
  const std::string where = server.ToString();
  sockaddr_storage storage;
  socklen_t length = ToSockaddr(server, storage);
  fsutil::UniqueFd fd(::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Wrapf(ErrnoError(errno), "dial udp {}", where));
  // Connected: the kernel passes on only datagrams from the server's address and port.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "dial udp {}", where));
  }
  if (::send(fd.get(), query_wire.data(), query_wire.size(), MSG_NOSIGNAL) < 0) {
    return Fail(Wrapf(ErrnoError(errno), "write udp {}", where));
  }
  std::vector<uint8_t> buffer(kMaxReplySize);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - task::Clock::now());
    // Checked on each pass, so a stream of stray datagrams cannot hold the call past its deadline.
    if (left.count() <= 0) return Fail(Error(fmt::format("read udp {}: i/o timeout", where), ErrorCode::kDeadlineExceeded));
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The cast rounds down: with 5.7 ms left it gives 5, and poll would return early. The added
    // one makes it 6, just past the deadline.
    int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapf(ErrnoError(errno), "read udp {}", where));
    }
    // Looked at before the socket, so a stop wins over a reply that has already arrived. The
    // descriptor is not read and stays signalled for other waiters.
    if (wake_fd >= 0 && fds[1].revents != 0) return Fail(Error("DNS proxy stopped", ErrorCode::kCancelled));
    if (fds[0].revents == 0) continue;
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      // The socket does not block, so recv may find nothing even after poll reported data; the
      // loop then waits again under the same deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      // ECONNREFUSED: the server's host said nothing listens there.
      return Fail(Wrapf(ErrnoError(errno), "read udp {}", where));
    }
    std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(n));
    if (AnswersQuery(datagram, query)) return std::vector<uint8_t>(datagram.begin(), datagram.end());
  }
}

}  // namespace korvel::engine::dns
