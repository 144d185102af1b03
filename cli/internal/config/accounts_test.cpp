/*
 * Exercises the account store against real files: loading, the exact text a save writes, file
 * modes, the lock beside the file, and how a save merges with what another store wrote since the
 * load. Most tests write or save an accounts.json, load it into one or more stores, change those,
 * and compare a fresh load, the file text or an error. Two stores loaded from one path stand for
 * two commands running at once, so the order of loads and saves is the point of the merge tests.
 * Many error messages are compared word for word, so rewording one in the store means changing it
 * here too.
 */
#include "cli/internal/config/accounts.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "cli/internal/config/home_test_base.h"

#include "cli/internal/config/config.h"
#include "cli/internal/config/update_lock.h"

namespace korvel::cli::config {
namespace {

namespace fs = std::filesystem;

// Adds a loader for tests that expect the load to succeed; tests of load errors call
// LoadAccountStoreFromFile themselves.
class AccountStoreTest : public testing::HomeTest {
 protected:
  AccountStore Load(const std::string& path) {
    auto store = LoadAccountStoreFromFile(path);
    // EXPECT records the failure but does not return. The message is streamed only when the check
    // fails, so error() is not touched on a good load.
    EXPECT_TRUE(store.has_value()) << store.error().What();
    // After a failed load the test goes on with a default store, which has no path, so a later
    // Save on it fails as well.
    return store.value_or(AccountStore());
  }
};

Account MakeAccount(const std::string& id, const std::string& token) {
  Account account;
  account.UserID = id;
  account.Host = "portal.example.com";
  account.Email = id + "@example.com";
  account.SessionToken = token;
  return account;
}

TEST_F(AccountStoreTest, MissingOrBlankFileIsAnEmptyStore) {
  WriteFile(Path("blank.json"), " \n\t ");
  for (const std::string name : {"missing.json", "blank.json"}) {
    AccountStore store = Load(Path(name));
    // The store keeps its path even when no file was there, so that a later Save knows where to
    // write.
    EXPECT_EQ(store.FilePath(), Path(name));
    EXPECT_TRUE(store.Accounts.empty());
    EXPECT_EQ(store.ActiveAccount().error().What(), "not logged in");
  }
}

// A syntax error is located by line and column, a value of the wrong kind by its dotted member
// path.
TEST_F(AccountStoreTest, UnreadableOrMalformedFilesAreErrors) {
  struct Case {
    std::string content;
    std::string cause;
  };
  // Columns count from 1: after the single "{" the input ends at column 2. In the control
  // character case 49 characters come before the \x01 (36 up to the token's opening quote, the
  // quote, then 12 letters), hence column 50. That character sits in an ordinary literal between
  // two raw ones, because a raw string does not process escapes.
  const Case cases[] = {
      {"{", "line 1, column 2: expected a string key, found the end of the input"},
      {"[]", "expected an object, found an array"},
      {R"({"activeUserId": 7})", "activeUserId: expected a string, found a number"},
      {R"({"accounts": []})", "accounts: expected an object, found an array"},
      {R"({"accounts": {"u1": {"username": false}}})", "accounts.u1.username: expected a string, found a boolean"},
      {R"({"accounts": {"u1": {"deviceCredentials": {"id": 1}}}})",
       "accounts.u1.deviceCredentials.id: expected a string, found a number"},
      // Neither the text around a syntax error nor a value of the wrong kind is shown.
      {R"({"accounts": {"1": {"sessionToken": "SECRETSECRET)" "\x01" R"("}}})",
       "line 1, column 50: expected a string character, found a control character"},
      {R"({"accounts": {"1": {"sessionToken": ["SECRETSECRET"]}}})",
       "accounts.1.sessionToken: expected a string, found an array"},
  };
  for (const Case& c : cases) {
    WriteFile(Path("accounts.json"), c.content);
    auto store = LoadAccountStoreFromFile(Path("accounts.json"));
    // ASSERT, since reading error() below needs a failed load.
    ASSERT_FALSE(store) << c.content;
    EXPECT_EQ(store.error().What(), "failed to parse accounts file " + Path("accounts.json") + ": " + c.cause +
                                        "; move it away and run 'korvel login' again");
  }

  fs::create_directories(Path("folder.json"));
  // A path that is a folder fails while reading, so the message must not blame the content as a
  // parse error would.
  auto folder = LoadAccountStoreFromFile(Path("folder.json"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().What().find("failed to parse"), std::string::npos) << folder.error().What();
}

TEST_F(AccountStoreTest, SavedFileHasItsLayoutAndKeepsServerInfo) {
  // The input differs from the saved layout on purpose: u2 comes before u1, serverInfo is on one
  // line, and "extra" is a member the store does not know.
  const std::string original = R"({
  "activeUserId": "u2",
  "accounts": {
    "u2": {
      "userId": "u2",
      "host": "https://b.example.com",
      "email": "",
      "name": "Bee <b>",
      "sessionToken": "tok-b",
      "serverInfo": {"zeta": [1, 2.5, {"nested": null}], "alpha": "x", "unknownLater": true},
      "extra": "dropped"
    },
    "u1": {
      "userId": "u1",
      "host": "a.example.com",
      "email": "a@example.com",
      "username": "",
      "sessionToken": "",
      "deviceCredentials": {"id": "client-4", "secret": "s3"}
    }
  }
})";
  WriteFile(Path("in/accounts.json"), original);
  AccountStore store = Load(Path("in/accounts.json"));
  // The size is checked first, because the subscripts below would add a missing account instead of
  // failing.
  ASSERT_EQ(store.Accounts.size(), 2u);
  // An empty username and a missing one are different values: u1 has "", u2 has none, and the save
  // must keep them apart.
  EXPECT_EQ(store.Accounts["u1"].Username, std::optional<std::string>(""));
  EXPECT_FALSE(store.Accounts["u2"].Username);
  ASSERT_TRUE(store.Accounts["u1"].DeviceCredentials);
  EXPECT_EQ(store.Accounts["u1"].DeviceCredentials->Secret, "s3");
  ASSERT_TRUE(store.Save());

