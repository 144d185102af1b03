// The WireGuard configuration texts of the peer manager: every change to a
// peer is one text handed whole to the device, never a field-by-field edit.
//
// Keys arrive as standard base64 and go out as hex. A value holding a line
// break is refused before anything is written: it would add lines of its own
// to the text. The functions keep no
// state and take no lock; a rejected text is returned, nothing is retried or
// rolled back (lines the device applied before the bad one stay applied).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/peers/site_config.h"
#include "lib/errors/errors.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"

namespace korvel::engine::peers {

inline constexpr std::string_view kDefaultSitePort = "51820";
inline constexpr std::string_view kDefaultRelayPort = "21820";

// Trimmed; a text without any ":" gets the default port (51820, or 21820 for
// a relay). An IPv6 literal has colons, so it is left as it is.
std::string FormatEndpoint(std::string_view endpoint);
std::string FormatRelayEndpoint(std::string_view endpoint);

// The server's own address as a host entry: the part of the server IP before
// any "/", with "/32" (10.0.0.5 and 10.0.0.5/24 both give 10.0.0.5/32).
std::string ServerAllowedIP(std::string_view server_ip);

// Endpoint host names looked up ahead for a batch of sites, outside the peer
// manager's lock: the endpoint of a peer takes its name's answer (an address
// without port, or why there is none) from here when it asks the same
// servers, and looks up any name missing here itself.
struct LookedUpNames {
  std::vector<std::string> servers;
  std::map<std::string, Result<std::string>> answers;
};

// The host names ConfigurePeer may look up for the site: those of its
// endpoint and of its relay that are not address literals.
std::vector<std::string> EndpointNames(const SiteConfig& site);
// The site's endpoint (kDirect) and relay (kRelay) as `names` answered them
// from these resolvers ("a:port"), for those it holds an answer for.
std::vector<PathState::Answer> LookedUpEndpoints(const SiteConfig& site, const std::vector<std::string>& resolvers,
                                                 const LookedUpNames* names);

// Creates the site's peer or adds to an existing one: key, the server's /32
// and the site's allowed_ips, the endpoint (the active LAN endpoint verbatim,
// else the relay when asked for and known, else the roamed endpoint, else the
// direct endpoint; a host name is resolved through `resolvers`, or taken from
// `names`) and the keepalive. Resolution fails before anything is written.
// With replace_allowed_ips the listed entries replace those the peer holds
// instead of joining them. `chosen`, when given, receives the endpoint the
// text names ("" for none) once it is resolved.
Status ConfigurePeer(wireguard::Device& device, const SiteConfig& site, const wireguard::PrivateKey& private_key,
                     bool relay, int keepalive_seconds, const std::vector<std::string>& resolvers,
                     bool replace_allowed_ips = false, const LookedUpNames* names = nullptr,
                     std::string* chosen = nullptr);
// Whether ConfigurePeer takes the relay endpoint for the site.
bool ChoosesRelay(const SiteConfig& site, bool relay);
Status RemovePeer(wireguard::Device& device, std::string_view public_key);
// The three below change nothing, and succeed, for a key the device lacks.
Status AddAllowedIP(wireguard::Device& device, std::string_view public_key, std::string_view cidr);
// Replaces the peer's allowed IPs with `kept` (none when empty).
Status RemoveAllowedIP(wireguard::Device& device, std::string_view public_key, const std::vector<std::string>& kept);
Status UpdatePersistentKeepalive(wireguard::Device& device, std::string_view public_key, int seconds);

// The path switches' texts, without a line feed after the last line: the
// relay's address (bracketed when it holds ":") and port, or an endpoint
// text taken as it is.
Result<std::string> RelayEndpointConfig(std::string_view public_key, std::string_view relay_address, uint16_t port);
Result<std::string> EndpointConfig(std::string_view public_key, std::string_view endpoint);

}  // namespace korvel::engine::peers
