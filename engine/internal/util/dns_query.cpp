#include "engine/internal/util/dns_query.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/internal/logger/logger.h"

#include <ldns/ldns.h>

#include "engine/internal/util/host_port.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::util {
namespace {

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using PacketPtr = std::unique_ptr<ldns_pkt, PacketFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

// "1.2.3.4:53" or "[::1]:53"; the server must be an address, not a name.
Result<SocketAddress> ParseServer(const std::string& server) {
  std::optional<HostPort> parts = SplitHostPort(server);
  std::optional<uint16_t> port = parts ? ParsePort(parts->port) : std::nullopt;
  std::optional<SocketAddress> address = port ? ToSocketAddress(parts->host, *port) : std::nullopt;
  if (!address) return Failf("invalid DNS server address \"{}\"", server);
  return *address;
}

uint16_t RandomID() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(std::rand());
  return id;
}

Result<std::vector<uint8_t>> QueryWire(const std::string& host, ldns_rr_type type, uint16_t id) {
  ldns_rdf* name = ldns_dname_new_frm_str(host.c_str());
  if (name == nullptr) return Failf("invalid host name");
  PacketPtr query(ldns_pkt_query_new(name, type, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return Failf("cannot build query");
  ldns_pkt_set_id(query.get(), id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, query.get(), &size) != LDNS_STATUS_OK) return Failf("cannot build query");
  std::vector<uint8_t> bytes(wire, wire + size);
  std::free(wire);
  return bytes;
}

// The reply to one of our queries, or nullopt for a packet that is not one.
struct Reply {
  ldns_pkt_rcode rcode;
  std::vector<IPAddress> addresses;
};

std::optional<Reply> ReadReply(const uint8_t* data, size_t size, uint16_t id, ldns_rr_type type,
                               const ldns_rdf* qname) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, data, size) != LDNS_STATUS_OK) return std::nullopt;
  PacketPtr reply(raw);
  if (ldns_pkt_id(reply.get()) != id || !ldns_pkt_qr(reply.get())) return std::nullopt;
  ldns_rr_list* question = ldns_pkt_question(reply.get());
  if (question == nullptr || ldns_rr_list_rr_count(question) != 1) return std::nullopt;
  ldns_rr* q = ldns_rr_list_rr(question, 0);
  if (ldns_rr_get_type(q) != type || ldns_dname_compare(ldns_rr_owner(q), qname) != 0) return std::nullopt;

  Reply result{ldns_pkt_get_rcode(reply.get()), {}};
  ldns_rr_list* answer = ldns_pkt_answer(reply.get());
  size_t count = answer != nullptr ? ldns_rr_list_rr_count(answer) : 0;
  // Follow the CNAME chain from the question's name, taking only records of
  // the names on it.
  RdfPtr current(ldns_rdf_clone(qname));
  for (int hop = 0; hop < 8; ++hop) {
    const ldns_rdf* next = nullptr;
    for (size_t i = 0; i < count; ++i) {
      ldns_rr* rr = ldns_rr_list_rr(answer, i);
      if (ldns_dname_compare(ldns_rr_owner(rr), current.get()) != 0) continue;
      ldns_rr_type rr_type = ldns_rr_get_type(rr);
      if (rr_type == type && ldns_rr_rd_count(rr) == 1) {
        ldns_rdf* rdata = ldns_rr_rdf(rr, 0);
        size_t want = type == LDNS_RR_TYPE_A ? 4 : 16;
        if (ldns_rdf_size(rdata) == want) {
          const uint8_t* bytes = ldns_rdf_data(rdata);
          result.addresses.push_back(IPAddress{std::vector<uint8_t>(bytes, bytes + want)});
        }
      } else if (rr_type == LDNS_RR_TYPE_CNAME && ldns_rr_rd_count(rr) == 1) {
        next = ldns_rr_rdf(rr, 0);
      }
    }
    if (!result.addresses.empty() || next == nullptr) break;
    current.reset(ldns_rdf_clone(next));
  }
  return result;
}

std::string RcodeText(ldns_pkt_rcode rcode) {
  switch (rcode) {
    case LDNS_RCODE_NXDOMAIN: return "no such host";
    case LDNS_RCODE_SERVFAIL: return "server misbehaving";
    case LDNS_RCODE_REFUSED: return "query refused";
    default: return fmt::format("server answered with code {}", static_cast<int>(rcode));
  }
}

}  // namespace

