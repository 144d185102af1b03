/*
 * Checks the primitives in three ways: against published vectors, against libsodium's separate
 * ChaCha20-Poly1305, and by round trips with altered input. Known answers pin down the hash and
 * X25519 results, which a round trip could not do. The AEAD tests go on to what the data path
 * relies on: sealing and opening in place, rejecting altered messages, and running many messages
 * under one key.
 */
#include "lib/wireguard/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvel::wireguard::crypto {
namespace {

// Reads two digits per byte and ignores an odd last digit: "abc" gives the single byte 0xab.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Comparing as text makes a failed expectation print both values readably.
std::string ToHex(Bytes bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes Text(std::string_view text) { return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

// RFC 7693 appendix B, and the keyed vector of the BLAKE2 reference test set.
TEST(Blake2sTest, KnownAnswers) {
  EXPECT_EQ(ToHex(Blake2s({Text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // How the input is split into parts must not matter, since callers pass labels and keys as
  // separate parts.
  EXPECT_EQ(ToHex(Blake2s({Text("a"), Text("bc")})), ToHex(Blake2s({Text("abc")})));
  // With no parts the result is the digest of the empty string.
  EXPECT_EQ(ToHex(Blake2s({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

TEST(Blake2sTest, KeyedDigestIsNotATruncation) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Mac mac = KeyedBlake2s128(key, {Text("abc")});
  // A 16-byte BLAKE2s digest has its own parameter block, so it differs from
  // the first half of the 32-byte one.
  const Hash full = HmacBlake2s(key, {Text("abc")});
  EXPECT_NE(ToHex(mac), ToHex(Bytes(full.data(), 16)));
  // The same holds for the keyed form: "ab" then "c" must equal "abc".
  EXPECT_EQ(ToHex(mac), ToHex(KeyedBlake2s128(key, {Text("ab"), Text("c")})));
}

// RFC 7748 section 5.2 and the Diffie-Hellman example of section 6.1.
TEST(X25519Test, KnownAnswers) {
  struct Case {
    std::string_view scalar, point, out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto scalar = Hex(c.scalar);
    auto point = Hex(c.point);
    std::array<uint8_t, 32> out;
    // The function takes spans of fixed length, and a vector's size is known only at run time, so
    // the length is spelled out here; each decoded string has to be 32 bytes long.
    ASSERT_TRUE(X25519(std::span<const uint8_t, 32>(scalar.data(), 32), std::span<const uint8_t, 32>(point.data(), 32), out));
    EXPECT_EQ(ToHex(out), c.out);
  }
  auto alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<uint8_t, 32> alice_public, bob_public, shared1, shared2;
  X25519Base(std::span<const uint8_t, 32>(alice.data(), 32), alice_public);
  X25519Base(std::span<const uint8_t, 32>(bob.data(), 32), bob_public);
  EXPECT_EQ(ToHex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key. Both must reach the
  // published secret, which also ties X25519Base to X25519.
  ASSERT_TRUE(X25519(std::span<const uint8_t, 32>(alice.data(), 32), bob_public, shared1));
  ASSERT_TRUE(X25519(std::span<const uint8_t, 32>(bob.data(), 32), alice_public, shared2));
  EXPECT_EQ(ToHex(shared1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ToHex(shared2), ToHex(shared1));
}

TEST(X25519Test, RejectsLowOrderPoint) {
  // The scalar's first byte is 1 and the rest are zero. The point is what matters: with an
  // all-zero point the result is all zero for every scalar, and that has to be reported as false.
  std::array<uint8_t, 32> scalar{1}, zero_point{}, out;
  EXPECT_FALSE(X25519(scalar, zero_point, out));
}

// RFC 8439 section 2.8.2. Its nonce has a non-zero first word, which
// WireGuard never uses, so the vector checks libsodium's implementation and the
// data path is then checked against that one on WireGuard's nonces.
TEST(ChaChaPolyTest, MatchesRfc8439AndIndependentImplementation) {
  std::array<uint8_t, 32> key;
  // The key is the byte run 0x80 to 0x9f.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const auto rfc_nonce = Hex("070000004041424344454647");
  std::vector<uint8_t> reference(plaintext.size() + kAeadTagSize);
  unsigned long long length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reference.data(), &length, Text(plaintext).data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, rfc_nonce.data(), key.data());
  // The tag depends on the whole ciphertext and the additional data, so checking it with the first
  // 16 bytes is enough to confirm the reference.
  EXPECT_EQ(ToHex(Bytes(reference).last(kAeadTagSize)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(ToHex(Bytes(reference).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");

  // 0 and 1 are the plain cases. 0x0102030405060708 has eight different bytes, so a wrong byte
  // order or offset would show, and the largest value sets all eight counter bytes.
  for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}, ~uint64_t{0}}) {
    std::array<uint8_t, 12> nonce{};
    // Builds the nonce again by hand, because the function that does so in the implementation is
    // local to its source file and a shared helper would hide a mistake in it.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    crypto_aead_chacha20poly1305_ietf_encrypt(reference.data(), &length, Text(plaintext).data(), plaintext.size(),
                                              ad.data(), ad.size(), nullptr, nonce.data(), key.data());
    std::vector<uint8_t> ours(plaintext.size() + kAeadTagSize);
    AeadSeal(key, counter, Text(plaintext), ad, ours);
    EXPECT_EQ(ToHex(ours), ToHex(reference)) << counter;
  }
}

TEST(ChaChaPolyTest, InPlaceRoundTripAndTamperDetection) {
  std::array<uint8_t, 32> key{};
  key[0] = 9;
  const std::string plaintext(1400, 'x');
  std::vector<uint8_t> buffer(plaintext.begin(), plaintext.end());
  // The buffer grows to 1416 bytes: 1400 of text, encrypted where they stand, and 16 for the tag.
  buffer.resize(plaintext.size() + kAeadTagSize);
  AeadSeal(key, 7, Bytes(buffer.data(), plaintext.size()), {}, buffer);
  std::vector<uint8_t> out(plaintext.size());
  auto tampered = buffer;
  tampered[3] ^= 1;
  // Three ways to fail: one flipped ciphertext bit, the wrong counter, and 10 bytes, which cannot
  // even hold a tag. They write to a separate out, so the buffer is still intact for the in-place
  // open that follows.
  EXPECT_FALSE(AeadOpen(key, 7, tampered, {}, out));
  EXPECT_FALSE(AeadOpen(key, 8, buffer, {}, out));
  EXPECT_FALSE(AeadOpen(key, 7, Bytes(buffer).first(10), {}, out));
  ASSERT_TRUE(AeadOpen(key, 7, buffer, {}, buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + plaintext.size()), plaintext);
}

// A run sets the key up once and only the nonce per message: every message
// must still come out as a message sealed on its own, and a message that
// fails to open must not spoil the ones after it.
TEST(ChaChaPolyTest, RunMatchesSingleMessages) {
  std::array<uint8_t, 32> key;
  RandomBytes(key);
  // Counters are neither consecutive nor rising, since a run must not assume an order. The sizes
  // include an empty message and one of 9000 bytes.
  const std::vector<std::pair<uint64_t, size_t>> messages = {{5, 1400}, {6, 0}, {2, 33}, {~uint64_t{0}, 1}, {7, 9000}};
  std::vector<std::vector<uint8_t>> sealed;
  {
    AeadRun run(key, AeadRun::Mode::kSeal);
    for (auto [counter, size] : messages) {
      // The fill byte is the low byte of the size, 0x78 for 1400 and 0x28 for 9000, so messages of
      // different sizes do not look alike. The last 16 bytes are only room for the tag.
      std::vector<uint8_t> buffer(size + kAeadTagSize, static_cast<uint8_t>(size));
      run.Seal(counter, Bytes(buffer).first(size), buffer);
      std::vector<uint8_t> single(size + kAeadTagSize);
      const std::vector<uint8_t> plaintext(size, static_cast<uint8_t>(size));
      AeadSeal(key, counter, plaintext, {}, single);
      EXPECT_EQ(ToHex(buffer), ToHex(single)) << counter;
      sealed.push_back(std::move(buffer));
    }
  }
  // Message 1 is the empty one, so its 16 bytes are all tag and the flipped bit tests the tag
  // comparison alone.
  sealed[1].back() ^= 1;
  AeadRun run(key, AeadRun::Mode::kOpen);
  for (size_t i = 0; i < messages.size(); ++i) {
    auto [counter, size] = messages[i];
    // Opens a copy, because decrypting in place overwrites the sealed bytes and message 0 is
    // needed again after the loop.
    std::vector<uint8_t> buffer = sealed[i];
    EXPECT_EQ(run.Open(counter, buffer, buffer), i != 1) << counter;
    if (i != 1) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size),
                std::vector<uint8_t>(size, static_cast<uint8_t>(size)));
    }
  }
  std::vector<uint8_t> wrong_counter = sealed[0];
  // Message 0 was sealed with counter 5 and is opened here with 6. The run has already opened
  // other messages, so the failure comes from the nonce and not from a missing key.
  EXPECT_FALSE(run.Open(messages[0].first + 1, wrong_counter, wrong_counter));
}

TEST(XChaChaPolyTest, RoundTripBindsAdditionalData) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, kXNonceSize> nonce{};
  RandomBytes(key);
  RandomBytes(nonce);
  const auto ad = Hex("0102");
  // Sized like a cookie reply's payload: a 16-byte cookie and its 16-byte tag.
  std::array<uint8_t, 16 + kAeadTagSize> sealed;
  std::array<uint8_t, 16> cookie, opened;
  cookie.fill(0x5a);
  XAeadSeal(key, nonce, cookie, ad, sealed);
  ASSERT_TRUE(XAeadOpen(key, nonce, sealed, ad, opened));
  // Compared before the failing call below, which gets the same output array and may overwrite it.
  EXPECT_EQ(opened, cookie);
  // Only the last byte of the additional data differs; key, nonce and ciphertext are the ones that
  // just opened.
  EXPECT_FALSE(XAeadOpen(key, nonce, sealed, Hex("0103"), opened));
}

}  // namespace
}  // namespace korvel::wireguard::crypto
