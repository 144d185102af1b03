/*
 * Finds a usable port by probing: the range is listed, shuffled, and each candidate bound in turn
 * until one bind succeeds. Nothing is held for the caller, whose own bind can still fail.
 */
#include "engine/internal/util/udp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::util {
namespace {

// Tests by a real bind on IPv4 loopback; a socket that can't be created counts as a port in use.
bool CanBind(uint16_t port) {
  fsutil::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// One generator per thread, seeded on first use, so concurrent callers need no lock.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace

Result<uint16_t> FindAvailableUDPPort(uint16_t lowest, uint16_t end) {
  if (end < lowest) return Failf("invalid port range: min={}, max={}", lowest, end);
  // Also keeps the list non-empty, since size() - 1 below would wrap around on zero.
  if (end == lowest) return Failf("insufficient port range to find consecutive ports: min={}, max={}", lowest, end);
  std::vector<uint16_t> candidates;
  candidates.reserve(end - lowest);
  for (uint32_t port = lowest; port < end; ++port) candidates.push_back(static_cast<uint16_t>(port));
  // Fisher-Yates from the last position down to the second.
  for (size_t i = candidates.size() - 1; i > 0; --i) {
    // Includes i, so an element may stay put: for 100 to 103, picks from 0..2 then 0..1 give 3 * 2
    // = 6 equally likely orders.
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(candidates[i], candidates[pick(Generator())]);
  }
  for (uint16_t port : candidates) {
    if (CanBind(port)) return port;
  }
  return Failf("no available consecutive UDP ports found in range {}-{}", lowest, end);
}

}  // namespace korvel::engine::internal::util
