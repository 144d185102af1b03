/*
 * Checks the config record from reading to saving: a JSON file is loaded over built-in defaults,
 * environment variables are laid over the file, single keys are changed by name, and the result is
 * written back. Most tests load a record from a path under a temporary home, act on it, and then
 * look at its fields, at its marks of explicitly given keys, or at the saved bytes. The marks
 * matter as much as the values, because a key that was never given reads as an error and not as a
 * default. The save tests load the path again, since a save must keep what other records stored
 * and leave out what came only from the environment. The last tests cover the small parsers and
 * the record's way through a command context.
 */
#include "cli/internal/config/config.h"
#include "cli/internal/config/context.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "cli/internal/config/home_test_base.h"

namespace korvel::cli::config {
namespace {

namespace fs = std::filesystem;

// The helpers turn a load result into a plain value for the tests. Their checks are EXPECT and not
// ASSERT, because ASSERT returns from its function without a value and so needs a void function. A
// test therefore runs on after a failed load.
class ConfigTest : public testing::HomeTest {
 protected:
  Config Load(const std::string& path) {
    auto config = LoadConfigFromFile(path);
    EXPECT_TRUE(config.has_value()) << config.error().What();
    // After a failed load the test goes on with a default record, so later checks may fail too;
    // the first reported failure holds the cause.
    return config.value_or(Config());
  }
  std::string LoadError(const std::string& path) {
    auto config = LoadConfigFromFile(path);
    EXPECT_FALSE(config.has_value());
    // A load that wrongly succeeds gives an empty string, so the caller's comparison with the
    // expected message fails as well.
    return config ? "" : config.error().What();
  }
  std::vector<std::string> TempFilesIn(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // Looks only at the folder's direct entries, because directory_iterator does not descend. A
      // leftover in a subfolder is found only when that folder is passed.
      if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path().string());
    }
    return found;
  }
};

using Keys = std::set<std::string, std::less<>>;

TEST_F(ConfigTest, MissingOrBlankFileGivesDefaults) {
  // The null pointer stands for a missing file. It needs the cast because the list's element type
  // cannot be deduced from a bare nullptr next to string literals.
  for (const char* content : {static_cast<const char*>(nullptr), "", " \n\t\r\n"}) {
    const std::string path = Path("config.json");
    // Clears the file of the round before; in the first round there is none, which fs::remove
    // reports by returning false, not by throwing.
    fs::remove(path);
    if (content != nullptr) WriteFile(path, content);
    Config config = Load(path);
    EXPECT_EQ(config.log_level, "info");
    EXPECT_EQ(config.log_file, home_.Path(".config/korvel/logs/client.log"));
    EXPECT_FALSE(config.disable_update_check);
    EXPECT_EQ(config.up, UpConfig{});
    EXPECT_EQ(config.session_cookie_name, "");
    EXPECT_EQ(config.FilePath(), path);
    EXPECT_TRUE(config.ExplicitKeys().empty());
    // With no file content the key counts as not set. A saved default record changes that, because
    // it writes an empty list for this key.
    EXPECT_FALSE(config.IsSet("up.match_domains_dns"));
    EXPECT_TRUE(config.Validate().has_value());
  }
}

