/*
 * Checks the encoders and the decoder against fixed texts, and the byte offset that each kind of
 * decoding error reports.
 */
#include "lib/text/base64.h"

#include <gtest/gtest.h>

namespace korvel::text {
namespace {

TEST(Base64Test, RFC4648Vectors) {
  // Lengths from zero to six meet each remainder of a division by three at least twice, so both
  // forms of fill appear with and without a full group before them.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64Test, URLAlphabetWithoutFill) {
  // The first three bytes split into 62, 63, 62, 63, the two values on which the alphabets differ.
  // The fourth leaves an incomplete group, which shows the fill and its absence.
  const uint8_t bytes[] = {0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(Base64Encode(std::span<const uint8_t>(bytes)), "+/+/AQ==");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_AQ");
}

TEST(Base64Test, DecodeErrorsNameTheByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},     // a short final quantum
      {"Zm9v!A==", "illegal base64 data at input byte 4"},  // outside the alphabet
      {"Z===", "illegal base64 data at input byte 1"},    // fill too early
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the fill
      {"-_-_", "illegal base64 data at input byte 0"},    // the URL alphabet
  };
  for (const auto& [text, error] : cases) {
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().What(), error) << text;
  }
  // Line breaks between quanta and after the last one are skipped.
  auto broken = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, "foobar");
}

}  // namespace
}  // namespace korvel::text
