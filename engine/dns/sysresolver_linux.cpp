// Where a Linux host keeps its resolvers, and the test query.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "engine/dns/platform/configurator.h"
#include "engine/dns/platform/detect.h"
#include "engine/dns/sysresolver.h"
#include "engine/internal/network/route_guard.h"
#include "lib/fsutil/unique_fd.h"

// Last: ldns's headers define macros (true, false) that break later C++ headers.
// First: without it ldns defines true and false as 1 and 0, which every
// later line (of a unity batch too) would take as integers.
#include <stdbool.h>
#include <ldns/ldns.h>

namespace korvel::engine::dns {

namespace {

constexpr const char* kResolvedUpstreamPath = "/run/systemd/resolve/resolv.conf";
constexpr size_t kMaxLine = 64 * 1024;

// Lets a unique_ptr free an ldns packet through the library's own call, so the early returns and
// retries of ProbeDNSServer release theirs.
struct PacketDeleter {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketDeleter>;

// Turns a server text into the address that connect takes. Nothing is resolved: the host has to
// parse as an IP address. length is written only on success and is the size for that address
// family, not that of the storage.
Result<sockaddr_storage> ParseServer(const std::string& server, socklen_t& length) {
  std::string host, port;
  if (server.starts_with("[")) {
    auto close = server.find("]:");
    if (close == std::string::npos) return Failf("invalid server address {:?}", server);
    // close is the index of the bracket, so close - 1 characters from index 1 are the host, and
    // the port begins two past it.
    host = server.substr(1, close - 1);
    port = server.substr(close + 2);
  } else {
    auto colon = server.rfind(':');
    if (colon == std::string::npos) return Failf("invalid server address {:?}", server);
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  auto ip = IPAddress::Parse(host);
  if (!ip) return Failf("invalid server address {:?}", server);
  // atoi gives 0 for text that does not start with a number, so the range test refuses it together
  // with port 0.
  int port_number = std::atoi(port.c_str());
  if (port_number <= 0 || port_number > 65535) return Failf("invalid port in {:?}", server);
  // Zeroed, because the fields not set below, such as the IPv6 flow label and scope, are passed to
  // the kernel as well.
  sockaddr_storage sa{};
  if (ip->Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port_number));
    std::memcpy(&in->sin_addr, ip->Bytes().data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port_number));
    std::memcpy(&in6->sin6_addr, ip->Bytes().data(), 16);
    length = sizeof(sockaddr_in6);
  }
  return sa;
}

}  // namespace

std::string AddrToHostPort(const IPAddress& ip) {
  std::string text = ip.String();
  // A colon in the address means IPv6, which needs brackets so that ParseServer and HostOf can
  // find the port.
  if (text.find(':') == std::string::npos) return text + ":53";
  return "[" + text + "]:53";
}

std::vector<std::string> ParseResolvConf(const std::string& path) {
  std::vector<std::string> servers;
  std::ifstream in(path);
  if (!in) return servers;
  std::string line;
  while (std::getline(in, line)) {
    // A longer line ends the reading; what was read so far counts.
    if (line.size() > kMaxLine) break;
    // Parsed line by line so that the length limit applies to each; the first address found on a
    // line is the one used.
    auto found = platform::ParseNameservers(line);
    if (found.empty()) continue;
    const IPAddress& ip = found.front();
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    std::string text = AddrToHostPort(ip);
    // The first occurrence is kept, so the file's order of preference survives.
    if (std::find(servers.begin(), servers.end(), text) == servers.end()) servers.push_back(text);
  }
  return servers;
}

std::vector<std::string> ReadNetworkManagerDNS() {
  std::vector<std::string> out;
  auto servers = platform::GetNetworkManagerNameservers();
  // A failed query and an empty list look the same to ReadSystemDNS, which goes on to its next
  // source either way.
  if (!servers) return out;
  for (const auto& ip : *servers) out.push_back(AddrToHostPort(ip));
  return out;
}

