#include "engine/internal/obfs/obfs.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/random/random_bytes.h"

namespace korvel::engine::internal::obfs {
namespace {

using Bytes = std::vector<uint8_t>;

using korvel::testing::RandomBytes;

// A WireGuard-looking message: type byte, three zero bytes, random rest.
Bytes Message(uint8_t type, size_t size) {
  // The size must be at least 4, as the header bytes are written without a check.
  Bytes message = RandomBytes(size);
  message[0] = type;
  message[1] = message[2] = message[3] = 0;
  return message;
}

// The wire form computed with OpenSSL's SM4, independent of our cipher: the
// first block in ECB, the rest (when stream is set) in CTR from the encrypted block.
Bytes OpenSSLWireForm(const Bytes& key, const Bytes& plain, bool stream) {
  // Returns nothing because ASSERT_EQ needs a void function. A failure in here ends only the
  // lambda, not the test that called it.
  auto run = [&](const EVP_CIPHER* mode, const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), mode, nullptr, key.data(), iv), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int written = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), out, &written, in, static_cast<int>(n)), 1);
    ASSERT_EQ(static_cast<size_t>(written), n);
  };
  Bytes wire = plain;
  run(EVP_sm4_ecb(), nullptr, plain.data(), 16, wire.data());
  // The ECB call must come first: its output, the first 16 bytes of wire, is the counter block
  // that CTR starts from.
  if (stream && plain.size() > 16) run(EVP_sm4_ctr(), wire.data(), plain.data() + 16, plain.size() - 16, wire.data() + 16);
  return wire;
}

// Returns the part after the first block, so index 0 of the result is byte 16 of the datagram. The
// datagram must be longer than 16 bytes.
Bytes OpenSSLTailDecrypt(const Bytes& key, const Bytes& wire) {
  // CTR is its own inverse: decrypting the tail is the same XOR.
  Bytes plain = wire;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ctr(), nullptr, key.data(), wire.data()), 1);
  int written = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), plain.data() + 16, &written, wire.data() + 16,
                              static_cast<int>(wire.size() - 16)),
            1);
  return Bytes(plain.begin() + 16, plain.end());
}

class ObfsTest : public ::testing::Test {
 protected:
  // Declared before cipher_, which is built from it; members are initialised in the order of their
  // declaration.
  Bytes key_ = RandomBytes(16);
  SM4Cipher cipher_ = NewSM4Cipher(key_).value();
};

TEST_F(ObfsTest, NonWireGuardDataPassesUnchanged) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"15 bytes", Message(1, 15)},
      {"type 0", Message(0, 148)},
      {"type 5", Message(5, 148)},
      {"byte 1 set", [] { Bytes m = Message(4, 64); m[1] = 1; return m; }()},
      {"byte 3 set", [] { Bytes m = Message(1, 148); m[3] = 0x80; return m; }()},
  };
  for (auto& c : cases) {
    Bytes copy = c.data;
    Bytes out;
    std::span<const uint8_t> sent = Obfuscate(cipher_, c.data, out);
    EXPECT_EQ(sent.data(), c.data.data()) << c.name << ": must be the very same buffer";
    EXPECT_EQ(sent.size(), c.data.size()) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(c.data, copy) << c.name;
  }
  // One byte short of a block, so neither function has a header to decrypt.
  Bytes shortDatagram = RandomBytes(15);
  Bytes copy = shortDatagram;
  EXPECT_FALSE(IsObfuscated(cipher_, shortDatagram));
  EXPECT_EQ(Deobfuscate(cipher_, shortDatagram), 15u);
  EXPECT_EQ(shortDatagram, copy);
}

