// DNSProxy: the engine's DNS server on the proxy address, the first address of
// the utility subnet. No host interface carries it; the host routes the subnet
// into the TUN interface, where the middle device hands the proxy the UDP
// datagrams for port 53 that the host sends (the TUN read path).
//
// Packet path: intake rule -> private stack -> listener task, which decodes each
// query and answers local records at once (names within the match domains,
// opcode QUERY); every other query is forwarded on the bounded query pool, to
// the upstream servers (names within the match domains; directly or, in tunnel
// mode, through the tunnel) or to the local servers (the host's resolvers,
// always directly). What goes directly is held against the tunnel's routes
// and never sent to a server the kernel would route into the tunnel: that
// attempt fails at once and the next server is asked. Replies leave the
// stack's link queue and the reply-sender task writes them straight to the
// TUN interface.
//
// Tasks: the listener, the reply sender, in tunnel mode the tunnel sender, the
// query pool's workers and one worker for the just-in-time hook. Stop ends and
// joins all of them: every wait of a query ends with the proxy's stop signal.
//
// Locks: match_mu_ guards the server lists and the hook, held only to copy
// them; the record store has its own lock. Neither is held while the other is
// taken or while anything waits on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/device/middle_device.h"
#include "engine/dns/dns_message.h"
#include "engine/dns/dns_records.h"
#include "engine/dns/query_pool.h"
#include "engine/dns/tunnel_forwarder.h"
#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/netstack/address.h"
#include "lib/netstack/link_endpoint.h"
#include "lib/netstack/stack.h"
#include "lib/task/context.h"
#include "lib/task/group.h"

namespace korvel::engine::dns {

// What the engine passes at data-plane bring-up.
struct DNSProxyConfig {
  int MTU = 1280;
  std::string UtilitySubnet;             // "100.96.0.0/24"
  std::vector<std::string> UpstreamDNS;  // server texts; not empty; the first two are used
  bool TunnelDNS = false;
  // The user named the upstream servers: without tunnel DNS they are asked
  // from a host socket wherever the kernel routes them (through the tunnel
  // when a site holds one), and held against no route.
  bool StaticUpstream = false;
  std::string TunnelIP;                      // bare address, may be empty without tunnel DNS
  std::vector<std::string> MatchDomains;     // name patterns; empty matches every name
  std::vector<std::string> LocalDNS;         // the host's resolvers
};

struct DNSProxyOptions {
  std::chrono::milliseconds attempt_timeout{2000};  // one exchange with one server
  size_t forward_workers = 32;
  size_t max_queries_in_flight = 256;  // forwarded queries waiting or running
  size_t max_pending_hooks = 64;
  size_t link_queue = 256;
};

// The proxy address: the subnet's network address plus one, which must lie
// inside the prefix; IPv4 only. Errors: "invalid subnet: ...", "no valid IP
// address found in subnet: <subnet>", "the DNS proxy serves IPv4 only, not <subnet>".
Result<netstack::Address> PickIPFromSubnet(std::string_view subnet);

class DNSProxy {
 public:
  using JITHandler = std::function<void(int site_id)>;
  // Where one query's reply goes.
  using ReplySink = std::function<void(std::span<const uint8_t> reply)>;

  // Builds the stacks (and in tunnel mode the tunnel rule); starts nothing. A
  // failure has changed nothing.
  static Result<std::unique_ptr<DNSProxy>> NewDNSProxy(std::shared_ptr<device::MiddleDevice> middle,
                                                      DNSProxyConfig config, DNSProxyOptions options = {});
  // Stops when Stop was not called.
  ~DNSProxy();
  DNSProxy(const DNSProxy&) = delete;
  DNSProxy& operator=(const DNSProxy&) = delete;

  // Installs the intake rule, on the outbound path only (queries from the host,
  // never from tunnel peers), and starts the tasks; once. A listener that cannot
  // be opened is logged and the proxy answers nothing.
  Status Start();
  // Removes the rules of the proxy (and tunnel) address, then ends and joins
  // every task and closes the stacks. Idempotent.
  void Stop();

