#include "cli/internal/tui/log_preview.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::tui {
namespace {

using korvel::testing::FakePortal;
using std::chrono::milliseconds;
using term::Msg;

nlohmann::json Status(bool connected, bool registered, std::optional<std::string> error = std::nullopt) {
  nlohmann::json status = {{"connected", connected}, {"registered", registered}, {"terminated", false}};
  if (error) status["error"] = {{"code", "E"}, {"message", *error}};
  return status;
}

// Done once connected and registered; the status line names the record.
std::pair<bool, bool> ConnectedAndRegistered(const tunnel::Client&, const tunnel::StatusResponse* status) {
  const bool done = status != nullptr && status->Connected && status->Registered;
  return {done, done};
}

std::string Describe(bool running, const tunnel::StatusResponse* status) {
  if (!running || status == nullptr) return "Starting";
  if (status->Error) return "Error: " + status->Error->Message;
  return status->Connected && status->Registered ? "Connected" : (status->Registered ? "Registered" : "Starting");
}

// A fake engine on a socket in a folder of the test's own, a log file beside
// it and a clock the test moves.
class LogPreviewTest : public ::testing::Test {
 protected:
  void TearDown() override { engine_.reset(); }

  FakePortal& Engine() {
    if (!engine_) {
      engine_ = std::make_unique<FakePortal>(socket_);
      EXPECT_TRUE(engine_->ok());
      engine_->RouteJson("GET", "/health", {{"status", "ok"}});
      engine_->RouteJson("POST", "/exit", {{"status", "shutdown initiated"}});
    }
    return *engine_;
  }
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : Engine().Requests()) n += r.method == method && r.path == path;
    return n;
  }

  LogPreviewConfig Config() {
    return LogPreviewConfig{
        .LogFile = log_,
        .Header = "Starting up client...",
        .exit_condition = ConnectedAndRegistered,
        .OnEarlyExit =
            [this](const tunnel::Client& client) {
              ++early_exits_;
              if (client.IsRunning()) (void)client.Exit();
            },
        .OnError = [this](const tunnel::Client&,
                          const tunnel::StatusError& error) { errors_.push_back(error.Message); },
        .status_formatter = Describe,
    };
  }
  std::unique_ptr<LogPreviewModel> Model() {
    return std::make_unique<LogPreviewModel>(Config(), tunnel::Client(socket_, milliseconds(2000)),
                                             LogPreviewTimings{}, [this] { return now_; });
  }
  // One status read, the clock moved on by the status interval first.
  bool Read(LogPreviewModel& model) {
    now_ += milliseconds(500);
    return model.Update(Msg::Custom(LogPreviewModel::kStatusUpdateMsg)).quit;
  }

  test_paths::TempDir dir_{"korvel-preview-"};
  std::string socket_ = dir_.Path("engine.sock");
  std::string log_ = dir_.Path("client.log");
  std::unique_ptr<FakePortal> engine_;
  task::Clock::time_point now_ = task::Clock::now();
  int early_exits_ = 0;
  std::vector<std::string> errors_;
};

TEST_F(LogPreviewTest, InitSchedulesTheFirstLogAndStatusReads) {
  auto model = Model();
  term::Cmd cmd = model->Init();
  ASSERT_EQ(cmd.after.size(), 2u);
  EXPECT_EQ(cmd.after[0].first, milliseconds(200));
  EXPECT_TRUE(cmd.after[0].second.Is(LogPreviewModel::kInitCompleteMsg));
  EXPECT_EQ(cmd.after[1].first, milliseconds(500));
  EXPECT_TRUE(cmd.after[1].second.Is(LogPreviewModel::kStatusUpdateMsg));
  term::Cmd next = model->Update(Msg::Custom(LogPreviewModel::kInitCompleteMsg));
  ASSERT_EQ(next.after.size(), 1u);
  EXPECT_TRUE(next.after[0].second.Is(LogPreviewModel::kLogUpdateMsg));
}

