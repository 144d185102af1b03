/*
 * Exercises SharedBind over real loopback sockets, with a Peer as the remote end and a Batch as
 * the buffers of a WireGuard device. The fixture makes one bind with a random cipher; a test opens
 * a device bind on it, sends from the peer, and calls the receive function itself, so
 * classification runs on the test's own thread. Tests of waiting and waking run the receive
 * function through ReceiveAsync instead. Derived fixtures set limits_ or udpOffloads_ before the
 * base SetUp, which reads them to build the bind.
 */
#include "engine/internal/bind/shared_bind.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/bind/udp_socket.h"
#include "engine/internal/obfs/key.h"
#include "engine/internal/obfs/obfs.h"
#include "lib/wireguard/udp_segment.h"
#include "tests/fixtures/random/random_bytes.h"

namespace korvel::engine::internal::bind {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using wireguard::Endpoint;
using wireguard::IpAddress;

using korvel::testing::RandomBytes;

// A message with a WireGuard header, the type byte and three zero bytes, followed by random
// content. The size must be at least 4.
Bytes Message(uint8_t type, size_t size) {
  Bytes message = RandomBytes(size);
  message[0] = type;
  message[1] = message[2] = message[3] = 0;
  return message;
}

// The marker has 15 bytes, so with an 8-byte token the default size of 23 changes nothing. A
// larger size pads with 0x77: 64 adds 41 bytes. A smaller one would cut the token.
Bytes Magic(std::string_view marker, const Bytes& token, size_t size = kMagicPacketSize) {
  Bytes datagram(marker.begin(), marker.end());
  datagram.insert(datagram.end(), token.begin(), token.end());
  datagram.resize(size, 0x77);
  return datagram;
}

// The parse result is used unchecked, so the address must be a valid literal.
Endpoint Loopback(uint16_t port, const char* address = "127.0.0.1") {
  return Endpoint(*IpAddress::Parse(address), port);
}

// A plain UDP socket playing the remote end.
class Peer {
 public:
  // Binds to port 0 and reads back the port the kernel chose, because the tests compare endpoint()
  // with the sender the bind reports. The check is an EXPECT since gtest's ASSERT macros cannot be
  // used in a constructor.
  explicit Peer(const char* address = "127.0.0.1") {
    auto parsed = *IpAddress::Parse(address);
    fd_.Reset(::socket(parsed.IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage local{};
    socklen_t length = Endpoint(parsed, 0).ToSockaddr(local, false);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), length), 0);
    endpoint_ = Endpoint(parsed, *LocalPort(fd_.get()));
  }
  const Endpoint& endpoint() const { return endpoint_; }

  // Sends the datagrams as few segmented messages as the kernel takes, the
  // way the bind itself sends; the number of messages it took.
  size_t SendSegmented(const Endpoint& to, const std::vector<Bytes>& datagrams) {
    wireguard::UdpSegmentation segmentation;
    segmentation.Probe(fd_.get());
    std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
    sockaddr_storage address{};
    socklen_t length = to.ToSockaddr(address, false);
    wireguard::SegmentedBatch batch;
    batch.Plan(spans, address, length, segmentation.enabled());
    // The callback is asked when the socket cannot take more; false gives up instead of waiting,
    // and the expectation then fails.
    EXPECT_TRUE(batch.Send(fd_.get(), 0, segmentation, [] { return false; }));
    return batch.MessageSizes().size();
  }

  void SendTo(const Endpoint& to, const Bytes& data) {
    sockaddr_storage address{};
    socklen_t length = to.ToSockaddr(address, false);
    ASSERT_EQ(::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram within the timeout.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = 2000ms) {
    // Both a time-out (0) and a poll error (-1) end as no datagram.
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // Larger than any UDP payload, so nothing is cut off. An empty datagram comes back as empty
    // Bytes, not as nullopt.
    Bytes data(65536);
    ssize_t n = ::recv(fd_.get(), data.data(), data.size(), 0);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<size_t>(n));
    return data;
  }

 private:
  fsutil::UniqueFd fd_;
  Endpoint endpoint_;
};

