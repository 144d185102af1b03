/*
 * Sends encrypted hole punch datagrams to a rotation of exit nodes, from one background thread on
 * a growing interval and from callers on demand. Calls that change the rotation or the interval do
 * so under mu_, then raise a flag in the current Run. RunSender waits for such a flag or for its
 * next tick, resolves names into a Rotation, files the addresses in resolved_ and punches through
 * SendToAll and SendHolePunch. TriggerHolePunch reads resolved_ from the caller's thread and hands
 * unresolved names back through the Run. A token has to be set before a punch can go out.
 */
#include "engine/internal/holepunch/manager.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/internal/holepunch/own_datagram.h"
#include "engine/internal/holepunch/punch_datagram.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"
#include "engine/internal/util/resolve.h"
#include "lib/task/thread.h"
#include "lib/text/duration.h"

namespace korvel::engine::internal::holepunch {
namespace {

namespace log = logger;

// The node's address when its endpoint is an IP literal: no lookup needed.
std::optional<wireguard::Endpoint> LiteralEndpoint(const ExitNode& node) {
  // A host with a colon is taken as IPv6 and bracketed, so that the port stays separable: host h
  // with port 5000 gives h:5000, a host with colons gives [host]:5000. A failed parse is the
  // ordinary case of a DNS name, hence no log line.
  const std::string& host = node.Endpoint;
  std::string address = host.find(':') == std::string::npos ? fmt::format("{}:{}", host, node.RelayPort)
                                                            : fmt::format("[{}]:{}", host, node.RelayPort);
  Result<wireguard::Endpoint> endpoint = wireguard::Endpoint::Parse(address);
  if (!endpoint) return std::nullopt;
  return *endpoint;
}

}  // namespace

Manager::Manager(std::shared_ptr<bind::SharedBind> bind, std::string id, std::string clientType, std::string publicKey,
                 std::vector<std::string> publicDNS, ManagerIntervals defaults, const wireguard::Clock& clock)
    : bind_(std::move(bind)),
      id_(std::move(id)),
      clientType_(std::move(clientType)),
      publicKey_(std::move(publicKey)),
      defaults_(defaults),
      clock_(clock),
      publicDNS_(std::move(publicDNS)),
      interval_(defaults.min),
      intervalMin_(defaults.min),
      intervalMax_(defaults.max) {}

// RunSender takes no stop token, so the join in the jthread destructor would wait forever without
// the stopped flag that Stop raises.
Manager::~Manager() { Stop(); }

std::unique_ptr<Manager> NewManager(std::shared_ptr<bind::SharedBind> bind, std::string id, std::string clientType,
                                    std::string publicKey, std::vector<std::string> publicDNS,
                                    ManagerIntervals defaults, const wireguard::Clock& clock) {
  return std::make_unique<Manager>(std::move(bind), std::move(id), std::move(clientType), std::move(publicKey),
                                   std::move(publicDNS), defaults, clock);
}

// Wakes nobody: SendHolePunch reads the token afresh for each datagram, so the next punch carries
// the new one.
void Manager::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

// Names already resolved keep their address until the next refresh; names still unresolved are
// tried with the new servers on the next tick.
void Manager::SetPublicDNS(std::vector<std::string> servers) {
  std::lock_guard lock(mu_);
  publicDNS_ = std::move(servers);
}

Status Manager::StartMultipleExitNodes(const std::vector<ExitNode>& nodes) {
  std::lock_guard join(joinMu_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      log::Debug("UDP hole punch already running, skipping new request");
      return Failf("hole punch already running");
    }
    // Nodes put in by AddExitNode before the start are dropped here unless the caller lists them
    // again. resolved_ goes too, so that an on-demand punch cannot use an address from the
    // previous rotation.
    exitNodes_.clear();
    resolved_.clear();
    for (const ExitNode& node : nodes) {
      // The cap applies to new endpoints only: with 64 held, a 65th distinct one is skipped, while
      // a repeat of a held one still replaces its entry.
      if (exitNodes_.size() >= kMaxExitNodes && !exitNodes_.contains(node.Endpoint)) {
        log::Warn("Hole punch rotation full ({} exit nodes), leaving out {}", kMaxExitNodes, node.Endpoint);
        continue;
      }
      exitNodes_[node.Endpoint] = node;
    }
    running_ = true;
    // The Run is published before the thread exists, so a change made in between leaves its flag
    // there and the sender finds it on its first wait.
    run_ = run = std::make_shared<Run>();
    log::Debug("Starting UDP hole punch to {} exit nodes with shared bind", exitNodes_.size());
  }
  if (sender_.joinable()) sender_.join();  // a run that Stop already ended
  // Started with mu_ released, since the new thread takes mu_ at once to copy the rotation. The
  // lambda owns a share of the Run, which keeps the flags alive after Stop resets run_.
  Result<std::jthread> sender = task::StartThread("holepunch-sender", [this, run] { RunSender(run); });
  if (!sender) {
    std::lock_guard lock(mu_);
    // Undone so that a later start is not refused as already running. The rotation stays filled.
    running_ = false;
    run_.reset();
    return Fail(Wrap(sender.error(), "failed to start hole punch"));
  }
  sender_ = std::move(*sender);
  return {};
}

