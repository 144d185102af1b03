/*
 * Pins down which option values up accepts, from the command line and from its configuration, and
 * the wording of its refusals. The two address validators are called directly with tables of
 * values. The fixture tests go the longer way: ParseUpFlags turns arguments into flags and opts,
 * then ValidateUpOptions fills opts from an optional configuration and checks the result. Errors
 * are compared as whole strings, so rewording a message means changing the tables too.
 */
#include "cli/cmd/up/client/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>

#include "cli/cmd/testing/run_korvel.h"
#include "cli/cmd/up/client/parsed_flags_test_util.h"
#include "engine/internal/util/log_level.h"
#include "lib/wireguard/device_impl.h"

namespace korvel::cli::cmd::up::client {
namespace {

using Strings = std::vector<std::string>;

TEST(ValidateDNSIPTest, AddressesWithAndWithoutPort) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  // A bare IPv4 address may leave out the port, but an IPv6 address has to come bracketed and with
  // one: [2001:db8::1]:53 passes, while 2001:db8::1 and [2001:db8::1] are both refused. Blank
  // values pass, and surrounding spaces are ignored. A port is digits alone, so +53 fails although
  // it would read as 53.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" 1.1.1.1 ", ""},
      {"1.1.1.1:53", ""},
      {"1.1.1.1:1", ""},
      {"1.1.1.1:65535", ""},
      {"1.1.1.1:abc", "netstack-dns: port must be between 1 and 65535, got \"abc\""},
      {"1.1.1.1:0", "netstack-dns: port must be between 1 and 65535, got \"0\""},
      {"1.1.1.1:65536", "netstack-dns: port must be between 1 and 65535, got \"65536\""},
      {"1.1.1.1:99999", "netstack-dns: port must be between 1 and 65535, got \"99999\""},
      {"1.1.1.1:", "netstack-dns: port must be between 1 and 65535, got \"\""},
      {"1.1.1.1:+53", "netstack-dns: port must be between 1 and 65535, got \"+53\""},
      {"[2001:db8::1]:700000", "netstack-dns: port must be between 1 and 65535, got \"700000\""},
      {"[2001:db8::1]:53", ""},
      {"2001:db8::1", "netstack-dns: invalid address \"2001:db8::1\": address 2001:db8::1: too many colons in address"},
      {"[2001:db8::1]",
       "netstack-dns: invalid address \"[2001:db8::1]\": address [2001:db8::1]: missing port in address"},
      {"[2001:db8::1:53",
       "netstack-dns: invalid address \"[2001:db8::1:53\": address [2001:db8::1:53: missing ']' in address"},
      {"1.1.1.1]:53", "netstack-dns: invalid address \"1.1.1.1]:53\": address 1.1.1.1]:53: unexpected ']' in address"},
      {"dns.example:53", "netstack-dns: must be a valid IP address, got \"dns.example\""},
      {"999.1.1.1", "netstack-dns: must be a valid IP address, got \"999.1.1.1\""},
      {"[1.1.1.1]:53", ""},
  };
  for (const auto& c : cases) {
    Status valid = ValidateDNSIP(c.value, "netstack-dns");
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.value << ": " << valid.error().What();
    } else {
      // Stops the whole test rather than this case, because the next line asks for an error that
      // an accepted value does not have.
      ASSERT_FALSE(valid) << c.value;
      EXPECT_EQ(valid.error().What(), c.error);
    }
  }
}

TEST(ValidateEndpointTest, OnlyAddressesTheEngineCanReach) {
  struct Case {
    std::string endpoint;
    std::string error;  // empty: accepted
  };
  auto refused = [](const std::string& endpoint) {
    return "endpoint: must be an http:// or https:// address with a host, got \"" + endpoint + "\"";
  };
  const std::vector<Case> cases = {
      {"https://portal.example.com", ""},
      {"http://127.0.0.1:8080/base/", ""},
      {"HTTPS://Portal.Example.com", ""},
      {"https://[2001:db8::1]:443", ""},
      {"https://user@portal.example.com:1", ""},
      {"ftp://x", refused("ftp://x")},
      {"portal.example.com", refused("portal.example.com")},
      {"https://", refused("https://")},
      {"https:///path", refused("https:///path")},
      {"https://por tal", refused("https://por tal")},
      {" https://portal", refused(" https://portal")},
      {"https://2001:db8::1", refused("https://2001:db8::1")},
      {"https://[2001:db8::1", refused("https://[2001:db8::1")},
      {"https://[2001:db8::1]x", refused("https://[2001:db8::1]x")},
      {"https://portal:0", "endpoint: port must be between 1 and 65535, got \"0\""},
      {"https://portal:65536/x", "endpoint: port must be between 1 and 65535, got \"65536\""},
      {"https://portal:", "endpoint: port must be between 1 and 65535, got \"\""},
      {"https://[::1]:http", "endpoint: port must be between 1 and 65535, got \"http\""},
  };
  for (const auto& c : cases) {
    Status valid = ValidateEndpoint(c.endpoint);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.endpoint << ": " << valid.error().What();
    } else {
      ASSERT_FALSE(valid) << c.endpoint;
      EXPECT_EQ(valid.error().What(), c.error);
    }
  }
}

