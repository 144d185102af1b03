/*
 * Starts a DNS responder inside the given network namespace, then loads it with an A record and an
 * empty AAAA answer per name; ok() and queries() read that same responder.
 */
#include "tests/e2e/lan_resolver/home_resolver.h"

#include "engine/internal/util/dns_responder_test_support.h"

namespace korvel::e2e::lan {

struct HomeResolver::Responder {
  std::unique_ptr<engine::internal::util::testing::DNSResponder> server;
};

HomeResolver::HomeResolver(const testing::TestNamespace& ns, const std::string& address,
                           const std::map<std::string, std::string>& names)
    : responder_(std::make_unique<Responder>()) {
  // The socket is bound on a thread inside ns and stays there.
  ns.Run([&] { responder_->server = std::make_unique<engine::internal::util::testing::DNSResponder>(address, 53); });
  // Still null when no responder was constructed in ns: the names are skipped, ok() returns false
  // and queries() returns 0.
  if (!responder_->server) return;
  for (const auto& [name, answer] : names) {
    const std::string fqdn = name + ".";
    responder_->server->Set(fqdn, LDNS_RR_TYPE_A, {.records = {fqdn + " 60 IN A " + answer}});
    responder_->server->Set(fqdn, LDNS_RR_TYPE_AAAA, {});
  }
}

// Defaulted here because unique_ptr needs the complete Responder to delete it.
HomeResolver::~HomeResolver() = default;

bool HomeResolver::ok() const { return responder_->server && responder_->server->ok(); }

int HomeResolver::queries() const { return responder_->server ? responder_->server->queries() : 0; }

}  // namespace korvel::e2e::lan
