/*
 * Checks the derived token endpoint and dial target as values, without opening a connection.
 * Tables cover path prefixes, trailing slashes, default ports and IPv6 hosts, and single cases
 * cover a parse failure and query escaping.
 */
#include "engine/websocket/address.h"

#include <gtest/gtest.h>

namespace korvel::engine::websocket::internal {
namespace {

TEST(TokenURL, KeepsThePrefixWithoutItsFinalSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.test:8080/prefix/", "http://example.test:8080/prefix/api/client/token"},
      {"https://example.test", "https://example.test/api/client/token"},
      {"https://example.test///", "https://example.test/api/client/token"},
      {"https://[::1]:8443/a/b", "https://[::1]:8443/a/b/api/client/token"},
  };
  for (const auto& [base, want] : cases) {
    auto url = TokenURL(base);
    ASSERT_TRUE(url) << base << ": " << url.error().What();
    EXPECT_EQ(*url, want) << base;
  }
  // The space makes the host invalid. Just the prefix is compared, because the rest of the message
  // is libcurl's own wording.
  auto bad = TokenURL("http://exa mple");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("failed to parse base URL: ")) << bad.error().What();
}

TEST(WebSocketTarget, SchemeHostAndQuery) {
  struct Case {
    const char* base;
    bool tls;
    const char* host;
    const char* port;
    const char* authority;
  };
  // The "ws" row expects TLS and port 443, since "http" is the one scheme that turns TLS off.
  const Case cases[] = {
      {"http://example.test:8080/prefix/", false, "example.test", "8080", "example.test:8080"},
      {"https://example.test", true, "example.test", "443", "example.test"},
      {"ws://example.test", true, "example.test", "443", "example.test"},
      {"http://127.0.0.1", false, "127.0.0.1", "80", "127.0.0.1"},
      {"https://[::1]:9443", true, "::1", "9443", "[::1]:9443"},
  };
  for (const auto& c : cases) {
    // An empty user token leaves out its parameter, so one expected query fits every row.
    auto target = WebSocketTarget(c.base, "tok", "client", "");
    ASSERT_TRUE(target) << c.base << ": " << target.error().What();
    EXPECT_EQ(target->tls, c.tls) << c.base;
    EXPECT_EQ(target->host, c.host) << c.base;
    EXPECT_EQ(target->port, c.port) << c.base;
    EXPECT_EQ(target->authority, c.authority) << c.base;
    EXPECT_EQ(target->target, "/api/ws?clientType=client&token=tok") << c.base;
  }
  // Reserved characters must be escaped: a bare "&" in the token would start a new parameter. The
  // base path "/x" does not reach the target.
  auto with_user = WebSocketTarget("https://example.test/x", "a b&c", "client", "u/1=");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->target, "/api/ws?clientType=client&token=a%20b%26c&userToken=u%2F1%3D");
}

}  // namespace
}  // namespace korvel::engine::websocket::internal
