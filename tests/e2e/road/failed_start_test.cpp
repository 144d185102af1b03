// `korvel up` whose background child cannot start its engine: the child ends
// before its local socket exists, and the command, which would otherwise wait
// on its screen for an answer that never comes, ends with status 1 and the
// child's first error. It holds for root, for `sudo korvel up`, and for a
// user whose `korvel up` asks sudo itself. A child that runs but is slow
// still gets the screen's wait, and Ctrl+C ends that with 130. The command
// knows its child by its pid: through a sudo that logs output, beside a
// second `up`, on an interrupt before the child's engine listens, and with
// an engine told to listen on a TCP address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness/scenario_test.h"
#include "tests/fixtures/ports/free_port.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kEnded[] = "Client process ended: ";

class FailedStartScenario : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(world_->AddUser());
    ASSERT_TRUE(world_->Login());
    ASSERT_TRUE(world_->Login("pat-e2e", {.as_user = true}));
  }

  // What the run of RunToEnd printed on standard output so far.
  bool ScreenSaid(const std::string& text) const {
    return ReadFile(world_->scratch() + "/out").find(text) != std::string::npos;
  }

  int HealthChecks() {
    int checks = 0;
    for (const auto& request : world_->portal().Requests()) checks += request.path == "/healthz";
    return checks;
  }

  // Takes the tunnel down and expects the engine gone.
  void Down() {
    auto down = world_->Korvel({"down"});
    EXPECT_TRUE(down.status) << down.out << down.err;
    EXPECT_TRUE(world_->WaitForEngineGone());
  }

  void ExpectNothingLeft() {
    EXPECT_TRUE(World::WaitUntil([&] { return world_->ProcessesWith(" up ").empty(); }, 10s))
        << ::testing::PrintToString(world_->CommandLines());
    EXPECT_TRUE(world_->WaitForEngineGone());
  }
};

// Who runs up, and whose configuration folder it reads.
struct Runner {
  std::string name;
  KorvelRun run;
  bool root;  // root may make what a user may not
};

struct StartCase {
  std::string name;
  // Given the home whose configuration the run reads; undone by the second.
  std::function<void(const std::string& home)> prepare;
  std::function<void(const std::string& home)> undo;
  std::map<std::string, std::string> env;
  std::function<std::string(const std::string& home)> reason;  // what follows kEnded
  bool for_root = true;
};

std::vector<StartCase> StartCases() {
  auto config = [](const std::string& home) { return home + "/.config/korvel"; };
  return {
      {"the log file in a folder the user cannot create",
       [config](const std::string& home) {
         std::filesystem::create_directories("/run/closed");
         ASSERT_TRUE(WriteFile(config(home) + "/config.json", R"({"log_file": "/run/closed/logs/client.log"})"));
       },
       [config](const std::string& home) {
         std::filesystem::remove(config(home) + "/config.json");
         std::filesystem::remove_all("/run/closed");
       },
       {},
       [](const std::string&) {
         return "failed to setup log file: failed to open log file: failed to open folder /run/closed/logs: no such "
                "file or directory\n";
       },
       false},
      {"the logs folder a plain file",
       [config](const std::string& home) {
         std::filesystem::remove_all(config(home) + "/logs");
         ASSERT_TRUE(WriteFile(config(home) + "/logs", "not a folder\n"));
       },
       [config](const std::string& home) { std::filesystem::remove(config(home) + "/logs"); },
       {},
       [config](const std::string& home) {
         return "failed to setup log file: failed to open log file: failed to open folder " + config(home) +
                "/logs: not a directory\n";
       }},
      {"a key of 100 000 letters", [](const std::string&) {}, [](const std::string&) {},
       {{"KORVEL_OBFUSCATION_KEY", std::string(100000, 'a')}},
       [](const std::string&) { return "failed to read the obfuscation key: "; }},
      {"a folder where the socket belongs",
       [](const std::string&) { std::filesystem::create_directories("/run/korvel.sock"); },
       [](const std::string&) { std::filesystem::remove_all("/run/korvel.sock"); }, {},
       [](const std::string&) {
         return "failed to start API server: failed to create socket listener: failed to listen on Unix socket: "
                "listen unix /var/run/korvel.sock: address already in use\n";
       }},
  };
}

