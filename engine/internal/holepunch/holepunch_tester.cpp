#include "engine/internal/holepunch/holepunch_tester.h"

#include <algorithm>
#include <utility>

#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/host_port.h"
#include "engine/internal/util/resolve.h"
#include "lib/wireguard/crypto.h"

namespace korvel::engine::internal::holepunch {
namespace {

namespace log = logger;
using Clock = std::chrono::steady_clock;

// The dual-stack socket reports IPv4 senders as ::ffff:a.b.c.d.
wireguard::Endpoint Unmapped(const wireguard::Endpoint& endpoint) {
  return {endpoint.Address().Unmap(), endpoint.Port()};
}

}  // namespace

HolepunchTester::HolepunchTester(Private, std::shared_ptr<bind::SharedBind> bind, std::vector<std::string> publicDNS,
                                 HolepunchTesterOptions options)
    : sharedBind_(std::move(bind)), options_(options), publicDNS_(std::move(publicDNS)) {}

HolepunchTester::~HolepunchTester() { Stop(); }

std::shared_ptr<HolepunchTester> NewHolepunchTester(std::shared_ptr<bind::SharedBind> bind,
                                                    std::vector<std::string> publicDNS,
                                                    HolepunchTesterOptions options) {
  return std::make_shared<HolepunchTester>(HolepunchTester::Private{}, std::move(bind), std::move(publicDNS), options);
}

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
  {
    std::lock_guard pending(pendingMu_);
    cancelled.swap(pending_);
  }
  for (auto& [token, request] : cancelled) request->done.Set();  // no rtt: "request cancelled"
  lock.unlock();
  {
    std::unique_lock cache(addrCacheMu_);
    addrCache_.clear();
  }
  log::Debug("HolepunchTester stopped");
}

void HolepunchTester::SetPublicDNS(std::vector<std::string> servers) {
  {
    std::unique_lock lock(mu_);
    publicDNS_ = std::move(servers);
  }
  std::unique_lock cache(addrCacheMu_);
  addrCache_.clear();
}

Result<wireguard::Endpoint> HolepunchTester::ResolveEndpoint(const std::string& endpoint,
                                                             const std::vector<std::string>& dns) {
  {
    std::shared_lock cache(addrCacheMu_);
    auto it = addrCache_.find(endpoint);
    if (it != addrCache_.end() && Clock::now() - it->second.resolvedAt < options_.addrCacheTTL) {
      return it->second.addr;
    }
  }
  std::string text = util::ResolveDomainUpstream(endpoint, dns).value_or(endpoint);
  if (!util::SplitHostPort(text)) text = util::JoinHostPort(text, std::to_string(kDefaultTestPort));
  Result<wireguard::Endpoint> addr = wireguard::Endpoint::Parse(text);
  if (!addr) return Fail(Wrapf(addr.error(), "failed to resolve UDP address {}", text));
  std::unique_lock cache(addrCacheMu_);
  CacheLocked(endpoint, *addr);
  return *addr;
}

void HolepunchTester::CacheLocked(const std::string& endpoint, const wireguard::Endpoint& addr) {
  const Clock::time_point now = Clock::now();
  if (!addrCache_.contains(endpoint) && addrCache_.size() >= options_.addrCacheMax) {
    std::erase_if(addrCache_, [&](const auto& entry) { return now - entry.second.resolvedAt >= options_.addrCacheTTL; });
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

std::shared_ptr<HolepunchTester::PendingRequest> HolepunchTester::TakePending(const Token& token,
                                                                          const wireguard::Endpoint* from) {
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return nullptr;
  if (from && Unmapped(*from) != it->second->addr) return nullptr;
  std::shared_ptr<PendingRequest> request = std::move(it->second);
  pending_.erase(it);
  return request;
}

EndpointTestResult HolepunchTester::TestEndpoint(const task::Context& ctx, const std::string& endpoint,
                                                 std::chrono::nanoseconds timeout) {
  EndpointTestResult result{.Endpoint = endpoint};
  auto failed = [&](Error error) {
    result.Error = std::move(error);
    return result;
  };
  if (std::optional<Error> done = ctx.Err()) return failed(*done);

  std::vector<std::string> dns;
  {
    std::shared_lock lock(mu_);
    if (!running_) return failed(Errorf("tester not running"));
    if (!sharedBind_ || sharedBind_->IsClosed()) return failed(Errorf("sharedBind is nil or closed"));
    dns = publicDNS_;
  }
  Result<wireguard::Endpoint> addr = ResolveEndpoint(endpoint, dns);
  if (!addr) return failed(addr.error());
  // A test datagram the kernel would send into the tunnel would loop there;
  // a LAN endpoint inside a routed subnet is reached only from its LAN.
  if (auto literal = network::EndpointLiteral(Unmapped(*addr).ToString())) {
    if (auto refused = network::SendRefusal(*literal)) return failed(Errorf("not testing {}: {}", endpoint, *refused));
  }

  Token token{};
  wireguard::crypto::RandomBytes(token);
  auto request = std::make_shared<PendingRequest>();
  request->endpoint = endpoint;
  request->addr = Unmapped(*addr);
  request->sentAt = Clock::now();
  {
    std::lock_guard lock(pendingMu_);
    pending_[token] = request;
  }
  std::array<uint8_t, bind::kMagicPacketSize> datagram{};
  std::copy(bind::kMagicRequestMarker.begin(), bind::kMagicRequestMarker.end(), datagram.begin());
  std::copy(token.begin(), token.end(), datagram.begin() + bind::kMagicRequestMarker.size());
  if (Result<size_t> sent = sharedBind_->WriteToUDP(datagram, *addr); !sent) {
    TakePending(token);
    return failed(Wrap(sent.error(), "failed to send test packet"));
  }

  if (!request->done.WaitFor(ctx, timeout)) {
    if (TakePending(token)) {
      if (std::optional<Error> done = ctx.Err()) return failed(*done);
      return failed(Errorf("timeout waiting for response"));
    }
    // A response or Stop took it in the meantime and completes it at once.
    request->done.Wait();
  }
  if (!request->rtt) return failed(Errorf("request cancelled"));
  result.Success = true;
  result.RTT = *request->rtt;
  return result;
}

void HolepunchTester::HandleResponse(const wireguard::Endpoint& sender,
                                     std::span<const uint8_t, bind::kMagicTokenSize> echoed) {
  Token token{};
  std::copy(echoed.begin(), echoed.end(), token.begin());
  std::shared_ptr<PendingRequest> request = TakePending(token, &sender);
  if (!request) {
    log::Debug("No pending request found for magic response from {}", sender.ToString());
    return;
  }
  request->rtt = Clock::now() - request->sentAt;
  request->done.Set();
}

}  // namespace korvel::engine::internal::holepunch
