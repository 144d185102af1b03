// The account store: accounts.json in the configuration folder, the accounts
// that login stored and which of them is active.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cmdline/context.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace korvel::cli::config {

class Config;

// The engine credentials of this device for one account. The secret is never
// logged.
struct DeviceCredentials {
  std::string ID;
  std::string Secret;
  bool operator==(const DeviceCredentials&) const = default;
};

struct Account {
  std::string UserID;
  std::string Host;
  std::string Email;
  std::optional<std::string> Username;
  std::optional<std::string> Name;
  std::string SessionToken;  // empty once the account was logged out; never logged
  std::optional<config::DeviceCredentials> DeviceCredentials;
  // "serverInfo", kept as loaded and written back; nothing else reads it.
  std::optional<json::OrderedJson> ServerInfo;
  bool operator==(const Account&) const = default;
};

// One store per process, used by one thread at a time (no lock). Operations
// change the store in memory first and then save; a failed save leaves the
// change in memory and the file as it was.
class AccountStore {
 public:
  AccountStore() = default;
  explicit AccountStore(std::string file_path) : file_path_(std::move(file_path)) {}

  std::string ActiveUserID;
  std::map<std::string, Account> Accounts;  // keyed by UserID

  // Replaces the file through a temporary file and a rename: mode 0600, its
  // folder made with 0700 when missing. Under the file's lock it reads the
  // file again and writes what it holds now with this store's changes since
  // it last read or wrote it: an account added here whole, a removed one
  // gone, and of a changed account only the fields changed here (host,
  // e-mail, names, server details, session token, device credentials); the
  // active account when it was chosen here. So a command that read the file
  // before another one saved keeps that one's login, logout or names. The
  // device credentials belong to a session: they are written with a session
  // token set here, or onto the very session they were made with; when the
  // file holds another session (a login or logout meanwhile) the save fails
  // and writes nothing. Clearing the active account leaves an account
  // another process made active meanwhile. Afterwards the store holds what
  // was written. Under sudo the file and the folders made are given to the
  // invoking user. Errors: "account store has no file path set", "failed to
  // create config directory: ...", "failed to lock ...", the load's errors,
  // "the session of account <id> changed while this command ran ...",
  // "failed to create temp accounts file: ...", "failed to replace accounts
  // file: ...".
  Status Save();

  // Clears the account's session token (and the active id when it is the
  // active one), then saves. "account does not exist" for an unknown id.
  Status Deactivate(const std::string& user_id);
  // Sets the non-empty ones of username and name, then saves.
  // "account not found" for an unknown id.
  Status UpdateAccountUserInfo(const std::string& user_id, const std::string& username, const std::string& name);

  // A copy of the active account. Errors, in this order: "not logged in",
  // "active account missing", "active account missing session token".
  Result<Account> ActiveAccount() const;
  // Copies of the accounts that have a session token.
  std::vector<Account> AvailableAccounts() const;
  // Replaces the active account's record in memory; does not save (Save
  // then writes the fields that differ). Errors: "not
  // logged in", "account user ID does not match active user ID".
  Status UpdateActiveAccount(const Account& account);

  const std::string& FilePath() const { return file_path_; }

 private:
  friend Result<AccountStore> LoadAccountStoreFromFile(const std::string& path);

  // Marks what the store holds as what the file holds.
  void Remember();
  // This store's changes since Remember, applied to now (the file's
  // content at the save), as Save says.
  Status ApplyChangesTo(AccountStore& now) const;

  std::string file_path_;
  std::string stored_active_user_id_;
  std::map<std::string, Account> stored_accounts_;
};

// AccountsFilePath, then LoadAccountStoreFromFile. The configuration is not
// consulted.
Result<AccountStore> LoadAccountStore(const Config& config);
// The most of accounts.json that is read: thousands of accounts fit.
inline constexpr std::size_t kMaxAccountsFileBytes = std::size_t{4} << 20;

// A missing or blank file gives an empty store. A file that group or others
// may read is used, with a warning (once per process and path) on the
// console logger that names "chmod 600 <path>". Errors: the read error
// unchanged (also for a file that is not regular or is larger than
// kMaxAccountsFileBytes, naming the path), or "failed to parse accounts file
// <path>: <cause>".
Result<AccountStore> LoadAccountStoreFromFile(const std::string& path);

// The store in the command context, shared by every command of the process.
struct accountStoreKey {
  using Value = AccountStore;
};
cmdline::CommandContext WithAccountStore(const cmdline::CommandContext& ctx, std::shared_ptr<AccountStore> store);
// The stored store. Without one the process stops with the internal fault
// "accountStore not present in context": the pre-run stores it for every
// command that reads it.
std::shared_ptr<AccountStore> AccountStoreFromContext(const cmdline::CommandContext& ctx);

}  // namespace korvel::cli::config
