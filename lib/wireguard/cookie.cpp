/*
 * Computes and checks the two MACs at the end of handshake messages and carries cookies between
 * the two sides. The sender's AddMacs fills both fields; the receiver checks them and may answer
 * with CreateReply, whose cookie ConsumeReply stores for the next AddMacs. Both sides derive their
 * keys from the receiver's public key and the same labels, so SetPublicKey has to come first. The
 * mutexes cover only the members of each object.
 */
#include "lib/wireguard/cookie.h"

#include <cstring>
#include <string_view>

#include "lib/wireguard/messages.h"

namespace korvel::wireguard {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

crypto::Bytes Label(std::string_view label) {
  return crypto::Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
}

constexpr size_t kMacsSize = 2 * crypto::kMacSize;

// For a 148-byte message mac1 covers the first 116 bytes and mac2 the first 132, so mac2 also
// covers mac1. The sizes are unsigned: a message shorter than 32 bytes must be turned away before
// these are called.
std::span<const uint8_t> UpToMac1(std::span<const uint8_t> message) {
  return message.first(message.size() - kMacsSize);
}
std::span<const uint8_t> UpToMac2(std::span<const uint8_t> message) {
  return message.first(message.size() - crypto::kMacSize);
}

}  // namespace

void CookieChecker::SetPublicKey(const PublicKey& local_public) {
  std::lock_guard lock(mu_);
  mac1_key_ = crypto::Blake2s({Label(kLabelMac1), local_public});
  cookie_key_ = crypto::Blake2s({Label(kLabelCookie), local_public});
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> message) const {
  if (message.size() < kMacsSize) return false;
  crypto::Hash key;
  {
    std::lock_guard lock(mu_);
    key = mac1_key_;
  }
  const crypto::Mac mac = crypto::KeyedBlake2s128(key, {UpToMac1(message)});
  return crypto::ConstantTimeEqual(mac, message.subspan(message.size() - kMacsSize, crypto::kMacSize));
}

// The caller holds mu_. A cookie is recomputed from the secret and the source's address and port,
// so nothing is stored per sender; renewing the secret invalidates every cookie made from the old
// one.
crypto::Mac CookieChecker::CookieLocked(const Endpoint& source, Clock::TimePoint now) {
  if (!secret_made_ || now - *secret_made_ >= secret_lifetime_) {
    crypto::RandomBytes(secret_);
    secret_made_ = now;
  }
  const std::vector<uint8_t> identity = source.IdentityBytes();
  return crypto::KeyedBlake2s128(secret_, {identity});
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> message, const Endpoint& source, Clock::TimePoint now) {
  if (message.size() < kMacsSize) return false;
  crypto::Mac cookie;
  {
    std::lock_guard lock(mu_);
    // A secret older than its lifetime no longer vouches for anything.
    if (!secret_made_ || now - *secret_made_ >= secret_lifetime_) return false;
    // The secret was just found fresh for the same now, so this call cannot replace it.
    cookie = CookieLocked(source, now);
  }
  const crypto::Mac mac = crypto::KeyedBlake2s128(cookie, {UpToMac2(message)});
  return crypto::ConstantTimeEqual(mac, message.last(crypto::kMacSize));
}

void CookieChecker::CreateReply(std::span<const uint8_t> message, uint32_t receiver_index, const Endpoint& source,
                                Clock::TimePoint now, std::span<uint8_t> reply) {
  std::memset(reply.data(), 0, kCookieReplySize);
  StoreLE32(reply.data(), kMessageCookieReply);
  StoreLE32(reply.data() + cookie_reply::kReceiver, receiver_index);
  auto nonce = reply.subspan<cookie_reply::kNonce, crypto::kXNonceSize>();
  crypto::RandomBytes(nonce);
  crypto::Mac cookie;
  crypto::Hash key;
  {
    std::lock_guard lock(mu_);
    cookie = CookieLocked(source, now);
    key = cookie_key_;
  }
  // The mac1 of the message being answered is the additional data, so only a sender that remembers
  // this mac1 can open the reply. The message must hold both MACs.
  const auto mac1 = message.subspan(message.size() - kMacsSize, crypto::kMacSize);
  crypto::XAeadSeal(key, nonce, cookie, mac1, reply.subspan(cookie_reply::kCookie, crypto::kMacSize + crypto::kAeadTagSize));
  crypto::Wipe(cookie);
}

void CookieGenerator::SetPublicKey(const PublicKey& remote_public) {
  std::lock_guard lock(mu_);
  mac1_key_ = crypto::Blake2s({Label(kLabelMac1), remote_public});
  cookie_key_ = crypto::Blake2s({Label(kLabelCookie), remote_public});
  // A remembered mac1 or cookie belongs to the previous key and must not be used with the new one.
  last_mac1_.reset();
  cookie_.reset();
}

void CookieGenerator::AddMacs(std::span<uint8_t> message, Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  const crypto::Mac mac1 = crypto::KeyedBlake2s128(mac1_key_, {UpToMac1(message)});
  std::memcpy(message.data() + message.size() - kMacsSize, mac1.data(), mac1.size());
  last_mac1_ = mac1;
  // mac1 has to be in the message before this point, because mac2 is computed over it. Without a
  // fresh cookie the field is zeroed, so no old buffer contents are sent.
  if (cookie_ && now - cookie_received_ < cookie_lifetime_) {
    const crypto::Mac mac2 = crypto::KeyedBlake2s128(*cookie_, {UpToMac2(message)});
    std::memcpy(message.data() + message.size() - crypto::kMacSize, mac2.data(), mac2.size());
  } else {
    std::memset(message.data() + message.size() - crypto::kMacSize, 0, crypto::kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply, Clock::TimePoint now) {
  if (reply.size() != kCookieReplySize) return false;
  std::lock_guard lock(mu_);
  if (!last_mac1_) return false;
  crypto::Mac cookie;
  const auto nonce = reply.subspan<cookie_reply::kNonce, crypto::kXNonceSize>();
  // The held cookie is replaced only after the reply has decrypted; a forged or outdated reply
  // leaves it as it was.
  if (!crypto::XAeadOpen(cookie_key_, nonce, reply.subspan(cookie_reply::kCookie), *last_mac1_, cookie)) {
    return false;
  }
  cookie_ = cookie;
  cookie_received_ = now;
  return true;
}

}  // namespace korvel::wireguard
