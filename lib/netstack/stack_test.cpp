/*
 * Exercises the stack through its public handles: pairs of stacks joined by a wire, single stacks
 * whose link is fed hand-made packets, and stacks closed while in use. Host gives a stack with one
 * address and a default route, Wire carries packets between two of them on background tasks, and
 * Inbound builds the packets a peer would send. The results are checked at the endpoints, in the
 * link's outbound queue or through Claims.
 */
#include "lib/netstack/stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fsutil/unique_fd.h"
#include "lib/netstack/checksum.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/testing/addresses.h"
#include "lib/task/group.h"

namespace korvel::netstack {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using testing::A;
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }
// A negative duration gives a deadline already past, which the tests use to read or write without
// waiting.
Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

const Address kAddrA = A("198.18.0.1");
const Address kAddrB = A("198.18.0.2");

// A stack on NIC 1 with one address and a default route.
struct Host {
  explicit Host(const Address& address, size_t queue = 256, uint32_t mtu = 1420)
      : link(std::make_shared<LinkEndpoint>(queue, mtu)) {
    EXPECT_TRUE(stack.CreateNIC(1, link));
    // Routing goes by the route table and not by this prefix, so it is the default route below
    // that makes other hosts reachable.
    EXPECT_TRUE(stack.AddAddress(1, Prefix(address, address.BitLen())));
    EXPECT_TRUE(stack.AddRoute(Route{*Prefix::Parse(address.Is4() ? "0.0.0.0/0" : "::/0"), 1}));
  }
  std::shared_ptr<LinkEndpoint> link;
  Stack stack;
};

// Carries every outbound packet of each link into the other one.
class Wire {
 public:
  Wire(Host& a, Host& b) {
    Carry(a.link, b.link);
    Carry(b.link, a.link);
  }

 private:
  void Carry(std::shared_ptr<LinkEndpoint> from, std::shared_ptr<LinkEndpoint> to) {
    // The task holds both links by shared pointer, so they stay valid for as long as it runs. It
    // ends when ReadOutbound returns no packet.
    group_.Go([from, to](const task::Context& ctx) {
      while (auto packet = from->ReadOutbound(ctx)) to->InjectInbound(packet->protocol, packet->data);
    });
  }
  task::TaskGroup group_;
};

// The checksum and identifier stay zero because SendICMPEcho fills in both; type, sequence and
// data are the caller's part.
Bytes EchoRequest(uint16_t sequence, std::string_view data) {
  // Sized at once: g++ 12 at -O2 takes an insert after the 8-byte header for
  // a write past it (a false -Warray-bounds).
  Bytes m(8 + data.size(), 0);
  m[0] = kICMPEchoRequest;
  WriteBE16(m, 6, sequence);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  return m;
}

// A failed read is recorded with its error text and gives an empty string, so the calling test
// goes on. Text beyond 4096 bytes would be cut by Pop.
std::string ReadText(const DatagramEndpoint& endpoint, ReadResult* result = nullptr) {
  Bytes buf(4096);
  auto r = endpoint.ReadFrom(buf);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  if (!r) return "";
  if (result != nullptr) *result = *r;
  return std::string(buf.begin(), buf.begin() + static_cast<long>(r->size));
}

TEST(StackTest, UDPBetweenTwoStacks) {
  Host a(kAddrA), b(kAddrB);
  Wire wire(a, b);
  auto server = b.stack.ListenUDP({1, kAddrB, 53});
  ASSERT_TRUE(server);
  auto client = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 53});
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_NE(client->LocalAddress().port, 0);
  // Five seconds is an upper bound, not a delay: the read returns once data is queued, and a lost
  // packet fails the test instead of hanging it.
  server->SetReadDeadline(In(5s));
  client->SetReadDeadline(In(5s));

  ASSERT_TRUE(client->Write(B("query")));
  ReadResult from;
  EXPECT_EQ(ReadText(*server, &from), "query");
  EXPECT_EQ(from.from.address, kAddrA);
  EXPECT_EQ(from.from.port, client->LocalAddress().port);
  ASSERT_TRUE(server->WriteTo(B("answer"), from.from));
  EXPECT_EQ(ReadText(*client), "answer");
}

