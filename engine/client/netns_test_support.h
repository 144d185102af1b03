// What the engine's namespace tests share: moving a test thread into the
// namespaces of a holder process, and the /etc the engine sees there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "engine/client/settings.h"
#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::client {

// The calling thread joins the network and mount namespaces of pid.
inline Status EnterNamespacesOf(pid_t pid) {
  // A thread may join a mount namespace once it no longer shares its file
  // system context with the other threads.
  if (::unshare(CLONE_FS) != 0) return Fail(Wrap(ErrnoError(errno), "unshare CLONE_FS"));
  for (const char* kind : {"net", "mnt"}) {
    fsutil::UniqueFd fd(::open(fmt::format("/proc/{}/ns/{}", pid, kind).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(Wrapf(ErrnoError(errno), "open ns {}", kind));
    if (::setns(fd.get(), 0) != 0) return Fail(Wrapf(ErrnoError(errno), "setns {}", kind));
  }
  return {};
}

// A shell command for the holder's mount namespace: /etc becomes an overlay
// whose resolv.conf names only loopback, so nothing the engine resolves can
// reach the host's resolver and the host's /etc stays as it is.
inline constexpr const char* kLoopbackResolvConfOverlay =
    "mkdir /run/etc-overlay && cd /run/etc-overlay && mkdir upper work && "
    "mount -t overlay overlay -o lowerdir=/etc,upperdir=/run/etc-overlay/upper,"
    "workdir=/run/etc-overlay/work /etc && rm -f /etc/resolv.conf && "
    "printf 'nameserver 127.0.0.1\\n' > /etc/resolv.conf";

// The run of the namespace tests: the UAPI socket on, the proxy answering
// *.site.test, every resolver on loopback, where nothing answers (a name that
// must resolve is given as an address).
inline TunnelConfig NamespaceTunnel(TunnelConfig tunnel) {
  tunnel.EnableUAPI = true;
  tunnel.DNS = "127.0.0.1";
  tunnel.UpstreamDNS = {"127.0.0.1:53"};
  tunnel.PublicDNS = {"127.0.0.1:53"};
  tunnel.MatchDomains = {"*.site.test"};
  return tunnel;
}

}  // namespace korvel::engine::client