  // Ascending ids, fixed member order, absent optionals left out, a present
  // empty one kept, serverInfo as it was loaded, unknown members dropped.
  const std::string expected = R"({
  "activeUserId": "u2",
  "accounts": {
    "u1": {
      "userId": "u1",
      "host": "a.example.com",
      "email": "a@example.com",
      "username": "",
      "sessionToken": "",
      "deviceCredentials": {
        "id": "client-4",
        "secret": "s3"
      }
    },
    "u2": {
      "userId": "u2",
      "host": "https://b.example.com",
      "email": "",
      "name": "Bee \u003cb\u003e",
      "sessionToken": "tok-b",
      "serverInfo": {
        "zeta": [
          1,
          2.5,
          {
            "nested": null
          }
        ],
        "alpha": "x",
        "unknownLater": true
      }
    }
  }
}
)";
  EXPECT_EQ(ReadFile(Path("in/accounts.json")), expected);
  AccountStore again = Load(Path("in/accounts.json"));
  ASSERT_TRUE(again.Save());
  // Saving the store's own output must change nothing: the escapes are decoded on load and written
  // again the same way, so repeated saves do not alter the file.
  EXPECT_EQ(ReadFile(Path("in/accounts.json")), expected);
}

// A null "accounts" counts as empty, while the array in the malformed cases is an error. An active
// id without an account does not stop the load either; it only shows when ActiveAccount is asked.
TEST_F(AccountStoreTest, NullAccountsAndUnknownActiveIdLoad) {
  WriteFile(Path("accounts.json"), R"({"activeUserId": "ghost", "accounts": null})");
  AccountStore store = Load(Path("accounts.json"));
  EXPECT_TRUE(store.Accounts.empty());
  EXPECT_EQ(store.ActiveAccount().error().What(), "active account missing");
}

