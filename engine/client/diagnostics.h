// The engine's health checks (GET/POST "/diagnose") and its routing snapshot
// (GET "/routing/rules"): each check as a function of what it reads, so the
// engine object only gathers its facts and calls them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/network_settings.h"
#include "engine/api/reports.h"
#include "engine/api/status_records.h"
#include "engine/client/settings.h"
#include "lib/task/context.h"

namespace korvel::engine::client {

struct DiagnosticsOptions {
  // Connected UDP sockets, tried in order: a route to one means the outside
  // network is reachable. Connecting sends nothing and does not wait.
  std::vector<std::string> gateway_targets{"223.5.5.5:53", "1.1.1.1:53"};
  std::chrono::milliseconds controller_connect_timeout{2500};
  std::chrono::milliseconds controller_timeout{3000};
  // The second, unverified attempt after a certificate failure.
  std::chrono::milliseconds insecure_connect_timeout{2000};
  std::chrono::milliseconds insecure_timeout{2500};
  std::string default_interface = "korvel0";
};

// What the interface check reads from the engine.
struct InterfaceFacts {
  bool tunnel_running = false;
  int mtu = 0;
  uint32_t tun_fd = 0;
  bool skip_permission_check = false;
  bool holds_tun_device = false;
  std::string primary_tunnel_ip;
};

api::DiagnosticItem CheckGateway(const DiagnosticsOptions& options);
api::DiagnosticItem CheckController(const task::Context& ctx, const std::string& endpoint,
                                    const DiagnosticsOptions& options);
api::DiagnosticItem CheckInterface(const std::string& name, const InterfaceFacts& facts);
api::DiagnosticItem CheckPeers(bool tunnel_running, const api::StatusResponse& status);
// `address`: the DNS proxy's, else the configured DNS; may carry a port.
api::DiagnosticItem CheckDNS(const std::string& address, const std::vector<std::string>& match_domains);
// Sets the overall status and summary from the items.
void Summarise(api::DiagnosticReport& report);

// "10.0.0.0" + "255.0.0.0" -> "10.0.0.0/8"; an empty mask, the destination
// alone; a mask that is no IPv4 address, "dest / mask".
std::string RouteText(const api::IPv4Route& route);
api::RoutingRulesReport BuildRoutingRules(const TunnelConfig& config, const api::NetworkSettings& settings,
                                          const std::string& dns_proxy_ip, const std::string& primary_tunnel_ip);

}  // namespace korvel::engine::client
