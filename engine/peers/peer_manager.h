// PeerManager turns the sites the control server describes into the data
// plane: one WireGuard peer per site with a public key, a host route to its
// server and routes to its subnets through the TUN interface, its DNS alias
// records, its status record and its entry in the path monitor, which tests
// the site's paths. CIDRs that several sites claim sit on one owner's peer
// (peer_table.h); the route optimiser moves them to the best path as the
// monitor sees it. The switches between relay, direct and LAN endpoints and
// the rapid first test of a new site are in path_switches.cpp.
//
// Values from the control server are checked before they reach a WireGuard
// text: an allowed IP the device would not parse is left out of the site
// (with a warning) instead of failing the whole peer.
//
// Thread-safe. Lock order: the engine's lock over its manager reference, then
// the path monitor's check lock, then mu_, then the path monitor's main lock,
// the DNS record store's and the status store's locks, and the site paths'
// leaf lock. A path switch claims its endpoint, writes it to the device and
// records it under mu_, as an update does, so the two cannot interleave.
//
// The device's roaming hooks read the sites' paths from SitePaths
// (site_paths.h), which the manager keeps in step with what it writes; a
// new source the device followed, or the way home from it, is recorded by
// the manager's roam task in the site's PathState (path_state.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/status_store.h"
#include "engine/device/middle_device.h"
#include "engine/dns/dns_proxy.h"
#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/network/route_guard.h"
#include "engine/peers/monitor/control_channel.h"
#include "engine/peers/monitor/peer_monitor.h"
#include "engine/peers/peer_table.h"
#include "engine/peers/route_optimizer.h"
#include "engine/peers/site_config.h"
#include "engine/peers/site_paths.h"
#include "engine/peers/wireguard_config.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/task/group.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"

namespace korvel::engine::peers {

struct PeerManagerOptions {
  std::shared_ptr<wireguard::Device> device;
  // Receives the alias records; without one the aliases get no records.
  std::shared_ptr<dns::DNSProxy> dns_proxy;
  std::string interface_name;  // the TUN interface the routes point at
  wireguard::PrivateKey private_key;
  std::string local_ip;  // the tunnel address without prefix: the routes' recorded source
  std::shared_ptr<api::StatusStore> status;  // required
  std::vector<std::string> public_dns;  // resolves site endpoints
  bool force_relay = false;
  std::chrono::nanoseconds optimizer_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds owner_change_hold = kOwnerChangeHold;
  // The path monitor's edges; each may be null, and the monitor then works
  // without what it gives (probe stack, endpoint tests, server requests).
  std::shared_ptr<device::MiddleDevice> middle_device;
  std::shared_ptr<internal::bind::SharedBind> shared_bind;
  std::shared_ptr<monitor::ControlChannel> control;
  monitor::PeerMonitorOptions monitor;
  // Bounds the rapid first test of a new site.
  std::chrono::nanoseconds rapid_test_timeout = std::chrono::seconds(10);
  // What the device's roaming hooks ask (SitePaths::InstallHooks); the
  // manager makes its own when none is given.
  std::shared_ptr<SitePaths> site_paths;
};

class PeerManager {
 public:
  // Builds the path monitor too; starts nothing.
  explicit PeerManager(PeerManagerOptions options);
  // Closes.
  ~PeerManager();
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  std::optional<SiteConfig> GetPeer(int64_t site_id) const;
  // Copies of every stored site, in no fixed order.
  std::vector<SiteConfig> GetAllPeers() const;
  // None after Close.
  std::shared_ptr<monitor::PeerMonitor> GetPeerMonitor() const;

  // A stored site is updated instead (UpdatePeer with the whole record).
  // Registers the aliases; a site without a key stops there (it is not
  // stored). Then the WireGuard peer (the one step whose failure is
  // returned: the site's claims are released and a peer the text made is
  // removed), the routes, the path monitor, the status record and the rapid
  // first test. Endpoint names found in `names` are not looked up again.
  Status AddPeer(SiteConfig site, const LookedUpNames* names = nullptr);
  Status RemovePeer(int64_t site_id);
  // `site` is the stored record with the message's non-empty members merged
  // in. The peer's allowed IPs become exactly those the site owns. When the
  // device refuses the text, the site stays as stored, on its old peer.
  Status UpdatePeer(SiteConfig site, const LookedUpNames* names = nullptr);
  Status AddRemoteSubnet(int64_t site_id, const std::string& cidr);
  Status RemoveRemoteSubnet(int64_t site_id, const std::string& cidr);
  Status AddAlias(int64_t site_id, const std::string& name, const std::string& address);
  // Removes every alias of that name, each with its record and its /32.
  Status RemoveAlias(int64_t site_id, const std::string& name);

  // Path switches (path_switches.cpp): only the peer's endpoint changes.
  // The server's relay answer: address already resolved, port 0 means 21820.
  void RelayPeer(int64_t site_id, const std::string& relay_address, uint16_t relay_port);
  // The server's unrelay answer: the device takes `endpoint`, resolved from
  // `as_given`, which the record keeps as the server wrote it.
  Status UnRelayPeer(int64_t site_id, const std::string& endpoint, const std::string& as_given);
  // A LAN endpoint given by name is resolved first; the record keeps only
  // an endpoint the device took.
  void LocalPeer(int64_t site_id, const std::string& endpoint);
  void UnLocalPeer(int64_t site_id);

  // Forwarded to the path monitor when there is one.
  void SetExitNode(const std::string& server_ip, const std::string& tunnel_ip);
  void ClearExitNode();
  Status TriggerProbe(const task::Context& ctx);

