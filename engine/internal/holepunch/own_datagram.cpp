/*
 * Judges and writes one datagram in a loop: each round makes the write inside the route check, and
 * only a full send buffer leads to another round.
 */
#include "engine/internal/holepunch/own_datagram.h"

#include "engine/internal/network/route_guard.h"

namespace korvel::engine::internal::holepunch {

OwnDatagramSent SendOwnDatagram(bind::SharedBind& bind, std::span<const uint8_t> datagram,
                                const wireguard::Endpoint& to, const std::function<void()>& judged) {
  const std::optional<netstack::Address> literal = network::EndpointLiteral(to.ToString());
  for (;;) {
    Result<size_t> written = 0;
    auto send = [&] {
      if (judged) judged();
      written = bind.WriteToUDP(datagram, to, /*waitWritable=*/false);
    };
    if (!literal) {
      send();
    } else if (std::optional<std::string> refused = network::SendUnlessRefused(*literal, send)) {
      return {.refusal = std::move(refused)};
    }
    if (!written) return {.written = Fail(written.error())};
    // Zero bytes written means a full buffer only when the datagram has bytes; an empty one writes
    // zero on success too and would otherwise loop.
    if (*written > 0 || datagram.empty()) return {};
    bind.WaitWritable();
  }
}

}  // namespace korvel::engine::internal::holepunch