TEST_F(AccountStoreTest, SaveMakesAPrivateFolderAndFile) {
  const std::string path = Path("new/nested/accounts.json");
  AccountStore store(path);
  // One Save creates both missing folder levels, and the checks below want each of them private,
  // not just the innermost.
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(Mode(Path("new")), 0700u);
  EXPECT_EQ(Mode(Path("new/nested")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  // An empty store still writes both members, as "" and {}, rather than leaving them out.
  EXPECT_EQ(ReadFile(path), "{\n  \"activeUserId\": \"\",\n  \"accounts\": {}\n}\n");

  // An existing folder keeps its mode; a file of another mode ends with 0600.
  fs::create_directories(Path("open"));
  ::chmod(Path("open").c_str(), 0755);
  WriteFile(Path("open/accounts.json"), "{}");
  ::chmod(Path("open/accounts.json").c_str(), 0644);
  AccountStore open = Load(Path("open/accounts.json"));
  ASSERT_TRUE(open.Save());
  EXPECT_EQ(Mode(Path("open")), 0755u);
  EXPECT_EQ(Mode(Path("open/accounts.json")), 0600u);
}

TEST_F(AccountStoreTest, SaveFailuresLeaveTheOldFile) {
  // A default store has no path, so the save is refused before it touches the disk.
  EXPECT_EQ(AccountStore().Save().error().What(), "account store has no file path set");

  // A regular file in the place of the parent folder makes creating that folder fail, even for
  // root.
  WriteFile(Path("blocker"), "a file where a folder should be");
  auto st = AccountStore(Path("blocker/accounts.json")).Save();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("failed to create config directory: ")) << st.error().What();

  // A read-only folder: the temporary file cannot be made (root ignores modes).
  if (::geteuid() != 0) {
    WriteFile(Path("ro/accounts.json"), "{}");
    ::chmod(Path("ro").c_str(), 0500);
    // Mode 0500 still lets the file be read, so the load works. Only new entries are refused, and
    // the first one a save needs is the lock file, which is why the expected error names it.
    AccountStore store = Load(Path("ro/accounts.json"));
    store.ActiveUserID = "u1";
    auto failed = store.Save();
    ::chmod(Path("ro").c_str(), 0700);
    // The mode was put back before these checks: a failing ASSERT leaves the test at once, and the
    // contents of a folder without write permission could not be removed afterwards.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().What(), "failed to lock " + Path("ro/accounts.json") + ": open " +
                                         Path("ro/accounts.json.lock") + ": permission denied");
    EXPECT_EQ(ReadFile(Path("ro/accounts.json")), "{}");
  }

  // The target is a folder: it cannot be read again under the lock, and no
  // temporary file stays.
  fs::create_directories(Path("dir/accounts.json/inside"));
  auto replaced = AccountStore(Path("dir/accounts.json")).Save();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().What(), "read " + Path("dir/accounts.json") + ": is a directory");
  // A set, because directory_iterator gives entries in no fixed order. The lock file is expected
  // to remain after the save; only a leftover temporary file would be wrong.
  std::set<std::string> entries;
  for (const auto& entry : fs::directory_iterator(Path("dir"))) entries.insert(entry.path().filename());
  EXPECT_EQ(entries, (std::set<std::string>{"accounts.json", "accounts.json.lock"}));
}