  void SetPublicDNS(std::vector<std::string> servers);
  // Also the value later peers get. Failures by site id; empty when every peer took it.
  std::map<int64_t, Error> UpdateAllPeersPersistentKeepalive(int seconds);
  int PersistentKeepalive() const;

  // Starts the path monitor, the route optimiser and the task recording
  // the sources the device followed.
  void Start();
  // Stops those tasks and the rapid tests. Peers,
  // routes, records and status stay for the engine's teardown. Idempotent.
  void Close();

 private:
  void AddAliasRecord(const Alias& alias, int64_t site_id);
  void RemoveAliasRecord(const Alias& alias);
  // Whether a stored site other than site_id lists the subnet.
  bool OtherSiteListsSubnet(int64_t site_id, const std::string& cidr) const;
  // Releases the entries and logs each promotion; returns the promoted sites.
  std::set<int64_t> ReleaseAll(int64_t site_id, const std::vector<std::string>& cidrs);
  bool RelayedLocked(int64_t site_id) const;
  // UpdatePeer under mu_; AddPeer of a stored site comes here too.
  Status UpdatePeerLocked(SiteConfig site, const LookedUpNames* names);
  // After the device refused an update's text: the claims (allowed IPs and
  // the endpoints the device still sends to) as they were, the stored site's
  // peer with what it owns, the failed key's peer gone when the update made
  // it, the stored aliases' records.
  void UndoFailedUpdate(const SiteConfig& stored, const SiteConfig& failed, bool remove_failed_peer,
                        AllowedIpOwners owners_before, internal::network::EndpointClaims endpoints_before);
  // The switch to the direct path at `endpoint` (resolved). The record's
  // endpoint becomes `server_endpoint`, the server's text, when the server
  // gave one (an unrelay answer), not on the fall back from a LAN endpoint.
  Status SwitchDirect(int64_t site_id, const std::string& endpoint, const std::optional<std::string>& server_endpoint);
  // Under mu_, for a stored site whose new endpoint (`written`) is claimed:
  // publishes the paths the switched record gives, writes the text and, once the
  // device took it, records the switch and sets the relay mark when one is
  // given; returns the device's refusal (the paths as they were are
  // published again).
  Status SwitchLocked(SiteConfig& stored, SiteConfig switched, std::optional<bool> relay_mark,
                      const std::string& written, const Result<std::string>& config);
  // Under mu_: the paths of the site as the device gets them, before it does.
  void PublishPathsLocked(const SiteConfig& site, bool relayed);
  // Under mu_, after the site's path moved: the path checks' target and the
  // status follow where its direct path now points (the roam, else the
  // server's endpoint), so no transition can leave them behind. A roam and
  // the way home are moves: the failures in a row of the path checks go on.
  enum class TargetChange { kReset, kMove };
  void ShowPathLocked(const SiteConfig& site, const std::string& target_before, const std::string& roam_before,
                      TargetChange change);
  // Under mu_: the paths of the stored site of that key, or none.
  void RepublishKeyLocked(const std::string& public_key);
  // Records a new source the device followed beside the site's endpoint,
  // or its way back there, in the site's path (for the paths, the monitor
  // and the status), unless the device moved on (its claim then goes).
  void RecordRoam(const SitePaths::Roam& roam);
  // Under mu_: routes the subnets once every roam they would take in went
  // back to its site's endpoint; a roam whose way back failed holds back
  // the routes that take it in, until its site has gone home. `unstored` is
  // the record of a site being added or updated, which the table does not
  // hold yet.
  void RouteSubnetsLocked(const std::vector<std::string>& subnets, SiteConfig* unstored = nullptr);
  // Under mu_: the site's peer back on the server's endpoint, its roam gone;
  // when the device refuses that, the roam and its claim stay, held.
  void ReturnFromRoamLocked(SiteConfig& site);
  // Routes the stored sites' subnets that the route guard refused and would
  // take now.
  void RejudgeRefusedRoutes();
  void FollowRoams(std::stop_token stop);
  void RunOptimizerPass();
  // The first path of a new site, decided within rapid_test_timeout by the
  // monitor's rapid test, which calls FinishRapidInitialTest.
  void StartRapidInitialTest(int64_t site_id, const std::string& endpoint, std::vector<std::string> local_endpoints);
  void FinishRapidInitialTest(int64_t site_id, const monitor::RapidOutcome& outcome);

  const std::shared_ptr<dns::DNSProxy> dns_proxy_;
  const std::string interface_name_;
  const std::string local_ip_;
  const std::shared_ptr<api::StatusStore> status_;
  const bool force_relay_;
  const std::chrono::nanoseconds owner_change_hold_;
  const std::chrono::nanoseconds rapid_test_timeout_;

  mutable std::shared_mutex mu_;  // guards table_ and monitor_; before the monitor's, record store's, status store's locks
  PeerTable table_;
  std::shared_ptr<monitor::PeerMonitor> monitor_;  // none after Close

  RouteOptimizer optimizer_;  // its pass takes mu_; Close stops it without holding mu_

  const std::shared_ptr<SitePaths> site_paths_;
  std::mutex roams_mu_;  // guards the three below; held only to start or take the task, never with mu_
  bool closed_ = false;
  uint64_t claims_hook_ = 0;  // the route guard's, while roams_ runs
  std::jthread roams_;  // records roams and judges refused routes again; takes mu_
};

}  // namespace korvel::engine::peers
