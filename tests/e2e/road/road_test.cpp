// The road a user walks with the built program over a real tunnel: `korvel
// up` in its three modes, the start-up screen, the reports, the log, and the
// three ways a tunnel ends from the command line (down, logout, switch).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/json/json.h"
#include "tests/e2e/harness/scenario_test.h"
#include "tests/fixtures/tmux/tmux_session.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Every file the scenario's /etc overlay holds beyond the host's, with its
// content: what the programs under test changed in /etc.
std::map<std::string, std::string> EtcChanges() {
  std::map<std::string, std::string> files;
  const std::filesystem::path upper = "/tmp/.etc-overlay/upper";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(upper)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(upper).string()] = ReadFile(entry.path());
  }
  return files;
}

// The uid of the process, from /proc.
int UidOf(pid_t pid) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  const size_t at = status.find("\nUid:\t");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 6);
}

class RoadScenario : public ScenarioTest {
 protected:
  // `korvel up` without a terminal, answered by the server meanwhile.
  proc::RunResult UpPlain(std::vector<std::string> args, const KorvelRun& run = {}) {
    args.insert(args.begin(), "up");
    return world_->RunKorvelWhile(args, [&] { ASSERT_TRUE(world_->AnswerRegistration()); }, run);
  }

  std::string LogFile(const std::string& home) const { return home + "/.config/korvel/logs/client.log"; }
};

