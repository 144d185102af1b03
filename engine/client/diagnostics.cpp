/*
 * Runs five health checks and builds a snapshot of the routing rules. Each check is a free
 * function that turns plain inputs into one report item with a status and a message.
 * Client::RunDiagnostics gathers the inputs, runs the checks one after another, and ends with
 * Summarise, which has to come last because it derives the overall status from the items already
 * in the report. The routing snapshot is a pure conversion of settings and takes its DNS and
 * tunnel addresses from the same data plane facts as the checks.
 */
#include "engine/client/diagnostics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/client/client.h"
#include "engine/internal/network/settings.h"
#include "engine/internal/util/host_port.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/http/http.h"

namespace korvel::engine::client {

namespace util = internal::util;
using Clock = std::chrono::steady_clock;

namespace {

// The division truncates, so anything under one millisecond becomes 0: 999,999 ns gives 0 and
// 1,500,000 ns gives 1.
int64_t Millis(Clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
}

api::DiagnosticItem Item(const char* key, const char* name, const char* status, int64_t latency_ms,
                         std::string message) {
  return {.Key = key, .Name = name, .Status = status, .LatencyMs = latency_ms, .Message = std::move(message)};
}

// A UDP socket connected to an IP literal and port: fails only when the host
// has no route there.
Status DialUDP(const std::string& target) {
  // Every failure below goes through this wrapper, so the callers can put the error text straight
  // into their messages and it still names the target that failed.
  auto fail = [&](const std::string& why) { return Failf("dial udp {}: {}", target, why); };
  std::optional<util::HostPort> split = util::SplitHostPort(target);
  if (!split) return fail(fmt::format("address {}: invalid address", target));
  std::optional<uint16_t> port = util::ParsePort(split->port);
  if (!port) return fail(fmt::format("address {}: invalid port", target));
  // Only IP literals get through. A host name such as "dns.example" stops here with an error; it
  // is not resolved.
  std::optional<util::SocketAddress> address = util::ToSocketAddress(split->host, *port);
  if (!address) return fail(fmt::format("lookup {}: not an IP address", split->host));
  fsutil::UniqueFd fd(::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + ErrnoText(errno));
  if (::connect(fd.get(), address->get(), address->length) != 0) return fail("connect: " + ErrnoText(errno));
  return {};
}

std::optional<int> LeadingOnes(const uint8_t* bytes, size_t size) {
  int ones = 0;
  size_t i = 0;
  for (; i < size && bytes[i] == 0xff; ++i) ones += 8;
  if (i < size) {
    int bits = std::countl_one(bytes[i]);
    // The shift works on an int, so the cast is needed to drop the ones pushed out at the top.
    // 0xf0 << 4 is 0xf00, which casts to 0; 0xf4 << 4 casts to 0x40, a stray one bit.
    if (static_cast<uint8_t>(bytes[i] << bits) != 0) return std::nullopt;
    ones += bits;
    for (++i; i < size; ++i)
      if (bytes[i] != 0) return std::nullopt;
  }
  return ones;
}

// The address must be IPv4 or IPv6, because every family other than AF_INET is read as IPv6 here;
// LookupInterface filters for that. A missing mask, or one with gaps, is written as "/0".
std::string AddressWithPrefix(const sockaddr* addr, const sockaddr* mask) {
  char text[INET6_ADDRSTRLEN] = {0};
  std::optional<int> prefix;
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof(text));
    if (mask) prefix = LeadingOnes(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof(text));
    if (mask) prefix = LeadingOnes(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), 16);
  }
  return fmt::format("{}/{}", text, prefix.value_or(0));
}

