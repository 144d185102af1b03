/*
 * Carries UDP datagrams and ICMP echo messages between endpoints and network links. Opening an
 * endpoint enters it in a table keyed by its addresses. Outgoing data gets its transport header,
 * then SendIP picks a route and writes to a link or hands the packets straight back to
 * DeliverInbound. Incoming packets are parsed, matched against those tables and queued, and Pop
 * waits on that queue. The stack's lock is dropped before a queue is filled or a packet written,
 * since both can lead back into the stack.
 */
#include "lib/netstack/stack_core.h"

#include <cerrno>

#include "lib/netstack/checksum.h"

namespace korvel::netstack::internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Local delivery never meets a link, so it is not limited by an MTU.
constexpr size_t kLocalMTU = 65535;

}  // namespace

Error ClosedEndpointError() { return Error("endpoint is closed", ErrorCode::kClosed); }
Error ClosedStackError() { return Error("stack is closed", ErrorCode::kClosed); }
Error TimeoutError() { return Error("i/o timeout", ErrorCode::kDeadlineExceeded); }

// The stack's tables own this state, so the pointer back is weak; a strong one would form a cycle
// and keep both alive.
EndpointState::EndpointState(Transport transport, FullAddress local, FullAddress remote,
                             size_t limit, std::weak_ptr<StackCore> stack,
                             PortReservation reservation)
    : transport(transport),
      local(std::move(local)),
      remote(std::move(remote)),
      limit(limit),
      stack(std::move(stack)),
      reservation_(std::move(reservation)) {}

// Takes a datagram whole or not at all. With a limit of 1000 and 900 bytes queued, 100 more fit
// and 101 are refused. An empty datagram adds nothing to the count.
bool EndpointState::Push(const FullAddress& from, std::span<const uint8_t> bytes) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queued_bytes_ + bytes.size() > limit) return false;
    queue_.push_back(Datagram{from, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    queued_bytes_ += bytes.size();
    cv_.notify_one();
    wake = readable_;
  }
  // Runs without mu_, so the callback may use this endpoint. The copied pointer keeps the function
  // alive if SetReadable replaces it meanwhile.
  if (wake) (*wake)();
  return true;
}

// Rechecks everything after each wake, so spurious wakes do no harm. The order decides the
// outcome: a close beats queued data, and queued data beats cancellation and a past deadline, so a
// reader can drain the queue with its deadline already behind it.
Result<ReadResult> EndpointState::Pop(std::span<uint8_t> buffer, const task::Context* ctx) {
  task::CancelRegistration wake;
  if (ctx != nullptr) {
    // Registered before this thread takes mu_, because the callback locks it too. Locking before
    // the notify means a cancel cannot slip in unseen between the Done check and the wait below.
    wake = ctx->AfterCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return Fail(*closed_);
    if (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= d.bytes.size();
      // A datagram longer than the buffer is cut and its rest is lost: 100 bytes read into 64
      // return 64, and the next call starts with the next datagram.
      size_t n = std::min(d.bytes.size(), buffer.size());
      std::copy_n(d.bytes.begin(), n, buffer.begin());
      return ReadResult{n, d.from};
    }
    if (ctx != nullptr && ctx->Done()) return Fail(ctx->ErrOrCancelled());
    if (read_deadline_) {
      if (SteadyClock::now() >= *read_deadline_) return Fail(TimeoutError());
      cv_.wait_until(lock, *read_deadline_);
    } else {
      cv_.wait(lock);
    }
  }
}

void EndpointState::SetReadDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  read_deadline_ = deadline;
  cv_.notify_all();
}

void EndpointState::SetWriteDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  write_deadline_ = deadline;
}

Status EndpointState::CheckWritable() const {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(*closed_);
  if (write_deadline_ && SteadyClock::now() >= *write_deadline_) return Fail(TimeoutError());
  return {};
}

// The first caller's reason is kept and later calls change nothing. Queued datagrams are dropped,
// so readers get the reason at once instead of leftover data.
bool EndpointState::MarkClosed(Error reason) {
  // Declared outside the locked block, so the reservation goes when the function returns, after
  // the unlock and the wake.
  PortReservation released;
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = std::move(reason);
    queue_.clear();
    queued_bytes_ = 0;
    released = std::move(reservation_);
    wake = std::move(readable_);
    cv_.notify_all();
  }
  if (wake) (*wake)();
  return true;
}