std::vector<std::string> ReadSystemDNS() {
  if (platform::IsSystemdResolvedAvailable()) {
    if (auto s = ParseResolvConf(kResolvedUpstreamPath); !s.empty()) return s;
  }
  if (auto s = ReadNetworkManagerDNS(); !s.empty()) return s;
  // While the file back-end's override is in force, the host's own servers
  // are in the backup, and resolv.conf names the proxy.
  if (std::ifstream(platform::kResolvConfBackupPath)) {
    if (auto s = ParseResolvConf(platform::kResolvConfBackupPath); !s.empty()) return s;
  }
  // The last source is returned even when empty; ApplyCandidates ignores such a list.
  return ParseResolvConf(platform::kResolvConfPath);
}

// Sends one query over a connected UDP socket and reads until a matching reply or the deadline.
// The response code is not looked at, so a server that answers SERVFAIL or REFUSED passes too.
Status ProbeDNSServer(const std::string& server, std::chrono::milliseconds timeout) {
  // One fixed end for the whole probe: stray datagrams restart the loop below but cannot prolong
  // it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  socklen_t length = 0;
  auto address = ParseServer(server, length);
  if (!address) return Fail(address.error());
  // A test query is the engine's own too: none goes into the tunnel.
  if (Status usable = internal::network::CheckDNSServer(server); !usable) return usable;

  // The query packet takes root itself into its question, not a copy, so freeing the packet frees
  // it.
  ldns_rdf* root = ldns_dname_new_frm_str(".");
  Packet query(ldns_pkt_query_new(root, LDNS_RR_TYPE_NS, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return Failf("build query");
  std::random_device rd;
  uint16_t id = static_cast<uint16_t>(rd());
  ldns_pkt_set_id(query.get(), id);
  // ldns allocates this buffer with malloc and leaves it to the caller, hence the owner that calls
  // free.
  uint8_t* wire = nullptr;
  size_t wire_size = 0;
  if (ldns_pkt2wire(&wire, query.get(), &wire_size) != LDNS_STATUS_OK) return Failf("encode query");
  std::unique_ptr<uint8_t, decltype(&free)> wire_owner(wire, &free);

  // Non-blocking, because poll can report a datagram that the kernel then discards for a bad
  // checksum; a blocking recv would hang past the deadline.
  fsutil::UniqueFd sock(socket(address->ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Fail(Wrap(ErrnoError(errno), "socket"));
  // Connecting a UDP socket sends nothing. It limits what is received to this server's datagrams
  // and lets an ICMP port-unreachable surface as an error, so a closed port need not cost the full
  // timeout.
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "dial udp {}", server));
  }
  if (send(sock.get(), wire, wire_size, 0) < 0) return Fail(Wrapf(ErrnoError(errno), "write udp {}", server));

  uint8_t buf[4096];
  while (true) {
    // Rounded down to whole milliseconds, so less than one left counts as expired. The test below
    // also keeps a negative value from poll, which would wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error(fmt::format("read udp {}: i/o timeout", server), ErrorCode::kDeadlineExceeded));
    pollfd p{.fd = sock.get(), .events = POLLIN, .revents = 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // After a poll timeout the top of the loop sees the deadline passed and returns the timeout
    // error.
    if (rc <= 0) continue;
    ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(Wrapf(ErrnoError(errno), "read udp {}", server));
    }
    ldns_pkt* raw = nullptr;
    // Bytes that do not decode are skipped, since the real answer may still follow.
    if (ldns_wire2pkt(&raw, buf, static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;
    Packet reply(raw);
    // Only the answer to our question counts: same id, same ". NS IN".
    if (ldns_pkt_id(reply.get()) != id || !ldns_pkt_qr(reply.get())) continue;
    ldns_rr_list* question = ldns_pkt_question(reply.get());
    if (question == nullptr || ldns_rr_list_rr_count(question) != 1) continue;
    ldns_rr* q = ldns_rr_list_rr(question, 0);
    if (ldns_rr_get_type(q) != LDNS_RR_TYPE_NS || ldns_rr_get_class(q) != LDNS_RR_CLASS_IN ||
        ldns_dname_compare(ldns_rr_owner(q), ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(query.get()), 0))) != 0) {
      continue;
    }
    return {};
  }
}

}  // namespace korvel::engine::dns
