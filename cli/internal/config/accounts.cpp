// Reading and writing accounts.json, and the store's operations.
#include "cli/internal/config/accounts.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "cli/internal/config/config.h"
#include "cli/internal/config/update_lock.h"
#include "cli/internal/logger/logger.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/regular_file.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/text/strings.h"

namespace korvel::cli::config {
namespace {

namespace jd = jsondecode;
using json::OrderedJson;

Status DecodeCredentials(const OrderedJson& value, const jd::Location& at, DeviceCredentials& out) {
  return jd::Object(value, at,
                    {
                        {"id", [&](auto& v, auto& loc) { return jd::String(v, loc, out.ID); }},
                        {"secret", [&](auto& v, auto& loc) { return jd::String(v, loc, out.Secret); }},
                    });
}

Status DecodeAccount(const OrderedJson& value, const jd::Location& at, Account& out) {
  return jd::Object(
      value, at,
      {
          {"userId", [&](auto& v, auto& loc) { return jd::String(v, loc, out.UserID); }},
          {"host", [&](auto& v, auto& loc) { return jd::String(v, loc, out.Host); }},
          {"email", [&](auto& v, auto& loc) { return jd::String(v, loc, out.Email); }},
          {"username", [&](auto& v, auto& loc) { return jd::Optional(v, loc, out.Username, jd::StringItem); }},
          {"name", [&](auto& v, auto& loc) { return jd::Optional(v, loc, out.Name, jd::StringItem); }},
          {"sessionToken", [&](auto& v, auto& loc) { return jd::String(v, loc, out.SessionToken); }},
          {"deviceCredentials",
           [&](auto& v, auto& loc) { return jd::Optional(v, loc, out.DeviceCredentials, DecodeCredentials); }},
          {"serverInfo", [&](auto& v, auto& loc) { return jd::Raw(v, loc, out.ServerInfo); }},
      });
}

Status DecodeStore(const OrderedJson& document, AccountStore& store) {
  return jd::Object(
      document, {},
      {
          {"activeUserId", [&](auto& v, auto& loc) { return jd::String(v, loc, store.ActiveUserID); }},
          {"accounts", [&](auto& v, auto& loc) { return jd::Map(v, loc, store.Accounts, DecodeAccount); }},
      });
}

OrderedJson AccountJson(const Account& account) {
  OrderedJson out = OrderedJson::object();
  out["userId"] = account.UserID;
  out["host"] = account.Host;
  out["email"] = account.Email;
  json::PutOmitEmpty(out, "username", account.Username);
  json::PutOmitEmpty(out, "name", account.Name);
  out["sessionToken"] = account.SessionToken;
  if (account.DeviceCredentials) {
    OrderedJson credentials = OrderedJson::object();
    credentials["id"] = account.DeviceCredentials->ID;
    credentials["secret"] = account.DeviceCredentials->Secret;
    out["deviceCredentials"] = std::move(credentials);
  }
  if (account.ServerInfo) out["serverInfo"] = *account.ServerInfo;
  return out;
}

OrderedJson StoreJson(const AccountStore& store) {
  OrderedJson out = OrderedJson::object();
  out["activeUserId"] = store.ActiveUserID;
  OrderedJson accounts = OrderedJson::object();
  for (const auto& [id, account] : store.Accounts) accounts[id] = AccountJson(account);  // map order: ascending ids
  out["accounts"] = std::move(accounts);
  return out;
}

// The writer names its steps; the store's messages name the accounts file.
Error AccountsWriteError(const Error& error) {
  const Error& cause = error.Cause() != nullptr ? *error.Cause() : error;
  if (error.Message() == "failed to create temp file") return Wrap(cause, "failed to create temp accounts file");
  if (error.Message() == "failed to replace file") return Wrap(cause, "failed to replace accounts file");
  return error;
}

// Readable by others, the file gives its session tokens away, but nothing
// else is wrong with it: said once per process, though a save reads it
// again.
void WarnReadableOnce(const std::string& path) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard lock(mu);
  if (!warned.insert(path).second) return;
  logger::Warning("accounts file {0} can be read by group or others, and it holds your session tokens: chmod 600 {0}",
                  path);
}

}  // namespace