TEST_F(LogPreviewTest, EndsOnlyWhenTheConditionHeldOnReadsOneSecondApart) {
  Engine().RouteJson("GET", "/status", Status(true, true));
  auto model = Model();
  EXPECT_FALSE(Read(*model));  // holds from now on
  EXPECT_FALSE(Read(*model));  // 0.5 s
  Engine().RouteJson("GET", "/status", Status(true, false));
  EXPECT_FALSE(Read(*model));  // does not hold: starts over
  Engine().RouteJson("GET", "/status", Status(true, true));
  EXPECT_FALSE(Read(*model));
  EXPECT_FALSE(Read(*model));
  EXPECT_TRUE(Read(*model));  // the third read in a row, 1 s after the first
  EXPECT_TRUE(model->finished());
  EXPECT_TRUE(model->completed());
  EXPECT_FALSE(model->error());
}

TEST_F(LogPreviewTest, AnErrorBeforeRegistrationEndsTheScreen) {
  Engine().RouteJson("GET", "/status", Status(true, false, "token request refused"));
  auto model = Model();
  EXPECT_TRUE(Read(*model));
  ASSERT_TRUE(model->error());
  EXPECT_EQ(model->error()->Message, "token request refused");
  EXPECT_EQ(errors_, std::vector<std::string>{"token request refused"});
  EXPECT_FALSE(model->completed());
}

TEST_F(LogPreviewTest, AnErrorAfterRegistrationDoesNotEndIt) {
  Engine().RouteJson("GET", "/status", Status(false, true, "relay lost"));
  auto model = Model();
  EXPECT_FALSE(Read(*model));
  EXPECT_FALSE(model->error());
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(model->StatusLine(), "Status: Error: relay lost");
}

TEST_F(LogPreviewTest, AnEngineThatNeverAnswersKeepsWaiting) {
  auto model = Model();  // no socket at all
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(Read(*model));
  EXPECT_FALSE(model->status());
  EXPECT_EQ(model->StatusLine(), "Status: Starting");
}

// As the shut-down screen uses it: done once the engine no longer answers,
// no early exit and no error callback.
TEST_F(LogPreviewTest, AGoneEngineEndsAShutdownAtTheThirdRead) {
  LogPreviewConfig config{
      .LogFile = log_,
      .Header = "Shutting down client...",
      .exit_condition = [](const tunnel::Client& client, const tunnel::StatusResponse*) {
        const bool stopped = !client.IsRunning();
        return std::pair{stopped, stopped};
      },
      .status_formatter = [](bool running, const tunnel::StatusResponse*) {
        return std::string(running ? "Stopping..." : "Stopped");
      },
  };
  LogPreviewModel model(config, tunnel::Client(socket_), LogPreviewTimings{}, [this] { return now_; });
  EXPECT_EQ(model.StatusLine(), "Status: Stopped");
  EXPECT_FALSE(Read(model));
  EXPECT_FALSE(Read(model));
  EXPECT_TRUE(Read(model));
  EXPECT_TRUE(model.completed());
  LogPreviewModel interrupted(config, tunnel::Client(socket_), LogPreviewTimings{}, [this] { return now_; });
  EXPECT_TRUE(interrupted.Update(Msg::KeyPress(term::Key{term::KeyType::kCtrlC, {}})).quit);
  EXPECT_FALSE(interrupted.completed());
}

TEST_F(LogPreviewTest, AFailedStatusReadKeepsTheLastRecord) {
  Engine().RouteJson("GET", "/status", Status(false, true));
  auto model = Model();
  EXPECT_FALSE(Read(*model));
  Engine().Route("GET", "/status", {.status = 500, .body = "broken"});
  EXPECT_FALSE(Read(*model));
  ASSERT_TRUE(model->status());
  EXPECT_TRUE(model->status()->Registered);
  EXPECT_EQ(model->StatusLine(), "Status: Registered");
}

TEST_F(LogPreviewTest, CtrlCRunsTheEarlyExitAndReportsNoSuccess) {
  Engine().RouteJson("GET", "/status", Status(true, true));
  auto model = Model();
  EXPECT_FALSE(Read(*model));  // completed would be true from here
  EXPECT_TRUE(model->Update(Msg::KeyPress(term::Key{term::KeyType::kCtrlC, {}})).quit);
  EXPECT_FALSE(model->completed());
  EXPECT_EQ(early_exits_, 1);
  EXPECT_EQ(Count("POST", "/exit"), 1);
}

