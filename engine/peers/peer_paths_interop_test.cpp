// A site's paths against Debian's wireguard-go behind the obfuscating shim,
// in two network namespaces, through the real peer manager, path monitor,
// shared socket, middle device and kernel TUN:
//
//   ours: ktun0 10.99.0.1, shared socket on 198.18.0.1
//   theirs: shims on 198.18.0.2 -- :51850 (the site's LAN endpoint),
//           :51830 (its public endpoint), :21820 (its relay) -- each forwarding
//           to wireguard-go wgb 10.99.0.2 on 127.0.0.1:51820
//
// A path is cut by stopping its shim (it then neither answers the magic tests
// nor carries WireGuard) and restored by starting it again. The device
// follows no packet to one of the three paths: only the manager's switches
// move it between them. The control server is played in-process: it answers
// relay and unrelay requests as the engine's handlers would. Each switch's
// latency (from the cut to the new endpoint on the device) is printed.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/api/api.h"
#include "engine/device/middle_device.h"
#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/bind/udp_socket.h"
#include "engine/internal/network/interface.h"
#include "engine/internal/network/settings.h"
#include "engine/internal/obfs/sm4.h"
#include "engine/peers/peer_manager.h"
#include "engine/peers/peers_test_support.h"
#include "lib/text/base64.h"
#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/tun.h"
#include "tests/fixtures/netns/interop_namespaces.h"
#include "tests/fixtures/obfs_shim/obfs_shim.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::engine::peers {
namespace {

using namespace std::chrono_literals;
using korvel::testing::InteropNamespaces;
using korvel::testing::ObfsShim;
using Clock = std::chrono::steady_clock;
constexpr auto kOurs = InteropNamespaces::kOurs;
constexpr auto kTheirs = InteropNamespaces::kTheirs;

constexpr const char* kLanEndpoint = "198.18.0.2:51850";
constexpr const char* kPublicEndpoint = "198.18.0.2:51830";
constexpr const char* kRelayEndpoint = "198.18.0.2:21820";

// The control server's side of the path requests: it answers each request on
// a thread of its own, as the engine's handlers would (cancel the chain, then
// switch the peer). After each unrelay it notes whether the monitor still
// calls the site relayed: only this thread relays, so no later relay (a busy
// machine may outrun the probes' time-outs) can come in between.
class AnsweringServer final : public monitor::ControlChannel {
 public:
  AnsweringServer() : thread_([this](std::stop_token stop) { Serve(stop); }) {}
  ~AnsweringServer() override {
    thread_.request_stop();
    cv_.notify_all();
  }
  void SetManager(PeerManager* manager) {
    std::lock_guard lock(mu_);
    manager_ = manager;
  }
  std::function<void()> SendMessageInterval(const std::string& type, nlohmann::json data, std::chrono::nanoseconds,
                                            int) override {
    std::lock_guard lock(mu_);
    queue_.emplace_back(type, std::move(data));
    cv_.notify_all();
    return [] {};
  }
  // Whether the site was still relayed right after the first unrelay the
  // server answered, waiting up to 60 s for one; none when no unrelay came.
  std::optional<bool> RelayedAfterUnrelay() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return relayedAfterUnrelay_.has_value(); });
    return relayedAfterUnrelay_;
  }

 private:
  void Serve(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      auto [type, data] = std::move(queue_.front());
      queue_.pop_front();
      PeerManager* manager = manager_;
      lock.unlock();
      const std::optional<bool> relayed = manager ? Answer(*manager, type, data) : std::nullopt;
      lock.lock();
      if (relayed && !relayedAfterUnrelay_) {
        relayedAfterUnrelay_ = relayed;
        cv_.notify_all();
      }
    }
  }
  // After an unrelay: whether the site is still relayed.
  static std::optional<bool> Answer(PeerManager& manager, const std::string& type, const nlohmann::json& data) {
    const int64_t site = data["siteId"];
    const std::string chain = data["chainId"];
    auto monitor = manager.GetPeerMonitor();
    if (!monitor) return std::nullopt;
    if (type == "client/wg/relay") {
      monitor->CancelRelaySend(chain);
      manager.RelayPeer(site, "198.18.0.2", 21820);
    } else if (type == "client/wg/unrelay") {
      monitor->CancelRelaySend(chain);
      (void)manager.UnRelayPeer(site, kPublicEndpoint, kPublicEndpoint);
      return monitor->IsPeerRelayed(site);
    } else {
      monitor->CancelLocalSend(chain);
    }
    return std::nullopt;
  }

  std::mutex mu_;  // guards queue_, manager_ and relayedAfterUnrelay_
  std::condition_variable_any cv_;
  std::deque<std::pair<std::string, nlohmann::json>> queue_;
  PeerManager* manager_ = nullptr;
  std::optional<bool> relayedAfterUnrelay_;
  std::jthread thread_;
};

