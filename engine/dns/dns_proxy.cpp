/*
 * Answers or forwards the DNS queries that arrive on one private IPv4 address. NewDNSProxy checks
 * the configuration before it constructs anything, and Start then launches the tasks once. The
 * listener loop passes each datagram to HandleQuery with a sink bound to its sender: a local
 * answer goes out through the sink on the listener's thread, while a forwarded query is copied and
 * finished later by a pool worker. The server lists are immutable vectors behind shared pointers,
 * so setters swap a pointer and workers read a snapshot. Stop signals first, joins next and closes
 * the stacks last, because sinks write through the listener.
 */
#include "engine/dns/dns_proxy.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/dns/exchange.h"
#include "engine/dns/names.h"
#include "engine/dns/packet_intake.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"
#include "lib/netstack/packet.h"

namespace korvel::engine::dns {

namespace logger = internal::logger;

namespace {

// The private stack has this one NIC; its address, its default route and the UDP listener must all
// name the same id.
constexpr netstack::NICID kProxyNIC = 1;
constexpr uint16_t kDNSPort = 53;
constexpr size_t kQueryBufferSize = 4096;
// Replies get this much room in front, so the TUN device writes them in place.
constexpr size_t kReplyHeadroom = 16;

// Go's %v of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, " ")); }

// Runs once at construction, so MatchesConfiguredDomains has to normalise only the queried name.
// Both sides must go through NormalizeName to compare equal.
std::vector<std::string> Normalised(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) out.push_back(NormalizeName(p));
  return out;
}

}  // namespace

Result<netstack::Address> PickIPFromSubnet(std::string_view subnet) {
  auto prefix = netstack::Prefix::Parse(subnet);
  if (!prefix) return Fail(Wrap(prefix.error(), "invalid subnet"));
  if (!prefix->address().Is4()) return Failf("the DNS proxy serves IPv4 only, not {}", subnet);
  const netstack::Address masked = prefix->Masked().address();
  auto bytes = masked.Bytes();
  // Each byte is widened before the shift: a first octet of 128 or more, shifted by 24 as a plain
  // int, would not fit a signed 32-bit value.
  uint32_t network = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                     static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  uint32_t next = network + 1;
  auto address = netstack::Address::V4({static_cast<uint8_t>(next >> 24), static_cast<uint8_t>(next >> 16),
                                        static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)});
  // A /32, and the wrap past the last address, have no room for it.
  if (next == 0 || !prefix->Contains(address)) return Failf("no valid IP address found in subnet: {}", subnet);
  return address;
}

// Members initialise in the order the header declares them, so ctx_ must stay declared ahead of
// the two pools and tasks_, which are built from it. The hook pool gets a single worker, so
// just-in-time calls run one after another.
DNSProxy::DNSProxy(Token, std::shared_ptr<device::MiddleDevice> middle, DNSProxyConfig config, DNSProxyOptions options,
                   netstack::Address proxy_ip)
    : middle_(std::move(middle)),
      options_(options),
      proxy_ip_(proxy_ip),
      tunnel_dns_(config.TunnelDNS),
      static_upstream_(config.StaticUpstream),
      mtu_(config.MTU),
      match_domains_(Normalised(config.MatchDomains)),
      link_(std::make_shared<netstack::LinkEndpoint>(options.link_queue, static_cast<uint32_t>(config.MTU))),
      upstream_dns_(std::make_shared<const std::vector<std::string>>(std::move(config.UpstreamDNS))),
      local_dns_(std::make_shared<const std::vector<std::string>>(std::move(config.LocalDNS))),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ctx_(task::Context::Background().WithCancel()),
      forward_pool_(options.forward_workers, options.max_queries_in_flight, ctx_),
      hook_pool_(1, options.max_pending_hooks, ctx_),
      tasks_(ctx_) {
  // Reads the members, not config, whose lists were moved away in the initialisers above.
  ClaimUpstreams(*upstream_dns_);
  ClaimLocalServers(*local_dns_);
}