// The buffers a WireGuard device offers one receive call.
struct Batch {
  // The views point into storage, so storage must not be resized afterwards, and a copied Batch
  // would still receive into the buffers of the original.
  explicit Batch(size_t count = SharedBind::kBatchSize) : storage(count, Bytes(2048)), sizes(count), endpoints(count) {
    for (auto& buffer : storage) views.emplace_back(buffer);
  }
  Result<size_t> Receive(const wireguard::ReceiveFunc& receive) { return receive(views, sizes, endpoints); }
  // Meaningful only for i below the count the last Receive returned; the next Receive overwrites
  // the buffers, so the bytes are copied out.
  Bytes Packet(size_t i) const { return Bytes(storage[i].begin(), storage[i].begin() + sizes[i]); }

  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> views;
  std::vector<size_t> sizes;
  std::vector<Endpoint> endpoints;
};

// Each test gets its own bind on a port chosen by the kernel and its own cipher. Passing the
// cipher in the options keeps the process-wide key out of these tests.
class SharedBindTest : public ::testing::Test {
 protected:
  // Options() is read here, so a derived fixture has to change limits_ or udpOffloads_ before
  // calling this.
  void SetUp() override {
    auto socket = OpenUDPSocket(0);
    ASSERT_TRUE(socket) << socket.error().What();
    auto bind = SharedBind::New(std::move(*socket), Options());
    ASSERT_TRUE(bind) << bind.error().What();
    bind_ = *bind;
    self_ = Loopback(bind_->Port());
  }
  void TearDown() override {
    // Drops only the fixture's reference. Device binds are locals of the test body and have given
    // theirs back by now, so this is the closing Release unless the test closed the bind itself.
    if (bind_ && !bind_->IsClosed()) (void)bind_->Release();
  }
  SharedBindOptions Options() {
    return {.magic_reply_limits = limits_, .cipher = cipher_, .udp_offloads = udpOffloads_};
  }

  // Opens a device bind and returns its socket receive function.
  wireguard::ReceiveFunc OpenDevice(wireguard::Bind& device) {
    auto opened = device.Open(0);
    EXPECT_TRUE(opened) << opened.error().What();
    EXPECT_EQ(opened->receivers.size(), 2u);
    // The first receiver reads the socket; the second is the queue's and carries none of the
    // datagrams these tests send.
    return opened->receivers.at(0);
  }

  MagicReplyLimits limits_;
  bool udpOffloads_ = true;
  std::shared_ptr<const obfs::SM4Cipher> cipher_ =
      std::make_shared<const obfs::SM4Cipher>(obfs::NewSM4Cipher(RandomBytes(16)).value());
  std::shared_ptr<SharedBind> bind_;
  Endpoint self_;
};

// The empty descriptor is refused before the cipher is looked at or a socket adopted.
TEST_F(SharedBindTest, NewNeedsASocket) {
  auto bind = SharedBind::New(fsutil::UniqueFd(), Options());
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().What(), "udpConn cannot be nil");
}

// In a child process, so that no process-wide key of this binary is fixed.
[[noreturn]] void NewWithoutKey() {
  // Neither source can yield a key: the variable is removed in case the environment had it, and
  // the file does not exist.
  unsetenv("KORVEL_TEST_NO_KEY");
  (void)obfs::InitProcessCipher({.environment_variable = "KORVEL_TEST_NO_KEY", .file = "/nonexistent/key"});
  // Default options carry no cipher, so New turns to the process-wide one and must return its
  // error.
  auto bind = SharedBind::New(*OpenUDPSocket(0));
  bool refused = !bind && bind.error().What().starts_with("no obfuscation key: KORVEL_TEST_NO_KEY must reach the engine");
  std::exit(refused ? 0 : 1);
}

TEST(SharedBindDeathTest, RefusesToRunWithoutObfuscationKey) {
  // The child reports through its exit code: 0 when New refused with the expected message, 1
  // otherwise.
  EXPECT_EXIT(NewWithoutKey(), ::testing::ExitedWithCode(0), "");
}

