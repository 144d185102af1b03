// `korvel list` as a user runs it: the built program with a temporary HOME
// against a fake portal.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmd/list/logged_in_test_support.h"
#include "cli/cmd/testing/run_korvel.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/json/json.h"
#include "tests/fixtures/control_server/test_ca.h"
#include "tests/fixtures/namespace/private_mounts.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::list {
namespace {

using korvel::testing::Answer;
using korvel::testing::FakePortal;
using testing::RunKorvel;
using testing::TempHome;

TEST(ListProgram, ANewUserIsToldBeforeAnyRequest) {
  // LogIn is not called, so the home holds no account. The cases cover the parent, a child, the
  // alias and a flag, as each way in has to meet the login check first.
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"list", "apps"}, {"ls", "-d"}}) {
    TempHome home;
    auto result = RunKorvel(args, home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: not logged in\n");
  }
}

TEST(ListProgram, ListsWhatThePortalGrants) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  // One reply serves both listings: the apps come from "list" and the resources from
  // "privateResources".
  portal.Route("GET", "/api/app/my-apps", {.body = R"({"code":0,"data":{
      "list":[{"name":"Wiki","url":"https://wiki.corp","mode":"http"}],
      "privateResources":[{"name":"DB","mode":"host","alias":"db.corp","aliasAddress":"100.90.128.2",
                           "destination":"10.0.0.2","destinationPort":5432}]}})"});
  TempHome home;
  LogIn(home, portal.base_url());

  auto plain = RunKorvel({"list"}, home);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  // Without details a resource shows as its alias alone; its name DB does not appear.
  EXPECT_EQ(plain.out, "db.corp\n");

  auto details = RunKorvel({"list", "-d"}, home);
  // The vip is the aliasAddress, and the target joins destination and destinationPort.
  EXPECT_EQ(details.out, "db.corp\tname=DB, vip=100.90.128.2, target=10.0.0.2:5432, mode=host\n");

  auto apps = RunKorvel({"list", "apps"}, home);
  EXPECT_EQ(apps.status, 0);
  // The mode is shown in capitals, and the four letters of Wiki are followed by twelve spaces to
  // fill 16 characters.
  EXPECT_EQ(apps.out, "[HTTP]\tWiki            \thttps://wiki.corp\n");

  // The details flags belong to the resources listing only.
  auto apps_details = RunKorvel({"list", "apps", "-d"}, home);
  EXPECT_EQ(apps_details.status, 1);
  EXPECT_EQ(apps_details.out, "");
  EXPECT_EQ(apps_details.err, "Error: unknown shorthand flag: 'd' in -d\n");

  auto requests = portal.Requests();
  // Four commands ran but only three asked the portal: the refused -d ended while the flags were
  // parsed.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/api/app/my-apps");
    // The session that LogIn stored goes out twice in each request, as a bearer token and as a
    // cookie.
    EXPECT_EQ(request.headers.value("Authorization", ""), "Bearer tok-1");
    EXPECT_EQ(request.headers.value("Cookie", ""), "korvel_entry_session=tok-1");
  }
}

// A hostile portal's names would retitle the window, clear the screen or
// reorder the line: they show escaped, in listings and in the portal's error
// message alike.
TEST(ListProgram, PortalTextsShowEscaped) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  portal.Route("GET", "/api/app/my-apps", {.body = R"({"code":0,"data":{
      "list":[{"name":"Wiki\u001b]0;owned\u0007","url":"https://wiki.corp\u001b[2J\u200e","mode":"http\u009b\u200f"}],
      "privateResources":[{"name":"DB\u001b[31m","mode":"host\u061c","alias":"db\u001b[2K\r.corp",
                           "aliasAddress":"100.90.128.2","destination":"10.0.0.2\u007f","destinationPort":5432}]}})"});
  TempHome home;
  LogIn(home, portal.base_url());

  auto plain = RunKorvel({"list"}, home);
  EXPECT_EQ(plain.out, R"(db\x1b[2K\x0d.corp)" "\n");
  auto details = RunKorvel({"list", "-d"}, home);
  EXPECT_EQ(details.out, R"(db\x1b[2K\x0d.corp)" "\t"
                         R"(name=DB\x1b[31m, vip=100.90.128.2, target=10.0.0.2\x7f:5432, mode=host\u061c)" "\n");
  auto apps = RunKorvel({"list", "apps"}, home);
  // The padding is counted on the escaped text: the name is 20 characters long when escaped and
  // gets no spaces, while its 14 raw characters would have got two.
  EXPECT_EQ(apps.out, R"([HTTP\u009b\u200f])" "\t" R"(Wiki\x1b]0;owned\x07)" "\t" R"(https://wiki.corp\x1b[2J\u200e)" "\n");

  portal.Route("GET", "/api/app/my-apps", {.body = R"({"code":403,"message":"Forbidden\u001b[2J"})"});
  auto refused = RunKorvel({"list"}, home);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
}