TEST_F(LogPreviewTest, ViewShowsFiveRowsCutAtEightyBytes) {
  const std::string exactly80(80, 'a');
  const std::string bytes81 = std::string(76, 'b') + "\xc3\xa9" + "ccc";  // "é" across the cut
  std::ofstream(log_) << "old\n" << exactly80 << "\n" << bytes81 << "\n";
  auto model = Model();
  model->Update(Msg::Custom(LogPreviewModel::kLogUpdateMsg));
  // The cut goes before the character, never through it.
  EXPECT_EQ(model->View(), "Starting up client...\nold\n" + exactly80 + "\n" + std::string(76, 'b') +
                               "...\n\n\nStatus: Starting");
  model->SetColorMode(term::ColorMode::k256);
  EXPECT_NE(model->View().find("\x1b[38;5;248mold"), std::string::npos);

  // Nothing new: the lines stay; new lines replace them, the last five only.
  model->Update(Msg::Custom(LogPreviewModel::kLogUpdateMsg));
  EXPECT_EQ(model->log_lines().size(), 3u);
  std::ofstream(log_, std::ios::app) << "1\n2\n3\n4\n5\n6\n";
  model->Update(Msg::Custom(LogPreviewModel::kLogUpdateMsg));
  EXPECT_EQ(model->log_lines(), (std::vector<std::string>{"2", "3", "4", "5", "6"}));
}

// The log carries what the portal and the engine said: shown escaped, inside
// our own colour.
TEST_F(LogPreviewTest, LogLinesShowEscaped) {
  std::ofstream(log_) << "site \x1b[2J\x1b]0;owned\a up\n" << "ok\xc2\x9b" "31m\tdone\n";
  auto model = Model();
  model->Update(Msg::Custom(LogPreviewModel::kLogUpdateMsg));
  EXPECT_EQ(model->log_lines(),
            (std::vector<std::string>{R"(site \x1b[2J\x1b]0;owned\x07 up)", R"(ok\u009b31m\x09done)"}));
  model->SetColorMode(term::ColorMode::k256);
  EXPECT_NE(model->View().find("\x1b[38;5;248m" R"(site \x1b[2J)"), std::string::npos) << model->View();
}

// Without a terminal the screen prints plain lines and still ends as the
// exit condition says.
TEST_F(LogPreviewTest, PlainOutputWithoutATerminal) {
  std::ofstream(log_) << "Engine starting\n";
  Engine().RouteJson("GET", "/status", Status(true, true));
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  LogPreviewOptions options{.socket_path = socket_,
                            .timings = {milliseconds(10), milliseconds(10), milliseconds(20), milliseconds(50)},
                            .output_fd = pipe_fds[1]};
  auto result = NewLogPreview(task::Context::Background(), Config(), options);
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  ASSERT_TRUE(result) << result.error().What();
  EXPECT_TRUE(result->completed);
  EXPECT_FALSE(result->interrupted);
  // The status and log reads run on timers of their own, so only the order
  // within each is fixed.
  EXPECT_EQ(out.rfind("Starting up client...\nStatus: Starting\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nEngine starting\n"), std::string::npos) << out;
  EXPECT_LT(out.find("Status: Starting"), out.find("Status: Connected")) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(early_exits_, 0);
}

TEST_F(LogPreviewTest, AnInterruptIsCtrlC) {
  Engine().RouteJson("GET", "/status", Status(false, false));
  task::Context ctx = task::Context::Background().WithTimeout(milliseconds(150));
  LogPreviewOptions options{.socket_path = socket_,
                            .timings = {milliseconds(10), milliseconds(10), milliseconds(20), milliseconds(50)},
                            .output_fd = -1};
  auto result = NewLogPreview(ctx, Config(), options);
  ASSERT_TRUE(result) << result.error().What();
  EXPECT_FALSE(result->completed);
  EXPECT_TRUE(result->interrupted) << "the caller tells an interrupt from the screen's own end";
  EXPECT_EQ(early_exits_, 1);
  EXPECT_EQ(Count("POST", "/exit"), 1);
}

}  // namespace
}  // namespace korvel::cli::tui