// A lock that another command holds past the wait: the error names the
// file, and says who holds it rather than how the wait ended.
TEST_F(AccountStoreTest, ALockHeldPastTheWaitNamesTheFileAndItsHolder) {
  const std::string path = Path("accounts.json");
  WriteFile(path, "{}");
  // flock ties the lock to the open file description, so this descriptor blocks the one
  // LockForUpdate opens although both belong to one process.
  const int held = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A wait of 20 ms keeps the test quick; the lock is not released during it, so the wait has to
  // run out.
  auto waited = LockForUpdate(path, std::chrono::milliseconds(20));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().What(), "failed to lock " + path + ": another korvel command still holds it (the lock " +
                                       path + ".lock); try again once it has finished");
  ::close(held);
  // Closing the descriptor released the lock. The lock file still exists, so this also shows that
  // the file alone, without a holder, blocks nobody.
  EXPECT_TRUE(LockForUpdate(path, std::chrono::milliseconds(20)));
}

// Two commands each read the store, then save their own change: the later
// save writes the file as it is then, with its change on top.
TEST_F(AccountStoreTest, SaveKeepsWhatAnotherStoreSavedMeanwhile) {
  const std::string path = Path("accounts.json");
  AccountStore first(path);
  first.Accounts["u1"] = MakeAccount("u1", "t1");
  first.Accounts["u1"].DeviceCredentials = DeviceCredentials{"client-1", "s1"};
  first.ActiveUserID = "u1";
  ASSERT_TRUE(first.Save());

  // All three stores are loaded before any of them saves, so each remembers u1 as active with
  // token "t1".
  AccountStore logout = Load(path);
  AccountStore login = Load(path);
  AccountStore device = Load(path);
  login.Accounts["u2"] = MakeAccount("u2", "t2");
  login.ActiveUserID = "u2";
  ASSERT_TRUE(login.Save());
  // A logout of the account it found active leaves the one made active since.
  ASSERT_TRUE(logout.Deactivate("u1"));
  // In memory this store still had u1 active. The file said u2 by the time of its save, so
  // clearing u1 no longer applied, and the store took over u2 from the file.
  EXPECT_EQ(logout.ActiveUserID, "u2") << "the store holds what it wrote";
  // A change to one account leaves the others as they are in the file, and
  // of that account every field it did not change.
  Account changed = device.Accounts["u1"];
  // The copy still carries the token "t1" from the load. Only Name differs from what was loaded,
  // so only Name counts as a change.
  changed.Name = "Ann";
  // Accepted although the file now names u2: the check is against this store's own active id,
  // which is still u1.
  ASSERT_TRUE(device.UpdateActiveAccount(changed));
  ASSERT_TRUE(device.Save());

  AccountStore saved = Load(path);
  EXPECT_EQ(saved.ActiveUserID, "u2");
  ASSERT_EQ(saved.Accounts.size(), 2u);
  EXPECT_EQ(saved.Accounts["u2"].SessionToken, "t2");
  EXPECT_EQ(saved.Accounts["u1"].Name, std::optional<std::string>("Ann"));
  // The device store held "t1" as loaded and the file held "" after the logout. An unchanged field
  // gives way to the file, so the token stays empty.
  EXPECT_EQ(saved.Accounts["u1"].SessionToken, "") << "the logout stays";

  // With no other change in between, a logout clears the active account,
  // and an account removed here goes from the file.
  AccountStore again = Load(path);
  ASSERT_TRUE(again.Deactivate("u2"));
  again.Accounts.erase("u1");
  ASSERT_TRUE(again.Save());
  AccountStore cleared = Load(path);
  EXPECT_EQ(cleared.ActiveUserID, "");
  // u1 was erased and u2 stays as a record with an empty token, since Deactivate does not remove
  // the account.
  EXPECT_EQ(cleared.Accounts.size(), 1u);
  EXPECT_EQ(cleared.Accounts["u2"].SessionToken, "");
}

