// `korvel watchdog` for real on a private host: a fake engine with a healthy
// socket dies by SIGKILL and the watchdog puts the host's DNS back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cmd/testing/health_engine.h"
#include "cli/cmd/testing/run_korvel.h"
#include "engine/dns/override/override.h"
#include "engine/dns/platform/configurator.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/sysdns/sandbox.h"

namespace korvel::cli::cmd::watchdog {
namespace {

using namespace std::chrono_literals;
using namespace engine::dns;
using tests::sysdns::ReadFileOrEmpty;

class WatchdogTest : public tests::sysdns::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_file_ = ReadFileOrEmpty(platform::kResolvConfPath);
    socket_ = box_->scratch() + "/korvel.sock";
    log_ = box_->scratch() + "/client.log";
  }
  void TearDown() override {
    if (watchdog_.Started()) {
      (void)watchdog_.Signal(SIGKILL);
      (void)watchdog_.Wait(-1ms);
    }
    if (box_) (void)override::ForceResetDNS("korvel");
  }

  // The engine's side: the override is on and the engine serves its socket.
  void StartEngine() {
    ASSERT_TRUE(override::SetupDNSOverride("korvel", *platform::IPAddress::Parse("100.90.128.1")));
    ASSERT_NE(ReadFileOrEmpty(platform::kResolvConfPath), host_file_);
    auto engine = cmd::testing::HealthEngine::Start(socket_);
    ASSERT_TRUE(engine) << engine.error().What();
    engine_.emplace(std::move(*engine));
    ASSERT_TRUE(override::SocketHealthy(socket_, 2s));
  }

  // The command line the engine gives its watchdog, output appended to the
  // client log, in a session of its own. The update check of its start-up is
  // off unless asked for.
  void StartWatchdog(const std::vector<std::string>& extra, bool check_updates = false) {
    const pid_t parent = engine_ ? engine_->pid() : ::getpid();
    std::vector<std::string> args = {"watchdog", "--parent-pid=" + std::to_string(parent), "--interface=korvel",
                                     "--socket=" + socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    fsutil::UniqueFd log(open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_TRUE(log.valid());
    std::vector<std::string> env = {"HOME=" + home_.path(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!check_updates) env.push_back("KORVEL_DISABLE_UPDATE_CHECK=1");
    auto child = proc::Spawn(
        proc::Command{.program = cmd::testing::KorvelPath(),
                      .args = args,
                      .env = env,
                      .session = proc::Session::kNewSession},
        proc::StdioFds{.out = log.get(), .err = log.get()});
    ASSERT_TRUE(child) << child.error().What();
    watchdog_ = std::move(*child);
    for (int i = 0; i < 2000 && ReadFileOrEmpty(log_).find("DNS watchdog started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(ReadFileOrEmpty(log_).find("DNS watchdog started"), std::string::npos) << ReadFileOrEmpty(log_);
  }

  // The watchdog's exit code, or -1 when it was still running after limit.
  int WaitForWatchdog(std::chrono::milliseconds limit) {
    auto ended = watchdog_.Wait(limit);
    if (!ended || !ended->has_value()) return -1;
    return (*ended)->signal != 0 ? 128 + (*ended)->signal : (*ended)->code;
  }

  cmd::testing::TempHome home_;
  std::string host_file_, socket_, log_;
  std::optional<cmd::testing::HealthEngine> engine_;
  proc::Child watchdog_;
};

TEST_F(WatchdogTest, RestoresDNSWithinFifteenSecondsOfAnEngineKilledAtTheDefaults) {
  StartEngine();
  StartWatchdog({});
  // The engine dies between two checks of a watchdog that saw it alive.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(WaitForWatchdog(0ms), -1);
  auto killed_at = std::chrono::steady_clock::now();
  engine_->Kill();
  int code = WaitForWatchdog(20s);
  auto took = std::chrono::steady_clock::now() - killed_at;
  EXPECT_EQ(code, 0) << ReadFileOrEmpty(log_);
  EXPECT_LE(took, 15s);
  EXPECT_EQ(ReadFileOrEmpty(platform::kResolvConfPath), host_file_);
  EXPECT_FALSE(std::filesystem::exists(platform::kResolvConfBackupPath));
  const std::string log = ReadFileOrEmpty(log_);
  EXPECT_NE(log.find("DNS watchdog: parent liveness check failed (3/3)"), std::string::npos) << log;
  EXPECT_NE(log.find("DNS watchdog: DNS reset complete, exiting"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

// The engine stops its watchdog with SIGTERM at a normal shutdown: a clean end,
// and the host's DNS stays as the engine left it.
TEST_F(WatchdogTest, EndsCleanlyOnSIGTERM) {
  StartEngine();
  StartWatchdog({"--interval=50ms", "--threshold=2"});
  const std::string overridden = ReadFileOrEmpty(platform::kResolvConfPath);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(watchdog_.Signal(SIGTERM));
  EXPECT_EQ(WaitForWatchdog(10s), 0) << ReadFileOrEmpty(log_);
  const std::string log = ReadFileOrEmpty(log_);
  EXPECT_NE(log.find("DNS watchdog context cancelled, exiting cleanly"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  EXPECT_EQ(ReadFileOrEmpty(platform::kResolvConfPath), overridden);
}

// The engine hands its watchdog only a few variables, among them not the
// user's choice on update checks: the helper checks for none, so it asks no
// resolver for a release server, and it ends at once when the engine stops it.
TEST_F(WatchdogTest, AsksNoResolverForAnUpdateAndEndsAtOnceOnSIGTERM) {
  fsutil::UniqueFd resolver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(53), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(resolver.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_TRUE(tests::sysdns::WriteFile(platform::kResolvConfPath, "nameserver 127.0.0.1\n"));
  StartWatchdog({}, /*check_updates=*/true);
  pollfd asked{.fd = resolver.get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&asked, 1, 3000), 0) << "the watchdog asked the resolver\n" << ReadFileOrEmpty(log_);
  ASSERT_TRUE(watchdog_.Signal(SIGTERM));
  EXPECT_EQ(WaitForWatchdog(4s), 0) << ReadFileOrEmpty(log_);
}

TEST_F(WatchdogTest, NeedsTheParentProcessId) {
  auto result = proc::Run(task::Context::Background(),
                          proc::Command{.program = cmd::testing::KorvelPath(),
                                        .args = {"watchdog", "--interface=korvel"},
                                        .env = {"HOME=" + home_.path(), "KORVEL_DISABLE_UPDATE_CHECK=1"}},
                          {.timeout = 20s});
  ASSERT_TRUE(result.exit);
  EXPECT_EQ(result.exit->code, 1);
  EXPECT_EQ(result.err, "Error: --parent-pid is required\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::watchdog
