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

#include "engine/client/tunnel_endpoints.h"
#include "engine/internal/network/route_guard.h"
#include "engine/peers/site_config.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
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
  std::vector<std::string> Aliases;  // DNS names of the server address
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
Status DecodeExitNodeConfig(const json::OrderedJson& value, const jsondecode::Location& at, ExitNodeConfig& out);

// "host:port" with the port given or the default; a bare IPv6 literal gets
// brackets. Errors for an empty text, a port that is not 1-65535, or a host
// that is neither an IP literal nor a DNS name.
Result<std::string> NormalizeEndpoint(std::string_view endpoint, uint16_t default_port);

// Whether the host may route a prefix into the tunnel: not loopback,
// multicast, link-local or the unspecified network.
using internal::network::IsRoutablePrefix;

// The checks of single values, shared by every message that carries them.
bool HasControlCharacter(std::string_view text);
// A DNS name, optionally a "*." pattern.
bool IsAliasName(std::string_view name);
// An IP literal or a DNS name, no port.
bool IsHost(std::string_view host);
// 32 bytes in standard base64.
bool ValidKey(std::string_view base64);
Result<netstack::Prefix> ParseAddressOrPrefix(std::string_view text);
Status CheckAlias(const peers::Alias& alias);

// One site's values, each checked where it stands; endpoints are normalised
// in place. The error names the field, never the value. Empty members pass.
Status CheckSiteConfig(peers::SiteConfig& site);
Status CheckExitNodeConfig(ExitNodeConfig& node);

// The IP literals of the UDP endpoints the tunnel itself sends to.
std::vector<netstack::Address> SiteEndpointAddresses(const peers::SiteConfig& site);
std::optional<netstack::Address> ExitNodeEndpointAddress(const ExitNodeConfig& node);
// The host route of the exit node's server address: /32, or /128 for IPv6.
std::string ExitNodeServerRoute(const ExitNodeConfig& node);
// Why a prefix may not be routed into the tunnel, or nullopt when it may.
std::optional<std::string> RouteRefusal(const netstack::Prefix& prefix, const TunnelEndpoints& endpoints);
std::optional<std::string> RouteRefusal(const netstack::Prefix& prefix, const std::vector<netstack::Address>& endpoints);
// Leaves out the remote subnets that may not be routed (logged); fails when
// the server address may not be.
Status CheckSiteRoutes(peers::SiteConfig& site, const TunnelEndpoints& endpoints);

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
