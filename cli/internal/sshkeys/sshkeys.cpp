#include "cli/internal/sshkeys/sshkeys.h"
#include "lib/text/base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string_view>
#include <vector>

namespace korvel::cli::sshkeys {
namespace {

constexpr std::string_view kPemLabel = "OPENSSH PRIVATE KEY";
// The record's magic includes its terminating zero byte.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// The SSH wire encoding (RFC 4251): big-endian lengths before every string.
class WireWriter {
 public:
  void Uint32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  void String(std::string_view bytes) {
    Uint32(static_cast<uint32_t>(bytes.size()));
    out_.append(bytes);
  }
  void Raw(std::string_view bytes) { out_.append(bytes); }
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

std::string PublicKeyBlob(const uint8_t* public_key) {
  WireWriter blob;
  blob.String(kEd25519KeyType);
  blob.String(AsText(public_key, 32));
  return blob.bytes();
}

std::string Pem(std::string_view label, std::string_view der) {
  std::string body = text::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

Result<std::string> MarshalOpenSSHPrivateKey(const Ed25519PrivateKey& key) {
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return Failf("read random check value: random source failed");
  }
  const uint8_t* public_key = key.data() + 32;

  WireWriter section;
  section.Uint32(check);
  section.Uint32(check);
  section.String(kEd25519KeyType);
  section.String(AsText(public_key, 32));
  section.String(AsText(key.data(), key.size()));
  section.String("");  // comment
  // Padded to the cipher block size, 8 for "none", with 1, 2, 3, ...
  for (uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.Byte(pad);

  WireWriter record;
  record.Raw(kMagic);
  record.String("none");  // cipher
  record.String("none");  // KDF
  record.String("");      // KDF options
  record.Uint32(1);       // number of keys
  record.String(PublicKeyBlob(public_key));
  record.String(section.bytes());
  return Pem(kPemLabel, record.bytes());
}

std::string MarshalAuthorizedKey(const std::array<uint8_t, 32>& public_key) {
  return std::string(kEd25519KeyType) + " " + text::Base64Encode(PublicKeyBlob(public_key.data()));
}

Result<KeyPair> GenerateKeyPair() {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return Failf("generate key: OpenSSL could not make an Ed25519 key");
  Ed25519PrivateKey private_key{};
  std::array<uint8_t, 32> public_key{};
  size_t seed_len = 32, pub_len = 32;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), private_key.data(), &seed_len) != 1 || seed_len != 32 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &pub_len) != 1 || pub_len != 32) {
    return Failf("generate key: OpenSSL did not hand out the raw key");
  }
  std::copy(public_key.begin(), public_key.end(), private_key.begin() + 32);

  auto pem = MarshalOpenSSHPrivateKey(private_key);
  OPENSSL_cleanse(private_key.data(), private_key.size());
  if (!pem) return Fail(Wrap(pem.error(), "marshal private key"));
  return KeyPair{std::move(*pem), MarshalAuthorizedKey(public_key)};
}

}  // namespace korvel::cli::sshkeys
