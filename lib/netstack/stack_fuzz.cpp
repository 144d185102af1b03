// libFuzzer target for the stack's packet intake: IPv4 (UDP, ICMP echo and
// fragments) and IPv6 UDP as they come from the TUN side, to a stack with a
// UDP listener on each family and an ICMP endpoint. The first byte picks the
// network protocol; the rest is the packet. Whatever the stack takes must be
// readable again, and what it answers must parse. Built by fuzz/CMakeLists.txt.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "lib/netstack/link_endpoint.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/stack.h"

namespace korvel::netstack {
namespace {

struct Intake {
  Intake() : link(std::make_shared<LinkEndpoint>(256, 1420)) {
    auto v4 = Address::V4({198, 18, 0, 1});
    std::array<uint8_t, 16> v6_bytes{0xfd};
    v6_bytes[15] = 1;
    auto v6 = Address::V6(v6_bytes);
    if (!stack.CreateNIC(1, link) || !stack.AddAddress(1, Prefix(v4, 24)) || !stack.AddAddress(1, Prefix(v6, 64))) {
      std::abort();
    }
    auto udp4 = stack.ListenUDP({1, v4, 53});
    auto udp6 = stack.ListenUDP({1, v6, 53});
    auto icmp = stack.DialICMPv4({1, v4, 0}, Address::V4({198, 18, 0, 2}));
    if (!udp4 || !udp6 || !icmp) std::abort();
    listeners.push_back(std::move(*udp4));
    listeners.push_back(std::move(*udp6));
    echo.emplace(std::move(*icmp));
    for (auto& l : listeners) l.SetReadDeadline(std::chrono::steady_clock::time_point{});  // never wait
    echo->SetReadDeadline(std::chrono::steady_clock::time_point{});
  }
  std::shared_ptr<LinkEndpoint> link;
  Stack stack;
  std::vector<UDPEndpoint> listeners;
  std::optional<ICMPEndpoint> echo;
};

}  // namespace
}  // namespace korvel::netstack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::netstack;
  static Intake intake;
  if (size == 0) return 0;
  std::span<const uint8_t> packet(data + 1, size - 1);
  intake.link->InjectInbound(data[0] % 2 == 0 ? kIPv4Protocol : kIPv6Protocol, packet);
  std::vector<uint8_t> buffer(65536);
  for (auto& listener : intake.listeners) {
    while (auto received = listener.ReadFrom(buffer)) {
      if (received->size > buffer.size()) std::abort();
    }
  }
  while (auto received = intake.echo->ReadFrom(buffer)) {
    if (received->size > buffer.size()) std::abort();
  }
  // Answers (ICMP echo replies, errors) leave as whole packets.
  while (auto out = intake.link->TryReadOutbound()) {
    if (!ParseIPPacket(out->data)) std::abort();
  }
  return 0;
}
