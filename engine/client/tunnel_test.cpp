// Tunnel runs against the fake control server: start, stop, restart, the
// teardown and its order, failed and cancelled starts, and the system DNS.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/internal/network/settings.h"
#include "tests/fixtures/ports/refused_port.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using json::Json;

// F_GETFD only reads the descriptor's flags and fails on a closed one, so any result but -1 means
// it is still open.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Gone, or a zombie nobody has collected yet: either way it ended.
bool ProcessEnded(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie still
  // passes, which is why its state is read below.
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the command name, which may itself hold spaces or parentheses, so the
  // last ')' marks its end. In "123 (sh) Z 1" that is index 7 and the state is at index 9. If the
  // process vanished before the read, the line is empty, the answer is false, and the next poll
  // settles it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// One engine goes through a start, a stop, a restart from idle and a restart of a live run. The
// server's counts add up over the whole test, so each wait names the total so far.
TEST_F(EngineTest, RunStartsStopsAndRestarts) {
  Client& engine = MakeEngine();
  StartRun();
  WaitFor("connections", 1);
  ASSERT_TRUE(Eventually([&] { return ClientTestAccess::SharedBind(engine) != nullptr; }));
  EXPECT_TRUE(engine.IsTunnelRunning());
  // Kept beyond the stop: the test later asks it whether it was closed, and tells the second run's
  // bind from it by pointer.
  auto first_bind = ClientTestAccess::SharedBind(engine);
  // The port range is half-open, so 65535 itself is not picked.
  EXPECT_GE(first_bind->Port(), 49152);
  EXPECT_LT(first_bind->Port(), 65535);
  // The device's bind takes the second reference once the device exists.
  EXPECT_EQ(first_bind->GetRefCount(), 1);

  auto connection = Connections()[0];
  EXPECT_EQ(connection["query"]["clientType"], "client");
  EXPECT_EQ(connection["query"]["userToken"], kUserToken);

  // Set by hand, so that the false expected after the stop shows StopTunnel clearing it rather
  // than a flag that was never set.
  engine.LocalAPI().SetConnectionStatus(true);
  ASSERT_TRUE(engine.StopTunnel());
  EXPECT_FALSE(engine.IsTunnelRunning());
  // The run returns on a thread of its own, so its end is polled for rather than assumed when
  // StopTunnel returns.
  ASSERT_TRUE(Eventually([&] { return runs_returned_.load() == 1; }));
  WaitFor("closed", 1);
  EXPECT_TRUE(first_bind->IsClosed());
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Connected);
  EXPECT_TRUE(LogCapture::Get().Contains("Tunnel process context cancelled, cleaning up"));
  EXPECT_TRUE(LogCapture::Get().Contains("Tunnel process stopped"));

  // The last settings outlive the run.
  EXPECT_EQ(engine.GetTunnelConfig().ID, "dev-1");

  TunnelConfig second = BaseTunnel();
  second.ID = "dev-2";
  ASSERT_TRUE(engine.RestartTunnel(second));
  WaitFor("connections", 2);
  // A non-null bind alone would not prove a second run; it must also differ from the first run's.
  ASSERT_TRUE(Eventually([&] {
    auto bind = ClientTestAccess::SharedBind(engine);
    return bind != nullptr && bind != first_bind;
  }));
  EXPECT_EQ(engine.GetTunnelConfig().ID, "dev-2");
  auto tokens = Server().TokenRequests();
  ASSERT_TRUE(tokens);
  // The engine's own settings could change without the run using them. The last token request
  // shows that the new ID reached the server.
  EXPECT_EQ(tokens->back()["body"]["clientId"], "dev-2") << tokens->back().dump();

  // A restart of a running run stops it first.
  ASSERT_TRUE(engine.RestartTunnel(BaseTunnel()));
  // By now two connections have ended, the stopped run's and the dev-2 run's, and the third
  // belongs to the run this restart made.
  WaitFor("closed", 2);
  WaitFor("connections", 3);
  EXPECT_TRUE(LogCapture::Get().Contains("Stopping existing tunnel before applying new credentials"));
}

