/*
 * Turns the connect message into WgData and then judges it in two passes: each value by itself,
 * and after that each route against the endpoints of everything that was kept. Decoding looks only
 * at the kind of a value, so CheckConnectData has to run before the data is used. The order inside
 * it matters as well, because the route checks dereference parse results that the value checks
 * have established. A bad site or exit node costs only itself, while a bad tunnel address or
 * utility subnet costs the whole message. The functions keep no state between calls; results are
 * returned or written into the caller's structs.
 */
#include "engine/client/connect_data.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/internal/logger/logger.h"
#include "engine/internal/util/host_port.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/text/base64.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace util = internal::util;
using json::OrderedJson;
using jsondecode::Location;

namespace {

constexpr uint16_t kDefaultSitePort = 51820;
constexpr uint16_t kDefaultRelayPort = 21820;
// The longest DNS name in its text form, in characters.
constexpr size_t kMaxHostName = 253;

}  // namespace

Status DecodeExitNodeConfig(const OrderedJson& value, const Location& at, ExitNodeConfig& out) {
  // Each decoder made here holds a reference to one field of out and is used only during the
  // Object call below.
  auto text = [](std::string& field) { return [&field](auto& v, auto& loc) { return jsondecode::String(v, loc, field); }; };
  return jsondecode::Object(
      value, at,
      {
          {"connect", [&](auto& v, auto& loc) { return jsondecode::Bool(v, loc, out.Connect); }},
          {"endpoint", text(out.Endpoint)},
          {"relayPort", [&](auto& v, auto& loc) { return jsondecode::Uint16(v, loc, out.RelayPort); }},
          {"publicKey", text(out.PublicKey)},
          {"serverIP", text(out.ServerIP)},
          {"tunnelIP", text(out.TunnelIP)},
          {"aliases",
           [&](auto& v, auto& loc) { return jsondecode::List(v, loc, out.Aliases, jsondecode::StringItem); }},
      });
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a platform with signed char would see the bytes from 0x80 up as negative,
    // hence below 0x20, and refuse every UTF-8 name. A newline is 0x0a and is caught, which
    // matters because WireGuard's text is read line by line.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

namespace {

bool IsDNSName(std::string_view host) {
  // The empty check comes first because front() needs at least one character.
  if (host.empty() || host.size() > kMaxHostName || host.front() == '.' || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    // The ranges are spelled out so that the result does not depend on the locale. A dot at the
    // end passes, so a fully qualified "a.example." is accepted.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace

// Only one leading "*." is taken off: "*.corp.example" is judged as "corp.example". A lone "*."
// leaves an empty name and fails, and a star elsewhere fails because it is not among the allowed
// characters.
bool IsAliasName(std::string_view name) { return IsDNSName(name.starts_with("*.") ? name.substr(2) : name); }

// The address is tried first, since the colons of an IPv6 literal would fail the name check.
bool IsHost(std::string_view host) { return netstack::Address::Parse(host).has_value() || IsDNSName(host); }

Status CheckAlias(const peers::Alias& alias) {
  if (HasControlCharacter(alias.alias) || HasControlCharacter(alias.alias_address)) {
    return Fail(Errorf("control character in aliases"));
  }
  // An alias needs both of its parts: an empty name or address is refused here, unlike the site's
  // own optional fields. The address must be bare, without a prefix length.
  if (!IsAliasName(alias.alias)) return Fail(Errorf("invalid aliases.alias"));
  if (!netstack::Address::Parse(alias.alias_address)) return Fail(Errorf("invalid aliases.aliasAddress"));
  return {};
}

// An address or a prefix; a bare address is its own host prefix.
Result<netstack::Prefix> ParseAddressOrPrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return netstack::Prefix::Parse(text);
  auto address = netstack::Address::Parse(text);
  if (!address) return Fail(address.error());
  return netstack::Prefix(*address, address->BitLen());
}

bool ValidKey(std::string_view base64) {
  // An empty text fails as well, so callers for whom the key is optional test for empty first.
  auto decoded = text::Base64Decode(base64);
  return decoded && decoded->size() == 32;
}

namespace {

// The IP literal of an endpoint in normalised form, if it has one.
std::optional<netstack::Address> EndpointAddress(std::string_view endpoint) {
  auto split = util::SplitHostPort(endpoint);
  if (!split) return std::nullopt;
  auto address = netstack::Address::Parse(split->host);
  if (!address) return std::nullopt;
  // Compared with IPv4 prefixes, as the kernel sends to it.
  return address->Unmap();
}

}  // namespace

// Stops at the first bad field. Endpoints before that field may already be rewritten, so a site
// that failed is to be dropped, as CheckConnectData does.
Status CheckSiteConfig(peers::SiteConfig& site) {
  auto bad = [](std::string_view field) { return Fail(Errorf("invalid {}", field)); };
  const std::vector<std::pair<std::string_view, const std::string*>> texts = {
      {"name", &site.name},         {"endpoint", &site.endpoint},   {"relayEndpoint", &site.relay_endpoint},
      {"publicKey", &site.public_key}, {"serverIP", &site.server_ip}};
  // For the name this is the only check, as it is not parsed further down.
  for (const auto& [field, value] : texts) {
    if (HasControlCharacter(*value)) return Fail(Errorf("control character in {}", field));
  }
  const std::vector<std::pair<std::string_view, const std::vector<std::string>*>> lists = {
      {"localEndpoints", &site.local_endpoints},
      {"remoteSubnets", &site.remote_subnets},
      {"allowedIps", &site.allowed_ips}};
  for (const auto& [field, values] : lists) {
    for (const std::string& value : *values) {
      if (HasControlCharacter(value)) return Fail(Errorf("control character in {}", field));
    }
  }
  for (const peers::Alias& alias : site.aliases) {
    if (Status checked = CheckAlias(alias); !checked) return checked;
  }

  // A site without a key passes; AddSites later leaves it out of the peer statuses.
  if (!site.public_key.empty() && !ValidKey(site.public_key)) return bad("publicKey");
  // Writes the result back into the site. The route checks depend on it: EndpointAddress splits
  // host from port, and an endpoint left without a port would not be counted among the tunnel's
  // endpoints.
  auto normalize = [&](std::string& endpoint, uint16_t port, std::string_view field) -> Status {
    if (endpoint.empty()) return {};
    auto normalized = NormalizeEndpoint(endpoint, port);
    if (!normalized) return bad(field);
    endpoint = *normalized;
    return {};
  };
  if (Status st = normalize(site.endpoint, kDefaultSitePort, "endpoint"); !st) return st;
  if (Status st = normalize(site.relay_endpoint, kDefaultRelayPort, "relayEndpoint"); !st) return st;
  // The loop variable is a reference, so the entries of the list itself are rewritten.
  for (std::string& local : site.local_endpoints) {
    if (Status st = normalize(local, kDefaultSitePort, "localEndpoints"); !st) return st;
  }
  if (!site.server_ip.empty() && !ParseAddressOrPrefix(site.server_ip)) return bad("serverIP");
  for (const std::string& cidr : site.remote_subnets) {
    // CheckSiteRoutes parses these again and dereferences the result untested, so whatever does
    // not parse has to be refused here. The bare-address form that serverIP and allowedIps may
    // have is not offered for subnets.
    if (!netstack::Prefix::Parse(cidr)) return bad("remoteSubnets");
  }
  for (const std::string& cidr : site.allowed_ips) {
    if (!ParseAddressOrPrefix(cidr)) return bad("allowedIps");
  }
  return {};
}

Status CheckExitNodeConfig(ExitNodeConfig& node) {
  const std::vector<std::pair<std::string_view, const std::string*>> texts = {{"endpoint", &node.Endpoint},
                                                                              {"publicKey", &node.PublicKey},
                                                                              {"serverIP", &node.ServerIP},
                                                                              {"tunnelIP", &node.TunnelIP}};
  for (const auto& [field, value] : texts) {
    if (HasControlCharacter(*value)) return Fail(Errorf("control character in exitNode.{}", field));
  }
  for (const std::string& alias : node.Aliases) {
    if (HasControlCharacter(alias)) return Fail(Errorf("control character in exitNode.aliases"));
    if (!IsAliasName(alias)) return Fail(Errorf("invalid exitNode.aliases"));
  }
  if (!node.PublicKey.empty() && !ValidKey(node.PublicKey)) return Fail(Errorf("invalid exitNode.publicKey"));
  if (!node.Endpoint.empty()) {
    // The port only completes the text for the test: a RelayPort of 0 with "exit.example" is tried
    // as "exit.example:21820". A port already in the endpoint takes precedence.
    const uint16_t port = node.RelayPort != 0 ? node.RelayPort : kDefaultExitNodeRelayPort;
    // Unlike a site's endpoints, the text is left as received, which is why
    // ExitNodeEndpointAddress normalises it again.
    if (!NormalizeEndpoint(node.Endpoint, port)) return Fail(Errorf("invalid exitNode.endpoint"));
  }
  if (!node.ServerIP.empty() && !ParseAddressOrPrefix(node.ServerIP)) return Fail(Errorf("invalid exitNode.serverIP"));
  if (!node.TunnelIP.empty() && !ParseAddressOrPrefix(node.TunnelIP)) return Fail(Errorf("invalid exitNode.tunnelIP"));
  // The server address is routed into the tunnel: holding the node's own
  // endpoint, it would loop the node's datagrams.
  if (!node.ServerIP.empty()) {
    if (auto endpoint = ExitNodeEndpointAddress(node);
        endpoint && internal::network::Unmapped(*ParseAddressOrPrefix(node.ServerIP)).Contains(*endpoint)) {
      return Fail(Errorf("exitNode.serverIP holds the exit node's endpoint"));
    }
  }
  return {};
}

std::optional<std::string> RouteRefusal(const netstack::Prefix& prefix, const TunnelEndpoints& endpoints) {
  // The kind of prefix is judged first, so a loopback prefix is reported as such even if it also
  // holds an endpoint.
  if (!IsRoutablePrefix(prefix)) return std::string("loopback, multicast, link-local or unspecified");
  if (auto held = endpoints.FirstHeldBy(prefix)) return std::string("it holds the tunnel endpoint ") + held->ToString();
  return std::nullopt;
}

std::optional<std::string> RouteRefusal(const netstack::Prefix& prefix, const std::vector<netstack::Address>& endpoints) {
  // Builds the endpoint set anew for each call; a caller with many prefixes does better to build
  // it once and use the other overload, as CheckConnectData does.
  return RouteRefusal(prefix, TunnelEndpoints(endpoints));
}

std::vector<netstack::Address> SiteEndpointAddresses(const peers::SiteConfig& site) {
  std::vector<netstack::Address> out;
  // LAN endpoints lie in the subnets the site publishes; they are judged
  // where they are used, by the kernel's route to them.
  for (const std::string* endpoint : {&site.endpoint, &site.relay_endpoint}) {
    // Gives at most two addresses. An endpoint that is empty or a DNS name adds none.
    if (auto address = EndpointAddress(*endpoint)) out.push_back(*address);
  }
  return out;
}

std::optional<netstack::Address> ExitNodeEndpointAddress(const ExitNodeConfig& node) {
  if (node.Endpoint.empty()) return std::nullopt;
  // The default port is there only to complete the text; the result carries no port, so RelayPort
  // need not be looked at.
  auto normalized = NormalizeEndpoint(node.Endpoint, kDefaultExitNodeRelayPort);
  if (!normalized) return std::nullopt;
  return EndpointAddress(*normalized);
}

std::string ExitNodeServerRoute(const ExitNodeConfig& node) {
  const std::string server = BareTunnelIP(node.ServerIP);
  auto address = netstack::Address::Parse(server);
  return fmt::format("{}/{}", server, address ? address->BitLen() : 32);
}

Status CheckSiteRoutes(peers::SiteConfig& site, const TunnelEndpoints& endpoints) {
  if (!site.server_ip.empty()) {
    // CheckSiteConfig must have accepted the site, since both dereferences in this method rely on
    // its parsing. A refused server address fails the whole site.
    if (auto refused = RouteRefusal(*ParseAddressOrPrefix(site.server_ip), endpoints)) {
      return Fail(Errorf("server IP {}: {}", site.server_ip, *refused));
    }
  }
  // A refused subnet only leaves the list; the site stays, even if no subnet remains.
  std::erase_if(site.remote_subnets, [&](const std::string& cidr) {
    auto refused = RouteRefusal(*netstack::Prefix::Parse(cidr), endpoints);
    if (refused) logger::Warn("Not routing remote subnet {} of site {}: {}", cidr, site.site_id, *refused);
    return refused.has_value();
  });
  return {};
}

// A wrong kind of value anywhere fails the whole message, while a bad text of the right kind
// passes here and is met by CheckConnectData.
Result<WgData> DecodeWgData(const OrderedJson& data) {
  WgData out;
  Status decoded = jsondecode::Object(
      data, {},
      {
          {"sites", [&](auto& v, auto& loc) { return jsondecode::List(v, loc, out.Sites, peers::DecodeSiteConfig); }},
          {"tunnelIP", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.TunnelIP); }},
          {"utilitySubnet", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.UtilitySubnet); }},
          {"exitNode",
           [&](auto& v, auto& loc) { return jsondecode::Optional(v, loc, out.ExitNode, DecodeExitNodeConfig); }},
      });
  if (!decoded) return Fail(decoded.error());
  return out;
}

