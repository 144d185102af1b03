#include "engine/internal/util/dns_query.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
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

// Exchanges one socket serves over its life: its source port is not kept
// for long, as a resolver library rotates its sockets.
constexpr size_t kExchangesPerSocket = 64;
// Datagrams one socket is read for in one turn of its owner.
constexpr int kReadsPerTurn = 16;
// Datagrams read off a socket before an attempt on it is declared out: the
// replies its exchanges may be owed over a few attempts each, not a flood.
constexpr int kReadsBeforeTimeOut = 2 * kExchangesPerSocket * 8;
// Ready sockets taken from the epoll descriptor in one turn; the kernel
// hands out the others at the next.
constexpr int kReadySocketsPerTurn = 64;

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

struct ServerSockets::Socket {
  fsutil::UniqueFd fd;
  std::string server;
  size_t served = 0;  // exchanges it was given
  std::map<uint16_t, ServerExchange*> exchanges;  // by the A query's id
};

ServerSockets::ServerSockets() = default;
ServerSockets::~ServerSockets() = default;

Result<std::shared_ptr<ServerSockets::Socket>> ServerSockets::Take(const std::string& server,
                                                                    const SocketAddress& address) {
  std::shared_ptr<Socket>& current = current_[server];
  if (current && current->served < kExchangesPerSocket) {
    ++current->served;
    return current;
  }
  if (!epoll_.valid()) {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return Fail(Error(ErrnoText(errno)));
  }
  auto socket = std::make_shared<Socket>();
  socket->fd.Reset(::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket->fd.valid()) return Fail(Error(ErrnoText(errno)));
  // A connected socket gets only the server's datagrams.
  if (::connect(socket->fd.get(), address.get(), address.length) != 0) return Fail(Error(ErrnoText(errno)));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = socket->fd.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket->fd.get(), &event) != 0) return Fail(Error(ErrnoText(errno)));
  socket->server = server;
  socket->served = 1;
  current = socket;
  open_[socket->fd.get()] = socket;
  return socket;
}

uint16_t ServerSockets::Join(Socket& socket, ServerExchange* exchange) {
  // Two ids per exchange, id and id + 1, apart from every other's pair.
  for (;;) {
    const uint16_t id = RandomID();
    if (socket.exchanges.contains(static_cast<uint16_t>(id - 1)) || socket.exchanges.contains(id) ||
        socket.exchanges.contains(static_cast<uint16_t>(id + 1))) {
      continue;
    }
    socket.exchanges.emplace(id, exchange);
    return id;
  }
}

void ServerSockets::Leave(const std::shared_ptr<Socket>& socket, uint16_t id) {
  socket->exchanges.erase(id);
  if (!socket->exchanges.empty()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket->fd.get(), nullptr);
  if (auto open = open_.find(socket->fd.get()); open != open_.end() && open->second == socket) open_.erase(open);
  if (auto current = current_.find(socket->server); current != current_.end() && current->second == socket) {
    current_.erase(current);
  }
}

void ServerSockets::Read() {
  if (!epoll_.valid()) return;
  epoll_event events[kReadySocketsPerTurn];
  const int ready = ::epoll_wait(epoll_.get(), events, kReadySocketsPerTurn, 0);
  for (int i = 0; i < ready; ++i) {
    auto open = open_.find(events[i].data.fd);
    if (open == open_.end()) continue;
    ReadSocket(open->second, kReadsPerTurn);
  }
}

void ServerSockets::ReadSocket(std::shared_ptr<Socket> socket, int limit) {
  // Held here: the last exchange to leave would close it under the loop.
  for (int n = 0; n < limit && !socket->exchanges.empty(); ++n) {
    uint8_t buffer[65535];
    const ssize_t size = ::recv(socket->fd.get(), buffer, sizeof buffer, 0);
    if (size < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Failed(socket, errno);
      continue;
    }
    if (size < 2) continue;
    const auto id = static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
    auto found = socket->exchanges.find(id);
    if (found == socket->exchanges.end()) found = socket->exchanges.find(static_cast<uint16_t>(id - 1));
    if (found != socket->exchanges.end()) found->second->Offer(buffer, static_cast<size_t>(size));
  }
}

void ServerSockets::Failed(std::shared_ptr<Socket> socket, int error) {
  // A refusal may be a stranger's, sent for the socket's port: the
  // exchanges it ends go on on another socket, which no further refusal for
  // this port reaches.
  if (error == ECONNREFUSED) {
    if (auto current = current_.find(socket->server); current != current_.end() && current->second == socket) {
      current_.erase(current);
    }
  }
  // A copy: each leaves the socket as it goes on.
  const std::map<uint16_t, ServerExchange*> exchanges = socket->exchanges;
  for (const auto& [id, exchange] : exchanges) exchange->SocketFailed(error);
}