TEST_F(ConfigTest, FileValuesAndExplicitKeys) {
  const std::string path = Path("config.json");
  WriteFile(path, R"({
    "log_level": "debug",
    "disable_update_check": true,
    "companion_app_data_dirs": {"windows": "C:\\data"},
    "up": {"tunnel_dns": false, "upstream_dns": ["10.0.0.53"], "match_domains_dns": ["corp.example"]},
    "session_cookie_name": "sid",
    "unknown_key": {"ignored": 1}
  })");
  Config config = Load(path);
  EXPECT_EQ(config.log_level, "debug");
  EXPECT_TRUE(config.disable_update_check);
  EXPECT_EQ(config.companion_app_data_dirs.windows, "C:\\data");
  EXPECT_EQ(config.up.tunnel_dns, false);
  EXPECT_EQ(config.up.upstream_dns, std::vector<std::string>{"10.0.0.53"});
  EXPECT_EQ(config.up.match_domains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(config.session_cookie_name, "sid");
  // Members of "up" are marked one by one with the "up." prefix, and "up" itself is not. An object
  // such as companion_app_data_dirs gets one mark for the whole, and a key the record does not
  // know is marked too.
  EXPECT_EQ(config.ExplicitKeys(),
            (Keys{"log_level", "disable_update_check", "companion_app_data_dirs", "up.tunnel_dns",
                  "up.upstream_dns", "up.match_domains_dns", "session_cookie_name", "unknown_key"}));
  EXPECT_TRUE(config.IsSet("up.tunnel_dns"));
  EXPECT_EQ(config.GetKey("up.tunnel_dns").value(), "false");
  EXPECT_FALSE(config.IsSet("up.override_dns"));
  // The file has an "up" object but not this member, so reading it is an error and not "false".
  EXPECT_EQ(config.GetKey("up.override_dns").error().What(), R"(config key "up.override_dns" is not set)");
}

TEST_F(ConfigTest, KeysMatchInAnyLetterCaseAsGoDoes) {
  const std::string path = Path("config.json");
  WriteFile(path, R"({"LOG_LEVEL": "debug", "Up": {"Tunnel_DNS": true}})");
  Config config = Load(path);
  EXPECT_EQ(config.log_level, "debug");
  // The value is found under the other spelling, but the marks below hold just "Up" for the whole
  // object, with no entry for the member inside it.
  EXPECT_EQ(config.up.tunnel_dns, true);
  // The marks keep the names as the file spells them.
  EXPECT_EQ(config.ExplicitKeys(), (Keys{"LOG_LEVEL", "Up"}));
}

TEST_F(ConfigTest, BadFilesFailWithTheirCause) {
  const std::string path = Path("config.json");
  const std::string prefix = "failed to parse config file " + path + ": ";
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"{", prefix + "line 1, column 2: expected a string key, found the end of the input"},
      {"{\n  \"log_level\": \"info\",\n}", prefix + "line 3, column 1: expected a string key, found '}'"},
      {"[1]", prefix + "expected an object, found an array"},
      {R"({"up": 5})", prefix + "up: expected an object, found a number"},
      {R"({"up": {"tunnel_dns": "yes"}})", prefix + "up.tunnel_dns: expected true or false, found a string"},
      {R"({"up": {"upstream_dns": ["10.0.0.1", 2]}})", prefix + "up.upstream_dns[1]: expected a string, found a number"},
      {R"({"up": {"match_domains_dns": "corp"}})", prefix + "up.match_domains_dns: expected an array, found a string"},
      {R"({"log_level": 1})", prefix + "log_level: expected a string, found a number"},
      {R"({"Log_Level": true})", prefix + "Log_Level: expected a string, found a boolean"},
      {R"({"session_cookie_name": "s\ud800", "log_file": 3})", prefix + "log_file: expected a string, found a number"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.content);
    EXPECT_EQ(LoadError(path), c.error) << c.content;
  }

  // The loop left a regular file here, and a folder cannot be created over it. The load error then
  // starts with "read" and not with the parse prefix, since there was no content to parse.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(LoadError(path), "read " + path + ": is a directory");
}

TEST_F(ConfigTest, InvalidLevelInTheFileFailsValidation) {
  const std::string path = Path("config.json");
  WriteFile(path, R"({"log_level": "trace"})");
  // Loading accepts any string as the level; only Validate refuses "trace". A caller that skips
  // Validate would go on with an unknown level.
  Config config = Load(path);
  EXPECT_EQ(config.Validate().error().What(), "invalid log level: trace");
}

