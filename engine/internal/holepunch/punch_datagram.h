// The hole punch datagram: what an exit node learns about the engine from one
// raw UDP datagram on the shared socket.
//
// Wire form, compact JSON in this key order:
//   {"ephemeralPublicKey": b64, "nonce": b64, "ciphertext": b64}
// where ciphertext is the ChaCha20-Poly1305 sealing (tag appended, no
// associated data) of the payload
//   {"clientId" | "connectorId": ID, "token": token, "publicKey": own key}
// under the raw X25519 secret of a fresh ephemeral key and the exit node's
// public key. The exit node recomputes the secret from "ephemeralPublicKey" and
// its private key. Every datagram gets its own ephemeral key, so a key and
// nonce pair is never used twice.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::engine::internal::holepunch {

inline constexpr std::string_view kConnectorClientType = "connector";

// The envelope fields, each standard base64 with padding.
struct EncryptedPayload {
  std::string ephemeralPublicKey;
  std::string nonce;
  std::string ciphertext;
};

// The payload JSON; the identifier's key is "connectorId" for a connector.
std::string MarshalPayload(std::string_view clientType, std::string_view id, std::string_view token,
                           std::string_view publicKey);

// Seals payload for the exit node whose X25519 public key is serverPublicKey
// (standard base64 of 32 bytes). Errors: "failed to parse server public key:
// ...", "failed to perform X25519 key exchange: ..." (a low-order key).
Result<EncryptedPayload> EncryptPayload(std::string_view payload, std::string_view serverPublicKey);

// The envelope JSON.
std::string MarshalEnvelope(const EncryptedPayload& envelope);

}  // namespace korvel::engine::internal::holepunch