// The shared socket is bound before any device opens it, so Open can only report the port it
// already has. Parse errors must reach the device with the same text as Endpoint::Parse gives.
TEST_F(SharedBindTest, DeviceSlots) {
  auto device = bind_->NewDeviceBind();
  auto opened = device->Open(51820);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->port, bind_->Port()) << "the requested port is ignored";
  EXPECT_EQ(device->BatchSize(), 128u);
  EXPECT_TRUE(device->SetMark(0x1234));
  auto endpoint = device->ParseEndpoint("[2001:db8::1]:51820");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->ToString(), "[2001:db8::1]:51820");
  EXPECT_EQ(device->ParseEndpoint("nonsense").error().What(),
            Endpoint::Parse("nonsense").error().What());
}

TEST_F(SharedBindTest, MagicRequestsAreAnsweredAndConsumed) {
  auto device = bind_->NewDeviceBind();
  auto receive = OpenDevice(*device);
  Peer peer;
  Batch batch;
  // The exact request size and a padded one. The answer has 23 bytes in both cases, so the 41
  // padding bytes are not echoed.
  for (size_t size : {kMagicPacketSize, size_t{64}}) {
    SCOPED_TRACE(size);
    Bytes token = RandomBytes(8);
    peer.SendTo(self_, Magic(kMagicRequestMarker, token, size));
    // A batch of consumed datagrams returns 0 rather than waiting for more, and the answer has
    // been sent by then.
    auto count = batch.Receive(receive);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u) << "WireGuard never sees a magic request";
    auto answer = peer.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Magic(kMagicResponseMarker, token)) << "exactly 23 bytes, the same 8";
    EXPECT_FALSE(peer.Receive(50ms)) << "one answer only";
  }

  // One byte short of a request: an ordinary datagram.
  Bytes almost = Magic(kMagicRequestMarker, RandomBytes(7), 22);
  // 15 marker bytes and 7 token bytes make 22, one below kMagicPacketSize, so it must be delivered
  // unchanged and left unanswered.
  peer.SendTo(self_, almost);
  auto count = batch.Receive(receive);
  ASSERT_TRUE(count);
  ASSERT_EQ(*count, 1u);
  EXPECT_EQ(batch.Packet(0), almost);
  EXPECT_EQ(batch.endpoints[0], peer.endpoint());
  EXPECT_FALSE(peer.Receive(50ms));
}

TEST_F(SharedBindTest, MagicResponsesGoToTheCallback) {
  auto device = bind_->NewDeviceBind();
  auto receive = OpenDevice(*device);
  Peer peer;
  Batch batch;
  Bytes token = RandomBytes(8);

  // No callback is stored yet; the response must still be consumed and not passed on to WireGuard.
  peer.SendTo(self_, Magic(kMagicResponseMarker, token));
  auto count = batch.Receive(receive);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u) << "consumed without a callback too";

  std::promise<std::pair<Endpoint, Bytes>> got;
  bind_->SetMagicResponseCallback([&](const Endpoint& sender, std::span<const uint8_t, 8> echoed) {
    // The echoed bytes are valid only during the call, so they are copied. A second response would
    // make set_value throw, which also guards against a double delivery.
    got.set_value({sender, Bytes(echoed.begin(), echoed.end())});
  });
  // With 30 bytes, the 7 after the token must be ignored.
  peer.SendTo(self_, Magic(kMagicResponseMarker, token, 30));
  count = batch.Receive(receive);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  // The callback ran inside the Receive above, on this thread, so the value is already there. Had
  // it not run, this would block.
  auto [sender, echoed] = got.get_future().get();
  EXPECT_EQ(sender, peer.endpoint());
  EXPECT_EQ(echoed, token);
  // The callback refers to the local promise, so it is removed before that goes out of scope.
  bind_->SetMagicResponseCallback(nullptr);
}