// Each case sets one variable over the same file, which gives log_level and up.override_dns. A
// valid value replaces the file's and marks the key. An invalid one is passed over without an
// error: "maybe" leaves tunnel_dns not set, while "nah" leaves override_dns at the file's true. An
// empty string is a value for log_file and for the domain list, so both keys end up marked.
TEST_F(ConfigTest, EnvironmentOverrides) {
  const std::string path = Path("config.json");
  WriteFile(path, R"({"log_level": "info", "up": {"override_dns": true}})");
  struct Case {
    const char* name;
    const char* value;
    const char* key;
    // nullptr: the key reads as not set.
    const char* got;
    // Whether the key is marked after the load, be it by the file or by the variable.
    bool explicit_mark;
  } cases[] = {
      {"KORVEL_UP_TUNNEL_DNS", " YeS\t", "up.tunnel_dns", "true", true},
      {"KORVEL_UP_TUNNEL_DNS", "maybe", "up.tunnel_dns", nullptr, false},
      {"KORVEL_UP_OVERRIDE_DNS", "off", "up.override_dns", "false", true},
      {"KORVEL_UP_OVERRIDE_DNS", "nah", "up.override_dns", "true", true},  // marked by the file
      {"KORVEL_LOG_LEVEL", "debug", "log_level", "debug", true},
      {"KORVEL_LOG_LEVEL", "DEBUG", "log_level", "info", true},  // the file's mark stays
      {"KORVEL_LOG_FILE", "", "log_file", "", true},
      {"KORVEL_DISABLE_UPDATE_CHECK", "on", "disable_update_check", "true", true},
      {"KORVEL_DISABLE_COMPANION_MODE", "1", "disable_companion_mode", "true", true},
      {"KORVEL_SESSION_COOKIE_NAME", "portal_sid", "session_cookie_name", "portal_sid", true},
      {"KORVEL_UP_PREFER_LOCAL_ROUTES", "0", "up.prefer_local_routes", "false", true},
      {"KORVEL_UP_UPSTREAM_DNS", "10.0.0.1, ,10.0.0.2 ", "up.upstream_dns", "10.0.0.1,10.0.0.2", true},
      {"KORVEL_UP_MATCH_DOMAINS_DNS", "", "up.match_domains_dns", "", true},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    // The variable is there only during the load and is removed before any check that could leave
    // the test, so a failing case cannot leak into another test. The checks below thus read what
    // the record kept.
    Config config = Load(path);
    ::unsetenv(c.name);
    auto got = config.GetKey(c.key);
    if (c.got == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name << "=" << c.value;
      EXPECT_EQ(got.error().What(), fmt::format("config key \"{}\" is not set", c.key));
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << "=" << c.value << ": " << got.error().What();
      EXPECT_EQ(*got, c.got) << c.name << "=" << c.value;
    }
    // The lookup takes a string_view because the set's comparator is std::less<>, which compares
    // it with the stored strings directly.
    EXPECT_EQ(config.ExplicitKeys().contains(std::string_view(c.key)), c.explicit_mark)
        << c.name << "=" << c.value;
  }
}

