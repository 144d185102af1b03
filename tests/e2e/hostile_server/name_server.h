// A DNS server on 127.0.0.1:53 of the scenario's namespace that knows one
// name: the engine resolves endpoints there (`up --netstack-dns 127.0.0.1`), so a site's
// endpoint can be given by name without asking any resolver outside.
#pragma once

#include <memory>
#include <string>

namespace korvel::e2e::hostile {

class LoopbackNameServer {
 public:
  // name: "gw1.corp.test"; address: its IPv4 address (no IPv6 one).
  LoopbackNameServer(const std::string& name, const std::string& address);
  ~LoopbackNameServer();
  LoopbackNameServer(const LoopbackNameServer&) = delete;
  LoopbackNameServer& operator=(const LoopbackNameServer&) = delete;

  bool ok() const;

 private:
  // Behind a pointer: ldns's headers define macros (true, false) that must
  // not reach the scenario's code.
  struct Responder;
  std::unique_ptr<Responder> responder_;
};

}  // namespace korvel::e2e::hostile