void Manager::Stop() {
  // Held through the join, so a second Stop, or a start, waits until the old sender has ended.
  std::lock_guard join(joinMu_);
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    {
      // The flag changes under the Run's mutex: otherwise the sender could test it, miss the
      // notification and then sleep until its next tick.
      std::lock_guard signal(run_->mu);
      run_->stopped = true;
    }
    run_->cv.notify_all();
    run_.reset();
    running_ = false;
    log::Info("Hole punch manager stopped");
  }
  // Joined only after mu_ is released, because the sender may need mu_ to finish the round it is
  // in.
  if (sender_.joinable()) sender_.join();
}

// The caller holds mu_. Without a running sender the request is dropped, not queued for a later
// start.
void Manager::AskToResolveLocked() {
  if (!running_ || !run_) return;
  {
    std::lock_guard signal(run_->mu);
    run_->resolve = true;
  }
  run_->cv.notify_all();
}

void Manager::WakeLocked() {
  if (!running_ || !run_) return;
  {
    std::lock_guard signal(run_->mu);
    run_->wake = true;  // one slot: a second wake-up before the refresh is dropped
  }
  run_->cv.notify_all();
}

bool Manager::AddExitNode(const std::string& endpoint, uint16_t relayPort, const std::string& publicKey,
                          std::vector<int> siteIds) {
  std::lock_guard lock(mu_);
  // An existing entry is not updated: a new key or port for the same endpoint takes a removal
  // followed by an add.
  if (exitNodes_.contains(endpoint)) {
    log::Debug("Exit node {} already exists in rotation", endpoint);
    return false;
  }
  if (exitNodes_.size() >= kMaxExitNodes) {
    log::Warn("Hole punch rotation full ({} exit nodes), not adding {}", kMaxExitNodes, endpoint);
    return false;
  }
  exitNodes_[endpoint] = ExitNode{endpoint, relayPort, publicKey, std::move(siteIds)};
  log::Info("Added exit node {} to hole punch rotation", endpoint);
  WakeLocked();
  return true;
}

bool Manager::RemoveExitNode(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  resolved_.erase(endpoint);
  if (exitNodes_.erase(endpoint) == 0) {
    log::Debug("Exit node {} not found in rotation", endpoint);
    return false;
  }
  log::Info("Removed exit node {} from hole punch rotation", endpoint);
  WakeLocked();
  return true;
}

// Removing site 3 turns a node with sites {3, 7} into {7} and deletes a node with {3} alone. A
// node that merely loses a site does not wake the sender, since site IDs play no part in resolving
// or punching.
int Manager::RemoveExitNodesByPeer(int siteId) {
  std::lock_guard lock(mu_);
  int removed = 0;
  for (auto it = exitNodes_.begin(); it != exitNodes_.end();) {
    std::vector<int>& sites = it->second.SiteIds;
    if (std::find(sites.begin(), sites.end(), siteId) == sites.end()) {
      ++it;
      continue;
    }
    std::erase(sites, siteId);
    if (!sites.empty()) {
      log::Info("Removed peer {} from exit node {} site IDs", siteId, it->first);
      ++it;
      continue;
    }
    log::Info("Removed exit node {} as no more site IDs remain after removing peer {}", it->first, siteId);
    // Must come before the erase below, which invalidates the iterator and the key it refers to.
    resolved_.erase(it->first);
    it = exitNodes_.erase(it);
    ++removed;
  }
  if (removed > 0) WakeLocked();
  return removed;
}

