// MAC1, MAC2 and cookie replies: WireGuard's defence against handshake floods.
//
// Every handshake message ends with mac1 (keyed by the receiver's public key,
// so only messages meant for us pass) and mac2 (keyed by a cookie the
// receiver handed out, proving the sender owns its source address). Under
// load a responder answers initiations without a valid mac2 with an encrypted
// cookie instead of doing the expensive DH work.
#pragma once

#include <mutex>
#include <optional>
#include <span>

#include "lib/wireguard/clock.h"
#include "lib/wireguard/conn.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/keys.h"

namespace korvel::wireguard {

// The receiving side: one per device, keyed by the device's public key.
// Thread-safe.
class CookieChecker {
 public:
  explicit CookieChecker(Clock::Duration secret_lifetime = std::chrono::seconds(120))
      : secret_lifetime_(secret_lifetime) {}
  void SetPublicKey(const PublicKey& local_public);

  // message is a whole handshake message (mac1 and mac2 are its last 32 bytes).
  bool CheckMac1(std::span<const uint8_t> message) const;
  bool CheckMac2(std::span<const uint8_t> message, const Endpoint& source, Clock::TimePoint now);
  // The 64-byte cookie reply to message, for the sender's index.
  void CreateReply(std::span<const uint8_t> message, uint32_t receiver_index, const Endpoint& source,
                   Clock::TimePoint now, std::span<uint8_t> reply);

 private:
  crypto::Mac CookieLocked(const Endpoint& source, Clock::TimePoint now);

  const Clock::Duration secret_lifetime_;
  mutable std::mutex mu_;  // guards everything below; leaf lock
  crypto::Hash mac1_key_{};
  crypto::Hash cookie_key_{};
  crypto::Hash secret_{};
  std::optional<Clock::TimePoint> secret_made_;
};

// The sending side: one per peer, keyed by the peer's public key.
// Thread-safe.
class CookieGenerator {
 public:
  explicit CookieGenerator(Clock::Duration cookie_lifetime = std::chrono::seconds(120))
      : cookie_lifetime_(cookie_lifetime) {}
  void SetPublicKey(const PublicKey& remote_public);

  // Writes mac1, and mac2 while a fresh cookie is held, into the message's
  // last 32 bytes, remembering mac1 for a cookie reply.
  void AddMacs(std::span<uint8_t> message, Clock::TimePoint now);
  // Takes the cookie out of a reply to the last message sent; false when it
  // does not decrypt.
  bool ConsumeReply(std::span<const uint8_t> reply, Clock::TimePoint now);

 private:
  const Clock::Duration cookie_lifetime_;
  mutable std::mutex mu_;  // guards everything below; leaf lock
  crypto::Hash mac1_key_{};
  crypto::Hash cookie_key_{};
  std::optional<crypto::Mac> last_mac1_;
  std::optional<crypto::Mac> cookie_;
  Clock::TimePoint cookie_received_{};
};

}  // namespace korvel::wireguard
