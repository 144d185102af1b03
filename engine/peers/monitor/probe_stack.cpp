/*
 * Gives probes their own userspace IPv4 stack, attached to the tunnel through the middle device.
 * Incoming packets reach HandlePacket through rules registered per address and go into the link
 * endpoint; outgoing ones are read from that endpoint by a sender task and injected into the
 * device. Init must succeed before Dial or AddAddress can be used. Close swaps the stack out under
 * its mutex, after which those calls fail and packets are declined.
 */
#include "engine/peers/monitor/probe_stack.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include "engine/internal/logger/logger.h"
#include "lib/netstack/packet.h"

namespace korvel::engine::peers::monitor {
namespace {

namespace logger = internal::logger;
using netstack::Address;

// "host:port" or "[v6]:port".
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  // Splits at the last colon. "[fd00::1]:80" gives fd00::1 and 80, while "fd00::1:80" leaves a
  // host that still contains colons and is refused as ambiguous.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", address);
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Failf("address {}: too many colons in address", address);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check rejects trailing text such as "80x", and an empty port already fails in
  // from_chars.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Failf("address {}: invalid port", address);
  }
  return std::pair{std::string(host), static_cast<uint16_t>(port)};
}

// An address literal as it is; a name through the system resolver, first answer.
Result<Address> ResolveHost(const std::string& host) {
  if (auto literal = Address::Parse(host)) return *literal;
  addrinfo hints{};
  // Limiting the socket type keeps the resolver from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int err = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); err != 0) {
    return Failf("lookup {}: {}", host, ::gai_strerror(err));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  // IPv4 answers win wherever they stand in the list, because Dial accepts nothing else. An IPv6
  // address is returned only when no IPv4 one exists.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      return Address::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4));
    }
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      return Address::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16));
    }
  }
  return Failf("lookup {}: no address", host);
}

}  // namespace

// Shared ownership is required: AddRuleFor takes a weak pointer to this object, which would be
// empty otherwise, and its rules would then decline their packets.
std::shared_ptr<ProbeStack> ProbeStack::New(std::shared_ptr<device::MiddleDevice> middle,
                                            ProbeStackOptions options) {
  return std::make_shared<ProbeStack>(Private{}, std::move(middle), options);
}

ProbeStack::ProbeStack(Private, std::shared_ptr<device::MiddleDevice> middle, ProbeStackOptions options)
    : middle_(std::move(middle)), options_(options) {}

// The sender task holds a plain pointer to this object, so it has to stop before the members go
// away.
ProbeStack::~ProbeStack() { Close(); }

// The steps that can fail come before the rule and the sender, so a failed Init registers no rule
// and starts no task. A stack stored before the failure is taken down by Close.
Status ProbeStack::Init(const std::string& local_ip) {
  if (local_ip.empty()) return Failf("local IP not provided");
  auto local = Address::Parse(local_ip);
  if (!local) return Fail(Wrap(local.error(), "invalid local IP"));
  local_ip_ = local_ip;

  auto stack = std::make_shared<netstack::Stack>(netstack::StackOptions{.handle_local = true});
  ep_ = std::make_shared<netstack::LinkEndpoint>(options_.queue_size, options_.mtu);
  {
    std::lock_guard lock(stack_mu_);
    stack_ = stack;
  }
  if (auto nic = stack->CreateNIC(kProbeNIC, ep_); !nic) {
    return Fail(Wrap(nic.error(), "failed to create NIC"));
  }
  if (!local->Is4()) return Failf("local IP {} is not an IPv4 address: the probe stack carries IPv4 only", local_ip);
  if (auto added = stack->AddAddress(kProbeNIC, netstack::Prefix(*local, 32)); !added) {
    return Fail(Wrap(added.error(), "failed to add protocol address"));
  }
  // A default route over the single NIC, so any IPv4 destination leaves through the tunnel.
  if (auto routed = stack->AddRoute({*netstack::Prefix::Parse("0.0.0.0/0"), kProbeNIC}); !routed) {
    return Fail(Wrap(routed.error(), "failed to add route"));
  }
  AddRuleFor(*local);
  sender_.Go([this](const task::Context& ctx) { RunPacketSender(ctx); });
  return {};
}