// An empty function clears the wake. Datagrams already queued do not trigger a new one, so read
// after setting it.
void EndpointState::SetReadable(std::function<void()> wake) {
  auto shared = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lock(mu_);
  if (closed_) return;
  readable_ = std::move(shared);
}

StackCore::StackCore(StackOptions options)
    : options_(options), next_ip_ident_(static_cast<uint16_t>(std::random_device{}())),
      ident_random_(std::random_device{}()) {}

// The id is claimed under the lock but the link attached after it, because a packet delivered
// during Attach would take mu_ in DeliverInbound. If the link refuses, the entry is removed again.
Status StackCore::CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link) {
  if (!link) return Fail(ErrnoError(EINVAL));
  {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ClosedStackError());
    if (nics_.contains(id)) return Failf("duplicate NIC id {}", id);
    nics_[id] = NIC{link, {}};
  }
  // The stack holds the link and the link is given this handler, so a strong pointer here could
  // keep the stack alive for good.
  std::weak_ptr<StackCore> weak = weak_from_this();
  bool attached = link->Attach([weak](uint16_t protocol, std::span<const uint8_t> packet) {
    if (auto core = weak.lock()) core->DeliverInbound(protocol, packet);
  });
  if (!attached) {
    std::unique_lock lock(mu_);
    nics_.erase(id);
    return Failf("link of NIC {} is attached to another stack", id);
  }
  return {};
}

Status StackCore::AddAddress(NICID nic, const Prefix& address) {
  if (!address.IsValid()) return Failf("invalid address {}", address.ToString());
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ClosedStackError());
  auto it = nics_.find(nic);
  if (it == nics_.end()) return Failf("unknown NIC {}", nic);
  if (OwnsLocked(address.address())) return Failf("duplicate address {}", address.address().ToString());
  it->second.addresses.push_back(address);
  return {};
}

Status StackCore::RemoveAddress(NICID nic, const Address& address) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ClosedStackError());
  auto it = nics_.find(nic);
  if (it == nics_.end()) return Failf("unknown NIC {}", nic);
  auto& list = it->second.addresses;
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const Prefix& p) { return p.address() == address; });
  if (found == list.end()) return Failf("address {} not found on NIC {}", address.ToString(), nic);
  // Endpoints opened on this address stay in their tables. Their sends fail in EgressLocked and
  // DeliverInbound drops packets for them until the address is added again.
  list.erase(found);
  return {};
}

Status StackCore::AddRoute(const Route& route) {
  if (!route.destination.IsValid()) return Failf("invalid route destination");
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ClosedStackError());
  if (!nics_.contains(route.nic)) return Failf("unknown NIC {}", route.nic);
  routes_.push_back(Route{route.destination.Masked(), route.nic});
  return {};
}

bool StackCore::OwnsLocked(const Address& address) const {
  for (const auto& [id, nic] : nics_) {
    for (const auto& p : nic.addresses) {
      if (p.address() == address) return true;
    }
  }
  return false;
}

Status StackCore::CheckLocalLocked(const FullAddress& local) const {
  if (local.nic != 0) {
    auto it = nics_.find(local.nic);
    if (it == nics_.end()) return Failf("unknown NIC {}", local.nic);
    for (const auto& p : it->second.addresses) {
      if (p.address() == local.address) return {};
    }
    return Fail(ErrnoError(EADDRNOTAVAIL));
  }
  if (!OwnsLocked(local.address)) return Fail(ErrnoError(EADDRNOTAVAIL));
  return {};
}

bool StackCore::UDPPortUsedLocked(const Address& address, uint16_t port) const {
  // Keys sort by local address, local port, then remote. For port 53 the search lands on a
  // listener or the first connection there, or else on another port's key, which the comparison
  // rejects. It relies on an unset Address sorting before set ones.
  auto it = udp_.lower_bound(UDPKey{address, port, Address(), 0});
  return it != udp_.end() && it->first.local_address == address && it->first.local_port == port;
}