Result<AccountStore> LoadAccountStoreFromFile(const std::string& path) {
  AccountStore store(path);
  auto file = fsutil::OpenToRead(path, fsutil::InvokerIdentity());
  if (!file) {
    if (file.error().Is(ErrorCode::kNotFound)) return store;
    return Fail(file.error());
  }
  // It holds the session tokens and the portal each goes to: one that others
  // may write could send this device's login anywhere.
  if (S_ISREG(file->info.st_mode) && (file->info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Failf("accounts file {0} must not be writable by group or others (chmod 600 {0})", path);
  }
  if (S_ISREG(file->info.st_mode) && (file->info.st_mode & (S_IRGRP | S_IROTH)) != 0) WarnReadableOnce(path);
  auto content = fsutil::ReadOpenedFile(*file, path, kMaxAccountsFileBytes);
  if (!content) return Fail(content.error());
  if (text::TrimSpace(*content).empty()) return store;
  auto damaged = [&](const Error& cause) {
    // No command that reads the store can run until the file goes, login included.
    return Fail(Errorf("failed to parse accounts file {}: {}; move it away and run 'korvel login' again", path,
                       cause.What()));
  };
  auto document = json::Parse(*content);
  if (!document) return damaged(document.error());
  if (auto st = DecodeStore(*document, store); !st) return damaged(st.error());
  store.Remember();
  return store;
}

Result<AccountStore> LoadAccountStore(const Config&) {
  auto path = AccountsFilePath();
  if (!path) return Fail(path.error());
  return LoadAccountStoreFromFile(*path);
}

void AccountStore::Remember() {
  stored_active_user_id_ = ActiveUserID;
  stored_accounts_ = Accounts;
}

namespace {

// The field as this store has it, over the file's, when this store changed it.
template <class T>
void TakeChanged(T& now, const T& mine, const T& read) {
  if (mine != read) now = mine;
}

Error SessionChanged(const std::string& user_id) {
  return Errorf("the session of account {} changed while this command ran (a login or logout meanwhile); its "
                "device credentials were not stored",
                user_id);
}

}  // namespace

Status AccountStore::ApplyChangesTo(AccountStore& now) const {
  for (const auto& [id, mine] : Accounts) {
    auto was = stored_accounts_.find(id);
    if (was == stored_accounts_.end()) {
      now.Accounts[id] = mine;  // added here: a login's record is whole
      continue;
    }
    const Account& read = was->second;
    if (mine == read) continue;
    // Device credentials belong to the session they were made with (the
    // secret is its token): they go with a session this store set, and
    // otherwise only onto the session they were made with.
    const bool new_session = mine.SessionToken != read.SessionToken;
    const bool new_credentials = mine.DeviceCredentials != read.DeviceCredentials;
    auto there = now.Accounts.find(id);
    if (there == now.Accounts.end()) {
      // Removed meanwhile: only a session of this store's brings it back.
      if (new_session) now.Accounts[id] = mine;
      else if (new_credentials) return Fail(SessionChanged(id));
      continue;
    }
    Account& to = there->second;
    if (new_credentials && !new_session && to.SessionToken != mine.SessionToken) return Fail(SessionChanged(id));
    TakeChanged(to.Host, mine.Host, read.Host);
    TakeChanged(to.Email, mine.Email, read.Email);
    TakeChanged(to.Username, mine.Username, read.Username);
    TakeChanged(to.Name, mine.Name, read.Name);
    TakeChanged(to.ServerInfo, mine.ServerInfo, read.ServerInfo);
    if (new_session) {
      to.SessionToken = mine.SessionToken;
      to.DeviceCredentials = mine.DeviceCredentials;
    } else {
      TakeChanged(to.DeviceCredentials, mine.DeviceCredentials, read.DeviceCredentials);
    }
  }
  for (const auto& [id, account] : stored_accounts_) {
    if (!Accounts.contains(id)) now.Accounts.erase(id);
  }
  // Clearing the active account (a logout) clears only the one it was: an
  // account another command made active since stays so.
  if (ActiveUserID != stored_active_user_id_ &&
      (!ActiveUserID.empty() || now.ActiveUserID == stored_active_user_id_)) {
    now.ActiveUserID = ActiveUserID;
  }
  return {};
}

Status AccountStore::Save() {
  if (file_path_.empty()) return Fail(MakeError("account store has no file path set"));

  // Files made by `sudo korvel ...` belong to the invoking user, as the
  // configuration does.
  const std::optional<fsutil::Owner> owner = fsutil::SudoInvoker();
  if (auto st = fsutil::MakeDirs(fsutil::FolderOf(file_path_), 0700, owner); !st) {
    return Fail(Wrap(st.error(), "failed to create config directory"));
  }
  // Held from the read to the rename: a login beside this one would
  // otherwise lose its account to this store's older copy.
  auto lock = LockForUpdate(file_path_);
  if (!lock) return Fail(lock.error());
  auto now = LoadAccountStoreFromFile(file_path_);
  if (!now) return Fail(now.error());
  if (auto st = ApplyChangesTo(*now); !st) return st;

  const std::string data = json::DumpIndented(StoreJson(*now)) + "\n";
  // A file the next load refuses would stop every command, logout and login
  // included: the old file stays.
  if (data.size() > kMaxAccountsFileBytes) return Fail(ErrTooLargeToLoad(file_path_, kMaxAccountsFileBytes));
  fsutil::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = "accounts-";
  options.temp_suffix = ".json.tmp";
  if (owner) {
    options.owner_uid = owner->uid;
    options.owner_gid = owner->gid;
  }
  if (auto st = fsutil::WriteFileAtomic(file_path_, data, options); !st) {
    return Fail(AccountsWriteError(st.error()));
  }
  ActiveUserID = std::move(now->ActiveUserID);
  Accounts = std::move(now->Accounts);
  Remember();
  return {};
}

Status AccountStore::Deactivate(const std::string& user_id) {
  auto it = Accounts.find(user_id);
  if (it == Accounts.end()) return Fail(MakeError("account does not exist"));
  it->second.SessionToken.clear();
  if (ActiveUserID == user_id) ActiveUserID.clear();
  return Save();
}

Status AccountStore::UpdateAccountUserInfo(const std::string& user_id, const std::string& username,
                                           const std::string& name) {
  auto it = Accounts.find(user_id);
  if (it == Accounts.end()) return Fail(MakeError("account not found"));
  if (!username.empty()) it->second.Username = username;
  if (!name.empty()) it->second.Name = name;
  return Save();
}

Result<Account> AccountStore::ActiveAccount() const {
  if (ActiveUserID.empty()) return Fail(MakeError("not logged in"));
  auto it = Accounts.find(ActiveUserID);
  if (it == Accounts.end()) return Fail(MakeError("active account missing"));
  if (it->second.SessionToken.empty()) return Fail(MakeError("active account missing session token"));
  return it->second;
}

std::vector<Account> AccountStore::AvailableAccounts() const {
  std::vector<Account> accounts;
  for (const auto& [id, account] : Accounts) {
    if (!account.SessionToken.empty()) accounts.push_back(account);
  }
  return accounts;
}

Status AccountStore::UpdateActiveAccount(const Account& account) {
  if (ActiveUserID.empty()) return Fail(MakeError("not logged in"));
  if (account.UserID != ActiveUserID) return Fail(MakeError("account user ID does not match active user ID"));
  Accounts[ActiveUserID] = account;
  return {};
}

cmdline::CommandContext WithAccountStore(const cmdline::CommandContext& ctx, std::shared_ptr<AccountStore> store) {
  return ctx.WithValue<accountStoreKey>(std::move(store));
}

std::shared_ptr<AccountStore> AccountStoreFromContext(const cmdline::CommandContext& ctx) {
  std::shared_ptr<AccountStore> store = ctx.Value<accountStoreKey>();
  if (store == nullptr) {
    std::fputs("accountStore not present in context\n", stderr);
    std::abort();
  }
  return store;
}

}  // namespace korvel::cli::config
