/*
 * Checks endpoint text against a table, then runs UDP binds against each other over loopback with
 * real sockets. The bind test follows one life cycle: open, send a batch, receive it, close while
 * a receiver waits, and open again. Ports are chosen at run time, so no fixed port has to be free.
 */
#include "lib/wireguard/conn.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvel::wireguard {
namespace {

// A mapped IPv6 address comes back in IPv4 form, an IPv6 address without brackets is refused
// because its port cannot be told apart, and 65536 is one past the largest port.
TEST(EndpointTest, ParseAndFormat) {
  struct Case {
    std::string text;
    bool ok;
    std::string formatted;
  } cases[] = {
      {"198.18.0.1:51820", true, "198.18.0.1:51820"},
      {"[2001:db8::7]:21820", true, "[2001:db8::7]:21820"},
      {"[::ffff:198.18.0.1]:1", true, "198.18.0.1:1"},
      {"2001:db8::7:21820", false, ""},
      {"198.18.0.1", false, ""},
      {"198.18.0.1:65536", false, ""},
      {"example.com:51820", false, ""},
      {"[2001:db8::7]", false, ""},
  };
  for (const auto& c : cases) {
    auto endpoint = Endpoint::Parse(c.text);
    EXPECT_EQ(endpoint.has_value(), c.ok) << c.text;
    if (endpoint) {
      EXPECT_EQ(endpoint->ToString(), c.formatted);
    }
  }
}

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(UdpBindTest, SendsReceivesAndCloseWakesTheReceiver) {
  auto a = NewUdpBind();
  auto b = NewUdpBind();
  auto opened_a = a->Open(0);
  auto opened_b = b->Open(0);
  ASSERT_TRUE(opened_a && opened_b);
  ASSERT_EQ(opened_b->receivers.size(), 1u);
  EXPECT_FALSE(NewUdpBind()->Open(opened_a->port)) << "the port is taken";

  const auto one = Bytes("one");
  const auto two = Bytes("two");
  const std::span<const uint8_t> datagrams[] = {one, two};
  ASSERT_TRUE(a->Send(datagrams, *Endpoint::Parse("127.0.0.1:" + std::to_string(opened_b->port))));
  std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<size_t> sizes(4);
  std::vector<Endpoint> endpoints(4);
  size_t received = 0;
  // One call may return one datagram or both. After a count of 1 the next call gets the spans from
  // index 1 on, so it cannot overwrite the first datagram.
  while (received < 2) {
    auto count = opened_b->receivers[0](std::span(buffers).subspan(received), std::span(sizes).subspan(received),
                                        std::span(endpoints).subspan(received));
    ASSERT_TRUE(count);
    received += *count;
  }
  EXPECT_EQ(std::string(storage[0].begin(), storage[0].begin() + sizes[0]), "one");
  EXPECT_EQ(std::string(storage[1].begin(), storage[1].begin() + sizes[1]), "two");
  EXPECT_EQ(endpoints[0].ToString(), "127.0.0.1:" + std::to_string(opened_a->port));

  std::thread blocked([&] {
    auto count = opened_b->receivers[0](buffers, sizes, endpoints);
    ASSERT_FALSE(count);
    EXPECT_TRUE(count.error().Is(ErrorCode::kClosed));
  });
  // Gives the thread time to block. If it is slower than this, its call starts after Close and
  // must still return kClosed, so the expected result does not depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(b->Close());
  blocked.join();
  EXPECT_FALSE(b->Send(datagrams, endpoints[0]));
  // Closed, it can be opened again on the same port.
  EXPECT_TRUE(b->Open(opened_b->port));
  b->Close();
  a->Close();
}

}  // namespace
}  // namespace korvel::wireguard
