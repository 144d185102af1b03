#include "engine/internal/util/dns_query.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/internal/logger/logger.h"

// First: without it ldns defines true and false as 1 and 0, which every
// later line (of a unity batch too) would take as integers.
#include <stdbool.h>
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

struct ServerExchange::Queries {
  struct Pending {
    ldns_rr_type type;
    uint16_t id;
    std::vector<uint8_t> wire;
    std::optional<Reply> reply;
  };
  RdfPtr qname;
  Pending pending[2];
};

ServerExchange::ServerExchange(std::string host, std::string server, LookupOptions options)
    : host_(std::move(host)), server_(std::move(server)), options_(std::move(options)) {
  Result<SocketAddress> address = ParseServer(server_);
  if (!address) {
    outcome_ = Fail(address.error());
    return;
  }
  if (options_.check_server) {
    if (Status usable = options_.check_server(server_); !usable) {
      logger::Debug("Skipping a DNS server: {}", usable.error());
      outcome_ = Fail(usable.error());
      return;
    }
  }
  queries_ = std::make_unique<Queries>();
  queries_->qname.reset(ldns_dname_new_frm_str(host_.c_str()));
  if (!queries_->qname || host_.empty()) {
    outcome_ = Failed("no such host");
    return;
  }
  const uint16_t id = RandomID();
  queries_->pending[0] = {LDNS_RR_TYPE_A, id, {}, {}};
  queries_->pending[1] = {LDNS_RR_TYPE_AAAA, static_cast<uint16_t>(id + 1), {}, {}};
  for (Queries::Pending& p : queries_->pending) {
    Result<std::vector<uint8_t>> wire = QueryWire(host_, p.type, p.id);
    if (!wire) {
      outcome_ = Failed(wire.error().What());
      return;
    }
    p.wire = std::move(*wire);
  }
  socket_.Reset(::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_.valid()) {
    outcome_ = Failed(ErrnoText(errno));
    return;
  }
  // A connected socket gets only the server's datagrams.
  if (::connect(socket_.get(), address->get(), address->length) != 0) {
    outcome_ = Failed(ErrnoText(errno));
    return;
  }
  SendAttempt();
}

ServerExchange::~ServerExchange() = default;

int ServerExchange::fd() const { return Finished() ? -1 : socket_.get(); }

Result<std::vector<IPAddress>> ServerExchange::Failed(const std::string& reason) const {
  return Failf("lookup {} on {}: {}", host_, server_, reason);
}

void ServerExchange::SendAttempt() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (attempt_ >= std::max(1, options_.attempts) || (options_.deadline && Clock::now() >= *options_.deadline)) {
      unanswered_ = attempt_ >= std::max(1, options_.attempts) && lastError_ == "i/o timeout";
      return Finish();
    }
    ++attempt_;
    bool refused = false;
    for (Queries::Pending& p : queries_->pending) {
      if (!p.reply && ::send(socket_.get(), p.wire.data(), p.wire.size(), 0) < 0) {
        lastError_ = ErrnoText(errno);
        // The refusal of the query just sent, reported on this send: the
        // error is taken, so no reply and no later error would end the wait.
        refused = refused || errno == ECONNREFUSED;
      }
    }
    if (refused) continue;
    // Rounded up: an attempt never gives up before its time is out.
    due_ = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() + options_.timeout);
    if (options_.deadline) due_ = std::min(due_, *options_.deadline);
    return;
  }
}

void ServerExchange::Read() {
  if (Finished()) return;
  Queries::Pending (&pending)[2] = queries_->pending;
  while (!(pending[0].reply && pending[1].reply)) {
    uint8_t buffer[65535];
    ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      lastError_ = ErrnoText(errno);
      // ECONNREFUSED: nothing listens there; the next attempt may still find it.
      if (errno == ECONNREFUSED) return pending[0].reply || pending[1].reply ? Finish() : SendAttempt();
      continue;
    }
    for (Queries::Pending& p : pending) {
      if (p.reply) continue;
      std::optional<Reply> reply = ReadReply(buffer, static_cast<size_t>(n), p.id, p.type, queries_->qname.get());
      if (reply) p.reply = std::move(reply);
    }
  }
  Finish();
}

void ServerExchange::Expire() {
  if (Finished()) return;
  if (queries_->pending[0].reply || queries_->pending[1].reply) return Finish();
  SendAttempt();
}

void ServerExchange::Finish() {
  socket_.Reset();
  std::vector<IPAddress> addresses;
  bool answered = false;
  std::optional<ldns_pkt_rcode> failure;
  for (Queries::Pending& p : queries_->pending) {
    if (!p.reply) continue;
    if (p.reply->rcode == LDNS_RCODE_NOERROR) {
      answered = true;
      addresses.insert(addresses.end(), p.reply->addresses.begin(), p.reply->addresses.end());
    } else if (!failure) {
      failure = p.reply->rcode;
    }
  }
  if (!addresses.empty() || (answered && !failure)) {
    outcome_ = std::move(addresses);
  } else if (failure) {
    outcome_ = Failed(RcodeText(*failure));
  } else if (answered) {
    outcome_ = std::move(addresses);
  } else {
    outcome_ = Failed(lastError_);
  }
}

Result<std::vector<IPAddress>> LookupHostOnServer(const std::string& host, const std::string& server,
                                                  const LookupOptions& options) {
  ServerExchange exchange(host, server, options);
  RunToEnd(exchange);
  return exchange.Outcome();
}

}  // namespace korvel::engine::internal::util