// Patterns and names are lowered in every script, whatever the user's locale.
TEST(ListProgram, LabelPatternsMatchInAnyLetterCase) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  // The first three resources each match through another field: School by its alias, the Moscow
  // database by its name and Web by its mode. Other matches no pattern and must never appear.
  portal.Route("GET", "/api/app/my-apps", {.body = R"({"code":0,"data":{"list":[],"privateResources":[
      {"name":"School","mode":"host","alias":"ÉCOLE.corp","aliasAddress":"100.90.128.2"},
      {"name":"МОСКВА-DB","mode":"host","alias":"db.corp","aliasAddress":"100.90.128.3"},
      {"name":"Web","mode":"ÜBER","alias":"web.corp","aliasAddress":"100.90.128.4"},
      {"name":"Other","mode":"host","alias":"other.corp","aliasAddress":"100.90.128.5"}]}})"});
  TempHome home;
  LogIn(home, portal.base_url());
  struct Case {
    std::vector<std::string> patterns;
    std::string out;
  } cases[] = {
      {{"école"}, "ÉCOLE.corp\n"},
      {{"ÉCOLE"}, "ÉCOLE.corp\n"},
      {{"москва"}, "db.corp\n"},
      {{"über", " МОСКВА "}, "db.corp\nweb.corp\n"},
      {{"ecole"}, ""},  // an accent is no letter case
  };
  // The locale is set for the korvel process. In "C" the system's own case functions know only
  // ASCII letters, so lowering that relied on them would miss É, М and Ü.
  for (const std::string locale : {"C", "C.UTF-8"}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {"list"};
      // Each pattern gets its own -l, and a resource is listed when one of them matches. The lines
      // keep the portal's order, not that of the patterns: über and МОСКВА give db.corp before
      // web.corp. The spaces around МОСКВА test the trimming.
      for (const std::string& pattern : c.patterns) args.insert(args.end(), {"-l", pattern});
      auto result = RunKorvel(args, home, {{"LC_ALL", locale}});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, c.out) << locale << " " << c.patterns.front();
    }
  }
}

