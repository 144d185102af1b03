/*
 * Calls SwitchMain and the completions in this process, with fake servers for two portals and the
 * engine and a function in place of the selection form. The fixture puts its own store and client
 * into the command's context, so a test can look at the same objects that the command changed, at
 * the file on disk, at the requests that arrived and at the logged text. The servers live for the
 * whole suite, while accounts, routes and output start afresh for each test.
 */
#include "cli/cmd/switch/switch.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/internal/api/client.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/logger/string_writer.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::switchcmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process id keeps test runs at the same time from sharing a socket; the tag tells the sockets
// of one run apart.
std::string SocketPath(const std::string& tag) {
  return "/tmp/korvel-switch-test-" + std::to_string(getpid()) + "-" + tag + ".sock";
}

// The servers are started once for the suite (each is a process of its own)
// and reset for every test.
struct Servers {
  // The engine is the same kind of server as the portals, but listens on a Unix socket.
  korvel::testing::FakePortal one, two;
  korvel::testing::FakePortal engine{SocketPath("engine")};
};

class SwitchTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is made, which the references one_, two_ and engine_ rely
  // on: they are bound to the servers when a fixture is constructed.
  static void SetUpTestSuite() { servers_ = std::make_unique<Servers>(); }
  static void TearDownTestSuite() { servers_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(one_.ok() && two_.ok() && engine_.ok());
    // The servers outlive a test, so without this the requests and routes of an earlier one would
    // count in the next.
    for (auto* server : {&one_, &two_, &engine_}) server->Reset();
    dir_ = fs::temp_directory_path() / ("korvel-switch-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    store_ = std::make_shared<config::AccountStore>((dir_ / "accounts.json").string());
    Add("1", one_.base_url(), "ann@example.com", "token-1");
    Add("2", two_.base_url(), "bob@example.com", "token-2");
    Add("3", two_.base_url(), "ann@example.com", "token-3");
    Add("4", one_.base_url(), "gone@example.com", "");  // logged out
    // Set in memory; the file does not exist until something calls Save.
    store_->ActiveUserID = "1";
    auto client = api::InitClient(one_.base_url(), "token-1", "");
    client_ = std::make_shared<api::Client>(std::move(*client));
    // Store and client are shared with the command, not copied, so a test can check client_ and
    // store_ after SwitchMain returns.
    cmd_.SetContext(api::WithAPIClient(config::WithAccountStore(cmdline::CommandContext(), store_), client_));
    // The logger belongs to the process. Its output is collected here, and TearDown must give it
    // back to stdout and stderr.
    logger::GetLogger().SetOutput(out_, err_);
    for (auto* portal : {&one_, &two_}) {
      portal->Route("GET", "/healthz", {.status = 200});
      // A username without a full name, so that a test can tell an updated name from one left
      // alone.
      portal->RouteJson("GET", "/api/user/profile", {{"code", 0}, {"data", {{"id", 3}, {"username", "ann3"}}}});
    }
    // Nothing listens on this socket, so the engine counts as not running and is skipped. The
    // default client is replaced in any case, so a test cannot reach an engine of the host.
    env_.engine = tunnel::Client(SocketPath("none"), 1s);
    // A test that does not expect the form fails with this message if it opens; those that need it
    // set their own function.
    env_.select = [](const term::SelectOptions&) -> Result<size_t> { return Failf("no form expected"); };
  }
  void TearDown() override {
    logger::GetLogger().SetOutput(logger::NewFdWriter(1), logger::NewFdWriter(2));
    fs::remove_all(dir_);
  }

  void Add(const std::string& id, const std::string& host, const std::string& email, const std::string& token) {
    config::Account account;
    account.UserID = id;
    account.Host = host;
    account.Email = email;
    account.Name = "Name " + id;
    account.SessionToken = token;
    store_->Accounts[id] = account;
  }

  // The active id as saved on disk.
  std::string SavedActive() {
    // Loads the file into a new store, so an active id that was changed in memory but never saved
    // does not pass.
    auto loaded = config::LoadAccountStoreFromFile(store_->FilePath());
    return loaded ? loaded->ActiveUserID : "<unreadable>";
  }

  static inline std::unique_ptr<Servers> servers_;
  korvel::testing::FakePortal& one_ = servers_->one;
  korvel::testing::FakePortal& two_ = servers_->two;
  korvel::testing::FakePortal& engine_ = servers_->engine;
  fs::path dir_;
  std::shared_ptr<config::AccountStore> store_;
  std::shared_ptr<api::Client> client_;
  cmdline::Command cmd_{"switch"};
  std::shared_ptr<logger::StringWriter> out_ = std::make_shared<logger::StringWriter>();
  std::shared_ptr<logger::StringWriter> err_ = std::make_shared<logger::StringWriter>();
  SwitchEnv env_;
};

