// Test support: what an exit node does with a hole punch datagram.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/keys.h"
#include "lib/text/base64.h"

namespace korvel::engine::internal::holepunch::testing {

inline std::optional<std::vector<uint8_t>> DecodeBase64(const std::string& encoded) {
  auto bytes = text::Base64Decode(encoded);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// An exit node's key pair.
struct ExitNodeKeys {
  wireguard::PrivateKey privateKey = wireguard::PrivateKey::Generate();
  // Derived from privateKey, so it must stay declared after it: members are initialised in
  // declaration order.
  std::string publicKey = text::Base64Encode(privateKey.Public());
};

// An empty payload alone does not prove a bad sealing: a failed key exchange leaves it empty too,
// and so does a sealed empty text.
struct OpenedPunch {
  json::OrderedJson envelope;
  std::vector<uint8_t> ephemeralPublicKey;
  std::vector<uint8_t> nonce;
  std::string payload;  // empty when the sealing did not verify
};

// Decodes the envelope and opens it the way an exit node does; nullopt when
// the envelope is malformed.
inline std::optional<OpenedPunch> OpenPunch(std::string_view datagram, const wireguard::PrivateKey& key) {
  auto envelope = json::Parse(datagram);
  if (!envelope || !envelope->is_object()) return std::nullopt;
  OpenedPunch opened{*envelope, {}, {}, {}};
  // A missing field, one that is not a string and one that is not base64 all end as nullopt.
  auto field = [&](const char* name) -> std::optional<std::vector<uint8_t>> {
    if (!envelope->contains(name) || !(*envelope)[name].is_string()) return std::nullopt;
    return DecodeBase64((*envelope)[name].get<std::string>());
  };
  auto ephemeral = field("ephemeralPublicKey");
  auto nonce = field("nonce");
  auto sealed = field("ciphertext");
  // These sizes guard the raw pointers used below. A ciphertext of exactly 16 bytes passes: it is
  // the tag of an empty payload.
  if (!ephemeral || ephemeral->size() != 32 || !nonce || nonce->size() != 12 || !sealed || sealed->size() < 16) {
    return std::nullopt;
  }
  opened.ephemeralPublicKey = *ephemeral;
  opened.nonce = *nonce;
  std::array<uint8_t, 32> shared{};
  // A failed exchange still returns the decoded key and nonce, unlike a malformed envelope.
  if (!wireguard::crypto::X25519(key.Bytes(), std::span<const uint8_t, 32>(ephemeral->data(), 32), shared)) {
    return opened;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The tag is the tail of the sealed bytes: 116 of them hold 100 of plaintext.
  std::string plain(sealed->size() - 16, '\0');
  int n = 0;
  int final_n = 0;
  // The tag must be set before the final step, which checks it. Until then the decrypted bytes are
  // unverified, so they reach the payload only when every call succeeded.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, shared.data(), nonce->data()) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, sealed->data(),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed->data() + plain.size()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &final_n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) opened.payload = plain;
  return opened;
}

}  // namespace korvel::engine::internal::holepunch::testing
