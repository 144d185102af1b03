/*
 * Checks packet classification at its exact length limits and the way a rule list is walked.
 * UDPPacket encodes valid datagrams, which some cases then damage in a single byte so that only
 * one condition fails. The rule test logs each handler call, which shows both the order and where
 * the walk stops.
 */
#include "engine/device/filter_rule.h"

#include <gtest/gtest.h>

#include "lib/netstack/packet.h"
#include "lib/netstack/testing/addresses.h"

namespace korvel::engine::device {
namespace {

using netstack::Address;
using Bytes = std::vector<uint8_t>;

using netstack::testing::A;

Bytes UDPPacket(const char* src, const char* dst, std::string_view payload) {
  Bytes data(payload.begin(), payload.end());
  auto h = netstack::EncodeUDPHeader(A(src), 1, A(dst), 2, data);
  // The payloads used here fit well within 1500 bytes, so the first packet is the whole datagram.
  return netstack::EncodeIPPackets(A(src), A(dst), netstack::kProtocolUDP, 1, h, data, 1500)->front();
}

TEST(PacketDestinationTest, ReadsOnlyWellFormedVersions) {
  EXPECT_EQ(PacketDestination(UDPPacket("198.18.0.1", "198.18.0.2", "x")), A("198.18.0.2"));
  EXPECT_EQ(PacketDestination(UDPPacket("fd00::1", "fd00::2", "x")), A("fd00::2"));
  // One byte under the IPv4 minimum; the 39 bytes below do the same for IPv6.
  Bytes short4(19, 0x45);
  EXPECT_FALSE(PacketDestination(short4));
  Bytes short6(39, 0x60);
  EXPECT_FALSE(PacketDestination(short6));
  // Long enough for either version, so only the version number 5 can cause the refusal.
  Bytes v5(40, 0x50);
  EXPECT_FALSE(PacketDestination(v5));
}

TEST(LeakedMagicPacketTest, NeedsTheMarkerAndTwentyThreeBytesOfUDPPayload) {
  struct Case {
    const char* name;
    Bytes packet;
    bool leaked;
  };
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  // 15 marker characters plus 8 digits make exactly 23 bytes; cutting off one digit leaves the
  // marker whole but the payload too short.
  std::string req23 = "KORVEL_TEST_REQ12345678";
  std::vector<Case> cases{
      {"request, 23 bytes", UDPPacket("198.18.0.1", "198.18.0.2", req23), true},
      {"response, 23 bytes", UDPPacket("198.18.0.1", "198.18.0.2", "KORVEL_TEST_RSP12345678"), true},
      {"request, 22 bytes", UDPPacket("198.18.0.1", "198.18.0.2", req23.substr(0, 22)), false},
      {"other marker", UDPPacket("198.18.0.1", "198.18.0.2", "KORVEL_TEST_XYZ12345678"), false},
      {"over IPv6", UDPPacket("fd00::1", "fd00::2", req23), true},
      {"IPv6, 22 bytes", UDPPacket("fd00::1", "fd00::2", req23.substr(0, 22)), false},
      {"not UDP", with(UDPPacket("198.18.0.1", "198.18.0.2", req23), [](Bytes& b) { b[9] = 6; }), false},
      {"header length 4",
       with(UDPPacket("198.18.0.1", "198.18.0.2", req23), [](Bytes& b) { b[0] = 0x44; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLeakedMagicPacket(c.packet), c.leaked) << c.name;
}

TEST(ConsumedByRulesTest, TheFirstTrueStopsAndRewritesReachLaterRules) {
  Bytes packet = UDPPacket("198.18.0.1", "198.18.0.2", "x");
  std::vector<std::string> calls;
  RuleList rules{
      {A("198.18.0.2"),
       [&](std::span<uint8_t> p) {
         calls.push_back("first");
         p[19] = 9;  // rewrites the destination to 198.18.0.9
         return false;
       }},
      {A("198.18.0.3"), [&](std::span<uint8_t>) { return calls.push_back("other"), true; }},
      {A("198.18.0.2"),
       [&](std::span<uint8_t> p) {
         calls.push_back(p[19] == 9 ? "second saw the rewrite" : "second");
         return true;
       }},
      {A("198.18.0.2"), [&](std::span<uint8_t>) { return calls.push_back("third"), true; }},
      {A("::ffff:198.18.0.2"), [&](std::span<uint8_t>) { return calls.push_back("mapped"), true; }},
  };
  EXPECT_TRUE(ConsumedByRules(rules, Direction::kInbound, packet));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second saw the rewrite"}));
}

}  // namespace
}  // namespace korvel::engine::device