Result<std::unique_ptr<DNSProxy>> DNSProxy::NewDNSProxy(std::shared_ptr<device::MiddleDevice> middle,
                                                       DNSProxyConfig config, DNSProxyOptions options) {
  // The address is picked while config is still whole; the constructor call below moves it.
  auto proxy_ip = PickIPFromSubnet(config.UtilitySubnet);
  if (!proxy_ip) return Fail(Wrap(proxy_ip.error(), "failed to pick DNS proxy IP from subnet"));
  // ForwardToUpstream reads element 0 without a check and relies on this test, together with the
  // one in SetUpstreamDNS.
  if (config.UpstreamDNS.empty()) return Failf("at least one upstream DNS server must be specified");
  // Has to come before construction, which casts the MTU to an unsigned type for the link; a
  // negative value would turn into a huge one.
  if (config.MTU <= 0) return Failf("invalid MTU {}", config.MTU);
  std::optional<netstack::Address> tunnel_ip;
  if (!config.TunnelIP.empty()) {
    auto parsed = netstack::Address::Parse(config.TunnelIP);
    if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse tunnel IP"));
    tunnel_ip = *parsed;
  }
  if (config.TunnelDNS && !tunnel_ip) return Failf("tunnel IP is required when tunnelDNS is enabled");
  auto proxy = std::make_unique<DNSProxy>(Token{}, std::move(middle), std::move(config), options, *proxy_ip);
  // Set before Build, which dereferences it when tunnel DNS is on. The check above guarantees a
  // value in that case.
  proxy->tunnel_ip_ = tunnel_ip;
  if (!proxy->stop_fd_) return Fail(Wrap(ErrnoError(errno), "failed to create stop signal"));
  if (auto built = proxy->Build(); !built) {
    // Makes the destructor's Stop return at once.
    proxy->stopped_ = true;  // nothing was started or installed
    return Fail(built.error());
  }
  return proxy;
}

// Gives the private stack the proxy address as a /32 and a default route, so replies to whatever
// source address a client used leave through the one NIC and reach RunPacketSender. The tunnel
// forwarder comes last, so no later step can fail once it exists.
Status DNSProxy::Build() {
  if (auto ok = stack_.CreateNIC(kProxyNIC, link_); !ok) return Fail(Wrap(ok.error(), "failed to create NIC"));
  if (auto ok = stack_.AddAddress(kProxyNIC, netstack::Prefix(proxy_ip_, 32)); !ok) {
    return Fail(Wrap(ok.error(), "failed to add protocol address"));
  }
  (void)stack_.AddRoute({netstack::Prefix(netstack::Address::V4({0, 0, 0, 0}), 0), kProxyNIC});
  // tunnel_ stays null here, and QueryUpstream takes that null as the sign to use host sockets.
  if (!tunnel_dns_) return {};
  auto tunnel = TunnelForwarder::Create(middle_, *tunnel_ip_, static_cast<uint32_t>(mtu_), options_.link_queue);
  if (!tunnel) return Fail(Wrap(tunnel.error(), "failed to initialize tunnel netstack"));
  tunnel_ = std::move(*tunnel);
  return {};
}

DNSProxy::~DNSProxy() { Stop(); }

