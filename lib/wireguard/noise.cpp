/*
 * Runs both sides of the Noise IKpsk2 handshake over two running values: a hash of what was
 * exchanged so far, which the AEAD calls authenticate, and a chaining key that absorbs the DH
 * results. The initiator calls CreateInitiation, ConsumeResponse and DeriveKeys; the responder
 * calls ConsumeInitiation, AcceptInitiation, CreateResponse and DeriveKeys. A message's builder
 * and consumer must mix the same inputs in the same order, or the next AEAD open fails. The
 * builders and ConsumeResponse work on local copies and store them after the last check, so a
 * failure leaves the record's state, hash and chaining key as they were.
 */
#include "lib/wireguard/noise.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace korvel::wireguard::noise {
namespace {

using crypto::Hash;

// Both strings are hashed into the starting state, so changing a single byte makes the handshake
// fail with every other WireGuard implementation.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The view leaves out the terminating NUL, which must not enter the hash.
crypto::Bytes AsBytes(std::string_view text) {
  return crypto::Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

struct InitialState {
  Hash chaining_key;
  Hash hash;  // Hash(chaining_key || identifier), before mixing the responder key
};

// Both strings are constant, so the two hashes are computed once, on the first call; C++ makes
// that initialization thread-safe. Callers copy the values before mixing into them.
const InitialState& Initial() {
  static const InitialState state = [] {
    InitialState s;
    s.chaining_key = crypto::Blake2s({AsBytes(kConstruction)});
    s.hash = crypto::Blake2s({s.chaining_key, AsBytes(kIdentifier)});
    return s;
  }();
  return state;
}

// Replaces the transcript hash with Hash(hash || data), so the result depends on every earlier
// input and on their order.
void MixHash(Hash& hash, crypto::Bytes data) { hash = crypto::Blake2s({hash, data}); }

// chaining_key, key = Kdf2(chaining_key, input)
void MixKey2(Hash& chaining_key, SymmetricKey& key, crypto::Bytes input) {
  // Kdf fills as many outputs as the array holds. The first continues the chain and the second
  // becomes a one-use AEAD key.
  std::array<Hash, 2> out;
  crypto::Kdf(chaining_key, input, out);
  chaining_key = out[0];
  std::memcpy(key.data(), out[1].data(), key.size());
  crypto::Wipe(out[0]);
  crypto::Wipe(out[1]);
}

// For inputs after which nothing is encrypted yet: the chain moves on and no key is produced.
void MixKey1(Hash& chaining_key, crypto::Bytes input) {
  std::array<Hash, 1> out;
  crypto::Kdf(chaining_key, input, out);
  chaining_key = out[0];
  crypto::Wipe(out[0]);
}

// Wipes a value on every way out of a scope.
template <class T>
struct Wiper {
  // Holds a reference, so a Wiper must be declared after its value: locals are destroyed in
  // reverse order, and the wipe then runs while the value still exists.
  T& value;
  ~Wiper() { crypto::Wipe(value); }
};

}  // namespace

Timestamp TAI64N(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  // TAI64 labels count from 2^62, and the extra 10 is the TAI-UTC offset at the Unix epoch. Leap
  // seconds since then are not added.
  const uint64_t tai = 0x400000000000000aULL + static_cast<uint64_t>(seconds.count());
  // Clears the low 24 bits: 20,000,000 ns becomes 16,777,216 (0x01000000), and anything below
  // 16,777,216 becomes 0.
  const uint32_t whitened = static_cast<uint32_t>(nanos) & ~uint32_t{0xffffff};
  Timestamp out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(whitened >> (24 - 8 * i));
  return out;
}

// Both fields are stored big-endian, seconds first, so a byte comparison orders by time. Equal
// stamps give false, so a repeated initiation does not count as newer.
bool TimestampAfter(const Timestamp& later, const Timestamp& earlier) {
  return std::memcmp(later.data(), earlier.data(), later.size()) > 0;
}

// Leaves preshared_key, remote_static and both indices, which the record needs for its next
// handshake. Clearing static_static_for along with static_static makes the next CreateInitiation
// compute that DH again.
void Handshake::Wipe() {
  crypto::Wipe(hash);
  crypto::Wipe(chaining_key);
  local_ephemeral = PrivateKey();
  crypto::Wipe(remote_ephemeral);
  crypto::Wipe(static_static);
  crypto::Wipe(static_static_for);
  state = HandshakeState::kZeroed;
}

ConsumedInitiation::~ConsumedInitiation() {
  crypto::Wipe(hash);
  crypto::Wipe(chaining_key);
}

TransportKeys::~TransportKeys() {
  crypto::Wipe(send);
  crypto::Wipe(receive);
}

bool CreateInitiation(const Identity& local, Handshake& hs, uint32_t sender_index, const Timestamp& now,
                      std::span<uint8_t> message) {
  // message must have room for kInitiationSize bytes; the size is not checked here.
  std::fill(message.begin(), message.begin() + kInitiationSize, 0);
  StoreLE32(message.data(), kMessageInitiation);
  StoreLE32(message.data() + initiation::kSender, sender_index);

  Hash chaining_key = Initial().chaining_key;
  Hash hash = Initial().hash;
  Wiper<Hash> wipe_ck{chaining_key}, wipe_hash{hash};
  // The responder's static key is not sent, but both sides mix it in: ConsumeInitiation does the
  // same with its own public key, which ties the message to that responder.
  MixHash(hash, hs.remote_static);

  PrivateKey ephemeral = PrivateKey::Generate();
  const PublicKey ephemeral_public = ephemeral.Public();
  std::memcpy(message.data() + initiation::kEphemeral, ephemeral_public.data(), 32);
  MixKey1(chaining_key, ephemeral_public);
  MixHash(hash, ephemeral_public);

  std::array<uint8_t, 32> shared;
  Wiper<std::array<uint8_t, 32>> wipe_shared{shared};
  SymmetricKey key;
  Wiper<SymmetricKey> wipe_key{key};
  if (!crypto::X25519(ephemeral.Bytes(), hs.remote_static, shared)) return false;
  MixKey2(chaining_key, key, shared);
  auto encrypted_static = message.subspan(initiation::kStatic, 32 + crypto::kAeadTagSize);
  // Nonce 0 can be used for every seal here because MixKey2 gives a fresh key before each one. The
  // hash goes in as associated data, so the tag also covers the earlier fields.
  crypto::AeadSeal(key, 0, local.public_key, hash, encrypted_static);
  // The ciphertext is mixed in after sealing, since the seal authenticates the hash as it stood
  // before this field. The consumer follows the same order.
  MixHash(hash, encrypted_static);

  // This DH depends on the two static keys alone, so repeated initiations to a peer can reuse it.
  // Comparing the local public key catches a change of identity, which would otherwise put a stale
  // secret into the timestamp's key.
  if (hs.static_static_for != local.public_key) {
    if (!crypto::X25519(local.private_key.Bytes(), hs.remote_static, hs.static_static)) return false;
    hs.static_static_for = local.public_key;
  }
  MixKey2(chaining_key, key, hs.static_static);
  auto encrypted_timestamp = message.subspan(initiation::kTimestamp, 12 + crypto::kAeadTagSize);
  crypto::AeadSeal(key, 0, now, hash, encrypted_timestamp);
  MixHash(hash, encrypted_timestamp);

  hs.chaining_key = chaining_key;
  hs.hash = hash;
  // ConsumeResponse needs the ephemeral private key for its first DH, so it stays in the record
  // until Wipe.
  hs.local_ephemeral = ephemeral;
  hs.local_index = sender_index;
  hs.state = HandshakeState::kInitiationCreated;
  return true;
}

std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& local, std::span<const uint8_t> message) {
  // The size is tested first, so the type and the fixed offsets below are read from a message
  // known to be long enough.
  if (message.size() != kInitiationSize || MessageType(message) != kMessageInitiation) return std::nullopt;
  if (local.private_key.IsZero()) return std::nullopt;
  std::optional<ConsumedInitiation> result(std::in_place);
  ConsumedInitiation& out = *result;
  out.sender_index = LoadLE32(message.data() + initiation::kSender);

  // These refer into the result, so an early return destroys it and its destructor wipes the
  // partial secrets.
  Hash& chaining_key = out.chaining_key;
  Hash& hash = out.hash;
  chaining_key = Initial().chaining_key;
  hash = Initial().hash;
  MixHash(hash, local.public_key);

  std::memcpy(out.remote_ephemeral.data(), message.data() + initiation::kEphemeral, 32);
  MixKey1(chaining_key, out.remote_ephemeral);
  MixHash(hash, out.remote_ephemeral);

  std::array<uint8_t, 32> shared;
  Wiper<std::array<uint8_t, 32>> wipe_shared{shared};
  SymmetricKey key;
  Wiper<SymmetricKey> wipe_key{key};
  if (!crypto::X25519(local.private_key.Bytes(), out.remote_ephemeral, shared)) return std::nullopt;
  MixKey2(chaining_key, key, shared);
  auto encrypted_static = message.subspan(initiation::kStatic, 32 + crypto::kAeadTagSize);
  // Success yields the sender's claimed static key. The next DH uses that key, so the timestamp
  // opens only if the sender also holds the matching private key.
  if (!crypto::AeadOpen(key, 0, encrypted_static, hash, out.remote_static)) return std::nullopt;
  MixHash(hash, encrypted_static);

  if (!crypto::X25519(local.private_key.Bytes(), out.remote_static, shared)) return std::nullopt;
  MixKey2(chaining_key, key, shared);
  auto encrypted_timestamp = message.subspan(initiation::kTimestamp, 12 + crypto::kAeadTagSize);
  if (!crypto::AeadOpen(key, 0, encrypted_timestamp, hash, out.timestamp)) return std::nullopt;
  MixHash(hash, encrypted_timestamp);
  return result;
}

