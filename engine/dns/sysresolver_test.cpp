/*
 * Exercises the resolver file parser, the monitor's filtering and change rule, and the probe,
 * first against a fake host and then in a sandbox with real sockets and a bus. FakeHost supplies
 * the candidates, decides which servers answer and records probes and callbacks; its mutex is
 * needed because checks run on several threads at once. Monitors built with a one-hour interval
 * are not started: those tests call the steps directly, so no timer takes part.
 */
#include "engine/dns/sysresolver.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/dns/platform/configurator.h"
#include "lib/task/thread_limit_test_support.h"
#include "tests/fixtures/sysdns/log_capture.h"
#include "tests/fixtures/sysdns/sandbox.h"
#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::engine::dns {
namespace {

using namespace std::chrono_literals;
using namespace tests::sysdns;
using ::testing::ElementsAre;
using Level = platform::LogLevel;
using List = std::vector<std::string>;

TEST(ParseResolvConfTest, ServerTextsWithoutLocalAddressesOrRepeats) {
  test_paths::TempDir dir("korvel-sysresolver-");
  std::string path = dir.Path("resolv.conf");
  ASSERT_TRUE(WriteFile(path,
                        "nameserver 127.0.0.53\nnameserver 10.0.0.2\nnameserver 10.0.0.2\nnameserver fe80::1%eth0\n"
                        "nameserver 2001:db8::53\nnameserver 169.254.1.1\n"));
  EXPECT_THAT(ParseResolvConf(path), ElementsAre("10.0.0.2:53", "[2001:db8::53]:53"));
  EXPECT_TRUE(ParseResolvConf(dir.Path("missing")).empty());
}

// A monitor whose source and test query the test controls.
struct FakeHost {
  // The tests fill these fields without the lock before a monitor runs; once its task is started,
  // access to the lists goes through mu.
  List candidates;
  std::set<std::string> answering;
  // Atomic, so that parallel checks can raise it and a test can read it without taking mu.
  std::atomic<int> probes{0};
  std::vector<List> changes;
  std::mutex mu;