TEST_F(ObfsTest, WireFormsRoundTrip) {
  struct Case {
    uint8_t type;
    size_t size;
    // Padding adds 16 to 47 bytes, so 148 becomes 164 to 195 and 92 becomes 108 to 139. Equal
    // bounds mean the size must not change.
    size_t minWire, maxWire;
    bool streamed;
  } cases[] = {
      {1, 148, 164, 195, true},  // handshake initiation: padded
      {2, 92, 108, 139, true},   // handshake response: padded
      {3, 64, 64, 64, true},     // cookie reply: streamed, not padded
      {4, 32, 32, 32, false},    // keepalive
      {4, 1452, 1452, 1452, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " size " << c.size);
    Bytes message = Message(c.type, c.size);
    const Bytes original = message;
    Bytes out;
    std::span<const uint8_t> sent = Obfuscate(cipher_, message, out);
    Bytes wire(sent.begin(), sent.end());
    EXPECT_EQ(message, original) << "input modified";
    ASSERT_GE(wire.size(), c.minWire);
    ASSERT_LE(wire.size(), c.maxWire);

    if (c.type == 1 || c.type == 2) {
      // The padding is random, so the expected datagram cannot be known beforehand. It is
      // recovered from the wire with OpenSSL, appended to the original message, and the whole wire
      // form is then computed again for comparison.
      Bytes tail = OpenSSLTailDecrypt(key_, wire);
      EXPECT_EQ(tail.back(), wire.size() - c.size) << "last byte is the padding length";
      EXPECT_TRUE(std::equal(original.begin() + 16, original.end(), tail.begin()));
      Bytes padded = original;
      // The tail lacks the first 16 bytes, so the padding of a 148-byte initiation starts at index
      // 132.
      padded.insert(padded.end(), tail.begin() + (c.size - 16), tail.end());
      EXPECT_EQ(OpenSSLWireForm(key_, padded, true), wire);
    } else {
      EXPECT_EQ(OpenSSLWireForm(key_, original, c.streamed), wire);
    }
    if (c.type == 4) {
      EXPECT_TRUE(std::equal(original.begin() + 16, original.end(), wire.begin() + 16))
          << "transport data differs only in its first block";
    }

    EXPECT_TRUE(IsObfuscated(cipher_, wire));
    size_t length = Deobfuscate(cipher_, wire);
    wire.resize(length);
    EXPECT_EQ(wire, original);
  }
}

// The difference can come only from the padding and its length: the same message under the same
// key gives the same first block, and with it the same stream.
TEST_F(ObfsTest, HandshakesDifferEachTime) {
  Bytes initiation = Message(1, 148);
  Bytes first, second;
  Obfuscate(cipher_, initiation, first);
  Obfuscate(cipher_, initiation, second);
  EXPECT_NE(first, second);
}

TEST_F(ObfsTest, CookieReplyTailIsHidden) {
  Bytes cookie = Message(3, 64);
  Bytes out;
  std::span<const uint8_t> wire = Obfuscate(cipher_, cookie, out);
  size_t same = 0;
  for (size_t i = 0; i < cookie.size(); ++i) same += wire[i] == cookie[i];
  // Over 64 bytes chance gives a quarter of a match on average, so a limit of 8 leaves ample room
  // while an unstreamed tail would match in at least 48 places.
  EXPECT_LT(same, 8u) << "about one byte in 256 matches by chance";
}

TEST_F(ObfsTest, PlainWireGuardIsNotObfuscated) {
  // A fixed key and message, so the rare chance of a first block that decrypts
  // to a header cannot make the test flaky.
  SM4Cipher fixed = NewSM4Cipher(Bytes(16, 0x5a)).value();
  for (uint8_t type : {1, 2, 3, 4}) {
    Bytes message(type == 1 ? 148 : 92, 0x33);
    message[0] = type;
    message[1] = message[2] = message[3] = 0;
    Bytes copy = message;
    EXPECT_FALSE(IsObfuscated(fixed, message)) << int(type);
    EXPECT_EQ(Deobfuscate(fixed, message), copy.size());
    EXPECT_EQ(message, copy);
  }
}

TEST_F(ObfsTest, HandshakePaddingMustCheckOut) {
  // Datagrams built with OpenSSL whose decrypted last byte and length may or
  // may not describe a valid padding.
  struct Case {
    uint8_t type;
    size_t wireLength;
    uint8_t lastByte;
    size_t restored;
  } cases[] = {
      {1, 160, 12, 160},  // padding below 16
      {1, 164, 16, 148},
      {1, 195, 47, 148},
      {1, 196, 48, 196},  // padding above 47
      {1, 170, 20, 170},  // length does not leave 148
      {2, 108, 16, 92},
      {2, 139, 47, 92},
      {2, 164, 16, 164},  // leaves 148, which is not a response
      {3, 108, 16, 108},  // cookie replies are never padded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " length " << c.wireLength
                                      << " last byte " << int(c.lastByte));
    // Built at the full wire length, so the random bytes at the end play the part of the padding
    // and the last one is then set to the length under test.
    Bytes plain = Message(c.type, c.wireLength);
    plain.back() = c.lastByte;
    Bytes wire = OpenSSLWireForm(key_, plain, true);
    size_t length = Deobfuscate(cipher_, wire);
    EXPECT_EQ(length, c.restored);
    EXPECT_EQ(wire, plain) << "all received bytes are restored";
  }
}

}  // namespace
}  // namespace korvel::engine::internal::obfs
