// The systemd-resolved back-end against the recording resolved stand-in, with
// a real TUN interface in the test's network namespace.
#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "engine/dns/platform/configurator.h"
#include "engine/dns/platform/detect.h"
#include "lib/json/json.h"
#include "tests/fixtures/sysdns/sandbox.h"

namespace korvel::engine::dns::platform {
namespace {

using namespace tests::sysdns;

// One recorded call as the mock reports it; args is the JSON array of its arguments, so a call
// with none has [].
struct Call {
  std::string object, member, signature;
  nlohmann::json args;
};

constexpr const char* kControl = "org.korvel.test.Resolved";

// Starts a bus, the mock on it and a TUN named "korvel" for each test, then uses the mock's
// kControl interface to read, clear or refuse calls. These control calls do not show up in the
// recorded list.
class ResolvedTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A fatal failure or skip in the base only returns from the base, so it must be checked here
    // before box_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto bus = SystemBus::Start(box_->scratch());
    ASSERT_TRUE(bus) << bus.error().What();
    bus_ = std::move(*bus);
    auto resolved = BusService::Start({FixturePath("resolved_mock.py")}, "org.freedesktop.resolve1");
    ASSERT_TRUE(resolved) << resolved.error().What();
    resolved_ = std::move(*resolved);
    auto tun = CreateTun("korvel");
    ASSERT_TRUE(tun) << tun.error().What();
    tun_ = std::move(*tun);
    connection_ = sdbus::createSystemBusConnection();
    proxy_ = sdbus::createProxy(*connection_, "org.freedesktop.resolve1", "/org/freedesktop/resolve1");
    // D-Bus paths escape a leading digit as "_" plus its hex code, and the digits 0 to 9 are 0x30
    // to 0x39: index 2 gives "_32", index 12 gives "_312".
    link_ = fmt::format("/org/freedesktop/resolve1/link/_3{}", if_nametoindex("korvel"));
  }

  std::vector<Call> Calls() {
    std::vector<sdbus::Struct<std::string, std::string, std::string>> raw;
    proxy_->callMethod("GetCalls").onInterface(kControl).storeResultsTo(raw);
    std::vector<Call> out;
    for (auto& r : raw) {
      // The third string is JSON holding both the signature and the arguments.
      auto j = nlohmann::json::parse(std::get<2>(r));
      out.push_back({std::get<0>(r), std::get<1>(r), j["signature"], j["args"]});
    }
    return out;
  }
  std::vector<std::string> Members() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.member);
    return out;
  }
  // Names add up: a test can arm two methods and have both refused. A refused call is still
  // recorded.
  void FailMethod(const std::string& member) { proxy_->callMethod("FailMethod").onInterface(kControl).withArguments(member); }
  void ClearCalls() { proxy_->callMethod("ClearCalls").onInterface(kControl); }

  // Members are destroyed in reverse order: the proxy before the connection it was created on, and
  // the mock before its bus.
  std::unique_ptr<SystemBus> bus_;
  std::unique_ptr<BusService> resolved_;
  fsutil::UniqueFd tun_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::string link_;
};