device::RuleHandle ProbeStack::AddRuleFor(const netstack::Address& address) {
  // The rule outlives the stack (it stays registered after Close), so it holds
  // this object only weakly.
  std::weak_ptr<ProbeStack> weak = weak_from_this();
  return middle_->AddRule(address, [weak](std::span<uint8_t> packet) {
    // Locking keeps the object alive for the length of the call. Once it is gone, the rule reports
    // the packet as not handled.
    auto self = weak.lock();
    return self && self->HandlePacket(packet);
  });
}

Result<device::RuleHandle> ProbeStack::AddAddress(const std::string& ip) {
  auto stack = Stack();
  if (!stack) return Failf("netstack not initialized");
  auto address = Address::Parse(ip);
  if (!address) return Fail(Wrap(address.error(), "invalid tunnel IP"));
  if (!address->Is4()) return Failf("tunnel IP {} is not an IPv4 address: the probe stack carries IPv4 only", ip);
  // An address the stack already has is not an error. Adding the same IP twice keeps the one
  // address but registers a rule each time.
  if (auto added = stack->AddAddress(kProbeNIC, netstack::Prefix(*address, 32));
      !added && added.error().What().find("duplicate address") == std::string::npos) {
    return Fail(Wrap(added.error(), "failed to add protocol address"));
  }
  return AddRuleFor(*address);
}

void ProbeStack::RemoveAddress(const std::string& ip, device::RuleHandle rule) {
  auto address = Address::Parse(ip);
  if (!address) return;
  // The rule goes first, and even after Close, since rules outlive the stack. A handle of 0 means
  // there is none to remove.
  if (rule != 0) middle_->RemoveRule(rule);
  auto stack = Stack();
  if (!stack || !address->Is4()) return;
  (void)stack->RemoveAddress(kProbeNIC, *address);
}

bool ProbeStack::HandlePacket(std::span<uint8_t> packet) {
  auto stack = Stack();
  if (!stack || !stack->Claims(packet)) return false;
  // The top four bits of an IP packet's first byte are its version: 0x45 >> 4 gives 4, so the
  // packet goes in as IPv4.
  ep_->InjectInbound(packet[0] >> 4 == 6 ? netstack::kIPv6Protocol : netstack::kIPv4Protocol, packet);
  return true;
}

Result<netstack::UDPEndpoint> ProbeStack::Dial(std::string_view, std::string_view address) {
  auto stack = Stack();
  if (!stack) return Failf("netstack not initialized");
  auto host_port = SplitHostPort(address);
  if (!host_port) return Fail(host_port.error());
  auto remote = ResolveHost(host_port->first);
  if (!remote) return Fail(remote.error());
  auto local = Address::Parse(local_ip_);
  if (!local) return Fail(local.error());
  if (!local->Is4()) return Failf("local IP {} is not an IPv4 address", local_ip_);
  Address to = remote->Unmap();
  if (!to.Is4()) return Failf("remote address {} is not an IPv4 address", to.ToString());
  return stack->DialUDP({kProbeNIC, *local, 0}, {kProbeNIC, to, host_port->second});
}

// Returns an owning copy, so a caller's stack object stays alive when Close runs at the same time.
// Callers must check for null.
std::shared_ptr<netstack::Stack> ProbeStack::Stack() const {
  std::lock_guard lock(stack_mu_);
  return stack_;
}

void ProbeStack::RunPacketSender(const task::Context& ctx) {
  logger::Debug("Probe stack: packet sender started");
  while (auto packet = ep_->ReadOutbound(ctx)) {
    if (!packet->data.empty()) middle_->InjectOutbound(std::move(packet->data));
  }
  logger::Debug("Probe stack: packet sender draining its queue");
  // Packets still queued at this point are dropped, not sent.
  while (ep_->TryReadOutbound()) {
  }
  logger::Debug("Probe stack: packet sender stopped");
}

// The sender stops before the endpoint it reads from is closed. The stack is closed outside the
// lock, so callers of Stack are not held up, and a second Close finds no stack left. The endpoint
// is null if Init never created it.
void ProbeStack::Close() {
  sender_.Stop();
  if (ep_) ep_->Close();
  std::shared_ptr<netstack::Stack> stack;
  {
    std::lock_guard lock(stack_mu_);
    stack.swap(stack_);
  }
  if (stack) stack->Close();
}

}  // namespace korvel::engine::peers::monitor