TEST_F(EngineTest, SecondStartWhileRunningChangesNothing) {
  Client& engine = MakeEngine();
  StartRun();
  WaitFor("connections", 1);
  TunnelConfig other = BaseTunnel();
  other.ID = "dev-other";
  // Called on the test's own thread, where a start that really ran would block until its run
  // ended.
  engine.StartTunnel(other);  // returns at once
  EXPECT_TRUE(LogCapture::Get().Contains("Tunnel already running"));
  // BaseTunnel's ID is still in place, so the refused start did not overwrite the settings of the
  // live run.
  EXPECT_EQ(engine.GetTunnelConfig().ID, "dev-1");
  EXPECT_EQ(Connections().size(), 1u);
}

// Two restarts in quick succession: the second's settings win. Mostly the
// first's start task finds itself passed and never runs; where it takes the
// tunnel lock before the second restart does (a loaded machine), that
// restart stops the first run instead.
TEST_F(EngineTest, TwoQuickRestartsMakeOneRunWithTheLastSettings) {
  Client& engine = MakeEngine();
  TunnelConfig first = BaseTunnel();
  first.ID = "dev-first";
  TunnelConfig second = BaseTunnel();
  second.ID = "dev-second";
  ASSERT_TRUE(engine.RestartTunnel(first));
  ASSERT_TRUE(engine.RestartTunnel(second));
  const auto superseded = [] { return LogCapture::Get().Contains("Tunnel restart superseded by a later one"); };
  const auto stopped = [] {
    return LogCapture::Get().Contains("Stopping existing tunnel before applying new credentials");
  };
  ASSERT_TRUE(Eventually([&] { return superseded() || stopped(); }));
  // The two outcomes exclude each other: either the first start task gave way before it ran, or
  // its run was stopped by the second restart.
  EXPECT_FALSE(superseded() && stopped());
  auto secondTokens = [&] {
    auto tokens = Server().TokenRequests();
    return tokens && !tokens->empty() && tokens->back()["body"]["clientId"] == "dev-second";
  };
  ASSERT_TRUE(Eventually(secondTokens)) << LogCapture::Get().All();
  WaitFor("connections", 1);
  // A quiet spell in which a late run with the first settings could still show itself; the checks
  // after it repeat what already held before.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(engine.GetTunnelConfig().ID, "dev-second");
  EXPECT_TRUE(secondTokens());
  // Only on this path can the totals be exact. Where the first run was stopped instead, it may
  // already have connected or asked for a token as dev-first.
  if (superseded()) {  // one run only
    EXPECT_EQ(Connections().size(), 1u);
    auto tokens = Server().TokenRequests();
    ASSERT_TRUE(tokens);
    for (const auto& request : *tokens) EXPECT_EQ(request["body"]["clientId"], "dev-second");
  }
}

// With no run there is nothing to tear down, so the closing line that a full teardown logs must be
// absent, while the connected flag set by hand is still cleared.
TEST_F(EngineTest, StopWithoutRunClearsFlagsOnly) {
  Client& engine = MakeEngine();
  engine.LocalAPI().SetConnectionStatus(true);
  ASSERT_TRUE(engine.StopTunnel());
  EXPECT_TRUE(LogCapture::Get().Contains("Tunnel not running, nothing to stop"));
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Connected);
  EXPECT_FALSE(LogCapture::Get().Contains("Korvel client service stopped"));
}