// Five datagrams are queued and the first and third are consumed, so the second, fourth and fifth
// must move to slots 0, 1 and 2 with their sizes and senders.
TEST_F(SharedBindTest, BatchDeliversWireGuardMessagesInOrder) {
  auto device = bind_->NewDeviceBind();
  auto receive = OpenDevice(*device);
  Peer peer;
  Bytes initiation = Message(1, 148);
  Bytes obfuscatedInitiation;
  obfs::Obfuscate(*cipher_, initiation, obfuscatedInitiation);
  // The 148-byte initiation grows by at least 16 bytes on the wire, so restoring it has to shorten
  // the datagram as well as change its content.
  ASSERT_GE(obfuscatedInitiation.size(), 164u);
  Bytes plainTransport = Message(4, 96);
  Bytes transport = Message(4, 1200);
  Bytes obfuscatedTransport;
  obfs::Obfuscate(*cipher_, transport, obfuscatedTransport);

  // Loopback queues each datagram before sendto returns, so one read sees all.
  peer.SendTo(self_, Magic(kMagicRequestMarker, RandomBytes(8)));
  peer.SendTo(self_, obfuscatedInitiation);
  peer.SendTo(self_, Magic(kMagicResponseMarker, RandomBytes(8)));
  peer.SendTo(self_, plainTransport);
  peer.SendTo(self_, obfuscatedTransport);
  Batch batch;
  // A single call, which also shows that magic datagrams in between do not split a batch.
  auto count = batch.Receive(receive);
  ASSERT_TRUE(count);
  ASSERT_EQ(*count, 3u);
  EXPECT_EQ(batch.Packet(0), initiation) << "restored to the plain 148 bytes";
  EXPECT_EQ(batch.Packet(1), plainTransport) << "plain WireGuard passes unchanged";
  EXPECT_EQ(batch.Packet(2), transport);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(batch.endpoints[i], peer.endpoint());

  // A batch of only magic datagrams yields nothing and no error.
  peer.SendTo(self_, Magic(kMagicResponseMarker, RandomBytes(8)));
  peer.SendTo(self_, Magic(kMagicResponseMarker, RandomBytes(8)));
  count = batch.Receive(receive);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
}

// One batch holds an initiation, which grows, a transport message, which keeps its size, and 40
// random bytes, which must leave as they are.
TEST_F(SharedBindTest, SendObfuscatesWireGuardMessagesOnly) {
  auto device = bind_->NewDeviceBind();
  Peer peer;
  const Bytes initiation = Message(1, 148);
  const Bytes transport = Message(4, 1400);
  const Bytes other = RandomBytes(40);
  // The bind is given copies, so that comparing them with the originals afterwards shows whether
  // Send wrote into its input.
  Bytes initiationCopy = initiation, transportCopy = transport;
  std::vector<std::span<const uint8_t>> buffers = {initiationCopy, transportCopy, other};
  ASSERT_TRUE(device->Send(buffers, peer.endpoint()));
  EXPECT_EQ(initiationCopy, initiation) << "WireGuard's buffers are never modified";
  EXPECT_EQ(transportCopy, transport);

  auto first = peer.Receive();
  ASSERT_TRUE(first);
  EXPECT_GE(first->size(), 164u);
  EXPECT_TRUE(obfs::IsObfuscated(*cipher_, *first));
  first->resize(obfs::Deobfuscate(*cipher_, *first));
  EXPECT_EQ(*first, initiation);
  auto second = peer.Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), transport.size());
  EXPECT_NE(*second, transport);
  second->resize(obfs::Deobfuscate(*cipher_, *second));
  EXPECT_EQ(*second, transport);
  EXPECT_EQ(peer.Receive(), other);

  // A default Endpoint is not valid, and Send refuses it before it takes the socket.
  EXPECT_EQ(device->Send(buffers, Endpoint()).error().What(),
            "could not extract destination address from endpoint");
  // Raw writes stay raw.
  ASSERT_TRUE(bind_->WriteToUDP(initiation, peer.endpoint()));
  EXPECT_EQ(peer.Receive(), initiation);
}

