/*
 * Builds a hole punch datagram in steps that a caller chains: the identity fields become a JSON
 * payload, the payload is sealed under a key agreed with the exit node, and the sealed parts
 * become the JSON envelope. Only the sealing can fail, and it reports that through its Result. No
 * state is kept between calls, and the ephemeral private key lives no longer than one sealing.
 */
#include "engine/internal/holepunch/punch_datagram.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/internal/util/key.h"
#include "lib/json/json.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/keys.h"
#include "lib/text/base64.h"

namespace korvel::engine::internal::holepunch {
namespace {

namespace crypto = wireguard::crypto;

constexpr size_t kNonceSize = 12;

Result<wireguard::PublicKey> ParsePublicKey(std::string_view text) {
  Result<std::string> hex = util::FixKey(text);
  if (!hex) return Fail(hex.error());
  // The key is hex by now, two digits a byte: 64 digits pass for a 32-byte key, while 62 are
  // reported as 31 bytes.
  if (hex->size() != 2 * wireguard::kKeySize) {
    return Failf("key is {} bytes long, not {}", hex->size() / 2, wireguard::kKeySize);
  }
  return wireguard::KeyFromHex(*hex);
}

// From the cryptographic random source: a predictable nonce would tell an
// observer which punches come from one process.
void FillNonce(std::span<uint8_t> nonce) { crypto::RandomBytes(nonce); }

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::vector<uint8_t>> Seal(std::span<const uint8_t, crypto::kAeadKeySize> key,
                                  std::span<const uint8_t, kNonceSize> nonce, std::string_view plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  // No nonce length is set, so the cipher's default of 12 bytes applies, which kNonceSize has to
  // match.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    return Failf("failed to create AEAD cipher: chacha20poly1305 unavailable");
  }
  // The ciphertext is as long as the plaintext, so 100 bytes of payload give 116 with the 16-byte
  // tag starting at offset 100.
  std::vector<uint8_t> out(plaintext.size() + crypto::kAeadTagSize);
  int written = 0;
  int final_written = 0;
  // The order matters: the tag can be read only after the final step, and the chain stops at the
  // first call that fails.
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(crypto::kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    return Failf("failed to seal payload");
  }
  return out;
}

}  // namespace

std::string MarshalPayload(std::string_view clientType, std::string_view id, std::string_view token,
                           std::string_view publicKey) {
  json::OrderedJson payload = json::OrderedJson::object();
  // The order of these assignments is the key order on the wire. Any client type but the
  // connector's, even an empty one, is written as "clientId".
  payload[clientType == kConnectorClientType ? "connectorId" : "clientId"] = std::string(id);
  payload["token"] = std::string(token);
  payload["publicKey"] = std::string(publicKey);
  return json::Dump(payload);
}

Result<EncryptedPayload> EncryptPayload(std::string_view payload, std::string_view serverPublicKey) {
  wireguard::PrivateKey ephemeral = wireguard::PrivateKey::Generate();
  wireguard::PublicKey ephemeralPublic = ephemeral.Public();

  Result<wireguard::PublicKey> server = ParsePublicKey(serverPublicKey);
  if (!server) return Fail(Wrap(server.error(), "failed to parse server public key"));

  std::array<uint8_t, crypto::kAeadKeySize> shared{};
  if (!crypto::X25519(ephemeral.Bytes(), *server, shared)) {
    return Fail(Wrap(Errorf("bad input point: low order point"), "failed to perform X25519 key exchange"));
  }
  std::array<uint8_t, kNonceSize> nonce{};
  FillNonce(nonce);
  Result<std::vector<uint8_t>> sealed = Seal(shared, nonce, payload);
  // Wiped before the result is looked at, so that the secret is cleared whether or not the sealing
  // worked.
  crypto::Wipe(shared);
  if (!sealed) return Fail(sealed.error());
  return EncryptedPayload{text::Base64Encode(ephemeralPublic), text::Base64Encode(nonce), text::Base64Encode(*sealed)};
}

std::string MarshalEnvelope(const EncryptedPayload& envelope) {
  json::OrderedJson out = json::OrderedJson::object();
  out["ephemeralPublicKey"] = envelope.ephemeralPublicKey;
  out["nonce"] = envelope.nonce;
  out["ciphertext"] = envelope.ciphertext;
  return json::Dump(out);
}

}  // namespace korvel::engine::internal::holepunch