// A refusal, and an empty reply (no data, so no empty list), are reported
// once and list nothing.
TEST(ListProgram, ARefusedOrEmptyReplyIsReportedOnce) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  TempHome home;
  LogIn(home, portal.base_url());
  // The refusal is told by the code in the JSON body, not by the HTTP status, which stays at the
  // default 200 that the second row's message shows.
  struct Case {
    std::string name;
    Answer answer;
    std::string error;
  } cases[] = {
      {"refused", {.body = R"({"code":403,"message":"Forbidden"})"}, "Unauthorized. Try logging in again."},
      {"empty 200", {.body = ""}, "the portal sent an empty reply (HTTP 200)"},
      {"empty 204", {.status = 204}, "the portal sent an empty reply (HTTP 204)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the same route again replaces the previous case's answer, so one portal and one
    // login serve the whole table.
    portal.Route("GET", "/api/app/my-apps", c.answer);
    auto result = RunKorvel({"list"}, home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Compares all of standard error, so a second report of the same failure would not pass.
    EXPECT_EQ(result.err, "Error: 获取已授权资源列表失败: " + c.error + "\n");
  }
}

// The smallest reply that still lists something: an alias is enough for a line, without an address
// or a destination.
const std::string kGranted =
    R"({"code":0,"data":{"list":[],"privateResources":[{"name":"DB","mode":"host","alias":"db.corp"}]}})";

// The location is sent just as given, so callers can test relative paths and full addresses alike.
Answer RedirectTo(const std::string& location, int status = 302) {
  return {.status = status, .headers = {{"Location", location}}};
}

// A portal that moved its API: the new address is asked, with the
// credentials on the portal's own origin and without them anywhere else:
// another host, or another port of the portal's own host (both stand-ins
// listen on 127.0.0.1), where whatever listens is another server.
TEST(ListProgram, FollowsThePortalsRedirects) {
  FakePortal portal, elsewhere;
  ASSERT_TRUE(portal.ok() && elsewhere.ok());
  // Both addresses reach the server elsewhere. The first differs from the portal in host name and
  // port, the second in the port alone, so a rule that compared only hosts would pass the first
  // and send the credentials along on the second.
  const std::string on_localhost = "http://localhost:" + std::to_string(elsewhere.port()) + "/api/app/my-apps";
  const std::string on_another_port = elsewhere.base_url() + "/api/app/my-apps";
  // The field asked is the server that must get the last request; path and credentials describe
  // that request. In the 307 row, "../v2/my-apps" is resolved against /api/app/my-apps: the last
  // segment drops off, ".." climbs from /api/app/ to /api/, and the result is /api/v2/my-apps.
  struct Case {
    std::string name;
    Answer answer;
    FakePortal& asked;
    std::string path;
    bool credentials;
  } cases[] = {
      {"302", RedirectTo("/api/v2/my-apps"), portal, "/api/v2/my-apps", true},
      {"301", RedirectTo(portal.base_url() + "/api/v2/my-apps", 301), portal, "/api/v2/my-apps", true},
      {"307", RedirectTo("../v2/my-apps", 307), portal, "/api/v2/my-apps", true},
      {"another host", RedirectTo(on_localhost), elsewhere, "/api/app/my-apps", false},
      {"another port of the same host", RedirectTo(on_another_port), elsewhere, "/api/app/my-apps", false},
      {"307 to another port of the same host", RedirectTo(on_another_port, 307), elsewhere, "/api/app/my-apps",
       false},
  };
  TempHome home;
  LogIn(home, portal.base_url());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal.Reset();
    elsewhere.Reset();
    portal.Route("GET", "/api/v2/my-apps", {.body = kGranted});
    elsewhere.Route("GET", "/api/app/my-apps", {.body = kGranted});
    // Set for each case, as this is the address korvel asks first; the two routes above are where
    // the redirects may lead.
    portal.Route("GET", "/api/app/my-apps", c.answer);
    auto result = RunKorvel({"list"}, home);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "db.corp\n");
    EXPECT_EQ(result.err, "");
    auto requests = c.asked.Requests();
    ASSERT_FALSE(requests.empty());
    // When the portal redirects to itself it records two requests, the original and the followed
    // one, so only the last is of interest.
    const auto& last = requests.back();
    EXPECT_EQ(last.path, c.path);
    // The session travels in three headers, and each is checked by itself: one left on a request
    // to another origin would be enough to give it away.
    EXPECT_EQ(last.headers.contains("Authorization"), c.credentials) << last.headers.dump();
    EXPECT_EQ(last.headers.contains("Cookie"), c.credentials) << last.headers.dump();
    EXPECT_EQ(last.headers.contains("X-CSRF-Token"), c.credentials) << last.headers.dump();
    if (c.credentials) {
      EXPECT_EQ(last.headers.value("Authorization", ""), "Bearer tok-1");
    }
  }
}

// The portal redirects the address to itself, so only the limit on redirects can end the command.
TEST(ListProgram, ARedirectLoopEndsAfterTen) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  portal.Route("GET", "/api/app/my-apps", RedirectTo("/api/app/my-apps"));
  TempHome home;
  LogIn(home, portal.base_url());
  auto result = RunKorvel({"list"}, home);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: 获取已授权资源列表失败: request failed: Get \"" + portal.base_url() +
                            "/api/app/my-apps\": stopped after 10 redirects\n");
  // The first request and ten followed redirects; the redirect in the eleventh answer is the one
  // not followed.
  EXPECT_EQ(portal.Requests().size(), 11u);
}

