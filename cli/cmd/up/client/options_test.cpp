#include "cli/cmd/up/client/options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/cmd/testing/run_korvel.h"
#include "cli/cmd/up/client/parsed_flags_test_util.h"

namespace korvel::cli::cmd::up::client {
namespace {

using Strings = std::vector<std::string>;

TEST(ValidateDNSIPTest, AddressesWithAndWithoutPort) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" 1.1.1.1 ", ""},
      {"1.1.1.1:53", ""},
      {"1.1.1.1:abc", ""},  // the port is not checked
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
      ASSERT_FALSE(valid) << c.value;
      EXPECT_EQ(valid.error().What(), c.error);
    }
  }
}

// Configuration files in a folder of the test's own.
class UpOptionsTest : public ::testing::Test {
 protected:
  config::Config Load(const std::string& json) {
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
  };
  for (const auto& c : cases) {
    auto up = ParseUpFlags(c.args);
    ASSERT_TRUE(up->parsed);
    Status valid = ValidateUpOptions(up->flags, up->opts, nullptr);
    ASSERT_FALSE(valid) << c.error;
    EXPECT_EQ(valid.error().What(), c.error);
  }
}

TEST_F(UpOptionsTest, ConfiguredUpstreamServersAreValidatedToo) {
  config::Config configuration = Load(R"({"up": {"upstream_dns": ["1.1.1.1", "resolver"]}})");
  auto up = ParseUpFlags({});
  Status valid = ValidateUpOptions(up->flags, up->opts, &configuration);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().What(), "upstream-dns[1]: must be a valid IP address, got \"resolver\"");
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
