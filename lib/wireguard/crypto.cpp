/*
 * Wraps OpenSSL and libsodium behind small functions that either succeed, report bad input as
 * false, or abort on misuse and library failure. Algorithm handles are fetched once per process
 * and shared, while cipher contexts are kept one per thread. The one-shot AEAD functions are a run
 * of a single message, so they and AeadRun share one code path and one context. The libsodium
 * wrappers that need an initialised library call Algos() first for that effect alone.
 */
#include "lib/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvel::wireguard::crypto {
namespace {

// A failure here means the library cannot do what every supported system
// does (the algorithms are OpenSSL 3 defaults): a broken invariant, not an
// environment error to report.
[[noreturn]] void CryptoFailure() { std::abort(); }

// Fetching once avoids a provider lookup each time a context is set up. The handles are never
// freed; they live as long as the process.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* chacha = nullptr;

  Algorithms() {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0) CryptoFailure();
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!blake2s || !blake2s_mac || !hmac || !chacha) CryptoFailure();
  }
};

// The first caller runs the constructor; the language makes other threads wait until it has
// finished, so no separate setup call is needed.
const Algorithms& Algos() {
  static const Algorithms algorithms;
  return algorithms;
}

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// N is the digest size the caller expects. The MAC must produce exactly that many bytes, so a
// params list that asks for another size aborts instead of returning a partly filled array.
template <size_t N>
std::array<uint8_t, N> RunMac(EVP_MAC* mac, const OSSL_PARAM* params, Bytes key,
                              std::initializer_list<Bytes> parts) {
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) CryptoFailure();
  for (Bytes part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) CryptoFailure();
  }
  std::array<uint8_t, N> out;
  size_t length = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != N) CryptoFailure();
  return out;
}

// One cipher context per thread: the data path encrypts and decrypts on many
// worker threads, and a context must not be shared.
EVP_CIPHER_CTX* ThreadCipherContext() {
  // The thread_local holder creates the context on a thread's first use and frees it when that
  // thread ends.
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Holder holder;
  if (!holder.ctx) CryptoFailure();
  return holder.ctx;
}

// The first four bytes stay zero and the counter follows, lowest byte first: 0x0102030405060708
// gives 00 00 00 00 08 07 06 05 04 03 02 01.
std::array<uint8_t, 12> CounterNonce(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

Hash Blake2s(std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), Algos().blake2s, nullptr) != 1) CryptoFailure();
  for (Bytes part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) CryptoFailure();
  }
  Hash out;
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) CryptoFailure();
  return out;
}

Mac KeyedBlake2s128(Bytes key, std::initializer_list<Bytes> parts) {
  // The parameter holds a pointer to this variable, which therefore has to outlive the RunMac
  // call. The size is an input to BLAKE2s itself, not a cut applied to a longer digest.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return RunMac<kMacSize>(Algos().blake2s_mac, params, key, parts);
}

Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  // A mutable array because the OpenSSL constructor takes a char pointer; the length 0 passed with
  // it makes OpenSSL measure the string.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return RunMac<kHashSize>(Algos().hmac, params, key, parts);
}

// Extracts a key from the input, then expands it. For three outputs: out[0] = HMAC(prk, 01),
// out[1] = HMAC(prk, out[0] 02), out[2] = HMAC(prk, out[1] 03). The chaining key and input are
// fully read before out is written, so an output may replace the chaining key. The counter is one
// byte, which limits out to 255 entries.
void Kdf(Bytes chaining_key, Bytes input, std::span<Hash> out) {
  Hash prk = HmacBlake2s(chaining_key, {input});
  Hash previous{};
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    const Bytes counter_byte(&counter, 1);
    previous = i == 0 ? HmacBlake2s(prk, {counter_byte}) : HmacBlake2s(prk, {previous, counter_byte});
    out[i] = previous;
  }
  Wipe(prk);
  Wipe(previous);
}

void AeadSeal(std::span<const uint8_t, kAeadKeySize> key, uint64_t counter, Bytes plaintext, Bytes ad,
              std::span<uint8_t> out) {
  // The temporary run loads its key into the thread's shared context, replacing the key of any
  // AeadRun still in use on this thread.
  AeadRun(key, AeadRun::Mode::kSeal).Seal(counter, plaintext, out, ad);
}