TEST(StackTest, LargeDatagramsLeaveAsFragmentsThatFitTheMTU) {
  Host a(kAddrA);
  auto client = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 9});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Write(Bytes(3000, 7)));
  // The 3000 bytes and the UDP header make 3008. An MTU of 1420 less a 20-byte IPv4 header leaves
  // 1400 per packet, a multiple of 8 as fragment offsets need, so they split into 1400, 1400 and
  // 208.
  EXPECT_EQ(a.link->OutboundQueued(), 3u);
  while (auto p = a.link->TryReadOutbound()) EXPECT_LE(p->data.size(), 1420u);
}

// With both addresses on one stack, EgressLocked picks the local path and SendIP calls
// DeliverInbound directly, so the link's outbound queue must stay empty for both UDP and ping.
TEST(StackTest, LocalDeliveryStaysInsideTheStack) {
  Host a(kAddrA);
  ASSERT_TRUE(a.stack.AddAddress(1, *Prefix::Parse("198.18.0.9/32")));
  auto server = a.stack.ListenUDP({1, A("198.18.0.9"), 53});
  auto client = a.stack.DialUDP({1, kAddrA, 0}, {1, A("198.18.0.9"), 53});
  ASSERT_TRUE(server && client);
  server->SetReadDeadline(In(5s));
  ASSERT_TRUE(client->Write(B("hello")));
  EXPECT_EQ(ReadText(*server), "hello");
  EXPECT_EQ(a.link->OutboundQueued(), 0u);

  auto ping = a.stack.DialICMPv4({1, kAddrA, 0}, A("198.18.0.9"));
  ASSERT_TRUE(ping);
  ping->SetReadDeadline(In(5s));
  ASSERT_TRUE(ping->Write(EchoRequest(1, "korvelping")));
  std::string reply = ReadText(*ping);
  ASSERT_EQ(reply.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(reply[0]), kICMPEchoReply);
  EXPECT_EQ(reply.substr(8), "korvelping");
  EXPECT_EQ(a.link->OutboundQueued(), 0u);
}

TEST(StackTest, EchoIsAnsweredAndMatchedByIdentifierAndSource) {
  Host a(kAddrA), b(kAddrB);
  Wire wire(a, b);
  auto ping = a.stack.DialICMPv4({1, kAddrA, 0}, kAddrB);
  ASSERT_TRUE(ping);
  // The port field of an ICMP endpoint's address holds its echo identifier, chosen from 1 to 65535
  // when the caller passes 0.
  uint16_t ident = ping->LocalAddress().port;
  EXPECT_NE(ident, 0);
  ping->SetReadDeadline(In(5s));
  ASSERT_TRUE(ping->Write(EchoRequest(7, "data")));
  std::string reply = ReadText(*ping);
  ASSERT_EQ(reply.size(), 12u);
  Bytes bytes(reply.begin(), reply.end());
  EXPECT_EQ(bytes[0], kICMPEchoReply);
  EXPECT_EQ(ReadBE16(bytes, 4), ident);
  EXPECT_EQ(ReadBE16(bytes, 6), 7);
  // Summing a message together with its correct checksum gives 0, so this verifies the field that
  // AnswerEcho rewrote.
  EXPECT_EQ(Checksum(bytes), 0);
}

