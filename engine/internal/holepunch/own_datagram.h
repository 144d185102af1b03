// A datagram of the engine's own (a hole punch, a path test's request) sent
// raw from the shared socket unless the kernel would send it into the tunnel,
// where it would loop. The judgement and the send are one step against route
// adds, so that no route added between the two carries the datagram.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/internal/bind/shared_bind.h"
#include "lib/errors/errors.h"
#include "lib/wireguard/conn.h"

namespace korvel::engine::internal::holepunch {

struct OwnDatagramSent {
  // Why it was not sent: the kernel would send it into the tunnel.
  std::optional<std::string> refusal;
  // The write's error, when it was not refused.
  Status written;
};

// A full send buffer is waited for outside the judgement, and the datagram
// judged again. `judged`, when given, runs after each judgement that let the
// datagram go and before its send (tests).
OwnDatagramSent SendOwnDatagram(bind::SharedBind& bind, std::span<const uint8_t> datagram,
                                const wireguard::Endpoint& to, const std::function<void()>& judged = {});

}  // namespace korvel::engine::internal::holepunch