Status DNSProxy::Start() {
  // A second call, or a call after Stop, does nothing and still reports success. A stopped proxy
  // can't be started again.
  if (started_.exchange(true) || stopped_) return {};
  // The socket is opened before the intake rule goes in, so the first packet the rule delivers
  // already finds a listener on port 53.
  auto listener = stack_.ListenUDP({kProxyNIC, proxy_ip_, kDNSPort});
  if (listener) {
    listener_.emplace(std::move(*listener));
  } else {
    logger::Error("Failed to create DNS listener: {}", listener.error());
  }
  if (middle_) {
    // The rule holds only the link, so a handler still running after Stop
    // never touches a destroyed proxy. It watches only what the host sends:
    // tunnel peers get no answers from the proxy.
    middle_->AddRule(
        proxy_ip_, [link = link_](std::span<uint8_t> packet) { return TakeDNSPacket(*link, packet); },
        device::Direction::kOutbound);
  }
  // Both pools start ahead of the listener task, which is what feeds them.
  forward_pool_.Start();
  hook_pool_.Start();
  if (listener_) tasks_.Go([this](const task::Context& ctx) { RunDNSListener(ctx); });
  tasks_.Go([this](const task::Context& ctx) { RunPacketSender(ctx); });
  // Captures the shared pointer rather than this, so the task itself keeps the forwarder alive
  // while it runs.
  if (tunnel_) tasks_.Go([tunnel = tunnel_](const task::Context& ctx) { tunnel->RunSender(ctx); });
  logger::Info("DNS proxy started on {}:{} (tunnelDNS={})", proxy_ip_.ToString(), kDNSPort, tunnel_dns_);
  return {};
}

void DNSProxy::Stop() {
  // The exchange lets only the first call through, so an explicit Stop followed by the destructor
  // tears down once.
  if (stopped_.exchange(true)) return;
  if (middle_) {
    // Intake is cut first, so no new packets are steered to the stacks while they shut down.
    middle_->RemoveRule(proxy_ip_);
    if (tunnel_) middle_->RemoveRule(tunnel_->tunnel_ip());
  }
  // The signal first, so the tasks see it rather than a closed queue.
  ctx_.Cancel();
  // An eventfd takes an 8-byte counter value. Nothing in this class reads it back, so the
  // descriptor stays readable for every worker that waits on it, not just the first to wake.
  uint64_t one = 1;
  (void)!::write(stop_fd_.get(), &one, sizeof one);
  link_->Close();
  if (tunnel_) tunnel_->CloseLink();
  // Forward workers may still be inside a sink that uses listener_, and the tasks use the stacks,
  // so all of them are joined before stack_ and the tunnel stack close.
  forward_pool_.Stop();
  hook_pool_.Stop();
  tasks_.Stop();
  stack_.Close();
  if (tunnel_) tunnel_->CloseStack();
  logger::Info("DNS proxy stopped");
}

void DNSProxy::SetJITHandler(JITHandler handler) {
  // An empty function is stored as a null pointer, so passing one switches the hook off and
  // MaybeTriggerJIT needs to test only the pointer.
  auto next = handler ? std::make_shared<const JITHandler>(std::move(handler)) : nullptr;
  std::unique_lock lock(match_mu_);
  jit_handler_ = std::move(next);
}

void DNSProxy::SetLocalDNS(std::vector<std::string> servers) {
  // Claims are made before the list is published, so no query can pick up a server from it
  // earlier. An empty list is accepted here, and ForwardToLocalDNS then drops its queries.
  ClaimLocalServers(servers);
  auto next = std::make_shared<const std::vector<std::string>>(std::move(servers));
  std::unique_lock lock(match_mu_);
  local_dns_ = std::move(next);
}

void DNSProxy::SetUpstreamDNS(std::vector<std::string> servers) {
  if (servers.empty()) {
    logger::Warn("Ignoring an empty upstream DNS list");
    return;
  }
  ClaimUpstreams(servers);
  auto next = std::make_shared<const std::vector<std::string>>(std::move(servers));
  std::unique_lock lock(match_mu_);
  upstream_dns_ = std::move(next);
}

// Held against the tunnel's routes: queries the proxy sends straight out
// must not go into the tunnel. In tunnel mode the upstream queries are meant
// to go through it, on a path of their own; the local ones never are. The
// servers the user named go where the kernel routes them, as any host
// socket's queries do.
void DNSProxy::ClaimUpstreams(const std::vector<std::string>& servers) {
  // Upstreams are claimed only when they are asked directly and the user did not name them.
  if (tunnel_dns_ || static_upstream_) return;
  const std::string owner(internal::network::kDNSUpstreamOwner);
  // A refused server is logged but stays in the list; QueryDirect checks it again at each use.
  for (const std::string& refused : internal::network::ClaimServers(owner, servers)) {
    logger::Warn("Not claiming an upstream DNS server: {}", refused);
  }
}

