/*
 * Computes where the configuration, accounts and log files live, all below .config/korvel in the
 * user's home. Each of these paths starts from HomeDir, whose failure is passed on, except that
 * DefaultLogPath falls back to /tmp. Nothing is created here; the fingerprint path is fixed and
 * needs no home.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cli/internal/config/config.h"

namespace korvel::cli::config {
namespace {

// The system's size hint is only a start: on ERANGE the buffer doubles, from 1024 bytes ten times
// at most, until it reaches 1 MiB. A zero rc with found still null means that no such user exists.
Result<std::string> LookupUserHome(const std::string& name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (std::size_t{1} << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return Fail(Wrapf(ErrnoError(rc), "user: lookup username {}", name));
  if (found == nullptr) return Failf("user: unknown user {}", name);
  // pw_dir points into buf, so the text is copied before buf goes away.
  return std::string(entry.pw_dir);
}

Result<std::string> HomeDir() {
  const char* sudo_user = std::getenv("SUDO_USER");
  if (sudo_user != nullptr && *sudo_user != '\0') {
    // Under sudo the files belong in the invoking user's home, not root's.
    auto home = LookupUserHome(sudo_user);
    if (!home) return Fail(Wrapf(home.error(), "failed to lookup original user {}", sudo_user));
    return home;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Failf("$HOME is not defined");
  return std::string(home);
}

std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

Result<std::string> GetKorvelConfigDir() {
  auto home = HomeDir();
  if (!home) return Fail(Wrap(home.error(), "failed to get home directory"));
  return Join(Join(*home, ".config"), "korvel");
}

Result<std::string> ConfigFilePath() {
  auto dir = GetKorvelConfigDir();
  if (!dir) return Fail(dir.error());
  return Join(*dir, "config.json");
}

Result<std::string> AccountsFilePath() {
  auto dir = GetKorvelConfigDir();
  if (!dir) return Fail(dir.error());
  return Join(*dir, "accounts.json");
}

std::string DefaultLogPath() {
  auto dir = GetKorvelConfigDir();
  if (!dir) return "/tmp/korvel.log";
  return Join(Join(*dir, "logs"), "client.log");
}

std::string GetFingerprintFilePath() { return "/etc/korvel/platform_fingerprint"; }

}  // namespace korvel::cli::config