// The limits are the engine's: every level up accepts is one the engine
// knows by name (any other it would take for "info" unseen), and the
// largest MTU is the largest packet its WireGuard device carries.
TEST(UpLimitsTest, TheEngineTakesWhatUpAccepts) {
  using engine::internal::logger::LogLevel;
  const std::set<LogLevel> named = {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError,
                                    LogLevel::kFatal};
  // Collecting into a set shows up a name that the engine does not know: if debug were misspelt it
  // would parse as info, the set would lack kDebug, and the comparison with named would fail.
  std::set<LogLevel> levels;
  for (std::string_view name : kEngineLogLevels) {
    levels.insert(engine::internal::util::ParseLogLevel(name));
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(engine::internal::util::ParseLogLevel(upper), engine::internal::util::ParseLogLevel(name)) << upper;
  }
  EXPECT_EQ(levels, named) << "each name one of the engine's levels";
  EXPECT_EQ(static_cast<size_t>(kMaxMTU), wireguard::kMaxPlaintext);
}

// Configuration files in a folder of the test's own.
class UpOptionsTest : public ::testing::Test {
 protected:
  // Replaces the file an earlier call in the same test left. If it does not load, the test is
  // marked as failed but goes on with a default Config.
  config::Config Load(const std::string& json) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(dir_.path() + "/config.json") << json;
    auto loaded = config::LoadConfigFromFile(dir_.path() + "/config.json");
    EXPECT_TRUE(loaded) << loaded.error().What();
    return loaded ? *loaded : config::Config();
  }

  cmd::testing::TempHome dir_;
};

TEST_F(UpOptionsTest, ConfigurationFillsOnlyFlagsNotGiven) {
  config::Config configuration = Load(R"({"up": {"tunnel_dns": true, "override_dns": false,
      "upstream_dns": ["9.9.9.9"], "prefer_local_routes": true, "match_domains_dns": ["*.corp"]}})");
  auto up = ParseUpFlags({"--override-dns=true", "--upstream-dns", "1.1.1.1,8.8.4.4"});
  ASSERT_TRUE(up->parsed);
  ASSERT_TRUE(ValidateUpOptions(up->flags, up->opts, &configuration));
  EXPECT_TRUE(up->opts.tunnel_dns);
  EXPECT_TRUE(up->opts.override_dns);  // the flag wins
  EXPECT_EQ(up->opts.upstream_dns, (Strings{"1.1.1.1", "8.8.4.4"}));
  EXPECT_TRUE(up->opts.prefer_local_routes);
  EXPECT_TRUE(up->opts.match_domains.empty());  // applied by the run, not the pre-run
  ApplyMatchDomainsDefault(up->flags, up->opts, &configuration);
  EXPECT_EQ(up->opts.match_domains, Strings{"*.corp"});
}

TEST_F(UpOptionsTest, DefaultsStayWithoutConfiguration) {
  auto up = ParseUpFlags({});
  const ClientUpCmdOpts& opts = up->opts;
  config::Config empty = Load("{}");
  ASSERT_TRUE(ValidateUpOptions(up->flags, up->opts, &empty));
  // No configuration at all is passed as null and must leave the same defaults as the empty one
  // before it.
  ASSERT_TRUE(ValidateUpOptions(up->flags, up->opts, nullptr));
  EXPECT_EQ(opts.mtu, 1280);
  EXPECT_EQ(opts.interface_name, "korvel");
  EXPECT_EQ(opts.log_level, "info");
  EXPECT_EQ(opts.ping_interval, std::chrono::seconds(5));
  EXPECT_EQ(opts.ping_timeout, std::chrono::seconds(5));
  EXPECT_TRUE(opts.holepunch);
  EXPECT_TRUE(opts.override_dns);
  EXPECT_FALSE(opts.tunnel_dns);
  EXPECT_FALSE(opts.prefer_local_routes);
  EXPECT_TRUE(opts.upstream_dns.empty());
}