std::string IPAddress::ToString() const {
  IPAddress v4;
  char text[INET6_ADDRSTRLEN] = {};
  if (As4(&v4)) {
    inet_ntop(AF_INET, v4.bytes.data(), text, sizeof text);
  } else if (bytes.size() == 16) {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

bool IPAddress::As4(IPAddress* out) const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes.size() == 4) {
    *out = *this;
    return true;
  }
  if (bytes.size() == 16 && std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) {
    out->bytes.assign(bytes.begin() + 12, bytes.end());
    return true;
  }
  return false;
}

Result<std::vector<IPAddress>> LookupHostOnServer(const std::string& host, const std::string& server,
                                                  const LookupOptions& options) {
  auto failed = [&](const std::string& reason) {
    return Failf("lookup {} on {}: {}", host, server, reason);
  };
  Result<SocketAddress> address = ParseServer(server);
  if (!address) return Fail(address.error());
  if (options.check_server) {
    if (Status usable = options.check_server(server); !usable) {
      logger::Debug("Skipping a DNS server: {}", usable.error());
      return Fail(usable.error());
    }
  }
  RdfPtr qname(ldns_dname_new_frm_str(host.c_str()));
  if (!qname || host.empty()) return failed("no such host");

  struct Pending {
    ldns_rr_type type;
    uint16_t id;
    std::vector<uint8_t> wire;
    std::optional<Reply> reply;
  };
  Pending pending[2] = {{LDNS_RR_TYPE_A, RandomID(), {}, {}}, {LDNS_RR_TYPE_AAAA, 0, {}, {}}};
  pending[1].id = static_cast<uint16_t>(pending[0].id + 1);
  for (Pending& p : pending) {
    Result<std::vector<uint8_t>> wire = QueryWire(host, p.type, p.id);
    if (!wire) return failed(wire.error().What());
    p.wire = std::move(*wire);
  }

  fsutil::UniqueFd socket(::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return failed(ErrnoText(errno));
  // A connected socket gets only the server's datagrams.
  if (::connect(socket.get(), address->get(), address->length) != 0) {
    return failed(ErrnoText(errno));
  }

  std::string last_error = "i/o timeout";
  for (int attempt = 0; attempt < std::max(1, options.attempts); ++attempt) {
    bool refused = false;
    for (Pending& p : pending) {
      if (!p.reply && ::send(socket.get(), p.wire.data(), p.wire.size(), 0) < 0) {
        last_error = ErrnoText(errno);
        // The refusal of the query just sent, reported on this send: the
        // error is taken, so no reply and no later error would end the wait.
        refused = refused || errno == ECONNREFUSED;
      }
    }
    if (refused) continue;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (!(pending[0].reply && pending[1].reply)) {
      // Rounded up: an attempt never gives up before its time is out.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{socket.get(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      uint8_t buffer[65535];
      ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (n < 0) {
        // ECONNREFUSED: nothing listens there; the next attempt may still find it.
        if (errno != EINTR) last_error = ErrnoText(errno);
        if (errno == ECONNREFUSED) break;
        continue;
      }
      for (Pending& p : pending) {
        if (p.reply) continue;
        std::optional<Reply> reply = ReadReply(buffer, static_cast<size_t>(n), p.id, p.type, qname.get());
        if (reply) p.reply = std::move(reply);
      }
    }
    if (pending[0].reply || pending[1].reply) break;
  }

  std::vector<IPAddress> addresses;
  bool answered = false;
  std::optional<ldns_pkt_rcode> failure;
  for (Pending& p : pending) {
    if (!p.reply) continue;
    if (p.reply->rcode == LDNS_RCODE_NOERROR) {
      answered = true;
      addresses.insert(addresses.end(), p.reply->addresses.begin(), p.reply->addresses.end());
    } else if (!failure) {
      failure = p.reply->rcode;
    }
  }
  if (!addresses.empty() || (answered && !failure)) return addresses;
  if (failure) return failed(RcodeText(*failure));
  if (answered) return addresses;
  return failed(last_error);
}

}  // namespace korvel::engine::internal::util