// Overwrites whatever handshake the record held. The remote static key is not copied, so hs must
// belong to the peer with initiation.remote_static: CreateResponse uses hs.remote_static for its
// second DH.
void AcceptInitiation(Handshake& hs, const ConsumedInitiation& initiation) {
  hs.hash = initiation.hash;
  hs.chaining_key = initiation.chaining_key;
  hs.remote_ephemeral = initiation.remote_ephemeral;
  hs.remote_index = initiation.sender_index;
  hs.state = HandshakeState::kInitiationConsumed;
}

bool CreateResponse(Handshake& hs, uint32_t sender_index, std::span<uint8_t> message) {
  if (hs.state != HandshakeState::kInitiationConsumed) return false;
  std::fill(message.begin(), message.begin() + kResponseSize, 0);
  StoreLE32(message.data(), kMessageResponse);
  StoreLE32(message.data() + response::kSender, sender_index);
  StoreLE32(message.data() + response::kReceiver, hs.remote_index);

  Hash chaining_key = hs.chaining_key;
  Hash hash = hs.hash;
  Wiper<Hash> wipe_ck{chaining_key}, wipe_hash{hash};
  PrivateKey ephemeral = PrivateKey::Generate();
  const PublicKey ephemeral_public = ephemeral.Public();
  std::memcpy(message.data() + response::kEphemeral, ephemeral_public.data(), 32);
  MixKey1(chaining_key, ephemeral_public);
  MixHash(hash, ephemeral_public);

  std::array<uint8_t, 32> shared;
  Wiper<std::array<uint8_t, 32>> wipe_shared{shared};
  // Ephemeral with ephemeral, then ephemeral with the initiator's static key. ConsumeResponse
  // computes the same two secrets from the other halves, in the same order.
  if (!crypto::X25519(ephemeral.Bytes(), hs.remote_ephemeral, shared)) return false;
  MixKey1(chaining_key, shared);
  if (!crypto::X25519(ephemeral.Bytes(), hs.remote_static, shared)) return false;
  MixKey1(chaining_key, shared);

  std::array<Hash, 3> out;
  // The three outputs are the next chaining key, a value for the transcript and the AEAD key. A
  // different preshared key therefore changes all three.
  crypto::Kdf(chaining_key, hs.preshared_key, out);
  chaining_key = out[0];
  MixHash(hash, out[1]);
  SymmetricKey key;
  std::memcpy(key.data(), out[2].data(), key.size());
  for (auto& h : out) crypto::Wipe(h);
  Wiper<SymmetricKey> wipe_key{key};
  auto empty = message.subspan(response::kEmpty, crypto::kAeadTagSize);
  // Seals an empty plaintext, so the field is just a tag. It proves that the responder reached the
  // same key and transcript.
  crypto::AeadSeal(key, 0, {}, hash, empty);
  MixHash(hash, empty);

  hs.chaining_key = chaining_key;
  hs.hash = hash;
  hs.local_ephemeral = ephemeral;
  hs.local_index = sender_index;
  hs.state = HandshakeState::kResponseCreated;
  return true;
}