TEST_F(ConfigTest, SetKeyAndGetKey) {
  Config config;
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: success
    const char* got;    // GetKey afterwards
  } cases[] = {
      {"up.upstream_dns", " 10.0.0.1 ,, 10.0.0.2 ", nullptr, "10.0.0.1,10.0.0.2"},
      {"up.match_domains_dns", "", nullptr, ""},
      {"up.tunnel_dns", "TRUE", nullptr, "true"},
      {"up.override_dns", "nah", R"(invalid boolean value "nah": use true or false)", nullptr},
      {"disable_update_check", " no ", nullptr, "false"},
      {"log_level", "debug", nullptr, "debug"},
      {"log_level", "DEBUG", R"(invalid log_level "DEBUG": must be debug or info)", "debug"},
      {"session_cookie_name", " sid ", nullptr, " sid "},
      {"log_file", "/tmp/x.log",
       R"(unknown config key "log_file"; supported keys: log_level, disable_update_check, )"
       R"(disable_companion_mode, up.tunnel_dns, up.upstream_dns, up.override_dns, )"
       R"(up.match_domains_dns, up.prefer_local_routes, session_cookie_name)",
       nullptr},
  };
  for (const auto& c : cases) {
    auto st = config.SetKey(c.key, c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.key << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st.has_value()) << c.key;
      EXPECT_EQ(st.error().What(), c.error);
    }
    // A null here means that the table does not check the value; override_dns and log_file are
    // looked at after the loop.
    if (c.got != nullptr) {
      EXPECT_EQ(config.GetKey(c.key).value(), c.got) << c.key;
    }
  }
  EXPECT_FALSE(config.IsSet("up.override_dns"));  // a failed SetKey marks nothing
  // An empty value still sets the key: the list is empty, yet it counts as given.
  EXPECT_TRUE(config.IsSet("up.match_domains_dns"));
  EXPECT_EQ(config.GetStringSlice("up.upstream_dns"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Asking for a list under a key that holds a string gives an empty list, not an error.
  EXPECT_TRUE(config.GetStringSlice("log_level").empty());
  EXPECT_TRUE(config.GetBool("up.tunnel_dns"));
  // An unset boolean reads as false here; only IsSet or GetKey tells it apart from one set to
  // false.
  EXPECT_FALSE(config.GetBool("up.override_dns"));
  // SetKey refuses log_file as unsupported, but GetKey can still read it.
  EXPECT_TRUE(config.GetKey("log_file").has_value());
  // The first 26 characters end just after the semicolon, so the list of supported keys that
  // follows is not compared.
  EXPECT_EQ(config.GetKey("nope").error().What().substr(0, 26), R"(unknown config key "nope";)");
}

TEST_F(ConfigTest, SaveWritesExactBytesAndModes) {
  const std::string dir = Path("a/b");
  const std::string path = dir + "/config.json";
  // Neither the file nor its folders a/b exist yet: the load gives defaults, and the save has to
  // create the folders.
  Config config = Load(path);
  ASSERT_TRUE(config.Save().has_value());
  // Optional values that are not set are left out, as is the empty session_cookie_name. The two
  // containers are written even when empty, as {} and [], and the file ends with a newline.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"log_level\": \"info\",\n"
            "  \"log_file\": \"" + home_.path() + "/.config/korvel/logs/client.log\",\n"
            "  \"disable_update_check\": false,\n"
            "  \"disable_companion_mode\": false,\n"
            "  \"companion_app_data_dirs\": {},\n"
            "  \"up\": {\n"
            "    \"match_domains_dns\": []\n"
            "  }\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the file is for its owner alone,
  // while the new folder may be searched by others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(TempFilesIn(dir).empty());

  // Every value set, HTML characters escaped as Go writes them.
  ASSERT_TRUE(config.SetKey("session_cookie_name", "a<b>&c").has_value());
  ASSERT_TRUE(config.SetKey("up.tunnel_dns", "false").has_value());
  ASSERT_TRUE(config.SetKey("up.upstream_dns", "10.0.0.53").has_value());
  ASSERT_TRUE(config.SetKey("up.override_dns", "true").has_value());
  ASSERT_TRUE(config.SetKey("up.match_domains_dns", "corp.example,lab").has_value());
  ASSERT_TRUE(config.SetKey("up.prefer_local_routes", "yes").has_value());
  // Assigned to the field directly, without SetKey, and the save must store it all the same.
  config.companion_app_data_dirs.darwin = "/Users/x";
  ASSERT_TRUE(config.Save().has_value());
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"log_level\": \"info\",\n"
            "  \"log_file\": \"" + home_.path() + "/.config/korvel/logs/client.log\",\n"
            "  \"disable_update_check\": false,\n"
            "  \"disable_companion_mode\": false,\n"
            "  \"companion_app_data_dirs\": {\n"
            "    \"darwin\": \"/Users/x\"\n"
            "  },\n"
            "  \"up\": {\n"
            "    \"tunnel_dns\": false,\n"
            "    \"upstream_dns\": [\n"
            "      \"10.0.0.53\"\n"
            "    ],\n"
            "    \"override_dns\": true,\n"
            "    \"match_domains_dns\": [\n"
            "      \"corp.example\",\n"
            "      \"lab\"\n"
            "    ],\n"
            "    \"prefer_local_routes\": true\n"
            "  },\n"
            "  \"session_cookie_name\": \"a\\u003cb\\u003e\\u0026c\"\n"
            "}\n");

  Config reloaded = Load(path);
  EXPECT_EQ(reloaded.up, config.up);
  EXPECT_EQ(reloaded.session_cookie_name, "a<b>&c");
  EXPECT_EQ(reloaded.companion_app_data_dirs, config.companion_app_data_dirs);
  // The marks come from the names found in the file, so after a save even log_file is marked,
  // although nobody set it.
  EXPECT_EQ(reloaded.ExplicitKeys(),
            (Keys{"log_level", "log_file", "disable_update_check", "disable_companion_mode",
                  "companion_app_data_dirs", "session_cookie_name", "up.tunnel_dns", "up.upstream_dns",
                  "up.override_dns", "up.match_domains_dns", "up.prefer_local_routes"}));
}