std::array<uint8_t, 16> RandomKey() {
  std::array<uint8_t, 16> key{};
  wireguard::crypto::RandomBytes(key);
  return key;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string hex;
  for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

class PeerPathsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = InteropNamespaces::Unavailable({"wg", "wireguard-go", "ping"})) GTEST_SKIP() << *why;
    ASSERT_TRUE(ns_.SetUp());
    auto theirs = korvel::testing::GenerateWireGuardKeys();
    ASSERT_TRUE(theirs);
    theirs_ = *theirs;
    ASSERT_TRUE(ns_.Start(kTheirs, {"wireguard-go", "-f", "wgb"}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"}));
    ASSERT_TRUE(ns_.WaitForUapiSocket(kTheirs, "wgb"));
    // `wg set` reads private keys from files only.
    const std::string key_file = folder_.Write("theirs.key", theirs_.private_key + "\n", test_paths::kOwnerOnly);
    Must(kTheirs, {"wg", "set", "wgb", "private-key", key_file, "listen-port", "51820", "peer",
                   text::Base64Encode(our_key_.Public()), "allowed-ips", "10.99.0.1/32", "persistent-keepalive", "1"});
    Must(kTheirs, {"ip", "addr", "add", "10.99.0.2/24", "dev", "wgb"});
    Must(kTheirs, {"ip", "link", "set", "wgb", "up"});
    for (const char* path : {kLanEndpoint, kPublicEndpoint, kRelayEndpoint}) StartShim(path);
  }

  void Must(InteropNamespaces::Side side, std::vector<std::string> args) {
    auto done = ns_.Must(side, std::move(args));
    ASSERT_TRUE(done) << done.error().What();
  }

  // One shim per path, each with its own socket towards wireguard-go, which
  // answers whichever shim brought the last packet (it roams).
  void StartShim(const std::string& listen) {
    const uint16_t peer_port = static_cast<uint16_t>(52000 + shims_.size() + restarts_++ * 10);
    auto shim = ObfsShim::Start({.listen = listen,
                                 .forward = "127.0.0.1:51820",
                                 .peer_bind = "127.0.0.1:" + std::to_string(peer_port),
                                 .key_hex = key_hex_,
                                 .run_under = ns_.Enter(kTheirs)});
    ASSERT_TRUE(shim) << shim.error().What();
    shims_[listen] = std::move(*shim);
  }
  void StopShim(const std::string& listen) {
    (void)shims_.at(listen)->Stop();
    shims_.erase(listen);
  }

  test_paths::TempDir folder_{"korvel-peer-paths-"};
  InteropNamespaces ns_;
  korvel::testing::WireGuardKeys theirs_;
  wireguard::PrivateKey our_key_ = wireguard::PrivateKey::Generate();
  std::array<uint8_t, 16> obfs_key_ = RandomKey();
  std::string key_hex_ = Hex(obfs_key_);
  std::map<std::string, std::unique_ptr<ObfsShim>> shims_;
  int restarts_ = 0;
};