TEST_F(FailedStartScenario, UpEndsWithTheChildsFirstErrorWhenTheChildDiesBeforeItsSocket) {
  const HostState before = world_->Host();
  const std::vector<Runner> runners = {
      {"root", {}, true},
      {"sudo korvel up", {.as_user = true, .sudo = true}, false},
      {"korvel up as the user, through sudo", {.as_user = true}, false},
  };
  for (const StartCase& c : StartCases()) {
    for (const Runner& runner : runners) {
      if (runner.root && !c.for_root) continue;
      SCOPED_TRACE(c.name + ", " + runner.name);
      const std::string home = runner.root ? world_->home() : world_->user().home;
      c.prepare(home);
      ASSERT_FALSE(HasFatalFailure());
      KorvelRun run = runner.run;
      run.env = c.env;
      const Ending up = RunToEnd({"up"}, run);
      c.undo(home);
      ASSERT_TRUE(up.ended) << "up still runs after Ctrl+C\n" << up.out << up.err;
      EXPECT_FALSE(up.needed_interrupt) << up.out << up.err;
      EXPECT_EQ(up.code, 1) << up.out << up.err;
      EXPECT_THAT(up.err, HasSubstr(kEnded + c.reason(home))) << up.out;
      EXPECT_THAT(up.err, HasSubstr("Error: client process ended: " + c.reason(home))) << up.out;
      ExpectNothingLeft();
    }
  }
  // No tunnel start was even tried.
  auto connections = world_->control().Connections();
  ASSERT_TRUE(connections) << connections.error().What();
  EXPECT_TRUE(connections->empty()) << connections->dump();
  ExpectHostRestored(*world_, before);
}

// The server never answers the registration: the engine runs and answers on
// its socket, but no tunnel comes up. The screen waits, and Ctrl+C stops the
// engine and ends the command as an interrupted one.
TEST_F(FailedStartScenario, ASlowChildGetsTheWaitAndCtrlCEndsItWith130) {
  const HostState before = world_->Host();
  for (const KorvelRun& run : {KorvelRun{}, KorvelRun{.as_user = true}}) {
    SCOPED_TRACE(run.as_user ? "the user" : "root");
    // The event the test means: the engine answers and the screen has shown
    // its status (the plain screen writes it on its own ticks).
    const Ending up = RunToEnd({"up"}, run, [&] { return ScreenSaid("Status: Starting\n") && world_->EngineStatus(); });
    ASSERT_TRUE(up.ended) << up.out << up.err;
    EXPECT_TRUE(up.needed_interrupt) << up.out << up.err;
    EXPECT_EQ(up.code, 130) << up.out << up.err;
    EXPECT_THAT(up.out, HasSubstr("Status: Starting\nClient process killed\n")) << up.err;
    ExpectNothingLeft();
  }
  ExpectHostRestored(*world_, before);
}

std::vector<Runner> SudoRunners() {
  return {
      {"sudo korvel up", {.as_user = true, .sudo = true}, false},
      {"korvel up as the user, through sudo", {.as_user = true}, false},
  };
}

std::vector<Runner> AllRunners() {
  std::vector<Runner> runners = {{"root", {}, true}};
  for (Runner& runner : SudoRunners()) runners.push_back(std::move(runner));
  return runners;
}

// sudo's output logging copies the standard output and error of what it runs
// through pipes (or a terminal) of its own and stops when its command ends.
TEST_F(FailedStartScenario, UpThroughASudoThatLogsOutputConnectsAndStillTellsAFailure) {
  const HostState before = world_->Host();
  ASSERT_TRUE(WriteFile("/etc/sudoers.d/korvel-e2e-log",
                        "Defaults log_output\nDefaults iolog_dir=" + world_->scratch() + "/sudo-io\n", 0440));
  for (const Runner& runner : SudoRunners()) {
    SCOPED_TRACE(runner.name);
    auto up = world_->RunKorvelWhile(
        {"up"}, [&] { EXPECT_TRUE(world_->AnswerRegistration()); }, runner.run);
    EXPECT_TRUE(up.status) << up.out << up.err;
    EXPECT_THAT(up.out, HasSubstr("Status: Connected\n")) << up.err;
    auto status = world_->EngineStatus();
    ASSERT_TRUE(status) << status.error().What();
    EXPECT_TRUE(status->value("connected", false)) << status->dump();
    Down();

    std::filesystem::remove("/run/korvel.sock");  // the last engine's, dead
    std::filesystem::create_directories("/run/korvel.sock");
    const Ending failed = RunToEnd({"up"}, runner.run);
    std::filesystem::remove_all("/run/korvel.sock");
    EXPECT_FALSE(failed.needed_interrupt) << failed.out << failed.err;
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    EXPECT_THAT(failed.err, HasSubstr(std::string(kEnded) + "failed to start API server: ")) << failed.out;
    ExpectNothingLeft();
  }
  // sudo hands a terminal of its own to what it runs when it has one.
  UpOnScreen({.as_user = true});
  Down();
  std::filesystem::remove("/etc/sudoers.d/korvel-e2e-log");
  ExpectHostRestored(*world_, before);
}