TEST_F(UpOptionsTest, PreRunErrorsInOrder) {
  struct Case {
    Strings args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--id", "a"}, "--id and --secret must be provided together"},
      {{"--secret", "b", "--attach", "--silent"}, "--id and --secret must be provided together"},
      {{"--attach", "--silent", "--netstack-dns", "x"}, "--silent and --attached options conflict"},
      {{"--netstack-dns", "x", "--upstream-dns", "y"}, "netstack-dns: must be a valid IP address, got \"x\""},
      {{"--upstream-dns", "1.1.1.1,x"}, "upstream-dns[1]: must be a valid IP address, got \"x\""},
      {{"--upstream-dns", "1.1.1.1:99999", "--mtu", "0"},
       "upstream-dns[0]: port must be between 1 and 65535, got \"99999\""},
      {{"--mtu", "0", "--interface-name", "../x"}, "mtu: must be between 68 and 9232, got 0"},
      {{"--mtu", "-5"}, "mtu: must be between 68 and 9232, got -5"},
      {{"--mtu", "67"}, "mtu: must be between 68 and 9232, got 67"},
      {{"--mtu", "9233"}, "mtu: must be between 68 and 9232, got 9233"},
      {{"--mtu", "100000"}, "mtu: must be between 68 and 9232, got 100000"},
      {{"--interface-name", "../x", "--log-level", "loud"},
       "interface-name: invalid interface name \"../x\": only letters, digits, \"_\", \".\" and \"-\" are allowed"},
      {{"--interface-name", ""}, "interface-name: interface name is required"},
      {{"--interface-name", "korvel-tunnel-0123"},
       "interface-name: invalid interface name \"korvel-tunnel-0123\": longer than 15 characters"},
      {{"--log-level", "loud", "--endpoint", "ftp://x"},
       "log-level: must be one of debug, info, warn, error, fatal, got \"loud\""},
      {{"--log-level", ""}, "log-level: must be one of debug, info, warn, error, fatal, got \"\""},
      {{"--log-level", "warning"}, "log-level: must be one of debug, info, warn, error, fatal, got \"warning\""},
      {{"--endpoint", "ftp://x"}, "endpoint: must be an http:// or https:// address with a host, got \"ftp://x\""},
  };
  for (const auto& c : cases) {
    auto up = ParseUpFlags(c.args);
    // Parsing has to succeed even for -5 or an empty name: refusing such values is left to
    // ValidateUpOptions, whose message is what the case compares.
    ASSERT_TRUE(up->parsed);
    Status valid = ValidateUpOptions(up->flags, up->opts, nullptr);
    ASSERT_FALSE(valid) << c.error;
    EXPECT_EQ(valid.error().What(), c.error);
  }
}

// The edges of each range, and the letter case the engine ignores.
TEST_F(UpOptionsTest, WhatTheEngineTakesPasses) {
  // 68 and 9232 are the accepted neighbours of 67 and 9233 in the refused cases, so the two tables
  // together fix both ends of the range as inclusive. wg.corp_0-1 uses all three punctuation marks
  // an interface name may hold.
  const std::vector<Strings> cases = {
      {"--mtu", "68"},
      {"--mtu", "9232"},
      {"--log-level", "DEBUG"},
      {"--log-level", "Fatal"},
      {"--interface-name", "wg.corp_0-1"},
      {"--endpoint", "http://127.0.0.1:1"},
      {"--upstream-dns", "[2001:db8::1]:65535"},
  };
  for (const auto& args : cases) {
    auto up = ParseUpFlags(args);
    ASSERT_TRUE(up->parsed);
    Status valid = ValidateUpOptions(up->flags, up->opts, nullptr);
    EXPECT_TRUE(valid) << ::testing::PrintToString(args) << ": " << valid.error().What();
  }
}

TEST_F(UpOptionsTest, ConfiguredUpstreamServersAreValidatedToo) {
  // Configured servers land in opts and go through the same check as those from the flag, so the
  // error carries the flag's name and an index although no flag was given.
  config::Config configuration = Load(R"({"up": {"upstream_dns": ["1.1.1.1", "resolver"]}})");
  auto up = ParseUpFlags({});
  Status valid = ValidateUpOptions(up->flags, up->opts, &configuration);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().What(), "upstream-dns[1]: must be a valid IP address, got \"resolver\"");
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