bool ConsumeResponse(const Identity& local, Handshake& hs, std::span<const uint8_t> message) {
  if (message.size() != kResponseSize || MessageType(message) != kMessageResponse) return false;
  if (hs.state != HandshakeState::kInitiationCreated) return false;
  Hash chaining_key = hs.chaining_key;
  Hash hash = hs.hash;
  Wiper<Hash> wipe_ck{chaining_key}, wipe_hash{hash};

  PublicKey remote_ephemeral;
  std::memcpy(remote_ephemeral.data(), message.data() + response::kEphemeral, 32);
  MixKey1(chaining_key, remote_ephemeral);
  MixHash(hash, remote_ephemeral);

  std::array<uint8_t, 32> shared;
  Wiper<std::array<uint8_t, 32>> wipe_shared{shared};
  if (!crypto::X25519(hs.local_ephemeral.Bytes(), remote_ephemeral, shared)) return false;
  MixKey1(chaining_key, shared);
  if (!crypto::X25519(local.private_key.Bytes(), remote_ephemeral, shared)) return false;
  MixKey1(chaining_key, shared);

  std::array<Hash, 3> out;
  crypto::Kdf(chaining_key, hs.preshared_key, out);
  chaining_key = out[0];
  MixHash(hash, out[1]);
  SymmetricKey key;
  std::memcpy(key.data(), out[2].data(), key.size());
  for (auto& h : out) crypto::Wipe(h);
  Wiper<SymmetricKey> wipe_key{key};
  auto empty = message.subspan(response::kEmpty, crypto::kAeadTagSize);
  // AeadOpen writes no plaintext here, but the span still needs a pointer, and C++ has no
  // zero-length arrays.
  uint8_t nothing[1];
  if (!crypto::AeadOpen(key, 0, empty, hash, std::span<uint8_t>(nothing, 0))) return false;
  MixHash(hash, empty);

  hs.chaining_key = chaining_key;
  hs.hash = hash;
  hs.remote_ephemeral = remote_ephemeral;
  // Taken from the message only after the tag has verified it.
  hs.remote_index = LoadLE32(message.data() + response::kSender);
  hs.state = HandshakeState::kResponseConsumed;
  return true;
}

std::optional<TransportKeys> DeriveKeys(Handshake& hs) {
  if (hs.state != HandshakeState::kResponseCreated && hs.state != HandshakeState::kResponseConsumed) {
    return std::nullopt;
  }
  std::optional<TransportKeys> keys(std::in_place);
  std::array<Hash, 2> out;
  crypto::Kdf(hs.chaining_key, {}, out);
  // Read before hs.Wipe() below resets the state. The initiator sends with out[0] and receives
  // with out[1]; the responder does the reverse.
  keys->initiator = hs.state == HandshakeState::kResponseConsumed;
  // τ1 carries initiator-to-responder traffic, τ2 the other direction.
  const Hash& send = keys->initiator ? out[0] : out[1];
  const Hash& receive = keys->initiator ? out[1] : out[0];
  std::memcpy(keys->send.data(), send.data(), 32);
  std::memcpy(keys->receive.data(), receive.data(), 32);
  for (auto& h : out) crypto::Wipe(h);
  hs.Wipe();
  return keys;
}

}  // namespace korvel::wireguard::noise
