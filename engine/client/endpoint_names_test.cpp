#include "engine/client/endpoint_names.h"

#include <gtest/gtest.h>

#include "engine/internal/util/dns_responder_test_support.h"
#include "engine/peers/wireguard_config.h"
#include "lib/text/base64.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"
#include "lib/wireguard/testing/channel.h"

namespace korvel::engine::client {
namespace {

using internal::util::testing::Answer;
using internal::util::testing::DNSResponder;
using namespace std::chrono_literals;

// The look-ahead is a head start: a name its bound cut short is looked up
// when its site is added, and the site is added; a name answered with a
// failure (no such host, a refusal) is not asked again.
TEST(LookUpEndpointNames, ANameCutShortIsLookedUpAtTheAddAFailureIsNot) {
  DNSResponder dns;
  ASSERT_TRUE(dns.ok());
  auto answer = [&](const std::string& name, Answer a) {
    dns.Set(name + ".", LDNS_RR_TYPE_A, a);
    dns.Set(name + ".", LDNS_RR_TYPE_AAAA, a.rcode == LDNS_RCODE_NOERROR && !a.silent ? Answer{} : a);
  };
  answer("answered.test", {.records = {"answered.test. 60 IN A 192.0.2.50"}});
  answer("gone.test", {.rcode = LDNS_RCODE_NXDOMAIN});
  answer("refused.test", {.rcode = LDNS_RCODE_REFUSED});
  answer("late.test", {.silent = true});
  struct Case {
    std::string name;
    std::string endpoint;  // "" when the add fails
    int queries;  // asked at the add
  };
  const Case cases[] = {
      {"answered.test", "192.0.2.50:51820", 0},
      {"gone.test", "", 0},
      {"refused.test", "", 0},
      {"late.test", "192.0.2.53:51820", 2},
  };
  std::vector<peers::SiteConfig> sites;
  for (const Case& c : cases) {
    peers::SiteConfig site;
    site.site_id = static_cast<int64_t>(sites.size() + 1);
    site.public_key = text::Base64Encode(wireguard::PrivateKey::Generate().Public());
    site.server_ip = "100.90.128." + std::to_string(sites.size() + 1);
    site.endpoint = c.name;
    sites.push_back(site);
  }
  // Long enough for the loopback answers; the silent name is cut short.
  const peers::LookedUpNames names = LookUpEndpointNames(task::Context::Background(), sites, {dns.address()}, 1s);
  EXPECT_FALSE(names.answers.contains("late.test")) << "a name cut short is kept as a failure";
  // Its answer comes now.
  answer("late.test", {.records = {"late.test. 60 IN A 192.0.2.53"}});

  const wireguard::PrivateKey key = wireguard::PrivateKey::Generate();
  auto network = wireguard::testing::ChannelNetwork::Create();
  for (size_t i = 0; i < sites.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto device = wireguard::Device::Create(std::make_shared<wireguard::testing::ChannelTun>(),
                                            network->NewBind(*wireguard::IpAddress::Parse("192.0.2.1")));
    const int before = dns.queries();
    std::string chosen;
    const Status added =
        peers::ConfigurePeer(*device, sites[i], key, false, 0, {dns.address()}, false, &names, &chosen);
    EXPECT_EQ(dns.queries() - before, c.queries);
    if (c.endpoint.empty()) {
      EXPECT_FALSE(added);
    } else {
      ASSERT_TRUE(added) << added.error().What();
      EXPECT_EQ(chosen, c.endpoint);
      Result<std::string> text = device->IpcGet();
      ASSERT_TRUE(text);
      EXPECT_NE(text->find("endpoint=" + c.endpoint), std::string::npos) << *text;
    }
    device->Close();
  }
}

}  // namespace
}  // namespace korvel::engine::client