// The saved defaults contain "match_domains_dns": [], so the next load sees the key as given and
// empty. tunnel_dns was not written and stays not set.
TEST_F(ConfigTest, SavedDefaultsReadMatchDomainsAsSetAndEmpty) {
  const std::string path = Path("config.json");
  ASSERT_TRUE(Load(path).Save().has_value());
  Config reloaded = Load(path);
  EXPECT_EQ(reloaded.GetKey("up.match_domains_dns").value(), "");
  EXPECT_FALSE(reloaded.GetKey("up.tunnel_dns").has_value());
}

TEST_F(ConfigTest, SaveKeepsValuesThatCameOnlyFromTheEnvironmentOutOfTheFile) {
  const std::string path = Path("config.json");
  WriteFile(path, R"({"log_level": "info", "session_cookie_name": "from_file"})");
  ::setenv("KORVEL_LOG_LEVEL", "debug", 1);
  ::setenv("KORVEL_UP_TUNNEL_DNS", "true", 1);
  ::setenv("KORVEL_LOG_FILE", "/var/log/elsewhere.log", 1);
  ::setenv("KORVEL_SESSION_COOKIE_NAME", "from_env", 1);
  // Two of the four variables override values from the file and two give keys the file lacks, so
  // the save has to handle both kinds.
  Config config = Load(path);
  EXPECT_EQ(config.log_level, "debug");
  EXPECT_EQ(config.up.tunnel_dns, true);

  // The one changed through SetKey is stored, even though the environment
  // had given it before; the others keep what the file had.
  ASSERT_TRUE(config.SetKey("session_cookie_name", "from_set").has_value());
  ASSERT_TRUE(config.SetKey("up.override_dns", "false").has_value());
  ASSERT_TRUE(config.Save().has_value());
  EXPECT_EQ(config.log_level, "debug");  // the record in memory is unchanged

  // Without the variables the next load shows what was stored. Only names starting with KORVEL_
  // are removed, so HOME stays, on which the expected default log path depends.
  for (const char* name : testing::kEnvNames) {
    if (std::string_view(name).starts_with("KORVEL_")) ::unsetenv(name);
  }
  Config reloaded = Load(path);
  EXPECT_EQ(reloaded.log_level, "info");
  // The file had no tunnel_dns, so the environment's "true" must leave no trace there, not even as
  // false.
  EXPECT_EQ(reloaded.up.tunnel_dns, std::nullopt);
  EXPECT_EQ(reloaded.log_file, home_.Path(".config/korvel/logs/client.log"));
  EXPECT_EQ(reloaded.session_cookie_name, "from_set");
  EXPECT_EQ(reloaded.up.override_dns, false);
}

