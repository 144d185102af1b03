#include "engine/websocket/proxy.h"

#include <stdlib.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "engine/websocket/client_test_support.h"
#include "tests/fixtures/control_server/test_ca.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::engine::websocket {
namespace {

using namespace std::chrono_literals;
using internal::ProxyFor;
using nlohmann::json;

internal::EnvLookup Env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFor, ChoosesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool tls;
    const char* host;
    const char* want_host;  // nullptr: no proxy
    const char* want_port;
  };
  const Case cases[] = {
      {"nothing set", {}, true, "ctl.example", nullptr, nullptr},
      {"https for wss", {{"HTTPS_PROXY", "http://proxy.example:3128"}}, true, "ctl.example", "proxy.example", "3128"},
      {"lower case too", {{"https_proxy", "proxy.example:8080"}}, true, "ctl.example", "proxy.example", "8080"},
      {"http proxy not for wss", {{"HTTP_PROXY", "http://p:1"}}, true, "ctl.example", nullptr, nullptr},
      {"http for ws", {{"HTTP_PROXY", "http://p:1"}}, false, "ctl.example", "p", "1"},
      {"default port", {{"HTTPS_PROXY", "http://p"}}, true, "ctl.example", "p", "80"},
      {"loopback never", {{"HTTPS_PROXY", "http://p:1"}}, true, "127.0.0.1", nullptr, nullptr},
      {"localhost never", {{"HTTPS_PROXY", "http://p:1"}}, true, "localhost", nullptr, nullptr},
      {"no_proxy name covers subdomains", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other, example"}}, true, "ctl.example",
       nullptr, nullptr},
      {"no_proxy dot form", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", ".example"}}, true, "ctl.example", nullptr, nullptr},
      {"no_proxy other name", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "ample"}}, true, "ctl.example", "p", "1"},
      {"no_proxy star", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, true, "ctl.example", nullptr, nullptr},
      {"no_proxy cidr", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "198.18.0.0/15"}}, true, "198.19.1.1", nullptr, nullptr},
      {"no_proxy cidr miss", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "198.18.0.0/16"}}, true, "198.19.1.1", "p", "1"},
      {"no_proxy port", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "ctl.example:443"}}, true, "ctl.example", nullptr, nullptr},
      {"no_proxy other port", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "ctl.example:8443"}}, true, "ctl.example", "p", "1"},
  };
  for (const auto& c : cases) {
    auto proxy = ProxyFor(c.tls, c.host, "443", Env(c.env));
    ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().What();
    if (!c.want_host) {
      EXPECT_FALSE(proxy->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(proxy->has_value()) << c.name;
    EXPECT_EQ((*proxy)->host, c.want_host) << c.name;
    EXPECT_EQ((*proxy)->port, c.want_port) << c.name;
    EXPECT_EQ((*proxy)->authorization, "") << c.name;
  }
}

TEST(ProxyFor, CredentialsAndRefusals) {
  auto proxy = ProxyFor(true, "ctl.example", "443", Env({{"HTTPS_PROXY", "http://user:pa%20ss@p:1"}}));
  ASSERT_TRUE(proxy && proxy->has_value());
  EXPECT_EQ((*proxy)->authorization, "Basic dXNlcjpwYSBzcw==");  // "user:pa ss"

  auto socks = ProxyFor(true, "ctl.example", "443", Env({{"HTTPS_PROXY", "socks5://user:pw-SECRET@p:1"}}));
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().What().find("SECRET"), std::string::npos) << "the proxy address is not quoted";
}

using ProxyDialTest = ClientTest;

TEST_F(ProxyDialTest, TokenAndWebsocketGoThroughTheProxy) {
  test_paths::TempDir dir("korvel-ws-");
  auto ca = korvel::testing::MakeTestCA(dir.path());
  ASSERT_TRUE(ca) << ca.error().What();
  auto server = korvel::testing::ControlServer::Start(
      {.cert_file = ca->cert_file, .key_file = ca->key_file, .proxy = true});
  ASSERT_TRUE(server) << server.error().What();

  // Set before any client thread runs: setenv races with getenv.
  const std::string proxy = fmt::format("http://agent:pw-SECRET@127.0.0.1:{}", (*server)->proxy_port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, proxy.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) unsetenv(name);
  ClientOptions options = Fast();
  options.ca_file = ca->ca_file;
  // control.test exists only behind the proxy, which leads every tunnel to the server.
  std::atomic<int> connects{0};
  auto client = MakeClient(options, 1h, "", fmt::format("https://control.test:{}", (*server)->port()));
  client->OnConnect([&] {
    ++connects;
    return Status{};
  });
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(Eventually([&] { return connects == 1; })) << LogCapture::Get().All();
  client.reset();
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) unsetenv(name);

  auto requests = (*server)->ProxyRequests();
  ASSERT_TRUE(requests) << requests.error().What();
  ASSERT_EQ(requests->size(), 2u) << requests->dump();
  const std::string authority = fmt::format("control.test:{}", (*server)->port());
  for (const auto& request : *requests) {
    EXPECT_EQ(request["method"], "CONNECT");
    EXPECT_EQ(request["target"], authority);
  }
  EXPECT_EQ((*requests)[1]["headers"]["proxy-authorization"], "Basic YWdlbnQ6cHctU0VDUkVU");  // agent:pw-SECRET
}

}  // namespace
}  // namespace korvel::engine::websocket