std::vector<ExitNode> Manager::GetExitNodes() const {
  std::lock_guard lock(mu_);
  std::vector<ExitNode> nodes;
  nodes.reserve(exitNodes_.size());
  for (const auto& [endpoint, node] : exitNodes_) nodes.push_back(node);
  return nodes;
}

void Manager::SetServerHolepunchInterval(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  std::lock_guard lock(mu_);
  intervalMin_ = min;
  intervalMax_ = max;
  // A running sender works from its own copy of the interval; the wake-up below makes it reload
  // the minimum and count from then.
  interval_ = min;
  log::Info("Set hole punch intervals: min={}, max={}", text::FormatDuration(min), text::FormatDuration(max));
  WakeLocked();
}

void Manager::ResetServerHolepunchInterval() {
  std::lock_guard lock(mu_);
  intervalMin_ = defaults_.min;
  intervalMax_ = defaults_.max;
  interval_ = intervalMin_;
  log::Info("Reset hole punch intervals to defaults: min={}, max={}", text::FormatDuration(intervalMin_),
            text::FormatDuration(intervalMax_));
  WakeLocked();
}

// Blocks while the lookup runs, so callers must not hold mu_. Either failure gives nullopt, on
// which ResolveUnresolved keeps the node for another try.
std::optional<wireguard::Endpoint> Manager::ResolveExitNode(const ExitNode& node,
                                                            const std::vector<std::string>& dns) const {
  Result<std::string> ip = util::ResolveDomainUpstream(node.Endpoint, dns, {.check_server = network::CheckDNSServer});
  if (!ip) {
    log::Warn("Failed to resolve endpoint {}: {}", node.Endpoint, ip.error());
    return std::nullopt;
  }
  // An endpoint that carries a port of its own ends up unparseable here.
  std::string address = ip->find(':') == std::string::npos ? fmt::format("{}:{}", *ip, node.RelayPort)
                                                           : fmt::format("[{}]:{}", *ip, node.RelayPort);
  Result<wireguard::Endpoint> endpoint = wireguard::Endpoint::Parse(address);
  if (!endpoint) {
    log::Error("Failed to resolve UDP address {}: {}", address, endpoint.error());
    return std::nullopt;
  }
  return *endpoint;
}

Manager::Rotation Manager::ResolveRotation() const {
  Rotation rotation;
  std::vector<std::string> dns;
  {
    std::lock_guard lock(mu_);
    // All nodes start out as unresolved, so that the first resolution and later retries share
    // ResolveUnresolved.
    for (const auto& [endpoint, node] : exitNodes_) rotation.unresolved.push_back(node);
    dns = publicDNS_;
  }
  ResolveUnresolved(rotation, dns);
  return rotation;
}

// With A, B and C unresolved and B failing, A and C are appended to resolved and B alone remains.
// Existing resolved entries keep their positions, which RunSender relies on to find the new ones.
void Manager::ResolveUnresolved(Rotation& rotation, const std::vector<std::string>& dns) const {
  std::vector<ExitNode> failed;
  for (ExitNode& node : rotation.unresolved) {
    std::optional<wireguard::Endpoint> address = ResolveExitNode(node, dns);
    if (!address) {
      failed.push_back(std::move(node));
      continue;
    }
    log::Debug("Resolved exit node: {} -> {}", node.Endpoint, address->ToString());
    rotation.resolved.push_back({*address, node.PublicKey, node.Endpoint});
  }
  rotation.unresolved = std::move(failed);
}

