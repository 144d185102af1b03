// The endpoint tester: can a UDP endpoint of a site be reached from the port
// WireGuard uses, and how long does a round trip take?
//
// A test sends one magic test request ("KORVEL_TEST_REQ" and 8 random bytes)
// raw from the shared socket and waits for the magic test response
// ("KORVEL_TEST_RSP" and the same 8 bytes) that every peer's socket layer
// sends back; the shared socket hands responses to this tester on its receive
// thread. Only a response from the tested address and port completes a test:
// one that carries the 8 bytes from anywhere else is dropped, so a third party
// that sees a request cannot make an unreachable endpoint look reachable.
//
// Lock order: mu_ and addrCacheMu_ are never held together; pendingMu_ is a
// leaf. None is held while resolving, sending or waiting.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/internal/bind/shared_bind.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/task/group.h"
#include "lib/wireguard/conn.h"

namespace korvel::engine::internal::holepunch {

inline constexpr uint16_t kDefaultTestPort = 21820;

// The result of one test.
struct EndpointTestResult {
  bool Success = false;
  std::chrono::nanoseconds RTT{0};     // from registering the request to handling its response
  std::string Endpoint;                // as passed in
  std::optional<korvel::Error> Error;  // none on success
};

struct HolepunchTesterOptions {
  std::chrono::milliseconds addrCacheTTL{300000};
  // Names the cache holds at most; the server chooses how many distinct
  // endpoints it sends, so the oldest entry makes room for a new one.
  size_t addrCacheMax = 256;
};

class HolepunchTester : public std::enable_shared_from_this<HolepunchTester> {
  struct Private {};

 public:
  HolepunchTester(Private, std::shared_ptr<bind::SharedBind> bind, std::vector<std::string> publicDNS,
                  HolepunchTesterOptions options);
  ~HolepunchTester();
  HolepunchTester(const HolepunchTester&) = delete;
  HolepunchTester& operator=(const HolepunchTester&) = delete;

  // Registers for the shared socket's magic responses. Errors: "tester already
  // running", "sharedBind is nil".
  Status Start();
  // Ends every waiting test with "request cancelled", unregisters and empties
  // the address cache. Nothing when not running. A stopped tester can start again.
  void Stop();
  // Resolvers for endpoint names (empty: the system's); empties the cache.
  void SetPublicDNS(std::vector<std::string> servers);

  // Tests a host name or IP address, with or without a port (21820 when
  // none). Blocks until the response, the timeout, the end of ctx or Stop.
  // Any thread.
  EndpointTestResult TestEndpoint(const task::Context& ctx, const std::string& endpoint,
                                  std::chrono::nanoseconds timeout);
  // How many resolved endpoints the cache holds now.
  size_t CachedAddresses() const;

 private:
  using Token = std::array<uint8_t, bind::kMagicTokenSize>;
  struct PendingRequest {
    std::string endpoint;
    wireguard::Endpoint addr;  // where the request went, addresses unmapped
    std::chrono::steady_clock::time_point sentAt;
    // Written once, by whoever removed the request from pending_, before done is set.
    std::optional<std::chrono::nanoseconds> rtt;  // none: cancelled by Stop
    task::Event done;
  };
  struct CachedAddr {
    wireguard::Endpoint addr;
    std::chrono::steady_clock::time_point resolvedAt;
  };

  void HandleResponse(const wireguard::Endpoint& sender, std::span<const uint8_t, bind::kMagicTokenSize> echoed);
  Result<wireguard::Endpoint> ResolveEndpoint(const std::string& endpoint, const std::vector<std::string>& dns);
  // Files a resolved endpoint, dropping expired entries, then the oldest, to
  // stay within addrCacheMax. Requires addrCacheMu_ held exclusively.
  void CacheLocked(const std::string& endpoint, const wireguard::Endpoint& addr);
  // Takes the request out of pending_ when it is still there (and, with
  // `from`, was sent to that address).
  std::shared_ptr<PendingRequest> TakePending(const Token& token, const wireguard::Endpoint* from = nullptr);

  const std::shared_ptr<bind::SharedBind> sharedBind_;
  const HolepunchTesterOptions options_;

  mutable std::shared_mutex mu_;  // guards publicDNS_ and running_
  std::vector<std::string> publicDNS_;
  bool running_ = false;

  std::mutex pendingMu_;  // guards pending_; leaf lock
  std::map<Token, std::shared_ptr<PendingRequest>> pending_;

  mutable std::shared_mutex addrCacheMu_;  // guards addrCache_
  std::map<std::string, CachedAddr> addrCache_;

  friend std::shared_ptr<HolepunchTester> NewHolepunchTester(std::shared_ptr<bind::SharedBind>,
                                                             std::vector<std::string>, HolepunchTesterOptions);
};

// A stopped tester over the shared socket.
std::shared_ptr<HolepunchTester> NewHolepunchTester(std::shared_ptr<bind::SharedBind> bind,
                                                    std::vector<std::string> publicDNS,
                                                    HolepunchTesterOptions options = {});

}  // namespace korvel::engine::internal::holepunch