Result<std::string> NormalizeEndpoint(std::string_view endpoint, uint16_t default_port) {
  if (endpoint.empty()) return Fail(Error("empty endpoint"));
  std::string host;
  std::string port;
  // The forms are tried in this order because of IPv6: "fd00::1" has colons of its own and must be
  // recognised as an address before anything looks for a port.
  if (auto bare = netstack::Address::Parse(endpoint); bare) {
    host = bare->ToString();
  } else if (endpoint.front() == '[' && endpoint.back() == ']') {
    // "[fd00::1]" gives "fd00::1" and leaves the port to the default.
    host = std::string(endpoint.substr(1, endpoint.size() - 2));
  } else if (auto split = util::SplitHostPort(endpoint); split) {
    host = split->host;
    port = split->port;
  } else if (endpoint.find(':') == std::string_view::npos) {
    // No colon means no port, so the whole text is the host. What is left after this case has a
    // colon but fits no known form.
    host = std::string(endpoint);
  } else {
    return Fail(Error("malformed endpoint"));
  }
  if (auto address = netstack::Address::Parse(host); address) {
    // Writing the parsed address back gives it one uniform spelling, including one that came out
    // of brackets or a host:port pair.
    host = address->ToString();
  } else if (!IsDNSName(host)) {
    return Fail(Error("endpoint host is neither an IP address nor a DNS name"));
  }
  uint16_t number = default_port;
  if (!port.empty()) {
    auto parsed = util::ParsePort(port);
    // Port 0 parses as a number but cannot be sent to, so it is refused rather than replaced by
    // the default.
    if (!parsed || *parsed == 0) return Fail(Error("invalid endpoint port"));
    number = *parsed;
  }
  // With default port 51820, "fd00::1" ends as "[fd00::1]:51820" and "a.example:7000" stays as it
  // is.
  return util::JoinHostPort(host, std::to_string(number));
}

