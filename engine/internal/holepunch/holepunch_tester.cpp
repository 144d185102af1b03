/*
 * Tests whether an endpoint answers by sending a random token over the shared UDP socket and
 * timing its echo. A test resolves the endpoint, files a request under its token in pending_,
 * sends the datagram, and ends when a response, a time-out, a failed send or Stop takes the
 * request out and calls its done. StartTest does this on the caller's timers, TestEndpoint blocks.
 * mu_ guards the running state and DNS servers, pendingMu_ the requests and late time-outs,
 * addrCacheMu_ the resolved addresses. Tests fail unless Start has been called.
 */
#include "engine/internal/holepunch/holepunch_tester.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "engine/internal/holepunch/own_datagram.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/host_port.h"
#include "engine/internal/util/resolve.h"
#include "lib/wireguard/crypto.h"

namespace korvel::engine::internal::holepunch {
namespace {

namespace log = logger;
using Clock = std::chrono::steady_clock;

// How often late time-outs look again whether the socket has caught up.
constexpr auto kLateRecheck = std::chrono::milliseconds(5);

// The dual-stack socket reports IPv4 senders as ::ffff:a.b.c.d.
wireguard::Endpoint Unmapped(const wireguard::Endpoint& endpoint) {
  // A request's stored address and a response's sender both pass through here; without that
  // TakePending would turn down answers from IPv4 endpoints.
  return {endpoint.Address().Unmap(), endpoint.Port()};
}

// The endpoint as tested: the default port where it names none.
std::string WithTestPort(std::string text) {
  if (!util::SplitHostPort(text)) text = util::JoinHostPort(text, std::to_string(kDefaultTestPort));
  return text;
}

// The endpoint's host and port ("" for none).
util::HostPort Split(const std::string& endpoint) {
  // An endpoint that does not split is taken whole as the host, with an empty port.
  return util::SplitHostPort(endpoint).value_or(util::HostPort{endpoint, ""});
}

}  // namespace

// lookups_ is built from the member options_, as the parameter has been moved from by then, so
// options_ has to be declared before lookups_.
HolepunchTester::HolepunchTester(Private, std::shared_ptr<bind::SharedBind> bind, std::vector<std::string> publicDNS,
                                 HolepunchTesterOptions options)
    : sharedBind_(std::move(bind)),
      options_(std::move(options)),
      publicDNS_(std::move(publicDNS)),
      lookups_(options_.lookups) {}

// The weak references in timers and in the socket callback no longer lock at this point, so only
// Stop is left to report pending requests, as cancelled.
HolepunchTester::~HolepunchTester() { Stop(); }

// The tester has to be owned by a shared_ptr: its callbacks are built on weak_from_this, which
// would be empty otherwise.
std::shared_ptr<HolepunchTester> NewHolepunchTester(std::shared_ptr<bind::SharedBind> bind,
                                                    std::vector<std::string> publicDNS,
                                                    HolepunchTesterOptions options) {
  return std::make_shared<HolepunchTester>(HolepunchTester::Private{}, std::move(bind), std::move(publicDNS), options);
}

// Fails while the tester runs, but may be called again after Stop.
Status HolepunchTester::Start() {
  std::unique_lock lock(mu_);
  if (running_) return Failf("tester already running");
  if (!sharedBind_) return Failf("sharedBind is nil");
  running_ = true;
  // The socket may call a callback it has just been told to forget: it holds
  // the tester only weakly.
  std::weak_ptr<HolepunchTester> self = weak_from_this();
  sharedBind_->SetMagicResponseCallback(
      [self](const wireguard::Endpoint& sender, std::span<const uint8_t, bind::kMagicTokenSize> echoed) {
        if (std::shared_ptr<HolepunchTester> tester = self.lock()) tester->HandleResponse(sender, echoed);
      });
  log::Debug("HolepunchTester started");
  return {};
}

void HolepunchTester::Stop() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  running_ = false;
  sharedBind_->SetMagicResponseCallback(nullptr);
  std::map<Token, std::shared_ptr<PendingRequest>> cancelled;
  uint64_t lateTimer = 0;
  {
    // Swapping the map out under the lock settles who reports: a response or time-out that comes
    // later finds no request, so done is not called twice.
    std::lock_guard pending(pendingMu_);
    cancelled.swap(pending_);
    late_.clear();
    lateTimer = std::exchange(lateTimer_, 0);
  }
  // Released before the callbacks below, so that a done which calls back into the tester does not
  // wait for a lock this thread holds.
  lock.unlock();
  if (lateTimer != 0 && options_.timers.cancel) options_.timers.cancel(lateTimer);
  for (auto& [token, request] : cancelled) {
    if (request->timer != 0 && options_.timers.cancel) options_.timers.cancel(request->timer);
    request->done(EndpointTestResult{.Endpoint = request->endpoint, .Error = Errorf("request cancelled")});
  }
  {
    std::unique_lock cache(addrCacheMu_);
    addrCache_.clear();
  }
  log::Debug("HolepunchTester stopped");
}

