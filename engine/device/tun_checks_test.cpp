/*
 * Tests the permission decision with fake probes that count their calls and then with real
 * credentials, followed by the lifetime and duplication of TUN descriptors. For the real
 * credentials CheckAs starts this same binary again under a wrapper, filtered to one child test,
 * and cuts the verdict out of its output. An environment variable tells the two roles apart, so
 * the child test skips itself in an ordinary run.
 */
#include "engine/device/tun_checks.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/netns/netns.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::device {
namespace {

using korvel::testing::NamespaceTestsUnavailable;
using korvel::testing::Shell;
using korvel::testing::TestNamespace;

constexpr const char* kChildVariable = "KORVEL_TUN_CHECK_CHILD";

// Not a test of its own: the body the other tests run in a child process with
// other credentials, through setpriv.
TEST(TunChecksChild, ReportPermissionCheck) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  auto result = CheckNativeInterfacePermissions();
  // The marker lets CheckAs find this line among the output of the test framework.
  std::cout << "RESULT:" << (result ? std::string("ok") : result.error().What()) << "\n";
}

// The permission check in a child process: `wrapper` comes before the program.
// The child sees its own /dev/net/tun node of the given mode (bound over the
// host's in a private mount namespace), so the result does not depend on how
// the host set up its device.
std::string CheckAs(const std::string& wrapper, const char* node_mode = "0666") {
  // The pid is put in by the parent, so /proc/<pid>/exe names this test binary even inside the
  // shell. The variable is set before the wrapper and reaches the child through it. The clean-up
  // follows a semicolon, not &&, so it runs after a failed step too.
  auto r = Shell(fmt::format(
      "unshare -m sh -c 'd=$(mktemp -d) && mount -t tmpfs tun-node $d && mknod $d/tun c 10 200 && chmod {} $d/tun && "
      "mount --bind $d/tun /dev/net/tun && "
      "{}=1 {} /proc/{}/exe --gtest_filter=TunChecksChild.ReportPermissionCheck; umount -l $d; rmdir $d'",
      node_mode, kChildVariable, wrapper, ::getpid()));
  auto at = r.output.find("RESULT:");
  if (at == std::string::npos) return "no result: " + r.output;
  // Skips the 7 characters of the marker and stops before the newline: "RESULT:ok" at 0 has its
  // newline at 9, and 9 - 0 - 7 = 2 characters remain.
  return r.output.substr(at + 7, r.output.find('\n', at) - at - 7);
}

TEST(TunChecksTest, DecidesFromUidThenCapabilityThenTestInterface) {
  struct Case {
    const char* name;
    unsigned uid;
    Result<bool> cap;
    bool test_tun_ok;
    bool ok;
    // Expected numbers of probe calls; they pin down where the decision stops, which the result
    // alone would not show.
    int cap_queries;
    int test_tuns;
  };
  // The unused probes are set to mislead: "capability" passes although its test interface would
  // fail, so the success can only come from the capability.
  std::vector<Case> cases{
      {"root", 0, true, false, true, 0, 0},
      {"capability", 1000, true, false, true, 1, 0},
      {"no capability, test interface works", 1000, false, true, true, 1, 1},
      {"no capability, no test interface", 1000, false, false, false, 1, 1},
      {"capability query fails", 1000, Fail(Error("operation not permitted")), true, true, 1, 1},
  };
  for (const auto& c : cases) {
    int cap_queries = 0, test_tuns = 0;
    PermissionProbe probe{[&] { return c.uid; },
                          [&] {
                            ++cap_queries;
                            return c.cap;
                          },
                          [&]() -> Status {
                            ++test_tuns;
                            if (c.test_tun_ok) return {};
                            return Fail(Error("cannot open /dev/net/tun: permission denied"));
                          }};
    EXPECT_EQ(CheckNativeInterfacePermissions(probe).has_value(), c.ok) << c.name;
    EXPECT_EQ(cap_queries, c.cap_queries) << c.name;
    EXPECT_EQ(test_tuns, c.test_tuns) << c.name;
  }
}

class TunChecksPrivilegedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (auto reason = NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
    if (Shell("setpriv --version").status != 0) GTEST_SKIP() << "needs setpriv";
  }
};

TEST_F(TunChecksPrivilegedTest, RootAndCapabilityPassAndPlainUsersFail) {
  EXPECT_EQ(CheckAs(""), "ok");
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  // A process without uid 0 loses its capabilities on exec unless they are ambient, and an ambient
  // capability must be inheritable as well, so both options are needed.
  EXPECT_EQ(CheckAs(nobody + " --inh-caps=+net_admin --ambient-caps=+net_admin"), "ok");
  // The node has mode 0666 here, so the open succeeds and the refusal comes from the ioctl; with
  // mode 0000 below, the open itself fails.
  EXPECT_EQ(CheckAs(nobody),
            "cannot create TUN interface (ioctl TUNSETIFF failed): operation not permitted "
            "(need root or CAP_NET_ADMIN capability)");
  // Without access to the device node.
  EXPECT_EQ(CheckAs(nobody, "0000"),
            "cannot open /dev/net/tun: permission denied (need root or CAP_NET_ADMIN capability)");
}

TEST_F(TunChecksPrivilegedTest, TheTestInterfaceGoesWithItsDescriptor) {
  TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  EXPECT_TRUE(ns.Run([] { return TryCreateTestTun().has_value(); }));
  // The descriptor was closed when TryCreateTestTun returned, so the interface must be gone by
  // now.
  EXPECT_NE(ns.Exec("ip link show tuntest0").status, 0);
}

TEST_F(TunChecksPrivilegedTest, CreateTUNFromFDDuplicatesCloseOnExec) {
  // Duplicating -1 fails before any device is made, so this needs no namespace.
  EXPECT_EQ(CreateTUNFromFD(-1, 1420).error().What(), "bad file descriptor");
  TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  ns.Run([&] {
    fsutil::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ifreq request{};
    std::strncpy(request.ifr_name, "kfd0", IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(fd.get(), TUNSETIFF, &request), 0);
    auto device = CreateTUNFromFD(fd.get(), 1300);
    ASSERT_TRUE(device) << device.error().What();
    EXPECT_EQ(*(*device)->Name(), "kfd0");
    int own = (*device)->File();
    EXPECT_NE(own, fd.get());
    EXPECT_NE(::fcntl(own, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(own, F_GETFL) & O_NONBLOCK, 0);
    (void)(*device)->Close();
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // ours stays open
  });
}

}  // namespace
}  // namespace korvel::engine::device