// Both pass the check for a running client, both children start; the one
// whose engine cannot listen ends, and its command must leave the other's
// engine alone.
TEST_F(FailedStartScenario, OfTwoUpsAtOnceOneConnectsAndTheOtherEndsWithItsChildsReason) {
  const HostState before = world_->Host();
  for (const Runner& runner : {Runner{"root", {}, true}, Runner{"sudo korvel up", {.as_user = true, .sudo = true}, false}}) {
    SCOPED_TRACE(runner.name);
    struct Up {
      std::string out, err;
      std::optional<proc::Child> child;
    };
    std::vector<Up> ups(2);
    fsutil::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (size_t i = 0; i < ups.size(); ++i) {
      ups[i].out = fmt::format("{}/out-{}", world_->scratch(), i);
      ups[i].err = fmt::format("{}/err-{}", world_->scratch(), i);
      fsutil::UniqueFd out(::open(ups[i].out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      fsutil::UniqueFd err(::open(ups[i].err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      auto child = proc::Spawn(world_->KorvelCommand({"up"}, runner.run),
                               {.in = null.get(), .out = out.get(), .err = err.get()});
      ASSERT_TRUE(child) << child.error().What();
      ups[i].child = std::move(*child);
    }
    EXPECT_TRUE(world_->AnswerRegistration());
    std::vector<int> codes;
    std::string said, loser;
    for (Up& up : ups) {
      auto ended = up.child->Wait(std::chrono::seconds(60));
      ASSERT_TRUE(ended && *ended) << "an up still runs";
      codes.push_back((*ended)->code);
      said += ReadFile(up.out) + ReadFile(up.err);
      if ((*ended)->code != 0) loser = ReadFile(up.err);
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 1})) << said;
    // Its command saw the winner's engine, or its child did, or its child's
    // engine could not listen beside the winner's.
    EXPECT_TRUE(loser.find("Error: a client is already running\n") != std::string::npos ||
                loser.find(std::string(kEnded) + "a client is already running\n") != std::string::npos ||
                loser.find(std::string(kEnded) + "failed to start API server: ") != std::string::npos)
        << said;
    auto status = world_->WaitForSiteConnected(world_->site());
    EXPECT_TRUE(status) << status.error().What() << "\n" << said;
    Down();
    ExpectNothingLeft();
  }
  ExpectHostRestored(*world_, before);
}

// The child is held at its health check, before its engine exists; Ctrl+C
// comes then, and the hold ends right after it. As root the command ends its
// child; through sudo it waits for the child's engine and asks it to exit.
TEST_F(FailedStartScenario, CtrlCBeforeTheEnginesSocketStopsTheChildItStarted) {
  const HostState before = world_->Host();
  for (const Runner& runner : AllRunners()) {
    SCOPED_TRACE(runner.name);
    const int checks = HealthChecks();
    // The command's own check passes; the child's waits.
    world_->portal().Route("GET", "/healthz", {.status = 200, .body = "ok", .times = 1});
    world_->portal().Route("GET", "/healthz", {.status = 200, .body = "ok", .hold = "child"});
    const Ending up = RunToEnd(
        {"up"}, runner.run, [&] { return HealthChecks() >= checks + 2; },
        [&] { world_->portal().Release("child"); });
    world_->portal().Route("GET", "/healthz", {.status = 200, .body = "ok"});
    ASSERT_TRUE(up.ended) << up.out << up.err;
    EXPECT_TRUE(up.needed_interrupt) << up.out << up.err;
    EXPECT_EQ(up.code, 130) << up.out << up.err;
    EXPECT_THAT(up.out, HasSubstr("Client process killed\n")) << up.err;
    EXPECT_THAT(up.err, Not(HasSubstr("may still come up"))) << up.out;
    ExpectNothingLeft();
    EXPECT_FALSE(world_->EngineStatus()) << "an engine answers after the interrupt";
  }
  ExpectHostRestored(*world_, before);
}

// An engine told to listen on a TCP address opens no socket: the screen
// follows it there, and a second `up` given the address sees it.
TEST_F(FailedStartScenario, UpWithAnHttpAddressFollowsTheEngineThereAndASecondUpSeesIt) {
  const HostState before = world_->Host();
  for (const Runner& runner : {Runner{"root", {}, true}, Runner{"korvel up as the user, through sudo", {.as_user = true}, false}}) {
    SCOPED_TRACE(runner.name);
    const int port = korvel::testing::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string address = fmt::format("127.0.0.1:{}", port);
    auto up = world_->RunKorvelWhile(
        {"up", "--http-addr", address}, [&] { EXPECT_TRUE(world_->AnswerRegistration()); }, runner.run);
    EXPECT_TRUE(up.status) << up.out << up.err;
    EXPECT_THAT(up.out, HasSubstr("Status: Connected\n")) << up.err;

    auto second = world_->Korvel({"up", "--http-addr", address}, runner.run);
    EXPECT_FALSE(second.status) << second.out << second.err;
    EXPECT_THAT(second.err, HasSubstr("Error: a client is already running\n")) << second.out;

    // Neither status nor down looks there: the engine is told over its address.
    const std::string token = ReadFile("/run/korvel-api.token");
    auto exit = proc::Run(task::Context::Background(),
                          proc::Command{"curl",
                                        {"-sf", "-X", "POST", "-H",
                                         "Authorization: Bearer " + token.substr(0, token.find('\n')),
                                         "http://" + address + "/exit"}},
                          {});
    EXPECT_TRUE(exit.status) << exit.out << exit.err;
    ExpectNothingLeft();
  }
  ExpectHostRestored(*world_, before);
}

}  // namespace
}  // namespace korvel::e2e
