// Power mode through the local API: low closes the control channel at once,
// normal reconnects it after the (shortened) wake-up delay, and the pending
// wake-up follows the requests between.
#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/local_api_test_support.h"
#include "lib/wireguard/testing/channel.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Posts power modes to the engine's local API and checks what follows from four sides: the reply,
// the mode the engine reports, the test server's record of connections, and the captured log. A
// switch to low is complete when its reply arrives, so the tests check it at once. A switch to
// normal only starts a timer, so they poll for its effects. The log shows what state alone cannot:
// the order of steps, ignored requests and the number of wake-ups.
constexpr auto kDelay = 150ms;

class PowerModeTest : public EngineTest {
 protected:
  // The API has to be started here because Mode reaches the engine only through the socket path of
  // BaseConfig, which this configuration keeps.
  Client& StartEngine(std::chrono::milliseconds delay = kDelay) {
    ClientConfig config = BaseConfig();
    config.WakeUpDebounce = delay;
    Client& engine = MakeEngine(config, FastOptions());
    EXPECT_TRUE(engine.StartApi());
    return engine;
  }

  // A status other than 200 or 400 fails here with the reply's body in the output, but is still
  // returned, so the caller's own comparison runs too.
  long Mode(const std::string& mode) {
    LocalAPIReply reply = CallLocalAPI(BaseConfig().SocketPath, "POST", "/power-mode", {{"mode", mode}});
    EXPECT_TRUE(reply.status == 200 || reply.status == 400) << reply.body.dump();
    return reply.status;
  }

  // Counts lines, not occurrences: each line adds 0 or 1 even if it holds the text twice.
  static int CountLines(std::string_view text) {
    int count = 0;
    for (const auto& line : LogCapture::Get().Lines()) count += line.find(text) != std::string::npos;
    return count;
  }
};

TEST_F(PowerModeTest, OnlyTheTwoModesInTheirOwnCase) {
  Client& engine = StartEngine();
  for (const char* mode : {"LOW", "Normal", "", "off"}) {
    SCOPED_TRACE(mode);
    Status refused = engine.SetPowerMode(mode);
    // Has to stop the test on failure, since the next line reads the error of the result.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().What(), fmt::format("invalid power mode: {} (must be 'normal' or 'low')", mode));
    EXPECT_EQ(Mode(mode), 400);
  }
  // An engine that has not switched yet reports an empty mode, and none of the refused requests
  // changed that, although the empty string itself is refused as a request.
  EXPECT_EQ(engine.PowerMode(), "");
}

TEST_F(PowerModeTest, LowClosesTheChannelAndNormalReconnectsAfterTheDelay) {
  Client& engine = StartEngine();
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  ASSERT_TRUE(Eventually([&] { return engine.LocalAPI().GetStatus().Connected; }));

  EXPECT_EQ(Mode("low"), 200);
  EXPECT_EQ(engine.PowerMode(), "low");
  // Read without polling: the status must already be down when the reply to low is back. The
  // server notices the close in its own time, so that is waited for.
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Connected);
  WaitFor("closed", 1);
  EXPECT_TRUE(LogCapture::Get().Contains("Disconnecting websocket for low power mode"));
  EXPECT_TRUE(LogCapture::Get().Contains("Switched to low power mode"));
  // The channel stays closed, well past its own reconnect interval.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Connections().size(), 1u);
  // Low power closes the control channel only; the run itself goes on.
  EXPECT_TRUE(engine.IsTunnelRunning());

  // Taken before the request, so the timer cannot start earlier than this and the measured time
  // cannot come out shorter than the delay.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Mode("normal"), 200);
  EXPECT_EQ(engine.PowerMode(), "low") << "not before the delay";
  WaitFor("connections", 2);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kDelay);
  // Polled, because the new connection may reach the server before the engine reports the new
  // mode.
  ASSERT_TRUE(Eventually([&] { return engine.PowerMode() == "normal"; }));
  ASSERT_TRUE(Eventually([&] { return engine.LocalAPI().GetStatus().Connected; }));
  // The 150ms in this text is kDelay as the engine prints it, so the two have to change together.
  EXPECT_TRUE(LogCapture::Get().Contains("Wake-up requested, starting 150ms debounce timer"));
  EXPECT_TRUE(LogCapture::Get().Contains("Reconnecting websocket for normal power mode"));
  EXPECT_TRUE(LogCapture::Get().Contains("Switched to normal power mode"));

  // The mode outlives the run, and a new run does not apply it.
  ASSERT_TRUE(engine.StopTunnel());
  EXPECT_EQ(Mode("low"), 200);
  StartRun();
  WaitFor("connections", 3);
  EXPECT_EQ(engine.PowerMode(), "low");
  // The mode is already low, so this request is accepted but changes nothing. A real switch would
  // close the channel that the new run has just opened.
  EXPECT_EQ(Mode("low"), 200);
  EXPECT_TRUE(LogCapture::Get().Contains("Already in low power mode"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Connections().size(), 3u);
  EXPECT_EQ(Connections().back()["closed"], nullptr) << "the new run's channel stays open";
}

