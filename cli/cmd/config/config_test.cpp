// The config command: the dump of the effective configuration in process,
// and every subcommand through the built program with a temporary HOME.
#include "cli/cmd/config/config.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"
#include "lib/json/json.h"

namespace korvel::cli::cmd::config {
namespace {

using cmd::testing::RunKorvel;
using cmd::testing::TempHome;

constexpr const char* kGoldens = "cli/cmd/config/testdata";

// The temporary home folder written as $HOME, so goldens hold no random part.
std::string WithoutHome(std::string text, const TempHome& home) {
  // The search resumes at the replacement itself, which is fine as "$HOME" does not contain the
  // path. The path must not be empty: an empty needle matches at every position and the loop would
  // not end.
  for (std::size_t at = text.find(home.path()); at != std::string::npos; at = text.find(home.path(), at)) {
    text.replace(at, home.path().size(), "$HOME");
  }
  return text;
}

// Extra environment for the runs that set values. The fresh-installation test leaves it out, so
// that its dump shows the defaults without this override.
const std::map<std::string, std::string> kNoUpdateCheck = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}};

// Each case fills a fresh Config through SetKey, dumps it, and parses the dump again to compare
// only the "up" member. The booleans are set out of order and in several spellings: "on" and "yes"
// must come out as true, "0" as false, with the keys sorted.
TEST(DumpConfig, ShowsOnlyWhatCountsAsSet) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> set;
    std::string up;  // the expected "up" member, "" for none
  };
  const Case cases[] = {
      {"defaults", {}, ""},
      {"false is shown once set", {{"up.tunnel_dns", "false"}}, R"({"tunnel_dns":false})"},
      {"every boolean", {{"up.prefer_local_routes", "on"}, {"up.override_dns", "0"}, {"up.tunnel_dns", "yes"}},
       R"({"override_dns":false,"prefer_local_routes":true,"tunnel_dns":true})"},
      {"upstream servers", {{"up.upstream_dns", " 10.0.0.1, ,10.0.0.2 "}}, R"({"upstream_dns":["10.0.0.1","10.0.0.2"]})"},
      {"upstream set to nothing", {{"up.upstream_dns", ""}}, R"({"upstream_dns":null})"},
      {"match domains are never shown", {{"up.match_domains_dns", "corp.example,lab.example"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli::config::Config config;
    config.log_file = "/var/log/k.log";
    // A refused value has to stop the case here; otherwise it would look like a key that was
    // simply never set.
    for (const auto& [key, value] : c.set) ASSERT_TRUE(config.SetKey(key, value));
    auto dump = json::Parse(DumpConfig(config));
    ASSERT_TRUE(dump);
    // Dumped without an indent, so the expected text fits on one line. A missing member is mapped
    // to "", which no dumped JSON value can equal.
    EXPECT_EQ(dump->contains("up") ? json::Dump(dump->at("up")) : "", c.up);
    // Holds for each case because none of them sets the cookie name.
    EXPECT_FALSE(dump->contains("session_cookie_name"));
    EXPECT_FALSE(dump->contains("companion_app_data_dirs"));
  }
}

TEST(DumpConfig, SortedIndentedAndEscapedAsTheStandardEncoder) {
  cli::config::Config config;
  // Assigned directly because SetKey does not accept log_file.
  config.log_file = "/tmp/a&b.log";
  ASSERT_TRUE(config.SetKey("session_cookie_name", "<sid>"));
  ASSERT_TRUE(config.SetKey("up.upstream_dns", "10.0.0.1"));
  ASSERT_TRUE(config.SetKey("up.tunnel_dns", "true"));
  EXPECT_EQ(DumpConfig(config),
            "{\n"
            "  \"disable_companion_mode\": false,\n"
            "  \"disable_update_check\": false,\n"
            "  \"log_file\": \"/tmp/a\\u0026b.log\",\n"
            "  \"log_level\": \"info\",\n"
            "  \"session_cookie_name\": \"\\u003csid\\u003e\",\n"
            "  \"up\": {\n"
            "    \"tunnel_dns\": true,\n"
            "    \"upstream_dns\": [\n"
            "      \"10.0.0.1\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
}

TEST(KorvelConfig, FreshInstallationShowsTheDefaults) {
  TempHome home;
  auto bare = RunKorvel({"config"}, home);
  auto show = RunKorvel({"config", "show"}, home);
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(show.out, bare.out);
  // The default log file lies under the temporary home, so the path has to be normalised before it
  // can match a stored text.
  testing::ExpectGolden(kGoldens, "show_defaults", WithoutHome(bare.out, home));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.config/korvel/config.json")) << "showing writes nothing";
}

// Uses false on purpose: a value equal to "off" must still be stored and must still count as set
// when another process reads it.
TEST(KorvelConfig, SetThenShow) {
  TempHome home;
  auto set = RunKorvel({"config", "set", "up.tunnel_dns", "false"}, home, kNoUpdateCheck);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "up.tunnel_dns = false\n");
  EXPECT_EQ(set.err, "");

  const std::string file = home.path() + "/.config/korvel/config.json";
  struct stat st {};
  // Must succeed before st is read, since a failed stat leaves no usable mode.
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new process reads the key back from the file.
  auto show = RunKorvel({"config", "show"}, home, kNoUpdateCheck);
  EXPECT_EQ(show.status, 0) << show.err;
  testing::ExpectGolden(kGoldens, "show_after_set", WithoutHome(show.out, home));
}

// The steps share one home and run in order, so a later step sees what an earlier one stored: the
// match domains can be read only because the step before set them. A new step that stores
// something also changes the final dump and its golden.
TEST(KorvelConfig, SubcommandOutputs) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Booleans are trimmed and matched in either case, so " ON " is stored as true, while log_level
  // is exact and refuses "DEBUG". The refused steps expect an empty standard output, which shows
  // that nothing is echoed unless it was saved.
  const Step steps[] = {
      {{"config", "path"}, 0, "$HOME/.config/korvel/config.json\n", ""},
      {{"config", "get", "log_file"}, 0, "$HOME/.config/korvel/logs/client.log\n", ""},
      {{"config", "get", "up.tunnel_dns"}, 1, "", "Error: config key \"up.tunnel_dns\" is not set\n"},
      {{"config", "set", "up.upstream_dns", " 10.0.0.1, ,10.0.0.2 "}, 0, "up.upstream_dns = 10.0.0.1,10.0.0.2\n", ""},
      {{"config", "set", "up.prefer_local_routes", " ON "}, 0, "up.prefer_local_routes = true\n", ""},
      {{"config", "set", "up.match_domains_dns", "corp.example,lab.example"},
       0, "up.match_domains_dns = corp.example,lab.example\n", ""},
      {{"config", "get", "up.match_domains_dns"}, 0, "corp.example,lab.example\n", ""},
      {{"config", "set", "up.override_dns", "maybe"},
       1, "", "Error: invalid boolean value \"maybe\": use true or false\n"},
      {{"config", "set", "log_level", "DEBUG"}, 1, "", "Error: invalid log_level \"DEBUG\": must be debug or info\n"},
      // Stored, invalid UTF-8 would become U+FFFD: another value than the one echoed.
      {{"config", "set", "session_cookie_name", "sid\xff"},
       1, "", "Error: invalid session_cookie_name \"sid\\xff\": not valid UTF-8\n"},
      {{"config", "set", "up.match_domains_dns", "corp\xc3.example"},
       1, "", "Error: invalid up.match_domains_dns \"corp\\xc3.example\": not valid UTF-8\n"},
      {{"config", "set", "log_file", "/tmp/x.log"},
       1, "",
       "Error: unknown config key \"log_file\"; supported keys: log_level, disable_update_check, "
       "disable_companion_mode, up.tunnel_dns, up.upstream_dns, up.override_dns, up.match_domains_dns, "
       "up.prefer_local_routes, session_cookie_name\n"},
      {{"config", "set", "log_level"}, 1, "", "Error: accepts 2 arg(s), received 1\n"},
      {{"config", "get", "a", "b"}, 1, "", "Error: accepts 1 arg(s), received 2\n"},
  };
  TempHome home;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.args));
    auto result = RunKorvel(step.args, home, kNoUpdateCheck);
    EXPECT_EQ(result.status, step.status);
    // Only standard output is normalised; none of the expected error texts contains the home path.
    EXPECT_EQ(WithoutHome(result.out, home), step.out);
    EXPECT_EQ(result.err, step.err);
  }
  // The match domains were stored but the dump leaves them out.
  auto show = RunKorvel({"config", "show"}, home, kNoUpdateCheck);
  testing::ExpectGolden(kGoldens, "show_after_steps", WithoutHome(show.out, home));

  auto list = RunKorvel({"config", "list"}, home);
  EXPECT_EQ(list.status, 0);
  // The same keys in the same order as in the unknown-key error above, so a new key has to be
  // added in both places.
  EXPECT_EQ(list.out,
            "log_level\ndisable_update_check\ndisable_companion_mode\nup.tunnel_dns\nup.upstream_dns\n"
            "up.override_dns\nup.match_domains_dns\nup.prefer_local_routes\nsession_cookie_name\n");
}

// Nothing is written to the file, so the overrides can reach the dump only through the
// environment. " Yes " tries surrounding blanks and case, and "perhaps" is no boolean at all; the
// command must still end with status 0.
TEST(KorvelConfig, EnvironmentOverridesShowInTheDump) {
  TempHome home;
  auto show = RunKorvel({"config"}, home,
                        {{"KORVEL_DISABLE_UPDATE_CHECK", "1"},
                         {"KORVEL_UP_TUNNEL_DNS", " Yes "},
                         {"KORVEL_UP_OVERRIDE_DNS", "perhaps"},
                         {"KORVEL_LOG_FILE", "/var/log/korvel.log"},
                         {"KORVEL_SESSION_COOKIE_NAME", "sid"}});
  EXPECT_EQ(show.status, 0) << show.err;
  // Compared without normalising: the log file, which by default lies under the home, is
  // overridden here.
  testing::ExpectGolden(kGoldens, "show_environment", show.out);
}

}  // namespace
}  // namespace korvel::cli::cmd::config