// Builds packets as they would come back from the network towards kAddrA.
struct Inbound {
  static Bytes UDP(const Address& src, uint16_t sport, const Address& dst, uint16_t dport) {
    Bytes payload{1, 2, 3, 4};
    auto h = EncodeUDPHeader(src, sport, dst, dport, payload);
    // Four payload bytes stay far below the MTU of 1500, so there is one packet and front() is the
    // whole datagram.
    return EncodeIPPackets(src, dst, kProtocolUDP, 1, h, payload, 1500)->front();
  }
  static Bytes Echo(uint8_t type, const Address& src, uint16_t ident, const Address& dst) {
    Bytes m{type, 0, 0, 0, 0, 0, 0, 1};
    WriteBE16(m, 4, ident);
    WriteBE16(m, 2, Checksum(m));
    return EncodeIPPackets(src, dst, kProtocolICMP, 1, {}, m, 1500)->front();
  }
};

// A connection's UDP packet is claimed only if both addresses and both ports match, a listener's
// if just the local pair does, and an echo reply if local address, identifier and source agree.
TEST(StackTest, ClaimsOnlyPacketsOfAnOpenEndpointsFullTuple) {
  Host a(kAddrA);
  auto conn = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  auto listener = a.stack.ListenUDP({1, kAddrA, 5353});
  auto ping = a.stack.DialICMPv4({1, kAddrA, 0}, kAddrB);
  ASSERT_TRUE(conn && listener && ping);
  uint16_t port = conn->LocalAddress().port;
  uint16_t ident = ping->LocalAddress().port;
  const Address other = A("198.18.0.3");

  // Takes the packet by value, so each change works on its own copy. Checksums are not redone,
  // since Claims does not look at them.
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes packet;
    bool claimed;
  };
  // In the last four cases, 0x44 is version 4 with a header of 4 * 4 = 16 bytes, below the minimum
  // of 20; 0x20 in byte 6 sets the more-fragments bit; 19 bytes cannot hold an IPv4 header; and
  // 0x55 is version 5.
  std::vector<Case> cases{
      {"reply of the connection", Inbound::UDP(kAddrB, 7, kAddrA, port), true},
      {"same port, other source port", Inbound::UDP(kAddrB, 8, kAddrA, port), false},
      {"same port, other source address", Inbound::UDP(other, 7, kAddrA, port), false},
      {"to the listener from anyone", Inbound::UDP(other, 1234, kAddrA, 5353), true},
      {"to an unused port", Inbound::UDP(kAddrB, 7, kAddrA, 9), false},
      {"to another address", Inbound::UDP(kAddrB, 7, other, port), false},
      {"echo reply of the echo endpoint", Inbound::Echo(kICMPEchoReply, kAddrB, ident, kAddrA), true},
      {"echo reply from another source", Inbound::Echo(kICMPEchoReply, other, ident, kAddrA), false},
      {"echo reply, other identifier",
       Inbound::Echo(kICMPEchoReply, kAddrB, static_cast<uint16_t>(ident + 1), kAddrA), false},
      {"echo request", Inbound::Echo(kICMPEchoRequest, kAddrB, ident, kAddrA), false},
      {"header length below five",
       with(Inbound::UDP(kAddrB, 7, kAddrA, port), [](Bytes& b) { b[0] = 0x44; }), false},
      {"a fragment", with(Inbound::UDP(kAddrB, 7, kAddrA, port), [](Bytes& b) { b[6] = 0x20; }), false},
      {"19 bytes", with(Inbound::UDP(kAddrB, 7, kAddrA, port), [](Bytes& b) { b.resize(19); }), false},
      {"version 5", with(Inbound::UDP(kAddrB, 7, kAddrA, port), [](Bytes& b) { b[0] = 0x55; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(a.stack.Claims(c.packet), c.claimed) << c.name;

  // Once closed, a late reply belongs to nobody.
  ASSERT_TRUE(conn->Close());
  EXPECT_FALSE(a.stack.Claims(Inbound::UDP(kAddrB, 7, kAddrA, port)));
  ping->Close();
  EXPECT_FALSE(a.stack.Claims(Inbound::Echo(kICMPEchoReply, kAddrB, ident, kAddrA)));
}

// Only the third packet may arrive: the first comes from the wrong source, the second under the
// wrong protocol number. The first read consumes it, and the second has to time out, which shows
// that nothing else was queued.
TEST(StackTest, InjectedDatagramsReachTheirEndpointOnly) {
  Host a(kAddrA);
  auto conn = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  ASSERT_TRUE(conn);
  uint16_t port = conn->LocalAddress().port;
  a.link->InjectInbound(kIPv4Protocol, Inbound::UDP(A("198.18.0.3"), 7, kAddrA, port));
  auto good = Inbound::UDP(kAddrB, 7, kAddrA, port);
  a.link->InjectInbound(kIPv6Protocol, good);  // wrong network protocol for the packet
  a.link->InjectInbound(kIPv4Protocol, good);
  conn->SetReadDeadline(In(5s));
  ReadResult r;
  EXPECT_EQ(ReadText(*conn, &r).size(), 4u);
  EXPECT_EQ(r.from.address, kAddrB);
  conn->SetReadDeadline(In(20ms));
  Bytes buf(64);
  EXPECT_TRUE(conn->Read(buf).error().Is(ErrorCode::kDeadlineExceeded));
}

// The same IPv6 packet goes to both stacks. The first owns no such address, so DeliverInbound
// drops it; the second has it and queues it for its listener.
TEST(StackTest, IPv6IsDroppedUnlessAnIPv6AddressIsConfigured) {
  Host a(kAddrA);
  Host six(A("fd00::1"));
  auto v4 = a.stack.ListenUDP({1, kAddrA, 53});
  auto v6 = six.stack.ListenUDP({1, A("fd00::1"), 53});
  ASSERT_TRUE(v4 && v6);
  a.link->InjectInbound(kIPv6Protocol, Inbound::UDP(A("fd00::2"), 9, A("fd00::1"), 53));
  six.link->InjectInbound(kIPv6Protocol, Inbound::UDP(A("fd00::2"), 9, A("fd00::1"), 53));
  v6->SetReadDeadline(In(5s));
  EXPECT_EQ(ReadText(*v6).size(), 4u);
  v4->SetReadDeadline(In(20ms));
  Bytes buf(64);
  EXPECT_FALSE(v4->Read(buf));
  // Families never mix on one endpoint.
  EXPECT_EQ(a.stack.DialUDP({1, kAddrA, 0}, {1, A("fd00::2"), 53}).error().What(),
            "address family not supported by protocol");
}

TEST(StackTest, ReadsEndByDeadlineContextOrClose) {
  Host a(kAddrA);
  auto conn = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  ASSERT_TRUE(conn);
  Bytes buf(64);

  conn->SetReadDeadline(In(-1ms));
  auto timed_out = conn->Read(buf);
  EXPECT_TRUE(timed_out.error().Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(timed_out.error().What(), "i/o timeout");

  // Without a deadline, the context is the only thing left to end this read, and it wakes Pop
  // through AfterCancel.
  conn->SetReadDeadline(std::nullopt);
  auto ctx = task::Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(conn->Read(buf, ctx).error().Is(ErrorCode::kDeadlineExceeded));

  // The delay gives the read below time to block, so the close has to wake a waiting reader. The
  // thread is joined when the test ends.
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    conn->Close();
  });
  auto closed = conn->Read(buf);
  EXPECT_TRUE(closed.error().Is(ErrorCode::kClosed));
  EXPECT_FALSE(conn->Write(B("x")));

  auto late = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  ASSERT_TRUE(late);
  // A write deadline is checked and never waited for, so one in the past fails the write at once.
  late->SetWriteDeadline(In(-1ms));
  EXPECT_TRUE(late->Write(B("x")).error().Is(ErrorCode::kDeadlineExceeded));
}

// The readiness wake lets a reader wait without a thread: it must come for
// each queued datagram and for the close, and only while set.
TEST(StackTest, ReadableWakesForEachQueuedDatagramAndTheClose) {
  Host a(kAddrA);
  auto conn = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  ASSERT_TRUE(conn);
  const uint16_t port = conn->LocalAddress().port;
  std::atomic<int> wakes = 0;
  conn->OnReadable([&] { ++wakes; });

  a.link->InjectInbound(kIPv4Protocol, Inbound::UDP(A("198.18.0.3"), 7, kAddrA, port));  // not its peer
  EXPECT_EQ(wakes, 0);
  a.link->InjectInbound(kIPv4Protocol, Inbound::UDP(kAddrB, 7, kAddrA, port));
  a.link->InjectInbound(kIPv4Protocol, Inbound::UDP(kAddrB, 7, kAddrA, port));
  EXPECT_EQ(wakes, 2);
  // A deadline already past still hands out what is queued: the reader's drain.
  conn->SetReadDeadline(In(-1ms));
  Bytes buf(64);
  EXPECT_TRUE(conn->Read(buf));
  EXPECT_TRUE(conn->Read(buf));
  EXPECT_TRUE(conn->Read(buf).error().Is(ErrorCode::kDeadlineExceeded));

  conn->OnReadable(nullptr);
  // This datagram is queued without a wake. Setting the function again does not report it, so the
  // count of 3 comes from the close alone.
  a.link->InjectInbound(kIPv4Protocol, Inbound::UDP(kAddrB, 7, kAddrA, port));
  EXPECT_EQ(wakes, 2);
  conn->OnReadable([&] { ++wakes; });
  EXPECT_TRUE(conn->Close());
  EXPECT_EQ(wakes, 3);
  conn->OnReadable([&] { ++wakes; });  // closed: never called
  EXPECT_TRUE(conn->Close());
  EXPECT_EQ(wakes, 3);
}

TEST(StackTest, HandlesOutliveTheStack) {
  std::optional<UDPEndpoint> conn;
  std::optional<ICMPEndpoint> ping;
  std::shared_ptr<LinkEndpoint> link;
  {
    Host a(kAddrA);
    link = a.link;
    conn.emplace(*a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7}));
    ping.emplace(*a.stack.DialICMPv4({1, kAddrA, 0}, kAddrB));
    // Declared after the host, so it is joined before the stack is destroyed; the read ends
    // because Close marks the endpoint closed.
    std::jthread reader([&] {
      Bytes buf(64);
      EXPECT_TRUE(conn->Read(buf).error().Is(ErrorCode::kClosed));
    });
    std::this_thread::sleep_for(10ms);
    a.stack.Close();
    EXPECT_TRUE(a.stack.IsClosed());
    EXPECT_TRUE(a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7}).error().Is(ErrorCode::kClosed));
    EXPECT_FALSE(a.stack.AddAddress(1, *Prefix::Parse("198.18.0.5/32")));
  }
  Bytes buf(64);
  EXPECT_TRUE(conn->Write(B("x")).error().Is(ErrorCode::kClosed));
  EXPECT_TRUE(conn->Read(buf).error().Is(ErrorCode::kClosed));
  EXPECT_TRUE(ping->Write(EchoRequest(1, "")).error().Is(ErrorCode::kClosed));
  EXPECT_TRUE(conn->Close());
  link->InjectInbound(kIPv4Protocol, Inbound::UDP(kAddrB, 7, kAddrA, 1));
}

