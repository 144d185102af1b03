// One DNS exchange with a server: the query goes out once over a connected UDP
// socket, and only a datagram that answers it (QR set, same id, same question
// section) ends the wait; anything else is ignored until the deadline. No retry
// and no fall-back to TCP.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "engine/dns/dns_message.h"
#include "lib/errors/errors.h"
#include "lib/netstack/address.h"
#include "lib/task/context.h"

namespace korvel::engine::dns {

// Replies up to the largest UDP payload are taken whole.
inline constexpr size_t kMaxReplySize = 65535;

// A server text: "10.0.0.2:53", "[fd00::2]:53", or a bare address for port 53.
// Names are refused: looking one up would need a resolver, which is what the
// caller is asking for.
Result<netstack::FullAddress> ParseServerAddress(std::string_view text);

// Whether the datagram decodes and answers the query.
bool AnswersQuery(std::span<const uint8_t> datagram, const DNSMessage& query);

// The exchange from an ordinary socket of the host. wake_fd, when readable, ends
// the wait at once with a kCancelled error (the proxy's stop signal). Returns the
// reply as the server sent it.
Result<std::vector<uint8_t>> ExchangeOverHostUDP(const netstack::FullAddress& server,
                                                 std::span<const uint8_t> query_wire, const DNSMessage& query,
                                                 task::Clock::time_point deadline, int wake_fd);

}  // namespace korvel::engine::dns