// With port 0, each attempt takes a port from the host; a named port is tried once and gets no
// host reservation. The check and the table entry share one hold of the lock, so two callers
// cannot both win a key.
Result<std::shared_ptr<EndpointState>> StackCore::OpenUDP(const FullAddress& local,
                                                          const FullAddress& remote) {
  const bool connected = remote.address.IsValid();
  if (!local.address.IsValid()) return Fail(ErrnoError(EINVAL));
  if (connected && (remote.port == 0 || remote.address.Is6() != local.address.Is6())) {
    return Fail(ErrnoError(remote.port == 0 ? EINVAL : EAFNOSUPPORT));
  }
  // Reservations are made without the lock: they are system calls. A port the
  // stack already uses on that address is skipped, holding the reservation until
  // the end so the kernel does not hand it out again.
  std::vector<PortReservation> skipped;
  for (int attempt = 0; attempt < 64; ++attempt) {
    PortReservation reservation;
    uint16_t port = local.port;
    if (port == 0) {
      auto reserved = ReservePort(local.address);
      if (!reserved) return Fail(reserved.error());
      reservation = std::move(*reserved);
      port = reservation.port();
    }
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ClosedStackError());
    if (auto ok = CheckLocalLocked(local); !ok) return Fail(ok.error());
    UDPKey key{local.address, port, connected ? remote.address : Address(),
               connected ? remote.port : uint16_t{0}};
    // A listener needs a port no other endpoint uses, while connections to different peers may
    // share a named one: two can use 5000, but a listener on 5000 is then refused.
    bool taken = connected ? udp_.contains(key) : UDPPortUsedLocked(local.address, port);
    // A listener owns its port outright; a connection may not share a listener's port.
    if (!taken && connected && local.port == 0) taken = UDPPortUsedLocked(local.address, port);
    if (!taken && connected && udp_.contains(UDPKey{local.address, port, Address(), 0})) taken = true;
    if (taken) {
      if (local.port != 0) return Fail(ErrnoError(EADDRINUSE));
      skipped.push_back(std::move(reservation));
      continue;
    }
    auto state = std::make_shared<EndpointState>(
        Transport::kUDP, FullAddress{local.nic, local.address, port},
        connected ? remote : FullAddress{}, options_.receive_buffer_bytes, weak_from_this(),
        std::move(reservation));
    udp_[key] = state;
    return state;
  }
  return Fail(ErrnoError(EADDRINUSE));
}

// The key leaves out the remote, so two pings from one address need different identifiers even
// when their targets differ.
Result<std::shared_ptr<EndpointState>> StackCore::OpenICMP(const FullAddress& local,
                                                           const Address& remote) {
  if (!local.address.Is4() || !remote.Is4()) return Fail(ErrnoError(EAFNOSUPPORT));
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ClosedStackError());
  if (auto ok = CheckLocalLocked(local); !ok) return Fail(ok.error());
  uint16_t ident = local.port;
  if (ident == 0) {
    // A random start keeps identifiers of successive echoes apart.
    auto start = static_cast<uint16_t>(ident_random_());
    for (uint32_t i = 0; i < 0x10000; ++i) {
      // The cast wraps past 65535, so all 65536 values are tried once: from 65530, step 10 gives
      // 4. Zero is skipped because it means none was found.
      auto candidate = static_cast<uint16_t>(start + i);
      if (candidate != 0 && !icmp_.contains(ICMPKey{local.address, candidate})) {
        ident = candidate;
        break;
      }
    }
    if (ident == 0) return Fail(ErrnoError(EADDRINUSE));
  } else if (icmp_.contains(ICMPKey{local.address, ident})) {
    return Fail(ErrnoError(EADDRINUSE));
  }
  auto state = std::make_shared<EndpointState>(
      Transport::kICMP, FullAddress{local.nic, local.address, ident}, FullAddress{0, remote, 0},
      options_.receive_buffer_bytes, weak_from_this(), PortReservation());
  icmp_[ICMPKey{local.address, ident}] = state;
  return state;
}

void StackCore::Unregister(const EndpointState& state) {
  std::unique_lock lock(mu_);
  if (state.transport == Transport::kUDP) {
    UDPKey key{state.local.address, state.local.port, state.remote.address, state.remote.port};
    auto it = udp_.find(key);
    // Pointers are compared because a newer endpoint may hold the key by now, for example when an
    // old handle is unregistered twice.
    if (it != udp_.end() && it->second.get() == &state) udp_.erase(it);
  } else {
    auto it = icmp_.find(ICMPKey{state.local.address, state.local.port});
    if (it != icmp_.end() && it->second.get() == &state) icmp_.erase(it);
  }
}

