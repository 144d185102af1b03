// Internal to lib/netstack: the shared state behind Stack and its endpoints.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <vector>

#include "lib/netstack/endpoint.h"
#include "lib/netstack/link_endpoint.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/port_allocator.h"
#include "lib/netstack/stack.h"

namespace korvel::netstack::internal {

class StackCore;

enum class Transport { kUDP, kICMP };

Error ClosedEndpointError();
Error ClosedStackError();
Error TimeoutError();

// One endpoint's addresses, receive queue and deadlines, shared by its handle and
// the stack's demultiplexing tables.
struct EndpointState {
  EndpointState(Transport transport, FullAddress local, FullAddress remote, size_t limit,
                std::weak_ptr<StackCore> stack, PortReservation reservation);

  // Queues a copy of the datagram; false when closed or over the byte limit.
  bool Push(const FullAddress& from, std::span<const uint8_t> bytes);
  Result<ReadResult> Pop(std::span<uint8_t> buffer, const task::Context* ctx);
  void SetReadDeadline(Deadline deadline);
  void SetWriteDeadline(Deadline deadline);
  // kDeadlineExceeded once the write deadline has passed, the close error when closed.
  Status CheckWritable() const;
  // True for the call that closed it.
  bool MarkClosed(Error reason);
  void SetReadable(std::function<void()> wake);

  const Transport transport;
  const FullAddress local;
  const FullAddress remote;  // unset address for a listening UDP endpoint
  const size_t limit;
  const std::weak_ptr<StackCore> stack;

 private:
  struct Datagram {
    FullAddress from;
    std::vector<uint8_t> bytes;
  };
  mutable std::mutex mu_;  // guards the members below; leaf lock
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  size_t queued_bytes_ = 0;
  Deadline read_deadline_;
  Deadline write_deadline_;
  std::optional<Error> closed_;
  std::shared_ptr<const std::function<void()>> readable_;  // called outside mu_
  PortReservation reservation_;  // released on close
};

class StackCore : public std::enable_shared_from_this<StackCore> {
 public:
  explicit StackCore(StackOptions options);

  Status CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> link);
  Status AddAddress(NICID nic, const Prefix& address);
  Status RemoveAddress(NICID nic, const Address& address);
  Status AddRoute(const Route& route);

  // remote unset: a listening endpoint.
  Result<std::shared_ptr<EndpointState>> OpenUDP(const FullAddress& local, const FullAddress& remote);
  Result<std::shared_ptr<EndpointState>> OpenICMP(const FullAddress& local, const Address& remote);
  void Unregister(const EndpointState& state);

  Status SendUDP(const EndpointState& from, std::span<const uint8_t> payload, const FullAddress& to);
  Status SendICMPEcho(const EndpointState& from, std::span<const uint8_t> message);

  bool Claims(std::span<const uint8_t> packet) const;
  void DeliverInbound(uint16_t protocol, std::span<const uint8_t> packet);

  void Close();
  bool IsClosed() const;

 private:
  struct NIC {
    std::shared_ptr<LinkEndpoint> link;
    std::vector<Prefix> addresses;
  };
  struct UDPKey {
    Address local_address;
    uint16_t local_port = 0;
    Address remote_address;  // unset for a listener
    uint16_t remote_port = 0;
    friend auto operator<=>(const UDPKey&, const UDPKey&) = default;
  };
  struct ICMPKey {
    Address local_address;
    uint16_t ident = 0;
    friend auto operator<=>(const ICMPKey&, const ICMPKey&) = default;
  };
  struct Egress {
    bool local = false;
    std::shared_ptr<LinkEndpoint> link;
    size_t mtu = 0;
  };

  Status SendIP(const Address& source, const Address& destination, uint8_t protocol,
                std::span<const uint8_t> transport_header, std::span<const uint8_t> payload);
  Result<Egress> EgressLocked(const Address& source, const Address& destination) const;
  bool OwnsLocked(const Address& address) const;
  Status CheckLocalLocked(const FullAddress& local) const;
  bool UDPPortUsedLocked(const Address& address, uint16_t port) const;
  std::shared_ptr<EndpointState> FindUDPLocked(const Address& destination, uint16_t destination_port,
                                               const Address& source, uint16_t source_port) const;
  std::shared_ptr<EndpointState> FindICMPLocked(const Address& destination, uint16_t ident,
                                                const Address& source) const;
  void AnswerEcho(const IPPacket& packet, const ICMPEcho& echo);

  const StackOptions options_;
  std::atomic<uint16_t> next_ip_ident_;
  // Guards the members below. Never held while an endpoint's queue or a link is
  // touched, so delivery and sending may call back into the stack.
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<NICID, NIC> nics_;
  std::vector<Route> routes_;
  std::map<UDPKey, std::shared_ptr<EndpointState>> udp_;
  std::map<ICMPKey, std::shared_ptr<EndpointState>> icmp_;
  std::minstd_rand ident_random_;
};

}  // namespace korvel::netstack::internal
