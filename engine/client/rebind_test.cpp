// Socket rebind through the local API: the shared socket keeps sending from
// the same object, on the same port when it is free and on a new one when
// another program took it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/local_api_test_support.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 with a receive time-out, for what the shared
// socket sends.
struct Receiver {
  fsutil::UniqueFd fd;
  uint16_t port = 0;

  static Receiver Open() {
    Receiver r;
    r.fd = fsutil::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    EXPECT_EQ(::bind(r.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(r.fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    r.port = ntohs(address.sin_port);
    timeval timeout{.tv_sec = 2, .tv_usec = 0};
    EXPECT_EQ(::setsockopt(r.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
    return r;
  }

  // The source port of a datagram sent through the shared socket, or 0.
  uint16_t ThroughBind(internal::bind::SharedBind& bind, std::string_view text) const {
    auto to = wireguard::Endpoint::Parse("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(to);
    auto sent = bind.WriteToUDP({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, *to);
    EXPECT_TRUE(sent) << sent.error().What();
    char buffer[64];
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    ssize_t n = ::recvfrom(fd.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 || std::string_view(buffer, static_cast<size_t>(n)) != text) return 0;
    return ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
  }
};

class RebindTest : public EngineTest {
 protected:
  Client& StartEngine() {
    Client& engine = MakeEngine();
    EXPECT_TRUE(engine.StartApi());
    return engine;
  }
  LocalAPIReply Rebind() { return CallLocalAPI(BaseConfig().SocketPath, "POST", "/rebind"); }
};

TEST_F(RebindTest, WithoutARunThereIsNoSocket) {
  StartEngine();
  LocalAPIReply reply = Rebind();
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.dump().find("Rebind failed: shared bind is not initialized"), std::string::npos)
      << reply.body.dump();
}

TEST_F(RebindTest, KeepsThePortOfTheRun) {
  Client& engine = StartEngine();
  StartRun();
  WaitFor("connections", 1);
  auto bind = ClientTestAccess::SharedBind(engine);
  ASSERT_NE(bind, nullptr);
  const uint16_t port = bind->Port();
  Receiver receiver = Receiver::Open();
  EXPECT_EQ(receiver.ThroughBind(*bind, "before"), port);

  LocalAPIReply reply = Rebind();
  EXPECT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(ClientTestAccess::SharedBind(engine), bind);
  EXPECT_EQ(bind->Port(), port);
  EXPECT_EQ(receiver.ThroughBind(*bind, "after"), port);
  EXPECT_TRUE(LogCapture::Get().Contains("Rebinding UDP socket (released port: " + std::to_string(port) + ")"));
  EXPECT_TRUE(LogCapture::Get().Contains("Successfully rebound UDP socket on port " + std::to_string(port)));
  EXPECT_FALSE(LogCapture::Get().Contains("Skipping hole punch trigger"));
}

// The shared socket holds the port for IPv6 only while another program holds
// it for IPv4, so the IPv4 socket of the rebind cannot have it. In low power
// mode no hole punch follows.
TEST_F(RebindTest, MovesToANewPortWhenTheOldOneIsTaken) {
  Client& engine = StartEngine();
  fsutil::UniqueFd six(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  ASSERT_EQ(::setsockopt(six.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(six.get(), reinterpret_cast<sockaddr*>(&any6), sizeof(any6)), 0);
  socklen_t length = sizeof(any6);
  ASSERT_EQ(::getsockname(six.get(), reinterpret_cast<sockaddr*>(&any6), &length), 0);
  const uint16_t taken = ntohs(any6.sin6_port);

  fsutil::UniqueFd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any4{.sin_family = AF_INET, .sin_port = htons(taken), .sin_addr = {htonl(INADDR_ANY)}, .sin_zero = {}};
  if (::bind(other.get(), reinterpret_cast<sockaddr*>(&any4), sizeof(any4)) != 0) {
    GTEST_SKIP() << "the IPv4 side of port " << taken << " is not free: " << ErrnoText(errno);
  }
  auto bind = internal::bind::SharedBind::New(std::move(six));
  ASSERT_TRUE(bind) << bind.error().What();
  ClientTestAccess::SetSharedBind(engine, *bind);
  ASSERT_TRUE(engine.SetPowerMode("low"));

  LocalAPIReply reply = Rebind();
  EXPECT_EQ(reply.status, 200) << reply.body.dump();
  const uint16_t port = (*bind)->Port();
  EXPECT_NE(port, taken);
  EXPECT_GE(port, 49152);
  EXPECT_LT(port, 65535);
  EXPECT_EQ(Receiver::Open().ThroughBind(**bind, "moved"), port);
  EXPECT_TRUE(LogCapture::Get().Contains("Could not rebind to port " + std::to_string(taken) + ", finding new port: "));
  EXPECT_TRUE(LogCapture::Get().Contains("Skipping hole punch trigger due to low power mode"));
}

}  // namespace
}  // namespace korvel::engine::client