Result<StackCore::Egress> StackCore::EgressLocked(const Address& source,
                                                  const Address& destination) const {
  if (closed_) return Fail(ClosedStackError());
  if (!OwnsLocked(source)) return Fail(ErrnoError(EADDRNOTAVAIL));
  if (options_.handle_local && OwnsLocked(destination)) return Egress{true, nullptr, kLocalMTU};
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (route.destination.Contains(destination) &&
        (best == nullptr || route.destination.bits() > best->destination.bits())) {
      best = &route;
    }
  }
  if (best == nullptr) return Fail(ErrnoError(ENETUNREACH));
  const auto& link = nics_.at(best->nic).link;
  return Egress{false, link, link->MTU()};
}

Status StackCore::SendIP(const Address& source, const Address& destination, uint8_t protocol,
                         std::span<const uint8_t> transport_header,
                         std::span<const uint8_t> payload) {
  Egress egress;
  {
    // Held just for the lookup, because DeliverInbound locks mu_ again. The copied pointer keeps
    // the link alive after the unlock.
    std::shared_lock lock(mu_);
    auto found = EgressLocked(source, destination);
    if (!found) return Fail(found.error());
    egress = std::move(*found);
  }
  auto packets = EncodeIPPackets(source, destination, protocol, next_ip_ident_++, transport_header,
                                 payload, egress.mtu);
  if (!packets) return Fail(packets.error());
  uint16_t network = source.Is6() ? kIPv6Protocol : kIPv4Protocol;
  for (auto& packet : *packets) {
    if (egress.local) {
      DeliverInbound(network, packet);
    } else if (!egress.link->WriteOutbound(Packet{network, std::move(packet)})) {
      return Fail(ErrnoError(ENOBUFS));
    }
  }
  return {};
}

Status StackCore::SendUDP(const EndpointState& from, std::span<const uint8_t> payload,
                          const FullAddress& to) {
  if (!to.address.IsValid() || to.port == 0) return Fail(ErrnoError(EDESTADDRREQ));
  if (to.address.Is6() != from.local.address.Is6()) return Fail(ErrnoError(EAFNOSUPPORT));
  // The largest IPv4 packet is 65535 bytes, which leaves 65535 - 8 - 20 = 65507 for the payload.
  // That also just fits kLocalMTU, so local IPv4 datagrams stay in one piece.
  if (payload.size() > 0xffff - kUDPHeaderSize - kIPv4MinimumHeaderSize) {
    return Fail(ErrnoError(EMSGSIZE));
  }
  auto header = EncodeUDPHeader(from.local.address, from.local.port, to.address, to.port, payload);
  return SendIP(from.local.address, to.address, kProtocolUDP, header, payload);
}

Status StackCore::SendICMPEcho(const EndpointState& from, std::span<const uint8_t> message) {
  if (message.size() < kICMPEchoHeaderSize || message[0] != kICMPEchoRequest || message[1] != 0) {
    return Fail(ErrnoError(EINVAL));
  }
  std::vector<uint8_t> copy(message.begin(), message.end());
  // The checksum field must be zero while the sum is taken. The endpoint's own identifier replaces
  // the caller's, because FindICMPLocked matches replies by it.
  WriteBE16(copy, 2, 0);
  WriteBE16(copy, 4, from.local.port);
  WriteBE16(copy, 2, Checksum(copy));
  return SendIP(from.local.address, from.remote.address, kProtocolICMP, {}, copy);
}

// Tries the exact connection before the listener. OpenUDP keeps the two off the same address and
// port, so at most one can match.
std::shared_ptr<EndpointState> StackCore::FindUDPLocked(const Address& destination,
                                                        uint16_t destination_port,
                                                        const Address& source,
                                                        uint16_t source_port) const {
  auto it = udp_.find(UDPKey{destination, destination_port, source, source_port});
  if (it != udp_.end()) return it->second;
  it = udp_.find(UDPKey{destination, destination_port, Address(), 0});
  return it != udp_.end() ? it->second : nullptr;
}

std::shared_ptr<EndpointState> StackCore::FindICMPLocked(const Address& destination, uint16_t ident,
                                                         const Address& source) const {
  auto it = icmp_.find(ICMPKey{destination, ident});
  if (it == icmp_.end() || it->second->remote.address != source) return nullptr;
  return it->second;
}

