// Address lookups sent to one DNS server over UDP.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::engine::internal::util {

// One address of an answer: 4 bytes for IPv4, 16 for IPv6.
struct IPAddress {
  std::vector<uint8_t> bytes;
  bool IsIPv4() const { return bytes.size() == 4; }
  // An IPv4 address, also one mapped into IPv6, in dotted form; else RFC 5952 text.
  std::string ToString() const;
  // The address as IPv4 when it is one or an IPv4-mapped IPv6 address.
  bool As4(IPAddress* out) const;
};

// How long one query waits for its reply and how often it is sent, and
// whether a server may be asked at all.
struct LookupOptions {
  std::chrono::milliseconds timeout{5000};
  int attempts = 2;
  // Fails for a server that must not be asked now (the engine's: one the
  // kernel would route into the tunnel); that server is not sent to. Unset:
  // every server may be asked.
  std::function<Status(const std::string& server)> check_server;
};

// Asks `server` (an IP literal and a port, "1.2.3.4:53" or "[::1]:53") for the
// A and AAAA records of `host`, following CNAMEs in the answers. Replies are
// taken only from the server, with the query's id and question. The addresses
// come A answers first, in answer order. NXDOMAIN, a server failure code, a
// malformed reply or no reply after every attempt are errors ("lookup <host>
// on <server>: <reason>"), and so is the refusal of options.check_server,
// unchanged; an empty NOERROR answer is an empty list.
Result<std::vector<IPAddress>> LookupHostOnServer(const std::string& host, const std::string& server,
                                                  const LookupOptions& options = {});

}  // namespace korvel::engine::internal::util