// Follows the count from 1 to 2, back to 1, to 0 where the bind closes, and once below zero, then
// checks what each operation reports on a closed bind.
TEST_F(SharedBindTest, ReferenceCount) {
  bind_->AddRef();
  EXPECT_EQ(bind_->GetRefCount(), 2);
  ASSERT_TRUE(bind_->Release());
  EXPECT_EQ(bind_->GetRefCount(), 1);
  EXPECT_FALSE(bind_->IsClosed());
  Peer peer;
  EXPECT_TRUE(bind_->WriteToUDP(RandomBytes(4), peer.endpoint()));

  const uint16_t port = bind_->Port();
  ASSERT_TRUE(bind_->Release());
  EXPECT_EQ(bind_->GetRefCount(), 0);
  EXPECT_TRUE(bind_->IsClosed());
  // Works only because the last Release waits for the descriptor to close before it returns.
  EXPECT_TRUE(OpenUDPSocket(port)) << "the port is free after the last release";

  // The count goes from 0 to -1 and is put back to 0, so further releases give the same error and
  // never close twice.
  auto negative = bind_->Release();
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().What(), "SharedBind reference count went negative");
  EXPECT_EQ(bind_->GetRefCount(), 0);

  EXPECT_TRUE(bind_->WriteToUDP(RandomBytes(4), peer.endpoint()).error().Is(ErrorCode::kClosed));
  EXPECT_EQ(bind_->CloseSocket().error().What(), "bind is closed");
  EXPECT_EQ(bind_->Rebind(*OpenUDPSocket(0)).error().What(), "bind is closed");
  // A closed bind still hands out a device bind; the failure comes at Open. Destroying this device
  // brings the count from 1 to 0 again, which is harmless because closed_ is already set.
  auto device = bind_->NewDeviceBind();
  EXPECT_TRUE(device->Open(0).error().Is(ErrorCode::kClosed));
}

// The device's reference is taken in NewDeviceBind, not in Open, so opening and closing repeatedly
// leaves the count at 2.
TEST_F(SharedBindTest, EachDeviceHoldsOneReference) {
  Peer peer;
  auto first = bind_->NewDeviceBind();
  EXPECT_EQ(bind_->GetRefCount(), 2);
  // WireGuard closes the bind before every open: only the receivers stop.
  auto receive = OpenDevice(*first);
  ASSERT_TRUE(first->Close());
  // A receiver belongs to its own Open: after Close it reports closed, although the socket is
  // still open, and a new Open supplies a fresh one.
  EXPECT_TRUE(Batch().Receive(receive).error().Is(ErrorCode::kClosed));
  receive = OpenDevice(*first);
  ASSERT_TRUE(first->Close());
  EXPECT_EQ(bind_->GetRefCount(), 2);
  // The device's final close.
  first->Release();
  // The repeated call must not take away the fixture's reference, which would close the socket
  // under any other device.
  first->Release();
  EXPECT_EQ(bind_->GetRefCount(), 1) << "a device drops its reference once";
  EXPECT_FALSE(bind_->IsClosed());

  // A second device over the same socket.
  auto second = bind_->NewDeviceBind();
  receive = OpenDevice(*second);
  Bytes transport = Message(4, 64);
  Bytes wire;
  obfs::Obfuscate(*cipher_, transport, wire);
  peer.SendTo(self_, wire);
  Batch batch;
  auto count = batch.Receive(receive);
  ASSERT_TRUE(count);
  ASSERT_EQ(*count, 1u);
  EXPECT_EQ(batch.Packet(0), transport);
  second.reset();  // dropped without a Release: still gives its reference back
  EXPECT_EQ(bind_->GetRefCount(), 1);

  // The first device object still exists here, but it has dropped its reference, so this one is
  // the last.
  ASSERT_TRUE(bind_->Release());
  EXPECT_TRUE(bind_->IsClosed());
}

// A run that fails before any device is made must still free its port through the single reference
// from New.
TEST_F(SharedBindTest, RunWithoutDeviceClosesTheSocket) {
  const uint16_t port = bind_->Port();
  ASSERT_TRUE(bind_->Release());
  EXPECT_TRUE(bind_->IsClosed());
  EXPECT_TRUE(OpenUDPSocket(port));
}

// Starts a thread that calls receive once and reports the result.
std::future<Result<size_t>> ReceiveAsync(wireguard::ReceiveFunc receive) {
  return std::async(std::launch::async, [receive = std::move(receive)] { return Batch().Receive(receive); });
}