void HolepunchTester::SetPublicDNS(std::vector<std::string> servers) {
  {
    // The two locks are taken one after the other, not nested. The cache is emptied because other
    // servers may give other addresses for the same names.
    std::unique_lock lock(mu_);
    publicDNS_ = std::move(servers);
  }
  std::unique_lock cache(addrCacheMu_);
  addrCache_.clear();
}

// Joins the outcome of a lookup with the port from the endpoint. A failed lookup and an unreadable
// address give the same wrapped error, which names the endpoint with its test port.
Result<HolepunchTester::Resolved> HolepunchTester::Parse(const std::string& endpoint, Result<std::string> address) {
  auto failed = [&](const Error& why) {
    return Fail(Wrapf(why, "failed to resolve UDP address {}", WithTestPort(endpoint)));
  };
  if (!address) return failed(address.error());
  std::string text = util::JoinHostPort(*address, Split(endpoint).port);
  Result<wireguard::Endpoint> addr = wireguard::Endpoint::Parse(WithTestPort(text));
  if (!addr) return failed(addr.error());
  // The default port goes only into the address used for sending; the text reported to the caller
  // keeps the port as the endpoint gave it.
  return Resolved{*addr, std::move(text)};
}

// Only successes are cached, so a name that failed to resolve is looked up again by the next test.
Result<HolepunchTester::Resolved> HolepunchTester::Resolve(const std::string& endpoint, Result<std::string> address) {
  Result<Resolved> resolved = Parse(endpoint, std::move(address));
  if (!resolved) return resolved;
  std::unique_lock cache(addrCacheMu_);
  CacheLocked(endpoint, *resolved);
  return resolved;
}

// Gives an answer that needs no waiting, or nullopt when a lookup is required.
std::optional<Result<HolepunchTester::Resolved>> HolepunchTester::ResolveAtOnce(const std::string& endpoint) {
  // An address needs no lookup, so no entry: thousands of sites' addresses
  // would each push the oldest out of a full cache, a pass over it apiece.
  if (network::EndpointLiteral(endpoint)) return Parse(endpoint, util::ResolveDomainUpstream(Split(endpoint).host, {}));
  std::shared_lock cache(addrCacheMu_);
  auto it = addrCache_.find(endpoint);
  // An entry exactly as old as the TTL is already stale. It stays in the map, since only a shared
  // lock is held here, until CacheLocked overwrites or evicts it.
  if (it != addrCache_.end() && Clock::now() - it->second.resolvedAt < options_.addrCacheTTL) {
    return it->second.resolved;
  }
  return std::nullopt;
}

// Does the lookup on the calling thread, which suits the blocking TestEndpoint; StartTest goes
// through lookups_ instead.
Result<HolepunchTester::Resolved> HolepunchTester::ResolveEndpoint(const std::string& endpoint,
                                                                   const std::vector<std::string>& dns,
                                                                   std::optional<Clock::time_point> deadline) {
  if (std::optional<Result<Resolved>> known = ResolveAtOnce(endpoint)) return *known;
  return Resolve(endpoint, util::ResolveDomainUpstream(Split(endpoint).host, dns,
                                                       {.check_server = network::CheckDNSServer, .deadline = deadline}));
}

