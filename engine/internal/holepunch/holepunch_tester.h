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
// A test blocks no thread: StartTest sends the request, arms its time-out on
// the given timers and returns; the response, the time-out or Stop completes
// it. Thousands of sites tested at once cost a pending entry each, not a
// thread. A time-out is judged by what reached the socket: while a busy
// machine keeps the socket's reader from a response that came before the
// deadline, the time-out waits for it (up to readLagLimit). Only a name not
// in the cache waits, for its lookup (name_lookups.h) and never past the end
// of its test's context.
//
// Lock order: mu_ and addrCacheMu_ are never held together; pendingMu_ is a
// leaf, and the timers' lock comes after it. None is held while resolving,
// sending, waiting or calling a test's done.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/holepunch/name_lookups.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/wireguard/conn.h"

namespace korvel::engine::internal::holepunch {

inline constexpr uint16_t kDefaultTestPort = 21820;

// The result of one test.
struct EndpointTestResult {
  bool Success = false;
  std::chrono::nanoseconds RTT{0};     // from registering the request to handling its response
  std::string Endpoint;                // as passed in
  // The endpoint with its name replaced by the address tested, the port as
  // given ("192.0.2.1:51820"); empty when it did not resolve.
  std::string Address;
  std::optional<korvel::Error> Error;  // none on success
};

// Where StartTest arms its time-outs and hands its results over: `at` runs
// job once the steady clock reaches due, on a thread where nothing blocks
// (the path monitor's probe scheduler), and returns an id for `cancel`, which
// drops a job not yet run. Both are called under the tester's leaf lock.
struct TestTimers {
  std::function<uint64_t(std::chrono::steady_clock::time_point, std::function<void()>)> at;
  std::function<bool(uint64_t)> cancel;
};

struct HolepunchTesterOptions {
  std::chrono::milliseconds addrCacheTTL{300000};
  // Names the cache holds at most; the server chooses how many distinct
  // endpoints it sends, so the oldest entry makes room for a new one. Room
  // for a large organisation's sites: a test's later attempts find its name.
  size_t addrCacheMax = 4096;
  // Required by StartTest; TestEndpoint waits on its caller's thread instead.
  TestTimers timers;
  // The lookups of names for StartTest.
  NameLookupsOptions lookups;
  // How long past its deadline a time-out waits for the socket to have
  // handled what reached it before the deadline.
  std::chrono::milliseconds readLagLimit{3000};
};

// A test's result; called once, and must not block.
using TestDone = std::function<void(EndpointTestResult)>;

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
  // none), and returns at once. done gets the result once, on the timers'
  // thread: never on the caller's, never under a lock of the tester. The
  // test ends with the response, its timeout or Stop; a name's lookup also
  // ends with ctx (the test's deadline, its end or its site's), and one
  // refused for too many lookups waiting fails the test. Any thread.
  void StartTest(const task::Context& ctx, const std::string& endpoint, std::chrono::nanoseconds timeout,
                 TestDone done);
  // The same test, waited for on the calling thread, which also resolves a
  // name; it also ends with ctx. Any thread.
  EndpointTestResult TestEndpoint(const task::Context& ctx, const std::string& endpoint,
                                  std::chrono::nanoseconds timeout);
  // How many resolved endpoints the cache holds now.
  size_t CachedAddresses() const;

 private:
  using Token = std::array<uint8_t, bind::kMagicTokenSize>;
  struct PendingRequest {
    std::string endpoint;
    std::string address;       // as EndpointTestResult::Address
    wireguard::Endpoint addr;  // where the request went, addresses unmapped
    std::chrono::steady_clock::time_point sentAt;
    uint64_t timer = 0;  // the armed time-out; 0: none. Guarded by pendingMu_
    // Called by whoever removed the request from pending_, and only by them.
    TestDone done;
  };
  // Where an endpoint resolved to: `text` as EndpointTestResult::Address,
  // `addr` with the default port where the endpoint named none.
  struct Resolved {
    wireguard::Endpoint addr;
    std::string text;
  };
  struct CachedAddr {
    Resolved resolved;
    std::chrono::steady_clock::time_point resolvedAt;
  };