// An unprivileged user with a NOPASSWD sudo rule: the command goes through
// sudo for the engine, which runs as root on the user's behalf and lets the
// user's own commands read and stop it.
TEST_F(RoadScenario, AnAccountUserBringsTheTunnelUpThroughSudoReadsTheReportsAndTakesItDown) {
  ASSERT_TRUE(world_->AddUser());
  const KorvelRun user{.as_user = true};
  ASSERT_TRUE(world_->Login("pat-e2e", user));
  const HostState before = world_->Host();
  const auto etc_before = EtcChanges();
  Site& site = world_->site();

  UpOnScreen(user);
  ASSERT_FALSE(HasFailure());
  const std::vector<pid_t> engines = world_->ProcessesWith(" up ");
  ASSERT_FALSE(engines.empty());
  for (pid_t pid : engines) EXPECT_EQ(UidOf(pid), 0) << "the engine runs as root";

  auto status = world_->Korvel({"status"}, user);
  EXPECT_TRUE(status.status) << status.out << status.err;
  EXPECT_THAT(status.out, HasSubstr("@ " + world_->server_url()));
  EXPECT_THAT(status.out, HasSubstr(site.name()));

  auto raw = world_->Korvel({"status", "--json"}, user);
  ASSERT_TRUE(raw.status) << raw.out << raw.err;
  // With --json standard output is the record and nothing else.
  const json record = json::parse(raw.out, nullptr, false);
  ASSERT_FALSE(record.is_discarded()) << raw.out;
  EXPECT_TRUE(record.value("registered", false)) << raw.out;
  EXPECT_EQ(record.value("agent", ""), "Korvel CLI");

  auto route = world_->Korvel({"route"}, user);
  EXPECT_TRUE(route.status) << route.out << route.err;
  EXPECT_THAT(route.out, HasSubstr(site.subnet())) << route.out;

  auto diag = world_->Korvel({"diag"}, user);
  EXPECT_THAT(diag.out, HasSubstr(std::string("分配地址: ") + kClientTunnelAddress)) << diag.out << diag.err;
  // With --json standard output is the report and nothing else.
  auto diag_json = world_->Korvel({"diag", "--json"}, user);
  const json report = json::parse(diag_json.out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << diag_json.out;

  auto list = world_->Korvel({"list"}, user);
  EXPECT_TRUE(list.status) << list.out << list.err;
  EXPECT_EQ(list.out, site.alias() + "\n");

  auto logs = world_->Korvel({"logs", "-n", "20"}, user);
  EXPECT_TRUE(logs.status) << logs.out << logs.err;
  EXPECT_EQ(logs.out, ReadFile(LogFile(world_->user().home)));

  // `logs -f` shows what the engine's process writes while it stops.
  const std::string followed = world_->scratch() + "/logs-f.txt";
  const int out = ::open(followed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  auto follow = proc::Spawn(world_->KorvelCommand({"logs", "-f"}, user), {.out = out, .err = out});
  ::close(out);
  ASSERT_TRUE(follow) << follow.error().What();

  auto down = world_->Korvel({"down"}, user);
  EXPECT_TRUE(down.status) << down.out << down.err;
  EXPECT_TRUE(World::WaitUntil([&] { return ReadFile(followed).find("Client process exiting") != std::string::npos; },
                               10s))
      << ReadFile(followed);
  (void)follow->Signal(SIGINT);
  (void)follow->Wait(5s);

  ExpectHostRestored(*world_, before);
  EXPECT_EQ(EtcChanges(), etc_before);
}

// The device secret of explicit mode reaches the engine, and the server,
// without ever standing in a process's argument list or a log.
TEST_F(RoadScenario, ExplicitModeKeepsTheSecretOutOfArgumentListsAndLogs) {
  const std::string secret = "dev-secret-E2E-0123456789";
  const HostState before = world_->Host();
  const std::vector<std::string> args = {"--endpoint", world_->server_url(), "--id", "client-9", "--secret", secret};
  // The user's own command line is the one that may name it.
  const std::string own = world_->korvel_path() + " up " + fmt::format("{}", fmt::join(args, " "));
  std::atomic<bool> sampling{true};
  std::set<std::string> leaks;
  std::thread sampler([&] {
    while (sampling) {
      for (const std::string& line : world_->CommandLines()) {
        if (line != own && line.find(secret) != std::string::npos) leaks.insert(line);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto up = UpPlain(args);
  EXPECT_TRUE(up.status) << up.out << up.err;

  auto status = world_->WaitForStatus([](const json& s) { return s.value("registered", false); });
  EXPECT_TRUE(status) << status.error().What();
  auto tokens = world_->control().TokenRequests();
  ASSERT_TRUE(tokens) << tokens.error().What();
  ASSERT_FALSE(tokens->empty());
  EXPECT_THAT(tokens->back().dump(), HasSubstr(secret)) << "the engine authenticated with the secret";

  auto down = world_->Korvel({"down"});
  EXPECT_TRUE(down.status) << down.out << down.err;
  ExpectHostRestored(*world_, before);
  sampling = false;
  sampler.join();
  EXPECT_THAT(leaks, ::testing::IsEmpty());
  const std::string log = ReadFile(LogFile(world_->home()));
  EXPECT_FALSE(log.empty());
  EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// `up --attach`: the engine in the command's own process, and how each of
// its endings sets the process's status.
class AttachedScenario : public RoadScenario {
 protected:
  // Starts `korvel up --attach` (as root), its output in the scratch folder.
  void SpawnAttached() {
    const std::string output = world_->scratch() + "/attached.txt";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    auto child = proc::Spawn(world_->KorvelCommand({"up", "--attach"}), {.out = out, .err = out});
    ::close(out);
    ASSERT_TRUE(child) << child.error().What();
    child_ = std::move(*child);
  }

  // Starts `korvel up --attach` (as root) and waits until it registered.
  void StartAttached() {
    ASSERT_NO_FATAL_FAILURE(SpawnAttached());
    auto key = world_->AnswerRegistration();
    ASSERT_TRUE(key) << key.error().What() << Output();
    auto status = world_->WaitForStatus([](const json& s) { return s.value("registered", false); });
    ASSERT_TRUE(status) << status.error().What() << Output();
  }

  // The exit status once the process ended (20 s at most).
  int Ended() {
    auto status = child_.Wait(20s);
    if (!status || !status->has_value()) {
      (void)child_.Signal(SIGKILL);
      ADD_FAILURE() << "korvel up --attach did not end\n" << Output();
      return -1;
    }
    return (*status)->signal != 0 ? 128 + (*status)->signal : (*status)->code;
  }

  std::string Output() const { return ReadFile(world_->scratch() + "/attached.txt"); }

  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(world_->Login());
    before_ = world_->Host();
  }

  void TearDown() override {
    if (child_.Started()) {
      (void)child_.Signal(SIGKILL);
      (void)child_.Wait(5s);
    }
  }

  proc::Child child_;
  HostState before_;
};

TEST_F(AttachedScenario, SigtermEndsWithZero) {
  StartAttached();
  ASSERT_TRUE(child_.Signal(SIGTERM));
  EXPECT_EQ(Ended(), 0) << Output();
  EXPECT_THAT(Output(), HasSubstr("Received shutdown signal, stopping tunnel"));
  ExpectHostRestored(*world_, before_);
}

TEST_F(AttachedScenario, TheServersTerminateEndsWithZero) {
  StartAttached();
  ASSERT_TRUE(world_->control().Send({{"type", "client/terminate"}, {"data", json::object()}}));
  EXPECT_EQ(Ended(), 0) << Output();
  EXPECT_THAT(Output(), HasSubstr("Client process terminated"));
  ExpectHostRestored(*world_, before_);
}

// The control channel drops, and the server refuses the reconnection as
// unauthorised: the login expired while the tunnel ran.
TEST_F(AttachedScenario, AnExpiredLoginEndsWithOne) {
  ASSERT_TRUE(world_->control().UpgradeReplies(json::array({"accept"}), 401));
  StartAttached();
  ASSERT_TRUE(world_->control().Drop(1001, "going away"));
  EXPECT_EQ(Ended(), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("Authentication error: 401"));
  ExpectHostRestored(*world_, before_);
}

// The host already holds the interface's name for another kind of link:
// the engine registers, cannot make the tunnel the server sends, and the
// command ends 1 with the reason instead of waiting for a Ctrl+C that would
// end it 0. Once the name is free again the same command brings the tunnel up.
TEST_F(AttachedScenario, ATunnelThatCannotBeMadeEndsWithOne) {
  auto held = proc::Run(task::Context::Background(),
                        proc::Command{.program = "ip", .args = {"tuntap", "add", "dev", "korvel", "mode", "tap"}});
  ASSERT_TRUE(held.status) << held.err;
  ASSERT_NO_FATAL_FAILURE(SpawnAttached());
  auto key = world_->AnswerRegistration();
  ASSERT_TRUE(key) << key.error().What() << Output();
  EXPECT_EQ(Ended(), 1) << Output();
  EXPECT_THAT(Output(), HasSubstr("Connection error: Failed to create TUN device: "));
  EXPECT_THAT(Output(), Not(HasSubstr("Received shutdown signal")));
  auto freed =
      proc::Run(task::Context::Background(), proc::Command{.program = "ip", .args = {"link", "del", "korvel"}});
  ASSERT_TRUE(freed.status) << freed.err;
  ExpectHostRestored(*world_, before_);

  StartAttached();
  ASSERT_TRUE(child_.Signal(SIGTERM));
  EXPECT_EQ(Ended(), 0) << Output();
  ExpectHostRestored(*world_, before_);
}

// up as each kind of user runs it: as root, through `sudo korvel up`, and as
// the user, who asks sudo itself.
struct UpRunner {
  std::string name;
  KorvelRun run;
  bool root;
};

std::vector<UpRunner> UpRunners() {
  return {{"root", {}, true},
          {"sudo korvel up", {.as_user = true, .sudo = true}, false},
          {"korvel up as the user, through sudo", {.as_user = true}, false}};
}

class RefusedUpScenario : public RoadScenario {
 protected:
  void SetUp() override {
    RoadScenario::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(world_->AddUser());
    ASSERT_TRUE(world_->Login());
    ASSERT_TRUE(world_->Login("pat-e2e", {.as_user = true}));
  }

  std::string Home(const UpRunner& runner) const { return runner.root ? world_->home() : world_->user().home; }
};

// The control server refuses the session: the commonest failure a user
// meets (it expired). up ends with the server's reason and what to do.
TEST_F(RefusedUpScenario, ARefusedSessionEndsWithItsReasonAndTheWayBack) {
  const HostState before = world_->Host();
  const std::string reason = "Authentication error: 401 bad token. Run `korvel login` to log in again";
  for (const UpRunner& runner : UpRunners()) {
    SCOPED_TRACE(runner.name);
    ASSERT_TRUE(world_->control().TokenReplies(
        json::array(), json{{"status", 401}, {"json", {{"code", 401}, {"message", "bad token"}}}}));
    const Ending up = RunToEnd({"up"}, runner.run);
    ASSERT_TRUE(up.ended) << up.out << up.err;
    EXPECT_FALSE(up.needed_interrupt) << up.out << up.err;
    EXPECT_EQ(up.code, 1) << up.out << up.err;
    EXPECT_THAT(up.err, HasSubstr("Client process ended: " + reason + "\n")) << up.out;
    EXPECT_THAT(ReadFile(LogFile(Home(runner))), HasSubstr("Error: " + reason + "\n"));
    EXPECT_TRUE(world_->WaitForEngineGone());
    ExpectHostRestored(*world_, before);
  }
  // The way back: the server takes the session again.
  ASSERT_TRUE(world_->control().TokenReplies(json::array(), json{{"token", "token-2"}}));
  UpOnScreen({.as_user = true});
  ASSERT_FALSE(HasFailure());
  auto down = world_->Korvel({"down"}, {.as_user = true});
  EXPECT_TRUE(down.status) << down.out << down.err;
  ExpectHostRestored(*world_, before);
}

// The background child's own half: it tells the refusal on its standard
// error, the launching command's pipe, as it tells its other failures.
TEST_F(RefusedUpScenario, TheChildTellsARefusedSessionOnItsStandardError) {
  const HostState before = world_->Host();
  ASSERT_TRUE(world_->control().TokenReplies(
      json::array(), json{{"status", 401}, {"json", {{"code", 401}, {"message", "bad token"}}}}));
  const Ending child = RunToEnd({"up", "client", "--endpoint", world_->server_url()},
                                {.env = {{"KORVEL_SUBPROCESS", "1"}, {"KORVEL_CREDENTIALS_FROM_KEYRING", "1"}}});
  ASSERT_TRUE(child.ended) << child.out << child.err;
  EXPECT_FALSE(child.needed_interrupt) << child.out << child.err;
  EXPECT_EQ(child.code, 1) << child.out << child.err;
  EXPECT_EQ(child.err, "Error: Authentication error: 401 bad token. Run `korvel login` to log in again\n") << child.out;
  EXPECT_TRUE(world_->WaitForEngineGone());
  ExpectHostRestored(*world_, before);
}

// A log file that is one of the stores would be appended to by root: refused
// before any child starts, whichever way it is named, and the store stays as
// it was.
TEST_F(RefusedUpScenario, ALogFileOverTheAccountStoreIsRefusedBeforeTheChildStarts) {
  for (const UpRunner& runner : UpRunners()) {
    SCOPED_TRACE(runner.name);
    const std::string folder = Home(runner) + "/.config/korvel";
    const std::string accounts = folder + "/accounts.json";
    const std::string stored = ReadFile(accounts);
    ASSERT_FALSE(stored.empty());
    const std::string link = Home(runner) + "/client-log-link";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(accounts, link);
    for (const std::string& log_file : {accounts, folder + "/../korvel//accounts.json", link}) {
      SCOPED_TRACE(log_file);
      ASSERT_TRUE(WriteFile(folder + "/config.json", json{{"log_file", log_file}}.dump()));
      const Ending up = RunToEnd({"up"}, runner.run);
      ASSERT_TRUE(up.ended) << up.out << up.err;
      EXPECT_EQ(up.code, 1) << up.out << up.err;
      EXPECT_EQ(up.err, "Error: invalid log_file \"" + log_file + "\": it is the account store (" + accounts + ")\n")
          << up.out;
      EXPECT_EQ(ReadFile(accounts), stored);
      EXPECT_THAT(world_->ProcessesWith(" up "), ::testing::IsEmpty());
    }
    std::filesystem::remove(folder + "/config.json");
    std::filesystem::remove(link);
  }
  // Nothing reached the server.
  auto tokens = world_->control().TokenRequests();
  ASSERT_TRUE(tokens) << tokens.error().What();
  EXPECT_TRUE(tokens->empty()) << tokens->dump();
}

// logout and switch stop a tunnel that this program started.
TEST_F(RoadScenario, LogoutWhileUpStopsTheTunnel) {
  ASSERT_TRUE(world_->Login());
  const HostState before = world_->Host();
  auto up = UpPlain({});
  ASSERT_TRUE(up.status) << up.out << up.err;

  testing::TmuxSession screen(world_->KorvelShellLine({"logout"}));
  ASSERT_TRUE(screen.WaitFor("Do you want to continue?")) << screen.Screen();
  screen.Keys("y");
  screen.Keys("Enter");
  ASSERT_TRUE(screen.WaitFor("EXIT=", 20s)) << screen.Screen();
  EXPECT_THAT(screen.Screen(), HasSubstr("EXIT=0"));
  EXPECT_THAT(screen.Screen(), HasSubstr("Logged out of Korvel account"));
  ExpectHostRestored(*world_, before);
  auto whoami = world_->Korvel({"whoami"});
  EXPECT_EQ(whoami.exit ? whoami.exit->code : -1, 1) << whoami.out << whoami.err;
}

TEST_F(RoadScenario, SwitchWhileUpStopsTheTunnelOfTheOldAccount) {
  ASSERT_TRUE(world_->Login());
  // A second account of the same organisation, logged in earlier.
  const std::string accounts_file = world_->home() + "/.config/korvel/accounts.json";
  json accounts = json::parse(ReadFile(accounts_file));
  accounts["accounts"]["u2"] = {
      {"userId", "u2"}, {"host", world_->server_url()}, {"email", "bob@corp.test"}, {"sessionToken", "pat-bob"}};
  ASSERT_TRUE(WriteFile(accounts_file, accounts.dump(2), 0600));
  const HostState before = world_->Host();
  auto up = UpPlain({});
  ASSERT_TRUE(up.status) << up.out << up.err;

  auto switched = world_->Korvel({"switch", "--account", "bob@corp.test"});
  EXPECT_TRUE(switched.status) << switched.out << switched.err;
  EXPECT_THAT(switched.out, HasSubstr("关闭正在运行中的旧网络连接..."));
  ExpectHostRestored(*world_, before);
  EXPECT_EQ(json::parse(ReadFile(accounts_file)).value("activeUserId", ""), "u2");
}

}  // namespace
}  // namespace korvel::e2e
