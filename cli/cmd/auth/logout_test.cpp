/*
 * Runs LogoutWith against two fake HTTP servers, one answering as the portal and one as the engine
 * behind a socket path, with an account store kept in a real file. The fixture puts the API client
 * and the store into the command's context, captures the logger's output and replaces the terminal
 * prompt with a canned answer. A test adjusts the engine's replies, the answer or the store, runs
 * the command, then looks at log text, requests received or the store read back from disk. Both
 * servers live as long as the suite, so SetUp has to reset them before a test adds its own routes.
 */
#include "cli/cmd/auth/logout.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/logger/string_writer.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::auth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server and the tunnel client both call this, so they meet at the same path; the process id
// keeps test processes running at the same time apart.
std::string EngineSocket() { return "/tmp/korvel-logout-test-" + std::to_string(getpid()) + ".sock"; }

struct Servers {
  korvel::testing::FakePortal portal;
  korvel::testing::FakePortal engine{EngineSocket()};
};

class LogoutTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, which the portal_ and engine_ references need:
  // they bind to *servers_ during construction.
  static void SetUpTestSuite() { servers_ = std::make_unique<Servers>(); }
  static void TearDownTestSuite() { servers_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(portal_.ok() && engine_.ok());
    portal_.Reset();
    engine_.Reset();
    dir_ = fs::temp_directory_path() / ("korvel-logout-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    store_ = std::make_shared<config::AccountStore>((dir_ / "accounts.json").string());
    config::Account account;
    account.UserID = "42";
    account.Host = portal_.base_url();
    account.Email = "ann@example.com";
    account.Username = "ann";
    account.SessionToken = "session-42";
    // The secret equals the session token above, the state in which logout has to clear both while
    // keeping the device id.
    account.DeviceCredentials = config::DeviceCredentials{"client-7", "session-42"};
    store_->Accounts["42"] = account;
    store_->ActiveUserID = "42";
    ASSERT_TRUE(store_->Save());
    auto client = api::InitClient(portal_.base_url(), "session-42", "");
    // The command gets the same store object as the test, so a test can change store_ in memory,
    // without saving, and LogoutWith sees the change.
    cmd_.SetContext(api::WithAPIClient(config::WithAccountStore(cmdline::CommandContext(), store_),
                                       std::make_shared<api::Client>(std::move(*client))));
    logger::GetLogger().SetOutput(out_, err_);
    options_.engine = tunnel::Client(EngineSocket(), 2s);
    options_.confirm = [this](const term::ConfirmOptions& form) -> Result<bool> {
      asked_ = form;
      return answer_;
    };
    // Five polls of 10 ms limit the sleeping for an engine that never stops to about 50 ms, where
    // the defaults would take 10 s.
    options_.stop_poll_interval = 10ms;
    options_.stop_polls = 5;
    portal_.RouteJson("POST", "/api/auth/logout", {{"code", 0}});
  }
  void TearDown() override {
    // The logger outlives the fixture, so it is pointed back at stdout and stderr instead of
    // keeping this test's string writers.
    logger::GetLogger().SetOutput(logger::NewFdWriter(1), logger::NewFdWriter(2));
    fs::remove_all(dir_);
  }

  // An engine that answers /health `healthy_times` times (then 404, so it
  // counts as stopped) and reports agent.
  void RunEngine(const std::string& agent, int healthy_times) {
    // Every running check uses up one healthy answer. With 1, the check at the start of the logout
    // succeeds and the first one after /exit sees a stopped engine, so the poll loop ends without
    // sleeping.
    engine_.Route("GET", "/health", {.status = 200, .times = healthy_times});
    engine_.RouteJson("GET", "/status", {{"agent", agent}});
    engine_.RouteJson("POST", "/exit", {{"status", "ok"}});
  }
  // Matches on the path alone, whatever the method.
  int Count(korvel::testing::FakePortal& server, const std::string& path) {
    auto r = server.Requests();
    return static_cast<int>(std::count_if(r.begin(), r.end(), [&](const auto& q) { return q.path == path; }));
  }
  // Reads the file again rather than looking at store_, so a change that was made in memory but
  // not saved does not pass.
  config::AccountStore Saved() { return *config::LoadAccountStoreFromFile(store_->FilePath()); }

  static inline std::unique_ptr<Servers> servers_;
  korvel::testing::FakePortal& portal_ = servers_->portal;
  korvel::testing::FakePortal& engine_ = servers_->engine;
  fs::path dir_;
  std::shared_ptr<config::AccountStore> store_;
  cmdline::Command cmd_{"logout"};
  std::shared_ptr<logger::StringWriter> out_ = std::make_shared<logger::StringWriter>();
  std::shared_ptr<logger::StringWriter> err_ = std::make_shared<logger::StringWriter>();
  LogoutOptions options_;
  // Stays empty unless the prompt was shown, so it also proves that no question was asked.
  std::optional<term::ConfirmOptions> asked_;
  Result<bool> answer_ = true;
};