TEST_F(SwitchTest, AccountAndHostPickOneAndTheClientFollows) {
  ASSERT_TRUE(SwitchMain(cmd_, {.account = "ann@example.com", .host = two_.base_url()}, env_));
  EXPECT_EQ(SavedActive(), "3");
  // The client's address is the account's host with /api added, not the host as stored.
  EXPECT_EQ(client_->BaseURL, two_.base_url() + "/api");
  EXPECT_EQ(client_->Session.SessionToken, "token-3");
  auto requests = two_.Requests();
  // Exactly two requests, the health check before the profile. They went to the second portal with
  // the new token, and the first portal got none, so the client was changed over before it was
  // first used.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/healthz");
  EXPECT_EQ(requests[1].path, "/api/user/profile");
  EXPECT_EQ(requests[1].headers.value("Authorization", ""), "Bearer token-3");
  EXPECT_TRUE(one_.Requests().empty());
  EXPECT_EQ(out_->text(), "成功切换至活跃账号: ann@example.com @ " + two_.base_url() + "\n");
  EXPECT_EQ(store_->Accounts["3"].Username, "ann3") << "names refreshed from the profile";
  EXPECT_EQ(store_->Accounts["3"].Name, "Name 3") << "an empty full name changes nothing";
}

TEST_F(SwitchTest, RefusalsLeaveTheActiveAccount) {
  struct Case {
    std::string name;
    SwitchCmdOpts opts;
    std::string err;
  } cases[] = {
      {"e-mail case differs", {.account = "ANN@example.com"}, "Error: 未找到匹配该条件的账号\n"},
      {"logged-out account", {.account = "gone@example.com"}, "Error: 未找到匹配该条件的账号\n"},
      {"host matches nothing", {.host = "https://nowhere"}, "Error: 选择账号失败: 没有找到符合条件的账号\n"},
      {"form aborted", {}, "Error: 选择账号失败: 选择账号表单运行失败: user aborted\n"},
  };
  // Reached by the last case alone: it has no flags and three accounts to choose from. The others
  // are refused before a form would open.
  env_.select = [](const term::SelectOptions&) -> Result<size_t> { return Fail(Error("user aborted")); };
  // Writes account 1 as active, so that SavedActive has a file to read after a refusal.
  ASSERT_TRUE(store_->Save());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    err_->Clear();
    EXPECT_FALSE(SwitchMain(cmd_, c.opts, env_));
    EXPECT_EQ(err_->text(), c.err);
    EXPECT_EQ(SavedActive(), "1");
  }

  // With no accounts at all the command stops earlier, before looking at the flags, and points to
  // the login.
  store_->Accounts.clear();
  err_->Clear();
  auto none = SwitchMain(cmd_, {}, env_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "当前未登录任何账号，请先使用 'korvel login' 进行登录");
  EXPECT_EQ(err_->text(), "Error: 当前未登录任何账号，请先使用 'korvel login' 进行登录\n");
}

