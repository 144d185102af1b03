/*
 * Builds and decodes DNS messages with ldns, wraps them in UDP/IP packets, and runs the two ends a
 * proxy test needs: a scripted UDP server and a middle device over an in-memory TUN. Ask joins
 * these parts: it injects a query packet on the host side, then reads what is written back until a
 * packet with the right ports turns up. The server and the TUN each own a thread, which their
 * destructors wake and join before the members it uses go away.
 */
#include "engine/dns/dns_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lib/netstack/packet.h"

// Last: ldns's headers define macros that break later C++ headers.
// First: without it ldns defines true and false as 1 and 0, which every
// later line (of a unity batch too) would take as integers.
#include <stdbool.h>
#include <ldns/ldns.h>

namespace korvel::engine::dns::testing {
namespace {

// Freeing a packet also frees the records pushed into it, so a record must belong to one packet
// only and must not be freed separately.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// ldns allocates the wire buffer with malloc, hence the copy and the plain free. A packet that
// cannot be encoded gives empty bytes.
Bytes Wire(const ldns_pkt* pkt) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) return {};
  Bytes out(wire, wire + size);
  std::free(wire);
  return out;
}

// A missing field, or one ldns cannot print, becomes an empty string, so callers need no null
// check. The string from ldns belongs to the caller and is freed here.
std::string Text(const ldns_rdf* rdf) {
  if (rdf == nullptr) return "";
  char* s = ldns_rdf2str(rdf);
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

// A question has an owner, type and class but no TTL or data. The caller owns the record until it
// pushes it into a packet.
ldns_rr* QuestionRR(const std::string& name, uint16_t type, uint16_t klass) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, ldns_dname_new_frm_str(name.c_str()));
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(klass));
  ldns_rr_set_question(rr, true);
  return rr;
}

}  // namespace

Bytes MakeQuery(const std::string& name, uint16_t type, const QueryOptions& o) {
  Pkt pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), o.id);
  ldns_pkt_set_rd(pkt.get(), o.rd);
  ldns_pkt_set_cd(pkt.get(), o.cd);
  ldns_pkt_set_qr(pkt.get(), o.qr);
  ldns_pkt_set_opcode(pkt.get(), static_cast<ldns_pkt_opcode>(o.opcode));
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, QuestionRR(name, type, o.klass));
  // Extra questions always use class 1; the klass option applies to the main question alone.
  for (const auto& [n, t] : o.extra_questions) ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, QuestionRR(n, t, 1));
  // A nonzero size makes ldns write an OPT record, so the call is skipped for zero.
  if (o.edns_size != 0) ldns_pkt_set_edns_udp_size(pkt.get(), o.edns_size);
  return Wire(pkt.get());
}

// Reads queries as well as replies, which the Answer script relies on. Bytes that ldns cannot
// parse give nullopt. The result holds copies, so it outlives the ldns packet.
std::optional<Reply> ParseReply(std::span<const uint8_t> wire) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK) return std::nullopt;
  Pkt pkt(raw);
  Reply r;
  r.id = ldns_pkt_id(raw);
  r.qr = ldns_pkt_qr(raw);
  r.aa = ldns_pkt_aa(raw);
  r.ra = ldns_pkt_ra(raw);
  r.rd = ldns_pkt_rd(raw);
  r.cd = ldns_pkt_cd(raw);
  r.opcode = static_cast<uint8_t>(ldns_pkt_get_opcode(raw));
  r.rcode = static_cast<uint8_t>(ldns_pkt_get_rcode(raw));
  r.questions = ldns_pkt_qdcount(raw);
  r.authority = ldns_pkt_nscount(raw);
  r.additional = ldns_pkt_arcount(raw);
  r.edns = ldns_pkt_edns(raw);
  if (r.questions > 0) r.question = Text(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(raw), 0)));
  const ldns_rr_list* answers = ldns_pkt_answer(raw);
  for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    // Only the first data field is kept: an A record shows its address, while an MX record would
    // show its preference and not its host. A record without data gets an empty string.
    r.answers.push_back({Text(ldns_rr_owner(rr)), static_cast<uint16_t>(ldns_rr_get_type(rr)),
                         static_cast<uint16_t>(ldns_rr_get_class(rr)), ldns_rr_ttl(rr),
                         ldns_rr_rd_count(rr) > 0 ? Text(ldns_rr_rdf(rr, 0)) : ""});
  }
  return r;
}

// Takes the id, the RD flag and the questions from the query so that a client can match the reply
// to it. Each answer is a record in zone file form, and a line ldns cannot read is left out
// without an error.
Bytes ReplyTo(std::span<const uint8_t> query, uint8_t rcode, const std::vector<std::string>& answers) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, query.data(), query.size()) != LDNS_STATUS_OK) return {};
  Pkt q(raw);
  Pkt reply(ldns_pkt_new());
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(raw));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(raw));
  ldns_pkt_set_ra(reply.get(), true);
  ldns_pkt_set_rcode(reply.get(), rcode);
  const ldns_rr_list* questions = ldns_pkt_question(raw);
  for (size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
    // Both packets free their own records, so the question is cloned; sharing the pointer would
    // free it twice.
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, i)));
  }
  for (const auto& text : answers) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
      ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, rr);
    }
  }
  return Wire(reply.get());
}

// Both addresses must be valid literals because the parse results are used unchecked. Only the
// first encoded packet is returned.
Bytes UDPPacket(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                std::span<const uint8_t> payload) {
  auto s = *netstack::Address::Parse(src);
  auto d = *netstack::Address::Parse(dst);
  auto header = netstack::EncodeUDPHeader(s, sport, d, dport, payload);
  return netstack::EncodeIPPackets(s, d, netstack::kProtocolUDP, 7, header, payload, 65535)->front();
}