TEST_F(LogoutTest, StopsOurEngineAndClearsTheCredentials) {
  RunEngine("Korvel CLI", 1);
  ASSERT_TRUE(LogoutWith(cmd_, options_));
  ASSERT_TRUE(asked_);
  EXPECT_EQ(asked_->title, "A client is currently running. Logging out will disconnect it.");
  EXPECT_EQ(asked_->description, "Do you want to continue?");
  EXPECT_FALSE(asked_->preset);
  EXPECT_EQ(Count(engine_, "/exit"), 1);
  EXPECT_EQ(Count(portal_, "/api/auth/logout"), 1);
  EXPECT_EQ(out_->text(), "Logged out of Korvel account ann\n");
  EXPECT_EQ(err_->text(), "");

  // Logout must blank the token and the secret but keep the account entry and its device id.
  config::AccountStore saved = Saved();
  EXPECT_EQ(saved.ActiveUserID, "");
  const config::Account& account = saved.Accounts.at("42");
  EXPECT_EQ(account.SessionToken, "");
  ASSERT_TRUE(account.DeviceCredentials);
  EXPECT_EQ(account.DeviceCredentials->ID, "client-7") << "the device stays the same device";
  EXPECT_EQ(account.DeviceCredentials->Secret, "");
}

TEST_F(LogoutTest, AnsweredNoChangesNothing) {
  RunEngine("Korvel CLI", 5);
  answer_ = false;
  auto st = LogoutWith(cmd_, options_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "logout cancelled");
  EXPECT_EQ(out_->text(), "logout cancelled\n");
  EXPECT_EQ(Count(engine_, "/exit"), 0);
  EXPECT_EQ(Count(portal_, "/api/auth/logout"), 0);
  EXPECT_EQ(Saved().ActiveUserID, "42");

  // A prompt that fails is not the same as a "no": it is logged as an error and its own message is
  // reported. Each of the two runs stops at the prompt after one health check, so the five healthy
  // answers are enough.
  answer_ = Fail(Error("user aborted"));
  err_->Clear();
  EXPECT_FALSE(LogoutWith(cmd_, options_));
  EXPECT_EQ(err_->text(), "Error: user aborted\n");
}

TEST_F(LogoutTest, OtherAgentsEngineIsLeftAlone) {
  // The agent name differs from ours, so StopOwnEngine returns before the prompt and the logout
  // goes on with the engine still running.
  RunEngine("Korvel Desktop", 5);
  ASSERT_TRUE(LogoutWith(cmd_, options_));
  EXPECT_FALSE(asked_);
  EXPECT_EQ(Count(engine_, "/exit"), 0);
  EXPECT_EQ(Saved().ActiveUserID, "");
}

TEST_F(LogoutTest, EngineThatDoesNotStopAndAPortalThatRefuses) {
  // The run makes 7 health checks: one at the start, five in the poll loop and one before the
  // warning. With 100 healthy answers the engine never appears to stop.
  RunEngine("Korvel CLI", 100);
  portal_.RouteJson("POST", "/api/auth/logout", {{"code", 500}, {"message", "portal down"}}, 500);
  ASSERT_TRUE(LogoutWith(cmd_, options_));
  EXPECT_NE(err_->text().find("Client did not stop within timeout\n"), std::string::npos) << err_->text();
  EXPECT_NE(err_->text().find("Failed to logout from server: "), std::string::npos) << err_->text();
  EXPECT_EQ(Saved().ActiveUserID, "") << "the local logout still happens";
}

TEST_F(LogoutTest, NobodyLoggedIn) {
  // Cleared in memory only. LogoutWith returns before it calls the portal, hence no requests at
  // all.
  store_->ActiveUserID.clear();
  ASSERT_TRUE(LogoutWith(cmd_, options_));
  EXPECT_EQ(out_->text(), "Already logged out!\n");
  EXPECT_TRUE(portal_.Requests().empty());

  // An engine of ours is still stopped first.
  RunEngine("Korvel CLI", 1);
  out_->Clear();
  ASSERT_TRUE(LogoutWith(cmd_, options_));
  EXPECT_EQ(Count(engine_, "/exit"), 1);
  EXPECT_EQ(out_->text(), "Already logged out!\n");
}

TEST_F(LogoutTest, ActiveAccountWithoutToken) {
  // The portal call comes before the account lookup, so the exact match on err_ also requires that
  // call to succeed, through the route set in SetUp. A warning from it would add a second line.
  store_->Accounts["42"].SessionToken.clear();
  auto st = LogoutWith(cmd_, options_);
  ASSERT_FALSE(st);
  EXPECT_EQ(err_->text(), "Failed to get active account: active account missing session token\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::auth
