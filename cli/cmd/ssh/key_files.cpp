/*
 * Puts a session's private key and certificate into a temporary folder and removes them in one of
 * two ways: through the owner's destructor, or in a signal handler when a fatal signal comes
 * first. Write creates the folder and arms the handler, then WriteNewFile adds each file's name to
 * the global buffers once the file exists. Buffers, flag and saved handlers belong to the whole
 * process, which is why two sets cannot be live together.
 */
#include "cli/cmd/ssh/key_files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::ssh {
namespace {

// What a fatal signal removes: fixed buffers, filled before the handlers are
// installed, because a handler may only make async-signal-safe calls.
struct Paths {
  // An empty key or cert means there is no such file yet, and RemoveArmed skips it.
  char folder[PATH_MAX];
  char key[PATH_MAX];
  char cert[PATH_MAX];
};
Paths g_paths;
std::atomic<bool> g_armed{false};
constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
// Indexed by signal number: the handling found by Arm, and whether Arm replaced it.
struct sigaction g_previous[NSIG];
bool g_installed[NSIG];

void RemoveArmed() {
  // The exchange lets one caller through, even when a second signal interrupts the handler of the
  // first.
  if (!g_armed.exchange(false)) return;
  if (g_paths.key[0] != '\0') unlink(g_paths.key);
  if (g_paths.cert[0] != '\0') unlink(g_paths.cert);
  // Last, because rmdir removes only an empty folder.
  rmdir(g_paths.folder);
}

void OnFatalSignal(int sig) {
  RemoveArmed();
  // Then whatever would have happened without us (the default: the end).
  sigaction(sig, &g_previous[sig], nullptr);
  // The signal is blocked while its handler runs, so this one is delivered on return and meets the
  // restored handling. With the default, the parent sees a death by signal, not an exit code.
  raise(sig);
}

void Copy(char (&to)[PATH_MAX], const std::string& from) {
  size_t n = std::min(from.size(), sizeof to - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

void Arm(const std::string& folder, const std::string& key, const std::string& cert) {
  Copy(g_paths.folder, folder);
  Copy(g_paths.key, key);
  Copy(g_paths.cert, cert);
  // Set before the handlers are installed, so the first signal they catch already finds the folder
  // to remove.
  g_armed = true;
  for (int sig : kCleanupSignals) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    // An ignored signal ends nothing, so the files must stay for the session.
    g_installed[sig] = current.sa_handler != SIG_IGN;
    if (!g_installed[sig]) continue;
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, &g_previous[sig]);
  }
}

void Disarm() {
  for (int sig : kCleanupSignals) {
    // For a skipped signal g_previous was not filled in, so restoring it would change handling
    // that Arm left alone.
    if (g_installed[sig]) sigaction(sig, &g_previous[sig], nullptr);
    g_installed[sig] = false;
  }
  g_armed = false;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// A new file "<prefix><random>" holding text, mode 0600; its name goes into
// the fatal-signal slot before any byte is written.
Result<std::string> WriteNewFile(const std::string& folder, const char* prefix, const std::string& text,
                                 char (&slot)[PATH_MAX]) {
  std::string path = folder + "/" + prefix + "XXXXXX";
  // mkostemp replaces the X's inside path, which holds the real name from here on.
  fsutil::UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return Fail(Wrap(ErrnoError(errno), "create temporary file"));
  Copy(slot, path);
  auto fail = [&](const char* step) {
    // Saved first, since closing and unlinking may overwrite errno.
    int err = errno;
    fd.Reset();
    unlink(path.c_str());
    return Fail(Wrapf(ErrnoError(err), "{} {}", step, path));
  };
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    // A write may take only part of the text; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fchmod(fd.get(), 0600) != 0) return fail("chmod");
  if (fd.Close() != 0) return fail("close");
  return path;
}

}  // namespace

Result<SessionKeyFiles> SessionKeyFiles::Write(const std::string& private_key, const std::string& certificate) {
  if (private_key.empty()) return Failf("private key required (JIT flow)");
  std::string pattern = TempDir() + "/korvel-ssh-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return Fail(Wrap(ErrnoError(errno), "create temporary folder"));
  SessionKeyFiles files;
  files.folder_ = pattern;
  // The empty names also clear what an earlier set left in the buffers.
  Arm(files.folder_, "", "");
  auto key = WriteNewFile(files.folder_, "korvel-ssh-key-", private_key, g_paths.key);
  if (!key) return Fail(key.error());  // files' destructor removes the folder
  files.key_path_ = *key;
  if (!certificate.empty()) {
    auto cert = WriteNewFile(files.folder_, "korvel-ssh-cert-", certificate, g_paths.cert);
    if (!cert) return Fail(cert.error());
    files.cert_path_ = *cert;
  }
  return files;
}

// The source's folder_ must end up empty, or its destructor would delete the files the new owner
// holds. A plain string move does not promise that, hence the exchange.
SessionKeyFiles::SessionKeyFiles(SessionKeyFiles&& other) noexcept
    : folder_(std::exchange(other.folder_, "")),
      key_path_(std::exchange(other.key_path_, "")),
      cert_path_(std::exchange(other.cert_path_, "")) {}

SessionKeyFiles::~SessionKeyFiles() { Remove(); }

void SessionKeyFiles::Remove() {
  if (folder_.empty()) return;
  Disarm();
  if (!key_path_.empty()) unlink(key_path_.c_str());
  if (!cert_path_.empty()) unlink(cert_path_.c_str());
  rmdir(folder_.c_str());
  folder_.clear();
}

}  // namespace korvel::cli::cmd::ssh