TEST(StackTest, RefusesWhatItCannotDo) {
  // Room for one packet makes the second write fail: nobody reads the link, WriteOutbound refuses,
  // and SendIP returns ENOBUFS.
  Host a(kAddrA, /*queue=*/1);
  auto conn = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(B("one")));
  EXPECT_EQ(conn->Write(B("two")).error().What(), "no buffer space available");

  EXPECT_EQ(a.stack.DialUDP({1, kAddrB, 0}, {1, kAddrA, 7}).error().What(),
            "cannot assign requested address");
  EXPECT_EQ(a.stack.AddAddress(1, Prefix(kAddrA, 32)).error().What(), "duplicate address 198.18.0.1");
  EXPECT_EQ(a.stack.AddAddress(2, Prefix(kAddrB, 32)).error().What(), "unknown NIC 2");
  EXPECT_FALSE(a.stack.CreateNIC(1, std::make_shared<LinkEndpoint>(1, 1420)));
  EXPECT_FALSE(Stack().CreateNIC(1, a.link));  // attached to a already

  ASSERT_TRUE(a.stack.ListenUDP({1, kAddrA, 53}));
  auto listener = a.stack.ListenUDP({1, kAddrA, 6000});
  EXPECT_EQ(a.stack.ListenUDP({1, kAddrA, 6000}).error().What(), "address already in use");

  // Dialling needs an owned local address but no route. The route is looked up for each send, so
  // its absence shows up at Write.
  Stack no_route;
  auto link = std::make_shared<LinkEndpoint>(4, 1420);
  ASSERT_TRUE(no_route.CreateNIC(1, link));
  ASSERT_TRUE(no_route.AddAddress(1, Prefix(kAddrA, 32)));
  auto lost = no_route.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Write(B("x")).error().What(), "network is unreachable");
}