// A portal on https sending the credentials' next request to plain http: not
// followed, and the plain address never asked. korvel trusts the test CA as
// the system's in a private mount namespace.
TEST(ListProgram, NoRedirectFromHttpsDownToHttp) {
  korvel::test_paths::TempDir folder("korvel-ca-");
  auto ca = korvel::testing::MakeTestCA(folder.path());
  ASSERT_TRUE(ca) << ca.error().What();
  FakePortal secure(korvel::testing::PortalTls{ca->cert_file, ca->key_file, ca->ca_file}), plain;
  ASSERT_TRUE(secure.ok() && plain.ok());
  secure.Route("GET", "/api/v2/my-apps", {.body = kGranted});
  plain.Route("GET", "/api/app/my-apps", {.body = kGranted});
  TempHome home;
  LogIn(home, secure.base_url());

  // The lambda hands back only an exit code, so the outcomes of its runs travel through this file
  // and are checked after it ends.
  const std::string results = folder.Path("results.json");
  auto outcome = korvel::testing::RunWithPrivateMounts({.tmpfs_run = false, .overlays = {"/etc/ssl/certs"}}, [&] {
    // The write lands in the overlay, so the machine's own bundle stays as it is. It replaces the
    // bundle as a whole, which leaves the test CA as the only one in that file.
    std::filesystem::copy_file(ca->ca_file, "/etc/ssl/certs/ca-certificates.crt",
                               std::filesystem::copy_options::overwrite_existing);
    nlohmann::json out = nlohmann::json::array();
    // The https target comes first as a control. It shows that the certificate is accepted and
    // redirects are followed, so the failure of the second run can only come from the step down to
    // http.
    for (const std::string& location : {std::string("/api/v2/my-apps"), plain.base_url() + "/api/app/my-apps"}) {
      secure.Route("GET", "/api/app/my-apps", RedirectTo(location));
      auto r = RunKorvel({"list"}, home);
      out.push_back({{"status", r.status}, {"out", r.out}, {"err", r.err}});
    }
    return fsutil::WriteFileAtomic(results, out.dump()) ? 0 : 1;
  });
  // Comes before the exit code is checked: where private mounts cannot be made, that code says
  // nothing about korvel.
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  ASSERT_EQ(outcome.exit_code, 0);
  // An empty text would make parse throw, but exit code 0 above means that the file was written.
  auto runs = nlohmann::json::parse(fsutil::ReadFile(results).value_or(""));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["status"], 0) << runs[0]["err"];  // https to https is followed
  EXPECT_EQ(runs[0]["out"], "db.corp\n");
  EXPECT_EQ(runs[1]["status"], 1);
  EXPECT_EQ(runs[1]["out"], "");
  EXPECT_EQ(runs[1]["err"], "Error: 获取已授权资源列表失败: request failed: Get \"" + secure.base_url() +
                                "/api/app/my-apps\": refusing to follow the redirect to \"" + plain.base_url() +
                                "/api/app/my-apps\": from https to plain http\n");
  // The message alone would not show whether the request had gone out before the refusal; the
  // empty record does.
  EXPECT_TRUE(plain.Requests().empty());
}

// A portal on plain http sending the next request up to https on the same
// host but another port: followed, without the session, which is the plain
// origin's only (the one upgrade that keeps it is to the default ports).
TEST(ListProgram, UpToHttpsOnAnotherPortTheSessionStaysBehind) {
  korvel::test_paths::TempDir folder("korvel-ca-");
  auto ca = korvel::testing::MakeTestCA(folder.path());
  ASSERT_TRUE(ca) << ca.error().What();
  FakePortal plain, secure(korvel::testing::PortalTls{ca->cert_file, ca->key_file, ca->ca_file});
  ASSERT_TRUE(plain.ok() && secure.ok());
  // A 307 keeps the method, so the https side gets the same GET as the plain one.
  plain.Route("GET", "/api/app/my-apps", RedirectTo(secure.base_url() + "/api/app/my-apps", 307));
  secure.Route("GET", "/api/app/my-apps", {.body = kGranted});
  TempHome home;
  LogIn(home, plain.base_url());

  const std::string results = folder.Path("results.json");
  // The test CA has to be trusted here too, or the TLS handshake would fail before any header
  // could be looked at.
  auto outcome = korvel::testing::RunWithPrivateMounts({.tmpfs_run = false, .overlays = {"/etc/ssl/certs"}}, [&] {
    std::filesystem::copy_file(ca->ca_file, "/etc/ssl/certs/ca-certificates.crt",
                               std::filesystem::copy_options::overwrite_existing);
    auto r = RunKorvel({"list"}, home);
    nlohmann::json out = {{"status", r.status}, {"out", r.out}, {"err", r.err}};
    return fsutil::WriteFileAtomic(results, out.dump()) ? 0 : 1;
  });
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  ASSERT_EQ(outcome.exit_code, 0);
  auto run = nlohmann::json::parse(fsutil::ReadFile(results).value_or(""));
  EXPECT_EQ(run["status"], 0) << run["err"];
  EXPECT_EQ(run["out"], "db.corp\n");
  EXPECT_EQ(run["err"], "");
  auto asked = secure.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/api/app/my-apps");
  for (const char* header : {"Authorization", "Cookie", "X-CSRF-Token"}) {
    EXPECT_FALSE(asked[0].headers.contains(header)) << header << ": " << asked[0].headers.dump();
  }
  // Shows that there was a session to leave behind. Without this check, the missing headers above
  // could just as well come from a login that never took effect.
  EXPECT_EQ(plain.Requests().at(0).headers.value("Authorization", ""), "Bearer tok-1");
}

