/*
 * Checks the text form of the engine's status against exact expected strings, at one fixed moment
 * in place of the real clock. One part feeds last-seen times straight to FormatLastSeen with the
 * process's zone set away from UTC; the other builds a StatusResponse by hand, renders it through
 * Table and compares the whole output, spaces included. A change of column width, padding or
 * rounding therefore shows up as a failed comparison of text.
 */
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

// Gives the moment t on the clock of a zone that lies offset from UTC. The offset changes the date
// that is printed, not the age, and is UTC unless given.
timefmt::DateTime Seen(timefmt::TimePoint t, std::chrono::seconds offset = 0s) {
  return timefmt::DateTimeOf(t, offset);
}

// Sets the process's zone to +08:00, so that a date formatted on the viewer's clock would come out
// 8 hours off the UTC rows below.
class LastSeenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // The C library reads TZ again here; setting the variable alone need not change a zone already
    // loaded.
    tzset();
  }
  // The zone belongs to the whole process, so it is taken back before other tests run.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// The viewer's zone (Asia/Shanghai here) plays no part: a date is shown on the
// clock of the zone the record carries.
TEST_F(LastSeenTest, CountsOrTheDateInTheRecordsZone) {
  struct Case {
    const char* name;
    timefmt::DateTime last_seen;
    const char* text;
  };
  // Last seen drops its fraction, now keeps its own. For "59.6 s" last seen is 06:29:01, the age
  // 59.6 s: still below a minute, so seconds are chosen, and rounding then prints 60. At 100 s the
  // age is 100.6 s, or 1.68 minutes, shown as 2m. 23 h 59 min is 23.98 hours, below the limit for
  // dates, and rounds to 24.0h.
  const Case cases[] = {
      {"now", Seen(kTableNow), "1s ago"},
      {"59.6 s", Seen(kTableNow - 59600ms), "60s ago"},
      {"just a minute", Seen(kTableNow - 60s), "1m ago"},
      {"100 s", Seen(kTableNow - 100s), "2m ago"},
      {"90 minutes", Seen(kTableNow - 90min), "1.5h ago"},
      {"just under a day", Seen(kTableNow - 23h - 59min), "24.0h ago"},
      {"25 hours, written in UTC", Seen(kTableNow - 25h), "2026-12-14 05:30:00"},
      {"25 hours, written at +08:00", Seen(kTableNow - 25h, 8h), "2026-12-14 13:30:00"},
      {"25 hours, written at -03:30", Seen(kTableNow - 25h, -3h - 30min), "2026-12-14 02:00:00"},
      {"the zero time, in UTC", timefmt::DateTime{}, "0001-01-01 00:00:00"},
      {"a little in the future", Seen(kTableNow + 5s), "0s ago"},  // -4.4 s reads as the present
      {"a year in the future", Seen(kTableNow + 24h * 365), "0s ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLastSeen(c.last_seen, kTableNow), c.text) << c.name;

  // Read from the engine's text, as the status command does.
  const std::pair<const char*, const char*> texts[] = {
      {"2026-12-13T06:00:00+08:00", "2026-12-13 06:00:00"},
      {"2026-12-13T06:00:00.999Z", "2026-12-13 06:00:00"},
      {"1600-01-01T00:00:00-05:00", "1600-01-01 00:00:00"},
  };
  // The clock time comes back as written, whatever its offset, and .999 is cut off, not rounded
  // up. The year 1600 lies before 1677, where a 64-bit count of nanoseconds from 1970 begins.
  for (const auto& [text, shown] : texts) {
    auto parsed = timefmt::ParseDateTime(text);
    // Ends the test on a text that does not parse, before the result is dereferenced below.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(FormatLastSeen(*parsed, kTableNow), shown) << text;
  }
}

// A peer last seen at the given moment, in UTC. The designated initializers must stay in the order
// in which PeerStatus declares its members.
tunnel::PeerStatus Peer(int64_t id, std::string name, bool connected, std::string endpoint, bool relay, bool local,
                        timefmt::TimePoint last_seen) {
  return {.SiteID = id,
          .SiteName = std::move(name),
          .Connected = connected,
          .LastSeen = Seen(last_seen),
          .Endpoint = std::move(endpoint),
          .IsRelay = relay,
          .IsLocal = local};
}

// Renders at kTableNow, so the ages in the expected text do not depend on when the test runs.
std::string Table(const tunnel::StatusResponse& status) {
  std::ostringstream out;
  PrintStatusTable(out, status, kTableNow);
  return out.str();
}

// The peers cover the choice of connection: "lab" is both relay and local and shows Local, "dc" is
// relay alone, "edge" is neither and shows Direct. The exit node, seen 3 s before, has an age of
// 3.6 s and shows 4s.
TEST(StatusTableTest, EngineExitNodeAndPeers) {
  tunnel::StatusResponse status{.Connected = true, .Registered = true, .Version = "1.5.2", .Agent = "Korvel CLI"};
  status.ExitNode = tunnel::ExitNodeStatus{.Connected = true, .LastSeen = Seen(kTableNow - 3s), .Endpoint = "198.18.0.1:21820"};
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
  // The escaped name takes 15 columns: lab, \x1b, [2J, \x09 and x are 3+4+3+4+1. With two spaces
  // between columns ENDPOINT starts at column 17, so the five Chinese characters, two columns
  // apiece, are followed by seven spaces. The lone byte 9b is not valid UTF-8 and is escaped too.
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

// Without a version the column stays as wide as its heading. An exit node is enough to replace "No
// peers connected" with the table, even when it is disconnected and has no endpoint.
TEST(StatusTableTest, ExitNodeAloneAndNothingAtAll) {
  tunnel::StatusResponse status{.Connected = true, .Registered = false, .Agent = "Korvel CLI"};
  EXPECT_EQ(Table(status),
            "AGENT       VERSION  STATUS\n"
            "Korvel CLI           Disconnected\n"
            "\n"
            "No peers connected\n");
  status.ExitNode = tunnel::ExitNodeStatus{.Connected = false, .LastSeen = Seen(kTableNow - 10s)};
  EXPECT_EQ(Table(status),
            "AGENT       VERSION  STATUS\n"
            "Korvel CLI           Disconnected\n"
            "\n"
            "SITE           ENDPOINT  STATUS        LAST SEEN  CONNECTION\n"
            "Korvel Server            Disconnected  11s ago    Direct\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::status::client
