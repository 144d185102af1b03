// The exit-node connection: a WireGuard peer that serves one address inside
// the tunnel (its server IP), reached from a secondary address of our own on
// the tunnel interface. A connection puts six things in place, in order: the
// secondary address, the WireGuard peer, the route to the server, the two
// translation rules of the middle device, the alias records and the peer
// manager's exit-node monitor. The peer is registered with the device's
// roaming hook (peers::SitePaths) before it is written, so that its roams are
// claimed and a route that would take one in sends it back first. The record
// of what was put in place is what a disconnect takes out, so nothing of an
// earlier exit node is left behind.
//
// The configuration was checked when it was decoded (peer_messages.h), so the
// addresses and the key that reach the WireGuard text are parsed values.
#include <fmt/format.h>

#include "engine/client/client.h"
#include "engine/client/log_text.h"
#include "engine/device/exit_node_nat.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/key.h"
#include "engine/internal/util/resolve.h"
#include "engine/peers/site_paths.h"
#include "engine/peers/wireguard_config.h"
#include "lib/json/json.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace network = internal::network;
namespace util = internal::util;

namespace {

// The claim on the endpoint is made and released under this one name, so a release during teardown
// must come before the claim of the next exit node.
constexpr const char* kExitNodeEndpointOwner = "exit node endpoint";

// The part before the first "/".
std::string BareAddress(const std::string& text) { return text.substr(0, text.find('/')); }

// The server address for alias records: only a whole text that is an address.
std::optional<netstack::Address> AliasTarget(const ExitNodeConfig& node) {
  auto address = netstack::Address::Parse(node.ServerIP);
  if (!address) return std::nullopt;
  return *address;
}

// Takes copies, so sorting leaves the callers' lists alone. Order does not matter, but the number
// of repeats does.
bool SameAliases(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Gives nothing for IPv6 as well as for text that does not parse, since the translation rules take
// four-byte addresses only.
std::optional<device::IPv4Bytes> IPv4(const std::string& text) {
  auto address = netstack::Address::Parse(text);
  if (!address || !address->Is4()) return std::nullopt;
  device::IPv4Bytes bytes;
  std::copy_n(address->Bytes().begin(), 4, bytes.begin());
  return bytes;
}

}  // namespace

// Brings the exit node to the given configuration: a repeat changes nothing, new aliases alone are
// applied in place, and any other difference tears the old connection down and builds a new one.
// The record in exit_node_.node is stored only once the peer is configured; the failures after the
// secondary address is added go through undo_address.
Status Client::ConnectExitNode(const ExitNodeConfig& node) {
  if (!tunnel_running_.load()) return Fail(Error("tunnel not running"));
  if (node.PublicKey.empty() || node.Endpoint.empty() || node.ServerIP.empty() || node.TunnelIP.empty()) {
    return Fail(Error("incomplete exit node configuration"));
  }
  std::shared_ptr<peers::PeerManager> manager = GetPeerManager();
  std::shared_ptr<wireguard::Device> wg_device;
  std::shared_ptr<device::MiddleDevice> middle_device;
  std::shared_ptr<peers::SitePaths> site_paths;
  std::optional<netstack::Address> primary;
  {
    // Released before exit_node_.mu is taken. The alias and removal helpers take run_.mu while
    // exit_node_.mu is held, so holding both here in the opposite order could deadlock.
    std::lock_guard lock(run_.mu);
    wg_device = run_.data_plane.device;
    middle_device = run_.data_plane.middle_device;
    site_paths = run_.data_plane.site_paths;
    primary = run_.primary_tunnel_ip;
  }

  std::lock_guard lock(exit_node_.mu);
  // Checked before the old connection is touched, so a missing device leaves the record as it was.
  if (!wg_device) return Fail(Error("wireguard device not initialized"));

  if (exit_node_.node) {
    const ExitNodeConfig& recorded = exit_node_.node->config;
    const bool same_key = recorded.PublicKey == node.PublicKey;
    const bool same_place =
        recorded.Endpoint == node.Endpoint && recorded.ServerIP == node.ServerIP && recorded.TunnelIP == node.TunnelIP;
    if (same_key && same_place) {
      if (SameAliases(recorded.Aliases, node.Aliases)) {
        logger::Info("Already connected to exit node {}, ignoring duplicate connect message", node.PublicKey);
      } else {
        logger::Info("Already connected to exit node {}, updating aliases", node.PublicKey);
        // With {a, b} recorded and {b, c} in the message, c is added and a is dropped, while the
        // record for b stays in place throughout.
        UpdateExitNodeAliasesLocked(Difference(node.Aliases, recorded.Aliases),
                                    Difference(recorded.Aliases, node.Aliases));
      }
      return {};
    }
    // Another endpoint or address of the same node leaves nothing of the old
    // place either: translation rules, route and address all go.
    if (same_key) {
      logger::Info("Exit node {} moved, removing its previous connection", node.PublicKey);
    } else {
      logger::Info("Switching exit nodes, removing previous exit node peer");
    }
    // The old connection goes before the new endpoint is resolved, so a failure further down ends
    // with no exit node connected, not with the previous one.
    RemoveExitNodePeerLocked();
  }

  // A relay port of zero counts as not given.
  const uint16_t port = node.RelayPort != 0 ? node.RelayPort : kDefaultExitNodeRelayPort;
  auto endpoint = NormalizeEndpoint(node.Endpoint, port);
  if (!endpoint) return Fail(Wrap(endpoint.error(), "failed to resolve exit node endpoint"));
  auto resolved = util::ResolveDomain(*endpoint);
  if (!resolved) return Fail(Wrap(resolved.error(), "failed to resolve exit node endpoint"));
  // In use before the address and the route, whose checks then keep it out.
  if (auto address = network::EndpointLiteral(*resolved)) {
    // A refused claim ends the connect while nothing is on the interface yet. An endpoint that
    // yields no literal address is not claimed, and the connect goes on.
    if (Status claimed = network::UseEndpoints(kExitNodeEndpointOwner, {*address}); !claimed) {
      return Fail(Wrap(claimed.error(), "not using the exit node endpoint"));
    }
  }

  const std::string interface_name = GetTunnelConfig().InterfaceName;
  auto tunnel_prefix = network::NormalizeTunnelIP(node.TunnelIP);
  if (!tunnel_prefix) return Fail(Wrapf(tunnel_prefix.error(), "invalid exit node tunnel IP \"{}\"", node.TunnelIP));
  // The claim is released by hand here because undo_address would also try to remove an address
  // that was not added.
  if (Status added = network::AddSecondaryAddress(interface_name, *tunnel_prefix); !added) {
    network::ReleaseEndpoints(kExitNodeEndpointOwner);
    return Fail(Wrapf(added.error(), "failed to add secondary address {} for exit node", *tunnel_prefix));
  }
  // From here a failure takes the secondary address out again.
  auto undo_address = [&](Error error) -> Status {
    if (Status removed = network::RemoveSecondaryAddress(interface_name, *tunnel_prefix); !removed) {
      logger::Warn("Failed to remove secondary address {} for exit node: {}", *tunnel_prefix, removed.error());
    }
    // site_paths is captured by reference and moved into the record further down. undo_address
    // must not be called after that move, as it would find a null pointer and leave the roaming
    // registration behind.
    if (site_paths) site_paths->RemoveExitNode();
    network::ReleaseEndpoints(kExitNodeEndpointOwner);
    return Fail(std::move(error));
  };

  const std::string server = BareAddress(node.ServerIP);
  const std::string tunnel = BareAddress(node.TunnelIP);
  // Without a peer manager the interval is 0, which turns WireGuard keepalives off.
  const int keepalive = manager ? manager->PersistentKeepalive() : 0;
  auto key = util::FixKey(node.PublicKey);
  if (!key) return undo_address(Wrap(key.error(), "failed to configure exit node peer"));
  const std::string server_route = ExitNodeServerRoute(node);
  // public_key has to come first: it selects the peer that the lines after it configure.
  const std::string text = fmt::format("public_key={}\nallowed_ip={}\nendpoint={}\npersistent_keepalive_interval={}\n",
                                       *key, server_route, *resolved, keepalive);
  auto device_key = peers::DeviceKey(node.PublicKey);
  auto device_endpoint = wireguard::Endpoint::Parse(*resolved);
  // Registration is skipped when there is no SitePaths or when the key or endpoint does not parse;
  // the peer is still written below.
  if (site_paths && device_key && device_endpoint) site_paths->SetExitNode(*device_key, *device_endpoint);
  if (Status configured = wg_device->IpcSet(text); !configured) {
    return undo_address(Wrap(configured.error(), "failed to configure exit node peer"));
  }

  // A route that cannot be added is only logged. The connection is recorded all the same, and its
  // removal will try to take the route out too.
  if (Status routed = network::AddRouteForServerIPWithSource(server_route, interface_name, tunnel); !routed) {
    logger::Warn("Failed to add route for exit node server IP: {}", routed.error());
  }

  // Keeps the interface name and the normalized prefix used here, so that removal acts on the same
  // interface and address even if the tunnel configuration has changed since.
  ConnectedExitNode connected{.config = node, .interface_name = interface_name, .tunnel_prefix = *tunnel_prefix};
  if (middle_device) {
    auto server4 = IPv4(server);
    auto tunnel4 = IPv4(tunnel);
    // Without usable IPv4 addresses only the translation is left out; peer, route, aliases and
    // monitor are still set up.
    if (!server4 || !tunnel4) {
      logger::Warn("Exit node NAT: skipping source-NAT setup, invalid address (server={} tunnel={})", server, tunnel);
    } else if (!primary || !primary->Is4()) {
      logger::Warn("Exit node NAT: skipping source-NAT setup, no primary tunnel IP recorded");
    } else {
      auto primary4 = IPv4(primary->ToString());
      // Both rules share this one object, which each of them is given when it is made.
      auto nat = std::make_shared<device::ExitNodeNAT>();
      connected.rules.push_back(
          middle_device->AddRule(*netstack::Address::Parse(server), device::ExitNodeNAT::OutboundRule(nat, *tunnel4)));
      connected.rules.push_back(middle_device->AddRule(*netstack::Address::Parse(tunnel),
                                                       device::ExitNodeNAT::InboundRule(nat, *server4, *primary4)));
      // Set only when rules were added; removal takes a null pointer here to mean there are no
      // rules to take out.
      connected.middle_device = middle_device;
      logger::Debug(
          "Exit node NAT: intercepting traffic to {}, translating source/dest between {} (primary) and {} (exit node "
          "secondary)",
          server, primary->ToString(), tunnel);
    }
  }
  connected.site_paths = std::move(site_paths);
  // The record starts without aliases and is stored before the update, which returns early when no
  // node is recorded. The update then fills the list as it adds the DNS records.
  connected.config.Aliases.clear();
  exit_node_.node = std::move(connected);
  UpdateExitNodeAliasesLocked(Difference(node.Aliases, {}), {});

  // The monitor comes last, once the peer has been written and the route tried.
  if (manager) manager->SetExitNode(server, tunnel);
  logger::Info("Connected to exit node at {}", *resolved);
  return {};
}

// The caller holds exit_node_.mu. Changes the proxy's records first, then the recorded list, which
// follows what was asked for even when there is no proxy or a record could not be added, so later
// comparisons are made against the list last requested.
void Client::UpdateExitNodeAliasesLocked(const std::vector<std::string>& add, const std::vector<std::string>& drop) {
  if (!exit_node_.node) return;
  ExitNodeConfig& recorded = exit_node_.node->config;
  std::shared_ptr<dns::DNSProxy> proxy;
  {
    std::lock_guard lock(run_.mu);
    proxy = run_.data_plane.dns_proxy;
  }
  // Derived from the recorded configuration, so that a record is removed with the same address it
  // was added with.
  const std::optional<netstack::Address> target = AliasTarget(recorded);
  if (proxy && target) {
    for (const std::string& name : add) {
      logger::Debug("Adding alias {} to the exit node", name);
      if (Status added = proxy->AddDNSRecord(name, target->Bytes(), 0); !added) {
        logger::Warn("Failed to add DNS record for exit node alias {}: {}", name, added.error());
      }
    }
    // The address and the 0 match those given to AddDNSRecord.
    for (const std::string& name : drop) proxy->RemoveDNSRecordForSite(name, target->Bytes(), 0);
  }
  // From {a, b} with add {b, c} and drop {a}, this keeps b, then appends only c, giving {b, c}
  // without a second b.
  std::vector<std::string> aliases = Difference(recorded.Aliases, drop);
  for (const std::string& name : Difference(add, aliases)) aliases.push_back(name);
  recorded.Aliases = std::move(aliases);
}

// The caller holds exit_node_.mu. Works from the record alone and does nothing when there is none.
// A step that fails is logged and the rest still run, so one failure does not keep the other
// pieces in place.
void Client::RemoveExitNodePeerLocked() {
  if (!exit_node_.node) return;
  const ConnectedExitNode connected = std::move(*exit_node_.node);
  // Moving the value out leaves the optional engaged, so without the reset the node would still
  // count as connected.
  exit_node_.node.reset();
  const ExitNodeConfig& node = connected.config;

  // The monitor stops before the peer goes, so it does not watch a connection that is being taken
  // apart.
  if (auto manager = GetPeerManager()) manager->ClearExitNode();
  std::shared_ptr<dns::DNSProxy> proxy;
  std::shared_ptr<wireguard::Device> wg_device;
  {
    // The proxy and the device are those of the current run and may be null, in which case their
    // steps are skipped. The middle device and SitePaths come from the record instead, being the
    // ones this connection was set up on.
    std::lock_guard lock(run_.mu);
    proxy = run_.data_plane.dns_proxy;
    wg_device = run_.data_plane.device;
  }
  if (auto target = AliasTarget(node); proxy && target) {
    for (const std::string& name : node.Aliases) proxy->RemoveDNSRecordForSite(name, target->Bytes(), 0);
  }
  if (wg_device) {
    if (Status removed = peers::RemovePeer(*wg_device, node.PublicKey); !removed) {
      logger::Warn("Failed to remove exit node peer: {}", removed.error());
    }
  }
  // Mirrors the connect, where the registration precedes the peer: here it outlasts the peer.
  if (connected.site_paths) connected.site_paths->RemoveExitNode();
  if (connected.middle_device) {
    // The handles are used on the same middle device that issued them.
    for (device::RuleHandle rule : connected.rules) connected.middle_device->RemoveRule(rule);
  }
  const std::string server_route = ExitNodeServerRoute(node);
  if (Status unrouted = network::RemoveRouteForServerIPWithSource(server_route, connected.interface_name,
                                                                   BareAddress(node.TunnelIP));
      !unrouted) {
    logger::Warn("Failed to remove route for exit node server IP: {}", unrouted.error());
  }
  // Goes after the route, which names this address as its source.
  if (Status removed = network::RemoveSecondaryAddress(connected.interface_name, connected.tunnel_prefix); !removed) {
    logger::Warn("Failed to remove secondary address {} for exit node: {}", connected.tunnel_prefix, removed.error());
  }
  // Held until the route and the address have been taken out, the reverse of the connect, which
  // claims the endpoint before adding either.
  network::ReleaseEndpoints(kExitNodeEndpointOwner);
  logger::Info("Disconnected from exit node");
}

// Takes exit_node_.mu itself, so it is for callers that do not hold it. Calling it with nothing
// connected is harmless, as the removal then returns at once.
void Client::DisconnectExitNode() {
  std::lock_guard lock(exit_node_.mu);
  RemoveExitNodePeerLocked();
}

// Treats the sync as the wanted state: no node, or one with Connect false, means disconnect.
// Repeating the same node is cheap, since ConnectExitNode recognises it. A failed connect is
// logged and not passed on to the caller.
void Client::SyncExitNodeConnection(const std::optional<ExitNodeConfig>& node) {
  if (!tunnel_running_.load()) {
    logger::Debug("Tunnel stopped, ignoring exit node sync");
    return;
  }
  if (node && node->Connect) {
    if (Status connected = ConnectExitNode(*node); !connected) {
      logger::Error("Sync: Failed to connect to exit node: {}", connected.error());
    }
    return;
  }
  DisconnectExitNode();
}

void Client::HandleExitNodeConnect(const websocket::WSMessage& message, uint64_t epoch) {
  logger::Debug("Received exit node connect message: {}", DebugDataText(message.Data));
  // Stays in scope to the end of the handler, so what LockRun holds covers the whole connect and
  // not only this check.
  auto run = LockRun(epoch);
  if (!run) {
    logger::Debug("Tunnel stopped, ignoring exit node connect message");
    return;
  }
  // Only the connect message is dropped before registration; the disconnect and update handlers do
  // not check for it.
  if (!registered_.load()) {
    logger::Debug("Not yet registered, ignoring exit node connect message");
    return;
  }
  // Data that does not decode changes nothing: an exit node already connected stays connected.
  auto node = DecodeExitNode(json::OrderedJson(message.Data));
  if (!node) {
    logger::Error("Error unmarshaling exit node connect data: {}", node.error());
    return;
  }
  if (!node->Connect) {
    logger::Debug("Exit node connect message has connect=false, disconnecting instead");
    DisconnectExitNode();
    return;
  }
  if (Status connected = ConnectExitNode(*node); !connected) {
    logger::Error("Failed to connect to exit node: {}", connected.error());
  }
}

void Client::HandleExitNodeDisconnect(const websocket::WSMessage& message, uint64_t epoch) {
  logger::Debug("Received exit node disconnect message: {}", DebugDataText(message.Data));
  auto run = LockRun(epoch);
  if (!run) {
    logger::Debug("Tunnel stopped, ignoring exit node disconnect message");
    return;
  }
  // The message's data is only logged, not matched against the record, so whichever exit node is
  // connected goes.
  DisconnectExitNode();
}

void Client::HandleExitNodeUpdateData(const websocket::WSMessage& message, uint64_t epoch) {
  logger::Debug("Received exit node update data message: {}", DebugDataText(message.Data));
  auto run = LockRun(epoch);
  if (!run) {
    logger::Debug("Tunnel stopped, ignoring exit node update data message");
    return;
  }
  auto data = DecodeExitNodeUpdate(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling exit node update data: {}", data.error());
    return;
  }
  // Held from the check through the update, so the node cannot be removed or replaced in between.
  std::lock_guard lock(exit_node_.mu);
  if (!exit_node_.node) {
    logger::Debug("Ignoring exit node update data message: no exit node connected");
    return;
  }
  // As for the sites' data: what only the old list names goes, what only the
  // new one names comes, each once.
  UpdateExitNodeAliasesLocked(Difference(data->NewAliases, data->OldAliases),
                              Difference(data->OldAliases, data->NewAliases));
  logger::Info("Successfully updated exit node data");
}

}  // namespace korvel::engine::client