TEST_F(SharedBindTest, ClosingWakesEveryReceiver) {
  auto first = bind_->NewDeviceBind();
  auto second = bind_->NewDeviceBind();
  auto firstOpened = first->Open(0);
  auto secondOpened = second->Open(0);
  ASSERT_TRUE(firstOpened && secondOpened);
  std::vector<std::future<Result<size_t>>> firstWaiting, secondWaiting;
  for (auto& receive : firstOpened->receivers) firstWaiting.push_back(ReceiveAsync(receive));
  for (auto& receive : secondOpened->receivers) secondWaiting.push_back(ReceiveAsync(receive));
  // Gives the four threads time to block, so that the close has to wake them and does not merely
  // find them starting.
  std::this_thread::sleep_for(50ms);

  // One device's close stops only its own receivers.
  ASSERT_TRUE(first->Close());
  for (auto& waiting : firstWaiting) {
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().error().Is(ErrorCode::kClosed));
  }
  // The second device's receivers must still be waiting, on the same socket the first device used.
  for (auto& waiting : secondWaiting) EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  // The last release wakes the rest at once.
  first->Release();
  second->Release();
  // Taken before Release, because Release itself waits for the receive threads to leave the
  // socket.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bind_->Release());
  for (auto& waiting : secondWaiting) {
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().error().Is(ErrorCode::kClosed));
  }
  // Half the socket's release timeout (5 s), which they must not wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// One receive call spans the whole swap: it starts on the old socket, waits while there is none,
// and returns a datagram from the new one without an error in between.
TEST_F(SharedBindTest, RebindKeepsReceiversRunning) {
  auto device = bind_->NewDeviceBind();
  auto receive = OpenDevice(*device);
  Peer peer;
  auto waiting = ReceiveAsync(receive);
  std::this_thread::sleep_for(50ms);

  const uint16_t oldPort = bind_->Port();
  auto released = bind_->CloseSocket();
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, oldPort);
  // The temporary socket closes at the end of the statement and gives the port up again.
  EXPECT_TRUE(OpenUDPSocket(oldPort)) << "the old port is free once CloseSocket returns";
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the receiver waits for the rebind";

  // Between CloseSocket and Rebind there is no current socket, so raw writes and WireGuard sends
  // fail at once instead of waiting for the new one.
  EXPECT_TRUE(bind_->WriteToUDP(RandomBytes(4), peer.endpoint()).error().Is(ErrorCode::kClosed));
  Bytes message = Message(4, 64);
  std::vector<std::span<const uint8_t>> buffers = {message};
  EXPECT_TRUE(device->Send(buffers, peer.endpoint()).error().Is(ErrorCode::kClosed));
  // It finds no socket to retire, stays in rebinding and returns the remembered port.
  EXPECT_TRUE(bind_->CloseSocket()) << "a second CloseSocket while rebinding is harmless";

  auto socket = OpenUDPSocket(0);
  ASSERT_TRUE(socket);
  // Read before the descriptor is moved into Rebind, to compare with what the bind reports.
  const uint16_t newPort = *LocalPort(socket->get());
  ASSERT_TRUE(bind_->Rebind(std::move(*socket)));
  EXPECT_EQ(bind_->Port(), newPort);
  EXPECT_NE(newPort, oldPort);

  Bytes wire;
  obfs::Obfuscate(*cipher_, message, wire);
  peer.SendTo(Loopback(newPort), wire);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto count = waiting.get();
  ASSERT_TRUE(count) << count.error().What();
  // The count comes from the call started before CloseSocket, not from a new one.
  EXPECT_EQ(*count, 1u);
  EXPECT_TRUE(bind_->WriteToUDP(RandomBytes(4), peer.endpoint()));

  // Refused before the bind's state is touched, so the socket adopted above remains current.
  EXPECT_EQ(bind_->Rebind(fsutil::UniqueFd()).error().What(), "newConn cannot be nil");
}