// The caller holds addrCacheMu_ exclusively. Only a new name can make the map grow, so refreshing
// an entry evicts nothing. With a maximum of 2 and two entries still fresh, the sweep removes
// none, the loop drops the older, and the new one brings the size back to 2.
void HolepunchTester::CacheLocked(const std::string& endpoint, const Resolved& addr) {
  const Clock::time_point now = Clock::now();
  if (!addrCache_.contains(endpoint) && addrCache_.size() >= options_.addrCacheMax) {
    std::erase_if(addrCache_, [&](const auto& entry) { return now - entry.second.resolvedAt >= options_.addrCacheTTL; });
    // The test for empty ends the loop when the maximum is 0, a setting that turns caching off.
    while (!addrCache_.empty() && addrCache_.size() >= options_.addrCacheMax) {
      addrCache_.erase(std::min_element(addrCache_.begin(), addrCache_.end(), [](const auto& a, const auto& b) {
        return a.second.resolvedAt < b.second.resolvedAt;
      }));
    }
  }
  if (options_.addrCacheMax > 0) addrCache_[endpoint] = CachedAddr{addr, now};
}

size_t HolepunchTester::CachedAddresses() const {
  std::shared_lock cache(addrCacheMu_);
  return addrCache_.size();
}

// Apart from Stop, this is the one way out of pending_. Lookup and removal happen under one lock,
// so a single caller gets the request, and with it the duty to call done.
std::shared_ptr<HolepunchTester::PendingRequest> HolepunchTester::TakePending(const Token& token,
                                                                          const wireguard::Endpoint* from) {
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return nullptr;
  // The right token from the wrong address leaves the request in place, so the endpoint's own
  // answer can still complete it.
  if (from && Unmapped(*from) != it->second->addr) return nullptr;
  std::shared_ptr<PendingRequest> request = std::move(it->second);
  pending_.erase(it);
  if (request->timer != 0 && options_.timers.cancel) options_.timers.cancel(std::exchange(request->timer, 0));
  return request;
}

// The servers are copied under the same lock as the checks, so a lookup can use them without
// holding mu_.
Result<std::vector<std::string>> HolepunchTester::Ready() const {
  std::shared_lock lock(mu_);
  if (!running_) return Failf("tester not running");
  if (!sharedBind_ || sharedBind_->IsClosed()) return Failf("sharedBind is nil or closed");
  return publicDNS_;
}

// Returns the token once the datagram is written. On nullopt done has already been taken care of,
// so the caller must not report the failure again.
std::optional<HolepunchTester::Token> HolepunchTester::Send(const std::string& endpoint,
                                                            const Result<Resolved>& resolved,
                                                            std::chrono::nanoseconds timeout, TestDone done, bool arm) {
  auto failed = [&](Error error) {
    done(EndpointTestResult{.Endpoint = endpoint, .Error = std::move(error)});
    return std::nullopt;
  };
  if (!resolved) return failed(resolved.error());
  const wireguard::Endpoint* addr = &resolved->addr;
  Token token{};
  wireguard::crypto::RandomBytes(token);
  auto request = std::make_shared<PendingRequest>();
  request->endpoint = endpoint;
  request->address = resolved->text;
  request->addr = Unmapped(*addr);
  request->done = std::move(done);
  {
    // Filed before the datagram is sent, because the answer may reach the receive thread before
    // the send returns and would find no request.
    std::lock_guard lock(pendingMu_);
    request->sentAt = Clock::now();
    pending_[token] = request;
  }
  std::array<uint8_t, bind::kMagicPacketSize> datagram{};
  std::copy(bind::kMagicRequestMarker.begin(), bind::kMagicRequestMarker.end(), datagram.begin());
  std::copy(token.begin(), token.end(), datagram.begin() + bind::kMagicRequestMarker.size());
  // A test datagram the kernel would send into the tunnel would loop there;
  // a LAN endpoint inside a routed subnet is reached only from its LAN.
  OwnDatagramSent sent = SendOwnDatagram(*sharedBind_, datagram, *addr);
  if (sent.refusal) {
    Expire(token, Errorf("not testing {}: {}", endpoint, *sent.refusal));
    return std::nullopt;
  }
  if (!sent.written) {
    Expire(token, Wrap(sent.written.error(), "failed to send test packet"));
    return std::nullopt;
  }
  // TestEndpoint passes false, as it waits for the time-out itself.
  if (arm) Arm(token, *request, timeout);
  return token;
}

