// The data-plane bring-up against the fake control server, with a real TUN
// interface, netlink and our WireGuard device, towards a wireguard-go site
// behind the obfuscation shim:
//
//   ours: engine "korvel" 198.19.100.2/24, DNS proxy 198.19.200.1, veth 198.18.0.1
//   theirs: shim 198.18.0.2:51830 -> wireguard-go wgb 198.19.5.1/24
//
// The engine runs on a thread inside "ours" (its network and mount
// namespaces, /run a tmpfs, /etc an overlay whose resolv.conf names only
// loopback), so its UAPI socket, its DNS override and everything it starts
// stay there; every endpoint is an IP literal, so nothing leaves the namespaces.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/netns_test_support.h"
#include "engine/internal/network/settings.h"
#include "tests/fixtures/netns/interop_namespaces.h"
#include "tests/fixtures/obfs_shim/obfs_shim.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using korvel::testing::InteropNamespaces;
using json::Json;
using enum InteropNamespaces::Side;
constexpr const char* kOriginalResolvConf = "nameserver 127.0.0.1\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConnectNetnsTest : public EngineTest {
 protected:
  void SetUp() override {
    if (auto why = InteropNamespaces::Unavailable({"wg", "wireguard-go", "ping", "drill"})) GTEST_SKIP() << *why;
    EngineTest::SetUp();
    ASSERT_TRUE(ns_.SetUp());
    Must(kOurs, {"sh", "-c", kLoopbackResolvConfOverlay});
  }

  void TearDown() override {
    // The record is process-wide; a Close after the engine context ended leaves it.
    internal::network::ClearNetworkSettings();
    EngineTest::TearDown();
  }

  // The whole body runs on one thread inside "ours": the engine, its tasks
  // and the fake control server live there, and its teardown runs there.
  void InOurs(const std::function<void()>& body) {
    std::thread([&] {
      Status entered = EnterNamespacesOf(ns_.HolderPid(kOurs));
      ASSERT_TRUE(entered) << entered.error().What();
      body();
      runs_.clear();
      engine_.reset();
      server_.reset();
    }).join();
  }

  void StartSite() {
    auto theirs = korvel::testing::GenerateWireGuardKeys();
    ASSERT_TRUE(theirs);
    site_key_ = theirs->public_key;
    ASSERT_TRUE(ns_.Start(kTheirs, {"wireguard-go", "-f", "wgb"}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"}));
    ASSERT_TRUE(ns_.WaitForUapiSocket(kTheirs, "wgb"));
    std::ofstream(dir_ + "/site.key") << theirs->private_key << "\n";
    Must(kTheirs, {"wg", "set", "wgb", "private-key", dir_ + "/site.key", "listen-port", "51820"});
    Must(kTheirs, {"ip", "addr", "add", "198.19.5.1/24", "dev", "wgb"});
    Must(kTheirs, {"ip", "link", "set", "wgb", "up"});
    Must(kTheirs, {"ip", "route", "add", "198.19.100.0/24", "dev", "wgb"});
    auto shim = korvel::testing::ObfsShim::Start({.listen = "198.18.0.2:51830",
                                                  .forward = "127.0.0.1:51820",
                                                  .peer_bind = "127.0.0.1:51840",
                                                  .key_hex = kObfuscationKey,
                                                  .run_under = ns_.Enter(kTheirs)});
    ASSERT_TRUE(shim) << shim.error().What();
    shim_ = std::move(*shim);
  }

  // The site learns the engine's key of this run from its registration.
  void TrustEngineKey() {
    WaitFor("messages", 1, "client/wg/register");
    const std::string key = Messages("client/wg/register")[0]["data"]["publicKey"];
    Must(kTheirs, {"wg", "set", "wgb", "peer", key, "allowed-ips", "198.19.100.2/32", "endpoint", "127.0.0.1:51840"});
  }

  TunnelConfig Tunnel() { return NamespaceTunnel(BaseTunnel()); }

  Json ConnectMessage(std::string tunnel_ip = "198.19.100.2/24") {
    Json site = {{"siteId", 7},
                 {"name", "lab"},
                 {"endpoint", "198.18.0.2:51830"},
                 {"publicKey", site_key_},
                 {"serverIP", "198.19.5.1"},
                 {"remoteSubnets", {"198.19.5.0/24"}},
                 {"aliases", {{{"alias", "db.site.test"}, {"aliasAddress", "198.19.5.1"}}}}};
    return {{"type", "client/wg/connect"},
            {"data", {{"tunnelIP", tunnel_ip}, {"utilitySubnet", "198.19.200.0/24"}, {"sites", {site}}}}};
  }

  std::string Must(InteropNamespaces::Side side, std::vector<std::string> args) {
    auto out = ns_.Must(side, args);
    EXPECT_TRUE(out) << out.error().What();
    return out ? *out : "";
  }
  bool OursSucceeds(std::vector<std::string> args) { return ns_.Run(kOurs, std::move(args)).status.has_value(); }

  // Destinations of the routes through the tunnel interface, the kernel's own left out.
  std::vector<std::string> Routes() {
    auto listed = ns_.Run(kOurs, {"ip", "-j", "route", "show", "dev", "korvel"});
    std::vector<std::string> out;
    if (!listed.status) return out;
    for (const auto& route : Json::parse(listed.out.empty() ? "[]" : listed.out)) {
      if (route.value("protocol", "") != "kernel") out.push_back(route["dst"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void ExpectNothingLeft() {
    EXPECT_FALSE(OursSucceeds({"ip", "link", "show", "korvel"})) << "the interface outlived the run";
    EXPECT_TRUE(Routes().empty());
    EXPECT_FALSE(OursSucceeds({"test", "-e", "/run/wireguard/korvel.sock"})) << "the UAPI socket outlived the run";
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginalResolvConf);
  }

  InteropNamespaces ns_;
  std::unique_ptr<korvel::testing::ObfsShim> shim_;
  std::string site_key_;
};

TEST_F(ConnectNetnsTest, BringsUpTheSiteAndTearsEverythingDown) {
  StartSite();
  InOurs([&] {
    Client& engine = MakeEngine();
    StartRun(Tunnel());
    TrustEngineKey();
    ASSERT_TRUE(Server().Send(ConnectMessage()));
    ASSERT_TRUE(Eventually([&] { return engine.IsRegistered(); }, 20s)) << LogCapture::Get().All();
    EXPECT_TRUE(engine.LocalAPI().GetStatus().Registered);

    // The interface, its address and the routes of the device and the site.
    auto addresses = Json::parse(Must(kOurs, {"ip", "-j", "addr", "show", "dev", "korvel"}));
    ASSERT_EQ(addresses.size(), 1u);
    bool has_address = false;
    for (const auto& a : addresses[0]["addr_info"]) {
      if (a["local"] == "198.19.100.2" && a["prefixlen"] == 24) has_address = true;
    }
    EXPECT_TRUE(has_address) << addresses.dump();
    EXPECT_EQ(Routes(), (std::vector<std::string>{"100.90.128.0/24", "198.19.100.0/24", "198.19.200.0/24", "198.19.5.0/24",
                                                  "198.19.5.1"}));

    // wireguard-tools reads our device through its UAPI socket.
    const std::string shown = Must(kOurs, {"wg", "show", "korvel", "peers"});
    EXPECT_NE(shown.find(site_key_), std::string::npos) << shown;
    EXPECT_EQ(Must(kOurs, {"stat", "-c", "%a", "/run/wireguard/korvel.sock"}), "600\n");

    // Packets cross the tunnel, obfuscated, to the site and back.
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.5.1", 3)) << LogCapture::Get().All();

    // The alias resolves at the proxy, and the system resolver points there.
    const std::string answer = Must(kOurs, {"drill", "@198.19.200.1", "db.site.test", "A"});
    EXPECT_NE(answer.find("198.19.5.1"), std::string::npos) << answer;
    EXPECT_NE(ReadFile("/etc/resolv.conf").find("198.19.200.1"), std::string::npos) << ReadFile("/etc/resolv.conf");
    EXPECT_EQ(internal::network::GetSettings().DNSServers, std::vector<std::string>{"198.19.200.1"});

    // The diagnostics report the TUN device, the tunnel address and the proxy.
    api::RoutingRulesReport rules = engine.GetRoutingRules();
    EXPECT_EQ(rules.DNSProxyIP, "198.19.200.1");
    EXPECT_EQ(rules.PrimaryTunnelIP, "198.19.100.2");
    api::DiagnosticReport report = engine.RunDiagnostics(task::Context::Background());
    ASSERT_EQ(report.Items.size(), 5u);
    EXPECT_EQ(report.Items[2].Status, "pass");
    EXPECT_NE(report.Items[2].Message.find("198.19.100.2"), std::string::npos) << report.Items[2].Message;
    EXPECT_NE(report.Items[4].Message.find("198.19.200.1"), std::string::npos) << report.Items[4].Message;

    // The shared socket: the engine's reference and the device's.
    EXPECT_EQ(ClientTestAccess::SharedBind(engine)->GetRefCount(), 2);

    // A second connect while registered changes nothing.
    ASSERT_TRUE(Server().Send(ConnectMessage("198.19.101.2/24")));
    ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("Already connected. Ignoring new connection request."); }));

    ASSERT_TRUE(engine.StopTunnel());
    ExpectNothingLeft();

    // The server heard of the stop before the channel closed.
    Json goodbyes = Messages("client/disconnecting");
    ASSERT_EQ(goodbyes.size(), 1u);
    WaitFor("closed", 1);
    Json connection = Connections()[0];
    EXPECT_LE(goodbyes[0]["time"].get<double>(), connection["closed"].get<double>());
  });
}

// A step of the packet path that fails (here the UAPI socket, whose path is
// taken) leaves no interface and no device reference on the shared socket;
// the next connect message builds the data plane from nothing.
TEST_F(ConnectNetnsTest, FailedBringUpIsUndoneAndRetried) {
  StartSite();
  Must(kOurs, {"mkdir", "-p", "/run/wireguard/korvel.sock"});
  InOurs([&] {
    Client& engine = MakeEngine();
    StartRun(Tunnel());
    TrustEngineKey();
    ASSERT_TRUE(Server().Send(ConnectMessage()));
    ASSERT_TRUE(Eventually([&] { return engine.LocalAPI().GetStatus().Error.has_value(); }, 20s))
        << LogCapture::Get().All();
    EXPECT_EQ(engine.LocalAPI().GetStatus().Error->Code, "DATA_PLANE_FAILED");
    EXPECT_FALSE(engine.IsRegistered());
    EXPECT_FALSE(OursSucceeds({"ip", "link", "show", "korvel"}));
    EXPECT_EQ(ClientTestAccess::SharedBind(engine)->GetRefCount(), 1);
    EXPECT_TRUE(internal::network::GetSettings().IPv4Addresses.empty());

    Must(kOurs, {"rmdir", "/run/wireguard/korvel.sock"});
    ASSERT_TRUE(Server().Send(ConnectMessage()));
    ASSERT_TRUE(Eventually([&] { return engine.IsRegistered(); }, 20s)) << LogCapture::Get().All();
    EXPECT_EQ(ClientTestAccess::SharedBind(engine)->GetRefCount(), 2);
    EXPECT_TRUE(ns_.Ping(kOurs, "198.19.5.1", 2));

    // The engine context ends, as SIGTERM ends it: the goodbye still goes out.
    ctx_.Cancel();
    ASSERT_TRUE(Eventually([&] { return runs_returned_.load() == 1; }));
    engine.Close();
    ExpectNothingLeft();
    EXPECT_EQ(Messages("client/disconnecting").size(), 1u);
  });
}

// Sites known only by their aliases: a DNS answer asks the server for the
// site once while the request repeats, again once it ran out, and never for
// more sites at once than the bound allows.
TEST_F(ConnectNetnsTest, DNSAnswersAskForSitesJustInTime) {
  InOurs([&] {
    EngineOptions options = FastOptions();
    // Long enough for the asks below to fall within the first request's sends.
    options.peer_request_interval = 700ms;
    options.peer_request_max_sends = 3;
    options.max_jit_requests = 1;
    Client& engine = MakeEngine(BaseConfig(), options);
    TunnelConfig tunnel = Tunnel();
    tunnel.EnableUAPI = false;
    StartRun(tunnel);
    WaitFor("messages", 1, "client/wg/register");
    Json message = ConnectMessage();
    message["data"]["sites"] = {
        {{"siteId", 8}, {"name", "a"}, {"aliases", {{{"alias", "a.site.test"}, {"aliasAddress", "198.19.8.1"}}}}},
        {{"siteId", 9}, {"name", "b"}, {"aliases", {{{"alias", "b.site.test"}, {"aliasAddress", "198.19.9.1"}}}}}};
    ASSERT_TRUE(Server().Send(message));
    ASSERT_TRUE(Eventually([&] { return engine.IsRegistered(); }, 20s)) << LogCapture::Get().All();
    auto ask = [&](const char* name) {
      const std::string answer = Must(kOurs, {"drill", "@198.19.200.1", name, "A"});
      EXPECT_NE(answer.find("198.19."), std::string::npos) << answer;
    };
    auto requests_for = [&](int site) {
      int count = 0;
      for (const auto& m : Messages("client/wg/server/peer/init")) count += m["data"]["siteId"] == site;
      return count;
    };

    ask("a.site.test");
    WaitFor("messages", 1, "client/wg/server/peer/init");
    ask("a.site.test");  // pending: no second request
    ask("b.site.test");  // the bound: one request at a time
    ASSERT_TRUE(Eventually([] {
      return LogCapture::Get().Contains("Too many DNS-triggered JIT connects under way; not requesting site 9");
    }));
    ASSERT_TRUE(Eventually([] {
      return LogCapture::Get().Contains(
          "SendMessageInterval timed out after 3 attempts for message type: client/wg/server/peer/init");
    }));
    EXPECT_EQ(requests_for(8), 3);
    EXPECT_EQ(requests_for(9), 0);

    // The request ran out: its mark went with it.
    ask("b.site.test");
    WaitFor("messages", 4, "client/wg/server/peer/init");
    EXPECT_EQ(requests_for(9), 1);
    ASSERT_TRUE(engine.StopTunnel());
  });
}

}  // namespace
}  // namespace korvel::engine::client
