/*
 * Brings a local account to the state a request asks for. EnsureUser looks the name up and goes on
 * to CreateUser or ReconcileUser; both set the groups and sudo rights, then or before that see to
 * the home. Only a failed lookup or useradd is returned as an error, while later trouble goes into
 * the caller's Problems so that the next steps still run. The remaining functions read the
 * system's text files for these steps and for the id range.
 */
#include "cli/internal/authdaemon/accounts.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cli/internal/authdaemon/skel.h"
#include "cli/internal/authdaemon/sudoers.h"
#include "cli/internal/authdaemon/system_programs.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/text/strings.h"

namespace korvel::cli::authdaemon {

namespace {

// The separator goes in only once text is non-empty, so items must not be blank; DesiredGroups
// drops blank names before they get here.
std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : std::string(separator)) + item;
  return text;
}

// The views point into text, so the caller's string must outlive them. A final line feed adds no
// empty last line: "a\nb\n" gives two lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Base 0 lets the prefix choose: "1000", "01750" and "0x3e8" all give 1000. errno is cleared first
// because strtoul sets it on overflow but does not reset it, and a minus sign is refused because
// strtoul would accept it and wrap the number around.
std::optional<uid_t> ParseId(std::string_view text) {
  std::string value(text);
  char* end = nullptr;
  errno = 0;
  // login.defs numbers may be written in octal or hex as well.
  unsigned long parsed = std::strtoul(value.c_str(), &end, 0);
  if (errno != 0 || end == value.c_str() || *end != '\0' || value.starts_with('-')) return std::nullopt;
  return static_cast<uid_t>(parsed);
}

}  // namespace

Result<std::optional<Account>> LookupUser(const std::string& name) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles from 4 KiB up to 1 MiB; if even that
  // is too small, ERANGE is returned as an error.
  while ((rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    if (rc == 0 || rc == ENOENT) return std::optional<Account>();
    return Fail(ErrnoError(rc));
  }
  // The strings in entry point into buffer, so they are copied into the Account before buffer goes
  // away.
  return std::optional<Account>(Account{entry.pw_name, entry.pw_uid, entry.pw_gid, entry.pw_dir ? entry.pw_dir : ""});
}

// Starts from the defaults and overwrites them line by line: an unreadable file or a value that is
// no number keeps the default, and of repeated keys the last one counts. Keys must match whole, so
// "SYS_UID_MIN" does not touch min.
UidRange ReadUidRange(const std::string& login_defs) {
  UidRange range;
  auto content = fsutil::ReadFile(login_defs);
  if (!content) return range;
  for (std::string_view line : Lines(*content)) {
    line = text::TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) continue;
    std::string_view key = line.substr(0, blank);
    std::optional<uid_t> value = ParseId(text::TrimSpace(line.substr(blank)));
    if (!value) continue;
    if (key == "UID_MIN") range.min = *value;
    if (key == "UID_MAX") range.max = *value;
  }
  return range;
}