// Two `config set` at once: each saves the file as it is then with its own
// key changed, so neither loses the other's.
TEST_F(ConfigTest, SaveKeepsWhatAnotherRecordSavedMeanwhile) {
  const std::string path = Path("config.json");
  WriteFile(path, R"({"session_cookie_name": "sid"})");
  // Both records are loaded before either is saved, so the second does not know of the first one's
  // log_level when it saves.
  Config first = Load(path);
  Config second = Load(path);
  ASSERT_TRUE(first.SetKey("log_level", "debug"));
  ASSERT_TRUE(first.Save());
  ASSERT_TRUE(second.SetKey("up.tunnel_dns", "true"));
  second.companion_app_data_dirs.windows = "C:\\data";
  ASSERT_TRUE(second.Save());
  EXPECT_EQ(second.log_level, "debug") << "the record holds what it wrote";

  Config saved = Load(path);
  EXPECT_EQ(saved.log_level, "debug");
  EXPECT_EQ(saved.up.tunnel_dns, true);
  EXPECT_EQ(saved.companion_app_data_dirs.windows, "C:\\data");
  EXPECT_EQ(saved.session_cookie_name, "sid");

  // A key set here to the value it had is still this record's choice.
  ASSERT_TRUE(first.SetKey("up.tunnel_dns", "false"));
  ASSERT_TRUE(first.Save());
  // The second record still holds true from its own save, while the file now says false. Setting
  // true again changes nothing in memory, so a save that only looked for changed values would
  // leave the file at false.
  ASSERT_TRUE(second.SetKey("up.tunnel_dns", "true"));
  ASSERT_TRUE(second.Save());
  EXPECT_EQ(Load(path).up.tunnel_dns, true);
}

TEST_F(ConfigTest, SaveUnderSudoGivesFilesAndNewFoldersToTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65533", 1);
  // The file is read with the user's rights: the user can search their home.
  ::chmod(home_.path().c_str(), 0755);
  // Neither folder exists, so the save creates two folders and the file, and all three must get
  // the user's ids.
  const std::string path = Path("new/sub/config.json");
  ASSERT_TRUE(Load(path).Save().has_value());
  // The user and group ids differ (65534 and 65533), so mixing them up would show.
  struct Expect {
    std::string path;
    uid_t uid;
    gid_t gid;
  } expects[] = {
      {path, 65534, 65533},
      {Path("new/sub"), 65534, 65533},
      {Path("new"), 65534, 65533},
      {home_.path(), 0, 0},  // existed before: left alone
  };
  for (const auto& e : expects) {
    struct stat st;
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_uid, e.uid) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
  }
}

TEST_F(ConfigTest, SaveFailuresLeaveNoTemporaryFile) {
  // The target is a folder: it cannot be read again under the lock.
  Config target = Load(Path("x.json"));
  // The folder is made only after the load, because loading a folder fails by itself and there
  // would be no record to save.
  fs::create_directory(Path("x.json"));
  EXPECT_EQ(target.Save().error().What(), "read " + Path("x.json") + ": is a directory");
  EXPECT_TRUE(TempFilesIn(home_.path()).empty());

  // Loads as defaults while the parent folders are missing. Then "plain" becomes a regular file,
  // so the save cannot create plain/sub below it, and the error names "plain", the part that is in
  // the way.
  Config under_file = Load(Path("plain/sub/config.json"));
  WriteFile(Path("plain"), "");
  EXPECT_EQ(under_file.Save().error().What(),
            "failed to create config directory: mkdir " + Path("plain") + ": not a directory");
}

TEST_F(ConfigTest, Paths) {
  EXPECT_EQ(GetKorvelConfigDir().value(), home_.Path(".config/korvel"));
  EXPECT_EQ(ConfigFilePath().value(), home_.Path(".config/korvel/config.json"));
  EXPECT_EQ(AccountsFilePath().value(), home_.Path(".config/korvel/accounts.json"));
  EXPECT_EQ(DefaultLogPath(), home_.Path(".config/korvel/logs/client.log"));
  // This path is fixed and does not depend on the home directory.
  EXPECT_EQ(GetFingerprintFilePath(), "/etc/korvel/platform_fingerprint");

  ::setenv("SUDO_USER", "", 1);  // empty counts as unset
  EXPECT_EQ(GetKorvelConfigDir().value(), home_.Path(".config/korvel"));

  ::unsetenv("SUDO_USER");
  ::unsetenv("HOME");
  EXPECT_EQ(GetKorvelConfigDir().error().What(), "failed to get home directory: $HOME is not defined");
  // With no home directory the log path falls back to /tmp, whereas the config paths return the
  // error.
  EXPECT_EQ(DefaultLogPath(), "/tmp/korvel.log");
  EXPECT_EQ(ConfigFilePath().error().What(), "failed to get home directory: $HOME is not defined");
}