void DNSProxy::ClaimLocalServers(const std::vector<std::string>& servers) {
  const std::string owner(internal::network::kLocalDNSOwner);
  for (const std::string& refused : internal::network::ClaimServers(owner, servers)) {
    logger::Warn("Not claiming a local DNS server: {}", refused);
  }
}

// Copies two shared pointers under the lock. The caller can then walk the lists during slow
// network exchanges while a setter installs new ones, since the old vectors live until their last
// reader lets go.
DNSProxy::Servers DNSProxy::SnapshotServers() const {
  std::shared_lock lock(match_mu_);
  return {upstream_dns_, local_dns_};
}

// A record is stored whether or not its name falls within the match domains, but HandleQuery
// consults the store only for names that do. Site id 0 marks a record that triggers no connect.
Status DNSProxy::AddDNSRecord(std::string_view name, std::span<const uint8_t> ip, int site_id) {
  logger::Debug("Adding dns record for domain {} with IP {} (siteId={})", name, AddressText(ip), site_id);
  return store_.AddRecord(name, ip, site_id);
}

void DNSProxy::RemoveDNSRecord(std::string_view name, std::span<const uint8_t> ip) { store_.RemoveRecord(name, ip); }

void DNSProxy::RemoveDNSRecordForSite(std::string_view name, std::span<const uint8_t> ip, int site_id) {
  store_.RemoveRecordForSite(name, ip, site_id);
}

void DNSProxy::RunDNSListener(const task::Context& ctx) {
  logger::Debug("DNS proxy listening on netstack");
  // One buffer serves every read, so whatever must outlive the call to HandleQuery has to be
  // copied there.
  std::vector<uint8_t> buffer(kQueryBufferSize);
  while (!ctx.Done()) {
    auto received = listener_->ReadFrom(buffer, ctx);
    if (!received) {
      // Cancellation or a closed endpoint ends the loop; other read errors are logged and the loop
      // reads on.
      if (ctx.Done() || received.error().Is(ErrorCode::kClosed)) break;
      logger::Error("DNS read error: {}", received.error());
      continue;
    }
    // Captured by value in the sink, because a forwarded reply may be written after the loop has
    // moved on to another client.
    netstack::FullAddress from = received->from;
    HandleQuery(std::span<const uint8_t>(buffer.data(), received->size),
                [this, from](std::span<const uint8_t> reply) {
                  if (auto sent = listener_->WriteTo(reply, from); !sent) {
                    logger::Error("Failed to send DNS response: {}", sent.error());
                  }
                });
  }
  (void)listener_->Close();
}

void DNSProxy::RunPacketSender(const task::Context& ctx) {
  while (auto packet = link_->ReadOutbound(ctx)) {
    if (ctx.Done() || !middle_) break;
    // A 100-byte packet gets a 116-byte buffer with its data starting at 16. The offset passed to
    // WriteToTun must match that headroom.
    std::vector<uint8_t> buffer(kReplyHeadroom + packet->data.size());
    std::copy(packet->data.begin(), packet->data.end(), buffer.begin() + kReplyHeadroom);
    std::span<uint8_t> one[] = {buffer};
    if (auto written = middle_->WriteToTun(one, kReplyHeadroom); !written) {
      logger::Error("Failed to write DNS response to TUN: {}", written.error());
    }
  }
}

