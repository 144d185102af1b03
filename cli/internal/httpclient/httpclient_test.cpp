/*
 * Checks the user agent text, the order in which options apply, and what a server receives. The
 * first two need no network; the last sends three requests to a FakePortal and reads back the
 * recorded headers.
 */
#include "cli/internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::httpclient {
namespace {

using namespace std::chrono_literals;

TEST(HttpClientTest, UserAgentTexts) {
  // The version is spelled out here, so these texts change with version::kVersion.
  EXPECT_EQ(BuildUserAgent("korvel-cli", {}), "korvel-cli/1.5.2 (linux; amd64)");
  EXPECT_EQ(BuildUserAgent("  ", {" ", "", "self-update "}), "korvel-cli/1.5.2 (linux; amd64; self-update)");
  EXPECT_EQ(New().user_agent(), "korvel-cli/1.5.2 (linux; amd64)");
  EXPECT_EQ(New({WithExtra({"a"}), WithExtra({"b"})}).user_agent(), "korvel-cli/1.5.2 (linux; amd64; a; b)");
}

TEST(HttpClientTest, TimeoutOptionsApplyInOrder) {
  EXPECT_EQ(New().timeout(), 30s);
  // The last time-out wins: 10s is overwritten by 300s.
  EXPECT_EQ(New({WithTimeout(10s), WithTimeout(300s)}).timeout(), 300s);
  EXPECT_EQ(New({WithTimeout(0ms)}).timeout(), 0ms);
}

TEST(HttpClientTest, StampsTheAgentOnlyWhenTheRequestHasNone) {
  korvel::testing::FakePortal portal;
  ASSERT_TRUE(portal.ok());
  portal.RouteJson("GET", "/x", {{"ok", true}});
  Client client = New({WithExtra({"self-update"})});
  http::Request plain{.url = portal.base_url() + "/x"};
  http::Request own{.url = portal.base_url() + "/x", .headers = {{"User-Agent", "mine/1"}}};
  // A present but empty header counts as none, so this request must arrive with the client's
  // agent, just like plain.
  http::Request blank{.url = portal.base_url() + "/x", .headers = {{"User-Agent", ""}}};
  for (const auto* req : {&plain, &own, &blank}) ASSERT_TRUE(client.Do(task::Context::Background(), *req));
  // The requests were sent one after another, so the indexes follow the order plain, own, blank.
  auto recorded = portal.Requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].headers["User-Agent"], "korvel-cli/1.5.2 (linux; amd64; self-update)");
  EXPECT_EQ(recorded[1].headers["User-Agent"], "mine/1");
  EXPECT_EQ(recorded[2].headers["User-Agent"], "korvel-cli/1.5.2 (linux; amd64; self-update)");
  EXPECT_TRUE(plain.headers.empty());  // the caller's request is not changed
}

}  // namespace
}  // namespace korvel::cli::httpclient