TEST_F(PeerPathsInteropTest, LanThenDirectThenRelayAndBack) {
  // Everything of ours runs on a thread inside our namespace: sockets, the
  // TUN interface, its routes, and the tasks the manager starts from there.
  std::thread([&] {
    ASSERT_TRUE(ns_.EnterNetwork(kOurs));
    auto cipher = std::make_shared<const internal::obfs::SM4Cipher>(internal::obfs::NewSM4Cipher(obfs_key_).value());
    auto socket = internal::bind::OpenUDPSocket(0);
    ASSERT_TRUE(socket);
    auto shared = internal::bind::SharedBind::New(std::move(*socket), {.cipher = cipher});
    ASSERT_TRUE(shared);
    auto tun = wireguard::CreateTUN("ktun0", 1420);
    ASSERT_TRUE(tun) << tun.error().What();
    auto middle = device::MiddleDevice::NewMiddleDevice(std::move(*tun));
    // The device roams as the product's does: the manager's paths decide.
    auto site_paths = std::make_shared<SitePaths>();
    wireguard::DeviceOptions device_options;
    SitePaths::InstallHooks(site_paths, device_options);
    auto device = wireguard::Device::Create(middle, (*shared)->NewDeviceBind(), std::move(device_options));
    ASSERT_TRUE(device->IpcSet("private_key=" + wireguard::KeyToHex(our_key_.Bytes()) + "\n"));
    ASSERT_TRUE(device->Up());
    internal::network::ClearNetworkSettings();
    ASSERT_TRUE(internal::network::ConfigureInterface("ktun0", "10.99.0.1/32", 1420));

    monitor::PeerMonitorOptions options;
    options.holepunchMinInterval = 100ms;
    options.holepunchMaxInterval = 400ms;
    options.holepunchTimeout = 300ms;
    options.localTestTimeout = 200ms;
    options.rapidTestInterval = 100ms;
    options.rapidTestTimeout = 300ms;
    options.resendInterval = 500ms;
    auto server = std::make_shared<AnsweringServer>();
    auto status = std::make_shared<api::API>("", "");
    auto manager = std::make_unique<PeerManager>(PeerManagerOptions{
        .device = device,
        .interface_name = "ktun0",
        .private_key = our_key_,
        .local_ip = "10.99.0.1",
        .status = status,
        .middle_device = middle,
        .shared_bind = *shared,
        .control = server,
        .monitor = options,
        .site_paths = site_paths,
    });
    server->SetManager(manager.get());
    (void)manager->UpdateAllPeersPersistentKeepalive(1);

    SiteConfig site;
    site.site_id = 1;
    site.name = "site-1";
    site.public_key = theirs_.public_key;
    site.endpoint = kPublicEndpoint;
    site.relay_endpoint = "198.18.0.2";
    site.local_endpoints = {kLanEndpoint};
    site.server_ip = "10.99.0.2";
    site.server_port = 51820;
    ASSERT_TRUE(manager->AddPeer(site));
    manager->Start();

    auto endpoint = [&] { return testing::PeersOf(*device)[theirs_.public_key].endpoint; };
    // Waits for the device to point at `want` and prints how long that took.
    auto switched = [&](const char* what, const std::string& want, Clock::time_point since) {
      const Clock::time_point until = since + 60s;
      while (endpoint() != want && Clock::now() < until) std::this_thread::sleep_for(10ms);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
      std::printf("switch %-28s %6lld ms\n", what, static_cast<long long>(took.count()));
      return endpoint() == want;
    };

    ASSERT_TRUE(switched("to the LAN at start", kLanEndpoint, Clock::now()));
    EXPECT_TRUE(ns_.Ping(kOurs, "10.99.0.2"));
    EXPECT_TRUE(status->GetStatus().PeerStatuses.at(1).IsLocal);

    Clock::time_point cut = Clock::now();
    StopShim(kLanEndpoint);
    ASSERT_TRUE(switched("LAN lost: direct", kPublicEndpoint, cut));
    EXPECT_TRUE(ns_.Ping(kOurs, "10.99.0.2"));

    cut = Clock::now();
    StopShim(kPublicEndpoint);
    ASSERT_TRUE(switched("direct lost: relay", kRelayEndpoint, cut));
    EXPECT_TRUE(ns_.Ping(kOurs, "10.99.0.2"));
    EXPECT_TRUE(manager->GetPeerMonitor()->IsPeerRelayed(1));

    cut = Clock::now();
    StartShim(kPublicEndpoint);
    ASSERT_TRUE(switched("direct back: unrelay", kPublicEndpoint, cut));
    // Read as the unrelay was made: the probes may time out on a busy machine
    // afterwards, and the site rightly goes back to the relay then.
    EXPECT_EQ(server->RelayedAfterUnrelay(), std::optional<bool>(false));
    EXPECT_TRUE(ns_.Ping(kOurs, "10.99.0.2"));

    manager->Close();
    server->SetManager(nullptr);
    device->Close();
    (void)(*shared)->Release();
    internal::network::ClearNetworkSettings();
  }).join();
}

}  // namespace
}  // namespace korvel::engine::peers
