/*
 * Checks the JSON and text forms of the status, settings, report and log records, and the decoding
 * of request bodies. The record tests compare whole encoded strings, so they pin key order,
 * omitted members and number formats as well as values. They share a fixture that fixes the time
 * zone, since timestamps are written in local time. The request tests need no zone and use plain
 * TEST cases, feeding in JSON text and checking either the decoded fields or the exact error text.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "engine/api/log_records.h"
#include "engine/api/network_settings.h"
#include "engine/api/reports.h"
#include "engine/api/request_records.h"
#include "engine/api/status_records.h"
#include "lib/json/json.h"

namespace korvel::engine::api {
namespace {

using namespace std::chrono_literals;

// Runs the record tests in a fixed zone so local times are known.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_zone_ = old != nullptr;
    // The value is copied because the pointer from getenv may no longer be good once setenv
    // replaces the variable.
    if (had_zone_) old_zone_ = old;
    // POSIX zone text counts offsets west of UTC as positive, so -02 means UTC+2 and 14:05:09Z is
    // expected below as 16:05:09.
    setenv("TZ", "XYZ-02", 1);  // two hours east of UTC
    // tzset makes the C library read the changed variable; TearDown needs it for the same reason.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so had_zone_ decides between restoring
    // the text and removing the variable. Without this the fixed zone would leak into later tests
    // of the process.
    if (had_zone_) setenv("TZ", old_zone_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Seconds and nanoseconds are added first and then cast to the clock's own tick, so the fraction
  // survives as far as that tick allows.
  static timefmt::TimePoint At(int64_t unix_seconds, int64_t nanos = 0) {
    return timefmt::TimePoint(std::chrono::duration_cast<timefmt::TimePoint::duration>(
        std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
  }

 private:
  bool had_zone_ = false;
  std::string old_zone_;
};

constexpr int64_t k20250301 = 1740837909;  // 2025-03-01T14:05:09Z

// A default status still writes its flags, its counters and an empty "networkSettings" object,
// while error, version, agent, peers and exit node leave no key.
TEST_F(RecordsTest, EmptyStatusHasOnlyTheAlwaysMembers) {
  StatusResponse status;
  EXPECT_EQ(Dump(ToJSON(status)),
            R"({"connected":false,"registered":false,"terminated":false,"networkSettings":{},"txBytes":0,"rxBytes":0})");
}

TEST_F(RecordsTest, FullStatusInMemberOrderWithSiteKeysAsText) {
  StatusResponse status;
  status.Connected = true;
  status.Registered = true;
  // The last value is the terminal flag. Being false, it leaves no key in the expected error
  // object.
  status.Error = ClientError{"AUTH_EXPIRED", "token expired", false};
  status.Version = "1.5.2";
  status.Agent = "Korvel CLI";
  PeerStatus nine;
  nine.SiteID = 9;
  nine.Name = "office";
  nine.Connected = true;
  // Round trip times are written in nanoseconds: 25ms becomes 25000000, and the exit node's 3ms
  // becomes 3000000.
  nine.RTT = 25ms;
  // The 500000000 extra nanoseconds print as ".5", since trailing zeros of the fraction are
  // dropped.
  nine.LastSeen = At(k20250301, 500000000);
  nine.Endpoint = "192.0.2.1:51820";
  nine.HolepunchConnected = true;
  // This peer has no last-seen time and no endpoint: the zero time is still written, as year 1 in
  // UTC, while the endpoint key is missing.
  PeerStatus ten;
  ten.SiteID = 10;
  ten.IsRelay = true;
  // Site numbers become text keys and sort as text, so "10" is expected before "9" although 9
  // comes first here.
  status.PeerStatuses = {{9, nine}, {10, ten}};
  status.Settings.MTU = 1280;
  // The empty last field leaves no key in the expected exit node object.
  status.ExitNode = ExitNodeStatus{true, 3ms, At(k20250301), ""};
  status.TxBytes = 1234;
  status.RxBytes = 5678;

  EXPECT_EQ(Dump(ToJSON(status)),
            R"({"connected":true,"registered":true,"terminated":false,)"
            R"("error":{"code":"AUTH_EXPIRED","message":"token expired"},"version":"1.5.2","agent":"Korvel CLI",)"
            R"("peers":{"10":{"siteId":10,"name":"","connected":false,"rtt":0,"lastSeen":"0001-01-01T00:00:00Z",)"
            R"("isRelay":true,"isLocal":false,"holepunchConnected":false},)"
            R"("9":{"siteId":9,"name":"office","connected":true,"rtt":25000000,)"
            R"("lastSeen":"2025-03-01T16:05:09.5+02:00","endpoint":"192.0.2.1:51820","isRelay":false,)"
            R"("isLocal":false,"holepunchConnected":true}},)"
            R"("networkSettings":{"mtu":1280},)"
            R"("exitNode":{"connected":true,"rtt":3000000,"lastSeen":"2025-03-01T16:05:09+02:00"},)"
            R"("txBytes":1234,"rxBytes":5678})");
}

TEST_F(RecordsTest, ClientErrorTerminalOnlyWhenTrue) {
  EXPECT_EQ(Dump(ToJSON(ClientError{"TERMINATED", "bye", true})),
            R"({"code":"TERMINATED","message":"bye","terminal":true})");
  // Code and message are written even when empty; only the terminal flag is optional.
  EXPECT_EQ(Dump(ToJSON(ClientError{"", "", false})), R"({"code":"","message":""})");
}

TEST_F(RecordsTest, PeerAddressOnlyWhenSet) {
  PeerStatus peer;
  peer.SiteID = 3;
  // The address is expected between "isLocal" and "holepunchConnected", so its place in the order
  // is pinned too.
  peer.PeerIP = "100.90.1.3";
  EXPECT_EQ(Dump(ToJSON(peer)),
            R"({"siteId":3,"name":"","connected":false,"rtt":0,"lastSeen":"0001-01-01T00:00:00Z",)"
            R"("isRelay":false,"isLocal":false,"peerAddress":"100.90.1.3","holepunchConnected":false})");
}

TEST_F(RecordsTest, NetworkSettingsOmitEveryEmptyMember) {
  NetworkSettings settings;
  EXPECT_EQ(Dump(ToJSON(settings)), "{}");
  settings.MTU = 0;  // set to 0 is still written
  EXPECT_EQ(Dump(ToJSON(settings)), R"({"mtu":0})");

  settings.TunnelRemoteAddress = "203.0.113.5";
  settings.MTU = 1420;
  settings.DNSServers = {"100.90.128.1"};
  settings.IPv4Addresses = {"100.90.1.2"};
  settings.IPv4SubnetMasks = {"255.255.255.0"};
  // The first route has no gateway and is not the default, so it shows two keys; the second shows
  // all four.
  settings.IPv4IncludedRoutes = {{"10.1.0.0", "255.255.0.0", "", false}, {"0.0.0.0", "0.0.0.0", "100.90.1.1", true}};
  // With mask and gateway empty, only the destination address remains.
  settings.IPv4ExcludedRoutes = {{"192.168.0.0", "", "", false}};
  EXPECT_EQ(Dump(ToJSON(settings)),
            R"({"tunnel_remote_address":"203.0.113.5","mtu":1420,"dns_servers":["100.90.128.1"],)"
            R"("ipv4_addresses":["100.90.1.2"],"ipv4_subnet_masks":["255.255.255.0"],)"
            R"("ipv4_included_routes":[{"destination_address":"10.1.0.0","subnet_mask":"255.255.0.0"},)"
            R"({"destination_address":"0.0.0.0","subnet_mask":"0.0.0.0","gateway_address":"100.90.1.1",)"
            R"("is_default":true}],"ipv4_excluded_routes":[{"destination_address":"192.168.0.0"}]})");
}

TEST_F(RecordsTest, ReportsWriteEveryMemberAndNullForAbsentLists) {
  DiagnosticReport report;
  // 120000000 nanoseconds print as ".12".
  report.Timestamp = At(k20250301, 120000000);
  report.OverallStatus = "warn";
  report.Summary = "1 warning";
  // The second item has zero latency and an empty message, and both must still be written, unlike
  // empty members of the network settings.
  report.Items = {{"gateway", "默认网关", "pass", 3, "ok"}, {"controller", "控制面", "warn", 0, ""}};
  EXPECT_EQ(Dump(ToJSON(report)),
            R"({"timestamp":"2025-03-01T16:05:09.12+02:00","overallStatus":"warn","summary":"1 warning",)"
            R"("items":[{"key":"gateway","name":"默认网关","status":"pass","latencyMs":3,"message":"ok"},)"
            R"({"key":"controller","name":"控制面","status":"warn","latencyMs":0,"message":""}]})");

  RoutingRulesReport rules;
  rules.Mode = "split";
  // Only one route list is filled. The other must come out as [], while the two optional lists
  // left unset must come out as null.
  rules.ExcludedRoutes = {"192.168.0.0/16"};
  rules.DNSProxyIP = "8.8.8.8";
  rules.BypassLAN = true;
  EXPECT_EQ(Dump(ToJSON(rules)),
            R"({"mode":"split","matchDomains":null,"includedRoutes":[],"excludedRoutes":["192.168.0.0/16"],)"
            R"("dnsProxyIP":"8.8.8.8","primaryTunnelIP":"","dnsServers":null,"bypassLAN":true})");
  // A list that is present but empty must give [] and not null, so a reader can tell the two
  // apart.
  rules.MatchDomains = std::vector<std::string>{};
  rules.DNSServers = std::vector<std::string>{"100.90.128.1"};
  json::OrderedJson json = ToJSON(rules);
  EXPECT_EQ(Dump(json["matchDomains"]), "[]");
  EXPECT_EQ(Dump(json["dnsServers"]), R"(["100.90.128.1"])");
}

TEST_F(RecordsTest, LogEntriesAndExportText) {
  // The first entry is 7 nanoseconds past the second, which JSON shows as ".000000007" and the
  // text export drops. The second is 61 seconds later, so 16:05:09 becomes 16:06:10.
  std::vector<internal::logger::LogEntry> entries = {
      {1, At(k20250301, 7), "info", "Starting HTTP server on socket /var/run/korvel.sock"},
      {2, At(k20250301 + 61), "error", "websocket: dial failed"},
  };
  EXPECT_EQ(Dump(ToJSON(entries)),
            R"([{"id":1,"timestamp":"2025-03-01T16:05:09.000000007+02:00","level":"info",)"
            R"("message":"Starting HTTP server on socket /var/run/korvel.sock"},)"
            R"({"id":2,"timestamp":"2025-03-01T16:06:10+02:00","level":"error","message":"websocket: dial failed"}])");
  EXPECT_EQ(Dump(ToJSON(std::vector<internal::logger::LogEntry>{})), "[]");
  EXPECT_EQ(ExportText(entries),
            "[2025-03-01 16:05:09] [INFO] Starting HTTP server on socket /var/run/korvel.sock\n"
            "[2025-03-01 16:06:10] [ERROR] websocket: dial failed\n");
}

TEST_F(RecordsTest, InvalidUTF8IsReplaced) {
  EXPECT_EQ(Dump(Acknowledgement("a\xff<b>")), R"({"status":"a\ufffd\u003cb\u003e"})");
}

// "ID", "SECRET", "Mtu" and "interfacename" differ from the table's spelling only in case and must
// still match, while "extra" matches nothing and must not cause an error.
TEST(RequestRecords, ConnectionRequestKeysIgnoreCaseAndUnknownKeys) {
  Result<ConnectionRequest> request = DecodeConnectionRequest(R"({
      "ID": "client-1", "SECRET": "s", "endpoint": "https://ctl.example",
      "userToken": "u", "Mtu": 1280, "dns": "1.1.1.1", "dnsProxyIP": "100.90.128.1",
      "upstreamDNS": ["8.8.8.8:53", null], "interfacename": "korvel9", "holepunch": true,
      "forceRelay": true, "pingInterval": "3s", "pingTimeout": "5s", "matchDomains": ["corp.example"],
      "fingerprint": {"hostname": "box"}, "postures": {"firewall": true}, "extra": [1, 2]})");
  ASSERT_TRUE(request.has_value()) << request.error().What();
  EXPECT_EQ(request->ID, "client-1");
  EXPECT_EQ(request->Secret, "s");
  EXPECT_EQ(request->Endpoint, "https://ctl.example");
  EXPECT_EQ(request->UserToken, "u");
  EXPECT_EQ(request->MTU, 1280);
  EXPECT_EQ(request->DNS, "1.1.1.1");
  EXPECT_EQ(request->DNSProxyIP, "100.90.128.1");
  // The null in the list keeps its place as an empty string.
  EXPECT_EQ(request->UpstreamDNS, (std::vector<std::string>{"8.8.8.8:53", ""}));
  EXPECT_EQ(request->InterfaceName, "korvel9");
  EXPECT_TRUE(request->Holepunch);
  EXPECT_TRUE(request->ForceRelay);
  EXPECT_EQ(request->PingInterval, "3s");
  EXPECT_EQ(request->PingTimeout, "5s");
  EXPECT_EQ(request->MatchDomains, (std::vector<std::string>{"corp.example"}));
  // ASSERT stops the test here if the optional is empty, so the next line never dereferences an
  // unset value.
  ASSERT_TRUE(request->Fingerprint.has_value());
  EXPECT_EQ((*request->Fingerprint)["hostname"], "box");
  ASSERT_TRUE(request->Postures.has_value());
  EXPECT_EQ((*request->Postures)["firewall"], true);
}

TEST(RequestRecords, AbsentAndNullLeaveMembersEmptyAndTheLastKeyWins) {
  // "id" and "Id" are different keys to JSON but the same member to the decoder, so both are
  // stored in turn and "second" remains.
  Result<ConnectionRequest> request =
      DecodeConnectionRequest(R"({"id": "first", "Id": "second", "secret": null, "fingerprint": null})");
  ASSERT_TRUE(request.has_value()) << request.error().What();
  EXPECT_EQ(request->ID, "second");
  EXPECT_EQ(request->Secret, "");
  EXPECT_FALSE(request->Fingerprint.has_value());
  EXPECT_EQ(request->MTU, 0);

  // The key that was not sent must leave its optional unset, so a caller can tell which half of
  // the metadata came in.
  Result<MetadataChangeRequest> metadata = DecodeMetadataChangeRequest(R"({"postures": {"av": "on"}})");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_FALSE(metadata->Fingerprint.has_value());
  EXPECT_TRUE(metadata->Postures.has_value());

  // A body of just null is accepted and gives a default record.
  Result<PowerModeRequest> mode = DecodePowerModeRequest("null");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->Mode, "");
}

TEST(RequestRecords, DecoderErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The cases cover an empty body, a wrong type for each kind of member, and a body that is not an
  // object. 99999999999 is a valid integer but exceeds the int limit of 2147483647, so it gets the
  // range message instead of the type one.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"mtu": "1280"})", R"(member "mtu": want an integer)"},
      {R"({"mtu": 1280.5})", R"(member "mtu": want an integer)"},
      {R"({"mtu": 99999999999})", R"(member "mtu": want an integer in range)"},
      {R"({"id": 7})", R"(member "id": want a string)"},
      {R"({"holepunch": "yes"})", R"(member "holepunch": want a boolean)"},
      {R"({"upstreamDNS": "8.8.8.8"})", R"(member "upstreamDNS": want a list of strings)"},
      {R"({"fingerprint": [1]})", R"(member "fingerprint": want an object)"},
      {"[]", "want a JSON object"},
  };
  for (const Case& c : cases) {
    Result<ConnectionRequest> request = DecodeConnectionRequest(c.body);
    // The body is added to the failure message so the failing case can be told apart in the loop.
    ASSERT_FALSE(request.has_value()) << c.body;
    EXPECT_EQ(request.error().What(), c.error) << c.body;
  }
  // Syntax errors never echo the body.
  Result<ConnectionRequest> broken = DecodeConnectionRequest(R"({"secret": "hunter2)");
  ASSERT_FALSE(broken.has_value());
  // The body has 19 characters, with the value's opening quote at column 12 and hunter2 in 13 to
  // 19, so column 20 is the point just past the end.
  EXPECT_EQ(broken.error().What(), "line 1, column 20: expected the rest of a string, found the end of the input");
}

TEST(RequestRecords, JITRequestKeys) {
  // The key is sent in capitals to show that this decoder ignores case as well.
  Result<JITConnectionRequest> jit = DecodeJITConnectionRequest(R"({"SITE": "12"})");
  ASSERT_TRUE(jit.has_value());
  EXPECT_EQ(jit->Site, "12");
}

}  // namespace
}  // namespace korvel::engine::api