// Close with the channel still open says goodbye to the server, and tears
// down in its one order; a second Close only asks for the DNS restore again.
TEST_F(EngineTest, CloseTearsDownInOrderAndIsIdempotent) {
  Client& engine = MakeEngine();
  // An eventfd takes the place of a TUN descriptor: it is a real descriptor the engine can close,
  // and needs no device or privileges.
  int tun = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(tun, 0);
  TunnelConfig tunnel = BaseTunnel();
  tunnel.FileDescriptorTun = static_cast<uint32_t>(tun);
  StartRun(tunnel);
  WaitFor("connections", 1);
  ASSERT_TRUE(Eventually([&] { return ClientTestAccess::SharedBind(engine) != nullptr; }));
  auto bind = ClientTestAccess::SharedBind(engine);
  // Waiting for the registration puts Close after the channel is in use, not in the middle of
  // connecting.
  WaitFor("messages", 1, "client/wg/register");

  // Dropping the start-up lines leaves the order check below with what was logged from Close
  // onwards.
  LogCapture::Get().Clear();
  engine.Close();
  WaitFor("messages", 1, "client/disconnecting");
  EXPECT_EQ(Messages("client/disconnecting")[0]["data"], Json::object());
  WaitFor("closed", 1);
  EXPECT_FALSE(FdOpen(tun));
  EXPECT_EQ(engine.GetTunnelConfig().FileDescriptorTun, 0u);
  EXPECT_TRUE(bind->IsClosed());

  auto lines = LogCapture::Get().Lines();
  // The count of 1 in the release step is the engine's own reference: no device was made in this
  // run, so no device bind took a second one.
  std::vector<std::string> order = {"Stopping exit node ping request interval",
                                    "No DNS configurator to restore",
                                    fmt::format("Closing unused TUN file descriptor {}", tun),
                                    "Closed unused TUN file descriptor",
                                    "Releasing shared bind (refcount before release: 1)",
                                    "Released shared UDP bind",
                                    "Korvel client service stopped"};
  // Below every index, so that the first step may be the very first line of the log.
  int previous = -1;
  for (const auto& step : order) {
    int at = LogIndex(lines, step);
    EXPECT_GT(at, previous) << step << "\nlog:\n" << LogCapture::Get().All();
    previous = at;
  }

  // The one-time steps must not come back. Closing the same descriptor number twice could hit a
  // file that has since been given that number.
  LogCapture::Get().Clear();
  engine.Close();
  EXPECT_TRUE(LogCapture::Get().Contains("No DNS configurator to restore"));
  EXPECT_TRUE(LogCapture::Get().Contains("Korvel client service stopped"));
  EXPECT_FALSE(LogCapture::Get().Contains("Releasing shared bind"));
  EXPECT_FALSE(LogCapture::Get().Contains("Closing unused TUN file descriptor"));

  // The run itself still waits for its context, as after a signal.
  EXPECT_TRUE(engine.IsTunnelRunning());
  // Close tore down what the run used but did not end the run, so cancelling the context is what
  // lets its thread return.
  ctx_.Cancel();
  ASSERT_TRUE(Eventually([&] { return runs_returned_.load() == 1; }));
}

TEST_F(EngineTest, WatchdogIsStartedOnceAndStoppedByClose) {
  ClientConfig config = BaseConfig();
  // The shell prints the flags it was given and then becomes sleep through exec, so the process ID
  // stays the same and there is no child to outlive it.
  config.WatchdogExecutable = "/bin/sh";
  // sh -c SCRIPT NAME ARGS...: the watchdog's own flags land in the arguments.
  config.WatchdogSubcommand = {"-c", "echo \"$@\"; exec sleep 30", "watchdog"};
  config.WatchdogLogFile = dir_ + "/watchdog.log";
  Client& engine = MakeEngine(config, FastOptions());

  ClientTestAccess::StartDNSWatchdog(engine, "korvel");
  pid_t pid = ClientTestAccess::WatchdogPid(engine);
  ASSERT_GT(pid, 0);
  // A second start must leave the first process in place, which the unchanged ID shows.
  ClientTestAccess::StartDNSWatchdog(engine, "korvel");
  EXPECT_EQ(ClientTestAccess::WatchdogPid(engine), pid);
  // The child writes its log in its own time, so the line is polled for. "$@" leaves out the NAME
  // argument, so it holds just the flags the engine added.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream log(dir_ + "/watchdog.log");
    std::string line;
    std::getline(log, line);
    return line == fmt::format("--parent-pid={} --interface=korvel --socket={}", getpid(), config.SocketPath);
  }));

  engine.Close();
  // -1 stands for no watchdog, so a later start would not mistake the ended process for a live
  // one.
  EXPECT_EQ(ClientTestAccess::WatchdogPid(engine), -1);
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(pid); }));
}