void DNSProxy::HandleQuery(std::span<const uint8_t> datagram, ReplySink sink) {
  auto message = DNSMessage::Parse(datagram);
  if (!message) {
    logger::Error("Failed to parse DNS query: {}", message.error());
    return;
  }
  // A reply sent to the proxy is nobody's question; answering it could loop.
  if (message->IsResponse()) {
    logger::Debug("Ignoring a DNS response sent to the proxy");
    return;
  }
  auto question = message->FirstQuestion();
  if (!question) {
    logger::Debug("DNS query has no questions");
    return;
  }
  logger::Debug("DNS query for {} (type {})", question->name, TypeMnemonic(question->type));

  const bool matched = MatchesConfiguredDomains(question->name);
  // Other opcodes skip the local records even for a matched name and are forwarded upstream.
  if (matched && message->Opcode() == kOpcodeQuery) {
    if (auto local = CheckLocalRecords(*message, *question)) {
      if (!local->empty()) sink(*local);
      // Runs after the reply is sent, so the client never waits for the hook, and also when
      // encoding failed, since the record exists.
      MaybeTriggerJIT(*question);
      return;
    }
  }
  // Takes its own copy of the bytes: datagram points into the listener's buffer, which the next
  // read overwrites.
  auto query = std::make_shared<Query>(
      Query{std::vector<uint8_t>(datagram.begin(), datagram.end()), std::move(*message), *question, std::move(sink)});
  Forward(std::move(query), matched);
}

bool DNSProxy::MatchesConfiguredDomains(const std::string& raw_name) const {
  // No patterns means every name is matched, so the local servers are then never asked.
  if (match_domains_.empty()) return true;
  std::string name = NormalizeName(raw_name);
  for (const auto& pattern : match_domains_) {
    if (MatchWildcard(pattern, name)) return true;
  }
  return false;
}

// Only PTR, A and AAAA are looked up. A TXT query for a name that has a local A record returns
// nullopt and goes upstream.
std::optional<std::vector<uint8_t>> DNSProxy::CheckLocalRecords(const DNSMessage& query, const Question& q) const {
  Result<std::vector<uint8_t>> reply = Fail(Error("no local record"));
  if (q.type == kTypePTR) {
    auto target = store_.GetPTRRecord(q.name);
    if (!target) return std::nullopt;
    logger::Debug("Found local PTR record for {} -> {}", q.name, *target);
    reply = query.PTRReply(*target);
  } else if (q.type == kTypeA || q.type == kTypeAAAA) {
    auto addresses = store_.GetRecords(q.name, q.type);
    if (!addresses) return std::nullopt;
    logger::Debug("Found {} local record(s) for {}", addresses->size(), q.name);
    reply = query.AddressReply(*addresses);
  } else {
    return std::nullopt;
  }
  if (!reply) {
    // The record exists: a failed encoding is no reason to ask elsewhere, so
    // the empty reply means "answered, nothing to send".
    logger::Error("Failed to pack DNS response: {}", reply.error());
    return std::vector<uint8_t>{};
  }
  return std::move(*reply);
}

void DNSProxy::MaybeTriggerJIT(const Question& q) {
  if (q.type != kTypeA && q.type != kTypeAAAA) return;
  std::shared_ptr<const JITHandler> handler;
  {
    // The pointer is copied and the lock released before store_ is consulted, which keeps the two
    // locks from nesting.
    std::shared_lock lock(match_mu_);
    handler = jit_handler_;
  }
  if (!handler) return;
  auto site = store_.GetSiteIdForDomain(q.name);
  if (!site || *site == 0) return;  // 0 is the exit node: always connected
  // The job shares ownership of the handler, so replacing it leaves queued calls valid. A dropped
  // call is not retried, but the next address query for the name submits another.
  if (!hook_pool_.TrySubmit([handler, id = *site](const task::Context&) { (*handler)(id); })) {
    logger::Warn("Dropped just-in-time connect for site {}: too many pending", *site);
  }
}