TEST_F(SwitchTest, FormOffersLoggedInAccountsOfTheHost) {
  std::vector<std::string> offered;
  env_.select = [&](const term::SelectOptions& form) -> Result<size_t> {
    EXPECT_EQ(form.title, "请选择要切换的活跃账号");
    offered = form.labels;
    // Finds the row by its label, so the choice does not depend on the order in which accounts are
    // listed. The lists are sorted before they are compared for the same reason.
    return std::find(form.labels.begin(), form.labels.end(), "bob@example.com @ " + two_.base_url()) -
           form.labels.begin();
  };
  ASSERT_TRUE(SwitchMain(cmd_, {}, env_));
  std::vector<std::string> want = {"ann@example.com @ " + one_.base_url(), "ann@example.com @ " + two_.base_url(),
                                   "bob@example.com @ " + two_.base_url()};
  std::sort(offered.begin(), offered.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(offered, want);
  EXPECT_EQ(SavedActive(), "2");

  // One account on the host: taken without a form.
  env_.select = [](const term::SelectOptions&) -> Result<size_t> { return Failf("no form expected"); };
  // The active account is 2 by now, so ending at 1 shows a real change.
  ASSERT_TRUE(SwitchMain(cmd_, {.host = one_.base_url()}, env_));
  EXPECT_EQ(SavedActive(), "1");
}

TEST_F(SwitchTest, StopsOnlyOurOwnEngine) {
  env_.engine = tunnel::Client(SocketPath("engine"), 2s);
  engine_.Route("GET", "/health", {.status = 200});
  // Running and readable, but of another agent: the switch succeeds and no exit is sent.
  engine_.RouteJson("GET", "/status", {{"agent", "Other Agent"}});
  engine_.RouteJson("POST", "/exit", {{"status", "shutting down"}});
  ASSERT_TRUE(SwitchMain(cmd_, {.account = "bob@example.com"}, env_));
  // Counts the exit requests since the start of the test, so the second count of 1 includes the
  // first switch, which sent none.
  auto posted = [&] {
    auto r = engine_.Requests();
    return std::count_if(r.begin(), r.end(), [](const auto& q) { return q.path == "/exit"; });
  };
  EXPECT_EQ(posted(), 0);

  engine_.RouteJson("GET", "/status", {{"agent", "Korvel CLI"}});
  out_->Clear();
  ASSERT_TRUE(SwitchMain(cmd_, {.account = "ann@example.com", .host = one_.base_url()}, env_));
  EXPECT_EQ(posted(), 1);
  // The line comes first in the output, ahead of the success message, as the engine is stopped
  // before the portal is asked.
  EXPECT_TRUE(out_->text().starts_with("关闭正在运行中的旧网络连接...\n")) << out_->text();

  // The engine refuses to exit. That is a warning on the error output, and SwitchMain still
  // returns success.
  engine_.Route("POST", "/exit", {.status = 500});
  err_->Clear();
  ASSERT_TRUE(SwitchMain(cmd_, {.account = "bob@example.com"}, env_));
  EXPECT_TRUE(err_->text().starts_with("关闭网络隧道失败: ")) << err_->text();
  EXPECT_NE(err_->text().find("；如有必要请手动重启。"), std::string::npos);
}

TEST_F(SwitchTest, PortalTroubleStillSwitches) {
  // With these paths answering 503 the portal counts as unreachable. The account is saved all the
  // same, and the closing line has the wording for a switch that was not confirmed.
  two_.Route("GET", "/healthz", {.status = 503});
  two_.Route("GET", "/api/product-info/detail", {.status = 503});
  two_.Route("GET", "/api", {.status = 503});
  ASSERT_TRUE(SwitchMain(cmd_, {.account = "bob@example.com"}, env_));
  EXPECT_EQ(err_->text(), "服务端当前不可达，账号已在本地切换，但尚未完成云端验证。\n");
  EXPECT_EQ(out_->text(), "已切换活跃账号至: bob@example.com @ " + two_.base_url() + "\n");
  EXPECT_EQ(SavedActive(), "2");

  out_->Clear();
  err_->Clear();
  // Here the health check passes and the profile is refused, which leads to the second warning: it
  // carries the reason and advises a new login.
  one_.RouteJson("GET", "/api/user/profile", {{"code", 401}, {"message", "token expired"}}, 401);
  ASSERT_TRUE(SwitchMain(cmd_, {.account = "ann@example.com", .host = one_.base_url()}, env_));
  EXPECT_TRUE(err_->text().starts_with("获取用户数据失败: ")) << err_->text();
  EXPECT_TRUE(err_->text().ends_with("。账号已在本地切换，若凭证失效请重新登录。\n")) << err_->text();
  EXPECT_EQ(out_->text(), "已切换活跃账号至: ann@example.com @ " + one_.base_url() + "\n");
}

TEST_F(SwitchTest, CompletionsFromLoggedInAccounts) {
  auto emails = CompleteAccountFlag(cmd_, {}, "");
  std::sort(emails.candidates.begin(), emails.candidates.end());
  EXPECT_EQ(emails.candidates, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_EQ(emails.directive, cmdline::CompletionDirective::kNoFileComp);
  EXPECT_EQ(CompleteAccountFlag(cmd_, {}, "b").candidates, std::vector<std::string>{"bob@example.com"});
  EXPECT_TRUE(CompleteAccountFlag(cmd_, {}, "B").candidates.empty());
  auto hosts = CompleteHostFlag(cmd_, {}, "http://");
  std::sort(hosts.candidates.begin(), hosts.candidates.end());
  std::vector<std::string> want = {one_.base_url(), two_.base_url()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hosts.candidates, want);

  // A command whose context was never given a store, unlike cmd_.
  cmdline::Command bare("switch");
  EXPECT_TRUE(CompleteHostFlag(bare, {}, "").candidates.empty()) << "no store, no candidates";
}

}  // namespace
}  // namespace korvel::cli::cmd::switchcmd
