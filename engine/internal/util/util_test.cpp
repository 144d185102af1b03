/*
 * Exercises the small parsing and networking helpers of this directory: log level names, host and
 * port texts, socket addresses, the search for a free UDP port, key conversion and the destination
 * port of a raw IP packet. Most tests walk a table of inputs and expected results and attach the
 * input or a row name to the failure message. The port search tests work against the kernel's real
 * ports, with BoundSocket holding one for the length of a scope, while the others need nothing but
 * their tables.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/internal/util/host_port.h"
#include "engine/internal/util/key.h"
#include "engine/internal/util/log_level.h"
#include "engine/internal/util/packet.h"
#include "engine/internal/util/udp_port.h"

namespace korvel::engine::internal::util {
namespace {

using logger::LogLevel;

TEST(ParseLogLevel, NamesInAnyCaseElseInfo) {
  // Case is ignored but the whole name has to match: "Warning" is not taken for "warn" and gives
  // kInfo, as do the unknown "trace" and the empty text.
  const std::pair<const char*, LogLevel> cases[] = {
      {"debug", LogLevel::kDebug}, {"DEBUG", LogLevel::kDebug}, {"Info", LogLevel::kInfo},
      {"warn", LogLevel::kWarn},   {"Warning", LogLevel::kInfo}, {"error", LogLevel::kError},
      {"FaTaL", LogLevel::kFatal}, {"", LogLevel::kInfo},        {"trace", LogLevel::kInfo},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLogLevel(name), want) << name;
}

// A UDP socket bound on 127.0.0.1.
class BoundSocket {
 public:
  // With port 0 the kernel picks a free port, and getsockname reads the choice back so that port()
  // is the number really bound. A port already in use makes bind fail, so a test checks bound()
  // before it relies on the socket.
  explicit BoundSocket(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closing gives the port back; OnePortRange relies on this when its probe leaves the inner
  // scope.
  ~BoundSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  bool bound_ = false;
  uint16_t port_ = 0;
};

TEST(SplitHostPort, TheFormsItTakesAndRefuses) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // An empty half is no refusal: "host.test:" splits into a host and an empty port, ":80" into an
  // empty host and a port. Only nullopt stands for a refused text.
  const Case cases[] = {
      {"1.2.3.4:53", std::pair{"1.2.3.4", "53"}},
      {"[::1]:53", std::pair{"::1", "53"}},
      {"host.test:", std::pair{"host.test", ""}},
      {":80", std::pair{"", "80"}},
      {"1.2.3.4", std::nullopt},
      {"::1:53", std::nullopt},  // an IPv6 address needs brackets before a port
      {"[::1]", std::nullopt},
      {"[::1]x53", std::nullopt},
      {"[::1]:5]3", std::nullopt},
      {"a]:53", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> got = SplitHostPort(c.text);
    // Presence is asserted first because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::pair(got->host, got->port), *c.want) << c.text;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "53"), "1.2.3.4:53");
  // An empty port drops the colon as well, so "host.test:" comes back from a split and a join as
  // "host.test".
  EXPECT_EQ(JoinHostPort("host.test", ""), "host.test");
}

TEST(ParsePort, DecimalDigitsUpTo65535) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("65535"), 65535);
  // 65536 is one past the 16-bit range and the run of nines is past 32 bits too. A sign, a space
  // or the letter in "8o" has to fail the whole text, not merely end the number early.
  for (const char* bad : {"", "65536", "-1", "+80", " 80", "80 ", "8o", "99999999999"}) {
    EXPECT_FALSE(ParsePort(bad)) << '"' << bad << '"';
  }
}

TEST(ToSocketAddress, LiteralsOnly) {
  std::optional<SocketAddress> v4 = ToSocketAddress("127.0.0.1", 53);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->family(), AF_INET);
  EXPECT_EQ(v4->length, sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(v4->get())->sin_port), 53);
  std::optional<SocketAddress> v6 = ToSocketAddress("::1", 853);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family(), AF_INET6);
  EXPECT_EQ(v6->length, sizeof(sockaddr_in6));
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(v6->get())->sin6_port), 853);
  // A name would need a lookup, and brackets belong to the host:port form, where SplitHostPort
  // strips them; neither text is an address literal.
  EXPECT_FALSE(ToSocketAddress("localhost", 53));
  EXPECT_FALSE(ToSocketAddress("[::1]", 53));
}

TEST(FindAvailableUDPPort, StaysInsideTheRangeEndExcluded) {
  for (int i = 0; i < 50; ++i) {
    Result<uint16_t> port = FindAvailableUDPPort(49152, 65535);
    ASSERT_TRUE(port.has_value()) << port.error().What();
    EXPECT_GE(*port, 49152);
    EXPECT_LT(*port, 65535);
  }
}

TEST(FindAvailableUDPPort, OnePortRange) {
  uint16_t free_port;
  {
    BoundSocket probe(0);
    ASSERT_TRUE(probe.bound());
    free_port = probe.port();
  }
  // The range below needs free_port + 1 as its excluded end, which for 65535 would be 65536, more
  // than 16 bits hold.
  if (free_port == 65535) GTEST_SKIP() << "the kernel handed out the top port";
  Result<uint16_t> port = FindAvailableUDPPort(free_port, free_port + 1);
  ASSERT_TRUE(port.has_value()) << port.error().What();
  EXPECT_EQ(*port, free_port);

  // With the only candidate taken, the search has to end in an error that names both ends of the
  // range.
  BoundSocket holder(free_port);
  ASSERT_TRUE(holder.bound());
  port = FindAvailableUDPPort(free_port, free_port + 1);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().What(),
            fmt::format("no available consecutive UDP ports found in range {}-{}", free_port, free_port + 1));
}

TEST(FindAvailableUDPPort, BadRanges) {
  // Two different errors: min above max is no range at all, while min equal to max is an empty
  // one, since the end is excluded.
  Result<uint16_t> port = FindAvailableUDPPort(5000, 4000);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().What(), "invalid port range: min=5000, max=4000");
  port = FindAvailableUDPPort(5000, 5000);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().What(), "insufficient port range to find consecutive ports: min=5000, max=5000");
}

TEST(FixKey, Base64ToLowerHex) {
  const std::string hex32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    const char* input;
    std::string want;  // empty: an error
    const char* error = "";
  };
  // Space around the key is dropped before decoding. The offset in an error is where decoding
  // broke off: 3 is the space in "not base64!", 4 the first character after the padding in
  // "AQ==AQ==", and the unpadded "AQ" reports 0, the start of its unfinished group.
  const Case cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", hex32},
      {" \tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", hex32},
      {"/w==", "ff"},
      {"+/8A", "fbff00"},
      {"", ""},
      {"not base64!", "", "Error decoding base64: illegal base64 data at input byte 3"},
      {"AQ", "", "Error decoding base64: illegal base64 data at input byte 0"},
      {"AQ==AQ==", "", "Error decoding base64: illegal base64 data at input byte 4"},
      {"A===", "", "Error decoding base64: illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = FixKey(c.input);
    // The error text decides which kind of row this is, not an empty want: the empty input
    // succeeds with an empty result.
    if (c.error[0] != '\0') {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().What(), c.error) << c.input;
    } else {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.input;
    }
  }
}

// Writes the port high byte first, 53 as 0x00 0x35, and leaves it out when its two bytes do not
// both fit: size 23 with port_at 22 stays without a port. The size must be at least 1 for the
// first byte.
std::vector<uint8_t> Packet(size_t size, uint8_t first, size_t port_at, uint16_t port) {
  std::vector<uint8_t> packet(size, 0);
  packet[0] = first;
  if (port_at + 1 < size) {
    packet[port_at] = static_cast<uint8_t>(port >> 8);
    packet[port_at + 1] = static_cast<uint8_t>(port);
  }
  return packet;
}

TEST(GetDestPort, ReadsAfterTheStatedHeader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<uint16_t> want;
  };
  // The high half of the first byte is the IP version, the low half the IPv4 header length in
  // 4-byte words. 0x45 means 20 bytes, so the destination port, 2 bytes into the transport header,
  // sits at 22; 0x46 means 24 bytes and offset 26. The IPv6 header is a fixed 40 bytes, hence 42.
  const Case cases[] = {
      {"IPv4, 20-byte header", Packet(28, 0x45, 22, 53), 53},
      {"IPv4 with options", Packet(32, 0x46, 26, 51820), 51820},
      {"IPv4 header without room for ports", Packet(23, 0x45, 22, 53), std::nullopt},
      {"IPv6", Packet(48, 0x60, 42, 5353), 5353},
      {"IPv6 too short", Packet(43, 0x60, 42, 5353), std::nullopt},
      {"19 bytes", Packet(19, 0x45, 0, 0), std::nullopt},
      {"version 5", Packet(60, 0x55, 22, 53), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(GetDestPort(c.packet), c.want) << c.name;
}

}  // namespace
}  // namespace korvel::engine::internal::util
