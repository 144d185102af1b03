/*
 * Keeps the engine's status behind one shared mutex: setters take it exclusively, while CopyInto
 * and the getters share it, so a reader sees the outcome of whole setter calls. Two setter calls
 * in a row are two critical sections, and a snapshot may fall between them. The peer setters look
 * up their record through GetOrCreateLocked and write different subsets of its fields; what a
 * setter leaves out keeps its former value.
 */
#include "engine/api/status_store.h"

#include <mutex>

namespace korvel::engine::api {
namespace {

// Reads the system clock, which can be set back, so a later stamp is not guaranteed to be larger.
timefmt::TimePoint Now() { return std::chrono::system_clock::now(); }

}  // namespace

void StatusStore::SetVersion(const std::string& version) {
  std::unique_lock lock(mu_);
  version_ = version;
}

void StatusStore::SetAgent(const std::string& agent) {
  std::unique_lock lock(mu_);
  agent_ = agent;
}

void StatusStore::SetConnectionStatus(bool connected) {
  std::unique_lock lock(mu_);
  is_connected_ = connected;
}

void StatusStore::SetRegistered(bool registered) {
  std::unique_lock lock(mu_);
  is_registered_ = registered;
  // Losing the registration keeps the error, so its cause can still be read from the status.
  if (registered) client_error_.reset();
}

void StatusStore::SetTerminated(bool terminated) {
  std::unique_lock lock(mu_);
  is_terminated_ = terminated;
  // Setting false later does not bring the two flags back; their own setters have to.
  if (terminated) {
    is_connected_ = false;
    is_registered_ = false;
  }
}

void StatusStore::SetClientError(const std::string& code, const std::string& message, std::optional<bool> terminal) {
  std::unique_lock lock(mu_);
  // An unstated terminal flag is stored as false, and a new error replaces the earlier one whole.
  client_error_ = ClientError{code, message, terminal.value_or(false)};
}

void StatusStore::ClearClientError() {
  std::unique_lock lock(mu_);
  client_error_.reset();
}

// The caller must already hold mu_ exclusively: the map may grow here, and locking again would
// deadlock because the mutex is not recursive. The reference may be used only while that lock is
// held, since another thread could erase the record afterwards.
PeerStatus& StatusStore::GetOrCreateLocked(int64_t site_id) {
  auto [it, inserted] = peer_statuses_.try_emplace(site_id);
  // The map key alone does not fill the record, so the id is copied in once, on creation.
  if (inserted) it->second.SiteID = site_id;
  return it->second;
}

void StatusStore::AddPeerStatus(int64_t site_id, const std::string& name, bool connected,
                                std::chrono::nanoseconds rtt, const std::string& endpoint, bool is_relay,
                                bool is_local) {
  std::unique_lock lock(mu_);
  PeerStatus& peer = GetOrCreateLocked(site_id);
  // HolepunchConnected is not touched, so adding a known site again keeps it.
  peer.Name = name;
  peer.Connected = connected;
  peer.RTT = rtt;
  peer.Endpoint = endpoint;
  peer.IsRelay = is_relay;
  peer.IsLocal = is_local;
  peer.LastSeen = Now();
}

void StatusStore::UpdatePeerStatus(int64_t site_id, bool connected, std::chrono::nanoseconds rtt,
                                   const std::string& endpoint, bool is_relay, bool is_local) {
  std::unique_lock lock(mu_);
  PeerStatus& peer = GetOrCreateLocked(site_id);
  peer.Connected = connected;
  // After 25ms, a connected report with 0 leaves 25ms in place; a disconnected report with 0
  // stores 0.
  if (rtt.count() > 0 || !connected) peer.RTT = rtt;
  peer.LastSeen = Now();
  peer.Endpoint = endpoint;
  peer.IsRelay = is_relay;
  peer.IsLocal = is_local;
}

void StatusStore::UpdatePeerRelayStatus(int64_t site_id, const std::string& endpoint, bool is_relay) {
  std::unique_lock lock(mu_);
  PeerStatus& peer = GetOrCreateLocked(site_id);
  peer.Endpoint = endpoint;
  peer.IsRelay = is_relay;
  // Clearing is one-way: false leaves IsLocal as it was, so both flags can be false together.
  // LastSeen is not stamped here either.
  if (is_relay) peer.IsLocal = false;
}

void StatusStore::UpdatePeerLocalStatus(int64_t site_id, const std::string& endpoint, bool is_local) {
  std::unique_lock lock(mu_);
  PeerStatus& peer = GetOrCreateLocked(site_id);
  peer.Endpoint = endpoint;
  peer.IsLocal = is_local;
  if (is_local) peer.IsRelay = false;
}

void StatusStore::UpdatePeerHolepunchStatus(int64_t site_id, bool connected) {
  std::unique_lock lock(mu_);
  GetOrCreateLocked(site_id).HolepunchConnected = connected;
}

void StatusStore::RemovePeerStatus(int64_t site_id) {
  std::unique_lock lock(mu_);
  peer_statuses_.erase(site_id);
}

void StatusStore::ClearPeerStatuses() {
  std::unique_lock lock(mu_);
  peer_statuses_.clear();
}

void StatusStore::SetExitNodeStatus(bool connected, std::chrono::nanoseconds rtt, const std::string& endpoint) {
  std::unique_lock lock(mu_);
  exit_node_status_ = ExitNodeStatus{connected, rtt, Now(), endpoint};
}

void StatusStore::ClearExitNodeStatus() {
  std::unique_lock lock(mu_);
  exit_node_status_.reset();
}

void StatusStore::SetProbeHandler(ProbeHandler handler) {
  std::unique_lock lock(mu_);
  on_probe_ = std::move(handler);
}

ProbeHandler StatusStore::GetProbeHandler() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so the caller can run the handler after the lock is gone and the handler may
  // itself call setters.
  return on_probe_;
}

bool StatusStore::ConnectedAndNotTerminated() const {
  std::shared_lock lock(mu_);
  return is_connected_ && !is_terminated_;
}

void StatusStore::ResetForDisconnect() {
  std::unique_lock lock(mu_);
  is_connected_ = false;
  is_registered_ = false;
  // Peer records and the exit node status stay; they have their own clear methods.
  is_terminated_ = false;
  client_error_.reset();
}

void StatusStore::CopyInto(StatusResponse& status) const {
  std::shared_lock lock(mu_);
  status.Connected = is_connected_;
  status.Registered = is_registered_;
  status.Terminated = is_terminated_;
  status.Error = client_error_;
  status.Version = version_;
  status.Agent = agent_;
  status.PeerStatuses = peer_statuses_;
  status.ExitNode = exit_node_status_;
}

}  // namespace korvel::engine::api