// A command that read the store before another one saved (up registering
// the device, switch refreshing the names) writes only what it changed, and
// the device credentials only onto the session they were made with.
TEST_F(AccountStoreTest, AStaleSaveKeepsTheLoginOrLogoutSavedMeanwhile) {
  const std::string path = Path("accounts.json");
  const DeviceCredentials registered{"client-42", "t1"};
  // What each command does to the store it loaded.
  const auto logout = [](AccountStore& store) {
    Account& account = store.Accounts["u1"];
    // Cleared in memory first, so that the single save inside Deactivate carries this change as
    // well.
    if (account.DeviceCredentials) account.DeviceCredentials->Secret.clear();
    return store.Deactivate("u1");
  };
  const auto login = [](AccountStore& store) {
    // Assigns a whole new record, so names and device credentials of the earlier session are gone
    // from this store.
    store.Accounts["u1"] = MakeAccount("u1", "t2");
    store.ActiveUserID = "u1";
    return store.Save();
  };
  const auto up = [&](AccountStore& store) {
    // ActiveAccount hands out a copy, so the credentials must go back through UpdateActiveAccount
    // before Save can see them.
    auto account = store.ActiveAccount();
    // The explicit Status gives every return of the lambda the same type, which return type
    // deduction requires.
    if (!account) return Status(Fail(account.error()));
    account->DeviceCredentials = registered;
    if (auto st = store.UpdateActiveAccount(*account); !st) return st;
    return store.Save();
  };
  // UpdateAccountUserInfo saves by itself, so no Save follows here.
  const auto switch_names = [](AccountStore& store) { return store.UpdateAccountUserInfo("u1", "ann", "Ann"); };
  const auto other_login = [](AccountStore& store) {
    // ActiveUserID is left alone, so u1 stays the active account in this case.
    store.Accounts["u2"] = MakeAccount("u2", "t9");
    return store.Save();
  };
  const std::string session_changed =
      "the session of account u1 changed while this command ran (a login or logout meanwhile); its device "
      "credentials were not stored";
  // One interleaving: `meanwhile` runs on one store and saves, then `stale` runs on another that
  // was loaded before it. The remaining fields are what a fresh load must find for u1 afterwards.
  struct Case {
    std::string name;
    std::function<Status(AccountStore&)> meanwhile, stale;
    std::string error;  // of the stale save; empty: it succeeds
    std::string active, token;
    std::optional<DeviceCredentials> credentials;
    std::optional<std::string> username;
  };
  // Two rows traced: in "login, then up's save" the stale store loaded token "t1" but the file
  // holds "t2", so the credentials are refused. In "logout, then switch's names" only the username
  // changed, so "ann" is added and the empty token stays.
  const Case cases[] = {
      {"logout, then up's save", logout, up, session_changed, "", "", std::nullopt, std::nullopt},
      {"login, then up's save", login, up, session_changed, "u1", "t2", std::nullopt, std::nullopt},
      {"another account's login, then up's save", other_login, up, "", "u1", "t1", registered, std::nullopt},
      {"logout, then switch's names", logout, switch_names, "", "", "", std::nullopt, "ann"},
      {"login, then switch's names", login, switch_names, "", "u1", "t2", std::nullopt, "ann"},
      // The other way round: a session set here takes its credentials along.
      {"up's save, then a stale logout", up, logout, "", "", "", std::nullopt, std::nullopt},
      {"up's save, then a stale login", up, login, "", "u1", "t2", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an accounts file, so nothing carries over from the row before.
    fs::remove(path);
    AccountStore first(path);
    first.Accounts["u1"] = MakeAccount("u1", "t1");
    first.ActiveUserID = "u1";
    ASSERT_TRUE(first.Save());

    AccountStore stale = Load(path);
    AccountStore other = Load(path);
    ASSERT_TRUE(c.meanwhile(other));
    // Taken after the first command's save, so a later difference can only come from the stale
    // one.
    const std::string before = ReadFile(path);
    Status saved = c.stale(stale);
    if (c.error.empty()) {
      EXPECT_TRUE(saved) << saved.error().What();
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().What(), c.error);
      EXPECT_EQ(ReadFile(path), before) << "a refused save writes nothing";
    }
    // Judged from a fresh load, because the stores in memory could differ from what reached the
    // file.
    AccountStore now = Load(path);
    EXPECT_EQ(now.ActiveUserID, c.active);
    Account& account = now.Accounts["u1"];
    EXPECT_EQ(account.SessionToken, c.token);
    EXPECT_EQ(account.DeviceCredentials, c.credentials);
    EXPECT_EQ(account.Username, c.username);
    // The expectation is picked by the case's name, so renaming the row that starts with "another"
    // breaks this check and the next one.
    EXPECT_EQ(now.Accounts.contains("u2"), c.name.starts_with("another"));
    // A logged-out account stays so: switch offers nothing until a login.
    EXPECT_EQ(now.AvailableAccounts().size(), c.token.empty() ? 0u : c.name.starts_with("another") ? 2u : 1u);
  }
}

