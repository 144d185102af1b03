/*
 * Checks the SM4 code against fixed vectors and against OpenSSL. Random keys and blocks go through
 * both implementations, with ECB standing for the bare block function and CTR for XorKeyStream.
 * Key lengths other than 16 must give an error, while short buffers must end the process.
 */
#include "engine/internal/obfs/sm4.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/random/random_bytes.h"

namespace korvel::engine::internal::obfs {
namespace {

using Block = std::array<uint8_t, 16>;

// Needs 32 hex digits: a shorter string makes substr or stoi throw, and digits past the 32nd are
// ignored.
Block FromHex(const std::string& hex) {
  Block out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

using korvel::testing::RandomBytes;

// OpenSSL's SM4 in the given mode, for cross-checking ours.
std::vector<uint8_t> OpenSSLCrypt(const EVP_CIPHER* mode, bool encrypt, std::span<const uint8_t> key,
                                  const uint8_t* iv, std::span<const uint8_t> in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), mode, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
  // With padding on, encrypting a full 16-byte block in ECB mode would append a second block and
  // the comparison would fail.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block leaves room for what the final call may write; the resize below trims it to
  // the bytes produced.
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

TEST(SM4Test, StandardExample) {
  const Block key = FromHex("0123456789abcdeffedcba9876543210");
  auto cipher = NewSM4Cipher(key);
  ASSERT_TRUE(cipher) << cipher.error().What();
  EXPECT_EQ(cipher->BlockSize(), 16u);

  Block block = key;  // the example encrypts the key itself
  cipher->Encrypt(block, block);
  EXPECT_EQ(block, FromHex("681edf34d206965e86b3e94f536e4246"));
  cipher->Decrypt(block, block);
  EXPECT_EQ(block, key);

  block = key;
  // Each output is the next input, so an error in any pass carries through to the final value.
  for (int i = 0; i < 1'000'000; ++i) cipher->Encrypt(block, block);
  EXPECT_EQ(block, FromHex("595298c7c6fd271f0402f804c33d3f66"));
}

TEST(SM4Test, KeyMustBeSixteenBytes) {
  // 15 and 17 sit on either side of the accepted length.
  for (size_t size : {0u, 15u, 17u, 32u}) {
    std::vector<uint8_t> key(size, 0x42);
    auto cipher = NewSM4Cipher(key);
    ASSERT_FALSE(cipher) << size;
    EXPECT_EQ(cipher.error().What(), fmt::format("sm4: invalid key size {} (must be 16 bytes)", size));
  }
}

TEST(SM4Test, MatchesOpenSSLBlocks) {
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> key = RandomBytes(16);
    std::vector<uint8_t> plain = RandomBytes(16);
    auto cipher = NewSM4Cipher(key);
    ASSERT_TRUE(cipher);

    Block ours{};
    cipher->Encrypt(ours, plain);
    // ECB takes no iv, hence the null pointer.
    std::vector<uint8_t> theirs = OpenSSLCrypt(EVP_sm4_ecb(), true, key, nullptr, plain);
    ASSERT_EQ(std::vector<uint8_t>(ours.begin(), ours.end()), theirs);

    Block back{};
    cipher->Decrypt(back, ours);
    ASSERT_EQ(std::vector<uint8_t>(back.begin(), back.end()), plain);
  }
}

TEST(SM4Test, KeyStreamMatchesOpenSSLCounterMode) {
  std::vector<uint8_t> key = RandomBytes(16);
  auto cipher = NewSM4Cipher(key);
  ASSERT_TRUE(cipher);
  // The last counter crosses a carry through every byte after the second block.
  const Block ivs[] = {
      FromHex("000102030405060708090a0b0c0d0e0f"),
      FromHex("00fffffffffffffffffffffffffffffe"),
      FromHex("ffffffffffffffffffffffffffffffff"),
  };
  // The second iv goes from 00ff...fe to 00ff...ff and then 0100...00, so its third block needs
  // the full carry; the third iv wraps to zero for its second block.
  for (const Block& iv : ivs) {
    // 17 bytes reach the second counter value; 132 and 1400 run past the third and end in a
    // partial block.
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 132u, 1400u}) {
      std::vector<uint8_t> data = RandomBytes(length);
      // Computed first, because XorKeyStream overwrites data in place.
      std::vector<uint8_t> theirs = OpenSSLCrypt(EVP_sm4_ctr(), true, key, iv.data(), data);
      XorKeyStream(*cipher, iv, data);
      ASSERT_EQ(data, theirs) << "length " << length;
    }
  }
}

TEST(SM4DeathTest, ShortBufferStops) {
  auto cipher = NewSM4Cipher(FromHex("0123456789abcdeffedcba9876543210"));
  ASSERT_TRUE(cipher);
  std::array<uint8_t, 15> small{};
  Block block{};
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The
  // short buffer is dst here and src in the next call, covering both halves of the size check.
  EXPECT_DEATH(cipher->Encrypt(small, block), "sm4: input/output not at least 16 bytes");
  EXPECT_DEATH(cipher->Decrypt(block, small), "sm4: input/output not at least 16 bytes");
}

}  // namespace
}  // namespace korvel::engine::internal::obfs
