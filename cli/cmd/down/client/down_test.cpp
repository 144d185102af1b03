/*
 * Runs ClientDownWith in process against a fake engine, with the screen replaced by a lambda that
 * records its configuration and returns a preset result. A test sets the engine's routes and the
 * screen's result, runs the command, then checks the messages, the number of exit requests and
 * whether the screen was reached. The last test puts the real screen back with short timings.
 */
#include "cli/cmd/down/client/down.h"

#include <gtest/gtest.h>

#include "cli/cmd/testing/fake_engine_fixture.h"

namespace korvel::cli::cmd::down::client {
namespace {

using namespace std::chrono_literals;

class DownTest : public testing::FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    options_.engine = EngineClient();
    // Reads screen_result_ when called, so a test may change it after SetUp. An empty shown_ means
    // that the screen was never opened.
    options_.screen = [this](const tui::LogPreviewConfig& config, const tunnel::Client&,
                             const task::Context&) -> Result<bool> {
      shown_ = config;
      return screen_result_;
    };
  }
  // An engine that answers /health `healthy_times` times (then 404: stopped).
  void RunEngine(const std::string& agent, int healthy_times = 0) {
    // Zero does not mean no answers: StopsOurEngineOnTheScreen uses the default and still gets
    // past down's running check.
    engine().Route("GET", "/health", {.status = 200, .times = healthy_times});
    engine().RouteJson("GET", "/status", {{"agent", agent}, {"version", "2.0.0"}});
    engine().RouteJson("POST", "/exit", {{"status", "shutdown initiated"}});
  }
  int Exits() { return Requests("/exit"); }
  Status Run() { return ClientDownWith(world_.cmd(), options_); }

  DownOptions options_;
  std::optional<tui::LogPreviewConfig> shown_;
  Result<bool> screen_result_ = true;
};

TEST_F(DownTest, NoEngine) {
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "no client is currently running");
  EXPECT_EQ(world_.Out(), "Error: no client is currently running\n") << "on standard output";
  EXPECT_EQ(world_.Err(), "");
}

TEST_F(DownTest, StopsOurEngineOnTheScreen) {
  RunEngine("Korvel CLI");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Exits(), 1);
  EXPECT_EQ(world_.Out(), "Client shutdown completed\n");
  EXPECT_EQ(world_.Err(), "");

  ASSERT_TRUE(shown_);
  EXPECT_EQ(shown_->LogFile, world_.config().log_file);
  EXPECT_EQ(shown_->Header, "Shutting down client...");
  EXPECT_EQ(shown_->status_formatter(true, nullptr), "Stopping...");
  EXPECT_EQ(shown_->status_formatter(false, nullptr), "Stopped");
  // Nothing answers for this client, so one failed health check sets both members of the pair.
  EXPECT_EQ(shown_->exit_condition(MissingEngineClient(), nullptr), std::make_pair(true, true));
}

TEST_F(DownTest, ScreenLeftWithCtrlC) {
  // A limit of 100 leaves plenty of answers after down's own check, so the exit condition below
  // still finds the engine up.
  RunEngine("Korvel CLI", 100);
  screen_result_ = false;
  ASSERT_TRUE(Run());
  EXPECT_EQ(world_.Out(), "Client shutdown initiated: shutdown initiated\n");
  EXPECT_FALSE(shown_->exit_condition(options_.engine, nullptr).first) << "the engine still answers";
}

TEST_F(DownTest, OtherAgentsEngineKeepsRunningAndDownFails) {
  RunEngine("Korvel Desktop", 100);
  Status down = Run();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().What(), "the running client was not started by Korvel CLI");
  EXPECT_EQ(Exits(), 0);
  // The agent check comes before the exit request and the screen, so neither may have happened.
  EXPECT_FALSE(shown_);
  EXPECT_EQ(world_.Err(), "Client was not started by Korvel CLI (version: 2.0.0)\n");
  EXPECT_EQ(world_.Out(), "Only clients started by this CLI can be stopped using this command\n");
}

TEST_F(DownTest, Failures) {
  // Health must answer first, or the run would end with "no client is currently running" and never
  // read the status.
  engine().Route("GET", "/health", {.status = 200});
  engine().Route("GET", "/status", {.status = 500, .body = "busy"});
  EXPECT_FALSE(Run());
  EXPECT_EQ(world_.Err(), "Failed to get client status: unexpected status code 500: busy\n");

  world_.ClearOutput();
  RunEngine("Korvel CLI");
  // Replaces the /exit route that RunEngine has just set, so the order of these two lines matters.
  engine().Route("POST", "/exit", {.status = 403, .body = "forbidden"});
  EXPECT_FALSE(Run());
  EXPECT_EQ(world_.Err(), "Error: the tunnel on " + EngineClient().socket_path() +
                             " belongs to another user (run the command as that user or with sudo)\n");
  // Has to stand before the next case, which does open the screen and fills shown_.
  EXPECT_FALSE(shown_);

  world_.ClearOutput();
  RunEngine("Korvel CLI");
  screen_result_ = Fail(Error("no terminal"));
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "no terminal");
  EXPECT_EQ(world_.Err(), "Error: no terminal\n");
  EXPECT_EQ(world_.Out(), "");
}

// The real screen, without a terminal: done once the engine stays stopped.
TEST_F(DownTest, WaitsUntilTheEngineStaysStopped) {
  // Down's own check uses one of the three answers, which leaves two for the screen, so it starts
  // with an engine that still runs.
  RunEngine("Korvel CLI", 3);
  options_.screen = [](const tui::LogPreviewConfig& config, const tunnel::Client& engine, const task::Context& ctx) {
    return ShowShutdownScreen(config, engine, ctx,
                              {.first_log_read = 5ms, .log_interval = 5ms, .status_interval = 10ms, .hold = 30ms});
  };
  ASSERT_TRUE(Run());
  EXPECT_EQ(world_.Out(), "Client shutdown completed\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::down::client