// Under `ulimit -s 1024` a reply nested as deep as the parser allows is
// copied and walked without a crash, and a deeper one is refused.
TEST(ListProgram, DeepRepliesNeitherCrashOnASmallStackNorPassTheCap) {
  // Builds objects inside each other around the number 1: nested(2) gives {"x":{"x":1}}.
  auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"x":)";
    return text + "1" + std::string(levels, '}');
  };
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  TempHome home;
  LogIn(home, portal.base_url());
  const std::string resources = R"("privateResources":[{"name":"DB","mode":"host","alias":"db.corp"}])";
  // The outer object and "data" are two levels already, so kMaxNestingDepth - 2 more reach the cap
  // exactly. With the 128 named in the message below, that is nested(126). The resource sits
  // beside the deep member, so its line proves that the whole reply was accepted.
  portal.Route("GET", "/api/app/my-apps",
               {.body = R"({"code":0,"data":{"list":[],)" + resources + R"(,"extra":)" +
                        nested(json::kMaxNestingDepth - 2) + "}}"});
  // 1 << 20 bytes are the 1024 KiB of the ulimit named above.
  auto within = testing::RunKorvelWithStack(1 << 20, {"list"}, home);
  EXPECT_EQ(within.status, 0) << within.err;
  EXPECT_EQ(within.out, "db.corp\n");

  // With the two outer levels this makes 9992, far past the cap. It has to end in an ordinary
  // error with status 1, not in a crash of the small stack.
  portal.Route("GET", "/api/app/my-apps", {.body = R"({"code":0,"data":{"extra":)" + nested(9990) + "}}"});
  auto deeper = testing::RunKorvelWithStack(1 << 20, {"list"}, home);
  EXPECT_EQ(deeper.status, 1);
  EXPECT_EQ(deeper.out, "");
  EXPECT_NE(deeper.err.find("expected at most 128 levels of nesting, found more\n"), std::string::npos) << deeper.err;
}

// A portal's error message of a megabyte ends the command on one line of the
// console's budget, as every line the logger writes.
TEST(ListProgram, AHugeErrorMessageIsCut) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  const std::string message(1 << 20, 'm');
  portal.Route("GET", "/api/app/my-apps", {.body = R"({"code":500,"message":")" + message + R"("})"});
  TempHome home;
  LogIn(home, portal.base_url());
  auto result = RunKorvel({"list"}, home);
  EXPECT_EQ(result.status, 1);
  // The budget covers the prefix but not the leading "Error: ". In UTF-8 the prefix takes 35
  // bytes, eleven characters of three bytes and then ": ", so 8157 of the m's are kept. The whole
  // is 1048611 bytes long, and the line reports 1040419 bytes cut. As the cut falls among the m's,
  // it splits no multi-byte character.
  const std::string error = "获取已授权资源列表失败: " + message;
  const std::size_t kept = 8192;
  EXPECT_EQ(result.err, "Error: " + error.substr(0, kept) + " [... " + std::to_string(error.size() - kept) +
                            " bytes cut]\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::list
