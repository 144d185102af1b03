/*
 * Binds a DNS responder to the loopback address on construction and gives it one name, with an A
 * record and an empty AAAA answer.
 */
#include "tests/e2e/hostile_server/name_server.h"

#include "engine/internal/util/dns_responder_test_support.h"

namespace korvel::e2e::hostile {

struct LoopbackNameServer::Responder {
  engine::internal::util::testing::DNSResponder server{"127.0.0.1", 53};
};

LoopbackNameServer::LoopbackNameServer(const std::string& name, const std::string& address)
    : responder_(std::make_unique<Responder>()) {
  const std::string fqdn = name + ".";
  responder_->server.Set(fqdn, LDNS_RR_TYPE_A, {.records = {fqdn + " 60 IN A " + address}});
  responder_->server.Set(fqdn, LDNS_RR_TYPE_AAAA, {});
}

LoopbackNameServer::~LoopbackNameServer() = default;

bool LoopbackNameServer::ok() const { return responder_->server.ok(); }

}  // namespace korvel::e2e::hostile