// With NativeDNSManaged set, a stop must neither attempt the DNS restore nor end the watchdog. The
// process is started by hand to have one that could wrongly be ended.
TEST_F(EngineTest, NativeDNSManagedSkipsRestoreAndWatchdog) {
  ClientConfig config = BaseConfig();
  config.WatchdogExecutable = "/bin/sh";
  config.WatchdogSubcommand = {"-c", "exec sleep 30", "watchdog"};
  Client& engine = MakeEngine(config, FastOptions());
  TunnelConfig tunnel = BaseTunnel();
  tunnel.NativeDNSManaged = true;
  StartRun(tunnel);
  WaitFor("connections", 1);
  ClientTestAccess::StartDNSWatchdog(engine, "korvel");
  pid_t pid = ClientTestAccess::WatchdogPid(engine);
  ASSERT_GT(pid, 0);

  LogCapture::Get().Clear();
  ASSERT_TRUE(engine.StopTunnel());
  EXPECT_FALSE(LogCapture::Get().Contains("No DNS configurator to restore"));
  EXPECT_EQ(ClientTestAccess::WatchdogPid(engine), pid);
  EXPECT_FALSE(ProcessEnded(pid));
  // The stop left the process alive on purpose, so the test ends it here instead of letting it
  // sleep out its 30 seconds.
  kill(pid, SIGKILL);
}

TEST_F(EngineTest, FailedStartResetsToIdle) {
  EngineOptions options = FastOptions();
  // Equal bounds make an empty range, so InitTunnelInfo fails at its first fallible step, before
  // any socket is opened.
  options.udp_port_first = 49152;
  options.udp_port_end = 49152;  // no port to pick
  Client& engine = MakeEngine(BaseConfig(), std::move(options));
  engine.LocalAPI().SetConnectionStatus(true);
  engine.StartTunnel(BaseTunnel());  // returns: the start failed
  EXPECT_FALSE(engine.IsTunnelRunning());
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Connected);
  EXPECT_TRUE(LogCapture::Get().Contains("failed to find available UDP port"));
  EXPECT_TRUE(LogCapture::Get().Contains("StartTunnel aborted or encountered error during initialization"));
  EXPECT_TRUE(LogCapture::Get().Contains("Korvel client service stopped"));
  // The port is picked before the control channel connects, so a start that fails there must leave
  // no trace at the server.
  auto connections = Server().Connections();
  ASSERT_TRUE(connections);
  EXPECT_TRUE(connections->empty());
}

TEST_F(EngineTest, StartInCancelledEngineContextAborts) {
  Client& engine = MakeEngine();
  ctx_.Cancel();
  // The context is already cancelled, so the call returns on the test's thread instead of blocking
  // for the length of a run.
  engine.StartTunnel(BaseTunnel());
  EXPECT_TRUE(LogCapture::Get().Contains("StartTunnel cancelled during early setup, aborting"));
  EXPECT_FALSE(engine.IsTunnelRunning());
}

// A stop that arrives while the start is still setting up cancels and waits;
// the start's reset finds the tunnel lock held and leaves the teardown to the stop.
TEST_F(EngineTest, StopDuringSetUpLeavesTeardownToTheStop) {
  std::atomic<bool> reading{false};
  task::Event release;
  EngineOptions options = FastOptions();
  // The system DNS read is part of the set-up, so blocking in it holds the start at a known point:
  // the flag says it got there, the event lets it go on.
  options.dns_sources.read = [&] {
    reading = true;
    release.Wait();
    return std::vector<std::string>{};
  };
  Client& engine = MakeEngine(BaseConfig(), std::move(options));
  StartRun();
  // A stop sent before this point might find no run at all and return without cancelling anything.
  ASSERT_TRUE(Eventually([&] { return reading.load(); }));

  // StopTunnel blocks until the start gives way, so it needs its own thread. The start is released
  // only once the log shows the stop waiting, which fixes the order of the two.
  std::jthread stopper([&] { (void)engine.StopTunnel(); });
  ASSERT_TRUE(Eventually([&] { return LogCapture::Get().Contains("Waiting for tunnel task to finish"); }));
  release.Set();
  stopper.join();
  ASSERT_TRUE(Eventually([&] { return runs_returned_.load() == 1; }));
  EXPECT_TRUE(LogCapture::Get().Contains("StartTunnel cancelled during early setup, aborting"));
  EXPECT_TRUE(LogCapture::Get().Contains("Tunnel lock is held by another task"));
  EXPECT_TRUE(LogCapture::Get().Contains("Tunnel process stopped"));
  EXPECT_FALSE(engine.IsTunnelRunning());
  // The cancelled start gave up before the control channel, so the server saw no connection.
  auto connections = Server().Connections();
  ASSERT_TRUE(connections);
  EXPECT_TRUE(connections->empty());
}