TEST_F(SharedBindTest, ClosingDuringRebindEndsTheWait) {
  auto device = bind_->NewDeviceBind();
  auto receive = OpenDevice(*device);
  // The socket is gone before the receiver starts, so the receiver goes straight to waiting for a
  // rebind.
  ASSERT_TRUE(bind_->CloseSocket());
  auto waiting = ReceiveAsync(receive);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // The device's reference has to go first, or the next Release would stop at 1 and not close the
  // bind.
  device->Release();
  ASSERT_TRUE(bind_->Release());
  // There is no socket whose shutdown could wake the receiver, so the close must reach it through
  // the wait for the rebind.
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error().Is(ErrorCode::kClosed));
}

// Creating an IPv6 socket can succeed on a host with no ::1 address, so only a successful bind
// counts. Port 0 lets the kernel pick a free one.
bool HostHasIPv6Loopback() {
  fsutil::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// After a rebind one socket must serve both address families, in both directions.
TEST_F(SharedBindTest, DualStackAfterRebind) {
  if (!HostHasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  ASSERT_TRUE(bind_->CloseSocket());
  ASSERT_TRUE(bind_->Rebind(*OpenUDPSocket(0)));
  auto device = bind_->NewDeviceBind();
  auto receive = OpenDevice(*device);
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Peer peer(address);
    Bytes message = Message(4, 80), wire;
    obfs::Obfuscate(*cipher_, message, wire);
    // self_ still holds the port from SetUp, so the target is built from the current one.
    peer.SendTo(Loopback(bind_->Port(), address), wire);
    Batch batch;
    auto count = batch.Receive(receive);
    ASSERT_TRUE(count);
    ASSERT_EQ(*count, 1u);
    EXPECT_EQ(batch.Packet(0), message);
    EXPECT_EQ(batch.endpoints[0], peer.endpoint()) << "IPv4 senders are not shown as mapped addresses";
    std::vector<std::span<const uint8_t>> buffers = {message};
    // The reply goes back through the same socket, so Send has to write the IPv4 destination in
    // the form that socket needs.
    ASSERT_TRUE(device->Send(buffers, peer.endpoint()));
    EXPECT_TRUE(peer.Receive());
  }
}

// Offloads on (the parameter) and off: a segmented burst arrives as one
// coalesced message on a socket that asked for them, and must come out as the
// datagrams that were sent, each whole, in order, with its own sender.
class CoalescedReceiveTest : public SharedBindTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Set before the base SetUp, which passes it to New.
  void SetUp() override {
    udpOffloads_ = GetParam();
    SharedBindTest::SetUp();
  }

  // Receives in batches of batchSize until count datagrams for WireGuard came.
  std::vector<std::pair<Bytes, Endpoint>> ReceiveAll(const wireguard::ReceiveFunc& receive, size_t count,
                                                     size_t batchSize) {
    std::vector<std::pair<Bytes, Endpoint>> out;
    Batch batch(batchSize);
    // A call may return 0 when everything it read was consumed or dropped, so the loop goes by the
    // total. If too few datagrams arrive, the next receive blocks.
    while (out.size() < count) {
      auto got = batch.Receive(receive);
      if (!got) {
        ADD_FAILURE() << got.error().What();
        break;
      }
      for (size_t i = 0; i < *got; ++i) out.emplace_back(batch.Packet(i), batch.endpoints[i]);
    }
    return out;
  }
};

// With offloads on, both coalescing and segmentation are expected, so a kernel without them fails
// this test rather than skipping it.
TEST_P(CoalescedReceiveTest, SocketAsksForCoalescingOnlyWithOffloads) {
  auto socket = OsSocket::Adopt(*OpenUDPSocket(0), GetParam());
  ASSERT_TRUE(socket);
  EXPECT_EQ((*socket)->coalesces(), GetParam()) << "UDP_GRO exists since Linux 5.0";
  EXPECT_EQ((*socket)->segmentation().enabled(), GetParam());
}

