// The protocol's per-peer timers as a state machine over explicit time.
//
// The device reports events (a data packet sent, a handshake completed, ...)
// with the current time; the timer thread asks for the next deadline and, when
// it has passed, for the actions that are due. Holding no lock of its own, the
// object lives under its peer's timer lock, and the actions run after that
// lock is released.
#pragma once

#include <optional>
#include <vector>

#include "lib/wireguard/clock.h"
#include "lib/wireguard/device.h"

namespace korvel::wireguard {

enum class TimerAction {
  kRetransmitHandshake,  // no response to our initiation: send another
  kGiveUpHandshake,      // too many attempts: drop staged packets, stop trying
  kSendKeepalive,        // we received data and sent nothing back for a while
  kNewHandshake,         // we sent data and heard nothing back for a while
  kZeroKeyMaterial,      // the sessions are too old to be of use: wipe them
  kPersistentKeepalive,  // the configured keepalive interval passed
};

class PeerTimers {
 public:
  using TimePoint = Clock::TimePoint;
  using Duration = Clock::Duration;

  explicit PeerTimers(const Timings& timings) : timings_(timings) {}

  void DataSent(TimePoint now);
  void DataReceived(TimePoint now);
  void AnyAuthenticatedPacketSent();
  void AnyAuthenticatedPacketReceived();
  // jitter: a random extra delay in [0, rekey_timeout_jitter_max].
  void HandshakeInitiated(TimePoint now, Duration jitter);
  void HandshakeComplete();
  void SessionDerived(TimePoint now);
  void AnyAuthenticatedPacketTraversal(TimePoint now);

  // Keepalive interval; zero turns persistent keepalive off.
  void SetPersistentKeepalive(Duration interval);
  Duration PersistentKeepalive() const { return persistent_interval_; }
  int HandshakeAttempts() const { return handshake_attempts_; }
  // A new (not retried) initiation starts counting attempts again.
  void ResetHandshakeAttempts() { handshake_attempts_ = 0; }

  // Clears every pending timer (the peer stops).
  void StopAll();
  std::optional<TimePoint> NextDeadline() const;
  // Removes and returns the actions whose deadline is at or before now, in a
  // fixed order, updating the state as each timer's expiry prescribes.
  std::vector<TimerAction> Expire(TimePoint now);

 private:
  int MaxHandshakeAttempts() const;

  Timings timings_;
  std::optional<TimePoint> retransmit_handshake_;
  std::optional<TimePoint> send_keepalive_;
  std::optional<TimePoint> new_handshake_;
  std::optional<TimePoint> zero_key_material_;
  std::optional<TimePoint> persistent_keepalive_;
  Duration persistent_interval_{};
  int handshake_attempts_ = 0;
  bool need_another_keepalive_ = false;
};

}  // namespace korvel::wireguard
