#include "cli/cmd/status/client/status_table.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

namespace korvel::cli::cmd::status::client {
namespace {

using namespace std::chrono_literals;

// Counts start at the whole second of last seen, so they are 0.6 s longer here.
const timefmt::TimePoint kTableNow = *timefmt::ParseRFC3339("2026-12-15T06:30:00.6Z");

class LastSeenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(LastSeenTest, InTheLocalZone) {
  struct Case {
    const char* name;
    timefmt::TimePoint last_seen;
    const char* text;
  };
  const Case cases[] = {
      {"now", kTableNow, "1s ago"},
      {"59.6 s", kTableNow - 59600ms, "60s ago"},
      {"just a minute", kTableNow - 60s, "1m ago"},
      {"100 s", kTableNow - 100s, "2m ago"},
      {"90 minutes", kTableNow - 90min, "1.5h ago"},
      {"just under a day", kTableNow - 23h - 59min, "24.0h ago"},
      {"25 hours: the local date and time", kTableNow - 25h, "2026-12-14 13:30:00"},
      {"the zero time, in UTC", timefmt::ZeroTime(), "0001-01-01 00:00:00"},
      {"a little in the future", kTableNow + 5s, "-4s ago"},  // -4.4 s
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLastSeen(c.last_seen, kTableNow), c.text) << c.name;
}

tunnel::PeerStatus Peer(int64_t id, std::string name, bool connected, std::string endpoint, bool relay, bool local,
                        timefmt::TimePoint last_seen) {
  return {.SiteID = id,
          .SiteName = std::move(name),
          .Connected = connected,
          .LastSeen = last_seen,
          .Endpoint = std::move(endpoint),
          .IsRelay = relay,
          .IsLocal = local};
}

std::string Table(const tunnel::StatusResponse& status) {
  std::ostringstream out;
  PrintStatusTable(out, status, kTableNow);
  return out.str();
}

TEST(StatusTableTest, EngineExitNodeAndPeers) {
  tunnel::StatusResponse status{.Connected = true, .Registered = true, .Version = "1.5.2", .Agent = "Korvel CLI"};
  status.ExitNode = tunnel::ExitNodeStatus{.Connected = true, .LastSeen = kTableNow - 3s, .Endpoint = "198.18.0.1:21820"};
  status.PeerStatuses[9] = Peer(9, "office", true, "198.18.0.9:51820", false, true, kTableNow - 100s);
  status.PeerStatuses[10] = Peer(10, "lab", false, "", true, true, kTableNow - 90min);
  status.PeerStatuses[11] = Peer(11, "dc", true, "198.18.0.11:51820", true, false, kTableNow);
  status.PeerStatuses[12] = Peer(12, "edge", true, "198.18.0.12:51820", false, false, kTableNow);
  EXPECT_EQ(Table(status),
            "AGENT       VERSION  STATUS\n"
            "Korvel CLI  1.5.2    Connected\n"
            "\n"
            "SITE           ENDPOINT           STATUS        LAST SEEN  CONNECTION\n"
            "Korvel Server  198.18.0.1:21820   Connected     4s ago     Direct\n"
            "office         198.18.0.9:51820   Connected     2m ago     Local\n"
            "lab                               Disconnected  1.5h ago   Local\n"
            "dc             198.18.0.11:51820  Connected     1s ago     Relay\n"
            "edge           198.18.0.12:51820  Connected     1s ago     Direct\n");
}

// Site names are the portal's, passed on by the engine: Chinese ones line up
// by terminal columns, escape sequences and tabs show escaped.
TEST(StatusTableTest, ChineseAndHostileSiteNames) {
  tunnel::StatusResponse status{.Connected = true, .Registered = true, .Version = "1.5.2\x1b[8m", .Agent = "Korvel CLI"};
  status.PeerStatuses[9] = Peer(9, "上海办公室", true, "198.18.0.9:51820", false, true, kTableNow - 100s);
  status.PeerStatuses[10] = Peer(10, "lab\x1b[2J\tx", false, "\x9b", true, true, kTableNow - 90min);
  EXPECT_EQ(Table(status),
            "AGENT       VERSION       STATUS\n"
            "Korvel CLI  1.5.2\\x1b[8m  Connected\n"
            "\n"
            "SITE             ENDPOINT          STATUS        LAST SEEN  CONNECTION\n"
            "上海办公室       198.18.0.9:51820  Connected     2m ago     Local\n"
            "lab\\x1b[2J\\x09x  \\x9b              Disconnected  1.5h ago   Local\n");
}

TEST(StatusTableTest, ConnectedNeedsRegisteredToo) {
  EXPECT_EQ(FormatStatus({.Connected = true, .Registered = false}), "Disconnected");
  EXPECT_EQ(FormatStatus({.Connected = false, .Registered = true}), "Disconnected");
}

TEST(StatusTableTest, ExitNodeAloneAndNothingAtAll) {
  tunnel::StatusResponse status{.Connected = true, .Registered = false, .Agent = "Korvel CLI"};
  EXPECT_EQ(Table(status),
            "AGENT       VERSION  STATUS\n"
            "Korvel CLI           Disconnected\n"
            "\n"
            "No peers connected\n");
  status.ExitNode = tunnel::ExitNodeStatus{.Connected = false, .LastSeen = kTableNow - 10s};
  EXPECT_EQ(Table(status),
            "AGENT       VERSION  STATUS\n"
            "Korvel CLI           Disconnected\n"
            "\n"
            "SITE           ENDPOINT  STATUS        LAST SEEN  CONNECTION\n"
            "Korvel Server            Disconnected  11s ago    Direct\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::status::client