// The interface's MTU and its addresses in address/prefix form, as the
// system has them; an error when there is no interface of that name.
struct SystemInterface {
  int mtu = 0;
  std::vector<std::string> addresses;
};
// Only an unknown name makes this fail. If the MTU or the address list can't be read, the
// interface still counts as found, with an MTU of 0 or no addresses.
Result<SystemInterface> LookupInterface(const std::string& name) {
  // The length test also bounds the memcpy below: at most IFNAMSIZ - 1 bytes are copied into the
  // zeroed request, so the name there stays terminated.
  if (name.size() >= IFNAMSIZ || ::if_nametoindex(name.c_str()) == 0) {
    // For a name that is too long the system was not asked, so errno means nothing and ENODEV
    // stands in for it.
    int err = name.size() >= IFNAMSIZ ? ENODEV : errno;
    if (err == ENODEV || err == ENXIO) return Fail(Error("route ip+net: no such network interface"));
    return Fail(Error("route ip+net: " + ErrnoText(err)));
  }
  SystemInterface found;
  fsutil::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  // The socket is only a handle for the ioctl; no traffic passes through it.
  if (fd && ::ioctl(fd.get(), SIOCGIFMTU, &request) == 0) found.mtu = request.ifr_mtu;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // The list has one entry per address, so an interface can appear several times, and an entry
      // may have no address at all.
      if (a->ifa_addr == nullptr || name != a->ifa_name) continue;
      if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
      found.addresses.push_back(AddressWithPrefix(a->ifa_addr, a->ifa_netmask));
    }
    ::freeifaddrs(list);
  }
  return found;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::optional<std::vector<std::string>> ListOrAbsent(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace

api::DiagnosticItem CheckGateway(const DiagnosticsOptions& options) {
  const Clock::time_point start = Clock::now();
  // Starts as a failure so that an empty target list is reported as one.
  Status dialled = Fail(Error("no gateway target"));
  for (const std::string& target : options.gateway_targets) {
    dialled = DialUDP(target);
    // The first target with a route ends the loop. If none has one, the error of the last target
    // is the one reported. The latency below covers all attempts, the failed ones included.
    if (dialled) break;
  }
  const int64_t latency = Millis(Clock::now() - start);
  if (!dialled) {
    return Item("gateway", "本地互联网连通性", "fail", latency,
                fmt::format("外网连通失败: {}，请检查 Wi-Fi 或有线网络连接", dialled.error().What()));
  }
  return Item("gateway", "本地互联网连通性", "pass", latency, fmt::format("网络畅通，外网探测响应时延 {}ms", latency));
}

// Any HTTP reply passes, whatever its status code, since even a 503 shows that the endpoint
// answers. A certificate failure is probed once more without verification, to tell an untrusted
// certificate from an unreachable host.
api::DiagnosticItem CheckController(const task::Context& ctx, const std::string& endpoint,
                                    const DiagnosticsOptions& options) {
  constexpr const char* kKey = "controller";
  constexpr const char* kName = "控制面网关连通性";
  if (endpoint.empty()) return Item(kKey, kName, "warn", 0, "未配置控制面网关地址 (Endpoint 为空)");
  const Clock::time_point start = Clock::now();
  std::string url = endpoint;
  // A bare "host:port" is probed over HTTPS; plain HTTP is used only when the endpoint says so.
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;

  http::Request request{.method = "HEAD", .url = url};
  request.connect_timeout = options.controller_connect_timeout;
  request.timeout = options.controller_timeout;
  Result<http::Response> reply = http::Do(ctx, request);
  // Taken before the second attempt, so the reported latency is that of the first one alone.
  const int64_t latency = Millis(Clock::now() - start);
  if (reply) {
    return Item(kKey, kName, "pass", latency,
                fmt::format("控制面连接与 TLS 证书验证正常，HTTP 状态码 {}，时延 {}ms", reply->status, latency));
  }
  const Error& first = reply.error();
  // The kind of failure is recognised by its text. If the HTTP library's wording lost the word
  // "certificate", these cases would be reported as "fail" instead of "warn".
  if (first.What().find("certificate") != std::string::npos) {
    http::Request insecure = request;
    // Verification is off only in this copy of the request. Its reply can raise the result no
    // higher than "warn", and the message still carries the first error. If this attempt fails
    // too, the check falls through to "fail".
    insecure.verify_tls = false;
    insecure.connect_timeout = options.insecure_connect_timeout;
    insecure.timeout = options.insecure_timeout;
    if (http::Do(ctx, insecure)) {
      return Item(kKey, kName, "warn", latency,
                  fmt::format("控制面物理链路连通，但 TLS 证书不受信/自签名: {}", first.What()));
    }
  }
  return Item(kKey, kName, "fail", latency, fmt::format("无法连接控制面网关 ({}): {}", endpoint, first.What()));
}

// Decides in three steps: no running tunnel is a warning, a device the engine holds or was handed
// passes without asking the system, and otherwise the interface is looked up by name. The order
// matters, because the run state has to win over the permission flag.
api::DiagnosticItem CheckInterface(const std::string& name, const InterfaceFacts& facts) {
  constexpr const char* kKey = "tunnel_interface";
  constexpr const char* kName = "虚拟安全网卡接口";
  if (!facts.tunnel_running) return Item(kKey, kName, "warn", 0, "专网隧道当前未处于运行状态");
  if (facts.tun_fd != 0 || facts.skip_permission_check || facts.holds_tun_device) {
    // An MTU of zero or less counts as not set and is shown as 1420; a set one, such as 1280, is
    // shown unchanged.
    const int mtu = facts.mtu <= 0 ? 1420 : facts.mtu;
    const std::string address = facts.primary_tunnel_ip.empty() ? "待权威分配" : facts.primary_tunnel_ip;
    return Item(kKey, kName, "pass", 0,
                fmt::format("系统虚拟网卡 (FD托管) 正常就绪 (MTU {}, 分配地址: {})", mtu, address));
  }
  Result<SystemInterface> found = LookupInterface(name);
  if (!found) {
    std::string text = found.error().What();
    std::string lower = text;
    // Taking the character as unsigned char keeps std::tolower defined for bytes above 0x7f.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // A refused lookup is reported as a pass, not as a missing interface: it says that the system
    // won't let this process look, not that the name is unknown.
    if (lower.find("permission denied") != std::string::npos) {
      return Item(kKey, kName, "pass", 0, "虚拟网卡已就绪 (系统沙箱/网络隧道服务托管中)");
    }
    return Item(kKey, kName, "fail", 0, fmt::format("未找到网卡接口 {}: {}", name, text));
  }
  return Item(kKey, kName, "pass", 0,
              fmt::format("网卡 {} 正常就绪 (MTU {}, 地址: {})", name, found->mtu, Join(found->addresses, ", ")));
}

api::DiagnosticItem CheckPeers(bool tunnel_running, const api::StatusResponse& status) {
  constexpr const char* kKey = "peers";
  constexpr const char* kName = "对端网关与中继质量";
  if (!tunnel_running) return Item(kKey, kName, "skip", 0, "专网未连接，跳过节点质量检测");
  if (status.PeerStatuses.empty()) {
    return Item(kKey, kName, "warn", 0, "已接入网络，但当前未分配或未连接任何对端服务网关");
  }
  const int64_t total = static_cast<int64_t>(status.PeerStatuses.size());
  int64_t connected = 0, relay = 0, local = 0;
  std::chrono::nanoseconds rtt_sum{0};
  for (const auto& [id, peer] : status.PeerStatuses) {
    // Peers without a connection count only in the total, which turns the result into a warning;
    // their RTT stays out of the mean.
    if (!peer.Connected) continue;
    ++connected;
    rtt_sum += peer.RTT;
    // A peer may be marked local and relay at once. Testing local first counts it in one group
    // only, so the subtraction below can't go negative.
    if (peer.IsLocal) {
      ++local;
    } else if (peer.IsRelay) {
      ++relay;
    }
  }
  const int64_t direct = connected - relay - local;
  // With 20 ms and 30 ms the sum is 50,000,000 ns; divided by 2 peers and then by 1,000,000 it
  // gives 25. The test for zero avoids a division by zero when no peer is connected.
  const int64_t mean = connected == 0 ? 0 : rtt_sum.count() / connected / 1'000'000;
  return Item(kKey, kName, connected < total ? "warn" : "pass", mean,
              fmt::format("共 {} 个网关，{} 个连通 (P2P直连 {}, 中继 {}, 局域网 {})，平均时延 {}ms", total, connected,
                          direct, relay, local, mean));
}

api::DiagnosticItem CheckDNS(const std::string& address, const std::vector<std::string>& match_domains) {
  constexpr const char* kKey = "dns";
  constexpr const char* kName = "专网 DNS 分流解析";
  if (address.empty()) return Item(kKey, kName, "pass", 0, "使用系统默认 DNS 解析配置");
  const std::string target = address.find(':') != std::string::npos ? address : address + ":53";
  if (Status dialled = DialUDP(target); !dialled) {
    return Item(kKey, kName, "fail", 0,
                fmt::format("本地 DNS 代理服务 ({}) 不可达: {}", target, dialled.error().What()));
  }
  const std::string scope =
      match_domains.empty()
          ? std::string("全局解析")
          : fmt::format("已配置 {} 个内网分流后缀 (如 {})", match_domains.size(), match_domains.front());
  return Item(kKey, kName, "pass", 0, fmt::format("DNS 代理正常 ({})，{}", address, scope));
}

// A single "fail" outweighs any number of warnings. "skip" matches neither test, so a report of
// passes and skips, or one without items, ends as "pass".
void Summarise(api::DiagnosticReport& report) {
  auto any = [&](std::string_view status) {
    return std::any_of(report.Items.begin(), report.Items.end(),
                       [&](const api::DiagnosticItem& item) { return item.Status == status; });
  };
  if (any("fail")) {
    report.OverallStatus = "fail";
    report.Summary = "网络诊断发现异常，部分核心服务不可达，请根据异常项排查";
  } else if (any("warn")) {
    report.OverallStatus = "warn";
    report.Summary = "网络基础连通正常，但存在潜在延迟或未就绪节点";
  } else {
    report.OverallStatus = "pass";
    report.Summary = "所有网络链路检测通过，专网状态健康良好";
  }
}

std::string RouteText(const api::IPv4Route& route) {
  const std::string& mask = route.SubnetMask;
  if (mask.empty()) return route.DestinationAddress;
  in_addr v4{};
  in6_addr v6{};
  // Points into v4 or v6 above, so both have to stay in scope until the prefix is counted.
  const uint8_t* bytes = nullptr;
  if (inet_pton(AF_INET, mask.c_str(), &v4) == 1) {
    bytes = reinterpret_cast<const uint8_t*>(&v4);
  } else if (inet_pton(AF_INET6, mask.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    bytes = v6.s6_addr + 12;
  }
  if (bytes == nullptr) return fmt::format("{} / {}", route.DestinationAddress, mask);
  return fmt::format("{}/{}", route.DestinationAddress, LeadingOnes(bytes, 4).value_or(0));
}

api::RoutingRulesReport BuildRoutingRules(const TunnelConfig& config, const api::NetworkSettings& settings,
                                          const std::string& dns_proxy_ip, const std::string& primary_tunnel_ip) {
  api::RoutingRulesReport report;
  report.Mode = "split";
  for (const api::IPv4Route& route : settings.IPv4IncludedRoutes) {
    // Either the flag or the address alone marks a default route. One such route is enough for
    // "full", and later routes don't set it back.
    if (route.IsDefault || route.DestinationAddress == "0.0.0.0") report.Mode = "full";
    report.IncludedRoutes.push_back(RouteText(route));
  }
  for (const api::IPv4Route& route : settings.IPv4ExcludedRoutes) report.ExcludedRoutes.push_back(RouteText(route));
  // The default ranges apply only when the settings exclude nothing; a single configured route
  // replaces the whole list.
  if (report.ExcludedRoutes.empty()) {
    report.ExcludedRoutes = {"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.0/8"};
  }
  // The records keep no difference between an absent and an empty list;
  // both are written as an absent one.
  report.MatchDomains = ListOrAbsent(config.MatchDomains);
  report.DNSServers = ListOrAbsent(settings.DNSServers);
  // The address of a running proxy wins over the configured DNS, the same preference
  // RunDiagnostics uses for its DNS check.
  report.DNSProxyIP = dns_proxy_ip.empty() ? config.DNS : dns_proxy_ip;
  report.PrimaryTunnelIP = primary_tunnel_ip;
  report.BypassLAN = true;
  return report;
}

// The engine's side: its facts, read one at a time under their own locks;
// nothing is held while a check waits on the network.

Client::DataPlaneFacts Client::GetDataPlaneFacts() const {
  // The facts are copied out as plain values, so the caller can use them after the lock is
  // released, even if the run is taken down meanwhile.
  std::lock_guard lock(run_.mu);
  DataPlaneFacts facts;
  // The TUN device moves from the record into the middle device during bring-up, so both pointers
  // have to be looked at.
  facts.holds_tun_device = run_.data_plane.middle_device != nullptr || run_.data_plane.tun != nullptr;
  if (run_.primary_tunnel_ip) facts.primary_tunnel_ip = run_.primary_tunnel_ip->ToString();
  if (run_.data_plane.dns_proxy) facts.dns_proxy_ip = run_.data_plane.dns_proxy->GetProxyIP().ToString();
  return facts;
}

api::DiagnosticReport Client::RunDiagnostics(const task::Context& ctx) const {
  api::DiagnosticReport report;
  report.Timestamp = std::chrono::system_clock::now();
  const DiagnosticsOptions& options = options_.diagnostics;
  report.Items.push_back(CheckGateway(options));
  const TunnelConfig config = GetTunnelConfig();
  report.Items.push_back(CheckController(ctx, config.Endpoint, options));
  const std::string name = config.InterfaceName.empty() ? options.default_interface : config.InterfaceName;
  // Read after the controller probe, which can wait for seconds, so the facts describe the run as
  // it is now and not as it was when the report began.
  const DataPlaneFacts plane = GetDataPlaneFacts();
  report.Items.push_back(CheckInterface(name, {.tunnel_running = tunnel_running_.load(),
                                               .mtu = config.MTU,
                                               .tun_fd = config.FileDescriptorTun,
                                               .skip_permission_check = config_.SkipPermissionCheck,
                                               .holds_tun_device = plane.holds_tun_device,
                                               .primary_tunnel_ip = plane.primary_tunnel_ip}));
  report.Items.push_back(CheckPeers(tunnel_running_.load(), api_->GetStatus()));
  report.Items.push_back(CheckDNS(plane.dns_proxy_ip.empty() ? config.DNS : plane.dns_proxy_ip, config.MatchDomains));
  Summarise(report);
  return report;
}

api::RoutingRulesReport Client::GetRoutingRules() const {
  const DataPlaneFacts plane = GetDataPlaneFacts();
  return BuildRoutingRules(GetTunnelConfig(), internal::network::GetSettings(), plane.dns_proxy_ip,
                           plane.primary_tunnel_ip);
}

void Client::RegisterDiagnosticHandlers() {
  // Both handlers capture this, so the client has to outlive their use by the API. A failed check
  // is an item in the report; the diagnostic handler itself doesn't return an error.
  api_->SetDiagnosticHandler(
      [this](const task::Context& ctx) -> Result<api::DiagnosticReport> { return RunDiagnostics(ctx); });
  api_->SetRoutingRulesHandler([this] { return GetRoutingRules(); });
}

}  // namespace korvel::engine::client
