#include "cli/cmd/up/client/engine_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/internal/logger/string_writer.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::up::client {
namespace {

using std::chrono::milliseconds;

TEST(EngineRunTest, TheFirstEndingIsPosted) {
  RunEnding auth_first(task::Context::Background());
  EXPECT_EQ(auth_first.Posted(), std::nullopt);
  auth_first.AuthError(401, "expired");
  auth_first.Terminated();
  EXPECT_EQ(auth_first.Posted(), 1);
  EXPECT_TRUE(auth_first.context().Done());

  RunEnding exiting(task::Context::Background());
  exiting.Exiting();
  exiting.AuthError(401, "expired");
  EXPECT_EQ(exiting.Posted(), 0);
}

// The two callbacks of an authentication failure run on tasks of their own:
// whichever comes first, the recorded error decides.
TEST(EngineRunTest, AnExpiredAuthenticationAlwaysEndsWithOne) {
  const engine::api::ClientError expired{.Code = "AUTH_EXPIRED", .Message = "token expired"};
  const engine::api::ClientError other{.Code = "CONNECT_FAILED", .Message = "no route"};
  struct Case {
    const char* name;
    std::optional<int> posted;
    std::optional<engine::api::ClientError> recorded;
    int want;
  } cases[] = {
      {"terminated first, then the auth error", 0, expired, 1},
      {"auth error first", 1, expired, 1},
      {"a signal after the failure", std::nullopt, expired, 1},
      {"terminated, another error", 0, other, 0},
      {"terminated, no error", 0, std::nullopt, 0},
      {"a signal", std::nullopt, std::nullopt, 0},
      {"exit over the local API", 0, std::nullopt, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EndingStatus(c.posted, c.recorded), c.want) << c.name;
}

// The server's refusal is shown as the server put it, with what to do.
TEST(EngineRunTest, ARefusedLoginSaysWhatTheServerSaidAndWhatToDo) {
  const std::string hint = ". Run `korvel login` to log in again";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":401,"message":"bad token"})", "bad token"},
      {"unknown device", "unknown device"},
      {R"({"code":401})", R"({"code":401})"},
      {R"({"code":401,"message":""})", R"({"code":401,"message":""})"},
      {R"({"message":7})", R"({"message":7})"},
      {"[1]", "[1]"},
      {"", ""},
      {"bad\ntoken\x1b[2J", "bad\\x0atoken\\x1b[2J"},
      {R"({"message":"bad\ntoken"})", "bad\\x0atoken"},
  };
  for (const auto& [body, shown] : cases) {
    EXPECT_EQ(AuthErrorLine(401, body), "Authentication error: 401 " + shown + hint) << body;
  }
}

// The background child tells the launching command why it ended, once, and
// only when the refusal is why.
TEST(EngineRunTest, TheChildTellsTheCommandARefusalThatEndsIt) {
  auto command = std::make_shared<logger::StringWriter>();
  RunEnding refused(task::Context::Background(), command);
  refused.AuthError(401, R"({"message":"bad token"})");
  refused.AuthError(401, "again");
  EXPECT_EQ(command->text(), "Error: Authentication error: 401 bad token. Run `korvel login` to log in again\n");
  EXPECT_EQ(refused.Posted(), 1);

  auto after_exit = std::make_shared<logger::StringWriter>();
  RunEnding exiting(task::Context::Background(), after_exit);
  exiting.Exiting();
  exiting.AuthError(401, "bad token");
  EXPECT_EQ(after_exit->text(), "");
  EXPECT_EQ(exiting.Posted(), 0);
}

// A tunnel that could not be made is told apart from the engine's other
// errors, and from a tunnel that came up.
TEST(EngineRunTest, ATunnelThatCouldNotBeMade) {
  using engine::api::ClientError;
  struct Case {
    const char* name;
    bool registered;
    std::optional<ClientError> error;
    bool not_made;
  } cases[] = {
      {"the bring-up failed", false, ClientError{.Code = "DATA_PLANE_FAILED", .Message = "no TUN"}, true},
      {"still starting", false, std::nullopt, false},
      {"up", true, std::nullopt, false},
      {"the server's error", false, ClientError{.Code = "DEVICE_DISABLED", .Message = "x"}, false},
      {"an expired login", false, ClientError{.Code = "AUTH_EXPIRED", .Message = "x"}, false},
  };
  for (const Case& c : cases) {
    engine::api::StatusResponse status;
    status.Registered = c.registered;
    status.Error = c.error;
    EXPECT_EQ(TunnelNotMade(status).has_value(), c.not_made) << c.name;
  }
}

TEST(EngineRunTest, TheRefresherHandsFreshFactsEveryInterval) {
  std::atomic<int> applied{0};
  auto stop = StartFactsRefresher([&](DeviceFacts facts) { applied += facts.fingerprint["n"].get<int>(); },
                                  milliseconds(10),
                                  [] { return DeviceFacts{{{"n", 1}}, nlohmann::json::object()}; });
  for (int i = 0; i < 500 && applied < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
  stop();
  const int after_stop = applied;
  EXPECT_GE(after_stop, 3);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(applied, after_stop);
}

TEST(EngineRunTest, WithoutRootNoEngineStarts) {
  EngineRunInput input;
  auto status = RunEngine(task::Context::Background(), input, {.is_root = [] { return false; }});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().What(), "elevated permissions are required for network interface creation");
}

// An engine whose local API cannot listen is invisible to every other
// command: the run closes it and fails instead of waiting for a signal.
TEST(EngineRunTest, ALocalApiThatCannotListenEndsTheRun) {
  fsutil::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(taken.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  EngineRunInput input;
  input.opts.http_addr = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
  input.obfuscation_key = "00112233445566778899aabbccddeeff";  // without one no run would get this far
  EngineRunOptions options;
  options.is_root = [] { return true; };
  options.engine.permission_probe.effective_uid = [] { return 0u; };
  // The old behaviour waited for a signal: this deadline stands in for it.
  const auto started = std::chrono::steady_clock::now();
  auto status = RunEngine(task::Context::Background().WithTimeout(std::chrono::seconds(20)), input,
                          std::move(options));
  ASSERT_FALSE(status) << "the run went on without its local API";
  EXPECT_TRUE(status.error().What().starts_with("failed to start API server")) << status.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