  void HandleResponse(const wireguard::Endpoint& sender, std::span<const uint8_t, bind::kMagicTokenSize> echoed);
  // What a test needs before it sends: running, a socket, the resolvers.
  Result<std::vector<std::string>> Ready() const;
  // The cached address of the endpoint, or the literal one: no lookup.
  std::optional<Result<Resolved>> ResolveAtOnce(const std::string& endpoint);
  // A lookup it makes ends by the deadline.
  Result<Resolved> ResolveEndpoint(const std::string& endpoint, const std::vector<std::string>& dns,
                                   std::optional<std::chrono::steady_clock::time_point> deadline);
  // The endpoint with the address its host resolved to.
  Result<Resolved> Parse(const std::string& endpoint, Result<std::string> address);
  // The same, cached.
  Result<Resolved> Resolve(const std::string& endpoint, Result<std::string> address);
  // Files the request and sends it; with `arm`, its time-out then goes on
  // the timers. Failures go to done. Returns the token filed, if any.
  std::optional<Token> Send(const std::string& endpoint, const Result<Resolved>& addr,
                            std::chrono::nanoseconds timeout, TestDone done, bool arm);
  // Arms the time-out of a request just sent, unless it has ended already.
  void Arm(const Token& token, PendingRequest& request, std::chrono::nanoseconds timeout);
  void Expire(const Token& token, Error error);
  // A test's deadline has passed: ends it, or files it in late_ while
  // datagrams that came before the deadline may still be unread.
  void TimeOut(const Token& token, std::chrono::steady_clock::time_point deadline);
  // Ends the late time-outs whose deadline the socket has caught up with.
  void ExpireLate();
  // Arms the one timer of late_ when it has entries and none is armed.
  // Requires pendingMu_ held.
  void ArmLateLocked();
  // Whether datagrams that reached the socket before deadline may still be
  // unread, and readLagLimit has not yet passed since.
  bool ReadingBehind(std::chrono::steady_clock::time_point deadline) const;
  // Files a resolved endpoint, dropping expired entries, then the oldest, to
  // stay within addrCacheMax. Requires addrCacheMu_ held exclusively.
  void CacheLocked(const std::string& endpoint, const Resolved& addr);
  // Takes the request out of pending_ when it is still there (and, with
  // `from`, was sent to that address).
  std::shared_ptr<PendingRequest> TakePending(const Token& token, const wireguard::Endpoint* from = nullptr);

  const std::shared_ptr<bind::SharedBind> sharedBind_;
  const HolepunchTesterOptions options_;

  mutable std::shared_mutex mu_;  // guards publicDNS_ and running_
  std::vector<std::string> publicDNS_;
  bool running_ = false;

  std::mutex pendingMu_;  // guards pending_, late_ and lateTimer_; leaf lock
  std::map<Token, std::shared_ptr<PendingRequest>> pending_;
  // Tests past their deadline, by deadline, waiting for the socket's reader.
  std::multimap<std::chrono::steady_clock::time_point, Token> late_;
  uint64_t lateTimer_ = 0;  // the armed look at late_; 0: none

  mutable std::shared_mutex addrCacheMu_;  // guards addrCache_
  std::map<std::string, CachedAddr> addrCache_;

  // Names of StartTest; the last member, so that its threads are joined
  // first. Their results hold the tester weakly.
  NameLookups lookups_;

  friend std::shared_ptr<HolepunchTester> NewHolepunchTester(std::shared_ptr<bind::SharedBind>,
                                                             std::vector<std::string>, HolepunchTesterOptions);
};

// A stopped tester over the shared socket.
std::shared_ptr<HolepunchTester> NewHolepunchTester(std::shared_ptr<bind::SharedBind> bind,
                                                    std::vector<std::string> publicDNS,
                                                    HolepunchTesterOptions options = {});

}  // namespace korvel::engine::internal::holepunch
