/*
 * Builds the line-based texts that create, change and remove WireGuard peers, and hands them to
 * the device through IpcSet. For a whole peer, one path is chosen first (LAN, relay, or direct), a
 * host name on it is turned into an address, and that address is claimed before it goes into a
 * text. The smaller updates share an opening section that only touches a peer the device already
 * has. Values are checked for line breaks and keys turned into hex before a text is applied, so a
 * refusal at those steps leaves the device as it was. The two path-switch functions only return
 * their text, and the caller applies it.
 */
#include "engine/peers/wireguard_config.h"

#include <fmt/format.h>

#include <optional>

#include "engine/internal/logger/logger.h"
#include "engine/internal/util/host_port.h"
#include "engine/internal/util/key.h"
#include "engine/internal/util/resolve.h"
#include "engine/peers/site_endpoints.h"
#include "lib/netstack/address.h"
#include "lib/text/strings.h"

namespace korvel::engine::peers {
namespace {

namespace logger = internal::logger;
using internal::util::FixKey;

// The values come from the control server; a line break inside one would
// start a line of the sender's choosing, such as another peer's section.
Status CheckValue(std::string_view key, std::string_view value) {
  // A carriage return is refused as well as a line feed, and the error names the key but not the
  // value.
  if (value.find_first_of("\r\n") != std::string_view::npos) return Failf("{} value holds a line break", key);
  return {};
}

std::string WithDefaultPort(std::string_view endpoint, std::string_view port) {
  std::string text(text::TrimSpace(endpoint));
  if (text.empty() || text.find(':') != std::string::npos) return text;
  return fmt::format("{}:{}", text, port);
}

// The host of a formatted endpoint when it is a name ResolveDomainUpstream
// would look up as it stands: no address literal, no URL.
std::optional<internal::util::HostPort> NamedHost(const std::string& endpoint) {
  // Callers pass text that already went through the default-port step; a bare "site.test" has to
  // become "site.test:51820" first so that it splits into host and port.
  std::optional<internal::util::HostPort> parts = internal::util::SplitHostPort(endpoint);
  if (!parts || parts->host.empty() || parts->host.find('/') != std::string::npos) return std::nullopt;
  if (netstack::Address::Parse(parts->host)) return std::nullopt;
  return parts;
}

// The endpoint as `names` resolved it ahead, or none when it holds no
// answer for that endpoint's host from these resolvers.
std::optional<Result<std::string>> LookedUp(const std::string& endpoint, const std::vector<std::string>& resolvers,
                                            const LookedUpNames* names) {
  // The server lists must be equal in order too, since this compares vectors. Another set of
  // resolvers could answer the same name differently.
  if (names == nullptr || names->servers != resolvers) return std::nullopt;
  std::optional<internal::util::HostPort> parts = NamedHost(endpoint);
  if (!parts) return std::nullopt;
  auto found = names->answers.find(parts->host);
  if (found == names->answers.end()) return std::nullopt;
  // A failed lookup is an answer too: the outer optional is filled and the inner Result holds the
  // error, so the caller reports it instead of asking again. An empty optional means the name
  // still has to be looked up.
  if (!found->second) return Fail(found->second.error());
  // The stored answer has no port, so the endpoint's own is put back: "v6.test:51820" answered
  // with 2001:db8::9 gives "[2001:db8::9]:51820".
  return internal::util::JoinHostPort(*found->second, parts->port);
}

// The endpoint ConfigurePeer writes, or "" for none.
// What it resolved to is claimed in the route guard first (site_endpoints.h).
Result<std::string> ChooseEndpoint(const SiteConfig& site, bool relay, const std::vector<std::string>& resolvers,
                                   const LookedUpNames* names) {
  // The LAN endpoint is returned without a default port or a lookup, but it is claimed like the
  // others, and a refused claim stops the configuration.
  if (!site.path.local().empty()) {
    if (Status claimed = ClaimResolvedEndpoint(site.site_id, kActiveLocalEndpointField, site.path.local()); !claimed) {
      return Fail(claimed.error());
    }
    return site.path.local();
  }
  std::string chosen;
  std::string_view field = kEndpointField;
  if (ChoosesRelay(site, relay)) {
    // The relay the server's answer named, else the site's.
    chosen = site.path.relayed().empty() ? FormatRelayEndpoint(site.relay_endpoint) : site.path.relayed();
    field = kRelayEndpointField;
  } else if (!site.path.roamed().empty()) {
    // The direct path stays where the device followed the site (or on a
    // later roam): the text names no endpoint, so none is written over it.
    return chosen;
  } else if (!site.endpoint.empty()) {
    chosen = FormatEndpoint(site.endpoint);
  }
  // Nothing to resolve or claim: the empty text makes ConfigurePeer leave out the endpoint line.
  if (chosen.empty()) return chosen;
  // Address literals yield nothing here and go through ResolveDomainUpstream like names that were
  // not looked up ahead.
  std::optional<Result<std::string>> ahead = LookedUp(chosen, resolvers, names);
  Result<std::string> resolved =
      ahead ? std::move(*ahead)
            : internal::util::ResolveDomainUpstream(chosen, resolvers,
                                                    {.check_server = internal::network::CheckDNSServer});
  if (!resolved) return Fail(Wrapf(resolved.error(), "failed to resolve endpoint for site {}", site.site_id));
  // The claim needs the resolved address, so it comes after the lookup, yet before the caller
  // writes the endpoint to the device.
  if (Status claimed = ClaimResolvedEndpoint(site.site_id, field, *resolved); !claimed) return Fail(claimed.error());
  return *resolved;
}

// The opening of an update_only section for an existing peer.
Result<std::string> UpdateSection(std::string_view public_key) {
  // With update_only the device skips a key it doesn't know; without it, a late update would
  // create a peer holding just that one setting.
  auto hex = FixKey(public_key);
  if (!hex) return Fail(hex.error());
  return fmt::format("public_key={}\nupdate_only=true\n", *hex);
}

// Puts `failure` in front of the device's own error, so the message tells which step was refused.
Status Apply(wireguard::Device& device, const std::string& config, std::string_view failure) {
  if (auto applied = device.IpcSet(config); !applied) return Fail(Wrap(applied.error(), std::string(failure)));
  return {};
}

}  // namespace

// Without a "/", find gives npos and the whole text is kept. An empty server IP becomes "/32",
// which is left for the device to reject.
std::string ServerAllowedIP(std::string_view server_ip) {
  return fmt::format("{}/32", server_ip.substr(0, server_ip.find('/')));
}

std::string FormatEndpoint(std::string_view endpoint) { return WithDefaultPort(endpoint, kDefaultSitePort); }

std::string FormatRelayEndpoint(std::string_view endpoint) { return WithDefaultPort(endpoint, kDefaultRelayPort); }

// The endpoint's name comes before the relay's, and a host used by both is listed twice.
std::vector<std::string> EndpointNames(const SiteConfig& site) {
  std::vector<std::string> names;
  for (const std::string& endpoint : {FormatEndpoint(site.endpoint), FormatRelayEndpoint(site.relay_endpoint)}) {
    if (std::optional<internal::util::HostPort> parts = NamedHost(endpoint)) names.push_back(parts->host);
  }
  return names;
}

// Names without an answer and names whose lookup failed are both left out, so a short result does
// not tell which of the two happened.
std::vector<PathState::Answer> LookedUpEndpoints(const SiteConfig& site, const std::vector<std::string>& resolvers,
                                                 const LookedUpNames* names) {
  std::vector<PathState::Answer> found;
  for (const auto& [path, endpoint] : {std::pair{PathInUse::kDirect, FormatEndpoint(site.endpoint)},
                                       std::pair{PathInUse::kRelay, FormatRelayEndpoint(site.relay_endpoint)}}) {
    std::optional<Result<std::string>> answer = LookedUp(endpoint, resolvers, names);
    if (answer && *answer) found.push_back({path, **answer});
  }
  return found;
}

// An active LAN endpoint rules the relay out. Otherwise either the configured relay or the one in
// the path state is enough; with both empty, a relay request falls back to the direct path.
bool ChoosesRelay(const SiteConfig& site, bool relay) {
  return site.path.local().empty() && relay && !(site.relay_endpoint.empty() && site.path.relayed().empty());
}

Status ConfigurePeer(wireguard::Device& device, const SiteConfig& site, const wireguard::PrivateKey& private_key,
                     bool relay, int keepalive_seconds, const std::vector<std::string>& resolvers,
                     bool replace_allowed_ips, const LookedUpNames* names, std::string* chosen) {
  // Comes first because a lookup or claim can fail. `chosen` is filled right after it, so it may
  // hold an endpoint even when a later step returns an error.
  auto endpoint = ChooseEndpoint(site, relay, resolvers, names);
  if (!endpoint) return Fail(endpoint.error());
  if (chosen) *chosen = *endpoint;
  auto public_key = FixKey(site.public_key);
  if (!public_key) return Fail(public_key.error());

  // The server's host entry leads the list. Blank entries are dropped, but repeated ones stay and
  // are written twice.
  std::vector<std::string> allowed{ServerAllowedIP(site.server_ip)};
  for (const std::string& entry : site.allowed_ips) {
    std::string_view cidr = text::TrimSpace(entry);
    if (!cidr.empty()) allowed.emplace_back(cidr);
  }
  for (const std::string& cidr : allowed) {
    if (auto checked = CheckValue("allowed_ip", cidr); !checked) {
      return Fail(Wrap(checked.error(), "failed to configure WireGuard peer"));
    }
  }
  if (auto checked = CheckValue("endpoint", *endpoint); !checked) {
    return Fail(Wrap(checked.error(), "failed to configure WireGuard peer"));
  }

  // Order matters: public_key opens the peer's section and the lines after it belong to that peer.
  // The replace line must precede the allowed_ip lines, or it would clear what they had just
  // added.
  std::string peer = fmt::format("public_key={}\n", *public_key);
  if (replace_allowed_ips) peer += "replace_allowed_ips=true\n";
  for (const std::string& cidr : allowed) peer += fmt::format("allowed_ip={}\n", cidr);
  // Without this line an existing peer keeps the endpoint it has.
  if (!endpoint->empty()) peer += fmt::format("endpoint={}\n", *endpoint);
  peer += fmt::format("persistent_keepalive_interval={}\n", keepalive_seconds);

  // Logged before the private key is put in front, so the key stays out of the log. The key is a
  // device setting and has to stand ahead of the first peer section.
  logger::Debug("Configuring peer with config: {}", peer);
  std::string config = fmt::format("private_key={}\n", wireguard::KeyToHex(private_key.Bytes())) + peer;
  return Apply(device, config, "failed to configure WireGuard peer");
}

// Carries no update_only line; removing a key the device lacks still succeeds.
Status RemovePeer(wireguard::Device& device, std::string_view public_key) {
  auto hex = FixKey(public_key);
  if (!hex) return Fail(hex.error());
  std::string config = fmt::format("public_key={}\nremove=true\n", *hex);
  logger::Debug("Removing peer with config: {}", config);
  return Apply(device, config, "failed to remove WireGuard peer");
}

// The check sees the text before trimming, so an entry that merely ends in a line feed is refused
// rather than trimmed.
Status AddAllowedIP(wireguard::Device& device, std::string_view public_key, std::string_view cidr) {
  if (auto checked = CheckValue("allowed_ip", cidr); !checked) {
    return Fail(Wrap(checked.error(), "failed to add allowed IP to WireGuard peer"));
  }
  auto config = UpdateSection(public_key);
  if (!config) return Fail(config.error());
  *config += fmt::format("allowed_ip={}\n", text::TrimSpace(cidr));
  logger::Debug("Adding allowed IP to peer with config: {}", *config);
  return Apply(device, *config, "failed to add allowed IP to WireGuard peer");
}

// Takes what remains, not what goes: the text clears the peer's list and adds `kept` again in one
// step. An entry missing from `kept` is lost.
Status RemoveAllowedIP(wireguard::Device& device, std::string_view public_key, const std::vector<std::string>& kept) {
  for (const std::string& cidr : kept) {
    if (auto checked = CheckValue("allowed_ip", cidr); !checked) {
      return Fail(Wrap(checked.error(), "failed to remove allowed IP from WireGuard peer"));
    }
  }
  auto config = UpdateSection(public_key);
  if (!config) return Fail(config.error());
  *config += "replace_allowed_ips=true\n";
  for (const std::string& cidr : kept) *config += fmt::format("allowed_ip={}\n", text::TrimSpace(cidr));
  logger::Debug("Removing allowed IP from peer with config: {}", *config);
  return Apply(device, *config, "failed to remove allowed IP from WireGuard peer");
}

// The number is not checked here; 0 turns keepalives off, and a value out of range, such as -1,
// comes back as the device's error.
Status UpdatePersistentKeepalive(wireguard::Device& device, std::string_view public_key, int seconds) {
  auto config = UpdateSection(public_key);
  if (!config) return Fail(config.error());
  *config += fmt::format("persistent_keepalive_interval={}\n", seconds);
  logger::Debug("Updating persistent keepalive for peer with config: {}", *config);
  return Apply(device, *config, "failed to update persistent keepalive for WireGuard peer");
}

// Joining puts brackets round an IPv6 address: "2001:db8::7" and 21820 end in
// "endpoint=[2001:db8::7]:21820".
Result<std::string> RelayEndpointConfig(std::string_view public_key, std::string_view relay_address, uint16_t port) {
  if (auto checked = CheckValue("endpoint", relay_address); !checked) return Fail(checked.error());
  auto config = UpdateSection(public_key);
  if (!config) return Fail(config.error());
  return *config + "endpoint=" + internal::util::JoinHostPort(std::string(relay_address), std::to_string(port));
}

// Nothing is resolved, claimed or given a default port here, so the endpoint must already be an
// address with its port.
Result<std::string> EndpointConfig(std::string_view public_key, std::string_view endpoint) {
  if (auto checked = CheckValue("endpoint", endpoint); !checked) return Fail(checked.error());
  auto config = UpdateSection(public_key);
  if (!config) return Fail(config.error());
  return *config + fmt::format("endpoint={}", endpoint);
}

}  // namespace korvel::engine::peers
