// The listings in process, over every flag and alias, against a fake portal.
#include "cli/cmd/list/list.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::list {
namespace {

using cmdline::Command;
using korvel::testing::FakePortal;

// Resources and applications with every shape the listings treat apart.
constexpr const char* kMyApps = R"({"code":0,"data":{
  "list":[
    {"id":1,"name":"Wiki","url":"https://wiki.corp","mode":"http"},
    {"id":2,"name":"bastion","url":"ssh://bastion.corp","mode":"ssh"},
    {"id":3,"name":"a-very-long-application-name","url":"https://long.corp","mode":""},
    {"id":4,"name":"监控面板","url":"https://grafana.corp","mode":"Https"}
  ],
  "privateResources":[
    {"id":10,"name":"Web Frontend","mode":"host","alias":"web.corp","aliasAddress":"100.90.128.10",
     "destination":"10.0.0.10","destinationPort":443},
    {"id":11,"name":"Postgres","mode":"host","alias":"","aliasAddress":"100.90.128.11",
     "destination":"10.0.0.11","destinationPort":5432},
    {"id":12,"name":"Hidden","mode":"host","alias":"","aliasAddress":"","destination":"10.0.0.12"},
    {"id":13,"name":"Office LAN","mode":"CIDR","alias":"lan.corp","aliasAddress":"100.90.128.13",
     "destination":"192.168.0.0/24","destinationPort":0},
    {"id":14,"name":"Metrics","mode":"host","alias":"DB-metrics.corp","aliasAddress":"100.90.128.14",
     "destination":"10.0.0.14","destinationPort":9090}
  ]}})";

// Passed to ExpectGolden with each case's golden name. Spellings that mean the same listing share
// one name, so they are held to the same expected output.
constexpr const char* kGoldens = "cli/cmd/list/testdata";

// Gives each test its own portal. Execute builds the command tree, account store and client anew
// on every call, so the portal is the only state that runs within a test have in common.
class ListTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a portal that
  // did not start.
  void SetUp() override { ASSERT_TRUE(portal_.ok()); }

  struct Run {
    // What the command returned and what it wrote to standard output. Standard error is captured
    // in Execute too but not handed back.
    Status status;
    std::string out;
  };
  // Runs `korvel <args>` on a tree holding only the list command, as a
  // logged-in user unless logged_in is false.
  Run Execute(const std::vector<std::string>& args, bool logged_in = true) {
    // A new tree per call, so flag values parsed in one run cannot reach the next.
    Command root("korvel");
    root.AddCommand(ListCmd());
    auto store = std::make_shared<config::AccountStore>("/nonexistent/accounts.json");
    std::string token;
    // Logged out, the store keeps no account and no active ID, so ActiveAccount() fails inside
    // LoggedInClient and the listing stops there.
    if (logged_in) {
      config::Account account;
      account.UserID = "u1";
      account.Host = portal_.base_url();
      account.SessionToken = token = "tok";
      store->Accounts["u1"] = account;
      store->ActiveUserID = "u1";
    }
    auto client = api::InitClient(logged_in ? portal_.base_url() : "", token, "");
    // Both the client and the store must be in the context before root.Execute, because
    // LoggedInClient reads both from cmd.Context().
    cmdline::CommandContext ctx = api::WithAPIClient(cmdline::CommandContext(), std::make_shared<api::Client>(*client));
    root.SetContext(config::WithAccountStore(ctx, store));
    std::ostringstream out;
    std::ostringstream err;
    root.SetOut(&out);
    root.SetErr(&err);
    Status status = root.Execute(args);
    return {status, out.str()};
  }

  // Requests pile up over the Execute calls of one test until Reset(). The golden test counts on
  // that; the tests that change the reply per case reset first.
  FakePortal portal_;
};

// One route serves all cases, so the differences in output come from the arguments alone. The
// plain listing skips "Hidden", which has neither alias nor address, and shows Postgres by its
// address 100.90.128.11.
TEST_F(ListTest, EveryFlagAndAliasMatchesItsGolden) {
  portal_.Route("GET", "/api/app/my-apps", {.body = kMyApps});
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  // "WEB" and "db" keep web.corp and DB-metrics.corp, whether given as two flags or one comma
  // list. "cidr" matches only the mode of Office LAN. A blank label trims to an empty pattern,
  // which every resource contains, so the full listing returns. "nothing-matches" prints nothing,
  // not the none-found message, since the portal did send resources. As an argument "web" names
  // the applications listing; after -l it is a filter.
  const Case cases[] = {
      {{"list"}, "resources"},
      {{"ls"}, "resources"},
      {{"list", "resources"}, "resources"},
      {{"list", "targets"}, "resources"},
      {{"ls", "-L"}, "resources_details"},
      {{"list", "-d"}, "resources_details"},
      {{"list", "resources", "--with-labels"}, "resources_details"},
      {{"list", "hosts", "--details"}, "resources_details"},
      {{"list", "aliases", "-d"}, "resources_details"},
      {{"list", "-l", "WEB", "-l", "db"}, "resources_web_db"},
      {{"list", "--label", "WEB,db"}, "resources_web_db"},
      {{"list", "res", "-l", "web", "--label=DB"}, "resources_web_db"},
      {{"list", "-l", "cidr", "-d"}, "resources_cidr_details"},
      {{"list", "-l", "   "}, "resources"},
      {{"list", "-l", "nothing-matches"}, "empty"},
      {{"list", "apps"}, "apps"},
      {{"list", "app"}, "apps"},
      {{"ls", "applications"}, "apps"},
      {{"list", "web"}, "apps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run = Execute(c.args);
    ASSERT_TRUE(run.status) << run.status.error().What();
    cmd::testing::ExpectGolden(kGoldens, c.golden, run.out);
  }
  // One portal call per listing, as the logged-in user.
  auto requests = portal_.Requests();
  // Compares the total over all cases, so a listing that asked twice, or not at all, shows up
  // here.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/app/my-apps");
  }
}