void HolepunchTester::Arm(const Token& token, PendingRequest& request, std::chrono::nanoseconds timeout) {
  // From the send: a send that a busy machine held up takes nothing off the
  // endpoint's time to answer, nor off the spacing of a site's attempts.
  const Clock::time_point deadline = Clock::now() + timeout;
  std::lock_guard lock(pendingMu_);
  // Already answered or stopped: no time-out is needed.
  auto it = pending_.find(token);
  // The answer may have come between the send and this point; a timer set now would have nothing
  // left to expire.
  if (it == pending_.end() || it->second.get() != &request) return;
  // Set under pendingMu_, so whoever takes the request afterwards sees the timer's number and can
  // cancel it.
  request.timer = options_.timers.at(deadline, [weak = weak_from_this(), token, deadline] {
    if (auto self = weak.lock()) self->TimeOut(token, deadline);
  });
}

// Does nothing if the request is already gone, so a time-out that loses the race against a
// response is harmless. done runs after TakePending has released the lock.
void HolepunchTester::Expire(const Token& token, Error error) {
  if (std::shared_ptr<PendingRequest> request = TakePending(token)) {
    request->done(
        EndpointTestResult{.Endpoint = request->endpoint, .Address = request->address, .Error = std::move(error)});
  }
}

// True while a response that arrived in time may still sit unread in the socket. With a deadline
// at 5 s and a lag limit of 1 s, a check at 5.4 s depends on whether the socket has handled what
// arrived before 5 s; from 6 s on the answer is false regardless.
bool HolepunchTester::ReadingBehind(Clock::time_point deadline) const {
  return Clock::now() < deadline + options_.readLagLimit && !sharedBind_->HandledArrivalsBefore(deadline);
}

void HolepunchTester::TimeOut(const Token& token, Clock::time_point deadline) {
  if (!ReadingBehind(deadline)) return Expire(token, Errorf("timeout waiting for response"));
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return;
  // This timer has fired, so its number is cleared and TakePending will not try to cancel it.
  it->second->timer = 0;
  // Late requests wait together, sorted by deadline, behind one shared timer instead of one each.
  late_.emplace(deadline, token);
  ArmLateLocked();
}

// The caller holds pendingMu_. A lateTimer_ other than 0 means a recheck is already due.
void HolepunchTester::ArmLateLocked() {
  if (lateTimer_ != 0 || late_.empty()) return;
  lateTimer_ = options_.timers.at(Clock::now() + kLateRecheck, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ExpireLate();
  });
}

void HolepunchTester::ExpireLate() {
  {
    std::lock_guard lock(pendingMu_);
    // Cleared first, or ArmLateLocked below would take the timer that is now running for one still
    // to come and set no other.
    lateTimer_ = 0;
  }
  // Earliest first: the socket catches up with deadlines in their order.
  for (;;) {
    std::pair<Clock::time_point, Token> first;
    {
      std::lock_guard lock(pendingMu_);
      if (late_.empty()) return;
      first = *late_.begin();
    }
    // If the socket is behind on the earliest deadline, the later ones must wait too, so the pass
    // ends here and tries again after kLateRecheck.
    if (ReadingBehind(first.first)) {
      std::lock_guard lock(pendingMu_);
      return ArmLateLocked();
    }
    {
      std::lock_guard lock(pendingMu_);
      // Several requests can share a deadline, so the token picks the entry. Finding none is
      // normal: Stop may have emptied late_ while the lock was released.
      auto [from, to] = late_.equal_range(first.first);
      if (auto it = std::find_if(from, to, [&](const auto& entry) { return entry.second == first.second; });
          it != to) {
        late_.erase(it);
      }
    }
    // An entry stays in late_ even when its response has arrived meanwhile; Expire then finds no
    // request and reports nothing.
    Expire(first.second, Errorf("timeout waiting for response"));
  }
}

