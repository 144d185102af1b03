// The engine's current picture of itself: the three flags, the last client
// error, the per-site and exit-node status, version and agent. Written from
// many tasks through the setters, read as independent snapshots.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "engine/api/status_records.h"
#include "lib/task/context.h"

namespace korvel::engine::api {

// Active probe of every site, run before a status reply when asked.
using ProbeHandler = std::function<Status(const task::Context&)>;

// Every member is thread-safe. Each setter holds the store's write lock for its
// own assignments only; no callback runs and no other lock is taken under it.
class StatusStore {
 public:
  StatusStore() = default;
  StatusStore(const StatusStore&) = delete;
  StatusStore& operator=(const StatusStore&) = delete;

  void SetVersion(const std::string& version);
  void SetAgent(const std::string& agent);
  void SetConnectionStatus(bool connected);
  // true also removes the client error.
  void SetRegistered(bool registered);
  // true also clears the connected and registered flags.
  void SetTerminated(bool terminated);
  void SetClientError(const std::string& code, const std::string& message, std::optional<bool> terminal = {});
  void ClearClientError();

  // The peer setters create a record carrying only the site id when the site
  // has none (a report may come for a site whose record was cleared).
  void AddPeerStatus(int64_t site_id, const std::string& name, bool connected, std::chrono::nanoseconds rtt,
                     const std::string& endpoint, bool is_relay, bool is_local);
  // A round-trip time of 0 for a connected site keeps the last measurement.
  void UpdatePeerStatus(int64_t site_id, bool connected, std::chrono::nanoseconds rtt, const std::string& endpoint,
                        bool is_relay, bool is_local);
  void UpdatePeerRelayStatus(int64_t site_id, const std::string& endpoint, bool is_relay);
  void UpdatePeerLocalStatus(int64_t site_id, const std::string& endpoint, bool is_local);
  void UpdatePeerHolepunchStatus(int64_t site_id, bool connected);
  void RemovePeerStatus(int64_t site_id);
  void ClearPeerStatuses();

  void SetExitNodeStatus(bool connected, std::chrono::nanoseconds rtt, const std::string& endpoint);
  void ClearExitNodeStatus();

  void SetProbeHandler(ProbeHandler handler);
  ProbeHandler GetProbeHandler() const;

  // What POST "/connect" checks first: connected and not terminated.
  bool ConnectedAndNotTerminated() const;
  // What POST "/disconnect" does after its callback: all flags false, no error.
  void ResetForDisconnect();

 protected:
  // Fills the store's members of `status` (all but traffic and network
  // settings) under the read lock; the copy shares nothing with the store.
  void CopyInto(StatusResponse& status) const;

 private:
  PeerStatus& GetOrCreateLocked(int64_t site_id);

  mutable std::shared_mutex mu_;  // guards every field below; a leaf lock
  std::map<int64_t, PeerStatus> peer_statuses_;
  std::optional<ExitNodeStatus> exit_node_status_;
  bool is_connected_ = false;
  bool is_registered_ = false;
  bool is_terminated_ = false;
  std::optional<ClientError> client_error_;
  std::string version_;
  std::string agent_;
  ProbeHandler on_probe_;
};

}  // namespace korvel::engine::api
