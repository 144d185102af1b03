/*
 * Runs FollowRedirect over a table of redirects, with no network, and checks IsRedirect on its
 * own. Each row gives the current address, method, status and Location, and either the next
 * request expected or the refusal's text. The loop builds the current request from the row with
 * kSent as its headers, then compares the four things a redirect may change: address, method, body
 * and headers. An empty expected address switches a row to the refusal check, and its other
 * expectations go unread.
 */
#include "lib/http/redirect.h"

#include <gtest/gtest.h>

namespace korvel::http {
namespace {

// The lower-case cookie shows that credential names are matched whatever their letters; Accept is
// no credential and has to survive every redirect that is followed.
const Headers kSent = {{"Authorization", "Bearer tok"}, {"cookie", "s=tok"}, {"X-CSRF-Token", "m"}, {"Accept", "*/*"}};
// What is left of kSent once the three credentials are erased.
const Headers kWithoutCredentials = {{"Accept", "*/*"}};

TEST(FollowRedirectTest, Rules) {
  struct Case {
    std::string name;
    std::string from;
    std::string method;
    long status;
    std::string location;
    // Empty: refused, with refusal in the error.
    std::string url;
    // In a followed row this differs from method only where a 301, 302 or 303 turned a POST or PUT
    // into a GET.
    std::string next_method;
    // Set only where a 307 or 308 repeats a body; the other three statuses clear it.
    bool body_kept = false;
    bool credentials_kept = true;
    // Looked for as a part of the error, so the parse failures can stop at the colon before curl's
    // own wording.
    std::string refusal;
    bool without_body = false;  // a POST or PUT sent with none
  };
  // Rows fill Case by position, so a refusal has to spell out the two flags before it. To trace
  // one: from http to https, both on portal:8080, the host is equal but the step up keeps the
  // session only from port 80 to port 443, so the request goes on without credentials. From https
  // on Portal to pORTAL:443 the origins are equal, as hosts are lowered and the left-out port is
  // filled in as 443, so they stay.
  const Case cases[] = {
      {"relative path", "http://h:1/a/b?q", "GET", 302, "/c?x=1", "http://h:1/c?x=1", "GET"},
      {"relative to the folder", "http://h:1/a/b", "GET", 301, "d", "http://h:1/a/d", "GET"},
      {"POST after 301 asks with GET", "http://h/a", "POST", 301, "/b", "http://h/b", "GET"},
      {"POST after 302 asks with GET", "http://h/a", "POST", 302, "/b", "http://h/b", "GET"},
      {"PUT after 303 asks with GET", "http://h/a", "PUT", 303, "/b", "http://h/b", "GET"},
      {"HEAD after 303 stays HEAD", "http://h/a", "HEAD", 303, "/b", "http://h/b", "HEAD"},
      {"307 repeats POST and its body", "http://h/a", "POST", 307, "/b", "http://h/b", "POST", true},
      {"308 repeats POST and its body", "http://h/a", "POST", 308, "/b", "http://h/b", "POST", true},
      {"http up to https on the same host", "http://portal/api", "GET", 301, "https://portal/api", "https://portal/api",
       "GET"},
      {"http up to https on the same host, default ports written", "http://portal:80/api", "GET", 302,
       "https://PORTAL:443/api", "https://PORTAL:443/api", "GET"},
      {"same host in other letters, its default port written", "https://Portal/a", "GET", 302,
       "https://pORTAL:443/b", "https://pORTAL:443/b", "GET"},
      {"307 repeats POST and its body up to https on the same host", "http://portal/x", "POST", 307,
       "https://portal/x", "https://portal/x", "POST", true},
      // Another port or scheme of the same host is another origin.
      {"another port of the same host", "https://portal/api/x", "GET", 302, "https://portal:8443/x",
       "https://portal:8443/x", "GET", false, false},
      {"another port of the same host on plain http", "http://Portal:80/a", "GET", 302, "http://pORTAL:9999/b",
       "http://pORTAL:9999/b", "GET", false, false},
      {"http up to https on the same port", "http://portal:8080/a", "GET", 301, "https://portal:8080/a",
       "https://portal:8080/a", "GET", false, false},
      {"http up to https from another port", "http://portal:8080/a", "GET", 301, "https://portal/a",
       "https://portal/a", "GET", false, false},
      {"http up to https on another host", "http://portal/a", "GET", 301, "https://cdn.example/a",
       "https://cdn.example/a", "GET", false, false},
      {"a subdomain", "https://portal.example/a", "GET", 302, "https://api.portal.example/a",
       "https://api.portal.example/a", "GET", false, false},
      {"POST after 302 to another host asks with GET", "https://portal/a", "POST", 302, "https://cdn.example/b",
       "https://cdn.example/b", "GET", false, false},
      {"307 of a GET to another host", "https://portal/a", "GET", 307, "https://cdn.example/b",
       "https://cdn.example/b", "GET", false, false},
      {"307 of a POST without a body to another host", "https://portal/a", "POST", 307, "https://cdn.example/b",
       "https://cdn.example/b", "POST", false, false, "", true},
      // A repeated body stays on its origin.
      {"307 of a POST to another host", "https://portal/a", "POST", 307, "https://cdn.example/b", "", "", false,
       true,
       "refusing to follow the redirect to \"https://cdn.example/b\": a 307 would send the POST request's body to "
       "another origin"},
      {"308 of a POST to another port", "https://portal/a", "POST", 308, "https://portal:8443/b", "", "", false,
       true,
       "refusing to follow the redirect to \"https://portal:8443/b\": a 308 would send the POST request's body to "
       "another origin"},
      {"307 of a PUT up to https on another port", "http://portal/a", "PUT", 307, "https://portal:8443/b", "", "",
       false, true,
       "refusing to follow the redirect to \"https://portal:8443/b\": a 307 would send the PUT request's body to "
       "another origin"},
      {"another host", "https://portal/a", "GET", 302, "https://cdn.example/b", "https://cdn.example/b", "GET",
       false, false},
      {"another host by a scheme-relative address", "https://portal/a", "GET", 302, "//127.0.0.1:9/b",
       "https://127.0.0.1:9/b", "GET", false, false},
      {"https down to http", "https://portal/a", "GET", 302, "http://portal/a", "", "", false, true,
       "refusing to follow the redirect to \"http://portal/a\": from https to plain http"},
      {"a file", "http://portal/a", "GET", 302, "file:///etc/passwd", "", "", false, true,
       "refusing to follow the redirect to \"file:///etc/passwd\": only http and https are followed"},
      {"ftp", "http://portal/a", "GET", 307, "ftp://portal/a", "", "", false, true,
       "refusing to follow the redirect to \"ftp://portal/a\": only http and https are followed"},
      {"a scheme curl does not know", "http://portal/a", "GET", 302, "x-app://portal/a", "", "", false, true,
       "refusing to follow the redirect to \"x-app://portal/a\": only http and https are followed"},
      {"a scheme without slashes", "http://portal/a", "GET", 302, "javascript:alert(1)", "", "", false, true,
       "failed to parse Location header \"javascript:alert(1)\": "},
      {"an unreadable Location", "http://portal/a", "GET", 302, "http://", "", "", false, true,
       "failed to parse Location header \"http://\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A GET or HEAD carries no body here, and without_body takes it from a POST: its 307 to
    // another host is then followed, since there is nothing to send to a foreign origin.
    const bool with_body = !c.without_body && c.method != "GET" && c.method != "HEAD";
    const Request current{.method = c.method, .url = c.from, .headers = kSent, .body = with_body ? "payload" : ""};
    auto next = FollowRedirect(current, c.status, c.location);
    if (c.url.empty()) {
      ASSERT_FALSE(next) << next->url;
      EXPECT_NE(next.error().What().find(c.refusal), std::string::npos) << next.error().What();
      continue;
    }
    ASSERT_TRUE(next) << next.error().What();
    EXPECT_EQ(next->url, c.url);
    EXPECT_EQ(next->method, c.next_method);
    EXPECT_EQ(next->body, c.body_kept ? "payload" : "");
    // Vectors compare names, values and order, so erasing the credentials must leave the other
    // headers as they were.
    EXPECT_EQ(next->headers, c.credentials_kept ? kSent : kWithoutCredentials);
  }
}

TEST(FollowRedirectTest, OnlyTheRedirectStatuses) {
  for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsRedirect(status)) << status;
  // 304, 305 and 306 lie between accepted numbers, so a plain range check from 301 to 308 would
  // fail here; 300 and 309 test the two ends.
  for (long status : {200, 300, 304, 305, 306, 309, 400}) EXPECT_FALSE(IsRedirect(status)) << status;
}

}  // namespace
}  // namespace korvel::http
