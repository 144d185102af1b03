/*
 * Builds the private filesystem of a scenario by stacking mounts: a tmpfs on /run, another on
 * /tmp, then an overlay on /etc that writes into the new /tmp. The order matters, since each step
 * uses the one before it. Create records a mount as soon as it succeeds, so the destructor can
 * undo them in reverse even when a later step fails. SkipReason should be asked first: it relies
 * on the process-wide mark that MarkInsideNamespaces sets.
 */
#include "tests/e2e/harness/sandbox.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/fsutil/atomic_file.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/paths/paths.h"

namespace korvel::e2e {
namespace {

bool inside = false;

Status Mount(const char* source, const std::string& target, const char* type, const std::string& data) {
  if (::mount(source, target.c_str(), type, 0, data.empty() ? nullptr : data.c_str()) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "failed to mount {} on {}", type, target));
  }
  return {};
}

}  // namespace

bool NamespaceToolsPresent() {
  // The static is initialised by the first call and later calls reuse the answer. The probe runs
  // `true` in the same kinds of namespaces that RunInNamespaces asks for.
  static const bool present = [] {
    auto probe = proc::Run(task::Context::Background(),
                           proc::Command{"unshare", {"--pid", "--fork", "--kill-child", "--mount", "--net",
                                                     "--mount-proc", "true"}},
                           {.timeout = std::chrono::seconds(20)});
    return probe.status.has_value();
  }();
  return present;
}

void MarkInsideNamespaces() { inside = true; }

std::string SkipReason() {
  if (::geteuid() != 0) return "the end-to-end scenarios need root (namespaces, TUN, sudo)";
  // Comes after the root check because without root the namespaces are not even tried, and this
  // reason would mislead.
  if (!inside) return "cannot make PID, mount and network namespaces here (unshare failed)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  // The programs are looked up in this order, and the first one not found is the one named.
  for (const char* program : {"ip", "nsenter", "wg", "wireguard-go", "ping", "drill", "tmux", "sudo", "setpriv",
                              "useradd", "python3", "ss", "curl"}) {
    if (!proc::LookPath(program, proc::kTrustedSearchPath)) return std::string("needs ") + program;
  }
  return "";
}

namespace {

// The checkout and its build may live under /tmp (a clone made there): the
// fresh /tmp must still show them, so they are kept aside on /run while /tmp
// is covered and moved back in place after.
Status KeepVisibleAcrossTmp(const std::vector<std::string>& folders, const std::function<Status()>& cover_tmp) {
  // A bind mount holds on to the folder itself and not to its path, so it stays reachable once
  // /tmp is covered. With /tmp/src as the only folder, the tree waits at /run/.kept-0 and then
  // moves back to /tmp/src. Folders outside /tmp are skipped, as the new tmpfs does not hide them.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const std::string& folder : folders) {
    if (!folder.starts_with("/tmp/")) continue;
    const std::string aside = "/run/.kept-" + std::to_string(kept.size());
    std::filesystem::create_directories(aside);
    if (::mount(folder.c_str(), aside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return Fail(Wrapf(ErrnoError(errno), "failed to keep {} aside", folder));
    }
    kept.emplace_back(aside, folder);
  }
  if (Status covered = cover_tmp(); !covered) return covered;
  for (const auto& [aside, folder] : kept) {
    std::filesystem::create_directories(folder);
    // The kernel refuses to move a mount whose parent is shared; the private propagation given to
    // unshare is what allows it. The mount point has to be created again first, because the fresh
    // /tmp is empty.
    if (::mount(aside.c_str(), folder.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
      return Fail(Wrapf(ErrnoError(errno), "failed to put {} back", folder));
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Sandbox>> Sandbox::Create(const std::string& key_hex) {
  std::unique_ptr<Sandbox> box(new Sandbox());
  // /run goes first because the folders kept aside while /tmp is covered are created on it, and so
  // never touch the host's /run.
  if (auto mounted = Mount("tmpfs", "/run", "tmpfs", "mode=0755"); !mounted) return Fail(mounted.error());
  box->mounts_.emplace_back("/run");
  // The build folder is inside the checkout unless it was put elsewhere.
  std::vector<std::string> keep = {test_paths::SourceDir()};
  // The added slash compares whole path components: with the checkout at /tmp/src, a build in
  // /tmp/src/build is covered by it, while /tmp/src-build is a sibling and is kept by itself.
  if (!test_paths::BinaryDir().starts_with(test_paths::SourceDir() + "/")) keep.push_back(test_paths::BinaryDir());
  if (Status covered = KeepVisibleAcrossTmp(keep, [] { return Mount("tmpfs", "/tmp", "tmpfs", "mode=1777"); });
      !covered) {
    return Fail(covered.error());
  }
  box->mounts_.emplace_back("/tmp");
  // The overlay's own folders live on the new /tmp, which goes last.
  const std::string layers = "/tmp/.etc-overlay";
  // An overlay needs both folders to exist before the mount, on one and the same filesystem.
  std::filesystem::create_directories(layers + "/upper");
  std::filesystem::create_directories(layers + "/work");
  if (auto mounted = Mount("overlay", "/etc", "overlay",
                           "lowerdir=/etc,upperdir=" + layers + "/upper,workdir=" + layers + "/work");
      !mounted) {
    return Fail(mounted.error());
  }
  box->mounts_.emplace_back("/etc");
  box->scratch_ = "/tmp/scenario";
  std::filesystem::create_directories(box->scratch_);
  ::chmod(box->scratch_.c_str(), 0755);

  // The host's resolv.conf may be a link into a resolver's folder: replace it.
  std::error_code ignored;
  // WriteFile opens with O_NOFOLLOW, so a link left in place would make the write below fail.
  std::filesystem::remove("/etc/resolv.conf", ignored);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The list is built before the loop starts, so all three writes are tried and then the first
  // failure is returned. They come after the overlay mount, which keeps them out of the host's
  // /etc.
  for (auto written : {WriteFile("/etc/resolv.conf", kLoopbackResolvConf),
                       WriteFile("/etc/hosts", std::string("127.0.0.1 localhost ") + host + "\n"),
                       WriteFile("/etc/korvel/obfuscation.key", key_hex + "\n", 0600)}) {
    if (!written) return Fail(written.error());
  }
  auto lo = proc::Run(task::Context::Background(), proc::Command{"ip", {"link", "set", "lo", "up"}});
  if (!lo.status) return Fail(Wrap(lo.status.error(), "failed to bring loopback up"));
  return box;
}

Sandbox::~Sandbox() {
  // /etc goes before /tmp, which holds its layers. MNT_DETACH takes a mount out of the tree even
  // while a process still has files open on it, and whatever is mounted below goes too, such as
  // the folders moved back under /tmp.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

Status WriteFile(const std::string& path, const std::string& content, int mode) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  // The mode given to open is narrowed by the umask and ignored for a file that exists already, so
  // fchmod sets it exactly afterwards. A folder that could not be created shows up here as a
  // failed open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Wrapf(ErrnoError(errno), "failed to write {}", path));
  const bool complete = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
  if (!complete) return Failf("failed to write {}", path);
  return {};
}

std::string ReadFile(const std::string& path) { return fsutil::ReadFile(path).value_or(""); }

}  // namespace korvel::e2e
