/*
 * Keeps a peer's timers as optional deadlines, without a clock or thread of its own. Events set or
 * clear deadlines from the time passed in, NextDeadline gives the earliest, and Expire clears the
 * due ones and returns the actions for the caller to carry out.
 */
#include "lib/wireguard/timers.h"

#include <algorithm>

namespace korvel::wireguard {

void PeerTimers::DataSent(TimePoint now) {
  // Later sends do not push the deadline back, so steady sending without any answer still leads to
  // a new handshake.
  if (!new_handshake_) new_handshake_ = now + timings_.keepalive_timeout + timings_.rekey_timeout;
}

void PeerTimers::DataReceived(TimePoint now) {
  if (!send_keepalive_) {
    send_keepalive_ = now + timings_.keepalive_timeout;
  } else {
    // Data that arrives while a keepalive is pending makes Expire arm one more after it.
    need_another_keepalive_ = true;
  }
}

void PeerTimers::AnyAuthenticatedPacketSent() { send_keepalive_.reset(); }

void PeerTimers::AnyAuthenticatedPacketReceived() { new_handshake_.reset(); }

void PeerTimers::HandshakeInitiated(TimePoint now, Duration jitter) {
  retransmit_handshake_ = now + timings_.rekey_timeout + jitter;
}

void PeerTimers::HandshakeComplete() {
  retransmit_handshake_.reset();
  handshake_attempts_ = 0;
  need_another_keepalive_ = false;
}

void PeerTimers::SessionDerived(TimePoint now) { zero_key_material_ = now + 3 * timings_.reject_after_time; }

void PeerTimers::AnyAuthenticatedPacketTraversal(TimePoint now) {
  if (persistent_interval_ > Duration::zero()) persistent_keepalive_ = now + persistent_interval_;
}

void PeerTimers::SetPersistentKeepalive(Duration interval) {
  persistent_interval_ = interval;
  if (interval <= Duration::zero()) persistent_keepalive_.reset();
}

void PeerTimers::StopAll() {
  // The attempt count and the persistent interval survive, so the next packet traversal arms the
  // persistent keepalive again.
  retransmit_handshake_.reset();
  send_keepalive_.reset();
  new_handshake_.reset();
  zero_key_material_.reset();
  persistent_keepalive_.reset();
  need_another_keepalive_ = false;
}

std::optional<PeerTimers::TimePoint> PeerTimers::NextDeadline() const {
  std::optional<TimePoint> next;
  for (const auto& deadline :
       {retransmit_handshake_, send_keepalive_, new_handshake_, zero_key_material_, persistent_keepalive_}) {
    if (deadline && (!next || *deadline < *next)) next = deadline;
  }
  return next;
}

int PeerTimers::MaxHandshakeAttempts() const {
  return static_cast<int>(timings_.rekey_attempt_time / timings_.rekey_timeout);
}

std::vector<TimerAction> PeerTimers::Expire(TimePoint now) {
  std::vector<TimerAction> actions;
  auto due = [now](std::optional<TimePoint>& deadline) {
    // A deadline equal to now is due. Clearing it makes it fire once until an event sets it again.
    if (!deadline || *deadline > now) return false;
    deadline.reset();
    return true;
  };
  if (due(retransmit_handshake_)) {
    // The count is tested before it grows: with a maximum of 18, counts 0 to 18 give 19
    // retransmissions and the next expiry gives up.
    if (handshake_attempts_ > MaxHandshakeAttempts()) {
      actions.push_back(TimerAction::kGiveUpHandshake);
      send_keepalive_.reset();
      // A deadline already running is kept, so giving up never postpones the erasure of keys.
      if (!zero_key_material_) zero_key_material_ = now + 3 * timings_.reject_after_time;
    } else {
      ++handshake_attempts_;
      actions.push_back(TimerAction::kRetransmitHandshake);
    }
  }
  if (due(send_keepalive_)) {
    actions.push_back(TimerAction::kSendKeepalive);
    if (need_another_keepalive_) {
      need_another_keepalive_ = false;
      send_keepalive_ = now + timings_.keepalive_timeout;
    }
  }
  if (due(new_handshake_)) actions.push_back(TimerAction::kNewHandshake);
  if (due(zero_key_material_)) actions.push_back(TimerAction::kZeroKeyMaterial);
  if (due(persistent_keepalive_) && persistent_interval_ > Duration::zero()) {
    actions.push_back(TimerAction::kPersistentKeepalive);
  }
  return actions;
}

}  // namespace korvel::wireguard