TEST_F(ResolvedTest, SetDNSSendsTheLinkSettingsAndRestoreReverts) {
  EXPECT_TRUE(IsSystemdResolvedAvailable());
  auto configurator = NewSystemdResolvedDNSConfigurator("korvel");
  ASSERT_TRUE(configurator) << configurator.error().What();
  EXPECT_EQ((*configurator)->Name(), "systemd-resolved");
  auto calls = Calls();
  // Construction makes one recorded call, GetLink; the availability check above leaves no record.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member, "GetLink");
  EXPECT_EQ(calls[0].signature, "i");
  EXPECT_EQ(calls[0].args, nlohmann::json::parse(fmt::format("[{}]", if_nametoindex("korvel"))));
  ClearCalls();

  auto before = (*configurator)->SetDNS(
      {*IPAddress::Parse("100.90.128.1"), *IPAddress::Parse("fd00::53"), *IPAddress::Parse("fe80::1%korvel")});
  ASSERT_TRUE(before) << before.error().What();
  EXPECT_TRUE(before->empty());
  calls = Calls();
  ASSERT_EQ(calls.size(), 6u);
  auto expect = [&](size_t i, const char* object, const char* member, const char* signature, const char* args) {
    SCOPED_TRACE(member);
    EXPECT_EQ(calls[i].object, object);
    EXPECT_EQ(calls[i].member, member);
    EXPECT_EQ(calls[i].signature, signature);
    EXPECT_EQ(calls[i].args, nlohmann::json::parse(args));
  };
  // 2 and 10 are Linux's AF_INET and AF_INET6. The last byte of fd00::53 is 0x53, so 83, and
  // fe80::1 arrives without its zone.
  expect(0, link_.c_str(), "SetDNS", "a(iay)",
         "[[[2,[100,90,128,1]],[10,[253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,83]],"
         "[10,[254,128,0,0,0,0,0,0,0,0,0,0,0,0,0,1]]]]");
  expect(1, link_.c_str(), "SetDefaultRoute", "b", "[true]");
  expect(2, link_.c_str(), "SetDomains", "a(sb)", R"([[[".", true]]])");
  expect(3, link_.c_str(), "SetDNSSEC", "s", R"(["no"])");
  expect(4, link_.c_str(), "SetDNSOverTLS", "s", R"(["no"])");
  // The flush comes last and goes to the manager object, not the link.
  expect(5, "/org/freedesktop/resolve1", "FlushCaches", "", "[]");
  ClearCalls();

  ASSERT_TRUE((*configurator)->RestoreDNS());
  // No second GetLink: the link path was stored at construction.
  EXPECT_THAT(Members(), testing::ElementsAre("Revert", "FlushCaches"));
}

TEST_F(ResolvedTest, RefusalsThatOnlyWarnAndThoseThatFail) {
  auto configurator = NewSystemdResolvedDNSConfigurator("korvel");
  ASSERT_TRUE(configurator);
  // Disabling DNSSEC and flushing the cache are optional steps, so SetDNS still succeeds and
  // prints one warning for each.
  FailMethod("SetDNSSEC");
  FailMethod("FlushCaches");
  testing::internal::CaptureStdout();
  auto ok = (*configurator)->SetDNS({*IPAddress::Parse("100.90.128.1")});
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(printed,
            "warning: failed to disable DNSSEC: call org.freedesktop.resolve1.Link.SetDNSSEC: "
            "org.korvel.test.Refused: SetDNSSEC refused by test\n"
            "warning: failed to flush DNS cache: flush caches: org.korvel.test.Refused: FlushCaches refused by test\n");
  testing::internal::CaptureStdout();
  EXPECT_TRUE((*configurator)->RestoreDNS()) << "a failed flush only warns";
  testing::internal::GetCapturedStdout();

  FailMethod("");
  FailMethod("SetDefaultRoute");
  ClearCalls();
  auto failed = (*configurator)->SetDNS({*IPAddress::Parse("100.90.128.1")});
  ASSERT_FALSE(failed);
  // Each layer adds its prefix: SetDNS, then ApplyDNSServers, then CallLinkMethod, and last the
  // bus error itself.
  EXPECT_EQ(failed.error().What(),
            "apply DNS servers: set default route: call org.freedesktop.resolve1.Link.SetDefaultRoute: "
            "org.korvel.test.Refused: SetDefaultRoute refused by test");
  // The refused call ends the sequence, so SetDomains and the later steps are not sent.
  EXPECT_THAT(Members(), testing::ElementsAre("SetDNS", "SetDefaultRoute"));
}

TEST_F(ResolvedTest, MissingInterfaceAndLinkRevert) {
  auto missing = NewSystemdResolvedDNSConfigurator("nosuchlink");
  ASSERT_FALSE(missing);
  // The kernel look-up of the name fails before a bus connection is made.
  EXPECT_EQ(missing.error().What(), "get interface: no such device");

  // A link that still exists on a resolved that answers is reverted.
  ASSERT_TRUE(RevertSystemdResolvedLink("korvel"));
  EXPECT_THAT(Members(), testing::ElementsAre("GetLink", "Revert", "FlushCaches"));
  ClearCalls();
  // A vanished interface counts as done: index 0 returns success before GetLink, so nothing is
  // recorded.
  ASSERT_TRUE(RevertSystemdResolvedLink("nosuchlink"));
  EXPECT_TRUE(Members().empty());
}

}  // namespace
}  // namespace korvel::engine::dns::platform