TEST_F(AccountStoreTest, DeactivateKeepsTheRecordAndClearsTheSession) {
  AccountStore store(Path("accounts.json"));
  store.Accounts["u1"] = MakeAccount("u1", "t1");
  store.Accounts["u1"].DeviceCredentials = DeviceCredentials{"client-1", "t1"};
  store.Accounts["u2"] = MakeAccount("u2", "t2");
  store.ActiveUserID = "u1";

  // Another account: the active one stays.
  ASSERT_TRUE(store.Deactivate("u2"));
  EXPECT_EQ(store.ActiveUserID, "u1");
  // u2 lost its token and is no longer offered, which leaves u1.
  EXPECT_EQ(store.AvailableAccounts().size(), 1u);

  ASSERT_TRUE(store.Deactivate("u1"));
  AccountStore loaded = Load(Path("accounts.json"));
  EXPECT_EQ(loaded.ActiveUserID, "");
  ASSERT_EQ(loaded.Accounts.size(), 2u);
  EXPECT_EQ(loaded.Accounts["u1"].SessionToken, "");
  // Deactivate leaves the device credentials whole; a command that wants the secret gone has to
  // clear it itself.
  EXPECT_EQ(loaded.Accounts["u1"].DeviceCredentials, (DeviceCredentials{"client-1", "t1"}));
  EXPECT_EQ(loaded.ActiveAccount().error().What(), "not logged in");
  EXPECT_TRUE(loaded.AvailableAccounts().empty());

  EXPECT_EQ(store.Deactivate("nobody").error().What(), "account does not exist");
}

// The checks run from the active id to its record to the record's token, and each step here
// repairs just the one that failed before.
TEST_F(AccountStoreTest, ActiveAccountErrorsInOrder) {
  AccountStore store(Path("accounts.json"));
  EXPECT_EQ(store.ActiveAccount().error().What(), "not logged in");
  store.ActiveUserID = "u1";
  EXPECT_EQ(store.ActiveAccount().error().What(), "active account missing");
  store.Accounts["u1"] = MakeAccount("u1", "");
  EXPECT_EQ(store.ActiveAccount().error().What(), "active account missing session token");
  store.Accounts["u1"].SessionToken = "t1";
  auto active = store.ActiveAccount();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Email, "u1@example.com");
  active->Email = "changed";  // a copy
  EXPECT_EQ(store.Accounts["u1"].Email, "u1@example.com");
}

TEST_F(AccountStoreTest, UpdateAccountUserInfoChangesOnlyGivenNames) {
  AccountStore store(Path("accounts.json"));
  store.Accounts["u1"] = MakeAccount("u1", "t1");
  store.Accounts["u1"].Username = "old-user";
  // An empty argument means "leave as it is": the username stays "old-user" and only the name
  // changes.
  ASSERT_TRUE(store.UpdateAccountUserInfo("u1", "", "New Name"));
  // No Save was called, so finding the new name in the file proves that the method writes it.
  AccountStore loaded = Load(Path("accounts.json"));
  EXPECT_EQ(loaded.Accounts["u1"].Username, std::optional<std::string>("old-user"));
  EXPECT_EQ(loaded.Accounts["u1"].Name, std::optional<std::string>("New Name"));
  EXPECT_EQ(store.UpdateAccountUserInfo("u9", "x", "y").error().What(), "account not found");
}