// Gives nullopt when either the IP or the UDP layer fails to parse. The payload is copied, so the
// result does not depend on the packet's buffer.
std::optional<UDPInfo> ParseUDPPacket(std::span<const uint8_t> packet) {
  auto ip = netstack::ParseIPPacket(packet);
  if (!ip) return std::nullopt;
  auto udp = netstack::ParseUDP(*ip);
  if (!udp) return std::nullopt;
  return UDPInfo{ip->source, ip->destination, udp->source_port, udp->destination_port,
                 Bytes(udp->payload.begin(), udp->payload.end())};
}

// The port is left at zero so that the kernel picks a free one, which getsockname then reads back.
// fd_ is set only after bind succeeds, so ok() reports a failed setup, and the thread starts last,
// once the socket and port are in place.
ScriptedServer::ScriptedServer(const std::string& address, Script script)
    : wake_(::eventfd(0, EFD_CLOEXEC)), address_(address), script_(std::move(script)) {
  fsutil::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  fd_ = std::move(fd);
  thread_ = std::thread([this] {
    std::vector<uint8_t> buffer(65535);
    while (true) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // The wait has no timeout; a write to wake_ ends the thread even when a query is waiting
      // too.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      // Counted before the script runs, so queries that get no reply count as well, and a client
      // that has its reply finds its query already counted.
      queries_++;
      // The script runs on the server's thread, so state it shares with the test needs its own
      // synchronisation.
      for (const auto& reply : script_(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)))) {
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  });
}

// The write makes the eventfd readable, which gets the thread out of its endless poll. If bind
// failed, no thread was started and there is nothing to join.
ScriptedServer::~ScriptedServer() {
  uint64_t one = 1;
  if (thread_.joinable()) {
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::string ScriptedServer::server() const { return address_ + ":" + std::to_string(port_); }

ScriptedServer::Script ScriptedServer::Answer(const std::string& address) {
  return [address](std::span<const uint8_t> query) -> std::vector<Bytes> {
    auto parsed = ParseReply(query);  // the header and question read the same way
    if (!parsed) return {};
    ldns_pkt* raw = nullptr;
    ldns_wire2pkt(&raw, query.data(), query.size());
    Pkt q(raw);
    bool is_a = ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_question(raw), 0)) == LDNS_RR_TYPE_A;
    std::vector<std::string> answers;
    if (is_a) answers.push_back(parsed->question + " 60 IN A " + address);
    return {ReplyTo(query, 0, answers)};
  };
}

ScriptedServer::Script ScriptedServer::Rcode(uint8_t rcode) {
  return [rcode](std::span<const uint8_t> query) -> std::vector<Bytes> { return {ReplyTo(query, rcode, {})}; };
}

ScriptedServer::Script ScriptedServer::Silent() {
  return [](std::span<const uint8_t>) -> std::vector<Bytes> { return {}; };
}

InMemoryTun::InMemoryTun() {
  auto tun = std::make_unique<wireguard::testing::ChannelTun>();
  // The raw pointer is taken before ownership moves to the middle device, so tun_ may be used only
  // while that device keeps the TUN alive.
  tun_ = tun.get();
  middle_ = device::MiddleDevice::NewMiddleDevice(std::move(tun));
  reader_ = std::thread([this] {
    constexpr size_t kOffset = 16;
    size_t batch = middle_->BatchSize();
    std::vector<Bytes> storage(batch, Bytes(kOffset + 65535));
    std::vector<std::span<uint8_t>> spans(storage.begin(), storage.end());
    std::vector<size_t> sizes(batch);
    while (true) {
      auto n = middle_->Read(spans, sizes, kOffset);
      if (!n) return;
      for (size_t i = 0; i < *n; ++i) {
        // The packet starts after the 16 bytes of headroom. It is copied out because the next Read
        // reuses the buffer.
        to_tunnel_.Push(Bytes(storage[i].begin() + kOffset, storage[i].begin() + static_cast<std::ptrdiff_t>(kOffset + sizes[i])));
      }
    }
  });
}

// The reader leaves its loop only when Read fails, so the device has to be closed before the join.
InMemoryTun::~InMemoryTun() {
  (void)middle_->Close();
  reader_.join();
}

void InMemoryTun::FromTunnel(Bytes packet) {
  // The 16 bytes in front match the offset passed to Write, which tells it where the packet
  // starts.
  Bytes buffer(16);
  buffer.insert(buffer.end(), packet.begin(), packet.end());
  std::span<uint8_t> one[] = {buffer};
  (void)middle_->Write(one, 16);
}

std::optional<Reply> Ask(InMemoryTun& tun, const Bytes& query, std::chrono::milliseconds timeout,
                         uint16_t source_port) {
  tun.FromHost(UDPPacket(kHostAddress, source_port, kProxyAddress, 53, query));
  // The deadline is fixed once, so unrelated packets do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto packet = tun.ToHost(left);
    if (!packet) return std::nullopt;
    auto udp = ParseUDPPacket(*packet);
    // Only the ports are compared, not the DNS id, so queries in flight together need different
    // source ports. Other packets are kept for OtherToHost.
    if (!udp || udp->destination_port != source_port || udp->source_port != 53) {
      tun.Skipped(std::move(*packet));
      continue;
    }
    // A packet with the right ports ends the wait even if its payload does not decode, and the
    // caller then gets nullopt.
    return ParseReply(udp->payload);
  }
}

}  // namespace korvel::engine::dns::testing
