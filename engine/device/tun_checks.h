// Checks and set-up of the kernel TUN facility before the data plane exists.
#pragma once

#include <functional>
#include <memory>

#include "lib/errors/errors.h"
#include "lib/wireguard/tun.h"

namespace korvel::engine::device {

// What the permission check reads of the process, so tests can play each case.
struct PermissionProbe {
  // The effective user id.
  std::function<unsigned()> effective_uid;
  // Bit 12 of the effective capability set (capability interface version 3, own
  // process), or the error of the query.
  std::function<Result<bool>()> has_cap_net_admin;
  // The last resort: make and drop a test TUN interface.
  std::function<Status()> try_create_test_tun;
};
// The probes of this process.
PermissionProbe SystemPermissionProbe();

// Success when the process may create TUN interfaces: root, CAP_NET_ADMIN in the
// effective set, or, failing both, a test interface "tuntest0" that could be made.
Status CheckNativeInterfacePermissions(const PermissionProbe& probe = SystemPermissionProbe());

// Opens "/dev/net/tun" and asks for "tuntest0" (IFF_TUN | IFF_NO_PI); the
// interface is not persistent and goes with the descriptor.
Status TryCreateTestTun();

// The TUN device of a descriptor an embedding program handed in. The descriptor is
// duplicated close-on-exec and the duplicate made non-blocking; the device owns the
// duplicate, the caller keeps its own descriptor.
Result<std::unique_ptr<wireguard::TunDevice>> CreateTUNFromFD(int fd, int mtu);

}  // namespace korvel::engine::device