  // The functions capture this, so a FakeHost must outlive the monitor that uses it; the tests
  // declare it first.
  SystemDNSMonitor::Sources Sources() {
    return {.read = [this] {
              std::lock_guard lock(mu);
              return candidates;
            },
            .probe = [this](const std::string& s) -> Status {
              // Counted before the answer is decided, so failed probes count as well.
              ++probes;
              std::lock_guard lock(mu);
              if (answering.contains(s)) return {};
              return Fail(Errorf("read udp {}: i/o timeout", s));
            }};
  }
  SystemDNSMonitor::ChangeCallback Callback() {
    return [this](const List& l) {
      std::lock_guard lock(mu);
      changes.push_back(l);
    };
  }
};

TEST(SystemDNSMonitorTest, ChangeRule) {
  LogCapture logs;
  FakeHost host;
  host.answering = {"10.0.0.1:53", "10.0.0.2:53"};
  SystemDNSMonitor monitor(1h, host.Callback(), host.Sources());

  monitor.ApplyCandidates({"10.0.0.1:53", "10.0.0.2:53"});
  monitor.ApplyCandidates({"10.0.0.2:53", "10.0.0.1:53"});  // order alone: nothing
  // Both probes come from the first call. The reordered list equals the remembered candidates and
  // is dropped before any check.
  EXPECT_EQ(host.probes, 2);
  ASSERT_EQ(host.changes.size(), 1u);
  EXPECT_THAT(host.changes[0], ElementsAre("10.0.0.1:53", "10.0.0.2:53"));
  EXPECT_TRUE(logs.Has(Level::kInfo, "System DNS changed: [10.0.0.1:53 10.0.0.2:53]"));
  EXPECT_TRUE(logs.Has(Level::kDebug, "System DNS candidates unchanged, skipping health check: [10.0.0.2:53 10.0.0.1:53]"));

  // None answers: a warning, the old list stays; the same again is not re-checked.
  monitor.ApplyCandidates({"10.0.0.8:53", "10.0.0.9:53"});
  monitor.ApplyCandidates({"10.0.0.8:53", "10.0.0.9:53"});
  // The first of the two calls adds two probes to the earlier two; the second adds none, although
  // no server had answered.
  EXPECT_EQ(host.probes, 4);
  EXPECT_EQ(host.changes.size(), 1u);
  EXPECT_TRUE(logs.Has(Level::kWarn,
                       "None of the detected DNS servers answered a health-check query, keeping previous value: "
                       "[10.0.0.8:53 10.0.0.9:53]"));

  // Only one answers: the callback gets it alone, and the other is not tried
  // again while the candidates stay the same.
  monitor.ApplyCandidates({"10.0.0.8:53", "10.0.0.2:53"});
  monitor.ApplyCandidates({"10.0.0.8:53", "10.0.0.2:53"});
  ASSERT_EQ(host.changes.size(), 2u);
  EXPECT_THAT(host.changes[1], ElementsAre("10.0.0.2:53"));
  // Four probes so far and two for the one new list make six.
  EXPECT_EQ(host.probes, 6);
  EXPECT_TRUE(logs.Has(Level::kDebug, "Discarding DNS server 10.0.0.8:53: failed health check: read udp 10.0.0.8:53: i/o timeout"));
  // An empty list returns at once, so the count stays.
  monitor.ApplyCandidates({});
  EXPECT_EQ(host.probes, 6);
}

TEST(SystemDNSMonitorTest, ExcludedAddressesAreNeverReported) {
  FakeHost host;
  host.answering = {"100.90.128.1:53", "10.0.0.2:53"};
  SystemDNSMonitor monitor(1h, host.Callback(), host.Sources());
  // Given in IPv4-mapped form but matched below against the plain IPv4 text.
  monitor.SetExcludeIP(*IPAddress::Parse("::ffff:100.90.128.1"));
  // The first entry is the excluded address, the host name does not parse as an address and is
  // dropped, and the text without a port cannot be split and passes.
  EXPECT_THAT(monitor.FilterExcluded({"100.90.128.1:53", "10.0.0.2:53", "name.example:53", "no-port"}),
              ElementsAre("10.0.0.2:53", "no-port"));
  // The external list takes the same path, so the excluded server is gone before the probe, though
  // the fake would answer for it.
  monitor.ReportExternal({"100.90.128.1:53", "10.0.0.2:53"});
  ASSERT_EQ(host.changes.size(), 1u);
  EXPECT_THAT(host.changes[0], ElementsAre("10.0.0.2:53"));
}

TEST(SystemDNSMonitorTest, FirstReadingInStartThenEveryIntervalUntilStop) {
  FakeHost host;
  host.candidates = {"10.0.0.1:53"};
  host.answering = {"10.0.0.1:53", "10.0.0.2:53"};
  SystemDNSMonitor monitor(30ms, host.Callback(), host.Sources());
  // The first reading and its callback run on this thread, so their result can be tested without
  // waiting.
  monitor.Start(task::Context::Background());
  {
    // The monitor's task is already running and may be reading the same lists.
    std::lock_guard lock(host.mu);
    ASSERT_EQ(host.changes.size(), 1u) << "the first reading is done inside Start";
    host.candidates = {"10.0.0.2:53"};
  }
  // The second change comes from the task's own thread at a time the test cannot fix, so it is
  // polled for.
  ASSERT_TRUE(korvel::testing::Eventually([&] {
    std::lock_guard lock(host.mu);
    return host.changes.size() >= 2;
  }));
  // Declared after the monitor, so this lock is released before the monitor's destructor joins a
  // task that may be waiting for mu.
  std::lock_guard lock(host.mu);
  // Still exactly two: later readings find the same candidates and do not call back.
  ASSERT_EQ(host.changes.size(), 2u);
  EXPECT_THAT(host.changes[1], ElementsAre("10.0.0.2:53"));
  // Allowed while mu is held, since Stop only sets an event and does not wait for the task.
  monitor.Stop();
  monitor.Stop();
}

// A host out of threads: the health checks run in turn on the reading's
// thread and the monitor's task is not started, each with an error line; the
// first reading still reaches the callback and nothing ends the process.
TEST(SystemDNSMonitorTest, RefusedThreadsNeverEndTheProcess) {
  // Each expectation has its own non-zero return value, which tells the failed one apart.
  task::testing::ExpectChildSucceeds([] {
    LogCapture logs;
    FakeHost host;
    host.candidates = {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53"};
    host.answering = {"10.0.0.1:53", "10.0.0.3:53"};
    SystemDNSMonitor monitor(10ms, host.Callback(), host.Sources());
    // Set before Start, so the threads of the health checks and the monitor's own are both
    // refused.
    if (!task::testing::LimitThreads(0)) return 1;
    monitor.Start(task::Context::Background());
    if (host.probes != 3) return 2;
    if (host.changes != std::vector<List>{{"10.0.0.1:53", "10.0.0.3:53"}}) return 3;
    const auto errors = logs.At(Level::kError);
    // Three refused checks share one line and the refused monitor task adds the second. The checks
    // come first because Start reads before it starts the task.
    if (errors.size() != 2) return 4;
    if (!errors[0].starts_with("Health-checking DNS servers in turn: failed to start thread")) return 5;
    if (!errors[1].starts_with("Failed to start the system DNS monitor, not watching for changes: failed to start thread"))
      return 6;
    monitor.Stop();
    return 0;
  });
}

using SystemDNSMonitorHostTest = SandboxTest;

TEST_F(SystemDNSMonitorHostTest, HealthChecksAgainstDnsmasqRunInParallel) {
  auto a = Dnsmasq::Start("127.0.0.2", box_->scratch());
  ASSERT_TRUE(a) << a.error().What();
  auto b = Dnsmasq::Start("127.0.0.3", box_->scratch());
  ASSERT_TRUE(b) << b.error().What();
  auto silent = SilentDNSServer("127.0.0.4");
  ASSERT_TRUE(silent) << silent.error().What();

  EXPECT_TRUE(ProbeDNSServer("127.0.0.2:53", 2s));
  // The silent server never replies, so this takes the deadline path; the short timeout keeps the
  // wait to about 200 ms.
  auto timeout = ProbeDNSServer("127.0.0.4:53", 200ms);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().What(), "read udp 127.0.0.4:53: i/o timeout");
  EXPECT_FALSE(ProbeDNSServer("127.0.0.5:53", 2s)) << "nothing listens there";

  // No callback is needed, because FilterUnreachable only returns its list. The sources are the
  // defaults, with a two-second probe.
  SystemDNSMonitor monitor(1h, nullptr);
  auto start = std::chrono::steady_clock::now();
  auto healthy = monitor.FilterUnreachable({"127.0.0.4:53", "127.0.0.2:53", "127.0.0.3:53"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(healthy, ElementsAre("127.0.0.2:53", "127.0.0.3:53"));
  // The silent server holds its check for the full two seconds, so the whole call cannot end much
  // sooner; 100 ms are left as slack.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms) << "the checks run in parallel";
}

// Builds the sources up from the lowest rank and leaves the earlier files in place, so each new
// result shows that the added source wins over those before it.
TEST_F(SystemDNSMonitorHostTest, SourcesInOrder) {
  ASSERT_TRUE(WriteFile(platform::kResolvConfPath, "nameserver 10.0.0.1\n"));
  EXPECT_THAT(ReadSystemDNS(), ElementsAre("10.0.0.1:53"));
  // The file back-end's backup holds the host's own servers during an override.
  ASSERT_TRUE(WriteFile(platform::kResolvConfBackupPath, "nameserver 10.0.0.9\n"));
  EXPECT_THAT(ReadSystemDNS(), ElementsAre("10.0.0.9:53"));

  auto bus = SystemBus::Start(box_->scratch());
  ASSERT_TRUE(bus) << bus.error().What();
  auto resolved = BusService::Start({FixturePath("resolved_mock.py")}, "org.freedesktop.resolve1");
  ASSERT_TRUE(resolved) << resolved.error().What();
  // The service is now on the bus but its file names no server, so the search has to go on to the
  // backup.
  ASSERT_TRUE(WriteFile("/run/systemd/resolve/resolv.conf", ""));
  EXPECT_THAT(ReadSystemDNS(), ElementsAre("10.0.0.9:53")) << "an empty upstream file falls through";
  ASSERT_TRUE(WriteFile("/run/systemd/resolve/resolv.conf", "nameserver 192.168.1.1\n"));
  EXPECT_THAT(ReadSystemDNS(), ElementsAre("192.168.1.1:53"));
}

}  // namespace
}  // namespace korvel::engine::dns