TEST_F(ListTest, EmptyListingsAndTheAppsHint) {
  struct Case {
    std::string body;
    std::vector<std::string> args;
    std::string out;
  };
  // An empty array, a null list and a reply without "data" all count as nothing found. The hint
  // needs applications in the same reply: three entries give "3 个". It does not work the other way
  // round: the last case holds a private resource, yet `list apps` prints only its own message.
  const Case cases[] = {
      {R"({"code":0,"data":{"list":[{"name":"a"},{"name":"b"},{"name":"c"}],"privateResources":[]}})", {"list"},
       "未找到已授权的私网直连资源 (Private Resources)。\n"
       "提示: 当前账号拥有 3 个 Web/SSH 代理应用，可运行 'korvel list apps' 查看。\n"},
      {R"({"code":0,"data":{"list":null}})", {"list"}, "未找到已授权的私网直连资源 (Private Resources)。\n"},
      {R"({"code":0})", {"list", "-d"}, "未找到已授权的私网直连资源 (Private Resources)。\n"},
      {R"({"code":0,"data":{"privateResources":[{"alias":"x"}]}})", {"list", "apps"},
       "未找到已授权的应用资产 (No applications found)。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    portal_.Reset();
    portal_.Route("GET", "/api/app/my-apps", {.body = c.body});
    Run run = Execute(c.args);
    ASSERT_TRUE(run.status) << run.status.error().What();
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(ListTest, FailuresAreReturnedWithoutOutput) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> args;
    std::string error;
  };
  // The cases fail at different depths: a code of 401 inside an HTTP 200 reply, an HTTP 502 with
  // no body, a body that is not JSON, and valid JSON with a string where the port must be an
  // integer. The prefix depends on which listing ran, not on the kind of failure.
  const Case cases[] = {
      {200, R"({"code":401,"message":"Unauthorized"})", {"list"},
       "获取已授权资源列表失败: Unauthorized. Try logging in again."},
      {502, "", {"list", "apps"}, "获取已授权应用列表失败: An error occurred. Try again later."},
      {200, "<html>", {"ls", "hosts"},
       "获取已授权资源列表失败: failed to unmarshal response: line 1, column 1: expected a value, found '<'"},
      {200, R"({"code":0,"data":{"privateResources":[{"destinationPort":"22"}]}})", {"list"},
       "获取已授权资源列表失败: failed to unmarshal response data: "
       "data.privateResources[0].destinationPort: expected an integer, found a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    portal_.Reset();
    portal_.Route("GET", "/api/app/my-apps", {.status = c.status, .body = c.body});
    Run run = Execute(c.args);
    ASSERT_FALSE(run.status);
    // The whole text is compared, so a change to the wrapping prefix or to the client's wording
    // breaks this test.
    EXPECT_EQ(run.status.error().What(), c.error);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ListTest, NobodyLoggedInAsksNoServer) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"list", "apps"}, {"ls", "-d"}}) {
    Run run = Execute(args, false);
    ASSERT_FALSE(run.status);
    // No listing prefix here: the account error is returned as it is, before the request whose
    // failures get wrapped.
    EXPECT_EQ(run.status.error().What(), "not logged in");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(portal_.Requests().empty());
}

// "监控" is two characters, so it gets 14 spaces to reach 16, although a terminal usually draws it
// four columns wide. "exactly-sixteen!" is already 16 long and gets none. The second app has no
// mode and is shown as HTTP.
TEST(PrintAppsTest, NamesArePaddedByCharactersNotColumns) {
  std::ostringstream out;
  PrintApps(out, {{.Name = "监控", .Url = "u1", .Mode = "ssh"}, {.Name = "exactly-sixteen!", .Url = "u2"}});
  EXPECT_EQ(out.str(), "[SSH]\t监控              \tu1\n[HTTP]\texactly-sixteen!\tu2\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::list
