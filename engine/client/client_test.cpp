// The engine object: Init's choices, the local API over its socket, the
// permission check, the settings records.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/internal/logger/logger.h"
#include "lib/http/http.h"
#include "tests/fixtures/namespace/private_mounts.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace logger = internal::logger;

// Builds engines from a ClientConfig and checks what Init and StartApi make of single settings:
// where the local API listens, the log level and log file, the permission check and the key. Tests
// start from BaseConfig and change the field in question, and Health asks a listening API over its
// Unix socket. Steps that end the process or depend on process-wide state run in a child process,
// which reports through its exit code. The last test needs no engine and checks that a cloned
// TunnelConfig is independent of its source.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The timeout keeps an API that accepts the connection but does not answer from hanging the test.
Result<http::Response> Health(const std::string& socket) {
  return http::Do(task::Context::Background(),
                  {.url = "http://localhost/health", .timeout = 5s, .unix_socket = socket});
}

TEST_F(EngineTest, LocalAPIServesOnItsSocketWithVersionAndAgent) {
  Client& engine = MakeEngine();
  ASSERT_TRUE(engine.StartApi());
  auto health = Health(BaseConfig().SocketPath);
  ASSERT_TRUE(health) << health.error().What();
  EXPECT_EQ(health->status, 200);
  auto status = engine.LocalAPI().GetStatus();
  EXPECT_EQ(status.Version, "1.5.2");
  EXPECT_EQ(status.Agent, "Korvel CLI");

  // A second engine on the same socket cannot listen, and stays usable.
  auto second = Init(ctx_, BaseConfig(), FastOptions());
  ASSERT_TRUE(second);
  // Init succeeds because listening starts here, not there. The second engine comes from Init and
  // not from MakeEngine, which would replace engine_ and so destroy the first engine, whose hold
  // on the socket is what this test needs.
  Status started = (*second)->StartApi();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().What().starts_with("failed to start API server: ")) << started.error().What();
  EXPECT_FALSE((*second)->IsTunnelRunning());
}