ServerExchange::ServerExchange(std::string host, std::string server, LookupOptions options)
    : host_(std::move(host)), server_(std::move(server)), options_(std::move(options)) {
  if (!options_.sockets) options_.sockets = std::make_shared<ServerSockets>();
  Result<SocketAddress> address = ParseServer(server_);
  if (!address) {
    outcome_ = Fail(address.error());
    return;
  }
  address_ = *address;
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
  queries_->pending[0].type = LDNS_RR_TYPE_A;
  queries_->pending[1].type = LDNS_RR_TYPE_AAAA;
  for (Queries::Pending& p : queries_->pending) {
    Result<std::vector<uint8_t>> wire = QueryWire(host_, p.type, 0);
    if (!wire) {
      outcome_ = Failed(wire.error().What());
      return;
    }
    p.wire = std::move(*wire);
  }
  if (Attach()) SendAttempt();
}

bool ServerExchange::Attach() {
  Result<std::shared_ptr<ServerSockets::Socket>> socket = options_.sockets->Take(server_, address_);
  if (!socket) {
    outcome_ = Failed(socket.error().What());
    return false;
  }
  socket_ = std::move(*socket);
  id_ = options_.sockets->Join(*socket_, this);
  for (uint16_t n = 0; n < 2; ++n) {
    Queries::Pending& p = queries_->pending[n];
    p.id = static_cast<uint16_t>(id_ + n);
    p.wire[0] = static_cast<uint8_t>(p.id >> 8);
    p.wire[1] = static_cast<uint8_t>(p.id);
  }
  return true;
}

ServerExchange::~ServerExchange() { Leave(); }

void ServerExchange::Leave() {
  if (socket_) options_.sockets->Leave(socket_, id_);
  socket_.reset();
}

int ServerExchange::fd() const { return Finished() ? -1 : options_.sockets->fd(); }

Result<std::vector<IPAddress>> ServerExchange::Failed(const std::string& reason) const {
  return Failf("lookup {} on {}: {}", host_, server_, reason);
}

void ServerExchange::SendAttempt() {
  using Clock = std::chrono::steady_clock;
  if (attempt_ >= std::max(1, options_.attempts) || (options_.deadline && Clock::now() >= *options_.deadline)) {
    unanswered_ = attempt_ >= std::max(1, options_.attempts) && lastError_ == "i/o timeout" &&
                  !queries_->pending[0].reply && !queries_->pending[1].reply;
    return Finish();
  }
  ++attempt_;
  for (Queries::Pending& p : queries_->pending) {
    if (p.reply || ::send(socket_->fd.get(), p.wire.data(), p.wire.size(), 0) >= 0) continue;
    const int error = errno;
    lastError_ = ErrnoText(error);
    // A refusal reported on this send, of a query of this exchange or of
    // another on the socket: the error is taken, so it goes to all of them
    // (this one too) as when read.
    if (error == ECONNREFUSED) return options_.sockets->Failed(socket_, error);
  }
  // Rounded up: an attempt never gives up before its time is out.
  due_ = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() + options_.timeout);
  if (options_.deadline) due_ = std::min(due_, *options_.deadline);
}

void ServerExchange::Read() {
  if (!Finished()) options_.sockets->Read();
}

void ServerExchange::Offer(const uint8_t* data, size_t size) {
  if (Finished()) return;
  Queries::Pending (&pending)[2] = queries_->pending;
  for (Queries::Pending& p : pending) {
    if (p.reply) continue;
    if (std::optional<Reply> reply = ReadReply(data, size, p.id, p.type, queries_->qname.get())) {
      p.reply = std::move(reply);
      break;
    }
  }
  if (pending[0].reply && pending[1].reply) Finish();
}

void ServerExchange::SocketFailed(int error) {
  if (Finished()) return;
  lastError_ = ErrnoText(error);
  // ECONNREFUSED: nothing listens there, or a stranger says so; it ends
  // this attempt, and the next goes out on a socket the exchange has not
  // been refused on.
  if (error != ECONNREFUSED) return;
  Leave();
  if (Attach()) SendAttempt();
}

void ServerExchange::Expire() {
  if (Finished()) return;
  // A reply that came in time is no time-out because its owner was slow to
  // read it: what reached the socket by now is taken first.
  const int attempt = attempt_;
  options_.sockets->ReadSocket(socket_, kReadsBeforeTimeOut);
  if (Finished() || attempt_ != attempt) return;
  // The next attempt asks only what is still unanswered.
  SendAttempt();
}

void ServerExchange::Finish() {
  Leave();
  std::vector<IPAddress> addresses;
  int replies = 0;
  std::optional<ldns_pkt_rcode> failure;
  for (Queries::Pending& p : queries_->pending) {
    if (!p.reply) continue;
    ++replies;
    if (p.reply->rcode == LDNS_RCODE_NOERROR) {
      addresses.insert(addresses.end(), p.reply->addresses.begin(), p.reply->addresses.end());
    } else if (!failure) {
      failure = p.reply->rcode;
    }
  }
  if (!addresses.empty()) {
    outcome_ = std::move(addresses);
  } else if (failure) {
    outcome_ = Failed(RcodeText(*failure));
  } else if (replies == 2) {
    outcome_ = std::move(addresses);  // both answered, with none
  } else {
    // An empty answer beside a query that never got one is no answer.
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