// Runs the exchange on a pool worker so the listener can keep reading. When the pool refuses the
// job the client gets no reply at all.
void DNSProxy::Forward(std::shared_ptr<Query> query, bool upstream) {
  const std::string name = query->question.name;
  auto job = [this, query, upstream](const task::Context& ctx) {
    std::optional<std::vector<uint8_t>> reply;
    if (upstream) {
      reply = ForwardToUpstream(*query, ctx);
      if (!reply && !ctx.Done()) logger::Error("Failed to get DNS response for {}", query->question.name);
    } else {
      reply = ForwardToLocalDNS(*query);
      if (!reply && !ctx.Done()) logger::Error("Failed to get DNS response for {} from local DNS", query->question.name);
    }
    // Once Stop has cancelled the context, a late reply is discarded rather than sent.
    if (reply && !ctx.Done()) query->sink(*reply);
  };
  if (upstream) {
    // Logs the list as it is now; the job takes its own snapshot when it runs, so a setter called
    // in between can change which servers are asked.
    logger::Debug("No local record for {}, forwarding upstream to {}", name, ListText(*SnapshotServers().upstream));
  } else {
    logger::Debug("Query for {} does not match configured domains, forwarding to local DNS {}", name,
               ListText(*SnapshotServers().local));
  }
  if (!forward_pool_.TrySubmit(std::move(job))) {
    logger::Debug("Dropped DNS query for {}: {} queries in flight", name, options_.max_queries_in_flight);
  }
}

// Asks the first server, then the second, one after the other. Each attempt has its own deadline,
// so with the default 2000 ms two silent servers can occupy a worker for about 4 seconds. Further
// entries are ignored.
std::optional<std::vector<uint8_t>> DNSProxy::ForwardToUpstream(const Query& query, const task::Context& ctx) const {
  auto servers = SnapshotServers().upstream;
  auto first = QueryUpstream((*servers)[0], query, ctx);
  if (first) return std::move(*first);
  if (servers->size() < 2 || ctx.Done()) return std::nullopt;
  logger::Debug("Primary DNS failed, trying secondary: {}", first.error());
  auto second = QueryUpstream((*servers)[1], query, ctx);
  if (second) return std::move(*second);
  if (!ctx.Done()) logger::Error("Both DNS servers failed: {}", second.error());
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> DNSProxy::ForwardToLocalDNS(const Query& query) const {
  auto servers = SnapshotServers().local;
  // Beyond dropping the query, this guarantees the loop below runs at least once, so last holds a
  // value when it is dereferenced.
  if (servers->empty()) {
    logger::Warn("No local DNS servers configured, dropping query for {}", query.question.name);
    return std::nullopt;
  }
  std::optional<Error> last;
  for (const auto& server : *servers) {
    auto reply = QueryDirect(server, query, true);
    if (reply) return std::move(*reply);
    // Cancellation means the proxy is stopping, so the remaining servers are not tried.
    if (reply.error().Is(ErrorCode::kCancelled)) return std::nullopt;
    last = reply.error();
  }
  logger::Error("All local DNS servers failed: {}", *last);
  return std::nullopt;
}

Result<std::vector<uint8_t>> DNSProxy::QueryUpstream(const std::string& server, const Query& query,
                                                     const task::Context& ctx) const {
  // Without a tunnel, servers the user named are asked unchecked and others only if the route
  // check passes. With one, the route check does not apply, as the query is meant for the tunnel.
  if (!tunnel_) return QueryDirect(server, query, !static_upstream_);
  auto address = ParseServerAddress(server);
  if (!address) return Fail(Wrap(address.error(), "failed to dial tunnel"));
  return tunnel_->Exchange(*address, query.wire, query.message, task::Clock::now() + options_.attempt_timeout, ctx);
}

Result<std::vector<uint8_t>> DNSProxy::QueryDirect(const std::string& server, const Query& query,
                                                   bool checked) const {
  auto address = ParseServerAddress(server);
  if (!address) return Fail(address.error());
  // Judged where it is sent: the host's routes may have moved since the list
  // was claimed, and a server the kernel sends into the tunnel is skipped.
  if (Status usable = checked ? internal::network::CheckDNSServer(server) : Status{}; !usable) {
    logger::Debug("Skipping a DNS server: {}", usable.error());
    return Fail(usable.error());
  }
  // The deadline starts at this attempt rather than when the query arrived, and stop_fd_ lets Stop
  // cut the wait short.
  return ExchangeOverHostUDP(*address, query.wire, query.message, task::Clock::now() + options_.attempt_timeout,
                             stop_fd_.get());
}

}  // namespace korvel::engine::dns