TEST_P(CoalescedReceiveTest, SegmentedBurstComesOutWholeAndInOrder) {
  auto device = bind_->NewDeviceBind();
  auto receive = OpenDevice(*device);
  // A second loopback address makes the two senders differ by address as well as by port.
  Peer first, second("127.0.0.2");
  // Obfuscated transport data keeps its size, so a run of them is one
  // segmented message; the shorter last datagram of the first run is a magic
  // request, which is answered and never reaches WireGuard.
  std::vector<Bytes> messages, wire;
  for (int i = 0; i < 40; ++i) {
    messages.push_back(Message(4, 1200));
    wire.emplace_back();
    obfs::Obfuscate(*cipher_, messages.back(), wire.back());
  }
  std::vector<Bytes> withRequest = wire;
  withRequest.push_back(Magic(kMagicRequestMarker, RandomBytes(8)));
  // Larger than the device's buffers (2048 here): dropped, the rest kept.
  std::vector<Bytes> oversized = {RandomBytes(3000), RandomBytes(3000), RandomBytes(100)};

  // The first burst has 41 datagrams. A batch of 128 can take it whole, while with 7 buffers a
  // coalesced read has to be handed out over several calls, the rest kept in between.
  for (size_t batchSize : {SharedBind::kBatchSize, size_t{7}}) {
    SCOPED_TRACE(batchSize);
    // One message is a precondition: had the kernel taken the datagrams separately, nothing would
    // be coalesced. Only the last datagram of a message may be shorter, which is why the request
    // and the 100 bytes come last.
    ASSERT_EQ(first.SendSegmented(self_, withRequest), 1u);
    ASSERT_EQ(second.SendSegmented(self_, oversized), 1u);
    ASSERT_EQ(first.SendSegmented(self_, wire), 1u);
    // 41, 3 and 41 less 1 make 84 datagrams sent, of which the request and the two of 3000 bytes
    // are held back, leaving 81: twice 40 messages and the one of 100 bytes.
    auto got = ReceiveAll(receive, 2 * messages.size() + 1, batchSize);
    ASSERT_EQ(got.size(), 2 * messages.size() + 1);
    std::vector<Bytes> fromFirst;
    for (const auto& [data, sender] : got) {
      if (sender == first.endpoint()) {
        fromFirst.push_back(data);
      } else {
        EXPECT_EQ(sender, second.endpoint());
        EXPECT_EQ(data, oversized.back());
      }
    }
    std::vector<Bytes> twice = messages;
    twice.insert(twice.end(), messages.begin(), messages.end());
    // Comparing the whole sequence checks order and content across both bursts, with the dropped
    // datagrams between them.
    EXPECT_EQ(fromFirst, twice);
    EXPECT_TRUE(first.Receive()) << "the magic request answered";
    EXPECT_FALSE(first.Receive(50ms));
  }
}

INSTANTIATE_TEST_SUITE_P(Offloads, CoalescedReceiveTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

class MagicLimitTest : public SharedBindTest {
 protected:
  void SetUp() override {
    // At 0.001 per second a refill takes 1000 seconds, so only the bursts matter here: 2 answers
    // for an address and 3 in total.
    limits_ = {.per_source_per_second = 0.001, .per_source_burst = 2, .total_per_second = 0.001, .total_burst = 3};
    SharedBindTest::SetUp();
  }
};

TEST_F(MagicLimitTest, AnswersAreCappedPerSourceAndInTotal) {
  auto device = bind_->NewDeviceBind();
  auto receive = OpenDevice(*device);
  Batch batch;
  auto answers = [&](Peer& peer, int requests) {
    for (int i = 0; i < requests; ++i) peer.SendTo(self_, Magic(kMagicRequestMarker, RandomBytes(8)));
    // All requests are queued on loopback before this call, so one read classifies them, and
    // answered or not, none reaches WireGuard.
    EXPECT_EQ(*batch.Receive(receive), 0u);
    int count = 0;
    while (peer.Receive(50ms)) ++count;
    return count;
  };
  Peer first("127.0.0.1");
  Peer sameAddress("127.0.0.1");
  Peer other("127.0.0.2");
  // Uses up the burst of this address and leaves 1 of the total of 3.
  EXPECT_EQ(answers(first, 5), 2);
  EXPECT_EQ(answers(sameAddress, 5), 0) << "limited by address, whatever the port";
  // This address could have 2, but only 1 of the total is left. It also shows that the 8 requests
  // refused for the other address did not use up the total.
  EXPECT_EQ(answers(other, 5), 1) << "the total allows one more";
}

}  // namespace
}  // namespace korvel::engine::internal::bind
