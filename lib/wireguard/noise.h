// The Noise_IKpsk2 handshake of WireGuard: building and checking the
// initiation and the response, and deriving the transport keys.
//
// These functions hold no locks and keep no state of their own: the caller
// owns the Handshake record (one per peer, under the peer's handshake lock) and
// the indices. MACs are not touched here (see cookie.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/wireguard/crypto.h"
#include "lib/wireguard/keys.h"
#include "lib/wireguard/messages.h"

namespace korvel::wireguard::noise {

using Timestamp = std::array<uint8_t, 12>;  // TAI64N
using SymmetricKey = std::array<uint8_t, crypto::kAeadKeySize>;

// TAI64N of a wall-clock time, its nanoseconds rounded down to 2^24 ns so that
// the timestamp does not reveal fine timing. Later times compare greater
// (bytewise, big-endian).
Timestamp TAI64N(std::chrono::system_clock::time_point time);
bool TimestampAfter(const Timestamp& later, const Timestamp& earlier);

struct Identity {
  PrivateKey private_key;
  PublicKey public_key{};
};

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

// The per-peer handshake record. Wipe() clears every secret.
struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  crypto::Hash hash{};
  crypto::Hash chaining_key{};
  PrivateKey local_ephemeral;
  PublicKey remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  SymmetricKey preshared_key{};
  PublicKey remote_static{};
  // DH(local static, remote static), kept from one initiation to the next:
  // a silent peer gets a new one every few seconds. Valid while
  // static_static_for is the local public key it was made with.
  std::array<uint8_t, 32> static_static{};
  PublicKey static_static_for{};

  void Wipe();
  ~Handshake() { Wipe(); }
};

// Builds an initiation into message (kInitiationSize bytes; the MAC fields are
// left zero) from the local identity to hs.remote_static, with sender_index as
// our index. hs becomes kInitiationCreated. False when the DH results are
// degenerate (a bad remote key).
bool CreateInitiation(const Identity& local, Handshake& hs, uint32_t sender_index, const Timestamp& now,
                      std::span<uint8_t> message);

// What a valid initiation says, before the caller has looked up the peer.
struct ConsumedInitiation {
  PublicKey remote_static{};
  PublicKey remote_ephemeral{};
  Timestamp timestamp{};
  uint32_t sender_index = 0;
  crypto::Hash hash{};
  crypto::Hash chaining_key{};
  ~ConsumedInitiation();
};

// Decrypts an initiation (MACs already checked). nullopt when it does not
// decrypt. The caller then finds the peer by remote_static, rejects stale
// timestamps and stores the result into that peer's Handshake with
// AcceptInitiation.
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& local, std::span<const uint8_t> message);
void AcceptInitiation(Handshake& hs, const ConsumedInitiation& initiation);

// Builds the response to the initiation accepted into hs (state
// kInitiationConsumed) with sender_index as our index; the MAC fields are
// left zero. hs becomes kResponseCreated. False on degenerate DH.
bool CreateResponse(Handshake& hs, uint32_t sender_index, std::span<uint8_t> message);

// Checks a response against hs (state kInitiationCreated); on success hs
// becomes kResponseConsumed, else hs is unchanged and false is returned.
bool ConsumeResponse(const Identity& local, Handshake& hs, std::span<const uint8_t> message);

struct TransportKeys {
  SymmetricKey send{};
  SymmetricKey receive{};
  bool initiator = false;
  ~TransportKeys();
};
// Derives the session keys from hs (kResponseCreated or kResponseConsumed)
// and wipes the handshake's secrets, leaving indices and the static key.
std::optional<TransportKeys> DeriveKeys(Handshake& hs);

}  // namespace korvel::wireguard::noise