// Without a slash, find returns npos and substr yields the whole text.
std::string BareTunnelIP(const std::string& tunnel_ip) { return tunnel_ip.substr(0, tunnel_ip.find('/')); }

Status CheckConnectData(WgData& data) {
  for (auto [field, value] : {std::pair<std::string_view, const std::string*>{"tunnelIP", &data.TunnelIP},
                              {"utilitySubnet", &data.UtilitySubnet}}) {
    if (HasControlCharacter(*value)) return Fail(Errorf("control character in {}", field));
  }
  // Both values are required, so an empty one fails here. The parse also backs the dereference of
  // tunnelIP further down.
  if (!ParseAddressOrPrefix(data.TunnelIP)) return Fail(Errorf("invalid tunnelIP"));
  auto utility = netstack::Prefix::Parse(data.UtilitySubnet);
  if (!utility || !utility->address().Is4()) return Fail(Errorf("invalid utilitySubnet"));

  std::vector<peers::SiteConfig> kept;
  for (peers::SiteConfig& site : data.Sites) {
    if (Status checked = CheckSiteConfig(site); !checked) {
      logger::Error("Dropping site {} of the connect message: {}", site.site_id, checked.error());
      continue;
    }
    // Moving out of data.Sites is fine because the list is replaced as a whole after the loop.
    kept.push_back(std::move(site));
  }
  data.Sites = std::move(kept);
  if (data.ExitNode) {
    if (Status checked = CheckExitNodeConfig(*data.ExitNode); !checked) {
      logger::Error("Dropping the exit node of the connect message: {}", checked.error());
      data.ExitNode.reset();
    }
  }

  // The UDP endpoints the tunnel itself uses; a route holding one would loop
  // the tunnel's datagrams back into it.
  std::vector<netstack::Address> named;
  for (const peers::SiteConfig& site : data.Sites) {
    // Gathered only after the checks, when endpoints have their ports and refused sites are gone;
    // the tunnel sends nothing to a refused site, so its endpoint should not block a route.
    for (const netstack::Address& address : SiteEndpointAddresses(site)) named.push_back(address);
  }
  if (data.ExitNode) {
    if (auto address = ExitNodeEndpointAddress(*data.ExitNode)) named.push_back(*address);
  }
  // One set serves every check below, so a subnet of one site is also refused for holding the
  // endpoint of another site, a relay or the exit node.
  const TunnelEndpoints endpoints(std::move(named));

  if (auto refused = RouteRefusal(*utility, endpoints)) {
    return Fail(Errorf("utilitySubnet may not be routed: {}", *refused));
  }
  // The tunnel address's subnet is routed too; one that may not be keeps the
  // address alone.
  if (const netstack::Prefix tunnel = *ParseAddressOrPrefix(data.TunnelIP);
      tunnel.bits() < tunnel.address().BitLen()) {
    if (auto refused = RouteRefusal(tunnel, endpoints)) {
      logger::Warn("Not routing the subnet of tunnelIP {}: {}", data.TunnelIP, *refused);
      data.TunnelIP = fmt::format("{}/{}", tunnel.address().ToString(), tunnel.address().BitLen());
    }
  }
  // A site can still be dropped here for its server address. The endpoint set is not rebuilt, so
  // that site's endpoints keep counting against the routes of the others.
  std::erase_if(data.Sites, [&](peers::SiteConfig& site) {
    Status routed = CheckSiteRoutes(site, endpoints);
    if (!routed) logger::Error("Dropping site {} of the connect message: {}", site.site_id, routed.error());
    return !routed;
  });
  return {};
}

}  // namespace korvel::engine::client
