#include "engine/peers/monitor/icmp_echo.h"

#include <array>
#include <string_view>

namespace korvel::engine::peers::monitor {
namespace {

constexpr std::string_view kEchoData = "korvelping";
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint16_t kSequence = 1;

}  // namespace

Result<std::chrono::nanoseconds> PingFrom(const ProbeStack* stack, const task::Context& ctx,
                                          const std::string& destination, const std::string& local,
                                          std::chrono::nanoseconds timeout) {
  std::shared_ptr<netstack::Stack> s = stack ? stack->Stack() : nullptr;
  if (!s) return Failf("netstack not initialized");
  auto to = netstack::Address::Parse(destination);
  if (!to) return Fail(Wrap(to.error(), "invalid destination address"));
  auto from = netstack::Address::Parse(local);
  if (!from) return Fail(Wrap(from.error(), "invalid local address"));

  auto endpoint = s->DialICMPv4({kProbeNIC, *from, 0}, *to);
  if (!endpoint) return Fail(Wrap(endpoint.error(), "failed to create ICMP endpoint"));
  struct Closer {
    const netstack::ICMPEndpoint& ep;
    ~Closer() { (void)ep.Close(); }
  } closer{*endpoint};
  const uint16_t ident = endpoint->LocalAddress().port;

  // Type, code, checksum and identifier are the stack's to fill in but the type.
  std::array<uint8_t, 8 + kEchoData.size()> request{};
  request[0] = kEchoRequest;
  request[4] = static_cast<uint8_t>(ident >> 8);
  request[5] = static_cast<uint8_t>(ident);
  request[6] = static_cast<uint8_t>(kSequence >> 8);
  request[7] = static_cast<uint8_t>(kSequence);
  std::copy(kEchoData.begin(), kEchoData.end(), request.begin() + 8);

  const auto start = std::chrono::steady_clock::now();
  endpoint->SetReadDeadline(start + timeout);
  if (auto written = endpoint->Write(request); !written) {
    return Fail(Wrap(written.error(), "failed to write ICMP echo request"));
  }
  std::array<uint8_t, 1500> reply{};
  while (true) {
    auto read = endpoint->Read(reply, ctx);
    if (!read) {
      if (ctx.Done()) return Fail(ctx.ErrOrCancelled());
      if (read.error().Is(ErrorCode::kDeadlineExceeded)) return Failf("ping to {} timed out", destination);
      if (read.error().Is(ErrorCode::kClosed)) return Fail(read.error());
      continue;
    }
    if (*read < 8 || reply[0] != kEchoReply) continue;
    const uint16_t id = static_cast<uint16_t>(reply[4] << 8 | reply[5]);
    const uint16_t seq = static_cast<uint16_t>(reply[6] << 8 | reply[7]);
    if (id == ident && seq == kSequence) return std::chrono::steady_clock::now() - start;
  }
}

}  // namespace korvel::engine::peers::monitor
