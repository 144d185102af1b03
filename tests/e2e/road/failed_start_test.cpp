// `korvel up` whose background child cannot start its engine: the child ends
// before its local socket exists, and the command, which would otherwise wait
// on its screen for an answer that never comes, ends with status 1 and the
// child's first error. It holds for root, for `sudo korvel up`, and for a
// user whose `korvel up` asks sudo itself. A child that runs but is slow
// still gets the screen's wait, and Ctrl+C ends that with 130.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness/scenario_test.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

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
    const Ending up = RunToEnd({"up"}, run, [&] { return world_->EngineStatus().has_value(); });
    ASSERT_TRUE(up.ended) << up.out << up.err;
    EXPECT_TRUE(up.needed_interrupt) << up.out << up.err;
    EXPECT_EQ(up.code, 130) << up.out << up.err;
    EXPECT_THAT(up.out, HasSubstr("Status: Starting\nClient process killed\n")) << up.err;
    ExpectNothingLeft();
  }
  ExpectHostRestored(*world_, before);
}

}  // namespace
}  // namespace korvel::e2e