bool AeadOpen(std::span<const uint8_t, kAeadKeySize> key, uint64_t counter, Bytes ciphertext, Bytes ad,
              std::span<uint8_t> out) {
  return AeadRun(key, AeadRun::Mode::kOpen).Open(counter, ciphertext, out, ad);
}

AeadRun::AeadRun(std::span<const uint8_t, kAeadKeySize> key, Mode mode) : ctx_(ThreadCipherContext()), mode_(mode) {
  // Loads cipher, key and direction but no nonce; Seal and Open supply one per message.
  if (EVP_CipherInit_ex2(static_cast<EVP_CIPHER_CTX*>(ctx_), Algos().chacha, key.data(), nullptr,
                         mode == Mode::kSeal ? 1 : 0, nullptr) != 1) {
    CryptoFailure();
  }
}

void AeadRun::Seal(uint64_t counter, Bytes plaintext, std::span<uint8_t> out, Bytes ad) {
  if (mode_ != Mode::kSeal || out.size() < plaintext.size() + kAeadTagSize) CryptoFailure();
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  const auto nonce = CounterNonce(counter);
  int length = 0;
  // Null cipher and key keep those from the constructor; only the nonce changes and the state for
  // a new message begins.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) CryptoFailure();
  // A null output pointer tells OpenSSL that these bytes are additional data. They must go in
  // before any plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1) {
    CryptoFailure();
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    CryptoFailure();
  }
  // ChaCha20 is a stream cipher, so no bytes are left to write here; the call completes the tag,
  // which can be read only afterwards. For 1400 bytes of plaintext the tag fills bytes 1400 to
  // 1415.
  if (EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &length) != 1) CryptoFailure();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1) {
    CryptoFailure();
  }
}

// Input from the network fails with false, while a caller's mistake aborts: 10 bytes of ciphertext
// return false, but an out too small for the plaintext ends the process. Exactly 16 bytes are
// valid and carry an empty plaintext.
bool AeadRun::Open(uint64_t counter, Bytes ciphertext, std::span<uint8_t> out, Bytes ad) {
  if (mode_ != Mode::kOpen) CryptoFailure();
  if (ciphertext.size() < kAeadTagSize) return false;
  const size_t length = ciphertext.size() - kAeadTagSize;
  if (out.size() < length) CryptoFailure();
  // Read before decrypting, which may overwrite it in place.
  std::array<uint8_t, kAeadTagSize> tag;
  std::memcpy(tag.data(), ciphertext.data() + length, kAeadTagSize);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  const auto nonce = CounterNonce(counter);
  int written = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) CryptoFailure();
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &written, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  // This writes plaintext before the tag has been checked, so out must not be used unless the
  // whole call returns true.
  if (length > 0 &&
      EVP_DecryptUpdate(ctx, out.data(), &written, ciphertext.data(), static_cast<int>(length)) != 1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) != 1) return false;
  // The final step compares the computed tag with the one set above; a mismatch makes it fail.
  return EVP_DecryptFinal_ex(ctx, out.data() + length, &written) == 1;
}

void XAeadSeal(std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
               Bytes plaintext, Bytes ad, std::span<uint8_t> out) {
  if (out.size() < plaintext.size() + kAeadTagSize) CryptoFailure();
  Algos();
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

// Unlike AeadRun::Open, an out that is too small gives false here rather than an abort.
bool XAeadOpen(std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
               Bytes ciphertext, Bytes ad, std::span<uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize || out.size() < ciphertext.size() - kAeadTagSize) return false;
  Algos();
  unsigned long long length = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(), nonce.data(),
                                                    key.data()) == 0;
}

bool X25519(std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> public_key,
            std::span<uint8_t, 32> out) {
  Algos();
  // libsodium clamps the scalar itself and returns non-zero when the shared secret is all zero.
  return crypto_scalarmult_curve25519(out.data(), private_key.data(), public_key.data()) == 0;
}

void X25519Base(std::span<const uint8_t, 32> private_key, std::span<uint8_t, 32> out) {
  Algos();
  crypto_scalarmult_curve25519_base(out.data(), private_key.data());
}

void RandomBytes(std::span<uint8_t> out) {
  Algos();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomUint32() {
  Algos();
  return randombytes_random();
}

void Wipe(std::span<uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

// Lengths are compared openly; only the contents are compared in constant time. Two empty spans
// are equal, and their possibly null pointers never reach libsodium.
bool ConstantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace korvel::wireguard::crypto