// The run's path monitor: low power stretches its probe and path-check
// intervals to 10 minutes, the wake-up gives it its defaults back.
TEST_F(PowerModeTest, LowSlowsThePathMonitorAndTheWakeUpRestoresIt) {
  Client& engine = StartEngine();
  auto network = wireguard::testing::ChannelNetwork::Create();
  auto device = wireguard::Device::Create(std::make_shared<wireguard::testing::ChannelTun>(),
                                          network->NewBind(*wireguard::IpAddress::Parse("192.0.2.1")));
  // The same object configures the manager and gives the expected values after the wake-up, so the
  // test follows a change of the defaults.
  const peers::monitor::PeerMonitorOptions defaults;
  auto manager = std::make_shared<peers::PeerManager>(peers::PeerManagerOptions{
      .device = device,
      .private_key = wireguard::PrivateKey::Generate(),
      .local_ip = "100.90.128.2",
      .status = std::make_shared<api::API>("", ""),
      .monitor = defaults,
  });
  // There is no run here to create a peer manager, so the test hands the engine its own for the
  // power mode to act on.
  ClientTestAccess::SetPeerManager(engine, manager);
  std::shared_ptr<peers::monitor::PeerMonitor> monitor = manager->GetPeerMonitor();
  ASSERT_TRUE(monitor);
  auto intervals = [&] {
    auto got = monitor->GetHolepunchIntervals();
    return std::vector{got.min, got.max, got.current};
  };

  EXPECT_EQ(Mode("low"), 200);
  const std::chrono::nanoseconds ten_minutes = 10min;
  // The current interval moves along with the bounds, so the slower pace does not wait for a later
  // adjustment.
  EXPECT_EQ(intervals(), (std::vector{ten_minutes, ten_minutes, ten_minutes}));
  EXPECT_EQ(manager->PersistentKeepalive(), 0);
  const auto low = LogCapture::Get().Lines();
  const int probes = LogIndex(low, "Set peer monitor interval to min: 10m0s, max: 10m0s");
  const int checks = LogIndex(low, "Set holepunch interval to min: 10m0s, max: 10m0s");
  const int both = LogIndex(low, "Set monitoring intervals to 10 minutes for low power mode");
  // The first index must be at least 0 and each later one greater than the one before, which
  // proves that all four lines are present and in this order.
  EXPECT_GE(probes, 0);
  EXPECT_GT(checks, probes);
  EXPECT_GT(both, checks);
  EXPECT_GT(LogIndex(low, "Switched to low power mode"), both);

  EXPECT_EQ(Mode("normal"), 200);
  ASSERT_TRUE(Eventually([&] { return engine.PowerMode() == "normal"; }));
  // After the reset the current interval starts again at the minimum: 2s, 30s and 2s with the
  // defaults that the log line below names.
  EXPECT_EQ(intervals(), (std::vector{defaults.holepunchMinInterval, defaults.holepunchMaxInterval,
                                      defaults.holepunchMinInterval}));
  EXPECT_EQ(manager->PersistentKeepalive(), 5);
  const auto normal = LogCapture::Get().Lines();
  const int reset = LogIndex(normal, "Reset holepunch interval to defaults: min=2s, max=30s");
  EXPECT_GT(reset, LogIndex(normal, "Debounce complete, switching to normal power mode"));
  EXPECT_GT(LogIndex(normal, "Switched to normal power mode"), reset);

  // The engine lets go of the manager before it is closed, and the device goes last because the
  // manager was built on it.
  ClientTestAccess::SetPeerManager(engine, nullptr);
  manager->Close();
  device->Close();
}

// The requests between a wake-up request and its end, on an engine without a
// run: what mode each sequence ends in and how many wake-ups ran.
TEST_F(PowerModeTest, RequestsWithinTheDelay) {
  // The mode changes only when the timer ends, which decides the cases. After low and normal the
  // mode is still low, so another low is a repeat and the wake-up goes on to normal. On a new
  // engine the mode is empty, so low after normal is a real switch: it cancels the timer and no
  // wake-up runs.
  struct Case {
    const char* name;
    // Sent in order, except WAIT, which is not a request but a pause until the mode is normal.
    // Without it the second normal would meet a pending wake-up instead of a finished one.
    std::vector<std::string> modes;
    std::string final_mode;
    int wake_ups;
    const char* logged;
  } cases[] = {
      {"new engine wakes up", {"normal"}, "normal", 1, "Wake-up requested"},
      {"a second normal is a duplicate", {"low", "normal", "normal"}, "normal", 1,
       "Wake-up already pending, ignoring duplicate request"},
      {"low in low leaves the wake-up pending", {"low", "normal", "low"}, "normal", 1, "Already in low power mode"},
      {"low cancels the wake-up of a new engine", {"normal", "low"}, "low", 0, "Cancelling pending wake-up timer"},
      {"normal in normal", {"normal", "WAIT", "normal"}, "normal", 1, "Already in normal power mode"},
  };
  // Long enough that each case's requests, one after another, come within it
  // on a loaded machine.
  constexpr auto kWithin = 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts and the search below would otherwise also find lines of the earlier cases.
    LogCapture::Get().Clear();
    Client& engine = StartEngine(kWithin);
    for (const std::string& mode : c.modes) {
      if (mode == "WAIT") {
        ASSERT_TRUE(Eventually([&] { return engine.PowerMode() == "normal"; }));
      } else {
        EXPECT_EQ(Mode(mode), 200);
      }
    }
    // Past the delay a cancelled wake-up would have run; a due one may still
    // be on its way on a loaded machine.
    std::this_thread::sleep_for(kWithin + 150ms);
    const auto wake_ups = [] { return CountLines("Debounce complete, switching to normal power mode"); };
    // The poll accepts more wake-ups than expected so that it can end; the exact comparison after
    // it catches a surplus one.
    EXPECT_TRUE(Eventually([&] { return engine.PowerMode() == c.final_mode && wake_ups() >= c.wake_ups; }));
    EXPECT_EQ(engine.PowerMode(), c.final_mode);
    EXPECT_EQ(wake_ups(), c.wake_ups);
    EXPECT_TRUE(LogCapture::Get().Contains(c.logged));
    EXPECT_FALSE(engine.LocalAPI().GetStatus().Connected);
    // Every case's engine serves the same socket path, so this one has to be gone before the next
    // starts.
    engine_.reset();
  }
}

}  // namespace
}  // namespace korvel::engine::client
