// Running a program of the scenarios inside PID, mount and network namespaces
// of its own, so that whatever it leaves running (the detached engine, its
// DNS watchdog, sudo, tmux) ends with it, and nothing it mounts or configures
// reaches the host.
#pragma once

#include <functional>

namespace korvel::e2e {

// As root, starts this program again under unshare with new PID, mount and
// network namespaces and a fresh /proc, and returns its exit status. In
// there, the first process stays as init: it reaps the orphans (a detached
// engine becomes one) so that no zombie passes for a live process, and ends
// with the status of body, which runs in its child. Without root or when
// unshare cannot make the namespaces, and with stay_outside, body runs here
// (SkipReason() then says why scenarios cannot run).
int RunInNamespaces(int argc, char** argv, const std::function<int(int, char**)>& body, bool stay_outside = false);

}  // namespace korvel::e2e
