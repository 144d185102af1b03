/*
 * Decides whether this process may create TUN interfaces and wraps a caller's descriptor as a
 * device. The check asks for the effective uid, then the capability set, and only then makes a
 * real interface; the first success ends it. Its inputs come in through PermissionProbe, so the
 * decision runs the same on the process's own probes and on fakes.
 */
#include "engine/device/tun_checks.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/internal/logger/logger.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::device {
namespace {

namespace logger = internal::logger;

constexpr const char* kTunPath = "/dev/net/tun";
constexpr const char* kTestInterface = "tuntest0";
constexpr const char* kHint = "(need root or CAP_NET_ADMIN capability)";

Result<bool> QueryCapNetAdmin() {
  // Pid 0 means the calling process. Version 3 splits the set over two 32-bit words, hence the
  // array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return Fail(ErrnoError(errno));
  // Bit 12 lies in the first word, which holds capabilities 0 to 31.
  return (data[0].effective & (1u << CAP_NET_ADMIN)) != 0;
}

}  // namespace

PermissionProbe SystemPermissionProbe() {
  return PermissionProbe{[] { return static_cast<unsigned>(::geteuid()); }, QueryCapNetAdmin,
                         TryCreateTestTun};
}

Status CheckNativeInterfacePermissions(const PermissionProbe& probe) {
  logger::Debug("Checking native interface permissions on Linux");
  if (probe.effective_uid() == 0) {
    logger::Debug("Running as root, sufficient permissions for native TUN interface");
    return {};
  }
  auto cap = probe.has_cap_net_admin();
  // A failed query proves nothing either way, so the attempt itself decides.
  if (!cap) {
    logger::Debug("Failed to get capabilities: {}, will try creating test TUN", cap.error());
    return probe.try_create_test_tun();
  }
  if (*cap) {
    logger::Debug("Process has CAP_NET_ADMIN capability, sufficient permissions for native TUN interface");
    return {};
  }
  logger::Debug("Process does not have CAP_NET_ADMIN capability in effective set");
  return probe.try_create_test_tun();
}

Status TryCreateTestTun() {
  fsutil::UniqueFd fd(::open(kTunPath, O_RDWR | O_CLOEXEC));
  if (!fd) return Failf("cannot open {}: {} {}", kTunPath, ErrnoText(errno), kHint);
  ifreq request{};
  // At most 15 of the 16 bytes are copied; the zeroed last one ends the name.
  std::strncpy(request.ifr_name, kTestInterface, IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Opening the node can succeed for a plain user; the privilege is checked here.
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return Failf("cannot create TUN interface (ioctl TUNSETIFF failed): {} {}", ErrnoText(errno), kHint);
  }
  logger::Debug("Successfully created test TUN interface, sufficient permissions for native TUN interface");
  return {};
}

Result<std::unique_ptr<wireguard::TunDevice>> CreateTUNFromFD(int fd, int mtu) {
  // Close-on-exec: a child such as the DNS watchdog must never keep the interface alive.
  fsutil::UniqueFd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!duplicate) {
    // Saved first, since logging may change errno.
    Error error = ErrnoError(errno);
    logger::Error("Unable to dup tun fd: {}", error);
    return Fail(error);
  }
  // The device makes a duplicate of its own (non-blocking, close-on-exec) and owns it.
  return wireguard::CreateTUNFromFD(duplicate.get(), mtu);
}

}  // namespace korvel::engine::device
