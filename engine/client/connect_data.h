// The data of "client/wg/connect" and the checks every value passes before it
// reaches a WireGuard text, a route or an interface address.
//
// The message comes from the control server, which the engine trusts with its
// sites but not with the host: a value that would add lines to a WireGuard
// text, route the host's loopback or multicast traffic, or send the tunnel's
// own UDP datagrams into the tunnel is refused here, once, so the services
// behind see only parsed values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/peers/site_config.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/netstack/address.h"

namespace korvel::engine::client {

// The exit node as the control server describes it; a relay port of 0 means 21820.
struct ExitNodeConfig {
  bool Connect = false;
  std::string Endpoint;  // host or IP literal, optionally with a port
  uint16_t RelayPort = 0;
  std::string PublicKey;
  std::string ServerIP;
  std::string TunnelIP;
  std::vector<peers::Alias> Aliases;
};

struct WgData {
  std::vector<peers::SiteConfig> Sites;
  std::string TunnelIP;       // an address, with or without a prefix length
  std::string UtilitySubnet;  // the DNS proxy takes its address from it
  std::optional<ExitNodeConfig> ExitNode;
};

inline constexpr uint16_t kDefaultExitNodeRelayPort = 21820;

// Go's rules (lib/jsondecode): unknown keys ignored, a value of the wrong kind
// an error.
Result<WgData> DecodeWgData(const json::OrderedJson& data);

// "host:port" with the port given or the default; a bare IPv6 literal gets
// brackets. Errors for an empty text, a port that is not 1-65535, or a host
// that is neither an IP literal nor a DNS name.
Result<std::string> NormalizeEndpoint(std::string_view endpoint, uint16_t default_port);

// Whether the host may route a prefix into the tunnel: not loopback,
// multicast, link-local or the unspecified network.
bool IsRoutablePrefix(const netstack::Prefix& prefix);

// Checks and normalises the message in place. The tunnel address and the
// utility subnet must parse (else the error, which names the field); a site
// with a value that does not parse or holds a control character is dropped,
// and a prefix that may not be routed, or that holds the UDP endpoint of a
// site, relay or exit node, is left out. Every refusal is logged with the
// site and the field, never with a refused value's text.
Status CheckConnectData(WgData& data);

// The tunnel address without its prefix length.
std::string BareTunnelIP(const std::string& tunnel_ip);

}  // namespace korvel::engine::client