// A server that refuses connections is not a failed start: the run keeps trying and stays up until
// it is stopped, unlike the port failure in FailedStartResetsToIdle.
TEST_F(EngineTest, UnreachableServerKeepsRunUntilStopped) {
  Client& engine = MakeEngine();
  TunnelConfig tunnel = BaseTunnel();
  tunnel.Endpoint = korvel::testing::RefusedLoopbackURL();
  StartRun(tunnel);
  ASSERT_TRUE(Eventually([&] { return ClientTestAccess::SharedBind(engine) != nullptr; }));
  std::this_thread::sleep_for(300ms);  // a few connect attempts
  EXPECT_EQ(runs_returned_.load(), 0);
  EXPECT_TRUE(engine.IsTunnelRunning());
  ASSERT_TRUE(engine.StopTunnel());
  ASSERT_TRUE(Eventually([&] { return runs_returned_.load() == 1; }));
}

// One row pairs what the caller and the host supply with the PublicDNS and UpstreamDNS the run
// should settle on.
struct DNSCase {
  const char* name;
  std::vector<std::string> upstream;   // the caller's
  std::string dns;                     // the caller's DNS setting
  std::vector<std::string> system;     // what the host lists
  std::set<std::string> dead;          // of those, which do not answer
  std::vector<std::string> want_public;
  std::vector<std::string> want_upstream;
};

TEST_F(EngineTest, SystemDNSAndDefaults) {
  const std::vector<DNSCase> cases = {
      {"default upstream follows the system", {"8.8.8.8:53"}, "198.18.0.1", {"198.18.0.53:53"}, {},
       {"198.18.0.53:53"}, {"198.18.0.53:53"}},
      {"empty upstream follows the system", {}, "198.18.0.1", {"198.18.0.53:53"}, {},
       {"198.18.0.53:53"}, {"198.18.0.53:53"}},
      {"one other server is static", {"198.18.0.9:53"}, "198.18.0.1", {"198.18.0.53:53"}, {},
       {"198.18.0.53:53"}, {"198.18.0.9:53"}},
      {"the default and another are static", {"8.8.8.8:53", "198.18.0.9:53"}, "198.18.0.1", {"198.18.0.53:53"}, {},
       {"198.18.0.53:53"}, {"8.8.8.8:53", "198.18.0.9:53"}},
      {"no server answers", {}, "198.18.0.1", {"198.18.0.53:53"}, {"198.18.0.53:53"},
       {"198.18.0.1:53"}, {"8.8.8.8:53"}},
      {"no server answers, no DNS setting", {}, "", {"198.18.0.53:53"}, {"198.18.0.53:53"},
       {"8.8.8.8:53"}, {"8.8.8.8:53"}},
      {"only live servers are taken", {}, "198.18.0.1", {"198.18.0.53:53", "198.18.0.54:53"}, {"198.18.0.53:53"},
       {"198.18.0.54:53"}, {"198.18.0.54:53"}},
  };
  Client& engine = MakeEngine();
  for (const DNSCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetSystemDNS(c.system, c.dead);
    TunnelConfig tunnel = BaseTunnel();
    tunnel.UpstreamDNS = c.upstream;
    tunnel.DNS = c.dns;
    StartRun(tunnel);
    // InitTunnelInfo reads PublicDNS from the settings before it stores the bind, so the results
    // are looked at only once the bind shows. The stop at the end of each row keeps the next row
    // from seeing an old bind.
    ASSERT_TRUE(Eventually([&] { return ClientTestAccess::SharedBind(engine) != nullptr; }));
    TunnelConfig got = engine.GetTunnelConfig();
    EXPECT_EQ(got.PublicDNS, c.want_public);
    EXPECT_EQ(got.UpstreamDNS, c.want_upstream);
    ASSERT_TRUE(engine.StopTunnel());
  }
}

