// Local accounts for certificate logins: creation, groups, home and sudo
// rights, through the system's own useradd, usermod and chpasswd.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/authdaemon/problems.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::authdaemon {

// Where provisioning reads and writes; the defaults are the system's.
struct HostPaths {
  std::string sudoers_dir = "/etc/sudoers.d";
  std::string skel_dir = "/etc/skel";
  std::string group_file = "/etc/group";
  std::string login_defs = "/etc/login.defs";
};

// An account of the system's user database.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// nullopt when the database says there is no such account.
Result<std::optional<Account>> LookupUser(const std::string& name);

// The range of ordinary accounts' user ids: UID_MIN and UID_MAX of
// login.defs, 1000 and 60000 when not set there.
struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
};
UidRange ReadUidRange(const std::string& login_defs);

// A plain account name: lower-case letters, digits, "_" and "-", starting
// with a letter or "_", at most 32 characters.
bool IsPlainAccountName(std::string_view name);

// What one request asks for the account.
struct AccountRequest {
  std::string username;
  bool random_password = false;
  std::string sudo_mode;
  std::vector<std::string> sudo_commands;
  bool homedir = false;
  std::vector<std::string> groups;
};

// The request's groups trimmed, blank ones and repeats dropped, in order; with
// sudo mode "full" the sudo group is added unless listed.
std::vector<std::string> DesiredGroups(const AccountRequest& request, const std::string& group_file);

// "wheel" when the group file has a wheel group and no sudo group, else "sudo".
std::string SudoGroup(const std::string& group_file);

// Makes the account exist with the request's groups, sudo rights and home.
// Fails only when the lookup or useradd fails; the problems of later steps
// are added to problems and the remaining steps still run. Programs run with
// ctx, so its end stops them.
Status EnsureUser(const task::Context& ctx, const HostPaths& paths, const AccountRequest& request, Problems& problems);

// The steps of EnsureUser for a missing and for an existing account.
Status CreateUser(const task::Context& ctx, const HostPaths& paths, const AccountRequest& request, Problems& problems);
void ReconcileUser(const task::Context& ctx, const HostPaths& paths, const Account& account,
                   const AccountRequest& request, Problems& problems);

// usermod -G with the names joined by "," (none: no supplementary groups).
void SetUserGroups(const task::Context& ctx, const std::string& user, const std::vector<std::string>& groups,
                   Problems& problems);

// A random 32-hex-digit password through chpasswd; it is never logged or kept.
Status SetRandomPassword(const task::Context& ctx, const std::string& user);

}  // namespace korvel::cli::authdaemon