// Takes mu_ itself, and std::mutex is not recursive, so callers must not hold it. The lock covers
// just the copying; sealing and sending run without it.
Status Manager::SendHolePunch(const wireguard::Endpoint& to, const std::string& serverPublicKey) {
  std::string token;
  std::string id;
  {
    std::lock_guard lock(mu_);
    token = token_;
    id = id_;
  }
  // Before a token is set each punch ends here with an error, so the sender can run early and
  // begins to get through on a later tick.
  if (serverPublicKey.empty() || token.empty()) return Failf("server public key or token is empty");
  std::string payload = MarshalPayload(clientType_, id, token, publicKey_);
  Result<EncryptedPayload> sealed = EncryptPayload(payload, serverPublicKey);
  if (!sealed) return Fail(Wrap(sealed.error(), "failed to encrypt payload"));
  std::string datagram = MarshalEnvelope(*sealed);
  // Judged at each send, not once resolved: a punch the kernel would send
  // into the tunnel would loop there, whenever the route came.
  OwnDatagramSent sent =
      SendOwnDatagram(*bind_, std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()), to);
  // Tested before the write result, so that a datagram held back is reported with its reason
  // rather than as a socket error.
  if (sent.refusal) return Failf("not punching {}: {}", to.ToString(), *sent.refusal);
  if (!sent.written) return Fail(Wrap(sent.written.error(), "failed to write to UDP"));
  log::Debug("Sent UDP hole punch to {}: {}", to.ToString(), datagram);
  return {};
}

// A failure does not keep the remaining nodes from being punched. A null what marks repeated
// rounds, whose failures go to the debug log so that a dead node does not add a warning on each
// tick.
void Manager::SendToAll(const std::vector<ResolvedExitNode>& nodes, const char* what) {
  for (const ResolvedExitNode& node : nodes) {
    if (Status sent = SendHolePunch(node.remoteAddr, node.publicKey); !sent) {
      if (what != nullptr) {
        log::Warn("Failed to send {} hole punch to {}: {}", what, node.endpointName, sent.error());
      } else {
        log::Debug("Failed to send hole punch to {}: {}", node.endpointName, sent.error());
      }
    }
  }
}

// Replaces the whole table, so a name that failed in the latest refresh loses its older address.
// The rotation may have changed while names were being resolved without mu_; the contains check
// keeps a node removed meanwhile from coming back.
void Manager::RememberResolved(const Rotation& rotation) {
  std::lock_guard lock(mu_);
  resolved_.clear();
  for (const ResolvedExitNode& node : rotation.resolved) {
    if (exitNodes_.contains(node.endpointName)) resolved_.emplace(node.endpointName, node.remoteAddr);
  }
}

Status Manager::TriggerHolePunch() {
  std::vector<std::pair<ExitNode, std::optional<wireguard::Endpoint>>> nodes;
  {
    std::lock_guard lock(mu_);
    bool unresolved = false;
    for (const auto& [endpoint, node] : exitNodes_) {
      std::optional<wireguard::Endpoint> address = LiteralEndpoint(node);
      // A literal address wins over a remembered one.
      if (auto known = resolved_.find(endpoint); !address && known != resolved_.end()) address = known->second;
      unresolved = unresolved || !address;
      nodes.emplace_back(node, address);
    }
    if (unresolved) AskToResolveLocked();
  }
  if (nodes.empty()) return Failf("no exit nodes configured");
  log::Info("Triggering on-demand hole punch to {} exit nodes", nodes.size());
  size_t sent = 0;
  for (const auto& [node, address] : nodes) {
    if (!address) {
      log::Debug("Exit node {} not resolved yet, left to the hole punch sender", node.Endpoint);
      continue;
    }
    if (Status punched = SendHolePunch(*address, node.PublicKey); !punched) {
      log::Warn("Failed to send on-demand hole punch to {}: {}", node.Endpoint, punched.error());
      continue;
    }
    log::Debug("Sent on-demand hole punch to {}", node.Endpoint);
    ++sent;
  }
  // Also reached when no name has an address yet, even though the sender may punch them shortly
  // after. With three nodes and one unresolved, two sends count as success and are logged as 2/3.
  if (sent == 0) return Failf("failed to send hole punch to any exit node");
  log::Info("Successfully sent on-demand hole punch to {}/{} exit nodes", sent, nodes.size());
  return {};
}