bool IsPlainAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A leading "-" is ruled out here though allowed later on; useradd and usermod would read such a
  // name as an option.
  if (!lower(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (!lower(c) && !digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string SudoGroup(const std::string& group_file) {
  auto content = fsutil::ReadFile(group_file);
  if (!content) return "sudo";
  bool wheel = false, sudo = false;
  for (std::string_view line : Lines(*content)) {
    // The colon belongs to the match: a group called "wheelers" must not count as "wheel".
    wheel = wheel || line.starts_with("wheel:");
    sudo = sudo || line.starts_with("sudo:");
  }
  return wheel && !sudo ? "wheel" : "sudo";
}

// For {" dev ", "", "dev"} and mode "full" the result is "dev" and then the sudo group. The order
// of first appearance is kept.
std::vector<std::string> DesiredGroups(const AccountRequest& request, const std::string& group_file) {
  std::vector<std::string> groups;
  auto add = [&groups](std::string_view group) {
    if (group.empty() || std::find(groups.begin(), groups.end(), group) != groups.end()) return;
    groups.emplace_back(group);
  };
  for (const auto& group : request.groups) add(text::TrimSpace(group));
  if (request.sudo_mode == "full") add(SudoGroup(group_file));
  return groups;
}

void SetUserGroups(const task::Context& ctx, const std::string& user, const std::vector<std::string>& groups,
                   Problems& problems) {
  std::string joined = Join(groups, ",");
  // -G without -a replaces the whole supplementary list, so groups the request does not name are
  // taken away from the user.
  ProgramResult result = RunSystemProgram(ctx, "usermod", {"-G", joined, user});
  if (!result.status) {
    problems.Warn("auth-daemon: usermod -G {}: {} (output: {})", joined, result.status.error(), result.output);
    return;
  }
  logger::Info("auth-daemon: set {} supplementary groups to {}", user, joined);
}

// chpasswd reads "user:password" lines from its input, which keeps the password out of the
// argument list that other processes can see. 16 random bytes become 32 hex digits.
Status SetRandomPassword(const task::Context& ctx, const std::string& user) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Failf("generate random password: no random bytes");
  std::string line = user + ":";
  for (unsigned char byte : bytes) line += fmt::format("{:02x}", byte);
  line += "\n";
  OPENSSL_cleanse(bytes, sizeof bytes);
  ProgramResult result = RunSystemProgram(ctx, "chpasswd", {}, line);
  // Wiped only after chpasswd has had the line, and before the error return below. OPENSSL_cleanse
  // is used since a plain memset on a dying buffer may be optimised away.
  OPENSSL_cleanse(line.data(), line.size());
  if (!result.status) {
    return Failf("chpasswd {}: {} (output: {})", user, result.status.error(), result.output);
  }
  return {};
}

Status EnsureUser(const task::Context& ctx, const HostPaths& paths, const AccountRequest& request, Problems& problems) {
  if (request.username.empty()) return {};
  auto account = LookupUser(request.username);
  // A database error is kept apart from "no such account"; otherwise a passing lookup failure
  // would lead to useradd for a user who may exist.
  if (!account) return Fail(Wrapf(account.error(), "lookup user {}", request.username));
  if (!account->has_value()) return CreateUser(ctx, paths, request, problems);
  ReconcileUser(ctx, paths, **account, request, problems);
  return {};
}

Status CreateUser(const task::Context& ctx, const HostPaths& paths, const AccountRequest& request, Problems& problems) {
  const std::string& name = request.username;
  // Has to come first, as every later step needs the account. -M is passed explicitly because
  // login.defs can make useradd create homes by default.
  ProgramResult added = RunSystemProgram(ctx, "useradd", {"-s", "/bin/bash", request.homedir ? "-m" : "-M", name});
  if (!added.status) return Failf("useradd {}: {} (output: {})", name, added.status.error(), added.output);
  logger::Info("auth-daemon: created user {} (homedir={})", name, request.homedir);

  if (request.random_password) {
    if (auto set = SetRandomPassword(ctx, name); !set) {
      problems.Warn("auth-daemon: set random password for {}: {}", name, set.error());
    } else {
      logger::Info("auth-daemon: set random password for {} (PermitEmptyPasswords no)", name);
    }
  }
  if (request.homedir) {
    // useradd made the home; fill in what its skeleton copy left out.
    auto account = LookupUser(name);
    if (account && account->has_value() && !(*account)->home.empty()) {
      CopySkelInto(paths.skel_dir, (*account)->home, (*account)->uid, (*account)->gid, problems);
    }
  }
  SetUserGroups(ctx, name, DesiredGroups(request, paths.group_file), problems);
  // Also for "commands" without commands: rules left by an earlier account of
  // the same name must not pass to this one.
  ApplySudoRights(ctx, paths.sudoers_dir, name, request.sudo_mode, request.sudo_commands, problems);
  return {};
}

// Groups and sudo rights are set anew each time, so a changed request takes effect on an existing
// account. random_password is not consulted: the present password stays.
void ReconcileUser(const task::Context& ctx, const HostPaths& paths, const Account& account,
                   const AccountRequest& request, Problems& problems) {
  SetUserGroups(ctx, account.name, DesiredGroups(request, paths.group_file), problems);
  ApplySudoRights(ctx, paths.sudoers_dir, account.name, request.sudo_mode, request.sudo_commands, problems);
  if (!request.homedir || account.home.empty()) return;
  struct stat st {};
  if (::stat(account.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    CopySkelInto(paths.skel_dir, account.home, account.uid, account.gid, problems);
    return;
  }
  // Reached when the home is missing or is not a folder. If it can't be made, the skeleton copy is
  // skipped, having nowhere to go.
  if (auto made = MakeHomeFolder(account.home, account.uid, account.gid); !made) {
    problems.Warn("auth-daemon: mkdir {}: {}", account.home, made.error());
    return;
  }
  CopySkelInto(paths.skel_dir, account.home, account.uid, account.gid, problems);
  logger::Info("auth-daemon: created home {} for {}", account.home, account.name);
}

}  // namespace korvel::cli::authdaemon
