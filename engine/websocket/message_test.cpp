/*
 * Checks the envelope conversions on in-memory text, with no client or server. Encoding is
 * compared byte for byte, and parse failures by their exact error text, so a change of wording or
 * key order fails here. Gunzip gets its input from the Gzip helper, whole, cut or altered, and is
 * judged by the kind of failure. Redaction is checked by searching the resulting text.
 */
#include "engine/websocket/message.h"

#include <gtest/gtest.h>

#include "engine/websocket/gzip_test_support.h"
#include "lib/json/json.h"

namespace korvel::engine::websocket {
namespace {

using nlohmann::json;

TEST(EncodeMessage, TypeLeadsAndVersionOnlyWhenAsked) {
  WSMessage message{.Type = "client/ping", .Data = {{"a", 1}}, .ConfigVersion = 7};
  EXPECT_EQ(EncodeMessage(message, false), "{\"type\":\"client/ping\",\"data\":{\"a\":1}}\n");
  EXPECT_EQ(EncodeMessage(message, true), "{\"type\":\"client/ping\",\"data\":{\"a\":1},\"configVersion\":7}\n");
  message.ConfigVersion = 0;
  EXPECT_EQ(EncodeMessage(message, true), "{\"type\":\"client/ping\",\"data\":{\"a\":1}}\n");
  // Data that was never set is still written, as null, rather than left out.
  EXPECT_EQ(EncodeMessage(WSMessage{.Type = "x"}, false), "{\"type\":\"x\",\"data\":null}\n");
}

TEST(ParseMessage, Cases) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::string type;
    std::int64_t version;
  };
  const Case cases[] = {
      {"full", R"({"type":"client/wg/connect","data":{"x":1},"configVersion":7})", true, "client/wg/connect", 7},
      {"no version reads 0", R"({"type":"t","data":[]})", true, "t", 0},
      {"null version reads 0", R"({"type":"t","configVersion":null})", true, "t", 0},
      {"trailing newline", "{\"type\":\"t\"}\n", true, "t", 0},
      {"not JSON", "{type", false, "", 0},
      {"not an object", "[1,2]", false, "", 0},
      {"type not a string", R"({"type":5})", false, "", 0},
      {"version not an integer", R"({"type":"t","configVersion":"7"})", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = ParseMessage(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    // A failed parse holds no message, so the field checks below must not run.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->Type, c.type) << c.name;
    EXPECT_EQ(parsed->ConfigVersion, c.version) << c.name;
  }
  // The JSON library reads a braced list of string-led pairs as an object and other lists as
  // arrays, so the expected value is {"k":[1,"2"]}.
  EXPECT_EQ(ParseMessage(R"({"type":"t","data":{"k":[1,"2"]}})")->Data, json({{"k", {1, "2"}}}));

  const std::pair<const char*, const char*> errors[] = {
      {"{type", "line 1, column 2: expected a string key, found a letter"},
      {"[1,2]", "expected an object, found an array"},
      {R"({"type":5})", "type: expected a string, found a number"},
      {R"({"type":"t","configVersion":"7"})", "configVersion: expected an integer, found a string"},
  };
  for (const auto& [text, error] : errors) EXPECT_EQ(ParseMessage(text).error().What(), error) << text;

  // Deeper than the parser's limit: refused before a value is built.
  auto deep = ParseMessage(R"({"type":"t","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  ASSERT_FALSE(deep.has_value());
  // The text before the first bracket is 19 characters and the outer object is already level 1.
  // The bracket at column 20 opens level 2, so level cap + 1 opens at column cap + 19.
  const std::size_t cap = korvel::json::kMaxNestingDepth;
  EXPECT_EQ(deep.error().What(), "line 1, column " + std::to_string(cap + 19) + ": expected at most " +
                                     std::to_string(cap) + " levels of nesting, found more");
}

TEST(Gunzip, RoundTripsAndRefusesBadInput) {
  const std::string text = R"({"type":"t","data":"hello"})";
  auto inflated = Gunzip(Gzip(text), 1 << 20);
  ASSERT_TRUE(inflated) << inflated.error().error.What();
  EXPECT_EQ(*inflated, text);

  // This text is long enough for a header but has the wrong magic bytes; the empty input below
  // fails on length.
  EXPECT_EQ(Gunzip("plain text, no gzip", 1 << 20).error().kind, GunzipError::kHeader);
  EXPECT_EQ(Gunzip("", 1 << 20).error().kind, GunzipError::kHeader);
  const std::string packed = Gzip(text);
  // A gzip stream ends in 8 bytes of checksum and length. Cutting 6 leaves the compressed data
  // whole, so this shows that an incomplete trailer is refused too.
  EXPECT_EQ(Gunzip(packed.substr(0, packed.size() - 6), 1 << 20).error().kind, GunzipError::kData);
  std::string corrupt = packed;
  // Index 12 lies past the 10 header bytes that Gunzip checks, so the failure comes from inflating
  // and not from the header.
  corrupt[12] ^= 0x55;
  EXPECT_EQ(Gunzip(corrupt, 1 << 20).error().kind, GunzipError::kData);
}

TEST(Gunzip, StopsAtTheLimitWithoutInflatingEverything) {
  const std::string bomb = Gzip(std::string(20u << 20, 0));  // 20 MiB in about 20 KiB
  ASSERT_LT(bomb.size(), 1u << 20);
  auto inflated = Gunzip(bomb, 16u << 20);
  ASSERT_FALSE(inflated);
  EXPECT_EQ(inflated.error().kind, GunzipError::kTooLarge);
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not.
  EXPECT_TRUE(Gunzip(Gzip(std::string(1000, 'a')), 1000));
  EXPECT_FALSE(Gunzip(Gzip(std::string(1001, 'a')), 1000));
}

TEST(RedactedText, HidesSecretKeysAtAnyDepth) {
  json data = {{"userToken", "u-secret"},
               {"fingerprint", "abc"},
               {"nested", {{"privateKey", "k"}, {"list", {{{"Secret", "s"}, {"port", 1}}}}}},
               {"passwd", 1}};
  const std::string text = RedactedText(data);
  // The quotes make the one-letter values match as whole strings; a bare s would also be found in
  // "passwd".
  for (const char* secret : {"u-secret", "\"k\"", "\"s\""}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("\"fingerprint\":\"abc\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"port\":1"), std::string::npos) << text;
  // The value was the number 1, so this shows that non-string secrets are replaced as well.
  EXPECT_NE(text.find("\"passwd\":\"***REDACTED***\""), std::string::npos) << text;

  for (const char* key : {"token", "authToken", "clientSecret", "password", "PrivateKey", "certKey"})
    EXPECT_TRUE(IsSecretKey(key)) << key;
  // "publicKey" guards against widening the word list to a plain "key", which would hide it.
  for (const char* key : {"timestamp", "publicKey", "endpoint"}) EXPECT_FALSE(IsSecretKey(key)) << key;
}

}  // namespace
}  // namespace korvel::engine::websocket