TEST_F(EngineTest, LaterSystemDNSChangesReachTheRun) {
  EngineOptions options = FastOptions();
  // A short interval lets the monitor notice the change within the test's wait.
  options.dns_monitor_interval = 20ms;
  Client& engine = MakeEngine(BaseConfig(), std::move(options));
  SetSystemDNS({"198.18.0.53:53"});
  TunnelConfig tunnel = BaseTunnel();
  // A static upstream, so the change below may move PublicDNS only.
  tunnel.UpstreamDNS = {"198.18.0.9:53"};
  StartRun(tunnel);
  // The first list must have arrived before it is replaced; otherwise the run might simply start
  // with the second and prove nothing about later changes.
  ASSERT_TRUE(Eventually([&] { return engine.GetTunnelConfig().PublicDNS == std::vector<std::string>{"198.18.0.53:53"}; }));
  SetSystemDNS({"198.18.0.60:53"});
  ASSERT_TRUE(Eventually([&] { return engine.GetTunnelConfig().PublicDNS == std::vector<std::string>{"198.18.0.60:53"}; }));
  EXPECT_EQ(engine.GetTunnelConfig().UpstreamDNS, std::vector<std::string>{"198.18.0.9:53"});
  EXPECT_TRUE(LogCapture::Get().Contains("Not updating UpstreamDNS: statically configured to [198.18.0.9:53]"));
}

TEST_F(EngineTest, StartLogsSettingsWithoutSecrets) {
  Client& engine = MakeEngine();
  TunnelConfig tunnel = BaseTunnel();
  tunnel.InitialFingerprint = Json{{"hostname", "box"}};
  StartRun(tunnel);
  WaitFor("connections", 1);
  // Both DNS lists are empty here because the line shows the settings as the caller gave them,
  // before the system's servers are filled in.
  EXPECT_TRUE(LogCapture::Get().Contains("Starting tunnel with config: {Endpoint:" + Server().base_url() +
                                         " ID:dev-1 MTU:1280 DNS:198.18.0.1 UpstreamDNS:[] PublicDNS:[]"));
  EXPECT_TRUE(LogCapture::Get().Contains("InitialFingerprint:{\"hostname\":\"box\"} InitialPostures:map[]"));
  // The secret and the user token never reach a line (TearDown checks every line).
  (void)engine;
}

TEST_F(EngineTest, SetUserTokenReachesTheNextTokenRequest) {
  Client& engine = MakeEngine();
  StartRun();
  WaitFor("connections", 1);
  // An error is planted first, so that its absence afterwards shows SetUserToken clearing it.
  engine.LocalAPI().SetClientError("X", "y");
  engine.SetUserToken("user-SECRET-2");
  EXPECT_EQ(engine.GetTunnelConfig().UserToken, "user-SECRET-2");
  EXPECT_FALSE(engine.LocalAPI().GetStatus().Error.has_value());
  // The token is not sent on its own. Dropping the connection makes the run ask for a second
  // token, and that request must carry the new value.
  ASSERT_TRUE(Server().Drop(1001));
  WaitFor("token_requests", 2);
  auto tokens = Server().TokenRequests();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->back()["body"]["userToken"], "user-SECRET-2") << tokens->back().dump();
}

TEST_F(EngineTest, NoThreadOutlivesTheEngine) {
  // The race detector's runtime starts a thread of its own with the first
  // one the process starts: that one is counted in before.
  std::thread([] {}).join();
  const int before = ThreadCount();
  {
    Client& engine = MakeEngine();
    ASSERT_TRUE(engine.StartApi());
    // The API and two runs, the first ended by a restart, give the engine plenty of threads that
    // it could leave behind.
    StartRun();
    WaitFor("connections", 1);
    ASSERT_TRUE(engine.RestartTunnel(BaseTunnel()));
    WaitFor("connections", 2);
    // The engine is destroyed with a run still live, so the destructor has to end it. The run
    // threads belong to the fixture and count until joined.
    engine_.reset();
    for (auto& run : runs_) run.join();
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; })) << ThreadCount() << " vs " << before;
}

}  // namespace
}  // namespace korvel::engine::client
