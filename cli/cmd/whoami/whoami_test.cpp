// `whoami`, `auth status` and `auth whoami` as a user runs them: the built
// program with a temporary HOME against a fake portal.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/ports/refused_port.h"

namespace korvel::cli::cmd::whoami {
namespace {

using korvel::testing::FakePortal;
using testing::RunKorvel;
using testing::TempHome;

// The three spellings must agree in exit status, stdout and stderr. The tests that loop over them
// make a new TempHome for each, so no run sees files left by another.
const std::vector<std::vector<std::string>> kSpellings = {{"whoami"}, {"auth", "status"}, {"auth", "whoami"}};

// Stores content as accounts.json under the temporary HOME, making the directories first because
// ofstream creates none. The stream is a temporary that closes at the end of its statement, so the
// text is on file before the permissions change and before the program starts.
void WriteAccounts(const TempHome& home, const std::string& content) {
  const std::string dir = home.path() + "/.config/korvel";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/accounts.json") << content;
  std::filesystem::permissions(dir + "/accounts.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);  // as login makes it
}

std::string AccountsFor(const std::string& host, const std::string& token = "tok-1") {
  return R"({"activeUserId":"u1","accounts":{"u1":{"userId":"u1","host":")" + host +
         R"(","email":"cached@example.com","sessionToken":")" + token + R"("}}})";
}

// No accounts file is written, so there is nothing to read and no portal to ask. The status goes
// to stdout and the error to stderr, with exit status 1.
TEST(WhoamiProgram, ANewUserIsNotLoggedIn) {
  for (const auto& args : kSpellings) {
    TempHome home;
    auto result = RunKorvel(args, home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Status: not logged in\nRun 'korvel login' to authenticate\n");
    EXPECT_EQ(result.err, "Error: not logged in\n");
  }
}

TEST(WhoamiProgram, UnusableStoredAccounts) {
  struct Case {
    std::string accounts;
    std::string reason;
  };
  // Both files parse but give no usable login: the first names u9 as active in an empty account
  // map, the second finds u1 with an empty token.
  const Case cases[] = {
      {R"({"activeUserId":"u9","accounts":{}})", "active account missing"},
      {AccountsFor("portal.example.com", ""), "active account missing session token"},
  };
  for (const Case& c : cases) {
    TempHome home;
    WriteAccounts(home, c.accounts);
    auto result = RunKorvel({"whoami"}, home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Status: " + c.reason + "\nRun 'korvel login' to authenticate\n");
    EXPECT_EQ(result.err, "Error: " + c.reason + "\n");
  }
}

TEST(WhoamiProgram, LoggedInWithAReachablePortal) {
  // Declared outside the loop, so its recordings add up over the three spellings.
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  portal.Route("GET", "/healthz", {.status = 200, .body = "ok"});
  portal.Route("GET", "/api/user/profile",
               {.body = R"({"code":0,"data":{"id":42,"username":"ann","email":"ann@example.com"}})"});
  for (const auto& args : kSpellings) {
    TempHome home;
    WriteAccounts(home, AccountsFor(portal.base_url()));
    auto result = RunKorvel(args, home);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Status: logged in\n@ " + portal.base_url() + "\n\nUser: ann@example.com\nUser ID: 42\n");
    EXPECT_EQ(result.err, "");
  }
  auto requests = portal.Requests();
  // Each run asks twice, first for health and then for the profile, so three runs make 6 requests,
  // and index 1 is the first run's profile call.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].path, "/api/user/profile");
  EXPECT_EQ(requests[1].headers.value("Authorization", ""), "Bearer tok-1");
}

// A portal behind redirects, for its health addresses and its profile alike,
// is up and tells who is logged in.
TEST(WhoamiProgram, FollowsThePortalsRedirects) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  portal.Route("GET", "/healthz", {.status = 302, .headers = {{"Location", "/ready"}}});
  portal.Route("GET", "/ready", {.status = 200});
  portal.Route("GET", "/api/user/profile", {.status = 301, .headers = {{"Location", "/api/v2/user/profile"}}});
  portal.Route("GET", "/api/v2/user/profile",
               {.body = R"({"code":0,"data":{"id":42,"username":"ann","email":"ann@example.com"}})"});
  TempHome home;
  WriteAccounts(home, AccountsFor(portal.base_url()));
  auto result = RunKorvel({"whoami"}, home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "Status: logged in\n@ " + portal.base_url() + "\n\nUser: ann@example.com\nUser ID: 42\n");
  std::vector<std::string> paths;
  for (const auto& request : portal.Requests()) paths.push_back(request.path);
  // Each redirect costs one more request, so the two calls become four, in the order health, its
  // target, profile, its target.
  EXPECT_EQ(paths, (std::vector<std::string>{"/healthz", "/ready", "/api/user/profile", "/api/v2/user/profile"}));
  // The bearer token has to go along to the redirected profile address on the same portal, or the
  // last call would ask as nobody.
  EXPECT_EQ(portal.Requests().back().headers.value("Authorization", ""), "Bearer tok-1");
}

// When the portal cannot supply the profile, the stored email and id are shown with exit status 0,
// and stderr says why.
TEST(WhoamiProgram, CachedAccountWhenThePortalCannotTell) {
  struct Case {
    std::string name;
    int health_status;
    std::string profile_body;
    std::string warning;
  };
  const Case cases[] = {
      {"profile refused after a 401 health answer", 401, R"({"code":401,"message":"Unauthorized"})",
       "Failed to fetch user data: Unauthorized. Try logging in again.\n"},
      {"empty 502 profile", 200, "", "Failed to fetch user data: An error occurred. Try again later.\n"},
      {"every health address 404", 404, "", "The server appears to be down.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal;
    ASSERT_TRUE(portal.ok());
    portal.Route("GET", "/healthz", {.status = c.health_status});
    // An empty profile_body selects HTTP 502. The 401 refusal goes out under HTTP 200, since it is
    // the envelope's code that carries it.
    portal.Route("GET", "/api/user/profile", {.status = c.profile_body.empty() ? 502 : 200, .body = c.profile_body});
    TempHome home;
    WriteAccounts(home, AccountsFor(portal.base_url()));
    auto result = RunKorvel({"whoami"}, home);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.warning);
    EXPECT_EQ(result.out, "\nStatus: logged in (using cached account data)\n@ " + portal.base_url() +
                              "\n\nUser: cached@example.com\nUser ID: u1\n");
  }

  // With a port that refuses connections the health check fails in transport and not by a status,
  // yet the warning is the one given for 404s.
  TempHome home;
  const std::string down = korvel::testing::RefusedLoopbackURL();
  WriteAccounts(home, AccountsFor(down));
  auto unreachable = RunKorvel({"auth", "status"}, home);
  EXPECT_EQ(unreachable.status, 0);
  EXPECT_EQ(unreachable.err, "The server appears to be down.\n");
  EXPECT_EQ(unreachable.out,
            "\nStatus: logged in (using cached account data)\n@ " + down + "\n\nUser: cached@example.com\nUser ID: u1\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::whoami
