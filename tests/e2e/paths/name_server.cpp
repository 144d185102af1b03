/*
 * Runs a DNS responder inside another process's network namespace: Start binds it there and loads
 * the names, and Answer can later replace a name's address.
 */
#include "tests/e2e/paths/name_server.h"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "engine/internal/util/dns_responder_test_support.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::e2e::paths {

struct NameServer::Responder {
  std::unique_ptr<engine::internal::util::testing::DNSResponder> server;
};

NameServer::NameServer() : responder_(std::make_unique<Responder>()) {}
// Defaulted here because unique_ptr can delete Responder only where that type is complete.
NameServer::~NameServer() = default;

Result<std::unique_ptr<NameServer>> NameServer::Start(pid_t holder, const std::string& address,
                                                      const std::map<std::string, std::string>& names) {
  std::unique_ptr<NameServer> server(new NameServer());
  // The socket is bound on a thread of its own inside the namespace, and
  // stays there; the test's threads keep theirs.
  Status bound;
  // The immediate join keeps the captured references valid and makes the thread's writes visible
  // below without a lock.
  std::thread([&] {
    const std::string path = fmt::format("/proc/{}/ns/net", holder);
    fsutil::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) {
      bound = Fail(Wrapf(ErrnoError(errno), "failed to open {}", path));
    } else if (::setns(ns.get(), CLONE_NEWNET) != 0) {
      bound = Fail(Wrapf(ErrnoError(errno), "failed to enter {}", path));
    } else {
      server->responder_->server = std::make_unique<engine::internal::util::testing::DNSResponder>(address, 53);
    }
  }).join();
  if (!bound) return Fail(bound.error());
  // The inner server stays null if open or setns failed, so bound has to be checked before this
  // dereference.
  if (!server->responder_->server->ok()) return Failf("the name server could not listen on {}:53", address);
  for (const auto& [name, answer] : names) server->Answer(name, answer);
  return server;
}

int NameServer::queries() const { return responder_->server->queries(); }

void NameServer::Answer(const std::string& name, const std::string& address) {
  // The trailing dot makes the name absolute: "site-a.example.test" is stored as
  // "site-a.example.test.".
  const std::string fqdn = name + ".";
  responder_->server->Set(fqdn, LDNS_RR_TYPE_A, {.records = {fqdn + " 60 IN A " + address}});
  // An empty AAAA entry keeps the name existing for IPv6 questions, just without an address.
  responder_->server->Set(fqdn, LDNS_RR_TYPE_AAAA, {});
}

}  // namespace korvel::e2e::paths