// The settings the up command passes, with the product's fixed socket path,
// in a private mount namespace so the host's /run stays untouched.
TEST_F(EngineTest, ServesOnTheProductSocketPath) {
  // The body's return value arrives as exit_code: 2 means that the engine could not be made or
  // could not listen, 3 that the health request failed or was not answered with 200. Where the
  // private mounts cannot be set up, skip_reason is filled and the test is skipped.
  auto outcome = korvel::testing::RunWithPrivateMounts({}, [this] {
    ClientConfig config = BaseConfig();
    config.SocketPath = "/var/run/korvel.sock";
    config.SkipPermissionCheck = false;  // root passes the real check
    auto engine = Init(ctx_, config, FastOptions());
    if (!engine || !(*engine)->StartApi()) return 2;
    auto health = Health("/var/run/korvel.sock");
    return health && health->status == 200 ? 0 : 3;
  });
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST_F(EngineTest, TCPAddressWinsOverSocket) {
  ClientConfig config = BaseConfig();
  config.HTTPAddr = "127.0.0.1:0";
  Client& engine = MakeEngine(config, FastOptions());
  ASSERT_TRUE(engine.StartApi());
  // Port 0 lets the kernel pick a free port, so parallel tests do not collide; addr() is expected
  // to give back the configured text, not the port picked.
  EXPECT_EQ(engine.LocalAPI().addr(), "127.0.0.1:0");
  EXPECT_FALSE(Exists(config.SocketPath));
}

TEST_F(EngineTest, WithoutAddressTheAPIKeepsStatusButCannotStart) {
  ClientConfig config = BaseConfig();
  config.SocketPath.clear();
  Client& engine = MakeEngine(config, FastOptions());
  // The status is kept by the API object and not by its listener, so it can be set and read with
  // neither an address nor a socket path.
  engine.LocalAPI().SetConnectionStatus(true);
  EXPECT_TRUE(engine.LocalAPI().GetStatus().Connected);
  EXPECT_FALSE(engine.StartApi());
}

TEST_F(EngineTest, LogLevelAndWakeUpDelay) {
  struct Case {
    const char* level;
    logger::LogLevel lowest_enabled;
  } cases[] = {{"warn", logger::LogLevel::kWarn},
               {"WARNING", logger::LogLevel::kInfo},
               {"", logger::LogLevel::kInfo},
               {"Debug", logger::LogLevel::kDebug}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ClientConfig config = BaseConfig();
    config.LogLevel = c.level;
    config.SocketPath.clear();
    Client& engine = MakeEngine(config, FastOptions());
    auto& log = logger::GetLogger();
    EXPECT_TRUE(log.Enabled(c.lowest_enabled));
    // The level one value lower must be off, which relies on the enumerators being consecutive.
    // With debug expected, no level has to be off, so the check is skipped.
    if (c.lowest_enabled != logger::LogLevel::kDebug) {
      EXPECT_FALSE(log.Enabled(static_cast<logger::LogLevel>(static_cast<int>(c.lowest_enabled) - 1)));
    }
    EXPECT_EQ(engine.wake_up_debounce(), 3s);
  }
  ClientConfig config = BaseConfig();
  config.WakeUpDebounce = 500ms;
  EXPECT_EQ(MakeEngine(config, FastOptions()).wake_up_debounce(), 500ms);
}

EngineOptions RefusingProbe(EngineOptions options) {
  // Every way to pass is closed: the user is not root, the capability is absent and creating a
  // test TUN device fails.
  options.permission_probe = {
      .effective_uid = [] { return 1000u; },
      .has_cap_net_admin = []() -> Result<bool> { return false; },
      .try_create_test_tun = []() -> Status { return Failf("cannot open /dev/net/tun: permission denied"); },
  };
  return options;
}

TEST_F(EngineTest, FailedPermissionCheckEndsTheProcess) {
  ClientConfig config = BaseConfig();
  config.SkipPermissionCheck = false;
  config.SocketPath.clear();
  // Init itself exits, so it runs in a child. The second half repeats it in this process with the
  // same refusing probe, where the skip flag alone must let it through.
  EXPECT_EXIT((void)Init(ctx_, config, RefusingProbe(FastOptions())), ::testing::ExitedWithCode(1), "");

  config.SkipPermissionCheck = true;
  EXPECT_TRUE(Init(ctx_, config, RefusingProbe(FastOptions())));
}

// Without a usable key the engine still serves its local API, says there
// why no tunnel can start, and refuses every start, which must not wipe
// that. In a process of its own: the key is fixed per process.
TEST_F(EngineTest, WithoutItsKeyNoTunnelStartsAndTheStatusSaysWhy) {
  auto run = [this] {
    ClientConfig config = BaseConfig();
    // Four hexadecimal digits where 32 are required.
    config.ObfuscationKey = "0011";
    Client& engine = MakeEngine(config, FastOptions());
    const api::ClientError want{
        .Code = kObfuscationKeyUnavailableCode,
        .Message = "Obfuscation key unavailable, no tunnel can start: obfuscation key in the engine settings "
                   "is not 32 hexadecimal digits",
        .Terminal = true};
    const bool at_init = engine.LocalAPI().GetStatus().Error == want;
    // Called on this thread and not through StartRun: a refused start has to return by itself,
    // while a start that went ahead would stay in the run.
    engine.StartTunnel(BaseTunnel());
    const bool after_start = engine.LocalAPI().GetStatus().Error == want && !engine.IsTunnelRunning();
    auto connections = Server().Connections();
    // A failed query to the server counts as a failure here, not as an empty list.
    const bool never_connected = connections && connections->empty();
    fprintf(stderr, "at init %d, after a start %d, never connected %d\n", at_init, after_start, never_connected);
    std::_Exit(at_init && after_start && never_connected ? 0 : 1);
  };
  // The threadsafe style executes the test program anew for the child instead of just forking, so
  // a key already fixed in this process by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "at init 1, after a start 1, never connected 1");
}

TEST_F(EngineTest, LogFileGetsEveryLine) {
  // The log file takes over the process-wide logger's output, so it runs in
  // a child of its own.
  const std::string path = dir_ + "/engine.log";
  // The child exits with 2 if Init fails and with 3 if the line is not in the file. It destroys
  // the engine before reading, so the line must have reached the file by then.
  EXPECT_EXIT(
      {
        ClientConfig config = BaseConfig();
        config.SocketPath.clear();
        config.LogFilePath = path;
        config.LogMaxSize = -1;
        auto engine = Init(ctx_, config, FastOptions());
        if (!engine) _exit(2);
        logger::Info("a line for the file");
        engine->reset();
        std::ifstream file(path);
        std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        _exit(all.find("a line for the file") != std::string::npos ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");

  ClientConfig config = BaseConfig();
  config.LogFilePath = dir_ + "/missing/engine.log";
  // The folder does not exist and is not created; unlike a failed permission check, this comes
  // back as an error and does not end the process.
  auto refused = Init(ctx_, config, FastOptions());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("failed to open log file " + config.LogFilePath))
      << refused.error().What();
}

TEST(TunnelConfigTest, CloneSharesNothingAndKeepsAbsentMaps) {
  TunnelConfig source;
  source.UpstreamDNS = {"198.18.0.9:53"};
  // The JSON library turns a list of key and value pairs into an object and other lists into
  // arrays: nested becomes {"a": "1"}, list becomes ["x", "y"].
  source.InitialFingerprint = Json{{"nested", {{"a", "1"}}}, {"list", {"x", "y"}}};
  TunnelConfig copy = source.Clone();
  (*copy.InitialFingerprint)["nested"]["a"] = "changed";
  (*copy.InitialFingerprint)["list"].push_back("z");
  copy.UpstreamDNS.push_back("198.18.0.10:53");
  EXPECT_EQ((*source.InitialFingerprint)["nested"]["a"], "1");
  EXPECT_EQ((*source.InitialFingerprint)["list"].size(), 2u);
  EXPECT_EQ(source.UpstreamDNS.size(), 1u);
  // An absent optional must stay absent and not turn into an empty object.
  EXPECT_FALSE(copy.InitialPostures.has_value());
  EXPECT_FALSE(TunnelConfig{}.Clone().InitialFingerprint.has_value());
}

}  // namespace
}  // namespace korvel::engine::client