TEST_F(AccountStoreTest, UpdateActiveAccountReplacesTheWholeRecordWithoutSaving) {
  AccountStore store(Path("accounts.json"));
  Account account = MakeAccount("u1", "t1");
  EXPECT_EQ(store.UpdateActiveAccount(account).error().What(), "not logged in");
  store.ActiveUserID = "u1";
  store.Accounts["u1"] = MakeAccount("u1", "t1");
  store.Accounts["u1"].Name = "dropped";
  // The id is compared with the active one, so a record cannot be stored under another user's
  // account.
  EXPECT_EQ(store.UpdateActiveAccount(MakeAccount("u2", "t2")).error().What(),
            "account user ID does not match active user ID");
  account.DeviceCredentials = DeviceCredentials{"client-9", "t1"};
  ASSERT_TRUE(store.UpdateActiveAccount(account));
  // The record passed in has no Name, so the old one goes: this call replaces the record in memory
  // and does not merge it.
  EXPECT_FALSE(store.Accounts["u1"].Name);
  EXPECT_TRUE(store.Accounts["u1"].DeviceCredentials);
  EXPECT_FALSE(fs::exists(Path("accounts.json")));
}

TEST_F(AccountStoreTest, LoadAccountStoreReadsTheConfigurationFolder) {
  WriteFile(Path(".config/korvel/accounts.json"), R"({"activeUserId": "u1", "accounts": {"u1": {"userId": "u1",
      "sessionToken": "t"}}})");
  auto store = LoadAccountStore(Config());
  ASSERT_TRUE(store) << store.error().What();
  EXPECT_EQ(store->FilePath(), Path(".config/korvel/accounts.json"));
  EXPECT_TRUE(store->ActiveAccount());

  ::unsetenv("HOME");
  // With HOME gone the folder cannot be worked out, and the error must come through instead of an
  // empty store.
  auto no_home = LoadAccountStore(Config());
  ASSERT_FALSE(no_home);
  EXPECT_TRUE(no_home.error().What().starts_with("failed to get home directory")) << no_home.error().What();
}

TEST_F(AccountStoreTest, UnderSudoTheFilesBelongToTheInvokingUser) {
  // GTEST_SKIP returns from the test, so the environment and owner changes below run only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65534", 1);
  // The file is read again with the user's rights: the user can search their home.
  ::chmod(home_.path().c_str(), 0755);
  AccountStore store(Path("made/accounts.json"));
  ASSERT_TRUE(store.Save());
  struct stat st {};
  ASSERT_EQ(::stat(Path("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat(Path("made/accounts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The lock file is checked too: one owned by root could stop the user's later commands from
  // opening it.
  ASSERT_EQ(::stat(Path("made/accounts.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the lock file is made as the user";
}

TEST(AccountStoreContextTest, TheStoreIsSharedThroughTheContext) {
  // The path is never opened; this test only looks at the object in memory.
  auto store = std::make_shared<AccountStore>("/nowhere/accounts.json");
  cmdline::CommandContext ctx = WithAccountStore(cmdline::CommandContext(), store);
  AccountStoreFromContext(ctx)->ActiveUserID = "u1";
  // A change made through the context's pointer shows in the original, so both are the same object
  // and not copies.
  EXPECT_EQ(store->ActiveUserID, "u1");
  // A context without a store ends the process instead of returning null. EXPECT_DEATH runs the
  // statement in a child process, so the test itself goes on.
  EXPECT_DEATH(AccountStoreFromContext(cmdline::CommandContext()), "accountStore not present in context");
}

}  // namespace
}  // namespace korvel::cli::config