// The sender thread. Its ticks follow a periodic timer: a tick that does not
// change the interval keeps the old cadence, a change restarts it from now.
void Manager::RunSender(std::shared_ptr<Run> run) {
  auto stopped = [&] {
    std::lock_guard signal(run->mu);
    return run->stopped;
  };
  Rotation rotation = ResolveRotation();
  RememberResolved(rotation);
  // Refers to the member, not to a copy, so it follows each later assignment to rotation and each
  // append by ResolveUnresolved.
  const std::vector<ResolvedExitNode>& nodes = rotation.resolved;
  if (nodes.empty()) {
    log::Info("No exit nodes available yet, waiting for nodes to be added");
  } else if (!stopped()) {
    SendToAll(nodes, "initial");
  }
  std::chrono::milliseconds interval;
  {
    std::lock_guard lock(mu_);
    // An earlier run may have left the interval grown; each run begins at the minimum again.
    interval_ = intervalMin_;
    interval = interval_;
  }
  wireguard::Clock::TimePoint next = clock_.Now() + interval;

  while (true) {
    bool woken = false;
    bool resolve = false;
    {
      std::unique_lock signal(run->mu);
      // The loop absorbs spurious wake-ups. It ends without a flag once the deadline has passed,
      // and that case is the ordinary tick further down.
      while (!run->stopped && !run->wake && !run->resolve && clock_.Now() < next) {
        clock_.WaitUntil(signal, run->cv, next);
      }
      if (run->stopped) break;
      woken = std::exchange(run->wake, false);
      resolve = std::exchange(run->resolve, false);
    }
    // A wake-up takes precedence because its full refresh also covers the names an on-demand punch
    // asked for.
    if (resolve && !woken) {
      // An on-demand punch left these names to us: punch those that resolve
      // now, on the schedule as it stands.
      std::vector<std::string> dns;
      {
        std::lock_guard lock(mu_);
        dns = publicDNS_;
      }
      const size_t known = nodes.size();
      ResolveUnresolved(rotation, dns);
      RememberResolved(rotation);
      // Newly resolved nodes sit behind the first known entries: with 3 known and 2 added, entries
      // 3 and 4 are punched and the others are not punched twice.
      if (!stopped()) SendToAll({nodes.begin() + static_cast<std::ptrdiff_t>(known), nodes.end()}, "on-demand");
      continue;
    }
    if (woken) {
      log::Info("Refreshing exit nodes for hole punching");
      rotation = ResolveRotation();
      RememberResolved(rotation);
      if (nodes.empty()) {
        log::Warn("No exit nodes available after refresh");
      } else {
        log::Info("Updated resolved nodes count: {}", nodes.size());
      }
      {
        std::lock_guard lock(mu_);
        interval_ = intervalMin_;
        interval = interval_;
      }
      // Set before sending, so the time spent on the round counts towards the interval.
      next = clock_.Now() + interval;
      if (!stopped()) SendToAll(nodes, nullptr);
      continue;
    }
    // Ticks missed while sending are dropped, as a periodic timer does.
    auto advance = [&] {
      // Steps on to the first slot after now: next at 10 s, an interval of 4 s and now at 19 s
      // give 14, 18, then 22 s. The floor of 1 ms keeps a zero interval from looping here forever.
      for (wireguard::Clock::TimePoint now = clock_.Now(); next <= now;)
        next += std::max(interval, std::chrono::milliseconds(1));
    };
    // A node that did not resolve (its name not yet in the DNS, a resolver
    // down) is tried again on every tick rather than waiting for a wake-up.
    if (!rotation.unresolved.empty()) {
      std::vector<std::string> dns;
      {
        std::lock_guard lock(mu_);
        dns = publicDNS_;
      }
      ResolveUnresolved(rotation, dns);
      RememberResolved(rotation);
    }
    // With nothing to punch the interval does not grow, so unresolved names are retried at the
    // current pace.
    if (nodes.empty()) {
      advance();
      continue;
    }
    SendToAll(nodes, nullptr);
    // Taken after the sends, which lock mu_ themselves. If the bounds changed during the round,
    // the pending wake-up resets the interval on the next pass.
    std::lock_guard lock(mu_);
    // With bounds of 1 s and 60 s the interval runs 1, 2, 4, 8, 16, 32, 60: doubling 32 gives 64,
    // which is capped. From then on the value no longer changes and the else branch keeps the
    // cadence.
    std::chrono::milliseconds doubled = std::min(intervalMax_, interval_ * 2);
    if (doubled != interval_) {
      interval_ = doubled;
      interval = doubled;
      next = clock_.Now() + interval;
      log::Debug("Increased hole punch interval to {}", text::FormatDuration(interval));
    } else {
      advance();
    }
  }
  log::Debug("Hole punch stopped by signal");
  log::Info("Hole punch task ended for all exit nodes");
}

}  // namespace korvel::engine::internal::holepunch