  const netstack::Address& GetProxyIP() const { return proxy_ip_; }
  // The hook runs on the proxy's hook worker, never on the query's path; it
  // must return quickly.
  void SetJITHandler(JITHandler handler);
  void SetLocalDNS(std::vector<std::string> servers);
  // An empty list is refused (logged): the proxy always has an upstream.
  void SetUpstreamDNS(std::vector<std::string> servers);

  Status AddDNSRecord(std::string_view name, std::span<const uint8_t> ip, int site_id);
  void RemoveDNSRecord(std::string_view name, std::span<const uint8_t> ip);
  void RemoveDNSRecordForSite(std::string_view name, std::span<const uint8_t> ip, int site_id);
  const DNSRecordStore& records() const { return store_; }

  // Queries dropped because the pool was full, and hook calls dropped likewise.
  uint64_t DroppedQueries() const { return forward_pool_.Dropped(); }
  uint64_t DroppedHooks() const { return hook_pool_.Dropped(); }

 private:
  struct Servers {
    std::shared_ptr<const std::vector<std::string>> upstream;
    std::shared_ptr<const std::vector<std::string>> local;
  };
  struct Query {
    std::vector<uint8_t> wire;
    DNSMessage message;
    Question question;
    ReplySink sink;
  };

  struct Token {};

 public:
  // Through NewDNSProxy only.
  DNSProxy(Token, std::shared_ptr<device::MiddleDevice> middle, DNSProxyConfig config, DNSProxyOptions options,
           netstack::Address proxy_ip);

 private:
  Status Build();
  // One query datagram from a client: answered locally through sink on the
  // calling thread, or queued for forwarding (sink then runs on a worker).
  void HandleQuery(std::span<const uint8_t> datagram, ReplySink sink);

  bool MatchesConfiguredDomains(const std::string& name) const;
  // The local reply, empty when encoding it failed; nullopt without a record.
  std::optional<std::vector<uint8_t>> CheckLocalRecords(const DNSMessage& query, const Question& q) const;
  void MaybeTriggerJIT(const Question& q);
  void ClaimUpstreams(const std::vector<std::string>& servers);
  void ClaimLocalServers(const std::vector<std::string>& servers);
  void Forward(std::shared_ptr<Query> query, bool upstream);
  std::optional<std::vector<uint8_t>> ForwardToUpstream(const Query& query, const task::Context& ctx) const;
  std::optional<std::vector<uint8_t>> ForwardToLocalDNS(const Query& query) const;
  Result<std::vector<uint8_t>> QueryUpstream(const std::string& server, const Query& query,
                                             const task::Context& ctx) const;
  // checked: skipped when the kernel would send it into the tunnel.
  Result<std::vector<uint8_t>> QueryDirect(const std::string& server, const Query& query, bool checked) const;
  Servers SnapshotServers() const;

  void RunDNSListener(const task::Context& ctx);
  void RunPacketSender(const task::Context& ctx);

  const std::shared_ptr<device::MiddleDevice> middle_;
  const DNSProxyOptions options_;
  const netstack::Address proxy_ip_;
  const bool tunnel_dns_;
  const bool static_upstream_;
  const int mtu_;
  const std::vector<std::string> match_domains_;  // normalised; fixed
  std::optional<netstack::Address> tunnel_ip_;

  DNSRecordStore store_;
  std::shared_ptr<netstack::LinkEndpoint> link_;
  netstack::Stack stack_;
  std::optional<netstack::UDPEndpoint> listener_;
  std::shared_ptr<TunnelForwarder> tunnel_;

  mutable std::shared_mutex match_mu_;  // guards the three below; leaf lock, never held across a wait
  std::shared_ptr<const std::vector<std::string>> upstream_dns_;
  std::shared_ptr<const std::vector<std::string>> local_dns_;
  std::shared_ptr<const JITHandler> jit_handler_;

  // Readable once Stop began; ends every host-socket wait of a query.
  fsutil::UniqueFd stop_fd_;
  task::Context ctx_;  // cancelled by Stop, before anything is closed
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  QueryPool forward_pool_;
  QueryPool hook_pool_;
  task::TaskGroup tasks_;  // listener, reply sender, tunnel sender
};

}  // namespace korvel::engine::dns
