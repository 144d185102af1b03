#include "cli/cmd/up/client/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// The flags of up, parsed from a command line, with a configuration file.
class UpOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/korvel-upopts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    DefineUpFlags(flags_, opts_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Status Parse(const Strings& args) {
    std::vector<cmdline::Flag*> known;
    for (const auto& flag : flags_.All()) known.push_back(flag.get());
    auto parsed = cmdline::ParseFlags(known, args, false);
    if (!parsed) return Fail(parsed.error());
    return {};
  }
  config::Config Load(const std::string& json) {
    std::ofstream(dir_ + "/config.json") << json;
    auto loaded = config::LoadConfigFromFile(dir_ + "/config.json");
    EXPECT_TRUE(loaded) << loaded.error().What();
    return loaded ? *loaded : config::Config();
  }

  std::string dir_;
  cmdline::FlagSet flags_;
  ClientUpCmdOpts opts_;
};

TEST_F(UpOptionsTest, ConfigurationFillsOnlyFlagsNotGiven) {
  config::Config configuration = Load(R"({"up": {"tunnel_dns": true, "override_dns": false,
      "upstream_dns": ["9.9.9.9"], "prefer_local_routes": true, "match_domains_dns": ["*.corp"]}})");
  ASSERT_TRUE(Parse({"--override-dns=true", "--upstream-dns", "1.1.1.1,8.8.4.4"}));
  ASSERT_TRUE(ValidateUpOptions(flags_, opts_, &configuration));
  EXPECT_TRUE(opts_.tunnel_dns);
  EXPECT_TRUE(opts_.override_dns);  // the flag wins
  EXPECT_EQ(opts_.upstream_dns, (Strings{"1.1.1.1", "8.8.4.4"}));
  EXPECT_TRUE(opts_.prefer_local_routes);
  EXPECT_TRUE(opts_.match_domains.empty());  // applied by the run, not the pre-run
  ApplyMatchDomainsDefault(flags_, opts_, &configuration);
  EXPECT_EQ(opts_.match_domains, Strings{"*.corp"});
}

TEST_F(UpOptionsTest, DefaultsStayWithoutConfiguration) {
  ASSERT_TRUE(Parse({}));
  config::Config empty = Load("{}");
  ASSERT_TRUE(ValidateUpOptions(flags_, opts_, &empty));
  ASSERT_TRUE(ValidateUpOptions(flags_, opts_, nullptr));
  EXPECT_EQ(opts_.mtu, 1280);
  EXPECT_EQ(opts_.interface_name, "korvel");
  EXPECT_EQ(opts_.log_level, "info");
  EXPECT_EQ(opts_.ping_interval, std::chrono::seconds(5));
  EXPECT_EQ(opts_.ping_timeout, std::chrono::seconds(5));
  EXPECT_TRUE(opts_.holepunch);
  EXPECT_TRUE(opts_.override_dns);
  EXPECT_FALSE(opts_.tunnel_dns);
  EXPECT_FALSE(opts_.prefer_local_routes);
  EXPECT_TRUE(opts_.upstream_dns.empty());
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
    cmdline::FlagSet flags;
    ClientUpCmdOpts opts;
    DefineUpFlags(flags, opts);
    std::vector<cmdline::Flag*> known;
    for (const auto& flag : flags.All()) known.push_back(flag.get());
    ASSERT_TRUE(cmdline::ParseFlags(known, c.args, false));
    Status valid = ValidateUpOptions(flags, opts, nullptr);
    ASSERT_FALSE(valid) << c.error;
    EXPECT_EQ(valid.error().What(), c.error);
  }
}

TEST_F(UpOptionsTest, ConfiguredUpstreamServersAreValidatedToo) {
  config::Config configuration = Load(R"({"up": {"upstream_dns": ["1.1.1.1", "resolver"]}})");
  ASSERT_TRUE(Parse({}));
  Status valid = ValidateUpOptions(flags_, opts_, &configuration);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().What(), "upstream-dns[1]: must be a valid IP address, got \"resolver\"");
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