bool StackCore::Claims(std::span<const uint8_t> b) const {
  // Fixed header fields only: this runs for every packet to an address the stack
  // shares with the host, so no checksum is verified here (delivery does that).
  if (b.size() < kIPv4MinimumHeaderSize) return false;
  Address source, destination;
  uint8_t protocol = 0;
  size_t transport = 0;
  switch (b[0] >> 4) {
    case 4: {
      // The low four bits count 32-bit words, so 5 gives 20 bytes. The mask below covers the
      // more-fragments bit and the offset but not don't-fragment: 0x4000 passes, 0x2000 does not.
      transport = static_cast<size_t>(b[0] & 0x0f) * 4;
      // A header length below five words is invalid; a fragment is never delivered.
      if (transport < kIPv4MinimumHeaderSize || (ReadBE16(b, 6) & 0x3fff) != 0) return false;
      source = Address::FromBytes(b.subspan(12, 4));
      destination = Address::FromBytes(b.subspan(16, 4));
      protocol = b[9];
      break;
    }
    case 6:
      if (b.size() < kIPv6HeaderSize) return false;
      transport = kIPv6HeaderSize;
      source = Address::FromBytes(b.subspan(8, 16));
      destination = Address::FromBytes(b.subspan(24, 16));
      protocol = b[6];
      break;
    default:
      return false;
  }
  if (b.size() < transport + 8) return false;
  std::shared_lock lock(mu_);
  if (closed_) return false;
  if (protocol == kProtocolUDP) {
    return FindUDPLocked(destination, ReadBE16(b, transport + 2), source, ReadBE16(b, transport)) !=
           nullptr;
  }
  if (protocol == kProtocolICMP && source.Is4() && b[transport] == kICMPEchoReply) {
    return FindICMPLocked(destination, ReadBE16(b, transport + 4), source) != nullptr;
  }
  return false;
}

void StackCore::DeliverInbound(uint16_t protocol, std::span<const uint8_t> bytes) {
  auto packet = ParseIPPacket(bytes);
  if (!packet || packet->fragment) return;
  if ((protocol == kIPv4Protocol) != (packet->version == 4)) return;
  std::shared_ptr<EndpointState> target;
  FullAddress from;
  std::span<const uint8_t> data;
  // The answer is put off until the lock is released, because AnswerEcho sends through SendIP,
  // which locks mu_ again.
  std::optional<ICMPEcho> echo_request;
  {
    std::shared_lock lock(mu_);
    if (closed_ || !OwnsLocked(packet->destination)) return;
    if (packet->protocol == kProtocolUDP) {
      auto udp = ParseUDP(*packet);
      if (!udp) return;
      target = FindUDPLocked(packet->destination, udp->destination_port, packet->source,
                             udp->source_port);
      from = FullAddress{0, packet->source, udp->source_port};
      data = udp->payload;
    } else if (auto echo = ParseICMPv4Echo(*packet)) {
      if (echo->type == kICMPEchoRequest) {
        echo_request = echo;
      } else {
        target = FindICMPLocked(packet->destination, echo->ident, packet->source);
        from = FullAddress{0, packet->source, echo->ident};
        data = echo->message;
      }
    }
  }
  if (echo_request) AnswerEcho(*packet, *echo_request);
  // The shared pointer keeps the endpoint alive if it is unregistered after the unlock. A full
  // queue drops the datagram without telling the sender.
  if (target) {
    from.nic = target->local.nic;
    target->Push(from, data);
  }
}

// The reply leaves from the address that was pinged. For a local ping this runs inside the
// sender's own SendIP call, and the nesting ends because a reply is queued, not answered.
void StackCore::AnswerEcho(const IPPacket& packet, const ICMPEcho& echo) {
  // RFC 1122 3.2.2.6: the reply carries the request's identifier, sequence and data.
  std::vector<uint8_t> reply(echo.message.begin(), echo.message.end());
  reply[0] = kICMPEchoReply;
  WriteBE16(reply, 2, 0);
  WriteBE16(reply, 2, Checksum(reply));
  (void)SendIP(packet.destination, packet.source, kProtocolICMP, {}, reply);
}

// The tables move into locals so that links are detached and endpoints closed without mu_. Wakes
// run by MarkClosed can then call back into the stack, where they find it closed.
void StackCore::Close() {
  std::map<NICID, NIC> nics;
  std::map<UDPKey, std::shared_ptr<EndpointState>> udp;
  std::map<ICMPKey, std::shared_ptr<EndpointState>> icmp;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    nics.swap(nics_);
    udp.swap(udp_);
    icmp.swap(icmp_);
    routes_.clear();
  }
  for (auto& [id, nic] : nics) nic.link->Detach();
  for (auto& [key, state] : udp) state->MarkClosed(ClosedStackError());
  for (auto& [key, state] : icmp) state->MarkClosed(ClosedStackError());
}

bool StackCore::IsClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

}  // namespace korvel::netstack::internal