// Returns without waiting for the answer or for a lookup; done gets the result later from the
// timers. Both timer functions must be set.
void HolepunchTester::StartTest(const task::Context& ctx, const std::string& endpoint, std::chrono::nanoseconds timeout,
                                TestDone done) {
  assert(options_.timers.at && options_.timers.cancel);
  const TestTimers timers = options_.timers;
  // Every result goes through the timers, so none reaches done on the
  // caller's thread, nor on the socket's receive thread.
  TestDone handOver = [timers, done = std::move(done)](EndpointTestResult result) {
    timers.at(Clock::now(), [done, result = std::move(result)] { done(result); });
  };
  Result<std::vector<std::string>> dns = Ready();
  if (!dns) return handOver(EndpointTestResult{.Endpoint = endpoint, .Error = dns.error()});
  if (std::optional<Result<Resolved>> addr = ResolveAtOnce(endpoint)) {
    Send(endpoint, *addr, timeout, std::move(handOver), true);
    return;
  }
  // The lookup runs without the tester, which goes (should it go meanwhile)
  // on the timers' thread, never on a lookup thread it would have to join.
  std::weak_ptr<HolepunchTester> weak = weak_from_this();
  lookups_.Lookup(ctx, Split(endpoint).host, *dns,
                  [weak, timers, endpoint, timeout, handOver](Result<std::string> address) {
                    timers.at(Clock::now(), [weak, endpoint, timeout, handOver, address = std::move(address)] {
                      std::shared_ptr<HolepunchTester> self = weak.lock();
                      if (!self) {
                        return handOver(EndpointTestResult{.Endpoint = endpoint, .Error = Errorf("request cancelled")});
                      }
                      // Asked again because Stop may have come during the lookup.
                      if (Result<std::vector<std::string>> ready = self->Ready(); !ready) {
                        return handOver(EndpointTestResult{.Endpoint = endpoint, .Error = ready.error()});
                      }
                      // The time-out starts at the send, so a slow lookup does not shorten the
                      // time the endpoint has to answer.
                      self->Send(endpoint, self->Resolve(endpoint, address), timeout, handOver, true);
                    });
                  });
}

// Blocks through the lookup, the time-out and, if the socket is behind, up to the lag limit. A
// response, Stop or the expiry provides the result through done, and ctx can end the wait early.
EndpointTestResult HolepunchTester::TestEndpoint(const task::Context& ctx, const std::string& endpoint,
                                                 std::chrono::nanoseconds timeout) {
  EndpointTestResult result{.Endpoint = endpoint};
  if (std::optional<Error> done = ctx.Err()) {
    result.Error = *done;
    return result;
  }
  Result<std::vector<std::string>> dns = Ready();
  if (!dns) {
    result.Error = dns.error();
    return result;
  }
  // Shared with done, because another thread may still be inside Set when this function returns.
  auto outcome = std::make_shared<std::optional<EndpointTestResult>>();
  auto finished = std::make_shared<task::Event>();
  TestDone done = [outcome, finished](EndpointTestResult got) {
    *outcome = std::move(got);
    finished->Set();
  };
  Result<Resolved> resolved = ResolveEndpoint(endpoint, *dns, ctx.Deadline());
  const Clock::time_point deadline = Clock::now() + timeout;
  std::optional<Token> token = Send(endpoint, resolved, timeout, done, false);
  // Without a token the send has failed and done has already run, so the wait is skipped.
  if (token && !finished->WaitFor(ctx, timeout)) {
    // As a time-out on the timers: not while the response may sit unread.
    while (!ctx.Err() && ReadingBehind(deadline) && !finished->WaitFor(ctx, kLateRecheck)) {
    }
    std::optional<Error> ended = ctx.Err();
    // If a response took the request just before this, Expire does nothing and the response's
    // result is returned.
    Expire(*token, ended ? *ended : Errorf("timeout waiting for response"));
  }
  // Whoever took the request (a response, Stop, or the expiry above) has set it.
  finished->Wait();
  return std::move(**outcome);
}

// Called by the socket for each response. done is cheap here: it posts to the timers for StartTest
// or sets an event for TestEndpoint, so reading is not held up.
void HolepunchTester::HandleResponse(const wireguard::Endpoint& sender,
                                     std::span<const uint8_t, bind::kMagicTokenSize> echoed) {
  Token token{};
  std::copy(echoed.begin(), echoed.end(), token.begin());
  // A duplicate, a response after the time-out and one from another address all find no request
  // and are only logged.
  std::shared_ptr<PendingRequest> request = TakePending(token, &sender);
  if (!request) {
    log::Debug("No pending request found for magic response from {}", sender.ToString());
    return;
  }
  request->done(EndpointTestResult{.Success = true,
                                   .RTT = Clock::now() - request->sentAt,
                                   .Endpoint = request->endpoint,
                                   .Address = request->address});
}

}  // namespace korvel::engine::internal::holepunch
