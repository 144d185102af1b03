// The resolver of the user's home router: a DNS server in a network namespace
// of its own, on the client's LAN, that knows a few names.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/fixtures/netns/netns.h"

namespace korvel::e2e::lan {

class HomeResolver {
 public:
  // Listens on address, port 53, inside ns; answers an A query for each of
  // names ("gw1.home.test") with its address, and their AAAA queries with none.
  HomeResolver(const testing::TestNamespace& ns, const std::string& address,
               const std::map<std::string, std::string>& names);
  ~HomeResolver();
  HomeResolver(const HomeResolver&) = delete;
  HomeResolver& operator=(const HomeResolver&) = delete;

  bool ok() const;
  // Queries it received, answered or not.
  int queries() const;

 private:
  // Behind a pointer: ldns's headers define macros (true, false) that must
  // not reach the scenario's code.
  struct Responder;
  std::unique_ptr<Responder> responder_;
};

}  // namespace korvel::e2e::lan
