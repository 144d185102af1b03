/*
 * Checks the names shown for accounts and users, the exact text of printed tables, and how an
 * account gets its device credentials. The first two groups call plain functions and compare
 * strings. The credential tests share a fixture that holds a fake portal, a client pointed at it
 * and the account under test; they set the profile answer first, then call EnsureDeviceCredentials
 * and look at its result and the account.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "cli/internal/utils/credentials.h"
#include "cli/internal/utils/display.h"
#include "cli/internal/utils/table.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::utils {
namespace {

using korvel::testing::FakePortal;

// The rows walk down the order of choice: email, then name, then username, then the fixed word
// Account. An empty string counts the same as a missing optional, and an empty host drops the
// whole " @ " part.
TEST(DisplayNameTest, AccountNames) {
  struct Case {
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> username;
    std::string host;
    std::string display;
    std::string with_host;
  };
  const Case cases[] = {
      {"a@example.com", "Ann", "ann", "portal.example.com", "a@example.com", "a@example.com @ portal.example.com"},
      {"", "Ann", "ann", "", "Ann", "Ann"},
      {"", "", "ann", "h", "ann", "ann @ h"},
      {"", std::nullopt, "ann", "https://h", "ann", "ann @ https://h"},
      {"", "", "", "h", "Account", "Account @ h"},
      {"", std::nullopt, std::nullopt, "", "Account", "Account"},
      // From the portal: shown escaped and on one line.
      {"", "Ann\x1b]0;x\a\nStatus: ok", "ann", "h\x1b[2J", R"(Ann\x1b]0;x\x07\x0aStatus: ok)",
       R"(Ann\x1b]0;x\x07\x0aStatus: ok @ h\x1b[2J)"},
  };
  for (const Case& c : cases) {
    config::Account account;
    account.Email = c.email;
    account.Name = c.name;
    account.Username = c.username;
    account.Host = c.host;
    EXPECT_EQ(AccountDisplayName(account), c.display);
    EXPECT_EQ(AccountDisplayNameWithHost(account), c.with_host);
  }
}

// One profile is filled step by step, each new field taking over from the one before. Email is
// then emptied so that the full name shows again.
TEST(DisplayNameTest, UserNames) {
  api::UserProfile profile;
  EXPECT_EQ(UserDisplayName(profile), "User");
  profile.Username = "ann";
  EXPECT_EQ(UserDisplayName(profile), "ann");
  profile.Fullname = "Ann Lee";
  EXPECT_EQ(UserDisplayName(profile), "Ann Lee");
  profile.Email = "a@example.com";
  EXPECT_EQ(UserDisplayName(profile), "a@example.com");
  profile.Email = "";
  profile.Fullname = "Bob \u009b2J\x1b[H";
  EXPECT_EQ(UserDisplayName(profile), R"(Bob \u009b2J\x1b[H)");
}

TEST(PrintTableTest, WideCellsWidenTheirColumnOnEveryLine) {
  std::ostringstream out;
  PrintTable({"NAME", "STATUS", "NOTE"}, {{"site-a", "up", "ok"}, {"a-much-longer-site", "degraded", ""}, {"b", "", "x"}},
             out);
  // The longest cell of the first column has 18 characters, so the second column starts at offset
  // 20; degraded, with 8, puts the third at 30. The empty last cell still leaves the two blanks
  // that follow degraded.
  EXPECT_EQ(out.str(),
            "NAME                STATUS    NOTE\n"
            "site-a              up        ok\n"
            "a-much-longer-site  degraded  \n"
            "b                             x\n");

  std::ostringstream empty;
  PrintTable({"ONLY"}, {}, empty);
  EXPECT_EQ(empty.str(), "ONLY\n");
}

class DeviceCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal_.ok());
    client_ = *api::InitClient(portal_.base_url(), "session-1", "");
    account_.UserID = "u1";
    account_.SessionToken = "session-1";
  }
  void ProfileAnswers(const std::string& body, int status = 200) {
    portal_.Route("GET", "/api/client/profile", {.status = status, .body = body});
  }

  FakePortal portal_;
  api::Client client_;
  config::Account account_;
  task::Context ctx_ = task::Context::Background();
};

TEST_F(DeviceCredentialsTest, NewCredentialsFromTheProfile) {
  ProfileAnswers(R"({"code":0,"data":{"clientId":42}})");
  auto changed = EnsureDeviceCredentials(ctx_, client_, account_, "f00d");
  ASSERT_TRUE(changed) << changed.error().What();
  EXPECT_TRUE(*changed);
  // The id is the profile's clientId with client- in front; the second part is the account's own
  // session token.
  EXPECT_EQ(account_.DeviceCredentials, (config::DeviceCredentials{"client-42", "session-1"}));
  auto requests = portal_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/client/profile");
  EXPECT_EQ(requests[0].query, "deviceFingerprint=f00d");
}

// A stored id wins over the profile's 99, and the call reports no change. The request is made even
// so, because the same call has to fail once the profile says the device is blocked.
TEST_F(DeviceCredentialsTest, ExistingCredentialsStayButTheProfileIsStillAsked) {
  account_.DeviceCredentials = config::DeviceCredentials{"client-7", "old"};
  ProfileAnswers(R"({"code":0,"data":{"clientId":99}})");
  auto changed = EnsureDeviceCredentials(ctx_, client_, account_, "f00d");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(account_.DeviceCredentials->ID, "client-7");
  EXPECT_EQ(portal_.Requests().size(), 1u);

  portal_.Reset();
  ProfileAnswers(R"({"code":0,"data":{"clientId":99,"isBlocked":true}})");
  auto blocked = EnsureDeviceCredentials(ctx_, client_, account_, "f00d");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().What(), "your device has been blocked by the administrator");
}

// Whatever the reason for the refusal, the account must be left without credentials. A profile
// with no clientId is reported as id 0.
TEST_F(DeviceCredentialsTest, RefusedProfiles) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"blocked", 200, R"({"code":0,"data":{"clientId":5,"isBlocked":true}})",
       "your device has been blocked by the administrator"},
      {"no client id", 200, R"({"code":0,"data":{}})", "invalid client id 0 in the client profile from server"},
      {"negative client id", 200, R"({"code":0,"data":{"clientId":-3}})",
       "invalid client id -3 in the client profile from server"},
      {"empty 502 from a proxy", 502, "",
       "failed to fetch client profile from server: An error occurred. Try again later."},
      {"refused", 200, R"({"code":401,"message":"Unauthorized"})",
       "failed to fetch client profile from server: Unauthorized. Try logging in again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.Reset();
    ProfileAnswers(c.body, c.status);
    // Works on a copy, so nothing one case stores can reach the next.
    config::Account account = account_;
    auto changed = EnsureDeviceCredentials(ctx_, client_, account, "f00d");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().What(), c.error);
    EXPECT_FALSE(account.DeviceCredentials);
  }
}

}  // namespace
}  // namespace korvel::cli::utils
