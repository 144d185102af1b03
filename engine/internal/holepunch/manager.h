// Hole punching towards the exit nodes.
//
// The Manager keeps the NAT mapping of the shared UDP socket open towards every
// exit node of its rotation and tells each node, in an encrypted hole punch
// datagram (punch_datagram.h), who the engine is and which WireGuard key it
// uses. Punches leave from the shared socket, the port WireGuard uses, raw
// (never obfuscated): once when the sender starts, then after 1 s, doubling up
// to 60 s, and at once after every change of the rotation or of the interval
// bounds, which also restarts the schedule at its minimum.
//
// Names are resolved only on the sender thread: the on-demand punch runs on
// the control channel's read thread, which a slow resolver must not stall, so
// it uses the sender's last resolution of each name and leaves a name not yet
// resolved to the sender, which punches it once resolved without touching
// the schedule.
//
// Lock order: joinMu_ (Start and Stop only) before mu_, mu_ before a run's own
// mu. mu_ is never held while resolving names, sending, waiting or joining.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/holepunch/exit_node.h"
#include "lib/errors/errors.h"
#include "lib/wireguard/clock.h"
#include "lib/wireguard/conn.h"

namespace korvel::engine::internal::holepunch {

struct ManagerIntervals {
  std::chrono::milliseconds min{1000};
  std::chrono::milliseconds max{60000};
};

class Manager {
 public:
  // Exit nodes in the rotation at most: the server names them, and each is
  // resolved and punched on every tick.
  static constexpr size_t kMaxExitNodes = 64;

  // bind: the shared socket; id: the device ID; clientType: "client" (or
  // "connector"); publicKey: the engine's WireGuard public key, standard
  // base64; publicDNS: resolvers for exit-node names (empty: the system's).
  // The defaults are the bounds that ResetServerHolepunchInterval returns to;
  // the schedule runs on clock, which must outlive the Manager.
  Manager(std::shared_ptr<bind::SharedBind> bind, std::string id, std::string clientType, std::string publicKey,
          std::vector<std::string> publicDNS, ManagerIntervals defaults = {},
          const wireguard::Clock& clock = wireguard::SystemClock());
  // Stops the sender.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetToken(std::string token);
  void SetPublicDNS(std::vector<std::string> servers);

  // Replaces the rotation with nodes (a later node with the same endpoint wins;
  // those beyond kMaxExitNodes are left out) and starts the sender thread. "hole punch already running" while it runs,
  // leaving the rotation as it was.
  Status StartMultipleExitNodes(const std::vector<ExitNode>& nodes);
  // Ends the sender and returns once it has ended: nothing is sent after Stop
  // returns. Nothing happens when it does not run. Not from the sender thread.
  void Stop();

  // Rotation changes; each change wakes a running sender (several changes in
  // quick succession cause one refresh).
  // False when the endpoint is already in the rotation (left unchanged) or the
  // rotation is full (kMaxExitNodes; a warning says so).
  bool AddExitNode(const std::string& endpoint, uint16_t relayPort, const std::string& publicKey,
                   std::vector<int> siteIds);
  bool RemoveExitNode(const std::string& endpoint);
  // Takes the site off every node; deletes the nodes left without sites and
  // returns how many were deleted. Nodes that never listed the site stay.
  int RemoveExitNodesByPeer(int siteId);
  // A copy of the rotation, in no fixed order.
  std::vector<ExitNode> GetExitNodes() const;

  // Sets both bounds and restarts the schedule at min.
  void SetServerHolepunchInterval(std::chrono::milliseconds min, std::chrono::milliseconds max);
  // Back to the defaults given at construction.
  void ResetServerHolepunchInterval();

  // One punch now to every node with an address literal or a name the sender
  // has resolved, whether or not the sender runs; names not yet resolved are
  // left to a running sender, which punches them once resolved. Never
  // resolves a name. The schedule is not changed. Errors: "no exit nodes
  // configured", "failed to send hole punch to any exit node".
  Status TriggerHolePunch();

  // One punch to a resolved address: the payload sealed for the node's key
  // and written raw to the shared socket, unless the kernel would send it
  // into the tunnel (route_guard.h).
  Status SendHolePunch(const wireguard::Endpoint& to, const std::string& serverPublicKey);

 private:
  struct ResolvedExitNode {
    wireguard::Endpoint remoteAddr;
    std::string publicKey;
    std::string endpointName;
  };
  // The signals of one sender run: its stop and its one-slot wake-up queue.
  struct Run {
    std::mutex mu;  // guards stopped and wake; leaf lock
    std::condition_variable cv;
    bool stopped = false;
    bool wake = false;     // a refresh: resolve again, punch, restart the schedule
    bool resolve = false;  // resolve the names not yet resolved and punch them
  };

  void RunSender(std::shared_ptr<Run> run);
  struct Rotation {
    std::vector<ResolvedExitNode> resolved;
    std::vector<ExitNode> unresolved;
  };
  // Resolves every node of a snapshot of the rotation; the unresolvable are
  // kept apart with a log line.
  Rotation ResolveRotation() const;
  // Tries the unresolved nodes again, moving those that resolve now.
  void ResolveUnresolved(Rotation& rotation, const std::vector<std::string>& dns) const;
  std::optional<wireguard::Endpoint> ResolveExitNode(const ExitNode& node, const std::vector<std::string>& dns) const;
  void SendToAll(const std::vector<ResolvedExitNode>& nodes, const char* what);
  // Files the rotation's resolved addresses for TriggerHolePunch.
  void RememberResolved(const Rotation& rotation);
  void WakeLocked();
  void AskToResolveLocked();

  const std::shared_ptr<bind::SharedBind> bind_;
  const std::string id_;
  const std::string clientType_;
  const std::string publicKey_;
  const ManagerIntervals defaults_;
  const wireguard::Clock& clock_;

  mutable std::mutex mu_;  // guards the fields below; before Run::mu
  bool running_ = false;
  std::shared_ptr<Run> run_;  // the running sender's signals; none while not running
  std::string token_;
  std::map<std::string, ExitNode> exitNodes_;
  // The sender's last resolution of the rotation's names, by endpoint.
  std::map<std::string, wireguard::Endpoint> resolved_;
  std::vector<std::string> publicDNS_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds intervalMin_;
  std::chrono::milliseconds intervalMax_;

  std::mutex joinMu_;  // guards sender_; taken before mu_, never by the sender thread
  std::jthread sender_;
};

// The Manager of one tunnel run.
std::unique_ptr<Manager> NewManager(std::shared_ptr<bind::SharedBind> bind, std::string id, std::string clientType,
                                    std::string publicKey, std::vector<std::string> publicDNS,
                                    ManagerIntervals defaults = {},
                                    const wireguard::Clock& clock = wireguard::SystemClock());

}  // namespace korvel::engine::internal::holepunch