TEST_F(ConfigTest, SudoUserSelectsThatUsersHome) {
  // root exists on every system; its home comes from the user database.
  struct passwd* root = ::getpwnam("root");
  // Stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(root, nullptr);
  // Copied at once, because getpwnam may return static storage that a later user lookup
  // overwrites.
  const std::string root_home = root->pw_dir;
  ::setenv("SUDO_USER", "root", 1);
  // HOME is not changed here, yet the home of the user named in SUDO_USER wins.
  EXPECT_EQ(GetKorvelConfigDir().value(), root_home + "/.config/korvel");
  EXPECT_EQ(AccountsFilePath().value(), root_home + "/.config/korvel/accounts.json");
  EXPECT_EQ(DefaultLogPath(), root_home + "/.config/korvel/logs/client.log");

  ::setenv("SUDO_USER", "korvel-no-such-user", 1);
  // An unknown user is an error and does not fall back to HOME; LoadConfig fails with it instead
  // of giving defaults.
  EXPECT_EQ(GetKorvelConfigDir().error().What(),
            "failed to get home directory: failed to lookup original user korvel-no-such-user: "
            "user: unknown user korvel-no-such-user");
  EXPECT_FALSE(LoadConfig().has_value());
}

TEST_F(ConfigTest, LoadConfigReadsTheHomeFile) {
  WriteFile(home_.Path(".config/korvel/config.json"), R"({"disable_update_check": true})");
  auto config = LoadConfig();
  ASSERT_TRUE(config.has_value()) << config.error().What();
  EXPECT_TRUE(config->disable_update_check);
  EXPECT_EQ(config->FilePath(), home_.Path(".config/korvel/config.json"));
}

TEST(ParseBoolTest, Words) {
  for (const char* word : {"1", "true", "YES", " On ", "\ttrue\n"}) EXPECT_EQ(ParseBool(word).value(), true) << word;
  for (const char* word : {"0", "False", "no", "OFF"}) EXPECT_EQ(ParseBool(word).value(), false) << word;
  // The words are matched without surrounding blanks, but the message quotes the input as given,
  // blanks included. A lone "y" is not accepted.
  EXPECT_EQ(ParseBool(" y ").error().What(), R"(invalid boolean value " y ": use true or false)");
  EXPECT_EQ(ParseBool("").error().What(), R"(invalid boolean value "": use true or false)");
}

// Pieces are trimmed and blank ones dropped: "a, b ,,c" splits into four pieces, of which the
// third is empty, so three remain.
TEST(SplitCommaListTest, Pieces) {
  EXPECT_EQ(SplitCommaList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitCommaList(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(SplitCommaList("a, b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ConfigContextTest, SharesTheOneRecord) {
  auto config = std::make_shared<Config>();
  cmdline::CommandContext ctx = WithConfig(cmdline::CommandContext(), config);
  // The change is made through the context and read from the original pointer, which shows that
  // the context hands out the same record and not a copy.
  ASSERT_TRUE(ConfigFromContext(ctx)->SetKey("log_level", "debug").has_value());
  EXPECT_EQ(config->log_level, "debug");
  // A null record that was stored explicitly comes back as null, and it hides the one set before.
  // Only a context that was never given a record stops the process, as the next test shows.
  EXPECT_EQ(ConfigFromContext(WithConfig(ctx, nullptr)), nullptr);
}

TEST(ConfigContextDeathTest, StopsWhenAbsent) {
  // EXPECT_DEATH runs the call in a child process and matches the text against its standard error,
  // so the test program itself goes on.
  EXPECT_DEATH(ConfigFromContext(cmdline::CommandContext()), "configuration not present in context");
}

}  // namespace
}  // namespace korvel::cli::config
