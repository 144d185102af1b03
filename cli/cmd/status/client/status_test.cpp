/*
 * Runs the status command against a fake engine and compares everything it prints. Each test sets
 * what the engine answers, or leaves it silent, and then calls Run, which hands the command a
 * fixed clock and the fixture's engine client. The account line comes first in the output,
 * followed by the tables, the record as JSON or a line saying there is no tunnel.
 */
#include "cli/cmd/status/client/status.h"

#include <gtest/gtest.h>

#include "cli/cmd/testing/fake_engine_fixture.h"

namespace korvel::cli::cmd::status::client {
namespace {

// A whole second, so ages are exact: a peer seen at 06:29:50 shows "10s ago".
const timefmt::TimePoint kNow = *timefmt::ParseRFC3339("2026-12-15T06:30:00Z");

// The engine's record with members the control client does not know.
const char* kRecord = R"({
  "connected": true, "registered": true, "terminated": false, "version": "1.5.2", "agent": "Korvel CLI",
  "peers": {
    "9": {"siteId": 9, "name": "a<b>&c", "connected": true, "rtt": 1500000, "lastSeen": "2026-12-15T06:29:50Z",
          "endpoint": "198.18.0.9:51820", "isRelay": false, "isLocal": false, "holepunchConnected": true},
    "10": {"siteId": 10, "name": "lab", "connected": false, "rtt": 0, "lastSeen": "0001-01-01T00:00:00Z",
           "isRelay": true, "isLocal": false}},
  "networkSettings": {"mtu": 1280, "dns_servers": ["100.96.0.1"], "ipv4_address": "100.96.0.5"},
  "txBytes": 10})";

// Holds the options that point the command at the fake engine and at kNow; a test has to set its
// routes before it calls Run.
class StatusTest : public testing::FakeEngineTest {
 protected:
  // The base class is set up first, since the engine client is taken from it.
  void SetUp() override {
    FakeEngineTest::SetUp();
    options_.engine = EngineClient();
    options_.now = [] { return kNow; };
  }
  Status Run(bool json) { return ClientStatusWith(world_.cmd(), {.json = json}, options_); }
  void ServeStatus(const std::string& body) { Serve("/status", body); }

  StatusOptions options_;
};

// The peer "lab" carries the zero time, which is far more than 24 hours ago and so prints as a
// date, and it has no endpoint, which leaves the cell blank. The name with < and & appears
// unchanged here; the escaping belongs to the JSON form.
TEST_F(StatusTest, AccountAndTables) {
  world_.LogIn("ann@example.com", "https://portal.example.com");
  ServeStatus(kRecord);
  ASSERT_TRUE(Run(false));
  EXPECT_EQ(world_.Out(),
            "账号: ann@example.com @ https://portal.example.com\n"
            "AGENT       VERSION  STATUS\n"
            "Korvel CLI  1.5.2    Connected\n"
            "\n"
            "SITE    ENDPOINT          STATUS        LAST SEEN            CONNECTION\n"
            "a<b>&c  198.18.0.9:51820  Connected     10s ago              Direct\n"
            "lab                       Disconnected  0001-01-01 00:00:00  Relay\n");
  EXPECT_EQ(world_.Err(), "");
}

// The record leaves out version, peers and network settings: missing members are no error and show
// as an empty cell or as no peers. Having no account does not keep the engine's status from being
// shown.
TEST_F(StatusTest, NotLoggedInWithARunningEngine) {
  ServeStatus(R"({"connected": false, "registered": false, "terminated": false, "agent": "Korvel CLI"})");
  ASSERT_TRUE(Run(false));
  EXPECT_EQ(world_.Out(),
            "账号: 未登录 (可运行 'korvel login' 登录)\n"
            "AGENT       VERSION  STATUS\n"
            "Korvel CLI           Disconnected\n"
            "\n"
            "No peers connected\n");
}

// An rtt of 1500000 is 1.5 ms. The missing endpoint of "lab" stays missing and does not turn into
// an empty text, while the false and zero members are written out. The members of networkSettings
// come in alphabetical order, not in that of the record.
TEST_F(StatusTest, JsonIsTheClientsViewOfTheRecord) {
  ServeStatus(kRecord);
  ASSERT_TRUE(Run(true));
  // Site ids as texts in order ("10" before "9"), HTML characters escaped,
  // unknown members gone, durations in nanoseconds.
  EXPECT_EQ(world_.Out(), R"(账号: 未登录 (可运行 'korvel login' 登录)
{
  "connected": true,
  "registered": true,
  "terminated": false,
  "version": "1.5.2",
  "agent": "Korvel CLI",
  "peers": {
    "10": {
      "siteId": 10,
      "name": "lab",
      "connected": false,
      "rtt": 0,
      "lastSeen": "0001-01-01T00:00:00Z",
      "isRelay": true,
      "isLocal": false
    },
    "9": {
      "siteId": 9,
      "name": "a\u003cb\u003e\u0026c",
      "connected": true,
      "rtt": 1500000,
      "lastSeen": "2026-12-15T06:29:50Z",
      "endpoint": "198.18.0.9:51820",
      "isRelay": false,
      "isLocal": false
    }
  },
  "networkSettings": {
    "dns_servers": [
      "100.96.0.1"
    ],
    "ipv4_address": "100.96.0.5",
    "mtu": 1280
  }
}
)");
}

// No engine is no error for the plain form; under --json there is no record
// for the script reading it, which the status tells.
TEST_F(StatusTest, NoEngineIsNoErrorButForJson) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain");
    // Both rounds share one world, so the text of the first must go before the second is compared.
    world_.ClearOutput();
    auto st = Run(json);
    EXPECT_EQ(st.has_value(), !json);
    // error() may be read only when the result holds one, hence the second check of st.
    if (json && !st) {
      EXPECT_EQ(st.error().What(), "no client is currently running");
    }
    EXPECT_EQ(world_.Out(),
              "账号: 未登录 (可运行 'korvel login' 登录)\n"
              "隧道: 未建立网络连接 (可运行 'sudo korvel up' 建立连接)\n");
  }
}

TEST_F(StatusTest, StatusThatCannotBeReadFails) {
  // The health route answers, so the engine counts as running and the failure comes from /status.
  // The message joins the status code and the body, and the command both returns it and prints it
  // with "Error: " in front.
  engine().RouteJson("GET", "/health", {{"status", "ok"}});
  engine().Route("GET", "/status", {.status = 500, .body = "busy"});
  auto st = Run(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "unexpected status code 500: busy");
  EXPECT_EQ(world_.Err(), "Error: unexpected status code 500: busy\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::status::client