TEST(StackTest, AllocatedPortsAreReservedOnTheHost) {
  // The address need not be on any interface: the reservation binds freely.
  Host a(kAddrA), other(kAddrA);
  // The two stacks share no table, so it is the reservation on the host that keeps their ports
  // apart.
  auto first = a.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  auto second = other.stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 7});
  ASSERT_TRUE(first && second);
  uint16_t port = first->LocalAddress().port;
  EXPECT_NE(port, second->LocalAddress().port);

  // IP_FREEBIND allows a bind to an address no interface has, so a failure points to the port
  // being taken.
  auto host_bind = [&](uint16_t p) {
    fsutil::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(p);
    std::memcpy(&sa.sin_addr, kAddrA.Bytes().data(), 4);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  };
  EXPECT_FALSE(host_bind(port));
  first->Close();
  EXPECT_TRUE(host_bind(port));
}

// Four workers open, use and drop endpoints while both stacks close under them. Their results are
// ignored, as the aim is to finish without a crash or a hang.
TEST(StackTest, ConcurrentUseAndCloseAreSafe) {
  auto a = std::make_unique<Host>(kAddrA);
  auto b = std::make_unique<Host>(kAddrB);
  auto server = b->stack.ListenUDP({1, kAddrB, 53});
  ASSERT_TRUE(server);
  std::atomic<bool> stop{false};
  {
    Wire wire(*a, *b);
    task::TaskGroup group;
    group.Go([&](const task::Context&) {
      Bytes buf(128);
      server->SetReadDeadline(std::nullopt);
      while (auto r = server->ReadFrom(buf)) (void)server->WriteTo(std::span(buf).first(r->size), r->from);
    });
    for (int t = 0; t < 4; ++t) {
      group.Go([&](const task::Context&) {
        Bytes buf(128);
        while (!stop) {
          auto conn = a->stack.DialUDP({1, kAddrA, 0}, {1, kAddrB, 53});
          // Once the stack is closed every dial fails, and the worker keeps trying until stop is
          // set.
          if (!conn) continue;
          conn->SetReadDeadline(In(200ms));
          (void)conn->Write(B("ping"));
          (void)conn->Read(buf);
          auto ping = a->stack.DialICMPv4({1, kAddrA, 0}, kAddrB);
          if (ping) (void)ping->Write(EchoRequest(1, "x"));
        }
      });
    }
    std::this_thread::sleep_for(200ms);
    a->stack.Close();
    b->stack.Close();
    // Set after both closes, so workers can also run against closed stacks for a moment. Leaving
    // the block then destroys the group before the wire, in reverse order of declaration.
    stop = true;
  }
  EXPECT_TRUE(server->Read(std::span<uint8_t>()).error().Is(ErrorCode::kClosed));
}

}  // namespace
}  // namespace korvel::netstack
